/*
 * Skeleton.cpp - the compiled half of Quord::Skeleton, a Quor driver to
 * start a new one from.
 *
 * Its "database" knows one statement, COUNT n: n rows of two columns, the
 * row number and its square.  What a compiled driver does in compiled code
 * is here: the database reads the statement (as a client library would
 * prepare it), the statement's state lives in the handle's block, and the
 * rows are made straight into the field buffer array the core keeps for
 * the statement.  The dispatcher calls these operations directly, with
 * the handle's record, through the table registered at boot; connect,
 * which is the same for every driver, is in Perl (lib/Quord/Skeleton.pm).
 * A real driver keeps its connection in the database handle's block as
 * this one keeps its counter in the statement's.
 */
#define PERL_NO_GET_CONTEXT
#include "quor_driver.h"

/* The state record: every call into Quor goes through its slots. */
static quorstate_t *quors;

/* A statement handle's block.  The core's record comes first; the
 * driver's fields follow, and are the driver's alone: the core neither
 * reads nor frees them.  Its size is in the table (st_size), and the core
 * calls the operations only for a block made to it. */
struct skel_sth {
    quorh_stmt_t rec;   /* first: the core's part */
    IV rows;            /* the statement's row count, read at prepare */
    IV next;            /* the row fetch hands out next, from 1 */
    IV last;            /* the last row of this execute; next > last: no more */
};
static_assert(offsetof(skel_sth, rec) == 0, "the core's record must come first");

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

/* prepare: the core has made the statement handle under one of this
 * driver's database handles; the statement is read into its block, as a
 * client library would prepare it.  0, with the error recorded, when the
 * database does not know it (the core then drops the handle).  The
 * driver's part of the block is set up from here on (IMPSET). */
static int skel_prepare(pTHX_ quorh_stmt_t *rec, SV *statement, SV *)
{
    skel_sth *imp = (skel_sth *)rec;
    STRLEN len = 0;
    const char *text = SvOK(statement) ? SvPV_const(statement, len) : "";
    const IV rows = count_of(text, len);
    if (rows < 0) {
        SV *msg = sv_2mortal(newSVpvf("syntax error in '%s'", text));
        quorh_set_error(aTHX_ &rec->com, 1, "42000", SvPVX(msg), SvCUR(msg));
        return 0;
    }
    AV *names = newAV();
    av_push(names, newSVpvs("n"));
    av_push(names, newSVpvs("square"));
    (void)hv_stores(rec->com.inner_hv, "NAME", newRV_noinc((SV *)names));
    rec->NUM_OF_FIELDS = 2;     /* before the first row */
    imp->next = 1;
    imp->last = 0;              /* nothing to hand out before execute */
    imp->rows = rows;
    rec->com.flags |= QUORCF_IMPSET;
    return 1;
}

/* execute: the rows are there to fetch, from the first; the answer is
 * their number ("0E0" for none).  The values to bind are the settled
 * ones at PL_stack_base[first] on. */
static int skel_execute(pTHX_ quorh_stmt_t *rec, SSize_t, I32 nvalues, IV *rows)
{
    skel_sth *imp = (skel_sth *)rec;
    if (nvalues) {
        static const char msg[] = "COUNT takes no parameters";
        quorh_set_error(aTHX_ &rec->com, 1, "07001", msg, sizeof msg - 1);
        return QUOR_EXEC_FAILED;
    }
    imp->next = 1;
    imp->last = imp->rows;
    if (imp->last)
        quorh_active_on(aTHX_ &rec->com);   /* rows to hand out */
    *rows = imp->rows;
    return QUOR_EXEC_DONE;
}

/* next_row: 1 while there is a row, else 0 and the statement stops being
 * Active. */
static int skel_next_row(pTHX_ quorh_stmt_t *rec)
{
    skel_sth *imp = (skel_sth *)rec;
    if (imp->next <= imp->last)
        return 1;
    quorh_active_off(aTHX_ &rec->com);
    return 0;
}

/* fill_row: the row into the scalars already in the field buffer array
 * (bound variables, when the application bound columns); the array may
 * have been shortened by Perl code, so write no further than it reaches.
 * The core hands out the reference to it (fetch) or copies (fetchrow_array). */
static AV *skel_fill_row(pTHX_ quorh_stmt_t *rec)
{
    skel_sth *imp = (skel_sth *)rec;
    AV *row = quors->get_fbav(aTHX_ rec);     /* counts the row */
    const IV n = imp->next++;
    SV **col;
    if ((col = av_fetch(row, 0, 0)))
        sv_setiv(*col, n);
    if ((col = av_fetch(row, 1, 0)))
        sv_setiv(*col, n * n);
    return row;
}

/* release: the driver's part of the block, from the statement's DESTROY.
 * This one holds nothing to free; a real driver frees its database
 * statement here.  The core clears IMPSET before and switches Active off
 * after; the block itself is the core's to free. */
static void skel_release(pTHX_ quorh_com_t *)
{
}

/* The table of operations: what the dispatcher calls directly, with the
 * handle's record.  Every member left null is looked up by name instead
 * (connect in lib/Quord/Skeleton.pm, and the base classes' methods). */
static const quor_ops_t skel_ops = {
    .size = sizeof(quor_ops_t),
    .version = QUOR_OPS_VERSION,
    .driver = "Quord::Skeleton",
    .prefix = "skeleton_",
    .dr_size = 0,       /* the driver and database handles have no block beyond the core's record */
    .db_size = 0,
    .st_size = sizeof(skel_sth),
    .row_rv_offset = 0,
    .connect = nullptr,
    .prepare = skel_prepare,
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
    .execute = skel_execute,
    .next_row = skel_next_row,
    .fill_row = skel_fill_row,
    .rows = nullptr,
    .finish = nullptr,
    .st_fetch = nullptr,
    .st_store = nullptr,
    .st_release = skel_release,
    .bind_param = nullptr,
    .execute_array = nullptr,
    .fetchall_arrayref = nullptr,
};

extern "C" XS_EXTERNAL(boot_Quord__Skeleton);
XS_EXTERNAL(boot_Quord__Skeleton)
{
    dXSBOOTARGSXSAPIVERCHK;
    PERL_UNUSED_VAR(items);

    /* Dies, stopping this boot, when Quor is not loaded or was built with
     * another interface: the message says which and what to rebuild. */
    quors = quor_driver_start(aTHX_ "Quord::Skeleton");
    /* Publishes the block sizes as the classes' imp_data_size, read-only:
     * a block made to any other size than this build's would have the
     * operations above read and write past its end. */
    quors->register_ops(aTHX_ &skel_ops);

    Perl_xs_boot_epilog(aTHX_ ax);
}
