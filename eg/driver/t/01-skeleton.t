use strict;
use warnings;

# What the compiled half does: reading the statement, keeping its state in
# the handle's block, making rows into the field buffer array, refusing
# handles of other classes, and releasing the block.

use Test::More;
use Quor;

my $dbh = Quor->connect('quor:Skeleton:', undef, undef, { RaiseError => 1, PrintError => 0 });

is_deeply $dbh->selectall_arrayref('COUNT 3'), [ [ 1, 1 ], [ 2, 4 ], [ 3, 9 ] ], 'rows from the compiled fetch';
is_deeply $dbh->selectall_arrayref("  count\t2 "), [ [ 1, 1 ], [ 2, 4 ] ], 'in any case, with spaces around';

subtest 'the statement, from prepare to its last row' => sub {
    my $sth = $dbh->prepare('COUNT 2');
    ok !$sth->fetch, 'no rows before execute';
    is $sth->execute, 2, 'execute gives the row count read at prepare';
    ok $sth->{Active}, 'Active while rows remain';
    $sth->bind_columns(\my ($n, $square));
    ok $sth->fetch, 'a row';
    is "$n,$square", '1,1', 'written into the bound variables';
    ok $sth->fetch && !$sth->fetch, 'another, then the end';
    ok !$sth->{Active}, 'and no longer Active';
    is $sth->rows, 2, 'rows counts the rows handed out';
    $sth->execute;
    ok $sth->fetch && "$n,$square" eq '1,1', 'execute again starts from the first row';

    my $none = $dbh->prepare('COUNT 0');
    is $none->execute, '0E0', 'no rows: true, but zero';
    ok !$none->{Active} && !$none->fetch, 'not Active, nothing to fetch';
};

subtest 'statements the database does not know' => sub {
    # The last: rows whose square would not fit in an integer.
    for my $text ('SELECT 1', 'COUNT', 'COUNT -1', 'COUNT 1x', 'COUNTS 1', "COUNT 1\0", "COUNT \x{663}",
                  'COUNT 99999999999999999999999', 'COUNT ' . (int(sqrt(~0 >> 1)) + 1), '') {
        (my $shown = $text) =~ s/([^ -~])/sprintf '\\x{%x}', ord $1/ge;
        ok !eval { $dbh->prepare($text); 1 }, "refused: '$shown'";
        is $dbh->state, '42000', 'as a syntax error';
    }
    like $@, qr/syntax error in ''/, 'naming the text';
    my $sth = $dbh->prepare('COUNT 1');
    ok !eval { $sth->execute(1); 1 }, 'execute with parameters fails';
    is $sth->state, '07001', 'COUNT takes none';
};

subtest "another class's handle" => sub {
    # The operations are reached through the driver's table only, which
    # the core consults for this driver's own handles: there is no
    # function to call by name with another driver's handle.
    for my $function (qw(_prepare _execute fetch DESTROY)) {
        ok !defined &{"Quord::Skeleton::st::$function"}, "no Quord::Skeleton::st::$function to call";
    }
    my $other = Quor->connect('quor:Array:', undef, undef, { RaiseError => 1, PrintError => 0 });
    $other->do('CREATE TABLE t (a)');
    $other->do('INSERT INTO t VALUES (?)', undef, 7);
    is_deeply $other->selectall_arrayref('SELECT a FROM t'), [ [7] ], "another driver's statements go their own way";
};

subtest 'a statement dropped before its last row' => sub {
    my $sth = $dbh->prepare('COUNT 5');
    $sth->execute;
    $sth->fetch;
    is $dbh->{ActiveKids}, 1, 'is Active until then';
    my @warnings;
    local $SIG{__WARN__} = sub { push @warnings, @_ };
    undef $sth;
    is $dbh->{ActiveKids}, 0, 'its DESTROY switches Active off';
    is_deeply \@warnings, [], 'quietly';
};

ok !eval { $dbh->{AutoCommit} = 0; 1 }, 'AutoCommit cannot be turned off: there are no transactions';
ok $dbh->disconnect, 'disconnects';

done_testing;
