use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorPod qw(pod_files pod_text);
use QuorPod ();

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

# A formatting code with single brackets ends at its first '>': in
# C<$h->method> or C<f({ key => 1 })> the '>' of '->' or '=>' closes it, the
# rest renders as plain text with a stray '>', and Pod::Checker says
# nothing.  Such a code takes C<< >>.  Caught: content that ends in '-', in
# ' =' (a fat comma written with a space), or in '=' with a word, a sigil or
# a bracket right after the '>' (C<dbname=> stays allowed).
for my $file (pod_files()) {
    my $pod = pod_text($file);
    my @broken;
    while ($pod =~ /(?<![A-Za-z])([A-Z])<(?!<)([^<>]*)>(.?)/gs) {
        my ($code, $content, $after) = ($1, $2, $3);
        push @broken, "$code<$content>$after"
            if $content =~ /-\z/ || $content =~ /\s=\z/ || ($content =~ /=\z/ && $after =~ /[\w\$\@%{\[(]/);
    }
    is_deeply \@broken, [], "$file: no C<> closed by the '>' of '->' or '=>'";
}

# Quor's page leads to every driver that comes with it, and every driver's
# page leads back.  Drivers: each driver folder's module but the test
# driver's, and the pure-Perl one under lib/.
{
    my %pod = map { (QuorPod::module_of($_) // '') => pod_text($_) } pod_files();
    my @drivers = sort grep { /\AQuord::[A-Za-z]+\z/ && $_ ne 'Quord::XSTest' } keys %pod;
    my $section = sub {
        my ($module, $head) = @_;
        return $pod{$module} =~ /^=head1 \Q$head\E\n(.*?)(?=^=head1 |\z)/ms ? $1 : '';
    };
    for my $driver (@drivers) {
        like $section->('Quor', 'DESCRIPTION'), qr/L<\Q$driver\E>/, "Quor's DESCRIPTION names $driver";
        like $section->('Quor', 'SEE ALSO'), qr/L<\Q$driver\E>/, "Quor's SEE ALSO names $driver";
        like $section->($driver, 'SEE ALSO'), qr/L<Quor>/, "$driver has a SEE ALSO leading to Quor";
    }
    ok grep({ $_ eq 'Quord::Pg' } @drivers), 'Quord::Pg is among the drivers';
}

done_testing;
