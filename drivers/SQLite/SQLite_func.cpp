/*
 * SQLite_func.cpp - Perl code that SQLite calls: SQL functions, aggregates
 * and window functions, collations, the update, commit, rollback and WAL
 * hooks, the authorizer, the busy handler and a progress handler.
 *
 * SQLite calls these from inside its own frames (a step, a prepare, a
 * commit), so a Perl die must never unwind through it: every call goes
 * through call_perl(), under G_EVAL, and a die becomes what SQLite
 * understands instead: an error result for a function, an interrupted
 * statement whose error is thrown again once SQLite has returned (a
 * collation, which has no way to fail), a refusal (the authorizer, the
 * commit hook), or a warning (the hooks that cannot refuse anything).
 *
 * While Perl code runs inside such a call the connection is busy (the
 * kit's guard, through call_guarded): it refuses every call but
 * sqlite_interrupt with the kit's busy error, since SQLite forbids most
 * uses of a connection from inside its own callbacks, and a disconnect
 * waits until SQLite has returned.
 *
 * Ownership.  A function's or collation's record (perl_cb_t) belongs to
 * SQLite, which frees it through cb_destroy when the function is replaced
 * or removed or the connection closes.  The hooks' records belong to the
 * connection (conn_t::hooks) and go with callbacks_clear, after SQLite has
 * been told to forget them.
 */
#include "quord_sqlite.h"

#include <string.h>

namespace qsl {

/* ---- the busy guard ------------------------------------------------------ */

I32 call_guarded(pTHX_ conn_t *conn, conn_t *also, SV *code, I32 flags)
{
    /* The guard keeps a die to throw after the library call; here each
     * caller reports it its own way (an error result, a veto, a warning,
     * fail_statement), from ERRSV, so the kept copy goes unless it is an
     * earlier one of the same call. */
    const bool had_died = conn->guard.died;
    if (also)
        ++also->guard.in_perl;
    bool ok;
    const I32 n = quor_guard_call(aTHX_ &conn->guard, code, flags, &ok);
    if (also)
        --also->guard.in_perl;
    if (!had_died)
        quor_guard_release(aTHX_ &conn->guard);
    return n;
}

/* ---- callback records ---------------------------------------------------- */

enum hook_kind { HOOK_UPDATE, HOOK_COMMIT, HOOK_ROLLBACK, HOOK_WAL, HOOK_AUTHORIZER, HOOK_BUSY, HOOK_PROGRESS,
                 HOOK_KINDS };

struct perl_cb_t;

/* What a connection with Perl callbacks keeps (conn_t::hooks). */
struct callbacks_t {
    perl_cb_t *hook[HOOK_KINDS];
    /* Counted: the error scalars the connection's handles share.  A
     * callback's own calls on the connection (refused, or on another
     * connection of the same handle family) record their errors there,
     * which would make the statement that called the callback report
     * them as its own; so they are put back as they were after each
     * call (keep_error_state). */
    SV *err, *errstr, *state;
};

/* The code an aggregate is made of; a scalar function uses only CB_FUNC. */
enum { CB_FUNC = 0, CB_INIT = 0, CB_STEP, CB_FINAL, CB_VALUE, CB_INVERSE, CB_CODES };

struct perl_cb_t {
    PerlInterpreter *owner;   /* the interpreter whose code this is: no other may run it */
    conn_t          *conn;    /* not counted: SQLite frees the record before the connection goes */
    SV              *code[CB_CODES];   /* owned, or null */
};

static perl_cb_t *cb_new(pTHX_ conn_t *conn)
{
    perl_cb_t *cb;
    Newxz(cb, 1, perl_cb_t);
    cb->owner = (PerlInterpreter *)PERL_GET_THX;
    cb->conn = conn;
    return cb;
}

/* SQLite's destructor for a function's or collation's record.  Another
 * interpreter's values are never touched: a record that could only be
 * freed from a foreign thread is left (which the driver's per-thread
 * connections never bring about). */
static void cb_destroy(void *arg)
{
    perl_cb_t *cb = (perl_cb_t *)arg;
    if (!cb)
        return;
    if ((PerlInterpreter *)PERL_GET_THX == cb->owner) {
        dTHXa(cb->owner);
        for (SV *sv : cb->code)
            SvREFCNT_dec(sv);
    }
    Safefree(cb);
}

/* The owning interpreter when it is the one running, else null. */
static PerlInterpreter *cb_thx(const perl_cb_t *cb)
{
    PerlInterpreter *cur = (PerlInterpreter *)PERL_GET_THX;
    return cur == cb->owner ? cur : nullptr;
}

static const char foreign_thread[] = "Quord::SQLite: a Perl callback was called from another thread";

/* ---- calling Perl -------------------------------------------------------- */

/* Quord::SQLite::_settle(value): the value with its get-magic and
 * overloading run, as a plain scalar.  Called under G_EVAL, so Perl code
 * that reading a callback's result runs cannot unwind through SQLite. */
XS_INTERNAL(XS_settle)
{
    dXSARGS;
    if (items != 1)
        croak_xs_usage(cv, "value");
    SV *v = ST(0);
    /* A reference to a scalar stays one (a blob), to its settled bytes. */
    const bool ref = SvROK(v) && !SvOBJECT(SvRV(v)) && SvTYPE(SvRV(v)) <= SVt_PVMG;
    SV *out = newSVsv(settled(aTHX_ ref ? SvRV(v) : v));
    ST(0) = sv_2mortal(ref ? newRV_noinc(out) : out);
    XSRETURN(1);
}

/* Whether reading `sv` could run Perl code. */
static inline bool needs_settling(SV *sv)
{
    return SvGMAGICAL(sv) || (SvROK(sv) && (SvAMAGIC(sv) || SvGMAGICAL(SvRV(sv))));
}

/* Calls `code` with the arguments pushed since the caller's PUSHMARK, in
 * scalar context, under G_EVAL and the busy guard.  The result is valid
 * until the caller's FREETMPS; null when the code died, with ERRSV saying
 * why.  It is as the code returned it: read it through plain(). */
static SV *call_perl(pTHX_ conn_t *conn, SV *code, SV **sp)
{
    PUTBACK;
    /* The error state of the statement that called: what the callback's
     * own calls on the connection record there is theirs, not that
     * statement's, and is put back after. */
    callbacks_t *cbs = conn->hooks;
    SV *err = cbs ? cbs->err : nullptr;
    SV *saved[3] = {};
    const bool had_error = err && SvOK(err);
    if (had_error) {
        saved[0] = sv_mortalcopy(err);
        saved[1] = sv_mortalcopy(cbs->errstr);
        saved[2] = sv_mortalcopy(cbs->state);
    }
    const int n = call_guarded(aTHX_ conn, nullptr, code, G_SCALAR);
    SPAGAIN;
    SV *ret = n ? POPs : &PL_sv_undef;
    PUTBACK;
    const bool failed = SvTRUE(ERRSV);
    if (err && !had_error && SvOK(err) && !failed) {
        /* A call on this connection failed inside the callback (it was
         * refused: the connection is busy) and the callback went on.
         * Nested calls on a handle do not raise, so that failure would go
         * unseen: it counts as the callback's own die. */
        sv_setsv(ERRSV, cbs->errstr);
    }
    if (had_error) {
        sv_setsv(cbs->err, saved[0]);
        sv_setsv(cbs->errstr, saved[1]);
        sv_setsv(cbs->state, saved[2]);
    } else if (err && SvOK(err)) {
        sv_set_undef(cbs->err);
        sv_set_undef(cbs->errstr);
        sv_setpvs(cbs->state, "");
    }
    return SvTRUE(ERRSV) ? nullptr : ret;
}

/* A callback's result as a value that reading runs no Perl code: itself
 * when it is so already, else its settled copy (get-magic and overloading
 * run under G_EVAL and the guard); null when that died. */
static SV *plain(pTHX_ conn_t *conn, SV *ret)
{
    if (!ret || !needs_settling(ret))
        return ret;
    dSP;
    PUSHMARK(SP);
    XPUSHs(ret);
    return call_perl(aTHX_ conn, (SV *)get_cv("Quord::SQLite::_settle", GV_ADD), SP);
}

/* The text of what a callback died with (ERRSV), as UTF-8 in a mortal. */
static SV *died_with(pTHX_ conn_t *conn)
{
    SV *err = ERRSV;
    SV *text = sv_newmortal();
    if (needs_settling(err)) {
        /* An exception object: its string, under G_EVAL like any other call. */
        dSP;
        PUSHMARK(SP);
        XPUSHs(sv_2mortal(newSVsv(err)));
        PUTBACK;
        const int n = call_guarded(aTHX_ conn, nullptr, (SV *)get_cv("Quord::SQLite::_settle", GV_ADD), G_SCALAR);
        SPAGAIN;
        SV *s = n ? POPs : nullptr;
        PUTBACK;
        if (s && !SvTRUE(ERRSV))
            sv_setsv(text, s);
        else
            sv_setpvs(text, "died with an exception object that could not be read");
    } else
        sv_setsv_nomg(text, err);
    sv_utf8_upgrade_nomg(text);
    return text;
}

/* Warns that a hook died (the hooks that cannot refuse anything), under
 * G_EVAL: a __WARN__ handler that dies must not unwind through SQLite. */
static void report_death(pTHX_ conn_t *conn, const char *what)
{
    SV *msg = sv_2mortal(newSVpvf("Quord::SQLite %s died: %" SVf, what, SVfARG(died_with(aTHX_ conn))));
    dSP;
    PUSHMARK(SP);
    XPUSHs(msg);
    PUTBACK;
    call_guarded(aTHX_ conn, nullptr, (SV *)get_cv("Quord::SQLite::_warn", GV_ADD), G_DISCARD);
}

/* Stops the running statement because Perl code that cannot report an
 * error to SQLite died: the error is thrown again once SQLite has returned,
 * as a signal handler's is (conn_interrupted). */
static void fail_statement(pTHX_ conn_t *conn, SV *error)
{
    if (!conn->guard.died)
        conn->guard.died = newSVsv(error);
    conn->interrupted = true;
    if (conn->db)
        sqlite3_interrupt(conn->db);
}

/* ---- values -------------------------------------------------------------- */

static void push_args(pTHX_ SV **&sp, int argc, sqlite3_value **argv)
{
    EXTEND(SP, argc);
    for (int i = 0; i < argc; ++i)
        PUSHs(sv_2mortal(value_new(aTHX_ argv[i], false)));
}

/* A plain Perl value as a function's result, typed as binding would type
 * it: undef NULL, a string TEXT (characters, Latin-1 bytes upgraded), an
 * integer INTEGER (one beyond 64 bits as its text), a floating value REAL;
 * a reference to a scalar (already settled to its bytes by call_perl
 * when it needed that) a BLOB. */
static void set_result(pTHX_ sqlite3_context *ctx, SV *sv, bool blob = false)
{
    if (SvROK(sv) && !SvOBJECT(SvRV(sv)) && SvTYPE(SvRV(sv)) <= SVt_PVMG) {
        sv = SvRV(sv);
        blob = true;
    }
    if (!SvOK(sv)) {
        sqlite3_result_null(ctx);
        return;
    }
    STRLEN len;
    if (blob) {
        const char *p = SvPV_nomg(sv, len);
        if (SvUTF8(sv)) {
            SV *bytes = sv_2mortal(newSVpvn_utf8(p, len, TRUE));
            if (sv_utf8_downgrade(bytes, TRUE))
                p = SvPV_nomg(bytes, len);
        }
        sqlite3_result_blob64(ctx, p, len, SQLITE_TRANSIENT);
        return;
    }
    if (!SvPOK(sv) && SvIOK(sv) && !(SvIsUV(sv) && SvUVX(sv) > (UV)IV_MAX)) {
        sqlite3_result_int64(ctx, (sqlite3_int64)SvIVX(sv));
        return;
    }
    if (!SvPOK(sv) && !SvIOK(sv) && SvNOK(sv)) {
        sqlite3_result_double(ctx, SvNVX(sv));
        return;
    }
    const char *p = SvPV_nomg(sv, len);
    if (!SvUTF8(sv) && !is_utf8_invariant_string((const U8 *)p, len)) {
        SV *chars = sv_2mortal(newSVpvn(p, len));
        sv_utf8_upgrade_nomg(chars);
        p = SvPV_nomg(chars, len);
    }
    sqlite3_result_text64(ctx, p, len, SQLITE_TRANSIENT, SQLITE_UTF8);
}

static void result_died(pTHX_ sqlite3_context *ctx, conn_t *conn)
{
    SV *msg = died_with(aTHX_ conn);
    sqlite3_result_error(ctx, SvPVX(msg), (int)SvCUR(msg));
}

/* Whether the callback's code disconnected the handle (the kit defers
 * that while the connection is busy): the function then fails the
 * statement as interrupted, which conn_interrupted turns into the close
 * and 08003, rather than hand SQLite a result it may never check again. */
static bool closing(sqlite3_context *ctx, const conn_t *conn)
{
    if (!conn->guard.close_wanted)
        return false;
    sqlite3_result_error_code(ctx, SQLITE_INTERRUPT);
    return true;
}

/* ---- scalar functions ---------------------------------------------------- */

static void call_function(sqlite3_context *ctx, int argc, sqlite3_value **argv)
{
    perl_cb_t *cb = (perl_cb_t *)sqlite3_user_data(ctx);
    PerlInterpreter *my_perl = cb_thx(cb);
    if (!my_perl) {
        sqlite3_result_error(ctx, foreign_thread, -1);
        return;
    }
    dSP;
    ENTER;
    SAVETMPS;
    PUSHMARK(SP);
    push_args(aTHX_ sp, argc, argv);
    SV *ret = plain(aTHX_ cb->conn, call_perl(aTHX_ cb->conn, cb->code[CB_FUNC], SP));
    if (closing(ctx, cb->conn))
        ;
    else if (ret)
        set_result(aTHX_ ctx, ret);
    else
        result_died(aTHX_ ctx, cb->conn);
    FREETMPS;
    LEAVE;
}

/* ---- aggregates and window functions ------------------------------------
 *
 * Each group's state is one Perl scalar kept in SQLite's aggregate context:
 * made by init (undef without one), replaced by what step and inverse
 * return, read by value and final.  SQLite calls xFinal for every context
 * it made, an abandoned statement's included, so the state is freed there. */

struct agg_t {
    SV  *state;     /* owned once started */
    bool started;
    bool failed;    /* a call died: the statement fails, nothing more runs */
};

/* Calls one of the aggregate's codes with the state and `argc` values;
 * its plain result, or null with the error set on ctx. */
static SV *agg_call(pTHX_ sqlite3_context *ctx, perl_cb_t *cb, int which, agg_t *agg, int argc,
                    sqlite3_value **argv)
{
    dSP;
    PUSHMARK(SP);
    if (which != CB_INIT) {
        XPUSHs(agg->state);
        push_args(aTHX_ sp, argc, argv);
    }
    SV *ret = call_perl(aTHX_ cb->conn, cb->code[which], SP);
    if (!ret) {
        agg->failed = true;
        result_died(aTHX_ ctx, cb->conn);
    }
    return ret;
}

/* The group's state, begun with init on first use; null after a failure. */
static agg_t *agg_started(pTHX_ sqlite3_context *ctx, perl_cb_t *cb, agg_t *agg)
{
    if (agg->failed)
        return nullptr;
    if (!agg->started) {
        agg->started = true;
        agg->state = newSV(0);
        if (cb->code[CB_INIT]) {
            SV *init = agg_call(aTHX_ ctx, cb, CB_INIT, agg, 0, nullptr);
            if (!init)
                return nullptr;
            sv_setsv_nomg(agg->state, init);
        }
    }
    return agg;
}

/* The group's record, made on first use (so also for a group with no
 * rows, whose final runs init), and the interpreter to run its code in;
 * null with the error set on ctx from a foreign thread or without memory. */
static agg_t *agg_of(sqlite3_context *ctx, perl_cb_t *cb, PerlInterpreter **perl)
{
    if (!(*perl = cb_thx(cb))) {
        sqlite3_result_error(ctx, foreign_thread, -1);
        return nullptr;
    }
    agg_t *agg = (agg_t *)sqlite3_aggregate_context(ctx, sizeof(agg_t));
    if (!agg)
        sqlite3_result_error_nomem(ctx);
    return agg;
}

template <int which>
static void agg_step(sqlite3_context *ctx, int argc, sqlite3_value **argv)
{
    perl_cb_t *cb = (perl_cb_t *)sqlite3_user_data(ctx);
    PerlInterpreter *my_perl;
    agg_t *agg = agg_of(ctx, cb, &my_perl);
    if (!agg)
        return;
    ENTER;
    SAVETMPS;
    if (agg_started(aTHX_ ctx, cb, agg))
        if (SV *next = agg_call(aTHX_ ctx, cb, which, agg, argc, argv))
            sv_setsv_nomg(agg->state, next);
    closing(ctx, cb->conn);
    FREETMPS;
    LEAVE;
}

/* value (a window's current result) and final: the code's result, or the
 * state itself without one.  final also frees the state. */
template <bool final>
static void agg_result(sqlite3_context *ctx)
{
    perl_cb_t *cb = (perl_cb_t *)sqlite3_user_data(ctx);
    PerlInterpreter *my_perl;
    agg_t *agg = agg_of(ctx, cb, &my_perl);
    if (!agg)
        return;
    ENTER;
    SAVETMPS;
    if (agg_started(aTHX_ ctx, cb, agg)) {
        const int which = final ? CB_FINAL : CB_VALUE;
        SV *ret = cb->code[which] ? agg_call(aTHX_ ctx, cb, which, agg, 0, nullptr) : agg->state;
        if (ret)
            ret = plain(aTHX_ cb->conn, ret);
        if (closing(ctx, cb->conn))
            ;
        else if (ret)
            set_result(aTHX_ ctx, ret);
        else if (ret == nullptr && !agg->failed)
            result_died(aTHX_ ctx, cb->conn);
    }
    FREETMPS;
    LEAVE;
    if (final) {
        SvREFCNT_dec(agg->state);
        agg->state = nullptr;
    }
}

/* ---- registering ---------------------------------------------------------- */

/* usable_conn, for a connection about to have Perl callbacks: with the
 * record they need (callbacks_t). */
static conn_t *usable_conn_for_callbacks(pTHX_ imp_dbh_t *dbh)
{
    conn_t *conn = usable_conn(aTHX_ dbh);
    if (!conn)
        return nullptr;
    /* About to have Perl callbacks: see callbacks_t. */
    if (!conn->hooks)
        Newxz(conn->hooks, 1, callbacks_t);
    callbacks_t *cbs = conn->hooks;
    const quorh_com_t *com = &dbh->rec.com;
    if (!cbs->err && com->Err && SvROK(com->Err) && com->Errstr && SvROK(com->Errstr) && com->State
        && SvROK(com->State)) {
        cbs->err = SvREFCNT_inc_simple_NN(SvRV(com->Err));
        cbs->errstr = SvREFCNT_inc_simple_NN(SvRV(com->Errstr));
        cbs->state = SvREFCNT_inc_simple_NN(SvRV(com->State));
    }
    return conn;
}

/* A code reference given for a callback, or null for undef; dies on
 * anything else. */
static SV *code_arg(pTHX_ SV *sv, const char *what, bool copy = true)
{
    if (copy ? !SvOK(sv) : (SvGETMAGIC(sv), !SvOK(sv)))
        return nullptr;
    if (!SvROK(sv) || SvTYPE(SvRV(sv)) != SVt_PVCV)
        croak("Quord::SQLite: %s must be a code reference or undef", what);
    return copy ? newSVsv_nomg(sv) : nullptr;
}

/* Quord::SQLite::db::_create_function(dbh, name, nargs, deterministic,
 * func | undef, [step, final, value, inverse]): one sub makes a scalar
 * function; with more it is an aggregate (init in func's place), a window
 * function when value and inverse are given too; all undef removes the
 * name. */
XS_INTERNAL(XS_db__create_function)
{
    dXSARGS;
    if (items != 5 && items != 9)
        croak_xs_usage(cv, "dbh, name, nargs, deterministic, func [, step, final, value, inverse]");
    imp_dbh_t *dbh = dbh_of(aTHX_ ST(0));
    const char *name = SvPVutf8_nolen(ST(1));
    const IV nargs = SvIV(ST(2));
    if (nargs < -1 || nargs > 127)
        croak("Quord::SQLite: a function takes -1 (any number) to 127 arguments, not %" IVdf, nargs);
    const int flags = SQLITE_UTF8 | (SvTRUE(ST(3)) ? SQLITE_DETERMINISTIC : 0);
    for (int i = 4; i < items; ++i)
        (void)code_arg(aTHX_ ST(i), "a function's code", false);  /* every check before anything is owned */
    SV *code[CB_CODES] = {};
    for (int i = 0; i < items - 4; ++i)
        code[i] = code_arg(aTHX_ ST(4 + i), "a function's code");
    conn_t *conn = usable_conn_for_callbacks(aTHX_ dbh);
    const bool aggregate = items == 9 && code[CB_STEP];
    const bool window = aggregate && code[CB_VALUE] && code[CB_INVERSE];
    int rc;
    if (!conn) {
        rc = -1;
    } else if (!code[0] && !aggregate) {
        rc = sqlite3_create_function_v2(conn->db, name, (int)nargs, flags, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
    } else {
        perl_cb_t *cb = cb_new(aTHX_ conn);
        memcpy(cb->code, code, sizeof code);
        memset(code, 0, sizeof code);   /* the record owns them now, whatever SQLite says */
        if (window)
            rc = sqlite3_create_window_function(conn->db, name, (int)nargs, flags, cb, agg_step<CB_STEP>,
                                                agg_result<true>, agg_result<false>, agg_step<CB_INVERSE>,
                                                cb_destroy);
        else if (aggregate)
            rc = sqlite3_create_function_v2(conn->db, name, (int)nargs, flags, cb, nullptr, agg_step<CB_STEP>,
                                            agg_result<true>, cb_destroy);
        else
            rc = sqlite3_create_function_v2(conn->db, name, (int)nargs, flags, cb, call_function, nullptr,
                                            nullptr, cb_destroy);
    }
    for (SV *sv : code)
        SvREFCNT_dec(sv);
    if (rc > 0)
        record_sqlite_error(aTHX_ &dbh->rec.com, conn->db, rc);
    ST(0) = rc == SQLITE_OK ? &PL_sv_yes : &PL_sv_no;
    XSRETURN(1);
}

/* ---- collations ----------------------------------------------------------- */

static int collate(void *arg, int n1, const void *p1, int n2, const void *p2)
{
    perl_cb_t *cb = (perl_cb_t *)arg;
    PerlInterpreter *my_perl = cb_thx(cb);
    conn_t *conn = cb->conn;
    /* A foreign thread, or an earlier comparison of this statement failed:
     * the statement is being stopped, any answer will do. */
    if (!my_perl || conn->guard.died)
        return 0;
    dSP;
    ENTER;
    SAVETMPS;
    PUSHMARK(SP);
    EXTEND(SP, 2);
    PUSHs(sv_2mortal(quor_utf8_sv(aTHX_ (const char *)p1, n1)));
    PUSHs(sv_2mortal(quor_utf8_sv(aTHX_ (const char *)p2, n2)));
    int order = 0;
    SV *ret = plain(aTHX_ conn, call_perl(aTHX_ conn, cb->code[CB_FUNC], SP));
    if (!ret)
        fail_statement(aTHX_ conn, died_with(aTHX_ conn));
    else if (SvIOK(ret) || SvNOK(ret) || (SvPOK(ret) && looks_like_number(ret))) {
        const NV nv = SvNV_nomg(ret);
        order = nv < 0 ? -1 : nv > 0 ? 1 : 0;
    } else
        fail_statement(aTHX_ conn, sv_2mortal(newSVpvf("Quord::SQLite: collation returned %s, not a number",
                                                         SvOK(ret) ? "a string" : "undef")));
    FREETMPS;
    LEAVE;
    return order;
}

/* Quord::SQLite::db::_create_collation(dbh, name, cmp | undef) */
XS_INTERNAL(XS_db__create_collation)
{
    dXSARGS;
    if (items != 3)
        croak_xs_usage(cv, "dbh, name, cmp");
    imp_dbh_t *dbh = dbh_of(aTHX_ ST(0));
    const char *name = SvPVutf8_nolen(ST(1));
    (void)code_arg(aTHX_ ST(2), "a collation", false);
    SV *code = code_arg(aTHX_ ST(2), "a collation");
    conn_t *conn = usable_conn_for_callbacks(aTHX_ dbh);
    int rc = -1;
    if (conn && code) {
        perl_cb_t *cb = cb_new(aTHX_ conn);
        cb->code[CB_FUNC] = code;
        code = nullptr;
        rc = sqlite3_create_collation_v2(conn->db, name, SQLITE_UTF8, cb, collate, cb_destroy);
    } else if (conn)
        rc = sqlite3_create_collation_v2(conn->db, name, SQLITE_UTF8, nullptr, nullptr, nullptr);
    SvREFCNT_dec(code);
    if (rc > 0)
        record_sqlite_error(aTHX_ &dbh->rec.com, conn->db, rc);
    ST(0) = rc == SQLITE_OK ? &PL_sv_yes : &PL_sv_no;
    XSRETURN(1);
}

/* ---- hooks and handlers --------------------------------------------------- */

static const char *const hook_names[HOOK_KINDS] = {
    "update hook", "commit hook", "rollback hook", "WAL hook", "authorizer", "busy handler", "progress handler",
};


/* Calls a hook with `n` scalars; its plain result, or null after it died
 * (reported as a warning unless `quiet`). */
static SV *hook_call(pTHX_ perl_cb_t *cb, hook_kind kind, int n, SV **args, bool quiet = false)
{
    dSP;
    PUSHMARK(SP);
    EXTEND(SP, n);
    for (int i = 0; i < n; ++i)
        PUSHs(args[i]);
    SV *ret = plain(aTHX_ cb->conn, call_perl(aTHX_ cb->conn, cb->code[CB_FUNC], SP));
    if (!ret && !quiet)
        report_death(aTHX_ cb->conn, hook_names[kind]);
    return ret;
}

static SV *text_or_undef(pTHX_ const char *p)
{
    return p ? sv_2mortal(quor_utf8_sv(aTHX_ p, strlen(p))) : &PL_sv_undef;
}

static void update_hook(void *arg, int op, const char *db, const char *table, sqlite3_int64 rowid)
{
    perl_cb_t *cb = (perl_cb_t *)arg;
    PerlInterpreter *my_perl = cb_thx(cb);
    if (!my_perl)
        return;
    ENTER;
    SAVETMPS;
    SV *args[] = {
        sv_2mortal(newSVpv(op == SQLITE_INSERT ? "INSERT" : op == SQLITE_DELETE ? "DELETE" : "UPDATE", 0)),
        text_or_undef(aTHX_ db), text_or_undef(aTHX_ table), sv_2mortal(newSViv((IV)rowid)),
    };
    hook_call(aTHX_ cb, HOOK_UPDATE, 4, args);
    FREETMPS;
    LEAVE;
}

/* True vetoes the commit (SQLite rolls back); so does a hook that dies. */
static int commit_hook(void *arg)
{
    perl_cb_t *cb = (perl_cb_t *)arg;
    PerlInterpreter *my_perl = cb_thx(cb);
    if (!my_perl)
        return 1;
    ENTER;
    SAVETMPS;
    SV *ret = hook_call(aTHX_ cb, HOOK_COMMIT, 0, nullptr);
    const int veto = !ret || SvTRUE_nomg(ret);
    FREETMPS;
    LEAVE;
    return veto;
}

static void rollback_hook(void *arg)
{
    perl_cb_t *cb = (perl_cb_t *)arg;
    PerlInterpreter *my_perl = cb_thx(cb);
    if (!my_perl)
        return;
    ENTER;
    SAVETMPS;
    hook_call(aTHX_ cb, HOOK_ROLLBACK, 0, nullptr);
    FREETMPS;
    LEAVE;
}

static int wal_hook(void *arg, sqlite3 *, const char *db, int pages)
{
    perl_cb_t *cb = (perl_cb_t *)arg;
    PerlInterpreter *my_perl = cb_thx(cb);
    if (!my_perl)
        return SQLITE_OK;
    ENTER;
    SAVETMPS;
    SV *args[] = { text_or_undef(aTHX_ db), sv_2mortal(newSViv(pages)) };
    hook_call(aTHX_ cb, HOOK_WAL, 2, args);
    FREETMPS;
    LEAVE;
    return SQLITE_OK;
}

/* SQLITE_OK, SQLITE_DENY or SQLITE_IGNORE; anything else, and a die,
 * deny. */
static int authorizer(void *arg, int action, const char *a1, const char *a2, const char *db, const char *inner)
{
    perl_cb_t *cb = (perl_cb_t *)arg;
    PerlInterpreter *my_perl = cb_thx(cb);
    if (!my_perl)
        return SQLITE_DENY;
    ENTER;
    SAVETMPS;
    SV *args[] = { sv_2mortal(newSViv(action)), text_or_undef(aTHX_ a1), text_or_undef(aTHX_ a2),
                   text_or_undef(aTHX_ db), text_or_undef(aTHX_ inner) };
    SV *ret = hook_call(aTHX_ cb, HOOK_AUTHORIZER, 5, args);
    int answer = SQLITE_DENY;
    if (ret && (SvIOK(ret) || (SvPOK(ret) && looks_like_number(ret)))) {
        const IV v = SvIV_nomg(ret);
        if (v == SQLITE_OK || v == SQLITE_IGNORE)
            answer = (int)v;
    }
    FREETMPS;
    LEAVE;
    return answer;
}

/* True waits and tries again; false (or a die) gives up with SQLITE_BUSY. */
static int busy_handler(void *arg, int count)
{
    perl_cb_t *cb = (perl_cb_t *)arg;
    PerlInterpreter *my_perl = cb_thx(cb);
    if (!my_perl)
        return 0;
    ENTER;
    SAVETMPS;
    SV *args[] = { sv_2mortal(newSViv(count)) };
    SV *ret = hook_call(aTHX_ cb, HOOK_BUSY, 1, args);
    const int again = ret && SvTRUE_nomg(ret);
    FREETMPS;
    LEAVE;
    return again;
}

bool user_progress(pTHX_ conn_t *conn)
{
    perl_cb_t *cb = conn->hooks ? conn->hooks->hook[HOOK_PROGRESS] : nullptr;
    if (!cb || quor_guard_busy(&conn->guard) || cb->owner != (PerlInterpreter *)PERL_GET_THX)
        return false;
    ENTER;
    SAVETMPS;
    SV *ret = hook_call(aTHX_ cb, HOOK_PROGRESS, 0, nullptr, true);
    bool stop = false;
    if (!ret)
        fail_statement(aTHX_ conn, died_with(aTHX_ conn));
    else if (SvTRUE_nomg(ret))
        stop = conn->interrupted = true;
    FREETMPS;
    LEAVE;
    return stop;
}

/* Tells SQLite to call `cb` (or nothing) for `kind`. */
static void hook_install(conn_t *conn, hook_kind kind, perl_cb_t *cb)
{
    sqlite3 *db = conn->db;
    switch (kind) {
    case HOOK_UPDATE:     sqlite3_update_hook(db, cb ? update_hook : nullptr, cb); break;
    case HOOK_COMMIT:     sqlite3_commit_hook(db, cb ? commit_hook : nullptr, cb); break;
    case HOOK_ROLLBACK:   sqlite3_rollback_hook(db, cb ? rollback_hook : nullptr, cb); break;
    case HOOK_WAL:
        if (cb)
            sqlite3_wal_hook(db, wal_hook, cb);
        else
            sqlite3_wal_autocheckpoint(db, 1000);   /* SQLite's default, which the hook replaced */
        break;
    case HOOK_AUTHORIZER: sqlite3_set_authorizer(db, cb ? authorizer : nullptr, cb); break;
    case HOOK_BUSY:
        if (cb)
            sqlite3_busy_handler(db, busy_handler, cb);
        else
            sqlite3_busy_timeout(db, conn->busy_timeout);
        break;
    case HOOK_PROGRESS:   break;   /* the driver's own progress handler calls it (user_progress) */
    case HOOK_KINDS:      break;
    }
}

void callbacks_clear(pTHX_ conn_t *conn)
{
    callbacks_t *hooks = conn->hooks;
    if (!hooks)
        return;
    conn->hooks = nullptr;
    for (int k = 0; k < HOOK_KINDS; ++k)
        if (perl_cb_t *cb = hooks->hook[k]) {
            if (conn->db)
                hook_install(conn, (hook_kind)k, nullptr);
            cb_destroy(cb);
        }
    SvREFCNT_dec(hooks->err);
    SvREFCNT_dec(hooks->errstr);
    SvREFCNT_dec(hooks->state);
    Safefree(hooks);
}

/* Quord::SQLite::db::_set_hook(dbh, kind, code | undef): installs or
 * removes one hook; returns the code it replaced (undef for none). */
XS_INTERNAL(XS_db__set_hook)
{
    dXSARGS;
    if (items != 3)
        croak_xs_usage(cv, "dbh, kind, code");
    imp_dbh_t *dbh = dbh_of(aTHX_ ST(0));
    const IV kind = SvIV(ST(1));
    if (kind < 0 || kind >= HOOK_KINDS)
        croak("Quord::SQLite: no hook %" IVdf, kind);
    (void)code_arg(aTHX_ ST(2), hook_names[kind], false);
    SV *code = code_arg(aTHX_ ST(2), hook_names[kind]);
    conn_t *conn = usable_conn_for_callbacks(aTHX_ dbh);
    if (!conn) {
        SvREFCNT_dec(code);
        XSRETURN_NO;
    }
    perl_cb_t *old = conn->hooks->hook[kind];
    perl_cb_t *cb = nullptr;
    if (code) {
        cb = cb_new(aTHX_ conn);
        cb->code[CB_FUNC] = code;
    }
    conn->hooks->hook[kind] = cb;
    hook_install(conn, (hook_kind)kind, cb);
    SV *was = &PL_sv_undef;
    if (old) {
        was = sv_2mortal(old->code[CB_FUNC]);
        old->code[CB_FUNC] = nullptr;
        cb_destroy(old);
    }
    ST(0) = was;
    XSRETURN(1);
}

/* ---- constants ------------------------------------------------------------ */

#define QSL_CONST(name) { #name, name }
static const qsl_const_t constants[] = {
    QSL_CONST(SQLITE_OK), QSL_CONST(SQLITE_DENY), QSL_CONST(SQLITE_IGNORE),
    QSL_CONST(SQLITE_CREATE_INDEX), QSL_CONST(SQLITE_CREATE_TABLE), QSL_CONST(SQLITE_CREATE_TEMP_INDEX),
    QSL_CONST(SQLITE_CREATE_TEMP_TABLE), QSL_CONST(SQLITE_CREATE_TEMP_TRIGGER), QSL_CONST(SQLITE_CREATE_TEMP_VIEW),
    QSL_CONST(SQLITE_CREATE_TRIGGER), QSL_CONST(SQLITE_CREATE_VIEW), QSL_CONST(SQLITE_DELETE),
    QSL_CONST(SQLITE_DROP_INDEX), QSL_CONST(SQLITE_DROP_TABLE), QSL_CONST(SQLITE_DROP_TEMP_INDEX),
    QSL_CONST(SQLITE_DROP_TEMP_TABLE), QSL_CONST(SQLITE_DROP_TEMP_TRIGGER), QSL_CONST(SQLITE_DROP_TEMP_VIEW),
    QSL_CONST(SQLITE_DROP_TRIGGER), QSL_CONST(SQLITE_DROP_VIEW), QSL_CONST(SQLITE_INSERT),
    QSL_CONST(SQLITE_PRAGMA), QSL_CONST(SQLITE_READ), QSL_CONST(SQLITE_SELECT), QSL_CONST(SQLITE_TRANSACTION),
    QSL_CONST(SQLITE_UPDATE), QSL_CONST(SQLITE_ATTACH), QSL_CONST(SQLITE_DETACH), QSL_CONST(SQLITE_ALTER_TABLE),
    QSL_CONST(SQLITE_REINDEX), QSL_CONST(SQLITE_ANALYZE), QSL_CONST(SQLITE_CREATE_VTABLE),
    QSL_CONST(SQLITE_DROP_VTABLE), QSL_CONST(SQLITE_FUNCTION), QSL_CONST(SQLITE_SAVEPOINT),
    QSL_CONST(SQLITE_RECURSIVE),
};
#undef QSL_CONST

void boot_func(pTHX)
{
    static const quor_xsub_t subs[] = {
        { "Quord::SQLite::_settle",                XS_settle },
        { "Quord::SQLite::db::_create_function",   XS_db__create_function },
        { "Quord::SQLite::db::_create_collation",  XS_db__create_collation },
        { "Quord::SQLite::db::_set_hook",          XS_db__set_hook },
    };
    quor_define_xsubs(aTHX_ subs, __FILE__);
    define_constants(aTHX_ constants, sizeof constants / sizeof constants[0]);
}

void define_constants(pTHX_ const qsl_const_t *constants, size_t n)
{
    HV *stash = gv_stashpvs("Quord::SQLite", GV_ADD);
    for (size_t i = 0; i < n; ++i)
        newCONSTSUB(stash, constants[i].name, newSViv(constants[i].value));
}

} // namespace qsl
