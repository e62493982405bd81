/*
 * profile.cpp - the watch on a handle: profiling (count, total, minimum and
 * maximum time and rows, per statement text and method) and the
 * slow-statement warning, both timed by the dispatcher around the driver's
 * implementation.
 *
 * The watch hangs on the handle's inner hash as extension magic placed
 * right behind the record's, so it goes when the handle goes and the
 * record's magic stays where the dispatcher looks first.  A profile store
 * is a plain hash shared, counted, by every watch that records into it:
 * the handle Profile was set on and the handles made under it since.  Its
 * values are counter blocks (quor_counts in a string buffer), keyed by the
 * method name, a NUL and the statement text.  A watch remembers where the
 * counters of its last few methods are, so a statement's fetch loop finds
 * them without hashing its text.
 *
 * A handle records into up to two profiles, each counting its own way
 * (as written, or literals grouped): the one its Profile attribute made,
 * and the whole program's (QUOR_PROFILE), which only the driver handles
 * are given and which no attribute reaches, so that an application's own
 * profiling never resets or regroups the program's report.
 *
 * A profile made by Profile is reported when the program ends unless the
 * application reads it first: until then it is listed, with where its
 * report goes, in @Quor::_unreported_profiles, which keeps it alive after
 * its handles are gone.  Profiles left only there are folded together per
 * destination whenever a new one is listed, so a program that profiles
 * connection after connection keeps one set of figures, not one per
 * connection.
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

/* One profile a watch records into. */
struct profile_slot {
    HV  *store;         /* counted; null: none */
    SV  *text;          /* the handle's statement text as this profile counts it; counted; null until needed */
    U32  epoch;         /* changes whenever counters found earlier may no longer be the store's */
    U8   mode;          /* MODE_*: fixed for the store's life, so every handle sharing it counts alike */
    U8   ncached;
    struct {
        const quor_method *method;
        quor_counts       *counts;
    } cached[CACHE_SLOTS];
};

} // namespace

struct quor_watch {
    profile_slot profile[QUOR_PROFILES];    /* QUOR_PROFILE_HANDLE, QUOR_PROFILE_PROGRAM */
    SV  *to;            /* ProfileTo: where a profile made here reports at the end; counted; null: standard error */
    AV  *bound;         /* copies of the values last bound or executed with; owned; null */
    U64  slow_ns;       /* 0: no slow-statement watch */
    U64  loop_ns;       /* time of the fetches since the last execute */
    bool loop_warned;   /* this execution's fetch loop was reported */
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

/* Drops everything found through the store: the cache, the text, and
 * (through the epoch) counters a running call holds. */
void forget(pTHX_ profile_slot *slot)
{
    slot->ncached = 0;
    ++slot->epoch;
    SV *text = slot->text;
    slot->text = nullptr;
    SvREFCNT_dec(text);
}

void leave_profile(pTHX_ profile_slot *slot)
{
    forget(aTHX_ slot);
    HV *store = slot->store;
    slot->store = nullptr;
    slot->mode = MODE_OFF;
    SvREFCNT_dec((SV *)store);
}

int watch_free(pTHX_ SV *, MAGIC *mg)
{
    quor_watch *w = (quor_watch *)mg->mg_ptr;
    mg->mg_ptr = nullptr;
    if (!w)
        return 0;
    for (profile_slot &slot : w->profile) {
        SvREFCNT_dec(slot.text);
        SvREFCNT_dec((SV *)slot.store);
    }
    SvREFCNT_dec(w->to);
    SvREFCNT_dec((SV *)w->bound);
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
    for (int i = 0; i < QUOR_PROFILES; ++i) {
        w->profile[i].store = (HV *)sv_dup_inc((SV *)from->profile[i].store, param);
        w->profile[i].mode = from->profile[i].mode;
    }
    w->to = sv_dup_inc(from->to, param);
    w->bound = (AV *)sv_dup_inc((SV *)from->bound, param);
    w->slow_ns = from->slow_ns;
    w->loop_ns = from->loop_ns;
    w->loop_warned = from->loop_warned;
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
SV *as_counted(pTHX_ const profile_slot *slot, SV *text);

/* The text a call is counted under: the statement given as its first
 * argument (a text, or a statement handle), else the handle's own. */
SV *text_of_call(pTHX_ profile_slot *slot, quorh_com_t *com, U8 kind, SV **args, I32 items)
{
    if ((kind & QUOR_WATCH_TEXT_ARG) && items > 1) {
        SV *arg = args[1];
        if (SV *inner = SvROK(arg) ? quorh_inner(aTHX_ arg, nullptr) : nullptr) {
            SV *text = statement_of(aTHX_ (HV *)SvRV(inner));
            return as_counted(aTHX_ slot, text ? text : &PL_sv_no);
        }
        return as_counted(aTHX_ slot, arg);
    }
    if (!slot->text) {
        /* A database or driver handle's own calls (connect, commit, ...)
         * run no one statement, whatever Statement a driver keeps there. */
        SV *text = com->type == QUORT_ST ? statement_of(aTHX_ com->inner_hv) : nullptr;
        slot->text = newSVsv(as_counted(aTHX_ slot, text ? text : &PL_sv_no));
    }
    return slot->text;
}

/* The profiles Profile made that nobody has read yet: entries
 * [\%store, $to]. */
AV *unreported(pTHX)
{
    return get_av("Quor::_unreported_profiles", GV_ADD);
}

/* The store an entry of the list names, or null when the entry is not
 * one (the list is a package variable: anything may be put there). */
HV *store_of_entry(SV *entry)
{
    if (!entry || !SvROK(entry) || SvTYPE(SvRV(entry)) != SVt_PVAV)
        return nullptr;
    AV *pair = (AV *)SvRV(entry);
    SV *ref = AvFILLp(pair) >= 1 && !SvRMAGICAL(pair) ? AvARRAY(pair)[0] : nullptr;
    return ref && SvROK(ref) && SvTYPE(SvRV(ref)) == SVt_PVHV ? (HV *)SvRV(ref) : nullptr;
}

/* Where an entry's report goes (its second element). */
SV *to_of_entry(SV *entry)
{
    return AvARRAY((AV *)SvRV(entry))[1];
}

SSize_t entry_index(pTHX_ AV *list, const HV *store)
{
    for (SSize_t i = 0; i <= AvFILL(list); ++i) {
        SV **svp = av_fetch(list, i, 0);
        if (svp && store_of_entry(*svp) == store)
            return i;
    }
    return -1;
}

/* Order means nothing in the list: the last entry takes the place. */
void remove_entry(pTHX_ AV *list, SSize_t i)
{
    SV *last = av_pop(list);
    if (i <= AvFILL(list))
        av_store(list, i, last);    /* frees the entry it replaces */
    else
        SvREFCNT_dec(last);
}

bool same_destination(pTHX_ SV *a, SV *b)
{
    if (!SvOK(a) || !SvOK(b))
        return !SvOK(a) && !SvOK(b);
    if (SvROK(a) || SvROK(b))
        return SvROK(a) && SvROK(b) && SvRV(a) == SvRV(b);
    return sv_eq_flags(a, b, 0);
}

/* The counters a value of a profile holds, or null when it is not a
 * counters record (new, or written by the application). */
quor_counts *counts_of(SV *value)
{
    return SvPOK(value) && SvCUR(value) == sizeof(quor_counts) ? (quor_counts *)SvPVX(value) : nullptr;
}

quor_counts *counts_at(pTHX_ HV *store, SV *key)
{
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

quor_counts *store_entry(pTHX_ HV *store, const char *meth, SV *text)
{
    SV *key = newSVpvn_flags(meth, strlen(meth), SVs_TEMP);
    sv_catpvn(key, "", 1);      /* the NUL that separates method and text */
    sv_catsv_nomg(key, text);
    return counts_at(aTHX_ store, key);
}

quor_counts *counts_for(pTHX_ profile_slot *slot, quorh_com_t *com, const quor_method *method, const char *meth,
                        U8 kind, SV **args, I32 items)
{
    /* A redirected name, or a text that comes with each call, is looked
     * up every time; the rest are the same counters on every call. */
    const bool cacheable = meth == method->name && !(kind & QUOR_WATCH_TEXT_ARG);
    if (cacheable)
        for (int i = 0; i < slot->ncached; ++i)
            if (slot->cached[i].method == method)
                return slot->cached[i].counts;
    quor_counts *counts = store_entry(aTHX_ slot->store, meth, text_of_call(aTHX_ slot, com, kind, args, items));
    if (cacheable && slot->ncached < CACHE_SLOTS) {
        slot->cached[slot->ncached].method = method;
        slot->cached[slot->ncached].counts = counts;
        ++slot->ncached;
    }
    return counts;
}

void add_time(quor_counts *c, U64 elapsed, U64 rows)
{
    if (!c->count || elapsed < c->min_ns)
        c->min_ns = elapsed;
    if (elapsed > c->max_ns)
        c->max_ns = elapsed;
    ++c->count;
    c->total_ns += elapsed;
    c->rows += rows;
}

/* Whether a store holds any call: one reset to zero holds none. */
bool has_calls(pTHX_ HV *store)
{
    hv_iterinit(store);
    while (HE *he = hv_iternext(store))
        if (const quor_counts *c = counts_of(HeVAL(he)); c && c->count)
            return true;
    return false;
}

/* Every figure of `from` added into `into`. */
void fold_into(pTHX_ HV *into, HV *from)
{
    hv_iterinit(from);
    while (HE *he = hv_iternext(from)) {
        const quor_counts *c = counts_of(HeVAL(he));
        if (!c || !c->count)
            continue;
        quor_counts *to = counts_at(aTHX_ into, hv_iterkeysv(he));
        if (!to->count || c->min_ns < to->min_ns)
            to->min_ns = c->min_ns;
        if (c->max_ns > to->max_ns)
            to->max_ns = c->max_ns;
        to->count += c->count;
        to->total_ns += c->total_ns;
        to->rows += c->rows;
    }
}

/* Profiles no handle records into any more (the list holds their only
 * count): an empty one is dropped, the others are folded into an earlier
 * one reporting to the same place. */
void sweep_unreported(pTHX_ AV *list)
{
    for (SSize_t i = AvFILL(list); i >= 0; --i) {
        SV **svp = av_fetch(list, i, 0);
        HV *store = svp ? store_of_entry(*svp) : nullptr;
        if (store && SvREFCNT(store) > 1)
            continue;
        if (store && has_calls(aTHX_ store)) {
            HV *into = nullptr;
            for (SSize_t j = 0; j < i && !into; ++j) {
                SV **other = av_fetch(list, j, 0);
                HV *candidate = other ? store_of_entry(*other) : nullptr;
                if (candidate && SvREFCNT(candidate) == 1 && same_destination(aTHX_ to_of_entry(*other), to_of_entry(*svp)))
                    into = candidate;
            }
            if (!into)
                continue;
            fold_into(aTHX_ into, store);
        }
        remove_entry(aTHX_ list, i);
    }
}

/* A new profile for the handle's Profile, listed to be reported at the end. */
HV *new_listed_store(pTHX_ SV *to)
{
    AV *list = unreported(aTHX);
    sweep_unreported(aTHX_ list);
    HV *store = newHV();
    AV *pair = newAV();
    av_push(pair, newRV_inc((SV *)store));
    av_push(pair, to ? newSVsv(to) : newSV(0));
    av_push(list, newRV_noinc((SV *)pair));
    return store;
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

SV *as_counted(pTHX_ const profile_slot *slot, SV *text)
{
    return slot->mode == MODE_GROUPED ? group_literals(aTHX_ text) : text;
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

/* The profile `which` of a handle records into; the handle profile
 * starts a new one, listed for the end, unless the handle already
 * records into one that counts the same way: the statements of a handle
 * that asks again are not split between two. */
void enter_profile(pTHX_ quor_watch *w, int which, U8 mode)
{
    profile_slot *slot = &w->profile[which];
    if (mode == MODE_OFF) {
        if (slot->store)
            leave_profile(aTHX_ slot);
        return;
    }
    if (slot->store && slot->mode == mode)
        return;
    if (slot->store)
        leave_profile(aTHX_ slot);
    slot->store = which == QUOR_PROFILE_HANDLE ? new_listed_store(aTHX_ w->to) : newHV();
    slot->mode = mode;
}

/* A profile given to the application (profile_data, profile_report) is
 * no longer reported at the end, and no longer kept alive for it. */
void mark_read(pTHX_ HV *store)
{
    AV *list = unreported(aTHX);
    if (AvFILL(list) < 0)
        return;
    const SSize_t i = entry_index(aTHX_ list, store);
    if (i >= 0)
        remove_entry(aTHX_ list, i);
}

/* The store named by the arguments of _profile_data and _profile_reset:
 * (h) the handle's Profile, (h, 1) the whole program's, or (\%store) an
 * entry of @Quor::_unreported_profiles.  Ready to walk with hv_iternext;
 * null when there is none. */
HV *profile_store(pTHX_ SV *h, SV *program, bool reading)
{
    HV *store;
    if (SvROK(h) && !SvOBJECT(SvRV(h)) && SvTYPE(SvRV(h)) == SVt_PVHV)
        store = (HV *)SvRV(h);
    else {
        const quor_watch *w = watch_of(aTHX_ quorh_getcom(aTHX_ h)->inner_hv);
        const int which = program && SvTRUE(program) ? QUOR_PROFILE_PROGRAM : QUOR_PROFILE_HANDLE;
        store = w ? w->profile[which].store : nullptr;
        if (store && reading && which == QUOR_PROFILE_HANDLE)
            mark_read(aTHX_ store);
    }
    if (store)
        hv_iterinit(store);
    return store;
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
    const bool record = outermost && (w->profile[0].store || w->profile[1].store);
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
    for (int i = 0; i < QUOR_PROFILES; ++i) {
        profile_slot *slot = &w->profile[i];
        call->counts[i] = record && slot->store ? counts_for(aTHX_ slot, com, method, meth, kind, args, items) : nullptr;
        call->epoch[i] = slot->epoch;
    }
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
    if (call->counts[0] || call->counts[1]) {
        const U64 rows = rows_of(aTHX_ call->kind, gimme, results, count);
        for (int i = 0; i < QUOR_PROFILES; ++i)
            if (call->counts[i] && call->epoch[i] == w->profile[i].epoch)
                add_time((quor_counts *)call->counts[i], elapsed, rows);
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
    if (!parent || (!parent->profile[0].store && !parent->profile[1].store && !parent->slow_ns && !parent->to))
        return;
    quor_watch *w = attach_watch(aTHX_ child_hv);
    for (int i = 0; i < QUOR_PROFILES; ++i) {
        w->profile[i].store = (HV *)SvREFCNT_inc((SV *)parent->profile[i].store);
        w->profile[i].mode = parent->profile[i].mode;
    }
    w->to = SvREFCNT_inc(parent->to);       /* never changed in place: shared */
    w->slow_ns = parent->slow_ns;
}

void quor_watch_store_profile(pTHX_ SV *h, quorh_com_t *com, SV *value)
{
    const U8 mode = profile_mode(aTHX_ h, value);
    quor_watch *w = watch_of(aTHX_ com->inner_hv);
    if (!w && mode == MODE_OFF)
        return;
    enter_profile(aTHX_ w ? w : attach_watch(aTHX_ com->inner_hv), QUOR_PROFILE_HANDLE, mode);
}

/* ProfileTo: a file name, an open handle (a reference to a glob, or an
 * IO object), or undef for standard error.  Kept on the handle for
 * profiles it starts later, and given to the one it records into now. */
void quor_watch_store_profile_to(pTHX_ SV *h, quorh_com_t *com, SV *value)
{
    const bool ok = !SvOK(value)
        || (SvROK(value) ? SvTYPE(SvRV(value)) == SVt_PVGV || SvTYPE(SvRV(value)) == SVt_PVIO
                         : !isGV_with_GP(value) && SvPV_nomg_const_nolen(value)[0] != '\0');
    if (!ok)
        croak("Can't set %s->{ProfileTo} to %s: a file name, an open file handle or undef (standard error) expected",
              SvPV_nolen(h), neatsvpv(aTHX_ value, 0));
    quor_watch *w = watch_of(aTHX_ com->inner_hv);
    if (!w) {
        if (!SvOK(value))
            return;
        w = attach_watch(aTHX_ com->inner_hv);
    }
    SV *old = w->to;
    w->to = SvOK(value) ? newSVsv_nomg(value) : nullptr;
    SvREFCNT_dec(old);
    if (HV *store = w->profile[QUOR_PROFILE_HANDLE].store) {
        AV *list = unreported(aTHX);
        const SSize_t i = entry_index(aTHX_ list, store);
        if (i >= 0)
            sv_setsv(to_of_entry(*av_fetch(list, i, 0)), value);
    }
}

SV *quor_watch_fetch_profile_to(pTHX_ const quorh_com_t *com)
{
    const quor_watch *w = watch_of(aTHX_ com->inner_hv);
    return w && w->to ? newSVsv(w->to) : &PL_sv_undef;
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
    return newSViv(w ? w->profile[QUOR_PROFILE_HANDLE].mode : 0);
}

SV *quor_watch_fetch_slow(pTHX_ const quorh_com_t *com)
{
    const quor_watch *w = watch_of(aTHX_ com->inner_hv);
    return newSVnv(w ? (NV)w->slow_ns / 1e9 : 0);
}

/* Quor::_profile_data($h [, $program]): the profile the handle records
 * into (its Profile's, or with $program true the whole program's), as a
 * reference to an array of hashes (statement, method, count, total_ns,
 * min_ns, max_ns, rows), unsorted; empty when it records nowhere.  A
 * handle's Profile read so is no longer reported at the end. */
XSPROTO(XS_Quor__profile_data)
{
    dXSARGS;
    if (items != 1 && items != 2)
        croak("Usage: Quor::_profile_data(h [, program])");
    AV *rows = newAV();
    SV *result = sv_2mortal(newRV_noinc((SV *)rows));
    if (HV *store = profile_store(aTHX_ ST(0), items > 1 ? ST(1) : nullptr, true)) {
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

/* Quor::_profile_reset($h [, $program]): every counter of that profile
 * back to zero.  In place: watches keep finding their counters where they
 * were. */
XSPROTO(XS_Quor__profile_reset)
{
    dXSARGS;
    if (items != 1 && items != 2)
        croak("Usage: Quor::_profile_reset(h [, program])");
    if (HV *store = profile_store(aTHX_ ST(0), items > 1 ? ST(1) : nullptr, false))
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

/* Quor::_profile_program($drh, $mode): the whole program's profile
 * (QUOR_PROFILE) on a driver handle, counting as Profile $mode does;
 * the handles made under it record into it too. */
XSPROTO(XS_Quor__profile_program)
{
    dXSARGS;
    if (items != 2)
        croak("Usage: Quor::_profile_program(h, mode)");
    quorh_com_t *com = quorh_getcom(aTHX_ ST(0));
    const U8 mode = profile_mode(aTHX_ ST(0), ST(1));
    quor_watch *w = watch_of(aTHX_ com->inner_hv);
    if (w || mode != MODE_OFF)
        enter_profile(aTHX_ w ? w : attach_watch(aTHX_ com->inner_hv), QUOR_PROFILE_PROGRAM, mode);
    XSRETURN_EMPTY;
}
