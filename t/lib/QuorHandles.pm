package QuorHandles;

# Builds handles the way the Perl-level package does: an inner hash holding
# the first attributes, the inner handle (a reference to it) blessed into
# the implementor class, an outer hash tied to the inner handle and blessed
# into a public class, then Quor::_setup_handle.

use strict;
use warnings;
use Quor ();

use Exporter 'import';
our @EXPORT_OK = qw(imp_class driver_attrs bare_handle new_handle new_family declare_classes quiet_family);

# Makes an implementor class and its "_mem" companion; returns the name.
sub imp_class {
    my ($class, %opt) = @_;
    no strict 'refs';
    @{"${class}::ISA"} = ('Quord::_::common') unless @{"${class}::ISA"};
    @{"${class}_mem::ISA"} = ('Quord::_mem::common') unless $opt{no_mem} || @{"${class}_mem::ISA"};
    ${"${class}::imp_data_size"} = $opt{imp_data_size} if exists $opt{imp_data_size};
    return $class;
}

# The attributes a driver handle must bring: children may inherit them.
sub driver_attrs {
    my ($err, $state, $errstr);
    return (Err => \$err, State => \$state, Errstr => \$errstr, Handlers => [], Debug => 0);
}

# bare_handle(imp_class => ..., attrs => {...}, public => 'Class',
#             inner_class => 'Class'): the outer and inner handle, tied but
# not set up.  The inner handle is blessed into inner_class, or imp_class
# when that is not given (blessing creates the package, so a test of an
# unknown implementor class needs the two to differ).
sub bare_handle {
    my %a = @_;
    my %inner = %{ $a{attrs} // {} };
    my $inner = bless \%inner, $a{inner_class} // $a{imp_class};
    my %outer;
    tie %outer, 'QuorHandles::Tie', $inner;
    my $outer = bless \%outer, $a{public} // 'QuorHandles::h';
    return ($outer, $inner);
}

# new_handle(imp_class => ..., parent => $outer_or_undef, attrs => {...},
#            data => $sv, public => 'Class', inner_class => 'Class').
# In list context also returns the inner handle.
sub new_handle {
    my %a = @_;
    my ($outer, $inner) = bare_handle(%a);
    Quor::_setup_handle($outer, $a{imp_class}, $a{parent}, $a{data});
    return wantarray ? ($outer, $inner) : $outer;
}

# A driver, a database and a statement handle, in that order.
sub new_family {
    my $dr = new_handle(imp_class => imp_class('QuorT::dr'), attrs => { driver_attrs() });
    my $db = new_handle(imp_class => imp_class('QuorT::db'), parent => $dr);
    my $st = new_handle(imp_class => imp_class('QuorT::st'), parent => $db);
    return ($dr, $db, $st);
}

# Gives the classes a defined imp_data_size (0: the default block), so
# that setting them up does not warn that the variable had to be created.
sub declare_classes {
    imp_class($_, imp_data_size => 0) for @_;
    return @_;
}

# A driver, a database and a statement handle that can be destroyed in
# any order without warnings: the driver's Active is switched off.
sub quiet_family {
    require Quord::XSTest;
    my ($dr_class, $db_class, $st_class) = declare_classes(qw(QuorT::dr QuorT::db QuorT::st));
    my $dr = new_handle(imp_class => $dr_class, attrs => { driver_attrs() });
    Quord::XSTest::active_off($dr);
    my $db = new_handle(imp_class => $db_class, parent => $dr);
    my $st = new_handle(imp_class => $st_class, parent => $db);
    return ($dr, $db, $st);
}

package QuorHandles::Tie;

# The tie object is the inner handle itself.
sub TIEHASH { return $_[1] }

1;
