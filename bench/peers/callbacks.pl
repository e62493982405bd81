#!/usr/bin/perl
# bench/peers/callbacks.pl - Perl code called by SQLite, beside the other
# bindings: a scalar function called once per row (SELECT f(x) FROM t,
# every row fetched) and an aggregate over the same rows, in Quor
# (Quord::SQLite), Python's sqlite3 (create_function, create_aggregate)
# and better-sqlite3 12.11.1 (function, aggregate); and an online backup
# of a 100 MB database through Quor against the sqlite3 shell's .backup.
#
#   perl Makefile.PL && make
#   perl bench/peers/callbacks.pl [ROWS [ROUNDS [BACKUP_MB]]]     (1000000 3 100)
#
# better-sqlite3 is built as bench/peers/run.pl builds it (in
# bench/peers/node, which git ignores); a peer that cannot be had is
# reported as missing.  Each workload runs in a process of its own, the
# peers taking turns, for ROUNDS rounds; the figure is the CPU time (user
# + system) of the timed part per call, median of the rounds, and its
# ratio to Quor's.  The shell's backup is timed as its whole process (its
# start-up is a millisecond of the total); Quor's as the backup call.
use strict;
use warnings;

use File::Basename ();
use File::Path ();
use File::Spec ();
use File::Temp ();
use Time::HiRes qw(clock_gettime CLOCK_PROCESS_CPUTIME_ID);
use FindBin;
use lib "$FindBin::Bin/../lib";
use QuorBench qw(median build_better_sqlite3);

my $here = File::Basename::dirname(File::Spec->rel2abs(__FILE__));
my $top  = File::Spec->catdir($here, File::Spec->updir, File::Spec->updir);

# --- the Quor worker: perl callbacks.pl worker CASE FILE [DEST] ---------------
if (@ARGV && $ARGV[0] eq 'worker') {
    my (undef, $case, $file, $dest) = @ARGV;
    require Quor;
    my $dbh = Quor->connect("quor:SQLite:dbname=$file", undef, undef, { RaiseError => 1 });
    $dbh->do('PRAGMA locking_mode = EXCLUSIVE') unless $case eq 'backup';
    $dbh->func('f', 1, sub { $_[0] + 1 }, deterministic => 1, 'sqlite_create_function');
    $dbh->func('total_of', 1, { init => sub { 0 }, step => sub { $_[0] + $_[1] } }, 'sqlite_create_aggregate');
    my ($rows) = $dbh->selectrow_array('SELECT count(*) FROM t');
    my ($cpu0, $wall0) = (clock_gettime(CLOCK_PROCESS_CPUTIME_ID), Time::HiRes::time());
    if ($case eq 'scalar') {
        my $sth = $dbh->prepare('SELECT f(x) FROM t');
        $sth->execute;
        my $v;
        $sth->bind_columns(\$v);
        1 while $sth->fetch;
    } elsif ($case eq 'aggregate') {
        $dbh->selectrow_array('SELECT total_of(x) FROM t');
    } elsif ($case eq 'backup') {
        $dbh->func($dest, 'sqlite_backup_to');
    }
    printf "%s %.6f %.6f %d\n", $case, clock_gettime(CLOCK_PROCESS_CPUTIME_ID) - $cpu0,
        Time::HiRes::time() - $wall0, $rows;
    exit 0;
}

my $rows      = shift // 1_000_000;
my $rounds    = shift // 3;
my $backup_mb = shift // 100;

-e "$top/blib/arch/auto/Quord/SQLite/SQLite.so" or die "Build Quor first: perl Makefile.PL && make\n";
my $python = -x '/usr/bin/python3' ? '/usr/bin/python3' : 'python3';
my %missing;
$missing{'Python sqlite3'} = 'no sqlite3 module' if system("$python -c 'import sqlite3' >/dev/null 2>&1");
$missing{'better-sqlite3'} = 'npm install or node-gyp rebuild failed' unless build_better_sqlite3("$here/node");
my $shell = `sh -c 'command -v sqlite3'` =~ s/\s+//r;
$missing{'sqlite3 shell'} = 'apt-get install sqlite3' unless $shell;

my $tmp = File::Temp->newdir;
my $rows_db = "$tmp/rows.db";
my $big_db = "$tmp/big.db";
{
    unshift @INC, "$top/blib/lib", "$top/blib/arch";
    require Quor;
    my $dbh = Quor->connect("quor:SQLite:dbname=$rows_db", undef, undef, { RaiseError => 1 });
    $dbh->do('CREATE TABLE t (x INTEGER)');
    $dbh->do("WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < $rows) "
           . 'INSERT INTO t SELECT n FROM c');
    my $big = Quor->connect("quor:SQLite:dbname=$big_db", undef, undef, { RaiseError => 1 });
    $big->do('CREATE TABLE t (id INTEGER PRIMARY KEY, data BLOB)');
    my $n = $backup_mb * 1000;
    $big->do("WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < $n) "
           . 'INSERT INTO t (data) SELECT randomblob(1000) FROM c');
}

my @peers = (
    [ Quor             => sub { [ $^X, "-I$top/blib/lib", "-I$top/blib/arch", __FILE__, 'worker', @_ ] } ],
    [ 'Python sqlite3' => sub { [ $python, "$here/callbacks.py", @_ ] } ],
    [ 'better-sqlite3' => sub { [ 'node', "$here/callbacks.js", @_ ] } ],
);
@peers = grep { !$missing{ $_->[0] } } @peers;

my %got;    # {case}{peer} = [ [cpu, wall, calls], ... ]
sub run_one {
    my ($case, $peer, @cmd) = @_;
    my $out = `@{[ join ' ', map { "'$_'" } @cmd ]} 2>&1`;
    if ($? || $out !~ /^\Q$case\E (\S+) (\S+) (\S+)/m) {
        warn "$peer $case failed: $out";
        return;
    }
    push @{ $got{$case}{$peer} }, [ $1, $2, $3 ];
}

for my $round (1 .. $rounds) {
    for my $case (qw(scalar aggregate)) {
        for my $i (0 .. $#peers) {
            my ($peer, $cmd) = @{ $peers[ ($i + $round) % @peers ] };
            run_one($case, $peer, @{ $cmd->($case, $rows_db) });
        }
    }
    # Backups take turns too: the target is removed before each.
    my @backup = ([ Quor => sub { run_one('backup', 'Quor', @{ $peers[0][1]->('backup', $big_db, "$tmp/copy.db") }) } ]);
    push @backup, [ 'sqlite3 shell' => sub {
        my @t0 = (times)[2, 3];
        my $wall0 = Time::HiRes::time();
        system($shell, $big_db, ".backup '$tmp/copy.db'") == 0 or return warn "sqlite3 .backup failed\n";
        my @t1 = (times)[2, 3];
        push @{ $got{backup}{'sqlite3 shell'} }, [ $t1[0] - $t0[0] + $t1[1] - $t0[1], Time::HiRes::time() - $wall0, 1 ];
    } ] if $shell;
    @backup = reverse @backup if $round % 2;
    for my $b (@backup) {
        unlink glob "$tmp/copy.db*";
        $b->[1]->();
    }
}

printf "SQLite %s (better-sqlite3: its own), %d rows, %d rounds; backup of %.0f MB\n\n",
    `$python -c 'import sqlite3; print(sqlite3.sqlite_version)'` =~ s/\s+//r, $rows, $rounds, (-s $big_db) / 1e6;
print "CPU time per call in nanoseconds: median of the rounds (best), and the peer's over Quor's\n\n";
printf "%-28s %26s %26s %26s\n", '', map { $_->[0] } @peers;
for my $case ([ scalar => 'scalar f(x), per row' ], [ aggregate => 'aggregate step, per row' ]) {
    my ($key, $label) = @$case;
    my $quor = median(map { $_->[0] } @{ $got{$key}{Quor} // [] });
    printf "%-28s", $label;
    for my $p (@peers) {
        my $runs = $got{$key}{ $p->[0] } // [];
        unless (@$runs) { printf ' %26s', 'failed'; next }
        my $cpu = median(map { $_->[0] } @$runs);
        my $best = (sort { $a <=> $b } map { $_->[0] } @$runs)[0];
        printf ' %26s', sprintf('%.0f (%.0f) %.2fx', 1e9 * $cpu / $runs->[0][2], 1e9 * $best / $runs->[0][2],
                                $quor ? $cpu / $quor : 0);
    }
    print "\n";
}
if (my $q = $got{backup}{Quor}) {
    my ($qcpu, $qwall) = (median(map { $_->[0] } @$q), median(map { $_->[1] } @$q));
    printf "\nbackup: Quor %.3f s CPU, %.3f s wall", $qcpu, $qwall;
    if (my $s = $got{backup}{'sqlite3 shell'}) {
        my ($scpu, $swall) = (median(map { $_->[0] } @$s), median(map { $_->[1] } @$s));
        printf "; sqlite3 .backup %.3f s CPU, %.3f s wall; Quor/shell %.2fx CPU, %.2fx wall", $scpu, $swall,
            $qcpu / $scpu, $qwall / $swall;
    }
    print "\n";
}
print "\nmissing: $_ ($missing{$_})\n" for sort keys %missing;
