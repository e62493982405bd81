/*
 * fetch.cpp - the attribute fetch: Quord::_::common::FETCH and the
 * fetch_attr slot.  Standard attributes are computed from the record; a
 * few computed values are left in the inner hash so that later reads are
 * served by the dispatcher's cache; other keys are looked up in the hash.
 */
#include "attrs.h"
#include "handles.h"
#include "profile.h"
#include "trace.h"

namespace {

// Serves only flags whose set bit means on; an inverted one such as PrintWarn is worked out by the
// caller. The results are shared immortals, so nobody has to release them.
SV *flag_value(pTHX_ const quorh_com_t *com, U32 bit)
{
    return com->flags & bit ? &PL_sv_yes : &PL_sv_no;
}

} // namespace

/* ChildHandles: Quor.pm keeps the lists, beside the handles rather than in
 * them.  A new reference to the array (or to a new empty one). */
static SV *child_handles(pTHX_ const quorh_com_t *com)
{
    dSP;
    ENTER;
    SAVETMPS;
    PUSHMARK(SP);
    // This temporary is made after SAVETMPS, so the FREETMPS below drops it together with the
    // count it holds on the inner hash.
    XPUSHs(sv_2mortal(newRV_inc((SV *)com->inner_hv)));
    PUTBACK;
    const I32 n = call_pv("Quor::_child_handles", G_SCALAR);
    SPAGAIN;
    // The result may itself be a temporary, so it is copied before FREETMPS can release it. The
    // caller owns the copy, which is undef if the call returned nothing.
    SV *value = n > 0 ? newSVsv(POPs) : newSV(0);
    PUTBACK;
    FREETMPS;
    LEAVE;
    return value;
}

// The first matching test decides, so a computed attribute wins over an entry of the same name in
// the inner hash. Names tied to a handle type fall through on other types: NUM_OF_FIELDS on a
// database handle reaches the hash lookup and, if absent there, dies as unrecognised.
SV *quor_fetch_attr(pTHX_ SV *h, SV *keysv, int quorkey)
{
    PERL_UNUSED_ARG(quorkey);
    quorh_com_t *com = quorh_getcom(aTHX_ h);
    STRLEN klen;
    // May replace keysv with a plain copy, so the lookup, the cache store, the error text and the
    // trace below all work from the same key.
    const char *key = quor_attr_key(aTHX_ &keysv, &klen);
    const int type = com->type;
    SV *value = nullptr;        /* an immortal, or a new SV this function owns */
    bool cache = false;

    if (type == QUORT_ST && QUOR_KEY_IS("CleanName")) {
        const I32 n = QUORH_STMT(com)->NUM_OF_FIELDS;
        AV *names = newAV();
        for (I32 i = 0; i < n; ++i)
            av_push(names, newSVpvs("foo"));
        value = newRV_noinc((SV *)names);
        cache = true;
    } else if (type == QUORT_ST && QUOR_KEY_IS("NUM_OF_FIELDS")) {
        value = newSViv(QUORH_STMT(com)->NUM_OF_FIELDS);
        // A count of 0 is not cached, since the dispatcher would go on serving it after the field
        // count had changed: read at 0 and later set to 3, it must read 3.
        cache = QUORH_STMT(com)->NUM_OF_FIELDS > 0;
    } else if (type == QUORT_ST && QUOR_KEY_IS("NUM_OF_PARAMS")) {
        value = newSViv(QUORH_STMT(com)->NUM_OF_PARAMS);
        cache = true;
    } else if (QUOR_KEY_IS("RowCacheSize") || (type == QUORT_ST && QUOR_KEY_IS("RowsInCache")))
        value = &PL_sv_undef;
    else if (QUOR_KEY_IS("Kids"))
        value = newSViv(com->kids);
    else if (QUOR_KEY_IS("ActiveKids"))
        value = newSViv(com->active_kids);
    else if (type <= QUORT_DB && QUOR_KEY_IS("CachedKids")) {
        // The record keeps its own count on this hash; the new reference adds one, so releasing
        // the value leaves the record's hash in place.
        HV *kept = QUORH_DRDB(com)->CachedKids;
        value = kept ? newRV_inc((SV *)kept) : &PL_sv_undef;
    } else if (QUOR_KEY_IS("UseAfterFork"))
        value = com->birth_gen & QUORH_GEN_UseAfterFork ? &PL_sv_yes : &PL_sv_no;
    else if (QUOR_KEY_IS("LongReadLen"))
        value = newSVnv((NV)com->LongReadLen);
    else if (QUOR_KEY_IS("Profile"))
        value = quor_watch_fetch_profile(aTHX_ com);
    else if (QUOR_KEY_IS("SlowThreshold"))
        value = quor_watch_fetch_slow(aTHX_ com);
    else if (QUOR_KEY_IS("ProfileTo"))
        value = quor_watch_fetch_profile_to(aTHX_ com);
    else if (type <= QUORT_DB && QUOR_KEY_IS("AutoCommit"))
        quor_croak_caller(aTHX_ "Quord driver has not implemented the AutoCommit attribute");
    else if (const quor_flag_attr *flag = quor_flag_attr_of(key, klen))
        value = flag->inverted ? boolSV(!(com->flags & flag->bit)) : flag_value(aTHX_ com, flag->bit);
    else if (type <= QUORT_DB && QUOR_KEY_IS("ChildHandles"))
        value = child_handles(aTHX_ com);
    else if (QUOR_KEY_IS("Executed"))
        value = com->flags & QUORCF_Executed ? &PL_sv_yes : &PL_sv_no;
    else if (type == QUORT_ST && QUOR_KEY_IS("ParamValues"))
        value = newRV_inc((SV *)quor_param_values(aTHX_ com->inner_hv));   /* built afresh: never cached */

    // Nothing was computed, so the hash decides, then the list of known names. Of the rest, a key
    // starting with an ASCII capital dies and any other reads as undef: "Foo" dies, "foo_x" gives
    // undef.
    if (!value) {
        if (HE *he = hv_fetch_ent(com->inner_hv, keysv, 0, 0))
            value = SvREFCNT_inc_simple_NN(HeVAL(he));     /* the hash keeps its own */
        else if (QUOR_KEY_IS("HandleError") || QUOR_KEY_IS("ShowErrorStatement")
                 || (type >= QUORT_DB && QUOR_KEY_IS("Statement")) || QUOR_KEY_IS("Callbacks")
                 || QUOR_KEY_IS("ChildCallbacks") || (type == QUORT_DB && QUOR_KEY_IS("Username"))
                 || (type == QUORT_ST && (QUOR_KEY_IS("Database") || QUOR_KEY_IS("ParamArrays"))) || QUOR_KEY_IS("ChildHandles"))
            value = &PL_sv_undef;                       /* known, not set */
        else if (QUOR_KEY_IS("ReadOnly"))
            value = &PL_sv_no;
        else if (klen && isUPPER_A(*key))
            quor_croak_caller(aTHX_ "Can't get %s->{%" SVf "}: unrecognised attribute", SvPV_nolen(h),
                              SVfARG(keysv));
        else
            value = &PL_sv_undef;
    }

    // The hash takes over one count, so one is added for it; the original count is the one made
    // mortal below.
    if (cache)
        (void)hv_store_ent(com->inner_hv, keysv, SvREFCNT_inc_simple_NN(value), 0);

    if (quor_trace_level(aTHX) >= 3)
        fprintf(quors->trace_stream, "    FETCH %s %s = %s%s\n", SvPV_nolen(h), neatsvpv(aTHX_ keysv, 0),
                neatsvpv(aTHX_ value, 0), cache ? " (cached)" : "");

    // Immortals are recognised by address and returned as they are, because no count was taken on
    // them that a mortal could give back.
    if (value == &PL_sv_yes || value == &PL_sv_no || value == &PL_sv_undef)
        return value;
    return sv_2mortal(value);
}

XSPROTO(XS_Quord__common_FETCH)
{
    dXSARGS;
    if (items != 2)
        croak("Usage: Quord::_::common::FETCH(h, keysv)");
    // Goes through the slot, as a compiled caller would. The result is mortal or immortal, so it
    // can go on the stack uncopied.
    ST(0) = quors->fetch_attr(aTHX_ ST(0), ST(1), 0);
    XSRETURN(1);
}
