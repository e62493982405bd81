/*
 * quorstate.h - the process-wide state record, shared with drivers.
 *
 * The module builds one quorstate_t at bootstrap, never frees or moves it,
 * and publishes its address as the integer value of $Quor::_quorstate.
 * Drivers find it there and call the module only through its slots.
 *
 * The record is the driver interface, versioned major.minor:
 *   - within a major version the record only grows: a new slot is appended
 *     at the end, the minor version goes up by one, and the
 *     QUORSTATE_SIZE_AT table below gains that minor's size.  Nothing that
 *     is already there moves, changes width, or changes its arguments;
 *   - any other change (a field moved or removed, a slot's arguments or
 *     meaning changed, a handle record in quorh_com.h changed) starts a new
 *     major version at minor 0, and every driver must be rebuilt;
 *   - a driver states the version and record size it was built with (see
 *     quor_driver_start).  The module accepts a driver of its own major
 *     version built for its minor version or an older one, since every slot
 *     that driver knows is still where it expects; it refuses a driver
 *     built for a newer minor version or another major version, naming
 *     both versions;
 *   - `size` is the record's size in this process: a slot exists when it
 *     lies wholly within it (QUOR_HAS_SLOT).  A driver built to run on
 *     older Quors (QUOR_DRIVER_MINOR in quor_driver.h) asks that before
 *     calling a slot newer than the minor version it declared.
 *
 * Ownership: the module owns the record and everything it points at; a
 * driver reads the fields and calls the slots, and writes nothing (debug
 * and trace_stream are the module's to change, through trace control).
 * Every slot takes the interpreter context first (pTHX_), as perl's own
 * API does on this threaded build: call them as
 * quors->neatsvpv(aTHX_ sv, 0).  Slots may die (croak) where said: call
 * them only where a Perl error may unwind the caller's frame.
 *
 * Include perl's headers and quorh_com.h before this file (quor_driver.h
 * does both).
 */
#ifndef QUORSTATE_H
#define QUORSTATE_H

#include <stdio.h>
#include <stddef.h>

#define QUOR_API_MAJOR 95   /* layout generation of this record and the handle records */
#define QUOR_API_MINOR 3    /* slots appended since the major version began */

typedef struct quorstate_st quorstate_t;
typedef struct quor_ops_st quor_ops_t;     /* quor_ops.h */

/*
 * Slot types.  Unless said otherwise a slot's arguments are borrowed for
 * the call only, and what it returns is borrowed too: a mortal or an SV
 * the handle keeps, valid until the caller's next FREETMPS.
 */

/* verify_build: the compatibility check every driver's start-up runs.
 * api_major, state_size, api_minor: what the driver was built with; then
 * the sizes of its dr, db, st and fd records.  Returns only when the driver
 * may run; otherwise dies with a message that names both versions and says
 * to rebuild.  Its arguments are fixed for every major version, so that a
 * driver of any version can be told why it is refused. */
typedef void         (*quor_verify_build_t)(pTHX_ const char *name, int api_major, int state_size,
                                            int api_minor, int dr_size, int db_size, int st_size,
                                            int fd_size);
/* neatsvpv: sv (may be null) formatted for a trace line, at most maxlen
 * characters (0: $Quor::neat_maxlen).  The text is a mortal's buffer. */
typedef char        *(*quor_neatsvpv_t)(pTHX_ SV *sv, STRLEN maxlen);
/* getcom: the record of handle h (outer or inner).  Never null; dies on a
 * value that is not a live handle.  The record lives as long as the handle. */
typedef quorh_com_t *(*quor_getcom_t)(pTHX_ SV *h);
/* clearcom: releases what a record holds and marks it cleared.  The module
 * clears dr, db and st records itself; a driver clears its field records
 * (make_fdsv) before it frees them. */
typedef void         (*quor_clearcom_t)(pTHX_ quorh_com_t *com);
/* event: runs h's handlers for `type` with a1 and a2 (either may be null);
 * the first true answer, or undef. */
typedef SV          *(*quor_event_t)(pTHX_ SV *h, const char *type, SV *a1, SV *a2);
/* store_attr: the base class's attribute store, for a driver's own STORE
 * to fall back on.  Non-zero when the attribute was stored; the handle keeps
 * a copy of valuesv.  quorkey is reserved: pass 0, the module ignores it. */
typedef int          (*quor_store_attr_t)(pTHX_ SV *h, SV *keysv, int quorkey, SV *valuesv);
/* fetch_attr: the base class's attribute fetch.  quorkey as above. */
typedef SV          *(*quor_fetch_attr_t)(pTHX_ SV *h, SV *keysv, int quorkey);
/* get_fbav: the statement's field buffer array, made on the first call
 * (NUM_OF_FIELDS must be set by then); each call counts one row.  The
 * record owns the array: fill its elements, never free or resize it. */
typedef AV          *(*quor_get_fbav_t)(pTHX_ quorh_stmt_t *stmt);
/* make_fdsv: a field record under statement sth, with imp_size bytes of
 * the driver's own after it; fd_name is at least 10 characters and ends
 * in "::fd".  Returns a new reference, one count owned by the caller, who
 * clears the record (clearcom) before dropping the last count. */
typedef SV          *(*quor_make_fdsv_t)(pTHX_ SV *sth, const char *imp_class, STRLEN imp_size,
                                         const char *fd_name);
/* sql_type_is_nonnumeric: 0 for the numeric codes of quor_sqltypes.h, 1
 * for every other value. */
typedef int          (*quor_sql_type_is_nonnumeric_t)(pTHX_ int sql_type);
/* hash: the module's string hash of a NUL-terminated key, the same in
 * every process and build.  i is ignored; pass 0. */
typedef I32          (*quor_hash_t)(pTHX_ const char *key, long i);
/* sql_type_name (95.1): the name of an SQL type code of quor_sqltypes.h
 * without its prefix ("VARCHAR"), or null for any other value.  A static
 * string. */
typedef const char  *(*quor_sql_type_name_t)(pTHX_ int sql_type);
/* trace_level (95.2): the trace level in force for the calling
 * interpreter: the module-wide `debug`, or higher while this interpreter
 * runs a call on a handle traced higher.  Never dies. */
typedef int          (*quor_trace_level_t)(pTHX);
/* register_ops (95.3): makes `ops` (quor_ops.h; the driver's, alive for
 * the process) the table of operations of ops->driver's dr, db and st
 * classes, publishes its block sizes as their imp_data_size and sets up
 * their companion data classes (Quord::Mine::db_mem...).  Call from the
 * driver's boot, after it has defined anything named by the classes.  Dies
 * on a table it cannot use (a newer QUOR_OPS_VERSION, a block smaller than
 * its record). */
typedef void         (*quor_register_ops_t)(pTHX_ const quor_ops_t *ops);
/* is_observed (95.3): whether the core watches calls on the handle: its
 * bound values are kept for ParamValues, its statements traced (SQL) or
 * timed (profiling, the slow-statement watch).  A one-call path that
 * binds or runs statements without the calls the core would see returns
 * QUOR_OP_SKIP for an observed handle. */
typedef int          (*quor_is_observed_t)(pTHX_ const quorh_com_t *com);
/* columns_changed (95.3): the statement's result columns changed after
 * it was first described (the engine prepared it again): sets
 * NUM_OF_FIELDS to nfields, drops what the core derived from the old
 * columns (NAME_lc, NAME_hash and the like) and resizes the field buffer
 * array in place, so columns bound by position stay bound.  The driver
 * stores the new NAME (and its other column attributes) itself. */
typedef void         (*quor_columns_changed_t)(pTHX_ quorh_stmt_t *stmt, I32 nfields);

struct quorstate_st {
    /* 95.0 */
    quor_verify_build_t verify_build;   /* first in every major version */
    U16   api_major;                    /* QUOR_API_MAJOR of the module */
    U16   size;                         /* sizeof(quorstate_t) of the module: which slots exist */
    U16   api_minor;                    /* QUOR_API_MINOR of the module */
    U16   pad0;                         /* zero */
    I32   debug;                        /* module-wide trace level; a handle's higher level, raised
                                           for the length of a call on it, is per interpreter and
                                           not here: trace_level gives both */
    U32   pad1;                         /* zero */
    FILE *trace_stream;                 /* where every trace and dump line goes: stderr until a
                                           trace file opens; read it afresh for each line, since
                                           trace control may close and replace it */

    quor_neatsvpv_t   neatsvpv;         /* value formatter */
    quor_getcom_t     getcom;           /* handle -> record */
    quor_clearcom_t   clearcom;         /* clear a record (drivers: their field records) */
    quor_event_t      event;            /* raise an event to the handle's handlers */
    quor_store_attr_t store_attr;       /* base attribute store */
    quor_fetch_attr_t fetch_attr;       /* base attribute fetch */
    quor_get_fbav_t   get_fbav;         /* a statement's field buffer array; counts the row */
    quor_make_fdsv_t  make_fdsv;        /* make a field record under a statement */
    quor_sql_type_is_nonnumeric_t sql_type_is_nonnumeric; /* 0 for numeric SQL types, else 1 */
    quor_hash_t       hash;             /* string hash */
    SV               *neat_maxlen;      /* the first interpreter's $Quor::neat_maxlen; neatsvpv reads
                                           the calling interpreter's own: use neatsvpv, not this */

    /* 95.1 */
    quor_sql_type_name_t sql_type_name; /* SQL type code -> name */

    /* 95.2 */
    quor_trace_level_t trace_level;     /* the calling interpreter's trace level */

    /* 95.3 */
    quor_register_ops_t    register_ops;    /* a driver's table of operations */
    quor_is_observed_t     is_observed;     /* whether the core watches a handle's calls */
    quor_columns_changed_t columns_changed; /* drop the core's column caches, resize fbav */

    /* New slots go here, each with its minor version, and a line in
     * QUORSTATE_SIZE_AT. */
};

/* The record's size at each minor version of this major version: where
 * the first slot of the next minor version begins. */
#define QUORSTATE_SIZE_95_0 ((int)offsetof(quorstate_t, sql_type_name))
#define QUORSTATE_SIZE_95_1 ((int)offsetof(quorstate_t, trace_level))
#define QUORSTATE_SIZE_95_2 ((int)offsetof(quorstate_t, register_ops))
#define QUORSTATE_SIZE_95_3 ((int)sizeof(quorstate_t))
#define QUORSTATE_SIZE_AT(minor) \
    ((minor) == 0 ? QUORSTATE_SIZE_95_0 : (minor) == 1 ? QUORSTATE_SIZE_95_1 : \
     (minor) == 2 ? QUORSTATE_SIZE_95_2 : (minor) == 3 ? QUORSTATE_SIZE_95_3 : -1)

/* True when the record at `state` has the slot: a driver built for an
 * older minor version than its headers asks this before calling a newer
 * slot. */
#define QUOR_HAS_SLOT(state, slot) \
    (offsetof(quorstate_t, slot) + sizeof(((quorstate_t *)0)->slot) <= (size_t)(state)->size)

/* True when the calling interpreter traces at `level` or above: a driver's
 * test before it writes a trace line.  The module-wide level answers
 * without a call when it is high enough; otherwise trace_level adds the
 * level a traced handle raised for this interpreter's current call.  On a
 * core older than 95.2 only the module-wide level is known. */
static inline int quor_tracing(pTHX_ const quorstate_t *state, int level)
{
    if (state->debug >= level)
        return 1;
    return QUOR_HAS_SLOT(state, trace_level) && state->trace_level(aTHX) >= level;
}

#ifdef __cplusplus
static_assert(offsetof(quorstate_t, verify_build) == 0);
static_assert(offsetof(quorstate_t, api_major) == 8);
static_assert(offsetof(quorstate_t, size) == 10);
static_assert(offsetof(quorstate_t, api_minor) == 12);
static_assert(offsetof(quorstate_t, debug) == 16);
static_assert(offsetof(quorstate_t, trace_stream) == 24);
static_assert(offsetof(quorstate_t, neatsvpv) == 32);
static_assert(offsetof(quorstate_t, getcom) == 40);
static_assert(offsetof(quorstate_t, clearcom) == 48);
static_assert(offsetof(quorstate_t, event) == 56);
static_assert(offsetof(quorstate_t, store_attr) == 64);
static_assert(offsetof(quorstate_t, fetch_attr) == 72);
static_assert(offsetof(quorstate_t, get_fbav) == 80);
static_assert(offsetof(quorstate_t, make_fdsv) == 88);
static_assert(offsetof(quorstate_t, sql_type_is_nonnumeric) == 96);
static_assert(offsetof(quorstate_t, hash) == 104);
static_assert(offsetof(quorstate_t, neat_maxlen) == 112);
static_assert(QUORSTATE_SIZE_95_0 == 120);
static_assert(offsetof(quorstate_t, sql_type_name) == 120);
static_assert(QUORSTATE_SIZE_95_1 == 128);
static_assert(offsetof(quorstate_t, trace_level) == 128);
static_assert(QUORSTATE_SIZE_95_2 == 136);
static_assert(offsetof(quorstate_t, register_ops) == 136);
static_assert(offsetof(quorstate_t, is_observed) == 144);
static_assert(offsetof(quorstate_t, columns_changed) == 152);
static_assert(QUORSTATE_SIZE_95_3 == 160);
static_assert(QUORSTATE_SIZE_AT(QUOR_API_MINOR) == (int)sizeof(quorstate_t),
              "QUORSTATE_SIZE_AT needs a line for the newest minor version");
#endif

#endif /* QUORSTATE_H */
