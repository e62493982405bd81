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
    return Quord::_::db::_executed($dbh, qq{
        SELECT TABLE_SCHEMA AS TABLE_CAT, CAST(NULL AS CHAR) AS TABLE_SCHEM, TABLE_NAME, COLUMN_NAME,
               $type_codes AS DATA_TYPE, COLUMN_TYPE AS TYPE_NAME,
               COALESCE(CHARACTER_MAXIMUM_LENGTH, NUMERIC_PRECISION, DATETIME_PRECISION) AS COLUMN_SIZE,
               NUMERIC_SCALE AS DECIMAL_DIGITS,
               CASE IS_NULLABLE WHEN 'NO' THEN 0 ELSE 1 END AS NULLABLE,
               COLUMN_COMMENT AS REMARKS, COLUMN_DEFAULT AS COLUMN_DEF,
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

# The foreign keys from $fk_table (or to $pk_table, or between the two).
sub foreign_key_info {
    my ($dbh, $pk_catalog, $pk_schema, $pk_table, $fk_catalog, $fk_schema, $fk_table) = @_;
    my (@where, @bind);
    if (defined $pk_table) {
        push @where, 'k.REFERENCED_TABLE_SCHEMA = ?', 'k.REFERENCED_TABLE_NAME = ?';
        push @bind, _catalog($dbh, $pk_catalog), $pk_table;
    }
    if (defined $fk_table) {
        push @where, 'k.TABLE_SCHEMA = ?', 'k.TABLE_NAME = ?';
        push @bind, _catalog($dbh, $fk_catalog), $fk_table;
    }
    return Quor::set_err($dbh, 1, 'foreign_key_info needs a table name', 'HY009') unless @where;
    return Quord::_::db::_executed($dbh, q{
        SELECT k.REFERENCED_TABLE_SCHEMA AS PKTABLE_CAT, CAST(NULL AS CHAR) AS PKTABLE_SCHEM,
               k.REFERENCED_TABLE_NAME AS PKTABLE_NAME, k.REFERENCED_COLUMN_NAME AS PKCOLUMN_NAME,
               k.TABLE_SCHEMA AS FKTABLE_CAT, CAST(NULL AS CHAR) AS FKTABLE_SCHEM,
               k.TABLE_NAME AS FKTABLE_NAME, k.COLUMN_NAME AS FKCOLUMN_NAME,
               k.ORDINAL_POSITION AS KEY_SEQ,
               CASE r.UPDATE_RULE WHEN 'CASCADE' THEN 0 WHEN 'RESTRICT' THEN 1 WHEN 'SET NULL' THEN 2
                    WHEN 'NO ACTION' THEN 3 WHEN 'SET DEFAULT' THEN 4 END AS UPDATE_RULE,
               CASE r.DELETE_RULE WHEN 'CASCADE' THEN 0 WHEN 'RESTRICT' THEN 1 WHEN 'SET NULL' THEN 2
                    WHEN 'NO ACTION' THEN 3 WHEN 'SET DEFAULT' THEN 4 END AS DELETE_RULE,
               k.CONSTRAINT_NAME AS FK_NAME, CAST(NULL AS CHAR) AS PK_NAME, 7 AS DEFERRABILITY
        FROM information_schema.KEY_COLUMN_USAGE k
        JOIN information_schema.REFERENTIAL_CONSTRAINTS r
          ON r.CONSTRAINT_SCHEMA = k.CONSTRAINT_SCHEMA AND r.CONSTRAINT_NAME = k.CONSTRAINT_NAME
             AND r.TABLE_NAME = k.TABLE_NAME
        WHERE k.REFERENCED_TABLE_NAME IS NOT NULL AND } . join(' AND ', @where) . q{
        ORDER BY FKTABLE_CAT, FKTABLE_NAME, FK_NAME, KEY_SEQ}, undef, @bind);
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
results read and dropped); with values, it prepares and executes.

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

=item table_info, column_info, primary_key_info, foreign_key_info

Ask information_schema.  The catalog is the database (the connection's
unless given); there are no schemas.

=item data_sources

The databases of the server C<< { dsn => ..., user => ..., password => ... } >>
points at.

=back

C<ping> is false once the server is gone, and the driver never
reconnects: a lost connection (2006, 2013) is reported, and every later
call fails with 2013.  C<quote> uses the connection's escaping,
C<quote_identifier> backquotes.

C<execute_array> sends the tuples of a plain C<INSERT> (no C<IGNORE>,
C<ON DUPLICATE KEY UPDATE>, C<SELECT> or C<RETURNING>) into a table whose
engine has transactions in batches of 2048, through libmariadb's array
binding, when the server is MariaDB.  Each batch runs in a transaction
opened for it (AutoCommit on) or under a savepoint (a transaction open).
A batch that fails is rolled back and its tuples run one by one, so each
tuple's status in C<ArrayTupleStatus> is the one a lone C<execute> gives
it: its row count, or its error.  Every other statement, a table without
transactions, and a batch whose column mixes kinds of value (integers
and text, say) run one execute per tuple.  With AutoCommit on, the rows of
a batch become visible together, when it commits.

Not supported: result sets after the first (a procedure's, or those of a
multi-statement C<do>) are read and dropped, not handed out.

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
