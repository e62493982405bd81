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

#include <time.h>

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
    conn_stepped(conn);
    Safefree(conn->doomed);
    if (conn->hooks) {
        dTHX;
        callbacks_clear(aTHX_ conn);
    }
    if (conn->db)
        sqlite3_close_v2(conn->db);
    if (conn->guard.died) {
        dTHX;
        quor_guard_release(aTHX_ &conn->guard);
    }
    Safefree(conn);
}

/* ---- stopping a running statement ----------------------------------------
 *
 * perl runs its signal handlers between perl operations, never inside a
 * call into C: a handler for `alarm` would run only after a runaway
 * statement ended by itself.  So SQLite calls progress() every
 * progress_ops virtual machine steps, and progress() stops the statement
 * when its time is up (sqlite_timeout) or sqlite_interrupt was called,
 * and runs the handlers of signals that arrived meanwhile.  A handler may
 * call sqlite_interrupt; if it dies, its error is kept, the statement
 * stopped, and the error thrown again once SQLite has returned: dying
 * through SQLite's own frames would leave the connection broken.  While
 * handlers run, the connection takes no other call (SQLite forbids using
 * a connection from inside its own progress callback).
 *
 * SQLite pays for a progress handler on every step (and every row is a
 * step), so the handler is there only while something needs it: a time
 * limit, Perl callbacks on the connection (a callback may set a signal
 * handler or call sqlite_interrupt in the middle of a step, and the Perl
 * progress handler is one), or a signal perl handles.  conn_watch decides
 * at the start of each run, which is when SQLite reads the setting: a
 * handler set later takes over from the next execute (until then perl runs
 * it between fetches, as it always does). */

static const int progress_ops = 1000;

static double now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void conn_unref_cb(pTHX_ void *conn)
{
    conn_unref((conn_t *)conn);
}

static int progress(void *arg)
{
    conn_t *conn = (conn_t *)arg;
    if (conn->deadline && now() >= conn->deadline)
        return 1;
    dTHX;
    if (PL_sig_pending && !quor_guard_busy(&conn->guard)) {
        /* A handler may destroy the database handle, whose count may be
         * the last: the record stays until the running call's scope ends. */
        conn_ref(conn);
        SAVEDESTRUCTOR_X(conn_unref_cb, conn);
        if (!quor_guard_signals(aTHX_ &conn->guard))
            conn->interrupted = true;
    }
    if (conn->guard.close_wanted)
        conn->interrupted = true;
    if (conn->hooks && !conn->interrupted)
        user_progress(aTHX_ conn);
    return conn->interrupted;
}

/* True when perl has a handler of its own for some signal: a code
 * reference, a glob or a sub's name in %SIG, not IGNORE, DEFAULT or
 * nothing.  A look at perl's table of them, all of whose slots are empty
 * in a program that sets none. */
static bool perl_handles_signals(pTHX)
{
    SV *const *handlers = PL_psig_ptr;
    if (!handlers)
        return false;
    /* Runs before every execute: four slots a turn, no branch per slot. */
    uintptr_t any[4] = {};
    int i = 1;
    for (; i + 4 <= SIG_SIZE; i += 4)
        for (int j = 0; j < 4; ++j)
            any[j] |= (uintptr_t)handlers[i + j];
    for (; i < SIG_SIZE; ++i)
        any[0] |= (uintptr_t)handlers[i];
    if (!(any[0] | any[1] | any[2] | any[3]))
        return false;
    for (i = 1; i < SIG_SIZE; ++i) {
        SV *h = handlers[i];
        if (!h || !SvOK(h))
            continue;
        if (SvROK(h) || isGV_with_GP(h))
            return true;
        /* The value as stored: reading it through its magic would ask the
         * system. */
        if (SvPOK(h)) {
            const STRLEN len = SvCUR(h);
            const char *name = SvPVX(h);
            if (len && !(len == 6 && memEQ(name, "IGNORE", 6)) && !(len == 7 && memEQ(name, "DEFAULT", 7)))
                return true;
        }
    }
    return false;
}

void conn_watch(pTHX_ conn_t *conn)
{
    const bool wanted = conn->timeout || conn->hooks || PL_sig_pending || perl_handles_signals(aTHX);
    if (wanted == conn->progress_on || !conn->db)
        return;
    sqlite3_progress_handler(conn->db, wanted ? progress_ops : 0, wanted ? progress : nullptr, conn);
    conn->progress_on = wanted;
}

void conn_finalize(conn_t *conn, sqlite3_stmt *stmt)
{
    if (!stmt)
        return;
    if (!conn || !quor_guard_busy(&conn->guard)) {
        sqlite3_finalize(stmt);
        return;
    }
    Renew(conn->doomed, conn->n_doomed + 1, sqlite3_stmt *);
    conn->doomed[conn->n_doomed++] = stmt;
}

void conn_stepped(conn_t *conn)
{
    while (conn->n_doomed)
        sqlite3_finalize(conn->doomed[--conn->n_doomed]);
}

void conn_arm(conn_t *conn)
{
    conn->interrupted = false;
    conn->deadline = conn->timeout ? now() + conn->timeout / 1000.0 : 0;
}

void conn_interrupted(pTHX_ conn_t *conn, quorh_com_t *com)
{
    const bool timed_out = !conn->interrupted;
    conn->deadline = 0;
    conn->interrupted = false;
    if (conn->guard.close_wanted) {
        conn->guard.close_wanted = false;
        conn_close(aTHX_ conn, false);
        record_driver_error(aTHX_ com, ERR_DISCONNECTED, nullptr);
    } else if (timed_out) {
        SV *detail = sv_2mortal(newSVpvf("%d ms", conn->timeout));
        record_driver_error(aTHX_ com, ERR_TIMEOUT, SvPVX(detail));
    } else
        record_driver_error(aTHX_ com, ERR_INTERRUPTED, nullptr);
    quor_guard_throw(aTHX_ &conn->guard);
}

bool conn_close_deferred(pTHX_ conn_t *conn, quorh_com_t *com)
{
    if (!conn || !conn->guard.close_wanted || quor_guard_busy(&conn->guard))
        return false;
    conn->guard.close_wanted = false;
    conn->interrupted = false;
    conn_close(aTHX_ conn, false);
    if (com)
        record_driver_error(aTHX_ com, ERR_DISCONNECTED, nullptr);
    return true;
}

bool conn_callable(pTHX_ conn_t *conn, quorh_com_t *com)
{
    if (!quor_guard_busy(&conn->guard))
        return true;
    record_driver_error(aTHX_ com, ERR_IN_SIGNALS, nullptr);
    return false;
}

void conn_close_or_defer(pTHX_ conn_t *conn, bool warn_rollback)
{
    if (!quor_guard_busy(&conn->guard)) {
        conn_close(aTHX_ conn, warn_rollback);
        return;
    }
    conn->guard.close_wanted = true;
    conn->interrupted = true;
    sqlite3_interrupt(conn->db);
}

/* Quord::SQLite::db::sqlite_interrupt(dbh): stops the statement running on
 * the connection, if any, at SQLite's next check; safe from a signal
 * handler, and from any handle state. */
XS_INTERNAL(XS_db_sqlite_interrupt)
{
    dXSARGS;
    if (items != 1)
        croak_xs_usage(cv, "dbh");
    const imp_dbh_t *dbh = dbh_of(aTHX_ ST(0));
    if (conn_t *conn = dbh->conn; conn && conn->db) {
        conn->interrupted = true;
        sqlite3_interrupt(conn->db);
    }
    ST(0) = &PL_sv_yes;
    XSRETURN(1);
}

void conn_note_failure(conn_t *conn, bool was_in_txn)
{
    if (was_in_txn && conn->db && sqlite3_get_autocommit(conn->db))
        conn->txn_lost = true;
}

bool conn_check_lost(pTHX_ conn_t *conn, quorh_com_t *com)
{
    if (!conn->txn_lost)
        return true;
    record_driver_error(aTHX_ com, ERR_TXN_LOST, nullptr);
    return false;
}

bool conn_exec(pTHX_ conn_t *conn, quorh_com_t *com, const char *sql)
{
    if (QSL_TRACING(2))
        QSL_TRACE("    Quord::SQLite %s\n", sql);
    const bool was_in_txn = !sqlite3_get_autocommit(conn->db);
    const int rc = sqlite3_exec(conn->db, sql, nullptr, nullptr, nullptr);
    /* A hook run by the statement (commit, rollback, authorizer) may have
     * disconnected: the statement then fails as disconnected whatever
     * SQLite did. */
    if (conn_close_deferred(aTHX_ conn, com))
        return false;
    if (rc == SQLITE_OK)
        return true;
    conn_note_failure(conn, was_in_txn);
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
            quor_carp(aTHX_ sv_2mortal(newSVpvs("Quord::SQLite::db disconnect: rolling back the uncommitted transaction")));
        conn_exec(aTHX_ conn, nullptr, "ROLLBACK");
    }
    if (QSL_TRACING(2))
        QSL_TRACE("    Quord::SQLite close %s\n", sqlite3_db_filename(conn->db, "main") ?: "");
    cache_clear(conn);
    callbacks_clear(aTHX_ conn);
    sqlite3 *db = conn->db;
    conn->db = nullptr;
    conn->dirty = false;
    conn->txn_lost = false;
    sqlite3_close_v2(db);
}

bool conn_open(pTHX_ imp_dbh_t *dbh, SV *filename)
{
    quorh_com_t *com = &dbh->rec.com;
    if (dbh->conn)
        croak("Quord::SQLite::dr: database handle already connected");
    STRLEN len;
    const char *name = quor_utf8_bytes(aTHX_ filename, &len);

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
    conn->db = db;      /* no progress handler until a run wants one (conn_watch) */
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
    newXS("Quord::SQLite::db::sqlite_interrupt", XS_db_sqlite_interrupt, __FILE__);
}

} // namespace qsl
