#!perl
# Nothing a handle holds outlives it: the scalars counted by its record,
# its block, its parent's count of it; on the ways set-up fails too.
use strict;
use warnings;

use lib 't/lib', 'drivers/XSTest/blib/lib', 'drivers/XSTest/blib/arch';
use QuorTest qw(open_trace);

use Test::More;
BEGIN {
    eval { require Test::LeakTrace; Test::LeakTrace->import(qw(no_leaks_ok leaked_count)); 1 }
        or plan skip_all => 'Test::LeakTrace is not installed (Debian: libtest-leaktrace-perl)';
}
use Quor ();
use Quord::XSTest ();
use QuorHandles qw(imp_class driver_attrs bare_handle new_handle declare_classes quiet_family);

open_trace();
my ($dr, $db) = quiet_family();
sub kids { Quord::XSTest::record($_[0])->{kids} }

subtest 'handles made and destroyed' => sub {
    no_leaks_ok { my $st = new_handle(imp_class => 'QuorT::st', parent => $db) } 'a statement';
    no_leaks_ok {
        my $st = new_handle(imp_class => 'QuorT::st', parent => Quor::_inner($db), data => [ 1, 2 ],
                            attrs => { Err => \my $err, Debug => 3 });
    } 'a statement with data and attributes of its own, under the inner handle';
    no_leaks_ok {
        my $h = new_handle(imp_class => 'QuorT::dr', attrs => { driver_attrs() });
        my $child = new_handle(imp_class => 'QuorT::db', parent => $h);
        Quord::XSTest::active_off($h);
        undef $h;
    } 'a driver dropped before its child';
    no_leaks_ok {
        my $st = new_handle(imp_class => 'QuorT::st', parent => $db);
        my $fd = Quord::XSTest::make_fdsv($st, 'QuorT::st', 144, 'abcdef::fd');
        Quord::XSTest::clear_fd($fd);
        Quord::XSTest::clear_fd($fd);
    } 'a field record, cleared twice';
    {
        local $SIG{__WARN__} = sub { };
        no_leaks_ok {
            my $st = new_handle(imp_class => 'QuorT::st', parent => $db);
            Quord::XSTest::active_on($st);
            Quord::XSTest::poke($st, flags => 0x17);
            Quord::XSTest::poke($st, kids => 1);
        } 'a statement torn down in use';
    }
    no_leaks_ok {
        my $h = new_handle(imp_class => 'QuorT::dr', attrs => { driver_attrs() });
        Quord::XSTest::active_off($h);
        $h->{CachedKids} = { a => [] };
    } 'a driver holding cached kids';
    Quor->trace(4);
    no_leaks_ok { my $st = new_handle(imp_class => 'QuorT::st', parent => $db) } 'a statement traced at level 4';
    Quor->trace(0);
    is kids($db), 0, 'the database counts none of them';
};

subtest 'inspection and trace control' => sub {
    my $st = new_handle(imp_class => 'QuorT::st', parent => $db, data => 'abc');
    no_leaks_ok {
        Quor::dump_handle($st);
        Quor::dump_handle($st, 'heading');
        my $inner = Quor::_inner($st);
        my $data = Quor::_get_imp_data($st);
        Quor::_svdump($st);
        Quord::_::common::trace($st, 2);
        Quord::_::common::trace_msg($st, "message\n");
        Quord::_::common::trace($st, 0);
        Quor->trace(1);
        Quor->trace(0);
        my @r = Quord::_::common::DESTROY($st);
    } 'every inspection and trace function';
};

subtest 'set-up that fails' => sub {
    my $parent_without = new_handle(imp_class => 'QuorT::db', parent => $dr);
    delete Quor::_inner($parent_without)->{Handlers};
    my (undef, undef, $st) = quiet_family();
    declare_classes('QuorL::small');
    imp_class('QuorL::small', imp_data_size => 100);
    imp_class('QuorL::Gone_mem');
    imp_class('QuorL::NoMem', no_mem => 1, imp_data_size => 0);
    my $kids = kids($db);
    my @failures = (
        [ 'an attribute not in the parent' => sub { new_handle(imp_class => 'QuorT::st', parent => $parent_without) } ],
        [ 'a driver without Err'           => sub { new_handle(imp_class => 'QuorT::dr') } ],
        [ 'an unknown package'             => sub { new_handle(imp_class => 'QuorL::Gone', inner_class => 'QuorT::dr',
                                                               attrs => { driver_attrs() }) } ],
        [ 'no companion class'             => sub { new_handle(imp_class => 'QuorL::NoMem', attrs => { driver_attrs() }) } ],
        [ 'a block too small'              => sub { new_handle(imp_class => 'QuorL::small', attrs => { driver_attrs() }) } ],
        [ 'a statement as parent'          => sub { new_handle(imp_class => 'QuorT::st', parent => $st) } ],
        [ 'a handle already set up'        => sub { Quor::_setup_handle($db, 'QuorT::db', $dr, 'data') } ],
        [ 'a field record under a database' => sub { Quord::XSTest::make_fdsv($db, 'QuorT::st', 1000, 'abcdef::fd') } ],
        [ 'dying after the record is made' => sub {
            my ($outer, $inner) = bare_handle(imp_class => 'QuorT::st');
            $inner->{Err} = undef;
            Internals::SvREADONLY($inner->{Err}, 1);
            Quor::_setup_handle($outer, 'QuorT::st', $db, 'data');
        } ],
    );
    for my $failure (@failures) {
        my ($name, $code) = @$failure;
        ok !eval { $code->(); 1 }, "$name fails";
        no_leaks_ok { eval { $code->() } } "$name leaks nothing";
    }
    is kids($db), $kids, 'and leaves no child counted';
};

subtest 'a hundred thousand statements' => sub {
    my $made = 0;
    my $make = sub {
        for (1 .. $_[0]) {
            my $st = new_handle(imp_class => 'QuorT::st', parent => $db);
            $made += Quord::XSTest::record($st)->{type} == 3;
        }
    };
    $make->(10);
    my %leaked = map { $_ => leaked_count { $make->($_) } } 10, 100_000;
    is $made, 100_020, 'made one by one';
    is_deeply \%leaked, { 10 => 0, 100_000 => 0 }, 'leave no scalar behind';
    is kids($db), 0, 'and the database counts none of them';
};

done_testing;
