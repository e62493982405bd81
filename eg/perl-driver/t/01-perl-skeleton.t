use strict;
use warnings;

use Test::More;
use Quor;

my $dbh = Quor->connect('quor:PerlSkeleton:', undef, undef, { RaiseError => 1, PrintError => 0 });
ok $dbh, 'connects';
ok $dbh->{Active}, 'and the database handle is Active';

is_deeply $dbh->selectall_arrayref('COUNT 3'), [ [ 1, 1 ], [ 2, 4 ], [ 3, 9 ] ],
    'rows from fetch';

subtest 'a statement, its columns and its end' => sub {
    my $sth = $dbh->prepare('COUNT 2');
    is $sth->{NUM_OF_FIELDS}, 2, 'NUM_OF_FIELDS';
    is_deeply $sth->{NAME}, [qw(n square)], 'NAME';
    is $sth->execute, 2, 'execute gives the row count';
    ok $sth->{Active}, 'Active while rows remain';
    $sth->bind_columns(\my ($n, $square));
    ok $sth->fetch, 'a row';
    is "$n,$square", '1,1', 'into the bound variables';
    ok $sth->fetch, 'another';
    ok !$sth->fetch, 'then the end';
    ok !$sth->{Active}, 'and no longer Active';
    is $sth->rows, 2, 'rows counts the rows handed out';
};

subtest 'errors' => sub {
    ok !eval { $dbh->prepare('SELECT 1'); 1 }, 'an unknown statement dies under RaiseError';
    like $@, qr/syntax error in 'SELECT 1'/, 'with the message';
    is $dbh->err, 1, 'err';
    is $dbh->state, '42000', 'state';
    ok !eval { $dbh->{AutoCommit} = 0; 1 }, 'AutoCommit cannot be turned off';
};

subtest 'a statement dropped before its end' => sub {
    my @warnings;
    local $SIG{__WARN__} = sub { push @warnings, @_ };
    {
        my $sth = $dbh->prepare('COUNT 5');
        $sth->execute;
        $sth->fetch;
    }
    is_deeply \@warnings, [], 'goes quietly';
};

ok $dbh->disconnect, 'disconnects';
ok !$dbh->{Active}, 'and is no longer Active';

done_testing;
