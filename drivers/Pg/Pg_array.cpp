/*
 * Pg_array.cpp - PostgreSQL arrays both ways.
 *
 * Server to Perl: a column whose type is an array of a built-in type
 * reads as an array reference, nested for each further dimension, undef
 * for NULL elements, each element converted as a column of the element
 * type would be (value_into).  The kind of such a column is COL_ARRAY
 * with the element's kind in the low bits, chosen once at prepare; with
 * pg_array_text the column keeps the server's text instead.  Text the
 * parser cannot read (it never should: the server writes it) is kept as
 * text rather than guessed at.
 *
 * Perl to the server: an array reference bound as a value (the core hands
 * it over settled: plain scalars, undef and nested array references only)
 * goes as an array literal in text form, every element quoted, so that
 * the element type's own input function reads it (NULL, braces, commas
 * and quotes inside text are safe), to any parameter: `= ANY(?)`,
 * `unnest(?)`, an array column.
 */
#include "quord_pg.h"

#include <string.h>

namespace qpg {

/* Array types of the built-in element types whose kind is not text, and
 * the ones whose elements are separated by ';' rather than ','. */
static const struct { Oid oid; U8 kind; } array_types[] = {
    { 1000, COL_BOOL },  { 1001, COL_BYTEA }, { 1005, COL_INT },   { 1007, COL_INT },   { 1016, COL_INT },
    { 1028, COL_INT },   { 1011, COL_INT },   { 1012, COL_INT },   { 1021, COL_FLOAT }, { 1022, COL_FLOAT },
    { 1231, COL_EXACT }, { 1014, COL_TEXT | COL_ARRAY_CHOP },    { 1020, COL_TEXT | COL_ARRAY_SEMI },
};

/* Array types whose elements read as text: every other built-in one. */
static const Oid text_array_types[] = {
    1002, 1003, 1008, 1009, 1010, 1015, 1017, 1018, 1019, 1027, 629, 719, 791, 1040, 1041, 651, 1034,
    1115, 1182, 1183, 1185, 1187, 1270, 1561, 1563, 2951, 199, 3807, 143, 2211, 2210, 3905, 3907,
    3909, 3911, 3913, 3927, 1263, 3221, 775, 3643, 3645, 4073, 2949, 270, 271, 1035, 2287, 4192,
};

U8 array_kind_of(Oid oid)
{
    for (const auto &t : array_types)
        if (t.oid == oid)
            return COL_ARRAY | t.kind;
    for (const Oid t : text_array_types)
        if (t == oid)
            return COL_ARRAY | COL_TEXT;
    return 0;
}

/* ---- server to Perl ---------------------------------------------------- */

namespace {

struct reader {
    const char *p, *end;
    col_kind kind;      /* of the elements */
    bool chop;
    char delim;
    SV *scratch;        /* one element's text, NUL-terminated for value_into */
};

/* One "{...}" at r.p into av; false on text that is not an array. */
bool read_level(pTHX_ reader &r, AV *av, int depth)
{
    if (depth > 32 || r.p >= r.end || *r.p != '{')
        return false;
    ++r.p;
    for (;;) {
        while (r.p < r.end && isSPACE(*r.p))
            ++r.p;
        if (r.p >= r.end)
            return false;
        if (*r.p == '}' && AvFILLp(av) < 0) {
            ++r.p;
            return true;
        }
        if (*r.p == '{') {
            AV *sub = newAV();
            av_push(av, newRV_noinc((SV *)sub));
            if (!read_level(aTHX_ r, sub, depth + 1))
                return false;
        } else {
            SvCUR_set(r.scratch, 0);
            bool quoted = false;
            if (*r.p == '"') {
                quoted = true;
                ++r.p;
                const char *from = r.p;
                while (r.p < r.end && *r.p != '"') {
                    if (*r.p == '\\') {
                        sv_catpvn(r.scratch, from, r.p - from);
                        if (++r.p >= r.end)
                            return false;
                        from = r.p;
                    }
                    ++r.p;
                }
                if (r.p >= r.end)
                    return false;
                sv_catpvn(r.scratch, from, r.p - from);
                ++r.p;
            } else {
                const char *from = r.p;
                while (r.p < r.end && *r.p != r.delim && *r.p != '}')
                    ++r.p;
                const char *to = r.p;
                while (to > from && isSPACE(to[-1]))
                    --to;
                sv_catpvn(r.scratch, from, to - from);
            }
            const STRLEN n = SvCUR(r.scratch);
            const char *text = SvPVX(r.scratch);
            SV *e = newSV(0);
            av_push(av, e);
            if (!quoted && n == 4 && strncasecmp(text, "NULL", 4) == 0)
                ;       /* undef */
            else
                value_into(aTHX_ e, text, (int)n, r.kind, r.chop);
        }
        while (r.p < r.end && isSPACE(*r.p))
            ++r.p;
        if (r.p >= r.end)
            return false;
        if (*r.p == '}') {
            ++r.p;
            return true;
        }
        if (*r.p != r.delim)
            return false;
        ++r.p;
    }
}

} // namespace

void array_into(pTHX_ SV *sv, const char *p, int len, U8 kind, bool chop)
{
    reader r { p, p + len, (col_kind)(kind & COL_ELEMENT), chop && (kind & COL_ARRAY_CHOP) != 0,
               (kind & COL_ARRAY_SEMI) ? ';' : ',', sv_2mortal(newSV(64)) };
    sv_setpvs(r.scratch, "");
    /* Bounds other than 1 come first: "[0:1]={...}". */
    if (r.p < r.end && *r.p == '[') {
        const char *eq = (const char *)memchr(r.p, '=', len);
        if (eq)
            r.p = eq + 1;
    }
    AV *av = newAV();
    sv_setrv_noinc(sv, (SV *)av);
    if (!read_level(aTHX_ r, av, 0) || r.p != r.end)
        value_into(aTHX_ sv, p, len, COL_TEXT, false);
}

/* ---- Perl to the server ------------------------------------------------ */

static inline bool plain_array(const SV *value)
{
    return SvROK(value) && SvTYPE(SvRV(value)) == SVt_PVAV && !SvOBJECT(SvRV(value));
}

/* The literal of the array `ref` appended to out; false for an element
 * that cannot be sent (a NUL in text, a reference, nesting beyond any
 * array's). */
static bool literal_into(pTHX_ SV *out, SV *ref, bool bytea, SV **scratch, int depth)
{
    if (depth > 32)
        return false;
    AV *av = (AV *)SvRV(ref);
    sv_catpvs(out, "{");
    const SSize_t n = av_top_index(av) + 1;
    for (SSize_t i = 0; i < n; ++i) {
        if (i)
            sv_catpvs(out, ",");
        SV **e = av_fetch(av, i, 0);
        SV *v = e ? *e : &PL_sv_undef;
        if (plain_array(v)) {
            if (!literal_into(aTHX_ out, v, bytea, scratch, depth + 1))
                return false;
            continue;
        }
        if (SvROK(v))
            return false;
        int len = 0;
        const char *bytes = param_bytes(aTHX_ v, bytea, scratch, &len);
        if (!bytes) {
            if (len < 0)
                return false;
            sv_catpvs(out, "NULL");
            continue;
        }
        /* Element text inside double quotes: '"' and '\' escaped; bytea
         * as its hex input form, whose backslash is escaped in turn. */
        char *d = SvGROW(out, SvCUR(out) + (bytea ? 2 * (STRLEN)len + 5 : 2 * (STRLEN)len + 2) + 2) + SvCUR(out);
        *d++ = '"';
        if (bytea) {
            static const char hex[] = "0123456789abcdef";
            *d++ = '\\';
            *d++ = '\\';
            *d++ = 'x';
            for (int k = 0; k < len; ++k) {
                *d++ = hex[(U8)bytes[k] >> 4];
                *d++ = hex[(U8)bytes[k] & 15];
            }
        } else
            for (int k = 0; k < len; ++k) {
                if (bytes[k] == '"' || bytes[k] == '\\')
                    *d++ = '\\';
                *d++ = bytes[k];
            }
        *d++ = '"';
        *d = 0;
        SvCUR_set(out, d - SvPVX(out));
    }
    sv_catpvs(out, "}");
    return true;
}

const char *array_param_bytes(pTHX_ SV *ref, bool bytea, SV **holder, int *len)
{
    if (!*holder)
        *holder = newSV(32);
    SV *h = *holder;
    sv_setpvs(h, "");
    SvUTF8_off(h);
    SV *scratch = nullptr;
    const bool ok = literal_into(aTHX_ h, ref, bytea, &scratch, 0);
    SvREFCNT_dec(scratch);
    if (!ok || SvCUR(h) > (STRLEN)INT_MAX) {
        *len = -1;
        return nullptr;
    }
    *len = (int)SvCUR(h);
    return SvPVX(h);
}

/* ---- arrays of types the server does not build in ---------------------- */

/* Oids below this are the server's own types (FirstNormalObjectId). */
static const Oid first_user_oid = 16384;

/* For each type oid listed, through its domains to the base type: the
 * base type, the base's element type when the base is an array (else 0),
 * and the element type's delimiter. */
static const char resolve_sql[] =
    "WITH RECURSIVE base(start, oid) AS ("
    " SELECT t.oid, t.oid FROM pg_catalog.pg_type t WHERE t.oid = ANY('{%s}'::pg_catalog.oid[])"
    " UNION ALL"
    " SELECT b.start, t.typbasetype FROM base b JOIN pg_catalog.pg_type t ON t.oid = b.oid WHERE t.typtype = 'd')"
    " SELECT b.start, b.oid, CASE WHEN t.typcategory = 'A' THEN t.typelem ELSE 0 END, coalesce(e.typdelim, ',')"
    " FROM base b JOIN pg_catalog.pg_type t ON t.oid = b.oid LEFT JOIN pg_catalog.pg_type e ON e.oid = t.typelem"
    " WHERE t.typtype <> 'd'";

/* Runs resolve_sql for the oids in `list` ("1,2,3"): the rows (caller's to
 * PQclear), or null when the query failed (the types then read as text). */
static PGresult *resolve(pTHX_ conn_t *conn, SV *list)
{
    SV *sql = sv_2mortal(newSVpvf(resolve_sql, SvPVX(list)));
    PGresult *res = conn_exec(aTHX_ conn, nullptr, SvPVX(sql));
    if (res && PQresultStatus(res) != PGRES_TUPLES_OK) {
        PQclear(res);
        res = nullptr;
    }
    return res;
}

static void remember(pTHX_ conn_t *conn, Oid oid, U8 kind)
{
    char key[16];
    const int n = snprintf(key, sizeof key, "%u", oid);
    (void)hv_store(conn->user_kinds, key, n, newSVuv(kind), 0);
}

U8 user_array_kind(pTHX_ const conn_t *conn, Oid oid)
{
    if (oid < first_user_oid || !conn->user_kinds)
        return 0;
    char key[16];
    const int n = snprintf(key, sizeof key, "%u", oid);
    SV **kind = hv_fetch(conn->user_kinds, key, n, 0);
    return kind ? (U8)SvUV(*kind) : 0;
}

/* An element type's kind: a built-in type's own, char(n)'s chopped by
 * ChopBlanks; text for every other. */
static U8 element_kind(Oid base)
{
    if (base == 1042)
        return COL_TEXT | COL_ARRAY_CHOP;
    const U8 kind = base < first_user_oid ? (U8)kind_of(base) : (U8)COL_TEXT;
    return kind & COL_ARRAY ? (U8)COL_TEXT : kind;
}

void learn_user_types(pTHX_ conn_t *conn, const PGresult *desc)
{
    if (!conn->user_kinds)
        conn->user_kinds = newHV();
    SV *list = sv_2mortal(newSVpvs(""));
    for (int i = 0; i < PQnfields(desc); ++i) {
        const Oid oid = PQftype(desc, i);
        char key[16];
        const int n = snprintf(key, sizeof key, "%u", oid);
        if (oid >= first_user_oid && !hv_exists(conn->user_kinds, key, n))
            sv_catpvf(list, "%s%u", SvCUR(list) ? "," : "", oid);
    }
    if (!SvCUR(list))
        return;
    /* Not answered (an aborted transaction, say): asked again next time. */
    PGresult *res = resolve(aTHX_ conn, list);
    if (!res)
        return;
    for (const char *p = SvPVX(list); *p; p += *p == ',')
        remember(aTHX_ conn, (Oid)strtoul(p, (char **)&p, 10), 0);     /* not an array, unless set below */
    /* Elements the server does not build in (a domain, whose base may be
     * built in): resolved in a second round, their rows kept meanwhile. */
    SV *elements = sv_2mortal(newSVpvs(""));
    for (int r = 0; r < PQntuples(res); ++r) {
        const Oid elem = (Oid)strtoul(PQgetvalue(res, r, 2), nullptr, 10);
        if (elem >= first_user_oid)
            sv_catpvf(elements, "%s%u", SvCUR(elements) ? "," : "", elem);
    }
    PGresult *eres = SvCUR(elements) ? resolve(aTHX_ conn, elements) : nullptr;
    for (int r = 0; r < PQntuples(res); ++r) {
        const Oid start = (Oid)strtoul(PQgetvalue(res, r, 0), nullptr, 10);
        const Oid elem = (Oid)strtoul(PQgetvalue(res, r, 2), nullptr, 10);
        if (!elem)
            continue;
        Oid elem_base = elem;
        for (int e = 0; eres && e < PQntuples(eres); ++e)
            if ((Oid)strtoul(PQgetvalue(eres, e, 0), nullptr, 10) == elem)
                elem_base = (Oid)strtoul(PQgetvalue(eres, e, 1), nullptr, 10);
        const U8 semi = *PQgetvalue(res, r, 3) == ';' ? COL_ARRAY_SEMI : 0;
        remember(aTHX_ conn, start, COL_ARRAY | element_kind(elem_base) | semi);
    }
    PQclear(eres);
    PQclear(res);
}

int rekind_columns(pTHX_ imp_sth_t *st, int (*pick)(pTHX_ const imp_sth_t *, Oid, bool), bool on)
{
    int changed = 0;
    SV **types = hv_fetchs(st->rec.com.inner_hv, "pg_type", 0);
    if (!st->kinds || !types || !SvROK(*types) || SvTYPE(SvRV(*types)) != SVt_PVAV)
        return 0;
    AV *oids = (AV *)SvRV(*types);
    for (int i = 0; i < st->nfields && i <= AvFILL(oids); ++i) {
        SV **oid = av_fetch(oids, i, 0);
        const int kind = oid ? pick(aTHX_ st, (Oid)SvUV(*oid), on) : -1;
        if (kind >= 0) {
            st->kinds[i] = (col_kind)kind;
            ++changed;
        }
    }
    return changed;
}

/* An array column's kind: text with pg_array_text on. */
static int array_pick(pTHX_ const imp_sth_t *st, Oid oid, bool text)
{
    U8 kind = array_kind_of(oid);
    if (!kind && st->conn)
        kind = user_array_kind(aTHX_ st->conn, oid);
    return !kind ? -1 : text ? (int)COL_TEXT : (int)kind;
}

/* Quord::Pg::st::_array_text(sth, on): whether the statement's array
 * columns read as the server's text (on) or as array references. */
XS_INTERNAL(XS_st__array_text)
{
    dXSARGS;
    if (items != 2)
        croak_xs_usage(cv, "sth, on");
    rekind_columns(aTHX_ sth_of(aTHX_ ST(0)), array_pick, SvTRUE(ST(1)));
    XSRETURN_YES;
}

void boot_array(pTHX)
{
    newXS("Quord::Pg::st::_array_text", XS_st__array_text, __FILE__);
    quor_declare_array_values(aTHX_ "Quord::Pg");
}

} // namespace qpg
