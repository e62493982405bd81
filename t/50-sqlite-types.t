use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest qw(hostile_values);
use QuorSQLite qw(mem_dbh fill);

use B ();
use Test::More;
use Quor;

my $dbh = mem_dbh(RaiseError => 1);
$dbh->do('CREATE TABLE v (x)');     # no declared type: SQLite keeps what it is given
my $ins = $dbh->prepare('INSERT INTO v VALUES (?)');
my $get = $dbh->prepare('SELECT x, typeof(x) FROM v');

sub round_trip {
    my ($bind) = @_;
    $dbh->do('DELETE FROM v');
    $bind->($ins);
    return $dbh->selectrow_array('SELECT typeof(x) FROM v'), scalar $dbh->selectrow_arrayref('SELECT x FROM v')->[0];
}

subtest 'values bind by the type perl made them with' => sub {
    my $printed = 5;
    my $shown = "$printed";     # printing a number keeps it a number
    my $numified = '10';
    my $sum = $numified + 0;    # using a string as a number keeps it a string
    my @cases = (
        [ 'integer',             42,                     'integer', 42 ],
        [ 'smallest integer',    -9223372036854775808,   'integer', -9223372036854775808 ],
        [ 'largest integer',     9223372036854775807,    'integer', 9223372036854775807 ],
        [ 'beyond signed range', ~0,                     'text',    '18446744073709551615' ],
        [ 'printed integer',     $printed,               'integer', 5 ],
        [ 'real',                1.5,                    'real',    1.5 ],
        [ 'large real',          1e300,                  'real',    1e300 ],
        [ 'numeric string',      '007',                  'text',    '007' ],
        [ 'numified string',     $numified,              'text',    '10' ],
        [ 'empty string',        '',                     'text',    '' ],
        [ 'text with NULs',      "a\0b\0",               'text',    "a\0b\0" ],
        [ 'Latin-1 bytes',       "caf\xE9",              'text',    "caf\x{E9}" ],
        [ 'wide characters',     "\x{263A} \x{10348}",   'text',    "\x{263A} \x{10348}" ],
        [ 'undef',               undef,                  'null',    undef ],
    );
    for my $case (@cases) {
        my ($name, $value, $type, $back) = @$case;
        my ($got_type, $got) = round_trip(sub { $_[0]->execute($value) });
        is $got_type, $type, "$name: stored as $type";
        is $got, $back, "$name: fetched back";
    }
};

subtest 'bind_param with an SQL type' => sub {
    my @cases = (
        [ 'integer text as SQL_INTEGER', '42',      Quor::SQL_INTEGER(),  'integer', 42 ],
        [ 'real text as SQL_BIGINT',     '2.0',     Quor::SQL_BIGINT(),   'integer', 2 ],
        [ 'text as SQL_DOUBLE',          '4.5',     Quor::SQL_DOUBLE(),   'real',    4.5 ],
        [ 'integer as SQL_VARCHAR',      42,        Quor::SQL_VARCHAR(),  'text',    '42' ],
        [ 'long decimal as SQL_DECIMAL', '12345678901234567890.5', Quor::SQL_DECIMAL(), 'text', '12345678901234567890.5' ],
        [ 'undef as SQL_INTEGER',        undef,     Quor::SQL_INTEGER(),  'null',    undef ],
        [ 'type in a hash',              '7',       { TYPE => Quor::SQL_SMALLINT() }, 'integer', 7 ],
        (map { [ "bytes as type $_", "\0\x01\xFF\0", $_, 'blob', "\0\x01\xFF\0" ] }
            Quor::SQL_BINARY(), Quor::SQL_VARBINARY(), Quor::SQL_LONGVARBINARY(), 30),
        [ 'characters as a blob',        "\x{E9}\x{263A}", Quor::SQL_LONGVARBINARY(), 'blob', "\xC3\xA9\xE2\x98\xBA" ],
        [ 'characters below 256 as blob', "\x{E9}\x{FF}", 30, 'blob', "\xE9\xFF" ],
    );
    for my $case (@cases) {
        my ($name, $value, $type, $stored, $back) = @$case;
        my ($got_type, $got) = round_trip(sub { $_[0]->bind_param(1, $value, $type); $_[0]->execute });
        is $got_type, $stored, "$name: stored as $stored";
        is $got, $back, "$name: fetched back";
        ok !utf8::is_utf8($got), "$name: a blob comes back as bytes" if $stored eq 'blob';
    }
    ok !eval { $ins->bind_param(1, 1, [4]); 1 }, 'a type that is neither a code nor a hash dies';
    like $@, qr/bind_param: type .* is neither an SQL type code nor a hash of attributes/, '... saying so';
};

subtest 'fetched values keep SQLite types' => sub {
    my $row = $dbh->selectrow_arrayref(q{SELECT 42, 1.25, 'text', x'00ff', NULL, 'caf' || char(233)});
    my $flags = sub { B::svref_2object(\$_[0])->FLAGS };
    ok $flags->($row->[0]) & B::SVf_IOK() && !($flags->($row->[0]) & B::SVf_POK()), 'integer as an integer';
    ok $flags->($row->[1]) & B::SVf_NOK() && !($flags->($row->[1]) & B::SVf_POK()), 'real as a number';
    ok !utf8::is_utf8($row->[2]), 'ASCII text stays bytes';
    is $row->[3], "\0\xFF", 'blob bytes';
    is $row->[4], undef, 'NULL as undef';
    is $row->[5], "caf\x{E9}", 'non-ASCII text as characters';
    ok utf8::is_utf8($row->[5]), '... flagged';
    my $bad = $dbh->selectrow_arrayref(q{SELECT CAST(x'ff61' AS TEXT)});
    is $bad->[0], "\xFFa", 'malformed UTF-8 text comes back as its bytes';
    ok !utf8::is_utf8($bad->[0]), '... unflagged';
};

subtest 'statement text in either representation' => sub {
    my $bytes = "SELECT 'caf\xE9'";
    my $chars = "SELECT 'caf\x{E9}' -- \x{263A}";
    is $dbh->selectrow_array($bytes), "caf\x{E9}", 'Latin-1 statement text';
    is $dbh->selectrow_array($chars), "caf\x{E9}", 'character statement text';
    my $sth = $dbh->prepare("SELECT 1 AS \"na\x{EF}ve\"");
    is $sth->{NAME}[0], "na\x{EF}ve", 'column names as characters';
};

subtest 'NAME, NUM_OF_FIELDS, TYPE and NULLABLE at prepare' => sub {
    my @columns = (
        [ 'id INTEGER PRIMARY KEY', Quor::SQL_INTEGER(),       0 ],
        [ 'big BIGINT',             Quor::SQL_BIGINT(),        1 ],
        [ 'small SMALLINT',         Quor::SQL_SMALLINT(),      1 ],
        [ 'tiny TINYINT',           Quor::SQL_TINYINT(),       1 ],
        [ 'name VARCHAR(10)',       Quor::SQL_VARCHAR(),       1 ],
        [ 'body TEXT NOT NULL',     Quor::SQL_VARCHAR(),       0 ],
        [ 'code CHAR(3)',           Quor::SQL_CHAR(),          1 ],
        [ 'note CLOB',              Quor::SQL_LONGVARCHAR(),   1 ],
        [ 'r REAL',                 Quor::SQL_REAL(),          1 ],
        [ 'd DOUBLE PRECISION',     Quor::SQL_DOUBLE(),        1 ],
        [ 'f FLOAT',                Quor::SQL_FLOAT(),         1 ],
        [ 'n NUMERIC',              Quor::SQL_NUMERIC(),       1 ],
        [ 'm DECIMAL(10,2)',        Quor::SQL_DECIMAL(),       1 ],
        [ 'b BLOB',                 Quor::SQL_LONGVARBINARY(), 1 ],
        [ 'day DATE',               Quor::SQL_DATE(),          1 ],
        [ 'at DATETIME',            Quor::SQL_TIMESTAMP(),     1 ],
        [ 'ok BOOLEAN',             Quor::SQL_NUMERIC(),       1 ],
        [ 'anything',               undef,                     1 ],
    );
    $dbh->do('CREATE TABLE typed (' . join(', ', map { $_->[0] } @columns) . ')');
    my $sth = $dbh->prepare('SELECT *, 1 + 1 AS expr FROM typed');
    ok !$sth->{Active}, 'not executed';
    is $sth->{NUM_OF_FIELDS}, @columns + 1, 'NUM_OF_FIELDS';
    is $sth->{NUM_OF_PARAMS}, 0, 'NUM_OF_PARAMS';
    is_deeply $sth->{NAME}, [ (map { $_->[0] =~ /^(\w+)/ } @columns), 'expr' ], 'NAME';
    is_deeply $sth->{TYPE}, [ (map { $_->[1] } @columns), undef ], 'TYPE (undef: no declared type)';
    is_deeply $sth->{NULLABLE}, [ (map { $_->[2] } @columns), 2 ], 'NULLABLE (2: an expression)';
    is_deeply $sth->{NAME_lc}, [ map { lc } @{ $sth->{NAME} } ], 'NAME_lc from the base class';
    is $sth->{Statement}, 'SELECT *, 1 + 1 AS expr FROM typed', 'Statement';
    is Quord::SQLite::_sql_type('UNSIGNED BIG INT'), Quor::SQL_INTEGER(), 'any type naming INT is an integer, as in SQLite';
    is Quord::SQLite::_sql_type('JSON'), Quor::SQL_NUMERIC(), 'a type SQLite does not know has NUMERIC affinity';
};

subtest 'ChopBlanks' => sub {
    fill($dbh, 'CREATE TABLE padded (c CHAR(6))', ['ab  '], ['  '], ['x']);
    my $sth = $dbh->prepare('SELECT c FROM padded ORDER BY rowid');
    $sth->{ChopBlanks} = 1;
    $sth->execute;
    is_deeply [ map { $_->[0] } @{ $sth->fetchall_arrayref } ], [ 'ab', '', 'x' ], 'fetchall_arrayref';
    $sth->execute;
    my @got;
    while (my $row = $sth->fetch) { push @got, $row->[0] }
    is_deeply \@got, [ 'ab', '', 'x' ], 'fetch';
};

subtest 'awkward values through execute' => sub {
    for my $case (hostile_values()) {
        my ($name, $ref) = @$case;
        my $ok = eval { $ins->execute($$ref); 1 };
        ok $ok || $@ =~ /^(?:fetched|stringified)$|placeholder 1 is a reference/,
            "$name: bound, refused as a reference, or died from the value itself"
            or diag $@;
    }
    ok $ins->execute(1), 'the statement works afterwards';
    my ($type, $value) = round_trip(sub { $_[0]->execute('x' x (10 * 1024 * 1024)) });
    is length $value, 10 * 1024 * 1024, 'a 10 MB string round trips';
};

subtest 'a prepared statement binds text alike every time' => sub {
    # The parameter's buffer is reused: a value upgraded to UTF-8 once must
    # not leave the buffer marked UTF-8 for the raw bytes of the next.
    $dbh->do('DELETE FROM v');
    for my $value ("S\xE3o Paulo", "S\xE3o Paulo", "plain", "caf\x{E9}", "\x{263A}", "caf\xE9") {
        $ins->execute($value);
    }
    my $hex = $dbh->selectcol_arrayref('SELECT hex(x) FROM v ORDER BY rowid');
    is_deeply $hex, [
        '53C3A36F205061756C6F', '53C3A36F205061756C6F', '706C61696E', '636166C3A9', 'E298BA', '636166C3A9',
    ], 'each value stored as its UTF-8 encoding';
};

done_testing;
