/*
 * Pg_dr.cpp - the driver handle's compiled part: connecting, and the
 * connection record (conn_t) a database handle shares with its statements.
 *
 * Every wait for the server is our own poll() on libpq's socket rather
 * than libpq's blocking calls: a signal that arrives meanwhile interrupts
 * the poll, and perl runs its handler there, between two reads.  So a
 * handler (or an alarm) can cancel the statement being waited for.  A
 * handler that dies leaves the query in flight; `busy` says so, and the
 * next call on the connection cancels and drains it before sending.
 *
 * No wait anywhere else: the connection is non-blocking once made, so
 * libpq never waits inside a send (its own waits retry EINTR, and a
 * signal's handler would not run until the whole send was done); sends
 * are flushed by wait_for below.  Every loop that reads results goes
 * through conn_result or conn_wait_input, which run perl's pending
 * signal handlers on each call and otherwise block only in poll(), which
 * any signal interrupts.  A COPY that starts where none is wanted is
 * ended at once (libpq would otherwise hand out a COPY result on every
 * call, for ever).
 */
#include "quord_pg.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <string.h>
#include <strings.h>
#include <time.h>

namespace qpg {

void conn_ref(conn_t *conn)
{
    ++conn->refs;
}

static void conn_free_pg(conn_t *conn)
{
    if (conn->cancel)
        PQfreeCancel(conn->cancel);
    conn->cancel = nullptr;
    if (conn->pg)
        PQfinish(conn->pg);
    conn->pg = nullptr;
}

void conn_unref(pTHX_ conn_t *conn)
{
    if (--conn->refs > 0)
        return;
    conn_free_pg(conn);
    quor_guard_release(aTHX_ &conn->guard);
    SvREFCNT_dec(conn->async_sql);
    SvREFCNT_dec(conn->user_kinds);
    SvREFCNT_dec(conn->notices);
    SvREFCNT_dec(conn->dealloc);
    Safefree(conn);
}

/* libpq calls this from inside its own reads: no perl code may run here
 * (a die would unwind through libpq), so the text is only queued, up to
 * QPG_MAX_NOTICES; beyond that notices are only counted, so that a
 * statement raising millions of them does not hold them all. */
static void on_notice(void *arg, const PGresult *res)
{
    dTHX;
    conn_t *conn = (conn_t *)arg;
    const char *severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
    const char *primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    if (!conn->notices || !primary)
        return;
    if (AvFILLp(conn->notices) + 1 >= QPG_MAX_NOTICES) {
        ++conn->dropped;
        return;
    }
    SV *msg = newSVpvf("%s:  %s", severity ? severity : "NOTICE", primary);
    if (const char *detail = PQresultErrorField(res, PG_DIAG_MESSAGE_DETAIL))
        sv_catpvf(msg, "\nDETAIL:  %s", detail);
    if (quor_utf8_chars(SvPVX(msg), SvCUR(msg)))
        SvUTF8_on(msg);
    av_push(conn->notices, msg);
}

/* A close asked for while Perl code ran inside a call, carried out now
 * that the call has returned. */
static void finish_deferred_close(pTHX_ conn_t *conn)
{
    st_release_deferred(aTHX_ conn);
    if (!conn->guard.close_wanted || quor_guard_busy(&conn->guard))
        return;
    conn->guard.close_wanted = false;
    async_abandon(aTHX_ conn, true);
    conn_free_pg(conn);
    conn->busy = false;
    conn->dirty = false;
    conn->streaming = nullptr;
    if (conn->dealloc)
        SvCUR_set(conn->dealloc, 0);
}

void deliver_notices(pTHX_ conn_t *conn, SV *h)
{
    if (!conn)
        return;
    if (conn->notices && AvFILLp(conn->notices) >= 0)
        conn_hold(aTHX_ conn);
    while (conn->notices && AvFILLp(conn->notices) >= 0) {
        SV *msg = sv_2mortal(av_shift(conn->notices));
        SV *handled = quor_guard_event(aTHX_ &conn->guard, h, "pg_notice", msg, &PL_sv_undef);
        if (!SvTRUE(handled) && !(quors->getcom(aTHX_ h)->flags & QUORCF_NoPrintWarn))
            quor_carp(aTHX_ msg);
        if (AvFILLp(conn->notices) < 0 && conn->dropped) {
            av_push(conn->notices, newSVpvf("NOTICE:  %" UVuf " more notices were not kept", conn->dropped));
            conn->dropped = 0;
        }
    }
    finish_deferred_close(aTHX_ conn);
    quor_guard_throw(aTHX_ &conn->guard);
}

bool conn_callable(pTHX_ conn_t *conn, quorh_com_t *com)
{
    if (!conn || !quor_guard_busy(&conn->guard))
        return true;
    record_driver_error(aTHX_ com, ERR_BUSY, nullptr);
    return false;
}

static void conn_unref_cb(pTHX_ void *conn)
{
    conn_unref(aTHX_ (conn_t *)conn);
}

void conn_hold(pTHX_ conn_t *conn)
{
    conn_ref(conn);
    SAVEDESTRUCTOR_X(conn_unref_cb, conn);
}

/* Ends what the connection runs, from inside it: a cancel for a handler
 * that died, the socket shut for a close asked for meanwhile (libpq then
 * sees the connection gone, and every wait ends). */
static void stop_inside(conn_t *conn, bool died)
{
    if (conn->guard.close_wanted && conn->pg) {
        const int fd = PQsocket(conn->pg);
        if (fd >= 0)
            shutdown(fd, SHUT_RDWR);
    } else if (died && conn->cancel) {
        char buf[256];
        PQcancel(conn->cancel, buf, sizeof buf);
    }
}

/* Whether run_signals would run a handler now: one is pending, and no
 * Perl code already runs inside a call on the connection (a handler
 * pending then waits for the next check). */
static bool signals_due(pTHX_ const conn_t *conn)
{
    return PL_sig_pending && (!conn || !conn->guard.in_perl);
}

/* Runs perl's pending signal handlers: through the connection's busy
 * guard (`conn`; null while connecting, when no handle can reach it yet),
 * a die kept to be thrown when the call has returned.  A handler that
 * died meant to stop the call: its query is cancelled, and an
 * execute_array stops as for $sth->cancel. */
static void run_signals(pTHX_ conn_t *conn)
{
    if (!conn) {
        PERL_ASYNC_CHECK();
        return;
    }
    if (!signals_due(aTHX_ conn))
        return;
    conn_hold(aTHX_ conn);
    const bool died = !quor_guard_signals(aTHX_ &conn->guard);
    if (died)
        conn->cancelled = true;
    stop_inside(conn, died);
}

void conn_close_or_defer(pTHX_ conn_t *conn, bool warn_rollback)
{
    if (!quor_guard_busy(&conn->guard)) {
        st_release_deferred(aTHX_ conn);
        conn_close(aTHX_ conn, warn_rollback);
        return;
    }
    conn->guard.close_wanted = true;
    stop_inside(conn, false);
}

void conn_mark_lost(pTHX_ conn_t *conn)
{
    if (conn->lost)
        return;
    conn->lost = true;
    if (conn->owner)
        quorh_active_off(aTHX_ conn->owner);
}

/* Marks the connection lost when libpq says so: from then on nothing is
 * sent, and every call reports it. */
static void note_status(pTHX_ conn_t *conn)
{
    if (conn->pg && PQstatus(conn->pg) == CONNECTION_BAD)
        conn_mark_lost(aTHX_ conn);
}

static double now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

double conn_now()
{
    return now();
}

/* Waits until the socket is readable (or, with `for_write`, writable as
 * well; only writable without `for_read`), running perl's signal handlers
 * for every signal that came before or during the wait.  1 when ready, 0
 * when `deadline` (a now() time; 0 for none) passed, -1 on a socket error.
 *
 * Perl's own handler only notes a signal (PL_sig_pending); the perl
 * handler runs at run_signals.  A signal that arrived just before
 * the poll would not interrupt it, and its handler would wait for the
 * socket: so signals are blocked while PL_sig_pending is looked at, and
 * ppoll unblocks them atomically as it starts waiting. */
static int wait_socket(pTHX_ conn_t *conn, PGconn *pg, bool for_write, double deadline = 0, bool for_read = true)
{
    struct pollfd p = { PQsocket(pg), (short)((for_read ? POLLIN : 0) | (for_write ? POLLOUT : 0)), 0 };
    if (p.fd < 0)
        return -1;
    sigset_t all, old;
    sigfillset(&all);
    for (;;) {
        run_signals(aTHX_ conn);
        struct timespec ts, *limit = nullptr;
        if (deadline) {
            const double left = deadline - now();
            if (left <= 0)
                return 0;
            ts.tv_sec = (time_t)left;
            ts.tv_nsec = (long)((left - (double)ts.tv_sec) * 1e9);
            limit = &ts;
        }
        pthread_sigmask(SIG_BLOCK, &all, &old);
        if (signals_due(aTHX_ conn)) {
            pthread_sigmask(SIG_SETMASK, &old, nullptr);
            continue;
        }
        const int r = ppoll(&p, 1, limit, &old);
        const int e = errno;
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (r > 0)
            return 1;
        if (r < 0 && e != EINTR)
            return -1;
    }
}

/* Until libpq has sent all it holds and, with `for_result`, a result is
 * ready to be read without blocking: reads what the server sends
 * meanwhile, so that neither side waits for the other.  -1 when the
 * connection failed (PQgetResult then reports it), 0 when `deadline`
 * passed, 1 done. */
static int wait_ready(pTHX_ conn_t *conn, bool for_result, double deadline)
{
    PGconn *pg = conn->pg;
    for (;;) {
        const int unsent = PQflush(pg);
        if (unsent < 0)
            return -1;
        if (!unsent && (!for_result || !PQisBusy(pg)))
            return 1;
        const int ready = wait_socket(aTHX_ conn, pg, unsent > 0, deadline);
        if (ready <= 0)
            return ready;
        if (!PQconsumeInput(pg))
            return -1;
    }
}

static bool wait_for(pTHX_ conn_t *conn, bool for_result)
{
    return wait_ready(aTHX_ conn, for_result, 0) > 0;
}

int conn_wait_ready(pTHX_ conn_t *conn, double deadline)
{
    const int ready = wait_ready(aTHX_ conn, true, deadline);
    if (ready < 0)
        note_status(aTHX_ conn);
    return ready;
}

bool conn_flush(pTHX_ conn_t *conn)
{
    if (conn->pg && wait_for(aTHX_ conn, false))
        return true;
    note_status(aTHX_ conn);
    return false;
}

bool conn_cancel(conn_t *conn, char *buf, int len)
{
    *buf = 0;
    return conn->cancel && PQcancel(conn->cancel, buf, len);
}

static const char copy_refused[] = "COPY cannot be used with this method: use pg_copy_in or pg_copy_out";

/* A COPY the caller did not ask for (through do, execute, or pg_copy_in
 * given a COPY TO): ended at once, a COPY FROM with a refusal the server
 * answers with an error, a COPY TO by cancelling it and dropping what
 * was already sent.  Its final result is replaced by an error that
 * record_result_error reports as the refusal. */
static PGresult *refuse_copy(pTHX_ conn_t *conn, ExecStatusType status)
{
    PGconn *pg = conn->pg;
    if (status == PGRES_COPY_IN) {
        int r;
        while ((r = PQputCopyEnd(pg, copy_refused)) == 0)
            if (wait_socket(aTHX_ conn, pg, true, 0, false) < 0)
                break;
    } else {
        char buf[256];
        conn_cancel(conn, buf, sizeof buf);
        for (;;) {
            char *data = nullptr;
            const int n = PQgetCopyData(pg, &data, 1);
            if (n > 0) {
                PQfreemem(data);
                continue;
            }
            if (n < 0 || !conn_wait_input(aTHX_ conn))
                break;
        }
    }
    PQclear(conn_result(aTHX_ conn));       /* the COPY's own end */
    conn->refusal = copy_refused;
    return PQmakeEmptyPGresult(pg, PGRES_FATAL_ERROR);
}

PGresult *conn_result(pTHX_ conn_t *conn)
{
    PGconn *pg = conn->pg;
    if (!pg)
        return nullptr;
    /* A signal that came while no wait ran (during a send, say) is
     * handled here at the latest: every loop over results calls this. */
    run_signals(aTHX_ conn);
    wait_for(aTHX_ conn, true);     /* on failure PQgetResult reports it */
    PGresult *res = PQgetResult(pg);
    if (!res) {
        conn->busy = false;
        note_status(aTHX_ conn);
        return nullptr;
    }
    const ExecStatusType status = PQresultStatus(res);
    if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
        if (conn->copy_want == (int)status) {
            conn->copy_want = 0;
            return res;
        }
        PQclear(res);
        return refuse_copy(aTHX_ conn, status);
    }
    return res;
}

bool conn_wait_input(pTHX_ conn_t *conn)
{
    if (wait_socket(aTHX_ conn, conn->pg, false) > 0 && PQconsumeInput(conn->pg))
        return true;
    note_status(aTHX_ conn);
    return false;
}

/* The server's client_encoding was changed (SET client_encoding): text
 * goes both ways as UTF-8, so it is set back, and the query that changed
 * it counts as failed (*err made when none came). */
static void keep_utf8(pTHX_ conn_t *conn, PGresult **err)
{
    PGconn *pg = conn->pg;
    if (!pg || conn->lost || PQclientEncoding(pg) == conn->encoding || PQstatus(pg) != CONNECTION_OK)
        return;
    /* A SQL_ASCII database converts nothing, whatever the client says:
     * SQL_ASCII at both ends changes no byte, and text is checked as
     * UTF-8 as it arrives anyway. */
    const char *server = PQparameterStatus(pg, "server_encoding");
    if (server && !strcmp(server, "SQL_ASCII") && !strcmp(pg_encoding_to_char(PQclientEncoding(pg)), "SQL_ASCII"))
        return;
    if (PQsendQuery(pg, "SET client_encoding TO 'UTF8'")) {
        conn->busy = true;
        while (PGresult *res = conn_result(aTHX_ conn))
            PQclear(res);
    }
    note_status(aTHX_ conn);
    conn->refusal = "client_encoding must stay UTF8: Quord::Pg exchanges text with the server as UTF-8"
                    " (it was set back to UTF8)";
    if (err && !*err)
        *err = PQmakeEmptyPGresult(pg, PGRES_FATAL_ERROR);
}

void conn_drain(pTHX_ conn_t *conn, PGresult **err)
{
    while (PGresult *res = conn_result(aTHX_ conn)) {
        const ExecStatusType status = PQresultStatus(res);
        /* The first error is the one that tells: after the server ends a
         * session (57P01), libpq adds its own "server closed the
         * connection". */
        if (err && !*err && (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE))
            *err = res;
        else
            PQclear(res);
        if (PQstatus(conn->pg) == CONNECTION_BAD)
            break;
    }
    conn->busy = false;
    note_status(aTHX_ conn);
    keep_utf8(aTHX_ conn, err);
}

/* Reads the results of the pipelined queries still to come, cancelling
 * each one that makes the wait begin (it runs, or is about to): so a
 * pipeline of many slow queries ends in a moment rather than run to its
 * end.  The cancel cannot reach a later statement: PQcancel returns once
 * the server has signalled the session, and nothing new is sent before
 * the pipeline's last result is read; a cancel that finds the session
 * idle is ignored by the server. */
void conn_cancel_pipeline(pTHX_ conn_t *conn)
{
    PGconn *pg = conn->pg;
    char buf[256];
    while (!PQexitPipelineMode(pg) && PQstatus(pg) == CONNECTION_OK) {
        if (wait_for(aTHX_ conn, false) && PQconsumeInput(pg) && PQisBusy(pg))
            conn_cancel(conn, buf, sizeof buf);
        if (PGresult *res = conn_result(aTHX_ conn))
            PQclear(res);
        conn->busy = true;      /* a null between queries is not the end */
    }
}

/* Leaves the connection idle: a query left in flight is cancelled (its
 * reader is gone) and its results read and dropped.  A pipeline left
 * behind (execute_array interrupted by a die) is closed with a sync and
 * read to its end, each query still to run cancelled, after which libpq
 * lets it go. */
static void settle(pTHX_ conn_t *conn)
{
    PGconn *pg = conn->pg;
    if (!conn->busy || !pg)
        return;
    char buf[256];
    conn_cancel(conn, buf, sizeof buf);
    if (PQpipelineStatus(pg) != PQ_PIPELINE_OFF) {
        PQpipelineSync(pg);
        conn_cancel_pipeline(aTHX_ conn);
    }
    conn_drain(aTHX_ conn, nullptr);
}

PGconn *conn_ready(pTHX_ conn_t *conn, quorh_com_t *com, imp_sth_t *self)
{
    if (!conn_callable(aTHX_ conn, com))
        return nullptr;
    if (conn)
        finish_deferred_close(aTHX_ conn);
    if (!conn || !conn->pg) {
        record_driver_error(aTHX_ com, ERR_DISCONNECTED, nullptr);
        return nullptr;
    }
    if (conn->copying) {
        static const char msg[] = "a COPY is in progress on this connection";
        record_error(aTHX_ com, PGRES_FATAL_ERROR, "HY010", msg, sizeof msg - 1);
        return nullptr;
    }
    if (conn->streaming && conn->streaming != self) {
        record_driver_error(aTHX_ com, ERR_STREAMING, nullptr);
        return nullptr;
    }
    if (conn->async) {
        record_driver_error(aTHX_ com, ERR_ASYNC_PENDING, nullptr);
        return nullptr;
    }
    if (!conn->streaming)
        settle(aTHX_ conn);
    conn->refusal = nullptr;
    note_status(aTHX_ conn);
    if (conn->lost) {
        record_driver_error(aTHX_ com, ERR_LOST, nullptr);
        return nullptr;
    }
    /* Statements destroyed since the last call: released now, in one
     * message, unless the transaction is aborted (they would fail). */
    if (conn->dealloc && SvCUR(conn->dealloc) && !conn->streaming
        && PQtransactionStatus(conn->pg) != PQTRANS_INERROR) {
        SV *sql = conn->dealloc;
        conn->dealloc = nullptr;
        sv_2mortal(sql);
        if (PGresult *res = conn_exec(aTHX_ conn, nullptr, SvPVX(sql)))
            PQclear(res);
        if (conn->lost) {
            record_driver_error(aTHX_ com, ERR_LOST, nullptr);
            return nullptr;
        }
    }
    return conn->pg;
}

PGresult *conn_exec(pTHX_ conn_t *conn, quorh_com_t *com, const char *sql)
{
    if (QPG_TRACING(2))
        QPG_TRACE("    Quord::Pg %s\n", sql);
    if (!PQsendQuery(conn->pg, sql)) {
        note_status(aTHX_ conn);
        if (com)
            record_result_error(aTHX_ com, conn, nullptr);
        return nullptr;
    }
    conn->busy = true;
    return conn_collect(aTHX_ conn, com);
}

PGresult *conn_collect(pTHX_ conn_t *conn, quorh_com_t *com)
{
    PGresult *last = nullptr, *err = nullptr;
    while (PGresult *res = conn_result(aTHX_ conn)) {
        const ExecStatusType status = PQresultStatus(res);
        if (status != PGRES_FATAL_ERROR && status != PGRES_BAD_RESPONSE) {
            PQclear(last);
            last = res;
        } else if (err)
            PQclear(res);       /* the first error is the one that tells (as conn_drain) */
        else
            err = res;
        if (PQstatus(conn->pg) == CONNECTION_BAD)
            break;
    }
    conn->busy = false;
    note_status(aTHX_ conn);
    keep_utf8(aTHX_ conn, &err);
    if (err || conn->lost) {
        if (com)
            record_result_error(aTHX_ com, conn, err);
        if (err)
            PQclear(err);
        if (last)
            PQclear(last);
        return nullptr;
    }
    if (!last)      /* an empty text: nothing ran, nothing failed */
        last = PQmakeEmptyPGresult(conn->pg, PGRES_EMPTY_QUERY);
    return last;
}

bool txn_exempt(const char *sql)
{
    static const char *const words[] = { "BEGIN", "START", "COMMIT", "END", "ROLLBACK", "ABORT", "PREPARE",
                                         "VACUUM", "CHECKPOINT", "REINDEX", "CLUSTER" };
    size_t n;
    const char *p = quor_sql_first_word(sql, &n);
    for (const char *w : words)
        if (quor_sql_word_is(p, n, w))
            return true;
    /* CREATE DATABASE, DROP DATABASE, ... TABLESPACE, CREATE INDEX CONCURRENTLY */
    if (quor_sql_word_is(p, n, "CREATE") || quor_sql_word_is(p, n, "DROP") || quor_sql_word_is(p, n, "ALTER")) {
        const char *q = p + n;
        while (isSPACE(*q))
            ++q;
        return strncasecmp(q, "DATABASE", 8) == 0 || strncasecmp(q, "TABLESPACE", 10) == 0
            || strncasecmp(q, "SYSTEM", 6) == 0
            || (strncasecmp(q, "INDEX", 5) == 0 && strcasestr(q, "CONCURRENTLY"));
    }
    return false;
}

bool commit_refused(pTHX_ quorh_com_t *com, const PGresult *res, const char *sql)
{
    const char *tag = PQcmdStatus((PGresult *)res);
    if (!tag || strcmp(tag, "ROLLBACK") != 0)
        return false;
    size_t n;
    const char *p = quor_sql_first_word(sql, &n);
    if (!quor_sql_word_is(p, n, "COMMIT") && !quor_sql_word_is(p, n, "END") && !quor_sql_word_is(p, n, "PREPARE"))
        return false;
    record_driver_error(aTHX_ com, ERR_ABORTED, "the transaction was rolled back, not committed");
    return true;
}

void commit_unknown(pTHX_ quorh_com_t *com, conn_t *conn, const char *sql)
{
    SV *state = com->State && SvROK(com->State) ? SvRV(com->State) : nullptr;
    if (!conn->lost || !state || strcmp(SvPV_nolen(state), "08006") != 0)
        return;
    size_t n;
    const char *p = sql ? quor_sql_first_word(sql, &n) : nullptr;
    if (p && !quor_sql_word_is(p, n, "COMMIT") && !quor_sql_word_is(p, n, "END"))
        return;
    static const char msg[] = "transaction resolution unknown: the connection was lost before the server"
                              " answered the COMMIT, which may or may not have taken effect";
    record_error(aTHX_ com, CONNECTION_BAD, "08007", msg, sizeof msg - 1);
}

bool conn_begin(pTHX_ conn_t *conn, quorh_com_t *com)
{
    if (conn->autocommit || PQtransactionStatus(conn->pg) != PQTRANS_IDLE)
        return true;
    PGresult *res = conn_exec(aTHX_ conn, com, "BEGIN");
    if (!res)
        return false;
    PQclear(res);
    conn->dirty = false;
    return true;
}

void conn_close(pTHX_ conn_t *conn, bool warn_rollback)
{
    if (!conn->pg)
        return;
    async_abandon(aTHX_ conn, false);
    for (imp_sth_t *st = conn->stmts; st; st = st->next)
        st_reset(aTHX_ st);
    settle(aTHX_ conn);
    note_status(aTHX_ conn);
    const PGTransactionStatusType txn = PQtransactionStatus(conn->pg);
    if (!conn->lost && (txn == PQTRANS_INTRANS || txn == PQTRANS_INERROR)) {
        /* A SELECT that changed data (a data-changing WITH, a function
         * that writes, FOR UPDATE) leaves no trace in its command tag:
         * the server says whether the transaction wrote anything. */
        if (warn_rollback && !conn->dirty && txn == PQTRANS_INTRANS) {
            if (PGresult *res = conn_exec(aTHX_ conn, nullptr,
                                          "SELECT pg_catalog.txid_current_if_assigned() IS NOT NULL")) {
                conn->dirty = PQntuples(res) == 1 && *PQgetvalue(res, 0, 0) == 't';
                PQclear(res);
            }
        }
        if (warn_rollback && (conn->dirty || txn == PQTRANS_INERROR))
            quor_carp(aTHX_ sv_2mortal(newSVpvs("Quord::Pg::db disconnect: rolling back the uncommitted transaction")));
        if (PGresult *res = conn_exec(aTHX_ conn, nullptr, "ROLLBACK"))
            PQclear(res);
    }
    if (QPG_TRACING(2))
        QPG_TRACE("    Quord::Pg close\n");
    conn_free_pg(conn);
    conn->dirty = false;
    conn->busy = false;
    if (conn->dealloc)
        SvCUR_set(conn->dealloc, 0);
}

/* The server's SQLSTATE inside a verbose connection-failure text
 * ("FATAL:  28P01: password authentication failed..."), which is where
 * libpq puts what the server sent; else 08001.  The code, and the
 * server's source location ("LOCATION:  auth_failed, auth.c:334"), are
 * then taken out of the text, which reads as psql shows it. */
static void connect_state(pTHX_ SV *msg, char state[6])
{
    strcpy(state, "08001");
    SV *out = sv_2mortal(newSVpvs(""));
    const char *p = SvPVX(msg), *end = p + SvCUR(msg);
    while (p < end) {
        const char *eol = (const char *)memchr(p, '\n', end - p);
        const char *next = eol ? eol + 1 : end;
        if (strncmp(p, "LOCATION:  ", 11) != 0) {
            /* "...FATAL:  28P01: text": the code after the severity */
            const char *sev = strstr(p, ":  ");
            if (sev && sev + 10 <= next) {
                const char *c = sev + 3;
                int i = 0;
                while (i < 5 && (isDIGIT(c[i]) || isUPPER(c[i])))
                    ++i;
                if (i == 5 && c[5] == ':' && c[6] == ' ') {
                    if (!strcmp(state, "08001"))
                        memcpy(state, c, 5);
                    sv_catpvn(out, p, c - p);
                    p = c + 7;
                }
            }
            sv_catpvn(out, p, next - p);
        }
        p = next;
    }
    while (SvCUR(out) && isSPACE(SvPVX(out)[SvCUR(out) - 1]))
        SvCUR_set(out, SvCUR(out) - 1);
    sv_setsv(msg, out);
}

/* libpq's connect_timeout, in seconds (0: none): libpq reads it only in
 * its own blocking connect, so the polling connect below keeps it. */
static int connect_timeout(PGconn *pg)
{
    int seconds = 0;
    PQconninfoOption *opts = PQconninfo(pg);
    for (PQconninfoOption *o = opts; o && o->keyword; ++o)
        if (!strcmp(o->keyword, "connect_timeout") && o->val)
            seconds = atoi(o->val);
    PQconninfoFree(opts);
    return seconds <= 0 ? 0 : seconds < 2 ? 2 : seconds;      /* libpq's minimum */
}

/* A PGconn not yet owned by a handle's block, in a slot on the heap: a
 * signal handler that dies while the connect waits (an alarm as a
 * connect timeout, say) unwinds past conn_open, and the save stack then
 * finishes the connection.  The slot is nulled once the connection is
 * handed over or finished here. */
static void finish_unowned(pTHX_ void *p)
{
    PGconn **slot = (PGconn **)p;
    if (*slot)
        PQfinish(*slot);
    Safefree(slot);
}

bool conn_open(pTHX_ imp_dbh_t *dbh, SV *conninfo, SV *user, SV *password)
{
    quorh_com_t *com = &dbh->rec.com;
    if (dbh->conn)
        croak("Quord::Pg::dr: database handle already connected");
    const char *keys[8], *vals[8];
    int n = 0;
    STRLEN len;
    keys[n] = "dbname";
    vals[n++] = SvOK(conninfo) ? quor_utf8_bytes(aTHX_ conninfo, &len) : "";
    if (SvOK(user)) {
        keys[n] = "user";
        vals[n++] = quor_utf8_bytes(aTHX_ user, &len);
    }
    if (SvOK(password)) {
        keys[n] = "password";
        vals[n++] = quor_utf8_bytes(aTHX_ password, &len);
    }
    keys[n] = "fallback_application_name";
    vals[n++] = "quor";
    /* Last, so that nothing in the data source overrides it: text is
     * exchanged as UTF-8, which is what Perl characters encode to. */
    keys[n] = "client_encoding";
    vals[n++] = "UTF8";
    keys[n] = nullptr;
    vals[n] = nullptr;

    PGconn *pg = PQconnectStartParams(keys, vals, 1);
    if (!pg)
        croak("Quord::Pg: out of memory");
    PGconn **unowned;
    Newx(unowned, 1, PGconn *);
    *unowned = pg;
    SAVEDESTRUCTOR_X(finish_unowned, unowned);
    /* Verbose while connecting: a failure's text then carries the
     * server's SQLSTATE (connect_state takes it, and the rest of the
     * verbose form, out). */
    PQsetErrorVerbosity(pg, PQERRORS_VERBOSE);
    const int timeout = connect_timeout(pg);
    const double deadline = timeout ? now() + timeout : 0;
    bool timed_out = false;
    PostgresPollingStatusType poll_status = PGRES_POLLING_WRITING;
    while (PQstatus(pg) != CONNECTION_BAD && poll_status != PGRES_POLLING_OK
           && poll_status != PGRES_POLLING_FAILED) {
        const bool writing = poll_status == PGRES_POLLING_WRITING;
        const int ready = wait_socket(aTHX_ nullptr, pg, writing, deadline, !writing);
        if (ready <= 0) {
            timed_out = ready == 0;
            break;
        }
        poll_status = PQconnectPoll(pg);
    }
    if (timed_out || PQstatus(pg) != CONNECTION_OK) {
        SV *msg = sv_2mortal(timed_out ? newSVpvf("timeout expired (connect_timeout=%d)", timeout)
                                       : newSVpv(PQerrorMessage(pg), 0));
        *unowned = nullptr;
        PQfinish(pg);
        while (SvCUR(msg) && isSPACE(SvPVX(msg)[SvCUR(msg) - 1]))
            SvCUR_set(msg, SvCUR(msg) - 1);
        char state[6];
        connect_state(aTHX_ msg, state);
        record_error(aTHX_ com, CONNECTION_BAD, state, SvPVX(msg), SvCUR(msg));
        return false;
    }
    PQsetErrorVerbosity(pg, PQERRORS_DEFAULT);
    /* Never a wait inside libpq from here on (see the top of this file). */
    PQsetnonblocking(pg, 1);

    conn_t *conn;
    Newxz(conn, 1, conn_t);
    conn->pg = pg;
    *unowned = nullptr;
    conn->refs = 1;
    conn->autocommit = true;
    conn->notices = newAV();
    conn->cancel = PQgetCancel(pg);
    conn->encoding = PQclientEncoding(pg);
    conn->owner = com;
    PQsetNoticeReceiver(pg, on_notice, conn);
    dbh->conn = conn;
    com->flags |= QUORCF_IMPSET;
    quorh_active_on(aTHX_ com);
    if (QPG_TRACING(2))
        QPG_TRACE("    Quord::Pg connected (server %d, libpq %d)\n", PQserverVersion(pg), PQlibVersion());
    return true;
}

/* Quord::Pg::dr::_open(dbh, conninfo, user, password) */
XS_INTERNAL(XS_dr__open)
{
    dXSARGS;
    if (items != 4)
        croak_xs_usage(cv, "dbh, conninfo, user, password");
    ST(0) = conn_open(aTHX_ dbh_of(aTHX_ ST(0)), ST(1), ST(2), ST(3)) ? &PL_sv_yes : &PL_sv_no;
    XSRETURN(1);
}

void boot_dr(pTHX)
{
    newXS("Quord::Pg::dr::_open", XS_dr__open, __FILE__);
}

} // namespace qpg
