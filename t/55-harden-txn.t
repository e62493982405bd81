use strict;
use warnings;

# Work that the database lost, or never saw, must never be reported as
# done: transactions SQLite rolled back by itself, statement text cut at a
# NUL, transactions the application opened in SQL, and result sets whose
# columns changed under a prepared statement.

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorSQLite qw(mem_dbh file_dbh temp_db_file warnings_of);

use Test::More;
use Quor;

# Inserts 2 kB rows into a database allowed only a few pages, with
# AutoCommit off, until SQLite rolls the transaction back: returns the
# handle, the statement and the number of rows acknowledged before that.
sub fill_until_rolled_back {
    my $dbh = file_dbh(temp_db_file());
    $dbh->do('CREATE TABLE t (id INTEGER, pad BLOB)');
    $dbh->do('PRAGMA max_page_count = 20');
    $dbh->{AutoCommit} = 0;
    my $ins = $dbh->prepare('INSERT INTO t VALUES (?, ?)');
    my $acked = 0;
    for my $i (1 .. 100) {
        last unless $ins->execute($i, 'x' x 2000);
        ++$acked;
    }
    return ($dbh, $ins, $acked);
}

subtest 'a transaction SQLite rolled back by itself' => sub {
    my ($dbh, $ins, $acked) = fill_until_rolled_back();
    ok $acked > 0, "$acked rows acknowledged before the database was full";
    like $dbh->errstr, qr/full/, 'the failing insert says why';
    my @later = (
        [ 'the next insert', sub { $ins->execute(1000, 'y') } ],
        [ 'a read',          sub { $dbh->selectrow_array('SELECT count(*) FROM t') } ],
        [ 'do',              sub { $dbh->do('DELETE FROM t') } ],
        [ 'commit',          sub { $dbh->commit } ],
    );
    for my $case (@later) {
        my ($name, $code) = @$case;
        ok !$code->(), "$name fails";
        like $dbh->errstr, qr/transaction was rolled back/, "$name: says the transaction was rolled back";
        like $dbh->state, qr/^40/, "$name: SQLSTATE class 40";
    }
    ok !eval { $dbh->{AutoCommit} = 1; 1 }, 'turning AutoCommit on does not commit what is gone';
    ok $dbh->rollback, 'rollback acknowledges the loss';
    is $dbh->selectrow_array('SELECT count(*) FROM t'), 0, 'and the table holds what SQLite kept';
    ok $ins->execute(1, 'z') && $dbh->commit, 'work goes on after rollback';
    is $dbh->selectrow_array('SELECT count(*) FROM t'), 1, 'and is committed';
};

subtest 'SQL ROLLBACK acknowledges a lost transaction too' => sub {
    my ($dbh) = fill_until_rolled_back();
    ok $dbh->do('ROLLBACK'), 'ROLLBACK in SQL';
    ok $dbh->do('SELECT 1'), 'statements run again';
};

subtest 'NUL in statement text' => sub {
    my $dbh = mem_dbh();
    $dbh->do('CREATE TABLE d (x)');
    my $refill = sub { $dbh->do('DELETE FROM d'); $dbh->do('INSERT INTO d VALUES (1), (2), (3)') };
    my @cases = (
        [ 'before a WHERE clause', "DELETE FROM d\0 WHERE x = 2", undef, 3 ],
        [ 'inside a literal',      "DELETE FROM d WHERE x = '\0' OR x = 2", undef, 3 ],
        [ 'at the very end',       "DELETE FROM d WHERE x = 2\0", 1, 2 ],
        [ 'followed by blanks',    "DELETE FROM d WHERE x = 2\0 \n", 1, 2 ],
    );
    for my $case (@cases) {
        my ($name, $sql, $want, $left) = @$case;
        $refill->();
        is $dbh->do($sql), $want, "$name: do gives " . ($want // 'undef');
        like $dbh->errstr, qr/NUL/, "$name: says why" unless $want;
        is $dbh->selectrow_array('SELECT count(*) FROM d'), $left, "$name: $left rows left";
    }
};

subtest 'a transaction opened in SQL with AutoCommit on' => sub {
    my $file = temp_db_file();
    my @cases = (
        [ 'commit',   1, 1 ],
        [ 'rollback', 1, 0 ],
    );
    for my $case (@cases) {
        my ($method, $ok, $kept) = @$case;
        my $dbh = file_dbh($file);
        $dbh->do('CREATE TABLE IF NOT EXISTS b (x)');
        $dbh->do('DELETE FROM b');
        $dbh->do('BEGIN');
        $dbh->do('INSERT INTO b VALUES (1)');
        my ($warnings, $rc) = warnings_of(sub { $dbh->$method });
        is $rc, $ok, "$method succeeds";
        is_deeply $warnings, [], "$method: no 'ineffective' warning, it took effect";
        ok !$dbh->{sqlite_in_transaction}, "$method: the transaction is over";
        undef $dbh;
        is file_dbh($file)->selectrow_array('SELECT count(*) FROM b'), $kept, "$method: $kept rows kept";
    }
    my $dbh = file_dbh($file);
    my ($warnings, $rc) = warnings_of(sub { $dbh->commit });
    ok $rc, 'commit with nothing open still succeeds';
    like "@$warnings", qr/ineffective with AutoCommit enabled/, 'with the usual warning';
};

subtest 'columns that change between executes' => sub {
    my $dbh = mem_dbh();
    $dbh->do('CREATE TABLE c (a, b, c)');
    $dbh->do(q{INSERT INTO c VALUES (1, 'b1', 'c1')});
    my $sth = $dbh->prepare('SELECT * FROM c');
    $sth->execute;
    is_deeply $sth->fetch, [ 1, 'b1', 'c1' ], 'three columns first';
    $sth->finish;
    my @changes = (
        [ 'a column dropped', 'ALTER TABLE c DROP COLUMN b', [qw(a c)],     [ 1, 'c1' ] ],
        [ 'a column added',   'ALTER TABLE c ADD COLUMN d', [qw(a c d)],    [ 1, 'c1', undef ] ],
        [ 'a column renamed', 'ALTER TABLE c RENAME COLUMN a TO z', [qw(z c d)], [ 1, 'c1', undef ] ],
    );
    for my $change (@changes) {
        my ($name, $sql, $names, $row) = @$change;
        $dbh->do($sql) or die $dbh->errstr;
        ok $sth->execute, "$name: executes";
        is $sth->{NUM_OF_FIELDS}, scalar @$names, "$name: NUM_OF_FIELDS follows";
        is_deeply $sth->{NAME}, $names, "$name: NAME follows";
        is_deeply $sth->{NAME_lc}, $names, "$name: NAME_lc follows";
        is_deeply $sth->fetch, $row, "$name: the row has the new columns, nothing left over";
        $sth->finish;
        is_deeply $sth->fetchall_arrayref, [], "$name: finished";
    }
};

done_testing;
