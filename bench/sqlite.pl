#!/usr/bin/perl
# bench/sqlite.pl - Quord::SQLite against the SQLite C API (bench/sqlite_floor.cpp,
# built here with g++ -O2 -lsqlite3) and against Python's sqlite3 module, on
# one in-memory table of N rows (integer, real, short text), all in one run.
#
#   perl Makefile.PL && make
#   perl -Mblib bench/sqlite.pl [ROWS [ROUNDS]]
#
# Machines here share their cores and their speed drifts during a run, so
# the three take turns, a round each at a time, and every figure is the best
# over the rounds (default 5).  Targets: bound-column fetch within 2.0x of
# the C floor, fetchall_arrayref faster than Python's fetchall(), per-row
# execute inserts within 1.5x of the floor.
use strict;
use warnings;

use File::Basename ();
use File::Spec ();
use File::Temp ();
use FindBin;
use lib "$FindBin::Bin/lib";
use QuorBench qw(timed keep_best keep_output fetch_bound fetch_arrayrefs);

use Quor;

my $rows   = shift // 1_000_000;
my $rounds = shift // 5;
my $here   = File::Basename::dirname(File::Spec->rel2abs(__FILE__));
my $tmp    = File::Temp->newdir;

my (%floor, %python, %quor);

# --- the C floor --------------------------------------------------------
my $floor_exe = File::Spec->catfile($tmp, 'sqlite_floor');
system('g++', '-O2', '-o', $floor_exe, "$here/sqlite_floor.cpp", '-lsqlite3') == 0
    or die "building sqlite_floor failed\n";

sub floor_round {
    my @out = `$floor_exe $rows 1`;
    die "sqlite_floor failed\n" if $?;
    keep_output(\%floor, @out);
}

# --- Python's sqlite3 ---------------------------------------------------
my $python = (grep { -x } map { "$_/python3" } split /:/, $ENV{PATH})[0];
my $python_script = File::Spec->catfile($tmp, 'bench.py');
{
    open my $fh, '>', $python_script or die "$python_script: $!";
    print $fh <<'PYTHON';
import sqlite3, sys, time
rows = int(sys.argv[1])
db = sqlite3.connect(':memory:', isolation_level=None)
def timed(f):
    t0 = time.perf_counter()
    f()
    return time.perf_counter() - t0
def insert():
    db.execute('CREATE TABLE t (i INTEGER, r REAL, s TEXT)')
    db.execute('BEGIN')
    db.executemany('INSERT INTO t VALUES (?, ?, ?)', ((i, i * 0.5, 'row-%d' % i) for i in range(rows)))
    db.execute('COMMIT')
def each():
    for row in db.execute('SELECT i, r, s FROM t'):
        pass
def fetchall():
    db.execute('SELECT i, r, s FROM t').fetchall()
print('executemany', timed(insert))
print('iterate', timed(each))
print('fetchall', timed(fetchall))
print('fetchall', timed(fetchall))
PYTHON
    close $fh;
}

sub python_round {
    return unless $python;
    my @out = `$python $python_script $rows`;
    keep_output(\%python, @out) unless $?;
}

# --- Quord::SQLite ------------------------------------------------------
sub quor_round {
    my $dbh = Quor->connect('quor:SQLite::memory:', undef, undef, { RaiseError => 1 });
    $dbh->do('CREATE TABLE t (i INTEGER, r REAL, s TEXT)');
    my $ins = $dbh->prepare('INSERT INTO t VALUES (?, ?, ?)');
    keep_best(\%quor, execute => timed(sub {
        $dbh->begin_work;
        $ins->execute($_, $_ * 0.5, "row-$_") for 0 .. $rows - 1;
        $dbh->commit;
    }));

    my $sel = $dbh->prepare('SELECT i, r, s FROM t');
    keep_best(\%quor, fetchrow_arrayref => timed(sub { fetch_arrayrefs($sel, $rows) }));
    keep_best(\%quor, bound => timed(sub { fetch_bound($sel, $rows) }));
    # Twice, here and in Python: the first run of a round also pays for
    # the memory the process gets from the system.
    keep_best(\%quor, fetchall_arrayref => timed(sub {
        $sel->execute;
        my $all = $sel->fetchall_arrayref;
        die "fetched " . @$all . " rows\n" unless @$all == $rows;
    })) for 1, 2;
    $dbh->disconnect;

    # On a connection of its own, so that its arrays and table do not share
    # the memory the reads above ran in.
    return unless Quor::st->can('execute_array');
    $dbh = Quor->connect('quor:SQLite::memory:', undef, undef, { RaiseError => 1 });
    $dbh->do('CREATE TABLE t (i INTEGER, r REAL, s TEXT)');
    $ins = $dbh->prepare('INSERT INTO t VALUES (?, ?, ?)');
    my @i = 0 .. $rows - 1;
    my @r = map { $_ * 0.5 } @i;
    my @s = map { "row-$_" } @i;
    keep_best(\%quor, execute_array => timed(sub {
        $dbh->begin_work;
        $ins->execute_array({}, \@i, \@r, \@s);
        $dbh->commit;
    }));
    $dbh->disconnect;
}

for (1 .. $rounds) {
    floor_round();
    python_round();
    quor_round();
}

# --- report -------------------------------------------------------------
printf "%d rows, best of %d rounds; SQLite %s\n\n", $rows, $rounds,
    Quor->connect('quor:SQLite::memory:')->{sqlite_version};
printf "%-28s %8s %8s %9s %8s %8s\n", '', 'Quor s', 'C s', 'Python s', 'Quor/C', 'Quor/Py';
my @lines = (
    # label, Quor figure, C figure, Python figure, target vs C, target vs Python
    [ 'insert: execute per row',  'execute',           'insert', 'executemany', 1.5 ],
    [ 'insert: execute_array',    'execute_array',     'insert', 'executemany' ],
    [ 'fetch: fetchrow_arrayref', 'fetchrow_arrayref', 'fetch',  'iterate' ],
    [ 'fetch: bound columns',     'bound',             'fetch',  'iterate', 2.0 ],
    [ 'fetch: fetchall_arrayref', 'fetchall_arrayref', 'fetch',  'fetchall', undef, 1.0 ],
);
for my $line (@lines) {
    my ($label, $q, $c, $p, $c_target, $p_target) = @$line;
    unless (defined $quor{$q}) {
        printf "%-28s (skipped: not available)\n", $label;
        next;
    }
    my $rc = $quor{$q} / $floor{$c};
    my $rp = $python{$p} ? $quor{$q} / $python{$p} : undef;
    my $note = '';
    $note .= sprintf '  target <= %.1fx C: %s', $c_target, $rc <= $c_target ? 'met' : 'MISSED' if $c_target;
    $note .= sprintf '  target faster than Python: %s', $rp < $p_target ? 'met' : 'MISSED'
        if $p_target && defined $rp;
    printf "%-28s %8.3f %8.3f %9s %7.2fx %8s%s\n", $label, $quor{$q}, $floor{$c},
        $python{$p} ? sprintf('%.3f', $python{$p}) : '-', $rc, defined $rp ? sprintf('%.2fx', $rp) : '-', $note;
}
