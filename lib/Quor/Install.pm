package Quor::Install;

# What a compiled driver's Makefile.PL needs to build against Quor: the
# folder of the public headers, a C++20 compiler and the flags Quor itself
# is built with.  Works from Quor's own source tree (its bundled drivers)
# and from an installed Quor alike.

use strict;
use warnings;

use Config ();
use File::Basename ();
use File::Spec ();
use File::Temp ();
use Cwd ();

our $VERSION = '1.02';

my $CXX20_PROBE = <<'EOT';
#include <concepts>
#include <span>
template <std::integral T> constexpr T twice(T v) { return v * 2; }
int main() { int a[2] = { 1, 2 }; std::span<int> s(a); return twice((int)s.size()) == 4 ? 0 : 1; }
EOT

# Where this file was loaded from, taken while the working folder is still
# the one perl was started in (a bundled driver's Makefile.PL runs in its own).
my $HERE = File::Basename::dirname(File::Spec->rel2abs(__FILE__));

my $SANITIZE = '-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer';

# Quor's source tree, when this file is lib/Quor/Install.pm or
# blib/lib/Quor/Install.pm inside one; else undef.
sub _source_tree {
    for my $up (2, 3) {
        my $top = File::Spec->catdir($HERE, (File::Spec->updir) x $up);
        return Cwd::abs_path($top)
            if -f File::Spec->catfile($top, 'include', 'quorstate.h')
            && -f File::Spec->catfile($top, 'base', 'base.h');
    }
    return undef;
}

# include_dir: the folder holding quor_driver.h and the headers it
# gathers (quor_abi.h, quor_kit.h, quor_xs.h, quorstate.h, quorh_com.h,
# quor_sqltypes.h).  In Quor's source tree that is its include/ folder;
# otherwise the auto/Quor/ folder of the first @INC entry that has one,
# which is where `make install` put them beside the compiled module.
sub include_dir {
    if (defined(my $top = _source_tree())) {
        return File::Spec->catdir($top, 'include');
    }
    for my $inc (grep { !ref } @INC) {
        my $dir = File::Spec->catdir($inc, 'auto', 'Quor');
        return Cwd::abs_path($dir) if -f File::Spec->catfile($dir, 'quor_driver.h');
    }
    die "Quor::Install: no auto/Quor/quor_driver.h in \@INC (@INC).\n"
        . "Install Quor first, or point PERL5LIB at the Quor you build against.\n";
}

# Compiles and links $program with $compiler: true when it builds.
sub _builds_with {
    my ($compiler, $program, $cflags, $libs) = @_;
    my $dir = File::Temp->newdir;
    my $src = File::Spec->catfile($dir, 'probe.cpp');
    open my $fh, '>', $src or die "$src: $!";
    print $fh $program;
    close $fh;
    my $exe = File::Spec->catfile($dir, 'probe');
    my $command = join ' ', grep { length } $compiler, $cflags // '', "-o '$exe' '$src'", $libs // '';
    return system("$command >/dev/null 2>&1") == 0;
}

# builds($program, cflags => ..., libs => ...): true when the C++ program
# text compiles and links with the compiler of cxx(), the flags before the
# source, the libraries after it.  What a driver asks of its client library.
sub builds {
    my ($program, %opt) = @_;
    return _builds_with(cxx(), $program, $opt{cflags}, $opt{libs});
}

sub _takes_cxx20 { return _builds_with($_[0], $CXX20_PROBE, '-std=c++20') }

# The C++ compilers worth trying, best first: $CXX when set; perl's own
# compiler when it is a C++ compiler; the C++ compiler of perl's toolchain
# (x86_64-linux-gnu-gcc gives x86_64-linux-gnu-g++); then g++ and c++.
sub _candidates {
    return $ENV{CXX} if defined $ENV{CXX} && length $ENV{CXX};
    my $cc = $Config::Config{cc} // '';
    my @list;
    push @list, $cc if $cc =~ /(?:\+\+|\bCC)\z/;
    my $sibling = $cc;
    $sibling =~ s/(?:\bgcc|\bcc)\z/g++/ or $sibling =~ s/\bclang\z/clang++/;
    push @list, $sibling if $sibling ne $cc;
    push @list, 'g++', 'c++';
    my %seen;
    return grep { !$seen{$_}++ } @list;
}

my $cxx;

# cxx: the C++20 compiler to build with; dies saying what to install when
# there is none.
sub cxx {
    return $cxx if defined $cxx;
    my @tried = _candidates();
    for my $candidate (@tried) {
        return $cxx = $candidate if _takes_cxx20($candidate);
    }
    die "Quor needs a C++ compiler that takes -std=c++20 (g++ 10 or later, or clang++ 10 or later);\n"
        . "tried: @tried.\n"
        . "On Debian or Ubuntu: apt-get install g++\n"
        . "Or name one with CXX=..., as in: CXX=clang++-15 perl Makefile.PL\n";
}

# sanitize_flags: the compiler and linker flags of a sanitizer build
# (QUOR_SANITIZE set in the environment), which Quor and its drivers share.
sub sanitize_flags { return $SANITIZE }

# cxxflags: the compiler flags of every Quor build, with the sanitizers
# when QUOR_SANITIZE is set in the environment.
sub cxxflags {
    my $flags = '-std=c++20 -fPIC -fno-strict-aliasing -Wall -Wextra';
    $flags .= " $SANITIZE" if $ENV{QUOR_SANITIZE};
    return $flags;
}

# inc: the include flags: Quor's headers, and perl's own as system
# headers so that -Wall -Wextra speak only of the driver's code.
sub inc {
    my $core = File::Spec->catdir($Config::Config{archlibexp}, 'CORE');
    return qq{-I"} . include_dir() . qq{" -isystem "$core"};
}

# The make rules that compile C++: each object beside its source, rebuilt
# when one of @deps (the headers it may include) or the Makefile changes.
# $flags go on the compiler's line after MakeMaker's own.  Quor's own
# Makefile.PL takes them from here too.
sub cpp_rules {
    my ($flags, @deps) = @_;
    my $command = join ' ', grep { length } '$(CCCMD) $(CCCDLFLAGS)', $flags, '$(PASTHRU_DEFINE) $(DEFINE) -o $@ $<';
    return ".SUFFIXES: .cpp\n\n.cpp\$(OBJ_EXT):\n\t$command\n\n\$(OBJECT): @deps Makefile\n";
}

# The sections this module put in MY, which a later call may replace.
my %ours;

# Puts $code in package MY as the Makefile section $method for the
# WriteMakefile call to come, unless the Makefile.PL has its own there.
# WriteMakefile moves what MY holds onto the Makefile's object and leaves
# stand-ins in MY that only call MakeMaker's method; those are what a
# Makefile.PL run as a sub-folder of another (Quor's bundled drivers) finds,
# and they count as none.
sub _my_section {
    my ($method, $code) = @_;
    no strict 'refs';
    my $name = "MY::$method";
    if (defined &$name && !$ours{ \&$name }) {
        require B;
        return if B::svref_2object(\&$name)->FILE !~ m{ExtUtils[/\\]MakeMaker\.pm\z};
    }
    no warnings 'redefine';
    *$name = $code;
    $ours{$code} = 1;
    return;
}

# makemaker_args(%args): %args, as given to WriteMakefile, with what a
# compiled driver needs to build against Quor added: the compiler and
# linker, their flags, Quor's include folder before the driver's own INC,
# its C++ sources when OBJECT is not given, and Quor's rule for compiling
# them.  A driver's Makefile.PL needs only
#
#     WriteMakefile(Quor::Install->makemaker_args(NAME => 'Quord::Mine', ...));
sub makemaker_args {
    my ($class, %args) = @_;
    my $compiler = cxx();
    my $include = include_dir();
    my $san = $ENV{QUOR_SANITIZE} ? " $SANITIZE" : '';
    $args{CC}        //= $compiler;
    $args{LD}        //= $compiler;
    $args{OPTIMIZE}  //= '-O2 -g';
    $args{CCFLAGS}     = join ' ', grep { defined && length } cxxflags(), $args{CCFLAGS};
    $args{INC}         = join ' ', grep { defined && length } inc(), $args{INC};
    $args{LDDLFLAGS} //= "-shared -fPIC$san";
    $args{CONFIGURE_REQUIRES} = { 'Quor::Install' => $VERSION, %{ $args{CONFIGURE_REQUIRES} // {} } };
    $args{macro} = { QUOR_INC => $include, %{ $args{macro} // {} } };
    if (!defined $args{OBJECT} and my @sources = sort glob('*.cpp')) {
        $args{OBJECT} = join ' ', map { s/\.cpp\z/\$(OBJ_EXT)/r } @sources;
    }
    # Quor's headers by their macro, so that the Makefile still reads where
    # they come from, the one a driver includes first; the driver's own are
    # those beside its Makefile.PL.
    my @quor = map { File::Basename::basename($_) } sort glob(File::Spec->catfile($include, '*.h'));
    my @deps = ((map { '$(QUOR_INC)/' . $_ } (grep({ $_ eq 'quor_driver.h' } @quor), grep({ $_ ne 'quor_driver.h' } @quor))),
                sort glob('*.h'));
    _my_section(c_o => sub { return cpp_rules('', @deps) });
    return %args;
}

# bundled_args($where, %args): makemaker_args for a driver in Quor's own
# source tree.  Its tests are Quor's (t/ at the top), so its Makefile runs
# none.  $where is 'with Quor' for a driver built into Quor's blib and
# installed with it, 'tests only' for one built into a blib of its own
# and never installed.
sub bundled_args {
    my ($class, $where, %args) = @_;
    my $top = _source_tree() // die "Quor::Install->bundled_args: not in Quor's source tree\n";
    my $blib;
    if ($where eq 'with Quor') {
        # MakeMaker points a sub-folder's blib one level up, whatever its
        # depth: name Quor's own.
        $blib = File::Spec->abs2rel(File::Spec->catdir($top, 'blib'), Cwd::getcwd());
    } elsif ($where eq 'tests only') {
        $blib = 'blib';
        _my_section(install => sub { return "install ::\n\t\$(NOECHO) \$(NOOP)\n" });
    } else {
        die "Quor::Install->bundled_args: '$where' is neither 'with Quor' nor 'tests only'\n";
    }
    my %folder = (INST_LIB => 'lib', INST_ARCHLIB => 'arch', INST_BIN => 'bin', INST_SCRIPT => 'script',
                  INST_MAN1DIR => 'man1', INST_MAN3DIR => 'man3');
    $args{$_} //= "$blib/$folder{$_}" for sort keys %folder;
    $args{PM} //= { $args{VERSION_FROM} => '$(INST_LIB)/' . ($args{VERSION_FROM} =~ s{\Alib/}{}r) };
    $args{NO_MYMETA} //= 1;
    _my_section(test => sub { return "test test_dynamic test_static ::\n\t\$(NOECHO) \$(NOOP)\n" });
    return $class->makemaker_args(%args);
}

1;

__END__

=head1 NAME

Quor::Install - build a compiled Quor driver against the Quor at hand

=head1 SYNOPSIS

    # Makefile.PL of a compiled driver
    use ExtUtils::MakeMaker;
    use Quor::Install;

    WriteMakefile(Quor::Install->makemaker_args(
        NAME         => 'Quord::Mine',
        VERSION_FROM => 'lib/Quord/Mine.pm',
    ));

=head1 DESCRIPTION

A compiled driver includes F<quor_driver.h> and is built by the C++20
compiler Quor was built with.  This module tells its F<Makefile.PL> where
those headers are and how to compile.  It answers the same way from an
installed Quor and from Quor's own source tree, where the bundled drivers
use it.

=over 4

=item Quor::Install->makemaker_args(%args)

Returns C<%args> with C<CC>, C<LD>, C<OPTIMIZE> and C<LDDLFLAGS> set unless
given, Quor's compiler flags before the given C<CCFLAGS>, Quor's include
flags before the given C<INC>, the macro C<QUOR_INC> naming the folder of
Quor's headers, C<OBJECT> (unless given) the objects of the F<.cpp> files
beside F<Makefile.PL>, and C<Quor::Install> added to C<CONFIGURE_REQUIRES>.

It also gives the Makefile Quor's rule for compiling C++ (its C<c_o>
section): each object is compiled beside its source, perl's headers are
taken as system headers so that warnings speak only of the driver's code,
and every object is rebuilt when one of Quor's headers, a F<.h> file beside
F<Makefile.PL> or the F<Makefile> changes.  A F<Makefile.PL> that defines
its own C<MY::c_o> keeps it.

=item Quor::Install->bundled_args($where, %args)

C<makemaker_args> for the drivers in Quor's own source tree, whose tests
are Quor's: their Makefiles run none.  With C<$where> C<'with Quor'> the
driver is built into Quor's F<blib> and installed with it; with C<'tests
only'> it is built into a F<blib> of its own and never installed.  Its
module is the C<VERSION_FROM> file.  Dies outside Quor's source tree.

=item Quor::Install::builds($program, cflags => $flags, libs => $libs)

True when the C++ program text compiles and links with the compiler of
C<cxx>, C<$flags> before the source and C<$libs> after it: what a driver's
F<Makefile.PL> asks before it relies on its client library.

    Quor::Install::builds("#include <mydb.h>\nint main() { return mydb_version() < 3; }\n",
                          libs => '-lmydb')
        or die "Quord::Mine needs mydb's headers and library.\n";

=item Quor::Install::cpp_rules($flags, @deps)

The make rules behind C<makemaker_args>' C<c_o> section: C<$flags> added to
the compiler's line, C<@deps> the files every object is rebuilt after.  For
a F<Makefile.PL> whose own C<MY::c_o> builds on Quor's.

=item Quor::Install::include_dir()

The folder of the public headers: F<quor_driver.h> (the one a driver
includes) and those it gathers: F<quor_abi.h>, F<quor_kit.h>,
F<quor_xs.h>, F<quorstate.h>, F<quorh_com.h> and F<quor_sqltypes.h>.  Dies
naming what to do when there is none.

=item Quor::Install::cxx()

The C++ compiler: C<$ENV{CXX}> when set; else perl's configured compiler
when it is a C++ compiler, the C++ compiler of perl's tool chain, C<g++> or
C<c++>, the first that builds a C++20 program.  Dies saying what to install
when none does.

=item Quor::Install::cxxflags()

C<-std=c++20> and the other flags Quor builds with; with the sanitizers
added when C<QUOR_SANITIZE> is set in the environment.

=item Quor::Install::sanitize_flags()

The AddressSanitizer and UndefinedBehaviorSanitizer flags, for compiling
and linking, that C<cxxflags> and C<makemaker_args> add when
C<QUOR_SANITIZE> is set.

=item Quor::Install::inc()

C<-I> for the include folder, and perl's own headers as system headers.

=back

=cut
