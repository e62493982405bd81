package Quord::Pg;

# Quor's driver for PostgreSQL, over the system's libpq.  The Perl half
# builds the handles, parses data sources and asks the catalog; the
# compiled half (Pg.so) does the work on the connection.

use strict;
use warnings;

use Carp ();
use Quor ();
use Scalar::Util ();

our $VERSION = '1.02';

require XSLoader;
XSLoader::load('Quord::Pg', $VERSION);

sub driver {
    return Quor::_driver_handle('Quord::Pg::dr', { Name => 'Pg', Version => $VERSION });
}

# libpq's connection keywords, separated by ';' or spaces; quoted values
# ('it''s', 'a b') are kept whole.  "database" and "db" stand for dbname;
# a text without '=' is a database name, and a postgres:// URI is passed
# on as it is.  The driver's own switches (pg_array_text,
# pg_qmark_placeholders, pg_unnamed_statements) are taken out into the
# hash %$options.
sub _conninfo {
    my ($dsn, $options) = @_;
    $dsn //= '';
    return $dsn if $dsn =~ m{\Apostgres(?:ql)?://};
    return '' if $dsn =~ /\A\s*\z/;
    return "dbname='" . ($dsn =~ s/(['\\])/\\$1/gr) . "'" unless $dsn =~ /=/;
    my @pairs;
    while ($dsn =~ /\G[\s;]*(\w+)\s*=\s*('(?:[^'\\]|\\.|'')*'|[^\s;]*)/gc) {
        my ($key, $value) = ($1, $2);
        if ($options && $key =~ /\Apg_(?:array_text|qmark_placeholders|unnamed_statements|json)\z/) {
            $options->{$key} = $value =~ s/\A'(.*)'\z/$1/sr;
            next;
        }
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
    my ($conninfo, $problem) = Quord::Pg::_conninfo($dsn, \my %options);
    return Quor::set_err($drh, 1, $problem, '08001') if $problem;
    # The data source is not kept as Name when it carries a password.
    my $name = ($dsn // '') =~ s/(password\s*=\s*)('(?:[^'\\]|\\.|'')*'|[^\s;]*)/$1***/gr;
    my ($dbh, $inner) = Quor::_new_dbh($drh, { Name => $name });
    unless (Quord::Pg::dr::_open($inner, $conninfo, $user, $password)) {
        Quor::set_err($drh, $dbh->err, $dbh->errstr, $dbh->state);
        return undef;
    }
    $dbh->{$_} = $options{$_} for sort keys %options;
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
    my $qmark = $attr && exists $attr->{pg_qmark_placeholders} ? $attr->{pg_qmark_placeholders}
                                                                 : $dbh->{pg_qmark_placeholders} // 1;
    my $unnamed = $attr && exists $attr->{pg_unnamed_statements} ? $attr->{pg_unnamed_statements}
                                                                  : $dbh->{pg_unnamed_statements};
    Quord::Pg::st::_prepare($inner, $statement, $attr && $attr->{pg_stream}, $qmark, $unnamed) or return undef;
    Quord::Pg::st::_async($inner, 1) if $attr && $attr->{pg_async};
    my $array_text = $attr && exists $attr->{pg_array_text} ? $attr->{pg_array_text} : $dbh->{pg_array_text};
    $sth->{pg_array_text} = 1 if $array_text;
    my $json = $attr && exists $attr->{pg_json} ? $attr->{pg_json} : $dbh->{pg_json};
    $sth->{pg_json} = 1 if $json;
    return $sth;
}

sub do {
    my ($dbh, $statement, $attr, @bind) = @_;
    return Quord::Pg::db::_do_async($dbh, $statement, @bind) if ref $attr eq 'HASH' && $attr->{pg_async};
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

# The columns of tables; DATA_TYPE is the code a statement's TYPE gives,
# COLUMN_SIZE the digits or characters its PRECISION gives.
sub column_info {
    my ($dbh, $catalog, $schema, $table, $column) = @_;
    return Quor::set_err($dbh, 1, 'column_info needs a table name', 'HY009') unless defined $table;
    my %codes = Quord::_::db::_column_codes_sql('quord_type.code');
    return Quord::_::db::_executed($dbh, qq{
        SELECT pg_catalog.current_database() AS "TABLE_CAT", n.nspname AS "TABLE_SCHEM",
               c.relname AS "TABLE_NAME", a.attname AS "COLUMN_NAME",
               quord_type.code AS "DATA_TYPE",
               pg_catalog.format_type(a.atttypid, a.atttypmod) AS "TYPE_NAME",
               CASE WHEN a.atttypid IN (1042, 1043) AND a.atttypmod >= 4 THEN a.atttypmod - 4
                    WHEN a.atttypid = 1700 AND a.atttypmod >= 4 THEN ((a.atttypmod - 4) >> 16) & 65535
                    ELSE quord_type.digits END AS "COLUMN_SIZE",
               NULL::int AS "BUFFER_LENGTH",
               CASE WHEN a.atttypid = 1700 AND a.atttypmod >= 4 THEN (a.atttypmod - 4) & 65535
                    WHEN a.atttypid IN (20, 21, 23) THEN 0 END AS "DECIMAL_DIGITS",
               $codes{NUM_PREC_RADIX} AS "NUM_PREC_RADIX",
               CASE WHEN a.attnotnull THEN 0 ELSE 1 END AS "NULLABLE",
               pg_catalog.col_description(c.oid, a.attnum) AS "REMARKS",
               pg_catalog.pg_get_expr(d.adbin, d.adrelid) AS "COLUMN_DEF",
               $codes{SQL_DATA_TYPE} AS "SQL_DATA_TYPE", $codes{SQL_DATETIME_SUB} AS "SQL_DATETIME_SUB",
               CASE WHEN a.atttypid IN (1042, 1043) AND a.atttypmod >= 4
                    THEN (a.atttypmod - 4) * pg_catalog.pg_encoding_max_length(
                             (SELECT encoding FROM pg_catalog.pg_database WHERE datname = pg_catalog.current_database()))
                    END AS "CHAR_OCTET_LENGTH",
               a.attnum AS "ORDINAL_POSITION",
               CASE WHEN a.attnotnull THEN 'NO' ELSE 'YES' END AS "IS_NULLABLE",
               a.atttypid AS "pg_type"
        FROM pg_catalog.pg_attribute a
        JOIN pg_catalog.pg_class c ON c.oid = a.attrelid
        JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
        LEFT JOIN pg_catalog.pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum
        LEFT JOIN (VALUES (16, -6, 1), (17, -3, NULL), (18, 1, NULL), (19, 12, NULL), (20, -5, 19), (21, 5, 5),
                          (23, 4, 10), (25, -1, NULL), (26, 4, 10), (700, 7, 6), (701, 8, 15), (1042, 1, NULL),
                          (1043, 12, NULL), (1082, 9, NULL), (1083, 10, NULL), (1266, 10, NULL), (1114, 11, NULL),
                          (1184, 11, NULL), (1700, 2, NULL)) AS quord_type (oid, code, digits)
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
# A source or sink that is neither is the caller's mistake, reported at
# the caller's line.
sub pg_copy_in {
    my ($dbh, $sql, $source) = @_;
    Carp::croak('Usage: $dbh->pg_copy_in($statement, \\@lines or \\&next_line)') unless _lines_ref($source);
    return Quord::Pg::db::_copy_in($dbh, $sql, $source);
}

sub pg_copy_out {
    my ($dbh, $sql, $sink) = @_;
    Carp::croak('Usage: $dbh->pg_copy_out($statement, \\@lines or \\&take_line)') unless _lines_ref($sink);
    return Quord::Pg::db::_copy_out($dbh, $sql, $sink);
}

# The JSON coder pg_json uses, made once: the fastest module installed,
# else perl's own JSON::PP, each set up alike: characters in and out,
# scalars at the top (a json column may hold "a" or 3), keys sorted (so
# the text sent is the same for the same data), and no depth limit short
# of what the server itself allows.
sub Quord::Pg::_json_coder {
    for my $module (qw(Cpanel::JSON::XS JSON::XS JSON::PP)) {
        next unless eval "require $module; 1";
        return $Quord::Pg::json_coder = $module->new->utf8(0)->allow_nonref(1)->canonical(1)->max_depth(100_000);
    }
    return undef;
}
sub Quord::Pg::_json_decode { return $_[0]->decode($_[1]) }
sub Quord::Pg::_json_encode { return $_[0]->encode($_[1]) }

sub _lines_ref { my $type = Scalar::Util::reftype($_[0]) // ''; return $type eq 'ARRAY' || $type eq 'CODE' }

# The next pending notification as [channel, sender's backend pid,
# payload], or nothing; never waits.
sub pg_notifies { my ($dbh) = @_; return Quord::Pg::db::_notifies($dbh) }

# The server's run-time parameter as last reported (server_encoding,
# TimeZone, DateStyle, ...).
sub pg_parameter_status { my ($dbh, $name) = @_; return Quord::Pg::db::_parameter_status($dbh, $name) }

# The pending asynchronous query (do or execute with pg_async) of the
# connection: whether its result is in, waiting for it, taking it,
# cancelling it.  Statements have the same four for their own query.
sub pg_ready  { my ($h) = @_; return Quord::Pg::_async_ready($h) }
sub pg_wait   { my ($h, $seconds) = @_; return Quord::Pg::_async_wait($h, $seconds) }
sub pg_result { my ($h) = @_; return Quord::Pg::_async_result($h) }
sub pg_cancel { my ($h) = @_; return Quord::Pg::_async_cancel($h) }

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

*pg_ready  = \&Quord::Pg::db::pg_ready;
*pg_wait   = \&Quord::Pg::db::pg_wait;
*pg_result = \&Quord::Pg::db::pg_result;
*pg_cancel = \&Quord::Pg::db::pg_cancel;

sub STORE {
    my ($sth, $key, $value) = @_;
    return Quord::Pg::st::_stream($sth, $value) if $key eq 'pg_stream';
    return Quord::Pg::st::_async($sth, $value) if $key eq 'pg_async';
    if ($key eq 'pg_array_text') {
        Quord::Pg::st::_array_text($sth, $value);
        return $sth->{private_pg_array_text} = $value ? 1 : 0;
    }
    if ($key eq 'pg_json') {
        Quord::Pg::st::_json($sth, $value);
        return $sth->{private_pg_json} = $value ? 1 : 0;
    }
    return $sth->SUPER::STORE($key, $value);
}

# NULLABLE asks the catalog, once, about the columns that come from a
# table; expressions read 2 (unknown).
sub FETCH {
    my ($sth, $key) = @_;
    return Quord::Pg::st::_is_stream($sth) ? 1 : 0 if $key eq 'pg_stream';
    return Quord::Pg::st::_async($sth) ? 1 : 0 if $key eq 'pg_async';
    return $sth->{private_pg_array_text} // 0 if $key eq 'pg_array_text';
    return $sth->{private_pg_json} // 0 if $key eq 'pg_json';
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
rest.  The client encoding is always UTF8: a statement that changes
C<client_encoding> fails (0A000) and the setting is put back, since text
goes both ways as UTF-8 (on a SQL_ASCII database, which converts nothing,
SQL_ASCII is allowed too).  C<connect_timeout> (seconds, at least 2) bounds
the whole connect; past it the connect fails with 08001 "timeout
expired".  A failed connect reports libpq's message as psql shows it,
without the server's source location, with the server's SQLSTATE in
C<state> when it sent one (28P01 for a wrong password) and 08001
otherwise.

A server elsewhere, with its host, port, database, user and password
(the password is best kept out of the data source, which shows up in
C<Name> and in traces):

    my $dbh = Quor->connect('quor:Pg:host=db.example.com;port=5432;dbname=shop;sslmode=require',
                            'shop_app', $ENV{SHOP_DB_PASSWORD}, { RaiseError => 1 });

    # The same as a URI; host=/run/postgresql would take the local Unix socket.
    my $uri = Quor->connect('quor:Pg:postgresql://db.example.com:5432/shop?sslmode=require',
                            'shop_app', $ENV{SHOP_DB_PASSWORD}, { RaiseError => 1 });

=head2 Statements

Placeholders are C<?>, C<$1>... or C<:name> (one style per statement),
rewritten once at C<prepare>.  Every statement is prepared on the server
under a name of its own, so executing it again sends only the values.
C<do> without values uses the simple protocol (several statements may be
given); with values, one unnamed statement.  An undefined or empty
statement, or one of comments alone, is refused as an "empty statement"
(42000).  A statement with 7,000 placeholders or more is not described at
C<prepare> (libpq 15 cannot read a description of 7,499 or more): its
C<NUM_OF_FIELDS>, C<NAME> and the rest are known after its first
C<execute>.

=head2 Several results

A text of several commands without placeholders is not prepared on the
server (which takes one command per prepared statement): each C<execute>
sends it through the simple protocol and reads every command's result.
The first is current after C<execute>; C<more_results> moves on to the
next, true with that one current (its own C<NUM_OF_FIELDS>, C<NAME>,
C<TYPE>, rows, or for a command without rows its row count in C<rows>),
false when none is left.  Rows of a result not read are dropped when
C<more_results> moves on; C<finish> and a new C<execute> drop the results
still to come.  The results are read whole by C<execute> (C<pg_stream>
does not apply), so the connection is free for other statements while
they wait.  Bound columns hold for the result they were bound for.  The
columns are known only after C<execute>.

    my $sth = $dbh->prepare('UPDATE stock SET n = n - 1 WHERE id = 7; SELECT n FROM stock WHERE id = 7');
    $sth->execute;
    my $changed = $sth->rows;               # the UPDATE's
    $sth->more_results;
    my ($left) = $sth->fetchrow_array;      # the SELECT's

The server runs the commands of one text in one transaction (unless the
text has its own C<BEGIN> and C<COMMIT>): when one fails, C<execute> fails
with its error, the commands before it are undone, and no result is
handed out.  With placeholders, several commands are refused by the
server (42601).  A statement of one command: C<more_results> is false.

A C<COMMIT> or C<END> that the server answers with a rollback (in an
aborted transaction) fails with 25P02, through C<do> or C<execute> as
through C<commit>.  When the connection is lost before the answer to a
C<COMMIT> came, whether it committed is unknown: it fails with 08007
("transaction resolution unknown"), not 08006.

A C<COPY> through C<do>, C<prepare> or C<execute> is ended at once and
fails with "COPY cannot be used with this method: use pg_copy_in or
pg_copy_out" (0A000); so does C<pg_copy_in> given a C<COPY ... TO STDOUT>
and C<pg_copy_out> given a C<COPY ... FROM STDIN>.

=head2 Values

NULL is undef; int2, int4, int8, oid come back as integers, float4 and
float8 as numbers (NaN and the infinities included), numeric as its exact
text, bool as 1 or 0, bytea as the raw bytes, text as characters, every
other type as its text form.  Values bind as text, except that a value
given to C<bind_param> with a binary SQL type (C<SQL_BINARY>,
C<SQL_VARBINARY>, C<SQL_LONGVARBINARY>, 30 for BLOB) is sent in binary
form, as raw bytes; the type stays with the parameter.  Text containing a
NUL character is refused (22021): libpq would send it cut short.  A
number goes as the shortest text that reads back as the same double
(C<19.99>, not C<19.989999999999998>), a whole one in plain digits (so
C<2**63> into a bigint fails as out of range); Perl's false goes as C<0>,
which boolean, integer and numeric parameters all take.

=head2 Arrays

An array column of a built-in element type reads as an array reference:
nested for each further dimension, undef for a NULL element, each element
converted as a column of its type would be (integers, numbers, numeric's
exact text, booleans as 1 or 0, bytea as bytes, everything else as text).
Bounds other than 1 (C<[0:2]={...}>) are dropped.  Arrays of types the
server does not build in read the same way: an enum's, a composite's or an
extension type's elements as text, a domain's as its base type's (a
domain over int gives integers), and a domain over an array type as that
array; the catalog is asked once per connection and type, at C<prepare>
(in an aborted transaction it cannot answer, and such arrays read as text
until it can).  Every array column keeps the server's text with the
attribute C<pg_array_text> set (on the handle, as C<prepare>'s attribute,
or on a statement).

An array reference bound as a value goes to the server as an array
literal, nested array references as further dimensions, undef as NULL, each
element quoted for the element type's own input; to a C<bytea[]> parameter
the elements go as bytes.  It fits C<= ANY(?)>, C<unnest(?)>, array
columns, or a cast (C<?::int[]>) where the server cannot tell the type.
Other references stay refused (22023), and so does an array holding one.

    $dbh->do('CREATE TEMPORARY TABLE tagged (id int, tags text[])');
    $dbh->do('INSERT INTO tagged VALUES (?, ?)', undef, 1, ['a b', 'c"d', undef]);
    my ($tags) = $dbh->selectrow_array('SELECT tags FROM tagged WHERE id = 1');
    # $tags is ['a b', 'c"d', undef]
    my $ids = $dbh->selectcol_arrayref('SELECT id FROM tagged WHERE id = ANY(?)', undef, [1, 2, 3]);
    # $ids is [1]
    my ($grid) = $dbh->selectrow_array(q{SELECT '{{1,2},{3,NULL}}'::int[]});
    # $grid is [[1, 2], [3, undef]]

=head2 JSON

json and jsonb columns read as the server's text, unless C<pg_json> is
set (in the data source, on the handle, as C<prepare>'s attribute, or on a
statement): then they read as Perl data, decoded by Cpanel::JSON::XS or
JSON::XS when one is installed, else by perl's own JSON::PP (all set up
alike): objects as hash references, arrays as array references, JSON null
as undef, true and false as that module's boolean objects, strings as
characters, a bare scalar (C<"a">, C<3>) as itself.  The server only
hands out valid JSON; should the decoder still refuse a value, the fetch
of that row fails with 22032 and the decoder's message (the next row
reads as usual).

An array reference bound to a parameter the server types as json or jsonb
(C<?::jsonb>, a jsonb column) goes as JSON text, encoded by the same
module; to any other parameter it stays an array literal (see L</Arrays>).
Types are read at C<prepare>, so this holds for C<execute>, not for C<do>
with values.  Hash references are not taken as values: encode an object
yourself.

    $dbh->{pg_json} = 1;
    my ($doc) = $dbh->selectrow_array(q{SELECT '{"name":"Ann","tags":["a","b"]}'::jsonb});
    # $doc is { name => 'Ann', tags => ['a', 'b'] }
    my $sth = $dbh->prepare('SELECT ?::jsonb::text');
    $sth->execute(['a', 1]);
    my ($text) = $sth->fetchrow_array;
    # $text is '["a", 1]'

=head2 Placeholders and the operators that contain '?'

C<?> is a placeholder unless C<pg_qmark_placeholders> is set to 0 (in the
data source, on the handle, or as C<prepare>'s attribute): then C<?> and
the operators that contain it (jsonb's and hstore's C<?>, C<?|>, C<?&>,
the geometric C<< ?- >>, C<?#>, C<?-|>, C<?||>) reach the server as written,
and the placeholders are C<$1> or C<:name>.  With C<?> placeholders on, C<\?>
is a literal C<?> (in Perl source, C<q{...}> keeps the backslash).  A
C<:name> inside an array subscript (C<a[1:n]>) or after C<::> is never a
placeholder.  C<do> without values sends its text as it is.

    my ($has) = $dbh->selectrow_array(q{SELECT '{"a":1}'::jsonb \? ?}, undef, 'a');
    my $sth = $dbh->prepare(q{SELECT '{"a":1}'::jsonb ?| $1}, { pg_qmark_placeholders => 0 });
    $sth->execute(['a', 'z']);
    # both true

=head2 Notifications

C<LISTEN>, C<UNLISTEN> and C<NOTIFY> are SQL.  C<< $dbh->func('pg_notifies') >>
returns the next pending notification as C<[$channel, $pid, $payload]>
(C<$pid> the sending backend's) or nothing; it only reads what has already
arrived on the socket, without a round trip to the server.  Notifications
that arrive while other statements run (a query, streamed rows, COPY) are
kept until taken.  C<< $dbh->{pg_socket} >> is the connection's socket, to
wait on with C<select>, C<poll> or an event loop; from a callback running
inside a call on the same connection (a COPY source, a signal handler)
C<pg_notifies> fails with HY010.

    $dbh->do('LISTEN jobs');
    $sender->do(q{NOTIFY jobs, 'job 7'});     # another connection
    my $bits = '';
    vec($bits, $dbh->{pg_socket}, 1) = 1;
    select(my $ready = $bits, undef, undef, 10);  # sleeps until something arrives
    while (my $n = $dbh->func('pg_notifies')) {
        my ($channel, $pid, $payload) = @$n;
        handle($channel, $pid, $payload);
    }

=head2 Asynchronous queries

C<< $dbh->do($sql, { pg_async => 1 }, @values) >>, and C<execute> of a
statement prepared with C<< { pg_async => 1 } >> (or after C<< $sth->{pg_async}
= 1 >>), send the statement and return C<0E0> at once, while the server
runs it.  Then, on the database handle or on that statement, through C<func>:

=over 4

=item C<pg_ready>

True when the result has arrived (taking it will not wait), false while
the query runs.  It reads what the socket holds and never waits: call it
when C<pg_socket> turns readable.

=item C<pg_wait($seconds)>

Waits until C<pg_ready> would be true, at most C<$seconds> (undef: as long
as it takes); true when it is, false when the time ran out.  Signal
handlers run meanwhile.

=item C<pg_result>

Takes the result, waiting for it if need be, and answers as C<do> or
C<execute> would have: the rows changed, C<0E0>, or undef with the error
(with C<RaiseError>, it dies).  An executed statement is then fetched as
usual.

=item C<pg_cancel>

Asks the server to stop the query; its result, still taken with
C<pg_result>, then fails with 57014 (unless the query had ended already).
False, and no error, when nothing is pending, so a timer that fires after
the result came does no harm.  Safe in a signal handler.

=back

One query at a time per connection: until its result is taken, every
other call that would talk to the server on that connection fails with
HY010 ("an asynchronous query is pending on this connection..."), and
so does a fetch from the statement before C<pg_result>.  C<ping> answers
without a round trip; C<pg_notifies>, C<pg_socket>, quoting and
C<< $dbh->{pg_async_pending} >> (1 while a query is pending) stay
available.  Use one connection per query that should run at the same
time.  With C<AutoCommit> off, the C<BEGIN> that opens a transaction is
sent, and waited for, before the query.

A statement dropped or finished, or a connection disconnected or
dropped, while its query is pending: the query is cancelled and its
result read and dropped (at once on disconnect, otherwise by the next call
on the connection), so nothing stays running on the server.  A forked
child cannot take its parent's result (the parent's handles are not the
child's to use, see L<Quor/UseAfterFork>); the parent takes it as usual.

Several connections at once, waiting on their sockets with C<select> (an
event loop watches C<pg_socket> the same way, as below):

    # @dbh: connections; one query on each, all running at once.
    my %sth;
    for my $i (0 .. $#dbh) {
        $sth{$i} = $dbh[$i]->prepare('SELECT ?::int * ?::int', { pg_async => 1 });
        $sth{$i}->execute($i, $i);
    }
    while (%sth) {
        my $bits = '';
        vec($bits, $dbh[$_]{pg_socket}, 1) = 1 for keys %sth;
        select(my $ready = $bits, undef, undef, 10);
        for my $i (keys %sth) {
            next unless $sth{$i}->func('pg_ready');
            $sth{$i}->func('pg_result');
            ($answers{$i}) = $sth{$i}->fetchrow_array;
            delete $sth{$i};
        }
    }

With AnyEvent (Mojo::IOLoop's C<< ->reactor->io >> and IO::Async's
C<IO::Async::Handle> watch the socket the same way), a query cancelled
when it takes longer than a second:

    use AnyEvent;
    my $done = AnyEvent->condvar;
    $dbh->do('SELECT pg_sleep(5)', { pg_async => 1 });
    open my $socket, '<&', $dbh->{pg_socket} or die $!;     # a copy: closing it leaves libpq's
    my $timer = AnyEvent->timer(after => 1, cb => sub { $dbh->func('pg_cancel') });
    my $watch;
    $watch = AnyEvent->io(fh => $socket, poll => 'r', cb => sub {
        return unless $dbh->func('pg_ready');
        undef $watch;
        my $ok = eval { $dbh->func('pg_result') };
        $done->send($ok ? 'done' : $dbh->state);        # 57014: cancelled
    });
    my $outcome = $done->recv;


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
On by default: server notices that no handler took warn.  See L</Notices>.

=item pg_stream (statement)

C<< prepare($sql, { pg_stream => 1 }) >> or C<< $sth->{pg_stream} = 1 >>:
rows are read one at a time from the server (single-row mode), so memory
stays flat however many there are.  Until its rows are read or the
statement is finished, other statements on the connection fail (HY010).
C<finish>, dropping the statement or C<disconnect> cancel the query and
drop what it already sent, rather than read the rest of its rows.

=item pg_array_text, pg_qmark_placeholders, pg_json

Switches of the handle, which statements prepared later take (see
L</Arrays>, L</Placeholders and the operators that contain '?'> and
L</JSON>); also accepted in the data source (C<pg_qmark_placeholders=0>).

=item pg_async (statement), pg_async_pending

See L</Asynchronous queries>.

=item pg_unnamed_statements

For connections through a pooler in transaction mode (PgBouncer's
C<pool_mode = transaction>), where each transaction may run on another
server session and a named prepared statement does not follow: set in the
data source (C<pg_unnamed_statements=1>), on the handle, or as
C<prepare>'s attribute, statements are described at C<prepare> through the
unnamed statement and each C<execute> sends the text with its values
(parse, bind and execute in one round trip), so nothing relies on a
statement the server keeps.  Without it, an C<execute> whose statement the
server no longer has fails with 26000 and a message that names the pooler
and this attribute.

    my $dbh = Quor->connect('quor:Pg:host=127.0.0.1;port=6432;pg_unnamed_statements=1',
                            $user, $password, { RaiseError => 1 });

=item pg_statement_timeout

Milliseconds, or a number with a unit as the server writes them (C<'30s'>,
C<'5 min'>, C<'250ms'>, C<'1h'>, C<'1d'>); reads back in milliseconds.
Sets the server's statement_timeout for the session (0 or undef for
none).  Anything else dies, leaving the timeout as it was.  A statement
stopped by it fails with 57014.

=item pg_server_version, pg_lib_version, pg_backend_pid, pg_in_transaction, pg_transaction_aborted, pg_socket

Read-only.  C<pg_in_transaction> and C<pg_transaction_aborted> are 1 or 0.
C<pg_server_version> is a number (150004 for 15.4);
C<pg_socket> the connection's socket (undef once disconnected).
C<< $dbh->func($name, 'pg_parameter_status') >> gives a run-time
parameter as the server last reported it, without a round trip
(C<server_encoding>, C<TimeZone>, C<DateStyle>, C<integer_datetimes>...).

=back

=head2 Methods

C<ping> is false once the server is gone; later calls fail with 08006 (or
the server's 57P01, whose words are kept over libpq's own), the database
handle is no longer C<Active>, and nothing waits forever.  Every wait for
the server lets perl run signal handlers (an C<alarm> that dies, or one
that calls C<cancel>), sending included.  C<< last_insert_id(undef,
$schema, $table, $field, { sequence => $name }) >> reads the sequence behind
the column, a named one, or C<lastval()>.  C<quote> and C<quote_identifier>
use libpq's escaping.  C<table_info>, C<column_info>, C<primary_key_info>,
C<primary_key> ask the catalog.  C<column_info> gives the standard
columns, then C<pg_type> (the type's oid); C<COLUMN_SIZE> is a
C<varchar(n)>'s or C<char(n)>'s n, a C<numeric(p, s)>'s p (with
C<DECIMAL_DIGITS> s), the digits of the integer and float types,
C<REMARKS> the column's comment:
C<< $dbh->column_info(undef, 'public', 'people', '%')->fetchall_arrayref({}) >>.  C<execute_array> sends all tuples in
pipeline mode, each one on its own, and reports each failed tuple in
C<ArrayTupleStatus>; a data-returning tuple (C<INSERT ... RETURNING>)
counts its rows.  When the connection is lost, a tuple whose answer did
not come may or may not have been committed: its entry says 08007, and a
tuple that never reached the server fails with 08006.
C<< $sth->cancel >> asks the server to cancel the running statement (safe
from a signal handler: waits run perl's handlers); the statement fails
with 57014.  During C<execute_array> it stops the whole call: no tuple is
sent after it (their entries say 57014) and each one in flight is
cancelled.

COPY goes through two driver methods:

    $dbh->func('COPY t FROM STDIN', ["1\tone\n", "2\ttwo\n"], 'pg_copy_in');
    $dbh->func('COPY t TO STDOUT', \my @lines, 'pg_copy_out');

Either takes a code reference instead of the array: C<pg_copy_in> calls it
for each chunk until it returns undef, C<pg_copy_out> calls it with each
line.  Both return the rows copied.  A source or sink that calls on the
same connection is refused (the connection is busy), so it cannot disturb
the COPY.

=head2 Notices

The server's notices (C<RAISE NOTICE> in a function, "relation already
exists, skipping" from C<CREATE TABLE IF NOT EXISTS>, WARNINGs) are not
errors: the statement succeeds.  Which severities reach the client is the
server's C<client_min_messages> setting (NOTICE and above by default; C<SET
client_min_messages = warning> keeps notices back at the source).  Each
notice is a text of its severity and message, with its DETAIL line when
there is one:

    NOTICE:  relation "t" already exists, skipping

It goes first to the handle's C<Handlers> (see L<Quor/Handlers>) as event
C<pg_notice>, with the text as argument; a handler that returns true has
taken it.  Otherwise, with C<PrintWarn> on (the default), it is warned
at the caller's line; with C<PrintWarn> off it is dropped.  Notices are delivered
when the call that received them returns; past 1,000 in one call the rest
are only counted, and one last notice says how many were not kept.

    $dbh->{PrintWarn} = 0;                      # no notices as warnings
    push @{ $dbh->{Handlers} }, sub {           # or keep them
        my ($h, $event, $text) = @_;
        return 0 unless $event eq 'pg_notice';
        push @notices, $text;
        return 1;
    };

=head2 Several hosts, failover

libpq's own failover: a data source may name several hosts and ports
(C<host=db1,db2;port=5432,5432>), tried in order; with
C<target_session_attrs=read-write> the connection goes to the first that
accepts writes (a host that is down or a standby is passed over), with
C<prefer-standby> to a standby when one is up.  Once connected, a lost
server makes C<ping> false and statements fail with 08006 (or the server's
57P01); connect again to reach whichever host now qualifies.

    my $dbh = Quor->connect('quor:Pg:host=127.0.0.1,127.0.0.1;port=5433,5434;'
                            . 'target_session_attrs=read-write;connect_timeout=10',
                            $user, $password, { RaiseError => 1 });

=head2 Errors

C<err> is libpq's status (7 for the server's errors, 1 for a connection
that failed or was lost); C<state> the server's SQLSTATE; C<errstr> the
server's primary message followed by its DETAIL and HINT lines.  When the
server names a position in the statement, the lines C<LINE n:> (the
statement's line, as sent, with C<$n> for C<?>) and a marker under the
position follow the message, as psql shows them; for an error inside a
function, under the function's internal query, followed by a C<QUERY:>
line naming it.  An error from executing an already prepared statement
carries no LINE lines (libpq keeps no text for it).

    $dbh->do("SELECT 1,\n  2 FROMM t");
    # errstr:  syntax error at or near "t"
    #          LINE 2:   2 FROMM t
    #                            ^

=head1 SEE ALSO

L<Quor> (the interface every driver serves), L<Quord::SQLite>; libpq's
connection keywords and environment variables,
L<https://www.postgresql.org/docs/current/libpq-connect.html>; the server's
SQL, L<https://www.postgresql.org/docs/current/sql.html>.

=cut
