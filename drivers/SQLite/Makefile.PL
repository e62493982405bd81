use strict;
use warnings;
use ExtUtils::MakeMaker;
use File::Spec ();
use File::Temp ();

# Quord::SQLite: Quor's driver for SQLite, linked against the system's
# libsqlite3.  It is built the way a driver built elsewhere would be
# (through Quor::Install, which in this source tree names its include/
# folder) but installs with Quor: its files go into the parent's blib, so
# `make test` at the top finds it and `make install` installs it.
use lib '../../lib';
use Quor::Install ();

my $cxx = Quor::Install::cxx();

# Compiles and links a small program against libsqlite3: true when it
# builds.
sub sqlite_builds {
    my ($body) = @_;
    my $dir = File::Temp->newdir;
    my $src = File::Spec->catfile($dir, 'probe.cpp');
    open my $fh, '>', $src or die "$src: $!";
    print $fh "#include <sqlite3.h>\nint main() { $body return 0; }\n";
    close $fh;
    my $exe = File::Spec->catfile($dir, 'probe');
    return system("$cxx -o '$exe' '$src' -lsqlite3 >/dev/null 2>&1") == 0;
}

sqlite_builds('return sqlite3_libversion_number() < 3035000;')
    or die "Quord::SQLite needs SQLite's headers and library (sqlite3.h, libsqlite3, version 3.35 or later).\n"
         . "On Debian: apt-get install libsqlite3-dev\n";

# Column origins (for NULLABLE) exist only in libraries built with
# SQLITE_ENABLE_COLUMN_METADATA, as Debian's is.
my @define;
push @define, '-DQSL_COLUMN_METADATA'
    if sqlite_builds('sqlite3_stmt *s = 0; (void)sqlite3_column_table_name(s, 0);');

# MakeMaker points a sub-directory's blib directories one level up,
# whatever the depth of the directory (here drivers/../blib): name the
# parent's own blib, two levels up.
my $parent_blib = File::Spec->catdir(File::Spec->updir, File::Spec->updir, 'blib');

WriteMakefile(Quor::Install->makemaker_args(
    NAME         => 'Quord::SQLite',
    VERSION_FROM => 'lib/Quord/SQLite.pm',
    DEFINE       => join(' ', @define),
    OBJECT       => join(' ', map { s/\.cpp\z/\$(OBJ_EXT)/r } sort glob('*.cpp')),
    LIBS         => ['-lsqlite3'],
    INST_LIB     => "$parent_blib/lib",
    INST_ARCHLIB => "$parent_blib/arch",
    INST_BIN     => "$parent_blib/bin",
    INST_SCRIPT  => "$parent_blib/script",
    INST_MAN1DIR => "$parent_blib/man1",
    INST_MAN3DIR => "$parent_blib/man3",
    PM           => { 'lib/Quord/SQLite.pm' => '$(INST_LIB)/Quord/SQLite.pm' },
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

$(OBJECT): $(QUOR_INC)/quor_driver.h $(QUOR_INC)/quorstate.h $(QUOR_INC)/quorh_com.h quord_sqlite.h Makefile
EOT
}

# Its tests are Quor's own (t/50-*.t at the top).
sub MY::test { return "test test_dynamic test_static ::\n\t\$(NOECHO) \$(NOOP)\n" }
