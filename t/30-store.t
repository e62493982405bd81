use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest qw(collect_warnings traced);

use Test::More;
use Scalar::Util qw(refaddr);

use Quor;
use Quord::XSTest;
use Quord::Probe;

# Attribute store: what lands in the record, what lands in the inner hash,
# what is refused and what is left to the driver.  Each store goes three
# ways where the way matters: through the tie (an assignment to the outer
# hash), as a dispatched STORE method, and through the store_attr slot a
# compiled driver calls with the outer handle and no dispatcher.

sub inner { return Quor::_inner($_[0]) }
sub flags { return Quord::XSTest::record($_[0])->{flags} }
sub field { return Quord::XSTest::record($_[0])->{ $_[1] } }

my %ways = (
    tie    => sub { my ($h, $k, $v) = @_; $h->{$k} = $v; return 1 },
    method => sub { my ($h, $k, $v) = @_; return $h->STORE($k, $v) },
    slot   => sub { my ($h, $k, $v) = @_; return Quord::XSTest::store_attr($h, $k, $v) },
);
my @ways = sort keys %ways;

# How the store names the handle: the one it was given, as Perl shows the
# reference; the dispatcher hands on the inner handle.
sub shown {
    my ($way, $h) = @_;
    return $way eq 'slot' ? "$h" : "" . inner($h);
}

# The death of a store, or undef.
sub store_error {
    my ($way, $h, $key, $value) = @_;
    return eval { $ways{$way}->($h, $key, $value); 1 } ? undef : $@;
}

subtest 'boolean attributes are bits of the record' => sub {
    my %bit = (CompatMode => 0x20, Warn => 0x10, InactiveDestroy => 0x08, ChopBlanks => 0x40,
               LongTruncOk => 0x400, RaiseError => 0x80, PrintError => 0x100);
    my ($drh, $dbh, $sth) = Quord::Probe::family();
    for my $h ($drh, $dbh, $sth) {
        for my $way (@ways) {
            for my $name (sort keys %bit) {
                my $before = flags($h);
                ok $ways{$way}->($h, $name, 1), "$way $name true is handled";
                is flags($h), $before | $bit{$name}, "$way $name true sets only its bit on " . ref $h;
                $ways{$way}->($h, $name, 0);
                is flags($h), $before & ~$bit{$name}, "$way $name false clears it";
                ok !exists inner($h)->{$name}, "$name is not put in the hash";
            }
        }
    }
};

subtest 'truth of the stored value' => sub {
    my ($drh) = Quord::Probe::family();
    my @cases = ([ 1, 1 ], [ 'abc', 1 ], [ '0.0', 1 ], [ '00', 1 ], [ ' ', 1 ], [ -1, 1 ], [ [], 1 ],
                 [ 0, 0 ], [ '0', 0 ], [ '', 0 ], [ 0.0, 0 ], [ undef, 0 ]);
    for my $case (@cases) {
        my ($value, $on) = @$case;
        $drh->{ChopBlanks} = !$on;
        $drh->{ChopBlanks} = $value;
        is !!(flags($drh) & 0x40), !!$on, 'ChopBlanks = ' . Quor::neat($value);
    }
    Quord::XSTest::store_attr($drh, 'ChopBlanks', 1);
    Quord::XSTest::store_attr($drh, 'ChopBlanks');
    ok !(flags($drh) & 0x40), 'a missing value (null) is false';
};

subtest 'Active and MultiThread only from inside a call on the handle' => sub {
    my ($drh, $dbh, $sth) = Quord::Probe::family();
    my $kids = sub { Quord::XSTest::record($dbh)->{active_kids} };

    for my $name (qw(Active MultiThread)) {
        for my $way (@ways) {
            my $flags = flags($sth);
            is store_error($way, $sth, $name, 1) =~ s/ at .*//sr,
                sprintf("Can't set %s->{%s}: read-only attribute", shown($way, $sth), $name),
                "$way $name from the top level";
            is flags($sth), $flags, 'changes nothing';
        }
    }

    $sth->func(sub { $sth->{Active} = 1 }, 'probe_run');
    ok flags($sth) & 0x04, 'an assignment inside a method of the handle sets Active';
    is $kids->(), 1, "and counts it in the parent's active kids";
    $sth->func(sub { $_[0]->STORE(Active => 1) }, 'probe_run');
    is $kids->(), 1, 'storing it true again counts it once';
    $sth->_set_active(0);
    ok !(flags($sth) & 0x04), '_set_active(0) clears it';
    is $kids->(), 0, 'and lowers the count';
    $sth->_set_active(0);
    is $kids->(), 0, 'false on an inactive handle changes no count';

    $sth->{Warn} = 0;    # the warning has a subtest of its own
    $sth->func(sub { $sth->{MultiThread} = 1 }, 'probe_run');
    ok flags($sth) & 0x800, 'MultiThread set inside a method';
    $sth->func(sub { $sth->{MultiThread} = 0 }, 'probe_run');
    ok !(flags($sth) & 0x800), 'and cleared';
};

subtest 'Active beyond the parent\'s kids panics' => sub {
    my ($drh, $dbh, $sth) = Quord::Probe::family();
    Quord::XSTest::poke($dbh, kids => 0);
    ok !eval { $sth->_set_active(1); 1 }, 'refused';
    like $@, qr/^panic: Quor active kids \(1\) > kids \(0\) at /, 'with the counts';
    ok !(flags($sth) & 0x04), 'the flag stays clear';
    is field($dbh, 'active_kids'), 1, "the parent's count stays changed";
    Quord::XSTest::poke($dbh, kids => 1);
    Quord::XSTest::poke($dbh, active_kids => 0);
};

subtest 'MultiThread warns only when Warn is set' => sub {
    my ($drh, $dbh, $sth) = Quord::Probe::family();
    for my $case ([ 1, 1, 1 ], [ 0, 1, 0 ], [ 1, 0, 0 ]) {
        my ($warn, $value, $warns) = @$case;
        $sth->{Warn} = $warn;
        local $SIG{__WARN__} = collect_warnings(\my @warnings);
        $sth->func(sub { $_[0]->STORE(MultiThread => $value) }, 'probe_run');
        is scalar @warnings, $warns, "Warn $warn, MultiThread $value";
        like $warnings[0], qr/^MultiThread support not yet implemented in Quor at /, 'the warning' if $warns;
        is !!(flags($sth) & 0x800), !!$value, 'and the bit follows the value';
    }
};

subtest 'LongReadLen' => sub {
    my ($drh) = Quord::Probe::family();
    my $refused = "Can't set LongReadLen < 0 or > 2147483647";
    my @cases = (
        [ 2147483647, 2147483647 ], [ 0, 0 ], [ 1.9, 1 ], [ '12', 12 ], [ '1e3', 1000 ],
        [ 2147483648, undef ], [ -1, undef ], [ -0.5, undef ], [ 4294967295, undef ], [ 1e300, undef ],
        [ 9**9**9, undef ], [ -9**9**9, undef ], [ 9**9**9 / 9**9**9, undef ],
    );
    for my $way (@ways) {
        for my $case (@cases) {
            my ($value, $stored) = @$case;
            my $name = "$way " . Quor::neat($value);
            Quord::XSTest::poke($drh, LongReadLen => 77);
            my $error = store_error($way, $drh, 'LongReadLen', $value);
            if (defined $stored) {
                is $error, undef, "$name accepted";
                is field($drh, 'LongReadLen'), $stored, "$name stored as $stored";
            } else {
                is $error =~ s/ at .*//sr, $refused, "$name refused";
                is field($drh, 'LongReadLen'), 77, "$name leaves the field";
            }
            ok !exists inner($drh)->{LongReadLen}, "$name: nothing in the hash";
        }
    }
};

subtest 'NUM_OF_FIELDS can be set while not positive' => sub {
    my $fields = sub { field($_[0], 'NUM_OF_FIELDS') };
    my (undef, undef, $sth) = Quord::Probe::family();
    $sth->{NUM_OF_FIELDS} = 0;
    $sth->{NUM_OF_FIELDS} = 5;
    is $fields->($sth), 5, '0 then 5';
    is inner($sth)->{NUM_OF_FIELDS}, 5, 'the hash holds it';
    for my $way (@ways) {
        is store_error($way, $sth, NUM_OF_FIELDS => 6) =~ s/ at .*//sr, 'NUM_OF_FIELDS already set to 5',
            "$way 6 after 5 dies";
        is $fields->($sth), 5, 'the field is unchanged';
        is inner($sth)->{NUM_OF_FIELDS}, 5, 'and so is the hash';
    }

    (undef, undef, $sth) = Quord::Probe::family();
    $sth->{NUM_OF_FIELDS} = -1;
    $sth->{NUM_OF_FIELDS} = 4;
    is $fields->($sth), 4, 'a negative count may be replaced';

    (undef, undef, $sth) = Quord::Probe::family();
    {
        no warnings 'numeric';
        $sth->{NUM_OF_FIELDS} = '3abc';
    }
    is $fields->($sth), 3, '3abc sets the field to 3';
    is inner($sth)->{NUM_OF_FIELDS}, '3abc', 'and the hash holds the string unchanged';
};

subtest 'NUM_OF_PARAMS is set without a check' => sub {
    my (undef, undef, $sth) = Quord::Probe::family();
    for my $value (2, 7, 0, -3) {
        $sth->{NUM_OF_PARAMS} = $value;
        is field($sth, 'NUM_OF_PARAMS'), $value, "set to $value";
        is inner($sth)->{NUM_OF_PARAMS}, $value, 'and kept in the hash';
    }
};

subtest 'names the store refuses' => sub {
    my ($drh, $dbh, $sth) = Quord::Probe::family();
    my @cases = (
        [ $dbh, 'Foo' ], [ $dbh, 'Kids', '', 'read-only' ], [ $dbh, 'ActiveKids', '', 'read-only' ],
        [ $dbh, 'CleanName', '', 'read-only' ], [ $dbh, 'RowsInCache', '', 'read-only' ],
        [ $dbh, 'Err', '', 'read-only' ], [ $dbh, 'Errstr', '', 'read-only' ], [ $dbh, 'State', '', 'read-only' ],
        [ $dbh, 'Handlers' ], [ $dbh, 'Debug' ], [ $dbh, 'NUM_OF_FIELDS' ], [ $dbh, 'NUM_OF_PARAMS' ],
        [ $drh, 'NUM_OF_FIELDS' ], [ $sth, 'CachedKids' ], [ $sth, 'AutoCommit' ], [ $sth, 'Z' ],
        [ $dbh, "Warn\0hidden" ], [ $dbh, "RaiseError\0" ], [ $sth, "NUM_OF_FIELDS\0x" ],
        [ $dbh, "Z\x{263A}" ],
        [ $dbh, 'NUM_FIELDS', ' (perhaps you meant NUM_OF_FIELDS)' ],
        [ $sth, 'NUM_FIELDS', ' (perhaps you meant NUM_OF_FIELDS)' ],
    );
    for my $case (@cases) {
        my ($h, $key, $hint, $why) = @$case;
        my %before = %{ inner($h) };
        my $flags = flags($h);
        for my $way (@ways) {
            is store_error($way, $h, $key, 1) =~ s/ at .*//sr,
                sprintf("Can't set %s->{%s}: %s attribute%s", shown($way, $h), $key, $why // 'unrecognised',
                        $hint // ''),
                "$way " . Quor::neat($key) . ' on ' . ref $h;
        }
        is_deeply inner($h), \%before, 'the hash is unchanged';
        is flags($h), $flags, 'the flags are unchanged';
    }
    for my $h ($drh, $dbh) {
        for my $way (@ways) {
            is store_error($way, $h, AutoCommit => 0) =~ s/ at .*//sr,
                'Quord driver has not implemented the AutoCommit attribute', "$way AutoCommit on " . ref $h;
        }
    }
};

subtest 'names left to the driver, and the driver-private families' => sub {
    my ($drh, $dbh, $sth) = Quord::Probe::family();
    for my $h ($drh, $dbh, $sth) {
        for my $key ('foo', 'raiseerror', '_x', '', "\xC9tat", "\x{C9}tat", "\x{394}elta", '1abc') {
            my %before = %{ inner($h) };
            is $h->STORE($key, 1), '', Quor::neat($key) . ' is not handled: STORE is false';
            is Quord::XSTest::store_attr($h, $key, 1), 0, 'and the slot says 0';
            is_deeply inner($h), \%before, 'nothing is stored';
        }
        for my $key (qw(private_x quord_x private_ quord_), "private_\0x") {
            for my $way (qw(method slot)) {
                ok $ways{$way}->($h, $key, "$way $key"), "$way " . Quor::neat($key) . ' is handled';
                is inner($h)->{$key}, "$way $key", 'and lands in the inner hash under the whole key';
            }
        }
    }
};

subtest 'RootClass and RowCacheSize' => sub {
    my ($drh, $dbh, $sth) = Quord::Probe::family();
    my $class = [ 'My::Root' ];
    for my $h ($drh, $dbh, $sth) {
        ok $h->STORE(RootClass => $class), 'RootClass is handled on ' . ref $h;
        is refaddr(inner($h)->{RootClass}), refaddr($class), 'and kept in the hash unchanged';
        ok $h->STORE(RowCacheSize => 100), 'RowCacheSize is handled';
        ok !exists inner($h)->{RowCacheSize}, 'and stored nowhere';
        is $h->{RowCacheSize}, undef, 'a later fetch gives undef';
    }
};

subtest 'CachedKids on driver and database handles' => sub {
    my ($drh, $dbh) = Quord::Probe::family();
    for my $h ($drh, $dbh) {
        my $kids = { a => 1 };
        for my $way (@ways) {
            $ways{$way}->($h, CachedKids => $kids);
            is refaddr($h->{CachedKids}), refaddr($kids), "$way: a reference to the same hash comes back";
            ok !exists inner($h)->{CachedKids}, 'it is not in the inner hash';
            $ways{$way}->($h, CachedKids => undef);
            is $h->{CachedKids}, undef, "$way: undef clears it";
            $ways{$way}->($h, CachedKids => $kids);
            $ways{$way}->($h, CachedKids => 'not a ref');
            is $h->{CachedKids}, undef, "$way: a non-reference clears it";
        }
        $h->{CachedKids} = $kids;
        for my $other ([ 1 ], \'x', sub { 1 }, \\$kids, bless([], 'My::Cache')) {
            for my $way (@ways) {
                is store_error($way, $h, CachedKids => $other) =~ s/ at .*//sr,
                    sprintf("Can't set %s->{CachedKids}: not a reference to a hash", shown($way, $h)),
                    "$way " . Quor::neat($other) . ' is refused';
            }
            is refaddr($h->{CachedKids}), refaddr($kids), 'and the kept hash stays';
        }
        is refaddr($h->{CachedKids} = bless({}, 'My::Cache')), refaddr($h->{CachedKids}),
            'a blessed hash is a hash';
        $h->{CachedKids} = undef;
    }
};

subtest 'a database handle holding cached kids is reported' => sub {
    my ($drh, $dbh) = Quord::Probe::family();
    $dbh->{CachedKids} = { a => 1, b => 2, c => 3 };
    my ($dump) = traced(0, sub { Quor::dump_handle($dbh) });
    like $dump, qr/^ +CachedKids 3$/m, 'the dump counts them';
    local $SIG{__WARN__} = collect_warnings(\my @warnings);
    undef $dbh;
    is scalar @warnings, 1, 'teardown warns once';
    like $warnings[0], qr/^Quor Handle cleared whilst still holding 3 cached kids! at /, 'with the count';
};

subtest 'the hash keeps a copy of the value' => sub {
    my (undef, $dbh) = Quord::Probe::family();
    my $value = 'first';
    $dbh->STORE(private_x => $value);
    $value = 'changed';
    is inner($dbh)->{private_x}, 'first', 'the caller\'s scalar is not kept';

    Quord::XSTest::store_attr($dbh, 'private_y', 'through the outer handle');
    is inner($dbh)->{private_y}, 'through the outer handle',
        'the slot given the outer handle writes the inner hash';

    $dbh->{private_z} = 'tied';
    my $held = \inner($dbh)->{private_z};
    ok !tied($$held) && !Internals::SvREADONLY($$held), 'a store through the tie keeps a plain scalar';
};

subtest 'a magical value or key is read once' => sub {
    my (undef, undef, $sth) = Quord::Probe::family();
    for my $key (qw(Warn LongReadLen private_x NUM_OF_PARAMS RowCacheSize foo)) {
        for my $way (qw(method slot)) {
            tie my $value, 'Counted', 5;
            $ways{$way}->($sth, $key, $value);
            is tied($value)->{fetches}, 1, "$way $key: the value is fetched once";
        }
    }
    is inner($sth)->{private_x}, 5, 'the fetched value is stored';
    ok !tied(inner($sth)->{private_x}), 'and not the tie';

    for my $key (qw(private_key Warn foo)) {
        tie my $tied_key, 'Counted', $key;
        Quord::XSTest::store_attr($sth, $tied_key, 1);
        is tied($tied_key)->{fetches}, 1, "a tied key $key is fetched once";
    }
    ok exists inner($sth)->{private_key}, 'and used as its value';
};

subtest 'the STORE trace line' => sub {
    my (undef, $dbh) = Quord::Probe::family();
    my $inner = inner($dbh);
    my ($trace) = traced(3, sub { $dbh->{Warn} = 1 });
    like $trace, qr/^    STORE \Q$inner\E 'Warn' => 1$/m, 'at level 3';
    ($trace) = traced(3, sub { eval { $dbh->{Foo} = 'bar' } });
    like $trace, qr/^    STORE \Q$inner\E 'Foo' => 'bar'$/m, 'also for a store that then fails';
    ($trace) = traced(2, sub { $dbh->{Warn} = 1 });
    unlike $trace, qr/STORE \Q$inner\E/, 'not at level 2';
};

subtest 'usage' => sub {
    my (undef, $dbh) = Quord::Probe::family();
    for my $args ([ inner($dbh) ], [ inner($dbh), 'Warn' ], [ inner($dbh), 'Warn', 1, 2 ]) {
        ok !eval { Quord::_::common::STORE(@$args); 1 }, scalar(@$args) . ' arguments';
        like $@, qr/^Usage: Quord::_::common::STORE\(h, keysv, valuesv\) at /, 'the usage';
    }
    ok !eval { Quord::XSTest::store_attr($dbh); 1 }, 'the slot face checks its arguments too';
};

SKIP: {
    skip 'Test::LeakTrace is not installed (Debian: libtest-leaktrace-perl)', 1 unless eval { require Test::LeakTrace; 1 };
    subtest 'stored attributes do not keep a handle alive' => sub {
        Quord::Probe::family(fields => 1);      # warm up caches that persist
        Test::LeakTrace::no_leaks_ok(sub {
            my ($drh, $dbh, $sth) = Quord::Probe::family();
            $sth->{RootClass} = 'My::Root';
            $sth->{NUM_OF_FIELDS} = 2;
            $sth->{private_x} = [ 1 ];
            $dbh->{RootClass} = 'My::Root';
            $dbh->{private_x} = { a => 1 };
        }, 'statement and database handles with hash entries stored through the tie');
        Test::LeakTrace::no_leaks_ok(sub {
            my $drh = Quord::Probe::fresh_driver();
            $drh->{CachedKids} = { a => 1 };
            $drh->{private_x} = 'x';
        }, 'a driver handle that keeps CachedKids');
    };
}

done_testing;

package Counted;

sub TIESCALAR { my ($class, $value) = @_; return bless { value => $value, fetches => 0 }, $class }
sub FETCH     { my ($self) = @_; $self->{fetches}++; return $self->{value} }
sub STORE     { $_[0]{value} = $_[1] }
