package Quor;

use strict;
use warnings;

our $VERSION = '1.02';

require XSLoader;
XSLoader::load('Quor');

use Carp ();
use Scalar::Util ();
use Hash::Util::FieldHash ();

# The constants and helpers an application imports by tag:
#   use Quor qw(:sql_types);     SQL_INTEGER, SQL_VARCHAR, ...
#   use Quor qw(:utils);         neat, looks_like_number
# The SQL type constants are registered by the core from the one list in
# quor_sqltypes.h; the tag takes whatever that list made.
my @sql_types = sort grep { /\ASQL_\w+\z/ && defined &{"Quor::$_"} } keys %Quor::;

# The standard (ODBC) information type numbers get_info takes, by name:
#   use Quor qw(:sql_info);      $dbh->get_info(SQL_DBMS_NAME)
my %sql_info = (
    SQL_DATA_SOURCE_NAME => 2, SQL_DRIVER_NAME => 6, SQL_DRIVER_VER => 7, SQL_SERVER_NAME => 13,
    SQL_SEARCH_PATTERN_ESCAPE => 14, SQL_DATABASE_NAME => 16, SQL_DBMS_NAME => 17, SQL_DBMS_VER => 18,
    SQL_DATA_SOURCE_READ_ONLY => 25, SQL_DEFAULT_TXN_ISOLATION => 26, SQL_IDENTIFIER_CASE => 28,
    SQL_IDENTIFIER_QUOTE_CHAR => 29, SQL_MAX_COLUMN_NAME_LEN => 30, SQL_MAX_SCHEMA_NAME_LEN => 32,
    SQL_MAX_CATALOG_NAME_LEN => 34, SQL_MAX_TABLE_NAME_LEN => 35, SQL_SCHEMA_TERM => 39, SQL_PROCEDURE_TERM => 40,
    SQL_CATALOG_NAME_SEPARATOR => 41, SQL_CATALOG_TERM => 42, SQL_TABLE_TERM => 45, SQL_TXN_CAPABLE => 46,
    SQL_USER_NAME => 47, SQL_TXN_ISOLATION_OPTION => 72, SQL_KEYWORDS => 89, SQL_SQL_CONFORMANCE => 118,
    SQL_MAX_IDENTIFIER_LEN => 10005,
);
for my $name (keys %sql_info) {
    my $number = $sql_info{$name};
    no strict 'refs';
    *{"Quor::$name"} = sub () { $number };
}
our %EXPORT_TAGS = (
    sql_types => [@sql_types],
    sql_info  => [sort keys %sql_info],
    utils     => [qw(neat looks_like_number)],
);
our @EXPORT_OK = map { @$_ } values %EXPORT_TAGS;
require Exporter;
sub import { goto &Exporter::import }

# Carp names the application's line, never one inside Quor or a driver:
# every class whose code calls on behalf of the application is listed
# here (drivers' classes as their handles are made).
$Carp::Internal{$_} = 1 for qw(
    Quor Quor::common Quor::dr Quor::db Quor::st Quor::_tie Quor::var
    Quord::_::common Quord::_::dr Quord::_::db Quord::_::st
);

# The interface methods of each handle class (Quor::common, ::dr, ::db,
# ::st) are installed by the core as it loads, with their rules, from its
# one list of them (base/methods.h); Quor::_methods describes that list.

# The public handle classes.  Outer and inner handles are both blessed into
# them; the interface methods are dispatched, these helpers are plain Perl.
@Quor::dr::ISA = ('Quor::common');
@Quor::db::ISA = ('Quor::common');
@Quor::st::ISA = ('Quor::common');

# The base implementor classes that drivers inherit from live in files of
# their own, one a class (lib/Quord/_/); drivers count on Quor loading them.
require Quord::_::common;
require Quord::_::dr;
require Quord::_::db;
require Quord::_::st;

# $Quor::err and friends read the last handle used.  The first character
# says how (attrs/lasth.cpp names them): '*' its Err, '"' its SQLSTATE,
# '&' the method of that name, '!' the handle itself; it shows in traces.
tie $Quor::err,    'Quor::var', '*err';
tie $Quor::state,  'Quor::var', '"state';
tie $Quor::errstr, 'Quor::var', '&errstr';
tie $Quor::rows,   'Quor::var', '&rows';
tie $Quor::lasth,  'Quor::var', '!lasth';

sub Quor::var::TIESCALAR { my ($class, $spec) = @_; return bless \$spec, $class }
sub Quor::var::STORE     { Carp::croak("Can't modify \$Quor::${\ substr(${$_[0]}, 1)}") }

# What each connection was made with, for clone: by inner handle, the entry
# going with the handle.  The password is kept here, never among the
# handle's attributes, where dumps and key listings would show it.
Hash::Util::FieldHash::fieldhash(my %connected_with);

# The outer handle of each database handle's inner one, weakly: a
# statement's Database, which must not keep its connection from going.
Hash::Util::FieldHash::fieldhash(my %outer_of);

# ChildHandles, by the parent's inner handle.  Kept here rather than in the
# parent's hash: the weak references must not travel with a handle that a
# thread returns through join, which perl copies without them.
Hash::Util::FieldHash::fieldhash(my %children_of);

# What the core answers for ChildHandles (given the inner handle).
sub _child_handles { return $children_of{ _token($_[0]) } // [] }

# The key of a handle in the tables above: a scalar of its own that its
# inner hash holds, so that the tables' magic sits on that scalar and not
# on the hash, where the dispatcher finds the handle's record first.
sub _token {
    my $inner = tied(%{ $_[0] }) // $_[0];
    return $inner->{private_quor_token} //= \my $token;
}

my %drivers;    # loaded drivers' handles, kept for the life of the process
my %driver_handle;  # by implementor class: what _driver_handle made

sub install_driver {
    my ($class, $name) = @_;
    Carp::croak("install_driver: invalid driver name '" . ($name // 'undef') . "'")
        unless defined $name && $name =~ /\A[A-Za-z_]\w*(?:::\w+)*\z/;
    return $drivers{$name} if $drivers{$name};
    my $module = "Quord::$name";
    (my $file = "$module.pm") =~ s{::}{/}g;
    unless (eval { require $file; 1 }) {
        my $error = $@;
        # Driver names are case-sensitive: name the one that was meant
        # rather than list every directory searched.
        if ($error =~ /\ACan't locate \Q$file\E in \@INC/) {
            my @like = grep { lc eq lc $name } available_drivers();
            Carp::croak("install_driver($name) failed: Can't locate $file in \@INC ("
                . (@like ? "driver names are case-sensitive: did you mean '$like[0]'?)"
                         : "no driver named '$name' is installed; Quor->available_drivers lists those that are)"));
        }
        Carp::croak("install_driver($name) failed: $error");
    }
    my $drh = $module->driver or Carp::croak("install_driver($name) failed: $module->driver returned nothing");
    return $drivers{$name} = $drh;
}

sub installed_drivers { return %drivers }

# Every handle of every loaded driver, as $h->visit_child_handles visits
# them, starting with the driver handles.
sub visit_handles {
    my ($class, $code, $info) = @_;
    Carp::croak('Usage: Quor->visit_handles($code [, $info])') unless ref $code eq 'CODE';
    for my $name (sort keys %drivers) {
        my $drh = $drivers{$name};
        my $drh_info = $code->($drh, $info) or next;
        $drh->visit_child_handles($code, $drh_info);
    }
    return $info;
}

# A new thread starts with a context of its own in the core and with no
# driver handles: the ones copied from its parent are inert there, so each
# driver is installed again on first use.  Called once for every class that
# can CLONE; the work is done once.
sub CLONE {
    Quor::_clone_context();
    Quor::_handle_tables(\%outer_of, \%children_of);
    %drivers = ();
    %driver_handle = ();
    return;
}

# Every loaded driver disconnects what it still has open.
sub disconnect_all {
    my $ok = 1;
    for my $name (sort keys %drivers) { $drivers{$name}->disconnect_all or $ok = 0 }
    return $ok;
}

# The drivers that can be loaded: every Quord/NAME.pm on @INC.
sub available_drivers {
    my %seen;
    for my $dir (grep { !ref } @INC) {
        opendir my $dh, "$dir/Quord" or next;
        $seen{$_} = 1 for map { /\A(\w+)\.pm\z/ ? $1 : () } readdir $dh;
    }
    return sort keys %seen;
}

sub data_sources {
    my ($class, $driver, $attr) = @_;
    my $drh = $class->install_driver($driver);
    # A driver's own method, reached through func like any driver method.
    return () unless $drh->{ImplementorClass}->can('data_sources');
    return $drh->func($attr, 'data_sources');
}

# quor:Driver:rest or quor:Driver(Attr=value,...):rest
sub parse_dsn {
    my ($class, $dsn) = @_;
    my ($driver, $attrs, $rest) = ($dsn // '') =~ /\Aquor:(\w+)(?:\(([^)]*)\))?:(.*)\z/s
        or return;
    my %attr = map { /\A\s*(\w+)\s*=>?\s*(.*?)\s*\z/ ? ($1 => $2) : () } split /,/, $attrs // '';
    return ($driver, \%attr, $rest);
}

# The key=value pairs of a data source's driver part, separated by ';'.
# A value in double quotes may hold ';' (and '""' for a quote of its own):
# dbname="my;file.db".  Returns the pairs in order, or an error text.
sub _dsn_pairs {
    my ($text) = @_;
    my @pairs;
    pos($text) = 0;
    while (pos($text) < length $text) {
        if ($text =~ /\G\s*;/gc) { next }
        $text =~ /\G\s*(\w+)\s*=/gc or return (undef, "malformed data source element '" . substr($text, pos $text) . "'");
        my $key = $1;
        my $value;
        if ($text =~ /\G\s*"((?:[^"]|"")*)"\s*(?=;|\z)/gc) { $value = $1 =~ s/""/"/gr }
        elsif ($text =~ /\G([^;]*)/gc) { ($value = $1) =~ s/\A\s+|\s+\z//g }
        push @pairs, [$key, $value];
    }
    return \@pairs;
}

sub connect {
    my ($class, $dsn, $user, $password, $attr) = @_;
    _connect_failed("Can't connect: the attributes must be one hash reference "
                    . "(connect(\$dsn, \$user, \$password, { RaiseError => 1 })), not a list")
        if @_ > 5 || (defined $attr && ref $attr ne 'HASH');
    my ($driver, $dsn_attr, $rest) = $class->parse_dsn($dsn)
        or _connect_failed("Can't connect: data source is not of the form quor:Driver:...");
    my %attr = (PrintError => 1, RaiseError => 0, %$dsn_attr, %{ $attr // {} });

    my $drh = eval { $class->install_driver($driver) } or _connect_failed($@);
    my $dbh = eval { $drh->connect($rest, $user, $password, \%attr) };
    _connect_refused($drh, $@) unless defined $dbh || $@ eq '';
    unless ($dbh) {
        # The data source is not repeated: it may carry a password.
        my @error = ($drh->err, $drh->errstr, $drh->state);
        my $msg = "Quor connect to driver $driver failed: " . ($error[1] // 'no error given');
        # $Quor::err and $Quor::errstr read the last handle used: make that
        # the driver handle, holding this failure.
        Quor::set_err($drh, $error[0] || 1, $error[1] // 'no error given',
                      length($error[2] // '') == 5 ? $error[2] : undef);
        return undef if ref $attr{HandleError} eq 'CODE' && $attr{HandleError}->($msg, $drh, undef);
        Carp::croak($msg) if $attr{RaiseError};
        Carp::carp($msg) if $attr{PrintError};
        return undef;
    }
    my $set = eval {
        for my $key (qw(PrintError RaiseError), grep { !/\A(?:PrintError|RaiseError)\z/ } sort keys %attr) {
            $dbh->{$key} = $attr{$key};
        }
        1;
    };
    unless ($set) {
        # An attribute the handle refused: the connection is not handed
        # out half set up.
        my $error = $@;
        eval { $dbh->disconnect };
        undef $dbh;
        _connect_refused($drh, $error);
    }
    my $inner = tied(%$dbh) // $dbh;
    $inner->{Username} = $user;
    $connected_with{ _token($inner) } = [$dsn, $user, $password, { %{ $attr // {} } }];
    if (ref $attr{Callbacks} eq 'HASH' && (my $connected = $attr{Callbacks}{connected})) {
        local $_ = 'connected';
        $connected->($dbh, $dsn, $user, $password, \%attr);
    }
    return $dbh;
}


# A connect that died on its way (the driver's connect, or an attribute the
# new handle refused) leaves its reason in $Quor::err and $Quor::errstr, on
# the driver handle, and dies with it as it stood.
sub _connect_refused {
    my ($drh, $error) = @_;
    (my $text = $error) =~ s/ at \S+ line \d+\.?\n\z//;
    Quor::set_err($drh, 1, $text, 'HY000') unless $drh->err;
    die $error;
}

# A connect that fails before any driver handle exists still leaves its
# error where $Quor::err and $Quor::errstr read it: on a handle of Quor's
# own, made the first time it is needed.  Then it dies, as it always has.
my $no_driver;

sub _connect_failed {
    my ($message) = @_;
    $no_driver //= do {
        @Quor::_no_driver::dr::ISA = ('Quord::_::dr');
        $Quor::_no_driver::dr::imp_data_size = 0;
        _new_drh('Quor::_no_driver::dr', { Name => 'Quor' });
    };
    (my $text = $message) =~ s/ at \S+ line \d+\.?\n\z//;
    Quor::set_err($no_driver, 1, $text, 'IM002');
    die $message =~ /\n\z/ ? $message : Carp::shortmess($message);
}

# The attributes of a call as part of a cache key (connect_cached's here,
# prepare_cached's in Quord::_::db): name=value in name order, so that the
# same attributes however given find the same entry.
sub _attr_key {
    my ($attr) = @_;
    return map { "$_=" . ($attr->{$_} // '') } sort keys %{ $attr // {} };
}

# One database handle per data source, user, password and attributes,
# handed out again while it still answers ping; a dead one is replaced.
my %connections;

sub connect_cached {
    my ($class, $dsn, $user, $password, $attr) = @_;
    my $key = join "\0", map({ $_ // '' } $dsn, $user, $password), _attr_key($attr);
    if (my $dbh = $connections{$key}) {
        return $dbh if $dbh->FETCH('Active') && eval { $dbh->ping };
        delete $connections{$key};
    }
    my $dbh = $class->connect($dsn, $user, $password, $attr) or return undef;
    return $connections{$key} = $dbh;
}

# The handles connect_cached keeps, by their key; for tests and tidying.
sub _cached_connections { return \%connections }

# Builders of handles, for drivers.  Each handle is an inner hash holding
# its first attributes, the inner handle blessed into the public class, an
# outer hash tied to the inner handle, and the record the core attaches.
my %mem_isa_set;     # classes whose companion _mem class has its @ISA

# $attr is made afresh by every caller and becomes the inner hash itself:
# no copy of it is taken.
sub _new_handle {
    my ($class, $imp_class, $parent, $attr, $imp_data) = @_;
    unless ($mem_isa_set{$imp_class}) {
        no strict 'refs';
        @{"${imp_class}_mem::ISA"} = ('Quord::_mem::common') unless @{"${imp_class}_mem::ISA"};
        $mem_isa_set{$imp_class} = 1;
    }
    # A driver's classes, and its main package, speak for the application
    # (the main package only when it is a Quord:: one: a test's or an
    # application's own package must stay visible to Carp).
    unless ($Carp::Internal{$imp_class}) {
        $Carp::Internal{$imp_class} = 1;
        $Carp::Internal{$1} = 1 if $imp_class =~ /\A(Quord::\w+)::\w+\z/;
    }
    $attr->{ImplementorClass} = $imp_class;
    my $inner = bless $attr, $class;
    tie my %outer, 'Quor::_tie', $inner;
    my $outer = bless \%outer, $class;
    Quor::_setup_handle($outer, $imp_class, $parent, $imp_data);
    return wantarray ? ($outer, $inner) : $outer;
}

sub _error_attrs {
    my ($err, $errstr, $state);
    return (Err => \$err, Errstr => \$errstr, State => \$state);
}

# QUOR_PROFILE profiles the whole program: every driver handle records,
# and so every handle made under one, into a program profile of its own,
# apart from any profile the application sets with Profile, and the
# program profiles of all of them are reported when the program ends.
my $profile_to = $ENV{QUOR_PROFILE};
undef $profile_to if defined $profile_to && ($profile_to eq '' || $profile_to eq '0');
my $profile_pid = $$;
my @profiled_drivers;
require Quor::Profile if defined $profile_to;

sub _new_drh {
    my ($imp_class, $attr, $imp_data) = @_;
    my $drh = _new_handle('Quor::dr', $imp_class, undef,
        { _error_attrs(), Handlers => [], Debug => 0, %{ $attr // {} } }, $imp_data);
    if (defined $profile_to) {
        Quor::_profile_program($drh, $ENV{QUOR_PROFILE_GROUP} ? 2 : 1);
        push @profiled_drivers, $drh;
    }
    return $drh;
}

# A driver's own driver method, in one line:
#   sub driver { return Quor::_driver_handle('Quord::Name::dr', { Name => 'Name', ... }) }
# The handle is made on the first call in each thread and handed out again
# after that; a new thread starts without it (CLONE), as its copy of the
# parent's is inert there.
sub _driver_handle {
    my ($imp_class, $attr) = @_;
    return $driver_handle{$imp_class} //= _new_drh($imp_class, $attr);
}

# The whole program's profile under QUOR_PROFILE; without it, the profiles
# set on driver handles, added up.
sub _program_profiles {
    return map { [$_, 1] } @profiled_drivers if defined $profile_to;
    my %installed = installed_drivers();
    return map { [$_] } values %installed;
}

sub profile_data {
    require Quor::Profile;
    return Quor::Profile->merged(map { Quor::_profile_data(@$_) } _program_profiles());
}

sub profile_reset {
    Quor::_profile_reset(@$_) for _program_profiles();
    return 1;
}

# FILE.PID, or NAME.PID.EXT when the file name has an extension (a dot
# that does not start the name).
sub _beside {
    my ($file, $pid) = @_;
    my ($stem, $ext) = $file =~ m{\A(.*?[^/])(\.[^./]+)?\z}s;
    return defined $stem ? "$stem.$pid" . ($ext // '') : "$file.$pid";
}

sub profile_report {
    my ($class, $to) = @_;
    return Quor::Profile->write($class->profile_data, $to);
}

# A forked child reports beside its parent, not over its report, in the
# same format: the extension (.jsonl, .html, ...) stays last.
sub _report_to {
    my ($to) = @_;
    return defined $to && !ref $to && $$ != $profile_pid ? _beside($to, $$) : $to;
}

# The profiles set with Profile that the application never read (see
# profile.cpp): one report per destination, the profiles going there
# added up.
sub _report_unread_profiles {
    my (%data, %to, @order);
    for my $entry (@Quor::_unreported_profiles) {
        my ($store, $to) = @$entry;
        my $data = Quor::_profile_data($store);
        next unless @$data;
        my $key = !defined $to ? '' : ref $to ? 'ref ' . Scalar::Util::refaddr($to) : "file $to";
        push @order, $key unless $data{$key};
        push @{ $data{$key} }, $data;
        $to{$key} = $to;
    }
    @Quor::_unreported_profiles = ();
    return unless @order;
    require Quor::Profile;
    Quor::Profile->write(Quor::Profile->merged(@{ $data{$_} }), _report_to($to{$_})) for @order;
}

END {
    local $?;
    Quor->profile_report($profile_to eq '1' ? undef : _report_to($profile_to)) if defined $profile_to;
    _report_unread_profiles();
}

# A database handle gets error scalars of its own: two connections never
# see each other's errors.  Its statements share their database handle's.
sub _new_dbh {
    my ($drh, $attr, $imp_data) = @_;
    (my $imp_class = $drh->{ImplementorClass}) =~ s/::dr\z/::db/;
    my $dr_name = (tied(%$drh) // $drh)->{Name};
    my $outer_drh = defined $dr_name && $drivers{$dr_name} || $drh;
    my ($outer, $inner) = _new_handle('Quor::db', $imp_class, $drh,
        { _error_attrs(), Driver => $outer_drh, %{ $attr // {} } }, $imp_data);
    _adopt($drh, $outer);
    Scalar::Util::weaken($outer_of{ _token($inner) } = $outer);
    return wantarray ? ($outer, $inner) : $outer;
}


# A child joins its parent's ChildHandles, weakly, in the slot of a child
# gone if there is one (newest first, where a prepare-and-drop loop left
# it): a long-running program's list stays as long as its most children
# at once, and makes no new scalar per handle.
sub _adopt {
    my ($parent, $child) = @_;
    my $kids = $children_of{ _token($parent) } //= [];
    my $slot = $#$kids;
    --$slot while $slot >= 0 && defined $kids->[$slot];
    $slot = @$kids if $slot < 0;
    $kids->[$slot] = $child;
    Scalar::Util::weaken($kids->[$slot]);
    return;
}

# Statement handles, made on every prepare, are built in one compiled call:
# Quor::_new_sth($dbh, \%attr, $imp_data, $imp_class) (handles/build.cpp).
# It reads the tables above, which it is handed here, in every interpreter.
Quor::_handle_tables(\%outer_of, \%children_of);

package Quor::_tie;

# The tie object of an outer hash is the inner handle itself.
sub TIEHASH { return $_[1] }

package Quor::common;

# The rest of the tied-hash interface, in plain Perl on the inner hash.
# exists never dies: a name is there when the hash holds it or the handle
# answers it as an attribute.
sub EXISTS {
    my ($h, $key) = @_;
    return 1 if exists $h->{$key};
    local $@;
    return defined(eval { $h->FETCH($key) }) ? 1 : '';
}
sub FIRSTKEY { my $h = shift; my $n = keys %$h; return each %$h }
sub NEXTKEY  { return each %{ $_[0] } }
# The application's own private_ entries go.  An attribute cannot go: it
# is set back to undef instead, which is what perl asks for when a local
# on an attribute that had no value ends (local $dbh->{HandleError} = ...).
# Returns the value it had.
sub DELETE {
    my ($h, $key) = @_;
    return delete $h->{$key} if defined $key && $key =~ /\Aprivate_/;
    my $old = $h->FETCH($key);
    $h->STORE($key, undef) if defined $old;
    return $old;
}
sub CLEAR    { Carp::croak("Can't clear a Quor handle's attributes") }

# The profile this handle records into (see PROFILING), sorted by total
# time, or an empty list when it records nowhere.
sub profile_data {
    require Quor::Profile;
    return Quor::Profile->sorted(Quor::_profile_data($_[0]));
}

sub profile_report {
    my ($h, $to) = @_;
    require Quor::Profile;
    return Quor::Profile->write(Quor::_profile_data($h), $to);
}

sub profile_reset { Quor::_profile_reset($_[0]); return 1 }

# Calls $code->($child, $info) for every live child handle, depth first;
# what it returns is the $info its own children are visited with, and a
# false return leaves them out.
sub visit_child_handles {
    my ($h, $code, $info) = @_;
    Carp::croak('Usage: $h->visit_child_handles($code [, $info])') unless ref $code eq 'CODE';
    for my $child (grep { defined } @{ $h->FETCH('ChildHandles') || [] }) {
        my $child_info = $code->($child, $info) or next;
        $child->visit_child_handles($code, $child_info);
    }
    return $info;
}

package Quor::db;

# These wrap the driver's method (reached through func, which redirects to
# it with the usual error handling) with the bookkeeping every driver needs.

# Cached statements hold their database handle: disconnect lets them go.
sub disconnect {
    my $dbh = shift;
    Carp::croak('Usage: $h->disconnect()') if @_;
    $dbh->STORE(CachedKids => undef) if $dbh->FETCH('CachedKids');
    return $dbh->func('disconnect');
}

# After a transaction that begin_work started, AutoCommit comes back on.
sub _end_work {
    my ($dbh, $method) = @_;
    my $rc = $dbh->func($method);
    $dbh->STORE(Executed => 0) if $rc;
    if ($dbh->FETCH('private_quor_begun_work')) {
        $dbh->STORE(private_quor_begun_work => 0);
        $dbh->STORE(AutoCommit => 1);
    }
    return $rc;
}

sub commit {
    my $dbh = shift;
    Carp::croak('Usage: $h->commit()') if @_;
    return _end_work($dbh, 'commit');
}

sub rollback {
    my $dbh = shift;
    Carp::croak('Usage: $h->rollback()') if @_;
    return _end_work($dbh, 'rollback');
}

# A new connection made as this one was: the same data source, user,
# password and connect attributes, with %$attr over them.
sub clone {
    my ($dbh, $attr) = @_;
    Carp::croak('Usage: $dbh->clone([\%attr])') if @_ > 2 || (defined $attr && ref $attr ne 'HASH');
    my $with = $connected_with{ Quor::_token($dbh) }
        or return Quor::set_err($dbh, 1, 'clone: this handle was not made by Quor->connect', 'HY000');
    my ($dsn, $user, $password, $old) = @$with;
    return Quor->connect($dsn, $user, $password, { %$old, %{ $attr // {} } });
}

package Quor::st;

# bind_columns(\$a, \$b, ...), with an optional hash of attributes first.
sub bind_columns {
    my $sth = shift;
    my $attr = @_ && ref $_[0] eq 'HASH' ? shift : undef;
    return $sth->func($attr, @_, 'bind_columns');
}

1;

__END__

=head1 NAME

Quor - a database-independent interface for Perl with a compiled core

=head1 SYNOPSIS

    use Quor qw(:sql_types);

    my $dbh = Quor->connect('quor:SQLite:dbname=:memory:', undef, undef,
                            { RaiseError => 1, PrintError => 0 });
    $dbh->do('CREATE TABLE people (id INTEGER PRIMARY KEY, name TEXT)');

    my $insert = $dbh->prepare('INSERT INTO people (id, name) VALUES (?, ?)');
    $insert->execute(7, 'Ann');
    $insert->bind_param(1, 8, SQL_INTEGER);
    $insert->bind_param(2, 'Bob');
    $insert->execute;

    my $sth = $dbh->prepare('SELECT id, name FROM people WHERE id > ? ORDER BY id');
    $sth->execute(0);
    while (my ($id, $name) = $sth->fetchrow_array) {
        print "$id: $name\n";
    }

    my $by_id = $dbh->selectall_hashref('SELECT id, name FROM people', 'id');
    print "$by_id->{8}{name}\n";

    $dbh->begin_work;
    $dbh->do('DELETE FROM people WHERE id = ?', undef, 7);
    $dbh->rollback;

    $dbh->disconnect;

=head1 DESCRIPTION

Quor gives Perl programs one interface to many databases.  A program
talks to a database only through handles:

=over 4

=item *

a I<driver handle> for each loaded driver (C<Quord::SQLite>,
C<Quord::Pg>, C<Quord::MariaDB>, C<Quord::Array>, ...), made when the
driver is first used;

=item *

I<database handles>, one per connection, made by C<connect>;

=item *

I<statement handles>, one per prepared statement, made by C<prepare>.

=back

Every method call on a handle passes through one compiled dispatcher.  It
checks the number of arguments, clears the handle's error state, calls the
driver's implementation, and then reports an error the driver recorded
(see L</ERRORS>).  Attributes are read and set as hash elements:
C<< $dbh->{RaiseError} = 1 >>, C<< $sth->{NUM_OF_FIELDS} >>.

Four drivers come with Quor: L<Quord::SQLite>, over the system's SQLite
library; L<Quord::Pg>, for PostgreSQL over libpq (built when libpq's
development files are installed); L<Quord::MariaDB>, for MariaDB and MySQL
servers over libmariadb (built when its development files are installed);
and L<Quord::Array>, a small driver
written in Perl that keeps its tables in memory, for tests and for trying
things out.

=head1 EXPORTS

Nothing is exported by default.  These tags import constants and helpers:

    use Quor qw(:sql_types);    # SQL_INTEGER, SQL_VARCHAR, ... (see "SQL TYPE CONSTANTS")
    use Quor qw(:sql_info);     # SQL_DBMS_NAME, SQL_DBMS_VER, ... (see get_info)
    use Quor qw(:utils);        # neat, looks_like_number

Each name may also be imported alone (C<use Quor qw(SQL_INTEGER)>), or
called fully qualified without importing anything
(C<Quor::SQL_INTEGER()>).

=head1 CONNECTING

=head2 Data source names

A data source name is C<quor:DRIVER:REST>.  C<DRIVER> names the driver
module C<Quord::DRIVER> and is case-sensitive (C<quor:sqlite:> fails with a
message suggesting C<SQLite>).  C<REST> is the driver's own; the bundled
drivers take C<key=value> pairs separated by C<;>:

    quor:SQLite:dbname=/var/lib/app/app.db;sqlite_busy_timeout=2000
    quor:Array:dbname=shared

A value that itself holds C<;> is written in double quotes, and a double
quote inside such a value is doubled:

    quor:SQLite:dbname="/tmp/odd;name.db"
    quor:SQLite:dbname="/tmp/say ""hi"".db"

Handle attributes may also be given in the data source, between the driver
name and its colon: C<quor:SQLite(RaiseError=1,PrintError=0):dbname=x.db>.
Attributes given to C<connect> override them.

=head2 Class methods

=over 4

=item Quor->connect($dsn, $user, $password, \%attr)

Loads the driver (see C<install_driver>) and asks it for a connection.
Returns a database handle.  The attributes are set on the new handle,
C<PrintError> and C<RaiseError> first; C<PrintError> is on and
C<RaiseError> off unless given.  An unknown attribute name dies.

On failure returns undef, after C<HandleError> (if given) has seen the
message; unless it returned true, C<RaiseError> dies and C<PrintError>
warns with C<"Quor connect to driver DRIVER failed: MESSAGE">.  The data
source itself is never part of the message, as it may hold a password.
C<$Quor::err>, C<$Quor::errstr> and C<$Quor::state> then hold the
failure.  A data source not of the form C<quor:DRIVER:...>, a driver that
cannot be loaded, an attribute the new handle refuses (the connection is
then closed again) and attributes given as a list instead of a hash
reference always die, at the caller's line, and leave their reason in
C<$Quor::err> and C<$Quor::errstr> too:

    my $dbh = eval { Quor->connect($dsn, $user, $pass, { Bogus => 1 }) }
        or warn "no connection: $Quor::errstr";

    my $dbh = Quor->connect('quor:SQLite:dbname=:memory:', '', '',
                            { RaiseError => 1, AutoCommit => 1 })
        or die $Quor::errstr;

=item Quor->connect_cached($dsn, $user, $password, \%attr)

Like C<connect>, but keeps the handle it made and returns that same handle
for a later call with the same data source, user, password and attributes
(compared by value).  A kept handle is checked with C<ping> before it is
handed out; one that is no longer active or fails the ping is replaced by a
new connection.  Use it where a program would otherwise reconnect on every
request.  State left on the handle (an open transaction, changed
attributes) is handed out with it.

    my $dbh = Quor->connect_cached('quor:SQLite:dbname=app.db', '', '', { RaiseError => 1 });

=item Quor->install_driver($name)

Loads C<Quord::$name> if it is not loaded yet and returns its driver
handle.  Dies with C<"install_driver(NAME) failed: ..."> when the name is
not a valid module name, the module cannot be found (with the right name
when only the case was wrong) or fails to load.

=item Quor->available_drivers

The names of the drivers that can be loaded: every C<Quord/NAME.pm> on
C<@INC>, sorted.

=item Quor->installed_drivers

The drivers loaded so far, as a list of name and driver handle pairs:
C<< my %drivers = Quor->installed_drivers >>.

=item Quor->data_sources($driver [, \%attr])

The data source names the driver knows of, as complete C<quor:...> names
(C<quor:SQLite:dbname=:memory:>; for C<Quord::Array> the named databases
of this process).  An empty list when the driver lists none.  Dies as
C<install_driver> does.

=item Quor->parse_dsn($dsn)

Splits a data source name into the driver name, a hash of the attributes
given in parentheses, and the driver's part:
C<my ($driver, $attr, $rest) = Quor-E<gt>parse_dsn($dsn)>.  Returns the
empty list when C<$dsn> is not of the form C<quor:DRIVER:...>.

=item Quor->visit_handles($code [, $info])

Calls C<< $code->($handle, $info) >> for every loaded driver's driver
handle and, through C<visit_child_handles>, for every handle under it.
What the code returns is the C<$info> its handle's children are visited
with; a false return leaves them out.  Returns C<$info>.

    Quor->visit_handles(sub {
        my ($h, $depth) = @_;
        printf "%s%s %s\n", '  ' x $depth, ref $h, $h->{Statement} // '';
        return $depth + 1;
    }, 0);

=item Quor->disconnect_all

Calls C<disconnect_all> on every loaded driver.  Returns true when all of
them did.

=back

=head1 DATABASE HANDLE METHODS

Unless an entry says otherwise, a method that fails records the error on
the handle (C<err>, C<errstr>, C<state>), reports it as L</ERRORS>
describes, and returns undef (an empty list in list context).  A wrong
number of arguments always dies with a C<Usage:> message.

The attributes of C<prepare>, C<do> and the C<select...> methods come
before the bind values and are C<undef> or a hash reference.  Anything else
there is almost always a bind value with the C<undef> before it forgotten,
and every driver refuses it alike, before running anything: the error
(C<HY024>) is C<"argument 2 must be undef or a hash reference of
attributes, not 1 (bind values follow it: ...)">.

    $dbh->do('DELETE FROM people WHERE id = ?', 7);         # refused
    $dbh->do('DELETE FROM people WHERE id = ?', undef, 7);  # right

=over 4

=item $dbh->prepare($statement [, \%attr])

Prepares a statement and returns a statement handle for it, without running
it.  Placeholders (C<?>) stand for values given to C<execute> or
C<bind_param>.  The attributes are the driver's (C<Quord::Array> takes
C<array_fetchrow>).  Sets the database handle's C<Statement>.

    my $sth = $dbh->prepare('SELECT name FROM people WHERE id = ?');

=item $dbh->prepare_cached($statement [, \%attr [, $if_active]])

Like C<prepare>, but returns the same statement handle again for the same
text and attributes, from the handle's C<CachedKids>.  A cached statement
that is still active (rows not all fetched) is finished first, with a
warning unless C<$if_active> is true.  C<disconnect> lets the cache go.

=item $dbh->do($statement [, \%attr [, @bind_values]])

Prepares and executes a statement that returns no rows.  Returns the number
of rows affected, C<0E0> (zero, but true) when none were, or -1 when the
driver cannot tell.

    my $deleted = $dbh->do('DELETE FROM people WHERE id = ?', undef, 7);

=item $dbh->selectrow_array($statement [, \%attr [, @bind_values]])

Prepares (unless C<$statement> is already a statement handle), executes and
fetches the first row, then finishes the statement.  Returns the row's
values; in scalar context the first value.  An empty list (undef) when
there is no row or on error: check C<err> to tell them apart.

    my ($count) = $dbh->selectrow_array('SELECT count(*) FROM people');

=item $dbh->selectrow_arrayref($statement [, \%attr [, @bind_values]])

As C<selectrow_array>, returning the first row as a new array reference,
or undef.

=item $dbh->selectrow_hashref($statement [, \%attr [, @bind_values]])

As C<selectrow_array>, returning the first row as a new hash keyed by
column name, or undef.

=item $dbh->selectall_arrayref($statement [, \%attr [, @bind_values]])

Executes the statement and returns a reference to an array of all its rows
(see C<fetchall_arrayref>).  C<< { Slice => {} } >> gives each row as a
hash; C<< { Slice => [0, 2] } >> picks columns; C<< { MaxRows => $n } >>
stops after C<$n> rows.

    my $rows = $dbh->selectall_arrayref('SELECT id, name FROM people', { Slice => {} });
    print "$_->{id} $_->{name}\n" for @$rows;

=item $dbh->selectall_hashref($statement, $key_field [, \%attr [, @bind_values]])

Executes the statement and returns a hash of all its rows, each row a hash,
keyed by the value of the C<$key_field> column (see
C<fetchall_hashref>).  Rows with the same key: the last one fetched wins.

    my $people = $dbh->selectall_hashref('SELECT id, name FROM people', 'id');
    print $people->{8}{name};

=item $dbh->selectcol_arrayref($statement [, \%attr [, @bind_values]])

Executes the statement and returns a reference to an array of the first
column's values.

=item $dbh->quote($value [, $data_type])

Returns C<$value> as an SQL literal: C<NULL> for undef, a number unchanged
when C<$data_type> is a numeric SQL type code and the value looks like a
number, otherwise the text in single quotes with each quote doubled.
Placeholders are safer and faster: use C<quote> only to build statement
texts that cannot take them.

    my $literal = $dbh->quote("it's");      # 'it''s'

=item $dbh->quote_identifier(@parts)

Returns the defined parts as double-quoted identifiers joined by C<.>,
with each double quote inside doubled: C<quote_identifier('main', 't')>
gives C<"main"."t">.

=item $dbh->last_insert_id([$catalog, $schema, $table, $field [, \%attr]])

The key the database gave the last row this connection inserted
(C<Quord::SQLite>: the rowid; L<Quord::Pg>: the table's serial column, the
sequence named by C<< { sequence => $name } >>, or C<lastval()>).  A driver that cannot tell records SQLSTATE
C<IM001> and returns undef.

=item $dbh->table_info([$catalog, $schema, $table, $type [, \%attr]])

Returns an executed statement handle whose rows describe tables, with the
columns C<TABLE_CAT>, C<TABLE_SCHEM>, C<TABLE_NAME>, C<TABLE_TYPE> and
C<REMARKS>.  C<$table> is a C<LIKE> pattern (C<%> any text, C<_> any
character); C<$type> a comma-separated list such as C<'TABLE,VIEW'>.

    my $sth = $dbh->table_info(undef, undef, '%', 'TABLE');
    while (my $t = $sth->fetchrow_hashref) { print "$t->{TABLE_NAME}\n" }

=item $dbh->column_info([$catalog, $schema, $table, $column [, \%attr]])

Returns an executed statement handle whose rows describe columns, in
the table's column order, in the standard columns: C<TABLE_CAT>,
C<TABLE_SCHEM>, C<TABLE_NAME>, C<COLUMN_NAME>, C<DATA_TYPE> (an SQL type
code, as a statement's C<TYPE> gives it), C<TYPE_NAME>, C<COLUMN_SIZE>
(characters of a character type, decimal digits of a number),
C<BUFFER_LENGTH>, C<DECIMAL_DIGITS>, C<NUM_PREC_RADIX> (10 for numbers),
C<NULLABLE> (0 or 1), C<REMARKS>, C<COLUMN_DEF>, C<SQL_DATA_TYPE> (9 for
the date and time types, else C<DATA_TYPE>), C<SQL_DATETIME_SUB> (1 date,
2 time, 3 timestamp), C<CHAR_OCTET_LENGTH>, C<ORDINAL_POSITION> (from 1)
and C<IS_NULLABLE> (C<NO> or C<YES>).  What an engine does not know is
undef (the driver's POD says which).  Drivers may add columns of their
own after these.

    my $sth = $dbh->column_info(undef, undef, 'people', '%');
    while (my $c = $sth->fetchrow_hashref('NAME_uc')) {
        printf "%s %s%s\n", $c->{COLUMN_NAME}, $c->{TYPE_NAME}, $c->{NULLABLE} ? '' : ' NOT NULL';
    }

=item $dbh->primary_key_info($catalog, $schema, $table [, \%attr])

Returns an executed statement handle whose rows are the table's primary key
columns: C<TABLE_CAT>, C<TABLE_SCHEM>, C<TABLE_NAME>, C<COLUMN_NAME>,
C<KEY_SEQ> (the column's place in the key, from 1) and C<PK_NAME>.  No rows
for a table without a primary key.  A driver that does not provide it
records SQLSTATE C<IM001> and returns undef.

=item $dbh->primary_key($catalog, $schema, $table [, \%attr])

The primary key's column names, in key order, from C<primary_key_info>;
the empty list for a table without one or on error.

    my @key = $dbh->primary_key(undef, undef, 'people');     # ('id')

=item $dbh->foreign_key_info($uk_catalog, $uk_schema, $uk_table, $fk_catalog, $fk_schema, $fk_table [, \%attr])

Returns an executed statement handle whose rows are the columns of foreign
keys: those of C<$fk_table> that refer to C<$uk_table>, of every table
that refers to C<$uk_table> when C<$fk_table> is undef, or every key of
C<$fk_table> when C<$uk_table> is undef.  Names are names, not patterns; an
undef schema means the tables the connection sees by name.  The columns:
C<UK_TABLE_CAT>, C<UK_TABLE_SCHEM>, C<UK_TABLE_NAME>, C<UK_COLUMN_NAME>
(the referred table and column), C<FK_TABLE_CAT>, C<FK_TABLE_SCHEM>,
C<FK_TABLE_NAME>, C<FK_COLUMN_NAME> (the referring ones),
C<ORDINAL_POSITION> (the column's place in the key, from 1),
C<UPDATE_RULE> and C<DELETE_RULE> (0 CASCADE, 1 RESTRICT, 2 SET NULL,
3 NO ACTION, 4 SET DEFAULT), C<FK_NAME>, C<UK_NAME> (the constraint names,
undef where the engine keeps none), C<DEFERABILITY> (5 initially
deferred, 6 initially immediate, 7 not deferrable) and
C<UNIQUE_OR_PRIMARY> (C<PRIMARY> or C<UNIQUE>: what the key refers to).
A driver without foreign keys gives these columns and no rows; one that
does not provide the method records C<IM001>.

    my $sth = $dbh->foreign_key_info(undef, undef, 'people', undef, undef, 'orders');
    while (my $k = $sth->fetchrow_hashref) {
        print "$k->{FK_COLUMN_NAME} -> $k->{UK_TABLE_NAME}.$k->{UK_COLUMN_NAME}\n";
    }

=item $dbh->statistics_info($catalog, $schema, $table, $unique_only, $quick [, \%attr])

Returns an executed statement handle whose rows are the key columns of the
table's indexes, ordered by C<NON_UNIQUE>, C<INDEX_NAME> and
C<ORDINAL_POSITION>: C<TABLE_CAT>, C<TABLE_SCHEM>, C<TABLE_NAME>,
C<NON_UNIQUE> (0 for a unique index), C<INDEX_QUALIFIER>, C<INDEX_NAME>,
C<TYPE> (the kind of index, such as C<btree>), C<ORDINAL_POSITION> (from
1), C<COLUMN_NAME> (an expression's text or undef for an index on an
expression), C<ASC_OR_DESC> (C<A>, C<D>, or undef where the index has no
order), C<CARDINALITY> and C<PAGES> (the engine's figures where it keeps
them, else undef) and C<FILTER_CONDITION> (a partial index's condition).
A true C<$unique_only> leaves out indexes that are not unique; C<$quick>
asks for figures already at hand rather than counted (the bundled drivers
only ever read them).  C<$table> is required (C<HY009> without it); a
table that does not exist gives no rows.

    my $sth = $dbh->statistics_info(undef, undef, 'orders', 0, 1);
    for my $i (@{ $sth->fetchall_arrayref({}) }) {
        print "$i->{INDEX_NAME}: $i->{COLUMN_NAME}\n";
    }

=item $dbh->tables([$catalog, $schema, $table, $type [, \%attr]])

The names of the tables C<table_info> finds with the same arguments, each
made ready to use in a statement by C<quote_identifier>, schema first
where the driver gives one (C<"main"."people"> for SQLite).

=item $dbh->type_info_all

The types the database offers, in the standard layout: a reference to an
array whose first element maps the column names to their index
(C<TYPE_NAME>, C<DATA_TYPE>, C<COLUMN_SIZE>, C<LITERAL_PREFIX>,
C<LITERAL_SUFFIX>, C<CREATE_PARAMS>, C<NULLABLE>, C<CASE_SENSITIVE>,
C<SEARCHABLE>, C<UNSIGNED_ATTRIBUTE>, C<FIXED_PREC_SCALE>,
C<AUTO_UNIQUE_VALUE>, C<LOCAL_TYPE_NAME>, C<MINIMUM_SCALE>,
C<MAXIMUM_SCALE>, C<SQL_DATA_TYPE>, C<SQL_DATETIME_SUB>,
C<NUM_PREC_RADIX>, C<INTERVAL_PRECISION>) and whose other elements are
one array per type, the closest match first for each type code.  Date and
time types carry the ODBC 3 codes (91 date, 92 time, 93 timestamp, 95
timestamp with time zone).

    my ($index, @types) = @{ $dbh->type_info_all };
    print "$_->[ $index->{TYPE_NAME} ]\n" for @types;

=item $dbh->type_info([$data_type | \@data_types])

The rows of C<type_info_all> for one SQL type code, as hashes keyed by the
column names: all of them in list context, the best match in scalar
context.  C<SQL_ALL_TYPES> (or no argument) gives every type; given an
array of codes, the types of the first code that has any.

    my $int = $dbh->type_info(SQL_INTEGER)->{TYPE_NAME};      # INTEGER, integer, INT

=item $dbh->get_info($info_type)

One fact about the driver and the database, by its standard (ODBC)
information type number, or undef for one the driver does not answer.
The names of the numbers are exported by C<use Quor qw(:sql_info)>:
C<SQL_DBMS_NAME> (17), C<SQL_DBMS_VER> (18), C<SQL_DRIVER_NAME> (6),
C<SQL_DRIVER_VER> (7), C<SQL_IDENTIFIER_QUOTE_CHAR> (29),
C<SQL_CATALOG_NAME_SEPARATOR> (41), C<SQL_CATALOG_TERM> (42),
C<SQL_SCHEMA_TERM> (39), C<SQL_TABLE_TERM> (45), C<SQL_PROCEDURE_TERM>
(40), C<SQL_MAX_IDENTIFIER_LEN> (10005), C<SQL_MAX_TABLE_NAME_LEN> (35),
C<SQL_MAX_COLUMN_NAME_LEN> (30), C<SQL_KEYWORDS> (89),
C<SQL_TXN_CAPABLE> (46), C<SQL_TXN_ISOLATION_OPTION> (72, a mask: 1 read
uncommitted, 2 read committed, 4 repeatable read, 8 serializable),
C<SQL_DEFAULT_TXN_ISOLATION> (26), C<SQL_SQL_CONFORMANCE> (118),
C<SQL_IDENTIFIER_CASE> (28), C<SQL_USER_NAME> (47),
C<SQL_DATABASE_NAME> (16), C<SQL_DATA_SOURCE_NAME> (2),
C<SQL_SERVER_NAME> (13), C<SQL_DATA_SOURCE_READ_ONLY> (25),
C<SQL_MAX_SCHEMA_NAME_LEN> (32), C<SQL_MAX_CATALOG_NAME_LEN> (34),
C<SQL_SEARCH_PATTERN_ESCAPE> (14).  A database without catalogs (SQLite,
C<Quord::Array>) answers an empty C<SQL_CATALOG_TERM> and separator; one
without a limit on names answers 0 for the lengths.

    use Quor qw(:sql_info);
    printf "%s %s\n", $dbh->get_info(SQL_DBMS_NAME), $dbh->get_info(SQL_DBMS_VER);

=item $dbh->ping

True when the connection still works.  The base version reports whether the
handle is active; drivers check further where they can.

=item $dbh->begin_work

Starts a transaction by turning C<AutoCommit> off until the next
C<commit> or C<rollback>, which turn it back on.  Fails with
C<"Already in a transaction"> (SQLSTATE C<25000>) when C<AutoCommit> is
already off; fails as the driver says when it has no transactions.

=item $dbh->commit

Makes the changes of the current transaction permanent.  With
C<AutoCommit> on it warns C<"commit ineffective with AutoCommit enabled">
and does nothing.

=item $dbh->rollback

Undoes the changes of the current transaction.  With C<AutoCommit> on it
warns C<"rollback ineffective with AutoCommit enabled">.

=item $dbh->clone([\%attr])

A new connection made as this one was: the same data source, user,
password and the attributes given to C<connect>, with C<%attr> over them.
The password is kept beside the handle for this, never among its
attributes.  Fails (C<err> set) for a handle C<connect> did not make.

    my $worker = $dbh->clone({ AutoCommit => 0 });

=item $dbh->disconnect

Closes the connection and lets cached statements go.  Returns true on
success.  Calls on the handle and its statements fail afterwards where the
driver holds a real connection (L<Quord::SQLite>: SQLSTATE C<08003>);
L<Quord::Array>, whose tables are only Perl data, keeps answering.  A database
handle that goes out of scope while connected is disconnected quietly.

=back

=head1 STATEMENT HANDLE METHODS

=over 4

=item $sth->bind_param($placeholder, $value [, $type_or_attr])

Binds C<$value> to a placeholder, numbered from 1 (or named, for drivers
with named placeholders), for the next C<execute> without values.
C<$type_or_attr> is an SQL type code (C<SQL_INTEGER>) or a hash
C<< { TYPE => SQL_INTEGER } >>; it tells the driver how to send the value.
Drivers that cannot bind this way record SQLSTATE C<IM001>.

    $sth->bind_param(1, 42, SQL_INTEGER);

=item $sth->execute([@bind_values])

Runs the statement, with C<@bind_values> for its placeholders in order
(these replace values bound with C<bind_param>).  Returns the number of
rows affected or selected where the driver knows it, C<0E0> for none, -1
when unknown, undef on error.  A statement that returns rows is active
until they are all fetched or C<finish> is called.

=item $sth->execute_array(\%attr [, @bind_arrays])

Executes once per tuple: each argument is an array of values for one
placeholder (a plain value is used for every tuple).
C<< ArrayTupleFetch => $sth_or_code >> takes tuples from another statement
or a code reference instead; C<< ArrayTupleStatus => \@status >> receives,
per tuple, the execute's result or C<[$err, $errstr, $state]>.  Returns
the number of tuples executed, or undef when any failed (the rest are
still executed).

    $sth->execute_array({ ArrayTupleStatus => \my @status }, [1, 2, 3], ['a', 'b', 'c']);

Given no arrays, it takes those C<bind_param_array> bound.  It is written
on C<execute_for_fetch> (a driver may send the tuples in one go instead).

=item $sth->execute_for_fetch($fetch_tuple_sub [, \@tuple_status])

Calls the code for each tuple (an array reference of the values, undef at
the end) and executes the statement with it; the status array receives
what C<execute_array> puts there, and the return value is the same.
Tuples are read one at a time: a large source is never held whole.

    my @rows = ([1, 'a'], [2, 'b']);
    $sth->execute_for_fetch(sub { shift @rows }, \my @status);

=item $sth->bind_param_array($placeholder, \@values [, $type_or_attr])

Binds an array of values (or one value for every tuple) to a placeholder
for a later C<execute_array> given no arrays of its own; kept in the
statement's C<ParamArrays>.  A placeholder number out of range, or values
that are neither an array nor a plain value, fail.

    $sth->bind_param_array(1, [1, 2, 3]);
    $sth->bind_param_array(2, 'same for all');
    $sth->execute_array({});

=item $sth->bind_param_inout($placeholder, \$value, $max_len [, $type_or_attr])

Binds a variable that the statement writes back to (an output parameter
of a stored procedure).  None of the bundled engines has output
parameters: their drivers fail it with C<IM001> and
C<"bind_param_inout: Quord::NAME has no output parameters; ...">.  Read
results with a C<SELECT> (or C<RETURNING> on PostgreSQL) instead.

=item $sth->more_results

Moves on to the statement's next result, where the engine returns
several, and returns true with that one current (its own
C<NUM_OF_FIELDS>, C<NAME>, rows, or C<rows> for a command without rows);
false (without error) when none is left, and on a driver or statement
that has only one.  Quord::Pg returns one result per command of a text of
several commands without placeholders (see L<Quord::Pg/Several results>);
Quord::MariaDB one per result set of a stored procedure and one per
statement of a text of several under C<multi_statements=1> (see
L<Quord::MariaDB/Several results>, where a statement that fails part way
ends the results with C<err> set); Quord::SQLite and Quord::Array refuse
such a text and have one result per statement.

    do { my $rows = $sth->fetchall_arrayref; ... } while $sth->more_results;

=item $sth->fetch

=item $sth->fetchrow_arrayref

The next row as a reference to an array, or undef when there are no more
rows (the statement then becomes inactive) or on error.  The same array is
reused for every row: copy what you keep (C<[@$row]>).  Columns bound with
C<bind_col> are updated as part of the fetch.

=item $sth->fetchrow_array

The next row as a list; the empty list at the end or on error.

=item $sth->fetchrow

What drivers implement to return the next row as a list; applications call
C<fetchrow_array>.

=item $sth->fetchrow_hashref([$name_attr])

The next row as a new hash keyed by column name, undef at the end.
C<$name_attr> picks the key form: C<NAME_lc> or C<NAME_uc>.

=item $sth->fetchall_arrayref([$slice [, $max_rows]])

All remaining rows (at most C<$max_rows>) as a reference to an array of
new arrays; an array slice such as C<[0, -1]> picks columns by number from
0, a hash slice C<{}> gives each row as a hash.  On an error the rows
fetched so far are returned, with the error recorded.

=item $sth->fetchall_hashref($key_field)

All remaining rows as a hash of hashes, keyed by the value of the
C<$key_field> column.  C<$key_field> is a column name (matched as given,
then in lower and upper case) or number from 1; an array of several
gives one level of hashes per key column.  Fails when a key field is not
one of the columns.

    my $sth = $dbh->prepare('SELECT id, name FROM people');
    $sth->execute;
    my $people = $sth->fetchall_hashref('id');

=item $sth->bind_col($column, \$var [, \%attr])

Binds column C<$column> (from 1) to C<$var>: each fetch stores the
column's value there.  Dies for a column that does not exist or a
reference that is not to a scalar.

=item $sth->bind_columns([\%attr,] \$var1, \$var2, ...)

Binds every column, in order.  One reference per column is needed, and
a statement whose columns are not known yet must be executed first; either
mistake is the statement's error ("bind_columns called with 1 refs when 2
needed.", SQLSTATE 07009; HY010 before execute), reported like any other
(L</ERRORS>).

    $sth->execute;
    $sth->bind_columns(\my ($id, $name));
    while ($sth->fetch) { print "$id $name\n" }

=item $sth->finish

Tells the driver no more rows will be fetched: the statement becomes
inactive and frees what it held.  Only needed when leaving a fetch loop
early.

=item $sth->rows

The number of rows the last C<execute> affected, or -1 when not known.
For C<SELECT> statements many drivers can only tell after all rows are
fetched.

=item $sth->cancel

Asks the database to stop the statement while it runs; safe to call from a
signal handler (C<alarm>) where the driver supports it (L<Quord::Pg>).  The
interrupted call then fails with SQLSTATE C<57014>.  A driver that cannot
records C<IM001>.

=back

=head1 METHODS COMMON TO ALL HANDLES

=over 4

=item $h->err

The error code of the last call on this handle (or its statements, which
share it), or undef when it succeeded.

=item $h->errstr

The error message, or undef.  An error recorded without a message reads
its code.

=item $h->state

The five-character SQLSTATE of the last error; C<S1000> for an error
without one; the empty string when the last call succeeded.

=item $h->trace([$setting [, $file_or_code]])

Sets this handle's own trace setting (see L</TRACING>) and, when given, the
trace file or a code reference that receives each line.  Returns the
handle's previous level.

=item $h->trace_msg($text)

Writes C<$text> unchanged to the trace when the module-wide level or the
handle's level is above 0.

=item $h->profile_data, $h->profile_report([$file_or_fh]), $h->profile_reset

The profile this handle records into, sorted by total time; the report of
it written and returned; every figure set back to zero.  See
L</PROFILING>.

=item $h->visit_child_handles($code [, $info])

Calls C<< $code->($child, $info) >> for each live handle in C<ChildHandles>,
depth first; what the code returns is the C<$info> that child's own
children are visited with, and a false return leaves them out.  Returns
C<$info>.  See C<< Quor->visit_handles >> for every handle of the program.

    my $open = 0;
    $dbh->visit_child_handles(sub { $open++ if $_[0]{Active}; 1 });

=item $h->func(@args, $method)

Calls a driver's own method by name, with the usual error handling:
C<< $dbh->func('people', \@rows, 'array_load') >>.

=item $h->private_data

The driver's private data scalar for the handle, for drivers.

=item $h->event($type [, $arg1 [, $arg2]])

Runs the code references in the driver handle's C<Handlers> array, the last
added first, with the handle, C<$type> and the arguments, until one returns
true; returns that value or undef.

=back

=head1 ATTRIBUTES

Attributes are hash elements of the handle.  Setting one that is not known
dies with C<"Can't set ...: unrecognised attribute">, setting one that Quor
or the driver keeps dies with C<"... read-only attribute">, and reading an
unknown name beginning with an upper-case letter dies with
C<"Can't get ...: unrecognised attribute">.  Names in lower case belong to
the driver (C<sqlite_busy_timeout>); names beginning with C<private_> are
free for the application.  C<exists $h-E<gt>{Name}> never dies: it is true
for every attribute the handle answers.

C<local> works on every attribute, whether it was set or not: the value is
put back when the scope ends.  An attribute that had no value is set back
to undef, which is also what C<delete $h-E<gt>{Attr}> does (it returns the
value the attribute had); C<private_> entries are removed.

    {
        local $dbh->{RaiseError} = 1;
        local $dbh->{HandleError} = sub { log_error($_[0]); 0 };
        $dbh->do($sql);
    }   # RaiseError as it was, and no HandleError again

=head2 Attributes of every handle

=over 4

=item Active (read-only)

True for a connected database handle and for a statement with rows still
to fetch.

=item Kids, ActiveKids (read-only)

How many handles this one made (database handles of a driver, statements of
a connection) are alive, and how many of those are active.

=item CachedKids

Driver and database handles: the hash in which C<prepare_cached> keeps
statements.  Storing undef empties the cache.

=item RaiseError

When true, an error dies with C<"CLASS METHOD failed: MESSAGE at FILE line
N.">, the file and line being the application's.  Off by default.

=item PrintError

When true, an error warns with the same message and the method returns its
failure value.  On by default.

=item HandleError

A code reference called when an error is about to be reported (that is,
when C<RaiseError> or C<PrintError> is set), before either acts, for every
driver.  It gets the message,
the handle the application called and the method's first return value.
Returning true ends the report: nothing dies or warns, and the method
returns what the callback left in C<$_[2]>.  Returning false lets the
report go on with the message as the callback left it in C<$_[0]>.  An
error raised inside the callback is reported the ordinary way.  Statement
handles take their database handle's callback when they are made.

    $dbh->{HandleError} = sub {
        my ($message, $handle, $first_value) = @_;
        die My::Error->new($message);       # an exception object of your own
    };

=item ShowErrorStatement

When true, error messages end with
C<[for Statement "TEXT" with ParamValues: 1='a', 2=undef]>: the statement
text and the values it ran with: for a statement handle the values last
bound, for C<do> and the C<select...> methods the bind values of that
call, whichever way the driver runs it.  Inherited by statement handles
when they are made.

    $dbh->{ShowErrorStatement} = 1;
    $dbh->do('INSERT INTO people VALUES (?, ?)', undef, 1, 'dup');
    # ... failed: UNIQUE constraint failed: people.id [for Statement
    #     "INSERT INTO people VALUES (?, ?)" with ParamValues: 1=1, 2='dup']

=item PrintWarn

When true (the default), the database engine's own warnings (PostgreSQL's
notices, for instance) that no C<Handlers> entry took are given with
C<warn>, at the application's line.  Every handle answers it; children
inherit it when they are made.  A driver whose engine gives no warnings
(SQLite, C<Quord::Array>) keeps it and warns nothing.

    my $dbh = Quor->connect($dsn, $user, $pass, { PrintWarn => 0 });

=item Warn

Enables warnings about doubtful use.  On by default.

=item Callbacks

A hash of method names and code references.  Before a method the
application calls on the handle, its callback (if any) is called with the
handle and the method's arguments, and with C<$_> set to the method's
name.  If the callback leaves C<$_> true, the method then runs as usual;
if it sets C<$_> false (C<undef $_>), the method is not called and what
the callback returned is the method's answer.  A callback that dies dies
in the method's place.  Calls the driver makes itself (the statement
behind a C<do>) and calls a callback makes are not seen.  Statement
handles take their database handle's C<ChildCallbacks>, or else its
C<Callbacks>, when they are made.  The entry C<connected> is called after
a successful C<connect> with the new handle and C<connect>'s arguments.
Setting anything but undef or a hash of code references dies.  A handle
without callbacks pays nothing for them.

    $dbh->{Callbacks} = {
        prepare => sub { my ($dbh, $sql) = @_; log_sql($sql); return },   # then prepare runs
        ping    => sub { undef $_; return 1 },                             # ping answered here
    };

=item ChildCallbacks

On a database handle: the C<Callbacks> each statement handle made from it
gets.

    my $dbh = Quor->connect($dsn, $user, $pass, {
        ChildCallbacks => { execute => sub { my ($sth, @values) = @_; count_query(); return } },
    });

=item ChildHandles (read-only)

On driver and database handles: a reference to an array of weak
references to the handle's children (database handles of a driver,
statement handles of a connection).  Entries of children gone read as
undef, and their slots are used again.  Undef on a statement handle.

    my @open = grep { defined && $_->{Active} } @{ $dbh->{ChildHandles} };

=item Executed (read-only)

True on a statement handle once it has been executed; on a database handle
once it, or one of its statements, ran a statement since the last
C<commit> or C<rollback>.

    warn "uncommitted work\n" if !$dbh->{AutoCommit} && $dbh->{Executed};

=item InactiveDestroy

When true, destroying the handle does not disconnect or finish it (for a
child process that must not close its parent's connection).

=item ChopBlanks

When true, trailing blanks are removed from fixed-width character columns
as they are fetched.

=item LongReadLen, LongTruncOk

The longest long value (in bytes) a driver that must size buffers fetches,
80 by default, between 0 and 2147483647; and whether a longer value is cut
short (true) or is an error (false).  Drivers that need no buffers ignore
them.

=item CompatMode

Kept for drivers that change behaviour for emulation layers; Quor itself
does not read it.

=item MultiThread (read-only)

Set by drivers that know their handles may be shared by threads.

=item RowCacheSize

Accepted for portability and ignored: it always reads undef.

=item RootClass

Accepted and kept on the handle; Quor does not rebless handles into it.

=item Debug

The handle's own trace level, as set by C<trace>.

=item Name

Driver handle: the driver's name (C<SQLite>).  Database handle: the
driver's part of the data source (C<dbname=:memory:>).

=item ImplementorClass (read-only)

The driver class whose methods implement the handle's
(C<Quord::SQLite::db>).

=item Err, Errstr, State (read-only)

References to the scalars holding the handle's error code, message and
SQLSTATE, which a statement shares with its database handle.  Applications
use C<err>, C<errstr> and C<state>.

=item Handlers

Driver handles: the array of code references C<event> runs.

=item Statement (read-only)

Statement handle: the text it was prepared from.  Database handle: the text
of the last statement prepared on it, undef before the first.

=back

=head2 Database handle attributes

=over 4

=item AutoCommit

When true (the default of the bundled drivers), each statement is
committed as it runs.  Turned off, changes wait for C<commit> or
C<rollback>; turning it back on commits.  A driver without transactions
refuses to turn it off.  See L</TRANSACTIONS>.

=item Username (read-only)

The user given to C<connect>.

    log_info("connected as $dbh->{Username}");

=item ReadOnly

An application's statement that it will not write.  Advisory for
C<Quord::Array>; Quord::SQLite sets C<PRAGMA query_only>, so writes fail
with C<"attempt to write a readonly database">; Quord::Pg sets
C<default_transaction_read_only>, so transactions begun from then on
refuse writes (SQLSTATE 25006).  Off by default.

    my $reporting = Quor->connect($dsn, $user, $pass, { ReadOnly => 1 });

=item Driver (read-only)

The driver handle the connection was made through:
C<< $dbh->{Driver}{Name} >> is the driver's name.

=back

=head2 Statement handle attributes

=over 4

=item Database (read-only)

The database handle the statement was prepared on, as the application
holds it.  Held weakly: it is undef once that handle has gone.

    my $dbh = $sth->{Database};

=item NUM_OF_FIELDS (read-only once set)

The number of result columns: 0 for a statement that returns no rows.

=item NUM_OF_PARAMS

The number of placeholders.

=item NAME, NAME_lc, NAME_uc (read-only)

References to arrays of the result column names: as the database gives
them, in lower case, in upper case.

=item NAME_hash, NAME_lc_hash, NAME_uc_hash (read-only)

References to hashes mapping each column name (in that form) to its
position from 0.

=item TYPE (read-only)

A reference to an array of each column's SQL type code.

=item NULLABLE (read-only)

A reference to an array with, per column, 0 (no nulls), 1 (nulls allowed)
or 2 (unknown).

=item ParamArrays (read-only)

The arrays C<bind_param_array> bound, by placeholder number.

=item ParamValues (read-only)

A reference to a hash of the values last bound, by placeholder (1, 2, ...
or the name given to C<bind_param>); an empty hash before any.  Quor
records them for every driver as C<execute> and C<bind_param> are
called.

=item RowsInCache (read-only)

Always undef: Quor's drivers keep no row cache.

=back

=head1 TRANSACTIONS

With C<AutoCommit> on (the default), every statement is its own
transaction.  Group statements by turning it off, or for one transaction
with C<begin_work>:

    $dbh->{RaiseError} = 1;
    $dbh->begin_work;
    eval {
        $dbh->do('UPDATE accounts SET balance = balance - ? WHERE id = ?', undef, 10, 1);
        $dbh->do('UPDATE accounts SET balance = balance + ? WHERE id = ?', undef, 10, 2);
        $dbh->commit;
        1;
    } or do {
        my $error = $@;
        $dbh->rollback;
        die $error;
    };

After C<begin_work>, C<commit> and C<rollback> turn C<AutoCommit> back
on.  With C<< $dbh->{AutoCommit} = 0 >> it stays off, and a new transaction
starts with the next statement after each commit or rollback.  What a
driver does with a transaction still open at C<disconnect> is its own
(L<Quord::SQLite> rolls back, with a warning).  L<Quord::Array> has no
transactions and refuses C<AutoCommit> off.

=head1 ERRORS

Every method call clears the handle's error state first; a call that fails
records a code (C<err>), a message (C<errstr>) and an SQLSTATE
(C<state>).  A statement shares these with its database handle, so
C<< $dbh->errstr >> also tells why the last statement failed.  The package
variables C<$Quor::err>, C<$Quor::errstr> and C<$Quor::state> read the
last handle used, which after a failed C<connect> is the driver handle
holding that failure; C<$Quor::rows> reads its C<rows>.

After a failed call the error is reported, once, at the outermost call the
application made:

=over 4

=item 1.

C<HandleError>, if set, sees the message first and may end the report;

=item 2.

C<PrintError> warns (also when C<RaiseError> is set, if a
C<$SIG{__DIE__}> handler is in force);

=item 3.

C<RaiseError> dies.

=back

The message is C<"CLASS METHOD failed: MESSAGE">, with the statement when
C<ShowErrorStatement> is on, and names the application's file and line,
even when the failing call was made inside Quor or a driver on the
application's behalf.

    my $dbh = Quor->connect('quor:SQLite:dbname=:memory:', '', '', { RaiseError => 1, PrintError => 0 });
    eval { $dbh->do('SELECT * FROM missing') };
    print "failed: ", $dbh->errstr, " (", $dbh->state, ")\n" if $@;    # no such table: missing (42S02)

Without C<RaiseError>, check each result:

    my $sth = $dbh->prepare($text) or die $dbh->errstr;

Misuse of the interface itself (a wrong number of arguments, an unknown
attribute) always dies, whatever the attributes say.

=head1 PLACEHOLDERS AND BINDING

Write C<?> where a value goes and pass the values separately; never
interpolate values into statement texts:

    my $sth = $dbh->prepare('SELECT name FROM people WHERE id = ? AND name LIKE ?');
    $sth->execute(7, 'A%');

Values bind in order, from 1.  undef binds as NULL.  By default a driver
sends a value by the type Perl made it with (a number as a number, a string
as text); C<bind_param> with an SQL type says otherwise:

    use Quor qw(:sql_types);
    $sth->bind_param(1, '007', SQL_VARCHAR);     # stays text, leading zeros kept
    $sth->bind_param(2, "\x00\xFF", SQL_BLOB);   # binary

Values given to C<execute> replace those bound before.  A placeholder
stands for a value only, never a table or column name; build those with
C<quote_identifier>.  After an C<execute>, C<< $sth->{ParamValues} >>
shows what was bound, and C<ShowErrorStatement> adds it to error messages.

Result columns can be bound to variables too, which is the fastest way to
fetch (see L</FETCHING>): C<bind_col>, C<bind_columns>.

=head1 FETCHING

Which method for which need, cheapest first:

=over 4

=item C<fetch> / C<fetchrow_arrayref>, with or without C<bind_columns>

One array per statement, reused for every row: no new scalar or array per
row (the SQLite driver reads each column straight into it).  The fastest
way through many rows.  Copy a row you keep.

=item C<fetchrow_array>

The row as a list: each value is copied out, one scalar per column per row.
Convenient for a few columns.

=item C<fetchrow_hashref>

A new hash per row with a key per column: several times the cost of
C<fetch>.  For code that wants names more than speed.

=item C<fetchall_arrayref>, C<selectall_arrayref>

Every row, in memory at once, a new array (or hash, with a hash slice) per
row.  For result sets you know are small; C<MaxRows> bounds the batch.

=item C<fetchall_hashref>, C<selectall_hashref>

As above, plus a hash keyed by a column: for lookups by key.

=item C<selectrow_array>, C<selectrow_arrayref>, C<selectrow_hashref>, C<selectcol_arrayref>

Prepare, execute and fetch in one call.  Each call prepares again unless
given a statement handle; in a loop, prepare once (or use
C<prepare_cached>) and pass the handle.

=back

A fetch loop ends when the fetch returns undef (or an empty list); check
C<< $sth->err >> afterwards to tell the end of the rows from an error, or
set C<RaiseError>.

=head1 TRACING

    Quor->trace($setting [, $file]);     # everything
    $dbh->trace($setting [, $file]);     # calls on one handle

A setting is a level, a flag name, or levels and names joined by C<|>:

=over 4

=item Level 0

No tracing.

=item Level 1

Each method's return value.

=item Level 2

Also each call with its arguments.

=item Level 3

Also the dispatcher's entries, attribute stores and fetches, handle dumps.

=item Flag SQL

The text of each statement, once, at the call the application made
(C<prepare>, C<do>, C<selectrow_array>, ...), and nothing else:

    $dbh->trace('SQL');              # statement texts only
    $dbh->trace('SQL|2');            # statement texts and every call

=back

Names are matched without regard to case; a text that is neither a level
nor a known name dies.  A plain number sets the level and clears the flags.
Trace lines go to standard error, or to C<$file> when one is given
(opened for appending); an undefined or empty C<$file> sends them back to
standard error.  Both forms return the previous level.  C<trace_msg>
writes lines of your own into the trace.

The trace can go to a code reference instead of a file, so that an
application's own logging receives it; flags work the same there:

    Quor->trace('SQL', sub {
        my ($line, $level) = @_;
        $log->debug("quor: $line");
    });

The code is called once per line, with the line (without its newline) and
the trace level in force when it was written; it is called only in the
interpreter (thread) that set it.  Lines written while it runs (a hook
that uses a handle is traced too) are dropped, so a hook never recurses.
It runs inside an C<eval> that leaves C<$@> as it was; a hook that dies
has its error written to standard error and keeps receiving lines.
Naming a file (or another code reference) lets the hook go.

=head1 SQL TYPE CONSTANTS

Exported by C<:sql_types>: C<SQL_ALL_TYPES> 0, C<SQL_CHAR> 1,
C<SQL_NUMERIC> 2, C<SQL_DECIMAL> 3, C<SQL_INTEGER> 4, C<SQL_SMALLINT> 5,
C<SQL_FLOAT> 6, C<SQL_REAL> 7, C<SQL_DOUBLE> 8, C<SQL_DATE> 9,
C<SQL_TIME> 10, C<SQL_TIMESTAMP> 11, C<SQL_VARCHAR> 12,
C<SQL_LONGVARCHAR> -1, C<SQL_BINARY> -2, C<SQL_VARBINARY> -3,
C<SQL_LONGVARBINARY> -4, C<SQL_BIGINT> -5, C<SQL_TINYINT> -6, C<SQL_BIT>
-7, C<SQL_WCHAR> -8, C<SQL_WVARCHAR> -9, C<SQL_WLONGVARCHAR> -10,
C<SQL_BOOLEAN> 16, C<SQL_BLOB> 30, C<SQL_CLOB> 40.  Drivers map the codes
they know and treat the others as text.  They are made from the list in
F<quor_sqltypes.h>, where compiled drivers find the same codes as
C<QUOR_SQL_VARCHAR> and the others.

=head1 PROFILING

Which statements cost the time, how often they ran and how many rows they
handed out: setting C<Profile> on a handle makes the dispatcher time every
method called on it and on the handles made under it afterwards, in
nanoseconds of a monotonic clock (see L</Clock and cost>).

    my $dbh = Quor->connect('quor:SQLite:dbname=app.db', undef, undef,
                            { RaiseError => 1, Profile => 1 });
    ...
    $dbh->profile_report;               # the table below, to standard error

For each statement text and method the profile keeps the number of calls,
their total, minimum and maximum time, and the rows handed to the caller
(one per fetch that returned a row, all of them for C<fetchall_arrayref>
and the C<select...> methods; none for a call in void context).  A
statement handle counts under its C<Statement>; C<prepare>, C<do> and the
C<select...> methods under the statement they are given; other database
and driver handle methods (C<connect>, C<commit>, ...) under the empty
text.  Only the calls the application makes are counted: the C<prepare>
and C<execute> inside C<do>, or the fetches inside C<selectall_arrayref>,
are part of the outer call's time, so the shares add up to the whole.
Attribute reads and writes, C<err>, C<errstr>, C<state>, C<rows> and the
trace methods are not counted.

=over 4

=item C<Profile>

C<0> (or undef): off.  C<1>: on, statement texts counted as written.  C<2>:
on, texts that differ only in literal values counted as one: every quoted
string and every number that is not part of a name becomes C<?>, so
C<INSERT INTO t VALUES (1, 'a')> and C<INSERT INTO t VALUES (2, 'b')> are
both C<INSERT INTO t VALUES (?, ?)> (C<Quor::group_literals($text)> shows
the grouped form).  Other values are refused.

A handle made under a profiled one records into the same profile, so a
statement's figures outlive the statement handle.  A handle that already
records into a profile and is given the same C<Profile> again keeps
recording there; given the other one (C<1> for C<2>, or C<2> for C<1>) it
starts a profile of its own, as each profile counts its texts one way;
C<Profile> 0 stops it (the handles still sharing the profile go on).

Unless the program reads the profile first (C<profile_data> or
C<profile_report> on any handle recording into it), it is reported when
the program ends, to C<ProfileTo>, even when its handles are gone by
then:

    my $dbh = Quor->connect($dsn, $user, $password, { Profile => 1 });
    ...                                 # the table to standard error at exit

A profile that nobody reads is kept until then; the profiles of
connections already gone that report to the same place are added up as
they go, so a program that profiles one connection after another keeps
one set of figures, not one per connection.  A profile that has been read
is freed with the last handle that records into it.

=item C<ProfileTo>

Where the profile reports when the program ends: a file name (JSON Lines,
a page or a table, as for C<profile_report>), an open file handle (a
reference to a glob, or an IO object), or undef (the default) for standard
error.  Inherited by the handles made afterwards, and given to the profile
the handle records into now, whichever of the two attributes is set
first.  Profiles reporting to the same place are added up into one
report.  A forked child writes a file beside its parent's, as under
C<QUOR_PROFILE>.

    my $dbh = Quor->connect($dsn, $user, $password,
                            { Profile => 2, ProfileTo => 'app-profile.jsonl' });

=item C<< $h->profile_data >>

The profile as a reference to an array of hashes, largest total first:

    { statement => 'SELECT a FROM t WHERE id = ?', method => 'execute',
      count => 120, total_ns => 3520000, min_ns => 21000, max_ns => 310000,
      rows => 0 }

=item C<< $h->profile_report([$to]) >>

Writes the report to C<$to> and returns it: a file name (as JSON Lines
when it ends in F<.jsonl>, as a self-contained page of bars when it ends
in F<.html> (see L<Quor::Profile::HTML>), else the table), an open handle
(the table), or standard error when C<$to> is absent.

=item C<< $h->profile_reset >>

Sets every figure of the profile back to zero.

=item C<< Quor->profile_data >>, C<< Quor->profile_report([$to]) >>, C<< Quor->profile_reset >>

The whole program's profile under C<QUOR_PROFILE>; without it, the
profiles set with C<Profile> on driver handles, added up.

    printf "%d statements so far\n", scalar @{ Quor->profile_data };

=back

The table is sorted by total time; C<share> is each entry's part of the
total of all entries, the times are in seconds (total) and microseconds:

    Quor profile: 5 statements and methods, 1108 calls, 0.412345 s in all
     share     total s    count     mean us      min us      max us     rows  method             statement
     61.2%    0.252301     1000       252.3       201.7      1893.0        0  execute            INSERT INTO log VALUES (?, ?)
     30.9%    0.127420        1    127420.0    127420.0    127420.0      100  selectall_arrayref SELECT * FROM log ORDER BY at
      7.1%    0.029322      101       290.3         0.9     28901.2      100  fetch              SELECT id FROM log WHERE level = ?
      0.6%    0.002510        5       502.0       310.2       999.9        0  prepare            INSERT INTO log VALUES (?, ?)
      0.2%    0.000792        1       792.0       792.0       792.0        0  connect            

JSON Lines carry one object per line, in the same order, with the fields
of C<profile_data> and C<share> as a fraction:

    {"statement":"INSERT INTO log VALUES (?, ?)","method":"execute","count":1000,"total_ns":252301000,"min_ns":201700,"max_ns":1893000,"rows":0,"share":0.611861}

=head2 The whole program: QUOR_PROFILE

C<QUOR_PROFILE=1> profiles every handle of a program without changing it
and writes the table to standard error when the program ends;
C<QUOR_PROFILE=FILE> writes it to FILE instead, as JSON Lines when FILE
ends in F<.jsonl>.  C<QUOR_PROFILE_GROUP=1> groups literal values
(C<Profile> 2).  Any other value than C<0>, C<1> or the empty string is
a file name.

The whole program's profile is kept apart from the profiles the program
sets itself with C<Profile>: every call is counted in both, each its own
way (grouped or not), C<< $h->profile_reset >> and C<< $h->{Profile} >>
reach only the handle's own, and C<< Quor->profile_reset >> only the
whole program's.  A forked child writes its report (the calls counted in it,
those its parent made before the fork included) beside its parent's, in
the same format: to F<NAME.PID.EXT> when the file name has an extension
(F<app.PID.jsonl>, F<app.PID.html>), else to F<FILE.PID>; or to standard
error.

    QUOR_PROFILE=/tmp/app.jsonl perl app.pl

=head2 Slow statements

C<SlowThreshold>, in seconds (fractions allowed; 0 or undef: off), is
inherited like C<Profile> and works with or without it.  A statement whose
C<execute> takes longer, or whose fetch loop (the fetches after one
C<execute>, added up) takes longer, is reported once (per execution)
through C<warn>, with its text and the values it was executed with (those
given to C<execute>, or bound with C<bind_param>):

    Quor slow statement: execute took 0.812345 s (threshold 0.5 s): SELECT count(*) FROM log WHERE msg LIKE ? with values ('%timeout%') at app.pl line 42.

This applies to statements run inside other methods (C<do>, the
C<select...> methods) too, and to a driver that runs them without a
statement handle of its own: the warning then names the method
(C<"Quor slow statement: do took ...">).  Every warning names the
application's line, never one inside Quor or a driver.

=head2 Clock and cost

Times are nanoseconds of the monotonic clock (C<CLOCK_MONOTONIC>).  Where
the processor has an invariant time-stamp counter, the counter is read
instead (reading the clock itself twice per call would cost more than a
fetched row's whole dispatch) and its ticks converted at the rate measured
against C<CLOCK_MONOTONIC>, over 2 ms, when the first handle of the process
is profiled or given a threshold.

While no handle of the process is profiled or has a threshold, the
dispatcher makes one test per call and nothing more.  A profiled call costs
two readings of the counter and a few additions; C<bench/profile.pl>
measures it.

=head1 UTILITIES

=over 4

=item Quor::neat($value [, $maxlen])

Renders any value as a short printable text, the way trace lines show it:
strings quoted, undef as C<undef>, long texts cut to C<$maxlen>
(C<$Quor::neat_maxlen> when 0 or omitted).

=item Quor::hash($key [, $i])

A fast 32-bit string hash, always negative; C<$i> is ignored.

=item Quor::looks_like_number(@values)

One answer per value: true, false, or undef for an undefined or empty
value.

=item Quor::group_literals($text)

The statement text as C<< Profile => 2 >> groups it: numbers and quoted
strings become C<?>, so texts that differ only in their literal values
come out the same.

=item Quor::dump_handle($h [, $message])

Writes the handle's record (flags, parent, kids, driver data) to the trace
stream under the heading C<$message>, whatever the trace level; for
debugging drivers.

=back

=head1 WRITING A DRIVER

L<Quor::DriverGuide> walks through a driver in Perl and a compiled one,
step by step, and sets out the driver contract.  A driver C<Quord::Name>
provides C<driver>, returning its driver handle,

    sub driver { return Quor::_driver_handle('Quord::Name::dr', { Name => 'Name', Version => $VERSION }) }

and the implementor classes C<Quord::Name::dr>, C<::db> and C<::st>,
inheriting from the base classes L<Quord::_::dr>, L<Quord::_::db> and
L<Quord::_::st> (and L<Quord::_::common> through them), whose pages say
what each base method does and which ones a driver writes or overrides.
Handles are made with C<Quor::_new_dbh> and C<Quor::_new_sth>.
C<HandleError>, C<ShowErrorStatement>, C<ParamValues> and tracing need
nothing from the driver.

=over 4

=item Quor::set_err($h, $code [, $message [, $state]])

Records an error on the handle: the code (true for an error), the message
(the code when none is given) and a five-character SQLSTATE (dies for any
other length).  Returns undef, so a driver method can end with
C<return Quor::set_err($h, 1, 'no such table: t', '42S02')>.  The
dispatcher reports it when the method returns.

=back

A compiled driver includes F<quor_driver.h>, installed beside the module in
F<auto/Quor/>, and calls C<quor_driver_start()> from its boot function; its
F<Makefile.PL> asks L<Quor::Install> where that header is and how to
compile.

L<Quor::Test::Driver> is the suite of cases every driver must pass; a
driver's own tests run it against a data source of theirs.

C<Quor::_driver_handle> makes the driver handle once in each thread.  A
driver that keeps its driver handle in a variable of its own forgets it in
C<CLONE> (C<sub CLONE { undef $drh }>), so that every thread makes its own;
see L</THREADS AND FORK> for what else the core takes care of.

=head1 THREADS AND FORK

A handle belongs to the process and the thread (perl interpreter) that made
it.  Quor keeps to that rule for every driver, so that a child process or a
new thread can never harm the connections, transactions or data of the one
that made the handle.

=head2 Threads

Each thread has its own Quor state (the last handle behind C<$Quor::err>,
C<$Quor::errstr>, C<$Quor::state> and C<$Quor::lasth>, C<$Quor::neat_maxlen>,
the installed drivers); the trace level and trace file are shared by the
whole process.  A new thread loads drivers and connects as any program does:

    use threads;
    my $thr = threads->create(sub {
        my $dbh = Quor->connect('quor:SQLite:dbname=app.db', undef, undef, { RaiseError => 1 });
        ...
    });

The copies a new thread gets of its parent's handles are inert.  Calling a
method on one dies with

    Quord::SQLite::db do failed: handle Quor::db=HASH(...) was made in another thread; connect again in this one

Reading an attribute of such a copy gives what the handle's own hash and
flags hold, without asking the driver (so an attribute the driver computes
reads as C<undef>).  Destroying the copy, or the thread ending, releases only
the thread's own copies; the parent's handles, statements in the middle of a
fetch included, go on working while the thread runs and after it is joined
or detached.

=head2 Fork

In a process forked from the one that made a database or statement handle
(C<fork>, C<open> with C<-|>, a pre-forking server), the handle is the
parent's:

=over 4

=item *

Destroying it never reaches the driver: when the child drops its copies or
exits, nothing is rolled back, closed or sent on the parent's connection,
and the parent's open transaction, prepared statements and locks stay as
they were.

=item *

Calling a method on it dies with a message that names the process it was
made in:

    Quord::SQLite::db do failed: handle Quor::db=HASH(...) was made in process 4711, not in this one (4712); connect again in the child (or see UseAfterFork)

Attributes are read as for a thread's copy, without the driver.  Only
C<UseAfterFork> and C<InactiveDestroy> can be set on it.

=item *

The driver handle is different: it holds no connection, so the child
connects through it as usual (C<< Quor->connect >> in the child just
works), and the child's new handles are the child's own.

=back

The child should connect again.  C<InactiveDestroy> keeps its meaning
(C<Active> is switched off before the handle's own C<DESTROY>, which then
does not disconnect), and disconnecting in the parent before forking still
works.

=head2 UseAfterFork

    $dbh->{UseAfterFork} = 1;

Lets a forked child call methods on this handle, and on the statements made
under it, which then reach the driver and the parent's connection.  Off by
default; C<connect> takes it among its attributes, and it may be set in the
parent before forking or in the child.  Destroying the
handle in the child still never reaches the driver: a child that takes the
connection over says so by calling C<disconnect>.

B<The risk>: the parent and the child then share one connection.  Whatever
one does is seen by the other (a commit, a rollback, a changed setting), and
if both use it at the same time their requests and replies interleave on the
same socket or file, which corrupts the protocol and may lose or mix up
data.  Some libraries (SQLite among them) forbid carrying a connection across
a fork altogether.  Use it only when exactly one process uses the connection
from then on, typically when the parent hands it over and never touches it
again.

=head1 SEE ALSO

L<Quord::SQLite>, L<Quord::Pg>, L<Quord::MariaDB>, L<Quord::Array>, the
F<README.md> of the distribution, F<eg/quickstart.pl>.  For the SQL each database speaks, its
own manual (for SQLite, L<https://www.sqlite.org/lang.html>; for
PostgreSQL, L<https://www.postgresql.org/docs/current/sql.html>).

=cut
