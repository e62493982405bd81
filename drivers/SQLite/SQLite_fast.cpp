/*
 * SQLite_fast.cpp - what makes one statement cheap: the per-connection cache
 * of engine statements, the database handle's one-call methods, and the
 * library's tuning at boot.
 *
 * Statement cache.  Preparing is most of the cost of a statement run once,
 * and applications repeat few texts.  A statement handle's engine statement
 * goes back to its connection when the handle is destroyed (reset, its
 * bindings cleared), and `prepare`, `do` and the select methods take it
 * from there for the same text.  The cache is small and bounded (the oldest
 * entry is finalized to make room), holds nothing once the connection
 * closes, and is switched off by the attribute sqlite_statement_cache.  A
 * statement that changes the schema (CREATE, DROP, ALTER, ATTACH, DETACH)
 * empties it, and a statement prepared before such a change is finalized
 * rather than kept: a handle's column names and count are read from its
 * statement at prepare, and SQLite recompiles a statement for a changed
 * schema only when it next steps.
 *
 * One-call methods.  `do` and selectrow_array, selectrow_arrayref,
 * selectall_arrayref and selectcol_arrayref given a text run it with no
 * statement handle: take the engine statement, bind, step, convert, give
 * it back, all in the one dispatched call.  Given one of our statement
 * handles they run it the way execute and fetch would, in one call.
 * Anything else (another driver's handle, attributes such as Slice or
 * MaxRows) goes to the base methods.  Errors are recorded on the database
 * handle, whose error scalars every statement shares.
 *
 * Bind values are settled (their get-magic and string overloading run,
 * once each) before anything is taken or bound, so no perl code of the
 * call runs between the bind and the engine statement's return to the
 * cache; signal handlers that run inside a step cannot reach this
 * connection (conn_callable).  That is also what lets the bound text of
 * these calls live in buffers the connection reuses (conn_t::holders)
 * rather than new scalars per call.
 */
#include "quord_sqlite.h"

#include <stdlib.h>
#include <string.h>

namespace qsl {

/* ---- the statement cache ---------------------------------------------- */

static void cache_drop(conn_t *conn, int i)
{
    memmove(&conn->cache[i], &conn->cache[i + 1], (conn->cached - i - 1) * sizeof conn->cache[0]);
    --conn->cached;
}

static sqlite3_stmt *cache_take(conn_t *conn, const char *sql, STRLEN len)
{
    for (int i = conn->cached - 1; i >= 0; --i) {
        const cached_stmt_t c = conn->cache[i];
        if (c.len != len || memcmp(sqlite3_sql(c.stmt), sql, len) != 0)
            continue;
        cache_drop(conn, i);
        return c.stmt;
    }
    return nullptr;
}

void cache_clear(conn_t *conn)
{
    while (conn->cached)
        conn_finalize(conn, conn->cache[--conn->cached].stmt);
    if (!conn->holders)
        return;
    dTHX;   /* reached from conn_unref, which has no context to pass */
    for (int i = 0; i < conn->nholders; ++i)
        SvREFCNT_dec(conn->holders[i]);
    Safefree(conn->holders);
    conn->holders = nullptr;
    conn->nholders = 0;
}

void schema_changed(conn_t *conn)
{
    ++conn->schema_gen;
    while (conn->cached)
        conn_finalize(conn, conn->cache[--conn->cached].stmt);
}

void release_stmt(conn_t *conn, sqlite3_stmt *stmt, U32 gen)
{
    if (!stmt)
        return;
    /* While signal handlers run inside a step, nothing may touch the
     * connection's statements: conn_finalize defers it. */
    if (!conn || !conn->db || conn->cache_off || gen != conn->schema_gen || quor_guard_busy(&conn->guard)) {
        conn_finalize(conn, stmt);
        return;
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);   /* nothing may point at a buffer about to go */
    if (conn->cached == QSL_CACHE_SLOTS) {
        conn_finalize(conn, conn->cache[0].stmt);
        cache_drop(conn, 0);
    }
    conn->cache[conn->cached++] = { stmt, strlen(sqlite3_sql(stmt)) };
}

sqlite3_stmt *prepare_stmt(pTHX_ conn_t *conn, quorh_com_t *com, const char *sql, STRLEN len)
{
    if (len > (STRLEN)INT_MAX) {
        record_error(aTHX_ com, SQLITE_TOOBIG, "statement too long", 18);
        return nullptr;
    }
    if (const SSize_t at = ignored_after_nul(sql, len); at >= 0) {
        record_driver_error(aTHX_ com, ERR_NUL, SvPVX(sv_2mortal(newSVpvf("byte %ld", (long)at))));
        return nullptr;
    }
    if (!conn->cache_off)
        if (sqlite3_stmt *stmt = cache_take(conn, sql, len))
            return stmt;
    sqlite3 *db = conn->db;
    sqlite3_stmt *stmt = nullptr;
    const char *tail = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql, (int)len, &stmt, &tail);
    if (conn->guard.close_wanted) {
        /* The authorizer disconnected: the statement goes before the close. */
        sqlite3_finalize(stmt);
        conn_close_deferred(aTHX_ conn, com);
        return nullptr;
    }
    if (rc != SQLITE_OK) {
        record_sqlite_error(aTHX_ com, db, rc);
        return nullptr;
    }
    if (!stmt) {
        record_driver_error(aTHX_ com, ERR_EMPTY, nullptr);
        return nullptr;
    }
    if (tail && tail < sql + len && *quor_sql_skip(tail)) {
        /* Running only the first of several statements would report the
         * rest as done. */
        sqlite3_finalize(stmt);
        record_driver_error(aTHX_ com, ERR_MORE_THAN_ONE, nullptr);
        return nullptr;
    }
    return stmt;
}

/* ---- rows -------------------------------------------------------------- */

AV *row_new(pTHX_ sqlite3_stmt *stmt, SSize_t width, const int *cols, bool chop)
{
    AV *row = newAV();
    if (width <= 0)
        return row;
    /* Exactly width slots: av_extend would leave room to grow, which a
     * fetched row never needs, on every one of a million rows. */
    SV **ary;
    Newx(ary, width, SV *);
    AvALLOC(row) = ary;
    AvARRAY(row) = ary;
    AvMAX(row) = width - 1;
    const int have = sqlite3_data_count(stmt);
    for (SSize_t j = 0; j < width; ++j) {
        const int c = cols ? cols[j] : (int)j;
        ary[j] = c >= 0 && c < have ? column_new(aTHX_ stmt, c, chop) : newSV(0);
    }
    AvFILLp(row) = width - 1;
    return row;
}

/* Steps past a row already handed out, as a fetch would: true at the next
 * row; false at the end, or on an error, which is recorded (the statement
 * is then reset, and *interrupted says conn_interrupted is due). */
static bool step_more(pTHX_ conn_t *conn, quorh_com_t *com, sqlite3_stmt *stmt, bool *interrupted)
{
    *interrupted = false;
    if (!conn_check_lost(aTHX_ conn, com))
        return false;
    const int rc = conn_step(aTHX_ conn, conn->db, com, stmt);
    *interrupted = (rc & 0xff) == SQLITE_INTERRUPT;
    return rc == SQLITE_ROW;
}

/* ---- one call, no statement handle ------------------------------------- */

/* Runs `text` once for a database handle with the `nvalues` values at
 * PL_stack_base[first...].  Returns its engine statement, stepped once
 * (*ran SQLITE_ROW: at its first row; SQLITE_DONE: reset, *rows changed),
 * for the caller to give back with release_stmt; null with the error
 * recorded, having given it back already. */
static sqlite3_stmt *run_text(pTHX_ imp_dbh_t *dbh, SV *text, SSize_t first, int nvalues, int *ran, IV *rows,
                              U32 *gen)
{
    quorh_com_t *com = &dbh->rec.com;
    conn_t *conn = dbh->conn;
    if (!conn || !conn->db) {
        record_driver_error(aTHX_ com, ERR_DISCONNECTED, nullptr);
        return nullptr;
    }
    if (!conn_callable(aTHX_ conn, com))
        return nullptr;
    /* The values come settled by the core: plain, read once already. */
    STRLEN len;
    const char *sql = SvOK(text) ? quor_utf8_bytes(aTHX_ text, &len) : (len = 0, "");
    if (!conn->db) {    /* the text's own magic may have disconnected */
        record_driver_error(aTHX_ com, ERR_DISCONNECTED, nullptr);
        return nullptr;
    }
    if (QSL_TRACING(3))
        QSL_TRACE("    Quord::SQLite run %s\n", sql);
    /* The handle's record of its last statement, as prepare keeps it:
     * ShowErrorStatement reports it. */
    if (SV **last = hv_fetchs(com->inner_hv, "Statement", 1); last && !SvREADONLY(*last))
        sv_setsv_nomg(*last, text);     /* its get-magic ran above */
    *gen = conn->schema_gen;
    sqlite3_stmt *stmt = prepare_stmt(aTHX_ conn, com, sql, len);
    if (!stmt)
        return nullptr;

    const int nparams = sqlite3_bind_parameter_count(stmt);
    if (nvalues != nparams) {
        if (nvalues) {
            record_driver_error(aTHX_ com, ERR_BIND_COUNT, quor_count_detail(aTHX_ nvalues, nparams, ""));
        } else {
            const char *name = sqlite3_bind_parameter_name(stmt, 1);
            record_driver_error(aTHX_ com, ERR_UNBOUND, name ? name : "1");
        }
        release_stmt(conn, stmt, *gen);
        return nullptr;
    }
    if (nparams > conn->nholders) {
        Renew(conn->holders, nparams, SV *);
        Zero(conn->holders + conn->nholders, nparams - conn->nholders, SV *);
        conn->nholders = nparams;
    }
    for (int i = 0; i < nparams; ++i) {
        const int rc = bind_value(aTHX_ stmt, i + 1, PL_stack_base[first + i], QSL_NO_TYPE, &conn->holders[i]);
        if (rc != SQLITE_OK) {
            record_bind_error(aTHX_ com, conn->db, rc);
            release_stmt(conn, stmt, *gen);
            return nullptr;
        }
    }
    bool interrupted;
    const stmt_kind kind = kind_of_statement(sql);
    *ran = run_once(aTHX_ conn, com, stmt, kind.txn_exempt, kind.rolls_back, kind.changes_schema, rows,
                    &interrupted);
    if (!*ran) {
        release_stmt(conn, stmt, *gen);
        if (interrupted)
            conn_interrupted(aTHX_ conn, com);
        return nullptr;
    }
    return stmt;
}

/* ---- the one-call methods --------------------------------------------- */

/* Whether `sv` is a statement handle of any driver (the core resolves
 * nothing else).  Handles are blessed into Quor::st itself unless an
 * application subclasses it. */
static bool is_statement_handle(pTHX_ SV *sv)
{
    if (!sv_isobject(sv) || SvTYPE(SvRV(sv)) != SVt_PVHV)
        return false;
    /* By name: a stash lookup would cost a hash search per call. */
    const HV *stash = SvSTASH(SvRV(sv));
    return (HvNAMELEN_get(stash) == 8 && memEQ(HvNAME_get(stash), "Quor::st", 8)) || sv_derived_from(sv, "Quor::st");
}

/* Whether the core watches the handle (ParamValues, the SQL trace,
 * profiling, slow statements): the base methods make the calls it
 * watches, which the one-call methods skip, so a watched handle goes
 * their way. */
static bool watched(pTHX_ const quorh_com_t *com)
{
    return quors->is_observed(aTHX_ com);
}

enum shape { ROW_LIST, ROW_REF, ALL_REF, COL_REF };

/* selectrow_array, selectrow_arrayref, selectall_arrayref and
 * selectcol_arrayref: (dbh, statement, attr, values...), where statement
 * is a text or a statement handle.  QUOR_OP_SKIP leaves the call to the
 * base method. */
template <shape what>
static I32 select_one_call(pTHX_ quorh_com_t *dbcom, SSize_t ax, I32 items, U8 gimme)
{
    dXSTARG;
    SV *statement = ST(1);
    SV *attr = items > 2 ? ST(2) : &PL_sv_undef;
    imp_dbh_t *dbh = (imp_dbh_t *)dbcom;
    bool plain = (!SvOK(attr)
                  || (SvROK(attr) && SvTYPE(SvRV(attr)) == SVt_PVHV && !SvRMAGICAL(SvRV(attr))
                      && HvUSEDKEYS((HV *)SvRV(attr)) == 0))
                 && !watched(aTHX_ dbcom);
    imp_sth_t *st = nullptr;
    if (plain && SvROK(statement)) {
        /* Only a statement of this very handle: another's records its
         * errors where this call would not report them. */
        quorh_com_t *com = is_statement_handle(aTHX_ statement) ? quors->getcom(aTHX_ statement) : nullptr;
        if (com && quorh_of_class(com, "Quord::SQLite::st") && com->parent_com == &dbh->rec.com && !watched(aTHX_ com))
            st = (imp_sth_t *)com;
        else
            plain = false;
    }
    if (!plain)
        return QUOR_OP_SKIP;

    const int nvalues = items > 3 ? (int)items - 3 : 0;
    int ran = 0;
    IV changed = 0;
    U32 gen = 0;
    sqlite3_stmt *stmt;
    quorh_com_t *com;
    if (st) {
        com = &st->rec.com;
        ran = st_execute(aTHX_ st, ax + 3, nvalues, &changed);
        stmt = ran ? st->stmt : nullptr;
    } else {
        com = &dbh->rec.com;
        stmt = run_text(aTHX_ dbh, statement, ax + 3, nvalues, &ran, &changed, &gen);
    }
    if (!stmt) {
        if (what == ROW_LIST)
            return 0;
        ST(0) = &PL_sv_undef;
        return 1;
    }

    const bool chop = com->flags & QUORCF_ChopBlanks;
    const int nfields = sqlite3_column_count(stmt);
    bool more = ran == SQLITE_ROW;
    if (!nfields)
        record_driver_error(aTHX_ com, ERR_NO_RESULT_SET, nullptr);
    IV fetched = 0;
    I32 count = 1;
    bool interrupted = false;
    switch (what) {
    case ROW_LIST:
        if (!nfields || !more)
            count = 0;
        else if (gimme != G_LIST) {
            /* One value: the pad's target, whose buffer the next call reuses. */
            column_into(aTHX_ stmt, 0, TARG, chop);
            ST(0) = TARG;
        } else {
            SV **sp = PL_stack_base + ax - 1;    /* binding may have moved the stack */
            EXTEND(sp, nfields);
            for (int i = 0; i < nfields; ++i)
                ST(i) = sv_2mortal(column_new(aTHX_ stmt, i, chop));
            count = nfields;
        }
        fetched = count ? 1 : 0;
        break;
    case ROW_REF:
        ST(0) = nfields && more ? sv_2mortal(newRV_noinc((SV *)row_new(aTHX_ stmt, nfields, nullptr, chop)))
                                : &PL_sv_undef;
        fetched = SvOK(ST(0)) ? 1 : 0;
        break;
    case ALL_REF:
    case COL_REF: {
        AV *out = newAV();
        ST(0) = sv_2mortal(newRV_noinc((SV *)out));
        for (; nfields && more; more = step_more(aTHX_ dbh->conn, com, stmt, &interrupted), ++fetched)
            av_push(out, what == ALL_REF ? newRV_noinc((SV *)row_new(aTHX_ stmt, nfields, nullptr, chop))
                                         : column_new(aTHX_ stmt, 0, chop));
        break;
    }
    }
    if (st) {
        st_reset(aTHX_ st);     /* finished, as the base methods leave it */
        st->fetched = fetched;
    } else
        release_stmt(dbh->conn, stmt, gen);
    if (interrupted)
        conn_interrupted(aTHX_ dbh->conn, com);
    return count;
}

template I32 select_one_call<ROW_LIST>(pTHX_ quorh_com_t *, SSize_t, I32, U8);
template I32 select_one_call<ROW_REF>(pTHX_ quorh_com_t *, SSize_t, I32, U8);
template I32 select_one_call<ALL_REF>(pTHX_ quorh_com_t *, SSize_t, I32, U8);
template I32 select_one_call<COL_REF>(pTHX_ quorh_com_t *, SSize_t, I32, U8);

const quor_op_call_t db_selectrow_array = select_one_call<ROW_LIST>;
const quor_op_call_t db_selectrow_arrayref = select_one_call<ROW_REF>;
const quor_op_call_t db_selectall_arrayref = select_one_call<ALL_REF>;
const quor_op_call_t db_selectcol_arrayref = select_one_call<COL_REF>;

/* do(dbh, statement, attr, values...): "0E0" or the rows changed, in the
 * pad's target. */
I32 db_do(pTHX_ quorh_com_t *com, SSize_t ax, I32 items, U8)
{
    dXSTARG;
    imp_dbh_t *dbh = (imp_dbh_t *)com;
    if (SvROK(ST(1)) || watched(aTHX_ com))
        return QUOR_OP_SKIP;
    int ran = 0;
    IV rows = 0;
    U32 gen;
    sqlite3_stmt *stmt = run_text(aTHX_ dbh, ST(1), ax + 3, items > 3 ? (int)items - 3 : 0, &ran, &rows, &gen);
    ST(0) = &PL_sv_undef;
    if (!stmt)
        return 1;
    release_stmt(dbh->conn, stmt, gen);
    ST(0) = quor_rows_answer(aTHX_ TARG, ran == SQLITE_ROW, rows);
    return 1;
}

/* ---- library tuning ---------------------------------------------------- */

/* Settings that can only be made before SQLite initialises, so only when
 * nothing in the process has used it yet (sqlite3_config refuses
 * otherwise, and the setting is then simply not made).  Each is skipped
 * when named in QUOR_SQLITE_NO_TUNING (a comma-separated list; "all" skips
 * every one):
 *   memstatus  no memory statistics: every allocation SQLite makes
 *              otherwise takes a global mutex to count itself
 *              (sqlite3_memory_used and the soft heap limit then read 0
 *              and do nothing)
 *   mutex      no mutex per connection for connections opened elsewhere
 *              in the process; ours are opened without one already
 *   lookaside  SQLite's small-allocation arena, where the library was
 *              built with it (Debian's is not: the call is refused)
 * @Quord::SQLite::_tuned lists those that took effect. */
static bool skipped(const char *list, const char *name)
{
    if (!list)
        return false;
    const size_t n = strlen(name);
    for (const char *p = list; *p;) {
        const char *end = strchr(p, ',');
        const size_t len = end ? (size_t)(end - p) : strlen(p);
        if ((len == n && strncmp(p, name, n) == 0) || (len == 3 && strncmp(p, "all", 3) == 0))
            return true;
        p += len + (end ? 1 : 0);
    }
    return false;
}

static void tune_library(pTHX)
{
    const char *skip = getenv("QUOR_SQLITE_NO_TUNING");
    AV *tuned = get_av("Quord::SQLite::_tuned", GV_ADD | GV_ADDMULTI);
    if (!skipped(skip, "memstatus") && sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK)
        av_push(tuned, newSVpvs("memstatus"));
    if (!skipped(skip, "mutex") && sqlite3_config(SQLITE_CONFIG_MULTITHREAD) == SQLITE_OK)
        av_push(tuned, newSVpvs("mutex"));
    if (!skipped(skip, "lookaside") && sqlite3_config(SQLITE_CONFIG_LOOKASIDE, 1200, 100) == SQLITE_OK
        && sqlite3_initialize() == SQLITE_OK) {
        /* Debian's library accepts the call and ignores it: count it only
         * when a connection really gets slots. */
        sqlite3 *probe = nullptr;
        int cur = 0, hi = 0;
        if (sqlite3_open_v2(":memory:", &probe, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK
            && sqlite3_db_status(probe, SQLITE_DBSTATUS_LOOKASIDE_USED, &cur, &hi, 0) == SQLITE_OK
            && sqlite3_exec(probe, "SELECT 1", nullptr, nullptr, nullptr) == SQLITE_OK
            && sqlite3_db_status(probe, SQLITE_DBSTATUS_LOOKASIDE_HIT, &cur, &hi, 0) == SQLITE_OK && hi > 0)
            av_push(tuned, newSVpvs("lookaside"));
        sqlite3_close(probe);
    }
}

void boot_fast(pTHX)
{
    tune_library(aTHX);
}

} // namespace qsl
