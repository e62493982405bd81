use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest qw(run_perl hostile_values);

use Test::More;

use Quor;
use Quord::XSTest;

# Every Perl-callable function, handed every awkward value: the process must
# survive, a call either returns a sane result or dies with the fixture's
# own death (an overload or FETCH that dies), and a wrong argument count is
# refused with the exact usage message before any argument is looked at.
# The sanitizer build runs this file too.

my @values = hostile_values();
my $FIXTURE_DEATH = qr/\A(?:stringified|fetched)\n\z/;

sub is_text { defined $_[0] && !ref $_[0] }
sub is_hash { defined $_[0] && $_[0] =~ /\A-\d+\z/ && $_[0] >= -2147483647 && $_[0] <= -1073741824 }
sub is_flag { defined $_[0] && ($_[0] eq '0' || $_[0] eq '1') }
sub is_answers {
    my ($r) = @_;
    return @$r == 3 && !grep { defined && $_ ne '1' && $_ ne '' } @$r;
}

my @good = (95, 160, 3, 136, 136, 160, 144);

# [ face, call given a reference to the value, check of a result, other
#   acceptable death ]
my @faces = (
    [ 'Quor::neat(v)',          sub { Quor::neat(${ $_[0] }) },                     \&is_text ],
    [ 'Quor::neat(s, v)',       sub { Quor::neat('abcdefghij', ${ $_[0] }) },       \&is_text ],
    [ 'Quor::neat(v, v)',       sub { Quor::neat(${ $_[0] }, ${ $_[0] }) },         \&is_text ],
    [ 'Quor::hash(v)',          sub { Quor::hash(${ $_[0] }) },                     \&is_hash ],
    [ 'Quor::hash(k, v)',       sub { Quor::hash('key', ${ $_[0] }) },              \&is_hash ],
    [ 'Quor::looks_like_number(v, v, v)',
      sub { [ Quor::looks_like_number(${ $_[0] }, ${ $_[0] }, ${ $_[0] }) ] },     \&is_answers ],
    [ 'XSTest::neat(v)',        sub { Quord::XSTest::neat(${ $_[0] }) },            \&is_text ],
    [ 'XSTest::neat(s, v)',     sub { Quord::XSTest::neat('abcdefghij', ${ $_[0] }) }, \&is_text ],
    [ 'XSTest::hash(v, v)',     sub { Quord::XSTest::hash(${ $_[0] }, ${ $_[0] }) }, \&is_hash ],
    [ 'XSTest::sql_type_is_nonnumeric(v)',
      sub { Quord::XSTest::sql_type_is_nonnumeric(${ $_[0] }) },                   \&is_flag ],
    [ 'XSTest::sql_type_name(v)',
      sub { Quord::XSTest::sql_type_name(${ $_[0] }) },                            sub { !defined $_[0] || $_[0] =~ /\A[A-Z_]+\z/ } ],
    [ 'XSTest::verify(v, ...)', sub { Quord::XSTest::verify(${ $_[0] }, @good) },   sub { $_[0] } ],
    [ 'XSTest::verify(n, v, ...)',
      sub { Quord::XSTest::verify('n', ${ $_[0] }, @good[1 .. 6]) },               sub { 0 },
      qr/\AQuor\/Quord driver interface mismatch: Quor has interface 95\.3 \(state record of 160 bytes\), Quord n was built for an incompatible Quor with interface -?\d+\.3 / ],
    [ 'XSTest::verify(n, ..., v)',
      sub { Quord::XSTest::verify('n', @good[0 .. 5], ${ $_[0] }) },               sub { 0 },
      qr/\AQuor\/Quord internal structure mismatch \(dr:136\/136, db:136\/136, st:160\/160, fd:-?\d+\/144\), / ],
);

{
    no warnings;
    local $SIG{__WARN__} = sub { };
    for my $face (@faces) {
        my ($fname, $call, $check, $other_death) = @$face;
        subtest $fname => sub {
            for my $value (@values) {
                my ($vname, $ref) = @$value;
                my $result;
                if (eval { $result = $call->($ref); 1 }) {
                    ok $check->($result), $vname;
                } else {
                    my $death = $@;
                    ok $death =~ $FIXTURE_DEATH || ($other_death && $death =~ $other_death), "$vname: dies cleanly"
                        or diag substr($death, 0, 200);
                }
            }
        };
    }
}

# Arguments that only exist in a call: the glob itself rather than a copy,
# and the magical lvalues perl passes for substr, vec, pos, $#array and a
# hash element that does not exist yet.
subtest 'lvalues and the real glob' => sub {
    my $text = "abcdef\x{263A}";
    my $bytes = "abc\0\xFF";
    my @array = (1 .. 3);
    my %hash;
    my @args = (
        [ '*STDOUT',      sub { $_[0]->(*STDOUT) } ],
        [ 'substr',       sub { $_[0]->(substr($text, 2, 3)) } ],
        [ 'substr beyond the end', sub { no warnings; $_[0]->(substr($text, 100, 3)) } ],
        [ 'vec',          sub { $_[0]->(vec($bytes, 3, 8)) } ],
        [ 'pos',          sub { $_[0]->(pos($text)) } ],
        [ '$#array',      sub { $_[0]->($#array) } ],
        [ 'missing hash element', sub { $_[0]->($hash{missing}) } ],
    );
    my @functions = (
        [ 'Quor::neat',              \&Quor::neat,              \&is_text ],
        [ 'Quor::hash',              \&Quor::hash,              \&is_hash ],
        [ 'Quor::looks_like_number', sub { [ Quor::looks_like_number($_[0], $_[0], $_[0]) ] }, \&is_answers ],
        [ 'XSTest::neat',            \&Quord::XSTest::neat,     \&is_text ],
        [ 'XSTest::hash',            \&Quord::XSTest::hash,     \&is_hash ],
        [ 'XSTest::sql_type_is_nonnumeric', \&Quord::XSTest::sql_type_is_nonnumeric, \&is_flag ],
    );
    no warnings;
    local $SIG{__WARN__} = sub { };
    for my $function (@functions) {
        my ($fname, $f, $check) = @$function;
        for my $arg (@args) {
            my $result = eval { $arg->[1]->($f) };
            ok !$@ && $check->($result), "$fname($arg->[0])" or diag $@;
        }
    }
    ok !exists $hash{missing}, 'reading a missing element did not create it';
};

# [ function, argument counts that are wrong, usage message ]
my @usage = (
    [ \&Quor::neat,                           [ 0, 3, 4 ],    'Quor::neat(sv, maxlen=0)' ],
    [ \&Quor::hash,                           [ 0, 3 ],       'Quor::hash(key, i=0)' ],
    [ \&Quord::XSTest::start,                 [ 1 ],          'Quord::XSTest::start()' ],
    [ \&Quord::XSTest::sizes,                 [ 1 ],          'Quord::XSTest::sizes()' ],
    [ \&Quord::XSTest::neat,                  [ 0, 3 ],       'Quord::XSTest::neat(sv, maxlen=0)' ],
    [ \&Quord::XSTest::neat_null,             [ 1 ],          'Quord::XSTest::neat_null()' ],
    [ \&Quord::XSTest::hash,                  [ 0, 3 ],       'Quord::XSTest::hash(key, i=0)' ],
    [ \&Quord::XSTest::sql_type_is_nonnumeric, [ 0, 2 ],      'Quord::XSTest::sql_type_is_nonnumeric(sql_type)' ],
    [ \&Quord::XSTest::verify,                [ 0, 7, 9 ],
      'Quord::XSTest::verify(name, api_major, state_size, api_minor, dr, db, st, fd)' ],
    [ \&Quord::XSTest::sql_type_name,         [ 0, 2 ],      'Quord::XSTest::sql_type_name(sql_type)' ],
    [ \&Quord::XSTest::record,                [ 0, 2 ],       'Quord::XSTest::record(h)' ],
    [ \&Quord::XSTest::poke,                  [ 0, 2, 4 ],    'Quord::XSTest::poke(h, field, value)' ],
    [ \&Quord::XSTest::active_on,             [ 0, 2 ],       'Quord::XSTest::active_on(h)' ],
    [ \&Quord::XSTest::active_off,            [ 0, 2 ],       'Quord::XSTest::active_off(h)' ],
    map({ [ Quor->can($_), [ 1, 2 ], "$_()" ] }
        qw(SQL_ALL_TYPES SQL_CHAR SQL_NUMERIC SQL_DECIMAL SQL_INTEGER SQL_SMALLINT SQL_FLOAT
           SQL_REAL SQL_DOUBLE SQL_DATE SQL_TIME SQL_TIMESTAMP SQL_VARCHAR SQL_LONGVARCHAR
           SQL_BINARY SQL_VARBINARY SQL_LONGVARBINARY SQL_BIGINT SQL_TINYINT constant)),
);

subtest 'wrong argument counts are refused before the arguments are read' => sub {
    for my $case (@usage) {
        my ($f, $counts, $usage) = @$case;
        for my $count (@$counts) {
            # The same scalar, aliased (list repetition copies nothing), in
            # every position.
            my @refused = map { $_->[0] } grep {
                my $ref = $_->[1];
                eval { $f->((${$ref}) x $count); 1 } || $@ !~ /\AUsage: \Q$usage\E at /;
            } $count ? @values : [ 'no arguments', \undef ];
            is_deeply \@refused, [], "$usage with $count arguments";
        }
    }
};

{
    package BadInput::Meddler;
    sub TIESCALAR { my ($class, $victim, $value) = @_; return bless { victim => $victim, value => $value }, $class }
    sub FETCH     { undef ${ $_[0]{victim} }; ${ $_[0]{victim} } = 'replaced'; return $_[0]{value} }
}

# A read that runs Perl code (a FETCH) can free the buffer of another
# argument: a pointer into it taken before that read would dangle.  Under
# the sanitizer build such a read is fatal; here any value is acceptable as
# long as it is the old one or the new one.
subtest 'an argument changed by reading another' => sub {
    my $old = 'h' x 60;
    my $victim = $old . '!';          # a buffer of its own, which FETCH frees

    tie my $i, 'BadInput::Meddler', \$victim, 1;
    my $h = Quor::hash($victim, $i);
    ok $h == Quor::hash('replaced') || $h == Quor::hash("$old!"), 'Quor::hash with a meddling second argument';

    $victim = $old . '!';
    my $saved = $Quor::neat_maxlen;
    tie $Quor::neat_maxlen, 'BadInput::Meddler', \$victim, 20;
    my $r = Quor::neat($victim);
    untie $Quor::neat_maxlen;
    $Quor::neat_maxlen = $saved;
    ok $r eq "'replaced'" || $r eq "'" . ('h' x 15) . "...'", 'Quor::neat with a meddling $Quor::neat_maxlen'
        or diag $r;
    is Quor::neat('x' x 500), "'" . ('x' x 395) . "...'", 'the bound is back to 400';
};

# The handle faces dump what they refuse to stderr; they run in a child whose
# stderr is captured, and which reports each call on a line of its own.
subtest 'handle faces refuse every value that is not a handle' => sub {
    my $r = run_perl(<<'CODE');
use strict;
use QuorTest qw(hostile_values);
use Quord::XSTest;
no warnings;
$SIG{__WARN__} = sub { };
my @faces = (
    [ 'record(v)',       sub { Quord::XSTest::record(${ $_[0] }) } ],
    [ 'poke(v, f, 1)',   sub { Quord::XSTest::poke(${ $_[0] }, 'flags', 1) } ],
    [ 'poke(v, v, v)',   sub { Quord::XSTest::poke(${ $_[0] }, ${ $_[0] }, ${ $_[0] }) } ],
    [ 'active_on(v)',    sub { Quord::XSTest::active_on(${ $_[0] }) } ],
    [ 'active_off(v)',   sub { Quord::XSTest::active_off(${ $_[0] }) } ],
);
for my $value (hostile_values()) {
    for my $face (@faces) {
        my $outcome = eval { $face->[1]->($value->[1]); 1 } ? 'returned' : 'died: ' . substr($@, 0, 60);
        $outcome =~ s/\n.*//s;
        print "$face->[0]\t$value->[0]\t$outcome\n";
    }
}
print "done\n";
CODE
    is $r->{exit}, 0, 'the child survives' or diag substr($r->{err}, -4000);
    like $r->{out}, qr/^done$/m, 'and reaches the end';
    my @lines = grep { !/^done$/ } split /\n/, $r->{out};
    is scalar(@lines), 5 * @values, 'one outcome per call';
    my @wrong = grep {
        !/\tdied: (?:Invalid Quor handle |quorh_getcom handle '|stringified|fetched)/
    } @lines;
    is_deeply \@wrong, [], 'each call is refused as not a handle';
};

done_testing;
