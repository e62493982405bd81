use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorStarman qw(need_starman run_load);
use QuorPgServer ();

use Test::More;

# eg/starman/app.psgi under Starman on PostgreSQL: every worker has a
# server process of its own, none inherited from the master, and a local
# load of reads and writes loses, doubles and fails nothing.
need_starman();
my $server = QuorPgServer::pg_server();
my $dsn = "quor:Pg:$server->{dsn};options=-csearch_path=$server->{schema}";
run_load($dsn, $server->{user}, $server->{password});

done_testing;
