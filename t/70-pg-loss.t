use strict;
use warnings;

# The connection lost with no word from the server (its session killed)
# while answers are outstanding: what may have been committed is reported
# as unknown (08007), never as failed.  This file kills sessions with
# SIGKILL, which restarts every session of the server: it always has a
# cluster of its own.

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest ();
use QuorPgServer qw(pg_own_server pg_connect);

use POSIX ();
use Time::HiRes ();
use Test::More;
use Quor;

plan skip_all => 'killing a server session needs root' if $> != 0;

my $server = pg_own_server();

# A connection once the server accepts them again (after a killed session
# it restarts the others).
sub connected {
    for (1 .. 120) {
        my $h = pg_connect($server, PrintWarn => 0);
        return $h if $h && $h->ping;
        Time::HiRes::sleep(0.25);
    }
    die "the server did not come back\n";
}

# Kills the session $pid after $delay seconds, from a child.
sub kill_later {
    my ($pid, $delay) = @_;
    my $child = fork // die "fork: $!";
    if (!$child) {
        Time::HiRes::sleep($delay);
        kill 'KILL', $pid;
        POSIX::_exit(0);
    }
    return $child;
}

local $SIG{ALRM} = sub { die "hung\n" };

subtest 'execute_array: tuples whose answer was lost are unknown, not failed' => sub {
    my $h = connected();
    # The test cluster runs without synchronous commits, which a crash may
    # lose after they were answered: this session's are synchronous.
    $h->do('SET synchronous_commit = on');
    $h->do('CREATE TABLE t6 (id int)');
    my $sth = $h->prepare('INSERT INTO t6 SELECT $1 FROM pg_sleep(0.0002)');
    my @status;
    my $child = kill_later($h->{pg_backend_pid}, 0.5);
    alarm 60;
    my $ok = eval { $sth->execute_array({ ArrayTupleStatus => \@status }, [1 .. 50_000]) };
    alarm 0;
    waitpid $child, 0;
    ok !$ok, 'execute_array fails';
    is scalar(@status), 50_000, 'every tuple has a status';
    my %committed = map { $_->[0] => 1 } @{ connected()->selectall_arrayref('SELECT id FROM t6') };
    my (@ok_lost, @failed_committed, $unknown);
    for my $i (0 .. $#status) {
        my $s = $status[$i];
        if (!ref $s) { push @ok_lost, $i + 1 unless $committed{ $i + 1 } }
        elsif ($s->[2] eq '08007') { ++$unknown }
        elsif ($committed{ $i + 1 }) { push @failed_committed, $i + 1 }
    }
    ok scalar(keys %committed), scalar(keys %committed) . ' tuples were committed before the kill';
    is_deeply \@ok_lost, [], 'every tuple reported done was committed';
    is_deeply [@failed_committed[0 .. ($#failed_committed < 4 ? $#failed_committed : 4)]], [],
        'no tuple reported failed was committed (' . scalar(@failed_committed) . ' were)';
    ok $unknown, "the tuples in flight are unknown (08007): $unknown";
};

subtest 'a COMMIT whose answer was lost is unknown' => sub {
    for my $how (qw(commit do)) {
        my $h = connected();
        $h->do('CREATE TABLE IF NOT EXISTS t6c (id int)');
        $h->do(q{CREATE OR REPLACE FUNCTION slow() RETURNS trigger LANGUAGE plpgsql
                 AS $$ BEGIN PERFORM pg_sleep(5); RETURN NULL; END $$});
        $h->do('DROP TRIGGER IF EXISTS slow ON t6c');
        $h->do('CREATE CONSTRAINT TRIGGER slow AFTER INSERT ON t6c DEFERRABLE INITIALLY DEFERRED
                FOR EACH ROW EXECUTE FUNCTION slow()');
        $h->{AutoCommit} = 0;
        $h->do('INSERT INTO t6c VALUES (1)');
        my $child = kill_later($h->{pg_backend_pid}, 0.5);
        alarm 30;
        my $ok = eval { $how eq 'commit' ? $h->commit : $h->do('COMMIT') };
        alarm 0;
        waitpid $child, 0;
        ok !$ok, "$how fails";
        is $h->state, '08007', 'as transaction resolution unknown';
        like $h->errstr, qr/may or may not/, 'saying so';
    }
};

done_testing;
