use strict;
use warnings;

# The public headers as a driver's C++ uses them, compiled with the
# compiler and flags Quor::Install gives a driver: each on its own, and
# each inside extern "C" { }, the way C++ XS code often wraps perl's and
# its libraries' headers.  The file also instantiates the kit's templates
# (quor_xs.h) outside that block, as a driver's own code does.

use FindBin;
use lib "$FindBin::Bin/lib";
use QuorTest;

use Test::More;
use File::Spec ();
use File::Temp ();
use Config ();

use Quor::Install ();

my $tmp = File::Temp->newdir;

# Compiles $source; the compiler's complaints, or '' when it compiled.
sub compile {
    my ($source) = @_;
    my $file = File::Spec->catfile($tmp, 'headers.cpp');
    open my $fh, '>', $file or die "$file: $!";
    print $fh $source;
    close $fh;
    my @cmd = (Quor::Install::cxx(), split(' ', Quor::Install::cxxflags()), '-Werror',
               '-I' . Quor::Install::include_dir(), '-isystem', File::Spec->catdir($Config::Config{archlibexp}, 'CORE'),
               '-O0', '-c', '-o', File::Spec->catfile($tmp, 'headers.o'), $file);
    # The compiler must not run with a sanitizer runtime preloaded for perl.
    local $ENV{LD_PRELOAD};
    delete $ENV{LD_PRELOAD};
    my $out = `@{[ map { quotemeta } @cmd ]} 2>&1`;
    return $? ? ($out || 'failed') : '';
}

# A driver's use of the templates: its block, the way to it from a
# handle, and the statement methods made from its functions.
my $driver = <<'CPP';
struct mine_sth { quorh_stmt_t rec; SV *row_rv; IV rows; bool executed; IV fetched; };
static quorstate_t *quors;
static mine_sth *sth_of(pTHX_ SV *h) { return quorh_block_of<mine_sth>(aTHX_ quors, h, "Quord::Mine::st", QUORT_ST); }
static int next_row(pTHX_ mine_sth *) { return 0; }
static AV *fill_fbav(pTHX_ mine_sth *st) { return quors->get_fbav(aTHX_ &st->rec); }
static SSize_t run_tuples(pTHX_ mine_sth *, I32, int, AV *) { return 0; }
static void release(pTHX_ mine_sth *) {}
void mine_boot(pTHX)
{
    quors = quor_driver_start(aTHX_ "Quord::Mine");
    quor_define_st_methods<mine_sth, sth_of, next_row, fill_fbav, run_tuples, release>(aTHX_ "Quord::Mine::st", __FILE__);
}
CPP

for my $header (qw(quor_abi.h quor_kit.h quor_xs.h quor_driver.h)) {
    my $uses = $header =~ /quor_(?:xs|driver)\.h/ ? $driver : '';
    is compile(qq{#define PERL_NO_GET_CONTEXT\n#include "$header"\n$uses}), '', "$header on its own";
    is compile(qq{#define PERL_NO_GET_CONTEXT\nextern "C" {\n#include "$header"\n}\n$uses}), '',
        "$header inside extern \"C\"";
}

is compile(<<"CPP"), '', 'perl\'s headers first, then quor_driver.h, all inside extern "C"';
#define PERL_NO_GET_CONTEXT
extern "C" {
#include "EXTERN.h"
#include "perl.h"
#include "XSUB.h"
#include "quor_driver.h"
}
$driver
CPP

done_testing;
