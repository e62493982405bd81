/*
 * SQLite_st.cpp - the statement handle: prepare, bind, execute, fetch.
 *
 * A statement runs as SQLite runs it: execute binds and steps once; a row
 * that step produced waits for the first fetch (`pending`), and later
 * fetches step again.  The statement is Active from a first row until the
 * step that finds no more, finish, or a new execute.  A statement that
 * changes rows is reset as soon as it is done, so it holds no lock between
 * executes.
 *
 * Rows go into the core's field buffer array (get_fbav): one SQLite column
 * read into each existing element scalar, so bound columns need nothing
 * further and a fetch makes no scalar.  Every fetch returns the same
 * read-only reference to that array.
 *
 * Every method first checks that the statement is prepared and its
 * connection open; a statement whose database handle was disconnected
 * reports that and touches no SQLite object.
 */
#include "quord_sqlite.h"

#include <string.h>
#include <strings.h>

namespace qsl {

/* ---- statement text ---------------------------------------------------- */

/* What a statement's first word says of it, read once for both uses.
 * txn_exempt: it must not be preceded by the BEGIN that AutoCommit off
 * implies: it controls transactions itself, or cannot run inside one
 * (VACUUM, ATTACH, DETACH, and pragmas such as journal_mode that refuse or
 * do nothing there).  changes_schema: a statement compiled before it may
 * describe columns that are no longer there.  The word is put in
 * capitals, padded with NULs to eight bytes and compared as one number
 * with each listed word: the statements run most (SELECT, INSERT,
 * UPDATE, DELETE) have the length of half the words listed, each of which
 * would otherwise cost a call of strncasecmp, on every do. */
stmt_kind kind_of_statement(const char *sql)
{
    enum : U8 { EXEMPT = 1, ROLLS_BACK = 2, SCHEMA = 4 };
    static const struct { char word[9]; U8 kind; } words[] = {   /* 8 letters at most */
        { "ROLLBACK", EXEMPT | ROLLS_BACK },
        { "BEGIN", EXEMPT }, { "COMMIT", EXEMPT }, { "END", EXEMPT }, { "VACUUM", EXEMPT }, { "PRAGMA", EXEMPT },
        { "ATTACH", EXEMPT | SCHEMA }, { "DETACH", EXEMPT | SCHEMA },
        { "CREATE", SCHEMA }, { "DROP", SCHEMA }, { "ALTER", SCHEMA },
    };
    size_t n;
    const char *p = quor_sql_first_word(sql, &n);
    char word[8] = {};
    if (n > sizeof word)
        return {};
    for (size_t i = 0; i < n; ++i)
        word[i] = toUPPER_A(p[i]);
    U64 key;
    memcpy(&key, word, sizeof key);
    for (const auto &w : words) {
        U64 listed;
        memcpy(&listed, w.word, sizeof listed);
        if (listed == key)
            return { (w.kind & EXEMPT) != 0, (w.kind & ROLLS_BACK) != 0, (w.kind & SCHEMA) != 0 };
    }
    return {};
}

/* Where SQLite would stop reading a text of `len` bytes: at its first NUL.
 * Only NULs and white space may follow, else the text is not what SQLite
 * would run (a WHERE clause after a NUL would be dropped).  The offset of
 * the first byte SQLite would ignore, or -1. */
SSize_t ignored_after_nul(const char *sql, STRLEN len)
{
    const char *nul = (const char *)memchr(sql, 0, len);
    if (!nul)
        return -1;
    for (const char *p = nul; p < sql + len; ++p)
        if (*p && !isSPACE(*p))
            return p - sql;
    return -1;
}

/* ---- state ------------------------------------------------------------- */

void st_reset(pTHX_ imp_sth_t *st)
{
    if (st->stepped && st->stmt && st->conn && st->conn->db)
        sqlite3_reset(st->stmt);
    st->stepped = false;
    st->pending = false;
    quorh_active_off(aTHX_ &st->rec.com);
}

/* The connection of a statement that may run, or null with the reason
 * recorded (and the statement inactive: it has nothing to give). */
static sqlite3 *usable(pTHX_ imp_sth_t *st)
{
    if (!st->stmt) {
        record_driver_error(aTHX_ &st->rec.com, ERR_NOT_PREPARED, nullptr);
        return nullptr;
    }
    if (!st->conn->db) {
        record_driver_error(aTHX_ &st->rec.com, ERR_DISCONNECTED, nullptr);
        st_reset(aTHX_ st);
        return nullptr;
    }
    if (!conn_callable(aTHX_ st->conn, &st->rec.com))
        return nullptr;
    return st->conn->db;
}

/* usable() again after perl code ran while bind values were read, given
 * `runs` as it was before: that code may have finalized the statement,
 * disconnected its database or run the statement itself, whose run is
 * left to go on. */
static sqlite3 *still_usable(pTHX_ imp_sth_t *st, U32 runs)
{
    sqlite3 *db = usable(aTHX_ st);
    if (db && st->runs != runs) {
        record_driver_error(aTHX_ &st->rec.com, ERR_RUNNING, nullptr);
        return nullptr;
    }
    return db;
}

/* Moves to the next row: 1 when one is there, 0 at the end (the statement
 * is then reset and inactive), -1 with an error recorded. */
static int next_row(pTHX_ imp_sth_t *st)
{
    sqlite3 *db = usable(aTHX_ st);
    if (!db)
        return -1;
    if (st->rec.NUM_OF_FIELDS <= 0) {
        record_driver_error(aTHX_ &st->rec.com, ERR_NO_RESULT_SET, nullptr);
        return -1;
    }
    if (!st->executed) {
        record_driver_error(aTHX_ &st->rec.com, ERR_NOT_EXECUTED, nullptr);
        return -1;
    }
    if (st->pending) {
        st->pending = false;
        return 1;
    }
    if (!st->stepped)
        return 0;           /* finished, or every row already handed out */
    if (!conn_check_lost(aTHX_ st->conn, &st->rec.com)) {
        st_reset(aTHX_ st);
        return -1;
    }
    const int rc = conn_step(aTHX_ st->conn, db, &st->rec.com, st->stmt);
    if (rc == SQLITE_ROW)
        return 1;
    st_reset(aTHX_ st);
    if ((rc & 0xff) == SQLITE_INTERRUPT)
        conn_interrupted(aTHX_ st->conn, &st->rec.com);
    return rc == SQLITE_DONE ? 0 : -1;
}

/* The table's next_row and fill_row. */
int st_next_row(pTHX_ quorh_stmt_t *rec)
{
    return next_row(aTHX_ (imp_sth_t *)rec);
}

/* The current row into the field buffer array; counts it. */
AV *st_fill_row(pTHX_ quorh_stmt_t *rec)
{
    imp_sth_t *st = (imp_sth_t *)rec;
    AV *av = quors->get_fbav(aTHX_ &st->rec);
    /* A schema change may re-prepare the statement with other columns:
     * never write past the array. */
    I32 n = sqlite3_data_count(st->stmt);
    if (n > AvFILLp(av) + 1)
        n = AvFILLp(av) + 1;
    const bool chop = st->rec.com.flags & QUORCF_ChopBlanks;
    SV **ary = AvARRAY(av);
    for (I32 i = 0; i < n; ++i)
        column_into(aTHX_ st->stmt, i, ary[i], chop);
    ++st->fetched;
    return av;
}

/* NUM_OF_FIELDS, NAME, TYPE and NULLABLE from the prepared statement; again
 * whenever SQLite has re-prepared it (a schema change), when the columns
 * may differ: the core then drops what it derived from the old ones and
 * resizes the field buffer array in place (columns_changed). */
static void describe_columns(pTHX_ imp_sth_t *st, bool fresh)
{
    sqlite3_stmt *stmt = st->stmt;
    HV *hv = st->rec.com.inner_hv;
    const int nfields = sqlite3_column_count(stmt);
    st->reprepared = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 0);
    if (fresh)      /* a handle just made has derived nothing yet */
        st->rec.NUM_OF_FIELDS = nfields;
    else
        quors->columns_changed(aTHX_ &st->rec, nfields);

    AV *names = newAV(), *types = newAV(), *nullable = newAV();
    (void)hv_stores(hv, "NAME", newRV_noinc((SV *)names));
    (void)hv_stores(hv, "TYPE", newRV_noinc((SV *)types));
    (void)hv_stores(hv, "NULLABLE", newRV_noinc((SV *)nullable));
    if (nfields) {     /* at their size at once, not grown column by column */
        av_extend(names, nfields - 1);
        av_extend(types, nfields - 1);
        av_extend(nullable, nfields - 1);
    }
    for (int i = 0; i < nfields; ++i) {
        const char *name = sqlite3_column_name(stmt, i);
        av_push(names, name ? quor_utf8_sv(aTHX_ name, strlen(name)) : newSVpvf("column%d", i + 1));
        const char *decl = sqlite3_column_decltype(stmt, i);
        bool known;
        const IV type = sql_type_of_decl(decl, &known);
        av_push(types, known ? newSViv(type) : newSV(0));
        IV null_ok = 2;     /* unknown: an expression */
#ifdef QSL_COLUMN_METADATA
        const char *table = sqlite3_column_table_name(stmt, i);
        const char *origin = sqlite3_column_origin_name(stmt, i);
        int notnull = 0, pk = 0;
        if (table && origin
            && sqlite3_table_column_metadata(st->conn->db, sqlite3_column_database_name(stmt, i), table, origin,
                                             nullptr, nullptr, &notnull, &pk, nullptr)
                   == SQLITE_OK)
            /* An INTEGER PRIMARY KEY is the rowid, never NULL. */
            null_ok = notnull || (pk && decl && strcasecmp(decl, "INTEGER") == 0) ? 0 : 1;
#endif
        av_push(nullable, newSViv(null_ok));
    }
}

/* ---- methods ----------------------------------------------------------- */

/* prepare, on the statement handle the core has just made under one of
 * our database handles (its parent record, which the statement holds).
 * 0 with the error recorded (on the statement, whose error state is its
 * database handle's) when SQLite refuses the text. */
int st_prepare(pTHX_ quorh_stmt_t *rec, SV *statement, SV *)
{
    imp_sth_t *st = (imp_sth_t *)rec;
    quorh_com_t *com = &st->rec.com;
    const imp_dbh_t *dbh = (const imp_dbh_t *)com->parent_com;
    conn_t *conn = dbh->conn;
    if (!conn || !conn->db) {
        record_driver_error(aTHX_ com, ERR_DISCONNECTED, nullptr);
        return 0;
    }
    if (!conn_callable(aTHX_ conn, com))
        return 0;
    STRLEN len;
    const char *sql = SvOK(statement) ? quor_utf8_bytes(aTHX_ statement, &len) : (len = 0, "");
    if (len > (STRLEN)INT_MAX) {
        record_error(aTHX_ com, SQLITE_TOOBIG, "statement too long", 18);
        return 0;
    }
    if (QSL_TRACING(3))
        QSL_TRACE("    Quord::SQLite prepare %s\n", sql);

    sqlite3_stmt *stmt = prepare_stmt(aTHX_ conn, com, sql, len);
    if (!stmt)
        return 0;

    /* Owned by the handle from here on: DESTROY finalizes it. */
    st->stmt = stmt;
    st->conn = conn;
    conn_ref(conn);
    quor_list_push(conn->stmts, st);
    com->flags |= QUORCF_IMPSET;
    st->rows = -1;
    st->readonly = sqlite3_stmt_readonly(stmt);
    const stmt_kind kind = kind_of_statement(sql);
    st->txn_exempt = kind.txn_exempt;
    st->rolls_back = kind.rolls_back;
    st->changes_schema = kind.changes_schema;
    st->schema_gen = conn->schema_gen;
    const int nparams = sqlite3_bind_parameter_count(stmt);
    st->nparams = nparams;
    st->rec.NUM_OF_PARAMS = nparams;
    st->all_bound = nparams == 0;
    if (nparams) {
        Newxz(st->bound, nparams, U8);
        Newxz(st->texts, nparams, SV *);
    }
    describe_columns(aTHX_ st, true);
    return 1;
}

/* bind_param(sth, param, value, type_or_attr): param is a number, or a
 * name (":id", or "id" meaning ":id"); the type an SQL type code or
 * { TYPE => code }. */
I32 st_bind_param(pTHX_ quorh_com_t *com, SSize_t ax, I32 items, U8)
{
    imp_sth_t *st = (imp_sth_t *)com;
    ST(0) = &PL_sv_undef;
    if (!usable(aTHX_ st))
        return 1;

    /* Everything that may run perl code first; then the statement is
     * checked again. */
    const U32 runs = st->runs;
    SV *param = settled(aTHX_ ST(1));
    const IV type = items > 3 ? quor_bind_type(aTHX_ quors, ST(3), QSL_NO_TYPE) : QSL_NO_TYPE;
    SV *value = settled(aTHX_ ST(2));
    if (!still_usable(aTHX_ st, runs))
        return 1;
    const int nparams = st->nparams;

    int index = 0;
    if (looks_like_number(param)) {
        const IV n = SvIV(param);
        index = n >= 1 && n <= nparams ? (int)n : 0;
    } else {
        const char *name = SvPV_nolen(param);
        index = sqlite3_bind_parameter_index(st->stmt, name);
        if (!index && *name != ':' && *name != '@' && *name != '$')
            index = sqlite3_bind_parameter_index(st->stmt, SvPVX(sv_2mortal(newSVpvf(":%s", name))));
    }
    if (!index) {
        record_driver_error(aTHX_ &st->rec.com, ERR_BAD_PARAM, quors->neatsvpv(aTHX_ param, 0));
        return 1;
    }

    if (st->stepped)
        st_reset(aTHX_ st);     /* SQLite binds only a statement at its start */
    const int rc = bind_value(aTHX_ st->stmt, index, value, type, &st->texts[index - 1]);
    if (rc != SQLITE_OK) {
        record_bind_error(aTHX_ &st->rec.com, st->conn->db, rc);
        return 1;
    }
    if (!st->all_bound) {
        st->bound[index - 1] = 1;
        st->all_bound = !memchr(st->bound, 0, nparams);
    }
    ST(0) = &PL_sv_yes;
    return 1;
}

/* Runs a bound engine statement once, issuing the implicit BEGIN first
 * when AutoCommit is off and `txn_exempt` is false.  Shared by statement
 * handles and the database handle's one-call methods, which have none.
 * `rolls_back`: a ROLLBACK, which acknowledges a transaction SQLite lost;
 * `schema`: the statement changes the schema (changes_schema).
 *
 * Returns SQLITE_ROW (a row waits; the statement is left stepped),
 * SQLITE_DONE with *rows the rows it changed (the statement is reset), or
 * 0 with the error recorded on `com` and the statement reset.  Then
 * *interrupted says that the caller must call conn_interrupted, which may
 * die, once its own state is in order. */
int run_once(pTHX_ conn_t *conn, quorh_com_t *com, sqlite3_stmt *stmt, bool txn_exempt, bool rolls_back,
             bool schema, IV *rows, bool *interrupted)
{
    sqlite3 *db = conn->db;
    *interrupted = false;
    if (conn->txn_lost) {
        if (!rolls_back || !sqlite3_get_autocommit(db))
            return conn_check_lost(aTHX_ conn, com);
        /* The application's ROLLBACK acknowledges the loss; SQLite has no
         * transaction left to roll back, and would call that an error. */
        conn->txn_lost = conn->dirty = false;
        *rows = 0;
        return SQLITE_DONE;
    }
    if (!conn->autocommit && !txn_exempt && sqlite3_get_autocommit(db)) {
        if (!conn_exec(aTHX_ conn, com, "BEGIN"))
            return 0;
        conn->dirty = false;
    }

    const sqlite3_int64 changes_before = sqlite3_total_changes64(db);
    conn_watch(aTHX_ conn);
    const int rc = conn_step(aTHX_ conn, db, com, stmt);
    if (rc == SQLITE_ROW)
        return SQLITE_ROW;
    if (rc != SQLITE_DONE) {
        sqlite3_reset(stmt);
        *interrupted = (rc & 0xff) == SQLITE_INTERRUPT;
        return 0;
    }
    sqlite3_reset(stmt);
    if (schema)
        schema_changed(conn);
    if (!sqlite3_stmt_readonly(stmt) && !sqlite3_get_autocommit(db))
        conn->dirty = true;
    /* sqlite3_changes keeps the count of the last statement that changed
     * rows: a CREATE after an INSERT would report the INSERT's.  A
     * statement that changed nothing reads 0. */
    IV changed = 0;
    if (sqlite3_column_count(stmt) == 0 && sqlite3_total_changes64(db) != changes_before)
        changed = (IV)sqlite3_changes64(db);
    *rows = changed;
    return SQLITE_DONE;
}

/* run_once on a statement handle, keeping its state. */
static int st_run(pTHX_ imp_sth_t *st, IV *rows)
{
    ++st->runs;
    st->executed = true;
    st->fetched = 0;
    bool interrupted;
    const int rc = run_once(aTHX_ st->conn, &st->rec.com, st->stmt, st->txn_exempt, st->rolls_back,
                            st->changes_schema, rows, &interrupted);
    if (!rc) {
        st->stepped = false;    /* reset already */
        st_reset(aTHX_ st);
        if (interrupted)
            conn_interrupted(aTHX_ st->conn, &st->rec.com);
        return 0;
    }
    if (sqlite3_stmt_status(st->stmt, SQLITE_STMTSTATUS_REPREPARE, 0) != st->reprepared)
        describe_columns(aTHX_ st, false);
    if (rc == SQLITE_ROW) {
        st->stepped = true;
        st->pending = true;
        st->rows = -1;
        return rc;
    }
    st->stepped = false;
    st->rows = st->rec.NUM_OF_FIELDS ? -1 : *rows;
    return rc;
}

int st_execute(pTHX_ imp_sth_t *st, SSize_t first, int nvalues, IV *rows)
{
    quorh_com_t *com = &st->rec.com;
    if (!usable(aTHX_ st))
        return 0;

    const int nparams = st->nparams;
    if (nvalues) {
        if (nvalues != nparams) {
            record_driver_error(aTHX_ com, ERR_BIND_COUNT, quor_count_detail(aTHX_ nvalues, nparams, ""));
            return 0;
        }
        /* The values come settled by the core (plain scalars, read once
         * before this driver was called): binding them runs no perl
         * code, so nothing can finalize or disconnect the statement
         * under the bind. */
    }
    if (st->stepped)
        st_reset(aTHX_ st);
    if (nvalues) {
        for (int i = 0; i < nparams; ++i) {
            const int rc = bind_value(aTHX_ st->stmt, i + 1, PL_stack_base[first + i], QSL_NO_TYPE, &st->texts[i]);
            if (rc != SQLITE_OK) {
                record_bind_error(aTHX_ &st->rec.com, st->conn->db, rc);
                return 0;
            }
        }
        st->all_bound = true;
    } else if (!st->all_bound) {
        const char *missing = (const char *)memchr(st->bound, 0, nparams);
        const int n = (int)(missing - (const char *)st->bound) + 1;
        const char *name = sqlite3_bind_parameter_name(st->stmt, n);
        SV *detail = sv_2mortal(name ? newSVpvf("%s", name) : newSVpvf("%d", n));
        record_driver_error(aTHX_ com, ERR_UNBOUND, SvPVX(detail));
        return 0;
    }

    const int ran = st_run(aTHX_ st, rows);
    if (ran == SQLITE_ROW)
        quorh_active_on(aTHX_ com);
    return ran;
}

/* The table's execute. */
int st_execute_op(pTHX_ quorh_stmt_t *rec, SSize_t first, I32 nvalues, IV *rows)
{
    const int ran = st_execute(aTHX_ (imp_sth_t *)rec, first, (int)nvalues, rows);
    return !ran ? QUOR_EXEC_FAILED : ran == SQLITE_ROW ? QUOR_EXEC_RESULT : QUOR_EXEC_DONE;
}

/* rows: the rows the last execute changed; for a result set, the rows
 * fetched since; -1 before any execute. */
IV st_rows(pTHX_ quorh_stmt_t *rec)
{
    const imp_sth_t *st = (const imp_sth_t *)rec;
    return st->rows >= 0 ? st->rows : st->executed ? st->fetched : -1;
}

/* execute_array's work (quor_xs_execute_array): every tuple bound and
 * stepped here, with no dispatched execute per tuple.  A failed tuple
 * leaves its error recorded and the others go on. */
SSize_t run_tuples(pTHX_ imp_sth_t *st, I32 ax, int ncols, AV *status)
{
    quorh_com_t *com = &st->rec.com;
    if (!usable(aTHX_ st))
        return -1;
    if (st->stepped)
        st_reset(aTHX_ st);
    const int nparams = st->nparams;
    if (ncols != nparams) {
        record_driver_error(aTHX_ com, ERR_BIND_COUNT, quor_count_detail(aTHX_ ncols, nparams, " columns"));
        return -1;
    }
    const SSize_t tuples = quor_tuple_count(aTHX_ &ST(2), nparams);

    /* One tuple's values, read before any is bound (see execute). */
    SV **values = nullptr;
    if (nparams)
        values = (SV **)SvPVX(sv_2mortal(newSV(nparams * sizeof(SV *))));
    IV failed = 0;
    for (SSize_t t = 0; t < tuples; ++t) {
        const U32 runs = st->runs;
        for (int c = 0; c < nparams; ++c) {
            SV *value = quor_tuple_value(aTHX_ ST(2 + c), t);    /* re-read: a FETCH may have moved the stack */
            values[c] = settled(aTHX_ value);
        }
        if (!still_usable(aTHX_ st, runs))
            return -1;         /* no tuple can be run safely now: the error says why */
        if (st->stepped)
            st_reset(aTHX_ st);
        int rc = SQLITE_OK;
        for (int c = 0; c < nparams && rc == SQLITE_OK; ++c) {
            rc = bind_value(aTHX_ st->stmt, c + 1, values[c], QSL_NO_TYPE, &st->texts[c]);
            if (rc != SQLITE_OK)
                record_bind_error(aTHX_ &st->rec.com, st->conn->db, rc);
        }
        IV rows = 0;
        const int ran = rc == SQLITE_OK ? st_run(aTHX_ st, &rows) : 0;
        if (ran == SQLITE_ROW) {
            st_reset(aTHX_ st);     /* result rows of a tuple are not kept */
            rows = -1;
        }
        if (!ran)
            ++failed;
        if (status)
            av_push(status, ran ? newSViv(rows) : quorh_error_entry(aTHX_ com));
    }
    if (tuples)
        st->all_bound = true;
    return failed ? -1 : tuples;
}

/* fetchall_arrayref(sth, slice, max_rows): rows as new arrays, built
 * straight from SQLite.  A slice of column indices picks columns; a hash
 * slice goes to the base class, which names the columns.  On an error the
 * rows fetched so far are returned, with the error recorded. */
I32 st_fetchall_arrayref(pTHX_ quorh_com_t *com, SSize_t ax, I32 items, U8)
{
    SV *slice = items > 1 ? ST(1) : &PL_sv_undef;
    AV *pick = nullptr;
    if (SvOK(slice)) {
        if (!SvROK(slice) || SvTYPE(SvRV(slice)) != SVt_PVAV)
            return QUOR_OP_SKIP;
        pick = (AV *)SvRV(slice);
        if (av_top_index(pick) < 0)
            pick = nullptr;
    }
    IV max = -1;
    if (items > 2 && SvOK(ST(2)))
        max = SvIV(ST(2)) < 0 ? -1 : SvIV(ST(2));

    imp_sth_t *st = (imp_sth_t *)com;
    const bool chop = st->rec.com.flags & QUORCF_ChopBlanks;
    const int nfields = st->rec.NUM_OF_FIELDS;
    SSize_t width = nfields;
    int *cols = nullptr;    /* the picked columns, in a mortal's buffer */
    if (pick) {
        width = av_top_index(pick) + 1;
        SV *buf = sv_2mortal(newSV(width * sizeof(int)));
        cols = (int *)SvPVX(buf);
        for (SSize_t j = 0; j < width; ++j) {
            SV **e = av_fetch(pick, j, 0);
            IV c = e ? SvIV(*e) : 0;
            if (c < 0)
                c += nfields;
            cols[j] = c >= 0 && c < nfields ? (int)c : -1;   /* -1: no such column, undef */
        }
    }

    AV *rows = newAV();
    ST(0) = sv_2mortal(newRV_noinc((SV *)rows));
    while (max != 0 && next_row(aTHX_ st) > 0) {
        if (max > 0)
            --max;
        AV *row = row_new(aTHX_ st->stmt, width, cols, chop);
        av_push(rows, newRV_noinc((SV *)row));
        ++st->fetched;
    }
    return 1;
}

int st_finish(pTHX_ quorh_stmt_t *rec)
{
    imp_sth_t *st = (imp_sth_t *)rec;
    if (st->conn && !conn_callable(aTHX_ st->conn, &st->rec.com))
        return 0;
    st_reset(aTHX_ st);
    return 1;
}

/* DESTROY's part: finalizes the statement.  Runs once per handle,
 * possibly during global destruction after the database handle's record
 * is gone: it reaches the connection only through its own counted
 * conn_t. */
void st_release(pTHX_ quorh_com_t *com)
{
    imp_sth_t *st = (imp_sth_t *)com;
    quorh_row_ref_release(aTHX_ &st->row_rv);
    release_stmt(st->conn, st->stmt, st->schema_gen);   /* a disconnected (zombie) connection closes with its last one */
    st->stmt = nullptr;
    /* Only now: SQLite may read bound text until the statement goes. */
    for (int i = 0; st->texts && i < st->nparams; ++i)
        SvREFCNT_dec(st->texts[i]);
    Safefree(st->texts);
    st->texts = nullptr;
    Safefree(st->bound);
    st->bound = nullptr;
    conn_t *conn = st->conn;
    st->conn = nullptr;
    quor_list_remove(conn->stmts, st);
    conn_unref(conn);
    st->stepped = st->pending = false;
}

} // namespace qsl
