#!/usr/bin/perl
# What the dispatcher costs, measured side by side in one run:
#
#   perl Makefile.PL && make && perl bench/dispatch.pl [seconds per case]
#
# Each line times a dispatched operation against the cheapest equivalent
# without the dispatcher and prints the ratio.  Times are per operation,
# with the cost of the empty loop taken off, the best of several rounds.
# The targets are for a plain (not sanitizer) build at -O2.

use strict;
use warnings;

use FindBin;
use lib map { "$FindBin::Bin/../$_" } qw(blib/lib blib/arch drivers/XSTest/blib/lib drivers/XSTest/blib/arch);

use File::Temp ();
use lib "$FindBin::Bin/lib";
use QuorBench qw(timed);

use Quor;
use Quord::Array;
use Quord::XSTest;

my $seconds = shift // 0.5;
my $ROUNDS = 5;

# Package variables: the timed loops are compiled from strings.
our ($dbh, $inner, %tied, $dbh_traced, $inner_traced);

$dbh = Quor->connect('quor:Array:', undef, undef, { RaiseError => 1 });
$inner = Quor::_inner($dbh);

# The comparison tie: the same kind of inner hash behind a tie whose FETCH
# is one compiled hash lookup.
sub Quord::XSTest::BenchTie::TIEHASH { my ($class, $hash) = @_; return bless $hash, $class }
tie %tied, 'Quord::XSTest::BenchTie', { Name => $dbh->{Name} };

# A second connection whose own trace level is 1, tracing to a file.
my $trace = File::Temp->new(TEMPLATE => 'quor-bench-trace-XXXXXX', TMPDIR => 1);
$dbh_traced = Quor->connect('quor:Array:', undef, undef, { RaiseError => 1 });
$inner_traced = Quor::_inner($dbh_traced);

my %loop;
sub loop {
    my ($code) = @_;
    return $loop{$code} //= eval "sub { my \$n = shift; for (1 .. \$n) { $code } }" || die $@;
}

# Iterations that take about $seconds for this code.
sub calibrate {
    my ($code) = @_;
    my $n = 1000;
    while (1) {
        my $t = time_of($code, $n);
        return int($n * $seconds / $t) + 1 if $t > 0.05;
        $n *= 10;
    }
}

sub time_of {
    my ($code, $n) = @_;
    my $sub = loop($code);
    return timed(sub { $sub->($n) });
}

# Nanoseconds per operation for each code, the rounds of all of them
# interleaved, so that a slow moment of the machine hits each alike.
sub measure {
    my (@codes) = @_;
    my $n = calibrate($codes[0]);
    my %best;
    for (1 .. $ROUNDS) {
        for my $code ('', @codes) {
            my $t = time_of($code, $n) / $n;
            $best{$code} = $t if !defined $best{$code} || $t < $best{$code};
        }
    }
    return map { ($best{$_} - $best{''}) * 1e9 } @codes;
}

sub compare {
    my ($what, $target, $dispatched, $plain, $check) = @_;
    my ($d, $p) = measure($dispatched, $plain);
    printf "%-58s %8.1f ns %8.1f ns  %5.2fx%s\n", $what, $d, $p, $d / $p,
        defined $target ? sprintf('  (target <= %.1fx: %s)', $target, $d / $p <= $target ? 'met' : 'MISSED') : '';
}

# The values compared must be the same, or the comparison means nothing.
die "tie and handle disagree\n" unless $tied{Name} eq $dbh->{Name};
die "err differs\n" unless defined(Quord::_::common::err($inner)) == defined($inner->err);

printf "%-58s %11s %11s  %6s\n", '', 'dispatched', 'plain', 'ratio';
compare('1. $inner->err vs Quord::_::common::err($inner)', 1.6,
        'my $x = $main::inner->err;', 'my $x = Quord::_::common::err($main::inner);');
compare('2. $dbh->{Name} (cached) vs a tie with a compiled FETCH', 1.3,
        'my $x = $main::dbh->{Name};', 'my $x = $main::tied{Name};');

$inner_traced->trace(1, $trace->filename);
compare('3. $inner->err, handle trace level 1 (to a file) vs 0', undef,
        'my $x = $main::inner_traced->err;', 'my $x = $main::inner->err;');
$inner_traced->trace(0);
printf "   trace file written: %.1f MB\n", (-s $trace->filename) / 1e6;

compare('4. $dbh->{RaiseError} (base FETCH) vs $dbh->{Name} (cached)', undef,
        'my $x = $main::dbh->{RaiseError};', 'my $x = $main::dbh->{Name};');
compare('   for reference: $dbh->err (outer) vs $inner->err', undef,
        'my $x = $main::dbh->err;', 'my $x = $main::inner->err;');
