use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest qw(warnings_of run_perl);
use QuorSQLite qw(mem_dbh file_dbh temp_db_file);

use Test::More;
use Quor;
use Cwd ();
use File::Temp ();

subtest 'data source forms' => sub {
    my $file = temp_db_file();
    my @cases = (
        [ 'quor:SQLite::memory:',                  'in memory' ],
        [ 'quor:SQLite:dbname=:memory:',           'dbname=:memory:' ],
        [ "quor:SQLite:dbname=$file",              'dbname=FILE' ],
        [ "quor:SQLite:database=$file",            'database=FILE' ],
        [ "quor:SQLite:$file",                     'bare FILE' ],
        [ "quor:SQLite:file:$file?mode=rw",        'SQLite URI' ],
        [ "quor:SQLite:dbname=$file;sqlite_busy_timeout=250", 'dbname with an attribute' ],
    );
    for my $case (@cases) {
        my ($dsn, $name) = @$case;
        my $dbh = Quor->connect($dsn, undef, undef, { PrintError => 0 });
        ok $dbh, "$name: connects" or diag $Quor::errstr;
        ok $dbh->{Active}, "$name: active";
        is $dbh->ping, 1, "$name: ping";
        ok $dbh->{AutoCommit}, "$name: AutoCommit on";
        is $dbh->{sqlite_busy_timeout}, $dsn =~ /timeout=(\d+)/ ? $1 : 5000, "$name: busy timeout";
        ok $dbh->disconnect, "$name: disconnects";
    }

    my $writer = file_dbh($file);
    $writer->do('CREATE TABLE shared (a)');
    $writer->do('INSERT INTO shared VALUES (42)');
    for my $dsn ("dbname=$file", $file, "file:$file") {
        my $reader = Quor->connect("quor:SQLite:$dsn");
        is $reader->selectrow_array('SELECT a FROM shared'), 42, "$dsn names the same file";
    }
};

subtest 'in-memory databases are private' => sub {
    my ($one, $two) = (mem_dbh(), mem_dbh());
    ok $one->do('CREATE TABLE mine (a)'), 'table made in one';
    ok !$two->prepare('SELECT * FROM mine'), 'not seen by the other';
    is $two->state, '42S02', 'no such table there';
};

subtest 'connect failures' => sub {
    my $keys = qr/: Quord::SQLite takes dbname \(or database, db\), sqlite_busy_timeout and sqlite_timeout; write a file name that holds '=' as dbname="NAME"/;
    my @cases = (
        [ 'dbname=x.db;bogus=1',        qr/unknown data source key 'bogus'$keys/, '08001' ],
        [ 'dbname=x.db;junk',           qr/malformed data source element 'junk'/, '08001' ],
        [ 'dbnme=x.db',                 qr/unknown data source key 'dbnme' \(did you mean 'dbname'\?\)$keys/, '08001' ],
        [ 'DBNAME=x.db',                qr/unknown data source key 'DBNAME' \(did you mean 'dbname'\?\)$keys/, '08001' ],
        [ 'dbname=x.db;sqlite_timout=9', qr/unknown data source key 'sqlite_timout' \(did you mean 'sqlite_timeout'\?\)$keys/, '08001' ],
        [ 'host=localhost;dbname=x.db', qr/unknown data source key 'host'$keys/, '08001' ],
        [ 'sqlite_busy_timeout=10',     qr/data source names no database file: add dbname=FILE \(or dbname=:memory:\)/, '08001' ],
    );
    my $here = File::Temp->newdir;
    my $cwd = Cwd::getcwd();
    chdir $here or die "chdir: $!";
    for my $case (@cases) {
        my ($dsn, $message, $state) = @$case;
        my ($warnings, $dbh) = warnings_of(sub { Quor->connect("quor:SQLite:$dsn") });
        is $dbh, undef, "$dsn: no handle";
        like $warnings->[0], qr/^Quor connect to driver SQLite failed: $message at \Q$0\E line \d+\.$/,
            "$dsn: PrintError warns at the caller";
        is +Quor->install_driver('SQLite')->state, $state, "$dsn: SQLSTATE on the driver handle";
        my $died = eval { Quor->connect("quor:SQLite:$dsn", undef, undef, { RaiseError => 1 }); 1 } ? '' : $@;
        like $died, qr/^Quor connect to driver SQLite failed: $message/, "$dsn: RaiseError dies";
    }
    my @made = glob '*';
    is "@made", '', 'a refused data source creates no file';

    # Names that hold '=' or look like keys still reach a file, written so.
    for my $dsn ('dbname="a=b.db"', './c=d.db', 'plain.db', 'file:e.db?mode=rwc') {
        my $dbh = Quor->connect("quor:SQLite:$dsn", undef, undef, { PrintError => 0 });
        ok $dbh, "$dsn: connects" or diag $Quor::errstr;
    }
    ok -e $_, "$_ made" for 'a=b.db', 'c=d.db', 'plain.db', 'e.db';
    chdir $cwd or die "chdir: $!";
};

subtest 'a file that cannot be opened: the path and the reason' => sub {
    my $dir = File::Temp->newdir;
    my $top = $dir->dirname;
    mkdir "$top/ro";
    open my $fh, '>', "$top/notdir" or die $!;
    close $fh;
    my $open = "unable to open database file";
    my @cases = (
        [ "$top/missing/x.db", qr/^\Q$open '$top\/missing\/x.db': folder '$top\/missing' does not exist; create it first\E$/ ],
        [ 'missing/x.db', qr/^\Q$open 'missing\/x.db': folder 'missing' does not exist (relative to \E.+\); create it first$/ ],
        [ $top, qr/^\Q$open '$top': it is a folder, not a file; name a database file inside it, such as '$top\/app.db'\E$/ ],
        [ "$top/notdir/x.db", qr/^\Q$open '$top\/notdir\/x.db': '$top\/notdir' is not a folder\E$/ ],
    );
    for my $case (@cases) {
        my ($file, $want) = @$case;
        my $dbh = Quor->connect("quor:SQLite:dbname=$file", undef, undef, { PrintError => 0 });
        is $dbh, undef, "$file: no handle";
        like $Quor::errstr, $want, "$file: the message names the file and the reason";
        is $Quor::err, 14, "$file: SQLite's code";
    }

    # Permissions: checked by a user that they apply to (root passes every
    # permission check, so a child drops to nobody first).
    chmod 0755, $top;
    chmod 0555, "$top/ro";
    open $fh, '>', "$top/locked.db" or die $!;
    close $fh;
    chmod 0000, "$top/locked.db";
    my $drop = q{if ($> == 0) { $) = "65534 65534"; $( = 65534; $< = $> = 65534; die "could not drop privileges\n" if $> == 0 }};
    # A build tree under a folder only root may enter (a checkout in a
    # private temporary folder) cannot be loaded once privileges are gone.
    my $probe = run_perl("$drop\nrequire Quor; require Quord::SQLite; print qq{loaded\\n};\n");
    SKIP: {
        skip 'the build tree cannot be read by the unprivileged user the permission cases run as', 2
            unless $probe->{out} eq "loaded\n";
        for my $case ([ "$top/ro/x.db", "no permission to create a file in folder '$top/ro'" ],
                      [ "$top/locked.db", 'no permission to read and write it' ]) {
            my ($file, $reason) = @$case;
            my $r = run_perl(<<"EOF");
$drop
use Quor;
Quor->connect('quor:SQLite:dbname=$file', undef, undef, { PrintError => 0 }) and print "opened\\n";
print "\$Quor::errstr\\n";
EOF
            is $r->{out}, "$open '$file': $reason\n", "$file: $reason" or diag $r->{err};
        }
    }
};

subtest 'attributes' => sub {
    my $dbh = mem_dbh();
    like $dbh->{sqlite_version}, qr/^3\.\d+\.\d+/, 'sqlite_version';
    is $dbh->{Name}, ':memory:', 'Name is the data source';
    $dbh->{sqlite_busy_timeout} = 1234;
    is $dbh->{sqlite_busy_timeout}, 1234, 'busy timeout stored';
    for my $case ([ sqlite_busy_timeout => -1, qr/is not a number of milliseconds/ ],
                  [ sqlite_version => 1, qr/unrecognised or read-only attribute/ ],
                  [ sqlite_nonesuch => 1, qr/unrecognised or read-only attribute/ ]) {
        my ($key, $value, $message) = @$case;
        ok !eval { $dbh->{$key} = $value; 1 }, "storing $key = $value dies";
        like $@, $message, "... $key";
    }
    $dbh->{RaiseError} = 1;
    ok $dbh->{RaiseError}, 'standard attributes reach the core';
    ok !$dbh->{sqlite_in_transaction}, 'no transaction open';
    ok grep({ $_ eq 'SQLite' } Quor->available_drivers), 'listed among the available drivers';
};

subtest 'disconnect and destroy' => sub {
    my $drh = Quor->install_driver('SQLite');
    my $kids = $drh->{Kids};
    my $dbh = mem_dbh();
    is $drh->{Kids}, $kids + 1, 'the driver counts the connection';
    ok $dbh->disconnect, 'disconnect';
    ok !$dbh->{Active}, 'inactive';
    is $dbh->ping, 0, 'ping fails quietly';
    ok !$dbh->err, '... without an error';
    ok $dbh->disconnect, 'a second disconnect is harmless';
    my ($warnings) = warnings_of(sub { my $other = mem_dbh(); $other->do('CREATE TABLE t (a)'); undef $other });
    is_deeply $warnings, [], 'a connected handle goes away quietly';
    undef $dbh;
    is $drh->{Kids}, $kids, 'and the driver no longer counts it';
};

done_testing;
