package Quord::Pg;

# Quor's driver for PostgreSQL, over the system's libpq.  The Perl half
# builds the handles, parses data sources and asks the catalog; the
# compiled half (Pg.so) does the work on the connection.

use strict;
use warnings;

use Quor ();

our $VERSION = '1.02';

require XSLoader;
XSLoader::load('Quord::Pg', $VERSION);

sub driver {
    return Quor::_driver_handle('Quord::Pg::dr', { Name => 'Pg', Version => $VERSION });
}

# libpq's connection keywords, separated by ';' or spaces; quoted values
# ('it''s', 'a b') are kept whole.  "database" and "db" stand for dbname;
# a text without '=' is a database name, and a postgres:// URI is passed
# on as it is.
sub _conninfo {
    my ($dsn) = @_;
    $dsn //= '';
    return $dsn if $dsn =~ m{\Apostgres(?:ql)?://};
    return '' if $dsn =~ /\A\s*\z/;
    return "dbname='" . ($dsn =~ s/(['\\])/\\$1/gr) . "'" unless $dsn =~ /=/;
    my @pairs;
    while ($dsn =~ /\G[\s;]*(\w+)\s*=\s*('(?:[^'\\]|\\.|'')*'|[^\s;]*)/gc) {
        my ($key, $value) = ($1, $2);
        $key = 'dbname' if $key eq 'database' || $key eq 'db';
        push @pairs, "$key=$value";
    }
    $dsn =~ /\G[\s;]*\z/gc
        or return (undef, "malformed data source near '" . substr($dsn, pos($dsn) // 0) . "'");
    return join ' ', @pairs;
}

package Quord::Pg::dr;

our @ISA = ('Quord::_::dr');

sub connect {
    my ($drh, $dsn, $user, $password, $attr) = @_;
    my ($conninfo, $problem) = Quord::Pg::_conninfo($dsn);
    return Quor::set_err($drh, 1, $problem, '08001') if $problem;
    # The data source is not kept as Name when it carries a password.
    my $name = ($dsn // '') =~ s/(password\s*=\s*)('(?:[^'\\]|\\.|'')*'|[^\s;]*)/$1***/gr;
    my ($dbh, $inner) = Quor::_new_dbh($drh, { Name => $name });
    unless (Quord::Pg::dr::_open($inner, $conninfo, $user, $password)) {
        Quor::set_err($drh, $dbh->err, $dbh->errstr, $dbh->state);
        return undef;
    }
    return $dbh;
}

# The databases that accept connections on the server the PG* variables
# (or $attr's data source) point at.
sub data_sources {
    my ($drh, $attr) = @_;
    my $dbh = Quor->connect('quor:Pg:' . ($attr && $attr->{dsn} // 'dbname=postgres'),
                            $attr && $attr->{user}, $attr && $attr->{password},
                            { PrintError => 0, RaiseError => 0 })
        or return;
    my $names = $dbh->selectcol_arrayref(
        'SELECT datname FROM pg_catalog.pg_database WHERE datallowconn AND NOT datistemplate ORDER BY 1');
    $dbh->disconnect;
    return map { "quor:Pg:dbname=$_" } @{ $names // [] };
}

package Quord::Pg::db;

our @ISA = ('Quord::_::db');

sub prepare {
    my ($dbh, $statement, $attr) = @_;
    my ($sth, $inner) = Quor::_new_sth($dbh, { Statement => $statement });
    Quord::Pg::st::_prepare($inner, $statement, $attr && $attr->{pg_stream}) or return undef;
    return $sth;
}

sub do {
    my ($dbh, $statement, $attr, @bind) = @_;
    return Quord::Pg::db::_do($dbh, $statement, @bind);
}

sub quote {
    my ($dbh, $value, $type) = @_;
    return 'NULL' unless defined $value;
    return $value if Quord::_::db::_bare_number($value, $type);
    return Quord::_::db::_nul_refused($dbh, 'quote') if index($value, "\0") >= 0;
    return Quord::Pg::db::_escape($dbh, $value, 0) // $dbh->SUPER::quote($value, $type);
}

sub quote_identifier {
    my ($dbh, @parts) = @_;
    return Quord::_::db::_nul_refused($dbh, 'quote_identifier') if grep { defined && index($_, "\0") >= 0 } @parts;
    return join '.', map { Quord::Pg::db::_escape($dbh, $_, 1) // ('"' . s/"/""/gr . '"') }
        grep { defined } @parts;
}

# The value of the sequence that last gave one on this connection: a
# named sequence ({ sequence => NAME }), the one behind $table's $field
# (or its first serial or identity column), or else lastval().
sub last_insert_id {
    my ($dbh, $catalog, $schema, $table, $field, $attr) = @_;
    my $seq = $attr && $attr->{sequence};
    if (!defined $seq && defined $table) {
        my $qualified = defined $schema ? $dbh->quote_identifier($schema, $table) : $dbh->quote_identifier($table);
        my @columns = defined $field ? ($field) : @{ $dbh->selectcol_arrayref(
            q{SELECT a.attname FROM pg_catalog.pg_attribute a
              WHERE a.attrelid = ?::regclass AND a.attnum > 0 AND NOT a.attisdropped
                AND pg_catalog.pg_get_serial_sequence(?, a.attname) IS NOT NULL
              ORDER BY a.attnum}, undef, $qualified, $qualified) // return undef };
        for my $column (@columns) {
            ($seq) = $dbh->selectrow_array('SELECT pg_catalog.pg_get_serial_sequence(?, ?)',
                                           undef, $qualified, $column);
            last if defined $seq;
        }
        return Quor::set_err($dbh, 1, "no sequence found for table $table", 'HY000') unless defined $seq;
    }
    my ($id) = defined $seq ? $dbh->selectrow_array('SELECT pg_catalog.currval(?)', undef, $seq)
                            : $dbh->selectrow_array('SELECT pg_catalog.lastval()');
    return $id;
}

# Tables and views; patterns are LIKE patterns, $type a comma-separated
# list such as "TABLE,VIEW".
sub table_info {
    my ($dbh, $catalog, $schema, $table, $type) = @_;
    my @types = map { uc s/\A\s*'?|'?\s*\z//gr } split /,/, $type // '';
    my $where = @types ? ' AND "TABLE_TYPE" IN (' . join(',', ('?') x @types) . ')' : '';
    return Quord::_::db::_executed($dbh, qq{
        SELECT * FROM (
          SELECT pg_catalog.current_database() AS "TABLE_CAT", n.nspname AS "TABLE_SCHEM",
                 c.relname AS "TABLE_NAME",
                 CASE c.relkind WHEN 'v' THEN 'VIEW' WHEN 'm' THEN 'MATERIALIZED VIEW'
                      WHEN 'f' THEN 'FOREIGN TABLE'
                      ELSE CASE WHEN n.nspname IN ('pg_catalog', 'information_schema')
                                THEN 'SYSTEM TABLE' ELSE 'TABLE' END END AS "TABLE_TYPE",
                 pg_catalog.obj_description(c.oid, 'pg_class') AS "REMARKS"
          FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
          WHERE c.relkind IN ('r', 'v', 'm', 'f', 'p') AND n.nspname NOT LIKE 'pg\\_toast%'
        ) t
        WHERE "TABLE_SCHEM" LIKE ? AND "TABLE_NAME" LIKE ?$where
        ORDER BY "TABLE_TYPE", "TABLE_SCHEM", "TABLE_NAME"}, undef,
        $schema // '%', $table // '%', @types);
}

# The columns of tables; DATA_TYPE is the code a statement's TYPE gives.
sub column_info {
    my ($dbh, $catalog, $schema, $table, $column) = @_;
    return Quor::set_err($dbh, 1, 'column_info needs a table name', 'HY009') unless defined $table;
    return Quord::_::db::_executed($dbh, q{
        SELECT pg_catalog.current_database() AS "TABLE_CAT", n.nspname AS "TABLE_SCHEM",
               c.relname AS "TABLE_NAME", a.attname AS "COLUMN_NAME",
               quord_type.code AS "DATA_TYPE",
               pg_catalog.format_type(a.atttypid, a.atttypmod) AS "TYPE_NAME",
               CASE WHEN a.attnotnull THEN 0 ELSE 1 END AS "NULLABLE",
               pg_catalog.pg_get_expr(d.adbin, d.adrelid) AS "COLUMN_DEF",
               a.attnum AS "ORDINAL_POSITION", a.atttypid AS "pg_type"
        FROM pg_catalog.pg_attribute a
        JOIN pg_catalog.pg_class c ON c.oid = a.attrelid
        JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
        LEFT JOIN pg_catalog.pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum
        LEFT JOIN (VALUES (16, -6), (17, -3), (18, 1), (19, 12), (20, -5), (21, 5), (23, 4), (25, -1),
                          (26, 4), (700, 7), (701, 8), (1042, 1), (1043, 12), (1082, 9), (1083, 10),
                          (1266, 10), (1114, 11), (1184, 11), (1700, 2)) AS quord_type (oid, code)
               ON quord_type.oid = a.atttypid
        WHERE a.attnum > 0 AND NOT a.attisdropped AND c.relname LIKE ? AND a.attname LIKE ?
          AND } . (defined $schema ? 'n.nspname LIKE ?' : 'pg_catalog.pg_table_is_visible(c.oid)') . q{
        ORDER BY n.nspname, c.relname, a.attnum}, undef,
        $table, $column // '%', defined $schema ? $schema : ());
}

# The primary key columns of one table.
sub primary_key_info {
    my ($dbh, $catalog, $schema, $table) = @_;
    return Quor::set_err($dbh, 1, 'primary_key_info needs a table name', 'HY009') unless defined $table;
    my $qualified = defined $schema ? $dbh->quote_identifier($schema, $table) : $dbh->quote_identifier($table);
    return Quord::_::db::_executed($dbh, q{
        SELECT pg_catalog.current_database() AS "TABLE_CAT", n.nspname AS "TABLE_SCHEM",
               c.relname AS "TABLE_NAME", a.attname AS "COLUMN_NAME",
               k.n AS "KEY_SEQ", con.conname AS "PK_NAME"
        FROM pg_catalog.pg_constraint con
        JOIN pg_catalog.pg_class c ON c.oid = con.conrelid
        JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
        CROSS JOIN LATERAL unnest(con.conkey) WITH ORDINALITY AS k (attnum, n)
        JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid AND a.attnum = k.attnum
        WHERE con.contype = 'p' AND con.conrelid = ?::regclass
        ORDER BY k.n}, undef, $qualified);
}

# Which table a catalog query is about: the one of that name in $schema,
# else the one of that name the search path finds; any table when no name
# is given.
sub _table_match {
    my ($class_alias, $schema_alias, $schema, $table) = @_;
    return ('TRUE') unless defined $table;
    return ("$class_alias.relname = ? AND $schema_alias.nspname = ?", $table, $schema) if defined $schema;
    return ("$class_alias.relname = ? AND pg_catalog.pg_table_is_visible($class_alias.oid)", $table);
}

# Foreign keys from pg_constraint: the referring columns paired with the
# referred ones in key order.  Rules as the standard codes (CASCADE 0,
# RESTRICT 1, SET NULL 2, NO ACTION 3, SET DEFAULT 4); DEFERABILITY 5
# initially deferred, 6 initially immediate, 7 not deferrable.
sub foreign_key_info {
    my ($dbh, $uk_catalog, $uk_schema, $uk_table, $fk_catalog, $fk_schema, $fk_table) = @_;
    my ($uk_where, @uk_args) = _table_match('uc', 'un', $uk_schema, $uk_table);
    my ($fk_where, @fk_args) = _table_match('fc', 'fn', $fk_schema, $fk_table);
    my $rule = q{CASE %s WHEN 'c' THEN 0 WHEN 'r' THEN 1 WHEN 'n' THEN 2 WHEN 'd' THEN 4 ELSE 3 END};
    return Quord::_::db::_executed($dbh, qq{
        SELECT pg_catalog.current_database() AS "UK_TABLE_CAT", un.nspname AS "UK_TABLE_SCHEM",
               uc.relname AS "UK_TABLE_NAME", ua.attname AS "UK_COLUMN_NAME",
               pg_catalog.current_database() AS "FK_TABLE_CAT", fn.nspname AS "FK_TABLE_SCHEM",
               fc.relname AS "FK_TABLE_NAME", fa.attname AS "FK_COLUMN_NAME",
               k.n AS "ORDINAL_POSITION", } . sprintf($rule, 'con.confupdtype') . q{ AS "UPDATE_RULE", }
               . sprintf($rule, 'con.confdeltype') . q{ AS "DELETE_RULE",
               con.conname AS "FK_NAME", ui.relname AS "UK_NAME",
               CASE WHEN NOT con.condeferrable THEN 7 WHEN con.condeferred THEN 5 ELSE 6 END AS "DEFERABILITY",
               CASE WHEN ix.indisprimary THEN 'PRIMARY' ELSE 'UNIQUE' END AS "UNIQUE_OR_PRIMARY"
        FROM pg_catalog.pg_constraint con
        JOIN pg_catalog.pg_class fc ON fc.oid = con.conrelid
        JOIN pg_catalog.pg_namespace fn ON fn.oid = fc.relnamespace
        JOIN pg_catalog.pg_class uc ON uc.oid = con.confrelid
        JOIN pg_catalog.pg_namespace un ON un.oid = uc.relnamespace
        CROSS JOIN LATERAL unnest(con.conkey, con.confkey) WITH ORDINALITY AS k (fk_attnum, uk_attnum, n)
        JOIN pg_catalog.pg_attribute fa ON fa.attrelid = fc.oid AND fa.attnum = k.fk_attnum
        JOIN pg_catalog.pg_attribute ua ON ua.attrelid = uc.oid AND ua.attnum = k.uk_attnum
        LEFT JOIN pg_catalog.pg_class ui ON ui.oid = con.conindid
        LEFT JOIN pg_catalog.pg_index ix ON ix.indexrelid = con.conindid
        WHERE con.contype = 'f' AND } . $uk_where . ' AND ' . $fk_where . q{
        ORDER BY "FK_TABLE_SCHEM", "FK_TABLE_NAME", "FK_NAME", "ORDINAL_POSITION"}, undef, @uk_args, @fk_args);
}

# The indexes of one table and their key columns, from pg_index; TYPE is
# the access method (btree, hash, gist, ...), an expression's COLUMN_NAME
# its text.  CARDINALITY and PAGES are the planner's figures as the last
# ANALYZE or VACUUM left them; $quick changes nothing, as they are read,
# not counted.
sub statistics_info {
    my ($dbh, $catalog, $schema, $table, $unique_only, $quick) = @_;
    return Quor::set_err($dbh, 1, 'statistics_info needs a table name', 'HY009') unless defined $table;
    my ($where, @args) = _table_match('c', 'n', $schema, $table);
    return Quord::_::db::_executed($dbh, q{
        SELECT pg_catalog.current_database() AS "TABLE_CAT", n.nspname AS "TABLE_SCHEM",
               c.relname AS "TABLE_NAME", CASE WHEN i.indisunique THEN 0 ELSE 1 END AS "NON_UNIQUE",
               NULL AS "INDEX_QUALIFIER", ic.relname AS "INDEX_NAME", am.amname AS "TYPE",
               k.n AS "ORDINAL_POSITION",
               coalesce(a.attname::text, pg_catalog.pg_get_indexdef(i.indexrelid, k.n::int, true)) AS "COLUMN_NAME",
               CASE WHEN am.amname <> 'btree' THEN NULL
                    WHEN (i.indoption[k.n - 1] & 1) = 1 THEN 'D' ELSE 'A' END AS "ASC_OR_DESC",
               CASE WHEN ic.reltuples < 0 THEN NULL ELSE ic.reltuples::bigint END AS "CARDINALITY",
               ic.relpages AS "PAGES", pg_catalog.pg_get_expr(i.indpred, i.indrelid) AS "FILTER_CONDITION"
        FROM pg_catalog.pg_index i
        JOIN pg_catalog.pg_class c ON c.oid = i.indrelid
        JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
        JOIN pg_catalog.pg_class ic ON ic.oid = i.indexrelid
        JOIN pg_catalog.pg_am am ON am.oid = ic.relam
        CROSS JOIN LATERAL unnest(i.indkey::pg_catalog.int2[]) WITH ORDINALITY AS k (attnum, n)
        LEFT JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid AND a.attnum = k.attnum AND k.attnum > 0
        WHERE k.n <= i.indnkeyatts AND (i.indisunique OR ?::int = 0) AND } . $where . q{
        ORDER BY "NON_UNIQUE", "INDEX_NAME", "ORDINAL_POSITION"}, undef, $unique_only ? 1 : 0, @args);
}

# COPY: pg_copy_in('COPY t FROM STDIN', \@lines or \&next_line) sends the
# rows; pg_copy_out('COPY t TO STDOUT', \@lines or \&take_line) receives
# them.  Each returns the rows copied.
sub pg_copy_in  { my ($dbh, $sql, $source) = @_; return Quord::Pg::db::_copy_in($dbh, $sql, $source) }
sub pg_copy_out { my ($dbh, $sql, $sink) = @_;   return Quord::Pg::db::_copy_out($dbh, $sql, $sink) }

# The server's everyday types, in the standard type_info column order
# (Quord::_::db).  The date and time types carry the ODBC 3 codes (91, 92,
# 93 and 95 with timezone); their SQL_DATA_TYPE is the datetime code 9 and
# SQL_DATETIME_SUB the kind.
sub _type_info_rows {
    my ($vc, $lvc) = (Quor::SQL_VARCHAR(), Quor::SQL_LONGVARCHAR());
    return (
        # name              type                    size        pre     suf  params             null case srch uns  fix  auto local               min  max  sqltype               sub  radix ival
        ['boolean',         Quor::SQL_BOOLEAN(),    1,          undef,  undef, undef,           1,   0,   2,   undef, 0, 0,   'boolean',          undef, undef, Quor::SQL_BOOLEAN(), undef, undef, undef],
        ['smallint',        Quor::SQL_SMALLINT(),   5,          undef,  undef, undef,           1,   0,   2,   0,   0,   0,   'smallint',         0,   0,   Quor::SQL_SMALLINT(), undef, 10, undef],
        ['integer',         Quor::SQL_INTEGER(),    10,         undef,  undef, undef,           1,   0,   2,   0,   0,   0,   'integer',          0,   0,   Quor::SQL_INTEGER(), undef, 10,  undef],
        ['serial',          Quor::SQL_INTEGER(),    10,         undef,  undef, undef,           0,   0,   2,   0,   0,   1,   'serial',           0,   0,   Quor::SQL_INTEGER(), undef, 10,  undef],
        ['bigint',          Quor::SQL_BIGINT(),     19,         undef,  undef, undef,           1,   0,   2,   0,   0,   0,   'bigint',           0,   0,   Quor::SQL_BIGINT(),  undef, 10,  undef],
        ['bigserial',       Quor::SQL_BIGINT(),     19,         undef,  undef, undef,           0,   0,   2,   0,   0,   1,   'bigserial',        0,   0,   Quor::SQL_BIGINT(),  undef, 10,  undef],
        ['real',            Quor::SQL_REAL(),       24,         undef,  undef, undef,           1,   0,   2,   0,   0,   0,   'real',             undef, undef, Quor::SQL_REAL(), undef, 2,  undef],
        ['double precision', Quor::SQL_DOUBLE(),    53,         undef,  undef, undef,           1,   0,   2,   0,   0,   0,   'double precision', undef, undef, Quor::SQL_DOUBLE(), undef, 2, undef],
        ['numeric',         Quor::SQL_NUMERIC(),    1000,       undef,  undef, 'precision,scale', 1, 0,   2,   0,   0,   0,   'numeric',          0,   1000, Quor::SQL_NUMERIC(), undef, 10, undef],
        ['varchar',         $vc,                    10485760,   "'",    "'",   'max length',    1,   1,   3,   undef, 0, 0,   'character varying', undef, undef, $vc,             undef, undef, undef],
        ['char',            Quor::SQL_CHAR(),       10485760,   "'",    "'",   'length',        1,   1,   3,   undef, 0, 0,   'character',        undef, undef, Quor::SQL_CHAR(), undef, undef, undef],
        ['text',            $lvc,                   1073741823, "'",    "'",   undef,           1,   1,   3,   undef, 0, 0,   'text',             undef, undef, $lvc,             undef, undef, undef],
        ['bytea',           Quor::SQL_VARBINARY(),  1073741823, "'\\x", "'",  undef,           1,   0,   0,   undef, 0, 0,   'bytea',            undef, undef, Quor::SQL_VARBINARY(), undef, undef, undef],
        ['date',            91,                     10,         "'",    "'",   undef,           1,   0,   2,   undef, 0, 0,   'date',             undef, undef, 9,   1,   undef, undef],
        ['time',            92,                     15,         "'",    "'",   'precision',     1,   0,   2,   undef, 0, 0,   'time without time zone', 0, 6, 9,   2,   undef, undef],
        ['timestamp',       93,                     26,         "'",    "'",   'precision',     1,   0,   2,   undef, 0, 0,   'timestamp without time zone', 0, 6, 9, 3, undef, undef],
        ['timestamptz',     95,                     32,         "'",    "'",   'precision',     1,   0,   2,   undef, 0, 0,   'timestamp with time zone', 0, 6, 9, 5, undef, undef],
        ['uuid',            -11,                    36,         "'",    "'",   undef,           1,   0,   2,   undef, 0, 0,   'uuid',             undef, undef, -11, undef, undef, undef],
    );
}

# get_info's answers from the server.  Names are folded to lower case
# unless quoted, and are at most 63 bytes (NAMEDATALEN - 1).
sub _get_info_values {
    return {
        17    => 'PostgreSQL',                                       # SQL_DBMS_NAME
        18    => sub { my $v = $_[0]->FETCH('pg_server_version') // return undef;   # SQL_DBMS_VER, 'MM.mm.pppp'
                       sprintf '%02d.%02d.%04d', int($v / 10000), int($v / 100) % 100, $v % 100 },
        16    => sub { ($_[0]->selectrow_array('SELECT current_database()'))[0] },   # SQL_DATABASE_NAME
        42    => 'database',                                         # SQL_CATALOG_TERM
        40    => 'function',                                         # SQL_PROCEDURE_TERM
        26    => 2,                                                  # SQL_DEFAULT_TXN_ISOLATION: read committed
        72    => 1 | 2 | 4 | 8,                                      # SQL_TXN_ISOLATION_OPTION: all four
        46    => 2,                                                  # SQL_TXN_CAPABLE: all statements
        28    => 2,                                                  # SQL_IDENTIFIER_CASE: lower
        30    => 63, 32 => 63, 34 => 63, 35 => 63, 10005 => 63,      # maximum name lengths
        89    => 'ANALYSE,ANALYZE,ILIKE,LIMIT,OFFSET,RETURNING,SIMILAR,VARIADIC,VERBOSE',   # SQL_KEYWORDS beyond SQL-92
        118   => 1,                                                  # SQL_SQL_CONFORMANCE: entry level (and more)
    };
}

package Quord::Pg::st;

our @ISA = ('Quord::_::st');

sub STORE {
    my ($sth, $key, $value) = @_;
    return Quord::Pg::st::_stream($sth, $value) if $key eq 'pg_stream';
    return $sth->SUPER::STORE($key, $value);
}

# NULLABLE asks the catalog, once, about the columns that come from a
# table; expressions read 2 (unknown).
sub FETCH {
    my ($sth, $key) = @_;
    return Quord::Pg::st::_is_stream($sth) ? 1 : 0 if $key eq 'pg_stream';
    return $sth->SUPER::FETCH($key) unless $key eq 'NULLABLE';
    return $sth->{NULLABLE} if exists $sth->{NULLABLE};
    my $origins = $sth->{private_pg_origins} // [];
    my @nullable = (2) x @$origins;
    if (grep { $_->[0] } @$origins) {
        my $dbh = Quord::Pg::st::_dbh($sth);
        my $rows = $dbh->selectall_arrayref(
            q{SELECT o.i, a.attnotnull
              FROM unnest($1::oid[], $2::int2[]) WITH ORDINALITY AS o (rel, num, i)
              JOIN pg_catalog.pg_attribute a ON a.attrelid = o.rel AND a.attnum = o.num},
            undef, '{' . join(',', map { $_->[0] } @$origins) . '}',
            '{' . join(',', map { $_->[1] } @$origins) . '}') // [];
        $nullable[$_->[0] - 1] = $_->[1] ? 0 : 1 for @$rows;
    }
    return $sth->{NULLABLE} = \@nullable;
}

1;

__END__

=head1 NAME

Quord::Pg - Quor driver for PostgreSQL

=head1 SYNOPSIS

    use Quor;

    # libpq's keywords; its variables (PGHOST, PGPORT, PGUSER, PGPASSWORD,
    # PGDATABASE) fill in what the data source leaves out, as here.
    my $dbh = Quor->connect('quor:Pg:', undef, undef, { RaiseError => 1 });

    $dbh->do('CREATE TEMPORARY TABLE people (id serial PRIMARY KEY, name text)');
    $dbh->do('INSERT INTO people (name) VALUES (?), (?)', undef, 'Ann', 'Bob');
    my $sth = $dbh->prepare('SELECT id, name FROM people WHERE id > ?');
    $sth->execute(1);
    while (my ($id, $name) = $sth->fetchrow_array) { print "$id $name\n" }
    $dbh->disconnect;

=head1 DESCRIPTION

The data source is libpq's connection keywords (C<dbname>, C<host>,
C<port>, C<sslmode>, ...), separated by C<;> or spaces; C<database> and
C<db> stand for C<dbname>, a bare word is a database name, and a
C<postgresql://> URI is taken as it is.  The user and password arguments
of C<connect> come before anything in the data source; libpq's own
environment variables (C<PGHOST>, C<PGPORT>, C<PGUSER>, ...) fill in the
rest.  The client encoding is always UTF8.  A failed connect reports
libpq's message, with the server's SQLSTATE when it sent one (28P01 for a
wrong password) and 08001 otherwise.

=head2 Statements

Placeholders are C<?>, C<$1>... or C<:name> (one style per statement),
rewritten once at C<prepare>.  Every statement is prepared on the server
under a name of its own, so executing it again sends only the values.
C<do> without values uses the simple protocol (several statements may be
given); with values, one unnamed statement.

=head2 Values

NULL is undef; int2, int4, int8, oid come back as integers, float4 and
float8 as numbers (NaN and the infinities included), numeric as its exact
text, bool as 1 or 0, bytea as the raw bytes, text as characters, every
other type as its text form.  Values bind as text, except that a value
given to C<bind_param> with a binary SQL type (C<SQL_BINARY>,
C<SQL_VARBINARY>, C<SQL_LONGVARBINARY>, 30 for BLOB) is sent in binary
form, as raw bytes; the type stays with the parameter.  Text containing a
NUL character is refused (22021): libpq would send it cut short.

C<TYPE> gives Quor's SQL type codes (bool reads as C<SQL_BOOLEAN>, types
without a code as 0); C<pg_type> the type oids; C<PRECISION> and C<SCALE>
come from the type modifiers; C<NULLABLE> asks the catalog once, and is 2
for expressions.

=head2 Attributes

=over 4

=item AutoCommit

On by default.  Off, the driver issues C<BEGIN> before the first
statement that runs outside a transaction.  A failed statement aborts the
transaction: everything after it fails with 25P02 until C<rollback>, and
C<commit> of an aborted transaction rolls it back and fails.  Turning
AutoCommit back on commits.  C<disconnect> rolls back an open transaction,
warning when something ran in it.

=item PrintWarn

Quor's own attribute (L<Quor/PrintWarn>), which this driver follows.
On by default: server notices (NOTICE, WARNING) that no handler took warn.
Notices go first to the handle's C<Handlers> as event C<pg_notice>, with
the text as argument; a handler returning true keeps the warning back.

=item pg_stream (statement)

C<< prepare($sql, { pg_stream => 1 }) >> or C<< $sth->{pg_stream} = 1 >>:
rows are read one at a time from the server (single-row mode), so memory
stays flat however many there are.  Until its rows are read or the
statement is finished, other statements on the connection fail (HY010).

=item pg_statement_timeout

Milliseconds; sets the server's statement_timeout for the session (0 for
none).  A statement stopped by it fails with 57014.

=item pg_server_version, pg_lib_version, pg_backend_pid, pg_in_transaction, pg_transaction_aborted

Read-only.

=back

=head2 Methods

C<ping> is false once the server is gone; later calls fail with 08006 (or
the server's 57P01), and nothing waits forever.  C<last_insert_id(undef,
$schema, $table, $field, { sequence => $name })> reads the sequence behind
the column, a named one, or C<lastval()>.  C<quote> and C<quote_identifier>
use libpq's escaping.  C<table_info>, C<column_info>, C<primary_key_info>,
C<primary_key> ask the catalog.  C<execute_array> sends all tuples in
pipeline mode, each one on its own, and reports each failed tuple in
C<ArrayTupleStatus>.  C<< $sth->cancel >> asks the server to cancel the
running statement (safe from a signal handler: waits run perl's handlers);
the statement fails with 57014.

COPY goes through two driver methods:

    $dbh->func('COPY t FROM STDIN', ["1\tone\n", "2\ttwo\n"], 'pg_copy_in');
    $dbh->func('COPY t TO STDOUT', \my @lines, 'pg_copy_out');

Either takes a code reference instead of the array: C<pg_copy_in> calls it
for each chunk until it returns undef, C<pg_copy_out> calls it with each
line.  Both return the rows copied.

=head2 Errors

C<err> is libpq's status (7 for the server's errors, 1 for a connection
that failed or was lost); C<state> the server's SQLSTATE; C<errstr> the
server's primary message followed by its DETAIL and HINT lines.

=cut
