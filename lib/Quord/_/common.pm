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
