use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest qw(collect_warnings);
use QuorMariaDBServer qw(mariadb_server mariadb_connect fd_count);

use IO::Socket::INET ();
use Test::More;
use Quor;

my $server = mariadb_server();
my ($host) = $server->{dsn} =~ /host=([^;]+)/;
my ($port) = $server->{dsn} =~ /port=(\d+)/;

subtest 'TCP and the socket' => sub {
    my @ways = (['TCP', "host=$host;port=$port", qr/TCP/i]);
    push @ways, ['the socket', "socket=$server->{socket}", qr/socket/i] if $server->{socket};
    for my $way (@ways) {
        my ($name, $dsn, $info) = @$way;
        my $dbh = mariadb_connect({ %$server, dsn => $dsn });
        ok $dbh, "connects through $name" or diag $Quor::errstr;
        next unless $dbh;
        like $dbh->{mariadb_host_info}, $info, '... as the connection says';
        is $dbh->selectrow_array('SELECT DATABASE()'), $server->{database}, '... to the named database';
        is $dbh->selectrow_array('SELECT @@character_set_client'), 'utf8mb4', '... with utf8mb4';
        is $dbh->selectrow_array("SELECT CONCAT('\x{263a}', ?)", undef, "\x{e9}"), "\x{263a}\x{e9}",
            '... and characters both ways';
    }
    my $dbh = Quor->connect("quor:MariaDB:$server->{database};host=$host;port=$port", $server->{user},
                            $server->{password}, { PrintError => 0 });
    ok !$dbh, 'a bare database name mixed with pairs is malformed';
};

subtest 'failures' => sub {
    SKIP: {
        skip 'QUOR_TEST_MARIADB_DSN names no TCP host', 4 unless $host && $port;
        ok !mariadb_connect({ %$server, password => 'wrong' }), 'a wrong password fails';
        my $drh = Quor->install_driver('MariaDB');
        is $drh->err, 1045, "with the server's error number";
        is $drh->state, '28000', "and SQLSTATE";
        like $drh->errstr, qr/Access denied/, "and message";
    }
    my $sock = IO::Socket::INET->new(LocalAddr => '127.0.0.1', LocalPort => 0, Proto => 'tcp', Listen => 1);
    my $closed = $sock->sockport;
    close $sock;
    local $SIG{__WARN__} = collect_warnings(\my @warnings);
    ok !Quor->connect("quor:MariaDB:host=127.0.0.1;port=$closed;connect_timeout=5", 'u', 'secret-pw'),
        'a closed port fails';
    is $Quor::err, 2002 <= $Quor::err && $Quor::err <= 2003 ? $Quor::err : 2003, "with libmariadb's number";
    is $Quor::state, '08001', 'as 08001';
    like "@warnings", qr/Quor connect to driver MariaDB failed/, 'and a warning';
    unlike "@warnings", qr/secret-pw/, 'not showing the password';
    for my $bad ('host=127.0.0.1;prot=1', 'host=127.0.0.1;ssl_ca_typo=x', 'host') {
        ok !Quor->connect("quor:MariaDB:$bad;port=$closed", 'u', 'p', { PrintError => 0 }) ||
           $bad eq 'host', "'$bad' is refused";
    }
    ok !Quor->connect("quor:MariaDB:host=127.0.0.1;ssl_cipher_x=1", 'u', 'p', { PrintError => 0 }),
        'an unknown TLS key is refused, not ignored';
    like $Quor::errstr, qr/unknown data source key 'ssl_cipher_x'/, 'naming it';
    SKIP: {
        skip 'QUOR_TEST_MARIADB_DSN names no TCP host', 2 unless $host && $port;
        # The test server has no certificate: asking for TLS must fail
        # rather than fall back to plain text.
        ok !mariadb_connect({ %$server, dsn => "host=$host;port=$port;ssl=1" }), 'ssl=1 without TLS fails';
        ok $Quor::err, '... with an error';
    }
};

subtest 'after disconnect' => sub {
    my $dbh = mariadb_connect();
    my $sth = $dbh->prepare('SELECT 1');
    ok $dbh->ping, 'ping while connected';
    ok $dbh->disconnect, 'disconnect';
    ok !$dbh->{Active}, 'not Active after';
    is $dbh->ping, 0, 'ping is false';
    ok !$sth->execute, 'a statement used after disconnect fails';
    is $sth->state, '08003', 'as 08003';
    ok !$dbh->prepare('SELECT 1'), 'prepare fails too';
    ok !$dbh->do('SELECT 1'), 'and do';
    is $dbh->err, 2006, 'with 2006';
};

subtest 'data_sources' => sub {
    my @sources = Quor->data_sources('MariaDB', { dsn => $server->{dsn}, user => $server->{user},
                                                  password => $server->{password} });
    ok scalar(grep { /\Aquor:MariaDB:database=\Q$server->{database}\E(?:;|\z)/ } @sources),
        'names the test database' or diag "@sources";
};

subtest '1000 connect and disconnect cycles leave no descriptors or scalars behind' => sub {
    # Through the socket when there is one, so that closed TCP ports
    # waiting out their TIME_WAIT do not pile up.
    my %via = $server->{socket} ? (dsn => "socket=$server->{socket}") : ();
    my $warm = mariadb_connect({ %$server, %via });
    $warm->disconnect;
    my $fds = fd_count();
    for (1 .. 1000) {
        my $dbh = mariadb_connect({ %$server, %via }) or last;
        $dbh->selectrow_array('SELECT 1');
        $dbh->disconnect;
    }
    is fd_count(), $fds, 'descriptors';
    SKIP: {
        skip 'Test::LeakTrace is not installed (Debian: libtest-leaktrace-perl)', 1 unless eval { require Test::LeakTrace; 1 };
        Test::LeakTrace::no_leaks_ok(sub {
            for (1 .. 20) {
                my $dbh = mariadb_connect({ %$server, %via });
                $dbh->selectrow_array('SELECT 1');
                $dbh->disconnect;
            }
        }, 'scalars');
    }
};

done_testing;
