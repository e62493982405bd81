use strict;
use warnings;

# Perl code that runs while Quord::Pg is inside a call on a connection
# (signal handlers while it waits for the server, COPY's sources and
# sinks, notice handlers) goes through the kit's busy guard: a query or
# fetch there is refused, a disconnect there is carried out when the
# interrupted call returns (which then fails as disconnected), cancel
# still works, nothing waits forever, and a die is thrown once libpq has
# returned.  libpq is not instrumented: run this file under valgrind too.

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest ();
use QuorPgServer qw(pg_connect);

use Time::HiRes ();
use Test::More;
use Quor;

subtest 'a signal handler that disconnects during execute' => sub {
    my $dbh = pg_connect(RaiseError => 0, PrintError => 0);
    my $sth = $dbh->prepare('SELECT pg_sleep(20)');
    my ($took, $error, $rc) = QuorTest::interrupted(sub { $dbh->disconnect }, sub { $sth->execute });
    is $error, '', 'no die';
    ok !$rc, 'the interrupted execute fails';
    is $sth->state, '08003', 'as disconnected';
    cmp_ok $took, '<', 10, 'without waiting for the statement to end';
    ok !$dbh->{Active}, 'the handle is no longer Active';
    ok !$dbh->do('SELECT 1'), 'later calls fail';
    is $dbh->state, '08003', 'as disconnected too';
};

subtest 'a signal handler that disconnects during do' => sub {
    my $dbh = pg_connect(RaiseError => 0, PrintError => 0);
    my ($took, $error, $rc) = QuorTest::interrupted(sub { $dbh->disconnect }, sub { $dbh->do('SELECT pg_sleep(20)') });
    ok !$rc && $dbh->state eq '08003', 'do fails as disconnected';
    cmp_ok $took, '<', 10, 'at once';
    ($took, $error, $rc) = QuorTest::interrupted(sub { $dbh->disconnect }, sub { $dbh->do('SELECT pg_sleep(20) WHERE 1 = ?', undef, 1) });
    ok !$rc && $dbh->state eq '08003', 'and with values, after it';
};

subtest 'a signal handler that queries or pings the same connection' => sub {
    my $dbh = pg_connect(RaiseError => 0, PrintError => 0);
    my (@inner, $pinged);
    my ($took, $error, $rc) = QuorTest::interrupted(sub {
        $pinged = $dbh->ping;
        push @inner, [ scalar $dbh->selectrow_array('SELECT 1'), $dbh->state, $dbh->errstr ];
    }, sub { $dbh->selectrow_array('SELECT 42 FROM pg_sleep(1)') });
    is $error, '', 'no die';
    is $rc, 42, 'the outer statement runs to its end';
    ok $pinged, 'ping answers from inside without a round trip';
    is $inner[0][0], undef, 'the inner query is refused';
    is $inner[0][1], 'HY010', 'as a sequence error';
    like $inner[0][2], qr/connection is busy/, 'saying why';
    cmp_ok $took, '<', 10, 'nothing hangs';
    is $dbh->selectrow_array('SELECT 5'), 5, 'the connection works after';
};

subtest 'a signal handler that dies' => sub {
    my $dbh = pg_connect(RaiseError => 0, PrintError => 0);
    my $sth = $dbh->prepare('SELECT pg_sleep(20)');
    my ($took, $error) = QuorTest::interrupted(sub { die "timed out\n" }, sub { $sth->execute; 1 });
    is $error, "timed out\n", "the call dies with the handler's error";
    cmp_ok $took, '<', 10, 'once the statement was cancelled';
    is $dbh->selectrow_array('SELECT 6'), 6, 'the connection works after';
};

subtest 'values that disconnect while they are read' => sub {
    {
        package Disconnecting;
        use overload '""' => sub { $_[0]{dbh}->disconnect; 'x' }, fallback => 1;
        sub TIESCALAR { return bless { dbh => $_[1] }, $_[0] }
        sub FETCH { $_[0]{dbh}->disconnect; return 'x' }
    }
    for my $how ([ do => sub { $_[0]->do('SELECT ?::text', undef, $_[1]) } ],
                 [ execute => sub { $_[0]->prepare('SELECT ?::text')->execute($_[1]) } ],
                 [ execute_array => sub { $_[0]->prepare('SELECT ?::text')->execute_array({}, [ 'a', $_[1] ]) } ]) {
        my ($name, $code) = @$how;
        my $dbh = pg_connect(RaiseError => 0, PrintError => 0);
        ok !$code->($dbh, bless({ dbh => $dbh }, 'Disconnecting')), "$name, an overloaded value: fails";
        is $dbh->state, '08003', "$name: as disconnected";
        $dbh = pg_connect(RaiseError => 0, PrintError => 0);
        tie my $tied, 'Disconnecting', $dbh;
        ok !$code->($dbh, $tied), "$name, a tied value: fails";
        is $dbh->state, '08003', "$name: as disconnected";
    }
};

subtest 'COPY callbacks that use the connection' => sub {
    my $dbh = pg_connect(RaiseError => 0, PrintError => 0);
    $dbh->do('CREATE TEMP TABLE c (v int)');
    my @inner;
    my @lines = ("1\n", "2\n");
    my $n = $dbh->func('COPY c FROM STDIN', sub {
        push @inner, [ scalar $dbh->selectrow_array('SELECT 1'), $dbh->state ];
        return shift @lines;
    }, 'pg_copy_in');
    is $n, 2, 'the COPY runs to its end';
    is_deeply $inner[0], [ undef, 'HY010' ], 'a query from its source is refused';
    my $out = $dbh->func('COPY c TO STDOUT', sub { $dbh->disconnect }, 'pg_copy_out');
    ok !$out, 'a sink that disconnects fails the COPY';
    is $dbh->state, '08003', 'as disconnected';
    ok !$dbh->{Active}, 'and the handle is disconnected';
};

subtest 'a notice handler that dies is reported once the call is over' => sub {
    my $dbh = pg_connect(RaiseError => 0, PrintError => 0, PrintWarn => 0);
    $dbh->do('CREATE TEMP TABLE n (v int)');
    push @{ $dbh->{Handlers} }, sub { die "handler died\n" };
    my $ok = eval { $dbh->do(q{DO $$ BEGIN RAISE NOTICE 'hello'; INSERT INTO n VALUES (1); END $$}); 1 };
    is $@, "handler died\n", "the call dies with the handler's error";
    @{ $dbh->{Handlers} } = ();
    is $dbh->selectrow_array('SELECT count(*) FROM n'), 1, 'after the statement ran';
    is $dbh->selectrow_array('SELECT 3'), 3, 'the connection works after';
};

subtest 'exit from a signal handler during a wait waits until libpq has returned' => sub {
    QuorPgServer::pg_server();      # the child connects to the same server
    my $r = QuorTest::run_perl(<<'PERL');
use QuorPgServer qw(pg_connect);
my $dbh = pg_connect(RaiseError => 1);
END { my ($got) = eval { $dbh->selectrow_array('SELECT 41 + 1') }; print 'end: ', $got // "refused: $@", "\n" }
$SIG{ALRM} = sub { exit 3 };
alarm 1;
$dbh->do('SELECT pg_sleep(20)');
print "not reached\n";
PERL
    is $r->{exit}, 3, "the perl exits with the handler's status" or diag $r->{err};
    is $r->{out}, "end: 42\n", 'END finds the connection usable, nothing after the call ran';
};

done_testing;
