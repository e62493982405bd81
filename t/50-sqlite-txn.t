use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest qw(run_perl warnings_of);
use QuorSQLite qw(mem_dbh file_dbh temp_db_file fill);

use Test::More;
use Quor;

sub count { return scalar $_[0]->selectrow_array('SELECT count(*) FROM t') }

subtest 'AutoCommit off: commit and rollback' => sub {
    my $file = temp_db_file();
    my $dbh = file_dbh($file, RaiseError => 1);
    my $other = file_dbh($file, RaiseError => 1);
    fill($dbh, 'CREATE TABLE t (a)');
    $dbh->{AutoCommit} = 0;
    ok !$dbh->{AutoCommit}, 'AutoCommit reads back off';
    ok !$dbh->{sqlite_in_transaction}, 'no transaction until a statement runs';
    $dbh->do('INSERT INTO t VALUES (1)');
    ok $dbh->{sqlite_in_transaction}, 'the statement began one';
    is count($other), 0, 'uncommitted rows are not seen by another connection';
    ok $dbh->rollback, 'rollback';
    is count($dbh), 0, 'rolled back';
    $dbh->do('INSERT INTO t VALUES (2)');
    ok $dbh->commit, 'commit';
    is count($other), 1, 'committed rows are seen';
    ok $dbh->commit, 'commit with nothing open';
    $dbh->do('INSERT INTO t VALUES (3)');
    $dbh->{AutoCommit} = 1;
    is count($other), 2, 'turning AutoCommit on commits';
    $dbh->do('INSERT INTO t VALUES (4)');
    is count($other), 3, 'and each statement commits again';
};

subtest 'begin_work' => sub {
    my $dbh = mem_dbh(RaiseError => 1);
    fill($dbh, 'CREATE TABLE t (a)');
    for my $end (qw(commit rollback)) {
        ok $dbh->begin_work, "begin_work before $end";
        ok !$dbh->{AutoCommit}, 'AutoCommit off';
        $dbh->do('INSERT INTO t VALUES (1)');
        ok $dbh->$end, $end;
        ok $dbh->{AutoCommit}, "AutoCommit back on after $end";
    }
    is count($dbh), 1, 'the committed row stays, the rolled back one does not';
    $dbh->begin_work;
    ok !eval { $dbh->begin_work; 1 }, 'begin_work inside a transaction fails';
    $dbh->rollback;
};

subtest 'commit and rollback with AutoCommit on warn' => sub {
    my $dbh = mem_dbh();
    for my $method (qw(commit rollback)) {
        my ($warnings, $ok) = warnings_of(sub { $dbh->$method });
        ok $ok, "$method returns true";
        like "@$warnings", qr/^$method ineffective with AutoCommit enabled at \Q$0\E line \d+\.$/,
            "$method warns at the caller";
    }
};

subtest 'statements that control transactions themselves' => sub {
    my $dbh = mem_dbh(RaiseError => 1);
    fill($dbh, 'CREATE TABLE t (a)', [1]);
    $dbh->{AutoCommit} = 0;
    ok $dbh->do('VACUUM'), 'VACUUM runs with AutoCommit off';
    ok $dbh->do('PRAGMA foreign_keys = ON'), 'so does a PRAGMA';
    is $dbh->selectrow_array('PRAGMA foreign_keys'), 1, '... and takes effect';
    ok $dbh->do('BEGIN IMMEDIATE'), 'an explicit BEGIN is not preceded by another';
    $dbh->do('INSERT INTO t VALUES (2)');
    ok $dbh->commit, 'commit ends it';
    $dbh->do('INSERT INTO t VALUES (3)');
    $dbh->do('COMMIT');
    ok !$dbh->{sqlite_in_transaction}, 'a COMMIT run by hand ends the transaction';
    $dbh->do('INSERT INTO t VALUES (4)');
    ok $dbh->{sqlite_in_transaction}, 'and the next statement begins another';
    $dbh->rollback;
    is count($dbh), 3, 'only the last insert rolled back';
};

subtest 'disconnect with a transaction open' => sub {
    my $file = temp_db_file();
    my $check = file_dbh($file, RaiseError => 1);
    fill($check, 'CREATE TABLE t (a)');
    my @cases = (
        [ 'a write pending, disconnect', 'INSERT INTO t VALUES (1)', sub { $_[0]->disconnect },
          [ qr/^Quord::SQLite::db disconnect: rolling back the uncommitted transaction at \Q$0\E line \d+\.$/ ] ],
        [ 'only reads, disconnect',      'SELECT count(*) FROM t',    sub { $_[0]->disconnect }, [] ],
        [ 'a write pending, destroyed',  'INSERT INTO t VALUES (1)', sub { undef $_[0] }, [] ],
    );
    for my $case (@cases) {
        my ($name, $sql, $end, $want) = @$case;
        my $dbh = file_dbh($file, RaiseError => 1, AutoCommit => 0);
        $dbh->do($sql);
        my ($warnings) = warnings_of(sub { $end->($dbh) });
        is scalar @$warnings, scalar @$want, "$name: warnings";
        like $warnings->[$_], $want->[$_], "$name: the warning" for 0 .. $#$want;
        is count($check), 0, "$name: nothing committed";
    }
};

subtest 'two connections to one file, busy timeout' => sub {
    my $file = temp_db_file();
    my $first = file_dbh($file, RaiseError => 1);
    fill($first, 'CREATE TABLE t (a)', [0]);
    my $second = Quor->connect("quor:SQLite:dbname=$file;sqlite_busy_timeout=50", undef, undef,
                               { PrintError => 0 });
    is $second->{sqlite_busy_timeout}, 50, 'timeout from the data source';
    $first->begin_work;
    $first->do('INSERT INTO t VALUES (1)');
    is count($second), 1, 'the other connection still reads';
    ok !$second->do('INSERT INTO t VALUES (2)'), 'but cannot write while the first holds its lock';
    is $second->state, '40001', 'SQLSTATE 40001';
    like $second->errstr, qr/database is locked/, 'database is locked';
    is $second->err, 5, 'SQLITE_BUSY';
    $first->commit;
    ok $second->do('INSERT INTO t VALUES (2)'), 'after the commit it can';
    is count($first), 3, 'both rows are there';
};

subtest 'the driver traces what it runs itself at level 2' => sub {
    my $file = temp_db_file() . '.trace';
    my $dbh = mem_dbh(RaiseError => 1);
    fill($dbh, 'CREATE TABLE t (a)');
    Quor->trace(2, $file);
    $dbh->{AutoCommit} = 0;
    $dbh->do('INSERT INTO t VALUES (1)');
    $dbh->commit;
    eval { $dbh->prepare('SELECT nosuch FROM t') };
    Quor->trace(0);
    open my $fh, '<', $file or die "$file: $!";
    my @lines = grep { /Quord::SQLite/ && !/->|<-/ } <$fh>;
    is_deeply [ map { s/^\s+//r } @lines ],
        [ "Quord::SQLite BEGIN\n", "Quord::SQLite COMMIT\n",
          "Quord::SQLite error 1 (42S22): no such column: nosuch\n" ],
        'the implicit BEGIN, the COMMIT and the error';
};

subtest 'a transaction left open at exit rolls back' => sub {
    my $file = temp_db_file();
    my $dbh = file_dbh($file, RaiseError => 1);
    fill($dbh, 'CREATE TABLE t (a)');
    my $run = run_perl(<<"EOF");
use Quor;
our \$dbh = Quor->connect('quor:SQLite:dbname=$file', undef, undef, { RaiseError => 1, AutoCommit => 0 });
\$dbh->do('INSERT INTO t VALUES (1)');
print "done\\n";
EOF
    is $run->{exit}, 0, 'the program ends normally';
    is $run->{out}, "done\n", 'having run';
    is $run->{err}, '', 'quietly';
    is count($dbh), 0, 'its transaction rolled back';
};

done_testing;
