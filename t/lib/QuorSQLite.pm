package QuorSQLite;

# Fixtures for the Quord::SQLite tests: connections to private in-memory
# databases or to a file in a fresh directory, and a table filled in one
# call.

use strict;
use warnings;

use File::Spec ();
use File::Temp ();
use Quor ();

use Exporter 'import';
our @EXPORT_OK = qw(mem_dbh file_dbh temp_db_file fill);

# A connection to a private in-memory database.  Errors are neither
# printed nor raised unless %attr asks.
sub mem_dbh {
    my (%attr) = @_;
    return Quor->connect('quor:SQLite::memory:', undef, undef,
                         { PrintError => 0, RaiseError => 0, %attr });
}

# A database file in a directory removed when the program ends.
my @dirs;
sub temp_db_file {
    push @dirs, File::Temp->newdir;
    return File::Spec->catfile($dirs[-1]->dirname, 'test.db');
}

sub file_dbh {
    my ($file, %attr) = @_;
    return Quor->connect("quor:SQLite:dbname=$file", undef, undef,
                         { PrintError => 0, RaiseError => 0, %attr });
}

# fill($dbh, 'CREATE TABLE t (a, b)', [1, 'x'], [2, 'y']): creates the table
# and inserts the rows with placeholders.
sub fill {
    my ($dbh, $create, @rows) = @_;
    $dbh->do($create) or die $dbh->errstr;
    my ($table) = $create =~ /TABLE\s+(\w+)/i;
    return unless @rows;
    my $marks = join ', ', ('?') x @{ $rows[0] };
    my $sth = $dbh->prepare("INSERT INTO $table VALUES ($marks)") or die $dbh->errstr;
    $sth->execute(@$_) or die $sth->errstr for @rows;
    return;
}

1;
