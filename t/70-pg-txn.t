use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest ();
use QuorPgServer qw(pg_connect);

use Test::More;
use Quor;

my $dbh = pg_connect(RaiseError => 1);
my $other = pg_connect(RaiseError => 1);
$dbh->do('CREATE TABLE t (a int PRIMARY KEY)');

sub count { return scalar $other->selectrow_array('SELECT count(*) FROM t') }

subtest 'AutoCommit off: commit and rollback' => sub {
    $dbh->{AutoCommit} = 0;
    ok !$dbh->{AutoCommit}, 'AutoCommit reads back off';
    ok !$dbh->{pg_in_transaction}, 'no transaction until a statement runs';
    $dbh->do('INSERT INTO t VALUES (1)');
    ok $dbh->{pg_in_transaction}, 'the statement began one';
    is count(), 0, 'uncommitted rows are not seen by another connection';
    ok $dbh->rollback, 'rollback';
    is scalar $dbh->selectrow_array('SELECT count(*) FROM t'), 0, 'rolled back';
    $dbh->do('INSERT INTO t VALUES (2)');
    ok $dbh->commit, 'commit';
    is count(), 1, 'committed rows are seen';
    $dbh->do('INSERT INTO t VALUES (3)');
    $dbh->{AutoCommit} = 1;
    is count(), 2, 'turning AutoCommit on commits';
    $dbh->do('INSERT INTO t VALUES (4)');
    is count(), 3, 'each statement commits again';
};

subtest 'begin_work' => sub {
    for my $end (qw(commit rollback)) {
        ok $dbh->begin_work, "begin_work before $end";
        $dbh->do('INSERT INTO t VALUES (?)', undef, $end eq 'commit' ? 5 : 6);
        ok $dbh->$end, $end;
        ok $dbh->{AutoCommit}, "AutoCommit back on after $end";
    }
    is count(), 4, 'the committed row stays, the rolled back one does not';
    $dbh->do('DELETE FROM t WHERE a = 5');
};

subtest 'a failure aborts the transaction until rollback' => sub {
    $dbh->begin_work;
    $dbh->do('INSERT INTO t VALUES (10)');
    ok !eval { $dbh->do('INSERT INTO t VALUES (10)'); 1 }, 'a statement fails inside the transaction';
    is $dbh->state, '23505', 'for its own reason';
    ok $dbh->{pg_transaction_aborted}, 'the transaction is aborted';
    local $dbh->{RaiseError} = 0;
    ok !$dbh->do('INSERT INTO t VALUES (11)'), 'the next statement is refused';
    is $dbh->state, '25P02', 'as 25P02';
    ok !$dbh->selectrow_array('SELECT 1'), 'so is a query';
    is $dbh->state, '25P02', 'as 25P02';
    ok !$dbh->commit, 'commit of an aborted transaction fails';
    is $dbh->state, '25P02', 'as 25P02';
    like $dbh->errstr, qr/rolled back, not committed/, 'saying it rolled back';
    ok $dbh->{AutoCommit}, 'the transaction is over';
    is count(), 3, 'nothing of it was committed';
    $dbh->begin_work;
    ok !$dbh->do('SELECT nope');
    ok $dbh->rollback, 'rollback ends an aborted transaction';
    ok $dbh->do('INSERT INTO t VALUES (12)'), 'and statements run again';
};

subtest 'disconnect with an open transaction' => sub {
    my $h = pg_connect(RaiseError => 1);
    $h->begin_work;
    $h->do('INSERT INTO t VALUES (20)');
    my @warnings;
    local $SIG{__WARN__} = sub { push @warnings, @_ };
    ok $h->disconnect, 'disconnect';
    like "@warnings", qr/\AQuord::Pg::db disconnect: rolling back the uncommitted transaction at \Q$0\E line \d+/,
        'warns at the caller';
    is scalar $other->selectrow_array('SELECT count(*) FROM t WHERE a = 20'), 0, 'and rolled back';
    @warnings = ();
    my $quiet = pg_connect(RaiseError => 1);
    $quiet->begin_work;
    $quiet->do('INSERT INTO t VALUES (21)');
    undef $quiet;
    is scalar(@warnings), 0, 'a handle dropped without disconnect rolls back quietly';
    is scalar $other->selectrow_array('SELECT count(*) FROM t WHERE a = 21'), 0, 'and rolled back';
    my $reader = pg_connect(RaiseError => 1);
    $reader->begin_work;
    $reader->selectrow_array('SELECT 1');
    $reader->disconnect;
    is scalar(@warnings), 0, 'a transaction that only read ends without a warning';
};

subtest 'statements that cannot run inside a transaction' => sub {
    $dbh->{AutoCommit} = 0;
    ok $dbh->do('VACUUM t'), 'VACUUM with AutoCommit off is not preceded by BEGIN';
    ok !$dbh->{pg_in_transaction}, 'and opens no transaction';
    my $sth = $dbh->prepare('/* maintenance */ VACUUM ANALYZE t');
    ok $sth->execute, 'nor is a prepared one';
    $dbh->do('INSERT INTO t VALUES (30)');
    ok $dbh->do('COMMIT'), 'a COMMIT of the application\'s own';
    ok !$dbh->{pg_in_transaction}, 'ends the transaction';
    is count(), 5, 'and commits it';
    $dbh->{AutoCommit} = 1;
};

subtest 'commit and rollback with AutoCommit on warn' => sub {
    for my $method (qw(commit rollback)) {
        my @warnings;
        local $SIG{__WARN__} = sub { push @warnings, @_ };
        ok $dbh->$method, "$method returns true";
        like "@warnings", qr/^$method ineffective with AutoCommit enabled at \Q$0\E line \d+\.$/, 'and warns';
    }
};

done_testing;
