use strict;
use warnings;

# execute_array: Quord::SQLite's own, the base class's (which executes one
# dispatched execute per tuple) reached on the same statements, and the base
# class over Quord::Array.

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorSQLite qw(mem_dbh);

use Test::More;
use Quor;

# The same call through each implementation: SQLite's, or the base class's
# taken past SQLite's by naming it.
my %via = (
    'Quord::SQLite'  => sub { my ($sth, @args) = @_; $sth->execute_array(@args) },
    'the base class' => sub { my ($sth, @args) = @_; $sth->func(@args, 'Quord::_::st::execute_array') },
);

for my $how (sort keys %via) {
    my $run = $via{$how};
    subtest "through $how" => sub {
        my $dbh = mem_dbh(RaiseError => 0, PrintError => 0);
        $dbh->do('CREATE TABLE t (id INTEGER UNIQUE, tag TEXT)');
        my $ins = $dbh->prepare('INSERT INTO t VALUES (?, ?)');

        my @status;
        is $run->($ins, { ArrayTupleStatus => \@status }, [1, 2, 3], 'same'), 3, 'every tuple runs';
        is_deeply \@status, [1, 1, 1], 'each changed one row';
        is_deeply $dbh->selectall_arrayref('SELECT id, tag FROM t ORDER BY id'),
            [[1, 'same'], [2, 'same'], [3, 'same']], 'a plain value goes with every tuple';

        is $run->($ins, {}, [], []), '0E0', 'no tuples: true, and nothing done';

        @status = ();
        is $run->($ins, { ArrayTupleStatus => \@status }, [4, 2, 5], [qw(a b c)]), undef,
            'a failing tuple makes the call fail';
        is scalar @status, 3, 'the tuples after it still run';
        is $status[0], 1, 'the first went in';
        is ref $status[1], 'ARRAY', 'the failing one holds its error';
        is $status[1][2], '23000', 'with its SQLSTATE';
        is $status[2], 1, 'the last went in';
        ok $ins->err, 'and the error is still recorded when the call returns';
        is $ins->state, '23000', 'with its state';
        is $dbh->selectrow_array('SELECT count(*) FROM t'), 5, 'four plus three tuples, one refused';

        $ins->{RaiseError} = 1;
        eval { $run->($ins, {}, [6, 1], [qw(x y)]) };
        like $@, qr/\AQuord::SQLite::st (?:Quord::_::st::)?execute_array failed: UNIQUE constraint failed: t\.id at /,
            'RaiseError dies for it';
    };
}

subtest 'the wrong number of columns' => sub {
    my $dbh = mem_dbh(RaiseError => 0, PrintError => 0);
    $dbh->do('CREATE TABLE t (a, b)');
    my $ins = $dbh->prepare('INSERT INTO t VALUES (?, ?)');
    is $ins->execute_array({}, [1, 2]), undef, 'one column for two placeholders fails';
    is $ins->state, '07001', 'as a count of values';
    is $dbh->selectrow_array('SELECT count(*) FROM t'), 0, 'and runs nothing';
};

subtest 'the base class over Quord::Array' => sub {
    my $dbh = Quor->connect('quor:Array:', undef, undef, { RaiseError => 1 });
    $dbh->do('CREATE TABLE t (id, tag)');
    my @status;
    is $dbh->prepare('INSERT INTO t VALUES (?, ?)')->execute_array({ ArrayTupleStatus => \@status }, [1, 2], 'x'), 2,
        'both tuples';
    is_deeply \@status, [1, 1], 'and their status';
    is_deeply $dbh->selectall_arrayref('SELECT * FROM t'), [[1, 'x'], [2, 'x']], 'in the table';
};

done_testing;
