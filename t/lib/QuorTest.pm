package QuorTest;

# The fixtures every Quor test shares: finds the built module and the
# compiled test driver, runs code in a fresh perl (for what only a first
# bootstrap shows), captures what the core writes straight to file
# descriptor 2, what it writes on its trace stream, and the warnings a piece
# of code gives.

use strict;
use warnings;

use Cwd ();
use File::Basename ();
use File::Spec ();
use File::Temp ();
use Exporter 'import';

our @EXPORT_OK = qw(run_perl run_scenes capture_stderr test_inc hostile_values
    warnings_of outcome collect_warnings trace_file open_trace traced capture memory_held_back);

my $root = Cwd::abs_path(
    File::Spec->catdir(File::Basename::dirname(__FILE__), File::Spec->updir, File::Spec->updir));

# The module builds into the top blib; Quord::XSTest into a blib of its own,
# so that installing Quor never installs it.
my @inc = map { File::Spec->catdir($root, @$_) }
    [qw(blib lib)], [qw(blib arch)],
    [qw(drivers XSTest blib lib)], [qw(drivers XSTest blib arch)];

unshift @INC, @inc;

sub test_inc { return @inc }

# run_perl($code, @switches): runs $code with -e in a new perl that sees the
# same build (and this helper) but has loaded nothing.  Returns a hash with
# out, err and exit (the child's exit status, or 128 + signal).  The
# environment is inherited, so a sanitizer runtime preloaded into this perl
# is preloaded into the child as well.
sub run_perl {
    my ($code, @switches) = @_;
    return run_perl_under([], $code, @switches);
}

# run_perl_under([$program, @its_arguments], $code, @switches): run_perl,
# with perl started by that program (valgrind, say).
sub run_perl_under {
    my ($wrapper, $code, @switches) = @_;
    my $out = File::Temp->new;
    my $err = File::Temp->new;
    my $lib = File::Spec->catdir($root, 't', 'lib');
    my $pid = fork // die "fork: $!";
    if (!$pid) {
        open STDIN,  '<', File::Spec->devnull or POSIX::_exit(126);
        open STDOUT, '>', $out->filename or POSIX::_exit(126);
        open STDERR, '>', $err->filename or POSIX::_exit(126);
        exec(@$wrapper, $^X, (map { "-I$_" } @inc, $lib), @switches, '-e', $code) or POSIX::_exit(127);
    }
    waitpid $pid, 0;
    my $status = $? & 127 ? 128 + ($? & 127) : $? >> 8;
    return { out => slurp($out->filename), err => slurp($err->filename), exit => $status };
}

# run_scenes($prelude, [$name, $code, $want], ...): runs each scene's code,
# after the prelude, in a perl of its own (a crash ends only that one), and
# checks that the perl ends normally and prints exactly $want.
sub run_scenes {
    my ($prelude, @scenes) = @_;
    require Test::More;
    for my $scene (@scenes) {
        my ($name, $code, $want) = @$scene;
        my $r = run_perl($prelude . $code);
        Test::More::is($r->{exit}, 0, "$name: the perl ends normally") or Test::More::diag($r->{err});
        Test::More::is($r->{out}, $want, "$name: outcome");
    }
    return;
}

# capture_stderr(sub { ... }): runs the code with descriptor 2 sent to a file
# and returns (what was written there, the code's result in list context);
# in scalar context just the text.  Value dumps of the core go to perl's own
# stderr stream, not to STDERR's Perl-level handle, so this redirects at the
# descriptor.  The code's die passes through, after the descriptor is
# restored.
sub capture_stderr {
    my ($code) = @_;
    my $file = File::Temp->new;
    open my $saved, '>&', \*STDERR or die "dup stderr: $!";
    open STDERR, '>', $file->filename or die "redirect stderr: $!";
    my @result;
    my $ok = eval { @result = $code->(); 1 };
    my $error = $@;
    open STDERR, '>&', $saved or die "restore stderr: $!";
    die $error unless $ok;
    my $text = slurp($file->filename);
    return wantarray ? ($text, @result) : $text;
}

# Whether this perl runs under AddressSanitizer or valgrind (their
# runtime preloaded), which keep freed memory in quarantine: resident size
# grows there with no leak, so a check of it says nothing.
sub memory_held_back { return ($ENV{LD_PRELOAD} // '') =~ /asan|vgpreload/ }

# interrupted($handler, $code): runs $code with $handler as the ALRM
# handler, fired 0.2 s into it, for a test of what Perl code run by a
# signal inside a waiting call may do.  Returns the seconds it took, what
# $code died with ('' if nothing), and its results.
sub interrupted {
    my ($handler, $code) = @_;
    require Time::HiRes;
    local $SIG{ALRM} = $handler;
    my $t = Time::HiRes::time();
    Time::HiRes::alarm(0.2);
    my @r = eval { $code->() };
    my $error = $@;
    Time::HiRes::alarm(0);
    return (Time::HiRes::time() - $t, $error, @r);
}

# local $SIG{__WARN__} = collect_warnings(\my @warnings): a warning handler
# that adds each warning to the array, for a scope that checks them as it
# goes.
sub collect_warnings {
    my ($list) = @_;
    return sub { push @$list, $_[0] };
}

# warnings_of(sub { ... }): the warnings the code gives (as an array ref),
# then its result in list context.  A die passes through.
sub warnings_of {
    my ($code) = @_;
    local $SIG{__WARN__} = collect_warnings(\my @warnings);
    my @result = $code->();
    return (\@warnings, @result);
}

# outcome(sub { ... }): runs the code and returns (its die message, or
# undef when it ran through, and the warnings it gave as an array ref).
sub outcome {
    my ($code) = @_;
    my $error;
    my ($warnings) = warnings_of(sub { $error = eval { $code->(); 1 } ? undef : $@ });
    return ($error, $warnings);
}

# The trace stream.  Every trace line and record dump goes to one C stream,
# stderr until a trace file is opened and that file for the rest of the
# process, so the tests send it to a file of their own and read back what
# each piece of code added.  Trace files are line-buffered: a line shows up
# once it has ended.
my $tmpdir;
my $files = 0;
my ($trace_name, $trace_pos);

# open_trace(): makes a new file the trace stream without changing the
# level, and returns its name.
sub open_trace {
    $tmpdir //= File::Temp->newdir;
    $trace_name = "$tmpdir/trace-" . ++$files . '.txt';
    require Quor;
    Quor->trace(-1, $trace_name);
    $trace_pos = 0;
    return $trace_name;
}

# trace_file(): the trace file in use, opened on first use.
sub trace_file {
    open_trace() unless defined $trace_name;
    return $trace_name;
}

# What was written to the trace file since the last read.
sub _unread_trace {
    open my $fh, '<:raw', $trace_name or die "can't read $trace_name: $!";
    seek $fh, $trace_pos, 0;
    local $/;
    my $text = <$fh> // '';
    $trace_pos += length $text;
    return $text;
}

# traced($level, $code): runs $code with the module-wide trace level at
# $level and returns (the trace text it produced, $code's results in list
# context); in scalar context just the text.  The level is 0 again
# afterwards.  A die in $code passes through.
sub traced {
    my ($level, $code) = @_;
    trace_file();
    Quor->trace($level);
    _unread_trace();
    my @result;
    my $ok = eval { @result = $code->(); 1 };
    my $error = $@;
    # Changing the level writes a line, which also pushes out a line the
    # code left unfinished on the line-buffered stream; those lines are not
    # the code's and are cut off below.
    Quor->trace($level ? 0 : 1);
    Quor->trace(0);
    my $text = _unread_trace();
    my $set = qr/    Quor \S+ dispatch debug level set to \d+\n/;
    my $note = qr/    Note: perl is running without the recommended perl -w option\n/;
    1 while $text =~ s/$set(?:$note)?\z//;
    die $error unless $ok;
    return wantarray ? ($text, @result) : $text;
}

# capture { code } level => N: runs the code, at module trace level N if
# given (the level lines themselves are left out), and returns
# { trace => text written, warnings => [...], error => $@ or '' }.
sub capture(&@) {
    my ($code, %opt) = @_;
    die 'capture needs open_trace first' unless defined $trace_name;
    my $old;
    $old = Quor->trace($opt{level}) if defined $opt{level};
    _unread_trace();
    my $ok;
    my @warnings;
    {
        local $SIG{__WARN__} = collect_warnings(\@warnings);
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

sub slurp {
    my ($name) = @_;
    open my $fh, '<:raw', $name or die "$name: $!";
    local $/;
    return scalar <$fh>;
}

# hostile_values(): [ name, \$value ] pairs of the awkward values any
# Perl-callable function may be handed.  Each value travels by reference so
# that a call can pass the scalar itself ($$ref aliases it): a tied or
# magical scalar must reach the function untouched.  A value that dies when
# read dies with "stringified\n" or "fetched\n".
sub hostile_values {
    my $big = 'x' x (10 * 1024 * 1024);
    my $scalar = 'target';
    my $glob = *STDOUT;
    my $vstring = v1.2.3;
    my $nan = 9**9**9 / 9**9**9;
    my $lvalue = \substr($scalar, 1, 2);
    tie my $tied, 'QuorTest::TiedScalar', 'tied value';
    tie my $tied_dies, 'QuorTest::TiedScalar', undef, 1;
    tie my $tied_ref, 'QuorTest::TiedScalar', [ 1, 2 ];
    my @values = (
        [ 'undef',                 undef ],
        [ 'zero',                  0 ],
        [ 'minus one',             -1 ],
        [ '1e300',                 1e300 ],
        [ 'infinity',              9**9**9 ],
        [ 'minus infinity',        -9**9**9 ],
        [ 'NaN',                   $nan ],
        [ 'largest unsigned',      ~0 ],
        [ 'smallest integer',      -9223372036854775808 ],
        [ 'text inf',              'inf' ],
        [ 'text nan',              'nan' ],
        [ 'empty string',          '' ],
        [ '10 MB string',          $big ],
        [ 'NULs and high bytes',   "\0\x80\xFF\0a\xE9\0" ],
        [ 'wide characters',       "\x{263A}\x{10FFFF}\0" ],
        [ 'scalar ref',            \$scalar ],
        [ 'array ref',             [ 1, 2 ] ],
        [ 'hash ref',              { a => 1 } ],
        [ 'code ref',              sub { 1 } ],
        [ 'glob ref',              \*STDOUT ],
        [ 'regexp',                qr/x(y)/ ],
        [ 'ref to ref',            \\$scalar ],
        [ 'lvalue ref',            $lvalue ],
        [ 'vstring ref',           \$vstring ],
        [ 'IO handle',             *STDOUT{IO} ],
        [ '%ENV',                  \%ENV ],
        [ 'blessed hash',          bless({}, 'QuorTest::Plain') ],
        [ 'blessed array',         bless([], 'QuorTest::Plain') ],
        [ 'blessed code',          bless(sub { 1 }, 'QuorTest::Plain') ],
        [ 'blessed scalar',        bless(\my $anon, 'QuorTest::Plain') ],
        [ 'overloaded, dies',      bless({}, 'QuorTest::OverloadDies') ],
        [ 'overloaded, 10 MB',     bless({ text => $big }, 'QuorTest::OverloadHuge') ],
        [ 'overloaded, returns a ref', bless({}, 'QuorTest::OverloadRef') ],
        [ 'glob',                  $glob ],
        [ 'vstring',               $vstring ],
    );
    @values = map { [ $_->[0], \$_->[1] ] } @values;
    push @values,
        [ 'tied scalar',             \$tied ],
        [ 'tied scalar, FETCH dies', \$tied_dies ],
        [ 'tied scalar of a ref',    \$tied_ref ],
        [ '$! (magic)',              \$! ];
    return @values;
}

{
    package QuorTest::TiedScalar;
    sub TIESCALAR { my ($class, $value, $dies) = @_; return bless { value => $value, dies => $dies }, $class }
    sub FETCH     { die "fetched\n" if $_[0]{dies}; return $_[0]{value} }
    sub STORE     { $_[0]{value} = $_[1] }

    package QuorTest::OverloadDies;
    use overload '""' => sub { die "stringified\n" };

    package QuorTest::OverloadHuge;
    use overload '""' => sub { $_[0]{text} }, fallback => 1;

    package QuorTest::OverloadRef;
    use overload '""' => sub { [] }, fallback => 1;
}

require POSIX;

1;
