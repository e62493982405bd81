use strict;
use warnings;

# foreign_key_info and statistics_info on every driver: the rows each
# engine can give, their filters, and the mistakes refused.

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorDrivers qw(for_each_driver);

use Test::More;
use Quor;

my $n = 0;

for_each_driver(sub {
    my ($driver, $connect) = @_;
    my $dbh = $connect->();
    my $keys = $driver ne 'Array';
    my ($p, $c, $other) = map { "k${_}_" . ++$n } qw(parent child other);
    local $dbh->{RaiseError} = 1;
    if ($keys) {
        $dbh->do("CREATE TABLE $p (a INTEGER, b INTEGER, PRIMARY KEY (a, b))");
        $dbh->do("CREATE TABLE $c (id INTEGER, pa INTEGER, pb INTEGER,"
                 . " FOREIGN KEY (pa, pb) REFERENCES $p ON UPDATE SET NULL DEFERRABLE INITIALLY DEFERRED)")
            if $driver eq 'SQLite';
        $dbh->do("CREATE TABLE $c (id INTEGER, pa INTEGER, pb INTEGER,"
                 . " CONSTRAINT ${c}_fk FOREIGN KEY (pa, pb) REFERENCES $p ON UPDATE SET NULL DEFERRABLE INITIALLY DEFERRED)")
            if $driver eq 'Pg';
        $dbh->do("CREATE TABLE $other (id INTEGER, x INTEGER REFERENCES $p (a) ON DELETE RESTRICT)") if $driver eq 'SQLite';
        $dbh->do("CREATE TABLE $other (id INTEGER UNIQUE, x INTEGER)") if $driver eq 'Pg';
        $dbh->do("CREATE UNIQUE INDEX ${c}_two ON $c (pb DESC, pa)");
    } else {
        $dbh->do("CREATE TABLE $p (a INTEGER, b INTEGER)");
        $dbh->do("CREATE TABLE $c (id INTEGER, pa INTEGER, pb INTEGER)");
    }
    $dbh->{RaiseError} = 0;

    subtest 'foreign_key_info' => sub {
        my $sth = $dbh->foreign_key_info(undef, undef, $p, undef, undef, $c);
        ok $sth, 'an executed statement' or diag $dbh->errstr;
        is $sth->{NUM_OF_FIELDS}, 15, 'fifteen columns';
        my $rows = $sth->fetchall_arrayref({});
        unless ($keys) {
            is_deeply $rows, [], 'no rows where the driver has no foreign keys';
            return;
        }
        is_deeply [map { [@$_{qw(FK_COLUMN_NAME UK_COLUMN_NAME ORDINAL_POSITION)}] } @$rows],
                  [['pa', 'a', 1], ['pb', 'b', 2]],
                  'a key of two columns, paired in key order (SQLite: no parent columns named, the primary key taken)';
        is_deeply [map { $_->{UPDATE_RULE} } @$rows], [2, 2], 'ON UPDATE SET NULL is rule 2';
        is_deeply [map { $_->{DELETE_RULE} } @$rows], [3, 3], 'no ON DELETE is NO ACTION, rule 3';
        is $rows->[0]{UNIQUE_OR_PRIMARY}, 'PRIMARY', 'refers to a primary key';
        if ($driver eq 'Pg') {
            is $rows->[0]{DEFERABILITY}, 5, 'INITIALLY DEFERRED is 5';
            is $rows->[0]{FK_NAME}, "${c}_fk", 'the constraint name';
            is $rows->[0]{UK_NAME}, "${p}_pkey", "the referred key's name";
        } else {
            is $rows->[0]{DEFERABILITY}, 7, 'SQLite does not report deferrability: 7, not deferrable';
        }
        my $all = $dbh->foreign_key_info(undef, undef, $p, undef, undef, undef)->fetchall_arrayref({});
        my %fk_tables = map { ($_->{FK_TABLE_NAME} => 1) } @$all;
        is_deeply \%fk_tables, { $c => 1, ($driver eq 'SQLite' ? ($other => 1) : ()) },
                  'only the parent named: every table referring to it';
        my $from = $dbh->foreign_key_info(undef, undef, undef, undef, undef, $c)->fetchall_arrayref({});
        is scalar(@$from), 2, 'only the child named: its keys';
        is_deeply $dbh->foreign_key_info(undef, undef, $c, undef, undef, $p)->fetchall_arrayref, [],
                  'the other way round: nothing';
        is_deeply $dbh->foreign_key_info(undef, undef, "no_such_$n", undef, undef, undef)->fetchall_arrayref, [],
                  'a table that does not exist: nothing';
        if ($driver eq 'SQLite') {
            my ($restrict) = grep { $_->{FK_TABLE_NAME} eq $other } @$all;
            is $restrict->{DELETE_RULE}, 1, 'ON DELETE RESTRICT is rule 1';
            is $restrict->{UNIQUE_OR_PRIMARY}, 'PRIMARY', 'a column of the primary key named';
        }
    };

    subtest 'statistics_info' => sub {
        my $sth = $dbh->statistics_info(undef, undef, $c, 0, 1);
        ok $sth, 'an executed statement' or diag $dbh->errstr;
        is $sth->{NUM_OF_FIELDS}, 13, 'thirteen columns';
        my $rows = $sth->fetchall_arrayref({});
        unless ($keys) {
            is_deeply $rows, [], 'no rows where the driver has no indexes';
            return;
        }
        my @two = grep { $_->{INDEX_NAME} eq "${c}_two" } @$rows;
        is_deeply [map { [@$_{qw(COLUMN_NAME ORDINAL_POSITION ASC_OR_DESC NON_UNIQUE TYPE)}] } @two],
                  [['pb', 1, 'D', 0, 'btree'], ['pa', 2, 'A', 0, 'btree']],
                  'a unique index of two columns, in index order, with their direction';
        if ($driver eq 'Pg') {
            my $table = $dbh->statistics_info(undef, undef, $other, 1, 0)->fetchall_arrayref({});
            is_deeply [map { $_->{COLUMN_NAME} } @$table], ['id'], 'unique only: the UNIQUE column';
            my $schema = $dbh->selectrow_array('SELECT current_schema()');
            is scalar(@{ $dbh->statistics_info(undef, $schema, $c, 0, 1)->fetchall_arrayref }), scalar(@$rows),
               'the schema named: the same rows';
            is_deeply $dbh->statistics_info(undef, "no_such_schema_$n", $c, 0, 1)->fetchall_arrayref, [],
                      'another schema: nothing';
        }
    };

    subtest 'mistakes' => sub {
        for my $case ([ 'statistics_info without a table' => sub { $dbh->statistics_info(undef, undef, undef, 0, 1) },
                        'HY009', qr/statistics_info needs a table name/ ]) {
            my ($name, $call, $state, $message) = @$case;
            ok !defined $call->(), "$name: undef";
            is $dbh->state, $state, "$name: SQLSTATE $state";
            like $dbh->errstr, $message, "$name: the message";
        }
        for my $case ([ 'foreign_key_info with too few arguments' => sub { $dbh->foreign_key_info(undef, undef, $p) },
                        qr/Usage: \$h->foreign_key_info\(\$uk_catalog, /],
                      [ 'statistics_info with too few arguments' => sub { $dbh->statistics_info(undef, undef, $c) },
                        qr/Usage: \$h->statistics_info\(\$catalog, \$schema, \$table, \$unique_only, \$quick/]) {
            my ($name, $call, $message) = @$case;
            ok !eval { $call->(); 1 }, "$name: dies";
            like $@, $message, "$name: says how to call it";
        }
    };

    if ($driver eq 'Pg') {
        $dbh->do("DROP TABLE $_") for $other, $c, $p;
    }
});

subtest 'a driver that does not provide them' => sub {
    require Quord::Probe;
    my $dbh = Quor->connect('quor:Probe:', undef, undef, { PrintError => 0 });
    for my $call ([ foreign_key_info => [(undef) x 6] ], [ statistics_info => [undef, undef, 't', 0, 0] ]) {
        my ($method, $args) = @$call;
        ok !defined $dbh->$method(@$args), "$method: undef";
        is $dbh->state, 'IM001', "$method: IM001";
        like $dbh->errstr, qr/\A$method not supported by this driver/, "$method: the message";
    }
};

done_testing;
