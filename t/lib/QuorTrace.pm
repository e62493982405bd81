package QuorTrace;

# What the core writes on its trace stream during a piece of code.  The
# first use sends the stream to a temporary file for the rest of the
# process (it never returns to stderr once a file is open); each call
# returns only what was appended while its code ran.

use strict;
use warnings;

use File::Temp ();
use Quor ();

use Exporter 'import';
our @EXPORT_OK = qw(traced);

my $file;

# traced($level, sub { ... }): runs the code with the module-wide trace
# level at $level and returns (the text written, the code's result in list
# context).  The level goes back to 0 afterwards, also when the code dies;
# the die passes through.
sub traced {
    my ($level, $code) = @_;
    if (!$file) {
        $file = File::Temp->new;
        Quor->trace(-1, $file->filename);
    }
    my $start = -s $file->filename;
    Quor->trace($level);
    my @result;
    my $ok = eval { @result = $code->(); 1 };
    my $error = $@;
    Quor->trace(0);
    open my $fh, '<:raw', $file->filename or die "$file: $!";
    seek $fh, $start, 0;
    my $text = do { local $/; <$fh> } // '';
    die $error unless $ok;
    return ($text, @result);
}

1;
