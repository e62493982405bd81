/*
 * base.h - the definitions every layer of the module builds on: perl's
 * headers and the records shared with drivers, the state record and the
 * per-interpreter context (both made by the bootstrap, boot/), the fork
 * generation, the SQL type codes, and the messages that name the
 * application's line.  Every other folder includes this header; it
 * includes nothing of the module's own.
 */
#ifndef QUOR_BASE_H
#define QUOR_BASE_H

#define PERL_NO_GET_CONTEXT
#include "EXTERN.h"
#include "perl.h"
#include "XSUB.h"

#include "quor_driver.h"

/* For module-wide variables the dispatcher reads on every call: known to
 * be in this library, they are read directly, not through the GOT. */
#define QUOR_INTERNAL __attribute__((visibility("hidden")))

/* MakeMaker passes the distribution's version to every compilation as
 * XS_VERSION; the bootstrap compares it as a string with $Quor::VERSION. */
#define QUOR_VERSION XS_VERSION
#define QUOR_SOURCE  "Quor"     /* source name of every registered sub */

/* The one state record; null until quor_state_init has run. */
extern QUOR_INTERNAL quorstate_t *quors;

/* What the core keeps per interpreter: everything that holds perl values.
 * Each interpreter that boots the module gets one; a thread's interpreter
 * gets a fresh one from Quor::CLONE (quor_cxt_clone), never the copy of its
 * parent's pointers that perl_clone leaves in PL_my_cxt_list. */
struct quor_cxt_t {
    PerlInterpreter *owner;     /* the interpreter this context was made for */
    /* The last handle used: an RV whose referent slot holds the inner hash
     * of the last handle (or &PL_sv_undef), without a count, with SvROK
     * kept off so that a copy of it is never a live reference.  Readers
     * turn ROK on only while they read through it. */
    SV *lasth;
    SV *neat_maxlen;            /* this interpreter's $Quor::neat_maxlen; counted */
    /* The level a call on a handle traced higher than the module raised
     * for its own length, 0 when none: kept here, not in the shared
     * record, so that it reaches only this interpreter's code. */
    I32 raised_debug;
    /* True while a HandleError callback runs in this interpreter: an error
     * inside it is reported the ordinary way, never handed to a callback
     * again.  Another thread's callback must not silence this one's. */
    bool in_handle_error;
    /* While Quor::_despatch_signals runs handlers: the warning hook they
     * would have had, which Quor::_hold_exit passes warnings on to.  Not
     * counted: the save stack keeps it for as long. */
    SV *outer_warnhook;
    I32 held_exit;              /* the status of an exit held meanwhile, or -1 */
    /* The statement builder (handles/build.cpp).  Quor.pm's tables of the
     * database handles' outer handles and of ChildHandles, counted, null
     * until Quor.pm hands them over; and the classes of the last database
     * class a statement was built under, counted, null before the first. */
    HV *outer_of;
    HV *children_of;
    HV *built_db_stash;         /* the database handle's implementor class */
    HV *built_st_stash;         /* its statement class */
    HV *built_mem_stash;        /* the statement class's companion class */
    bool built_bless;           /* that class has a DESTROY of its own (handles/build.cpp) */
    U32 built_generation;       /* the companion class's method generation then */
    HV *st_stash;               /* Quor::st */
    /* What Quor.pm's tables hold for the last database handle a statement
     * was built under, by the referent of its token, all counted: holding
     * the referent keeps its address from being reused by another. */
    SV *built_token;
    SV *built_outer;            /* its entry in the outer handles' table */
    AV *built_kids;             /* its ChildHandles */
};

/* The slot of quor_cxt_t in every interpreter's PL_my_cxt_list; the same
 * in all of them, assigned by perl at the first boot. */
extern QUOR_INTERNAL int quor_cxt_index;

static inline quor_cxt_t *quor_cxt(pTHX)
{
    return (quor_cxt_t *)PL_my_cxt_list[quor_cxt_index];
}

#define last_handle (quor_cxt(aTHX)->lasth)

/* The trace level the running interpreter's core code obeys: the
 * module-wide level, or the one the current call raised in this
 * interpreter. */
static inline int quor_trace_level(pTHX)
{
    const I32 raised = quor_cxt(aTHX)->raised_debug;
    return raised > quors->debug ? (int)raised : (int)quors->debug;
}

/* The process's fork generation: starts at 1 and changes in every child
 * a fork makes (a pthread_atfork handler), so that comparing it with a
 * record's birth_gen tells, without a system call, whether the record was
 * made in this process.  quor_pid is this process's id, kept with it. */
extern QUOR_INTERNAL U32 quor_fork_generation;
extern QUOR_INTERNAL U32 quor_pid;

/* True when the record was made by this process and this interpreter: the
 * only case in which the dispatcher lets a call reach its driver. */
static inline bool quorh_is_home(const quorh_com_t *com)
{
    return (com->birth_gen & QUORH_GEN_MASK) == quor_fork_generation;
}

/* Largest common record compiled in (the statement record): the block size
 * of a class that declares none is this plus 64. */
extern STRLEN largest_com_size;

/* Slot `sql_type_is_nonnumeric`: 0 for the numeric SQL types of
 * quor_sqltypes.h, 1 for every other value. */
int quor_sql_type_is_nonnumeric(pTHX_ int sql_type);

/* Slot `sql_type_name`: "VARCHAR" for QUOR_SQL_VARCHAR, null for a value
 * that is not a code of quor_sqltypes.h. */
const char *quor_sql_type_name(pTHX_ int sql_type);

/* Quor::constant and the SQL_* constants: returns its alias index. */
XSPROTO(XS_Quor_constant);

/* Where a message about the application's own call belongs: null when the
 * running statement is the application's (perl's own location is right),
 * else the statement of the nearest caller outside Quor and its drivers
 * (the classes listed in %Carp::Internal).  (caller.cpp) */
const COP *quor_caller_cop(pTHX);

/* Appends " at FILE line N.\n" for that caller to `msg` (unless it ends in
 * a newline or the running statement is the caller's); returns `msg`. */
SV *quor_at_caller(pTHX_ SV *msg);

/* croak, the message naming the application's line as above. */
[[noreturn]] void quor_croak_caller(pTHX_ const char *fmt, ...) __attribute__format__(__printf__, pTHX_1, pTHX_2);

#endif /* QUOR_BASE_H */
