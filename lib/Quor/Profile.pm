package Quor::Profile;

# The profile's reports: a table sorted by total time with each entry's
# share, and JSON Lines for other tools.  The counting itself is done by
# the compiled core around every dispatched call (see Quor's PROFILING).

use strict;
use warnings;

our $VERSION = '1.02';

my @json_keys = qw(statement method count total_ns min_ns max_ns rows);

# Entries by total time, largest first; ties in a fixed order so that two
# reports of the same data read the same.
sub sorted {
    my ($class, $data) = @_;
    return [sort {
        $b->{total_ns} <=> $a->{total_ns}
            || $a->{statement} cmp $b->{statement}
            || $a->{method} cmp $b->{method}
    } @$data];
}

# Entries of several profiles (one per driver handle) as one: the same
# statement and method add up.
sub merged {
    my ($class, @profiles) = @_;
    my %by_key;
    for my $entry (map { @$_ } @profiles) {
        my $key = "$entry->{method}\0$entry->{statement}";
        my $into = $by_key{$key} //= { %$entry, count => 0, total_ns => 0, rows => 0 };
        $into->{min_ns} = $entry->{min_ns} if $entry->{min_ns} < $into->{min_ns};
        $into->{max_ns} = $entry->{max_ns} if $entry->{max_ns} > $into->{max_ns};
        $into->{$_} += $entry->{$_} for qw(count total_ns rows);
    }
    return $class->sorted([values %by_key]);
}

sub _total { my $sum = 0; $sum += $_->{total_ns} for @{ $_[0] }; return $sum }

# The statement on one line: a report row per entry.
sub _one_line { return $_[0] =~ s/\s+/ /gr =~ s/\A | \z//gr }

sub table {
    my ($class, $data) = @_;
    my $entries = $class->sorted($data);
    my $total = _total($entries);
    my $calls = 0;
    $calls += $_->{count} for @$entries;
    my $text = sprintf "Quor profile: %d statement%s and method%s, %d call%s, %.6f s in all\n",
        scalar @$entries, (@$entries == 1 ? '' : 's') x 2, $calls, $calls == 1 ? '' : 's', $total / 1e9;
    $text .= sprintf "%6s %11s %8s %11s %11s %11s %8s  %-18s %s\n",
        'share', 'total s', 'count', 'mean us', 'min us', 'max us', 'rows', 'method', 'statement';
    for my $e (@$entries) {
        $text .= sprintf "%5.1f%% %11.6f %8d %11.1f %11.1f %11.1f %8d  %-18s %s\n",
            $total ? 100 * $e->{total_ns} / $total : 0, $e->{total_ns} / 1e9, $e->{count},
            $e->{total_ns} / $e->{count} / 1e3, $e->{min_ns} / 1e3, $e->{max_ns} / 1e3, $e->{rows},
            $e->{method}, _one_line($e->{statement});
    }
    return $text;
}

my %escape = ('"' => '\"', '\\' => '\\\\', "\n" => '\n', "\r" => '\r', "\t" => '\t', "\b" => '\b', "\f" => '\f');

sub _json_string {
    my ($text) = @_;
    $text =~ s{(["\\\x00-\x1f])}{$escape{$1} // sprintf('\\u%04x', ord $1)}ge;
    utf8::upgrade($text);       # characters, whatever the string's inner form
    utf8::encode($text);
    return qq("$text");
}

# One object per line, in the order of the table; share is a fraction.
sub jsonl {
    my ($class, $data) = @_;
    my $entries = $class->sorted($data);
    my $total = _total($entries);
    my $text = '';
    for my $e (@$entries) {
        my @pairs = map { my $v = $e->{$_}; qq("$_":) . ($_ eq 'statement' || $_ eq 'method' ? _json_string($v) : 0 + $v) }
            @json_keys;
        push @pairs, sprintf '"share":%.6f', $total ? $e->{total_ns} / $total : 0;
        $text .= '{' . join(',', @pairs) . "}\n";
    }
    return $text;
}

# The report to a file name (JSON Lines when it ends in .jsonl, a page
# when it ends in .html, else the table), to an open handle (the table), or
# to standard error; returns it.
sub write {
    my ($class, $data, $to) = @_;
    my $jsonl = defined $to && !ref $to && $to =~ /\.jsonl\z/;
    my $html = defined $to && !ref $to && $to =~ /\.html\z/;
    my $text = $jsonl ? $class->jsonl($data) : $html ? _html($data) : $class->table($data);
    my $fh;
    if (!defined $to) {
        $fh = \*STDERR;
    } elsif (ref $to) {
        $fh = $to;
    } else {
        open $fh, '>', $to or do { warn "Quor profile: can't write $to: $!\n"; return $text };
    }
    binmode $fh if $jsonl || $html;
    print {$fh} $text;
    close $fh if defined $to && !ref $to;
    return $text;
}

sub _html {
    my ($data) = @_;
    require Quor::Profile::HTML;
    my $page = Quor::Profile::HTML->page($data);
    utf8::encode($page);
    return $page;
}

1;

__END__

=head1 NAME

Quor::Profile - the reports of Quor's profile

=head1 SYNOPSIS

    use Quor;
    use Quor::Profile;

    my $dbh = Quor->connect('quor:SQLite:dbname=:memory:', undef, undef,
                            { RaiseError => 1, Profile => 1 });
    $dbh->do('CREATE TABLE t (a INTEGER)');
    $dbh->do('INSERT INTO t VALUES (?)', undef, $_) for 1 .. 3;

    my $data = $dbh->profile_data;
    print Quor::Profile->table($data);
    print Quor::Profile->jsonl($data);
    Quor::Profile->write($data, 'profile.jsonl');

=head1 DESCRIPTION

C<table> and C<jsonl> format the entries that C<profile_data> returns;
C<write> sends one of them to a file name (JSON Lines when the name ends
in F<.jsonl>, a page as L<Quor::Profile::HTML> makes it when it ends in
F<.html>), an open handle, or standard error, and returns it; C<sorted>
orders entries by total time, C<merged> adds up several profiles.  See
L<Quor/PROFILING> for what is counted.

=cut
