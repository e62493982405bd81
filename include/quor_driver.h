/*
 * quor_driver.h - everything a compiled Quor driver needs, and all it may use.
 *
 * A driver is a Perl extension built apart from Quor.  It includes this one
 * header, runs quor_driver_start() from its own boot function, and from then
 * on reaches the module only through the returned state record's slots:
 *
 *     static quorstate_t *quors;
 *     BOOT:  quors = quor_driver_start(aTHX_ "Quord::Mine");
 *     ...    quorh_com_t *com = quors->getcom(aTHX_ h);
 *
 * The records a driver's handle blocks begin with are in quorh_com.h, the
 * state record and its slot types in quorstate.h, the SQL type codes in
 * quor_sqltypes.h; all come with this file and are installed beside the
 * module (auto/Quor/).  Quor::Install tells a driver's Makefile.PL where.
 *
 * The driver contract (Quor::DriverGuide tells it at length):
 *   - each implementor class (Quord::Mine::dr, ::db, ::st) sets
 *     $imp_data_size to the size of its handle block, at least its kind's
 *     record (quorh_drdb_t, quorh_stmt_t), or 0 for the module's default;
 *     the block starts with that record and the driver's fields follow;
 *   - each implementor class has a companion data class named by it and
 *     "_mem" (Quord::Mine::db_mem), into which the block's scalar is
 *     blessed; its DESTROY, inherited from Quord::_mem::common, lets the
 *     driver release its part.  The handle builders (Quor::_new_drh,
 *     _new_dbh, _new_sth) set that inheritance up when the driver has not;
 *   - the driver sets QUORCF_IMPSET once its part of the block is ready and
 *     clears it when it has released that part; the module never touches
 *     the driver's fields;
 *   - Active (quorh_active_on/off only) is on while the handle holds
 *     something to finish: a database handle while connected, a statement
 *     while it has rows to hand out;
 *   - a method that fails records the error on its handle before it
 *     returns (Err, Errstr, State; Quor::set_err from Perl) and returns
 *     false or an empty list; the dispatcher then warns or dies as the
 *     handle's PrintError and RaiseError ask.  A method that succeeds leaves
 *     the error state alone: the dispatcher clears it before each call;
 *   - a statement's fetch sets NUM_OF_FIELDS before the first row and fills
 *     the array get_fbav returns, one call per row.
 *
 * Processes and threads: what the core guarantees, so that a driver needs
 * no checks of its own (no getpid, no thread ids):
 *   - A database or statement handle belongs to the process that made it.
 *     In a forked child the core never calls the driver for it: not its
 *     DESTROY (so nothing is rolled back, closed, finalized or sent on the
 *     parent's connection when the child drops or exits), and no method,
 *     which dies in the dispatcher instead ("made in process N").  The one
 *     exception: when the application sets UseAfterFork on the handle or
 *     an ancestor, the child's method calls do reach the driver; its
 *     DESTROY still never does there.  A driver handle holds no connection:
 *     it becomes the child's at its first use, so the child connects anew.
 *   - A handle copied into a new thread's interpreter is inert there: no
 *     method and no DESTROY ever reaches the driver for the copy, whose
 *     driver fields are raw copies of the parent's and are never to be
 *     read.  The core gives the copy's common record scalars of its own.
 *   - So a driver's DESTROY, and every method it implements, runs only in
 *     the process and interpreter that made the handle (or, under
 *     UseAfterFork, in a child that chose to share the connection).
 *   - What a driver keeps in globals must be process-wide and hold no perl
 *     value: the state record's address is fine (one per process); a stash,
 *     SV or cached handle is one interpreter's.  Compare classes with
 *     quorh_of_class, and forget a cached driver handle in CLONE
 *     (sub CLONE { undef $drh }), so that each thread makes its own.
 */
#ifndef QUOR_DRIVER_H
#define QUOR_DRIVER_H

#ifndef PERL_REVISION
#  ifndef PERL_NO_GET_CONTEXT
#    define PERL_NO_GET_CONTEXT
#  endif
#  include "EXTERN.h"
#  include "perl.h"
#  include "XSUB.h"
#endif

#include "quorh_com.h"
#include "quorstate.h"
#include "quor_sqltypes.h"

/*
 * QUOR_DRIVER_MINOR: the minor version of the interface this driver needs,
 * these headers' own unless defined before this file is included.  A
 * driver that should also run on older Quors of the same major version
 * defines it to the oldest minor version it supports, and asks
 * QUOR_HAS_SLOT(quors, slot) before calling any slot newer than that.
 */
#ifndef QUOR_DRIVER_MINOR
#  define QUOR_DRIVER_MINOR QUOR_API_MINOR
#endif
#if QUOR_DRIVER_MINOR < 0 || QUOR_DRIVER_MINOR > QUOR_API_MINOR
#  error "QUOR_DRIVER_MINOR must be a minor version these headers know"
#endif

/* The sizes this driver was compiled with, in verify_build's order. */
#define QUOR_DR_SIZE ((int)sizeof(quorh_drdb_t))
#define QUOR_DB_SIZE ((int)sizeof(quorh_drdb_t))
#define QUOR_ST_SIZE ((int)sizeof(quorh_stmt_t))
#define QUOR_FD_SIZE ((int)sizeof(quorh_fd_t))

/*
 * quor_driver_start: the start-up sequence of every compiled driver.
 * Finds the state record through $Quor::_quorstate (perl warns if it had to
 * create the variable: Quor was not loaded) and has the module check the
 * interface version and record sizes this driver was built with.  Dies,
 * stopping the driver's boot, when Quor is not loaded or refuses the
 * driver; the message then names both versions and says to rebuild.
 */
static inline quorstate_t *quor_driver_start(pTHX_ const char *name)
{
    SV *addr = get_sv("Quor::_quorstate", GV_ADDWARN);
    quorstate_t *state = INT2PTR(quorstate_t *, SvIV(addr));
    if (!state)
        croak("Unable to get Quor state. Quor not loaded.");
    state->verify_build(aTHX_ name, QUOR_API_MAJOR, QUORSTATE_SIZE_AT(QUOR_DRIVER_MINOR),
                        QUOR_DRIVER_MINOR, QUOR_DR_SIZE, QUOR_DB_SIZE, QUOR_ST_SIZE, QUOR_FD_SIZE);
    return state;
}

/*
 * quorh_of_class: whether a record's implementor class is `name`, for a
 * driver that checks it is given a handle of its own before it reads its
 * fields.  Compares names: a stash is one interpreter's, so a stash
 * pointer kept in a driver's global from boot would be wrong in every
 * thread but one.
 */
static inline bool quorh_of_class(const quorh_com_t *com, const char *name)
{
    HV *stash = com->imp_stash;
    const char *have = stash ? HvNAME_get(stash) : NULL;
    return have && strcmp(have, name) == 0;
}

/*
 * quorh_row_ref: what a driver's fetch returns for the field buffer array
 * `av` of this row.  One read-only reference per statement, kept in *slot
 * (a counted SV of the driver's block, which releases it when the
 * statement goes), is handed out for every row and made anew only when the
 * array itself changed; the caller gets it as a mortal.  Read-only because
 * every fetch hands out the same one: no caller may point it elsewhere.
 */
static inline SV *quorh_row_ref(pTHX_ SV **slot, AV *av)
{
    if (!*slot || !SvROK(*slot) || SvRV(*slot) != (SV *)av) {
        SV *old = *slot;
        *slot = newRV_inc((SV *)av);
        SvREADONLY_on(*slot);
        SvREFCNT_dec(old);
    }
    return sv_2mortal(SvREFCNT_inc_simple_NN(*slot));
}

#endif /* QUOR_DRIVER_H */
