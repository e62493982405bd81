#!/usr/bin/perl
# bench/sqlite.pl - Quord::SQLite against the SQLite C API (bench/sqlite_floor.cpp,
# built here with g++ -O2 -lsqlite3) and against Python's sqlite3 module, on
# one in-memory table of N rows (integer, real, short text), all in one run.
#
#   perl Makefile.PL && make
#   perl -Mblib bench/sqlite.pl [ROWS [REPS]]
#
# Every figure is the best of REPS runs (default 3).  Targets: bound-column
# fetch within 2.0x of the C floor, fetchall_arrayref faster than Python's
# fetchall(), per-row execute inserts within 1.5x of the floor.
use strict;
use warnings;

use File::Basename ();
use File::Spec ();
use File::Temp ();
use Time::HiRes ();

use Quor;

my $rows = shift // 1_000_000;
my $reps = shift // 3;
my $here = File::Basename::dirname(File::Spec->rel2abs(__FILE__));

sub best_of {
    my ($code) = @_;
    my $best;
    for (1 .. $reps) {
        my $t0 = Time::HiRes::time();
        $code->();
        my $t = Time::HiRes::time() - $t0;
        $best = $t if !defined $best || $t < $best;
    }
    return $best;
}

# --- the C floor --------------------------------------------------------
my $tmp = File::Temp->newdir;
my $exe = File::Spec->catfile($tmp, 'sqlite_floor');
system('g++', '-O2', '-o', $exe, "$here/sqlite_floor.cpp", '-lsqlite3') == 0
    or die "building sqlite_floor failed\n";
my %floor = map { /\A(\w+) (\S+)/ ? ($1 => $2) : () } `$exe $rows $reps`;
die "sqlite_floor gave no figures\n" unless $floor{insert} && $floor{fetch};

# --- Python's sqlite3 ---------------------------------------------------
my %python;
if (my $python = (grep { -x } map { "$_/python3" } split /:/, $ENV{PATH})[0]) {
    my $script = <<'EOF';
import sqlite3, sys, time
rows, reps = int(sys.argv[1]), int(sys.argv[2])
db = sqlite3.connect(':memory:', isolation_level=None)
def best(f):
    b = None
    for _ in range(reps):
        t0 = time.perf_counter(); f(); t = time.perf_counter() - t0
        b = t if b is None or t < b else b
    return b
def insert():
    db.execute('DROP TABLE IF EXISTS t')
    db.execute('CREATE TABLE t (i INTEGER, r REAL, s TEXT)')
    db.execute('BEGIN')
    db.executemany('INSERT INTO t VALUES (?, ?, ?)', ((i, i * 0.5, 'row-%d' % i) for i in range(rows)))
    db.execute('COMMIT')
def each():
    for row in db.execute('SELECT i, r, s FROM t'):
        pass
def fetchall():
    db.execute('SELECT i, r, s FROM t').fetchall()
print('executemany', best(insert))
print('iterate', best(each))
print('fetchall', best(fetchall))
EOF
    my $file = File::Spec->catfile($tmp, 'bench.py');
    open my $fh, '>', $file or die "$file: $!";
    print $fh $script;
    close $fh;
    %python = map { /\A(\w+) (\S+)/ ? ($1 => $2) : () } `$python $file $rows $reps`;
}

# --- Quord::SQLite ------------------------------------------------------
my $dbh = Quor->connect('quor:SQLite::memory:', undef, undef, { RaiseError => 1 });
my %quor;

$quor{execute} = best_of(sub {
    $dbh->do('DROP TABLE IF EXISTS t');
    $dbh->do('CREATE TABLE t (i INTEGER, r REAL, s TEXT)');
    my $ins = $dbh->prepare('INSERT INTO t VALUES (?, ?, ?)');
    $dbh->begin_work;
    $ins->execute($_, $_ * 0.5, "row-$_") for 0 .. $rows - 1;
    $dbh->commit;
});

if ($dbh->can('prepare') && Quor::st->can('execute_array')) {
    $quor{execute_array} = best_of(sub {
        $dbh->do('DROP TABLE IF EXISTS t2');
        $dbh->do('CREATE TABLE t2 (i INTEGER, r REAL, s TEXT)');
        my $ins = $dbh->prepare('INSERT INTO t2 VALUES (?, ?, ?)');
        my @i = 0 .. $rows - 1;
        my @r = map { $_ * 0.5 } @i;
        my @s = map { "row-$_" } @i;
        $dbh->begin_work;
        $ins->execute_array({}, \@i, \@r, \@s);
        $dbh->commit;
    });
    $dbh->do('DROP TABLE t2');
}

my $sel = $dbh->prepare('SELECT i, r, s FROM t');
$quor{fetchrow_arrayref} = best_of(sub {
    $sel->execute;
    my $n = 0;
    while (my $row = $sel->fetchrow_arrayref) { ++$n }
    die "fetched $n rows\n" unless $n == $rows;
});
$quor{bound} = best_of(sub {
    my ($i, $r, $s);
    $sel->execute;
    $sel->bind_columns(\$i, \$r, \$s);
    my $n = 0;
    while ($sel->fetch) { ++$n }
    die "fetched $n rows\n" unless $n == $rows;
});
$quor{fetchall_arrayref} = best_of(sub {
    $sel->execute;
    my $all = $sel->fetchall_arrayref;
    die "fetched " . @$all . " rows\n" unless @$all == $rows;
});
$dbh->disconnect;

# --- report -------------------------------------------------------------
printf "%d rows, best of %d; SQLite %s\n\n", $rows, $reps, Quor->connect('quor:SQLite::memory:')->{sqlite_version};
printf "%-34s %9s %9s %9s %10s %10s\n", '', 'Quor s', 'C s', 'Python s', 'Quor/C', 'Quor/Py';
my @lines = (
    [ 'insert: execute per row',    'execute',           'insert', 'executemany', 1.5 ],
    [ 'insert: execute_array',      'execute_array',     'insert', 'executemany' ],
    [ 'fetch: fetchrow_arrayref',   'fetchrow_arrayref', 'fetch',  'iterate' ],
    [ 'fetch: bound columns',       'bound',             'fetch',  'iterate', 2.0 ],
    [ 'fetch: fetchall_arrayref',   'fetchall_arrayref', 'fetch',  'fetchall', undef, 1.0 ],
);
for my $line (@lines) {
    my ($label, $q, $c, $p, $c_target, $p_target) = @$line;
    unless (defined $quor{$q}) {
        printf "%-34s (skipped: not available)\n", $label;
        next;
    }
    my $rc = $quor{$q} / $floor{$c};
    my $rp = $python{$p} ? $quor{$q} / $python{$p} : undef;
    my $note = '';
    $note .= sprintf '  target C <= %.1fx: %s', $c_target, $rc <= $c_target ? 'met' : 'MISSED' if $c_target;
    $note .= sprintf '  target faster than Python: %s', $rp < $p_target ? 'met' : 'MISSED'
        if $p_target && defined $rp;
    printf "%-34s %9.3f %9.3f %9s %9.2fx %10s%s\n", $label, $quor{$q}, $floor{$c},
        $python{$p} ? sprintf('%.3f', $python{$p}) : '-', $rc, defined $rp ? sprintf('%.2fx', $rp) : '-', $note;
}
