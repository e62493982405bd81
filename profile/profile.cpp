/*
 * profile.cpp - the watch on a handle: profiling (count, total, minimum and
 * maximum time and rows, per statement text and method) and the
 * slow-statement warning, both timed by the dispatcher around the driver's
 * implementation.
 *
 * The watch hangs on the handle's inner hash as extension magic placed
 * right behind the record's, so it goes when the handle goes and the
 * record's magic stays where the dispatcher looks first.  The profile
 * store is a plain hash shared, counted, by every watch that records into
 * it: the handle Profile was set on and the handles made under it since.
 * Its values are counter blocks (quor_counts in a string buffer), keyed by
 * the method name, a NUL and the statement text.  A watch remembers where
 * the counters of its last few methods are, so a statement's fetch loop
 * finds them without hashing its text.
 */
#include "profile.h"
#include "method.h"
#include "methods.h"
#include "handles.h"
#include "trace.h"

#include <time.h>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#endif


namespace {

struct quor_counts {
    U64 count;
    U64 total_ns;
    U64 min_ns;
    U64 max_ns;
    U64 rows;
};

enum : U8 { MODE_OFF = 0, MODE_AS_WRITTEN = 1, MODE_GROUPED = 2 };

constexpr int CACHE_SLOTS = 8;

} // namespace

struct quor_watch {
    HV  *store;         /* counted; null while the handle is not profiled */
    SV  *text;          /* the handle's statement text as counted (grouped or not); counted; null until needed */
    AV  *bound;         /* copies of the values last bound or executed with; owned; null */
    U64  slow_ns;       /* 0: no slow-statement watch */
    U64  loop_ns;       /* time of the fetches since the last execute */
    U32  epoch;         /* changes whenever counters found earlier may no longer be the store's */
    U8   mode;          /* MODE_* */
    bool loop_warned;   /* this execution's fetch loop was reported */
    U8   ncached;
    struct {
        const quor_method *method;
        quor_counts       *counts;
    } cached[CACHE_SLOTS];
};

namespace {

U64 monotonic_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (U64)ts.tv_sec * 1000000000u + (U64)ts.tv_nsec;
}

/* The clock calls are timed with.  Reading CLOCK_MONOTONIC twice costs
 * more than a fetched row's whole dispatch does; where the processor has
 * an invariant time-stamp counter (one rate, never stopped, as the kernel
 * itself relies on), the counter is read instead and its ticks turned
 * into nanoseconds of CLOCK_MONOTONIC at the rate measured against it
 * once, over 2 ms, when the first handle is watched.  Elsewhere the ticks
 * are CLOCK_MONOTONIC's nanoseconds. */
struct quor_clock {
    bool   tsc;
    double ns_per_tick;
};

#if defined(__x86_64__) || defined(__i386__)
/* The clock and the counter read at one moment: of several tries, the one
 * whose counter readings around the clock's lie closest together, so that
 * a preemption in the middle of a try does not skew the rate. */
struct clock_pair {
    U64 ns;
    U64 ticks;
};

clock_pair read_pair()
{
    clock_pair best = { 0, 0 };
    U64 best_spread = ~(U64)0;
    for (int i = 0; i < 16; ++i) {
        const U64 before = __rdtsc();
        const U64 ns = monotonic_ns();
        const U64 after = __rdtsc();
        if (after - before < best_spread) {
            best_spread = after - before;
            best = { ns, before + (after - before) / 2 };
        }
    }
    return best;
}
#endif

quor_clock measure_clock()
{
#if defined(__x86_64__) || defined(__i386__)
    unsigned a, b, c, d;
    if (__get_cpuid(0x80000000, &a, &b, &c, &d) && a >= 0x80000007) {
        __get_cpuid(0x80000007, &a, &b, &c, &d);
        if (d & (1u << 8)) {
            const clock_pair start = read_pair();
            while (monotonic_ns() - start.ns < 2000000) {}
            const clock_pair end = read_pair();
            if (end.ticks > start.ticks && end.ns > start.ns)
                return { true, (double)(end.ns - start.ns) / (double)(end.ticks - start.ticks) };
        }
    }
#endif
    return { false, 1.0 };
}

/* Measured once per process (a thread-safe static): it holds no perl value. */
const quor_clock &the_clock()
{
    static const quor_clock clock = measure_clock();
    return clock;
}

/* Only called once a watch exists, so the_clock() has been measured. */
inline U64 now_ticks(const quor_clock &clock)
{
#if defined(__x86_64__) || defined(__i386__)
    if (clock.tsc)
        return __rdtsc();
#endif
    (void)clock;
    return monotonic_ns();
}

/* A counter read on another processor may be a few ticks behind: never a
 * negative time. */
inline U64 elapsed_ns(const quor_clock &clock, U64 start, U64 end)
{
    return (I64)(end - start) <= 0 ? 0 : clock.tsc ? (U64)((double)(end - start) * clock.ns_per_tick) : end - start;
}

/* Drops everything found through the store or the mode: the cache, the
 * text, and (through the epoch) counters a running call holds. */
void forget(pTHX_ quor_watch *w)
{
    w->ncached = 0;
    ++w->epoch;
    SV *text = w->text;
    w->text = nullptr;
    SvREFCNT_dec(text);
}

int watch_free(pTHX_ SV *, MAGIC *mg)
{
    quor_watch *w = (quor_watch *)mg->mg_ptr;
    mg->mg_ptr = nullptr;
    if (!w)
        return 0;
    SvREFCNT_dec(w->text);
    SvREFCNT_dec((SV *)w->bound);
    SvREFCNT_dec((SV *)w->store);
    Safefree(w);
    --quor_watched_handles;
    return 0;
}

#ifdef USE_ITHREADS
/* A new thread's copy of the handle records into the copy of the store:
 * nothing it holds is shared with the interpreter it came from. */
int watch_dup(pTHX_ MAGIC *mg, CLONE_PARAMS *param)
{
    const quor_watch *from = (const quor_watch *)mg->mg_ptr;
    if (!from)
        return 0;
    quor_watch *w;
    Newxz(w, 1, quor_watch);
    w->store = (HV *)sv_dup_inc((SV *)from->store, param);
    w->bound = (AV *)sv_dup_inc((SV *)from->bound, param);
    w->slow_ns = from->slow_ns;
    w->loop_ns = from->loop_ns;
    w->loop_warned = from->loop_warned;
    w->mode = from->mode;
    mg->mg_ptr = (char *)w;
    ++quor_watched_handles;
    return 0;
}
#endif

} // namespace

const MGVTBL quor_watch_vtbl = {
    nullptr, nullptr, nullptr, nullptr, watch_free, nullptr,
#ifdef USE_ITHREADS
    watch_dup,
#else
    nullptr,
#endif
    nullptr,
};

namespace {

quor_watch *watch_of(pTHX_ HV *hv)
{
    return hv ? quor_watch_of(aTHX_ hv) : nullptr;
}

quor_watch *attach_watch(pTHX_ HV *hv)
{
    (void)the_clock();      /* measured before the first call is timed */
    quor_watch *w;
    Newxz(w, 1, quor_watch);
    MAGIC *mg = quorh_magic_behind_record(aTHX_ hv, nullptr, &quor_watch_vtbl, (const char *)w);
    mg->mg_flags |= MGf_DUP;
    ++quor_watched_handles;
    return w;
}

/* The Statement of a handle's inner hash, or null. */
SV *statement_of(pTHX_ HV *hv)
{
    SV **svp = hv_fetchs(hv, "Statement", 0);
    return svp && SvOK(*svp) ? *svp : nullptr;
}

/* A text as the store counts it: itself, or with its literals grouped. */
SV *as_counted(pTHX_ const quor_watch *w, SV *text);

/* The text a call is counted under: the statement given as its first
 * argument (a text, or a statement handle), else the handle's own. */
SV *text_of_call(pTHX_ quor_watch *w, quorh_com_t *com, U8 kind, SV **args, I32 items)
{
    if ((kind & QUOR_WATCH_TEXT_ARG) && items > 1) {
        SV *arg = args[1];
        if (SV *inner = SvROK(arg) ? quorh_inner(aTHX_ arg, nullptr) : nullptr) {
            SV *text = statement_of(aTHX_ (HV *)SvRV(inner));
            return as_counted(aTHX_ w, text ? text : &PL_sv_no);
        }
        return as_counted(aTHX_ w, arg);
    }
    if (!w->text) {
        /* A database or driver handle's own calls (connect, commit, ...)
         * run no one statement, whatever Statement a driver keeps there. */
        SV *text = com->type == QUORT_ST ? statement_of(aTHX_ com->inner_hv) : nullptr;
        w->text = newSVsv(as_counted(aTHX_ w, text ? text : &PL_sv_no));
    }
    return w->text;
}

/* The profile the handle `h` records into, ready to walk with
 * hv_iternext, or null when it records nowhere. */
HV *profile_store(pTHX_ SV *h)
{
    const quor_watch *w = watch_of(aTHX_ quorh_getcom(aTHX_ h)->inner_hv);
    if (!w || !w->store)
        return nullptr;
    hv_iterinit(w->store);
    return w->store;
}

/* The counters a value of a profile holds, or null when it is not a
 * counters record (new, or written by the application). */
quor_counts *counts_of(SV *value)
{
    return SvPOK(value) && SvCUR(value) == sizeof(quor_counts) ? (quor_counts *)SvPVX(value) : nullptr;
}

quor_counts *store_entry(pTHX_ HV *store, const char *meth, SV *text)
{
    SV *key = newSVpvn_flags(meth, strlen(meth), SVs_TEMP);
    sv_catpvn(key, "", 1);      /* the NUL that separates method and text */
    sv_catsv_nomg(key, text);
    HE *he = hv_fetch_ent(store, key, 1, 0);
    SV *sv = HeVAL(he);
    if (quor_counts *counts = counts_of(sv))
        return counts;
    sv_setpvs(sv, "");
    char *buf = SvGROW(sv, sizeof(quor_counts) + 1);
    Zero(buf, sizeof(quor_counts) + 1, char);
    SvCUR_set(sv, sizeof(quor_counts));
    return (quor_counts *)buf;
}

quor_counts *counts_for(pTHX_ quor_watch *w, quorh_com_t *com, const quor_method *method, const char *meth,
                        U8 kind, SV **args, I32 items)
{
    /* A redirected name, or a text that comes with each call, is looked
     * up every time; the rest are the same counters on every call. */
    const bool cacheable = meth == method->name && !(kind & QUOR_WATCH_TEXT_ARG);
    if (cacheable)
        for (int i = 0; i < w->ncached; ++i)
            if (w->cached[i].method == method)
                return w->cached[i].counts;
    quor_counts *counts = store_entry(aTHX_ w->store, meth, text_of_call(aTHX_ w, com, kind, args, items));
    if (cacheable && w->ncached < CACHE_SLOTS) {
        w->cached[w->ncached].method = method;
        w->cached[w->ncached].counts = counts;
        ++w->ncached;
    }
    return counts;
}

/* Copies: the caller's variables may change before the fetch loop that a
 * slow-statement warning shows them with.  The values are the
 * dispatcher's settled ones, read once already: copied without magic, and
 * never taking a temporary's buffer, which the driver reads next.  Into
 * the scalars of the last execute, so that a loop of executes allocates
 * nothing. */
void keep_values(pTHX_ quor_watch *w, SV **values, I32 n)
{
    if (!w->bound)
        w->bound = newAV();
    for (I32 i = 0; i < n; ++i)
        sv_setsv_flags(*av_fetch(w->bound, i, 1), values[i], SV_NOSTEAL | SV_DO_COW_SVSETSV);
    av_fill(w->bound, n - 1);
}

/* bind_param($n, $value, ...): kept at $n; a named placeholder in the
 * order bound. */
void keep_bound(pTHX_ quor_watch *w, SV **args, I32 n)
{
    if (n < 2)
        return;
    if (!w->bound)
        w->bound = newAV();
    SV *param = args[0];
    const UV numeric = looks_like_number(param);
    if (numeric && SvIV_nomg(param) >= 1 && SvIV_nomg(param) <= 65536)
        av_store(w->bound, (SSize_t)SvIV_nomg(param) - 1, newSVsv_nomg(args[1]));
    else
        av_push(w->bound, newSVsv_nomg(args[1]));
}

/* Rows handed to the caller: a call in void context hands out none, the
 * same whether its implementation returned the row or not. */
U64 rows_of(pTHX_ U8 kind, U8 gimme, SV **results, I32 count)
{
    if (gimme == G_VOID)
        return 0;
    if (kind & QUOR_WATCH_ROW)
        return gimme == G_LIST ? count > 0 : count > 0 && SvOK(results[0]);
    if ((kind & QUOR_WATCH_ROWS) && count > 0 && SvROK(results[0])) {
        SV *all = SvRV(results[0]);
        if (SvTYPE(all) == SVt_PVAV)
            return (U64)(AvFILL((AV *)all) + 1);
        if (SvTYPE(all) == SVt_PVHV)
            return (U64)HvUSEDKEYS((HV *)all);
    }
    return 0;
}

/* Slow-statement warnings given so far in this interpreter's process: a
 * one-call method that ran a watched statement of its own (which warned
 * already) is not reported a second time. */
U32 slow_warnings = 0;

/* The warning names the statement as written, whatever the profile
 * groups, and the values it ran with, at the application's line. */
void warn_slow(pTHX_ const quor_watch *w, quorh_com_t *com, const char *what, U64 ns)
{
    ++slow_warnings;
    SV *text = statement_of(aTHX_ com->inner_hv);
    SV *msg = sv_2mortal(newSVpvf("Quor slow statement: %s took %.6f s (threshold %.6g s): %" SVf, what,
                                  (double)ns / 1e9, (double)w->slow_ns / 1e9, SVfARG(text ? text : &PL_sv_no)));
    if (w->bound && AvFILL(w->bound) >= 0) {
        sv_catpvs(msg, " with values (");
        for (SSize_t i = 0; i <= AvFILL(w->bound); ++i) {
            SV **svp = av_fetch(w->bound, i, 0);
            if (i)
                sv_catpvs(msg, ", ");
            sv_catpv(msg, neatsvpv(aTHX_ svp ? *svp : nullptr, 0));
        }
        sv_catpvs(msg, ")");
    }
    warn_sv(quor_at_caller(aTHX_ msg));
}

/* Statements that differ only in their literal values count as one: every
 * quoted string and every number that is not part of a name becomes "?".
 * Quoted names ("..." and `...`) are kept as they are. */
SV *group_literals(pTHX_ SV *text)
{
    STRLEN len;
    const char *s = SvPV_nomg_const(text, len);
    const char *const end = s + len;
    SV *out = sv_2mortal(newSV(len + 1));
    sv_setpvn(out, "", 0);
    if (SvUTF8(text))
        SvUTF8_on(out);
    bool in_name = false;
    while (s < end) {
        const char ch = *s;
        if (ch == '\'') {
            for (++s; s < end; ++s) {
                if (*s != '\'')
                    continue;
                if (s + 1 < end && s[1] == '\'') {
                    ++s;
                    continue;
                }
                ++s;
                break;
            }
            sv_catpvs(out, "?");
            in_name = false;
            continue;
        }
        if (ch == '"' || ch == '`') {
            const char *close = (const char *)memchr(s + 1, ch, end - s - 1);
            const char *stop = close ? close + 1 : end;
            sv_catpvn(out, s, stop - s);
            s = stop;
            in_name = false;
            continue;
        }
        if (!in_name && (isDIGIT(ch) || (ch == '.' && s + 1 < end && isDIGIT(s[1])))) {
            if (ch == '0' && s + 1 < end && (s[1] == 'x' || s[1] == 'X')) {
                for (s += 2; s < end && isXDIGIT(*s); ++s) {}
            } else {
                while (s < end && isDIGIT(*s))
                    ++s;
                if (s < end && *s == '.')
                    for (++s; s < end && isDIGIT(*s); ++s) {}
                if (s < end && (*s == 'e' || *s == 'E')) {
                    const char *e = s + 1;
                    if (e < end && (*e == '+' || *e == '-'))
                        ++e;
                    if (e < end && isDIGIT(*e))
                        for (s = e; s < end && isDIGIT(*s); ++s) {}
                }
            }
            sv_catpvs(out, "?");
            in_name = false;
            continue;
        }
        sv_catpvn(out, s, 1);
        in_name = isWORDCHAR_A(ch) || ch == '$' || (U8)ch >= 0x80;
        ++s;
    }
    return out;
}

SV *as_counted(pTHX_ const quor_watch *w, SV *text)
{
    return w->mode == MODE_GROUPED ? group_literals(aTHX_ text) : text;
}

/* What each interface method hands out or runs, by name. */
const struct {
    const char *name;
    U8          kind;
} method_kinds[] = {
#define QUOR_METHOD_KIND_(cls, name, min, max, params, flags, watch, base) { #name, watch },
    QUOR_METHODS(QUOR_METHOD_KIND_)
#undef QUOR_METHOD_KIND_
};

/* Profile: 0, 1 or 2; undef is 0.  Anything else is refused rather than
 * taken as "on": a typo must not start recording something else. */
U8 profile_mode(pTHX_ SV *h, SV *value)
{
    if (!SvOK(value))
        return MODE_OFF;
    if (!SvROK(value) && looks_like_number(value)) {
        const NV nv = SvNV_nomg(value);
        if (nv == 0 || nv == 1 || nv == 2)
            return (U8)nv;
    }
    croak("Can't set %s->{Profile} to %s: 0 (off), 1 (on) or 2 (on, literals grouped) expected", SvPV_nolen(h),
          neatsvpv(aTHX_ value, 0));
}

} // namespace

U8 quor_watch_kind_of(const char *name, U16 mi_flags)
{
    if ((mi_flags & MI_KEEP_ERROR) || quor_method_kind_of(name) != QUOR_METH_PLAIN)
        return QUOR_WATCH_SKIP;
    U8 kind = 0;
    for (const auto &m : method_kinds)
        if (strEQ(name, m.name)) {
            kind = m.kind;
            break;
        }
    /* prepare, do, the select methods: the first argument is a text (or a
     * prepared statement), and the call is counted under it. */
    if (mi_flags & MI_STATEMENT)
        kind |= QUOR_WATCH_TEXT_ARG;
    return kind;
}

bool quor_watch_begin(pTHX_ quor_watch_call *call, HV *hv, quorh_com_t *com, const quor_method *method,
                      const char *meth, SV **args, I32 items, int depth)
{
    if (method->watch & QUOR_WATCH_SKIP)
        return false;
    quor_watch *w = quor_watch_of(aTHX_ hv);
    if (!w)
        return false;
    const U8 kind = meth == method->name ? method->watch : quor_watch_kind_of(meth, 0);
    if (kind & QUOR_WATCH_SKIP)
        return false;
    /* Only what the application called is counted, as error reporting
     * only reports there: not prepare inside do, not fetch inside
     * fetchall_arrayref.  Their time is in the outer call's. */
    const bool outermost = depth <= 1 && (!com->parent_com || com->parent_com->call_depth <= 0);
    const bool record = w->store && outermost;
    const bool watch_slow = w->slow_ns && com->type == QUORT_ST;
    if (watch_slow) {
        if (kind & QUOR_WATCH_EXECUTE) {
            w->loop_ns = 0;
            w->loop_warned = false;
            if (items > 1)
                keep_values(aTHX_ w, args + 1, items - 1);
        } else if (kind & QUOR_WATCH_BIND)
            keep_bound(aTHX_ w, args + 1, items - 1);
    }
    call->slow = watch_slow && (kind & (QUOR_WATCH_EXECUTE | QUOR_WATCH_ROW | QUOR_WATCH_ROWS));
    /* do and the select methods on a database handle: a driver that runs
     * the statement without a statement handle of its own is watched here. */
    if (w->slow_ns && com->type == QUORT_DB && (kind & QUOR_WATCH_ONE_CALL) && outermost) {
        const I32 first = method->info && (method->info->flags & MI_ATTR_3) ? 4 : 3;
        keep_values(aTHX_ w, args + first, items > first ? items - first : 0);
        call->slow = true;
        call->warned = slow_warnings;
    }
    call->meth = meth;
    if (!record && !call->slow)
        return false;
    call->watch = w;
    call->com = com;
    call->kind = kind;
    call->counts = record ? counts_for(aTHX_ w, com, method, meth, kind, args, items) : nullptr;
    call->epoch = w->epoch;
    call->start = now_ticks(the_clock());
    return true;
}

void quor_watch_end(pTHX_ quor_watch_call *call, U8 gimme, SV **results, I32 count)
{
    const quor_clock &clock = the_clock();
    const U64 elapsed = elapsed_ns(clock, call->start, now_ticks(clock));
    quor_watch *w = call->watch;
    /* The handle is held for the call, and its watch with it; the
     * counters only while the epoch says the store is still the same. */
    if (call->counts && call->epoch == w->epoch) {
        quor_counts *c = (quor_counts *)call->counts;
        if (!c->count || elapsed < c->min_ns)
            c->min_ns = elapsed;
        if (elapsed > c->max_ns)
            c->max_ns = elapsed;
        ++c->count;
        c->total_ns += elapsed;
        c->rows += rows_of(aTHX_ call->kind, gimme, results, count);
    }
    if (!call->slow || !w->slow_ns)
        return;
    if (call->com->type == QUORT_DB) {
        if (elapsed > w->slow_ns && call->warned == slow_warnings)
            warn_slow(aTHX_ w, call->com, call->meth, elapsed);
    } else if (call->kind & QUOR_WATCH_EXECUTE) {
        if (elapsed > w->slow_ns)
            warn_slow(aTHX_ w, call->com, "execute", elapsed);
    } else {
        w->loop_ns += elapsed;
        if (!w->loop_warned && w->loop_ns > w->slow_ns) {
            w->loop_warned = true;
            warn_slow(aTHX_ w, call->com, "fetch loop", w->loop_ns);
        }
    }
}

void quor_watch_inherit(pTHX_ HV *child_hv, HV *parent_hv)
{
    const quor_watch *parent = watch_of(aTHX_ parent_hv);
    if (!parent || (!parent->store && !parent->slow_ns))
        return;
    quor_watch *w = attach_watch(aTHX_ child_hv);
    w->store = (HV *)SvREFCNT_inc((SV *)parent->store);
    w->mode = parent->mode;
    w->slow_ns = parent->slow_ns;
}

void quor_watch_store_profile(pTHX_ SV *h, quorh_com_t *com, SV *value)
{
    const U8 mode = profile_mode(aTHX_ h, value);
    quor_watch *w = watch_of(aTHX_ com->inner_hv);
    if (mode == MODE_OFF) {
        if (w && w->store) {
            forget(aTHX_ w);
            HV *store = w->store;
            w->store = nullptr;
            SvREFCNT_dec((SV *)store);
        }
        if (w)
            w->mode = MODE_OFF;
        return;
    }
    if (!w)
        w = attach_watch(aTHX_ com->inner_hv);
    /* A handle already counted somewhere (its own store or an inherited
     * one) keeps counting there: the profile of the whole program must
     * not lose the statements of a handle that asks for it again. */
    if (!w->store)
        w->store = newHV();
    if (w->mode != mode)
        forget(aTHX_ w);
    w->mode = mode;
}

void quor_watch_store_slow(pTHX_ SV *h, quorh_com_t *com, SV *value)
{
    NV seconds = 0;
    if (SvOK(value)) {
        seconds = SvROK(value) || !looks_like_number(value) ? -1 : SvNV_nomg(value);
        if (!(seconds >= 0 && seconds <= 1e9))
            croak("Can't set %s->{SlowThreshold} to %s: a number of seconds from 0 to 1e9 expected",
                  SvPV_nolen(h), neatsvpv(aTHX_ value, 0));
    }
    U64 ns = (U64)(seconds * 1e9 + 0.5);
    if (seconds > 0 && !ns)
        ns = 1;
    quor_watch *w = watch_of(aTHX_ com->inner_hv);
    if (!w) {
        if (!ns)
            return;
        w = attach_watch(aTHX_ com->inner_hv);
    }
    w->slow_ns = ns;
}

SV *quor_watch_fetch_profile(pTHX_ const quorh_com_t *com)
{
    const quor_watch *w = watch_of(aTHX_ com->inner_hv);
    return newSViv(w && w->store ? w->mode : 0);
}

SV *quor_watch_fetch_slow(pTHX_ const quorh_com_t *com)
{
    const quor_watch *w = watch_of(aTHX_ com->inner_hv);
    return newSVnv(w ? (NV)w->slow_ns / 1e9 : 0);
}

/* Quor::_profile_data($h): the profile the handle records into, as a
 * reference to an array of hashes (statement, method, count, total_ns,
 * min_ns, max_ns, rows), unsorted; empty when it records nowhere. */
XSPROTO(XS_Quor__profile_data)
{
    dXSARGS;
    if (items != 1)
        croak("Usage: Quor::_profile_data(h)");
    AV *rows = newAV();
    SV *result = sv_2mortal(newRV_noinc((SV *)rows));
    if (HV *store = profile_store(aTHX_ ST(0))) {
        while (HE *he = hv_iternext(store)) {
            const quor_counts *c = counts_of(HeVAL(he));
            if (!c || !c->count)
                continue;
            STRLEN klen;
            SV *key = hv_iterkeysv(he);
            const char *k = SvPV(key, klen);
            const STRLEN mlen = strlen(k);
            HV *row = newHV();
            av_push(rows, newRV_noinc((SV *)row));
            SV *statement = newSVpvn(k + mlen + 1, klen - mlen - 1);
            if (SvUTF8(key))
                SvUTF8_on(statement);
            (void)hv_stores(row, "statement", statement);
            (void)hv_stores(row, "method", newSVpvn(k, mlen));
            (void)hv_stores(row, "count", newSVuv(c->count));
            (void)hv_stores(row, "total_ns", newSVuv(c->total_ns));
            (void)hv_stores(row, "min_ns", newSVuv(c->min_ns));
            (void)hv_stores(row, "max_ns", newSVuv(c->max_ns));
            (void)hv_stores(row, "rows", newSVuv(c->rows));
        }
    }
    ST(0) = result;
    XSRETURN(1);
}

/* Quor::_profile_reset($h): every counter of the handle's profile back to
 * zero.  In place: watches keep finding their counters where they were. */
XSPROTO(XS_Quor__profile_reset)
{
    dXSARGS;
    if (items != 1)
        croak("Usage: Quor::_profile_reset(h)");
    if (HV *store = profile_store(aTHX_ ST(0)))
        while (HE *he = hv_iternext(store))
            if (quor_counts *c = counts_of(HeVAL(he)))
                Zero(c, 1, quor_counts);
    XSRETURN_EMPTY;
}

/* Quor::group_literals($text): the text as a profile with Profile 2
 * counts it. */
XSPROTO(XS_Quor_group_literals)
{
    dXSARGS;
    if (items != 1)
        croak("Usage: Quor::group_literals(text)");
    SV *text = ST(0);
    SvGETMAGIC(text);
    ST(0) = SvOK(text) ? group_literals(aTHX_ text) : &PL_sv_undef;
    XSRETURN(1);
}
