package QuorHandleTest;

# What the handle and trace tests share.  Every trace line and record dump
# goes to one C stream, stderr until a trace file is opened and that file
# for the rest of the process, so each test file opens a trace file of its
# own and reads back what each step added.  What must happen on stderr
# itself, or at the start or end of a process, runs in a child perl.

use strict;
use warnings;

use Exporter 'import';
use File::Temp ();
use Quor ();
use Quord::XSTest ();
use QuorHandles qw(imp_class driver_attrs new_handle);

our @EXPORT_OK = qw(open_trace capture stderr_of run_perl quiet_family declare_classes);

my $tmpdir;
my $files = 0;
my ($trace_file, $trace_pos);

# Makes a new file the trace stream without changing the level.
sub open_trace {
    $tmpdir //= File::Temp->newdir;
    $trace_file = "$tmpdir/trace-" . ++$files . '.txt';
    Quor->trace(-1, $trace_file);
    $trace_pos = 0;
    return $trace_file;
}

sub _unread_trace {
    open my $fh, '<', $trace_file or die "can't read $trace_file: $!";
    seek $fh, $trace_pos, 0;
    local $/;
    my $text = <$fh> // '';
    $trace_pos += length $text;
    return $text;
}

# capture { code } level => N: runs the code, at module trace level N if
# given (the level lines themselves are left out), and returns
# { trace => text written, warnings => [...], error => $@ or '' }.
# Trace files are line-buffered: a line shows up once it has ended.
sub capture(&@) {
    my ($code, %opt) = @_;
    die 'capture needs open_trace first' unless defined $trace_file;
    my $old;
    $old = Quor->trace($opt{level}) if defined $opt{level};
    _unread_trace();
    my @warnings;
    my $ok;
    {
        local $SIG{__WARN__} = sub { push @warnings, $_[0] };
        $ok = eval { $code->(); 1 };
    }
    my $error = $ok ? '' : $@;
    my $trace = _unread_trace();
    if (defined $opt{level}) {
        Quor->trace($old);
        _unread_trace();
    }
    return { trace => $trace, warnings => \@warnings, error => $error };
}

# What the code wrote to file descriptor 2 (perl's value dumps go there
# whatever the trace stream is).
sub stderr_of(&) {
    my ($code) = @_;
    $tmpdir //= File::Temp->newdir;
    my $file = "$tmpdir/stderr-" . ++$files . '.txt';
    open my $saved, '>&', \*STDERR or die "can't dup stderr: $!";
    open STDERR, '>', $file or die "can't redirect stderr: $!";
    my $ok = eval { $code->(); 1 };
    my $error = $@;
    open STDERR, '>&', $saved or die "can't restore stderr: $!";
    die $error unless $ok;
    open my $fh, '<', $file or die "can't read $file: $!";
    local $/;
    return scalar(<$fh>) // '';
}

# run_perl($code, @switches): runs the code in a child perl that sees this
# one's library paths; returns { status => $?, out => ..., err => ... }.
sub run_perl {
    my ($code, @switches) = @_;
    $tmpdir //= File::Temp->newdir;
    my $base = "$tmpdir/child-" . ++$files;
    open my $fh, '>', "$base.pl" or die "can't write $base.pl: $!";
    print $fh $code;
    close $fh;
    my @inc = map { "-I$_" } grep { !ref } @INC;
    my $pid = fork // die "can't fork: $!";
    if (!$pid) {
        open STDIN, '<', '/dev/null';
        open STDOUT, '>', "$base.out";
        open STDERR, '>', "$base.err";
        exec $^X, @switches, @inc, "$base.pl" or exit 127;
    }
    waitpid $pid, 0;
    my %result = (status => $?);
    for my $stream (qw(out err)) {
        open my $in, '<', "$base.$stream" or die "can't read $base.$stream: $!";
        local $/;
        $result{$stream} = <$in> // '';
    }
    return \%result;
}

# Gives the classes a defined imp_data_size (0: the default block), so
# that setting them up does not warn that the variable had to be created.
sub declare_classes {
    imp_class($_, imp_data_size => 0) for @_;
    return @_;
}

# A driver, a database and a statement handle that can be destroyed in
# any order without warnings: the driver's Active is switched off.
sub quiet_family {
    my ($dr_class, $db_class, $st_class) = declare_classes(qw(QuorT::dr QuorT::db QuorT::st));
    my $dr = new_handle(imp_class => $dr_class, attrs => { driver_attrs() });
    Quord::XSTest::active_off($dr);
    my $db = new_handle(imp_class => $db_class, parent => $dr);
    my $st = new_handle(imp_class => $st_class, parent => $db);
    return ($dr, $db, $st);
}

1;
