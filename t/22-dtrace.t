use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest qw(run_perl traced);

use Test::More;
use B ();
use File::Temp ();
use Scalar::Util qw(refaddr);

use Quor;

my $FILE = __FILE__;
my %line;       # where the driver below makes its nested calls

{
    package TT::dr;
    our @ISA = ('Quord::_::dr');
    our $imp_data_size = 0;

    package TT::db;
    our @ISA = ('Quord::_::db');
    our $imp_data_size = 0;

    sub xt_one   { return 'one' }
    sub xt_bare  { return 'bare' }
    sub xt_three { return ('a', 'b', 'c') }
    sub xt_none  { return }
    sub xt_last  { return $_[-1] }
    sub xt_fail  { Quor::set_err($_[0], 1, $_[1], 'HY000'); return }
    sub xt_die   { die "xt_die\n" }
    sub xt_nest  {
        $line{nest} = __LINE__; my $inner = $_[0]->xt_one;
        return "nested $inner";
    }
    sub xt_deep  {
        my ($h, $n) = @_;
        $line{deep} = __LINE__; return $n <= 1 ? 'bottom' : $h->xt_deep($n - 1);
    }
    sub xt_quiet { Quor->trace(0); return 'quiet' }

    # A driver that reuses its arguments' scalars.
    sub STORE {
        my ($h, $key, $value) = @_;
        return $h->SUPER::STORE($key, $value) unless $key =~ /\A\d+\z/;
        $_[1] = 'k' x 1000;
        $_[2] = 'v' x 1000;
        return 1;
    }
}

Quor::_install_method('Quor::common', "Quor::common::$_", __FILE__, {})
    for qw(xt_one xt_three xt_none xt_last xt_fail xt_die xt_nest xt_deep xt_quiet);
Quor::_install_method('Quor::common', 'Quor::common::xt_bare', __FILE__);

our $DRH = Quor::_new_drh('TT::dr', {});

# A pattern matching all of a text: strings literally, qr// parts as
# patterns.
sub pattern {
    my $re = join '', map { ref $_ ? $_ : quotemeta $_ } @_;
    return qr/\A$re\z/;
}

# A database handle, its inner handle, and the inner hash's address as the
# call line shows it.
sub new_dbh {
    my ($dbh, $inner) = Quor::_new_dbh($DRH, { Name => 'xt' });
    return ($dbh, $inner, sprintf('0x%x', refaddr($inner)));
}

subtest 'level 1: return lines' => sub {
    my ($dbh, $inner) = new_dbh();
    my ($k, $v) = (join('', 6, 7, 8, 9, 0), join('', 1, 2, 3, 4, 5));
    { no warnings 'void'; $k + $v }       # numbers that are also strings of their own
    my $L;
    # [ name, code, trace ]
    my @cases = (
        [ 'scalar context', sub { $L = __LINE__; my $x = $dbh->xt_one },
          sub { "    <- xt_one= 'one' at $FILE line $L.\n" } ],
        [ 'list context', sub { $L = __LINE__; my @x = $dbh->xt_three },
          sub { "    <- xt_three= ( 'a' 'b' 'c' ) [3 items] at $FILE line $L.\n" } ],
        [ 'nothing in list context', sub { $L = __LINE__; my @x = $dbh->xt_none },
          sub { "    <- xt_none= ( ) [0 items] at $FILE line $L.\n" } ],
        [ 'nothing in scalar context', sub { $L = __LINE__; my $x = $dbh->xt_none },
          sub { "    <- xt_none= undef at $FILE line $L.\n" } ],
        [ 'void context', sub { $L = __LINE__; $dbh->xt_one; 1 },
          sub { "    <- xt_one= at $FILE line $L.\n" } ],
        [ 'arguments are not shown', sub { $L = __LINE__; my $x = $dbh->xt_last(42) },
          sub { "    <- xt_last= 42 at $FILE line $L.\n" } ],
        [ 'an attribute write', sub { $L = __LINE__; $dbh->{PrintError} = 0; 1 },
          sub { "    <- STORE('PrintError', 0)= 1 at $FILE line $L.\n" } ],
        [ 'an attribute write whose driver reuses the argument scalars', sub { $L = __LINE__; my $x = $dbh->STORE($k, $v) },
          sub { "    <- STORE(67890, 12345)= 1 at $FILE line $L.\n" } ],
        [ 'an attribute read reaching the driver', sub { $L = __LINE__; my $x = $dbh->{PrintError} },
          sub { "    <- FETCH= '' at $FILE line $L.\n" } ],
        [ 'an attribute read from the cache', sub { $L = __LINE__; my $x = $dbh->{Name} },
          sub { "    <- FETCH= 'xt' ('Name' from cache) at $FILE line $L.\n" } ],
        [ 'an error', sub { $L = __LINE__; my $x = $dbh->xt_fail("it's 100%") },
          sub { "    <- xt_fail= undef at $FILE line $L.\n    !! ERROR: 1 'it's 100%'\n" } ],
        [ 'a kept error is not shown again', sub { $L = __LINE__; my $x = $dbh->err },
          sub { "    <- err= 1 at $FILE line $L.\n" } ],
        [ 'lowering the level inside the call', sub { $L = __LINE__; my $x = $dbh->xt_quiet },
          sub { "    Quor $Quor::VERSION dispatch debug level set to 0\n"
                . "    <- xt_quiet= 'quiet' at $FILE line $L.\n" } ],
    );
    for my $case (@cases) {
        my ($name, $code, $expected) = @$case;
        my ($text) = traced(1, $code);
        is $text, $expected->(), $name;
    }
};

subtest 'level 2: call lines and depth' => sub {
    my ($dbh, $inner, $addr) = new_dbh();
    $inner->{xt_code} = sub { return "coded $_[1]" };
    my $L;
    my @cases = (
        [ 'on the outer handle', sub { $L = __LINE__; my $x = $dbh->xt_last(1, undef, 'x') },
          sub { "    -> xt_last for TT::db ($dbh~$addr 1 undef 'x')\n"
                . "    <- xt_last= 'x' at $FILE line $L.\n" } ],
        [ 'on the inner handle', sub { $L = __LINE__; my $x = $inner->xt_one },
          sub { "    -> xt_one for TT::db ($inner~INNER)\n    <- xt_one= 'one' at $FILE line $L.\n" } ],
        [ 'an inherited implementation', sub { $L = __LINE__; my $x = $dbh->{PrintError} },
          sub { "    -> FETCH in Quord::_::common for TT::db ($inner~INNER 'PrintError')\n"
                . "    <- FETCH= '' at $FILE line $L.\n" } ],
        [ 'an attribute write shows its arguments on the call line', sub { $L = __LINE__; $dbh->{PrintError} = 0; 1 },
          sub { "    -> STORE for TT::db ($inner~INNER 'PrintError' 0)\n    <- STORE= 1 at $FILE line $L.\n" } ],
        [ 'a cache hit has no call line', sub { $L = __LINE__; my $x = $dbh->{Name} },
          sub { "    <- FETCH= 'xt' ('Name' from cache) at $FILE line $L.\n" } ],
        [ 'code from the cache is called under the method name', sub { $L = __LINE__; my $x = $dbh->{xt_code} },
          sub { "    -> FETCH for TT::db ($inner~INNER 'xt_code')\n"
                . "    <- FETCH= 'coded xt_code' at $FILE line $L.\n" } ],
        [ 'a redirected call', sub { $L = __LINE__; my $x = $dbh->func(7, 'xt_last') },
          sub { "    -> xt_last for TT::db ($dbh~$addr 7)\n    <- xt_last= 7 at $FILE line $L.\n" } ],
        [ 'a nested call on the same handle', sub { $L = __LINE__; my $x = $dbh->xt_nest },
          sub { "    -> xt_nest for TT::db ($dbh~$addr)\n"
                . "2   -> xt_one for TT::db ($inner~INNER)\n"
                . "2   <- xt_one= 'one' at $FILE line $line{nest}.\n"
                . "    <- xt_nest= 'nested one' at $FILE line $L.\n" } ],
    );
    for my $case (@cases) {
        my ($name, $code, $expected) = @$case;
        my ($text) = traced(2, $code);
        is $text, $expected->(), $name;
    }

    my ($text) = traced(1, sub { my $x = $dbh->xt_deep(10) });
    is join('', map { substr $_, 0, 1 } split /^/, $text), ':98765432 ', 'the depth mark, down to 10 deep';
    like $text, qr/\A:   <- xt_deep= 'bottom' at \Q$FILE\E line $line{deep}\.\n/, 'the deepest line';
};

subtest 'level 3: entry lines and notes' => sub {
    my ($dbh, $inner, $addr) = new_dbh();
    my ($L, $rc);
    # The counts of the handle scalar (less the reference taken here) and
    # of the outer hash.
    my $counts = sub { join '/', B::svref_2object(\$_[0])->REFCNT - 1, B::svref_2object($_[0])->REFCNT };
    my $record = qr/a[1-9a-f][0-9a-f]*/;      # a method's record, by address
    my @cases = (
        [ 'a method with rules, scalar context', sub { $rc = $counts->($dbh); $L = __LINE__; my $x = $dbh->xt_one },
          sub { pattern("    >> xt_one      DISPATCH ($dbh rc$rc \@1 g0 ", $record, ") at $FILE line $L.\n",
                        "    -> xt_one for TT::db ($dbh~$addr)\n",
                        "    <- xt_one= 'one' at $FILE line $L.\n") } ],
        [ 'a method without rules, list context, two arguments', sub { $rc = $counts->($dbh); $L = __LINE__; my @x = $dbh->xt_bare(1, 2) },
          sub { pattern("    >> xt_bare     DISPATCH ($dbh rc$rc \@3 g1 a0) at $FILE line $L.\n",
                        "    -> xt_bare for TT::db ($dbh~$addr 1 2)\n",
                        "    <- xt_bare= ( 'bare' ) [1 items] at $FILE line $L.\n") } ],
        [ 'a redirected call shows the name called', sub { $rc = $counts->($dbh); $L = __LINE__; my $x = $dbh->func(7, 'xt_last') },
          sub { pattern("    >> func        DISPATCH ($dbh rc$rc \@3 g0 ", $record, ") at $FILE line $L.\n",
                        "    -> xt_last for TT::db ($dbh~$addr 7)\n",
                        "    <- xt_last= 7 at $FILE line $L.\n") } ],
        [ 'DESTROY on the outer handle', sub { $rc = $counts->($dbh); $L = __LINE__; $dbh->DESTROY; 1 },
          sub { pattern("    >> DESTROY     DISPATCH ($dbh rc$rc \@1 g0 a0) at $FILE line $L.\n",
                        "    <> outer handle DESTROY (ignored)\n") } ],
    );
    for my $case (@cases) {
        my ($name, $code, $expected) = @$case;
        my ($text) = traced(3, $code);
        like $text, $expected->(), $name;
    }

    my ($gone) = new_dbh();
    undef $_ for tied %$gone;
    my ($text) = traced(3, sub { $rc = $counts->($gone); $L = __LINE__; my $x = $gone->xt_one });
    like $text, pattern("    >> xt_one      DISPATCH ($gone rc$rc \@1 g0 ", $record, ") at $FILE line $L.\n",
                        "    <> inner handle already DESTROYed\n"),
        'a call on an outer handle whose inner one is gone';
};

subtest 'a handle traced above the module' => sub {
    my ($dbh, $inner, $addr) = new_dbh();
    $dbh->trace(2);
    my $L;
    my ($text) = traced(0, sub { $L = __LINE__; my $x = $dbh->xt_one });
    is $text, "    -> xt_one for TT::db ($dbh~$addr)\n    <- xt_one= 'one' at $FILE line $L.\n",
        'call and return lines at its level, no entry line';
    my (undef, $level) = traced(0, sub { eval { $dbh->xt_die }; Quor->trace(-1) });
    is $level, 0, 'the module-wide level is back after a die in the call';
    ($text) = traced(1, sub { $L = __LINE__; my $x = $dbh->xt_one });
    like $text, qr/\A    -> xt_one /, 'the handle level wins over a lower module level';
    $dbh->trace(0);
    ($text) = traced(0, sub { my $x = $dbh->xt_one });
    is $text, '', 'and nothing once it is 0';
};

subtest 'global destruction' => sub {
    my $file = File::Temp->new;
    my $r = run_perl(sprintf <<'CODE', $file->filename);
use Quor;
package G::dr { our @ISA = ('Quord::_::dr'); our $imp_data_size = 0 }
package G::db { our @ISA = ('Quord::_::db'); our $imp_data_size = 0; sub DESTROY { return } }
our $drh = Quor::_new_drh('G::dr', {});
our $dbh = Quor::_new_dbh($drh);
Quor->trace(3, '%s');
CODE
    is_deeply [ @$r{qw(err exit)} ], [ '', 0 ], 'the child ends quietly';
    my $text = do { local (@ARGV, $/) = ($file->filename); <> };
    my @entries = $text =~ /^    >> DESTROY .*$/mg;
    ok @entries >= 2, 'DESTROY calls are traced';
    is_deeply [ grep { !/\) during global destruction\.\z/ } @entries ], [],
        'every entry line ends in the global-destruction note';
    like $text, qr/^    <- DESTROY= during global destruction\.$/m, 'and so does the return line';
};

done_testing;
