use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest qw(run_perl);
use QuorSQLite qw(temp_db_file);

# Each scene runs in a perl of its own: what goes wrong here takes the whole
# process with it, and the child's stderr is where perl reports scalars
# freed twice.

my $file = temp_db_file();

my $prelude = <<'PERL';
use strict; use warnings; use Quor; use POSIX ();
my $dbh = Quor->connect("quor:SQLite:dbname=$file", undef, undef, { RaiseError => 1, PrintError => 0 });
$dbh->do('CREATE TABLE IF NOT EXISTS t (n INTEGER)');
$dbh->do('DELETE FROM t');
sub child (&) {
    my ($code) = @_;
    my $pid = fork // die "fork: $!";
    if (!$pid) { $code->(); exit 0 }
    waitpid $pid, 0;
    return $? >> 8;
}
sub check {
    my ($rows) = $dbh->selectrow_array('SELECT count(*) FROM t');
    my ($ok) = $dbh->selectrow_array('PRAGMA integrity_check');
    print "rows=$rows integrity=$ok\n";
}
PERL

my @scenes = (
    [ 'a child that exits leaves the open transaction to the parent', <<'PERL', qr/\Achild=0\nrows=50 integrity=ok\n\z/ ],
$dbh->begin_work;
my $ins = $dbh->prepare('INSERT INTO t VALUES (?)');
$ins->execute($_) for 1 .. 50;
my $sel = $dbh->prepare('SELECT n FROM t ORDER BY n');
$sel->execute;
$sel->fetch;                        # a statement mid-fetch in the parent
print 'child=', child { }, "\n";    # plain exit: global destruction of every copy
$sel->finish;
$dbh->commit;
check();
PERL
    [ 'a child that drops its copies explicitly', <<'PERL', qr/\Achild=0\nrows=10 integrity=ok\n\z/ ],
$dbh->begin_work;
$dbh->do('INSERT INTO t VALUES (?)', undef, $_) for 1 .. 10;
print 'child=', child { undef $dbh; 1 }, "\n";
$dbh->commit;
check();
PERL
    [ 'a child that uses the handle gets a clear error', <<'PERL', qr/\Achild=0\nrows=3 integrity=ok\n\z/ ],
$dbh->begin_work;
$dbh->do('INSERT INTO t VALUES (?)', undef, $_) for 1 .. 3;
my $parent = $$;
print 'child=', child {
    my $ok = eval { $dbh->do('INSERT INTO t VALUES (99)'); 1 };
    exit 3 if $ok;
    exit 4 unless $@ =~ /made in process $parent\b.*connect again/;
    eval { $dbh->rollback; 1 } and exit 5;
}, "\n";
$dbh->commit;
check();
PERL
    [ 'a child with a connection of its own', <<'PERL', qr/\Achild=0\nrows=6 integrity=ok\n\z/ ],
$dbh->do('INSERT INTO t VALUES (?)', undef, $_) for 1 .. 5;
print 'child=', child {
    my $own = Quor->connect("quor:SQLite:dbname=$file", undef, undef, { RaiseError => 1 });
    $own->do('INSERT INTO t VALUES (6)');
    $own->disconnect;
}, "\n";
check();
PERL
    [ 'disconnecting before the fork still works', <<'PERL', qr/\Achild=0\nrows=2 integrity=ok\n\z/ ],
$dbh->do('INSERT INTO t VALUES (?)', undef, $_) for 1 .. 2;
$dbh->disconnect;
print 'child=', child { }, "\n";
$dbh = Quor->connect("quor:SQLite:dbname=$file", undef, undef, { RaiseError => 1 });
check();
PERL
);

for my $scene (@scenes) {
    my ($name, $code, $want) = @$scene;
    my $r = run_perl("my \$file = q{$file};\n$prelude\n$code");
    is $r->{exit}, 0, "$name: exit status" or diag $r->{err};
    like $r->{out}, $want, "$name: the parent's data";
    is $r->{err}, '', "$name: nothing on stderr";
}

done_testing;
