/*
 * MariaDB_st.cpp - the statement handle: placeholders, prepare, bind,
 * execute, fetch, streaming, execute_array, cancel.
 *
 * Every statement is prepared on the server (the binary protocol) when the
 * handle is prepared; each execute then sends only the values.  The
 * result metadata read at prepare gives NAME, TYPE, PRECISION, SCALE and
 * NULLABLE before any execute.  A statement kind the server cannot prepare
 * (1295) runs through the text protocol instead: each execute sends the
 * text with the values quoted in by the connection's own escaping.
 *
 * Rows: by default a result is read whole (mysql_stmt_store_result) and
 * fetch walks it.  With mariadb_use_result each fetch reads one row off the
 * connection, so memory stays flat however many rows come; the connection
 * is then this statement's until its rows are read or it is finished.
 *
 * Each column lands in a buffer of its own (col_t), bound once; a value
 * longer than its buffer grows it to fit, so a long-running statement
 * stops allocating once it has seen its longest values.
 */
#include "quord_mariadb.h"

#include <algorithm>

#include <string.h>

namespace qmdb {

/* ---- placeholders ------------------------------------------------------ */

static inline bool word_char(char c)
{
    return isWORDCHAR_A(c) || (U8)c >= 0x80;
}

SV *rewrite_placeholders(pTHX_ quorh_com_t *com, const char *sql, STRLEN len, int *nparams, int *npos,
                         const int **marks_out, AV **names, bool *several)
{
    SV *out = sv_2mortal(newSV(len + 1));
    sv_setpvs(out, "");
    SV *markbuf = sv_2mortal(newSV(64));
    sv_setpvs(markbuf, "");
    const char *p = sql, *end = sql + len;
    int style = 0, n = 0, marks = 0;       /* style: '?', '$' or ':' */
    AV *named = nullptr;
    bool mixed = false, ended = false;
    *several = false;
    auto mark = [&](int param) {
        const int pair[2] = { param, (int)SvCUR(out) };
        sv_catpvn(markbuf, (const char *)pair, sizeof pair);
        sv_catpvs(out, "?");
        ++marks;
    };
    while (p < end) {
        const char *start = p;
        const char c = *p;
        const bool comment = (c == '-' && p + 2 < end && p[1] == '-' && isSPACE(p[2])) || c == '#'
                             || (c == '/' && p + 1 < end && p[1] == '*');
        /* Anything but space and comments after a `;` starts another statement. */
        if (ended && !comment && !isSPACE(c) && c != ';')
            *several = true;
        if (c == ';')
            ended = true;
        if (c == '\'' || c == '"' || c == '`') {
            /* Quotes: doubled, or (not in identifiers) after a backslash. */
            ++p;
            while (p < end) {
                if (*p == '\\' && c != '`' && p + 1 < end)
                    p += 2;
                else if (*p == c && p + 1 < end && p[1] == c)
                    p += 2;
                else if (*p == c)
                    break;
                else
                    ++p;
            }
            if (p < end)
                ++p;
        } else if ((c == '-' && p + 2 < end && p[1] == '-' && isSPACE(p[2])) || c == '#') {
            while (p < end && *p != '\n')
                ++p;
        } else if (c == '/' && p + 1 < end && p[1] == '*') {
            p += 2;
            while (p + 1 < end && !(p[0] == '*' && p[1] == '/'))
                ++p;
            p = p + 1 < end ? p + 2 : end;
        } else if (c == '$' && p + 1 < end && isDIGIT(p[1]) && (p == sql || !word_char(p[-1]))) {
            int k = 0;
            ++p;
            while (p < end && isDIGIT(*p) && k < 100000)
                k = k * 10 + (*p++ - '0');
            if (style && style != '$')
                mixed = true;
            style = '$';
            n = std::max(n, k);
            mark(k - 1);
            continue;
        } else if (c == '?') {
            if (style && style != '?')
                mixed = true;
            style = '?';
            mark(n++);
            ++p;
            continue;
        } else if (c == ':' && p + 1 < end && (isALPHA_A(p[1]) || p[1] == '_') && (p == sql || p[-1] != ':')) {
            const char *q = p + 1;
            while (q < end && word_char(*q))
                ++q;
            if (style && style != ':')
                mixed = true;
            style = ':';
            const int k = quor_named_param(aTHX_ &named, p, q - p);
            n = std::max(n, k);
            mark(k - 1);
            p = q;
            continue;
        } else
            ++p;
        sv_catpvn(out, start, p - start);
    }
    *nparams = n;
    *npos = marks;
    *marks_out = (const int *)SvPVX(markbuf);
    *names = named;
    if (mixed) {
        record_driver_error(aTHX_ com, ERR_MIXED, nullptr);
        return nullptr;
    }
    /* $n numbering with a gap leaves a parameter no mark takes: refused
     * rather than sent without it. */
    if (style == '$') {
        SV *seen = sv_2mortal(newSV(n + 1));
        Zero(SvPVX(seen), n + 1, char);
        for (int i = 0; i < marks; ++i)
            SvPVX(seen)[(*marks_out)[2 * i]] = 1;
        for (int i = 0; i < n; ++i)
            if (!SvPVX(seen)[i]) {
                SV *detail = sv_2mortal(newSVpvf("$%d", i + 1));
                record_driver_error(aTHX_ com, ERR_BAD_PARAM, SvPVX(detail));
                return nullptr;
            }
    }
    return out;
}

/* ---- state ------------------------------------------------------------- */

/* Reads and drops what a statement's execute left on the connection: the
 * rest of its rows and the further results of a procedure, or those of
 * the later statements of a text. */
static void stmt_drain(pTHX_ imp_sth_t *st)
{
    conn_t *conn = st->conn;
    MYSQL_STMT *stmt = st->stmt;
    if (!conn->my || conn->lost || conn->busy)
        return;
    if (!stmt) {
        MYSQL *my = conn->my;
        while (mysql_more_results(my)) {
            int r = 0;
            conn_call(aTHX_ conn, OP_NEXT, nullptr, [&] { return mysql_next_result_start(&r, my); },
                      [&](int ready) { return mysql_next_result_cont(&r, my, ready); });
            if (r)
                break;
            MYSQL_RES *res = nullptr;
            conn_call(aTHX_ conn, OP_STORE, nullptr, [&] { return mysql_store_result_start(&res, my); },
                      [&](int ready) { return mysql_store_result_cont(&res, my, ready); });
            if (res)
                mysql_free_result(res);
        }
        return;
    }
    mysql_stmt_free_result(stmt);
    while (mysql_stmt_more_results(stmt)) {
        int r = 0;
        conn_call(aTHX_ conn, OP_STMT_NEXT, stmt, [&] { return mysql_stmt_next_result_start(&r, stmt); },
                  [&](int ready) { return mysql_stmt_next_result_cont(&r, stmt, ready); });
        mysql_stmt_free_result(stmt);
        if (r)
            break;
    }
}

void st_reset(pTHX_ imp_sth_t *st)
{
    if (st->res) {
        mysql_free_result(st->res);
        st->res = nullptr;
    }
    if (st->has_rows || st->more) {
        /* A text's later results are on the connection; its own rows
         * (res) are not. */
        if (st->stmt || st->more)
            stmt_drain(aTHX_ st);
        st->has_rows = st->more = st->next_ready = false;
    }
    if (st->streaming)
        st->streaming = false;
    if (st->conn->streaming == st)
        st->conn->streaming = nullptr;
    quorh_active_off(aTHX_ &st->rec.com);
}

/* ---- prepare ----------------------------------------------------------- */

/* The column buffers, bound to the statement. */
static void bind_results(imp_sth_t *st)
{
    const int n = st->rec.NUM_OF_FIELDS;
    for (int i = 0; i < n; ++i) {
        col_t *c = &st->cols[i];
        MYSQL_BIND *b = &st->rbind[i];
        Zero(b, 1, MYSQL_BIND);
        b->is_null = &c->is_null;
        b->error = &c->error;
        b->length = &c->len;
        switch (c->kind) {
        case COL_INT: case COL_UINT:
            b->buffer_type = MYSQL_TYPE_LONGLONG;
            b->buffer = &c->num.i;
            b->is_unsigned = c->kind == COL_UINT;
            break;
        case COL_FLOAT:
            b->buffer_type = MYSQL_TYPE_DOUBLE;
            b->buffer = &c->num.d;
            break;
        default:
            b->buffer_type = c->kind == COL_TEXT || c->kind == COL_EXACT ? MYSQL_TYPE_STRING : MYSQL_TYPE_BLOB;
            b->buffer = c->buf;
            b->buffer_length = c->cap;
            break;
        }
    }
}

/* Records the columns of a result (NAME, TYPE...) on the statement and
 * sets up their buffers. */
static void describe(pTHX_ imp_sth_t *st, MYSQL_RES *meta)
{
    const int nfields = (int)mysql_num_fields(meta);
    st->rec.NUM_OF_FIELDS = nfields;
    if (!nfields)
        return;
    Newxz(st->rbind, nfields, MYSQL_BIND);
    Newxz(st->cols, nfields, col_t);
    AV *av_name = newAV(), *av_type = newAV(), *av_prec = newAV(), *av_scale = newAV(), *av_null = newAV(),
       *av_mtype = newAV();
    HV *hv = st->rec.com.inner_hv;
    (void)hv_stores(hv, "NAME", newRV_noinc((SV *)av_name));
    (void)hv_stores(hv, "TYPE", newRV_noinc((SV *)av_type));
    (void)hv_stores(hv, "PRECISION", newRV_noinc((SV *)av_prec));
    (void)hv_stores(hv, "SCALE", newRV_noinc((SV *)av_scale));
    (void)hv_stores(hv, "NULLABLE", newRV_noinc((SV *)av_null));
    (void)hv_stores(hv, "mariadb_type", newRV_noinc((SV *)av_mtype));
    const MYSQL_FIELD *fields = mysql_fetch_fields(meta);
    for (int i = 0; i < nfields; ++i) {
        const MYSQL_FIELD *f = &fields[i];
        av_push(av_name, quor_utf8_sv(aTHX_ f->name, f->name_length));
        const IV type = sql_type_of(f);
        av_push(av_type, type ? newSViv(type) : newSVpvs("0"));
        av_push(av_mtype, newSViv(f->type));
        col_t *c = &st->cols[i];
        c->kind = kind_of(f);
        if (c->kind != COL_INT && c->kind != COL_UINT && c->kind != COL_FLOAT) {
            c->cap = 64;
            Newx(c->buf, c->cap, char);
        }
        /* Character columns give their length in bytes of the character
         * set: utf8mb4's 4 per character. */
        unsigned long prec = f->length;
        if ((c->kind == COL_TEXT) && f->charsetnr != 63) {
            const MARIADB_CHARSET_INFO *cs = mariadb_get_charset_by_nr(f->charsetnr);
            if (cs && cs->char_maxlen > 1)
                prec /= cs->char_maxlen;
        }
        if (f->type == MYSQL_TYPE_NEWDECIMAL || f->type == MYSQL_TYPE_DECIMAL)
            prec = f->length - (f->decimals ? 1 : 0) - (f->flags & UNSIGNED_FLAG ? 0 : 1);
        av_push(av_prec, newSVuv(prec));
        const bool scaled = c->kind == COL_EXACT || c->kind == COL_FLOAT;
        av_push(av_scale, scaled && f->decimals < 31 ? newSVuv(f->decimals) : newSV(0));
        av_push(av_null, newSViv(f->flags & NOT_NULL_FLAG ? 0 : 1));
    }
    bind_results(st);
}

/* The columns of the result before: forgotten when another result comes,
 * with what the handle kept of them (the row array and bound columns,
 * names in other forms). */
static void forget_columns(pTHX_ imp_sth_t *st)
{
    for (int i = 0; st->cols && i < st->rec.NUM_OF_FIELDS; ++i)
        Safefree(st->cols[i].buf);
    Safefree(st->cols);
    Safefree(st->rbind);
    st->cols = nullptr;
    st->rbind = nullptr;
    static const char *const own[] = { "mariadb_type", nullptr };
    quor_forget_result(aTHX_ &st->rec, &st->row_rv, own);
}

/* Describes the result that just came (null: one without columns) when
 * it is not the one prepare described. */
static void describe_anew(pTHX_ imp_sth_t *st, MYSQL_RES *meta)
{
    forget_columns(aTHX_ st);
    if (meta)
        describe(aTHX_ st, meta);
    st->late_cols = true;
}

/* Quord::MariaDB::st::_prepare(sth, statement, stream) */
XS_INTERNAL(XS_st__prepare)
{
    dXSARGS;
    if (items != 3)
        croak_xs_usage(cv, "sth, statement, stream");
    SV *h = ST(0);
    imp_sth_t *st = sth_of(aTHX_ h);
    quorh_com_t *com = &st->rec.com;
    if (st->conn)
        croak("Quord::MariaDB::st::_prepare: statement handle already prepared");
    const quorh_com_t *parent = com->parent_com;
    if (!quorh_of_kind(parent, "Quord::MariaDB::db", QUORT_DB))
        croak("Quord::MariaDB::st::_prepare: %s is not under a Quord::MariaDB database handle", SvPV_nolen(h));
    conn_t *conn = ((const imp_dbh_t *)parent)->conn;
    STRLEN len;
    const char *text = SvOK(ST(1)) ? quor_utf8_bytes(aTHX_ ST(1), &len) : (len = 0, "");
    const bool stream = SvTRUE(ST(2));
    MYSQL *my = conn_ready(aTHX_ conn, com, nullptr);
    if (!my)
        XSRETURN_NO;
    int nparams = 0, npos = 0;
    const int *marks = nullptr;
    AV *names = nullptr;
    bool several = false;
    SV *sql = rewrite_placeholders(aTHX_ com, text, len, &nparams, &npos, &marks, &names, &several);
    if (!sql)
        XSRETURN_NO;
    if (QMDB_TRACING(3))
        QMDB_TRACE("    Quord::MariaDB prepare: %s\n", SvPVX(sql));

    /* The statement's from here: DESTROY releases whatever is made below,
     * however the rest ends. */
    st->conn = conn;
    conn_ref(conn);
    quor_list_push(conn->stmts, st);
    com->flags |= QUORCF_IMPSET;
    st->sql = SvREFCNT_inc_simple_NN(sql);
    st->param_names = names ? (AV *)SvREFCNT_inc_simple_NN((SV *)names) : nullptr;
    st->rows = -1;
    st->stream = stream;
    st->npos = npos;
    st->rec.NUM_OF_PARAMS = nparams;
    st->all_bound = nparams == 0;
    if (nparams) {
        Newxz(st->values, nparams, SV *);
        Newxz(st->bound, nparams, U8);
        Newx(st->types, nparams, IV);
        for (int i = 0; i < nparams; ++i)
            st->types[i] = QMDB_NO_TYPE;
    }
    if (npos) {
        Newx(st->pos_param, npos, int);
        Newx(st->pos_at, npos, int);
        for (int i = 0; i < npos; ++i) {
            st->pos_param[i] = marks[2 * i];
            st->pos_at[i] = marks[2 * i + 1];
        }
        Newxz(st->holders, npos, SV *);
        Newxz(st->pbind, npos, MYSQL_BIND);
        Newxz(st->pnum, npos, long long);
    }

    /* Several statements cannot be prepared on the server: with
     * multi_statements they run as text, their results one after another
     * through more_results.  Without it the server's prepare refuses them. */
    if (several && conn->multi) {
        if (QMDB_TRACING(3))
            QMDB_TRACE("    Quord::MariaDB prepare: several statements, run as text\n");
        XSRETURN_YES;
    }
    st->stmt = mysql_stmt_init(my);
    if (!st->stmt)
        croak("Quord::MariaDB: out of memory");
    MYSQL_STMT *stmt = st->stmt;
    int err = 0;
    conn_call(aTHX_ conn, OP_PREPARE, stmt, [&] { return mysql_stmt_prepare_start(&err, stmt, SvPVX(sql), SvCUR(sql)); },
              [&](int ready) { return mysql_stmt_prepare_cont(&err, stmt, ready); });
    if (err) {
        if (mysql_stmt_errno(stmt) != 1295) {   /* ER_UNSUPPORTED_PS */
            record_stmt_error(aTHX_ com, conn, stmt);
            XSRETURN_NO;
        }
        /* Not preparable: it runs as text at each execute.  Its columns
         * are known only then. */
        mysql_stmt_close(stmt);
        st->stmt = nullptr;
        if (QMDB_TRACING(3))
            QMDB_TRACE("    Quord::MariaDB prepare: runs as text\n");
        XSRETURN_YES;
    }
    if (MYSQL_RES *meta = mysql_stmt_result_metadata(stmt)) {
        describe(aTHX_ st, meta);
        mysql_free_result(meta);
        if (st->rec.NUM_OF_FIELDS && mysql_stmt_bind_result(stmt, st->rbind))
            record_stmt_error(aTHX_ com, conn, stmt);
    }
    XSRETURN_YES;
}

/* ---- binding ----------------------------------------------------------- */

XS_INTERNAL(XS_st_bind_param)
{
    dXSARGS;
    if (items < 3 || items > 4)
        croak_xs_usage(cv, "sth, param, value, type_or_attr=undef");
    imp_sth_t *st = sth_of(aTHX_ ST(0));
    if (!st->conn || !st->conn->my) {
        record_driver_error(aTHX_ &st->rec.com, st->conn ? ERR_DISCONNECTED : ERR_NOT_PREPARED, nullptr);
        XSRETURN_UNDEF;
    }
    SV *param = ST(1);
    const int nparams = st->rec.NUM_OF_PARAMS;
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
        st->types[index - 1] = quor_bind_type(aTHX_ quors, ST(3), QMDB_NO_TYPE);
    /* A copy: the value may change before execute without effect. */
    SV *value = ST(2);
    SvGETMAGIC(value);
    if (!st->values[index - 1])
        st->values[index - 1] = newSV(0);
    sv_setsv_nomg(st->values[index - 1], value);
    if (!st->all_bound) {
        st->bound[index - 1] = 1;
        st->all_bound = !memchr(st->bound, 0, nparams);
    }
    XSRETURN_YES;
}

/* ---- execute ----------------------------------------------------------- */

/* The value of parameter i: from `vals` (execute's arguments, one tuple)
 * when given, else the bound one. */
static inline SV *value_of(imp_sth_t *st, SV **vals, int i)
{
    return vals ? vals[i] : st->values[i];
}

/* Takes the text protocol's result just read (res, or null for one
 * without rows).  Later results of several statements stay on the
 * connection for more_results, which holds it for this statement. */
static bool text_result(pTHX_ imp_sth_t *st, MYSQL_RES *res, bool later, IV *rows, bool *result_set)
{
    conn_t *conn = st->conn;
    MYSQL *my = conn->my;
    st->more = mysql_more_results(my);
    if (st->more)
        conn->streaming = st;
    else if (conn->streaming == st)
        conn->streaming = nullptr;
    /* Its columns, known now: at the first execute, or for each result
     * once several came. */
    if (later || st->late_cols)
        describe_anew(aTHX_ st, res);
    else if (res && !st->cols)
        describe(aTHX_ st, res);
    if (!res) {
        *rows = (IV)mysql_affected_rows(my);
        *result_set = false;
        if (mysql_insert_id(my))
            conn->insert_id = mysql_insert_id(my);
        return true;
    }
    st->res = res;
    *result_set = true;
    return true;
}

/* Runs the statement as text, the values quoted in. */
static bool run_text(pTHX_ imp_sth_t *st, SV **vals, IV *rows, bool *result_set)
{
    conn_t *conn = st->conn;
    MYSQL *my = conn->my;
    SV *sql = st->sql;
    SV *text = sv_2mortal(newSV(SvCUR(sql) + 16 * st->npos + 1));
    sv_setpvs(text, "");
    STRLEN from = 0;
    for (int i = 0; i < st->npos; ++i) {
        sv_catpvn(text, SvPVX(sql) + from, st->pos_at[i] - from);
        const int p = st->pos_param[i];
        param_literal(aTHX_ my, text, value_of(st, vals, p), sql_type_is_binary(st->types[p]));
        from = st->pos_at[i] + 1;
    }
    sv_catpvn(text, SvPVX(sql) + from, SvCUR(sql) - from);
    if (QMDB_TRACING(2))
        QMDB_TRACE("    Quord::MariaDB %s\n", SvPVX(text));
    int err = 0;
    conn_call(aTHX_ conn, OP_QUERY, nullptr, [&] { return mysql_real_query_start(&err, my, SvPVX(text), SvCUR(text)); },
              [&](int ready) { return mysql_real_query_cont(&err, my, ready); });
    if (err) {
        record_conn_error(aTHX_ &st->rec.com, conn);
        return false;
    }
    MYSQL_RES *res = nullptr;
    conn_call(aTHX_ conn, OP_STORE, nullptr, [&] { return mysql_store_result_start(&res, my); },
              [&](int ready) { return mysql_store_result_cont(&res, my, ready); });
    if (!res && mysql_field_count(my)) {
        record_conn_error(aTHX_ &st->rec.com, conn);
        return false;
    }
    return text_result(aTHX_ st, res, false, rows, result_set);
}

/* The columns of the server-prepared statement's current result, from
 * its metadata, bound.  False with the error recorded. */
static bool stmt_describe(pTHX_ imp_sth_t *st)
{
    MYSQL_STMT *stmt = st->stmt;
    MYSQL_RES *meta = mysql_stmt_result_metadata(stmt);
    describe_anew(aTHX_ st, meta);
    if (meta)
        mysql_free_result(meta);
    if (st->rec.NUM_OF_FIELDS && mysql_stmt_bind_result(stmt, st->rbind)) {
        record_stmt_error(aTHX_ &st->rec.com, st->conn, stmt);
        return false;
    }
    return true;
}

/* Opens the server-prepared statement's current result set: read whole,
 * or (mariadb_use_result) left on the connection to read row by row.
 * False with the error recorded. */
static bool stmt_rows(pTHX_ imp_sth_t *st)
{
    conn_t *conn = st->conn;
    MYSQL_STMT *stmt = st->stmt;
    st->has_rows = true;
    st->fetched = 0;
    st->rows = -1;
    if (st->stream) {
        st->streaming = true;
        conn->streaming = st;
        return true;
    }
    int err = 0;
    conn_call(aTHX_ conn, OP_STMT_STORE, stmt, [&] { return mysql_stmt_store_result_start(&err, stmt); },
              [&](int ready) { return mysql_stmt_store_result_cont(&err, stmt, ready); });
    if (err) {
        record_stmt_error(aTHX_ &st->rec.com, conn, stmt);
        st->has_rows = false;
        stmt_drain(aTHX_ st);
        return false;
    }
    /* A procedure's later results (its status at least) follow. */
    st->more = mysql_stmt_more_results(stmt);
    if (st->more)
        conn->streaming = st;
    else if (conn->streaming == st)
        conn->streaming = nullptr;
    return true;
}

/* Runs the statement once with the values given (`vals`, or the bound
 * ones).  1 with rows waiting (the statement is active), 2 when done with
 * *rows the rows it changed, 0 with the error recorded. */
static int st_run(pTHX_ imp_sth_t *st, SV **vals, IV *rows)
{
    quorh_com_t *com = &st->rec.com;
    conn_t *conn = st->conn;
    st->executed = true;
    st->fetched = 0;
    st->rows = -1;
    *rows = 0;
    if (!st->stmt) {
        bool result_set = false;
        if (!run_text(aTHX_ st, vals, rows, &result_set))
            return 0;
        if (!result_set) {
            st->rows = *rows;
            if (!conn->autocommit)
                conn->dirty = true;
            return 2;
        }
        st->has_rows = true;
        return 1;
    }
    MYSQL_STMT *stmt = st->stmt;
    for (int i = 0; i < st->npos; ++i) {
        const int p = st->pos_param[i];
        param_bind(aTHX_ &st->pbind[i], value_of(st, vals, p), sql_type_is_binary(st->types[p]), &st->holders[i],
                   &st->pnum[i]);
    }
    if (st->npos && mysql_stmt_bind_param(stmt, st->pbind)) {
        record_stmt_error(aTHX_ com, conn, stmt);
        return 0;
    }
    int err = 0;
    conn_call(aTHX_ conn, OP_EXECUTE, stmt, [&] { return mysql_stmt_execute_start(&err, stmt); },
              [&](int ready) { return mysql_stmt_execute_cont(&err, stmt, ready); });
    if (err) {
        record_stmt_error(aTHX_ com, conn, stmt);
        return 0;
    }
    /* A procedure's result sets are known only now, each its own. */
    const unsigned int fields = mysql_stmt_field_count(stmt);
    if (fields && (st->late_cols || (int)fields != st->rec.NUM_OF_FIELDS) && !stmt_describe(aTHX_ st))
        return 0;
    if (!fields && st->late_cols)
        describe_anew(aTHX_ st, nullptr);
    if (fields && st->rec.NUM_OF_FIELDS)
        return stmt_rows(aTHX_ st) ? 1 : 0;
    *rows = (IV)mysql_stmt_affected_rows(stmt);
    if (*rows < 0)
        *rows = 0;
    st->rows = *rows;
    if (const my_ulonglong id = mysql_stmt_insert_id(stmt))
        conn->insert_id = id;
    if (!conn->autocommit)
        conn->dirty = true;
    /* A procedure's result sets (unasked for here) and its status. */
    if (mysql_stmt_field_count(stmt) || mysql_stmt_more_results(stmt))
        stmt_drain(aTHX_ st);
    return 2;
}

/* The statement's connection, ready for it to run; null with the reason
 * recorded. */
static MYSQL *usable(pTHX_ imp_sth_t *st)
{
    if (!st->conn) {
        record_driver_error(aTHX_ &st->rec.com, ERR_NOT_PREPARED, nullptr);
        return nullptr;
    }
    MYSQL *my = conn_ready(aTHX_ st->conn, &st->rec.com, st);
    if (!my)
        quorh_active_off(aTHX_ &st->rec.com);
    return my;
}

XS_INTERNAL(XS_st_execute)
{
    dXSARGS;
    dXSTARG;
    SV *h = ST(0);
    imp_sth_t *st = sth_of(aTHX_ h);
    quorh_com_t *com = &st->rec.com;
    if (st->has_rows || st->res || st->more)
        st_reset(aTHX_ st);
    if (!usable(aTHX_ st))
        XSRETURN_UNDEF;
    const int nparams = st->rec.NUM_OF_PARAMS;
    if (items > 1) {
        if (items - 1 != nparams) {
            record_driver_error(aTHX_ com, ERR_BIND_COUNT, quor_count_detail(aTHX_ (int)items - 1, nparams, ""));
            XSRETURN_UNDEF;
        }
        /* They stay bound for an execute without values. */
        for (int i = 0; i < nparams; ++i) {
            SV *value = ST(i + 1);
            SvGETMAGIC(value);
            if (!st->values[i])
                st->values[i] = newSV(0);
            sv_setsv_nomg(st->values[i], value);
        }
        st->all_bound = true;
    } else if (!st->all_bound) {
        const char *missing = (const char *)memchr(st->bound, 0, nparams);
        const int n = (int)(missing - (const char *)st->bound) + 1;
        SV *detail = sv_2mortal(st->param_names && n - 1 <= AvFILLp(st->param_names)
                                    ? newSVsv(AvARRAY(st->param_names)[n - 1]) : newSVpvf("%d", n));
        record_driver_error(aTHX_ com, ERR_UNBOUND, SvPV_nolen(detail));
        XSRETURN_UNDEF;
    }
    IV rows = 0;
    const int ran = st_run(aTHX_ st, nullptr, &rows);
    if (!st->streaming)
        collect_warnings(aTHX_ st->conn);
    deliver_warnings(aTHX_ st->conn, h);
    if (!ran)
        XSRETURN_UNDEF;
    if (ran == 1)
        quorh_active_on(aTHX_ com);
    ST(0) = quor_rows_answer(aTHX_ TARG, ran == 1, rows);
    XSRETURN(1);
}

/* ---- fetch ------------------------------------------------------------- */

/* Grows the buffers of the columns a row did not fit, and reads those
 * columns again. */
static bool refetch_truncated(pTHX_ imp_sth_t *st)
{
    MYSQL_STMT *stmt = st->stmt;
    bool rebind = false;
    for (int i = 0; i < st->rec.NUM_OF_FIELDS; ++i) {
        col_t *c = &st->cols[i];
        if (!c->error || !c->buf)
            continue;
        c->cap = c->len + 1 > c->cap * 2 ? c->len + 1 : c->cap * 2;
        Renew(c->buf, c->cap, char);
        st->rbind[i].buffer = c->buf;
        st->rbind[i].buffer_length = c->cap;
        if (mysql_stmt_fetch_column(stmt, &st->rbind[i], i, 0))
            return false;
        c->error = 0;
        rebind = true;
    }
    return !rebind || !mysql_stmt_bind_result(stmt, st->rbind);
}

/* ---- several results --------------------------------------------------- */

/* Moves a server-prepared statement (a procedure's CALL) on to its next
 * result set, its rows not yet read.  A result without columns is the
 * procedure's closing status, not a result set of its own: passed over.
 * 1 there is one, 0 none is left, -1 with the error recorded. */
static int stmt_next_set(pTHX_ imp_sth_t *st)
{
    conn_t *conn = st->conn;
    MYSQL_STMT *stmt = st->stmt;
    mysql_stmt_free_result(stmt);
    while (mysql_stmt_more_results(stmt)) {
        int r = 0;
        conn_call(aTHX_ conn, OP_STMT_NEXT, stmt, [&] { return mysql_stmt_next_result_start(&r, stmt); },
                  [&](int ready) { return mysql_stmt_next_result_cont(&r, stmt, ready); });
        if (r > 0) {
            record_stmt_error(aTHX_ &st->rec.com, conn, stmt);
            return -1;
        }
        if (r < 0)
            break;
        if (mysql_stmt_field_count(stmt))
            return 1;
        if (const my_ulonglong id = mysql_stmt_insert_id(stmt))
            conn->insert_id = id;
    }
    return 0;
}

/* Moves a statement run as text on to the next statement's result: its
 * rows (*result_set), or *rows the rows it changed.  1 there is one, 0
 * none is left, -1 with that statement's error recorded. */
static int text_next(pTHX_ imp_sth_t *st, IV *rows, bool *result_set)
{
    conn_t *conn = st->conn;
    MYSQL *my = conn->my;
    if (st->res)
        mysql_free_result(st->res);
    st->res = nullptr;
    if (!mysql_more_results(my))
        return 0;
    int r = 0;
    conn_call(aTHX_ conn, OP_NEXT, nullptr, [&] { return mysql_next_result_start(&r, my); },
              [&](int ready) { return mysql_next_result_cont(&r, my, ready); });
    if (r > 0) {
        record_conn_error(aTHX_ &st->rec.com, conn);
        return -1;
    }
    if (r < 0)
        return 0;
    MYSQL_RES *res = nullptr;
    conn_call(aTHX_ conn, OP_STORE, nullptr, [&] { return mysql_store_result_start(&res, my); },
              [&](int ready) { return mysql_store_result_cont(&res, my, ready); });
    if (!res && mysql_field_count(my)) {
        record_conn_error(aTHX_ &st->rec.com, conn);
        return -1;
    }
    text_result(aTHX_ st, res, true, rows, result_set);
    return 1;
}

/* Nothing more comes for the statement (its results ended, or a failure
 * ended them): the connection is free of it. */
static void results_done(pTHX_ imp_sth_t *st)
{
    st->has_rows = st->streaming = st->more = st->next_ready = false;
    if (st->conn->streaming == st)
        st->conn->streaming = nullptr;
    quorh_active_off(aTHX_ &st->rec.com);
}

/* The end of a statement's rows: what follows them on the connection is
 * read (a procedure's next result set only up to its head, kept for
 * more_results), and the server's warnings collected. */
static int rows_end(pTHX_ imp_sth_t *st, bool failed)
{
    conn_t *conn = st->conn;
    if (!failed && st->stmt && !conn->lost && mysql_stmt_more_results(st->stmt)) {
        /* Read now, so that after a procedure's last result set the
         * connection is free without a call to more_results. */
        st->has_rows = st->streaming = false;
        const int r = stmt_next_set(aTHX_ st);
        if (r > 0) {
            st->more = st->next_ready = true;
            conn->streaming = st;
            quorh_active_off(aTHX_ &st->rec.com);
            return 0;
        }
        failed = r < 0;
    }
    if (!failed && !st->stmt && st->more) {
        /* This statement's rows are done; the later ones' wait. */
        mysql_free_result(st->res);
        st->res = nullptr;
        st->has_rows = false;
        quorh_active_off(aTHX_ &st->rec.com);
        return 0;
    }
    if (!failed)
        st_reset(aTHX_ st);
    else
        results_done(aTHX_ st);
    if (!failed && st->conn->my && !st->conn->lost)
        collect_warnings(aTHX_ st->conn);
    return failed ? -1 : 0;
}

static int next_row(pTHX_ imp_sth_t *st)
{
    quorh_com_t *com = &st->rec.com;
    if (st->res) {
        /* The row stays res's current one, for fill_fbav. */
        if (mysql_fetch_row(st->res))
            return 1;
        return rows_end(aTHX_ st, false);
    }
    if (st->has_rows) {
        MYSQL_STMT *stmt = st->stmt;
        int r;
        if (st->streaming) {
            conn_t *conn = st->conn;
            r = 0;
            conn_call(aTHX_ conn, OP_STMT_FETCH, stmt, [&] { return mysql_stmt_fetch_start(&r, stmt); },
                      [&](int ready) { return mysql_stmt_fetch_cont(&r, stmt, ready); });
        } else
            r = mysql_stmt_fetch(stmt);
        if (r == MYSQL_DATA_TRUNCATED && refetch_truncated(aTHX_ st))
            r = 0;
        if (r == 0)
            return 1;
        if (r == MYSQL_NO_DATA)
            return rows_end(aTHX_ st, false);
        record_stmt_error(aTHX_ com, st->conn, stmt);
        return rows_end(aTHX_ st, true);
    }
    if (!st->conn) {
        record_driver_error(aTHX_ com, ERR_NOT_PREPARED, nullptr);
        return -1;
    }
    if (!st->conn->my) {
        record_driver_error(aTHX_ com, ERR_DISCONNECTED, nullptr);
        return -1;
    }
    if (!st->executed) {
        record_driver_error(aTHX_ com, ERR_NOT_EXECUTED, nullptr);
        return -1;
    }
    if (st->rec.NUM_OF_FIELDS <= 0) {
        record_driver_error(aTHX_ com, ERR_NO_RESULT_SET, nullptr);
        return -1;
    }
    return 0;
}

static AV *fill_fbav(pTHX_ imp_sth_t *st)
{
    AV *av = quors->get_fbav(aTHX_ &st->rec);
    I32 n = st->rec.NUM_OF_FIELDS;
    if (n > AvFILLp(av) + 1)
        n = AvFILLp(av) + 1;
    const bool chop = st->rec.com.flags & QUORCF_ChopBlanks;
    SV **ary = AvARRAY(av);
    if (st->res) {
        /* The text protocol's row, the current one of res. */
        MYSQL_ROW row = st->res->current_row;
        const unsigned long *lens = mysql_fetch_lengths(st->res);
        for (I32 i = 0; i < n; ++i) {
            if (!row[i])
                sv_set_undef(ary[i]);
            else
                text_value_into(aTHX_ ary[i], row[i], lens[i], st->cols[i].kind, chop);
        }
    } else
        for (I32 i = 0; i < n; ++i)
            col_value_into(aTHX_ ary[i], &st->cols[i], chop);
    ++st->fetched;
    return av;
}

/* more_results: moves on to the statement's next result (a procedure's
 * next result set; with several statements, the next one's rows or row
 * count).  True with it current; false when none is left, the connection
 * then free, or with the error of the statement that failed. */
XS_INTERNAL(XS_st_more_results)
{
    dXSARGS;
    if (items != 1)
        croak_xs_usage(cv, "sth");
    SV *h = ST(0);
    imp_sth_t *st = sth_of(aTHX_ h);
    quorh_com_t *com = &st->rec.com;
    if (!st->more)
        XSRETURN_NO;
    conn_t *conn = st->conn;
    if (!usable(aTHX_ st) || !st->more)
        XSRETURN_NO;     /* a call a signal handler left unfinished took the rest */
    int r;
    IV rows = 0;
    bool result_set = true;
    if (st->stmt) {
        r = st->next_ready ? 1 : stmt_next_set(aTHX_ st);
        st->has_rows = st->streaming = st->next_ready = false;
        if (r > 0 && !stmt_describe(aTHX_ st))
            r = -1;
        if (r > 0 && !stmt_rows(aTHX_ st))
            r = -1;
    } else {
        st->has_rows = false;
        r = text_next(aTHX_ st, &rows, &result_set);
    }
    st->fetched = 0;
    st->rows = -1;
    if (r > 0) {
        if (result_set) {
            st->has_rows = true;
            quorh_active_on(aTHX_ com);
        } else {
            st->rows = rows;
            if (!conn->autocommit)
                conn->dirty = true;
            quorh_active_off(aTHX_ com);
        }
        XSRETURN_YES;
    }
    /* None left, or a failure that ends them. */
    results_done(aTHX_ st);
    if (r == 0) {
        collect_warnings(aTHX_ conn);
        deliver_warnings(aTHX_ conn, h);
    }
    XSRETURN_NO;
}

XS_INTERNAL(XS_st_finish)
{
    dXSARGS;
    if (items != 1)
        croak_xs_usage(cv, "sth");
    imp_sth_t *st = sth_of(aTHX_ ST(0));
    if (st->conn && !st->conn->busy)
        st_reset(aTHX_ st);
    XSRETURN_YES;
}

/* ---- execute_array ----------------------------------------------------- */

/*
 * Tuples go to the server in batches through libmariadb's array binding
 * (one COM_STMT_BULK_EXECUTE per batch) when every tuple's status can
 * still be told exactly:
 *   - the statement is a plain INSERT (no IGNORE, ON DUPLICATE KEY,
 *     SELECT or RETURNING), so a tuple that succeeds adds the same number
 *     of rows as every other: the batch's count divided among them;
 *   - its table is in an engine with transactions (information_schema),
 *     and the batch runs inside a transaction or savepoint opened here, so
 *     a batch that fails is rolled back whole and its tuples rerun one by
 *     one, each getting the status a lone execute gives it;
 *   - every column's values bind as one type across the batch.
 * Otherwise, and for a batch that cannot be told, one execute per tuple.
 */
static const SSize_t BULK_ROWS = 2048;

/* Reads one identifier of `sql` at *p (backquoted or bare) into `out`. */
static bool read_ident(pTHX_ const char **p, const char *end, SV *out)
{
    const char *q = *p;
    sv_setpvs(out, "");
    if (q < end && *q == '`') {
        for (++q; q < end; ++q) {
            if (*q == '`' && q + 1 < end && q[1] == '`')
                ++q;
            else if (*q == '`')
                break;
            sv_catpvn(out, q, 1);
        }
        if (q >= end)
            return false;
        *p = q + 1;
        return SvCUR(out) > 0;
    }
    while (q < end && word_char(*q))
        ++q;
    sv_catpvn(out, *p, q - *p);
    *p = q;
    return SvCUR(out) > 0;
}

static const char *skip_space(const char *p, const char *end)
{
    while (p < end && isSPACE(*p))
        ++p;
    return p;
}

/* Whether a name that ends at p is called: `(` follows. */
static bool opens_call(const char *p, const char *end)
{
    if (p >= end)
        return false;
    p = skip_space(p, end);
    return p < end && *p == '(';
}

static bool word_is(const char *p, const char *end, const char *w)
{
    const STRLEN n = strlen(w);
    return (STRLEN)(end - p) >= n && !strncasecmp(p, w, n) && (p + n == end || !word_char(p[n]));
}

/* Whether the statement is a plain INSERT whose tuples each add the same
 * rows; its table's schema (empty for the current one) and name. */
static bool plain_insert(pTHX_ imp_sth_t *st, SV *schema, SV *table)
{
    const char *p = SvPVX(st->sql), *end = p + SvCUR(st->sql);
    p = skip_space(p, end);
    if (!word_is(p, end, "INSERT"))
        return false;
    p = skip_space(p + 6, end);
    static const char *const mods[] = { "LOW_PRIORITY", "HIGH_PRIORITY", "DELAYED", "INTO" };
    for (const char *m : mods)
        if (word_is(p, end, m))
            p = skip_space(p + strlen(m), end);
    if (!read_ident(aTHX_ &p, end, table))
        return false;
    sv_setpvs(schema, "");
    if (p < end && *p == '.') {
        sv_setsv(schema, table);
        ++p;
        if (!read_ident(aTHX_ &p, end, table))
            return false;
    }
    /* The words of the rest, outside quotes and comments.  A function
     * call (a word before `(`, but VALUES) is refused too: a stored
     * function may write where a rollback cannot reach, and the server
     * runs one in a batch wrongly (it saw the first tuple's values). */
    static const char *const refused[] = { "IGNORE", "SELECT", "DUPLICATE", "RETURNING", "WITH" };
    while (p < end) {
        const char c = *p;
        if (c == '\'' || c == '"' || c == '`') {
            for (++p; p < end; ++p) {
                if (*p == '\\' && c != '`')
                    ++p;
                else if (*p == c)
                    break;
            }
            ++p;
            if (c == '`' && opens_call(p, end))
                return false;
        } else if (c == '#' || c == '-' || c == '/' || c == ';')
            return false;   /* comments and several statements: not worth reading */
        else if (isALPHA_A(c)) {
            for (const char *w : refused)
                if (word_is(p, end, w))
                    return false;
            const bool values = word_is(p, end, "VALUES") || word_is(p, end, "VALUE");
            while (p < end && word_char(*p))
                ++p;
            if (!values && opens_call(p, end))
                return false;
        } else
            ++p;
    }
    return true;
}

/* The second column of the first row `sql` gives, as a mortal (undef
 * for none); null when it failed (the error left unrecorded). */
static SV *query_column(pTHX_ conn_t *conn, SV *sql)
{
    MYSQL *my = conn->my;
    int err = 0;
    conn_call(aTHX_ conn, OP_QUERY, nullptr,
              [&] { return mysql_real_query_start(&err, my, SvPVX(sql), SvCUR(sql)); },
              [&](int ready) { return mysql_real_query_cont(&err, my, ready); });
    if (err)
        return nullptr;
    MYSQL_RES *res = nullptr;
    conn_call(aTHX_ conn, OP_STORE, nullptr, [&] { return mysql_store_result_start(&res, my); },
              [&](int ready) { return mysql_store_result_cont(&res, my, ready); });
    if (!res)
        return nullptr;
    MYSQL_ROW row = mysql_fetch_row(res);
    SV *value = sv_newmortal();
    if (row && mysql_num_fields(res) > 1 && row[1])
        sv_setpvn(value, row[1], mysql_fetch_lengths(res)[1]);
    mysql_free_result(res);
    return value;
}

/* Appends a name to `sql` backquoted. */
static void cat_ident(pTHX_ SV *sql, SV *name)
{
    sv_catpvs(sql, "`");
    for (STRLEN i = 0; i < SvCUR(name); ++i) {
        if (SvPVX(name)[i] == '`')
            sv_catpvs(sql, "`");
        sv_catpvn(sql, SvPVX(name) + i, 1);
    }
    sv_catpvs(sql, "`");
}

/* Whether every row the statement's table takes, and all it sets off,
 * is undone by a rollback: its engine has transactions and it has no
 * triggers (which may write anywhere).  information_schema knows no
 * temporary tables, and one hides the table of its name: asked first.
 * False too when that cannot be asked (the error is then left
 * unrecorded: one execute per tuple follows). */
static bool transactional_table(pTHX_ imp_sth_t *st, SV *schema, SV *table)
{
    MYSQL *my = st->conn->my;
    SV *show = sv_2mortal(newSVpvs("SHOW CREATE TABLE "));
    if (SvCUR(schema)) {
        cat_ident(aTHX_ show, schema);
        sv_catpvs(show, ".");
    }
    cat_ident(aTHX_ show, table);
    SV *create = query_column(aTHX_ st->conn, show);
    if (!create || !SvOK(create))
        return false;
    const bool temporary = strnEQ(SvPVX(create), "CREATE TEMPORARY TABLE", 22);
    SV *sql = sv_2mortal(newSVpvs("SELECT 1 FROM information_schema.TABLES t JOIN information_schema.ENGINES e"
                                  " ON e.ENGINE = t.ENGINE WHERE e.TRANSACTIONS = 'YES'"
                                  " AND NOT EXISTS (SELECT 1 FROM information_schema.TRIGGERS g"
                                  " WHERE g.EVENT_OBJECT_SCHEMA = t.TABLE_SCHEMA AND g.EVENT_OBJECT_TABLE = t.TABLE_NAME)"
                                  " AND t.TABLE_SCHEMA = "));
    if (temporary) {
        /* Its engine, from its definition: no triggers on those. */
        const char *engine = strstr(SvPVX(create), ") ENGINE=");
        if (!engine)
            return false;
        engine += 9;
        STRLEN n = 0;
        while (isWORDCHAR_A(engine[n]))
            ++n;
        sv_setpvs(sql, "SELECT 1 FROM information_schema.ENGINES WHERE TRANSACTIONS = 'YES' AND ENGINE = '");
        sv_catpvn(sql, engine, n);
        sv_catpvs(sql, "'");
        IV rows = 0;
        return conn_query(aTHX_ st->conn, nullptr, SvPVX(sql), SvCUR(sql), &rows) && rows > 0;
    }
    SV *const parts[] = { schema, table };
    for (int i = 0; i < 2; ++i) {
        if (i == 0 && !SvCUR(schema)) {
            sv_catpvs(sql, "DATABASE()");
            continue;
        }
        if (i == 1)
            sv_catpvs(sql, " AND t.TABLE_NAME = ");
        const STRLEN at = SvCUR(sql);
        char *buf = SvGROW(sql, at + 2 * SvCUR(parts[i]) + 4);
        buf[at] = '\'';
        const unsigned long n = mysql_real_escape_string(my, buf + at + 1, SvPVX(parts[i]), SvCUR(parts[i]));
        buf[at + 1 + n] = '\'';
        SvCUR_set(sql, at + 2 + n);
        *SvEND(sql) = 0;
    }
    IV rows = 0;
    return conn_query(aTHX_ st->conn, nullptr, SvPVX(sql), SvCUR(sql), &rows) && rows > 0;
}

/* Whether the server takes a batch (a MariaDB server; MySQL's does not). */
static bool bulk_supported(MYSQL *my)
{
    unsigned long caps = 0, ext = 0;
    if (mariadb_get_infov(my, MARIADB_CONNECTION_SERVER_CAPABILITIES, &caps)
        || mariadb_get_infov(my, MARIADB_CONNECTION_EXTENDED_SERVER_CAPABILITIES, &ext))
        return false;
    return !(caps & CLIENT_MYSQL) && (ext & (MARIADB_CLIENT_STMT_BULK_OPERATIONS >> 32));
}

/* The bulk buffers of a statement, made on first use, for BULK_ROWS
 * tuples of its npos marks. */
static void bulk_buffers(imp_sth_t *st)
{
    if (st->bulk_bind)
        return;
    const SSize_t n = (SSize_t)st->npos * BULK_ROWS;
    Newxz(st->bulk_bind, st->npos, MYSQL_BIND);
    Newxz(st->bulk_num, n, long long);
    Newxz(st->bulk_ptr, n, char *);
    Newxz(st->bulk_len, n, unsigned long);
    Newxz(st->bulk_ind, n, char);
    Newxz(st->bulk_holders, n, SV *);
}

/* Binds tuples first..last of the columns ST(2)... as one array per mark.
 * False when a column's values do not share one type. */
static bool bulk_bind(pTHX_ imp_sth_t *st, I32 ax, SSize_t first, SSize_t last)
{
    const SSize_t count = last - first;
    for (int i = 0; i < st->npos; ++i) {
        const int p = st->pos_param[i];
        const bool binary = sql_type_is_binary(st->types[p]);
        MYSQL_BIND *col = &st->bulk_bind[i];
        Zero(col, 1, MYSQL_BIND);
        col->buffer_type = MYSQL_TYPE_NULL;
        const SSize_t base = (SSize_t)i * BULK_ROWS;
        /* Integers share one column while they all fit its signedness:
         * none negative once one is over IV_MAX. */
        bool negative = false, big = false;
        for (SSize_t t = 0; t < count; ++t) {
            MYSQL_BIND one;
            param_bind(aTHX_ &one, quor_tuple_value(aTHX_ ST(2 + p), first + t), binary,
                       &st->bulk_holders[base + t], &st->bulk_num[base + t]);
            if (one.buffer_type == MYSQL_TYPE_NULL) {
                st->bulk_ind[base + t] = STMT_INDICATOR_NULL;
                st->bulk_ptr[base + t] = nullptr;
                st->bulk_len[base + t] = 0;
                continue;
            }
            st->bulk_ind[base + t] = STMT_INDICATOR_NONE;
            if (col->buffer_type == MYSQL_TYPE_NULL)
                col->buffer_type = one.buffer_type;
            else if (col->buffer_type != one.buffer_type)
                return false;
            if (one.buffer_type == MYSQL_TYPE_LONGLONG) {
                if (st->bulk_num[base + t] < 0)
                    (one.is_unsigned ? big : negative) = true;
                if (negative && big)
                    return false;
                col->is_unsigned = big;
            }
            if (one.buffer_type == MYSQL_TYPE_STRING || one.buffer_type == MYSQL_TYPE_BLOB) {
                st->bulk_ptr[base + t] = (char *)one.buffer;
                st->bulk_len[base + t] = one.length_value;
            }
        }
        if (col->buffer_type == MYSQL_TYPE_NULL)
            col->buffer_type = MYSQL_TYPE_STRING;     /* every value NULL */
        if (col->buffer_type == MYSQL_TYPE_LONGLONG || col->buffer_type == MYSQL_TYPE_DOUBLE)
            col->buffer = &st->bulk_num[base];
        else {
            col->buffer = &st->bulk_ptr[base];
            col->length = &st->bulk_len[base];
        }
        col->u.indicator = &st->bulk_ind[base];
    }
    return true;
}

/* Runs the bound batch of `count` tuples.  *rows gets the rows it added. */
static bool bulk_execute(pTHX_ imp_sth_t *st, SSize_t count, IV *rows)
{
    MYSQL_STMT *stmt = st->stmt;
    unsigned int size = (unsigned int)count;
    int err = 0;
    if (mysql_stmt_attr_set(stmt, STMT_ATTR_ARRAY_SIZE, &size) || mysql_stmt_bind_param(stmt, st->bulk_bind))
        err = 1;
    else
        conn_call(aTHX_ st->conn, OP_EXECUTE, stmt, [&] { return mysql_stmt_execute_start(&err, stmt); },
                  [&](int ready) { return mysql_stmt_execute_cont(&err, stmt, ready); });
    *rows = err ? 0 : (IV)mysql_stmt_affected_rows(stmt);
    if (!err)
        if (const my_ulonglong id = mysql_stmt_insert_id(stmt))
            st->conn->insert_id = id;
    size = 0;
    mysql_stmt_attr_set(stmt, STMT_ATTR_ARRAY_SIZE, &size);
    return !err;
}

/* Runs one batch through array binding inside a transaction (AutoCommit
 * on: opened and committed here) or a savepoint (a transaction is open:
 * released here).  1 when every tuple ran, each adding *each rows; 0 when
 * nothing of the batch stands (it failed and was rolled back, or never
 * started): the caller runs its tuples one by one; -1 when the connection
 * failed meanwhile, with the error recorded; -2 when the rollback could
 * not undo all of the failed batch (the server's warning 1196: a table
 * without transactions took part, past the checks before batching), with
 * the error recorded: its tuples must not run again. */
static int bulk_batch(pTHX_ imp_sth_t *st, SSize_t count, IV *each)
{
    conn_t *conn = st->conn;
    quorh_com_t *com = &st->rec.com;
    const bool own_txn = conn->autocommit && !in_transaction(conn);
    IV rows = 0;
    /* The batch's own failures are not the caller's: its tuples' reruns
     * record theirs. */
    conn->batch = own_txn ? BATCH_TXN : BATCH_SAVEPOINT;
    if (own_txn ? !conn_query(aTHX_ conn, nullptr, "START TRANSACTION", 17, &rows)
                : !conn_query(aTHX_ conn, nullptr, "SAVEPOINT quord_mariadb_batch", 29, &rows)) {
        conn->batch = BATCH_NONE;
        if (conn->lost)
            record_driver_error(aTHX_ com, ERR_LOST, nullptr);
        return conn->lost ? -1 : 0;
    }
    IV added = 0;
    bool ok = bulk_execute(aTHX_ st, count, &added);
    SV *why = sv_2mortal(ok ? newSVpvs("its row count did not divide among its tuples")
                            : newSVpv(mysql_stmt_error(st->stmt), 0));
    ok = ok && added % count == 0;
    if (ok)
        collect_warnings(aTHX_ conn);
    if (ok && own_txn)
        ok = conn_query(aTHX_ conn, nullptr, "COMMIT", 6, &rows);
    else if (ok)
        conn_query(aTHX_ conn, nullptr, "RELEASE SAVEPOINT quord_mariadb_batch", 37, &rows);
    if (ok || conn->lost)
        conn->batch = BATCH_NONE;
    if (conn->lost) {
        record_driver_error(aTHX_ com, ERR_LOST, nullptr);
        return -1;
    }
    if (ok) {
        if (!conn->autocommit)
            conn->dirty = true;
        *each = added / count;
        return 1;
    }
    /* A transaction the server ended itself (a deadlock) has no savepoint
     * left; it took the batch with it either way. */
    const SSize_t queued = AvFILLp(conn->warnings) + 1;
    if (own_txn)
        conn_query(aTHX_ conn, nullptr, "ROLLBACK", 8, &rows);
    else if (in_transaction(conn))
        conn_query(aTHX_ conn, nullptr, "ROLLBACK TO SAVEPOINT quord_mariadb_batch", 41, &rows);
    conn->batch = BATCH_NONE;
    if (conn->lost) {
        record_driver_error(aTHX_ com, ERR_LOST, nullptr);
        return -1;
    }
    collect_warnings(aTHX_ conn);
    for (SSize_t i = queued; i <= AvFILLp(conn->warnings); ++i)
        if (strstr(SvPV_nolen(AvARRAY(conn->warnings)[i]), " 1196:")) {
            SV *msg = sv_2mortal(newSVpvf("execute_array: a batch of %" IVdf " tuples failed (%" SVf ") and the"
                                          " rollback could not undo it whole: a table without transactions took"
                                          " part, so its tuples were not run again; which of them stand is unknown",
                                          (IV)count, SVfARG(why)));
            record_error(aTHX_ com, 1196, "HY000", SvPVX(msg), SvCUR(msg));
            return -2;
        }
    return 0;
}

/* execute_array's work (quor_xs_execute_array): batches where they are
 * safe (above), else one execute of the prepared statement per tuple, its
 * values bound in place; the result rows of a tuple are not kept. */
static SSize_t run_tuples(pTHX_ imp_sth_t *st, I32 ax, int ncols, AV *status)
{
    SV *h = ST(0);
    quorh_com_t *com = &st->rec.com;
    if (st->has_rows || st->res || st->more)
        st_reset(aTHX_ st);
    if (!usable(aTHX_ st))
        return -1;
    const int nparams = st->rec.NUM_OF_PARAMS;
    if (ncols != nparams) {
        record_driver_error(aTHX_ com, ERR_BIND_COUNT, quor_count_detail(aTHX_ ncols, nparams, " columns"));
        return -1;
    }
    const SSize_t tuples = quor_tuple_count(aTHX_ &ST(2), nparams);
    SV *buf = sv_2mortal(newSV(nparams * sizeof(SV *) + 1));
    SV **vals = (SV **)SvPVX(buf);
    bool bulk = false;
    if (tuples > 1 && st->stmt && st->npos && !st->rec.NUM_OF_FIELDS && bulk_supported(st->conn->my)) {
        SV *schema = sv_2mortal(newSV(0)), *table = sv_2mortal(newSV(0));
        bulk = plain_insert(aTHX_ st, schema, table) && transactional_table(aTHX_ st, schema, table);
        if (st->conn->lost)
            bulk = false;
    }
    IV failed = 0;
    for (SSize_t first = 0; first < tuples;) {
        SSize_t last = std::min(tuples, first + (bulk ? BULK_ROWS : 1));
        if (last - first > 1) {
            bulk_buffers(st);
            IV each = 0;
            const int r = bulk_bind(aTHX_ st, ax, first, last) ? bulk_batch(aTHX_ st, last - first, &each) : 0;
            if (r > 0) {
                for (SSize_t t = first; status && t < last; ++t)
                    av_push(status, newSViv(each));
                first = last;
                continue;
            }
            if (r < 0) {
                if (r == -2)
                    bulk = false;    /* the tuples after it: one by one */
                for (SSize_t t = first; t < last; ++t) {
                    ++failed;
                    if (status)
                        av_push(status, quorh_error_entry(aTHX_ com));
                }
                first = last;
                continue;
            }
        }
        /* One by one: the tuples a failed batch rolled back, or all. */
        for (SSize_t t = first; t < last; ++t) {
            for (int c = 0; c < nparams; ++c)
                vals[c] = quor_tuple_value(aTHX_ ST(2 + c), t);
            IV rows = 0;
            const int ran = st->conn->lost ? 0 : st_run(aTHX_ st, vals, &rows);
            if (ran == 1)
                st_reset(aTHX_ st);
            if (ran) {
                if (status)
                    av_push(status, newSViv(ran == 1 ? -1 : rows));
                continue;
            }
            if (st->conn->lost)
                record_driver_error(aTHX_ com, ERR_LOST, nullptr);
            ++failed;
            if (status)
                av_push(status, quorh_error_entry(aTHX_ com));
        }
        first = last;
    }
    if (tuples)
        st->all_bound = true;
    collect_warnings(aTHX_ st->conn);
    deliver_warnings(aTHX_ st->conn, h);
    return failed ? -1 : tuples;
}

/* ---- cancel and destroy ------------------------------------------------ */

/* KILL QUERY on a second connection: safe from a signal handler while
 * this statement's execute waits, which then fails with 1317 (70100). */
XS_INTERNAL(XS_st_cancel)
{
    dXSARGS;
    if (items != 1)
        croak_xs_usage(cv, "sth");
    imp_sth_t *st = sth_of(aTHX_ ST(0));
    conn_t *conn = st->conn;
    if (!conn || !conn->my) {
        record_driver_error(aTHX_ &st->rec.com, conn ? ERR_DISCONNECTED : ERR_NOT_PREPARED, nullptr);
        XSRETURN_UNDEF;
    }
    ST(0) = conn_cancel(aTHX_ conn, &st->rec.com) ? &PL_sv_yes : &PL_sv_undef;
    XSRETURN(1);
}

XS_INTERNAL(XS_st__stream)
{
    dXSARGS;
    if (items != 2)
        croak_xs_usage(cv, "sth, on");
    sth_of(aTHX_ ST(0))->stream = SvTRUE(ST(1));
    XSRETURN_YES;
}

/* Quord::MariaDB::st::_server_prepared(sth): false when the statement
 * falls back to the text protocol. */
XS_INTERNAL(XS_st__server_prepared)
{
    dXSARGS;
    if (items != 1)
        croak_xs_usage(cv, "sth");
    ST(0) = sth_of(aTHX_ ST(0))->stmt ? &PL_sv_yes : &PL_sv_no;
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
 * reaches the connection only through its own counted conn_t. */
static void st_release(pTHX_ imp_sth_t *st)
{
    conn_t *conn = st->conn;
    if (!conn)
        return;
    /* The statement's own call left unfinished is taken up before the
     * statement goes (it would be read from freed memory). */
    if (conn->busy && conn->pending_stmt && conn->pending_stmt == st->stmt)
        conn_settle(aTHX_ conn);
    if (!conn->busy)
        st_reset(aTHX_ st);
    else if (conn->streaming == st)
        conn->streaming = nullptr;
    if (st->res)
        mysql_free_result(st->res);
    st->res = nullptr;
    quorh_row_ref_release(aTHX_ &st->row_rv);
    /* Closing sends the server its release unless the connection is gone
     * (libmariadb then only frees). */
    if (st->stmt)
        mysql_stmt_close(st->stmt);
    st->stmt = nullptr;
    for (int i = 0; st->values && i < st->rec.NUM_OF_PARAMS; ++i)
        SvREFCNT_dec(st->values[i]);
    for (int i = 0; st->holders && i < st->npos; ++i)
        SvREFCNT_dec(st->holders[i]);
    for (int i = 0; st->cols && i < st->rec.NUM_OF_FIELDS; ++i)
        Safefree(st->cols[i].buf);
    for (SSize_t i = 0; st->bulk_holders && i < (SSize_t)st->npos * BULK_ROWS; ++i)
        SvREFCNT_dec(st->bulk_holders[i]);
    Safefree(st->bulk_holders);
    Safefree(st->bulk_bind);
    Safefree(st->bulk_num);
    Safefree(st->bulk_ptr);
    Safefree(st->bulk_len);
    Safefree(st->bulk_ind);
    st->bulk_holders = nullptr;
    st->bulk_bind = nullptr;
    st->bulk_num = nullptr;
    st->bulk_ptr = nullptr;
    st->bulk_len = nullptr;
    st->bulk_ind = nullptr;
    Safefree(st->values);
    Safefree(st->holders);
    Safefree(st->bound);
    Safefree(st->types);
    Safefree(st->pos_param);
    Safefree(st->pos_at);
    Safefree(st->pbind);
    Safefree(st->pnum);
    Safefree(st->rbind);
    Safefree(st->cols);
    st->values = st->holders = nullptr;
    st->bound = nullptr;
    st->types = nullptr;
    st->pos_param = st->pos_at = nullptr;
    st->pbind = st->rbind = nullptr;
    st->pnum = nullptr;
    st->cols = nullptr;
    SvREFCNT_dec(st->sql);
    SvREFCNT_dec(st->param_names);
    st->sql = nullptr;
    st->param_names = nullptr;
    st->conn = nullptr;
    quor_list_remove(conn->stmts, st);
    conn_unref(aTHX_ conn);
}

void boot_st(pTHX)
{
    quor_define_st_methods<imp_sth_t, sth_of, next_row, fill_fbav, run_tuples, st_release>(
        aTHX_ "Quord::MariaDB::st", __FILE__);
    static const quor_xsub_t subs[] = {
        { "Quord::MariaDB::st::_prepare",    XS_st__prepare },
        { "Quord::MariaDB::st::_stream",     XS_st__stream },
        { "Quord::MariaDB::st::_is_stream",  XS_st__is_stream },
        { "Quord::MariaDB::st::_server_prepared", XS_st__server_prepared },
        { "Quord::MariaDB::st::bind_param",  XS_st_bind_param },
        { "Quord::MariaDB::st::execute",     XS_st_execute },
        { "Quord::MariaDB::st::finish",      XS_st_finish },
        { "Quord::MariaDB::st::more_results", XS_st_more_results },
        { "Quord::MariaDB::st::cancel",      XS_st_cancel },
    };
    quor_define_xsubs(aTHX_ subs, __FILE__);
}

} // namespace qmdb
