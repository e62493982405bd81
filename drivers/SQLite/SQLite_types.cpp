/*
 * SQLite_types.cpp - values between Perl and SQLite, both ways, and errors.
 *
 * Perl to SQLite: a value binds by the SQL type code it was given, or else
 * by the type perl made it with (an integer as INTEGER, a floating value as
 * REAL, a string as TEXT).  SQLite to Perl: one column read per value, into
 * the statement's existing scalars.  Declared column types map to the SQL
 * type codes of Quor::SQL_*.
 *
 * Errors: sqlstates[] is the one table from SQLite result codes to
 * SQLSTATEs, and record_error the one function that writes an error into a
 * handle's Err, Errstr and State.
 */
#include "quord_sqlite.h"

#include <string.h>
#include <strings.h>

namespace qsl {

/* ---- declared types ---------------------------------------------------- */

/* First match wins, looking for each word anywhere in the declared type,
 * as SQLite's own affinity rules do: so "BIGINT" before "INT", "VARCHAR"
 * before "CHAR", "DATETIME" before "DATE" and "TIME". */
static const struct { const char *word; IV type; } decl_types[] = {
    { "BIGINT", QUOR_SQL_BIGINT },          { "SMALLINT", QUOR_SQL_SMALLINT },
    { "TINYINT", QUOR_SQL_TINYINT },        { "INT", QUOR_SQL_INTEGER },
    { "VARCHAR", QUOR_SQL_VARCHAR },        { "CLOB", QUOR_SQL_LONGVARCHAR },
    { "TEXT", QUOR_SQL_VARCHAR },           { "CHAR", QUOR_SQL_CHAR },
    { "VARBINARY", QUOR_SQL_VARBINARY },    { "BINARY", QUOR_SQL_BINARY },
    { "BLOB", QUOR_SQL_LONGVARBINARY },     { "DOUBLE", QUOR_SQL_DOUBLE },
    { "FLOA", QUOR_SQL_FLOAT },             { "REAL", QUOR_SQL_REAL },
    { "DECIMAL", QUOR_SQL_DECIMAL },        { "TIMESTAMP", QUOR_SQL_TIMESTAMP },
    { "DATETIME", QUOR_SQL_TIMESTAMP },     { "DATE", QUOR_SQL_DATE },
    { "TIME", QUOR_SQL_TIME },
};

IV sql_type_of_decl(const char *decl, bool *known)
{
    *known = decl && *decl;
    if (!*known)
        return 0;
    /* Every prepare asks this for each column, and a schema uses few
     * declared types: the last answers are kept by their text, which
     * saves the search of the table (most of a prepare's column work). */
    struct answer { char text[24]; IV type; };
    static thread_local answer seen[8];
    static thread_local unsigned next_seen;
    const size_t len = strlen(decl);
    const bool keep = len < sizeof seen[0].text;
    if (keep)
        for (const answer &a : seen)
            if (a.text[0] && strcmp(a.text, decl) == 0)
                return a.type;
    IV type = QUOR_SQL_NUMERIC;  /* SQLite gives every other declared type NUMERIC affinity */
    for (const auto &d : decl_types)
        if (strcasestr(decl, d.word)) {
            type = d.type;
            break;
        }
    if (keep) {
        answer &a = seen[next_seen++ % (sizeof seen / sizeof seen[0])];
        memcpy(a.text, decl, len + 1);
        a.type = type;
    }
    return type;
}

/* quord_sql_type(decl): the mapping above, offered to SQL so that
 * column_info can compute DATA_TYPE in the same query. */
static void sql_fn_sql_type(sqlite3_context *ctx, int, sqlite3_value **argv)
{
    bool known;
    const IV type = sql_type_of_decl((const char *)sqlite3_value_text(argv[0]), &known);
    if (known)
        sqlite3_result_int64(ctx, type);
    else
        sqlite3_result_null(ctx);
}

int register_functions(sqlite3 *db)
{
    return sqlite3_create_function_v2(db, "quord_sql_type", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                      sql_fn_sql_type, nullptr, nullptr, nullptr);
}

/* ---- Perl to SQLite ---------------------------------------------------- */

/* `len` bytes from `p` into the parameter's holder, whose buffer SQLite
 * then reads.  The holder is plain (no magic), so nothing here can call
 * back into perl.
 *
 * The holder's old buffer may go here, while SQLite's binding still points
 * at it: the bind that follows replaces that binding, unless SQLite refuses
 * it because the statement is running (which only perl code run while
 * reading the value, re-entering the statement, can bring about; the
 * driver resets a statement whenever it ends).  So a running statement is
 * refused here, before its holder is touched. */
static const char *hold(pTHX_ SV **holder, const char *p, STRLEN len)
{
    if (!*holder)
        *holder = newSV(len + 1);
    sv_setpvn(*holder, p, len);
    /* sv_setpvn keeps the UTF-8 flag of the holder's previous value: these
     * are plain bytes until the caller says otherwise. */
    SvUTF8_off(*holder);
    return SvPVX(*holder);
}

/* Text after get-magic has run. */
static int bind_text(pTHX_ sqlite3_stmt *stmt, int i, SV *sv, SV **holder)
{
    STRLEN len;
    const char *p = SvPV_nomg(sv, len);     /* last call into perl: overloading */
    if (sqlite3_stmt_busy(stmt))
        return QSL_BIND_RUNNING;
    if (!SvUTF8(sv) && !is_utf8_invariant_string((const U8 *)p, len)) {
        /* Bytes of a Latin-1 string: SQLite's text is UTF-8. */
        hold(aTHX_ holder, p, len);
        sv_utf8_upgrade_nomg(*holder);
        p = SvPV_nomg(*holder, len);
    } else
        p = hold(aTHX_ holder, p, len);
    return sqlite3_bind_text64(stmt, i, p, len, SQLITE_STATIC, SQLITE_UTF8);
}

static int bind_blob(pTHX_ sqlite3_stmt *stmt, int i, SV *sv, SV **holder)
{
    STRLEN len;
    const char *p = SvPV_nomg(sv, len);
    if (sqlite3_stmt_busy(stmt))
        return QSL_BIND_RUNNING;
    hold(aTHX_ holder, p, len);
    if (SvUTF8(sv)) {
        /* Characters below 256 are the bytes they stand for; wider ones
         * can only go as their UTF-8 encoding. */
        SvUTF8_on(*holder);
        if (!sv_utf8_downgrade(*holder, TRUE))
            SvUTF8_off(*holder);
    }
    p = SvPV_nomg(*holder, len);
    return sqlite3_bind_blob64(stmt, i, p, len, SQLITE_STATIC);
}

/* The integer a decimal text stands for, exactly: blanks around it, a
 * sign, a point and an exponent are allowed ("2.0", "1e3", " -7 "); a
 * non-zero fraction, a value outside 64 bits or anything else is not. */
static bool decimal_integer(const char *p, STRLEN len, sqlite3_int64 *out)
{
    const char *end = p + len;
    while (p < end && isSPACE(*p))
        ++p;
    while (end > p && isSPACE(end[-1]))
        --end;
    bool neg = false;
    if (p < end && (*p == '+' || *p == '-'))
        neg = *p++ == '-';
    const char *int_digits = p;
    while (p < end && isDIGIT(*p))
        ++p;
    const long n_int = p - int_digits;
    const char *frac_digits = p;
    long n_frac = 0;
    if (p < end && *p == '.') {
        frac_digits = ++p;
        while (p < end && isDIGIT(*p))
            ++p;
        n_frac = p - frac_digits;
    }
    if (!n_int && !n_frac)
        return false;
    long exp = 0;
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        bool exp_neg = false;
        if (p < end && (*p == '+' || *p == '-'))
            exp_neg = *p++ == '-';
        if (p == end || !isDIGIT(*p))
            return false;
        for (; p < end && isDIGIT(*p); ++p)
            if (exp < 1000000)
                exp = exp * 10 + (*p - '0');
        if (exp_neg)
            exp = -exp;
    }
    if (p != end)
        return false;

    /* The digits, integer part then fraction, scaled by the exponent: the
     * first `whole` of them are the integer, the rest must be zeros. */
    const unsigned __int128 limit = (unsigned __int128)IV_MAX + 1;
    const long whole = n_int + exp;
    unsigned __int128 v = 0;
    for (long k = 0; k < n_int + n_frac; ++k) {
        const char c = k < n_int ? int_digits[k] : frac_digits[k - n_int];
        if (k >= whole) {
            if (c != '0')
                return false;
        } else if ((v = v * 10 + (unsigned)(c - '0')) > limit)
            return false;
    }
    for (long z = n_int + n_frac; z < whole && v; ++z)
        if ((v *= 10) > limit)
            return false;
    if (!neg && v == limit)
        return false;
    *out = neg ? (v == limit ? (sqlite3_int64)IV_MIN : -(sqlite3_int64)v) : (sqlite3_int64)v;
    return true;
}

/* A value given with an integer SQL type binds as exactly that integer, or
 * not at all: a string is read digit by digit (a double holds only 53
 * bits), a floating value only when it is integral and in range, and
 * anything else is refused (QSL_BIND_NOT_INTEGER) rather than rounded,
 * stored as something else, or made 0. */
static int bind_integer(pTHX_ sqlite3_stmt *stmt, int i, SV *sv)
{
    if (SvIOK(sv))
        return SvIsUV(sv) && SvUVX(sv) > (UV)IV_MAX ? QSL_BIND_NOT_INTEGER
                                                    : sqlite3_bind_int64(stmt, i, (sqlite3_int64)SvIVX(sv));
    if (SvPOK(sv)) {
        STRLEN len;
        const char *p = SvPV_nomg(sv, len);
        sqlite3_int64 v;
        return decimal_integer(p, len, &v) ? sqlite3_bind_int64(stmt, i, v) : QSL_BIND_NOT_INTEGER;
    }
    if (SvNOK(sv)) {
        const NV nv = SvNVX(sv);
        if (nv >= -9223372036854775808.0 && nv < 9223372036854775808.0 && nv == (NV)(IV)nv)
            return sqlite3_bind_int64(stmt, i, (sqlite3_int64)(IV)nv);
    }
    return QSL_BIND_NOT_INTEGER;
}

static int bind_real(pTHX_ sqlite3_stmt *stmt, int i, SV *sv, SV **holder)
{
    if (SvNOK(sv) || SvIOK(sv) || looks_like_number(sv))
        return sqlite3_bind_double(stmt, i, SvNV_nomg(sv));
    return bind_text(aTHX_ stmt, i, sv, holder);
}

SV *settled(pTHX_ SV *value)
{
    SvGETMAGIC(value);
    if (!SvROK(value) && !SvGMAGICAL(value))
        return value;
    SV *copy = sv_newmortal();
    if (SvROK(value)) {
        /* A reference binds as its string: take it now, overloading and all. */
        STRLEN len;
        const char *p = SvPV_nomg(value, len);
        sv_setpvn(copy, p, len);
        if (SvUTF8(value))
            SvUTF8_on(copy);
    } else
        sv_setsv_nomg(copy, value);
    return copy;
}

int bind_value(pTHX_ sqlite3_stmt *stmt, int i, SV *sv, IV sql_type, SV **holder)
{
    /* A value the core settled: plain, read without magic. */
    if (!SvOK(sv))
        return sqlite3_bind_null(stmt, i);
    switch (sql_type) {
    case QSL_NO_TYPE:
        break;
    case QUOR_SQL_INTEGER: case QUOR_SQL_SMALLINT: case QUOR_SQL_BIGINT: case QUOR_SQL_TINYINT:
        return bind_integer(aTHX_ stmt, i, sv);
    case QUOR_SQL_FLOAT: case QUOR_SQL_REAL: case QUOR_SQL_DOUBLE:
        return bind_real(aTHX_ stmt, i, sv, holder);
    case QUOR_SQL_BINARY: case QUOR_SQL_VARBINARY: case QUOR_SQL_LONGVARBINARY: case QUOR_SQL_BLOB:
        return bind_blob(aTHX_ stmt, i, sv, holder);
    default:    /* character, decimal (kept exact as text), date and unknown types */
        return bind_text(aTHX_ stmt, i, sv, holder);
    }
    /* By the value's own type.  Public POK means perl made it as a string
     * (a number that was only printed keeps POK private): text, however
     * numeric it looks, so "007" stays "007". */
    if (SvPOK(sv))
        return bind_text(aTHX_ stmt, i, sv, holder);
    if (SvIOK(sv))
        return SvIsUV(sv) && SvUVX(sv) > (UV)IV_MAX ? bind_text(aTHX_ stmt, i, sv, holder)
                                                    : sqlite3_bind_int64(stmt, i, (sqlite3_int64)SvIVX(sv));
    if (SvNOK(sv))
        return sqlite3_bind_double(stmt, i, SvNVX(sv));
    return bind_text(aTHX_ stmt, i, sv, holder);
}

/* ---- SQLite to Perl ---------------------------------------------------- */

static inline STRLEN chopped(const char *p, STRLEN len)
{
    while (len && p[len - 1] == ' ')
        --len;
    return len;
}

void column_into(pTHX_ sqlite3_stmt *stmt, int i, SV *sv, bool chop)
{
    /* One call into the statement per column; the value accessors that
     * follow skip the statement-level checks each sqlite3_column_* call
     * repeats.  The value is the statement's own, used at once, on the one
     * thread that uses this connection. */
    sqlite3_value *v = sqlite3_column_value(stmt, i);
    switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
        sv_setiv(sv, (IV)sqlite3_value_int64(v));
        break;
    case SQLITE_FLOAT:
        sv_setnv(sv, sqlite3_value_double(v));
        break;
    case SQLITE_TEXT: {
        const char *p = (const char *)sqlite3_value_text(v);
        STRLEN len = (STRLEN)sqlite3_value_bytes(v);
        if (chop)
            len = chopped(p, len);
        sv_setpvn(sv, p ? p : "", len);
        if (quor_utf8_chars(p, len))
            SvUTF8_on(sv);
        else
            SvUTF8_off(sv);
        break;
    }
    case SQLITE_BLOB: {
        const char *p = (const char *)sqlite3_value_blob(v);
        sv_setpvn(sv, p ? p : "", p ? (STRLEN)sqlite3_value_bytes(v) : 0);
        SvUTF8_off(sv);
        break;
    }
    default:
        sv_set_undef(sv);
    }
}

SV *column_new(pTHX_ sqlite3_stmt *stmt, int i, bool chop)
{
    sqlite3_value *v = sqlite3_column_value(stmt, i);
    switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
        return newSViv((IV)sqlite3_value_int64(v));
    case SQLITE_FLOAT:
        return newSVnv(sqlite3_value_double(v));
    case SQLITE_TEXT: {
        const char *p = (const char *)sqlite3_value_text(v);
        STRLEN len = (STRLEN)sqlite3_value_bytes(v);
        if (chop)
            len = chopped(p, len);
        return quor_utf8_sv(aTHX_ p ? p : "", len);
    }
    case SQLITE_BLOB: {
        const char *p = (const char *)sqlite3_value_blob(v);
        return newSVpvn(p ? p : "", p ? (STRLEN)sqlite3_value_bytes(v) : 0);
    }
    default:
        return newSV(0);
    }
}

/* ---- errors ------------------------------------------------------------ */

/* The driver's own errors: the result code and SQLSTATE they are reported
 * with, and the message.  The state is stored here, with the code, rather
 * than found from the message's words: a detail appended to the message
 * (a parameter's name, say) must not change it. */
static const struct { int rc; const char *state; const char *msg; } driver_errors[] = {   /* in driver_error order */
    { SQLITE_MISUSE, "08003", "database handle is disconnected" },
    { SQLITE_MISUSE, "HY010", "statement is not prepared" },
    { SQLITE_MISUSE, "24000", "fetch without execute" },
    { SQLITE_MISUSE, "24000", "no result set to fetch from: the statement has no columns" },
    { SQLITE_RANGE, "07001", "wrong number of bind values" },
    { SQLITE_RANGE, "07002", "parameter has no value (bind_param it or pass values to execute)" },
    { SQLITE_RANGE, "07009", "no such parameter" },
    { SQLITE_ERROR, "42000", "empty statement" },
    { SQLITE_ERROR, "42000", "only one statement can be prepared at a time; more follows" },
    { SQLITE_MISUSE, "HY010", "statement is running: it was executed again while its values were read" },
    { SQLITE_ABORT, "40000", "transaction was rolled back by SQLite after an error, and its work is lost; "
                             "nothing runs until rollback is called" },
    { SQLITE_ERROR, "42000", "statement text goes on after a NUL byte, where SQLite would stop reading" },
    { SQLITE_MISMATCH, "22018", "value is not an integer in the 64-bit range, as its integer SQL type requires" },
    { SQLITE_INTERRUPT, "57014", "statement interrupted: it ran longer than sqlite_timeout" },
    { SQLITE_INTERRUPT, "57014", "statement interrupted" },
    { SQLITE_MISUSE, QUOR_GUARD_BUSY_STATE, QUOR_GUARD_BUSY_MSG },
};

static_assert(sizeof driver_errors / sizeof driver_errors[0] == ERR_IN_SIGNALS + 1);

/*
 * sqlstates: every SQLite primary result code to a SQLSTATE, for the errors
 * SQLite reports (the driver's own carry theirs, above).  Rows are tried in
 * order; a row with words matches only a message of SQLite's containing
 * them, which is how SQLITE_ERROR (every SQL compile error shares that
 * code) is told apart: SQLite gives no finer code for those.  The last row
 * for each code has no words and catches the rest.
 *
 * SQLITE_BUSY and SQLITE_LOCKED read 40001 (serialization failure): the
 * busy timeout has already waited, and what is left to do is what that
 * state asks for, retrying the transaction.
 */
static const struct { int rc; const char *words; const char *state; } sqlstates[] = {
    { SQLITE_ERROR,      "no such table",            "42S02" },
    { SQLITE_ERROR,      "no such view",             "42S02" },
    { SQLITE_ERROR,      "no such column",           "42S22" },
    { SQLITE_ERROR,      "has no column named",      "42S22" },
    { SQLITE_ERROR,      "no such index",            "42S12" },
    { SQLITE_ERROR,      "already exists",           "42S01" },
    { SQLITE_ERROR,      "syntax error",             "42000" },
    { SQLITE_ERROR,      "incomplete input",         "42000" },
    { SQLITE_ERROR,      "unrecognized token",       "42000" },
    { SQLITE_ERROR,      "no such function",         "42000" },
    { SQLITE_ERROR,      "wrong number of arguments","42000" },
    { SQLITE_ERROR,      "within a transaction",     "25000" },
    { SQLITE_ERROR,      "no transaction is active", "25000" },
    { SQLITE_ERROR,      "integer overflow",         "22003" },
    { SQLITE_ERROR,      nullptr,                    "HY000" },
    { SQLITE_INTERNAL,   nullptr,                    "HY000" },
    { SQLITE_PERM,       nullptr,                    "42000" },
    { SQLITE_ABORT,      nullptr,                    "40000" },
    { SQLITE_BUSY,       nullptr,                    "40001" },
    { SQLITE_LOCKED,     nullptr,                    "40001" },
    { SQLITE_NOMEM,      nullptr,                    "HY001" },
    { SQLITE_READONLY,   nullptr,                    "25006" },
    { SQLITE_INTERRUPT,  nullptr,                    "57014" },
    { SQLITE_IOERR,      nullptr,                    "HY000" },
    { SQLITE_CORRUPT,    nullptr,                    "HY000" },
    { SQLITE_NOTFOUND,   nullptr,                    "HY000" },
    { SQLITE_FULL,       nullptr,                    "HY000" },
    { SQLITE_CANTOPEN,   nullptr,                    "08001" },
    { SQLITE_PROTOCOL,   nullptr,                    "HY000" },
    { SQLITE_SCHEMA,     nullptr,                    "HY000" },
    { SQLITE_TOOBIG,     nullptr,                    "22001" },
    { SQLITE_CONSTRAINT, nullptr,                    "23000" },
    { SQLITE_MISMATCH,   nullptr,                    "22005" },
    { SQLITE_MISUSE,     nullptr,                    "HY010" },
    { SQLITE_NOLFS,      nullptr,                    "HY000" },
    { SQLITE_AUTH,       nullptr,                    "42000" },
    { SQLITE_FORMAT,     nullptr,                    "HY000" },
    { SQLITE_RANGE,      nullptr,                    "07009" },
    { SQLITE_NOTADB,     nullptr,                    "HY000" },
};

const char *sqlstate_for(int rc, const char *msg)
{
    const int primary = rc & 0xff;
    for (const auto &row : sqlstates)
        if (row.rc == primary && (!row.words || (msg && strstr(msg, row.words))))
            return row.state;
    return "HY000";
}

void record_error(pTHX_ quorh_com_t *com, int rc, const char *msg, STRLEN len, const char *sqlstate)
{
    const int primary = rc & 0xff;
    const char *state = sqlstate ? sqlstate : sqlstate_for(primary, msg);
    if (quorh_set_error(aTHX_ com, primary ? primary : SQLITE_ERROR, state, msg, len) && QSL_TRACING(2))
        QSL_TRACE("    Quord::SQLite error %d (%s): %s\n", primary, state, msg);
}

void record_sqlite_error(pTHX_ quorh_com_t *com, sqlite3 *db, int rc)
{
    const char *msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    record_error(aTHX_ com, rc, msg, strlen(msg));
}

void record_bind_error(pTHX_ quorh_com_t *com, sqlite3 *db, int rc)
{
    if (rc == QSL_BIND_RUNNING)
        record_driver_error(aTHX_ com, ERR_RUNNING, nullptr);
    else if (rc == QSL_BIND_NOT_INTEGER)
        record_driver_error(aTHX_ com, ERR_NOT_INTEGER, nullptr);
    else
        record_sqlite_error(aTHX_ com, db, rc);
}

void record_driver_error(pTHX_ quorh_com_t *com, driver_error which, const char *detail)
{
    SV *msg = sv_2mortal(newSVpv(driver_errors[which].msg, 0));
    if (detail)
        sv_catpvf(msg, ": %s", detail);
    record_error(aTHX_ com, driver_errors[which].rc, SvPVX(msg), SvCUR(msg), driver_errors[which].state);
}

/* Quord::SQLite::_sqlstate(rc, message): the SQLSTATE an error with this
 * code and message is recorded with, for the tests: the driver's own
 * error whose message it begins with, else the table for SQLite's. */
XS_INTERNAL(XS_sqlstate)
{
    dXSARGS;
    if (items != 2)
        croak_xs_usage(cv, "rc, message");
    const int rc = (int)SvIV(ST(0));
    const char *msg = SvPV_nolen(ST(1));
    const char *state = sqlstate_for(rc, msg);
    for (const auto &e : driver_errors)
        if (e.rc == (rc & 0xff) && strncmp(msg, e.msg, strlen(e.msg)) == 0) {
            state = e.state;
            break;
        }
    ST(0) = sv_2mortal(newSVpv(state, 5));
    XSRETURN(1);
}

/* Quord::SQLite::_sql_type(decl): the declared-type mapping, undef when
 * there is no declared type. */
XS_INTERNAL(XS_sql_type)
{
    dXSARGS;
    if (items != 1)
        croak_xs_usage(cv, "declared_type");
    bool known;
    const IV type = sql_type_of_decl(SvOK(ST(0)) ? SvPV_nolen(ST(0)) : nullptr, &known);
    ST(0) = known ? sv_2mortal(newSViv(type)) : &PL_sv_undef;
    XSRETURN(1);
}

void boot_types(pTHX)
{
    newXS("Quord::SQLite::_sqlstate", XS_sqlstate, __FILE__);
    newXS("Quord::SQLite::_sql_type", XS_sql_type, __FILE__);
}

} // namespace qsl
