use strict;
use warnings;
use ExtUtils::MakeMaker;

# Quord::PerlSkeleton, a Quor driver written in Perl to start a new one
# from.  It needs Quor installed (or on PERL5LIB), and no compiler.
WriteMakefile(
    NAME          => 'Quord::PerlSkeleton',
    VERSION_FROM  => 'lib/Quord/PerlSkeleton.pm',
    ABSTRACT      => 'a pure-Perl Quor driver skeleton',
    LICENSE       => 'perl_5',
    PREREQ_PM     => { 'Quor' => '1.02' },
    TEST_REQUIRES => { 'Test::More' => '0.98' },
);
