/*
 * event.cpp - events: a handle's handlers, tried from the most recently
 * pushed to the first, until one returns true.  Compiled drivers raise
 * events through the event slot, Perl code through
 * Quord::_::common::event.
 */
#include "attrs.h"
#include "handles.h"
#include "trace.h"

SV *quor_event(pTHX_ SV *h, const char *type, SV *a1, SV *a2)
{
    dSP;
    quorh_com_t *com = quorh_getcom(aTHX_ h);
    if (!a1)
        a1 = &PL_sv_undef;
    if (!a2)
        a2 = &PL_sv_undef;
    SV *entry = com->Handlers;
    SV *list = entry && SvROK(entry) ? SvRV(entry) : entry;
    /* An array or hash has no text of its own: the reference to it is
     * shown, so that the trace and the warning say what is there. */
    SV *shown = list && SvTYPE(list) >= SVt_PVAV ? entry : list;

    if (quor_trace_level(aTHX) >= 1)
        fprintf(quors->trace_stream, "    %s EVENT %s %s (Handlers: %s)\n", type, neatsvpv(aTHX_ a1, 0),
                neatsvpv(aTHX_ a2, 0), neatsvpv(aTHX_ shown, 0));

    if (!list || SvTYPE(list) != SVt_PVAV) {
        const bool defined = list && (SvTYPE(list) >= SVt_PVAV || SvOK(list));
        if (defined)
            warn("%s->{Handlers} (%s) is not an array reference or undef", neatsvpv(aTHX_ h, 0),
                 neatsvpv(aTHX_ shown, 0));
        return &PL_sv_undef;
    }

    /* Handlers are user code: one may take itself (or every handler) out
     * of the array, or drop the handle and with it the array.  The array
     * and each handler called are held until the caller's temporaries go. */
    AV *handlers = (AV *)sv_2mortal(SvREFCNT_inc_simple_NN(list));
    SV *typesv = sv_2mortal(newSVpv(type, 0));
    SV *result = &PL_sv_undef;
    for (SSize_t i = av_top_index(handlers); i >= 0; --i) {
        SV *handler = sv_2mortal(SvREFCNT_inc_simple_NN(*av_fetch(handlers, i, 1)));
        PUSHMARK(SP);
        XPUSHs(h);
        XPUSHs(typesv);
        /* An undefined a1 is passed only to keep a defined a2 in place. */
        if (SvOK(a1) || SvOK(a2))
            XPUSHs(a1);
        if (SvOK(a2))
            XPUSHs(a2);
        PUTBACK;
        call_sv(handler, G_SCALAR);
        SPAGAIN;
        result = POPs;
        PUTBACK;
        if (quor_trace_level(aTHX) >= 2)
            fprintf(quors->trace_stream, "    %s handler%d %s returned %s\n", neatsvpv(aTHX_ typesv, 0), (int)i,
                    neatsvpv(aTHX_ handler, 0), neatsvpv(aTHX_ result, 0));
        if (SvTRUE(result))
            break;
    }
    return result;
}

XSPROTO(XS_Quord__common_event)
{
    dXSARGS;
    if (items < 2 || items > 4)
        croak("Usage: Quord::_::common::event(h, type, a1=&sv_undef, a2=&sv_undef)");
    SV *result = quors->event(aTHX_ ST(0), SvPV_nolen(ST(1)), items > 2 ? ST(2) : &PL_sv_undef,
                              items > 3 ? ST(3) : &PL_sv_undef);
    ST(0) = sv_mortalcopy(result);
    XSRETURN(1);
}
