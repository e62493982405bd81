use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest qw(run_perl);

use Test::More;
use Scalar::Util qw(refaddr);

use Quor;
use Quord::XSTest;

# The state record is a binary interface with drivers built elsewhere: read
# it as such a driver would, byte by byte, at this 64-bit build's offsets.
my $SIZE = 160;

ok $Quor::_quorstate, '$Quor::_quorstate holds an address';
my $record = unpack "P$SIZE", pack 'J', $Quor::_quorstate;
is length $record, $SIZE, 'the whole record is readable';

sub u16 { unpack 'S', substr $record, $_[0], 2 }
sub i32 { unpack 'l', substr $record, $_[0], 4 }
sub ptr { unpack 'J', substr $record, $_[0], 8 }

subtest 'interface version, size and trace level' => sub {
    for my $case (
        [ api_major  => 8,  95 ],
        [ size       => 10, $SIZE ],
        [ api_minor  => 12, 3 ],
        [ pad0       => 14, 0 ],
    ) {
        my ($name, $offset, $want) = @$case;
        is u16($offset), $want, "$name at $offset";
    }
    is i32(16), 0, 'debug at 16 starts at 0';
    is i32(20), 0, 'padding after debug is zero';
};

subtest 'service slots filled at start-up' => sub {
    for my $case (
        [ verify_build           => 0 ],
        [ trace_stream           => 24 ],
        [ neatsvpv               => 32 ],
        [ getcom                 => 40 ],
        [ sql_type_is_nonnumeric => 96 ],
        [ hash                   => 104 ],
        [ sql_type_name          => 120 ],
        [ trace_level            => 128 ],
        [ register_ops           => 136 ],
        [ is_observed            => 144 ],
        [ columns_changed        => 152 ],
    ) {
        my ($name, $offset) = @$case;
        ok ptr($offset), "$name at $offset is set";
    }
};

subtest 'neat_maxlen slot is the package scalar itself' => sub {
    is ptr(112), refaddr(\$Quor::neat_maxlen), 'slot at 112 points at $Quor::neat_maxlen';
    is $Quor::neat_maxlen, 400, 'which starts at 400';
};

is_deeply [ Quord::XSTest::sizes() ], [ $SIZE, 136, 136, 160, 144 ],
    'a driver compiled here sees the record and common-record sizes of the module';

subtest 'fresh interpreter' => sub {
    my $r = run_perl(<<'CODE', '-w');
BEGIN { $Quor::neat_maxlen = 7 }
use Quor;
print "maxlen=$Quor::neat_maxlen\n";
print "vars=", join(',', map { exists $Quor::{$_} && *{$Quor::{$_}}{SCALAR} ? 1 : 0 }
                          qw(state err errstr lasth rows)), "\n";
CODE
    is $r->{exit}, 0, 'loads';
    like $r->{out}, qr/^maxlen=400$/m, 'bootstrap sets $Quor::neat_maxlen to 400 over an earlier value';
    like $r->{out}, qr/^vars=1,1,1,1,1$/m, 'the five package variables exist after bootstrap';
    is $r->{err}, '', 'no single-use warning for the variables the core creates';
};

done_testing;
