use strict;
use warnings;
use ExtUtils::MakeMaker;

# Quord::Skeleton, a compiled Quor driver to start a new one from.  Quor
# must be installed (or on PERL5LIB): Quor::Install says where its headers
# are and how to compile.
use Quor::Install ();

WriteMakefile(Quor::Install->makemaker_args(
    NAME          => 'Quord::Skeleton',
    VERSION_FROM  => 'lib/Quord/Skeleton.pm',
    ABSTRACT      => 'a compiled Quor driver skeleton',
    LICENSE       => 'perl_5',
    PREREQ_PM     => { 'Quor' => '1.02' },
    TEST_REQUIRES => { 'Test::More' => '0.98' },
));
