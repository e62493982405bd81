use strict;
use warnings;

# Quord::Pg never hangs: COPY through the wrong method, a partly read
# stream, a server that never answers a connect, a signal while
# execute_array sends.  Each case runs under an alarm that dies, so a hang
# fails the test instead of stalling it, and each checks its time.

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest ();
use QuorPgServer qw(pg_connect pg_server);

use IO::Select ();
use IO::Socket::INET ();
use POSIX ();
use Time::HiRes ();
use Test::More;
use Quor;

my $dbh = pg_connect(PrintWarn => 0);
$dbh->do('CREATE TABLE c1 (a int, b text)');
$dbh->do(q{INSERT INTO c1 VALUES (1, 'one'), (2, 'two')});

# Runs $code under an alarm that dies after $seconds; returns its die
# message ('' when none) and the time it took.
sub timed {
    my ($seconds, $code) = @_;
    local $SIG{ALRM} = sub { die "hung\n" };
    my $t = Time::HiRes::time();
    alarm $seconds;
    my $ok = eval { $code->(); 1 };
    alarm 0;
    return ($ok ? '' : $@, Time::HiRes::time() - $t);
}

# Runs $code in a child process with a connection of its own, killing the
# child after $seconds: a loop that never lets a signal handler run cannot
# be left by an alarm, so only this bounds it.  Returns the lines $code
# returned (or "killed") and the seconds taken.
sub in_child {
    my ($seconds, $code) = @_;
    pipe my $r, my $w or die "pipe: $!";
    my $t = Time::HiRes::time();
    my $pid = fork // die "fork: $!";
    if (!$pid) {
        close $r;
        my @out = eval { $code->(pg_connect(PrintWarn => 0)) };
        print $w join("\n", @out, $@ ? "died: $@" : ()), "\n";
        close $w;
        POSIX::_exit(0);
    }
    close $w;
    my $sel = IO::Select->new($r);
    my ($out, $done) = ('', 0);
    while (!$done && (my $left = $seconds - (Time::HiRes::time() - $t)) > 0) {
        last unless $sel->can_read($left);
        $done = !sysread $r, $out, 65536, length $out;
    }
    my $took = Time::HiRes::time() - $t;
    kill 'KILL', $pid unless $done;
    waitpid $pid, 0;
    return $done ? ([split /\n/, $out], $took) : ('killed', $took);
}

subtest 'COPY through the wrong method is refused at once' => sub {
    for my $sql ('COPY c1 FROM STDIN', 'COPY c1 TO STDOUT', 'COPY (SELECT g FROM generate_series(1, 10000000) g) TO STDOUT',
                 'SELECT 1; COPY c1 FROM STDIN') {
        for my $how (qw(do prepare)) {
            next if $how ne 'do' && $sql =~ /;/;
            my ($got, $took) = in_child(20, sub {
                my ($h) = @_;
                my $ok = $how eq 'do' ? $h->do($sql)
                       : do { my $sth = $h->prepare($sql); $sth && $sth->execute };
                return ($ok ? 'succeeded' : 'failed', $h->errstr // '', $h->selectrow_array('SELECT 5') // 'broken');
            });
            is_deeply $got, ['failed', 'COPY cannot be used with this method: use pg_copy_in or pg_copy_out', 5],
                "$how('$sql') fails, saying why, and the connection works after";
            cmp_ok $took, '<', 5, 'at once';
        }
    }
    for my $case (['COPY c1 TO STDOUT', 'pg_copy_in'], ['COPY c1 FROM STDIN', 'pg_copy_out']) {
        my ($sql, $method) = @$case;
        my ($got, $took) = in_child(20, sub {
            my ($h) = @_;
            my $ok = $h->func($sql, [], $method);
            return ($ok ? 'succeeded' : 'failed', $h->errstr // '', $h->selectrow_array('SELECT count(*) FROM c1') // 'broken');
        });
        is_deeply $got, ['failed', 'COPY cannot be used with this method: use pg_copy_in or pg_copy_out', 2],
            "$method('$sql') fails, and the connection works after";
        cmp_ok $took, '<', 5, 'at once';
    }
    my ($got) = in_child(20, sub {
        my ($h) = @_;
        my $n = 0;
        my ($inner, $inner_err);
        my $rows = $h->func('COPY c1 FROM STDIN', sub {
            if (!$n++) { $inner = $h->do('SELECT 1'); $inner_err = $h->errstr }
            return $n <= 3 ? "$n\tcopied\n" : undef;
        }, 'pg_copy_in');
        return ($rows // 'undef', $inner ? 'inner ran' : 'inner refused',
                ($inner_err // '') =~ /COPY is in progress|connection is busy/ ? 'saying why' : $inner_err,
                $h->selectrow_array('SELECT count(*) FROM c1') // 'broken');
    });
    is_deeply $got, [3, 'inner refused', 'saying why', 5],
        'a COPY source that uses the same handle: the inner call is refused, the COPY goes on';
};

subtest 'finishing a partly read stream cancels it' => sub {
    my $slow = 'SELECT g, pg_sleep(0.002) FROM generate_series(1, 20000) g';
    for my $how (qw(finish undef disconnect)) {
        my $h = pg_connect();
        my $sth = $h->prepare($slow, { pg_stream => 1 });
        $sth->execute;
        is +($sth->fetchrow_array)[0], 1, "$how: the first row";
        my ($died, $took) = timed(30, sub {
            if ($how eq 'finish') { $sth->finish }
            elsif ($how eq 'undef') { undef $sth }
            else { $h->disconnect }
        });
        is $died, '', "$how does not wait for the rest";
        cmp_ok $took, '<', 5, "$how returns at once";
        next if $how eq 'disconnect';
        is $h->selectrow_array('SELECT 9'), 9, 'the connection works after';
    }
};

subtest 'connect_timeout' => sub {
    # A listener that never answers: the connection is accepted by the
    # kernel, and the server's reply never comes.
    my $mute = IO::Socket::INET->new(LocalAddr => '127.0.0.1', LocalPort => 0, Listen => 5) or die $!;
    my $port = $mute->sockport;
    my $h;
    my ($died, $took) = timed(30, sub {
        $h = Quor->connect("quor:Pg:host=127.0.0.1;port=$port;dbname=x;connect_timeout=2", 'u', 'p',
                           { PrintError => 0, RaiseError => 0 });
    });
    is $died, '', 'connect gives up';
    ok !$h, 'and fails';
    cmp_ok $took, '<', 6, "after about the 2 s asked for ($took s)";
    like $Quor::errstr, qr/timeout/i, 'saying it timed out';
    is $Quor::state, '08001', 'as 08001';
};

# The server's Unix socket, when the cluster is known.
sub socket_dsn {
    my $server = pg_server();
    return "$server->{socket_dsn};options=-csearch_path=$server->{schema}" if $server->{socket_dsn};
    my ($port) = ($server->{dsn} // '') =~ /port=(\d+)/;
    return unless $ENV{QUOR_TEST_PG_DIR} && $port && -S "$ENV{QUOR_TEST_PG_DIR}/.s.PGSQL.$port";
    return "host=$ENV{QUOR_TEST_PG_DIR};port=$port;dbname=postgres;options=-csearch_path=$server->{schema}";
}

subtest 'a signal during execute_array over a Unix socket' => sub {
    my $dsn = socket_dsn() or plan skip_all => 'the server\'s socket is not known';
    my $server = pg_server();
    my $h = Quor->connect("quor:Pg:$dsn", $server->{user}, $server->{password},
                          { PrintError => 0, RaiseError => 0 }) or die $Quor::errstr;
    $h->do('CREATE TABLE s4 (a int, b text)');
    my $sth = $h->prepare('INSERT INTO s4 SELECT $1, $2 FROM pg_sleep(0.01)');
    my @ids = 1 .. 1000;
    my $pad = 'x' x 4000;
    local $SIG{ALRM} = sub { die "alarm\n" };
    my $t = Time::HiRes::time();
    Time::HiRes::alarm(0.3);
    my $ok = eval { $sth->execute_array({}, \@ids, $pad); 1 };
    my $died = $@;
    Time::HiRes::alarm(0);
    my $took = Time::HiRes::time() - $t;
    is $died, "alarm\n", 'the handler runs and its die leaves execute_array';
    cmp_ok $took, '<', 3, "soon after the alarm ($took s)";
    my ($d2, $took2) = timed(30, sub { is $h->selectrow_array('SELECT 4'), 4, 'the connection works after' });
    is $d2, '', 'without hanging';
    cmp_ok $took2, '<', 5, "the abandoned tuples are stopped, not waited for ($took2 s)";
    my $count = $h->selectrow_array('SELECT count(*) FROM s4');
    cmp_ok $count, '<', 500, "most tuples never ran ($count did)";

    # $sth->cancel from the handler stops the whole execute_array.
    $h->do('TRUNCATE s4');
    my @status;
    local $SIG{ALRM} = sub { $sth->cancel };
    $t = Time::HiRes::time();
    Time::HiRes::alarm(0.3);
    # (Bounded without an alarm of its own: the tuples take 10 s at most.)
    ok !$sth->execute_array({ ArrayTupleStatus => \@status }, \@ids, $pad), 'a cancelled execute_array fails';
    Time::HiRes::alarm(0);
    $took = Time::HiRes::time() - $t;
    cmp_ok $took, '<', 6, "cancel stops the whole execute_array ($took s)";
    is scalar(@status), 1000, 'every tuple has a status';
    my @cancelled = grep { ref && $_->[2] eq '57014' } @status;
    my @done = grep { !ref } @status;
    cmp_ok scalar(@cancelled), '>', 500, 'most are cancelled (57014)';
    is $h->selectrow_array('SELECT count(*) FROM s4'), scalar(@done), 'the ones reported done ran, no others';
    is $h->selectrow_array('SELECT 4'), 4, 'the connection works after';
};

done_testing;
