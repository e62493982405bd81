use strict;
use warnings;

# Quord::Array, the driver written in Perl, on a database shared by name so
# that a second connection sees it.  It has no transactions and no
# autoincrementing keys, no foreign keys nor indexes, and understands only
# ? placeholders.

use Test::More;
use Quor::Test::Driver;

Quor::Test::Driver->run(dsn => 'quor:Array:dbname=conformance',
                        lacks => [qw(transactions last_insert_id named_placeholders numbered_placeholders
                                                  foreign_keys indexes)]);
done_testing;
