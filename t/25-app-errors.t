use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest ();

use Test::More;

use Quor;

my $FILE = __FILE__;

# A driver in a few lines that knows nothing of HandleError or
# ShowErrorStatement: its one method fails.
package Bare::dr { our @ISA = ('Quord::_::dr'); our $imp_data_size = 0 }
package Bare::db {
    our @ISA = ('Quord::_::db'); our $imp_data_size = 0;
    sub bare_fail { Quor::set_err($_[0], 7, 'bare failure', 'HY000'); return 'result' }
}
our $bare_drh = Quor::_new_drh('Bare::dr', {});

sub connections {
    my (%attr) = @_;
    my %attrs = (RaiseError => 1, PrintError => 0, %attr);
    my $array = Quor->connect('quor:Array:', undef, undef, \%attrs);
    my $sqlite = Quor->connect('quor:SQLite:dbname=:memory:', undef, undef, \%attrs);
    my $bare = Quor::_new_dbh($bare_drh);
    $bare->{$_} = $attrs{$_} for sort keys %attrs;
    return (Array => [$array, sub { $array->prepare('SELECT nope FROM nowhere') }],
            SQLite => [$sqlite, sub { $sqlite->prepare('SELECT nope FROM nowhere') }],
            bare => [$bare, sub { $bare->func('bare_fail') }]);
}

# Runs $code; returns (die message or undef, [warnings]).
sub outcome {
    my ($code) = @_;
    my @warnings;
    local $SIG{__WARN__} = sub { push @warnings, $_[0] };
    my $error = eval { $code->(); 1 } ? undef : $@;
    return ($error, \@warnings);
}

subtest 'HandleError on every driver' => sub {
    my @seen;
    my %c = connections(HandleError => sub { push @seen, [@_]; return 1 });
    for my $name (sort keys %c) {
        my ($dbh, $fail) = @{ $c{$name} };
        @seen = ();
        my ($error, $warnings) = outcome($fail);
        is $error, undef, "$name: a true return stops RaiseError";
        is scalar @seen, 1, "$name: called once";
        like $seen[0][0], qr/ failed: /, "$name: with the message";
        is $seen[0][1], $dbh, "$name: the handle the application called";
        is_deeply $warnings, [], "$name: nothing printed";
    }

    my %p = connections(RaiseError => 0, PrintError => 1, HandleError => sub { $_[0] = "changed: $_[0]"; 0 });
    for my $name (sort keys %p) {
        my ($error, $warnings) = outcome($p{$name}[1]);
        is $error, undef, "$name: PrintError only";
        like $warnings->[0], qr/\Achanged: .* failed: .* at \Q$FILE\E line \d+\.\n\z/,
             "$name: a false return lets the rewritten message through";
    }
};

subtest 'what HandleError sees and may change' => sub {
    my %c = connections();
    my $dbh = $c{bare}[0];
    my $first;
    $dbh->{HandleError} = sub { $first = $_[2]; $_[2] = 'replaced'; 1 };
    is scalar $dbh->func('bare_fail'), 'replaced', 'a true return hands back what it left in $_[2]';
    is $first, 'result', 'the first value the method returned';
    is $dbh->err, 7, 'the error stays recorded';
    $dbh->{HandleError} = sub { my @big = (1) x 200_000; $_[2] = scalar @big; 1 };
    is scalar $dbh->func('bare_fail'), 200_000, 'also from a callback that makes the stack grow';

    my $sqlite = $c{SQLite}[0];
    my $calls = 0;
    $sqlite->{HandleError} = sub { ++$calls; $_[1]->prepare('also bad'); 0 };
    my ($error) = outcome(sub { $sqlite->prepare('bad') });
    is $calls, 1, 'an error inside the callback is not handed to it again';
    like $error, qr/prepare failed: .*syntax error/, 'which reports in the ordinary way';

    $sqlite->{HandleError} = sub { die "from the callback\n" };
    ($error) = outcome(sub { $sqlite->prepare('bad') });
    is $error, "from the callback\n", 'a callback that dies';

    $sqlite->{HandleError} = undef;
    ($error) = outcome(sub { $sqlite->prepare('bad') });
    like $error, qr/prepare failed/, 'undef switches it off';
    ($error) = outcome(sub { $sqlite->{HandleError} = 'not code' });
    like $error, qr/->\{HandleError\}: not a code reference at \Q$FILE\E line/, 'only code is taken';

    my $sth = do {
        local $sqlite->{HandleError} = sub { 1 };
        is ref $sqlite->{HandleError}, 'CODE', 'local works';
        $sqlite->prepare('SELECT 1');
    };
    is $sqlite->{HandleError}, undef, 'and puts back what was there';
    is ref $sth->{HandleError}, 'CODE', 'a statement takes its database handle\'s callback';

    my @got;
    my $failed = Quor->connect('quor:SQLite:dbname=/nonexistent/dir/x.db', undef, undef,
                               { RaiseError => 1, HandleError => sub { @got = @_; 1 } });
    is $failed, undef, 'a failed connect';
    like $got[0], qr/connect to driver SQLite failed: unable to open/, '... goes through HandleError too';
    is $got[1], Quor->install_driver('SQLite'), '... with the driver handle';
};

subtest 'ShowErrorStatement and ParamValues' => sub {
    my $dbh = Quor->connect('quor:SQLite:dbname=:memory:', undef, undef,
                            { RaiseError => 1, PrintError => 0, ShowErrorStatement => 1 });
    $dbh->do('CREATE TABLE t (a INTEGER PRIMARY KEY, b)');
    my $sth = $dbh->prepare('INSERT INTO t VALUES (?, ?)');
    is_deeply $sth->{ParamValues}, {}, 'nothing bound yet';
    $sth->execute(1, 'x');
    is_deeply $sth->{ParamValues}, { 1 => 1, 2 => 'x' }, 'execute records its values';
    my ($error) = outcome(sub { $sth->execute(1, "it's") });
    like $error, qr/UNIQUE constraint failed: t\.a \[for Statement "INSERT INTO t VALUES \(\?, \?\)" with ParamValues: 1=1, 2='it's'\] at \Q$FILE\E line/,
         'the statement and its values are appended';
    $sth->bind_param(2, undef);
    $sth->bind_param(1, 10);
    is_deeply $sth->{ParamValues}, { 1 => 10, 2 => undef }, 'bind_param records one at a time';
    my $big = 'x' x 100_000;
    $sth->execute(2, $big);
    is $dbh->selectrow_array('SELECT length(b) FROM t WHERE a = 2'), 100_000, 'the driver still gets the values';
    is length $big, 100_000, 'and the caller keeps them';

    ($error) = outcome(sub { $dbh->do('INSERT INTO nowhere VALUES (1)') });
    like $error, qr/no such table: nowhere \[for Statement "INSERT INTO nowhere VALUES \(1\)"\]/,
         'a database handle shows the statement it last prepared';

    $dbh->{ShowErrorStatement} = 0;
    ($error) = outcome(sub { $dbh->do('INSERT INTO nowhere VALUES (1)') });
    unlike $error, qr/\[for Statement/, 'off: not shown';
    is $dbh->{ShowErrorStatement}, 0, 'and reads back';
};

subtest 'read-only attributes' => sub {
    my $dbh = Quor->connect('quor:Array:', undef, undef, { RaiseError => 1 });
    $dbh->do('CREATE TABLE t (a)');
    my $sth = $dbh->prepare('SELECT a FROM t');
    for my $case ([$dbh, 'Active'], [$dbh, 'Kids'], [$dbh, 'Statement'], [$dbh, 'Driver'], [$sth, 'NAME'],
                  [$sth, 'ParamValues'], [$sth, 'Statement'], [$dbh, 'Errstr']) {
        my ($h, $key) = @$case;
        my ($error) = outcome(sub { $h->{$key} = 1 });
        like $error, qr/\ACan't set Quor::\w\w=HASH\(0x\w+\)->\{$key\}: read-only attribute at \Q$FILE\E line \d+\.\n\z/,
             "$key is read-only";
    }
    ok $dbh->{Active}, 'Active is unchanged';
    is $sth->{Statement}, 'SELECT a FROM t', 'Statement is unchanged';
};

# Each error or warning the application causes names its own line, also
# where Quor's or a driver's Perl code is what reports it.
subtest "messages name the caller's line" => sub {
    my $dbh = Quor->connect('quor:Array:', undef, undef, { RaiseError => 1, PrintError => 0 });
    $dbh->do('CREATE TABLE t (a)');
    my $sth = $dbh->prepare('SELECT a FROM t');
    my $sq = Quor->connect('quor:SQLite:dbname=:memory:', undef, undef, { RaiseError => 0, PrintError => 1 });
    my @cases = (
        [ 'connect with an unknown attribute', sub { Quor->connect('quor:Array:', undef, undef, { Bogus => 1 }) } ],
        [ 'unknown statement attribute', sub { my $x = $sth->{Bogus} } ],
        [ 'bind_columns with too few', sub { $sth->execute; $sth->bind_columns(\my $a, \my $b) } ],
        [ 'local on a refused name', sub { local $dbh->{Bogus} = 1 } ],
        [ 'commit with AutoCommit on', sub { $dbh->commit }, 'warn' ],
        [ 'prepare_cached still active', sub {
            $dbh->do('INSERT INTO t VALUES (1)') for 1 .. 2;
            my $s = $dbh->prepare_cached('SELECT a FROM t'); $s->execute; $s->fetch;
            $dbh->prepare_cached('SELECT a FROM t') }, 'warn' ],
        [ 'PrintError through a wrapper', sub { $sq->disconnect; $sq->commit }, 'warn' ],
        [ 'usage of a dispatched method', sub { $dbh->ping(1) } ],
        [ 'a dispatched call inside Quor', sub { $dbh->selectall_hashref('SELECT a FROM t', 'zz') } ],
    );
    for my $case (@cases) {
        my ($name, $code, $warn) = @$case;
        my $line = __LINE__ + 1;
        my ($error, $warnings) = outcome($code);
        my $message = $warn ? $warnings->[0] : $error;
        like $message // '', qr/ at \Q$FILE\E line \d+\.$/m, "$name: this file";
        unlike $message // '', qr/\.pm line/, "$name: no line of Quor's own";
    }
};

done_testing;
