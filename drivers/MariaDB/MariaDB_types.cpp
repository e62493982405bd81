/*
 * MariaDB_types.cpp - values between Perl and the server, both ways, type
 * codes, and errors.
 *
 * Results of prepared statements come in the binary protocol; each
 * column's field type chooses at prepare how it lands (col_kind):
 * integers of every width into a 64-bit integer (signed or unsigned, so
 * BIGINT UNSIGNED stays exact), FLOAT and DOUBLE into a double, BIT as an
 * unsigned integer, DECIMAL as its exact text, temporal types as ISO text
 * (libmariadb formats them), binary strings and blobs (character set 63)
 * as bytes, everything else as text, flagged as characters when it is
 * well-formed UTF-8 and not ASCII (the connection's character set is
 * always utf8mb4).  The text-protocol fallback reads the same kinds from
 * text.
 *
 * Errors: record_error is the one function that writes an error into a
 * handle's Err, Errstr and State: the server's error number, message and
 * SQLSTATE, as the server or libmariadb gave them.
 */
#include "quord_mariadb.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

namespace qmdb {

enum : unsigned int { BINARY_CHARSET = 63 };

static bool is_binary(const MYSQL_FIELD *f)
{
    return f->charsetnr == BINARY_CHARSET;
}

col_kind kind_of(const MYSQL_FIELD *f)
{
    switch (f->type) {
    case MYSQL_TYPE_TINY: case MYSQL_TYPE_SHORT: case MYSQL_TYPE_INT24: case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG: case MYSQL_TYPE_YEAR:
        return f->flags & UNSIGNED_FLAG ? COL_UINT : COL_INT;
    case MYSQL_TYPE_FLOAT: case MYSQL_TYPE_DOUBLE:
        return COL_FLOAT;
    case MYSQL_TYPE_DECIMAL: case MYSQL_TYPE_NEWDECIMAL:
        return COL_EXACT;
    case MYSQL_TYPE_BIT:
        return COL_BIT;
    case MYSQL_TYPE_DATE: case MYSQL_TYPE_TIME: case MYSQL_TYPE_DATETIME: case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_NEWDATE:
        return COL_EXACT;
    case MYSQL_TYPE_TINY_BLOB: case MYSQL_TYPE_MEDIUM_BLOB: case MYSQL_TYPE_LONG_BLOB: case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_VAR_STRING: case MYSQL_TYPE_STRING: case MYSQL_TYPE_VARCHAR: case MYSQL_TYPE_GEOMETRY:
        return is_binary(f) ? COL_BYTES : COL_TEXT;
    default:
        return COL_TEXT;
    }
}

IV sql_type_of(const MYSQL_FIELD *f)
{
    const bool bin = is_binary(f);
    switch (f->type) {
    case MYSQL_TYPE_TINY: return QUOR_SQL_TINYINT;
    case MYSQL_TYPE_SHORT: case MYSQL_TYPE_YEAR: return QUOR_SQL_SMALLINT;
    case MYSQL_TYPE_INT24: case MYSQL_TYPE_LONG: return QUOR_SQL_INTEGER;
    case MYSQL_TYPE_LONGLONG: return QUOR_SQL_BIGINT;
    case MYSQL_TYPE_FLOAT: return QUOR_SQL_REAL;
    case MYSQL_TYPE_DOUBLE: return QUOR_SQL_DOUBLE;
    case MYSQL_TYPE_DECIMAL: case MYSQL_TYPE_NEWDECIMAL: return QUOR_SQL_DECIMAL;
    case MYSQL_TYPE_BIT: return QUOR_SQL_BIT;
    case MYSQL_TYPE_DATE: case MYSQL_TYPE_NEWDATE: return QUOR_SQL_DATE;
    case MYSQL_TYPE_TIME: return QUOR_SQL_TIME;
    case MYSQL_TYPE_DATETIME: case MYSQL_TYPE_TIMESTAMP: return QUOR_SQL_TIMESTAMP;
    case MYSQL_TYPE_VAR_STRING: case MYSQL_TYPE_VARCHAR: return bin ? QUOR_SQL_VARBINARY : QUOR_SQL_VARCHAR;
    case MYSQL_TYPE_STRING: case MYSQL_TYPE_ENUM: case MYSQL_TYPE_SET: return bin ? QUOR_SQL_BINARY : QUOR_SQL_CHAR;
    case MYSQL_TYPE_TINY_BLOB: case MYSQL_TYPE_MEDIUM_BLOB: case MYSQL_TYPE_LONG_BLOB: case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_JSON:
        return bin ? QUOR_SQL_LONGVARBINARY : QUOR_SQL_LONGVARCHAR;
    default: return 0;
    }
}

bool sql_type_is_binary(IV sql_type)
{
    return sql_type == QUOR_SQL_BINARY || sql_type == QUOR_SQL_VARBINARY || sql_type == QUOR_SQL_LONGVARBINARY
        || sql_type == QUOR_SQL_BLOB;
}

/* ---- server to Perl ---------------------------------------------------- */

static void set_text(pTHX_ SV *sv, const char *p, STRLEN n, bool chop)
{
    if (chop)
        while (n && p[n - 1] == ' ')
            --n;
    sv_setpvn(sv, p, n);
    if (quor_utf8_chars(p, n))
        SvUTF8_on(sv);
    else
        SvUTF8_off(sv);
}

static void set_bytes(pTHX_ SV *sv, const char *p, STRLEN n)
{
    sv_setpvn(sv, p, n);
    SvUTF8_off(sv);
}

/* BIT(n) arrives as its bytes, most significant first. */
static void set_bit(pTHX_ SV *sv, const char *p, STRLEN n)
{
    UV v = 0;
    for (STRLEN i = 0; i < n; ++i)
        v = v << 8 | (U8)p[i];
    sv_setuv(sv, v);
}

void text_value_into(pTHX_ SV *sv, const char *p, unsigned long len, col_kind kind, bool chop)
{
    switch (kind) {
    case COL_INT: case COL_UINT: {
        char *end;
        errno = 0;
        if (kind == COL_INT) {
            const long long v = strtoll(p, &end, 10);
            if (!errno && end == p + len) {
                sv_setiv(sv, (IV)v);
                return;
            }
        } else {
            const unsigned long long v = strtoull(p, &end, 10);
            if (!errno && end == p + len) {
                sv_setuv(sv, (UV)v);
                return;
            }
        }
        set_bytes(aTHX_ sv, p, len);
        return;
    }
    case COL_FLOAT:
        sv_setnv(sv, strtod(p, nullptr));
        return;
    case COL_EXACT:
        set_bytes(aTHX_ sv, p, len);
        return;
    case COL_BIT:
        set_bit(aTHX_ sv, p, len);
        return;
    case COL_BYTES:
        set_bytes(aTHX_ sv, p, len);
        return;
    case COL_TEXT:
        set_text(aTHX_ sv, p, len, chop);
        return;
    }
}

void col_value_into(pTHX_ SV *sv, const col_t *c, bool chop)
{
    if (c->is_null) {
        sv_set_undef(sv);
        return;
    }
    switch (c->kind) {
    case COL_INT:
        sv_setiv(sv, (IV)c->num.i);
        return;
    case COL_UINT:
        sv_setuv(sv, (UV)(unsigned long long)c->num.i);
        return;
    case COL_FLOAT:
        sv_setnv(sv, c->num.d);
        return;
    case COL_BIT:
        set_bit(aTHX_ sv, c->buf, c->len);
        return;
    case COL_EXACT: case COL_BYTES:
        set_bytes(aTHX_ sv, c->buf, c->len);
        return;
    case COL_TEXT:
        set_text(aTHX_ sv, c->buf, c->len, chop);
        return;
    }
}

/* ---- Perl to the server ------------------------------------------------ */

/* The value's bytes into its holder: UTF-8 for text, raw bytes for a
 * blob (characters below 256 are the bytes they stand for; wider ones can
 * only go as their UTF-8 encoding). */
static SV *value_bytes(pTHX_ SV *value, bool binary, SV **holder)
{
    if (!*holder)
        *holder = newSV(32);
    SV *h = *holder;
    STRLEN n;
    const char *p = SvPV_nomg(value, n);
    sv_setpvn(h, p, n);
    SvUTF8_off(h);
    if (binary) {
        if (SvUTF8(value)) {
            SvUTF8_on(h);
            if (!sv_utf8_downgrade(h, TRUE))
                SvUTF8_off(h);
        }
    } else if (!SvUTF8(value) && !is_utf8_invariant_string((const U8 *)p, n))
        sv_utf8_upgrade_nomg(h);    /* Latin-1 bytes: the server's text is UTF-8 */
    SvUTF8_off(h);
    return h;
}

void param_bind(pTHX_ MYSQL_BIND *b, SV *value, bool binary, SV **holder, long long *num)
{
    SvGETMAGIC(value);
    Zero(b, 1, MYSQL_BIND);
    if (!SvOK(value)) {
        b->buffer_type = MYSQL_TYPE_NULL;
        return;
    }
    if (!binary && !SvPOK(value) && (SvIOK(value) || SvNOK(value))) {
        if (SvIOK(value)) {
            b->buffer_type = MYSQL_TYPE_LONGLONG;
            b->is_unsigned = SvIsUV(value) ? 1 : 0;
            *num = SvIsUV(value) ? (long long)SvUVX(value) : (long long)SvIVX(value);
        } else {
            b->buffer_type = MYSQL_TYPE_DOUBLE;
            const double d = SvNVX(value);
            memcpy(num, &d, sizeof d);
        }
        b->buffer = num;
        return;
    }
    SV *h = value_bytes(aTHX_ value, binary, holder);
    b->buffer_type = binary ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
    b->buffer = SvPVX(h);
    b->buffer_length = SvCUR(h);
    b->length_value = SvCUR(h);
    b->length = &b->length_value;
}

void param_literal(pTHX_ MYSQL *my, SV *out, SV *value, bool binary)
{
    SvGETMAGIC(value);
    if (!SvOK(value)) {
        sv_catpvs(out, "NULL");
        return;
    }
    if (!binary && !SvPOK(value) && SvIOK(value)) {
        if (SvIsUV(value))
            sv_catpvf(out, "%" UVuf, SvUVX(value));
        else
            sv_catpvf(out, "%" IVdf, SvIVX(value));
        return;
    }
    if (!binary && !SvPOK(value) && SvNOK(value) && !Perl_isnan(SvNVX(value)) && !Perl_isinf(SvNVX(value))) {
        char buf[64];
        snprintf(buf, sizeof buf, "%.17g", (double)SvNVX(value));
        sv_catpv(out, buf);
        return;
    }
    SV *h = sv_2mortal(newSV(0));
    SV *holder = h;
    value_bytes(aTHX_ value, binary, &holder);
    const STRLEN n = SvCUR(h);
    const STRLEN at = SvCUR(out);
    char *p = SvGROW(out, at + 2 * n + 5);
    /* A blob as _binary'...': the bytes are not read as the connection's
     * character set. */
    STRLEN w = at;
    if (binary) {
        memcpy(p + w, "_binary", 7);
        w += 7;
        p = SvGROW(out, w + 2 * n + 4);
    }
    p[w++] = '\'';
    w += mysql_real_escape_string(my, p + w, SvPVX(h), n);
    p[w++] = '\'';
    p[w] = 0;
    SvCUR_set(out, w);
}

/* ---- errors ------------------------------------------------------------ */

static const struct { IV err; const char *state; const char *msg; } driver_errors[] = {   /* driver_error order */
    { 2006, "08003", "database handle is disconnected" },
    { 2030, "HY010", "statement is not prepared" },
    { 2051, "24000", "fetch without execute" },
    { 2051, "24000", "no result set to fetch from: the statement has no columns" },
    { 2034, "07001", "wrong number of bind values" },
    { 2031, "07002", "parameter has no value (bind_param it or pass values to execute)" },
    { 2034, "07009", "no such parameter" },
    { 1064, "42000", "placeholders of different styles in one statement" },
    { 2013, "08S01", "the connection to the server was lost" },
    { 2014, "HY010", "another statement's rows or result sets are still arriving on this connection: read them (fetch, more_results) or finish it first" },
    { 2013, "08S01", "a call interrupted by a signal handler could not be finished: the connection was closed" },
};

static_assert(sizeof driver_errors / sizeof driver_errors[0] == ERR_INTERRUPTED + 1);

void record_error(pTHX_ quorh_com_t *com, IV code, const char *state, const char *msg, STRLEN len)
{
    /* No record: a probe that reports nothing (ping). */
    if (com && quorh_set_error(aTHX_ com, code, state, msg, len) && QMDB_TRACING(2))
        QMDB_TRACE("    Quord::MariaDB error %d (%s): %s\n", (int)code, state, msg);
}

/* The server's error numbers that mean the connection is gone
 * (CR_SERVER_GONE_ERROR, CR_SERVER_LOST, ER_CONNECTION_KILLED...). */
static bool is_lost(unsigned int err)
{
    return err == 2006 || err == 2013 || err == 2055 || err == 1927 || err == 4031;
}

/* Whether the server has a transaction open, asked of the server itself
 * (an error's packet carries no status): 1, 0, or -1 when it cannot say. */
static int server_in_transaction(MYSQL *my)
{
    if (mysql_real_query(my, "SELECT @@in_transaction", 23))
        return -1;
    MYSQL_RES *res = mysql_store_result(my);
    if (!res)
        return -1;
    MYSQL_ROW row = mysql_fetch_row(res);
    const int open = row && row[0] ? row[0][0] == '1' : -1;
    mysql_free_result(res);
    return open;
}

/* A deadlock rolls back the whole transaction; a lock wait timeout only
 * the statement (unless the server is told otherwise): the message says
 * which, so that the application knows what to redo. */
static void record_with_txn(pTHX_ quorh_com_t *com, conn_t *conn, unsigned int err, const char *state,
                            const char *msg)
{
    if (is_lost(err) && conn)
        conn->lost = true;
    SV *text = sv_2mortal(newSVpv(msg && *msg ? msg : "unknown error from libmariadb", 0));
    /* The state is read before the error is recorded: the query that asks
     * must not disturb what the handle reports. */
    const char *saved_state = state && *state ? state : "HY000";
    char state_buf[6];
    strncpy(state_buf, saved_state, 5);
    state_buf[5] = 0;
    if (conn && conn->my && !conn->lost && (err == 1213 || err == 1205)) {
        const int open = server_in_transaction(conn->my);
        if (open == 1)
            sv_catpvs(text, " (only the statement was rolled back: the transaction is still open)");
        else if (open == 0) {
            sv_catpvs(text, " (the transaction was rolled back)");
            conn->dirty = false;
        }
    }
    record_error(aTHX_ com, err ? (IV)err : 2000, state_buf, SvPVX(text), SvCUR(text));
}

void record_conn_error(pTHX_ quorh_com_t *com, conn_t *conn)
{
    MYSQL *my = conn->my;
    record_with_txn(aTHX_ com, conn, my ? mysql_errno(my) : 2006, my ? mysql_sqlstate(my) : "08003",
                    my ? mysql_error(my) : "database handle is disconnected");
}

void record_stmt_error(pTHX_ quorh_com_t *com, conn_t *conn, MYSQL_STMT *stmt)
{
    record_with_txn(aTHX_ com, conn, mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
}

void record_driver_error(pTHX_ quorh_com_t *com, driver_error which, const char *detail)
{
    SV *msg = sv_2mortal(newSVpv(driver_errors[which].msg, 0));
    if (detail)
        sv_catpvf(msg, ": %s", detail);
    record_error(aTHX_ com, driver_errors[which].err, driver_errors[which].state, SvPVX(msg), SvCUR(msg));
}

void boot_types(pTHX)
{
}

} // namespace qmdb
