use strict;
use warnings;

# Quord::SQLite on a private in-memory database, which no second connection
# can see.

use Test::More;
use Quor::Test::Driver;

Quor::Test::Driver->run(dsn => 'quor:SQLite:dbname=:memory:', lacks => [qw(second_connection)],
                        slow_statement => 'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c',
                        types => { serial => 'INTEGER PRIMARY KEY' });
done_testing;
