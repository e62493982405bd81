/*
 * neat.cpp - neatsvpv, the formatter behind every value shown in a trace
 * line or message, and Quor::neat.
 *
 * The frequent cases (null, undef, a number that carries its own string, a
 * plain reference) make no scalar of their own.  Get-magic is invoked once,
 * up front; everything after reads the value without magic.
 */
#include "format.h"

namespace {

/* " (magic:" and the type code of each magic on the chain, or nullptr when
 * there is nothing to annotate.  Type codes that are not printable (the
 * '\0' of plain sv magic, say) show as '.', so the text stays one C string. */
SV *magic_annotation(pTHX_ SV *sv)
{
    SV *note = sv_2mortal(newSVpvs(" (magic:"));
    for (const MAGIC *mg = SvMAGIC(sv); mg; mg = mg->mg_moremagic) {
        char type = mg->mg_type;
        if (!isPRINT_A(type))
            type = '.';
        sv_catpvn(note, &type, 1);
    }
    sv_catpvs(note, ")");
    return note;
}

/* A mortal holding text followed by the annotation, if any. */
char *with_annotation(pTHX_ const char *text, STRLEN len, SV *note)
{
    SV *out = sv_2mortal(newSVpvn(text, len));
    if (note)
        sv_catsv_nomg(out, note);
    return SvPVX(out);
}

bool has_overloading(pTHX_ SV *rv)
{
    SV *referent = SvRV(rv);
    if (!SvOBJECT(referent))
        return false;
    /* Gv_AMG would die on a class whose overloading names a method that
     * does not exist; asked as the destructor asks, perl answers -1 instead,
     * and such a class still overloads. */
    HV *stash = SvSTASH(referent);
    return stash && HvAMAGIC(stash) && HvNAME(stash) && Gv_AMupdate(stash, TRUE) != 0;
}

/* Keep printable ASCII, tab, newline, form feed and carriage return; judge
 * a byte by its low seven bits, so a Latin-1 letter stays as it is. */
void clean_in_place(char *text, STRLEN len)
{
    for (char *p = text + len; p-- > text;) {
        const unsigned char low = (unsigned char)*p & 0x7F;
        if ((low < 0x20 || low > 0x7E) && low != '\t' && low != '\n' && low != '\f' && low != '\r')
            *p = '.';
    }
}

STRLEN quote_bound(pTHX_ STRLEN maxlen)
{
    STRLEN bound = maxlen;
    if (!bound)
        bound = (STRLEN)SvIV(quor_cxt(aTHX)->neat_maxlen);  /* negative: no bound at all */
    return bound <= 5 ? 6 : bound;
}

char *quote_bounded(pTHX_ const char *str, STRLEN len, STRLEN bound, SV *note)
{
    const bool cut = len > bound - 2;
    SV *out = sv_2mortal(newSV(cut ? bound + 4 : len + 3));   /* sized once, then filled */
    char *p = SvPVX(out);
    *p = '\'';
    if (cut) {
        Copy(str, p + 1, bound - 5, char);
        Copy("...'", p + bound - 4, 4, char);
        SvCUR_set(out, bound);
    } else {
        Copy(str, p + 1, len, char);
        p[len + 1] = '\'';
        SvCUR_set(out, len + 2);
    }
    *SvEND(out) = '\0';
    SvPOK_only(out);
    if (note)
        sv_catsv_nomg(out, note);
    clean_in_place(SvPVX(out), SvCUR(out));
    return SvPVX(out);
}

} // namespace

/* Built by hand so that a class's overloaded conversion is never called
 * and its stash never touched. */
SV *quor_plain_ref(pTHX_ SV *referent)
{
    const char *type = sv_reftype(referent, 0);
    if (SvOBJECT(referent)) {
        const char *cls = HvNAME_get(SvSTASH(referent));
        return sv_2mortal(newSVpvf("%s=%s(0x%" UVxf ")", cls ? cls : "__ANON__", type,
                                   PTR2UV(referent)));
    }
    return sv_2mortal(newSVpvf("%s(0x%" UVxf ")", type, PTR2UV(referent)));
}

char *neatsvpv(pTHX_ SV *sv, STRLEN maxlen)
{
    if (!sv)
        return (char *)"Null!";

    SV *note = nullptr;
    if (SvGMAGICAL(sv)) {
        mg_get(sv);
        if (quor_trace_level(aTHX) >= 3)
            note = magic_annotation(aTHX_ sv);
    }

    if (!(SvOK(sv) || SvIOKp(sv) || SvNOKp(sv) || SvPOKp(sv)))
        return note ? with_annotation(aTHX_ "undef", 5, note) : (char *)"undef";

    if (SvIOK(sv) || SvNOK(sv)) {
        if (SvPOK(sv)) {
            if (!SvCUR(sv))
                return note ? with_annotation(aTHX_ "''", 2, note) : (char *)"''";
            return note ? with_annotation(aTHX_ SvPVX(sv), SvCUR(sv), note) : SvPVX(sv);
        }
        char buf[48];
        int n;
        if (SvIOK(sv))
            n = SvIsUV(sv) ? snprintf(buf, sizeof buf, "%" UVuf, SvUVX(sv))
                           : snprintf(buf, sizeof buf, "%" IVdf, SvIVX(sv));
        else
            n = snprintf(buf, sizeof buf, "%g", (double)SvNVX(sv));
        return with_annotation(aTHX_ buf, (STRLEN)n, note);
    }

    STRLEN len;
    SV *plain = nullptr;
    if (SvROK(sv)) {
        if (!has_overloading(aTHX_ sv))
            return SvPV_nomg(sv, len);
        plain = quor_plain_ref(aTHX_ SvRV(sv));
    }
    /* The bound first: $Quor::neat_maxlen may be tied, and its FETCH can
     * change sv and free the buffer that a pointer taken earlier would
     * still be reading. */
    const STRLEN bound = quote_bound(aTHX_ maxlen);
    const char *str = SvPV_nomg(plain ? plain : sv, len);
    return quote_bounded(aTHX_ str, len, bound, note);
}

XSPROTO(XS_Quor_neat)
{
    dXSARGS;
    if (items < 1 || items > 2)
        croak("Usage: Quor::neat(sv, maxlen=0)");
    const STRLEN maxlen = items > 1 ? (STRLEN)SvIV(ST(1)) : 0;
    ST(0) = sv_2mortal(newSVpv(neatsvpv(aTHX_ ST(0), maxlen), 0));
    XSRETURN(1);
}
