use strict;
use warnings;

# Quord::SQLite on a private in-memory database, which no second connection
# can see.

use Test::More;
use Quor::Test::Driver;

Quor::Test::Driver->run(dsn => 'quor:SQLite:dbname=:memory:', lacks => [qw(second_connection)],
                        types => { serial => 'INTEGER PRIMARY KEY' });
done_testing;
