use strict;
use warnings;
use ExtUtils::MakeMaker;

# Quord::XSTest: a compiled driver used by Quor's own tests.  It is built
# the way a driver built elsewhere would be, through Quor::Install, which in
# this source tree names its include/ folder.  It builds into a blib of its
# own, so installing Quor does not install it.
use lib '../../lib';
use Quor::Install ();

WriteMakefile(Quor::Install->bundled_args('tests only',
    NAME         => 'Quord::XSTest',
    VERSION_FROM => 'lib/Quord/XSTest.pm',
));
