/*
 * resolve.cpp - from a Perl value to a handle's inner handle and record.
 *
 * quorh_getcom runs on every dispatched call and attribute access, so the
 * common case (an inner handle whose first magic is ours) is one look at
 * the head of the magic chain.
 */
#include "handles.h"

const MGVTBL quorh_magic_vtbl = {
    .svt_get = nullptr, .svt_set = nullptr, .svt_len = nullptr, .svt_clear = nullptr,
    .svt_free = quorh_free_record, .svt_copy = nullptr, .svt_dup = quorh_dup_record, .svt_local = nullptr,
};

static MAGIC *quorh_find_record_magic(pTHX_ SV *inner_hv)
{
    return mg_findext(inner_hv, PERL_MAGIC_ext, &quorh_magic_vtbl);
}

MAGIC *quorh_magic_behind_record(pTHX_ HV *inner_hv, SV *obj, const MGVTBL *vtbl, const char *ptr)
{
    MAGIC *mg = sv_magicext((SV *)inner_hv, obj, PERL_MAGIC_ext, vtbl, ptr, 0);
    /* sv_magicext put it at the head: the record's goes back in front. */
    MAGIC *record = mg->mg_moremagic;
    if (SvMAGIC(inner_hv) == mg && record && record->mg_virtual == &quorh_magic_vtbl) {
        SvMAGIC_set(inner_hv, record);
        mg->mg_moremagic = record->mg_moremagic;
        record->mg_moremagic = mg;
    }
    return mg;
}

static bool is_hash_ref(SV *sv)
{
    return SvROK(sv) && SvTYPE(SvRV(sv)) == SVt_PVHV;
}

SV *quorh_inner(pTHX_ SV *h, const char *what)
{
    if (!is_hash_ref(h)) {
        if (!what)
            return nullptr;
        if (!SvOK(h))
            croak("%s given an undefined handle %s", what,
                  "(perhaps returned from a previous call which failed)");
        croak("%s handle '%s' is not a Quor handle", what, SvPV_nolen(h));
    }

    SV *hv = SvRV(h);
    if (!SvMAGICAL(hv)) {
        if (!what)
            return nullptr;
        sv_dump(h);
        croak("%s handle '%s' is not a Quor handle (has no magic)", what, SvPV_nolen(h));
    }

    SV *inner;
    if (MAGIC *tie = mg_find(hv, PERL_MAGIC_tied))
        inner = tie->mg_obj;                    /* outer handle: the tie object */
    else if (mg_find(hv, PERL_MAGIC_ext))
        inner = h;                              /* already the inner handle */
    else {
        if (!what)
            return nullptr;
        croak("%s handle '%s' is not a valid Quor handle", what, SvPV_nolen(h));
    }

    /* The tie object is whatever the tie was made with.  Check it at every
     * trace level: callers read a record through what this returns. */
    if (!inner || !is_hash_ref(inner)) {
        if (!what)
            return nullptr;
        if (quor_trace_level(aTHX))
            croak("panic: %s inner handle '%s' is not a hash ref", what,
                  inner ? SvPV_nolen(inner) : "");
        croak("%s handle '%s' is not a valid Quor handle", what, SvPV_nolen(h));
    }
    return inner;
}

quorh_com_t *quorh_getcom(pTHX_ SV *h)
{
    SV *target;
    if (SvROK(h) || h == last_handle)
        target = SvRV(h);       /* last_handle keeps its referent with ROK off */
    else {
        sv_dump(h);
        croak("Invalid Quor handle %s", SvPV_nolen(h));
    }

    if (SvRMAGICAL(target)) {
        const MAGIC *mg = SvMAGIC(target);
        if (mg->mg_type == PERL_MAGIC_ext && mg->mg_virtual == &quorh_magic_vtbl)
            return (quorh_com_t *)SvPVX(mg->mg_obj);
    }

    if (h == last_handle) {
        if (SvTYPE(target) != SVt_PVHV)     /* &PL_sv_undef: no handle used yet */
            croak("%s given an undefined handle %s", "quorh_getcom",
                  "(perhaps returned from a previous call which failed)");
        h = sv_2mortal(newRV_inc(target));
    }

    SV *inner = quorh_inner(aTHX_ h, "quorh_getcom");
    MAGIC *mg = quorh_find_record_magic(aTHX_ SvRV(inner));
    if (!mg && mg_findext(SvRV(inner), PERL_MAGIC_ext, &quorh_orphan_vtbl))
        croak("handle %s was made in another thread; connect again in this one", SvPV_nolen(h));
    if (!mg)
        croak("%s handle '%s' is not a valid Quor handle", "quorh_getcom", SvPV_nolen(h));
    return (quorh_com_t *)SvPVX(mg->mg_obj);
}
