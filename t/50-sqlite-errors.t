use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest qw(warnings_of);
use QuorSQLite qw(mem_dbh fill);

use Test::More;
use Quor;

my $dbh = mem_dbh();
fill($dbh, 'CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL, n INTEGER CHECK (n >= 0))', [1, 'a', 0]);

subtest 'errors and their SQLSTATEs' => sub {
    # [ statement, values, SQLSTATE, err, message, the method that fails ]
    my @cases = (
        [ 'SELEC 1',                            [], '42000', 1,  qr/^near "SELEC": syntax error$/,     'prepare' ],
        [ 'SELECT * FROM nosuch',               [], '42S02', 1,  qr/^no such table: nosuch$/,          'prepare' ],
        [ 'SELECT nosuch FROM t',               [], '42S22', 1,  qr/^no such column: nosuch$/,         'prepare' ],
        [ 'INSERT INTO t (nosuch) VALUES (1)',  [], '42S22', 1,  qr/^table t has no column named nosuch$/, 'prepare' ],
        [ 'CREATE TABLE t (a)',                 [], '42S01', 1,  qr/^table t already exists$/,         'prepare' ],
        [ 'SELECT nofunc(1)',                   [], '42000', 1,  qr/^no such function: nofunc$/,       'prepare' ],
        [ '',                                   [], '42000', 1,  qr/^empty statement$/,                'prepare' ],
        [ '  -- only a comment',                [], '42000', 1,  qr/^empty statement$/,                'prepare' ],
        [ 'SELECT 1; SELECT 2',                 [], '42000', 1,  qr/^only one statement can be prepared/, 'prepare' ],
        [ 'INSERT INTO t VALUES (?, ?, ?)',     [1, 'b', 0],  '23000', 19, qr/^UNIQUE constraint failed: t\.id$/, 'execute' ],
        [ 'INSERT INTO t VALUES (?, ?, ?)',     [2, undef, 0], '23000', 19, qr/^NOT NULL constraint failed: t\.name$/, 'execute' ],
        [ 'INSERT INTO t VALUES (?, ?, ?)',     [3, 'c', -1], '23000', 19, qr/^CHECK constraint failed/, 'execute' ],
        [ 'COMMIT',                             [], '25000', 1,  qr/no transaction is active/,         'execute' ],
        [ q{SELECT abs(-9223372036854775808)},  [], '22003', 1,  qr/^integer overflow$/,               'execute' ],
    );
    for my $case (@cases) {
        my ($sql, $values, $state, $err, $message, $fails) = @$case;
        my $sth = $dbh->prepare($sql);
        if ($fails eq 'prepare') {
            is $sth, undef, "'$sql': prepare fails";
        } else {
            ok $sth, "'$sql': prepares";
            ok !$sth->execute(@$values), "'$sql': execute fails";
        }
        is $dbh->state, $state, "'$sql': SQLSTATE $state";
        is $dbh->err, $err, "'$sql': err";
        like $dbh->errstr, $message, "'$sql': message";
    }
    ok $dbh->prepare('SELECT 1; -- trailing comment'), 'a trailing semicolon and comment are not a second statement';
    ok !$dbh->err, 'a successful call clears the error';
    is $dbh->state, '', 'and the state';
};

subtest 'RaiseError and PrintError' => sub {
    my $raise = mem_dbh(RaiseError => 1);
    fill($raise, 'CREATE TABLE t (id INTEGER PRIMARY KEY)', [1]);
    my $ins = $raise->prepare('INSERT INTO t VALUES (?)');
    my $line = __LINE__ + 1;
    ok !eval { $ins->execute(1); 1 }, 'execute dies';
    is $@, "Quord::SQLite::st execute failed: UNIQUE constraint failed: t.id at $0 line $line.\n",
        'with the class, method, message and the caller\'s line';
    is $ins->state, '23000', 'state after the die';
    $line = __LINE__ + 1;
    ok !eval { $raise->prepare('SELECT * FROM nosuch'); 1 }, 'prepare dies';
    is $@, "Quord::SQLite::db prepare failed: no such table: nosuch at $0 line $line.\n", 'through the database handle';
    $line = __LINE__ + 1;
    ok !eval { $raise->do('INSERT INTO t VALUES (1)'); 1 }, 'do dies';
    is $@, "Quord::SQLite::db do failed: UNIQUE constraint failed: t.id at $0 line $line.\n",
        'once, as the outermost call';
    is $Quor::err, 19, '$Quor::err';
    is $Quor::state, '23000', '$Quor::state';
    is $Quor::errstr, 'UNIQUE constraint failed: t.id', '$Quor::errstr';

    my $print = mem_dbh(PrintError => 1);
    my ($warnings, $sth) = warnings_of(sub { $print->prepare('SELEC') });
    is $sth, undef, 'PrintError: the call returns undef';
    is_deeply $warnings, [ qq{Quord::SQLite::db prepare failed: near "SELEC": syntax error at $0 line } . (__LINE__ - 2) . ".\n" ],
        'and warns once';
};

subtest 'non-ASCII messages' => sub {
    ok !$dbh->prepare("SELECT * FROM \x{E9}t\x{E9}"), 'a missing table with a non-ASCII name';
    is $dbh->errstr, "no such table: \x{E9}t\x{E9}", 'the message reads as characters';
};

subtest 'the compiled functions refuse handles of other classes' => sub {
    my $sth = $dbh->prepare('SELECT 1');
    my $array = Quor->connect('quor:Array:');
    $array->do('CREATE TABLE x (a)');
    my @cases = (
        [ 'a database handle as a statement', sub { Quord::SQLite::st::sqlite_st_status($dbh, 'fullscan_step') },
          qr/is not a Quord::SQLite statement handle/ ],
        [ 'a statement as a database handle', sub { Quord::SQLite::db::ping($sth) },
          qr/is not a Quord::SQLite database handle/ ],
        [ 'another driver\'s statement', sub { Quord::SQLite::st::sqlite_st_status($array->prepare('SELECT a FROM x'), 'fullscan_step') },
          qr/is not a Quord::SQLite statement handle/ ],
        [ 'another driver\'s database handle', sub { Quord::SQLite::db::last_insert_id($array) },
          qr/is not a Quord::SQLite database handle/ ],
    );
    for my $case (@cases) {
        my ($name, $code, $message) = @$case;
        ok !eval { $code->(); 1 }, "$name: dies";
        like $@, $message, "$name: saying why";
    }
};

subtest 'the SQLSTATE table' => sub {
    my @cases = (
        [ 5,    'database is locked',    '40001' ],
        [ 6,    'database table is locked', '40001' ],
        [ 8,    'attempt to write a readonly database', '25006' ],
        [ 14,   'unable to open database file', '08001' ],
        [ 2067, 'UNIQUE constraint failed: t.a', '23000' ],
        [ 1299, 'NOT NULL constraint failed: t.a', '23000' ],
        [ 19,   'constraint failed',     '23000' ],
        [ 21,   'bad parameter or other API misuse', 'HY010' ],
        [ 21,   'database handle is disconnected', '08003' ],
        [ 25,   'column index out of range', '07009' ],
        [ 1,    'something else',        'HY000' ],
        [ 999,  'unknown code',          'HY000' ],
    );
    for my $case (@cases) {
        my ($rc, $message, $state) = @$case;
        is Quord::SQLite::_sqlstate($rc, $message), $state, "$rc '$message'";
    }
};

done_testing;
