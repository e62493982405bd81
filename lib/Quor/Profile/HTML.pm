package Quor::Profile::HTML;

# The profile as one self-contained HTML page: a horizontal bar of total
# time per statement and method, largest first, the figures beside it and
# in a box on hover.  The page loads nothing (its policy forbids every
# fetch), runs no script, and carries every statement text escaped.

use strict;
use warnings;

use Quor::Profile ();

our $VERSION = '1.02';

# The bars' colour, also what a test looks for in a rendering.
our $BAR = '#2f6fb5';

my %entity = ('&' => '&amp;', '<' => '&lt;', '>' => '&gt;', '"' => '&quot;', "'" => '&#39;');

# Text for an element or an attribute value.  Control characters other
# than tab and newline would make the page invalid: shown as U+FFFD.
sub escape {
    my ($text) = @_;
    $text =~ s/([&<>"'])/$entity{$1}/g;
    $text =~ s/[\x00-\x08\x0b\x0c\x0e-\x1f\x7f]/\x{fffd}/g;
    return $text;
}

sub _seconds { my ($ns) = @_; return sprintf '%.6f s', $ns / 1e9 }
sub _micro   { my ($ns) = @_; return sprintf '%.1f us', $ns / 1e3 }

# The page, as characters.
sub page {
    my ($class, $data, %opt) = @_;
    my $entries = Quor::Profile->sorted($data);
    my ($total, $calls, $largest) = (0, 0, 0);
    for (@$entries) {
        $total += $_->{total_ns};
        $calls += $_->{count};
        $largest = $_->{total_ns} if $_->{total_ns} > $largest;
    }
    my $title = escape($opt{title} // 'Quor profile');
    my $summary = sprintf '%d statement%s and method%s, %d call%s, %s in all',
        scalar @$entries, (@$entries == 1 ? '' : 's') x 2, $calls, $calls == 1 ? '' : 's', _seconds($total);

    my @rows;
    my $rank = 0;
    for my $e (@$entries) {
        ++$rank;
        my $width = $largest ? 100 * $e->{total_ns} / $largest : 0;
        my $share = $total ? 100 * $e->{total_ns} / $total : 0;
        my $mean = $e->{count} ? $e->{total_ns} / $e->{count} : 0;
        my $statement = $e->{statement};
        my $line = length $statement ? Quor::Profile::_one_line($statement) : '(no statement)';
        my @figures = (
            [ total => _seconds($e->{total_ns}) ], [ share => sprintf('%.1f%%', $share) ],
            [ count => $e->{count} ], [ mean => _micro($mean) ], [ min => _micro($e->{min_ns}) ],
            [ max => _micro($e->{max_ns}) ], [ rows => $e->{rows} ],
        );
        my $hover = join "\n", map { "$_->[0]: $_->[1]" } @figures;
        my $dl = join '', map { "<dt>$_->[0]</dt><dd>" . escape($_->[1]) . '</dd>' } @figures;
        push @rows, sprintf <<'ROW',
<li class="entry" tabindex="0" data-rank="%d" data-count="%d" data-total-ns="%d" data-min-ns="%d" data-max-ns="%d" data-rows="%d" title="%s">
 <div class="label"><span class="method">%s</span> <span class="statement">%s</span></div>
 <div class="track"><div class="bar" style="width: %.2f%%"></div></div><div class="figure">%s &middot; %s &middot; %d call%s</div>
 <div class="detail"><pre class="text">%s</pre><dl>%s</dl></div>
</li>
ROW
            $rank, $e->{count}, $e->{total_ns}, $e->{min_ns}, $e->{max_ns}, $e->{rows},
            escape("$e->{method} $line\n$hover"), escape($e->{method}), escape($line), $width,
            escape(_seconds($e->{total_ns})), escape(sprintf '%.1f%%', $share), $e->{count},
            $e->{count} == 1 ? '' : 's', escape($statement), $dl;
    }
    my $list = @rows ? join('', @rows) : qq{<li class="empty">Nothing was profiled.</li>\n};

    return <<"PAGE";
<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>$title</title>
<style>
body { font: 14px/1.4 system-ui, sans-serif; margin: 1.5em; color: #1d1d1f; background: #fff; }
h1 { font-size: 1.3em; margin: 0 0 .2em; }
p.summary { margin: 0 0 1em; color: #555; }
ol.profile { list-style: none; margin: 0; padding: 0; }
li.entry { position: relative; display: grid; grid-template-columns: minmax(0, 1fr) 17em; column-gap: 1em;
           align-items: center; padding: .35em .5em; border-bottom: 1px solid #e4e4e8; outline: none; }
li.entry:hover, li.entry:focus { background: #f3f6fb; }
.label { grid-column: 1 / 3; white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }
.method { font-weight: 600; }
.statement { font-family: ui-monospace, monospace; }
.track { position: relative; height: 1.2em; margin-top: .2em; background: #f0f0f3; }
.bar { position: absolute; left: 0; top: 0; bottom: 0; min-width: 2px; background: $BAR; }
.figure { font-size: .85em; color: #333; white-space: nowrap; font-variant-numeric: tabular-nums; }
.detail { display: none; position: absolute; z-index: 1; left: 2em; top: 100%; max-width: 60em;
          padding: .6em .8em; background: #fff; border: 1px solid #bbb; box-shadow: 0 2px 8px rgba(0,0,0,.2); }
li.entry:hover .detail, li.entry:focus .detail { display: block; }
.detail pre { margin: 0 0 .5em; white-space: pre-wrap; word-break: break-word; }
.detail dl { display: grid; grid-template-columns: auto auto; gap: 0 1em; margin: 0; }
.detail dt { color: #555; }
.detail dd { margin: 0; font-variant-numeric: tabular-nums; }
</style>
</head>
<body>
<h1>$title</h1>
<p class="summary">@{[escape($summary)]}; bars are each entry's total time, the largest full width.  Hover over an entry for its figures.</p>
<ol class="profile">
$list</ol>
</body>
</html>
PAGE
}

1;

__END__

=head1 NAME

Quor::Profile::HTML - Quor's profile as a page to look at

=head1 SYNOPSIS

    use Quor;

    my $dbh = Quor->connect('quor:SQLite:dbname=:memory:', undef, undef,
                            { RaiseError => 1, Profile => 1 });
    $dbh->do('CREATE TABLE t (a INTEGER)');
    $dbh->do('INSERT INTO t VALUES (?)', undef, $_) for 1 .. 3;

    $dbh->profile_report('profile.html');       # a file name ending in .html

    require Quor::Profile::HTML;
    my $page = Quor::Profile::HTML->page($dbh->profile_data, title => 'Nightly import');

=head1 DESCRIPTION

C<profile_report> given a file name that ends in F<.html> writes the
profile as one self-contained page: each statement and method a horizontal
bar of its total time, the largest first and full width, with its total,
share and calls beside the bar; hovering over an entry (or focusing it with
the keyboard) shows the whole statement text with its count, mean, minimum
and maximum time and rows.  The page fetches nothing and runs no script;
every statement text in it is escaped.

C<page> returns the page as a string of characters (the file is written as
UTF-8); C<title> sets its heading.

=cut
