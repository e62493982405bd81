use strict;
use warnings;

# Several results from one statement: a procedure's result sets, and the
# statements of one text (multi_statements=1), read through more_results.
# After the last one the connection is free for the next statement.

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorMariaDBServer qw(mariadb_connect mariadb_server);

use Test::More;
use Quor;

my $server = mariadb_server();
my $dbh = mariadb_connect();
my $multi = mariadb_connect({ %$server, dsn => "$server->{dsn};multi_statements=1" });
ok $multi, 'multi_statements=1 connects';

$dbh->do('CREATE TABLE r (id INT PRIMARY KEY, name VARCHAR(10))') or die $dbh->errstr;
$dbh->do(q{INSERT INTO r VALUES (1, 'ann'), (2, 'bob'), (3, 'cy')}) or die $dbh->errstr;
$dbh->do(q{CREATE PROCEDURE two_sets(IN top INT)
           BEGIN
             SELECT id, name FROM r WHERE id <= top ORDER BY id;
             SELECT COUNT(*) AS n, 'x' AS tag, 1.5 AS half FROM r;
           END}) or die $dbh->errstr;
$dbh->do('CREATE PROCEDURE one_set() BEGIN SELECT name AS who FROM r ORDER BY id; END') or die $dbh->errstr;
$dbh->do('CREATE PROCEDURE no_set() BEGIN UPDATE r SET name = name WHERE id = 0; END') or die $dbh->errstr;
$dbh->do(q{CREATE PROCEDURE fails_second()
           BEGIN
             SELECT 1 AS first;
             SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'second fails';
           END}) or die $dbh->errstr;

# Every result of an executed statement: [NAME, rows] for a result set,
# [rows changed] for one without rows; then whether more_results ended
# with an error.
sub results {
    my ($sth) = @_;
    my @got;
    do {
        if ($sth->{NUM_OF_FIELDS}) {
            push @got, [[@{ $sth->{NAME} }], $sth->fetchall_arrayref];
        } else {
            push @got, [$sth->rows];
        }
    } while ($sth->more_results);
    return \@got;
}

my $set1 = [['id', 'name'], [[1, 'ann'], [2, 'bob']]];
my $set2 = [['n', 'tag', 'half'], [[3, 'x', '1.5']]];

# [what, connection, statement, values, attributes, results]
my @cases = (
    ['a procedure with two result sets', $dbh, 'CALL two_sets(?)', [2], {}, [$set1, $set2]],
    ['... read row by row (mariadb_use_result)', $dbh, 'CALL two_sets(?)', [2], { mariadb_use_result => 1 },
     [$set1, $set2]],
    ['a procedure with one result set', $dbh, 'CALL one_set()', [], {}, [[['who'], [['ann'], ['bob'], ['cy']]]]],
    ['a procedure without one', $dbh, 'CALL no_set()', [], {}, [[0]]],
    ['several statements', $multi, q{SELECT id, name FROM r WHERE id <= ? ORDER BY id;
                                     UPDATE r SET name = name WHERE id > 5;
                                     SELECT 3 AS n, 'x' AS tag, 1.5 AS half}, [2], {}, [$set1, [0], $set2]],
    ['several statements, the first without rows', $multi, 'DO 1; CALL one_set()', [], {},
     [[0], [['who'], [['ann'], ['bob'], ['cy']]], [0]]],
);

subtest 'each result in turn, then the connection is free' => sub {
    for my $case (@cases) {
        my ($what, $conn, $sql, $values, $attr, $want) = @$case;
        my $sth = $conn->prepare($sql, $attr) or die $conn->errstr;
        for my $run (1, 2) {
            ok $sth->execute(@$values), "$what: executes ($run)";
            is_deeply results($sth), $want, "... every result, its own columns and rows ($run)";
            ok !$sth->err, '... no error';
            ok !$sth->{Active}, '... the statement is done';
            is_deeply $conn->selectrow_arrayref('SELECT 7'), [7], '... and the next statement works';
        }
    }
};

subtest 'names and attributes follow the current result' => sub {
    my $sth = $dbh->prepare('CALL two_sets(1)');
    $sth->execute;
    is_deeply $sth->{NAME_lc}, ['id', 'name'], 'NAME_lc of the first';
    is_deeply $sth->fetchrow_hashref, { id => 1, name => 'ann' }, 'a row of the first';
    ok $sth->more_results, 'the second';
    is $sth->{NUM_OF_FIELDS}, 3, 'NUM_OF_FIELDS of the second';
    is_deeply $sth->{NAME_lc}, ['n', 'tag', 'half'], 'NAME_lc of the second';
    is_deeply $sth->{NAME_hash}, { n => 0, tag => 1, half => 2 }, 'NAME_hash of the second';
    is_deeply $sth->fetchrow_hashref, { n => 3, tag => 'x', half => '1.5' }, 'its row';
    ok !$sth->more_results, 'no third';
    ok !$sth->more_results, 'nor after that';
};

subtest 'results left unread' => sub {
    my $sth = $dbh->prepare('CALL two_sets(3)');
    $sth->execute;
    is_deeply $sth->fetchrow_arrayref, [1, 'ann'], 'one row of the first set';
    ok !$dbh->do('SELECT 1'), 'another statement meanwhile is refused';
    is $dbh->state, 'HY010', '... as HY010';
    like $dbh->errstr, qr/result sets are still arriving/, '... saying why';
    ok $sth->more_results, 'the rest of the first set is passed over';
    is_deeply $sth->fetchall_arrayref, [[3, 'x', '1.5']], 'for the second';
    ok !$sth->more_results, 'the end';

    for my $leave (qw(finish execute destroy)) {
        my $s = $dbh->prepare('CALL two_sets(3)');
        $s->execute;
        $s->fetchrow_arrayref;
        if ($leave eq 'finish') { $s->finish }
        elsif ($leave eq 'execute') { $s->execute; is scalar @{ $s->fetchall_arrayref }, 3, 're-executed' }
        else { undef $s }
        ok !$s || $s->finish, "left by $leave";
        is_deeply $dbh->selectrow_arrayref('SELECT 8'), [8], '... the next statement works';
    }

    my $text = $multi->prepare('SELECT 1; SELECT 2; SELECT 3');
    $text->execute;
    is_deeply $text->fetchall_arrayref, [[1]], 'several statements: the first';
    undef $text;
    is_deeply $multi->selectrow_arrayref('SELECT 9'), [9], '... dropped after it, the connection is free';
};

subtest 'a failure among the results' => sub {
    my $sth = $dbh->prepare('CALL fails_second()');
    ok $sth->execute, 'the procedure starts';
    is_deeply $sth->fetchrow_arrayref, [1], 'its first result set';
    ok !$sth->fetchrow_arrayref, 'ends';
    is $sth->err, 1644, 'with the error that followed it';
    like $sth->errstr, qr/second fails/, '... its message';
    ok !$sth->more_results, 'no more';
    is_deeply $dbh->selectrow_arrayref('SELECT 5'), [5], 'the connection is in step';

    my $text = $multi->prepare('SELECT 1 AS a; SELEC 2; SELECT 3');
    ok $text->execute, 'several statements, the second wrong: the first runs';
    is_deeply $text->fetchall_arrayref, [[1]], 'its rows';
    ok !$text->more_results, 'more_results fails on the second';
    is $text->err, 1064, '... with its error';
    is_deeply $multi->selectrow_arrayref('SELECT 6'), [6], 'the connection is in step';
};

subtest 'several statements need multi_statements=1' => sub {
    ok !$dbh->prepare('SELECT 1; SELECT 2'), 'refused without it';
    is $dbh->err, 1064, '... by the server';
    my $sth = $multi->prepare('SELECT 1; ');
    ok $sth->{mariadb_server_prepared}, 'one statement and a trailing ; is still prepared on the server';
    ok $multi->prepare("SELECT ';' AS a -- ; SELECT 2\n")->{mariadb_server_prepared},
        'a ; in a string or comment is not a separator';
    is_deeply $multi->selectall_arrayref(q{SELECT ';' AS a /* ; SELECT 2 */}), [[';']], '... one result';
};

done_testing;
