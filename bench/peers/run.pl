#!/usr/bin/perl
# bench/peers/run.pl - Quor with Quord::SQLite beside the other SQLite
# bindings, on the same workloads, against the C floor (floor.cpp), all on
# this machine's libsqlite3 except better-sqlite3, which brings its own.
#
#   perl Makefile.PL && make
#   perl bench/peers/run.pl [ROWS [ROUNDS [LOOKUPS]]]      (1000000 3 200000)
#
# QUOR_BENCH_BASE=DIR adds a column for the Quor built in DIR (another
# checkout, built with perl Makefile.PL && make there), run beside this one
# in the same rounds: a before-and-after on the same machine and load.
#
# Builds what is missing first: the floor (g++ -lsqlite3), APSW
# (apt-get install -y python3-apsw, run as root) and better-sqlite3 12.11.1
# (npm install --ignore-scripts better-sqlite3@12.11.1 node-gyp in
# bench/peers/node, which git ignores, then npx node-gyp rebuild --release
# --nodedir=/usr in its folder: prebuilt downloads do not work here).  A
# peer that cannot be had is reported as missing.
#
# Every workload runs in a process of its own, one peer after the other,
# case by case, for ROUNDS rounds, so that the machine's drift falls on all
# of them alike.  CPU time (user + system of the timed part) is the figure
# compared; wall time is shown beside it.  Medians of the rounds, best in
# brackets; ratios are CPU medians over the floor's.  "fetchall" also
# prints the peak resident memory a fresh process gains fetching every row
# into a list (VmHWM less the resident size before).
use strict;
use warnings;

use File::Basename ();
use File::Path ();
use File::Spec ();
use File::Temp ();
use List::Util qw(min sum);
use FindBin;
use lib "$FindBin::Bin/../lib";
use QuorBench qw(median build_better_sqlite3);

my $rows    = shift // 1_000_000;
my $rounds  = shift // 3;
my $lookups = shift // 200_000;
my $oneoffs = int($lookups / 10) || 1;

my $here = File::Basename::dirname(File::Spec->rel2abs(__FILE__));
my $top  = File::Spec->catdir($here, File::Spec->updir, File::Spec->updir);
my $tmp  = File::Temp->newdir;
my $build = File::Spec->catdir($here, 'build');
File::Path::make_path($build);

-e "$top/blib/arch/auto/Quord/SQLite/SQLite.so"
    or die "Build Quor first: perl Makefile.PL && make\n";

# --- peers ---------------------------------------------------------------
my $python = -x '/usr/bin/python3' ? '/usr/bin/python3' : 'python3';   # Debian's, where APSW installs
my %missing;

my $floor = "$build/floor";
if (!-x $floor || -M $floor > -M "$here/floor.cpp") {
    system('g++', '-O2', '-o', $floor, "$here/floor.cpp", '-lsqlite3') == 0 or die "building the floor failed\n";
}

sub python_has { return system("$python -c 'import $_[0]' >/dev/null 2>&1") == 0 }

$missing{'Python sqlite3'} = 'no sqlite3 module' unless python_has('sqlite3');
unless (python_has('apsw')) {
    system('apt-get install -y python3-apsw >/dev/null 2>&1') if $> == 0;
    $missing{APSW} = 'python3-apsw not installed (apt-get install -y python3-apsw)' unless python_has('apsw');
}

$missing{'better-sqlite3'} = 'npm install or node-gyp rebuild failed' unless build_better_sqlite3("$here/node");

my @peers = (
    [ 'C floor',        [ $floor ] ],
    [ 'Quor',           [ $^X, "-I$top/blib/lib", "-I$top/blib/arch", "$here/quor.pl" ] ],
    ($ENV{QUOR_BENCH_BASE}
        ? [ 'Quor (base)', [ $^X, map({ "-I$ENV{QUOR_BENCH_BASE}/$_" } qw(blib/lib blib/arch)), "$here/quor.pl" ] ]
        : ()),
    [ 'Python sqlite3', [ $python, "$here/py.py", 'sqlite3' ] ],
    [ 'APSW',           [ $python, "$here/py.py", 'apsw' ] ],
    [ 'better-sqlite3', [ 'node', "$here/bsq.js" ] ],
);
@peers = grep { !$missing{ $_->[0] } } @peers;

# --- workloads -----------------------------------------------------------
my @cases = (
    # name, label, units of work
    [ insert_mem => 'insert per row, in a transaction, memory', $rows ],
    [ insert_wal => 'insert per row, in a transaction, WAL file', $rows ],
    [ batch      => 'batch insert',                               $rows ],
    [ iterate    => 'iterate rows, every column',                 $rows ],
    [ fetchall   => 'fetch all rows into a list',                 $rows ],
    [ lookup     => 'point lookup by primary key',                $lookups ],
    [ do_repeat  => 'the same statement text, repeated',          $lookups ],
    [ oneoff     => 'prepare, execute, fetch: distinct texts',    $oneoffs ],
    # Quor only: the same through selectall_arrayref, with no handle.
    [ oneoff_call => '  the same, one call (Quor only)',           $oneoffs, [ 'C floor', 'Quor', 'Quor (base)' ] ],
);

my $table = "$tmp/t.db";
system($floor, 'build', $table, $rows) == 0 or die "building the table failed\n";

my %got;    # {case}{peer} = [ [cpu, wall, mem], ... ]
for my $round (1 .. $rounds) {
    for my $c (@cases) {
        my ($case, undef, $count, $only) = @$c;
        # Take turns: a different peer goes first each round.
        my @order = map { $peers[ ($_ + $round) % @peers ] } 0 .. $#peers;
        @order = grep { my $p = $_->[0]; grep { $_ eq $p } @$only } @order if $only;
        for my $p (@order) {
            my ($peer, $cmd) = @$p;
            my $file = $case eq 'insert_wal' ? "$tmp/w.db" : $table;
            unlink glob "$tmp/w.db*";
            my $out = `@{[ join ' ', map { "'$_'" } @$cmd ]} $case '$file' $rows $count 2>&1`;
            if ($? || $out !~ /\A\Q$case\E (\S+) (\S+)(?: (\S+))?/m) {
                warn "$peer $case failed: $out";
                next;
            }
            push @{ $got{$case}{$peer} }, [ $1, $2, $3 ];
        }
    }
}

# --- the table -----------------------------------------------------------
printf "SQLite %s (better-sqlite3: its own), %d rows, %d lookups, %d one-off texts, %d rounds\n\n",
    `$python -c 'import sqlite3; print(sqlite3.sqlite_version)'` =~ s/\s+//r, $rows, $lookups, $oneoffs, $rounds;
print "CPU time per unit of work in microseconds: median of the rounds (best), ratio of the medians to the\n";
print "C floor's, and wall-clock median.\n\n";
print '| workload | ', join(' | ', map { $_->[0] } @peers), " |\n";
print '|---|', join('|', map { '---' } @peers), "|\n";
for my $c (@cases) {
    my ($case, $label, $count) = @$c;
    my $floor_cpu = median(map { $_->[0] } @{ $got{$case}{'C floor'} // [] });
    my @cells;
    for my $p (@peers) {
        my $runs = $got{$case}{ $p->[0] } // [];
        unless (@$runs) { push @cells, $c->[3] ? '' : 'failed'; next }
        my $cpu = median(map { $_->[0] } @$runs);
        my $best = min(map { $_->[0] } @$runs);
        my $wall = median(map { $_->[1] } @$runs);
        push @cells, sprintf('%.2f (%.2f) %s, wall %.2f', 1e6 * $cpu / $count, 1e6 * $best / $count,
            $floor_cpu ? sprintf('%.2fx', $cpu / $floor_cpu) : '-', 1e6 * $wall / $count);
    }
    print "| $label | ", join(' | ', @cells), " |\n";
}
my @mem;
for my $p (@peers) {
    my @kb = grep { defined } map { $_->[2] } @{ $got{fetchall}{ $p->[0] } // [] };
    push @mem, @kb ? sprintf('%.1f MB', median(@kb) / 1024) : '-';
}
print '| fetch all: peak memory growth, fresh process | ', join(' | ', @mem), " |\n";
my @rate;
for my $p (@peers) {
    my $runs = $got{insert_wal}{ $p->[0] } // [];
    push @rate, @$runs ? sprintf('%.0fk', $rows / median(map { $_->[1] } @$runs) / 1000) : '-';
}
print '| rows per second, per-row insert (WAL file, wall) | ', join(' | ', @rate), " |\n";
print "\nmissing: $_ ($missing{$_})\n" for sort keys %missing;
