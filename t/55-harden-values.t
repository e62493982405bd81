use strict;
use warnings;

# Values that must arrive exactly or not at all: integers bound with an
# integer SQL type over the whole 64-bit range, numbers left unquoted only
# when they are plain decimals, and $Quor::rows after any handle.

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorSQLite qw(mem_dbh);

use Test::More;
use Quor;

my $dbh = mem_dbh();
$dbh->do('CREATE TABLE n (v)');
my $ins = $dbh->prepare('INSERT INTO n VALUES (?)');
my $get = $dbh->prepare('SELECT typeof(v), CAST(v AS TEXT) FROM n');

subtest 'integer SQL types bind exactly' => sub {
    my @int_types = (Quor::SQL_INTEGER(), Quor::SQL_BIGINT(), Quor::SQL_SMALLINT(), Quor::SQL_TINYINT());
    # [ name, value, stored text ]: every one must be stored as an integer
    my @cases = (
        [ '2**53 + 1 as text',        '9007199254740993',     '9007199254740993' ],
        [ 'largest as text',          '9223372036854775807',  '9223372036854775807' ],
        [ 'smallest as text',         '-9223372036854775808', '-9223372036854775808' ],
        [ 'largest as a number',      9223372036854775807,    '9223372036854775807' ],
        [ 'smallest as a number',     -9223372036854775807 - 1, '-9223372036854775808' ],
        [ 'text with blanks around',  ' 42 ',                 '42' ],
        [ 'text with a plus sign',    '+7',                   '7' ],
        [ 'integral text',            '2.0',                  '2' ],
        [ 'integral text past 2**53', '9007199254740993.0',   '9007199254740993' ],
        [ 'text with an exponent',    '12.5e1',               '125' ],
        [ 'integral float',           2**60,                  '1152921504606846976' ],
    );
    for my $type (@int_types) {
        for my $case (@cases) {
            my ($name, $value, $want) = @$case;
            $dbh->do('DELETE FROM n');
            ok $ins->bind_param(1, $value, $type) && $ins->execute, "type $type, $name: stored";
            $get->execute;
            is_deeply $get->fetch, [ 'integer', $want ], "type $type, $name: exactly";
            $get->finish;
        }
    }
};

subtest 'values that are not integers in range are refused' => sub {
    my @cases = (
        [ 'one past the largest',  '9223372036854775808' ],
        [ 'one below the smallest', '-9223372036854775809' ],
        [ 'largest unsigned',      ~0 ],
        [ 'a fraction',            '2.5' ],
        [ 'a float fraction',      0.5 ],
        [ 'a word',                'abc' ],
        [ 'an empty string',       '' ],
        [ 'infinity',              9**9**9 ],
        [ 'text inf',              'inf' ],
        [ 'NaN',                   'nan' ],
        [ 'a huge float',          1e19 ],
        [ 'a fraction far out',    '9007199254740993.000001' ],
    );
    for my $case (@cases) {
        my ($name, $value) = @$case;
        ok !$ins->bind_param(1, $value, Quor::SQL_BIGINT()), "$name: refused";
        like $ins->errstr, qr/not an integer/, "$name: saying so";
        like $ins->state, qr/^22/, "$name: SQLSTATE class 22";
    }
};

subtest 'quote with a numeric type leaves only plain decimals bare' => sub {
    my @bare = ('42', '-1', '+3', '0.5', '.5', '5.', '1e10', '-2.5E-3', 12, 1.5);
    my @quoted = ('inf', 'nan', 'Infinity', '-inf', '0 but true', '0x10', ' 42', '42 ', "42\n",
                  '1_000', '', "\x{661}", '1e', 'NaN', 9**9**9);
    for my $type (Quor::SQL_INTEGER(), Quor::SQL_DOUBLE(), { TYPE => Quor::SQL_NUMERIC() }) {
        is $dbh->quote($_, $type), "$_", Quor::neat($_) . ' is left bare' for @bare;
        is $dbh->quote($_, $type), "'$_'", Quor::neat($_) . ' is quoted' for @quoted;
    }
    is $dbh->selectrow_array('SELECT count(*) FROM n WHERE v = ' . $dbh->quote('inf', Quor::SQL_INTEGER())), 0,
        'a quoted inf matches nothing';
};

subtest '$Quor::rows after any handle' => sub {
    $dbh->do('DELETE FROM n');
    $dbh->ping;
    my $rows = eval { $Quor::rows };
    is $@, '', 'a database handle last: no death';
    is $rows, -1, '... and -1';
    $ins->execute(1);
    is $Quor::rows, 1, 'a statement last: its count';
    Quor->install_driver('SQLite')->FETCH('Name');
    is eval { $Quor::rows }, -1, 'a driver handle last: -1';
};

done_testing;
