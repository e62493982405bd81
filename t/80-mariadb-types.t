use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest ();
use QuorMariaDBServer qw(mariadb_connect);

use B ();
use Test::More;
use Quor qw(:sql_types);

my $dbh = mariadb_connect(RaiseError => 1);

# Whether perl holds the value as a number (not a string).
sub is_number { my $f = B::svref_2object(\$_[0])->FLAGS; return ($f & (B::SVf_IOK | B::SVf_NOK)) && !($f & B::SVf_POK) }

# [column type, value in, value out (undef: the same), TYPE, number?]
my @cases = (
    ['TINYINT', -128, undef, SQL_TINYINT, 1],
    ['TINYINT UNSIGNED', 255, undef, SQL_TINYINT, 1],
    ['SMALLINT', -32768, undef, SQL_SMALLINT, 1],
    ['MEDIUMINT UNSIGNED', 16777215, undef, SQL_INTEGER, 1],
    ['INT', -2147483648, undef, SQL_INTEGER, 1],
    ['INT UNSIGNED', 4294967295, undef, SQL_INTEGER, 1],
    ['BIGINT', '-9223372036854775808', undef, SQL_BIGINT, 1],
    ['BIGINT', '9223372036854775807', undef, SQL_BIGINT, 1],
    ['BIGINT UNSIGNED', '18446744073709551615', undef, SQL_BIGINT, 1],
    ['FLOAT', 1.5, undef, SQL_REAL, 1],
    ['DOUBLE', 0.1 + 0.2, undef, SQL_DOUBLE, 1],
    ['DECIMAL(30,10)', '12345678901234567890.0123456789', undef, SQL_DECIMAL, 0],
    ['DECIMAL(5,2)', '-1.50', undef, SQL_DECIMAL, 0],
    ['DATE', '2024-02-29', undef, SQL_DATE, 0],
    ['TIME', '-838:59:59', undef, SQL_TIME, 0],
    ['TIME(6)', '12:34:56.789012', undef, SQL_TIME, 0],
    ['DATETIME', '2024-01-02 03:04:05', undef, SQL_TIMESTAMP, 0],
    ['DATETIME(3)', '2024-01-02 03:04:05.678', undef, SQL_TIMESTAMP, 0],
    ['TIMESTAMP', '2024-01-02 03:04:05', undef, SQL_TIMESTAMP, 0],
    ['YEAR', 2024, undef, SQL_SMALLINT, 1],
    ['BIT(10)', 1023, undef, SQL_BIT, 1],
    ['VARCHAR(20)', "caf\x{e9} \x{263a} \x{1F600}", undef, SQL_VARCHAR, 0],
    ['CHAR(3)', 'ab', undef, SQL_CHAR, 0],
    ['MEDIUMTEXT', 'x' x 100_000, undef, SQL_LONGVARCHAR, 0],
    ['TEXT', "nul\0inside", undef, SQL_LONGVARCHAR, 0],
    ['JSON', '{"a": [1, 2]}', undef, SQL_LONGVARCHAR, 0],
    ["ENUM('a','b')", 'b', undef, SQL_CHAR, 0],
    ['VARBINARY(10)', "\x00\xff\x80", undef, SQL_VARBINARY, 0],
    ['BINARY(4)', "\x01\x02", "\x01\x02\x00\x00", SQL_BINARY, 0],
    ['LONGBLOB', join('', map { chr } 0 .. 255) x 1000, undef, SQL_LONGVARBINARY, 0],
);

subtest 'values both ways, and TYPE' => sub {
    for my $i (0 .. $#cases) {
        my ($type, $in, $out, $code, $number) = @{ $cases[$i] };
        $out //= $in;
        $dbh->do("CREATE TEMPORARY TABLE v$i (c $type)");
        my $binary = $type =~ /BINARY|BLOB/;
        my $ins = $dbh->prepare("INSERT INTO v$i VALUES (?)");
        $ins->bind_param(1, $in, $binary ? SQL_BLOB : undef);
        ok $ins->execute, "$type: inserted";
        $ins->execute(undef);
        my $sth = $dbh->prepare("SELECT c FROM v$i ORDER BY c IS NULL");
        is $sth->{TYPE}[0], $code, "$type: TYPE";
        ok defined $sth->{mariadb_type}[0], "$type: mariadb_type";
        $sth->execute;
        my ($got) = $sth->fetchrow_array;
        my $shown = length($out) > 40 ? 'the value (' . length($out) . ' long)'
                  : "'" . ($out =~ s/([^\x20-\x7e])/sprintf '\\x{%x}', ord $1/ger) . "'";
        ok defined $got && $got eq $out, "$type: $shown comes back" or diag explain $got;
        ok !$number || is_number($got), "$type: as a number" if $number;
        ok !utf8::is_utf8($got), "$type: as bytes" if $binary;
        my ($null) = $sth->fetchrow_array;
        ok !defined $null, "$type: NULL is undef";
    }
};

subtest 'text that is not valid UTF-8' => sub {
    $dbh->do('CREATE TEMPORARY TABLE u (c TEXT)');
    # Bytes that are not UTF-8 are Latin-1 characters to perl: they arrive
    # as those characters, never as broken text.
    ok $dbh->do('INSERT INTO u VALUES (?)', undef, "caf\xe9"), 'Latin-1 bytes go in';
    is $dbh->selectrow_array('SELECT c FROM u'), "caf\x{e9}", 'as the characters they are';
    is $dbh->selectrow_array('SELECT HEX(c) FROM u'), '636166C3A9', 'stored as UTF-8';
    # Malformed UTF-8 from the server (a binary cast) stays bytes.
    my ($bad) = $dbh->selectrow_array("SELECT CAST(X'C328' AS CHAR CHARACTER SET binary)");
    is $bad, "\xc3\x28", 'malformed bytes from the server stay bytes';
};

subtest 'PRECISION, SCALE, NULLABLE' => sub {
    $dbh->do('CREATE TEMPORARY TABLE p (a DECIMAL(12,4) NOT NULL, b VARCHAR(30), c DATETIME(3), d INT NOT NULL)');
    my $sth = $dbh->prepare('SELECT a, b, c, d FROM p');
    is_deeply $sth->{NAME}, [qw(a b c d)], 'NAME';
    is_deeply [@{ $sth->{PRECISION} }[0, 1]], [12, 30], 'PRECISION: digits, characters';
    is $sth->{SCALE}[0], 4, 'SCALE of a DECIMAL';
    is_deeply $sth->{NULLABLE}, [0, 1, 1, 0], 'NULLABLE';
};

subtest 'placeholders' => sub {
    is_deeply $dbh->selectrow_arrayref('SELECT :a + :b, :a', undef, 1, 2), [3, 1], ':name, repeated';
    is_deeply $dbh->selectrow_arrayref('SELECT $2, $1', undef, 'x', 'y'), ['y', 'x'], '$n';
    is_deeply $dbh->selectrow_arrayref(q{SELECT '?', "?", `c?` FROM (SELECT 1 AS `c?`) t WHERE ? -- ?
                                         /* ? */ # ?
                                         }, undef, 1), ['?', '?', 1], 'not inside quotes or comments';
    is_deeply $dbh->selectrow_arrayref(q{SELECT 'it\'s ?', ?}, undef, 2), ["it's ?", 2], 'backslash escapes';
    local $dbh->{RaiseError} = 0;
    ok !$dbh->prepare('SELECT ?, :a'), 'mixed styles are refused';
    ok !$dbh->prepare('SELECT $1, $3'), 'a $n gap is refused';
    my $sth = $dbh->prepare('SELECT :x');
    ok $sth->bind_param(':x', 5) && $sth->execute, 'bind_param by name';
    is $sth->fetchrow_array, 5, '... takes';
};

done_testing;
