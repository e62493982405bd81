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
 * This header only gathers three others, by what they are:
 *   quor_abi.h   the binary interface: the records a driver's handle blocks
 *                begin with (quorh_com.h), the state record and its slots
 *                (quorstate.h), the table of operations (quor_ops.h),
 *                the SQL type codes (quor_sqltypes.h), the interface
 *                version; no code;
 *   quor_kit.h   the kit's helpers, static inline code compiled into the
 *                driver (errors, values, execute_array, statement text,
 *                the busy guard);
 *   quor_xs.h    the C++ templates that make a driver's XSUBs.
 * Each is safe to include inside extern "C" { }.  All come with this file
 * and are installed beside the module (auto/Quor/).  Quor::Install tells a
 * driver's Makefile.PL where.
 *
 * The driver contract (Quor::DriverGuide tells it at length):
 *   - a driver registers a table of operations (quor_ops.h) from its boot
 *     (quors->register_ops): its block sizes and the functions the
 *     dispatcher calls directly with the handle's record; what the table
 *     leaves out is found by name, as XSUBs or Perl subs of its classes;
 *   - each implementor class (Quord::Mine::dr, ::db, ::st) has as
 *     $imp_data_size the size of its handle block (the table sets it),
 *     at least its kind's record (quorh_drdb_t, quorh_stmt_t), or 0 for
 *     the module's default; the block starts with that record and the
 *     driver's fields follow;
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
 *
 * Beyond the contract, the kit: what every compiled driver would otherwise
 * write for itself, each in one place.  Helpers for records, errors,
 * Perl values, execute_array's attributes and statement text (quor_kit.h);
 * and, for a C++ driver (quor_xs.h), its boot (quor_declare_sizes, quor_define_xsubs), the checked
 * way from a handle to the driver's block (quorh_block_of), and the
 * methods every driver has as XSUBs made from the driver's own functions
 * (quor_define_db_methods, quor_define_st_methods: fetch and its kin,
 * rows, execute_array, FETCH, STORE, disconnect, DESTROY).
 */
#ifndef QUOR_DRIVER_H
#define QUOR_DRIVER_H

#include "quor_abi.h"
#include "quor_kit.h"
#include "quor_xs.h"

#endif /* QUOR_DRIVER_H */
