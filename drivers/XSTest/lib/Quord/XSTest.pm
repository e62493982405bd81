package Quord::XSTest;

# A compiled driver for Quor's own tests: it reaches the core only through
# the state record, as any driver built elsewhere does, and offers the tests
# a Perl face for each slot it exercises.
#
# It is also a driver to connect to: Quor->connect('quor:XSTest:') gives a
# database whose one statement is "ROWS n", n rows of an integer, a real and
# a short name, made by the compiled Quord::XSTest::st::fetch.  Prepare with
# { xstest_fields => k } for another NUM_OF_FIELDS (0 leaves it unset).

use strict;
use warnings;

our $VERSION = '0.01';

use Quor ();
require XSLoader;
XSLoader::load('Quord::XSTest', $VERSION);

sub driver {
    return Quor::_driver_handle('Quord::XSTest::dr', { Name => 'XSTest', Version => $VERSION });
}

package Quord::XSTest::dr;

our @ISA = ('Quord::_::dr');

sub connect {
    my ($drh, $dsn) = @_;
    my $dbh = Quor::_new_dbh($drh, { Name => $dsn // '', AutoCommit => 1 });
    $dbh->_set_active(1);
    return $dbh;
}

package Quord::XSTest::db;

our @ISA = ('Quord::_::db');

sub prepare {
    my ($dbh, $statement, $attr) = @_;
    my ($rows) = ($statement // '') =~ /\A\s*ROWS\s+(\d+)\s*\z/i
        or return Quor::set_err($dbh, 1, "syntax error in '" . ($statement // '') . "'", '42000');
    my $sth = Quor::_new_sth($dbh, { Statement => $statement, NAME => [qw(id amount name)] });
    my $fields = $attr && exists $attr->{xstest_fields} ? $attr->{xstest_fields} : 3;
    $sth->STORE(NUM_OF_FIELDS => $fields) if $fields;
    Quord::XSTest::st::_restart($sth, 0);
    $sth->{xstest_rows} = $rows;
    return $sth;
}

package Quord::XSTest::st;

# execute, fetch and STORE are the operations of the driver's compiled
# table (XSTest_rows.cpp), which also sets the classes' imp_data_size.
our @ISA = ('Quord::_::st');

# What the table's execute hands back when the statement says
# xstest_skip: the call comes here, as to any method found by name.
our $perl_executes = 0;
sub execute {
    my ($sth) = @_;
    ++$perl_executes;
    my $rows = $sth->{xstest_rows};
    Quord::XSTest::st::_restart($sth, $rows);
    $sth->_set_active(1) if $rows;
    return $rows || '0E0';
}

1;
