/*
 * XSTest_rows.cpp - rows written the way a compiled driver writes them:
 * straight into the array the get_fbav slot returns.
 *
 * A statement of this driver hands out the rows of a counter: column 1 the
 * row number (an integer), column 2 the number plus a half (a real),
 * column 3 a short name from a fixed table.  Each value goes into the
 * scalar already in the array (a bound variable, if the column is bound),
 * so the reference fetch returns is the only scalar a row makes.
 */
#include "xstest.h"

/* Block of a Quord::XSTest::st handle; its size is published as the
 * class's imp_data_size at boot. */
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

/* Quord::XSTest::st::fetch(sth): the next row in the field buffer array
 * and a reference to it, or undef (and the statement inactive) at the
 * end.  Writes no further than the array reaches: Perl code may have
 * shortened it. */
XS_INTERNAL(XS_XSTest_st_fetch)
{
    dXSARGS;
    if (items != 1)
        croak_xs_usage(cv, "sth");
    xstest_sth *imp = sth_block(aTHX_ ST(0), "fetch");
    if (imp->next > imp->last) {
        quorh_active_off(aTHX_ &imp->stmt.com);
        ST(0) = &PL_sv_undef;
        XSRETURN(1);
    }
    NEED_SLOT(get_fbav);
    AV *av = quors->get_fbav(aTHX_ &imp->stmt);
    const IV row = imp->next++;
    const SSize_t width = av_top_index(av) + 1;
    SV **col;
    if (width > 0 && (col = av_fetch(av, 0, 0)))
        sv_setiv(*col, row);
    if (width > 1 && (col = av_fetch(av, 1, 0)))
        sv_setnv(*col, (NV)row + 0.5);
    if (width > 2 && (col = av_fetch(av, 2, 0)))
        sv_setpvn(*col, row_names[row % 10], row_name_lens[row % 10]);
    ST(0) = sv_2mortal(newRV_inc((SV *)av));
    XSRETURN(1);
}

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
    newXS("Quord::XSTest::st::fetch", XS_XSTest_st_fetch, __FILE__);
    newXS("Quord::XSTest::get_fbav", XS_XSTest_get_fbav, __FILE__);
    sv_setiv(get_sv("Quord::XSTest::st::imp_data_size", GV_ADD), (IV)sizeof(xstest_sth));
}
