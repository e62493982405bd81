use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorPod qw(pod_files pod_text);

use Test::More;
use Pod::Checker ();

# Every file's POD is free of errors and warnings.
for my $file (pod_files()) {
    next unless pod_text($file) =~ /\S/;
    my $report = '';
    open my $out, '>', \$report or die;
    my $checker = Pod::Checker->new(-warnings => 2);
    $checker->parse_from_file($file, $out);
    is $checker->num_errors, 0, "$file: no POD errors" or diag $report;
    is $checker->num_warnings, 0, "$file: no POD warnings" or diag $report;
}

done_testing;
