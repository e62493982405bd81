use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest qw(capture_stderr collect_warnings run_perl warnings_of);

use Test::More;
use Hash::Util::FieldHash ();
use Tie::Hash ();

use Quor;
use Quord::XSTest;

# What quor_driver_start passes for a driver built against these headers:
# api_major, state record size, api_minor, then the dr, db, st, fd sizes.
my @good = (95, 160, 3, 136, 136, 160, 144);
my $ADVICE = 'you probably need to rebuild the Quord driver (or possibly the Quor).';

sub verify_error {
    my (@args) = @_;
    return eval { Quord::XSTest::verify('Quord::Mine', @args); 1 } ? undef : $@;
}

subtest 'verify_build accepts this interface and its older minor versions' => sub {
    is verify_error(@good), undef, 'built for 95.3 with its 160-byte record';
    is verify_error(95, 136, 2, @good[3 .. 6]), undef, 'built for 95.2 with its 136-byte record';
    is verify_error(95, 128, 1, @good[3 .. 6]), undef, 'built for 95.1 with its 128-byte record';
    is verify_error(95, 120, 0, @good[3 .. 6]), undef, 'built for 95.0 with its 120-byte record';
};

subtest 'verify_build refuses a newer or incompatible interface' => sub {
    for my $case (
        [ 95, 168, 4,  'a newer Quor',        'a newer minor version' ],
        [ 96, 160, 0,  'an incompatible Quor', 'a newer major version' ],
        [ 94, 168, 93, 'an incompatible Quor', 'the interface before versions had minors' ],
        [ 95, 128, 0,  'an incompatible Quor', '95.0 with the 95.1 record size' ],
        [ 95, 120, 1,  'an incompatible Quor', '95.1 with the 95.0 record size' ],
        [ 95, 128, 2,  'an incompatible Quor', '95.2 with the 95.1 record size' ],
        [ 95, 136, 3,  'an incompatible Quor', '95.3 with the 95.2 record size' ],
        [ 95, 128, -1, 'an incompatible Quor', 'a negative minor version' ],
    ) {
        my ($major, $size, $minor, $why, $name) = @$case;
        is verify_error($major, $size, $minor, @good[3 .. 6]),
            "Quor/Quord driver interface mismatch: Quor has interface 95.3 (state record of 160 bytes),"
            . " Quord Quord::Mine was built for $why with interface $major.$minor (state record of $size bytes);"
            . " rebuild Quord::Mine against this Quor.\n",
            $name;
    }
    my @args = @good;
    @args[0, 5] = (96, 112);
    like verify_error(@args), qr/^Quor\/Quord driver interface mismatch: /,
        'an interface mismatch is reported before a structure mismatch';
};

subtest 'verify_build refuses other common-record sizes' => sub {
    for my $case ([ dr => 3, 84 ], [ db => 4, 84 ], [ st => 5, 112 ], [ st => 5, 108 ], [ fd => 6, 0 ]) {
        my ($kind, $index, $size) = @$case;
        my @args = @good;
        $args[$index] = $size;
        my %pair = (dr => '136/136', db => '136/136', st => '160/160', fd => '144/144');
        $pair{$kind} = "$size/" . $good[$index];
        is verify_error(@args),
            "Quor/Quord internal structure mismatch (dr:$pair{dr}, db:$pair{db}, st:$pair{st}, fd:$pair{fd}), $ADVICE\n",
            "$kind size $size";
    }
};

subtest 'driver start-up finds the state record' => sub {
    is Quord::XSTest::start(), $Quor::_quorstate, 'through $Quor::_quorstate';

    my ($warnings) = warnings_of(sub {
        for my $value (0, undef, 'abc', '') {
            local $Quor::_quorstate = $value;
            ok !eval { Quord::XSTest::start(); 1 }, 'with $Quor::_quorstate ' . Quor::neat($value);
            like $@, qr/^Unable to get Quor state\. Quor not loaded\. at /, 'dies';
        }
    });
    is Quord::XSTest::start(), $Quor::_quorstate, 'and again once it is restored';
};

subtest 'a driver loaded before Quor' => sub {
    my $r = run_perl(<<'CODE');
require XSLoader;
print eval { XSLoader::load('Quord::XSTest', '0.01'); 1 } ? "loaded\n" : "error: $@";
CODE
    is $r->{exit}, 0, 'the child survives' or diag $r->{err};
    like $r->{out}, qr/^error: Unable to get Quor state\. Quor not loaded\. at /, 'refuses to start';
    like $r->{err}, qr/Had to create Quor::_quorstate unexpectedly/, 'after perl warns of the missing variable';
};

{
    package Driver::TiedToArray;
    sub TIEHASH { bless [], shift }

    package Driver::TiedToScalarRef;
    sub TIEHASH { my $hash = {}; bless \$hash, shift }
}

# The getcom slot given values that are not handles.  Some messages come
# after a value dump to stderr; [ name, value, message pattern, dumped ].
my $ADDR = qr/\(0x[0-9a-f]+\)/;
Hash::Util::FieldHash::fieldhash(my %fieldhash);
tie my %tied_stdhash, 'Tie::StdHash';
tie my %tied_array, 'Driver::TiedToArray';
tie my %tied_scalarref, 'Driver::TiedToScalarRef';

my @not_handles = (
    [ 'a string',      'abc',          qr/^Invalid Quor handle abc at /,                                         1 ],
    [ 'a number',      42,             qr/^Invalid Quor handle 42 at /,                                          1 ],
    [ 'undef',         undef,          qr/^Invalid Quor handle  at /,                                            1 ],
    [ 'an array ref',  [],             qr/^quorh_getcom handle 'ARRAY$ADDR' is not a Quor handle at /,           0 ],
    [ 'a code ref',    sub { 1 },      qr/^quorh_getcom handle 'CODE$ADDR' is not a Quor handle at /,            0 ],
    [ 'a hash ref',    {},             qr/^quorh_getcom handle 'HASH$ADDR' is not a Quor handle \(has no magic\) at /, 1 ],
    [ 'a blessed hash ref', bless({}, 'Foo'),
                                       qr/^quorh_getcom handle 'Foo=HASH$ADDR' is not a Quor handle \(has no magic\) at /, 1 ],
    [ '%ENV (env magic)', \%ENV,       qr/^quorh_getcom handle 'HASH$ADDR' is not a valid Quor handle at /,      0 ],
    [ 'a field hash (uvar magic)', \%fieldhash,
                                       qr/^quorh_getcom handle 'HASH$ADDR' is not a valid Quor handle at /,      0 ],
    [ 'a tied hash whose object has no record', \%tied_stdhash,
                                       qr/^quorh_getcom handle 'HASH$ADDR' is not a valid Quor handle at /,      0 ],
    [ 'a hash tied to an array object', \%tied_array,
                                       qr/^quorh_getcom handle 'HASH$ADDR' is not a valid Quor handle at /,      0 ],
    [ 'a hash tied to a scalar-ref object', \%tied_scalarref,
                                       qr/^quorh_getcom handle 'HASH$ADDR' is not a valid Quor handle at /,      0 ],
);

subtest 'getcom refuses what is not a handle' => sub {
    for my $case (@not_handles) {
        my ($name, $value, $message, $dumped) = @$case;
        local $SIG{__WARN__} = collect_warnings(\my @warnings);
        my ($stderr, $error) = capture_stderr(sub {
            return eval { Quord::XSTest::record($value); 1 } ? undef : $@;
        });
        like $error, $message, $name;
        if ($dumped) {
            like $stderr, qr/^SV = /, "$name: the value is dumped first";
        } else {
            is $stderr, '', "$name: nothing dumped";
        }
    }
};

done_testing;
