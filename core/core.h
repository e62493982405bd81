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

#define QUOR_VERSION "1.02"     /* compared as a string with $Quor::VERSION */
#define QUOR_SOURCE  "Quor"     /* source name of every registered sub */

/* The one state record; null until quor_state_init has run. */
extern quorstate_t *quors;

/* The last handle used: an RV whose referent slot holds the inner hash of the
 * last handle (or &PL_sv_undef), without a count, with SvROK kept off so that
 * a copy of it is never a live reference.  Readers turn ROK on only while
 * they read through it. */
extern SV *last_handle;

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

/* Slot `sql_type_name`: "VARCHAR" for QUOR_SQL_VARCHAR, null for a value
 * that is not a code of quor_sqltypes.h. */
const char *quor_sql_type_name(pTHX_ int sql_type);

/* Quor::constant and the SQL_* constants: returns its alias index. */
XSPROTO(XS_Quor_constant);

#endif /* QUOR_CORE_H */
