package QuorPgBouncer;

# PgBouncer in transaction pooling mode in front of the test server, for
# the pooler tests: on 127.0.0.1 at a free port, in a folder of its own
# (owned by the postgres user when running as root, as PgBouncer refuses
# to run as root), stopped and removed when the test file ends.  Without
# the program the test skips naming the Debian package (a failure under
# CI=true).

use strict;
use warnings;

use File::Path ();
use File::Spec ();
use File::Temp ();
use IO::Socket::INET ();
use POSIX ();

use QuorPgServer ();

use Exporter 'import';
our @EXPORT_OK = qw(bouncer_start bouncer_stop);

my @running;
my $owner = $$;

sub program { return (grep { -x } '/usr/sbin/pgbouncer', '/usr/bin/pgbouncer')[0] }

# A running PgBouncer in front of $server (QuorPgServer's description):
# { dsn, user, password, dir, port }.
sub bouncer_start {
    my ($server) = @_;
    my $bin = program() or QuorPgServer::no_server('no pgbouncer program (install the Debian package pgbouncer)');
    my $dir = File::Temp::tempdir('quor-bouncer-XXXXXX', DIR => File::Spec->tmpdir, CLEANUP => 0);
    my ($host, $port) = $server->{dsn} =~ /host=([^;]+);port=(\d+)/ or die "no host and port in $server->{dsn}";
    my $listen = QuorPgServer::free_port();
    my $conf = "$dir/pgbouncer.ini";
    open my $fh, '>', $conf or die "$conf: $!";
    print $fh <<"INI";
[databases]
* = host=$host port=$port

[pgbouncer]
listen_addr = 127.0.0.1
listen_port = $listen
unix_socket_dir =
auth_type = plain
auth_file = $dir/users.txt
pool_mode = transaction
default_pool_size = 4
max_client_conn = 50
pidfile = $dir/pgbouncer.pid
logfile = $dir/pgbouncer.log
ignore_startup_parameters = extra_float_digits,options
INI
    close $fh;
    open $fh, '>', "$dir/users.txt" or die "$dir/users.txt: $!";
    print $fh qq{"$server->{user}" "$server->{password}"\n};
    close $fh;
    if ($> == 0) {
        my ($uid, $gid) = (getpwnam('postgres'))[2, 3];
        chown $uid, $gid, $dir, $conf, "$dir/users.txt";
    }
    chmod 0700, $dir;
    my $bouncer = { dir => $dir, conf => $conf, bin => $bin, port => $listen, user => $server->{user},
                    password => $server->{password}, dsn => "host=127.0.0.1;port=$listen;dbname=postgres" };
    push @running, $bouncer;
    _launch($bouncer) or die "starting pgbouncer failed:\n" . _log($bouncer);
    return $bouncer;
}

sub _launch {
    my ($bouncer) = @_;
    QuorPgServer::as_owner($bouncer->{dir}, $bouncer->{bin}, '-d', $bouncer->{conf}) or return;
    for (1 .. 100) {        # until it accepts connections, at most 10 seconds
        return 1 if IO::Socket::INET->new(PeerAddr => '127.0.0.1', PeerPort => $bouncer->{port}, Proto => 'tcp');
        select undef, undef, undef, 0.1;
    }
    return;
}

sub _log {
    my ($bouncer) = @_;
    open my $fh, '<', "$bouncer->{dir}/pgbouncer.log" or return '';
    local $/;
    return scalar <$fh>;
}

sub _pid {
    my ($bouncer) = @_;
    open my $fh, '<', "$bouncer->{dir}/pgbouncer.pid" or return;
    my ($pid) = <$fh> =~ /(\d+)/;
    return $pid;
}

# Stops it (every client connection drops); started again with `restart`.
sub bouncer_stop {
    my ($bouncer) = @_;
    my $pid = _pid($bouncer) or return;
    kill 'TERM', $pid;
    for (1 .. 100) {
        last unless kill 0, $pid;
        select undef, undef, undef, 0.1;
    }
    kill 'KILL', $pid if kill 0, $pid;
    unlink "$bouncer->{dir}/pgbouncer.pid";
    return;
}

sub bouncer_restart {
    my ($bouncer) = @_;
    bouncer_stop($bouncer);
    _launch($bouncer) or die "restarting pgbouncer failed:\n" . _log($bouncer);
    return;
}

END {
    if ($$ == $owner) {
        for my $bouncer (@running) {
            bouncer_stop($bouncer);
            File::Path::remove_tree($bouncer->{dir});
        }
    }
}

1;
