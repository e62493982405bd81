/*
 * quor_xs.h - C++ for a compiled driver: its boot (quor_declare_sizes,
 * quor_define_xsubs), the checked way from a handle to the driver's block
 * (quorh_block_of), and the methods every driver has as XSUBs made from
 * the driver's own functions (quor_define_db_methods,
 * quor_define_st_methods).  Templates, instantiated in the driver's own
 * files.
 *
 * Everything here has C++ linkage (extern "C++"), so the header is safe
 * to include inside extern "C" { } too.  Drivers include quor_driver.h.
 */
#ifndef QUOR_XS_H
#define QUOR_XS_H

#include "quor_kit.h"

#ifdef __cplusplus
extern "C++" {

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
} /* extern "C++" */
#endif /* __cplusplus */

#endif /* QUOR_XS_H */
