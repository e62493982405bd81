package Quor;

use strict;
use warnings;

our $VERSION = '1.02';

require XSLoader;
XSLoader::load('Quor');

use Carp ();

# Flags of a method's rules (the "O" entry).
use constant {
    MI_REDIRECT   => 0x0002,    # the last argument names the driver method to call
    MI_KEEP_ERROR => 0x0004,    # the call neither clears nor reports the error state
};

# The interface methods of each handle class and their rules: "U" is
# [min args, max args (0: no limit), parameter text], the handle counted.
my %methods = (
    common => {
        FETCH        => { U => [2, 2, '$key'],           O => MI_KEEP_ERROR },
        STORE        => { U => [3, 3, '$key, $value'],   O => MI_KEEP_ERROR },
        DESTROY      => undef,
        err          => { U => [1, 1, ''],               O => MI_KEEP_ERROR },
        errstr       => { U => [1, 1, ''],               O => MI_KEEP_ERROR },
        state        => { U => [1, 1, ''],               O => MI_KEEP_ERROR },
        private_data => { U => [1, 1, ''],               O => MI_KEEP_ERROR },
        trace        => { U => [1, 3, '[$level [, $file]]'], O => MI_KEEP_ERROR },
        trace_msg    => { U => [2, 2, '$message'],       O => MI_KEEP_ERROR },
        event        => { U => [2, 4, '$type [, $a1 [, $a2]]'], O => MI_KEEP_ERROR },
        func         => { O => MI_REDIRECT },
        _set_active  => { U => [1, 2, '[$on]'],          O => MI_KEEP_ERROR },
    },
    dr => {
        connect      => { U => [1, 5, '[$dbname [, $user [, $password [, \%attr]]]]'] },
        disconnect_all => { U => [1, 1, ''] },
    },
    db => {
        prepare      => { U => [2, 3, '$statement [, \%attr]'] },
        prepare_cached => { U => [2, 4, '$statement [, \%attr [, $if_active]]'] },
        do           => { U => [2, 0, '$statement [, \%attr [, @bind_values]]'] },
        selectrow_array    => { U => [2, 0, '$statement [, \%attr [, @bind_values]]'] },
        selectrow_arrayref => { U => [2, 0, '$statement [, \%attr [, @bind_values]]'] },
        selectrow_hashref  => { U => [2, 0, '$statement [, \%attr [, @bind_values]]'] },
        selectall_arrayref => { U => [2, 0, '$statement [, \%attr [, @bind_values]]'] },
        selectcol_arrayref => { U => [2, 0, '$statement [, \%attr [, @bind_values]]'] },
        quote        => { U => [2, 3, '$string [, $data_type]'] },
        quote_identifier => { U => [2, 0, '$name [, ...]'] },
        last_insert_id   => { U => [1, 5, '[$catalog, $schema, $table, $field]'] },
        table_info   => { U => [1, 6, '[$catalog, $schema, $table, $type [, \%attr]]'] },
        column_info  => { U => [1, 6, '[$catalog, $schema, $table, $column [, \%attr]]'] },
        ping         => { U => [1, 1, ''] },
        begin_work   => { U => [1, 1, ''] },
    },
    st => {
        bind_param   => { U => [3, 4, '$parameter, $value [, $type_or_attr]'] },
        execute      => { U => [1, 0, '[@bind_values]'] },
        execute_array => { U => [2, 0, '\%attr [, @bind_arrays]'] },
        fetch        => { U => [1, 1, ''] },
        fetchrow_arrayref => { U => [1, 1, ''] },
        fetchrow_array    => { U => [1, 1, ''] },
        fetchrow     => { U => [1, 1, ''] },
        fetchrow_hashref  => { U => [1, 2, '[$name_attr]'] },
        fetchall_arrayref => { U => [1, 3, '[$slice [, $max_rows]]'] },
        bind_col     => { U => [3, 4, '$column, \\$var [, \%attr]'] },
        finish       => { U => [1, 1, ''] },
        rows         => { U => [1, 1, ''], O => MI_KEEP_ERROR },
    },
);

for my $kind (sort keys %methods) {
    my $class = "Quor::$kind";
    for my $name (sort keys %{ $methods{$kind} }) {
        Quor::_install_method($class, "${class}::$name", __FILE__, $methods{$kind}{$name});
    }
}

# The public handle classes.  Outer and inner handles are both blessed into
# them; the methods above are dispatched, these helpers are plain Perl.
@Quor::dr::ISA = ('Quor::common');
@Quor::db::ISA = ('Quor::common');
@Quor::st::ISA = ('Quor::common');

# The base implementor classes that drivers inherit from.
@Quord::_::dr::ISA = ('Quord::_::common');
@Quord::_::db::ISA = ('Quord::_::common');
@Quord::_::st::ISA = ('Quord::_::common');

# $Quor::err and friends read the last handle used.
tie $Quor::err,    'Quor::var', '*err';
tie $Quor::state,  'Quor::var', '"state';
tie $Quor::errstr, 'Quor::var', '&errstr';
tie $Quor::rows,   'Quor::var', '&rows';
tie $Quor::lasth,  'Quor::var', '!lasth';

sub Quor::var::TIESCALAR { my ($class, $spec) = @_; return bless \$spec, $class }
sub Quor::var::STORE     { Carp::croak("Can't modify \$Quor::${\ substr(${$_[0]}, 1)}") }

my %drivers;    # loaded drivers' handles, kept for the life of the process

sub install_driver {
    my ($class, $name) = @_;
    Carp::croak("install_driver: invalid driver name '" . ($name // 'undef') . "'")
        unless defined $name && $name =~ /\A[A-Za-z_]\w*(?:::\w+)*\z/;
    return $drivers{$name} if $drivers{$name};
    my $module = "Quord::$name";
    (my $file = "$module.pm") =~ s{::}{/}g;
    eval { require $file; 1 } or Carp::croak("install_driver($name) failed: $@");
    my $drh = $module->driver or Carp::croak("install_driver($name) failed: $module->driver returned nothing");
    return $drivers{$name} = $drh;
}

sub installed_drivers { return %drivers }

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

sub connect {
    my ($class, $dsn, $user, $password, $attr) = @_;
    my ($driver, $dsn_attr, $rest) = $class->parse_dsn($dsn)
        or Carp::croak("Can't connect: data source is not of the form quor:Driver:...");
    my %attr = (PrintError => 1, RaiseError => 0, %$dsn_attr, %{ $attr // {} });

    my $drh = $class->install_driver($driver);
    my $dbh = $drh->connect($rest, $user, $password, \%attr);
    unless ($dbh) {
        # The data source is not repeated: it may carry a password.
        my $msg = "Quor connect to driver $driver failed: " . ($drh->errstr // 'no error given');
        Carp::croak($msg) if $attr{RaiseError};
        Carp::carp($msg) if $attr{PrintError};
        return undef;
    }
    for my $key (qw(PrintError RaiseError), grep { !/\A(?:PrintError|RaiseError)\z/ } sort keys %attr) {
        $dbh->{$key} = $attr{$key};
    }
    return $dbh;
}

# Builders of handles, for drivers.  Each handle is an inner hash holding
# its first attributes, the inner handle blessed into the public class, an
# outer hash tied to the inner handle, and the record the core attaches.
my %mem_isa_set;     # classes whose companion _mem class has its @ISA

sub _new_handle {
    my ($class, $imp_class, $parent, $attr, $imp_data) = @_;
    unless ($mem_isa_set{$imp_class}) {
        no strict 'refs';
        @{"${imp_class}_mem::ISA"} = ('Quord::_mem::common') unless @{"${imp_class}_mem::ISA"};
        $mem_isa_set{$imp_class} = 1;
    }
    my $inner = bless { %$attr, ImplementorClass => $imp_class }, $class;
    tie my %outer, 'Quor::_tie', $inner;
    my $outer = bless \%outer, $class;
    Quor::_setup_handle($outer, $imp_class, $parent, $imp_data);
    return wantarray ? ($outer, $inner) : $outer;
}

sub _error_attrs {
    my ($err, $errstr, $state);
    return (Err => \$err, Errstr => \$errstr, State => \$state);
}

sub _new_drh {
    my ($imp_class, $attr, $imp_data) = @_;
    return _new_handle('Quor::dr', $imp_class, undef,
        { _error_attrs(), Handlers => [], Debug => 0, %{ $attr // {} } }, $imp_data);
}

# A database handle gets error scalars of its own: two connections never
# see each other's errors.  Its statements share their database handle's.
sub _new_dbh {
    my ($drh, $attr, $imp_data) = @_;
    (my $imp_class = $drh->{ImplementorClass}) =~ s/::dr\z/::db/;
    return _new_handle('Quor::db', $imp_class, $drh, { _error_attrs(), %{ $attr // {} } }, $imp_data);
}

my %st_class_of;     # statement class of each database handle class

sub _new_sth {
    my ($dbh, $attr, $imp_data, $imp_class) = @_;
    if (defined $imp_class) {
        $imp_class =~ s/::db\z/::st/;
    } else {
        my $db_class = $dbh->{ImplementorClass};
        $imp_class = $st_class_of{$db_class} //= $db_class =~ s/::db\z/::st/r;
    }
    # _new_handle copies the attributes itself.
    return _new_handle('Quor::st', $imp_class, $dbh, $attr // {}, $imp_data);
}

package Quor::_tie;

# The tie object of an outer hash is the inner handle itself.
sub TIEHASH { return $_[1] }

package Quor::common;

# The rest of the tied-hash interface, in plain Perl on the inner hash.
sub EXISTS   { my ($h, $key) = @_; return defined $h->FETCH($key) }
sub FIRSTKEY { my $h = shift; my $n = keys %$h; return each %$h }
sub NEXTKEY  { return each %{ $_[0] } }
sub DELETE   { Carp::croak("Can't delete from a Quor handle's attributes") }
sub CLEAR    { Carp::croak("Can't clear a Quor handle's attributes") }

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

package Quor::st;

# bind_columns(\$a, \$b, ...), with an optional hash of attributes first.
sub bind_columns {
    my $sth = shift;
    my $attr = @_ && ref $_[0] eq 'HASH' ? shift : undef;
    return $sth->func($attr, @_, 'bind_columns');
}

package Quord::_::common;

# Drivers switch Active on and off from their methods through this, so that
# the store runs inside a call on the handle, as Active demands.
sub _set_active { my ($h, $on) = @_; $h->STORE(Active => $on // 1); return 1 }

package Quord::_::dr;

sub disconnect_all { return 1 }

package Quord::_::db;

# The common database methods, written once on top of prepare and execute.

sub _prepared {
    my ($dbh, $statement, $attr) = @_;
    return ref $statement ? $statement : $dbh->prepare($statement, $attr);
}

sub do {
    my ($dbh, $statement, $attr, @bind) = @_;
    my $sth = $dbh->prepare($statement, $attr) or return undef;
    $sth->execute(@bind) or return undef;
    my $rows = $sth->rows;
    return $rows == 0 ? '0E0' : $rows;
}

sub selectrow_arrayref {
    my ($dbh, $statement, $attr, @bind) = @_;
    my $sth = _prepared($dbh, $statement, $attr) or return undef;
    $sth->execute(@bind) or return undef;
    my $row = $sth->fetch;
    my $copy = $row ? [@$row] : undef;
    $sth->finish;
    return $copy;
}

sub selectrow_array {
    my $row = selectrow_arrayref(@_) or return;
    return wantarray ? @$row : $row->[0];
}

sub selectall_arrayref {
    my ($dbh, $statement, $attr, @bind) = @_;
    my $sth = _prepared($dbh, $statement, $attr) or return undef;
    $sth->execute(@bind) or return undef;
    return $sth->fetchall_arrayref($attr && $attr->{Slice}, $attr && $attr->{MaxRows});
}

sub selectcol_arrayref {
    my ($dbh, $statement, $attr, @bind) = @_;
    my $sth = _prepared($dbh, $statement, $attr) or return undef;
    $sth->execute(@bind) or return undef;
    my @column;
    while (my $row = $sth->fetch) { push @column, $row->[0] }
    return \@column;
}

sub selectrow_hashref {
    my ($dbh, $statement, $attr, @bind) = @_;
    my $sth = _prepared($dbh, $statement, $attr) or return undef;
    $sth->execute(@bind) or return undef;
    my $row = $sth->fetchrow_hashref;
    $sth->finish;
    return $row;
}

# Statements are cached in CachedKids, keyed by their text and attributes.
# One still active is finished before it is handed out again.
sub prepare_cached {
    my ($dbh, $statement, $attr, $if_active) = @_;
    my $cache = $dbh->FETCH('CachedKids');
    my $key = join "\0", $statement, map { "$_=" . ($attr->{$_} // '') } sort keys %{ $attr // {} };
    if (my $sth = $cache && $cache->{$key}) {
        if ($sth->FETCH('Active')) {
            Carp::carp("prepare_cached($statement) statement handle $sth still active")
                unless $if_active;
            $sth->finish;
        }
        return $sth;
    }
    my $sth = $dbh->prepare($statement, $attr) or return undef;
    # Made only now: a handle left holding even an empty cache is reported
    # when it goes, and a failed prepare (on a disconnected handle, say)
    # caches nothing.
    unless ($cache) {
        $cache = {};
        $dbh->STORE(CachedKids => $cache);
    }
    return $cache->{$key} = $sth;
}

# SQL literals: strings quoted with doubled apostrophes, NULL for undef,
# numbers as they are when the given type is numeric.
my %numeric_type = map { $_ => 1 } (2 .. 8, -5, -6);

sub quote {
    my ($dbh, $value, $type) = @_;
    return 'NULL' unless defined $value;
    $type = $type->{TYPE} if ref $type eq 'HASH';
    return $value if defined $type && $numeric_type{$type} && Quor::looks_like_number($value);
    return "'" . ($value =~ s/'/''/gr) . "'";
}

sub quote_identifier {
    my ($dbh, @parts) = @_;
    return join '.', map { '"' . s/"/""/gr . '"' } grep { defined } @parts;
}

sub disconnect { $_[0]->_set_active(0); return 1 }

# A connection dropped while still connected is disconnected quietly.
sub DESTROY {
    my ($dbh) = @_;
    $dbh->disconnect if ${^GLOBAL_PHASE} ne 'DESTRUCT' && $dbh->FETCH('Active');
    return;
}

# Turns AutoCommit off until the next commit or rollback.  A driver that
# refuses has recorded why, and this call reports it.
sub begin_work {
    my ($dbh) = @_;
    return _disconnected($dbh) unless $dbh->FETCH('Active');
    return Quor::set_err($dbh, 1, 'Already in a transaction', '25000') unless $dbh->FETCH('AutoCommit');
    $dbh->STORE(AutoCommit => 0);
    return undef if $dbh->FETCH('AutoCommit');
    $dbh->STORE(private_quor_begun_work => 1);
    return 1;
}
sub commit   { return _end_transaction($_[0], 'commit') }
sub rollback { return _end_transaction($_[0], 'rollback') }

# A driver without transactions has nothing to end; but a disconnected
# handle must not report a commit as done.
sub _end_transaction {
    my ($dbh, $method) = @_;
    return _disconnected($dbh) unless $dbh->FETCH('Active');
    Carp::carp("$method ineffective with AutoCommit enabled") if $dbh->FETCH('AutoCommit');
    return 1;
}

sub _disconnected { return Quor::set_err($_[0], 1, 'database handle is disconnected', '08003') }
sub ping     { return $_[0]->FETCH('Active') ? 1 : 0 }

sub last_insert_id { return Quor::set_err($_[0], 1, 'last_insert_id not supported by this driver', 'IM001') }
sub table_info     { return Quor::set_err($_[0], 1, 'table_info not supported by this driver', 'IM001') }
sub column_info    { return Quor::set_err($_[0], 1, 'column_info not supported by this driver', 'IM001') }

package Quord::_::st;

sub finish { $_[0]->_set_active(0); return 1 }

sub bind_param { return Quor::set_err($_[0], 1, 'bind_param not supported by this driver', 'IM001') }

# Column names in other cases and as hashes, computed from NAME once and
# then served from the handle's own hash.
my %name_forms = (
    NAME_lc      => sub { [map { lc } @{ $_[0] }] },
    NAME_uc      => sub { [map { uc } @{ $_[0] }] },
    NAME_hash    => sub { my $i = 0; +{ map { $_ => $i++ } @{ $_[0] } } },
    NAME_lc_hash => sub { my $i = 0; +{ map { lc($_) => $i++ } @{ $_[0] } } },
    NAME_uc_hash => sub { my $i = 0; +{ map { uc($_) => $i++ } @{ $_[0] } } },
);

sub FETCH {
    my ($sth, $key) = @_;
    if (my $form = $name_forms{$key}) {
        my $names = $sth->FETCH('NAME') or return undef;
        return $sth->{$key} = $form->($names);
    }
    return Quord::_::common::FETCH($sth, $key);
}

sub fetchrow_hashref {
    my ($sth, $name_attr) = @_;
    my $row = $sth->fetch or return undef;
    my %h;
    @h{ @{ $sth->FETCH($name_attr // 'NAME') } } = @$row;
    return \%h;
}

# Binds each array's values in turn and executes once per tuple; returns
# the number of tuples executed, or undef if any failed.
sub execute_array {
    my ($sth, $attr, @columns) = @_;
    $attr //= {};
    if (my $fetch = $attr->{ArrayTupleFetch}) {
        my @rows;
        while (my $row = ref $fetch eq 'CODE' ? $fetch->() : $fetch->fetchrow_arrayref) { push @rows, [@$row] }
        @columns = map { my $i = $_; [map { $_->[$i] } @rows] } 0 .. (@rows ? $#{ $rows[0] } : -1);
    }
    my $tuples = 0;
    for (@columns) { $tuples = @$_ if ref $_ eq 'ARRAY' && @$_ > $tuples }
    my $status = $attr->{ArrayTupleStatus};
    @$status = () if $status;
    my @failure;
    for my $i (0 .. $tuples - 1) {
        my $rc = $sth->execute(map { ref $_ eq 'ARRAY' ? $_->[$i] : $_ } @columns);
        @failure = ($sth->err, $sth->errstr, $sth->state) unless $rc;
        push @$status, $rc ? $rc : [@failure] if $status;
    }
    # Each execute clears the error state: a failure followed by tuples
    # that went well must still be reported by this call.
    return $tuples || '0E0' unless @failure;
    Quor::set_err($sth, $failure[0], $failure[1], length($failure[2] // '') == 5 ? $failure[2] : undef);
    return undef;
}

# A statement dropped with rows still pending (a loop left early) is
# finished quietly; only a driver that keeps it active regardless is
# reported when the handle is cleared.  finish is a call like any other and
# clears the error state the statement shares with its database handle:
# the error that made a die unwind past this statement must survive it.
sub DESTROY {
    my ($sth) = @_;
    return if ${^GLOBAL_PHASE} eq 'DESTRUCT' || !$sth->FETCH('Active');
    local ($@, $!, $?);
    my @error = grep { ref eq 'SCALAR' || ref eq 'REF' } @{$sth}{qw(Err Errstr State)};
    my @kept = map { $$_ } @error;
    eval { $sth->finish };
    $$_ = shift @kept for @error;
    return;
}

# Rows as arrays, or as hashes with a hash as the slice.  An array slice
# picks columns by index, negative ones counting from the end; an index
# past the row gives undef.
sub fetchall_arrayref {
    my ($sth, $slice, $max) = @_;
    my @rows;
    if (ref $slice eq 'ARRAY' && @$slice) {
        my $n = $sth->FETCH('NUM_OF_FIELDS') // 0;
        my @pick = map { my $i = int($_ // 0); $i += $n if $i < 0; $i >= 0 && $i < $n ? $i : $n } @$slice;
        while ((!defined $max || $max-- > 0) && (my $row = $sth->fetch)) {
            push @rows, [@$row[@pick]];
        }
    } elsif (ref $slice eq 'HASH') {
        my $names = $sth->FETCH('NAME');
        while ((!defined $max || $max-- > 0) && (my $row = $sth->fetch)) {
            my %h;
            @h{@$names} = @$row;
            push @rows, \%h;
        }
    } else {
        while ((!defined $max || $max-- > 0) && (my $row = $sth->fetch)) {
            push @rows, [@$row];
        }
    }
    return \@rows;
}

1;

__END__

=head1 NAME

Quor - a database-independent interface for Perl with a compiled core

=head1 SYNOPSIS

    use Quor;

    my $dbh = Quor->connect('quor:Array:', undef, undef, { RaiseError => 1 });
    my $sth = $dbh->prepare('SELECT id, name FROM people WHERE id = ?');
    $sth->execute(7);
    while (my @row = $sth->fetchrow_array) {
        print "@row\n";
    }

=head1 DESCRIPTION

Applications reach databases only through handles: a driver handle per
loaded driver, database handles made by C<connect>, and statement handles
made by C<prepare>.  Every method call on a handle passes through one
compiled dispatcher, which checks the arguments, clears the handle's error
state, calls the driver's implementation, and then reports an error the
driver recorded: C<PrintError> warns, C<RaiseError> dies with
C<"CLASS METHOD failed: message">.

Attributes are read and set as hash elements: C<< $dbh->{RaiseError} = 1 >>,
C<< $sth->{NUM_OF_FIELDS} >>.

=head1 CONNECTING

=over 4

=item Quor->connect($dsn, $user, $password, \%attr)

C<$dsn> is C<quor:Driver:rest>; C<rest> is the driver's own.  Attributes may
also be given in the data source: C<quor:Driver(RaiseError=1):rest>.
C<PrintError> is on and C<RaiseError> off unless given.  Returns a database
handle, or undef (after warning or dying as the attributes ask).

=item Quor->install_driver($name)

Loads C<Quord::$name> and returns its driver handle.

=back

=head1 DATABASE HANDLE METHODS

C<prepare>, C<do> (rows affected, C<0E0> for none), C<selectrow_array>,
C<selectrow_arrayref>, C<selectall_arrayref> (C<< { Slice => {} } >> gives
rows as hashes), C<selectcol_arrayref>, C<commit>, C<rollback>, C<ping>,
C<disconnect>.

=head1 STATEMENT HANDLE METHODS

C<execute(@values)>, C<fetch> (also C<fetchrow_arrayref>), C<fetchrow_array>,
C<fetchall_arrayref>, C<bind_col($n, \$var)>, C<bind_columns(\$a, \$b, ...)>,
C<finish>, C<rows>.  A fetch reuses one array per statement: copy what you
keep.

=head1 COMMON METHODS

C<err>, C<errstr>, C<state> (the five-character SQLSTATE; success reads as
the empty string), C<trace($level [, $file])>, C<trace_msg($text)>,
C<func(@args, $method)> for a driver's own methods.  C<$Quor::err>,
C<$Quor::errstr>, C<$Quor::state>, C<$Quor::rows> and C<$Quor::lasth> read
the last handle used.  C<$Quor::lasth> is a real reference to that handle's
inner hash, and like any tied variable it keeps the value it last returned:
the handle stays alive until the variable is read again.

=head1 TRACING

C<< Quor->trace($level [, $file]) >> sets the level for everything;
C<< $h->trace($level) >> for one handle.  Level 1 shows each method's
return, 2 also each call, 3 the dispatcher's entries and record dumps.

=head1 UTILITIES

=over 4

=item Quor::neat($value, $maxlen = 0)

Renders any value as a short printable text, the way trace lines show it.

=item Quor::hash($key, $i = 0)

A fast 32-bit string hash, always negative; C<$i> is ignored.

=item Quor::looks_like_number(@values)

One answer per value: true, false, or undef for an undefined or empty value.

=item Quor::SQL_CHAR() and the other SQL type constants

C<SQL_ALL_TYPES> 0, C<SQL_CHAR> 1, C<SQL_NUMERIC> 2, C<SQL_DECIMAL> 3,
C<SQL_INTEGER> 4, C<SQL_SMALLINT> 5, C<SQL_FLOAT> 6, C<SQL_REAL> 7,
C<SQL_DOUBLE> 8, C<SQL_DATE> 9, C<SQL_TIME> 10, C<SQL_TIMESTAMP> 11,
C<SQL_VARCHAR> 12, C<SQL_LONGVARCHAR> -1, C<SQL_BINARY> -2,
C<SQL_VARBINARY> -3, C<SQL_LONGVARBINARY> -4, C<SQL_BIGINT> -5,
C<SQL_TINYINT> -6.

=back

=head1 WRITING A DRIVER

A driver C<Quord::Name> provides C<driver>, returning a driver handle made
with C<Quor::_new_drh("Quord::Name::dr", \%attr)>, and the implementor
classes C<Quord::Name::dr>, C<::db> and C<::st>, inheriting from
C<Quord::_::dr>, C<Quord::_::db> and C<Quord::_::st>.  Handles are made with
C<Quor::_new_dbh> and C<Quor::_new_sth>.  A statement class implements
C<fetch> (filling the array C<< $sth->_get_fbav >> returns) or C<fetchrow>
(returning a row as a list); the base class supplies the other.  Errors are
recorded with C<Quor::set_err($h, $code, $message, $state)>; C<Active> is
switched with C<< $h->_set_active($on) >> from the driver's methods.

A compiled driver includes F<quor_driver.h>, installed beside the module in
F<auto/Quor/>, and calls C<quor_driver_start()> from its boot function.

L<Quor::Test::Driver> is the suite of cases every driver must pass; a
driver's own tests run it against a data source of theirs.

=cut
