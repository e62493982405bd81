use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest ();
use QuorSQLite qw(mem_dbh fill);

use Scalar::Util ();
use Test::More;
use Quor;

my $dbh = mem_dbh();
fill($dbh, 'CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, score REAL)',
     [ 1, 'ann', 1.5 ], [ 2, 'bob', undef ], [ 3, 'cy', 3.5 ]);
my @rows = ([ 1, 'ann', 1.5 ], [ 2, 'bob', undef ], [ 3, 'cy', 3.5 ]);
my $select = 'SELECT id, name, score FROM t ORDER BY id';

sub executed {
    my $sth = $dbh->prepare(shift // $select);
    $sth->execute(@_) or die $sth->errstr;
    return $sth;
}

subtest 'row forms' => sub {
    my @forms = (
        [ 'fetchrow_arrayref', sub { my $r = $_[0]->fetchrow_arrayref; $r ? [@$r] : undef } ],
        [ 'fetch',             sub { my $r = $_[0]->fetch; $r ? [@$r] : undef } ],
        [ 'fetchrow_array',    sub { my @r = $_[0]->fetchrow_array; @r ? \@r : undef } ],
        [ 'fetchrow',          sub { my @r = $_[0]->fetchrow; @r ? \@r : undef } ],
    );
    for my $form (@forms) {
        my ($name, $next) = @$form;
        my $sth = executed();
        my @got;
        while (my $row = $next->($sth)) { push @got, $row }
        is_deeply \@got, \@rows, "$name: every row, then the end";
        is $next->($sth), undef, "$name: still the end";
        ok !$sth->err, "$name: no error at the end";
    }
    my $sth = executed();
    is scalar $sth->fetchrow_array, 1.5, 'fetchrow_array in scalar context: the last column';
    is_deeply $sth->fetchrow_hashref, { id => 2, name => 'bob', score => undef }, 'fetchrow_hashref';
};

subtest 'fetch returns the one field buffer array' => sub {
    my $sth = executed();
    my $first = $sth->fetch;
    my $second = $sth->fetch;
    is Scalar::Util::refaddr($first), Scalar::Util::refaddr($second), 'same array every row';
    is $first->[1], 'bob', 'holding the current row';
    ok !eval { for ($sth->fetch) { $_ = 'x' } 1 }, 'the returned reference itself cannot be changed';
    like $@, qr/read-only/, '...';
    $first->[1] = 'changed';
    is $first->[1], 'changed', 'its elements can';
    is $sth->rows, 3, 'rows counts rows fetched';
};

subtest 'fetchall_arrayref' => sub {
    my @cases = (
        [ 'no slice',        [],                       \@rows ],
        [ 'empty slice',     [ [] ],                   \@rows ],
        [ 'column indices',  [ [ 1, 0 ] ],             [ map { [ $_->[1], $_->[0] ] } @rows ] ],
        [ 'negative index',  [ [ -1 ] ],               [ map { [ $_->[2] ] } @rows ] ],
        [ 'out of range',    [ [ 0, 7 ] ],             [ map { [ $_->[0], undef ] } @rows ] ],
        [ 'hash slice',      [ {} ],                   [ map { { id => $_->[0], name => $_->[1], score => $_->[2] } } @rows ] ],
        [ 'max rows',        [ undef, 2 ],             [ @rows[0, 1] ] ],
        [ 'max rows 0',      [ undef, 0 ],             [] ],
    );
    for my $case (@cases) {
        my ($name, $args, $want) = @$case;
        is_deeply executed()->fetchall_arrayref(@$args), $want, $name;
    }
    my $sth = executed();
    $sth->fetchall_arrayref(undef, 1);
    ok $sth->{Active}, 'rows left after max rows';
    is_deeply $sth->fetchall_arrayref, [ @rows[1, 2] ], 'the rest follow';
    ok !$sth->{Active}, 'then the statement is done';
    is_deeply $sth->fetchall_arrayref, [], 'and gives nothing more';
    my $rows = executed()->fetchall_arrayref;
    $rows->[0][0] = 99;
    is $rows->[1][0], 2, 'rows are separate arrays';
};

subtest 'database handle conveniences' => sub {
    is_deeply $dbh->selectall_arrayref($select), \@rows, 'selectall_arrayref';
    is_deeply $dbh->selectall_arrayref('SELECT id FROM t WHERE id > ?', { Slice => {} }, 1),
        [ { id => 2 }, { id => 3 } ], 'selectall_arrayref with a hash slice and a value';
    is_deeply [ $dbh->selectrow_array('SELECT name FROM t WHERE id = ?', undef, 3) ], [ 'cy' ], 'selectrow_array';
    is_deeply $dbh->selectrow_arrayref($select), $rows[0], 'selectrow_arrayref';
    is_deeply $dbh->selectcol_arrayref($select), [ 1, 2, 3 ], 'selectcol_arrayref';
    is_deeply $dbh->selectrow_hashref('SELECT name FROM t WHERE id = 1'), { name => 'ann' }, 'selectrow_hashref';
};

subtest 'bound columns' => sub {
    my $sth = executed();
    my ($id, $name, $score);
    ok $sth->bind_columns(\$id, \$name, \$score), 'bind_columns';
    my @got;
    while ($sth->fetch) { push @got, [ $id, $name, $score ] }
    is_deeply \@got, \@rows, 'every row through the bound variables (fetch)';
    $sth->execute;
    my $other;
    $sth->bind_col(2, \$other);
    @got = ();
    while (my @row = $sth->fetchrow_array) { push @got, [ $id, $other, $name ] }
    is_deeply \@got, [ map { [ $_->[0], $_->[1], 'cy' ] } @rows ],
        'fetchrow_array fills them too; the replaced binding keeps its last value';
    ok !eval { $sth->bind_col(4, \$other); 1 }, 'a column past the end';
};

subtest 'Active and finish' => sub {
    my $sth = $dbh->prepare($select);
    ok !$sth->{Active}, 'prepared: inactive';
    $sth->execute;
    ok $sth->{Active}, 'executed with rows: active';
    is $dbh->{ActiveKids}, 1, 'the database handle counts it';
    $sth->fetch for 1 .. 3;
    ok $sth->{Active}, 'still active after the last row';
    is $sth->fetch, undef, 'the end';
    ok !$sth->{Active}, 'then inactive';
    $sth->execute;
    $sth->fetch;
    ok $sth->finish, 'finish';
    ok !$sth->{Active}, 'inactive after finish';
    is $sth->fetch, undef, 'nothing more to fetch';
    ok !$sth->err, 'without an error';
    $sth->execute;
    $sth->fetch;
    $sth->execute;
    is $sth->fetch->[0], 1, 'a second execute starts again';
    my $empty = executed('SELECT * FROM t WHERE id > 10');
    ok !$empty->{Active}, 'no rows: inactive at once';
    is $empty->fetch, undef, 'and fetch gives the end';
    is $dbh->{ActiveKids}, 1, 'one statement still has rows pending';
};

subtest 'rows affected' => sub {
    my @cases = (
        [ 'INSERT',           "INSERT INTO t (name) VALUES ('dee')",  1 ],
        [ 'UPDATE of three',  'UPDATE t SET score = 0 WHERE id <= 3', 3 ],
        [ 'UPDATE of none',   'UPDATE t SET score = 0 WHERE id > 99', '0E0' ],
        [ 'CREATE after DML', 'CREATE TABLE other (a)',               '0E0' ],
        [ 'DELETE',           'DELETE FROM t WHERE id = 4',           1 ],
    );
    for my $case (@cases) {
        my ($name, $sql, $want) = @$case;
        my $sth = $dbh->prepare($sql);
        is $sth->execute, $want, "$name: execute returns $want";
        is $sth->rows, $want + 0, "$name: rows";
    }
    is $dbh->do('UPDATE t SET score = ? WHERE id = ?', undef, 9, 1), 1, 'do with values';
    is $dbh->prepare($select)->rows, -1, 'rows before execute';
};

subtest 'fetch errors' => sub {
    my @cases = (
        [ 'before execute',          sub { $dbh->prepare($select)->fetch },
          '24000', qr/^fetch without execute$/ ],
        [ 'statement without rows',  sub { my $s = $dbh->prepare('UPDATE t SET score = 1 WHERE 0'); $s->execute; $s->fetch },
          '24000', qr/^no result set/ ],
        [ 'fetchall before execute', sub { my $s = $dbh->prepare($select); $s->fetchall_arrayref; $s },
          '24000', qr/^fetch without execute$/ ],
    );
    for my $case (@cases) {
        my ($name, $code, $state, $message) = @$case;
        $code->();
        is $dbh->state, $state, "$name: SQLSTATE";
        like $dbh->errstr, $message, "$name: message";
    }
    my $sth = executed('SELECT abs(x) FROM (SELECT 1 AS x UNION ALL SELECT -9223372036854775808)');
    is $sth->fetch->[0], 1, 'a row before the failing one';
    is $sth->fetch, undef, 'an error while stepping ends the rows';
    is $sth->state, '22003', 'with its SQLSTATE';
    like $sth->errstr, qr/integer overflow/, '... and message';
    ok !$sth->{Active}, 'and the statement inactive';
};

done_testing;
