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

sub driver {
    return Quor::_driver_handle('Quord::SQLite::dr', { Name => 'SQLite', Version => $VERSION });
}

# "dbname=FILE", "database=FILE" or a bare FILE; ":memory:" is a private
# in-memory database, "file:..." an SQLite URI.  After dbname=, further
# ";key=value" pairs give handle attributes (sqlite_busy_timeout=MS).  A
# value in double quotes may hold ';': dbname="a;b.db".
sub _parse_dsn {
    my ($dsn) = @_;
    $dsn //= '';
    return ($dsn, {}) unless $dsn =~ /\A\s*(?:dbname|database|db)\s*=/;
    my ($pairs, $problem) = Quor::_dsn_pairs($dsn);
    return (undef, undef, $problem) unless $pairs;
    my ($file, %attr);
    for (@$pairs) {
        my ($key, $value) = @$_;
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
    return Quord::_::db::_executed($dbh,
        q{SELECT NULL AS TABLE_CAT, 'main' AS TABLE_SCHEM, name AS TABLE_NAME,
                 upper(type) AS TABLE_TYPE, NULL AS REMARKS
          FROM sqlite_master
          WHERE type IN ('table', 'view') AND name NOT LIKE 'sqlite\_%' ESCAPE '\'
            AND name LIKE ?} . (@types ? " AND ($where)" : '') . q{
          ORDER BY TABLE_TYPE, TABLE_NAME}
    , undef, $table // '%', map { uc } @types);
}

# The columns of one table, from SQLite's table_info pragma; DATA_TYPE is
# the SQL type code that the statement handles' TYPE would give.
sub column_info {
    my ($dbh, $catalog, $schema, $table, $column) = @_;
    return Quor::set_err($dbh, 1, 'column_info needs a table name', 'HY009') unless defined $table;
    return Quord::_::db::_executed($dbh,
        q{SELECT NULL AS TABLE_CAT, 'main' AS TABLE_SCHEM, ? AS TABLE_NAME, name AS COLUMN_NAME,
                 quord_sql_type(type) AS DATA_TYPE, type AS TYPE_NAME,
                 CASE WHEN "notnull" OR (pk AND upper(type) = 'INTEGER') THEN 0 ELSE 1 END AS NULLABLE,
                 dflt_value AS COLUMN_DEF, cid + 1 AS ORDINAL_POSITION, pk AS sqlite_pk
          FROM pragma_table_info(?)
          WHERE name LIKE ?
          ORDER BY cid}
    , undef, $table, $table, $column // '%');
}

# The primary key's columns of one table, in key order.
sub primary_key_info {
    my ($dbh, $catalog, $schema, $table) = @_;
    return Quor::set_err($dbh, 1, 'primary_key_info needs a table name', 'HY009') unless defined $table;
    return Quord::_::db::_executed($dbh,
        q{SELECT NULL AS TABLE_CAT, 'main' AS TABLE_SCHEM, ? AS TABLE_NAME, name AS COLUMN_NAME,
                 pk AS KEY_SEQ, NULL AS PK_NAME
          FROM pragma_table_info(?)
          WHERE pk > 0
          ORDER BY pk}
    , undef, $table, $table);
}

# The rule codes of foreign_key_info: CASCADE 0, RESTRICT 1, SET NULL 2,
# NO ACTION 3, SET DEFAULT 4.
my $rule_code = q{CASE %s WHEN 'CASCADE' THEN 0 WHEN 'RESTRICT' THEN 1 WHEN 'SET NULL' THEN 2
                          WHEN 'SET DEFAULT' THEN 4 ELSE 3 END};

# Foreign keys, from PRAGMA foreign_key_list of every table (or of
# $fk_table), those referring to $uk_table when given.  A key that names
# no parent columns refers to the parent's primary key, in key order.
# SQLite keeps no constraint names and no deferrability in the pragma:
# FK_NAME and UK_NAME are NULL, DEFERABILITY 7 (not deferrable) unless the
# text of the table says DEFERRABLE INITIALLY DEFERRED, which it does not
# report either.
sub foreign_key_info {
    my ($dbh, $uk_catalog, $uk_schema, $uk_table, $fk_catalog, $fk_schema, $fk_table) = @_;
    return Quord::_::db::_executed($dbh,
        q{SELECT NULL AS UK_TABLE_CAT, 'main' AS UK_TABLE_SCHEM, f."table" AS UK_TABLE_NAME,
                 coalesce(f."to", p.name) AS UK_COLUMN_NAME,
                 NULL AS FK_TABLE_CAT, 'main' AS FK_TABLE_SCHEM, m.name AS FK_TABLE_NAME,
                 f."from" AS FK_COLUMN_NAME, f.seq + 1 AS ORDINAL_POSITION, }
        . sprintf($rule_code, 'f.on_update') . q{ AS UPDATE_RULE, }
        . sprintf($rule_code, 'f.on_delete') . q{ AS DELETE_RULE,
                 NULL AS FK_NAME, NULL AS UK_NAME, 7 AS DEFERABILITY,
                 CASE WHEN f."to" IS NULL OR EXISTS (SELECT 1 FROM pragma_table_info(f."table") q
                                                     WHERE q.name = f."to" AND q.pk > 0)
                      THEN 'PRIMARY' ELSE 'UNIQUE' END AS UNIQUE_OR_PRIMARY
          FROM sqlite_master m
          JOIN pragma_foreign_key_list(m.name) f
          LEFT JOIN pragma_table_info(f."table") p ON f."to" IS NULL AND p.pk = f.seq + 1
          WHERE m.type = 'table' AND (?1 IS NULL OR m.name = ?1) AND (?2 IS NULL OR f."table" = ?2)
          ORDER BY FK_TABLE_NAME, f.id, ORDINAL_POSITION}
    , undef, $fk_table, $uk_table);
}

# The indexes of one table and their columns, from PRAGMA index_list and
# index_xinfo (key columns only; an expression's COLUMN_NAME is NULL).
# SQLite keeps no statistics to give: CARDINALITY and PAGES are NULL.
sub statistics_info {
    my ($dbh, $catalog, $schema, $table, $unique_only, $quick) = @_;
    return Quor::set_err($dbh, 1, 'statistics_info needs a table name', 'HY009') unless defined $table;
    return Quord::_::db::_executed($dbh,
        q{SELECT NULL AS TABLE_CAT, 'main' AS TABLE_SCHEM, ?1 AS TABLE_NAME,
                 CASE WHEN il."unique" THEN 0 ELSE 1 END AS NON_UNIQUE, NULL AS INDEX_QUALIFIER,
                 il.name AS INDEX_NAME, 'btree' AS TYPE, ix.seqno + 1 AS ORDINAL_POSITION,
                 ix.name AS COLUMN_NAME, CASE WHEN ix."desc" THEN 'D' ELSE 'A' END AS ASC_OR_DESC,
                 NULL AS CARDINALITY, NULL AS PAGES, NULL AS FILTER_CONDITION
          FROM pragma_index_list(?1) il
          JOIN pragma_index_xinfo(il.name) ix
          WHERE ix.key AND (NOT ?2 OR il."unique")
          ORDER BY NON_UNIQUE, INDEX_NAME, ORDINAL_POSITION}
    , undef, $table, $unique_only ? 1 : 0);
}


# The types SQLite knows by their affinities, in the standard type_info
# column order (Quord::_::db).  A column of any declared type takes any
# value; these are the names that give each affinity.
sub _type_info_rows {
    my $text = Quor::SQL_VARCHAR();
    return (
        # name       type                      size       pre   suf   params  null case srch uns  fix  auto local      min  max  sqltype                  sub   radix ival
        ['INTEGER', Quor::SQL_INTEGER(),      19,        undef, undef, undef,   1,   0,   2,   0,   0,   0, 'INTEGER', 0,   0,   Quor::SQL_INTEGER(),      undef, 10,   undef],
        ['REAL',    Quor::SQL_DOUBLE(),       53,        undef, undef, undef,   1,   0,   2,   0,   0,   0, 'REAL',    undef, undef, Quor::SQL_DOUBLE(),   undef, 2,    undef],
        ['NUMERIC', Quor::SQL_NUMERIC(),      15,        undef, undef, undef,   1,   0,   2,   0,   0,   0, 'NUMERIC', 0,   15,  Quor::SQL_NUMERIC(),      undef, 10,   undef],
        ['TEXT',    $text,                    1_000_000_000, "'", "'",   undef,   1,   1,   3,   undef, 0, 0, 'TEXT',    undef, undef, $text,              undef, undef, undef],
        ['BLOB',    Quor::SQL_BLOB(),         1_000_000_000, "X'", "'",  undef,   1,   1,   0,   undef, 0, 0, 'BLOB',    undef, undef, Quor::SQL_BLOB(),   undef, undef, undef],
    );
}

# get_info's answers from SQLite itself.  It has no catalogs (the attached
# databases are its schemas), no maximum length of a name, and every
# transaction is serializable.
sub _get_info_values {
    return {
        17    => 'SQLite',                                   # SQL_DBMS_NAME
        18    => sub { $_[0]->FETCH('sqlite_version') },     # SQL_DBMS_VER
        16    => 'main',                                     # SQL_DATABASE_NAME
        26    => 8,                                          # SQL_DEFAULT_TXN_ISOLATION: serializable
        72    => 8,                                          # SQL_TXN_ISOLATION_OPTION
        46    => 2,                                          # SQL_TXN_CAPABLE: all statements
        28    => 4,                                          # SQL_IDENTIFIER_CASE: mixed, compared without case
        30    => 0, 35 => 0, 10005 => 0,                     # no maximum name length
        42    => '',                                         # SQL_CATALOG_TERM: no catalogs
        41    => '',                                         # SQL_CATALOG_NAME_SEPARATOR
        40    => '',                                         # SQL_PROCEDURE_TERM: no procedures
        89    => 'ABORT,ATTACH,AUTOINCREMENT,CONFLICT,DETACH,GLOB,IGNORE,INDEXED,ISNULL,NOTNULL,OFFSET,PLAN,PRAGMA,'
                 . 'RAISE,REGEXP,REINDEX,RENAME,REPLACE,VACUUM,VIRTUAL,WITHOUT',   # SQL_KEYWORDS beyond SQL-92
        118   => 1,                                          # SQL_SQL_CONFORMANCE: entry level
    };
}

package Quord::SQLite::st;

our @ISA = ('Quord::_::st');

1;

__END__

=head1 NAME

Quord::SQLite - Quor driver for SQLite

=head1 SYNOPSIS

    use Quor;

    my $dbh = Quor->connect('quor:SQLite:dbname=app.db', undef, undef,
                            { RaiseError => 1, AutoCommit => 1 });
    $dbh->do('CREATE TABLE IF NOT EXISTS notes (id INTEGER PRIMARY KEY, body TEXT NOT NULL)');
    $dbh->do('INSERT INTO notes (body) VALUES (?)', undef, 'first note');
    my $id = $dbh->last_insert_id;

    my @key = $dbh->primary_key(undef, undef, 'notes');            # ('id')
    my @tables = $dbh->tables(undef, undef, '%', 'TABLE');         # ('"main"."notes"')

    my $mem = Quor->connect('quor:SQLite::memory:');               # private, in memory
    my $odd = Quor->connect('quor:SQLite:dbname="odd;name.db"');   # a ';' in the name

=head1 DESCRIPTION

The driver over the system's SQLite library.  Connections are opened
read-write, the file created if missing, and are used only from the thread
that made them.

=head1 DATA SOURCE

C<dbname=FILE> (also C<database=FILE> or C<db=FILE>), or a bare C<FILE>.
C<:memory:> gives a private in-memory database, and C<file:> names are
SQLite URIs.  After C<dbname=>, further C<;key=value> pairs set handle
attributes (C<sqlite_busy_timeout=MS>); an unknown key fails the connect.
A name holding C<;> is written in double quotes, a quote inside it doubled:
C<dbname="odd;name.db">.  User and password are ignored.

=head1 METHODS

The standard methods are described in L<Quor>; these are this driver's own
or say more:

=over 4

=item Quord::SQLite->driver

The driver handle (made on first use).  Applications use L<Quor/connect>.

=item $drh->connect($dbname_part, $user, $password, \%attr)

Called by C<< Quor->connect >>.  A file that cannot be opened fails with
SQLite's code (14, C<"unable to open database file">) and SQLSTATE
C<08001>.

=item data_sources

C<< Quor->data_sources('SQLite') >> returns C<quor:SQLite:dbname=:memory:>.

=item $dbh->prepare($statement [, \%attr])

Compiles the statement at once: syntax errors and missing tables fail here.
One statement per call; placeholders are C<?>, C<?NNN>, C<:name>, C<@name>
and C<$name> (named ones are bound with C<bind_param(':name', ...)> or
C<bind_param('name', ...)>).

=item $dbh->last_insert_id

The rowid of the last row inserted on this connection.

=item $dbh->ping

True while the connection is open.

=item $dbh->table_info($catalog, $schema, $table, $type)

Tables and views from C<sqlite_master> (SQLite's own C<sqlite_> tables
left out), C<TABLE_SCHEM> C<main>, ordered by type and name.

=item $dbh->column_info($catalog, $schema, $table, $column)

The columns of one table (C<$table> is required) from SQLite's
C<table_info> pragma; C<DATA_TYPE> maps the declared type as the statement
handles' C<TYPE> does, and C<sqlite_pk> gives the column's place in the
primary key (0 when not part of it).

=item $dbh->primary_key_info($catalog, $schema, $table)

The primary key columns of one table in key order, C<PK_NAME> undef.  A
table declared without a primary key has no rows (its rowid is not
reported).

=item $dbh->commit, $dbh->rollback, $dbh->disconnect

As in L<Quor>.  C<disconnect> rolls back an open transaction that changed
something, with a warning; a handle destroyed without C<disconnect> rolls
back quietly.

=item $dbh->func('sqlite_interrupt')

Stops the statement running on the connection; safe to call from a signal
handler (see L</STOPPING A STATEMENT>).  Returns true.

=back

=head1 ATTRIBUTES

=over 4

=item AutoCommit

On by default.  Off, the driver issues C<BEGIN> just before the next
statement that runs outside a transaction (not before BEGIN, COMMIT, END,
ROLLBACK, VACUUM, ATTACH, DETACH or PRAGMA); C<commit> and C<rollback> end
it.  Turning AutoCommit back on commits.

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

=item sqlite_version

The SQLite library's version, such as C<3.40.1> (read-only).

=item sqlite_in_transaction

Whether SQLite has a transaction open (read-only).

=item sqlite_statement_cache, sqlite_cached_statements

Each connection keeps up to 16 compiled statements for reuse, keyed by
their text: those of statement handles that were destroyed and those of
C<do> and the select methods.  C<prepare>, C<do> and the select methods
given the same text again take the kept statement instead of compiling it.
A statement that changes the schema (CREATE, DROP, ALTER, ATTACH, DETACH)
empties the cache, and C<disconnect> lets it go.  Setting
C<sqlite_statement_cache> false switches it off (and empties it);
C<sqlite_cached_statements> is the number kept now.

=back

=head1 STATEMENTS IN ONE CALL

C<do>, C<selectrow_array>, C<selectrow_arrayref>, C<selectall_arrayref>
and C<selectcol_arrayref> given a statement text run it without making a
statement handle: bind, step, convert and reset happen in the one call.
Given a statement handle of this driver they execute it and fetch in one
call, and leave it finished.  With attributes (C<Slice>, C<MaxRows>, ...)
or another driver's handle they work as the base methods do.  Bind values
are read (their get-magic and string overloading run) once, before the
statement is touched.

=head1 LIBRARY TUNING

Loading the driver sets, before SQLite initialises and only if nothing in
the process has used SQLite yet: no memory statistics (each of SQLite's
allocations otherwise takes a global lock to count itself;
C<sqlite3_memory_used> then reads 0 and a soft heap limit has no effect)
and no mutex for connections (those this driver opens never had one).
Lookaside memory is asked for too, but Debian's library is built without
it.  C<@Quord::SQLite::_tuned> lists what took effect.  The environment
variable C<QUOR_SQLITE_NO_TUNING> skips settings: a comma-separated list of
C<memstatus>, C<mutex>, C<lookaside>, or C<all>.

=head1 STATEMENTS

The whole statement text goes to SQLite with its length; a text that goes
on after a NUL byte (which SQLite would not read) is refused.  When a
schema change makes SQLite prepare a statement again, C<NUM_OF_FIELDS>,
C<NAME>, C<TYPE> and C<NULLABLE> follow the new columns at the next
C<execute>.

=head1 STOPPING A STATEMENT

C<< $dbh->func('sqlite_interrupt') >> stops the statement running on the
connection ("statement interrupted", SQLSTATE 57014).  Perl's signal
handlers run while a statement runs, so a handler for C<alarm> can call
it; a handler that dies stops the statement too, and its error reaches
the caller once SQLite has returned.  While a handler runs inside a
statement, the connection refuses every other call.

=head1 VALUES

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

=head1 ERRORS

Every SQLite error is recorded with SQLite's primary result code as C<err>,
its message as C<errstr> and a SQLSTATE as C<state>: 23000 for constraint
violations, 42S02 for a missing table, 42S22 for a missing column, 42000 for
syntax errors, 40001 when the database stays locked, 08003 for a handle used
after C<disconnect>.

=head2 Threads and fork

Each thread and each forked child connects on its own, as L<Quor/THREADS AND
FORK> describes: a child that exits leaves its parent's connection, open
transaction and locks alone.  Do not set C<UseAfterFork> on a connection of
this driver: SQLite does not allow a connection to be carried across a fork,
and the child's use of it can corrupt the database file.

=head1 SEE ALSO

L<Quor>, L<Quord::Array>, L<https://www.sqlite.org/lang.html>.

=cut
