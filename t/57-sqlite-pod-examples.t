use strict;
use warnings;

# Every example in Quord::SQLite's POD beyond the SYNOPSIS (a verbatim
# block that begins with `use Quor;`), run as written in a perl of its own,
# in an empty directory, printing what its `# prints` comments say.

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest qw(run_perl);
use QuorPod qw(pod_files pod_text module_of);

use Test::More;
use Cwd ();
use File::Temp ();

my ($file) = grep { (module_of($_) // '') eq 'Quord::SQLite' } pod_files();
my $pod = pod_text($file);
$pod =~ s/\A.*?^=head1 SYNOPSIS\n.*?(?=^=head1)//ms;

# Verbatim paragraphs run together (a blank line between two indented
# ones does not end an example); an example starts at `use Quor;`.
my @examples;
my $block;
for my $line (split /^/, $pod) {
    if ($line =~ /^    use Quor;$/) {
        push @examples, $block = '';
    } elsif ($line !~ /^ / && $line !~ /^\s*$/) {
        undef $block;
    }
    $block .= $line =~ s/^    //r if defined $block;
    $examples[-1] = $block if defined $block;
}
cmp_ok scalar @examples, '>=', 6, 'the examples are found';

my $home = Cwd::getcwd();
for my $code (@examples) {
    my ($title) = $code =~ /'(sqlite_\w+)'/;
    my $want = join '', map { "$_\n" } $code =~ /# prints (.*?)\s*$/mg;
    my $dir = File::Temp->newdir;
    chdir $dir or die "$dir: $!";
    my $r = run_perl("use strict; use warnings;\n$code");
    chdir $home or die "$home: $!";
    is $r->{exit}, 0, "example of $title runs" or diag $r->{err};
    is $r->{err}, '', '... quietly';
    is $r->{out}, $want, '... and prints what it says';
}

done_testing;
