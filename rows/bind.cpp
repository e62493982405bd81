/*
 * bind.cpp - column binding.  A bound column is nothing but the
 * application's scalar sitting in the field buffer array in place of the
 * column's own: rows written into the array land in the variable, at no
 * cost per row.
 */
#include "rows.h"
#include "attrs.h"
#include "handles.h"
#include "trace.h"

int quorh_sth_bind_col(pTHX_ SV *sth, SV *col, SV *ref, SV *attribs)
{
    PERL_UNUSED_ARG(attribs);
    quorh_com_t *com = quorh_getcom(aTHX_ sth);
    if (com->type != QUORT_ST)
        croak("Can't bind_col(%s, ...): not a statement handle", neatsvpv(aTHX_ sth, 0));
    quorh_stmt_t *stmt = QUORH_STMT(com);
    const IV column = SvIV(col);

    if (stmt->NUM_OF_FIELDS <= 0)
        quor_croak_caller(aTHX_ "Statement has no columns to bind%s",
              com->flags & QUORCF_Active ? "" : " (perhaps you need to call execute first)");
    if (!SvROK(ref) || SvTYPE(SvRV(ref)) > SVt_PVMG)
        quor_croak_caller(aTHX_ "Can't bind_col(%s, %s, %s,...) without a scalar reference", neatsvpv(aTHX_ sth, 0),
              neatsvpv(aTHX_ col, 0), neatsvpv(aTHX_ ref, 0));

    AV *fbav = stmt->fbav ? stmt->fbav : quorh_setup_fbav(aTHX_ stmt);
    if (quor_trace_level(aTHX) >= 2)
        fprintf(quors->trace_stream, "    quorh_sth_bind_col %s => %s\n", neatsvpv(aTHX_ col, 0),
                neatsvpv(aTHX_ ref, 0));

    /* The array was sized when it was made: a column past its end is as
     * invalid as one past NUM_OF_FIELDS. */
    const SSize_t columns = av_top_index(fbav) + 1;
    if (column < 1 || column > stmt->NUM_OF_FIELDS || column > columns)
        quor_croak_caller(aTHX_ "bind_col: column %" IVdf " is not a valid column (1..%d)", column,
              (int)stmt->NUM_OF_FIELDS);

    SvREADONLY_off(fbav);
    av_store(fbav, column - 1, SvREFCNT_inc_simple_NN(SvRV(ref)));
    SvREADONLY_on(fbav);
    return 1;
}

/* A defined attribute argument must be a hash reference. */
static SV *attribs_arg(pTHX_ SV *sth, const char *method, SV *attribs)
{
    if (!attribs || !SvOK(attribs))
        return nullptr;
    if (!SvROK(attribs) || SvTYPE(SvRV(attribs)) != SVt_PVHV)
        quor_croak_caller(aTHX_ "%s->%s(...): attribute parameter '%s' is not a hash ref", SvPV_nolen(sth), method,
              SvPV_nolen(attribs));
    return attribs;
}

XSPROTO(XS_Quord__st_bind_col)
{
    dXSARGS;
    if (items < 3 || items > 4)
        croak("Usage: Quord::_::st::bind_col(sth, col, ref, attribs=Nullsv)");
    SV *attribs = attribs_arg(aTHX_ ST(0), "bind_col", items > 3 ? ST(3) : nullptr);
    ST(0) = quorh_sth_bind_col(aTHX_ ST(0), ST(1), ST(2), attribs) ? &PL_sv_yes : &PL_sv_no;
    XSRETURN(1);
}

XSPROTO(XS_Quord__st_bind_columns)
{
    dXSARGS;
    if (items < 2)
        croak("Usage: Quord::_::st::bind_columns(sth, attribs, ...)");
    SV *sth = ST(0);
    quorh_com_t *com = quorh_getcom(aTHX_ sth);
    if (com->type != QUORT_ST)
        croak("Can't bind_columns(%s, ...): not a statement handle", neatsvpv(aTHX_ sth, 0));
    /* A statement not yet executed, or the wrong number of variables, is
     * the statement's error like any other: the dispatcher reports it as
     * "CLASS bind_columns failed: ..." by RaiseError, PrintError and
     * HandleError, and errstr keeps it. */
    const I32 fields = QUORH_STMT(com)->NUM_OF_FIELDS;
    const long refs = (long)items - 2;
    SV *problem = nullptr;
    const char *state = nullptr;
    if (fields <= 0 && !(com->flags & QUORCF_Active)) {
        problem = sv_2mortal(newSVpvs("Statement has no columns to bind (perhaps you need to call execute first)"));
        state = "HY010";
    } else if (refs != fields) {
        problem = sv_2mortal(newSVpvf("bind_columns called with %ld refs when %d needed.", refs, (int)fields));
        state = "07009";
    }
    if (problem) {
        quorh_set_error(aTHX_ com, 1, state, SvPVX(problem), SvCUR(problem));
        ST(0) = &PL_sv_no;
        XSRETURN(1);
    }
    SV *attribs = attribs_arg(aTHX_ sth, "bind_columns", ST(1));

    SV *column = sv_newmortal();    /* one scratch number for every column */
    bool ok = true;
    for (I32 i = 1; i <= refs; ++i) {
        sv_setiv(column, i);
        if (!quorh_sth_bind_col(aTHX_ sth, column, ST(i + 1), attribs)) {
            ok = false;
            break;
        }
    }
    ST(0) = ok ? &PL_sv_yes : &PL_sv_no;
    XSRETURN(1);
}
