use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest qw(traced);
use QuorRows qw(xs_sth array_sth perl_sth record addr);

use Test::More;
use Scalar::Util qw(refaddr);
use B ();

# The base fetch methods: fetchrow_array made of the driver's fetch, fetch
# (and fetchrow_arrayref) of its fetchrow, the nesting guard between them.

sub error_of { my ($code) = @_; return eval { $code->(); 1 } ? undef : $@ }

my @rows = ([ 1, 'a', 1.5 ], [ 2, 'b', 2.5 ], [ 3, 'c', 3.5 ]);
my @xs_rows = ([ 1, 1.5, 'one' ], [ 2, 2.5, 'two' ], [ 3, 3.5, 'three' ]);

# Every method reads every row of every kind of statement, once each: the
# row count ends at the number of rows, whichever method the driver has
# (a driver's own fetchrow, called by name, goes past the array and counts
# nothing).
subtest 'every method on every kind of statement' => sub {
    my @kinds = (
        [ 'compiled fetch',            sub { xs_sth(3) },                               \@xs_rows, 0 ],
        [ 'Quord::Array, fetch',       sub { array_sth(\@rows) },                       \@rows,    0 ],
        [ 'Quord::Array, fetchrow',    sub { array_sth(\@rows, fetchrow => 1) },        \@rows,    1 ],
        [ 'fetch returning the array', sub { perl_sth(st_fbav => rows => \@rows) },     \@rows,    0 ],
        [ 'fetchrow alone',            sub { perl_sth(st_fetchrow => rows => \@rows) }, \@rows,    1 ],
    );
    for my $kind (@kinds) {
        my ($name, $make, $want, $has_fetchrow) = @$kind;
        for my $method (qw(fetch fetchrow_arrayref fetchrow_array fetchrow)) {
            my $sth = $make->();
            my @got;
            if ($method =~ /array\z|\Afetchrow\z/) {
                while (my @row = $sth->$method) { push @got, [@row] }
            } else {
                while (my $row = $sth->$method) { push @got, [@$row] }
            }
            my $counted = $has_fetchrow && $method eq 'fetchrow' ? -1 : 3;
            is_deeply \@got, $want, "$name, $method: the rows";
            is Quord::_::st::rows($sth), $counted, "$name, $method: $counted rows counted";
            ok !defined $sth->$method, "$name, $method: still nothing after the end";
            is Quord::_::st::rows($sth), $counted, "$name, $method: the end counts nothing";
        }
    }
};

subtest 'fetchrow_array over a fetch that returns the field buffer array' => sub {
    my $sth = perl_sth(st_fbav => rows => \@rows);
    my @row = $sth->fetchrow_array;
    is_deeply \@row, $rows[0], 'the array\'s elements';
    is $sth->rows, 1, 'counted once, by the driver';
    my $text = traced(3, sub { @row = $sth->fetchrow_array });
    unlike $text, qr/fetchrow: updating fbav/, 'nothing copied';
    is $sth->rows, 2, 'the next row, counted once';
};

subtest 'fetchrow_array over a fetch that returns an array of its own' => sub {
    my ($sth, $inner) = perl_sth(st_own => rows => \@rows);
    my $fbav = Quord::_::st::_get_fbav($sth);
    is $sth->rows, 1, 'one row counted making the array';
    my @row;
    my $text = traced(3, sub { @row = $sth->fetchrow_array });
    is_deeply \@row, $rows[0], 'the driver\'s row';
    is_deeply [@$fbav], $rows[0], 'copied into the field buffer array';
    my ($to, $from) = (addr($fbav), addr($inner->{last}));
    like $text, qr/^fetchrow: updating fbav \Q$to\E from \Q$from\E$/m, 'the copy traced at level 3';
    is $sth->rows, 2, 'and counted';
    unlike traced(2, sub { $sth->fetchrow_array }), qr/fetchrow: updating/, 'not traced at level 2';

    my ($fresh) = perl_sth(st_own => rows => \@rows);
    is_deeply [$fresh->fetchrow_array], $rows[0], 'before any field buffer array: the driver\'s row';
    is record($fresh)->{fbav}, 0, 'no array made';
    is $fresh->rows, -1, 'nothing counted';
};

subtest 'an array of its own wider or narrower than the field buffer array' => sub {
    my ($sth) = perl_sth(st_own => rows => [ [ 1, 2, 3, 4, 5 ], [ 'x' ] ]);
    my $fbav = Quord::_::st::_set_fbav($sth, [ qw(a b c) ]);
    is_deeply [$sth->fetchrow_array], [ 1, 2, 3, 4, 5 ], 'wider: all the driver\'s values are returned';
    is_deeply [@$fbav], [ 1, 2, 3 ], 'and only as many copied as the array has';
    is scalar @$fbav, 3, 'which keeps its size';
    is_deeply [$sth->fetchrow_array], [ 'x' ], 'narrower: returned';
    is_deeply [@$fbav], [ 'x', 2, 3 ], 'only its first columns updated';
};

subtest 'fetch over fetchrow' => sub {
    my $sth = perl_sth(st_fetchrow => rows => [ $rows[0] ]);
    my $row = $sth->fetch;
    is refaddr($row), record($sth)->{fbav}, 'a reference to the field buffer array';
    is_deeply [@$row], $rows[0], 'holding the row';
    is $sth->rows, 1, 'counted';
    is $sth->fetch, undef, 'undef at the end';
    is $sth->rows, 1, 'which counts nothing';

    my $wrong = perl_sth(st_fetchrow => rows => [ [ 1, 2 ] ]);
    my $fbav = Quord::_::st::_set_fbav($wrong, [ qw(a b c) ]);
    like error_of(sub { $wrong->fetch }), qr/^fetchrow returned 2 fields, expected 3 at /, 'a row too narrow';
    is_deeply [@$fbav], [ qw(a b c) ], 'leaves the array alone';
    is $wrong->rows, 2, 'but is counted';
};

subtest 'fetchrow_array in scalar context' => sub {
    for my $case ([ 'compiled', xs_sth(1), 'one' ], [ 'own array', scalar perl_sth(st_own => rows => \@rows), 1.5 ],
                  [ 'fetchrow', scalar perl_sth(st_fetchrow => rows => \@rows), 1.5 ]) {
        my ($name, $sth, $last) = @$case;
        my $value = $sth->fetchrow_array;
        is $value, $last, "$name: the last column";
        $value = 'left';
        $value = $sth->fetchrow_array for 1 .. 3;
        is $value, undef, "$name: undef at the end";
    }
};

subtest 'a driver with neither method' => sub {
    my $FETCH = 'Deep recursion. Probably fetch-fetchrow-fetch loop.';
    my $FETCHROW = 'Deep recursion. Probably fetchrow-fetch-fetchrow loop.';
    # The two base methods call each other; the registered name that
    # reaches 99 active calls first gives the message.
    for my $case ([ fetch => $FETCH ], [ fetchrow_arrayref => $FETCH ], [ fetchrow_array => $FETCH ],
                  [ fetchrow => $FETCHROW ]) {
        my ($method, $message) = @$case;
        my $sth = perl_sth(st_none => rows => \@rows);
        for my $try (1, 2) {
            like error_of(sub { $sth->$method }), qr/^\Q$message\E at /, "$method, try $try";
        }
        is $sth->rows, -1, "$method: nothing counted";
    }
    for my $name (qw(fetch fetchrow_arrayref fetchrow_array fetchrow)) {
        no strict 'refs';
        is B::svref_2object(\&{"Quord::_::st::$name"})->XSUBANY, 0, "$name: no call left active";
    }
};

subtest 'a die in the driver passes through' => sub {
    for my $method (qw(fetch fetchrow_arrayref fetchrow_array fetchrow)) {
        my $sth = perl_sth(st_dies => rows => \@rows);
        is error_of(sub { $sth->$method }), "fetch died\n", $method;
        no strict 'refs';
        is B::svref_2object(\&{"Quord::_::st::$method"})->XSUBANY, 0, "$method: its count is back to 0";
    }
};

subtest 'usage names the method as called' => sub {
    my $sth = xs_sth(3);
    for my $name (qw(fetch fetchrow_arrayref fetchrow_array fetchrow)) {
        no strict 'refs';
        for my $args ([], [ $sth, 1 ]) {
            like error_of(sub { &{"Quord::_::st::$name"}(@$args) }), qr/^\QUsage: $name(sth)\E at /,
                "$name with " . @$args . ' arguments';
        }
    }
};

done_testing;
