/*
 * lasth.cpp - Quor::var::FETCH, behind the tied package variables
 * $Quor::err, $Quor::errstr, $Quor::state, $Quor::rows and $Quor::lasth,
 * which read the last handle used.  Each tie object is a reference to a
 * string: a kind character, then the variable's name.  The characters are
 * the form lib/Quor.pm ties with (and the trace shows), named here.
 */
#include "attrs.h"
#include "handles.h"
#include "trace.h"

bool (*quor_table_rows)(pTHX_ quorh_com_t *com, IV *rows) = nullptr;

enum tie_kind : char {
    TIE_LASTH   = '!',      /* the last handle itself */
    TIE_ERR     = '*',      /* its Err */
    TIE_STATE   = '"',      /* its SQLSTATE, as the state method reads it */
    TIE_PACKAGE = '$',      /* the variable of that name in its implementor class */
    TIE_METHOD  = '&',      /* what the method of that name returns */
};

XSPROTO(XS_Quor_var_FETCH)
{
    dXSARGS;
    if (items != 1)
        croak("Usage: Quor::var::FETCH(sv)");
    SV *obj = ST(0);
    STRLEN len = 0;
    const char *spec = SvROK(obj) && !SvROK(SvRV(obj)) && SvOK(SvRV(obj)) ? SvPV(SvRV(obj), len) : nullptr;
    if (!spec || !len)
        croak("Quor::var::FETCH: tie object %s is not a reference to a kind and a name",
              neatsvpv(aTHX_ obj, 0));
    const char kind = spec[0];
    const char *name = spec + 1;
    FILE *fp = quors->trace_stream;

    SV *target = SvRV(last_handle);
    quorh_com_t *com = SvTYPE(target) == SVt_PVHV ? quorh_getcom(aTHX_ last_handle) : nullptr;
    const bool tracing = quor_trace_level(aTHX) >= 2;
    if (tracing || (com && quorh_trace_level(aTHX_ com) >= 2))
        fprintf(fp, "    -> $Quor::%s (%c) FETCH from lasth=%s\n", name, kind,
                com ? SvPVX(quor_plain_ref(aTHX_ target)) : "none");

    if (kind == TIE_LASTH) {
        if (!com) {
            ST(0) = &PL_sv_undef;
            XSRETURN(1);
        }
        /* A counted reference: the copy keeps the handle alive, although
         * last_handle itself holds no count. */
        ST(0) = sv_2mortal(newRV_inc(target));
        if (tracing)
            fprintf(fp, "    <- $Quor::%s= %s (inner)\n", name, SvPVX(quor_plain_ref(aTHX_ target)));
        XSRETURN(1);
    }
    if (!com) {
        warn("Can't read $Quor::%s, lost last handle", name);
        ST(0) = &PL_sv_undef;
        XSRETURN(1);
    }

    SV *value;
    if (kind == TIE_ERR) {
        SV *err = quorh_error_sv(com->Err);
        if (tracing)
            fprintf(fp, "    <- err= %s\n", neatsvpv(aTHX_ err, 0));
        value = err ? sv_mortalcopy(err) : &PL_sv_undef;
    } else if (kind == TIE_STATE) {
        value = quor_state_value(aTHX_ com);
        if (tracing)
            fprintf(fp, "    <- state= %s\n", neatsvpv(aTHX_ value, 0));
    } else if (kind == TIE_PACKAGE) {
        const char *full = package_var_name(aTHX_ com->imp_stash, name);
        SV *var = get_sv(full, GV_ADD);
        if (tracing)
            fprintf(fp, "    <- %s = %s\n", full, neatsvpv(aTHX_ var, 0));
        value = sv_mortalcopy(var);
    } else if (IV rows; strEQ(name, "rows") && quor_table_rows && quor_table_rows(aTHX_ com, &rows)) {
        value = sv_2mortal(newSViv(rows));
    } else {    /* TIE_METHOD */
        const char *imp_class = HvNAME_get(com->imp_stash);
        if (tracing)
            fprintf(fp, "    >> %s::%s\n", imp_class, name);
        GV *gv = gv_fetchmethod_autoload(com->imp_stash, name, FALSE);
        if (!gv || !isGV(gv) || !GvCV(gv)) {
            if (strEQ(name, "rows")) {
                /* Only statements count rows: any other handle has none
                 * to tell of, which is what -1 says. */
                ST(0) = sv_2mortal(newSViv(-1));
                XSRETURN(1);
            }
            croak("Can't locate $Quor::%s object method \"%s\" via package \"%s\"", name, name,
                  imp_class ? imp_class : "");
        }
        /* The method gets a real reference to the inner hash, so that a
         * driver's own Perl method sees an ordinary handle. */
        const U8 gimme = GIMME_V == G_LIST ? G_LIST : G_SCALAR;
        PUSHMARK(SP);
        XPUSHs(sv_2mortal(newRV_inc(target)));
        PUTBACK;
        const I32 count = call_sv((SV *)GvCV(gv), gimme);
        SPAGAIN;
        value = count > 0 ? *(SP - count + 1) : &PL_sv_undef;
        SP -= count;
        PUTBACK;
    }
    ST(0) = value;
    XSRETURN(1);
}
