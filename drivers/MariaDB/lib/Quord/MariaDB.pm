package Quord::MariaDB;

# Quor's driver for MariaDB and MySQL servers, over the system's
# libmariadb.  The Perl half builds the handles, parses data sources and
# asks information_schema; the compiled half (MariaDB.so) does the work on
# the connection.

use strict;
use warnings;

use Quor ();

our $VERSION = '1.02';

require XSLoader;
XSLoader::load('Quord::MariaDB', $VERSION);

sub driver {
    return Quor::_driver_handle('Quord::MariaDB::dr', { Name => 'MariaDB', Version => $VERSION });
}

# The data source's keys and the connection parameter each sets.
my %key = (
    (map { $_ => 'database' } qw(database db dbname)),
    (map { $_ => $_ } qw(host port socket connect_timeout multi_statements ssl ssl_key ssl_cert ssl_ca
                         ssl_capath ssl_cipher ssl_crl ssl_crlpath ssl_verify_server_cert tls_version)),
    mariadb_socket => 'socket',
);

# key=value pairs separated by ';' (a bare word is a database name) into
# the connection's parameters; an unknown key is refused rather than
# ignored, so that a misspelt TLS option cannot connect in the clear.
sub _params {
    my ($dsn) = @_;
    $dsn //= '';
    my %params;
    return \%params if $dsn =~ /\A\s*\z/;
    return { database => $dsn } unless $dsn =~ /=/;
    for my $pair (split /;/, $dsn) {
        next if $pair =~ /\A\s*\z/;
        my ($k, $v) = $pair =~ /\A\s*(\w+)\s*=\s*(.*?)\s*\z/s
            or return (undef, "malformed data source near '$pair'");
        my $name = $key{$k} // return (undef, "unknown data source key '$k'");
        $params{$name} = $v;
    }
    return \%params;
}

package Quord::MariaDB::dr;

our @ISA = ('Quord::_::dr');

sub connect {
    my ($drh, $dsn, $user, $password, $attr) = @_;
    my ($params, $problem) = Quord::MariaDB::_params($dsn);
    return Quor::set_err($drh, 2000, $problem, '08001') if $problem;
    $params->{user} = $user if defined $user;
    $params->{password} = $password if defined $password;
    my ($dbh, $inner) = Quor::_new_dbh($drh, { Name => $dsn // '' });
    unless (Quord::MariaDB::dr::_open($inner, $params)) {
        Quor::set_err($drh, $dbh->err, $dbh->errstr, $dbh->state);
        return undef;
    }
    return $dbh;
}

# The databases on the server $attr's data source (or the local default)
# points at.
sub data_sources {
    my ($drh, $attr) = @_;
    my $dsn = $attr && $attr->{dsn} // '';
    my $dbh = Quor->connect("quor:MariaDB:$dsn", $attr && $attr->{user}, $attr && $attr->{password},
                            { PrintError => 0, RaiseError => 0 })
        or return;
    my $names = $dbh->selectcol_arrayref('SHOW DATABASES');
    $dbh->disconnect;
    (my $rest = $dsn) =~ s/(?:\A|;)\s*(?:database|db|dbname)\s*=[^;]*//g;
    $rest =~ s/\A;//;
    return map { "quor:MariaDB:database=$_" . ($rest ne '' ? ";$rest" : '') } @{ $names // [] };
}

package Quord::MariaDB::db;

our @ISA = ('Quord::_::db');

sub prepare {
    my ($dbh, $statement, $attr) = @_;
    my ($sth, $inner) = Quor::_new_sth($dbh, { Statement => $statement });
    Quord::MariaDB::st::_prepare($inner, $statement, $attr && $attr->{mariadb_use_result}) or return undef;
    return $sth;
}

# Without values through the text protocol; with values as a prepared
# statement.
sub do {
    my ($dbh, $statement, $attr, @bind) = @_;
    return $dbh->SUPER::do($statement, $attr, @bind) if @bind;
    return Quord::MariaDB::db::_do($dbh, $statement);
}

sub quote {
    my ($dbh, $value, $type) = @_;
    return 'NULL' unless defined $value;
    return $value if Quord::_::db::_bare_number($value, $type);
    return Quord::MariaDB::db::_escape($dbh, $value) // $dbh->SUPER::quote($value, $type);
}

sub quote_identifier {
    my ($dbh, @parts) = @_;
    return Quord::_::db::_nul_refused($dbh, 'quote_identifier') if grep { defined && index($_, "\0") >= 0 } @parts;
    return join '.', map { '`' . s/`/``/gr . '`' } grep { defined } @parts;
}

# The AUTO_INCREMENT value the connection's last insert gave.
sub last_insert_id {
    my ($dbh) = @_;
    return Quor::set_err($dbh, 2006, 'database handle is disconnected', '08003') unless $dbh->FETCH('Active');
    my $id = $dbh->FETCH('mariadb_insert_id');
    return $id ? $id : undef;
}

# KILL QUERY for what the connection runs, from a second connection.
sub mariadb_cancel { return Quord::MariaDB::db::_cancel($_[0]) }

# Tables and views of information_schema; patterns are LIKE patterns,
# $type a comma-separated list such as "TABLE,VIEW".  The catalog is the
# database (TABLE_CAT), there are no schemas.
sub table_info {
    my ($dbh, $catalog, $schema, $table, $type) = @_;
    my @types = map { uc s/\A\s*'?|'?\s*\z//gr } split /,/, $type // '';
    my $where = @types ? ' AND TABLE_TYPE IN (' . join(',', ('?') x @types) . ')' : '';
    return Quord::_::db::_executed($dbh, qq{
        SELECT * FROM (
          SELECT TABLE_SCHEMA AS TABLE_CAT, CAST(NULL AS CHAR) AS TABLE_SCHEM, TABLE_NAME,
                 CASE TABLE_TYPE WHEN 'BASE TABLE' THEN 'TABLE' WHEN 'SYSTEM VIEW' THEN 'SYSTEM TABLE'
                      ELSE TABLE_TYPE END AS TABLE_TYPE,
                 TABLE_COMMENT AS REMARKS
          FROM information_schema.TABLES
        ) t
        WHERE TABLE_CAT LIKE ? AND TABLE_NAME LIKE ?$where
        ORDER BY TABLE_TYPE, TABLE_CAT, TABLE_NAME}, undef,
        _catalog($dbh, $catalog), $table // '%', @types);
}

# The catalog to search: the one given, else the connection's database.
sub _catalog {
    my ($dbh, $catalog) = @_;
    return $catalog if defined $catalog;
    my ($db) = $dbh->selectrow_array('SELECT DATABASE()');
    return $db // '%';
}

# The SQL type code of each column type, as a statement's TYPE gives it.
my $type_codes = q{CASE DATA_TYPE
    WHEN 'tinyint' THEN -6 WHEN 'smallint' THEN 5 WHEN 'year' THEN 5 WHEN 'mediumint' THEN 4
    WHEN 'int' THEN 4 WHEN 'bigint' THEN -5 WHEN 'float' THEN 7 WHEN 'double' THEN 8
    WHEN 'decimal' THEN 3 WHEN 'bit' THEN -7 WHEN 'date' THEN 9 WHEN 'time' THEN 10
    WHEN 'datetime' THEN 11 WHEN 'timestamp' THEN 11 WHEN 'varchar' THEN 12 WHEN 'char' THEN 1
    WHEN 'enum' THEN 1 WHEN 'set' THEN 1 WHEN 'varbinary' THEN -3 WHEN 'binary' THEN -2
    WHEN 'tinyblob' THEN -4 WHEN 'blob' THEN -4 WHEN 'mediumblob' THEN -4 WHEN 'longblob' THEN -4
    WHEN 'tinytext' THEN -1 WHEN 'text' THEN -1 WHEN 'mediumtext' THEN -1 WHEN 'longtext' THEN -1
    WHEN 'json' THEN -1 ELSE 0 END};

sub column_info {
    my ($dbh, $catalog, $schema, $table, $column) = @_;
    return Quor::set_err($dbh, 1, 'column_info needs a table name', 'HY009') unless defined $table;
    my %codes = Quord::_::db::_column_codes_sql("($type_codes)");
    return Quord::_::db::_executed($dbh, qq{
        SELECT TABLE_SCHEMA AS TABLE_CAT, CAST(NULL AS CHAR) AS TABLE_SCHEM, TABLE_NAME, COLUMN_NAME,
               $type_codes AS DATA_TYPE, COLUMN_TYPE AS TYPE_NAME,
               COALESCE(CHARACTER_MAXIMUM_LENGTH, NUMERIC_PRECISION, DATETIME_PRECISION) AS COLUMN_SIZE,
               CAST(NULL AS SIGNED) AS BUFFER_LENGTH, NUMERIC_SCALE AS DECIMAL_DIGITS,
               $codes{NUM_PREC_RADIX} AS NUM_PREC_RADIX,
               CASE IS_NULLABLE WHEN 'NO' THEN 0 ELSE 1 END AS NULLABLE,
               COLUMN_COMMENT AS REMARKS, COLUMN_DEFAULT AS COLUMN_DEF,
               $codes{SQL_DATA_TYPE} AS SQL_DATA_TYPE, $codes{SQL_DATETIME_SUB} AS SQL_DATETIME_SUB,
               CHARACTER_OCTET_LENGTH AS CHAR_OCTET_LENGTH,
               ORDINAL_POSITION, IS_NULLABLE, DATA_TYPE AS mariadb_type_name
        FROM information_schema.COLUMNS
        WHERE TABLE_SCHEMA LIKE ? AND TABLE_NAME LIKE ? AND COLUMN_NAME LIKE ?
        ORDER BY TABLE_SCHEMA, TABLE_NAME, ORDINAL_POSITION}, undef,
        _catalog($dbh, $catalog), $table, $column // '%');
}

sub primary_key_info {
    my ($dbh, $catalog, $schema, $table) = @_;
    return Quor::set_err($dbh, 1, 'primary_key_info needs a table name', 'HY009') unless defined $table;
    return Quord::_::db::_executed($dbh, q{
        SELECT TABLE_SCHEMA AS TABLE_CAT, CAST(NULL AS CHAR) AS TABLE_SCHEM, TABLE_NAME, COLUMN_NAME,
               ORDINAL_POSITION AS KEY_SEQ, CONSTRAINT_NAME AS PK_NAME
        FROM information_schema.KEY_COLUMN_USAGE
        WHERE CONSTRAINT_NAME = 'PRIMARY' AND TABLE_SCHEMA = ? AND TABLE_NAME = ?
        ORDER BY ORDINAL_POSITION}, undef, _catalog($dbh, $catalog), $table);
}

# The foreign keys from $fk_table (or to $uk_table, or between the two),
# in the standard columns.  UK_NAME is the referenced key's name (PRIMARY
# for a primary key); the server's foreign keys cannot be deferred.
sub foreign_key_info {
    my ($dbh, $uk_catalog, $uk_schema, $uk_table, $fk_catalog, $fk_schema, $fk_table) = @_;
    my (@where, @bind);
    if (defined $uk_table) {
        push @where, 'k.REFERENCED_TABLE_SCHEMA = ?', 'k.REFERENCED_TABLE_NAME = ?';
        push @bind, _catalog($dbh, $uk_catalog), $uk_table;
    }
    if (defined $fk_table) {
        push @where, 'k.TABLE_SCHEMA = ?', 'k.TABLE_NAME = ?';
        push @bind, _catalog($dbh, $fk_catalog), $fk_table;
    }
    return Quor::set_err($dbh, 1, 'foreign_key_info needs a table name', 'HY009') unless @where;
    my $rule = q{CASE %s WHEN 'CASCADE' THEN 0 WHEN 'RESTRICT' THEN 1 WHEN 'SET NULL' THEN 2
                 WHEN 'NO ACTION' THEN 3 WHEN 'SET DEFAULT' THEN 4 END};
    return Quord::_::db::_executed($dbh, q{
        SELECT k.REFERENCED_TABLE_SCHEMA AS UK_TABLE_CAT, CAST(NULL AS CHAR) AS UK_TABLE_SCHEM,
               k.REFERENCED_TABLE_NAME AS UK_TABLE_NAME, k.REFERENCED_COLUMN_NAME AS UK_COLUMN_NAME,
               k.TABLE_SCHEMA AS FK_TABLE_CAT, CAST(NULL AS CHAR) AS FK_TABLE_SCHEM,
               k.TABLE_NAME AS FK_TABLE_NAME, k.COLUMN_NAME AS FK_COLUMN_NAME,
               k.ORDINAL_POSITION AS ORDINAL_POSITION, } . sprintf($rule, 'r.UPDATE_RULE') . q{ AS UPDATE_RULE, }
               . sprintf($rule, 'r.DELETE_RULE') . q{ AS DELETE_RULE,
               k.CONSTRAINT_NAME AS FK_NAME, r.UNIQUE_CONSTRAINT_NAME AS UK_NAME, 7 AS DEFERABILITY,
               CASE WHEN c.CONSTRAINT_TYPE = 'PRIMARY KEY' OR r.UNIQUE_CONSTRAINT_NAME = 'PRIMARY'
                    THEN 'PRIMARY' ELSE 'UNIQUE' END AS UNIQUE_OR_PRIMARY
        FROM information_schema.KEY_COLUMN_USAGE k
        JOIN information_schema.REFERENTIAL_CONSTRAINTS r
          ON r.CONSTRAINT_SCHEMA = k.CONSTRAINT_SCHEMA AND r.CONSTRAINT_NAME = k.CONSTRAINT_NAME
             AND r.TABLE_NAME = k.TABLE_NAME
        LEFT JOIN information_schema.TABLE_CONSTRAINTS c
          ON c.CONSTRAINT_SCHEMA = r.UNIQUE_CONSTRAINT_SCHEMA AND c.TABLE_NAME = r.REFERENCED_TABLE_NAME
             AND c.CONSTRAINT_NAME = r.UNIQUE_CONSTRAINT_NAME
        WHERE k.REFERENCED_TABLE_NAME IS NOT NULL AND } . join(' AND ', @where) . q{
        ORDER BY FK_TABLE_CAT, FK_TABLE_NAME, FK_NAME, ORDINAL_POSITION}, undef, @bind);
}

# The indexes of one table and their key columns.  CARDINALITY is the
# server's estimate as its statistics last left it, so $quick changes
# nothing; index names belong to their table, so there is no qualifier.
sub statistics_info {
    my ($dbh, $catalog, $schema, $table, $unique_only, $quick) = @_;
    return Quor::set_err($dbh, 1, 'statistics_info needs a table name', 'HY009') unless defined $table;
    return Quord::_::db::_executed($dbh, q{
        SELECT TABLE_SCHEMA AS TABLE_CAT, CAST(NULL AS CHAR) AS TABLE_SCHEM, TABLE_NAME,
               NON_UNIQUE, CAST(NULL AS CHAR) AS INDEX_QUALIFIER, INDEX_NAME,
               CASE INDEX_TYPE WHEN 'BTREE' THEN 'btree' WHEN 'HASH' THEN 'hashed' ELSE 'other' END AS TYPE,
               SEQ_IN_INDEX AS ORDINAL_POSITION, COLUMN_NAME, COLLATION AS ASC_OR_DESC, CARDINALITY,
               CAST(NULL AS SIGNED) AS PAGES, CAST(NULL AS CHAR) AS FILTER_CONDITION
        FROM information_schema.STATISTICS
        WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? AND (NON_UNIQUE = 0 OR ? = 0)
        ORDER BY NON_UNIQUE, INDEX_NAME, SEQ_IN_INDEX}, undef,
        _catalog($dbh, $catalog), $table, $unique_only ? 1 : 0);
}

# The server's types, with the codes a statement's TYPE gives their
# columns (so ENUM and SET are CHAR, YEAR is SMALLINT, JSON is text).
# Text compares by the default collation, without case.
sub _type_info_rows {
    my @int = (undef, undef, undef, 1, 0, 2);    # prefix, suffix, params, nullable, case, searchable
    my $int = sub {
        my ($name, $code, $size, $unsigned) = @_;
        my $full = $unsigned ? "$name UNSIGNED" : $name;
        return [$full, $code, $size, @int, $unsigned, 0, 0, $full, 0, 0, $code, undef, 10, undef];
    };
    my $text = sub {
        my ($name, $code, $size, $params, $case) = @_;
        return [$name, $code, $size, "'", "'", $params, 1, $case, 3, undef, 0, 0, $name, undef, undef, $code,
                undef, undef, undef];
    };
    my $time = sub {
        my ($name, $code, $size, $sub, $fraction) = @_;
        return [$name, $code, $size, "'", "'", $fraction ? 'fractional digits' : undef, 1, 0, 2, undef, 0, 0, $name,
                0, $fraction ? 6 : 0, 9, $sub, undef, undef];
    };
    return (
        ['BIT', -7, 64, undef, undef, 'length', 1, 0, 2, undef, 0, 0, 'BIT', 0, 0, -7, undef, 2, undef],
        $int->('TINYINT', -6, 3, 0), $int->('TINYINT', -6, 3, 1),
        $int->('BIGINT', -5, 19, 0), $int->('BIGINT', -5, 20, 1),
        $text->('LONGBLOB', -4, 4294967295, undef, 1), $text->('BLOB', -4, 65535, 'length', 1),
        $text->('MEDIUMBLOB', -4, 16777215, undef, 1), $text->('TINYBLOB', -4, 255, undef, 1),
        $text->('VARBINARY', -3, 65535, 'max length', 1),
        $text->('BINARY', -2, 255, 'length', 1),
        $text->('LONGTEXT', -1, 4294967295, undef, 0), $text->('TEXT', -1, 65535, 'length', 0),
        $text->('MEDIUMTEXT', -1, 16777215, undef, 0), $text->('TINYTEXT', -1, 255, undef, 0),
        $text->('JSON', -1, 4294967295, undef, 1),
        $text->('CHAR', 1, 255, 'length', 0),
        $text->('ENUM', 1, 65535, 'values', 0), $text->('SET', 1, 64, 'values', 0),
        ['DECIMAL', 3, 65, undef, undef, 'precision,scale', 1, 0, 2, 0, 0, 0, 'DECIMAL', 0, 38, 3, undef, 10, undef],
        $int->('INT', 4, 10, 0), $int->('INT', 4, 10, 1),
        $int->('MEDIUMINT', 4, 7, 0), $int->('MEDIUMINT', 4, 8, 1),
        $int->('SMALLINT', 5, 5, 0), $int->('SMALLINT', 5, 5, 1),
        ['YEAR', 5, 4, undef, undef, undef, 1, 0, 2, 1, 0, 0, 'YEAR', 0, 0, 5, undef, 10, undef],
        ['FLOAT', 7, 12, undef, undef, undef, 1, 0, 2, 0, 0, 0, 'FLOAT', undef, undef, 7, undef, 2, undef],
        ['DOUBLE', 8, 22, undef, undef, undef, 1, 0, 2, 0, 0, 0, 'DOUBLE', undef, undef, 8, undef, 2, undef],
        $time->('DATE', 9, 10, 1, 0), $time->('TIME', 10, 15, 2, 1),
        $time->('DATETIME', 11, 26, 3, 1), $time->('TIMESTAMP', 11, 26, 3, 1),
        $text->('VARCHAR', 12, 65535, 'max length', 0),
    );
}

# The server says what it is in its version text (MySQL's has no
# "MariaDB" in it).  DDL commits what is open, hence SQL_TC_DDL_COMMIT.
sub _get_info_values {
    return {
        17    => sub { ($_[0]->FETCH('mariadb_server_info') // '') =~ /mariadb/i ? 'MariaDB' : 'MySQL' },   # SQL_DBMS_NAME
        18    => sub { my $v = $_[0]->FETCH('mariadb_server_version') // return undef;   # SQL_DBMS_VER, 'MM.mm.pppp'
                       sprintf '%02d.%02d.%04d', int($v / 10000), int($v / 100) % 100, $v % 100 },
        16    => sub { ($_[0]->selectrow_array('SELECT DATABASE()'))[0] },   # SQL_DATABASE_NAME
        29    => '`',                                                # SQL_IDENTIFIER_QUOTE_CHAR
        42    => 'database',                                         # SQL_CATALOG_TERM
        39    => '',                                                 # SQL_SCHEMA_TERM: no schemas
        40    => 'procedure',                                        # SQL_PROCEDURE_TERM
        26    => 4,                                                  # SQL_DEFAULT_TXN_ISOLATION: repeatable read
        72    => 1 | 2 | 4 | 8,                                      # SQL_TXN_ISOLATION_OPTION: all four
        46    => 3,                                                  # SQL_TXN_CAPABLE: DDL commits
        28    => 4,                                                  # SQL_IDENTIFIER_CASE: mixed
        30    => 64, 32 => 0, 34 => 64, 35 => 64, 10005 => 64,       # maximum name lengths
        89    => 'AUTO_INCREMENT,BINARY,BLOB,ENUM,FULLTEXT,IGNORE,INFILE,KILL,LIMIT,LOCK,LONGBLOB,LONGTEXT,'
                 . 'MEDIUMBLOB,MEDIUMINT,MEDIUMTEXT,OFFSET,OPTIMIZE,PURGE,REGEXP,RENAME,REPLACE,RETURNING,RLIKE,'
                 . 'SHOW,SPATIAL,STRAIGHT_JOIN,TINYBLOB,TINYINT,TINYTEXT,UNLOCK,UNSIGNED,USE,ZEROFILL',   # SQL_KEYWORDS beyond SQL-92
        118   => 1,                                                  # SQL_SQL_CONFORMANCE: entry level
    };
}

package Quord::MariaDB::st;

our @ISA = ('Quord::_::st');

sub STORE {
    my ($sth, $key, $value) = @_;
    return Quord::MariaDB::st::_stream($sth, $value) if $key eq 'mariadb_use_result';
    return $sth->SUPER::STORE($key, $value);
}

sub FETCH {
    my ($sth, $key) = @_;
    return Quord::MariaDB::st::_is_stream($sth) ? 1 : 0 if $key eq 'mariadb_use_result';
    return Quord::MariaDB::st::_server_prepared($sth) ? 1 : 0 if $key eq 'mariadb_server_prepared';
    return $sth->SUPER::FETCH($key);
}

1;
__END__

=head1 NAME

Quord::MariaDB - Quor driver for MariaDB and MySQL servers

=head1 SYNOPSIS

    use Quor;

    # The data source: 'database=shop;host=127.0.0.1;port=3306', or through
    # the server's socket 'database=shop;socket=/run/mysqld/mysqld.sock'.
    my ($dsn, $user, $password) = @ENV{qw(SHOP_DSN SHOP_USER SHOP_PASSWORD)};
    my $dbh = Quor->connect("quor:MariaDB:$dsn", $user, $password, { RaiseError => 1 });
    $dbh->do('CREATE TEMPORARY TABLE people (id INT AUTO_INCREMENT PRIMARY KEY, name TEXT)');
    $dbh->do('INSERT INTO people (name) VALUES (?), (?)', undef, 'Ann', 'Bob');
    my $sth = $dbh->prepare('SELECT id, name FROM people WHERE id > ?');
    $sth->execute(1);
    while (my ($id, $name) = $sth->fetchrow_array) { print "$id $name\n" }
    $dbh->disconnect;

=head1 DESCRIPTION

The data source is C<key=value> pairs separated by C<;>: C<database> (or
C<db>, C<dbname>), C<host>, C<port>, C<socket>, C<connect_timeout>,
C<multi_statements>, and libmariadb's TLS options C<ssl> (1: refuse a
connection without TLS), C<ssl_key>, C<ssl_cert>, C<ssl_ca>,
C<ssl_capath>, C<ssl_cipher>, C<ssl_crl>, C<ssl_crlpath>,
C<ssl_verify_server_cert> and C<tls_version>.  A bare word is a database
name.  An unknown key fails the connect.  The user and password are
C<connect>'s arguments.  The character set is always utf8mb4.  A failed
connect reports the server's error number as C<err> (1045 for a wrong
password; libmariadb's 2002 or 2003 when no server answers), its SQLSTATE
as C<state> (08001 when the client could not connect at all).

=head2 Statements

Placeholders are C<?>, C<$1>... or C<:name> (one style per statement),
rewritten to C<?> once at C<prepare>.  Every statement is prepared on the
server (the binary protocol), so executing it again sends only the
values.  A statement kind the server cannot prepare (error 1295) falls back
to the text protocol: each execute sends the text with the values quoted
in by the connection's own escaping, and its columns are known after the
first execute.  C<do> without values sends the text as it is (several
statements only with C<multi_statements=1> in the data source, all their
results read and dropped, the last one's row count the answer); with
values, it prepares and executes.

=head2 Several results

A procedure's result sets (C<CALL>), and with C<multi_statements=1> the
statements of one prepared text, are read one after another through
C<more_results>: it moves on to the next result, true with that one
current (its own C<NAME>, C<TYPE>, C<NUM_OF_FIELDS>, rows), false when
none is left (or with the error of the statement that failed).

    my $sth = $dbh->prepare('CALL report(?)');
    $sth->execute($year);
    do { my $rows = $sth->fetchall_arrayref; ... } while $sth->more_results;

A text of several statements is not prepared on the server: it runs
through the text protocol, each statement a result, those without rows
with their row count in C<rows> and no columns.  A procedure's closing
status is not a result of its own: after its last result set's rows the
statement is done and the connection free.  Until then the results
still to come hold the connection: other statements are refused
(2014, HY010) until they are read, or the statement is finished,
executed again or destroyed, which reads and drops them.  Bound columns
(C<bind_col>) hold for the result they were bound for.

=head2 Values

NULL is undef.  TINYINT to BIGINT, signed and unsigned, come back as
integers (BIGINT UNSIGNED exact, as an unsigned integer); YEAR too.
FLOAT and DOUBLE as numbers; DECIMAL as its exact text; DATE, TIME,
DATETIME and TIMESTAMP as ISO text (with the column's fractional
seconds); BIT as an unsigned integer; BINARY, VARBINARY and the BLOBs as
bytes; every other type (text, ENUM, SET, JSON) as characters.  Values
bind as text, except integers and floats (sent as such) and values given
to C<bind_param> with a binary SQL type (C<SQL_BINARY>, C<SQL_VARBINARY>,
C<SQL_LONGVARBINARY>, 30 for BLOB), sent as raw bytes; the type stays with
the parameter.

C<TYPE> gives Quor's SQL type codes, C<mariadb_type> libmariadb's field
type codes, C<PRECISION> the column's length (in characters for text),
C<SCALE> the decimals of DECIMAL and floats, C<NULLABLE> 0 or 1 from the
column's NOT NULL flag.

=head2 Attributes

=over 4

=item AutoCommit

On by default: the session's own autocommit.  Off, the server opens a
transaction with the next statement; C<commit> and C<rollback> end it.
Turning AutoCommit back on commits what is open, and dies if that fails.
C<disconnect> rolls back an open transaction, warning when something ran
in it.

=item PrintWarn

After a statement the server counted warnings for, the driver reads them
(C<SHOW WARNINGS>) and hands each to the handle's C<mariadb_warning>
event; one no handler took warns when PrintWarn is on (the default).

=item mariadb_use_result (statement)

Set in C<prepare>'s attributes (or stored before C<execute>): rows are
read off the connection one by one as they are fetched, so memory stays
flat however many come.  Until they are all read or the statement is
finished, the connection refuses other statements.

=item mariadb_server_prepared (statement)

1 when the statement is prepared on the server, 0 when it falls back to
the text protocol.

=item mariadb_statement_timeout

Milliseconds a statement may run (the session's C<max_statement_time>);
0 for none.  A statement that runs longer fails with 1969, SQLSTATE
70100.

=item mariadb_server_version, mariadb_server_info, mariadb_client_version, mariadb_host_info, mariadb_thread_id, mariadb_in_transaction, mariadb_insert_id, mariadb_ssl_cipher

What the connection reports: the server's version (as a number and as
its text), libmariadb's, how it connected, the server's id of the
connection, whether a transaction is open, the last AUTO_INCREMENT value,
and the TLS cipher in use (undef without TLS).

=back

=head2 Methods

=over 4

=item mariadb_cancel

C<< $dbh->func('mariadb_cancel') >> (and C<< $sth->cancel >>) sends C<KILL QUERY>
for the connection on a second connection made with the same parameters.
Safe from a signal handler or an alarm while a statement waits: every wait
runs perl's handlers; the statement then fails with 1317, SQLSTATE 70100.
A handler that dies instead (an alarm that times out a call) leaves the
call unfinished; the connection's next use kills the query, reads and
drops what is left, and goes on.  If that cannot be done the connection
is closed and the call says so (2013).

=item last_insert_id

The AUTO_INCREMENT value the connection's last insert gave, or undef.

=item table_info, column_info, primary_key_info

Ask information_schema.  The catalog is the database (the connection's
unless given); there are no schemas.  C<column_info> gives the standard
columns, then C<mariadb_type_name> (the server's own name of the type,
C<COLUMN_TYPE> being in C<TYPE_NAME>).

=item foreign_key_info

The standard columns (C<UK_TABLE_CAT> ... C<UNIQUE_OR_PRIMARY>), from
information_schema's C<KEY_COLUMN_USAGE>, C<REFERENTIAL_CONSTRAINTS> and
C<TABLE_CONSTRAINTS>.  Rules are numbers: 0 CASCADE, 1 RESTRICT, 2 SET
NULL, 3 NO ACTION, 4 SET DEFAULT.  C<UK_NAME> is the referenced key's
name, C<PRIMARY> for a primary key; C<DEFERABILITY> is always 7 (not
deferrable).  At least one of the two tables must be given.

=item statistics_info

The standard columns from information_schema's C<STATISTICS>, one row per
key column of each index of the table; with C<$unique_only>, only unique
indexes.  C<TYPE> is C<btree>, C<hashed> or C<other>; C<CARDINALITY> is the
server's estimate, so C<$quick> changes nothing.

=item type_info_all, type_info

The server's types, each with the SQL type code C<TYPE> gives a column of
it: TINYINT to BIGINT signed and unsigned (C<UNSIGNED_ATTRIBUTE> 1),
DECIMAL, FLOAT, DOUBLE, DATE, TIME, DATETIME, TIMESTAMP, YEAR
(C<SQL_SMALLINT>), CHAR, VARCHAR, the TEXT kinds and JSON
(C<SQL_LONGVARCHAR>), BINARY, VARBINARY, the BLOB kinds, BIT, and ENUM and
SET (C<SQL_CHAR>).

=item get_info

C<SQL_DBMS_NAME> is C<MariaDB> or C<MySQL>, as the server's version text
says; C<SQL_DBMS_VER> the server's version as C<MM.mm.pppp>.  The
identifier quote is C<`>, the catalog term C<database>, the schema term
empty (there are no schemas), names at most 64 characters.
C<SQL_TXN_CAPABLE> is 3: DDL commits an open transaction.

=item data_sources

The databases of the server C<< { dsn => ..., user => ..., password => ... } >>
points at.

=back

C<ping> is false once the server is gone, and the driver never
reconnects: a lost connection (2006, 2013) is reported, and every later
call fails with 2013.  C<quote> uses the connection's escaping,
C<quote_identifier> backquotes.

C<execute_array> sends the tuples of a plain C<INSERT> (no C<IGNORE>,
C<ON DUPLICATE KEY UPDATE>, C<SELECT>, C<RETURNING> or function call) into
a table whose engine has transactions and which has no triggers (a
temporary table hiding one of its name counts, not the hidden one) in
batches of 2048, through libmariadb's array binding, when the server is
MariaDB.  Each batch runs in a transaction
opened for it (AutoCommit on) or under a savepoint (a transaction open).
A batch that fails is rolled back and its tuples run one by one, so each
tuple's status in C<ArrayTupleStatus> is the one a lone C<execute> gives
it: its row count, or its error.  Should the rollback still not undo the
whole batch (the server's warning 1196: a table without transactions
took part some other way), its tuples are not run again: each gets error
1196 saying so, and the tuples after it run one by one.  Every other
statement, a table without transactions, and a batch whose column mixes
kinds of value (integers and text, say) run one execute per tuple.  With AutoCommit on, the rows of
a batch become visible together, when it commits.

=head2 Errors

C<err> is the server's error number (or libmariadb's, 2000 and up, for
failures on the client side), C<state> its SQLSTATE, C<errstr> its
message.  A deadlock (1213, 40001) or lock wait timeout (1205) says
whether the transaction was rolled back or is still open.

=head1 SEE ALSO

L<Quor> (the interface every driver serves), L<Quord::Pg>, L<Quord::SQLite>;
libmariadb's connection options and the server's SQL,
L<https://mariadb.com/kb/en/sql-statements/>.

=cut
