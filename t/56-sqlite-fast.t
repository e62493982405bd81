use strict;
use warnings;

# The one-call database methods of Quord::SQLite (do and the select
# methods run in the driver), its cache of engine statements, and the
# library tuning at boot: each must behave exactly as the base methods
# built on prepare, execute and fetch do.

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest ();
use QuorSQLite qw(mem_dbh fill);

use Test::More;
use Quor;

my $dbh = mem_dbh();
fill($dbh, 'CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, score REAL, pad CHAR(6))',
     [ 1, 'one', 1.5, 'a   ' ], [ 2, "t\x{e9}l\x{e9}", undef, 'b' ], [ 3, 'three', -2, undef ]);

# The base method of the same name, run on the same handle.
sub base {
    my ($method, @args) = @_;
    no strict 'refs';
    return &{"Quord::_::db::$method"}($dbh, @args);
}

subtest 'results are those of the base methods' => sub {
    my $by_id = $dbh->prepare('SELECT id, name, score FROM t WHERE id = ?');
    my $all   = $dbh->prepare('SELECT * FROM t ORDER BY id');
    my @cases = (
        # method, statement, binds
        [ selectrow_arrayref => 'SELECT name, score FROM t WHERE id = ?', 2 ],
        [ selectrow_arrayref => 'SELECT name FROM t WHERE id = ?', 99 ],
        [ selectrow_arrayref => $by_id, 1 ],
        [ selectrow_arrayref => $by_id, 42 ],
        [ selectall_arrayref => 'SELECT * FROM t ORDER BY id' ],
        [ selectall_arrayref => $all ],
        [ selectall_arrayref => 'SELECT * FROM t WHERE id > ?', 5 ],
        [ selectcol_arrayref => 'SELECT name FROM t ORDER BY id DESC' ],
        [ selectcol_arrayref => $by_id, 3 ],
        [ selectrow_array    => 'SELECT name, score, pad FROM t WHERE id = ?', 2 ],
        [ selectrow_array    => $by_id, 3 ],
        [ selectrow_array    => 'SELECT 1 WHERE 0' ],
    );
    for my $case (@cases) {
        my ($method, $statement, @bind) = @$case;
        my $name = "$method " . (ref $statement ? 'handle ' . $statement->{Statement} : $statement) . " (@bind)";
        my @fast = $dbh->$method($statement, undef, @bind);
        my @slow = base($method, $statement, undef, @bind);
        is_deeply \@fast, \@slow, "$name: list context";
        my $fast = $dbh->$method($statement, undef, @bind);
        my $slow = base($method, $statement, undef, @bind);
        is_deeply $fast, $slow, "$name: scalar context";
    }
    my $row = $dbh->selectrow_arrayref('SELECT name FROM t WHERE id = 2');
    ok utf8::is_utf8($row->[0]), 'text comes back as characters';
    ok !$by_id->{Active}, 'a statement handle is finished afterwards';

    local $dbh->{ChopBlanks} = 1;
    is_deeply $dbh->selectcol_arrayref('SELECT pad FROM t ORDER BY id'), [ 'a', 'b', undef ], 'ChopBlanks is honoured';
};

subtest 'attributes the one-call paths do not take go to the base methods' => sub {
    is_deeply $dbh->selectall_arrayref('SELECT id, name FROM t ORDER BY id', { Slice => {} }, ),
        [ map { { id => $_->[0], name => $_->[1] } } [ 1, 'one' ], [ 2, "t\x{e9}l\x{e9}" ], [ 3, 'three' ] ],
        'Slice of a hash';
    is_deeply $dbh->selectall_arrayref('SELECT id FROM t ORDER BY id', { MaxRows => 2 }), [ [1], [2] ], 'MaxRows';
};

subtest 'do: counts and "0E0"' => sub {
    my $d = mem_dbh();
    my @cases = (
        [ 'CREATE TABLE x (a, b)',               [],        '0E0' ],
        [ 'INSERT INTO x VALUES (?, ?)',         [ 1, 2 ],  1 ],
        [ 'INSERT INTO x SELECT a + 1, b FROM x', [],       1 ],
        [ 'UPDATE x SET b = ?',                  [ 'z' ],   2 ],
        [ 'DELETE FROM x WHERE a > ?',           [ 10 ],    '0E0' ],
        [ 'SELECT * FROM x',                     [],        '0E0' ],
    );
    for my $case (@cases) {
        my ($sql, $bind, $want) = @$case;
        is $d->do($sql, undef, @$bind), $want, "do $sql";
    }
    my $ins = $d->prepare('INSERT INTO x VALUES (?, ?)');
    my $first = $ins->execute(7, 7);
    my $second = $d->prepare('SELECT 1')->execute;
    is_deeply [ $first, $second ], [ 1, '0E0' ], 'results of execute stay what they were';
};

subtest 'errors are reported as the base methods report them' => sub {
    my @cases = (
        # name, method, statement, binds
        [ 'syntax error',              do => 'SELEKT 1' ],
        [ 'no such table',             do => 'SELECT * FROM nowhere' ],
        [ 'too many values',           do => 'SELECT ?', undef, 1, 2 ],
        [ 'no values for parameters',  do => 'SELECT ?, ?' ],
        [ 'empty statement',           do => ' -- nothing' ],
        [ 'two statements',            do => 'SELECT 1; SELECT 2' ],
        [ 'constraint',                do => 'INSERT INTO t (id) VALUES (1)' ],
        [ 'no result set, all rows',   selectall_arrayref => 'UPDATE t SET id = id WHERE 0' ],
        [ 'wrong count on a handle',   selectrow_array => $dbh->prepare('SELECT ?'), undef, 1, 2 ],
    );
    for my $case (@cases) {
        my ($name, $method, $statement, @rest) = @$case;
        my $fast = [ $dbh->$method($statement, @rest) ];
        my @fast = ($dbh->err, $dbh->errstr, $dbh->state);
        my $slow = [ base($method, $statement, @rest) ];
        my @slow = ($dbh->err, $dbh->errstr, $dbh->state);
        ok defined $fast[0], "$name: reported";
        is_deeply \@fast, \@slow, "$name: same err, errstr and state";
        is_deeply $fast, $slow, "$name: same result";
    }

    # The base selectrow_arrayref finishes the statement after the failed
    # fetch, and the finish clears what the fetch recorded; the driver's
    # keeps it.
    is $dbh->selectrow_arrayref('UPDATE t SET id = id WHERE 0'), undef, 'a row of no result set: undef';
    like $dbh->errstr, qr/no result set/, 'with the reason';

    my $other = mem_dbh();
    ok !defined $dbh->selectrow_arrayref($other->prepare('SELECT ?'), undef, 1, 2),
        "another connection's statement handle: fails";
    like $other->errstr, qr/wrong number of bind values/, 'and its error is reported on its own handle';

    my $d = mem_dbh(RaiseError => 1, ShowErrorStatement => 1);
    ok !eval { $d->do('SELEKT 1'); 1 }, 'RaiseError raises';
    like $@, qr/syntax error.*\[for Statement "SELEKT 1"\]/, 'with the message and the statement';
    $d->selectrow_array('SELECT 2');
    is $d->{Statement}, 'SELECT 2', 'the handle records the last statement text';
    ok !eval { $d->selectrow_array('SELECT * FROM nowhere'); 1 }, 'from the select methods too';
    $d->disconnect;
    ok !eval { $d->do('SELECT 1'); 1 }, 'a disconnected handle refuses';
    like $@, qr/disconnected/, 'and says why';
};

subtest 'bind values are read once, before anything runs' => sub {
    my $d = mem_dbh();
    $d->do('CREATE TABLE v (a)');
    {
        package Counted;
        sub TIESCALAR { my ($class, $value) = @_; return bless { value => $value, reads => 0 }, $class }
        sub FETCH { my $self = shift; ++$self->{reads}; die "no value\n" if $self->{value} eq 'die'; return $self->{value} }
    }
    tie my $tied, 'Counted', 'tv';
    is $d->do('INSERT INTO v VALUES (?)', undef, $tied), 1, 'a tied value is inserted';
    is tied($tied)->{reads}, 1, 'its FETCH ran once';
    is_deeply $d->selectcol_arrayref('SELECT a FROM v'), ['tv'], 'the value stored';

    tie my $dies, 'Counted', 'die';
    ok !eval { $d->do('INSERT INTO v VALUES (?)', undef, $dies); 1 }, 'a FETCH that dies';
    is $@, "no value\n", 'dies through do';
    is $d->do('INSERT INTO v VALUES (?)', undef, 'after'), 1, 'the same text runs again afterwards';
    is_deeply $d->selectcol_arrayref('SELECT a FROM v ORDER BY rowid'), [ 'tv', 'after' ], 'nothing half-done was kept';

    {
        package Stringy;
        use overload '""' => sub { 'from overload' }, fallback => 1;
    }
    is $d->selectrow_array('SELECT ?', undef, bless {}, 'Stringy'), 'from overload', 'string overloading is honoured';
};

subtest 'text values one after another reuse no stale bytes' => sub {
    my $d = mem_dbh();
    $d->do('CREATE TABLE s (n, a, b)');
    my @values = ('x' x 300, 'y', "caf\x{e9}", "\x{263a} smile", '', 'z' x 40);
    $d->do('INSERT INTO s VALUES (?, ?, ?)', undef, $_, $values[$_], $values[-1 - $_]) for 0 .. $#values;
    is_deeply $d->selectcol_arrayref('SELECT a FROM s ORDER BY n'), \@values, 'first column';
    is_deeply $d->selectcol_arrayref('SELECT b FROM s ORDER BY n'), [ reverse @values ], 'second column';
    is $d->selectrow_array('SELECT count(*) FROM s WHERE a = ? AND b = ?', undef, "caf\x{e9}", "\x{263a} smile"), 1,
        'values bound by the select methods';
};

subtest 'transactions: do opens the implicit transaction' => sub {
    my $d = mem_dbh();
    $d->do('CREATE TABLE x (a)');
    $d->{AutoCommit} = 0;
    $d->do('INSERT INTO x VALUES (?)', undef, 1);
    ok $d->{sqlite_in_transaction}, 'a transaction is open';
    $d->rollback;
    is $d->selectrow_array('SELECT count(*) FROM x'), 0, 'and rolled back';
    $d->{AutoCommit} = 1;
};

subtest 'statement cache' => sub {
    my $d = mem_dbh();
    ok $d->{sqlite_statement_cache}, 'on by default';
    $d->do('CREATE TABLE c (a, b)');
    $d->do('INSERT INTO c VALUES (?, ?)', undef, $_, $_) for 1 .. 5;
    my $kept = $d->{sqlite_cached_statements};
    $d->do('INSERT INTO c VALUES (?, ?)', undef, 6, 6) for 1 .. 3;
    is $d->{sqlite_cached_statements}, $kept, 'a repeated text is kept once';

    $d->selectrow_array("SELECT $_") for 1 .. 40;
    cmp_ok $d->{sqlite_cached_statements}, '<=', 16, 'bounded';

    { my $sth = $d->prepare('SELECT * FROM c'); is $sth->{NUM_OF_FIELDS}, 2, 'two columns' }
    my $before = $d->prepare('SELECT * FROM c');
    $d->do('ALTER TABLE c ADD COLUMN x');
    is $d->{sqlite_cached_statements}, 0, 'a change of schema empties it';
    undef $before;
    is $d->{sqlite_cached_statements}, 0, 'a statement prepared before the change is not kept';
    my $sth = $d->prepare('SELECT * FROM c');
    is $sth->{NUM_OF_FIELDS}, 3, 'the new column is seen';
    is_deeply $sth->{NAME}, [qw(a b x)], 'with its name';
    is scalar @{ $d->selectrow_arrayref('SELECT * FROM c') }, 3, 'and by the one-call methods';

    $d->{sqlite_statement_cache} = 0;
    ok !$d->{sqlite_statement_cache}, 'switched off';
    is $d->{sqlite_cached_statements}, 0, 'emptied';
    $d->do('INSERT INTO c VALUES (?, ?, ?)', undef, 1, 2, 3) for 1 .. 2;
    undef $sth;
    is $d->{sqlite_cached_statements}, 0, 'nothing kept while off';
    is $d->selectrow_array('SELECT count(*) FROM c'), 10, 'and everything still runs';
    $d->{sqlite_statement_cache} = 1;
    $d->do('SELECT 1');
    is $d->{sqlite_cached_statements}, 1, 'on again';

    my $file = mem_dbh();
    $file->do('SELECT 1');
    $file->disconnect;
    is $file->{sqlite_cached_statements}, 0, 'disconnect lets everything go';
};

subtest 'library tuning and QUOR_SQLITE_NO_TUNING' => sub {
    my @inc = map { "-I$_" } @INC;
    my $tuned = sub {
        local $ENV{QUOR_SQLITE_NO_TUNING} = shift;
        delete $ENV{QUOR_SQLITE_NO_TUNING} unless defined $ENV{QUOR_SQLITE_NO_TUNING};
        my $out = `$^X @inc -MQuord::SQLite -e 'print join ",", \@Quord::SQLite::_tuned'`;
        return $out;
    };
    my @cases = (
        [ undef,            qr/\Amemstatus,mutex\b/, 'everything by default' ],
        [ 'all',            qr/\A\z/,                'nothing with "all"' ],
        [ 'memstatus',      qr/\Amutex\z/,           'one left out' ],
        [ 'mutex,memstatus', qr/\A\z/,               'a list' ],
    );
    for my $case (@cases) {
        my ($env, $want, $name) = @$case;
        like $tuned->($env), $want, $name;
    }
    my $d = mem_dbh();
    ok $d->selectrow_array('SELECT 1'), 'the tuned library works';
};

subtest 'calls with bind values leave a handle on its own path' => sub {
    # The values ShowErrorStatement shows are not hung on the handle, where
    # the driver would take them for a watch and go the base methods' way.
    my $d = mem_dbh();
    $d->do('CREATE TABLE u (id)');
    $d->do('INSERT INTO u VALUES (?)', undef, 1);
    $d->selectrow_array('SELECT id FROM u WHERE id = ?', undef, 1);
    is $d->selectrow_arrayref('UPDATE u SET id = id WHERE 0'), undef, 'a row of no result set: undef';
    like $d->errstr, qr/no result set/, 'with the reason the driver\'s own path keeps';
};

done_testing;
