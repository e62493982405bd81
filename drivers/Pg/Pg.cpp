/*
 * Pg.cpp - boot and start-up of Quord::Pg.
 *
 * Finds the core's state record and has it check this build's record
 * layouts (quor_driver_start), declares each implementor class's block
 * size from the structs in quord_pg.h, and registers the functions of
 * every other file.
 */
#include "quord_pg.h"

namespace qpg {

quorstate_t *quors;

} // namespace qpg

XS_EXTERNAL(boot_Quord__Pg)
{
    dXSBOOTARGSXSAPIVERCHK;
    PERL_UNUSED_VAR(items);

    /* First, so that a mismatched build registers nothing. */
    qpg::quors = quor_driver_start(aTHX_ "Quord::Pg");

    quor_declare_sizes(aTHX_ "Quord::Pg", sizeof(qpg::imp_drh_t), sizeof(qpg::imp_dbh_t), sizeof(qpg::imp_sth_t));

    qpg::boot_dr(aTHX);
    qpg::boot_db(aTHX);
    qpg::boot_st(aTHX);
    qpg::boot_types(aTHX);
    qpg::boot_array(aTHX);
    qpg::boot_notify(aTHX);
    qpg::boot_async(aTHX);
    qpg::boot_json(aTHX);

    Perl_xs_boot_epilog(aTHX_ ax);
}
