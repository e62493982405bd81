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
 */
#include "quord_pg.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <string.h>
#include <strings.h>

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
    SvREFCNT_dec(conn->notices);
    SvREFCNT_dec(conn->dealloc);
    Safefree(conn);
}

/* libpq calls this from inside its own reads: no perl code may run here
 * (a die would unwind through libpq), so the text is only queued. */
static void on_notice(void *arg, const PGresult *res)
{
    dTHX;
    conn_t *conn = (conn_t *)arg;
    const char *severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
    const char *primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    if (!conn->notices || !primary)
        return;
    SV *msg = newSVpvf("%s:  %s", severity ? severity : "NOTICE", primary);
    if (const char *detail = PQresultErrorField(res, PG_DIAG_MESSAGE_DETAIL))
        sv_catpvf(msg, "\nDETAIL:  %s", detail);
    if (quor_utf8_chars(SvPVX(msg), SvCUR(msg)))
        SvUTF8_on(msg);
    av_push(conn->notices, msg);
}

/* A close asked for while Perl code ran inside a call, carried out now
 * that the call has returned. */
static void finish_deferred_close(conn_t *conn)
{
    if (!conn->guard.close_wanted || quor_guard_busy(&conn->guard))
        return;
    conn->guard.close_wanted = false;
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
    }
    finish_deferred_close(conn);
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

void conn_close_or_defer(pTHX_ conn_t *conn, bool warn_rollback)
{
    if (!quor_guard_busy(&conn->guard)) {
        conn_close(aTHX_ conn, warn_rollback);
        return;
    }
    conn->guard.close_wanted = true;
    stop_inside(conn, false);
}

/* Marks the connection lost when libpq says so: from then on nothing is
 * sent, and every call reports it. */
static void note_status(conn_t *conn)
{
    if (conn->pg && PQstatus(conn->pg) == CONNECTION_BAD)
        conn->lost = true;
}

/* Waits until the socket is readable (or writable), running perl's
 * signal handlers when a signal interrupts.  False on a socket error.
 * The handlers run through the connection's busy guard (`conn`, null
 * while connecting, when no handle can reach it yet): what they may do
 * there, and a die kept to be thrown when the call has returned, the
 * query cancelled meanwhile so that the wait ends soon. */
static bool wait_socket(pTHX_ conn_t *conn, PGconn *pg, bool for_write)
{
    struct pollfd p = { PQsocket(pg), (short)(for_write ? POLLOUT : POLLIN), 0 };
    if (p.fd < 0)
        return false;
    for (;;) {
        const int r = poll(&p, 1, -1);
        if (r >= 0)
            return true;
        if (errno != EINTR)
            return false;
        if (!conn) {
            PERL_ASYNC_CHECK();
            continue;
        }
        if (!PL_sig_pending)
            continue;
        conn_hold(aTHX_ conn);
        const bool died = !quor_guard_signals(aTHX_ &conn->guard);
        stop_inside(conn, died);
    }
}

PGresult *conn_result(pTHX_ conn_t *conn)
{
    PGconn *pg = conn->pg;
    if (!pg)
        return nullptr;
    while (PQisBusy(pg)) {
        if (!wait_socket(aTHX_ conn, pg, false) || !PQconsumeInput(pg))
            break;      /* PQgetResult now reports the failure */
    }
    PGresult *res = PQgetResult(pg);
    if (!res) {
        conn->busy = false;
        note_status(conn);
    }
    return res;
}

bool conn_wait_input(pTHX_ conn_t *conn)
{
    if (wait_socket(aTHX_ conn, conn->pg, false) && PQconsumeInput(conn->pg))
        return true;
    note_status(conn);
    return false;
}

void conn_drain(pTHX_ conn_t *conn, PGresult **err)
{
    while (PGresult *res = conn_result(aTHX_ conn)) {
        const ExecStatusType status = PQresultStatus(res);
        if (err && (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE)) {
            if (*err)
                PQclear(*err);
            *err = res;
        } else
            PQclear(res);
        if (PQstatus(conn->pg) == CONNECTION_BAD)
            break;
    }
    conn->busy = false;
    note_status(conn);
}

/* Leaves the connection idle: a query left in flight is cancelled (its
 * reader is gone) and its results read and dropped.  A pipeline left
 * behind (execute_array interrupted by a die) is closed with a sync and
 * read to its end, after which libpq lets it go. */
static void settle(pTHX_ conn_t *conn)
{
    PGconn *pg = conn->pg;
    if (!conn->busy || !pg)
        return;
    if (conn->cancel) {
        char buf[256];
        PQcancel(conn->cancel, buf, sizeof buf);
    }
    if (PQpipelineStatus(pg) != PQ_PIPELINE_OFF) {
        PQpipelineSync(pg);
        while (!PQexitPipelineMode(pg) && PQstatus(pg) == CONNECTION_OK) {
            if (PGresult *res = conn_result(aTHX_ conn))
                PQclear(res);
            conn->busy = true;      /* a null between queries is not the end */
        }
    }
    conn_drain(aTHX_ conn, nullptr);
}

PGconn *conn_ready(pTHX_ conn_t *conn, quorh_com_t *com, imp_sth_t *self)
{
    if (!conn_callable(aTHX_ conn, com))
        return nullptr;
    if (conn)
        finish_deferred_close(conn);
    if (!conn || !conn->pg) {
        record_driver_error(aTHX_ com, ERR_DISCONNECTED, nullptr);
        return nullptr;
    }
    if (conn->streaming && conn->streaming != self) {
        record_driver_error(aTHX_ com, ERR_STREAMING, nullptr);
        return nullptr;
    }
    if (!conn->streaming)
        settle(aTHX_ conn);
    note_status(conn);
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
        note_status(conn);
        if (com)
            record_result_error(aTHX_ com, conn, nullptr);
        return nullptr;
    }
    conn->busy = true;
    PGresult *last = nullptr, *err = nullptr;
    while (PGresult *res = conn_result(aTHX_ conn)) {
        const ExecStatusType status = PQresultStatus(res);
        PGresult **slot = status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE ? &err : &last;
        if (*slot)
            PQclear(*slot);
        *slot = res;
        if (PQstatus(conn->pg) == CONNECTION_BAD)
            break;
    }
    conn->busy = false;
    note_status(conn);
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
    for (imp_sth_t *st = conn->stmts; st; st = st->next)
        st_reset(aTHX_ st);
    settle(aTHX_ conn);
    note_status(conn);
    const PGTransactionStatusType txn = PQtransactionStatus(conn->pg);
    if (!conn->lost && (txn == PQTRANS_INTRANS || txn == PQTRANS_INERROR)) {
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
 * libpq puts what the server sent; else 08001. */
static void connect_state(const char *msg, char state[6])
{
    strcpy(state, "08001");
    const char *p = strstr(msg, ":  ");
    if (!p)
        return;
    p += 3;
    for (int i = 0; i < 5; ++i)
        if (!isDIGIT(p[i]) && !isUPPER(p[i]))
            return;
    if (p[5] != ':')
        return;
    memcpy(state, p, 5);
    state[5] = 0;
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
    /* Verbose while connecting: the failure text then carries the
     * server's SQLSTATE. */
    PQsetErrorVerbosity(pg, PQERRORS_VERBOSE);
    PostgresPollingStatusType poll_status = PGRES_POLLING_WRITING;
    while (PQstatus(pg) != CONNECTION_BAD && poll_status != PGRES_POLLING_OK
           && poll_status != PGRES_POLLING_FAILED) {
        if (!wait_socket(aTHX_ nullptr, pg, poll_status == PGRES_POLLING_WRITING))
            break;
        poll_status = PQconnectPoll(pg);
    }
    if (PQstatus(pg) != CONNECTION_OK) {
        SV *msg = sv_2mortal(newSVpv(PQerrorMessage(pg), 0));
        PQfinish(pg);
        while (SvCUR(msg) && isSPACE(SvPVX(msg)[SvCUR(msg) - 1]))
            SvCUR_set(msg, SvCUR(msg) - 1);
        char state[6];
        connect_state(SvPVX(msg), state);
        record_error(aTHX_ com, CONNECTION_BAD, state, SvPVX(msg), SvCUR(msg));
        return false;
    }
    PQsetErrorVerbosity(pg, PQERRORS_DEFAULT);

    conn_t *conn;
    Newxz(conn, 1, conn_t);
    conn->pg = pg;
    conn->refs = 1;
    conn->autocommit = true;
    conn->notices = newAV();
    conn->cancel = PQgetCancel(pg);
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
