use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest qw(run_perl warnings_of);
use QuorSQLite qw(mem_dbh fill);

use Test::More;
use Quor;

my $DISCONNECTED = qr/^database handle is disconnected$/;

subtest 'every statement method after disconnect' => sub {
    my $dbh = mem_dbh();
    fill($dbh, 'CREATE TABLE t (a)', [1], [2]);
    my $active = $dbh->prepare('SELECT a FROM t');
    $active->execute;
    my $idle = $dbh->prepare('SELECT a FROM t WHERE a = ?');
    ok $active->{Active}, 'a statement with rows pending';
    ok $dbh->disconnect, 'disconnect';
    ok !$active->{Active}, 'the statement goes inactive';
    is $dbh->{ActiveKids}, 0, 'no active kids left';

    my @fails = (
        [ execute           => sub { $idle->execute(1) } ],
        [ fetch             => sub { $active->fetch } ],
        [ fetchrow_arrayref => sub { $active->fetchrow_arrayref } ],
        [ fetchrow_array    => sub { my @r = $active->fetchrow_array; @r ? 1 : undef } ],
        [ fetchall_arrayref => sub { my $r = $active->fetchall_arrayref; @$r ? 1 : undef } ],
        [ fetchrow_hashref  => sub { $active->fetchrow_hashref } ],
        [ bind_param        => sub { $idle->bind_param(1, 5) } ],
        [ execute_array     => sub { $idle->execute_array({}, [1, 2]) } ],
    );
    for my $case (@fails) {
        my ($method, $code) = @$case;
        ok !$code->(), "$method fails";
        like $dbh->errstr, $DISCONNECTED, "$method: says why";
        is $dbh->state, '08003', "$method: SQLSTATE 08003";
    }
    my $raise = mem_dbh(RaiseError => 1);
    my $sth = $raise->prepare('SELECT 1');
    $raise->disconnect;
    my $line = __LINE__ + 1;
    ok !eval { $sth->execute; 1 }, 'RaiseError: execute dies';
    is $@, "Quord::SQLite::st execute failed: database handle is disconnected at $0 line $line.\n", '... saying so';

    ok $active->finish, 'finish succeeds quietly';
    ok !$active->err, '... without an error';
    ok defined $active->rows, 'rows still answers';
    is_deeply $active->{NAME}, ['a'], 'attributes still answer';
    my $var;
    ok $active->bind_col(1, \$var), 'bind_col still binds';
};

subtest 'every database method after disconnect' => sub {
    my $dbh = mem_dbh();
    $dbh->disconnect;
    for my $case ([ prepare => sub { $dbh->prepare('SELECT 1') } ],
                  [ do => sub { $dbh->do('SELECT 1') } ],
                  [ selectrow_array => sub { my @r = $dbh->selectrow_array('SELECT 1'); @r ? 1 : undef } ],
                  [ commit => sub { $dbh->commit } ],
                  [ rollback => sub { $dbh->rollback } ],
                  [ last_insert_id => sub { $dbh->last_insert_id } ]) {
        my ($method, $code) = @$case;
        ok !$code->(), "$method fails";
        like $dbh->errstr, $DISCONNECTED, "$method: says why";
        is $dbh->state, '08003', "$method: SQLSTATE 08003";
    }
    is $dbh->ping, 0, 'ping is false';
    ok $dbh->disconnect, 'disconnect again is fine';
    $dbh->{AutoCommit} = 0;
    ok !$dbh->{AutoCommit}, 'AutoCommit can still be set';
};

subtest 'a statement keeps its connection' => sub {
    my $dbh = mem_dbh();
    fill($dbh, 'CREATE TABLE t (a)', [1], [2]);
    my $sth = $dbh->prepare('SELECT a FROM t ORDER BY a');
    my $drh = Quor->install_driver('SQLite');
    my $kids = $drh->{Kids};
    my ($warnings) = warnings_of(sub { undef $dbh });
    is_deeply $warnings, [], 'dropping the database handle is quiet';
    is $drh->{Kids}, $kids, 'the connection lives on';
    ok $sth->execute, 'the statement still executes';
    is_deeply $sth->fetchall_arrayref, [ [1], [2] ], 'and fetches';
    ($warnings) = warnings_of(sub { undef $sth });
    is_deeply $warnings, [], 'the last statement takes the connection with it';
    is $drh->{Kids}, $kids - 1, 'gone';
};

subtest 'last_insert_id' => sub {
    my $dbh = mem_dbh(RaiseError => 1);
    fill($dbh, 'CREATE TABLE t (id INTEGER PRIMARY KEY, a)');
    fill($dbh, 'CREATE TABLE u (id INTEGER PRIMARY KEY, a)');
    $dbh->do('INSERT INTO t (a) VALUES (1)') for 1 .. 3;
    is $dbh->last_insert_id, 3, 'the rowid of the last insert';
    $dbh->do('INSERT INTO u (id, a) VALUES (40, 1)');
    is $dbh->last_insert_id(undef, undef, 'u', 'id'), 40, 'in whichever table';
};

subtest 'global destruction in any order' => sub {
    my @programs = (
        [ 'statements and connection in globals', q{
            our $dbh = Quor->connect('quor:SQLite::memory:', undef, undef, { AutoCommit => 0 });
            $dbh->do('CREATE TABLE t (a)');
            $dbh->do("INSERT INTO t VALUES ($_)") for 1 .. 3;
            our $sth = $dbh->prepare('SELECT a FROM t'); $sth->execute; $sth->fetch;
            our $idle = $dbh->prepare('SELECT 1');
        } ],
        [ 'statements outliving a disconnect', q{
            our $dbh = Quor->connect('quor:SQLite::memory:');
            our @sth = map { my $s = $dbh->prepare('SELECT 1 UNION ALL SELECT 2'); $s->execute; $s } 1 .. 3;
            $dbh->disconnect;
        } ],
        [ 'a cycle through a private attribute', q{
            my $dbh = Quor->connect('quor:SQLite::memory:');
            my $sth = $dbh->prepare('SELECT 1 UNION ALL SELECT 2'); $sth->execute;
            $dbh->{private_keep} = [ $dbh, $sth ];
        } ],
        [ 'a statement in a closure that outlives everything', q{
            my $sth = Quor->connect('quor:SQLite::memory:')->prepare('SELECT 1');
            $sth->execute;
            our $later = sub { $sth };
        } ],
    );
    for my $case (@programs) {
        my ($name, $code) = @$case;
        my $run = run_perl("use Quor; $code; print qq{ran\\n};");
        is $run->{out}, "ran\n", "$name: ran";
        is $run->{exit}, 0, "$name: exit 0";
        is $run->{err}, '', "$name: nothing on stderr";
    }
};

done_testing;
