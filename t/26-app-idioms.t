use strict;
use warnings;

# Everyday idioms and everyday mistakes, answered alike by every bundled
# driver: connect's failures in $Quor::err, a forgotten undef before the
# bind values, PrintWarn, ShowErrorStatement's values and the
# slow-statement warning's line on the one-call methods.

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest qw(warnings_of);
use QuorDrivers qw(for_each_driver people);

use Test::More;
use Quor;

my $FILE = __FILE__;

subtest 'every failed connect leaves its reason in $Quor::err and $Quor::errstr' => sub {
    # [what, code that connects, errstr pattern]
    my @cases = (
        [ 'an unknown attribute',
          sub { Quor->connect('quor:SQLite:dbname=:memory:', '', '', { NoSuchAttr => 1 }) },
          qr/\ACan't set .*\{NoSuchAttr\}: unrecognised attribute\z/ ],
        [ 'attributes as a list',
          sub { Quor->connect('quor:SQLite:dbname=:memory:', '', '', RaiseError => 1) },
          qr/\ACan't connect: the attributes must be one hash reference .*, not a list\z/ ],
        [ 'attributes as a plain value',
          sub { Quor->connect('quor:SQLite:dbname=:memory:', '', '', 'RaiseError') },
          qr/not a list\z/ ],
        [ 'a data source of another form',
          sub { Quor->connect('dbname=x', '', '') }, qr/\ACan't connect: data source is not of the form/ ],
        [ 'no such driver',
          sub { Quor->connect('quor:NoSuchDriver:', '', '') }, qr/\Ainstall_driver\(NoSuchDriver\) failed/ ],
    );
    for my $case (@cases) {
        my ($what, $code, $errstr) = @$case;
        my $line = __LINE__ + 1;
        my $dbh = eval { $code->() };
        ok !$dbh, "$what: no handle";
        like $@, qr/ at \Q$FILE\E line \d+\.\n\z/, "$what: dies at the application's line";
        ok $Quor::err, "$what: \$Quor::err is set";
        like $Quor::errstr, $errstr, "$what: \$Quor::errstr says why";
        is length($Quor::state), 5, "$what: \$Quor::state is a SQLSTATE";
    }
    # A refused attribute leaves no connection behind.
    my $dbh = Quor->connect('quor:Array:dbname=idioms_kept', '', '', { RaiseError => 1 });
    ok !eval { Quor->connect('quor:Array:dbname=idioms_kept', '', '', { Bogus => 1 }); 1 }, 'refused';
    ok $dbh->ping, 'an earlier connection to the same data source is left alone';
};

for_each_driver(sub {
    my ($driver, $connect) = @_;
    my $dbh = $connect->();
    my $people = people($dbh);

    subtest 'a second argument neither undef nor a hash of attributes is refused' => sub {
        my $sql = "SELECT name FROM $people WHERE id = ?";
        # [method, arguments]
        my @calls = (
            [ do                 => "UPDATE $people SET name = ? WHERE id = ?", 'x', 1 ],
            [ selectrow_array    => $sql, 1, 2 ],
            [ selectrow_arrayref => $sql, 1, 2 ],
            [ selectrow_hashref  => $sql, 1, 2 ],
            [ selectall_arrayref => $sql, 1, 2 ],
            [ selectcol_arrayref => $sql, 1, 2 ],
            [ selectall_hashref  => $sql, 'name', 1, 2 ],
            [ selectrow_array    => $sql, [1] ],
            [ prepare            => $sql, 'nope' ],
        );
        for my $call (@calls) {
            my ($method, @args) = @$call;
            my $n = $method eq 'selectall_hashref' ? 3 : 2;
            my @got = $dbh->$method(@args);
            ok !$got[0], "$method: nothing comes back";
            is $dbh->err, 1, "$method: the error is recorded";
            is $dbh->state, 'HY024', "$method: SQLSTATE HY024";
            like $dbh->errstr, qr/\Aargument $n must be undef or a hash reference of attributes, not \S+ \(bind values follow it: ->$method\(\$statement, (?:\$key_field, )?undef, \@values\)\)\z/,
                "$method: the message names the mistake";
        }
        local $dbh->{RaiseError} = 1;
        my $line = __LINE__ + 1;
        ok !eval { $dbh->do("DELETE FROM $people WHERE id = ?", 1); 1 }, 'with RaiseError it dies';
        like $@, qr/\AQuord::${driver}::db do failed: argument 2 .* at \Q$FILE\E line $line\.\n\z/, '... at the caller';
        is $dbh->selectrow_array('SELECT name FROM ' . $people . ' WHERE id = ?', {}, 1), 'ann',
            'an empty hash and bind values work';
        is $dbh->selectrow_array("SELECT name FROM $people WHERE id = ?", undef, 3), 'cy', '... and undef';
        my $by_id = $dbh->selectall_hashref("SELECT id, name FROM $people", "id", undef);
        is $by_id->{2}{name}, "bob",
            'selectall_hashref takes its attributes third';
    };

    subtest 'PrintWarn is an attribute of every handle, on by default and inherited' => sub {
        my $sth = $dbh->prepare("SELECT name FROM $people");
        for my $h ($dbh->{Driver}, $dbh, $sth) {
            ok $h->{PrintWarn}, ref($h) . ' PrintWarn is on';
        }
        my $quiet = $connect->(PrintWarn => 0);
        ok !$quiet->{PrintWarn}, 'connect sets it off';
        my $quiet_people = people($quiet);
        ok !$quiet->prepare("SELECT name FROM $quiet_people")->{PrintWarn}, 'a statement inherits it';
        $quiet->{PrintWarn} = 1;
        ok $quiet->{PrintWarn}, 'and it is set back on';
    };

    subtest 'ShowErrorStatement names the statement and its values on every path' => sub {
        local $dbh->{RaiseError} = 1;
        local $dbh->{ShowErrorStatement} = 1;
        my $insert = "INSERT INTO $people VALUES (?, ?)";
        for my $method (qw(do selectrow_array selectrow_arrayref selectall_arrayref selectcol_arrayref)) {
            ok !eval { $dbh->$method($insert, undef, 1, "dup-$method"); 1 }, "$method fails";
            like $@, qr/ \[for Statement "\Q$insert\E" with ParamValues: 1=1, 2='dup-$method'\] at \Q$FILE\E/,
                "$method: statement and values";
        }
        ok !eval { $dbh->do($insert, undef, 1, 'again') ; 1 }, 'do again';
        unlike $@, qr/dup-/, 'the values are those of the failing call';
        my $sth = $dbh->prepare($insert);
        ok !eval { $sth->execute(2, 'bob2'); 1 }, 'execute fails';
        like $@, qr/with ParamValues: 1=2, 2='bob2'\]/, 'execute shows its values too';
    };

    subtest 'slow-statement warnings name the application line on every path' => sub {
        # Every statement takes more than a nanosecond.
        my $watched = $connect->();
        my $table = people($watched);
        $watched->{SlowThreshold} = 1e-9;
        my @calls = (
            [ do                 => "UPDATE $table SET name = ? WHERE id = ?", undef, 'x', 1 ],
            [ selectrow_array    => "SELECT name FROM $table WHERE id = ?", undef, 2 ],
            [ selectall_arrayref => "SELECT name FROM $table WHERE id = ?", undef, 3 ],
            [ selectcol_arrayref => "SELECT name FROM $table WHERE id = ?", undef, 3 ],
        );
        for my $call (@calls) {
            my ($method, $sql, @args) = @$call;
            my $line = __LINE__ + 1;
            my ($warnings) = warnings_of(sub { my @r = $watched->$method($sql, @args) });
            my @slow = grep { /\AQuor slow statement: (?:execute|do|select\w+) took / } @$warnings;
            ok @slow >= 1, "$method is reported" or diag explain $warnings;
            is scalar(grep { /\Q$sql\E with values \(/ } @slow), scalar(@slow), "$method: with its text and values";
            is scalar(grep { / at \Q$FILE\E line $line\.\n\z/ } @slow), scalar(@slow), "$method: at the application's line";
            is scalar(grep { /took .* took / } @slow), 0, 'one report a line';
        }
    };
});

done_testing;
