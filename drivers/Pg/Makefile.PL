use strict;
use warnings;
use ExtUtils::MakeMaker;
use File::Spec ();
use File::Temp ();

# Quord::Pg: Quor's driver for PostgreSQL, linked against the system's
# libpq.  It is built the way a driver built elsewhere would be (through
# Quor::Install, which in this source tree names its include/ folder) but
# installs with Quor: its files go into the parent's blib.
use lib '../../lib';
use Quor::Install ();

my $cxx = Quor::Install::cxx();

# libpq's header folder, from pg_config when it is there.
my $pg_config = $ENV{PG_CONFIG} // 'pg_config';
chomp(my $pg_inc = `$pg_config --includedir 2>/dev/null` // '');
$pg_inc = '/usr/include/postgresql' unless $pg_inc && -d $pg_inc;
chomp(my $pg_lib = `$pg_config --libdir 2>/dev/null` // '');

# Compiles and links a small program against libpq: true when it builds.
sub libpq_builds {
    my ($body) = @_;
    my $dir = File::Temp->newdir;
    my $src = File::Spec->catfile($dir, 'probe.cpp');
    open my $fh, '>', $src or die "$src: $!";
    print $fh "#include <libpq-fe.h>\nint main() { $body return 0; }\n";
    close $fh;
    my $exe = File::Spec->catfile($dir, 'probe');
    my $libdir = $pg_lib ? "-L'$pg_lib'" : '';
    return system("$cxx -I'$pg_inc' -o '$exe' '$src' $libdir -lpq >/dev/null 2>&1") == 0;
}

# Pipeline mode (execute_array) came with libpq 14.
libpq_builds('return PQlibVersion() < 140000 + (PQenterPipelineMode(0) & 0);')
    or die "Quord::Pg needs libpq's headers and library (libpq-fe.h, libpq, version 14 or later).\n"
         . "On Debian: apt-get install libpq-dev\n";

# MakeMaker points a sub-directory's blib directories one level up,
# whatever the depth of the directory (here drivers/../blib): name the
# parent's own blib, two levels up.
my $parent_blib = File::Spec->catdir(File::Spec->updir, File::Spec->updir, 'blib');

WriteMakefile(Quor::Install->makemaker_args(
    NAME         => 'Quord::Pg',
    VERSION_FROM => 'lib/Quord/Pg.pm',
    INC          => "-isystem $pg_inc",
    OBJECT       => join(' ', map { s/\.cpp\z/\$(OBJ_EXT)/r } sort glob('*.cpp')),
    LIBS         => [($pg_lib ? "-L$pg_lib " : '') . '-lpq'],
    INST_LIB     => "$parent_blib/lib",
    INST_ARCHLIB => "$parent_blib/arch",
    INST_BIN     => "$parent_blib/bin",
    INST_SCRIPT  => "$parent_blib/script",
    INST_MAN1DIR => "$parent_blib/man1",
    INST_MAN3DIR => "$parent_blib/man3",
    PM           => { 'lib/Quord/Pg.pm' => '$(INST_LIB)/Quord/Pg.pm' },
    NO_MYMETA    => 1,
    macro        => { QUOR_INC => Quor::Install::include_dir() },
));

# The parent's Makefile.PL, run in the same perl, has its own MY:: rules.
no warnings 'redefine';

sub MY::c_o {
    return <<'EOT';
.SUFFIXES: .cpp

.cpp$(OBJ_EXT):
	$(CCCMD) $(CCCDLFLAGS) $(PASTHRU_DEFINE) $(DEFINE) -o $@ $<

$(OBJECT): $(QUOR_INC)/quor_driver.h $(QUOR_INC)/quorstate.h $(QUOR_INC)/quorh_com.h quord_pg.h Makefile
EOT
}

# Its tests are Quor's own (t/70-pg-*.t at the top).
sub MY::test { return "test test_dynamic test_static ::\n\t\$(NOECHO) \$(NOOP)\n" }
