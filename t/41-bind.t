use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest qw(traced);
use QuorRows qw(xs_dbh xs_sth array_sth perl_sth record);

use Test::More;
use Scalar::Util qw(refaddr);
use B ();

# Column binding: the bound variable is the field buffer array's element,
# so every way a row reaches the array updates it.

sub error_of { my ($code) = @_; return eval { $code->(); 1 } ? undef : $@ }

my @rows = ([ 1, 'a', 1.5 ], [ 2, 'b', 2.5 ]);

# Each way a row reaches the array: [ name, statement maker, fetch ].  The
# first column of row n is n in all of them.
my @ways = (
    [ 'compiled fetch',               sub { xs_sth(2) },                          sub { $_[0]->fetch } ],
    [ 'compiled, fetchrow_array',     sub { xs_sth(2) },                          sub { $_[0]->fetchrow_array } ],
    [ 'Quord::Array fetch',           sub { array_sth(\@rows) },                  sub { $_[0]->fetch } ],
    [ 'Quord::Array fetchrow, fetch', sub { array_sth(\@rows, fetchrow => 1) },   sub { $_[0]->fetch } ],
    [ 'own array, fetchrow_array',    sub { perl_sth(st_own => rows => \@rows) }, sub { $_[0]->fetchrow_array } ],
);

subtest 'a bound column receives each row' => sub {
    for my $way (@ways) {
        my ($name, $make, $fetch) = @$way;
        my $sth = $make->();
        my $id;
        ok $sth->bind_col(1, \$id), "$name: bind_col is true";
        is $id, undef, "$name: binding leaves the variable as it was";
        for my $n (1, 2) {
            $fetch->($sth);
            is $id, $n, "$name: row $n";
        }
        my $fbav = Quord::_::st::_get_fbav($sth);
        is refaddr(\$fbav->[0]), refaddr(\$id), "$name: the array's element is the variable";
    }
    my $sth = xs_sth(2);
    $sth->bind_col(1, \my $id);
    is refaddr(\$sth->fetch->[0]), refaddr(\$id), 'the reference fetch returns holds the variable itself';
};

subtest 'bind_columns binds every column' => sub {
    for my $way (@ways) {
        my ($name, $make, $fetch) = @$way;
        my $sth = $make->();
        my ($a, $b, $c);
        ok $sth->bind_columns(\$a, \$b, \$c), "$name: true";
        $fetch->($sth) for 1, 2;
        is_deeply [$a, $b, $c], [@{ Quord::_::st::_get_fbav($sth) }], "$name: the second row";
        is $a, 2, "$name: first column";
    }
    my $sth = xs_sth(1);
    ok $sth->bind_columns({}, \my ($a, $b, $c)), 'with an attribute hash first';
    $sth->fetch;
    is_deeply [$a, $b, $c], [1, 1.5, 'one'], 'the compiled row, in three variables';
};

subtest 'binding a column again moves the rows to the new variable' => sub {
    my $sth = xs_sth(3);
    my ($first, $second);
    $sth->bind_col(1, \$first);
    $sth->fetch;
    $sth->bind_col(1, \$second);
    $sth->fetch;
    is $first, 1, 'the first variable keeps its last row';
    is $second, 2, 'the second gets the next';
    $sth->bind_col(1, \$second);
    $sth->fetch;
    is $second, 3, 'binding the same variable twice changes nothing';
};

subtest 'columns out of range' => sub {
    # A number past the int range is shown whole, not cut to 32 bits.
    for my $col (0, 4, -1, 2**32 + 1, -2**32) {
        my $sth = xs_sth(2);
        like error_of(sub { $sth->bind_col($col, \my $v) }),
            qr/^bind_col: column \Q$col\E is not a valid column \(1\.\.3\) at /, "column $col";
        isnt record($sth)->{fbav}, 0, "column $col: the array exists afterwards";
        is $sth->rows, 0, "column $col: no row counted";
    }

    # NUM_OF_FIELDS raised after the array was made: the array's own size
    # still bounds the columns.
    my $sth = xs_sth(2);
    Quord::_::st::_get_fbav($sth);
    Quord::XSTest::poke($sth, NUM_OF_FIELDS => 5);
    like error_of(sub { $sth->bind_col(4, \my $v) }), qr/^bind_col: column 4 is not a valid column \(1\.\.5\) at /,
        'a column within NUM_OF_FIELDS but beyond the array';
    ok $sth->bind_col(3, \my $v), 'the array\'s last column still binds';
};

subtest 'targets that are not scalar references' => sub {
    my $scalar = 'x';
    tie my $tied, 'QuorRows::Counted';
    my @refused = (
        [ 'a plain value',  'plain',          qr/'plain'/ ],
        [ 'undef',          undef,            qr/undef/ ],
        [ 'an array ref',   [],               qr/ARRAY\(0x[0-9a-f]+\)/ ],
        [ 'a hash ref',     {},               qr/HASH\(0x[0-9a-f]+\)/ ],
        [ 'a code ref',     sub { },          qr/CODE\(0x[0-9a-f]+\)/ ],
        [ 'a glob ref',     \*STDOUT,         qr/GLOB\(0x[0-9a-f]+\)/ ],
        [ 'an lvalue ref',  \substr($scalar, 0, 1), qr/LVALUE\(0x[0-9a-f]+\)/ ],
    );
    for my $case (@refused) {
        my ($name, $target, $shown) = @$case;
        my $sth = xs_sth(2);
        like error_of(sub { Quord::_::st::bind_col($sth, 2, $target) }),
            qr/^Can't bind_col\(Quor::st=HASH\(0x[0-9a-f]+\), 2, $shown,\.\.\.\) without a scalar reference at /,
            $name;
        is record($sth)->{fbav}, 0, "$name: refused before the array is made";
    }
    for my $case ([ 'a ref to a ref', \\1 ], [ 'a ref to a number', \(my $n = 4.5) ],
                  [ 'a ref to a tied scalar', \$tied ], [ 'a blessed scalar ref', bless(\my $o, 'Some') ]) {
        my $sth = xs_sth(2);
        ok Quord::_::st::bind_col($sth, 2, $case->[1]), "$case->[0] is accepted";
    }
};

subtest 'statements without columns' => sub {
    my $HINT = ' (perhaps you need to call execute first)';
    my $quiet = xs_sth(2, fields => 0, execute => 0);
    ok !$quiet->{Active}, 'not active, before execute';
    like error_of(sub { $quiet->bind_col(1, \my $v) }), qr/^Statement has no columns to bind\Q$HINT\E at /,
        'bind_col gives the hint';
    like error_of(sub { $quiet->bind_columns() }),
        qr/^Quord::XSTest::st bind_columns failed: Statement has no columns to bind\Q$HINT\E at \Q${\__FILE__}\E line \d+\.$/,
        'bind_columns gives the hint, as the statement\'s error';
    is $quiet->state, 'HY010', '  with SQLSTATE HY010';

    my $active = xs_sth(2, fields => 0);
    ok $active->{Active}, 'active, with no columns';
    like error_of(sub { $active->bind_col(1, \my $v) }), qr/^Statement has no columns to bind at /,
        'bind_col: no hint';
    is $active->bind_columns(), 1, 'bind_columns with no references: true';
    is record($active)->{fbav}, 0, 'and nothing made';
    like error_of(sub { $active->bind_columns(\my $v) }),
        qr/^Quord::XSTest::st bind_columns failed: bind_columns called with 1 refs when 0 needed\. at /,
        'bind_columns with a reference: too many';
};

subtest 'the number of references and the attribute argument' => sub {
    my $sth = xs_sth(2);
    my ($a, $b, $c, $d);
    for my $case ([ 'one short', [ \$a, \$b ], 2 ], [ 'one too many', [ \$a, \$b, \$c, \$d ], 4 ]) {
        ok !Quord::_::st::bind_columns($sth, [], @{ $case->[1] }),
            "$case->[0]: false, counted before the attribute argument is looked at";
        is $sth->errstr, "bind_columns called with $case->[2] refs when 3 needed.", '  the statement\'s errstr says why';
        is $sth->state, '07009', '  SQLSTATE 07009';
        like error_of(sub { $sth->bind_columns(@{ $case->[1] }) }),
            qr/^Quord::XSTest::st bind_columns failed: bind_columns called with $case->[2] refs when 3 needed\. at \Q${\__FILE__}\E line \d+\.$/,
            "$case->[0]: through the method, reported in the usual form at the caller's line";
    }
    {
        local $sth->{RaiseError} = 0;
        local $sth->{PrintError} = 1;
        my @warnings;
        local $SIG{__WARN__} = sub { push @warnings, @_ };
        ok !$sth->bind_columns(\$a), 'without RaiseError: false';
        like "@warnings", qr/^Quord::XSTest::st bind_columns failed: bind_columns called with 1 refs when 3 needed\. at /,
            '  and PrintError warns';
    }
    is record($sth)->{fbav}, 0, 'nothing made';

    my $not_hash = qr/^Quor::st=HASH\(0x[0-9a-f]+\)->(\w+)\(\.\.\.\): attribute parameter 'ARRAY\(0x[0-9a-f]+\)' is not a hash ref at /;
    like error_of(sub { $sth->bind_col(1, \$a, []) }), $not_hash, 'bind_col with an array ref';
    is +(error_of(sub { $sth->bind_col(1, \$a, []) }) =~ $not_hash)[0], 'bind_col', 'naming bind_col';
    like error_of(sub { Quord::_::st::bind_columns($sth, [], \$a, \$b, \$c) }), $not_hash,
        'bind_columns with an array ref';
    is +(error_of(sub { Quord::_::st::bind_columns($sth, [], \$a, \$b, \$c) }) =~ $not_hash)[0], 'bind_columns',
        'naming bind_columns';
    is record($sth)->{fbav}, 0, 'nothing made';

    ok $sth->bind_col(1, \$a, undef), 'bind_col with an undefined attribute argument';
    ok Quord::_::st::bind_columns($sth, undef, \$a, \$b, \$c), 'bind_columns with undef';
    ok $sth->bind_col(1, \$a, { TYPE => 4 }), 'and with a hash';
    $sth->fetch;
    is_deeply [$a, $b, $c], [1, 1.5, 'one'], 'all bound';
};

subtest 'a bad reference in bind_columns leaves the columns before it bound' => sub {
    my $sth = xs_sth(2);
    my ($a, $c);
    like error_of(sub { Quord::_::st::bind_columns($sth, undef, \$a, [], \$c) }),
        qr/^Can't bind_col\(.*, 2, ARRAY\(0x[0-9a-f]+\),\.\.\.\) without a scalar reference at /, 'dies at column 2';
    $sth->fetch;
    is $a, 1, 'column 1 is bound';
    is $c, undef, 'column 3 is not';
};

subtest 'a tied variable receives rows without its STORE' => sub {
    # The value written is in the variable itself; reading it would run
    # FETCH, so it is read through B.
    for my $way (@ways) {
        my ($name, $make, $fetch) = @$way;
        my $sth = $make->();
        my $object = tie my $id, 'QuorRows::Counted';
        $sth->bind_col(1, \$id);
        $fetch->($sth) for 1, 2;
        is $object->{stores}, 0, "$name: STORE not called";
        my $raw = B::svref_2object(\$id);
        is $raw->can('IVX') && ($raw->FLAGS & B::SVf_IOK) ? $raw->IVX : $raw->PV, 2,
            "$name: the second row is in the variable";
    }
};

subtest 'the binding is traced at level 2' => sub {
    my $sth = xs_sth(2);
    my $text = traced(2, sub { $sth->bind_col(2, \my $v) });
    like $text, qr/^    quorh_sth_bind_col 2 => SCALAR\(0x[0-9a-f]+\)$/m, 'the column and the reference';
    unlike traced(1, sub { $sth->bind_col(2, \my $v) }), qr/quorh_sth_bind_col/, 'not at level 1';
};

subtest 'handles that are not statements' => sub {
    my $dbh = xs_dbh();
    like error_of(sub { Quord::_::st::bind_col($dbh, 1, \my $v) }),
        qr/^Can't bind_col\(Quor::db=HASH\(0x[0-9a-f]+\), \.\.\.\): not a statement handle at /, 'bind_col';
    like error_of(sub { Quord::_::st::bind_columns($dbh, undef, \my $v) }),
        qr/^Can't bind_columns\(Quor::db=HASH\(0x[0-9a-f]+\), \.\.\.\): not a statement handle at /, 'bind_columns';
};

subtest 'usage' => sub {
    my $sth = xs_sth(2);
    my $BIND_COL = 'Usage: Quord::_::st::bind_col(sth, col, ref, attribs=Nullsv)';
    my $BIND_COLUMNS = 'Usage: Quord::_::st::bind_columns(sth, attribs, ...)';
    for my $case ([ bind_col => $BIND_COL, [ $sth, 1 ] ], [ bind_col => $BIND_COL, [ $sth, 1, \my $v, undef, 5 ] ],
                  [ bind_columns => $BIND_COLUMNS, [ $sth ] ], [ bind_columns => $BIND_COLUMNS, [] ]) {
        my ($name, $usage, $args) = @$case;
        no strict 'refs';
        like error_of(sub { &{"Quord::_::st::$name"}(@$args) }), qr/^\Q$usage\E at /, "$name with " . @$args;
    }
};

done_testing;

package QuorRows::Counted;

sub TIESCALAR { return bless { stores => 0, value => 'tied' }, $_[0] }
sub FETCH     { return $_[0]{value} }
sub STORE     { $_[0]{stores}++; $_[0]{value} = $_[1] }
