use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest ();
use QuorPgServer qw(pg_connect);

use Test::More;
use Quor;

my $dbh = pg_connect(RaiseError => 1);
$dbh->do('CREATE TABLE b (id int PRIMARY KEY, name text)');

subtest 'streaming rows' => sub {
    # Rows come one by one: a failure at row 1000 shows only when fetch
    # gets there, after 999 rows were handed out.
    my $sql = 'SELECT g, 1 / (1000 - g) FROM generate_series(1, 2000) g';
    my $whole = $dbh->prepare($sql);
    $whole->{RaiseError} = 0;
    ok !$whole->execute, 'without pg_stream the failure comes at execute';
    my $sth = $dbh->prepare($sql, { pg_stream => 1 });
    $sth->{RaiseError} = 0;
    is $sth->{pg_stream}, 1, 'pg_stream reads back';
    ok $sth->execute, 'streamed: execute succeeds';
    my $n = 0;
    $n++ while $sth->fetch;
    is $n, 999, 'the rows before the failure are fetched';
    is $sth->state, '22012', 'then the failure is reported';
    ok !$sth->{Active}, 'and the statement is done';

    my $s2 = $dbh->prepare('SELECT g FROM generate_series(1, 100000) g');
    $s2->{pg_stream} = 1;
    $s2->execute;
    is $s2->fetch->[0], 1, 'first row';
    {
        local $dbh->{RaiseError} = 0;
        ok !$dbh->do('SELECT 1'), 'the connection is the streaming statement\'s';
        is $dbh->state, 'HY010', 'as HY010';
    }
    ok $s2->finish, 'finish mid-stream';
    is $dbh->selectrow_array('SELECT 42'), 42, 'and the connection is free again';
    $s2->execute;
    my $sum = 0;
    while (my $row = $s2->fetchrow_arrayref) { $sum += $row->[0] }
    is $sum, 100000 * 100001 / 2, 'all rows stream through';
};

subtest 'execute_array through pipeline mode' => sub {
    my $sth = $dbh->prepare('INSERT INTO b VALUES (?, ?)');
    my @status;
    local $sth->{RaiseError} = 0;
    local $sth->{PrintError} = 0;
    my $rc = $sth->execute_array({ ArrayTupleStatus => \@status }, [1, 2, 2, 3, 'x', 4], 'name');
    ok !defined $rc, 'fails when a tuple fails';
    is scalar(@status), 6, 'a status for every tuple';
    is_deeply [map { ref $_ ? $_->[2] : $_ } @status], [1, 1, '23505', 1, '22P02', 1],
        'each failed tuple with its own SQLSTATE, the others done';
    is $sth->state, '22P02', 'the last failure stays recorded';
    is_deeply $dbh->selectcol_arrayref('SELECT id FROM b ORDER BY id'), [1, 2, 3, 4], 'the good tuples are in';
    $dbh->do('DELETE FROM b');
    is $sth->execute_array({}, [map { $_ } 1 .. 2500], [map { "n$_" } 1 .. 2500]), 2500,
        'many tuples, in several batches';
    is scalar $dbh->selectrow_array('SELECT count(*) FROM b'), 2500, 'all inserted';
    $dbh->do('DELETE FROM b');

    # A value whose magic dies while the pipeline is half sent.
    my @names = ('a', 'b', 'c');
    tie $names[1], 'DiesOnFetch';
    ok !eval { $sth->execute_array({}, [7001, 7002, 7003], \@names); 1 }, 'a value that dies mid-pipeline';
    is $@, "no value\n", 'passes its error on';
    is $dbh->selectrow_array('SELECT 5'), 5, 'and the connection is settled for the next call';
    $dbh->do('DELETE FROM b');

    $dbh->begin_work;
    @status = ();
    $sth->execute_array({ ArrayTupleStatus => \@status }, [1, 1, 2], 'n');
    is_deeply [map { ref $_ ? $_->[2] : $_ } @status], [1, '23505', '25P02'],
        'inside a transaction a failure aborts the rest';
    $dbh->rollback;
};

subtest 'COPY in and out' => sub {
    $dbh->do('DELETE FROM b');
    is $dbh->func('COPY b FROM STDIN', ["1\tone\n", "2\t\x{263a}\n", "3\t\\N\n"], 'pg_copy_in'), 3,
        'rows from an array';
    my @lines = ("4\tfour\n", "5\tfive\n");
    is $dbh->func('COPY b (id, name) FROM STDIN', sub { shift @lines }, 'pg_copy_in'), 2, 'rows from a callback';
    my @out;
    is $dbh->func('COPY (SELECT * FROM b ORDER BY id) TO STDOUT', \@out, 'pg_copy_out'), 5, 'rows out';
    is_deeply \@out, ["1\tone\n", "2\t\x{263a}\n", "3\t\\N\n", "4\tfour\n", "5\tfive\n"], 'as text lines';
    my $n = 0;
    $dbh->func('COPY b TO STDOUT', sub { $n++ }, 'pg_copy_out');
    is $n, 5, 'to a callback';

    local $dbh->{RaiseError} = 0;
    ok !$dbh->func('COPY b FROM STDIN', ["6\tsix\n", "seven\t7\n"], 'pg_copy_in'), 'a bad row';
    is $dbh->state, '22P02', 'fails with the server\'s SQLSTATE';
    is scalar $dbh->selectrow_array('SELECT count(*) FROM b'), 5, 'and nothing of it is in';
    ok !eval { $dbh->func('COPY b FROM STDIN', sub { die "no more\n" }, 'pg_copy_in'); 1 }, 'a source that dies';
    is $@, "no more\n", 'passes its error on';
    is scalar $dbh->selectrow_array('SELECT count(*) FROM b'), 5, 'the COPY was aborted; the connection works';
    ok !$dbh->func('SELECT 1', [], 'pg_copy_in'), 'a statement that is no COPY';
    ok !$dbh->func('COPY nope FROM STDIN', [], 'pg_copy_in'), 'a COPY the server refuses';
    is $dbh->state, '42P01', 'with its SQLSTATE';
};

done_testing;

package DiesOnFetch;
sub TIESCALAR { return bless {}, shift }
sub FETCH { die "no value\n" }
