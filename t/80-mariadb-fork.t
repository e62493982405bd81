use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest ();
use QuorMariaDBServer qw(mariadb_connect);
use QuorForkScenes qw(fork_scenes);

fork_scenes(\&mariadb_connect, 'CREATE TABLE f (a INT) ENGINE=InnoDB');
