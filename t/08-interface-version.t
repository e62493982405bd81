use strict;
use warnings;

# The interface version check with drivers built for it: the small driver
# in drivers/VersionTest is compiled here once per case, with the compiler
# and headers Quor::Install gives a driver, and loaded into a perl that has
# Quor.  A driver built for an older minor version loads; one built for a
# newer minor version or another major version is refused, and the message
# names both versions and says to rebuild.

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest;

use Test::More;
use File::Spec ();
use File::Temp ();
use DynaLoader ();
use Config ();

use Quor;
use Quor::Install ();

my $src = File::Spec->catfile($FindBin::Bin, File::Spec->updir, qw(drivers VersionTest version_driver.cpp));
my $tmp = File::Temp->newdir;

# Builds the driver as package $name with the given defines; returns the
# shared object's path.
sub build {
    my ($name, @defines) = @_;
    (my $boot = "boot_$name") =~ s/::/__/g;
    my $so = File::Spec->catfile($tmp, ($name =~ s/::/_/gr) . '.so');
    my @cmd = (Quor::Install::cxx(), split(' ', Quor::Install::cxxflags()),
               '-I' . Quor::Install::include_dir(), '-isystem', File::Spec->catdir($Config::Config{archlibexp}, 'CORE'),
               '-O0', '-shared', '-o', $so, $src, "-DQV_BOOT=$boot", qq{-DQV_NAME="$name"}, @defines);
    # The compiler must not run with a sanitizer runtime preloaded for perl.
    local $ENV{LD_PRELOAD};
    delete $ENV{LD_PRELOAD};
    my $out = `@{[ map { quotemeta } @cmd ]} 2>&1`;
    die "building $name failed:\n@cmd\n$out" if $?;
    return $so;
}

# Loads the driver built for $name; true when its boot returned.
sub load {
    my ($name, $so) = @_;
    (my $boot = "boot_$name") =~ s/::/__/g;
    my $lib = DynaLoader::dl_load_file($so, 0) or die DynaLoader::dl_error();
    my $sym = DynaLoader::dl_find_symbol($lib, $boot) or die DynaLoader::dl_error();
    my $xs = DynaLoader::dl_install_xsub("${name}::bootstrap", $sym, $so);
    return eval { $xs->($name); 1 } ? '' : $@;
}

# This build's interface: 95.3, a state record of 160 bytes.
my ($major, $minor) = (95, 3);

subtest 'a driver built for this minor version loads' => sub {
    my $name = 'Quord::QVCurrent';
    is load($name, build($name)), '', 'loads';
    my ($declared, $passed, $size, $has, $vchar) = $name->can('info')->();
    is $declared, $minor, "declares $major.$minor";
    is $passed, $size, 'with the size of the record it runs on';
    is $vchar, 'VARCHAR', 'and calls the newest slot';
};

subtest 'a driver built for an older minor version loads against this newer core' => sub {
    my $name = 'Quord::QVOlder';
    is load($name, build($name, '-DQUOR_DRIVER_MINOR=0')), '', 'loads';
    my ($declared, $passed, $size, $has, $vchar) = $name->can('info')->();
    is $declared, 0, "declares $major.0";
    cmp_ok $passed, '<', $size, 'with the smaller record of that version';
    ok $has, 'finds through the record size that the newer slot is there';
    is $vchar, 'VARCHAR', 'and may call it';
};

subtest 'a driver built for a newer or another interface is refused' => sub {
    for my $case (
        [ 'Quord::QVNewer', $major,     $minor + 1, 168, 'a newer Quor' ],
        [ 'Quord::QVMajor', $major + 1, 0,          160, 'an incompatible Quor' ],
        [ 'Quord::QVOlderMajor', $major - 1, 93,    168, 'an incompatible Quor' ],
    ) {
        my ($name, $maj, $min, $size, $why) = @$case;
        my $error = load($name, build($name, "-DQV_MAJOR=$maj", "-DQV_MINOR=$min", "-DQV_SIZE=$size"));
        is $error,
            "Quor/Quord driver interface mismatch: Quor has interface $major.$minor (state record of 160 bytes),"
            . " Quord $name was built for $why with interface $maj.$min (state record of $size bytes);"
            . " rebuild $name against this Quor.\n",
            "$name ($maj.$min) is refused naming both versions";
        ok !$name->can('info'), 'and its boot stopped before registering anything';
    }
};

done_testing;
