use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest ();
use QuorPgServer qw(pg_connect);
use QuorPod qw(pod_files pod_text);

use Test::More;
use Quor;

my $dbh = pg_connect(RaiseError => 1, PrintError => 0);

# A connection whose data source carries the driver's switches too.
sub connect_with {
    my ($extra) = @_;
    my $server = QuorPgServer::pg_server();
    return pg_connect({ %$server, dsn => "$server->{dsn};$extra" }, RaiseError => 1);
}

subtest 'array columns read as array references, by element type' => sub {
    # [SQL expression, expected Perl value]
    my @cases = (
        [q{ARRAY[1,2,NULL]}, [1, 2, undef]],
        [q{ARRAY['a b','c"d','NULL',NULL, '', 'x\\y', '{}', ' sp ']}, ['a b', 'c"d', 'NULL', undef, '', 'x\\y', '{}', ' sp ']],
        [q{'{{1,2},{3,NULL}}'::int[]}, [[1, 2], [3, undef]]],
        [q{'{{{1},{2}},{{3},{4}}}'::int8[]}, [[[1], [2]], [[3], [4]]]],
        [q{'{9223372036854775807,-9223372036854775808}'::int8[]}, ['9223372036854775807', '-9223372036854775808']],
        [q{'{1,2}'::int2[]}, [1, 2]],
        [q{'{1,2}'::oid[]}, [1, 2]],
        [q{'{1.5,NaN,-Infinity}'::float8[]}, [1.5, 'NaN', -9**9**9]],
        [q{'{0.25}'::float4[]}, [0.25]],
        [q{'{1.10,NULL,12345678901234567890.5}'::numeric[]}, ['1.10', undef, '12345678901234567890.5']],
        [q{ARRAY[true,false,NULL]}, [1, 0, undef]],
        [q{ARRAY['\x00ff'::bytea, ''::bytea, NULL]}, ["\0\xff", '', undef]],
        [q{ARRAY[E'caf\u00e9 \u263a']}, ["caf\x{e9} \x{263a}"]],
        [q{'{}'::int[]}, []],
        [q{'[0:1]={7,8}'::int[]}, [7, 8]],
        [q{ARRAY['2024-02-29'::date]}, ['2024-02-29']],
        [q{ARRAY['1 day'::interval]}, ['1 day']],
        [q{ARRAY['a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid]}, ['a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11']],
        [q{ARRAY['{"a": [1, 2]}'::jsonb]}, ['{"a": [1, 2]}']],
        [q{ARRAY['10.0.0.1/8'::inet, NULL]}, ['10.0.0.1/8', undef]],
        [q{ARRAY['[1,3)'::int4range]}, ['[1,3)']],
        [q{ARRAY['(1,2),(0,0)'::box, '(3,3),(1,1)'::box]}, ['(1,2),(0,0)', '(3,3),(1,1)']],
        [q{ARRAY['ab'::char(4)]}, ['ab  ']],
        [q{ARRAY['ab'::varchar]}, ['ab']],
    );
    for my $case (@cases) {
        my ($expr, $want) = @$case;
        my ($got) = $dbh->selectrow_array("SELECT $expr");
        if ($expr =~ /NaN/) {
            ok $got->[1] != $got->[1], "$expr: NaN element";
            $got->[1] = $want->[1] = 0;
        }
        is_deeply $got, $want, $expr;
    }
    my ($text) = $dbh->selectrow_array(q{SELECT ARRAY[E'\u263a']});
    ok utf8::is_utf8($text->[0]), 'non-ASCII text elements are characters';
    my ($bytes) = $dbh->selectrow_array(q{SELECT ARRAY['\xe9'::bytea]});
    ok !utf8::is_utf8($bytes->[0]), 'bytea elements are bytes';
    {
        local $dbh->{ChopBlanks} = 1;
        my ($chopped) = $dbh->selectrow_array(q{SELECT ARRAY['ab'::char(4)], ARRAY['ab  '::text]});
        is_deeply $chopped, ['ab'], 'ChopBlanks chops char(n) elements';
        my (undef, $kept) = $dbh->selectrow_array(q{SELECT ARRAY['ab'::char(4)], ARRAY['ab  '::text]});
        is_deeply $kept, ['ab  '], '... and not text elements';
    }
};

subtest 'pg_array_text keeps the server text' => sub {
    my $sql = q{SELECT ARRAY[1,2], ARRAY['a b']};
    my $sth = $dbh->prepare($sql, { pg_array_text => 1 });
    $sth->execute;
    is_deeply $sth->fetchrow_arrayref, ['{1,2}', '{"a b"}'], 'as prepare attribute';
    is $sth->{pg_array_text}, 1, 'the statement says so';
    $sth->{pg_array_text} = 0;
    $sth->execute;
    is_deeply $sth->fetchrow_arrayref, [[1, 2], ['a b']], 'switched off on the statement';
    $sth->{pg_array_text} = 1;
    $sth->execute;
    is_deeply $sth->fetchrow_arrayref, ['{1,2}', '{"a b"}'], 'switched on on the statement';
    $dbh->{pg_array_text} = 1;
    is $dbh->{pg_array_text}, 1, 'the handle says so';
    is_deeply [$dbh->selectrow_array($sql)], ['{1,2}', '{"a b"}'], 'on the handle';
    is_deeply [$dbh->selectrow_array($sql, { pg_array_text => 0 })], [[1, 2], ['a b']],
        'prepare attribute over the handle';
    $dbh->{pg_array_text} = 0;
    is_deeply [$dbh->selectrow_array($sql)], [[1, 2], ['a b']], 'the handle back to references';
    my $dsn_dbh = connect_with('pg_array_text=1');
    is_deeply [$dsn_dbh->selectrow_array($sql)], ['{1,2}', '{"a b"}'], 'from the data source';
    $dsn_dbh->disconnect;
};

subtest 'a malformed array stays text; text columns are never read as arrays' => sub {
    is_deeply [$dbh->selectrow_array(q~SELECT '{1,2}'::text, '{1,2'::text~)], ['{1,2}', '{1,2'],
        'text that looks like an array is text';
    my $ok = eval { $dbh->selectrow_array(q~SELECT '{1,2'::int[]~); 1 };
    ok !$ok, 'a malformed literal cast to an array fails';
    is $dbh->state, '22P02', '... with the server\'s state';
    like $dbh->errstr, qr/malformed array literal/, '... and message';
    $dbh->do('CREATE TEMPORARY TABLE raw_arrays (t text)');
    $dbh->do('INSERT INTO raw_arrays VALUES (?)', undef, $_) for '{1,2', '{"a', '{{1},2}', '{}}';
    my $rows = eval { $dbh->selectcol_arrayref('SELECT t::int[] FROM raw_arrays ORDER BY t') };
    ok !$rows, 'malformed arrays from a text column fail in the server';
    like $dbh->errstr, qr/malformed array literal/, '... as a malformed array literal';
};

subtest 'array references bound as values' => sub {
    $dbh->do('CREATE TEMPORARY TABLE arr (id int, ints int[], texts text[], blobs bytea[], grid float8[])');
    my $ins = $dbh->prepare('INSERT INTO arr VALUES (?, ?, ?, ?, ?)');
    my @texts = ('a,b', 'c"d', '\\', undef, 'NULL', '{x}', ' ', "\x{263a}", "caf\xe9", '');
    ok $ins->execute(1, [1, 2, undef], \@texts, ["\0\xff", undef, ''], [[1.5, 2], [3, -0.25]]), 'execute';
    my $row = $dbh->selectrow_arrayref('SELECT ints, texts, blobs, grid FROM arr WHERE id = 1');
    is_deeply $row, [[1, 2, undef], \@texts, ["\0\xff", undef, ''], [[1.5, 2], [3, -0.25]]],
        'every element comes back as it went';
    ok $dbh->do('INSERT INTO arr (id, ints) VALUES (?, ?)', undef, 2, []), 'do, an empty array';
    is_deeply [$dbh->selectrow_array('SELECT ints FROM arr WHERE id = 2')], [[]], '... stored empty';
    is_deeply $dbh->selectcol_arrayref('SELECT id FROM arr WHERE id = ANY(?) ORDER BY id', undef, [2, 1, 7]), [1, 2],
        '= ANY(?)';
    is_deeply $dbh->selectcol_arrayref('SELECT x FROM unnest(?::text[]) x', undef, \@texts), \@texts, 'unnest(?)';
    my $b = $dbh->prepare('SELECT $1::bytea[]');
    $b->bind_param(1, ["\0\x01", "\xff"], { TYPE => Quor::SQL_VARBINARY() });
    $b->execute;
    is_deeply $b->fetchrow_arrayref, [["\0\x01", "\xff"]], 'bind_param with a binary type: bytea elements';
    ok $ins->execute(3, [1, 2], ['x'], [], [[1]]), 'reused statement, other values';
    is_deeply [$dbh->selectrow_array('SELECT ints, grid FROM arr WHERE id = 3')], [[1, 2], [[1]]], '... stored';

    my $hash = {};
    my $cycle = [1];
    push @$cycle, $cycle;
    for my $case ([ 'a ragged array' => [[1, 2], [3]], qr/matching dimensions|malformed/ ],
                  [ 'an element the type refuses' => ['x'], qr/invalid input syntax/ ],
                  [ 'a NUL in a text element' => ["a\0b"], qr/NUL/ ],
                  [ 'a hash inside' => [1, $hash], qr/holding a reference/ ],
                  [ 'an array holding itself' => $cycle, qr/holding a reference|nested more than/ ],
                  [ 'a hash' => $hash, qr/is a reference/ ],
                  [ 'a blessed array' => (bless [1], 'Some::Class'), qr/is a reference/ ]) {
        my ($what, $value, $error) = @$case;
        my $ok = eval { $dbh->do('INSERT INTO arr (id, ints) VALUES (9, ?)', undef, $value); 1 };
        ok !$ok, "$what: refused";
        like $@, $error, "$what: saying why";
    }
    is $dbh->selectrow_array('SELECT count(*) FROM arr WHERE id = 9'), 0, 'nothing was stored';
};

subtest 'placeholders: ?-operators, \\?, array slices' => sub {
    my $json = q{'{"a":1,"b":2}'::jsonb};
    is_deeply [$dbh->selectrow_array(qq{SELECT $json \\? ?, $json \\?| ARRAY[?], $json \\?& ARRAY['a','b']}, undef, 'a', 'z')],
        [1, 0, 1], '\\? is the operator while ? are placeholders';
    is_deeply [$dbh->selectrow_array(q{SELECT '\?', ? || '\?'}, undef, 'x')], ['\?', 'x\?'],
        'inside a string, \\? stays as written';
    is_deeply [$dbh->selectrow_array(q{SELECT (ARRAY[1,2,3,4])[2:3], (ARRAY[1,2,3])[1:NULL], (ARRAY[1,2,3])[:2]})],
        [[2, 3], undef, [1, 2]], 'slices without placeholders';
    is_deeply [$dbh->selectrow_array(q{SELECT x[1:n], x[n:], :n::int, :n::text FROM (SELECT ARRAY[1,2,3] x, 2 n) t WHERE n = :n},
                                     undef, 2)],
        [[1, 2], [2, 3], 2, '2'], ':name in a slice is the column, after :: a type, elsewhere a placeholder';
    my @ops = (
        [q{SELECT '{"a":1}'::jsonb ? $1}, ['a'], 1],
        [q{SELECT '{"a":1}'::jsonb ?| $1}, [['a', 'z']], 1],
        [q{SELECT '{"a":1}'::jsonb ?& $1}, [['a', 'z']], 0],
        [q{SELECT '{"a":[1,2]}'::jsonb @? '$.a[*] ? (@ > 1)'}, [], 1],
        [q{SELECT point '(0,0)' ?- point '(1,0)'}, [], 1],
        [q{SELECT point '(0,0)' ?| point '(0,1)'}, [], 1],
        [q{SELECT lseg '((0,0),(1,0))' ?# lseg '((0,-1),(0,1))'}, [], 1],
        [q{SELECT lseg '((0,0),(0,1))' ?-| lseg '((0,0),(1,0))'}, [], 1],
        [q{SELECT lseg '((0,0),(0,1))' ?|| lseg '((1,0),(1,1))'}, [], 1],
        [q{SELECT ?- lseg '((0,0),(1,0))'}, [], 1],
    );
    my $off = connect_with('pg_qmark_placeholders=0');
    for my $op (@ops) {
        my ($sql, $values, $want) = @$op;
        is $off->selectrow_array($sql, undef, @$values), $want, "data source switch: $sql";
        my $sth = $dbh->prepare($sql, { pg_qmark_placeholders => 0 });
        $sth->execute(@$values);
        is $sth->fetchrow_arrayref->[0], $want, "prepare attribute: $sql";
        $dbh->{pg_qmark_placeholders} = 0;
        is $dbh->selectrow_array($sql, undef, @$values), $want, "handle attribute: $sql";
        is $dbh->do($sql, undef, @$values), 1, "do: $sql" if @$values;
        $dbh->{pg_qmark_placeholders} = 1;
    }
    is $off->selectrow_array(q{SELECT :v::int + 1}, undef, 1), 2, ':name placeholders still work with ? off';
    $off->disconnect;
    ok !eval { $dbh->selectrow_array(q{SELECT '{"a":1}'::jsonb ? 'a'}) }, 'with ? on, a bare ? is a placeholder';
    like $dbh->errstr, qr/syntax error at or near "\$1"/, '... read as $1 by the server';
};

subtest 'the POD examples run' => sub {
    my ($file) = grep { m{/Quord/Pg\.pm\z} } pod_files();
    my $pod = pod_text($file);
    for my $head ('Arrays', q{Placeholders and the operators that contain '?'}) {
        my ($section) = $pod =~ /^=head2 \Q$head\E\n(.*?)^=/ms or die "no section $head";
        my $code = join '', $section =~ /^( {4}.*\n)/mg;
        if ($head eq 'Arrays') {
            my $got = eval "$code; [\$tags, \$ids, \$grid]";
            ok $got, "$head example runs" or diag $@;
            is_deeply $got, [['a b', 'c"d', undef], [1], [[1, 2], [3, undef]]], '... giving what its comments say';
        } else {
            my $got = eval "$code; [\$has, \$sth->fetchrow_arrayref->[0]]";
            ok $got, "$head example runs" or diag $@;
            is_deeply $got, [1, 1], '... both true';
        }
    }
};

$dbh->disconnect;
done_testing;
