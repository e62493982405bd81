use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest ();
use QuorPgServer qw(pg_connect);

use File::Temp ();
use POSIX ();
use Test::More;
use Quor;

# A forked child shares the parent's socket: anything it sent there would
# land in the parent's session.  It must send nothing: neither when it
# exits (no rollback, no goodbye) nor when it uses the handle.

my $dbh = pg_connect(RaiseError => 1);
$dbh->do('CREATE TABLE f (a int)');

sub child {
    my ($code) = @_;
    my $pid = fork // die "fork: $!";
    if (!$pid) {
        my $status = eval { $code->(); 1 } ? 0 : 3;
        exit $status;     # a normal exit: global destruction runs in the child
    }
    waitpid $pid, 0;
    return $? >> 8;
}

subtest 'a child that exits while the parent holds an open transaction' => sub {
    $dbh->begin_work;
    $dbh->do('INSERT INTO f VALUES (1)');
    child(sub { 1 });
    ok eval { $dbh->do('INSERT INTO f VALUES (2)'); $dbh->commit }, 'the transaction goes on in the parent';
    is eval { $dbh->selectrow_array('SELECT count(*) FROM f') }, 2, 'and both rows are in';
};

subtest 'a child that uses the parent\'s handle' => sub {
    my $fresh = pg_connect(RaiseError => 1);
    my $sth = $fresh->prepare('INSERT INTO f VALUES (?)');
    my $errors = File::Temp->new;
    my $status = child(sub {
        my $err = eval { $sth->execute(100); 1 } ? 'no error' : $@;
        $err .= eval { $fresh->do('INSERT INTO f VALUES (101)'); 1 } ? ' / no error' : " / $@";
        print {$errors} $err;
        close $errors;
        POSIX::_exit(0);
    });
    my $text = do { local (@ARGV, $/) = ($errors->filename); <> } // '';
    unlike $text, qr/no error/, 'each use fails with an error';
    is eval { $fresh->selectrow_array('SELECT count(*) FROM f WHERE a >= 100') }, 0, 'nothing reached the server';
    ok eval { $fresh->ping }, 'the parent\'s connection still answers';
};

done_testing;
