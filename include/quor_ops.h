/*
 * quor_ops.h - a compiled driver's table of operations.
 *
 * A driver fills one quor_ops_t (a static const of its own, which lives as
 * long as the process) and hands it to the state record's register_ops
 * slot from its boot.  From then on the dispatcher calls the operations
 * directly, with the handle's record it has already resolved: no method
 * lookup, no second record lookup, no class check, no Perl sub between the
 * dispatcher and the driver.  Every operation is optional:
 *   - an operation left null is looked up by name as before (the driver's
 *     own XSUB or Perl sub of that name, else the base class's method);
 *   - an operation that answers QUOR_OP_SKIP ("not here") hands the call
 *     to that same method, with the arguments untouched.
 * So a driver may move to the table one operation at a time, and a driver
 * that registers XSUBs by name (quor_define_xsubs) keeps working.
 *
 * The table grows like the state record: members are only appended, each
 * group with the QUOR_OPS_VERSION that added it; `size` is the table's
 * size as the driver was built, so the core reads no member a driver's
 * table does not have.
 *
 * Ownership: the table, its strings and its functions are the driver's
 * and must outlive every handle (a static in the driver's library).  The
 * records passed in are the handles' own, alive for the call; an
 * operation casts them to its block (imp_sth_t, say), whose first member
 * is that record.  The core only calls an operation for a handle of the
 * driver's own classes and kind, made with the block size the table
 * declares: the operation needs no check of its own.
 *
 * Included by quor_driver.h, after perl's headers, quorh_com.h and
 * quorstate.h.
 */
#ifndef QUOR_OPS_H
#define QUOR_OPS_H

#define QUOR_OPS_VERSION 1

/* QUOR_OP_SKIP: what an operation answers for "not here": the dispatcher
 * then calls the method the class would find without the table. */
#define QUOR_OP_SKIP (-1)

/* What execute answers besides QUOR_OP_SKIP. */
#define QUOR_EXEC_FAILED 0      /* the error is recorded on the handle */
#define QUOR_EXEC_RESULT 1      /* a result set: rows to fetch (the statement Active when there are) */
#define QUOR_EXEC_DONE   2      /* ran; *rows holds the rows it changed */

/* call: the general shape, for operations whose arguments and results
 * vary (do, the select methods, connect).  The call's arguments are
 * PL_stack_base[ax] (the inner handle) to PL_stack_base[ax + items - 1],
 * already checked and settled by the dispatcher; the operation writes its
 * results from PL_stack_base[ax] on, as an XSUB writes ST(0)..., and
 * returns how many, or QUOR_OP_SKIP having changed nothing.  Perl code
 * it runs may move the stack: read PL_stack_base afresh after it. */
typedef I32  (*quor_op_call_t)(pTHX_ quorh_com_t *com, SSize_t ax, I32 items, U8 gimme);

/* prepare: readies the statement handle the core has just made under the
 * database handle (its Statement set) for `statement` (the settled text;
 * undef is possible).  `attr` is prepare's hash of attributes, or null.
 * 1 on success (QUORCF_IMPSET then set by the driver); 0 with the error
 * recorded on st, which the core then drops. */
typedef int  (*quor_op_prepare_t)(pTHX_ quorh_stmt_t *st, SV *statement, SV *attr);

/* execute: binds the `nvalues` settled values at PL_stack_base[first] on
 * (none: those bind_param gave) and runs the statement.  QUOR_EXEC_*, or
 * QUOR_OP_SKIP. */
typedef int  (*quor_op_execute_t)(pTHX_ quorh_stmt_t *st, SSize_t first, I32 nvalues, IV *rows);

/* next_row: to the next row: 1 there is one, 0 at the end (the statement
 * then inactive), -1 with the error recorded. */
typedef int  (*quor_op_next_row_t)(pTHX_ quorh_stmt_t *st);

/* fill_row: that row into the array the state record's get_fbav returns
 * (which counts it); returns the array. */
typedef AV  *(*quor_op_fill_row_t)(pTHX_ quorh_stmt_t *st);

/* rows: what $sth->rows answers. */
typedef IV   (*quor_op_rows_t)(pTHX_ quorh_stmt_t *st);

/* finish: 1, or 0 with the error recorded. */
typedef int  (*quor_op_finish_t)(pTHX_ quorh_stmt_t *st);

/* commit, rollback, disconnect: 1, or 0 with the error recorded.  After a
 * disconnect that answered 1 the core switches the handle's Active off. */
typedef int  (*quor_op_db_t)(pTHX_ quorh_drdb_t *dbh);

/* fetch: an attribute the driver answers itself (a mortal or an immortal),
 * or null for the core's own.  `h` is the inner handle. */
typedef SV  *(*quor_op_fetch_t)(pTHX_ quorh_com_t *com, SV *h, const char *key, STRLEN len);

/* store: 1 when the driver took the attribute, 0 to leave it to the core.
 * A failure that must not pass silently dies (STORE keeps the error state
 * out of the dispatcher's hands). */
typedef int  (*quor_op_store_t)(pTHX_ quorh_com_t *com, SV *h, const char *key, STRLEN len, SV *value);

/* release: lets go of everything the driver's part of the block holds.
 * Called once, from the handle's DESTROY, with QUORCF_IMPSET already
 * cleared (so nothing it runs can reach it twice), only when it was set;
 * the core switches Active off after it.  During global destruction other
 * handles may be gone: reach nothing through the parent's record. */
typedef void (*quor_op_release_t)(pTHX_ quorh_com_t *com);

struct quor_ops_st {
    /* 1 */
    U32 size;                   /* sizeof(quor_ops_t) as the driver was built */
    U32 version;                /* QUOR_OPS_VERSION as the driver was built */
    const char *driver;         /* "Quord::Mine": its classes are Quord::Mine::dr, ::db and ::st */
    const char *prefix;         /* "mine_": STORE refuses a key with it that store did not take; or null */
    STRLEN dr_size;             /* each class's block: sizeof the driver's struct, which begins */
    STRLEN db_size;             /*   with its kind's record; 0: the record alone.  Published as */
    STRLEN st_size;             /*   the classes' imp_data_size, read-only */
    STRLEN row_rv_offset;       /* where in the st block an SV * (zeroed, counted) keeps the one
                                   read-only reference every fetch hands out; 0: a new one per row */

    /* driver handle */
    quor_op_call_t     connect;         /* (drh, dsn, user, password, attr) */

    /* database handle */
    quor_op_prepare_t  prepare;
    quor_op_db_t       commit;
    quor_op_db_t       rollback;
    quor_op_db_t       disconnect;
    quor_op_fetch_t    db_fetch;
    quor_op_store_t    db_store;
    quor_op_release_t  db_release;
    quor_op_call_t     do_;                 /* (dbh, statement, attr, values...) */
    quor_op_call_t     selectrow_array;     /* the same arguments */
    quor_op_call_t     selectrow_arrayref;
    quor_op_call_t     selectall_arrayref;
    quor_op_call_t     selectcol_arrayref;

    /* statement handle */
    quor_op_execute_t  execute;
    quor_op_next_row_t next_row;    /* with fill_row: fetch, fetchrow_arrayref, fetchrow_array, fetchrow */
    quor_op_fill_row_t fill_row;
    quor_op_rows_t     rows;
    quor_op_finish_t   finish;
    quor_op_fetch_t    st_fetch;
    quor_op_store_t    st_store;
    quor_op_release_t  st_release;
    quor_op_call_t     bind_param;          /* (sth, param, value, type_or_attr) */
    quor_op_call_t     execute_array;       /* (sth, attr, columns...) */
    quor_op_call_t     fetchall_arrayref;   /* (sth, slice, max_rows) */

    /* New members go here, under the QUOR_OPS_VERSION that adds them. */
};

#ifdef __cplusplus
static_assert(offsetof(quor_ops_t, size) == 0);
static_assert(offsetof(quor_ops_t, driver) == 8);
static_assert(offsetof(quor_ops_t, connect) == 56);
static_assert(sizeof(quor_ops_t) == 56 + 24 * sizeof(void *),
              "quor_ops_t only grows: new members at the end, under a new QUOR_OPS_VERSION");
#endif

#endif /* QUOR_OPS_H */
