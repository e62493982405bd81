/*
 * XSTest_attrs.cpp - the attribute and event slots, seen from a driver.
 *
 * A compiled driver stores and fetches attributes and raises events by
 * calling the state record's slots directly, with whatever handle it holds
 * (often the outer one) and without the dispatcher in between.  These
 * faces do exactly that, so the tests prove the slots themselves and not
 * only the Perl-callable wrappers around them.  An argument left off is
 * passed to the slot as a null pointer, which every slot must take as
 * undef; a null result comes back as undef.
 */
#include "xstest.h"

/* Quord::XSTest::store_attr(h, key [, value]): the slot's answer, 1 when
 * the key was handled and 0 when it was left to the driver. */
XS_INTERNAL(XS_XSTest_store_attr)
{
    dXSARGS;
    if (items < 2 || items > 3)
        croak_xs_usage(cv, "h, key, value");
    NEED_SLOT(store_attr);
    const int handled = quors->store_attr(aTHX_ ST(0), ST(1), 0, items > 2 ? ST(2) : nullptr);
    ST(0) = sv_2mortal(newSViv(handled));
    XSRETURN(1);
}

/* Quord::XSTest::fetch_attr(h, key): the value as the slot returns it, an
 * immortal or a temporary the driver does not own. */
XS_INTERNAL(XS_XSTest_fetch_attr)
{
    dXSARGS;
    if (items != 2)
        croak_xs_usage(cv, "h, key");
    NEED_SLOT(fetch_attr);
    SV *value = quors->fetch_attr(aTHX_ ST(0), ST(1), 0);
    ST(0) = value ? value : &PL_sv_undef;
    XSRETURN(1);
}

/* Quord::XSTest::event(h, type [, a1 [, a2]]): the value of the handler
 * that ended the chain, or undef. */
XS_INTERNAL(XS_XSTest_event)
{
    dXSARGS;
    if (items < 2 || items > 4)
        croak_xs_usage(cv, "h, type, a1, a2");
    NEED_SLOT(event);
    SV *result = quors->event(aTHX_ ST(0), SvPV_nolen(ST(1)), items > 2 ? ST(2) : nullptr,
                              items > 3 ? ST(3) : nullptr);
    /* The result belongs to the interpreter until the caller's temporaries
     * go: a copy, so the value survives whatever the caller frees. */
    ST(0) = result ? sv_mortalcopy(result) : &PL_sv_undef;
    XSRETURN(1);
}

void xstest_boot_attrs(pTHX)
{
    newXS("Quord::XSTest::store_attr", XS_XSTest_store_attr, __FILE__);
    newXS("Quord::XSTest::fetch_attr", XS_XSTest_fetch_attr, __FILE__);
    newXS("Quord::XSTest::event", XS_XSTest_event, __FILE__);
}
