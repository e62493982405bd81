#!/usr/bin/perl
# quor.pl - the Quor peer of bench/peers/run.pl: one workload per process.
#   perl -Mblib bench/peers/quor.pl CASE FILE ROWS COUNT
# prints "CASE CPU_SECONDS WALL_SECONDS [MEMORY_GROWTH_KB]".
use strict;
use warnings;
use Time::HiRes qw(clock_gettime CLOCK_PROCESS_CPUTIME_ID);
use FindBin;
use lib "$FindBin::Bin/../lib";
use QuorBench qw(proc_status_kb);
use Quor;

my ($case, $file, $rows, $count) = @ARGV;
$count //= $rows;
my %in_memory = map { $_ => 1 } qw(insert_mem batch do_repeat);
my $writes = $in_memory{$case} || $case eq 'insert_wal';
my $dbh = Quor->connect('quor:SQLite:dbname=' . ($in_memory{$case} ? ':memory:' : $file),
    undef, undef, { RaiseError => 1 });
if ($writes) {
    $dbh->do('PRAGMA journal_mode = WAL'), $dbh->do('PRAGMA synchronous = NORMAL') if $case eq 'insert_wal';
    $dbh->do('CREATE TABLE t (i INTEGER PRIMARY KEY, r REAL, s TEXT)');
} else {
    $dbh->do('PRAGMA locking_mode = EXCLUSIVE');
    $dbh->do('PRAGMA mmap_size = 1073741824') unless $case eq 'fetchall';
}

my (@i, @r, @s);
if ($case eq 'batch') {
    @i = 0 .. $rows - 1;
    @r = map { $_ * 0.5 } @i;
    @s = map { "row-$_" } @i;
}
$dbh->do('CREATE TABLE k (i INTEGER PRIMARY KEY, v)'), $dbh->do('INSERT INTO k VALUES (1, 0)') if $case eq 'do_repeat';
my $rss0 = proc_status_kb('VmRSS');

my ($cpu0, $wall0) = (clock_gettime(CLOCK_PROCESS_CPUTIME_ID), Time::HiRes::time());
my $keep;
if ($case eq 'insert_mem' || $case eq 'insert_wal') {
    my $ins = $dbh->prepare('INSERT INTO t VALUES (?, ?, ?)');
    $dbh->begin_work;
    $ins->execute($_, $_ * 0.5, "row-$_") for 0 .. $rows - 1;
    $dbh->commit;
} elsif ($case eq 'batch') {
    my $ins = $dbh->prepare('INSERT INTO t VALUES (?, ?, ?)');
    $dbh->begin_work;
    $ins->execute_array({}, \@i, \@r, \@s);
    $dbh->commit;
} elsif ($case eq 'iterate') {
    my $sel = $dbh->prepare('SELECT i, r, s FROM t');
    $sel->execute;
    $sel->bind_columns(\my ($i, $r, $s));
    1 while $sel->fetch;
} elsif ($case eq 'fetchall') {
    $keep = $dbh->selectall_arrayref('SELECT i, r, s FROM t');
    die "fetched " . @$keep . " rows\n" unless @$keep == $rows;
} elsif ($case eq 'lookup') {
    my $sel = $dbh->prepare('SELECT s FROM t WHERE i = ?');
    for my $k (0 .. $count - 1) {
        my $s = $dbh->selectrow_array($sel, undef, ($k * 7919) % $rows);
    }
} elsif ($case eq 'do_repeat') {
    $dbh->do('UPDATE k SET v = v + 1 WHERE i = 1') for 1 .. $count;
} elsif ($case eq 'oneoff') {
    for my $k (0 .. $count - 1) {
        my $sth = $dbh->prepare('SELECT s, r FROM t WHERE i = ' . ($k * 7919) % $rows);
        $sth->execute;
        while (my $row = $sth->fetchrow_arrayref) { }
    }
} elsif ($case eq 'oneoff_call') {
    # The same texts through the one-call method: no statement handle.
    my $all = $dbh->selectall_arrayref('SELECT s, r FROM t WHERE i = ' . ($_ * 7919) % $rows) for 0 .. $count - 1;
} else {
    die "unknown case $case\n";
}
my ($cpu, $wall) = (clock_gettime(CLOCK_PROCESS_CPUTIME_ID) - $cpu0, Time::HiRes::time() - $wall0);
printf "%s %.6f %.6f%s\n", $case, $cpu, $wall, $case eq 'fetchall' ? ' ' . (proc_status_kb('VmHWM') - $rss0) : '';
