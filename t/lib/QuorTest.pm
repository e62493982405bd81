package QuorTest;

# Shared plumbing for Quor's tests: finds the built module and the compiled
# test driver, runs code in a fresh perl (for what only a first bootstrap
# shows), and captures what the core writes straight to file descriptor 2.

use strict;
use warnings;

use Cwd ();
use File::Basename ();
use File::Spec ();
use File::Temp ();
use Exporter 'import';

our @EXPORT_OK = qw(run_perl capture_stderr test_inc hostile_values);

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
    my $out = File::Temp->new;
    my $err = File::Temp->new;
    my $lib = File::Spec->catdir($root, 't', 'lib');
    my $pid = fork // die "fork: $!";
    if (!$pid) {
        open STDIN,  '<', File::Spec->devnull or POSIX::_exit(126);
        open STDOUT, '>', $out->filename or POSIX::_exit(126);
        open STDERR, '>', $err->filename or POSIX::_exit(126);
        exec($^X, (map { "-I$_" } @inc, $lib), @switches, '-e', $code) or POSIX::_exit(127);
    }
    waitpid $pid, 0;
    my $status = $? & 127 ? 128 + ($? & 127) : $? >> 8;
    return { out => slurp($out->filename), err => slurp($err->filename), exit => $status };
}

# capture_stderr(sub { ... }): runs the code with descriptor 2 sent to a file
# and returns (what was written there, the code's result in list context).
# Value dumps of the core go to perl's own stderr stream, not to STDERR's
# Perl-level handle, so this redirects at the descriptor.  The code's die
# passes through, after the descriptor is restored.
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
    return (slurp($file->filename), @result);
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
