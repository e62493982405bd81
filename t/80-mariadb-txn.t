use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest qw(collect_warnings);
use QuorMariaDBServer qw(mariadb_connect);

use POSIX ();
use Test::More;
use Quor;

my $dbh = mariadb_connect();
my $other = mariadb_connect();
$dbh->do('CREATE TABLE t (id INT PRIMARY KEY, v INT) ENGINE=InnoDB');

sub count { return scalar $other->selectrow_array('SELECT COUNT(*) FROM t') }

subtest 'AutoCommit off: commit and rollback' => sub {
    $dbh->{AutoCommit} = 0;
    is $dbh->selectrow_array('SELECT @@autocommit'), 0, 'the server\'s autocommit follows';
    $dbh->do('INSERT INTO t VALUES (1, 1)');
    ok $dbh->{mariadb_in_transaction}, 'a transaction is open';
    is count(), 0, 'not seen by another connection';
    ok $dbh->commit, 'commit';
    is count(), 1, 'seen after';
    $dbh->prepare('INSERT INTO t VALUES (?, ?)')->execute(2, 2);
    ok $dbh->rollback, 'rollback';
    is count(), 1, 'the insert is gone';
    $dbh->do('INSERT INTO t VALUES (3, 3)');
    $dbh->{AutoCommit} = 1;
    is count(), 2, 'turning AutoCommit on commits';
    is $dbh->selectrow_array('SELECT @@autocommit'), 1, 'the server\'s autocommit follows';
};

subtest 'begin_work' => sub {
    ok $dbh->begin_work, 'begin_work';
    ok !$dbh->{AutoCommit}, 'AutoCommit off';
    $dbh->do('DELETE FROM t');
    ok $dbh->rollback, 'rollback';
    ok $dbh->{AutoCommit}, 'AutoCommit back on';
    is count(), 2, 'nothing deleted';
};

subtest 'commit and rollback with AutoCommit on warn' => sub {
    local $SIG{__WARN__} = collect_warnings(\my @warnings);
    ok $dbh->commit, 'commit';
    like "@warnings", qr/commit ineffective with AutoCommit enabled/, 'warns';
};

subtest 'lock wait timeout and deadlock' => sub {
    my $a = mariadb_connect(AutoCommit => 0);
    my $b = mariadb_connect(AutoCommit => 0);
    $b->do('SET SESSION innodb_lock_wait_timeout = 1');
    $a->do('UPDATE t SET v = 10 WHERE id = 1');
    ok !$b->do('UPDATE t SET v = 20 WHERE id = 1'), 'a lock wait times out';
    is $b->err, 1205, 'as 1205';
    is $b->state, 'HY000', 'HY000';
    like $b->errstr, qr/the transaction is still open/, 'saying the transaction is still open';
    $b->rollback;
    $a->rollback;

    # A deadlock between this process and a child with a connection of its
    # own: each holds a row the other asks for.  The server rolls back one
    # of the two transactions, whichever it picks.
    pipe my $from_child, my $to_parent or die "pipe: $!";
    pipe my $from_parent, my $to_child or die "pipe: $!";
    $_->autoflush(1) for $to_parent, $to_child;
    my $pid = fork // die "fork: $!";
    if (!$pid) {
        close $from_child;
        close $to_child;
        my $c = mariadb_connect(AutoCommit => 0);
        $c->do('UPDATE t SET v = 33 WHERE id = 3');
        print $to_parent "locked\n";
        my $go = <$from_parent>;
        my $ok = $c->do('UPDATE t SET v = 31 WHERE id = 1');
        print $to_parent join("\t", $ok ? 'ok' : ($c->err, $c->state, $c->errstr)), "\n";
        $c->rollback;
        $c->disconnect;
        POSIX::_exit(0);
    }
    close $to_parent;
    close $from_parent;
    is scalar(<$from_child>), "locked\n", 'the child holds row 3';
    $a->do('UPDATE t SET v = 11 WHERE id = 1');
    print $to_child "go\n";
    select undef, undef, undef, 0.5;     # the child now waits for row 1
    my $ok = $a->do('UPDATE t SET v = 13 WHERE id = 3');
    my @mine = $ok ? ('ok') : ($a->err, $a->state, $a->errstr);
    chomp(my $line = <$from_child> // '');
    my @theirs = split /\t/, $line;
    waitpid $pid, 0;
    my ($victim) = grep { $_->[0] ne 'ok' } \@mine, \@theirs;
    ok $victim && ($mine[0] eq 'ok') != ($theirs[0] eq 'ok'), 'exactly one side fails' or diag "@mine | @theirs";
    is $victim->[0], 1213, 'with 1213';
    is $victim->[1], '40001', 'as 40001';
    like $victim->[2], qr/Deadlock.*\(the transaction was rolled back\)/, 'saying the transaction was rolled back';
    $a->rollback;
};

subtest 'disconnect with an open transaction' => sub {
    my $t = mariadb_connect(AutoCommit => 0);
    $t->do('INSERT INTO t VALUES (9, 9)');
    local $SIG{__WARN__} = collect_warnings(\my @warnings);
    ok $t->disconnect, 'disconnect';
    like "@warnings", qr/rolling back the uncommitted transaction/, 'warns';
    is $other->selectrow_array('SELECT COUNT(*) FROM t WHERE id = 9'), 0, 'and rolled back';
    my $quiet = mariadb_connect(AutoCommit => 0);
    $quiet->selectrow_array('SELECT 1');
    @warnings = ();
    $quiet->disconnect;
    is scalar(@warnings), 0, 'nothing to warn about when nothing changed';
};

done_testing;
