use strict;
use warnings;
use 5.020;
use ExtUtils::MakeMaker;
use File::Find ();

use lib 'lib';
use Quor::Install ();

# The compiler first: without C++20 nothing else matters, and the message
# says what to install.
my $cxx = Quor::Install::cxx();

# The core is C++20, one subsystem per folder, linked into one extension.
# LAYERS lists the folders from the bottom layer up.
open my $layers, '<', 'LAYERS' or die "LAYERS: $!";
my @folders = map { /^(\w+)/ ? $1 : () } grep { !/^#/ } <$layers>;
close $layers;
my @sources = sort map { glob("$_/*.cpp") } grep { -d } @folders;
my @objects = map { s/\.cpp\z/\$(OBJ_EXT)/r } @sources;
my @headers = sort map { glob("$_/*.h") } grep { -d } 'include', @folders;

# include/ holds the headers shared with drivers: the core builds against
# them too, and make copies them to blib/arch/auto/Quor/, from where they are
# installed beside the module.
my @driver_headers = sort glob('include/*.h');

my %pm;
File::Find::find({ no_chdir => 1, wanted => sub {
    $pm{$_} = '$(INST_LIB)/' . s{\Alib/}{}r if /\.(?:pm|pl|pod)\z/;
} }, 'lib');
$pm{$_} = '$(INST_ARCHAUTODIR)/' . (m{([^/]+)\z})[0] for @driver_headers;

# Quord::Pg builds against libpq.  Without libpq's headers it is left out
# with a note (its tests then skip, naming the package); under CI it is
# always built, so a missing libpq fails the build instead.
my @drivers = ('drivers/XSTest', 'drivers/SQLite');
chomp(my $pg_inc = `pg_config --includedir 2>/dev/null` // '');
if ($ENV{CI} && $ENV{CI} eq 'true' || ($pg_inc && -e "$pg_inc/libpq-fe.h") || -e '/usr/include/postgresql/libpq-fe.h') {
    push @drivers, 'drivers/Pg';
} else {
    warn "Note: Quord::Pg (the PostgreSQL driver) is not built: libpq's headers are missing.\n"
       . "On Debian: apt-get install libpq-dev, then run perl Makefile.PL again.\n";
}
# Quord::MariaDB the same way, against libmariadb.
chomp(my $mariadb_inc = `mariadb_config --variable=pkgincludedir 2>/dev/null` // '');
if ($ENV{CI} && $ENV{CI} eq 'true' || ($mariadb_inc && -e "$mariadb_inc/mysql.h")
    || -e '/usr/include/mariadb/mysql.h') {
    push @drivers, 'drivers/MariaDB';
} else {
    warn "Note: Quord::MariaDB (the MariaDB and MySQL driver) is not built: libmariadb's headers are missing.\n"
       . "On Debian: apt-get install libmariadb-dev, then run perl Makefile.PL again.\n";
}

my $cxxflags = Quor::Install::cxxflags();
my %sanitize;
if ($ENV{QUOR_SANITIZE}) {
    my $san = Quor::Install::sanitize_flags();
    chomp(my $asan = `$cxx -print-file-name=libasan.so`);
    die "QUOR_SANITIZE needs the compiler's AddressSanitizer runtime (libasan; on Debian it comes with g++)\n"
        unless $asan && -e $asan;
    # perl itself is not built with the sanitizers: preload their runtime
    # into every perl the test suite starts.  perl frees little at exit by
    # design, so leak reports would be noise; the leak tests use
    # Test::LeakTrace instead.
    %sanitize = (
        SANITIZE_LDFLAGS => $san,
        FULLPERLRUN => "LD_PRELOAD=$asan"
            . ' ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1'
            . ' UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1'
            . ' $(FULLPERL)',
    );
}

WriteMakefile(
    NAME             => 'Quor',
    AUTHOR           => 'The Quor developers',
    VERSION_FROM     => 'lib/Quor.pm',
    ABSTRACT         => 'database-independent interface for Perl with a compiled core',
    LICENSE          => 'perl_5',
    MIN_PERL_VERSION => '5.020',
    CC               => $cxx,
    LD               => $cxx,
    CCFLAGS          => $cxxflags,
    OPTIMIZE         => '-O2 -g',
    INC              => join(' ', map { "-I$_" } 'include', grep { -d } @folders),
    OBJECT           => join(' ', @objects),
    LDDLFLAGS        => '-shared -fPIC $(SANITIZE_LDFLAGS)',
    PM               => \%pm,
    H                => \@headers,
    DIR              => \@drivers,
    CONFIGURE_REQUIRES => {
        'ExtUtils::MakeMaker' => '6.64',
        'Config'              => 0,
        'Cwd'                 => 0,
        'File::Basename'      => 0,
        'File::Find'          => 0,
        'File::Spec'          => 0,
        'File::Temp'          => 0,
    },
    BUILD_REQUIRES   => { 'ExtUtils::MakeMaker' => '6.64' },
    TEST_REQUIRES    => {
        'Test::More'             => '0.98',
        'Errno'                  => 0,
        'Exporter'               => 0,
        'File::Basename'         => 0,
        'File::Spec'             => 0,
        'File::Temp'             => 0,
        'FindBin'                => 0,
        'Hash::Util::FieldHash'  => 0,
        'POSIX'                  => 0,
        'Tie::Array'             => 0,
        'Tie::Hash'              => 0,
    },
    PREREQ_PM        => {
        'Carp'           => 0,
        'Config'         => 0,
        'Cwd'            => 0,
        'File::Basename' => 0,
        'File::Spec'     => 0,
        'File::Temp'     => 0,
        'Scalar::Util'   => 0,
        'XSLoader'       => 0,
    },
    META_MERGE       => {
        'meta-spec' => { version => 2 },
        prereqs     => {
            # The leak tests run only when it is there.
            test => { recommends => { 'Test::LeakTrace' => 0 } },
        },
        resources   => {
            # Placeholders until the project has a public home.
            repository => { type => 'git', url => 'https://example.invalid/quor.git',
                            web => 'https://example.invalid/quor' },
            bugtracker => { web => 'https://example.invalid/quor/issues' },
        },
        # The test driver and the examples are shipped for the tests and for
        # reading, never installed nor indexed.
        no_index    => {
            directory => [qw(eg bench drivers/XSTest)],
            package   => [qw(Quord::XSTest)],
        },
    },
    macro            => { SANITIZE_LDFLAGS => '', %sanitize },
    clean            => { FILES => join(' ', @objects, '*.core', 'quor-trace-*') },
    test             => { TESTS => 't/*.t' },
    SKIP             => ['realclean_subdirs'],
);

package MY;

# C++ sources in sub-folders: compile each object beside its source, and
# take perl's headers as system headers so that -Wall -Wextra speak only of
# our own code.
sub c_o { return Quor::Install::cpp_rules('-isystem "$(PERL_INC)"', @headers) }

# realclean runs each driver's realclean through its Makefile.old when the
# clean before it has moved the Makefile aside; that realclean's own clean
# then finds no Makefile to move and make reports an ignored error.
# MakeMaker's rule is skipped (SKIP above) for this one, which puts the
# Makefile back first and runs each driver's realclean once.
sub realclean {
    my $self = shift;
    my $rule = "realclean_subdirs : clean\n";
    for my $dir (@{ $self->{DIR} }) {
        $rule .= "\t- " . $self->oneliner(
            "chdir q{$dir} or exit 0;"
            . " rename q{\$(MAKEFILE_OLD)}, q{\$(FIRST_MAKEFILE)} unless -f q{\$(FIRST_MAKEFILE)};"
            . " system q{\$(MAKE) \$(USEMAKEFILE) \$(FIRST_MAKEFILE) realclean} if -f q{\$(FIRST_MAKEFILE)};")
            . "\n";
    }
    return $self->SUPER::realclean(@_) . "\n$rule";
}

# make fuzz: the fuzzing harness (t/07-fuzz.t) for longer than make test
# gives it.  FUZZ_CALLS, FUZZ_SECONDS and FUZZ_SEED change the run.
sub postamble {
    return <<'EOT';
FUZZ_CALLS = 200000
FUZZ_SECONDS = 300

fuzz: pure_all
	QUOR_FUZZ_CALLS=$(FUZZ_CALLS) QUOR_FUZZ_SECONDS=$(FUZZ_SECONDS) $(FUZZ_SEED:%=QUOR_FUZZ_SEED=%) \
	  $(FULLPERLRUN) "-MExtUtils::Command::MM" "-MTest::Harness" "-e" \
	  "undef *Test::Harness::Switches; test_harness($(TEST_VERBOSE), '$(INST_LIB)', '$(INST_ARCHLIB)')" t/07-fuzz.t
EOT
}
