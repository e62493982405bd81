#!/usr/bin/perl
# bench/callgrind.pl - instructions per execute, per fetched row, per
# statement handle built and destroyed and per dispatched call on
# Quord::SQLite, counted by valgrind's callgrind (apt-get install valgrind):
# each case runs twice, with N and with N + 10000 operations, and the
# difference over 10000 is the figure, so start-up and set-up cancel out.
#
#   perl Makefile.PL && make
#   perl -Mblib bench/callgrind.pl [CASE ...]
#
# Cases: execute, execute_temp (a new value per row), fetch, fetchrow_array,
# bound (fetch into bound columns), prepare (a statement handle built and
# destroyed: prepare of a text the driver's statement cache holds), lookup
# (selectrow_array on a prepared handle), oneoff (prepare, execute, fetch of
# a distinct text each time), rows (a dispatched $sth->rows).
use strict;
use warnings;
use File::Temp ();

if (@ARGV && $ARGV[0] eq '--run') {
    my (undef, $case, $n) = @ARGV;
    require Quor;
    my $dbh = Quor->connect('quor:SQLite:dbname=:memory:', undef, undef, { RaiseError => 1 });
    $dbh->do('CREATE TABLE t (a INTEGER, b TEXT, c REAL)');
    if ($case eq 'prepare') {
        $dbh->prepare('SELECT a, b, c FROM t WHERE a = ?') for 1 .. $n;
    } elsif ($case eq 'rows') {
        my $sth = $dbh->prepare('SELECT a FROM t');
        my $rows;
        $rows = $sth->rows for 1 .. $n;
    } elsif ($case eq 'lookup') {
        $dbh->do("INSERT INTO t VALUES ($_, 'text', 1.5)") for 1 .. 100;
        my $sel = $dbh->prepare('SELECT b FROM t WHERE a = ?');
        my $b;
        $b = $dbh->selectrow_array($sel, undef, $_ % 100 + 1) for 1 .. $n;
    } elsif ($case eq 'oneoff') {
        $dbh->do("INSERT INTO t VALUES ($_, 'text', 1.5)") for 1 .. 100;
        for my $k (1 .. $n) {
            my $sth = $dbh->prepare('SELECT b, c FROM t WHERE a = ' . $k % 100);
            $sth->execute;
            while (my $row = $sth->fetchrow_arrayref) {}
        }
    } elsif ($case eq 'execute') {
        my $sth = $dbh->prepare('INSERT INTO t VALUES (?, ?, ?)');
        my ($a, $b, $c) = (1, 'text', 1.5);
        $sth->execute($a, $b, $c) for 1 .. $n;
    } elsif ($case eq 'execute_temp') {
        my $sth = $dbh->prepare('INSERT INTO t VALUES (?, ?, ?)');
        $sth->execute($_, "p$_", 1.5) for 1 .. $n;
    } else {
        $dbh->do('BEGIN');
        my $ins = $dbh->prepare('INSERT INTO t VALUES (?, ?, ?)');
        $ins->execute($_, 'text', 1.5) for 1 .. 20000;
        $dbh->do('COMMIT');
        my $sth = $dbh->prepare("SELECT a, b, c FROM t LIMIT $n");
        $sth->execute;
        if ($case eq 'fetch') {
            while (my $row = $sth->fetch) {}
        } elsif ($case eq 'bound') {
            $sth->bind_columns(\my ($a, $b, $c));
            1 while $sth->fetch;
        } else {
            while (my @row = $sth->fetchrow_array) {}
        }
    }
    exit 0;
}

my $dir = File::Temp->newdir;
my @inc = map { "-I$_" } @INC;
sub instructions {
    my ($case, $n) = @_;
    my $out = "$dir/cg.$case.$n";
    system('valgrind', '--tool=callgrind', "--callgrind-out-file=$out", '-q',
           $^X, @inc, $0, '--run', $case, $n) == 0 or die "valgrind failed\n";
    open my $fh, '<', $out or die "$out: $!";
    while (<$fh>) { return $1 if /^summary:\s+(\d+)/ }
    die "no summary in $out\n";
}
my %unit = (execute => 'execute', execute_temp => 'execute', prepare => 'handle built and destroyed',
            lookup => 'lookup', oneoff => 'prepare, execute, fetch', rows => 'call');
for my $case (@ARGV ? @ARGV : qw(execute execute_temp fetch fetchrow_array bound prepare lookup oneoff rows)) {
    my $small = instructions($case, 1000);
    my $large = instructions($case, 11000);
    printf "%-16s %8.0f instructions per %s\n", $case, ($large - $small) / 10000, $unit{$case} // 'row';
}
