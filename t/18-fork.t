use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest qw(run_perl);

# What a forked child may do with the handles it inherits.  A spy driver
# says which of its methods ran, and in which process; each scene runs in a
# perl of its own, whose stderr must stay empty.

my $prelude = <<'PERL';
use strict; use warnings; use Quor;
$| = 1;
our $parent = $$;
BEGIN { $INC{'Quord/Spy.pm'} = __FILE__ }
package Quord::Spy {
    my $drh;
    sub CLONE { undef $drh }
    sub driver { return $drh //= Quor::_new_drh('Quord::Spy::dr', { Name => 'Spy' }) }
    sub note { print "$_[0] in ", ($$ == $main::parent ? 'parent' : 'child'), "\n"; return 1 }
}
package Quord::Spy::dr {
    our @ISA = ('Quord::_::dr'); our $imp_data_size = 0;
    sub connect {
        my ($drh, $dsn) = @_;
        Quord::Spy::note('connect');
        my ($dbh) = Quor::_new_dbh($drh, { Name => $dsn });
        $dbh->_set_active(1);
        return $dbh;
    }
}
package Quord::Spy::db {
    our @ISA = ('Quord::_::db'); our $imp_data_size = 0;
    sub prepare { Quord::Spy::note('prepare'); return (Quor::_new_sth($_[0], { Statement => $_[1] }))[0] }
    sub disconnect { Quord::Spy::note('disconnect'); $_[0]->_set_active(0); return 1 }
    sub FETCH { Quord::Spy::note("FETCH $_[1]") if $_[1] eq 'spy_seen'; return $_[0]->SUPER::FETCH($_[1]) }
    sub DESTROY { Quord::Spy::note('db DESTROY'); return $_[0]->SUPER::DESTROY }
}
package Quord::Spy::st {
    our @ISA = ('Quord::_::st'); our $imp_data_size = 0;
    sub execute { Quord::Spy::note('execute'); $_[0]->_set_active(1); return '0E0' }
    sub DESTROY { Quord::Spy::note('st DESTROY'); return $_[0]->SUPER::DESTROY }
}
package main;
sub child (&) {
    my ($code) = @_;
    my $pid = fork // die "fork: $!";
    if (!$pid) { $code->(); exit 0 }
    waitpid $pid, 0;
    print "child exit ", $? >> 8, "\n";
}
my $dbh = Quor->connect('quor:Spy:one', undef, undef, { RaiseError => 1, PrintError => 0 });
my $sth = $dbh->prepare('S');
$sth->execute;
PERL

my @scenes = (
    [ 'a child that exits reaches no driver method', <<'PERL', <<'OUT' ],
child { };
child { undef $sth; undef $dbh };
print "parent still active\n" if $dbh->{Active} && $sth->{Active};
PERL
child exit 0
child exit 0
parent still active
OUT
    [ 'a child calling a method gets an error naming the parent', <<'PERL', <<'OUT' ],
child {
    for my $call (sub { $dbh->prepare('x') }, sub { $sth->execute }, sub { $dbh->disconnect },
                  sub { $dbh->{AutoCommit} = 0 }) {
        eval { $call->(); 1 } and next;
        print $@ =~ /\AQuord::Spy::(?:db|st) \w+ failed: handle \S+ was made in process $parent, not in this one \($$\); connect again in the child/
            ? "refused\n" : "unclear: $@";
    }
    # Attributes are read without the driver.
    print "read $dbh->{Name} ", ($dbh->{Active} ? 1 : 0), ' ', $sth->{Statement}, ' ',
        defined $dbh->{spy_seen} ? 'defined' : 'undef', "\n";
};
PERL
refused
refused
refused
refused
read one 1 S undef
child exit 0
OUT
    [ 'a child connects through the driver handle it inherited', <<'PERL', <<'OUT' ],
child {
    my $own = Quor->connect('quor:Spy:two', undef, undef, { RaiseError => 1 });
    $own->prepare('T')->execute;
    $own->disconnect;
};
PERL
connect in child
prepare in child
execute in child
st DESTROY in child
disconnect in child
db DESTROY in child
child exit 0
OUT
    [ 'UseAfterFork set in the parent covers the handle and its statements', <<'PERL', <<'OUT' ],
$dbh->{UseAfterFork} = 1;
child {
    print "flag $dbh->{UseAfterFork} ", ($sth->{UseAfterFork} ? 1 : 0), "\n";
    $sth->execute;
    $dbh->prepare('U')->execute;
};
PERL
flag 1 0
execute in child
prepare in child
execute in child
st DESTROY in child
child exit 0
OUT
    [ 'UseAfterFork and InactiveDestroy can be set in the child', <<'PERL', <<'OUT' ],
child {
    $dbh->{InactiveDestroy} = 1;
    $dbh->{UseAfterFork} = 1;
    $dbh->disconnect;
};
print "parent still active\n" if $dbh->{Active} && !$dbh->{UseAfterFork};
PERL
disconnect in child
child exit 0
parent still active
OUT
    [ 'InactiveDestroy in the parent keeps its meaning', <<'PERL', <<'OUT' ],
undef $sth;
$dbh->{InactiveDestroy} = 1;
undef $dbh;
child { };
PERL
st DESTROY in parent
db DESTROY in parent
child exit 0
OUT
    [ 'disconnecting before the fork', <<'PERL', <<'OUT' ],
undef $sth;
$dbh->disconnect;
child { undef $dbh };
PERL
st DESTROY in parent
disconnect in parent
child exit 0
OUT
);

for my $scene (@scenes) {
    my ($name, $code, $want) = @$scene;
    my $r = run_perl("$prelude\n$code\nprint qq{END\\n};");
    # The prelude's lines come first, the parent's own teardown after END.
    (my $out = $r->{out}) =~ s/\Aconnect in parent\nprepare in parent\nexecute in parent\n//;
    $out =~ s/^END\n.*//ms;
    is $r->{exit}, 0, "$name: exit status";
    is $out, $want, "$name: what ran where";
    is $r->{err}, '', "$name: nothing on stderr";
}

done_testing;
