use strict;
use warnings;

# Perl callbacks of Quord::SQLite leak nothing: no scalar (Test::LeakTrace)
# on any path, the dying ones included, and no memory over 100,000 calls
# of each kind (the process's resident size).

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorSQLite qw(mem_dbh fill);
use QuorTest qw(memory_held_back);

use Test::More;
use Quor;

BEGIN {
    eval { require Test::LeakTrace; Test::LeakTrace->import; 1 }
        or plan skip_all => 'Test::LeakTrace is not installed (Debian: libtest-leaktrace-perl)';
}

my $dbh = mem_dbh();
fill($dbh, 'CREATE TABLE t (x INTEGER, s TEXT)', map { [ $_, "s\x{263A}$_" ] } 1 .. 100);
$dbh->func('f', 1, sub { $_[0] + 1 }, 'sqlite_create_function');
$dbh->func('fdie', 1, sub { die "no\n" }, 'sqlite_create_function');
$dbh->func('fblob', 1, sub { \"bytes" }, 'sqlite_create_function');
$dbh->func('agg', 1, { init => sub { [] }, step => sub { push @{ $_[0] }, $_[1]; $_[0] },
                       final => sub { scalar @{ $_[0] } } }, 'sqlite_create_aggregate');
$dbh->func('win', 1, { init => sub { 0 }, step => sub { $_[0] + $_[1] }, inverse => sub { $_[0] - $_[1] },
                       value => sub { $_[0] } }, 'sqlite_create_aggregate');
$dbh->func('aggdie', 1, { step => sub { die "no\n" } }, 'sqlite_create_aggregate');
$dbh->func('mine', sub { $_[0] cmp $_[1] }, 'sqlite_create_collation');
$dbh->func('minedie', sub { die "no\n" }, 'sqlite_create_collation');
$dbh->func('reenter', 0, sub { $dbh->do('SELECT 1') }, 'sqlite_create_function');
my $updates = 0;
$dbh->func(sub { ++$updates }, 'sqlite_update_hook');

my $window = 'SELECT win(x) OVER (ORDER BY x ROWS 2 PRECEDING) FROM t';
my @cases = (
    [ 'scalar function',   sub { $dbh->selectall_arrayref('SELECT f(x), fblob(s) FROM t') } ],
    [ 'function that dies', sub { $dbh->selectall_arrayref('SELECT fdie(x) FROM t') } ],
    [ 'aggregate',          sub { $dbh->selectall_arrayref('SELECT agg(s) FROM t GROUP BY x % 7') } ],
    [ 'window',             sub { $dbh->selectall_arrayref($window) } ],
    [ 'aggregate that dies', sub { $dbh->selectall_arrayref('SELECT aggdie(x) FROM t') } ],
    [ 'abandoned aggregate', sub { my $sth = $dbh->prepare($window); $sth->execute; $sth->fetch; $sth->finish } ],
    [ 'collation',          sub { $dbh->selectall_arrayref('SELECT s FROM t ORDER BY s COLLATE mine') } ],
    [ 'collation that dies', sub { eval { $dbh->selectall_arrayref('SELECT s FROM t ORDER BY s COLLATE minedie') } } ],
    [ 're-entry refused',   sub { $dbh->selectall_arrayref('SELECT reenter()') } ],
    [ 'update hook',        sub { $dbh->do('UPDATE t SET x = x') } ],
    [ 'registering and replacing', sub {
        my $h = mem_dbh();
        $h->func('g', 0, sub { 1 }, 'sqlite_create_function');
        $h->func('g', 0, sub { 2 }, 'sqlite_create_function');
        $h->func('c', sub { 0 }, 'sqlite_create_collation');
        $h->func(sub { 0 }, 'sqlite_commit_hook');
        $h->func(sub { 0 }, 'sqlite_commit_hook');
        $h->selectrow_array('SELECT g()');
        $h->disconnect;
    } ],
    [ 'backup and serialize', sub {
        my $h = mem_dbh();
        $dbh->func($h, pages => 1, progress => sub { 1 }, 'sqlite_backup_to');
        $h->func($dbh->func('sqlite_serialize'), 'sqlite_deserialize');
    } ],
    [ 'blob', sub {
        my $b = $dbh->func('t', 's', 1, 'sqlite_blob_open');
        $b->read(0, 3);
    } ],
);

for my $case (@cases) {
    my ($name, $code) = @$case;
    $code->();
    no_leaks_ok(sub { $code->() }, $name);
}

# Resident size over 100,000 calls of each kind, after a first round has
# grown what is grown once.
SKIP: {
    open my $statm, '<', '/proc/self/statm' or skip 'no /proc/self/statm', 1;
    skip 'freed memory is held back by the sanitizer or valgrind', 1 if memory_held_back();
    close $statm;
    my $rss = sub { open my $fh, '<', '/proc/self/statm' or die; my (undef, $pages) = split ' ', <$fh>; $pages * 4 };
    $dbh->do('DELETE FROM t');
    fill($dbh, 'CREATE TABLE big (x INTEGER, s TEXT)', map { [ $_, "s$_" ] } 1 .. 1000);
    my $round = sub {
        $dbh->selectall_arrayref('SELECT f(x), fblob(s) FROM big') for 1 .. 100;
        $dbh->selectall_arrayref('SELECT agg(s) FROM big') for 1 .. 100;
        $dbh->selectall_arrayref('SELECT win(x) OVER (ORDER BY x ROWS 2 PRECEDING) FROM big') for 1 .. 100;
        $dbh->selectall_arrayref('SELECT fdie(x) FROM big') for 1 .. 100;
        $dbh->selectall_arrayref('SELECT s FROM big ORDER BY s COLLATE mine') for 1 .. 10;
    };
    $round->();
    my $before = $rss->();
    $round->();
    my $grew = $rss->() - $before;
    cmp_ok $grew, '<', 2048, "100,000 calls of each callback grow the process by less than 2 MB (grew $grew kB)";
}

done_testing;
