/*
 * SQLite.cpp - boot and start-up of Quord::SQLite.
 *
 * Finds the core's state record and has it check this build's record
 * layouts (quor_driver_start), declares each implementor class's block
 * size from the structs in quord_sqlite.h, and registers the functions of
 * every other file.
 */
#include "quord_sqlite.h"

namespace qsl {

quorstate_t *quors;

} // namespace qsl

XS_EXTERNAL(boot_Quord__SQLite)
{
    dXSBOOTARGSXSAPIVERCHK;
    PERL_UNUSED_VAR(items);

    /* First, so that a mismatched build registers nothing. */
    qsl::quors = quor_driver_start(aTHX_ "Quord::SQLite");

    quor_declare_sizes(aTHX_ "Quord::SQLite", sizeof(qsl::imp_drh_t), sizeof(qsl::imp_dbh_t), sizeof(qsl::imp_sth_t));

    /* First of all: the library's tuning must precede any use of it. */
    qsl::boot_fast(aTHX);
    qsl::boot_dr(aTHX);
    qsl::boot_db(aTHX);
    qsl::boot_st(aTHX);
    qsl::boot_types(aTHX);
    qsl::boot_func(aTHX);
    qsl::boot_io(aTHX);

    Perl_xs_boot_epilog(aTHX_ ax);
}
