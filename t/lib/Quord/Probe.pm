package Quord::Probe;

# A driver for the attribute and error tests.  It does no database work:
# it makes handles of each kind on demand, records errors when asked, and
# runs test code inside a dispatched call on a handle, which is where a
# driver's own stores (Active, MultiThread) are accepted.
#
#   my $drh = Quord::Probe::fresh_driver();    # a driver handle of its own
#   my ($drh, $dbh, $sth) = Quord::Probe::family(fields => 3);
#   my $dbh = $drh->connect('');                # or Quor->connect('quor:Probe:')
#   my $sth = $dbh->prepare('anything', { probe_fields => 3 });
#   $h->func(sub { my ($inner) = @_; ... }, 'probe_run');   # code inside a call
#   $h->func($code, $message, $state, 'probe_fail');         # a failing call

use strict;
use warnings;

use Quor ();

our $VERSION = '1.02';

my $drh;

# A new thread makes a driver handle of its own: the copy of this one is
# inert there.
sub CLONE { undef $drh; return }

sub driver { return $drh //= fresh_driver() }

# A new driver handle, not the one install_driver keeps: for counts of
# children and for handles that must go away within a test.
sub fresh_driver {
    my ($attr) = @_;
    return Quor::_new_drh('Quord::Probe::dr', { Name => 'Probe', %{ $attr // {} } });
}

# A driver, database and statement handle of their own: ($drh, $dbh, $sth).
# fields and params go to prepare; active connects an active database.
sub family {
    my (%opt) = @_;
    my $drh = fresh_driver();
    my $dbh = $drh->connect('', undef, undef, { probe_active => $opt{active} });
    my $sth = $dbh->prepare('probe', { probe_fields => $opt{fields}, probe_params => $opt{params},
                                       probe_class => $opt{class} });
    return ($drh, $dbh, $sth);
}

package Quord::Probe::common;

# Runs $code with the inner handle, inside a dispatched call on it.
sub probe_run {
    my ($h, $code, @args) = @_;
    return $code->($h, @args);
}

# Records an error and fails, as a driver method does.
sub probe_fail {
    my ($h, $code, $message, $state) = @_;
    return Quor::set_err($h, $code, $message, $state);
}

# Succeeds, touching nothing: a call after which the error state is clear.
sub probe_ok { return 1 }

package Quord::Probe::dr;

our @ISA = ('Quord::Probe::common', 'Quord::_::dr');
our $imp_data_size = 0;

sub connect {
    my ($drh, $dsn, $user, $password, $attr) = @_;
    my ($dbh) = Quor::_new_dbh($drh, { Name => $dsn // '' });
    $dbh->_set_active(1) if $attr && $attr->{probe_active};
    return $dbh;
}

# A driver handle is made active; one dropped while active is reported.
sub DESTROY { $_[0]->_set_active(0) if ${^GLOBAL_PHASE} ne 'DESTRUCT'; return }

package Quord::Probe::db;

our @ISA = ('Quord::Probe::common', 'Quord::_::db');
our $imp_data_size = 0;

# { probe_fields => N, probe_params => N, probe_class => CLASS }
sub prepare {
    my ($dbh, $statement, $attr) = @_;
    my ($sth) = Quor::_new_sth($dbh, { Statement => $statement }, undef, $attr && $attr->{probe_class});
    $sth->STORE(NUM_OF_FIELDS => $attr->{probe_fields}) if $attr && $attr->{probe_fields};
    $sth->STORE(NUM_OF_PARAMS => $attr->{probe_params}) if $attr && defined $attr->{probe_params};
    return $sth;
}

sub disconnect { $_[0]->_set_active(0); return 1 }

sub DESTROY { $_[0]->_set_active(0) if ${^GLOBAL_PHASE} ne 'DESTRUCT'; return }

package Quord::Probe::st;

our @ISA = ('Quord::Probe::common', 'Quord::_::st');
our $imp_data_size = 0;

sub execute { $_[0]->_set_active(1); return '0E0' }

1;
