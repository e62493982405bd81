use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest ();
use QuorPod qw(pod_files pod_text module_of);

use Test::More;

use Quor;
use Quord::Array;
use Quord::SQLite;

# Every public method has an entry (an =item or heading naming it) in the
# POD that documents it: Quor's own functions and every handle method in
# lib/Quor.pm, each driver base class's methods in its own file (where a
# driver's author reads what the base does), a driver's own methods in the
# driver's POD.

my %pod = map { (module_of($_) => pod_text($_)) } pod_files();

# The words of every =item and heading line.
sub entries {
    my ($pod) = @_;
    my %words;
    $words{$_} = 1 for map { /(\w+)/g } $pod =~ /^=(?:item|head\d)\s+(.*)$/mg;
    return \%words;
}

sub subs_of {
    my ($package) = @_;
    no strict 'refs';
    return grep { defined &{"${package}::$_"} } keys %{"${package}::"};
}

# Not methods an application calls: tie, thread and destruction hooks, loading
# machinery, and the flags of the method table.
my %not_public = map { $_ => 1 } qw(CLONE CLONE_SKIP FETCH STORE DESTROY EXISTS FIRSTKEY NEXTKEY DELETE CLEAR import bootstrap constant);
sub public { return grep { !/\A_/ && !$not_public{$_} && !/\AMI_/ } @_ }

my $quor = entries($pod{Quor});
my %standard;
for my $package (qw(Quor Quor::dr Quor::db Quor::st Quor::common)) {
    for my $name (sort(public(subs_of($package)))) {
        $standard{$name} = 1;
        if ($name =~ /\ASQL_/) {
            like $pod{Quor}, qr/\b$name\b/, "Quor: $name is listed";
            next;
        }
        ok $quor->{$name}, "Quor: ${package}::$name has an entry";
    }
}

for my $package (qw(Quord::_::common Quord::_::dr Quord::_::db Quord::_::st)) {
    my $own = entries($pod{$package} // '');
    ok $own->{$_}, "$package: $_ has an entry" for sort(public(subs_of($package)));
}

my %driver_classes = (
    'Quord::Array'  => [qw(Quord::Array Quord::Array::dr Quord::Array::db Quord::Array::st
                          Quord::Array::st_common Quord::Array::st_rows)],
    'Quord::SQLite' => [qw(Quord::SQLite Quord::SQLite::dr Quord::SQLite::db Quord::SQLite::st Quord::SQLite::blob)],
);
for my $driver (sort keys %driver_classes) {
    my $own = entries($pod{$driver} // '');
    for my $package (@{ $driver_classes{$driver} }) {
        for my $name (sort(public(subs_of($package)))) {
            ok $own->{$name} || $standard{$name},
               "$driver: ${package}::$name has an entry" . ($standard{$name} ? ' (in Quor)' : '');
        }
    }
}

done_testing;
