use strict;
use warnings;

use FindBin;
use File::Spec ();
use Test::More;

# A test skipped for want of something installable says which package
# brings it: "Test::LeakTrace is not installed" alone leaves a newcomer
# searching.  Every "... not installed" text in the tests names its Debian
# package as "(Debian: PACKAGE)".
my $t = File::Spec->catdir($FindBin::Bin);
my @files = (glob("$t/*.t"), glob("$t/lib/*.pm"));
my $found = 0;
for my $file (@files) {
    open my $fh, '<', $file or die "$file: $!";
    while (my $line = <$fh>) {
        next if $line =~ /^\s*#/;
        while ($line =~ /(['"])((?:(?!\1).)*\bnot installed\b(?:(?!\1).)*)\1/g) {
            my $text = $2;
            $found++;
            like $text, qr/\(Debian: [a-z0-9][a-z0-9.+-]+(?:, [a-z0-9][a-z0-9.+-]+)*\)/,
                File::Spec->abs2rel($file, "$t/..") . " line $.: '$text' names its package";
        }
    }
}
ok $found, 'the tests were read';

done_testing;
