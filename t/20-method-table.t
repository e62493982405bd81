use strict;
use warnings;

# The core's one list of interface methods (Quor::_methods) against what a
# program that loaded Quor has: every method of the list installed on its
# handle class and dispatched, with the argument rule of the list as the
# dispatcher applies it; no dispatched method of those classes outside the
# list; and a compiled base method exactly where the list names one.

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest;

use Test::More;
use B ();
use Quor;

my @methods = Quor::_methods();
ok @methods, 'the list is there';

sub xsub_of {
    my ($name) = @_;
    no strict 'refs';
    return defined &$name ? B::svref_2object(\&$name)->XSUB : undef;
}

my $dispatcher = xsub_of('Quor::db::prepare');
ok $dispatcher, 'prepare is a compiled sub';

subtest 'every method of the list is installed and dispatched' => sub {
    for my $m (@methods) {
        my ($class, $name) = @$m;
        is xsub_of("Quor::${class}::$name"), $dispatcher, "Quor::${class}::$name";
    }
};

subtest 'every dispatched method of the handle classes is in the list' => sub {
    my %listed = map { ("Quor::$_->[0]::$_->[1]" => 1) } @methods;
    for my $class (qw(common dr db st)) {
        no strict 'refs';
        for my $name (sort keys %{"Quor::${class}::"}) {
            my $xsub = xsub_of("Quor::${class}::$name") or next;
            ok $listed{"Quor::${class}::$name"}, "Quor::${class}::$name is listed" if $xsub == $dispatcher;
        }
    }
};

subtest 'a compiled base method where the list names one, and only there' => sub {
    for my $m (@methods) {
        my ($class, $name, @rest) = @$m;
        my $xsub = xsub_of("Quord::_::${class}::$name");
        if ($rest[-1]) {
            ok $xsub, "Quord::_::${class}::$name is compiled";
        } else {
            ok !$xsub, "Quord::_::${class}::$name is not compiled";
        }
    }
};

subtest 'the argument rules of the list, as the dispatcher applies them' => sub {
    my $dbh = Quor->connect('quor:Array:', undef, undef, { PrintError => 0, RaiseError => 0 });
    my %handle = (common => $dbh, dr => $dbh->{Driver}, db => $dbh, st => undef);
    $dbh->do('CREATE TABLE t (a INTEGER)');
    $handle{st} = $dbh->prepare('SELECT a FROM t');
    for my $m (@methods) {
        my ($class, $name, $min, $max, $params, $flags) = @$m;
        next unless defined $flags && $min > 0;
        my @counts = ($min > 1 ? $min - 1 : (), $max > 0 ? $max + 1 : ());
        for my $items (@counts) {
            my $n = $items - 1;
            ok !eval { $handle{$class}->$name(('x') x $n); 1 }, "$class $name: handle + $n refused";
            like $@, qr/\AQuor \Q$name\E: invalid number of parameters: handle \+ $n\nUsage: \$h->\Q$name($params)\E at /,
                "$class $name: handle + $n: the usage of the list";
        }
    }
};

done_testing;
