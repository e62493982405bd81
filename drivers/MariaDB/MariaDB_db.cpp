/*
 * MariaDB_db.cpp - the database handle: attributes, transactions, do,
 * disconnect, ping, quoting and DESTROY.
 *
 * Transactions are the server's own: AutoCommit is the session's
 * autocommit variable, set through mysql_autocommit, so the server opens
 * a transaction with the first statement after a commit or rollback.
 * Turning AutoCommit back on commits what is open (and dies when that
 * fails rather than let it pass).
 */
#include "quord_mariadb.h"

#include <string.h>

namespace qmdb {

static MYSQL *ready_db(pTHX_ imp_dbh_t *dbh)
{
    return conn_ready(aTHX_ dbh->conn, &dbh->rec.com, nullptr);
}

/* Runs a fixed statement; false with the error recorded. */
static bool exec_ok(pTHX_ imp_dbh_t *dbh, const char *sql)
{
    IV rows;
    return conn_query(aTHX_ dbh->conn, &dbh->rec.com, sql, strlen(sql), &rows);
}

static bool end_txn(pTHX_ imp_dbh_t *dbh, bool commit)
{
    const bool ok = exec_ok(aTHX_ dbh, commit ? "COMMIT" : "ROLLBACK");
    if (ok)
        dbh->conn->dirty = false;
    return ok;
}

static bool db_store(pTHX_ imp_dbh_t *dbh, SV *h, const char *key, SV *value)
{
    conn_t *conn = dbh->conn;
    if (strEQ(key, "AutoCommit")) {
        const bool on = SvTRUE(value);
        if (conn && conn->my && !conn->lost && on != conn->autocommit) {
            if (!ready_db(aTHX_ dbh) || (on && in_transaction(conn) && !end_txn(aTHX_ dbh, true))
                || !exec_ok(aTHX_ dbh, on ? "SET autocommit=1" : "SET autocommit=0")) {
                SV *errstr = dbh->rec.com.Errstr && SvROK(dbh->rec.com.Errstr) ? SvRV(dbh->rec.com.Errstr) : nullptr;
                croak("Quord::MariaDB::db STORE failed: AutoCommit stays %s: %s", conn->autocommit ? "on" : "off",
                      errstr ? SvPV_nolen(errstr) : "");
            }
        }
        if (conn)
            conn->autocommit = on;
    } else if (strEQ(key, "PrintWarn")) {
        if (conn)
            conn->print_warn = SvTRUE(value);
    } else if (strEQ(key, "mariadb_statement_timeout")) {
        const IV ms = SvOK(value) ? SvIV(value) : 0;
        if (ms < 0 || ms > INT_MAX)
            croak("Can't set %s->{%s}: %" IVdf " is not a number of milliseconds", SvPV_nolen(h), key, ms);
        if (conn && conn->my) {
            /* The session's max_statement_time, in seconds: a statement
             * that runs longer fails with 1969 (SQLSTATE 70100). */
            SV *sql = sv_2mortal(newSVpvf("SET SESSION max_statement_time = %d.%03d", (int)(ms / 1000),
                                          (int)(ms % 1000)));
            if (!ready_db(aTHX_ dbh) || !exec_ok(aTHX_ dbh, SvPVX(sql)))
                croak("Can't set %s->{%s}: %s", SvPV_nolen(h), key, SvPV_nolen(SvRV(dbh->rec.com.Errstr)));
            conn->timeout_ms = ms;
        }
    } else
        return false;
    return true;
}

static SV *db_fetch(pTHX_ imp_dbh_t *dbh, const char *key)
{
    conn_t *conn = dbh->conn;
    MYSQL *my = conn && !conn->lost ? conn->my : nullptr;
    if (strEQ(key, "AutoCommit"))
        return boolSV(!conn || conn->autocommit);
    if (strEQ(key, "PrintWarn"))
        return boolSV(!conn || conn->print_warn);
    if (strEQ(key, "mariadb_statement_timeout"))
        return conn ? sv_2mortal(newSViv(conn->timeout_ms)) : &PL_sv_undef;
    if (strEQ(key, "mariadb_server_version"))
        return my ? sv_2mortal(newSVuv(mysql_get_server_version(my))) : &PL_sv_undef;
    if (strEQ(key, "mariadb_server_info"))
        return my ? sv_2mortal(newSVpv(mysql_get_server_info(my), 0)) : &PL_sv_undef;
    if (strEQ(key, "mariadb_client_version"))
        return sv_2mortal(newSVuv(mysql_get_client_version()));
    if (strEQ(key, "mariadb_host_info"))
        return my ? sv_2mortal(newSVpv(mysql_get_host_info(my), 0)) : &PL_sv_undef;
    if (strEQ(key, "mariadb_in_transaction"))
        return boolSV(conn && in_transaction(conn));
    if (strEQ(key, "mariadb_thread_id"))
        return my ? sv_2mortal(newSVuv(conn->thread_id)) : &PL_sv_undef;
    if (strEQ(key, "mariadb_insert_id"))
        return conn ? sv_2mortal(newSVuv((UV)conn->insert_id)) : &PL_sv_undef;
    if (strEQ(key, "mariadb_ssl_cipher")) {
        const char *c = my ? mysql_get_ssl_cipher(my) : nullptr;
        return c ? sv_2mortal(newSVpv(c, 0)) : &PL_sv_undef;
    }
    return nullptr;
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
    collect_warnings(aTHX_ dbh->conn);
    deliver_warnings(aTHX_ dbh->conn, h);
    ST(0) = ok ? &PL_sv_yes : &PL_sv_no;
    XSRETURN(1);
}

/* Quord::MariaDB::db::_do(dbh, statement): through the text protocol
 * (several statements when the connection allows them).  The rows changed,
 * "0E0" for none, or undef. */
XS_INTERNAL(XS_db__do)
{
    dXSARGS;
    dXSTARG;
    if (items != 2)
        croak_xs_usage(cv, "dbh, statement");
    SV *h = ST(0);
    imp_dbh_t *dbh = dbh_of(aTHX_ h);
    conn_t *conn = dbh->conn;
    STRLEN len;
    const char *text = quor_utf8_bytes(aTHX_ ST(1), &len);
    if (!ready_db(aTHX_ dbh))
        XSRETURN_UNDEF;
    IV rows = 0;
    const bool ok = conn_query(aTHX_ conn, &dbh->rec.com, text, len, &rows);
    if (ok && !conn->autocommit)
        conn->dirty = true;
    collect_warnings(aTHX_ conn);
    deliver_warnings(aTHX_ conn, h);
    if (!ok)
        XSRETURN_UNDEF;
    ST(0) = quor_rows_answer(aTHX_ TARG, false, rows);
    XSRETURN(1);
}

static bool db_close(pTHX_ imp_dbh_t *dbh)
{
    if (dbh->conn)
        conn_close(aTHX_ dbh->conn, true);
    return true;
}

/* 1 when the server answers, 0 when the connection is closed or lost.
 * Never reconnects. */
XS_INTERNAL(XS_db_ping)
{
    dXSARGS;
    if (items != 1)
        croak_xs_usage(cv, "dbh");
    imp_dbh_t *dbh = dbh_of(aTHX_ ST(0));
    conn_t *conn = dbh->conn;
    int alive = 0;
    if (conn && conn->my && !conn->lost && conn_settle(aTHX_ conn)) {
        if (conn->streaming)
            alive = 1;
        else {
            MYSQL *my = conn->my;
            int err = 0;
            conn_call(aTHX_ conn, OP_PING, nullptr, [&] { return mysql_ping_start(&err, my); },
                      [&](int ready) { return mysql_ping_cont(&err, my, ready); });
            alive = !err;
            if (err && (mysql_errno(my) == 2006 || mysql_errno(my) == 2013))
                conn->lost = true;
        }
    }
    ST(0) = sv_2mortal(newSViv(alive));
    XSRETURN(1);
}

/* Quord::MariaDB::db::_escape(dbh, text): the text escaped for the
 * connection's character set and SQL mode, or undef when disconnected. */
XS_INTERNAL(XS_db__escape)
{
    dXSARGS;
    if (items != 2)
        croak_xs_usage(cv, "dbh, text");
    imp_dbh_t *dbh = dbh_of(aTHX_ ST(0));
    STRLEN len;
    const char *text = quor_utf8_bytes(aTHX_ ST(1), &len);
    MYSQL *my = dbh->conn && !dbh->conn->lost ? dbh->conn->my : nullptr;
    if (!my)
        XSRETURN_UNDEF;
    SV *out = sv_2mortal(newSV(2 * len + 3));
    char *p = SvPVX(out);
    p[0] = '\'';
    const unsigned long n = mysql_real_escape_string(my, p + 1, text, len);
    p[n + 1] = '\'';
    p[n + 2] = 0;
    SvCUR_set(out, n + 2);
    SvPOK_only(out);
    if (quor_utf8_chars(p, n + 2))
        SvUTF8_on(out);
    ST(0) = out;
    XSRETURN(1);
}

/* Quord::MariaDB::db::_cancel(dbh): KILL QUERY for what the connection runs. */
XS_INTERNAL(XS_db__cancel)
{
    dXSARGS;
    if (items != 1)
        croak_xs_usage(cv, "dbh");
    imp_dbh_t *dbh = dbh_of(aTHX_ ST(0));
    if (!dbh->conn || !dbh->conn->my) {
        record_driver_error(aTHX_ &dbh->rec.com, ERR_DISCONNECTED, nullptr);
        XSRETURN_UNDEF;
    }
    ST(0) = conn_cancel(aTHX_ dbh->conn, &dbh->rec.com) ? &PL_sv_yes : &PL_sv_undef;
    XSRETURN(1);
}

/* A database handle is destroyed after all its statements (each holds
 * it), except in global destruction, when the connection record keeps
 * what is left safe.  Disconnects quietly: the server rolls back an open
 * transaction anyway when the connection closes. */
static void db_release(pTHX_ imp_dbh_t *dbh)
{
    conn_t *conn = dbh->conn;
    dbh->conn = nullptr;
    if (conn) {
        conn_close(aTHX_ conn, false);
        conn_unref(aTHX_ conn);
    }
}

void boot_db(pTHX)
{
    quor_define_db_methods<imp_dbh_t, dbh_of, db_fetch, db_store, db_close, db_release, &quors>(
        aTHX_ "Quord::MariaDB::db", "mariadb_", __FILE__);
    static const quor_xsub_t subs[] = {
        { "Quord::MariaDB::db::commit",    XS_db_end_txn<true> },
        { "Quord::MariaDB::db::rollback",  XS_db_end_txn<false> },
        { "Quord::MariaDB::db::_do",       XS_db__do },
        { "Quord::MariaDB::db::ping",      XS_db_ping },
        { "Quord::MariaDB::db::_escape",   XS_db__escape },
        { "Quord::MariaDB::db::_cancel",   XS_db__cancel },
    };
    quor_define_xsubs(aTHX_ subs, __FILE__);
}

} // namespace qmdb
