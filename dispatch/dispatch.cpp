/*
 * dispatch.cpp - XS_Quor_dispatch, the one implementation behind every
 * installed interface method, and its attribute cache.
 *
 * A call passes through stages, each a function below:
 *   resolve     the method's record and rules, the arguments checked, the
 *               outer handle exchanged for the inner one and its record,
 *               and whether this process and interpreter may call its
 *               driver (the policy is handles/owner.cpp's);
 *   enter       the call frame: last_handle, the call depth, the holds on
 *               the handle, the error state cleared, the handle's own
 *               trace level;
 *   run         cached attributes served, the values settled, the
 *               observers told (ParamValues, the SQL trace), Callbacks,
 *               then call_implementation, the one place the method's
 *               implementation is called, timed there while a watch is on;
 *   report      an error the call recorded, reported (attrs/report.cpp).
 * Compiled implementations are called directly, without the interpreter's
 * sub-call machinery.
 *
 * Everything that must be undone when the call ends (call depth, trace
 * level, the hold on the handle) goes on the save stack, so a die inside
 * the implementation restores it too; no C++ object with a destructor lives
 * in these frames: the stages share one plain record of the call.
 */
#include "dispatch.h"
#include "attrs.h"
#include "handles.h"
#include "profile.h"
#include "trace.h"

namespace {

/* One dispatched call, as the stages hand it on. */
struct call_t {
    I32                ax;          /* the arguments: ST(0) is the handle */
    I32                items;       /* arguments, the handle counted; a redirect's name taken off */
    quor_method       *method;
    const method_info *mi;          /* null: installed without rules */
    const char        *meth;        /* the method called: the sub's name, or the one redirected to */
    quor_method_kind   kind;
    U8                 gimme;
    bool               destroy;
    bool               keep_error;  /* neither clear nor report the error state */
    bool               via_outer;   /* called on the outer handle */
    int                level;       /* the trace level in force */
    int                depth;       /* the handle's call depth, this call counted; 0 for DESTROY */
    SV                *orig_h;      /* the handle the application called */
    SV                *h;           /* the inner handle */
    quorh_com_t       *com;
};

/* What a stage answers: go on to the next, or end the call with this many
 * results already on the stack. */
constexpr I32 GO_ON = -1;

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
[[gnu::always_inline]] inline CV *find_imp(pTHX_ quor_method *method, HV *stash, const char *meth)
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

[[noreturn]] void die_usage(pTHX_ const char *meth, I32 items, const char *params)
{
    SV *first = sv_2mortal(newSVpvf("Quor %s: invalid number of parameters: handle + %ld\n", meth,
                                    (long)items - 1));
    quor_croak_caller(aTHX_ "%sUsage: %s->%s(%s)", SvPVX(first), "$h", meth, params);
}

/* Executed: a statement run, and its database handle with it, until the
 * transaction ends (Quor::db's commit and rollback clear it). */
inline void mark_executed(quorh_com_t *com)
{
    com->flags |= QUORCF_Executed;
    if (com->parent_com && com->type == QUORT_ST)
        com->parent_com->flags |= QUORCF_Executed;
}

/* do, the select methods and prepare take their attributes as an optional
 * hash reference before the bind values; a plain value there is almost
 * always a bind value with the undef before it forgotten.  Records the
 * error and returns true when the argument is anything else, before the
 * driver sees it: every driver then answers the mistake the same way.
 *
 * The application's own call on a database handle also makes its text the
 * handle's Statement and keeps its bind values there, whichever path the
 * driver takes (one without a statement handle included): the error report
 * of ShowErrorStatement and the slow-statement watch show them.  The
 * arguments are the settled ones (settle.cpp), so the report shows the
 * value read, and reading it runs no Perl code.  When the core refused
 * one of the values (values_refused), only the text is kept: the rest of
 * the arguments was never settled, and no error is recorded here. */
[[gnu::noinline]] bool refuse_attr_arg(pTHX_ quorh_com_t *com, const method_info *mi, const char *meth, SV **args,
                                       I32 items, bool values_refused)
{
    const I32 at = mi->flags & MI_ATTR_2 ? 2 : 3;
    SV *attr = items > at && !values_refused ? args[at] : nullptr;
    if (attr)
        SvGETMAGIC(attr);
    const bool refused = values_refused || (attr && SvOK(attr) && !(SvROK(attr) && SvTYPE(SvRV(attr)) == SVt_PVHV));
    if (com->type == QUORT_DB && com->call_depth == 1) {
        if (SV *text = args[1]; SvOK(text) && !SvROK(text))
            (void)hv_stores(com->inner_hv, "Statement", newSVsv(text));
        const I32 n = refused || items <= at + 1 ? 0 : items - at - 1;
        quor_keep_call_values(com, args + at + 1, n);
        if (!refused && strncmp(meth, "prepare", 7) != 0)
            mark_executed(com);
    }
    if (!refused || values_refused)
        return false;
    SV *msg = sv_2mortal(newSVpvf("argument %d must be undef or a hash reference of attributes, not %s "
                                  "(bind values follow it: ->%s($statement, %sundef, @values))",
                                  (int)at, neatsvpv(aTHX_ attr, 0), meth, at == 3 ? "$key_field, " : ""));
    quorh_set_error(aTHX_ com, 1, "HY024", SvPVX(msg), SvCUR(msg));
    return true;
}

/* The handle's callback for `meth` (its Callbacks attribute), run before
 * the method with the handle the application called and the method's
 * arguments, and with $_ set to the method's name.  Returns -1 when the
 * method is to be called after it; when the callback left $_ false, the
 * number of its results, which now stand in the method's place from
 * PL_stack_base[base + 1] on.  A callback that dies dies as the method
 * would. */
[[gnu::noinline]] I32 run_callback(pTHX_ const quorh_com_t *com, const char *meth, SV *orig_h, SSize_t base,
                                   I32 items, U8 gimme)
{
    /* Only the application's own calls: not what a driver's do runs on
     * its statement, nor a method a callback itself calls. */
    if (com->parent_com && com->parent_com->call_depth > 0)
        return -1;
    SV **all = hv_fetchs(com->inner_hv, "Callbacks", 0);
    if (!all || !SvROK(*all) || SvTYPE(SvRV(*all)) != SVt_PVHV)
        return -1;
    SV **cb = hv_fetch((HV *)SvRV(*all), meth, (I32)strlen(meth), 0);
    if (!cb || !SvROK(*cb) || SvTYPE(SvRV(*cb)) != SVt_PVCV)
        return -1;
    SV *code = sv_2mortal(newSVsv(*cb));       /* the callback may replace its own entry */
    ENTER;
    /* local $_, a scalar of its own: a mortal would lend its buffer to
     * the first copy the callback takes of $_, and be empty after. */
    sv_setpv(save_scalar(PL_defgv), meth);
    dSP;
    PUSHMARK(SP);
    EXTEND(SP, items);
    PUSHs(orig_h);
    for (I32 i = 1; i < items; ++i)
        PUSHs(PL_stack_base[base + 1 + i]);
    PUTBACK;
    const I32 n = call_sv(code, gimme == G_VOID ? G_VOID : gimme);
    const bool call_method = SvTRUE(DEFSV);     /* $_ as the callback left it */
    SV **results = PL_stack_sp - n + 1;
    if (call_method) {
        PL_stack_sp -= n;
        LEAVE;
        return -1;
    }
    quor_keep_call_values(nullptr, nullptr, 0);     /* the method's own values were never recorded */
    for (I32 i = 0; i < n; ++i)
        PL_stack_base[base + 1 + i] = results[i];
    PL_stack_sp = PL_stack_base + base + n;
    LEAVE;
    if (gimme == G_SCALAR && n == 0) {
        PL_stack_base[base + 1] = &PL_sv_undef;
        return 1;
    }
    return n;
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

/* A call whose method neither the driver's table nor the record's class
 * has. */
[[noreturn]] void die_no_imp(pTHX_ const quorh_com_t *com, const char *meth)
{
    const char *imp_class = HvNAME_get(com->imp_stash);
    croak("Can't locate Quor object method \"%s\" via package \"%s\"", meth, imp_class ? imp_class : "");
}

/* What an operation that answered "not here" hands the call to.  Out of
 * line: find_imp stays inlined at the dispatcher's own call. */
[[gnu::noinline]] CV *find_skipped_imp(pTHX_ const quorh_com_t *com, quor_method *method, const char *meth)
{
    CV *imp_cv = find_imp(aTHX_ method, com->imp_stash, meth);
    if (!imp_cv)
        die_no_imp(aTHX_ com, meth);
    return imp_cv;
}

/* Driver operations: the hook into dispatch/ops.cpp.  The operation of
 * the driver's table when it has one for the call; when it answers "not
 * here", or there is none, the implementation found by name. */
[[gnu::always_inline]] inline I32 call_op_or_imp(pTHX_ const quor_op_ref &op, quorh_com_t *com, quor_method *method,
                                                 const char *meth, CV *imp_cv, bool direct, SSize_t base, I32 items,
                                                 U8 gimme)
{
    if (op.fn) {
        const I32 count = quor_op_run(aTHX_ op, com, base, items, gimme);
        if (count != QUOR_OP_SKIP) [[likely]] {
            if (count != 1 && gimme == G_SCALAR) {
                SV **results = PL_stack_base + base + 1;
                if (count == 0)
                    results[0] = &PL_sv_undef;
                else if (count > 1)
                    results[0] = results[count - 1];
                return 1;
            }
            return count;
        }
        imp_cv = find_skipped_imp(aTHX_ com, method, meth);
        direct = CvISXSUB(imp_cv);
    }
    return call_imp(aTHX_ imp_cv, direct, base, items, gimme);
}

/* The same, timed when the handle is watched.  Out of line: the
 * dispatcher's own path stays as it is without any watch. */
[[gnu::noinline]] I32 call_imp_watched(pTHX_ const quor_op_ref &op, CV *imp_cv, bool direct, SSize_t base, I32 items,
                                       U8 gimme, HV *hv, quorh_com_t *com, quor_method *method, const char *meth,
                                       int depth)
{
    quor_watch_call watch_call;
    const bool timed =
        quor_watch_begin(aTHX_ &watch_call, hv, com, method, meth, PL_stack_base + base + 1, items, depth);
    const I32 count = call_op_or_imp(aTHX_ op, com, method, meth, imp_cv, direct, base, items, gimme);
    if (timed)
        quor_watch_end(aTHX_ &watch_call, gimme, PL_stack_base + base + 1, count);
    return count;
}

/* ---- the stages ---------------------------------------------------------- */

/* The method, its rules applied to the arguments, and the handle's record. */
[[gnu::always_inline]] inline I32 resolve(pTHX_ CV *cv, call_t &c)
{
    const I32 ax = c.ax;
    quor_method *method = (quor_method *)CvXSUBANY(cv).any_ptr;
    if (method->owner != aTHX) [[unlikely]]
        method = quor_method_here(aTHX_ cv);
    c.method = method;
    c.mi = method->info;
    c.meth = method->name;
    c.kind = method->kind;
    c.gimme = GIMME_V;
    c.level = quor_trace_level(aTHX);
    SV *const orig_h = c.orig_h = c.items > 0 ? ST(0) : nullptr;
    const method_info *mi = c.mi;

    if (c.level >= 3)
        dtrace_entry(aTHX_ c.meth, orig_h, c.items, c.gimme, mi);

    c.destroy = c.kind == QUOR_METH_DESTROY;
    c.keep_error = c.destroy;

    if (!orig_h || !SvROK(orig_h) || SvTYPE(SvRV(orig_h)) != SVt_PVHV)
        croak("%s: handle %s is not a hash reference", c.meth, orig_h ? SvPV_nolen(orig_h) : "");

    if (mi && !c.destroy) {
        if (mi->flags & MI_REDIRECT) {
            SV *name_sv = c.items > 1 ? ST(c.items - 1) : nullptr;
            if (!name_sv || !SvPOK(name_sv) || SvIOK(name_sv) || SvNOK(name_sv))
                croak("%s->%s() invalid redirect method name '%s'", SvPV_nolen(orig_h), c.meth,
                      name_sv ? SvPV_nolen(name_sv) : "");
            --c.items;
            /* meth points into a copy of its own (sharing the buffer where
             * perl can): the caller's scalar may be changed by the
             * implementation while the name is still needed. */
            SV *name = newSVsv_nomg(name_sv);
            SAVEFREESV(name);
            c.meth = SvPVX(name);
            c.kind = quor_method_kind_of(c.meth);
        }
        if (mi->flags & MI_KEEP_ERROR)
            c.keep_error = true;
        if ((mi->flags & MI_HAS_USAGE) && mi->usage_min
            && (c.items < mi->usage_min || (mi->usage_max > 0 && c.items > mi->usage_max)))
            die_usage(aTHX_ c.meth, c.items, mi->usage_msg ? mi->usage_msg : "...?");
    }
    /* Attribute access reads its key (and value) from the arguments. */
    if (c.kind == QUOR_METH_FETCH && c.items < 2)
        die_usage(aTHX_ c.meth, c.items, "key");
    if (c.kind == QUOR_METH_STORE && c.items < 3)
        die_usage(aTHX_ c.meth, c.items, "key, value");

    /* An outer handle: continue with its tie object, the inner handle.
     * An inner handle whose first magic is its record (every call through
     * the tie, and every call a driver makes on its own handle) is known
     * at one look, without searching the chain for a tie. */
    c.h = orig_h;
    c.via_outer = false;
    quorh_com_t *known_com = nullptr;
    if (const MAGIC *first = SvRMAGICAL(SvRV(orig_h)) ? SvMAGIC(SvRV(orig_h)) : nullptr;
        first && first->mg_type == PERL_MAGIC_ext && first->mg_virtual == &quorh_magic_vtbl)
        known_com = (quorh_com_t *)SvPVX(first->mg_obj);
    else if (SvRMAGICAL(SvRV(orig_h))) {
        if (MAGIC *tie = mg_find(SvRV(orig_h), PERL_MAGIC_tied)) {
            SV *obj = tie->mg_obj;
            if (!obj || !SvROK(obj)) {
                if (c.level >= 3)
                    dtrace_note(aTHX_ "    <> inner handle already DESTROYed\n");
                return 0;
            }
            if (c.destroy) {
                if (c.level >= 3)
                    dtrace_note(aTHX_ "    <> outer handle DESTROY (ignored)\n");
                return 0;
            }
            c.h = obj;
            ST(0) = obj;
            c.via_outer = true;
        }
    }

    if (c.destroy) {
        c.com = record_if_any(aTHX_ c.h);
        return c.com ? GO_ON : 0;
    }
    quorh_com_t *com = c.com = known_com ? known_com : quorh_getcom(aTHX_ c.h);
    /* Made before the last fork or in another thread: the driver's
     * connection is not this process's or this interpreter's to use. */
    if (!quorh_is_home(com) && !quorh_claim_foreign(com)) [[unlikely]] {
        if (SV *answer = quor_foreign_attr(aTHX_ com, c.h, c.kind, &ST(1))) {
            ST(0) = answer;
            return 1;
        }
        quorh_refuse_foreign(aTHX_ com, c.h, c.meth);
    }
    return GO_ON;
}

/* The call frame: what the call changes for its length, on the save stack. */
[[gnu::always_inline]] inline I32 enter(pTHX_ call_t &c)
{
    quorh_com_t *com = c.com;
    if (!c.destroy) {
        HV *hv = (HV *)SvRV(c.h);
        /* The record's own inner hash, not whatever hash led here: a hash
         * tied to an outer handle resolves to that handle's record, and
         * only the inner hash is the one whose teardown moves last_handle
         * on. */
        SvRV_set(last_handle, com->inner_hv ? (SV *)com->inner_hv : (SV *)hv);
        /* Hold the inner hash until the call's scope ends: the call depth
         * restored then lives in its record, and the implementation may
         * drop the caller's last reference to the handle. */
        SAVEFREESV(SvREFCNT_inc_simple_NN((SV *)hv));
        /* Coming from an outer handle, the implementation's first argument
         * is the tie object, which only the outer hash holds: dropping the
         * outer handle inside the call must not free the scalar in $_[0]. */
        if (c.via_outer)
            SAVEFREESV(SvREFCNT_inc_simple_NN(c.h));
        SAVEI32(com->call_depth);
        c.depth = ++com->call_depth;
    } else {
        /* A handle being destroyed stops being the last handle: its parent
         * takes its place, or nothing. */
        quorh_leave_last_handle(aTHX_ com);
        /* The dying handle is held until the call's scope ends, so that its
         * record stays readable should DESTROY be called by hand and drop
         * the last reference. */
        SAVEFREESV(SvREFCNT_inc_simple_NN(SvRV(c.h)));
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
        /* A copy of a handle made in another process or thread is let go
         * without its driver: the driver's DESTROY would roll back, close
         * or free what belongs to the parent.  UseAfterFork does not change
         * this; a child that took a connection over says so by calling
         * disconnect. */
        if (!quorh_is_home(com))
            return 0;
        c.depth = 0;
    }

    if (!c.keep_error)
        clear_error_state(aTHX_ com);

    SV *own = com->Debug;
    const IV own_level = !own ? 0 : SvIOK(own) ? SvIVX(own) : SvIV(own);
    if (own_level > c.level) {
        I32 *const raised = &quor_cxt(aTHX)->raised_debug;
        SAVEI32(*raised);
        *raised = c.level = (int)own_level;
    }
    return GO_ON;
}

/* The observers of a call that binds values or runs a statement: the
 * values recorded for ParamValues, the statement shown by the SQL trace.
 * The method's flags say which calls concern them; the SQL trace writes
 * only while its flag is on. */
[[gnu::always_inline]] inline void observe(pTHX_ const call_t &c, bool refused)
{
    const method_info *mi = c.mi;
    if (!mi || !(mi->flags & (MI_BINDS_ALL | MI_BINDS_ONE | MI_STATEMENT)))
        return;
    const I32 ax = c.ax;
    if ((mi->flags & (MI_BINDS_ALL | MI_BINDS_ONE)) && !refused) {
        if (mi->flags & MI_BINDS_ALL)
            mark_executed(c.com);
        quor_record_params(aTHX_ c.com, mi->flags & MI_BINDS_ONE, &ST(1), c.items - 1);
    }
    else if ((mi->flags & MI_STATEMENT) && c.depth == 1 && c.items > 1)
        quor_trace_statement(aTHX_ c.com, ST(1));
}

/* The method's implementation, called: the one place a dispatched call
 * reaches the driver (or the base class).  Timed when the handle is
 * watched; while no handle of the process carries a watch, that costs one
 * test. */
[[gnu::always_inline]] inline I32 call_implementation(pTHX_ const call_t &c, const quor_op_ref &op, CV *imp_cv,
                                                      bool direct)
{
    const SSize_t base = c.ax - 1;     /* the mark: ST(0) sits just above it */
    if (UNLIKELY(quor_watched_handles.load(std::memory_order_relaxed) != 0) && !c.destroy)
        return call_imp_watched(aTHX_ op, imp_cv, direct, base, c.items, c.gimme, (HV *)SvRV(c.h), c.com, c.method,
                                c.meth, c.depth);
    return call_op_or_imp(aTHX_ op, c.com, c.method, c.meth, imp_cv, direct, base, c.items, c.gimme);
}

/* Runs the call: a cached attribute, or the implementation.  Returns the
 * number of results, at ST(0) on. */
[[gnu::always_inline]] inline I32 run(pTHX_ call_t &c)
{
    const I32 ax = c.ax;
    const I32 items = c.items;
    const method_info *mi = c.mi;
    quorh_com_t *com = c.com;
    const int level = c.level;
    SV *keysv = c.kind == QUOR_METH_FETCH ? ST(1) : nullptr;
    CV *imp_cv = nullptr;
    if (keysv) {
        if (SV *cached = quick_fetch(aTHX_ (HV *)SvRV(c.h), keysv, &imp_cv)) {
            ST(0) = sv_mortalcopy(cached);
            if (level >= 1)
                dtrace_return(aTHX_ c.depth, c.meth, nullptr, nullptr, c.gimme, &ST(0), 1, keysv);
            return 1;
        }
    }
    const bool from_cache_code = imp_cv != nullptr;
    quor_op_ref op{};
    if (!imp_cv) {
        /* The driver's table of operations first (ops.cpp). */
        op = quor_op_find(aTHX_ com, c.meth == c.method->name ? c.method->op : quor_op_index_of(c.meth));
        if (!op.fn)
            imp_cv = find_imp(aTHX_ c.method, com->imp_stash, c.meth);
        if (!op.fn && !imp_cv) {
            if (c.destroy && PL_phase == PERL_PHASE_DESTRUCT)
                return 0;
            die_no_imp(aTHX_ com, c.meth);
        }
    }

    /* Values and statement text, settled before anything else sees
     * them (settle.cpp); a value refused ends the call here. */
    bool refused = false;
    if (mi && c.kind == QUOR_METH_PLAIN && (mi->values || (mi->flags & MI_STATEMENT)) && items > 1) {
        refused = ((mi->flags & MI_STATEMENT) && !quor_settle_statement(aTHX_ com, ax + 1))
               || (mi->values && !quor_settle_values(aTHX_ com, mi, ax + 1, items - 1));
    }

    if (level >= 2)
        dtrace_call(aTHX_ c.depth, from_cache_code ? nullptr : imp_cv, c.meth, com->imp_stash, c.orig_h,
                    (HV *)SvRV(c.h), c.via_outer, &ST(1), items - 1);
    const char *store_key = nullptr, *store_value = nullptr;
    if (c.kind == QUOR_METH_STORE && level == 1) {
        /* Shown after the call, but neatsvpv may answer with the
         * argument's own buffer, which an implementation assigning to
         * its arguments frees: keep copies. */
        store_key = SvPVX(sv_2mortal(newSVpv(neatsvpv(aTHX_ ST(1), 0), 0)));
        store_value = SvPVX(sv_2mortal(newSVpv(neatsvpv(aTHX_ ST(2), 0), 0)));
    }

    observe(aTHX_ c, refused);

    /* Callbacks and the attribute argument see the settled values, so
     * a tied value is read once and the error report shows what was
     * read. */
    I32 count;
    if (refused) [[unlikely]] {
        if (mi->flags & (MI_ATTR_2 | MI_ATTR_3))
            (void)refuse_attr_arg(aTHX_ com, mi, c.meth, &ST(0), items, true);
        ST(0) = &PL_sv_undef;
        count = c.gimme == G_LIST ? 0 : 1;
    } else if (UNLIKELY(com->flags & QUORCF_Callbacks) && c.kind == QUOR_METH_PLAIN && c.depth == 1
               && (count = run_callback(aTHX_ com, c.meth, c.orig_h, ax - 1, items, c.gimme)) >= 0)
        ;   /* the callback answered in the method's place */
    else if (mi && (mi->flags & (MI_ATTR_2 | MI_ATTR_3))
             && refuse_attr_arg(aTHX_ com, mi, c.meth, &ST(0), items, false)) {
        ST(0) = &PL_sv_undef;
        count = c.gimme == G_LIST ? 0 : 1;
    } else
        count = call_implementation(aTHX_ c, op, imp_cv, imp_cv && CvISXSUB(imp_cv) && !from_cache_code);

    if (level >= 1)
        dtrace_return(aTHX_ c.depth, c.meth, store_key, store_value, c.gimme, &ST(0), count, nullptr);
    return count;
}

/* An error the call recorded: traced, and reported for the application's
 * own call only (not one a driver or a callback made inside it). */
[[gnu::always_inline]] inline void report(pTHX_ const call_t &c, I32 count)
{
    if (c.keep_error)
        return;
    const quorh_com_t *com = c.com;
    SV *err = quorh_error_sv(com->Err);
    if (!err || !SvTRUE(err))
        return;
    if (c.level >= 1)
        dtrace_error(aTHX_ err, quorh_error_sv(com->Errstr));
    if (c.depth <= 1 && (com->flags & (QUORCF_RaiseError | QUORCF_PrintError))
        && (!com->parent_com || com->parent_com->call_depth <= 0))
        quor_report_error(aTHX_ com, c.mi && (c.mi->flags & (MI_ATTR_2 | MI_ATTR_3)), c.meth, c.orig_h, c.ax,
                          count);
}

} // namespace

XSPROTO(XS_Quor_dispatch)
{
    dXSARGS;
    PERL_UNUSED_VAR(sp);
    call_t c;
    c.ax = ax;
    c.items = items;
    I32 count = resolve(aTHX_ cv, c);
    if (count == GO_ON)
        count = enter(aTHX_ c);
    if (count == GO_ON) {
        count = run(aTHX_ c);
        report(aTHX_ c, count);
    }
    XSRETURN(count);
}
