package Quord::XSTest;

# A compiled driver for Quor's own tests: it reaches the core only through
# the state record, as any driver built elsewhere does, and offers the tests
# a Perl face for each slot it exercises.

use strict;
use warnings;

our $VERSION = '0.01';

use Quor ();
require XSLoader;
XSLoader::load('Quord::XSTest', $VERSION);

1;
