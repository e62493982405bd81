use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest qw(open_trace capture run_perl);
use QuorRows qw(perl_sth);

use Test::More;
use Config;
use B ();
use Quor qw(:sql_types);
use Quord::XSTest ();

# Every function the core registers when it loads can be called and does
# its job, as a caller sees it.  The functions are found, not listed: each
# compiled sub of the packages the core fills must be named by a case
# below, so a new function without a case fails here, while moving one
# within the core changes nothing.  What a function does in detail is its
# own test file's business; a case here shows the function at work once.

my @packages = qw(Quor Quor::var Quord::_::common Quord::_::dr Quord::_::db Quord::_::st Quord::_mem::common);

sub compiled_subs {
    my @found;
    for my $package (@packages) {
        no strict 'refs';
        for my $name (sort keys %{"${package}::"}) {
            my $full = "${package}::$name";
            next unless defined &$full && B::svref_2object(\&$full)->XSUB;
            # The loader's entry point, made by XSLoader, not by the core.
            push @found, $full unless $full eq 'Quor::bootstrap';
        }
    }
    return @found;
}

my @rows = ([1, 'a', 1.5], [2, 'b', 2.5], [3, 'c', 3.5]);

# A connection of the row tests' Perl driver, whose driver handle the
# event and profile cases use.
sub perl_dbh {
    my $drh = Quor::_driver_handle('QuorRowsT::dr', { Name => 'RowsT' });
    return ($drh->connect, $drh);
}

open_trace();

# [ the functions a case calls (names, or a pattern for a family), what it
# shows, the code ]
my @cases = (
    [ [qr/\AQuor::SQL_\w+\z/], 'SQL type constants: the codes, as exported and as named', sub {
        # (The get_info numbers, :sql_info, share the prefix; they are
        # Perl's constants, not the core's codes.)
        my %info = map { ("Quor::$_" => 1) } @{ $Quor::EXPORT_TAGS{sql_info} };
        my @names = grep { /\AQuor::SQL_/ && !$info{$_} } compiled_subs();
        is_deeply [sort map { "Quor::$_" } @{ $Quor::EXPORT_TAGS{sql_types} }], [sort @names],
            ':sql_types exports every constant';
        for my $name (@names) {
            (my $short = $name) =~ s/\AQuor:://;
            no strict 'refs';
            my $code = &$name();
            like $code, qr/\A-?\d+\z/, "$short is an integer code";
            is &{"main::$short"}(), $code, "$short as imported";
            is Quord::XSTest::sql_type_name($code), $short =~ s/\ASQL_//r, "$short is the name of code $code";
        }
        is SQL_VARCHAR, 12, 'SQL_VARCHAR is 12, as documented';
        is SQL_INTEGER, 4, 'SQL_INTEGER is 4';
        is SQL_LONGVARBINARY, -4, 'SQL_LONGVARBINARY is -4';
    } ],
    [ ['Quor::constant'], 'the code of no type', sub {
        is Quor::constant(), 0, '0, like SQL_ALL_TYPES';
    } ],
    [ [qr/\AQuor::MI_\w+\z/], 'method rule flags: one bit each', sub {
        my @flags = map { no strict 'refs'; &$_() } grep { /\AQuor::MI_/ } compiled_subs();
        ok !(grep { !$_ || ($_ & ($_ - 1)) } @flags), 'each a single bit';
        is scalar(keys %{{ map { $_ => 1 } @flags }}), scalar @flags, 'no two alike';
    } ],
    [ ['Quor::neat'], 'values shown as trace lines show them', sub {
        is_deeply [map { Quor::neat($_) } 'abc', undef, 42], ["'abc'", 'undef', '42'];
        is Quor::neat('abcdefghij', 8), "'abc...'", 'cut to the length asked';
    } ],
    [ ['Quor::hash'], 'the string hash', sub {
        is Quor::hash('abc'), -1073850790, 'the documented value for abc';
        ok Quor::hash('') < 0 && Quor::hash('x' x 1000) < 0, 'always negative';
    } ],
    [ ['Quor::looks_like_number'], 'one answer per value', sub {
        is_deeply [map { defined $_ ? ($_ ? 'yes' : 'no') : 'undef' } Quor::looks_like_number('12', '1e3', 'a', undef, '')],
            [qw(yes yes no undef undef)];
    } ],
    [ ['Quor::_despatch_signals'], 'pending signal handlers run', sub {
        my $got = 0;
        local $SIG{USR1} = sub { ++$got };
        Quor::_despatch_signals();
        is $got, 0, 'none pending: nothing runs';
        kill 'USR1', $$;
        Quor::_despatch_signals();
        is $got, 1, 'a pending one runs';
    } ],
    [ ['Quor::_hold_exit'], 'the warning hook while signal handlers run: warnings pass on', sub {
        my @seen;
        local $SIG{__WARN__} = sub { push @seen, $_[0] };
        local $SIG{USR1} = sub { warn "from the handler\n" };
        kill 'USR1', $$;
        Quor::_despatch_signals();
        warn "after\n";
        is_deeply \@seen, ["from the handler\n", "after\n"], "a handler's warning reaches the program's hook, as later ones do";
        ok !eval { Quor::_hold_exit(); 1 }, 'a usage error without its message';
    } ],
    [ ['Quor::group_literals'], 'literals made placeholders', sub {
        is Quor::group_literals(q{SELECT 1, 2.5 FROM t WHERE a = 'x'}), 'SELECT ?, ? FROM t WHERE a = ?';
    } ],
    [ ['Quor::_setup_handle', 'Quor::_inner', 'Quor::_get_imp_data', 'Quord::_::common::private_data',
       'Quord::_::common::DESTROY', 'Quord::_mem::common::DESTROY'],
      'a handle made with the driver\'s data, and let go', sub {
        my ($dbh) = perl_dbh();
        my ($sth, $inner) = Quor::_new_sth($dbh, {}, 'the driver block', 'QuorRowsT::st_fbav');
        is Quor::_inner($sth), $inner, '_inner gives the inner handle';
        is $sth->private_data, 'the driver block', 'private_data gives what the driver gave';
        is Quor::_get_imp_data($sth), 'the driver block', '... as does _get_imp_data';
        is $dbh->{Kids}, 1, 'the statement counts as its connection\'s kid';
        my @warnings;
        {
            local $SIG{__WARN__} = sub { push @warnings, @_ };
            undef $sth;
            undef $inner;
        }
        is $dbh->{Kids}, 0, 'and no longer once let go';
        is_deeply \@warnings, [], 'quietly';
    } ],
    [ ['Quord::_::common::FETCH', 'Quord::_::common::STORE'], 'attributes kept in the record', sub {
        my ($dbh) = perl_dbh();
        $dbh->{ShowErrorStatement} = 1;
        is $dbh->{ShowErrorStatement}, 1, 'stored and read back';
        is $dbh->{Active}, 1, 'Active, as the driver switched it';
        ok !eval { $dbh->{NoSuchAttribute} = 1; 1 }, 'an unknown attribute is refused';
    } ],
    [ ['Quor::set_err', 'Quord::_::common::err', 'Quord::_::common::errstr', 'Quord::_::common::state',
       'Quor::var::FETCH'], 'an error recorded, read through the handle and the variables', sub {
        my ($sth, $inner) = perl_sth(st_fbav => rows => []);
        is Quor::set_err($sth, 7, 'it broke', 'HY000'), undef, 'set_err returns undef';
        is_deeply [$sth->err, $sth->errstr, $sth->state], [7, 'it broke', 'HY000'], 'the handle holds it';
        is_deeply [$Quor::err, $Quor::errstr, $Quor::state], [7, 'it broke', 'HY000'], 'so do the variables';
        is $Quor::lasth, $inner, '$Quor::lasth is the handle';
    } ],
    [ ['Quor::trace', 'Quor::_debug_dispatch', 'Quord::_::common::trace', 'Quord::_::common::debug',
       'Quord::_::common::trace_msg'], 'trace levels and messages', sub {
        is(Quor->trace(2), 0, 'Quor->trace gives the level it replaces');
        is Quor::_debug_dispatch('Quor', 0), 2, '_debug_dispatch is the same setting';
        my $sth = perl_sth(st_fbav => rows => []);
        is Quord::_::common::trace($sth, 3), 0, 'a handle\'s own level';
        is Quord::_::common::debug($sth, 0), 3, 'debug is the same setting';
        my $c = capture { $sth->trace_msg("a line of the driver\n") } level => 1;
        like $c->{trace}, qr/^a line of the driver$/m, 'trace_msg writes to the trace';
    } ],
    [ ['Quor::dump_handle', 'Quor::_svdump'], 'dumps on the trace stream', sub {
        my $sth = perl_sth(st_fbav => rows => []);
        # The value dump ends no line: the record dump after it does.
        my $c = capture { Quor::_svdump($sth); Quor::dump_handle($sth, 'the heading') };
        like $c->{trace}, qr/\AQuor::_svdump\(\Q$sth\E\)/, 'the value dump names the value';
        like $c->{trace}, qr/the heading.*TYPE 3.*NUM_OF_FIELDS 3/s, 'the record under its heading';
    } ],
    [ ['Quord::_::common::event'], 'events reach the driver handle\'s handlers', sub {
        my ($dbh, $drh) = perl_dbh();
        my @seen;
        push @{ $drh->{Handlers} }, sub { push @seen, [@_[1 .. $#_]]; return 0 };
        $dbh->event('TEST_EVENT', 1, 2);
        pop @{ $drh->{Handlers} };
        is_deeply \@seen, [['TEST_EVENT', 1, 2]], 'the handler saw the event and its arguments';
    } ],
    [ ['Quord::_::st::fetch', 'Quord::_::st::fetchrow_arrayref', 'Quord::_::st::rows'],
      'fetch and fetchrow_arrayref, over a driver that has only fetchrow', sub {
        my $sth = perl_sth(st_fetchrow => rows => \@rows);
        is $sth->rows, -1, 'no row counted yet';
        my $first = $sth->fetch;
        is_deeply $first, $rows[0], 'fetch gives the first row';
        my $second = $sth->fetchrow_arrayref;
        is_deeply $second, $rows[1], 'fetchrow_arrayref the next';
        is $second, $first, 'in the same array: one method under two names';
        is $sth->rows, 2, 'two rows counted';
    } ],
    [ ['Quord::_::st::fetchrow_array', 'Quord::_::st::fetchrow'],
      'fetchrow_array and fetchrow, over a driver that has only fetch', sub {
        my $sth = perl_sth(st_fbav => rows => \@rows);
        is_deeply [$sth->fetchrow_array], $rows[0], 'fetchrow_array gives the first row as a list';
        is_deeply [$sth->fetchrow], $rows[1], 'fetchrow the next';
        is_deeply [$sth->fetchrow_array], $rows[2], 'and the last';
        is_deeply [$sth->fetchrow], [], 'then nothing';
    } ],
    [ ['Quord::_::st::_get_fbav', 'Quord::_::st::_set_fbav'], 'the field buffer array, from Perl', sub {
        my ($sth, $inner) = perl_sth(st_fbav => rows => []);
        my $fbav = Quord::_::st::_get_fbav($inner);
        is scalar @$fbav, 3, 'one element per field';
        is Quord::_::st::_set_fbav($inner, [7, 8, 9]), $fbav, '_set_fbav fills the same array';
        is_deeply $fbav, [7, 8, 9], 'with the row given';
        is $sth->rows, 2, 'each counted a row';
    } ],
    [ ['Quord::_::st::bind_col', 'Quord::_::st::bind_columns'], 'bound variables get the rows', sub {
        my $sth = perl_sth(st_fbav => rows => \@rows);
        $sth->bind_col(1, \my $id);
        $sth->fetch;
        is $id, 1, 'bind_col';
        $sth->bind_columns(\my ($a, $b, $c));
        $sth->fetch;
        is_deeply [$a, $b, $c], $rows[1], 'bind_columns';
    } ],
    [ ['Quor::_profile_data', 'Quor::_profile_reset', 'Quor::_profile_program'], 'a handle\'s profile and the program\'s', sub {
        my ($dbh) = perl_dbh();
        $dbh->{Profile} = 1;
        $dbh->ping for 1 .. 2;
        my ($entry) = grep { $_->{method} eq 'ping' } @{ Quor::_profile_data($dbh) };
        is $entry && $entry->{count}, 2, 'two calls of ping recorded';
        Quor::_profile_reset($dbh);
        is_deeply Quor::_profile_data($dbh), [], 'nothing after a reset';
        Quor::_profile_program($dbh, 1);
        $dbh->ping;
        is scalar @{ Quor::_profile_data($dbh, 1) }, 1, 'the program profile records';
        Quor::_profile_reset($dbh);
        is scalar @{ Quor::_profile_data($dbh, 1) }, 1, 'apart from the handle\'s';
        Quor::_profile_program($dbh, 0);
        is_deeply Quor::_profile_data($dbh, 1), [], 'until switched off';
    } ],
    [ ['Quor::_install_method'], 'a method installed with its rules', sub {
        no warnings 'once';
        local *QuorRowsT::db::registry_probe = sub { return "probe $_[1]" };
        Quor::_install_method('Quor::db', 'Quor::db::registry_probe', __FILE__, { U => [2, 2, '$word'] });
        my ($dbh) = perl_dbh();
        is $dbh->registry_probe('x'), 'probe x', 'dispatched to the driver\'s method';
        ok !eval { $dbh->registry_probe; 1 }, 'a call against its rules dies';
        like $@, qr/Usage: \$h->registry_probe\(\$word\)/, '... with its usage';
    } ],
    [ ['Quor::_methods'], 'the list of interface methods', sub {
        my ($prepare) = grep { $_->[0] eq 'db' && $_->[1] eq 'prepare' } Quor::_methods();
        is_deeply $prepare && [ @$prepare[2, 3, 4] ], [ 2, 3, '$statement [, \%attr]' ], 'prepare and its rule';
    } ],
    [ ['Quor::_new_sth', 'Quor::_handle_tables'], 'a statement handle built in one call', sub {
        my ($dbh) = perl_dbh();
        no warnings 'once';
        @QuorRowsT::st::ISA = ('Quord::_::st') unless @QuorRowsT::st::ISA;
        $QuorRowsT::st::imp_data_size //= 0;
        my ($sth, $inner) = Quor::_new_sth($dbh, { Statement => 'SELECT 1' });
        is ref $sth, 'Quor::st', 'the outer handle';
        is $inner->{Statement}, 'SELECT 1', 'holding its attributes';
        is $sth->{Database}, $dbh, 'under its database handle, which the tables Quor.pm handed over name';
        ok((grep { defined && $_ == $sth } @{ $dbh->{ChildHandles} }), 'and among its children');
    } ],
    [ ['Quor::_clone_context'], 'a thread starts with a context of its own', sub {
        plan skip_all => 'this perl has no ithreads' unless $Config{useithreads};
        my $r = run_perl(<<'PERL');
use strict; use warnings; use threads; use Quor;
my $dbh = Quor->connect('quor:Array:', undef, undef, { PrintError => 0 });
$dbh->do('SELECT nothing');
print defined $Quor::lasth ? 'parent has one' : 'parent has none', ', ';
print threads->create(sub { defined $Quor::lasth ? 'thread has one' : 'thread has none' })->join, "\n";
PERL
        is $r->{out}, "parent has one, thread has none\n", 'the thread has no last handle of its parent\'s';
        is $r->{err}, '', 'quietly';
    } ],
);

my %covered;
for my $case (@cases) {
    my ($names, $what, $code) = @$case;
    subtest $what => $code;
    for my $name (@$names) {
        next if ref $name;
        no strict 'refs';
        ok defined &$name, "$name exists";
        $covered{$name} = 1;
    }
}

my @patterns = map { grep { ref } @{ $_->[0] } } @cases;
for my $name (compiled_subs()) {
    ok $covered{$name} || grep({ $name =~ $_ } @patterns), "$name has a case";
}

done_testing;
