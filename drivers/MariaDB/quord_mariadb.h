/*
 * quord_mariadb.h - shared by the files of Quord::MariaDB, the driver over
 * libmariadb (Debian's libmariadb-dev), for MariaDB and MySQL servers.
 *
 * The files, one per concern, as every compiled driver under drivers/:
 *   MariaDB.cpp        boot and start-up: the state record, the block
 *                      sizes, the registration of every file's functions
 *   MariaDB_dr.cpp     driver handle: connecting, the connection record
 *                      shared by a database handle and its statements,
 *                      waiting for the server, warnings, cancel
 *   MariaDB_db.cpp     database handle: attributes, transactions, do,
 *                      disconnect, ping, quoting
 *   MariaDB_st.cpp     statement handle: placeholders, prepare, bind,
 *                      execute, fetch, streaming, the text-protocol
 *                      fallback
 *   MariaDB_types.cpp  values both ways, type codes, and errors: the one
 *                      function that records an error on a handle
 *
 * Nothing here has a destructor: perl's croak unwinds with longjmp, so every
 * structure is plain and released explicitly (DESTROY, disconnect).
 */
#ifndef QUORD_MARIADB_H
#define QUORD_MARIADB_H

#define PERL_NO_GET_CONTEXT
#include "quor_driver.h"

#include <mysql.h>

namespace qmdb {

extern quorstate_t *quors;

struct imp_sth_t;

/*
 * conn_t: one server connection, shared by its database handle and every
 * statement prepared on it, each holding one count, so that a statement
 * outliving its database handle's record (global destruction frees in any
 * order) still finds a valid record.  Freed by the last count.
 */
struct conn_t {
    MYSQL     *my;            /* null once disconnected */
    I32        refs;
    bool       autocommit;    /* the AutoCommit attribute, as last sent to the server */
    bool       lost;          /* the server went away: nothing is sent any more */
    bool       busy;          /* a call is unfinished: running, or left by a signal
                                 handler that died while it waited (settled before
                                 the connection's next use) */
    U8         pending;       /* which call (conn_op), while busy */
    int        wait_status;   /* what that call waits for, while busy */
    MYSQL_STMT *pending_stmt; /* its statement, for a statement's call */
    U8         batch;         /* execute_array's batch under way: BATCH_TXN in a
                                 transaction of its own, BATCH_SAVEPOINT under its
                                 savepoint (rolled back when a dying handler leaves
                                 it unfinished) */
    bool       multi;         /* multi_statements: a text may hold several statements */
    bool       print_warn;    /* PrintWarn: the server's warnings warn */
    bool       dirty;         /* a statement changed something in the open transaction */
    unsigned long thread_id;  /* the server's id of this connection, for KILL QUERY */
    IV         timeout_ms;    /* mariadb_statement_timeout as last set; 0 none */
    my_ulonglong insert_id;   /* the last AUTO_INCREMENT value a statement gave */
    imp_sth_t *stmts;         /* live prepared statements */
    imp_sth_t *streaming;     /* the statement whose rows or later results are still
                                 arriving, or null: nothing else may send meanwhile */
    HV        *params;        /* how it connected (host, port, socket, TLS...), for the
                                 second connection that cancels; owned */
    AV        *warnings;      /* warnings read and not yet delivered; owned */
};

struct imp_drh_t {
    quorh_drdb_t rec;         /* MUST BE FIRST */
};

struct imp_dbh_t {
    quorh_drdb_t rec;         /* MUST BE FIRST */
    conn_t      *conn;        /* counted; null until connected */
};

/* How a result column becomes a Perl value. */
enum col_kind : U8 { COL_TEXT, COL_BYTES, COL_INT, COL_UINT, COL_FLOAT, COL_EXACT, COL_BIT };

/* One result column's landing place for the binary protocol. */
struct col_t {
    char          *buf;       /* owned; grows to the longest value seen */
    unsigned long  cap;
    unsigned long  len;
    my_bool        is_null;
    my_bool        error;     /* truncated into buf */
    col_kind       kind;
    union { long long i; double d; } num;
};

struct imp_sth_t {
    quorh_stmt_t rec;         /* MUST BE FIRST */
    conn_t      *conn;        /* counted from prepare to DESTROY */
    MYSQL_STMT  *stmt;        /* the server-side statement; null when it runs as text */
    MYSQL_RES   *res;         /* text fallback: the rows being handed out; owned */
    imp_sth_t   *prev, *next; /* in conn->stmts while prepared */
    SV          *sql;         /* the text as sent (`?` placeholders); owned */
    AV          *param_names; /* ":name" of each parameter, or null; owned */
    int          npos;        /* `?` marks in sql */
    int         *pos_param;   /* npos: the parameter (0-based) each mark takes */
    int         *pos_at;      /* npos: each mark's offset in sql */
    SV         **values;      /* NUM_OF_PARAMS copies of bound values (owned, or null) */
    SV         **holders;     /* npos: the bytes each mark sends (owned, or null) */
    IV          *types;       /* NUM_OF_PARAMS SQL type codes from bind_param, or QMDB_NO_TYPE */
    U8          *bound;       /* NUM_OF_PARAMS: given a value */
    MYSQL_BIND  *pbind;       /* npos */
    long long   *pnum;        /* npos: integer and double values sent */
    MYSQL_BIND  *rbind;       /* NUM_OF_FIELDS */
    col_t       *cols;        /* NUM_OF_FIELDS */
    SV          *row_rv;      /* counted read-only reference to fbav */
    /* execute_array's batches (array binding): per mark, BULK_ROWS values
     * each; made on first use, owned */
    MYSQL_BIND  *bulk_bind;   /* npos */
    long long   *bulk_num;    /* integers and doubles */
    char       **bulk_ptr;    /* text and bytes, in bulk_holders or the values */
    unsigned long *bulk_len;
    char        *bulk_ind;    /* STMT_INDICATOR_NULL or _NONE */
    SV         **bulk_holders;
    IV           rows;        /* rows changed by the last execute; -1 for a result set */
    IV           fetched;
    bool         executed;
    bool         all_bound;
    bool         stream;      /* mariadb_use_result: rows one by one off the connection */
    bool         streaming;   /* rows still arriving (conn->streaming is this) */
    bool         has_rows;    /* a result set is open (buffered or streaming) */
    bool         more;        /* later results are still on the connection (a
                                 procedure's, several statements'): more_results
                                 reads them; conn->streaming is this meanwhile */
    bool         next_ready;  /* the next result set's header is read, its rows not */
    bool         late_cols;   /* the columns came from an execute (a procedure's
                                 result), not from prepare: described anew each time */
};

static inline imp_dbh_t *dbh_of(pTHX_ SV *h)
{
    return quorh_block_of<imp_dbh_t>(aTHX_ quors, h, "Quord::MariaDB::db", QUORT_DB);
}

static inline imp_sth_t *sth_of(pTHX_ SV *h)
{
    return quorh_block_of<imp_sth_t>(aTHX_ quors, h, "Quord::MariaDB::st", QUORT_ST);
}

#define QMDB_TRACING(level) quor_tracing(aTHX_ quors, (level))
#define QMDB_TRACE(...) fprintf(quors->trace_stream, __VA_ARGS__)

/* --- MariaDB_dr.cpp --------------------------------------------------- */

void conn_ref(conn_t *conn);
void conn_unref(pTHX_ conn_t *conn);
/* Ends the connection: rolls back an open transaction (warning first when
 * `warn_rollback` and something changed in it) and closes. */
void conn_close(pTHX_ conn_t *conn, bool warn_rollback);

/* The connection of a handle that may send, or null with the reason
 * recorded on `com`.  Refuses while another statement's rows are still
 * arriving. */
MYSQL *conn_ready(pTHX_ conn_t *conn, quorh_com_t *com, imp_sth_t *self);

enum { BATCH_NONE, BATCH_TXN, BATCH_SAVEPOINT };

/* libmariadb's non-blocking calls, named so that one left unfinished can
 * be taken up again. */
enum conn_op : U8 {
    OP_NONE, OP_CONNECT, OP_QUERY, OP_STORE, OP_NEXT, OP_PING, OP_PREPARE, OP_EXECUTE, OP_STMT_STORE,
    OP_STMT_FETCH, OP_STMT_NEXT,
};

/*
 * Runs one of libmariadb's non-blocking calls to its end: `start` begins
 * it, `cont` goes on with the events the socket is ready for; both return
 * what the library waits for, 0 when done.  Waiting is our own poll(), so
 * a signal that arrives meanwhile runs its perl handler there (which may
 * cancel the statement).  A handler that dies leaves the call unfinished:
 * `busy`, `pending` and `wait_status` say where it stopped, and the
 * connection's next use settles it (conn_settle).
 */
bool wait_events(pTHX_ conn_t *conn, int status);
template <typename Start, typename Cont>
static inline void conn_call(pTHX_ conn_t *conn, conn_op op, MYSQL_STMT *stmt, Start start, Cont cont)
{
    conn->busy = true;
    conn->pending = op;
    conn->pending_stmt = stmt;
    int status = start();
    while (status) {
        conn->wait_status = status;
        const int ready = wait_events(aTHX_ conn, status) ? status : MYSQL_WAIT_TIMEOUT;
        status = cont(ready);
    }
    conn->busy = false;
    conn->pending = OP_NONE;
    conn->pending_stmt = nullptr;
}

/* Takes up the call a dying signal handler left unfinished: the server is
 * told to stop the query (KILL QUERY), the call is finished and its
 * results read and dropped, so the connection is in step again.  False,
 * with the connection closed, when that cannot be done. */
bool conn_settle(pTHX_ conn_t *conn);

/* Runs a statement through the text protocol, reads and drops its
 * results (all of them, for several statements), and records the first
 * error on `com`.  *rows gets the rows the last one changed.  False on
 * failure. */
bool conn_query(pTHX_ conn_t *conn, quorh_com_t *com, const char *sql, STRLEN len, IV *rows);

/* After a statement: its warnings (SHOW WARNINGS) queued when the server
 * counted any, then delivered to the handle: its handlers first (event
 * "mariadb_warning"), then a warning when none took it and PrintWarn. */
void collect_warnings(pTHX_ conn_t *conn);
void deliver_warnings(pTHX_ conn_t *conn, SV *h);

/* Whether the server has a transaction open on the connection. */
bool in_transaction(conn_t *conn);

/* KILL QUERY for the connection, sent on a second connection made with
 * the same parameters.  False with the error recorded on `com`. */
bool conn_cancel(pTHX_ conn_t *conn, quorh_com_t *com);

void boot_dr(pTHX);

/* --- MariaDB_db.cpp --------------------------------------------------- */

void boot_db(pTHX);

/* --- MariaDB_st.cpp --------------------------------------------------- */

/* Stops a statement's rows: frees them, reads and drops those still
 * arriving; the statement goes inactive. */
void st_reset(pTHX_ imp_sth_t *st);

/* Rewrites `?`, `$n` and `:name` placeholders into `?`.  Returns the new
 * text (mortal) and sets *nparams (distinct parameters) and *npos (marks);
 * *marks gets a mortal buffer of 2 * npos ints: for each mark the
 * parameter it takes (0-based) and its offset in the new text.  *names
 * gets the ":name" list (mortal AV) or null, *several whether the text
 * holds more than one statement.  Null with the error recorded on `com`
 * when the text mixes styles. */
SV *rewrite_placeholders(pTHX_ quorh_com_t *com, const char *sql, STRLEN len, int *nparams, int *npos,
                         const int **marks, AV **names, bool *several);

void boot_st(pTHX);

/* --- MariaDB_types.cpp ------------------------------------------------ */

#define QMDB_NO_TYPE 0x7fffffff

/* How a result column of this field becomes a Perl value. */
col_kind kind_of(const MYSQL_FIELD *f);
/* The Quor SQL type code for a field (0 when none fits). */
IV sql_type_of(const MYSQL_FIELD *f);
bool sql_type_is_binary(IV sql_type);

/* Value `len` bytes of text at `p` (the text protocol's form) into `sv`. */
void text_value_into(pTHX_ SV *sv, const char *p, unsigned long len, col_kind kind, bool chop);
/* A binary-protocol column into `sv`. */
void col_value_into(pTHX_ SV *sv, const col_t *c, bool chop);

/* Sets up `b` to send `value` (bytes in *holder, made on first use;
 * integers and doubles in *num).  Text goes as UTF-8, blobs (`binary`) as
 * raw bytes.  May run get-magic. */
void param_bind(pTHX_ MYSQL_BIND *b, SV *value, bool binary, SV **holder, long long *num);

/* Appends `value` as an SQL literal to `out`, escaped for the connection
 * (the text-protocol fallback). */
void param_literal(pTHX_ MYSQL *my, SV *out, SV *value, bool binary);

/* Errors.  err is the server's (or libmariadb's) error number, state the
 * SQLSTATE it gave. */
void record_error(pTHX_ quorh_com_t *com, IV err, const char *state, const char *msg, STRLEN len);
/* The connection's last error (lost connections noted on conn). */
void record_conn_error(pTHX_ quorh_com_t *com, conn_t *conn);
/* The statement's last error. */
void record_stmt_error(pTHX_ quorh_com_t *com, conn_t *conn, MYSQL_STMT *stmt);

enum driver_error {
    ERR_DISCONNECTED, ERR_NOT_PREPARED, ERR_NOT_EXECUTED, ERR_NO_RESULT_SET, ERR_BIND_COUNT,
    ERR_UNBOUND, ERR_BAD_PARAM, ERR_MIXED, ERR_LOST, ERR_STREAMING, ERR_INTERRUPTED,
};
void record_driver_error(pTHX_ quorh_com_t *com, driver_error which, const char *detail);

void boot_types(pTHX);

} // namespace qmdb

#endif /* QUORD_MARIADB_H */
