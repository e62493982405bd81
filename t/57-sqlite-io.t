use strict;
use warnings;

# A database as a whole and in pieces: online backup, serialize and
# deserialize, incremental blob I/O; and what the engine says of itself.

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest qw(outcome);
use QuorSQLite qw(mem_dbh file_dbh temp_db_file fill);

use Test::More;
use Quor;

sub error_of { (outcome(@_))[0] }
sub count { scalar $_[0]->selectrow_array('SELECT count(*) FROM t') }

my $dbh = mem_dbh(RaiseError => 1);
fill($dbh, 'CREATE TABLE t (id INTEGER PRIMARY KEY, body BLOB)', map { [ $_, 'x' x 3000 ] } 1 .. 200);

# ---- backup ----------------------------------------------------------------------------

{
    my $file = temp_db_file();
    my @progress;
    ok $dbh->func($file, pages => 10, progress => sub { push @progress, [@_]; 1 }, 'sqlite_backup_to'),
        'a backup to a file, ten pages a step';
    cmp_ok scalar @progress, '>', 5, 'in several steps';
    my $total = $progress[0][1];
    is_deeply $progress[-1], [ 0, $total ], 'progress ends with no pages remaining of the total';
    is_deeply [ map { $_->[0] } @progress ], [ sort { $b <=> $a } map { $_->[0] } @progress ], 'remaining only falls';
    my $copy = file_dbh($file, RaiseError => 1);
    is count($copy), 200, 'the file holds the rows';

    my $back = mem_dbh(RaiseError => 1);
    ok $back->func($file, 'sqlite_backup_from'), 'a restore from a file';
    is count($back), 200, 'brings the rows';

    my $other = mem_dbh(RaiseError => 1);
    ok $dbh->func($other, 'sqlite_backup_to'), 'a backup to another open handle';
    is count($other), 200, 'which then holds the rows';
    $other->do('DELETE FROM t WHERE id > 100');
    ok $back->func($other, 'sqlite_backup_from'), 'a restore from another handle';
    is count($back), 100, 'replaces what was there';
    like error_of(sub { $dbh->func($dbh, 'sqlite_backup_to') }), qr/onto itself/, 'not onto itself';

    # Another connection keeps writing between the steps: the backup
    # starts over and still ends with a consistent copy.
    my $src_file = temp_db_file();
    my $src = file_dbh($src_file, RaiseError => 1);
    $dbh->func($src_file, 'sqlite_backup_to');
    my $writer = file_dbh($src_file, RaiseError => 1);
    my $n = 200;
    my $dest = mem_dbh(RaiseError => 1);
    ok $src->func($dest, pages => 20, progress => sub {
        $writer->do('INSERT INTO t (body) VALUES (?)', undef, 'y') if $n < 203 && ++$n;
        1;
    }, 'sqlite_backup_to'), 'a backup while another connection writes';
    is count($dest), 203, 'copies what was written meanwhile';

    like error_of(sub { $dbh->func($file, pages => 5, progress => sub { die "stop here\n" }, 'sqlite_backup_to') }),
        qr/\Astop here/, 'a progress callback that dies stops the backup with its error';
    like error_of(sub { $dbh->func($file, pages => 5, progress => sub { 0 }, 'sqlite_backup_to') }),
        qr/progress returned false/, 'one that returns false stops it';
    is count(file_dbh($file, RaiseError => 1)), 200, 'a stopped backup leaves the earlier copy whole';
    like error_of(sub { $dbh->func($file, progress => sub { $dbh->do('SELECT 1') }, 'sqlite_backup_to') }),
        qr/the connection is busy/, 'progress may not use the connections of the backup';
    # A disconnect from progress waits for the backup to stop, then fails it as disconnected.
    for my $side (qw(source destination)) {
        my $from = mem_dbh(RaiseError => 1, PrintError => 0);
        fill($from, 'CREATE TABLE t (x TEXT)', map { [ 'z' x 500 ] } 1 .. 50);
        my $to = mem_dbh(RaiseError => 1, PrintError => 0);
        my $gone = $side eq 'source' ? $from : $to;
        my $calls = 0;
        like error_of(sub { $from->func($to, pages => 1, progress => sub { ++$calls; $gone->disconnect; 1 },
                                       'sqlite_backup_to') }),
            qr/disconnected/, "a progress callback that disconnects the $side fails the backup";
        is $from->state, '08003', "as disconnected ($side)";
        is $calls, 1, "the backup stops after that callback ($side)";
        ok !$gone->ping, "and the $side is closed";
        ok +($side eq 'source' ? $to : $from)->ping, "the other side stays open ($side)";
    }
    like error_of(sub { $back->func(temp_db_file() . '.missing/x', 'sqlite_backup_from') }),
        qr/unable to open/, 'a file that cannot be opened';
    like error_of(sub { $dbh->func($file, colour => 1, 'sqlite_backup_to') }), qr/unknown option 'colour'/,
        'an unknown option';
}

# ---- serialize -------------------------------------------------------------------------

{
    my $bytes = $dbh->func('sqlite_serialize');
    ok !utf8::is_utf8($bytes), 'serialize gives bytes';
    like $bytes, qr/\ASQLite format 3\0/, 'as a database file holds them';
    my $copy = mem_dbh(RaiseError => 1);
    ok $copy->func($bytes, 'sqlite_deserialize'), 'deserialize';
    is count($copy), 200, 'brings the rows';
    $copy->do('INSERT INTO t (body) VALUES (1)');
    is count($copy), 201, 'into a database that can grow';
    is count($dbh), 200, 'independent of the original';
    my $sth = $copy->prepare('SELECT count(*) FROM t');
    ok $copy->func("garbage" x 100, 'sqlite_deserialize'), 'bytes that are not a database are taken';
    like error_of(sub { $copy->selectrow_array('SELECT * FROM t') }), qr/not a database/, 'and fail at first use';
    is mem_dbh()->func('sqlite_serialize'), '', 'an empty database serializes to nothing';
}

# ---- incremental blob I/O ----------------------------------------------------------------

{
    $dbh->do('CREATE TABLE b (id INTEGER PRIMARY KEY, data BLOB)');
    $dbh->do('INSERT INTO b VALUES (1, zeroblob(100000)), (2, ?)', undef, "two");
    my $blob = $dbh->func('b', 'data', 1, write => 1, 'sqlite_blob_open');
    isa_ok $blob, 'Quord::SQLite::blob';
    is $blob->size, 100000, 'a blob knows its size';
    ok $blob->write(50000, "\x{1}\x{2}\x{3}"), 'a write at an offset';
    is $blob->read(49999, 5), "\0\1\2\3\0", 'a read at an offset';
    is length $blob->read(99990, 100), 10, 'a read past the end stops there';
    is $blob->read(200000, 10), '', 'and one beyond it reads nothing';
    like error_of(sub { $blob->write(99999, 'ab') }), qr/goes outside its 100000 bytes/, 'a write never grows it';
    like error_of(sub { $blob->read(-1, 1) }), qr/may be negative/, 'a negative offset';
    ok $blob->reopen(2), 'reopen at another row';
    is $blob->read(0, 10), 'two', 'reads that row';
    $blob->close;
    like error_of(sub { $blob->read(0, 1) }), qr/closed/, 'a closed blob';
    my $sum = 0;
    my $reader = $dbh->func('b', 'data', 1, 'sqlite_blob_open');
    for (my $at = 0; $at < $reader->size; $at += 4096) {
        $sum += unpack '%32C*', $reader->read($at, 4096);
    }
    is $sum, 6, 'a large blob read piece by piece';
    like error_of(sub { $reader->write(0, 'x') }), qr/read-only|readonly/i, 'a blob opened for reading is not written';
    like error_of(sub { $dbh->func('b', 'data', 99, 'sqlite_blob_open') }), qr/no such rowid/, 'a missing row';
    like error_of(sub { $dbh->func('b', 'nope', 1, 'sqlite_blob_open') }), qr/no such column/, 'a missing column';
    my $other = mem_dbh(RaiseError => 1);
    $other->do('CREATE TABLE c (d BLOB)');
    $other->do(q{INSERT INTO c VALUES (x'00')});
    my $left = $other->func('c', 'd', 1, 'sqlite_blob_open');
    $other->disconnect;
    like error_of(sub { $left->read(0, 1) }), qr/disconnected/, 'a blob outliving its connection says so';
    undef $left;
    pass 'and is destroyed safely';
    my $fake = bless \(my $address = 12345), 'Quord::SQLite::blob';
    like error_of(sub { $fake->read(0, 1) }), qr/not a blob handle/, 'a scalar blessed into the class by hand is refused';
}

# ---- status, limits, options, metadata -----------------------------------------------

{
    my ($cur, $high) = $dbh->func(Quord::SQLite::SQLITE_DBSTATUS_CACHE_USED(), 'sqlite_db_status');
    cmp_ok $cur, '>', 0, 'the connection status: cache memory used';
    my $sth = $dbh->prepare('SELECT * FROM t ORDER BY body');
    $sth->execute;
    1 while $sth->fetch;
    is $sth->func(Quord::SQLite::SQLITE_STMTSTATUS_SORT(), 'sqlite_st_status'), 1, 'a statement status: its sorts';
    cmp_ok $sth->func(Quord::SQLite::SQLITE_STMTSTATUS_VM_STEP(), 'sqlite_st_status'), '>', 200, 'and its steps';
    like error_of(sub { $dbh->func(999, 'sqlite_db_status') }), qr/no such status counter/, 'an unknown counter';
    like error_of(sub { $sth->func($_, 'sqlite_st_status') }), qr/no such status counter/,
        "an unknown statement counter ($_), which SQLite itself does not check" for 0, 9, 98, -5, 2**40;

    my $len = Quord::SQLite::SQLITE_LIMIT_LENGTH();
    my $was = $dbh->func($len, 'sqlite_limit');
    cmp_ok $was, '>', 1000, 'a limit read';
    is $dbh->func($len, 100, 'sqlite_limit'), $was, 'set, the old value returned';
    like error_of(sub { $dbh->selectrow_array(q{SELECT zeroblob(200)}) }), qr/too big/, 'and enforced';
    $dbh->func($len, $was, 'sqlite_limit');
    like error_of(sub { $dbh->func(99, 'sqlite_limit') }), qr/no such limit/, 'an unknown limit';

    my @options = Quord::SQLite::sqlite_compile_options();
    ok((grep { /\ATHREADSAFE=/ } @options), 'the compile options');

    $dbh->do('CREATE TABLE m (id INTEGER PRIMARY KEY AUTOINCREMENT, name VARCHAR(20) NOT NULL COLLATE NOCASE)');
    is_deeply $dbh->func(undef, 'm', 'name', 'sqlite_table_column_metadata'),
        { data_type => 'VARCHAR(20)', collation => 'NOCASE', not_null => 1, primary_key => 0, auto_increment => 0 },
        'a column described';
    is_deeply $dbh->func('main', 'm', 'id', 'sqlite_table_column_metadata'),
        { data_type => 'INTEGER', collation => 'BINARY', not_null => 0, primary_key => 1, auto_increment => 1 },
        'a key column';
    like error_of(sub { $dbh->func(undef, 'm', 'nope', 'sqlite_table_column_metadata') }), qr/no such table column/,
        'a missing column';

    $dbh->do('CREATE TABLE p (a DECIMAL(10, 2), b VARCHAR(20), c INTEGER, d NUMERIC( 7 ))');
    my $typed = $dbh->prepare('SELECT a, b, c, d, a + 1 FROM p');
    is_deeply $typed->{PRECISION}, [ 10, 20, undef, 7, undef ], 'PRECISION from the declared types';
    is_deeply $typed->{SCALE}, [ 2, undef, undef, undef, undef ], 'SCALE too';
    $dbh->do('ALTER TABLE p ADD COLUMN e CHAR(3)');
    $dbh->do('DROP TABLE p');
    $dbh->do('CREATE TABLE p (a CHAR(3), b TEXT, c INTEGER, d REAL)');
    $typed->execute;
    is_deeply $typed->{PRECISION}, [ 3, undef, undef, undef, undef ], 'and again after SQLite prepared it anew';
}

# ---- extension loading -----------------------------------------------------------------

{
    like error_of(sub { $dbh->selectrow_array(q{SELECT load_extension('/nonexistent/ext')}) }), qr/not authorized/,
        'extension loading is off by default';
    ok $dbh->func(1, 'sqlite_enable_load_extension'), 'it can be switched on for one handle';
    like error_of(sub { $dbh->func('/nonexistent/ext', 'sqlite_load_extension') }), qr/nonexistent/,
        'then a missing library is reported by name';
    like error_of(sub { mem_dbh(RaiseError => 1)->selectrow_array(q{SELECT load_extension('/nonexistent/ext')}) }),
        qr/not authorized/, 'another handle stays closed';
    ok $dbh->func(0, 'sqlite_enable_load_extension'), 'and off again';
}

done_testing;
