#!perl
# Field records: the small records a driver makes under a statement
# through the state record, keeps as plain scalars and clears itself.
use strict;
use warnings;

use lib 't/lib', 'drivers/XSTest/blib/lib', 'drivers/XSTest/blib/arch';
use QuorTest qw(capture open_trace);

use Test::More;
use Quor ();
use Quord::XSTest ();
use QuorHandles qw(quiet_family);

open_trace();

sub record    { Quord::XSTest::record($_[0]) }
sub fd_record { Quord::XSTest::fd_record($_[0]) }
sub make_fd   { Quord::XSTest::make_fdsv($_[0], 'QuorT::st', $_[1] // 144, $_[2] // 'abcdef::fd') }

subtest 'names and sizes' => sub {
    my (undef, undef, $st) = quiet_family();
    my @cases = (
        # name, imp_size, accepted
        [ 'abcdef::fd',    144,  1 ],
        [ 'abcde::fd',     144,  0 ],
        [ 'abcdefgh::fd',  144,  1 ],
        [ 'abcdefghij',    144,  0 ],
        [ 'abcdef::fdx',   144,  0 ],
        [ 'abcdefg:fd',    144,  0 ],
        [ 'abcdef::fd',    143,  0 ],
        [ 'abcdef::fd',    0,    0 ],
        [ 'abcdef::fd',    1000, 1 ],
    );
    for my $case (@cases) {
        my ($name, $size, $accepted) = @$case;
        my $kids = record($st)->{kids};
        my $fd = eval { make_fd($st, $size, $name) };
        if ($accepted) {
            is fd_record($fd)->{fd_name}, $name, "'$name' of $size bytes reads back";
            is record($st)->{kids}, $kids + 1, 'and is counted by the statement';
            Quord::XSTest::clear_fd($fd);
            is record($st)->{kids}, $kids, 'until it is cleared';
        } else {
            like $@, qr/^\Qpanic: quorh_makefdsv QuorT::st '$name' imp_size $size invalid\E at /,
                "'$name' of $size bytes is refused";
            is record($st)->{kids}, $kids, 'and nothing is counted';
        }
    }
};

subtest 'a new field record' => sub {
    my (undef, undef, $st) = quiet_family();
    for my $via ([ outer => $st ], [ inner => Quor::_inner($st) ]) {
        my $fd = make_fd($via->[1]);
        my $r = fd_record($fd);
        is_deeply [ @$r{qw(type inner_hv kids active_kids)}, sprintf('0x%x', $r->{flags}) ], [ 4, 0, 0, 0, '0x11' ],
            "under the $via->[0] handle: kind 4, no hash, no kids, the statement's inherited flags";
        is $r->{parent_com}, record($st)->{address}, 'its parent is the statement';
        Quord::XSTest::clear_fd($fd);
    }
};

subtest 'only a statement can hold field records' => sub {
    my ($dr, $db) = quiet_family();
    for my $parent ([ driver => $dr ], [ database => $db ]) {
        my $kids = record($parent->[1])->{kids};
        my $c = capture { my $fd = make_fd($parent->[1], 1000) };
        like $c->{error},
            qr/^\QCan't make Quor com handle for QuorT::st: a field record's parent must be a statement handle\E at /,
            "a $parent->[0] handle is refused";
        is record($parent->[1])->{kids}, $kids, 'and counts nothing';
    }
};

subtest 'clearing' => sub {
    my (undef, undef, $st) = quiet_family();
    my $st_inner = Quor::_inner($st);
    my $fd;
    my $c = capture { $fd = make_fd($st) } level => 3;
    is $c->{trace}, sprintf("    quorh_make_fdsv(%s, QuorT::st, 144, 'abcdef::fd')\n"
                          . "    quorh_make_com(%s, QuorT::st, 144)\n", Quor::neat($st), Quor::neat($st)),
        'making it traces at level 3';
    my $com = sprintf '0x%x', fd_record($fd)->{address};

    $c = capture { Quord::XSTest::clear_fd($fd) } level => 3;
    is $c->{trace}, "    quorh_clearcom (h 0x0, com $com):\n"
                  . "       FLAGS 0x11: COMSET Warn \n"
                  . "       TYPE 4\n"
                  . '       PARENT ' . Quor::neat($st_inner) . "\n"
                  . "       KIDS 0 (0 active)\n"
                  . "       IMP_DATA Null! in 'QuorT::st'\n"
                  . "       LongReadLen 0\n"
                  . "    quorh_clearcom 0x0 (com $com, type 4) done.\n\n",
        'at level 3 the record is dumped (no hash, a LongReadLen of 0) and its clearing traced';
    is_deeply $c->{warnings}, [], 'without warnings';
    is record($st)->{kids}, 0, 'the statement no longer counts it';

    $c = capture { Quord::XSTest::clear_fd($fd) };
    is $c->{trace}, "    quorh_clearcom: Quor handle already cleared (h 0x0, com $com):\n"
                  . "       FLAGS 0x10: Warn \n"
                  . "       TYPE 4\n"
                  . "       PARENT Null!\n"
                  . "       KIDS 0 (0 active)\n"
                  . "       IMP_DATA Null! in 'QuorT::st'\n"
                  . "       LongReadLen 0\n",
        'clearing again only dumps, at level 0 too, showing what was released as Null!';
    is record($st)->{kids}, 0, 'and changes nothing';
};

subtest 'a field record keeps its statement' => sub {
    my (undef, $db, $st) = quiet_family();
    my $fd = make_fd($st);
    my @coms = map { sprintf '0x%x', $_->{address} } fd_record($fd), record($st);
    my $c = capture { undef $st } level => 3;
    is $c->{trace}, '', 'the statement outlives its handle';
    is record($db)->{kids}, 1, 'and is still counted';
    $c = capture { Quord::XSTest::clear_fd($fd) } level => 3;
    my @done = $c->{trace} =~ /^    quorh_clearcom 0x[0-9a-f]+ \(com (0x[0-9a-f]+), type (\d)\) done\.$/mg;
    # The statement goes while the field record gives up its parent, so
    # its clearing ends first.
    is_deeply \@done, [ $coms[1], 3, $coms[0], 4 ], 'clearing the field record lets the statement go';
    is record($db)->{kids}, 0, 'and its parent no longer counts it';
};

done_testing;
