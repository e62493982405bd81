use strict;
use warnings;

# Quord::Pg under mistakes: no success reported for a failure, no wrong
# value, the server's own words in errors.  Every wait is bounded by an
# alarm that dies, so a hang fails the test instead of stalling it.

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest qw(collect_warnings memory_held_back);
use QuorPgServer qw(pg_connect pg_server);

use Time::HiRes ();
use Test::More;
use Quor;

my $dbh = pg_connect(PrintWarn => 0);
my $other = pg_connect();
$SIG{ALRM} = sub { die "hung\n" };

# Runs $code under a bounded alarm; returns its die message ('' when none).
sub bounded {
    my ($seconds, $code) = @_;
    alarm $seconds;
    my $ok = eval { $code->(); 1 };
    alarm 0;
    return $ok ? '' : $@;
}

subtest 'COMMIT of an aborted transaction fails (25P02)' => sub {
    $dbh->do('CREATE TABLE c5 (a int PRIMARY KEY)');
    for my $end ('COMMIT', 'END', 'commit work', '/* the end */ END TRANSACTION') {
        ok $dbh->do('BEGIN'), "BEGIN before $end";
        $dbh->do('INSERT INTO c5 VALUES (1)');
        ok !$dbh->do('SELECT 1/0'), 'a statement fails';
        ok !$dbh->do($end), "do('$end') fails";
        is $dbh->state, '25P02', 'as 25P02';
        like $dbh->errstr, qr/rolled back/, 'saying it rolled back';
        ok !$dbh->{pg_in_transaction}, 'the transaction is over';
    }
    ok $dbh->do('BEGIN'), 'BEGIN';
    $dbh->do('SELECT nope');
    my $sth = $dbh->prepare('COMMIT');
    ok !$sth->execute, 'a prepared COMMIT fails as well';
    is $sth->state, '25P02', 'as 25P02';
    $dbh->{AutoCommit} = 0;
    $dbh->do('INSERT INTO c5 VALUES (2)');
    $dbh->do('SELECT 1/0');
    ok !$dbh->do('COMMIT'), 'with AutoCommit off too';
    is $dbh->state, '25P02', 'as 25P02';
    $dbh->{AutoCommit} = 1;
    is $other->selectrow_array('SELECT count(*) FROM c5'), 0, 'nothing was committed';
    ok $dbh->do('BEGIN') && $dbh->do('INSERT INTO c5 VALUES (3)') && $dbh->do('COMMIT'),
        'a COMMIT that commits still succeeds';
    ok $dbh->do('BEGIN') && $dbh->do('ROLLBACK'), 'and so does ROLLBACK';
};

subtest 'Perl\'s false binds to a boolean' => sub {
    my $sth = $dbh->prepare('SELECT ?::boolean, ?::int, ?::text');
    ok $sth->execute(1 == 2, 0 + (1 == 2), 1 == 2), 'false binds to boolean, integer and text'
        or diag $sth->errstr;
    is_deeply $sth->fetchrow_arrayref, [0, 0, '0'], 'as false, 0 and "0"'
        if $sth->{Active};
    $sth = $dbh->prepare('SELECT $1::boolean');
    $sth->execute(1 == 1);
    is_deeply $sth->fetchrow_arrayref, [1], 'true binds as true';
    is $dbh->selectrow_array('SELECT ?::boolean', undef, 1 == 2), 0, 'through do\'s values too';
    $sth = $dbh->prepare('SELECT ?::text');
    $sth->execute('');
    is_deeply $sth->fetchrow_arrayref, [''], 'a plain empty string stays empty';
};

subtest 'execute_array of INSERT ... RETURNING counts each tuple' => sub {
    $dbh->do('CREATE TABLE r9 (a int)');
    my $sth = $dbh->prepare('INSERT INTO r9 SELECT g FROM generate_series(1, ?) g RETURNING a');
    my @status;
    is $sth->execute_array({ ArrayTupleStatus => \@status }, [1, 2, 3]), 3, 'three tuples';
    is_deeply \@status, [1, 2, 3], 'each tuple\'s rows';
    $sth = $dbh->prepare('UPDATE r9 SET a = a WHERE a <= ? RETURNING a');
    $sth->execute_array({ ArrayTupleStatus => \@status }, [1, 2]);
    is_deeply \@status, [3, 5], 'UPDATE ... RETURNING too';
};

subtest 'a data-changing SELECT is work that disconnect warns about' => sub {
    $dbh->do('CREATE TABLE w11 (a int)');
    $dbh->do('INSERT INTO w11 VALUES (0)');
    $dbh->do('CREATE SEQUENCE s11');
    $dbh->do('CREATE FUNCTION f11() RETURNS int LANGUAGE sql AS $$ INSERT INTO w11 VALUES (1) RETURNING a $$');
    for my $sql ('WITH x AS (INSERT INTO w11 VALUES (1) RETURNING a) SELECT a FROM x',
                 'SELECT f11()', 'SELECT a FROM w11 FOR UPDATE') {
        my $h = pg_connect(RaiseError => 1);
        $h->{AutoCommit} = 0;
        $h->selectall_arrayref($sql);
        my $sth = $h->prepare($sql);
        $sth->execute;
        $sth->finish;
        local $SIG{__WARN__} = collect_warnings(\my @warnings);
        $h->disconnect;
        like "@warnings", qr/rolling back the uncommitted transaction at \Q$0\E line/, "warns after $sql";
    }
    is $other->selectrow_array('SELECT count(*) FROM w11 WHERE a = 1'), 0, 'and rolled back';
};

subtest 'pg_statement_timeout: units, and garbage refused' => sub {
    my $h = pg_connect();
    $h->{pg_statement_timeout} = '2s';
    is $h->{pg_statement_timeout}, 2000, "'2s' is 2000 ms";
    is $h->selectrow_array('SHOW statement_timeout'), '2s', 'on the server';
    $h->{pg_statement_timeout} = '1min';
    is $h->{pg_statement_timeout}, 60000, "'1min' is 60000 ms";
    $h->{pg_statement_timeout} = '250 ms';
    is $h->{pg_statement_timeout}, 250, "'250 ms'";
    $h->{pg_statement_timeout} = 1500;
    is $h->{pg_statement_timeout}, 1500, 'a number is milliseconds';
    for my $bad ('abc', '30 parsecs', '1.5.2', '', '-5s', '10x') {
        ok !eval { $h->{pg_statement_timeout} = $bad; 1 }, "'$bad' is refused";
        like $@, qr/pg_statement_timeout/, 'naming the attribute';
        is $h->{pg_statement_timeout}, 1500, 'the timeout stays';
    }
    $h->{pg_statement_timeout} = undef;
    is $h->{pg_statement_timeout}, 0, 'undef is none';
};

subtest 'numbers go as the shortest text that reads back the same' => sub {
    $dbh->do('CREATE TABLE n7 (x numeric, d float8, b bigint)');
    my $ins = $dbh->prepare('INSERT INTO n7 (x, d) VALUES (?, ?)');
    for my $v (19.99, 0.1, 1 / 3, 1e-7, 1e23, -2.5, 123456789.125) {
        $ins->execute($v, $v) or diag $ins->errstr;
    }
    my $rows = $dbh->selectall_arrayref('SELECT x::text, d FROM n7');
    is $rows->[0][0], '19.99', '19.99 in a numeric column';
    is $rows->[1][0], '0.1', '0.1 in a numeric column';
    is $rows->[2][0], '0.3333333333333333', '1/3 as its shortest round-trip text';
    is $rows->[3][0] + 0, 1e-7, '1e-7';
    is $rows->[4][0], '100000000000000000000000', '1e23 without a spelled-out binary tail';
    is $rows->[2][1], 1 / 3, 'float8 reads back the same double';
    ok !$dbh->do('INSERT INTO n7 (b) VALUES (?)', undef, 2**63), '2**63 into a bigint fails';
    is $dbh->state, '22003', 'as out of range';
    ok $dbh->do('INSERT INTO n7 (b) VALUES (?)', undef, 2**53), '2**53 fits';
    is $dbh->selectrow_array('SELECT b FROM n7 WHERE b IS NOT NULL'), '9007199254740992', 'exactly';
};

subtest 'Active after the connection is lost; pg_transaction_aborted reads 0' => sub {
    my $h = pg_connect();
    is $h->{pg_transaction_aborted}, 0, 'pg_transaction_aborted is 0, not empty';
    is $h->{pg_in_transaction}, 0, 'pg_in_transaction too';
    $h->do('BEGIN');
    $h->do('SELECT 1/0');
    is $h->{pg_transaction_aborted}, 1, '1 once aborted';
    $h->do('ROLLBACK');
    my $pid = $h->{pg_backend_pid};
    $other->do('SELECT pg_terminate_backend(?)', undef, $pid);
    Time::HiRes::sleep(0.2);
    ok !$h->do('SELECT 1'), 'a statement after the server ended the session fails';
    ok !$h->{Active}, 'the handle is no longer Active';
    is $h->{pg_transaction_aborted}, 0, 'pg_transaction_aborted reads 0';
};

subtest 'the server\'s first error is kept (57P01)' => sub {
    my $h = pg_connect();
    my $pid = $h->{pg_backend_pid};
    my $killer = fork // die "fork: $!";
    if (!$killer) {
        Time::HiRes::sleep(0.5);
        my $k = pg_connect();
        $k->do('SELECT pg_terminate_backend(?)', undef, $pid);
        POSIX::_exit(0);
    }
    my $died = bounded(20, sub { ok !$h->do('SELECT pg_sleep(10)'), 'the statement fails' });
    waitpid $killer, 0;
    is $died, '', 'at once';
    is $h->state, '57P01', 'with the server\'s 57P01';
    like $h->errstr, qr/terminating connection due to administrator command/, 'and its words';
    unlike $h->errstr, qr/server closed the connection|invalid socket/, 'not libpq\'s afterthoughts';
    for my $how (qw(do prepare)) {
        my $i = pg_connect();
        $other->do('SELECT pg_terminate_backend(?)', undef, $i->{pg_backend_pid});
        Time::HiRes::sleep(0.2);
        ok !($how eq 'do' ? $i->do('SELECT 1') : $i->prepare('SELECT 1')), "$how on an ended session fails";
        is $i->state, '57P01', "$how: 57P01";
        like $i->errstr, qr/\Aterminating connection due to administrator command\z/, "$how: the server's words alone";
    }
};

subtest 'prepare with 7,499 and more placeholders' => sub {
    my $h = pg_connect();
    $h->begin_work;
    $h->do('CREATE TEMPORARY TABLE p14 (a int)');
    for my $n (7499, 20000) {
        my $sql = 'SELECT array_length(ARRAY[' . join(',', map { "\$${_}::int" } 1 .. $n) . '], 1) AS n';
        my $sth = $h->prepare($sql);
        ok $sth, "$n placeholders prepare" or diag $h->errstr;
        ok $sth && $sth->execute((1) x $n), 'and execute' or diag $h->errstr;
        is $sth && $sth->fetchrow_array, $n, 'with the right answer';
        is $sth && $sth->{NUM_OF_PARAMS}, $n, 'NUM_OF_PARAMS';
        is_deeply $sth && $sth->{NAME}, ['n'], 'NAME';
        my $ins = $h->prepare('INSERT INTO p14 VALUES ' . join(',', map { "(\$$_)" } 1 .. $n));
        ok $ins && $ins->execute(1 .. $n), "an INSERT of $n values" or diag $h->errstr;
    }
    ok $h->{pg_in_transaction}, 'the transaction is still open';
    is $h->selectrow_array('SELECT count(*) FROM p14'), 7499 + 20000, 'and holds every row';
    $h->rollback;
};

subtest 'connect errors: the server\'s words without the source location' => sub {
    my $server = pg_server();
    my $drh = Quor->install_driver('Pg');
    my $h = Quor->connect("quor:Pg:$server->{dsn}", $server->{user}, 'wrong password',
                          { PrintError => 0, RaiseError => 0 });
    ok !$h, 'a wrong password fails';
    is $drh->state, '28P01', 'with the server\'s SQLSTATE';
    like $drh->errstr, qr/FATAL:  password authentication failed for user/, 'and its words';
    unlike $drh->errstr, qr/LOCATION|auth\.c|28P01:/, 'without the source location or a code inside';
};

subtest 'empty statements are refused; usage errors name the caller' => sub {
    my $h = pg_connect();
    local $SIG{__WARN__} = collect_warnings(\my @warnings);
    for my $case ([undef, 'undef'], ['', 'empty text'], ['   ', 'blanks'], ['-- a comment', 'a lone comment'],
                  ['/* a comment */ ;', 'a bracketed comment']) {
        my ($sql, $what) = @$case;
        ok !$h->do($sql), "do: $what is refused";
        like $h->errstr, qr/empty statement/, 'as an empty statement';
        is $h->state, '42000', 'state 42000';
        ok !$h->prepare($sql), "prepare: $what is refused";
        like $h->errstr, qr/empty statement/, 'as an empty statement';
    }
    is "@warnings", '', 'without warnings';
    ok !eval { $h->func('COPY x FROM STDIN', 'not a source', 'pg_copy_in'); 1 }, 'a wrong pg_copy_in argument dies';
    like $@, qr/pg_copy_in.* at \Q$0\E line \d+/, 'naming the caller\'s line';
    ok !eval { $h->pg_copy_out('COPY x TO STDOUT', 42); 1 }, 'pg_copy_out too';
    like $@, qr/pg_copy_out.* at \Q$0\E line \d+/, 'naming the caller\'s line';
};

subtest 'notices are not accumulated' => sub {
    my $h = pg_connect(PrintWarn => 0);
    $h->do(q{CREATE FUNCTION noisy(n int) RETURNS int LANGUAGE plpgsql AS $$
             BEGIN FOR i IN 1 .. n LOOP RAISE NOTICE 'notice %', i; END LOOP; RETURN n; END $$});
    $h->do('SELECT noisy(1000)');
    my $before = rss();
    ok $h->do('SELECT noisy(300000)'), 'a statement raising 300,000 notices';
    my $grew = rss() - $before;
    SKIP: {
        skip 'freed memory is held back by the sanitizer or valgrind', 1 if memory_held_back();
        cmp_ok $grew, '<', 20_000, "memory grows by less than 20 MB ($grew kB)";
    }
};

subtest 'pg_copy_in from code keeps memory flat' => sub {
    my $h = pg_connect();
    $h->do('CREATE TABLE m17 (a int, b text)');
    my $n = 0;
    my $source = sub { return $n < 20_000 ? ++$n . "\t" . ('x' x 100) . "\n" : undef };
    $h->func('COPY m17 FROM STDIN', $source, 'pg_copy_in');
    $n = 0;
    my $before = rss();
    my $rows = $h->func('COPY m17 FROM STDIN', sub { return $n < 300_000 ? ++$n . "\t" . ('x' x 100) . "\n" : undef },
                        'pg_copy_in');
    is $rows, 300_000, 'copies every row';
    my $grew = rss() - $before;
    SKIP: {
        skip 'freed memory is held back by the sanitizer or valgrind', 1 if memory_held_back();
        cmp_ok $grew, '<', 10_000, "memory grows by less than 10 MB ($grew kB)";
    }
};

subtest 'client_encoding stays UTF8' => sub {
    my $h = pg_connect();
    for my $sql ("SET client_encoding TO 'LATIN1'", "SELECT set_config('client_encoding', 'LATIN1', false)",
                 "SET client_encoding = 'SQL_ASCII'") {
        ok !$h->do($sql), "$sql fails";
        like $h->errstr, qr/client_encoding/, 'naming client_encoding';
        is $h->selectrow_array('SHOW client_encoding'), 'UTF8', 'which stays UTF8';
        is $h->selectrow_array("SELECT 'caf\x{e9}' || ?", undef, "\x{263a}"), "caf\x{e9}\x{263a}",
            'and text still reads and writes right';
    }
    ok $h->do("SET client_encoding TO 'UTF8'"), 'setting it to UTF8 is fine';
    ok $h->do("SET client_encoding TO 'unicode'"), 'by another name too';
};

subtest 'a notice handler that dies leaks nothing' => sub {
    my $h = pg_connect(PrintWarn => 0, RaiseError => 0, PrintError => 0);
    $h->do(q{CREATE FUNCTION pg_temp.noisy() RETURNS int LANGUAGE plpgsql
             AS $$ BEGIN RAISE NOTICE 'noisy'; RETURN 1; END $$});
    push @{ $h->{Handlers} }, sub { die "handler died\n" if $_[1] eq 'pg_notice'; 0 };
    my $sth = $h->prepare('SELECT pg_temp.noisy() + ?');
    my @cases = (
        ['do'             => sub { $h->do('SELECT pg_temp.noisy()') }],
        ['do with values' => sub { $h->do('SELECT pg_temp.noisy() + ?', undef, 1) }],
        ['execute'        => sub { $sth->execute(1) }],
        ['selectrow'      => sub { $h->selectrow_array('SELECT pg_temp.noisy()') }],
    );
    for my $case (@cases) {
        my ($name, $code) = @$case;
        eval { $code->() } for 1 .. 20;
        my $before = resident();
        my %errors;
        $errors{ eval { $code->(); 1 } ? '' : $@ }++ for 1 .. 2_000;
        is_deeply \%errors, { "handler died\n" => 2_000 }, "$name: the handler's die comes out every time";
        my $grew = resident() - $before;
        SKIP: {
            skip 'freed memory is held back by the sanitizer or valgrind', 1 if memory_held_back();
            cmp_ok $grew, '<', 2_000, "$name: memory grows by less than 2 MB ($grew kB)";
        }
    }
    @{ $h->{Handlers} } = ();       # the test server's cleanup at exit raises notices too
};

subtest 'a signal handler that dies while connecting leaks nothing' => sub {
    # A listener that never answers: libpq sends its startup packet and
    # waits, until the alarm's handler dies out of the connect.
    require IO::Socket::INET;
    my $listener = IO::Socket::INET->new(Listen => 8, LocalAddr => '127.0.0.1', LocalPort => 0)
        or die "listen: $!";
    $listener->blocking(0);
    my $dsn = 'quor:Pg:host=127.0.0.1;port=' . $listener->sockport . ';dbname=none';
    my $connect_once = sub {
        local $SIG{ALRM} = sub { die "interrupted\n" };
        Time::HiRes::ualarm(3_000);
        my $error = eval { Quor->connect($dsn, 'u', 'p', {RaiseError => 1, PrintError => 0}); 1 } ? '' : $@;
        Time::HiRes::ualarm(0);
        while (my $peer = $listener->accept) { close $peer }
        return $error;
    };
    $connect_once->() for 1 .. 20;
    my $before = resident();
    my %errors;
    $errors{ $connect_once->() }++ for 1 .. 2_000;
    is_deeply \%errors, { "interrupted\n" => 2_000 }, 'every connect is interrupted by the handler\'s die';
    my $grew = resident() - $before;
    SKIP: {
        skip 'freed memory is held back by the sanitizer or valgrind', 1 if memory_held_back();
        cmp_ok $grew, '<', 5_000, "memory grows by less than 5 MB ($grew kB)";
    }
};

sub rss {
    open my $fh, '<', '/proc/self/status' or return 0;
    while (<$fh>) { return $1 if /^VmHWM:\s+(\d+)/ }
    return 0;
}

subtest 'a statement DESTROYed by hand from a signal handler while its connection is busy' => sub {
    # The inner handle's DESTROY reaches the driver; while the connection
    # waits inside a call, the release must wait for that call to return.
    my $h = pg_connect(PrintWarn => 0, RaiseError => 0, PrintError => 0);
    for my $case (['the statement that waits', 1], ['another statement of the connection', 0]) {
        my ($name, $same) = @$case;
        my $sth = $h->prepare('SELECT pg_sleep(?), ?::text');
        my $other = $h->prepare('SELECT 1 + ?');
        my $victim = $same ? $sth : $other;
        my $inner = tied %$victim;
        my $ran = 0;
        local $SIG{ALRM} = sub { $ran++; $inner->DESTROY };
        Time::HiRes::ualarm(100_000);
        my $rows = $sth->execute(0.4, 'x' x 100);
        Time::HiRes::ualarm(0);
        is $ran, 1, "$name: the handler ran inside execute";
        ok $rows, "$name: the waiting execute completes" or diag $sth->errstr;
        is_deeply [$sth->fetchrow_array], ['', 'x' x 100], "$name: and its row reads back" unless $same;
        ok !$victim->execute(1, ('y') x $same), "$name: the destroyed statement no longer runs";
        like $victim->errstr, qr/prepare/i, "$name: saying it is not prepared";
        is $h->selectrow_array('SELECT 41 + 1'), 42, "$name: the connection goes on working";
    }
};

# The memory resident now: a leak shows in it even below an earlier peak
# (which rss gives).
sub resident {
    open my $fh, '<', '/proc/self/status' or return 0;
    while (<$fh>) { return $1 if /^VmRSS:\s+(\d+)/ }
    return 0;
}

done_testing;
