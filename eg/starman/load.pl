#!/usr/bin/perl
# eg/starman/load.pl - eg/starman/app.psgi under Starman, driven by a
# bounded load over 127.0.0.1, then checked.
#
#   perl Makefile.PL && make
#   perl -Mblib eg/starman/load.pl                          # SQLite (WAL), in a temporary folder
#   perl -Mblib eg/starman/load.pl --dsn 'quor:Pg:host=127.0.0.1;port=5432;dbname=app' \
#        --user app --password secret                       # PostgreSQL
#   perl -Mblib eg/starman/load.pl --requests 2000 --concurrency 8 --workers 3
#
# Needs Plack and Starman (Debian: libplack-perl, starman).  Starman runs
# with --preload-app, so the master connects (and makes the table) before
# it forks its workers, and every worker finds the master's handle in its
# connect_cached cache.  Each client writes a row under a key of its own
# and reads it back, one request per connection; the load is
# --requests requests (half writes, half reads) from --concurrency clients
# at once.  Afterwards the script checks and prints:
#
#   - requests and failed requests (anything but the expected answer);
#   - rows checked: every acknowledged write is in the table exactly once,
#     with its value, and the table holds nothing else (no lost or doubled
#     write);
#   - that every answer came from a handle made in the worker that used it
#     (on PostgreSQL: one server process per worker, none shared);
#   - each worker's resident memory once every worker is warm and at the
#     end.
#
# The last line sums it up for scripts ("RESULT name=value ...").  The exit
# status is 0 only when every check holds.  The server listens on
# 127.0.0.1 only, on a free port; it and its workers are stopped however
# the script ends, and the whole run is bounded by --time-limit seconds.
use strict;
use warnings;

use Cwd ();
use File::Basename ();
use File::Spec ();
use File::Temp ();
use Getopt::Long ();
use HTTP::Tiny ();
use IO::Socket::INET ();
use POSIX ();
use Time::HiRes ();
use Quor;

my %opt = (requests => 20_000, concurrency => 16, workers => 4, 'time-limit' => 900, table => 'eg_writes');
Getopt::Long::GetOptions(\%opt, 'dsn=s', 'user=s', 'password=s', 'requests=i', 'concurrency=i', 'workers=i',
                         'time-limit=i', 'table=s', 'keep')
    or die "usage: $0 [--dsn DSN] [--user U] [--password P] [--requests N] [--concurrency C] [--workers W]\n";
$opt{requests} >= 2 && $opt{concurrency} >= 1 && $opt{workers} >= 1 or die "$0: nothing to do\n";

my $starman = (grep { -x } map { File::Spec->catfile($_, 'starman') } File::Spec->path)[0]
    or die "$0: starman is not installed (Debian: libplack-perl, starman)\n";
eval { require Plack; 1 } or die "$0: Plack is not installed (Debian: libplack-perl)\n";

my $work = File::Temp->newdir('quor-starman-XXXXXX', TMPDIR => 1, CLEANUP => !$opt{keep});
my $dsn = $opt{dsn} // 'quor:SQLite:dbname=' . File::Spec->catfile($work->dirname, 'app.db');
my $app = File::Spec->catfile(Cwd::abs_path(File::Basename::dirname(__FILE__)), 'app.psgi');

# A fresh table: the checks below compare all of it with what was
# acknowledged.
{
    my $dbh = Quor->connect($dsn, $opt{user}, $opt{password}, { RaiseError => 1, PrintError => 0 });
    $dbh->do('SET client_min_messages = warning') if $dsn =~ /\Aquor:Pg:/;   # "does not exist, skipping"
    $dbh->do("DROP TABLE IF EXISTS $opt{table}");
    $dbh->disconnect;
}

# ---- the server --------------------------------------------------------

my ($server_pid, $port);
my $started_in = $$;

sub stop_server {
    return unless $server_pid && $$ == $started_in;
    my $pid = $server_pid;
    undef $server_pid;
    kill 'TERM', $pid;              # Starman stops its workers and exits
    for (1 .. 100) {
        last if waitpid($pid, POSIX::WNOHANG()) == $pid;
        Time::HiRes::sleep(0.1);
    }
    kill 'KILL', -$pid;             # the group: master and any worker left
    waitpid $pid, 0;
}
END { stop_server() }
$SIG{$_} = sub { stop_server(); die "interrupted\n" } for qw(INT TERM HUP);
$SIG{ALRM} = sub { stop_server(); die "$0: over the time limit of $opt{'time-limit'} s\n" };
alarm $opt{'time-limit'};

sub free_port {
    my $socket = IO::Socket::INET->new(LocalAddr => '127.0.0.1', LocalPort => 0, Listen => 1, ReuseAddr => 1)
        or die "$0: no free port on 127.0.0.1: $!\n";
    return $socket->sockport;
}

# The build this script runs from, for the server's perl too.
my @inc = map { Cwd::abs_path($_) } grep { !ref && -d && m{blib} } @INC;

sub start_server {
    $port = free_port();
    my $log = File::Spec->catfile($work->dirname, 'starman.log');
    $server_pid = fork // die "fork: $!";
    if (!$server_pid) {
        POSIX::setpgid(0, 0);
        open STDIN, '<', File::Spec->devnull;
        open STDOUT, '>>', $log;
        open STDERR, '>>', $log;
        local $ENV{QUOR_EG_DSN} = $dsn;
        local $ENV{QUOR_EG_USER} = $opt{user} if defined $opt{user};
        local $ENV{QUOR_EG_PASSWORD} = $opt{password} if defined $opt{password};
        local $ENV{QUOR_EG_TABLE} = $opt{table};
        { exec $^X, (map { "-I$_" } @inc), $starman, (map { "-I$_" } @inc), '--listen', "127.0.0.1:$port",
            '--workers', $opt{workers}, '--preload-app', '--disable-keepalive', '--max-requests', 1_000_000_000,
            '--backlog', 1024, $app }
        POSIX::_exit(127);
    }
    setpgrp($server_pid, $server_pid);     # whichever of the two runs first
    my $http = HTTP::Tiny->new(timeout => 5, keep_alive => 0);
    for (1 .. 300) {
        die "$0: the server exited at start; its log:\n" . slurp($log) if waitpid($server_pid, POSIX::WNOHANG()) == $server_pid;
        return if $http->get("http://127.0.0.1:$port/whoami")->{status} == 200;
        Time::HiRes::sleep(0.1);
    }
    die "$0: the server did not answer within 30 s; its log:\n" . slurp($log);
}

sub slurp { open my $fh, '<', $_[0] or return ''; local $/; return scalar <$fh> }

# The server's worker processes: its children.
sub workers {
    my @pids;
    for my $stat (glob '/proc/[0-9]*/stat') {
        my $text = slurp($stat) or next;
        my ($pid, $ppid) = $text =~ /\A(\d+) \(.*\) \S+ (\d+)/s or next;
        push @pids, $pid if $ppid == $server_pid;
    }
    return sort { $a <=> $b } @pids;
}

sub rss_kb { my ($pid) = @_; return slurp("/proc/$pid/status") =~ /^VmRSS:\s+(\d+) kB/m ? $1 : undef }

# ---- the load ----------------------------------------------------------

# Client $c sends requests $c, $c + C, $c + 2C, ...: request 2i writes key
# i, request 2i + 1 reads it back.  What it saw goes to a file of its own.
sub client {
    my ($c, $from, $to, $file) = @_;
    my $http = HTTP::Tiny->new(timeout => 30, keep_alive => 0);
    my $base = "http://127.0.0.1:$port";
    my (%acked, %seen, @failures);
    my ($requests, $errors) = (0, 0);
    my $fail = sub { $errors++; push @failures, $_[0] if @failures < 5 };
    for (my $n = $from + $c * 2; $n < $to; $n += 2 * $opt{concurrency}) {
        my $key = "k$n";
        my $value = "value of $n \x{e9}";
        my $enc = $value =~ s/([^A-Za-z0-9])/sprintf '%%%02X', ord $1/ger;
        for my $step ('write', 'read') {
            last if $step eq 'read' && $n + 1 >= $to;
            $requests++;
            my $res = $step eq 'write'
                ? $http->post("$base/write?k=$key&v=$enc")
                : $http->get("$base/read?k=$key");
            my %say = map { /\A(\w+)=(.*)\z/ ? ($1 => $2) : () } split /\n/, $res->{content} // '';
            if ($res->{status} != 200) {
                $fail->("$step $key: $res->{status} " . ($say{error} // $res->{reason} // ''));
                next;
            }
            $seen{join ',', map { $_ // '' } @say{qw(pid made_in backend)}}++;
            if ($step eq 'write') {
                $say{id} && $say{id} =~ /\A\d+\z/ ? ($acked{$key} = $value) : $fail->("write $key: no id");
            }
            else {
                utf8::decode(my $got = $say{v} // '');
                $fail->("read $key: '$got', not '$value'") unless $got eq $value && $say{found} == 1;
            }
        }
    }
    open my $out, '>:encoding(UTF-8)', $file or die "$file: $!";
    print $out "requests $requests\nerrors $errors\n";
    print $out "failure $_\n" for @failures;
    print $out "seen $_ $seen{$_}\n" for sort keys %seen;
    print $out "acked $_ $acked{$_}\n" for sort keys %acked;
    close $out or die "$file: $!";
}

# Runs requests [$from, $to) from --concurrency clients at once.
sub load {
    my ($from, $to, $tag) = @_;
    my @kids;
    for my $c (0 .. $opt{concurrency} - 1) {
        my $file = File::Spec->catfile($work->dirname, "client-$tag-$c.txt");
        my $pid = fork // die "fork: $!";
        if (!$pid) {
            $SIG{$_} = 'DEFAULT' for qw(INT TERM HUP ALRM);
            my $ok = eval { client($c, $from, $to, $file); 1 };
            print STDERR "client $c: $@" unless $ok;
            POSIX::_exit($ok ? 0 : 1);
        }
        push @kids, [$pid, $file];
    }
    my %total = (requests => 0, errors => 0, acked => {}, seen => {}, failures => []);
    for my $kid (@kids) {
        waitpid $kid->[0], 0;
        $total{errors}++ if $?;
        open my $in, '<:encoding(UTF-8)', $kid->[1] or next;
        while (<$in>) {
            chomp;
            my ($what, $rest) = split / /, $_, 2;
            if ($what eq 'requests' || $what eq 'errors') { $total{$what} += $rest }
            elsif ($what eq 'failure') { push @{ $total{failures} }, $rest }
            elsif ($what eq 'seen') { my ($k, $n) = split / /, $rest; $total{seen}{$k} += $n }
            elsif ($what eq 'acked') { my ($k, $v) = split / /, $rest, 2; $total{acked}{$k} = $v }
        }
    }
    return \%total;
}

# ---- the run -----------------------------------------------------------

start_server();
my $t0 = Time::HiRes::time();

# Warm-up: a twentieth of the load (at least a few requests per worker),
# so that every worker has connected and served before memory is read.
my $warm = $opt{requests} / 20;
$warm = 8 * $opt{workers} * $opt{concurrency} if $warm < 8 * $opt{workers} * $opt{concurrency};
$warm = $opt{requests} if $warm > $opt{requests};
$warm -= $warm % 2;
my @runs = (load(0, $warm, 'warm'));
my @workers = workers();
my %rss_start = map { $_ => rss_kb($_) } @workers;
push @runs, load($warm, $opt{requests}, 'main') if $warm < $opt{requests};
my %rss_end = map { $_ => rss_kb($_) } @workers;
my @workers_end = workers();
my $seconds = Time::HiRes::time() - $t0;
stop_server();

my (%acked, %seen, @failures);
my ($requests, $errors) = (0, 0);
for my $run (@runs) {
    $requests += $run->{requests};
    $errors += $run->{errors};
    push @failures, @{ $run->{failures} };
    %acked = (%acked, %{ $run->{acked} });
    $seen{$_} += $run->{seen}{$_} for keys %{ $run->{seen} };
}

# Every acknowledged write, once, with its value; nothing else.
my $dbh = Quor->connect($dsn, $opt{user}, $opt{password}, { RaiseError => 1, PrintError => 0 });
my $rows = $dbh->selectall_arrayref("SELECT k, v, count(*) FROM $opt{table} GROUP BY k, v");
my $total_rows = $dbh->selectrow_array("SELECT count(*) FROM $opt{table}");
$dbh->do("DROP TABLE IF EXISTS $opt{table}") unless $opt{keep};
$dbh->disconnect;
my (%stored, $doubled, $unasked);
for my $row (@$rows) {
    my ($k, $v, $n) = @$row;
    $doubled += $n - 1;
    $unasked++ unless defined $acked{$k} && $acked{$k} eq $v;
    $stored{$k}++;
}
$doubled //= 0;
$unasked //= 0;
my $lost = grep { !$stored{$_} } keys %acked;

# Whose handle answered: pid,made_in,backend per answer.
my (%backend_of, %workers_seen, $foreign);
$foreign = 0;
for my $who (keys %seen) {
    my ($pid, $made_in, $backend) = split /,/, $who, -1;
    $workers_seen{$pid} = 1;
    $foreign += $seen{$who} if $made_in ne $pid;
    $backend_of{$pid}{$backend} = 1 if length $backend;
}
my %worker_of_backend;
for my $pid (keys %backend_of) {
    $foreign++ if keys %{ $backend_of{$pid} } > 1;
    $worker_of_backend{$_}{$pid} = 1 for keys %{ $backend_of{$pid} };
}
my $shared_backends = grep { keys %{ $worker_of_backend{$_} } > 1 } keys %worker_of_backend;

my $sum = sub { my $s = 0; $s += $_ // 0 for @_; $s };
my ($start_kb, $end_kb) = ($sum->(values %rss_start), $sum->(values %rss_end));
my $same_workers = "@workers" eq "@workers_end" ? 1 : 0;

binmode STDOUT, ':encoding(UTF-8)';
printf "%s under Starman: %d workers, %d clients, %d requests in %.1f s (%.0f a second)\n",
    $dsn =~ /\Aquor:(\w+):/, scalar @workers, $opt{concurrency}, $requests, $seconds, $requests / ($seconds || 1);
printf "  failed requests: %d%s\n", $errors, @failures ? " (first: $failures[0])" : '';
printf "  rows checked: %d (acknowledged writes %d, lost %d, doubled %d, not acknowledged %d)\n",
    $total_rows, scalar keys %acked, $lost, $doubled, $unasked;
printf "  handles: %d workers answered; answers from a handle not made in their worker: %d%s\n",
    scalar keys %workers_seen, $foreign, %backend_of ? "; server processes shared by workers: $shared_backends" : '';
printf "  worker memory (RSS): %d kB after warm-up, %d kB at the end (%+d kB); same workers throughout: %s\n",
    $start_kb, $end_kb, $end_kb - $start_kb, $same_workers ? 'yes' : 'no';
printf "    pid %d: %d kB -> %d kB\n", $_, $rss_start{$_} // 0, $rss_end{$_} // 0 for @workers;
my $ok = !$errors && !$lost && !$doubled && !$unasked && !$foreign && !$shared_backends && $same_workers
    && $total_rows == keys %acked && $requests == $opt{requests};
printf "RESULT ok=%d requests=%d errors=%d rows_checked=%d acked=%d lost=%d doubled=%d unacked=%d workers=%d "
     . "workers_answering=%d foreign_handles=%d shared_backends=%d same_workers=%d rss_start_kb=%d rss_end_kb=%d "
     . "rss_worker_max_growth_kb=%d seconds=%.1f\n",
    $ok ? 1 : 0, $requests, $errors, $total_rows, scalar keys %acked, $lost, $doubled, $unasked, scalar @workers,
    scalar keys %workers_seen, $foreign, $shared_backends, $same_workers, $start_kb, $end_kb,
    (sort { $b <=> $a } map { ($rss_end{$_} // 0) - ($rss_start{$_} // 0) } @workers)[0] // 0, $seconds;
exit($ok ? 0 : 1);
