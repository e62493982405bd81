package Quord::_::st;

# The base class of drivers' statement-handle classes.  The row methods
# (fetch, fetchrow, fetchrow_array, bind_col, ...) are compiled and
# registered when Quor loads; the rest of what a statement offers is here,
# on top of the driver's fetch or fetchrow.

use strict;
use warnings;

use Quor ();

our @ISA = ('Quord::_::common');

sub finish { $_[0]->_set_active(0); return 1 }

sub bind_param { return Quor::set_err($_[0], 1, 'bind_param not supported by this driver', 'IM001') }
sub cancel     { return Quor::set_err($_[0], 1, 'cancel not supported by this driver', 'IM001') }

# Column names in other cases and as hashes, computed from NAME once and
# then served from the handle's own hash.
my %name_forms = (
    NAME_lc      => sub { [map { lc } @{ $_[0] }] },
    NAME_uc      => sub { [map { uc } @{ $_[0] }] },
    NAME_hash    => sub { my $i = 0; +{ map { $_ => $i++ } @{ $_[0] } } },
    NAME_lc_hash => sub { my $i = 0; +{ map { lc($_) => $i++ } @{ $_[0] } } },
    NAME_uc_hash => sub { my $i = 0; +{ map { uc($_) => $i++ } @{ $_[0] } } },
);

sub FETCH {
    my ($sth, $key) = @_;
    if (my $form = $name_forms{$key}) {
        my $names = $sth->FETCH('NAME') or return undef;
        return $sth->{$key} = $form->($names);
    }
    return Quord::_::common::FETCH($sth, $key);
}

sub fetchrow_hashref {
    my ($sth, $name_attr) = @_;
    my $row = $sth->fetch or return undef;
    my %h;
    @h{ @{ $sth->FETCH($name_attr // 'NAME') } } = @$row;
    return \%h;
}

# One execute per tuple the code hands out (an array reference, or undef
# at the end); returns the number of tuples executed, or undef if any
# failed, with each tuple's answer in @$status: its execute's return
# value, or [err, errstr, state].
sub execute_for_fetch {
    my ($sth, $fetch, $status) = @_;
    return Quor::set_err($sth, 1, 'execute_for_fetch: the first argument must be a code reference', 'HY009')
        unless ref $fetch eq 'CODE';
    return Quor::set_err($sth, 1, 'execute_for_fetch: the tuple status must be an array reference', 'HY009')
        if defined $status && ref $status ne 'ARRAY';
    @$status = () if $status;
    my $tuples = 0;
    my @failure;
    while (defined(my $tuple = $fetch->())) {
        ++$tuples;
        my $rc = $sth->execute(ref $tuple eq 'ARRAY' ? @$tuple : $tuple);
        @failure = ($sth->err, $sth->errstr, $sth->state) unless $rc;
        push @$status, $rc ? $rc : [@failure] if $status;
    }
    # Each execute clears the error state: a failure followed by tuples
    # that went well must still be reported by this call.
    return $tuples || '0E0' unless @failure;
    Quor::set_err($sth, $failure[0], $failure[1], length($failure[2] // '') == 5 ? $failure[2] : undef);
    return undef;
}

# The columns bind_param_array gave, in placeholder order, for an
# execute_array called without any.
sub _param_array_columns {
    my ($sth) = @_;
    my $arrays = $sth->{ParamArrays} or return;
    my @numbers = sort { $a <=> $b } keys %$arrays;
    return map { $arrays->{$_} } @numbers;
}

# execute_for_fetch over the tuples of the arrays (a column that is not an
# array gives its one value to every tuple), of the arrays bind_param_array
# bound when none are given, or of ArrayTupleFetch: a code reference or a
# statement handle whose rows are the tuples.
sub execute_array {
    my ($sth, $attr, @columns) = @_;
    $attr //= {};
    my $fetch = $attr->{ArrayTupleFetch};
    if (!$fetch) {
        @columns = _param_array_columns($sth) unless @columns;
        my $tuples = 0;
        for (@columns) { $tuples = @$_ if ref $_ eq 'ARRAY' && @$_ > $tuples }
        my $next = 0;
        $fetch = sub {
            return undef if $next >= $tuples;
            my $t = $next++;
            return [map { ref $_ eq 'ARRAY' ? $_->[$t] : $_ } @columns];
        };
    } elsif (ref $fetch ne 'CODE') {
        my $source = $fetch;
        $fetch = sub { $source->fetchrow_arrayref };
    }
    return $sth->execute_for_fetch($fetch, $attr->{ArrayTupleStatus});
}

# The arrays (or single values) execute_array takes when it is given none,
# by placeholder number; kept in ParamArrays.
sub bind_param_array {
    my ($sth, $param, $values, $type) = @_;
    my $params = $sth->FETCH('NUM_OF_PARAMS') // 0;
    return Quor::set_err($sth, 1, "bind_param_array: placeholder '" . ($param // 'undef')
                                  . "' is not a number from 1 to $params", 'HY093')
        unless defined $param && $param =~ /\A[1-9][0-9]*\z/ && (!$params || $param <= $params);
    return Quor::set_err($sth, 1, 'bind_param_array: the values must be an array reference or a single value', 'HY009')
        if ref $values && ref $values ne 'ARRAY';
    ($sth->{ParamArrays} //= {})->{$param} = $values;
    return 1;
}

# Output parameters: none of the bundled engines has them.  A driver
# whose engine does (stored procedures' OUT arguments) writes its own.
sub bind_param_inout {
    my ($sth) = @_;
    my $driver = $sth->FETCH('ImplementorClass') =~ s/::st\z//r;
    return Quor::set_err($sth, 1, "bind_param_inout: $driver has no output parameters; "
                                  . 'read results with a SELECT (or RETURNING) instead', 'IM001');
}

# Statements that return one result set: there is never another.  A
# driver whose engine can return several writes its own.
sub more_results { return '' }

# A statement dropped with rows still pending (a loop left early) is
# finished quietly; only a driver that keeps it active regardless is
# reported when the handle is cleared.  finish is a call like any other and
# clears the error state the statement shares with its database handle:
# the error that made a die unwind past this statement must survive it.
sub DESTROY {
    my ($sth) = @_;
    return if ${^GLOBAL_PHASE} eq 'DESTRUCT' || !$sth->FETCH('Active');
    local ($@, $!, $?);
    my @error = grep { ref eq 'SCALAR' || ref eq 'REF' } @{$sth}{qw(Err Errstr State)};
    my @kept = map { $$_ } @error;
    eval { $sth->finish };
    $$_ = shift @kept for @error;
    return;
}

# Every row as a hash, in a hash keyed by the key column's value; with
# several key columns (an array of them), one level of hashes per column.
# A key column is named (as in NAME, or NAME_lc/NAME_uc when that is what
# matches) or numbered from 1.
sub fetchall_hashref {
    my ($sth, $key_field) = @_;
    my $names = $sth->FETCH('NAME') or return Quor::set_err($sth, 1, 'fetchall_hashref: no result columns', 'HY000');
    my @index;
    for my $field (ref $key_field eq 'ARRAY' ? @$key_field : $key_field) {
        my $at;
        if (defined $field && $field =~ /\A[1-9]\d*\z/ && $field <= @$names) { $at = $field - 1 }
        else {
            for my $form (qw(NAME NAME_lc NAME_uc)) {
                my $map = $sth->FETCH("${form}_hash");
                last if defined($at = $map->{ $field // '' });
            }
        }
        return Quor::set_err($sth, 1, "fetchall_hashref: key field '" . ($field // 'undef')
                                      . "' is not one of the columns (@$names)", 'HY000')
            unless defined $at;
        push @index, $at;
    }
    my %all;
    while (my $row = $sth->fetch) {
        my %h;
        @h{@$names} = @$row;
        my $level = \%all;
        $level = $level->{ $row->[$_] // '' } //= {} for @index[0 .. $#index - 1];
        $level->{ $row->[ $index[-1] ] // '' } = \%h;
    }
    return \%all;
}

# Rows as arrays, or as hashes with a hash as the slice.  An array slice
# picks columns by index, negative ones counting from the end; an index
# past the row gives undef.
sub fetchall_arrayref {
    my ($sth, $slice, $max) = @_;
    my @rows;
    if (ref $slice eq 'ARRAY' && @$slice) {
        my $n = $sth->FETCH('NUM_OF_FIELDS') // 0;
        my @pick = map { my $i = int($_ // 0); $i += $n if $i < 0; $i >= 0 && $i < $n ? $i : $n } @$slice;
        while ((!defined $max || $max-- > 0) && (my $row = $sth->fetch)) {
            push @rows, [@$row[@pick]];
        }
    } elsif (ref $slice eq 'HASH') {
        my $names = $sth->FETCH('NAME');
        while ((!defined $max || $max-- > 0) && (my $row = $sth->fetch)) {
            my %h;
            @h{@$names} = @$row;
            push @rows, \%h;
        }
    } else {
        while ((!defined $max || $max-- > 0) && (my $row = $sth->fetch)) {
            push @rows, [@$row];
        }
    }
    return \@rows;
}

1;

__END__

=head1 NAME

Quord::_::st - the base class of a driver's statement-handle class

=head1 DESCRIPTION

A driver's class C<Quord::Name::st> inherits from this class (and from
L<Quord::_::common> through it).  A driver writes C<execute> and one of
C<fetch> and C<fetchrow>; this class supplies the other and builds every
other way of reading rows on top of it.  What each method means to an
application is in L<Quor/STATEMENT HANDLE METHODS>; here is what the base
does.  The row methods, the field buffer array and column binding are
compiled into Quor's core.

=head1 METHODS

=head2 Written by the driver

=over 4

=item execute(@bind_values)

Runs the statement; returns the number of rows affected or found,
C<'0E0'> for none, or false after recording an error.  It sets
C<NUM_OF_FIELDS> (and C<NAME>) before the first row and switches C<Active>
on when there are rows to fetch.

=item fetch or fetchrow

C<fetch> puts the next row into the field buffer array and returns a
reference to it (C<< return Quord::_::st::_set_fbav($sth, \@row) >>), or
returns undef at the end, after switching C<Active> off.  C<fetchrow>
returns the row as a list instead, an empty list at the end.  The base
class makes either one from the other; a class with neither dies on its
first fetch rather than looping.

=back

=head2 Rows, from the driver's fetch or fetchrow

=over 4

=item fetch, fetchrow_arrayref, fetchrow_array, fetchrow

The same row as a reference to the field buffer array (the first two, one
method under two names) or as a list (the last two).

=item _get_fbav, _set_fbav(\@row)

The field buffer array: one scalar per column, reused for every row, and
holding the application's bound variables when it bound columns.
C<_get_fbav> returns it and counts a row; C<_set_fbav> copies C<@row> into
it, counts a row and returns it.  A compiled driver uses the state
record's C<get_fbav> slot instead.

=item rows

The rows counted so far, -1 before the first.  A driver that knows how
many rows its last C<execute> affected overrides it.

=item bind_col, bind_columns

Bind the application's variables to the columns: they are then the
scalars of the field buffer array.

=item fetchrow_hashref, fetchall_arrayref, fetchall_hashref

Rows as hashes keyed by C<NAME> (or the name attribute given), all rows as
arrays or hashes, all rows keyed by one or more key columns.

=item FETCH($key)

Serves C<NAME_lc>, C<NAME_uc> and the C<NAME_*hash> forms, computed from
C<NAME> once and kept; other names go to L<Quord::_::common>.

=back

=head2 Statement life

=over 4

=item finish

Switches C<Active> off.  A driver that holds a result set overrides it to
release that, then calls C<< $sth->SUPER::finish >>.

=item DESTROY

Finishes a statement still active when it is dropped (a loop left early),
keeping the error state that made a die unwind past it.

=item execute_for_fetch($fetch_tuple_sub [, \@tuple_status])

Executes once per tuple the code returns, filling C<@tuple_status>; fails
when any tuple failed.

=item execute_array(\%attr [, @bind_arrays])

Built on C<execute_for_fetch>: the tuples of the arrays, of those
C<bind_param_array> bound when none are given, or of C<ArrayTupleFetch>.
A driver that can send them in one go overrides it (the compiled drivers'
kit hands C<ArrayTupleFetch> and bound arrays back to this one).

=item bind_param_array($parameter, \@values_or_value [, $type])

Keeps the values in C<ParamArrays> for C<execute_array>.

=item bind_param_inout, more_results

C<bind_param_inout> records C<IM001> ("has no output parameters");
C<more_results> returns false.  A driver whose engine has output
parameters or several result sets writes its own.

=item bind_param, cancel

Record C<IM001> ("not supported by this driver") until the driver writes
them.

=back

=head1 SEE ALSO

L<Quor::DriverGuide>, L<Quord::_::common>, L<Quord::_::dr>, L<Quord::_::db>.

=cut
