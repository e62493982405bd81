package Quord::Array;

# A driver written in Perl whose tables are Perl arrays of rows: for tests,
# examples and trying Quor out without a database.  It understands
#
#   CREATE TABLE t (a, b, ...)
#   INSERT INTO t [(a, b, ...)] VALUES (?|literal, ...)
#   SELECT *|a, b, ... FROM t [WHERE a = ?|literal]
#
# Data source: quor:Array: for a private database, quor:Array:dbname=NAME
# for one shared by every connection to NAME in the process.  Prepare with
# { array_fetchrow => 1 } for a statement class that implements fetchrow
# instead of fetch.

use strict;
use warnings;

use Carp ();
use Quor ();

our $VERSION = '1.02';

my %databases;
my $drh;

sub driver {
    return $drh //= Quor::_new_drh('Quord::Array::dr', { Name => 'Array', Version => $VERSION });
}

my $name    = qr/[A-Za-z_]\w*/;
my $literal = qr/'(?:[^']|'')*'|-?\d+(?:\.\d+)?|NULL|\?/i;

sub _value {
    my ($text, $bind) = @_;
    return shift @$bind if $text eq '?';
    return undef if uc $text eq 'NULL';
    return $text =~ /\A'(.*)'\z/s ? $1 =~ s/''/'/gr : $text;
}

# The statement as a plan, or nothing when it is not understood.
sub _parse {
    my ($sql) = @_;
    $sql =~ s/\A\s+|\s*;?\s*\z//g;
    if ($sql =~ /\ACREATE\s+TABLE\s+($name)\s*\(\s*($name(?:\s*,\s*$name)*)\s*\)\z/i) {
        return { op => 'create', table => $1, columns => [split /\s*,\s*/, $2], params => 0 };
    }
    if ($sql =~ /\AINSERT\s+INTO\s+($name)\s*(?:\(\s*($name(?:\s*,\s*$name)*)\s*\)\s*)?VALUES\s*\(\s*((?:$literal)(?:\s*,\s*(?:$literal))*)\s*\)\z/i) {
        my ($table, $cols, $vals) = ($1, $2, $3);
        my @values = $vals =~ /($literal)/g;
        return { op => 'insert', table => $table, columns => $cols ? [split /\s*,\s*/, $cols] : undef,
                 values => \@values, params => scalar grep { $_ eq '?' } @values };
    }
    if ($sql =~ /\ASELECT\s+(\*|$name(?:\s*,\s*$name)*)\s+FROM\s+($name)(?:\s+WHERE\s+($name)\s*=\s*($literal))?\z/i) {
        my ($cols, $table, $wcol, $wval) = ($1, $2, $3, $4);
        return { op => 'select', table => $table, columns => $cols eq '*' ? undef : [split /\s*,\s*/, $cols],
                 where => defined $wcol ? [$wcol, $wval] : undef, params => defined $wval && $wval eq '?' ? 1 : 0 };
    }
    return;
}

sub _column_index {
    my ($table, $column) = @_;
    for my $i (0 .. $#{ $table->{columns} }) {
        return $i if lc $table->{columns}[$i] eq lc $column;
    }
    return;
}

package Quord::Array::dr;

our @ISA = ('Quord::_::dr');
our $imp_data_size = 0;

sub connect {
    my ($drh, $dsn, $user, $password, $attr) = @_;
    my ($pairs, $problem) = Quor::_dsn_pairs($dsn // '');
    return Quor::set_err($drh, 1, $problem, '08001') unless $pairs;
    my %opt = map { @$_ } @$pairs;
    my $tables = defined $opt{dbname} ? ($databases{ $opt{dbname} } //= {}) : {};
    my ($dbh, $inner) = Quor::_new_dbh($drh, { Name => $dsn // '', AutoCommit => 1 });
    $inner->{array_tables} = $tables;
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

sub prepare {
    my ($dbh, $statement, $attr) = @_;
    my $plan = Quord::Array::_parse($statement)
        or return Quor::set_err($dbh, 1, "syntax error in '$statement'", '42000');
    my $tables = $dbh->{array_tables};
    my $table = $tables->{ $plan->{table} };
    return Quor::set_err($dbh, 1, "no such table: $plan->{table}", '42S02')
        if !$table && $plan->{op} ne 'create';

    my @names;
    if ($plan->{op} eq 'select') {
        @names = @{ $plan->{columns} // $table->{columns} };
        for my $column (@names, $plan->{where} ? $plan->{where}[0] : ()) {
            return Quor::set_err($dbh, 1, "no such column: $column", '42S22')
                unless defined Quord::Array::_column_index($table, $column);
        }
    }

    my $class = $attr && $attr->{array_fetchrow} ? 'Quord::Array::st_rows' : undef;
    my ($sth, $inner) = Quor::_new_sth($dbh, { Statement => $statement, NAME => \@names }, undef, $class);
    $inner->{array_plan} = $plan;
    $inner->{array_tables} = $tables;
    $sth->STORE(NUM_OF_PARAMS => $plan->{params});
    $sth->STORE(NUM_OF_FIELDS => scalar @names) if @names;
    return $sth;
}

# Catalog information as statements over rows made here: there is one
# schema-less catalog, every column is untyped, and no table has a key.
sub _rows_sth {
    my ($dbh, $what, $names, $rows) = @_;
    my ($sth, $inner) = Quor::_new_sth($dbh, { Statement => $what, NAME => $names });
    $inner->{array_plan} = { op => 'rows', rows => $rows, params => 0 };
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

sub table_info {
    my ($dbh, $catalog, $schema, $table, $type) = @_;
    my $match = _like($table);
    my @types = map { uc s/\A\s*'?|'?\s*\z//gr } split /,/, $type // '';
    my @rows;
    @rows = map { [undef, undef, $_, 'TABLE', undef] } grep { /$match/ } sort keys %{ $dbh->{array_tables} }
        if !@types || grep { $_ eq 'TABLE' } @types;
    return _rows_sth($dbh, 'table_info', [qw(TABLE_CAT TABLE_SCHEM TABLE_NAME TABLE_TYPE REMARKS)], \@rows);
}

sub column_info {
    my ($dbh, $catalog, $schema, $table, $column) = @_;
    my ($tmatch, $cmatch) = (_like($table), _like($column));
    my @rows;
    for my $name (grep { /$tmatch/ } sort keys %{ $dbh->{array_tables} }) {
        my $columns = $dbh->{array_tables}{$name}{columns};
        push @rows, map { [undef, undef, $name, $columns->[$_], undef, undef, 1, undef, $_ + 1] }
                    grep { $columns->[$_] =~ /$cmatch/ } 0 .. $#$columns;
    }
    return _rows_sth($dbh, 'column_info', [qw(TABLE_CAT TABLE_SCHEM TABLE_NAME COLUMN_NAME DATA_TYPE
                                              TYPE_NAME NULLABLE COLUMN_DEF ORDINAL_POSITION)], \@rows);
}

sub primary_key_info {
    my ($dbh, $catalog, $schema, $table) = @_;
    return Quor::set_err($dbh, 1, 'primary_key_info needs a table name', 'HY009') unless defined $table;
    return _rows_sth($dbh, 'primary_key_info',
                     [qw(TABLE_CAT TABLE_SCHEM TABLE_NAME COLUMN_NAME KEY_SEQ PK_NAME)], []);
}

# Loads rows into a table in one call: $dbh->func('t', \@rows, 'array_load').
# It runs prepare and execute on this same handle, nested inside this call.
sub array_load {
    my ($dbh, $table, $rows) = @_;
    my $columns = $dbh->{array_tables}{$table}
        or return Quor::set_err($dbh, 1, "no such table: $table", '42S02');
    my $marks = join ', ', ('?') x @{ $columns->{columns} };
    my $sth = $dbh->prepare("INSERT INTO $table VALUES ($marks)") or return undef;
    $sth->execute(@$_) or return undef for @$rows;
    return scalar @$rows;
}

package Quord::Array::st_common;

our @ISA = ('Quord::_::st');
our $imp_data_size = 0;

sub execute {
    my ($sth, @bind) = @_;
    my $plan = $sth->{array_plan};
    return Quor::set_err($sth, 1, sprintf('called with %d bind values when %d are needed',
                                          scalar @bind, $plan->{params}), '07001')
        if @bind != $plan->{params};
    my $tables = $sth->{array_tables};

    if ($plan->{op} eq 'create') {
        return Quor::set_err($sth, 1, "table $plan->{table} already exists", '42S01')
            if $tables->{ $plan->{table} };
        $tables->{ $plan->{table} } = { columns => $plan->{columns}, rows => [] };
        $sth->{array_affected} = 0;
        return '0E0';
    }

    if ($plan->{op} eq 'rows') {
        $sth->{array_rows} = [map { [@$_] } @{ $plan->{rows} }];
        $sth->{array_affected} = undef;
        $sth->_set_active(1);
        return @{ $plan->{rows} } ? scalar @{ $plan->{rows} } : '0E0';
    }
    my $table = $tables->{ $plan->{table} }
        or return Quor::set_err($sth, 1, "no such table: $plan->{table}", '42S02');
    if ($plan->{op} eq 'insert') {
        my @values = map { Quord::Array::_value($_, \@bind) } @{ $plan->{values} };
        my @row = (undef) x @{ $table->{columns} };
        my @columns = @{ $plan->{columns} // $table->{columns} };
        return Quor::set_err($sth, 1, 'INSERT has ' . @values . ' values for ' . @columns . ' columns', '21S01')
            if @values != @columns;
        for my $i (0 .. $#columns) {
            my $at = Quord::Array::_column_index($table, $columns[$i]);
            return Quor::set_err($sth, 1, "no such column: $columns[$i]", '42S22') unless defined $at;
            $row[$at] = $values[$i];
        }
        push @{ $table->{rows} }, \@row;
        $sth->{array_affected} = 1;
        return 1;
    }

    my @index = map { Quord::Array::_column_index($table, $_) } @{ $sth->{NAME} };
    my @rows = @{ $table->{rows} };
    if (my $where = $plan->{where}) {
        my $at = Quord::Array::_column_index($table, $where->[0]);
        my $want = Quord::Array::_value($where->[1], \@bind);
        @rows = grep { defined $_->[$at] && defined $want && $_->[$at] eq $want } @rows;
    }
    $sth->{array_rows} = [map { [@$_[@index]] } @rows];
    $sth->{array_affected} = undef;
    $sth->_set_active(1);
    return @rows ? scalar @rows : '0E0';
}

sub rows {
    my ($sth) = @_;
    return $sth->{array_affected} // $sth->SUPER::rows;
}

# The next row, or nothing at the end (when the statement goes inactive).
sub _next_row {
    my ($sth) = @_;
    my $rows = $sth->{array_rows};
    if (!$rows || !@$rows) {
        $sth->_set_active(0) if $rows;
        delete $sth->{array_rows};
        return;
    }
    return shift @$rows;
}

sub finish {
    my ($sth) = @_;
    delete $sth->{array_rows};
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

    CREATE TABLE t (a, b, ...)
    INSERT INTO t [(a, b, ...)] VALUES (?|literal, ...)
    SELECT *|a, b, ... FROM t [WHERE a = ?|literal]

Literals are numbers, C<NULL> and single-quoted strings (C<''> for a
quote).  Columns have no types or constraints; C<WHERE> compares as text
and never matches NULL.  Anything else fails in C<prepare> with SQLSTATE
C<42000>; a missing table with C<42S02>, a missing column with C<42S22>;
C<execute> with the wrong number of values with C<07001>.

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
on a malformed data source.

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
L<Quor>): every table has type C<TABLE>, no catalog or schema, untyped
columns (C<DATA_TYPE> undef, C<NULLABLE> 1), and no primary key, so
C<primary_key_info> has no rows and C<primary_key> returns nothing.
C<tables> returns quoted names such as C<"people">.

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
