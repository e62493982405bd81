use strict;
use warnings;

# Quor::Test::Driver itself: its arguments, and that a case that dies
# still leaves no table behind and is reported as a failure.

use File::Spec ();
use File::Temp ();
use Test2::API qw(intercept);
use Test::More;
use Quor;
use Quor::Test::Driver;

my $dir = File::Temp->newdir;
my $file = File::Spec->catfile($dir->dirname, 'suite.db');
my $dsn = "quor:SQLite:dbname=$file";

# [arguments, the error run dies with]
my @refused = (
    [[],                                         qr/\Adsn is required|: dsn is required/],
    [[dsn => 'SQLite:x'],                        qr/is not of the form quor:Driver:/],
    [[dsn => $dsn, lacks => ['blobs']],          qr/unknown capability 'blobs' in lacks \(known: blob, /],
    [[dsn => $dsn, types => { string => 'TEXT' }], qr/unknown type 'string' in types \(known: bigint, /],
    [[dsn => $dsn, password => 'x', lack => []], qr/unknown argument lack /],
);
for my $case (@refused) {
    my ($args, $error) = @$case;
    ok !eval { Quor::Test::Driver->run(@$args); 1 }, 'run refuses ' . Quor::neat(join ' ', map { ref ? '[...]' : $_ } @$args);
    like $@, $error, '... saying why';
}

sub tables {
    my $dbh = Quor->connect($dsn, undef, undef, { RaiseError => 1 });
    return [map { $_->[2] } @{ $dbh->table_info(undef, undef, '%', 'TABLE')->fetchall_arrayref }];
}

# One more case, dying once it has made a table and opened a transaction.
my $made;
Quor::Test::Driver::case('a case that dies' => {}, sub {
    my ($self) = @_;
    my $dbh = $self->connect;
    $made = $self->table($dbh, [id => 'integer']);
    $dbh->begin_work;
    $dbh->do("INSERT INTO $made (id) VALUES (1)");
    die "the case died\n";
});

my $events = intercept {
    Quor::Test::Driver->run(dsn => $dsn, types => { serial => 'INTEGER PRIMARY KEY' });
};
my @subtests = grep { $_->isa('Test2::Event::Subtest') } @$events;
my %pass = map { $_->name => $_->pass } @subtests;
is $pass{'a case that dies'}, 0, 'a case that dies fails';
is scalar(grep { !$pass{$_} } keys %pass), 1, 'and is the only failure';
ok $made, 'after making a table';
is_deeply tables(), [], 'which is dropped, as is every table the suite made';

done_testing;
