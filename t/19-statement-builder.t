#!perl
# Quor::_new_sth, the compiled statement builder every driver's prepare
# calls: what a new statement handle holds, what it shares with its
# database handle, its place in ChildHandles, and that its record is
# cleared when it goes, by its companion class's DESTROY when the driver
# gives that class one.
use strict;
use warnings;
use lib 't/lib';

use Test::More;
use Tie::Hash ();
use Scalar::Util qw(isweak refaddr);
use Quor;

my $dbh = Quor->connect('quor:SQLite:dbname=:memory:', undef, undef,
    { PrintError => 0, RaiseError => 0, ShowErrorStatement => 1 });
my $db_inner = Quor::_inner($dbh);

subtest 'what a new statement handle holds' => sub {
    my $handler = sub { 0 };
    $dbh->{HandleError} = $handler;
    my ($sth, $inner) = Quor::_new_sth($dbh, { Statement => 'SELECT 1', NAME => ['a'] }, 'mine');
    is ref $sth, 'Quor::st', 'outer handle in the public class';
    is ref $inner, 'Quor::st', 'inner handle too';
    is refaddr(tied %$sth), refaddr($inner), 'the outer hash is tied to the inner one';
    is $inner->{ImplementorClass}, 'Quord::SQLite::st', 'statement class from the database class';
    is refaddr($inner->{Database}), refaddr($dbh), 'Database is the outer database handle';
    ok isweak($inner->{Database}), '... held weakly';
    is_deeply $inner->{NAME}, ['a'], 'attributes given are taken';
    is $db_inner->{Statement}, 'SELECT 1', "the database handle's Statement follows";
    ok $inner->{ShowErrorStatement}, 'ShowErrorStatement passed on';
    ok $sth->{HandleError}, 'HandleError passed on';
    is Quor::_get_imp_data($sth), 'mine', 'the data scalar is kept';
    is refaddr($inner->{Err}), refaddr($db_inner->{Err}), 'error scalars shared with the database handle';
    Quor::set_err($sth, 7, 'seen above');
    is $dbh->err, 7, '... an error on the statement reads through its database handle';
    Quor::set_err($dbh, undef, undef);
    delete $dbh->{HandleError};

    my $one = Quor::_new_sth($dbh, { Statement => 'SELECT 2' });
    is ref $one, 'Quor::st', 'scalar context: the outer handle alone';

    my $err = \my $own;
    my (undef, $alone) = Quor::_new_sth($dbh, { Statement => 'SELECT 3', Err => $err });
    is refaddr($alone->{Err}), refaddr($err), 'an Err given is kept';
};

subtest 'ChildHandles: a slot per live statement, reused' => sub {
    my $live = sub { scalar grep { defined } @{ $dbh->{ChildHandles} } };
    my $before = $live->();
    my $size = @{ $dbh->{ChildHandles} };
    $dbh->prepare('SELECT 1') for 1 .. 20;
    is scalar @{ $dbh->{ChildHandles} }, $size || 1, 'a prepare-and-drop loop reuses one slot';
    my @kept = map { $dbh->prepare("SELECT $_") } 1 .. 3;
    is $live->(), $before + 3, 'three kept statements are three live children';
    is $dbh->{Kids}, $before + 3, 'and the record counts them';
    @kept = ();
    is $live->(), $before, 'gone again';
    is $dbh->{Kids}, $before, 'their records cleared';
};

subtest 'a companion class with a DESTROY of its own clears the record' => sub {
    my $cleared = 0;
    no warnings 'once';
    local *Quord::SQLite::st_mem::DESTROY = sub { $cleared++; Quord::_mem::common::DESTROY(@_) };
    { my $sth = $dbh->prepare('SELECT 1') }
    is $cleared, 1, 'DESTROY defined after statements were built is called';
    is $dbh->{Kids}, 0, 'and the record cleared once';
};

subtest 'refused' => sub {
    my $drh = Quor->install_driver('SQLite');
    my $sth = $dbh->prepare('SELECT 1');
    for my $case (
        [ 'attributes not a hash', sub { Quor::_new_sth($dbh, [1]) },
          qr/^Quor::_new_sth: the attributes must be a hash reference, not ARRAY/ ],
        [ 'under a statement handle', sub { Quor::_new_sth($sth) }, qr/a statement handle can't be a parent/ ],
        [ 'under a driver handle', sub { Quor::_new_sth($drh) },
          qr/a statement handle's parent must be a database handle/ ],
        [ 'not a handle', sub { Quor::_new_sth('abc') }, qr/^_new_sth handle 'abc' is not a Quor handle/ ],
        [ 'no arguments', sub { Quor::_new_sth() }, qr/^Usage: Quor::_new_sth\(dbh/ ],
        # The builder reads these tables while it makes a handle: a tied
        # one would run Perl code against a half-made handle.
        [ 'tables tied', sub { tie my %t, 'Tie::StdHash'; Quor::_handle_tables(\%t, {}) },
          qr/^Quor::_handle_tables: HASH\(0x[0-9a-f]+\) is not a plain hash reference/ ],
        [ 'tables blessed', sub { Quor::_handle_tables({}, bless {}, 'Quor::st') },
          qr/is not a plain hash reference/ ],
    ) {
        my ($name, $code, $error) = @$case;
        my $kids = $dbh->{Kids};
        ok !eval { $code->(); 1 }, "$name: dies";
        like $@, $error, "$name: says why";
        is $dbh->{Kids}, $kids, "$name: nothing left behind";
    }
};

done_testing;
