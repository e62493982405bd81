use strict;
use warnings;

# A runaway statement can be stopped: by a time limit, by sqlite_interrupt
# from a signal handler, or by a signal handler that dies.

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorSQLite qw(mem_dbh);
use QuorTest qw(run_perl);

use Test::More;
use Time::HiRes ();
use Quor;

my $runaway = 'WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r) SELECT count(*) FROM r';

# Runs the runaway query with $setup in effect; returns execute's result,
# what it died with, and the seconds it took.  An alarm at 20 s guards the
# test itself should nothing stop the query.
sub run_runaway {
    my ($dbh, $setup) = @_;
    my $sth = $dbh->prepare($runaway);
    my $t0 = Time::HiRes::time();
    my ($rc, $died);
    {
        local $SIG{ALRM};
        $setup->($dbh);
        $rc = eval { $sth->execute };
        $died = $@;
        alarm 0;
    }
    return ($rc, $died, Time::HiRes::time() - $t0);
}

my @cases = (
    [ 'sqlite_timeout', sub { $_[0]->{sqlite_timeout} = 200 },
      qr/ran longer than sqlite_timeout: 200 ms/, '' ],
    [ 'sqlite_interrupt from an alarm handler',
      sub { my $dbh = $_[0]; $SIG{ALRM} = sub { $dbh->func('sqlite_interrupt') }; alarm 1 },
      qr/^statement interrupted$/, '' ],
    [ 'an alarm handler that dies',
      sub { $SIG{ALRM} = sub { die "too slow\n" }; alarm 1 },
      qr/^statement interrupted$/, "too slow\n" ],
);
for my $case (@cases) {
    my ($name, $setup, $errstr, $died_with) = @$case;
    my $dbh = mem_dbh();
    my ($rc, $died, $took) = run_runaway($dbh, $setup);
    ok !$rc, "$name: execute fails";
    is $died, $died_with, "$name: dies with " . ($died_with ? 'the handler\'s error' : 'nothing');
    ok $took < 15, "$name: stopped (after ${\ sprintf '%.1f', $took } s)";
    like $dbh->errstr, $errstr, "$name: says so";
    is $dbh->state, '57014', "$name: SQLSTATE 57014";
    $dbh->{sqlite_timeout} = 0;
    is_deeply $dbh->selectrow_arrayref('SELECT 41 + 1'), [42], "$name: the connection goes on";
}

# The progress handler that runs signal handlers inside a step is there
# only while something needs it; these need it without a handler in %SIG
# when the run starts.
subtest 'signal handlers set once the statement runs' => sub {
    my $dbh = mem_dbh();
    $dbh->func('arm', 0, sub { $SIG{ALRM} = sub { die "armed inside\n" }; alarm 1; 1 }, 'sqlite_create_function');
    my $sth = $dbh->prepare('WITH RECURSIVE r(i) AS (SELECT arm() UNION ALL SELECT i + 1 FROM r WHERE i < 20000000) SELECT count(*) FROM r');
    my ($rc, $died);
    {
        local $SIG{ALRM};
        $rc = eval { $sth->execute };
        $died = $@;
        alarm 0;
    }
    ok !$rc, 'a handler a SQL function set inside the step stops it';
    is $died, "armed inside\n", 'with its error';
    like $dbh->errstr, qr/^statement interrupted$/, 'inside the step, not once it had run to its end';

    # No handler when this run starts; one set between runs is in force
    # for the next.
    my $plain = mem_dbh();
    is_deeply $plain->selectrow_arrayref('SELECT 1'), [1], 'a run with no signal handler';
    my ($rc2, $died2) = run_runaway($plain, sub { $SIG{ALRM} = sub { die "later\n" }; alarm 1 });
    ok !$rc2, 'a handler set after that run stops the next';
    is $died2, "later\n", 'with its error';
    is_deeply $plain->selectrow_arrayref('SELECT 2'), [2], 'and runs go on once it is gone';
};

subtest 'a signal handler may not use the running connection' => sub {
    my $dbh = mem_dbh();
    my $other = $dbh->prepare('SELECT 2');
    my $busy = $dbh->prepare('SELECT 3');
    $busy->execute;
    my @inside;
    my ($rc) = run_runaway($dbh, sub {
        my $dbh = $_[0];
        $SIG{ALRM} = sub {
            push @inside, [ 'prepare', $dbh->prepare('SELECT 1') ];
            push @inside, [ 'commit', $dbh->commit ];
            push @inside, [ 'finish', $busy->finish ];
            push @inside, [ 'errstr', $dbh->errstr ];
            push @inside, [ 'state', $dbh->state ];
            undef $other;       # its statement is finalized once SQLite has returned
            $dbh->func('sqlite_interrupt');
        };
        alarm 1;
    });
    ok !$rc, 'the query stopped';
    is_deeply [ map { $_->[0] } grep { $_->[1] } @inside[0 .. 2] ], [], 'prepare, commit and finish were refused';
    like $inside[3][1], qr/connection is busy: this call came from Perl code/, 'saying why';
    is $inside[4][1], 'HY010', 'as a sequence error';
    ok $dbh->ping, 'and the connection is still open';
    is_deeply $busy->fetch, [3], 'the statement finish was refused for still has its row';
};

subtest 'a signal handler that disconnects: the step stops, then the connection closes' => sub {
    my $dbh = mem_dbh();
    my $disconnected;
    my ($rc) = run_runaway($dbh, sub {
        my $dbh = $_[0];
        $SIG{ALRM} = sub { $disconnected = $dbh->disconnect };
        alarm 1;
    });
    ok $disconnected, 'disconnect inside is accepted';
    ok !$rc, 'the running statement stops';
    is $dbh->state, '08003', 'and fails as disconnected';
    ok !$dbh->ping, 'the connection is closed once SQLite has returned';
    ok !$dbh->{Active}, 'and the handle is not Active';
};

# exit unwinds every Perl frame and then longjmps, which G_EVAL does not
# stop: from a handler run inside a step it would leave SQLite mid-step and
# the connection marked busy for good.  It is held until SQLite has
# returned, and then carried out: END blocks find the connection usable,
# and the exit status is the handler's.
subtest 'exit from a signal handler inside a step waits until SQLite has returned' => sub {
    for my $case (
        [ 'execute',           '$dbh->prepare($runaway)->execute' ],
        [ 'do',                '$dbh->do($runaway)' ],
        [ 'selectrow_array',   '$dbh->selectrow_array($runaway)' ],
        # An eval in the handler catches the hold as an error (perl has no
        # way to unwind past it); the exit is still carried out.
        [ 'an exit in an eval', '$dbh->do($runaway)', 'eval { exit 3 }; print "handler went on\n"', "handler went on\n" ],
        # The handler's warnings still reach the program's warning hook.
        [ 'a warning, then exit', '$SIG{__WARN__} = sub { print "warned: $_[0]" }; $dbh->do($runaway)',
          'warn "late\n"; exit 3', "warned: late\n" ],
    ) {
        my ($name, $call, $handler, $before) = @$case;
        $handler //= 'exit 3';
        $before //= '';
        my $r = run_perl(<<"PERL");
use Quor;
my \$runaway = q{$runaway};
my \$dbh = Quor->connect('quor:SQLite:dbname=:memory:', undef, undef, { RaiseError => 1, PrintError => 0 });
END {
    my (\$got) = eval { \$dbh->selectrow_array('SELECT 41 + 1') };
    print 'end: ', \$got // 'refused: ' . \$\@;
    print "\\n";
}
\$SIG{ALRM} = sub { $handler };
alarm 1;
$call;
print "not reached\\n";
PERL
        is $r->{exit}, 3, "$name: the perl exits with the handler's status" or diag $r->{err};
        is $r->{out}, "${before}end: 42\n", "$name: END finds the connection usable, nothing after the call ran";
    }
};

is mem_dbh()->func('sqlite_interrupt'), 1, 'sqlite_interrupt with nothing running does nothing harmful';
my $dbh = mem_dbh();
$dbh->func('sqlite_interrupt');
is_deeply $dbh->selectrow_arrayref('SELECT 1'), [1], 'and does not stop the next statement';

done_testing;
