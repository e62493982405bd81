use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest ();
use QuorPgServer qw(pg_own_server pg_connect);

use POSIX ();
use Time::HiRes ();
use Test::More;
use Quor;

# This file stops its server: it always has a cluster of its own.
my $server = pg_own_server();
my $dbh = pg_connect($server);
my $idle = pg_connect($server);
my $sth = $idle->prepare('SELECT 1');
ok $dbh->ping, 'ping while the server runs';

# A child stops the server while the parent waits for a long statement.
my $pid = fork // die "fork: $!";
if (!$pid) {
    Time::HiRes::sleep(0.5);
    QuorPgServer::stop_cluster($server, 'immediate');
    POSIX::_exit(0);
}
local $SIG{ALRM} = sub { die "hung\n" };
my @warnings;
local $SIG{__WARN__} = sub { push @warnings, @_ };
alarm 60;
my $t = Time::HiRes::time();
my $ok = eval { $dbh->do('SELECT pg_sleep(30)') };
my $died = $@;
waitpid $pid, 0;
is $died, '', 'nothing hangs';
ok !$ok, 'the statement running when the server died fails';
like $dbh->state, qr/\A(?:57P01|08006)\z/, 'with the server\'s 57P01 or 08006: ' . $dbh->state;
cmp_ok Time::HiRes::time() - $t, '<', 25, 'at once';
like "@warnings", qr/immediate shutdown/, 'the server\'s last words come as a warning';

is $dbh->ping, 0, 'ping is false';
ok !$dbh->do('SELECT 1'), 'later calls fail';
is $dbh->state, '08006', 'as 08006';
is $idle->ping, 0, 'an idle connection finds out on ping';
ok !$sth->execute, 'its statements fail';
like $sth->state, qr/\A(?:57P01|08006)\z/, 'as 57P01 or 08006';
ok !$sth->execute, 'and keep failing';
is $sth->state, '08006', 'as 08006';
ok $dbh->disconnect, 'disconnect still works';
alarm 0;

done_testing;
