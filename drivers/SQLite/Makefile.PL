use strict;
use warnings;
use ExtUtils::MakeMaker;

# Quord::SQLite: Quor's driver for SQLite, linked against the system's
# libsqlite3.  It is built the way a driver built elsewhere would be
# (through Quor::Install, which in this source tree names its include/
# folder) but installs with Quor: its files go into the parent's blib, so
# `make test` at the top finds it and `make install` installs it.
use lib '../../lib';
use Quor::Install ();

# True when a small program with this body builds against libsqlite3.
sub sqlite_builds {
    my ($body) = @_;
    return Quor::Install::builds("#include <sqlite3.h>\nint main() { $body return 0; }\n", libs => '-lsqlite3');
}

sqlite_builds('return sqlite3_libversion_number() < 3035000;')
    or die "Quord::SQLite needs SQLite's headers and library (sqlite3.h, libsqlite3, version 3.35 or later).\n"
         . "On Debian: apt-get install libsqlite3-dev\n";

# Column origins (for NULLABLE) exist only in libraries built with
# SQLITE_ENABLE_COLUMN_METADATA, as Debian's is.
my @define;
push @define, '-DQSL_COLUMN_METADATA'
    if sqlite_builds('sqlite3_stmt *s = 0; (void)sqlite3_column_table_name(s, 0);');

WriteMakefile(Quor::Install->bundled_args('with Quor',
    NAME         => 'Quord::SQLite',
    VERSION_FROM => 'lib/Quord/SQLite.pm',
    DEFINE       => join(' ', @define),
    LIBS         => ['-lsqlite3'],
));
