#!/usr/bin/perl
# Row fetching against a bare Perl loop, run by hand from the top of a
# built tree:
#
#     perl bench/rows.pl [rows]
#
# Fetches rows of three columns (an integer, a real, a short name) from the
# compiled test driver through fetchrow_arrayref, fetchrow_array and bound
# columns with fetch, and from the pure-Perl driver Quord::Array (a tenth of
# the rows: it is slower and holds its table in memory); each is timed per
# row and set beside a bare loop that assigns the same three values to
# three reused scalars.  Every figure is the best of three runs.  Then the
# peak memory of a compiled fetch of a tenth of the rows and of all of them,
# each in a child process of its own: the rows go through reused scalars,
# so the two should be alike.
#
# The aim for the compiled driver with bound columns is at most 2.5 times
# the bare loop.  Nothing here passes or fails.
use strict;
use warnings;

use FindBin;
use lib map { "$FindBin::Bin/../$_" } qw(blib/lib blib/arch drivers/XSTest/blib/lib drivers/XSTest/blib/arch);
use lib "$FindBin::Bin/lib";
use QuorBench qw(timed keep_best proc_status_kb);
use Quor ();
use Quord::XSTest ();
use Quord::Array ();

my $rows = shift // 1_000_000;
my $array_rows = int($rows / 10) || 1;
my $runs = 3;

# A child: fetch $n compiled rows with bound columns, print the peak RSS.
if (($ENV{QUOR_BENCH_CHILD} // '') =~ /\A(\d+)\z/) {
    my $sth = xs_sth($1);
    $sth->bind_columns(\my ($id, $amount, $name));
    1 while $sth->fetch;
    print proc_status_kb('VmHWM'), "\n";
    exit 0;
}

my @names = qw(zero one two three four five six seven eight nine);

sub xs_sth {
    my ($n) = @_;
    my $dbh = Quor->connect('quor:XSTest:', undef, undef, { RaiseError => 1, PrintError => 0 });
    my $sth = $dbh->prepare("ROWS $n");
    $sth->execute;
    return $sth;
}

my $array_dbh = Quor->connect('quor:Array:', undef, undef, { RaiseError => 1, PrintError => 0 });
$array_dbh->do('CREATE TABLE t (id, amount, name)');
$array_dbh->func('t', [ map { [ $_, $_ + 0.5, $names[$_ % 10] ] } 1 .. $array_rows ], 'array_load');

sub array_sth {
    my $sth = $array_dbh->prepare('SELECT id, amount, name FROM t');
    $sth->execute;
    return $sth;
}

# The loops timed for each driver, given the executed statement.
my @loops = (
    [ fetchrow_arrayref => sub {
        my ($sth) = @_;
        while (my $row = $sth->fetchrow_arrayref) { }
    } ],
    [ fetchrow_array => sub {
        my ($sth) = @_;
        while (my ($id, $amount, $name) = $sth->fetchrow_array) { }
    } ],
    [ 'bound columns, fetch' => sub {
        my ($sth) = @_;
        $sth->bind_columns(\my ($id, $amount, $name));
        while ($sth->fetch) { }
    } ],
);

# Each case: [ name, rows, set-up, timed loop ].  The set-up (prepare,
# execute) is not timed.
my @cases = (
    [ 'bare loop, three assignments', $rows, sub { }, sub {
        my ($id, $amount, $name);
        for my $i (1 .. $rows) { $id = $i; $amount = $i + 0.5; $name = $names[$i % 10] }
    } ],
    map {
        my ($driver, $n, $setup) = @$_;
        map { [ "$driver: $_->[0]", $n, $setup, $_->[1] ] } @loops;
    } [ compiled => $rows, \&xs_sth ], [ 'Quord::Array' => $array_rows, \&array_sth ],
);

my %per_row;
for my $run (1 .. $runs) {
    for my $case (@cases) {
        my ($name, $n, $setup, $loop) = @$case;
        my $arg = $setup->($n);
        keep_best(\%per_row, $name, timed(sub { $loop->($arg) }) / $n * 1e9);
    }
}

my $bare = $per_row{ $cases[0][0] };
printf "%-38s %10s %10s %8s\n", 'rows of (int, real, name)', 'rows', 'ns/row', 'x bare';
for my $case (@cases) {
    my ($name, $n) = @$case;
    printf "%-38s %10d %10.1f %8.2f\n", $name, $n, $per_row{$name}, $per_row{$name} / $bare;
}
printf "\naim: compiled, bound columns, fetch <= 2.50 x bare; measured %.2f\n",
    $per_row{'compiled: bound columns, fetch'} / $bare;

# Peak memory, each size in a fresh perl.
my @peaks;
for my $n ($array_rows < $rows ? int($rows / 10) : $rows, $rows) {
    local $ENV{QUOR_BENCH_CHILD} = $n;
    chomp(my $kb = `$^X $0 2>&1`);
    push @peaks, [ $n, $kb ];
}
printf "\npeak RSS (VmHWM), compiled fetch with bound columns, one process each:\n";
printf "%10d rows: %8s kB\n", @$_ for @peaks;
printf "ratio %.3f (alike within 5%%: %s)\n", $peaks[1][1] / $peaks[0][1],
    abs($peaks[1][1] / $peaks[0][1] - 1) <= 0.05 ? 'yes' : 'no';
