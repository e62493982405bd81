/*
 * Pg_types.cpp - values between Perl and the server, both ways, type
 * codes, and errors.
 *
 * Results come in libpq's text format.  Each column's type oid chooses at
 * prepare how its text becomes a Perl value (col_kind): integers and
 * floats as numbers (NaN and the infinities included), bool as 1 or 0,
 * bytea decoded from its hex form into raw bytes, numeric kept as its
 * exact text, everything else as text, flagged as characters when it is
 * not ASCII (the connection's client encoding is always UTF8).
 *
 * Errors: record_error is the one function that writes an error into a
 * handle's Err, Errstr and State; the SQLSTATE of the server's errors is
 * the one it sent (PG_DIAG_SQLSTATE), never read from a message.
 */
#include "quord_pg.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

namespace qpg {

/* Type oids of the server's built-in types (fixed since they exist). */
enum : Oid {
    BOOLOID = 16, BYTEAOID = 17, CHAROID = 18, NAMEOID = 19, INT8OID = 20, INT2OID = 21,
    INT4OID = 23, TEXTOID = 25, OIDOID = 26, XIDOID = 28, FLOAT4OID = 700, FLOAT8OID = 701,
    BPCHAROID = 1042, VARCHAROID = 1043, DATEOID = 1082, TIMEOID = 1083, TIMESTAMPOID = 1114,
    TIMESTAMPTZOID = 1184, TIMETZOID = 1266, NUMERICOID = 1700,
};

static const struct { Oid oid; col_kind kind; IV sql_type; } types[] = {
    { BOOLOID, COL_BOOL, QUOR_SQL_BOOLEAN },     { BYTEAOID, COL_BYTEA, QUOR_SQL_VARBINARY },
    { CHAROID, COL_TEXT, QUOR_SQL_CHAR },        { NAMEOID, COL_TEXT, QUOR_SQL_VARCHAR },
    { INT8OID, COL_INT, QUOR_SQL_BIGINT },       { INT2OID, COL_INT, QUOR_SQL_SMALLINT },
    { INT4OID, COL_INT, QUOR_SQL_INTEGER },      { TEXTOID, COL_TEXT, QUOR_SQL_LONGVARCHAR },
    { OIDOID, COL_INT, QUOR_SQL_INTEGER },       { XIDOID, COL_INT, QUOR_SQL_INTEGER },
    { FLOAT4OID, COL_FLOAT, QUOR_SQL_REAL },     { FLOAT8OID, COL_FLOAT, QUOR_SQL_DOUBLE },
    { BPCHAROID, COL_TEXT, QUOR_SQL_CHAR },      { VARCHAROID, COL_TEXT, QUOR_SQL_VARCHAR },
    { DATEOID, COL_TEXT, QUOR_SQL_DATE },        { TIMEOID, COL_TEXT, QUOR_SQL_TIME },
    { TIMETZOID, COL_TEXT, QUOR_SQL_TIME },      { TIMESTAMPOID, COL_TEXT, QUOR_SQL_TIMESTAMP },
    { TIMESTAMPTZOID, COL_TEXT, QUOR_SQL_TIMESTAMP }, { NUMERICOID, COL_EXACT, QUOR_SQL_NUMERIC },
};

col_kind kind_of(Oid oid)
{
    for (const auto &t : types)
        if (t.oid == oid)
            return t.kind;
    return (col_kind)array_kind_of(oid);     /* COL_TEXT when no array either */
}

IV sql_type_of(Oid oid)
{
    for (const auto &t : types)
        if (t.oid == oid)
            return t.sql_type;
    return 0;
}

bool sql_type_is_binary(IV sql_type)
{
    return sql_type == QUOR_SQL_BINARY || sql_type == QUOR_SQL_VARBINARY || sql_type == QUOR_SQL_LONGVARBINARY
        || sql_type == QUOR_SQL_BLOB;
}

Oid oid_of_sql_type(IV sql_type)
{
    return sql_type_is_binary(sql_type) ? (Oid)BYTEAOID : 0;
}

/* ---- server to Perl ---------------------------------------------------- */

static inline int hexval(char c)
{
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

void value_into(pTHX_ SV *sv, const char *p, int len, col_kind kind, bool chop)
{
    switch (kind) {
    case COL_INT: {
        /* The server's text of an integer: optional '-', digits. */
        const char *q = p;
        const bool neg = *q == '-';
        if (neg)
            ++q;
        UV v = 0;
        int digits = 0;
        while (isDIGIT(*q) && digits < 19) {
            v = v * 10 + (UV)(*q++ - '0');
            ++digits;
        }
        if (*q || v > (UV)IV_MAX + neg)
            break;      /* beyond IV: keep it exact as text */
        sv_setiv(sv, neg ? (IV)(0 - v) : (IV)v);
        return;
    }
    case COL_FLOAT:
        if (len == 3 && memEQ(p, "NaN", 3))
            sv_setnv(sv, NAN);
        else if (len == 8 && memEQ(p, "Infinity", 8))
            sv_setnv(sv, INFINITY);
        else if (len == 9 && memEQ(p, "-Infinity", 9))
            sv_setnv(sv, -INFINITY);
        else
            sv_setnv(sv, strtod(p, nullptr));
        return;
    case COL_BOOL:
        sv_setiv(sv, *p == 't');
        return;
    case COL_BYTEA:
        if (len >= 2 && p[0] == '\\' && p[1] == 'x') {
            const STRLEN n = (STRLEN)(len - 2) / 2;
            SV_CHECK_THINKFIRST_COW_DROP(sv);
            SvUPGRADE(sv, SVt_PV);
            char *out = SvGROW(sv, n + 1);
            for (STRLEN i = 0; i < n; ++i)
                out[i] = (char)(hexval(p[2 + 2 * i]) << 4 | hexval(p[3 + 2 * i]));
            out[n] = 0;
            SvCUR_set(sv, n);
            (void)SvPOK_only(sv);
            return;
        }
        /* The escape format, from a server set to bytea_output=escape. */
        {
            size_t n = 0;
            unsigned char *raw = PQunescapeBytea((const unsigned char *)p, &n);
            sv_setpvn(sv, raw ? (const char *)raw : "", raw ? n : 0);
            SvUTF8_off(sv);
            PQfreemem(raw);
        }
        return;
    case COL_EXACT:
        sv_setpvn(sv, p, len);
        SvUTF8_off(sv);
        return;
    case COL_TEXT:
        break;
    default:
        array_into(aTHX_ sv, p, len, kind, chop);
        return;
    }
    STRLEN n = (STRLEN)len;
    if (chop)
        while (n && p[n - 1] == ' ')
            --n;
    sv_setpvn(sv, p, n);
    /* Checked, not trusted: a database in SQL_ASCII hands out whatever
     * bytes were stored, which then stay bytes. */
    if (quor_utf8_chars(p, n))
        SvUTF8_on(sv);
    else
        SvUTF8_off(sv);
}

/* ---- Perl to the server ------------------------------------------------ */

/* A finite double as the shortest decimal text that reads back as the
 * same double (19.99, not 19.989999999999998), into buf (400 bytes).  A
 * whole number is written out in digits, as the server's integer types
 * read it: 2**63 then fails as out of range rather than as bad syntax. */
static const char *shortest_text(double nv, char *buf)
{
    if (nv == floor(nv) && fabs(nv) < 1e19) {
        /* Exactly, where an integer type could take it: 2**63 is
         * 9223372036854775808, one past int8's end. */
        snprintf(buf, 400, "%.0f", nv);
        return buf;
    }
    int digits = 15;
    snprintf(buf, 400, "%.15g", nv);
    while (strtod(buf, nullptr) != nv && digits < 17)
        snprintf(buf, 400, "%.*g", ++digits, nv);
    char *e = strchr(buf, 'e');
    if (!e || nv != floor(nv))
        return buf;
    /* d.ddde+NN: the digits, then zeros up to the exponent. */
    const int exp10 = atoi(e + 1);
    char out[400], *o = out;
    for (const char *p = buf; p < e; ++p)
        if (*p != '.')
            *o++ = *p;
    const int have = (int)(o - out) - (buf[0] == '-');
    for (int z = have; z <= exp10 && o < out + sizeof out - 1; ++z)
        *o++ = '0';
    *o = 0;
    memcpy(buf, out, o - out + 1);
    return buf;
}

const char *param_bytes(pTHX_ SV *value, bool binary, SV **holder, int *len)
{
    /* The core settled the value: plain, its magic and overloading run
     * once already, so it is read without them here. */
    if (!SvOK(value))
        return nullptr;
    if (SvROK(value) && SvTYPE(SvRV(value)) == SVt_PVAV && !SvOBJECT(SvRV(value)))
        return array_param_bytes(aTHX_ value, binary, holder, len);
    if (!*holder)
        *holder = newSV(32);
    SV *h = *holder;
    /* Perl's false (1 == 2, the empty string that is also 0) goes as the
     * number it is: "" is no boolean, integer or number to the server. */
    const bool perl_false = SvPOK(value) && !SvCUR(value) && (SvIOK(value) || SvNOK(value));
    if (!binary && (!SvPOK(value) || perl_false) && (SvIOK(value) || SvNOK(value))) {
        /* Numbers in the server's own spelling: a float as 17 digits so
         * that it comes back the same, NaN and the infinities by name. */
        if (SvIOK(value)) {
            if (SvIsUV(value))
                sv_setpvf(h, "%" UVuf, SvUVX(value));
            else
                sv_setpvf(h, "%" IVdf, SvIVX(value));
        } else {
            const NV nv = SvNVX(value);
            if (Perl_isnan(nv))
                sv_setpvs(h, "NaN");
            else if (Perl_isinf(nv))
                sv_setpv(h, nv > 0 ? "Infinity" : "-Infinity");
            else {
                char buf[400];
                sv_setpv(h, shortest_text(nv, buf));
            }
        }
        SvUTF8_off(h);
        *len = (int)SvCUR(h);
        return SvPVX(h);
    }
    STRLEN n;
    const char *p = SvPV_nomg(value, n);
    sv_setpvn(h, p, n);
    SvUTF8_off(h);
    if (binary) {
        if (SvUTF8(value)) {
            /* Characters below 256 are the bytes they stand for; wider
             * ones can only go as their UTF-8 encoding. */
            SvUTF8_on(h);
            if (!sv_utf8_downgrade(h, TRUE))
                SvUTF8_off(h);
        }
    } else {
        if (!SvUTF8(value) && !is_utf8_invariant_string((const U8 *)p, n))
            sv_utf8_upgrade_nomg(h);    /* Latin-1 bytes: the server's text is UTF-8 */
        /* libpq sends text parameters up to their first NUL: a value with
         * one would arrive cut short, so it is refused, as the server
         * refuses a NUL in text. */
        if (memchr(SvPVX(h), 0, SvCUR(h))) {
            *len = -1;
            return nullptr;
        }
    }
    if (SvCUR(h) > (STRLEN)INT_MAX)
        croak("Quord::Pg: a bound value of %lu bytes is too long", (unsigned long)SvCUR(h));
    *len = (int)SvCUR(h);
    return SvPVX(h);
}

/* ---- errors ------------------------------------------------------------ */

static const struct { const char *state; const char *msg; } driver_errors[] = {   /* driver_error order */
    { "08003", "database handle is disconnected" },
    { "HY010", "statement is not prepared" },
    { "24000", "fetch without execute" },
    { "24000", "no result set to fetch from: the statement has no columns" },
    { "07001", "wrong number of bind values" },
    { "07002", "parameter has no value (bind_param it or pass values to execute)" },
    { "07009", "no such parameter" },
    { "42601", "placeholders of different styles in one statement" },
    { "08006", "the connection to the server was lost" },
    { "HY010", "another statement's rows are still arriving on this connection: fetch them or finish it first" },
    { "25P02", "current transaction is aborted, commands ignored until end of transaction block" },
    { "22021", "text value is not valid UTF-8 or contains a NUL character" },
    { QUOR_GUARD_BUSY_STATE, QUOR_GUARD_BUSY_MSG },
    { "HY010", QPG_ASYNC_PENDING_MSG },
    { "HY010", "no asynchronous query is pending" },
    { "HY010", "the statement's asynchronous execute has not been taken: call pg_result first" },
    { "0A000", "pg_async cannot run a text of several commands: send them one at a time" },
};

static_assert(sizeof driver_errors / sizeof driver_errors[0] == ERR_ASYNC_BATCH + 1);

void record_error(pTHX_ quorh_com_t *com, IV code, const char *state, const char *msg, STRLEN len)
{
    /* No record: a probe that reports nothing (ping). */
    if (com && quorh_set_error(aTHX_ com, code, state, msg, len) && QPG_TRACING(2))
        QPG_TRACE("    Quord::Pg error %d (%s): %s\n", (int)code, state, msg);
}

void record_result_error(pTHX_ quorh_com_t *com, conn_t *conn, const PGresult *res)
{
    if (conn && conn->refusal) {
        /* The query ran, but must count as failed (a COPY refused, a
         * change of client_encoding undone): that is what is reported. */
        const char *why = conn->refusal;
        conn->refusal = nullptr;
        record_error(aTHX_ com, PGRES_FATAL_ERROR, "0A000", why, strlen(why));
        return;
    }
    SV *msg = sv_2mortal(newSVpvs(""));
    const char *state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
    const char *primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    if (primary) {
        sv_catpv(msg, primary);
        append_position(aTHX_ msg, res);
        if (const char *detail = PQresultErrorField(res, PG_DIAG_MESSAGE_DETAIL))
            sv_catpvf(msg, "\nDETAIL:  %s", detail);
        if (const char *hint = PQresultErrorField(res, PG_DIAG_MESSAGE_HINT))
            sv_catpvf(msg, "\nHINT:  %s", hint);
    } else {
        const char *text = res ? PQresultErrorMessage(res) : "";
        if (!*text && conn && conn->pg)
            text = PQerrorMessage(conn->pg);
        sv_catpv(msg, *text ? text : "unknown error from libpq");
        while (SvCUR(msg) && isSPACE(SvPVX(msg)[SvCUR(msg) - 1]))
            SvCUR_set(msg, SvCUR(msg) - 1);
    }
    const bool lost = conn && (!conn->pg || PQstatus(conn->pg) == CONNECTION_BAD);
    if (lost && conn)
        conn_mark_lost(aTHX_ conn);
    if (lost && conn->guard.close_wanted) {
        /* The application's own disconnect, from inside this call. */
        record_driver_error(aTHX_ com, ERR_DISCONNECTED, nullptr);
        return;
    }
    if (!state || !*state)
        state = lost ? "08006" : "HY000";
    record_error(aTHX_ com, lost && !primary ? (IV)CONNECTION_BAD : (IV)PGRES_FATAL_ERROR, state, SvPVX(msg),
                 SvCUR(msg));
}

void record_driver_error(pTHX_ quorh_com_t *com, driver_error which, const char *detail)
{
    SV *msg = sv_2mortal(newSVpv(driver_errors[which].msg, 0));
    if (detail)
        sv_catpvf(msg, ": %s", detail);
    record_error(aTHX_ com, which == ERR_LOST || which == ERR_DISCONNECTED ? (IV)CONNECTION_BAD : (IV)PGRES_FATAL_ERROR,
                 driver_errors[which].state, SvPVX(msg), SvCUR(msg));
}

/* Quord::Pg::_sql_type(oid): the type code a column of that type reports. */
XS_INTERNAL(XS_sql_type)
{
    dXSARGS;
    if (items != 1)
        croak_xs_usage(cv, "oid");
    const IV t = sql_type_of((Oid)SvUV(ST(0)));
    ST(0) = t ? sv_2mortal(newSViv(t)) : &PL_sv_undef;
    XSRETURN(1);
}

void boot_types(pTHX)
{
    newXS("Quord::Pg::_sql_type", XS_sql_type, __FILE__);
}

} // namespace qpg
