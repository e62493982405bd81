# eg/starman/app.psgi - a small Plack application on Quor, for a
# preforking server such as Starman.  eg/starman/load.pl starts it and
# drives it; to serve it alone:
#
#   QUOR_EG_DSN='quor:SQLite:dbname=/tmp/eg.db' \
#       starman -Iblib/lib -Iblib/arch --listen 127.0.0.1:5000 --preload-app eg/starman/app.psgi
#
# Environment: QUOR_EG_DSN, QUOR_EG_USER, QUOR_EG_PASSWORD (the database;
# SQLite or PostgreSQL), QUOR_EG_TABLE (the table it writes, eg_writes).
#
#   POST /write?k=KEY&v=VALUE   stores a row, answers its id
#   GET  /read?k=KEY            answers the value stored under KEY
#   GET  /whoami                the worker and its connection
#
# Every answer is plain text, one "name=value" a line, and names the worker
# (pid), the process that made the database handle it used (made_in) and,
# on PostgreSQL, the server process behind it (backend).
use strict;
use warnings;

use Quor;

my $dsn = $ENV{QUOR_EG_DSN} // 'quor:SQLite:dbname=eg-starman.db';
my ($user, $password) = @ENV{qw(QUOR_EG_USER QUOR_EG_PASSWORD)};
my $table = $ENV{QUOR_EG_TABLE} // 'eg_writes';
die "QUOR_EG_TABLE must be a plain name\n" unless $table =~ /\A[a-z_][a-z0-9_]*\z/;
my $pg = $dsn =~ /\Aquor:Pg:/;

# connect_cached keeps one handle per process.  A preforking server forks
# its workers from a master that has already run this file (--preload-app):
# the master's handle is in every worker's cache too, but it belongs to the
# master's process.  In a worker it refuses every call that would reach the
# driver, so connect_cached's ping fails there and the worker connects
# anew: each worker talks to the database over a connection of its own.
sub dbh {
    my $dbh = Quor->connect_cached($dsn, $user, $password,
                                   { RaiseError => 1, PrintError => 0, AutoCommit => 1 });
    unless ($dbh->{private_eg_made_in}) {
        # Once per connection, in the process that made it.
        $dbh->{private_eg_made_in} = $$;
        unless ($pg) {
            $dbh->do('PRAGMA journal_mode = WAL');
            $dbh->do('PRAGMA synchronous = NORMAL');
        }
    }
    return $dbh;
}

# The table, made by the master before it forks (or by the first request
# when the server does not preload).
{
    my $dbh = dbh();
    $dbh->do($pg
        ? "CREATE TABLE IF NOT EXISTS $table (id serial PRIMARY KEY, k text NOT NULL, v text NOT NULL, pid integer NOT NULL)"
        : "CREATE TABLE IF NOT EXISTS $table (id INTEGER PRIMARY KEY, k TEXT NOT NULL, v TEXT NOT NULL, pid INTEGER NOT NULL)");
    # Reads look rows up by key: without an index each one reads the table.
    $dbh->do("CREATE INDEX IF NOT EXISTS ${table}_k ON $table (k)");
}

sub answer {
    my ($status, $dbh, %say) = @_;
    $say{pid} = $$;
    $say{made_in} = $dbh->{private_eg_made_in} if $dbh;
    $say{backend} = $dbh->{pg_backend_pid} if $dbh && $pg;
    my $body = join '', map { "$_=$say{$_}\n" } sort keys %say;
    return [ $status, [ 'Content-Type' => 'text/plain; charset=utf-8', 'Content-Length' => length $body ], [$body] ];
}

sub query {
    my ($env) = @_;
    my %q;
    for (split /&/, $env->{QUERY_STRING} // '') {
        my ($name, $value) = map { tr/+/ /r =~ s/%([0-9A-Fa-f]{2})/chr hex $1/ger } split /=/, $_, 2;
        $q{$name} = $value // '';
    }
    return \%q;
}

my $app = sub {
    my ($env) = @_;
    my $q = query($env);
    my $path = $env->{PATH_INFO};
    my $dbh;
    my $ok = eval {
        $dbh = dbh();
        1;
    };
    return answer(500, undef, error => ($@ =~ s/\s+/ /gr)) unless $ok;

    my @reply = eval {
        if ($path eq '/write' && $env->{REQUEST_METHOD} eq 'POST') {
            return (400, error => 'k and v are needed') unless defined $q->{k} && defined $q->{v};
            my $id = $pg
                ? $dbh->selectrow_array("INSERT INTO $table (k, v, pid) VALUES (?, ?, ?) RETURNING id", undef,
                                        $q->{k}, $q->{v}, $$)
                : do { $dbh->do("INSERT INTO $table (k, v, pid) VALUES (?, ?, ?)", undef, $q->{k}, $q->{v}, $$);
                       $dbh->last_insert_id };
            return (200, id => $id);
        }
        if ($path eq '/read') {
            my $rows = $dbh->selectcol_arrayref("SELECT v FROM $table WHERE k = ?", undef, $q->{k} // '');
            return (404, error => 'no such key') unless @$rows;
            return (200, v => $rows->[0], found => scalar @$rows);
        }
        return (200) if $path eq '/whoami';
        return (404, error => "no route $path");
    };
    return answer(500, $dbh, error => ($@ =~ s/\s+/ /gr)) unless @reply;
    return answer($reply[0], $dbh, @reply[1 .. $#reply]);
};
