use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest qw(collect_warnings);
use QuorMariaDBServer qw(mariadb_connect);

use Test::More;
use Quor;

my $dbh = mariadb_connect();
$dbh->do('CREATE TABLE e (id INT PRIMARY KEY, small TINYINT, name VARCHAR(5) NOT NULL)');

# [what, statement, values, err, state, message]
my @failures = (
    ['a syntax error', 'SELEC 1', [], 1064, '42000', qr/SQL syntax/],
    ['an unknown table', 'SELECT * FROM nowhere', [], 1146, '42S02', qr/doesn't exist/],
    ['a constraint violation', 'INSERT INTO e VALUES (?, 1, ?)', [1, 'dup'], 1062, '23000', qr/Duplicate entry/],
    ['out of range in strict mode', 'INSERT INTO e VALUES (?, ?, ?)', [2, 300, 'x'], 1264, '22003', qr/Out of range/],
    ['too long in strict mode', 'INSERT INTO e VALUES (?, ?, ?)', [3, 1, 'toolong'], 1406, '22001', qr/too long/],
    ['NULL into NOT NULL', 'INSERT INTO e VALUES (?, ?, ?)', [4, 1, undef], 1048, '23000', qr/cannot be null/],
    ['too few values', 'SELECT ?, ?', [1], 2034, '07001', qr/wrong number of bind values/],
);

subtest 'the server\'s error number, SQLSTATE and message' => sub {
    $dbh->do(q{INSERT INTO e VALUES (1, 1, 'one')});
    for my $case (@failures) {
        my ($what, $sql, $values, $err, $state, $msg) = @$case;
        for my $via ('prepare and execute', 'do') {
            my $ok = $via eq 'do' && !@$values ? $dbh->do($sql)
                   : $via eq 'do' ? $dbh->do($sql, undef, @$values)
                   : do { my $sth = $dbh->prepare($sql); $sth && $sth->execute(@$values) };
            ok !$ok, "$what fails ($via)";
            is $dbh->err, $err, '... err';
            is $dbh->state, $state, '... state';
            like $dbh->errstr, $msg, '... errstr';
        }
    }
    is $dbh->selectrow_array('SELECT COUNT(*) FROM e'), 1, 'nothing went in';
    my $loud = mariadb_connect(PrintError => 1);
    local $SIG{__WARN__} = collect_warnings(\my @warnings);
    $loud->do('SELEC 1');
    like "@warnings", qr/\AQuord::MariaDB::db do failed: You have an error in your SQL syntax/,
        'PrintError reports through the dispatcher';
};

subtest 'warnings go through the handlers, then PrintWarn' => sub {
    my $w = mariadb_connect();
    $w->do(q{SET SESSION sql_mode = ''});
    $w->do('CREATE TEMPORARY TABLE w (small TINYINT)');
    local $SIG{__WARN__} = collect_warnings(\my @warnings);
    ok $w->do('INSERT INTO w VALUES (300)'), 'out of range without strict mode works';
    is scalar(@warnings), 1, 'with one warning';
    like $warnings[0], qr/\AWarning 1264: Out of range value for column 'small' at row 1 at \Q$0\E line \d+/,
        'at the caller, with the level, code and text';
    @warnings = ();
    my $sth = $w->prepare('INSERT INTO w VALUES (?)');
    $sth->execute(-300);
    like "@warnings", qr/Warning 1264/, 'from a prepared statement too';
    @warnings = ();
    my @seen;
    push @{ $w->{Handlers} }, sub { my ($h, $type, $msg) = @_; push @seen, "$type: $msg"; 1 };
    $w->do('INSERT INTO w VALUES (300)');
    is_deeply \@seen, [q{mariadb_warning: Warning 1264: Out of range value for column 'small' at row 1}],
        'a handler gets it first';
    is scalar(@warnings), 0, 'and keeps it back when it returns true';
    @seen = ();
    $w->do('DROP TABLE IF EXISTS not_there');
    like "@seen", qr/Note 1051/, 'notes reach the handlers';
    @{ $w->{Handlers} } = ();
    $w->do('DROP TABLE IF EXISTS not_there');
    is scalar(@warnings), 0, 'but do not warn';
    $w->{PrintWarn} = 0;
    $w->do('INSERT INTO w VALUES (300)');
    is scalar(@warnings), 0, 'PrintWarn off: nothing warns';
};

subtest 'a statement the server cannot prepare runs as text' => sub {
    my $sth = $dbh->prepare(q{PREPARE quor_ps FROM 'SELECT ? * 2'});
    ok $sth, 'PREPARE ... FROM prepares';
    is $sth->{mariadb_server_prepared}, 0, 'falling back to text';
    ok $sth->execute, 'and runs';
    $dbh->do('SET @v = 21');
    my $run = $dbh->prepare('EXECUTE quor_ps USING @v');
    ok $run->execute, 'EXECUTE runs as text too';
    is $run->{NUM_OF_FIELDS}, 1, 'its columns known after execute';
    is $run->fetchrow_array, 42, 'and its rows come';
    my $quoted = $dbh->prepare(q{PREPARE quor_ps2 FROM ?});
    ok $quoted->execute(q{SELECT 'it''s', ?}), 'values are quoted in with the connection\'s escaping';
    my $tricky = "x\\' OR 1 -- \x{263a}";
    $dbh->do('SET @w = ?', undef, $tricky);
    is_deeply $dbh->selectrow_arrayref('EXECUTE quor_ps2 USING @w'), ["it's", $tricky],
        'and come back as they were';
    ok $dbh->prepare('SELECT 1')->{mariadb_server_prepared}, 'ordinary statements are prepared on the server';
};

subtest 'several statements in one do' => sub {
    ok !$dbh->do('SELECT 1; SELECT 2'), 'refused by default';
    is $dbh->err, 1064, 'as a syntax error';
    my $multi = mariadb_connect({ %{ QuorMariaDBServer::mariadb_server() },
                                  dsn => QuorMariaDBServer::mariadb_server()->{dsn} . ';multi_statements=1' });
    ok $multi, 'multi_statements=1 connects';
    $multi->do('CREATE TEMPORARY TABLE m (a INT)');
    is $multi->do('INSERT INTO m VALUES (1); SELECT 1; INSERT INTO m VALUES (2), (3)'), 2,
        'all run, the last one\'s rows are the answer';
    is $multi->selectrow_array('SELECT COUNT(*) FROM m'), 3, 'every statement ran';
    ok !$multi->do('INSERT INTO m VALUES (4); SELEC; INSERT INTO m VALUES (5)'), 'a failure in the middle fails';
    is $multi->err, 1064, 'with its error';
    is $multi->selectrow_array('SELECT COUNT(*) FROM m'), 4, 'the statements after it did not run';
    is $multi->selectrow_array('SELECT 9'), 9, 'and the connection is in step';
};

done_testing;
