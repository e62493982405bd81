/*
 * core.h - what the module core offers the rest of the module.
 *
 * The core owns the bootstrap, the registration table, the state record and
 * its compatibility check, and the SQL type codes.  Every other folder
 * includes this header (it brings perl's headers and the shared records).
 */
#ifndef QUOR_CORE_H
#define QUOR_CORE_H

#define PERL_NO_GET_CONTEXT
#include "EXTERN.h"
#include "perl.h"
#include "XSUB.h"

#include "quor_driver.h"

/* For module-wide variables the dispatcher reads on every call: known to
 * be in this library, they are read directly, not through the GOT. */
#define QUOR_INTERNAL __attribute__((visibility("hidden")))

#define QUOR_VERSION "1.02"     /* compared as a string with $Quor::VERSION */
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
};

/* The slot of quor_cxt_t in every interpreter's PL_my_cxt_list; the same
 * in all of them, assigned by perl at the first boot. */
extern QUOR_INTERNAL int quor_cxt_index;

static inline quor_cxt_t *quor_cxt(pTHX)
{
    return (quor_cxt_t *)PL_my_cxt_list[quor_cxt_index];
}

#define last_handle (quor_cxt(aTHX)->lasth)

/* Gives a new thread's interpreter a context of its own; does nothing in
 * an interpreter that has one.  Called by Quor::CLONE. */
void quor_cxt_clone(pTHX);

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

/* Build and publish the state record; called once by boot_Quor after every
 * function is registered.  Dies as a driver's start-up would. */
void quor_state_init(pTHX);

/* Slot `verify_build`: dies with the interface or structure message. */
void quor_verify_build(pTHX_ const char *name, int api_major, int state_size, int api_minor,
                       int dr_size, int db_size, int st_size, int fd_size);

/* Slot `sql_type_is_nonnumeric`: 0 for the numeric SQL types of
 * quor_sqltypes.h, 1 for every other value. */
int quor_sql_type_is_nonnumeric(pTHX_ int sql_type);

/* Quor::_clone_context, run by Quor::CLONE in a new thread. */
XSPROTO(XS_Quor__clone_context);

/* Slot `sql_type_name`: "VARCHAR" for QUOR_SQL_VARCHAR, null for a value
 * that is not a code of quor_sqltypes.h. */
const char *quor_sql_type_name(pTHX_ int sql_type);

/* Quor::constant and the SQL_* constants: returns its alias index. */
XSPROTO(XS_Quor_constant);

#endif /* QUOR_CORE_H */
