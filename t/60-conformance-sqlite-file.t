use strict;
use warnings;

# Quord::SQLite on a database file, shared by every connection to it.

use File::Spec ();
use File::Temp ();
use Test::More;
use Quor::Test::Driver;

my $dir = File::Temp->newdir;
my $file = File::Spec->catfile($dir->dirname, 'conformance.db');
Quor::Test::Driver->run(dsn => "quor:SQLite:dbname=$file", types => { serial => 'INTEGER PRIMARY KEY' });
done_testing;
