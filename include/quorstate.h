/*
 * quorstate.h - the process-wide state record, shared with drivers.
 *
 * The module builds one quorstate_t at bootstrap, never frees or moves it,
 * and publishes its address as the integer value of $Quor::_quorstate.
 * Drivers find it there and call the module only through its slots.
 *
 * Rules for this record, as for any binary interface:
 *   - fields are only ever added in the reserved space at the end, never
 *     reordered or resized; QUORSTATE_VERSION changes when the layout does;
 *   - every slot function takes the interpreter context first (pTHX_), as
 *     perl's own API does on this threaded build: call them as
 *     quors->neatsvpv(aTHX_ sv, 0).
 *
 * Include perl's headers and quorh_com.h before this file (quor_driver.h
 * does both).
 */
#ifndef QUORSTATE_H
#define QUORSTATE_H

#include <stdio.h>

#define QUORSTATE_VERSION 94   /* layout of quorstate_t */
#define QUOR_XS_VERSION   93   /* the driver interface; passed to verify_build, not compared */

typedef struct quorstate_st quorstate_t;

/* Slot types.  Who owns what comes back is said beside each. */
typedef void         (*quor_verify_build_t)(pTHX_ const char *name, int state_version, int state_size,
                                            int xs_version, int dr_size, int db_size, int st_size,
                                            int fd_size);                 /* dies on mismatch */
typedef char        *(*quor_neatsvpv_t)(pTHX_ SV *sv, STRLEN maxlen);     /* text lives until FREETMPS */
typedef quorh_com_t *(*quor_getcom_t)(pTHX_ SV *h);                       /* never null; dies */
typedef void         (*quor_clearcom_t)(pTHX_ quorh_com_t *com);
typedef SV          *(*quor_event_t)(pTHX_ SV *h, const char *type, SV *a1, SV *a2);
typedef int          (*quor_store_attr_t)(pTHX_ SV *h, SV *keysv, int quorkey, SV *valuesv);
typedef SV          *(*quor_fetch_attr_t)(pTHX_ SV *h, SV *keysv, int quorkey);
typedef AV          *(*quor_get_fbav_t)(pTHX_ quorh_stmt_t *stmt);
typedef SV          *(*quor_make_fdsv_t)(pTHX_ SV *sth, const char *imp_class, STRLEN imp_size,
                                         const char *fd_name);            /* one count, caller's */
typedef int          (*quor_sql_type_is_nonnumeric_t)(pTHX_ int sql_type);
typedef I32          (*quor_hash_t)(pTHX_ const char *key, long i);

struct quorstate_st {
    quor_verify_build_t verify_build;   /* always first: a driver of any version can call it */
    U16   version;                      /* QUORSTATE_VERSION */
    U16   size;                         /* sizeof(quorstate_t) */
    U16   xs_version;                   /* QUOR_XS_VERSION */
    U16   pad0;                         /* zero */
    I32   debug;                        /* module-wide trace level; raised per call by the dispatcher */
    U32   pad1;                         /* zero */
    FILE *trace_stream;                 /* every trace and dump line; stderr until a trace file opens */

    quor_neatsvpv_t   neatsvpv;         /* value formatter */
    quor_getcom_t     getcom;           /* handle -> record */
    quor_clearcom_t   clearcom;         /* clear a record (drivers: their field records) */
    quor_event_t      event;            /* raise an event to the handle's handlers */
    quor_store_attr_t store_attr;       /* attribute store */
    quor_fetch_attr_t fetch_attr;       /* attribute fetch */
    quor_get_fbav_t   get_fbav;         /* a statement's field buffer array; counts the row */
    quor_make_fdsv_t  make_fdsv;        /* make a field record under a statement */
    quor_sql_type_is_nonnumeric_t sql_type_is_nonnumeric; /* 0 for numeric SQL types, else 1 */
    quor_hash_t       hash;             /* string hash */
    void             *reserved_slot;    /* null; never read */
    SV               *neat_maxlen;      /* the first interpreter's $Quor::neat_maxlen; neatsvpv reads
                                           the calling interpreter's own: use neatsvpv, not this */
    U32               reserved[10];     /* zero; room for new slots */
};

#ifdef __cplusplus
static_assert(offsetof(quorstate_t, verify_build) == 0);
static_assert(offsetof(quorstate_t, version) == 8);
static_assert(offsetof(quorstate_t, size) == 10);
static_assert(offsetof(quorstate_t, xs_version) == 12);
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
static_assert(offsetof(quorstate_t, reserved_slot) == 112);
static_assert(offsetof(quorstate_t, neat_maxlen) == 120);
static_assert(offsetof(quorstate_t, reserved) == 128);
static_assert(sizeof(quorstate_t) == 168);
#endif

#endif /* QUORSTATE_H */
