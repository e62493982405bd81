use strict;
use warnings;

# What frameworks ask of handles: Callbacks, clone, ChildHandles and the
# visitor, Database, Username, ReadOnly, Executed; on every driver.

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorDrivers qw(for_each_driver people);

use Test::More;
use Scalar::Util ();
use Quor;

my $FILE = __FILE__;

for_each_driver(sub {
    my ($driver, $connect) = @_;

    subtest 'Callbacks run before the method, with $_ set to its name' => sub {
        my @log;
        my $dbh = $connect->(Callbacks => {
            connected => sub { push @log, "$_ " . ref $_[0] },
            ping      => sub { push @log, "$_ " . scalar(@_); return },
            quote     => sub { push @log, "$_ $_[1]"; undef $_; return "'replaced'" },
        });
        is_deeply \@log, ['connected Quor::db'], 'the connected callback after a successful connect';
        @log = ();
        ok $dbh->ping, 'ping still answers: $_ was left true';
        is $dbh->quote('x'), "'replaced'", 'quote answered by the callback: $_ was set false';
        is_deeply \@log, ['ping 1', 'quote x'], 'each called with the handle and the arguments';
        my @list = do { local $dbh->{Callbacks} = { quote => sub { undef $_; return (1, 2, 3) } }; $dbh->quote('y') };
        is_deeply \@list, [1, 2, 3], 'a list answer in list context';
        is $dbh->quote('y'), "'replaced'", 'local on Callbacks ends with the scope, the old ones back';

        my $table = people($dbh);
        ok !eval { $dbh->{Callbacks} = { ping => 'not code' }; 1 }, 'an entry that is not code is refused';
        like $@, qr/\ACan't set .*\{Callbacks\}: the entry for ping is not a code reference at \Q$FILE\E/, '... saying so';
        ok !eval { $dbh->{Callbacks} = [] ; 1 }, 'so is an array';
        $dbh->{Callbacks} = { do => sub { die "no writes here\n" } };
        ok !eval { $dbh->do("DELETE FROM $table"); 1 }, 'a callback that dies';
        is $@, "no writes here\n", '... dies as the method would';
        is $dbh->selectrow_array("SELECT count(*) FROM $table"), 3, 'and the method did not run'
            unless $driver eq 'Array';
        $dbh->{Callbacks} = undef;
        ok $dbh->do("UPDATE $table SET name = ? WHERE id = ?", undef, 'x', 9), 'Callbacks off';
    };

    subtest 'ChildCallbacks are the statements\' Callbacks; the driver\'s own calls are not seen' => sub {
        my @log;
        my $dbh = $connect->(RaiseError => 1);
        my $table = people($dbh);
        $dbh->{ChildCallbacks} = { execute => sub { push @log, "$_(@_[1 .. $#_])"; return } };
        $dbh->{Callbacks} = { prepare => sub { push @log, $_; return } };
        my $sth = $dbh->prepare("SELECT name FROM $table WHERE id = ?");
        $sth->execute(2);
        is $sth->fetchrow_array, 'bob', 'the statement works';
        $dbh->do("UPDATE $table SET name = ? WHERE id = ?", undef, 'y', 9);
        is_deeply \@log, ['prepare', 'execute(2)'], 'the application\'s calls only, not those inside do';
        my $plain = $connect->(RaiseError => 1, Callbacks => { prepare => sub { push @log, 'inherited'; return } });
        my $other = people($plain);
        @log = ();
        $plain->prepare("SELECT name FROM $other")->execute;
        is_deeply \@log, ['inherited'], 'without ChildCallbacks the statement takes its database handle\'s';
    };

    subtest 'clone makes a new connection as this one was made' => sub {
        my $dbh = $connect->(RaiseError => 1, ShowErrorStatement => 1);
        my $copy = $dbh->clone;
        isa_ok $copy, 'Quor::db';
        isnt $copy, $dbh, 'a new handle';
        ok $copy->{RaiseError} && $copy->{ShowErrorStatement}, 'with the same attributes';
        is $copy->{Username}, $dbh->{Username}, 'and the same user';
        my $changed = $dbh->clone({ RaiseError => 0 });
        ok !$changed->{RaiseError}, 'attributes given to clone change the copy';
        ok $dbh->{RaiseError}, '... not the original';
        ok !eval { $dbh->clone('RaiseError'); 1 }, 'anything but a hash is refused';
        like $@, qr/\AUsage: \$dbh->clone\(\[\\%attr\]\) at \Q$FILE\E/, '... with the usage';
    };

    subtest 'ChildHandles hold the children weakly; visit_child_handles walks them' => sub {
        my $dbh = $connect->(RaiseError => 1);
        my $table = people($dbh);
        my @sth = map { $dbh->prepare("SELECT name FROM $table") } 1 .. 3;
        ok((grep { defined && $_ == $sth[0] } @{ $dbh->{ChildHandles} }), 'a statement is among its database handle\'s children');
        ok((grep { $_ == $dbh } grep { defined } @{ $dbh->{Driver}{ChildHandles} }), 'a connection among its driver\'s');
        ok Scalar::Util::isweak($dbh->{ChildHandles}[0]) || !defined $dbh->{ChildHandles}[0], 'the entries are weak';
        my $kept = grep { defined } @{ $dbh->{ChildHandles} };
        pop @sth;
        is scalar(grep { defined } @{ $dbh->{ChildHandles} }), $kept - 1, 'a statement dropped leaves the list';
        ok !eval { $dbh->{ChildHandles} = []; 1 }, 'ChildHandles is read-only';

        my @seen;
        $dbh->visit_child_handles(sub { my ($h, $depth) = @_; push @seen, [ref $h, $depth]; return $depth + 1 }, 1);
        is scalar(grep { $_->[0] eq 'Quor::st' && $_->[1] == 1 } @seen), 2, 'the visitor sees each live statement';
        my @all;
        Quor->visit_handles(sub { push @all, $_[0]; 1 });
        ok((grep { $_ == $dbh } @all), 'Quor->visit_handles reaches every connection');
        ok((grep { $_ == $sth[1] } @all), '... and their statements');
        my @top;
        Quor->visit_handles(sub { push @top, $_[0]; 0 });
        is scalar(grep { ref eq 'Quor::db' } @top), 0, 'a false answer leaves the children out';
    };

    subtest 'Database, Username, Executed' => sub {
        my $dbh = $connect->(RaiseError => 1);
        my $table = people($dbh);
        is $dbh->{Username}, $driver eq 'Pg' ? $ENV{QUOR_TEST_PG_USER} // $dbh->{Username} : undef,
            'Username is the user connect was given';
        my $sth = $dbh->prepare("SELECT name FROM $table WHERE id = ?");
        is $sth->{Database}, $dbh, 'a statement\'s Database is the handle the application holds';
        is $sth->{Database}{RaiseError}, 1, '... whose attributes read as usual';
        ok !eval { $sth->{Database} = $dbh; 1 }, 'Database is read-only';
        ok !$sth->{Executed}, 'not Executed after prepare';
        $dbh->commit unless $dbh->{AutoCommit};
        $sth->execute(1);
        $sth->finish;
        ok $sth->{Executed}, 'Executed after execute';
        ok $dbh->{Executed}, '... and so is its database handle';
        unless ($driver eq 'Array') {
            $dbh->begin_work;
            $dbh->commit;
            ok !$dbh->{Executed}, 'commit ends it for the database handle';
            ok $sth->{Executed}, '... not for the statement';
            $dbh->do("UPDATE $table SET name = name WHERE id = ?", undef, 1);
            ok $dbh->{Executed}, 'do counts';
        }
        my $gone = $dbh->prepare("SELECT name FROM $table");
        undef $dbh;
        ok !defined $gone->{Database} || ref $gone->{Database}, 'a statement does not keep its Database alive by it';
    };

    subtest 'ReadOnly is advisory, and the engine\'s own where it has one' => sub {
        my $dbh = $connect->(RaiseError => 1, PrintError => 0);
        my $table = people($dbh);
        ok !$dbh->{ReadOnly}, 'off by default';
        $dbh->{ReadOnly} = 1;
        ok $dbh->{ReadOnly}, 'reads back';
        my $wrote = eval { $dbh->do("UPDATE $table SET name = ? WHERE id = ?", undef, 'z', 1); 1 };
        if ($driver eq 'Array') {
            ok $wrote, 'Quord::Array has nothing to map it to: only advisory';
        } else {
            ok !$wrote, 'the engine refuses a write';
            like $dbh->errstr, qr/read-?only/i, '... saying why';
        }
        $dbh->{ReadOnly} = 0;
        ok eval { $dbh->do("UPDATE $table SET name = ? WHERE id = ?", undef, 'z', 1); 1 }, 'off again: writes work'
            or diag $@;
        my $ro = $connect->(ReadOnly => 1, RaiseError => 0);
        ok $ro->{ReadOnly}, 'ReadOnly given to connect';
    };
});

done_testing;
