use strict;
use warnings;

# Arrays of types the server does not build in (enums, domains,
# composites, extension types, and domains over arrays) read as array
# references, each element converted as its base type's values are; the
# catalog is asked once per connection and type.  pg_array_text keeps
# their text, as for every array.

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest ();
use QuorPgServer qw(pg_connect);

use Test::More;
use Quor;

my $dbh = pg_connect(RaiseError => 1, PrintError => 0);
$dbh->do($_) for
    q{CREATE TYPE pg_temp.mood AS ENUM ('sad', 'ok', 'happy')},
    q{CREATE DOMAIN pg_temp.posint AS int CHECK (VALUE > 0)},
    q{CREATE DOMAIN pg_temp.small AS pg_temp.posint CHECK (VALUE < 100)},
    q{CREATE DOMAIN pg_temp.flag AS bool},
    q{CREATE DOMAIN pg_temp.blob AS bytea},
    q{CREATE DOMAIN pg_temp.code AS char(4)},
    q{CREATE TYPE pg_temp.pair AS (n int, s text)},
    q{CREATE DOMAIN pg_temp.ints AS int[]};

my @cases = (
    [ 'enum',                    q{SELECT ARRAY['sad', 'happy', NULL]::mood[]},     ['sad', 'happy', undef] ],
    [ 'domain over int',         q{SELECT ARRAY[1, 2, NULL]::posint[]},             [1, 2, undef] ],
    [ 'domain over a domain',    q{SELECT ARRAY[7]::small[]},                        [7] ],
    [ 'domain over bool',        q{SELECT '{t,f}'::flag[]},                          [1, 0] ],
    [ 'domain over bytea',       q{SELECT ARRAY['\x00ff'::bytea]::blob[]},           ["\0\xff"] ],
    [ 'domain over char(n)',     q{SELECT ARRAY['ab']::code[]},                      ['ab  '] ],
    [ 'composite',               q{SELECT ARRAY[ROW(1, 'a b'), ROW(2, 'c"d')]::pair[]}, ['(1,"a b")', '(2,"c""d")'] ],
    [ 'two dimensions',          q{SELECT '{{1,2},{3,NULL}}'::posint[]},              [[1, 2], [3, undef]] ],
    [ 'domain over an array',    q{SELECT '{1,2}'::ints},                            [1, 2] ],
    [ 'empty',                   q{SELECT '{}'::mood[]},                             [] ],
);

subtest 'arrays of types the server does not build in' => sub {
    for my $case (@cases) {
        my ($name, $sql, $want) = @$case;
        is_deeply [$dbh->selectrow_array($sql)], [$want], $name;
    }
    is_deeply [$dbh->selectrow_array(q{SELECT 5::posint, 'ok'::mood})], [5, 'ok'], 'columns of the types themselves as before';
    local $dbh->{ChopBlanks} = 1;
    is_deeply [$dbh->selectrow_array(q{SELECT ARRAY['ab']::code[]})], [['ab']],
        'ChopBlanks chops char(n) elements behind a domain';
};

subtest 'pg_array_text keeps their text' => sub {
    my $sth = $dbh->prepare(q{SELECT ARRAY['sad', 'ok']::mood[], '{1,2}'::ints}, { pg_array_text => 1 });
    $sth->execute;
    is_deeply $sth->fetchrow_arrayref, ['{sad,ok}', '{1,2}'], 'as prepare\'s attribute';
    $sth->{pg_array_text} = 0;
    $sth->execute;
    is_deeply $sth->fetchrow_arrayref, [['sad', 'ok'], [1, 2]], 'and off again on the statement';
};

subtest 'array references bound to such arrays' => sub {
    my $sth = $dbh->prepare('SELECT ?::mood[], ?::pair[], ?::ints');
    $sth->execute(['ok', undef], ['(3,"x y")'], [4, 5]);
    is_deeply $sth->fetchrow_arrayref, [['ok', undef], ['(3,"x y")'], [4, 5]], 'go and come back';
    ok !eval { $dbh->selectrow_array('SELECT ?::mood[]', undef, ['glad']); 1 }, 'a value the type refuses fails';
    like $@, qr/invalid input value for enum/, 'in the server, with its message';
};

subtest 'the catalog is asked once, and again after it could not answer' => sub {
    my $h = pg_connect(RaiseError => 0, PrintError => 0);
    $h->do(q{CREATE TYPE pg_temp.tone AS ENUM ('low', 'high')});
    $h->{AutoCommit} = 0;
    $h->do('SELECT 1 / 0');
    ok !$h->prepare(q{SELECT '{low}'::tone[]}), 'in an aborted transaction nothing runs';
    $h->rollback;
    is_deeply [$h->selectrow_array(q{SELECT '{low,high}'::tone[]})], [['low', 'high']], 'then the type is learnt';
    my $again = $h->prepare(q{SELECT '{high}'::tone[]});
    $again->execute;
    is_deeply $again->fetchrow_arrayref, [['high']], 'and known to later statements';
    $h->rollback;
};

# Created inside a transaction that is rolled back: the shared test
# database keeps no extension.
subtest 'an extension type' => sub {
    my $h = pg_connect(RaiseError => 1, PrintError => 0, AutoCommit => 0);
    my $ok = eval { $h->do('CREATE EXTENSION hstore'); 1 };
    plan skip_all => "hstore cannot be created here: $@" unless $ok;
    is_deeply [$h->selectrow_array(q{SELECT ARRAY['a=>1'::hstore, NULL]})], [['"a"=>"1"', undef]],
        'hstore[] as text elements';
    $h->rollback;
};

done_testing;
