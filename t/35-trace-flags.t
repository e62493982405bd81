use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest qw(capture_stderr);

use Test::More;
use File::Temp ();

use Quor;

my $FILE = __FILE__;
my $dir = File::Temp->newdir;
my $n = 0;

# Runs $code with the trace going to a new file under the given module-wide
# setting, then puts the trace back to level 0 on standard error; returns
# the file's text and the warnings seen.
sub traced_with {
    my ($setting, $code) = @_;
    my $file = "$dir/trace-" . ++$n;
    my @warnings;
    local $SIG{__WARN__} = sub { push @warnings, @_ };
    Quor->trace($setting, $file);
    $code->();
    capture_stderr(sub { Quor->trace(0, undef) });     # its level line is not the code's
    open my $fh, '<', $file or die "$file: $!";
    my $text = do { local $/; <$fh> };
    return ($text, \@warnings);
}

sub sql_lines { my ($text) = @_; return [ $text =~ /^    SQL: (.*)$/mg ] }

my $dbh = Quor->connect('quor:SQLite:dbname=:memory:', undef, undef, { RaiseError => 1 });
$dbh->do('CREATE TABLE t (a)');

subtest 'SQL alone: statement texts only' => sub {
    my ($text, $warnings) = traced_with('SQL', sub {
        $dbh->do('INSERT INTO t VALUES (?)', undef, 1);
        my $sth = $dbh->prepare('SELECT a FROM t');
        $sth->execute;
        $sth->fetchall_arrayref;
        $dbh->selectrow_array('SELECT count(*) FROM t');
        $dbh->selectall_arrayref($sth);
    });
    is_deeply sql_lines($text), ['INSERT INTO t VALUES (?)', 'SELECT a FROM t', 'SELECT count(*) FROM t'],
              'each statement once, at the call the application made';
    unlike $text, qr/^    (?:->|<-)/m, 'no call or return lines';
    is_deeply $warnings, [], "no \"isn't numeric\" or other warnings";
};

subtest 'flags and levels mixed' => sub {
    for my $setting ('SQL|2', 'sql | 2', '2|SQL') {
        my ($text) = traced_with($setting, sub { $dbh->do('SELECT 1') });
        is_deeply sql_lines($text), ['SELECT 1'], "$setting: the statement";
        like $text, qr/^    -> do /m, "$setting: and level 2's call lines";
    }
    my ($text) = traced_with(2, sub { $dbh->do('SELECT 1') });
    is_deeply sql_lines($text), [], 'a plain level has no SQL lines';
};

subtest 'a handle of its own' => sub {
    my $other = Quor->connect('quor:Array:', undef, undef, { RaiseError => 1 });
    $other->do('CREATE TABLE o (x)');
    my ($text, $warnings) = traced_with(0, sub {
        is $dbh->trace('SQL'), 0, 'trace returns the level before';
        $dbh->do('SELECT 2');
        $other->do('INSERT INTO o VALUES (1)');
        is $dbh->trace(0), 0, 'the level is still 0';
        $dbh->do('SELECT 3');
    });
    is_deeply sql_lines($text), ['SELECT 2'], "only that handle's statements, until it is switched off";
    is_deeply $warnings, [], 'without warnings';
};

subtest 'settings refused' => sub {
    for my $setting ('SQLX', 'SQL|nope', '3x') {
        ok !eval { $dbh->trace($setting); 1 }, "'$setting' is refused";
        like $@, qr/\AQuor trace: .* at \Q$FILE\E line \d+\.\n\z/, '... naming this line';
    }
    is $dbh->trace, 0, 'nothing changed';
};

subtest 'back to standard error' => sub {
    for my $back (undef, '') {
        my $file = "$dir/back-" . ++$n;
        Quor->trace(0, $file);
        Quor->trace(0, $back);
        my ($err) = capture_stderr(sub { Quor->trace(1); $dbh->trace_msg("to stderr\n"); Quor->trace(0) });
        like $err, qr/^to stderr$/m, (defined $back ? 'the empty name' : 'undef') . ' sends the trace to standard error';
        is -s $file, 0, '... and nothing more to the file';
    }
};

done_testing;
