/*
 * Pg_db.cpp - the database handle: attributes, transactions, do,
 * disconnect, ping, quoting, COPY and DESTROY.
 *
 * Transactions.  The server commits each statement on its own unless a
 * transaction is open.  With AutoCommit off the driver issues BEGIN just
 * before the first statement that runs while none is open, so commit and
 * rollback end it and the next statement begins another.  A statement
 * that fails inside a transaction leaves it aborted: the server refuses
 * everything (25P02) until rollback, and commit of an aborted transaction
 * rolls back and fails rather than report success.  Turning AutoCommit
 * back on commits what is open.
 */
#include "quord_pg.h"

#include <string.h>

namespace qpg {

/* The connection of a database handle that may send, or null with the
 * reason recorded. */
static PGconn *ready_db(pTHX_ imp_dbh_t *dbh)
{
    return conn_ready(aTHX_ dbh->conn, &dbh->rec.com, nullptr);
}

/* Runs a fixed statement and returns whether it worked (error recorded). */
static bool exec_ok(pTHX_ imp_dbh_t *dbh, const char *sql)
{
    PGresult *res = conn_exec(aTHX_ dbh->conn, &dbh->rec.com, sql);
    if (!res)
        return false;
    PQclear(res);
    return true;
}

/* Ends the open transaction with COMMIT or ROLLBACK.  An aborted
 * transaction cannot commit: it is rolled back and reported. */
static bool end_txn(pTHX_ imp_dbh_t *dbh, bool commit)
{
    conn_t *conn = dbh->conn;
    const PGTransactionStatusType txn = PQtransactionStatus(conn->pg);
    if (txn == PQTRANS_IDLE)
        return true;
    if (commit && txn == PQTRANS_INERROR) {
        exec_ok(aTHX_ dbh, "ROLLBACK");
        conn->dirty = false;
        record_driver_error(aTHX_ &dbh->rec.com, ERR_ABORTED, "the transaction was rolled back, not committed");
        return false;
    }
    const bool ok = exec_ok(aTHX_ dbh, commit ? "COMMIT" : "ROLLBACK");
    if (ok)
        conn->dirty = false;
    else if (commit)
        commit_unknown(aTHX_ &dbh->rec.com, conn, nullptr);
    return ok;
}

/* pg_statement_timeout's value in milliseconds: a number of them, or a
 * number with a unit as the server's settings take them ("30s", "5 min");
 * -1 for anything else. */
static IV timeout_ms(pTHX_ SV *value)
{
    STRLEN len;
    const char *p = SvPV(value, len), *end = p + len;
    char *after;
    const double n = strtod(p, &after);
    if (after == p || !isDIGIT(*p) || n < 0)
        return -1;
    while (after < end && *after == ' ')
        ++after;
    static const struct { const char *unit; double ms; } units[] = {
        { "", 1 }, { "ms", 1 }, { "s", 1000 }, { "min", 60000 }, { "h", 3600000 }, { "d", 86400000 },
    };
    for (const auto &u : units)
        if ((STRLEN)(end - after) == strlen(u.unit) && memEQ(after, u.unit, end - after)) {
            const double ms = n * u.ms + 0.5;
            return ms > (double)INT_MAX ? -1 : (IV)ms;
        }
    return -1;
}

/* STORE's part: the attributes the connection keeps. */
static bool db_store(pTHX_ imp_dbh_t *dbh, SV *h, const char *key, SV *value)
{
    conn_t *conn = dbh->conn;
    if (conn && quor_guard_busy(&conn->guard) && (strEQ(key, "AutoCommit") || strEQ(key, "pg_statement_timeout")))
        croak("Can't set %s->{%s}: %s", SvPV_nolen(h), key, QUOR_GUARD_BUSY_MSG);
    if (conn && conn->async && strEQ(key, "AutoCommit"))
        croak("Can't set %s->{%s}: %s", SvPV_nolen(h), key, QPG_ASYNC_PENDING_MSG);
    if (strEQ(key, "AutoCommit")) {
        const bool on = SvTRUE(value);
        if (on && conn && conn->pg && !conn->autocommit && !conn->lost
            && PQtransactionStatus(conn->pg) != PQTRANS_IDLE) {
            /* A failed commit must not pass silently: it dies here. */
            if (!end_txn(aTHX_ dbh, true)) {
                SV *errstr = dbh->rec.com.Errstr && SvROK(dbh->rec.com.Errstr) ? SvRV(dbh->rec.com.Errstr) : nullptr;
                croak("Quord::Pg::db STORE failed: AutoCommit stays off, COMMIT failed: %s",
                      errstr ? SvPV_nolen(errstr) : "");
            }
        }
        if (conn)
            conn->autocommit = on;
    } else if (strEQ(key, "ReadOnly")) {
        /* The server's word for it: transactions begun from now on refuse
         * writes (25006).  Session-wide, as pg_statement_timeout; the core
         * keeps the value itself (false is returned). */
        if (conn && conn->pg) {
            const char *sql = SvTRUE(value) ? "SELECT pg_catalog.set_config('default_transaction_read_only', 'on', false)"
                                            : "SELECT pg_catalog.set_config('default_transaction_read_only', 'off', false)";
            if (!ready_db(aTHX_ dbh) || !exec_ok(aTHX_ dbh, sql))
                croak("Can't set %s->{%s}: %s", SvPV_nolen(h), key, SvPV_nolen(SvRV(dbh->rec.com.Errstr)));
        }
        return false;
    } else if (strEQ(key, "pg_statement_timeout")) {
        const IV ms = SvOK(value) ? timeout_ms(aTHX_ value) : 0;
        if (ms < 0 || ms > INT_MAX)
            croak("Can't set %s->{%s}: %s is not a number of milliseconds (or of ms, s, min, h or d)",
                  SvPV_nolen(h), key, quors->neatsvpv(aTHX_ value, 0));
        if (conn && conn->pg) {
            /* Session-wide, outside any transaction's reach: a rollback
             * must not bring the old timeout back. */
            SV *sql = sv_2mortal(newSVpvf("SELECT pg_catalog.set_config('statement_timeout', '%d', false)", (int)ms));
            if (!ready_db(aTHX_ dbh) || !exec_ok(aTHX_ dbh, SvPVX(sql)))
                croak("Can't set %s->{%s}: %s", SvPV_nolen(h), key,
                      SvPV_nolen(SvRV(dbh->rec.com.Errstr)));
            conn->timeout_ms = ms;
        }
    } else if (option_key(key)) {
        /* Kept in the handle for its statements to read at prepare. */
        (void)hv_store(dbh->rec.com.inner_hv, key, (I32)strlen(key), newSViv(SvTRUE(value)), 0);
    } else
        return false;
    return true;
}

/* FETCH's part: the attributes the connection answers. */
static SV *db_fetch(pTHX_ imp_dbh_t *dbh, const char *key)
{
    const conn_t *conn = dbh->conn;
    PGconn *pg = conn && !conn->lost ? conn->pg : nullptr;
    if (strEQ(key, "AutoCommit"))
        return boolSV(!conn || conn->autocommit);
    if (strEQ(key, "pg_statement_timeout"))
        return conn ? sv_2mortal(newSViv(conn->timeout_ms)) : &PL_sv_undef;
    if (strEQ(key, "pg_server_version"))
        return pg ? sv_2mortal(newSViv(PQserverVersion(pg))) : &PL_sv_undef;
    if (strEQ(key, "pg_lib_version"))
        return sv_2mortal(newSViv(PQlibVersion()));
    if (strEQ(key, "pg_in_transaction"))
        return sv_2mortal(newSViv(pg && PQtransactionStatus(pg) != PQTRANS_IDLE));
    if (strEQ(key, "pg_transaction_aborted"))
        return sv_2mortal(newSViv(pg && PQtransactionStatus(pg) == PQTRANS_INERROR));
    if (strEQ(key, "pg_backend_pid"))
        return pg ? sv_2mortal(newSViv(PQbackendPID(pg))) : &PL_sv_undef;
    if (SV *value = async_fact(aTHX_ dbh, key))
        return value;
    return server_fact(aTHX_ dbh, key);
}

/* commit and rollback */
template <bool commit>
static void XS_db_end_txn(pTHX_ CV *cv)
{
    dXSARGS;
    if (items != 1)
        croak_xs_usage(cv, "dbh");
    SV *h = ST(0);
    imp_dbh_t *dbh = dbh_of(aTHX_ h);
    if (!ready_db(aTHX_ dbh)) {
        ST(0) = &PL_sv_no;
        XSRETURN(1);
    }
    if (dbh->conn->autocommit) {
        quor_carp(aTHX_ sv_2mortal(newSVpvf("%s ineffective with AutoCommit enabled", commit ? "commit" : "rollback")));
        ST(0) = &PL_sv_yes;
        XSRETURN(1);
    }
    const bool ok = end_txn(aTHX_ dbh, commit);
    deliver_notices(aTHX_ dbh->conn, h);
    ST(0) = ok ? &PL_sv_yes : &PL_sv_no;
    XSRETURN(1);
}

/* Quord::Pg::db::_do(dbh, statement, @values): without values through the
 * simple protocol (several statements may be given), with values as one
 * unnamed extended-protocol statement.  The rows changed, "0E0" for none,
 * or undef.  Quord::Pg::db::_do_async sends the same and returns "0E0" at
 * once; pg_result takes what it did (Pg_async.cpp). */
template <bool async>
static void XS_db__do(pTHX_ CV *cv)
{
    dXSARGS;
    if (items < 2)
        croak_xs_usage(cv, "dbh, statement, ...");
    SV *h = ST(0);
    imp_dbh_t *dbh = dbh_of(aTHX_ h);
    quorh_com_t *com = &dbh->rec.com;
    conn_t *conn = dbh->conn;
    PGconn *pg = ready_db(aTHX_ dbh);
    if (!pg)
        XSRETURN_UNDEF;
    STRLEN len;
    const char *text = SvOK(ST(1)) ? quor_utf8_bytes(aTHX_ ST(1), &len) : (len = 0, "");
    if (!*quor_sql_skip(text)) {
        record_error(aTHX_ com, PGRES_FATAL_ERROR, "42000", "empty statement", 15);
        XSRETURN_UNDEF;
    }
    if (!txn_exempt(text) && !conn_begin(aTHX_ conn, com))
        XSRETURN_UNDEF;
    PGresult *res;
    if (items == 2 && async) {
        ST(0) = async_sent(aTHX_ conn, com, nullptr, text, PQsendQuery(pg, text));
        deliver_notices(aTHX_ conn, h);
        XSRETURN(1);
    }
    if (items == 2)
        res = conn_exec(aTHX_ conn, com, text);
    else {
        int nparams = 0;
        AV *names = nullptr;
        SV **qmark = hv_fetchs(com->inner_hv, "pg_qmark_placeholders", 0);
        SV *sql = rewrite_placeholders(aTHX_ com, text, len, !qmark || SvTRUE(*qmark), &nparams, &names);
        if (!sql)
            XSRETURN_UNDEF;
        const int nvalues = (int)items - 2;
        if (nvalues != nparams) {
            record_driver_error(aTHX_ com, ERR_BIND_COUNT, quor_count_detail(aTHX_ nvalues, nparams, ""));
            XSRETURN_UNDEF;
        }
        SV *buf = sv_2mortal(newSV(nvalues * (sizeof(char *) + sizeof(int)) + 1));
        const char **ptrs = (const char **)SvPVX(buf);
        int *lens = (int *)(ptrs + nvalues);
        for (int i = 0; i < nvalues; ++i) {
            SV *holder = nullptr;
            ptrs[i] = param_bytes(aTHX_ ST(2 + i), false, &holder, &lens[i]);
            if (holder)
                sv_2mortal(holder);
            if (!ptrs[i] && lens[i] < 0) {
                SV *detail = sv_2mortal(newSVpvf("parameter %d", i + 1));
                record_driver_error(aTHX_ com, ERR_BAD_UTF8, SvPVX(detail));
                XSRETURN_UNDEF;
            }
        }
        if (QPG_TRACING(2))
            QPG_TRACE("    Quord::Pg %s\n", SvPVX(sql));
        res = nullptr;
        if (async) {
            ST(0) = async_sent(aTHX_ conn, com, nullptr, text,
                               PQsendQueryParams(pg, SvPVX(sql), nparams, nullptr, ptrs, lens, nullptr, 0));
            deliver_notices(aTHX_ conn, h);
            XSRETURN(1);
        }
        if (!PQsendQueryParams(pg, SvPVX(sql), nparams, nullptr, ptrs, lens, nullptr, 0))
            record_result_error(aTHX_ com, conn, nullptr);
        else {
            conn->busy = true;
            PGresult *first = conn_result(aTHX_ conn);
            PGresult *err = nullptr;
            conn_drain(aTHX_ conn, &err);
            const ExecStatusType s = first ? PQresultStatus(first) : PGRES_FATAL_ERROR;
            if (err || (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK)) {
                record_result_error(aTHX_ com, conn, err ? err : first);
                PQclear(first);
            } else
                res = first;
            PQclear(err);
        }
    }
    const IV rows = do_finish(aTHX_ conn, com, res, text);
    /* Last: the notice handlers it runs may die, and nothing is held now. */
    deliver_notices(aTHX_ conn, h);
    if (rows < 0)
        XSRETURN_UNDEF;
    ST(0) = rows ? sv_2mortal(newSViv(rows)) : sv_2mortal(newSVpvs("0E0"));
    XSRETURN(1);
}

IV do_finish(pTHX_ conn_t *conn, quorh_com_t *com, PGresult *res, const char *text)
{
    if (!res)
        commit_unknown(aTHX_ com, conn, text);
    if (res && commit_refused(aTHX_ com, res, text)) {
        PQclear(res);
        res = nullptr;
    }
    IV rows = -1;
    if (res && closed_inside(aTHX_ conn, com)) {
        PQclear(res);
        res = nullptr;
    }
    if (res) {
        if (!conn->autocommit) {
            const char *tag = PQcmdStatus(res);
            if (tag && strncmp(tag, "SELECT", 6) != 0 && strncmp(tag, "SHOW", 4) != 0)
                conn->dirty = true;
        }
        const char *n = PQcmdTuples(res);
        rows = *n ? (IV)strtoll(n, nullptr, 10) : PQresultStatus(res) == PGRES_TUPLES_OK ? PQntuples(res) : 0;
        PQclear(res);
    }
    return rows;
}

/* disconnect's part: an open transaction in which something ran is
 * rolled back with a warning. */
static bool db_close(pTHX_ imp_dbh_t *dbh)
{
    if (dbh->conn)
        conn_close_or_defer(aTHX_ dbh->conn, true);
    return true;
}

/* 1 when the server answers, 0 when the connection is closed or lost.
 * An empty query is the cheapest round trip, and is answered even inside
 * an aborted transaction. */
XS_INTERNAL(XS_db_ping)
{
    dXSARGS;
    if (items != 1)
        croak_xs_usage(cv, "dbh");
    imp_dbh_t *dbh = dbh_of(aTHX_ ST(0));
    conn_t *conn = dbh->conn;
    int alive = 0;
    if (conn && conn->pg && !conn->lost) {
        if (conn->streaming || conn->copying || conn->async || quor_guard_busy(&conn->guard) || conn->guard.close_wanted)
            alive = PQstatus(conn->pg) == CONNECTION_OK;
        else if (conn_ready(aTHX_ conn, nullptr, nullptr)) {
            PGresult *res = conn_exec(aTHX_ conn, nullptr, "");
            alive = res && !conn->lost;
            PQclear(res);
        }
    }
    ST(0) = sv_2mortal(newSViv(alive));
    XSRETURN(1);
}

/* Quord::Pg::db::_escape(dbh, text, identifier): libpq's escaping, which
 * knows the connection's encoding and settings; undef when disconnected. */
XS_INTERNAL(XS_db__escape)
{
    dXSARGS;
    if (items != 3)
        croak_xs_usage(cv, "dbh, text, identifier");
    imp_dbh_t *dbh = dbh_of(aTHX_ ST(0));
    PGconn *pg = dbh->conn && !dbh->conn->lost ? dbh->conn->pg : nullptr;
    if (!pg)
        XSRETURN_UNDEF;
    STRLEN len;
    const char *text = quor_utf8_bytes(aTHX_ ST(1), &len);
    char *out = SvTRUE(ST(2)) ? PQescapeIdentifier(pg, text, len) : PQescapeLiteral(pg, text, len);
    if (!out) {
        const char *msg = PQerrorMessage(pg);
        record_error(aTHX_ &dbh->rec.com, PGRES_FATAL_ERROR, "22021", msg, strlen(msg));
        XSRETURN_UNDEF;
    }
    ST(0) = sv_2mortal(quor_utf8_sv(aTHX_ out, strlen(out)));
    PQfreemem(out);
    XSRETURN(1);
}

/* ---- COPY -------------------------------------------------------------- */

/* Starts a COPY statement and checks the server entered the wanted mode. */
static bool copy_start(pTHX_ imp_dbh_t *dbh, SV *sqlsv, ExecStatusType want)
{
    quorh_com_t *com = &dbh->rec.com;
    conn_t *conn = dbh->conn;
    PGconn *pg = ready_db(aTHX_ dbh);
    if (!pg || !conn_begin(aTHX_ conn, com))
        return false;
    STRLEN len;
    const char *sql = quor_utf8_bytes(aTHX_ sqlsv, &len);
    if (!PQsendQuery(pg, sql)) {
        record_result_error(aTHX_ com, conn, nullptr);
        return false;
    }
    conn->busy = true;
    /* A COPY in the other direction is refused and ended by conn_result. */
    conn->copy_want = want;
    PGresult *res = conn_result(aTHX_ conn);
    conn->copy_want = 0;
    const ExecStatusType s = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
    if (s == want) {
        PQclear(res);
        return true;
    }
    PGresult *err = nullptr;
    conn_drain(aTHX_ conn, &err);
    const bool failed = s == PGRES_FATAL_ERROR || s == PGRES_BAD_RESPONSE;
    if (failed || err)
        record_result_error(aTHX_ com, conn, failed ? res : err);
    else {
        const char *msg = "the statement is not a COPY in that direction";
        record_error(aTHX_ com, PGRES_FATAL_ERROR, "HY000", msg, strlen(msg));
    }
    PQclear(err);
    PQclear(res);
    return false;
}

/* The start of pg_copy_in and pg_copy_out, given (dbh, statement,
 * target): the target, the source or sink of the lines, must be an array
 * or a code reference (*is_array says which), else the call dies with the
 * method's usage; then the COPY starts in the direction `want`.  The
 * database handle's block, or null with the error recorded.  While the
 * COPY runs (until the caller's LEAVE, or a die) the connection refuses
 * every other call: the source or sink may well try one. */
static imp_dbh_t *copy_begin(pTHX_ SV *h, SV *sqlsv, SV *target, ExecStatusType want, const char *usage,
                             bool *is_array)
{
    imp_dbh_t *dbh = dbh_of(aTHX_ h);
    *is_array = SvROK(target) && SvTYPE(SvRV(target)) == SVt_PVAV;
    if (!*is_array && !(SvROK(target) && SvTYPE(SvRV(target)) == SVt_PVCV))
        croak("Usage: $dbh->%s", usage);
    if (!copy_start(aTHX_ dbh, sqlsv, want))
        return nullptr;
    SAVEBOOL(dbh->conn->copying);
    dbh->conn->copying = true;
    return dbh;
}

/* The COPY's final result: rows copied, or -1 with the error recorded. */
static IV copy_finish(pTHX_ imp_dbh_t *dbh)
{
    conn_t *conn = dbh->conn;
    PGresult *res = conn_result(aTHX_ conn);
    PGresult *err = nullptr;
    conn_drain(aTHX_ conn, &err);
    IV rows = -1;
    if (!err && res && PQresultStatus(res) == PGRES_COMMAND_OK) {
        const char *n = PQcmdTuples(res);
        rows = *n ? (IV)strtoll(n, nullptr, 10) : 0;
        conn->dirty = true;
    } else
        record_result_error(aTHX_ &dbh->rec.com, conn, err ? err : res);
    PQclear(err);
    PQclear(res);
    return rows;
}

/* Ends a COPY for the method that ran it: the server's notices go to the
 * handle, an error the application's code raised meanwhile goes on, and
 * the answer is the rows copied ("0E0" for none) or undef with the error
 * recorded. */
static SV *copy_done(pTHX_ imp_dbh_t *dbh, SV *h, SV *errsv)
{
    IV rows = copy_finish(aTHX_ dbh);
    if (rows >= 0 && closed_inside(aTHX_ dbh->conn, &dbh->rec.com))
        rows = -1;
    deliver_notices(aTHX_ dbh->conn, h);
    if (errsv)
        croak_sv(errsv);
    if (rows < 0)
        return &PL_sv_undef;
    return rows ? sv_2mortal(newSViv(rows)) : sv_2mortal(newSVpvs("0E0"));
}

/* Quord::Pg::db::_copy_in(dbh, statement, source): source is an array of
 * lines or a code reference returning one line (or chunk) per call and
 * undef at the end.  A source that dies aborts the COPY on the server
 * first, so the connection stays usable. */
XS_INTERNAL(XS_db__copy_in)
{
    dXSARGS;
    if (items != 3)
        croak_xs_usage(cv, "dbh, statement, source");
    SV *h = ST(0);
    SV *source = ST(2);
    bool is_array;
    ENTER;
    SAVETMPS;
    imp_dbh_t *dbh = copy_begin(aTHX_ h, ST(1), source, PGRES_COPY_IN,
                                "pg_copy_in($statement, \\@lines or \\&next_line)", &is_array);
    if (!dbh) {
        LEAVE;
        XSRETURN_UNDEF;
    }
    conn_t *conn = dbh->conn;
    PGconn *pg = conn->pg;
    conn_hold(aTHX_ conn);
    const char *abort_msg = nullptr;
    SV *errsv = nullptr;
    size_t unflushed = 0;
    for (SSize_t i = 0;; ++i) {
        /* Each chunk's temporaries go with it: memory stays flat however
         * much is copied. */
        FREETMPS;
        SV *chunk;
        if (is_array) {
            if (i > av_top_index((AV *)SvRV(source)))
                break;
            SV **e = av_fetch((AV *)SvRV(source), i, 0);
            chunk = e ? *e : &PL_sv_undef;
            if (!SvOK(chunk))
                continue;
        } else {
            dSP;
            PUSHMARK(SP);
            PUTBACK;
            bool ok;
            const int count = quor_guard_call(aTHX_ &conn->guard, source, G_SCALAR | G_NOARGS, &ok);
            SPAGAIN;
            chunk = count ? POPs : &PL_sv_undef;
            PUTBACK;
            if (!ok) {
                errsv = conn->guard.died;       /* owned: mortal only past this call's FREETMPS */
                conn->guard.died = nullptr;
                abort_msg = "the source of the rows died";
                break;
            }
            if (conn->guard.close_wanted) {
                abort_msg = "the connection was closed";
                break;
            }
            if (!SvOK(chunk))
                break;
        }
        STRLEN len;
        const char *p = quor_utf8_bytes(aTHX_ chunk, &len);
        int put = len > (STRLEN)INT_MAX ? -1 : 0;
        while (!put && (put = PQputCopyData(pg, p, (int)len)) == 0)
            if (!conn_flush(aTHX_ conn))
                put = -1;
        /* libpq keeps what the socket does not take yet: past 64 kB it
         * is sent before more is read from the source. */
        if (put == 1 && (unflushed += len) >= 65536) {
            unflushed = 0;
            if (!conn_flush(aTHX_ conn))
                put = -1;
        }
        if (put != 1) {
            abort_msg = "sending the rows failed";
            break;
        }
    }
    int ended;
    while ((ended = PQputCopyEnd(pg, abort_msg)) == 0)
        if (!conn_flush(aTHX_ conn))
            break;
    if (ended != 1)
        record_result_error(aTHX_ &dbh->rec.com, conn, nullptr);
    FREETMPS;
    LEAVE;
    if (errsv)
        sv_2mortal(errsv);
    ST(0) = copy_done(aTHX_ dbh, h, errsv);
    XSRETURN(1);
}

/* Quord::Pg::db::_copy_out(dbh, statement, sink): each line the server
 * sends goes to the sink, an array (pushed) or a code reference (called
 * with the line).  Lines are text (characters).  A sink that dies has the
 * rest of the lines read and dropped before its error goes on. */
XS_INTERNAL(XS_db__copy_out)
{
    dXSARGS;
    if (items != 3)
        croak_xs_usage(cv, "dbh, statement, sink");
    SV *h = ST(0);
    SV *sink = ST(2);
    bool is_array;
    ENTER;
    SAVETMPS;
    imp_dbh_t *dbh = copy_begin(aTHX_ h, ST(1), sink, PGRES_COPY_OUT,
                                "pg_copy_out($statement, \\@lines or \\&take_line)", &is_array);
    if (!dbh) {
        LEAVE;
        XSRETURN_UNDEF;
    }
    conn_t *conn = dbh->conn;
    PGconn *pg = conn->pg;
    conn_hold(aTHX_ conn);
    SV *errsv = nullptr;
    for (;;) {
        FREETMPS;       /* each line's temporaries go with it */
        char *buf = nullptr;
        int n = PQgetCopyData(pg, &buf, 1);
        if (n == 0) {
            /* Nothing buffered yet: wait for the socket, as every wait does. */
            if (!conn_wait_input(aTHX_ conn))
                break;
            continue;
        }
        if (n < 0)
            break;      /* -1: done; -2: failed, reported by the final result */
        SV *line = sv_2mortal(quor_utf8_sv(aTHX_ buf, (STRLEN)n));
        PQfreemem(buf);
        if (errsv)
            continue;
        if (is_array)
            av_push((AV *)SvRV(sink), SvREFCNT_inc_simple_NN(line));
        else {
            dSP;
            PUSHMARK(SP);
            XPUSHs(line);
            PUTBACK;
            bool ok;
            quor_guard_call(aTHX_ &conn->guard, sink, G_DISCARD, &ok);
            if (!ok) {
                errsv = conn->guard.died;       /* owned: mortal only past this call's FREETMPS */
                conn->guard.died = nullptr;
            }
        }
    }
    FREETMPS;
    LEAVE;
    if (errsv)
        sv_2mortal(errsv);
    ST(0) = copy_done(aTHX_ dbh, h, errsv);
    XSRETURN(1);
}

/* A database handle is destroyed after all its statements (each holds
 * it), except in global destruction, when the connection record keeps
 * what is left safe.  Disconnects quietly: an open transaction is rolled
 * back, as the server would do anyway when the connection closes. */
static void db_release(pTHX_ imp_dbh_t *dbh)
{
    conn_t *conn = dbh->conn;
    dbh->conn = nullptr;
    if (conn) {
        conn_close_or_defer(aTHX_ conn, false);
        conn_unref(aTHX_ conn);
    }
}

void boot_db(pTHX)
{
    quor_define_db_methods<imp_dbh_t, dbh_of, db_fetch, db_store, db_close, db_release, &quors>(
        aTHX_ "Quord::Pg::db", "pg_", __FILE__);
    static const quor_xsub_t subs[] = {
        { "Quord::Pg::db::commit",     XS_db_end_txn<true> },
        { "Quord::Pg::db::rollback",   XS_db_end_txn<false> },
        { "Quord::Pg::db::_do",        XS_db__do<false> },
        { "Quord::Pg::db::_do_async",  XS_db__do<true> },
        { "Quord::Pg::db::ping",       XS_db_ping },
        { "Quord::Pg::db::_escape",    XS_db__escape },
        { "Quord::Pg::db::_copy_in",   XS_db__copy_in },
        { "Quord::Pg::db::_copy_out",  XS_db__copy_out },
    };
    quor_define_xsubs(aTHX_ subs, __FILE__);
}

} // namespace qpg
