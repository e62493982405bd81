/*
 * profile.h - what profiling and the slow-statement watch offer the rest
 * of the module.
 *
 * A handle is watched when its inner hash carries a watch: the profile
 * store its calls are counted in (shared with the handles it was inherited
 * by and from) and the slow-statement threshold.  The dispatcher looks for
 * a watch only while some handle of the process carries one, so a program
 * that never asks for either pays one test of quor_watched_handles per
 * call and nothing else.
 */
#ifndef QUOR_PROFILE_H
#define QUOR_PROFILE_H

#include "trace.h"

struct quor_method;
struct quor_watch;      /* private to profile.cpp */

/* What a method means to the watch: computed once when the method is
 * installed (kept in its quor_method), or per call for a redirected name. */
#define QUOR_WATCH_SKIP     0x01    /* bookkeeping (attributes, error state, trace): never timed */
#define QUOR_WATCH_EXECUTE  0x02    /* runs the statement: slow when one call is */
#define QUOR_WATCH_ROW      0x04    /* hands out one row, or none */
#define QUOR_WATCH_ROWS     0x08    /* hands out all rows as one array (or hash) */
#define QUOR_WATCH_TEXT_ARG 0x10    /* the first argument is the statement (or a statement handle) */
#define QUOR_WATCH_BIND     0x20    /* binds one value: kept to show with a slow statement */
#define QUOR_WATCH_ONE_CALL 0x40    /* do and the select methods: a statement run in one call on a database handle */

/* QUOR_WATCH_* of a method by its name (the watch column of methods.h)
 * and its MI_* flags: bookkeeping is never timed, and a method whose first
 * argument is a statement's text has it counted under that text. */
U8 quor_watch_kind_of(const char *name, U16 mi_flags);

/* The profiles a handle may record into: its Profile attribute's, and
 * the whole program's (QUOR_PROFILE). */
#define QUOR_PROFILE_HANDLE  0
#define QUOR_PROFILE_PROGRAM 1
#define QUOR_PROFILES        2

/* One dispatched call being timed.  Plain data: it lives in the
 * dispatcher's frame, across calls that may die. */
struct quor_watch_call {
    quor_watch  *watch;
    quorh_com_t *com;
    void        *counts[QUOR_PROFILES];  /* where the call is counted, per profile; null: not there */
    U32          epoch[QUOR_PROFILES];   /* each profile's epoch when its counts were found */
    U8           kind;      /* QUOR_WATCH_* of the method called */
    bool         slow;      /* checked against the slow threshold */
    U32          warned;    /* slow warnings given before a one-call method began */
    const char  *meth;      /* the method called: named by a one-call method's warning */
    U64          start;     /* clock ticks (profile.cpp) */
};

extern const MGVTBL quor_watch_vtbl;

/* The watch of a handle's inner hash, or null.  A watch is put right
 * behind the record's magic, so it is usually found at the first look;
 * other magic the core hangs on the hash later (the bound values) may
 * come between, so the short list is read on. */
static inline quor_watch *quor_watch_of(pTHX_ HV *inner_hv)
{
    for (const MAGIC *mg = SvRMAGICAL(inner_hv) ? SvMAGIC(inner_hv) : nullptr; mg; mg = mg->mg_moremagic)
        if (mg->mg_virtual == &quor_watch_vtbl)
            return (quor_watch *)mg->mg_ptr;
    return nullptr;
}

/* Before the implementation is called: false when the call is not timed.
 * `args` are the call's arguments, the handle first. */
bool quor_watch_begin(pTHX_ quor_watch_call *call, HV *inner_hv, quorh_com_t *com, const quor_method *method,
                      const char *meth, SV **args, I32 items, int depth);

/* After it returned `count` results at `results`.  May warn (slow
 * statement), and so call back into Perl. */
void quor_watch_end(pTHX_ quor_watch_call *call, U8 gimme, SV **results, I32 count);

/* A new handle under a watched parent inherits the parent's watch. */
void quor_watch_inherit(pTHX_ HV *child_hv, HV *parent_hv);

/* The Profile, ProfileTo and SlowThreshold attributes, for the attribute store and
 * fetch.  Storing dies on a value it cannot take, before changing
 * anything. */
void quor_watch_store_profile(pTHX_ SV *h, quorh_com_t *com, SV *value);
void quor_watch_store_slow(pTHX_ SV *h, quorh_com_t *com, SV *value);
void quor_watch_store_profile_to(pTHX_ SV *h, quorh_com_t *com, SV *value);
SV *quor_watch_fetch_profile(pTHX_ const quorh_com_t *com);
SV *quor_watch_fetch_profile_to(pTHX_ const quorh_com_t *com);
SV *quor_watch_fetch_slow(pTHX_ const quorh_com_t *com);

XSPROTO(XS_Quor__profile_data);
XSPROTO(XS_Quor__profile_reset);
XSPROTO(XS_Quor__profile_program);
XSPROTO(XS_Quor_group_literals);

#endif /* QUOR_PROFILE_H */
