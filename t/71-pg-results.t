use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest ();
use QuorPgServer qw(pg_connect);

use Test::More;
use Quor;

# A text of several commands without placeholders runs through the simple
# protocol: one result per command, stepped through with more_results,
# each with its own columns and rows (or row count).

my $dbh = pg_connect(RaiseError => 1, PrintError => 0);

# Every result a statement hands out: [NUM_OF_FIELDS, NAME, rows fetched
# or the row count of a command].
sub results_of {
    my ($sth) = @_;
    my @seen;
    do {
        my $n = $sth->{NUM_OF_FIELDS};
        push @seen, [ $n, [ @{ $sth->{NAME} } ], $n ? $sth->fetchall_arrayref : $sth->rows ];
    } while ($sth->more_results);
    return \@seen;
}

subtest 'each command a result, in order' => sub {
    my @cases = (
        [ 'CREATE TEMP TABLE r1 (a int); INSERT INTO r1 VALUES (1), (2); SELECT a, a * 2 AS b FROM r1 ORDER BY a; '
              . 'SELECT 1 AS none WHERE false; UPDATE r1 SET a = a + 1; DROP TABLE r1',
          [ [ 0, [], 0 ], [ 0, [], 2 ], [ 2, [qw(a b)], [ [ 1, 2 ], [ 2, 4 ] ] ], [ 1, ['none'], [] ],
            [ 0, [], 2 ], [ 0, [], 0 ] ] ],
        [ q{SELECT 'a;b' AS s; SELECT 2 AS "x;y" /* ; */ ; -- ;}, [ [ 1, ['s'], [ ['a;b'] ] ], [ 1, ['x;y'], [ [2] ] ] ] ],
        [ 'SELECT 1 AS one;;  ; SELECT 2 AS two', [ [ 1, ['one'], [ [1] ] ], [ 1, ['two'], [ [2] ] ] ] ],
        [ q{SELECT $$;$$ AS d; SELECT E'\\';' AS e}, [ [ 1, ['d'], [ [';'] ] ], [ 1, ['e'], [ ["';"] ] ] ] ],
    );
    for my $case (@cases) {
        my ($sql, $want) = @$case;
        my $sth = $dbh->prepare($sql);
        is $sth->{NUM_OF_FIELDS}, 0, "no columns before execute: $sql";
        ok $sth->execute, "executes: $sql";
        my $got = results_of($sth);
        is_deeply $got, $want, "results: $sql";
        ok !$sth->more_results, 'more_results stays false after the last';
        is $sth->err, undef, '... without an error';
        ok !$sth->{Active}, '... and the statement is inactive';
    }
};

subtest 'one command: no other result' => sub {
    for my $sql ('SELECT 1 AS a', 'SELECT 1 AS a;', q{SELECT ';' AS a -- ; SELECT 2}) {
        my $sth = $dbh->prepare($sql);
        ok !$sth->more_results, "false before execute: $sql";
        is_deeply $sth->{NAME}, ['a'], 'prepared on the server: described before execute';
        $sth->execute;
        is_deeply $sth->fetchall_arrayref, [ [ $sql =~ /';'/ ? ';' : 1 ] ], 'its rows';
        is $sth->more_results, '', 'more_results false';
        is $sth->err, undef, '... without an error';
    }
};

subtest 'rows left unread, finish, execute again' => sub {
    my $sth = $dbh->prepare('SELECT generate_series(1, 3) AS a; SELECT 10 AS b');
    $sth->execute;
    is_deeply $sth->fetch, [1], 'first row of the first result';
    ok $sth->more_results, 'more_results with rows left';
    is_deeply $sth->fetchall_arrayref, [ [10] ], 'those rows are dropped, the next result is current';
    is_deeply $sth->{NAME}, ['b'], 'with its own NAME';
    is_deeply $sth->{NAME_lc_hash}, { b => 0 }, 'and the names in other forms';

    $sth->execute;
    is_deeply $sth->{NAME}, ['a'], 'execute again: the first result again';
    $sth->finish;
    ok !$sth->more_results, 'finish drops the results still to come';

    $sth->execute;
    my $other = $dbh->selectrow_arrayref('SELECT 42');
    is_deeply $other, [42], 'the connection is free while results wait';
    ok $sth->more_results, 'and they are still there';
    is_deeply $sth->fetchall_arrayref, [ [10] ], '... intact';

    $sth->execute;
    ok $sth->more_results, 'straight on to the next result';
    is_deeply $sth->fetch, [10], 'its row';
    ok !$sth->fetch, 'then no more rows';
    ok !$sth->more_results, 'and no more results';
};

subtest 'a command that fails fails the execute, and undoes the rest' => sub {
    my $sth = $dbh->prepare('CREATE TABLE r2 (a int); SELECT * FROM no_such_table; SELECT 3');
    ok !eval { $sth->execute; 1 }, 'execute dies';
    like $@, qr/relation "no_such_table" does not exist/, 'with the failing command\'s error';
    is $sth->state, '42P01', 'and its SQLSTATE';
    ok !$sth->more_results, 'no result is handed out';
    ok !$dbh->selectrow_array(q{SELECT to_regclass('r2') IS NOT NULL}), 'the command before it was undone';

    local $dbh->{AutoCommit} = 0;
    $dbh->prepare('CREATE TABLE r3 (a int); INSERT INTO r3 VALUES (7)')->execute;
    is_deeply $dbh->selectrow_arrayref('SELECT a FROM r3'), [7], 'with AutoCommit off: inside the transaction';
    $dbh->rollback;
    ok !$dbh->selectrow_array(q{SELECT to_regclass('r3') IS NOT NULL}), 'and rolled back with it';
};

subtest 'placeholders and several commands' => sub {
    ok !eval { $dbh->prepare('SELECT ?; SELECT 2'); 1 }, 'refused';
    like $@, qr/multiple commands/, 'by the server';
    ok $dbh->ping, 'the connection goes on';
};

subtest 'bound columns hold for the result they were bound for' => sub {
    my $sth = $dbh->prepare('SELECT 1 AS a; SELECT 2 AS b');
    $sth->execute;
    $sth->bind_col(1, \my $a);
    $sth->fetch;
    is $a, 1, 'bound in the first result';
    $sth->more_results;
    $sth->fetch;
    is $a, 1, 'not written by the next';
};

subtest 'several commands are not run asynchronously' => sub {
    my $sth = $dbh->prepare('SELECT 1 AS a; SELECT 2 AS b', { pg_async => 1 });
    ok !eval { $sth->execute; 1 }, 'execute with pg_async is refused';
    is $sth->state, '0A000', '... as a feature not supported';
    like $@, qr/several commands/, '... saying why';
    ok !$dbh->{pg_async_pending}, 'nothing was sent';
    is_deeply $dbh->selectall_arrayref('SELECT 3'), [ [3] ], 'the connection goes on';
};

done_testing;
