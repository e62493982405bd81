/*
 * caller.cpp - messages about the application's own call name the
 * application's line, not a line inside Quor or a driver.
 */
#include "base.h"

/* A statement of Quor's or a driver's own code: its package is one Carp is
 * told to skip (`internal`, %Carp::Internal). */
static bool internal_cop(pTHX_ HV *internal, const COP *cop)
{
    const char *pkg = cop ? CopSTASHPV(cop) : nullptr;
    return pkg && hv_exists(internal, pkg, (I32)strlen(pkg));
}

/* %Carp::Internal is looked up once per message, not once per frame. */
const COP *quor_caller_cop(pTHX)
{
    HV *internal = get_hv("Carp::Internal", 0);
    if (!internal || !internal_cop(aTHX_ internal, PL_curcop))
        return nullptr;
    for (I32 level = 0;; ++level) {
        const PERL_CONTEXT *cx = caller_cx(level, nullptr);
        if (!cx)
            return nullptr;
        if (!internal_cop(aTHX_ internal, cx->blk_oldcop))
            return cx->blk_oldcop;
    }
}

SV *quor_at_caller(pTHX_ SV *msg)
{
    STRLEN len;
    const char *text = SvPV(msg, len);
    if (len && text[len - 1] == '\n')
        return msg;
    if (const COP *cop = quor_caller_cop(aTHX))
        sv_catpvf(msg, " at %s line %" IVdf ".\n", CopFILE(cop), (IV)CopLINE(cop));
    return msg;
}

void quor_croak_caller(pTHX_ const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    SV *msg = sv_2mortal(vnewSVpvf(fmt, &args));
    va_end(args);
    croak_sv(quor_at_caller(aTHX_ msg));
}
