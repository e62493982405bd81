use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest ();
use QuorPgServer qw(pg_connect);

use Test::More;
use Quor;

my $dbh = pg_connect(RaiseError => 1);
$dbh->do('CREATE TABLE people (id int PRIMARY KEY, name text NOT NULL, note text)');
$dbh->do(q{INSERT INTO people VALUES (1, 'ann', NULL), (2, 'bob', 'b?:x'), (3, 'cy', '$1')});

subtest 'placeholders' => sub {
    # [statement, values, expected first column of each row]
    my @cases = (
        ['SELECT id FROM people WHERE id = ? OR name = ? ORDER BY id', [1, 'bob'], [1, 2]],
        ['SELECT id FROM people WHERE id = $2 OR name = $1 ORDER BY id', ['cy', 1], [1, 3]],
        ['SELECT id FROM people WHERE id = :a OR id = :b OR id = :a ORDER BY id', [1, 2], [1, 2]],
        [q{SELECT id FROM people WHERE note = 'b?:x' AND id = ?}, [2], [2]],
        [q{SELECT id FROM people WHERE note = E'b?\\':x' OR id = ?}, [3], [3]],
        [q{SELECT id FROM people WHERE note = $$b?:x$$ AND id = ?}, [2], [2]],
        [q{SELECT id FROM people WHERE note = $tag$$1$tag$ AND id > ?}, [0], [3]],
        [qq{SELECT id -- a ? here\n FROM people WHERE id = ? /* and :here */}, [2], [2]],
        [q{SELECT id::text::int FROM people WHERE "name" = ?}, ['ann'], [1]],
    );
    for my $case (@cases) {
        my ($sql, $values, $want) = @$case;
        my $got = $dbh->selectcol_arrayref($sql, undef, @$values);
        is_deeply $got, $want, $sql;
    }
    my $sth = $dbh->prepare('SELECT name FROM people WHERE id = :id');
    is $sth->{NUM_OF_PARAMS}, 1, 'a name used twice is one parameter';
    ok $sth->bind_param(':id', 2), 'bind_param by :name';
    $sth->execute;
    is $sth->fetch->[0], 'bob', 'finds the row';
    ok $sth->bind_param('id', 3), 'bind_param by name without the colon';
    $sth->execute;
    is $sth->fetch->[0], 'cy', 'and again';
    local $dbh->{RaiseError} = 0;
    $sth->{RaiseError} = 0;
    ok !$dbh->prepare('SELECT ? = $1'), 'mixed styles are refused';
    is $dbh->state, '42601', 'as 42601';
    ok !$sth->bind_param('nope', 1), 'an unknown name is refused';
    is $sth->state, '07009', 'as 07009';
    ok !$sth->execute(1, 2), 'the wrong number of values';
    is $sth->state, '07001', 'as 07001';
    my $unbound = $dbh->prepare('SELECT ?::int');
    ok !$unbound->execute, 'execute without values for a parameter';
    is $unbound->state, '07002', 'as 07002';
};

subtest 'prepared on the server once' => sub {
    my $sth = $dbh->prepare('SELECT name FROM people WHERE id = ?');
    my $count = sub {
        $dbh->selectrow_array(q{SELECT count(*) FROM pg_prepared_statements WHERE statement = $1},
                              undef, 'SELECT name FROM people WHERE id = $1');
    };
    is $count->(), 1, 'prepare makes one server-side statement';
    for my $id (1 .. 3) {
        $sth->execute($id);
        $sth->fetch;
    }
    is $count->(), 1, 'executing it again makes no other';
    undef $sth;
    $dbh->do('SELECT 1');
    is $count->(), 0, 'a destroyed statement is released on the server';
};

subtest 'do' => sub {
    is $dbh->do('CREATE TEMP TABLE d (a int); INSERT INTO d VALUES (1), (2), (3)'), 3,
        'several statements without values, through the simple protocol';
    is $dbh->do('UPDATE d SET a = a + ? WHERE a > ?', undef, 10, 1), 2, 'with values';
    is $dbh->do('DELETE FROM d WHERE a > 100'), '0E0', 'no rows is 0E0';
    local $dbh->{RaiseError} = 0;
    ok !$dbh->do('INSERT INTO d VALUES (?)', undef, 1, 2), 'the wrong number of values';
    is $dbh->state, '07001', 'as 07001';
};

subtest 'fetch methods and attributes' => sub {
    my $sth = $dbh->prepare('SELECT id, name, note FROM people ORDER BY id');
    is $sth->{NUM_OF_FIELDS}, 3, 'NUM_OF_FIELDS before execute';
    is_deeply $sth->{NAME}, [qw(id name note)], 'NAME';
    is_deeply $sth->{NULLABLE}, [0, 0, 1], 'NULLABLE from the catalog';
    is_deeply $sth->{TYPE}, [Quor::SQL_INTEGER(), Quor::SQL_LONGVARCHAR(), Quor::SQL_LONGVARCHAR()], 'TYPE';
    is $sth->execute, '0E0', 'execute of a query';
    ok $sth->{Active}, 'Active with rows to give';
    is_deeply [$sth->fetchrow_array], [1, 'ann', undef], 'fetchrow_array';
    is_deeply $sth->fetchrow_hashref, { id => 2, name => 'bob', note => 'b?:x' }, 'fetchrow_hashref';
    is_deeply $sth->fetch, [3, 'cy', '$1'], 'fetch';
    ok !$sth->fetch, 'then the end';
    ok !$sth->{Active}, 'inactive';
    is $sth->rows, 3, 'rows counts what was fetched';
    $sth->execute;
    $sth->bind_columns(\my ($id, $name, $note));
    my @names;
    push @names, $name while $sth->fetch;
    is_deeply \@names, [qw(ann bob cy)], 'bound columns';
    is_deeply $dbh->selectall_arrayref('SELECT id FROM people WHERE id < ? ORDER BY 1', { Slice => {} }, 3),
        [{ id => 1 }, { id => 2 }], 'selectall_arrayref with a hash slice';
    $sth->execute;
    $sth->fetch;
    ok $sth->finish, 'finish';
    ok !$sth->{Active}, 'inactive after finish';
    my $upd = $dbh->prepare('UPDATE people SET note = note WHERE id > ?');
    is $upd->execute(1), 2, 'execute of a change gives the rows changed';
    is $upd->rows, 2, 'and rows';
    local $dbh->{RaiseError} = 0;
    $upd->{RaiseError} = 0;
    ok !$upd->fetch, 'fetch from a statement without columns';
    is $upd->state, '24000', 'as 24000';
    ok !$dbh->prepare('SELEC 1'), 'a syntax error fails at prepare';
    is $dbh->state, '42601', 'with the server\'s SQLSTATE';
};

done_testing;
