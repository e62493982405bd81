use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest qw(traced);
use QuorRows qw(xs_dbh xs_sth record addr);

use Test::More;
use Scalar::Util qw(refaddr);

# The field buffer array: one scalar per column, made once per statement,
# read-only in its length, counted per row.  Statements come from the
# compiled test driver, whose fetch writes through the get_fbav slot; the
# base methods _get_fbav and _set_fbav are called as the Perl drivers call
# them.

sub error_of { my ($code) = @_; return eval { $code->(); 1 } ? undef : $@ }

# A statement whose NUM_OF_FIELDS the test sets straight in the record.
sub sth_with_fields {
    my ($n) = @_;
    my $sth = xs_sth(5, fields => 0);
    Quord::XSTest::poke($sth, NUM_OF_FIELDS => $n);
    return $sth;
}

subtest 'the number of fields decides whether the array can be made' => sub {
    for my $case ([ 0, 'not set yet' ], [ -1, 'negative' ], [ 32001, 'one too many' ],
                  [ -2147483648, 'the smallest integer' ]) {
        my ($n, $name) = @$case;
        for my $way ([ '_get_fbav', sub { Quord::_::st::_get_fbav($_[0]) } ],
                     [ 'the compiled fetch', sub { $_[0]->fetch } ]) {
            my $sth = sth_with_fields($n);
            like error_of(sub { $way->[1]->($sth) }),
                qr/^quorh_setup_fbav: invalid number of fields: \Q$n\E at /, "$name ($n), $way->[0]";
            is record($sth)->{fbav}, 0, "$name, $way->[0]: no array made";
            is $sth->rows, -1, "$name, $way->[0]: no row counted";
        }
    }
    for my $n (1, 32000) {
        my $sth = sth_with_fields($n);
        my $fbav = Quord::_::st::_get_fbav($sth);
        is scalar @$fbav, $n, "$n fields: an array of $n elements";
        is scalar(grep { defined } @$fbav), 0, "$n fields: all undefined";
        my %distinct = map { refaddr(\$_) => 1 } @$fbav;
        is scalar keys %distinct, $n, "$n fields: a scalar of its own for each column";
    }
};

subtest 'the row count' => sub {
    my $sth = xs_sth(5);
    is $sth->rows, -1, 'a new statement: -1';
    $sth->bind_col(1, \my $id);
    is $sth->rows, 0, 'the array made by a binding: 0';
    $sth->fetch for 1 .. 3;
    is $sth->rows, 3, 'three compiled fetches: 3';
    is $id, 3, 'and the bound column has the third row';

    my $by_hand = xs_sth(5);
    Quord::_::st::_get_fbav($by_hand) for 1 .. 3;
    is $by_hand->rows, 3, 'three _get_fbav: 3';

    is Quord::_::st::rows(xs_dbh()), -1, 'a database handle has no row count: -1';
};

subtest '_set_fbav copies a row into the array' => sub {
    my $sth = xs_sth(5);
    my $fbav = Quord::_::st::_get_fbav($sth);
    my @row = (7, 'seven', undef);
    my $got = Quord::_::st::_set_fbav($sth, \@row);
    is refaddr($got), refaddr($fbav), 'the array _get_fbav returns';
    is_deeply [@$got], [7, 'seven', undef], 'holding the row';
    $row[0] = 8;
    is $got->[0], 7, 'by value';
    isnt refaddr(\$got->[0]), refaddr(\$row[0]), 'in the array\'s own scalars';

    my @sparse;
    $#sparse = 2;
    $sparse[1] = 'middle';
    is_deeply [@{ Quord::_::st::_set_fbav($sth, \@sparse) }], [undef, 'middle', undef],
        'missing elements of the row give undef';
    is $sth->rows, 3, '_get_fbav and each _set_fbav count a row';
};

subtest '_set_fbav refuses what is not a row of the right width' => sub {
    for my $case (
        [ 'two of three', [1, 2],         qr/^_set_fbav\(ARRAY\(0x[0-9a-f]+\)\): array has 2 fields, should have 3 at / ],
        [ 'four of three', [1, 2, 3, 4],  qr/^_set_fbav\(ARRAY\(0x[0-9a-f]+\)\): array has 4 fields, should have 3 at / ],
        [ 'an empty array', [],           qr/^_set_fbav\(ARRAY\(0x[0-9a-f]+\)\): array has 0 fields, should have 3 at / ],
        [ 'a hash ref', { a => 1 },       qr/^_set_fbav\(HASH\(0x[0-9a-f]+\)\): not an array ref at / ],
        [ 'a plain string', 'a, b, c',    qr/^_set_fbav\('a, b, c'\): not an array ref at / ],
        [ 'undef', undef,                 qr/^_set_fbav\(undef\): not an array ref at / ],
        [ 'a ref to a ref to an array', \[1, 2, 3], qr/^_set_fbav\(REF\(0x[0-9a-f]+\)\): not an array ref at / ],
    ) {
        my ($name, $src, $message) = @$case;
        my $sth = xs_sth(5);
        my $fbav = Quord::_::st::_set_fbav($sth, [qw(a b c)]);
        like error_of(sub { Quord::_::st::_set_fbav($sth, $src) }), $message, $name;
        is_deeply [@$fbav], [qw(a b c)], "$name: the array is unchanged";
        is $sth->rows, 2, "$name: the row was counted all the same";
    }
};

subtest 'the array is read-only in its length, writable in its elements' => sub {
    my $sth = xs_sth(5);
    my $fbav = $sth->fetch;
    for my $case ([ 'push', sub { push @$fbav, 1 } ], [ 'pop', sub { pop @$fbav } ],
                  [ 'splice', sub { splice @$fbav, 0, 1 } ], [ 'store past the end', sub { $fbav->[3] = 1 } ],
                  [ 'list assignment', sub { @$fbav = (1, 2, 3) } ]) {
        like error_of($case->[1]), qr/^Modification of a read-only value attempted at /, "$case->[0] dies";
    }
    is scalar @$fbav, 3, 'three elements still';
    $fbav->[1] = 'changed';
    is $fbav->[1], 'changed', 'an element can be assigned';
    is_deeply [@{ $sth->fetch }], [2, 2.5, 'two'], 'and the next row overwrites it';
};

# $#array is not stopped by the read-only mark.  Shortening and regrowing
# the array leaves empty slots, which every writer of rows used to follow
# as null pointers.
subtest 'an array shortened and regrown through $#' => sub {
    my @writers = (
        [ 'the compiled fetch', sub { xs_sth(5) }, sub { $_[0]->fetch }, [2, 2.5, 'two'] ],
        [ 'Quord::Array, fetch', sub { QuorRows::array_sth([[1, 2, 3], [4, 5, 6]]) },
          sub { $_[0]->fetch }, [4, 5, 6] ],
        [ 'Quord::Array, fetchrow', sub { QuorRows::array_sth([[1, 2, 3], [4, 5, 6]], fetchrow => 1) },
          sub { $_[0]->fetch }, [4, 5, 6] ],
    );
    for my $writer (@writers) {
        my ($name, $make, $fetch, $second) = @$writer;
        my $sth = $make->();
        my $fbav = $fetch->($sth);
        $#$fbav = 0;
        $#$fbav = 2;
        is_deeply [@{ $fetch->($sth) }], $second, "$name: the next row fills the array";
        my %distinct = map { refaddr(\$_) => 1 } @$fbav;
        is scalar keys %distinct, 3, "$name: one scalar per element again";

        my $short = $make->();
        my $row = $fetch->($short);
        $#$row = 1;
        if (my $error = error_of(sub { $fetch->($short) })) {
            like $error, qr/ should have 2 | expected 2 /, "$name: a short array is reported";
        } else {
            is scalar @$row, 2, "$name: a short array is written no further than its end";
        }
    }
};

subtest 'a row value whose magic shortens the array' => sub {
    my $sth = xs_sth(5);
    my $fbav = Quord::_::st::_get_fbav($sth);
    my @row = (1, undef, 3);
    tie $row[1], 'QuorRows::Shrinker', $fbav;
    Quord::_::st::_set_fbav($sth, \@row);
    is_deeply [@$fbav], [1], 'the copy goes no further than the array the value shortened';
};

subtest 'the get_fbav slot refuses a record that is not a statement\'s' => sub {
    my $dbh = xs_dbh();
    for my $way ([ 'the slot', \&Quord::XSTest::get_fbav ], [ '_get_fbav', \&Quord::_::st::_get_fbav ]) {
        like error_of(sub { $way->[1]->($dbh) }), qr/^quorh_get_fbav: bad handle type: 2 at /,
            "$way->[0] on a database handle";
    }
    my $sth = xs_sth(5);
    my $fbav = Quord::XSTest::get_fbav($sth);
    is refaddr($fbav), refaddr(Quord::_::st::_get_fbav($sth)), 'on a statement: its array';
    is $sth->rows, 2, 'counting a row each time';

    # The compiled _restart writes a counter behind the record: it refuses
    # a statement whose block has none.  (Its fetch is an operation of the
    # driver's table, which the core calls for its own statements only.)
    my $other = QuorRows::array_sth([ [ 1, 2, 3 ] ]);
    for my $case ([ _restart => sub { Quord::XSTest::st::_restart($other, 5) } ],
                  [ '_restart on a database' => sub { Quord::XSTest::st::_restart($dbh, 5) } ]) {
        like error_of($case->[1]), qr/: not a Quord::XSTest statement handle at /, "the driver's $case->[0]";
    }
};

subtest 'the array made is traced at level 2' => sub {
    my $sth = xs_sth(5);
    my $fbav;
    is traced(1, sub { $fbav = Quord::_::st::_get_fbav($sth) }) =~ /quorh_setup_fbav/ ? 1 : 0, 0,
        'not at level 1';
    $sth = xs_sth(5);
    my $text = traced(2, sub { $fbav = Quord::_::st::_get_fbav($sth) });
    my $address = addr($fbav);
    like $text, qr/^    quorh_setup_fbav for 3 fields => \Q$address\E$/m, 'at level 2, with its address';
    unlike traced(2, sub { Quord::_::st::_get_fbav($sth) }), qr/quorh_setup_fbav/, 'once';
};

subtest 'usage' => sub {
    my $sth = xs_sth(5);
    for my $case ([ _get_fbav => 'sth', [] ], [ _get_fbav => 'sth', [1] ],
                  [ _set_fbav => 'sth, src_rv', [] ], [ _set_fbav => 'sth, src_rv', [[], 1] ],
                  [ rows => 'sth', [] ], [ rows => 'sth', [1] ]) {
        my ($name, $params, $args) = @$case;
        no strict 'refs';
        my @args = @$args ? ($sth, @$args) : ();
        like error_of(sub { &{"Quord::_::st::$name"}(@args) }), qr/^\QUsage: Quord::_::st::$name($params)\E at /,
            "$name with " . @args . ' arguments';
    }
};

done_testing;

package QuorRows::Shrinker;

# A tied value that shortens the array it is being copied into.
sub TIESCALAR { my ($class, $av) = @_; return bless { av => $av }, $class }
sub FETCH     { $#{ $_[0]{av} } = 0; return 'shrunk' }
sub STORE     { }
