#!/usr/bin/perl
# bench/profile.pl - what profiling costs, side by side in one run, on the
# two SQLite cases where the dispatcher's share is largest: per-row insert
# (execute per row in one transaction) and the bound-column fetch loop.
#
#   perl Makefile.PL && make
#   perl -Mblib bench/profile.pl [ROWS [ROUNDS]]
#
# Each round runs every configuration once, in turn (in an order that
# turns), on a fresh in-memory database, so that a slow moment of the
# machine hits each alike; the
# figures are the process's CPU time per row, medians over the rounds
# (default 7).
#
#   off          no handle of the process is watched: the dispatcher's one
#                test and nothing else
#   other        another connection is profiled; this one is not
#   Profile      this connection is profiled (Profile => 1)
#   Slow         this connection has a SlowThreshold (never reached)
#
# Target: Profile costs at most 15% more than off (ratio <= 1.15).  The
# cost when off is judged against bench/dispatch.pl and bench/sqlite.pl
# run before and after the change (within their noise).
use strict;
use warnings;

use List::Util qw(min);
use FindBin;
use lib "$FindBin::Bin/lib";
use QuorBench qw(cpu_timed median fetch_bound);

use Quor;

my $rows   = shift // 100_000;
my $rounds = shift // 7;

my @configs = (
    [ off     => {} ],
    [ other   => {}, 1 ],
    [ Profile => { Profile => 1 } ],
    [ Slow    => { SlowThreshold => 1000 } ],
);

my %times;      # config => case => [seconds per round]

sub round {
    my ($name, $attr, $with_other) = @_;
    my $other = $with_other && Quor->connect('quor:SQLite::memory:', undef, undef, { RaiseError => 1, Profile => 1 });
    my $dbh = Quor->connect('quor:SQLite::memory:', undef, undef, { RaiseError => 1, %$attr });
    $dbh->do('CREATE TABLE t (i INTEGER, r REAL, s TEXT)');
    my $ins = $dbh->prepare('INSERT INTO t VALUES (?, ?, ?)');
    push @{ $times{$name}{insert} }, cpu_timed(sub {
        $dbh->begin_work;
        $ins->execute($_, $_ * 0.5, "row-$_") for 0 .. $rows - 1;
        $dbh->commit;
    });
    my $sel = $dbh->prepare('SELECT i, r, s FROM t');
    push @{ $times{$name}{bound} }, cpu_timed(sub { fetch_bound($sel, $rows) });
    if ($attr->{Profile}) {
        my %count = map { ("$_->{method} $_->{statement}" => $_->{count}) } @{ $dbh->profile_data };
        die "the profile missed executes\n" unless $count{'execute INSERT INTO t VALUES (?, ?, ?)'} == $rows;
        die "the profile missed fetches\n" unless $count{'fetch SELECT i, r, s FROM t'} == $rows + 1;
    }
    $other->profile_data if $other;     # read: not reported when the run ends
    $dbh->disconnect;
}

# The order turns from round to round: none is always first.
for my $r (0 .. $rounds - 1) {
    round(@{ $configs[($r + $_) % @configs] }) for 0 .. $#configs;
}

printf "%d rows, CPU time per row: median of %d rounds (best in brackets)\n\n", $rows, $rounds;
printf "%-26s %17s %17s %17s %17s\n", '', map { "$_->[0] ns" } @configs;
for my $case ([ insert => 'insert: execute per row' ], [ bound => 'fetch: bound columns' ]) {
    my ($key, $label) = @$case;
    my %ns   = map { ($_->[0] => median(@{ $times{ $_->[0] }{$key} }) / $rows * 1e9) } @configs;
    my %best = map { ($_->[0] => min(@{ $times{ $_->[0] }{$key} }) / $rows * 1e9) } @configs;
    printf "%-26s %s\n", $label, join ' ', map { sprintf '%8.1f (%6.1f)', $ns{ $_->[0] }, $best{ $_->[0] } } @configs;
    printf "%-26s %s", '  ratio to off', ' ' x 18;
    print join(' ', map { sprintf '%8.2fx (%5.2fx)', $ns{ $_->[0] } / $ns{off}, $best{ $_->[0] } / $best{off} }
        @configs[1 .. $#configs]);
    printf "   Profile target <= 1.15x: %s\n", $ns{Profile} / $ns{off} <= 1.15 ? 'met' : 'MISSED';
}
