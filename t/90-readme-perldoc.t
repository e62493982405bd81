use strict;
use warnings;

use FindBin;
use File::Spec ();
use Test::More;

# Every perldoc command the README gives works from the top of the build
# tree as written: a file that exists, or a module name with the blib/
# that holds it.  Where perldoc itself is installed (Debian: perl-doc),
# each one is run and must print the page.
my $root = File::Spec->catdir($FindBin::Bin, File::Spec->updir);
chdir $root or die "chdir $root: $!";
open my $fh, '<', 'README.md' or die "README.md: $!";
my $readme = do { local $/; <$fh> };

like $readme, qr/apt-get install perl-doc/, 'the README names the package that brings perldoc';
like $readme, qr/`perldoc -U`/, 'and what root adds';

my %commands;
$commands{$1} = 1 while $readme =~ /((?:PERL5LIB=\S+ )?perldoc (?:-[^\s`]+ )*[^\s`-][^\s`]*)/g;
ok scalar keys %commands, 'the README gives perldoc commands';

my $perldoc_works = !system 'perldoc -V >/dev/null 2>&1';
for my $command (sort keys %commands) {
    my ($lib, $target) = $command =~ /\A(?:PERL5LIB=(\S+) )?perldoc (?:-\S+ )*(\S+)\z/;
    if ($target =~ m{/|\.p(?:m|od)\z}) {
        ok -f $target, "$command: $target exists";
    }
    else {
        ok $lib, "$command: a module name comes with the library that holds it";
        my $file = File::Spec->catfile($lib // 'blib/lib', split /::/, $target) . '.pm';
        ok -f $file, "$command: $file is there after make";
    }
    SKIP: {
        skip 'perldoc is not installed (Debian: perl-doc)', 1 unless $perldoc_works;
        local $ENV{PERL5LIB} = $lib if $lib;
        my ($name) = $target =~ m{([^/]+?)(?:\.p(?:m|od))?\z};
        # Run by root, perldoc reads as the user nobody, who may not
        # reach this tree; -U (as the README says) keeps root.
        my $as_root = $> == 0 ? '-U ' : '';
        my $page = `perldoc $as_root-T $target 2>&1`;
        like $page, qr/\ANAME\n.*\Q$name\E/s, "$command prints the page";
    }
}

done_testing;
