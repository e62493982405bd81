package Quord::SQLite;

# Quor's driver for SQLite, over the system's libsqlite3.  The Perl half
# builds the handles and parses data sources; the compiled half (SQLite.so)
# does the database work.

use strict;
use warnings;

use Carp ();
use Quor ();
use Cwd ();
use File::Basename ();
use File::Spec ();
use List::Util ();

our $VERSION = '1.02';

require XSLoader;
XSLoader::load('Quord::SQLite', $VERSION);

sub driver {
    return Quor::_driver_handle('Quord::SQLite::dr', { Name => 'SQLite', Version => $VERSION });
}

# "dbname=FILE", "database=FILE" or a bare FILE; ":memory:" is a private
# in-memory database, "file:..." an SQLite URI.  Text that begins "key="
# is a list of ";key=value" pairs: the file (dbname) and handle attributes
# (sqlite_busy_timeout=MS).  A value in double quotes may hold ';':
# dbname="a;b.db".  An unknown key is refused, never taken for part of a
# file name: "dbnme=x.db" would otherwise quietly make a file of that name.
my @file_keys = qw(dbname database db);
my @attr_keys = qw(sqlite_busy_timeout sqlite_timeout);
my %known_key = map { $_ => 1 } @file_keys, @attr_keys;

sub _parse_dsn {
    my ($dsn) = @_;
    $dsn //= '';
    return ($dsn, {}) unless $dsn =~ /\A\s*[A-Za-z_]\w*\s*=/;
    my ($pairs, $problem) = Quor::_dsn_pairs($dsn);
    return (undef, undef, $problem) unless $pairs;
    my ($file, %attr);
    for (@$pairs) {
        my ($key, $value) = @$_;
        return (undef, undef, _unknown_key($key)) unless $known_key{$key};
        if (grep { $key eq $_ } @file_keys) { $file = $value }
        else { $attr{$key} = $value }
    }
    return (undef, undef, "data source names no database file: add dbname=FILE (or dbname=:memory:)")
        unless defined $file;
    return ($file, \%attr);
}

sub _unknown_key {
    my ($key) = @_;
    my $close = length $key > 4 ? 2 : 1;
    my ($near) = sort { _edits(lc $key, $a) <=> _edits(lc $key, $b) }
                 grep { _edits(lc $key, $_) <= $close } @file_keys, @attr_keys;
    return "unknown data source key '$key'" . ($near ? " (did you mean '$near'?)" : '')
        . ": Quord::SQLite takes dbname (or database, db), sqlite_busy_timeout and sqlite_timeout;"
        . " write a file name that holds '=' as dbname=\"NAME\"";
}

# Levenshtein distance, for the suggestion above: keys are a few letters.
sub _edits {
    my ($x, $y) = @_;
    my @row = 0 .. length $y;
    for my $i (1 .. length $x) {
        my @next = ($i);
        for my $j (1 .. length $y) {
            my $cost = substr($x, $i - 1, 1) eq substr($y, $j - 1, 1) ? 0 : 1;
            push @next, List::Util::min($row[$j] + 1, $next[$j - 1] + 1, $row[$j - 1] + $cost);
        }
        @row = @next;
    }
    return $row[-1];
}

# Why SQLite could not open the file (its own message names neither the
# file nor the reason), and what to do about it.  Asked of the file system
# after the failure; URIs and in-memory names are left as SQLite put them.
sub _why_not_opened {
    my ($file, $message) = @_;
    return $message if $file eq '' || $file eq ':memory:' || $file =~ /\Afile:/;
    my $said = "$message '$file'";
    return "$said: it is a folder, not a file; name a database file inside it, such as '"
        . File::Spec->catfile($file, 'app.db') . "'" if -d $file;
    my $folder = File::Basename::dirname($file);
    my $where = File::Spec->file_name_is_absolute($file) ? '' : ' (relative to ' . Cwd::getcwd() . ')';
    return "$said: folder '$folder' does not exist$where; create it first" unless -e $folder;
    return "$said: '$folder' is not a folder" unless -d $folder;
    return "$said: no permission to enter folder '$folder'" unless -x $folder;
    return "$said: no permission to read and write it" if -e $file && !(-r $file && -w $file);
    return "$said: no permission to create a file in folder '$folder'" if !-e $file && !-w $folder;
    return $said;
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
        my $errstr = $dbh->err == 14 ? Quord::SQLite::_why_not_opened($file, $dbh->errstr) : $dbh->errstr;
        Quor::set_err($drh, $dbh->err, $errstr, $dbh->state);
        return undef;
    }
    $dbh->STORE($_ => $dsn_attr->{$_}) for sort keys %$dsn_attr;
    return $dbh;
}

sub data_sources { return ('quor:SQLite:dbname=:memory:') }

package Quord::SQLite::db;

our @ISA = ('Quord::_::db');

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
# the SQL type code that the statement handles' TYPE would give, the sizes
# those declared with the type (VARCHAR(20), DECIMAL(10,2)): SQLite keeps
# the declaration as written and enforces none of them.
sub column_info {
    my ($dbh, $catalog, $schema, $table, $column) = @_;
    return Quor::set_err($dbh, 1, 'column_info needs a table name', 'HY009') unless defined $table;
    my %codes = Quord::_::db::_column_codes_sql('quord_sql_type(type)');
    return Quord::_::db::_executed($dbh,
        qq{SELECT NULL AS TABLE_CAT, 'main' AS TABLE_SCHEM, ? AS TABLE_NAME, name AS COLUMN_NAME,
                 quord_sql_type(type) AS DATA_TYPE, type AS TYPE_NAME,
                 CASE WHEN instr(type, '(') THEN CAST(substr(type, instr(type, '(') + 1) AS INTEGER) END
                     AS COLUMN_SIZE,
                 NULL AS BUFFER_LENGTH,
                 CASE WHEN instr(type, ',') THEN CAST(substr(type, instr(type, ',') + 1) AS INTEGER) END
                     AS DECIMAL_DIGITS,
                 $codes{NUM_PREC_RADIX} AS NUM_PREC_RADIX,
                 CASE WHEN "notnull" OR (pk AND upper(type) = 'INTEGER') THEN 0 ELSE 1 END AS NULLABLE,
                 NULL AS REMARKS, dflt_value AS COLUMN_DEF,
                 $codes{SQL_DATA_TYPE} AS SQL_DATA_TYPE, $codes{SQL_DATETIME_SUB} AS SQL_DATETIME_SUB,
                 NULL AS CHAR_OCTET_LENGTH, cid + 1 AS ORDINAL_POSITION,
                 CASE WHEN "notnull" OR (pk AND upper(type) = 'INTEGER') THEN 'NO' ELSE 'YES' END AS IS_NULLABLE,
                 pk AS sqlite_pk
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

# Perl code SQLite calls: functions, aggregates, collations, hooks.  What
# the compiled half needs is normalised here; SQLite_func.cpp calls it.

sub sqlite_create_function {
    my ($dbh, $name, $nargs, $code, %opt) = @_;
    _known_options(\%opt, 'deterministic');
    return _create_function($dbh, $name, $nargs, $opt{deterministic}, $code);
}

# An aggregate as a class (new, step, finalize; inverse and value make it a
# window function) or as closures over one state value.
sub sqlite_create_aggregate {
    my ($dbh, $name, $nargs, $how, %opt) = @_;
    _known_options(\%opt, 'deterministic');
    return _create_function($dbh, $name, $nargs, $opt{deterministic}, undef) unless defined $how;
    my %code;
    if (ref $how eq 'HASH') {
        %code = %$how;
        my @unknown = grep { !/\A(?:init|step|final|value|inverse)\z/ } sort keys %code;
        Carp::croak("Quord::SQLite: an aggregate has no '$unknown[0]' (init, step, final, value, inverse)") if @unknown;
    } elsif (!ref $how) {
        my $class = $how;
        Carp::croak("Quord::SQLite: aggregate class $class has no new and step methods")
            unless $class->can('new') && $class->can('step');
        %code = (init => sub { $class->new },
                 step => sub { my $self = shift; $self->step(@_); $self });
        $code{final} = sub { $_[0]->finalize } if $class->can('finalize');
        if ($class->can('inverse') && $class->can('value')) {
            $code{inverse} = sub { my $self = shift; $self->inverse(@_); $self };
            $code{value} = sub { $_[0]->value };
        }
    } else {
        Carp::croak('Quord::SQLite: an aggregate is a class name or a hash of code references');
    }
    Carp::croak('Quord::SQLite: an aggregate needs a step') unless $code{step};
    Carp::croak('Quord::SQLite: a window function needs both value and inverse')
        if !$code{value} != !$code{inverse};
    return _create_function($dbh, $name, $nargs, $opt{deterministic}, @code{qw(init step final value inverse)});
}

sub sqlite_create_collation {
    my ($dbh, $name, $cmp) = @_;
    return _create_collation($dbh, $name, $cmp);
}

# The hooks, in the order of SQLite_func.cpp's hook_kind.
my @hooks = qw(update_hook commit_hook rollback_hook wal_hook set_authorizer busy_handler progress_handler);
for my $kind (0 .. $#hooks) {
    no strict 'refs';
    *{"sqlite_$hooks[$kind]"} = sub {
        my ($dbh, $code) = @_;
        return _set_hook($dbh, $kind, $code);
    };
}

sub sqlite_backup_to {
    my ($dbh, $to, %opt) = @_;
    _known_options(\%opt, qw(pages progress schema));
    return _backup($dbh, $to, 1, $opt{pages} // -1, $opt{progress}, $opt{schema});
}

sub sqlite_backup_from {
    my ($dbh, $from, %opt) = @_;
    _known_options(\%opt, qw(pages progress schema));
    return _backup($dbh, $from, 0, $opt{pages} // -1, $opt{progress}, $opt{schema});
}

sub sqlite_blob_open {
    my ($dbh, $table, $column, $rowid, %opt) = @_;
    _known_options(\%opt, qw(write schema));
    return _blob_open($dbh, $opt{schema}, $table, $column, $rowid, $opt{write});
}

sub _known_options {
    my ($opt, @known) = @_;
    my %known = map { $_ => 1 } @known;
    my @unknown = grep { !$known{$_} } sort keys %$opt;
    Carp::croak("Quord::SQLite: unknown option '$unknown[0]' (known: @known)") if @unknown;
}

package Quord::SQLite::blob;

# Blob handles are not shared with other threads: a thread's copy is empty.
sub CLONE_SKIP { 1 }

package Quord::SQLite;

# A hook's death, reported; SQLite_func.cpp calls it under G_EVAL.
sub _warn { warn $_[0] }

package Quord::SQLite::st;

our @ISA = ('Quord::_::st');

# PRECISION and SCALE, made on first use from the columns' declared types
# (the numbers in VARCHAR(20) or DECIMAL(10,2)); describe_columns in
# SQLite_st.cpp drops them when SQLite prepares the statement again.
sub FETCH {
    my ($sth, $key) = @_;
    return $sth->SUPER::FETCH($key) unless $key eq 'PRECISION' || $key eq 'SCALE';
    my $decl = _decltypes($sth) or return undef;
    my (@precision, @scale);
    for my $type (@$decl) {
        my ($p, $s) = defined $type && $type =~ /\(\s*([0-9]+)\s*(?:,\s*([0-9]+)\s*)?\)/ ? ($1 + 0, $2) : ();
        push @precision, $p;
        push @scale, defined $s ? $s + 0 : undef;
    }
    $sth->{PRECISION} = \@precision;
    $sth->{SCALE} = \@scale;
    return $sth->{$key};
}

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
SQLite URIs.  Further C<;key=value> pairs set handle attributes
(C<sqlite_busy_timeout=MS>, C<sqlite_timeout=MS>).  A data source that
begins with C<key=> is read as such pairs, and a key the driver does not
know fails the connect, naming the key (C<dbnme=x.db> is refused, never
made into a file of that name).  A name holding C<;> or C<=> is written in
double quotes, a quote inside it doubled: C<dbname="odd;name.db">,
C<dbname="a=b.db">.  User and password are ignored.

=head1 METHODS

The standard methods are described in L<Quor>; these are this driver's own
or say more:

=over 4

=item Quord::SQLite->driver

The driver handle (made on first use).  Applications use L<Quor/connect>.

=item $drh->connect($dbname_part, $user, $password, \%attr)

Called by C<< Quor->connect >>.  A file that cannot be opened fails with
SQLite's code (14) and SQLSTATE C<08001>; the message names the file and
the reason, as far as the file system tells it:

    unable to open database file 'data/app.db': folder 'data' does not exist (relative to /home/ann); create it first
    unable to open database file '/srv': it is a folder, not a file; name a database file inside it, such as '/srv/app.db'
    unable to open database file '/srv/ro/app.db': no permission to create a file in folder '/srv/ro'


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
C<table_info> pragma, in the standard columns; C<DATA_TYPE> maps the
declared type as the statement handles' C<TYPE> does, C<COLUMN_SIZE> and
C<DECIMAL_DIGITS> are the sizes declared with it (C<VARCHAR(20)>,
C<DECIMAL(10,2)>; SQLite enforces neither), and C<sqlite_pk> after them
gives the column's place in the primary key (0 when not part of it).
C<REMARKS>, C<BUFFER_LENGTH> and C<CHAR_OCTET_LENGTH> are undef.

    my $columns = $dbh->column_info(undef, undef, 'people', '%')->fetchall_arrayref({});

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

=head1 PERL CODE IN SQL

The methods of this section and the next are reached through C<func>, the
method name last.  SQLite calls the code they register from inside a
statement; Perl's C<die> never unwinds through SQLite.  What a die does
depends on what SQLite can hear: a function's or aggregate's fails the
statement with the die's message (SQLite error 1, nothing of the statement
kept); a collation's, a progress handler's and a backup progress
callback's stop the statement and are thrown again once SQLite has
returned; a commit hook's vetoes the commit; an authorizer's denies; the
other hooks' are reported as a warning (C<Quord::SQLite update hook died:
...>) and the statement goes on.

While such code runs, its connection is busy: a call on it (a statement,
registering a function) is refused with SQLSTATE HY010 and "the connection
is busy: ...", and that refusal counts as the code's own die even when the
code caught it.  A C<disconnect> is carried out once SQLite has returned:
the call that ran the code (a statement, a commit, a backup) stops and
fails as disconnected (SQLSTATE 08003).  Other
connections may be used freely.  Code is
registered on one connection, in the thread that made it; SQLite never
runs it in another thread's interpreter.

Values cross as they do for binds and fetches.  Arguments: INTEGER as an
exact 64-bit integer, REAL as a number, TEXT as characters, BLOB as bytes,
NULL as undef.  Results: undef as NULL, an integer as INTEGER, a floating
value as REAL, a string as TEXT (Latin-1 bytes as the characters they
are), and a reference to a scalar as a BLOB of its bytes.  An overloaded
object gives its string.

=over 4

=item $dbh->func($name, $nargs, $code [, deterministic => 1], 'sqlite_create_function')

Makes (or replaces) the SQL function C<$name> of C<$nargs> arguments
(C<-1>: any number).  C<deterministic> tells SQLite that the same
arguments always give the same result, which lets it use the function in
indexes and fold it in constant expressions.  C<$code> undef removes the
function.  Returns true, or false with the error recorded (SQLite refuses
to change a function while a statement that uses it runs).

    use Quor;
    my $dbh = Quor->connect('quor:SQLite::memory:', undef, undef, { RaiseError => 1 });
    $dbh->func('reverse', 1, sub { scalar reverse $_[0] }, deterministic => 1, 'sqlite_create_function');
    $dbh->func('digest', 1, sub { \pack('N', unpack '%32C*', $_[0]) }, 'sqlite_create_function');
    print $dbh->selectrow_array(q{SELECT reverse('stressed'), hex(digest('abc'))}), "\n";  # prints desserts00000126
    $dbh->func('reverse', 1, undef, 'sqlite_create_function');                            # gone again

=item $dbh->func($name, $nargs, \%code | $class [, deterministic => 1], 'sqlite_create_aggregate')

Makes an aggregate function.  Given closures, each group's state is one
scalar: C<init> makes it (undef without one), C<step> is called with the
state and a row's arguments and returns the new state, C<final> turns the
state into the result (without one, the state is the result).  With
C<inverse> (the state and the arguments of a row leaving the frame,
returning the new state) and C<value> (the current result, the state left
as it is) as well, it is a window function too, usable with C<OVER (...)>.

Given a class name, C<< $class->new >> makes the state, C<< $state->step(@args) >>
adds a row, C<< $state->finalize >> gives the result; with C<inverse> and
C<value> methods it is a window function.  An undef in place of the code
removes the function.

    use Quor;
    my $dbh = Quor->connect('quor:SQLite::memory:', undef, undef, { RaiseError => 1 });
    $dbh->do('CREATE TABLE t (x INTEGER)');
    $dbh->do('INSERT INTO t VALUES (1), (2), (3), (4)');
    $dbh->func('product', 1, { init => sub { 1 }, step => sub { $_[0] * $_[1] } }, 'sqlite_create_aggregate');
    $dbh->func('msum', 1, { init    => sub { 0 },
                            step    => sub { $_[0] + $_[1] },
                            inverse => sub { $_[0] - $_[1] },
                            value   => sub { $_[0] } }, 'sqlite_create_aggregate');
    print $dbh->selectrow_array('SELECT product(x) FROM t'), "\n";                  # prints 24
    my $sums = $dbh->selectcol_arrayref('SELECT msum(x) OVER (ORDER BY x ROWS 1 PRECEDING) FROM t');
    print "@$sums\n";                                                                # prints 1 3 5 7

    package Longest;
    sub new { my $class = shift; return bless { best => '' }, $class }
    sub step { my ($self, $s) = @_; $self->{best} = $s if length $s > length $self->{best} }
    sub finalize { $_[0]{best} }
    package main;
    $dbh->func('longest', 1, 'Longest', 'sqlite_create_aggregate');
    print $dbh->selectrow_array(q{SELECT longest(x * 1000) FROM t}), "\n";          # prints 1000

=item $dbh->func($name, $cmp, 'sqlite_create_collation')

Makes (or replaces) the collation C<$name>, used as C<ORDER BY x COLLATE
$name>: C<$cmp> is given two strings (as characters) and returns a
number below, equal to or above 0, as C<cmp> does.  A C<$cmp> that dies or
returns something that is not a number fails the statement.  Undef removes
the collation.

    use Quor;
    my $dbh = Quor->connect('quor:SQLite::memory:', undef, undef, { RaiseError => 1 });
    $dbh->func('by_length', sub { length $_[0] <=> length $_[1] or $_[0] cmp $_[1] }, 'sqlite_create_collation');
    my $words = $dbh->selectcol_arrayref(
        q{SELECT w FROM (SELECT 'pear' AS w UNION SELECT 'fig' UNION SELECT 'apple') ORDER BY w COLLATE by_length});
    print "@$words\n";                                                               # prints fig pear apple

=back

=head1 HOOKS AND HANDLERS

Each takes a code reference, or undef to remove it, and returns the code
it replaced (undef for none).  They end with the connection.

=over 4

=item $dbh->func($code, 'sqlite_update_hook')

Called after each row a statement inserts, updates or deletes (not for
C<WITHOUT ROWID> tables) with the operation (C<INSERT>, C<UPDATE>,
C<DELETE>), the database (C<main>), the table and the rowid.

=item $dbh->func($code, 'sqlite_commit_hook')

Called as a transaction commits; a true result (or a die) vetoes the
commit: SQLite rolls the transaction back and the commit fails with
"constraint failed".  A transaction that was open is then gone, and the
handle asks for C<rollback> as after any rollback SQLite made by itself.

=item $dbh->func($code, 'sqlite_rollback_hook')

Called as a transaction rolls back (not when the connection closes).

=item $dbh->func($code, 'sqlite_wal_hook')

Called after each commit to a database in WAL mode with the database name
and the pages in the log.  It replaces SQLite's automatic checkpoint;
removing it puts that back (every 1000 pages).

=item $dbh->func($code, 'sqlite_set_authorizer')

Called as each statement is compiled, once for every action it would
take, with the action's code and up to four names (for C<SQLITE_READ>:
table, column, database, and the trigger or view it is in).  It returns
C<SQLITE_OK> to allow, C<SQLITE_DENY> to fail the statement with "not
authorized", or C<SQLITE_IGNORE> (a column then reads as NULL, a delete
or other action is skipped).  Anything else, and a die, deny.  The action
codes are constants of this package:

=item SQLITE_OK, SQLITE_DENY, SQLITE_IGNORE, SQLITE_CREATE_INDEX, SQLITE_CREATE_TABLE, SQLITE_CREATE_TEMP_INDEX, SQLITE_CREATE_TEMP_TABLE, SQLITE_CREATE_TEMP_TRIGGER, SQLITE_CREATE_TEMP_VIEW, SQLITE_CREATE_TRIGGER, SQLITE_CREATE_VIEW, SQLITE_DELETE, SQLITE_DROP_INDEX, SQLITE_DROP_TABLE, SQLITE_DROP_TEMP_INDEX, SQLITE_DROP_TEMP_TABLE, SQLITE_DROP_TEMP_TRIGGER, SQLITE_DROP_TEMP_VIEW, SQLITE_DROP_TRIGGER, SQLITE_DROP_VIEW, SQLITE_INSERT, SQLITE_PRAGMA, SQLITE_READ, SQLITE_SELECT, SQLITE_TRANSACTION, SQLITE_UPDATE, SQLITE_ATTACH, SQLITE_DETACH, SQLITE_ALTER_TABLE, SQLITE_REINDEX, SQLITE_ANALYZE, SQLITE_CREATE_VTABLE, SQLITE_DROP_VTABLE, SQLITE_FUNCTION, SQLITE_SAVEPOINT, SQLITE_RECURSIVE

C<Quord::SQLite::SQLITE_READ()> and so on, as SQLite numbers them.

    use Quor;
    my $dbh = Quor->connect('quor:SQLite::memory:', undef, undef, { RaiseError => 1, PrintError => 0 });
    $dbh->do('CREATE TABLE users (name TEXT, password TEXT)');
    $dbh->do(q{INSERT INTO users VALUES ('ann', 'secret')});
    $dbh->func(sub {
        my ($action, $table, $column) = @_;
        return Quord::SQLite::SQLITE_IGNORE() if $action == Quord::SQLite::SQLITE_READ() && $column eq 'password';
        return Quord::SQLite::SQLITE_OK() if $action == Quord::SQLite::SQLITE_READ()
                                          || $action == Quord::SQLite::SQLITE_SELECT();
        return Quord::SQLite::SQLITE_DENY();
    }, 'sqlite_set_authorizer');
    my ($name, $password) = $dbh->selectrow_array('SELECT name, password FROM users');
    print $name, ' ', $password // 'hidden', "\n";                                   # prints ann hidden
    print eval { $dbh->do('DROP TABLE users') } ? "dropped\n" : "refused\n";        # prints refused
    $dbh->func(undef, 'sqlite_set_authorizer');

=item $dbh->func($code, 'sqlite_busy_handler')

Called when another connection holds a lock this one needs, with the
number of times it was called for this lock so far: a true result waits
a little and tries again, false (or a die) fails with "database is
locked".  It replaces C<sqlite_busy_timeout>; removing it, or setting
that attribute, puts a timeout back.

=item $dbh->func($code, 'sqlite_progress_handler')

Called about every thousand steps of SQLite's virtual machine while a
statement runs; a true result stops the statement ("statement
interrupted", SQLSTATE 57014), a die stops it with the die's error.  The
driver's own signal delivery and C<sqlite_timeout> (see L</STOPPING A
STATEMENT>) keep working beside it.

=back

=head1 BACKUP AND SERIALIZE

=over 4

=item $dbh->func($target [, %options], 'sqlite_backup_to')

=item $dbh->func($source [, %options], 'sqlite_backup_from')

Copies the whole database, page by page, to or from C<$target> /
C<$source>: a file name or another database handle of this driver.  The
copy replaces what the other side held.  Options: C<pages>, the pages
copied a step (all at once by default); C<progress>, called after each
step with the pages remaining and the total, whose false result stops the
backup ("statement interrupted") and whose die stops it and is thrown;
C<schema>, the database of this connection to copy (C<main>, or an
attached one's name).  Between steps the source is unlocked, so other
connections keep writing; a write to the source by another connection
starts the copy over, so the result is always one consistent state.  A
locked page is waited for as long as C<sqlite_busy_timeout> says.  A
stopped backup leaves a file target as it was.

    use Quor;
    use File::Temp ();
    my $dbh = Quor->connect('quor:SQLite::memory:', undef, undef, { RaiseError => 1 });
    $dbh->do('CREATE TABLE t (x)');
    $dbh->do('INSERT INTO t VALUES (1), (2)');
    my $dir = File::Temp->newdir;
    $dbh->func("$dir/copy.db", pages => 1,
               progress => sub { my ($remaining, $total) = @_; 1 }, 'sqlite_backup_to');
    my $copy = Quor->connect("quor:SQLite:dbname=$dir/copy.db", undef, undef, { RaiseError => 1 });
    print $copy->selectrow_array('SELECT count(*) FROM t'), "\n";                    # prints 2

    my $bytes = $dbh->func('sqlite_serialize');
    my $mem = Quor->connect('quor:SQLite::memory:', undef, undef, { RaiseError => 1 });
    $mem->func($bytes, 'sqlite_deserialize');
    print $mem->selectrow_array('SELECT sum(x) FROM t'), "\n";                       # prints 3

=item $dbh->func([$schema,] 'sqlite_serialize')

The database as a string of bytes, as its file would hold them (empty for
a database never written to).

=item $dbh->func($bytes [, $schema], 'sqlite_deserialize')

Replaces the database with a copy of C<$bytes>, kept in memory (it may
grow); the connection's statements are reset first.  Bytes that are not a
database are taken, and fail with "file is not a database" at first use.

=back

=head1 BLOBS

=over 4

=item $dbh->func($table, $column, $rowid [, write => 1] [, schema => $name], 'sqlite_blob_open')

Opens one value for incremental reading (or writing) without loading it
whole: a C<Quord::SQLite::blob>, or undef with the error recorded.  Its
methods die on error:

=item $blob->read($offset, $length)

Up to C<$length> bytes from C<$offset> (fewer at the end, none past it).

=item $blob->write($offset, $bytes)

Writes within the value; a blob never grows this way (make room with
C<zeroblob(N)>).  A blob opened without C<write> refuses.

=item $blob->size, $blob->reopen($rowid), $blob->close

The value's length in bytes; the same column of another row; closing
(also done when the object goes).  A blob whose connection was
disconnected says so.

    use Quor;
    my $dbh = Quor->connect('quor:SQLite::memory:', undef, undef, { RaiseError => 1 });
    $dbh->do('CREATE TABLE files (id INTEGER PRIMARY KEY, data BLOB)');
    $dbh->do('INSERT INTO files VALUES (1, zeroblob(1000000))');
    my $blob = $dbh->func('files', 'data', 1, write => 1, 'sqlite_blob_open');
    $blob->write(999990, 'end');
    print $blob->size, ' ', $blob->read(999990, 3), "\n";                            # prints 1000000 end

=back

=head1 STATUS, LIMITS AND METADATA

=over 4

=item $dbh->func($counter [, $reset], 'sqlite_db_status')

The connection's counter as (current, highest): C<SQLITE_DBSTATUS_*>
constants of this package.

=item $sth->func($counter [, $reset], 'sqlite_st_status')

A statement's counter (C<SQLITE_STMTSTATUS_*>): full-scan steps, sorts,
automatic indexes, virtual machine steps, re-prepares, runs, memory.

=item $dbh->func($limit [, $value], 'sqlite_limit')

The connection's limit C<SQLITE_LIMIT_*> before the call, set to C<$value>
when one is given (SQLite lowers a value above its compiled maximum).

=item SQLITE_LIMIT_LENGTH, SQLITE_LIMIT_SQL_LENGTH, SQLITE_LIMIT_COLUMN, SQLITE_LIMIT_EXPR_DEPTH, SQLITE_LIMIT_COMPOUND_SELECT, SQLITE_LIMIT_VDBE_OP, SQLITE_LIMIT_FUNCTION_ARG, SQLITE_LIMIT_ATTACHED, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, SQLITE_LIMIT_VARIABLE_NUMBER, SQLITE_LIMIT_TRIGGER_DEPTH, SQLITE_LIMIT_WORKER_THREADS

=item SQLITE_DBSTATUS_LOOKASIDE_USED, SQLITE_DBSTATUS_CACHE_USED, SQLITE_DBSTATUS_SCHEMA_USED, SQLITE_DBSTATUS_STMT_USED, SQLITE_DBSTATUS_CACHE_HIT, SQLITE_DBSTATUS_CACHE_MISS, SQLITE_DBSTATUS_CACHE_WRITE, SQLITE_DBSTATUS_DEFERRED_FKS

=item SQLITE_STMTSTATUS_FULLSCAN_STEP, SQLITE_STMTSTATUS_SORT, SQLITE_STMTSTATUS_AUTOINDEX, SQLITE_STMTSTATUS_VM_STEP, SQLITE_STMTSTATUS_REPREPARE, SQLITE_STMTSTATUS_RUN, SQLITE_STMTSTATUS_MEMUSED

The constants, as SQLite numbers them.

=item Quord::SQLite::sqlite_compile_options()

The options the SQLite library was built with, without their C<SQLITE_>
prefix (C<THREADSAFE=1>, ...).

=item $dbh->func($schema, $table, $column, 'sqlite_table_column_metadata')

What SQLite knows of a table column, without reading its schema text: a
hash of C<data_type> (as declared), C<collation>, C<not_null>,
C<primary_key> and C<auto_increment>.  C<$schema> undef searches every
database of the connection.

    use Quor;
    my $dbh = Quor->connect('quor:SQLite::memory:', undef, undef, { RaiseError => 1 });
    $dbh->do('CREATE TABLE t (id INTEGER PRIMARY KEY, name VARCHAR(20) NOT NULL)');
    my $meta = $dbh->func(undef, 't', 'name', 'sqlite_table_column_metadata');
    print "$meta->{data_type} $meta->{not_null}\n";                                 # prints VARCHAR(20) 1

=back

=head1 EXTENSIONS

Loading extensions is off on every connection, as SQLite has it: an
extension is native code that runs with the program's rights, and with
loading on, SQL text (C<SELECT load_extension('...')>) can load any shared
library the process can read.  Switch it on only for a handle that runs
no untrusted SQL, and preferably only around the load.

=over 4

=item $dbh->func($on, 'sqlite_enable_load_extension')

Allows (or forbids again) loading extensions on this connection, from
Perl and from SQL.

=item $dbh->func($file [, $entry_point], 'sqlite_load_extension')

Loads an extension library into this connection (loading must be on).

=back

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
2 for expressions.  C<PRECISION> and C<SCALE> are the numbers a declared
type gives (C<VARCHAR(20)>: 20 and undef; C<DECIMAL(10,2)>: 10 and 2), and
undef for a column declared without them and for expressions.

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
