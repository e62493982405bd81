package QuorTrace;

# Reads back what the core writes on its trace stream.  The stream goes to
# a file the first time it is used (a trace file, once opened, stays in use
# for the rest of the process), and traced() returns what one piece of code
# added to it.

use strict;
use warnings;

use File::Temp ();
use Quor ();

use Exporter 'import';
our @EXPORT_OK = qw(traced trace_file);

my $file;

sub trace_file {
    if (!$file) {
        $file = File::Temp->new(TEMPLATE => 'quor-trace-XXXXXX', TMPDIR => 1);
        Quor->trace(-1, $file->filename);
    }
    return $file->filename;
}

# traced($level, $code): runs $code with the module-wide trace level at
# $level and returns (the trace text it produced, $code's results in list
# context).  The level is 0 again afterwards.  A die in $code passes through.
sub traced {
    my ($level, $code) = @_;
    my $name = trace_file();
    Quor->trace($level);
    my $from = -s $name;
    my @result;
    my $ok = eval { @result = $code->(); 1 };
    my $error = $@;
    # Changing the level writes a line, which also pushes out a line the
    # code left unfinished on the line-buffered stream; those lines are not
    # the code's and are cut off below.
    Quor->trace($level ? 0 : 1);
    Quor->trace(0);
    open my $fh, '<:raw', $name or die "$name: $!";
    seek $fh, $from, 0;
    my $text = do { local $/; <$fh> } // '';
    my $set = qr/    Quor \S+ dispatch debug level set to \d+\n/;
    my $note = qr/    Note: perl is running without the recommended perl -w option\n/;
    1 while $text =~ s/$set(?:$note)?\z//;
    die $error unless $ok;
    return ($text, @result);
}

1;
