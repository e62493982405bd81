use strict;
use warnings;

# Fuzzing: every compiled function of the core and the drivers, and every
# method installed on the dispatcher, called with hostile arguments (undef,
# references of every kind, tied and overloaded values, huge and negative
# numbers, strings with NULs, handles of the wrong kind, destroyed and
# disconnected handles).  Calls run in child perls, a batch each, so that a
# crash fails the test and names the call that caused it.  Bounded by a
# number of calls and by time; QUOR_FUZZ_CALLS, QUOR_FUZZ_SECONDS and
# QUOR_FUZZ_SEED change them (make fuzz runs longer).  The seed is printed:
# the same seed makes the same calls.

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest qw(run_perl);

use File::Spec ();
use File::Temp ();
use Test::More;

my $calls   = $ENV{QUOR_FUZZ_CALLS}   // 4000;
my $seconds = $ENV{QUOR_FUZZ_SECONDS} // 6;
my $seed    = $ENV{QUOR_FUZZ_SEED}    // (time ^ $$) % 1_000_000;
my $batch   = 400;
diag "fuzz seed $seed (QUOR_FUZZ_SEED=$seed repeats this run), up to $calls calls in ${seconds}s";

# Children work in a directory of their own: hostile strings may be taken
# for file names (trace files, database files).
my $dir = File::Temp->newdir;
my $deadline = time + $seconds;

# Quord::Pg is fuzzed against the test server QUOR_TEST_PG_DSN names
# (perl t/lib/QuorPgServer.pm start); without one its part is skipped, and
# under CI=true that is a failure.
my $pg = $ENV{QUOR_TEST_PG_DSN};
if ($pg) {
    @ENV{qw(QUOR_FUZZ_PG_DSN QUOR_FUZZ_PG_USER QUOR_FUZZ_PG_PASSWORD)}
        = ($pg, @ENV{qw(QUOR_TEST_PG_USER QUOR_TEST_PG_PASSWORD)});
    $ENV{PGCONNECT_TIMEOUT} //= 10;
} elsif (($ENV{CI} // '') eq 'true') {
    fail 'CI must fuzz the PostgreSQL driver: set QUOR_TEST_PG_DSN (perl t/lib/QuorPgServer.pm start)';
} else {
    diag 'Quord::Pg not fuzzed: no test server (set QUOR_TEST_PG_DSN)';
}

my $targets = run_perl('use QuorFuzz; print "$_\n" for QuorFuzz::targets()');
is $targets->{exit}, 0, 'the targets are listed' or diag $targets->{err};
my @targets = split /\n/, $targets->{out};
cmp_ok scalar @targets, '>', 100, scalar(@targets) . ' compiled functions and methods to call';
ok((grep { $_ eq 'Quord::SQLite::db::ping' } @targets), 'driver functions are among them');
ok((grep { $_ eq 'Quor::db::prepare' } @targets), 'installed methods are among them');
if ($pg) {
    ok((grep { $_ eq 'Quord::Pg::st::execute' } @targets), 'Quord::Pg functions are among them');
    ok(!(grep { $_ eq 'Quord::Pg::dr::_open' } @targets), 'but not its connect function');
    my $handles = run_perl('use QuorFuzz; print scalar(grep { $_->[0] =~ /Pg/ } QuorFuzz::handles()), "\n"');
    is $handles->{out}, "12\n", 'the batches reach the test server' or diag $handles->{err};
}

my ($made, $batches) = (0, 0);
while ($made < $calls && time < $deadline) {
    my $log = File::Spec->catfile($dir->dirname, "batch-$batches.log");
    my $n = $calls - $made < $batch ? $calls - $made : $batch;
    my $child_seed = $seed + $batches;
    my $r = run_perl(qq{
        chdir '$dir' or die; alarm 60;
        use QuorFuzz;
        QuorFuzz::run_batch(seed => $child_seed, count => $n, log => '$log', deadline => $deadline + 2);
    });
    my @lines = do { open my $fh, '<', $log or die "$log: $!"; <$fh> };
    my $done = @lines && $lines[-1] eq "DONE\n";
    my $last = (grep { /^(?:CALL|STORE) / } @lines)[-1] // 'CALL 0 (none)';
    chomp $last;
    $made += grep { /^CALL / } @lines;
    ++$batches;
    unless ($r->{exit} == 0 && $done) {
        my ($what, $n, $call) = $last =~ /^(CALL|STORE) (\d+) (.*)/;
        fail "batch $batches (seed $child_seed) ended with status $r->{exit} "
            . ($done ? "at exit, after call $n: $call" : "at " . lc($what) . " $n: $call");
        diag substr($r->{err}, -3000);
        last;
    }
}
pass "$made calls in $batches batches, every one survived" if $made;

done_testing;
