#!/usr/bin/perl
# bench/pg.pl - Quord::Pg against libpq itself (bench/pg_floor.cpp, built
# here with g++ -O2 -lpq) and against Python's psycopg 3 and asyncpg, on one
# PostgreSQL server, all in one run.
#
#   apt-get install postgresql libpq-dev python3-psycopg python3-asyncpg
#   perl Makefile.PL && make
#   perl -Mblib bench/pg.pl [ROWS [INSERTS [ROUNDS [STREAM [QUERIES]]]]]
#
# The server is the one QUOR_TEST_PG_DSN (with QUOR_TEST_PG_USER and
# QUOR_TEST_PG_PASSWORD) names, else a throwaway cluster started here
# (t/lib/QuorPgServer.pm) and removed at the end.  Defaults: 1,000,000 rows
# fetched, 100,000 inserts, 3 rounds, streaming 1,000,000 and 10 times that,
# 10,000 asynchronous queries.
# The contenders take turns, a round each at a time, and every figure is
# the best over the rounds: machines here share their cores.
#
# Targets: bound-column fetch <= 1.5x the C floor in every round and
# faster than both Python drivers; per-row inserts <= 1.15x the floor;
# execute_array >= 10x faster than per-row inserts and <= 1.3x the floor's
# pipeline; streaming STREAM*10 rows peaks within 10% of the memory of
# streaming STREAM rows; ROWS rows of int[10] arrays read as array
# references in at most 2x the CPU time of reading them as text;
# QUERIES small queries spread over 8 connections with pg_async (select on
# their sockets) at least as fast as asyncpg's asyncio.gather over 8
# connections.
use strict;
use warnings;

use File::Basename ();
use File::Spec ();
use File::Temp ();
use FindBin;
use lib "$FindBin::Bin/lib", "$FindBin::Bin/../t/lib";
use QuorBench qw(timed cpu_timed keep_best keep_output fetch_bound fetch_arrayrefs print_driver_report);
use QuorPgServer ();

use Quor;

my $rows    = shift // 1_000_000;
my $inserts = shift // 100_000;
my $rounds  = shift // 3;
my $stream  = shift // 1_000_000;
my $queries = shift // 10_000;
my $async_connections = 8;
my $here    = File::Basename::dirname(File::Spec->rel2abs(__FILE__));
my $tmp     = File::Temp->newdir;

my $server = $ENV{QUOR_TEST_PG_DSN}
    ? { dsn => $ENV{QUOR_TEST_PG_DSN}, user => $ENV{QUOR_TEST_PG_USER}, password => $ENV{QUOR_TEST_PG_PASSWORD} }
    : QuorPgServer::pg_own_server();
my %kw = map { /\A\s*(\w+)\s*=\s*(.*?)\s*\z/ ? ($1 => $2) : () } split /[;\s]+(?=\w+\s*=)/, $server->{dsn};
$kw{user} = $server->{user} if defined $server->{user};
$kw{password} = $server->{password} if defined $server->{password};
my $conninfo = join ' ', map { "$_=$kw{$_}" } sort keys %kw;

my (%floor, %quor, %psycopg, %asyncpg);
my (@floor_fetch, @quor_bound);     # per round: the bound fetch against the floor's, side by side

sub connect_quor {
    return Quor->connect("quor:Pg:$server->{dsn}", $server->{user}, $server->{password}, { RaiseError => 1 });
}

# --- the tables ---------------------------------------------------------
{
    my $dbh = connect_quor();
    $dbh->{PrintWarn} = 0;
    $dbh->do('DROP TABLE IF EXISTS bench_rows, bench_ins, bench_arrays');
    $dbh->do('CREATE TABLE bench_rows (i int, s text, f float8)');
    $dbh->do('CREATE TABLE bench_arrays (a int[])');
    $dbh->do(q{INSERT INTO bench_arrays SELECT ARRAY[g, g + 1, g + 2, g + 3, g + 4, g + 5, g + 6, g + 7, g + 8, g + 9]
               FROM generate_series(1, ?) g}, undef, $rows);
    $dbh->do('VACUUM ANALYZE bench_arrays');
    $dbh->do(q{INSERT INTO bench_rows SELECT g, 'row-' || g, g * 0.5 FROM generate_series(1, ?) g}, undef, $rows);
    $dbh->do('CREATE UNLOGGED TABLE bench_ins (i int, s text, f float8)');
    $dbh->do('VACUUM ANALYZE bench_rows');
    $dbh->disconnect;
}

# --- the C floor --------------------------------------------------------
chomp(my $pg_inc = `pg_config --includedir 2>/dev/null` || '/usr/include/postgresql');
my $floor_exe = File::Spec->catfile($tmp, 'pg_floor');
system('g++', '-O2', "-I$pg_inc", '-o', $floor_exe, "$here/pg_floor.cpp", '-lpq') == 0
    or die "building pg_floor failed\n";

sub floor_round {
    my @out = `'$floor_exe' '$conninfo' $rows $inserts`;
    die "pg_floor failed\n" if $?;
    keep_output(\%floor, @out);
    keep_output(\my %round, @out);
    push @floor_fetch, $round{fetch};
}

# --- Python -------------------------------------------------------------
# Debian's interpreter, which has Debian's python3-psycopg and
# python3-asyncpg (another python3 on PATH may not).
my $python = -x '/usr/bin/python3' ? '/usr/bin/python3' : 'python3';
my %have = map { $_ => !system($python, '-c', "import $_") } qw(psycopg asyncpg);
my $py_psycopg = File::Spec->catfile($tmp, 'psycopg_bench.py');
my $py_asyncpg = File::Spec->catfile($tmp, 'asyncpg_bench.py');
{
    open my $fh, '>', $py_psycopg or die "$py_psycopg: $!";
    print $fh <<'PYTHON';
import psycopg, sys, time
conninfo, rows, inserts = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
conn = psycopg.connect(conninfo, autocommit=True)
def timed(f):
    t0 = time.perf_counter(); f(); return time.perf_counter() - t0
def fetch():
    cur = conn.cursor()
    cur.execute('SELECT i, s, f FROM bench_rows', prepare=True)
    n = 0
    for row in cur:
        n += 1
    assert n == rows
def insert():
    conn.execute('TRUNCATE bench_ins')
    with conn.transaction():
        cur = conn.cursor()
        for i in range(inserts):
            cur.execute('INSERT INTO bench_ins VALUES (%s, %s, %s)', (i, 'row-%d' % i, i * 0.5), prepare=True)
print('fetch', timed(fetch))
print('insert', timed(insert))
PYTHON
    close $fh;
    open $fh, '>', $py_asyncpg or die "$py_asyncpg: $!";
    print $fh <<'PYTHON';
import asyncio, asyncpg, sys, time
conninfo, rows, inserts = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
queries, connections = int(sys.argv[4]), int(sys.argv[5])
kw = dict(p.split('=', 1) for p in conninfo.split())
async def connect():
    return await asyncpg.connect(host=kw.get('host'), port=int(kw.get('port', 5432)), user=kw.get('user'),
                                 password=kw.get('password'), database=kw.get('dbname'))
async def worker(conn, ids):
    for i in ids:
        assert await conn.fetchval('SELECT $1::int + 1', i) == i + 1
async def main():
    conn = await asyncpg.connect(host=kw.get('host'), port=int(kw.get('port', 5432)), user=kw.get('user'),
                                 password=kw.get('password'), database=kw.get('dbname'))
    t0 = time.perf_counter()
    stmt = await conn.prepare('SELECT i, s, f FROM bench_rows')
    n = 0
    for row in await stmt.fetch():
        n += 1
    assert n == rows
    print('fetch', time.perf_counter() - t0)
    await conn.execute('TRUNCATE bench_ins')
    t0 = time.perf_counter()
    ins = await conn.prepare('INSERT INTO bench_ins VALUES ($1, $2, $3)')
    async with conn.transaction():
        for i in range(inserts):
            await ins.fetch(i, 'row-%d' % i, i * 0.5)
    print('insert', time.perf_counter() - t0)
    await conn.close()
    conns = [await connect() for _ in range(connections)]
    t0 = time.perf_counter()
    await asyncio.gather(*(worker(c, range(k, queries, connections)) for k, c in enumerate(conns)))
    print('async', time.perf_counter() - t0)
    for c in conns:
        await c.close()
asyncio.run(main())
PYTHON
    close $fh;
}

sub python_round {
    my ($script, $into, $module) = @_;
    return unless $have{$module};
    my @out = `$python '$script' '$conninfo' $rows $inserts $queries $async_connections`;
    keep_output($into, @out) unless $?;
}

# --- Quord::Pg ----------------------------------------------------------
sub quor_round {
    my $dbh = connect_quor();
    my $sel = $dbh->prepare('SELECT i, s, f FROM bench_rows');
    my $bound = timed(sub { fetch_bound($sel, $rows) });
    keep_best(\%quor, bound => $bound);
    push @quor_bound, $bound;
    keep_best(\%quor, fetchrow_arrayref => timed(sub { fetch_arrayrefs($sel, $rows) }));
    undef $sel;

    $dbh->do('TRUNCATE bench_ins');
    my $ins = $dbh->prepare('INSERT INTO bench_ins VALUES (?, ?, ?)');
    keep_best(\%quor, execute => timed(sub {
        $dbh->begin_work;
        $ins->execute($_, "row-$_", $_ * 0.5) for 0 .. $inserts - 1;
        $dbh->commit;
    }));
    $dbh->do('TRUNCATE bench_ins');
    my @i = 0 .. $inserts - 1;
    my @s = map { "row-$_" } @i;
    my @f = map { $_ * 0.5 } @i;
    keep_best(\%quor, execute_array => timed(sub {
        $dbh->begin_work;
        $ins->execute_array({}, \@i, \@s, \@f);
        $dbh->commit;
    }));
    my $refs = $dbh->prepare('SELECT a FROM bench_arrays');
    keep_best(\%quor, array_refs => cpu_timed(sub { fetch_bound($refs, $rows) }));
    my $text = $dbh->prepare('SELECT a FROM bench_arrays', { pg_array_text => 1 });
    keep_best(\%quor, array_text => cpu_timed(sub { fetch_bound($text, $rows) }));
    $dbh->disconnect;
    keep_best(\%quor, async => quor_async());
}

# $queries small queries spread over $async_connections connections, each
# connection's next query sent as soon as its last answer is taken, the
# sockets waited on with select: the seconds it took.
sub quor_async {
    my @dbh = map { connect_quor() } 1 .. $async_connections;
    my @sth = map { $_->prepare('SELECT $1::int + 1', { pg_async => 1 }) } @dbh;
    my @fd = map { $_->{pg_socket} } @dbh;
    my ($next, $done, @asked) = (0, 0);
    my $seconds = timed(sub {
        for my $c (0 .. $#sth) {
            $asked[$c] = $next++;
            $sth[$c]->execute($asked[$c]);
        }
        my %busy = map { $_ => 1 } 0 .. $#sth;
        while (%busy) {
            my $bits = '';
            vec($bits, $fd[$_], 1) = 1 for keys %busy;
            select(my $ready = $bits, undef, undef, 10) > 0 or die "no answer in 10 s\n";
            for my $c (keys %busy) {
                next unless vec($ready, $fd[$c], 1) && $sth[$c]->func('pg_ready');
                $sth[$c]->func('pg_result');
                my ($v) = $sth[$c]->fetchrow_array;
                die "query $asked[$c] answered $v\n" unless $v == $asked[$c] + 1;
                ++$done;
                if ($next < $queries) {
                    $asked[$c] = $next++;
                    $sth[$c]->execute($asked[$c]);
                } else {
                    delete $busy{$c};
                }
            }
        }
    });
    die "$done answers\n" unless $done == $queries;
    $_->disconnect for @dbh;
    return $seconds;
}

# Peak memory (kB) of a fresh perl streaming $n rows.
sub stream_peak {
    my ($n) = @_;
    my @inc = map { "-I$_" } grep { !ref } @INC;
    my $code = <<'PERL';
use Quor;
use QuorBench ();
my ($dsn, $user, $password, $n) = @ARGV;
my $dbh = Quor->connect("quor:Pg:$dsn", $user, $password, { RaiseError => 1 });
my $sth = $dbh->prepare('SELECT g, g::text, g * 0.5 FROM generate_series(1, $1::int8) g', { pg_stream => 1 });
$sth->execute($n);
my $count = 0;
$count++ while $sth->fetch;
die "streamed $count rows\n" unless $count == $n;
print QuorBench::proc_status_kb('VmHWM'), "\n";
PERL
    my $pid = open my $out, '-|', $^X, @inc, '-e', $code, $server->{dsn}, $server->{user} // '',
        $server->{password} // '', $n or die "perl: $!";
    my $kb = <$out>;
    close $out;
    chomp $kb if defined $kb;
    return $kb;
}

for (1 .. $rounds) {
    floor_round();
    quor_round();
    python_round($py_psycopg, \%psycopg, 'psycopg');
    python_round($py_asyncpg, \%asyncpg, 'asyncpg');
}
my ($small, $large);
my $small_t = timed(sub { $small = stream_peak($stream) });
my $large_t = timed(sub { $large = stream_peak($stream * 10) });

# --- report -------------------------------------------------------------
{
    my $dbh = connect_quor();
    $dbh->{PrintWarn} = 0;
    printf "%d rows fetched, %d inserts, best of %d rounds; server %s, libpq %s\n\n", $rows, $inserts, $rounds,
        $dbh->{pg_server_version}, $dbh->{pg_lib_version};
    $dbh->do('DROP TABLE IF EXISTS bench_rows, bench_ins, bench_arrays');
}
print_driver_report(
    quor => \%quor, floor => \%floor,
    peers => [['psycopg', 'Quor/psy', \%psycopg], ['asyncpg', 'Quor/apg', \%asyncpg]],
    lines => [
        [ 'fetch: bound columns',     'bound',             'fetch',    'fetch',  1.5 ],
        [ 'fetch: fetchrow_arrayref', 'fetchrow_arrayref', 'fetch',    'fetch' ],
        [ 'insert: execute per row',  'execute',           'insert',   'insert', 1.15 ],
        [ 'insert: execute_array',    'execute_array',     'pipeline', undef,    1.3 ],
    ],
    stream => [$stream, $small, $small_t, $large, $large_t],
);
my @per_round = map { $quor_bound[$_] / $floor_fetch[$_] } grep { $floor_fetch[$_] } 0 .. $#quor_bound;
printf "fetch, bound columns, Quor/C round by round: %s (target <= 1.5x in every round: %s)\n",
    join(' ', map { sprintf '%.2fx', $_ } @per_round), (grep { $_ > 1.5 } @per_round) ? 'MISSED' : 'met';
my $decode = $quor{array_refs} / $quor{array_text};
printf "int[10] arrays, %d rows, CPU: as array references %.3f s, as text %.3f s: %.2fx (target <= 2x: %s)\n",
    $rows, $quor{array_refs}, $quor{array_text}, $decode, $decode <= 2 ? 'met' : 'MISSED';
if ($asyncpg{async}) {
    printf "%d queries over %d connections, asynchronous: Quor %.3f s, asyncpg %.3f s: %.2fx (target <= 1x: %s)\n",
        $queries, $async_connections, $quor{async}, $asyncpg{async}, $quor{async} / $asyncpg{async},
        $quor{async} <= $asyncpg{async} ? 'met' : 'MISSED';
} else {
    printf "%d queries over %d connections, asynchronous: Quor %.3f s (asyncpg not run)\n", $queries,
        $async_connections, $quor{async};
}
print "psycopg or asyncpg not found: apt-get install python3-psycopg python3-asyncpg\n"
    unless $have{psycopg} && $have{asyncpg};
