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
#include "attrs.h"
#include "handles.h"
#include "profile.h"
#include "trace.h"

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

/* A handle being destroyed stops being the last handle: its parent takes
 * its place, or nothing. */
[[noreturn]] void die_usage(pTHX_ const char *meth, I32 items, const char *params)
{
    SV *first = sv_2mortal(newSVpvf("Quor %s: invalid number of parameters: handle + %ld\n", meth,
                                    (long)items - 1));
    quor_croak_caller(aTHX_ "%sUsage: %s->%s(%s)", SvPVX(first), "$h", meth, params);
}

/* The order ParamValues are listed in: numbers by value, names after
 * them as text. */
I32 param_key_cmp(pTHX_ SV *const a, SV *const b)
{
    const bool num_a = looks_like_number(a), num_b = looks_like_number(b);
    if (num_a != num_b)
        return num_a ? -1 : 1;
    if (!num_a)
        return sv_cmp(a, b);
    const NV x = SvNV(a), y = SvNV(b);
    return x < y ? -1 : x > y;
}

/* The bind values of the application's last do or select call on a
 * database handle, for the report of its error: borrowed from the call's
 * settled arguments, which outlive the report (the caller's own scalars,
 * or mortal copies freed only after the call returns), and never
 * hung on the handle, whose magic drivers read as "watched".  Only the
 * first CALL_VALUES are shown. */
constexpr I32 CALL_VALUES = 32;
struct call_values_t {
    const quorh_com_t *com;     /* whose call; null: none */
    I32 n;
    SV *values[CALL_VALUES];
};
thread_local call_values_t call_values;

/* The values of that call as ParamValues shows them, or null when the
 * last call recorded was another handle's. */
HV *call_param_values(pTHX_ const quorh_com_t *com)
{
    if (call_values.com != com)
        return nullptr;
    HV *values = (HV *)sv_2mortal((SV *)newHV());
    for (I32 i = 0; i < call_values.n; ++i) {
        char key[16];
        const int len = snprintf(key, sizeof key, "%d", (int)i + 1);
        (void)hv_store(values, key, len, newSVsv_nomg(call_values.values[i]), 0);
    }
    return values;
}

/* " [for Statement "..." with ParamValues: 1='a', 2=undef]", for the
 * handles that ask for it: a statement's values, or those of the failed
 * do or select call on a database handle. */
void append_statement(pTHX_ SV *msg, const quorh_com_t *com, bool call_values_shown)
{
    HV *hv = com->inner_hv;
    SV **statement = hv_fetchs(hv, "Statement", 0);
    if (!statement || !SvOK(*statement))
        return;
    sv_catpvf(msg, " [for Statement \"%" SVf "\"", SVfARG(*statement));
    HV *values = com->type == QUORT_ST ? quor_param_values(aTHX_ hv)
                 : call_values_shown   ? call_param_values(aTHX_ com)
                                       : nullptr;
    if (values && HvUSEDKEYS(values)) {
        AV *keys = (AV *)sv_2mortal((SV *)newAV());
        hv_iterinit(values);
        while (HE *he = hv_iternext(values))
            av_push(keys, newSVsv(hv_iterkeysv(he)));
        const SSize_t n = av_count(keys);
        SV **k = AvARRAY(keys);
        sortsv(k, (size_t)n, param_key_cmp);
        sv_catpvs(msg, " with ParamValues: ");
        for (SSize_t i = 0; i < n; ++i) {
            HE *he = hv_fetch_ent(values, k[i], 0, 0);
            sv_catpvf(msg, "%s%" SVf "=%s", i ? ", " : "", SVfARG(k[i]), neatsvpv(aTHX_ HeVAL(he), 0));
        }
    }
    sv_catpvs(msg, "]");
}

/* True while a HandleError callback runs: an error inside it is reported
 * the ordinary way, never handed to a callback again. */
bool in_handle_error = false;

/* Warns and/or dies with "CLASS METHOD failed: MESSAGE".  The message goes
 * out as finished text: a '%' in the driver's message is not a format.
 *
 * A HandleError callback sees the message first, with the handle the
 * application called and the call's first result.  A true return ends the
 * report; the result is then whatever the callback left in its third
 * argument.  The results are reached by their offset `ax`.  A false return lets the report go on with the message as the
 * callback left it. */
void report_error(pTHX_ const quorh_com_t *com, const method_info *mi, const char *meth, SV *orig_h, I32 ax,
                  I32 count)
{
    const char *imp_class = HvNAME_get(com->imp_stash);
    SV *msg = sv_2mortal(newSVpvf("%s %s failed: ", imp_class ? imp_class : "", meth));
    if (SV *errstr = quorh_error_sv(com->Errstr); errstr && SvOK(errstr))
        sv_catsv(msg, errstr);
    HV *hv = com->inner_hv;
    if (SV **show = hv_fetchs(hv, "ShowErrorStatement", 0); show && SvTRUE(*show))
        append_statement(aTHX_ msg, com, mi && (mi->flags & (MI_ATTR_2 | MI_ATTR_3)));

    SV **slot = hv_fetchs(hv, "HandleError", 0);      /* \\&code, as the store keeps it */
    SV *handler = slot && SvROK(*slot) && SvROK(SvRV(*slot)) ? SvRV(*slot) : nullptr;
    if (handler && SvTYPE(SvRV(handler)) == SVt_PVCV && !in_handle_error) {
        ENTER;
        SAVEBOOL(in_handle_error);
        in_handle_error = true;
        SV *first = sv_mortalcopy(count > 0 ? PL_stack_base[ax] : &PL_sv_undef);
        dSP;
        PUSHMARK(SP);
        XPUSHs(msg);
        XPUSHs(orig_h);
        XPUSHs(first);
        PUTBACK;
        const I32 n = call_sv(handler, G_SCALAR);
        SPAGAIN;
        const bool handled = n > 0 && SvTRUE(TOPs);
        SP -= n;
        PUTBACK;
        LEAVE;
        if (handled) {
            /* By offset: the callback may have moved the stack. */
            if (count > 0)
                PL_stack_base[ax] = first;
            return;
        }
    }

    const bool raise = com->flags & QUORCF_RaiseError;
    const bool die_handler = PL_diehook && SvOK(PL_diehook);
    quor_at_caller(aTHX_ msg);
    if ((com->flags & QUORCF_PrintError) && (!raise || die_handler))
        warn_sv(msg);
    if (raise)
        croak_sv(msg);
}

/* The UseAfterFork attribute of the handle or of one of its ancestors.
 * In a forked child the parent_com chain is the child's copy, whole. */
bool use_after_fork(const quorh_com_t *com)
{
    for (; com; com = com->parent_com)
        if (com->birth_gen & QUORH_GEN_UseAfterFork)
            return true;
    return false;
}

/* An attribute of a handle that is not this interpreter's own, read
 * without its driver: the inner hash's value, or a flag of the record. */
SV *foreign_fetch(pTHX_ quorh_com_t *com, SV *keysv)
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

/* A call on a handle made in another process or thread.  Returns null
 * when the call may go on to the driver (a forked child, and the handle
 * says UseAfterFork), else the answer of an attribute access that the
 * core serves alone; dies for every other call. */
SV *foreign_call(pTHX_ quorh_com_t *com, SV *h, quor_method_kind kind, const char *meth, SV **args)
{
    const bool cloned = (com->birth_gen & QUORH_GEN_MASK) == QUORH_GEN_CLONED;
    if (!cloned && com->type == QUORT_DR) {
        /* A driver handle holds no connection, and a child connects
         * through it: it becomes the child's at its first use there. */
        com->birth_gen = (com->birth_gen & ~QUORH_GEN_MASK) | quor_fork_generation;
        com->birth_pid = quor_pid;
        return nullptr;
    }
    if (!cloned && use_after_fork(com))
        return nullptr;
    if (kind == QUOR_METH_FETCH)
        return foreign_fetch(aTHX_ com, args[0]);
    if (kind == QUOR_METH_STORE) {
        /* What only says how this copy is to be treated may be set here. */
        STRLEN klen;
        const char *key = SvPV(args[0], klen);
        if (QUOR_KEY_IS("UseAfterFork") || QUOR_KEY_IS("InactiveDestroy"))
            return quor_store_attr(aTHX_ h, args[0], 0, args[1]) ? &PL_sv_yes : &PL_sv_no;
    }
    const char *imp_class = HvNAME_get(com->imp_stash);
    if (cloned)
        croak("%s %s failed: handle %s was made in another thread; connect again in this one",
              imp_class ? imp_class : "", meth, SvPV_nolen(h));
    croak("%s %s failed: handle %s was made in process %lu, not in this one (%lu); "
          "connect again in the child (or see UseAfterFork)",
          imp_class ? imp_class : "", meth, SvPV_nolen(h), (unsigned long)com->birth_pid,
          (unsigned long)quor_pid);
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
        call_values.com = com;
        call_values.n = n < CALL_VALUES ? n : CALL_VALUES;
        for (I32 i = 0; i < call_values.n; ++i)
            call_values.values[i] = args[at + 1 + i];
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
    call_values.com = nullptr;      /* the method's own values were never recorded */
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

} // namespace

XSPROTO(XS_Quor_dispatch)
{
    dXSARGS;
    PERL_UNUSED_VAR(sp);
    quor_method *method = (quor_method *)CvXSUBANY(cv).any_ptr;
    if (method->owner != aTHX) [[unlikely]]
        method = quor_method_here(aTHX_ cv);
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
        /* Made before the last fork or in another thread: the driver's
         * connection is not this process's or this interpreter's to use. */
        if (!quorh_is_home(com)) [[unlikely]] {
            if (SV *answer = foreign_call(aTHX_ com, h, kind, meth, &ST(1))) {
                ST(0) = answer;
                XSRETURN(1);
            }
        }
        HV *hv = (HV *)SvRV(h);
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
        /* A copy of a handle made in another process or thread is let go
         * without its driver: the driver's DESTROY would roll back, close
         * or free what belongs to the parent.  UseAfterFork does not change
         * this; a child that took a connection over says so by calling
         * disconnect. */
        if (!quorh_is_home(com))
            XSRETURN_EMPTY;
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
        quor_op_ref op{};
        if (!imp_cv) {
            /* The driver's table of operations first (ops.cpp). */
            op = quor_op_find(aTHX_ com, meth == method->name ? method->op : quor_op_index_of(meth));
            if (!op.fn)
                imp_cv = find_imp(aTHX_ method, com->imp_stash, meth);
            if (!op.fn && !imp_cv) {
                if (destroy && PL_phase == PERL_PHASE_DESTRUCT)
                    XSRETURN_EMPTY;
                die_no_imp(aTHX_ com, meth);
            }
        }

        /* Values and statement text, settled before anything else sees
         * them (settle.cpp); a value refused ends the call here. */
        bool refused = false;
        if (mi && kind == QUOR_METH_PLAIN && (mi->values || (mi->flags & MI_STATEMENT)) && items > 1) {
            refused = ((mi->flags & MI_STATEMENT) && !quor_settle_statement(aTHX_ com, ax + 1))
                   || (mi->values && !quor_settle_values(aTHX_ com, mi, ax + 1, items - 1));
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

        if (mi && (mi->flags & (MI_BINDS_ALL | MI_BINDS_ONE)) && !refused) {
            if (mi->flags & MI_BINDS_ALL)
                mark_executed(com);
            quor_record_params(aTHX_ com, mi->flags & MI_BINDS_ONE, &ST(1), items - 1);
        }
        else if (mi && (mi->flags & MI_STATEMENT) && depth == 1 && items > 1)
            quor_trace_statement(aTHX_ com, ST(1));

        const SSize_t base = ax - 1;   /* the mark: ST(0) sits just above it */
        const bool direct = imp_cv && CvISXSUB(imp_cv) && !from_cache_code;
        /* Callbacks and the attribute argument see the settled values, so
         * a tied value is read once and the error report shows what was
         * read.  Profiling and the slow-statement watch: while no handle of
         * the process carries a watch, this one test is all they cost. */
        if (refused) [[unlikely]] {
            if (mi->flags & (MI_ATTR_2 | MI_ATTR_3))
                (void)refuse_attr_arg(aTHX_ com, mi, meth, &ST(0), items, true);
            ST(0) = &PL_sv_undef;
            count = gimme == G_LIST ? 0 : 1;
        } else if (UNLIKELY(com->flags & QUORCF_Callbacks) && kind == QUOR_METH_PLAIN && depth == 1
                   && (count = run_callback(aTHX_ com, meth, orig_h, base, items, gimme)) >= 0)
            ;   /* the callback answered in the method's place */
        else if (mi && (mi->flags & (MI_ATTR_2 | MI_ATTR_3))
                 && refuse_attr_arg(aTHX_ com, mi, meth, &ST(0), items, false)) {
            ST(0) = &PL_sv_undef;
            count = gimme == G_LIST ? 0 : 1;
        } else if (UNLIKELY(quor_watched_handles.load(std::memory_order_relaxed) != 0) && !destroy)
            count = call_imp_watched(aTHX_ op, imp_cv, direct, base, items, gimme, (HV *)SvRV(h), com, method, meth,
                                     depth);
        else
            count = call_op_or_imp(aTHX_ op, com, method, meth, imp_cv, direct, base, items, gimme);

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
                report_error(aTHX_ com, mi, meth, orig_h, ax, count);
        }
    }
    XSRETURN(count);
}
