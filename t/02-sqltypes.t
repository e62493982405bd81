use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest;

use Test::More;

use Quor;
use Quord::XSTest;

my @constants = (
    [ SQL_ALL_TYPES     => 0 ],
    [ SQL_CHAR          => 1 ],
    [ SQL_NUMERIC       => 2 ],
    [ SQL_DECIMAL       => 3 ],
    [ SQL_INTEGER       => 4 ],
    [ SQL_SMALLINT      => 5 ],
    [ SQL_FLOAT         => 6 ],
    [ SQL_REAL          => 7 ],
    [ SQL_DOUBLE        => 8 ],
    [ SQL_DATE          => 9 ],
    [ SQL_TIME          => 10 ],
    [ SQL_TIMESTAMP     => 11 ],
    [ SQL_VARCHAR       => 12 ],
    [ SQL_LONGVARCHAR   => -1 ],
    [ SQL_BINARY        => -2 ],
    [ SQL_VARBINARY     => -3 ],
    [ SQL_LONGVARBINARY => -4 ],
    [ SQL_BIGINT        => -5 ],
    [ SQL_TINYINT       => -6 ],
    [ SQL_BIT           => -7 ],
    [ SQL_WCHAR         => -8 ],
    [ SQL_WVARCHAR      => -9 ],
    [ SQL_WLONGVARCHAR  => -10 ],
    [ SQL_BOOLEAN       => 16 ],
    [ SQL_BLOB          => 30 ],
    [ SQL_CLOB          => 40 ],
    [ constant          => 0 ],
);

subtest 'constant functions' => sub {
    for my $case (@constants) {
        my ($name, $value) = @$case;
        my $f = Quor->can($name) or do { fail "Quor::$name exists"; next };
        my @r = $f->();
        is_deeply \@r, [$value], "Quor::$name() is ($value)";
        # A new temporary each call: changing one result through an alias
        # neither dies nor changes the next.
        ok eval { $_ = 99 for $f->(); 1 }, "Quor::$name gives a writable result";
        is $f->(), $value, "Quor::$name still $value after a result was changed";
    }
};

subtest 'constant functions take no arguments' => sub {
    for my $case (@constants) {
        my ($name) = @$case;
        my $f = Quor->can($name) or next;
        for my $args ([1], [undef, 2]) {
            ok !eval { $f->(@$args); 1 }, "Quor::$name with " . @$args . ' argument(s) dies';
            like $@, qr/^Usage: \Q$name\E\(\) at /, 'naming itself without its package';
        }
    }
};

subtest 'numeric classifier through the state record' => sub {
    my %numeric = map { $_ => 1 } -6, -5, 2 .. 8;
    my @codes = (-20, -8, -7, -6 .. 12, 13, 91, 93, 2**31 - 1, -2**31);
    for my $code (@codes) {
        my $want = $numeric{$code} ? 0 : 1;
        is Quord::XSTest::sql_type_is_nonnumeric($code), $want, "type $code is " . ($want ? 'non-numeric' : 'numeric');
    }
};

subtest 'type names through the state record' => sub {
    for my $case (@constants) {
        my ($name, $value) = @$case;
        next if $name eq 'constant';
        is Quord::XSTest::sql_type_name($value), $name =~ s/\ASQL_//r, "code $value is $name";
    }
    is Quord::XSTest::sql_type_name($_), undef, "code $_ has no name" for -20, 13, 93;
};

done_testing;
