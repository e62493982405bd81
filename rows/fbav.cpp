/*
 * fbav.cpp - the field buffer array: one scalar per column, made once per
 * statement and reused for every row, so a fetch makes no scalar per
 * column.  Also the base methods _get_fbav, _set_fbav (for drivers written
 * in Perl) and rows.
 */
#include "rows.h"
#include "rows_int.h"
#include "handles.h"
#include "trace.h"

AV *quorh_setup_fbav(pTHX_ quorh_stmt_t *stmt)
{
    if (stmt->fbav)
        return stmt->fbav;
    const I32 n = stmt->NUM_OF_FIELDS;
    if ((U32)n - 1u > 31999u)
        croak("quorh_setup_fbav: invalid number of fields: %d", (int)n);

    AV *av = newAV();
    if (quor_trace_level(aTHX) >= 2)
        fprintf(quors->trace_stream, "    quorh_setup_fbav for %d fields => 0x%lx\n", (int)n,
                (unsigned long)PTR2UV(av));
    for (I32 i = n - 1; i >= 0; --i)    /* the first store sizes the array once */
        av_store(av, i, newSV(0));
    SvREADONLY_on(av);
    stmt->row_count = 0;
    stmt->fbav = av;
    return av;
}

AV *quorh_get_fbav(pTHX_ quorh_stmt_t *stmt)
{
    if (stmt->com.type != QUORT_ST)
        croak("quorh_get_fbav: bad handle type: %d", (int)stmt->com.type);
    AV *av = stmt->fbav ? stmt->fbav : quorh_setup_fbav(aTHX_ stmt);
    /* The read-only mark does not cover the length: `$#{$row} = 0` then
     * `$#{$row} = 2` leaves empty slots, which a writer of the row (our
     * copies, a driver) would follow as null.  Each gets a new scalar, so
     * every element up to the array's end is one; an array left short
     * stays short, and writers go no further than its end. */
    SV **slots = AvARRAY(av);
    for (SSize_t i = AvFILLp(av); i >= 0; --i)
        if (!slots[i])
            slots[i] = newSV(0);
    ++stmt->row_count;
    return av;
}

XSPROTO(XS_Quord__st__get_fbav)
{
    dXSARGS;
    if (items != 1)
        croak("Usage: Quord::_::st::_get_fbav(sth)");
    AV *av = quorh_get_fbav(aTHX_ QUORH_STMT(quorh_getcom(aTHX_ ST(0))));
    ST(0) = sv_2mortal(newRV_inc((SV *)av));
    XSRETURN(1);
}

XSPROTO(XS_Quord__st__set_fbav)
{
    dXSARGS;
    if (items != 2)
        croak("Usage: Quord::_::st::_set_fbav(sth, src_rv)");
    SV *src_rv = ST(1);
    AV *av = quorh_get_fbav(aTHX_ QUORH_STMT(quorh_getcom(aTHX_ ST(0))));
    const SSize_t n = av_top_index(av) + 1;
    if (!SvROK(src_rv) || SvTYPE(SvRV(src_rv)) != SVt_PVAV)
        croak("_set_fbav(%s): not an array ref", neatsvpv(aTHX_ src_rv, 0));
    AV *src = (AV *)SvRV(src_rv);
    const SSize_t got = av_top_index(src) + 1;
    if (got != n)
        croak("_set_fbav(%s): array has %d fields, should have %d", neatsvpv(aTHX_ src_rv, 0), (int)got,
              (int)n);
    /* Values go into the existing scalars, bound ones included, without
     * their set-magic. */
    for (SSize_t i = 0; i < n; ++i) {
        SV **from = av_fetch(src, i, 0);
        fbav_set(aTHX_ av, i, from ? *from : &PL_sv_undef);
    }
    ST(0) = sv_2mortal(newRV_inc((SV *)av));
    XSRETURN(1);
}

/* The rows counted on a statement; -1 for any other handle, whose record
 * has no row count. */
XSPROTO(XS_Quord__st_rows)
{
    dXSARGS;
    if (items != 1)
        croak("Usage: Quord::_::st::rows(sth)");
    const quorh_com_t *com = quorh_getcom(aTHX_ ST(0));
    ST(0) = sv_2mortal(newSViv(com->type == QUORT_ST ? QUORH_STMT(com)->row_count : -1));
    XSRETURN(1);
}
