use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest qw(collect_warnings);
use QuorPgServer qw(pg_server pg_connect fd_count);

use IO::Socket::INET ();
use Time::HiRes ();
use Test::More;
use Quor;

my $server = pg_server();

subtest 'data source forms' => sub {
    my ($host) = $server->{dsn} =~ /host=([^;\s]+)/;
    my ($port) = $server->{dsn} =~ /port=(\d+)/;
    plan skip_all => 'QUOR_TEST_PG_DSN names no host and port' unless $host && $port;
    for my $dsn ("host=$host;port=$port;dbname=postgres", "host=$host port=$port dbname=postgres",
                 "host=$host; port=$port ;database=postgres", "dbname=postgres host='$host' port=$port") {
        my $dbh = pg_connect({ %$server, dsn => $dsn, schema => undef });
        ok $dbh, "connects with '$dsn'" or diag $Quor::errstr;
        is $dbh && $dbh->selectrow_array('SELECT current_database()'), 'postgres', 'to the named database';
    }
    {
        # libpq's own variables fill in what the data source leaves out.
        local @ENV{qw(PGHOST PGPORT PGUSER PGPASSWORD)} = ($host, $port, $server->{user}, $server->{password});
        my $dbh = Quor->connect('quor:Pg:dbname=postgres', undef, undef, { PrintError => 0 });
        ok $dbh, 'PG* environment variables are used' or diag $Quor::errstr;
    }
    my $dbh = pg_connect({ %$server, dsn => "host=$host;port=$port;dbname=postgres;user=nobody_here" });
    ok $dbh, 'the user argument comes before the data source\'s';
    ok !Quor->connect("quor:Pg:host=$host;port=$port;=x", undef, undef, { PrintError => 0 }),
        'a malformed data source is refused';
    is $Quor::state, '08001', 'as 08001';
};

subtest 'failures' => sub {
    my ($host) = $server->{dsn} =~ /host=([^;\s]+)/;
    my ($port) = $server->{dsn} =~ /port=(\d+)/;
    SKIP: {
        skip 'QUOR_TEST_PG_DSN names no TCP host', 3 unless $host && $host =~ /\A127\./;
        ok !pg_connect({ %$server, password => 'wrong' }), 'a wrong password fails';
        my $drh = Quor->install_driver('Pg');
        is $drh->state, '28P01', "with the server's SQLSTATE";
        like $drh->errstr, qr/password authentication failed/, "and libpq's message";
    }
    # A port nobody listens on: bound and closed again at once.
    my $sock = IO::Socket::INET->new(LocalAddr => '127.0.0.1', LocalPort => 0, Proto => 'tcp', Listen => 1);
    my $closed = $sock->sockport;
    close $sock;
    my $t = Time::HiRes::time();
    local $SIG{__WARN__} = collect_warnings(\my @warnings);
    my $dbh = Quor->connect("quor:Pg:host=127.0.0.1;port=$closed;dbname=x;connect_timeout=5", 'u', 'p');
    ok !$dbh, 'an unreachable server fails';
    like "@warnings", qr/Quor connect to driver Pg failed: .*127\.0\.0\.1.*$closed/s, 'saying where';
    is $Quor::state, '08001', 'as 08001';
    unlike "@warnings", qr/\bp\b.*password/, 'the password is not shown';
    cmp_ok Time::HiRes::time() - $t, '<', 5, 'without waiting';
};

subtest 'after disconnect' => sub {
    my $dbh = pg_connect();
    my $sth = $dbh->prepare('SELECT 1');
    ok $dbh->ping, 'ping while connected';
    ok $dbh->{Active}, 'Active';
    ok $dbh->disconnect, 'disconnect';
    ok !$dbh->{Active}, 'not Active after';
    is $dbh->ping, 0, 'ping is false';
    ok !$sth->execute, 'a statement used after disconnect fails';
    is $sth->state, '08003', 'as 08003';
    like $sth->errstr, qr/disconnected/, 'saying why';
    ok !$dbh->prepare('SELECT 1'), 'prepare fails too';
    ok !$dbh->do('SELECT 1'), 'and do';
    is $dbh->state, '08003', 'as 08003';
};

subtest 'data_sources' => sub {
    my @sources = Quor->data_sources('Pg', { dsn => $server->{dsn}, user => $server->{user},
                                             password => $server->{password} });
    ok scalar(grep { $_ eq 'quor:Pg:dbname=postgres' } @sources), 'lists the postgres database'
        or diag explain \@sources;
};

# Each cycle makes and ends a server connection, which costs the server a
# process: the loop stops early when the time it was given is up, and says
# how many cycles it ran.  A leak shows in every cycle, so a shorter run
# still finds it.
subtest 'connect and disconnect cycles leak nothing' => sub {
    my $cycles = $ENV{QUOR_TEST_PG_CYCLES} // 10_000;
    my $budget = 20;
    # A cluster of the test's own is reached through its socket, which
    # asks for no password: the cycles then cost the server's start of a
    # session, not password hashing.
    my $via = $server->{socket_dsn} ? { %$server, dsn => $server->{socket_dsn} } : $server;
    pg_connect($via)->disconnect for 1 .. 3;    # first-use allocations
    my $fds = fd_count();
    my $t = Time::HiRes::time();
    my $done = 0;
    while ($done < $cycles && Time::HiRes::time() - $t < $budget) {
        my $dbh = pg_connect($via) or last;
        $dbh->disconnect;
        ++$done;
    }
    cmp_ok $done, '>=', 100, "ran $done cycles of $cycles";
    is fd_count(), $fds, 'no file descriptor left open';
    SKIP: {
        skip 'Test::LeakTrace is not installed (Debian: libtest-leaktrace-perl)', 1 unless eval { require Test::LeakTrace; 1 };
        my $cycle = sub {
            my $dbh = pg_connect();
            my $sth = $dbh->prepare('SELECT ?::int, ?::text');
            $sth->execute(1, 'x');
            my @row = $sth->fetchrow_array;
            $dbh->disconnect;
        };
        $cycle->() for 1 .. 2;      # first-use allocations
        my $leaks = Test::LeakTrace::leaked_count(sub { $cycle->() for 1 .. 20 });
        is $leaks, 0, 'no scalar leaked by connect, prepare, execute, fetch, disconnect';
    }
};

done_testing;
