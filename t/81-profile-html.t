use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorSQLite qw(mem_dbh);

use Compress::Zlib ();
use File::Spec ();
use File::Temp ();
use POSIX ();
use Test::More;
use Quor;
use Quor::Profile ();
use Quor::Profile::HTML ();

# profile_report to a name ending in .html: one page, bars of total time,
# figures on hover, nothing fetched, every statement text escaped.  The
# page is checked as text, and as headless Chromium renders it: the rows
# its DOM holds and the bars its picture shows.

my $tmp = File::Temp->newdir;

# Entries as profile_data gives them; statement texts that would break a
# page that did not escape them.
my @hostile = (
    [ 'SELECT 1 FROM t WHERE a = \'</li><script>alert(1)</script>\'', 'execute', 40, 9_000_000 ],
    [ qq{UPDATE "t" SET b = 'x & y' WHERE c <> 1\n  AND d = "q"}, 'do', 3, 2_500_000 ],
    [ "INSERT INTO t VALUES (\x{263a}, '\x07')", 'execute', 1000, 30_000_000 ],
    [ '', 'connect', 1, 500_000 ],
);
my @data = map {
    my ($statement, $method, $count, $total) = @$_;
    { statement => $statement, method => $method, count => $count, total_ns => $total,
      min_ns => int($total / $count / 2), max_ns => int($total / $count * 3), rows => $count * 2 }
} @hostile;

subtest 'the page, as text' => sub {
    my $page = Quor::Profile::HTML->page(\@data);
    like $page, qr/\A<!DOCTYPE html>\n/, 'an HTML document';
    unlike $page, qr/<script|<link|<img|\bsrc=|\bhref=|url\(|\@import|https?:/i, 'nothing that loads or runs anything';
    like $page, qr/Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'"/,
        'and a policy that forbids every fetch';
    unlike $page, qr/<\/li><script>|x & y|"q"|\x07/, 'no statement text raw';
    like $page, qr/&lt;\/li&gt;&lt;script&gt;alert\(1\)&lt;\/script&gt;/, 'markup in a statement is escaped';
    like $page, qr/x &amp; y/, 'an ampersand too';
    like $page, qr/\x{263a}/, 'characters stay characters';

    my @rows = $page =~ /<li class="entry" [^>]*data-rank="(\d+)" data-count="(\d+)" data-total-ns="(\d+)"/g;
    my @ranks = @rows[grep { $_ % 3 == 0 } 0 .. $#rows];
    my @totals = @rows[grep { $_ % 3 == 2 } 0 .. $#rows];
    is_deeply \@ranks, [1 .. 4], 'one row per entry';
    is_deeply \@totals, [30_000_000, 9_000_000, 2_500_000, 500_000], 'largest total first';
    my @widths = $page =~ /class="bar" style="width: ([\d.]+)%"/g;
    is_deeply \@widths, ['100.00', '30.00', '8.33', '1.67'], 'bars in proportion, the largest full width';
    like $page, qr/<dt>count<\/dt><dd>1000<\/dd><dt>mean<\/dt><dd>30\.0 us<\/dd><dt>min<\/dt><dd>15\.0 us<\/dd><dt>max<\/dt><dd>90\.0 us<\/dd><dt>rows<\/dt><dd>2000<\/dd>/,
        'count, mean, min, max and rows in the hover box';
    like $page, qr/title="execute INSERT[^"]*&#39;\x{fffd}&#39;\)\ntotal: 0\.030000 s\nshare: 71\.4%\ncount: 1000\nmean: 30\.0 us/,
        'and in the title, the control character shown as a replacement character';

    my $empty = Quor::Profile::HTML->page([]);
    like $empty, qr/<li class="empty">Nothing was profiled\.<\/li>/, 'an empty profile says so';
};

subtest 'profile_report writes it for a name ending in .html' => sub {
    my $dbh = mem_dbh(RaiseError => 1, Profile => 1);
    $dbh->do('CREATE TABLE t (a INTEGER, b TEXT)');
    $dbh->do('INSERT INTO t VALUES (?, ?)', undef, $_, "<$_>") for 1 .. 50;
    $dbh->selectall_arrayref('SELECT a, b FROM t WHERE b <> ?', undef, '</html>');
    my $file = "$tmp/report.html";
    my $returned = $dbh->profile_report($file);
    open my $fh, '<:raw', $file or die "$file: $!";
    my $written = do { local $/; <$fh> };
    is $written, $returned, 'the page is written and returned';
    like $written, qr/<span class="method">do<\/span> <span class="statement">INSERT INTO t VALUES \(\?, \?\)<\/span>/,
        'with the statements run';
    is scalar(() = $written =~ /<li class="entry"/g), scalar @{ $dbh->profile_data }, 'one row per entry';
    like $dbh->profile_report("$tmp/report.txt"), qr/\AQuor profile: /, 'another name still gets the table';
};

# Chromium, run with a time limit in a process group of its own that is
# killed whatever happens; its profile in a temporary folder.
my ($chromium) = grep { -x } map { File::Spec->catfile($_, 'chromium') } File::Spec->path, '/usr/bin';

sub chromium {
    my (@args) = @_;
    my $out = File::Temp->new(DIR => $tmp);
    my $profile = File::Temp->newdir(DIR => $tmp);
    my $pid = fork // die "fork: $!";
    if (!$pid) {
        POSIX::setpgid(0, 0);
        # A sanitizer runtime preloaded for the tests is no business of
        # the browser's.
        delete @ENV{qw(LD_PRELOAD ASAN_OPTIONS UBSAN_OPTIONS)};
        open STDIN, '<', File::Spec->devnull;
        open STDOUT, '>', $out->filename;
        open STDERR, '>', File::Spec->devnull;
        { exec $chromium, '--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
            '--disable-extensions', '--disable-background-networking', "--user-data-dir=$profile", @args }
        POSIX::_exit(127);
    }
    my $status;
    eval {
        local $SIG{ALRM} = sub { die "timeout\n" };
        alarm 90;
        waitpid $pid, 0;
        $status = $?;
        alarm 0;
        1;
    } or do { kill 'KILL', -$pid; waitpid $pid, 0; $status = -1 };
    kill 'KILL', -$pid;     # what it left running
    open my $fh, '<:raw', $out->filename or die $!;
    return ($status, do { local $/; <$fh> });
}

# The pixels of a PNG as Chromium writes it: 8 bits a channel, RGB or RGBA,
# not interlaced.  Returns (width, height, channels, bytes of the rows).
sub png_pixels {
    my ($png) = @_;
    substr($png, 0, 8) eq "\x89PNG\r\n\x1a\n" or die 'not a PNG';
    my ($pos, $idat, $w, $h, $type) = (8, '');
    while ($pos < length $png) {
        my ($len, $kind) = unpack 'N a4', substr($png, $pos, 8);
        my $body = substr($png, $pos + 8, $len);
        ($w, $h, my $depth, $type, my $interlace) = unpack 'N N C C x x C', $body if $kind eq 'IHDR';
        $idat .= $body if $kind eq 'IDAT';
        $pos += 12 + $len;
    }
    my $channels = { 2 => 3, 6 => 4 }->{$type} or die "PNG colour type $type";
    my $raw = Compress::Zlib::uncompress($idat) // die 'bad PNG data';
    my $stride = $w * $channels;
    my ($prev, $pixels) = ("\0" x $stride, '');
    for my $y (0 .. $h - 1) {
        my $filter = ord substr($raw, $y * ($stride + 1), 1);
        my @line = unpack 'C*', substr($raw, $y * ($stride + 1) + 1, $stride);
        my @up = unpack 'C*', $prev;
        for my $i (0 .. $#line) {
            my $a = $i >= $channels ? $line[$i - $channels] : 0;
            my $b = $up[$i];
            my $c = $i >= $channels ? $up[$i - $channels] : 0;
            my $add = $filter == 0 ? 0 : $filter == 1 ? $a : $filter == 2 ? $b : $filter == 3 ? int(($a + $b) / 2)
                : do {
                    my $p = $a + $b - $c;
                    my ($pa, $pb, $pc) = (abs($p - $a), abs($p - $b), abs($p - $c));
                    $pa <= $pb && $pa <= $pc ? $a : $pb <= $pc ? $b : $c;
                };
            $line[$i] = ($line[$i] + $add) & 0xff;
        }
        $prev = pack 'C*', @line;
        $pixels .= $prev;
    }
    return ($w, $h, $channels, $pixels);
}

subtest 'rendered by headless Chromium' => sub {
    plan skip_all => 'Chromium is not installed (Debian: chromium)' unless $chromium;
    my $file = "$tmp/page.html";
    Quor::Profile->write(\@data, $file);
    my $url = "file://$file";

    my ($status, $dom) = chromium('--dump-dom', $url);
    is $status, 0, 'chromium --dump-dom ran';
    my @entries = $dom =~ /<li class="entry"(.*?)<\/li>/gs;
    is scalar @entries, 4, 'the page has one row per statement';
    my @methods = map { /<span class="method">([^<]*)</ } @entries;
    is_deeply \@methods, [qw(execute execute do connect)], 'in order of total time';
    like $entries[1], qr/<span class="statement">SELECT 1 FROM t WHERE a = '&lt;\/li&gt;&lt;script&gt;alert\(1\)&lt;\/script&gt;'<\/span>/,
        'a statement holding markup is text in the page';
    unlike $dom, qr/<script/, 'and made no element';
    like $entries[0], qr/<dt>count<\/dt><dd>1000<\/dd>/, 'the figures are there for hover';

    my ($shot_status) = chromium('--window-size=1000,600', "--screenshot=$tmp/page.png", $url);
    is $shot_status, 0, 'chromium --screenshot ran';
    open my $png_fh, '<:raw', "$tmp/page.png" or return fail("no screenshot: $!");
    my ($w, $h, $channels, $pixels) = png_pixels(do { local $/; <$png_fh> });
    is "${w}x$h", '1000x600', 'a picture of the window';
    my ($br, $bg, $bb) = map { hex } $Quor::Profile::HTML::BAR =~ /#(..)(..)(..)/;
    my (%colours, @bar_rows);
    for my $y (0 .. $h - 1) {
        my $in_bar = 0;
        for my $x (0 .. $w - 1) {
            my ($r, $g, $b) = unpack 'C3', substr($pixels, ($y * $w + $x) * $channels, 3);
            $colours{"$r,$g,$b"} = 1;
            $in_bar++ if abs($r - $br) + abs($g - $bg) + abs($b - $bb) < 12;
        }
        push @bar_rows, $in_bar if $in_bar;
    }
    cmp_ok scalar keys %colours, '>', 10, 'the picture is not empty';
    # Bar lines: the largest bar is the widest run of bar colour, the
    # smallest a sliver; with four bars the widths differ by row.
    my @widest = sort { $b <=> $a } @bar_rows;
    cmp_ok scalar @bar_rows, '>=', 4 * 8, 'bars are drawn, some pixels high each';
    cmp_ok $widest[0], '>', 400, 'the largest bar runs across the page';
    cmp_ok $widest[-1], '<', $widest[0] / 10, 'the smallest is a fraction of it';
};

done_testing;
