/*
 * Pg_async.cpp - asynchronous queries: a do or an execute that sends its
 * statement and returns at once, and the methods that follow it up
 * (pg_ready, pg_wait, pg_result, pg_cancel), on the database handle or on
 * the statement that was executed.
 *
 * Between the send and pg_result the connection belongs to that query:
 * every other call that would talk to the server fails (conn_ready says
 * so), since libpq takes one query at a time and a second one would read
 * the first one's answer.  pg_notifies, pg_socket, quoting and the
 * methods here stay allowed.  No Perl code runs inside these methods
 * except signal handlers during a wait, which go through the busy guard
 * as in every other wait; an event loop calls them from its own
 * callbacks, between our calls, never inside one.
 *
 * The pending statement is not counted (conn->async_st): a statement
 * dropped, finished or disconnected while its query is pending abandons
 * the query (async_abandon), which the next call on the connection then
 * cancels and reads to its end; a database handle dropped or disconnected
 * does the same at its close.  So a program that loses interest in a
 * query never leaks it, and nothing refers to a freed statement.  In a
 * forked child the core never calls the driver for the parent's handles:
 * the child cannot take the parent's result.
 */
#include "quord_pg.h"

namespace qpg {

SV *async_sent(pTHX_ conn_t *conn, quorh_com_t *com, imp_sth_t *st, const char *sql, bool sent)
{
    if (!sent) {
        record_result_error(aTHX_ com, conn, nullptr);
        return &PL_sv_undef;
    }
    if (QPG_TRACING(2))
        QPG_TRACE("    Quord::Pg sent asynchronously\n");
    /* Pending from here: the flush below may run signal handlers, and the
     * query is already the server's. */
    conn->async = st ? ASYNC_ST : ASYNC_DO;
    conn->async_st = st;
    conn->async_sql = st ? nullptr : newSVpv(sql, 0);
    if (!conn_flush(aTHX_ conn)) {
        async_abandon(aTHX_ conn, true);
        record_result_error(aTHX_ com, conn, nullptr);
        return &PL_sv_undef;
    }
    return sv_2mortal(newSVpvs("0E0"));
}

void async_abandon(pTHX_ conn_t *conn, bool closing)
{
    if (!conn->async)
        return;
    conn->async = ASYNC_NONE;
    conn->async_st = nullptr;
    SV *sql = conn->async_sql;
    conn->async_sql = nullptr;
    SvREFCNT_dec(sql);
    if (!closing)
        conn->busy = true;      /* settle cancels it and reads its end */
}

SV *async_fact(pTHX_ const imp_dbh_t *dbh, const char *key)
{
    if (strEQ(key, "pg_async_pending"))
        return sv_2mortal(newSViv(dbh->conn && dbh->conn->async != ASYNC_NONE));
    return nullptr;
}

/* The record and connection of the database or statement handle a method
 * was called on; *st the statement, or null for a database handle. */
static conn_t *conn_of(pTHX_ SV *h, quorh_com_t **com, imp_sth_t **st)
{
    if (quors->getcom(aTHX_ h)->type == QUORT_ST) {
        imp_sth_t *s = sth_of(aTHX_ h);
        *st = s;
        *com = &s->rec.com;
        return s->conn;
    }
    imp_dbh_t *d = dbh_of(aTHX_ h);
    *st = nullptr;
    *com = &d->rec.com;
    return d->conn;
}

/* Whether the handle has a pending query to follow up: a database handle
 * any, a statement its own.  False with the reason recorded. */
static bool pending_for(pTHX_ conn_t *conn, quorh_com_t *com, const imp_sth_t *self)
{
    /* From Perl code inside another call on the connection (a signal
     * handler during pg_wait), reading would take that call's input. */
    if (!conn_callable(aTHX_ conn, com))
        return false;
    if (!conn || !conn->pg) {
        record_driver_error(aTHX_ com, ERR_DISCONNECTED, nullptr);
        return false;
    }
    if (!conn->async || (self && conn->async_st != self)) {
        record_driver_error(aTHX_ com, ERR_NO_ASYNC, nullptr);
        return false;
    }
    return true;
}

/* The connection of the handle a follow-up method was called on, when
 * it has a pending query to follow up; else null with the reason
 * recorded on *com. */
static conn_t *pending_of(pTHX_ SV *h, quorh_com_t **com)
{
    imp_sth_t *self;
    conn_t *conn = conn_of(aTHX_ h, com, &self);
    return pending_for(aTHX_ conn, *com, self) ? conn : nullptr;
}

/* Quord::Pg::_async_ready(h): 1 when the pending query's result can be
 * taken without waiting (or the connection failed, which taking it
 * reports), 0 while it runs; never waits.  Sends what is still unsent. */
XS_INTERNAL(XS_async_ready)
{
    dXSARGS;
    if (items != 1)
        croak_xs_usage(cv, "h");
    quorh_com_t *com;
    conn_t *conn = pending_of(aTHX_ ST(0), &com);
    if (!conn)
        XSRETURN_UNDEF;
    PGconn *pg = conn->pg;
    const int unsent = PQflush(pg);
    const bool ready = unsent < 0 || !PQconsumeInput(pg) || (!unsent && !PQisBusy(pg));
    ST(0) = ready ? &PL_sv_yes : &PL_sv_no;
    XSRETURN(1);
}

/* Quord::Pg::_async_wait(h, seconds): waits until pg_ready would be true,
 * at most `seconds` (undef: as long as it takes), running signal
 * handlers meanwhile.  1 ready, 0 when the time ran out. */
XS_INTERNAL(XS_async_wait)
{
    dXSARGS;
    if (items != 2)
        croak_xs_usage(cv, "h, seconds");
    SV *h = ST(0);
    quorh_com_t *com;
    conn_t *conn = pending_of(aTHX_ h, &com);
    if (!conn)
        XSRETURN_UNDEF;
    /* undef, or more than 30 years: no limit; below 0 (or NaN): none. */
    double seconds = SvOK(ST(1)) ? SvNV(ST(1)) : 1e9;
    if (!(seconds > 0))
        seconds = 0;
    const double deadline = seconds >= 1e9 ? 0 : conn_now() + seconds;
    int ready = PQconsumeInput(conn->pg) ? 0 : -1;
    if (!ready) {
        /* A signal handler may drop the handle meanwhile. */
        conn_hold(aTHX_ conn);
        ready = seconds == 0 ? (PQflush(conn->pg) == 0 && !PQisBusy(conn->pg)) : conn_wait_ready(aTHX_ conn, deadline);
        deliver_notices(aTHX_ conn, h);
    }
    ST(0) = ready ? &PL_sv_yes : &PL_sv_no;
    XSRETURN(1);
}

/* Quord::Pg::_async_result(h): waits for the pending query's result and
 * takes it: what do or execute would have returned (the rows changed,
 * "0E0", or undef with the error recorded); an executed statement is then
 * fetched as usual. */
XS_INTERNAL(XS_async_result)
{
    dXSARGS;
    if (items != 1)
        croak_xs_usage(cv, "h");
    SV *h = ST(0);
    quorh_com_t *com;
    conn_t *conn = pending_of(aTHX_ h, &com);
    if (!conn)
        XSRETURN_UNDEF;
    imp_sth_t *st = conn->async_st;
    SV *sql = conn->async_sql ? sv_2mortal(conn->async_sql) : nullptr;
    /* Taken: from here the query is in flight as any other is while its
     * caller reads it, and a die in a signal handler leaves it for the
     * next call to settle. */
    conn->async = ASYNC_NONE;
    conn->async_st = nullptr;
    conn->async_sql = nullptr;
    conn->busy = true;
    conn_hold(aTHX_ conn);
    SV *answer = &PL_sv_undef;
    if (st) {
        /* A signal handler may drop the statement while this call waits. */
        SV *inner = SvREFCNT_inc_simple_NN((SV *)st->rec.com.inner_hv);
        SAVEFREESV(inner);
        IV rows = 0;
        int ran = st_take(aTHX_ st, &rows);
        if (ran && closed_inside(aTHX_ conn, &st->rec.com)) {
            st_reset(aTHX_ st);
            ran = 0;
        }
        if (ran == 1)
            quorh_active_on(aTHX_ &st->rec.com);
        if (ran)
            answer = quor_rows_answer(aTHX_ sv_newmortal(), ran == 1, rows);
    } else {
        const IV rows = do_finish(aTHX_ conn, com, conn_collect(aTHX_ conn, com), sql ? SvPVX(sql) : "");
        if (rows >= 0)
            answer = rows ? sv_2mortal(newSViv(rows)) : sv_2mortal(newSVpvs("0E0"));
    }
    deliver_notices(aTHX_ conn, h);
    ST(0) = answer;
    XSRETURN(1);
}

/* Quord::Pg::_async_cancel(h): asks the server to stop the pending query,
 * whose result (taken as usual) then fails with 57014 unless it was done
 * already.  False, and no error, when nothing is pending: a timer may
 * fire just after the result came.  Safe from a signal handler. */
XS_INTERNAL(XS_async_cancel)
{
    dXSARGS;
    if (items != 1)
        croak_xs_usage(cv, "h");
    quorh_com_t *com;
    imp_sth_t *self;
    conn_t *conn = conn_of(aTHX_ ST(0), &com, &self);
    if (!conn || !conn->pg || !conn->async || (self && conn->async_st != self))
        XSRETURN_NO;
    char buf[256];
    if (!conn_cancel(conn, buf, sizeof buf)) {
        record_error(aTHX_ com, PGRES_FATAL_ERROR, "HY000", buf, strlen(buf));
        XSRETURN_UNDEF;
    }
    XSRETURN_YES;
}

void boot_async(pTHX)
{
    static const quor_xsub_t subs[] = {
        { "Quord::Pg::_async_ready",   XS_async_ready },
        { "Quord::Pg::_async_wait",    XS_async_wait },
        { "Quord::Pg::_async_result",  XS_async_result },
        { "Quord::Pg::_async_cancel",  XS_async_cancel },
    };
    quor_define_xsubs(aTHX_ subs, __FILE__);
}

} // namespace qpg
