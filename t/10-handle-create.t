#!perl
# Setting handles up: the record each kind starts with, what a child takes
# from its parent, the block size, and every way set-up refuses, leaving
# nothing behind.
use strict;
use warnings;

use lib 't/lib', 'drivers/XSTest/blib/lib', 'drivers/XSTest/blib/arch';
use QuorTest qw(capture capture_stderr open_trace);

use Test::More;
use Scalar::Util qw(refaddr);
use Quor ();
use Quord::XSTest ();
use QuorHandles qw(imp_class driver_attrs bare_handle new_handle declare_classes quiet_family);

open_trace();
declare_classes(qw(QuorT::dr QuorT::db QuorT::st));

sub record { Quord::XSTest::record($_[0]) }
sub inner  { Quor::_inner($_[0]) }

# A driver handle that destroys silently.
sub quiet_driver {
    my $dr = new_handle(imp_class => 'QuorT::dr', attrs => { driver_attrs() }, @_);
    Quord::XSTest::active_off($dr);
    return $dr;
}

subtest 'a new driver record' => sub {
    my ($dr, $inner) = new_handle(imp_class => 'QuorT::dr', attrs => { driver_attrs() });
    my $r = record($dr);
    is sprintf('0x%x', $r->{flags}), '0x215', 'COMSET Active Warn AutoCommit';
    is $r->{$_->[0]}, $_->[1], "$_->[0] $_->[1]"
        for [type => 1], [kids => 0], [active_kids => 0], [parent_com => 0], [call_depth => 0],
            [LongReadLen => 80];
    is $r->{inner_hv}, refaddr($inner), 'the record knows its inner hash';
    Quord::XSTest::active_off($dr);
};

subtest 'kinds, parents and kids' => sub {
    my ($dr, $db, $st) = quiet_family();
    my %r = (dr => record($dr), db => record($db), st => record($st));
    is_deeply [ map { $r{$_}{type} } qw(dr db st) ], [ 1, 2, 3 ], 'types 1, 2, 3';
    is $r{db}{parent_com}, $r{dr}{address}, 'db points at the driver record';
    is $r{st}{parent_com}, $r{db}{address}, 'st points at the database record';
    is_deeply [ map { $r{$_}{kids} } qw(dr db st) ], [ 1, 1, 0 ], 'each parent counts its child';

    my @more = map { new_handle(imp_class => 'QuorT::st', parent => $db) } 1 .. 2;
    is record($db)->{kids}, 3, 'every statement is counted';

    my $via_inner = new_handle(imp_class => 'QuorT::st', parent => inner($db));
    is record($via_inner)->{parent_com}, $r{db}{address}, 'the parent may be given as its inner handle';
};

subtest 'a new statement record' => sub {
    my (undef, undef, $st) = quiet_family();
    my $r = record($st);
    is $r->{$_->[0]}, $_->[1], "$_->[0] $_->[1]"
        for [NUM_OF_PARAMS => 0], [NUM_OF_FIELDS => 0], [fbav => 0], [row_count => -1];
};

subtest 'flags a child takes from its parent' => sub {
    my $dr = quiet_driver();
    for my $case ([ 0x0FFF, 0x0DF1 ], [ 0x0215, 0x0011 ], [ 0x0000, 0x0001 ], [ 0x7FFF_F20F, 0x7FFF_9001 ]) {
        my ($parent, $child) = @$case;
        Quord::XSTest::poke($dr, flags => $parent);
        my $db = new_handle(imp_class => 'QuorT::db', parent => $dr);
        is sprintf('0x%x', record($db)->{flags}), sprintf('0x%x', $child), sprintf('parent 0x%x', $parent);
    }
    Quord::XSTest::poke($dr, flags => 0x0211);
};

subtest 'LongReadLen is the parent\'s value at the time' => sub {
    my (undef, $db) = quiet_family();
    for my $value (1000, 0, 80) {
        Quord::XSTest::poke($db, LongReadLen => $value);
        my $st = new_handle(imp_class => 'QuorT::st', parent => $db);
        is record($st)->{LongReadLen}, $value, "parent at $value";
    }
};

subtest 'attributes a child shares with its parent' => sub {
    my ($dr, $db, $st) = quiet_family();
    ${ inner($dr)->{Err} } = 42;
    ${ inner($dr)->{Errstr} } = 'broken';
    is ${ inner($st)->{Err} }, 42, 'an error code written through the driver is seen by the statement';
    is ${ inner($st)->{Errstr} }, 'broken', 'and its message';
    is refaddr(inner($st)->{$_}), refaddr(inner($dr)->{$_}), "$_ is the same scalar"
        for qw(Err State Errstr Handlers);

    my $own = new_handle(imp_class => 'QuorT::st', parent => $db, attrs => { Err => \my $err });
    is refaddr(inner($own)->{Err}), refaddr(\$err), 'a child with its own Err keeps it';
    is refaddr(inner($own)->{State}), refaddr(inner($dr)->{State}), 'and still inherits the rest';

    for my $attr (qw(Err State Errstr Handlers)) {
        ok !eval { inner($st)->{$attr} = \my $other; 1 }, "$attr can't be replaced";
        like $@, qr/^Modification of a read-only value attempted/, "$attr is read-only";
    }
    inner($dr)->{Debug} = 2;
    my $later = new_handle(imp_class => 'QuorT::db', parent => $dr);
    is inner($later)->{Debug}, 2, 'Debug is copied from the parent';
    inner($later)->{Debug} = 5;
    is inner($dr)->{Debug}, 2, 'as a copy, not shared';
};

subtest 'data given at set-up' => sub {
    my $array = [ 1, 2 ];
    my $changing = 'before';
    my @cases = (
        [ 'no data',         [],                undef ],
        [ 'undef data',      [ data => undef ], undef ],
        [ 'a string',        [ data => 'abc' ], 'abc' ],
        [ 'a false value',   [ data => 0 ],     0 ],
        [ 'an empty string', [ data => '' ],    '' ],
    );
    for my $case (@cases) {
        my ($name, $args, $want) = @$case;
        my $dr = quiet_driver(@$args);
        is Quor::_get_imp_data($dr), $want, $name;
    }
    my $dr = quiet_driver(data => $array);
    is refaddr(Quor::_get_imp_data($dr)), refaddr($array), 'a reference keeps its referent';
    $dr = quiet_driver(data => $changing);
    $changing = 'after';
    is Quor::_get_imp_data($dr), 'before', 'the record keeps a copy of its own';
    my $got = Quor::_get_imp_data($dr);
    $got = 'changed';
    is Quor::_get_imp_data($dr), 'before', 'and hands out copies';
};

subtest 'a parent that is not a handle counts as none' => sub {
    my @parents = ('abc', 42, [], {}, \'x', sub { 1 }, bless({}, 'QuorT::dr'));
    for my $parent (@parents) {
        my $h = new_handle(imp_class => 'QuorT::dr', attrs => { driver_attrs() }, parent => $parent);
        my $r = record($h);
        is_deeply [ $r->{type}, sprintf('0x%x', $r->{flags}), $r->{parent_com} ], [ 1, '0x215', 0 ],
            'parent ' . Quor::neat($parent);
        Quord::XSTest::active_off($h);
    }
};

subtest 'block sizes' => sub {
    my @cases = (
        # kind, imp_data_size, size used or the error's tail
        [ dr => 136,   136 ],
        [ dr => 135,   'imp_data_size 135 is smaller than its record (136 bytes)' ],
        [ db => 136,   136 ],
        [ db => 135,   'imp_data_size 135 is smaller than its record (136 bytes)' ],
        [ st => 160,   160 ],
        [ st => 159,   'imp_data_size 159 is smaller than its record (160 bytes)' ],
        [ st => 136,   'imp_data_size 136 is smaller than its record (160 bytes)' ],
        [ dr => -1,    'imp_data_size -1 is negative' ],
        [ dr => 0,     224 ],
        [ st => undef, 224 ],
        [ st => 4096,  4096 ],
    );
    my ($dr, $db) = quiet_family();
    my $n = 0;
    for my $case (@cases) {
        my ($kind, $size, $want) = @$case;
        my $class = imp_class('QuorS::c' . ++$n . "::$kind", imp_data_size => $size);
        my $parent = { dr => undef, db => $dr, st => $db }->{$kind};
        my $kids = $parent ? record($parent)->{kids} : 0;
        my $c = capture {
            my $h = new_handle(imp_class => $class, parent => $parent, attrs => { $parent ? () : driver_attrs() });
            Quord::XSTest::active_off($h);
        } level => 3;
        my $name = "$kind with imp_data_size " . ($size // 'undef');
        if ($want =~ /^\d+\z/) {
            is $c->{error}, '', "$name is accepted";
            like $c->{trace}, qr/^    quorh_make_com\([^\n]*, \Q$class\E, $want\)$/m, "$name makes $want bytes";
        } else {
            like $c->{error}, qr/^\QCan't make Quor com handle for $class: $want\E at /, "$name is refused";
            is $parent ? record($parent)->{kids} : 0, $kids, "$name makes nothing";
            is_deeply $c->{warnings}, [], "$name leaves nothing to clear";
        }
    }
};

subtest 'a class without imp_data_size' => sub {
    my $class = imp_class('QuorS::NoSize');
    my $c = capture { quiet_driver(imp_class => $class) } level => 3;
    is scalar @{ $c->{warnings} }, 1, 'one warning';
    like $c->{warnings}[0], qr/^\QHad to create ${class}::imp_data_size unexpectedly\E at /,
        'that the variable had to be created';
    like $c->{trace}, qr/^    quorh_make_com\(Null!, \Q$class\E, 224\)$/m, 'and uses the default block';
    $c = capture { quiet_driver(imp_class => $class) };
    is_deeply $c->{warnings}, [], 'once';
};

subtest 'a companion class name of any length' => sub {
    my $class = imp_class('Q' x 400, imp_data_size => 0);
    my $dr = quiet_driver(imp_class => $class);
    is record($dr)->{type}, 1, 'a 400-character class is set up';
};

# Each case: a name, and a sub that sets the stage and returns the code
# that must die and the message it must die with.
my @refusals = (
    [ 'three arguments' => sub {
        (sub { Quor::_setup_handle(1, 2, 3) }, 'Usage: Quor::_setup_handle(sv, imp_class, parent, imp_datasv)') } ],
    [ 'five arguments' => sub {
        (sub { Quor::_setup_handle(1, 2, 3, 4, 5) }, 'Usage: Quor::_setup_handle(sv, imp_class, parent, imp_datasv)') } ],
    [ 'the inner handle instead of the outer' => sub {
        my (undef, $inner) = bare_handle(imp_class => 'QuorT::dr', attrs => { driver_attrs() });
        (sub { capture_stderr(sub { Quor::_setup_handle($inner, 'QuorT::dr', undef, undef) }) },
         "quorh_setup_handle handle '$inner' is not a Quor handle (has no magic)") } ],
    [ 'a handle already set up' => sub {
        my $dr = quiet_driver();
        (sub { Quor::_setup_handle($dr, 'QuorT::dr', undef, undef) },
         "Can't setup Quor handle of $dr to QuorT::dr: already a Quor (or ~magic) handle") } ],
    [ 'no companion class' => sub {
        my $class = imp_class('QuorS::NoMem', no_mem => 1, imp_data_size => 0);
        my ($outer) = bare_handle(imp_class => $class, attrs => { driver_attrs() });
        (sub { Quor::_setup_handle($outer, $class, undef, undef) },
         "Can't setup Quor handle of $outer to ${class}_mem: unknown _mem package") } ],
    [ 'an unknown class with a companion' => sub {
        imp_class('QuorS::Gone_mem');   # makes QuorS::Gone_mem, not QuorS::Gone
        my ($outer) = bare_handle(imp_class => 'QuorS::Gone', inner_class => 'QuorT::dr', attrs => { driver_attrs() });
        (sub { Quor::_setup_handle($outer, 'QuorS::Gone', undef, undef) },
         "Can't make Quor com handle for QuorS::Gone: unknown package") } ],
    [ 'a driver without Err or State' => sub {
        my ($outer, $inner) = bare_handle(imp_class => 'QuorT::dr', attrs => { Handlers => [], Debug => 0 });
        (sub { Quor::_setup_handle($outer, 'QuorT::dr', undef, undef) },
         "quorh_setup_attrib($inner): 'Err' not set and no parent supplied") } ],
    [ 'a driver without State' => sub {
        my %attrs = driver_attrs();
        delete $attrs{State};
        my ($outer, $inner) = bare_handle(imp_class => 'QuorT::dr', attrs => \%attrs);
        (sub { Quor::_setup_handle($outer, 'QuorT::dr', undef, undef) },
         "quorh_setup_attrib($inner): 'State' not set and no parent supplied") } ],
    [ 'a driver whose Debug is undefined' => sub {
        my ($outer, $inner) = bare_handle(imp_class => 'QuorT::dr', attrs => { driver_attrs(), Debug => undef });
        (sub { Quor::_setup_handle($outer, 'QuorT::dr', undef, undef) },
         "quorh_setup_attrib($inner): 'Debug' not set and no parent supplied") } ],
    [ 'a statement as parent' => sub {
        my (undef, undef, $st) = quiet_family();
        my ($outer) = bare_handle(imp_class => 'QuorT::st');
        (sub { Quor::_setup_handle($outer, 'QuorT::st', $st, undef) },
         "Can't setup Quor handle of $outer to QuorT::st: a statement handle can't be a parent") } ],
);

subtest 'set-up refusals' => sub {
    for my $case (@refusals) {
        my ($name, $stage) = @$case;
        my ($code, $message) = $stage->();
        my $c = capture { $code->() };
        like $c->{error}, qr/^\Q$message\E at /, $name;
        is_deeply $c->{warnings}, [], "$name: nothing left to clear";
    }
};

subtest 'a refused child leaves its parent as it was' => sub {
    my ($dr, $db) = quiet_family();
    delete inner($db)->{Handlers};
    my $kids = record($db)->{kids};
    my ($outer, $inner) = bare_handle(imp_class => 'QuorT::st');
    my $c = capture { Quor::_setup_handle($outer, 'QuorT::st', $db, undef) } level => 3;
    like $c->{error}, qr/^\Qquorh_setup_attrib($inner): 'Handlers' not set and not in parent\E at /,
        'an attribute neither set nor in the parent';
    unlike $c->{trace}, qr/quorh_make_com/, 'found before the record is made';
    is record($db)->{kids}, $kids, 'the parent counts no new child';
    ok !exists $inner->{Err}, 'and the child\'s hash gained no entries';

    $inner->{Handlers} = [];
    $c = capture { Quor::_setup_handle($outer, 'QuorT::st', $db, undef) };
    is $c->{error}, '', 'once the attribute is there the same handle sets up';
    is record($db)->{kids}, $kids + 1, 'and is counted';
};

subtest 'set-up that dies after the record is made' => sub {
    my ($dr, $db) = quiet_family();
    my $kids = record($db)->{kids};
    # An undefined Err that can't be written: the copy from the parent
    # fails after the block exists.
    my ($outer, $inner) = bare_handle(imp_class => 'QuorT::st');
    $inner->{Err} = undef;
    Internals::SvREADONLY($inner->{Err}, 1);
    my $c = capture { Quor::_setup_handle($outer, 'QuorT::st', $db, undef) } level => 3;
    like $c->{error}, qr/^Modification of a read-only value attempted/, 'the copy dies';
    like $c->{trace}, qr/^    quorh_clearcom 0x[0-9a-f]+ \(com 0x[0-9a-f]+, type 3\) done\.$/m,
        'the half-made record is cleared';
    is record($db)->{kids}, $kids, 'and no longer counted by its parent';
    is_deeply $c->{warnings}, [], 'without warnings';
    ok !eval { record($outer) }, 'the inner hash was never given a record';
    like $@, qr/^\Qquorh_getcom handle '$outer' is not a valid Quor handle\E at /, 'so it is no handle';
};

subtest 'the last handle used' => sub {
    my ($dr, $db, $st) = quiet_family();
    is refaddr($Quor::lasth), refaddr(inner($st)), 'a handle just set up is the last handle';
    delete inner($db)->{Handlers};
    my ($no_attr) = bare_handle(imp_class => 'QuorT::st');
    my ($read_only, $read_only_inner) = bare_handle(imp_class => 'QuorT::st', attrs => { Handlers => [] });
    $read_only_inner->{Err} = undef;
    Internals::SvREADONLY($read_only_inner->{Err}, 1);
    for my $case ([ 'an attribute missing' => sub { Quor::_setup_handle($no_attr, 'QuorT::st', $db, undef) } ],
                  [ 'dying after the record is made' => sub { Quor::_setup_handle($read_only, 'QuorT::st', $db, undef) } ]) {
        my $c = capture { $case->[1]->() };
        isnt $c->{error}, '', "$case->[0]: set-up fails";
        is refaddr($Quor::lasth), refaddr(inner($st)), '  and the last handle stays';
    }
};

subtest 'set-up trace lines' => sub {
    my ($o, $i);
    my $c = capture {
        ($o, $i) = new_handle(imp_class => 'QuorT::dr', attrs => { driver_attrs() }, data => 'xyz');
    } level => 3;
    Quord::XSTest::active_off($o);
    is $c->{trace}, "    quorh_setup_handle($o=>$i, QuorT::dr, 0, 'xyz')\n"
                  . "    quorh_make_com(Null!, QuorT::dr, 224)\n",
        'a driver at level 3: set-up and block, no attribute lines';

    my ($dr, $dr_inner) = new_handle(imp_class => 'QuorT::dr', attrs => { driver_attrs() });
    Quord::XSTest::active_off($dr);
    my ($db, $db_inner);
    $c = capture { ($db, $db_inner) = new_handle(imp_class => 'QuorT::db', parent => $dr) } level => 4;
    my @lines = split /\n/, $c->{trace};
    like shift @lines, qr/^    quorh_setup_handle\(\Q$db=>$db_inner\E, QuorT::db, [1-9a-f][0-9a-f]*, Null!\)$/,
        'a child: its parent is named, no data';
    is shift @lines, '    quorh_make_com(' . Quor::neat($dr_inner) . ', QuorT::db, 224)', 'the block under the parent';
    my @attribs = qw(Err State Errstr Handlers Debug);
    is_deeply \@lines, [ map { sprintf '    quorh_setup_attrib(%s, %s, %s) %s (copied from parent)',
            Quor::neat($db_inner), $_, Quor::neat($dr_inner), Quor::neat($db_inner->{$_}) } @attribs ],
        'level 4: each attribute copied from the parent, in order';

    $c = capture { new_handle(imp_class => 'QuorT::db', parent => $dr, attrs => { Err => \my $e }) } level => 4;
    my @how = $c->{trace} =~ /^    quorh_setup_attrib\(.*?, (\w+), .*\) .* \((already defined|copied from parent)\)$/mg;
    is_deeply \@how, [ Err => 'already defined', map { ($_ => 'copied from parent') } qw(State Errstr Handlers Debug) ],
        'an attribute of its own is already defined';
};

done_testing;
