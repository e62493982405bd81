use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest qw(run_perl);
use QuorPod qw(pod_files pod_text module_of);
use QuorPgServer ();
use QuorMariaDBServer ();

use Test::More;
use Cwd ();
use File::Path ();
use File::Temp ();

# Each module's SYNOPSIS, run as written in a fresh perl with warnings on,
# in an empty directory (the examples may create database files).
my %synopsis;
for my $file (pod_files()) {
    my ($section) = pod_text($file) =~ /^=head1 SYNOPSIS\n(.*?)^=head1/ms or next;
    my $code = join '', map { s/^    //r } grep { /^ / || /^\s*$/ } split /^/, $section;
    $synopsis{ module_of($file) } = $code;
}

is_deeply [sort keys %synopsis], [qw(Quor Quor::Install Quor::Profile Quor::Profile::HTML Quor::Test::Driver Quord::Array
                                   Quord::MariaDB Quord::Pg Quord::SQLite)],
    'every documented module has a SYNOPSIS';

# What a SYNOPSIS takes for granted in the folder it runs in: a driver's
# Makefile.PL finds the module it names.
my %files = (
    'Quor::Install' => { 'lib/Quord/Mine.pm' => "package Quord::Mine;\nour \$VERSION = '0.01';\n1;\n" },
);

# The environment a SYNOPSIS needs: Quord::Pg's finds the test server
# through libpq's own variables, Quord::MariaDB's through the SHOP_*
# variables it reads.  Without a server it is skipped, aloud.
my %env = ('Quord::MariaDB' => sub {
    return undef unless eval { require Quord::MariaDB; 1 }
        && ($ENV{QUOR_TEST_MARIADB_DSN} || QuorMariaDBServer::program('mariadbd'));
    my $server = QuorMariaDBServer::mariadb_server();
    return { SHOP_DSN => $server->{dsn}, SHOP_USER => $server->{user}, SHOP_PASSWORD => $server->{password} };
}, 'Quord::Pg' => sub {
    return undef unless eval { require Quord::Pg; 1 }
        && ($ENV{QUOR_TEST_PG_DSN} || QuorPgServer::bindir());
    my $server = QuorPgServer::pg_server();
    my %kw = map { /\A(\w+)=(.*)\z/ ? ($1 => $2) : () } split /[;\s]+/, $server->{dsn};
    return { PGHOST => $kw{host}, PGPORT => $kw{port}, PGDATABASE => $kw{dbname},
             PGUSER => $server->{user} // $kw{user}, PGPASSWORD => $server->{password} // $kw{password} };
});

my $home = Cwd::getcwd();
for my $module (sort keys %synopsis) {
    my $env = $env{$module} ? $env{$module}->() : {};
    SKIP: {
        skip "$module: no database server to run its SYNOPSIS against", 2
            if !$env && ($ENV{CI} // '') ne 'true';
        my %set = map { defined $env->{$_} ? ($_ => $env->{$_}) : () } keys %{ $env // {} };
        local @ENV{ keys %set } = values %set;
        my $dir = File::Temp->newdir;
        chdir $dir or die "$dir: $!";
        for my $path (sort keys %{ $files{$module} // {} }) {
            File::Path::make_path($path =~ s{/[^/]*\z}{}r);
            open my $fh, '>', $path or die "$path: $!";
            print $fh $files{$module}{$path};
            close $fh;
        }
        my $r = run_perl("use strict; use warnings;\n$synopsis{$module}");
        chdir $home or die "$home: $!";
        is $r->{exit}, 0, "$module: the SYNOPSIS runs" or diag $r->{err};
        is $r->{err}, '', "$module: without warnings";
    }
}

done_testing;
