use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest ();
use QuorPgServer qw(pg_server);

use Test::More;
use Quor::Test::Driver;

# The contract every driver keeps, against the test server.  PostgreSQL
# text can't hold a NUL (the driver refuses it with 22021), and a blob is a
# bytea.
my $server = pg_server();
my $dsn = "quor:Pg:$server->{dsn};options=-csearch_path=$server->{schema}";
Quor::Test::Driver->run(dsn => $dsn, user => $server->{user}, password => $server->{password},
                        lacks => [qw(nul_in_text)],
                        slow_statement => 'SELECT pg_sleep(30)',
                        types => { blob => 'BYTEA', real => 'DOUBLE PRECISION', serial => 'SERIAL PRIMARY KEY' });
done_testing;
