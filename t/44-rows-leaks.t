use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest ();

use Test::More;
BEGIN {
    eval { require Test::LeakTrace; Test::LeakTrace->import(qw(no_leaks_ok)); 1 }
        or plan skip_all => 'Test::LeakTrace is not installed (Debian: libtest-leaktrace-perl)';
}
use QuorRows qw(xs_sth array_sth perl_sth);

# Rows go through reused scalars: fetching, binding and the failures on
# the way leave no scalar behind.  Each block makes its statement, so the
# array and the bound variables are made and released inside it too.

my @rows = map { [ $_, "name $_", $_ / 4 ] } 1 .. 5;

sub drain { my ($sth, $method) = @_; 1 while $sth->$method; return }

# Warm up: first calls fill method caches and the like, which stay.
for my $method (qw(fetch fetchrow_arrayref fetchrow_array fetchrow)) {
    drain(xs_sth(2), $method);
    drain(array_sth(\@rows), $method);
    drain(array_sth(\@rows, fetchrow => 1), $method);
    drain(scalar perl_sth(st_own => rows => \@rows), $method);
    eval { drain(scalar perl_sth('st_none'), $method) };
}

subtest '100,000 compiled rows into bound columns' => sub {
    no_leaks_ok {
        my $sth = xs_sth(100_000);
        $sth->bind_columns(\my ($id, $amount, $name));
        my $n = 0;
        $n++ while $sth->fetch;
        die "fetched $n rows\n" unless $n == 100_000 && $id == 100_000;
    } 'fetch';
    no_leaks_ok {
        my $sth = xs_sth(1000);
        $sth->bind_col(3, \my $name);
        while (my @row = $sth->fetchrow_array) { }
        my $sth2 = xs_sth(1000);
        while (my $row = $sth2->fetchrow_arrayref) { }
    } 'fetchrow_array and fetchrow_arrayref';
};

subtest 'the base methods over Perl drivers' => sub {
    for my $case ([ 'Quord::Array, fetch', sub { array_sth(\@rows) } ],
                  [ 'Quord::Array, fetchrow', sub { array_sth(\@rows, fetchrow => 1) } ],
                  [ 'an array of its own', sub { my ($sth) = perl_sth(st_own => rows => \@rows); $sth } ]) {
        my ($name, $make) = @$case;
        for my $method (qw(fetch fetchrow_arrayref fetchrow_array fetchrow)) {
            no_leaks_ok {
                my $sth = $make->();
                $sth->bind_col(2, \my $bound);
                drain($sth, $method);
            } "$name, $method";
        }
    }
};

subtest 'failures' => sub {
    no_leaks_ok {
        my ($sth) = perl_sth('st_none');
        eval { $sth->fetch };
        eval { $sth->fetchrow };
    } 'the nesting guard';
    no_leaks_ok {
        my ($sth) = perl_sth('st_fetchrow', rows => [ [ 1, 2 ] ]);
        eval { $sth->fetch };
    } 'a row of the wrong width';
    no_leaks_ok {
        my $sth = xs_sth(2);
        eval { Quord::_::st::_set_fbav($sth, [ 1, 2 ]) };
        eval { Quord::_::st::_set_fbav($sth, { a => 1 }) };
        eval { $sth->bind_col(0, \my $v) };
        eval { $sth->bind_col(1, [ 1 ]) };
        eval { $sth->bind_col(1, \my $w, [ 1 ]) };
        eval { Quord::_::st::bind_columns($sth, undef, \my $x) };
        my $none = xs_sth(2, fields => 0);
        eval { $none->bind_col(1, \my $y) };
        eval { Quord::_::st::_get_fbav($none) };
    } 'refused arrays and bindings';
};

done_testing;
