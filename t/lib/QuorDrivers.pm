package QuorDrivers;

# The three bundled drivers side by side, for what every driver must
# answer alike.  for_each_driver(sub { my ($driver, $connect) = @_; ... })
# runs the code in a subtest per driver; $connect->(%attr) gives a new
# connection with RaiseError and PrintError off unless %attr says, and
# people(id, name) holding three rows is made by people($dbh).  Pg takes
# part when a server can be had (QUOR_TEST_PG_DSN, or PostgreSQL's server
# programs to start one); otherwise its subtest is skipped, and fails
# under CI=true.

use strict;
use warnings;

use Exporter 'import';
use Test::More ();

our @EXPORT_OK = qw(for_each_driver people);

my $array_db = 0;

sub connector {
    my ($driver) = @_;
    require Quor;
    if ($driver eq 'Pg') {
        require QuorPgServer;
        return undef unless eval { require Quord::Pg; 1 }
            && ($ENV{QUOR_TEST_PG_DSN} || QuorPgServer::bindir());
        return sub { QuorPgServer::pg_connect(@_) };
    }
    return sub {
        # Each Array connection a database of its own, as SQLite's :memory:.
        my $dsn = $driver eq 'SQLite' ? 'quor:SQLite:dbname=:memory:' : 'quor:Array:dbname=drivers' . ++$array_db;
        return Quor->connect($dsn, undef, undef, { PrintError => 0, RaiseError => 0, @_ });
    };
}

sub for_each_driver {
    my ($code) = @_;
    for my $driver (qw(SQLite Array Pg)) {
        Test::More::subtest($driver => sub {
            my $connect = connector($driver);
            unless ($connect) {
                my $why = 'no PostgreSQL server (install postgresql or set QUOR_TEST_PG_DSN)';
                Test::More::plan(skip_all => $why) unless ($ENV{CI} // '') eq 'true';
                Test::More::fail("CI must test the PostgreSQL driver: $why");
                return;
            }
            $code->($driver, $connect);
        });
    }
}

my $table = 0;

# A table of three people, under a name of its own (Pg's schema outlives
# the connection), returned with the handle's RaiseError as it was.
sub people {
    my ($dbh) = @_;
    my $name = 'people' . ++$table;
    local $dbh->{RaiseError} = 1;
    $dbh->do("CREATE TABLE $name (id INTEGER PRIMARY KEY, name TEXT)");
    $dbh->do("INSERT INTO $name VALUES (?, ?)", undef, @$_) for [1, 'ann'], [2, 'bob'], [3, 'cy'];
    return $name;
}

1;
