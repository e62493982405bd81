use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest ();
use QuorMariaDBServer qw(mariadb_server);

use Test::More;
use Quor::Test::Driver;

# The contract every driver keeps, against the test server.
my $server = mariadb_server();
Quor::Test::Driver->run(dsn => "quor:MariaDB:$server->{dsn}", user => $server->{user},
                        password => $server->{password},
                        types => { blob => 'LONGBLOB', real => 'DOUBLE', text => 'VARCHAR(255)',
                                   serial => 'INTEGER AUTO_INCREMENT PRIMARY KEY' });
done_testing;
