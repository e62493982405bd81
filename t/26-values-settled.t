use strict;
use warnings;

# Values are settled once, by the core, before any driver code runs: every
# value given to execute, bind_param, do, the select methods and
# execute_array is read exactly once (get-magic, overloading) into a plain
# value that ParamValues, the slow-statement watch, the trace and the
# driver all see.  References without string overloading are refused,
# naming the placeholder.  Statement text that goes on after a NUL is
# refused by the core, for every driver, and quote never cuts a value
# short.  Run on Quord::SQLite and on Quord::Array (a driver in Perl), with
# profiling off, Profile on and SlowThreshold on.

use Test::More;
use Quor;

{
    package Counted;
    our $reads = 0;
    sub TIESCALAR { my ($class, $value) = @_; return bless { value => $value }, $class }
    sub FETCH { ++$reads; return $_[0]{value} }
    sub STORE { $_[0]{value} = $_[1] }
}
{
    package Stringy;
    use overload '""' => sub { "str:$_[0]{v}" }, fallback => 1;
    sub new { return bless { v => $_[1] }, $_[0] }
}
{
    package Numy;
    use overload '0+' => sub { $_[0]{v} }, fallback => 1;
    sub new { return bless { v => $_[1] }, $_[0] }
}

my @modes = ([ 'plain' => {} ], [ 'Profile on' => { Profile => 1 } ], [ 'SlowThreshold on' => { SlowThreshold => 1e-9 } ]);

sub connect_to {
    my ($dsn, $attr) = @_;
    return Quor->connect($dsn, undef, undef, { RaiseError => 0, PrintError => 0, %$attr });
}

for my $driver ([ SQLite => 'quor:SQLite:dbname=:memory:' ], [ Array => 'quor:Array:dbname=settled' ]) {
    my ($name, $dsn) = @$driver;
    for my $mode (@modes) {
        my ($mode_name, $attr) = @$mode;
        local $SIG{__WARN__} = sub { warn @_ unless $_[0] =~ /slow statement/ };
        subtest "$name, $mode_name" => sub {
            my $dbh = connect_to($dsn, $attr);
            $dbh->do('DROP TABLE t') if $name eq 'Array';
            $dbh->do('CREATE TABLE t (v TEXT)');
            my $ins = $dbh->prepare('INSERT INTO t VALUES (?)');
            my $all = sub { [ map { $_->[0] } @{ $dbh->selectall_arrayref('SELECT v FROM t') } ] };
            my $clear = sub { $dbh->do('DELETE FROM t') };

            # temporaries keep their text
            $clear->();
            $ins->execute('p' . $_) for 1 .. 3;
            $ins->execute(sprintf 'f%d', 4);
            $ins->execute(uc 'u5');
            $ins->execute(join '', 'j', 6);
            is_deeply $all->(), [qw(p1 p2 p3 f4 U5 j6)], 'temporaries given to execute are stored as they are';
            is $ins->{ParamValues}{1}, 'j6', 'and ParamValues shows the last';
            $clear->();
            $dbh->do('INSERT INTO t VALUES (?)', undef, 'd' . 1);
            $ins->bind_param(1, 'b' . 2);
            $ins->execute;
            is_deeply $all->(), [qw(d1 b2)], 'temporaries given to do and bind_param too';
            is_deeply $dbh->selectrow_arrayref('SELECT v FROM t WHERE v = ?', undef, 'd' . 1), ['d1'],
                'and to the select methods';

            # tied values are read exactly once
            $clear->();
            tie my $tied, 'Counted', 'tied';
            for my $call ([ execute => sub { $ins->execute($tied) } ],
                          [ bind_param => sub { $ins->bind_param(1, $tied) } ],
                          [ do => sub { $dbh->do('INSERT INTO t VALUES (?)', undef, $tied) } ],
                          [ selectrow_array => sub { $dbh->selectrow_array('SELECT v FROM t WHERE v = ?', undef, $tied) } ],
                          [ execute_array => sub { $ins->execute_array({}, [$tied]) } ]) {
                local $Counted::reads = 0;
                $call->[1]->();
                is $Counted::reads, 1, "$call->[0]: a tied value is read once";
            }
            local $Counted::reads = 0;
            $ins->execute($tied);
            is $ins->{ParamValues}{1}, 'tied', 'ParamValues holds what was read';
            is $Counted::reads, 1, 'without reading it again';

            # overloaded objects bind as their string or number
            $clear->();
            $ins->execute(Stringy->new(1));
            $dbh->do('INSERT INTO t VALUES (?)', undef, Stringy->new(2));
            $ins->bind_param(1, Stringy->new(3));
            $ins->execute;
            $ins->execute(Numy->new(4));
            is_deeply $all->(), [qw(str:1 str:2 str:3 4)], 'objects with overloading bind as their string or number';
            is $ins->{ParamValues}{1}, 4, 'ParamValues shows the value bound, not the object';

            # references without overloading are refused, naming the placeholder
            $clear->();
            my $x = 1;
            for my $call ([ 'execute a hash' => sub { $ins->execute({ a => 1 }) }, 1 ],
                          [ 'execute an array' => sub { $ins->execute([1]) }, 1 ],
                          [ 'do an array' => sub { $dbh->do('INSERT INTO t VALUES (?)', undef, [1]) }, 1 ],
                          [ 'bind_param a scalar ref' => sub { $ins->bind_param(1, \$x) }, 1 ],
                          [ 'selectrow_array a code ref' => sub { $dbh->selectrow_array('SELECT v FROM t WHERE v = ?', undef, sub {}) }, 1 ],
                          [ 'execute_array a hash in a column' => sub { $ins->execute_array({}, [ 'ok', { a => 1 } ]) }, 1 ],
                          [ 'an object without overloading' => sub { $ins->execute(bless {}, 'Plain') }, 1 ]) {
                my ($what, $code, $n) = @$call;
                my $ok = $code->();
                ok !$ok, "$what: refused";
                is $dbh->state, '22023', "$what: SQLSTATE 22023";
                like $dbh->errstr, qr/placeholder $n\b.*reference/, "$what: naming the placeholder";
            }
            is_deeply $all->(), [], 'nothing was stored';
            my $raised = do { local $ins->{RaiseError} = 1; eval { $ins->execute({}); 1 } ? '' : $@ };
            like $raised, qr/execute failed: .*placeholder 1/, 'RaiseError raises it';

            # statement text that goes on after a NUL is refused, by every driver
            for my $text ("DELETE FROM t\0 WHERE v = 'x'", "SELECT 1\0; DROP TABLE t") {
                ok !$dbh->prepare($text), 'prepare of text going on after a NUL is refused';
                like $dbh->errstr, qr/statement text goes on after a NUL/, 'with the one message';
                is $dbh->state, '42000', 'SQLSTATE 42000';
                ok !$dbh->do($text), 'do of it too';
                like $dbh->errstr, qr/statement text goes on after a NUL/, 'with the same message';
            }
            $dbh->do("DELETE FROM t\0\0 \n");
            unlike $dbh->errstr // '', qr/NUL/, 'trailing NULs and blanks are allowed';

            # quote and quote_identifier never cut a value short
            ok !defined $dbh->quote("secret\0tail"), 'quote of a value with a NUL is refused';
            like $dbh->errstr, qr/NUL/, 'saying why';
            ok !defined $dbh->quote_identifier("a\0b"), 'quote_identifier of a name with a NUL is refused';
            is $dbh->quote("it's"), q{'it''s'}, 'quote still quotes';
            $dbh->do('DROP TABLE t');
            $dbh->profile_data;     # read: not reported when the test ends
        };
    }
}

subtest 'fetchrow_array hands out copies' => sub {
    for my $dsn ('quor:SQLite:dbname=:memory:', 'quor:Array:dbname=copies') {
        my $dbh = connect_to($dsn, {});
        $dbh->do('DROP TABLE r') if $dsn =~ /Array/;
        $dbh->do('CREATE TABLE r (a INTEGER, b TEXT)');
        $dbh->do('INSERT INTO r VALUES (?, ?)', undef, 1, 'one');
        my $sth = $dbh->prepare('SELECT a, b FROM r');
        $sth->execute;
        $sth->bind_col(1, \my $bound);
        for ($sth->fetchrow_array) { $_ = 'written' }
        is $bound, 1, "$dsn: a loop writing to the list leaves the bound variable alone";
        $dbh->do('DROP TABLE r');
    }
};

subtest '$Quor::_quorstate is read-only' => sub {
    my $before = $Quor::_quorstate;
    ok !eval { $Quor::_quorstate = 1; 1 }, 'assigning to it dies';
    is $Quor::_quorstate, $before, 'and it keeps the address';
};

subtest 'NUM_OF_PARAMS and NUM_OF_FIELDS stay what the driver set, whoever stores' => sub {
    # A compiled driver, which sets IMPSET once its part is ready: a driver
    # in Perl keeps the counts in the record only for the core to read.
    for my $dsn ('quor:SQLite:dbname=:memory:') {
        my $dbh = connect_to($dsn, {});
        $dbh->do('CREATE TABLE n (v TEXT)');
        my $sth = $dbh->prepare('INSERT INTO n VALUES (?)');
        next unless Quor::_inner($sth) && $sth->{NUM_OF_PARAMS} == 1;
        for my $key (qw(NUM_OF_PARAMS NUM_OF_FIELDS)) {
            my $before = $sth->{$key};
            ok !eval { $sth->{$key} = 4000; 1 }, "$dsn: the application may not store $key";
            tie my $tied, 'Counted', 'x';
            no warnings 'once';
            local *Counted::FETCH = sub { $sth->{$key} = 4000; 'x' };
            eval { $sth->bind_param(1, $tied) };
            is $sth->{$key}, $before, "$dsn: nor a value's FETCH inside bind_param ($key)";
        }
        $dbh->do('DROP TABLE n');
    }
};

subtest 'ShowErrorStatement shows the value read, and reads it once' => sub {
    for my $driver ([ SQLite => 'quor:SQLite:dbname=:memory:' ], [ Array => 'quor:Array:dbname=shown' ]) {
        my ($name, $dsn) = @$driver;
        my $dbh = connect_to($dsn, { ShowErrorStatement => 1, RaiseError => 1 });
        # each FETCH answers a new text: a second read would show in the report
        tie my $tied, 'Counted', 'x';
        my $n = 0;
        no warnings 'once';
        local *Counted::FETCH = sub { ++$Counted::reads; 'read' . ++$n };
        local $Counted::reads = 0;
        for my $call ([ do => sub { $dbh->do('INSERT INTO no_such_table VALUES (?)', undef, $tied) } ],
                      [ selectrow_array => sub { $dbh->selectrow_array('SELECT v FROM no_such_table WHERE v = ?', undef, $tied) } ]) {
            my ($method, $run) = @$call;
            $Counted::reads = 0;
            $n = 0;
            eval { $run->() };
            like $@, qr/with ParamValues: 1='read1'\]/, "$name $method: the report shows the value read";
            is $Counted::reads, 1, "$name $method: read once";
        }
        eval { $dbh->do('SELECT ?', undef, [1]) };
        like $@, qr/is a reference .* \[for Statement "SELECT \?"\] at /,
            "$name: a refused value's report names this call's statement, no stale values";
    }
};

done_testing;
