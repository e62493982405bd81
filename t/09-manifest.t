use strict;
use warnings;

# MANIFEST is what `make dist` ships: every file it names must exist, and
# in a git checkout every tracked file must be in it or be skipped by
# MANIFEST.SKIP, so a new file cannot be left out of the tarball.

use FindBin;
use File::Spec ();
use ExtUtils::Manifest ();
use Test::More;

my $root = File::Spec->catdir($FindBin::Bin, File::Spec->updir);
chdir $root or die "$root: $!";

my $manifest = ExtUtils::Manifest::maniread('MANIFEST');
ok scalar(keys %$manifest), 'MANIFEST lists files';

my @missing = grep { !-e $_ } sort keys %$manifest;
is_deeply \@missing, [], 'every file MANIFEST names exists';

my $skip = ExtUtils::Manifest::maniskip('MANIFEST.SKIP');
my @skipped = grep { $skip->($_) } sort keys %$manifest;
is_deeply \@skipped, [], 'MANIFEST names no file that MANIFEST.SKIP skips';

SKIP: {
    skip 'not a git checkout', 1 unless -e '.git';
    my @tracked = grep { length } split /\n/, qx{git ls-files 2>/dev/null};
    skip 'git is not available', 1 if $? || !@tracked;
    my @unlisted = grep { !exists $manifest->{$_} && !$skip->($_) } @tracked;
    is_deeply \@unlisted, [], 'every tracked file is in MANIFEST or skipped by MANIFEST.SKIP'
        or diag 'run `make manifest` and commit MANIFEST';
}

done_testing;
