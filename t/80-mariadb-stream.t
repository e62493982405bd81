use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest ();
use QuorMariaDBServer qw(mariadb_connect);

use Time::HiRes ();
use Test::More;
use Quor;

my $dbh = mariadb_connect();
$dbh->do('CREATE TABLE s (a INT PRIMARY KEY, b TEXT)');
my $ins = $dbh->prepare('INSERT INTO s VALUES (?, ?)');
$ins->execute($_, 'x' x $_) for 1 .. 300;

subtest 'rows one by one off the connection' => sub {
    my $sth = $dbh->prepare('SELECT a, b FROM s ORDER BY a', { mariadb_use_result => 1 });
    is $sth->{mariadb_use_result}, 1, 'mariadb_use_result';
    my $other = $dbh->prepare('SELECT 1');
    ok $sth->execute, 'execute';
    ok !$dbh->prepare('SELECT 1'), 'prepare is refused while rows arrive';
    ok !$other->execute, 'so is another statement';
    is $other->state, 'HY010', 'as HY010';
    ok !$dbh->do('SELECT 1'), 'and do';
    my ($n, $ok) = (0, 1);
    while (my $row = $sth->fetch) {
        ++$n;
        $ok &&= $row->[0] == $n && $row->[1] eq 'x' x $n;
    }
    is $n, 300, 'every row comes';
    ok $ok, 'each as it went in, the long ones too';
    ok !$sth->{Active}, 'inactive at the end';
    is $dbh->selectrow_array('SELECT 2'), 2, 'the connection is free again';

    $sth->execute;
    $sth->fetch for 1 .. 10;
    ok $sth->finish, 'finish part way';
    is $dbh->selectrow_array('SELECT 3'), 3, 'frees the connection';
    $sth->execute;
    $sth->fetch;
    ok $sth->execute, 'execute again part way';
    is $sth->fetch->[0], 1, 'starts over';
    undef $sth;
    is $dbh->selectrow_array('SELECT 4'), 4, 'destroying it part way frees the connection';
};

subtest 'the first rows come before the last is made' => sub {
    # The last row takes the server two seconds: a buffered result would
    # arrive only after it.  The rows before it fill more than the
    # server's network buffer, which it sends as it fills.
    my $sql = 'SELECT a, b, IF(a = 300, SLEEP(2), 0) FROM s ORDER BY a';
    my $sth = $dbh->prepare($sql, { mariadb_use_result => 1 });
    my $t = Time::HiRes::time();
    $sth->execute;
    my $first = [@{ $sth->fetch }];
    my $streamed = Time::HiRes::time() - $t;
    1 while $sth->fetch;
    my $whole = Time::HiRes::time() - $t;
    is $first->[0], 1, 'the first row';
    cmp_ok $streamed, '<', $whole - 1, 'arrives well before the last';
    my $buffered = $dbh->prepare($sql);
    $t = Time::HiRes::time();
    $buffered->execute;
    cmp_ok Time::HiRes::time() - $t, '>', 1, 'while a buffered result waits for all of them';
};

done_testing;
