use strict;
use warnings;
use ExtUtils::MakeMaker;

# Quord::MariaDB: Quor's driver for MariaDB (and MySQL) servers, linked
# against the system's libmariadb.  It is built the way a driver built
# elsewhere would be (through Quor::Install, which in this source tree
# names its include/ folder) but installs with Quor: its files go into
# the parent's blib.
use lib '../../lib';
use Quor::Install ();

# libmariadb's flags from mariadb_config when it is there.
chomp(my $cflags = `mariadb_config --cflags 2>/dev/null` // '');
chomp(my $libs = `mariadb_config --libs 2>/dev/null` // '');
$cflags ||= '-I/usr/include/mariadb';
$libs ||= '-lmariadb';

# The non-blocking calls every wait goes through came with libmariadb 3.
Quor::Install::builds("#include <mysql.h>\n"
                      . "int main() { int r; return mysql_stmt_execute_start(&r, 0) & 0; }\n",
                      cflags => $cflags, libs => $libs)
    or die "Quord::MariaDB needs libmariadb's headers and library (mysql.h, libmariadb 3 or later).\n"
         . "On Debian: apt-get install libmariadb-dev\n";

(my $inc = $cflags) =~ s/-I/-isystem /g;
WriteMakefile(Quor::Install->bundled_args('with Quor',
    NAME         => 'Quord::MariaDB',
    VERSION_FROM => 'lib/Quord/MariaDB.pm',
    INC          => $inc,
    LIBS         => [$libs],
));
