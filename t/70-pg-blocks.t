use strict;
use warnings;

# Quord::Pg reads a handle's block as its own struct only when the block
# is one it laid out: misuse from Perl code is refused before any field is
# read or written, with no server involved.  Each case runs in its own
# perl, so a crash fails the case that caused it; under the sanitizer build
# a report ends that perl too.

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest qw(run_scenes);

use Test::More;

my $prelude = q{
    use strict; use warnings; use Quor; no warnings 'once';
    my $drh = Quor->install_driver('Pg');
};

# [ name, code run after the prelude, what it must print ]
my @cases = (
    [ 'imp_data_size changed by the application', q{
        for my $size (\$Quord::Pg::dr::imp_data_size, \$Quord::Pg::db::imp_data_size,
                      \$Quord::Pg::st::imp_data_size) {
            print eval { $$size = 136; 1 } ? "changed\n" : "fixed\n";
        }
    }, "fixed\nfixed\nfixed\n" ],
    [ 'imp_data_size replaced by the application', q{
        *Quord::Pg::db::imp_data_size = \136;
        my $dbh = eval { Quor->connect('quor:Pg:dbname=none', '', '', { PrintError => 0, RaiseError => 1 }) };
        print $dbh ? "connected\n" : "refused\n";
        print $@ =~ /Quord::Pg: a handle's block has 136 bytes/ ? "said why\n" : "said: $@\n";
    }, "refused\nsaid why\n" ],
    [ 'a driver handle given as a statement\'s parent', q{
        my ($sth, $inner) = eval { Quor::_new_sth($drh, {}, undef, 'Quord::Pg::st') };
        if ($inner) {
            eval { Quord::Pg::st::_prepare($inner, 'SELECT 1', 0) };
            print $@ =~ /not under a Quord::Pg database handle/ ? "refused\n" : "said: $@\n";
        } else {
            print "refused\n";
        }
    }, "refused\n" ],
    [ 'another driver\'s handle given to a method', q{
        my $dbh = Quor->connect('quor:SQLite::memory:');
        eval { Quord::Pg::db::FETCH($dbh, 'AutoCommit') };
        print $@ =~ /is not a Quord::Pg database handle/ ? "refused\n" : "said: $@\n";
        my $sth = $dbh->prepare('SELECT 1');
        eval { Quord::Pg::st::fetch($sth) };
        print $@ =~ /is not a Quord::Pg statement handle/ ? "refused\n" : "said: $@\n";
    }, "refused\nrefused\n" ],
);

run_scenes($prelude, @cases);

done_testing;
