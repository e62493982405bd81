/*
 * SQLite_db.cpp - the database handle: its attributes, transactions,
 * disconnect and DESTROY.
 *
 * Transactions.  With AutoCommit on, SQLite commits every statement itself.
 * Turning AutoCommit off issues nothing: the statement handle issues BEGIN
 * just before the first statement that runs while SQLite is outside a
 * transaction (except statements that control transactions themselves or
 * cannot run inside one: BEGIN, COMMIT, END, ROLLBACK, VACUUM, ATTACH,
 * DETACH, PRAGMA).  So commit and rollback end the transaction and the next
 * statement starts another; a connection that only reads after its last
 * commit holds no transaction open, and a COMMIT the application ran itself
 * does not leave AutoCommit off without a transaction.  Turning AutoCommit
 * back on commits what is open.
 */
#include "quord_sqlite.h"

#include <string.h>

namespace qsl {

/* The connection of a database handle that may be used, or null with the
 * reason recorded. */
static sqlite3 *open_db(pTHX_ imp_dbh_t *dbh)
{
    if (dbh->conn && dbh->conn->db)
        return conn_callable(aTHX_ dbh->conn, &dbh->rec.com) ? dbh->conn->db : nullptr;
    record_driver_error(aTHX_ &dbh->rec.com, ERR_DISCONNECTED, nullptr);
    return nullptr;
}

XS_INTERNAL(XS_db_STORE)
{
    dXSARGS;
    if (items != 3)
        croak_xs_usage(cv, "dbh, key, value");
    imp_dbh_t *dbh = dbh_of(aTHX_ ST(0));
    conn_t *conn = dbh->conn;
    const char *key = SvPV_nolen(ST(1));
    SV *value = ST(2);

    if (conn && conn->in_signals)
        croak("Can't set %s->{%s}: the connection is running a statement", SvPV_nolen(ST(0)), key);
    if (strEQ(key, "AutoCommit")) {
        const bool on = SvTRUE(value);
        if (on && conn && conn->db && !conn->autocommit && conn->txn_lost)
            croak("Quord::SQLite::db STORE failed: AutoCommit stays off, the open transaction was rolled back "
                  "by SQLite after an error and its work is lost: call rollback");
        if (on && conn && conn->db && !conn->autocommit && !sqlite3_get_autocommit(conn->db)) {
            /* STORE keeps the error state out of the dispatcher's hands, so
             * a failed commit must not pass silently: it dies here. */
            if (!conn_exec(aTHX_ conn, &dbh->rec.com, "COMMIT"))
                croak("Quord::SQLite::db STORE failed: AutoCommit stays off, COMMIT failed: %s",
                      sqlite3_errmsg(conn->db));
            conn->dirty = false;
        }
        if (conn)
            conn->autocommit = on;
    } else if (strEQ(key, "sqlite_busy_timeout")) {
        const IV ms = SvIV(value);
        if (ms < 0 || ms > INT_MAX)
            croak("Can't set %s->{%s}: %" IVdf " is not a number of milliseconds", SvPV_nolen(ST(0)), key, ms);
        if (conn) {
            conn->busy_timeout = (int)ms;
            if (conn->db)
                sqlite3_busy_timeout(conn->db, (int)ms);
        }
    } else if (strEQ(key, "sqlite_timeout")) {
        const IV ms = SvIV(value);
        if (ms < 0 || ms > INT_MAX)
            croak("Can't set %s->{%s}: %" IVdf " is not a number of milliseconds", SvPV_nolen(ST(0)), key, ms);
        if (conn)
            conn->timeout = (int)ms;
    } else if (strEQ(key, "sqlite_statement_cache")) {
        if (conn) {
            conn->cache_off = !SvTRUE(value);
            if (conn->cache_off)
                cache_clear(conn);
        }
    } else if (strnEQ(key, "sqlite_", 7))
        croak("Can't set %s->{%s}: unrecognised or read-only attribute", SvPV_nolen(ST(0)), key);
    else {
        ST(0) = quors->store_attr(aTHX_ ST(0), ST(1), 0, value) ? &PL_sv_yes : &PL_sv_no;
        XSRETURN(1);
    }
    ST(0) = &PL_sv_yes;
    XSRETURN(1);
}

XS_INTERNAL(XS_db_FETCH)
{
    dXSARGS;
    if (items != 2)
        croak_xs_usage(cv, "dbh, key");
    imp_dbh_t *dbh = dbh_of(aTHX_ ST(0));
    const conn_t *conn = dbh->conn;
    const char *key = SvPV_nolen(ST(1));

    if (strEQ(key, "AutoCommit"))
        ST(0) = !conn || conn->autocommit ? &PL_sv_yes : &PL_sv_no;
    else if (strEQ(key, "sqlite_busy_timeout"))
        ST(0) = conn ? sv_2mortal(newSViv(conn->busy_timeout)) : &PL_sv_undef;
    else if (strEQ(key, "sqlite_timeout"))
        ST(0) = conn ? sv_2mortal(newSViv(conn->timeout)) : &PL_sv_undef;
    else if (strEQ(key, "sqlite_statement_cache"))
        ST(0) = conn && !conn->cache_off ? &PL_sv_yes : &PL_sv_no;
    else if (strEQ(key, "sqlite_cached_statements"))
        ST(0) = sv_2mortal(newSViv(conn ? conn->cached : 0));
    else if (strEQ(key, "sqlite_version"))
        ST(0) = sv_2mortal(newSVpv(sqlite3_libversion(), 0));
    else if (strEQ(key, "sqlite_in_transaction"))
        ST(0) = conn && conn->db && !sqlite3_get_autocommit(conn->db) ? &PL_sv_yes : &PL_sv_no;
    else
        ST(0) = quors->fetch_attr(aTHX_ ST(0), ST(1), 0);
    XSRETURN(1);
}

/* commit and rollback: `sql` ends the open transaction, if there is one.
 * What counts is SQLite's own state: a transaction the application opened
 * in SQL is ended too, whatever AutoCommit says.  A transaction SQLite
 * rolled back by itself is acknowledged only by rollback; commit fails. */
static void end_transaction(pTHX_ CV *cv, const char *sql, const char *method)
{
    dXSARGS;
    if (items != 1)
        croak_xs_usage(cv, "dbh");
    imp_dbh_t *dbh = dbh_of(aTHX_ ST(0));
    sqlite3 *db = open_db(aTHX_ dbh);
    if (!db) {
        ST(0) = &PL_sv_no;
        XSRETURN(1);
    }
    conn_t *conn = dbh->conn;
    if (conn->txn_lost) {
        const bool rolling_back = *sql == 'R';
        if (rolling_back)
            conn->txn_lost = conn->dirty = false;
        else
            record_driver_error(aTHX_ &dbh->rec.com, ERR_TXN_LOST, nullptr);
        ST(0) = rolling_back ? &PL_sv_yes : &PL_sv_no;
        XSRETURN(1);
    }
    if (conn->autocommit && sqlite3_get_autocommit(db)) {
        quor_carp(aTHX_ sv_2mortal(newSVpvf("%s ineffective with AutoCommit enabled", method)));
        ST(0) = &PL_sv_yes;
        XSRETURN(1);
    }
    bool ok = true;
    if (!sqlite3_get_autocommit(db)) {
        ok = conn_exec(aTHX_ dbh->conn, &dbh->rec.com, sql);
        if (ok)
            dbh->conn->dirty = false;
    }
    ST(0) = ok ? &PL_sv_yes : &PL_sv_no;
    XSRETURN(1);
}

XS_INTERNAL(XS_db_commit)
{
    end_transaction(aTHX_ cv, "COMMIT", "commit");
}

XS_INTERNAL(XS_db_rollback)
{
    end_transaction(aTHX_ cv, "ROLLBACK", "rollback");
}

/* Reached through Quor::db::disconnect, which has let cached statements
 * go.  An open transaction that wrote something is rolled back with a
 * warning; statements still alive stay safe to use (they report the
 * disconnection) and to destroy. */
XS_INTERNAL(XS_db_disconnect)
{
    dXSARGS;
    if (items != 1)
        croak_xs_usage(cv, "dbh");
    imp_dbh_t *dbh = dbh_of(aTHX_ ST(0));
    if (dbh->conn && !conn_callable(aTHX_ dbh->conn, &dbh->rec.com)) {
        ST(0) = &PL_sv_no;
        XSRETURN(1);
    }
    if (dbh->conn)
        conn_close(aTHX_ dbh->conn, true);
    quorh_active_off(aTHX_ &dbh->rec.com);
    ST(0) = &PL_sv_yes;
    XSRETURN(1);
}

XS_INTERNAL(XS_db_ping)
{
    dXSARGS;
    if (items != 1)
        croak_xs_usage(cv, "dbh");
    const imp_dbh_t *dbh = dbh_of(aTHX_ ST(0));
    ST(0) = dbh->conn && dbh->conn->db ? sv_2mortal(newSViv(1)) : sv_2mortal(newSViv(0));
    XSRETURN(1);
}

/* The rowid of the last row inserted on this connection; the catalog,
 * schema, table and field arguments are accepted and not needed. */
XS_INTERNAL(XS_db_last_insert_id)
{
    dXSARGS;
    if (items < 1 || items > 5)
        croak_xs_usage(cv, "dbh, catalog=undef, schema=undef, table=undef, field=undef");
    sqlite3 *db = open_db(aTHX_ dbh_of(aTHX_ ST(0)));
    ST(0) = db ? sv_2mortal(newSViv((IV)sqlite3_last_insert_rowid(db))) : &PL_sv_undef;
    XSRETURN(1);
}

/* A database handle is destroyed only after all its statements (each holds
 * it), except during global destruction, when the connection record keeps
 * whatever is left safe.  Disconnects quietly: an open transaction rolls
 * back, as SQLite would do on close anyway. */
static void db_release(pTHX_ imp_dbh_t *dbh)
{
    conn_t *conn = dbh->conn;
    dbh->conn = nullptr;
    if (conn) {
        conn_close(aTHX_ conn, false);
        conn_unref(conn);
    }
}

void boot_db(pTHX)
{
    constexpr XSUBADDR_t XS_db_DESTROY = quor_xs_DESTROY<imp_dbh_t, dbh_of, db_release>;
    static const quor_xsub_t subs[] = {
        { "Quord::SQLite::db::STORE",          XS_db_STORE },
        { "Quord::SQLite::db::FETCH",          XS_db_FETCH },
        { "Quord::SQLite::db::commit",         XS_db_commit },
        { "Quord::SQLite::db::rollback",       XS_db_rollback },
        { "Quord::SQLite::db::disconnect",     XS_db_disconnect },
        { "Quord::SQLite::db::ping",           XS_db_ping },
        { "Quord::SQLite::db::last_insert_id", XS_db_last_insert_id },
        { "Quord::SQLite::db::DESTROY",        XS_db_DESTROY },
    };
    quor_define_xsubs(aTHX_ subs, __FILE__);
}

} // namespace qsl
