use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest ();
use QuorSQLite qw(mem_dbh);

use Test::More;
use Quor;

my $dbh = mem_dbh(RaiseError => 1);
$dbh->do('CREATE TABLE people (id INTEGER PRIMARY KEY, name VARCHAR(20) NOT NULL, born DATE DEFAULT NULL)');
$dbh->do('CREATE TABLE pets (id INTEGER PRIMARY KEY, owner INTEGER)');
$dbh->do('CREATE VIEW owners AS SELECT name FROM people');
$dbh->do('CREATE INDEX pets_owner ON pets (owner)');

subtest 'table_info' => sub {
    my @cases = (
        [ [],                             [ [ 'people', 'TABLE' ], [ 'pets', 'TABLE' ], [ 'owners', 'VIEW' ] ] ],
        [ [ undef, undef, 'pe%' ],        [ [ 'people', 'TABLE' ], [ 'pets', 'TABLE' ] ] ],
        [ [ undef, undef, '%', 'VIEW' ],  [ [ 'owners', 'VIEW' ] ] ],
        [ [ undef, undef, '%', "'TABLE','VIEW'" ], [ [ 'people', 'TABLE' ], [ 'pets', 'TABLE' ], [ 'owners', 'VIEW' ] ] ],
        [ [ undef, undef, 'none%' ],      [] ],
    );
    for my $case (@cases) {
        my ($args, $want) = @$case;
        my $sth = $dbh->table_info(@$args);
        is_deeply [ map { [ @$_{qw(TABLE_NAME TABLE_TYPE)} ] } @{ $sth->fetchall_arrayref({}) } ], $want,
            'table_info(' . join(', ', map { $_ // 'undef' } @$args) . ')';
    }
    is_deeply [ @{ $dbh->table_info->{NAME} }[0 .. 4] ], [qw(TABLE_CAT TABLE_SCHEM TABLE_NAME TABLE_TYPE REMARKS)],
        'the standard column names';
};

subtest 'column_info' => sub {
    my $columns = $dbh->column_info(undef, undef, 'people', undef)->fetchall_arrayref({});
    is_deeply [ map { [ @$_{qw(COLUMN_NAME DATA_TYPE TYPE_NAME NULLABLE ORDINAL_POSITION)} ] } @$columns ],
        [ [ 'id', Quor::SQL_INTEGER(), 'INTEGER', 0, 1 ],
          [ 'name', Quor::SQL_VARCHAR(), 'VARCHAR(20)', 0, 2 ],
          [ 'born', Quor::SQL_DATE(), 'DATE', 1, 3 ] ],
        'every column, with the type codes that TYPE gives';
    my $one = $dbh->column_info(undef, undef, 'people', 'na%')->fetchall_arrayref({});
    is_deeply [ map { $_->{COLUMN_NAME} } @$one ], ['name'], 'a column pattern';
    is_deeply $dbh->column_info(undef, undef, 'nosuch', undef)->fetchall_arrayref, [], 'no such table: no rows';
    ok !eval { $dbh->column_info; 1 }, 'a table name is needed';
    is $dbh->state, 'HY009', '...';
};

done_testing;
