/*
 * SQLite_io.cpp - a database as a whole and in pieces: online backup,
 * serialize and deserialize, incremental blob I/O; and what the engine
 * says of itself: status counters, limits, compile options, a column's
 * metadata, extension loading.
 *
 * A blob handle (Quord::SQLite::blob) holds a count on its connection, as
 * a statement does, so that it stays safe to use (it reports the
 * disconnection) and to destroy in any order.
 */
#include "quord_sqlite.h"

#include <string.h>

namespace qsl {

conn_t *usable_conn(pTHX_ imp_dbh_t *dbh)
{
    conn_t *conn = dbh->conn;
    if (!conn || !conn->db) {
        record_driver_error(aTHX_ &dbh->rec.com, ERR_DISCONNECTED, nullptr);
        return nullptr;
    }
    return conn_callable(aTHX_ conn, &dbh->rec.com) ? conn : nullptr;
}

static const char *schema_arg(pTHX_ SV *sv)
{
    return SvOK(sv) ? SvPVutf8_nolen(sv) : "main";
}

/* ---- backup --------------------------------------------------------------- */

/* Quord::SQLite::db::_backup(dbh, other, to, pages, progress, schema):
 * copies the database `schema` of this connection to `other` (to true) or
 * the other way, `pages` pages a step (-1: all at once).  `other` is a
 * database handle of this driver or a file name.  After each step
 * progress(remaining, total) is called (under G_EVAL: a die stops the
 * backup, and is thrown again once SQLite's backup is finished); false
 * from it stops the backup too.  Locked pages wait as the busy timeout
 * says, step by step. */
XS_INTERNAL(XS_db__backup)
{
    dXSARGS;
    if (items != 6)
        croak_xs_usage(cv, "dbh, other, to, pages, progress, schema");
    imp_dbh_t *dbh = dbh_of(aTHX_ ST(0));
    SV *other = ST(1);
    const bool to = SvTRUE(ST(2));
    const IV pages_iv = SvIV(ST(3));
    const int pages = pages_iv <= 0 || pages_iv > INT_MAX ? -1 : (int)pages_iv;
    SV *progress = SvOK(ST(4)) ? ST(4) : nullptr;
    if (progress && (!SvROK(progress) || SvTYPE(SvRV(progress)) != SVt_PVCV))
        croak("Quord::SQLite: backup's progress must be a code reference");
    const char *schema = schema_arg(aTHX_ ST(5));
    conn_t *conn = usable_conn(aTHX_ dbh);
    if (!conn)
        XSRETURN_NO;

    sqlite3 *peer = nullptr, *opened = nullptr;
    conn_t *peer_conn = nullptr;
    if (SvROK(other)) {
        imp_dbh_t *odbh = dbh_of(aTHX_ other);
        peer_conn = usable_conn(aTHX_ odbh);
        if (!peer_conn) {
            /* Its reason, on this handle where the caller looks. */
            record_driver_error(aTHX_ &dbh->rec.com, ERR_DISCONNECTED, "the other handle of the backup");
            XSRETURN_NO;
        }
        if (peer_conn == conn)
            croak("Quord::SQLite: a database cannot be backed up onto itself");
        peer = peer_conn->db;
    } else {
        STRLEN len;
        const char *file = quor_utf8_bytes(aTHX_ other, &len);
        const int rc = sqlite3_open_v2(file, &opened, (to ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE
                                                          : SQLITE_OPEN_READONLY) | SQLITE_OPEN_URI,
                                       nullptr);
        if (rc != SQLITE_OK) {
            record_sqlite_error(aTHX_ &dbh->rec.com, opened, rc);
            sqlite3_close_v2(opened);
            XSRETURN_NO;
        }
        sqlite3_busy_timeout(opened, conn->busy_timeout);
        peer = opened;
    }
    sqlite3 *dest = to ? peer : conn->db, *src = to ? conn->db : peer;
    /* The destination's compiled statements describe what is about to go. */
    if (!to)
        schema_changed(conn);
    else if (peer_conn)
        schema_changed(peer_conn);
    /* `schema` names the database on this connection; the other side's is its main one. */
    sqlite3_backup *b = sqlite3_backup_init(dest, to ? "main" : schema, src, to ? schema : "main");
    if (!b) {
        record_sqlite_error(aTHX_ &dbh->rec.com, dest, sqlite3_errcode(dest));
        sqlite3_close_v2(opened);
        XSRETURN_NO;
    }
    SV *error = nullptr;
    int rc;
    int waited = 0;
    for (;;) {
        rc = sqlite3_backup_step(b, pages);
        if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
            /* Bounded: as long as the busy timeout allows, in 10 ms naps. */
            if (waited >= conn->busy_timeout)
                break;
            sqlite3_sleep(10);
            waited += 10;
            continue;
        }
        if (rc != SQLITE_OK && rc != SQLITE_DONE)
            break;
        waited = 0;
        if (progress) {
            dSP;
            ENTER;
            SAVETMPS;
            PUSHMARK(SP);
            EXTEND(SP, 2);
            PUSHs(sv_2mortal(newSViv(sqlite3_backup_remaining(b))));
            PUSHs(sv_2mortal(newSViv(sqlite3_backup_pagecount(b))));
            PUTBACK;
            /* Both connections are in the backup's hands meanwhile. */
            const int n = call_guarded(aTHX_ conn, peer_conn, progress, G_SCALAR);
            SPAGAIN;
            SV *ret = n ? POPs : &PL_sv_undef;
            PUTBACK;
            bool go_on = true;
            if (conn->guard.close_wanted || (peer_conn && peer_conn->guard.close_wanted)) {
                /* A disconnect of either side, deferred by the guard: the
                 * backup stops and the close follows once it is finished. */
                go_on = false;
                rc = SQLITE_INTERRUPT;
            } else if (SvTRUE(ERRSV)) {
                error = newSVsv(ERRSV);
                go_on = false;
            } else if (rc == SQLITE_OK && !SvTRUE(ret)) {
                go_on = false;
                rc = SQLITE_INTERRUPT;
            }
            FREETMPS;
            LEAVE;
            if (!go_on)
                break;
        }
        if (rc == SQLITE_DONE)
            break;
    }
    const int finish = sqlite3_backup_finish(b);
    bool ok = rc == SQLITE_DONE && finish == SQLITE_OK;
    const bool closed = conn_close_deferred(aTHX_ conn, nullptr) | conn_close_deferred(aTHX_ peer_conn, nullptr);
    if (!ok && !error) {
        if (closed)
            record_driver_error(aTHX_ &dbh->rec.com, ERR_DISCONNECTED, nullptr);
        else if (rc == SQLITE_INTERRUPT)
            record_driver_error(aTHX_ &dbh->rec.com, ERR_INTERRUPTED, "the backup's progress returned false");
        else
            record_sqlite_error(aTHX_ &dbh->rec.com, dest, rc == SQLITE_DONE || rc == SQLITE_OK ? finish : rc);
    }
    sqlite3_close_v2(opened);
    if (error)
        croak_sv(sv_2mortal(error));
    ST(0) = ok ? &PL_sv_yes : &PL_sv_no;
    XSRETURN(1);
}

/* ---- serialize ------------------------------------------------------------ */

/* Quord::SQLite::db::sqlite_serialize(dbh [, schema]): the database's
 * bytes, as its file would hold them. */
XS_INTERNAL(XS_db_sqlite_serialize)
{
    dXSARGS;
    if (items < 1 || items > 2)
        croak_xs_usage(cv, "dbh, schema='main'");
    imp_dbh_t *dbh = dbh_of(aTHX_ ST(0));
    const char *schema = items > 1 ? schema_arg(aTHX_ ST(1)) : "main";
    conn_t *conn = usable_conn(aTHX_ dbh);
    if (!conn)
        XSRETURN_UNDEF;
    sqlite3_int64 size = 0;
    unsigned char *bytes = sqlite3_serialize(conn->db, schema, &size, 0);
    if (!bytes) {
        const int rc = sqlite3_errcode(conn->db);
        if (rc != SQLITE_OK) {
            record_sqlite_error(aTHX_ &dbh->rec.com, conn->db, rc);
            XSRETURN_UNDEF;
        }
        ST(0) = sv_2mortal(newSVpvs(""));   /* a database never written to has no pages */
        XSRETURN(1);
    }
    SV *out = newSVpvn((const char *)bytes, (STRLEN)size);
    sqlite3_free(bytes);
    ST(0) = sv_2mortal(out);
    XSRETURN(1);
}

/* Quord::SQLite::db::sqlite_deserialize(dbh, bytes [, schema]): replaces
 * the database with these bytes, which the connection then keeps in
 * memory (a copy: the string is not used after). */
XS_INTERNAL(XS_db_sqlite_deserialize)
{
    dXSARGS;
    if (items < 2 || items > 3)
        croak_xs_usage(cv, "dbh, bytes, schema='main'");
    imp_dbh_t *dbh = dbh_of(aTHX_ ST(0));
    STRLEN len;
    const char *p = SvPVbyte(ST(1), len);
    const char *schema = items > 2 ? schema_arg(aTHX_ ST(2)) : "main";
    conn_t *conn = usable_conn(aTHX_ dbh);
    if (!conn)
        XSRETURN_NO;
    unsigned char *copy = (unsigned char *)sqlite3_malloc64(len ? len : 1);
    if (!copy)
        croak("Quord::SQLite: out of memory for %lu bytes", (unsigned long)len);
    memcpy(copy, p, len);
    /* Statements compiled for the database that goes describe nothing now;
     * and SQLite refuses while any is running. */
    schema_changed(conn);
    cache_clear(conn);
    for (imp_sth_t *st = conn->stmts; st; st = st->next)
        st_reset(aTHX_ st);
    const int rc = sqlite3_deserialize(conn->db, schema, copy, (sqlite3_int64)len, (sqlite3_int64)len,
                                       SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE);
    if (rc != SQLITE_OK)
        record_sqlite_error(aTHX_ &dbh->rec.com, conn->db, rc);
    ST(0) = rc == SQLITE_OK ? &PL_sv_yes : &PL_sv_no;
    XSRETURN(1);
}

/* ---- incremental blob I/O --------------------------------------------------- */

struct blob_t {
    conn_t       *conn;   /* counted */
    sqlite3_blob *blob;   /* null once closed */
    PerlInterpreter *owner;
};

/* The record hangs off the object's scalar by magic of this table, which
 * a scalar blessed into the class by hand does not have; the magic's free
 * closes the blob when the object goes. */
static void blob_close(blob_t *b);

static int blob_free(pTHX_ SV *, MAGIC *mg)
{
    blob_t *b = (blob_t *)mg->mg_ptr;
    mg->mg_ptr = nullptr;
    if (b && b->owner == (PerlInterpreter *)PERL_GET_THX) {
        blob_close(b);
        conn_unref(b->conn);
        Safefree(b);
    }
    return 0;
}

static const MGVTBL blob_vtbl = { nullptr, nullptr, nullptr, nullptr, blob_free, nullptr, nullptr, nullptr };

static blob_t *blob_of(pTHX_ SV *sv)
{
    /* perl's magic lookup reads the magic chain of any SV it is given:
     * only types that can carry magic may be asked. */
    MAGIC *mg = SvROK(sv) && SvTYPE(SvRV(sv)) >= SVt_PVMG ? mg_findext(SvRV(sv), PERL_MAGIC_ext, &blob_vtbl) : nullptr;
    blob_t *b = mg ? (blob_t *)mg->mg_ptr : nullptr;
    if (!b)
        croak("Quord::SQLite: not a blob handle");
    if (b->owner != (PerlInterpreter *)PERL_GET_THX)
        croak("Quord::SQLite: the blob handle belongs to another thread");
    return b;
}

/* The open blob, or dies saying why not: blob handles report errors by
 * dying, as they are not handles of the dispatcher. */
static sqlite3_blob *blob_usable(pTHX_ blob_t *b)
{
    if (!b->blob)
        croak("Quord::SQLite: the blob is closed");
    if (!b->conn->db)
        croak("Quord::SQLite: the blob's database handle is disconnected");
    if (quor_guard_busy(&b->conn->guard))
        croak("Quord::SQLite: blob: %s", QUOR_GUARD_BUSY_MSG);
    return b->blob;
}

/* Quord::SQLite::db::_blob_open(dbh, schema, table, column, rowid, write) */
XS_INTERNAL(XS_db__blob_open)
{
    dXSARGS;
    if (items != 6)
        croak_xs_usage(cv, "dbh, schema, table, column, rowid, write");
    imp_dbh_t *dbh = dbh_of(aTHX_ ST(0));
    const char *schema = schema_arg(aTHX_ ST(1));
    const char *table = SvPVutf8_nolen(ST(2));
    const char *column = SvPVutf8_nolen(ST(3));
    const sqlite3_int64 rowid = (sqlite3_int64)SvIV(ST(4));
    const bool write = SvTRUE(ST(5));
    conn_t *conn = usable_conn(aTHX_ dbh);
    if (!conn)
        XSRETURN_UNDEF;
    sqlite3_blob *blob = nullptr;
    const int rc = sqlite3_blob_open(conn->db, schema, table, column, rowid, write, &blob);
    if (rc != SQLITE_OK) {
        record_sqlite_error(aTHX_ &dbh->rec.com, conn->db, rc);
        sqlite3_blob_close(blob);
        XSRETURN_UNDEF;
    }
    blob_t *b;
    Newxz(b, 1, blob_t);
    b->conn = conn;
    b->blob = blob;
    b->owner = (PerlInterpreter *)PERL_GET_THX;
    conn_ref(conn);
    SV *inner = newSV(0);
    sv_magicext(inner, nullptr, PERL_MAGIC_ext, &blob_vtbl, (const char *)b, 0);
    ST(0) = sv_2mortal(sv_bless(newRV_noinc(inner), gv_stashpvs("Quord::SQLite::blob", GV_ADD)));
    XSRETURN(1);
}

/* $blob->read(offset, length): up to `length` bytes from `offset` (fewer
 * at the end, none past it). */
XS_INTERNAL(XS_blob_read)
{
    dXSARGS;
    if (items != 3)
        croak_xs_usage(cv, "blob, offset, length");
    sqlite3_blob *blob = blob_usable(aTHX_ blob_of(aTHX_ ST(0)));
    const IV offset = SvIV(ST(1)), want = SvIV(ST(2));
    const int size = sqlite3_blob_bytes(blob);
    if (offset < 0 || want < 0)
        croak("Quord::SQLite: blob read at %" IVdf " of %" IVdf " bytes: neither may be negative", offset, want);
    const IV n = offset >= size ? 0 : want < size - offset ? want : size - offset;
    SV *out = sv_2mortal(newSV(n + 1));
    SvPOK_on(out);
    if (n) {
        const int rc = sqlite3_blob_read(blob, SvPVX(out), (int)n, (int)offset);
        if (rc != SQLITE_OK)
            croak("Quord::SQLite: blob read failed: %s", sqlite3_errstr(rc));
    }
    SvCUR_set(out, n);
    *SvEND(out) = '\0';
    ST(0) = out;
    XSRETURN(1);
}

/* $blob->write(offset, bytes): a blob never changes size this way. */
XS_INTERNAL(XS_blob_write)
{
    dXSARGS;
    if (items != 3)
        croak_xs_usage(cv, "blob, offset, bytes");
    blob_t *b = blob_of(aTHX_ ST(0));
    const IV offset = SvIV(ST(1));
    STRLEN len;
    const char *p = SvPVbyte(ST(2), len);
    sqlite3_blob *blob = blob_usable(aTHX_ b);   /* after the values: reading them may run code */
    const int size = sqlite3_blob_bytes(blob);
    if (offset < 0 || (UV)offset + len > (UV)size)
        croak("Quord::SQLite: blob write of %lu bytes at %" IVdf " goes outside its %d bytes", (unsigned long)len,
              offset, size);
    const int rc = sqlite3_blob_write(blob, p, (int)len, (int)offset);
    if (rc != SQLITE_OK)
        croak("Quord::SQLite: blob write failed: %s", sqlite3_errmsg(b->conn->db));
    XSRETURN_YES;
}

XS_INTERNAL(XS_blob_size)
{
    dXSARGS;
    if (items != 1)
        croak_xs_usage(cv, "blob");
    ST(0) = sv_2mortal(newSViv(sqlite3_blob_bytes(blob_usable(aTHX_ blob_of(aTHX_ ST(0))))));
    XSRETURN(1);
}

/* $blob->reopen(rowid): the same column of another row. */
XS_INTERNAL(XS_blob_reopen)
{
    dXSARGS;
    if (items != 2)
        croak_xs_usage(cv, "blob, rowid");
    blob_t *b = blob_of(aTHX_ ST(0));
    const sqlite3_int64 rowid = (sqlite3_int64)SvIV(ST(1));
    const int rc = sqlite3_blob_reopen(blob_usable(aTHX_ b), rowid);
    if (rc != SQLITE_OK)
        croak("Quord::SQLite: blob reopen failed: %s", sqlite3_errmsg(b->conn->db));
    XSRETURN_YES;
}

static void blob_close(blob_t *b)
{
    if (b->blob)
        sqlite3_blob_close(b->blob);   /* a disconnected (zombie) connection closes with its last one */
    b->blob = nullptr;
}

XS_INTERNAL(XS_blob_close)
{
    dXSARGS;
    if (items != 1)
        croak_xs_usage(cv, "blob");
    blob_t *b = blob_of(aTHX_ ST(0));
    if (b->blob && quor_guard_busy(&b->conn->guard))
        croak("Quord::SQLite: blob: %s", QUOR_GUARD_BUSY_MSG);
    blob_close(b);
    XSRETURN_YES;
}

/* ---- status, limits, options, metadata ---------------------------------------- */

/* Quord::SQLite::db::sqlite_db_status(dbh, op [, reset]): (current, highwater). */
XS_INTERNAL(XS_db_sqlite_db_status)
{
    dXSARGS;
    if (items < 2 || items > 3)
        croak_xs_usage(cv, "dbh, op, reset=0");
    imp_dbh_t *dbh = dbh_of(aTHX_ ST(0));
    const IV op = SvIV(ST(1));
    const bool reset = items > 2 && SvTRUE(ST(2));
    conn_t *conn = usable_conn(aTHX_ dbh);
    if (!conn)
        XSRETURN_EMPTY;
    int cur = 0, high = 0;
    const int rc = op < 0 || op > INT_MAX ? SQLITE_RANGE : sqlite3_db_status(conn->db, (int)op, &cur, &high, reset);
    if (rc != SQLITE_OK) {
        record_error(aTHX_ &dbh->rec.com, rc, "no such status counter", 22);
        XSRETURN_EMPTY;
    }
    ST(0) = sv_2mortal(newSViv(cur));
    ST(1) = sv_2mortal(newSViv(high));
    XSRETURN(2);
}

/* A statement prepared on a connection still open (a disconnected one's
 * statements may already be gone with it), or false with the reason
 * recorded. */
static bool st_usable(pTHX_ imp_sth_t *st)
{
    if (!st->stmt) {
        record_driver_error(aTHX_ &st->rec.com, ERR_NOT_PREPARED, nullptr);
        return false;
    }
    if (!st->conn || !st->conn->db) {
        record_driver_error(aTHX_ &st->rec.com, ERR_DISCONNECTED, nullptr);
        return false;
    }
    return true;
}

/* Quord::SQLite::st::sqlite_st_status(sth, op [, reset]) */
XS_INTERNAL(XS_st_sqlite_st_status)
{
    dXSARGS;
    if (items < 2 || items > 3)
        croak_xs_usage(cv, "sth, op, reset=0");
    imp_sth_t *st = sth_of(aTHX_ ST(0));
    const IV op = SvIV(ST(1));
    const bool reset = items > 2 && SvTRUE(ST(2));
    if (!st_usable(aTHX_ st))
        XSRETURN_UNDEF;
    /* SQLite indexes its counters by the number unchecked. */
    if (!((op >= SQLITE_STMTSTATUS_FULLSCAN_STEP && op <= SQLITE_STMTSTATUS_RUN) || op == SQLITE_STMTSTATUS_MEMUSED)) {
        record_error(aTHX_ &st->rec.com, SQLITE_RANGE, "no such status counter", 22);
        XSRETURN_UNDEF;
    }
    ST(0) = sv_2mortal(newSViv(sqlite3_stmt_status(st->stmt, (int)op, reset)));
    XSRETURN(1);
}

/* Quord::SQLite::db::sqlite_limit(dbh, id [, value]): the limit before
 * the call; a new value below 0 changes nothing. */
XS_INTERNAL(XS_db_sqlite_limit)
{
    dXSARGS;
    if (items < 2 || items > 3)
        croak_xs_usage(cv, "dbh, id, value=-1");
    imp_dbh_t *dbh = dbh_of(aTHX_ ST(0));
    const IV id = SvIV(ST(1));
    const IV value = items > 2 && SvOK(ST(2)) ? SvIV(ST(2)) : -1;
    conn_t *conn = usable_conn(aTHX_ dbh);
    if (!conn)
        XSRETURN_UNDEF;
    if (id < 0 || id > SQLITE_LIMIT_WORKER_THREADS) {
        record_error(aTHX_ &dbh->rec.com, SQLITE_RANGE, "no such limit", 13);
        XSRETURN_UNDEF;
    }
    ST(0) = sv_2mortal(newSViv(sqlite3_limit(conn->db, (int)id, value < 0 ? -1 : value > INT_MAX ? INT_MAX
                                                                                                  : (int)value)));
    XSRETURN(1);
}

/* Quord::SQLite::sqlite_compile_options(): the options the library was
 * built with, without their SQLITE_ prefix. */
XS_INTERNAL(XS_compile_options)
{
    dXSARGS;
    PERL_UNUSED_VAR(items);
    SP -= items;
    for (int i = 0;; ++i) {
        const char *opt = sqlite3_compileoption_get(i);
        if (!opt)
            break;
        XPUSHs(sv_2mortal(newSVpv(opt, 0)));
    }
    PUTBACK;
}

/* Quord::SQLite::db::sqlite_table_column_metadata(dbh, schema, table,
 * column): { data_type, collation, not_null, primary_key, auto_increment },
 * or undef with the error recorded. */
XS_INTERNAL(XS_db_sqlite_table_column_metadata)
{
    dXSARGS;
    if (items != 4)
        croak_xs_usage(cv, "dbh, schema, table, column");
    imp_dbh_t *dbh = dbh_of(aTHX_ ST(0));
    const char *schema = SvOK(ST(1)) ? SvPVutf8_nolen(ST(1)) : nullptr;
    const char *table = SvPVutf8_nolen(ST(2));
    const char *column = SvPVutf8_nolen(ST(3));
    conn_t *conn = usable_conn(aTHX_ dbh);
    if (!conn)
        XSRETURN_UNDEF;
    const char *type = nullptr, *coll = nullptr;
    int not_null = 0, pk = 0, autoinc = 0;
    const int rc = sqlite3_table_column_metadata(conn->db, schema, table, column, &type, &coll, &not_null, &pk,
                                                 &autoinc);
    if (rc != SQLITE_OK) {
        record_sqlite_error(aTHX_ &dbh->rec.com, conn->db, rc);
        XSRETURN_UNDEF;
    }
    HV *hv = newHV();
    hv_stores(hv, "data_type", type ? quor_utf8_sv(aTHX_ type, strlen(type)) : newSV(0));
    hv_stores(hv, "collation", coll ? newSVpv(coll, 0) : newSV(0));
    hv_stores(hv, "not_null", newSViv(not_null));
    hv_stores(hv, "primary_key", newSViv(pk));
    hv_stores(hv, "auto_increment", newSViv(autoinc));
    ST(0) = sv_2mortal(newRV_noinc((SV *)hv));
    XSRETURN(1);
}

/* Quord::SQLite::st::_decltypes(sth): the declared type of each column
 * (undef for an expression), for PRECISION and SCALE; undef when the
 * statement is not prepared. */
XS_INTERNAL(XS_st__decltypes)
{
    dXSARGS;
    if (items != 1)
        croak_xs_usage(cv, "sth");
    imp_sth_t *st = sth_of(aTHX_ ST(0));
    if (!st_usable(aTHX_ st))
        XSRETURN_UNDEF;
    AV *types = newAV();
    const int n = sqlite3_column_count(st->stmt);
    for (int i = 0; i < n; ++i) {
        const char *decl = sqlite3_column_decltype(st->stmt, i);
        av_push(types, decl ? quor_utf8_sv(aTHX_ decl, strlen(decl)) : newSV(0));
    }
    ST(0) = sv_2mortal(newRV_noinc((SV *)types));
    XSRETURN(1);
}

/* Quord::SQLite::db::sqlite_enable_load_extension(dbh, on): lets this
 * connection load extensions (the C API and SQL's load_extension()). */
XS_INTERNAL(XS_db_sqlite_enable_load_extension)
{
    dXSARGS;
    if (items != 2)
        croak_xs_usage(cv, "dbh, on");
    imp_dbh_t *dbh = dbh_of(aTHX_ ST(0));
    const bool on = SvTRUE(ST(1));
    conn_t *conn = usable_conn(aTHX_ dbh);
    if (!conn)
        XSRETURN_NO;
    const int rc = sqlite3_enable_load_extension(conn->db, on);
    if (rc != SQLITE_OK)
        record_sqlite_error(aTHX_ &dbh->rec.com, conn->db, rc);
    ST(0) = rc == SQLITE_OK ? &PL_sv_yes : &PL_sv_no;
    XSRETURN(1);
}

/* Quord::SQLite::db::sqlite_load_extension(dbh, file [, entry]) */
XS_INTERNAL(XS_db_sqlite_load_extension)
{
    dXSARGS;
    if (items < 2 || items > 3)
        croak_xs_usage(cv, "dbh, file, entry=undef");
    imp_dbh_t *dbh = dbh_of(aTHX_ ST(0));
    const char *file = SvPV_nolen(ST(1));
    const char *entry = items > 2 && SvOK(ST(2)) ? SvPV_nolen(ST(2)) : nullptr;
    conn_t *conn = usable_conn(aTHX_ dbh);
    if (!conn)
        XSRETURN_NO;
    char *msg = nullptr;
    const int rc = sqlite3_load_extension(conn->db, file, entry, &msg);
    if (rc != SQLITE_OK) {
        const char *m = msg ? msg : sqlite3_errstr(rc);
        record_error(aTHX_ &dbh->rec.com, rc, m, strlen(m));
    }
    sqlite3_free(msg);
    ST(0) = rc == SQLITE_OK ? &PL_sv_yes : &PL_sv_no;
    XSRETURN(1);
}

#define QSL_CONST(name) { #name, name }
static const qsl_const_t constants[] = {
    QSL_CONST(SQLITE_LIMIT_LENGTH), QSL_CONST(SQLITE_LIMIT_SQL_LENGTH), QSL_CONST(SQLITE_LIMIT_COLUMN),
    QSL_CONST(SQLITE_LIMIT_EXPR_DEPTH), QSL_CONST(SQLITE_LIMIT_COMPOUND_SELECT), QSL_CONST(SQLITE_LIMIT_VDBE_OP),
    QSL_CONST(SQLITE_LIMIT_FUNCTION_ARG), QSL_CONST(SQLITE_LIMIT_ATTACHED),
    QSL_CONST(SQLITE_LIMIT_LIKE_PATTERN_LENGTH), QSL_CONST(SQLITE_LIMIT_VARIABLE_NUMBER),
    QSL_CONST(SQLITE_LIMIT_TRIGGER_DEPTH), QSL_CONST(SQLITE_LIMIT_WORKER_THREADS),
    QSL_CONST(SQLITE_DBSTATUS_LOOKASIDE_USED), QSL_CONST(SQLITE_DBSTATUS_CACHE_USED),
    QSL_CONST(SQLITE_DBSTATUS_SCHEMA_USED), QSL_CONST(SQLITE_DBSTATUS_STMT_USED),
    QSL_CONST(SQLITE_DBSTATUS_CACHE_HIT), QSL_CONST(SQLITE_DBSTATUS_CACHE_MISS),
    QSL_CONST(SQLITE_DBSTATUS_CACHE_WRITE), QSL_CONST(SQLITE_DBSTATUS_DEFERRED_FKS),
    QSL_CONST(SQLITE_STMTSTATUS_FULLSCAN_STEP), QSL_CONST(SQLITE_STMTSTATUS_SORT),
    QSL_CONST(SQLITE_STMTSTATUS_AUTOINDEX), QSL_CONST(SQLITE_STMTSTATUS_VM_STEP),
    QSL_CONST(SQLITE_STMTSTATUS_REPREPARE), QSL_CONST(SQLITE_STMTSTATUS_RUN),
    QSL_CONST(SQLITE_STMTSTATUS_MEMUSED),
};
#undef QSL_CONST

void boot_io(pTHX)
{
    static const quor_xsub_t subs[] = {
        { "Quord::SQLite::db::_backup",                      XS_db__backup },
        { "Quord::SQLite::db::sqlite_serialize",             XS_db_sqlite_serialize },
        { "Quord::SQLite::db::sqlite_deserialize",           XS_db_sqlite_deserialize },
        { "Quord::SQLite::db::_blob_open",                   XS_db__blob_open },
        { "Quord::SQLite::blob::read",                       XS_blob_read },
        { "Quord::SQLite::blob::write",                      XS_blob_write },
        { "Quord::SQLite::blob::size",                       XS_blob_size },
        { "Quord::SQLite::blob::reopen",                     XS_blob_reopen },
        { "Quord::SQLite::blob::close",                      XS_blob_close },
        { "Quord::SQLite::db::sqlite_db_status",             XS_db_sqlite_db_status },
        { "Quord::SQLite::st::sqlite_st_status",             XS_st_sqlite_st_status },
        { "Quord::SQLite::db::sqlite_limit",                 XS_db_sqlite_limit },
        { "Quord::SQLite::sqlite_compile_options",           XS_compile_options },
        { "Quord::SQLite::db::sqlite_table_column_metadata", XS_db_sqlite_table_column_metadata },
        { "Quord::SQLite::st::_decltypes",                   XS_st__decltypes },
        { "Quord::SQLite::db::sqlite_enable_load_extension", XS_db_sqlite_enable_load_extension },
        { "Quord::SQLite::db::sqlite_load_extension",        XS_db_sqlite_load_extension },
    };
    quor_define_xsubs(aTHX_ subs, __FILE__);
    define_constants(aTHX_ constants, sizeof constants / sizeof constants[0]);
}

} // namespace qsl
