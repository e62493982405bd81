/*
 * Pg_st.cpp - the statement handle: placeholders, prepare, bind, execute,
 * fetch, streaming, execute_array, cancel.
 *
 * Every statement is prepared on the server once, under a name of its
 * own, when the handle is prepared; each execute then sends only the
 * values (PQsendQueryPrepared), so the server parses and plans the text
 * once however often it runs.  The description read at prepare gives
 * NAME, TYPE, PRECISION and SCALE before any execute.
 *
 * Rows: by default a result arrives whole (libpq buffers it) and fetch
 * walks it.  With pg_stream the statement runs in single-row mode: each
 * fetch reads one row off the connection, so memory stays flat however
 * many rows come; the connection is then this statement's until its rows
 * are read or it is finished.
 *
 * Rows go into the core's field buffer array (get_fbav), one existing
 * scalar per column, so bound columns need nothing further.
 */
#include "quord_pg.h"

#include <algorithm>

#include <string.h>
#include <strings.h>

namespace qpg {

/* ---- placeholders ------------------------------------------------------ */

static inline bool word_char(char c)
{
    return isWORDCHAR_A(c) || (U8)c >= 0x80;
}

/* Length of a dollar-quote tag at p ("$tag$" or "$$"), or 0. */
static STRLEN dollar_tag(const char *p, const char *end)
{
    const char *q = p + 1;
    if (q < end && (isALPHA_A(*q) || *q == '_' || (U8)*q >= 0x80))
        while (q < end && word_char(*q))
            ++q;
    return q < end && *q == '$' ? (STRLEN)(q - p + 1) : 0;
}

SV *rewrite_placeholders(pTHX_ quorh_com_t *com, const char *sql, STRLEN len, bool qmark, int *count, AV **names,
                         bool *several)
{
    const char *semicolon = nullptr;    /* the first one outside quotes and comments */
    SV *out = sv_2mortal(newSV(len + 16));
    sv_setpvs(out, "");
    const char *p = sql, *end = sql + len;
    int style = 0, n = 0;       /* style: '?', '$' or ':' */
    int brackets = 0;           /* inside an array subscript, where ':' separates a slice's bounds */
    AV *named = nullptr;
    bool mixed = false;
    while (p < end) {
        const char *start = p;
        const char c = *p;
        if (c == '\'' || c == '"') {
            /* E'...' strings take backslash escapes; others double the quote. */
            const bool esc = c == '\'' && p > sql && (p[-1] == 'E' || p[-1] == 'e')
                          && (p - 1 == sql || !word_char(p[-2]));
            ++p;
            while (p < end && *p != c) {
                if (esc && *p == '\\' && p + 1 < end)
                    ++p;
                ++p;
            }
            if (p < end)
                ++p;
        } else if (c == '-' && p + 1 < end && p[1] == '-') {
            while (p < end && *p != '\n')
                ++p;
        } else if (c == '/' && p + 1 < end && p[1] == '*') {
            int depth = 0;
            do {
                if (p + 1 < end && p[0] == '/' && p[1] == '*')
                    ++depth, p += 2;
                else if (p + 1 < end && p[0] == '*' && p[1] == '/')
                    --depth, p += 2;
                else
                    ++p;
            } while (p < end && depth > 0);
        } else if (c == '$' && p + 1 < end && isDIGIT(p[1]) && (p == sql || !word_char(p[-1]))) {
            int k = 0;
            ++p;
            while (p < end && isDIGIT(*p) && k < 100000)
                k = k * 10 + (*p++ - '0');
            if (style && style != '$')
                mixed = true;
            style = '$';
            n = std::max(n, k);
        } else if (c == '$' && (p == sql || !word_char(p[-1])) && dollar_tag(p, end)) {
            const STRLEN t = dollar_tag(p, end);
            const char *close = nullptr;
            for (const char *q = p + t; q + t <= end; ++q)
                if (*q == '$' && memEQ(q, p, t)) {
                    close = q;
                    break;
                }
            p = close ? close + t : end;
        } else if (c == '\\' && qmark && p + 1 < end && p[1] == '?') {
            sv_catpvs(out, "?");        /* an operator's '?', escaped */
            p += 2;
            continue;
        } else if (c == '?' && qmark) {
            if (style && style != '?')
                mixed = true;
            style = '?';
            sv_catpvf(out, "$%d", ++n);
            ++p;
            continue;
        } else if (c == ':' && p + 1 < end && p[1] == ':') {
            p += 2;     /* a cast */
        } else if (c == '[' || c == ']') {
            brackets = std::max(0, brackets + (c == '[' ? 1 : -1));
            ++p;
        } else if (c == ';') {
            if (!semicolon)
                semicolon = p;
            ++p;
        } else if (c == ':' && !brackets && p + 1 < end && (isALPHA_A(p[1]) || p[1] == '_')
                   && (p == sql || p[-1] != ':')) {
            const char *q = p + 1;
            while (q < end && word_char(*q))
                ++q;
            if (style && style != ':')
                mixed = true;
            style = ':';
            const int k = quor_named_param(aTHX_ &named, p, q - p);
            n = std::max(n, k);
            sv_catpvf(out, "$%d", k);
            p = q;
            continue;
        } else
            ++p;
        sv_catpvn(out, start, p - start);
    }
    *count = n;
    *names = named;
    /* The text is NUL-terminated (the core refuses one with a NUL inside). */
    if (several)
        *several = semicolon && *quor_sql_skip(semicolon);
    if (mixed) {
        record_driver_error(aTHX_ com, ERR_MIXED, nullptr);
        return nullptr;
    }
    return out;
}

/* ---- state ------------------------------------------------------------- */

static void batch_clear(imp_sth_t *st);

void st_reset(pTHX_ imp_sth_t *st)
{
    if (st->batch_res)
        batch_clear(st);
    if (st->conn && st->conn->async_st == st)
        async_abandon(aTHX_ st->conn, false);
    if (st->res) {
        PQclear(st->res);
        st->res = nullptr;
    }
    if (st->streaming) {
        conn_t *conn = st->conn;
        st->streaming = false;
        conn->streaming = nullptr;
        /* The query is cancelled, then what it already sent is read and
         * dropped.  The cancel cannot stop a later statement: PQcancel
         * returns once the server has signalled the session, nothing is
         * sent before this query's end is read, and a cancel that finds
         * the session idle is ignored. */
        if (conn->pg && !conn->lost) {
            char buf[256];
            conn_cancel(conn, buf, sizeof buf);
            conn_drain(aTHX_ conn, nullptr);
            conn->refusal = nullptr;
        }
    }
    quorh_active_off(aTHX_ &st->rec.com);
}

/* The connection of a statement that may run, or null with the reason
 * recorded. */
static PGconn *usable(pTHX_ imp_sth_t *st)
{
    if (!st->name[0]) {
        record_driver_error(aTHX_ &st->rec.com, ERR_NOT_PREPARED, nullptr);
        return nullptr;
    }
    PGconn *pg = conn_ready(aTHX_ st->conn, &st->rec.com, st);
    if (!pg)
        quorh_active_off(aTHX_ &st->rec.com);
    return pg;
}

/* ---- prepare ----------------------------------------------------------- */

/* Prepares `sql` as `name` and reads its description, both in one round
 * trip (a pipeline of the two and a sync).  The description (caller's to
 * PQclear), or null with the error recorded. */
static PGresult *prepare_described(pTHX_ conn_t *conn, quorh_com_t *com, const char *name, const char *sql,
                                   bool describe)
{
    PGconn *pg = conn->pg;
    if (!PQenterPipelineMode(pg)) {
        record_result_error(aTHX_ com, conn, nullptr);
        return nullptr;
    }
    conn->busy = true;
    PGresult *err = nullptr, *desc = nullptr;
    int done = 0;       /* COMMAND_OK results so far: the prepare's, then the description */
    if (PQsendPrepare(pg, name, sql, 0, nullptr) && (!describe || PQsendDescribePrepared(pg, name))
        && PQpipelineSync(pg)) {
        for (;;) {
            PGresult *res = conn_result(aTHX_ conn);
            conn->busy = true;      /* a null between the two is not the end */
            if (!res) {
                if (conn->lost || PQstatus(pg) == CONNECTION_BAD)
                    break;
                continue;
            }
            const ExecStatusType s = PQresultStatus(res);
            if (s == PGRES_PIPELINE_SYNC) {
                PQclear(res);
                break;
            }
            if ((s == PGRES_FATAL_ERROR || s == PGRES_BAD_RESPONSE) && !err)
                err = res;
            else if (s == PGRES_COMMAND_OK && ++done == 2 && !desc)
                desc = res;
            else {
                if (s == PGRES_COMMAND_OK && !describe && !desc)
                    desc = PQmakeEmptyPGresult(pg, PGRES_COMMAND_OK);       /* described at execute */
                PQclear(res);
            }
        }
    }
    conn->busy = false;
    if (PQstatus(pg) == CONNECTION_OK)
        PQexitPipelineMode(pg);
    if (desc && !err)
        return desc;
    record_result_error(aTHX_ com, conn, err);
    PQclear(err);
    PQclear(desc);
    return nullptr;
}

/* The precision of fixed-size numeric types: decimal digits for integers,
 * significant digits for floats. */
static int digits_of(Oid oid)
{
    switch (oid) {
    case 16: return 1;      /* bool */
    case 20: return 19;     /* int8 */
    case 21: return 5;      /* int2 */
    case 23: return 10;     /* int4 */
    case 700: return 6;     /* float4 */
    case 701: return 15;    /* float8 */
    default: return 0;
    }
}

/* The columns `desc` (the statement's description, or its first result)
 * gives: how each one's values are read, and NAME, TYPE, PRECISION,
 * SCALE, pg_type. */
static void describe_fields(pTHX_ imp_sth_t *st, const PGresult *desc)
{
    const int nfields = PQnfields(desc);
    quorh_com_t *com = &st->rec.com;
    st->nfields = nfields;      /* what kinds[] holds */
    if (nfields)
        Newx(st->kinds, nfields, col_kind);

    AV *av_name = newAV(), *av_type = newAV(), *av_prec = newAV(), *av_scale = newAV(), *av_pgtype = newAV();
    HV *hv = com->inner_hv;
    (void)hv_stores(hv, "NAME", newRV_noinc((SV *)av_name));
    (void)hv_stores(hv, "TYPE", newRV_noinc((SV *)av_type));
    (void)hv_stores(hv, "PRECISION", newRV_noinc((SV *)av_prec));
    (void)hv_stores(hv, "SCALE", newRV_noinc((SV *)av_scale));
    (void)hv_stores(hv, "pg_type", newRV_noinc((SV *)av_pgtype));
    AV *origins = newAV();
    (void)hv_stores(hv, "private_pg_origins", newRV_noinc((SV *)origins));
    for (int i = 0; i < nfields; ++i) {
        const char *fname = PQfname((PGresult *)desc, i);
        av_push(av_name, quor_utf8_sv(aTHX_ fname, strlen(fname)));
        const Oid oid = PQftype(desc, i);
        st->kinds[i] = kind_of(oid);
        if (st->kinds[i] == COL_TEXT && st->conn)
            st->kinds[i] = (col_kind)user_array_kind(aTHX_ st->conn, oid);
        const IV type = sql_type_of(oid);
        av_push(av_type, type ? newSViv(type) : newSVpvs("0"));
        av_push(av_pgtype, newSVuv(oid));
        /* The type modifier holds the declared size: varchar(n) and
         * char(n) as n + 4, numeric(p, s) as ((p << 16) | s) + 4. */
        const int mod = PQfmod(desc, i);
        SV *prec = newSV(0), *scale = newSV(0);
        if (mod >= 4 && oid == 1700) {
            sv_setiv(prec, ((mod - 4) >> 16) & 0xffff);
            sv_setiv(scale, (mod - 4) & 0xffff);
        } else if (mod >= 4 && (oid == 1043 || oid == 1042))
            sv_setiv(prec, mod - 4);
        else if (const int digits = digits_of(oid))
            sv_setiv(prec, digits);
        av_push(av_prec, prec);
        av_push(av_scale, scale);
        AV *origin = newAV();
        av_push(origin, newSVuv(PQftable(desc, i)));
        av_push(origin, newSViv(PQftablecol(desc, i)));
        av_push(origins, newRV_noinc((SV *)origin));
    }
}

/* Quord::Pg::st::_prepare(sth, statement, stream, qmark, unnamed): qmark false leaves '?' to the
 * server; unnamed never leaves a named statement on the server (pg_unnamed_statements). */
XS_INTERNAL(XS_st__prepare)
{
    dXSARGS;
    if (items < 3 || items > 5)
        croak_xs_usage(cv, "sth, statement, stream, qmark=1, unnamed=0");
    const bool qmark = items < 4 || SvTRUE(ST(3));
    const bool unnamed = items > 4 && SvTRUE(ST(4));
    SV *h = ST(0);
    imp_sth_t *st = sth_of(aTHX_ h);
    quorh_com_t *com = &st->rec.com;
    if (st->name[0])
        croak("Quord::Pg::st::_prepare: statement handle already prepared");
    /* The parent record is the database handle's: the statement holds it.
     * Only a block of our database class is read as one. */
    const quorh_com_t *parent = com->parent_com;
    if (!quorh_of_kind(parent, "Quord::Pg::db", QUORT_DB))
        croak("Quord::Pg::st::_prepare: %s is not under a Quord::Pg database handle", SvPV_nolen(h));
    conn_t *conn = ((const imp_dbh_t *)parent)->conn;
    PGconn *pg = conn_ready(aTHX_ conn, com, nullptr);
    if (!pg)
        XSRETURN_NO;
    STRLEN len;
    const char *text = SvOK(ST(1)) ? quor_utf8_bytes(aTHX_ ST(1), &len) : (len = 0, "");
    if (!*quor_sql_skip(text)) {
        record_error(aTHX_ com, PGRES_FATAL_ERROR, "42000", "empty statement", 15);
        XSRETURN_NO;
    }
    int nparams = 0;
    AV *names = nullptr;
    bool several = false;
    SV *sql = rewrite_placeholders(aTHX_ com, text, len, qmark, &nparams, &names, &several);
    if (!sql)
        XSRETURN_NO;
    char name[24];
    snprintf(name, sizeof name, "qpg_%u", ++conn->next_name);
    /* The server prepares one command at a time: several, without
     * placeholders, are sent as they are with each execute (a batch),
     * their columns known from then on. */
    const bool batch = several && !nparams;
    if (QPG_TRACING(3) && !batch)
        QPG_TRACE("    Quord::Pg prepare %s: %s\n", name, SvPVX(sql));

    /* libpq 15 refuses a description of 7,499 parameters or more (a
     * message over 30,000 bytes) and drops the connection: such a
     * statement is described by its first execute's result instead. */
    const bool late = nparams >= 7000;
    /* Unnamed: described now, sent whole with each execute (send_statement). */
    PGresult *desc = batch ? PQmakeEmptyPGresult(pg, PGRES_COMMAND_OK)
                           : prepare_described(aTHX_ conn, com, unnamed ? "" : name, SvPVX(sql), !late);
    if (!desc) {
        if (batch)
            record_result_error(aTHX_ com, conn, nullptr);
        deliver_notices(aTHX_ conn, h);
        XSRETURN_NO;
    }

    if (!late)
        learn_user_types(aTHX_ conn, desc);
    memcpy(st->name, name, sizeof name);
    st->conn = conn;
    conn_ref(conn);
    quor_list_push(conn->stmts, st);
    com->flags |= QUORCF_IMPSET;
    st->sql = SvREFCNT_inc_simple_NN(sql);
    st->param_names = names ? (AV *)SvREFCNT_inc_simple_NN((SV *)names) : nullptr;
    st->rows = -1;
    st->stream = SvTRUE(ST(2));
    st->unnamed = unnamed || batch;
    st->batch = batch;
    st->txn_exempt = txn_exempt(text);
    st->late = late;
    if (!late)
        nparams = PQnparams(desc);
    const int nfields = PQnfields(desc);
    st->nparams = nparams;
    st->rec.NUM_OF_PARAMS = nparams;
    st->rec.NUM_OF_FIELDS = nfields;
    st->all_bound = nparams == 0;
    if (nparams) {
        Newxz(st->values, nparams, SV *);
        Newxz(st->ptrs, nparams, const char *);
        Newxz(st->lens, nparams, int);
        Newxz(st->fmts, nparams, int);
        Newxz(st->bound, nparams, U8);
        Newx(st->types, nparams, IV);
        /* A late statement has no description: type 0 lets the server
         * infer each parameter's type from the text, as its prepare did. */
        Newxz(st->param_oids, nparams, Oid);
        for (int i = 0; i < nparams; ++i) {
            st->types[i] = QPG_NO_TYPE;
            if (!late)
                st->param_oids[i] = PQparamtype(desc, i);
        }
    }
    describe_fields(aTHX_ st, desc);
    PQclear(desc);
    deliver_notices(aTHX_ conn, h);
    XSRETURN_YES;
}

/* ---- binding ----------------------------------------------------------- */

/* Parameter i (0-based) takes `value`: its bytes go into the holder now,
 * so the value may change before execute without effect.  False with the
 * error recorded when the value cannot be sent. */
static bool bind_one(pTHX_ imp_sth_t *st, int i, SV *value)
{
    /* An array goes as its text literal: binary then means bytea elements. */
    const bool array = SvROK(value);
    const bool binary = sql_type_is_binary(st->types[i]) || (array && st->param_oids[i] == 1001);
    int len = 0;
    const char *p = array && json_oid(st->param_oids[i]) ? json_param_bytes(aTHX_ st, value, &st->values[i], &len)
                                                          : param_bytes(aTHX_ value, binary, &st->values[i], &len);
    if (!p && len < 0) {
        SV *detail = sv_2mortal(newSVpvf("parameter %d", i + 1));
        record_driver_error(aTHX_ &st->rec.com, ERR_BAD_UTF8, SvPVX(detail));
        return false;
    }
    st->ptrs[i] = p;
    st->lens[i] = len;
    st->fmts[i] = binary && !array;
    return true;
}

/* bind_param(sth, param, value, type_or_attr): param is a number, or a
 * name (":id", or "id" meaning ":id"); the type an SQL type code or
 * { TYPE => code }.  The type stays with the parameter for later
 * executes. */
XS_INTERNAL(XS_st_bind_param)
{
    dXSARGS;
    if (items < 3 || items > 4)
        croak_xs_usage(cv, "sth, param, value, type_or_attr=undef");
    imp_sth_t *st = sth_of(aTHX_ ST(0));
    if (!st->name[0] || !st->conn || !st->conn->pg) {
        record_driver_error(aTHX_ &st->rec.com, st->conn && st->name[0] ? ERR_DISCONNECTED : ERR_NOT_PREPARED,
                            nullptr);
        XSRETURN_UNDEF;
    }
    SV *param = ST(1);
    const int nparams = st->nparams;
    int index = 0;
    if (looks_like_number(param)) {
        const IV n = SvIV(param);
        index = n >= 1 && n <= nparams ? (int)n : 0;
    } else if (st->param_names) {
        STRLEN l;
        const char *name = SvPV(param, l);
        const bool colon = l && *name == ':';
        for (SSize_t i = 0; i <= AvFILLp(st->param_names) && !index; ++i) {
            STRLEN nl;
            const char *s = SvPV(AvARRAY(st->param_names)[i], nl);
            if (colon ? nl == l && memEQ(s, name, l) : nl == l + 1 && memEQ(s + 1, name, l))
                index = (int)i + 1;
        }
    }
    if (!index) {
        record_driver_error(aTHX_ &st->rec.com, ERR_BAD_PARAM, quors->neatsvpv(aTHX_ param, 0));
        XSRETURN_UNDEF;
    }
    if (items > 3 && SvOK(ST(3)))
        st->types[index - 1] = quor_bind_type(aTHX_ quors, ST(3), QPG_NO_TYPE);
    if (!bind_one(aTHX_ st, index - 1, ST(2)))
        XSRETURN_UNDEF;
    if (!st->all_bound) {
        st->bound[index - 1] = 1;
        st->all_bound = !memchr(st->bound, 0, nparams);
    }
    XSRETURN_YES;
}

/* ---- execute ----------------------------------------------------------- */

/* Whether a finished command changed what a rollback would undo. */
static void note_dirty(conn_t *conn, const PGresult *res)
{
    const char *tag = PQcmdStatus((PGresult *)res);
    if (tag && strncmp(tag, "SELECT", 6) != 0 && strncmp(tag, "SHOW", 4) != 0)
        conn->dirty = true;
}

/* Runs the bound statement once.  1 with rows waiting (the statement is
 * active), 2 when done with *rows the rows it changed, 3 when sent
 * asynchronously (pg_async), 0 with the error recorded. */
static int st_run(pTHX_ imp_sth_t *st, PGconn *pg, IV *rows)
{
    quorh_com_t *com = &st->rec.com;
    conn_t *conn = st->conn;
    if (!st->txn_exempt && !conn_begin(aTHX_ conn, com))
        return 0;
    st->executed = true;
    st->fetched = 0;
    st->rows = -1;
    if (!send_statement(st, pg)) {
        record_result_error(aTHX_ com, conn, nullptr);
        return 0;
    }
    const bool stream = st->stream && st->nfields > 0;
    if (stream)
        PQsetSingleRowMode(pg);
    if (st->async)
        return SvOK(async_sent(aTHX_ conn, com, st, nullptr, true)) ? 3 : 0;
    conn->busy = true;
    return st_take(aTHX_ st, rows);
}

int st_take(pTHX_ imp_sth_t *st, IV *rows)
{
    quorh_com_t *com = &st->rec.com;
    conn_t *conn = st->conn;
    PGresult *res = conn_result(aTHX_ conn);
    const ExecStatusType status = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
    if (st->late && (status == PGRES_TUPLES_OK || status == PGRES_SINGLE_TUPLE) && !st->rec.NUM_OF_FIELDS
        && PQnfields(res)) {
        st->rec.NUM_OF_FIELDS = PQnfields(res);
        describe_fields(aTHX_ st, res);
    }
    if (status == PGRES_SINGLE_TUPLE) {
        st->res = res;
        st->row = 0;
        st->streaming = true;
        conn->streaming = st;
        return 1;
    }
    PGresult *err = nullptr;
    conn_drain(aTHX_ conn, &err);
    const bool failed = status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && status != PGRES_EMPTY_QUERY;
    if (err || failed || commit_refused(aTHX_ com, res, SvPVX(st->sql))) {
        if (err || failed)
            record_result_error(aTHX_ com, conn, failed ? res : err);     /* the first error */
        if (st->txn_exempt)
            commit_unknown(aTHX_ com, conn, SvPVX(st->sql));
        PQclear(err);
        PQclear(res);
        return 0;
    }
    if (!conn->autocommit)
        note_dirty(conn, res);
    if (status == PGRES_TUPLES_OK && st->nfields > 0) {
        if (PQntuples(res) == 0) {
            PQclear(res);
            *rows = 0;
            return 2;
        }
        st->res = res;
        st->row = 0;
        return 1;
    }
    const char *n = PQcmdTuples(res);
    *rows = *n ? (IV)strtoll(n, nullptr, 10) : 0;
    st->rows = st->nfields ? -1 : *rows;
    PQclear(res);
    return 2;
}

/* ---- several results --------------------------------------------------- */

static void batch_clear(imp_sth_t *st)
{
    for (int i = st->batch_next; i < st->batch_n; ++i)
        PQclear(st->batch_res[i]);
    Safefree(st->batch_res);
    st->batch_res = nullptr;
    st->batch_n = st->batch_next = 0;
}

/* The columns of the result before, with what the handle kept of them
 * (the row array, and so the bound columns; names in other forms):
 * forgotten when the next result comes. */
static void forget_columns(pTHX_ imp_sth_t *st)
{
    static const char *const own[] = { "pg_type", "private_pg_origins", nullptr };
    quor_forget_result(aTHX_ &st->rec, &st->row_rv, own);
    Safefree(st->kinds);
    st->kinds = nullptr;
    st->nfields = 0;
}

/* Makes the batch's next result the statement's: its columns and rows,
 * or its row count.  1 with rows waiting, 2 done (*rows set), 0 when no
 * result is left. */
static int batch_take(pTHX_ imp_sth_t *st, IV *rows)
{
    if (st->batch_next >= st->batch_n)
        return 0;
    PGresult *res = st->batch_res[st->batch_next];
    st->batch_res[st->batch_next++] = nullptr;
    forget_columns(aTHX_ st);
    st->fetched = 0;
    st->rows = -1;
    st->rec.NUM_OF_FIELDS = PQnfields(res);
    describe_fields(aTHX_ st, res);     /* none, for a command without rows */
    if (PQresultStatus(res) == PGRES_TUPLES_OK && PQnfields(res)) {
        if (PQntuples(res)) {
            st->res = res;
            st->row = 0;
            return 1;
        }
        PQclear(res);
        *rows = 0;
        return 2;
    }
    const char *n = PQcmdTuples(res);
    st->rows = *rows = *n ? (IV)strtoll(n, nullptr, 10) : 0;
    PQclear(res);
    return 2;
}

/* Runs a batch: every command's result is read and kept, and the first
 * one made current; the connection is free again after it.  A command
 * that fails fails the execute: the server has ended the rest, and undone
 * those before it with the implicit transaction the text ran in (or
 * aborted the open one).  As st_run answers. */
static int batch_run(pTHX_ imp_sth_t *st, PGconn *pg, IV *rows)
{
    quorh_com_t *com = &st->rec.com;
    conn_t *conn = st->conn;
    batch_clear(st);        /* what the execute before left unread */
    if (!st->txn_exempt && !conn_begin(aTHX_ conn, com))
        return 0;
    st->executed = true;
    st->fetched = 0;
    st->rows = -1;
    if (QPG_TRACING(2))
        QPG_TRACE("    Quord::Pg %s\n", SvPVX(st->sql));
    if (!PQsendQuery(pg, SvPVX(st->sql))) {
        record_result_error(aTHX_ com, conn, nullptr);
        return 0;
    }
    conn->busy = true;
    PGresult *err = nullptr;
    bool refused = false;
    /* Kept in the handle as they come: a die in a signal handler while
     * the next is awaited leaves nothing unowned. */
    while (PGresult *res = conn_result(aTHX_ conn)) {
        const ExecStatusType s = PQresultStatus(res);
        if (s == PGRES_FATAL_ERROR || s == PGRES_BAD_RESPONSE) {
            if (err)
                PQclear(res);
            else
                err = res;
        } else if (s == PGRES_EMPTY_QUERY || err || refused) {
            PQclear(res);
        } else {
            if (!(st->batch_n & 7))
                Renew(st->batch_res, st->batch_n + 8, PGresult *);
            st->batch_res[st->batch_n++] = res;
            if (!conn->autocommit)
                note_dirty(conn, res);
            refused = commit_refused(aTHX_ com, res, SvPVX(st->sql));
        }
        if (PQstatus(conn->pg) == CONNECTION_BAD)
            break;
    }
    conn_drain(aTHX_ conn, &err);       /* idle by now: the connection's own checks */
    if (err || refused || conn->lost) {
        if (err || conn->lost)
            record_result_error(aTHX_ com, conn, err);
        if (st->txn_exempt)
            commit_unknown(aTHX_ com, conn, SvPVX(st->sql));
        PQclear(err);
        batch_clear(st);
        return 0;
    }
    const int taken = batch_take(aTHX_ st, rows);
    return taken ? taken : (*rows = 0, 2);
}

/* more_results: the next result of a batch becomes current (rows of the
 * one before that were not read are dropped); false when none is left,
 * and on a statement that has only one. */
XS_INTERNAL(XS_st_more_results)
{
    dXSARGS;
    if (items != 1)
        croak_xs_usage(cv, "sth");
    imp_sth_t *st = sth_of(aTHX_ ST(0));
    quorh_com_t *com = &st->rec.com;
    if (!st->batch_res)
        XSRETURN_NO;
    if (st->res) {
        PQclear(st->res);
        st->res = nullptr;
    }
    IV rows = 0;
    const int taken = batch_take(aTHX_ st, &rows);
    if (taken == 1)
        quorh_active_on(aTHX_ com);
    else
        quorh_active_off(aTHX_ com);
    if (!taken)
        batch_clear(st);
    ST(0) = boolSV(taken);
    XSRETURN(1);
}

XS_INTERNAL(XS_st_execute)
{
    dXSARGS;
    dXSTARG;
    SV *h = ST(0);
    imp_sth_t *st = sth_of(aTHX_ h);
    quorh_com_t *com = &st->rec.com;
    if (st->res || st->streaming)
        st_reset(aTHX_ st);
    PGconn *pg = usable(aTHX_ st);
    if (!pg)
        XSRETURN_UNDEF;
    const int nparams = st->nparams;
    if (items > 1) {
        if (items - 1 != nparams) {
            record_driver_error(aTHX_ com, ERR_BIND_COUNT, quor_count_detail(aTHX_ (int)items - 1, nparams, ""));
            XSRETURN_UNDEF;
        }
        for (int i = 0; i < nparams; ++i)
            if (!bind_one(aTHX_ st, i, ST(i + 1)))
                XSRETURN_UNDEF;
        st->all_bound = true;
    } else if (!st->all_bound) {
        const char *missing = (const char *)memchr(st->bound, 0, nparams);
        const int n = (int)(missing - (const char *)st->bound) + 1;
        SV *detail = sv_2mortal(st->param_names && n - 1 <= AvFILLp(st->param_names)
                                    ? newSVsv(AvARRAY(st->param_names)[n - 1]) : newSVpvf("$%d", n));
        record_driver_error(aTHX_ com, ERR_UNBOUND, SvPV_nolen(detail));
        XSRETURN_UNDEF;
    }
    /* A batch's results are all read at execute, which an asynchronous
     * execute could not do without waiting: refused rather than run
     * synchronously behind the caller's back. */
    if (st->batch && st->async) {
        record_driver_error(aTHX_ com, ERR_ASYNC_BATCH, nullptr);
        XSRETURN_UNDEF;
    }
    IV rows = 0;
    int ran = st->batch ? batch_run(aTHX_ st, pg, &rows) : st_run(aTHX_ st, pg, &rows);
    if (ran && closed_inside(aTHX_ st->conn, com)) {
        st_reset(aTHX_ st);
        ran = 0;
    }
    deliver_notices(aTHX_ st->conn, h);
    if (!ran)
        XSRETURN_UNDEF;
    if (ran == 1)
        quorh_active_on(aTHX_ com);
    ST(0) = quor_rows_answer(aTHX_ TARG, ran == 1, rows);
    XSRETURN(1);
}

/* ---- fetch ------------------------------------------------------------- */

/* Moves to the next row: 1 when one is there, 0 at the end (the statement
 * goes inactive), -1 with an error recorded. */
static int next_row(pTHX_ imp_sth_t *st)
{
    quorh_com_t *com = &st->rec.com;
    if (st->res && st->row < PQntuples(st->res))
        return 1;
    if (st->streaming) {
        conn_t *conn = st->conn;
        if (!conn_callable(aTHX_ conn, com))
            return -1;
        PQclear(st->res);
        st->res = nullptr;
        PGresult *res = conn_result(aTHX_ conn);
        const ExecStatusType status = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
        if (status == PGRES_SINGLE_TUPLE) {
            st->res = res;
            st->row = 0;
            return 1;
        }
        st->streaming = false;
        conn->streaming = nullptr;
        PGresult *err = nullptr;
        conn_drain(aTHX_ conn, &err);
        const bool failed = err || status != PGRES_TUPLES_OK;
        if (failed)
            record_result_error(aTHX_ com, conn, err ? err : res);
        PQclear(err);
        PQclear(res);
        quorh_active_off(aTHX_ com);
        return failed ? -1 : 0;
    }
    if (st->res) {
        PQclear(st->res);
        st->res = nullptr;
        quorh_active_off(aTHX_ com);
        return 0;
    }
    if (!st->name[0]) {
        record_driver_error(aTHX_ com, ERR_NOT_PREPARED, nullptr);
        return -1;
    }
    if (st->conn && st->conn->async_st == st) {
        record_driver_error(aTHX_ com, ERR_NOT_TAKEN, nullptr);
        return -1;
    }
    /* Rows that were pending went with the connection: asking for them is
     * an error, not the end of the rows. */
    if (!st->conn || !st->conn->pg) {
        record_driver_error(aTHX_ com, ERR_DISCONNECTED, nullptr);
        return -1;
    }
    if (st->nfields <= 0) {
        record_driver_error(aTHX_ com, ERR_NO_RESULT_SET, nullptr);
        return -1;
    }
    if (!st->executed) {
        record_driver_error(aTHX_ com, ERR_NOT_EXECUTED, nullptr);
        return -1;
    }
    return 0;
}

static AV *fill_fbav(pTHX_ imp_sth_t *st)
{
    AV *av = quors->get_fbav(aTHX_ &st->rec);
    const PGresult *res = st->res;
    const int r = st->row++;
    I32 n = std::min(PQnfields(res), st->nfields);
    if (n > AvFILLp(av) + 1)
        n = AvFILLp(av) + 1;
    const bool chop = st->rec.com.flags & QUORCF_ChopBlanks;
    SV **ary = AvARRAY(av);
    for (I32 i = 0; i < n; ++i) {
        if (PQgetisnull(res, r, i))
            sv_set_undef(ary[i]);
        else
            value_into(aTHX_ ary[i], PQgetvalue(res, r, i), PQgetlength(res, r, i), st->kinds[i], chop);
    }
    ++st->fetched;
    if (st->json)
        json_decode_row(aTHX_ st, av);
    return av;
}

XS_INTERNAL(XS_st_finish)
{
    dXSARGS;
    if (items != 1)
        croak_xs_usage(cv, "sth");
    st_reset(aTHX_ sth_of(aTHX_ ST(0)));
    XSRETURN_YES;
}

/* ---- execute_array ----------------------------------------------------- */

/* One pipelined query's results, up to the null that ends them (and, with
 * `to_sync`, on to the sync that follows).  Returns 1 done (*rows set), 0
 * failed (*err holds the server's error, or null for a query the
 * pipeline skipped after an earlier failure), -1 when the connection was
 * lost before the query's end was read (*err holds the server's error
 * for it, if one came).  Once the connection is lost libpq still hands
 * out what it had read: only its own error (no SQLSTATE), or two nulls in
 * a row, mean nothing more will come. */
static int pipeline_result(pTHX_ conn_t *conn, bool to_sync, IV *rows, PGresult **err)
{
    bool any = false, aborted = false, after_null = false;
    *err = nullptr;
    *rows = -1;
    for (;;) {
        PGresult *res = conn_result(aTHX_ conn);
        conn->busy = true;      /* a null between queries is not the end of the pipeline */
        const bool bad = !conn->pg || PQstatus(conn->pg) == CONNECTION_BAD;
        if (!res) {
            if (bad && after_null)
                return -1;
            after_null = true;
            if (any && !to_sync)
                break;
            continue;
        }
        after_null = false;
        const ExecStatusType s = PQresultStatus(res);
        if (bad && (s == PGRES_PIPELINE_ABORTED || ((s == PGRES_FATAL_ERROR || s == PGRES_BAD_RESPONSE)
                                                    && !PQresultErrorField(res, PG_DIAG_SQLSTATE)))) {
            PQclear(res);
            return -1;
        }
        any = true;
        if (s == PGRES_PIPELINE_SYNC) {
            PQclear(res);
            break;
        }
        if (s == PGRES_PIPELINE_ABORTED)
            aborted = true;
        else if (s == PGRES_FATAL_ERROR || s == PGRES_BAD_RESPONSE) {
            if (!*err) {
                *err = res;
                continue;
            }
        } else if (s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK) {
            /* INSERT ... RETURNING counts its rows as INSERT does; a
             * SELECT's rows are not kept, and count -1. */
            const char *tag = PQcmdStatus(res);
            const char *n = PQcmdTuples(res);
            if (s == PGRES_COMMAND_OK || (tag && strncmp(tag, "SELECT", 6) != 0))
                *rows = *n ? (IV)strtoll(n, nullptr, 10) : 0;
            if (!conn->autocommit)
                note_dirty(conn, res);
        }
        PQclear(res);
    }
    return *err || aborted ? 0 : 1;
}

/* A pipelined tuple whose end never came: it may or may not have been
 * committed. */
static void record_unknown(pTHX_ quorh_com_t *com)
{
    static const char msg[] = "transaction resolution unknown: the connection was lost before the server"
                              " answered, so this tuple may or may not have been committed";
    record_error(aTHX_ com, CONNECTION_BAD, "08007", msg, sizeof msg - 1);
}

/* A tuple execute_array did not send because the statement was cancelled. */
static void record_cancelled(pTHX_ quorh_com_t *com)
{
    static const char msg[] = "canceling statement due to user request (the tuple was not sent)";
    record_error(aTHX_ com, PGRES_FATAL_ERROR, "57014", msg, sizeof msg - 1);
}

/* Reads the sync that ends a batch. */
static bool pipeline_sync(pTHX_ conn_t *conn)
{
    for (;;) {
        PGresult *res = conn_result(aTHX_ conn);
        conn->busy = true;
        if (!res) {
            if (conn->lost || PQstatus(conn->pg) == CONNECTION_BAD)
                return false;
            continue;
        }
        const bool sync = PQresultStatus(res) == PGRES_PIPELINE_SYNC;
        PQclear(res);
        if (sync)
            return true;
    }
}

/* execute_array's work (quor_xs_execute_array): the tuples go to the server in
 * pipeline mode, in batches whose results are read after each, so neither
 * side's buffers fill while the other waits.  Outside a transaction each
 * tuple is followed by a sync of its own, so that a failed tuple fails
 * alone; inside one (AutoCommit off) a failure aborts the transaction
 * anyway, so one sync ends the batch and the tuples after a failure are
 * reported as refused by the aborted transaction (25P02), as the server
 * refuses them.  Result rows of a tuple are not kept.
 *
 * Sending waits (as every wait does) whenever the socket is full, so
 * that only what the socket holds is in flight.  $sth->cancel (from a
 * signal handler) stops the whole call: no tuple is sent after it, and
 * each one in flight is cancelled as its wait begins.  When the
 * connection is lost, a tuple whose end was not read is reported as
 * unknown (08007) rather than failed, since outside a transaction it may
 * have committed, unless the server's own error for an earlier tuple
 * says the session ended there. */
static SSize_t run_tuples(pTHX_ imp_sth_t *st, I32 ax, int ncols, AV *status)
{
    SV *h = ST(0);
    quorh_com_t *com = &st->rec.com;
    if (st->res || st->streaming)
        st_reset(aTHX_ st);
    PGconn *pg = usable(aTHX_ st);
    if (!pg)
        return -1;
    conn_t *conn = st->conn;
    const int nparams = st->nparams;
    if (ncols != nparams) {
        record_driver_error(aTHX_ com, ERR_BIND_COUNT, quor_count_detail(aTHX_ ncols, nparams, " columns"));
        return -1;
    }
    const SSize_t tuples = quor_tuple_count(aTHX_ &ST(2), nparams);
    if (!conn_begin(aTHX_ conn, com))
        return -1;
    const bool per_tuple_sync = PQtransactionStatus(pg) == PQTRANS_IDLE;
    conn->cancelled = false;
    bool ended = false;     /* the server ended the session: what followed never ran */

    const SSize_t batch = st->nfields > 0 ? 64 : 1000;
    /* Per tuple of a batch: whether it was sent, and the error entry of a
     * value refused before sending. */
    SV *sentbuf = sv_2mortal(newSV(batch + 1));
    U8 *sent = (U8 *)SvPVX(sentbuf);
    SV *errbuf = sv_2mortal(newSV(batch * sizeof(SV *) + 1));
    SV **errs = (SV **)SvPVX(errbuf);
    IV failed = 0;
    st->executed = true;
    for (SSize_t first = 0; first < tuples; first += batch) {
        const SSize_t last = std::min(tuples, first + batch);
        if (!PQenterPipelineMode(pg)) {
            record_result_error(aTHX_ com, conn, nullptr);
            return -1;
        }
        /* From here a die (a value's magic) leaves the pipeline for the
         * next call on the connection to settle. */
        conn->busy = true;
        for (SSize_t t = first; t < last; ++t) {
            bool ok = !conn->cancelled;
            if (!ok)
                record_cancelled(aTHX_ com);
            for (int c = 0; c < nparams && ok; ++c) {
                ok = bind_one(aTHX_ st, c, quor_tuple_value(aTHX_ ST(2 + c), t));
            }
            errs[t - first] = ok ? nullptr : sv_2mortal(quorh_error_entry(aTHX_ com));
            sent[t - first] = ok && send_statement(st, pg)
                           && (!per_tuple_sync || PQpipelineSync(pg));
            if ((t - first) % 8 == 7)
                conn_flush(aTHX_ conn);     /* only what the socket takes is in flight */
        }
        if (!per_tuple_sync)
            PQpipelineSync(pg);
        bool lost = false;
        for (SSize_t t = first; t < last; ++t) {
            SV *entry = nullptr;
            if (!sent[t - first]) {
                if (!(entry = errs[t - first])) {
                    record_result_error(aTHX_ com, conn, nullptr);
                    entry = sv_2mortal(quorh_error_entry(aTHX_ com));
                }
            } else if (!lost) {
                IV rows;
                PGresult *err;
                if (conn->cancelled && conn->pg && PQconsumeInput(conn->pg) && PQisBusy(conn->pg)) {
                    char buf[256];
                    conn_cancel(conn, buf, sizeof buf);
                }
                const int r = pipeline_result(aTHX_ conn, per_tuple_sync, &rows, &err);
                if (r > 0) {
                    if (status)
                        av_push(status, newSViv(rows));
                    continue;
                }
                lost = r < 0;
                if (lost && err && PQresultErrorField(err, PG_DIAG_SQLSTATE)) {
                    ended = true;       /* failed, by the server's word, which ended the session */
                    record_result_error(aTHX_ com, conn, err);
                } else if (lost && per_tuple_sync)
                    record_unknown(aTHX_ com);
                else if (err || lost)
                    record_result_error(aTHX_ com, conn, err);
                else
                    record_driver_error(aTHX_ com, ERR_ABORTED, nullptr);
                PQclear(err);
                entry = sv_2mortal(quorh_error_entry(aTHX_ com));
            } else {
                if (per_tuple_sync && !ended)
                    record_unknown(aTHX_ com);
                else
                    record_driver_error(aTHX_ com, ERR_LOST, nullptr);
                entry = sv_2mortal(quorh_error_entry(aTHX_ com));
            }
            ++failed;
            if (status)
                av_push(status, SvREFCNT_inc_simple_NN(entry));
        }
        if (lost) {
            if (last < tuples)
                record_driver_error(aTHX_ com, ERR_LOST, nullptr);      /* the rest was never sent */
            for (SSize_t u = last; u < tuples; ++u) {
                ++failed;
                if (status)
                    av_push(status, quorh_error_entry(aTHX_ com));
            }
            conn->busy = false;
            deliver_notices(aTHX_ conn, h);
            return -1;
        }
        if (!per_tuple_sync && !pipeline_sync(aTHX_ conn)) {
            record_result_error(aTHX_ com, conn, nullptr);
            conn->busy = false;
            return -1;
        }
        conn->busy = false;
        PQexitPipelineMode(pg);
    }
    if (tuples)
        st->all_bound = true;
    deliver_notices(aTHX_ conn, h);
    return failed ? -1 : tuples;    /* the last failure is the one left recorded */
}

/* ---- cancel and destroy ------------------------------------------------ */

/* Asks the server to cancel what the connection runs.  PQcancel uses only
 * the record made at connect and a new socket of its own, so this is safe
 * from a signal handler while the statement's execute waits; that execute
 * then fails with 57014. */
XS_INTERNAL(XS_st_cancel)
{
    dXSARGS;
    if (items != 1)
        croak_xs_usage(cv, "sth");
    imp_sth_t *st = sth_of(aTHX_ ST(0));
    conn_t *conn = st->conn;
    if (!conn || !conn->pg || !conn->cancel) {
        record_driver_error(aTHX_ &st->rec.com, conn ? ERR_DISCONNECTED : ERR_NOT_PREPARED, nullptr);
        XSRETURN_UNDEF;
    }
    char buf[256];
    conn->cancelled = true;     /* an execute_array running stops sending */
    if (!conn_cancel(conn, buf, sizeof buf)) {
        record_error(aTHX_ &st->rec.com, PGRES_FATAL_ERROR, "HY000", buf, strlen(buf));
        XSRETURN_UNDEF;
    }
    XSRETURN_YES;
}

/* Quord::Pg::st::_dbh(sth): the statement's database handle. */
XS_INTERNAL(XS_st__dbh)
{
    dXSARGS;
    if (items != 1)
        croak_xs_usage(cv, "sth");
    ST(0) = sv_2mortal(newSVsv(sth_of(aTHX_ ST(0))->rec.com.parent_handle));
    XSRETURN(1);
}

/* Quord::Pg::st::_stream(sth, on): pg_stream, before execute. */
XS_INTERNAL(XS_st__stream)
{
    dXSARGS;
    if (items != 2)
        croak_xs_usage(cv, "sth, on");
    imp_sth_t *st = sth_of(aTHX_ ST(0));
    st->stream = SvTRUE(ST(1));
    XSRETURN_YES;
}

/* Quord::Pg::st::_async(sth [, on]): pg_async, read and (before execute) set. */
XS_INTERNAL(XS_st__async)
{
    dXSARGS;
    if (items < 1 || items > 2)
        croak_xs_usage(cv, "sth, on=undef");
    imp_sth_t *st = sth_of(aTHX_ ST(0));
    if (items > 1)
        st->async = SvTRUE(ST(1));
    ST(0) = st->async ? &PL_sv_yes : &PL_sv_no;
    XSRETURN(1);
}

XS_INTERNAL(XS_st__is_stream)
{
    dXSARGS;
    if (items != 1)
        croak_xs_usage(cv, "sth");
    ST(0) = sth_of(aTHX_ ST(0))->stream ? &PL_sv_yes : &PL_sv_no;
    XSRETURN(1);
}

/* DESTROY's part: releases everything.  Runs once per handle, possibly
 * in global destruction after the database handle's record is gone: it
 * reaches the connection only through its own counted conn_t.  The
 * server-side statement is released with the connection's next
 * statement. */
static void st_release(pTHX_ imp_sth_t *st)
{
    conn_t *conn = st->conn;
    /* DESTROY from Perl code running inside a call on the connection (a
     * signal handler calling it by hand): the waiting call may be this
     * statement's own, reading its arrays and result, and st_reset would
     * re-enter libpq under it.  The release waits until the call has
     * returned; the inner handle is held meanwhile, so that the block
     * outlives even its last reference going. */
    if (quor_guard_busy(&conn->guard)) {
        if (!st->self_hold) {
            st->self_hold = SvREFCNT_inc_simple_NN((SV *)st->rec.com.inner_hv);
            conn->release_wanted = true;
        }
        return;
    }
    st_reset(aTHX_ st);
    quorh_row_ref_release(aTHX_ &st->row_rv);
    if (conn->pg && !conn->lost && !st->unnamed) {
        if (!conn->dealloc)
            conn->dealloc = newSVpvs("");
        sv_catpvf(conn->dealloc, "DEALLOCATE %s;", st->name);
    }
    st->name[0] = 0;
    for (int i = 0; st->values && i < st->nparams; ++i)
        SvREFCNT_dec(st->values[i]);
    Safefree(st->values);
    Safefree(st->ptrs);
    Safefree(st->lens);
    Safefree(st->fmts);
    Safefree(st->bound);
    Safefree(st->types);
    Safefree(st->kinds);
    Safefree(st->param_oids);
    st->values = nullptr;
    st->ptrs = nullptr;
    st->lens = st->fmts = nullptr;
    st->bound = nullptr;
    st->types = nullptr;
    st->kinds = nullptr;
    st->param_oids = nullptr;
    SvREFCNT_dec(st->sql);
    SvREFCNT_dec(st->param_names);
    st->sql = nullptr;
    st->param_names = nullptr;
    st->conn = nullptr;
    quor_list_remove(conn->stmts, st);
    conn_unref(aTHX_ conn);
}

void st_release_deferred(pTHX_ conn_t *conn)
{
    if (!conn->release_wanted || quor_guard_busy(&conn->guard))
        return;
    conn->release_wanted = false;
    conn_hold(aTHX_ conn);      /* the last statement may hold the last count */
    /* Each release changes the list, and letting go of the hold may run
     * Perl code: the walk starts again after each one. */
    for (;;) {
        imp_sth_t *st = conn->stmts;
        while (st && !st->self_hold)
            st = st->next;
        if (!st)
            break;
        SV *hold = st->self_hold;
        st->self_hold = nullptr;
        st_release(aTHX_ st);
        SvREFCNT_dec(hold);
    }
}

void boot_st(pTHX)
{
    quor_define_st_methods<imp_sth_t, sth_of, next_row, fill_fbav, run_tuples, st_release>(
        aTHX_ "Quord::Pg::st", __FILE__);
    static const quor_xsub_t subs[] = {
        { "Quord::Pg::st::_prepare",          XS_st__prepare },
        { "Quord::Pg::st::_stream",           XS_st__stream },
        { "Quord::Pg::st::_dbh",              XS_st__dbh },
        { "Quord::Pg::st::_is_stream",        XS_st__is_stream },
        { "Quord::Pg::st::_async",            XS_st__async },
        { "Quord::Pg::st::bind_param",        XS_st_bind_param },
        { "Quord::Pg::st::execute",           XS_st_execute },
        { "Quord::Pg::st::finish",            XS_st_finish },
        { "Quord::Pg::st::cancel",            XS_st_cancel },
        { "Quord::Pg::st::more_results",      XS_st_more_results },
    };
    quor_define_xsubs(aTHX_ subs, __FILE__);
}

} // namespace qpg
