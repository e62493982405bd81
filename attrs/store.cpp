/*
 * store.cpp - the attribute store: Quord::_::common::STORE and the
 * store_attr slot.  Standard attributes live in the record as flag bits
 * and fields; a few go into the inner hash; unknown upper-case names are
 * refused; lower-case names are the driver's, except private_ and quord_
 * ones, which are kept here.
 */
#include "attrs.h"
#include "handles.h"
#include "profile.h"
#include "trace.h"

namespace {

void set_flag(quorh_com_t *com, U32 bit, bool on)
{
    if (on)
        com->flags |= bit;
    else
        com->flags &= ~bit;
}

/* Attributes the application reads but never sets: kept by Quor or the
 * driver.  A driver method may still store them on its own handle. */
bool read_only_attr(const char *key, STRLEN klen)
{
    static const char *const names[] = {
        "Active", "Kids", "ActiveKids", "MultiThread", "Statement", "ParamValues", "Driver", "Err",
        "Errstr", "State", "ImplementorClass", "Type", "Name", "NAME", "NAME_lc", "NAME_uc",
        "NAME_hash", "NAME_lc_hash", "NAME_uc_hash", "TYPE", "NULLABLE", "PRECISION", "SCALE",
        "CleanName", "RowsInCache", "Username", "Database", "ChildHandles", "ParamArrays",
    };
    for (const char *name : names)
        if (klen == strlen(name) && memEQ(key, name, klen))
            return true;
    return false;
}

/* Callbacks and ChildCallbacks: undef, or a hash of method names to code
 * references, checked whole when it is set rather than when a method
 * happens to be called. */
void check_callbacks(pTHX_ SV *h, const char *key, SV *value)
{
    if (!SvOK(value))
        return;
    if (!SvROK(value) || SvTYPE(SvRV(value)) != SVt_PVHV)
        quor_croak_caller(aTHX_ "Can't set %s->{%s}: not a reference to a hash of method names and code references",
                          SvPV_nolen(h), key);
    HV *all = (HV *)SvRV(value);
    hv_iterinit(all);
    while (HE *he = hv_iternext(all)) {
        SV *cb = HeVAL(he);
        if (!SvROK(cb) || SvTYPE(SvRV(cb)) != SVt_PVCV)
            quor_croak_caller(aTHX_ "Can't set %s->{%s}: the entry for %s is not a code reference", SvPV_nolen(h),
                              key, SvPV_nolen(hv_iterkeysv(he)));
    }
}

} // namespace

int quor_store_attr(pTHX_ SV *h, SV *keysv, int quorkey, SV *valuesv)
{
    PERL_UNUSED_ARG(quorkey);
    quorh_com_t *com = quorh_getcom(aTHX_ h);
    STRLEN klen;
    const char *key = quor_attr_key(aTHX_ &keysv, &klen);
    /* A magical value, like the key, is read through its magic once, here;
     * all that follows (comparisons, the hash, the trace) reads the copy. */
    if (!valuesv)
        valuesv = &PL_sv_undef;
    else if (SvGMAGICAL(valuesv)) {
        mg_get(valuesv);
        valuesv = sv_mortalcopy_flags(valuesv, SV_DO_COW_SVSETSV);
    }
    const bool on = SvTRUE_nomg(valuesv);
    const bool internal = com->call_depth > 1;
    const int type = com->type;

    if (quor_trace_level(aTHX) >= 3)
        fprintf(quors->trace_stream, "    STORE %s %s => %s\n", SvPV_nolen(h), neatsvpv(aTHX_ keysv, 0),
                neatsvpv(aTHX_ valuesv, 0));

    bool into_hash = false;
    const quor_flag_attr *flag = quor_flag_attr_of(key, klen);
    if (flag && flag->plain)
        set_flag(com, flag->bit, on != flag->inverted);
    else if (QUOR_KEY_IS("HandleError")) {
        if (SvOK(valuesv) && !(SvROK(valuesv) && SvTYPE(SvRV(valuesv)) == SVt_PVCV))
            quor_croak_caller(aTHX_ "Can't set %s->{HandleError}: not a code reference", SvPV_nolen(h));
        /* Kept as a reference to the code reference: the attribute cache
         * hands that out as the value, where a bare code reference would be
         * called as the FETCH itself. */
        (void)hv_store_ent(com->inner_hv, keysv,
                           SvOK(valuesv) ? newRV_noinc(newSVsv_nomg(valuesv)) : newSV(0), 0);
    } else if (QUOR_KEY_IS("ShowErrorStatement") || QUOR_KEY_IS("ReadOnly"))
        into_hash = true;
    else if (QUOR_KEY_IS("Callbacks") || QUOR_KEY_IS("ChildCallbacks")) {
        check_callbacks(aTHX_ h, key, valuesv);
        into_hash = true;
        if (*key == 'C' && key[1] == 'a')
            set_flag(com, QUORCF_Callbacks, SvOK(valuesv));
    } else if (QUOR_KEY_IS("Executed")) {
        /* Quor's commit and rollback end it; nothing may claim it. */
        if (on)
            quor_croak_caller(aTHX_ "Can't set %s->{Executed}: read-only attribute (only cleared)", SvPV_nolen(h));
        set_flag(com, QUORCF_Executed, false);
    }
    else if (internal && QUOR_KEY_IS("Active")) {
        if (on)
            quorh_active_on(aTHX_ com);
        else
            quorh_active_off(aTHX_ com);
    } else if (QUOR_KEY_IS("UseAfterFork")) {
        /* Kept beside the generation the dispatcher compares, not among
         * the inherited flags: a statement made under a database handle
         * that says it is covered by its parent's word (use_after_fork). */
        if (on)
            com->birth_gen |= QUORH_GEN_UseAfterFork;
        else
            com->birth_gen &= ~QUORH_GEN_UseAfterFork;
    } else if (QUOR_KEY_IS("RootClass"))
        into_hash = true;
    else if (QUOR_KEY_IS("RowCacheSize"))
        ;   /* accepted and ignored */
    else if (QUOR_KEY_IS("LongReadLen")) {
        const NV nv = SvNV_nomg(valuesv);
        if (!(nv >= 0 && nv <= 2147483647.0))     /* NaN is refused too */
            quor_croak_caller(aTHX_ "Can't set LongReadLen < 0 or > %ld", 2147483647L);
        com->LongReadLen = (U32)SvIV_nomg(valuesv);
    } else if (internal && QUOR_KEY_IS("MultiThread")) {
        set_flag(com, QUORCF_MultiThread, on);
        if (on && (com->flags & QUORCF_Warn))
            warn("MultiThread support not yet implemented in Quor");
    } else if (type <= QUORT_DB && QUOR_KEY_IS("CachedKids")) {
        /* Dumps and teardown count its keys: only a hash may be kept. */
        if (SvROK(valuesv) && SvTYPE(SvRV(valuesv)) != SVt_PVHV)
            quor_croak_caller(aTHX_ "Can't set %s->{CachedKids}: not a reference to a hash", SvPV_nolen(h));
        quorh_drdb_t *drdb = QUORH_DRDB(com);
        HV *old = drdb->CachedKids;
        drdb->CachedKids = SvROK(valuesv) ? (HV *)SvREFCNT_inc_simple_NN(SvRV(valuesv)) : nullptr;
        SvREFCNT_dec(old);
    } else if (type <= QUORT_DB && QUOR_KEY_IS("AutoCommit"))
        quor_croak_caller(aTHX_ "Quord driver has not implemented the AutoCommit attribute");
    else if (type == QUORT_ST && (QUOR_KEY_IS("NUM_OF_FIELDS") || QUOR_KEY_IS("NUM_OF_PARAMS"))
             && (com->flags & QUORCF_IMPSET))
        /* The driver has set the counts from its own statement, and may size
         * what it reads and writes by them: from then on they are facts,
         * not settings, whoever stores and at whatever depth (a tied
         * value's FETCH runs inside the statement's own call). */
        quor_croak_caller(aTHX_ "Can't set %s->{%" SVf "}: read-only once the driver has set it", SvPV_nolen(h), SVfARG(keysv));
    else if (type == QUORT_ST && QUOR_KEY_IS("NUM_OF_FIELDS")) {
        quorh_stmt_t *stmt = QUORH_STMT(com);
        if (stmt->NUM_OF_FIELDS > 0)
            quor_croak_caller(aTHX_ "NUM_OF_FIELDS already set to %d", (int)stmt->NUM_OF_FIELDS);
        stmt->NUM_OF_FIELDS = (I32)SvIV_nomg(valuesv);
        into_hash = true;
    } else if (type == QUORT_ST && QUOR_KEY_IS("NUM_OF_PARAMS")) {
        QUORH_STMT(com)->NUM_OF_PARAMS = (I32)SvIV_nomg(valuesv);
        into_hash = true;
    } else if (QUOR_KEY_IS("Profile"))
        quor_watch_store_profile(aTHX_ h, com, valuesv);
    else if (QUOR_KEY_IS("SlowThreshold"))
        quor_watch_store_slow(aTHX_ h, com, valuesv);
    else if (QUOR_KEY_IS("ProfileTo"))
        quor_watch_store_profile_to(aTHX_ h, com, valuesv);
    else if (read_only_attr(key, klen)) {
        if (!internal)
            quor_croak_caller(aTHX_ "Can't set %s->{%" SVf "}: read-only attribute", SvPV_nolen(h), SVfARG(keysv));
        into_hash = true;
    } else if (klen && isUPPER_A(*key))
        quor_croak_caller(aTHX_ "Can't set %s->{%" SVf "}: unrecognised attribute%s", SvPV_nolen(h), SVfARG(keysv),
              QUOR_KEY_IS("NUM_FIELDS") ? " (perhaps you meant NUM_OF_FIELDS)" : "");
    else if (QUOR_KEY_STARTS("private_") || QUOR_KEY_STARTS("quord_"))
        into_hash = true;
    else
        return 0;

    /* A copy, never the caller's scalar: through the tie that scalar is
     * perl's temporary for the element, whose magic points back at the
     * outer hash; keeping it would make a cycle that leaks the handle. */
    if (into_hash)
        (void)hv_store_ent(com->inner_hv, keysv, newSVsv_nomg(valuesv), 0);
    return 1;
}

XSPROTO(XS_Quord__common_STORE)
{
    dXSARGS;
    if (items != 3)
        croak("Usage: Quord::_::common::STORE(h, keysv, valuesv)");
    ST(0) = quors->store_attr(aTHX_ ST(0), ST(1), 0, ST(2)) ? &PL_sv_yes : &PL_sv_no;
    XSRETURN(1);
}
