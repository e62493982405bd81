package QuorPgServer;

# The PostgreSQL server the Pg tests run against.
#
# QUOR_TEST_PG_DSN (with QUOR_TEST_PG_USER and QUOR_TEST_PG_PASSWORD) names
# a server to use.  Without it, when the server's programs are installed,
# a throwaway cluster is made for the test file: initdb and pg_ctl (as the
# postgres user when running as root) in a temporary folder, listening
# only on 127.0.0.1 at a free port and on a socket in that folder; it is
# stopped and removed when the file ends.  When neither is possible the
# test skips, naming the Debian package; under CI=true that is a failure.
#
# As a program it starts or stops a cluster for a whole run:
#     eval "$(perl t/lib/QuorPgServer.pm start DIR)"    # exports QUOR_TEST_PG_*
#     perl t/lib/QuorPgServer.pm stop DIR

use strict;
use warnings;

use File::Path ();
use File::Spec ();
use File::Temp ();
use File::Basename ();
use lib File::Basename::dirname(File::Spec->rel2abs(__FILE__));    # run as a program too
use QuorServer qw(fd_count free_port);
use Exporter 'import';

our @EXPORT_OK = qw(pg_server pg_connect pg_own_server fd_count);

my $PASSWORD = 'quor-test-pw';
my $USER = 'quor_test';

# The folder of the server's programs, or undef.
sub bindir {
    my ($newest) = sort { $b <=> $a } map { m{/(\d+)/bin/initdb\z} ? $1 : () }
        glob('/usr/lib/postgresql/*/bin/initdb');
    return defined $newest ? "/usr/lib/postgresql/$newest/bin" : undef;
}

# Runs a server program as the user the cluster belongs to; output goes to
# the cluster's log.
sub as_owner {
    my ($dir, @cmd) = @_;
    my @as = $> == 0 ? ('runuser', '-u', 'postgres', '--') : ();
    return QuorServer::spawn($dir, 1, @as, @cmd);
}

# Makes and starts a cluster in a new folder under $parent (or the system's
# temporary folder); returns its description.
sub start_cluster {
    my ($parent) = @_;
    my $bin = bindir() or return;
    my $dir = File::Spec->rel2abs(File::Temp::tempdir('quor-pg-XXXXXX', DIR => $parent // File::Spec->tmpdir,
                                                      CLEANUP => 0));
    if ($> == 0) {
        my ($uid, $gid) = (getpwnam('postgres'))[2, 3];
        defined $uid or return;
        chown $uid, $gid, $dir;
    }
    chmod 0700, $dir;
    my $pwfile = "$dir/pw";
    open my $fh, '>', $pwfile or die "$pwfile: $!";
    print $fh "$PASSWORD\n";
    close $fh;
    chown((getpwnam('postgres'))[2, 3], $pwfile) if $> == 0;
    my $data = "$dir/data";
    as_owner($dir, "$bin/initdb", '-D', $data, '-U', $USER, "--pwfile=$pwfile", '-A', 'scram-sha-256',
             '-E', 'UTF8', '--no-locale', '--no-sync')
        or return fail_cluster($dir, 'initdb');
    # The socket in the cluster's own folder (mode 0700) admits without a
    # password: only this user can reach it, and the connect/disconnect
    # loops then measure the driver rather than password hashing.  TCP on
    # 127.0.0.1 asks for the password.
    my $hba = "$data/pg_hba.conf";
    open my $in, '<', $hba or die "$hba: $!";
    my $rules = do { local $/; <$in> };
    close $in;
    open my $out, '>', $hba or die "$hba: $!";
    print $out "local all all trust\nhost all all 127.0.0.1/32 scram-sha-256\n";
    close $out;
    my $port = free_port();
    my $opts = "-c listen_addresses=127.0.0.1 -p $port -k $dir -c fsync=off -c full_page_writes=off"
             . ' -c synchronous_commit=off -c max_connections=40';
    as_owner($dir, "$bin/pg_ctl", '-D', $data, '-o', $opts, '-l', "$dir/server.log", '-w', '-t', '60', 'start')
        or return fail_cluster($dir, 'pg_ctl start');
    return { dir => $dir, data => $data, bin => $bin, port => $port,
             dsn => "host=127.0.0.1;port=$port;dbname=postgres", user => $USER, password => $PASSWORD,
             socket_dsn => "host=$dir;port=$port;dbname=postgres" };
}

sub fail_cluster {
    my ($dir, $what) = @_;
    QuorServer::give_up($dir, 'PostgreSQL', $what);
}

sub stop_cluster {
    my ($cluster, $mode) = @_;
    return unless $cluster && -d $cluster->{dir};
    as_owner($cluster->{dir}, "$cluster->{bin}/pg_ctl", '-D', $cluster->{data}, '-m', $mode // 'fast',
             '-w', 'stop');
    return;
}

sub remove_cluster {
    my ($cluster) = @_;
    stop_cluster($cluster, 'immediate');
    File::Path::remove_tree($cluster->{dir}) if $cluster && $cluster->{dir};
    return;
}

our @owned;     # clusters this process made: stopped and removed at its end
QuorServer::remove_at_end(\@owned, \&remove_cluster);

# Skips the test file (or fails it under CI) when there is no server.
sub no_server {
    my ($why) = @_;
    QuorServer::no_server("$why: install the Debian package postgresql or set QUOR_TEST_PG_DSN", 'PostgreSQL');
}

sub driver_built {
    return 1 if eval { require Quord::Pg; 1 };
    no_server("Quord::Pg is not built (install the Debian package libpq-dev)");
}

# The server for this test file: { dsn, user, password, schema }.  Each
# test file works in a schema of its own (connections made by pg_connect
# find it first on their search path), dropped when the file ends, so
# files sharing one server never see each other's tables.
my $shared;
sub pg_server {
    driver_built();
    return $shared if $shared;
    $shared = $ENV{QUOR_TEST_PG_DSN}
        ? { dsn => $ENV{QUOR_TEST_PG_DSN}, user => $ENV{QUOR_TEST_PG_USER},
            password => $ENV{QUOR_TEST_PG_PASSWORD} }
        : pg_own_server();
    my $schema = "quor_test_$$";
    my $dbh = pg_connect({ %$shared }, PrintWarn => 0)
        or die "connecting to the test server failed: " . Quor->install_driver("Pg")->errstr;
    $dbh->do("DROP SCHEMA IF EXISTS $schema CASCADE; CREATE SCHEMA $schema") or die $dbh->errstr;
    $dbh->disconnect;
    $shared->{schema} = $schema;
    return $shared;
}

my $pid = $$;
END {
    if ($shared && $shared->{schema} && $$ == $pid && $ENV{QUOR_TEST_PG_DSN}) {
        my $schema = delete $shared->{schema};
        my $dbh = pg_connect({ %$shared }, PrintWarn => 0);
        $dbh->do("DROP SCHEMA IF EXISTS $schema CASCADE") if $dbh;
    }
}

# A cluster of the test's own, whatever QUOR_TEST_PG_DSN says: for tests
# that stop the server.
sub pg_own_server {
    driver_built();
    bindir() or no_server('no PostgreSQL server programs under /usr/lib/postgresql');
    my $cluster = start_cluster();
    push @owned, $cluster;
    return $cluster;
}

# A connection to the server (or to $server), with RaiseError and
# PrintError off unless %attr says.
sub pg_connect {
    my $server = ref $_[0] eq 'HASH' ? shift : (@_ % 2 ? shift : undef);
    my %attr = @_;
    $server //= pg_server();
    require Quor;
    my $dsn = $server->{dsn};
    $dsn .= ";options=-csearch_path=$server->{schema}" if $server->{schema};
    return Quor->connect("quor:Pg:$dsn", $server->{user}, $server->{password},
                         { PrintError => 0, RaiseError => 0, %attr });
}

unless (caller) {
    QuorServer::command_line(
        start => sub {
            my $cluster = start_cluster(@_) or return;
            return (QUOR_TEST_PG_DSN => $cluster->{dsn}, QUOR_TEST_PG_USER => $cluster->{user},
                    QUOR_TEST_PG_PASSWORD => $cluster->{password}, QUOR_TEST_PG_DIR => $cluster->{dir});
        },
        missing => 'no PostgreSQL server programs under /usr/lib/postgresql',
        stop => sub { remove_cluster({ dir => $_[0], data => "$_[0]/data", bin => bindir() }) },
        dir_word => 'CLUSTER_DIR');
}

1;
