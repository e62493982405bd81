use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest ();
use QuorHandles qw(new_handle imp_class);

use Test::More;
use Scalar::Util qw(refaddr);

use Quor;
use Quord::XSTest;
use Quord::Probe;

# The error state: what Quor::set_err records, how err, errstr and state
# read it back, what a dispatched call clears, and how a family of handles
# shares it.

sub inner { return Quor::_inner($_[0]) }
sub error_state { my ($h) = @_; return [ $h->err, $h->errstr, $h->state ] }
sub succeed { $_[0]->func('probe_ok') }

subtest 'what set_err records and the methods read' => sub {
    my (undef, $dbh) = Quord::Probe::family();
    # [ set_err arguments after the handle, err, errstr, state, the message scalar ]
    my @cases = (
        [ [ 1 ],                   1,     1,     'S1000', 1 ],
        [ [ 7 ],                   7,     7,     'S1000', 7 ],
        [ [ 0, 'x' ],              0,     'x',   '',      'x' ],
        [ [ 0 ],                   0,     0,     '',      0 ],
        [ [ undef ],               undef, undef, '',      undef ],
        [ [ 1, 'x', '08001' ],     1,     'x',   '08001', 'x' ],
        [ [ 1, 'x', '00000' ],     1,     'x',   '',      'x' ],
        [ [ 0, 'ok', '00000' ],    0,     'ok',  '',      'ok' ],
        [ [ 1, 'x', 12345 ],       1,     'x',   '12345', 'x' ],
        [ [ 1, 'x', undef ],       1,     'x',   'S1000', 'x' ],
        [ [ 2, undef ],            2,     2,     'S1000', 2 ],
        [ [ 2, '' ],               2,     2,     'S1000', '' ],
        [ [ 1, '0' ],              1,     1,     'S1000', '0' ],
        [ [ 0, '0' ],              0,     '0',   '',      '0' ],
        [ [ 'E42', 'text' ],       'E42', 'text', 'S1000', 'text' ],
    );
    for my $case (@cases) {
        my ($args, @want) = @$case;
        my $message = pop @want;
        my $name = 'set_err(' . join(', ', map { Quor::neat($_) } @$args) . ')';
        succeed($dbh);
        is Quor::set_err($dbh, @$args), undef, "$name returns undef";
        is_deeply error_state($dbh), \@want, "$name: err, errstr, state";
        ok defined $dbh->state, 'state is never undef';
        is ${ inner($dbh)->{Errstr} }, $message, 'the message recorded';
    }
};

subtest 'a state that is not five characters' => sub {
    my (undef, $dbh, $sth) = Quord::Probe::family();
    for my $state ('0800', '080011', '', 1234, 'S1000 ') {
        succeed($dbh);
        Quor::set_err($dbh, 1, 'before', '08001');
        ok !eval { Quor::set_err($sth, 3, 'after', $state); 1 }, Quor::neat($state) . ' is refused';
        is refaddr($Quor::lasth), refaddr(inner($dbh)), 'the last handle is not moved to the statement';
        like $@, qr/^set_err: state must be 5 character string at /, 'with the message';
        is_deeply [ $sth->err, $sth->errstr ], [ 3, 'after' ], 'err and errstr are already set';
        is $sth->state, '08001', 'the state keeps its value';
    }
};

subtest 'magical arguments are read once' => sub {
    my (undef, $dbh) = Quord::Probe::family();

    tie my $code, 'Counted', 5;
    Quor::set_err($dbh, $code);
    is tied($code)->{fetches}, 1, 'a tied code without a message: one fetch';
    is_deeply [ $dbh->err, $dbh->errstr ], [ 5, 5 ], 'and it is both code and message';

    tie my $message, 'Counted', 'tied message';
    Quor::set_err($dbh, 1, $message);
    is $dbh->errstr, 'tied message', 'a tied message never read before is the message';
    is tied($message)->{fetches}, 1, 'fetched once';

    tie my $state, 'Counted', '08001', 'much too long';
    Quor::set_err($dbh, 1, 'x', $state);
    is $dbh->state, '08001', 'a tied state: the value checked is the value stored';
    is tied($state)->{fetches}, 1, 'fetched once';

    tie my $long, 'Counted', 'much too long', '08001';
    ok !eval { Quor::set_err($dbh, 1, 'x', $long); 1 }, 'and a long one is refused on its one value';
    is $dbh->state, '08001', 'leaving the state as it was';
};

subtest 'a dispatched call clears the state' => sub {
    my (undef, $dbh) = Quord::Probe::family();
    Quor::set_err($dbh, 1, 'x', '08001');
    is_deeply error_state($dbh), [ 1, 'x', '08001' ], 'reading the state keeps it';
    my $warn = $dbh->{Warn};
    is_deeply error_state($dbh), [ 1, 'x', '08001' ], 'so does an attribute fetch';
    succeed($dbh);
    is_deeply error_state($dbh), [ undef, undef, '' ], 'a successful call: undef, undef and the empty state';
    is ${ inner($dbh)->{State} }, '', 'the state scalar is emptied, not undefined';

    Quor::set_err($dbh, 1, 'x');
    succeed($dbh);
    is ${ inner($dbh)->{State} }, undef, 'an undefined state stays undefined';
    is $dbh->state, '', 'and reads as the empty state';
};

subtest 'a family shares its error state' => sub {
    my ($drh, $dbh, $sth) = Quord::Probe::family();
    is $sth->func(1, 'boom', '42000', 'probe_fail'), undef, 'a statement call fails';
    is_deeply error_state($sth), [ 1, 'boom', '42000' ], 'on the statement';
    is_deeply error_state($dbh), [ 1, 'boom', '42000' ], 'and on its database handle';
    is_deeply error_state($drh), [ undef, undef, '' ], 'not on the driver: a connection has its own';
    undef $sth;
    is_deeply error_state($dbh), [ 1, 'boom', '42000' ], 'it outlives the statement';

    $sth = $dbh->prepare('again');
    $sth->func(1, 'boom', undef, 'probe_fail');
    succeed($dbh);
    is $sth->err, undef, 'a call on the database handle clears it for the statement';
};

subtest 'an error survives the statements a die unwinds past' => sub {
    my (undef, $dbh) = Quord::Probe::family();
    $dbh->{RaiseError} = 1;
    for my $state (undef, '42000') {
        ok !eval {
            my $pending = $dbh->prepare('rows left');
            $pending->execute;          # active: dropping it finishes it
            $dbh->func(1, 'the failure', $state, 'probe_fail');
            1;
        }, 'RaiseError dies';
        like $@, qr/^Quord::Probe::db probe_fail failed: the failure at /, 'with the message';
        is_deeply error_state($dbh), [ 1, 'the failure', $state // 'S1000' ],
            'the error is still there after the statement went';
    }
};

subtest 'a handle without error scalars' => sub {
    my $class = imp_class('QuorT32::dr', imp_data_size => 0);
    my $h = new_handle(imp_class => $class,
                       attrs => { Err => 'plain', Errstr => 'plain', State => 'plain', Handlers => [], Debug => 0 });
    ok !eval { Quor::set_err($h, 1, 'x'); 1 }, 'set_err refuses it';
    like $@, qr/^Quor handle has no error state \(not set up\?\) at /, 'with the message';
    my $inner = inner($h);
    is_deeply [ Quord::_::common::err($inner), Quord::_::common::errstr($inner), Quord::_::common::state($inner) ],
        [ undef, undef, '' ], 'the methods read nothing';
    Quord::XSTest::active_off($h);
};

subtest 'private_data' => sub {
    my $drh = Quord::Probe::fresh_driver();
    my $data = 'driver data';
    my $dbh = Quor::_new_dbh($drh, {}, $data);
    my $got = $dbh->private_data;
    is $got, 'driver data', 'the data given at creation';
    $got .= ' changed';
    is Quord::_::common::private_data(inner($dbh)), 'driver data', 'a copy is returned';
    is $drh->private_data, undef, 'undef when there is none';
};

subtest 'usage' => sub {
    my (undef, $dbh) = Quord::Probe::family();
    my $h = inner($dbh);
    my @cases = (
        [ \&Quor::set_err, [ $h ], 'Quor::set_err(sv, errval, errstr=&sv_no, state=&sv_undef)' ],
        [ \&Quor::set_err, [ $h, 1, 'x', '08001', 5 ], 'Quor::set_err(sv, errval, errstr=&sv_no, state=&sv_undef)' ],
        map({ my $name = $_; ([ \&{"Quord::_::common::$name"}, [], "Quord::_::common::$name(h)" ],
                              [ \&{"Quord::_::common::$name"}, [ $h, 1 ], "Quord::_::common::$name(h)" ]) }
            qw(err errstr state private_data)),
    );
    for my $case (@cases) {
        my ($code, $args, $usage) = @$case;
        ok !eval { $code->(@$args); 1 }, "$usage with " . @$args . ' arguments';
        like $@, qr/^Usage: \Q$usage\E at /, 'the usage';
    }
};

done_testing;

package Counted;

# A tied scalar that counts its fetches and gives its values in turn,
# repeating the last.
sub TIESCALAR { my ($class, @values) = @_; return bless { values => \@values, fetches => 0 }, $class }
sub FETCH {
    my ($self) = @_;
    my $values = $self->{values};
    return $values->[ $self->{fetches}++ < $#$values ? $self->{fetches} - 1 : -1 ];
}
sub STORE { $_[0]{values} = [ $_[1] ] }
