/*
 * fetch.cpp - the base fetch methods of Quord::_::st.  fetchrow_array is
 * made of the driver's fetch, fetch of the driver's fetchrow (and
 * fetchrow_arrayref of fetch), so a driver implements whichever suits it.
 * Both put each row into the field buffer array's scalars, which is what
 * makes bound columns work either way.
 *
 * A driver with neither method would make the two call each other without
 * end: each registered name counts its active calls (in its sub's
 * CvXSUBANY) and refuses the 99th.
 */
#include "rows.h"
#include "rows_int.h"
#include "handles.h"
#include "trace.h"

namespace {

const I32 max_nesting = 99;

const char *called_as(pTHX_ CV *cv)
{
    const GV *gv = CvGV(cv);
    return gv ? GvNAME(gv) : "fetch";
}

/* Raises this sub's count of active calls until the current scope ends,
 * whether it returns or dies. */
void enter_nesting(pTHX_ CV *cv, const char *loop)
{
    I32 *active = &CvXSUBANY(cv).any_i32;
    if (*active + 1 >= max_nesting)
        croak("Deep recursion. Probably %s loop.", loop);
    SAVEI32(*active);
    ++*active;
}

} // namespace

/* fetchrow_array and fetchrow */
XSPROTO(XS_Quord__st_fetchrow_array)
{
    dXSARGS;
    if (items != 1)
        croak("Usage: %s(sth)", called_as(aTHX_ cv));
    SV *sth = ST(0);

    ENTER;
    enter_nesting(aTHX_ cv, "fetchrow-fetch-fetchrow");
    PUSHMARK(SP);
    XPUSHs(sth);
    PUTBACK;
    const I32 got = call_method("fetch", G_SCALAR);
    SPAGAIN;
    if (got != 1)
        croak("panic: Quor fetch");
    SV *row = POPs;
    PUTBACK;
    LEAVE;

    if (!SvROK(row) || SvTYPE(SvRV(row)) != SVt_PVAV)
        XSRETURN_EMPTY;
    AV *av = (AV *)SvRV(row);
    const SSize_t n = av_top_index(av) + 1;

    quorh_com_t *com = quorh_getcom(aTHX_ sth);
    if (com->type == QUORT_ST && QUORH_STMT(com)->fbav && QUORH_STMT(com)->fbav != av) {
        /* The driver returned an array of its own: copy the row into the
         * field buffer array so bound columns see it, never past its end. */
        AV *fbav = quorh_get_fbav(aTHX_ QUORH_STMT(com));
        if (quor_trace_level(aTHX) >= 3)
            fprintf(quors->trace_stream, "fetchrow: updating fbav 0x%lx from 0x%lx\n",
                    (unsigned long)PTR2UV(fbav), (unsigned long)PTR2UV(av));
        const SSize_t width = av_top_index(fbav) + 1;
        for (SSize_t i = 0; i < n && i < width; ++i) {
            SV **from = av_fetch(av, i, 0);
            fbav_set(aTHX_ fbav, i, from ? *from : &PL_sv_undef);
        }
    }

    /* Copies: the row's own scalars are the statement's (and the
     * application's bound variables), which `$_ = ...` in a loop over the
     * list would write into. */
    SP = PL_stack_base + ax - 1;
    EXTEND(SP, n);
    for (SSize_t i = 0; i < n; ++i) {
        SV **elem = av_fetch(av, i, 0);
        ST(i) = elem ? sv_mortalcopy_flags(*elem, SV_DO_COW_SVSETSV) : &PL_sv_undef;
    }
    XSRETURN(n);
}

/* fetch and fetchrow_arrayref.  Called as fetchrow_arrayref it takes the
 * row from the handle's fetch: for a driver that implements fetch alone,
 * going through fetchrow would have the base fetchrow_array spread the
 * driver's row into a list and this function copy it back, counting the
 * row twice (and dispatching twice more).  A driver with only fetchrow is
 * served by this function again, called as fetch. */
XSPROTO(XS_Quord__st_fetch)
{
    dXSARGS;
    if (items != 1)
        croak("Usage: %s(sth)", called_as(aTHX_ cv));
    SV *sth = ST(0);
    static constexpr char long_name[] = "fetchrow_arrayref";
    const GV *gv = CvGV(cv);
    const bool by_fetch = gv && GvNAMELEN(gv) == sizeof long_name - 1
                          && memEQ(GvNAME(gv), long_name, sizeof long_name - 1);

    ENTER;
    enter_nesting(aTHX_ cv, "fetch-fetchrow-fetch");
    PUSHMARK(SP);
    XPUSHs(sth);
    PUTBACK;
    if (by_fetch) {
        if (call_method("fetch", G_SCALAR) != 1)
            croak("panic: Quor fetch");
        SPAGAIN;
        SV *row = POPs;
        PUTBACK;
        LEAVE;
        ST(0) = row;
        XSRETURN(1);
    }
    const I32 got = call_method("fetchrow", G_LIST);
    SPAGAIN;
    if (got == 0) {
        PUTBACK;
        LEAVE;
        ST(0) = &PL_sv_undef;
        XSRETURN(1);
    }

    AV *fbav = quorh_get_fbav(aTHX_ QUORH_STMT(quorh_getcom(aTHX_ sth)));
    const SSize_t width = av_top_index(fbav) + 1;
    if (got != width)
        croak("fetchrow returned %d fields, expected %d", (int)got, (int)width);
    for (SSize_t i = width - 1; i >= 0; --i)
        fbav_set(aTHX_ fbav, i, POPs);
    PUTBACK;
    LEAVE;

    ST(0) = sv_2mortal(newRV_inc((SV *)fbav));
    XSRETURN(1);
}
