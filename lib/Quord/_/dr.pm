package Quord::_::dr;

# The base class of drivers' driver-handle classes.

use strict;
use warnings;

use Quor ();

our @ISA = ('Quord::_::common');

sub disconnect_all { return 1 }

1;
