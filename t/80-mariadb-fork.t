use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest ();
use QuorMariaDBServer qw(mariadb_connect);

use File::Temp ();
use POSIX ();
use Test::More;
use Quor;

# A forked child shares the parent's socket: anything it sent there would
# land in the parent's session.  It must send nothing: neither when it
# exits (no rollback, no COM_QUIT) nor when it uses the handle.

my $dbh = mariadb_connect(RaiseError => 1);
$dbh->do('CREATE TABLE f (a INT) ENGINE=InnoDB');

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
    my $sth = $dbh->prepare('SELECT a FROM f');
    $sth->execute;
    child(sub { 1 });
    ok eval { $dbh->do('INSERT INTO f VALUES (2)'); $dbh->commit }, 'the transaction goes on in the parent';
    is eval { $dbh->selectrow_array('SELECT COUNT(*) FROM f') }, 2, 'and both rows are in';
    ok eval { $sth->execute }, 'the parent\'s statement still runs on the server';
};

subtest 'a child that uses the parent\'s handle' => sub {
    my $sth = $dbh->prepare('INSERT INTO f VALUES (?)');
    my $errors = File::Temp->new;
    child(sub {
        my $err = eval { $sth->execute(100); 1 } ? 'no error' : $@;
        $err .= eval { $dbh->do('INSERT INTO f VALUES (101)'); 1 } ? ' / no error' : " / $@";
        print {$errors} $err;
        close $errors;
        POSIX::_exit(0);
    });
    my $said = do { local (@ARGV, $/) = ("$errors"); <> };
    like $said, qr/made in process \d+.* \/ .*made in process \d+/s, 'both calls die in the child';
    is $dbh->selectrow_array('SELECT COUNT(*) FROM f WHERE a >= 100'), 0, 'and nothing reached the server';
    is $dbh->selectrow_array('SELECT 5'), 5, 'the parent\'s connection is in step';
};

subtest 'a child connects anew' => sub {
    my $errors = File::Temp->new;
    child(sub {
        my $own = mariadb_connect();
        print {$errors} $own ? $own->selectrow_array('SELECT 6') : $Quor::errstr;
        close $errors;
        POSIX::_exit(0);
    });
    is do { local (@ARGV, $/) = ("$errors"); <> }, 6, 'and works';
};

done_testing;
