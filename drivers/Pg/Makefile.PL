use strict;
use warnings;
use ExtUtils::MakeMaker;

# Quord::Pg: Quor's driver for PostgreSQL, linked against the system's
# libpq.  It is built the way a driver built elsewhere would be (through
# Quor::Install, which in this source tree names its include/ folder) but
# installs with Quor: its files go into the parent's blib.
use lib '../../lib';
use Quor::Install ();

# libpq's header folder, from pg_config when it is there.
my $pg_config = $ENV{PG_CONFIG} // 'pg_config';
chomp(my $pg_inc = `$pg_config --includedir 2>/dev/null` // '');
$pg_inc = '/usr/include/postgresql' unless $pg_inc && -d $pg_inc;
chomp(my $pg_lib = `$pg_config --libdir 2>/dev/null` // '');

# Pipeline mode (execute_array) came with libpq 14.
Quor::Install::builds("#include <libpq-fe.h>\n"
                      . "int main() { return PQlibVersion() < 140000 + (PQenterPipelineMode(0) & 0); }\n",
                      cflags => "-I'$pg_inc'", libs => ($pg_lib ? "-L'$pg_lib' " : '') . '-lpq')
    or die "Quord::Pg needs libpq's headers and library (libpq-fe.h, libpq, version 14 or later).\n"
         . "On Debian: apt-get install libpq-dev\n";

WriteMakefile(Quor::Install->bundled_args('with Quor',
    NAME         => 'Quord::Pg',
    VERSION_FROM => 'lib/Quord/Pg.pm',
    INC          => "-isystem $pg_inc",
    LIBS         => [($pg_lib ? "-L$pg_lib " : '') . '-lpq'],
));
