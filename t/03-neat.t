use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest;

use Test::More;
use Scalar::Util qw(dualvar);

use Quor;
use Quord::XSTest;

# A string used as a number: perl gives it a public number only when the
# whole string is numeric, and the formatter shows such a scalar by its own
# string, unquoted.
sub used_as_number {
    my ($s) = @_;
    no warnings 'numeric';
    my $n = $s + 0;
    return \$s;
}

my $ADDR = qr/\(0x[0-9a-f]+\)/;

# [ name, value, maxlen or undef, expected text or pattern ]
my @cases = (
    [ 'undef',                       undef,                            undef, 'undef' ],
    [ 'integer',                     42,                               undef, '42' ],
    [ 'negative integer',            -7,                               undef, '-7' ],
    [ 'largest unsigned integer',    ~0,                               undef, '18446744073709551615' ],
    [ 'smallest integer',            -9223372036854775808,             undef, '-9223372036854775808' ],
    [ 'float',                       0.5,                              undef, '0.5' ],
    [ 'large float in %g form',      1e20,                             undef, '1e+20' ],
    [ 'float with six digits (%g)',  1 / 3,                            undef, '0.333333' ],
    [ 'infinity',                    9**9**9,                          undef, 'inf' ],
    [ 'number is never cut',         1234567890,                       6,     '1234567890' ],
    [ '"42" used as a number',       ${ used_as_number('42') },        undef, '42' ],
    [ '"" used as a number',         ${ used_as_number('') },          undef, "''" ],
    [ '"abc" used as a number',      ${ used_as_number('abc') },       undef, "'abc'" ],
    [ 'numeric string shown as is',  ${ used_as_number("1\n") },       3,     "1\n" ],
    [ 'dualvar shows its string',    dualvar(5, 'five'),               undef, 'five' ],
    [ 'dualvar with empty string',   dualvar(5, ''),                   undef, "''" ],
    [ 'plain string',                'abc',                            undef, "'abc'" ],
    [ 'empty string',                '',                               undef, "''" ],
    [ 'newline, tab, FF, CR kept',   "a\n\t\f\rb",                     undef, "'a\n\t\f\rb'" ],
    [ 'NUL',                         "a\0b",                           undef, "'a.b'" ],
    [ 'vertical tab',                "\x0b",                           undef, "'.'" ],
    [ 'escape',                      "\e[0m",                          undef, "'.[0m'" ],
    [ 'DEL',                         "\x7f",                           undef, "'.'" ],
    [ 'byte 0xE9 kept',              "caf\xE9",                        undef, "'caf\xE9'" ],
    [ 'byte 0x80',                   "\x80",                           undef, "'.'" ],
    [ 'high bytes judged by low 7 bits', "\x8A\xA0\xFF",               undef, "'\x8A\xA0.'" ],
    [ 'characters shown as bytes',   "\x{263A}",                       undef, "'\xE2.\xBA'" ],
    [ 'glob',                        *STDOUT,                          undef, "'*main::STDOUT'" ],
    [ 'array ref',                   [],                               undef, qr/^ARRAY$ADDR$/ ],
    [ 'hash ref',                    {},                               undef, qr/^HASH$ADDR$/ ],
    [ 'scalar ref',                  \'s',                             undef, qr/^SCALAR$ADDR$/ ],
    [ 'code ref',                    sub { 1 },                        undef, qr/^CODE$ADDR$/ ],
    [ 'ref to ref',                  \\1,                              undef, qr/^REF$ADDR$/ ],
    [ 'glob ref',                    \*STDOUT,                         undef, qr/^GLOB$ADDR$/ ],
    [ 'regexp shows its pattern',    qr/x/,                            undef, '(?^:x)' ],
    [ 'blessed ref',                 bless({}, 'Foo'),                 undef, qr/^Foo=HASH$ADDR$/ ],
    [ 'ref is never cut',            bless([], 'Some::Long::Class'),   6,     qr/^Some::Long::Class=ARRAY$ADDR$/ ],
    [ 'control bytes in a cut',      "\0" x 10,                        8,     "'......'" ],
);

# Bounds: 1 to 5 act as 6, the smallest bound.
for my $maxlen (1 .. 6) {
    push @cases,
        [ "abcd with maxlen $maxlen",  'abcd',  $maxlen, "'abcd'" ],
        [ "hello with maxlen $maxlen", 'hello', $maxlen, "'h...'" ];
}
push @cases,
    [ 'hello with maxlen 7',  'hello',      7,  "'hello'" ],
    [ 'maxlen 10',            'abcdefghijk', 10, "'abcde...'" ],
    [ 'maxlen -1: no bound',  'x' x 5000,   -1, "'" . ('x' x 5000) . "'" ];

# The default bound, 400, with text that shows where a cut falls.
my $text = join '', map { chr(ord('A') + $_ % 26) } 0 .. 999;
for my $len (397, 398) {
    push @cases, [ "$len bytes at the default bound", substr($text, 0, $len), undef,
                   "'" . substr($text, 0, $len) . "'" ];
}
for my $len (399, 1000) {
    push @cases, [ "$len bytes at the default bound", substr($text, 0, $len), undef,
                   "'" . substr($text, 0, 395) . "...'" ];
}

sub check {
    my ($got, $want, $name) = @_;
    return ref $want ? like($got, $want, $name) : is($got, $want, $name);
}

for my $face ([ 'Quor::neat', \&Quor::neat ], [ 'Quord::XSTest::neat', \&Quord::XSTest::neat ]) {
    my ($fname, $neat) = @$face;
    subtest "$fname over the table" => sub {
        for my $case (@cases) {
            my ($name, undef, $maxlen, $want) = @$case;
            my $got = defined $maxlen ? $neat->($case->[1], $maxlen) : $neat->($case->[1]);
            check($got, $want, $name);
        }
    };
}

is Quord::XSTest::neat_null(), 'Null!', 'a null scalar pointer';

subtest '$Quor::neat_maxlen bounds calls that pass no maxlen' => sub {
    # Assigned, not localised: the state record holds this very scalar.
    my $saved = $Quor::neat_maxlen;
    for my $case (
        [ 0,    'hello',       undef, "'h...'" ],
        [ 3,    'hello',       undef, "'h...'" ],
        [ 10,   'abcdefghijk', undef, "'abcde...'" ],
        [ '8',  'abcdefg',     undef, "'abc...'" ],
        [ -1,   'x' x 1000,    undef, "'" . ('x' x 1000) . "'" ],
        [ 6,    'hello',       400,   "'hello'" ],
    ) {
        my ($bound, $value, $maxlen, $want) = @$case;
        $Quor::neat_maxlen = $bound;
        my $with = defined $maxlen ? " and maxlen $maxlen" : '';
        is Quor::neat($value, $maxlen // 0), $want, "neat_maxlen $bound$with";
        is Quord::XSTest::neat($value), $want, "neat_maxlen $bound through the record"
            unless defined $maxlen;
    }
    $Quor::neat_maxlen = $saved;
    is Quor::neat('x' x 399), "'" . ('x' x 395) . "...'", 'restored to the default';
};

{
    package Neat::Overloaded;
    our $called = 0;
    use overload '""' => sub { $called++; 'overloaded' }, fallback => 1;

    package Neat::Inherits;
    our @ISA = ('Neat::Overloaded');

    package Neat::Equality;
    use overload '==' => sub { 1 };

    package Neat::Dies;
    use overload '""' => sub { die "stringified\n" };

    # Overloading by the name of a method that does not exist: perl dies
    # when asked to stringify such an object, the formatter must not.
    package Neat::Broken;
    use overload '""' => 'no_such_method';

    package Neat::Methods;
    sub method { 1 }
}

subtest 'objects of overloading classes show their plain form, quoted' => sub {
    my $scalar = 1;
    my @objects = (
        bless({}, 'Neat::Overloaded'),
        bless([], 'Neat::Overloaded'),
        bless(\$scalar, 'Neat::Overloaded'),
        bless(sub { 1 }, 'Neat::Overloaded'),
        bless(qr/x/, 'Neat::Overloaded'),
        bless(\\1, 'Neat::Overloaded'),
        bless({}, 'Neat::Inherits'),
        bless({}, 'Neat::Equality'),
        bless({}, 'Neat::Dies'),
        bless({}, 'Neat::Broken'),
    );
    for my $obj (@objects) {
        my $plain = overload::StrVal($obj);
        my $got = eval { Quor::neat($obj) };
        is $got, "'$plain'", ref($obj) . ' object, a ' . Scalar::Util::reftype($obj);
    }
    is Quor::neat($objects[0], 12), "'" . substr(overload::StrVal($objects[0]), 0, 7) . "...'",
        'cut to the bound like a string';
    is Quord::XSTest::neat($objects[0]), "'" . overload::StrVal($objects[0]) . "'",
        'the same through the record';
    is $Neat::Overloaded::called, 0, 'the overloaded conversion is never called';
    my $plain = bless {}, 'Neat::Methods';
    is Quor::neat($plain), overload::StrVal($plain), 'an object of a class with methods but no overloading is not quoted';
    ok overload::Overloaded($objects[0]) && "$objects[0]" eq 'overloaded',
        'and the object still overloads afterwards';
};

{
    package Neat::Tied;
    sub TIESCALAR { my ($class, $value) = @_; return bless { value => $value, fetches => 0 }, $class }
    sub FETCH     { my ($self) = @_; $self->{fetches}++; return $self->{value} }
    sub STORE     { $_[0]{value} = $_[1] }
}

subtest 'tied scalars are fetched once per call' => sub {
    for my $case ([ 'a string', 'str', "'str'" ], [ 'undef', undef, 'undef' ]) {
        my ($name, $value, $want) = @$case;
        for my $face ([ 'Quor::neat', \&Quor::neat ], [ 'XSTest::neat', \&Quord::XSTest::neat ]) {
            tie my $tied, 'Neat::Tied', $value;
            is $face->[1]->($tied), $want, "$face->[0] shows $name";
            is tied($tied)->{fetches}, 1, "$face->[0] fetched it once";
            untie $tied;
        }
    }
    tie my $tied, 'Neat::Tied', 'first';
    Quor::neat($tied);
    tied($tied)->{value} = 'second';
    is Quor::neat($tied), "'second'", 'each call shows the current value';
};

subtest 'usage' => sub {
    for my $args ([], [ 1, 2, 3 ]) {
        ok !eval { Quor::neat(@$args); 1 }, scalar(@$args) . ' arguments';
        like $@, qr/^Usage: Quor::neat\(sv, maxlen=0\) at /, 'usage message';
    }
};

done_testing;
