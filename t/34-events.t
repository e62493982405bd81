use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest qw(collect_warnings traced);

use Test::More;
use Scalar::Util qw(refaddr);

use Quor;
use Quord::XSTest;
use Quord::Probe;

# Events: a handle's handlers, tried from the most recently pushed to the
# first until one returns true.  An event is raised three ways: as the
# dispatched method, through the base function with the inner handle, and
# through the event slot a compiled driver calls with its outer handle (an
# argument left off reaches the slot as a null pointer).

sub inner { return Quor::_inner($_[0]) }

my %ways = (
    method => sub { my ($h, @args) = @_; return $h->event(@args) },
    base   => sub { my ($h, @args) = @_; return Quord::_::common::event(inner($h), @args) },
    slot   => sub { my ($h, @args) = @_; return Quord::XSTest::event($h, @args) },
);
my @ways = sort keys %ways;

# The handle a handler is given: the one the raiser was given.
sub given { my ($way, $h) = @_; return $way eq 'slot' ? $h : inner($h) }

# A database handle with an array of its own, empty.
sub handle_with_list {
    my $drh = Quord::Probe::fresh_driver();
    my $dbh = Quor::_new_dbh($drh, { Handlers => [] });
    return ($dbh, $drh);
}

subtest 'no handlers' => sub {
    my ($dbh) = handle_with_list();
    for my $way (@ways) {
        is $ways{$way}->($dbh, 'ev'), undef, "$way: undef";
    }
    my $list = $dbh->{Handlers};
    my ($trace) = traced(1, sub { $dbh->event('ev', 'a', 2) });
    like $trace, qr/^    ev EVENT 'a' 2 \(Handlers: \Q$list\E\)$/m, 'the EVENT line at level 1, showing the array';
    ($trace) = traced(1, sub { Quord::XSTest::event($dbh, 'ev') });
    like $trace, qr/^    ev EVENT undef undef \(Handlers: /m, 'absent arguments show as undef';
};

subtest 'the chain runs from the last pushed to the first' => sub {
    # [ [ name, value ] in push order, the names called, the result ]
    my @cases = (
        [ [ [ A => 0 ], [ B => 'b' ] ],             'B',   'b' ],
        [ [ [ A => 'a' ], [ B => 0 ] ],             'BA',  'a' ],
        [ [ [ A => 0 ], [ B => '' ] ],              'BA',  0 ],
        [ [ [ A => '' ], [ B => 0 ] ],              'BA',  '' ],
        [ [ [ A => 'a' ], [ B => 'b' ], [ C => undef ] ], 'CB', 'b' ],
        [ [ [ A => undef ] ],                       'A',   undef ],
        [ [ [ A => '0.0' ], [ B => 0 ] ],           'BA',  '0.0' ],
    );
    for my $way (@ways) {
        for my $case (@cases) {
            my ($handlers, $calls, $result) = @$case;
            my ($dbh) = handle_with_list();
            my $called = '';
            my $context = '';
            for my $handler (@$handlers) {
                my ($name, $value) = @$handler;
                push @{ $dbh->{Handlers} }, sub {
                    $called .= $name;
                    $context .= defined wantarray ? (wantarray ? 'list' : '') : 'void';
                    return $value;
                };
            }
            my $label = "$way " . join(', ', map { "$_->[0]=" . Quor::neat($_->[1]) } @$handlers);
            my $got = $ways{$way}->($dbh, 'ev');
            is $called, $calls, "$label: called $calls";
            is $got, $result, 'result ' . Quor::neat($result);
            is $context, '', 'each in scalar context';
        }
    }
};

subtest 'what a handler is given' => sub {
    # [ arguments after the type, what the handler gets after the handle and type ]
    my @cases = (
        [ [],               [] ],
        [ [ undef ],        [] ],
        [ [ undef, undef ], [] ],
        [ [ 'x' ],          [ 'x' ] ],
        [ [ 'x', undef ],   [ 'x' ] ],
        [ [ undef, 'y' ],   [ undef, 'y' ] ],
        [ [ 'x', 'y' ],     [ 'x', 'y' ] ],
        [ [ 0, '' ],        [ 0, '' ] ],
    );
    my ($dbh) = handle_with_list();
    my @got;
    my @types;
    push @{ $dbh->{Handlers} }, sub { push @types, \$_[1]; return 0 },
                                sub { @got = @_; push @types, \$_[1]; return 0 };
    for my $way (@ways) {
        for my $case (@cases) {
            my ($args, $want) = @$case;
            my $label = "$way (" . join(', ', map { Quor::neat($_) } @$args) . ')';
            @types = ();
            my $type = 'ev';
            $ways{$way}->($dbh, $type, @$args);
            is refaddr($got[0]), refaddr(given($way, $dbh)), "$label: the handle raised on";
            is $got[1], 'ev', 'the type';
            is_deeply [ @got[ 2 .. $#got ] ], $want, 'the arguments';
            is refaddr($types[0]), refaddr($types[1]), 'every handler gets the same type scalar';
            isnt refaddr($types[0]), refaddr(\$type), "not the caller's";
        }
    }
};

subtest 'a statement without a list of its own uses its parent\'s' => sub {
    my ($drh, $dbh, $sth) = Quord::Probe::family();
    my $seen;
    push @{ $dbh->{Handlers} }, sub { $seen = $_[0]; return 'handled' };
    is $sth->event('ev'), 'handled', 'the database handle\'s handler answers';
    is refaddr($seen), refaddr(inner($sth)), 'given the statement';
    is refaddr($sth->{Handlers}), refaddr($drh->{Handlers}), 'the array the driver made';
};

subtest 'Handlers that are not an array' => sub {
    my $drh = Quord::Probe::fresh_driver();
    # [ the Handlers entry, what the warning shows, or undef for silence ]
    my @cases = (
        [ { a => 1 },      qr/HASH\(0x[0-9a-f]+\)/ ],
        [ sub { 'x' },     qr/CODE\(0x[0-9a-f]+\)/ ],
        [ 'main::named',   qr/'main::named'/ ],
        [ \'text',         qr/'text'/ ],
        [ \undef,          undef ],
    );
    for my $case (@cases) {
        my ($entry, $shown) = @$case;
        my $dbh = Quor::_new_dbh($drh, { Handlers => $entry });
        for my $way (@ways) {
            local $SIG{__WARN__} = collect_warnings(\my @warnings);
            my $label = "$way " . Quor::neat($entry);
            is $ways{$way}->($dbh, 'ev'), undef, "$label: undef";
            if ($shown) {
                is scalar @warnings, 1, 'one warning';
                like $warnings[0],
                    qr/^\Q${\ given($way, $dbh)}\E->\{Handlers\} \($shown\) is not an array reference or undef at /,
                    'naming the handle and what it has';
            } else {
                is scalar @warnings, 0, 'silently';
            }
        }
    }
};

subtest 'a handler that dies' => sub {
    my ($dbh) = handle_with_list();
    my $called = '';
    push @{ $dbh->{Handlers} }, sub { $called .= 'A'; 1 }, sub { $called .= 'B'; die "boom\n" };
    for my $way (@ways) {
        $called = '';
        ok !eval { $ways{$way}->($dbh, 'ev'); 1 }, "$way: the event dies";
        is $@, "boom\n", 'with the handler\'s error';
        is $called, 'B', 'and the handlers after it are not called';
    }
};

subtest 'handler trace lines' => sub {
    my ($dbh) = handle_with_list();
    no warnings 'once';
    *main::named_handler = sub { return 0 };
    my $second = sub { return 'yes' };
    push @{ $dbh->{Handlers} }, sub { 'never' }, $second, 'main::named_handler';
    my ($trace) = traced(2, sub { $dbh->event('ev') });
    like $trace, qr/^    'ev' handler2 'main::named_handler' returned 0$/m, 'a handler named by a string';
    like $trace, qr/^    'ev' handler1 \Q$second\E returned 'yes'$/m, 'a code reference';
    unlike $trace, qr/handler0/, 'none for the handler not called';
    ($trace) = traced(1, sub { $dbh->event('ev') });
    unlike $trace, qr/handler\d/, 'none at level 1';
};

subtest 'handlers that change the list or drop the handle' => sub {
    my ($dbh) = handle_with_list();
    my $list = $dbh->{Handlers};
    my $self;
    $self = sub { @$list = (); return 'x' x 200 };
    push @$list, $self;
    my ($trace, $result) = traced(2, sub { $dbh->event('ev') });
    is $result, 'x' x 200, 'a handler that empties the list still gives its result';
    like $trace, qr/^    'ev' handler0 \Q$self\E returned 'x/m, 'and the trace line still names it';
    undef $self;

    my $drh = Quord::Probe::fresh_driver();
    my $calls = 0;
    my $gone;
    $gone = Quor::_new_dbh($drh, { Handlers => [ sub { $calls++; 0 }, sub { $calls++; undef $gone; 0 } ] });
    is Quord::XSTest::event($gone, 'ev'), 0, 'a handler that drops the only reference to the handle';
    is $calls, 2, 'the chain goes on';
    is $gone, undef, 'and the handle is gone';
};

SKIP: {
    skip 'Test::LeakTrace is not installed (Debian: libtest-leaktrace-perl)', 1 unless eval { require Test::LeakTrace; 1 };
    handle_with_list();         # warm up caches that persist
    Test::LeakTrace::no_leaks_ok(sub {
        my ($dbh) = handle_with_list();
        push @{ $dbh->{Handlers} }, sub { 0 }, sub { [ @_ ] };
        my @results = map { $ways{$_}->($dbh, 'ev', 'a', 'b') } @ways;
    }, 'raising events leaves nothing behind');
}

subtest 'usage' => sub {
    my ($dbh) = handle_with_list();
    for my $args ([ inner($dbh) ], [ inner($dbh), 'ev', 1, 2, 3 ]) {
        ok !eval { Quord::_::common::event(@$args); 1 }, @$args . ' arguments';
        like $@, qr/^Usage: Quord::_::common::event\(h, type, a1=&sv_undef, a2=&sv_undef\) at /, 'the usage';
    }
};

done_testing;
