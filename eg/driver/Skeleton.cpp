/*
 * Skeleton.cpp - the compiled half of Quord::Skeleton, a Quor driver to
 * start a new one from.
 *
 * Its "database" knows one statement, COUNT n: n rows of two columns, the
 * row number and its square.  The rows are made here, straight into the
 * field buffer array the core keeps for the statement, which is what a
 * compiled driver's fetch is for; everything else is in Perl
 * (lib/Quord/Skeleton.pm).  A real driver keeps its connection in the
 * database handle's block as this one keeps its counter in the statement's.
 */
#define PERL_NO_GET_CONTEXT
#include "quor_driver.h"

/* The state record: every call into Quor goes through its slots. */
static quorstate_t *quors;

/* Stashes never move; kept to recognise this driver's statements. */
static HV *st_stash;

/* A statement handle's block.  The core's record comes first; the
 * driver's fields follow, and are the driver's alone: the core neither
 * reads nor frees them.  Its size is the class's imp_data_size (boot). */
struct skel_sth {
    quorh_stmt_t rec;   /* first: the core's part */
    IV next;            /* the row fetch hands out next, from 1 */
    IV last;            /* the last row; next > last: no more */
};
static_assert(offsetof(skel_sth, rec) == 0, "the core's record must come first");

/* The block behind a statement handle of this driver.  A handle of another
 * class has no such block: writing one there would write past its record,
 * so it is refused even when the function is called by its full name. */
static skel_sth *sth_block(pTHX_ SV *sth)
{
    quorh_com_t *com = quors->getcom(aTHX_ sth);   /* dies on what is not a handle */
    if (com->type != QUORT_ST || com->imp_stash != st_stash)
        croak("not a Quord::Skeleton statement handle");
    return (skel_sth *)com;
}

/* Quord::Skeleton::st::_start(sth, rows): the rows of the next fetches.
 * The driver's part of the block is set up from here on (IMPSET). */
XS_INTERNAL(XS_skel_st_start)
{
    dXSARGS;
    if (items != 2)
        croak_xs_usage(cv, "sth, rows");
    const IV rows = SvIV(ST(1));
    skel_sth *imp = sth_block(aTHX_ ST(0));
    imp->next = 1;
    imp->last = rows < 0 ? 0 : rows;
    imp->rec.com.flags |= QUORCF_IMPSET;
    if (imp->last)
        quorh_active_on(aTHX_ &imp->rec.com);   /* rows to hand out */
    XSRETURN_EMPTY;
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

    st_stash = gv_stashpvs("Quord::Skeleton::st", GV_ADD);
    newXS("Quord::Skeleton::st::_start", XS_skel_st_start, __FILE__);
    newXS("Quord::Skeleton::st::fetch", XS_skel_st_fetch, __FILE__);
    newXS("Quord::Skeleton::st::DESTROY", XS_skel_st_destroy, __FILE__);
    sv_setiv(get_sv("Quord::Skeleton::st::imp_data_size", GV_ADD), (IV)sizeof(skel_sth));

    Perl_xs_boot_epilog(aTHX_ ax);
}
