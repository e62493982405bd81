/*
 * SQLite_dr.cpp - the driver handle's compiled part: opening connections,
 * and the connection record (conn_t) that a database handle shares with
 * its statements.
 *
 * Connections are opened with SQLITE_OPEN_NOMUTEX: a connection is used
 * only from the interpreter's thread, so SQLite's own locking of it would
 * be cost without use.  Closing uses sqlite3_close_v2, which leaves a
 * connection whose statements are not finalized yet as a zombie that closes
 * itself with the last of them; so disconnect never has to finalize a
 * statement that a statement handle still owns.
 */
#include "quord_sqlite.h"

namespace qsl {

static const int default_busy_timeout = 5000;   /* ms */

void conn_ref(conn_t *conn)
{
    ++conn->refs;
}

void conn_unref(conn_t *conn)
{
    if (--conn->refs > 0)
        return;
    cache_clear(conn);
    if (conn->db)
        sqlite3_close_v2(conn->db);
    Safefree(conn);
}

bool conn_exec(pTHX_ conn_t *conn, quorh_com_t *com, const char *sql)
{
    if (QSL_TRACING(2))
        QSL_TRACE("    Quord::SQLite %s\n", sql);
    const int rc = sqlite3_exec(conn->db, sql, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK)
        return true;
    if (com)
        record_sqlite_error(aTHX_ com, conn->db, rc);
    return false;
}

void conn_close(pTHX_ conn_t *conn, bool warn_rollback)
{
    if (!conn->db)
        return;
    /* Statements go back to their start: their read locks go, and they go
     * inactive.  They stay prepared, for their handles to finalize. */
    for (imp_sth_t *st = conn->stmts; st; st = st->next)
        st_reset(aTHX_ st);
    if (!sqlite3_get_autocommit(conn->db)) {
        if (warn_rollback && conn->dirty)
            carp(aTHX_ sv_2mortal(newSVpvs("Quord::SQLite::db disconnect: rolling back the uncommitted transaction")));
        conn_exec(aTHX_ conn, nullptr, "ROLLBACK");
    }
    if (QSL_TRACING(2))
        QSL_TRACE("    Quord::SQLite close %s\n", sqlite3_db_filename(conn->db, "main") ?: "");
    cache_clear(conn);
    sqlite3 *db = conn->db;
    conn->db = nullptr;
    conn->dirty = false;
    sqlite3_close_v2(db);
}

bool conn_open(pTHX_ imp_dbh_t *dbh, SV *filename)
{
    quorh_com_t *com = &dbh->rec.com;
    if (dbh->conn)
        croak("Quord::SQLite::dr: database handle already connected");
    STRLEN len;
    const char *name = utf8_bytes(aTHX_ filename, &len);

    sqlite3 *db = nullptr;
    const int rc = sqlite3_open_v2(name, &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI
                                       | SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    if (rc != SQLITE_OK) {
        /* The handle SQLite made (if any) holds the message. */
        record_sqlite_error(aTHX_ com, db, rc);
        sqlite3_close_v2(db);
        return false;
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, default_busy_timeout);
    register_functions(db);

    conn_t *conn;
    Newxz(conn, 1, conn_t);
    conn->db = db;
    conn->refs = 1;
    conn->autocommit = true;
    conn->busy_timeout = default_busy_timeout;
    dbh->conn = conn;
    com->flags |= QUORCF_IMPSET;
    quorh_active_on(aTHX_ com);
    if (QSL_TRACING(2))
        QSL_TRACE("    Quord::SQLite open %s (SQLite %s)\n", name, sqlite3_libversion());
    return true;
}

/* Quord::SQLite::dr::_open(dbh, filename): the compiled half of connect,
 * on the database handle connect has just made. */
XS_INTERNAL(XS_dr__open)
{
    dXSARGS;
    if (items != 2)
        croak_xs_usage(cv, "dbh, filename");
    ST(0) = conn_open(aTHX_ dbh_of(aTHX_ ST(0)), ST(1)) ? &PL_sv_yes : &PL_sv_no;
    XSRETURN(1);
}

void boot_dr(pTHX)
{
    newXS("Quord::SQLite::dr::_open", XS_dr__open, __FILE__);
}

} // namespace qsl
