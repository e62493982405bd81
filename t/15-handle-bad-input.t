#!perl
# Every Perl-callable handle function given what it should not get: wrong
# argument counts, values of every kind that are not handles, and values
# that only look like handles.  Each must refuse with its message, or
# cope, and never crash or read a record through a stranger.
use strict;
use warnings;
use lib 't/lib', 'drivers/XSTest/blib/lib', 'drivers/XSTest/blib/arch';

use Test::More;
use Hash::Util::FieldHash ();
use Tie::Array ();
use Quor ();
use Quord::XSTest ();
use QuorHandles qw(driver_attrs bare_handle new_handle);
use QuorHandleTest qw(open_trace capture stderr_of quiet_family);

open_trace();
my ($dr, $db, $st) = quiet_family();

# capture, with perl's value dumps (written to fd 2 before some of the
# messages) kept out of the test output.
sub attempt(&) { my ($code) = @_; my $c; stderr_of { $c = capture { $code->() } }; return $c }

package QuorT::Boom { use overload '""' => sub { die "stringified\n" }, fallback => 1 }

subtest 'argument counts' => sub {
    my @functions = (
        # function, argument counts refused, message
        [ 'Quor::_setup_handle',          [ 0, 1, 2, 3, 5 ], 'Usage: Quor::_setup_handle(sv, imp_class, parent, imp_datasv)' ],
        [ 'Quor::_get_imp_data',          [ 0, 2 ],          'Usage: Quor::_get_imp_data(sv)' ],
        [ 'Quor::_inner',                 [ 0, 2 ],          'Usage: Quor::_inner(sv)' ],
        [ 'Quor::dump_handle',            [ 0, 3 ],          'Usage: Quor::dump_handle(sv, msg="Quor::dump_handle")' ],
        [ 'Quor::_svdump',                [ 0, 2 ],          'Usage: Quor::_svdump(sv)' ],
        [ 'Quord::_mem::common::DESTROY', [ 0, 2 ],          'Usage: Quord::_mem::common::DESTROY(imp_xxh_rv)' ],
        [ 'Quor::trace',                  [ 0, 4 ],          'Usage: trace(sv, level=quors->debug, file=Nullch)' ],
        [ 'Quor::_debug_dispatch',        [ 0, 4 ],          'Usage: _debug_dispatch(sv, level=quors->debug, file=Nullch)' ],
        [ 'Quord::_::common::trace',      [ 0, 4 ],          'Usage: trace(sv, level=0, file=Nullch)' ],
        [ 'Quord::_::common::debug',      [ 0, 4 ],          'Usage: debug(sv, level=0, file=Nullch)' ],
        [ 'Quord::_::common::trace_msg',  [ 0, 1, 3 ],       'Usage: Quord::_::common::trace_msg(sv, msg)' ],
    );
    for my $f (@functions) {
        my ($name, $counts, $message) = @$f;
        no strict 'refs';
        my $code = \&$name;
        for my $n (@$counts) {
            my $c = attempt { $code->(($dr) x $n) };
            like $c->{error}, qr/^\Q$message\E at /, "$name with $n arguments";
            is $c->{trace}, '', '  does nothing else';
        }
    }
    is record_of($db)->{kids}, 1, 'no set-up was attempted';
};

sub record_of { Quord::XSTest::record($_[0]) }

# Values that are not handles, and how resolving them must fail: 'invalid'
# (not a reference), 'not' (not a hash reference), 'nomagic' (a plain
# hash), 'notvalid' (a hash with magic of the wrong kind).  The last column
# says what _inner, which only finds the inner handle, gives.
my $plain_obj = bless {}, 'QuorT::dr';
my $foreign = bless {}, 'QuorT::dr';
Hash::Util::FieldHash::register($foreign);
Hash::Util::FieldHash::fieldhash(my %uvar);
tie my %tied_scalar, 'QuorHandles::Tie', bless(\my $s, 'QuorT::Obj');
tie my %tied_plain, 'QuorHandles::Tie', $plain_obj;
tie my %tied_outer, 'QuorHandles::Tie', $dr;
tie my %tied_foreign, 'QuorHandles::Tie', $foreign;
tie my @tied_array, 'Tie::StdArray';
my @values = (
    [ 'undef',                     undef,                       'invalid', 'undef' ],
    [ 'zero',                      0,                           'invalid', 'not' ],
    [ 'a negative number',         -1,                          'invalid', 'not' ],
    [ 'a fraction',                1.5,                         'invalid', 'not' ],
    [ 'a string',                  'abc',                       'invalid', 'not' ],
    [ 'an empty string',           '',                          'invalid', 'not' ],
    [ 'a glob',                    *STDOUT,                     'invalid', 'not' ],
    [ 'a reference to undef',      \undef,                      'not',     'not' ],
    [ 'a scalar reference',        \'x',                        'not',     'not' ],
    [ 'a reference to a reference', \\1,                        'not',     'not' ],
    [ 'an array reference',        [],                          'not',     'not' ],
    [ 'a code reference',          sub { 1 },                   'not',     'not' ],
    [ 'a glob reference',          \*STDOUT,                    'not',     'not' ],
    [ 'a regexp',                  qr/x/,                       'not',     'not' ],
    [ 'a blessed array',           bless([], 'QuorT::dr'),      'not',     'not' ],
    [ 'a tied array',              \@tied_array,                'not',     'not' ],
    [ 'a hash reference',          {},                          'nomagic', 'nomagic' ],
    [ 'a blessed hash',            $plain_obj,                  'nomagic', 'nomagic' ],
    [ 'a field hash',              \%uvar,                      'notvalid', 'notvalid' ],
    [ 'a hash tied to a scalar',   \%tied_scalar,               'notvalid', 'notvalid' ],
    [ 'a hash tied to a plain hash', \%tied_plain,              'notvalid', $plain_obj ],
    [ 'a hash tied to an outer handle', \%tied_outer,           'notvalid', $dr ],
    [ 'a hash with foreign ~ magic', $foreign,                  'notvalid', $foreign ],
    [ 'a hash tied to one with foreign ~ magic', \%tied_foreign, 'notvalid', $foreign ],
    [ 'a dying stringification',   bless([], 'QuorT::Boom'),    'boom',    'boom' ],
);

sub expected_error {
    my ($what, $value, $kind) = @_;
    return qr/^stringified$/ if $kind eq 'boom';
    my $str = defined $value ? "$value" : '';
    return qr/^\QInvalid Quor handle $str\E at /                                if $kind eq 'invalid';
    return qr/^\Q$what given an undefined handle (perhaps returned from a previous call which failed)\E at /
                                                                                if $kind eq 'undef';
    return qr/^\Q$what handle '$str' is not a Quor handle\E at /                if $kind eq 'not';
    return qr/^\Q$what handle '$str' is not a Quor handle (has no magic)\E at / if $kind eq 'nomagic';
    return qr/^\Q$what handle '$str' is not a valid Quor handle\E at /          if $kind eq 'notvalid';
    die "no such kind $kind";
}

subtest 'functions that need a handle\'s record' => sub {
    my @functions = (
        [ 'XSTest::record'           => sub { Quord::XSTest::record($_[0]) } ],
        [ 'dump_handle'              => sub { Quor::dump_handle($_[0]) } ],
        [ 'dump_handle with heading' => sub { Quor::dump_handle($_[0], 'heading') } ],
        [ '_get_imp_data'            => sub { Quor::_get_imp_data($_[0]) } ],
        [ 'handle trace'             => sub { Quord::_::common::trace($_[0]) } ],
        [ 'handle debug with level'  => sub { Quord::_::common::debug($_[0], 1) } ],
    );
    for my $case (@values) {
        my ($name, $value, $kind) = @$case;
        for my $f (@functions) {
            my $c = attempt { $f->[1]->($value) };
            like $c->{error}, expected_error('quorh_getcom', $value, $kind), "$f->[0]: $name";
        }
        my $c = attempt { Quord::_::common::trace_msg($value, "msg\n") };
        if (ref $value) {
            like $c->{error}, expected_error('quorh_getcom', $value, $kind), "trace_msg: $name";
        } else {
            is $c->{error}, '', "trace_msg: $name is taken for a class name";
        }
    }
};

subtest '_inner' => sub {
    for my $case (@values) {
        my ($name, $value, undef, $inner) = @$case;
        my $got;
        my $c = attempt { $got = Quor::_inner($value) };
        if (ref $inner) {
            is $c->{error}, '', "$name: resolves";
            is $got, $inner, '  to the inner handle it names';
        } else {
            like $c->{error}, expected_error('_inner', $value, $inner), "$name: refused";
        }
    }
};

subtest 'set-up given odd values' => sub {
    for my $case (@values) {
        my ($name, $value, undef, $inner) = @$case;
        my $c = attempt { Quor::_setup_handle($value, 'QuorT::dr', undef, undef) };
        if (ref $inner && $inner == $foreign) {
            like $c->{error}, qr/^\QCan't setup Quor handle of $value to QuorT::dr: already a Quor (or ~magic) handle\E at /,
                "$name as the handle: refused";
        } elsif (ref $inner) {
            # What it is tied to has no attributes of its own.
            like $c->{error}, qr/^\Qquorh_setup_attrib($inner): 'Err' not set and no parent supplied\E at /,
                "$name as the handle: refused";
        } else {
            like $c->{error}, expected_error('quorh_setup_handle', $value, $inner), "$name as the handle: refused";
        }
    }
    for my $class (undef, '', 'abc', [], "QuorT::dr\0junk") {
        my ($outer) = bare_handle(imp_class => 'QuorT::dr', attrs => { driver_attrs() });
        my $c = attempt { Quor::_setup_handle($outer, $class, undef, undef); Quord::XSTest::active_off($outer) };
        my $shown = (split /\0/, $class // '')[0] // '';
        like $c->{error}, qr/^\QCan't setup Quor handle of $outer to ${shown}_mem: unknown _mem package\E at |^\z/,
            'class ' . Quor::neat($class) . ': refused, or taken up to its first NUL';
    }
    # A parent is resolved quietly: what is no handle at all counts as
    # none; what resolves to an inner handle must then have a record.
    for my $case (@values) {
        my ($name, $value, $kind, $inner) = @$case;
        next if $kind eq 'boom';
        my $kids = record_of($db)->{kids};
        my ($outer) = bare_handle(imp_class => 'QuorT::dr', attrs => { driver_attrs() });
        my $c = attempt { Quor::_setup_handle($outer, 'QuorT::dr', $value, undef) };
        if (!ref $inner) {
            is record_of($outer)->{type}, 1, "$name as the parent: none";
            Quord::XSTest::active_off($outer);
        } elsif ($inner == $dr) {
            is record_of($outer)->{parent_com}, record_of($dr)->{address}, "$name as the parent: the handle it is tied to";
        } else {
            like $c->{error}, expected_error('quorh_getcom', $inner, $inner == $plain_obj ? 'nomagic' : 'notvalid'),
                "$name as the parent: refused";
        }
        is record_of($db)->{kids}, $kids, '  nothing is counted under a real handle';
    }
    for my $case (@values) {
        my ($name, $value, $kind) = @$case;
        next if $kind eq 'boom';
        my $h = new_handle(imp_class => 'QuorT::dr', attrs => { driver_attrs() }, data => $value);
        Quord::XSTest::active_off($h);
        is_deeply [ Quor::_get_imp_data($h) ], [$value], "$name as data is kept";
    }
    tie my $dying, 'QuorT::DyingScalar';
    my $kids = record_of($db)->{kids};
    my $c = attempt { new_handle(imp_class => 'QuorT::st', parent => $db, data => $dying) };
    like $c->{error}, qr/^fetched$/, 'data that dies when read';
    is record_of($db)->{kids}, $kids, '  dies before anything is made';
};

package QuorT::DyingScalar { sub TIESCALAR { bless {}, shift } sub FETCH { die "fetched\n" } }

subtest 'the companion destructor given what no record is' => sub {
    my $record_like = "\0" x 300;
    my $fd = Quord::XSTest::make_fdsv($st, 'QuorT::st', 144, 'abcdef::fd');
    my $foreign_scalar = 'x' x 300;
    Hash::Util::FieldHash::register(\$foreign_scalar);
    my @refused = (
        (map { [ $_->[0], $_->[1] ] } @values),
        [ 'a reference to a buffer of zeros',      \$record_like ],
        [ 'a copy of a field record',              \(my $copy = $$fd) ],
        [ 'a reference to a field record\'s reference', \$fd ],
        [ 'a scalar with foreign ~ magic',          \$foreign_scalar ],
        [ 'an outer handle',                        $dr ],
        [ 'an inner handle',                        Quor::_inner($dr) ],
    );
    my $kids = record_of($st)->{kids};
    for my $case (@refused) {
        my ($name, $value) = @$case;
        my $c = attempt { Quord::_mem::common::DESTROY($value) };
        my $str = eval { defined $value ? "$value" : '' } // '';
        if ($c->{error} eq "stringified\n") {
            pass "$name: its stringification died";
            next;
        }
        like $c->{error}, qr/^\QQuord::_mem::common::DESTROY: $str is not a Quor handle's data\E at /, "$name: refused";
        is $c->{trace}, '', '  nothing cleared or dumped';
    }
    is record_of($st)->{kids}, $kids, 'the field record is still counted';
    Quord::XSTest::clear_fd($fd);
};

subtest 'functions that take anything' => sub {
    for my $case (@values) {
        my ($name, $value, $kind) = @$case;
        next if $kind eq 'boom';
        my $c;
        stderr_of { $c = capture { Quor::_svdump($value); Quord::_::common::trace_msg('Quor', "\n") } level => 1 };
        my $str = defined $value ? "$value" : '';
        like $c->{trace}, qr/^Quor::_svdump\(\Q$str\E\)/, "_svdump: $name";
        my @got = Quord::_::common::DESTROY($value, $value);
        is_deeply \@got, [undef], "the implementors' DESTROY: $name";
    }
    for my $level (1.9, undef, -5, ' 2 ') {
        my $c = attempt { Quor->trace($level); Quor->trace(0) };
        is $c->{error}, '', 'module level ' . Quor::neat($level) . ' is taken as a number';
        $c = attempt { Quord::_::common::trace($dr, $level); Quord::_::common::trace_msg($dr, '') };
        is $c->{error}, '', 'handle level ' . Quor::neat($level) . ' is taken as a number';
        Quord::_::common::trace($dr, 0);
    }
    # A text is a trace setting of flag names and levels: one that is
    # neither is refused, never taken as 0.
    for my $level ('abc', '2abc', []) {
        my $c = attempt { Quor->trace($level) };
        like $c->{error}, qr/\AQuor trace: /, 'module level ' . Quor::neat($level) . ' is refused';
        $c = attempt { Quord::_::common::trace($dr, $level) };
        like $c->{error}, qr/\AQuor trace: /, 'handle level ' . Quor::neat($level) . ' is refused';
        is(Quor->trace, 0, '... and nothing changed');
    }
};

subtest 'handles in odd states' => sub {
    my ($h, $inner) = new_handle(imp_class => 'QuorT::db', parent => $dr);
    %$inner = ();
    my $c = attempt { Quor::dump_handle($h); Quord::_::common::trace($h, 2); Quord::_::common::trace_msg($h, "x\n") };
    is $c->{error}, '', 'an emptied inner hash: the record keeps what it counted';
    like $c->{trace}, qr/debug level set to 2.*\nx\n\z/s, '  including its own level';
    is Quord::_::common::trace($h, 0), 2, '  which it still reads';

    $inner = Quor::_inner($db);
    for my $debug ('abc', [], -1, '3 apples') {
        local $inner->{Debug} = $debug;
        $c = attempt { Quord::_::common::trace_msg($db, ''); Quord::_::common::trace($db) };
        is $c->{error}, '', 'a Debug attribute of ' . Quor::neat($debug) . ' is read as a number';
    }

    # A parent given as a hash tied to an outer handle is read through that
    # tie, which calls back into perl: before the record is made, and after.
    tie my %proxy, 'QuorHandles::Tie', $db;
    no warnings 'once';
    for my $case ([ 'asked whether it has an attribute', sub { die "exists?\n" }, sub { 1 }, "exists?\n" ],
                  [ 'asked for an attribute\'s value', sub { 1 }, sub { die "fetched\n" }, "fetched\n" ]) {
        my ($name, $exists, $fetch, $message) = @$case;
        local *QuorT::db::EXISTS = $exists;
        local *QuorT::db::FETCH = $fetch;
        my $kids = record_of($db)->{kids};
        $c = attempt { new_handle(imp_class => 'QuorT::st', parent => \%proxy) };
        is $c->{error}, $message, "a parent behind a tie that dies when $name";
        is record_of($db)->{kids}, $kids, '  leaves no child counted';
        is_deeply $c->{warnings}, [], '  and nothing to clear';
    }

    my ($made_late, $once);
    local *QuorT::Late::DESTROY = sub { $made_late = new_handle(imp_class => 'QuorT::st', parent => $_[0]) unless $once++ };
    @QuorT::Late::ISA = ('Quord::_::common');
    @QuorT::Late_mem::ISA = ('Quord::_mem::common');
    $QuorT::Late::imp_data_size = 0;
    my $dr_kids = record_of($dr)->{kids};
    my $late = new_handle(imp_class => 'QuorT::Late', parent => $dr);
    $c = attempt { undef $late };
    is_deeply [ $c->{error}, $c->{trace}, record_of($made_late)->{type} ], [ '', '', 3 ],
        'a child made in its parent\'s DESTROY keeps the parent';
    $c = attempt { undef $made_late };
    is_deeply [ $c->{error}, $c->{warnings}, record_of($dr)->{kids} ], [ '', [], $dr_kids ], 'until it goes itself';

    my $seen;
    local *QuorT::Odd::DESTROY = sub { my ($h) = @_; $seen = capture { Quor::dump_handle($h) } };
    @QuorT::Odd::ISA = ('Quord::_::common');
    @QuorT::Odd_mem::ISA = ('Quord::_mem::common');
    $QuorT::Odd::imp_data_size = 0;
    my $odd = new_handle(imp_class => 'QuorT::Odd', parent => $dr);
    undef $odd;
    like $seen->{trace}, qr/^    Quor::dump_handle \(h /, 'a handle is whole in its own DESTROY';
};

done_testing;
