use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest ();
use QuorPgServer qw(pg_connect pg_server);
use QuorPgBouncer qw(bouncer_start);

use Test::More;
use Quor;

my $server = pg_server();
my $bouncer = bouncer_start($server);
my $direct = pg_connect(RaiseError => 1);
my $table = "$server->{schema}.pooled";
$direct->do("CREATE TABLE $table (id int, note text)");

# Through PgBouncer: its sessions know no search_path of ours, hence the
# schema-qualified table.
sub via_bouncer {
    my ($extra, %attr) = @_;
    return pg_connect({ %$bouncer, dsn => "$bouncer->{dsn};application_name=quor_pooled" . ($extra ? ";$extra" : '') },
                      RaiseError => 0, PrintError => 0, %attr);
}

# The server sessions behind PgBouncer end (as when it closes idle ones
# or the server restarts them); the next transaction of each client then
# runs on a new session, without the statements the old one kept.
sub on_another_session {
    my ($code) = @_;
    $direct->do(q{SELECT pg_terminate_backend(pid) FROM pg_stat_activity
                  WHERE application_name = 'quor_pooled' AND pid <> pg_backend_pid()});
    for (1 .. 100) {
        last unless $direct->selectrow_array(q{SELECT count(*) FROM pg_stat_activity WHERE application_name = 'quor_pooled'});
        select undef, undef, undef, 0.05;
    }
    return $code->();
}

subtest 'named statements break behind a transaction pooler, with a clear error' => sub {
    my $dbh = via_bouncer('');
    my $sth = $dbh->prepare("SELECT count(*) FROM $table") or die $dbh->errstr;
    my $ok = on_another_session(sub { $sth->execute });
    ok !$ok, 'the execute fails on another server session';
    is $sth->state, '26000', 'as a statement the server does not have';
    like $sth->errstr, qr/a pooler in transaction mode.*pg_unnamed_statements/s, 'saying why and what to set';
    $dbh->disconnect;
};

subtest 'pg_unnamed_statements: nothing relies on a named statement' => sub {
    for my $how (['data source' => via_bouncer('pg_unnamed_statements=1')],
                 ['handle' => do { my $d = via_bouncer(''); $d->{pg_unnamed_statements} = 1; $d }]) {
        my ($what, $dbh) = @$how;
        my $ins = $dbh->prepare("INSERT INTO $table VALUES (?, ?)");
        my $sel = $dbh->prepare("SELECT note FROM $table WHERE id = ?");
        ok on_another_session(sub { $ins->execute(1, "one $what") }), "$what: execute on another session";
        ok $ins->execute(2, "two $what"), "$what: again";
        is_deeply [on_another_session(sub { $sel->execute(1); $sel->fetchrow_array })], ["one $what"],
            "$what: a second statement, interleaved";
        $sel->execute(2);
        is_deeply [$sel->fetchrow_array], ["two $what"], "$what: each statement runs its own text";
        my $arr = $dbh->prepare('SELECT $1::int[], $2::bytea');
        $arr->bind_param(1, [1, undef]);
        $arr->bind_param(2, "\0\xff", { TYPE => Quor::SQL_VARBINARY() });
        $arr->execute;
        is_deeply $arr->fetchrow_arrayref, [[1, undef], "\0\xff"], "$what: arrays and bytes bind as before";
        my @status;
        ok $ins->execute_array({ ArrayTupleStatus => \@status }, [3, 4], ['a', 'b']), "$what: execute_array";
        is_deeply \@status, [1, 1], "$what: each tuple";
        $direct->do("DELETE FROM $table");
        $dbh->disconnect;
    }
    my $dbh = via_bouncer('');
    my $sth = $dbh->prepare("SELECT 1", { pg_unnamed_statements => 1 });
    ok on_another_session(sub { $sth->execute }), 'as prepare attribute';
    $dbh->disconnect;
};

subtest 'PgBouncer restarts in the middle of a transaction' => sub {
    my $dbh = via_bouncer('pg_unnamed_statements=1', AutoCommit => 0);
    my $ins = $dbh->prepare("INSERT INTO $table VALUES (?, ?)");
    ok $ins->execute(10, 'lost with the transaction'), 'a row in an open transaction';
    QuorPgBouncer::bouncer_restart($bouncer);
    ok !$ins->execute(11, 'after'), 'the next execute fails';
    like $ins->state, qr/\A(?:08006|08003|57P01|08P01)\z/, 'as a connection failure (' . $ins->state . ')';
    ok !$dbh->ping, 'ping says the connection is gone';
    ok !$dbh->commit, 'commit fails';
    is $direct->selectrow_array("SELECT count(*) FROM $table"), 0, 'nothing of the transaction stayed';
    my $again = via_bouncer('pg_unnamed_statements=1');
    ok $again->do("INSERT INTO $table VALUES (12, 'new')"), 'a new connection works';
    is $direct->selectrow_array("SELECT count(*) FROM $table"), 1, '... and commits';
    $again->disconnect;
    $dbh->disconnect;
};

$direct->do("DROP TABLE $table");
$direct->disconnect;
done_testing;
