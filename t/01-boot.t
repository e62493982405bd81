use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest qw(run_perl);

use Test::More;

# Each case loads the compiled module into a fresh perl, straight through
# XSLoader and without lib/Quor.pm, so that the case alone decides which of
# $Quor::XS_VERSION and $Quor::VERSION exist.  The child prints "loaded" and
# what the first registered functions return; a refused load prints the
# error.
my $report = <<'CODE';
require XSLoader;
if (eval { LOAD; 1 }) {
    print "loaded SQL_VARCHAR=", Quor::SQL_VARCHAR(), " constant=", Quor::constant(), "\n";
} else {
    print "error: $@";
    print "registered\n" if defined &Quor::neat;
    print "state built\n" if exists $Quor::{_quorstate};
}
CODE

sub boot_case {
    my ($setup, $load) = @_;
    my $code = $setup . $report =~ s/LOAD/$load/r;
    my $r = run_perl($code);
    is $r->{exit}, 0, 'child ran' or diag $r->{err};
    return $r->{out};
}

my $LOADED = "loaded SQL_VARCHAR=12 constant=0\n";

subtest 'versions that match' => sub {
    for my $case (
        [ 'VERSION only',                q{$Quor::VERSION = '1.02';} ],
        [ 'VERSION as a number',         q{$Quor::VERSION = 1.02;} ],
        [ 'XS_VERSION undef, VERSION',   q{$Quor::XS_VERSION = undef; $Quor::VERSION = '1.02';} ],
        [ 'XS_VERSION and VERSION',      q{$Quor::XS_VERSION = '1.02'; $Quor::VERSION = '0.01';} ],
        [ 'neither variable exists',     q{} ],
    ) {
        my ($name, $setup) = @$case;
        is boot_case($setup, q{XSLoader::load('Quor')}), $LOADED, $name;
    }
    is boot_case('', q{XSLoader::load('Quor', '1.02')}), $LOADED, 'version argument 1.02';
};

subtest 'versions that are refused' => sub {
    for my $case (
        [ 'VERSION 1.020 is compared as text',
          q{$Quor::VERSION = '1.020';}, q{XSLoader::load('Quor')},
          'Quor object version 1.02 does not match $Quor::VERSION 1.020' ],
        [ 'a defined XS_VERSION is not passed over for VERSION',
          q{$Quor::XS_VERSION = '1.03'; $Quor::VERSION = '1.02';}, q{XSLoader::load('Quor')},
          'Quor object version 1.02 does not match $Quor::XS_VERSION 1.03' ],
        [ 'VERSION exists but is undefined',
          q{$Quor::VERSION = undef;}, q{XSLoader::load('Quor')},
          'Quor object version 1.02 does not match $Quor::VERSION ' ],
        [ 'a version argument names no variable',
          q{$Quor::VERSION = '1.02';}, q{XSLoader::load('Quor', '9.9')},
          'Quor object version 1.02 does not match $Quor:: 9.9' ],
    ) {
        my ($name, $setup, $load, $message) = @$case;
        my $out = boot_case($setup, $load);
        like $out, qr/^error: \Q$message\E at /, $name;
        unlike $out, qr/^(?:registered|state built)$/m, "$name: nothing registered, no state built";
    }
};

subtest 'the Perl-level package loads the module' => sub {
    my $r = run_perl('use Quor; print defined $Quor::_quorstate ? "ok\n" : "no state\n"');
    is $r->{out}, "ok\n", 'use Quor';
    is $r->{err}, '', 'quietly';
};

subtest 'the bootstrap entry called directly' => sub {
    my $r = run_perl(<<'CODE');
$Quor::VERSION = '1.02';
require DynaLoader;
my ($file) = grep { -f } map { "$_/auto/Quor/Quor.so" } @INC;
my $lib  = DynaLoader::dl_load_file($file, 0) or die DynaLoader::dl_error();
my $sym  = DynaLoader::dl_find_symbol($lib, 'boot_Quor') or die DynaLoader::dl_error();
my $boot = DynaLoader::dl_install_xsub('Quor::bootstrap', $sym, $file);
print eval { $boot->(); 1 } ? "no arguments accepted\n" : "error: $@";
print defined &Quor::neat ? "registered\n" : "nothing registered\n";
my @r = $boot->('Quor');
print scalar(@r), ":", ($r[0] ? 'true' : 'false'), "\n";
CODE
    like $r->{out}, qr/^error: Usage: Quor::bootstrap\(module, version=\$VERSION\) at /m,
        'called with no module name it refuses';
    like $r->{out}, qr/^nothing registered$/m, 'before registering anything';
    like $r->{out}, qr/^1:true$/m, 'called properly it returns a list of one true value' or diag $r->{err};
};

done_testing;
