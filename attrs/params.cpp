/*
 * params.cpp - ParamValues: the values a statement was last given for its
 * placeholders, recorded by the dispatcher for every driver.
 *
 * Positional values are kept in an array reused from call to call, so that
 * recording an execute costs a copy per value and allocates nothing once
 * the array has grown.  Names given to bind_param go to a hash beside it.
 * The hash an application reads is built from both when it asks.
 */
#include "attrs.h"
#include "handles.h"

namespace {

/* The values hang on the statement's inner hash as magic of their own,
 * whose object is a two-slot array: [0] the positional values (an array),
 * [1] the named ones (a hash, made on first use).  It is linked in right
 * after the record's magic, which the dispatcher expects first, so finding
 * it is one step along the chain; it goes with the hash. */
const MGVTBL params_vtbl = {};

AV *box_of(pTHX_ HV *hv, bool create)
{
    if (const MAGIC *mg = mg_findext((SV *)hv, PERL_MAGIC_ext, &params_vtbl))
        return (AV *)mg->mg_obj;
    if (!create)
        return nullptr;
    AV *box = newAV();
    av_extend(box, 1);
    av_store(box, 0, newRV_noinc((SV *)newAV()));
    quorh_magic_behind_record(aTHX_ hv, (SV *)box, &params_vtbl, nullptr);
    SvREFCNT_dec(box);                  /* the magic holds it now */
    return box;
}

AV *positional(pTHX_ HV *hv, bool create)
{
    AV *box = box_of(aTHX_ hv, create);
    return box ? (AV *)SvRV(AvARRAY(box)[0]) : nullptr;
}

HV *named(pTHX_ HV *hv, bool create)
{
    AV *box = box_of(aTHX_ hv, create);
    if (!box)
        return nullptr;
    if (av_top_index(box) >= 1 && AvARRAY(box)[1])
        return (HV *)SvRV(AvARRAY(box)[1]);
    if (!create)
        return nullptr;
    HV *made = newHV();
    av_store(box, 1, newRV_noinc((SV *)made));
    return made;
}

/* Copies that never take the argument's buffer: a temporary's would
 * otherwise move here before the driver reads it.  The values are the
 * dispatcher's settled ones (dispatch/settle.cpp): plain, read once
 * already, so no magic is read again. */
void copy_value(pTHX_ SV *to, SV *from)
{
    sv_setsv_flags(to, from, SV_DO_COW_SVSETSV | SV_NOSTEAL);
}

} // namespace

void quor_record_params(pTHX_ quorh_com_t *com, bool one, SV **args, I32 nargs)
{
    if (com->type != QUORT_ST || nargs < (one ? 2 : 1))
        return;
    HV *hv = com->inner_hv;
    if (one) {
        /* A placeholder number goes with the positional values, any other
         * name to the named ones. */
        SV *which = args[0];
        const IV n = SvIOK(which) || looks_like_number(which) ? SvIV(which) : 0;
        if (n > 0 && n <= 65535)
            copy_value(aTHX_ *av_fetch(positional(aTHX_ hv, true), (SSize_t)n - 1, 1), args[1]);
        else
            copy_value(aTHX_ HeVAL(hv_fetch_ent(named(aTHX_ hv, true), which, 1, 0)), args[1]);
        return;
    }
    /* execute(@values) replaces whatever was bound before. */
    AV *box = box_of(aTHX_ hv, true);
    AV *av = (AV *)SvRV(AvARRAY(box)[0]);
    if (av_top_index(box) >= 1 && AvARRAY(box)[1])
        if (HV *names = (HV *)SvRV(AvARRAY(box)[1]); HvUSEDKEYS(names))
            hv_clear(names);
    if (av_top_index(av) != nargs - 1)
        av_fill(av, nargs - 1);
    for (I32 i = 0; i < nargs; ++i)
        copy_value(aTHX_ *av_fetch(av, i, 1), args[i]);
}

HV *quor_param_values(pTHX_ HV *hv)
{
    HV *values = (HV *)sv_2mortal((SV *)newHV());
    if (AV *av = positional(aTHX_ hv, false))
        for (SSize_t i = 0; i <= av_top_index(av); ++i)
            if (SV **e = av_fetch(av, i, 0)) {
                char key[24];
                const int len = snprintf(key, sizeof key, "%ld", (long)i + 1);
                (void)hv_store(values, key, len, newSVsv(*e), 0);
            }
    if (HV *names = named(aTHX_ hv, false)) {
        hv_iterinit(names);
        while (HE *he = hv_iternext(names))
            (void)hv_store_ent(values, hv_iterkeysv(he), newSVsv(HeVAL(he)), 0);
    }
    return values;
}
