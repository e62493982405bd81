use strict;
use warnings;

# Quord::Pg's asynchronous queries driven by the event loops Perl servers
# use (AnyEvent, Mojo::IOLoop, IO::Async): through each loop, 8
# connections run 2,000 queries each, one after another per connection,
# all connections at once, every result checked against the query it
# answers (the value sent, the connection's own backend); meanwhile a
# ninth connection's long query is cancelled from a timer.  The POD's
# AnyEvent example runs too.  libpq is not instrumented: run this file
# under valgrind too (QUOR_TEST_ASYNC_QUERIES=100 keeps that short).

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest ();
use QuorPgServer qw(pg_connect);
use QuorPod qw(pod_text);

use Time::HiRes ();
use Test::More;
use Quor;

# AnyEvent's own loop, whatever else is loaded: the loops below must not
# run inside one another.
BEGIN { $ENV{PERL_ANYEVENT_MODEL} = 'Perl' }

my $connections = 8;
my $queries = $ENV{QUOR_TEST_ASYNC_QUERIES} || 2000;

pg_connect() or plan skip_all => 'no PostgreSQL server';

# A watch on a connection's socket: a duplicate of it, so that the loop
# closing its handle never closes libpq's.
sub socket_of {
    my ($dbh) = @_;
    open my $fh, '<&', $dbh->{pg_socket} or die "dup: $!";
    return $fh;
}

# Each loop as the same three operations: io($fh, $cb) calls $cb whenever
# $fh is readable and returns a sub that stops that; timer($seconds, $cb)
# calls $cb once; stop() ends run().  run($program) calls $program with
# them and runs the loop until stop.
my %loops = (
    AnyEvent => sub {
        my ($program) = @_;
        require AnyEvent;
        my $cv = AnyEvent->condvar;
        my (%watch, $key);
        $program->(
            io => sub {
                my ($fh, $cb) = @_;
                my $k = ++$key;
                $watch{$k} = [$fh, AnyEvent->io(fh => $fh, poll => 'r', cb => $cb)];    # AnyEvent keeps no $fh
                return sub { delete $watch{$k} };
            },
            timer => sub {
                my ($after, $cb) = @_;
                my $k = ++$key;
                $watch{$k} = AnyEvent->timer(after => $after, cb => sub { delete $watch{$k}; $cb->() });
            },
            stop => sub { $cv->send },
        );
        $cv->recv;
        %watch = ();
    },
    'Mojo::IOLoop' => sub {
        my ($program) = @_;
        require Mojo::IOLoop;
        my $loop = Mojo::IOLoop->new;
        my $reactor = $loop->reactor;
        $program->(
            io => sub {
                my ($fh, $cb) = @_;
                $reactor->io($fh => sub { $cb->() })->watch($fh, 1, 0);
                return sub { $reactor->remove($fh) };
            },
            timer => sub { my ($after, $cb) = @_; $loop->timer($after => sub { $cb->() }) },
            stop  => sub { $loop->stop },
        );
        $loop->start;
    },
    'IO::Async' => sub {
        my ($program) = @_;
        require IO::Async::Loop;
        require IO::Async::Handle;
        my $loop = IO::Async::Loop->new;
        $program->(
            io => sub {
                my ($fh, $cb) = @_;
                my $handle = IO::Async::Handle->new(read_handle => $fh, on_read_ready => sub { $cb->() });
                $loop->add($handle);
                return sub { $loop->remove($handle) };
            },
            timer => sub { my ($after, $cb) = @_; $loop->watch_time(after => $after, code => $cb) },
            stop  => sub { $loop->stop },
        );
        $loop->run;
    },
);

my %needs = (
    AnyEvent       => ['AnyEvent', 'AnyEvent is not installed (Debian: libanyevent-perl)'],
    'Mojo::IOLoop' => ['Mojo::IOLoop', 'Mojo::IOLoop is not installed (Debian: libmojolicious-perl)'],
    'IO::Async'    => ['IO::Async::Loop', 'IO::Async is not installed (Debian: libio-async-perl)'],
);

for my $name (sort keys %loops) {
    subtest $name => sub {
        my ($module, $missing) = @{ $needs{$name} };
        if (!eval "require $module; 1") {
            # CI installs all three: there, a missing one is a failure.
            fail("CI must run every event loop: $missing") if ($ENV{CI} // '') eq 'true';
            plan skip_all => $missing;
        }
        my @dbh = map { pg_connect(RaiseError => 0, PrintError => 0) } 1 .. $connections;
        my $canceller = pg_connect(RaiseError => 0, PrintError => 0);
        my (%right, %wrong, %errors, $cancel_state, $cancel_took);
        my $running = $connections + 1;
        my $timed_out;
        $loops{$name}->(sub {
            my %loop = @_;
            my $finished = sub { $loop{stop}->() unless --$running };
            for my $c (0 .. $#dbh) {
                my $dbh = $dbh[$c];
                my $pid = $dbh->{pg_backend_pid};
                my $sth = $dbh->prepare('SELECT ?::int * 2, ?::text, pg_backend_pid()', { pg_async => 1 });
                my $n = 0;
                my $send = sub { $sth->execute($c * 1_000_000 + $n, "q$c.$n") or ++$errors{$c} };
                my $unwatch;
                $unwatch = $loop{io}->(socket_of($dbh), sub {
                    return unless $sth->func('pg_ready');
                    my $id = $c * 1_000_000 + $n;
                    if ($sth->func('pg_result')) {
                        my ($twice, $text, $backend) = $sth->fetchrow_array;
                        ($twice == 2 * $id && $text eq "q$c.$n" && $backend == $pid ? $right{$c} : $wrong{$c})++;
                    } else {
                        ++$errors{$c};
                    }
                    if (++$n < $queries) {
                        $send->();
                    } else {
                        $unwatch->();
                        $finished->();
                    }
                });
                $send->();
            }
            my $t = Time::HiRes::time();
            $canceller->do('SELECT pg_sleep(30)', { pg_async => 1 });
            my $unwatch;
            $unwatch = $loop{io}->(socket_of($canceller), sub {
                return unless $canceller->func('pg_ready');
                $canceller->func('pg_result');
                ($cancel_state, $cancel_took) = ($canceller->state, Time::HiRes::time() - $t);
                $unwatch->();
                $finished->();
            });
            $loop{timer}->(0.3, sub { $canceller->func('pg_cancel') });
            $loop{timer}->(300, sub { $timed_out = 1; $loop{stop}->() });
        });
        ok !$timed_out, 'the loop ends';
        is_deeply \%right, { map { $_ => $queries } 0 .. $#dbh }, "every connection's $queries results are its own queries'";
        is_deeply \%wrong, {}, 'none answers another query';
        is_deeply \%errors, {}, 'none failed';
        is $cancel_state, '57014', 'the query cancelled from a timer fails as cancelled';
        cmp_ok $cancel_took, '<', 10, 'at once';
        is $canceller->selectrow_array('SELECT 1'), 1, 'its connection goes on';
        is scalar(grep { $_->{pg_async_pending} } @dbh, $canceller), 0, 'nothing is left pending';
    };
}

subtest 'the POD example with AnyEvent runs' => sub {
    plan skip_all => $needs{AnyEvent}[1] unless eval { require AnyEvent; 1 };
    my $file = "$FindBin::Bin/../drivers/Pg/lib/Quord/Pg.pm";
    my ($section) = pod_text($file) =~ /^=head2 Asynchronous queries\n(.*?)^=head/ms or die 'no section';
    my ($code) = $section =~ /^( {4}use AnyEvent;\n(?: {4}.*\n)+)/m or die 'no AnyEvent example';
    my $dbh = pg_connect(RaiseError => 1);
    my $t = Time::HiRes::time();
    my $outcome = eval "$code; \$outcome";
    is $@, '', 'runs';
    is $outcome, '57014', 'the query was cancelled by the timer';
    cmp_ok Time::HiRes::time() - $t, '<', 4.5, 'before it ended';
    is $dbh->selectrow_array('SELECT 2'), 2, 'and the connection goes on';
};

done_testing;
