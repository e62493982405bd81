package Quord::Skeleton;

# The Perl half of a compiled Quor driver skeleton.  Its database knows one
# statement, COUNT n, whose rows (the row number and its square) come from
# the compiled fetch in Skeleton.cpp.  Rename Skeleton throughout, then
# replace the counter with a database.

use strict;
use warnings;

our $VERSION = '0.01';

use Carp ();
use Quor 1.02 ();
require XSLoader;
XSLoader::load('Quord::Skeleton', $VERSION);

my $drh;

# Quor->install_driver('Skeleton') calls this once per process.
sub driver {
    return $drh //= Quor::_new_drh('Quord::Skeleton::dr', { Name => 'Skeleton', Version => $VERSION });
}

package Quord::Skeleton::dr;

our @ISA = ('Quord::_::dr');
our $imp_data_size = 0;     # no block of its own: the core's record only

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
our $imp_data_size = 0;

sub prepare {
    my ($dbh, $statement) = @_;
    my ($rows) = ($statement // '') =~ /\A\s*COUNT\s+(\d+)\s*\z/i
        or return Quor::set_err($dbh, 1, "syntax error in '" . ($statement // '') . "'", '42000');
    my $sth = Quor::_new_sth($dbh, { Statement => $statement, NAME => [qw(n square)] });
    $sth->STORE(NUM_OF_FIELDS => 2);
    $sth->{skeleton_rows} = $rows;
    return $sth;
}

# Driver-private attributes start with the driver's prefix.
sub STORE {
    my ($dbh, $key, $value) = @_;
    if ($key eq 'AutoCommit') {
        # No transactions to commit: refuse to turn it off, aloud.
        Carp::croak('Quord::Skeleton has no transactions: AutoCommit stays on') unless $value;
        $dbh->{AutoCommit} = 1;
        return 1;
    }
    return $dbh->SUPER::STORE($key, $value);
}

package Quord::Skeleton::st;

# fetch and DESTROY are compiled; imp_data_size is set at boot to the size
# of the statement's block.
our @ISA = ('Quord::_::st');

sub execute {
    my ($sth, @bind) = @_;
    return Quor::set_err($sth, 1, 'COUNT takes no parameters', '07001') if @bind;
    my $rows = $sth->{skeleton_rows};
    Quord::Skeleton::st::_start($sth, $rows);
    return $rows || '0E0';
}

sub STORE {
    my ($sth, $key, $value) = @_;
    if ($key =~ /\Askeleton_/) {
        $sth->{$key} = $value;
        return 1;
    }
    return $sth->SUPER::STORE($key, $value);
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
