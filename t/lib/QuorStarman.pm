package QuorStarman;

# The Starman tests: eg/starman/load.pl run against a data source with a
# load small enough for every test run, and its summary line checked.

use strict;
use warnings;

use File::Spec ();
use QuorTest ();
use Test::More;

use Exporter 'import';
our @EXPORT_OK = qw(need_starman run_load);

my $root = File::Spec->catdir((File::Spec->splitpath(File::Spec->rel2abs(__FILE__)))[1], File::Spec->updir, File::Spec->updir);

# Skips the file unless Plack and the starman program are there.
sub need_starman {
    my $starman = grep { -x File::Spec->catfile($_, 'starman') } File::Spec->path;
    plan skip_all => 'Plack and Starman are not installed (Debian: libplack-perl, starman)'
        unless $starman && eval { require Plack; 1 };
}

# run_load($dsn, $user, $password): the load, then every check on what it
# reported.  Starman runs three workers; eight clients send 3,000 requests.
sub run_load {
    my ($dsn, $user, $password) = @_;
    my @args = ('--requests', 3000, '--concurrency', 8, '--workers', 3, '--time-limit', 300,
                '--dsn', $dsn, defined $user ? ('--user', $user) : (), defined $password ? ('--password', $password) : ());
    my $script = File::Spec->catfile($root, 'eg', 'starman', 'load.pl');
    my $pid = open my $out, '-|' // die "fork: $!";
    if (!$pid) {
        open STDERR, '>&', \*STDOUT;
        exec $^X, (map { "-I$_" } QuorTest::test_inc()), $script, @args or die "exec: $!";
    }
    my $report = do { local $/; <$out> };
    close $out;
    my $status = $? >> 8;
    diag $report if $status;
    my ($line) = $report =~ /^RESULT (.*)$/m;
    ok $line, 'the load ran to its summary' or return;
    my %r = map { split /=/, $_, 2 } split ' ', $line;
    my @expected = (
        [ requests          => 3000, 'every request was sent' ],
        [ errors            => 0,    'no request failed' ],
        [ rows_checked      => 1500, 'the table holds a row per write' ],
        [ acked             => 1500, 'every write was acknowledged' ],
        [ lost              => 0,    'no acknowledged write was lost' ],
        [ doubled           => 0,    'none was stored twice' ],
        [ unacked           => 0,    'nothing was stored that was not acknowledged' ],
        [ workers           => 3,    'three workers' ],
        [ workers_answering => 3,    'all of them served' ],
        [ foreign_handles   => 0,    'every answer came from a handle made in its worker' ],
        [ shared_backends   => 0,    'no connection was shared between workers' ],
        [ same_workers      => 1,    'no worker was replaced during the run' ],
    );
    is $r{ $_->[0] }, $_->[1], $_->[2] for @expected;
    SKIP: {
        skip 'resident memory says nothing under AddressSanitizer or valgrind', 1 if QuorTest::memory_held_back();
        cmp_ok $r{rss_worker_max_growth_kb}, '<=', 1024, 'worker memory stays flat';
    }
    is $status, 0, 'load.pl reports success';
    return \%r;
}

1;
