package Quord::Array;

# A driver written in Perl whose tables are Perl arrays of rows: for tests,
# examples and trying Quor out without a database.  It understands
#
#   CREATE TABLE t (a [type] [NOT NULL] [PRIMARY KEY|UNIQUE], ...)
#   DROP TABLE t
#   INSERT INTO t [(a, b, ...)] VALUES (?|literal, ...)
#   SELECT *|a, b, ... FROM t [WHERE a = ?|literal] [ORDER BY a [ASC|DESC]]
#   UPDATE t SET a = ?|literal, ... [WHERE a = ?|literal]
#   DELETE FROM t [WHERE a = ?|literal]
#
# A column's type is only a name: values are kept as they were given, and
# compared and ordered as numbers when the type names a number.  Statements
# run one by one: there are no transactions.
#
# Data source: quor:Array: for a private database, quor:Array:dbname=NAME
# for one shared by every connection to NAME in the process.  Prepare with
# { array_fetchrow => 1 } for a statement class that implements fetchrow
# instead of fetch.

use strict;
use warnings;

use Carp ();
use Scalar::Util ();
use Quor ();

our $VERSION = '1.02';

my %databases;

sub driver {
    return Quor::_driver_handle('Quord::Array::dr', { Name => 'Array', Version => $VERSION });
}

my $name    = qr/[A-Za-z_]\w*/;
my $literal = qr/'(?:[^']|'')*'|-?\d+(?:\.\d+)?|NULL|\?/i;
my $names   = qr/$name(?:\s*,\s*$name)*/;
my $where   = qr/(?:\s+WHERE\s+($name)\s*=\s*($literal))?/i;

sub _value {
    my ($text, $bind) = @_;
    return shift @$bind if $text eq '?';
    return undef if uc $text eq 'NULL';
    return $text =~ /\A'(.*)'\z/s ? $1 =~ s/''/'/gr : $text;
}

# SQL type codes of declared types, by the first word found in them.
my @type_codes = (
    [BIGINT => Quor::SQL_BIGINT()], [SMALLINT => Quor::SQL_SMALLINT()], [INT => Quor::SQL_INTEGER()],
    [CHAR => Quor::SQL_VARCHAR()], [TEXT => Quor::SQL_VARCHAR()], [CLOB => Quor::SQL_LONGVARCHAR()],
    [BLOB => Quor::SQL_LONGVARBINARY()], [BINARY => Quor::SQL_VARBINARY()], [DOUBLE => Quor::SQL_DOUBLE()],
    [FLOAT => Quor::SQL_FLOAT()], [REAL => Quor::SQL_REAL()], [NUMERIC => Quor::SQL_NUMERIC()],
    [DECIMAL => Quor::SQL_DECIMAL()],
);
my %numeric_code = map { $_ => 1 } Quor::SQL_BIGINT(), Quor::SQL_NUMERIC(), Quor::SQL_DECIMAL(), Quor::SQL_INTEGER(),
    Quor::SQL_SMALLINT(), Quor::SQL_FLOAT(), Quor::SQL_REAL(), Quor::SQL_DOUBLE();
my %binary_code  = map { $_ => 1 } Quor::SQL_BINARY(), Quor::SQL_VARBINARY(), Quor::SQL_LONGVARBINARY();

# A column definition: its name, SQL type code (undef with no type) and
# constraints.
sub _column {
    my ($def) = @_;
    my ($column, $rest) = $def =~ /\A($name)\s*(.*)\z/s or return;
    my %column = (name => $column);
    $column{not_null} = 1 if $rest =~ s/\bNOT\s+NULL\b//i;
    $column{primary} = 1 if $rest =~ /\bPRIMARY\s+KEY\b/i;
    $column{unique} = 1 if $rest =~ s/\b(?:PRIMARY\s+KEY|UNIQUE)\b//i;
    $column{not_null} = 1 if $column{unique} && $def =~ /\bPRIMARY\s+KEY\b/i;
    for my $pair (@type_codes) {
        next unless $rest =~ /$pair->[0]/i;
        $column{type} = $pair->[1];
        last;
    }
    # The type as declared, for column_info: its words up to the first
    # constraint, and the sizes in parentheses after them.
    @column{qw(type_name size scale)} = ($1, $2, $3) if $rest =~ m{
        \A\s* ( [A-Za-z]\w* (?: \s+ (?!(?:DEFAULT|REFERENCES|CHECK|NOT|NULL|COLLATE|CONSTRAINT)\b) [A-Za-z]\w* )*
                 (?: \s* \( \s* (\d+) \s* (?: , \s* (\d+) \s* )? \) )? )
    }xi;
    return \%column;
}

# Column definitions split at the commas outside parentheses.
sub _definitions {
    my ($text) = @_;
    my @defs = ('');
    my $depth = 0;
    for my $c (split //, $text) {
        $depth += $c eq '(' ? 1 : $c eq ')' ? -1 : 0;
        if ($c eq ',' && !$depth) { push @defs, '' } else { $defs[-1] .= $c }
    }
    return map { s/\A\s+|\s+\z//gr } @defs;
}

# The statement as a plan, or nothing when it is not understood.
sub _parse {
    my ($sql) = @_;
    $sql =~ s/\A\s+|\s*;?\s*\z//g;
    if ($sql =~ /\ACREATE\s+TABLE\s+($name)\s*\((.*)\)\z/is) {
        my ($table, @columns) = ($1, map { _column($_) // return } _definitions($2));
        return { op => 'create', table => $table, columns => \@columns, params => 0 };
    }
    if ($sql =~ /\ADROP\s+TABLE\s+($name)\z/i) {
        return { op => 'drop', table => $1, params => 0 };
    }
    if ($sql =~ /\AINSERT\s+INTO\s+($name)\s*(?:\(\s*($names)\s*\)\s*)?VALUES\s*\(\s*((?:$literal)(?:\s*,\s*(?:$literal))*)\s*\)\z/i) {
        my ($table, $cols, $vals) = ($1, $2, $3);
        my @values = $vals =~ /($literal)/g;
        return { op => 'insert', table => $table, columns => $cols ? [split /\s*,\s*/, $cols] : undef,
                 values => \@values, params => scalar grep { $_ eq '?' } @values };
    }
    if ($sql =~ /\ASELECT\s+(\*|$names)\s+FROM\s+($name)$where(?:\s+ORDER\s+BY\s+($name)(?:\s+(ASC|DESC))?)?\z/i) {
        my ($cols, $table, $wcol, $wval, $order, $dir) = ($1, $2, $3, $4, $5, $6);
        return { op => 'select', table => $table, columns => $cols eq '*' ? undef : [split /\s*,\s*/, $cols],
                 where => defined $wcol ? [$wcol, $wval] : undef, params => defined $wval && $wval eq '?' ? 1 : 0,
                 order => $order, descending => $dir && uc $dir eq 'DESC' };
    }
    if ($sql =~ /\AUPDATE\s+($name)\s+SET\s+($name\s*=\s*(?:$literal)(?:\s*,\s*$name\s*=\s*(?:$literal))*)$where\z/i) {
        my ($table, $sets, $wcol, $wval) = ($1, $2, $3, $4);
        my @set = map { [/\A($name)\s*=\s*($literal)\z/] } $sets =~ /($name\s*=\s*(?:$literal))/g;
        return { op => 'update', table => $table, set => \@set, where => defined $wcol ? [$wcol, $wval] : undef,
                 params => scalar grep { $_ eq '?' } map({ $_->[1] } @set), $wval // () };
    }
    if ($sql =~ /\ADELETE\s+FROM\s+($name)$where\z/i) {
        my ($table, $wcol, $wval) = ($1, $2, $3);
        return { op => 'delete', table => $table, where => defined $wcol ? [$wcol, $wval] : undef,
                 params => defined $wval && $wval eq '?' ? 1 : 0 };
    }
    return;
}

sub _column_index {
    my ($table, $column) = @_;
    for my $i (0 .. $#{ $table->{columns} }) {
        return $i if lc $table->{columns}[$i]{name} eq lc $column;
    }
    return;
}

# Whether two values of a column are equal: as numbers in a numeric column.
sub _equal {
    my ($column, $x, $y) = @_;
    return 0 unless defined $x && defined $y;
    return $x == $y if $numeric_code{ $column->{type} // 0 }
        && Quor::looks_like_number($x) && Quor::looks_like_number($y);
    return $x eq $y;
}

package Quord::Array::dr;

our @ISA = ('Quord::_::dr');
our $imp_data_size = 0;

sub connect {
    my ($drh, $dsn, $user, $password, $attr) = @_;
    my ($pairs, $problem) = Quor::_dsn_pairs($dsn // '');
    return Quor::set_err($drh, 1, $problem, '08001') unless $pairs;
    my %opt;
    for my $pair (@$pairs) {
        my ($key, $value) = @$pair;
        return Quor::set_err($drh, 1, "unknown data source attribute '$key'", '08001') unless $key eq 'dbname';
        $opt{$key} = $value;
    }
    my $tables = defined $opt{dbname} ? ($databases{ $opt{dbname} } //= {}) : {};
    my ($dbh, $inner) = Quor::_new_dbh($drh, { Name => $dsn // '', AutoCommit => 1 });
    # The connection, shared with the statements: disconnect closes it for
    # all of them without the database handle holding its statements.
    $inner->{array_conn} = { tables => $tables, open => 1 };
    $dbh->_set_active(1);
    return $dbh;
}

# The databases shared by name in this process.
sub data_sources { return map { "quor:Array:dbname=$_" } sort keys %databases }

package Quord::Array::db;

our @ISA = ('Quord::_::db');
our $imp_data_size = 0;

sub STORE {
    my ($dbh, $key, $value) = @_;
    if ($key eq 'AutoCommit') {
        # STORE keeps the error state: an error recorded here would never be
        # raised, and the application would go on believing it had
        # transactions.  Refuse aloud, whatever RaiseError says.
        Carp::croak('Quord::Array has no transactions: AutoCommit stays on') unless $value;
        $dbh->{AutoCommit} = 1;
        return 1;
    }
    if ($key =~ /\Aarray_/) {
        $dbh->{$key} = $value;
        return 1;
    }
    return $dbh->SUPER::STORE($key, $value);
}

# Statements with rows pending go inactive: their rows came from a
# connection that is gone.
sub disconnect {
    my ($dbh) = @_;
    my $conn = $dbh->{array_conn};
    $conn->{open} = 0;
    for my $sth (grep { defined } values %{ delete $conn->{active} // {} }) {
        delete $sth->{array_rows};
        $sth->_set_active(0);
    }
    return $dbh->SUPER::disconnect;
}

sub prepare {
    my ($dbh, $statement, $attr) = @_;
    my $conn = $dbh->{array_conn};
    return Quord::_::db::_disconnected($dbh) unless $conn->{open};
    my $plan = Quord::Array::_parse($statement)
        or return Quor::set_err($dbh, 1, "syntax error in '$statement'", '42000');
    my $table = $conn->{tables}{ $plan->{table} };
    return Quor::set_err($dbh, 1, "no such table: $plan->{table}", '42S02')
        if !$table && $plan->{op} ne 'create';

    my (@names, @types);
    my @used = (map({ $_->[0] } @{ $plan->{set} // [] }), $plan->{where} ? $plan->{where}[0] : (),
                $plan->{order} // ());
    if ($plan->{op} eq 'select') {
        @names = $plan->{columns} ? @{ $plan->{columns} } : map { $_->{name} } @{ $table->{columns} };
        push @used, @names;
    }
    for my $column (@used) {
        return Quor::set_err($dbh, 1, "no such column: $column", '42S22')
            unless defined Quord::Array::_column_index($table, $column);
    }
    @types = map { $table->{columns}[ Quord::Array::_column_index($table, $_) ]{type} } @names;

    my $class = $attr && $attr->{array_fetchrow} ? 'Quord::Array::st_rows' : undef;
    my ($sth, $inner) = Quor::_new_sth($dbh, { Statement => $statement, NAME => \@names, TYPE => \@types },
                                       undef, $class);
    $inner->{array_plan} = $plan;
    $inner->{array_conn} = $conn;
    $sth->STORE(NUM_OF_PARAMS => $plan->{params});
    $sth->STORE(NUM_OF_FIELDS => scalar @names) if @names;
    return $sth;
}

# Catalog information as statements over rows made here: there is one
# schema-less catalog.
sub _rows_sth {
    my ($dbh, $what, $names, $rows) = @_;
    my $conn = $dbh->{array_conn};
    return Quord::_::db::_disconnected($dbh) unless $conn->{open};
    my ($sth, $inner) = Quor::_new_sth($dbh, { Statement => $what, NAME => $names });
    $inner->{array_plan} = { op => 'rows', rows => $rows, params => 0 };
    $inner->{array_conn} = $conn;
    $sth->STORE(NUM_OF_PARAMS => 0);
    $sth->STORE(NUM_OF_FIELDS => scalar @$names);
    $sth->execute or return undef;
    return $sth;
}

# A LIKE pattern (undef: everything) as a regular expression.
sub _like {
    my ($pattern) = @_;
    my $re = join '', map { $_ eq '%' ? '.*' : $_ eq '_' ? '.' : quotemeta } split /([%_])/, $pattern // '%';
    return qr/\A$re\z/is;
}

# The type names Quord::Array gives a code, in the standard type_info
# column order (Quord::_::db).  A column keeps values as they were given:
# sizes mean nothing and every value compares as text or as a number.
sub _type_info_rows {
    return map {
        my ($name, $code) = @$_;
        my $numeric = $numeric_code{$code} ? 1 : 0;
        [$name, $code, undef, $numeric ? undef : "'", $numeric ? undef : "'", undef, 1, $numeric ? 0 : 1, 2,
         $numeric ? 0 : undef, 0, 0, $name, undef, undef, $code, undef, $numeric ? 10 : undef, undef]
    } @type_codes;
}

# get_info's answers: no catalogs, no transactions, no limits on names.
sub _get_info_values {
    return { 17 => 'Quord::Array', 18 => $Quord::Array::VERSION, 42 => '', 41 => '', 40 => '',
             46 => 0, 26 => 0, 72 => 0, 28 => 3, 30 => 0, 35 => 0, 10005 => 0, 89 => '', 118 => 1 };
}

sub table_info {
    my ($dbh, $catalog, $schema, $table, $type) = @_;
    my $match = _like($table);
    my @types = map { uc s/\A\s*'?|'?\s*\z//gr } split /,/, $type // '';
    my @rows;
    @rows = map { [undef, undef, $_, 'TABLE', undef] } grep { /$match/ } sort keys %{ $dbh->{array_conn}{tables} }
        if !@types || grep { $_ eq 'TABLE' } @types;
    return _rows_sth($dbh, 'table_info', [qw(TABLE_CAT TABLE_SCHEM TABLE_NAME TABLE_TYPE REMARKS)], \@rows);
}

sub column_info {
    my ($dbh, $catalog, $schema, $table, $column) = @_;
    my ($tmatch, $cmatch) = (_like($table), _like($column));
    my @rows;
    for my $name (grep { /$tmatch/ } sort keys %{ $dbh->{array_conn}{tables} }) {
        my $columns = $dbh->{array_conn}{tables}{$name}{columns};
        for my $i (grep { $columns->[$_]{name} =~ /$cmatch/ } 0 .. $#$columns) {
            my $c = $columns->[$i];
            my ($radix, $sql_type, $sub) = Quord::_::db::_column_codes($c->{type});
            push @rows, [undef, undef, $name, $c->{name}, $c->{type}, $c->{type_name}, $c->{size}, undef,
                         $c->{scale}, $radix, $c->{not_null} ? 0 : 1, undef, undef, $sql_type, $sub, undef, $i + 1,
                         $c->{not_null} ? 'NO' : 'YES'];
        }
    }
    return _rows_sth($dbh, 'column_info', [@Quord::_::db::column_info_columns], \@rows);
}

sub primary_key_info {
    my ($dbh, $catalog, $schema, $table) = @_;
    return Quor::set_err($dbh, 1, 'primary_key_info needs a table name', 'HY009') unless defined $table;
    my $found = $dbh->{array_conn}{tables}{$table};
    my @key = $found ? grep { $_->{primary} } @{ $found->{columns} } : ();
    return _rows_sth($dbh, 'primary_key_info', [qw(TABLE_CAT TABLE_SCHEM TABLE_NAME COLUMN_NAME KEY_SEQ PK_NAME)],
                     [map { [undef, undef, $table, $key[$_]{name}, $_ + 1, undef] } 0 .. $#key]);
}

# Quord::Array has neither foreign keys nor indexes: the standard columns,
# no rows.
sub foreign_key_info {
    my ($dbh) = @_;
    return _rows_sth($dbh, 'foreign_key_info', [@Quord::_::db::foreign_key_columns], []);
}

sub statistics_info {
    my ($dbh, $catalog, $schema, $table) = @_;
    return Quor::set_err($dbh, 1, 'statistics_info needs a table name', 'HY009') unless defined $table;
    return _rows_sth($dbh, 'statistics_info', [@Quord::_::db::statistics_columns], []);
}

# Loads rows into a table in one call: $dbh->func('t', \@rows, 'array_load').
# It runs prepare and execute on this same handle, nested inside this call.
sub array_load {
    my ($dbh, $table, $rows) = @_;
    my $columns = $dbh->{array_conn}{tables}{$table}
        or return Quor::set_err($dbh, 1, "no such table: $table", '42S02');
    my $marks = join ', ', ('?') x @{ $columns->{columns} };
    my $sth = $dbh->prepare("INSERT INTO $table VALUES ($marks)") or return undef;
    $sth->execute(@$_) or return undef for @$rows;
    return scalar @$rows;
}

package Quord::Array::st_common;

our @ISA = ('Quord::_::st');
our $imp_data_size = 0;

# Values are kept as given: the type only says how the value was meant.
sub bind_param {
    my ($sth, $param, $value) = @_;
    return Quord::_::db::_disconnected($sth) unless $sth->{array_conn}{open};
    return Quor::set_err($sth, 1, "no such parameter: $param", '07009')
        unless $param =~ /\A[0-9]+\z/ && $param >= 1 && $param <= $sth->{array_plan}{params};
    $sth->{array_bound}[ $param - 1 ] = $value;
    return 1;
}

# The constraint a row breaks beside the other rows of its table, if any.
sub _violation {
    my ($table, $row, $others) = @_;
    my $columns = $table->{columns};
    for my $i (0 .. $#$columns) {
        my $column = $columns->[$i];
        return "NOT NULL constraint failed: $column->{name}" if $column->{not_null} && !defined $row->[$i];
        next unless $column->{unique} && defined $row->[$i];
        for my $other (@$others) {
            return "UNIQUE constraint failed: $column->{name}"
                if Quord::Array::_equal($column, $other->[$i], $row->[$i]);
        }
    }
    return;
}

# The rows a WHERE picks.
sub _matching {
    my ($table, $where, $bind) = @_;
    return @{ $table->{rows} } unless $where;
    my $at = Quord::Array::_column_index($table, $where->[0]);
    my $want = Quord::Array::_value($where->[1], $bind);
    return grep { Quord::Array::_equal($table->{columns}[$at], $_->[$at], $want) } @{ $table->{rows} };
}

sub execute {
    my ($sth, @bind) = @_;
    my $plan = $sth->{array_plan};
    my $conn = $sth->{array_conn};
    return Quord::_::db::_disconnected($sth) unless $conn->{open};
    if (!@bind && $plan->{params}) {
        my $bound = $sth->{array_bound} // [];
        @bind = @$bound if @$bound == $plan->{params} && !grep { !exists $bound->[$_] } 0 .. $#$bound;
    }
    return Quor::set_err($sth, 1, sprintf('called with %d bind values when %d are needed',
                                          scalar @bind, $plan->{params}), '07001')
        if @bind != $plan->{params};
    # Values given here stay bound, as if by bind_param, for the next
    # execute without values.
    $sth->{array_bound} = [@bind] if @bind;
    my $tables = $conn->{tables};
    my $name = $plan->{table};

    if ($plan->{op} eq 'create') {
        return Quor::set_err($sth, 1, "table $name already exists", '42S01') if $tables->{$name};
        $tables->{$name} = { columns => $plan->{columns}, rows => [] };
        $sth->{array_affected} = 0;
        return '0E0';
    }

    return _result($sth, [map { [@$_] } @{ $plan->{rows} }]) if $plan->{op} eq 'rows';
    my $table = $tables->{$name}
        or return Quor::set_err($sth, 1, "no such table: $name", '42S02');
    if ($plan->{op} eq 'drop') {
        delete $tables->{$name};
        $sth->{array_affected} = 0;
        return '0E0';
    }
    if ($plan->{op} eq 'insert') {
        my @values = map { Quord::Array::_value($_, \@bind) } @{ $plan->{values} };
        my @row = (undef) x @{ $table->{columns} };
        my @columns = @{ $plan->{columns} // [map { $_->{name} } @{ $table->{columns} }] };
        return Quor::set_err($sth, 1, 'INSERT has ' . @values . ' values for ' . @columns . ' columns', '21S01')
            if @values != @columns;
        for my $i (0 .. $#columns) {
            my $at = Quord::Array::_column_index($table, $columns[$i]);
            return Quor::set_err($sth, 1, "no such column: $columns[$i]", '42S22') unless defined $at;
            $row[$at] = $values[$i];
        }
        if (my $violation = _violation($table, \@row, $table->{rows})) {
            return Quor::set_err($sth, 1, $violation, '23000');
        }
        push @{ $table->{rows} }, \@row;
        $sth->{array_affected} = 1;
        return 1;
    }
    if ($plan->{op} eq 'update') {
        my @set = map { [Quord::Array::_column_index($table, $_->[0]), Quord::Array::_value($_->[1], \@bind)] }
            @{ $plan->{set} };
        my @rows = _matching($table, $plan->{where}, \@bind);
        # Every changed row is checked against the table as it will be, and
        # nothing changes unless all of them pass.
        my %changed = map { my @r = @$_; $r[ $_->[0] ] = $_->[1] for @set; ($_ => \@r) } @rows;
        my @after = map { $changed{$_} // $_ } @{ $table->{rows} };
        for my $row (values %changed) {
            my $violation = _violation($table, $row, [grep { $_ != $row } @after]);
            return Quor::set_err($sth, 1, $violation, '23000') if $violation;
        }
        @$_ = @{ $changed{$_} } for @rows;
        $sth->{array_affected} = @rows;
        return @rows ? scalar @rows : '0E0';
    }
    if ($plan->{op} eq 'delete') {
        my %gone = map { $_ => 1 } _matching($table, $plan->{where}, \@bind);
        @{ $table->{rows} } = grep { !$gone{$_} } @{ $table->{rows} };
        $sth->{array_affected} = keys %gone;
        return %gone ? scalar keys %gone : '0E0';
    }

    my @index = map { Quord::Array::_column_index($table, $_) } @{ $sth->{NAME} };
    my @rows = _matching($table, $plan->{where}, \@bind);
    if (defined(my $order = $plan->{order})) {
        my $at = Quord::Array::_column_index($table, $order);
        my $numeric = $numeric_code{ $table->{columns}[$at]{type} // 0 };
        # NULLs first, as the lowest values.
        @rows = sort {
            my ($x, $y) = ($a->[$at], $b->[$at]);
            !defined $x || !defined $y ? defined $x <=> defined $y : $numeric ? $x <=> $y : $x cmp $y
        } @rows;
        @rows = reverse @rows if $plan->{descending};
    }
    return _result($sth, [map { [@$_[@index]] } @rows]);
}

# Hands out $rows as the statement's result set, for a SELECT and for the
# catalog's made-up statements alike; returns what execute returns.
sub _result {
    my ($sth, $rows) = @_;
    $sth->{array_rows} = $rows;
    $sth->{array_affected} = undef;
    $sth->{array_executed} = 1;
    # A result known to be empty is over already: the statement is not
    # Active, as one whose rows have all been fetched.
    return '0E0' unless @$rows;
    Scalar::Util::weaken($sth->{array_conn}{active}{$sth} = $sth);
    $sth->_set_active(1);
    return scalar @$rows;
}

sub rows {
    my ($sth) = @_;
    return $sth->{array_affected} // $sth->SUPER::rows;
}

# The next row, or nothing at the end (when the statement goes inactive).
sub _next_row {
    my ($sth) = @_;
    unless ($sth->{array_conn}{open}) {
        delete $sth->{array_rows};
        $sth->_set_active(0) if $sth->FETCH('Active');
        Quord::_::db::_disconnected($sth);
        return;
    }
    my $rows = $sth->{array_rows};
    # Asking a statement for rows it can never have is a mistake of the
    # caller's; running out of rows is not.
    my $mistake = $sth->{array_plan}{op} !~ /\A(?:select|rows)\z/ ? 'no result set to fetch from: the statement has no columns'
                : !$sth->{array_executed}           ? 'fetch without execute'
                :                                     undef;
    if ($mistake) {
        Quor::set_err($sth, 1, $mistake, '24000');
        return;
    }
    if (!$rows || !@$rows) {
        $sth->_set_active(0) if $rows;
        delete $sth->{array_rows};
        delete $sth->{array_conn}{active}{$sth};
        return;
    }
    my $row = shift @$rows;
    # The attribute is read straight from the base class, not through the
    # dispatcher: a fetch makes no call on the handle of its own.
    return $row unless Quord::_::common::FETCH($sth, 'ChopBlanks');
    my $types = $sth->{TYPE};
    return [map { defined $row->[$_] && !$binary_code{ $types->[$_] // 0 } ? $row->[$_] =~ s/ +\z//r : $row->[$_] }
            0 .. $#$row];
}

sub finish {
    my ($sth) = @_;
    delete $sth->{array_rows};
    delete $sth->{array_conn}{active}{$sth};
    return $sth->SUPER::finish;
}

package Quord::Array::st;

# Rows through fetch: the row goes into the field buffer array, which
# bound columns are part of.
our @ISA = ('Quord::Array::st_common');
our $imp_data_size = 0;

sub fetch {
    my ($sth) = @_;
    my $row = Quord::Array::st_common::_next_row($sth) or return undef;
    return Quord::_::st::_set_fbav($sth, $row);
}

package Quord::Array::st_rows;

# Rows through fetchrow: the base class builds fetch on top of it.
our @ISA = ('Quord::Array::st_common');
our $imp_data_size = 0;

sub fetchrow {
    my ($sth) = @_;
    my $row = Quord::Array::st_common::_next_row($sth) or return;
    return @$row;
}

1;

__END__

=head1 NAME

Quord::Array - a Quor driver in Perl whose tables are arrays in memory

=head1 SYNOPSIS

    use Quor;

    my $dbh = Quor->connect('quor:Array:dbname=shared', undef, undef, { RaiseError => 1 });
    $dbh->do('CREATE TABLE people (id, name)');
    $dbh->do('INSERT INTO people VALUES (?, ?)', undef, 7, 'Ann');
    $dbh->func('people', [[8, 'Bob'], [9, 'Cy']], 'array_load');

    my $row = $dbh->selectrow_hashref('SELECT id, name FROM people WHERE id = ?', undef, 8);
    print "$row->{name}\n";

    my $other = Quor->connect('quor:Array:dbname=shared');    # the same tables
    print scalar @{ $other->selectall_arrayref('SELECT * FROM people') }, " rows\n";

=head1 DESCRIPTION

A small driver, written in Perl, for tests, examples and trying Quor out
without a database.  Tables live in memory for the life of the process.
It understands exactly these statements (keywords in any case, an optional
trailing C<;>):

    CREATE TABLE t (a [type] [NOT NULL] [PRIMARY KEY|UNIQUE], ...)
    DROP TABLE t
    INSERT INTO t [(a, b, ...)] VALUES (?|literal, ...)
    SELECT *|a, b, ... FROM t [WHERE a = ?|literal] [ORDER BY a [ASC|DESC]]
    UPDATE t SET a = ?|literal, ... [WHERE a = ?|literal]
    DELETE FROM t [WHERE a = ?|literal]

Literals are numbers, C<NULL> and single-quoted strings (C<''> for a
quote).  A column's type is only a name that gives its C<TYPE> code:
values are kept as given, and compared and ordered as numbers when the
type names a number (C<INT>, C<REAL>, C<NUMERIC>, ...), as text otherwise.
C<WHERE> never matches NULL; C<ORDER BY> puts NULLs first.  C<NOT NULL>,
C<PRIMARY KEY> and C<UNIQUE> are enforced (SQLSTATE C<23000>).  Anything
else fails in C<prepare> with SQLSTATE C<42000>; a missing table with
C<42S02>, a missing column with C<42S22>; C<execute> with the wrong number
of values with C<07001>; a call on a disconnected handle with C<08003>.

=head1 DATA SOURCE

C<quor:Array:> gives a private database, gone with its handle.
C<quor:Array:dbname=NAME> gives the database C<NAME>, shared by every
connection to that name in the process; a name holding C<;> is written in
double quotes (C<dbname="a;b">).

=head1 METHODS

The standard methods are described in L<Quor>; these are this driver's own
or differ:

=over 4

=item Quord::Array->driver

The driver handle (made on first use).  Applications use
C<< Quor->install_driver('Array') >> or just L<Quor/connect>.

=item $drh->connect($dbname_part, $user, $password, \%attr)

Called by C<< Quor->connect >>: user and password are ignored.  Fails only
on a malformed data source or an attribute other than C<dbname>.

=item data_sources

C<< Quor->data_sources('Array') >> lists C<quor:Array:dbname=NAME> for each
named database made so far.

=item $dbh->prepare($statement [, \%attr])

Parses the statement and checks its table and columns.
C<< { array_fetchrow => 1 } >> gives a statement class that implements
C<fetchrow> instead of C<fetch>, for testing the base class.

=item $dbh->func($table, \@rows, 'array_load')

Appends rows (each an array of values in column order) to an existing
table in one call; returns the number of rows, or undef on error.

=item table_info, column_info, primary_key_info

The catalog as statement handles with the standard columns (see
L<Quor>): every table has type C<TABLE> and no catalog or schema;
C<DATA_TYPE> is the column's type code (undef when it has no type),
C<TYPE_NAME> the type as declared, C<COLUMN_SIZE> and C<DECIMAL_DIGITS>
the sizes declared with it (C<VARCHAR(20)>, C<DECIMAL(10,2)>), and
C<NULLABLE> 0 for C<NOT NULL> and key columns (there are no defaults or
remarks); C<primary_key_info> lists the
C<PRIMARY KEY> column, if any.  C<tables> returns quoted names such as
C<"people">.

=item $sth->execute(@values), $sth->rows, $sth->fetch, $sth->fetchrow, $sth->finish

As in L<Quor>.  C<rows> is 1 after an C<INSERT>, 0 after C<CREATE>, and for a
C<SELECT> the number of rows found.

=back

=head1 ATTRIBUTES

=over 4

=item AutoCommit

Always on: there are no transactions, and turning it off dies
(C<"Quord::Array has no transactions: AutoCommit stays on">).

=item array_*

Names beginning with C<array_> are kept on the handle as given.

=back

=head1 SEE ALSO

L<Quor>, L<Quord::SQLite>.

=cut
