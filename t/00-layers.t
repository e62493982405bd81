#!perl
# The core's folders are layers (LAYERS lists them from the bottom up): a
# file may include the headers of its own folder, of the layers below it
# and of include/, never a header of a layer above it.  Drivers see only
# include/.  This reads every #include line, so a change that reaches up a
# layer fails here instead of going unnoticed until the layers are tangled.
use strict;
use warnings;

use FindBin;
use File::Spec ();
use File::Temp ();
use Test::More;

my $top = File::Spec->catdir($FindBin::Bin, File::Spec->updir);

# The folders of LAYERS, bottom first.
sub layers {
    my ($root) = @_;
    open my $fh, '<', "$root/LAYERS" or die "$root/LAYERS: $!";
    return map { /^(\w+)/ ? $1 : () } grep { !/^#/ } <$fh>;
}

sub sources {
    my ($dir) = @_;
    opendir my $dh, $dir or return ();
    return map { "$dir/$_" } sort grep { /\.(?:cpp|h)\z/ } readdir $dh;
}

sub includes {
    my ($file) = @_;
    open my $fh, '<', $file or die "$file: $!";
    return map { /^\s*#\s*include\s+"([^"]+)"/ ? [ $., $1 ] : () } <$fh>;
}

# Every include that breaks the layering under $root, as "file:line: text".
sub violations {
    my ($root) = @_;
    my @layers = layers($root);
    my %rank = map { $layers[$_] => $_ } 0 .. $#layers;
    my %home;       # header name => folder it lives in
    for my $folder ('include', @layers) {
        for my $header (grep { /\.h\z/ } sources("$root/$folder")) {
            my ($name) = $header =~ m{([^/]+)\z};
            $home{$name} = $folder;
        }
    }
    my @found;
    for my $folder (@layers) {
        for my $file (sources("$root/$folder")) {
            for my $inc (includes($file)) {
                my ($line, $name) = @$inc;
                my $where = "$folder/" . ($file =~ m{([^/]+)\z})[0] . ":$line";
                my $home = $home{$name} // next;     # perl's or the system's
                push @found, "$where: $folder includes $home/$name, a layer above it"
                    if $home ne 'include' && $rank{$home} > $rank{$folder};
            }
        }
    }
    for my $driver (glob "$root/drivers/*") {
        for my $file (sources($driver)) {
            for my $inc (includes($file)) {
                my ($line, $name) = @$inc;
                my $home = $home{$name} // next;     # the driver's own headers
                push @found, "$file:$line: a driver includes $home/$name" if $home ne 'include';
            }
        }
    }
    return @found;
}

subtest 'the tree keeps its layers' => sub {
    my @layers = layers($top);
    ok @layers >= 2, 'LAYERS lists the folders';
    for my $dir (grep { -d } glob "$top/*") {
        my ($name) = $dir =~ m{([^/]+)\z};
        next if grep { $_ eq $name } qw(include drivers bench eg t lib blib);
        ok((grep { $_ eq $name } @layers), "$name/ is a layer") if sources($dir);
    }
    is_deeply [ violations($top) ], [], 'no file includes a header of a layer above its own';
};

subtest 'a reach upwards is found' => sub {
    my $root = File::Temp->newdir;
    my %files = (
        'LAYERS'           => "# comment\nlow   the bottom\nhigh  the top\n",
        'include/pub.h'    => "",
        'low/low.h'        => qq{#include "pub.h"\n},
        'low/a.cpp'        => qq{#include "low.h"\n#include "high.h"\n},
        'high/high.h'      => qq{#include "low.h"\n},
        'high/b.cpp'       => qq{#include "perl.h"\n#include "high.h"\n  #  include "low.h"\n},
        'drivers/D/d.cpp'  => qq{#include "pub.h"\n#include "d.h"\n#include "low.h"\n},
    );
    for my $name (sort keys %files) {
        my ($dir) = $name =~ m{\A(.*)/};
        mkdir "$root/" . join('/', (split m{/}, $dir)[0 .. $_]) for 0 .. ($dir ? (split m{/}, $dir) - 1 : -1);
        open my $fh, '>', "$root/$name" or die "$root/$name: $!";
        print $fh $files{$name};
    }
    is_deeply [ violations("$root") ], [
        'low/a.cpp:2: low includes high/high.h, a layer above it',
        "$root/drivers/D/d.cpp:3: a driver includes low/low.h",
    ], 'an include of a higher layer, and of the core by a driver';
};

done_testing;
