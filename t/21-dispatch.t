use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest qw(capture_stderr outcome run_perl);

use Test::More;
use Scalar::Util qw(refaddr);

use Quor;
use Quord::XSTest;

my $FILE = __FILE__;

# The test driver.  TD::imp holds the methods every kind of handle
# implements; the methods are installed on Quor::common below, so each call
# goes through the dispatcher.
{
    package TD::imp;

    our %fetched;       # key => how often the driver's FETCH ran
    our %destroyed;     # implementor class => how often its DESTROY ran
    our @seen;          # what a DESTROY saw

    sub xt_echo  { my $h = shift; return @_ }
    sub xt_count { return scalar @_ }                   # the handle counted
    sub xt_self  { return $_[0] }
    sub xt_pair  { return ('first', 'second') }
    sub xt_die   { die "xt_die\n" }
    sub xt_run   { my ($h, $code, @args) = @_; return $code->($h, @args) }
    sub xt_drop  {     # runs code that may drop the handle, then uses its own $_[0]
        $_[1]->();
        return (ref $_[0], $_[0]{xt_value}, $_[0]->xt_echo('again'), $destroyed{'TD::db'} // 0);
    }
    sub xt_fail  { my ($h, $msg, @ret) = @_; Quor::set_err($h, 1, $msg, 'HY000'); return @ret }
    sub xt_keep  { my ($h, $msg) = @_; Quor::set_err($h, 1, $msg, 'HY000') if defined $msg; return 'kept' }
    sub xt_unlisted { my $h = shift; return ('unlisted', @_) }    # reached only through func
    sub xt_u23   { return scalar @_ }
    sub xt_u0    { return scalar @_ }
    sub xt_u2    { return scalar @_ }
    sub xt_u11   { return scalar @_ }

    sub FETCH {
        my ($h, $key) = @_;
        $fetched{$key}++;
        return "imp:$key" if $key =~ /\A(?:_|xt_)/;
        return $h->Quord::_::common::FETCH($key);
    }

    package TD::dr;
    our @ISA = ('TD::imp', 'Quord::_::dr');
    our $imp_data_size = 0;

    package TD::db;
    our @ISA = ('TD::imp', 'Quord::_::db');
    our $imp_data_size = 0;

    sub DESTROY { $TD::imp::destroyed{ +__PACKAGE__ }++; return }

    package TD::st;
    our @ISA = ('TD::imp', 'Quord::_::st');
    our $imp_data_size = 0;

    our $on_destroy;
    sub DESTROY {
        $TD::imp::destroyed{ +__PACKAGE__ }++;
        $on_destroy->(@_) if $on_destroy;
        $_[0]->_set_active(0);
        return;
    }
}

my %rules = (
    xt_echo => {}, xt_count => {}, xt_self => {}, xt_pair => {}, xt_die => {}, xt_run => {},
    xt_fail => {}, xt_missing => {}, xt_drop => {},
    xt_keep => { O => Quor::MI_KEEP_ERROR },
    xt_u23  => { U => [ 2, 3, '$a [, $b]' ] },
    xt_u0   => { U => [ 0, 1, 'never checked' ] },
    xt_u2   => { U => [2] },
    xt_u11  => { U => [ 1, 1 ] },
);
Quor::_install_method('Quor::common', "Quor::common::$_", __FILE__, $rules{$_}) for sort keys %rules;

# The driver handle lives as long as the process (it is active).
our $DRH = Quor::_new_drh('TD::dr', { Name => 'TD' });

# A database handle with its inner handle, flags as given.
sub new_dbh {
    my (%flags) = @_;
    my ($dbh, $inner) = Quor::_new_dbh($DRH, { Name => 'xt' });
    $dbh->{$_} = $flags{$_} for sort keys %flags;
    return ($dbh, $inner);
}

sub new_sth {
    my ($dbh, %flags) = @_;
    my ($sth, $inner) = Quor::_new_sth($dbh);
    $sth->{$_} = $flags{$_} for sort keys %flags;
    return ($sth, $inner);
}

subtest 'argument counts' => sub {
    my ($dbh) = new_dbh();
    # [ method, arguments after the handle, error (undef: the call runs) ]
    my @cases = (
        [ 'xt_u23', 0, "Quor xt_u23: invalid number of parameters: handle + 0\nUsage: \$h->xt_u23(\$a [, \$b])" ],
        [ 'xt_u23', 1, undef ],
        [ 'xt_u23', 2, undef ],
        [ 'xt_u23', 3, "Quor xt_u23: invalid number of parameters: handle + 3\nUsage: \$h->xt_u23(\$a [, \$b])" ],
        (map { [ 'xt_u0', $_, undef ] } 0 .. 4),
        [ 'xt_u2', 0, "Quor xt_u2: invalid number of parameters: handle + 0\nUsage: \$h->xt_u2()" ],
        [ 'xt_u2', 1, undef ],
        [ 'xt_u2', 9, undef ],
        [ 'xt_u11', 0, undef ],
        [ 'xt_u11', 1, "Quor xt_u11: invalid number of parameters: handle + 1\nUsage: \$h->xt_u11()" ],
        # The interface's own attribute methods carry rules too.
        [ 'FETCH', 0, "Quor FETCH: invalid number of parameters: handle + 0\nUsage: \$h->FETCH(\$key)" ],
        [ 'STORE', 1, "Quor STORE: invalid number of parameters: handle + 1\nUsage: \$h->STORE(\$key, \$value)" ],
    );
    for my $case (@cases) {
        my ($method, $n, $error) = @$case;
        my @args = ('Name') x $n;
        my $got;
        my $line = __LINE__; my $ok = eval { $got = $dbh->$method(@args); 1 };
        if (defined $error) {
            is $ok ? "ran: $got" : $@, "$error at $FILE line $line.\n", "$method with $n: refused";
        } else {
            is $ok ? $got : $@, $n + 1, "$method with $n: runs and sees every argument";
        }
    }
};

subtest 'FETCH and STORE need their key (and value) even without rules' => sub {
    # func's rules redirect but count nothing: the dispatcher's own check.
    my ($dbh) = new_dbh();
    my @cases = (
        [ ['FETCH'],        "Quor FETCH: invalid number of parameters: handle + 0\nUsage: \$h->FETCH(key)" ],
        [ ['Name', 'STORE'], "Quor STORE: invalid number of parameters: handle + 1\nUsage: \$h->STORE(key, value)" ],
        [ ['STORE'],        "Quor STORE: invalid number of parameters: handle + 0\nUsage: \$h->STORE(key, value)" ],
    );
    for my $case (@cases) {
        my ($args, $error) = @$case;
        my $line = __LINE__; eval { $dbh->func(@$args) };
        is $@, "$error at $FILE line $line.\n", "func(@$args)";
    }
    is $dbh->func('Name', 'FETCH'), 'xt', 'with its key the redirected FETCH runs';
};

subtest 'redirect through the last argument' => sub {
    my ($dbh, $inner) = new_dbh();
    my $refused = sub { "$dbh->func() invalid redirect method name '$_[0]'" };
    my @cases = (
        [ 'nothing after the handle', [],                  $refused->('') ],
        [ 'an integer',               [42],                $refused->('42') ],
        [ 'a float',                  [ 'a', 4.5 ],        $refused->('4.5') ],
        [ 'undef',                    [undef],             $refused->('') ],
        [ 'a reference',              [ [] ],              qr/\A\Q$dbh->func() invalid redirect method name 'ARRAY(0x\E[0-9a-f]+\)'/ ],
        [ 'a name not implemented',   ['xt_nowhere'],      "Can't locate Quor object method \"xt_nowhere\" via package \"TD::db\"" ],
    );
    for my $case (@cases) {
        my ($name, $args, $error) = @$case;
        no warnings 'uninitialized';
        my $line = __LINE__; eval { $dbh->func(@$args) };
        if (ref $error) {
            like $@, $error, $name;
        } else {
            is $@, "$error at $FILE line $line.\n", $name;
        }
    }
    is_deeply [ $dbh->func(1, 2, 'xt_unlisted') ], [ 'unlisted', 1, 2 ],
        'a string names a method of the implementor class, which gets the other arguments';
    is_deeply [ $dbh->func('42', 'xt_unlisted') ], [ 'unlisted', '42' ], 'numeric text before the name is an argument';
    is refaddr($dbh->func('xt_self')), refaddr($inner), 'the redirected method gets the inner handle';

    # The redirected name is the method's name from then on.
    $dbh->{PrintError} = 1;
    my ($error, $warnings) = outcome(sub { $dbh->func('gone wrong', 'xt_fail') });
    like $warnings->[0], qr/\ATD::db xt_fail failed: gone wrong at /, 'errors are reported under the redirected name';

    # The name is the dispatcher's own: the caller's scalar may change
    # (and lose its buffer) while the method runs.
    my $method = join '', 'xt_', 'run';
    ($error, $warnings) = outcome(sub {
        $dbh->func(sub { $method = 'overwritten ' x 100; Quor::set_err($_[0], 1, 'late') }, $method);
    });
    like $warnings->[0], qr/\ATD::db xt_run failed: late at /, 'even when the caller changes the name during the call';
};

subtest 'error reporting by RaiseError and PrintError' => sub {
    my $msg = 'boom: 100% %s %d';
    # [ name, flags, die handler, warns, dies ]
    my @cases = (
        [ 'neither flag',                       {},                                  0, 0, 0 ],
        [ 'PrintError only',                    { PrintError => 1 },                 0, 1, 0 ],
        [ 'RaiseError only',                    { RaiseError => 1 },                 0, 0, 1 ],
        [ 'RaiseError only, die handler',       { RaiseError => 1 },                 1, 0, 1 ],
        [ 'both, no die handler',               { RaiseError => 1, PrintError => 1 }, 0, 0, 1 ],
        [ 'both, a die handler',                { RaiseError => 1, PrintError => 1 }, 1, 1, 1 ],
    );
    for my $case (@cases) {
        my ($name, $flags, $handler, $warns, $dies) = @$case;
        subtest $name => sub {
            my ($dbh, $inner) = new_dbh(%$flags);
            my @got;
            my ($line, $handled);
            my ($error, $warnings) = outcome(sub {
                local $SIG{__DIE__} = $handler ? sub { $handled++ } : undef;
                $line = __LINE__; @got = $dbh->xt_fail($msg, 'r1', 'r2');
            });
            my $expected = "TD::db xt_fail failed: $msg at $FILE line $line.\n";
            is_deeply $warnings, $warns ? [$expected] : [], 'warnings';
            is $error, $dies ? $expected : undef, 'death';
            is_deeply \@got, $dies ? [] : [ 'r1', 'r2' ], 'results';
            is $handled, $dies && $handler ? 1 : undef, 'the die handler saw the die once' if $handler;
            is ${ $inner->{Err} }, 1, 'the error stays recorded';
        };
    }

    my ($dbh) = new_dbh(PrintError => 1);
    my (undef, $warnings) = outcome(sub { $dbh->xt_fail("no location\n") });
    is_deeply $warnings, ["TD::db xt_fail failed: no location\n"], 'a message ending in a newline gets no location';
    my $long = 'x' x 20000;
    (undef, $warnings) = outcome(sub { $dbh->xt_fail("$long\n") });
    is $warnings->[0], "TD::db xt_fail failed: $long\n", 'a long message is reported in full';
    (undef, $warnings) = outcome(sub { $dbh->xt_echo });
    is_deeply $warnings, [], 'a successful call reports nothing';
};

subtest 'error state around a call' => sub {
    my ($dbh, $inner) = new_dbh();
    my $state = sub { [ ${ $inner->{Err} }, ${ $inner->{Errstr} }, ${ $inner->{State} } ] };

    # [ state recorded before, state left by a successful call ]
    for my $case ([ 'HY000', '' ], [ undef, undef ]) {
        my ($before, $after) = @$case;
        Quor::set_err($dbh, 1, 'old', $before);
        $dbh->xt_echo;
        is_deeply $state->(), [ undef, undef, $after ],
            'a successful call clears the error, state ' . Quor::neat($before) . ' becomes ' . Quor::neat($after);
    }

    Quor::set_err($dbh, 2, 'old', 'HY001');
    is $dbh->err, 2, 'err keeps the error';
    is $dbh->errstr, 'old', 'errstr keeps the error';
    is $dbh->state, 'HY001', 'state keeps the error';
    is $dbh->{Name}, 'xt', 'a cached attribute read keeps the error';
    is $dbh->{PrintError}, '', 'an attribute read reaching the driver keeps the error';
    is $dbh->xt_keep, 'kept', 'a method flagged keep-error ...';
    is_deeply $state->(), [ 2, 'old', 'HY001' ], '... leaves it all in place';

    $dbh->{RaiseError} = $dbh->{PrintError} = 1;
    my ($error, $warnings) = outcome(sub { $dbh->xt_keep('new') });
    ok !defined $error && !@$warnings, 'an error recorded by a keep-error method is not reported';
    is_deeply $state->(), [ 1, 'new', 'HY000' ], 'but is recorded';
    $dbh->{RaiseError} = 0;
    (undef, $warnings) = outcome(sub { $dbh->xt_die });
    is_deeply $warnings, [], 'an error left from before does not make a dying method report';
};

subtest 'nested calls report once, from the outermost call' => sub {
    my $line;
    my @cases = (
        [ 'same handle, error still set', sub { $line = __LINE__; $_[0]->xt_fail('inner'); 'outer' },
          'TD::db xt_run failed: inner' ],
        [ 'same handle, cleared by a later call', sub { $_[0]->xt_fail('inner'); $_[0]->xt_echo; 'outer' },
          undef ],
    );
    for my $case (@cases) {
        my ($name, $code, $report) = @$case;
        for my $flag ('PrintError', 'RaiseError') {
            my ($dbh) = new_dbh($flag => 1);
            my ($result, $after_inner, $outer_line);
            my ($error, $warnings) = outcome(sub {
                $outer_line = __LINE__; $result = $dbh->xt_run(sub { my $r = $code->(@_); $after_inner = 1; $r });
            });
            ok $after_inner, "$name, $flag: the nested call returned normally";
            my $expected = defined $report ? "$report at $FILE line $outer_line.\n" : undef;
            if ($flag eq 'PrintError') {
                is_deeply $warnings, [ $expected // () ], "$name, $flag: warnings";
                is $result, 'outer', "$name, $flag: result";
            } else {
                is $error, $expected, "$name, $flag: death";
            }
        }
    }

    # A statement failing while its database handle is inside a call.
    my ($dbh) = new_dbh(PrintError => 1);
    my ($sth) = new_sth($dbh, PrintError => 1);
    my $line_st;
    my ($error, $warnings) = outcome(sub { $line_st = __LINE__; $sth->xt_fail('st boom') });
    is_deeply $warnings, ["TD::st xt_fail failed: st boom at $FILE line $line_st.\n"],
        'a statement failing on its own reports';
    my $line_db;
    ($error, $warnings) = outcome(sub {
        $line_db = __LINE__; $dbh->xt_run(sub { $sth->xt_fail('st boom'); 'db result' });
    });
    is_deeply $warnings, ["TD::db xt_run failed: st boom at $FILE line $line_db.\n"],
        'inside a database call it is reported by that call alone';
    ($error, $warnings) = outcome(sub { $dbh->xt_run(sub { $sth->xt_fail('st boom'); $sth->xt_echo }) });
    is_deeply $warnings, [], 'unless cleared before the database call returns';
};

subtest 'outer and inner handles' => sub {
    my ($dbh, $inner) = new_dbh();
    is refaddr($dbh->xt_self), refaddr($inner), 'a call on the outer handle gives the driver the inner handle';
    is refaddr($inner->xt_self), refaddr($inner), 'a call on the inner handle goes on with it';

    %TD::imp::destroyed = ();
    is_deeply [ $dbh->DESTROY ], [], 'DESTROY called on an outer handle returns nothing ...';
    is scalar $dbh->DESTROY, undef, '... in scalar context too';
    is $TD::imp::destroyed{'TD::db'}, undef, '... and does not reach the driver';
    is_deeply [ $dbh->xt_echo(1) ], [1], 'the handle still works';

    $dbh->{RaiseError} = 1;
    undef $inner;
    undef $_ for tied %$dbh;        # the tie object is the outer handle's only hold on the inner one
    is $TD::imp::destroyed{'TD::db'}, 1, 'the inner handle is gone';
    my ($error, $warnings) = outcome(sub {
        is_deeply [ $dbh->xt_echo(1, 2) ], [], 'a method on the outer handle then returns nothing';
        is scalar $dbh->xt_fail('x'), undef, 'in scalar context undef';
        is_deeply [ $dbh->xt_missing ], [], 'even one with no implementation';
    });
    ok !defined $error && !@$warnings, 'and raises nothing';
};

subtest 'a method that drops the last reference to its own handle' => sub {
    %TD::imp::destroyed = ();
    my ($dbh, $inner) = new_dbh();
    $inner->{xt_value} = 'still here';
    undef $inner;
    my @got = eval { $dbh->xt_drop(sub { undef $dbh }) };
    is $@, '', 'the call completes';
    is_deeply \@got, [ 'Quor::db', 'still here', 'again', 0 ],
        'the handle the driver was given stays whole until the call ends';
    is $TD::imp::destroyed{'TD::db'}, 1, 'and is destroyed after it';
    is $dbh, undef, 'the caller dropped it';
};

subtest 'handles that are not handles' => sub {
    my @cases = (
        [ 'no argument',    [],                 "xt_echo: handle  is not a hash reference" ],
        [ 'undef',          [undef],            "xt_echo: handle  is not a hash reference" ],
        [ 'a class name',   ['Quor::db'],       "xt_echo: handle Quor::db is not a hash reference" ],
        [ 'an array ref',   [ [] ],             qr/\Axt_echo: handle ARRAY\(0x[0-9a-f]+\) is not a hash reference at / ],
        [ 'a plain hash',   [ {} ],             qr/\Aquorh_getcom handle 'HASH\(0x[0-9a-f]+\)' is not a Quor handle \(has no magic\) at / ],
    );
    for my $case (@cases) {
        my ($name, $args, $error) = @$case;
        no warnings 'uninitialized';
        my $got;
        # The resolver dumps what it was given on stderr.
        my $line = __LINE__; capture_stderr(sub { $got = eval { Quor::common::xt_echo(@$args); 1 } ? 'ran' : $@ });
        ref $error ? like($got, $error, $name) : is($got, "$error at $FILE line $line.\n", $name);
    }
};

subtest 'a method the implementor class lacks' => sub {
    my ($dbh) = new_dbh();
    my $line = __LINE__; eval { $dbh->xt_missing };
    is $@, "Can't locate Quor object method \"xt_missing\" via package \"TD::db\" at $FILE line $line.\n", 'dies';

    package Bare::dr { our $imp_data_size = 0 }     # no DESTROY anywhere
    my $bare = Quor::_new_handle('Quor::dr', 'Bare::dr', undef, { Quor::_error_attrs(), Handlers => [], Debug => 0 });
    Quord::XSTest::active_off($bare);
    my ($error, $warnings) = outcome(sub { $line = __LINE__; undef $bare });
    is_deeply $warnings,
        ["\t(in cleanup) Can't locate Quor object method \"DESTROY\" via package \"Bare::dr\" at $FILE line $line.\n"],
        'a DESTROY with no implementation dies (in cleanup) before global destruction';

    my $r = run_perl(<<'CODE');
use Quor;
package Bare::dr { our $imp_data_size = 0 }
our $bare = Quor::_new_handle('Quor::dr', 'Bare::dr', undef, { Quor::_error_attrs(), Handlers => [], Debug => 0 });
print "made\n";
CODE
    is_deeply $r, { out => "made\n", err => '', exit => 0 }, 'and is silent during global destruction';
};

subtest 'a handle whose set-up failed is destroyed quietly' => sub {
    my $r = run_perl(<<'CODE');
use Quor;
package Half::dr { our $imp_data_size = 0; our @ISA = ('Quord::_::dr') }
print eval { Quor::_new_handle('Quor::dr', 'Half::dr', undef, {}); 1 } ? "made\n" : "refused\n";
print "after\n";
CODE
    is_deeply $r, { out => "refused\nafter\n", err => '', exit => 0 }, 'no cleanup message, no dump';
};

subtest 'InactiveDestroy' => sub {
    my ($dbh) = new_dbh();
    my $db_record = sub { Quord::XSTest::record($dbh) };
    local $TD::st::on_destroy = sub {
        push @TD::imp::seen, [ $_[0]->FETCH('Active') ? 1 : 0, $db_record->()->{active_kids} ];
    };
    for my $case ([ 0, [ 1, 1 ] ], [ 1, [ 0, 0 ] ]) {
        my ($inactive, $seen) = @$case;
        @TD::imp::seen = ();
        my ($sth) = new_sth($dbh, InactiveDestroy => $inactive);
        $sth->_set_active(1);
        is $db_record->()->{active_kids}, 1, "InactiveDestroy $inactive: the active statement is counted";
        undef $sth;
        is_deeply \@TD::imp::seen, [$seen], "InactiveDestroy $inactive: what the driver's DESTROY saw (Active, parent's active kids)";
        is $db_record->()->{active_kids}, 0, "InactiveDestroy $inactive: none active afterwards";
    }

    # During global destruction only Active is cleared: the parent's count,
    # set inconsistent here, would panic if it were lowered.
    my $r = run_perl(<<'CODE');
use Quor; use Quord::XSTest;
package G::dr { our @ISA = ('Quord::_::dr'); our $imp_data_size = 0 }
package G::db { our @ISA = ('Quord::_::db'); our $imp_data_size = 0 }
package G::st { our @ISA = ('Quord::_::st'); our $imp_data_size = 0;
    sub DESTROY { print ${^GLOBAL_PHASE}, ' Active=', ($_[0]->FETCH('Active') ? 1 : 0), "\n"; return } }
our $drh = Quor::_new_drh('G::dr', {});
our $dbh = Quor::_new_dbh($drh);
our $sth = Quor::_new_sth($dbh);
$sth->_set_active(1);
$sth->{InactiveDestroy} = 1;
Quord::XSTest::poke($dbh, 'active_kids', 0);
CODE
    is_deeply $r, { out => "DESTRUCT Active=0\n", err => '', exit => 0 }, 'during global destruction';
};

subtest 'scalar context with a compiled implementation' => sub {
    require Quord::Array;
    my $dbh = Quor->connect('quor:Array:', undef, undef, { RaiseError => 1 });
    $dbh->do('CREATE TABLE t (a, b)');
    $dbh->do("INSERT INTO t VALUES ('x', 'y')");
    my $sth = $dbh->prepare('SELECT a, b FROM t');
    $sth->execute;
    my $scalar = $sth->fetchrow_array;
    is $scalar, 'y', 'two values: the last';
    my @list = $sth->fetchrow_array;
    is_deeply \@list, [], 'none left, in list context';
    $sth->execute;
    is_deeply [ $sth->fetchrow_array ], [ 'x', 'y' ], 'all of them in list context';
    $scalar = 'defined';
    $scalar = $sth->fetchrow_array;
    is $scalar, undef, 'none: undef';
    $dbh->disconnect;
};

subtest 'attribute reads served from the inner hash' => sub {
    my ($dbh, $inner) = new_dbh();
    my $code = sub { return join ' ', 'code got', map { ref $_ ? refaddr($_) : $_ } @_ };
    my $aref = [1];
    @$inner{qw(xt_undef xt_plain _xt_private xt_aref xt_cref xt_code)}
        = (undef, 'plain', 'hidden', $aref, \$code, $code);
    # [ key, expected value, whether the driver's FETCH runs ]
    my @cases = (
        [ 'xt_undef',    undef,                                   0 ],
        [ 'xt_plain',    'plain',                                 0 ],
        [ 'xt_aref',     $aref,                                   0 ],
        [ 'xt_cref',     $code,                                   0 ],
        [ 'xt_code',     'code got ' . refaddr($inner) . ' xt_code', 0 ],
        [ '_xt_private', 'imp:_xt_private',                       1 ],
        [ 'xt_absent',   'imp:xt_absent',                         1 ],
    );
    for my $case (@cases) {
        my ($key, $expected, $reaches) = @$case;
        for my $how ([ 'through the tie', sub { $dbh->{$key} } ], [ 'by FETCH', sub { $dbh->FETCH($key) } ]) {
            %TD::imp::fetched = ();
            my $got = $how->[1]->();
            is $got, $expected, "$key $how->[0]";
            is $TD::imp::fetched{$key} // 0, $reaches, "$key $how->[0]: the driver's FETCH " . ($reaches ? 'runs' : 'does not run');
        }
    }
    ${ \ $dbh->FETCH('xt_plain') } = 'changed';
    is $inner->{xt_plain}, 'plain', 'a cached value is handed out as a copy';
};

subtest 'last handle' => sub {
    my ($dbh, $db_inner) = new_dbh();
    my ($sth, $st_inner) = new_sth($dbh);
    # Read through the tie's FETCH itself: the tied $Quor::lasth keeps the
    # value it last returned, which would keep that handle alive.
    my $lasth = sub { refaddr(Quor::var::FETCH(\'!lasth')) // 'none' };
    $sth->xt_echo;
    is $lasth->(), refaddr($st_inner), 'a call makes its handle the last one';
    $dbh->xt_echo;
    is $lasth->(), refaddr($db_inner), 'the next call moves it';
    eval { $sth->xt_die };
    is $lasth->(), refaddr($st_inner), 'a call that dies moves it too';
    $sth->xt_fail('from the statement');
    is $Quor::errstr, 'from the statement', '$Quor::errstr reads it';
    my ($other) = new_sth($dbh);
    $other->xt_echo;
    undef $sth;
    undef $st_inner;
    is $lasth->(), refaddr(Quor::_inner($other)), 'destroying another handle leaves it';
    undef $other;
    is $lasth->(), refaddr($db_inner), 'destroying the last handle moves it to the parent';
};

subtest 'the implementation is found again whenever the classes change' => sub {
    {
        package TC::base;  sub xt_which { 'base' }
        package TC::mid;   our @ISA = ('TC::base');
        package TC::other; sub xt_which { 'other' }
        package TC::dr;    our @ISA = ('Quord::_::dr'); our $imp_data_size = 0;
        package TC::db;    our @ISA = ('TC::mid', 'Quord::_::db'); our $imp_data_size = 0;
        package TC2::dr;   our @ISA = ('Quord::_::dr'); our $imp_data_size = 0;
        package TC2::db;   our @ISA = ('Quord::_::db'); our $imp_data_size = 0; sub xt_which { 'second class' }
    }
    Quor::_install_method('Quor::common', 'Quor::common::xt_which', __FILE__, {});
    our ($tc_drh, $tc2_drh);
    $tc_drh //= Quor::_new_drh('TC::dr', {});
    $tc2_drh //= Quor::_new_drh('TC2::dr', {});
    my $dbh = Quor::_new_dbh($tc_drh);
    my $other_class = Quor::_new_dbh($tc2_drh);
    my $which = sub { return $dbh->xt_which };
    # By name at run time: a glob named in the code would be the one
    # compiled in, which a delete takes out of its class.
    my $define = sub { my ($name, $code) = @_; no strict 'refs'; no warnings 'redefine'; *{$name} = $code };
    # [ change, what the method then finds ]
    my @steps = (
        [ 'inherited',                         sub { },                                                'base' ],
        [ 'defined in the class',              sub { $define->('TC::db::xt_which', sub { 'own' }) },       'own' ],
        [ 'redefined there',                   sub { $define->('TC::db::xt_which', sub { 'own again' }) }, 'own again' ],
        [ 'removed from it',                   sub { delete $TC::db::{xt_which} },                      'base' ],
        [ 'defined in a parent',               sub { $define->('TC::mid::xt_which', sub { 'mid' }) },      'mid' ],
        [ 'parent removed from @ISA',          sub { @TC::db::ISA = ('TC::base', 'Quord::_::db') },       'base' ],
        [ 'another class put first in @ISA',   sub { unshift @TC::db::ISA, 'TC::other' },               'other' ],
        [ 'that class removed again',          sub { shift @TC::db::ISA },                              'base' ],
        [ 'removed everywhere, in UNIVERSAL',
          sub { delete $TC::base::{xt_which}; $define->('UNIVERSAL::xt_which', sub { 'universal' }) },    'universal' ],
    );
    for my $step (@steps) {
        my ($name, $change, $expected) = @$step;
        $which->();
        $change->();
        is $which->(), $expected, "$name: $expected";
    }
    is_deeply [ map { ($dbh->xt_which, $other_class->xt_which) } 1, 2 ], [ ('universal', 'second class') x 2 ],
        'calls alternating between two classes';
    delete $UNIVERSAL::{xt_which};
    {
        no strict 'refs';
        local *{'TC::base::xt_which'} = sub { 'local' };
        is $dbh->xt_which, 'local', 'a local definition';
    }
    like eval { $dbh->xt_which } // $@, qr/\ACan't locate Quor object method "xt_which" via package "TC::db"/,
        'gone once its scope ends';
    $define->('TC::base::xt_which', sub { 'base' });
    is $dbh->func('xt_which'), 'base', 'redirected';
};

subtest 'call depth' => sub {
    my ($dbh) = new_dbh();
    my $depth = sub { Quord::XSTest::record($dbh)->{call_depth} };
    is_deeply [ $dbh->xt_run(sub { ($depth->(), $_[0]->xt_run(sub { $depth->() })) }) ], [ 1, 2 ],
        'counts the calls in progress';
    eval { $dbh->xt_run(sub { $_[0]->xt_run(sub { die "deep\n" }) }) };
    is $@, "deep\n", 'a die passes through unchanged';
    is $depth->(), 0, 'and the depth is restored';
    is_deeply [ $dbh->xt_run(sub { $depth->() }) ], [1], 'later calls count from there';
};

done_testing;
