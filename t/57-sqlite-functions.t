use strict;
use warnings;

# SQL functions, aggregates, window functions and collations written in
# Perl: values cross as binds and fetches do, a die fails the statement
# with its message, and code that re-enters its connection is refused.

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest qw(run_scenes outcome);
use QuorSQLite qw(mem_dbh fill);

use Config;
use Test::More;
use Quor;

my $dbh = mem_dbh(RaiseError => 1);
sub create { $dbh->func(@_, 'sqlite_create_function') }
sub col    { [ map { $_->[0] } @{ $dbh->selectall_arrayref(@_) } ] }
sub error_of { (outcome(@_))[0] }

# ---- values both ways ----------------------------------------------------------

ok create('echo', 1, sub { $_[0] }), 'a one-argument function';
ok create('kind', 1, sub { my ($v) = @_; !defined $v ? 'undef' : utf8::is_utf8($v) ? 'chars' : 'plain' }),
    'a function that reports what it was given';

my @values = (
    [ 'a 64-bit integer',   "9223372036854775807",  9223372036854775807, 'integer' ],
    [ 'the smallest',       "-9223372036854775808", -9223372036854775808, 'integer' ],
    [ 'a real',             '2.5',                  2.5,      'real' ],
    [ 'text as characters', "'caf\x{E9} \x{263A}'", "caf\x{E9} \x{263A}", 'text' ],
    [ 'NULL as undef',      'NULL',                 undef,    'null' ],
);
for my $case (@values) {
    my ($name, $sql, $want, $type) = @$case;
    my ($got, $got_type) = $dbh->selectrow_array("SELECT echo($sql), typeof(echo($sql))");
    is $got, $want, "$name crosses both ways";
    is $got_type, $type, "$name keeps its SQL type";
}
is $dbh->selectrow_array(q{SELECT kind('caf' || char(233))}), 'chars', 'text arrives as characters';
is $dbh->selectrow_array(q{SELECT kind(x'ff')}), 'plain', 'a blob arrives as bytes';
create('echo_blob', 1, sub { \$_[0] });
is_deeply [ $dbh->selectrow_array(q{SELECT echo_blob(x'00ff10'), typeof(echo_blob(x'00ff10'))}) ],
    [ "\0\xff\x10", 'blob' ], 'a blob crosses both ways, returned as a reference';

# Results typed as binds are: Perl's numbers, strings, undef; a reference
# to a scalar as a blob.
my @results = (
    [ 'an integer',                sub { 42 },              'integer', 42 ],
    [ 'a big integer',             sub { (1 << 62) + 1 },       'integer', 4611686018427387905 ],
    [ 'a real',                    sub { 0.5 },             'real',    0.5 ],
    [ 'a numeric string as text',  sub { '007' },           'text',    '007' ],
    [ 'Latin-1 bytes as text',     sub { "caf\xE9" },       'text',    "caf\x{E9}" ],
    [ 'undef as NULL',             sub { undef },           'null',    undef ],
    [ 'a scalar ref as a blob',    sub { \"\0\xff" },       'blob',    "\0\xff" ],
    [ 'an overloaded object',      sub { bless {}, 'Str' }, 'text',    'strung' ],
);
{ package Str; use overload '""' => sub { 'strung' }, fallback => 1; }
for my $case (@results) {
    my ($name, $code, $type, $want) = @$case;
    create('r', 0, $code);
    is_deeply [ $dbh->selectrow_array('SELECT r(), typeof(r())') ], [ $want, $type ], "result: $name";
}

# ---- arity, determinism, removal ---------------------------------------------------

create('nargs', -1, sub { scalar @_ });
is_deeply [ $dbh->selectrow_array('SELECT nargs(), nargs(1), nargs(1, 2, 3)') ], [ 0, 1, 3 ],
    'a variable number of arguments';
create('two', 2, sub { "$_[0]-$_[1]" });
like error_of(sub { $dbh->selectrow_array('SELECT two(1)') }), qr/wrong number of arguments/,
    'a fixed number of arguments is checked by SQLite';

fill($dbh, 'CREATE TABLE words (w TEXT)', map { [$_] } qw(pear Apple fig));
create('lower_det', 1, sub { lc $_[0] }, deterministic => 1);
create('lower_any', 1, sub { lc $_[0] });
ok eval { $dbh->do('CREATE INDEX words_lc ON words (lower_det(w))'); 1 }, 'a deterministic function may index';
like error_of(sub { $dbh->do('CREATE INDEX words_bad ON words (lower_any(w))') }),
    qr/non-deterministic functions prohibited/, 'one not declared so may not';
$dbh->do('DROP INDEX words_lc');

ok create('two', 2, undef), 'removing a function';
like error_of(sub { $dbh->selectrow_array('SELECT two(1, 2)') }), qr/no such function: two/, 'it is gone';
ok create('two', 2, sub { 'again' }), 'and it can be made again';
is $dbh->selectrow_array('SELECT two(1, 2)'), 'again', 'with its new code';
like error_of(sub { create('x', 200, sub { 1 }) }), qr/-1 \(any number\) to 127 arguments/, 'too many arguments';
like error_of(sub { create('x', 1, 'not code') }), qr/must be a code reference or undef/, 'code must be code';

# ---- dying, re-entering, disconnecting -------------------------------------------------

create('boom', 1, sub { die "no good: $_[0]\n" });
fill($dbh, 'CREATE TABLE log (n INTEGER)');
my $error = error_of(sub { $dbh->do('INSERT INTO log SELECT value FROM (SELECT 1 AS value UNION ALL SELECT boom(2))') });
like $error, qr/no good: 2/, 'a die fails the statement with its message';
is $dbh->err, 1, 'as SQLite error 1';
is $dbh->selectrow_array('SELECT count(*) FROM log'), 0, 'and nothing of the statement stays';

my @inside;
create('reenter', 1, sub {
    my %call = (select => sub { $dbh->selectrow_array('SELECT 1') },
                create => sub { create('other', 0, sub { 1 }) });
    $call{ $_[0] }->();
    push @inside, $dbh->state;
});
for my $call (qw(select create)) {
    like error_of(sub { $dbh->selectrow_array('SELECT reenter(?)', undef, $call) }),
        qr/failed: the connection is busy/, "a function that calls $call on its connection is refused";
    is $inside[-1], 'HY010', "the refused $call is the kit's busy error";
}
ok $dbh->ping, 'and the connection stays open';

# A disconnect from inside a function is carried out once SQLite has
# returned: the function's code goes on, the statement stops after it and
# fails as disconnected.
for my $case (
    [ 'a scalar function in a select', sub { $_[0]->selectrow_array('SELECT bye(1)') } ],
    [ 'a scalar function in an insert', sub { $_[0]->do('INSERT INTO t SELECT bye(x) FROM t') } ],
    [ 'an aggregate step', sub { $_[0]->selectrow_array('SELECT bye_agg(x) FROM t') } ],
) {
    my ($name, $run) = @$case;
    my $h = mem_dbh(RaiseError => 1, PrintError => 0);
    fill($h, 'CREATE TABLE t (x INTEGER)', [1], [2], [3]);
    my @seen;
    my $bye = sub { $h->disconnect; push @seen, 'went on'; $_[0] };
    $h->func('bye', 1, $bye, 'sqlite_create_function');
    $h->func('bye_agg', 1, { init => sub { 0 }, step => sub { $bye->($_[1]) }, final => sub { $_[0] } },
             'sqlite_create_aggregate');
    like error_of(sub { $run->($h) }), qr/disconnected/, "$name: a disconnect inside fails the statement";
    is $h->state, '08003', "$name: as disconnected";
    is "@seen", 'went on', "$name: the code goes on and the statement stops after it";
    ok !$h->{Active}, "$name: and is closed after";
}

{
    my $other = mem_dbh(RaiseError => 1);
    $other->func('via_other', 0, sub { $dbh->selectrow_array('SELECT 7') }, 'sqlite_create_function');
    is $other->selectrow_array('SELECT via_other()'), 7, 'another connection may be used inside a function';
    my $kept = $other;
    $other->disconnect;
    like error_of(sub { $kept->func('f', 0, sub { 1 }, 'sqlite_create_function') }), qr/disconnected/,
        'no function is made on a closed connection';
}

# ---- aggregates ---------------------------------------------------------------------

fill($dbh, 'CREATE TABLE n (g TEXT, x INTEGER)', map { [ $_ % 2 ? 'odd' : 'even', $_ ] } 1 .. 6);
sub aggregate { $dbh->func(@_, 'sqlite_create_aggregate') }

ok aggregate('mytotal', 1, { init => sub { 0 }, step => sub { $_[0] + $_[1] } }), 'an aggregate of closures';
is_deeply $dbh->selectall_arrayref('SELECT g, mytotal(x) FROM n GROUP BY g ORDER BY g'), [ [ even => 12 ], [ odd => 9 ] ],
    'state from init through step';
is $dbh->selectrow_array('SELECT mytotal(x) FROM n WHERE 0'), 0, 'an empty group gives init as is';
aggregate('joined', 2, { step => sub { [ @{ $_[0] // [] }, $_[1] . $_[2] ] }, final => sub { join ',', @{ $_[0] } } });
is $dbh->selectrow_array(q{SELECT joined(x, '!') FROM n WHERE x < 4}), '1!,2!,3!', 'final turns the state into the result';

{
    package Median;
    sub new { bless { v => [] }, shift }
    sub step { push @{ $_[0]{v} }, $_[1] }
    sub finalize { my @v = sort { $a <=> $b } @{ $_[0]{v} }; @v ? $v[$#v / 2] : undef }
}
ok aggregate('median', 1, 'Median'), 'an aggregate as a class';
is $dbh->selectrow_array('SELECT median(x) FROM n'), 3, 'new, step and finalize';

for my $case ([ init => 'init died' ], [ step => 'step died' ], [ final => 'final died' ]) {
    my ($where, $msg) = @$case;
    my %code = (init => sub { 0 }, step => sub { $_[0] + 1 }, final => sub { $_[0] });
    $code{$where} = sub { die "$msg\n" };
    aggregate('dies', 1, \%code);
    like error_of(sub { $dbh->selectrow_array('SELECT dies(x) FROM n') }), qr/\Q$msg\E/, "an aggregate whose $where dies";
}
like error_of(sub { aggregate('bad', 1, { step => sub { 1 }, value => sub { 1 } }) }), qr/both value and inverse/,
    'a window needs both value and inverse';
like error_of(sub { aggregate('bad', 1, { stepp => sub { 1 } }) }), qr/no 'stepp'/, 'an unknown part is named';
like error_of(sub { aggregate('bad', 1, 'NoSuchClass') }), qr/no new and step/, 'a class without methods';

# ---- window aggregates ---------------------------------------------------------------

ok aggregate('wsum', 1, { init => sub { 0 }, step => sub { $_[0] + $_[1] }, inverse => sub { $_[0] - $_[1] },
                          value => sub { $_[0] } }), 'a window aggregate';
is_deeply col('SELECT wsum(x) OVER (ORDER BY x ROWS BETWEEN 1 PRECEDING AND CURRENT ROW) FROM n'),
    [ 1, 3, 5, 7, 9, 11 ], 'step, inverse and value over a sliding frame';
is $dbh->selectrow_array('SELECT wsum(x) FROM n'), 21, 'and still a plain aggregate';
like error_of(sub { $dbh->selectrow_array('SELECT mytotal(x) OVER (ORDER BY x ROWS 1 PRECEDING) FROM n') }),
    qr/may not be used as a window function|not.*window/i, 'an aggregate without inverse is not a window function';

aggregate('mytotal', 1, undef);
like error_of(sub { $dbh->selectrow_array('SELECT mytotal(x) FROM n') }), qr/no such function: mytotal/, 'removing an aggregate';

# ---- collations --------------------------------------------------------------------------

sub collation { $dbh->func(@_, 'sqlite_create_collation') }
ok collation('nocase_rev', sub { lc $_[1] cmp lc $_[0] }), 'a collation';
is_deeply col('SELECT w FROM words ORDER BY w COLLATE nocase_rev'), [qw(pear fig Apple)], 'orders as Perl says';
ok collation('nocase_rev', sub { lc $_[0] cmp lc $_[1] }), 'replacing it';
is_deeply col('SELECT w FROM words ORDER BY w COLLATE nocase_rev'), [qw(Apple fig pear)], 'takes the new order';
fill($dbh, 'CREATE TABLE u (s TEXT)', ["\x{263A}b"], ["\x{263A}a"]);
collation('chars', sub { is length $_[0], 2, 'a collation is given characters'; $_[0] cmp $_[1] });
is_deeply col('SELECT s FROM u ORDER BY s COLLATE chars'), [ "\x{263A}a", "\x{263A}b" ], 'wide characters compare';
ok collation('nocase_rev', undef), 'removing it';
like error_of(sub { $dbh->selectall_arrayref('SELECT w FROM words ORDER BY w COLLATE nocase_rev') }),
    qr/no such collation sequence/, 'it is gone';

for my $case ([ 'dies', sub { die "cannot compare\n" }, qr/cannot compare/ ],
              [ 'returns undef', sub { undef }, qr/collation returned undef, not a number/ ],
              [ 'returns a word', sub { 'less' }, qr/collation returned a string, not a number/ ]) {
    my ($name, $code, $want) = @$case;
    collation('broken', $code);
    like error_of(sub { $dbh->selectall_arrayref('SELECT w FROM words ORDER BY w COLLATE broken') }), $want,
        "a collation that $name fails the statement";
    is_deeply col('SELECT w FROM words ORDER BY w'), [qw(Apple fig pear)], '... and the next statement runs';
}

# ---- threads and fork -----------------------------------------------------------------

my $prelude = <<'PERL';
use strict; use warnings; use Quor;
my $dbh = Quor->connect('quor:SQLite::memory:', undef, undef, { RaiseError => 1, PrintError => 0 });
$dbh->func('who', 0, sub { "main $$" =~ s/ \d+//r }, 'sqlite_create_function');
PERL
my @scenes = (
    [ 'a forked child: its own function works, the inherited handle is refused', <<'PERL', "child refused\nparent main\n" ],
my $pid = fork // die;
if (!$pid) {
    my $mine = Quor->connect('quor:SQLite::memory:', undef, undef, { RaiseError => 1 });
    $mine->func('who', 0, sub { 'child' }, 'sqlite_create_function');
    my $inherited = eval { $dbh->selectrow_array('SELECT who()') } // ($@ =~ /made in process/ ? 'refused' : $@);
    print $mine->selectrow_array('SELECT who()'), " $inherited\n";
    exit 0;
}
waitpid $pid, 0;
print 'parent ', $dbh->selectrow_array('SELECT who()'), "\n";
PERL
);
if ($Config{useithreads}) {
    push @scenes, [ 'a thread registers its own function; the main one keeps its code', <<'PERL', "thread refused\nmain\n" ];
use threads;
print threads->create(sub {
    my $mine = Quor->connect('quor:SQLite::memory:', undef, undef, { RaiseError => 1 });
    $mine->func('who', 0, sub { 'thread' }, 'sqlite_create_function');
    my $r = $mine->selectrow_array('SELECT who()');
    # The main thread's handle, copied into this one, has no connection:
    # the main thread's function cannot be reached from here.
    $r .= eval { $dbh->selectrow_array('SELECT who()'); 1 } ? ' ran' : ' refused';
    $mine->disconnect;
    return $r;
})->join, "\n";
print $dbh->selectrow_array('SELECT who()'), "\n";
PERL
}
run_scenes($prelude, @scenes);

done_testing;
