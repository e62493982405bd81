use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest qw(run_perl);
use QuorSQLite qw(mem_dbh);

use File::Temp ();
use JSON::PP ();
use Test::More;
use Quor;
use Quord::Array;

# The same scripted workload over each driver: what the profile must hold
# afterwards is known call for call.  Calls made inside another call of the
# handle family (prepare inside do, fetch inside selectall_arrayref) are in
# the outer call's time and are not counted on their own.
my %drivers = (
    SQLite => {
        dsn    => 'quor:SQLite::memory:',
        create => 'CREATE TABLE t (a INTEGER, b TEXT)',
        select => 'SELECT a, b FROM t',
    },
    Array => {
        dsn    => 'quor:Array:',
        create => 'CREATE TABLE t (a, b)',
        select => 'SELECT a, b FROM t',
    },
);

sub workload {
    my ($dbh, $d) = @_;
    $dbh->do($d->{create});
    my $ins = $dbh->prepare('INSERT INTO t VALUES (?, ?)');
    $ins->execute($_, "row $_") for 1 .. 7;
    my $sel = $dbh->prepare($d->{select});
    $sel->execute;
    1 while $sel->fetch;                    # 7 rows, 8 calls
    $sel->execute;
    1 while my @row = $sel->fetchrow_array;
    $sel->execute;
    $sel->fetch for 1 .. 2;                 # in void context: no row handed out
    $sel->finish;
    my $all = $dbh->selectall_arrayref($d->{select});
    my @one = $dbh->selectrow_array($d->{select});
}

sub by_key { return { map { ("$_->{method} $_->{statement}" => $_) } @{ $_[0] } } }

for my $name (sort keys %drivers) {
    my $d = $drivers{$name};
    subtest "workload over Quord::$name" => sub {
        my $dbh = Quor->connect($d->{dsn}, undef, undef, { RaiseError => 1, Profile => 1 });
        is $dbh->{Profile}, 1, 'Profile reads back';
        workload($dbh, $d);
        my $data = $dbh->profile_data;
        my %got = %{ by_key($data) };
        my $ins = 'INSERT INTO t VALUES (?, ?)';
        my @expected = (
            # method, statement, count, rows
            [ 'do',                 $d->{create}, 1, 0 ],
            [ 'prepare',            $ins,         1, 0 ],
            [ 'execute',            $ins,         7, 0 ],
            [ 'prepare',            $d->{select}, 1, 0 ],
            [ 'execute',            $d->{select}, 3, 0 ],
            [ 'fetch',              $d->{select}, 10, 7 ],
            [ 'fetchrow_array',     $d->{select}, 8, 7 ],
            [ 'finish',             $d->{select}, 1, 0 ],
            [ 'selectall_arrayref', $d->{select}, 1, 7 ],
            [ 'selectrow_array',    $d->{select}, 1, 1 ],
        );
        for my $e (@expected) {
            my ($method, $statement, $count, $rows) = @$e;
            my $entry = delete $got{"$method $statement"};
            ok $entry, "$method $statement is counted" or next;
            is $entry->{count}, $count, "$method $statement: count";
            is $entry->{rows}, $rows, "$method $statement: rows";
        }
        is_deeply [sort keys %got], [], 'nothing else is counted (no nested prepare, execute or fetch)';

        for my $entry (@$data) {
            my $what = "$entry->{method} $entry->{statement}";
            ok $entry->{min_ns} >= 0 && $entry->{min_ns} <= $entry->{total_ns} / $entry->{count}
                && $entry->{total_ns} / $entry->{count} <= $entry->{max_ns}, "$what: min <= mean <= max";
        }
        my @totals = map { $_->{total_ns} } @$data;
        is_deeply \@totals, [sort { $b <=> $a } @totals], 'profile_data is sorted by total time';

        $dbh->profile_reset;
        is_deeply $dbh->profile_data, [], 'profile_reset empties the profile';
        $dbh->do($d->{create} =~ s/\bt\b/t2/r);
        is scalar @{ $dbh->profile_data }, 1, 'and counting goes on after it';
    };
}

subtest 'times are nanoseconds of the monotonic clock' => sub {
    require Time::HiRes;
    my $dbh = mem_dbh(RaiseError => 1, Profile => 1);
    my $sql = 'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 200000) SELECT count(*) FROM c';
    my $sth = $dbh->prepare($sql);
    my $t0 = Time::HiRes::clock_gettime(Time::HiRes::CLOCK_MONOTONIC());
    $sth->execute;
    my $outside = (Time::HiRes::clock_gettime(Time::HiRes::CLOCK_MONOTONIC()) - $t0) * 1e9;
    my ($entry) = grep { $_->{method} eq 'execute' } @{ $dbh->profile_data };
    cmp_ok $entry->{total_ns}, '<=', $outside * 1.01, 'no more than the time measured around the call';
    cmp_ok $entry->{total_ns}, '>=', $outside * 0.9, 'and nearly all of it';
};

subtest 'what a handle records and into what' => sub {
    my $dbh = mem_dbh(RaiseError => 1);
    $dbh->do('CREATE TABLE t (a)');
    my $before = $dbh->prepare('SELECT a FROM t');
    is $dbh->{Profile}, 0, 'off unless asked';
    is_deeply $dbh->profile_data, [], 'an unprofiled handle has no profile';

    $dbh->{Profile} = 1;
    my $after = $dbh->prepare('SELECT a FROM t');
    $_->execute for $before, $after;
    is $before->{Profile}, 0, 'a statement made before Profile was set is not profiled';
    is $after->{Profile}, 1, 'one made after it inherits it';
    my %got = %{ by_key($dbh->profile_data) };
    is $got{'execute SELECT a FROM t'}{count}, 1, 'only the profiled statement counts';
    is_deeply by_key($after->profile_data), \%got, 'a statement reads the profile of its database handle';

    $dbh->{Profile} = 0;
    is_deeply $dbh->profile_data, [], 'Profile 0 lets the profile go';
    $after->execute;
    is by_key($after->profile_data)->{'execute SELECT a FROM t'}{count}, 2,
        'the statement keeps counting into the profile it shares';

    for my $bad (3, -1, 'yes', [], 1.5) {
        ok !eval { $dbh->{Profile} = $bad; 1 }, 'Profile refuses ' . Quor::neat($bad);
        like $@, qr/Can't set .*\{Profile\} to .*: 0 \(off\), 1 \(on\) or 2 \(on, literals grouped\) expected/,
            '... saying what it takes';
    }
    is $dbh->{Profile}, 0, 'a refused value changes nothing';
};

subtest 'texts that differ only in literals, grouped' => sub {
    my @cases = (
        [ q{SELECT * FROM t WHERE a = 1}, q{SELECT * FROM t WHERE a = ?} ],
        [ q{INSERT INTO t VALUES (12.5, 'it''s', 1e-3, .5, 0x1F)}, q{INSERT INTO t VALUES (?, ?, ?, ?, ?)} ],
        [ q{SELECT a1, t2.b FROM t2 WHERE "col 3" = 'x'}, q{SELECT a1, t2.b FROM t2 WHERE "col 3" = ?} ],
        [ q{SELECT `x9` FROM t WHERE b = ?}, q{SELECT `x9` FROM t WHERE b = ?} ],
        [ q{SELECT 'unterminated}, q{SELECT ?} ],
        [ "SELECT '\x{263A}', c\x{e9}1 FROM t", "SELECT ?, c\x{e9}1 FROM t" ],
    );
    is Quor::group_literals($cases[$_][0]), $cases[$_][1], "grouped: case $_" for 0 .. $#cases;

    my $dbh = Quor->connect('quor:Array:', undef, undef, { RaiseError => 1, Profile => 2 });
    $dbh->do('CREATE TABLE t (a, b)');
    $dbh->do("INSERT INTO t VALUES ($_, 'name $_')") for 1 .. 4;
    my %got = %{ by_key($dbh->profile_data) };
    is $got{q{do INSERT INTO t VALUES (?, ?)}}{count}, 4, 'four inserts count as one statement';
};

subtest 'reports' => sub {
    my @data = (
        { statement => "SELECT 'caf\x{e9} \x{263A}'", method => 'execute', count => 4, total_ns => 1000, min_ns => 100, max_ns => 400, rows => 0 },
        { statement => "SELECT\n  \"2\"", method => 'fetch', count => 2, total_ns => 3000, min_ns => 1000, max_ns => 2000, rows => 1 },
    );
    my $table = Quor::Profile->table(\@data);
    my @lines = split /\n/, $table;
    like $lines[0], qr/\AQuor profile: 2 statements and methods, 6 calls, 0\.000004 s in all\z/, 'summary line';
    is_deeply [split ' ', $lines[1]], [qw(share total s count mean us min us max us rows method statement)],
        'column headings';
    is_deeply [split ' ', $lines[2]], ['75.0%', '0.000003', 2, '1.5', '1.0', '2.0', 1, 'fetch', 'SELECT', '"2"'],
        'the largest total first, its text on one line';
    is_deeply [split ' ', $lines[3]],
        ['25.0%', '0.000001', 4, '0.2', '0.1', '0.4', 0, 'execute', 'SELECT', "'caf\x{e9}", "\x{263A}'"],
        'then the next';

    my @json = map { JSON::PP->new->utf8->decode($_) } split /\n/, Quor::Profile->jsonl(\@data);
    is_deeply [map { $_->{method} } @json], [qw(fetch execute)], 'JSON Lines: one object per entry, same order';
    is_deeply { %{ $json[0] }, share => undef }, { %{ $data[1] }, share => undef }, 'with every field';
    is $json[0]{share}, 0.75, 'and the share as a fraction';
    is $json[1]{statement}, $data[0]{statement}, 'texts are UTF-8';

    my $dir = File::Temp->newdir;
    my $dbh = Quor->connect('quor:Array:', undef, undef, { RaiseError => 1, Profile => 1 });
    $dbh->do('CREATE TABLE t (a)');
    my $file = "$dir/p.jsonl";
    my $text = $dbh->profile_report($file);
    open my $fh, '<', $file or die $!;
    is do { local $/; <$fh> }, $text, 'profile_report writes JSON Lines to a .jsonl file and returns them';
    like $text, qr/\A\{"statement":"CREATE TABLE t \(a\)","method":"do","count":1,/, '... as expected';
    open my $to, '>', \my $buffer or die $!;
    $dbh->profile_report($to);
    like $buffer, qr/\AQuor profile: /, 'a table to an open handle';
};

subtest 'QUOR_PROFILE alone switches it on' => sub {
    my $program = q{
        use Quor;
        my $dbh = Quor->connect('quor:Array:', undef, undef, { RaiseError => 1 });
        $dbh->do('CREATE TABLE t (a)');
        $dbh->do("INSERT INTO t VALUES ($_)") for 1 .. 3;
        my $n = @{ $dbh->selectall_arrayref('SELECT a FROM t') };
        print "$n rows\n";
    };
    my $dir = File::Temp->newdir;
    my @cases = (
        # QUOR_PROFILE, QUOR_PROFILE_GROUP, what stderr holds, file and what it holds
        [ undef, undef, qr/\A\z/ ],
        [ '0',   undef, qr/\A\z/ ],
        [ '1',   undef, qr/\AQuor profile: .*\n.*share.*\n(?:.*\n)*.* 3  selectall_arrayref +SELECT a FROM t\n/ ],
        [ '1',   '1',   qr/ 3(?: +[\d.]+){3} +0  do +INSERT INTO t VALUES \(\?\)\n/ ],
        [ "$dir/p.txt", undef, qr/\A\z/, "$dir/p.txt", qr/\AQuor profile: / ],
        [ "$dir/p.jsonl", undef, qr/\A\z/, "$dir/p.jsonl",
          qr/\A(?:\{"statement":.*"count":\d+,"total_ns":\d+,"min_ns":\d+,"max_ns":\d+,"rows":\d+,"share":[\d.]+\}\n){6,}\z/ ],
    );
    for my $case (@cases) {
        my ($env, $group, $stderr, $file, $content) = @$case;
        local $ENV{QUOR_PROFILE} = $env;
        local $ENV{QUOR_PROFILE_GROUP} = $group;
        delete $ENV{QUOR_PROFILE} unless defined $env;
        delete $ENV{QUOR_PROFILE_GROUP} unless defined $group;
        my $r = run_perl($program);
        my $what = 'QUOR_PROFILE=' . ($env // 'unset') . ($group ? ' QUOR_PROFILE_GROUP=1' : '');
        is $r->{out}, "3 rows\n", "$what: the program runs";
        like $r->{err}, $stderr, "$what: standard error";
        next unless $file;
        open my $fh, '<', $file or do { fail "$what: $file written"; next };
        like do { local $/; <$fh> }, $content, "$what: the report in $file";
    }
};

subtest 'a forked child reports beside its parent, keeping the extension' => sub {
    my $dir = File::Temp->newdir;
    my $program = q{
        use Quor;
        my $dbh = Quor->connect('quor:Array:', undef, undef, { RaiseError => 1 });
        $dbh->do('CREATE TABLE t (a)');
        my $pid = fork // die "fork: $!";
        if (!$pid) { $dbh->{InactiveDestroy} = 1; exit 0 }
        waitpid $pid, 0;
        print "$pid\n";
    };
    # QUOR_PROFILE, the child's file with PID in place of its process id
    for my $case ([ 'p.jsonl' => 'p.PID.jsonl' ], [ 'p.html' => 'p.PID.html' ], [ 'p.v2.txt' => 'p.v2.PID.txt' ],
                  [ 'p' => 'p.PID' ], [ 'd.x/p' => 'd.x/p.PID' ], [ '.p' => '.p.PID' ]) {
        my ($name, $child) = @$case;
        mkdir "$dir/d.x";
        local $ENV{QUOR_PROFILE} = "$dir/$name";
        delete local $ENV{QUOR_PROFILE_GROUP};
        my $r = run_perl($program);
        my ($pid) = $r->{out} =~ /\A(\d+)\n\z/ or do { fail "$name: the program runs: $r->{err}"; next };
        ok -s "$dir/$name", "$name: the parent's report";
        ok -s "$dir/" . ($child =~ s/PID/$pid/r), "$name: the child's in $child";
    }
};

# What a program run with run_perl wrote in the JSON Lines report $file:
# "method statement" => count.  A handle destroyed while connected
# disconnects itself, and that disconnect is counted: left out here.
sub counts_in {
    my ($file) = @_;
    open my $fh, '<', $file or return undef;
    my %counts = map { my $e = JSON::PP->new->utf8->decode($_); ("$e->{method} $e->{statement}" => $e->{count}) } <$fh>;
    delete $counts{'disconnect '};
    return \%counts;
}

subtest 'Profile set in code reports when the program ends, unless the program read it' => sub {
    my $dir = File::Temp->newdir;
    my $work = q{
        use Quor;
        sub work {
            my ($dbh) = @_;
            $dbh->do('CREATE TABLE t (a)');
            $dbh->do('INSERT INTO t VALUES (?)', undef, $_) for 1 .. 3;
            return scalar @{ $dbh->selectall_arrayref('SELECT a FROM t') };
        }
        sub dbh { Quor->connect('quor:Array:', undef, undef, { RaiseError => 1, @_ }) }
    };
    my @cases = (
        # name, program after $work, what standard error holds, report file and the counts it holds
        [ 'to standard error', q{ our $dbh = dbh(Profile => 1); print work($dbh) },
          qr/\AQuor profile: 3 statements and methods, 5 calls, .*\n.*share.*\n(?:.*\n)*.* 3 +[\d.]+ +[\d.]+ +[\d.]+ +0  do +INSERT INTO t VALUES \(\?\)\n/ ],
        [ 'to the file ProfileTo names', qq{ my \$dbh = dbh(Profile => 1, ProfileTo => '$dir/a.jsonl'); print work(\$dbh) },
          qr/\A\z/, "$dir/a.jsonl", { 'do CREATE TABLE t (a)' => 1, 'do INSERT INTO t VALUES (?)' => 3, 'selectall_arrayref SELECT a FROM t' => 1 } ],
        [ 'to the open handle ProfileTo names', q{ open my $fh, '>&', \*STDOUT or die; our $dbh = dbh(Profile => 1, ProfileTo => $fh); work($dbh) },
          qr/\A\z/ ],
        [ 'ProfileTo set after Profile, on a statement', qq{ my \$dbh = dbh(Profile => 2); print work(\$dbh); my \$sth = \$dbh->prepare('SELECT a FROM t WHERE a = 1'); \$sth->{ProfileTo} = '$dir/b.jsonl' },
          qr/\A\z/, "$dir/b.jsonl", { 'do CREATE TABLE t (a)' => 1, 'do INSERT INTO t VALUES (?)' => 3, 'selectall_arrayref SELECT a FROM t' => 1, 'prepare SELECT a FROM t WHERE a = ?' => 1 } ],
        [ 'handles gone before the end', qq{ for (1 .. 2) { my \$dbh = dbh(Profile => 1, ProfileTo => '$dir/c.jsonl'); work(\$dbh) } print 3 },
          qr/\A\z/, "$dir/c.jsonl", { 'do CREATE TABLE t (a)' => 2, 'do INSERT INTO t VALUES (?)' => 6, 'selectall_arrayref SELECT a FROM t' => 2 } ],
        [ 'not when the program read it with profile_data', q{ my $dbh = dbh(Profile => 1); print work($dbh); my $data = $dbh->profile_data; $dbh->disconnect },
          qr/\A\z/ ],
        [ 'not when the program wrote it with profile_report', q{ my $dbh = dbh(Profile => 1); my $n = work($dbh); open my $fh, '>', \my $x or die; $dbh->profile_report($fh); print $n },
          qr/\A\z/ ],
        [ 'nothing when nothing was counted', q{ our $dbh = dbh(Profile => 1); work($dbh); $dbh->profile_reset; print 3 },
          qr/\A\z/ ],
    );
    for my $case (@cases) {
        my ($name, $program, $stderr, $file, $counts) = @$case;
        delete local $ENV{QUOR_PROFILE};
        my $r = run_perl($work . $program);
        if ($name =~ /open handle/) {
            like $r->{out}, qr/\AQuor profile: 3 statements and methods/, "$name: the report on the handle";
        } else {
            is $r->{out}, '3', "$name: the program runs";
        }
        like $r->{err}, $stderr, "$name: standard error";
        is_deeply counts_in($file), $counts, "$name: the report in the file" if $file;
    }

    my $r = run_perl($work . q{ work(dbh(Profile => 1)) for 1 .. 50; print scalar @Quor::_unreported_profiles });
    cmp_ok $r->{out}, '<=', 2, 'connection after connection, the profiles of those gone are kept as one';
    like $r->{err}, qr/ 50 +[\d.]+ +[\d.]+ +[\d.]+ +0  do +CREATE TABLE t \(a\)\n/, '... holding every call';
};

subtest 'the program profile and the profiles set in code are apart' => sub {
    my $dir = File::Temp->newdir;
    my $program = q{
        use Quor;
        my $dbh = Quor->connect('quor:Array:', undef, undef, { RaiseError => 1, Profile => 1 });
        $dbh->do('CREATE TABLE t (a)');
        $dbh->do("INSERT INTO t VALUES ($_)") for 1 .. 3;
        print "handle profile: $dbh->{Profile}\n";
        $dbh->profile_reset;
        print 'after profile_reset: ', scalar @{ Quor->profile_data }, " in the program's\n";
        $dbh->do('INSERT INTO t VALUES (9)');
        Quor->profile_reset;
        print 'after Quor->profile_reset: ', scalar @{ $dbh->profile_data }, " in the handle's\n";
        $dbh->do('INSERT INTO t VALUES (10)');
        my $s = $dbh->prepare('SELECT a FROM t WHERE a = 10');
        $s->{Profile} = 2;
        $s->execute;
        print join(',', map { "$_->{method} $_->{statement}" } @{ $s->profile_data }), "\n";
        print join(',', sort map { "$_->{method} $_->{statement}" } grep { $_->{method} eq 'do' } @{ $dbh->profile_data }), "\n";
    };
    for my $group (0, 1) {
        local $ENV{QUOR_PROFILE} = "$dir/p$group.jsonl";
        local $ENV{QUOR_PROFILE_GROUP} = $group;
        my $r = run_perl($program);
        my $what = "QUOR_PROFILE_GROUP=$group";
        is $r->{err}, '', "$what: the program runs";
        my @out = split /\n/, $r->{out};
        is $out[0], 'handle profile: 1', "$what: Profile reads the handle's own profile";
        like $out[1], qr/\Aafter profile_reset: [1-9]\d* in the program's\z/, "$what: the handle's reset leaves the program's";
        is $out[2], "after Quor->profile_reset: 1 in the handle's", "$what: the program's reset leaves the handle's";
        is $out[3], 'execute SELECT a FROM t WHERE a = ?', "$what: a statement given Profile 2 groups in a profile of its own";
        is $out[4], 'do INSERT INTO t VALUES (10),do INSERT INTO t VALUES (9)', "$what: its database handle's profile still counts as written";
        my $counts = counts_in("$dir/p$group.jsonl");
        if ($group) {
            is $counts->{'do INSERT INTO t VALUES (?)'}, 1, "$what: the program's profile groups, whatever the handle's Profile"
                or diag explain $counts;
        } else {
            is $counts->{'do INSERT INTO t VALUES (10)'}, 1, "$what: the program's profile counts as written"
                or diag explain $counts;
            is $counts->{'execute SELECT a FROM t WHERE a = 10'}, 1, "$what: whatever a statement's Profile"
                or diag explain $counts;
        }
    }
};

subtest 'ProfileTo' => sub {
    my $dbh = Quor->connect('quor:Array:', undef, undef, { RaiseError => 1 });
    is $dbh->{ProfileTo}, undef, 'undef (standard error) unless set';
    $dbh->{ProfileTo} = 'x.jsonl';
    is $dbh->{ProfileTo}, 'x.jsonl', 'a file name reads back';
    $dbh->do('CREATE TABLE t (a)');
    my $sth = $dbh->prepare('SELECT a FROM t');
    is $sth->{ProfileTo}, 'x.jsonl', 'and is inherited';
    $dbh->{ProfileTo} = \*STDERR;
    is $dbh->{ProfileTo}, \*STDERR, 'a handle reads back';
    for my $bad ('', [], {}, *STDERR) {
        ok !eval { $dbh->{ProfileTo} = $bad; 1 }, 'ProfileTo refuses ' . Quor::neat($bad);
        like $@, qr/Can't set .*\{ProfileTo\} to .*: a file name, an open file handle or undef \(standard error\) expected/,
            '... saying what it takes';
    }
    $dbh->{ProfileTo} = undef;
    is $dbh->{ProfileTo}, undef, 'undef again';
};

SKIP: {
    skip 'Test::LeakTrace is not installed (Debian: libtest-leaktrace-perl)', 1 unless eval { require Test::LeakTrace; 1 };
    my $round = sub {
        for my $profile (1, 2) {
            my $dbh = mem_dbh(RaiseError => 1, Profile => $profile, SlowThreshold => 100);
            $dbh->do('CREATE TABLE t (a, b)');
            my $sth = $dbh->prepare('INSERT INTO t VALUES (?, ?)');
            $sth->bind_param(1, 5);
            $sth->execute($_, 'x') for 1 .. 3;
            my $sel = $dbh->prepare('SELECT * FROM t');
            $sel->execute;
            1 while $sel->fetch;
            my $data = $dbh->profile_data;
            $dbh->{Profile} = 0;
            $dbh->disconnect;
        }
    };
    $round->();
    Test::LeakTrace::no_leaks_ok(\&$round, 'a profiled handle takes its profile with it');
}

done_testing;
