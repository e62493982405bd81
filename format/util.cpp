/*
 * util.cpp - the string hash and the number test shared with drivers and
 * the Perl-level package.
 */
#include "format.h"

I32 quor_hash(pTHX_ const char *key, long i)
{
    PERL_UNUSED_CONTEXT;
    PERL_UNUSED_ARG(i);
    U32 h = 0;
    /* Bytes count as signed chars, whatever char is on this platform, so a
     * key hashes alike for every driver and build. */
    for (const unsigned char *p = (const unsigned char *)key; *p; ++p)
        h = h * 33 + (U32)(I32)(signed char)*p;
    h &= 0x7FFFFFFF;
    h |= 0x40000000;
    return -(I32)h;
}

XSPROTO(XS_Quor_hash)
{
    dXSARGS;
    if (items < 1 || items > 2)
        croak("Usage: Quor::hash(key, i=0)");
    /* i first: reading it may run a FETCH that frees the key's buffer. */
    const long i = items > 1 ? (long)SvIV(ST(1)) : 0;
    const char *key = SvPV_nolen(ST(0));
    ST(0) = sv_2mortal(newSViv(quor_hash(aTHX_ key, i)));
    XSRETURN(1);
}

/* Undef for undefined and empty values, else perl's own number test; magic
 * is not invoked, so the answer reflects the value as it stands. */
XSPROTO(XS_Quor_looks_like_number)
{
    dXSARGS;
    for (I32 n = 0; n < items; ++n) {
        SV *sv = ST(n);
        if (!SvOK(sv) || (SvPOK(sv) && SvCUR(sv) == 0))
            ST(n) = &PL_sv_undef;
        else
            ST(n) = looks_like_number(sv) ? &PL_sv_yes : &PL_sv_no;
    }
    XSRETURN(items);
}
