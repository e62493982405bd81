/*
 * Pg_json.cpp - json and jsonb both ways.
 *
 * By default json and jsonb columns read as the server's text.  With
 * pg_json (data source, handle, prepare attribute, statement) they read as
 * Perl data: the text goes through the decoder Quord::Pg::_json_coder
 * made (Quord::Pg.pm: Cpanel::JSON::XS or JSON::XS when installed, else
 * perl's own JSON::PP, each set up alike), called through the busy guard
 * once the row is filled, so that Perl code running meanwhile (the
 * decoder, a signal handler) can neither disturb the connection nor
 * unwind through the row half written.  The server only hands out valid
 * JSON for these types; what the decoder still refuses fails the fetch
 * with its error (22032) once the row is complete, the column keeping its
 * text.
 *
 * Perl to the server: an array reference bound to a json or jsonb
 * parameter (by the server's parameter type, read at prepare) goes as
 * JSON text rather than as an array literal.
 */
#include "quord_pg.h"

#include <algorithm>

namespace qpg {

bool json_oid(Oid oid)
{
    return oid == 114 || oid == 3802;       /* json, jsonb */
}

/* The coder made once per interpreter by Quord::Pg::_json_coder. */
static SV *coder(pTHX)
{
    SV *sv = get_sv("Quord::Pg::json_coder", 0);
    if (sv && SvROK(sv))
        return sv;
    dSP;
    PUSHMARK(SP);
    call_pv("Quord::Pg::_json_coder", G_SCALAR | G_NOARGS);
    sv = get_sv("Quord::Pg::json_coder", 0);
    return sv && SvROK(sv) ? sv : nullptr;
}

/* Calls the coder's `method` with `arg`: the result (mortal), or null
 * with the die kept in the guard. */
static SV *coder_call(pTHX_ conn_t *conn, const char *method, SV *arg)
{
    SV *c = coder(aTHX);
    if (!c)
        return nullptr;
    dSP;
    PUSHMARK(SP);
    XPUSHs(c);
    XPUSHs(arg);
    PUTBACK;
    bool ok;
    SV *code = sv_2mortal(newSVpvf("Quord::Pg::_json_%s", method));
    const I32 count = quor_guard_call(aTHX_ &conn->guard, code, G_SCALAR, &ok);
    SPAGAIN;
    SV *result = count > 0 ? POPs : &PL_sv_undef;
    PUTBACK;
    return ok ? result : nullptr;
}

void json_decode_row(pTHX_ imp_sth_t *st, AV *row)
{
    conn_t *conn = st->conn;
    SV **ary = AvARRAY(row);
    const I32 n = std::min((I32)st->nfields, (I32)(AvFILLp(row) + 1));
    bool failed = false;
    for (I32 i = 0; i < n; ++i) {
        if (st->kinds[i] != COL_JSON || !SvOK(ary[i]))
            continue;
        SV *value = coder_call(aTHX_ conn, "decode", ary[i]);
        if (value)
            sv_setsv(ary[i], value);
        else
            failed = true;
    }
    if (failed && conn->guard.died) {
        SV *why = sv_2mortal(newSVsv(conn->guard.died));
        record_error(aTHX_ &st->rec.com, PGRES_FATAL_ERROR, "22032", SvPV_nolen(why), SvCUR(why));
    }
    quor_guard_throw(aTHX_ &conn->guard);
}

const char *json_param_bytes(pTHX_ imp_sth_t *st, SV *ref, SV **holder, int *len)
{
    SV *text = coder_call(aTHX_ st->conn, "encode", ref);
    if (!text) {
        quor_guard_throw(aTHX_ &st->conn->guard);
        croak("Quord::Pg: no JSON encoder could be loaded");
    }
    STRLEN n;
    const char *p = quor_utf8_bytes(aTHX_ text, &n);
    if (!*holder)
        *holder = newSV(n + 1);
    sv_setpvn(*holder, p, n);
    *len = (int)n;
    return SvPVX(*holder);
}

/* A json or jsonb column's kind. */
static int json_pick(pTHX_ const imp_sth_t *, Oid oid, bool on)
{
    return !json_oid(oid) ? -1 : on ? (int)COL_JSON : (int)COL_TEXT;
}

/* Quord::Pg::st::_json(sth, on): whether the statement's json and jsonb
 * columns read as Perl data (on) or as text. */
XS_INTERNAL(XS_st__json)
{
    dXSARGS;
    if (items != 2)
        croak_xs_usage(cv, "sth, on");
    imp_sth_t *st = sth_of(aTHX_ ST(0));
    const bool on = SvTRUE(ST(1));
    st->json = rekind_columns(aTHX_ st, json_pick, on) && on;
    XSRETURN_YES;
}

void boot_json(pTHX)
{
    newXS("Quord::Pg::st::_json", XS_st__json, __FILE__);
}

} // namespace qpg
