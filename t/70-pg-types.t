use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest ();
use QuorPgServer qw(pg_connect);

use Test::More;
use Quor;

my $dbh = pg_connect(RaiseError => 1);

subtest 'server values to Perl' => sub {
    # [SQL expression, expected value, how to compare]
    my @cases = (
        ['NULL::int', undef],
        ['32767::int2', 32767],
        ['(-2147483648)::int4', -2147483648],
        ['9223372036854775807::int8', '9223372036854775807'],
        ['(-9223372036854775807 - 1)::int8', '-9223372036854775808'],
        ['1.5::float4', 1.5],
        ['0.1::float8', 0.1],
        [q{'NaN'::float8}, 'NaN', 'nan'],
        [q{'Infinity'::float8}, 9**9**9],
        [q{'-Infinity'::float4}, -9**9**9],
        ['12345678901234567890.123456789::numeric', '12345678901234567890.123456789'],
        ['1.10::numeric(5,2)', '1.10'],
        ['true', 1],
        ['false', 0],
        [q{'\\x00ff41'::bytea}, "\x00\xffA"],
        [q{''::bytea}, ''],
        [q{E'caf\u00e9 \u263a'::text}, "caf\x{e9} \x{263a}"],
        [q{'abc'::varchar(5)}, 'abc'],
        [q{'2024-02-29'::date}, '2024-02-29'],
        [q{'{1,2}'::int[]::text}, '{1,2}'],
    );
    for my $case (@cases) {
        my ($expr, $want, $how) = @$case;
        my ($got) = $dbh->selectrow_array("SELECT $expr");
        if (($how // '') eq 'nan') {
            ok $got != $got, "$expr is NaN";
        } else {
            is $got, $want, $expr;
        }
    }
    ok utf8::is_utf8(scalar $dbh->selectrow_array(q{SELECT E'caf\u00e9'::text})), 'non-ASCII text is characters';
    ok !utf8::is_utf8(scalar $dbh->selectrow_array(q{SELECT '\\xe9'::bytea})), 'bytea is bytes';
};

subtest 'Perl values to the server and back' => sub {
    $dbh->do('CREATE TEMP TABLE v (i int8, f float8, n numeric, b bool, t text, y bytea)');
    my $ins = $dbh->prepare('INSERT INTO v VALUES (?, ?, ?, ?, ?, ?)');
    my $all_bytes = join '', map { chr } 0 .. 255;
    $ins->bind_param(1, -9007199254740993);
    $ins->bind_param(2, 0.1 + 0.2);
    $ins->bind_param(3, '123456789012345678901234567890.5');
    $ins->bind_param(4, 1);
    $ins->bind_param(5, "\x{263a} caf\x{e9}");
    $ins->bind_param(6, $all_bytes, Quor::SQL_LONGVARBINARY());
    ok $ins->execute, 'insert with bound values, the bytea in binary form';
    my $row = $dbh->selectrow_arrayref('SELECT i, f, n, b, t, y, octet_length(y) FROM v');
    is $row->[0], -9007199254740993, 'int8 beyond a double';
    is $row->[1], 0.1 + 0.2, 'float8 exactly';
    is $row->[2], '123456789012345678901234567890.5', 'numeric exactly';
    is $row->[3], 1, 'bool';
    is $row->[4], "\x{263a} caf\x{e9}", 'text as characters';
    is $row->[6], 256, 'every byte arrived';
    ok $row->[5] eq $all_bytes, 'and comes back the same';
    ok $ins->execute(undef, 9**9**9, undef, 0, "latin-1 \xe9", "\xe9"), 'the blob type stays with the parameter';
    my ($f, $t, $y) = $dbh->selectrow_array('SELECT f, t, y FROM v WHERE f IS NOT NULL AND b = false');
    is $f, 9**9**9, 'Infinity goes as Infinity';
    is $t, "latin-1 \x{e9}", 'a byte string goes as the characters it stands for';
    is $y, "\xe9", 'a blob goes as its bytes';
    my ($nan) = $dbh->selectrow_array('SELECT ?::float8', undef, 9**9**9 / 9**9**9);
    ok $nan != $nan, 'NaN goes as NaN';
};

subtest 'values the server refuses' => sub {
    local $dbh->{RaiseError} = 0;
    my $sth = $dbh->prepare('SELECT ?::int');
    $sth->{RaiseError} = 0;
    ok !$sth->execute('abc'), 'a value of the wrong type';
    is $sth->state, '22P02', "with the server's SQLSTATE";
    like $sth->errstr, qr/invalid input syntax for type integer/, "and message";
    require Encode;
    Encode::_utf8_on(my $bad = "\xff\xfe");
    ok !$dbh->do('SELECT ?::text', undef, $bad), 'malformed UTF-8 sent as text';
    is $dbh->state, '22021', 'as 22021';
    ok !$dbh->do('SELECT ?::text', undef, "a\0b"), 'text with a NUL (libpq would cut it short)';
    is $dbh->state, '22021', 'as 22021';
    ok !$dbh->selectrow_array('SELECT octet_length(?::bytea)', undef, "a\0b"), 'bytea sent as text';
    is $dbh->state, '22021', 'also for bytea sent as text';
    my $blob = $dbh->prepare('SELECT octet_length(?::bytea)');
    $blob->bind_param(1, "a\0b", { TYPE => Quor::SQL_VARBINARY() });
    $blob->execute;
    is $blob->fetch->[0], 3, 'but a NUL goes in a bound blob';
};

subtest 'column attributes' => sub {
    $dbh->do('CREATE TEMP TABLE c (a numeric(7,3) NOT NULL, b varchar(20), c int2, d timestamp, e bool)');
    my $sth = $dbh->prepare('SELECT a, b, c, d, e, a + 1 AS f FROM c');
    is_deeply $sth->{NAME}, [qw(a b c d e f)], 'NAME';
    is_deeply $sth->{TYPE}, [Quor::SQL_NUMERIC(), Quor::SQL_VARCHAR(), Quor::SQL_SMALLINT(),
                             Quor::SQL_TIMESTAMP(), Quor::SQL_BOOLEAN(), Quor::SQL_NUMERIC()], 'TYPE';
    is_deeply $sth->{PRECISION}, [7, 20, 5, undef, 1, undef], 'PRECISION';
    is_deeply $sth->{SCALE}, [3, undef, undef, undef, undef, undef], 'SCALE';
    is_deeply $sth->{NULLABLE}, [0, 1, 1, 1, 1, 2], 'NULLABLE';
};

done_testing;
