package QuorPod;

# The distribution's Perl modules and what their POD says, for the POD
# tests.

use strict;
use warnings;

use File::Basename ();
use File::Find ();
use File::Spec ();
use Cwd ();

use Exporter 'import';
our @EXPORT_OK = qw(pod_files module_of pod_text);

my $root = Cwd::abs_path(File::Spec->catdir(File::Basename::dirname(__FILE__), File::Spec->updir, File::Spec->updir));

# Every .pm and .pod under lib/ and each driver's lib/, as absolute paths.
sub pod_files {
    my @dirs = grep { -d } File::Spec->catdir($root, 'lib'), glob(File::Spec->catdir($root, 'drivers', '*', 'lib'));
    my @files;
    File::Find::find({ no_chdir => 1, wanted => sub { push @files, $_ if /\.(?:pm|pod)\z/ } }, @dirs);
    return sort @files;
}

# Quord/SQLite.pm under some lib/ -> Quord::SQLite
sub module_of {
    my ($file) = @_;
    my ($rel) = $file =~ m{/lib/(.+)\.p(?:m|od)\z} or return;
    return $rel =~ s{/}{::}gr;
}

sub pod_text {
    my ($file) = @_;
    open my $fh, '<', $file or die "$file: $!";
    my ($pod, $in) = ('', 0);
    while (my $line = <$fh>) {
        $in = 1 if $line =~ /^=[a-zA-Z]/;
        $pod .= $line if $in;
        $in = 0 if $line =~ /^=cut\b/;
    }
    return $pod;
}

1;
