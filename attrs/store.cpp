/*
 * store.cpp - the attribute store: Quord::_::common::STORE and the
 * store_attr slot.  Standard attributes live in the record as flag bits
 * and fields; a few go into the inner hash; unknown upper-case names are
 * refused; lower-case names are the driver's, except private_ and quord_
 * ones, which are kept here.
 */
#include "attrs.h"
#include "handles.h"
#include "trace.h"

namespace {

struct flag_attr {
    const char *name;
    U32         bit;
};

/* Boolean attributes that are bits of the record and nothing more. */
const flag_attr plain_flags[] = {
    { "CompatMode", QUORCF_CompatMode },   { "Warn", QUORCF_Warn },
    { "InactiveDestroy", QUORCF_InactiveDestroy }, { "ChopBlanks", QUORCF_ChopBlanks },
    { "LongTruncOk", QUORCF_LongTruncOk }, { "RaiseError", QUORCF_RaiseError },
    { "PrintError", QUORCF_PrintError },
};

const U32 *plain_flag_bit(const char *key)
{
    for (const flag_attr &f : plain_flags)
        if (strEQ(key, f.name))
            return &f.bit;
    return nullptr;
}

void set_flag(quorh_com_t *com, U32 bit, bool on)
{
    if (on)
        com->flags |= bit;
    else
        com->flags &= ~bit;
}

bool starts_with(const char *s, const char *prefix)
{
    return strnEQ(s, prefix, strlen(prefix));
}

} // namespace

int quor_store_attr(pTHX_ SV *h, SV *keysv, int quorkey, SV *valuesv)
{
    PERL_UNUSED_ARG(quorkey);
    quorh_com_t *com = quorh_getcom(aTHX_ h);
    const char *key = SvPV_nolen(keysv);

    /* A tied or magical value is read through its magic once, here; all
     * that follows reads the fetched copy. */
    if (!valuesv)
        valuesv = &PL_sv_undef;
    else if (SvGMAGICAL(valuesv)) {
        mg_get(valuesv);
        valuesv = sv_mortalcopy_flags(valuesv, SV_DO_COW_SVSETSV);
    }
    const bool on = SvTRUE_nomg(valuesv);
    const bool internal = com->call_depth > 1;
    const int type = com->type;

    if (quors->debug >= 3)
        fprintf(quors->trace_stream, "    STORE %s %s => %s\n", SvPV_nolen(h), neatsvpv(aTHX_ keysv, 0),
                neatsvpv(aTHX_ valuesv, 0));

    bool into_hash = false;
    if (const U32 *bit = plain_flag_bit(key))
        set_flag(com, *bit, on);
    else if (internal && strEQ(key, "Active")) {
        if (on)
            quorh_active_on(aTHX_ com);
        else
            quorh_active_off(aTHX_ com);
    } else if (strEQ(key, "RootClass"))
        into_hash = true;
    else if (strEQ(key, "RowCacheSize"))
        ;   /* accepted and ignored */
    else if (strEQ(key, "LongReadLen")) {
        const NV nv = SvNV_nomg(valuesv);
        if (!(nv >= 0 && nv <= 2147483647.0))     /* NaN is refused too */
            croak("Can't set LongReadLen < 0 or > %ld", 2147483647L);
        com->LongReadLen = (U32)SvIV_nomg(valuesv);
    } else if (internal && strEQ(key, "MultiThread")) {
        set_flag(com, QUORCF_MultiThread, on);
        if (on && (com->flags & QUORCF_Warn))
            warn("MultiThread support not yet implemented in Quor");
    } else if (type <= QUORT_DB && strEQ(key, "CachedKids")) {
        /* Dumps and teardown count its keys: only a hash may be kept. */
        if (SvROK(valuesv) && SvTYPE(SvRV(valuesv)) != SVt_PVHV)
            croak("Can't set %s->{CachedKids}: not a reference to a hash", SvPV_nolen(h));
        quorh_drdb_t *drdb = QUORH_DRDB(com);
        HV *old = drdb->CachedKids;
        drdb->CachedKids = SvROK(valuesv) ? (HV *)SvREFCNT_inc_simple_NN(SvRV(valuesv)) : nullptr;
        SvREFCNT_dec(old);
    } else if (type <= QUORT_DB && strEQ(key, "AutoCommit"))
        croak("Quord driver has not implemented the AutoCommit attribute");
    else if (type == QUORT_ST && strEQ(key, "NUM_OF_FIELDS")) {
        quorh_stmt_t *stmt = QUORH_STMT(com);
        if (stmt->NUM_OF_FIELDS > 0)
            croak("NUM_OF_FIELDS already set to %d", (int)stmt->NUM_OF_FIELDS);
        stmt->NUM_OF_FIELDS = (I32)SvIV_nomg(valuesv);
        into_hash = true;
    } else if (type == QUORT_ST && strEQ(key, "NUM_OF_PARAMS")) {
        QUORH_STMT(com)->NUM_OF_PARAMS = (I32)SvIV_nomg(valuesv);
        into_hash = true;
    } else if (isUPPER_A(*key))
        croak("Can't set %s->{%s}: unrecognised attribute%s", SvPV_nolen(h), key,
              strEQ(key, "NUM_FIELDS") ? " (perhaps you meant NUM_OF_FIELDS)" : "");
    else if (starts_with(key, "private_") || starts_with(key, "quord_"))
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
