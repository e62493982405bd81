use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest ();
use QuorSQLite qw(mem_dbh);

use Test::More;
use Quor;

my $dbh = mem_dbh();

subtest 'placeholder forms' => sub {
    my @cases = (
        [ 'positional',        'SELECT ?, ?',        2, [ 'a', 'b' ], [ 'a', 'b' ] ],
        [ 'numbered',          'SELECT ?2, ?1',      2, [ 'a', 'b' ], [ 'b', 'a' ] ],
        [ 'numbered, reused',  'SELECT ?1, ?1 || ?2', 2, [ 'a', 'b' ], [ 'a', 'ab' ] ],
        [ 'named',             'SELECT :x, :y, :x',  2, [ 'a', 'b' ], [ 'a', 'b', 'a' ] ],
        [ 'named with @ and $', 'SELECT @x, $y',     2, [ 'a', 'b' ], [ 'a', 'b' ] ],
        [ 'none',              'SELECT 1',           0, [],           [ 1 ] ],
    );
    for my $case (@cases) {
        my ($name, $sql, $params, $values, $want) = @$case;
        my $sth = $dbh->prepare($sql);
        is $sth->{NUM_OF_PARAMS}, $params, "$name: NUM_OF_PARAMS";
        ok $sth->execute(@$values), "$name: executes";
        is_deeply $sth->fetch, $want, "$name: values in place";
    }
};

subtest 'bind_param by number and by name' => sub {
    my $sth = $dbh->prepare('SELECT :a, :b');
    ok $sth->bind_param(':a', 1), 'by full name';
    ok $sth->bind_param('b', 2), 'by name without its colon';
    $sth->execute;
    is_deeply $sth->fetch, [ 1, 2 ], 'both bound';
    ok $sth->bind_param(2, 'two'), 'by number';
    $sth->execute;
    is_deeply $sth->fetch, [ 1, 'two' ], 'earlier bindings stay';
    ok $sth->execute(5, 6), 'values to execute replace them';
    is_deeply $sth->fetch, [ 5, 6 ], '...';
    ok $sth->execute, 'and stay bound for an execute without values';
    is_deeply $sth->fetch, [ 5, 6 ], '...';
};

subtest 'bind_param restarts a statement that has rows pending' => sub {
    my $sth = $dbh->prepare('SELECT value FROM json_each(?)');
    $sth->execute('[1,2,3]');
    is $sth->fetch->[0], 1, 'first row';
    ok $sth->{Active}, 'rows pending';
    ok $sth->bind_param(1, '[7,8]'), 'bind_param';
    ok !$sth->{Active}, 'statement back at its start';
    $sth->execute;
    is_deeply [ map { $_->[0] } @{ $sth->fetchall_arrayref } ], [ 7, 8 ], 'new value used';
};

subtest 'bound text lives as long as the statement reads it' => sub {
    $dbh->do('CREATE TABLE words (w TEXT, n INTEGER)');
    my $ins = $dbh->prepare('INSERT INTO words VALUES (?, ?)');
    $ins->execute($_ % 2 ? 'odd' : 'even', $_) for 1 .. 50;
    my $sth = $dbh->prepare('SELECT n FROM words WHERE w = ? ORDER BY n');
    {
        my $which = 'odd' . '';
        $sth->execute($which);
        $which = 'even' x 100;      # the caller's buffer changes and goes
    }
    my @got;
    while (my $row = $sth->fetch) { push @got, $row->[0] }
    is_deeply \@got, [ grep { $_ % 2 } 1 .. 50 ], 'rows keep matching the value given to execute';
    {
        my $which = "\x{E9}ven";   # upgraded to UTF-8 into the statement's own copy
        $sth->bind_param(1, $which);
    }
    $sth->execute;
    is $sth->fetch, undef, 'a bind_param value outlives its variable';

    # A value whose reading runs the same statement again: the core reads
    # every value before the driver runs, so that run is over before this
    # execute begins, which then binds what the value read.
    package Reenter {
        sub TIESCALAR { my ($class, $sth) = @_; return bless { sth => $sth }, $class }
        sub FETCH { my $s = $_[0]{sth}; $s->execute('odd'); $s->fetch; return 'even' }
    }
    tie my $tricky, 'Reenter', $sth;
    ok $sth->execute($tricky), 'a value that executes the statement while it is read';
    my @rest;
    while (my $row = $sth->fetch) { push @rest, $row->[0] }
    is_deeply \@rest, [ grep { $_ % 2 == 0 } 1 .. 50 ], 'then the statement runs with the value read';
};

subtest 'parameter errors' => sub {
    my $two = $dbh->prepare('SELECT ?, :name');
    my @cases = (
        [ 'too few values',  sub { $two->execute(1) },            '07001',
          qr/^wrong number of bind values: called with 1 when 2 are needed$/ ],
        [ 'too many values', sub { $two->execute(1, 2, 3) },      '07001',
          qr/^wrong number of bind values: called with 3 when 2 are needed$/ ],
        [ 'unbound',         sub { $two->execute },               '07002',
          qr/^parameter has no value .*: 1$/ ],
        [ 'number too high', sub { $two->bind_param(3, 'x') },    '07009', qr/^no such parameter: 3$/ ],
        [ 'number zero',     sub { $two->bind_param(0, 'x') },    '07009', qr/^no such parameter: 0$/ ],
        [ 'unknown name',    sub { $two->bind_param(':nope', 1) }, '07009', qr/^no such parameter: ':nope'$/ ],
        # The name is part of the message, but not of what chooses the state.
        [ 'a name that reads like another error', sub { $two->bind_param(':has no value', 1) }, '07009',
          qr/^no such parameter: ':has no value'$/ ],
    );
    for my $case (@cases) {
        my ($name, $code, $state, $message) = @$case;
        ok !$code->(), "$name: fails";
        is $two->state, $state, "$name: SQLSTATE";
        like $two->errstr, $message, "$name: message";
        is $two->err, 25, "$name: SQLITE_RANGE";
    }
    ok $two->bind_param(1, 'x'), 'binding the first';
    ok !$two->execute, 'still one unbound';
    like $two->errstr, qr/: :name$/, 'named in the message';
    ok $two->bind_param(':name', 'y'), 'binding the second';
    ok $two->execute, 'now complete';
    is_deeply $two->fetch, [ 'x', 'y' ], '...';
};

done_testing;
