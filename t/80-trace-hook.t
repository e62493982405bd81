use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest qw(capture_stderr);

use File::Temp ();
use Test::More;
use Quor;
use Quord::Array;

my $dbh = Quor->connect('quor:Array:', undef, undef, { RaiseError => 1 });
$dbh->do('CREATE TABLE t (a)');
my $dir = File::Temp->newdir;

subtest 'the module-wide trace to a code reference' => sub {
    my @calls;
    Quor->trace(1, sub { push @calls, [@_] });
    $dbh->do('INSERT INTO t VALUES (1)');
    Quor->trace(0);
    ok @calls > 2, 'lines were delivered';
    is scalar(grep { @$_ != 2 } @calls), 0, 'each call gets the line and the level';
    is scalar(grep { $_->[0] =~ /\n/ } @calls), 0, 'one line per call, without its newline';
    my ($do) = grep { $_->[0] =~ /<- do=/ } @calls;
    ok $do, 'the return line of do is among them';
    is $do->[1], 1, 'written at level 1';
};

subtest 'a handle trace to a code reference, and trace_msg' => sub {
    my @calls;
    $dbh->trace(2, sub { push @calls, [@_] });
    $dbh->do('INSERT INTO t VALUES (2)');
    $dbh->trace(0);
    # Not dispatched, so that no trace line of the call comes in between.
    Quor->trace(1, sub { push @calls, [@_] });
    Quord::_::common::trace_msg('Quor', 'a partial ');
    Quord::_::common::trace_msg('Quor', "line\ntwo lines\n");
    Quor->trace(0);
    ok scalar(grep { $_->[0] =~ /-> do / && $_->[1] == 2 } @calls), 'call lines at level 2';
    is_deeply [map { $_->[0] } grep { $_->[0] =~ /\A(?:a partial|line|two lines)/ } @calls], ['a partial line', 'two lines'],
        'a line written in pieces is one call; two lines are two';
};

subtest 'a hook that uses Quor or dies' => sub {
    my ($calls, $inner) = (0, 0);
    Quor->trace(1, sub {
        ++$calls;
        my $n = @{ $dbh->selectall_arrayref('SELECT a FROM t') };      # traced, but not delivered
        ++$inner if $_[0] =~ /selectall_arrayref/;
        die "hook failed\n" if $_[0] =~ /<- do=/;
    });
    my $after;
    my ($stderr) = capture_stderr(sub {
        $@ = 'the application\'s own';
        $dbh->do('INSERT INTO t VALUES (3)');
        $after = $@;
    });
    Quor->trace(0);
    ok $calls > 0 && $calls < 20, "no recursion ($calls calls)";
    is $inner, 0, 'lines written while the hook runs are not delivered';
    is $after, 'the application\'s own', 'a hook that dies leaves $@ alone';
    like $stderr, qr/\AQuor trace hook failed: hook failed\n\z/, 'and its error is reported on standard error';
    is @{ $dbh->selectall_arrayref('SELECT a FROM t') }, 3, 'the traced calls all took place';
};

subtest 'changing the destination lets the hook go' => sub {
    our $gone = 0;
    {
        package Guard;
        sub DESTROY { ++$main::gone }
    }
    my @second;
    {
        my $guard = bless {}, 'Guard';
        my @first;
        Quor->trace(1, sub { push @first, $_[0]; $guard if 0 });
    }
    $dbh->do('INSERT INTO t VALUES (4)');
    is $gone, 0, 'the hook holds its code';
    Quor->trace(1, sub { push @second, $_[0] });
    is $gone, 1, 'another hook releases it';
    $dbh->do('INSERT INTO t VALUES (5)');
    ok scalar(grep { /<- do=/ } @second), 'and takes the lines';

    # A hook that changes the destination from inside goes at the next change.
    my $file = "$dir/trace.txt";
    my @third;
    Quor->trace(1, sub { push @third, $_[0]; Quor->trace(1, $file) if $_[0] =~ /<- do=/ });
    $dbh->do('INSERT INTO t VALUES (6)');
    $dbh->do('INSERT INTO t VALUES (7)');
    Quor->trace(0);
    is scalar(grep { /<- do=/ } @third), 1, 'the hook saw lines up to its change';
    open my $fh, '<', $file or die "$file: $!";
    like do { local $/; <$fh> }, qr/<- do= .* line \d+\.\n/, 'the file the rest';
};

done_testing;
