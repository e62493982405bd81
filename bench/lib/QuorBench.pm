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
                    build_better_sqlite3 fmt ratio print_driver_report);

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

# A figure in seconds for a table, '-' when there is none.
sub fmt { return defined $_[0] ? sprintf('%.3f', $_[0]) : '-' }

# $a / $b as "1.23x", '-' when either is missing.
sub ratio { return defined $_[0] && $_[1] ? sprintf('%.2fx', $_[0] / $_[1]) : '-' }

# print_driver_report(%args): the table a compiled driver's benchmark
# prints (bench/pg.pl, bench/mariadb.pl): each line Quor's figure, the C
# floor's and two peers', the ratios and the targets met or missed; then
# execute_array against one execute per row, and the streaming peaks.
#   quor, floor        hashes of best seconds by name
#   peers              [[column title, ratio title, \%figures], x2]
#   lines              [label, quor name, floor name, peer name or undef, target (x floor) or undef]
#   stream             [rows, small peak kB, small seconds, large peak kB, large seconds] or undef
sub print_driver_report {
    my (%a) = @_;
    my ($quor, $floor, $peers) = @a{qw(quor floor peers)};
    printf "%-26s %8s %8s %9s %9s %8s %9s %9s\n", '', 'Quor s', 'C s', $peers->[0][0], $peers->[1][0], 'Quor/C',
        $peers->[0][1], $peers->[1][1];
    for my $line (@{ $a{lines} }) {
        my ($label, $q, $c, $p, $target) = @$line;
        my $rc = $quor->{$q} / $floor->{$c};
        my $note = $target ? sprintf('  target <= %.2fx C: %s', $target, $rc <= $target ? 'met' : 'MISSED') : '';
        if ($q eq 'bound') {
            for my $peer (@$peers) {
                my ($name, undef, $figures) = @$peer;
                $note .= sprintf '; faster than %s: %s', $name, $quor->{$q} < $figures->{fetch} ? 'met' : 'MISSED'
                    if $figures->{fetch};
            }
        }
        my @p = map { $p && $_->[2]{$p} } @$peers;
        printf "%-26s %8s %8s %9s %9s %8s %9s %9s%s\n", $label, fmt($quor->{$q}), fmt($floor->{$c}),
            fmt($p[0]), fmt($p[1]), ratio($quor->{$q}, $floor->{$c}), ratio($quor->{$q}, $p[0]),
            ratio($quor->{$q}, $p[1]), $note;
    }
    my $speedup = $quor->{execute} / $quor->{execute_array};
    printf "\nexecute_array is %.1fx faster than one execute per row (target >= 10x: %s)\n", $speedup,
        $speedup >= 10 ? 'met' : 'MISSED';
    if (my $s = $a{stream}) {
        my ($rows, $small, $small_t, $large, $large_t) = @$s;
        if ($small && $large) {
            my $growth = $large / $small - 1;
            printf "streaming %d rows: peak %d kB (%.1f s); %d rows: peak %d kB (%.1f s): %+.1f%% (target within 10%%: %s)\n",
                $rows, $small, $small_t, $rows * 10, $large, $large_t, 100 * $growth,
                abs($growth) <= 0.10 ? 'met' : 'MISSED';
        }
    }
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
