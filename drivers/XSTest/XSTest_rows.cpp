/*
 * XSTest_rows.cpp - rows written the way a compiled driver writes them:
 * straight into the array the get_fbav slot returns, from the operations
 * of the driver's table (execute, next_row, fill_row, STORE).
 *
 * A statement of this driver hands out the rows of a counter: column 1 the
 * row number (an integer), column 2 the number plus a half (a real),
 * column 3 a short name from a fixed table.  Each value goes into the
 * scalar already in the array (a bound variable, if the column is bound),
 * so the reference fetch returns is the only scalar a row makes.
 */
#include "xstest.h"

/* Block of a Quord::XSTest::st handle; its size is in the table, which
 * publishes it as the class's imp_data_size. */
struct xstest_sth {
    quorh_stmt_t stmt;  /* MUST BE FIRST: the module's part of the block */
    IV next;            /* number of the row fetch hands out next; from 1 */
    IV last;            /* number of the last row; next > last: no more */
};
static_assert(offsetof(xstest_sth, stmt) == 0);

static const char *const row_names[] = {
    "zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine",
};
static const STRLEN row_name_lens[] = { 4, 3, 3, 5, 4, 4, 3, 5, 5, 4 };

/* The block of a statement of this driver.  A statement of another class
 * has no counter behind its record: writing one there would write past
 * the block, so such a handle is refused even when called by name. */
static xstest_sth *sth_block(pTHX_ SV *sth, const char *what)
{
    NEED_SLOT(getcom);
    quorh_com_t *com = quors->getcom(aTHX_ sth);
    if (com->type != QUORT_ST || !quorh_of_class(com, "Quord::XSTest::st"))
        croak("%s: not a Quord::XSTest statement handle", what);
    return (xstest_sth *)com;
}

/* Quord::XSTest::st::_restart(sth, rows): the next fetch starts again at
 * row 1; `rows` rows follow.  The row count starts again too (from 0 once
 * the array exists), as `rows` after an execute means this execute's. */
XS_INTERNAL(XS_XSTest_st_restart)
{
    dXSARGS;
    if (items != 2)
        croak_xs_usage(cv, "sth, rows");
    const IV rows = SvIV(ST(1));
    xstest_sth *imp = sth_block(aTHX_ ST(0), "_restart");
    imp->next = 1;
    imp->last = rows < 0 ? 0 : rows;
    imp->stmt.row_count = imp->stmt.fbav ? 0 : -1;
    XSRETURN_EMPTY;
}

/* The table's execute: `xstest_rows` rows from row 1 on, "0E0" for none.
 * A statement whose `xstest_skip` is true answers "not here", and the
 * Perl execute of Quord::XSTest::st runs in its place. */
static int xs_execute(pTHX_ quorh_stmt_t *rec, SSize_t, I32, IV *rows)
{
    HV *hv = rec->com.inner_hv;
    if (SV **skip = hv_fetchs(hv, "xstest_skip", 0); skip && SvTRUE(*skip))
        return QUOR_OP_SKIP;
    SV **n = hv_fetchs(hv, "xstest_rows", 0);
    xstest_sth *imp = (xstest_sth *)rec;
    imp->next = 1;
    imp->last = n && SvIV(*n) > 0 ? SvIV(*n) : 0;
    rec->row_count = rec->fbav ? 0 : -1;
    if (imp->last)
        quorh_active_on(aTHX_ &rec->com);
    *rows = imp->last;
    return QUOR_EXEC_DONE;
}

/* The table's next_row: 1 while rows are left, else 0 and the statement
 * inactive. */
static int xs_next_row(pTHX_ quorh_stmt_t *rec)
{
    xstest_sth *imp = (xstest_sth *)rec;
    if (imp->next <= imp->last)
        return 1;
    quorh_active_off(aTHX_ &rec->com);
    return 0;
}

/* The table's fill_row: the row into the field buffer array.  Writes no
 * further than the array reaches: Perl code may have shortened it. */
static AV *xs_fill_row(pTHX_ quorh_stmt_t *rec)
{
    xstest_sth *imp = (xstest_sth *)rec;
    NEED_SLOT(get_fbav);
    AV *av = quors->get_fbav(aTHX_ rec);
    const IV row = imp->next++;
    const SSize_t width = av_top_index(av) + 1;
    SV **col;
    if (width > 0 && (col = av_fetch(av, 0, 0)))
        sv_setiv(*col, row);
    if (width > 1 && (col = av_fetch(av, 1, 0)))
        sv_setnv(*col, (NV)row + 0.5);
    if (width > 2 && (col = av_fetch(av, 2, 0)))
        sv_setpvn(*col, row_names[row % 10], row_name_lens[row % 10]);
    return av;
}

/* The table's STORE of a statement: the driver's own attributes live in
 * the handle's hash. */
static int xs_st_store(pTHX_ quorh_com_t *com, SV *, const char *key, STRLEN len, SV *value)
{
    if (len < 7 || strncmp(key, "xstest_", 7) != 0)
        return 0;
    (void)hv_store(com->inner_hv, key, (I32)len, newSVsv(value), 0);
    return 1;
}

/* Statements only: the driver and database handles are Perl's.  The
 * statement's own `rows` is the base class's, which counts the rows the
 * field buffer array handed out. */
static const quor_ops_t xstest_ops = {
    .size = sizeof(quor_ops_t),
    .version = QUOR_OPS_VERSION,
    .driver = "Quord::XSTest",
    .prefix = "xstest_",
    .dr_size = 0,
    .db_size = 0,
    .st_size = sizeof(xstest_sth),
    .row_rv_offset = 0,
    .connect = nullptr,
    .prepare = nullptr,
    .commit = nullptr,
    .rollback = nullptr,
    .disconnect = nullptr,
    .db_fetch = nullptr,
    .db_store = nullptr,
    .db_release = nullptr,
    .do_ = nullptr,
    .selectrow_array = nullptr,
    .selectrow_arrayref = nullptr,
    .selectall_arrayref = nullptr,
    .selectcol_arrayref = nullptr,
    .execute = xs_execute,
    .next_row = xs_next_row,
    .fill_row = xs_fill_row,
    .rows = nullptr,
    .finish = nullptr,
    .st_fetch = nullptr,
    .st_store = xs_st_store,
    .st_release = nullptr,
    .bind_param = nullptr,
    .execute_array = nullptr,
    .fetchall_arrayref = nullptr,
};

/* Quord::XSTest::get_fbav(h): the get_fbav slot's face; counts a row. */
XS_INTERNAL(XS_XSTest_get_fbav)
{
    dXSARGS;
    if (items != 1)
        croak_xs_usage(cv, "h");
    NEED_SLOT(getcom);
    NEED_SLOT(get_fbav);
    quorh_com_t *com = quors->getcom(aTHX_ ST(0));
    /* The slot itself refuses a record of another kind: that refusal is
     * what the tests look at, so no check here. */
    AV *av = quors->get_fbav(aTHX_ (quorh_stmt_t *)com);
    ST(0) = sv_2mortal(newRV_inc((SV *)av));
    XSRETURN(1);
}

void xstest_boot_rows(pTHX)
{
    newXS("Quord::XSTest::st::_restart", XS_XSTest_st_restart, __FILE__);
    newXS("Quord::XSTest::get_fbav", XS_XSTest_get_fbav, __FILE__);
    NEED_SLOT(register_ops);
    quors->register_ops(aTHX_ &xstest_ops);
}
