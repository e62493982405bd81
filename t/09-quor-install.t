use strict;
use warnings;

# Quor::Install, which a driver's Makefile.PL asks how to build: from this
# source tree, from an installed copy (a copy of the module beside a
# folder of headers, in a perl that sees nothing else of Quor), and what it
# says when there is no compiler or no Quor to build against.

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest;

use Test::More;
use File::Copy ();
use File::Path ();
use File::Spec ();
use File::Temp ();
use Cwd ();

use Quor::Install ();

my $root = Cwd::abs_path(File::Spec->catdir($FindBin::Bin, File::Spec->updir));

subtest 'in the source tree' => sub {
    is Quor::Install::include_dir(), File::Spec->catdir($root, 'include'), 'the include folder';
    ok -f File::Spec->catfile(Quor::Install::include_dir(), $_), "which has $_"
        for qw(quor_driver.h quorstate.h quorh_com.h quor_sqltypes.h);
    like Quor::Install::cxxflags(), qr/(?:\A|\s)-std=c\+\+20(?:\s|\z)/, 'C++20';

    my %args = Quor::Install->makemaker_args(
        NAME => 'Quord::Mine', CCFLAGS => '-DMINE', INC => '-Imine', LD => 'my-ld',
        CONFIGURE_REQUIRES => { 'Mine::Helper' => 1 });
    is $args{NAME}, 'Quord::Mine', 'the given arguments stay';
    is $args{CC}, Quor::Install::cxx(), 'the compiler is filled in';
    is $args{LD}, 'my-ld', 'but one given is kept';
    like $args{CCFLAGS}, qr/-std=c\+\+20.* -DMINE\z/, "Quor's flags come before the driver's";
    like $args{INC}, qr/\A-I"\Q$root\E\/include" .* -Imine\z/, "Quor's headers come before the driver's";
    is_deeply $args{CONFIGURE_REQUIRES}, { 'Mine::Helper' => 1, 'Quor::Install' => $Quor::Install::VERSION },
        'Quor::Install becomes a configure prerequisite';
};

# Runs $code in a perl that sees only @inc (and perl's own library).
sub isolated {
    my ($code, @inc) = @_;
    local $ENV{PERL5LIB};
    delete $ENV{PERL5LIB};
    my $pid = open my $fh, '-|';
    if (!$pid) {
        open STDERR, '>&', \*STDOUT;
        exec $^X, (map { "-I$_" } @inc), '-e', $code or exit 127;
    }
    local $/;
    my $text = <$fh>;
    close $fh;
    return ($text, $? >> 8);
}

subtest 'installed' => sub {
    my $tmp = File::Temp->newdir;
    my $lib = File::Spec->catdir($tmp, 'lib');
    my $arch = File::Spec->catdir($tmp, 'arch');
    File::Path::make_path(File::Spec->catdir($lib, 'Quor'), File::Spec->catdir($arch, qw(auto Quor)));
    File::Copy::copy(File::Spec->catfile($root, qw(lib Quor Install.pm)), File::Spec->catfile($lib, qw(Quor Install.pm)))
        or die "copy: $!";

    my ($out, $exit) = isolated('use Quor::Install; print Quor::Install::include_dir()', $lib);
    isnt $exit, 0, 'with no headers anywhere it dies';
    like $out, qr/^Quor::Install: no auto\/Quor\/quor_driver\.h in \@INC .*\nInstall Quor first/s,
        'saying to install Quor first';

    open my $fh, '>', File::Spec->catfile($arch, qw(auto Quor quor_driver.h)) or die $!;
    close $fh;
    ($out, $exit) = isolated('use Quor::Install; print Quor::Install::include_dir()', $lib, $arch);
    is $exit, 0, 'with headers in an @INC folder' or diag $out;
    is $out, Cwd::abs_path(File::Spec->catdir($arch, qw(auto Quor))), 'it finds them in its auto/Quor';
};

subtest 'no C++20 compiler' => sub {
    local $ENV{CXX} = File::Spec->catfile($root, 'no-such-compiler');
    my ($out, $exit) = isolated('use Quor::Install; print Quor::Install::cxx()', File::Spec->catdir($root, 'lib'));
    isnt $exit, 0, 'dies';
    like $out, qr/^Quor needs a C\+\+ compiler that takes -std=c\+\+20 .*\nOn Debian or Ubuntu: apt-get install g\+\+\n/s,
        'saying what to install';
};

done_testing;
