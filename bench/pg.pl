#!/usr/bin/perl
# bench/pg.pl - Quord::Pg against libpq itself (bench/pg_floor.cpp, built
# here with g++ -O2 -lpq) and against Python's psycopg 3 and asyncpg, on one
# PostgreSQL server, all in one run.
#
#   apt-get install postgresql libpq-dev python3-psycopg python3-asyncpg
#   perl Makefile.PL && make
#   perl -Mblib bench/pg.pl [ROWS [INSERTS [ROUNDS [STREAM]]]]
#
# The server is the one QUOR_TEST_PG_DSN (with QUOR_TEST_PG_USER and
# QUOR_TEST_PG_PASSWORD) names, else a throwaway cluster started here
# (t/lib/QuorPgServer.pm) and removed at the end.  Defaults: 1,000,000 rows
# fetched, 100,000 inserts, 3 rounds, streaming 1,000,000 and 10 times that.
# The contenders take turns, a round each at a time, and every figure is
# the best over the rounds: machines here share their cores.
#
# Targets: bound-column fetch <= 1.5x the C floor and faster than both
# Python drivers; per-row inserts <= 1.15x the floor; execute_array >= 10x
# faster than per-row inserts and <= 1.3x the floor's pipeline; streaming
# STREAM*10 rows peaks within 10% of the memory of streaming STREAM rows.
use strict;
use warnings;

use File::Basename ();
use File::Spec ();
use File::Temp ();
use FindBin;
use lib "$FindBin::Bin/lib", "$FindBin::Bin/../t/lib";
use QuorBench qw(timed keep_best keep_output fetch_bound fetch_arrayrefs);
use QuorPgServer ();

use Quor;

my $rows    = shift // 1_000_000;
my $inserts = shift // 100_000;
my $rounds  = shift // 3;
my $stream  = shift // 1_000_000;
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

sub connect_quor {
    return Quor->connect("quor:Pg:$server->{dsn}", $server->{user}, $server->{password}, { RaiseError => 1 });
}

# --- the tables ---------------------------------------------------------
{
    my $dbh = connect_quor();
    $dbh->{PrintWarn} = 0;
    $dbh->do('DROP TABLE IF EXISTS bench_rows, bench_ins');
    $dbh->do('CREATE TABLE bench_rows (i int, s text, f float8)');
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
kw = dict(p.split('=', 1) for p in conninfo.split())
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
asyncio.run(main())
PYTHON
    close $fh;
}

sub python_round {
    my ($script, $into, $module) = @_;
    return unless $have{$module};
    my @out = `$python '$script' '$conninfo' $rows $inserts`;
    keep_output($into, @out) unless $?;
}

# --- Quord::Pg ----------------------------------------------------------
sub quor_round {
    my $dbh = connect_quor();
    my $sel = $dbh->prepare('SELECT i, s, f FROM bench_rows');
    keep_best(\%quor, bound => timed(sub { fetch_bound($sel, $rows) }));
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
    $dbh->disconnect;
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
    $dbh->do('DROP TABLE IF EXISTS bench_rows, bench_ins');
}
sub fmt { return defined $_[0] ? sprintf('%.3f', $_[0]) : '-' }
sub ratio { return defined $_[0] && $_[1] ? sprintf('%.2fx', $_[0] / $_[1]) : '-' }
printf "%-26s %8s %8s %9s %9s %8s %9s %9s\n", '', 'Quor s', 'C s', 'psycopg', 'asyncpg', 'Quor/C',
    'Quor/psy', 'Quor/apg';
my @lines = (
    [ 'fetch: bound columns',     'bound',             'fetch',    'fetch',  1.5 ],
    [ 'fetch: fetchrow_arrayref', 'fetchrow_arrayref', 'fetch',    'fetch' ],
    [ 'insert: execute per row',  'execute',           'insert',   'insert', 1.15 ],
    [ 'insert: execute_array',    'execute_array',     'pipeline', undef,    1.3 ],
);
for my $line (@lines) {
    my ($label, $q, $c, $p, $target) = @$line;
    my $rc = $quor{$q} / $floor{$c};
    my $note = $target ? sprintf('  target <= %.2fx C: %s', $target, $rc <= $target ? 'met' : 'MISSED') : '';
    if ($q eq 'bound') {
        for ([psycopg => \%psycopg], [asyncpg => \%asyncpg]) {
            my ($name, $figures) = @$_;
            $note .= sprintf '; faster than %s: %s', $name, $quor{$q} < $figures->{fetch} ? 'met' : 'MISSED'
                if $figures->{fetch};
        }
    }
    printf "%-26s %8s %8s %9s %9s %8s %9s %9s%s\n", $label, fmt($quor{$q}), fmt($floor{$c}),
        fmt($p && $psycopg{$p}), fmt($p && $asyncpg{$p}), ratio($quor{$q}, $floor{$c}),
        ratio($quor{$q}, $p && $psycopg{$p}), ratio($quor{$q}, $p && $asyncpg{$p}), $note;
}
my $speedup = $quor{execute} / $quor{execute_array};
printf "\nexecute_array is %.1fx faster than one execute per row (target >= 10x: %s)\n", $speedup,
    $speedup >= 10 ? 'met' : 'MISSED';
if ($small && $large) {
    my $growth = $large / $small - 1;
    printf "streaming %d rows: peak %d kB (%.1f s); %d rows: peak %d kB (%.1f s): %+.1f%% (target within 10%%: %s)\n",
        $stream, $small, $small_t, $stream * 10, $large, $large_t, 100 * $growth, abs($growth) <= 0.10 ? 'met' : 'MISSED';
}
print "psycopg or asyncpg not found: apt-get install python3-psycopg python3-asyncpg\n"
    unless $have{psycopg} && $have{asyncpg};
