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
my $drh;

# A new thread makes a driver handle of its own: the copy of this one is
# inert there.
sub CLONE { undef $drh; return }

sub driver {
    return $drh //= Quor::_new_drh('Quord::Array::dr', { Name => 'Array', Version => $VERSION });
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
    [BIGINT => -5], [SMALLINT => 5], [INT => 4], [CHAR => 12], [TEXT => 12], [CLOB => -1],
    [BLOB => -4], [BINARY => -3], [DOUBLE => 8], [FLOAT => 6], [REAL => 7], [NUMERIC => 2], [DECIMAL => 3],
);
my %numeric_code = map { $_ => 1 } -5, 2 .. 8;
my %binary_code  = map { $_ => 1 } -2, -3, -4;

# A column definition: its name, SQL type code (undef with no type) and
# constraints.
sub _column {
    my ($def) = @_;
    my ($column, $rest) = $def =~ /\A($name)\s*(.*)\z/s or return;
    my %column = (name => $column);
    $column{not_null} = 1 if $rest =~ s/\bNOT\s+NULL\b//i;
    $column{unique} = 1 if $rest =~ s/\b(?:PRIMARY\s+KEY|UNIQUE)\b//i;
    $column{not_null} = 1 if $column{unique} && $def =~ /\bPRIMARY\s+KEY\b/i;
    for my $pair (@type_codes) {
        next unless $rest =~ /$pair->[0]/i;
        $column{type} = $pair->[1];
        last;
    }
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
    my %opt;
    for my $pair (grep { /\S/ } split /;/, $dsn // '') {
        my ($key, $value) = $pair =~ /\A\s*(\w+)\s*=\s*(.*?)\s*\z/
            or return Quor::set_err($drh, 1, "malformed data source element '$pair'", '08001');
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

sub _disconnected { return Quor::set_err($_[0], 1, 'database handle is disconnected', '08003') }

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
    return _disconnected($dbh) unless $conn->{open};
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

sub commit   { return $_[0]{array_conn}{open} ? $_[0]->SUPER::commit : _disconnected($_[0]) }
sub rollback { return $_[0]{array_conn}{open} ? $_[0]->SUPER::rollback : _disconnected($_[0]) }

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

sub _disconnected { return Quord::Array::db::_disconnected(@_) }

# Values are kept as given: the type only says how the value was meant.
sub bind_param {
    my ($sth, $param, $value) = @_;
    return _disconnected($sth) unless $sth->{array_conn}{open};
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
    return _disconnected($sth) unless $conn->{open};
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
    $sth->{array_rows} = [map { [@$_[@index]] } @rows];
    $sth->{array_affected} = undef;
    $sth->{array_executed} = 1;
    # A result known to be empty is over already: the statement is not
    # Active, as one whose rows have all been fetched.
    return '0E0' unless @rows;
    Scalar::Util::weaken($conn->{active}{$sth} = $sth);
    $sth->_set_active(1);
    return scalar @rows;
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
        _disconnected($sth);
        return;
    }
    my $rows = $sth->{array_rows};
    # Asking a statement for rows it can never have is a mistake of the
    # caller's; running out of rows is not.
    my $mistake = $sth->{array_plan}{op} ne 'select' ? 'no result set to fetch from: the statement has no columns'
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
