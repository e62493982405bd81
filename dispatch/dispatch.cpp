/*
 * dispatch.cpp - XS_Quor_dispatch, the one implementation behind every
 * installed interface method, and its attribute cache.
 *
 * Per call: check the handle and the method's rules, switch from the outer
 * to the inner handle, keep last_handle and the call depth, clear the error
 * state, apply the handle's own trace level, serve cached attributes, call
 * the driver's implementation in the caller's context, and report an error
 * it recorded.  Compiled implementations are called directly, without the
 * interpreter's sub-call machinery.
 *
 * Everything that must be undone when the call ends (call depth, trace
 * level, the hold on the handle) goes on the save stack, so a die inside
 * the implementation restores it too; no C++ object with a destructor lives
 * in this frame.
 */
#include "dispatch.h"
#include "handles.h"
#include "profile.h"
#include "trace.h"

quor_method_kind quor_method_kind_of(const char *name)
{
    if (strEQ(name, "FETCH"))
        return QUOR_METH_FETCH;
    if (strEQ(name, "STORE"))
        return QUOR_METH_STORE;
    if (strEQ(name, "DESTROY"))
        return QUOR_METH_DESTROY;
    return QUOR_METH_PLAIN;
}

namespace {

void clear_error_state(pTHX_ const quorh_com_t *com)
{
    if (SV *err = quorh_error_sv(com->Err); err && SvOK(err))
        sv_setsv(err, &PL_sv_undef);
    if (SV *errstr = quorh_error_sv(com->Errstr); errstr && SvOK(errstr))
        sv_setsv(errstr, &PL_sv_undef);
    if (SV *state = quorh_error_sv(com->State); state && SvPOK(state) && SvCUR(state))
        sv_setpvs(state, "");
}

/* Changes whenever a method lookup in `stash` could find something else:
 * a method defined, replaced or removed in the class (pkg_gen), in one of
 * its ancestors or by a change of @ISA or of the method resolution order
 * (cache_gen), or in UNIVERSAL (PL_sub_generation).  These are the counters
 * perl's own method caches trust; each only grows, so their sum does. */
U32 quor_imp_generation(pTHX_ HV *stash)
{
    const struct mro_meta *meta = HvMROMETA(stash);
    return (U32)(PL_sub_generation + meta->cache_gen + meta->pkg_gen);
}

/* The implementation of `meth` in `stash`, with inheritance, or null.  The
 * method's own name is looked up through its cache; a redirected name
 * (another text) is looked up every time. */
CV *find_imp(pTHX_ quor_method *method, HV *stash, const char *meth)
{
    const bool own_name = meth == method->name;
    quor_imp_cache &c = method->imp;
    if (own_name && c.stash == stash && c.gen == quor_imp_generation(aTHX_ stash))
        return c.cv;
    GV *gv = gv_fetchmethod_pvn_flags(stash, meth, strlen(meth), 0);
    CV *cv = gv && isGV(gv) ? GvCV(gv) : nullptr;
    if (own_name && cv) {
        HV *old_stash = c.stash;
        CV *old_cv = c.cv;
        c.stash = (HV *)SvREFCNT_inc_simple_NN((SV *)stash);
        c.cv = (CV *)SvREFCNT_inc_simple_NN((SV *)cv);
        c.gen = quor_imp_generation(aTHX_ stash);
        SvREFCNT_dec(old_cv);
        SvREFCNT_dec(old_stash);
    }
    return cv;
}

/* A value stored in the inner hash answers FETCH without calling the
 * driver.  Returns the value to copy, or null; a code reference stored
 * there is handed out through *imp as the implementation to call. */
SV *quick_fetch(pTHX_ HV *hv, SV *keysv, CV **imp)
{
    STRLEN len;
    const char *key = SvPV(keysv, len);
    if (len && *key == '_')
        return nullptr;                 /* private attributes always reach the driver */
    SV **svp = hv_fetch(hv, key, SvUTF8(keysv) ? -(I32)len : (I32)len, 0);
    if (!svp)
        return nullptr;
    SV *value = *svp;
    if (!SvROK(value))
        return value;
    SV *referent = SvRV(value);
    if (SvROK(referent) && SvTYPE(SvRV(referent)) == SVt_PVCV)
        return referent;                /* \\&code: the code reference itself */
    if (SvTYPE(referent) == SVt_PVCV) {
        *imp = (CV *)referent;
        return nullptr;
    }
    return value;
}

/* The record of a handle being destroyed, or null when its inner hash
 * never got one (its set-up died): such a hash has nothing to tear down. */
quorh_com_t *record_if_any(pTHX_ SV *inner)
{
    if (!SvROK(inner) || SvTYPE(SvRV(inner)) != SVt_PVHV || !SvRMAGICAL(SvRV(inner)))
        return nullptr;
    MAGIC *mg = mg_findext(SvRV(inner), PERL_MAGIC_ext, &quorh_magic_vtbl);
    return mg ? (quorh_com_t *)SvPVX(mg->mg_obj) : nullptr;
}

/* A handle being destroyed stops being the last handle: its parent takes
 * its place, or nothing. */
[[noreturn]] void die_usage(pTHX_ const char *meth, I32 items, const char *params)
{
    SV *first = sv_2mortal(newSVpvf("Quor %s: invalid number of parameters: handle + %ld\n", meth,
                                    (long)items - 1));
    croak("%sUsage: %s->%s(%s)", SvPVX(first), "$h", meth, params);
}

/* Warns and/or dies with "CLASS METHOD failed: MESSAGE".  The message goes
 * out as finished text: a '%' in the driver's message is not a format. */
void report_error(pTHX_ const quorh_com_t *com, const char *meth)
{
    const char *imp_class = HvNAME_get(com->imp_stash);
    SV *msg = sv_2mortal(newSVpvf("%s %s failed: ", imp_class ? imp_class : "", meth));
    if (SV *errstr = quorh_error_sv(com->Errstr); errstr && SvOK(errstr))
        sv_catsv(msg, errstr);
    const bool raise = com->flags & QUORCF_RaiseError;
    const bool die_handler = PL_diehook && SvOK(PL_diehook);
    if ((com->flags & QUORCF_PrintError) && (!raise || die_handler))
        warn_sv(msg);
    if (raise)
        croak_sv(msg);
}

/* Calls the implementation with the arguments from the mark at `base` on,
 * compiled ones directly; the results replace the arguments.  The stack
 * may move during the call: it is read afresh afterwards. */
inline I32 call_imp(pTHX_ CV *imp_cv, bool direct, SSize_t base, I32 items, U8 gimme)
{
    PUSHMARK(PL_stack_base + base);
    PL_stack_sp = PL_stack_base + base + items;
    if (!direct)
        return call_sv((SV *)imp_cv, gimme);
    CvXSUB(imp_cv)(aTHX_ imp_cv);
    I32 count = (I32)(PL_stack_sp - (PL_stack_base + base));
    if (gimme == G_SCALAR) {
        SV **results = PL_stack_base + base + 1;
        if (count == 0)
            results[0] = &PL_sv_undef;
        else if (count > 1)
            results[0] = results[count - 1];
        count = 1;
    }
    return count;
}

/* The same, timed when the handle is watched.  Out of line: the
 * dispatcher's own path stays as it is without any watch. */
[[gnu::noinline]] I32 call_imp_watched(pTHX_ CV *imp_cv, bool direct, SSize_t base, I32 items, U8 gimme, HV *hv,
                                       quorh_com_t *com, const quor_method *method, const char *meth, int depth)
{
    quor_watch_call watch_call;
    const bool timed =
        quor_watch_begin(aTHX_ &watch_call, hv, com, method, meth, PL_stack_base + base + 1, items, depth);
    const I32 count = call_imp(aTHX_ imp_cv, direct, base, items, gimme);
    if (timed)
        quor_watch_end(aTHX_ &watch_call, gimme, PL_stack_base + base + 1, count);
    return count;
}

} // namespace

XSPROTO(XS_Quor_dispatch)
{
    dXSARGS;
    PERL_UNUSED_VAR(sp);
    quor_method *method = (quor_method *)CvXSUBANY(cv).any_ptr;
    const method_info *mi = method->info;
    const char *meth = method->name;
    quor_method_kind kind = method->kind;
    const U8 gimme = GIMME_V;
    int level = quors->debug;
    SV *const orig_h = items > 0 ? ST(0) : nullptr;

    if (level >= 3)
        dtrace_entry(aTHX_ meth, orig_h, items, gimme, mi);

    const bool destroy = kind == QUOR_METH_DESTROY;
    bool keep_error = destroy;

    if (!orig_h || !SvROK(orig_h) || SvTYPE(SvRV(orig_h)) != SVt_PVHV)
        croak("%s: handle %s is not a hash reference", meth, orig_h ? SvPV_nolen(orig_h) : "");

    if (mi && !destroy) {
        if (mi->flags & MI_REDIRECT) {
            SV *name_sv = items > 1 ? ST(items - 1) : nullptr;
            if (!name_sv || !SvPOK(name_sv) || SvIOK(name_sv) || SvNOK(name_sv))
                croak("%s->%s() invalid redirect method name '%s'", SvPV_nolen(orig_h), meth,
                      name_sv ? SvPV_nolen(name_sv) : "");
            --items;
            /* meth points into a copy of its own (sharing the buffer where
             * perl can): the caller's scalar may be changed by the
             * implementation while the name is still needed. */
            SV *name = newSVsv_nomg(name_sv);
            SAVEFREESV(name);
            meth = SvPVX(name);
            kind = quor_method_kind_of(meth);
        }
        if (mi->flags & MI_KEEP_ERROR)
            keep_error = true;
        if ((mi->flags & MI_HAS_USAGE) && mi->usage_min
            && (items < mi->usage_min || (mi->usage_max > 0 && items > mi->usage_max)))
            die_usage(aTHX_ meth, items, mi->usage_msg ? mi->usage_msg : "...?");
    }
    /* Attribute access reads its key (and value) from the arguments. */
    if (kind == QUOR_METH_FETCH && items < 2)
        die_usage(aTHX_ meth, items, "key");
    if (kind == QUOR_METH_STORE && items < 3)
        die_usage(aTHX_ meth, items, "key, value");

    /* An outer handle: continue with its tie object, the inner handle.
     * An inner handle whose first magic is its record (every call through
     * the tie, and every call a driver makes on its own handle) is known
     * at one look, without searching the chain for a tie. */
    SV *h = orig_h;
    bool via_outer = false;
    quorh_com_t *known_com = nullptr;
    if (const MAGIC *first = SvRMAGICAL(SvRV(orig_h)) ? SvMAGIC(SvRV(orig_h)) : nullptr;
        first && first->mg_type == PERL_MAGIC_ext && first->mg_virtual == &quorh_magic_vtbl)
        known_com = (quorh_com_t *)SvPVX(first->mg_obj);
    else if (SvRMAGICAL(SvRV(orig_h))) {
        if (MAGIC *tie = mg_find(SvRV(orig_h), PERL_MAGIC_tied)) {
            SV *obj = tie->mg_obj;
            if (!obj || !SvROK(obj)) {
                if (level >= 3)
                    dtrace_note(aTHX_ "    <> inner handle already DESTROYed\n");
                XSRETURN_EMPTY;
            }
            if (destroy) {
                if (level >= 3)
                    dtrace_note(aTHX_ "    <> outer handle DESTROY (ignored)\n");
                XSRETURN_EMPTY;
            }
            h = obj;
            ST(0) = h;
            via_outer = true;
        }
    }

    quorh_com_t *com;
    int depth;
    if (!destroy) {
        com = known_com ? known_com : quorh_getcom(aTHX_ h);
        HV *hv = (HV *)SvRV(h);
        SvRV_set(last_handle, (SV *)hv);
        /* Hold the inner hash until the call's scope ends: the call depth
         * restored then lives in its record, and the implementation may
         * drop the caller's last reference to the handle. */
        SAVEFREESV(SvREFCNT_inc_simple_NN((SV *)hv));
        /* Coming from an outer handle, the implementation's first argument
         * is the tie object, which only the outer hash holds: dropping the
         * outer handle inside the call must not free the scalar in $_[0]. */
        if (via_outer)
            SAVEFREESV(SvREFCNT_inc_simple_NN(h));
        SAVEI32(com->call_depth);
        depth = ++com->call_depth;
    } else {
        com = record_if_any(aTHX_ h);
        if (!com)
            XSRETURN_EMPTY;
        quorh_leave_last_handle(aTHX_ com);
        /* The dying handle is held until the call's scope ends, so that its
         * record stays readable should DESTROY be called by hand and drop
         * the last reference. */
        SAVEFREESV(SvREFCNT_inc_simple_NN(SvRV(h)));
        /* Methods a driver's DESTROY calls on the dying handle make it the
         * last handle again; the last handle as it stood is put back when
         * this DESTROY ends.  That handle is held meanwhile, so that it is
         * still there to put back; if the hold was its last reference, its
         * own teardown then moves last_handle on. */
        if (SV *prev = SvRV(last_handle); SvTYPE(prev) == SVt_PVHV)
            SAVEFREESV(SvREFCNT_inc_simple_NN(prev));
        SAVEVPTR(last_handle->sv_u.svu_rv);
        if (com->flags & QUORCF_InactiveDestroy)
            quorh_active_off(aTHX_ com);
        depth = 0;
    }

    if (!keep_error)
        clear_error_state(aTHX_ com);

    {
        SV *own = com->Debug;
        const IV own_level = !own ? 0 : SvIOK(own) ? SvIVX(own) : SvIV(own);
        if (own_level > level) {
            SAVEI32(quors->debug);
            quors->debug = level = (int)own_level;
        }
    }

    SV *cached = nullptr;
    SV *keysv = kind == QUOR_METH_FETCH ? ST(1) : nullptr;
    CV *imp_cv = nullptr;
    bool from_cache_code = false;
    if (keysv) {
        cached = quick_fetch(aTHX_ (HV *)SvRV(h), keysv, &imp_cv);
        from_cache_code = imp_cv != nullptr;
    }

    I32 count;
    if (cached) {
        ST(0) = sv_mortalcopy(cached);
        count = 1;
    } else {
        if (!imp_cv) {
            imp_cv = find_imp(aTHX_ method, com->imp_stash, meth);
            if (!imp_cv) {
                if (destroy && PL_phase == PERL_PHASE_DESTRUCT)
                    XSRETURN_EMPTY;
                const char *imp_class = HvNAME_get(com->imp_stash);
                croak("Can't locate Quor object method \"%s\" via package \"%s\"", meth,
                      imp_class ? imp_class : "");
            }
        }

        if (level >= 2)
            dtrace_call(aTHX_ depth, from_cache_code ? nullptr : imp_cv, meth, com->imp_stash, orig_h,
                        (HV *)SvRV(h), via_outer, &ST(1), items - 1);
        const char *store_key = nullptr, *store_value = nullptr;
        if (kind == QUOR_METH_STORE && level == 1) {
            /* Shown after the call, but neatsvpv may answer with the
             * argument's own buffer, which an implementation assigning to
             * its arguments frees: keep copies. */
            store_key = SvPVX(sv_2mortal(newSVpv(neatsvpv(aTHX_ ST(1), 0), 0)));
            store_value = SvPVX(sv_2mortal(newSVpv(neatsvpv(aTHX_ ST(2), 0), 0)));
        }

        const SSize_t base = ax - 1;   /* the mark: ST(0) sits just above it */
        const bool direct = CvISXSUB(imp_cv) && !from_cache_code;
        /* Profiling and the slow-statement watch: while no handle of the
         * process carries a watch, this one test is all they cost. */
        if (UNLIKELY(quor_watched_handles.load(std::memory_order_relaxed) != 0) && !destroy)
            count = call_imp_watched(aTHX_ imp_cv, direct, base, items, gimme, (HV *)SvRV(h), com, method, meth,
                                     depth);
        else
            count = call_imp(aTHX_ imp_cv, direct, base, items, gimme);

        if (level >= 1)
            dtrace_return(aTHX_ depth, meth, store_key, store_value, gimme, &ST(0), count, nullptr);
    }
    if (cached && level >= 1)
        dtrace_return(aTHX_ depth, meth, nullptr, nullptr, gimme, &ST(0), count, keysv);

    if (!keep_error) {
        SV *err = quorh_error_sv(com->Err);
        if (err && SvTRUE(err)) {
            if (level >= 1)
                dtrace_error(aTHX_ err, quorh_error_sv(com->Errstr));
            if (depth <= 1 && (com->flags & (QUORCF_RaiseError | QUORCF_PrintError))
                && (!com->parent_com || com->parent_com->call_depth <= 0))
                report_error(aTHX_ com, meth);
        }
    }
    XSRETURN(count);
}
