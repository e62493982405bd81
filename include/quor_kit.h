/*
 * quor_kit.h - the driver kit's helpers: code compiled into every driver
 * that includes it, so that each one applies the same policy (errors
 * recorded one way, Active kept consistent, execute_array's attributes
 * read alike, statement words skipped alike, the busy guard) without
 * writing it again.  A fix here reaches a driver when it is rebuilt; the
 * interface version does not cover these helpers, only what they call.
 *
 * static inline functions over the records and slots of quor_abi.h;
 * safe to include inside extern "C" { }.  Drivers include quor_driver.h.
 */
#ifndef QUOR_KIT_H
#define QUOR_KIT_H

#include "quor_abi.h"

#include <string.h>
#include <strings.h>
#include "quor_placeholders.h"

/*
 * quorh_active_on / quorh_active_off: the only way Active changes, keeping
 * 0 <= parent->active_kids <= parent->kids.  The parent's count changes
 * before it is tested, so after the panic it stays changed and the flag
 * stays as it was.  During global destruction only the flag changes.
 */
static inline void quorh_active_on(pTHX_ quorh_com_t *com)
{
    quorh_com_t *parent = com->parent_com;
    if (!(com->flags & QUORCF_Active) && parent && PL_phase != PERL_PHASE_DESTRUCT) {
        if (++parent->active_kids > parent->kids)
            croak("panic: Quor active kids (%d) > kids (%d)",
                  (int)parent->active_kids, (int)parent->kids);
    }
    com->flags |= QUORCF_Active;
}

static inline void quorh_active_off(pTHX_ quorh_com_t *com)
{
    quorh_com_t *parent = com->parent_com;
    if ((com->flags & QUORCF_Active) && parent && PL_phase != PERL_PHASE_DESTRUCT) {
        --parent->active_kids;
        if (parent->active_kids > parent->kids || parent->active_kids < 0)
            croak("panic: Quor active kids (%d) < 0 or > kids (%d)",
                  (int)parent->active_kids, (int)parent->kids);
    }
    com->flags &= ~(U32)QUORCF_Active;
}

/*
 * quor_driver_start: the start-up sequence of every compiled driver.
 * Finds the state record through $Quor::_quorstate (perl warns if it had to
 * create the variable: Quor was not loaded) and has the module check the
 * interface version and record sizes this driver was built with.  Dies,
 * stopping the driver's boot, when Quor is not loaded or refuses the
 * driver; the message then names both versions and says to rebuild.
 */
static inline quorstate_t *quor_driver_start(pTHX_ const char *name)
{
    SV *addr = get_sv("Quor::_quorstate", GV_ADDWARN);
    quorstate_t *state = INT2PTR(quorstate_t *, SvIV(addr));
    if (!state)
        croak("Unable to get Quor state. Quor not loaded.");
    state->verify_build(aTHX_ name, QUOR_API_MAJOR, QUORSTATE_SIZE_AT(QUOR_DRIVER_MINOR),
                        QUOR_DRIVER_MINOR, QUOR_DR_SIZE, QUOR_DB_SIZE, QUOR_ST_SIZE, QUOR_FD_SIZE);
    return state;
}

/*
 * quorh_of_class: whether a record's implementor class is `name`, for a
 * driver that checks it is given a handle of its own before it reads its
 * fields.  Compares names: a stash is one interpreter's, so a stash
 * pointer kept in a driver's global from boot would be wrong in every
 * thread but one.  Lengths first, then the bytes: the name is a literal in
 * every caller, so its length folds and the compare is a few loads inline
 * rather than a call of strcmp on each method call.
 */
static inline bool quorh_of_class(const quorh_com_t *com, const char *name)
{
    HV *stash = com->imp_stash;
    const char *have = stash ? HvNAME_get(stash) : NULL;
    const size_t len = strlen(name);
    return have && (size_t)HvNAMELEN_get(stash) == len && memcmp(have, name, len) == 0;
}

/*
 * quorh_row_ref: what a driver's fetch returns for the field buffer array
 * `av` of this row.  One read-only reference per statement, kept in *slot
 * (a counted SV of the driver's block, which releases it when the
 * statement goes), is handed out for every row and made anew only when the
 * array itself changed; the caller gets it as a mortal.  Read-only because
 * every fetch hands out the same one: no caller may point it elsewhere.
 */
static inline SV *quorh_row_ref(pTHX_ SV **slot, AV *av)
{
    if (!*slot || !SvROK(*slot) || SvRV(*slot) != (SV *)av) {
        SV *old = *slot;
        *slot = newRV_inc((SV *)av);
        SvREADONLY_on(*slot);
        SvREFCNT_dec(old);
    }
    return sv_2mortal(SvREFCNT_inc_simple_NN(*slot));
}

/*
 * quorh_row_ref_release: lets go of the reference quorh_row_ref keeps in
 * *slot, as a statement's DESTROY does.
 */
static inline void quorh_row_ref_release(pTHX_ SV **slot)
{
    SV *rv = *slot;
    *slot = NULL;
    SvREFCNT_dec(rv);
}

/*
 * quor_forget_result: forgets a statement's result columns when the next
 * of several results comes (more_results): the row array, and with it the
 * columns bound to it; the reference quorh_row_ref keeps in *row_rv;
 * NUM_OF_FIELDS; and the column attributes kept in the inner hash, the
 * standard ones and the driver's own `own` (a null-terminated list, or
 * null), so that each is read afresh for the new result.
 */
static inline void quor_forget_result(pTHX_ quorh_stmt_t *stmt, SV **row_rv, const char *const *own)
{
    static const char *const standard[] = {
        "NUM_OF_FIELDS", "NAME", "TYPE", "PRECISION", "SCALE", "NULLABLE", "NAME_lc", "NAME_uc",
        "NAME_hash", "NAME_lc_hash", "NAME_uc_hash", "CleanName", NULL,
    };
    quorh_row_ref_release(aTHX_ row_rv);
    AV *fbav = stmt->fbav;
    stmt->fbav = NULL;
    stmt->row_count = -1;
    SvREFCNT_dec(fbav);
    stmt->NUM_OF_FIELDS = 0;
    const char *const *const lists[] = { standard, own };
    for (int l = 0; l < 2; ++l)
        for (const char *const *key = lists[l]; key && *key; ++key)
            (void)hv_delete(stmt->com.inner_hv, *key, (I32)strlen(*key), G_DISCARD);
}

/* quor_utf8_chars: whether `len` bytes of UTF-8 text are characters Perl
 * must be told of: not plain ASCII, and well formed (malformed text stays
 * bytes rather than become a broken string).  Always inline: a fetch asks
 * it of every text column of every row. */
__attribute__((always_inline))
static inline bool quor_utf8_chars(const char *p, STRLEN len)
{
    return !is_utf8_invariant_string((const U8 *)p, len) && is_utf8_string((const U8 *)p, len);
}

/*
 * quorh_set_error: writes an error into the handle's Err (`err`), Errstr
 * (`msg`, flagged as characters when it is well-formed UTF-8 and not
 * plain ASCII) and State (`state`, five characters), as a driver's one
 * error-recording function does before it traces.  A statement's entries
 * are its database handle's, so the error reads the same through both.
 * False, with nothing written, when the record has no error scalars (a
 * handle whose set-up failed): there is nowhere to record.
 */
static inline bool quorh_set_error(pTHX_ quorh_com_t *com, IV err, const char *state, const char *msg, STRLEN len)
{
    SV *errsv = com->Err && SvROK(com->Err) ? SvRV(com->Err) : NULL;
    SV *errstr = com->Errstr && SvROK(com->Errstr) ? SvRV(com->Errstr) : NULL;
    SV *statesv = com->State && SvROK(com->State) ? SvRV(com->State) : NULL;
    if (!errsv || !errstr || !statesv)
        return false;
    sv_setiv(errsv, err);
    sv_setpvn(errstr, msg, len);
    if (quor_utf8_chars(msg, len))
        SvUTF8_on(errstr);
    else
        SvUTF8_off(errstr);
    sv_setpv(statesv, state);
    return true;
}

/*
 * quorh_error_entry: the handle's error state as one entry of
 * execute_array's ArrayTupleStatus: a new reference to [err, errstr,
 * state], copies of the values, which later errors leave alone.
 */
static inline SV *quorh_error_entry(pTHX_ const quorh_com_t *com)
{
    AV *entry = newAV();
    SV *const fields[] = { com->Err, com->Errstr, com->State };
    for (int i = 0; i < 3; ++i)
        av_push(entry, fields[i] && SvROK(fields[i]) ? newSVsv(SvRV(fields[i])) : newSV(0));
    return newRV_noinc((SV *)entry);
}

/* ---- Perl values ---------------------------------------------------------- */

/*
 * quor_utf8_bytes: the bytes of `sv` as UTF-8, for a library that takes
 * UTF-8 text: the scalar's own buffer when it already is, else that of an
 * upgraded mortal copy.  Runs get-magic once.
 */
static inline const char *quor_utf8_bytes(pTHX_ SV *sv, STRLEN *len)
{
    const char *p = SvPV(sv, *len);
    if (SvUTF8(sv) || is_utf8_invariant_string((const U8 *)p, *len))
        return p;
    SV *copy = sv_2mortal(newSVpvn(p, *len));
    sv_utf8_upgrade_nomg(copy);
    return SvPV_nomg(copy, *len);
}

/*
 * quor_utf8_sv: UTF-8 text from a library as a new scalar (one count, the
 * caller's), flagged as characters as quor_utf8_chars says.
 */
static inline SV *quor_utf8_sv(pTHX_ const char *text, STRLEN len)
{
    SV *sv = newSVpvn(text, len);
    if (quor_utf8_chars(text, len))
        SvUTF8_on(sv);
    return sv;
}

/*
 * quor_carp: warns with `msg` as Carp::carp does, at the application's
 * line rather than inside the driver's Perl module.  Calls into Perl, so
 * only where Perl code may run; `msg` may be a mortal.
 */
static inline void quor_carp(pTHX_ SV *msg)
{
    dSP;
    ENTER;
    SAVETMPS;
    PUSHMARK(SP);
    XPUSHs(msg);
    PUTBACK;
    call_pv("Carp::carp", G_DISCARD);
    FREETMPS;
    LEAVE;
}

/*
 * quor_count_detail: the detail of a "wrong number of values" error, as
 * "called with 2 when 3 are needed" (`unit` "" or " columns" and the
 * like, after the given count).  A mortal's buffer.
 */
static inline const char *quor_count_detail(pTHX_ int given, int needed, const char *unit)
{
    return SvPVX(sv_2mortal(newSVpvf("called with %d%s when %d %s needed", given, unit, needed,
                                     needed == 1 ? "is" : "are")));
}

/*
 * quor_bind_type: the SQL type code bind_param's fourth argument gives: a
 * code, or a hash of attributes whose TYPE is the code; `none` when it
 * gives none (undef, or a hash without TYPE).  Dies on any other
 * reference.
 */
static inline IV quor_bind_type(pTHX_ quorstate_t *state, SV *attr, IV none)
{
    if (!SvOK(attr))
        return none;
    if (SvROK(attr) && SvTYPE(SvRV(attr)) == SVt_PVHV) {
        SV **t = hv_fetchs((HV *)SvRV(attr), "TYPE", 0);
        return t && SvOK(*t) ? SvIV(*t) : none;
    }
    if (SvROK(attr))
        croak("bind_param: type %s is neither an SQL type code nor a hash of attributes",
              state->neatsvpv(aTHX_ attr, 0));
    return SvIV(attr);
}

/*
 * quor_rows_answer: what execute and do answer once the statement ran:
 * "0E0" (true, and zero) for a result set or when no row changed, else
 * the rows it changed; written into the caller's pad target `targ`
 * (dXSTARG), so that no call makes a new scalar.
 */
static inline SV *quor_rows_answer(pTHX_ SV *targ, bool result_set, IV rows)
{
    if (result_set || rows == 0)
        sv_setpvs(targ, "0E0");
    else
        sv_setiv(targ, rows);
    return targ;
}

/* ---- the busy guard -------------------------------------------------------- */

/*
 * quor_guard_t: a connection's busy guard, a member of the driver's
 * connection record (zeroed with it).  While a driver is inside a library
 * call on a connection (a step, a wait on the socket, a COPY), Perl code
 * may still run there: signal handlers, callbacks the library makes into
 * the driver (SQL functions, collations, hooks), COPY's sources and sinks.
 * That code must not free or reuse the connection or its statements under
 * the library call, so the driver runs it through the guard:
 *   - quor_guard_signals runs pending signal handlers, and
 *     quor_guard_call calls a sub (a callback); both mark the connection
 *     busy for as long as the Perl code runs, and catch its die, kept in
 *     `died` to be thrown (quor_guard_throw) once the library call has
 *     returned and the driver's records are consistent again;
 *   - every method that would use the connection asks quor_guard_busy
 *     first and, while busy, fails with QUOR_GUARD_BUSY_MSG and
 *     QUOR_GUARD_BUSY_STATE: a query or fetch from a signal handler or
 *     callback on the connection it interrupts is refused, never queued
 *     and never waited for;
 *   - disconnect and the database handle's DESTROY, while busy, set
 *     `close_wanted` and leave the connection open: the driver stops the
 *     library call (an interrupt, a cancel) and closes the connection
 *     once it has returned, and the interrupted call fails as
 *     disconnected (08003);
 *   - cancelling (sqlite_interrupt, cancel) uses no more than the library
 *     allows from a signal handler, and stays allowed.
 * The guard holds no count on anything; `died` is owned and goes with
 * quor_guard_release when the connection record is freed.
 */
typedef struct {
    I32  in_perl;       /* Perl code running inside a library call on the connection */
    bool close_wanted;  /* disconnect or DESTROY asked meanwhile: carried out when the call returns */
    SV  *died;          /* owned, or null: what that code died with, thrown again later */
} quor_guard_t;

#define QUOR_GUARD_BUSY_MSG \
    "the connection is busy: this call came from Perl code (a signal handler or a callback) that runs " \
    "inside another call on the same connection"
#define QUOR_GUARD_BUSY_STATE "HY010"

/* quor_guard_busy: whether Perl code runs inside a library call on the
 * connection, which may then take no query, fetch or close. */
static inline bool quor_guard_busy(const quor_guard_t *g)
{
    return g->in_perl > 0;
}

/* quor_guard_keep_error: keeps what the Perl code just died with ($@),
 * the first one only: that is what the interrupted call throws.  A held
 * exit (quor_guard_throw) replaces an earlier die. */
static inline void quor_guard_keep_error(pTHX_ quor_guard_t *g)
{
    if (!SvTRUE(ERRSV) || (g->died && !sv_isa(ERRSV, "Quor::_exit")))
        return;
    SvREFCNT_dec(g->died);
    g->died = newSVsv(ERRSV);
}

/*
 * quor_guard_call: calls `code` (a sub, with the arguments the caller
 * pushed after its PUSHMARK) as call_sv does with `flags`, G_EVAL added,
 * while the connection is marked busy.  Returns call_sv's count; false
 * in *ok when the sub died, its error kept in `died`.
 */
static inline I32 quor_guard_call(pTHX_ quor_guard_t *g, SV *code, I32 flags, bool *ok)
{
    ++g->in_perl;
    const I32 count = call_sv(code, flags | G_EVAL);
    --g->in_perl;
    *ok = !SvTRUE(ERRSV);
    if (!*ok)
        quor_guard_keep_error(aTHX_ g);
    return count;
}

/*
 * quor_guard_signals: runs perl's pending signal handlers from inside a
 * library call, the connection marked busy meanwhile.  False when a
 * handler died (its error kept in `died`): the caller then stops the
 * library call, as the handler meant to.  Handlers that run while the
 * connection is already busy (a signal inside a callback) wait for the
 * next check.
 */
static inline bool quor_guard_signals(pTHX_ quor_guard_t *g)
{
    if (!PL_sig_pending || g->in_perl)
        return true;
    dSP;
    ENTER;
    SAVETMPS;
    PUSHMARK(SP);
    PUTBACK;
    bool ok;
    quor_guard_call(aTHX_ g, sv_2mortal(newSVpvs("Quor::_despatch_signals")), G_DISCARD | G_NOARGS, &ok);
    FREETMPS;
    LEAVE;
    return ok;
}

/*
 * quor_guard_event: raises event `type` on handle `h` (the handlers of
 * Quord::_::common::event, a1 and a2 as the state record's event slot
 * takes them) through quor_guard_call: a handler that dies has its error
 * kept for quor_guard_throw rather than unwind through the driver's
 * frames, and counts as a handler that answered false.  The first true
 * answer, or undef.
 */
static inline SV *quor_guard_event(pTHX_ quor_guard_t *g, SV *h, const char *type, SV *a1, SV *a2)
{
    dSP;
    PUSHMARK(SP);
    XPUSHs(h);
    XPUSHs(sv_2mortal(newSVpv(type, 0)));
    XPUSHs(a1 ? a1 : &PL_sv_undef);
    XPUSHs(a2 ? a2 : &PL_sv_undef);
    PUTBACK;
    bool ok;
    const I32 count = quor_guard_call(aTHX_ g, sv_2mortal(newSVpvs("Quord::_::common::event")), G_SCALAR, &ok);
    SPAGAIN;
    SV *result = count > 0 ? POPs : &PL_sv_undef;
    PUTBACK;
    return ok ? result : &PL_sv_undef;
}

/* quor_guard_throw: once the library call has returned and the driver's
 * records are consistent, throws what Perl code run inside it died with,
 * or carries out the exit a signal handler asked for there (the core held
 * it as a Quor::_exit object). */
static inline void quor_guard_throw(pTHX_ quor_guard_t *g)
{
    if (SV *error = g->in_perl ? NULL : g->died) {
        g->died = NULL;
        if (sv_isa(error, "Quor::_exit")) {
            const U32 status = (U32)SvUV(SvRV(error));
            SvREFCNT_dec(error);
            my_exit(status);
        }
        croak_sv(sv_2mortal(error));
    }
}

/* quor_guard_release: lets go of what the guard owns. */
static inline void quor_guard_release(pTHX_ quor_guard_t *g)
{
    SV *error = g->died;
    g->died = NULL;
    SvREFCNT_dec(error);
}

/* ---- execute_array -------------------------------------------------------- */

/* quor_array_opts: execute_array's attributes, or null when it has none. */
static inline HV *quor_array_opts(SV *attr)
{
    return SvROK(attr) && SvTYPE(SvRV(attr)) == SVt_PVHV ? (HV *)SvRV(attr) : NULL;
}

/* quor_tuples_fetched: whether the tuples come from ArrayTupleFetch,
 * which the base class's execute_array reads. */
static inline bool quor_tuples_fetched(pTHX_ HV *opts)
{
    return opts && hv_exists(opts, "ArrayTupleFetch", 15);
}

/* quor_tuple_status: the ArrayTupleStatus array, emptied for this call's
 * entries, or null when none was given. */
static inline AV *quor_tuple_status(pTHX_ HV *opts)
{
    SV **s = opts ? hv_fetchs(opts, "ArrayTupleStatus", 0) : NULL;
    if (!s || !SvROK(*s) || SvTYPE(SvRV(*s)) != SVt_PVAV)
        return NULL;
    av_clear((AV *)SvRV(*s));
    return (AV *)SvRV(*s);
}

/* quor_tuple_count: how many tuples `ncols` columns hold: as many as the
 * longest array among them; a column that is not an array gives its one
 * value to every tuple, and columns with no array give none. */
static inline SSize_t quor_tuple_count(pTHX_ SV **cols, int ncols)
{
    SSize_t tuples = 0;
    for (int c = 0; c < ncols; ++c)
        if (SvROK(cols[c]) && SvTYPE(SvRV(cols[c])) == SVt_PVAV && av_top_index((AV *)SvRV(cols[c])) + 1 > tuples)
            tuples = av_top_index((AV *)SvRV(cols[c])) + 1;
    return tuples;
}

/* quor_tuple_value: tuple t's value in column `col` (borrowed). */
static inline SV *quor_tuple_value(pTHX_ SV *col, SSize_t t)
{
    if (!SvROK(col) || SvTYPE(SvRV(col)) != SVt_PVAV)
        return col;
    SV **elem = av_fetch((AV *)SvRV(col), t, 0);
    return elem ? *elem : &PL_sv_undef;
}

/*
 * quor_call_base: hands the running XSUB's call, its arguments from `mark`
 * on, to the base class's method `name` (Quord::_::st::execute_array, say)
 * in context `flags`, for what a driver leaves to the base class.  The
 * caller has done PUTBACK; returns how many values the method left on the
 * stack, for XSRETURN.
 */
static inline I32 quor_call_base(pTHX_ const char *name, SV **mark, I32 flags)
{
    CV *base = get_cv(name, 0);
    if (!base)
        croak("Undefined subroutine &%s called", name);
    PUSHMARK(mark);
    return call_sv((SV *)base, flags);
}

/* ---- statement text ------------------------------------------------------- */

/* quor_sql_skip: past white space, semicolons and SQL comments, both the
 * kind that runs to the end of the line and the bracketed kind. */
static inline const char *quor_sql_skip(const char *p)
{
    for (;;) {
        while (*p == ';' || isSPACE(*p))
            ++p;
        if (p[0] == '-' && p[1] == '-') {
            while (*p && *p != '\n')
                ++p;
        } else if (p[0] == '/' && p[1] == '*') {
            const char *end = strstr(p + 2, "*/");
            p = end ? end + 2 : p + strlen(p);
        } else
            return p;
    }
}

/* quor_sql_word_is: whether the `n` letters at `p` are `word`, in any case. */
static inline bool quor_sql_word_is(const char *p, size_t n, const char *word)
{
    return strlen(word) == n && strncasecmp(p, word, n) == 0;
}

/* quor_sql_first_word: where a statement's first word begins, past what
 * quor_sql_skip passes over; *len its length in letters (0: none). */
static inline const char *quor_sql_first_word(const char *sql, size_t *len)
{
    const char *p = quor_sql_skip(sql);
    size_t n = 0;
    while (isALPHA(p[n]))
        ++n;
    *len = n;
    return p;
}

#endif /* QUOR_KIT_H */
