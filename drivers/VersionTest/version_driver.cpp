/*
 * version_driver.cpp - a driver that only starts, for the tests of the
 * interface version check.  t/08-interface-version.t compiles it once per
 * case, each build a package of its own (QV_NAME, with QV_BOOT its boot
 * function), and loads it into a perl that has loaded Quor.  Never
 * installed: no Makefile.PL builds it.
 *
 * How each build states its interface version:
 *   - by default, or with QUOR_DRIVER_MINOR=n, through quor_driver_start,
 *     exactly as a real driver does;
 *   - with QV_MAJOR, QV_MINOR and QV_SIZE, as a driver built against the
 *     headers of another Quor would: its start-up passes that version and
 *     record size to the same check.
 */
#define PERL_NO_GET_CONTEXT
#include "quor_driver.h"

static quorstate_t *quors;

#ifdef QV_MAJOR
static quorstate_t *qv_start(pTHX)
{
    SV *addr = get_sv("Quor::_quorstate", GV_ADDWARN);
    quorstate_t *state = INT2PTR(quorstate_t *, SvIV(addr));
    if (!state)
        croak("Unable to get Quor state. Quor not loaded.");
    state->verify_build(aTHX_ QV_NAME, QV_MAJOR, QV_SIZE, QV_MINOR,
                        QUOR_DR_SIZE, QUOR_DB_SIZE, QUOR_ST_SIZE, QUOR_FD_SIZE);
    return state;
}
#else
static quorstate_t *qv_start(pTHX)
{
    return quor_driver_start(aTHX_ QV_NAME);
}
#endif

/* What this build declared, and what it finds in the record: declared
 * minor version, record size it passed, the record's size, whether the
 * 95.1 slot sql_type_name is there and, when it is, its name for code 12. */
XS_INTERNAL(XS_qv_info)
{
    dXSARGS;
    if (items != 0)
        croak_xs_usage(cv, "");
    EXTEND(SP, 5);
    mPUSHi(QUOR_DRIVER_MINOR);
    mPUSHi(QUORSTATE_SIZE_AT(QUOR_DRIVER_MINOR));
    mPUSHi(quors->size);
    const bool has_name = QUOR_HAS_SLOT(quors, sql_type_name);
    mPUSHi(has_name);
    PUSHs(has_name ? sv_2mortal(newSVpv(quors->sql_type_name(aTHX_ QUOR_SQL_VARCHAR), 0)) : &PL_sv_undef);
    XSRETURN(5);
}

extern "C" XS_EXTERNAL(QV_BOOT);
XS_EXTERNAL(QV_BOOT)
{
    dXSBOOTARGSNOVERCHK;
    PERL_UNUSED_VAR(items);
    quors = qv_start(aTHX);
    newXS(QV_NAME "::info", XS_qv_info, __FILE__);
    Perl_xs_boot_epilog(aTHX_ ax);
}
