/*
 * foreign.cpp - the attributes of a handle that is not this process's or
 * interpreter's own, answered without its driver.
 *
 * Such a handle's driver may not be called here (handles/owner.cpp), but
 * reading what the core keeps for it is harmless, and the attributes that
 * only say how this copy is to be treated may be set.
 */
#include "attrs.h"
#include "handles.h"

/* An attribute read: the inner hash's value, or a flag of the record. */
static SV *foreign_fetch(pTHX_ quorh_com_t *com, SV *keysv)
{
    STRLEN klen;
    const char *key = SvPV(keysv, klen);
    if (QUOR_KEY_IS("UseAfterFork"))
        return com->birth_gen & QUORH_GEN_UseAfterFork ? &PL_sv_yes : &PL_sv_no;
    if (const quor_flag_attr *flag = quor_flag_attr_of(key, klen))
        return !(com->flags & flag->bit) == flag->inverted ? &PL_sv_yes : &PL_sv_no;
    if (HE *he = hv_fetch_ent(com->inner_hv, keysv, 0, 0))
        return sv_mortalcopy(HeVAL(he));
    return &PL_sv_undef;
}

SV *quor_foreign_attr(pTHX_ quorh_com_t *com, SV *h, quor_method_kind kind, SV **args)
{
    if (kind == QUOR_METH_FETCH)
        return foreign_fetch(aTHX_ com, args[0]);
    if (kind == QUOR_METH_STORE) {
        STRLEN klen;
        const char *key = SvPV(args[0], klen);
        if (QUOR_KEY_IS("UseAfterFork") || QUOR_KEY_IS("InactiveDestroy"))
            return quor_store_attr(aTHX_ h, args[0], 0, args[1]) ? &PL_sv_yes : &PL_sv_no;
    }
    return nullptr;
}
