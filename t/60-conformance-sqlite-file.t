use strict;
use warnings;

# Quord::SQLite on a database file, shared by every connection to it.

use File::Spec ();
use File::Temp ();
use Test::More;
use Quor::Test::Driver;

my $dir = File::Temp->newdir;
my $file = File::Spec->catfile($dir->dirname, 'conformance.db');
Quor::Test::Driver->run(dsn => "quor:SQLite:dbname=$file", slow_statement => 'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c',
                        types => { serial => 'INTEGER PRIMARY KEY' });
done_testing;
