use strict;
use warnings;

# Bulk execution and the statement methods an engine may not have, on
# every driver: execute_for_fetch, bind_param_array with execute_array
# given no values, more_results, bind_param_inout.

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorDrivers qw(for_each_driver people);

use Test::More;
use Quor;

for_each_driver(sub {
    my ($driver, $connect) = @_;
    my $dbh = $connect->();
    my $table = people($dbh);
    # The names of the rows past an id, in id order (Quord::Array compares
    # only with =).
    my $names = sub {
        my ($past) = @_;
        my $rows = $dbh->selectall_arrayref("SELECT id, name FROM $table");
        return [map { $_->[1] } sort { $a->[0] <=> $b->[0] } grep { $_->[0] > $past } @$rows];
    };

    subtest 'execute_for_fetch runs one execute per tuple' => sub {
        my $insert = $dbh->prepare("INSERT INTO $table VALUES (?, ?)");
        my @tuples = ([10, 'j'], [11, 'k'], [1, 'duplicate'], [12, 'l']);
        my @status;
        my $rc = $insert->execute_for_fetch(sub { shift @tuples }, \@status);
        ok !defined $rc, 'a failed tuple fails the call';
        ok $insert->err, '... with its error';
        is scalar(@status), 4, 'a status per tuple';
        is_deeply [map { ref $_ ? 'failed' : $_ } @status], [1, 1, 'failed', 1], 'each tuple\'s answer';
        is ref $status[2], 'ARRAY', 'the failure as [err, errstr, state]';
        ok $status[2][0] && length $status[2][1], '... with its code and text';
        is_deeply $names->(9), ['j', 'k', 'l'], 'the tuples after the failure ran too';
        is $insert->execute_for_fetch(sub { return }), '0E0', 'no tuples: zero, but true';
        ok !$insert->execute_for_fetch('not code'), 'a fetch that is not code is refused';
        like $insert->errstr, qr/must be a code reference/, '... saying so';
    };

    subtest 'execute_array is execute_for_fetch over the arrays' => sub {
        my $insert = $dbh->prepare("INSERT INTO $table VALUES (?, ?)");
        my @status;
        is $insert->execute_array({ ArrayTupleStatus => \@status }, [20, 21], ['t', 'u']), 2, 'two tuples';
        is_deeply \@status, [1, 1], 'their status';
        my @rows = ([30, 'x'], [31, 'y']);
        is $insert->execute_array({ ArrayTupleFetch => sub { shift @rows } }), 2, 'ArrayTupleFetch as code';
        is_deeply $names->(19), ['t', 'u', 'x', 'y'], 'all inserted';
    };

    subtest 'bind_param_array, then execute_array without values' => sub {
        my $insert = $dbh->prepare("INSERT INTO $table VALUES (?, ?)");
        ok $insert->bind_param_array(1, [40, 41, 42]), 'an array';
        ok $insert->bind_param_array(2, 'same'), 'a single value for every tuple';
        is_deeply $insert->{ParamArrays}, { 1 => [40, 41, 42], 2 => 'same' }, 'ParamArrays';
        my @status;
        is $insert->execute_array({ ArrayTupleStatus => \@status }), 3, 'three tuples';
        is_deeply $names->(39), ['same', 'same', 'same'], 'inserted';
        ok !$insert->bind_param_array(0, [1]), 'placeholder 0 is refused';
        like $insert->errstr, qr/placeholder '0' is not a number from 1 to 2/, '... saying so';
        ok !$insert->bind_param_array(3, [1]), 'so is one past the last';
        ok !$insert->bind_param_array(1, {}), 'and a hash of values';
    };

    subtest 'engines without several result sets or output parameters' => sub {
        my $sth = $dbh->prepare("SELECT name FROM $table WHERE id = ?");
        $sth->execute(1);
        is_deeply $sth->fetchall_arrayref, [['ann']], 'one result set';
        ok !$sth->more_results, 'more_results: no other';
        ok !$sth->err, '... and no error';
        my $out;
        ok !$sth->bind_param_inout(1, \$out, 10), 'bind_param_inout is refused';
        is $sth->state, 'IM001', '... as not supported';
        like $sth->errstr, qr/\Abind_param_inout: Quord::${driver} has no output parameters/, '... naming the driver';
    };
});

done_testing;
