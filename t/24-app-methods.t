use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest qw(collect_warnings);

use Test::More;
use File::Temp ();

use Quor qw(:sql_types :utils);

my $FILE = __FILE__;

# The same fixture on both bundled drivers: people (id, name), three rows.
sub fixture {
    my ($driver) = @_;
    my $dbh = Quor->connect("quor:$driver:" . ($driver eq 'SQLite' ? 'dbname=:memory:' : ''),
                            undef, undef, { RaiseError => 1, PrintError => 0 });
    $dbh->do($driver eq 'SQLite' ? 'CREATE TABLE people (id INTEGER PRIMARY KEY, name TEXT)'
                                 : 'CREATE TABLE people (id, name)');
    $dbh->do('INSERT INTO people VALUES (?, ?)', undef, @$_) for [1, 'ann'], [2, 'bob'], [3, 'cy'];
    return $dbh;
}

subtest 'export tags' => sub {
    is SQL_INTEGER, 4, ':sql_types exports SQL_INTEGER';
    is SQL_VARCHAR, 12, '... and SQL_VARCHAR';
    is SQL_BLOB, 30, '... and the SQL:1999 codes, SQL_BLOB';
    is neat('x'), "'x'", ':utils exports neat';
    my $dbh = Quor->connect('quor:SQLite:dbname=:memory:', undef, undef, { RaiseError => 1 });
    $dbh->do('CREATE TABLE b (x)');
    my $sth = $dbh->prepare('INSERT INTO b VALUES (?)');
    $sth->bind_param(1, "\x00\xFF", SQL_BLOB);
    $sth->execute;
    is $dbh->selectrow_array('SELECT typeof(x) FROM b'), 'blob', 'SQL_BLOB binds a blob on SQLite';
    ok eval q{ package Other; use Quor qw(:sql_types); SQL_BIGINT() == -5 }, 'imports into any package';
    local $SIG{__WARN__} = sub { };
    ok !eval q{ package Other2; use Quor qw(:no_such_tag); 1 }, 'an unknown tag is refused';
};

for my $driver (qw(Array SQLite)) {
    subtest "hash fetches on $driver" => sub {
        my $dbh = fixture($driver);
        my $all = $dbh->selectall_hashref('SELECT id, name FROM people', 'id');
        is_deeply $all, { 1 => { id => 1, name => 'ann' }, 2 => { id => 2, name => 'bob' },
                          3 => { id => 3, name => 'cy' } }, 'selectall_hashref keyed by name';
        is_deeply [sort keys %{ $dbh->selectall_hashref('SELECT id, name FROM people', 2) }],
                  [qw(ann bob cy)], 'keyed by column number';
        is_deeply $dbh->selectall_hashref('SELECT id, name FROM people', ['name', 'id'])->{bob},
                  { 2 => { id => 2, name => 'bob' } }, 'two key columns nest';
        my $sth = $dbh->prepare('SELECT id, name FROM people WHERE id = ?');
        $sth->execute(3);
        is_deeply $sth->fetchall_hashref('ID'), { 3 => { id => 3, name => 'cy' } },
                  'fetchall_hashref matches a key in another case';
        $sth->execute(1);
        ok !eval { $sth->fetchall_hashref('nope'); 1 }, 'an unknown key column fails';
        like $@, qr/key field 'nope' is not one of the columns \(id name\)/, '... naming the columns';
    };

    subtest "catalog methods on $driver" => sub {
        my $dbh = fixture($driver);
        my @tables = $dbh->tables(undef, undef, '%', 'TABLE');
        is_deeply \@tables, [$driver eq 'SQLite' ? '"main"."people"' : '"people"'], 'tables';
        is_deeply [$dbh->tables(undef, undef, 'nothing%')], [], 'a pattern matching nothing';
        is_deeply [$dbh->primary_key(undef, undef, 'people')], [$driver eq 'SQLite' ? 'id' : ()],
                  'primary_key';
        my $sth = $dbh->primary_key_info(undef, undef, 'people');
        is_deeply [@{ $sth->{NAME} }[0 .. 5]], [qw(TABLE_CAT TABLE_SCHEM TABLE_NAME COLUMN_NAME KEY_SEQ PK_NAME)],
                  'primary_key_info columns';
        ok !eval { $dbh->primary_key_info(undef, undef, undef); 1 }, 'primary_key_info needs a table';
        like $@, qr/needs a table name/, '... and says so';
    };
}

subtest 'a composite key in key order' => sub {
    my $dbh = Quor->connect('quor:SQLite:dbname=:memory:', undef, undef, { RaiseError => 1 });
    $dbh->do('CREATE TABLE k (a INTEGER, b TEXT, c, PRIMARY KEY (b, a))');
    is_deeply [$dbh->primary_key(undef, undef, 'k')], [qw(b a)], 'b before a';
    is_deeply [map { $_->{KEY_SEQ} } @{ $dbh->primary_key_info(undef, undef, 'k')->fetchall_arrayref({}) }],
              [1, 2], 'KEY_SEQ';
};

subtest 'a driver without primary_key_info' => sub {
    package NoPk::dr { our @ISA = ('Quord::_::dr'); our $imp_data_size = 0 }
    package NoPk::db { our @ISA = ('Quord::_::db'); our $imp_data_size = 0 }
    our $drh = Quor::_new_drh('NoPk::dr', {});
    my $dbh = Quor::_new_dbh($drh, { RaiseError => 0, PrintError => 0 });
    is $dbh->primary_key_info(undef, undef, 't'), undef, 'primary_key_info returns undef';
    is $dbh->state, 'IM001', 'not supported';
    is_deeply [$dbh->primary_key(undef, undef, 't')], [], 'primary_key returns nothing';
};

subtest 'connect_cached' => sub {
    my %attr = (RaiseError => 1, PrintError => 0);
    my $a1 = Quor->connect_cached('quor:SQLite:dbname=:memory:', undef, undef, \%attr);
    my $a2 = Quor->connect_cached('quor:SQLite:dbname=:memory:', undef, undef, { %attr });
    is $a2, $a1, 'the same data source, user and attributes give the same handle';
    my $b = Quor->connect_cached('quor:SQLite:dbname=:memory:', 'someone', undef, \%attr);
    isnt $b, $a1, 'another user gets another handle';
    my $c = Quor->connect_cached('quor:SQLite:dbname=:memory:', undef, undef, { %attr, AutoCommit => 1 });
    isnt $c, $a1, 'other attributes get another handle';
    $a1->disconnect;
    my $a3 = Quor->connect_cached('quor:SQLite:dbname=:memory:', undef, undef, \%attr);
    isnt $a3, $a1, 'a disconnected handle is replaced';
    ok $a3->ping, '... by a live one';
    my $again = Quor->connect_cached('quor:SQLite:dbname=:memory:', undef, undef, \%attr);
    is $again, $a3, 'which is kept';
    %{ Quor::_cached_connections() } = ();
};

subtest 'Statement and Driver' => sub {
    my $dbh = fixture('Array');
    my $sth = $dbh->prepare('SELECT name FROM people');
    is $sth->{Statement}, 'SELECT name FROM people', 'a statement knows its text';
    is $dbh->{Statement}, 'SELECT name FROM people', 'its database handle the last one prepared';
    $dbh->do('INSERT INTO people VALUES (4, ?)', undef, 'dee');
    is $dbh->{Statement}, 'INSERT INTO people VALUES (4, ?)', 'do counts';
    is $dbh->{Driver}, Quor->install_driver('Array'), 'Driver is the driver handle';
    is $dbh->{Driver}{Name}, 'Array', '... whose Name is the driver name';
};

subtest 'exists never dies' => sub {
    my $dbh = fixture('Array');
    my $sth = $dbh->prepare('SELECT name FROM people');
    for my $case ([$dbh, 'Foo', ''], [$dbh, 'RaiseError', 1], [$dbh, 'foo', ''], [$sth, 'NAME', 1],
                  [$sth, 'Nope', ''], [$dbh, 'private_x', '']) {
        my ($h, $key, $want) = @$case;
        my $got = eval { exists $h->{$key} };
        is $@, '', "exists $key does not die";
        is !!$got, !!$want, "exists $key is " . ($want ? 'true' : 'false');
    }
};

subtest 'local on attributes and private entries' => sub {
    my $dbh = fixture('Array');
    {
        local $dbh->{private_mine} = 'inner';
        local $dbh->{PrintError} = 1;
        is $dbh->{private_mine}, 'inner', 'a private entry set for a scope';
    }
    ok !exists $dbh->{private_mine}, 'gone after it';
    ok !$dbh->{PrintError}, 'an attribute is put back';
    # What perl does at the end of a local on an attribute that had no
    # value: the attribute is set back to undef, and delete says what it was.
    $dbh->{RaiseError} = 1;
    is delete $dbh->{RaiseError}, 1, 'delete on an attribute returns its value';
    ok !$dbh->{RaiseError}, '... and sets it back to nothing';
    ok !eval { %$dbh = (); 1 }, 'the attributes cannot be cleared';
    like $@, qr/Can't clear .* at \Q$FILE\E line/, '... says so at this line';
};

subtest 'local on any attribute, set or never set, restores it' => sub {
    for my $driver (qw(Array SQLite)) {
        my $dbh = fixture($driver);
        my $handler = sub { 0 };
        my $sth = $dbh->prepare('SELECT name FROM people');
        for my $case ([$dbh, HandleError => $handler], [$dbh, ShowErrorStatement => 1], [$dbh, RaiseError => 1],
                      [$dbh, PrintWarn => !!0], [$dbh, SlowThreshold => 5], [$sth, HandleError => $handler],
                      [$dbh, Profile => 0]) {
            my ($h, $key, $value) = @$case;
            my $before = $h->{$key};
            my $ok = eval { local $h->{$key} = $value; is $h->{$key}, $value, "$driver $key set for the scope"; 1 };
            is $@, '', "$driver local $key does not die";
            is $h->{$key}, $before, "$driver $key is as it was after the scope";
        }
        {
            local $dbh->{HandleError} = sub { $_[0] = "handled: $_[0]"; 0 };
            local $dbh->{RaiseError} = 1;
            local $dbh->{PrintError} = 0;
            ok !eval { $dbh->do('SELECT nosuch FROM nowhere'); 1 }, "$driver the local handler runs";
            like $@, qr/\Ahandled: /, "$driver ... and changes the message";
        }
        ok !defined $dbh->{HandleError}, "$driver HandleError is gone after the scope";
    }
};

subtest 'array slices and disconnect_all' => sub {
    for my $driver (qw(Array SQLite)) {
        my $dbh = fixture($driver);
        my $sth = $dbh->prepare('SELECT id, name FROM people');
        $sth->execute;
        is_deeply $sth->fetchall_arrayref([-1, 0], 2), [['ann', 1], ['bob', 2]], "$driver: columns picked, rows capped";
    }
    ok(Quor->disconnect_all, 'Quor->disconnect_all asks every loaded driver');
};

subtest 'connect failures' => sub {
    local $SIG{__WARN__} = collect_warnings(\my @warn);
    my $dbh = Quor->connect('quor:SQLite:dbname=/nonexistent/dir/x.db', undef, undef, { PrintError => 0 });
    is $dbh, undef, 'the connect fails';
    is $Quor::err, 14, '$Quor::err holds its code';
    like $Quor::errstr, qr{^unable to open database file '/nonexistent/dir/x.db': }, '$Quor::errstr its message, naming the file';
    is "@warn", '', 'nothing was lost on the way';

    ok !eval { Quor->connect('quor:sqlite:dbname=:memory:'); 1 }, 'a driver name in the wrong case';
    like $@, qr/did you mean 'SQLite'\?\) at \Q$FILE\E line/, '... suggests the right one';
    unlike $@, qr/\@INC contains/, '... and lists no directories';
    like $Quor::errstr, qr/\Ainstall_driver\(sqlite\) failed: .*did you mean 'SQLite'\?\)\z/,
         '$Quor::errstr holds that failure too';
    is $Quor::state, 'IM002', '... with a state saying no such driver';
    my $fresh = QuorTest::run_perl(q{use Quor; eval { Quor->connect('quor:sqlite:') }; print "$Quor::err|$Quor::errstr"});
    like $fresh->{out}, qr/\A1\|install_driver\(sqlite\) failed/, '... also in a process that has no handle yet';
    is $fresh->{err}, '', '... without a "lost last handle" warning';
    ok !eval { Quor->connect('quor:NoSuchAtAll:'); 1 }, 'a driver that is not there';
    like $@, qr/no driver named 'NoSuchAtAll' is installed/, '... says so';
};

subtest 'a dbname holding a semicolon' => sub {
    my $dir = File::Temp->newdir;
    my $file = "$dir/odd;name.db";
    my $dbh = Quor->connect(qq{quor:SQLite:dbname="$file";sqlite_busy_timeout=100}, undef, undef,
                            { RaiseError => 1 });
    $dbh->do('CREATE TABLE t (x)');
    $dbh->disconnect;
    ok -e $file, 'the file is named as given, semicolon included';
    is $dbh->{sqlite_busy_timeout}, 100, 'the pairs after it still count';
    my $q = Quor->connect(qq{quor:SQLite:dbname="$dir/say ""hi"".db"}, undef, undef, { RaiseError => 1 });
    ok -e qq{$dir/say "hi".db}, 'a doubled quote inside quotes is one quote';
    ok !Quor->connect(qq{quor:SQLite:dbname="$dir/unterminated}, undef, undef, { PrintError => 0 }),
       'an unterminated quote is refused';
    my $a = Quor->connect('quor:Array:dbname="a;b"', undef, undef, { RaiseError => 1 });
    is_deeply [Quor->data_sources('Array')], ['quor:Array:dbname=a;b'], 'Quord::Array takes the same form';
};

done_testing;
