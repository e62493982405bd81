#!/usr/bin/perl
# eg/quickstart.pl - Quor with its SQLite driver, start to finish.
#
#   perl Makefile.PL && make
#   perl -Mblib eg/quickstart.pl
use strict;
use warnings;

use Quor;

$| = 1;     # the trace below goes to standard error: keep the two in order

# A private in-memory database.  RaiseError turns every failure into a die,
# so the code below needs no error checks of its own.
my $dbh = Quor->connect('quor:SQLite::memory:', undef, undef, { RaiseError => 1, PrintError => 0 });
print "Connected to SQLite $dbh->{sqlite_version}\n";

$dbh->do(q{
    CREATE TABLE readings (
        id      INTEGER PRIMARY KEY,
        station TEXT NOT NULL,
        celsius REAL,
        taken   INTEGER NOT NULL
    )
});

# Load a few thousand rows: one prepared statement, one transaction.
my @stations = ('Oslo', 'Lima', 'Perth', 'Nuuk', "S\x{e3}o Paulo");
my $insert = $dbh->prepare('INSERT INTO readings (station, celsius, taken) VALUES (?, ?, ?)');
$dbh->begin_work;
for my $i (0 .. 4999) {
    my $station = $stations[$i % @stations];
    $insert->execute($station, sprintf('%.1f', 10 + 15 * sin($i / 50)) + 0, 1_700_000_000 + 60 * $i);
}
$dbh->commit;
printf "Loaded %d rows; the last id is %d\n", $dbh->selectrow_array('SELECT count(*) FROM readings'),
    $dbh->last_insert_id;

# Bound columns: each fetch writes the row straight into the variables.
my $summary = $dbh->prepare(q{
    SELECT station, count(*), round(avg(celsius), 2), max(celsius)
    FROM readings GROUP BY station ORDER BY station
});
$summary->execute;
my ($station, $count, $average, $warmest);
$summary->bind_columns(\$station, \$count, \$average, \$warmest);
binmode STDOUT, ':encoding(UTF-8)';
print "\nStation      readings  average  warmest\n";
while ($summary->fetch) {
    printf "%-12s %8d %8.2f %8.1f\n", $station, $count, $average, $warmest;
}

# selectall_arrayref: every row at once, here as hashes.
my $coldest = $dbh->selectall_arrayref(
    'SELECT station, celsius FROM readings WHERE celsius < ? ORDER BY celsius, id LIMIT 3',
    { Slice => {} }, -4);
print "\nThe three coldest readings:\n";
printf "  %-12s %5.1f\n", @$_{qw(station celsius)} for @$coldest;

# An error, caught: station may not be NULL.  The message names the driver
# class and method; state() gives the SQLSTATE.
eval { $insert->execute(undef, 1.0, 0); 1 }
    or print "\nCaught: $@", 'SQLSTATE: ', $insert->state, "\n";

# A trace of two calls at level 2: each call and its return.
print "\nTrace at level 2 (on standard error):\n";
Quor->trace(2);
my $one = $dbh->selectrow_array('SELECT count(*) FROM readings WHERE station = ?', undef, 'Nuuk');
$dbh->ping;
Quor->trace(0);
print "Nuuk has $one readings\n";

$dbh->disconnect;
