use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest qw(outcome traced);     # finds the builds of Quor and of the test driver

use Test::More;
use Scalar::Util qw(refaddr);

use Quor;
use Quord::XSTest;

my $FILE = __FILE__;

# A connection with a table t (id, name) of three rows.
sub connect_with_rows {
    my (%attr) = @_;
    my $dbh = Quor->connect('quor:Array:', undef, undef, { RaiseError => 1, %attr });
    $dbh->do('CREATE TABLE t (id, name)');
    $dbh->do('INSERT INTO t VALUES (?, ?)', undef, @$_) for [ 1, 'one' ], [ 2, 'two' ], [ 3, undef ];
    return $dbh;
}

subtest 'connect and disconnect' => sub {
    my $dbh = Quor->connect('quor:Array:', 'user', 'password');
    isa_ok $dbh, 'Quor::db';
    ok $dbh->{Active}, 'active once connected';
    is_deeply [ map { $dbh->{$_} ? 1 : 0 } qw(PrintError RaiseError) ], [ 1, 0 ], 'PrintError on, RaiseError off by default';
    is $dbh->ping, 1, 'ping';
    is $dbh->disconnect, 1, 'disconnect';
    ok !$dbh->{Active}, 'inactive afterwards';
    is $dbh->ping, 0, 'ping says so';

    $dbh = Quor->connect('quor:Array(RaiseError=1,PrintError=0):', undef, undef);
    is_deeply [ map { $dbh->{$_} ? 1 : 0 } qw(PrintError RaiseError) ], [ 0, 1 ], 'attributes in the data source';
    $dbh = Quor->connect('quor:Array(RaiseError=1):', undef, undef, { RaiseError => 0 });
    ok !$dbh->{RaiseError}, 'those given to connect win';

    my $one = Quor->connect('quor:Array:dbname=shared');
    $one->do('CREATE TABLE s (a)');
    my $two = Quor->connect('quor:Array:dbname=shared');
    $two->do('INSERT INTO s VALUES (1)');
    is_deeply $one->selectall_arrayref('SELECT a FROM s'), [ [1] ], 'connections to one name share it';
    is_deeply [ map { $_->disconnect } $one, $two ], [ 1, 1 ], 'and disconnect separately';
};

subtest 'fetching, through fetch and through fetchrow' => sub {
    my $dbh = connect_with_rows();
    # [ name, code given a statement executed on all rows, expected ]
    my @forms = (
        [ 'fetch',             sub { my @r; while (my $row = $_[0]->fetch) { push @r, [@$row] } \@r } ],
        [ 'fetchrow_arrayref', sub { my @r; while (my $row = $_[0]->fetchrow_arrayref) { push @r, [@$row] } \@r } ],
        [ 'fetchrow_array',    sub { my @r; while (my @row = $_[0]->fetchrow_array) { push @r, \@row } \@r } ],
        [ 'fetchrow',          sub { my @r; while (my @row = $_[0]->fetchrow) { push @r, \@row } \@r } ],
        [ 'fetchall_arrayref', sub { $_[0]->fetchall_arrayref } ],
        [ 'bind_columns',      sub { my ($id, $name, @r); $_[0]->bind_columns(\$id, \$name);
                                     while ($_[0]->fetch) { push @r, [ $id, $name ] } \@r } ],
        [ 'bind_col',          sub { my ($name, @r); $_[0]->bind_col(2, \$name);
                                     while (my $row = $_[0]->fetch) { push @r, [ $row->[0], $name ] } \@r } ],
    );
    my $all = [ [ 1, 'one' ], [ 2, 'two' ], [ 3, undef ] ];
    for my $class ([ fetch => {} ], [ fetchrow => { array_fetchrow => 1 } ]) {
        for my $form (@forms) {
            my $sth = $dbh->prepare('SELECT id, name FROM t', $class->[1]);
            $sth->execute;
            is_deeply $form->[1]->($sth), $all, "$form->[0], statement implementing $class->[0]";
            ok !$sth->{Active}, "$form->[0], statement implementing $class->[0]: inactive at the end";
        }
    }

    my $sth = $dbh->prepare('SELECT id, name FROM t WHERE id = ?');
    is $sth->execute(2), 1, 'execute gives the row count';
    is scalar $sth->fetchrow_array, 'two', 'fetchrow_array in scalar context: the last column';
    is scalar $sth->fetchrow_array, undef, 'and undef at the end';
    is $sth->execute(9), '0E0', 'no rows: 0E0';
    is $sth->fetch, undef, 'fetch: undef';

    $sth = $dbh->prepare('SELECT name, id FROM t');
    $sth->execute;
    is_deeply $sth->fetchall_arrayref({}), [ map { { id => $_->[0], name => $_->[1] } } @$all ], 'rows as hashes';
    $sth->execute;
    is_deeply $sth->fetchall_arrayref(undef, 2), [ [ 'one', 1 ], [ 'two', 2 ] ], 'at most 2 rows';
    ok $sth->{Active}, 'the statement stays active with rows left';
    is $sth->finish, 1, 'finish';
    ok !$sth->{Active}, 'and it is not';
    is_deeply $sth->{NAME}, [ 'name', 'id' ], 'column names';
    is $sth->{NUM_OF_FIELDS}, 2, 'column count';

    is_deeply [ $dbh->selectrow_array('SELECT name FROM t WHERE id = ?', undef, 1) ], ['one'], 'selectrow_array';
    is scalar $dbh->selectrow_array('SELECT id, name FROM t WHERE id = 2'), 2, 'selectrow_array in scalar context: the first column';
    is_deeply $dbh->selectrow_arrayref('SELECT id, name FROM t WHERE id = 1'), [ 1, 'one' ], 'selectrow_arrayref';
    is_deeply $dbh->selectall_arrayref('SELECT id FROM t', { Slice => {} }), [ map { { id => $_ } } 1 .. 3 ],
        'selectall_arrayref with a hash slice';
    is_deeply $dbh->selectcol_arrayref('SELECT name FROM t'), [ 'one', 'two', undef ], 'selectcol_arrayref';
    is $dbh->do("INSERT INTO t VALUES (4, 'four')"), 1, 'do gives the rows affected';
    is $dbh->do('CREATE TABLE u (a)'), '0E0', 'or 0E0';
    is $dbh->func('u', [ [1], [2] ], 'array_load'), 2, 'a driver method through func';
    is_deeply $dbh->selectcol_arrayref('SELECT a FROM u'), [ 1, 2 ], 'which loaded the rows';
};

subtest 'errors at the application level' => sub {
    my $dbh = connect_with_rows();
    my $line;
    # [ name, code, message ]
    my @cases = (
        [ 'prepare', sub { $line = __LINE__; $dbh->prepare('SELECT * FROM x') },
          sub { "Quord::Array::db prepare failed: no such table: x at $FILE line $line.\n" } ],
        [ 'execute', sub { my $sth = $dbh->prepare('SELECT id FROM t WHERE id = ?'); $line = __LINE__; $sth->execute(1, 2) },
          sub { "Quord::Array::st execute failed: called with 2 bind values when 1 are needed at $FILE line $line.\n" } ],
        [ 'do, reported by do and not by its prepare', sub { $line = __LINE__; $dbh->do('SELECT a FROM nope') },
          sub { "Quord::Array::db do failed: no such table: nope at $FILE line $line.\n" } ],
        [ 'a statement failing inside a database method', sub { $line = __LINE__; $dbh->func('t', [ [ 5, 'five' ], [6] ], 'array_load') },
          sub { "Quord::Array::db array_load failed: called with 1 bind values when 2 are needed at $FILE line $line.\n" } ],
    );
    for my $case (@cases) {
        my ($name, $code, $message) = @$case;
        $dbh->{RaiseError} = 1;
        $dbh->{PrintError} = 0;
        my ($error, $warnings) = outcome($code);
        is $error, $message->(), "$name: RaiseError dies";
        is_deeply $warnings, [], "$name: without a warning";
        $dbh->{RaiseError} = 0;
        $dbh->{PrintError} = 1;
        ($error, $warnings) = outcome($code);
        is_deeply [ $error, $warnings ], [ undef, [ $message->() ] ], "$name: PrintError warns";
    }

    $dbh->{PrintError} = 0;
    for my $raise (0, 1) {
        $dbh->{RaiseError} = $raise;
        $line = __LINE__; eval { $dbh->{AutoCommit} = 0 };
        is $@, "Quord::Array has no transactions: AutoCommit stays on at $FILE line $line.\n",
            "turning AutoCommit off dies, RaiseError $raise";
        is $dbh->{AutoCommit}, 1, 'AutoCommit stays on';
    }
    $dbh->{RaiseError} = 0;
    ok !defined $dbh->prepare('SELECT * FROM x'), 'a failed prepare returns undef';
    is_deeply [ $dbh->err, $dbh->errstr, $dbh->state ], [ 1, 'no such table: x', '42S02' ], 'the handle holds the error';
    is_deeply [ $Quor::err, $Quor::errstr, $Quor::state ], [ 1, 'no such table: x', '42S02' ], 'so do the package variables';
    ok $dbh->prepare('SELECT id FROM t'), 'the next call succeeds';
    is_deeply [ $dbh->err, $dbh->errstr, $dbh->state ], [ undef, undef, '' ], 'and clears it';
};

{
    # A driver whose connections always fail, found by install_driver as if
    # loaded from its own file.
    package Quord::XFail;
    $INC{'Quord/XFail.pm'} = __FILE__;
    my $drh;
    sub driver { return $drh //= Quor::_new_drh('Quord::XFail::dr', { Name => 'XFail' }) }

    package Quord::XFail::dr;
    our @ISA = ('Quord::_::dr');
    our $imp_data_size = 0;
    sub connect { Quor::set_err($_[0], 1, 'access denied', '28000'); return undef }
}

subtest 'connect failures and driver names' => sub {
    my $dsn = 'quor:XFail:host=db;password=hunter2';
    my @cases = (
        [ 'RaiseError', { RaiseError => 1 }, 1, 0 ],
        [ 'PrintError', {},                  0, 1 ],
        [ 'neither',    { PrintError => 0 }, 0, 0 ],
    );
    for my $case (@cases) {
        my ($name, $attr, $dies, $warns) = @$case;
        my ($line, $dbh);
        my ($error, $warnings) = outcome(sub { $line = __LINE__; $dbh = Quor->connect($dsn, 'user', 'secret', $attr) });
        my $message = "Quor connect to driver XFail failed: access denied at $FILE line $line.\n";
        is $error, $dies ? $message : undef, "$name: death";
        is_deeply $warnings, $warns ? [$message] : [], "$name: warnings";
        is $dbh, undef, "$name: no handle";
    }

    my @refused = ('../x', 'Foo;bar', 'Foo bar', "Foo\n", 'Foo::', '::Foo', 'Foo::::Bar', "Foo'Bar", '1Foo', '', undef);
    for my $name (@refused) {
        no warnings 'uninitialized';
        my $line = __LINE__; my $error = eval { Quor->install_driver($name); 1 } ? 'loaded' : $@;
        is $error, "install_driver: invalid driver name '" . ($name // 'undef') . "' at $FILE line $line.\n",
            'install_driver refuses ' . Quor::neat($name);
    }
    for my $bad ('quor:../x:secret', 'Array:secret', 'quor:Array', 'quor:Array(RaiseError=1:secret', undef) {
        my ($error) = outcome(sub { Quor->connect($bad) });
        like $error, qr/\ACan't connect: data source is not of the form quor:Driver:\.\.\. at \Q$FILE\E line \d+\.\n\z/,
            'connect refuses ' . Quor::neat($bad);
    }
    like +(outcome(sub { Quor->connect('quor:NoSuchDriver:secret') }))[0],
        qr/\Ainstall_driver\(NoSuchDriver\) failed: Can't locate Quord\/NoSuchDriver\.pm /, 'a driver that is not there';
    is scalar(grep { /secret|hunter2/ } map { (outcome($_))[0] }
        sub { Quor->connect($dsn, 'user', 'secret', { RaiseError => 1 }) },
        sub { Quor->connect('Array:secret') },
        sub { Quor->connect('quor:NoSuchDriver:secret') }), 0, 'no message repeats the data source or the password';
};

subtest 'trace of a short script' => sub {
    my $dbh = connect_with_rows();
    my $array_pm = $INC{'Quord/Array.pm'};
    my ($common_pm, $st_pm) = @INC{qw(Quord/_/common.pm Quord/_/st.pm)};
    my $at = sub { my ($file) = @_; return qr/ at \Q$file\E line \d+\.\n/ };
    my $pattern = sub { my $re = join '', map { ref $_ ? $_ : quotemeta $_ } @_; qr/\A$re\z/ };

    my ($sth, $L1, $L2, $L3, $rows);
    my ($text) = traced(1, sub {
        $L1 = __LINE__; $sth = $dbh->prepare('SELECT id, name FROM t WHERE id = ?');
        $L2 = __LINE__; $rows = $sth->execute(2);
        $L3 = __LINE__; my @row = $sth->fetchrow_array;
    });
    my $fbav = sprintf 'ARRAY(0x%x)', Quord::XSTest::record($sth)->{fbav};
    like $text, $pattern->(
        "    <- STORE('NUM_OF_PARAMS', 1)= 1", $at->($array_pm),
        "    <- STORE('NUM_OF_FIELDS', 2)= 1", $at->($array_pm),
        "    <- prepare= $sth at $FILE line $L1.\n",
        "3   <- STORE('Active', 1)= 1", $at->($common_pm),
        "2   <- _set_active=", $at->($array_pm),
        "    <- execute= 1 at $FILE line $L2.\n",
        "2   <- fetch= $fbav at $FILE line $L3.\n",
        "    <- fetchrow_array= ( 2 'two' ) [2 items] at $FILE line $L3.\n",
    ), 'level 1';

    $sth = $dbh->prepare('SELECT id, name FROM t');
    $sth->execute;
    $sth->fetch;                    # the row buffer is made on the first row
    my $inner = Quor::_inner($sth);
    my $addr = sprintf '0x%x', refaddr($inner);
    $fbav = sprintf 'ARRAY(0x%x)', Quord::XSTest::record($sth)->{fbav};
    ($text) = traced(2, sub { $L1 = __LINE__; my @row = $sth->fetchrow_array });
    is $text, "    -> fetchrow_array in Quord::_::st for Quord::Array::st ($sth~$addr)\n"
        . "2   -> fetch for Quord::Array::st ($inner~INNER)\n"
        . "2   <- fetch= $fbav at $FILE line $L1.\n"
        . "    <- fetchrow_array= ( 2 'two' ) [2 items] at $FILE line $L1.\n", 'level 2';

    ($text) = traced(3, sub { $L1 = __LINE__; $sth->finish; 1 });
    my $counts = qr/rc\d+\/\d+/;
    my $record = qr/a[1-9a-f][0-9a-f]*/;
    like $text, $pattern->(
        "    >> finish      DISPATCH ($sth ", $counts, " \@1 g0 ", $record, ") at $FILE line $L1.\n",
        "    -> finish in Quord::Array::st_common for Quord::Array::st ($sth~$addr)\n",
        "    >> _set_active DISPATCH ($inner ", $counts, " \@2 g0 ", $record, ")", $at->($st_pm),
        "2   -> _set_active in Quord::_::common for Quord::Array::st ($inner~INNER 0)\n",
        "    >> STORE       DISPATCH ($inner ", $counts, " \@3 g0 ", $record, ")", $at->($common_pm),
        "3   -> STORE in Quord::_::common for Quord::Array::st ($inner~INNER 'Active' 0)\n",
        "    STORE $inner 'Active' => 0\n",
        "3   <- STORE= 1", $at->($common_pm),
        "2   <- _set_active=", $at->($st_pm),
        "    <- finish= at $FILE line $L1.\n",
    ), 'level 3';
};

subtest 'data sources of a driver' => sub {
    my @keep = map { Quor->connect("quor:Array:dbname=$_") } qw(ds_one ds_two);
    my @sources = grep { /ds_/ } Quor->data_sources('Array');
    is_deeply \@sources, ['quor:Array:dbname=ds_one', 'quor:Array:dbname=ds_two'],
        'the driver\'s own data_sources, through the driver handle';
    ok grep({ $_ eq 'Array' } Quor->available_drivers), 'and the driver is among those available';
};

done_testing;
