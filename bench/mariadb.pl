#!/usr/bin/perl
# bench/mariadb.pl - Quord::MariaDB against libmariadb itself
# (bench/mariadb_floor.cpp, built here with g++ -O2) and against Python's
# mysqlclient and PyMySQL, on one MariaDB server, all in one run.
#
#   apt-get install mariadb-server-core mariadb-client-core libmariadb-dev \
#       python3-mysqldb python3-pymysql
#   perl Makefile.PL && make
#   perl -Mblib bench/mariadb.pl [ROWS [INSERTS [ROUNDS [STREAM]]]]
#
# The server is the one QUOR_TEST_MARIADB_DSN (with QUOR_TEST_MARIADB_USER
# and QUOR_TEST_MARIADB_PASSWORD) names, over TCP, else a throwaway server
# started here (t/lib/QuorMariaDBServer.pm) and removed at the end.
# Defaults: 1,000,000 rows fetched, 100,000 inserts, 3 rounds, streaming
# 1,000,000 rows and 10 times that.  The contenders take turns, a round
# each at a time, and every figure is the best over the rounds: machines
# here share their cores.
#
# Targets: bound-column fetch <= 1.5x the C floor and faster than both
# Python drivers; per-row inserts <= 1.15x the floor; execute_array >= 10x
# faster than per-row inserts; streaming STREAM*10 rows peaks within 10% of
# the memory of streaming STREAM rows.
use strict;
use warnings;

use File::Basename ();
use File::Spec ();
use File::Temp ();
use FindBin;
use lib "$FindBin::Bin/lib", "$FindBin::Bin/../t/lib";
use QuorBench qw(timed keep_best keep_output fetch_bound fetch_arrayrefs print_driver_report);
use QuorMariaDBServer ();

use Quor;

my $rows    = shift // 1_000_000;
my $inserts = shift // 100_000;
my $rounds  = shift // 3;
my $stream  = shift // 1_000_000;
my $here    = File::Basename::dirname(File::Spec->rel2abs(__FILE__));
my $tmp     = File::Temp->newdir;

my $server = $ENV{QUOR_TEST_MARIADB_DSN}
    ? { dsn => $ENV{QUOR_TEST_MARIADB_DSN}, user => $ENV{QUOR_TEST_MARIADB_USER},
        password => $ENV{QUOR_TEST_MARIADB_PASSWORD} }
    : QuorMariaDBServer::mariadb_own_server();
my %kw = map { /\A\s*(\w+)\s*=\s*(.*?)\s*\z/ ? ($1 => $2) : () } split /;/, $server->{dsn};
$kw{database} //= 'quor_test';
my @where = ($kw{host} // '127.0.0.1', $kw{port} // 3306, $server->{user} // '', $server->{password} // '',
             $kw{database});

my (%floor, %quor, %mysqldb, %pymysql);

sub connect_quor {
    return Quor->connect("quor:MariaDB:$server->{dsn}", $server->{user}, $server->{password},
                         { RaiseError => 1, PrintWarn => 0 });
}

# --- the tables ---------------------------------------------------------
{
    my $dbh = connect_quor();
    $dbh->do('DROP TABLE IF EXISTS bench_rows, bench_ins');
    $dbh->do('CREATE TABLE bench_rows (i INT, s VARCHAR(40), f DOUBLE) ENGINE=InnoDB');
    $dbh->do(q{INSERT INTO bench_rows SELECT seq, CONCAT('row-', seq), seq * 0.5 FROM seq_1_to_} . int $rows);
    $dbh->do('CREATE TABLE bench_ins (i INT, s VARCHAR(40), f DOUBLE) ENGINE=InnoDB');
    $dbh->disconnect;
}

# --- the C floor --------------------------------------------------------
my $floor_exe = File::Spec->catfile($tmp, 'mariadb_floor');
system("g++ -O2 \$(mariadb_config --cflags) -o '$floor_exe' '$here/mariadb_floor.cpp' \$(mariadb_config --libs)") == 0
    or die "building mariadb_floor failed\n";

sub floor_round {
    my @out = `'$floor_exe' @{[ map { "'$_'" } @where ]} $rows $inserts`;
    die "mariadb_floor failed\n" if $?;
    keep_output(\%floor, @out);
}

# --- Python -------------------------------------------------------------
# Debian's interpreter, which has Debian's python3-mysqldb and
# python3-pymysql (another python3 on PATH may not).
my $python = -x '/usr/bin/python3' ? '/usr/bin/python3' : 'python3';
my %have = map { $_ => !system($python, '-c', "import $_") } qw(MySQLdb pymysql);
my $py = File::Spec->catfile($tmp, 'mysql_bench.py');
{
    open my $fh, '>', $py or die "$py: $!";
    print $fh <<'PYTHON';
import sys, time
module, host, port, user, password, db, rows, inserts = sys.argv[1:9]
rows, inserts = int(rows), int(inserts)
mod = __import__(module)
conn = mod.connect(host=host, port=int(port), user=user, password=password, database=db, charset='utf8mb4')
def timed(f):
    t0 = time.perf_counter(); f(); return time.perf_counter() - t0
def fetch():
    cur = conn.cursor()
    cur.execute('SELECT i, s, f FROM bench_rows')
    n = 0
    for row in cur.fetchall():
        n += 1
    assert n == rows
def insert():
    cur = conn.cursor()
    cur.execute('TRUNCATE bench_ins')
    conn.begin()
    for i in range(inserts):
        cur.execute('INSERT INTO bench_ins VALUES (%s, %s, %s)', (i, 'row-%d' % i, i * 0.5))
    conn.commit()
print('fetch', timed(fetch))
print('insert', timed(insert))
PYTHON
    close $fh;
}

sub python_round {
    my ($module, $into) = @_;
    return unless $have{$module};
    my @out = `$python '$py' $module @{[ map { "'$_'" } @where ]} $rows $inserts`;
    keep_output($into, @out) unless $?;
}

# --- Quord::MariaDB -----------------------------------------------------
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
my $dbh = Quor->connect("quor:MariaDB:$dsn", $user, $password, { RaiseError => 1 });
my $sth = $dbh->prepare("SELECT seq, CONCAT('row-', seq), seq * 0.5 FROM seq_1_to_$n", { mariadb_use_result => 1 });
$sth->execute;
my $count = 0;
$count++ while $sth->fetch;
die "streamed $count rows\n" unless $count == $n;
print QuorBench::proc_status_kb('VmHWM'), "\n";
PERL
    open my $out, '-|', $^X, @inc, '-e', $code, $server->{dsn}, $server->{user} // '',
        $server->{password} // '', $n or die "perl: $!";
    my $kb = <$out>;
    close $out;
    chomp $kb if defined $kb;
    return $kb;
}

for (1 .. $rounds) {
    floor_round();
    quor_round();
    python_round('MySQLdb', \%mysqldb);
    python_round('pymysql', \%pymysql);
}
my ($small, $large);
my $small_t = timed(sub { $small = stream_peak($stream) });
my $large_t = timed(sub { $large = stream_peak($stream * 10) });

# --- report -------------------------------------------------------------
{
    my $dbh = connect_quor();
    printf "%d rows fetched, %d inserts, best of %d rounds; server %s, libmariadb %s\n\n", $rows, $inserts,
        $rounds, $dbh->{mariadb_server_info}, $dbh->{mariadb_client_version};
    $dbh->do('DROP TABLE IF EXISTS bench_rows, bench_ins');
}
print_driver_report(
    quor => \%quor, floor => \%floor,
    peers => [['mysqldb', 'Quor/mdb', \%mysqldb], ['pymysql', 'Quor/pym', \%pymysql]],
    lines => [
        [ 'fetch: bound columns',     'bound',             'fetch',  'fetch',  1.5 ],
        [ 'fetch: fetchrow_arrayref', 'fetchrow_arrayref', 'fetch',  'fetch' ],
        [ 'insert: execute per row',  'execute',           'insert', 'insert', 1.15 ],
        [ 'insert: execute_array',    'execute_array',     'bulk',   undef ],
    ],
    stream => [$stream, $small, $small_t, $large, $large_t],
);
print "mysqlclient or PyMySQL not found: apt-get install python3-mysqldb python3-pymysql\n"
    unless $have{MySQLdb} && $have{pymysql};
