use strict;
use warnings;
use ExtUtils::MakeMaker;

# Quord::XSTest: a compiled driver used by Quor's own tests.  It is built
# the way a driver built elsewhere would be: it sees only quor_driver.h and
# the headers installed beside it, here taken from the parent's blib.  It
# builds into a blib of its own, so installing Quor does not install it.
my $san = $ENV{QUOR_SANITIZE}
    ? ' -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer' : '';

WriteMakefile(
    NAME         => 'Quord::XSTest',
    VERSION_FROM => 'lib/Quord/XSTest.pm',
    CC           => 'g++',
    LD           => 'g++',
    CCFLAGS      => "-std=c++20 -fPIC -fno-strict-aliasing -Wall -Wextra$san",
    OPTIMIZE     => '-O2 -g',
    INC          => '-I../../blib/arch/auto/Quor',
    OBJECT       => join(' ', map { s/\.cpp\z/\$(OBJ_EXT)/r } sort glob('*.cpp')),
    LDDLFLAGS    => "-shared -fPIC$san",
    INST_LIB     => 'blib/lib',
    INST_ARCHLIB => 'blib/arch',
    INST_BIN     => 'blib/bin',
    INST_SCRIPT  => 'blib/script',
    INST_MAN1DIR => 'blib/man1',
    INST_MAN3DIR => 'blib/man3',
    PM           => { 'lib/Quord/XSTest.pm' => '$(INST_LIB)/Quord/XSTest.pm' },
    NO_MYMETA    => 1,
);

# The parent's Makefile.PL, run in the same perl, has its own MY::c_o.
no warnings 'redefine';

sub MY::c_o {
    return <<'EOT';
.SUFFIXES: .cpp

.cpp$(OBJ_EXT):
	$(CCCMD) $(CCCDLFLAGS) -isystem "$(PERL_INC)" $(PASTHRU_DEFINE) $(DEFINE) -o $@ $<

$(OBJECT): ../../blib/arch/auto/Quor/quor_driver.h ../../blib/arch/auto/Quor/quorstate.h \
	../../blib/arch/auto/Quor/quorh_com.h xstest.h
EOT
}

sub MY::install { return "install ::\n\t\$(NOECHO) \$(NOOP)\n" }
