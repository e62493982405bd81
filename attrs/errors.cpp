/*
 * errors.cpp - the error state: Quor::set_err, with which drivers record
 * an error, and the methods err, errstr, state and private_data that read
 * a handle's state back.  A handle's Err, Errstr and State entries refer to
 * scalars it normally shares with its parent, so an error recorded on a
 * statement reads the same through its database handle.
 */
#include "attrs.h"
#include "handles.h"

SV *quor_state_value(pTHX_ const quorh_com_t *com)
{
    SV *state = quorh_error_sv(com->State);
    if (state && SvOK(state)) {
        STRLEN len;
        const char *s = SvPV(state, len);
        if (len == 5 && memEQ(s, "00000", 5))
            return &PL_sv_no;
        return sv_mortalcopy(state);
    }
    SV *err = quorh_error_sv(com->Err);
    return err && SvTRUE(err) ? sv_2mortal(newSVpvs("S1000")) : &PL_sv_no;
}

/* A statement of Quor's or a driver's own code: its package is one Carp is
 * told to skip.  Read only when a message is being made. */
static bool internal_cop(pTHX_ const COP *cop)
{
    HV *internal = get_hv("Carp::Internal", 0);
    const char *pkg = cop ? CopSTASHPV(cop) : nullptr;
    return internal && pkg && hv_exists(internal, pkg, (I32)strlen(pkg));
}

const COP *quor_caller_cop(pTHX)
{
    if (!internal_cop(aTHX_ PL_curcop))
        return nullptr;
    for (I32 level = 0;; ++level) {
        const PERL_CONTEXT *cx = caller_cx(level, nullptr);
        if (!cx)
            return nullptr;
        if (!internal_cop(aTHX_ cx->blk_oldcop))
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

/* The three error scalars of a handle; every set-up handle has them. */
static void error_scalars(pTHX_ const quorh_com_t *com, SV **err, SV **errstr, SV **state)
{
    *err = quorh_error_sv(com->Err);
    *errstr = quorh_error_sv(com->Errstr);
    *state = quorh_error_sv(com->State);
    if (!*err || !*errstr || !*state)
        croak("Quor handle has no error state (not set up?)");
}

XSPROTO(XS_Quor_set_err)
{
    dXSARGS;
    if (items < 2 || items > 4)
        croak("Usage: Quor::set_err(sv, errval, errstr=&sv_no, state=&sv_undef)");
    SV *h = ST(0), *errval = ST(1);
    SV *errstr = items > 2 ? ST(2) : &PL_sv_no;
    SV *state = items > 3 ? ST(3) : &PL_sv_undef;
    SV *err_sv, *errstr_sv, *state_sv;
    error_scalars(aTHX_ quorh_getcom(aTHX_ h), &err_sv, &errstr_sv, &state_sv);

    /* A tied or magical argument is read once, before it is looked at:
     * the value tested is the value stored, and a message that was never
     * read before is not taken for undefined. */
    if (SvGMAGICAL(errval))
        errval = sv_mortalcopy(errval);
    if (SvGMAGICAL(errstr))
        errstr = sv_mortalcopy(errstr);
    if (SvGMAGICAL(state))
        state = sv_mortalcopy(state);

    sv_setsv(err_sv, errval);
    /* No message (or an undefined one): the code is the message. */
    sv_setsv(errstr_sv, errstr == &PL_sv_no || !SvOK(errstr) ? errval : errstr);
    if (SvOK(state)) {
        STRLEN len;
        (void)SvPV(state, len);
        if (len != 5)
            croak("set_err: state must be 5 character string");
        sv_setsv(state_sv, state);
    } else
        sv_setsv(state_sv, &PL_sv_undef);

    /* The record's inner hash, which teardown moves last_handle off. */
    if (HV *inner_hv = quorh_getcom(aTHX_ h)->inner_hv)
        SvRV_set(last_handle, (SV *)inner_hv);
    ST(0) = &PL_sv_undef;
    XSRETURN(1);
}

XSPROTO(XS_Quord__common_err)
{
    dXSARGS;
    if (items != 1)
        croak("Usage: Quord::_::common::err(h)");
    SV *err = quorh_error_sv(quorh_getcom(aTHX_ ST(0))->Err);
    ST(0) = err ? sv_mortalcopy(err) : &PL_sv_undef;
    XSRETURN(1);
}

/* The message if it is true, else the code if that is true (an error
 * recorded without a message reads back its code), else the message. */
XSPROTO(XS_Quord__common_errstr)
{
    dXSARGS;
    if (items != 1)
        croak("Usage: Quord::_::common::errstr(h)");
    const quorh_com_t *com = quorh_getcom(aTHX_ ST(0));
    SV *errstr = quorh_error_sv(com->Errstr);
    SV *err = quorh_error_sv(com->Err);
    SV *chosen = errstr && SvTRUE(errstr) ? errstr : err && SvTRUE(err) ? err : errstr;
    ST(0) = chosen ? sv_mortalcopy(chosen) : &PL_sv_undef;
    XSRETURN(1);
}

XSPROTO(XS_Quord__common_state)
{
    dXSARGS;
    if (items != 1)
        croak("Usage: Quord::_::common::state(h)");
    ST(0) = quor_state_value(aTHX_ quorh_getcom(aTHX_ ST(0)));
    XSRETURN(1);
}

XSPROTO(XS_Quord__common_private_data)
{
    dXSARGS;
    if (items != 1)
        croak("Usage: Quord::_::common::private_data(h)");
    const quorh_com_t *com = quorh_getcom(aTHX_ ST(0));
    ST(0) = com->imp_data ? sv_mortalcopy(com->imp_data) : &PL_sv_undef;
    XSRETURN(1);
}
