/*
 * state.cpp - the state record, its compatibility check, and the other
 * module-wide values made at start-up.
 */
#include "core.h"
#include "handles.h"
#include "trace.h"
#include "attrs.h"
#include "rows.h"

quorstate_t *quors = nullptr;
SV *last_handle = nullptr;
STRLEN largest_com_size = 0;

static const char quor_rebuild_advice[] =
    "you probably need to rebuild the Quord driver (or possibly the Quor)";

void quor_verify_build(pTHX_ const char *name, int state_version, int state_size, int xs_version,
                       int dr_size, int db_size, int st_size, int fd_size)
{
    const int my_size = (int)sizeof(quorstate_t);
    /* xs_version is accepted but not compared: a driver built for another
     * interface version still works while the layouts match. */
    PERL_UNUSED_ARG(xs_version);
    if (state_version != QUORSTATE_VERSION || state_size != my_size)
        croak("Quor/Quord internal version mismatch (Quor is v%d/s%d, Quord %s expected v%d/s%d) %s.\n",
              QUORSTATE_VERSION, my_size, name, state_version, state_size, quor_rebuild_advice);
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
    quorstate_t *state;

    /* Never freed: drivers keep its address for the life of the process. */
    Newxz(state, 1, quorstate_t);
    quors = state;
    state->verify_build = quor_verify_build;
    state->version = QUORSTATE_VERSION;
    state->size = (U16)sizeof(quorstate_t);
    state->xs_version = QUOR_XS_VERSION;
    sv_setiv(get_sv("Quor::_quorstate", GV_ADDMULTI), PTR2IV(state));

    /* The module goes through the same start-up as any driver, so the
     * published address is proved before anything relies on it. */
    quors = quor_driver_start(aTHX_ QUOR_SOURCE);

    quors->trace_stream = stderr;
    quors->debug = 0;

    /* Counted: the glob may lose this scalar (*Quor::neat_maxlen = \...),
     * and the record must never point at a freed one. */
    quors->neat_maxlen = SvREFCNT_inc_simple_NN(get_sv("Quor::neat_maxlen", GV_ADDMULTI));
    sv_setiv(quors->neat_maxlen, 400);

    quors->getcom = quorh_getcom;
    quors->clearcom = quorh_clearcom;
    quors->make_fdsv = quorh_make_fdsv;
    quors->event = quor_event;
    quors->store_attr = quor_store_attr;
    quors->fetch_attr = quor_fetch_attr;
    quors->get_fbav = quorh_get_fbav;
    quors->neatsvpv = neatsvpv;
    quors->sql_type_is_nonnumeric = quor_sql_type_is_nonnumeric;
    quors->hash = quor_hash;

    /* Overloading is a property of the referent's class in this perl, not
     * of the RV, so turning ROK off is all it takes to make copies inert. */
    last_handle = newRV_inc(&PL_sv_undef);
    SvROK_off(last_handle);

    largest_com_size = sizeof(quorh_stmt_t);

    for (const char *name : package_vars)
        (void)get_sv(name, GV_ADDMULTI);
}
