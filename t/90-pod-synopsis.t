use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest qw(run_perl);
use QuorPod qw(pod_files pod_text module_of);

use Test::More;
use Cwd ();
use File::Path ();
use File::Temp ();

# Each module's SYNOPSIS, run as written in a fresh perl with warnings on,
# in an empty directory (the examples may create database files).
my %synopsis;
for my $file (pod_files()) {
    my ($section) = pod_text($file) =~ /^=head1 SYNOPSIS\n(.*?)^=head1/ms or next;
    my $code = join '', map { s/^    //r } grep { /^ / || /^\s*$/ } split /^/, $section;
    $synopsis{ module_of($file) } = $code;
}

is_deeply [sort keys %synopsis], [qw(Quor Quor::Install Quor::Test::Driver Quord::Array Quord::SQLite)],
    'every documented module has a SYNOPSIS';

# What a SYNOPSIS takes for granted in the folder it runs in: a driver's
# Makefile.PL finds the module it names.
my %files = (
    'Quor::Install' => { 'lib/Quord/Mine.pm' => "package Quord::Mine;\nour \$VERSION = '0.01';\n1;\n" },
);

my $home = Cwd::getcwd();
for my $module (sort keys %synopsis) {
    my $dir = File::Temp->newdir;
    chdir $dir or die "$dir: $!";
    for my $path (sort keys %{ $files{$module} // {} }) {
        File::Path::make_path($path =~ s{/[^/]*\z}{}r);
        open my $fh, '>', $path or die "$path: $!";
        print $fh $files{$module}{$path};
        close $fh;
    }
    my $r = run_perl("use strict; use warnings;\n$synopsis{$module}");
    chdir $home or die "$home: $!";
    is $r->{exit}, 0, "$module: the SYNOPSIS runs" or diag $r->{err};
    is $r->{err}, '', "$module: without warnings";
}

done_testing;
