use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest ();
use QuorSQLite qw(mem_dbh fill);

use Test::More;
use Quor;

BEGIN {
    eval { require Test::LeakTrace; Test::LeakTrace->import; 1 }
        or plan skip_all => 'Test::LeakTrace is not installed (Debian: libtest-leaktrace-perl)';
}

# Each case runs once before it is measured, so that what is made once per
# process (the driver handle, Carp, method caches) is not counted.
my $dbh = mem_dbh();
fill($dbh, 'CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, score REAL, data BLOB)',
     map { [ $_, "name $_ \x{263A}", $_ / 3, "\0$_" ] } 1 .. 20);

my @cases = (
    [ 'prepare, execute and fetch', sub {
        for my $form (qw(fetch fetchrow_arrayref fetchrow_array)) {
            my $sth = $dbh->prepare('SELECT * FROM t WHERE id > ?');
            $sth->execute(5);
            1 while $sth->$form;
        }
    } ],
    [ 'a loop left early', sub {
        my $sth = $dbh->prepare('SELECT * FROM t');
        $sth->execute;
        $sth->fetch for 1 .. 3;
    } ],
    [ 'bound columns', sub {
        my $sth = $dbh->prepare('SELECT id, name FROM t');
        $sth->execute;
        my ($id, $name);
        $sth->bind_columns(\$id, \$name);
        1 while $sth->fetch;
    } ],
    [ 'fetchall_arrayref and select helpers', sub {
        my $sth = $dbh->prepare('SELECT * FROM t');
        $sth->execute;
        my $all = $sth->fetchall_arrayref;
        $sth->execute;
        $all = $sth->fetchall_arrayref([1, -1], 5);
        $all = $dbh->selectall_arrayref('SELECT * FROM t', { Slice => {} });
    } ],
    [ 'inserts with bind_param', sub {
        my $sth = $dbh->prepare('INSERT INTO t (name, score, data) VALUES (?, ?, ?)');
        $sth->bind_param(1, "x\x{E9}");
        $sth->bind_param(2, '1.5', Quor::SQL_DOUBLE());
        $sth->bind_param(3, "\0\xFF", Quor::SQL_LONGVARBINARY());
        $sth->execute;
        $sth->execute('y', 2, "\0");
        $dbh->do('DELETE FROM t WHERE id > 20');
    } ],
    [ 'errors', sub {
        my $sth = $dbh->prepare('SELECT * FROM nosuch');
        $sth = $dbh->prepare('INSERT INTO t (id) VALUES (?)');
        $sth->execute(1);
        $sth->execute(1, 2);
        $sth = $dbh->prepare('SELECT 1');
        $sth->fetch;
    } ],
    [ 'transactions', sub {
        $dbh->begin_work;
        $dbh->do('UPDATE t SET score = score + 1');
        $dbh->rollback;
    } ],
    [ 'connect, use and disconnect', sub {
        my $other = mem_dbh();
        my $sth = $other->prepare('SELECT 1 UNION ALL SELECT 2');
        $sth->execute;
        $sth->fetch;
        $other->disconnect;
        $sth->fetch;
    } ],
    [ 'a statement outliving its database handle', sub {
        my $sth = mem_dbh()->prepare('SELECT 1');
        $sth->execute;
        $sth->fetch;
    } ],
);

for my $case (@cases) {
    my ($name, $code) = @$case;
    $code->();
    no_leaks_ok(sub { $code->() }, $name);
}

done_testing;
