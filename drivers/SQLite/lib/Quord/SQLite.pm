package Quord::SQLite;

# Quor's driver for SQLite, over the system's libsqlite3.  The Perl half
# builds the handles and parses data sources; the compiled half (SQLite.so)
# does the database work.

use strict;
use warnings;

use Quor ();

our $VERSION = '1.02';

require XSLoader;
XSLoader::load('Quord::SQLite', $VERSION);

my $drh;

sub driver {
    return $drh //= Quor::_new_drh('Quord::SQLite::dr', {
        Name    => 'SQLite',
        Version => $VERSION,
    });
}

# "dbname=FILE", "database=FILE" or a bare FILE; ":memory:" is a private
# in-memory database, "file:..." an SQLite URI.  After dbname=, further
# ";key=value" pairs give handle attributes (sqlite_busy_timeout=MS).
sub _parse_dsn {
    my ($dsn) = @_;
    $dsn //= '';
    return ($dsn, {}) unless $dsn =~ /\A\s*(?:dbname|database|db)\s*=/;
    my ($file, %attr);
    for my $pair (split /;/, $dsn) {
        my ($key, $value) = $pair =~ /\A\s*(\w+)\s*=(.*)\z/s
            or return (undef, undef, "malformed data source element '$pair'");
        if ($key =~ /\A(?:dbname|database|db)\z/) { $file = $value }
        elsif ($key =~ /\Asqlite_(?:busy_)?timeout\z/) { $attr{$key} = $value }
        else { return (undef, undef, "unknown data source attribute '$key'") }
    }
    return ($file, \%attr);
}

package Quord::SQLite::dr;

our @ISA = ('Quord::_::dr');

sub connect {
    my ($drh, $dsn, $user, $password, $attr) = @_;
    my ($file, $dsn_attr, $problem) = Quord::SQLite::_parse_dsn($dsn);
    return Quor::set_err($drh, 1, $problem, '08001') if $problem;
    my ($dbh, $inner) = Quor::_new_dbh($drh, { Name => $dsn // '' });
    unless (Quord::SQLite::dr::_open($inner, $file)) {
        # The data source's handle is discarded: its error goes to the
        # driver handle, where connect reports it.
        Quor::set_err($drh, $dbh->err, $dbh->errstr, $dbh->state);
        return undef;
    }
    $dbh->STORE($_ => $dsn_attr->{$_}) for sort keys %$dsn_attr;
    return $dbh;
}

sub data_sources { return ('quor:SQLite:dbname=:memory:') }

package Quord::SQLite::db;

our @ISA = ('Quord::_::db');

sub prepare {
    my ($dbh, $statement, $attr) = @_;
    my ($sth, $inner) = Quor::_new_sth($dbh, { Statement => $statement });
    Quord::SQLite::st::_prepare($inner, $statement) or return undef;
    return $sth;
}

# Tables and views, as a statement over sqlite_master.  Patterns are LIKE
# patterns; $type is a comma-separated list such as "TABLE,VIEW".
sub table_info {
    my ($dbh, $catalog, $schema, $table, $type) = @_;
    my @types = map { s/\A\s*'?|'?\s*\z//gr } split /,/, $type // '';
    my $where = join ' OR ', ('upper(type) = ?') x @types;
    return _executed($dbh->prepare(
        q{SELECT NULL AS TABLE_CAT, 'main' AS TABLE_SCHEM, name AS TABLE_NAME,
                 upper(type) AS TABLE_TYPE, NULL AS REMARKS
          FROM sqlite_master
          WHERE type IN ('table', 'view') AND name NOT LIKE 'sqlite\_%' ESCAPE '\'
            AND name LIKE ?} . (@types ? " AND ($where)" : '') . q{
          ORDER BY TABLE_TYPE, TABLE_NAME}
    ), $table // '%', map { uc } @types);
}

# The columns of one table, from SQLite's table_info pragma; DATA_TYPE is
# the SQL type code that the statement handles' TYPE would give.
sub column_info {
    my ($dbh, $catalog, $schema, $table, $column) = @_;
    return Quor::set_err($dbh, 1, 'column_info needs a table name', 'HY009') unless defined $table;
    return _executed($dbh->prepare(
        q{SELECT NULL AS TABLE_CAT, 'main' AS TABLE_SCHEM, ? AS TABLE_NAME, name AS COLUMN_NAME,
                 quord_sql_type(type) AS DATA_TYPE, type AS TYPE_NAME,
                 CASE WHEN "notnull" OR (pk AND upper(type) = 'INTEGER') THEN 0 ELSE 1 END AS NULLABLE,
                 dflt_value AS COLUMN_DEF, cid + 1 AS ORDINAL_POSITION, pk AS sqlite_pk
          FROM pragma_table_info(?)
          WHERE name LIKE ?
          ORDER BY cid}
    ), $table, $table, $column // '%');
}

# The statement executed with the given values, or undef.
sub _executed {
    my ($sth, @values) = @_;
    return $sth && $sth->execute(@values) ? $sth : undef;
}

package Quord::SQLite::st;

our @ISA = ('Quord::_::st');

1;

__END__

=head1 NAME

Quord::SQLite - Quor driver for SQLite

=head1 SYNOPSIS

    use Quor;
    my $dbh = Quor->connect('quor:SQLite:dbname=app.db', undef, undef, { RaiseError => 1 });
    my $mem = Quor->connect('quor:SQLite::memory:');

=head1 DESCRIPTION

The data source is C<dbname=FILE> (also a bare C<FILE>); C<:memory:> gives a
private in-memory database, and C<file:> names are SQLite URIs.  Connections
are opened read-write, created if missing, and used only from the thread
that made them.

=head2 Attributes

=over 4

=item AutoCommit

On by default.  Off, the driver issues C<BEGIN> just before the next
statement that runs outside a transaction (not before BEGIN, COMMIT, END,
ROLLBACK, VACUUM, ATTACH, DETACH or PRAGMA); C<commit> and C<rollback> end
it.  Turning AutoCommit back on commits.  C<disconnect> rolls back an open
transaction that changed something, with a warning; a handle destroyed
without C<disconnect> rolls back quietly.

C<commit> and C<rollback> follow SQLite's own transaction state: a
transaction opened in SQL (C<do('BEGIN')>) is ended by them even with
AutoCommit on.  When SQLite rolls an open transaction back by itself after
an error (a full disk, C<max_page_count>, some I/O errors), every later
statement and C<commit> fail with "transaction was rolled back" (SQLSTATE
40000) until the application calls C<rollback> (or runs C<ROLLBACK>), so
that work which is gone is never reported as committed.

=item sqlite_busy_timeout

Milliseconds to wait for a lock held by another connection before failing
with SQLSTATE 40001 ("database is locked").  5000 by default.

=item sqlite_timeout

Milliseconds one call into SQLite (an C<execute> or a fetch) may run
before it is stopped with "statement interrupted: it ran longer than
sqlite_timeout" (SQLSTATE 57014).  0, the default, sets no limit.

=item sqlite_version, sqlite_in_transaction

The library's version; whether SQLite has a transaction open.

=back

=head2 Statements

The whole statement text goes to SQLite with its length; a text that goes
on after a NUL byte (which SQLite would not read) is refused.  When a
schema change makes SQLite prepare a statement again, C<NUM_OF_FIELDS>,
C<NAME>, C<TYPE> and C<NULLABLE> follow the new columns at the next
C<execute>.

=head2 Stopping a statement

C<< $dbh->func('sqlite_interrupt') >> stops the statement running on the
connection ("statement interrupted", SQLSTATE 57014).  Perl's signal
handlers run while a statement runs, so a handler for C<alarm> can call
it; a handler that dies stops the statement too, and its error reaches
the caller once SQLite has returned.  While a handler runs inside a
statement, the connection refuses every other call.

=head2 Values

Values bind by their SQL type when C<bind_param> is given one (integer
types as INTEGER, float types as REAL, binary types as BLOB, others as
TEXT), else by the type Perl made them with: integers as INTEGER, floating
values as REAL, strings as UTF-8 TEXT, undef as NULL.  An integer type
binds exactly over the whole 64-bit range (a string is read as the decimal
it spells, C<'2.0'> and C<'1e3'> included); a value that is not an integer
in that range is refused with SQLSTATE 22018, never rounded.  Fetched TEXT comes
back as characters, BLOB as bytes, NULL as undef.  C<TYPE> maps declared
column types to SQL type codes; C<NULLABLE> is 0 or 1 for table columns and
2 for expressions.

=head2 Errors

Every SQLite error is recorded with SQLite's primary result code as C<err>,
its message as C<errstr> and a SQLSTATE as C<state>: 23000 for constraint
violations, 42S02 for a missing table, 42S22 for a missing column, 42000 for
syntax errors, 40001 when the database stays locked, 08003 for a handle used
after C<disconnect>.

=cut
