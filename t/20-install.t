use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest qw(collect_warnings traced);

use Test::More;
use B ();

use Quor;

my $FILE = __FILE__;

# Each installed method is tried on a handle of this driver, whose
# implementations return how many arguments they got, the handle included.
{
    package TI::dr;
    our @ISA = ('Quord::_::dr');
    our $imp_data_size = 0;
}
our $DRH = Quor::_new_drh('TI::dr', {});

# A new method name, implemented by TI::dr with $imp or by returning the
# number of arguments.
my $serial = 0;
sub new_name {
    my ($imp) = @_;
    my $short = 'xi_' . ++$serial;
    no strict 'refs';
    *{"TI::dr::$short"} = $imp // sub { return scalar @_ };
    return "Quor::common::$short";
}
sub short    { return $_[0] =~ s/\AQuor::common:://r }

subtest 'rules as the trace shows them at level 4, and as the dispatcher applies them' => sub {
    # [ rules, trace after the name and tab, argument counts accepted, refused ]
    my @cases = (
        [ 'no rules',        [],                          "\n",                                             [ 0, 5 ], [] ],
        [ 'undef rules',     [undef],                     "\n",                                             [ 0, 5 ], [] ],
        [ 'empty hash',      [ {} ],                      ", flags 0x0\n",                                  [ 0, 5 ], [] ],
        [ 'min only',        [ { U => [2] } ],            "    usage: min 2, max 0, ''\n, flags 0x1\n",     [ 1, 9 ], [0] ],
        [ 'min 2 max 3',     [ { U => [ 2, 3, '$a [, $b]' ] } ],
                             "    usage: min 2, max 3, '\$a [, \$b]'\n, flags 0x1\n",                    [ 1, 2 ], [ 0, 3 ] ],
        [ 'min 0, any max',  [ { U => [ 0, 1, 'text' ] } ], "    usage: min 0, max 1, 'text'\n, flags 0x1\n", [ 0, 4 ], [] ],
        [ 'O low 16 bits',   [ { O => 65537 } ],          ", flags 0x1\n",                                  [ 0, 3 ], [] ],
        [ 'O and U',         [ { O => 0x0104, U => [ 1, 1, '' ] } ],
                             "    usage: min 1, max 1, ''\n, flags 0x105\n",                              [0],      [1] ],
        [ 'signed 16 bits',  [ { U => [ 65538, -1 ] } ],  "    usage: min 2, max -1, ''\n, flags 0x1\n",     [ 1, 7 ], [0] ],
        [ 'other keys',      [ { X => 1, u => [ 5, 5 ] } ], ", flags 0x0\n",                                [ 0, 2 ], [] ],
    );
    for my $case (@cases) {
        my ($name, $rules, $trace, $accepted, $refused) = @$case;
        my $method = new_name();
        local $SIG{__WARN__} = collect_warnings(\my @warnings);
        my ($text, $ok) = traced(4, sub { Quor::_install_method('Quor::common', $method, $FILE, @$rules) });
        is $ok, 1, "$name: returns true";
        is $text, "install_method $method\t$trace", "$name: trace";
        is_deeply \@warnings, [], "$name: no warnings";

        my $m = short($method);
        for my $n (@$accepted) {
            is eval { $DRH->$m((1) x $n) }, $n + 1, "$name: handle + $n accepted" or diag $@;
        }
        for my $n (@$refused) {
            ok !eval { $DRH->$m((1) x $n); 1 }, "$name: handle + $n refused";
            like $@, qr/\AQuor \Q$m\E: invalid number of parameters: handle \+ $n\nUsage: \$h->\Q$m\E\(/, "$name: handle + $n message";
        }
    }
};

subtest 'the flags the dispatcher acts on' => sub {
    my $fails = sub { Quor::set_err($_[0], 1, 'failed'); return 'result' };
    my $keep = new_name($fails);
    my $plain = new_name($fails);
    my $redirect = new_name();
    new_name(sub { return "named: @_[1 .. $#_]" }) =~ /(xi_\d+)\z/;
    my $named = $1;
    Quor::_install_method('Quor::common', $keep, $FILE, { O => Quor::MI_KEEP_ERROR });
    Quor::_install_method('Quor::common', $plain, $FILE, {});
    Quor::_install_method('Quor::common', $redirect, $FILE, { O => Quor::MI_REDIRECT });

    $DRH->{PrintError} = 1;
    local $SIG{__WARN__} = collect_warnings(\my @warnings);
    my ($k, $p) = (short($keep), short($plain));
    $DRH->$k;
    is_deeply \@warnings, [], 'keep-error: the error is not reported';
    $DRH->$p;
    like "@warnings", qr/\ATI::dr \Q$p\E failed: failed at /, 'without it, it is';
    $DRH->{PrintError} = 0;
    my $r = short($redirect);
    is $DRH->$r(1, 2, $named), 'named: 1 2', 'redirect: the last argument names the method';
};

subtest 'refused installations' => sub {
    my $name = new_name();
    # [ arguments after the class, message, trace written before the die ]
    my @cases = (
        [ [],                                   'Usage: Quor::_install_method(class, meth_name, file, attribs=Nullsv)', '' ],
        [ [ $name ],                            'Usage: Quor::_install_method(class, meth_name, file, attribs=Nullsv)', '' ],
        [ [ $name, $FILE, {}, 'extra' ],        'Usage: Quor::_install_method(class, meth_name, file, attribs=Nullsv)', '' ],
        [ [ 'Quord::x::y', $FILE ],             "install_method: invalid name 'Quord::x::y'",  "install_method Quord::x::y\t" ],
        [ [ 'quor::x::y', $FILE ],              "install_method: invalid name 'quor::x::y'",   "install_method quor::x::y\t" ],
        [ [ 'Quor:x', $FILE ],                  "install_method: invalid name 'Quor:x'",       "install_method Quor:x\t" ],
        [ [ $name, $FILE, 'rules' ],            "install_method $name: attributes not a ref",  "install_method $name\t" ],
        [ [ $name, $FILE, 0 ],                  "install_method $name: attributes not a ref",  "install_method $name\t" ],
        [ [ $name, $FILE, [] ],                 "install_method $name: bad attribs",           "install_method $name\t" ],
        [ [ $name, $FILE, \'x' ],               "install_method $name: bad attribs",           "install_method $name\t" ],
        [ [ $name, $FILE, sub { } ],            "install_method $name: bad attribs",           "install_method $name\t" ],
        [ [ $name, $FILE, { U => 2 } ],         "install_method $name: usage rule 'U' is not a reference to an array", "install_method $name\t" ],
        [ [ $name, $FILE, { U => { 2 => 3 } } ], "install_method $name: usage rule 'U' is not a reference to an array", "install_method $name\t" ],
        [ [ $name, $FILE, { U => undef } ],     "install_method $name: usage rule 'U' is not a reference to an array", "install_method $name\t" ],
    );
    for my $case (@cases) {
        my ($args, $message, $trace) = @$case;
        my ($line, $error);
        my ($text) = traced(4, sub {
            $line = __LINE__; $error = eval { Quor::_install_method('Quor::common', @$args); 1 } ? 'installed' : $@;
        });
        is $error, "$message at $FILE line $line.\n", $message;
        is $text, $trace, "$message: trace";
    }
    ok !defined &{$name}, 'nothing was installed';
};

subtest 'nothing traced below level 4' => sub {
    for my $level (0 .. 3) {
        my ($text) = traced($level, sub {
            Quor::_install_method('Quor::common', new_name(), $FILE, { U => [ 1, 2, 'x' ], O => 4 });
            Quor::_install_method('Quor::common', new_name(), $FILE);
        });
        is $text, '', "level $level";
    }
};

subtest 'the installed sub' => sub {
    my $name = new_name();
    my $file = join '', 'some/', 'file.pm';
    Quor::_install_method('Quor::common', $name, $file, { U => [ 2, 2, '$x' ] });
    $file = 'changed' x 100;
    is B::svref_2object(\&{$name})->FILE, 'some/file.pm', 'records its own copy of the file name';

    my $m = short($name);
    is $DRH->$m('one'), 2, 'installed with its rules';
    {
        no warnings 'redefine';
        Quor::_install_method('Quor::common', $name, $FILE, { U => [ 3, 3, '$x, $y' ] });
    }
    is $DRH->$m('one', 'two'), 3, 'installing the name again replaces the rules';
    ok !eval { $DRH->$m('one'); 1 }, 'the old ones no longer apply';
    like $@, qr/\AQuor \Q$m\E: invalid number of parameters: handle \+ 1\nUsage: \$h->\Q$m\E\(\$x, \$y\) at /,
        'the new usage text is shown';
};

done_testing;
