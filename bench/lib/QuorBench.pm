package QuorBench;

# What Quor's benchmarks share: timing a piece of code by the clock or by
# the process's CPU time, keeping the best or the median of the rounds,
# reading "name seconds" lines another program prints, the timed fetch
# loops, and the peak memory a process reached.  Benchmarks run by hand;
# nothing here passes or fails.

use strict;
use warnings;

use Exporter 'import';
use Time::HiRes ();

our @EXPORT_OK = qw(timed cpu_timed keep_best keep_output median fetch_bound fetch_arrayrefs proc_status_kb
                    build_better_sqlite3);

# Seconds of wall-clock time $code takes.
sub timed {
    my ($code) = @_;
    my $t0 = Time::HiRes::time();
    $code->();
    return Time::HiRes::time() - $t0;
}

# Seconds of this process's CPU time $code takes: on a machine whose cores
# are shared, the time others take from it is not this code's cost.
sub cpu_timed {
    my ($code) = @_;
    my $t0 = Time::HiRes::clock_gettime(Time::HiRes::CLOCK_PROCESS_CPUTIME_ID());
    $code->();
    return Time::HiRes::clock_gettime(Time::HiRes::CLOCK_PROCESS_CPUTIME_ID()) - $t0;
}

# Keeps $seconds as $into->{$name} when it is the best (lowest) so far.
sub keep_best {
    my ($into, $name, $seconds) = @_;
    $into->{$name} = $seconds if !defined $into->{$name} || $seconds < $into->{$name};
}

# The "name seconds" lines of a program's output, each kept if best.
sub keep_output {
    my ($into, @lines) = @_;
    for (@lines) {
        keep_best($into, $1, $2) if /\A(\w+) (\S+)/;
    }
}

# The median of the figures, or undef when there are none.
sub median {
    my @sorted = sort { $a <=> $b } @_;
    return undef unless @sorted;
    return @sorted % 2 ? $sorted[$#sorted / 2] : ($sorted[@sorted / 2 - 1] + $sorted[@sorted / 2]) / 2;
}

# Executes $sth and fetches every row into bound variables, one per column;
# dies unless there were $rows rows, so that a faster figure never comes
# from fewer rows.
sub fetch_bound {
    my ($sth, $rows) = @_;
    $sth->execute;
    my @column = (undef) x $sth->{NUM_OF_FIELDS};
    $sth->bind_columns(\(@column));
    my $n = 0;
    while ($sth->fetch) { ++$n }
    die "fetched $n rows\n" unless $n == $rows;
}

# The same through fetchrow_arrayref.
sub fetch_arrayrefs {
    my ($sth, $rows) = @_;
    $sth->execute;
    my $n = 0;
    while (my $row = $sth->fetchrow_arrayref) { ++$n }
    die "fetched $n rows\n" unless $n == $rows;
}

# A figure of /proc/self/status in kB (VmHWM: the peak resident memory so
# far; VmRSS: the resident memory now), or 0 where there is none.
sub proc_status_kb {
    my ($key) = @_;
    open my $fh, '<', '/proc/self/status' or return 0;
    while (<$fh>) { return $1 if /\A\Q$key\E:\s+(\d+)/ }
    return 0;
}

# build_better_sqlite3($dir): better-sqlite3 12.11.1 in $dir/node_modules,
# built from source if it is not there yet (npm install --ignore-scripts,
# then node-gyp against the system's node headers: prebuilt downloads do
# not work here).  True when it is there.
sub build_better_sqlite3 {
    my ($dir) = @_;
    my $built = "$dir/node_modules/better-sqlite3/build/Release/better_sqlite3.node";
    return 1 if -e $built;
    require File::Path;
    File::Path::make_path($dir);
    system("cd '$dir' && (test -e package.json || npm init -y >/dev/null)"
         . " && npm install --ignore-scripts better-sqlite3\@12.11.1 node-gyp >/dev/null 2>&1"
         . " && cd node_modules/better-sqlite3 && npx node-gyp rebuild --release --nodedir=/usr -j 2 >/dev/null 2>&1");
    return -e $built;
}

1;
