use strict;
use warnings;

# json and jsonb on Quord::Pg: text by default; with pg_json (data source,
# handle, prepare attribute, statement) decoded into Perl data; an array
# reference bound to a json or jsonb parameter goes as JSON.  A value the
# decoder refuses fails the fetch (22032) and leaves the connection and
# the next rows alone.

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest ();
use QuorPgServer qw(pg_connect pg_server);
use QuorPod qw(pod_text);

use Test::More;
use Quor;

my $dbh = pg_connect(RaiseError => 1);
my $sql = q{SELECT '{"a":1,"b":[true,false,null],"c":"\u263a"}'::json, '[1,"x",2.5]'::jsonb, '"s"'::jsonb,
                   '3'::json, 'null'::jsonb, NULL::jsonb, '{"t":1}'::text};
my $decoded = [{ a => 1, b => [1, 0, undef], c => "\x{263a}" }, [1, 'x', 2.5], 's', 3, undef, undef, '{"t":1}'];

subtest 'text by default' => sub {
    my $row = $dbh->selectrow_arrayref($sql);
    is $row->[0], '{"a":1,"b":[true,false,null],"c":"\u263a"}', 'json as the server keeps it';
    is $row->[1], '[1, "x", 2.5]', 'jsonb as the server writes it';
    is $dbh->{pg_json}, undef, 'pg_json is off';
};

subtest 'pg_json decodes json and jsonb, each way of setting it' => sub {
    my @ways = (
        [ 'prepare attribute', sub { $dbh->selectrow_arrayref($sql, { pg_json => 1 }) } ],
        [ 'statement', sub { my $sth = $dbh->prepare($sql); $sth->{pg_json} = 1; $sth->execute;
                              is $sth->{pg_json}, 1, 'statement: reads back'; $sth->fetchrow_arrayref } ],
        [ 'handle', sub { my $h = pg_connect(RaiseError => 1); $h->{pg_json} = 1; $h->selectrow_arrayref($sql) } ],
        [ 'data source', sub {
              my $server = pg_server();
              my $h = Quor->connect("quor:Pg:$server->{dsn};pg_json=1", $server->{user}, $server->{password},
                                    { RaiseError => 1 });
              $h->selectrow_arrayref($sql) } ],
    );
    for my $way (@ways) {
        my ($name, $fetch) = @$way;
        my $row = $fetch->();
        is_deeply $row, $decoded, "$name: objects, arrays, scalars, null, NULL; text columns stay text";
        ok $row->[0]{b}[0] && !$row->[0]{b}[1], "$name: JSON booleans read as true and false";
    }
    my $sth = $dbh->prepare($sql, { pg_json => 1 });
    $sth->{pg_json} = 0;
    $sth->execute;
    is $sth->fetchrow_arrayref->[1], '[1, "x", 2.5]', 'turned off on the statement: text again';
    my $deep = '[' x 1000 . ']' x 1000;
    my ($got) = $dbh->selectrow_array('SELECT ?::jsonb', { pg_json => 1 }, $deep);
    my $depth = 0;
    $got = $got->[0], ++$depth while ref $got eq 'ARRAY' && @$got;
    is $depth, 999, 'nesting as deep as the server allows';
};

subtest 'rows after rows, bound columns, streamed rows' => sub {
    my $sth = $dbh->prepare(q{SELECT x, json_build_object('n', x) FROM generate_series(1, 3) x},
                            { pg_json => 1, pg_stream => 1 });
    $sth->execute;
    $sth->bind_columns(\my ($n, $obj));
    my @seen;
    push @seen, [$n, $obj->{n}] while $sth->fetch;
    is_deeply \@seen, [[1, 1], [2, 2], [3, 3]], 'each row its own value';
};

subtest 'array references bound to json and jsonb parameters go as JSON' => sub {
    my $sth = $dbh->prepare('SELECT ?::jsonb, ?::json, ?::int[], jsonb_typeof(?::jsonb)');
    $sth->execute([1, 'two', undef, [3, "\x{263a}"]], ['"quoted"'], [1, 2], []);
    my $row = $sth->fetchrow_arrayref;
    is $row->[0], qq{[1, "two", null, [3, "\x{263a}"]]}, 'jsonb';
    is $row->[1], '["\"quoted\""]', 'json, quotes escaped';
    is_deeply $row->[2], [1, 2], 'an int[] parameter still takes an array literal';
    is $row->[3], 'array', 'an empty array is an empty JSON array';
    $dbh->do('CREATE TEMPORARY TABLE docs (id int, doc jsonb)');
    my $insert = $dbh->prepare('INSERT INTO docs VALUES (?, ?)');
    $insert->execute(1, ['a', [1, 2]]);
    is_deeply $dbh->selectrow_array('SELECT doc FROM docs WHERE id = 1', { pg_json => 1 }), ['a', [1, 2]],
        'stored into a jsonb column and read back';
};

subtest 'what the decoder refuses fails the fetch, and only that' => sub {
    require JSON::PP;
    no warnings 'once';
    local $Quord::Pg::json_coder = JSON::PP->new->allow_nonref->max_depth(2);
    my $h = pg_connect(RaiseError => 0, PrintError => 0);
    my $sth = $h->prepare(q{SELECT x, CASE WHEN x = 2 THEN '[[[1]]]' ELSE '[1]' END::jsonb
                            FROM generate_series(1, 3) x}, { pg_json => 1 });
    $sth->execute;
    is_deeply $sth->fetchrow_arrayref, [1, [1]], 'a row the decoder takes';
    ok !eval { $sth->fetchrow_arrayref; 1 }, 'the row it refuses fails the fetch';
    like $@, qr/maximum nesting level/, 'with the decoder\'s error';
    is $h->state, '22032', 'recorded as invalid JSON text';
    is_deeply $sth->fetchrow_arrayref, [3, [1]], 'the next row reads';
    is $h->selectrow_array('SELECT 1'), 1, 'the connection goes on';
};

subtest 'the POD example runs' => sub {
    my $file = "$FindBin::Bin/../drivers/Pg/lib/Quord/Pg.pm";
    my ($section) = pod_text($file) =~ /^=head2 JSON\n(.*?)^=head/ms or die 'no section JSON';
    my $code = join '', $section =~ /^( {4}.*\n)/mg;
    my $result = eval "$code; [\$doc, \$text]";
    is $@, '', 'runs';
    is_deeply $result, [{ name => 'Ann', tags => ['a', 'b'] }, '["a", 1]'], 'as its comments say';
};

done_testing;
