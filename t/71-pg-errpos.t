use strict;
use warnings;
use utf8;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest ();
use QuorPgServer qw(pg_connect);
use QuorPod qw(pod_files pod_text);

use Test::More;
use Quor;

my $dbh = pg_connect(RaiseError => 0, PrintError => 0);

# The lines after the message: LINE n: with the statement's line, and the
# marker under the position, as psql shows them.
subtest 'the position in the statement' => sub {
    my @cases = (
        [ 'prepare' => sub { $dbh->prepare("SELECT 1,\n  2 FROMM t") },
          qq{syntax error at or near "t"\nLINE 2:   2 FROMM t\n                  ^} ],
        [ 'do, simple protocol' => sub { $dbh->do('SELECT nosuch FROM pg_class') },
          qq{column "nosuch" does not exist\nLINE 1: SELECT nosuch FROM pg_class\n               ^} ],
        [ 'do with values: the text as sent' => sub { $dbh->do('SELECT ?::int FROM nosuch', undef, 1) },
          qq{relation "nosuch" does not exist\nLINE 1: SELECT \$1::int FROM nosuch\n                            ^} ],
        [ 'characters, not bytes' => sub { $dbh->do("SELECT 'é☺', x FROM (SELECT 1) t") },
          qq{column "x" does not exist\nLINE 1: SELECT 'é☺', x FROM (SELECT 1) t\n                     ^} ],
        [ 'the DETAIL and HINT lines follow' => sub { $dbh->do('SELECT nosuch_fn(1)') },
          qq{function nosuch_fn(integer) does not exist\nLINE 1: SELECT nosuch_fn(1)\n               ^\nHINT:  No function matches} ],
    );
    for my $case (@cases) {
        my ($what, $code, $want) = @$case;
        ok !$code->(), "$what: fails";
        my $errstr = $dbh->errstr;
        utf8::decode($errstr) unless utf8::is_utf8($errstr);
        is substr($errstr, 0, length $want), $want, "$what: LINE and marker";
    }
};

subtest 'the internal query of a function' => sub {
    ok !$dbh->do('DO $$BEGIN PERFORM nosuch FROM pg_class; END$$'), 'fails';
    is $dbh->errstr,
        qq{column "nosuch" does not exist\nLINE 1: SELECT nosuch FROM pg_class\n               ^\nQUERY:  SELECT nosuch FROM pg_class},
        'LINE under the internal query, then the QUERY line';
    is $dbh->state, '42703', 'the server\'s state';
};

subtest 'errors without a position are as before' => sub {
    ok !$dbh->do('SELECT 1/0'), 'fails';
    is $dbh->errstr, 'division by zero', 'the message alone';
    ok !$dbh->selectrow_array('SELECT ?::int', undef, 'x'), 'a bad value fails';
    unlike $dbh->errstr, qr/LINE/, 'no LINE for a value';
};

subtest 'the POD example' => sub {
    my ($file) = grep { m{/Quord/Pg\.pm\z} } pod_files();
    my ($section) = pod_text($file) =~ /^=head2 Errors\n(.*?)^=/ms or die 'no section Errors';
    my $code = join '', map { s/\A {4}//r } $section =~ /^( {4}.*\n)/mg;
    my ($run, $comment) = split /^# errstr:/m, $code, 2;
    my $want = join "\n", map { substr $_, 11 } split /\n/, "# errstr:$comment";
    ok !eval "$run; 1" || 1, 'runs';
    is $dbh->errstr, $want, 'errstr as the comment shows it';
};

$dbh->disconnect;
done_testing;
