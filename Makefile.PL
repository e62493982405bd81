use strict;
use warnings;
use 5.020;
use ExtUtils::MakeMaker;
use File::Find ();

# The core is C++20, one subsystem per folder, linked into one extension.
my @folders = qw(core handles dispatch attrs rows trace profile);
my @sources = sort map { glob("$_/*.cpp") } grep { -d } @folders;
my @objects = map { s/\.cpp\z/\$(OBJ_EXT)/r } @sources;
my @headers = sort map { glob("$_/*.h") } grep { -d } 'include', @folders;

# include/ holds the headers shared with drivers: the core builds against
# them too, and make copies them to blib/arch/auto/Quor/, from where they are
# installed beside the module.
my @driver_headers = sort glob('include/*.h');

my %pm;
File::Find::find({ no_chdir => 1, wanted => sub {
    $pm{$_} = '$(INST_LIB)/' . s{\Alib/}{}r if /\.p[ml]\z/;
} }, 'lib');
$pm{$_} = '$(INST_ARCHAUTODIR)/' . (m{([^/]+)\z})[0] for @driver_headers;

my $warn = '-Wall -Wextra';
my $cxxflags = "-std=c++20 -fPIC -fno-strict-aliasing $warn";
my %sanitize;
if ($ENV{QUOR_SANITIZE}) {
    my $san = '-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer';
    $cxxflags .= " $san";
    chomp(my $asan = `g++ -print-file-name=libasan.so`);
    die "QUOR_SANITIZE needs g++'s AddressSanitizer runtime (libasan)\n" unless $asan && -e $asan;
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
    CC               => 'g++',
    LD               => 'g++',
    CCFLAGS          => $cxxflags,
    OPTIMIZE         => '-O2 -g',
    INC              => join(' ', map { "-I$_" } 'include', grep { -d } @folders),
    OBJECT           => join(' ', @objects),
    LDDLFLAGS        => '-shared -fPIC $(SANITIZE_LDFLAGS)',
    PM               => \%pm,
    H                => \@headers,
    DIR              => ['drivers/XSTest', 'drivers/SQLite'],
    TEST_REQUIRES    => { 'Test::More' => '0.98' },
    macro            => { SANITIZE_LDFLAGS => '', %sanitize },
    clean            => { FILES => join(' ', @objects, '*.core', 'quor-trace-*') },
    test             => { TESTS => 't/*.t' },
);

package MY;

# C++ sources in sub-folders: compile each object beside its source, and
# take perl's headers as system headers so that -Wall -Wextra speak only of
# our own code.
sub c_o {
    my $headers = join ' ', @headers;
    return <<"EOT";
.SUFFIXES: .cpp

.cpp\$(OBJ_EXT):
\t\$(CCCMD) \$(CCCDLFLAGS) -isystem "\$(PERL_INC)" \$(PASTHRU_DEFINE) \$(DEFINE) -o \$@ \$<

\$(OBJECT): $headers Makefile
EOT
}

