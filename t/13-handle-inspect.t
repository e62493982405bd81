#!perl
# Looking inside handles: record dumps, _svdump, _inner, and resolving a
# handle to its record, including values that only look like handles.
use strict;
use warnings;

use lib 't/lib', 'drivers/XSTest/blib/lib', 'drivers/XSTest/blib/arch';
use QuorTest qw(capture capture_stderr open_trace);

use Test::More;
use Scalar::Util qw(refaddr);
use Hash::Util::FieldHash ();
use Quor ();
use Quord::XSTest ();
use QuorHandles qw(driver_attrs bare_handle new_handle declare_classes quiet_family);

open_trace();
declare_classes(qw(QuorT::dr QuorT::db QuorT::st));

sub record { Quord::XSTest::record($_[0]) }
sub dump_of { my @args = @_; capture { Quor::dump_handle(@args) }->{trace} }

# The dump's lines after its heading, without their six-space indent.
sub dump_lines { [ map { s/^       //r } grep { !/^    \S/ } split /\n/, dump_of(@_) ] }

subtest 'the dump of a new driver record' => sub {
    my ($dr, $inner) = new_handle(imp_class => 'QuorT::dr', attrs => { driver_attrs() });
    my $head = sprintf '(h 0x%x, com 0x%x):', refaddr($inner), record($dr)->{address};
    my $body = "       FLAGS 0x215: COMSET Active Warn AutoCommit \n"
             . "       TYPE 1\n"
             . "       PARENT undef\n"
             . "       KIDS 0 (0 active)\n"
             . "       IMP_DATA undef in 'QuorT::dr'\n";
    for my $case ([ [], 'Quor::dump_handle' ], [ ['my heading'], 'my heading' ], [ [42], '42' ]) {
        my ($msg, $heading) = @$case;
        is dump_of($dr, @$msg), "    $heading $head\n$body", "heading '$heading'";
    }
    is dump_of($inner), "    Quor::dump_handle $head\n$body", 'the inner handle dumps the same record';
    Quord::XSTest::active_off($dr);
};

subtest 'flags' => sub {
    my ($dr) = quiet_family();
    my @cases = (
        [ 0x0,    'FLAGS 0x0: ' ],
        [ 0x8,    'FLAGS 0x8: ' ],
        [ 0x8001, 'FLAGS 0x8001: COMSET ' ],
        [ 0x6001, 'FLAGS 0x6001: COMSET Callbacks Executed ' ],
        [ 0x1001, 'FLAGS 0x1001: COMSET NoPrintWarn ' ],
        [ 0x0FFF, 'FLAGS 0xfff: COMSET IMPSET Active Warn CompatMode ChopBlanks RaiseError PrintError '
                . 'AutoCommit LongTruncOk MultiThread ' ],
        [ 0x0ABC, 'FLAGS 0xabc: Active Warn CompatMode RaiseError AutoCommit MultiThread ' ],
    );
    for my $case (@cases) {
        my ($flags, $line) = @$case;
        Quord::XSTest::poke($dr, flags => $flags);
        is dump_lines($dr)->[0], $line, sprintf '0x%x', $flags;
    }
    Quord::XSTest::poke($dr, flags => 0x211);
};

subtest 'LongReadLen' => sub {
    my ($dr) = quiet_family();
    for my $case ([ 80, undef ], [ 0, 'LongReadLen 0' ], [ 81, 'LongReadLen 81' ],
                  [ 4_294_967_295, 'LongReadLen 4294967295' ]) {
        my ($value, $line) = @$case;
        Quord::XSTest::poke($dr, LongReadLen => $value);
        is_deeply [ grep { /LongReadLen/ } @{ dump_lines($dr) } ], [ $line // () ], "LongReadLen $value";
    }
    Quord::XSTest::poke($dr, LongReadLen => 80);
};

subtest 'what each kind adds' => sub {
    my ($dr, $db, $st) = quiet_family();
    Quord::XSTest::poke($st, NUM_OF_FIELDS => 3);
    Quord::XSTest::poke($st, NUM_OF_PARAMS => 2);
    my $dr_inner = Quor::_inner($dr);
    is_deeply dump_lines($db), [ 'FLAGS 0x11: COMSET Warn ', 'TYPE 2', 'PARENT ' . Quor::neat($dr_inner),
                                 'KIDS 1 (0 active)', "IMP_DATA undef in 'QuorT::db'" ],
        'a database record without cached kids adds nothing';
    is_deeply [ @{ dump_lines($st) }[ 5, 6 ] ], [ 'NUM_OF_FIELDS 3', 'NUM_OF_PARAMS 2' ],
        'a statement adds its field count, then its parameter count';
    for my $case ([ db => $db, { map { $_ => 1 } qw(a b c) }, ['CachedKids 3'] ], [ db => $db, {}, ['CachedKids 0'] ],
                  [ dr => $dr, { a => 1 }, [] ]) {
        my ($kind, $h, $cache, $lines) = @$case;
        $h->{CachedKids} = $cache;
        is_deeply [ grep { /CachedKids/ } @{ dump_lines($h) } ], $lines,
            "a $kind record with " . keys(%$cache) . ' cached kids shows ' . (@$lines ? 'them' : 'none');
        $h->{CachedKids} = undef;
    }
    my $data = new_handle(imp_class => 'QuorT::db', parent => $dr, data => "it's");
    is dump_lines($data)->[4], 'IMP_DATA ' . Quor::neat("it's") . " in 'QuorT::db'",
        'data is shown as trace lines show values';
};

subtest '_svdump' => sub {
    my ($dr) = quiet_family();
    for my $case ([ 'abc', 'abc' ], [ undef, '' ], [ 42, '42' ], [ "a\nb", "a\nb", 'a line end' ]) {
        my ($value, $shown, $name) = @$case;
        my $c = capture { Quor::_svdump($value); Quor::dump_handle($dr) };
        like $c->{trace}, qr/\A\QQuor::_svdump($shown)\E    Quor::dump_handle \(h /,
            'shows ' . ($name // Quor::neat($value)) . ' as it is, with no line end after it';
    }
    my $ref = [];
    my $c = capture { Quor::_svdump($ref); Quor::dump_handle($dr) };
    like $c->{trace}, qr/\A\QQuor::_svdump($ref)\E/, 'a reference in its string form';
};

subtest '_inner' => sub {
    my ($outer, $inner) = new_handle(imp_class => 'QuorT::dr', attrs => { driver_attrs() });
    Quord::XSTest::active_off($outer);
    is refaddr(Quor::_inner($inner)), refaddr($inner), 'an inner handle gives a reference to its own hash';
    is refaddr(Quor::_inner($outer)), refaddr(tied %$outer), 'an outer handle gives its tie object';
    my $got = Quor::_inner($outer);
    $got = 'replaced';
    is refaddr(Quor::_inner($outer)), refaddr($inner), 'as a copy';

    my $plain = {};
    my @refused = (
        [ undef, '_inner given an undefined handle (perhaps returned from a previous call which failed)' ],
        [ 'abc', "_inner handle 'abc' is not a Quor handle" ],
        [ [],    qr/^_inner handle 'ARRAY\(0x[0-9a-f]+\)' is not a Quor handle at / ],
        [ $plain, "_inner handle '$plain' is not a Quor handle (has no magic)" ],
    );
    for my $case (@refused) {
        my ($value, $message) = @$case;
        my $c;
        capture_stderr(sub { $c = capture { Quor::_inner($value) } });
        like $c->{error}, ref $message ? $message : qr/^\Q$message\E at /, 'refuses ' . Quor::neat($value);
    }
};

subtest 'outer and inner handles resolve to one record' => sub {
    my ($outer, $inner) = new_handle(imp_class => 'QuorT::dr', attrs => { driver_attrs() });
    Quord::XSTest::active_off($outer);
    my $com = record($outer)->{address};
    is record($inner)->{address}, $com, 'the inner handle';
    # Magic added later goes to the head of the chain, so the record's
    # magic must then be searched for.
    Hash::Util::FieldHash::register($inner);
    is record($inner)->{address}, $com, 'the inner handle behind some other module\'s magic';
    is record($outer)->{address}, $com, 'and the outer one';
};

# Tie objects that are not hash references: at level 0 the handle is not
# valid; with tracing on the same check reports a broken tie as a panic.
subtest 'tied hashes with other tie objects' => sub {
    my @objects = (
        [ SCALAR => sub { bless \my $x, 'QuorT::TieObj' } ],
        [ ARRAY  => sub { bless [], 'QuorT::TieObj' } ],
        [ CODE   => sub { bless sub { 1 }, 'QuorT::TieObj' } ],
    );
    for my $case (@objects) {
        my ($kind, $make) = @$case;
        my $object = $make->();
        tie my %outer, 'QuorHandles::Tie', $object;
        my $h = \%outer;
        for my $use ([ quorh_getcom => \&record ], [ _inner => \&Quor::_inner ]) {
            my ($what, $code) = @$use;
            my $c = capture { $code->($h) };
            like $c->{error}, qr/^\Q$what handle '$h' is not a valid Quor handle\E at /, "$kind tie object, $what, level 0";
            $c = capture { $code->($h) } level => 1;
            like $c->{error}, qr/^\Qpanic: $what inner handle '$object' is not a hash ref\E at /, "$kind tie object, $what, level 1";
        }
    }
};

subtest 'a hash with another module\'s extension magic' => sub {
    my $foreign = bless {}, 'QuorT::dr';
    Hash::Util::FieldHash::register($foreign);
    my $c = capture { record($foreign) };
    like $c->{error}, qr/^\Qquorh_getcom handle '$foreign' is not a valid Quor handle\E at /, 'is no inner handle';
    $c = capture { Quor::dump_handle($foreign) };
    like $c->{error}, qr/^\Qquorh_getcom handle '$foreign' is not a valid Quor handle\E at /, 'and has no record to dump';

    tie my %outer, 'QuorHandles::Tie', $foreign;
    my $outer = bless \%outer, 'QuorHandles::h';
    $c = capture { record($outer) };
    like $c->{error}, qr/^\Qquorh_getcom handle '$outer' is not a valid Quor handle\E at /, 'nor is a hash tied to it';
    $c = capture { Quor::_setup_handle($outer, 'QuorT::dr', undef, undef) };
    like $c->{error}, qr/^\QCan't setup Quor handle of $outer to QuorT::dr: already a Quor (or ~magic) handle\E at /,
        'and it is not set up over the other module\'s magic';

    $c = capture { new_handle(imp_class => 'QuorT::db', parent => $foreign) };
    like $c->{error}, qr/^\Qquorh_getcom handle '$foreign' is not a valid Quor handle\E at /,
        'as a parent it is refused, not read';
};

done_testing;
