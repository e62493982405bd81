/*
 * quor_driver.h - everything a compiled Quor driver needs, and all it may use.
 *
 * A driver is a Perl extension built apart from Quor.  It includes this one
 * header, runs quor_driver_start() from its own boot function, and from then
 * on reaches the module only through the returned state record's slots:
 *
 *     static quorstate_t *quors;
 *     BOOT:  quors = quor_driver_start(aTHX_ "Quord::Mine");
 *     ...    quorh_com_t *com = quors->getcom(aTHX_ h);
 *
 * The records a driver's handle blocks begin with are in quorh_com.h, the
 * state record and its slot types in quorstate.h, the SQL type codes in
 * quor_sqltypes.h; all come with this file and are installed beside the
 * module (auto/Quor/).  Quor::Install tells a driver's Makefile.PL where.
 *
 * The driver contract (Quor::DriverGuide tells it at length):
 *   - a driver registers a table of operations (quor_ops.h) from its boot
 *     (quors->register_ops): its block sizes and the functions the
 *     dispatcher calls directly with the handle's record; what the table
 *     leaves out is found by name, as XSUBs or Perl subs of its classes;
 *   - each implementor class (Quord::Mine::dr, ::db, ::st) has as
 *     $imp_data_size the size of its handle block (the table sets it),
 *     at least its kind's record (quorh_drdb_t, quorh_stmt_t), or 0 for
 *     the module's default; the block starts with that record and the
 *     driver's fields follow;
 *   - each implementor class has a companion data class named by it and
 *     "_mem" (Quord::Mine::db_mem), into which the block's scalar is
 *     blessed; its DESTROY, inherited from Quord::_mem::common, lets the
 *     driver release its part.  The handle builders (Quor::_new_drh,
 *     _new_dbh, _new_sth) set that inheritance up when the driver has not;
 *   - the driver sets QUORCF_IMPSET once its part of the block is ready and
 *     clears it when it has released that part; the module never touches
 *     the driver's fields;
 *   - Active (quorh_active_on/off only) is on while the handle holds
 *     something to finish: a database handle while connected, a statement
 *     while it has rows to hand out;
 *   - a method that fails records the error on its handle before it
 *     returns (Err, Errstr, State; Quor::set_err from Perl) and returns
 *     false or an empty list; the dispatcher then warns or dies as the
 *     handle's PrintError and RaiseError ask.  A method that succeeds leaves
 *     the error state alone: the dispatcher clears it before each call;
 *   - a statement's fetch sets NUM_OF_FIELDS before the first row and fills
 *     the array get_fbav returns, one call per row.
 *
 * Processes and threads: what the core guarantees, so that a driver needs
 * no checks of its own (no getpid, no thread ids):
 *   - A database or statement handle belongs to the process that made it.
 *     In a forked child the core never calls the driver for it: not its
 *     DESTROY (so nothing is rolled back, closed, finalized or sent on the
 *     parent's connection when the child drops or exits), and no method,
 *     which dies in the dispatcher instead ("made in process N").  The one
 *     exception: when the application sets UseAfterFork on the handle or
 *     an ancestor, the child's method calls do reach the driver; its
 *     DESTROY still never does there.  A driver handle holds no connection:
 *     it becomes the child's at its first use, so the child connects anew.
 *   - A handle copied into a new thread's interpreter is inert there: no
 *     method and no DESTROY ever reaches the driver for the copy, whose
 *     driver fields are raw copies of the parent's and are never to be
 *     read.  The core gives the copy's common record scalars of its own.
 *   - So a driver's DESTROY, and every method it implements, runs only in
 *     the process and interpreter that made the handle (or, under
 *     UseAfterFork, in a child that chose to share the connection).
 *   - What a driver keeps in globals must be process-wide and hold no perl
 *     value: the state record's address is fine (one per process); a stash,
 *     SV or cached handle is one interpreter's.  Compare classes with
 *     quorh_of_class, and forget a cached driver handle in CLONE
 *     (sub CLONE { undef $drh }), so that each thread makes its own.
 *
 * Beyond the contract, the kit: what every compiled driver would otherwise
 * write for itself, each in one place below.  Helpers for records, errors,
 * Perl values, execute_array's attributes and statement text; and, for a
 * C++ driver, its boot (quor_declare_sizes, quor_define_xsubs), the checked
 * way from a handle to the driver's block (quorh_block_of), and the
 * methods every driver has as XSUBs made from the driver's own functions
 * (quor_define_db_methods, quor_define_st_methods: fetch and its kin,
 * rows, execute_array, FETCH, STORE, disconnect, DESTROY).
 */
#ifndef QUOR_DRIVER_H
#define QUOR_DRIVER_H

#ifndef PERL_REVISION
#  ifndef PERL_NO_GET_CONTEXT
#    define PERL_NO_GET_CONTEXT
#  endif
#  include "EXTERN.h"
#  include "perl.h"
#  include "XSUB.h"
#endif

#include <string.h>
#include <strings.h>

#include "quorh_com.h"
#include "quorstate.h"
#include "quor_ops.h"
#include "quor_sqltypes.h"

/*
 * QUOR_DRIVER_MINOR: the minor version of the interface this driver needs,
 * these headers' own unless defined before this file is included.  A
 * driver that should also run on older Quors of the same major version
 * defines it to the oldest minor version it supports, and asks
 * QUOR_HAS_SLOT(quors, slot) before calling any slot newer than that.
 */
#ifndef QUOR_DRIVER_MINOR
#  define QUOR_DRIVER_MINOR QUOR_API_MINOR
#endif
#if QUOR_DRIVER_MINOR < 0 || QUOR_DRIVER_MINOR > QUOR_API_MINOR
#  error "QUOR_DRIVER_MINOR must be a minor version these headers know"
#endif

/* The sizes this driver was compiled with, in verify_build's order. */
#define QUOR_DR_SIZE ((int)sizeof(quorh_drdb_t))
#define QUOR_DB_SIZE ((int)sizeof(quorh_drdb_t))
#define QUOR_ST_SIZE ((int)sizeof(quorh_stmt_t))
#define QUOR_FD_SIZE ((int)sizeof(quorh_fd_t))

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
 * the first one only: that is what the interrupted call throws. */
static inline void quor_guard_keep_error(pTHX_ quor_guard_t *g)
{
    if (SvTRUE(ERRSV) && !g->died)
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
 * records are consistent, throws what Perl code run inside it died with. */
static inline void quor_guard_throw(pTHX_ quor_guard_t *g)
{
    if (SV *error = g->in_perl ? NULL : g->died) {
        g->died = NULL;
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

#ifdef __cplusplus

/* ---- boot ----------------------------------------------------------------- */

/*
 * quor_declare_sizes: publishes the block size of the driver's three
 * implementor classes from its boot, for the core to size each handle's
 * block by:
 *     quor_declare_sizes(aTHX_ "Quord::Mine", sizeof(imp_drh_t), sizeof(imp_dbh_t), sizeof(imp_sth_t));
 * sets $Quord::Mine::dr::imp_data_size and the db and st ones.  Read-only:
 * the sizes are this build's, and a block made to any other size would
 * have the driver read and write past its end.
 */
static inline void quor_declare_sizes(pTHX_ const char *driver, size_t dr, size_t db, size_t st)
{
    const struct { const char *kind; size_t size; } blocks[] = { { "dr", dr }, { "db", db }, { "st", st } };
    for (const auto &b : blocks) {
        SV *sv = get_sv(SvPVX(sv_2mortal(newSVpvf("%s::%s::imp_data_size", driver, b.kind))), GV_ADD | GV_ADDMULTI);
        SvREADONLY_off(sv);
        sv_setiv(sv, (IV)b.size);
        SvREADONLY_on(sv);
    }
}

/*
 * quor_declare_array_values: from the boot of a driver that gives array
 * references bound as values a meaning of its own (an engine's array
 * type).  The dispatcher then hands such a value to the driver's db and
 * st methods instead of refusing it: an unblessed array reference, copied
 * and settled (nested arrays too; every element a plain scalar, undef or
 * another such array), so that reading it runs no Perl code.  Any other
 * reference is still refused.  Sets $Quord::Mine::db::array_values and
 * the st one, read-only.
 */
static inline void quor_declare_array_values(pTHX_ const char *driver)
{
    const char *const kinds[] = { "db", "st" };
    for (const char *kind : kinds) {
        SV *sv = get_sv(SvPVX(sv_2mortal(newSVpvf("%s::%s::array_values", driver, kind))), GV_ADD | GV_ADDMULTI);
        SvREADONLY_off(sv);
        sv_setiv(sv, 1);
        SvREADONLY_on(sv);
    }
}

/*
 * quor_xsub_t, quor_define_xsubs: a file's XSUBs as one table, registered
 * from the driver's boot:
 *     static const quor_xsub_t subs[] = { { "Quord::Mine::st::finish", XS_st_finish }, ... };
 *     quor_define_xsubs(aTHX_ subs, __FILE__);
 */
struct quor_xsub_t {
    const char *name;   /* the sub's full name */
    XSUBADDR_t  impl;
};

template <size_t N>
static inline void quor_define_xsubs(pTHX_ const quor_xsub_t (&subs)[N], const char *file)
{
    for (const quor_xsub_t &s : subs)
        newXS(s.name, s.impl, file);
}

/* ---- a driver's blocks ---------------------------------------------------- */

/*
 * quorh_of_kind: whether `com` is a record of kind `type` (QUORT_DB...)
 * whose implementor class is `imp_class`: a block this driver laid out.
 */
static inline bool quorh_of_kind(const quorh_com_t *com, const char *imp_class, int type)
{
    return com && com->type == type && quorh_of_class(com, imp_class);
}

/*
 * quorh_check_block: dies unless the block that holds `com` has `size`
 * bytes.  The core sizes a block from its class's imp_data_size, which
 * Perl code can replace (quor_declare_sizes makes it read-only, but a glob
 * assignment puts another variable in its place).
 */
__attribute__((noinline, cold))
static inline void quorh_check_block(pTHX_ const quorh_com_t *com, size_t size, const char *imp_class)
{
    HV *hv = com->inner_hv;
    const int driver_len = (int)(strrchr(imp_class, ':') - imp_class) - 1;     /* "Quord::Mine" */
    for (MAGIC *mg = hv && SvMAGICAL(hv) ? SvMAGIC(hv) : NULL; mg; mg = mg->mg_moremagic) {
        SV *block = mg->mg_obj;
        if (mg->mg_type != PERL_MAGIC_ext || !block || !SvPOK(block) || SvPVX(block) != (const char *)com)
            continue;
        if (SvCUR(block) >= size)
            return;
        croak("%.*s: a handle's block has %lu bytes where this build needs %lu (was imp_data_size replaced?)",
              driver_len, imp_class, (unsigned long)SvCUR(block), (unsigned long)size);
    }
    croak("%.*s: a handle without its block", driver_len, imp_class);
}

/* quorh_not_ours: the refusal of quorh_block_of; out of line, as the
 * checks before it run on every method call (every fetch among them). */
__attribute__((noinline, cold, noreturn))
static inline void quorh_not_ours(pTHX_ SV *h, const char *imp_class, int type)
{
    static const char *const kinds[] = { "", "driver", "database", "statement" };
    croak("%s is not a %.*s %s handle", SvPV_nolen(h), (int)(strrchr(imp_class, ':') - imp_class) - 1,
          imp_class, kinds[type < QUORT_DR || type > QUORT_ST ? 0 : type]);
}

/*
 * quorh_block_of: the block of handle `h` given to one of a driver's
 * methods, as the driver's own struct Imp, whose first member is the
 * record of kind `type`:
 *     imp_sth_t *st = quorh_block_of<imp_sth_t>(aTHX_ quors, h, "Quord::Mine::st", QUORT_ST);
 * Dispatched calls bring only handles of the driver's classes, but a
 * direct call of its function may bring any other, whose block has
 * another layout: the class (by name: a stash is one interpreter's) and
 * the kind are checked, and so is the block's size until the driver has
 * set its part up (QUORCF_IMPSET), which only a block found large enough
 * gets.  Dies with the reason ("... is not a Quord::Mine statement
 * handle").
 */
template <typename Imp>
static inline Imp *quorh_block_of(pTHX_ quorstate_t *state, SV *h, const char *imp_class, int type)
{
    quorh_com_t *com = state->getcom(aTHX_ h);
    if (!quorh_of_kind(com, imp_class, type))
        quorh_not_ours(aTHX_ h, imp_class, type);
    if (!(com->flags & QUORCF_IMPSET))
        quorh_check_block(aTHX_ com, sizeof(Imp), imp_class);
    return (Imp *)com;
}

/*
 * quor_list_push, quor_list_remove: a block on a doubly linked list of
 * the driver's own (a connection's live statements, say), through its
 * `prev` and `next` members; `head` is the list's first.  Nothing is
 * allocated: the links live in the blocks.
 */
template <typename T>
static inline void quor_list_push(T *&head, T *item)
{
    item->prev = nullptr;
    item->next = head;
    if (head)
        head->prev = item;
    head = item;
}

template <typename T>
static inline void quor_list_remove(T *&head, T *item)
{
    if (item->prev)
        item->prev->next = item->next;
    else
        head = item->next;
    if (item->next)
        item->next->prev = item->prev;
    item->prev = item->next = nullptr;
}

/* ---- methods every compiled driver has ------------------------------------ */

/*
 * XSUBs to register as a driver's methods (quor_define_xsubs), made from
 * the driver's block type and functions.  Each is instantiated in the
 * driver's own file, where those functions are visible, and compiles to
 * the code the same XSUB written out would: fetch is a hot path.
 *
 * The functions a driver gives:
 *   Imp *imp_of(pTHX_ SV *h)     its block of a handle given to a method
 *                                (quorh_block_of); dies on any other
 *   int next_row(pTHX_ Sth *st)  moves to the next row: 1 there is one, 0
 *                                at the end (the statement then inactive),
 *                                -1 with the error recorded
 *   AV *fill_fbav(pTHX_ Sth *st) that row into the array get_fbav returns
 *                                (which counts it); returns the array
 *   void release(pTHX_ Imp *imp) lets go of everything the driver's part
 *                                of the block holds
 *   SV *fetch(pTHX_ Imp *imp, const char *key)
 *                                an attribute the driver answers itself
 *                                (a mortal or an immortal), or null for
 *                                the base class's
 *   bool store(pTHX_ Imp *imp, SV *h, const char *key, SV *value)
 *                                stores an attribute the driver keeps
 *                                itself; false to leave it to the base
 *                                class.  STORE keeps the error state out
 *                                of the dispatcher's hands: a failure
 *                                that must not pass silently dies
 *   bool close(pTHX_ Dbh *dbh)   disconnect's work: ends the connection;
 *                                false, with the error recorded, when it
 *                                cannot be ended now
 *   SSize_t run_tuples(pTHX_ Sth *st, I32 ax, int ncols, AV *status)
 *                                execute_array's work: runs the tuples of
 *                                the ncols columns ST(2)... (each an array,
 *                                or one value for every tuple; read afresh
 *                                through ST(), as a value's magic may move
 *                                the stack), pushes an entry per tuple on
 *                                status when given (the rows, or
 *                                quorh_error_entry); returns the number of
 *                                tuples, or -1 when any failed or none
 *                                could run, with the error recorded
 * and the members of its statement block these read:
 *   SV *row_rv                   the reference quorh_row_ref keeps
 *   IV rows                      rows the last execute changed; -1 for a
 *                                result set, and before any execute
 *   bool executed                executed since prepare
 *   IV fetched                   rows handed out since the last execute
 */

/* fetch (and fetchrow_arrayref): the next row as the statement's one
 * read-only reference to its field buffer array; undef at the end or on an
 * error. */
template <typename Sth, Sth *(*imp_of)(pTHX_ SV *), int (*next_row)(pTHX_ Sth *), AV *(*fill_fbav)(pTHX_ Sth *)>
static void quor_xs_fetch(pTHX_ CV *cv)
{
    dXSARGS;
    if (items != 1)
        croak_xs_usage(cv, "sth");
    Sth *st = imp_of(aTHX_ ST(0));
    if (next_row(aTHX_ st) <= 0)
        XSRETURN_UNDEF;
    AV *av = fill_fbav(aTHX_ st);
    ST(0) = quorh_row_ref(aTHX_ &st->row_rv, av);
    XSRETURN(1);
}

/* fetchrow_array (and fetchrow): the next row as copies of the field
 * buffer array's scalars, as the core's version returns them, without a
 * second dispatched call; the empty list at the end or on an error.
 * Copies: the array's own scalars are the statement's, and the
 * application's bound variables, which a loop writing to `$_` over the
 * list would change. */
template <typename Sth, Sth *(*imp_of)(pTHX_ SV *), int (*next_row)(pTHX_ Sth *), AV *(*fill_fbav)(pTHX_ Sth *)>
static void quor_xs_fetchrow_array(pTHX_ CV *cv)
{
    dXSARGS;
    if (items != 1)
        croak_xs_usage(cv, "sth");
    Sth *st = imp_of(aTHX_ ST(0));
    if (next_row(aTHX_ st) <= 0)
        XSRETURN_EMPTY;
    AV *av = fill_fbav(aTHX_ st);
    const SSize_t n = AvFILLp(av) + 1;
    EXTEND(SP, n);
    SV **ary = AvARRAY(av);
    for (SSize_t i = 0; i < n; ++i)
        ST(i) = sv_mortalcopy_flags(ary[i], SV_DO_COW_SVSETSV);
    XSRETURN(n);
}

/* rows: the rows the last execute changed; for a result set, the rows
 * fetched since; -1 before any execute. */
template <typename Sth, Sth *(*imp_of)(pTHX_ SV *)>
static void quor_xs_rows(pTHX_ CV *cv)
{
    dXSARGS;
    if (items != 1)
        croak_xs_usage(cv, "sth");
    const Sth *st = imp_of(aTHX_ ST(0));
    const IV rows = st->rows >= 0 ? st->rows : st->executed ? st->fetched : -1;
    ST(0) = sv_2mortal(newSViv(rows));
    XSRETURN(1);
}

/* execute_array(sth, attr, columns...): tuples from ArrayTupleFetch go to
 * the base class's method, which fetches and executes them one by one;
 * otherwise the driver's run_tuples runs them all.  The answer is the
 * number of tuples ("0E0" for none), or undef when any failed. */
template <typename Sth, SSize_t (*run_tuples)(pTHX_ Sth *, I32, int, AV *)>
static inline I32 quor_execute_array_run(pTHX_ Sth *st, I32 ax, I32 items)
{
    HV *opts = quor_array_opts(ST(1));
    /* Tuples fetched, or the arrays bind_param_array bound: the base
     * class's execute_for_fetch reads them. */
    if (quor_tuples_fetched(aTHX_ opts)
        || (items == 2 && SvTYPE(SvRV(ST(0))) == SVt_PVHV && hv_exists((HV *)SvRV(ST(0)), "ParamArrays", 11)))
        return QUOR_OP_SKIP;
    AV *status = quor_tuple_status(aTHX_ opts);
    const SSize_t tuples = run_tuples(aTHX_ st, ax, (int)items - 2, status);
    ST(0) = tuples < 0 ? &PL_sv_undef : sv_2mortal(tuples ? newSViv((IV)tuples) : newSVpvs("0E0"));
    return 1;
}

template <typename Sth, Sth *(*imp_of)(pTHX_ SV *), SSize_t (*run_tuples)(pTHX_ Sth *, I32, int, AV *)>
static void quor_xs_execute_array(pTHX_ CV *cv)
{
    dXSARGS;
    if (items < 2)
        croak_xs_usage(cv, "sth, attr, ...");
    /* First, so that anything but one of this driver's statements is
     * refused before its hash is looked into. */
    Sth *st = imp_of(aTHX_ ST(0));
    const I32 count = quor_execute_array_run<Sth, run_tuples>(aTHX_ st, ax, items);
    if (count == QUOR_OP_SKIP) {
        PUTBACK;
        XSRETURN(quor_call_base(aTHX_ "Quord::_::st::execute_array", MARK, G_SCALAR));
    }
    XSRETURN(count);
}

/* The same as the execute_array of a table of operations (quor_ops.h):
 *     .execute_array = quor_op_execute_array<imp_sth_t, run_tuples>,
 * QUOR_OP_SKIP hands the tuples the base class reads to its method. */
template <typename Sth, SSize_t (*run_tuples)(pTHX_ Sth *, I32, int, AV *)>
static I32 quor_op_execute_array(pTHX_ quorh_com_t *com, SSize_t ax, I32 items, U8)
{
    return quor_execute_array_run<Sth, run_tuples>(aTHX_ (Sth *)com, (I32)ax, items);
}

/* FETCH(h, key) and STORE(h, key, value): the driver's own attributes
 * first, the rest from the base class (the state record's fetch_attr and
 * store_attr).  `state` is the address of the driver's pointer to the
 * state record.  STORE answers whether the attribute was stored; a key
 * with the driver's prefix that its store did not take is one it does not
 * have, or may not change, and dies.  The prefix is the XSUB's own data
 * (quor_define_db_methods sets it). */
template <typename Imp, Imp *(*imp_of)(pTHX_ SV *), SV *(*fetch)(pTHX_ Imp *, const char *), quorstate_t **state>
static void quor_xs_FETCH(pTHX_ CV *cv)
{
    dXSARGS;
    if (items != 2)
        croak_xs_usage(cv, "h, key");
    SV *value = fetch(aTHX_ imp_of(aTHX_ ST(0)), SvPV_nolen(ST(1)));
    ST(0) = value ? value : (*state)->fetch_attr(aTHX_ ST(0), ST(1), 0);
    XSRETURN(1);
}

template <typename Imp, Imp *(*imp_of)(pTHX_ SV *), bool (*store)(pTHX_ Imp *, SV *, const char *, SV *),
          quorstate_t **state>
static void quor_xs_STORE(pTHX_ CV *cv)
{
    dXSARGS;
    if (items != 3)
        croak_xs_usage(cv, "h, key, value");
    SV *h = ST(0);
    const char *key = SvPV_nolen(ST(1));
    const char *prefix = (const char *)XSANY.any_ptr;
    bool stored = store(aTHX_ imp_of(aTHX_ h), h, key, ST(2));
    if (!stored && prefix && strncmp(key, prefix, strlen(prefix)) == 0)
        croak("Can't set %s->{%s}: unrecognised or read-only attribute", SvPV_nolen(h), key);
    if (!stored)
        stored = (*state)->store_attr(aTHX_ h, ST(1), 0, ST(2));
    ST(0) = stored ? &PL_sv_yes : &PL_sv_no;
    XSRETURN(1);
}

/* disconnect: a database handle is Active while connected, so the handle
 * goes inactive once the driver's close has ended the connection. */
template <typename Dbh, Dbh *(*imp_of)(pTHX_ SV *), bool (*close)(pTHX_ Dbh *)>
static void quor_xs_disconnect(pTHX_ CV *cv)
{
    dXSARGS;
    if (items != 1)
        croak_xs_usage(cv, "dbh");
    Dbh *dbh = imp_of(aTHX_ ST(0));
    if (!close(aTHX_ dbh)) {
        ST(0) = &PL_sv_no;
        XSRETURN(1);
    }
    quorh_active_off(aTHX_ (quorh_com_t *)dbh);
    ST(0) = &PL_sv_yes;
    XSRETURN(1);
}

/* DESTROY: the driver's part is released once (QUORCF_IMPSET goes first,
 * so that nothing the release runs can reach it twice), and the handle
 * goes inactive. */
template <typename Imp, Imp *(*imp_of)(pTHX_ SV *), void (*release)(pTHX_ Imp *)>
static void quor_xs_DESTROY(pTHX_ CV *cv)
{
    dXSARGS;
    if (items != 1)
        croak_xs_usage(cv, "h");
    Imp *imp = imp_of(aTHX_ ST(0));
    quorh_com_t *com = (quorh_com_t *)imp;
    if (com->flags & QUORCF_IMPSET) {
        com->flags &= ~(U32)QUORCF_IMPSET;
        release(aTHX_ imp);
    }
    quorh_active_off(aTHX_ com);
    XSRETURN_EMPTY;
}

/*
 * quor_define_db_methods: registers a database class's FETCH, STORE,
 * disconnect and DESTROY, over the driver's db_fetch, db_store, db_close
 * and release; `prefix` begins the attributes the driver keeps itself
 * ("mine_"):
 *     quor_define_db_methods<imp_dbh_t, dbh_of, db_fetch, db_store, db_close, db_release, &quors>(
 *         aTHX_ "Quord::Mine::db", "mine_", __FILE__);
 * `prefix` must be a static string: the STORE XSUB keeps it.
 */
template <typename Dbh, Dbh *(*imp_of)(pTHX_ SV *), SV *(*fetch)(pTHX_ Dbh *, const char *),
          bool (*store)(pTHX_ Dbh *, SV *, const char *, SV *), bool (*close)(pTHX_ Dbh *),
          void (*release)(pTHX_ Dbh *), quorstate_t **state>
static inline void quor_define_db_methods(pTHX_ const char *imp_class, const char *prefix, const char *file)
{
    const struct { const char *method; XSUBADDR_t impl; } methods[] = {
        { "FETCH", quor_xs_FETCH<Dbh, imp_of, fetch, state> },
        { "STORE", quor_xs_STORE<Dbh, imp_of, store, state> },
        { "disconnect", quor_xs_disconnect<Dbh, imp_of, close> },
        { "DESTROY", quor_xs_DESTROY<Dbh, imp_of, release> },
    };
    for (const auto &m : methods) {
        CV *cv = newXS(SvPVX(sv_2mortal(newSVpvf("%s::%s", imp_class, m.method))), m.impl, file);
        CvXSUBANY(cv).any_ptr = (void *)prefix;
    }
}

/*
 * quor_define_st_methods: registers a statement class's fetch and
 * fetchrow_arrayref (one XSUB), fetchrow_array and fetchrow (another),
 * rows, execute_array and DESTROY, over the driver's next_row, fill_fbav,
 * run_tuples and release:
 *     quor_define_st_methods<imp_sth_t, sth_of, next_row, fill_fbav, run_tuples, st_release>(
 *         aTHX_ "Quord::Mine::st", __FILE__);
 */
template <typename Sth, Sth *(*imp_of)(pTHX_ SV *), int (*next_row)(pTHX_ Sth *), AV *(*fill_fbav)(pTHX_ Sth *),
          SSize_t (*run_tuples)(pTHX_ Sth *, I32, int, AV *), void (*release)(pTHX_ Sth *)>
static inline void quor_define_st_methods(pTHX_ const char *imp_class, const char *file)
{
    const XSUBADDR_t fetch = quor_xs_fetch<Sth, imp_of, next_row, fill_fbav>;
    const XSUBADDR_t fetchrow_array = quor_xs_fetchrow_array<Sth, imp_of, next_row, fill_fbav>;
    const struct { const char *method; XSUBADDR_t impl; } methods[] = {
        { "fetch", fetch }, { "fetchrow_arrayref", fetch },
        { "fetchrow_array", fetchrow_array }, { "fetchrow", fetchrow_array },
        { "rows", quor_xs_rows<Sth, imp_of> },
        { "execute_array", quor_xs_execute_array<Sth, imp_of, run_tuples> },
        { "DESTROY", quor_xs_DESTROY<Sth, imp_of, release> },
    };
    for (const auto &m : methods)
        newXS(SvPVX(sv_2mortal(newSVpvf("%s::%s", imp_class, m.method))), m.impl, file);
}

#endif /* __cplusplus */

#endif /* QUOR_DRIVER_H */
