use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest;

use Test::More;
use B ();
use Scalar::Util qw(dualvar);

use Quor;
use Quord::XSTest;

# [ key, hash ]: bytes count as signed, arithmetic wraps at 32 bits, and the
# result always has bit 30 set and is negated.
my @hashes = (
    [ '',              -1073741824 ],
    [ 'abc',           -1073850790 ],
    [ "\xE9",          -2147483625 ],
    [ 'ab',            -1073745123 ],
    [ "ab\0cd",        -1073745123 ],   # stops at the first NUL
    [ "\0abc",         -1073741824 ],
    [ "\xFF" x 100,    -1836745948 ],
    [ 'x' x 1000,      -1863477440 ],
);

subtest 'Quor::hash' => sub {
    for my $case (@hashes) {
        my ($key, $want) = @$case;
        my $name = 'key ' . Quor::neat($key, 20);
        is Quor::hash($key), $want, $name;
        is Quor::hash($key, $_), $want, "$name, second argument $_" for 1, 99, -1;
    }
};

subtest 'the hash slot agrees with Quor::hash' => sub {
    my @keys = ((map { $_->[0] } @hashes), 'Quord::XSTest::st', "\x80\x81\x82", 'z' x 65537, '0');
    for my $key (@keys) {
        is Quord::XSTest::hash($key, 7), Quor::hash($key), 'key ' . Quor::neat($key, 20);
    }
};

subtest 'keys of high bytes stay in range' => sub {
    for my $key ("\x80", "\xFF", "\x80" x 7, "\xFF\xFE\xFD" x 50, join('', map { chr } 128 .. 255)) {
        my $h = Quor::hash($key);
        ok $h >= -2147483647 && $h <= -1073741824, 'key ' . Quor::neat($key, 20) . " gives $h";
    }
};

subtest 'Quor::hash usage' => sub {
    for my $args ([], [ 'a', 1, 2 ]) {
        ok !eval { Quor::hash(@$args); 1 }, scalar(@$args) . ' arguments';
        like $@, qr/^Usage: Quor::hash\(key, i=0\) at /, 'usage message';
    }
};

# The answers are perl's own immortal yes, no and undef, not copies: look at
# the stack elements themselves (map aliases them) through B.
sub answers {
    return map {
        my $sv = B::svref_2object(\$_);
        ref $sv eq 'B::SPECIAL' ? (qw(null undef yes no))[$$sv] // "special $$sv" : 'a new scalar';
    } @_;
}

{
    package Util::Tied;
    our $fetches = 0;
    sub TIESCALAR { my ($class, $value) = @_; return bless \$value, $class }
    sub FETCH     { $fetches++; ${ $_[0] } }
}

subtest 'Quor::looks_like_number' => sub {
    is_deeply [ answers(Quor::looks_like_number(12, 'abc', undef, '', '1e5')) ],
        [qw(yes no undef undef yes)], 'one shared answer per argument';
    is_deeply [ Quor::looks_like_number(12, 'abc', undef, '', '1e5') ], [ 1, '', undef, undef, 1 ],
        'as values';
    is_deeply [ Quor::looks_like_number() ], [], 'no arguments, no answers';

    for my $case (
        [ 'integer 0',              0,                  'yes' ],
        [ 'float 0.0',              0.0,                'yes' ],
        [ 'blanks around',          ' 12 ',             'yes' ],
        [ 'Inf',                    'Inf',              'yes' ],
        [ 'hex text',               '0x10',             'no' ],
        [ 'underscores',            '1_000',            'no' ],
        [ 'a reference',            [],                 'no' ],
        [ 'dualvar with no string', dualvar(5, ''),     'undef' ],
        [ 'dualvar with a word',    dualvar(5, 'five'), 'no' ],
    ) {
        my ($name, $value, $want) = @$case;
        is_deeply [ answers(Quor::looks_like_number($value)) ], [$want], $name;
    }

    my @args = (1, 'x', undef);
    my @r = Quor::looks_like_number(@args);
    is_deeply \@args, [ 1, 'x', undef ], 'the arguments themselves are not changed';
    is scalar(() = Quor::looks_like_number((7) x 10_000)), 10_000, 'many arguments';

    tie my $tied, 'Util::Tied', '42';
    is_deeply [ answers(Quor::looks_like_number($tied)) ], ['undef'],
        'a tied scalar is judged as it stands, never fetched';
    is $Util::Tied::fetches, 0, 'FETCH not called';
    my $copy = $tied;
    is_deeply [ answers(Quor::looks_like_number($tied)) ], ['yes'],
        'after a read it is judged by the value that read left';
    is $Util::Tied::fetches, 1, 'and FETCH is still not called again';
};

done_testing;
