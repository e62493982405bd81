package QuorServer;

# What the test servers' helpers (QuorPgServer.pm, QuorMariaDBServer.pm)
# share: a free port on 127.0.0.1, running a server program with its
# output in the server folder's log, giving up with that log, removing the
# servers a process made when it ends, skipping a test file without a
# server, and the command line that starts or stops a server for a whole
# run.  Each helper keeps what is its engine's own.

use strict;
use warnings;

use File::Path ();
use IO::Socket::INET ();
use POSIX ();
use Exporter 'import';

our @EXPORT_OK = qw(fd_count free_port spawn give_up remove_at_end no_server command_line);

# Open file descriptors of this process.
sub fd_count { opendir my $dh, '/proc/self/fd' or return -1; return scalar grep { /\A\d+\z/ } readdir $dh }

sub free_port {
    my $sock = IO::Socket::INET->new(LocalAddr => '127.0.0.1', LocalPort => 0, Proto => 'tcp', Listen => 1)
        or die "no free port on 127.0.0.1: $!";
    my $port = $sock->sockport;
    close $sock;
    return $port;
}

# Runs a program in the server's folder $dir, its output going to the
# folder's setup.log, in a session of its own (a server it starts outlives
# the test's process group).  The server programs are not built with the
# sanitizers whose runtime the sanitizer pass preloads into perl: they run
# without it.  With $wait, whether it succeeded; else its pid.
sub spawn {
    my ($dir, $wait, @cmd) = @_;
    my $pid = fork // die "fork: $!";
    if (!$pid) {
        open STDIN, '<', '/dev/null';
        open STDOUT, '>>', "$dir/setup.log";
        open STDERR, '>&', \*STDOUT;
        chdir $dir;
        delete $ENV{LD_PRELOAD};
        POSIX::setsid();
        exec @cmd or POSIX::_exit(127);
    }
    return $pid unless $wait;
    waitpid $pid, 0;
    return $? == 0;
}

# Removes the server folder $dir and dies with its logs: starting the
# $engine server failed at $what.
sub give_up {
    my ($dir, $engine, $what) = @_;
    my $log = '';
    for my $f ("$dir/setup.log", "$dir/server.log") {
        open my $fh, '<', $f or next;
        local $/;
        $log .= <$fh>;
    }
    File::Path::remove_tree($dir);
    die "starting a $engine server failed at $what:\n$log";
}

# The servers in @$list (those this process made) go with $remove when
# the process ends; a child forked meanwhile leaves them alone.
my @at_end;
my $owner = $$;
sub remove_at_end {
    my ($list, $remove) = @_;
    push @at_end, [$list, $remove];
    return;
}
END {
    my $status = $?;
    if ($$ == $owner) {
        for my $entry (@at_end) {
            my ($list, $remove) = @$entry;
            $remove->($_) for @$list;
        }
    }
    $? = $status;
}

# Skips the test file for want of a server ($why, which says what to
# install), or fails it under CI=true, where the $engine driver must be
# tested.
sub no_server {
    my ($why, $engine) = @_;
    require Test::More;
    if (($ENV{CI} // '') eq 'true') {
        Test::More::plan(tests => 1);
        Test::More::fail("CI must test the $engine driver: $why");
        exit 1;
    }
    Test::More::plan(skip_all => $why);
}

# A helper run as a program: `start [PARENT_DIR]` prints the shell's
# export line for the server $start->($parent) made (a list of names and
# values, in order; empty when it cannot be made: $missing says why);
# `stop DIR` calls $stop->($dir).
sub command_line {
    my (%how) = @_;
    my ($command, $dir) = @ARGV;
    if (($command // '') eq 'start') {
        my @vars = $how{start}->($dir) or die "$how{missing}\n";
        my @export;
        while (my ($name, $value) = splice @vars, 0, 2) {
            push @export, "$name='$value'";
        }
        print 'export ', join(' ', @export), "\n";
    } elsif (($command // '') eq 'stop' && $dir) {
        $how{stop}->($dir);
    } else {
        die "usage: $0 start [PARENT_DIR] | stop $how{dir_word}\n";
    }
    return;
}

1;
