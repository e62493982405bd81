use strict;
use warnings;

# Asynchronous queries on Quord::Pg: do and execute with pg_async send and
# return at once; pg_ready, pg_wait, pg_result and pg_cancel follow the
# query up; other calls on the connection fail while it is pending; a
# query whose handle goes away (dropped, finished, disconnected, a forked
# child's exit, the server ending the session) leaves nothing behind.
# Signal handlers run inside pg_wait and pg_result through the busy guard.
# libpq is not instrumented: run this file under valgrind too.

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest ();
use QuorPgServer qw(pg_connect fd_count);
use QuorPod qw(pod_text);

use Time::HiRes ();
use Test::More;
use Quor;

sub elapsed(&) { my ($code) = @_; my $t = Time::HiRes::time(); $code->(); return Time::HiRes::time() - $t }

# Whether the server still runs a statement on backend $pid, asked from
# another connection for at most 10 seconds.
sub still_running {
    my ($pid) = @_;
    my $watch = pg_connect(RaiseError => 1);
    for (1 .. 100) {
        return 0 unless $watch->selectrow_array(
            q{SELECT count(*) FROM pg_stat_activity WHERE pid = ? AND state = 'active'}, undef, $pid);
        Time::HiRes::sleep(0.1);
    }
    return 1;
}

subtest 'do and execute send and return; pg_result takes what they did' => sub {
    my $dbh = pg_connect(RaiseError => 1, PrintError => 0);
    my $rc;
    cmp_ok elapsed { $rc = $dbh->do('SELECT pg_sleep(0.5)', { pg_async => 1 }) }, '<', 0.4, 'do returns at once';
    is $rc, '0E0', 'with 0E0';
    is $dbh->{pg_async_pending}, 1, 'the query is pending';
    ok !$dbh->func('pg_ready'), 'not ready while it runs';
    ok !$dbh->func(0, 'pg_wait'), 'a wait of no time says the same';
    ok !$dbh->func(-1, 'pg_wait') && !$dbh->func('NaN', 'pg_wait'), 'and so does a negative one, or NaN';
    ok $dbh->func(10, 'pg_wait'), 'a longer wait sees it end';
    ok $dbh->func('pg_ready'), 'then it is ready';
    is $dbh->func('pg_result'), 1, 'and its result is what do would answer';
    is $dbh->{pg_async_pending}, 0, 'nothing pending after';

    $dbh->do('CREATE TEMPORARY TABLE t (n int, s text)');
    $dbh->do('INSERT INTO t VALUES (?, ?), (?, ?)', { pg_async => 1 }, 1, 'one', 2, 'two');
    is $dbh->func('pg_result'), 2, 'a do with values counts its rows';
    $dbh->do('UPDATE t SET s = s', { pg_async => 1 });
    is $dbh->func('pg_result'), 2, 'and without';

    my $sth = $dbh->prepare('SELECT n, s FROM t WHERE n >= ? ORDER BY n', { pg_async => 1 });
    is $sth->{pg_async}, 1, 'pg_async from prepare reads back';
    is $sth->execute(1), '0E0', 'execute returns 0E0 at once';
    ok !$sth->{Active}, 'not Active before its result is taken';
    is $sth->func('pg_result'), '0E0', 'the statement takes its own result';
    ok $sth->{Active}, 'then it is Active';
    is_deeply $sth->fetchall_arrayref, [[1, 'one'], [2, 'two']], 'and fetches as usual';
    $sth->execute(2);
    $sth->func(10, 'pg_wait');
    is $dbh->func('pg_result'), '0E0', 'the database handle may take it too';
    is_deeply $sth->fetchall_arrayref, [[2, 'two']], 'the rows are the statement\'s';

    $sth->{pg_async} = 0;
    is $sth->execute(1), '0E0', 'pg_async off: execute waits again';
    is scalar @{ $sth->fetchall_arrayref }, 2, 'and its rows are there';

    my $streamed = $dbh->prepare('SELECT x FROM generate_series(1, 5) x', { pg_async => 1, pg_stream => 1 });
    $streamed->execute;
    $streamed->func('pg_result');
    is_deeply [map { $_->[0] } @{ $streamed->fetchall_arrayref }], [1 .. 5], 'streamed rows, asynchronously';

    my $update = $dbh->prepare('UPDATE t SET s = ? WHERE n = ?');
    $update->{pg_async} = 1;
    $update->execute('uno', 1);
    is $update->func('pg_result'), 1, 'an asynchronous change counts its rows';
    is $update->rows, 1, 'rows says so too';
};

subtest 'errors come with the result' => sub {
    my $dbh = pg_connect(RaiseError => 0, PrintError => 0);
    ok $dbh->do('SELECT 1 / 0', { pg_async => 1 }), 'a query that fails is sent';
    is $dbh->func('pg_result'), undef, 'its result is a failure';
    is $dbh->state, '22012', 'with the server\'s SQLSTATE';
    like $dbh->errstr, qr/division by zero/, 'and message';
    my $sth = $dbh->prepare('SELECT 1 / ?::int', { pg_async => 1 });
    $sth->execute(0);
    is $sth->func('pg_result'), undef, 'an execute too';
    is $sth->state, '22012', 'with its SQLSTATE';
    is $dbh->selectrow_array('SELECT 3'), 3, 'the connection goes on';

    my $raising = pg_connect(RaiseError => 1, PrintError => 0);
    $raising->do('SELECT 1 / 0', { pg_async => 1 });
    ok !eval { $raising->func('pg_result'); 1 }, 'with RaiseError pg_result dies';
    like $@, qr/pg_result failed: division by zero/, 'naming the method';

    $dbh->{AutoCommit} = 0;
    $dbh->do('SELECT 1 / 0');
    $dbh->do('COMMIT', { pg_async => 1 });
    is $dbh->func('pg_result'), undef, 'a COMMIT that the server answers with ROLLBACK fails';
    is $dbh->state, '25P02', 'as aborted';
    $dbh->rollback;
    $dbh->do('CREATE TEMPORARY TABLE w (n int)');
    $dbh->do('INSERT INTO w VALUES (1)', { pg_async => 1 });
    $dbh->func('pg_result');
    $dbh->commit;
    is $dbh->selectrow_array('SELECT count(*) FROM w'), 1, 'with AutoCommit off it runs in the transaction';
    $dbh->{AutoCommit} = 1;
};

subtest 'one query at a time: other calls on the connection fail while one is pending' => sub {
    my $dbh = pg_connect(RaiseError => 0, PrintError => 0);
    my $other = $dbh->prepare('SELECT 2');
    my $same = $dbh->prepare('SELECT pg_sleep(?)', { pg_async => 1 });
    $dbh->do('CREATE TEMPORARY TABLE c (n int)');
    my $insert = $dbh->prepare('INSERT INTO c VALUES (?)');
    $same->execute(0.5);
    my @refused = (
        [ 'do',            sub { $dbh->do('SELECT 1') } ],
        [ 'do, async',     sub { $dbh->do('SELECT 1', { pg_async => 1 }) } ],
        [ 'prepare',       sub { $dbh->prepare('SELECT 1') } ],
        [ 'execute',       sub { $other->execute } ],
        [ 'the same execute', sub { $same->execute(0) } ],
        [ 'selectrow',     sub { $dbh->selectrow_array('SELECT 1') } ],
        [ 'execute_array', sub { $insert->execute_array({}, [1, 2]) } ],
        [ 'COPY',          sub { $dbh->func('COPY c FROM STDIN', ["1\n"], 'pg_copy_in') } ],
        [ 'commit',        sub { $dbh->commit } ],
    );
    for my $case (@refused) {
        my ($name, $call) = @$case;
        ok !$call->(), "$name fails";
        is $dbh->state, 'HY010', "$name: a sequence error";
        like $dbh->errstr, qr/an asynchronous query is pending on this connection: take its result with pg_result/,
            "$name: saying why";
    }
    ok !eval { $dbh->{AutoCommit} = 0; 1 }, 'AutoCommit cannot change';
    like $@, qr/asynchronous query is pending/, 'for the same reason';
    ok $dbh->ping, 'ping answers without a round trip';
    is $dbh->quote("it's"), q{'it''s'}, 'quoting needs no round trip';
    is $dbh->func('pg_notifies'), undef, 'pg_notifies reads without disturbing the query';
    ok !$other->func('pg_ready'), 'another statement has no query to follow';
    like $other->errstr, qr/no asynchronous query is pending/, 'and says so';
    ok !$other->func('pg_cancel'), 'nor one to cancel';
    ok !$same->fetchrow_arrayref, 'fetching before pg_result fails';
    like $same->errstr, qr/has not been taken: call pg_result first/, 'and says what to do';
    ok $same->func('pg_result'), 'the query itself was not disturbed';
    is $dbh->selectrow_array('SELECT 4'), 4, 'and then the connection takes other calls';

    ok !$dbh->func('pg_result'), 'pg_result with nothing pending fails';
    is $dbh->state, 'HY010', 'as a sequence error';
    ok !$dbh->func(1, 'pg_wait') && !$dbh->func('pg_ready'), 'so do pg_wait and pg_ready';
    is $dbh->func('pg_cancel'), '', 'pg_cancel with nothing pending is false';
    is $dbh->err, undef, 'and no error: a timer may fire after the end';
};

subtest 'cancel' => sub {
    my $dbh = pg_connect(RaiseError => 0, PrintError => 0);
    my $took = elapsed {
        $dbh->do('SELECT pg_sleep(20)', { pg_async => 1 });
        Time::HiRes::sleep(0.1);
        ok $dbh->func('pg_cancel'), 'pg_cancel asks the server';
        ok !$dbh->func('pg_result'), 'the result is a failure';
    };
    is $dbh->state, '57014', 'of a cancelled statement';
    cmp_ok $took, '<', 10, 'that ended at once';
    my $sth = $dbh->prepare('SELECT pg_sleep(20)', { pg_async => 1 });
    $sth->execute;
    ok $sth->cancel, 'the statement\'s cancel works too';
    ok !$sth->func('pg_result') && $sth->state eq '57014', 'the same way';
    $sth->execute;
    ok $sth->func('pg_cancel'), 'and its pg_cancel';
    ok !$sth->func('pg_result') && $sth->state eq '57014', 'the same way';
    is $dbh->selectrow_array('SELECT 7'), 7, 'the connection works after';
};

subtest 'a pending query whose handle goes away is cancelled, never left running' => sub {
    my $dbh = pg_connect(RaiseError => 1, PrintError => 0);
    my $pid = $dbh->{pg_backend_pid};
    for my $case (
        [ 'dropped',  sub { undef $_[0] } ],
        [ 'finished', sub { $_[0]->finish } ],
    ) {
        my ($name, $end) = @$case;
        my $sth = $dbh->prepare('SELECT pg_sleep(30)', { pg_async => 1 });
        $sth->execute;
        $end->($sth);
        is $dbh->{pg_async_pending}, 0, "$name: nothing is pending";
        my $v;
        cmp_ok elapsed { $v = $dbh->selectrow_array('SELECT 8') }, '<', 10, "$name: the next call cancels it";
        is $v, 8, "$name: and runs";
    }

    $dbh->do('SELECT pg_sleep(30)', { pg_async => 1 });
    cmp_ok elapsed { $dbh->disconnect }, '<', 10, 'disconnect with a query pending is quick';
    ok !still_running($pid), 'and the query no longer runs';

    my $gone = pg_connect(RaiseError => 1);
    $pid = $gone->{pg_backend_pid};
    my $sth = $gone->prepare('SELECT pg_sleep(30)', { pg_async => 1 });
    $sth->execute;
    cmp_ok elapsed { undef $sth; undef $gone }, '<', 10, 'dropping every handle is quick';
    ok !still_running($pid), 'and the query no longer runs';

    my $txn = pg_connect(RaiseError => 1, AutoCommit => 0);
    $txn->do('CREATE TABLE async_rolled (n int)');
    $txn->commit;
    $txn->do('INSERT INTO async_rolled SELECT 1 FROM pg_sleep(0.2)', { pg_async => 1 });
    my ($warned) = QuorTest::warnings_of(sub { $txn->disconnect });
    like "@$warned", qr/rolling back the uncommitted transaction/, 'a pending write in a transaction is rolled back, with a warning';
    my $check = pg_connect(RaiseError => 1);
    is $check->selectrow_array('SELECT count(*) FROM async_rolled'), 0, 'and nothing of it stays';
    $check->do('DROP TABLE async_rolled');
};

subtest 'the connection dies while a query is pending' => sub {
    my $dbh = pg_connect(RaiseError => 0, PrintError => 0);
    my $killer = pg_connect(RaiseError => 1);
    $dbh->do('SELECT pg_sleep(30)', { pg_async => 1 });
    $killer->do('SELECT pg_terminate_backend(?)', undef, $dbh->{pg_backend_pid});
    ok $dbh->func(10, 'pg_wait'), 'pg_wait sees the end';
    ok !$dbh->func('pg_result'), 'pg_result fails';
    like $dbh->state, qr/\A(?:57P01|08006)\z/, 'as the session ended';
    ok !$dbh->{Active}, 'the handle is no longer Active';
    ok !$dbh->ping, 'ping is false';
    ok !$dbh->do('SELECT 1') && $dbh->state eq '08006', 'later calls fail as lost';
    is $dbh->{pg_async_pending}, 0, 'nothing is pending';
};

subtest 'a forked child leaves the parent\'s pending query alone' => sub {
    my $dbh = pg_connect(RaiseError => 1, PrintError => 0);
    my $sth = $dbh->prepare('SELECT 42 FROM pg_sleep(0.3)', { pg_async => 1 });
    $sth->execute;
    my $pid = fork // die "fork: $!";
    if (!$pid) {
        my $took = eval { $sth->func('pg_result'); 1 } ? 9 : 0;
        exit $took;     # a normal exit: global destruction runs in the child
    }
    waitpid $pid, 0;
    is $? >> 8, 0, 'the child cannot take the result';
    is $sth->func('pg_result'), '0E0', 'the parent takes it';
    is $sth->fetchrow_array, 42, 'whole';
};

subtest 'signal handlers while pg_wait and pg_result wait' => sub {
    my $dbh = pg_connect(RaiseError => 0, PrintError => 0);
    my $sth = $dbh->prepare('SELECT pg_sleep(20)', { pg_async => 1 });

    $sth->execute;
    my (@inner, $took, $error, $rc);
    ($took, $error, $rc) = QuorTest::interrupted(sub {
        push @inner, [ $dbh->func('pg_ready'), $dbh->state ], [ $dbh->func('pg_result'), $dbh->state ];
        $dbh->func('pg_cancel');
    }, sub { $dbh->func(30, 'pg_wait') });
    is $error, '', 'no die';
    ok $rc, 'pg_wait ends';
    cmp_ok $took, '<', 10, 'once the handler cancelled the query';
    is_deeply \@inner, [[undef, 'HY010'], [undef, 'HY010']], 'pg_ready and pg_result from inside are refused';
    ok !$sth->func('pg_result') && $sth->state eq '57014', 'the result says cancelled';

    $sth->execute;
    ($took, $error) = QuorTest::interrupted(sub { die "timed out\n" }, sub { $sth->func(30, 'pg_wait') });
    is $error, "timed out\n", 'a handler that dies: pg_wait dies with its error';
    cmp_ok $took, '<', 10, 'at once';
    ok !$sth->func('pg_result') && $sth->state eq '57014', 'the query was cancelled';

    my $short = $dbh->prepare('SELECT 10 FROM pg_sleep(0.5)', { pg_async => 1 });
    $short->execute;
    ($took, $error, $rc) = QuorTest::interrupted(sub { undef $short }, sub { $dbh->func('pg_result') });
    is $error, '', 'a handler that drops the statement pg_result is taking: no die';
    is $rc, '0E0', 'pg_result takes the result all the same';
    is $short, undef, 'the statement is gone';
    is $dbh->selectrow_array('SELECT 9'), 9, 'the connection works after';

    $sth = $dbh->prepare('SELECT pg_sleep(20)', { pg_async => 1 });
    $sth->execute;
    ($took, $error, $rc) = QuorTest::interrupted(sub { $dbh->disconnect }, sub { $sth->func('pg_result') });
    is $error, '', 'a handler that disconnects: no die';
    ok !$rc, 'pg_result fails';
    is $sth->state, '08003', 'as disconnected';
    cmp_ok $took, '<', 10, 'at once';
    ok !$dbh->{Active}, 'the handle is no longer Active';
};

subtest 'nothing leaks' => sub {
    my $dbh = pg_connect(RaiseError => 1);
    my $cycle = sub {
        my $sth = $dbh->prepare('SELECT ?::int, ?::text', { pg_async => 1 });
        $sth->execute(1, 'x');
        $sth->func('pg_result');
        my @row = $sth->fetchrow_array;
        $dbh->do('SELECT ?::int', { pg_async => 1 }, 5);
        $dbh->func('pg_result');
        $sth->execute(2, 'y');          # abandoned with the statement
        undef $sth;
        $dbh->do('SELECT 1 / 0', { pg_async => 1 });
        eval { $dbh->func('pg_result') };
    };
    $cycle->() for 1 .. 3;     # first-use allocations (ChildHandles' slots, error scalars)
    my $fds = fd_count();
    $cycle->() for 1 .. 50;
    is fd_count(), $fds, 'no file descriptor left open';
    SKIP: {
        skip 'Test::LeakTrace is not installed (Debian: libtest-leaktrace-perl)', 1 unless eval { require Test::LeakTrace; 1 };
        Test::LeakTrace::leaked_count(sub { $cycle->() });     # its first count holds one-time allocations
        my $leaks = Test::LeakTrace::leaked_count(sub { $cycle->() for 1 .. 20 });
        is $leaks, 0, 'no scalar leaked by sending, taking, abandoning and failing';
    }
};

subtest 'the POD example runs' => sub {
    my $file = "$FindBin::Bin/../drivers/Pg/lib/Quord/Pg.pm";
    my ($section) = pod_text($file) =~ /^=head2 Asynchronous queries\n(.*?)^=head/ms or die 'no section Asynchronous queries';
    # The first example: the AnyEvent one runs in t/71-pg-async-loops.t.
    my ($code) = $section =~ /^((?: {4}.*\n)+)/m;
    my @dbh = map { pg_connect(RaiseError => 1) } 1 .. 3;
    my %answers;
    my $ok = eval "$code; 1";
    ok $ok, 'runs' or diag $@;
    is_deeply \%answers, { map { $_ => $_ * $_ } 0 .. 2 }, 'and matches each answer to its connection';
};

done_testing;
