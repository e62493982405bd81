package Quord::Skeleton;

# The Perl half of a compiled Quor driver skeleton: the handles, made the
# way every driver makes them.  Its database knows one statement, COUNT n,
# which Skeleton.cpp reads and whose rows (the row number and its square)
# its compiled fetch makes.  Rename Skeleton throughout, then replace the
# counter with a database.

use strict;
use warnings;

our $VERSION = '0.01';

use Quor 1.02 ();
require XSLoader;
XSLoader::load('Quord::Skeleton', $VERSION);

# Quor->install_driver('Skeleton') calls this; Quor makes the driver handle
# once in each thread and hands back the same one after that.
sub driver {
    return Quor::_driver_handle('Quord::Skeleton::dr', { Name => 'Skeleton', Version => $VERSION });
}

package Quord::Skeleton::dr;

# The compiled half's boot sets each class's imp_data_size, read-only: the
# driver and database handles have no block of their own (0), the
# statement's is its struct.
our @ISA = ('Quord::_::dr');

# Quor->connect('quor:Skeleton:...') lands here with what follows the
# driver's name.  A real driver connects here and, on failure, records the
# error on the driver handle and returns nothing.
sub connect {
    my ($drh, $dsn, $user, $password, $attr) = @_;
    my $dbh = Quor::_new_dbh($drh, { Name => $dsn // '', AutoCommit => 1 });
    $dbh->_set_active(1);   # connected
    return $dbh;
}

package Quord::Skeleton::db;

our @ISA = ('Quord::_::db');

# The compiled half reads the statement into the new handle's block, as a
# client library would prepare it; the Perl half reports what it refuses.
sub prepare {
    my ($dbh, $statement) = @_;
    my $sth = Quor::_new_sth($dbh, { Statement => $statement, NAME => [qw(n square)] });
    $sth->STORE(NUM_OF_FIELDS => 2);
    Quord::Skeleton::st::_prepare($sth, $statement // '')
        or return Quor::set_err($dbh, 1, "syntax error in '" . ($statement // '') . "'", '42000');
    return $sth;
}

package Quord::Skeleton::st;

# fetch and DESTROY are compiled; the statement's block holds all its
# state.
our @ISA = ('Quord::_::st');

sub execute {
    my ($sth, @bind) = @_;
    return Quor::set_err($sth, 1, 'COUNT takes no parameters', '07001') if @bind;
    return Quord::Skeleton::st::_execute($sth) || '0E0';
}

1;

__END__

=head1 NAME

Quord::Skeleton - a compiled Quor driver to start a new one from

=head1 SYNOPSIS

    use Quor;
    my $dbh = Quor->connect('quor:Skeleton:', undef, undef, { RaiseError => 1 });
    my $rows = $dbh->selectall_arrayref('COUNT 3');   # [[1, 1], [2, 4], [3, 9]]

=head1 DESCRIPTION

See L<Quor::DriverGuide>, which walks through this driver.

=cut
