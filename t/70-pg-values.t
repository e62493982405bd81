use strict;
use warnings;

# Quord::Pg's values: text from the server is checked before it is flagged
# as characters, and the driver sizes its arrays from the server's counts,
# never from NUM_OF_PARAMS, which nothing may change once it is set.

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest ();
use QuorPgServer qw(pg_connect pg_server);

use Test::More;
use Quor;

subtest 'text from a SQL_ASCII database is checked before it is flagged' => sub {
    my $dbh = pg_connect(RaiseError => 1);
    my $name = "quor_ascii_$$";
    { local $dbh->{PrintWarn} = 0; $dbh->do("DROP DATABASE IF EXISTS $name") }
    $dbh->do("CREATE DATABASE $name ENCODING 'SQL_ASCII' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0");
    my $server = { %{ pg_server() } };
    $server->{dsn} =~ s/dbname=[^;]*/dbname=$name/;
    delete $server->{schema};
    my $ascii = pg_connect($server, RaiseError => 1);
    # Both ends SQL_ASCII: the server converts and checks nothing.
    $ascii->do(q{SET client_encoding TO 'SQL_ASCII'});
    my ($bad, $good) = $ascii->selectrow_array(q{SELECT chr(255), chr(99) || chr(97) || chr(102) || chr(195) || chr(169)});
    ok !utf8::is_utf8($bad), 'invalid UTF-8 stays bytes';
    is $bad, "\xff", 'exactly the bytes stored';
    ok utf8::is_utf8($good) && $good eq "caf\x{e9}", 'valid UTF-8 is characters';
    $ascii->disconnect;
    $dbh->do("DROP DATABASE $name");
};

subtest 'NUM_OF_PARAMS stays what the server said' => sub {
    my $dbh = pg_connect(RaiseError => 0);
    my $sth = $dbh->prepare('SELECT ?::int + ?::int');
    tie my $tied, 'Storing', $sth;
    ok !eval { $sth->bind_param(1, $tied); 1 }, 'a value whose FETCH stores NUM_OF_PARAMS dies';
    is $sth->{NUM_OF_PARAMS}, 2, 'and the count is unchanged';
    ok !$sth->bind_param(2000, 1), 'a placeholder past the count is refused';
    ok $sth->execute(1, 2), 'the statement runs';
    is_deeply $sth->fetch, [3], 'with its two values';
};

{
    package Storing;
    sub TIESCALAR { return bless { sth => $_[1] }, $_[0] }
    sub FETCH { $_[0]{sth}{NUM_OF_PARAMS} = 4000; return 1 }
}

done_testing;
