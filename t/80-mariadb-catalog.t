use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest ();
use QuorMariaDBServer qw(mariadb_server mariadb_connect);

use Config;
use Test::More;
use Quor qw(:sql_types);

my $server = mariadb_server();
my $dbh = mariadb_connect(RaiseError => 1);
$dbh->do('CREATE TABLE parent (id INT AUTO_INCREMENT, code CHAR(2) NOT NULL, PRIMARY KEY (code, id), KEY (id))
          ENGINE=InnoDB COMMENT="the parents"');
$dbh->do('CREATE TABLE child (id INT PRIMARY KEY, parent_id INT, note DECIMAL(8,2) DEFAULT 1.5,
          FOREIGN KEY fk_parent (parent_id) REFERENCES parent (id) ON DELETE CASCADE) ENGINE=InnoDB');
$dbh->do('CREATE VIEW kids AS SELECT id FROM child');

subtest 'table_info' => sub {
    my $rows = $dbh->table_info(undef, undef, '%', undef)->fetchall_arrayref({});
    my %type = map { $_->{TABLE_NAME} => $_->{TABLE_TYPE} } @$rows;
    is_deeply \%type, { parent => 'TABLE', child => 'TABLE', kids => 'VIEW' }, 'the tables and views of the database';
    is $rows->[0]{TABLE_CAT}, $server->{database}, 'the catalog is the database';
    my ($only) = @{ $dbh->table_info(undef, undef, 'p%', 'TABLE')->fetchall_arrayref({}) };
    is $only->{TABLE_NAME}, 'parent', 'patterns and types narrow it';
    is $only->{REMARKS}, 'the parents', 'with the comment';
};

subtest 'column_info' => sub {
    my $rows = $dbh->column_info(undef, undef, 'child', '%')->fetchall_arrayref({});
    is_deeply [map { $_->{COLUMN_NAME} } @$rows], [qw(id parent_id note)], 'in order';
    is_deeply [map { $_->{DATA_TYPE} } @$rows], [SQL_INTEGER, SQL_INTEGER, SQL_DECIMAL], 'DATA_TYPE as TYPE gives it';
    is_deeply [map { $_->{NULLABLE} } @$rows], [0, 1, 1], 'NULLABLE';
    is $rows->[2]{COLUMN_SIZE}, 8, 'COLUMN_SIZE';
    is $rows->[2]{DECIMAL_DIGITS}, 2, 'DECIMAL_DIGITS';
    is $rows->[2]{COLUMN_DEF}, '1.50', 'COLUMN_DEF';
};

subtest 'primary_key_info and foreign_key_info' => sub {
    is_deeply [$dbh->primary_key(undef, undef, 'parent')], [qw(code id)], 'primary key columns in key order';
    # Through func: the driver's method, whether or not the interface
    # has foreign_key_info of its own.
    my ($fk) = @{ $dbh->func(undef, undef, undef, undef, undef, 'child', 'foreign_key_info')->fetchall_arrayref({}) };
    is $fk->{FK_COLUMN_NAME}, 'parent_id', 'the foreign key column';
    is $fk->{UK_TABLE_NAME}, 'parent', 'its table';
    is $fk->{UK_COLUMN_NAME}, 'id', 'and column';
    is $fk->{DELETE_RULE}, 0, 'ON DELETE CASCADE';
    my ($back) = @{ $dbh->func(undef, undef, 'parent', undef, undef, undef, 'foreign_key_info')
                        ->fetchall_arrayref({}) };
    is $back->{FK_TABLE_NAME}, 'child', 'found from the referenced table too';
};

subtest 'quote, quote_identifier, last_insert_id' => sub {
    my $text = qq{it's a "test" \\ with \0 nul and \x{263a}};
    is $dbh->selectrow_array('SELECT ' . $dbh->quote($text)), $text, 'quote round-trips';
    is $dbh->quote(undef), 'NULL', 'undef is NULL';
    is $dbh->quote(42, SQL_INTEGER), 42, 'numbers of a numeric type stay bare';
    is $dbh->quote_identifier('we`ird'), '`we``ird`', 'quote_identifier';
    $dbh->do('CREATE TABLE `we``ird` (a INT)');
    ok $dbh->do('INSERT INTO ' . $dbh->quote_identifier('we`ird') . ' VALUES (1)'), 'and it works';
    $dbh->do(q{INSERT INTO parent (code) VALUES ('aa')});
    my $first = $dbh->last_insert_id;
    ok $first, 'last_insert_id after do';
    $dbh->prepare(q{INSERT INTO parent (code) VALUES (?)})->execute('bb');
    is $dbh->last_insert_id, $first + 1, 'after a prepared insert';
    is $dbh->selectrow_array('SELECT LAST_INSERT_ID()'), $first + 1, 'as the server says';
};

subtest 'threads' => sub {
    plan skip_all => 'perl without threads' unless $Config{useithreads};
    require threads;
    my @threads = map {
        my $n = $_;
        threads->create(sub {
            my $own = mariadb_connect();
            my $v = $own && $own->selectrow_array('SELECT ? * 2', undef, $n);
            $own->disconnect if $own;
            return $v;
        });
    } 1 .. 3;
    is_deeply [map { $_->join } @threads], [2, 4, 6], 'each thread connects and works on its own';
    is $dbh->selectrow_array('SELECT 1'), 1, 'the main thread\'s connection too';
};

done_testing;
