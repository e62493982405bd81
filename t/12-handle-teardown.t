#!perl
# Tearing handles down: the order records are cleared in, what a handle
# destroyed while in use reports, the Active bookkeeping between a record
# and its parent, and global destruction.
use strict;
use warnings;
use lib 't/lib', 'drivers/XSTest/blib/lib', 'drivers/XSTest/blib/arch';
use QuorTest qw(capture open_trace run_perl);

use Test::More;
use Scalar::Util qw(refaddr weaken);
use Quor ();
use Quord::XSTest ();
use QuorHandles qw(imp_class driver_attrs new_handle declare_classes quiet_family);

open_trace();
declare_classes(qw(QuorT::dr QuorT::db QuorT::st));

sub record { Quord::XSTest::record($_[0]) }

# The kinds of the records whose clearing began, in order, from the dumps
# written at level 3.  (A parent freed by its child's clearing finishes
# first: its "done" line comes before the child's.)
sub cleared_kinds { [ $_[0] =~ /^    quorh_clearcom \(h 0x[0-9a-f]+, com 0x[0-9a-f]+\):\n.*\n       TYPE (\d)$/mg ] }

subtest 'destruction orders' => sub {
    my @orders = (
        # handles dropped in turn => kinds cleared at each drop
        [ [qw(st db dr)], [ [3], [2], [1] ] ],
        [ [qw(dr db st)], [ [], [], [ 3, 2, 1 ] ] ],
        [ [qw(db st dr)], [ [], [ 3, 2 ], [1] ] ],
        [ [qw(dr st db)], [ [], [3], [ 2, 1 ] ] ],
    );
    for my $order (@orders) {
        my ($drops, $kinds) = @$order;
        my %h;
        @h{qw(dr db st)} = quiet_family();
        for my $i (0 .. $#$drops) {
            my $c = capture { delete $h{ $drops->[$i] } } level => 3;
            is_deeply cleared_kinds($c->{trace}), $kinds->[$i], "@$drops: dropping $drops->[$i]";
            is_deeply $c->{warnings}, [], '  without warnings';
        }
    }
};

subtest 'a parent lives while a child does' => sub {
    for my $given (qw(outer inner)) {
        my ($dr) = quiet_family();
        my ($db, $db_inner) = new_handle(imp_class => 'QuorT::db', parent => $dr);
        my $st = new_handle(imp_class => 'QuorT::st', parent => $given eq 'outer' ? $db : $db_inner);
        my $db_com = record($db)->{address};
        my $db_name = Quor::neat($db_inner);
        my $c = capture { undef $db; undef $db_inner } level => 3;
        is $c->{trace}, '', "parent given as its $given handle: dropping both its handles clears nothing";
        is record($st)->{parent_com}, $db_com, 'the child still points at its parent\'s record';
        $c = capture { Quor::dump_handle($st) };
        like $c->{trace}, qr/^       PARENT \Q$db_name\E$/m, 'and holds the parent\'s inner handle';
        is record($dr)->{kids}, 1, 'which its own parent still counts';
        $c = capture { undef $st } level => 3;
        is_deeply cleared_kinds($c->{trace}), [ 3, 2 ], 'the child takes the parent with it';
        is_deeply $c->{warnings}, [], 'without warnings';
        is record($dr)->{kids}, 0, 'and the driver counts neither';
    }
};

subtest 'handles torn down in use' => sub {
    my @cases = (
        # name, what is done to the statement, warnings, its dump at level 0
        [ 'nothing', sub { }, [], undef ],
        [ 'Active', sub { Quord::XSTest::active_on($_[0]) },
          ['Quor Handle cleared whilst still active!'], 'FLAGS 0x11: COMSET Warn ' ],
        [ 'IMPSET', sub { Quord::XSTest::poke($_[0], flags => 0x13) },
          ['Quor Handle has uncleared implementors data'], 'FLAGS 0x13: COMSET IMPSET Warn ' ],
        [ 'kids', sub { Quord::XSTest::poke($_[0], kids => 2) },
          ['Quor Handle has 2 uncleared child handles'], 'KIDS 2 (0 active)' ],
        [ 'all three', sub { Quord::XSTest::active_on($_[0]); Quord::XSTest::poke($_[0], flags => 0x17);
                              Quord::XSTest::poke($_[0], kids => 1) },
          [ 'Quor Handle cleared whilst still active!', 'Quor Handle has uncleared implementors data',
            'Quor Handle has 1 uncleared child handles' ], 'FLAGS 0x13: COMSET IMPSET Warn ' ],
    );
    for my $case (@cases) {
        my ($name, $use, $warnings, $dump_line) = @$case;
        for my $level (0, 3) {
            my (undef, $db, $st) = quiet_family();
            my ($inner, $com) = (refaddr(Quor::_inner($st)), record($st)->{address});
            $use->($st);
            my $c = capture { undef $st } level => $level;
            is_deeply [ map { s/ at .* line \d+\.\n\z//r } @{ $c->{warnings} } ], $warnings, "$name at level $level: warnings";
            my $heading = sprintf '    quorh_clearcom (h 0x%x, com 0x%x):', $inner, $com;
            my @dumps = $c->{trace} =~ /^\Q$heading\E$/mg;
            is scalar(@dumps), $level >= 3 || $dump_line ? 1 : 0, "$name at level $level: dumped once, or not at all";
            like $c->{trace}, qr/^       \Q$dump_line\E$/m, "$name: the dump comes after Active was switched off"
                if $dump_line && $level == 0;
            is_deeply [ @{ record($db) }{qw(kids active_kids)} ], [ 0, 0 ], "$name at level $level: the parent counts nothing";
        }
    }
};

subtest 'a driver is active from the start' => sub {
    my $dr = new_handle(imp_class => 'QuorT::dr', attrs => { driver_attrs() });
    my $c = capture { undef $dr };
    is_deeply [ map { s/ at .* line \d+\.\n\z//r } @{ $c->{warnings} } ], ['Quor Handle cleared whilst still active!'],
        'so dropping it unused warns';
    like $c->{trace}, qr/^       FLAGS 0x211: COMSET Warn AutoCommit $/m, 'and dumps it';
};

subtest 'clearing at level 3' => sub {
    my (undef, $db, $st) = quiet_family();
    my $inner = Quor::_inner($st);
    my ($h, $com) = (refaddr($inner), record($st)->{address});
    my $parent = Quor::neat(Quor::_inner($db));
    undef $inner;
    my $c = capture { undef $st } level => 3;
    is $c->{trace}, sprintf("    quorh_clearcom (h 0x%x, com 0x%x):\n", $h, $com)
                  . "       FLAGS 0x11: COMSET Warn \n"
                  . "       TYPE 3\n"
                  . "       PARENT $parent\n"
                  . "       KIDS 0 (0 active)\n"
                  . "       IMP_DATA undef in 'QuorT::st'\n"
                  . "       NUM_OF_FIELDS 0\n"
                  . "       NUM_OF_PARAMS 0\n"
                  . sprintf("    quorh_clearcom 0x%x (com 0x%x, type 3) done.\n\n", $h, $com),
        'the record is dumped first, and the end of its clearing is followed by an empty line';
};

subtest 'Active and the parent\'s count' => sub {
    my ($dr, $db, $st) = quiet_family();
    my $state = sub { [ record($st)->{flags} & 0x4 ? 'on' : 'off', record($db)->{active_kids} ] };
    my @steps = (
        [ on  => [ on  => 1 ] ],
        [ on  => [ on  => 1 ] ],
        [ off => [ off => 0 ] ],
        [ off => [ off => 0 ] ],
    );
    for my $step (@steps) {
        my ($switch, $want) = @$step;
        $switch eq 'on' ? Quord::XSTest::active_on($st) : Quord::XSTest::active_off($st);
        is_deeply $state->(), $want, "$switch: statement $want->[0], database counts $want->[1]";
    }
    Quord::XSTest::active_on($dr);
    is record($dr)->{flags} & 0x4, 4, 'a driver switches on with no parent to count it';
    Quord::XSTest::active_off($dr);

    my @panics = (
        # the database's active_kids before, whether the statement is Active, the message
        [ 1,  0, 'on',  'panic: Quor active kids (2) > kids (1)', 2 ],
        [ 0,  1, 'off', 'panic: Quor active kids (-1) < 0 or > kids (1)', -1 ],
        [ 3,  1, 'off', 'panic: Quor active kids (2) < 0 or > kids (1)', 2 ],
    );
    for my $panic (@panics) {
        my ($before, $active, $switch, $message, $after) = @$panic;
        Quord::XSTest::poke($db, active_kids => $before);
        Quord::XSTest::poke($st, flags => $active ? 0x15 : 0x11);
        my $c = capture { $switch eq 'on' ? Quord::XSTest::active_on($st) : Quord::XSTest::active_off($st) };
        like $c->{error}, qr/^\Q$message\E at /, $message;
        is_deeply $state->(), [ $active ? 'on' : 'off', $after ], '  the count stays changed, the flag as it was';
    }
    Quord::XSTest::poke($st, flags => 0x11);
    Quord::XSTest::poke($db, active_kids => 0);
};

subtest 'a teardown whose Active bookkeeping panics' => sub {
    my (undef, $db, $st) = quiet_family();
    Quord::XSTest::poke($st, flags => 0x15);     # Active, but never counted
    my $c = capture { undef $st };
    is_deeply [ map { s/ at .* line \d+\.\n\z//r } @{ $c->{warnings} } ],
        [ 'Quor Handle cleared whilst still active!', "\t(in cleanup) panic: Quor active kids (-1) < 0 or > kids (1)" ],
        'the panic is reported from the destructor';
    is_deeply [ @{ record($db) }{qw(kids active_kids)} ], [ 1, -1 ], 'and the record stays set up under its parent';
    # Its block is freed but its count on the database is never given
    # back: the database lives on until global destruction.
};

subtest 'a record cleared twice through its destructor' => sub {
    my $dr = new_handle(imp_class => 'QuorT::dr', attrs => { driver_attrs() }, data => 'abc');
    Quord::XSTest::active_off($dr);
    my $com = record($dr)->{address};
    # A companion class whose destructor keeps the block alive after its
    # handle is gone.
    our $kept;
    no warnings 'once';
    @QuorT::dr_mem::ISA = ('QuorT::Keep_mem');
    @QuorT::Keep_mem::ISA = ('Quord::_mem::common');
    *QuorT::Keep_mem::DESTROY = sub { $kept //= $_[0]; Quord::_mem::common::DESTROY(@_) };
    undef $dr;
    @QuorT::dr_mem::ISA = ('Quord::_mem::common');
    ok $kept, 'the record outlived its handle';
    my $c = capture { Quord::_mem::common::DESTROY($kept) };
    like $c->{trace}, qr/^    quorh_clearcom: Quor handle already cleared \(h 0x[0-9a-f]+, com \Q${\ sprintf '0x%x', $com }\E\):\n/,
        'the second clearing only dumps';
    like $c->{trace}, qr/^       PARENT Null!\n       KIDS 0 \(0 active\)\n       IMP_DATA Null! in 'QuorT::dr'\n/m,
        'showing the released parent and data as Null!';
    like $c->{trace}, qr/^       FLAGS 0x210: Warn AutoCommit \n/m, 'and the record as cleared';
    is_deeply $c->{warnings}, [], 'without warnings';
    undef $kept;
};

subtest 'the implementor classes\' destructor does nothing' => sub {
    for my $args ([], [undef], [ 1, 2, 3 ], [ bless {}, 'QuorT::dr' ]) {
        my @got = Quord::_::common::DESTROY(@$args);
        is_deeply \@got, [undef], scalar(@$args) . ' arguments: one undef';
    }
};

subtest 'cached kids' => sub {
    for my $level (0, 3) {
        my ($dr, $db) = quiet_family();
        $db->{CachedKids} = { map { $_ => 1 } qw(a b c) };
        my $cache = $db->{CachedKids};
        weaken $cache;
        my $c = capture { undef $db } level => $level;
        is_deeply [ map { s/ at .* line \d+\.\n\z//r } @{ $c->{warnings} } ], ['Quor Handle cleared whilst still holding 3 cached kids!'],
            "a database still holding cached kids, at level $level: warned about";
        my @shown = $c->{trace} =~ /^       (CachedKids \d+)$/mg;
        is_deeply \@shown, $level ? ['CachedKids 3'] : [], $level ? '  dumped with them first' : '  not dumped for that alone';
        ok !defined $cache, '  and the hash is released';
    }
    my ($dr) = quiet_family();
    $dr->{CachedKids} = { a => 1 };
    my $cache = $dr->{CachedKids};
    weaken $cache;
    my $c = capture { undef $dr };
    is_deeply $c->{warnings}, [], 'a driver holding cached kids goes silently';
    ok !defined $cache, '  and releases them too';
};

subtest 'global destruction' => sub {
    my $prelude = <<'EOF';
use strict;
use warnings;

use QuorHandles qw(imp_class driver_attrs new_handle);
use Quord::XSTest;
imp_class($_, imp_data_size => 0) for qw(GD::dr GD::db GD::st);
EOF
    for my $level (0, 3) {
        my $r = run_perl($prelude . <<"EOF");
Quor->trace($level, \$ARGV[0] // '/dev/null');
our \$dr = new_handle(imp_class => 'GD::dr', attrs => { driver_attrs() });
our \$db = new_handle(imp_class => 'GD::db', parent => \$dr);
our \@st = map { new_handle(imp_class => 'GD::st', parent => \$db) } 1 .. 3;
Quord::XSTest::active_on(\$st[0]);
Quord::XSTest::poke(\$st[1], flags => 0x13);
Quord::XSTest::poke(\$db, kids => 5);
print "left alive\\n";
EOF
        is $r->{exit}, 0, "level $level: handles in use left to global destruction exit cleanly";
        is $r->{out}, "left alive\n", '  after running to the end';
        is $r->{err}, '', '  without a warning';
    }

    # Each database below is kept alive past the sweep of objects by one
    # count nobody gives back, so its record can be read from the
    # statement's destructor.  Counting against it would panic: the first
    # database already counts as many active kids as kids, the second none.
    my $r = run_perl($prelude . <<'EOF');
my $dr = new_handle(imp_class => 'GD::dr', attrs => { driver_attrs() });
Quord::XSTest::active_off($dr);
our @keep;
for my $switch (qw(on off)) {
    my ($db, $db_inner) = new_handle(imp_class => 'GD::db', parent => $dr);
    my ($st, $st_inner) = new_handle(imp_class => 'GD::st', parent => $db);
    Internals::SvREFCNT(%$db_inner, Internals::SvREFCNT(%$db_inner) + 1);
    Quord::XSTest::poke($db, active_kids => 1) if $switch eq 'on';
    Quord::XSTest::poke($st, flags => 0x15) if $switch eq 'off';
    $st_inner->{switch} = $switch;
    push @keep, $st;
}
no warnings 'once';
*GD::st::DESTROY = sub {
    my $h = shift;
    my $switch = $h->{switch};
    my $before = Quord::XSTest::record($h)->{flags};
    $switch eq 'on' ? Quord::XSTest::active_on($h) : Quord::XSTest::active_off($h);
    printf "%s %s: 0x%x -> 0x%x\n", ${^GLOBAL_PHASE}, $switch, $before, Quord::XSTest::record($h)->{flags};
};
EOF
    is $r->{exit}, 0, 'switching Active during global destruction';
    is_deeply [ sort split /\n/, $r->{out} ], [ 'DESTRUCT off: 0x15 -> 0x11', 'DESTRUCT on: 0x11 -> 0x15' ],
        'changes the flag';
    is $r->{err}, '', 'and counts nothing against the parent';
};

subtest 'the last handle never outlives the hash it points at' => sub {
    # Read through the trace of $Quor::err: reading $Quor::lasth would
    # leave a counted reference in that variable and keep the handle alive.
    my $last = sub {
        my $seen = capture { no warnings; my $e = $Quor::err } level => 2;
        return $seen->{trace} =~ /FETCH from lasth=(\S+)/ ? $1 : '';
    };
    my ($dr, $db, $st) = quiet_family();     # set-up leaves the statement as last handle
    my %name = map { $_->[0] => sprintf '%s=HASH(0x%x)', ref Quor::_inner($_->[1]), refaddr Quor::_inner($_->[1]) }
        [st => $st], [db => $db], [dr => $dr];
    is $last->(), $name{st}, 'the statement is the last handle';
    undef $st;
    is $last->(), $name{db}, 'its teardown hands it to the database handle';
    undef $db;
    is $last->(), $name{dr}, 'and the database handle\'s to the driver';
    undef $dr;
    is $last->(), 'none', 'and the driver\'s to nothing';
};

done_testing;
