package Quord::PerlSkeleton;

# A Quor driver written in Perl, to start a new one from.  Its database
# knows one statement, COUNT n: n rows of the row number and its square.
# Rename PerlSkeleton throughout, then replace the counter with a database.

use strict;
use warnings;

use Carp ();
use Quor 1.02 ();

our $VERSION = '0.01';

# Quor->install_driver('PerlSkeleton') calls this; Quor makes the driver handle
# once in each thread and hands back the same one after that.
sub driver {
    return Quor::_driver_handle('Quord::PerlSkeleton::dr', { Name => 'PerlSkeleton', Version => $VERSION });
}

package Quord::PerlSkeleton::dr;

our @ISA = ('Quord::_::dr');
our $imp_data_size = 0;     # the core's record only: a Perl driver keeps its data in the handle's hash

# Quor->connect('quor:PerlSkeleton:...') lands here with what follows the
# driver's name.  A real driver connects here and, on failure, records the
# error on the driver handle and returns nothing.
sub connect {
    my ($drh, $dsn, $user, $password, $attr) = @_;
    my $dbh = Quor::_new_dbh($drh, { Name => $dsn // '', AutoCommit => 1 });
    $dbh->_set_active(1);   # connected
    return $dbh;
}

package Quord::PerlSkeleton::db;

our @ISA = ('Quord::_::db');
our $imp_data_size = 0;

sub prepare {
    my ($dbh, $statement) = @_;
    my ($rows) = ($statement // '') =~ /\A\s*COUNT\s+(\d+)\s*\z/i
        or return Quor::set_err($dbh, 1, "syntax error in '" . ($statement // '') . "'", '42000');
    my $sth = Quor::_new_sth($dbh, { Statement => $statement, NAME => [qw(n square)] });
    $sth->STORE(NUM_OF_FIELDS => 2);
    $sth->{perlskeleton_rows} = $rows;
    return $sth;
}

sub STORE {
    my ($dbh, $key, $value) = @_;
    if ($key eq 'AutoCommit') {
        # No transactions to commit: refuse to turn it off, aloud.
        Carp::croak('Quord::PerlSkeleton has no transactions: AutoCommit stays on') unless $value;
        $dbh->{AutoCommit} = 1;
        return 1;
    }
    return $dbh->SUPER::STORE($key, $value);
}

package Quord::PerlSkeleton::st;

our @ISA = ('Quord::_::st');
our $imp_data_size = 0;

sub execute {
    my ($sth, @bind) = @_;
    return Quor::set_err($sth, 1, 'COUNT takes no parameters', '07001') if @bind;
    my $rows = $sth->{perlskeleton_rows};
    $sth->{perlskeleton_next} = 1;
    $sth->_set_active(1) if $rows;     # rows to hand out
    return $rows || '0E0';
}

# The next row, through the field buffer array (which bound columns are
# part of), or undef at the end, when the statement stops being Active.
sub fetch {
    my ($sth) = @_;
    my $n = $sth->{perlskeleton_next};
    if (!$n || $n > $sth->{perlskeleton_rows}) {
        $sth->_set_active(0);
        return undef;
    }
    $sth->{perlskeleton_next} = $n + 1;
    return Quord::_::st::_set_fbav($sth, [ $n, $n * $n ]);
}

sub finish {
    my ($sth) = @_;
    delete $sth->{perlskeleton_next};
    return $sth->SUPER::finish;
}

sub STORE {
    my ($sth, $key, $value) = @_;
    if ($key =~ /\Aperlskeleton_/) {
        $sth->{$key} = $value;
        return 1;
    }
    return $sth->SUPER::STORE($key, $value);
}

1;

__END__

=head1 NAME

Quord::PerlSkeleton - a pure-Perl Quor driver to start a new one from

=head1 SYNOPSIS

    use Quor;
    my $dbh = Quor->connect('quor:PerlSkeleton:', undef, undef, { RaiseError => 1 });
    my $rows = $dbh->selectall_arrayref('COUNT 3');   # [[1, 1], [2, 4], [3, 9]]

=head1 DESCRIPTION

See L<Quor::DriverGuide>, which walks through this driver.

=cut
