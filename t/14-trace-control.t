#!perl
# Trace control: the module-wide level, each handle's own level, trace
# files, and trace_msg.  The note line comes when tracing is switched on
# from code without warnings: -w ($^W at run time) or `use warnings` in the
# calling scope keeps it back; a child perl checks both itself.
use strict;
use warnings;

use lib 't/lib', 'drivers/XSTest/blib/lib', 'drivers/XSTest/blib/arch';
use QuorTest qw(capture open_trace run_perl);

use Test::More;
use Errno qw(ENOENT EISDIR);
use File::Temp ();
use Quor ();
use Quord::XSTest ();
use QuorHandles qw(quiet_family);

open_trace();
my $tmp = File::Temp->newdir;

my $note = "    Note: perl is running without the recommended perl -w option\n";
sub level_line { "    Quor 1.02 dispatch debug level set to $_[0]\n" }
sub strerror { local $! = $_[0]; "$!" }
sub slurp { open my $fh, '<', $_[0] or return undef; local $/; scalar <$fh> }

subtest 'the module-wide level' => sub {
    no warnings 'once';
    for my $name (qw(trace _debug_dispatch)) {
        my $call = \&{"Quor::$name"};
        my @steps = (
            # arguments after the class, -w, result, trace written
            [ [2],  0, 0, level_line(2) . $note ],
            [ [2],  0, 2, '' ],
            [ [],   0, 2, '' ],
            [ [-1], 0, 2, '' ],
            [ [0],  1, 2, level_line(0) ],
            [ [1],  1, 0, level_line(1) ],
            [ [0],  0, 1, level_line(0) ],
        );
        for my $step (@steps) {
            my ($args, $w, $result, $text) = @$step;
            my $got;
            my $c = capture { no warnings; local $^W = $w; $got = $call->('Quor', @$args) };
            my $what = "$name(@$args)" . ($w ? ' with -w' : '');
            is $got, $result, "$what returns $result";
            is $c->{trace}, $text, $what . ($text ? ' writes the level line' . ($text =~ /Note/ ? ' and the note' : '') : ' writes nothing');
            is $Quor::quor_debug, $args->[0], "  \$Quor::quor_debug follows" if $text;
        }
    }
    is Quor::trace(bless({}, 'Anything')), 0, 'the first argument is only what it was called through';
};

subtest 'trace files' => sub {
    my $first = "$tmp/first.txt";
    my $second = "$tmp/second.txt";
    local $^W = 1;
    open my $fh, '>', $first or die $!;
    print $fh "before\n";
    close $fh;

    my $c = capture { Quor->trace(1, $first) };
    is $c->{trace}, '', 'the level line goes to the new file, not the old one';
    is slurp($first), "before\n" . level_line(1), 'which is appended to';

    Quor->trace(0, $second);
    is slurp($first), "before\n" . level_line(1), 'a second file takes over';
    is slurp($second), level_line(0), 'with the next lines';

    my $fds = sub { opendir my $d, '/proc/self/fd' or return; scalar grep { /^\d+\z/ } readdir $d };
    SKIP: {
        my $before = $fds->() // skip 'no /proc/self/fd to count open files', 1;
        Quor->trace(-1, "$tmp/more-$_.txt") for 1 .. 5;
        is $fds->(), $before, 'and the file it replaced is closed';
    }

    my @unopenable = (
        [ "$tmp/no/such/dir", ENOENT ],
        [ $tmp,               EISDIR ],
    );
    my $n = 0;
    for my $case (@unopenable) {
        my ($file, $errno, $name) = @$case;
        my $stream = "$tmp/stream-" . ++$n . '.txt';
        Quor->trace(-1, $stream);
        Quor->trace(1, $file);
        is slurp($stream), sprintf("Can't open trace file %s: %s", $file // '', strerror($errno)) . level_line(1),
            $name // "'$file' is reported with no line end on the stream in use, which stays, and the level still changes";
        Quor->trace(0);
    }
    open_trace();
};

subtest 'trace files are line-buffered' => sub {
    my $file = "$tmp/buffered.txt";
    my $r = run_perl(<<"EOF");
use Quor;
use POSIX ();
Quor->trace(-1, '$file');
Quord::_::common::trace_msg('Quor', "unseen\\n");
Quor->trace(1);
Quord::_::common::trace_msg('Quor', "one line\\n");
Quord::_::common::trace_msg('Quor', "half a line");
POSIX::_exit(0);    # leaves stdio buffers unwritten
EOF
    is $r->{exit}, 0, 'a child that exits without flushing';
    is slurp($file), level_line(1) . $note . "one line\n", 'still wrote every finished line';
};

subtest 'stderr until a file is opened' => sub {
    my $file = "$tmp/after-stderr.txt";
    my $r = run_perl(<<"EOF");
use Quor;
Quor->trace(1);
Quor->trace(-1, '$tmp/no/such/dir');
Quor->trace(2, '$file');
Quor->trace(-1, '$tmp/no/such/dir');
Quor->trace(0);
EOF
    is $r->{err}, level_line(1) . $note . "Can't open trace file $tmp/no/such/dir: " . strerror(ENOENT),
        'stderr gets the lines and the failure to open, until a file opens';
    is slurp($file), level_line(2) . $note . "Can't open trace file $tmp/no/such/dir: " . strerror(ENOENT)
                   . level_line(0),
        'then the file gets everything, and never gives way to stderr again';
};

subtest 'perl -w decides the note' => sub {
    for my $w (0, 1) {
        my $file = "$tmp/w$w.txt";
        my $r = run_perl(<<"EOF", $w ? '-w' : ());
use QuorHandles qw(imp_class driver_attrs new_handle);
use Quord::XSTest;
imp_class('W::dr', imp_data_size => 0);
Quor->trace(1, '$file');
my \$dr = new_handle(imp_class => 'W::dr', attrs => { driver_attrs() });
Quord::XSTest::active_off(\$dr);
Quord::_::common::trace(\$dr, 2);
print "\$dr\\n";
Quor->trace(0);
EOF
        chomp(my $dr = $r->{out});
        my $n = $w ? '' : $note;
        is slurp($file), level_line(1) . $n . "    $dr debug level set to 2 (Quor 1.02)\n" . $n . level_line(0),
            $w ? 'with -w there is no note' : 'without -w the note follows each level line that switches tracing on';
    }
};

subtest 'use warnings in the calling scope keeps the note back' => sub {
    # What eg/quickstart.pl does: switch tracing on, then off again.
    my $script = <<'EOF';
use Quor;
Quor->trace(2);
Quor->trace(0);
my $dbh = Quor->connect('quor:Array:', undef, undef, { RaiseError => 1 });
$dbh->trace(1);
$dbh->trace(0);
EOF
    for my $case ([ 'no warnings anywhere', '', 1 ], [ 'use warnings', 'use warnings; ', 0 ],
                  [ 'perl -w', '', 0, '-w' ], [ 'no warnings, but perl -w', 'no warnings; ', 0, '-w' ]) {
        my ($what, $pragma, $noted, @switch) = @$case;
        my $r = run_perl($pragma . $script, @switch);
        my @notes = $r->{err} =~ /^\Q$note\E/mg;
        is scalar @notes, $noted ? 2 : 0, "$what: " . ($noted ? 'one note each time tracing is switched on' : 'no note');
        like $r->{err}, qr/\A\Q${\level_line(2)}\E/, "$what: the level line is written";
    }
};

subtest 'a handle\'s own level' => sub {
    my ($dr, $db) = quiet_family();
    for my $name (qw(trace debug)) {
        my $call = \&{"Quord::_::common::$name"};
        for my $h ($dr, Quor::_inner($dr)) {
            my @steps = (
                # arguments after the handle, -w, result, trace written
                [ [3],  0, 0,  "    $h debug level set to 3 (Quor 1.02)\n$note" ],
                [ [3],  0, 3,  '' ],
                [ [],   0, 3,  '' ],
                [ [0],  0, 3,  "    $h debug level set to 0 (Quor 1.02)\n" ],
                [ [-2], 0, 0,  "    $h debug level set to -2 (Quor 1.02)\n" ],
                [ [1],  1, -2, "    $h debug level set to 1 (Quor 1.02)\n" ],
                [ [0],  0, 1,  "    $h debug level set to 0 (Quor 1.02)\n" ],
            );
            for my $step (@steps) {
                my ($args, $w, $result, $text) = @$step;
                my $got;
                my $c = capture { no warnings; local $^W = $w; $got = $call->($h, @$args) };
                my $what = "$name(" . join(', ', ref tied %$h ? 'outer' : 'inner', @$args) . ')' . ($w ? ' with -w' : '');
                is $got, $result, "$what returns $result";
                is $c->{trace}, $text, "$what writes " . ($text ? 'the level line' . ($text =~ /Note/ ? ' and the note' : '') : 'nothing');
                is Quor::_inner($dr)->{Debug}, $args->[0], '  and sets the Debug attribute' if @$args;
            }
        }
    }
    is(Quor->trace(), 0, 'the module-wide level stays');
    is Quor::_inner($db)->{Debug}, 0, 'and so does the child\'s';

    my $file = "$tmp/handle-file.txt";
    Quord::_::common::trace($dr, 2, $file);
    is slurp($file), "    $dr debug level set to 2 (Quor 1.02)\n", 'a file argument opens the file (no note under use warnings)';
    Quord::_::common::trace($dr, 0);
    open_trace();
};

subtest 'trace_msg' => sub {
    my ($dr) = quiet_family();
    my $inner = Quor::_inner($dr);
    my $msg = "100% of %s and %d\n";
    my @cases = (
        # module level, handle level, called with, written
        [ 0, 0, handle => 0 ],
        [ 1, 0, handle => 1 ],
        [ 0, 1, handle => 1 ],
        [ 0, 1, inner  => 1 ],
        [ 3, 0, inner  => 1 ],
        [ 0, 1, class  => 0 ],
        [ 1, 0, class  => 1 ],
        [ 0, 0, class  => 0 ],
    );
    for my $case (@cases) {
        my ($module, $handle, $via, $written) = @$case;
        $inner->{Debug} = $handle;
        my $target = { handle => $dr, inner => $inner, class => 'QuorT::dr' }->{$via};
        my $got;
        my $c = capture { $got = Quord::_::common::trace_msg($target, $msg) } level => $module;
        my $what = "module level $module, handle level $handle, through the $via";
        is $c->{trace}, $written ? $msg : '', "$what: " . ($written ? 'written as it is' : 'nothing written');
        ok defined $got && $got eq '', '  returns false';
    }
    $inner->{Debug} = 1;
    my $c = capture { Quord::_::common::trace_msg($dr, 'no line end, ') for 1 .. 2; Quord::_::common::trace_msg($dr, "then one\n") };
    is $c->{trace}, "no line end, no line end, then one\n", 'nothing is added to the message';
    $inner->{Debug} = 0;
};

done_testing;
