use strict;
use warnings;

# Hooks and handlers in Perl: they hear of changes, commits and rollbacks,
# may veto a commit, deny what untrusted SQL may touch, decide whether to
# wait for a lock, and stop a long statement.  A hook that dies is
# reported, never unwound through SQLite.

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest qw(outcome warnings_of);
use QuorSQLite qw(mem_dbh file_dbh temp_db_file fill);

use Test::More;
use Quor;

sub error_of { (outcome(@_))[0] }

my $dbh = mem_dbh(RaiseError => 1);
fill($dbh, 'CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)');

# ---- update hook ---------------------------------------------------------------------

my @changes;
is $dbh->func(sub { push @changes, [@_] }, 'sqlite_update_hook'), undef, 'an update hook, none before';
$dbh->do(q{INSERT INTO t VALUES (1, 'a'), (2, 'b')});
$dbh->do(q{UPDATE t SET v = 'c' WHERE id = 2});
$dbh->do('DELETE FROM t WHERE id = 1');
is_deeply \@changes, [ [ INSERT => main => t => 1 ], [ INSERT => main => t => 2 ], [ UPDATE => main => t => 2 ],
                       [ DELETE => main => t => 1 ] ], 'hears operation, database, table and rowid';

my $died = $dbh->func(sub { die "hook trouble\n" }, 'sqlite_update_hook');
is ref $died, 'CODE', 'replacing a hook returns the one it replaced';
my ($warnings) = warnings_of(sub { $dbh->do(q{INSERT INTO t VALUES (3, 'd')}) });
like "@$warnings", qr/Quord::SQLite update hook died: hook trouble/, 'a hook that dies is reported';
is $dbh->selectrow_array('SELECT v FROM t WHERE id = 3'), 'd', 'and the statement stands';

$dbh->func(sub { $dbh->do('DELETE FROM t') }, 'sqlite_update_hook');
($warnings) = warnings_of(sub { $dbh->do(q{INSERT INTO t VALUES (4, 'e')}) });
like "@$warnings", qr/update hook died: .*the connection is busy/, 'a hook may not use its connection';
is $dbh->selectrow_array('SELECT count(*) FROM t'), 3, 'which stays as it was';
$dbh->func(undef, 'sqlite_update_hook');
@changes = ();
$dbh->do('DELETE FROM t WHERE id = 4');
is_deeply \@changes, [], 'removed, it hears nothing';

# ---- commit and rollback hooks ---------------------------------------------------------

my (@commits, @rollbacks, $veto);
$dbh->func(sub { push @commits, 1; $veto }, 'sqlite_commit_hook');
$dbh->func(sub { push @rollbacks, 1 }, 'sqlite_rollback_hook');
$dbh->do(q{INSERT INTO t VALUES (10, 'x')});
is scalar @commits, 1, 'the commit hook runs at each commit';
$veto = 1;
like error_of(sub { $dbh->do(q{INSERT INTO t VALUES (11, 'y')}) }), qr/constraint failed/, 'a true result vetoes it';
is scalar @rollbacks, 1, 'the rollback hook hears the rollback';
is $dbh->selectrow_array('SELECT count(*) FROM t WHERE id = 11'), 0, 'the vetoed change is gone';

$veto = 0;
$dbh->begin_work;
$dbh->do(q{INSERT INTO t VALUES (12, 'z')});
$dbh->rollback;
is scalar @rollbacks, 2, 'an explicit rollback is heard';

$dbh->func(sub { die "not now\n" }, 'sqlite_commit_hook');
$dbh->begin_work;
$dbh->do(q{INSERT INTO t VALUES (13, 'w')});
my $error;
($error, $warnings) = outcome(sub { $dbh->commit });
like $error, qr/constraint failed/, 'a commit hook that dies vetoes the commit';
like "@$warnings", qr/commit hook died: not now/, 'and is reported';
like error_of(sub { $dbh->do('SELECT 1') }), qr/rolled back by SQLite/, 'the application is told its work is gone';
ok $dbh->rollback, 'until it rolls back';
is $dbh->selectrow_array('SELECT count(*) FROM t WHERE id = 13'), 0, 'nothing of it was committed';
$dbh->func(undef, 'sqlite_commit_hook');
$dbh->func(undef, 'sqlite_rollback_hook');

# ---- WAL hook --------------------------------------------------------------------------

{
    my $file = temp_db_file();
    my $wal = file_dbh($file, RaiseError => 1);
    $wal->do('PRAGMA journal_mode = WAL');
    $wal->do('CREATE TABLE w (n)');
    my @frames;
    $wal->func(sub { push @frames, [@_] }, 'sqlite_wal_hook');
    $wal->do('INSERT INTO w VALUES (1)');
    is $frames[-1][0], 'main', 'the WAL hook hears the database';
    cmp_ok $frames[-1][1], '>', 0, 'and the pages in the log';
    $wal->func(undef, 'sqlite_wal_hook');
    $wal->do('INSERT INTO w VALUES (2)');
    is scalar @frames, 1, 'removed, SQLite checkpoints on its own again';
    $wal->disconnect;
}

# ---- authorizer ------------------------------------------------------------------------

my @asked;
$dbh->func(sub {
    my ($action, $a1, $a2) = @_;
    push @asked, [ $action, $a1 // '', $a2 // '' ];
    return Quord::SQLite::SQLITE_DENY() if $action == Quord::SQLite::SQLITE_DELETE();
    return Quord::SQLite::SQLITE_IGNORE() if $action == Quord::SQLite::SQLITE_READ() && $a2 eq 'v';
    return Quord::SQLite::SQLITE_OK();
}, 'sqlite_set_authorizer');
like error_of(sub { $dbh->do('DELETE FROM t') }), qr/not authorized/, 'a denied action fails to prepare';
is_deeply $dbh->selectrow_arrayref('SELECT id, v FROM t WHERE id = 2'), [ 2, undef ], 'an ignored column reads NULL';
ok((grep { $_->[0] == Quord::SQLite::SQLITE_READ() && $_->[1] eq 't' && $_->[2] eq 'id' } @asked),
   'the authorizer is given the action, table and column');

for my $case ([ 'dies', sub { die "untrusted\n" }, 1 ], [ 'returns garbage', sub { 'maybe' }, 0 ]) {
    my ($name, $code, $warns) = @$case;
    $dbh->func($code, 'sqlite_set_authorizer');
    ($error, $warnings) = outcome(sub { $dbh->selectrow_array('SELECT 1') });
    like $error, qr/not authorized/, "an authorizer that $name denies";
    is scalar(grep { /authorizer died: untrusted/ } @$warnings), $warns, "... reported when it died";
}
$dbh->func(undef, 'sqlite_set_authorizer');
is $dbh->selectrow_array('SELECT count(*) FROM t'), 3, 'removed, everything is allowed again';

# ---- busy handler ----------------------------------------------------------------------

{
    my $file = temp_db_file();
    my $one = file_dbh($file, RaiseError => 1);
    my $two = file_dbh($file, RaiseError => 1);
    $one->do('CREATE TABLE b (n)');
    $one->begin_work;
    $one->do('INSERT INTO b VALUES (1)');
    my @tries;
    $two->func(sub { push @tries, $_[0]; $_[0] < 3 }, 'sqlite_busy_handler');
    like error_of(sub { $two->do('INSERT INTO b VALUES (2)') }), qr/locked/, 'a busy handler that gives up';
    is_deeply \@tries, [ 0, 1, 2, 3 ], 'is asked with the number of tries so far';
    @tries = ();
    $two->func(sub { push @tries, $_[0]; $one->commit if $_[0] == 1; 1 }, 'sqlite_busy_handler');
    ok eval { $two->do('INSERT INTO b VALUES (3)'); 1 }, 'one that waits until the lock goes';
    is_deeply \@tries, [ 0, 1 ], '... asked until then';
    $one->begin_work;
    $one->do('INSERT INTO b VALUES (4)');
    $two->func(sub { die "impatient\n" }, 'sqlite_busy_handler');
    ($error, $warnings) = outcome(sub { $two->do('INSERT INTO b VALUES (5)') });
    like $error, qr/locked/, 'one that dies gives up';
    like "@$warnings", qr/busy handler died: impatient/, '... reported';
    $two->func(undef, 'sqlite_busy_handler');
    $two->{sqlite_busy_timeout} = 50;
    like error_of(sub { $two->do('INSERT INTO b VALUES (6)') }), qr/locked/, 'removed, the busy timeout waits again';
    $one->rollback;
}

# ---- progress handler --------------------------------------------------------------------

my $slow = 'WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 2000000) SELECT count(*) FROM c';
my $calls = 0;
$dbh->func(sub { ++$calls >= 5 }, 'sqlite_progress_handler');
like error_of(sub { $dbh->selectrow_array($slow) }), qr/statement interrupted/, 'a progress handler that stops a statement';
is $calls, 5, 'is called until it says so';
is $dbh->state, '57014', 'as an interrupted statement';

$dbh->func(sub { die "enough\n" }, 'sqlite_progress_handler');
like error_of(sub { $dbh->selectrow_array($slow) }), qr/\Aenough/, "one that dies stops the statement with its error";

{
    my $signalled = 0;
    local $SIG{USR1} = sub { ++$signalled };
    $calls = 0;
    $dbh->func(sub { kill USR1 => $$ if ++$calls == 2; 0 }, 'sqlite_progress_handler');
    is $dbh->selectrow_array($slow), 2000000, 'one that lets the statement go on';
    is $signalled, 1, "and Quor's own signal delivery still runs alongside it";
}
$dbh->func(undef, 'sqlite_progress_handler');

# ---- closing with hooks set --------------------------------------------------------------

{
    my $h = mem_dbh(RaiseError => 1);
    $h->func(sub { 1 }, 'sqlite_update_hook');
    $h->func(sub { 0 }, 'sqlite_commit_hook');
    $h->disconnect;
    like error_of(sub { $h->func(sub { 1 }, 'sqlite_update_hook') }), qr/disconnected/, 'no hook on a closed connection';
    like error_of(sub { $h->func('not code', 'sqlite_update_hook') }), qr/code reference or undef/, 'a hook must be code';
}

# A hook that disconnects: the close waits until SQLite has returned, and
# the call that ran the hook fails as disconnected.
for my $case (
    [ 'an update hook', 'update', 1, sub { $_[0]->do('UPDATE d SET x = x + 1') } ],
    [ 'a commit hook in autocommit', 'commit', 1, sub { $_[0]->do('UPDATE d SET x = x + 1') } ],
    [ 'a commit hook in commit', 'commit', 0, sub { $_[0]->do('UPDATE d SET x = x + 1'); $_[0]->commit } ],
    [ 'an authorizer', 'set_authorizer', 1, sub { $_[0]->prepare('SELECT x FROM d') } ],
) {
    my ($name, $hook, $autocommit, $run) = @$case;
    my $h = mem_dbh(RaiseError => 1, PrintError => 0);
    fill($h, 'CREATE TABLE d (x INTEGER)', [1], [2]);
    $h->{AutoCommit} = $autocommit;
    $h->func(sub { $h->disconnect; 0 }, $hook eq 'set_authorizer' ? 'sqlite_set_authorizer' : "sqlite_${hook}_hook");
    like error_of(sub { $run->($h) }), qr/disconnected/, "$name that disconnects fails its call";
    is $h->state, '08003', "$name: as disconnected";
    ok !$h->ping, "$name: and the connection is closed";
}

done_testing;
