/*
 * Skeleton.cpp - the compiled half of Quord::Skeleton, a Quor driver to
 * start a new one from.
 *
 * Its "database" knows one statement, COUNT n: n rows of two columns, the
 * row number and its square.  What a compiled driver does in compiled code
 * is here: the database reads the statement (as a client library would
 * prepare it), the statement's state lives in the handle's block, and the
 * rows are made straight into the field buffer array the core keeps for
 * the statement.  The handle set-up, which is the same for every driver,
 * is in Perl (lib/Quord/Skeleton.pm).  A real driver keeps its connection
 * in the database handle's block as this one keeps its counter in the
 * statement's.
 */
#define PERL_NO_GET_CONTEXT
#include "quor_driver.h"

/* The state record: every call into Quor goes through its slots. */
static quorstate_t *quors;

/* A statement handle's block.  The core's record comes first; the
 * driver's fields follow, and are the driver's alone: the core neither
 * reads nor frees them.  Its size is the class's imp_data_size (boot). */
struct skel_sth {
    quorh_stmt_t rec;   /* first: the core's part */
    IV rows;            /* the statement's row count, read at prepare */
    IV next;            /* the row fetch hands out next, from 1 */
    IV last;            /* the last row of this execute; next > last: no more */
};
static_assert(offsetof(skel_sth, rec) == 0, "the core's record must come first");

/* The block behind a statement handle of this driver.  A handle of another
 * driver has another block, or none as large as this one: it is refused,
 * even when a function here is called by its full name, before anything
 * is written where this struct would lie. */
static skel_sth *sth_block(pTHX_ SV *sth)
{
    return quorh_block_of<skel_sth>(aTHX_ quors, sth, "Quord::Skeleton::st", QUORT_ST);
}

/* The row count of "COUNT n" (any case, spaces around), or -1 when the
 * text is anything else or n is so large that n * n, the last row's
 * square, would not fit in an IV.  The text is bytes of known length: a
 * NUL inside it is not its end. */
static IV count_of(const char *p, STRLEN len)
{
    const char *end = p + len;
    while (p < end && isSPACE(*p))
        p++;
    if (end - p < 5 || !foldEQ(p, "COUNT", 5))
        return -1;
    p += 5;
    if (p == end || !isSPACE(*p))
        return -1;
    while (p < end && isSPACE(*p))
        p++;
    if (p == end || !isDIGIT(*p))
        return -1;
    IV n = 0;
    for (; p < end && isDIGIT(*p); p++) {
        if (n > (IV_MAX - (*p - '0')) / 10)
            return -1;
        n = n * 10 + (*p - '0');
    }
    while (p < end && isSPACE(*p))
        p++;
    if (p != end || (n > 0 && n > IV_MAX / n))
        return -1;
    return n;
}

/* Quord::Skeleton::st::_prepare(sth, statement): reads the statement into
 * the block; false when the database does not know it, for the Perl half
 * to report.  The driver's part of the block is set up from here on
 * (IMPSET). */
XS_INTERNAL(XS_skel_st_prepare)
{
    dXSARGS;
    if (items != 2)
        croak_xs_usage(cv, "sth, statement");
    skel_sth *imp = sth_block(aTHX_ ST(0));
    STRLEN len;
    const char *text = SvPV_const(ST(1), len);     /* any character outside ASCII is refused */
    const IV rows = count_of(text, len);
    if (rows < 0)
        XSRETURN_NO;
    imp->next = 1;
    imp->last = 0;          /* nothing to hand out before execute */
    imp->rows = rows;
    imp->rec.com.flags |= QUORCF_IMPSET;
    XSRETURN_YES;
}

/* Quord::Skeleton::st::_execute(sth): the rows are there to fetch, from the
 * first; returns their number. */
XS_INTERNAL(XS_skel_st_execute)
{
    dXSARGS;
    if (items != 1)
        croak_xs_usage(cv, "sth");
    skel_sth *imp = sth_block(aTHX_ ST(0));
    if (!(imp->rec.com.flags & QUORCF_IMPSET))
        croak("Quord::Skeleton: execute of a statement that was not prepared");
    imp->next = 1;
    imp->last = imp->rows;
    if (imp->last)
        quorh_active_on(aTHX_ &imp->rec.com);   /* rows to hand out */
    XSRETURN_IV(imp->rows);
}

/* Quord::Skeleton::st::fetch(sth): a reference to the next row, or undef
 * at the end, when the statement stops being Active.  The row goes into
 * the scalars already in the array (bound variables, when the application
 * bound columns); the array may have been shortened by Perl code, so write
 * no further than it reaches. */
XS_INTERNAL(XS_skel_st_fetch)
{
    dXSARGS;
    if (items != 1)
        croak_xs_usage(cv, "sth");
    skel_sth *imp = sth_block(aTHX_ ST(0));
    if (imp->next > imp->last) {
        quorh_active_off(aTHX_ &imp->rec.com);
        ST(0) = &PL_sv_undef;
        XSRETURN(1);
    }
    AV *row = quors->get_fbav(aTHX_ &imp->rec);     /* counts the row */
    const IV n = imp->next++;
    SV **col;
    if ((col = av_fetch(row, 0, 0)))
        sv_setiv(*col, n);
    if ((col = av_fetch(row, 1, 0)))
        sv_setiv(*col, n * n);
    ST(0) = sv_2mortal(newRV_inc((SV *)row));
    XSRETURN(1);
}

/* Quord::Skeleton::st::DESTROY(sth): releases the driver's part of the
 * block.  This one holds nothing to free; a real driver frees its
 * database statement here.  A statement dropped before its last row
 * stops being Active, as finish would have made it.  The block itself is
 * the core's to free. */
XS_INTERNAL(XS_skel_st_destroy)
{
    dXSARGS;
    if (items != 1)
        croak_xs_usage(cv, "sth");
    skel_sth *imp = sth_block(aTHX_ ST(0));
    quorh_active_off(aTHX_ &imp->rec.com);
    imp->rec.com.flags &= ~(U32)QUORCF_IMPSET;
    XSRETURN_EMPTY;
}

extern "C" XS_EXTERNAL(boot_Quord__Skeleton);
XS_EXTERNAL(boot_Quord__Skeleton)
{
    dXSBOOTARGSXSAPIVERCHK;
    PERL_UNUSED_VAR(items);

    /* Dies, stopping this boot, when Quor is not loaded or was built with
     * another interface: the message says which and what to rebuild. */
    quors = quor_driver_start(aTHX_ "Quord::Skeleton");

    static const quor_xsub_t subs[] = {
        { "Quord::Skeleton::st::_prepare", XS_skel_st_prepare },
        { "Quord::Skeleton::st::_execute", XS_skel_st_execute },
        { "Quord::Skeleton::st::fetch",    XS_skel_st_fetch },
        { "Quord::Skeleton::st::DESTROY",  XS_skel_st_destroy },
    };
    quor_define_xsubs(aTHX_ subs, __FILE__);
    /* Read-only: a block made to any other size than this build's would
     * have the functions above read and write past its end.  The driver
     * and database handles have no block beyond the core's record. */
    quor_declare_sizes(aTHX_ "Quord::Skeleton", 0, 0, sizeof(skel_sth));

    Perl_xs_boot_epilog(aTHX_ ax);
}
