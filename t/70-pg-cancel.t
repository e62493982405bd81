use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest ();
use QuorPgServer qw(pg_connect);

use Time::HiRes ();
use Test::More;
use Quor;

my $dbh = pg_connect();

subtest 'cancel from a signal handler' => sub {
    my $sth = $dbh->prepare('SELECT pg_sleep(30)');
    my $cancelled;
    local $SIG{ALRM} = sub { $cancelled = $sth->cancel };
    my $t = Time::HiRes::time();
    Time::HiRes::alarm(0.3);
    ok !$sth->execute, 'the running statement fails';
    Time::HiRes::alarm(0);
    ok $cancelled, 'cancel returned true';
    is $sth->state, '57014', 'as 57014';
    like $sth->errstr, qr/cancel/, 'saying it was cancelled';
    cmp_ok Time::HiRes::time() - $t, '<', 20, 'long before it would have ended';
    is $dbh->selectrow_array('SELECT 7'), 7, 'the connection works after';
};

subtest 'a handler that dies leaves the connection usable' => sub {
    local $SIG{ALRM} = sub { die "timed out\n" };
    Time::HiRes::alarm(0.3);
    ok !eval { $dbh->do('SELECT pg_sleep(30)'); 1 }, 'the wait is left by die';
    Time::HiRes::alarm(0);
    is $@, "timed out\n", 'with the handler\'s error';
    my $t = Time::HiRes::time();
    is $dbh->selectrow_array('SELECT 8'), 8, 'the next statement cancels and drains the abandoned one';
    cmp_ok Time::HiRes::time() - $t, '<', 20, 'without waiting for it';
};

subtest 'statement timeout' => sub {
    $dbh->{pg_statement_timeout} = 200;
    is $dbh->{pg_statement_timeout}, 200, 'reads back';
    is $dbh->selectrow_array('SHOW statement_timeout'), '200ms', 'set on the server';
    ok !$dbh->do('SELECT pg_sleep(10)'), 'a statement running longer fails';
    is $dbh->state, '57014', 'as 57014';
    $dbh->{AutoCommit} = 0;
    $dbh->do('SELECT 1');
    $dbh->rollback;
    $dbh->{AutoCommit} = 1;
    is $dbh->selectrow_array('SHOW statement_timeout'), '200ms', 'a rollback keeps it';
    $dbh->{pg_statement_timeout} = 0;
    ok $dbh->do('SELECT pg_sleep(0.3)'), 'off again';
    ok !eval { $dbh->{pg_statement_timeout} = -1; 1 }, 'a negative timeout is refused';
};

done_testing;
