use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorSQLite qw(mem_dbh);

use Test::More;
use Quor;

# A statement made slow on purpose: counting to $n through a recursive
# query.  With 300000 it takes a tenth of a second or more here, far above
# the 20 ms threshold and far below the 1000 s one.
my $count_to = 'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ?) SELECT count(*) FROM c';
my $list_to  = 'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ?) SELECT x FROM c';
my $n = 300_000;

sub warnings_during {
    my ($code) = @_;
    my @warnings;
    local $SIG{__WARN__} = sub { push @warnings, $_[0] };
    $code->();
    return @warnings;
}

my $slow = qr/\AQuor slow statement: (execute|fetch loop) took (\d+\.\d{6}) s \(threshold ([\d.e-]+) s\): /;

subtest 'a slow execute warns once, with its text and values' => sub {
    my $dbh = mem_dbh(RaiseError => 1, SlowThreshold => 0.02);
    is $dbh->{SlowThreshold}, 0.02, 'SlowThreshold reads back';
    my $sth = $dbh->prepare($count_to);
    is $sth->{SlowThreshold}, 0.02, 'a statement inherits it';
    my @w = warnings_during(sub { $sth->execute($n); my ($c) = $sth->fetchrow_array; is $c, $n, 'the count' });
    is scalar @w, 1, 'one warning' or diag @w;
    like $w[0], qr/${slow}\Q$count_to\E with values \($n\) at \Q$0\E line \d+/, 'execute, text, values, caller';
    my ($what, $took, $threshold) = $w[0] =~ $slow;
    is $what, 'execute', 'the execute was slow';
    cmp_ok $took, '>', 0.02, 'the time shown is over the threshold';
    is $threshold, '0.02', 'the threshold is shown';

    $sth->bind_param(1, $n - 1);
    @w = warnings_during(sub { $sth->execute });
    like $w[0], qr/\Q$count_to\E with values \(${\($n - 1)}\)/, 'values bound with bind_param are shown';

    @w = warnings_during(sub { $dbh->do("$count_to", undef, 1000 + $n) });
    like $w[0], qr/${slow}\Q$count_to\E with values \(${\(1000 + $n)}\)/, 'a statement run by do is watched too';
};

subtest 'a slow fetch loop warns once' => sub {
    my $dbh = mem_dbh(RaiseError => 1);
    my $sth = $dbh->prepare($list_to);
    $sth->{SlowThreshold} = 0.02;
    my $rows = 0;
    my @w = warnings_during(sub { $sth->execute($n); ++$rows while $sth->fetch });
    is $rows, $n, 'every row fetched';
    is scalar(grep { /fetch loop/ } @w), 1, 'one warning for the whole loop, not one per fetch';
    like $w[-1], qr/${slow}\Q$list_to\E with values \($n\)/, 'with the text and values';

    @w = warnings_during(sub { $sth->execute(10); 1 while $sth->fetch });
    is_deeply \@w, [], 'each execution is judged afresh: a fast one is not reported';
    @w = warnings_during(sub { my $all = $dbh->selectall_arrayref($sth, undef, $n) });
    is scalar(grep { /fetch loop/ } @w), 1, 'so is a loop that selectall_arrayref runs';
};

subtest 'nothing below the threshold' => sub {
    for my $case ([ 'a fast statement, 20 ms', 0.02, 'SELECT 1' ], [ 'the slow one, 1000 s', 1000, $count_to ],
                  [ 'threshold 0 (off)', 0, $count_to ], [ 'threshold undef (off)', undef, $count_to ]) {
        my ($name, $threshold, $sql) = @$case;
        my $dbh = mem_dbh(RaiseError => 1, SlowThreshold => $threshold);
        my @w = warnings_during(sub {
            my $sth = $dbh->prepare($sql);
            $sth->execute($sql =~ /\?/ ? $n : ());
            1 while $sth->fetch;
        });
        is_deeply \@w, [], "$name: no warning";
    }
};

subtest 'bad thresholds are refused' => sub {
    my $dbh = mem_dbh(RaiseError => 1);
    for my $bad (-1, 'soon', [], 1e10) {
        ok !eval { $dbh->{SlowThreshold} = $bad; 1 }, 'refuses ' . Quor::neat($bad);
        like $@, qr/Can't set .*\{SlowThreshold\} to .*: a number of seconds from 0 to 1e9 expected/, '... saying why';
    }
    is $dbh->{SlowThreshold}, 0, 'and changes nothing';
};

done_testing;
