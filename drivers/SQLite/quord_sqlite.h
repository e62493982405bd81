/*
 * quord_sqlite.h - shared by the files of Quord::SQLite, the driver over
 * Debian's libsqlite3.
 *
 * The files, one per concern, the shape every compiled driver under
 * drivers/ follows:
 *   SQLite.cpp        boot and start-up: the state record, the table of
 *                     operations, the registration of every file's functions
 *   SQLite_dr.cpp     driver handle: opening connections, the connection
 *                     record shared by a database handle and its statements
 *   SQLite_db.cpp     database handle: attributes, transactions, disconnect
 *   SQLite_st.cpp     statement handle: prepare, bind, execute, fetch
 *   SQLite_types.cpp  type mapping both ways, and errors: the one table from
 *                     SQLite result codes to SQLSTATEs and the one function
 *                     that records an error on a handle
 *   SQLite_fast.cpp   the per-connection cache of engine statements, the
 *                     one-call database handle methods (do, selectrow_*,
 *                     selectall_arrayref, selectcol_arrayref) and the
 *                     library's run-time tuning at boot
 *
 * Nothing here has a destructor: perl's croak unwinds with longjmp, so every
 * structure is plain and released explicitly (DESTROY, disconnect).
 */
#ifndef QUORD_SQLITE_H
#define QUORD_SQLITE_H

#define PERL_NO_GET_CONTEXT
#include "quor_driver.h"

#include <sqlite3.h>

namespace qsl {

/* The state record, found at boot. */
extern quorstate_t *quors;

struct imp_sth_t;

/* One engine statement kept for reuse, reset and with its bindings
 * cleared; its key is its own text (sqlite3_sql). */
struct cached_stmt_t {
    sqlite3_stmt *stmt;
    STRLEN        len;        /* strlen(sqlite3_sql(stmt)) */
};

/* Engine statements a connection keeps: few, as an application repeats
 * few texts at once, and each holds its compiled program's memory. */
#define QSL_CACHE_SLOTS 16

/*
 * conn_t: one SQLite connection, shared by its database handle and every
 * statement prepared on it, each of which holds one count.  The handles'
 * own records cannot be relied on for this: during global destruction
 * perl frees objects in any order, so a statement may outlive its database
 * handle's record.  The connection outlives them all and is freed by the
 * last count (conn_unref).
 */
struct conn_t {
    sqlite3   *db;            /* null once disconnected: nothing may use the connection then */
    I32        refs;          /* the database handle and each live statement */
    bool       autocommit;    /* the AutoCommit attribute (not SQLite's own state) */
    bool       dirty;         /* a statement that writes ran in the open transaction */
    bool       txn_lost;      /* SQLite rolled back an open transaction by itself after an
                                 error: nothing runs until the application rolls back */
    int        busy_timeout;  /* milliseconds, as last given to sqlite3_busy_timeout */
    /* Stopping a running statement (see progress() in SQLite_dr.cpp). */
    int        timeout;       /* sqlite_timeout: milliseconds one step may run; 0: no limit */
    double     deadline;      /* monotonic seconds when the running step must stop; 0: none */
    bool       interrupted;   /* sqlite_interrupt was called while a step ran */
    bool       progress_on;   /* progress() is installed (conn_watch) */
    quor_guard_t guard;       /* the kit's busy guard: signal handlers run inside a step
                                 through it, the connection then takes nothing but
                                 sqlite_interrupt, and a die or a disconnect they give is
                                 carried out once SQLite has returned */
    sqlite3_stmt **doomed;    /* owned array: statements whose handles went while signal
                                 handlers ran, finalized once the step has returned */
    int        n_doomed;
    imp_sth_t *stmts;         /* live statements, linked through imp_sth_t::next/prev */
    U32        schema_gen;    /* counts statements run that change the schema */
    bool       cache_off;     /* sqlite_statement_cache set false: nothing is kept */
    int        cached;        /* entries used in cache[], oldest first */
    cached_stmt_t cache[QSL_CACHE_SLOTS];
    SV       **holders;       /* owned: the bound text of the one-call methods, reused */
    int        nholders;
    struct callbacks_t *hooks;/* owned: the Perl hooks and handlers (SQLite_func.cpp), or null */
};

/* Driver handle block: the record and nothing of our own. */
struct imp_drh_t {
    quorh_drdb_t rec;         /* MUST BE FIRST: the core's record */
};

/* Database handle block. */
struct imp_dbh_t {
    quorh_drdb_t rec;         /* MUST BE FIRST */
    conn_t      *conn;        /* counted; null until the connection opens */
};

/* Statement handle block. */
struct imp_sth_t {
    quorh_stmt_t  rec;        /* MUST BE FIRST */
    conn_t       *conn;       /* counted from prepare to DESTROY */
    sqlite3_stmt *stmt;       /* owned; finalized by DESTROY; null before prepare */
    imp_sth_t    *prev, *next;/* in conn->stmts while stmt is set */
    SV           *row_rv;     /* counted read-only reference to fbav, returned by every fetch */
    int           nparams;    /* SQLite's parameter count, which sizes bound and texts: never
                                 NUM_OF_PARAMS, which a driver written to the record may change */
    U8           *bound;      /* nparams flags: parameter given through bind_param */
    SV          **texts;      /* nparams scalars, each owned (or null): the bytes SQLite
                                 reads for a text or blob parameter, bound SQLITE_STATIC */
    U32           runs;       /* executes begun: tells whether perl code run while reading
                                 bind values ran the statement itself */
    IV            rows;       /* rows changed by the last execute; -1 for a result set */
    IV            fetched;    /* rows handed out since the last execute */
    bool          executed;   /* executed since prepare: fetch has something to say */
    bool          stepped;    /* stepped since the last sqlite3_reset */
    bool          pending;    /* execute's step produced a row that no fetch has taken yet */
    bool          all_bound;  /* every parameter has a value */
    bool          txn_exempt; /* BEGIN, COMMIT, VACUUM...: never preceded by the implicit BEGIN */
    bool          rolls_back; /* ROLLBACK: acknowledges a transaction SQLite rolled back */
    int           reprepared; /* SQLite's re-prepare count when the columns were last described */
    bool          readonly;   /* sqlite3_stmt_readonly */
    bool          changes_schema; /* CREATE, DROP, ALTER...: see kind_of_statement() */
    U32           schema_gen; /* conn->schema_gen when prepared: stale statements are not cached */
};

/* The block of a handle given to a method (quorh_block_of checks it is
 * one of ours and large enough). */
static inline imp_dbh_t *dbh_of(pTHX_ SV *h)
{
    return quorh_block_of<imp_dbh_t>(aTHX_ quors, h, "Quord::SQLite::db", QUORT_DB);
}

static inline imp_sth_t *sth_of(pTHX_ SV *h)
{
    return quorh_block_of<imp_sth_t>(aTHX_ quors, h, "Quord::SQLite::st", QUORT_ST);
}

/* Trace lines of this driver, written at the given level and above. */
#define QSL_TRACING(level) quor_tracing(aTHX_ quors, (level))
#define QSL_TRACE(...) fprintf(quors->trace_stream, __VA_ARGS__)

/* --- SQLite_dr.cpp ---------------------------------------------------- */

/* Opens the connection of a new database handle; false with the error
 * recorded on it when SQLite refuses. */
bool conn_open(pTHX_ imp_dbh_t *dbh, SV *filename);
void conn_ref(conn_t *conn);
/* Drops one count; the last one closes the connection (if still open) and
 * frees the record. */
void conn_unref(conn_t *conn);
/* Runs one fixed statement (BEGIN, COMMIT, ROLLBACK) on an open connection.
 * On failure records the error on `com` (when given) and returns false. */
bool conn_exec(pTHX_ conn_t *conn, quorh_com_t *com, const char *sql);
/* After SQLite failed a step or an exec begun with `was_in_txn` (SQLite's
 * transaction state before it): notes a transaction SQLite rolled back by
 * itself, whose work is gone (conn_t::txn_lost). */
void conn_note_failure(conn_t *conn, bool was_in_txn);
/* With a lost transaction, records why nothing may run and returns false. */
bool conn_check_lost(pTHX_ conn_t *conn, quorh_com_t *com);
/* Before each step: starts the step's time limit and forgets an earlier
 * interrupt. */
void conn_arm(conn_t *conn);
/* Before the first step of a run: installs the progress handler while a
 * time limit, Perl callbacks or a perl signal handler need it, and only
 * then. */
void conn_watch(pTHX_ conn_t *conn);
/* After each step: finalizes the statements of handles that went while
 * signal handlers ran inside it. */
void conn_stepped(conn_t *conn);
/* Finalizes a statement now, or after the running step when signal
 * handlers run inside it. */
void conn_finalize(conn_t *conn, sqlite3_stmt *stmt);
/* After a step SQLite interrupted: records why on `com` (disconnected, when
 * a signal handler asked for that inside the step, which is carried out
 * now) and, when a signal handler died inside the step, dies with its
 * error.  The caller's last use of the connection. */
void conn_interrupted(pTHX_ conn_t *conn, quorh_com_t *com);
/* False with the reason recorded while signal handlers run inside one of
 * the connection's steps. */
bool conn_callable(pTHX_ conn_t *conn, quorh_com_t *com);
/* disconnect's and DESTROY's close: at once, or, while signal handlers
 * run inside a step, the step interrupted and the close carried out when
 * it has returned (conn_interrupted). */
void conn_close_or_defer(pTHX_ conn_t *conn, bool warn_rollback);
/* Carries out a close that Perl code inside a library call other than a
 * step (a prepare's authorizer, an exec's hooks, a backup's progress)
 * asked for, once that call has returned: true when it closed, with the
 * 08003 error recorded on `com` (or nowhere, when null). */
bool conn_close_deferred(pTHX_ conn_t *conn, quorh_com_t *com);
/* Ends the connection: resets its statements (which stay safe to destroy),
 * rolls back an open transaction (warning first when `warn_rollback` and
 * it wrote something) and closes.  Leaves conn->db null. */
void conn_close(pTHX_ conn_t *conn, bool warn_rollback);

void boot_dr(pTHX);

/* --- SQLite_db.cpp ---------------------------------------------------- */

/* The table's operations of the database handle (SQLite.cpp registers
 * them). */
SV *db_fetch(pTHX_ quorh_com_t *com, SV *h, const char *key, STRLEN len);
int db_store(pTHX_ quorh_com_t *com, SV *h, const char *key, STRLEN len, SV *value);
template <bool commit>
int db_end_txn(pTHX_ quorh_drdb_t *dbh);
int db_disconnect(pTHX_ quorh_drdb_t *dbh);
void db_release(pTHX_ quorh_com_t *com);

void boot_db(pTHX);

/* --- SQLite_st.cpp ---------------------------------------------------- */

/* Puts a statement back to its start, keeping its bindings; the statement
 * goes inactive.  Safe on any statement, prepared or not. */
void st_reset(pTHX_ imp_sth_t *st);

/* Runs a bound engine statement once (see SQLite_st.cpp). */
int run_once(pTHX_ conn_t *conn, quorh_com_t *com, sqlite3_stmt *stmt, bool txn_exempt, bool rolls_back,
             bool schema, IV *rows, bool *interrupted);

/* execute's work: binds the `nvalues` values at PL_stack_base[first...]
 * (none: the values bind_param gave) and runs the statement.  Returns
 * SQLITE_ROW (the statement is Active, a row waits), SQLITE_DONE with
 * *rows, or 0 with the error recorded. */
int st_execute(pTHX_ imp_sth_t *st, SSize_t first, int nvalues, IV *rows);

/* What a text's first word says of it: whether it must not be preceded by
 * the implicit BEGIN, is a ROLLBACK, changes the schema. */
struct stmt_kind {
    bool txn_exempt, rolls_back, changes_schema;
};
stmt_kind kind_of_statement(const char *sql);

/* The offset of the first byte after a NUL that SQLite would not read
 * (other than NULs and white space), or -1. */
SSize_t ignored_after_nul(const char *sql, STRLEN len);

/* The table's operations of the statement handle. */
int st_prepare(pTHX_ quorh_stmt_t *st, SV *statement, SV *attr);
int st_execute_op(pTHX_ quorh_stmt_t *st, SSize_t first, I32 nvalues, IV *rows);
int st_next_row(pTHX_ quorh_stmt_t *st);
AV *st_fill_row(pTHX_ quorh_stmt_t *st);
IV st_rows(pTHX_ quorh_stmt_t *st);
int st_finish(pTHX_ quorh_stmt_t *st);
void st_release(pTHX_ quorh_com_t *com);
I32 st_bind_param(pTHX_ quorh_com_t *com, SSize_t ax, I32 items, U8 gimme);
I32 st_fetchall_arrayref(pTHX_ quorh_com_t *com, SSize_t ax, I32 items, U8 gimme);
/* execute_array's work (quor_op_execute_array). */
SSize_t run_tuples(pTHX_ imp_sth_t *st, I32 ax, int ncols, AV *status);

/* --- SQLite_func.cpp -------------------------------------------------- */

/* Calls `code` (arguments pushed after the caller's PUSHMARK) through the
 * kit's guard on `conn`, `also` (or null) marked busy too, under G_EVAL:
 * a die is left in ERRSV for the caller to report, not kept for
 * quor_guard_throw.  call_sv's count. */
I32 call_guarded(pTHX_ conn_t *conn, conn_t *also, SV *code, I32 flags);

/* The Perl progress handler, if one is set, called from the driver's own
 * progress handler: true when it asks to stop the statement (or died, its
 * error kept to be thrown once SQLite has returned). */
bool user_progress(pTHX_ conn_t *conn);
/* Removes the connection's Perl hooks from SQLite and frees them. */
void callbacks_clear(pTHX_ conn_t *conn);

/* SQLite's numbers as constants of package Quord::SQLite. */
struct qsl_const_t {
    const char *name;
    IV          value;
};
void define_constants(pTHX_ const qsl_const_t *constants, size_t n);

void boot_func(pTHX);

/* --- SQLite_io.cpp ---------------------------------------------------- */

/* The open connection of a database handle that may be used now, or null
 * with the reason recorded (disconnected, or busy: conn_callable). */
conn_t *usable_conn(pTHX_ imp_dbh_t *dbh);

void boot_io(pTHX);

/* --- SQLite_fast.cpp -------------------------------------------------- */

/* The engine statement for one statement text: the connection's cached one
 * when it has it, else newly prepared.  Null with the error recorded on
 * `com` when the text is too long, goes on after a NUL, SQLite refuses it,
 * it is empty, or it holds more than one statement.  The caller owns the
 * result until release_stmt. */
sqlite3_stmt *prepare_stmt(pTHX_ conn_t *conn, quorh_com_t *com, const char *sql, STRLEN len);

/* Gives an engine statement back: kept in the connection's cache when that
 * is on, the connection open and the schema unchanged since `gen` (the
 * connection's schema_gen when the statement was prepared), else
 * finalized (conn_finalize). */
void release_stmt(conn_t *conn, sqlite3_stmt *stmt, U32 gen);

/* Finalizes every cached statement and frees the buffers of the one-call
 * methods (disconnect, the cache switched off). */
void cache_clear(conn_t *conn);

/* A statement that changes the schema ran: nothing compiled before is
 * handed out again. */
void schema_changed(conn_t *conn);

/* The current row of `stmt` as a new array of exactly `width` elements:
 * column cols[j] (or j, with no cols; -1 for undef) in element j. */
AV *row_new(pTHX_ sqlite3_stmt *stmt, SSize_t width, const int *cols, bool chop);

/* The table's one-call operations of the database handle. */
I32 db_do(pTHX_ quorh_com_t *com, SSize_t ax, I32 items, U8 gimme);
extern const quor_op_call_t db_selectrow_array, db_selectrow_arrayref, db_selectall_arrayref,
    db_selectcol_arrayref;

void boot_fast(pTHX);

/* --- SQLite_types.cpp ------------------------------------------------- */

/* The SQL type code (Quor::SQL_*) for a declared column type; `known` is
 * false when there is no declared type (an expression). */
IV sql_type_of_decl(const char *decltype_, bool *known);

/* Adds the driver's SQL functions (quord_sql_type) to a new connection. */
int register_functions(sqlite3 *db);

/* A bind value read once, its get-magic and overloading run: a scalar
 * that binding reads without calling any perl code (the value itself when
 * it is plain already, else a mortal copy).  Callers read every value this
 * way before they check that the statement is still usable, so that code
 * run while reading cannot finalize or disconnect it under the bind. */
SV *settled(pTHX_ SV *value);

/* Binds a Perl value to parameter `i` (1-based) of `stmt`: undef as NULL,
 * then by SQL type code when `sql_type` is not QSL_NO_TYPE, else by the
 * value's own type: a number made as an integer as INTEGER, as a floating
 * value as REAL, anything else as UTF-8 TEXT.  Returns SQLite's result
 * code.  The value is one the core settled (plain): no perl code runs.
 *
 * Text and blobs are copied into `*holder` (made on first use, owned by
 * the statement) and bound SQLITE_STATIC: SQLite reads them there for as
 * long as the binding lasts, which ends only when the parameter is bound
 * again, and that always goes through here; the holder's buffer is reused,
 * so no bind allocates once it is large enough.  A statement that is
 * running (re-entered by perl code that reading the value ran) is refused
 * with QSL_BIND_RUNNING and its holders left as they are. */
#define QSL_NO_TYPE 0x7fffffff
#define QSL_BIND_RUNNING (-1)   /* refused before SQLite was asked: the statement is running */
#define QSL_BIND_NOT_INTEGER (-2) /* an integer SQL type given a value that is not an integer in range */
int bind_value(pTHX_ sqlite3_stmt *stmt, int i, SV *value, IV sql_type, SV **holder);

/* Writes column `i` of the current row into the existing scalar `sv` (no
 * set-magic, like every row copy of the core); `chop` strips trailing
 * blanks from text. */
void column_into(pTHX_ sqlite3_stmt *stmt, int i, SV *sv, bool chop);

/* Column `i` of the current row as a new scalar (one count, the caller's). */
SV *column_new(pTHX_ sqlite3_stmt *stmt, int i, bool chop);

/* The same for any SQLite value (a function's argument, say). */
SV *value_new(pTHX_ sqlite3_value *v, bool chop);

/* Errors the driver itself detects.  Each is reported with a SQLite result
 * code and a message; the SQLSTATE comes from the same table as SQLite's
 * own errors (the message's words choose the row). */
enum driver_error {
    ERR_DISCONNECTED,       /* the connection was closed by disconnect */
    ERR_NOT_PREPARED,       /* statement handle with no statement */
    ERR_NOT_EXECUTED,       /* fetch before execute */
    ERR_NO_RESULT_SET,      /* fetch on a statement without columns */
    ERR_BIND_COUNT,         /* execute given the wrong number of values */
    ERR_UNBOUND,            /* execute() with parameters never given a value */
    ERR_BAD_PARAM,          /* bind_param with a parameter that does not exist */
    ERR_EMPTY,              /* prepare of a text with no statement */
    ERR_MORE_THAN_ONE,      /* prepare of several statements */
    ERR_RUNNING,            /* a bind while the statement runs (QSL_BIND_RUNNING) */
    ERR_TXN_LOST,           /* SQLite rolled the open transaction back by itself */
    ERR_NUL,                /* statement text going on after a NUL */
    ERR_NOT_INTEGER,        /* QSL_BIND_NOT_INTEGER */
    ERR_TIMEOUT,            /* a step stopped by sqlite_timeout */
    ERR_INTERRUPTED,        /* a step stopped by sqlite_interrupt or a signal handler's die */
    ERR_IN_SIGNALS,         /* the connection used by a signal handler inside a step */
};

/* The one place an error is recorded on a handle: the handle's Err (a
 * SQLite primary result code), Errstr (the message) and State (five
 * characters: `sqlstate` when the caller knows it, else from SQLite's
 * table).  Statements share their database handle's
 * scalars, so the error reads the same through both; the dispatcher
 * reports it when the method returns. */
void record_error(pTHX_ quorh_com_t *com, int rc, const char *msg, STRLEN len, const char *sqlstate = nullptr);

/* SQLite's error: rc with the connection's message (sqlite3_errmsg), or
 * SQLite's text for rc when there is no connection. */
void record_sqlite_error(pTHX_ quorh_com_t *com, sqlite3 *db, int rc);

/* One of the driver's own errors; `detail` (may be null) is appended. */
void record_driver_error(pTHX_ quorh_com_t *com, driver_error which, const char *detail);

/* A bind_value that failed with `rc` (SQLite's code or a QSL_BIND_*). */
void record_bind_error(pTHX_ quorh_com_t *com, sqlite3 *db, int rc);

/* The SQLSTATE for a result code and message (exposed for the tests). */
const char *sqlstate_for(int rc, const char *msg);

void boot_types(pTHX);

/* --- stepping, for SQLite_st.cpp and SQLite_fast.cpp ------------------ */

/* One step of `stmt` on the connection (`db` is conn->db, which the
 * caller has at hand), inside its time limit and with what signal
 * handlers left to finalize done after: SQLITE_ROW, SQLITE_DONE, or
 * SQLite's error, recorded on `com`, with a transaction SQLite rolled
 * back because of it noted (conn_note_failure).  Inline, as a fetch's
 * every row goes through here; `conn` by reference so that a statement's
 * caller reads st->conn afresh after each call, as it would written out,
 * rather than keep it in one more saved register. */
static inline int conn_step(pTHX_ conn_t *const &conn, sqlite3 *db, quorh_com_t *com, sqlite3_stmt *stmt)
{
    const bool was_in_txn = !sqlite3_get_autocommit(db);
    conn_arm(conn);
    const int rc = sqlite3_step(stmt);
    conn_stepped(conn);
    if (conn->guard.close_wanted && (rc == SQLITE_ROW || rc == SQLITE_DONE))
        /* Perl code inside the step (a hook) disconnected after SQLite's
         * last look at its interrupt flag: the step still fails as
         * interrupted, and conn_interrupted carries the close out. */
        return SQLITE_INTERRUPT;
    if (rc == SQLITE_ROW)
        return rc;
    if (rc != SQLITE_DONE) {
        record_sqlite_error(aTHX_ com, db, rc);
        conn_note_failure(conn, was_in_txn);
    }
    return rc;
}

} // namespace qsl

#endif /* QUORD_SQLITE_H */
