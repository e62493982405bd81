package QuorForkScenes;

# What a forked child does with its parent's connection, one table of
# scenes for every driver that talks to a server:
#     fork_scenes($connect, $create_table);
# $connect->(%attr) gives a new connection; $create_table makes the table
# f (a INT) the scenes write to.  A child shares the parent's socket:
# anything it sent there would land in the parent's session.  It must send
# nothing, neither when it exits (no rollback, no goodbye) nor when it uses
# the handle; a connection of its own works.

use strict;
use warnings;

use File::Temp ();
use POSIX ();
use Test::More;
use Exporter 'import';

our @EXPORT_OK = qw(fork_scenes);

# Runs $code in a child that exits normally (global destruction runs
# there); its exit status.
sub child {
    my ($code) = @_;
    my $pid = fork // die "fork: $!";
    if (!$pid) {
        my $status = eval { $code->(); 1 } ? 0 : 3;
        exit $status;
    }
    waitpid $pid, 0;
    return $? >> 8;
}

# What the child wrote to $file.
sub said { my ($file) = @_; return do { local (@ARGV, $/) = ("$file"); <> } // '' }

# [name, scene (the parent's connection, $connect)]
my @scenes = (
    ['a child that exits while the parent holds an open transaction' => sub {
        my ($dbh) = @_;
        $dbh->begin_work;
        $dbh->do('INSERT INTO f VALUES (1)');
        my $sth = $dbh->prepare('SELECT a FROM f');
        $sth->execute;
        child(sub { 1 });
        ok eval { $dbh->do('INSERT INTO f VALUES (2)'); $dbh->commit }, 'the transaction goes on in the parent';
        is eval { $dbh->selectrow_array('SELECT COUNT(*) FROM f') }, 2, 'and both rows are in';
        ok eval { $sth->execute }, 'the parent\'s statement still runs on the server';
    }],
    ['a child that uses the parent\'s handle' => sub {
        my ($dbh, $connect) = @_;
        for my $parent ($dbh, $connect->(RaiseError => 1)) {
            my $sth = $parent->prepare('INSERT INTO f VALUES (?)');
            my $errors = File::Temp->new;
            child(sub {
                my $err = eval { $sth->execute(100); 1 } ? 'no error' : $@;
                $err .= eval { $parent->do('INSERT INTO f VALUES (101)'); 1 } ? ' / no error' : " / $@";
                print {$errors} $err;
                close $errors;
                POSIX::_exit(0);
            });
            my $text = said($errors);
            unlike $text, qr/no error/, 'each use fails with an error';
            like $text, qr/made in process \d+.* \/ .*made in process \d+/s, '... both die in the child';
            is eval { $parent->selectrow_array('SELECT COUNT(*) FROM f WHERE a >= 100') }, 0,
                'nothing reached the server';
            ok eval { $parent->ping }, 'the parent\'s connection still answers';
            is eval { $parent->selectrow_array('SELECT 5') }, 5, '... and is in step';
        }
    }],
    ['a child connects anew' => sub {
        my ($dbh, $connect) = @_;
        my $errors = File::Temp->new;
        child(sub {
            my $own = $connect->();
            print {$errors} $own ? $own->selectrow_array('SELECT 6') : $Quor::errstr;
            close $errors;
            POSIX::_exit(0);
        });
        is said($errors), 6, 'and works';
    }],
);

sub fork_scenes {
    my ($connect, $create_table) = @_;
    my $dbh = $connect->(RaiseError => 1);
    $dbh->do($create_table);
    for my $scene (@scenes) {
        my ($name, $code) = @$scene;
        subtest $name => sub { $code->($dbh, $connect) };
    }
    done_testing;
}

1;
