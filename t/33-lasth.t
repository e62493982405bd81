use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest qw(run_perl);
use QuorTrace qw(traced);
use QuorHandles qw(new_family);

use Test::More;
use Scalar::Util qw(refaddr weaken);

use Quor;
use Quord::XSTest;
use Quord::Probe;

# $Quor::err, $Quor::errstr, $Quor::state, $Quor::rows and $Quor::lasth:
# which handle they read, when they lose it, and what they give.

sub inner { return Quor::_inner($_[0]) }

# Checks the last handle through the tie's FETCH itself: $Quor::lasth, like
# any tied scalar, keeps the value it last gave, and with it the handle.
sub lasth_is {
    my ($h, $name) = @_;
    my $last = Quor::var::FETCH(\'!lasth');
    ok $last && refaddr($last) == refaddr(inner($h)), $name;
}

{
    package QuorT33::st;

    # A statement class with its own errstr and rows.
    our @ISA = ('Quord::Probe::st');
    our $imp_data_size = 0;
    our $seen;

    sub errstr { my ($h) = @_; $seen = $h; return "own errstr of $h->{Statement}" }
    sub rows   { return 42 }
}

subtest 'before any handle' => sub {
    my $r = run_perl(<<'CODE');
use strict; use warnings; use Quor;
my @warnings;
$SIG{__WARN__} = sub { push @warnings, @_ };
print defined $Quor::lasth ? "lasth defined\n" : "lasth undef\n";
print "silent\n" unless @warnings;
for my $name (qw(err errstr state rows)) {
    no strict 'refs';
    my $value = ${"Quor::$name"};
    print "$name ", defined $value ? 'defined' : 'undef', ': ', shift(@warnings) // "no warning\n";
}
Quor->trace(2);
my $x = $Quor::lasth;
CODE
    is $r->{exit}, 0, 'the child runs' or diag $r->{err};
    like $r->{out}, qr/\Alasth undef\nsilent\n/, '$Quor::lasth reads undef without a warning';
    for my $name (qw(err errstr state rows)) {
        like $r->{out}, qr/^$name undef: Can't read \$Quor::$name, lost last handle at -e line 8\.$/m,
            "\$Quor::$name warns and reads undef";
    }
    like $r->{err}, qr/^    -> \$Quor::lasth \(!\) FETCH from lasth=none$/m, 'the trace says there is none';
};

subtest 'the variables follow the last handle used' => sub {
    my ($drh, $dbh, $sth) = Quord::Probe::family();
    $sth->execute;
    lasth_is($sth, 'after a call on the statement: its inner handle');
    is ref $Quor::lasth, 'Quor::st', 'blessed as the statement is';

    $sth->func(9, 'bad', undef, 'probe_fail');
    is_deeply [ $Quor::err, $Quor::errstr, $Quor::state ], [ 9, 'bad', 'S1000' ], 'an error without a state';
    is_deeply [ $Quor::err, $Quor::errstr, $Quor::state ], [ $sth->err, $sth->errstr, $sth->state ],
        'the same as the methods give';

    $dbh->func('probe_ok');
    lasth_is($dbh, 'a call on the database handle moves it');
    is_deeply [ $Quor::err, $Quor::errstr, $Quor::state ], [ undef, undef, '' ], 'a successful call';
    ok defined $Quor::state, 'the state is the empty string, not undef';

    Quor::set_err($sth, 1, 'recorded', '42000');
    lasth_is($sth, 'set_err moves it to the handle given');
    is_deeply [ $Quor::err, $Quor::errstr, $Quor::state ], [ 1, 'recorded', '42000' ], 'and reads its state';
};

subtest 'destroying the last handle' => sub {
    my ($drh, $dbh, $sth) = Quord::Probe::family();
    $sth->execute;      # active: its DESTROY calls methods on it while it goes
    undef $sth;
    lasth_is($dbh, 'a statement destroyed: its database handle');

    my $lone = Quord::Probe::fresh_driver();
    $lone->func('probe_ok');
    undef $lone;
    my @warnings;
    local $SIG{__WARN__} = sub { push @warnings, @_ };
    is $Quor::lasth, undef, 'a driver handle destroyed: the last handle is lost';
    is scalar @warnings, 0, 'silently for $Quor::lasth';
    is $Quor::err, undef, '$Quor::err reads undef';
    like $warnings[0], qr/^Can't read \$Quor::err, lost last handle at /, 'and warns';

    my (undef, $db2, $other) = Quord::Probe::family();
    my $still = $db2->prepare('still');
    $other->execute;        # active: its DESTROY calls methods on it
    $still->func(1, 'kept', '42000', 'probe_fail');
    undef $other;
    lasth_is($still, 'destroying another handle leaves the last handle where it was');
    is_deeply [ $Quor::err, $Quor::errstr, $Quor::state ], [ 1, 'kept', '42000' ],
        'and its error state as it was';

    my ($fdr, $fdb, $fst) = new_family();     # inner handles whose DESTROY is not dispatched
    lasth_is($fst, 'a handle just set up is the last handle');
    undef $fst;
    lasth_is($fdb, 'destroyed without the dispatcher, it still moves to the parent');
    Quord::XSTest::active_off($fdr);
};

subtest '$Quor::lasth is a counted reference' => sub {
    my (undef, $dbh, $sth) = Quord::Probe::family();
    $sth->func('probe_ok');
    my $copy = $Quor::lasth;
    is refaddr($copy), refaddr(inner($sth)), 'the inner handle of the statement';
    $dbh->func('probe_ok');
    my $now = $Quor::lasth;     # the variable lets go of the statement
    undef $sth;
    is $copy->{Statement}, 'probe', 'the copy keeps the statement alive';
    ok Quord::XSTest::record($copy)->{flags} & 0x0001, 'its record not cleared';
    my $weak = $copy;
    weaken $weak;
    undef $copy;
    is $weak, undef, 'it goes with the copy';
};

subtest '$Quor::errstr and $Quor::rows call the methods' => sub {
    my (undef, $dbh, $sth) = Quord::Probe::family();
    $sth->execute;
    is $Quor::rows, $sth->rows, '$Quor::rows is rows of the statement';
    $sth->func(1, 'boom', undef, 'probe_fail');
    is $Quor::errstr, $sth->errstr, '$Quor::errstr is errstr';

    (undef, $dbh, $sth) = Quord::Probe::family(class => 'QuorT33::st');
    $sth->func('probe_ok');
    is $Quor::errstr, 'own errstr of probe', "a driver's own errstr is called";
    is $Quor::rows, 42, "and its own rows";
    my $seen = $QuorT33::st::seen;
    ok ref $seen && refaddr($seen) == refaddr(inner($sth)), 'with a real reference to the inner handle';
    undef $sth;
    is $seen->{Statement}, 'probe', 'a reference the method may keep';
    undef $QuorT33::st::seen;

    $dbh->func('probe_ok');
    is eval { $Quor::rows }, -1, 'a class without rows reads -1';
    is $@, '', 'and does not die';
};

subtest 'trace lines' => sub {
    my (undef, $dbh, $sth) = Quord::Probe::family();
    $sth->func('probe_ok');
    my $inner = inner($sth);
    my @cases = (
        [ lasth  => sub { $Quor::lasth },  "(!) FETCH from lasth=$inner", "    <- \$Quor::lasth= $inner (inner)" ],
        [ err    => sub { $Quor::err },    "(*) FETCH from lasth=$inner", '    <- err= undef' ],
        [ state  => sub { $Quor::state },  "(\") FETCH from lasth=$inner", "    <- state= ''" ],
        [ errstr => sub { $Quor::errstr }, "(&) FETCH from lasth=$inner", '    >> Quord::Probe::st::errstr' ],
    );
    for my $case (@cases) {
        my ($name, $read, $entry, $result) = @$case;
        my ($trace) = traced(2, $read);
        like $trace, qr/^    -> \$Quor::$name \Q$entry\E$/m, "\$Quor::$name at level 2: the entry line";
        like $trace, qr/^\Q$result\E$/m, 'and the result line';
        ($trace) = traced(1, $read);
        is $trace =~ /\$Quor::$name/ ? 1 : 0, 0, 'nothing at level 1';
    }

    $sth->trace(2);
    my ($trace) = traced(0, sub { $Quor::err });
    like $trace, qr/^    -> \$Quor::err \(\*\) FETCH from lasth=\Q$inner\E$/m,
        "the handle's own level 2 gives the entry line";
    unlike $trace, qr/<- err=/, 'but not the result line';
    $sth->trace(0);
};

subtest 'Quor::var::FETCH' => sub {
    my (undef, $dbh, $sth) = Quord::Probe::family();
    $sth->func(3, 'three', undef, 'probe_fail');
    is Quor::var::FETCH(\'*err'), 3, 'called directly with a kind and a name';
    is Quor::var::FETCH(\'&errstr'), 'three', 'a method kind';

    no warnings 'once';
    $Quord::Probe::st::probe_setting = 'set';
    my ($trace, $value) = traced(2, sub { Quor::var::FETCH(\'$probe_setting') });
    is $value, 'set', 'kind $: a package variable of the implementor class';
    like $trace, qr/^    <- Quord::Probe::st::probe_setting = 'set'$/m, 'traced with its full name';
    is Quor::var::FETCH(\'$probe_unset'), undef, 'undef when it does not exist';
    ok exists $Quord::Probe::st::{probe_unset}, 'which it then does';

    for my $object (undef, 'err', \undef, \'', [ '*err' ], { '*' => 'err' }, \\'*err', sub { '*err' }) {
        ok !eval { Quor::var::FETCH($object); 1 }, Quor::neat($object) . ' is not a tie object';
        like $@, qr/^Quor::var::FETCH: tie object \Q${\ Quor::neat($object)}\E is not a reference to a kind and a name at /,
            'dies naming it';
    }
    for my $args ([], [ \'*err', 1 ]) {
        ok !eval { Quor::var::FETCH(@$args); 1 }, @$args . ' arguments';
        like $@, qr/^Usage: Quor::var::FETCH\(sv\) at /, 'the usage';
    }
};

done_testing;
