package Quord::_::common;

# The base of every driver's implementor classes.  Most of its methods are
# compiled (FETCH, STORE, err, errstr, state, trace, ...) and registered
# when Quor loads; the Perl ones are here.  Loaded by Quor itself: a driver
# only says "use Quor ()".

use strict;
use warnings;

use Quor ();

# Drivers switch Active on and off from their methods through this, so that
# the store runs inside a call on the handle, as Active demands.
sub _set_active { my ($h, $on) = @_; $h->STORE(Active => $on // 1); return 1 }

1;

__END__

=head1 NAME

Quord::_::common - what every driver's implementor classes inherit

=head1 DESCRIPTION

A driver's implementor classes (C<Quord::Name::dr>, C<::db>, C<::st>)
inherit from L<Quord::_::dr>, L<Quord::_::db> and L<Quord::_::st>, and
through each of them from this class.  Quor loads all four: a driver says
C<use Quor ()> and sets C<@ISA>.  L<Quor::DriverGuide> walks through
writing a driver; these pages say what each base class does for it, which
methods a driver overrides and which it calls.

Every method receives the inner handle first.  All of this class's methods
but C<_set_active> are compiled into Quor's core.

=head1 METHODS

=over 4

=item FETCH($key), STORE($key, $value)

The attribute store and fetch of the standard attributes (L<Quor/ATTRIBUTES>).
A driver's own C<STORE> and C<FETCH> answer C<AutoCommit> and the
attributes with its lower-case prefix, and pass every other name on with
C<< $h->SUPER::STORE($key, $value) >> and C<< $h->SUPER::FETCH($key) >>.
A driver's C<STORE> that cannot take a value dies (C<Carp::croak>): a
store reports nothing through the error state.

=item _set_active([$on])

Switches C<Active> on (without an argument, or with a true one) or off,
from inside a method of the driver, where a store of C<Active> must run:
C<< $sth->_set_active(1) >> after an C<execute> that has rows,
C<< $sth->_set_active(0) >> after the last row.  Returns 1.

=item err, errstr, state

The handle's error state, as applications read it (L<Quor/ERRORS>).  A
driver records an error with C<Quor::set_err> (see L<Quor/WRITING A DRIVER>)
and the dispatcher reports it.

=item private_data

The value the driver gave as the third argument of C<Quor::_new_drh>,
C<Quor::_new_dbh> or C<Quor::_new_sth> when it made the handle, or undef.

=item event($type [, $arg1 [, $arg2]])

Runs the driver handle's C<Handlers>, as L<Quor/event> describes; a driver
raises its events with it.

=item trace([$level [, $file]]), debug([$level [, $file]]), trace_msg($text [, $level])

The handle's trace level and the trace stream (L<Quor/TRACING>); a driver
written in Perl writes its own trace lines with C<trace_msg>.

=item DESTROY

Releases the core's record of the handle.  The handle's block goes with
the companion class C<Quord::Name::db_mem> (and so on), which inherits
C<DESTROY> from C<Quord::_mem::common> (see L<Quor::DriverGuide/THE
DRIVER CONTRACT>).

=back

=head1 SEE ALSO

L<Quor::DriverGuide>, L<Quord::_::dr>, L<Quord::_::db>, L<Quord::_::st>.

=cut
