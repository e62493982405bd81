package Quor;

use strict;
use warnings;

our $VERSION = '1.02';

require XSLoader;
XSLoader::load('Quor');

1;

__END__

=head1 NAME

Quor - a database-independent interface for Perl with a compiled core

=head1 SYNOPSIS

    use Quor;

    print Quor::neat("abc"), "\n";          # 'abc'
    print Quor::SQL_VARCHAR(), "\n";        # 12

=head1 DESCRIPTION

Quor lets applications talk to databases only through handles: driver,
database and statement handles, whose methods all pass through one compiled
dispatcher.  This package loads the compiled core; drivers are separate
extensions that find the core through C<$Quor::_quorstate>.

=head1 FUNCTIONS

=over 4

=item Quor::neat($value, $maxlen = 0)

Renders any value as a short printable text, the way trace lines show it:
C<undef>, numbers as they are, strings in apostrophes and cut to
C<$maxlen> (or C<$Quor::neat_maxlen>, 400 by default) with C<...> marking
the cut, control characters as dots.

=item Quor::hash($key, $i = 0)

A fast 32-bit string hash, always negative; C<$i> is ignored.

=item Quor::looks_like_number(@values)

One answer per value: true if perl takes it for a number, false if not,
C<undef> for an undefined or empty value.

=item Quor::SQL_CHAR() and the other SQL type constants

The SQL type codes of the X/Open SQL CLI: C<SQL_ALL_TYPES> 0, C<SQL_CHAR> 1,
C<SQL_NUMERIC> 2, C<SQL_DECIMAL> 3, C<SQL_INTEGER> 4, C<SQL_SMALLINT> 5,
C<SQL_FLOAT> 6, C<SQL_REAL> 7, C<SQL_DOUBLE> 8, C<SQL_DATE> 9, C<SQL_TIME>
10, C<SQL_TIMESTAMP> 11, C<SQL_VARCHAR> 12, C<SQL_LONGVARCHAR> -1,
C<SQL_BINARY> -2, C<SQL_VARBINARY> -3, C<SQL_LONGVARBINARY> -4,
C<SQL_BIGINT> -5, C<SQL_TINYINT> -6.

=back

=head1 WRITING A DRIVER

A compiled driver includes F<quor_driver.h>, installed beside the module in
F<auto/Quor/>, and calls C<quor_driver_start()> from its boot function; see
that header.

=cut
