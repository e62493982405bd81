use strict;
use warnings;

# Misuse that once wrote outside a block or used a freed one.  Each case
# runs in its own perl, so a crash fails the case that caused it and the
# others still run; under the sanitizer build a report ends that perl too.

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest qw(run_scenes);

use Test::More;

my $prelude = q{
    use strict; use warnings; use Quor; use QuorSQLite qw(mem_dbh);
    my $dbh = mem_dbh();
};

# [ name, code run after the prelude, what it must print ]
my @cases = (
    [ 'NUM_OF_PARAMS raised by the application', q{
        my $s = $dbh->prepare('SELECT ?');
        eval { $s->{NUM_OF_PARAMS} = 1000 };
        print $@ =~ /read-only/ ? "refused\n" : "accepted\n";
        my $ok = eval { $s->execute(('b') x 1000) };
        print $ok ? "ran\n" : "failed\n";
        print $s->{NUM_OF_PARAMS}, "\n";
    }, "refused\nfailed\n1\n" ],
    [ 'NUM_OF_PARAMS lowered below zero', q{
        my $s = $dbh->prepare('SELECT ?, ?');
        eval { $s->{NUM_OF_PARAMS} = -1 };
        $s->execute(1, 2);
        print join(',', @{ $s->fetch }), "\n";
    }, "1,2\n" ],
    [ 'NUM_OF_FIELDS given to a statement without columns', q{
        $dbh->do('CREATE TABLE t (a)');
        my $s = $dbh->prepare('INSERT INTO t VALUES (1)');
        eval { $s->{NUM_OF_FIELDS} = 5 };
        print $@ =~ /read-only/ ? "refused\n" : "accepted\n";
        $s->execute;
        print defined $s->fetch ? "row\n" : "no row\n";
    }, "refused\nno row\n" ],
    [ 'a bind value whose FETCH destroys the statement', q{
        my $s = $dbh->prepare('SELECT ?, ?');
        { package Killer; sub TIESCALAR { bless [ $_[1] ] } sub FETCH { Quor::_inner($_[0][0])->DESTROY; 'x' } }
        tie my $v, 'Killer', $s;
        my $ok = eval { $s->execute($v, 2) };
        print $ok ? "ran\n" : "failed\n";
        print $s->errstr =~ /not prepared/ ? "said why\n" : "said: " . ($s->errstr // $@) . "\n";
    }, "failed\nsaid why\n" ],
    [ 'a bind value whose FETCH disconnects', q{
        $dbh->do('CREATE TABLE t (a)');
        my $s = $dbh->prepare('INSERT INTO t VALUES (?)');
        { package Closer; sub TIESCALAR { bless [ $_[1] ] } sub FETCH { $_[0][0]->disconnect; 1 } }
        tie my $v, 'Closer', $dbh;
        my $ok = eval { $s->execute($v) };
        print $ok ? "ran\n" : "failed\n";
        print $s->errstr =~ /disconnected/ ? "said why\n" : "said: " . ($s->errstr // $@) . "\n";
    }, "failed\nsaid why\n" ],
    [ 'a bind_param value whose FETCH destroys the statement', q{
        my $s = $dbh->prepare('SELECT ?');
        { package Killer2; sub TIESCALAR { bless [ $_[1] ] } sub FETCH { Quor::_inner($_[0][0])->DESTROY; 'x' } }
        tie my $v, 'Killer2', $s;
        my $ok = eval { $s->bind_param(1, $v) };
        print $ok ? "bound\n" : "failed\n";
        print $s->execute ? "ran\n" : "failed\n";
    }, "failed\nfailed\n" ],
    [ 'execute_array with a value whose FETCH destroys the statement', q{
        my $s = $dbh->prepare('SELECT ?');
        { package Killer3; sub TIESCALAR { bless [ $_[1] ] } sub FETCH { Quor::_inner($_[0][0])->DESTROY; 'x' } }
        tie my $v, 'Killer3', $s;
        my $ok = eval { $s->execute_array({}, [ 1, $v, 3 ]) };
        print $ok ? "ran\n" : "failed\n";
    }, "failed\n" ],
    [ 'a hash tied to an outer handle, blessed as a handle', q{
        tie my %h, 'Quor::_tie', $dbh;
        my $x = bless \%h, 'Quor::db';
        $x->ping;
        undef $x;
        untie %h;
        undef $dbh;
        print ref($Quor::lasth), "\n";     # moved on to the parent
    }, "Quor::dr\n" ],
    [ 'a driver handle given as a statement\'s parent', q{
        my $drh = Quor->install_driver('SQLite');
        my ($sth, $inner) = eval { Quor::_new_sth($drh, {}, undef, 'Quord::SQLite::st') };
        print $sth ? "made\n" : "refused\n";
        eval { Quord::SQLite::st::_prepare($inner, 'SELECT 1') } if $inner;
    }, "refused\n" ],
    [ 'a database handle given as a database handle\'s parent', q{
        my ($h) = eval { Quor::_new_dbh($dbh, {}) };
        print $h ? "made\n" : "refused\n";
    }, "refused\n" ],
    [ 'imp_data_size changed by the application', q{
        no warnings 'once';
        for my $size (\$Quord::SQLite::st::imp_data_size, \$Quord::SQLite::db::imp_data_size) {
            print eval { $$size = 136; 1 } ? "changed\n" : "fixed\n";
        }
        my $d = mem_dbh();
        my $s = $d->prepare('SELECT ?');
        $s->execute('x');
        print join(',', @{ $s->fetch }), "\n";
    }, "fixed\nfixed\nx\n" ],
    [ 'imp_data_size replaced by the application', q{
        no warnings 'once';
        *Quord::SQLite::st::imp_data_size = \160;
        *Quord::SQLite::db::imp_data_size = \136;
        print eval { mem_dbh() } ? "connected\n" : "refused\n";
        print eval { $dbh->prepare('SELECT 1') } ? "prepared\n" : "refused\n";
        print $@ =~ /block has 160 bytes/ ? "said why\n" : "said: $@\n";
    }, "refused\nrefused\nsaid why\n" ],
);

run_scenes($prelude, @cases);

done_testing;
