use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest ();
use QuorPgServer qw(pg_connect);
use QuorForkScenes qw(fork_scenes);

fork_scenes(\&pg_connect, 'CREATE TABLE f (a int)');
