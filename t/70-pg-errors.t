use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest qw(collect_warnings);
use QuorPgServer qw(pg_connect);

use Test::More;
use Quor;

my $dbh = pg_connect();
$dbh->do('CREATE TABLE k (id int PRIMARY KEY, ref int)');
$dbh->do('INSERT INTO k VALUES (1, NULL)');

subtest 'errors carry the server SQLSTATE, message, DETAIL and HINT' => sub {
    # [statement, SQLSTATE, errstr pattern]
    my @cases = (
        ['INSERT INTO k VALUES (1, 2)', '23505',
         qr/\Aduplicate key value violates unique constraint "k_pkey"\nDETAIL:  Key \(id\)=\(1\) already exists\.\z/],
        ['INSERT INTO k VALUES (NULL, 2)', '23502', qr/null value in column "id"/],
        ['SELECT nope FROM k', '42703', qr/column "nope" does not exist/],
        ['SELECT * FROM missing_table', '42P01', qr/relation "missing_table" does not exist/],
        ['SELECT no_such_fn(1)', '42883', qr/function no_such_fn\(integer\) does not exist\nLINE 1: SELECT no_such_fn\(1\)\n {15}\^\nHINT:  No function matches/],
        ['SELECT 1/0', '22012', qr/division by zero/],
    );
    for my $case (@cases) {
        my ($sql, $state, $errstr) = @$case;
        ok !$dbh->do($sql), $sql;
        is $dbh->state, $state, "state $state";
        like $dbh->errstr, $errstr, 'errstr';
        is $dbh->err, 7, 'err is the failed result status';
    }
    my $sth = $dbh->prepare('INSERT INTO k VALUES (?, ?)');
    ok !$sth->execute(1, 1), 'a prepared statement violating a constraint';
    is $sth->state, '23505', 'reports it the same way';
    ok $sth->execute(2, 1), 'and runs again';
    local $SIG{__WARN__} = collect_warnings(\my @warnings);
    my $loud = pg_connect(PrintError => 1);
    $loud->do('SELECT 1/0');
    like "@warnings", qr/\AQuord::Pg::db do failed: division by zero at \Q$0\E line \d+/,
        'PrintError reports through the dispatcher';
};

subtest 'notices go through the handlers, then PrintWarn' => sub {
    my $notice = q{DO $$ BEGIN RAISE NOTICE 'hello %', 42; END $$};
    local $SIG{__WARN__} = collect_warnings(\my @warnings);
    ok $dbh->do($notice), 'a statement that raises a notice';
    is scalar(@warnings), 1, 'one warning';
    like $warnings[0], qr/\ANOTICE:  hello 42 at \Q$0\E line \d+/, 'at the caller, with the text';
    @warnings = ();
    my @seen;
    push @{ $dbh->{Handlers} }, sub { my ($h, $type, $msg) = @_; push @seen, "$type: $msg"; 1 };
    $dbh->do($notice);
    is_deeply \@seen, ['pg_notice: NOTICE:  hello 42'], 'a handler gets it first';
    is scalar(@warnings), 0, 'and keeps it back when it returns true';
    @{ $dbh->{Handlers} } = ();
    $dbh->{PrintWarn} = 0;
    $dbh->do($notice);
    is scalar(@warnings), 0, 'PrintWarn off: nothing warns';
    $dbh->{PrintWarn} = 1;
    my $sth = $dbh->prepare(q{SELECT 1 FROM (SELECT pg_catalog.set_config('client_min_messages', 'notice', false)) s});
    $sth->execute;
    $dbh->do(q{DO $$ BEGIN RAISE WARNING 'careful'; END $$});
    like "@warnings", qr/WARNING:  careful/, 'warnings from the server too';
};

done_testing;
