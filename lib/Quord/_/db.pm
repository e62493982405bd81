package Quord::_::db;

# The base class of drivers' database-handle classes: the methods every
# driver gets without writing them, on top of its prepare and execute.

use strict;
use warnings;

use Carp ();
use Quor ();

our @ISA = ('Quord::_::common');

# The statement (a text, or a handle already prepared) executed with the
# values, or undef when prepare or execute failed and recorded why.  The
# select methods and the bundled drivers' catalog methods use it.
sub _executed {
    my ($dbh, $statement, $attr, @bind) = @_;
    my $sth = ref $statement ? $statement : $dbh->prepare($statement, $attr);
    return $sth && $sth->execute(@bind) ? $sth : undef;
}

sub do {
    my ($dbh, $statement, $attr, @bind) = @_;
    my $sth = $dbh->prepare($statement, $attr) or return undef;
    $sth->execute(@bind) or return undef;
    my $rows = $sth->rows;
    return $rows == 0 ? '0E0' : $rows;
}

sub selectrow_arrayref {
    my ($dbh, $statement, $attr, @bind) = @_;
    my $sth = _executed($dbh, $statement, $attr, @bind) or return undef;
    my $row = $sth->fetch;
    my $copy = $row ? [@$row] : undef;
    $sth->finish;
    return $copy;
}

sub selectrow_array {
    my $row = selectrow_arrayref(@_) or return;
    return wantarray ? @$row : $row->[0];
}

sub selectall_arrayref {
    my ($dbh, $statement, $attr, @bind) = @_;
    my $sth = _executed($dbh, $statement, $attr, @bind) or return undef;
    return $sth->fetchall_arrayref($attr && $attr->{Slice}, $attr && $attr->{MaxRows});
}

sub selectcol_arrayref {
    my ($dbh, $statement, $attr, @bind) = @_;
    my $sth = _executed($dbh, $statement, $attr, @bind) or return undef;
    my @column;
    while (my $row = $sth->fetch) { push @column, $row->[0] }
    return \@column;
}

sub selectall_hashref {
    my ($dbh, $statement, $key_field, $attr, @bind) = @_;
    my $sth = _executed($dbh, $statement, $attr, @bind) or return undef;
    return $sth->fetchall_hashref($key_field);
}

sub selectrow_hashref {
    my ($dbh, $statement, $attr, @bind) = @_;
    my $sth = _executed($dbh, $statement, $attr, @bind) or return undef;
    my $row = $sth->fetchrow_hashref;
    $sth->finish;
    return $row;
}

# Statements are cached in CachedKids, keyed by their text and attributes.
# One still active is finished before it is handed out again.
sub prepare_cached {
    my ($dbh, $statement, $attr, $if_active) = @_;
    my $cache = $dbh->FETCH('CachedKids');
    my $key = join "\0", $statement, Quor::_attr_key($attr);
    if (my $sth = $cache && $cache->{$key}) {
        if ($sth->FETCH('Active')) {
            Carp::carp("prepare_cached($statement) statement handle $sth still active")
                unless $if_active;
            $sth->finish;
        }
        return $sth;
    }
    my $sth = $dbh->prepare($statement, $attr) or return undef;
    # Made only now: a handle left holding even an empty cache is reported
    # when it goes, and a failed prepare (on a disconnected handle, say)
    # caches nothing.
    unless ($cache) {
        $cache = {};
        $dbh->STORE(CachedKids => $cache);
    }
    return $cache->{$key} = $sth;
}

# SQL literals: strings quoted with doubled apostrophes, NULL for undef,
# numbers as they are when the given type is numeric.
sub quote {
    my ($dbh, $value, $type) = @_;
    return 'NULL' unless defined $value;
    return _nul_refused($dbh, 'quote') if index($value, "\0") >= 0;
    return $value if _bare_number($value, $type);
    return "'" . ($value =~ s/'/''/gr) . "'";
}

my %numeric_type = map { $_ => 1 } Quor::SQL_NUMERIC(), Quor::SQL_DECIMAL(), Quor::SQL_INTEGER(),
    Quor::SQL_SMALLINT(), Quor::SQL_FLOAT(), Quor::SQL_REAL(), Quor::SQL_DOUBLE(), Quor::SQL_BIGINT(),
    Quor::SQL_TINYINT();

# Whether quote leaves a defined value bare: the type (a code, or a hash
# with TYPE) is numeric and the value a plain decimal.  "inf", "nan" or
# "0 but true" are numbers to perl, but SQL would read a column name or a
# syntax error.  For drivers that quote texts their own way.
sub _bare_number {
    my ($value, $type) = @_;
    $type = $type->{TYPE} if ref $type eq 'HASH';
    return defined $type && $numeric_type{$type}
        && $value =~ /\A[-+]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][-+]?[0-9]+)?\z/;
}

# A NUL byte ends statement text for every engine, and the core refuses
# text that goes on after one: a quoted value or name holding one could
# only be cut short, so quote and quote_identifier refuse it.
sub _nul_refused {
    my ($dbh, $method) = @_;
    return Quor::set_err($dbh, 1, "$method: the value holds a NUL byte, which statement text cannot carry", '22021');
}

sub quote_identifier {
    my ($dbh, @parts) = @_;
    return _nul_refused($dbh, 'quote_identifier') if grep { defined && index($_, "\0") >= 0 } @parts;
    return join '.', map { '"' . s/"/""/gr . '"' } grep { defined } @parts;
}

sub disconnect { $_[0]->_set_active(0); return 1 }

# A connection dropped while still connected is disconnected quietly.
sub DESTROY {
    my ($dbh) = @_;
    $dbh->disconnect if ${^GLOBAL_PHASE} ne 'DESTRUCT' && $dbh->FETCH('Active');
    return;
}

# Turns AutoCommit off until the next commit or rollback.  A driver that
# refuses has recorded why, and this call reports it.
sub begin_work {
    my ($dbh) = @_;
    return _disconnected($dbh) unless $dbh->FETCH('Active');
    return Quor::set_err($dbh, 1, 'Already in a transaction', '25000') unless $dbh->FETCH('AutoCommit');
    $dbh->STORE(AutoCommit => 0);
    return undef if $dbh->FETCH('AutoCommit');
    $dbh->STORE(private_quor_begun_work => 1);
    return 1;
}
sub commit   { return _end_transaction($_[0], 'commit') }
sub rollback { return _end_transaction($_[0], 'rollback') }

# A driver without transactions has nothing to end; but a disconnected
# handle must not report a commit as done.
sub _end_transaction {
    my ($dbh, $method) = @_;
    return _disconnected($dbh) unless $dbh->FETCH('Active');
    Carp::carp("$method ineffective with AutoCommit enabled") if $dbh->FETCH('AutoCommit');
    return 1;
}

sub _disconnected { return Quor::set_err($_[0], 1, 'database handle is disconnected', '08003') }
sub ping     { return $_[0]->FETCH('Active') ? 1 : 0 }

# Catalog methods every driver gets from its own table_info and
# primary_key_info.

# Table names as quote_identifier makes them, schema first when there is one.
sub tables {
    my ($dbh, @args) = @_;
    my $sth = $dbh->table_info(@args) or return;
    my @names;
    while (my $row = $sth->fetchrow_hashref('NAME_uc')) {
        push @names, $dbh->quote_identifier(grep { defined && length } @$row{qw(TABLE_SCHEM TABLE_NAME)});
    }
    return @names;
}

# The primary key's column names, in key order.
sub primary_key {
    my ($dbh, @args) = @_;
    my $sth = $dbh->primary_key_info(@args) or return;
    my @key;
    while (my $row = $sth->fetchrow_hashref('NAME_uc')) { push @key, [$row->{KEY_SEQ}, $row->{COLUMN_NAME}] }
    return map { $_->[1] } sort { $a->[0] <=> $b->[0] } @key;
}

sub primary_key_info { return Quor::set_err($_[0], 1, 'primary_key_info not supported by this driver', 'IM001') }
sub foreign_key_info { return Quor::set_err($_[0], 1, 'foreign_key_info not supported by this driver', 'IM001') }
sub statistics_info  { return Quor::set_err($_[0], 1, 'statistics_info not supported by this driver', 'IM001') }

# The columns of column_info's, foreign_key_info's and statistics_info's
# rows, in their standard order, for drivers that build the rows
# themselves.  A driver's own columns may follow column_info's.
our @column_info_columns = qw(
    TABLE_CAT TABLE_SCHEM TABLE_NAME COLUMN_NAME DATA_TYPE TYPE_NAME COLUMN_SIZE BUFFER_LENGTH
    DECIMAL_DIGITS NUM_PREC_RADIX NULLABLE REMARKS COLUMN_DEF SQL_DATA_TYPE SQL_DATETIME_SUB
    CHAR_OCTET_LENGTH ORDINAL_POSITION IS_NULLABLE);
our @foreign_key_columns = qw(
    UK_TABLE_CAT UK_TABLE_SCHEM UK_TABLE_NAME UK_COLUMN_NAME FK_TABLE_CAT FK_TABLE_SCHEM FK_TABLE_NAME
    FK_COLUMN_NAME ORDINAL_POSITION UPDATE_RULE DELETE_RULE FK_NAME UK_NAME DEFERABILITY UNIQUE_OR_PRIMARY);
our @statistics_columns = qw(
    TABLE_CAT TABLE_SCHEM TABLE_NAME NON_UNIQUE INDEX_QUALIFIER INDEX_NAME TYPE ORDINAL_POSITION
    COLUMN_NAME ASC_OR_DESC CARDINALITY PAGES FILTER_CONDITION);

# What column_info derives from DATA_TYPE: the date and time types share
# SQL_DATA_TYPE 9 (SQL_DATETIME) and tell themselves apart by
# SQL_DATETIME_SUB; numbers, exact or not, give their COLUMN_SIZE in
# decimal digits, as the statements' PRECISION does.
my %datetime_sub = (9 => 1, 91 => 1, 10 => 2, 92 => 2, 11 => 3, 93 => 3);
my %radix = map { $_ => 10 } -6, -5, 2, 3, 4, 5, 6, 7, 8;

# NUM_PREC_RADIX, SQL_DATA_TYPE, SQL_DATETIME_SUB of a DATA_TYPE.
sub _column_codes {
    my ($code) = @_;
    return (undef, undef, undef) unless defined $code;
    return ($radix{$code}, $datetime_sub{$code} ? 9 : $code, $datetime_sub{$code});
}

# The same as SQL over the expression $code that gives DATA_TYPE in a
# driver's catalog query: a hash of the three columns' expressions.
sub _column_codes_sql {
    my ($code) = @_;
    my $when = sub {
        my ($map) = @_;
        my %by_value;
        push @{ $by_value{ $map->{$_} } }, $_ for sort { $a <=> $b } keys %$map;
        return join ' ', map { "WHEN $code IN (" . join(', ', @{ $by_value{$_} }) . ") THEN $_" } sort keys %by_value;
    };
    return (NUM_PREC_RADIX   => 'CASE ' . $when->(\%radix) . ' END',
            SQL_DATA_TYPE    => 'CASE ' . $when->({ map { $_ => 9 } keys %datetime_sub }) . " ELSE $code END",
            SQL_DATETIME_SUB => 'CASE ' . $when->(\%datetime_sub) . ' END');
}

# The columns of type_info_all's rows, in their standard order.
my @type_info_columns = qw(
    TYPE_NAME DATA_TYPE COLUMN_SIZE LITERAL_PREFIX LITERAL_SUFFIX CREATE_PARAMS NULLABLE
    CASE_SENSITIVE SEARCHABLE UNSIGNED_ATTRIBUTE FIXED_PREC_SCALE AUTO_UNIQUE_VALUE LOCAL_TYPE_NAME
    MINIMUM_SCALE MAXIMUM_SCALE SQL_DATA_TYPE SQL_DATETIME_SUB NUM_PREC_RADIX INTERVAL_PRECISION
);

# A driver's own hook in its implementor class, or undef: the handle
# here is the inner one, whose methods are the interface's.
sub _hook {
    my ($dbh, $name) = @_;
    my $class = $dbh->FETCH('ImplementorClass') or return undef;
    return $class->can($name);
}

# [ { column name => index }, row, row, ... ]: the types the driver
# describes with _type_info_rows (each row an array in the order above),
# the closest match first within each SQL type code.
sub type_info_all {
    my ($dbh) = @_;
    my $rows = _hook($dbh, '_type_info_rows');
    my $i = 0;
    return [ { map { $_ => $i++ } @type_info_columns }, $rows ? map { [@$_] } $rows->($dbh) : () ];
}

# The rows of type_info_all for one SQL type code (SQL_ALL_TYPES, 0: all),
# as hashes; given several codes, those of the first that has any.
sub type_info {
    my ($dbh, $type) = @_;
    my ($index, @rows) = @{ $dbh->type_info_all };
    for my $code (ref $type eq 'ARRAY' ? @$type : $type // Quor::SQL_ALL_TYPES()) {
        my @match = grep { !$code || ($_->[ $index->{DATA_TYPE} ] // 0) == $code } @rows;
        next unless @match;
        my @hashes = map { my $row = $_; +{ map { $_ => $row->[ $index->{$_} ] } keys %$index } } @match;
        return wantarray ? @hashes : $hashes[0];
    }
    return;
}

# get_info's answers every driver shares; a driver's _get_info_values
# gives its own and overrides these.  A code reference is called with the
# handle.
my %common_info = (
    6   => sub { $_[0]->FETCH('ImplementorClass') =~ s/::db\z//r },                  # SQL_DRIVER_NAME
    7   => sub { my $c = $_[0]->FETCH('ImplementorClass') =~ s/::db\z//r; no strict 'refs'; ${"${c}::VERSION"} },
    14  => '\\',                     # SQL_SEARCH_PATTERN_ESCAPE
    25  => sub { $_[0]->FETCH('ReadOnly') ? 'Y' : 'N' },                              # SQL_DATA_SOURCE_READ_ONLY
    29  => '"',                       # SQL_IDENTIFIER_QUOTE_CHAR
    39  => 'schema',                  # SQL_SCHEMA_TERM
    41  => '.',                       # SQL_CATALOG_NAME_SEPARATOR
    45  => 'table',                   # SQL_TABLE_TERM
    47  => sub { $_[0]->FETCH('Username') },                                          # SQL_USER_NAME
);

# One answer of the standard (ODBC) information types, by number or by
# its constant (use Quor qw(:sql_info)); undef for one the driver does not
# answer.
sub get_info {
    my ($dbh, $type) = @_;
    return undef unless defined $type && $type =~ /\A[0-9]+\z/;
    my $own = _hook($dbh, '_get_info_values');
    my %info = (%common_info, $own ? %{ $own->($dbh) } : ());
    my $value = $info{$type};
    return ref $value eq 'CODE' ? $value->($dbh) : $value;
}

sub last_insert_id { return Quor::set_err($_[0], 1, 'last_insert_id not supported by this driver', 'IM001') }
sub table_info     { return Quor::set_err($_[0], 1, 'table_info not supported by this driver', 'IM001') }
sub column_info    { return Quor::set_err($_[0], 1, 'column_info not supported by this driver', 'IM001') }

1;

__END__

=head1 NAME

Quord::_::db - the base class of a driver's database-handle class

=head1 DESCRIPTION

A driver's class C<Quord::Name::db> inherits from this class (and from
L<Quord::_::common> through it).  A driver writes C<prepare>; this class
builds the other database methods on top of it and of the statement's
C<execute> and C<fetch>, and a driver overrides any of them it can do
better or must do otherwise (a call in one round trip, its own quoting,
transactions).  What each method means to an application is in
L<Quor/DATABASE HANDLE METHODS>; here is what the base does.

=head1 METHODS

=head2 Written by the driver

=over 4

=item prepare($statement [, \%attr])

Makes the statement handle with C<< Quor::_new_sth($dbh, { Statement =>
$statement }) >>, prepares it, and returns it; or records the error and
returns nothing.

=back

=head2 Statements in one call

=over 4

=item do($statement [, \%attr [, @bind_values]])

C<prepare>, C<execute>, and the statement's C<rows>, C<'0E0'> for none.

=item selectrow_array, selectrow_arrayref, selectrow_hashref, selectall_arrayref, selectall_hashref, selectcol_arrayref

Take a statement text, which they prepare, or a statement handle; execute
it with the bind values and fetch through the statement's own methods.
The C<selectrow_*> methods finish the statement after the first row.

=item prepare_cached($statement [, \%attr [, $if_active]])

Keeps statements in the handle's C<CachedKids>, keyed by text and
attributes, and finishes one still active before handing it out again
(with a warning unless C<$if_active>).

=back

=head2 Quoting

=over 4

=item quote($value [, $type]), quote_identifier(@parts)

Standard SQL quoting: values in apostrophes, doubled inside; C<NULL> for
undef; a value of a numeric type bare only when it is a plain decimal
number (C<inf>, C<nan>, C<0 but true> are quoted).  Identifiers in double
quotes, joined with dots.  A driver whose database quotes otherwise
overrides them; one that quotes only texts its own way keeps numbers as
the base does with C<< Quord::_::db::_bare_number($value, $type) >>,
true when C<quote> would leave C<$value> bare.

=back

=head2 Connection and transactions

=over 4

=item disconnect

Switches C<Active> off.  A driver overrides it to close its connection and
then calls C<< $dbh->SUPER::disconnect >> or switches C<Active> off itself.

=item DESTROY

Disconnects a handle still active, quietly (not during global
destruction).

=item ping

True while the handle is active.  A driver that can ask its database
overrides it.

=item begin_work, commit, rollback

C<begin_work> stores C<AutoCommit> off, which the driver's C<STORE> must
take, or refuse (the handle is then left as it was and C<begin_work>
fails).  C<commit> and C<rollback> here serve a driver without
transactions: they fail on a disconnected handle and warn
C<"commit ineffective with AutoCommit enabled">; a driver with transactions
writes its own.  Quor itself switches C<AutoCommit> back on after a
transaction that C<begin_work> started, once the driver has ended it.

=back

=head2 The catalog

=over 4

=item table_info, column_info, primary_key_info, foreign_key_info, statistics_info, last_insert_id

Record C<IM001> ("not supported by this driver") until the driver writes
them.  All but the last return an executed statement whose columns are
named as L<Quor/DATABASE HANDLE METHODS> lists them.
C<@Quord::_::db::column_info_columns>, C<@Quord::_::db::foreign_key_columns>
and C<@Quord::_::db::statistics_columns> hold the standard columns of
C<column_info>, C<foreign_key_info> and C<statistics_info>, in order, for a
driver that builds the rows itself; a driver's own columns of
C<column_info> follow the standard ones.  C<Quord::_::db::_column_codes($code)>
gives C<NUM_PREC_RADIX>, C<SQL_DATA_TYPE> and C<SQL_DATETIME_SUB> for a
C<DATA_TYPE>; C<Quord::_::db::_column_codes_sql($expression)> the same
as SQL expressions over the one that gives C<DATA_TYPE>, by column name.

=item type_info_all, type_info($type_or_types)

Built on the driver's C<_type_info_rows>, which returns the types as
array references in the standard column order (C<TYPE_NAME>,
C<DATA_TYPE>, C<COLUMN_SIZE>, C<LITERAL_PREFIX>, C<LITERAL_SUFFIX>,
C<CREATE_PARAMS>, C<NULLABLE>, C<CASE_SENSITIVE>, C<SEARCHABLE>,
C<UNSIGNED_ATTRIBUTE>, C<FIXED_PREC_SCALE>, C<AUTO_UNIQUE_VALUE>,
C<LOCAL_TYPE_NAME>, C<MINIMUM_SCALE>, C<MAXIMUM_SCALE>, C<SQL_DATA_TYPE>,
C<SQL_DATETIME_SUB>, C<NUM_PREC_RADIX>, C<INTERVAL_PRECISION>), the best
match first within each type code.  Without it the driver has no types.

=item get_info($info_type)

Answers the information types every driver shares (the driver's name and
version, the quote and separator characters, the terms, the user) and
those the driver's C<_get_info_values> gives: a hash of type numbers to
values, or to code references called with the handle.

=item tables, primary_key

Built on the driver's C<table_info> and C<primary_key_info>: the tables'
names made with C<quote_identifier>, schema first, and the key's column
names in key order.

=back

=head1 SEE ALSO

L<Quor::DriverGuide>, L<Quord::_::common>, L<Quord::_::dr>, L<Quord::_::st>.

=cut
