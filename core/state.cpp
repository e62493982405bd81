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
    quorstate_t *state;

    /* Never freed: drivers keep its address for the life of the process. */
    Newxz(state, 1, quorstate_t);
    quors = state;
    state->verify_build = quor_verify_build;
    state->api_major = QUOR_API_MAJOR;
    state->size = (U16)sizeof(quorstate_t);
    state->api_minor = QUOR_API_MINOR;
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
    quors->sql_type_name = quor_sql_type_name;

    /* Overloading is a property of the referent's class in this perl, not
     * of the RV, so turning ROK off is all it takes to make copies inert. */
    last_handle = newRV_inc(&PL_sv_undef);
    SvROK_off(last_handle);

    largest_com_size = sizeof(quorh_stmt_t);

    for (const char *name : package_vars)
        (void)get_sv(name, GV_ADDMULTI);
}
