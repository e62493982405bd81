package QuorMariaDBServer;

# The MariaDB server the MariaDB tests run against.
#
# QUOR_TEST_MARIADB_DSN (with QUOR_TEST_MARIADB_USER and
# QUOR_TEST_MARIADB_PASSWORD) names a server to use.  Without it, when the
# server's programs are installed, a throwaway server is made for the test
# file: mariadb-install-db and mariadbd in a temporary folder, listening
# only on 127.0.0.1 at a free port and on a socket in that folder; it is
# stopped and removed when the file ends.  When neither is possible the
# test skips, naming the Debian packages; under CI=true that is a failure.
#
# As a program it starts or stops a server for a whole run:
#     eval "$(perl t/lib/QuorMariaDBServer.pm start DIR)"  # exports QUOR_TEST_MARIADB_*
#     perl t/lib/QuorMariaDBServer.pm stop DIR

use strict;
use warnings;

use File::Basename ();
use File::Path ();
use File::Spec ();
use File::Temp ();
use POSIX ();
use Time::HiRes ();
use lib File::Basename::dirname(File::Spec->rel2abs(__FILE__));    # run as a program too
use QuorServer qw(fd_count free_port spawn);
use Exporter 'import';

our @EXPORT_OK = qw(mariadb_server mariadb_connect mariadb_own_server mariadb_root fd_count);

my $USER = 'quor_test';
my $PASSWORD = 'quor-test-pw';

sub program {
    my ($name) = @_;
    for my $dir (split(/:/, $ENV{PATH} // ''), '/usr/sbin', '/usr/bin') {
        return "$dir/$name" if -x "$dir/$name";
    }
    return;
}

# Makes and starts a server in a new folder under $parent (or the system's
# temporary folder); returns its description.
sub start_server {
    my ($parent) = @_;
    my $install = program('mariadb-install-db') or return;
    my $daemon = program('mariadbd') or return;
    my $dir = File::Spec->rel2abs(File::Temp::tempdir('quor-mdb-XXXXXX', DIR => $parent // File::Spec->tmpdir,
                                                      CLEANUP => 0));
    chmod 0700, $dir;
    my @user = $> == 0 ? ('--user=root') : ();
    spawn($dir, 1, $install, '--no-defaults', @user, '--auth-root-authentication-method=normal',
          "--datadir=$dir/data", '--skip-test-db')
        or return fail_server($dir, 'mariadb-install-db');
    my $port = free_port();
    my $pid = spawn($dir, 0, $daemon, '--no-defaults', @user, "--datadir=$dir/data", "--socket=$dir/sock",
                    "--port=$port", '--bind-address=127.0.0.1', "--pid-file=$dir/pid", '--skip-name-resolve',
                    '--innodb-buffer-pool-size=32M', '--innodb-log-file-size=16M', '--max-connections=200',
                    '--innodb-flush-log-at-trx-commit=0', '--character-set-server=utf8mb4',
                    '--sql-mode=STRICT_TRANS_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION',
                    "--log-error=$dir/server.log");
    my $server = { dir => $dir, pid => $pid, port => $port, socket => "$dir/sock",
                   user => $USER, password => $PASSWORD, database => 'quor_test',
                   dsn => "host=127.0.0.1;port=$port;database=quor_test" };
    # Up when root can connect through the socket; root has no password yet.
    my $up;
    for (1 .. 600) {
        last if waitpid($pid, POSIX::WNOHANG()) == $pid;
        if (-S "$dir/sock" && root_sql($server, 'SELECT 1')) {
            $up = 1;
            last;
        }
        Time::HiRes::sleep(0.1);
    }
    $up or return fail_server($dir, 'mariadbd start', $server);
    root_sql($server, "CREATE DATABASE quor_test CHARACTER SET utf8mb4;"
                    . " CREATE USER '$USER'\@'localhost' IDENTIFIED BY '$PASSWORD';"
                    . " CREATE USER '$USER'\@'127.0.0.1' IDENTIFIED BY '$PASSWORD';"
                    . " GRANT ALL ON *.* TO '$USER'\@'localhost'; GRANT ALL ON *.* TO '$USER'\@'127.0.0.1'")
        or return fail_server($dir, 'creating the test user', $server);
    return $server;
}

# Runs SQL as root through the server's socket with the command-line client.
sub root_sql {
    my ($server, $sql) = @_;
    my $client = program('mariadb') or die "the mariadb client is missing (Debian: mariadb-client-core)\n";
    return spawn($server->{dir}, 1, $client, '--no-defaults', '-uroot', "--socket=$server->{socket}", '-e', $sql);
}

sub fail_server {
    my ($dir, $what, $server) = @_;
    stop_server($server) if $server;
    QuorServer::give_up($dir, 'MariaDB', $what);
}

sub stop_server {
    my ($server) = @_;
    return unless $server && -d $server->{dir};
    my $pid = $server->{pid};
    if (!$pid && open my $fh, '<', "$server->{dir}/pid") {
        $pid = <$fh>;
        chomp $pid if defined $pid;
    }
    return unless $pid && $pid =~ /\A\d+\z/;
    kill 'TERM', $pid;
    for (1 .. 300) {
        last unless kill 0, $pid;
        waitpid $pid, POSIX::WNOHANG();
        Time::HiRes::sleep(0.1);
    }
    kill 'KILL', $pid if kill 0, $pid;
    waitpid $pid, 0;
    return;
}

sub remove_server {
    my ($server) = @_;
    stop_server($server);
    File::Path::remove_tree($server->{dir}) if $server && $server->{dir};
    return;
}

my @owned;
QuorServer::remove_at_end(\@owned, \&remove_server);

sub no_server {
    my ($why) = @_;
    QuorServer::no_server("$why: install the Debian packages mariadb-server-core, mariadb-client-core and"
                          . ' libmariadb-dev, or set QUOR_TEST_MARIADB_DSN', 'MariaDB');
}

sub driver_built {
    return 1 if eval { require Quord::MariaDB; 1 };
    no_server('Quord::MariaDB is not built');
}

# The server for this test file: { dsn, user, password, database }.  Each
# test file works in a database of its own, dropped when the file ends, so
# files sharing one server never see each other's tables.
my $shared;
sub mariadb_server {
    driver_built();
    return $shared if $shared;
    my $base = $ENV{QUOR_TEST_MARIADB_DSN}
        ? { dsn => $ENV{QUOR_TEST_MARIADB_DSN}, user => $ENV{QUOR_TEST_MARIADB_USER},
            password => $ENV{QUOR_TEST_MARIADB_PASSWORD}, socket => $ENV{QUOR_TEST_MARIADB_SOCKET} }
        : mariadb_own_server();
    my $db = "quor_test_$$";
    my $dbh = mariadb_connect({ %$base, database => undef })
        or die "connecting to the test server failed: " . Quor->install_driver('MariaDB')->errstr;
    $dbh->do("DROP DATABASE IF EXISTS $db") or die $dbh->errstr;
    $dbh->do("CREATE DATABASE $db CHARACTER SET utf8mb4") or die $dbh->errstr;
    $dbh->disconnect;
    $shared = { %$base, database => $db };
    $shared->{dsn} = ($base->{dsn} =~ s/(?:\A|;)database=[^;]*//r) . ";database=$db";
    $shared->{dsn} =~ s/\A;//;
    return $shared;
}

my $pid = $$;
END {
    my $status = $?;
    if ($shared && $$ == $pid && $ENV{QUOR_TEST_MARIADB_DSN}) {
        my $dbh = mariadb_connect({ %$shared });
        $dbh->do("DROP DATABASE IF EXISTS $shared->{database}") if $dbh;
    }
    $? = $status;
}

# A server of the test's own, whatever QUOR_TEST_MARIADB_DSN says: for
# tests that stop the server.
sub mariadb_own_server {
    driver_built();
    program('mariadbd') && program('mariadb-install-db') or no_server('no MariaDB server programs');
    my $server = start_server();
    push @owned, $server;
    return $server;
}

# A connection to the server (or to $server), with RaiseError and
# PrintError off unless %attr says.
sub mariadb_connect {
    my $server = ref $_[0] eq 'HASH' ? shift : undef;
    my %attr = @_;
    $server //= mariadb_server();
    require Quor;
    my $dsn = $server->{dsn};
    $dsn =~ s/(?:\A|;)database=[^;]*//;
    $dsn .= ";database=$server->{database}" if defined $server->{database};
    $dsn =~ s/\A;//;
    return Quor->connect("quor:MariaDB:$dsn", $server->{user}, $server->{password},
                         { PrintError => 0, RaiseError => 0, %attr });
}

unless (caller) {
    QuorServer::command_line(
        start => sub {
            my $server = start_server(@_) or return;
            return (QUOR_TEST_MARIADB_DSN => $server->{dsn}, QUOR_TEST_MARIADB_USER => $server->{user},
                    QUOR_TEST_MARIADB_PASSWORD => $server->{password},
                    QUOR_TEST_MARIADB_SOCKET => $server->{socket}, QUOR_TEST_MARIADB_DIR => $server->{dir});
        },
        missing => 'no MariaDB server programs (mariadbd, mariadb-install-db)',
        stop => sub { remove_server({ dir => $_[0] }) },
        dir_word => 'SERVER_DIR');
}

1;
