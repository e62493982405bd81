use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorStarman qw(need_starman run_load);

use File::Temp ();
use Test::More;

# eg/starman/app.psgi under Starman on SQLite in WAL mode: preforked
# workers each connect through connect_cached in their own process, and a
# local load of reads and writes loses, doubles and fails nothing.
need_starman();
my $dir = File::Temp->newdir;
run_load("quor:SQLite:dbname=$dir/app.db");

done_testing;
