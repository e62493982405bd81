use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest ();
use QuorPgServer qw(pg_connect);

use Test::More;
use Quor;

my $dbh = pg_connect(RaiseError => 1);
$dbh->do(q{CREATE TABLE items (id serial PRIMARY KEY, code text NOT NULL, price numeric(8,2) DEFAULT 0)});
$dbh->do(q{CREATE TABLE pairs (a int, b int, PRIMARY KEY (b, a))});
$dbh->do(q{CREATE VIEW cheap AS SELECT * FROM items WHERE price < 10});
$dbh->do(q{CREATE SEQUENCE counter START 100});

subtest 'last_insert_id' => sub {
    $dbh->do(q{INSERT INTO items (code) VALUES ('a'), ('b')});
    is $dbh->last_insert_id(undef, undef, 'items', undef), 2, 'by table: its serial column\'s sequence';
    is $dbh->last_insert_id(undef, undef, 'items', 'id'), 2, 'by table and column';
    is $dbh->last_insert_id, 2, 'lastval() without arguments';
    $dbh->selectrow_array(q{SELECT nextval('counter')});
    is $dbh->last_insert_id(undef, undef, undef, undef, { sequence => 'counter' }), 100, 'a named sequence';
    local $dbh->{RaiseError} = 0;
    ok !defined $dbh->last_insert_id(undef, undef, 'pairs', undef), 'a table without a sequence';
    like $dbh->errstr, qr/no sequence/, 'says so';
};

subtest 'quote and quote_identifier' => sub {
    my @cases = (
        ["it's", q{'it''s'}],
        # libpq writes the E of a literal with backslashes after a space.
        ["back\\slash", q{ E'back\\\\slash'}],
        ["caf\x{e9}", "'caf\x{e9}'"],
    );
    for my $case (@cases) {
        my ($in, $want) = @$case;
        is $dbh->quote($in), $want, "quote $in";
        is $dbh->selectrow_array('SELECT ' . $dbh->quote($in)), $in, 'and it reads back the same';
    }
    is $dbh->quote(undef), 'NULL', 'undef is NULL';
    is $dbh->quote(42, Quor::SQL_INTEGER()), 42, 'numbers of a numeric type stay bare';
    is $dbh->quote_identifier('we"ird'), '"we""ird"', 'quote_identifier';
    is $dbh->quote_identifier('public', 'items'), '"public"."items"', 'qualified';
};

subtest 'table_info, column_info, primary_key_info' => sub {
    my $tables = $dbh->table_info(undef, undef, '%', 'TABLE')->fetchall_arrayref({});
    my %names = map { $_->{TABLE_NAME} => $_->{TABLE_TYPE} } @$tables;
    is $names{items}, 'TABLE', 'tables are listed';
    ok !exists $names{cheap}, 'views are not, when only tables are asked for';
    my ($schema) = $dbh->selectrow_array('SELECT current_schema()');
    my $views = $dbh->table_info(undef, $schema, 'ch%', 'VIEW')->fetchall_arrayref({});
    is_deeply [map { $_->{TABLE_NAME} } @$views], ['cheap'], 'views by pattern';
    my $cols = $dbh->column_info(undef, undef, 'items', '%')->fetchall_arrayref({});
    is_deeply [map { $_->{COLUMN_NAME} } @$cols], [qw(id code price)], 'columns in order';
    is_deeply [map { $_->{DATA_TYPE} } @$cols], [Quor::SQL_INTEGER(), Quor::SQL_LONGVARCHAR(), Quor::SQL_NUMERIC()],
        'DATA_TYPE as a statement\'s TYPE gives it';
    is_deeply [map { $_->{NULLABLE} } @$cols], [0, 0, 1], 'NULLABLE';
    is $cols->[2]{TYPE_NAME}, 'numeric(8,2)', 'TYPE_NAME';
    is $cols->[2]{COLUMN_DEF}, '0', 'COLUMN_DEF';
    is_deeply [$dbh->primary_key(undef, undef, 'pairs')], [qw(b a)], 'primary key columns in key order';
    my $pk = $dbh->primary_key_info(undef, undef, 'items')->fetchall_arrayref({});
    is $pk->[0]{PK_NAME}, 'items_pkey', 'PK_NAME';
    local $dbh->{RaiseError} = 0;
    ok !$dbh->primary_key_info(undef, undef, 'no_such_table'), 'an unknown table';
    is $dbh->state, '42P01', 'as 42P01';
};

done_testing;
