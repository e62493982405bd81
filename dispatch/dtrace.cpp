/*
 * dtrace.cpp - the lines the dispatcher writes on the trace stream:
 * entry (">>", level 3), notes ("<>", level 3), call ("->", level 2),
 * return ("<-", level 1) and error ("!!", with the return line).
 */
#include "dispatch.h"
#include "trace.h"

// Ends a trace line with the place in the Perl source, or with nothing when PL_curcop has no line
// number. The newline is left to the caller.
static void write_location(pTHX_ FILE *fp)
{
    if (PL_phase == PERL_PHASE_DESTRUCT)
        fputs(" during global destruction.", fp);
    else if (CopLINE(PL_curcop))
        fprintf(fp, " at %s line %ld.", CopFILE(PL_curcop), (long)CopLINE(PL_curcop));
}

/* A blank for the outermost call on a handle, else '0' + depth. */
static int depth_mark(int depth)
{
    // Depth 0 or 1 gives a blank, and depth 3 gives the character '3', which callers print with
    // %c.
    return depth <= 1 ? ' ' : '0' + depth;
}

void dtrace_entry(pTHX_ const char *meth, SV *h, I32 items, U8 gimme, const method_info *mi)
{
    FILE *fp = quors->trace_stream;
    // -1 stands for a handle argument that is null or no reference, so it can't be mistaken for a
    // real count.
    long referent_refcnt = h && SvROK(h) ? (long)SvREFCNT(SvRV(h)) : -1L;
    // g1 means list context only; scalar and void both show g0. The address after "a" is 0 for a
    // method without rules.
    fprintf(fp, "    >> %-11s DISPATCH (%s rc%ld/%ld @%ld g%x a%lx)", meth, neatsvpv(aTHX_ h, 0),
            h ? (long)SvREFCNT(h) : 0L, referent_refcnt, (long)items, gimme == G_LIST ? 1u : 0u,
            (unsigned long)PTR2UV(mi));
    write_location(aTHX_ fp);
    fputc('\n', fp);
}

void dtrace_note(pTHX_ const char *note)
{
    // Nothing is appended, so a note must bring its own newline.
    fputs(note, quors->trace_stream);
}

void dtrace_call(pTHX_ int depth, CV *imp_cv, const char *meth, HV *imp_stash, SV *orig_h,
                 HV *inner_hv, bool via_outer, SV **args, I32 nargs)
{
    FILE *fp = quors->trace_stream;
    // The sub's own glob names it, so an aliased method shows the name it was defined under;
    // `meth` serves when there is no sub or no glob.
    const GV *gv = imp_cv ? CvGV(imp_cv) : nullptr;
    fprintf(fp, "%c   -> %s ", depth_mark(depth), gv ? GvNAME(gv) : meth);
    // Printed only when the sub's glob belongs to a package other than the handle's class, as with
    // an inherited method.
    if (gv && GvSTASH(gv) && GvSTASH(gv) != imp_stash) {
        const char *where = HvNAME_get(GvSTASH(gv));
        fprintf(fp, "in %s ", where ? where : "__ANON__");
    }
    const char *imp_class = HvNAME_get(imp_stash);
    fprintf(fp, "for %s (%s", imp_class ? imp_class : "", SvPV_nolen(orig_h));
    if (via_outer)
        fprintf(fp, "~0x%lx", (unsigned long)PTR2UV(inner_hv));
    else
        fputs("~INNER", fp);
    for (I32 i = 0; i < nargs; ++i)
        fprintf(fp, " %s", neatsvpv(aTHX_ args[i], 0));
    fputs(")\n", fp);
}

void dtrace_return(pTHX_ int depth, const char *meth, const char *store_key, const char *store_value,
                   U8 gimme, SV **results, I32 count, SV *cached_key)
{
    FILE *fp = quors->trace_stream;
    fprintf(fp, "%c   <- %s", depth_mark(depth), meth);
    // `store_value` must not be null when `store_key` is given, since it goes straight to %s.
    if (store_key)
        fprintf(fp, "(%s, %s)", store_key, store_value);
    fputs(gimme == G_LIST ? "= (" : "=", fp);
    for (I32 i = 0; i < count; ++i)
        fprintf(fp, " %s", neatsvpv(aTHX_ results[i], 0));
    // Two results 1 and 2 in list context read "= ( 1 2 ) [2 items]"; an empty list reads "= ( )
    // [0 items]".
    if (gimme == G_LIST)
        fprintf(fp, " ) [%d items]", (int)count);
    if (cached_key)
        fprintf(fp, " (%s from cache)", neatsvpv(aTHX_ cached_key, 0));
    write_location(aTHX_ fp);
    fputc('\n', fp);
}

void dtrace_error(pTHX_ SV *err, SV *errstr)
{
    fprintf(quors->trace_stream, "    !! ERROR: %s %s\n", neatsvpv(aTHX_ err, 0), neatsvpv(aTHX_ errstr, 0));
}
