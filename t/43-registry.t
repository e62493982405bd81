use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest ();

use Test::More;
use B ();
use Quor ();

# The functions the bootstrap registers, in its order: each a compiled sub
# recorded as coming from "Quor"; the constants carry their value as the
# sub's alias index, which their one implementation returns.
my @constants = (
    [ SQL_LONGVARBINARY => -4 ], [ SQL_VARBINARY => -3 ], [ SQL_DATE => 9 ], [ SQL_FLOAT => 6 ],
    [ SQL_INTEGER => 4 ], [ SQL_CHAR => 1 ], [ SQL_TINYINT => -6 ], [ SQL_LONGVARCHAR => -1 ],
    [ SQL_VARCHAR => 12 ], [ SQL_TIME => 10 ], [ SQL_DECIMAL => 3 ], [ constant => 0 ],
    [ SQL_DOUBLE => 8 ], [ SQL_NUMERIC => 2 ], [ SQL_TIMESTAMP => 11 ], [ SQL_REAL => 7 ],
    [ SQL_SMALLINT => 5 ], [ SQL_BIGINT => -5 ], [ SQL_BINARY => -2 ], [ SQL_ALL_TYPES => 0 ],
    [ MI_HAS_USAGE => 0x01 ], [ MI_REDIRECT => 0x02 ], [ MI_KEEP_ERROR => 0x04 ], [ MI_BINDS_ALL => 0x08 ],
    [ MI_BINDS_ONE => 0x10 ], [ MI_STATEMENT => 0x20 ],
);

# The other registrations; subs listed together share an implementation.
my @functions = (
    [ 'Quor::_setup_handle' ], [ 'Quor::_get_imp_data', 'Quord::_::common::private_data' ],
    [ 'Quor::_inner' ], [ 'Quor::set_err' ],
    [ 'Quor::neat' ], [ 'Quor::hash' ], [ 'Quor::looks_like_number' ], [ 'Quor::_install_method' ],
    [ 'Quor::_debug_dispatch', 'Quor::trace' ], [ 'Quor::dump_handle' ], [ 'Quor::_svdump' ],
    [ 'Quor::var::FETCH' ],
    [ 'Quord::_::st::_get_fbav' ], [ 'Quord::_::st::_set_fbav' ], [ 'Quord::_::st::bind_col' ],
    [ 'Quord::_::st::bind_columns' ], [ 'Quord::_::st::fetchrow_array', 'Quord::_::st::fetchrow' ],
    [ 'Quord::_::st::fetchrow_arrayref', 'Quord::_::st::fetch' ], [ 'Quord::_::st::rows' ],
    [ 'Quord::_::common::DESTROY' ], [ 'Quord::_::common::STORE' ], [ 'Quord::_::common::FETCH' ],
    [ 'Quord::_::common::event' ], [ 'Quord::_::common::err' ],
    [ 'Quord::_::common::state' ], [ 'Quord::_::common::errstr' ],
    [ 'Quord::_::common::trace', 'Quord::_::common::debug' ], [ 'Quord::_::common::trace_msg' ],
    [ 'Quord::_mem::common::DESTROY' ],
);

my @names = ((map { "Quor::$_->[0]" } @constants), map { @$_ } @functions);
is scalar @names, 60, 'the table lists 60 registrations';

sub cv_of { no strict 'refs'; return B::svref_2object(\&{ $_[0] }) }

subtest 'each is a compiled sub from Quor' => sub {
    for my $name (@names) {
        no strict 'refs';
        ok defined &$name, "$name is defined" or next;
        my $cv = cv_of($name);
        ok $cv->XSUB, "$name is compiled";
        is $cv->FILE, 'Quor', "$name comes from Quor";
    }
};

subtest 'subs that share an implementation' => sub {
    my @shared = grep { @$_ > 1 } @functions;
    is scalar @shared, 5, 'five pairs';
    for my $pair (@shared) {
        is cv_of($pair->[0])->XSUB, cv_of($pair->[1])->XSUB, "@$pair";
    }
    my %impl;
    $impl{ cv_of($_->[0])->XSUB }++ for @functions;
    is scalar(grep { $_ > 1 } values %impl), 0, 'the others have one each';
    is scalar(keys %{{ map { cv_of("Quor::$_->[0]")->XSUB => 1 } @constants }}), 1,
        'the constants share one';
};

subtest 'the constants carry their value' => sub {
    for my $case (@constants) {
        my ($name, $value) = @$case;
        # B reads the whole word; the index is its low 32 bits, signed.
        my $index = unpack 'l', pack 'L', cv_of("Quor::$name")->XSUBANY & 0xffffffff;
        is $index, $value, "$name alias index";
        no strict 'refs';
        is &{"Quor::$name"}(), $value, "$name returns it";
    }
};

done_testing;
