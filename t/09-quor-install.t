use strict;
use warnings;

# Quor::Install, which a driver's Makefile.PL asks how to build: from this
# source tree, from an installed copy (a copy of the module beside a
# folder of headers, in a perl that sees nothing else of Quor), what it
# says when there is no compiler or no Quor to build against, and the
# Makefile a driver's Makefile.PL writes with it.

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest;

use Test::More;
use File::Basename ();
use File::Copy ();
use File::Path ();
use File::Spec ();
use File::Temp ();
use Cwd ();

use Quor::Install ();

my $root = Cwd::abs_path(File::Spec->catdir($FindBin::Bin, File::Spec->updir));

subtest 'in the source tree' => sub {
    is Quor::Install::include_dir(), File::Spec->catdir($root, 'include'), 'the include folder';
    ok -f File::Spec->catfile(Quor::Install::include_dir(), $_), "which has $_"
        for qw(quor_driver.h quorstate.h quorh_com.h quor_sqltypes.h);
    like Quor::Install::cxxflags(), qr/(?:\A|\s)-std=c\+\+20(?:\s|\z)/, 'C++20';

    my %args = Quor::Install->makemaker_args(
        NAME => 'Quord::Mine', CCFLAGS => '-DMINE', INC => '-Imine', LD => 'my-ld',
        CONFIGURE_REQUIRES => { 'Mine::Helper' => 1 });
    is $args{NAME}, 'Quord::Mine', 'the given arguments stay';
    is $args{CC}, Quor::Install::cxx(), 'the compiler is filled in';
    is $args{LD}, 'my-ld', 'but one given is kept';
    like $args{CCFLAGS}, qr/-std=c\+\+20.* -DMINE\z/, "Quor's flags come before the driver's";
    like $args{INC}, qr/\A-I"\Q$root\E\/include" .* -Imine\z/, "Quor's headers come before the driver's";
    is_deeply $args{CONFIGURE_REQUIRES}, { 'Mine::Helper' => 1, 'Quor::Install' => $Quor::Install::VERSION },
        'Quor::Install becomes a configure prerequisite';
};

# Runs $code in a perl that sees only @inc (and perl's own library).
sub isolated {
    my ($code, @inc) = @_;
    local $ENV{PERL5LIB};
    delete $ENV{PERL5LIB};
    my $pid = open my $fh, '-|';
    if (!$pid) {
        open STDERR, '>&', \*STDOUT;
        exec $^X, (map { "-I$_" } @inc), '-e', $code or exit 127;
    }
    local $/;
    my $text = <$fh>;
    close $fh;
    return ($text, $? >> 8);
}

subtest 'installed' => sub {
    my $tmp = File::Temp->newdir;
    my $lib = File::Spec->catdir($tmp, 'lib');
    my $arch = File::Spec->catdir($tmp, 'arch');
    File::Path::make_path(File::Spec->catdir($lib, 'Quor'), File::Spec->catdir($arch, qw(auto Quor)));
    File::Copy::copy(File::Spec->catfile($root, qw(lib Quor Install.pm)), File::Spec->catfile($lib, qw(Quor Install.pm)))
        or die "copy: $!";

    my ($out, $exit) = isolated('use Quor::Install; print Quor::Install::include_dir()', $lib);
    isnt $exit, 0, 'with no headers anywhere it dies';
    like $out, qr/^Quor::Install: no auto\/Quor\/quor_driver\.h in \@INC .*\nInstall Quor first/s,
        'saying to install Quor first';

    open my $fh, '>', File::Spec->catfile($arch, qw(auto Quor quor_driver.h)) or die $!;
    close $fh;
    ($out, $exit) = isolated('use Quor::Install; print Quor::Install::include_dir()', $lib, $arch);
    is $exit, 0, 'with headers in an @INC folder' or diag $out;
    is $out, Cwd::abs_path(File::Spec->catdir($arch, qw(auto Quor))), 'it finds them in its auto/Quor';
};

subtest 'no C++20 compiler' => sub {
    local $ENV{CXX} = File::Spec->catfile($root, 'no-such-compiler');
    my ($out, $exit) = isolated('use Quor::Install; print Quor::Install::cxx()', File::Spec->catdir($root, 'lib'));
    isnt $exit, 0, 'dies';
    like $out, qr/^Quor needs a C\+\+ compiler that takes -std=c\+\+20 .*\nOn Debian or Ubuntu: apt-get install g\+\+\n/s,
        'saying what to install';
};

subtest 'builds' => sub {
    ok Quor::Install::builds("int main() { return 0; }\n"), 'a program that builds';
    ok !Quor::Install::builds("int main() { return no_such_name; }\n"), 'one that does not compile';
    ok !Quor::Install::builds("int main() { return 0; }\n", libs => '-lquor-no-such-library'),
        'one that does not link';
    ok Quor::Install::builds("#include <quor_sqltypes.h>\nint main() { return 0; }\n",
                             cflags => "-I'" . Quor::Install::include_dir() . "'"),
        'the flags go to the compiler';
};

# Writes the files of %files (path => text) under a new temporary folder.
sub folder_of {
    my (%files) = @_;
    my $dir = File::Temp->newdir;
    for my $path (sort keys %files) {
        my $file = File::Spec->catfile($dir, split m{/}, $path);
        File::Path::make_path(File::Basename::dirname($file));
        open my $fh, '>', $file or die "$file: $!";
        print $fh $files{$path};
        close $fh;
    }
    return $dir;
}

# The text of the Makefile that `perl Makefile.PL` writes in $dir (or in its
# sub-folder $sub), with this tree's Quor::Install.
sub makefile_of {
    my ($dir, $sub) = @_;
    my ($out, $exit) = isolated("chdir q{$dir} or die; \$0 = 'Makefile.PL'; do './Makefile.PL'; die \$@ if \$@",
                                File::Spec->catdir($root, 'lib'));
    is $exit, 0, 'perl Makefile.PL' or diag $out;
    my $file = File::Spec->catfile($dir, defined $sub ? ($sub) : (), 'Makefile');
    open my $fh, '<', $file or return '';
    local $/;
    return scalar <$fh>;
}

my $module = "package Quord::Mine;\nour \$VERSION = '0.01';\n1;\n";
my $driver = "use ExtUtils::MakeMaker;\nuse Quor::Install;\n"
    . "WriteMakefile(Quor::Install->makemaker_args(NAME => 'Quord::Mine', VERSION_FROM => 'lib/Quord/Mine.pm'));\n";

subtest "a driver's Makefile" => sub {
    my $dir = folder_of('Makefile.PL' => $driver, 'lib/Quord/Mine.pm' => $module,
                        'Mine.cpp' => "int mine;\n", 'Mine_st.cpp' => "int mine_st;\n", 'mine.h' => "\n");
    my $make = makefile_of($dir);
    like $make, qr/^OBJECT = Mine\$\(OBJ_EXT\) Mine_st\$\(OBJ_EXT\)$/m, 'its C++ sources are the objects';
    like $make, qr/^QUOR_INC = \Q${\ Quor::Install::include_dir() }\E$/m, "QUOR_INC names Quor's headers";
    like $make, qr/^\.cpp\$\(OBJ_EXT\):\n\t\$\(CCCMD\) \$\(CCCDLFLAGS\) \$\(PASTHRU_DEFINE\) \$\(DEFINE\) -o \$@ \$<$/m,
        "Quor's rule compiles the C++";
    like $make, qr/^\$\(OBJECT\): \$\(QUOR_INC\)\/quor_driver\.h .*\$\(QUOR_INC\)\/quorstate\.h mine\.h Makefile$/m,
        "and rebuilds it when Quor's headers, its own or the Makefile change";
    like $make, qr/^test :: \$\(TEST_TYPE\)$/m, 'its tests are run';
};

subtest "a driver's own rule stays" => sub {
    my $dir = folder_of('Makefile.PL' => "$driver\nsub MY::c_o { return \"# mine\\n\" }\n",
                        'lib/Quord/Mine.pm' => $module, 'Mine.cpp' => "int mine;\n");
    my $make = makefile_of($dir);
    like $make, qr/^# mine$/m, 'its c_o is used';
    unlike $make, qr/-o \$@ \$</, "not Quor's";
};

subtest 'a driver in a sub-folder of another Makefile.PL' => sub {
    my $dir = folder_of(
        'Makefile.PL' => "use ExtUtils::MakeMaker;\n"
            . "WriteMakefile(NAME => 'Top', VERSION => '1', DIR => ['mine']);\n"
            . "sub MY::c_o { return \"# the top's\\n\" }\n",
        'mine/Makefile.PL' => $driver, 'mine/lib/Quord/Mine.pm' => $module, 'mine/Mine.cpp' => "int mine;\n");
    like makefile_of($dir), qr/^# the top's$/m, 'the top keeps its rule';
    like makefile_of($dir, 'mine'), qr/-o \$@ \$<$/m, "the driver gets Quor's, not the top's";
};

subtest 'bundled drivers' => sub {
    my $home = Cwd::getcwd();
    chdir File::Spec->catdir($root, qw(drivers SQLite)) or die "drivers/SQLite: $!";
    my %with = eval { Quor::Install->bundled_args('with Quor', NAME => 'Quord::SQLite',
                                                  VERSION_FROM => 'lib/Quord/SQLite.pm') };
    my $error = $@;
    my %alone = eval { Quor::Install->bundled_args('tests only', NAME => 'Quord::SQLite',
                                                   VERSION_FROM => 'lib/Quord/SQLite.pm') };
    ok !eval { Quor::Install->bundled_args('elsewhere', NAME => 'Quord::SQLite'); 1 }, 'another place dies';
    like $@, qr/'elsewhere' is neither 'with Quor' nor 'tests only'/, 'naming the two there are';
    chdir $home or die "$home: $!";
    is $error, '', 'no error';
    is_deeply [@with{qw(INST_LIB INST_ARCHLIB INST_MAN3DIR)}], [qw(../../blib/lib ../../blib/arch ../../blib/man3)],
        "'with Quor' builds into Quor's blib";
    is_deeply [@alone{qw(INST_LIB INST_ARCHLIB INST_MAN3DIR)}], [qw(blib/lib blib/arch blib/man3)],
        "'tests only' into its own";
    is_deeply $with{PM}, { 'lib/Quord/SQLite.pm' => '$(INST_LIB)/Quord/SQLite.pm' }, 'its module';
    like $with{OBJECT}, qr/\ASQLite\$\(OBJ_EXT\) SQLite_db\$\(OBJ_EXT\) /, 'its sources';
    like $with{CCFLAGS}, qr/-std=c\+\+20/, 'with what every driver gets';
};

done_testing;
