package QuorFuzz;

# The body of the fuzzing harness (t/07-fuzz.t, make fuzz): the functions to
# call, found through the symbol table, and the child side that calls them
# with hostile arguments.
#
# targets() lists every compiled sub that the core and the drivers define in
# the Quor and Quord name spaces: the functions they register and every
# method installed on the dispatcher, so a function added tomorrow is fuzzed
# without being named here.  Quord::XSTest is left out: it is the tests' own
# driver, whose hooks write any value into any record field on purpose.
#
# run_batch() runs in a child perl: it builds fresh handles, then makes
# `count` calls chosen by `seed`, writing each call's description to the
# log before making it, so that when the child crashes the parent can name
# the call that did it.

use strict;
use warnings;
use feature 'refaliasing';
no warnings 'experimental::refaliasing';

use B ();
use QuorTest qw(hostile_values);
use Quor;
use Quord::SQLite;
use Quord::Array;

# Quord::Pg joins in when the parent names a test server: always that one
# fixed, local data source.  Its connect function is left out of the
# targets, so that no hostile string becomes a host to connect to.
my %pg = map { $_ => $ENV{"QUOR_FUZZ_PG_\U$_"} } qw(dsn user password);
require Quord::Pg if $pg{dsn};

my @roots = ('Quor', 'Quord');
my %skip_package = map { $_ => 1 } qw(Quord::XSTest);
my %skip_target = map { $_ => 1 } qw(Quord::Pg::dr::_open);

sub _packages {
    my ($name, $seen) = @_;
    return if $seen->{$name}++ || $skip_package{$name};
    my @found = ($name);
    no strict 'refs';
    for my $key (sort keys %{"${name}::"}) {
        next unless $key =~ /\A(\w+)::\z/;
        push @found, _packages("${name}::$1", $seen);
    }
    return @found;
}

# Sorted names of the compiled subs that belong to these name spaces
# (imported functions belong to the package that made them).
sub targets {
    my %seen;
    my @names;
    for my $package (map { _packages($_, \%seen) } @roots) {
        no strict 'refs';
        for my $key (sort keys %{"${package}::"}) {
            my $full = "${package}::$key";
            next unless defined &$full;
            my $cv = B::svref_2object(\&$full);
            next unless $cv->XSUB;
            my $home = eval { $cv->GV->STASH->NAME } // '';
            next unless $home =~ /\A(?:Quor|Quord)(?:::|\z)/ && !$skip_package{$home};
            push @names, $full unless $skip_target{$full};
        }
    }
    return @names;
}

# Handles of every kind and state, made fresh for each batch: [ name, value ].
sub handles {
    my $drh = Quor->install_driver('SQLite');
    my $dbh = Quor->connect('quor:SQLite::memory:', undef, undef, { PrintError => 0, RaiseError => 0 });
    $dbh->do('CREATE TABLE t (a INTEGER, b TEXT)');
    $dbh->do(q{INSERT INTO t VALUES (1, 'one'), (2, 'two'), (3, NULL)});
    my $sth = $dbh->prepare('SELECT a, b FROM t WHERE a > ?');
    my $running = $dbh->prepare('SELECT a, b FROM t');
    $running->execute;
    my $ins = $dbh->prepare('INSERT INTO t VALUES (?, ?)');
    my $dead_sth = $dbh->prepare('SELECT 1');
    Quor::_inner($dead_sth)->DESTROY;
    my $gone = Quor->connect('quor:SQLite::memory:', undef, undef, { PrintError => 0 });
    my $gone_sth = $gone->prepare('SELECT 1');
    $gone->disconnect;
    my $adbh = Quor->connect('quor:Array:', undef, undef, { PrintError => 0, RaiseError => 0 });
    my $asth = $adbh && $adbh->prepare('SELECT 1');
    my @pg = $pg{dsn} ? pg_handles() : ();
    my @h = (
        @pg,
        [ 'driver handle', $drh ], [ 'database handle', $dbh ], [ 'statement', $sth ],
        [ 'running statement', $running ], [ 'insert statement', $ins ],
        [ 'destroyed statement', $dead_sth ], [ 'disconnected database handle', $gone ],
        [ 'statement of a disconnected handle', $gone_sth ],
        [ 'Array database handle', $adbh ], [ 'Array statement', $asth ],
    );
    push @h, map { [ "inner of $_->[0]", Quor::_inner($_->[1]) ] } grep { defined $_->[1] } @h[0 .. 7 + @pg];
    tie my %fake, 'Quor::_tie', $dbh;
    push @h, [ 'hash tied to an outer handle, blessed as a statement', bless(\%fake, 'Quor::st') ];
    push @h, [ 'plain hash blessed as a handle', bless({}, 'Quor::db') ];
    # [ name, handle, 'handle', kind ]: the kind from the public class
    return map { [ @$_, 'handle', (ref($_->[1]) =~ /::(dr|db|st)\z/)[0] // '' ] } grep { defined $_->[1] } @h;
}

# Quord::Pg handles on the test server, in the states the SQLite ones are
# in; the table is temporary, the server's own to drop.
sub pg_handles {
    my $dbh = Quor->connect("quor:Pg:$pg{dsn}", $pg{user}, $pg{password},
                            { PrintError => 0, RaiseError => 0, PrintWarn => 0 })
        or return;
    $dbh->do('CREATE TEMP TABLE t (a INTEGER, b TEXT)');
    $dbh->do(q{INSERT INTO t VALUES (1, 'one'), (2, 'two'), (3, NULL)});
    my $running = $dbh->prepare('SELECT a, b FROM t');
    $running->execute;
    my $gone = Quor->connect("quor:Pg:$pg{dsn}", $pg{user}, $pg{password}, { PrintError => 0 });
    my $gone_sth = $gone && $gone->prepare('SELECT 1');
    $gone->disconnect if $gone;
    return grep { defined $_->[1] } (
        [ 'Pg database handle', $dbh ], [ 'Pg statement', $dbh->prepare('SELECT a, b FROM t WHERE a > $1') ],
        [ 'Pg running statement', $running ], [ 'Pg insert statement', $dbh->prepare('INSERT INTO t VALUES (?, ?)') ],
        [ 'disconnected Pg database handle', $gone ], [ 'statement of a disconnected Pg handle', $gone_sth ],
    );
}

sub run_batch {
    my (%a) = @_;
    my ($seed, $count, $log, $deadline) = @a{qw(seed count log deadline)};
    srand $seed;
    open my $fh, '>>', $log or die "$log: $!";
    $fh->autoflush(1);
    my @targets = targets();
    my @values = hostile_values();
    my @handles = handles();
    push @values, @handles;
    my @big = ([ 'huge count', \1e9 ], [ 'count 2**31', \2147483648 ], [ 'minus 2**31', \-2147483649 ]);
    push @values, @big;
    my @common = map { my $v = $_; [ "'$v'", \$v ] }
        qw(NUM_OF_FIELDS NUM_OF_PARAMS Active AutoCommit RaiseError Name NAME Statement CachedKids
           LongReadLen Kids Type 0 1 2 3 -1 1000 fetch execute prepare DESTROY Quord::SQLite::st
           Quord::SQLite::db SELECT);
    push @common, [ 'a query', \'SELECT ?, ? FROM t' ], [ 'a count that grows', \1000 ];
    my @attributes = qw(NUM_OF_FIELDS NUM_OF_PARAMS Active AutoCommit RaiseError PrintError ChopBlanks
                        LongReadLen CachedKids InactiveDestroy Warn private_x sqlite_timeout sqlite_busy_timeout);

    my $keep;
    if (my $spec = $ENV{QUOR_FUZZ_KEEP}) {
        my %keep;
        for (split /,/, $spec) { my ($lo, $hi) = split /-/; $keep{$_} = 1 for $lo .. ($hi // $lo) }
        $keep = sub { $keep{ $_[0] } };
    }
    local $SIG{__WARN__} = sub { };
    local $SIG{ALRM} = 'IGNORE';
    no warnings;
    for my $n (1 .. $count) {
        last if time > $deadline;
        my $target = $targets[ rand @targets ];
        my $arity = int rand 5;
        my @args;
        # Most calls get a handle first, as methods do.
        # Most calls get a handle first, as methods do, and mostly one of
        # the kind the function's class serves; then values, mostly small
        # counts and the names implementations look for, so that calls get
        # past their first checks and sequences of calls on the same
        # handles (a count stored, then a bind) reach deeper.
        my ($kind) = $target =~ /::(dr|db|st)::\w+\z/;
        my @fitting = $kind ? grep { $_->[3] eq $kind } @handles : ();
        push @args, @fitting && rand() < 0.7 ? $fitting[ rand @fitting ] : $handles[ rand @handles ]
            if rand() < 0.8;
        push @args, rand() < 0.5 ? $common[ rand @common ] : $values[ rand @values ] while @args < $arity;
        # Now and then an attribute store through the tie first, as an
        # application would make it: later calls meet handles whose
        # attributes were set to hostile values.
        if (rand() < 0.15) {
            my $h = $handles[ rand @handles ];
            my $key = $attributes[ rand @attributes ];
            my $value = rand() < 0.5 ? $common[ rand @common ] : $values[ rand @values ];
            unless ($keep && !$keep->($n)) {
                print {$fh} "STORE $n $h->[0]\->{$key} = $value->[0]\n";
                eval { $h->[1]{$key} = ${ $value->[1] }; 1 } if ref $h->[1] && eval { %{ $h->[1] }; 1 };
            }
        }
        my $what = "$target(" . join(', ', map { $_->[0] } @args) . ")";
        # QUOR_FUZZ_KEEP=3,10-20 makes only those calls of the batch (the
        # same calls, chosen the same way): to find which earlier calls a
        # crash needs.
        next if $keep && !$keep->($n);
        print {$fh} "CALL $n $what\n";
        # Handles travel as themselves, values as aliases of the scalars
        # themselves: a tied value reaches the function unread, and its
        # FETCH runs (and may die) only inside the function.
        my @pass;
        \$pass[$_] = $args[$_][2] ? \$args[$_][1] : $args[$_][1] for 0 .. $#args;
        no strict 'refs';
        eval { my @r = &{$target}(@pass); 1 };
        # A call that destroyed or disconnected the fixtures leaves fewer
        # live handles; rebuild them now and then so later calls reach
        # deeper code.
        @handles = (handles(), @handles[0 .. 3]) if $n % 50 == 0;
    }
    print {$fh} "DONE\n";
    close $fh;
    return;
}

1;
