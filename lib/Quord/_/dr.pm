package Quord::_::dr;

# The base class of drivers' driver-handle classes.

use strict;
use warnings;

use Quor ();

our @ISA = ('Quord::_::common');

sub disconnect_all { return 1 }

1;

__END__

=head1 NAME

Quord::_::dr - the base class of a driver's driver-handle class

=head1 DESCRIPTION

A driver's package C<Quord::Name> has a C<driver> method that returns the
driver's one driver handle, of the class C<Quord::Name::dr>, which inherits
from this class (and from L<Quord::_::common> through it).
L<Quor::DriverGuide/A PURE-PERL DRIVER, STEP BY STEP> shows both.

C<Quor::_driver_handle($imp_class, \%attr)> makes that handle on the first
call in each thread, with C<Quor::_new_drh>, and returns the same handle
after that; a new thread starts without it, as the copy of its parent's is
inert there.  A driver that keeps the handle itself
(C<< $drh //= Quor::_new_drh(...) >>) forgets it in C<CLONE>
(C<sub CLONE { undef $drh }>).

=head1 METHODS

=over 4

=item connect($dsn, $user, $password, \%attr)

Written by every driver: C<$dsn> is what follows C<quor:Name:> in the
application's data source.  It makes the database handle with
C<Quor::_new_dbh($drh, \%attr)> and returns it, or records the error on the
driver handle and returns nothing.  C<< Quor->connect >> then sets the
application's attributes on the handle.

=item disconnect_all

Returns 1.  A driver whose driver handle keeps connections of its own
closes them here; C<< Quor->disconnect_all >> calls it on every loaded
driver.

=item data_sources([\%attr])

Not in this class: a driver that can list its data sources writes it,
returning complete C<quor:Name:...> names, and
C<< Quor->data_sources('Name') >> calls it.

=back

=head1 SEE ALSO

L<Quor::DriverGuide>, L<Quord::_::common>, L<Quord::_::db>, L<Quord::_::st>.

=cut
