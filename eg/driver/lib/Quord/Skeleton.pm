package Quord::Skeleton;

# The Perl half of a compiled Quor driver skeleton: the handles, made the
# way every driver makes them.  Its database knows one statement, COUNT n,
# which Skeleton.cpp reads and whose rows (the row number and its square)
# its compiled operations make.  Rename Skeleton throughout, then replace the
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

# The compiled half's boot registers the driver's table of operations
# (prepare, execute, the rows, DESTROY), which also sets each class's
# imp_data_size, read-only.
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

package Quord::Skeleton::st;

our @ISA = ('Quord::_::st');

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
