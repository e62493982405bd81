package QuorRows;

# Statements for the row tests: from the compiled test driver (rows written
# straight into the field buffer array), from Quord::Array, and from small
# Perl drivers that each take one of the ways a statement class can hand
# out rows.

use strict;
use warnings;

use QuorTest ();
use Scalar::Util ();
use Quor ();
use Quord::XSTest ();
use Quord::Array ();

use Exporter 'import';
our @EXPORT_OK = qw(xs_dbh xs_sth array_sth perl_sth record addr);

sub record { return Quord::XSTest::record($_[0]) }
sub addr   { return sprintf '0x%x', Scalar::Util::refaddr($_[0]) }

my $xs_dbh;

sub xs_dbh {
    return $xs_dbh //= Quor->connect('quor:XSTest:', undef, undef, { RaiseError => 1, PrintError => 0 });
}

# xs_sth($rows, fields => k, execute => 0): a statement of the compiled
# driver; executed unless asked not to be.
sub xs_sth {
    my ($rows, %opt) = @_;
    my $sth = xs_dbh()->prepare("ROWS $rows", exists $opt{fields} ? { xstest_fields => $opt{fields} } : ());
    $sth->execute if $opt{execute} // 1;
    return $sth;
}

my %array_dbh;

# array_sth(\@rows, fetchrow => 1): an executed SELECT of three columns
# over the given rows, from Quord::Array's fetch-only statement class or,
# with fetchrow, its fetchrow-only one.
sub array_sth {
    my ($rows, %opt) = @_;
    my $dbh = Quor->connect('quor:Array:', undef, undef, { RaiseError => 1, PrintError => 0 });
    $dbh->do('CREATE TABLE t (a, b, c)');
    $dbh->func('t', $rows, 'array_load');
    my $sth = $dbh->prepare('SELECT a, b, c FROM t', { array_fetchrow => $opt{fetchrow} });
    $sth->execute;
    return $sth;
}

# perl_sth($class, rows => [...], fields => n): an active statement of the
# Perl test driver with implementor class QuorRowsT::$class; the rows wait
# in the inner hash under "rows".
sub perl_sth {
    my ($class, %opt) = @_;
    my $dbh = Quor::_driver_handle('QuorRowsT::dr', { Name => 'RowsT' })->connect;
    my ($sth, $inner) = Quor::_new_sth($dbh, {}, undef, "QuorRowsT::$class");
    $inner->{rows} = [ @{ $opt{rows} // [] } ];
    my $fields = $opt{fields} // 3;
    $sth->STORE(NUM_OF_FIELDS => $fields) if $fields;
    Quord::XSTest::active_on($sth);
    return wantarray ? ($sth, $inner) : $sth;
}

package QuorRowsT::dr;
our @ISA = ('Quord::_::dr');
our $imp_data_size = 0;

sub connect {
    my ($drh) = @_;
    my $dbh = Quor::_new_dbh($drh, { Name => 'rows' });
    $dbh->_set_active(1);
    return $dbh;
}

package QuorRowsT::db;
our @ISA = ('Quord::_::db');
our $imp_data_size = 0;

sub DESTROY { $_[0]->_set_active(0) if ${^GLOBAL_PHASE} ne 'DESTRUCT'; return }

package QuorRowsT::st_common;
our @ISA = ('Quord::_::st');
our $imp_data_size = 0;

# Methods get the inner handle, blessed into the public class: helpers
# are called as functions.
sub next_row { my ($sth) = @_; return shift @{ $sth->{rows} } }

# fetch hands out the field buffer array itself, the row copied in by
# _set_fbav (which counts it).
package QuorRowsT::st_fbav;
our @ISA = ('QuorRowsT::st_common');
our $imp_data_size = 0;

sub fetch {
    my ($sth) = @_;
    my $row = QuorRowsT::st_common::next_row($sth) or return undef;
    return Quord::_::st::_set_fbav($sth, $row);
}

# fetch hands out an array of its own, remembered in "last" so that tests
# can tell it from the field buffer array.
package QuorRowsT::st_own;
our @ISA = ('QuorRowsT::st_common');
our $imp_data_size = 0;

sub fetch {
    my ($sth) = @_;
    my $row = QuorRowsT::st_common::next_row($sth) or return undef;
    return $sth->{last} = [@$row];
}

# fetchrow alone.
package QuorRowsT::st_fetchrow;
our @ISA = ('QuorRowsT::st_common');
our $imp_data_size = 0;

sub fetchrow {
    my ($sth) = @_;
    my $row = QuorRowsT::st_common::next_row($sth) or return;
    return @$row;
}

# fetch dies, to show that the die passes through the base methods.
package QuorRowsT::st_dies;
our @ISA = ('QuorRowsT::st_common');
our $imp_data_size = 0;

sub fetch { die "fetch died\n" }

# Neither fetch nor fetchrow: the base methods would call each other.
package QuorRowsT::st_none;
our @ISA = ('QuorRowsT::st_common');
our $imp_data_size = 0;

1;
