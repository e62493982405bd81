use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest ();
use QuorPgServer qw(pg_connect);
use QuorPod qw(pod_files pod_text);

use Test::More;
use Quor;

my $listener = pg_connect(RaiseError => 1);
my $sender = pg_connect(RaiseError => 1);
my $sender_pid = $sender->{pg_backend_pid};

# Waits on the listener's socket, as a program would, at most 10 seconds.
sub wait_readable {
    my ($dbh) = @_;
    my $bits = '';
    vec($bits, $dbh->{pg_socket}, 1) = 1;
    return select(my $ready = $bits, undef, undef, 10);
}

subtest 'LISTEN, NOTIFY, waiting on the socket' => sub {
    $listener->do('LISTEN quor_chan');
    is $listener->func('pg_notifies'), undef, 'nothing pending: nothing, at once';
    $sender->do(q{NOTIFY quor_chan, 'first'});
    $sender->do('SELECT pg_notify(?, ?)', undef, 'quor_chan', "second \x{263a}");
    ok wait_readable($listener) > 0, 'the socket turns readable';
    my @got;
    for (1 .. 50) {
        while (my $n = $listener->func('pg_notifies')) { push @got, $n }
        last if @got >= 2;
        wait_readable($listener);
    }
    is_deeply \@got, [['quor_chan', $sender_pid, 'first'], ['quor_chan', $sender_pid, "second \x{263a}"]],
        'channel, sender pid and payload, in order';
    is $listener->func('pg_notifies'), undef, 'then nothing';
    $listener->do('UNLISTEN quor_chan');
    $sender->do(q{NOTIFY quor_chan, 'unheard'});
    $listener->do('SELECT 1');
    is $listener->func('pg_notifies'), undef, 'nothing after UNLISTEN';
};

# The sender notifies while the listener is inside another statement;
# the server hands the notification over when that one ends, and it is
# kept for pg_notifies however it arrived.
subtest 'notifications arriving during other statements are kept' => sub {
    $listener->do('LISTEN quor_mid');
    $listener->do('CREATE TEMPORARY TABLE sink (n int)');
    my @lines = ("1\n", "2\n");
    my $rows = $listener->func('COPY sink FROM STDIN', sub {
        $sender->do(q{NOTIFY quor_mid, 'during copy in'}) if @lines == 2;
        return shift @lines;
    }, 'pg_copy_in');
    is $rows, 2, 'the COPY went through';
    my $n = $listener->func('pg_notifies') // (wait_readable($listener) && $listener->func('pg_notifies'));
    is_deeply $n, ['quor_mid', $sender_pid, 'during copy in'], 'the notification sent mid-COPY';

    my @out;
    $listener->func('COPY (SELECT n FROM sink ORDER BY n) TO STDOUT', sub {
        $sender->do(q{NOTIFY quor_mid, 'during copy out'}) unless @out;
        push @out, @_;
    }, 'pg_copy_out');
    is_deeply \@out, ["1\n", "2\n"], 'COPY out complete';
    $n = $listener->func('pg_notifies') // (wait_readable($listener) && $listener->func('pg_notifies'));
    is_deeply $n, ['quor_mid', $sender_pid, 'during copy out'], 'the notification sent mid-COPY out';

    my $sth = $listener->prepare('SELECT g FROM generate_series(1, 3) g', { pg_stream => 1 });
    $sth->execute;
    my @rows = $sth->fetchrow_array;
    $sender->do(q{NOTIFY quor_mid, 'during a stream'});
    is $listener->func('pg_notifies'), undef, 'asking mid-stream: not there yet';
    while (my @row = $sth->fetchrow_array) { push @rows, @row }
    is_deeply \@rows, [1, 2, 3], 'the stream is intact';
    $n = $listener->func('pg_notifies') // (wait_readable($listener) && $listener->func('pg_notifies'));
    is_deeply $n, ['quor_mid', $sender_pid, 'during a stream'], 'the notification sent mid-stream';
    is $listener->func('pg_notifies'), undef, 'each once';
    $listener->do('UNLISTEN *');
};

subtest 'from inside a call on the same connection: refused' => sub {
    my $dbh = pg_connect(RaiseError => 0);
    my ($inside, $state);
    $dbh->func('COPY (SELECT 1) TO STDOUT', sub {
        $inside = $dbh->func('pg_notifies');
        $state = $dbh->state;
    }, 'pg_copy_out');
    is $inside, undef, 'nothing from a COPY sink';
    is $state, 'HY010', 'the connection is busy';
    $dbh->disconnect;
};

subtest 'server facts' => sub {
    like $listener->{pg_server_version}, qr/\A\d{6}\z/, 'server version as a number';
    is $listener->{pg_backend_pid}, $listener->selectrow_array('SELECT pg_backend_pid()'), 'backend pid';
    is $listener->func('server_encoding', 'pg_parameter_status'),
        $listener->selectrow_array('SHOW server_encoding'), 'server_encoding';
    $listener->do(q{SET TimeZone = 'America/New_York'});
    is $listener->func('TimeZone', 'pg_parameter_status'), 'America/New_York', 'TimeZone, as the server reports it';
    is $listener->func('no_such_parameter', 'pg_parameter_status'), undef, 'an unknown parameter: undef';
    ok $listener->{pg_socket} > 2, 'the socket';
};

subtest 'the POD example runs' => sub {
    my ($file) = grep { m{/Quord/Pg\.pm\z} } pod_files();
    my ($section) = pod_text($file) =~ /^=head2 Notifications\n(.*?)^=/ms or die 'no section Notifications';
    my $code = join '', $section =~ /^( {4}.*\n)/mg;
    my $dbh = $listener;
    my @seen;
    no warnings 'once';
    local *handle = sub { push @seen, [@_] };
    my $ok = eval "$code; \$dbh->do('UNLISTEN jobs'); 1";
    ok $ok, 'runs' or diag $@;
    is_deeply \@seen, [['jobs', $sender_pid, 'job 7']], 'and handles the notification';
};

subtest 'a closed connection' => sub {
    my $dbh = pg_connect(RaiseError => 0);
    $dbh->disconnect;
    is $dbh->func('pg_notifies'), undef, 'nothing';
    is $dbh->state, '08003', 'as disconnected';
    is $dbh->{pg_socket}, undef, 'no socket';
    is $dbh->func('TimeZone', 'pg_parameter_status'), undef, 'no parameter status';
};

$listener->disconnect;
$sender->disconnect;
done_testing;
