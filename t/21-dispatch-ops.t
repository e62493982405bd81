use strict;
use warnings;

# Drivers' tables of operations (include/quor_ops.h): the dispatcher calls
# the operation of the handle's table, an operation that answers "not
# here" hands the call to the method found by name, register_ops refuses
# a table it cannot use, and the two services drivers ask of the core
# instead of reaching into it: is_observed and columns_changed.

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest;

use Test::More;

use Quor;
use Quord::XSTest;

sub xs_sth {
    my ($rows, $attr) = @_;
    my $dbh = Quor->connect('quor:XSTest:', undef, undef, { RaiseError => 1 });
    return ($dbh, $dbh->prepare("ROWS $rows", $attr));
}

subtest 'the table serves execute, the fetch methods and STORE' => sub {
    local $Quord::XSTest::st::perl_executes = 0;
    my (undef, $sth) = xs_sth(3);
    ok !defined &Quord::XSTest::st::fetch, 'the driver has no fetch sub of its own';
    is $sth->execute, 3, 'execute answers the rows';
    is_deeply [ $sth->fetchrow_array ], [ 1, 1.5, 'one' ], 'fetchrow_array: the first row';
    is_deeply $sth->fetch, [ 2, 2.5, 'two' ], 'fetch: the second';
    is_deeply $sth->fetchrow_arrayref, [ 3, 3.5, 'three' ], 'fetchrow_arrayref: the third';
    is $sth->fetch, undef, 'then the end';
    ok !$sth->{Active}, 'and the statement is inactive';
    is $Quord::XSTest::st::perl_executes, 0, 'the Perl execute never ran';
    $sth->{xstest_note} = 'kept';
    is $sth->{xstest_note}, 'kept', "STORE takes the driver's own attribute";
    my $x;
    $sth->execute;
    $sth->bind_col(1, \$x);
    $sth->fetch;
    is $x, 1, 'a bound column is written by fill_row';
};

subtest 'an operation that answers "not here" hands the call on' => sub {
    local $Quord::XSTest::st::perl_executes = 0;
    my (undef, $sth) = xs_sth(2);
    $sth->{xstest_skip} = 1;
    is $sth->execute, 2, 'execute answers';
    is $Quord::XSTest::st::perl_executes, 1, 'through the Perl execute found by name';
    is scalar @{ $sth->fetchall_arrayref }, 2, 'whose rows the table fetches';
    $sth->{xstest_skip} = 0;
    $sth->execute;
    is $Quord::XSTest::st::perl_executes, 1, 'and the table again once the statement says so';
};

subtest "STORE refuses a key with the driver's prefix that it did not take" => sub {
    my $dbh = Quor->connect('quor:SQLite:dbname=:memory:', undef, undef, { RaiseError => 1 });
    ok !eval { $dbh->{sqlite_no_such_thing} = 1; 1 }, 'dies';
    like $@, qr/^Can't set \S+->\{sqlite_no_such_thing\}: unrecognised or read-only attribute at /, 'saying why';
    $dbh->{sqlite_busy_timeout} = 250;
    is $dbh->{sqlite_busy_timeout}, 250, "the driver's own attribute, stored and fetched by the table";
    $dbh->{private_mine} = 'x';
    is $dbh->{private_mine}, 'x', 'any other key goes to the core';
};

subtest 'register_ops refuses a table it cannot use' => sub {
    my $size = Quord::XSTest::sizes();    # only to have the module's sizes loaded
    my $full = 56 + 24 * 8;
    for my $case (
        [ 'a newer version', [ 'Quord::XSNew', 2, $full, 0, 0 ],
          qr/^Quor register_ops: Quord::XSNew was built for a newer Quor \(operations table version 2, $full bytes; this Quor has version 1, $full bytes\); rebuild Quord::XSNew against this Quor at / ],
        [ 'a larger table', [ 'Quord::XSBig', 1, $full + 8, 0, 0 ],
          qr/^Quor register_ops: Quord::XSBig was built for a newer Quor / ],
        [ 'a table too short for its sizes', [ 'Quord::XSShort', 1, 16, 0, 0 ],
          qr/^Quor register_ops: Quord::XSShort's table of operations has 16 bytes, too few for its sizes at / ],
        [ 'a statement block smaller than its record', [ 'Quord::XSSmall', 1, $full, 100, 0 ],
          qr/^Quor register_ops: Quord::XSSmall::st's block of 100 bytes is smaller than its record \(160 bytes\) at / ],
        [ 'a row reference outside the block', [ 'Quord::XSRow', 1, $full, 168, 164 ],
          qr/^Quor register_ops: Quord::XSRow's row_rv_offset 164 is not inside its statement block at / ],
        [ 'no driver name', [ '', 1, $full, 0, 0 ],
          qr/^Quor register_ops: a table of operations names its driver at / ],
    ) {
        my ($name, $args, $message) = @$case;
        ok !eval { Quord::XSTest::register_table(@$args); 1 }, "$name: refused";
        like $@, $message, "$name: saying why";
        no strict 'refs';
        ok !defined ${"$args->[0]::st::imp_data_size"}, "$name: nothing published";
    }
};

subtest 'a table from an older build publishes its sizes and companion classes' => sub {
    # 64 bytes: the sizes and nothing after them, as a table of an older
    # version would end before members added since.
    ok Quord::XSTest::register_table('Quord::XSOld', 1, 64, 176, 168), 'accepted';
    no warnings 'once';
    is $Quord::XSOld::st::imp_data_size, 176, "the statement class's block size";
    is $Quord::XSOld::db::imp_data_size, 0, 'the record alone for the others';
    ok !eval { $Quord::XSOld::st::imp_data_size = 8; 1 }, 'read-only';
    is_deeply \@Quord::XSOld::st_mem::ISA, ['Quord::_mem::common'], 'the companion data class inherits its DESTROY';
};

subtest 'is_observed: what the core watches' => sub {
    my $dbh = Quor->connect('quor:SQLite:dbname=:memory:', undef, undef, { RaiseError => 1 });
    ok !Quord::XSTest::is_observed($dbh), 'a fresh handle is not';
    $dbh->trace('SQL');
    ok Quord::XSTest::is_observed($dbh), 'its statements traced';
    $dbh->trace(0);
    ok !Quord::XSTest::is_observed($dbh), 'not once the trace is off';
    my $sth = $dbh->prepare('SELECT ?');
    ok !Quord::XSTest::is_observed($sth), 'a statement before values are bound';
    $sth->execute(1);
    ok Quord::XSTest::is_observed($sth), 'its bound values kept for ParamValues';
    my $profiled = Quor->connect('quor:SQLite:dbname=:memory:', undef, undef, { RaiseError => 1, Profile => 1 });
    ok Quord::XSTest::is_observed($profiled), 'a profiled handle';
    is_deeply $profiled->selectall_arrayref('SELECT 1 UNION ALL SELECT 2'), [ [1], [2] ],
        'whose one-call methods take the base path, with the same answer';
};

subtest 'columns_changed drops what the core derived and keeps bound columns' => sub {
    my (undef, $sth) = xs_sth(3);
    $sth->execute;
    my $bound;
    $sth->bind_col(1, \$bound);
    is_deeply $sth->{NAME_lc}, [qw(id amount name)], 'NAME_lc derived';
    ok exists tied(%$sth)->{NAME_lc}, 'and kept in the inner hash';
    Quord::XSTest::columns_changed($sth, 2);
    is $sth->{NUM_OF_FIELDS}, 2, 'NUM_OF_FIELDS follows';
    ok !exists tied(%$sth)->{NAME_lc}, 'NAME_lc is derived afresh';
    my $row = $sth->fetch;
    is scalar @$row, 2, 'the field buffer array has the new width';
    is_deeply $row, [ 1, 1.5 ], 'and the row';
    is $bound, 1, 'the column bound by position stays bound';
    Quord::XSTest::columns_changed($sth, 4);
    is scalar @{ $sth->fetch }, 4, 'wider again';
    is $bound, 2, 'still bound';
};

subtest '$Quor::rows asks the table' => sub {
    my $dbh = Quor->connect('quor:SQLite:dbname=:memory:', undef, undef, { RaiseError => 1 });
    $dbh->do('CREATE TABLE t (a)');
    my $sth = $dbh->prepare('INSERT INTO t VALUES (?)');
    $sth->execute(7);
    is $Quor::rows, 1, 'the rows the last execute changed';
};

done_testing;
