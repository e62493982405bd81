use strict;
use warnings;
use ExtUtils::MakeMaker;

# Quord::XSTest: a compiled driver used by Quor's own tests.  It is built
# the way a driver built elsewhere would be, through Quor::Install, which in
# this source tree names its include/ folder.  It builds into a blib of its
# own, so installing Quor does not install it.
use lib '../../lib';
use Quor::Install ();

WriteMakefile(Quor::Install->makemaker_args(
    NAME         => 'Quord::XSTest',
    VERSION_FROM => 'lib/Quord/XSTest.pm',
    OBJECT       => join(' ', map { s/\.cpp\z/\$(OBJ_EXT)/r } sort glob('*.cpp')),
    INST_LIB     => 'blib/lib',
    INST_ARCHLIB => 'blib/arch',
    INST_BIN     => 'blib/bin',
    INST_SCRIPT  => 'blib/script',
    INST_MAN1DIR => 'blib/man1',
    INST_MAN3DIR => 'blib/man3',
    PM           => { 'lib/Quord/XSTest.pm' => '$(INST_LIB)/Quord/XSTest.pm' },
    NO_MYMETA    => 1,
    macro        => { QUOR_INC => Quor::Install::include_dir() },
));

# The parent's Makefile.PL, run in the same perl, has its own MY:: rules.
no warnings 'redefine';

sub MY::c_o {
    return <<'EOT';
.SUFFIXES: .cpp

.cpp$(OBJ_EXT):
	$(CCCMD) $(CCCDLFLAGS) $(PASTHRU_DEFINE) $(DEFINE) -o $@ $<

$(OBJECT): $(QUOR_INC)/quor_driver.h $(QUOR_INC)/quorstate.h $(QUOR_INC)/quorh_com.h xstest.h
EOT
}

# Never installed, and its tests are Quor's own (t/ at the top).
sub MY::install { return "install ::\n\t\$(NOECHO) \$(NOOP)\n" }
sub MY::test { return "test test_dynamic test_static ::\n\t\$(NOECHO) \$(NOOP)\n" }
