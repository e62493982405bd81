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

/* STORE's part: the attributes the connection keeps. */
int db_store(pTHX_ quorh_com_t *com, SV *h, const char *key, STRLEN, SV *value)
{
    imp_dbh_t *dbh = (imp_dbh_t *)com;
    conn_t *conn = dbh->conn;
    if (conn && quor_guard_busy(&conn->guard))
        croak("Can't set %s->{%s}: %s", SvPV_nolen(h), key, QUOR_GUARD_BUSY_MSG);
    if (strEQ(key, "AutoCommit")) {
        const bool on = SvTRUE(value);
        if (on && conn && conn->db && !conn->autocommit && conn->txn_lost)
            croak("Quord::SQLite::db STORE failed: AutoCommit stays off, the open transaction was rolled back "
                  "by SQLite after an error and its work is lost: call rollback");
        if (on && conn && conn->db && !conn->autocommit && !sqlite3_get_autocommit(conn->db)) {
            /* A failed commit must not pass silently: it dies here. */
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
            croak("Can't set %s->{%s}: %" IVdf " is not a number of milliseconds", SvPV_nolen(h), key, ms);
        if (conn) {
            conn->busy_timeout = (int)ms;
            if (conn->db)
                sqlite3_busy_timeout(conn->db, (int)ms);
        }
    } else if (strEQ(key, "sqlite_timeout")) {
        const IV ms = SvIV(value);
        if (ms < 0 || ms > INT_MAX)
            croak("Can't set %s->{%s}: %" IVdf " is not a number of milliseconds", SvPV_nolen(h), key, ms);
        if (conn)
            conn->timeout = (int)ms;
    } else if (strEQ(key, "ReadOnly")) {
        /* SQLite's own word for it: writes fail with SQLITE_READONLY.  The
         * core keeps the value itself (false is returned). */
        if (conn && conn->db && !conn_exec(aTHX_ conn, &dbh->rec.com, SvTRUE(value) ? "PRAGMA query_only = 1"
                                                                                  : "PRAGMA query_only = 0"))
            croak("Can't set %s->{ReadOnly}: %s", SvPV_nolen(h), sqlite3_errmsg(conn->db));
        return false;
    } else if (strEQ(key, "sqlite_statement_cache")) {
        if (conn) {
            conn->cache_off = !SvTRUE(value);
            if (conn->cache_off)
                cache_clear(conn);
        }
    } else
        return false;
    return true;
}

/* FETCH's part: the attributes the connection answers. */
SV *db_fetch(pTHX_ quorh_com_t *com, SV *, const char *key, STRLEN)
{
    const conn_t *conn = ((const imp_dbh_t *)com)->conn;
    if (strEQ(key, "AutoCommit"))
        return boolSV(!conn || conn->autocommit);
    if (strEQ(key, "sqlite_busy_timeout"))
        return conn ? sv_2mortal(newSViv(conn->busy_timeout)) : &PL_sv_undef;
    if (strEQ(key, "sqlite_timeout"))
        return conn ? sv_2mortal(newSViv(conn->timeout)) : &PL_sv_undef;
    if (strEQ(key, "sqlite_statement_cache"))
        return boolSV(conn && !conn->cache_off);
    if (strEQ(key, "sqlite_cached_statements"))
        return sv_2mortal(newSViv(conn ? conn->cached : 0));
    if (strEQ(key, "sqlite_version"))
        return sv_2mortal(newSVpv(sqlite3_libversion(), 0));
    if (strEQ(key, "sqlite_in_transaction"))
        return boolSV(conn && conn->db && !sqlite3_get_autocommit(conn->db));
    return nullptr;
}

/* commit and rollback: end the open transaction, if there is one.  What
 * counts is SQLite's own state: a transaction the application opened in
 * SQL is ended too, whatever AutoCommit says.  A transaction SQLite rolled
 * back by itself is acknowledged only by rollback; commit fails. */
template <bool commit>
int db_end_txn(pTHX_ quorh_drdb_t *rec)
{
    imp_dbh_t *dbh = (imp_dbh_t *)rec;
    sqlite3 *db = open_db(aTHX_ dbh);
    if (!db)
        return 0;
    conn_t *conn = dbh->conn;
    if (conn->txn_lost) {
        if (commit)
            record_driver_error(aTHX_ &dbh->rec.com, ERR_TXN_LOST, nullptr);
        else
            conn->txn_lost = conn->dirty = false;
        return !commit;
    }
    if (conn->autocommit && sqlite3_get_autocommit(db)) {
        quor_carp(aTHX_ sv_2mortal(newSVpvf("%s ineffective with AutoCommit enabled", commit ? "commit" : "rollback")));
        return 1;
    }
    if (sqlite3_get_autocommit(db))
        return 1;
    if (!conn_exec(aTHX_ dbh->conn, &dbh->rec.com, commit ? "COMMIT" : "ROLLBACK"))
        return 0;
    dbh->conn->dirty = false;
    return 1;
}
template int db_end_txn<true>(pTHX_ quorh_drdb_t *);
template int db_end_txn<false>(pTHX_ quorh_drdb_t *);

/* disconnect's part, reached through Quor::db::disconnect, which has let
 * cached statements go.  An open transaction that wrote something is
 * rolled back with a warning; statements still alive stay safe to use
 * (they report the disconnection) and to destroy. */
int db_disconnect(pTHX_ quorh_drdb_t *rec)
{
    imp_dbh_t *dbh = (imp_dbh_t *)rec;
    if (dbh->conn)
        conn_close_or_defer(aTHX_ dbh->conn, true);
    return 1;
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
void db_release(pTHX_ quorh_com_t *com)
{
    imp_dbh_t *dbh = (imp_dbh_t *)com;
    conn_t *conn = dbh->conn;
    dbh->conn = nullptr;
    if (conn) {
        conn_close_or_defer(aTHX_ conn, false);
        conn_unref(conn);
    }
}

void boot_db(pTHX)
{
    static const quor_xsub_t subs[] = {
        { "Quord::SQLite::db::ping",           XS_db_ping },
        { "Quord::SQLite::db::last_insert_id", XS_db_last_insert_id },
    };
    quor_define_xsubs(aTHX_ subs, __FILE__);
}

} // namespace qsl
