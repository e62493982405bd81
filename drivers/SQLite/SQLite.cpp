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

/* The size of each handle's block, read by the core when it sets a handle
 * up: the record first, the driver's fields behind it.  Read-only: the
 * size is this build's, and a block made to any other size would have the
 * driver read and write past its end. */
static void declare_size(pTHX_ const char *var, size_t size)
{
    SV *sv = get_sv(var, GV_ADD | GV_ADDMULTI);
    SvREADONLY_off(sv);
    sv_setiv(sv, (IV)size);
    SvREADONLY_on(sv);
}

void check_block(pTHX_ quorh_com_t *com, size_t size)
{
    HV *hv = com->inner_hv;
    for (MAGIC *mg = hv && SvMAGICAL(hv) ? SvMAGIC(hv) : nullptr; mg; mg = mg->mg_moremagic) {
        SV *block = mg->mg_obj;
        if (mg->mg_type != PERL_MAGIC_ext || !block || !SvPOK(block) || SvPVX(block) != (char *)com)
            continue;
        if (SvCUR(block) >= size)
            return;
        croak("Quord::SQLite: a handle's block has %lu bytes where this build needs %lu "
              "(was imp_data_size replaced?)", (unsigned long)SvCUR(block), (unsigned long)size);
    }
    croak("Quord::SQLite: a handle without its block");
}

} // namespace qsl

XS_EXTERNAL(boot_Quord__SQLite)
{
    dXSBOOTARGSXSAPIVERCHK;
    PERL_UNUSED_VAR(items);

    /* First, so that a mismatched build registers nothing. */
    qsl::quors = quor_driver_start(aTHX_ "Quord::SQLite");

    qsl::declare_size(aTHX_ "Quord::SQLite::dr::imp_data_size", sizeof(qsl::imp_drh_t));
    qsl::declare_size(aTHX_ "Quord::SQLite::db::imp_data_size", sizeof(qsl::imp_dbh_t));
    qsl::declare_size(aTHX_ "Quord::SQLite::st::imp_data_size", sizeof(qsl::imp_sth_t));

    /* First of all: the library's tuning must precede any use of it. */
    qsl::boot_fast(aTHX);
    qsl::boot_dr(aTHX);
    qsl::boot_db(aTHX);
    qsl::boot_st(aTHX);
    qsl::boot_types(aTHX);

    Perl_xs_boot_epilog(aTHX_ ax);
}
