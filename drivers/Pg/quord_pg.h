/*
 * quord_pg.h - shared by the files of Quord::Pg, the driver over libpq
 * (Debian's libpq-dev).
 *
 * The files, one per concern, as every compiled driver under drivers/:
 *   Pg.cpp        boot and start-up: the state record, the block sizes,
 *                 the registration of every file's functions
 *   Pg_dr.cpp     driver handle: connecting, the connection record shared
 *                 by a database handle and its statements, waiting for the
 *                 server, notices
 *   Pg_db.cpp     database handle: attributes, transactions, disconnect,
 *                 ping, quoting, COPY
 *   Pg_st.cpp     statement handle: placeholders, prepare, bind, execute,
 *                 fetch, streaming, execute_array, cancel
 *   Pg_types.cpp  values both ways, type codes, and errors: the one
 *                 function that records an error on a handle
 *   Pg_async.cpp  asynchronous queries: sent by do or execute, taken later
 *   Pg_json.cpp   json and jsonb as Perl data (pg_json), references as JSON
 *
 * Nothing here has a destructor: perl's croak unwinds with longjmp, so every
 * structure is plain and released explicitly (DESTROY, disconnect).
 */
#ifndef QUORD_PG_H
#define QUORD_PG_H

#define PERL_NO_GET_CONTEXT
#include "quor_driver.h"

#include <libpq-fe.h>

namespace qpg {

extern quorstate_t *quors;

struct imp_sth_t;

/*
 * conn_t: one server connection, shared by its database handle and every
 * statement prepared on it, each holding one count, so that a statement
 * outliving its database handle's record (global destruction frees in any
 * order) still finds a valid record.  Freed by the last count.
 */
struct conn_t {
    PGconn    *pg;            /* null once disconnected */
    PGcancel  *cancel;        /* made at connect: PQcancel needs no other state, so a
                                 signal handler may use it while a call waits */
    I32        refs;
    bool       autocommit;    /* the AutoCommit attribute */
    bool       lost;          /* the server went away: nothing is sent any more */
    bool       busy;          /* a query is in flight whose results nobody is reading
                                 (its reader died in a signal handler): drained first */
    bool       dirty;         /* a statement ran in the open transaction */
    U32        next_name;     /* server-side statement names: qpg_<n> */
    IV         timeout_ms;    /* pg_statement_timeout as last set; 0 none */
    imp_sth_t *stmts;         /* live prepared statements */
    imp_sth_t *streaming;     /* the statement whose rows are still arriving, or null */
    bool       release_wanted; /* a statement in stmts waits for its deferred release */
    quor_guard_t guard;       /* Perl code running inside a call on the connection (the kit's
                                 busy guard): what it may do, and a close it asked for */
    AV        *notices;       /* notices received and not yet delivered; owned */
    SV        *dealloc;       /* "DEALLOCATE ..." texts of destroyed statements, sent with
                                 the next statement; owned, or null */
    quorh_com_t *owner;       /* the database handle's record, which goes inactive when the
                                 connection is lost; null once that handle is released */
    UV         dropped;       /* notices beyond QPG_MAX_NOTICES since the last delivery */
    int        encoding;      /* the client encoding set at connect (UTF8) */
    int        copy_want;     /* the COPY result copy_start waits for, handed out once; 0 */
    bool       copying;       /* a pg_copy_in or pg_copy_out runs: other calls are refused */
    bool       cancelled;     /* $sth->cancel was called: execute_array stops */
    const char *refusal;      /* why the query that just ended counts as failed although the
                                 server ran it (a COPY, a change of client_encoding): the
                                 error record_result_error gives; static text, or null */
    U8         async;         /* an asynchronous query was sent and its result not yet taken:
                                 ASYNC_DO or ASYNC_ST; ASYNC_NONE otherwise */
    imp_sth_t *async_st;      /* the statement whose execute is pending (ASYNC_ST); no count:
                                 its release abandons the query (async_abandon) */
    SV        *async_sql;     /* the text of a pending do, for what its end tells (a COMMIT
                                 answered with ROLLBACK); owned, or null */
    HV        *user_kinds;    /* type oid -> kind, for types the server does not build in
                                 (Pg_array.cpp: arrays of them); owned, or null */
};

enum : U8 { ASYNC_NONE, ASYNC_DO, ASYNC_ST };

/* Why another call on the connection fails while an asynchronous query is pending. */
#define QPG_ASYNC_PENDING_MSG \
    "an asynchronous query is pending on this connection: take its result with pg_result first" \
    " (after pg_cancel, if it should stop)"

/* Notices kept for delivery at most; later ones are counted, not kept. */
#define QPG_MAX_NOTICES 1000

struct imp_drh_t {
    quorh_drdb_t rec;         /* MUST BE FIRST */
};

struct imp_dbh_t {
    quorh_drdb_t rec;         /* MUST BE FIRST */
    conn_t      *conn;        /* counted; null until connected */
};

/* How a column's text turns into a Perl value.  An array column's kind is
 * COL_ARRAY with its element's kind in COL_ELEMENT (Pg_array.cpp). */
enum col_kind : U8 { COL_TEXT, COL_INT, COL_FLOAT, COL_BOOL, COL_BYTEA, COL_EXACT, COL_JSON,
                     COL_ELEMENT = 0x0f, COL_ARRAY = 0x10, COL_ARRAY_CHOP = 0x20, COL_ARRAY_SEMI = 0x40 };

struct imp_sth_t {
    quorh_stmt_t rec;         /* MUST BE FIRST */
    conn_t      *conn;        /* counted from prepare to DESTROY */
    char         name[24];    /* server-side statement name; "" until prepared */
    imp_sth_t   *prev, *next; /* in conn->stmts while prepared */
    SV          *sql;         /* the text sent to the server ($n placeholders); owned */
    AV          *param_names; /* ":name" of each parameter, or null; owned */
    int          nparams;     /* the server's parameter count (PQnparams), which sizes the
                                 arrays below: never NUM_OF_PARAMS, which is the record's */
    int          nfields;     /* the server's column count (PQnfields), which sizes kinds */
    SV         **values;      /* nparams holders of bound values (owned, or null) */
    IV          *types;       /* nparams SQL type codes from bind_param, or QPG_NO_TYPE */
    const char **ptrs;        /* nparams: what libpq sends, into values[] or null */
    int         *lens;        /* nparams */
    int         *fmts;        /* nparams: 1 for binary (blobs) */
    U8          *bound;       /* nparams: given a value */
    col_kind    *kinds;       /* nfields */
    PGresult    *res;         /* rows being handed out; owned */
    int          row;         /* next row of res */
    SV          *row_rv;      /* counted read-only reference to fbav */
    IV           rows;        /* rows changed by the last execute; -1 for a result set */
    IV           fetched;
    bool         executed;
    bool         all_bound;
    bool         stream;      /* pg_stream: rows one by one, single-row mode */
    bool         txn_exempt;  /* never preceded by AutoCommit's BEGIN (txn_exempt) */
    bool         streaming;   /* rows still arriving (conn->streaming is this) */
    SV          *self_hold;   /* counted inner handle while its release waits for the
                                 connection's call to return (a DESTROY while busy); or null */
    bool         late;        /* too many parameters for libpq to read the description:
                                 the columns come from the first execute's result */
    Oid         *param_oids;  /* nparams: the server's type of each parameter (bytea[] takes
                                 an array reference's elements as bytes) */
    bool         unnamed;     /* pg_unnamed_statements: no server-side statement is kept; each
                                 execute sends the text (parse, bind, execute in one trip) */
    bool         batch;       /* several commands, no placeholders: run through the simple
                                 protocol, one result per command (more_results) */
    PGresult   **batch_res;   /* a batch's results not yet handed out, from batch_next up to
                                 batch_n; owned, or null */
    int          batch_n, batch_next;
    bool         async;       /* pg_async: execute sends and returns at once (Pg_async.cpp) */
    bool         json;        /* pg_json, and a column is json or jsonb: rows are decoded */
};

/* Sends a statement's execute with its bound values: by name, or, for an
 * unnamed one, its text with the parameter types read at prepare. */
static inline int send_statement(const imp_sth_t *st, PGconn *pg)
{
    return st->unnamed ? PQsendQueryParams(pg, SvPVX(st->sql), st->nparams, st->param_oids, st->ptrs, st->lens,
                                           st->fmts, 0)
                       : PQsendQueryPrepared(pg, st->name, st->nparams, st->ptrs, st->lens, st->fmts, 0);
}

/* The block of a handle given to a method (quorh_block_of checks it is
 * one of ours and large enough). */
static inline imp_dbh_t *dbh_of(pTHX_ SV *h)
{
    return quorh_block_of<imp_dbh_t>(aTHX_ quors, h, "Quord::Pg::db", QUORT_DB);
}

static inline imp_sth_t *sth_of(pTHX_ SV *h)
{
    return quorh_block_of<imp_sth_t>(aTHX_ quors, h, "Quord::Pg::st", QUORT_ST);
}

#define QPG_TRACING(level) quor_tracing(aTHX_ quors, (level))
#define QPG_TRACE(...) fprintf(quors->trace_stream, __VA_ARGS__)

/* --- Pg_dr.cpp -------------------------------------------------------- */

bool conn_open(pTHX_ imp_dbh_t *dbh, SV *conninfo, SV *user, SV *password);
void conn_ref(conn_t *conn);
void conn_unref(pTHX_ conn_t *conn);
/* Ends the connection: rolls back an open transaction (warning first when
 * `warn_rollback` and something ran in it) and closes. */
void conn_close(pTHX_ conn_t *conn, bool warn_rollback);

/* The connection of a handle that may send, or null with the reason
 * recorded on `com`.  Drains what an interrupted call left in flight and
 * refuses while another statement's rows are still arriving. */
PGconn *conn_ready(pTHX_ conn_t *conn, quorh_com_t *com, imp_sth_t *self);

/* Waits for the next result of the query in flight, letting perl run its
 * signal handlers meanwhile (so one may cancel the query).  Null at the
 * end of the query's results. */
PGresult *conn_result(pTHX_ conn_t *conn);
/* Carries out the statement releases deferred while the connection was
 * busy (Pg_st.cpp). */
void st_release_deferred(pTHX_ conn_t *conn);

/* Until libpq has sent all it holds and the next result can be read
 * without waiting, or `deadline` (seconds of CLOCK_MONOTONIC; 0 none)
 * passes.  1 ready, 0 when the deadline passed, -1 when the connection
 * failed (reading the result then reports it). */
int conn_wait_ready(pTHX_ conn_t *conn, double deadline);

/* CLOCK_MONOTONIC in seconds, what deadlines are measured in. */
double conn_now();

/* Waits until the server sent something and reads it in; false when the
 * connection failed. */
bool conn_wait_input(pTHX_ conn_t *conn);

/* Sends what libpq holds for the server (the connection is non-blocking),
 * waiting for the socket as every wait does; false when it failed. */
bool conn_flush(pTHX_ conn_t *conn);

/* Asks the server to cancel what the connection runs (PQcancel: a new
 * socket of its own; safe from a signal handler).  False with the reason
 * in buf. */
bool conn_cancel(conn_t *conn, char *buf, int len);

/* The connection is gone: nothing is sent any more and the database
 * handle goes inactive. */
void conn_mark_lost(pTHX_ conn_t *conn);

/* Reads and frees every remaining result of the query in flight; the last
 * error among them, if any, is kept in *err (caller's to PQclear). */
void conn_drain(pTHX_ conn_t *conn, PGresult **err);

/* Runs a statement through the simple protocol and waits for it.  On
 * success returns the last result (caller's to PQclear); on failure
 * records the error on `com` and returns null. */
PGresult *conn_exec(pTHX_ conn_t *conn, quorh_com_t *com, const char *sql);

/* conn_exec's end, once the text was sent: reads every result. */
PGresult *conn_collect(pTHX_ conn_t *conn, quorh_com_t *com);

/* A COMMIT (END, PREPARE TRANSACTION) the server answered with ROLLBACK,
 * as it does in an aborted transaction: recorded as the failure it is
 * (25P02), and true. */
bool commit_refused(pTHX_ quorh_com_t *com, const PGresult *res, const char *sql);

/* After a COMMIT failed (`sql` the statement, COMMIT or END, or null for
 * the commit method's own): when the connection was lost with no word
 * from the server, whether it committed is unknown, and the error says
 * so (08007) rather than that it failed. */
void commit_unknown(pTHX_ quorh_com_t *com, conn_t *conn, const char *sql);

/* Reads the rest of a pipeline (after its sync was sent), cancelling each
 * query that makes the wait begin. */
void conn_cancel_pipeline(pTHX_ conn_t *conn);

/* Issues BEGIN when AutoCommit is off and no transaction is open. */
bool conn_begin(pTHX_ conn_t *conn, quorh_com_t *com);

/* Statements never preceded by that BEGIN: they control transactions
 * themselves, or cannot run inside one (VACUUM, CREATE DATABASE...). */
bool txn_exempt(const char *sql);

/* Hands notices received so far to the handle: its handlers first
 * (event "pg_notice"), then a warning when none took it and PrintWarn.
 * The end of every call that used the connection: it then carries out a
 * close that Perl code asked for inside the call, and throws what a
 * signal handler run inside it died with. */
void deliver_notices(pTHX_ conn_t *conn, SV *h);

/* Keeps the connection record until the scope of the running Perl call
 * ends: Perl code run inside a call may destroy the database handle,
 * whose count may be the last.  Before any such code runs. */
void conn_hold(pTHX_ conn_t *conn);

/* False with the busy guard's error recorded on `com` while Perl code runs
 * inside a call on the connection. */
bool conn_callable(pTHX_ conn_t *conn, quorh_com_t *com);

/* disconnect's and DESTROY's close: at once, or, while Perl code runs
 * inside a call on the connection, the socket shut so that the call ends
 * (libpq sees the connection gone) and the close done when it returns. */
void conn_close_or_defer(pTHX_ conn_t *conn, bool warn_rollback);

void boot_dr(pTHX);

/* --- Pg_db.cpp -------------------------------------------------------- */

/* The end of a do once its last result came (`res`, owned; null when it
 * failed, the error recorded): a COMMIT the server answered with ROLLBACK
 * fails, a close asked for meanwhile fails it, a change is noted for
 * disconnect's warning.  The rows it changed, or -1. */
IV do_finish(pTHX_ conn_t *conn, quorh_com_t *com, PGresult *res, const char *text);

void boot_db(pTHX);

/* --- Pg_st.cpp -------------------------------------------------------- */

/* Stops a statement's rows: frees its result, drains the rows still
 * arriving; the statement goes inactive. */
void st_reset(pTHX_ imp_sth_t *st);

/* Reads the result of the statement's execute, which was sent: 1 with
 * rows waiting, 2 when done (*rows the rows it changed), 0 with the error
 * recorded.  execute's own end, and that of an asynchronous one. */
int st_take(pTHX_ imp_sth_t *st, IV *rows);

/* Rewrites `?` (unless !qmark; `\?` is then a literal '?'), `$n` and
 * `:name` placeholders into `$n` (a ':' inside an array subscript is a
 * slice's).  Returns the new text (mortal) and sets *count; *names gets
 * the ":name" list (mortal AV) or null.  Null with the error recorded on
 * `com` when the text mixes styles. */
SV *rewrite_placeholders(pTHX_ quorh_com_t *com, const char *sql, STRLEN len, bool qmark, int *count, AV **names,
                         bool *several = nullptr);

void boot_st(pTHX);

/* --- Pg_types.cpp ----------------------------------------------------- */

#define QPG_NO_TYPE 0x7fffffff

/* How a result column of type `oid` becomes a Perl value. */
col_kind kind_of(Oid oid);
/* The Quor SQL type code for a type oid (0 when none fits). */
IV sql_type_of(Oid oid);
/* Whether a bound value of this SQL type goes in binary (blobs). */
bool sql_type_is_binary(IV sql_type);
/* The oid a bound value of this SQL type is sent as (0: the server's choice). */
Oid oid_of_sql_type(IV sql_type);

/* Value `len` bytes at `p` of the given kind into the existing `sv`. */
void value_into(pTHX_ SV *sv, const char *p, int len, col_kind kind, bool chop);

/* A value's bytes for the server, into its holder (made on first use):
 * text as UTF-8, blobs as raw bytes.  *len gets the length.  Null for undef;
 * null with *len -1 for text that cannot be sent (a NUL inside).
 * `value` is one the core settled: plain, read without magic. */
const char *param_bytes(pTHX_ SV *value, bool binary, SV **holder, int *len);

/* Errors.  err is libpq's status for the failure (PGRES_FATAL_ERROR for
 * the server's errors, CONNECTION_BAD for a lost or refused connection),
 * state the SQLSTATE the server sent, else one fitting the failure. */
void record_error(pTHX_ quorh_com_t *com, IV err, const char *state, const char *msg, STRLEN len);
/* The error of a failed result (`res` may be null: the connection's). */
void record_result_error(pTHX_ quorh_com_t *com, conn_t *conn, const PGresult *res);

enum driver_error {
    ERR_DISCONNECTED, ERR_NOT_PREPARED, ERR_NOT_EXECUTED, ERR_NO_RESULT_SET, ERR_BIND_COUNT,
    ERR_UNBOUND, ERR_BAD_PARAM, ERR_MIXED, ERR_LOST, ERR_STREAMING, ERR_ABORTED, ERR_BAD_UTF8, ERR_BUSY,
    ERR_ASYNC_PENDING, ERR_NO_ASYNC, ERR_NOT_TAKEN, ERR_ASYNC_BATCH,
};
void record_driver_error(pTHX_ quorh_com_t *com, driver_error which, const char *detail);

void boot_types(pTHX);

/* --- Pg_array.cpp ----------------------------------------------------- */

/* COL_ARRAY | the element's kind for a built-in array type, else 0. */
U8 array_kind_of(Oid oid);
/* An array column's text into `sv` as an array reference (its text when
 * it does not read as an array); `chop` (ChopBlanks) for char(n) elements. */
void array_into(pTHX_ SV *sv, const char *p, int len, U8 kind, bool chop);
/* param_bytes for an array reference: its literal, elements as bytea's
 * hex form when `bytea`.  Null with *len -1 for an element that cannot be
 * sent. */
const char *array_param_bytes(pTHX_ SV *ref, bool bytea, SV **holder, int *len);

/* Gives each column the kind `pick` answers for its type oid and `on`
 * (a switch such as pg_array_text), or leaves it where pick answers -1.
 * The columns changed. */
int rekind_columns(pTHX_ imp_sth_t *st, int (*pick)(pTHX_ const imp_sth_t *, Oid, bool), bool on);

/* Looks up, once per connection, the column types of `desc` the server
 * does not build in: arrays (of domains, enums, composites, extension
 * types, or domains over arrays) then read as array references.  Sends a
 * catalog query: only where the connection is idle (prepare). */
void learn_user_types(pTHX_ conn_t *conn, const PGresult *desc);
/* The kind of a column of a type learnt so (0 when not an array, or not
 * learnt). */
U8 user_array_kind(pTHX_ const conn_t *conn, Oid oid);

void boot_array(pTHX);

/* --- Pg_errpos.cpp ---------------------------------------------------- */

/* What follows an error's primary message: the "LINE n:" line and the
 * marker under the error's position (and the "QUERY:" line of a
 * function's internal query), when the server gave a position and libpq
 * kept the statement's text; for a named statement the server no longer
 * has, that a pooler may have dropped it. */
void append_position(pTHX_ SV *msg, const PGresult *res);

/* --- Pg_async.cpp ----------------------------------------------------- */

/* After a do (st null, `sql` its text) or a statement's execute was sent
 * asynchronously (`sent` what libpq's send answered): flushes it and marks
 * the connection as waiting for it to be taken.  "0E0", or undef with the
 * error recorded. */
SV *async_sent(pTHX_ conn_t *conn, quorh_com_t *com, imp_sth_t *st, const char *sql, bool sent);

/* Forgets the pending asynchronous query, if any; its reader is gone, so
 * the next call on the connection cancels it and reads it to its end
 * (settle) unless `closing` (the connection is freed anyway). */
void async_abandon(pTHX_ conn_t *conn, bool closing);

/* The database handle attribute pg_async_pending, or null for another key. */
SV *async_fact(pTHX_ const imp_dbh_t *dbh, const char *key);

void boot_async(pTHX);

/* --- Pg_json.cpp ------------------------------------------------------ */

/* Whether a type oid is json or jsonb. */
bool json_oid(Oid oid);
/* Decodes the row's COL_JSON columns in place, once the row is filled;
 * dies (22032 recorded) when the decoder refuses one, which keeps its text. */
void json_decode_row(pTHX_ imp_sth_t *st, AV *row);
/* param_bytes for a reference bound to a json or jsonb parameter: its JSON
 * text (into the holder).  Dies with the encoder's error. */
const char *json_param_bytes(pTHX_ imp_sth_t *st, SV *ref, SV **holder, int *len);

void boot_json(pTHX);

/* --- Pg_notify.cpp ---------------------------------------------------- */

/* The database handle attributes about the server's side of the
 * connection (pg_socket), or null for another key. */
SV *server_fact(pTHX_ const imp_dbh_t *dbh, const char *key);

void boot_notify(pTHX);

/* The switches a database handle keeps for its statements (and a data
 * source may set): pg_array_text, pg_qmark_placeholders, pg_unnamed_statements, pg_json. */
static inline bool option_key(const char *key)
{
    return strEQ(key, "pg_array_text") || strEQ(key, "pg_qmark_placeholders") || strEQ(key, "pg_unnamed_statements")
        || strEQ(key, "pg_json");
}

/* Whether Perl code run inside the call that is ending asked for the
 * connection to close: the call then fails as disconnected (recorded on
 * `com`), whatever the server had answered. */
static inline bool closed_inside(pTHX_ const conn_t *conn, quorh_com_t *com)
{
    if (!conn || !conn->guard.close_wanted)
        return false;
    record_driver_error(aTHX_ com, ERR_DISCONNECTED, nullptr);
    return true;
}

} // namespace qpg

#endif /* QUORD_PG_H */
