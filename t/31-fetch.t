use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest qw(traced);

use Test::More;
use Scalar::Util qw(refaddr);

use Quor;
use Quord::XSTest;
use Quord::Probe;

# Attribute fetch: values computed from the record, the few that are then
# cached in the inner hash, keys looked up in the hash, and the refusal of
# upper-case names found nowhere.  The fetch_attr slot and the base FETCH
# called directly reach the fetch itself; a read through the tie may be
# served by the dispatcher from the hash first.

sub inner { return Quor::_inner($_[0]) }
sub poke  { Quord::XSTest::poke(@_) }

my %ways = (
    slot   => sub { my ($h, $k) = @_; return Quord::XSTest::fetch_attr($h, $k) },
    base   => sub { my ($h, $k) = @_; return Quord::_::common::FETCH(inner($h), $k) },
    method => sub { my ($h, $k) = @_; return $h->FETCH($k) },
);
my @ways = sort keys %ways;

sub fetch_error {
    my ($way, $h, $key) = @_;
    return eval { $ways{$way}->($h, $key); 1 } ? undef : $@;
}

sub shown {
    my ($way, $h) = @_;
    return $way eq 'slot' ? "$h" : "" . inner($h);
}

subtest 'CleanName: computed once, then served from the hash' => sub {
    for my $n (3, 0) {
        my (undef, undef, $sth) = Quord::Probe::family(fields => $n);
        my $inner = inner($sth);
        my ($trace, $names) = traced(3, sub { Quord::XSTest::fetch_attr($sth, 'CleanName') });
        is_deeply $names, [ ('foo') x $n ], "$n fields: an array of $n names";
        like $trace, qr/^    FETCH \Q$sth\E 'CleanName' = ARRAY\(0x[0-9a-f]+\) \(cached\)$/m,
            'the trace line says it was cached';
        is refaddr($inner->{CleanName}), refaddr($names), 'the hash holds that same array';
        is refaddr($sth->{CleanName}), refaddr($names), 'and a read through the tie returns it';
    }
};

subtest 'NUM_OF_FIELDS is cached only when positive; NUM_OF_PARAMS always' => sub {
    my (undef, undef, $sth) = Quord::Probe::family();
    my $inner = inner($sth);
    my ($trace, $n) = traced(3, sub { Quord::XSTest::fetch_attr($sth, 'NUM_OF_FIELDS') });
    is $n, 0, 'no fields yet: 0';
    ok !exists $inner->{NUM_OF_FIELDS}, 'not cached';
    like $trace, qr/^    FETCH \Q$sth\E 'NUM_OF_FIELDS' = 0$/m, 'the trace line has no (cached)';
    poke($sth, NUM_OF_FIELDS => 4);
    ($trace, $n) = traced(3, sub { Quord::XSTest::fetch_attr($sth, 'NUM_OF_FIELDS') });
    is $n, 4, 'set in the record: 4';
    is $inner->{NUM_OF_FIELDS}, 4, 'now cached';
    like $trace, qr/'NUM_OF_FIELDS' = 4 \(cached\)$/m, 'and traced as such';

    for my $params (0, 2) {
        poke($sth, NUM_OF_PARAMS => $params);
        is Quord::XSTest::fetch_attr($sth, 'NUM_OF_PARAMS'), $params, "NUM_OF_PARAMS $params";
        is $inner->{NUM_OF_PARAMS}, $params, 'cached, also when 0';
    }
};

subtest 'statement-only keys on a database handle are looked up, not computed' => sub {
    my (undef, $dbh) = Quord::Probe::family();
    for my $key (qw(NUM_OF_FIELDS NUM_OF_PARAMS CleanName RowsInCache)) {
        for my $way (@ways) {
            is fetch_error($way, $dbh, $key) =~ s/ at .*//sr,
                sprintf("Can't get %s->{%s}: unrecognised attribute", shown($way, $dbh), $key), "$way $key";
        }
        inner($dbh)->{$key} = "kept $key";
        is Quord::XSTest::fetch_attr($dbh, $key), "kept $key", 'found when the hash has it';
    }
};

subtest 'values that are always undef' => sub {
    my ($drh, $dbh, $sth) = Quord::Probe::family();
    for my $h ($drh, $dbh, $sth) {
        $h->{RowCacheSize} = 10;
        is Quord::XSTest::fetch_attr($h, 'RowCacheSize'), undef, 'RowCacheSize on ' . ref($h) . ', also after a store';
    }
    is Quord::XSTest::fetch_attr($sth, 'RowsInCache'), undef, 'RowsInCache on a statement';
};

subtest 'Kids and ActiveKids' => sub {
    my $drh = Quord::Probe::fresh_driver();
    my $db1 = $drh->connect('', undef, undef, { probe_active => 1 });
    my $db2 = $drh->connect('');
    is $drh->{Kids}, 2, 'two database handles';
    is $drh->{ActiveKids}, 1, 'one of them active';
    my $sth = $db2->prepare('x');
    $sth->execute;
    is_deeply [ map { Quord::XSTest::fetch_attr($_, 'Kids'), $_->{ActiveKids} } $db1, $db2, $sth ],
        [ 0, 0, 1, 1, 0, 0 ], 'on each database and statement handle';
    undef $sth;
    is $db2->{Kids}, 0, 'a statement gone is no longer counted';
    undef $db1;
    is_deeply [ $drh->{Kids}, $drh->{ActiveKids} ], [ 1, 0 ], 'nor a database handle';
};

subtest 'LongReadLen' => sub {
    my $drh = Quord::Probe::fresh_driver();
    is $drh->{LongReadLen}, 80, 'a new driver handle: 80';
    $drh->{LongReadLen} = 1000;
    my $dbh = $drh->connect('');
    my $sth = $dbh->prepare('x');
    is_deeply [ $dbh->{LongReadLen}, $sth->{LongReadLen} ], [ 1000, 1000 ], 'children inherit it';
    $dbh->{LongReadLen} = 2147483647;
    is Quord::XSTest::fetch_attr($dbh, 'LongReadLen'), 2147483647, 'the largest value';
    poke($dbh, LongReadLen => 4294967295);
    is Quord::XSTest::fetch_attr($dbh, 'LongReadLen'), 4294967295, 'the field is read as unsigned';
};

subtest 'flags come from the record, never from the hash' => sub {
    my %bit = (Active => 0x04, Warn => 0x10, CompatMode => 0x20, InactiveDestroy => 0x08,
               ChopBlanks => 0x40, LongTruncOk => 0x400, RaiseError => 0x80, PrintError => 0x100,
               MultiThread => 0x800);
    my ($drh, $dbh, $sth) = Quord::Probe::family();
    for my $h ($drh, $dbh, $sth) {
        my $flags = Quord::XSTest::record($h)->{flags};
        for my $name (sort keys %bit) {
            inner($h)->{$name} = 'from the hash';
            for my $on (1, 0) {
                poke($h, flags => $on ? $flags | $bit{$name} : $flags & ~$bit{$name});
                for my $way (qw(slot base)) {
                    my $value = $ways{$way}->($h, $name);
                    ok defined $value && $value eq ($on ? '1' : ''), "$way $name " . ($on ? 'set' : 'clear')
                        . ' on ' . ref $h;
                }
            }
            delete inner($h)->{$name};
            poke($h, flags => $flags);
        }
    }
};

subtest 'CachedKids' => sub {
    my ($drh, $dbh) = Quord::Probe::family();
    for my $h ($drh, $dbh) {
        is Quord::XSTest::fetch_attr($h, 'CachedKids'), undef, 'undef before a store on ' . ref $h;
        my $kids = {};
        $h->{CachedKids} = $kids;
        my $got = Quord::XSTest::fetch_attr($h, 'CachedKids');
        is refaddr($got), refaddr($kids), 'a reference to the hash stored';
        $h->{CachedKids} = undef;
    }
};

subtest 'keys looked up in the hash' => sub {
    my ($drh, $dbh, $sth) = Quord::Probe::family();
    for my $h ($drh, $dbh, $sth) {
        for my $way (@ways) {
            is fetch_error($way, $h, 'Foo') =~ s/ at .*//sr,
                sprintf("Can't get %s->{Foo}: unrecognised attribute", shown($way, $h)),
                "$way: an absent upper-case key dies on " . ref $h;
            is $ways{$way}->($h, 'foo'), undef, "$way: an absent lower-case key is undef";
        }
        is fetch_error('slot', $h, "Warn\0x") =~ s/ at .*//sr,
            sprintf("Can't get %s->{%s}: unrecognised attribute", $h, "Warn\0x"), 'the whole key is the name';
        is Quord::XSTest::fetch_attr($h, "\x{394}elta"), undef, 'a non-ASCII capital is not upper case';

        my $value = [ 'kept' ];
        inner($h)->{Foo} = $value;
        inner($h)->{lower} = 'low';
        for (1 .. 3) {
            is refaddr(Quord::XSTest::fetch_attr($h, 'Foo')), refaddr($value), 'a present key returns its value';
        }
        is refaddr(inner($h)->{Foo}), refaddr($value), 'and the entry stays intact';
        is Quord::XSTest::fetch_attr($h, 'lower'), 'low', 'whatever its case';
    }
};

subtest 'AutoCommit is the driver\'s to answer' => sub {
    my ($drh, $dbh, $sth) = Quord::Probe::family();
    for my $h ($drh, $dbh) {
        inner($h)->{AutoCommit} = 1;
        for my $way (qw(slot base)) {    # through the dispatcher the entry itself answers first
            is fetch_error($way, $h, 'AutoCommit') =~ s/ at .*//sr,
                'Quord driver has not implemented the AutoCommit attribute', "$way on " . ref($h) . ', even with an entry';
        }
    }
    is fetch_error('slot', $sth, 'AutoCommit') =~ s/ at .*//sr,
        sprintf("Can't get %s->{AutoCommit}: unrecognised attribute", $sth), 'a statement has no such attribute';
};

subtest 'the FETCH trace line' => sub {
    my (undef, $dbh) = Quord::Probe::family();
    my ($trace) = traced(3, sub { Quord::XSTest::fetch_attr($dbh, 'Warn') });
    like $trace, qr/^    FETCH \Q$dbh\E 'Warn' = 1$/m, 'at level 3';
    ($trace) = traced(3, sub { eval { Quord::XSTest::fetch_attr($dbh, 'Foo') } });
    unlike $trace, qr/FETCH \Q$dbh\E 'Foo'/, 'none for a fetch that fails';
    ($trace) = traced(2, sub { Quord::XSTest::fetch_attr($dbh, 'Warn') });
    is $trace =~ /FETCH \Q$dbh\E/ ? 1 : 0, 0, 'none at level 2';
};

subtest 'a magical key is read once' => sub {
    my (undef, undef, $sth) = Quord::Probe::family(fields => 2);
    for my $key (qw(CleanName Warn private_absent Absent)) {
        tie my $tied_key, 'Counted', $key;
        eval { Quord::XSTest::fetch_attr($sth, $tied_key) };
        is tied($tied_key)->{fetches}, 1, "$key: fetched once";
    }
    ok exists inner($sth)->{CleanName}, 'and the value is cached under it';
};

subtest 'usage' => sub {
    my (undef, $dbh) = Quord::Probe::family();
    for my $args ([ inner($dbh) ], [ inner($dbh), 'Warn', 1 ]) {
        ok !eval { Quord::_::common::FETCH(@$args); 1 }, scalar(@$args) . ' arguments';
        like $@, qr/^Usage: Quord::_::common::FETCH\(h, keysv\) at /, 'the usage';
    }
};

SKIP: {
    skip 'Test::LeakTrace is not installed (Debian: libtest-leaktrace-perl)', 1 unless eval { require Test::LeakTrace; 1 };
    Quord::Probe::family(fields => 1);      # warm up caches that persist
    Test::LeakTrace::no_leaks_ok(sub {
        my (undef, undef, $sth) = Quord::Probe::family(fields => 2);
        my @values = map { Quord::XSTest::fetch_attr($sth, $_) } qw(CleanName NUM_OF_FIELDS NUM_OF_PARAMS Warn Statement);
        my $again = $sth->{CleanName};
    }, 'computed, cached and looked-up values are all released with the handle');
}

done_testing;

package Counted;

sub TIESCALAR { my ($class, $value) = @_; return bless { value => $value, fetches => 0 }, $class }
sub FETCH     { my ($self) = @_; $self->{fetches}++; return $self->{value} }
sub STORE     { $_[0]{value} = $_[1] }
