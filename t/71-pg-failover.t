use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest ();
use QuorPgServer qw(pg_own_server);

use File::Spec ();
use File::Temp ();
use Test::More;
use Quor;

# Clusters of this file's own: one is stopped, one is copied into a standby.
my $first = pg_own_server();
my $second = pg_own_server();

sub hosts_dsn {
    my ($attrs, @clusters) = @_;
    return 'quor:Pg:host=' . join(',', ('127.0.0.1') x @clusters) . ';port=' . join(',', map { $_->{port} } @clusters)
         . ";dbname=postgres;target_session_attrs=$attrs;connect_timeout=10";
}

sub port_of {
    my ($dbh) = @_;
    return $dbh->selectrow_array(q{SELECT current_setting('port')});
}

subtest 'two hosts, the first stopped: read-write lands on the second' => sub {
    my $dsn = hosts_dsn('read-write', $first, $second);
    my $dbh = Quor->connect($dsn, $first->{user}, $first->{password}, { PrintError => 0 });
    ok $dbh, 'both up: connected';
    is port_of($dbh), $first->{port}, '... to the first';
    QuorPgServer::stop_cluster($first, 'immediate');
    ok !$dbh->ping, 'the first one stopped: ping is false';
    ok !$dbh->do('SELECT 1'), 'a statement fails';
    like $dbh->state, qr/\A(?:08006|57P01|08003)\z/, '... as a lost connection (' . $dbh->state . ')';
    my $again = Quor->connect($dsn, $first->{user}, $first->{password}, { PrintError => 0 });
    ok $again, 'reconnecting with the same data source works' or diag $Quor::errstr;
    is port_of($again), $second->{port}, '... on the second host';
    ok $again->do('CREATE TEMPORARY TABLE w (n int)'), 'and it takes writes';
    $again->disconnect;
    my $none = Quor->connect(hosts_dsn('read-write', $first), $first->{user}, $first->{password}, { PrintError => 0 });
    ok !$none, 'only the stopped host: no connection';
    is $Quor::state, '08001', '... failing as a connection that could not be made';
};

subtest 'a primary and a hot standby' => sub {
    my $standby = make_standby($second) or plan skip_all => 'pg_basebackup did not make a standby';
    my @pair = ($standby, $second);     # the standby named first
    my $rw = Quor->connect(hosts_dsn('read-write', @pair), $second->{user}, $second->{password}, { PrintError => 0 });
    ok $rw, 'read-write connects' or diag $Quor::errstr;
    is port_of($rw), $second->{port}, '... to the primary';
    is $rw->selectrow_array('SELECT pg_is_in_recovery()'), 0, '... which is not in recovery';
    my $ro = Quor->connect(hosts_dsn('prefer-standby', reverse @pair), $second->{user}, $second->{password},
                           { PrintError => 0 });
    ok $ro, 'prefer-standby connects' or diag $Quor::errstr;
    is port_of($ro), $standby->{port}, '... to the standby, though named second';
    is $ro->selectrow_array('SELECT pg_is_in_recovery()'), 1, '... which is in recovery';
    ok !$ro->do('CREATE TABLE nope (n int)'), 'writes on the standby fail';
    is $ro->state, '25006', '... as a read-only transaction';
    $_->disconnect for $rw, $ro;
};

# A hot standby of $primary made with pg_basebackup -R, on a port of its
# own, in a folder that QuorPgServer removes with the primary's clusters.
sub make_standby {
    my ($primary) = @_;
    my $dir = File::Temp::tempdir('quor-standby-XXXXXX', DIR => File::Spec->tmpdir, CLEANUP => 0);
    if ($> == 0) {
        my ($uid, $gid) = (getpwnam('postgres'))[2, 3];
        chown $uid, $gid, $dir;
    }
    chmod 0700, $dir;
    my $standby = { %$primary, dir => $dir, data => "$dir/data", port => QuorPgServer::free_port() };
    push @QuorPgServer::owned, $standby;
    # Replication from the primary's socket, which admits without a password.
    open my $hba, '>>', "$primary->{data}/pg_hba.conf" or return;
    print $hba "local replication all trust\n";
    close $hba;
    QuorPgServer::as_owner($primary->{dir}, "$primary->{bin}/pg_ctl", '-D', $primary->{data}, 'reload') or return;
    QuorPgServer::as_owner($dir, "$primary->{bin}/pg_basebackup", '-h', $primary->{dir}, '-p', $primary->{port},
                           '-U', $primary->{user}, '-D', $standby->{data}, '-R', '--no-sync', '-X', 'stream')
        or return;
    my $opts = "-c listen_addresses=127.0.0.1 -p $standby->{port} -k $dir -c hot_standby=on";
    QuorPgServer::as_owner($dir, "$primary->{bin}/pg_ctl", '-D', $standby->{data}, '-o', $opts, '-l',
                           "$dir/server.log", '-w', '-t', '60', 'start')
        or return;
    return $standby;
}

done_testing;
