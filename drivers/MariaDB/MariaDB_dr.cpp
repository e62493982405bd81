/*
 * MariaDB_dr.cpp - the driver handle's compiled part: connecting, and the
 * connection record (conn_t) a database handle shares with its statements.
 *
 * The connection is made non-blocking (MYSQL_OPT_NONBLOCK), and every
 * call that waits for the server runs as libmariadb's _start/_cont pair
 * around our own poll() on its socket (conn_call): a signal that arrives
 * meanwhile interrupts the poll, and perl runs its handler there, between
 * two reads.  So a handler (or an alarm) can cancel the statement being
 * waited for, which KILL QUERY on a second connection does.
 */
#include "quord_mariadb.h"

#include <errno.h>
#include <poll.h>
#include <string.h>

namespace qmdb {

void conn_ref(conn_t *conn)
{
    ++conn->refs;
}

static void conn_free_my(conn_t *conn)
{
    if (conn->my)
        mysql_close(conn->my);
    conn->my = nullptr;
}

void conn_unref(pTHX_ conn_t *conn)
{
    if (--conn->refs > 0)
        return;
    conn_free_my(conn);
    SvREFCNT_dec(conn->params);
    SvREFCNT_dec(conn->warnings);
    Safefree(conn);
}

bool wait_events(pTHX_ conn_t *conn, int status)
{
    struct pollfd p = { (int)mysql_get_socket(conn->my), 0, 0 };
    if (status & MYSQL_WAIT_READ)
        p.events |= POLLIN;
    if (status & MYSQL_WAIT_WRITE)
        p.events |= POLLOUT;
    if (status & MYSQL_WAIT_EXCEPT)
        p.events |= POLLPRI;
    const int timeout = status & MYSQL_WAIT_TIMEOUT ? (int)mysql_get_timeout_value_ms(conn->my) : -1;
    for (;;) {
        const int r = poll(&p, 1, timeout);
        if (r > 0)
            return true;
        if (r == 0)
            return false;
        if (errno != EINTR)
            return true;    /* the library's next read reports the failure */
        PERL_ASYNC_CHECK();
    }
}

bool in_transaction(conn_t *conn)
{
    unsigned int status = 0;
    if (!conn->my || conn->lost || mariadb_get_infov(conn->my, MARIADB_CONNECTION_SERVER_STATUS, &status))
        return false;
    return status & SERVER_STATUS_IN_TRANS;
}

/* One more step of the unfinished call; returns what it waits for next. */
static int resume(conn_t *conn, int ready)
{
    MYSQL *my = conn->my;
    MYSQL_STMT *stmt = conn->pending_stmt;
    int r = 0;
    switch ((conn_op)conn->pending) {
    case OP_QUERY: return mysql_real_query_cont(&r, my, ready);
    case OP_STORE: {
        MYSQL_RES *res = nullptr;
        const int status = mysql_store_result_cont(&res, my, ready);
        if (!status && res)
            mysql_free_result(res);
        return status;
    }
    case OP_NEXT: return mysql_next_result_cont(&r, my, ready);
    case OP_PING: return mysql_ping_cont(&r, my, ready);
    case OP_PREPARE: return mysql_stmt_prepare_cont(&r, stmt, ready);
    case OP_EXECUTE: return mysql_stmt_execute_cont(&r, stmt, ready);
    case OP_STMT_STORE: return mysql_stmt_store_result_cont(&r, stmt, ready);
    case OP_STMT_FETCH: return mysql_stmt_fetch_cont(&r, stmt, ready);
    case OP_STMT_NEXT: return mysql_stmt_next_result_cont(&r, stmt, ready);
    case OP_NONE: case OP_CONNECT: break;
    }
    return 0;
}

bool conn_settle(pTHX_ conn_t *conn)
{
    if (!conn->busy)
        return true;
    MYSQL *my = conn->my;
    if (my && !conn->lost && conn->pending != OP_CONNECT) {
        /* The server stops what it runs, so that finishing the call does
         * not wait for it; the answer is read and dropped. */
        conn_cancel(aTHX_ conn, nullptr);
        int status = conn->wait_status;
        while (status) {
            const int ready = wait_events(aTHX_ conn, status) ? status : MYSQL_WAIT_TIMEOUT;
            status = resume(conn, ready);
            conn->wait_status = status;
        }
        MYSQL_STMT *stmt = conn->pending_stmt;
        conn->busy = false;
        conn->pending = OP_NONE;
        conn->pending_stmt = nullptr;
        if (stmt) {
            /* An array binding's size outlives the call: a batch's. */
            unsigned int single = 0;
            mysql_stmt_attr_set(stmt, STMT_ATTR_ARRAY_SIZE, &single);
            mysql_stmt_free_result(stmt);
            while (mysql_stmt_more_results(stmt) && mysql_stmt_next_result(stmt) == 0)
                mysql_stmt_free_result(stmt);
        } else {
            if (mysql_field_count(my))
                if (MYSQL_RES *res = mysql_store_result(my))
                    mysql_free_result(res);
            while (mysql_more_results(my) && mysql_next_result(my) == 0)
                if (MYSQL_RES *res = mysql_store_result(my))
                    mysql_free_result(res);
        }
        if (imp_sth_t *st = conn->streaming) {
            st->streaming = false;
            st->has_rows = false;
            st->more = false;
            st->next_ready = false;
            conn->streaming = nullptr;
            quorh_active_off(aTHX_ &st->rec.com);
        }
        /* An unfinished batch is undone: its caller never saw statuses. */
        const U8 batch = conn->batch;
        conn->batch = BATCH_NONE;
        if (batch == BATCH_TXN)
            mysql_query(my, "ROLLBACK");
        else if (batch == BATCH_SAVEPOINT && in_transaction(conn))
            mysql_query(my, "ROLLBACK TO SAVEPOINT quord_mariadb_batch");
        if (mysql_ping(my) == 0)
            return true;
    }
    /* Nothing to take up (an interrupted connect), or the server is gone:
     * the connection ends here; the server rolls back what was open. */
    conn->busy = false;
    conn->pending = OP_NONE;
    conn->pending_stmt = nullptr;
    conn->lost = true;
    conn->streaming = nullptr;
    conn_free_my(conn);
    return false;
}

MYSQL *conn_ready(pTHX_ conn_t *conn, quorh_com_t *com, imp_sth_t *self)
{
    if (!conn || !conn->my) {
        record_driver_error(aTHX_ com, ERR_DISCONNECTED, nullptr);
        return nullptr;
    }
    if (conn->busy && !conn_settle(aTHX_ conn)) {
        record_driver_error(aTHX_ com, ERR_INTERRUPTED, nullptr);
        return nullptr;
    }
    if (conn->lost) {
        record_driver_error(aTHX_ com, ERR_LOST, nullptr);
        return nullptr;
    }
    if (conn->streaming && conn->streaming != self) {
        record_driver_error(aTHX_ com, ERR_STREAMING, nullptr);
        return nullptr;
    }
    return conn->my;
}

bool conn_query(pTHX_ conn_t *conn, quorh_com_t *com, const char *sql, STRLEN len, IV *rows)
{
    MYSQL *my = conn->my;
    if (QMDB_TRACING(2))
        QMDB_TRACE("    Quord::MariaDB %.*s\n", (int)len, sql);
    int err = 0;
    conn_call(aTHX_ conn, OP_QUERY, nullptr, [&] { return mysql_real_query_start(&err, my, sql, len); },
              [&](int ready) { return mysql_real_query_cont(&err, my, ready); });
    bool ok = !err;
    if (!ok)
        record_conn_error(aTHX_ com, conn);
    *rows = 0;
    /* Every result is read, so that the connection is idle after; a
     * failure among several statements ends the rest on the server. */
    while (ok) {
        MYSQL_RES *res = nullptr;
        conn_call(aTHX_ conn, OP_STORE, nullptr, [&] { return mysql_store_result_start(&res, my); },
                  [&](int ready) { return mysql_store_result_cont(&res, my, ready); });
        if (res) {
            *rows = (IV)mysql_num_rows(res);
            mysql_free_result(res);
        } else if (mysql_field_count(my) == 0)
            *rows = (IV)mysql_affected_rows(my);
        else {
            record_conn_error(aTHX_ com, conn);
            ok = false;
            break;
        }
        if (mysql_insert_id(my))
            conn->insert_id = mysql_insert_id(my);
        if (!mysql_more_results(my))
            break;
        int next = 0;
        conn_call(aTHX_ conn, OP_NEXT, nullptr, [&] { return mysql_next_result_start(&next, my); },
                  [&](int ready) { return mysql_next_result_cont(&next, my, ready); });
        if (next > 0) {
            record_conn_error(aTHX_ com, conn);
            ok = false;
        }
    }
    return ok;
}

void collect_warnings(pTHX_ conn_t *conn)
{
    MYSQL *my = conn->my;
    /* Not while rows or results are still arriving: they come first. */
    if (!my || conn->lost || conn->streaming || !mysql_warning_count(my))
        return;
    int err = 0;
    conn_call(aTHX_ conn, OP_QUERY, nullptr, [&] { return mysql_real_query_start(&err, my, "SHOW WARNINGS", 13); },
              [&](int ready) { return mysql_real_query_cont(&err, my, ready); });
    if (err)
        return;
    MYSQL_RES *res = mysql_store_result(my);
    if (!res)
        return;
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
        if (mysql_num_fields(res) < 3 || !row[0] || !row[2])
            continue;
        SV *msg = newSVpvf("%s %s: %s", row[0], row[1] ? row[1] : "", row[2]);
        if (quor_utf8_chars(SvPVX(msg), SvCUR(msg)))
            SvUTF8_on(msg);
        av_push(conn->warnings, msg);
    }
    mysql_free_result(res);
}

void deliver_warnings(pTHX_ conn_t *conn, SV *h)
{
    if (!conn || !conn->warnings)
        return;
    while (AvFILLp(conn->warnings) >= 0) {
        SV *msg = sv_2mortal(av_shift(conn->warnings));
        SV *handled = quors->event(aTHX_ h, "mariadb_warning", msg, &PL_sv_undef);
        /* Notes (DROP TABLE IF EXISTS of a missing table...) go to the
         * handlers only: PrintWarn is for what may be wrong. */
        if (!SvTRUE(handled) && conn->print_warn && !strnEQ(SvPVX(msg), "Note ", 5))
            quor_carp(aTHX_ msg);
    }
}

void conn_close(pTHX_ conn_t *conn, bool warn_rollback)
{
    if (!conn->my)
        return;
    for (imp_sth_t *st = conn->stmts; st; st = st->next)
        st_reset(aTHX_ st);
    if (!conn->lost && !conn->busy && in_transaction(conn)) {
        if (warn_rollback && conn->dirty)
            quor_carp(aTHX_ sv_2mortal(newSVpvs("Quord::MariaDB::db disconnect: rolling back the uncommitted transaction")));
        IV rows;
        conn_query(aTHX_ conn, nullptr, "ROLLBACK", 8, &rows);
    }
    if (QMDB_TRACING(2))
        QMDB_TRACE("    Quord::MariaDB close\n");
    conn_free_my(conn);
    conn->dirty = false;
    conn->busy = false;
    conn->streaming = nullptr;
}

/* A text parameter of the connection, or null. */
static const char *param(pTHX_ HV *params, const char *key)
{
    SV **v = hv_fetch(params, key, (I32)strlen(key), 0);
    if (!v || !SvOK(*v))
        return nullptr;
    STRLEN len;
    return quor_utf8_bytes(aTHX_ *v, &len);
}

/* A new MYSQL record, set up from the parameters, connected; null with
 * the library's error left in *failed (the caller's to mysql_close) when
 * the connection failed.  `conn` lends its waiting (a signal may run its
 * handler while the server is slow to answer). */
static MYSQL *connect_with(pTHX_ conn_t *conn, HV *params, MYSQL **failed)
{
    /* Every parameter read first: reading may run perl code (magic), and
     * the MYSQL record below must not be a local when perl code dies. */
    static const struct { const char *key; mysql_option opt; } tls[] = {
        { "ssl_key", MYSQL_OPT_SSL_KEY },     { "ssl_cert", MYSQL_OPT_SSL_CERT },
        { "ssl_ca", MYSQL_OPT_SSL_CA },       { "ssl_capath", MYSQL_OPT_SSL_CAPATH },
        { "ssl_cipher", MYSQL_OPT_SSL_CIPHER }, { "ssl_crl", MYSQL_OPT_SSL_CRL },
        { "ssl_crlpath", MYSQL_OPT_SSL_CRLPATH }, { "tls_version", MARIADB_OPT_TLS_VERSION },
    };
    const char *tls_values[sizeof tls / sizeof tls[0]];
    for (size_t i = 0; i < sizeof tls / sizeof tls[0]; ++i)
        tls_values[i] = param(aTHX_ params, tls[i].key);
    const char *timeout = param(aTHX_ params, "connect_timeout");
    const char *ssl = param(aTHX_ params, "ssl");
    const char *verify = param(aTHX_ params, "ssl_verify_server_cert");
    const char *host = param(aTHX_ params, "host");
    const char *user = param(aTHX_ params, "user");
    const char *password = param(aTHX_ params, "password");
    const char *db = param(aTHX_ params, "database");
    const char *socket = param(aTHX_ params, "socket");
    const char *port = param(aTHX_ params, "port");
    const char *multi = param(aTHX_ params, "multi_statements");
    const unsigned long flags = multi && strtol(multi, nullptr, 10) ? CLIENT_MULTI_STATEMENTS | CLIENT_MULTI_RESULTS
                                                                     : CLIENT_MULTI_RESULTS;

    MYSQL *my = mysql_init(nullptr);
    if (!my)
        croak("Quord::MariaDB: out of memory");
    *failed = my;
    /* Text is exchanged as UTF-8 (utf8mb4: the whole of Unicode), which is
     * what Perl characters encode to; nothing in the data source changes it. */
    mysql_optionsv(my, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    mysql_optionsv(my, MYSQL_OPT_NONBLOCK, 0);
    my_bool no = 0, yes = 1;
    mysql_optionsv(my, MYSQL_OPT_RECONNECT, &no);
    if (timeout) {
        unsigned int secs = (unsigned int)strtoul(timeout, nullptr, 10);
        mysql_optionsv(my, MYSQL_OPT_CONNECT_TIMEOUT, &secs);
    }
    for (size_t i = 0; i < sizeof tls / sizeof tls[0]; ++i)
        if (tls_values[i])
            mysql_optionsv(my, tls[i].opt, tls_values[i]);
    if (ssl && strtol(ssl, nullptr, 10))
        mysql_optionsv(my, MYSQL_OPT_SSL_ENFORCE, &yes);
    if (verify) {
        my_bool v = strtol(verify, nullptr, 10) != 0;
        mysql_optionsv(my, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &v);
    }
    MYSQL *ret = nullptr;
    /* Held by the record while the connect waits, so that a signal
     * handler that dies leaves it where the record's owner frees it. */
    MYSQL *const saved = conn->my;
    conn->my = my;
    conn_call(aTHX_ conn, OP_CONNECT, nullptr,
              [&] {
                  return mysql_real_connect_start(&ret, my, host, user, password, db,
                                                  port ? (unsigned int)strtoul(port, nullptr, 10) : 0, socket, flags);
              },
              [&](int ready) { return mysql_real_connect_cont(&ret, my, ready); });
    conn->my = saved;
    if (!ret)
        return nullptr;
    /* ssl=1 means no connection in the clear, whatever the library or the
     * server agreed to: checked here rather than trusted.  *failed then
     * carries no error of its own. */
    if (ssl && strtol(ssl, nullptr, 10) && !mysql_get_ssl_cipher(my)) {
        mysql_close(my);
        if (!(*failed = mysql_init(nullptr)))
            croak("Quord::MariaDB: out of memory");
        return nullptr;
    }
    *failed = nullptr;
    return my;
}

/* The save stack's end of a cancelling connection's record: closed
 * however conn_cancel ends, a signal handler dying in its connect too. */
static void side_free(pTHX_ void *p)
{
    conn_t *side = (conn_t *)p;
    if (side->my)
        mysql_close(side->my);
    Safefree(side);
}

bool conn_cancel(pTHX_ conn_t *conn, quorh_com_t *com)
{
    /* Its own record: the connection being cancelled is mid-call.  The
     * connect waits with perl's signal handlers running, and one may
     * die: the record is the save stack's from the start, holding the
     * MYSQL record from mysql_init on (connect_with puts it there). */
    ENTER;
    conn_t *side;
    Newxz(side, 1, conn_t);
    SAVEDESTRUCTOR_X(side_free, side);
    MYSQL *failed = nullptr;
    MYSQL *my = connect_with(aTHX_ side, conn->params, &failed);
    side->my = my ? my : failed;
    bool ok = false;
    if (!my) {
        const char *msg = mysql_errno(failed) ? mysql_error(failed) : "the cancelling connection is not encrypted";
        record_error(aTHX_ com, mysql_errno(failed) ? mysql_errno(failed) : 2026, mysql_sqlstate(failed), msg,
                     strlen(msg));
    } else {
        char sql[48];
        const int len = snprintf(sql, sizeof sql, "KILL QUERY %lu", conn->thread_id);
        ok = mysql_real_query(my, sql, len) == 0;
        if (!ok) {
            const char *msg = mysql_error(my);
            record_error(aTHX_ com, mysql_errno(my), mysql_sqlstate(my), msg, strlen(msg));
        }
    }
    LEAVE;
    return ok;
}

static bool conn_open(pTHX_ imp_dbh_t *dbh, HV *params)
{
    quorh_com_t *com = &dbh->rec.com;
    if (dbh->conn)
        croak("Quord::MariaDB::dr: database handle already connected");
    /* Each thread that uses libmariadb sets up its part once; repeated
     * calls are cheap. */
    mysql_thread_init();
    conn_t *conn;
    Newxz(conn, 1, conn_t);
    conn->refs = 1;
    conn->params = (HV *)SvREFCNT_inc_simple_NN((SV *)params);
    conn->warnings = newAV();
    /* The handle's from here, so that a die below (a signal handler while
     * the server is slow to answer) frees it with the handle. */
    dbh->conn = conn;
    com->flags |= QUORCF_IMPSET;
    MYSQL *failed = nullptr;
    MYSQL *my = connect_with(aTHX_ conn, params, &failed);
    if (!my) {
        const unsigned int err = mysql_errno(failed);
        SV *msg = sv_2mortal(newSVpv(err ? mysql_error(failed)
                                         : "TLS was asked for (ssl=1) but the connection is not encrypted", 0));
        char state[6];
        /* libmariadb's own failures (no server there) say HY000: 08001,
         * the client could not connect, is the truer state. */
        const char *s = mysql_sqlstate(failed);
        strncpy(state, s && strcmp(s, "HY000") != 0 && strcmp(s, "00000") != 0 ? s : "08001", 5);
        state[5] = 0;
        mysql_close(failed);
        dbh->conn = nullptr;
        conn_unref(aTHX_ conn);
        record_error(aTHX_ com, err ? err : 2026, state, SvPVX(msg), SvCUR(msg));
        return false;
    }
    conn->my = my;
    const char *multi = param(aTHX_ params, "multi_statements");
    conn->multi = multi && strtol(multi, nullptr, 10);
    conn->autocommit = true;
    conn->print_warn = true;
    conn->thread_id = mysql_thread_id(my);
    quorh_active_on(aTHX_ com);
    if (QMDB_TRACING(2))
        QMDB_TRACE("    Quord::MariaDB connected (server %s, thread %lu)\n", mysql_get_server_info(my),
                   conn->thread_id);
    return true;
}

/* Quord::MariaDB::dr::_open(dbh, \%params) */
XS_INTERNAL(XS_dr__open)
{
    dXSARGS;
    if (items != 2 || !SvROK(ST(1)) || SvTYPE(SvRV(ST(1))) != SVt_PVHV)
        croak_xs_usage(cv, "dbh, \\%params");
    ST(0) = conn_open(aTHX_ dbh_of(aTHX_ ST(0)), (HV *)SvRV(ST(1))) ? &PL_sv_yes : &PL_sv_no;
    XSRETURN(1);
}

void boot_dr(pTHX)
{
    newXS("Quord::MariaDB::dr::_open", XS_dr__open, __FILE__);
}

} // namespace qmdb
