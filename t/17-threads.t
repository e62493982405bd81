use strict;
use warnings;
use Test::More;
use Config;
use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest qw(run_perl);

plan skip_all => 'this perl has no ithreads' unless $Config{useithreads};

# Each scene runs in a perl of its own: a thread that corrupts the parent's
# handles takes the whole process with it, and the child's stderr is where
# perl reports scalars freed twice or leaked.

my $prelude = <<'PERL';
use strict; use warnings; use threads; use Quor;
$| = 1;
my $dbh = Quor->connect('quor:SQLite::memory:', undef, undef, { RaiseError => 1, PrintError => 0 });
$dbh->do('CREATE TABLE t (n INTEGER)');
$dbh->do('INSERT INTO t VALUES (?)', undef, $_) for 1 .. 20;
# The rows of a statement of the compiled test driver, counted.
sub count_rows {
    my ($x, $statement) = @_;
    my $sth = $x->prepare($statement);
    $sth->execute;
    my $n = 0;
    $n++ while $sth->fetch;
    return $n;
}
PERL

my @scenes = (
    [ 'a thread started while a statement is mid-fetch', <<'PERL', "5 15 20 20\n" ],
my $sth = $dbh->prepare('SELECT n FROM t ORDER BY n');
$sth->execute;
my @got;
push @got, $sth->fetch->[0] for 1 .. 5;
threads->create(sub { 1 })->join;
push @got, $sth->fetch->[0] for 1 .. 10;
threads->create(sub { 1 })->detach;
while (my $row = $sth->fetch) { push @got, $row->[0] }
my ($count) = $dbh->selectrow_array('SELECT count(*) FROM t');
print "$got[4] $got[14] $got[-1] $count\n";
PERL
    [ 'a thread with a connection of its own', <<'PERL', "thread 3 main 20\n" ],
my $got = threads->create(sub {
    my $own = Quor->connect('quor:SQLite::memory:', undef, undef, { RaiseError => 1 });
    $own->do('CREATE TABLE u (n INTEGER)');
    $own->do('INSERT INTO u VALUES (?)', undef, $_) for 1 .. 3;
    my ($n) = $own->selectrow_array('SELECT count(*) FROM u');
    $own->disconnect;
    return $n;
})->join;
my ($count) = $dbh->selectrow_array('SELECT count(*) FROM t');
print "thread $got main $count\n";
PERL
    [ 'a thread that touches the parent\'s handles', <<'PERL', "refused refused refused read 20\n" ],
my $sth = $dbh->prepare('SELECT n FROM t');
$sth->execute;
my $got = threads->create(sub {
    my @seen;
    for my $call (sub { $dbh->do('DELETE FROM t') }, sub { $sth->fetch }, sub { $dbh->{AutoCommit} = 0 }) {
        my $ok = eval { $call->(); 1 };
        push @seen, !$ok && $@ =~ /made in another thread.*connect again in this one/ ? 'refused' : "NOT REFUSED: $@";
    }
    my $name = $dbh->{Name};
    push @seen, defined $name && $name eq ':memory:' && defined $dbh->{RaiseError} ? 'read' : 'NOT READ';
    return "@seen";
})->join;
$sth->finish;
my ($count) = $dbh->selectrow_array('SELECT count(*) FROM t');
print "$got $count\n";
PERL
    [ 'a thread whose copies are destroyed when it ends', <<'PERL', "20 20 1 0\n" ],
my $sth = $dbh->prepare('SELECT n FROM t');
$sth->execute;
$sth->fetch;
threads->create(sub { undef $sth; undef $dbh; return })->join;
threads->create(sub { return })->join;     # copies freed at the thread's own teardown
my @rows = @{ $sth->fetchall_arrayref };
my ($count) = $dbh->selectrow_array('SELECT count(*) FROM t');
print scalar(@rows) + 1, " $count $dbh->{Kids} ";
undef $sth;
print "$dbh->{ActiveKids}\n";
PERL
    [ 'a thread that loads a driver its parent never loaded', <<'PERL', "thread 7 main 20\n" ],
my $got = threads->create(sub {
    return count_rows(Quor->connect('quor:XSTest:', undef, undef, { RaiseError => 1 }), 'ROWS 7');
})->join;
my ($count) = $dbh->selectrow_array('SELECT count(*) FROM t');
print "thread $got main $count\n";
PERL
    [ 'the compiled test driver, loaded by the parent, in a thread', <<'PERL', "thread 7 main 4\n" ],
my $x = Quor->connect('quor:XSTest:', undef, undef, { RaiseError => 1 });
my $sth = $x->prepare('ROWS 4');
$sth->execute;
$sth->fetch;
my $got = threads->create(sub {
    return count_rows(Quor->connect('quor:XSTest:', undef, undef, { RaiseError => 1 }), 'ROWS 7');
})->join;
my $n = 1;
$n++ while $sth->fetch;
print "thread $got main $n\n";
PERL
    [ 'a driver handle of its own in each thread', <<'PERL', "parent same, thread same new works, parent same\n" ],
my $parent = Quord::SQLite->driver;
my @seen = ('parent', $parent == Quor->install_driver('SQLite') ? 'same' : 'NOT SAME');
push @seen, threads->create({ context => 'list' }, sub {
    my $drh = Quord::SQLite->driver;
    my $works = eval { $drh->connect(':memory:')->selectrow_array('SELECT 1') };
    return ($drh == Quor->install_driver('SQLite') && $drh == Quord::SQLite->driver ? 'same' : 'NOT SAME',
            $drh != $parent ? 'new' : 'THE PARENT\'S', $works ? 'works' : "FAILS: $@");
})->join;
push @seen, 'parent', Quord::SQLite->driver == $parent && $dbh->ping ? 'same' : 'CHANGED';
print "$seen[0] $seen[1], thread @seen[2 .. 4], @seen[5, 6]\n";
PERL
    [ 'threads started from a thread, each with its own handles', <<'PERL', "3 3 0 20\n" ],
sub work {
    my ($depth) = @_;
    my $own = Quor->connect('quor:SQLite::memory:', undef, undef, { RaiseError => 1 });
    $own->do('CREATE TABLE u (n INTEGER)');
    $own->do('INSERT INTO u VALUES (1)');
    my $inner = $depth ? threads->create(\&work, $depth - 1)->join : 0;
    my ($n) = $own->selectrow_array('SELECT count(*) FROM u');
    # The last handle and the error variables are this thread's own.
    my $lasth_ok = $Quor::lasth && !defined $Quor::err;
    return $inner + $n + ($lasth_ok ? 0 : 100);
}
my $sth = $dbh->prepare('SELECT n FROM t');
$sth->execute;
my $got = threads->create(\&work, 2)->join;
my $again = threads->create(\&work, 2)->join;
my $bad = eval { $dbh->do('SELECT nosuch FROM t'); 1 } ? 1 : 0;
my ($count) = $dbh->selectrow_array('SELECT count(*) FROM t');
print "$got $again $bad $count\n";
PERL
    # The parent replaces an installed method (freeing its record) after
    # the thread is made and before the thread's first call of it.  On a
    # plain build the freed record reads back harmlessly: valgrind below
    # is what sees a read of it.
    [ 'a method the parent re-installs before the thread first calls it', <<'PERL', "probe probe\n" ],
use threads::shared;
sub Quord::SQLite::db::quor_probe { 'probe' }
Quor::_install_method('Quor::common', 'Quor::db::quor_probe', 'scene', {});
my $ready :shared = 0;
my $thread = threads->create(sub {
    { lock $ready; cond_wait $ready until $ready }
    my $own = Quor->connect('quor:SQLite::memory:', undef, undef, { RaiseError => 1 });
    return $own->quor_probe;
});
{
    no warnings 'redefine';
    Quor::_install_method('Quor::common', 'Quor::db::quor_probe', 'scene', {}) for 1 .. 3;
}
{ lock $ready; $ready = 1; cond_signal $ready }
print $thread->join, ' ', $dbh->quor_probe, "\n";
PERL
    # A thread started from inside a HandleError callback, or from inside a
    # call the handle's own trace level raised, starts with neither: its
    # own handler runs, and its calls trace at its own level.
    [ 'a thread started inside a HandleError callback', <<'PERL', "parent 1, thread 1\n" ],
my ($parent_calls, $thread) = (0, '');
$dbh->{HandleError} = sub {
    $parent_calls++;
    $thread = threads->create(sub {
        my $calls = 0;
        my $own = Quor->connect('quor:SQLite::memory:', undef, undef,
                                { RaiseError => 0, PrintError => 1, HandleError => sub { $calls++; 1 } });
        $own->do('SELECT nosuch');
        return $calls;
    })->join;
    return 0;
};
eval { $dbh->do('SELECT nosuch FROM t') };
print "parent $parent_calls, thread $thread\n";
PERL
    # The parent's driver writes its own lines at the raised level too.
    [ 'a thread started inside a call traced at its handle\'s level', <<'PERL', "parent traced, thread 0 bytes\n" ],
use File::Temp ();
# A name, not a File::Temp object: the thread's copy of an object would
# remove the file when the thread ends.
my $file = File::Temp::tempdir(CLEANUP => 1) . '/trace';
Quor->trace(0, $file);
my $thread;
$dbh->{HandleError} = sub {
    $thread = threads->create(sub {
        my $own = Quor->connect('quor:SQLite::memory:', undef, undef, { RaiseError => 1 });
        my $before = -s $file;
        $own->do('SELECT 1');
        return (-s $file) - $before;
    })->join;
    return 0;
};
$dbh->trace(3);
eval { $dbh->do('SELECT nosuch FROM t') };
$dbh->trace(0);
Quor->trace(0, undef);
my $text = do { local (@ARGV, $/) = $file; <> };
print $text =~ /^    Quord::SQLite run SELECT nosuch FROM t$/m ? 'parent traced' : 'parent NOT TRACED',
      ", thread $thread bytes\n";
PERL
    # perl does not carry blessed objects back through join: what arrives is
    # undefined or a handle with its record missing or copied.  Whatever
    # arrives must refuse calls clearly and go away quietly.
    [ 'handles a joined thread returns are inert in the thread that joins', <<'PERL', qr/\A(?:(?:gone|refused) )+20\n\z/ ],
my @got;
my @returned = threads->create(sub {
    return (Quor->connect('quor:SQLite::memory:', undef, undef, { RaiseError => 1 }),
            Quor->connect('quor:XSTest:', undef, undef, { RaiseError => 1 }));
})->join;
for my $h (@returned) {
    if (!defined $h) { push @got, 'gone'; next }
    my $ok = eval { $h->prepare('ROWS 1'); 1 };
    eval { my $name = $h->{Name}; 1 } or $@ =~ /made in another thread/ or push @got, "unclear read: $@";
    push @got, !$ok && $@ =~ /made in another thread; connect again in this one/ ? 'refused' : "unclear: $@";
}
@returned = ();
my ($count) = $dbh->selectrow_array('SELECT count(*) FROM t');
print "@got $count\n";
PERL
);

for my $scene (@scenes) {
    my ($name, $code, $want) = @$scene;
    my $r = run_perl("$prelude\n$code");
    is $r->{exit}, 0, "$name: exit status";
    if (ref $want) { like $r->{out}, $want, "$name: what the parent sees" }
    else           { is $r->{out}, $want, "$name: what the parent sees" }
    is $r->{err}, '', "$name: nothing on stderr";
}

# The scenes again under valgrind's memcheck, where it is installed: a
# thread's read of a record its parent freed shows only there.
SKIP: {
    my $valgrind = grep { -x "$_/valgrind" } split /:/, $ENV{PATH} // '';
    skip 'valgrind is not installed (Debian: valgrind)', 1 unless $valgrind;
    my ($scene) = grep { $_->[0] =~ /re-installs/ } @scenes;
    my $r = QuorTest::run_perl_under(['valgrind', '-q', '--error-exitcode=9'], "$prelude\n$scene->[1]");
    my @invalid = $r->{err} =~ /^==\d+== (Invalid (?:read|write)[^\n]*)/mg;
    is_deeply \@invalid, [], "$scene->[0]: no invalid read or write under valgrind" or diag $r->{err};
}

done_testing;
