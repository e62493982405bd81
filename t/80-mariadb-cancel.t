use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest ();
use QuorMariaDBServer qw(mariadb_connect);

use IO::Select ();
use IO::Socket::INET ();
use POSIX ();
use Time::HiRes ();
use Test::More;
use Quor;

my $dbh = mariadb_connect();

subtest 'cancel from a signal handler' => sub {
    for my $how ('statement', 'database') {
        my $sth = $dbh->prepare('SELECT SLEEP(30), 1');
        my $cancelled;
        local $SIG{ALRM} = sub { $cancelled = $how eq 'statement' ? $sth->cancel : $dbh->func('mariadb_cancel') };
        my $t = Time::HiRes::time();
        Time::HiRes::alarm(0.3);
        my $ok = $sth->execute;
        my $row = $ok && $sth->fetchrow_arrayref;
        Time::HiRes::alarm(0);
        ok $cancelled, "cancel returned true ($how handle)";
        # SLEEP reports being killed as its value 1 rather than as an
        # error; a statement that is killed elsewhere fails with 1317.
        ok !$ok || ($row && $row->[0] == 1), 'the running statement stops';
        cmp_ok Time::HiRes::time() - $t, '<', 20, 'long before it would have ended';
        is $dbh->selectrow_array('SELECT 7'), 7, 'the connection works after';
    }
    $dbh->do('CREATE TEMPORARY TABLE big (a INT)');
    $dbh->do('INSERT INTO big VALUES (1), (2), (3), (4), (5), (6), (7), (8), (9), (10)');
    my $sth = $dbh->prepare('SELECT COUNT(*) FROM big a, big b, big c, big d, big e, big f, big g, big h, big i');
    local $SIG{ALRM} = sub { $sth->cancel };
    Time::HiRes::alarm(0.5);
    ok !$sth->execute, 'a long query is killed';
    Time::HiRes::alarm(0);
    is $sth->err, 1317, 'with 1317';
    is $sth->state, '70100', 'as 70100';
    is $dbh->selectrow_array('SELECT 8'), 8, 'the connection works after';
};

subtest 'a handler that dies leaves the connection usable' => sub {
    my $c = mariadb_connect();
    $c->do('CREATE TEMPORARY TABLE d (a INT)');
    $c->do('INSERT INTO d VALUES (1), (2), (3)');
    my $sth = $c->prepare('SELECT a, SLEEP(10) FROM d', { mariadb_use_result => 1 });
    # [what is interrupted, the call]
    for my $case (['do', sub { $c->do('SELECT SLEEP(30)') }],
                  ['a prepared statement\'s execute', sub { $c->prepare('SELECT SLEEP(30)')->execute }],
                  ['a streamed fetch', sub { $sth->execute; $sth->fetch }],
                  ['ping', sub { $c->do('SELECT 1'); $c->ping }]) {
        my ($what, $call) = @$case;
        local $SIG{ALRM} = sub { die "timed out\n" };
        Time::HiRes::alarm(0.3);
        my $left = !eval { $call->(); 1 };
        Time::HiRes::alarm(0);
        next if $what eq 'ping' && !$left;      # ping rarely waits long enough to be interrupted
        ok $left, "$what: the wait is left by die";
        is $@, "timed out\n", '... with the handler\'s error';
        my $t = Time::HiRes::time();
        is $c->selectrow_array('SELECT 8'), 8, '... the next statement finishes and drops the abandoned call';
        cmp_ok Time::HiRes::time() - $t, '<', 5, '... without waiting for it';
    }
    ok !$sth->{Active}, 'the interrupted stream is over';
    ok $c->ping, 'ping';
    is_deeply $c->selectcol_arrayref('SELECT a FROM d ORDER BY a'), [1, 2, 3], 'the session is the same one';
};

# A forwarder in a child of its own: the first connection it takes goes
# through to the server; later ones are taken and never answered, so a
# connect through it waits for the server's greeting.  Returns its port
# and pid.
sub half_deaf_forwarder {
    my ($host, $port) = @_;
    my $listen = IO::Socket::INET->new(LocalAddr => '127.0.0.1', LocalPort => 0, Listen => 5, ReuseAddr => 1)
        or die "listen: $!";
    my $pid = fork // die "fork: $!";
    return ($listen->sockport, $pid) if $pid;
    my ($client, $server, @held);
    my $select = IO::Select->new($listen);
    for (1 .. 100_000) {
        for my $fh ($select->can_read(30)) {
            if ($fh == $listen) {
                my $new = $listen->accept or next;
                if ($client) { push @held, $new; next }
                $client = $new;
                $server = IO::Socket::INET->new(PeerAddr => $host, PeerPort => $port) or POSIX::_exit(1);
                $select->add($client, $server);
                next;
            }
            my $to = $fh == $client ? $server : $client;
            POSIX::_exit(0) unless sysread $fh, my $buf, 65536;
            syswrite $to, $buf;
        }
    }
    POSIX::_exit(0);
}

subtest 'a handler that dies while the cancelling connection connects: nothing kept' => sub {
    my $server = QuorMariaDBServer::mariadb_server();
    my ($host) = $server->{dsn} =~ /(?:\A|;)host=([^;]+)/;
    my ($port) = $server->{dsn} =~ /(?:\A|;)port=(\d+)/;
    plan skip_all => 'the server is not reached over TCP' unless $host && $port;
    my ($via, $pid) = half_deaf_forwarder($host, $port);
    my $c = mariadb_connect({ %$server, dsn => "host=127.0.0.1;port=$via" }) or die 'no connection through the forwarder';
    my $fds = QuorMariaDBServer::fd_count();
    for my $round (1 .. 10) {
        local $SIG{ALRM} = sub { die "timed out\n" };
        Time::HiRes::alarm(0.2);
        my $left = !eval { $c->func('mariadb_cancel'); 1 };
        Time::HiRes::alarm(0);
        ok $left && $@ eq "timed out\n", "the cancelling connect is left by die ($round)" or diag $@;
    }
    is QuorMariaDBServer::fd_count(), $fds, 'its sockets are closed: no MYSQL record kept';
    is $c->selectrow_array('SELECT 9'), 9, 'the connection itself works';
    $c->disconnect;
    kill 'TERM', $pid;
    waitpid $pid, 0;
};

subtest 'statement timeout' => sub {
    my $c = mariadb_connect();
    $c->{mariadb_statement_timeout} = 300;
    is $c->{mariadb_statement_timeout}, 300, 'set';
    my $t = Time::HiRes::time();
    my ($v) = $c->selectrow_array('SELECT SLEEP(10)');
    ok !defined $v || $v == 1, 'a long statement is stopped';
    cmp_ok Time::HiRes::time() - $t, '<', 5, 'at the timeout';
    my $sth = $c->prepare('SELECT COUNT(*) FROM information_schema.COLUMNS a, information_schema.COLUMNS b,
                           information_schema.COLUMNS c');
    ok !$sth->execute, 'a long query fails';
    is $sth->err, 1969, 'with 1969';
    is $sth->state, '70100', 'as 70100';
    $c->{mariadb_statement_timeout} = 0;
    is $c->selectrow_array('SELECT @@max_statement_time'), 0, 'and 0 turns it off';
    ok !eval { $c->{mariadb_statement_timeout} = -1; 1 }, 'a negative timeout dies';
};

done_testing;
