use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorMariaDBServer qw(mariadb_connect);

use Test::More;
use Time::HiRes ();
use Quor qw(:sql_types);

# execute_array sends a plain INSERT into a table with transactions in
# batches; every other statement, and a batch that fails, runs one execute
# per tuple.  Each case runs both ways, on two tables made alike: the
# statuses and the rows kept must be those one execute per tuple gives.

my $dbh = mariadb_connect(RaiseError => 0, PrintError => 0, PrintWarn => 0);

sub rows_of { return $_[0]->selectall_arrayref("SELECT * FROM $_[1] ORDER BY 1") }

sub bulk_executes { return ($_[0]->selectrow_array("SHOW SESSION STATUS LIKE 'Com_stmt_execute'"))[1] }

# One execute per tuple, as the statuses are expected.
sub one_by_one {
    my ($sth, @cols) = @_;
    my $n = 0;
    for (@cols) { $n = @$_ if ref $_ eq 'ARRAY' && @$_ > $n }
    my @status;
    for my $t (0 .. $n - 1) {
        my @v = map { ref $_ eq 'ARRAY' ? $_->[$t] : $_ } @cols;
        push @status, $sth->execute(@v) ? $sth->rows : [$sth->err, $sth->errstr, $sth->state];
    }
    return \@status;
}

# name, engine, AutoCommit, column types, statement, rows already there,
# the columns (an array, or one value for every tuple), whether it goes
# in batches
my $n = 5000;
my @cases = (
    ['a failing tuple in the middle', 'InnoDB', 1, 'id INT PRIMARY KEY, v VARCHAR(10)',
     'INSERT INTO %s (id, v) VALUES (?, ?)', [], [[1, 2, 3, 3, 5], 'x'], 1],
    ['the same, AutoCommit off', 'InnoDB', 0, 'id INT PRIMARY KEY, v VARCHAR(10)',
     'INSERT INTO %s (id, v) VALUES (?, ?)', [], [[1, 2, 3, 3, 5], 'x'], 1],
    ['a duplicate of a stored key', 'InnoDB', 1, 'id INT PRIMARY KEY, v INT',
     'INSERT INTO %s VALUES (?, ?)', [[3, 0]], [[1 .. 5], [11 .. 15]], 1],
    ['several batches, one failing', 'InnoDB', 1, 'id INT PRIMARY KEY, v INT',
     'INSERT INTO %s VALUES (?, ?)', [[3000, 0]], [[1 .. $n], [map { $_ * 2 } 1 .. $n]], 1],
    ['several batches, AutoCommit off', 'InnoDB', 0, 'id INT PRIMARY KEY, v INT',
     'INSERT INTO %s VALUES (?, ?)', [[4500, 0]], [[1 .. $n], [map { $_ * 2 } 1 .. $n]], 1],
    ['NULL refused in the middle', 'InnoDB', 1, 'id INT PRIMARY KEY, v INT NOT NULL',
     'INSERT INTO %s VALUES (?, ?)', [], [[1 .. 4], [1, 2, undef, 4]], 1],
    ['out of range in strict mode', 'InnoDB', 0, 'id INT PRIMARY KEY, v TINYINT',
     'INSERT INTO %s VALUES (?, ?)', [], [[1 .. 4], [1, 1000, 3, 4]], 1],
    ['a table without transactions: one by one', 'MyISAM', 1, 'id INT PRIMARY KEY, v INT',
     'INSERT INTO %s VALUES (?, ?)', [], [[1, 2, 2, 4], [0, 0, 0, 0]], 0],
    ['the same, AutoCommit off', 'MyISAM', 0, 'id INT PRIMARY KEY, v INT',
     'INSERT INTO %s VALUES (?, ?)', [], [[1, 2, 2, 4], [0, 0, 0, 0]], 0],
    ['INSERT IGNORE: one by one', 'InnoDB', 1, 'id INT PRIMARY KEY, v INT',
     'INSERT IGNORE INTO %s VALUES (?, ?)', [], [[1, 2, 2, 4], [0, 0, 0, 0]], 0],
    ['ON DUPLICATE KEY UPDATE: one by one', 'InnoDB', 1, 'id INT PRIMARY KEY, v INT',
     'INSERT INTO %s VALUES (?, ?) ON DUPLICATE KEY UPDATE v = v + 1', [], [[1, 2, 2, 4], [0, 0, 0, 0]], 0],
    ['UPDATE: one by one', 'InnoDB', 1, 'id INT PRIMARY KEY, v INT',
     'UPDATE %s SET v = ? WHERE id >= ?', [[1, 0], [2, 0], [3, 0]], [[7, 8, 9], [2, 9, 1]], 0],
    ['a column mixing numbers and text: one by one', 'InnoDB', 1, 'id INT PRIMARY KEY, v VARCHAR(10)',
     'INSERT INTO %s VALUES (?, ?)', [], [[1, 2, 3], [1, 'two', 3.5]], 0],
    ['two rows per tuple', 'InnoDB', 1, 'id INT PRIMARY KEY, v INT',
     'INSERT INTO %s VALUES (?, 0), (? + 100, 0)', [], [[1 .. 10], [1 .. 10]], 1],
);

my $k = 0;
for my $case (@cases) {
    my ($name, $engine, $autocommit, $cols, $sql, $stored, $columns, $batched) = @$case;
    my @cols = @$columns;
    subtest $name => sub {
        my @t = map { 'arr' . $k++ } 1, 2;
        for my $t (@t) {
            $dbh->do("CREATE TABLE $t ($cols) ENGINE=$engine") or die $dbh->errstr;
            $dbh->do("INSERT INTO $t VALUES (" . join(', ', ('?') x @$_) . ')', undef, @$_) for @$stored;
        }
        $dbh->{AutoCommit} = $autocommit;
        my $want = one_by_one($dbh->prepare(sprintf $sql, $t[0]), @cols);
        my $sth = $dbh->prepare(sprintf $sql, $t[1]);
        my $before = bulk_executes($dbh);
        my @status;
        my $rc = $sth->execute_array({ ArrayTupleStatus => \@status }, @cols);
        my $err = $sth->err;
        my $executes = bulk_executes($dbh) - $before;
        my $failed = grep { ref } @$want;
        is $rc, $failed ? undef : scalar @$want, 'the answer';
        is_deeply \@status, $want, 'the statuses of one execute per tuple';
        is $err, ($failed ? (grep { ref } @$want)[-1][0] : undef), 'the last failure recorded';
        $dbh->commit unless $autocommit;
        $dbh->{AutoCommit} = 1;
        is_deeply rows_of($dbh, $t[1]), rows_of($dbh, $t[0]), 'the rows kept';
        if ($batched && !$failed) {
            cmp_ok $executes, '<=', 2, 'in one batch (and the SHOW STATUS that counts)';
        } elsif ($batched && @$want > 2048) {
            cmp_ok $executes, '<', scalar @$want, 'the batches without a failure in one execute each';
        } elsif (!$batched) {
            cmp_ok $executes, '>=', scalar @$want, 'one execute per tuple';
        }
        $dbh->do("DROP TABLE $_") for @t;
    };
}

subtest 'values of every kind, NULLs among them' => sub {
    $dbh->do('CREATE TABLE kinds (id INT PRIMARY KEY, i BIGINT, u BIGINT UNSIGNED, d DOUBLE, e DECIMAL(30,10),'
           . ' s VARCHAR(20), b BLOB, dt DATETIME(3), j JSON)') or die $dbh->errstr;
    my @rows = (
        [1, -9223372036854775808, '18446744073709551615', 0.1, '12345678901234567890.0123456789',
         "caf\x{e9} \x{263a}", "\x00\xff\x80bytes", '2024-02-29 23:59:59.125', '{"a": [1, 2]}'],
        [2, undef, undef, undef, undef, undef, undef, undef, undef],
        [3, 9223372036854775807, 0, -1.5e300, '-0.0000000001', '', '', '1000-01-01 00:00:00.000', 'null'],
        [4, 0, 1, 1 / 3, '0.0000000000', "a\x00b", "\x00", '9999-12-31 23:59:59.999', '"x"'],
    );
    my $sth = $dbh->prepare('INSERT INTO kinds VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)');
    $sth->bind_param(7, undef, SQL_BLOB);
    my @cols = map { my $c = $_; [map { $_->[$c] } @rows] } 0 .. 8;
    $cols[2] = [map { defined ? $_ + 0 : undef } @{ $cols[2] }];   # numbers, not text
    my $before = bulk_executes($dbh);
    my @status;
    is $sth->execute_array({ ArrayTupleStatus => \@status }, @cols), 4, 'all went in';
    is_deeply \@status, [1, 1, 1, 1], 'one row each';
    cmp_ok bulk_executes($dbh) - $before, '<=', 2, 'in one batch';
    my $got = $dbh->selectall_arrayref('SELECT * FROM kinds ORDER BY id');
    $rows[$_][2] = $cols[2][$_] for 0 .. 3;
    for my $r (0 .. 3) {
        for my $c (0 .. 8) {
            my $want = $rows[$r][$c];
            if ($c == 3 && defined $want) {
                ok $got->[$r][$c] == $want, "row $r column $c: the double exact";
            } elsif ($c == 8 && defined $want) {
                (my $g = $got->[$r][$c]) =~ s/\s//g;
                (my $w = $want) =~ s/\s//g;
                is $g, $w, "row $r column $c";
            } else {
                is $got->[$r][$c], $want, "row $r column $c";
            }
        }
    }
    $dbh->do('DROP TABLE kinds');
};

# Tables a rollback cannot undo, reached past the named table's engine: a
# temporary table of the same name, a trigger or a function writing
# elsewhere.  Both ways must leave the same rows, in the table and in its
# log (a batch rolled back and run again would log twice).
my @hidden = (
    ['a temporary table without transactions hiding the table', 'INSERT INTO %1$s VALUES (?, ?)',
     ['CREATE TABLE %1$s (id INT PRIMARY KEY, v INT) ENGINE=InnoDB',
      'CREATE TEMPORARY TABLE %1$s (id INT PRIMARY KEY, v INT) ENGINE=MyISAM',
      'CREATE TABLE %1$s_log (id INT) ENGINE=MyISAM']],
    ['a trigger writing into a table without transactions', 'INSERT INTO %1$s VALUES (?, ?)',
     ['CREATE TABLE %1$s (id INT PRIMARY KEY, v INT) ENGINE=InnoDB',
      'CREATE TABLE %1$s_log (id INT) ENGINE=MyISAM',
      'CREATE TRIGGER %1$s_in AFTER INSERT ON %1$s FOR EACH ROW INSERT INTO %1$s_log VALUES (NEW.id)']],
    ['a function writing into a table without transactions', 'INSERT INTO %1$s VALUES (?, `%1$s_f`(?))',
     ['CREATE TABLE %1$s (id INT PRIMARY KEY, v INT) ENGINE=InnoDB',
      'CREATE TABLE %1$s_log (id INT) ENGINE=MyISAM',
      'CREATE FUNCTION %1$s_f(x INT) RETURNS INT MODIFIES SQL DATA BEGIN INSERT INTO %1$s_log VALUES (x); RETURN x; END']],
);
for my $case (@hidden) {
    my ($name, $sql, $setup) = @$case;
    subtest "$name: one by one" => sub {
        for my $autocommit (1, 0) {
            my @t = map { 'hid' . $k++ } 1, 2;
            for my $t (@t) { $dbh->do(sprintf $_, $t) or die $dbh->errstr for @$setup }
            $dbh->{AutoCommit} = $autocommit;
            my @cols = ([1, 2, 2, 4], [11, 12, 13, 14]);
            my $want = one_by_one($dbh->prepare(sprintf $sql, $t[0]), @cols);
            my @status;
            $dbh->prepare(sprintf $sql, $t[1])->execute_array({ ArrayTupleStatus => \@status }, @cols);
            is_deeply \@status, $want, "the statuses of one execute per tuple (AutoCommit $autocommit)";
            $dbh->commit unless $autocommit;
            $dbh->{AutoCommit} = 1;
            is_deeply rows_of($dbh, $t[1]), rows_of($dbh, $t[0]), '... the rows kept';
            is_deeply rows_of($dbh, "$t[1]_log"), rows_of($dbh, "$t[0]_log"), '... and those of the log';
            $dbh->do("DROP TEMPORARY TABLE IF EXISTS $_") for @t;
            $dbh->do("DROP FUNCTION IF EXISTS ${_}_f") for @t;
            $dbh->do("DROP TABLE $_, ${_}_log") for @t;
        }
    };
}

subtest 'a value the batch cannot bind alike: one by one, still right' => sub {
    $dbh->do('CREATE TABLE mixed (id INT PRIMARY KEY, v BIGINT)');
    my @status;
    my $sth = $dbh->prepare('INSERT INTO mixed VALUES (?, ?)');
    is $sth->execute_array({ ArrayTupleStatus => \@status }, [1, 2, 3], [5, -5, '18446744073709551615' + 0]), undef,
        'the out-of-range tuple fails';
    is_deeply [map { ref $_ ? $_->[0] : $_ } @status], [1, 1, 1264], 'the statuses';
    is_deeply $dbh->selectcol_arrayref('SELECT v FROM mixed ORDER BY id'), [5, -5], 'the rows';
    $dbh->do('DROP TABLE mixed');
};

subtest 'inside begin_work, a failed batch keeps what came before' => sub {
    $dbh->do('CREATE TABLE txn (id INT PRIMARY KEY)');
    $dbh->begin_work;
    $dbh->do('INSERT INTO txn VALUES (100)');
    my @status;
    ok !$dbh->prepare('INSERT INTO txn VALUES (?)')->execute_array({ ArrayTupleStatus => \@status }, [1, 100, 2]),
        'the batch fails';
    is_deeply [map { ref $_ ? $_->[0] : $_ } @status], [1, 1062, 1], 'the statuses';
    ok $dbh->{mariadb_in_transaction}, 'the transaction still open';
    $dbh->rollback;
    is_deeply $dbh->selectcol_arrayref('SELECT id FROM txn'), [], 'rolled back whole';
    $dbh->do('DROP TABLE txn');
};

subtest 'a signal handler that dies mid-batch: the batch undone' => sub {
    for my $autocommit (1, 0) {
        $dbh->do('CREATE TABLE slow (id INT PRIMARY KEY)');
        # The batch waits for the lock on a key another transaction took.
        my $other = mariadb_connect(AutoCommit => 0);
        $other->do('INSERT INTO slow VALUES (3)') or die $other->errstr;
        $dbh->{AutoCommit} = $autocommit;
        $dbh->do('INSERT INTO slow VALUES (0)');
        my $sth = $dbh->prepare('INSERT INTO slow VALUES (?)');
        local $SIG{ALRM} = sub { die "alarm\n" };
        Time::HiRes::ualarm(700_000);
        my $died = !eval { $sth->execute_array({}, [1 .. 6]); 1 } && $@ eq "alarm\n";
        Time::HiRes::ualarm(0);
        ok $died, "the handler died (AutoCommit $autocommit)";
        is_deeply $dbh->selectcol_arrayref('SELECT id FROM slow ORDER BY id'), [0], 'none of the batch is left';
        is $dbh->selectrow_array('SELECT @@in_transaction'), $autocommit ? 0 : 1,
            'no transaction left open by the batch, the caller\'s kept';
        $other->rollback;
        $other->disconnect;
        ok $sth->execute(7), 'the statement runs again';
        is_deeply $dbh->selectcol_arrayref('SELECT id FROM slow ORDER BY id'), [0, 7], 'one row, as a lone execute';
        $dbh->commit unless $autocommit;
        $dbh->{AutoCommit} = 1;
        $dbh->do('DROP TABLE slow');
    }
};

done_testing;
