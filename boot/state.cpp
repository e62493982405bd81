/*
 * state.cpp - the state record, its compatibility check, the per-interpreter
 * context and the fork generation, all made at start-up.
 *
 * The record is the process's: drivers keep its address in a plain global,
 * so every interpreter that boots the module (the first one, or a thread
 * that loads Quor its parent never loaded) publishes the same one.  Nothing
 * in it may hold a perl value a second interpreter would read; what does
 * lives in quor_cxt_t.
 */
#include <pthread.h>
#include <unistd.h>

#include "boot.h"
#include "dispatch.h"
#include "format.h"
#include "handles.h"
#include "trace.h"
#include "attrs.h"
#include "rows.h"

quorstate_t *quors = nullptr;
STRLEN largest_com_size = sizeof(quorh_stmt_t);
int quor_cxt_index = -1;
U32 quor_fork_generation = 1;
U32 quor_pid = 0;

/* Runs in the child of every fork, in the one thread the child has, before
 * fork() returns there: no other thread can be reading these. */
static void quor_after_fork_in_child()
{
    U32 next = (quor_fork_generation + 1) & QUORH_GEN_MASK;
    quor_fork_generation = next ? next : 1;     /* 0 marks a thread's copy */
    quor_pid = (U32)getpid();
}

/* The process-wide part, made once however many interpreters boot: C++
 * runs a function-local static's initializer exactly once, even when two
 * threads boot at the same time. */
static quorstate_t *process_state()
{
    static quorstate_t *const state = [] {
        quorstate_t *s = (quorstate_t *)calloc(1, sizeof(quorstate_t));
        if (!s)
            abort();
        s->verify_build = quor_verify_build;
        s->api_major = QUOR_API_MAJOR;
        s->size = (U16)sizeof(quorstate_t);
        s->api_minor = QUOR_API_MINOR;
        s->trace_stream = stderr;
        s->debug = 0;
        s->getcom = quorh_getcom;
        s->clearcom = quorh_clearcom;
        s->make_fdsv = quorh_make_fdsv;
        s->event = quor_event;
        s->store_attr = quor_store_attr;
        s->fetch_attr = quor_fetch_attr;
        s->get_fbav = quorh_get_fbav;
        s->neatsvpv = neatsvpv;
        s->sql_type_is_nonnumeric = quor_sql_type_is_nonnumeric;
        s->hash = quor_hash;
        s->sql_type_name = quor_sql_type_name;
        s->trace_level = quor_trace_level;
        s->register_ops = quor_register_ops;
        s->is_observed = quor_is_observed;
        s->columns_changed = quor_columns_changed;
        quor_pid = (U32)getpid();
        pthread_atfork(nullptr, nullptr, quor_after_fork_in_child);
        return s;
    }();
    return state;
}

/* Fills a context for the running interpreter, whose package variables
 * already exist. */
static void quor_cxt_fill(pTHX_ quor_cxt_t *cxt)
{
    cxt->owner = aTHX;
    /* Overloading is a property of the referent's class in this perl, not
     * of the RV, so turning ROK off is all it takes to make copies inert. */
    cxt->lasth = newRV_inc(&PL_sv_undef);
    SvROK_off(cxt->lasth);
    /* Counted: the glob may lose this scalar (*Quor::neat_maxlen = \...),
     * and the context must never point at a freed one. */
    cxt->neat_maxlen = SvREFCNT_inc_simple_NN(get_sv("Quor::neat_maxlen", GV_ADDMULTI));
}

void quor_cxt_clone(pTHX)
{
    if (quor_cxt_index < 0 || quor_cxt(aTHX)->owner == aTHX)
        return;
    /* As perl's MY_CXT_CLONE does: the block lives in a scalar the
     * interpreter frees when it is destroyed.  The parent's block is left
     * alone; its scalars are the parent's. */
    quor_cxt_t *cxt = (quor_cxt_t *)SvPVX(newSV(sizeof(quor_cxt_t) - 1));
    Zero(cxt, 1, quor_cxt_t);
    PL_my_cxt_list[quor_cxt_index] = cxt;
    quor_cxt_fill(aTHX_ cxt);
}

XSPROTO(XS_Quor__clone_context)
{
    dXSARGS;
    PERL_UNUSED_VAR(items);
    quor_cxt_clone(aTHX);
    XSRETURN_EMPTY;
}

static const char quor_rebuild_advice[] =
    "you probably need to rebuild the Quord driver (or possibly the Quor)";

/* A driver is accepted when it was built for this major version and this
 * minor version or an older one, and saw the record size that minor
 * version has: every slot it knows is then where it expects.  The handle
 * records belong to the major version and must match exactly. */
void quor_verify_build(pTHX_ const char *name, int api_major, int state_size, int api_minor,
                       int dr_size, int db_size, int st_size, int fd_size)
{
    const bool known_minor = api_major == QUOR_API_MAJOR && api_minor >= 0 && api_minor <= QUOR_API_MINOR;
    if (!known_minor || state_size != QUORSTATE_SIZE_AT(api_minor)) {
        const char *why = api_major == QUOR_API_MAJOR && api_minor > QUOR_API_MINOR
            ? "a newer Quor" : "an incompatible Quor";
        croak("Quor/Quord driver interface mismatch: Quor has interface %d.%d (state record of %d bytes),"
              " Quord %s was built for %s with interface %d.%d (state record of %d bytes);"
              " rebuild %s against this Quor.\n",
              QUOR_API_MAJOR, QUOR_API_MINOR, (int)sizeof(quorstate_t), name, why,
              api_major, api_minor, state_size, name);
    }
    if (dr_size != QUOR_DR_SIZE || db_size != QUOR_DB_SIZE || st_size != QUOR_ST_SIZE
        || fd_size != QUOR_FD_SIZE)
        croak("%s (dr:%d/%d, db:%d/%d, st:%d/%d, fd:%d/%d), %s.\n",
              "Quor/Quord internal structure mismatch",
              dr_size, QUOR_DR_SIZE, db_size, QUOR_DB_SIZE, st_size, QUOR_ST_SIZE,
              fd_size, QUOR_FD_SIZE, quor_rebuild_advice);
}

void quor_state_init(pTHX)
{
    static const char *const package_vars[] = {
        "Quor::state", "Quor::err", "Quor::errstr", "Quor::lasth", "Quor::rows",
    };
    /* Never freed: drivers keep its address for the life of the process. */
    quorstate_t *state = process_state();
    /* Read-only: every driver reads it as a pointer at its start-up. */
    SV *published = get_sv("Quor::_quorstate", GV_ADDMULTI);
    SvREADONLY_off(published);
    sv_setiv(published, PTR2IV(state));
    SvREADONLY_on(published);

    /* The module goes through the same start-up as any driver, so the
     * published address is proved before anything relies on it. */
    quors = quor_driver_start(aTHX_ QUOR_SOURCE);

    quor_cxt_fill(aTHX_ (quor_cxt_t *)Perl_my_cxt_init(aTHX_ &quor_cxt_index, sizeof(quor_cxt_t)));
    sv_setiv(quor_cxt(aTHX)->neat_maxlen, 400);
    /* The first interpreter's scalar, for drivers built when the record
     * was the only place to find it; the module reads its own context's. */
    if (!quors->neat_maxlen)
        quors->neat_maxlen = SvREFCNT_inc_simple_NN(quor_cxt(aTHX)->neat_maxlen);

    for (const char *name : package_vars)
        (void)get_sv(name, GV_ADDMULTI);
}
