use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest ();
use QuorMariaDBServer qw(mariadb_own_server mariadb_connect);

use POSIX ();
use Time::HiRes ();
use Test::More;
use Quor;

# This file kills its server: it always has one of its own.
my $server = mariadb_own_server();
my $dbh = mariadb_connect($server);
my $idle = mariadb_connect($server);
my $sth = $idle->prepare('SELECT 1');
ok $dbh->ping, 'ping while the server runs';

# The server is killed outright while the parent waits for a long statement.
my $pid = fork // die "fork: $!";
if (!$pid) {
    Time::HiRes::sleep(0.5);
    kill 'KILL', $server->{pid};
    POSIX::_exit(0);
}
local $SIG{ALRM} = sub { die "hung\n" };
alarm 60;
my $t = Time::HiRes::time();
my $ok = eval { $dbh->do('SELECT SLEEP(30)') };
my $died = $@;
waitpid $pid, 0;
is $died, '', 'nothing hangs';
ok !$ok, 'the statement running when the server died fails';
is $dbh->err, 2013, 'with 2013' or diag $dbh->errstr;
cmp_ok Time::HiRes::time() - $t, '<', 25, 'at once';

is $dbh->ping, 0, 'ping is false';
ok !$dbh->do('SELECT 1'), 'later calls fail';
is $dbh->err, 2013, 'as a lost connection';
like $dbh->errstr, qr/lost/, 'saying so';
is $idle->ping, 0, 'an idle connection finds out on ping';
ok !$sth->execute, 'its statements fail';
like $sth->err, qr/\A20(?:06|13)\z/, 'as 2006 or 2013';
ok !$sth->execute, 'and keep failing, never reconnecting';
ok $dbh->disconnect, 'disconnect still works';
alarm 0;

done_testing;
