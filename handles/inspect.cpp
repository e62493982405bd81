/*
 * inspect.cpp - looking inside handles: record dumps and the small
 * functions that give Perl code a handle's inner handle and data.
 * Dumps go to the trace stream whatever the trace level.
 */
#include "handles.h"

// Prints a record's common fields to the trace stream, followed by those of its own kind, and
// gives Perl code entry points for that dump, for a handle's inner reference and for the driver's
// data. Each entry point checks its argument count first. Those that need a handle then resolve it
// through quorh_getcom or quorh_inner, which die on anything else, so the code after them needs no
// null check.
void quorh_dumpcom(pTHX_ quorh_com_t *com, const char *msg)
{
    static const struct { U32 bit; const char *name; } flag_names[] = {
        { QUORCF_COMSET, "COMSET" },         { QUORCF_IMPSET, "IMPSET" },
        { QUORCF_Active, "Active" },         { QUORCF_Warn, "Warn" },
        { QUORCF_CompatMode, "CompatMode" }, { QUORCF_ChopBlanks, "ChopBlanks" },
        { QUORCF_RaiseError, "RaiseError" }, { QUORCF_PrintError, "PrintError" },
        { QUORCF_AutoCommit, "AutoCommit" }, { QUORCF_LongTruncOk, "LongTruncOk" },
        { QUORCF_MultiThread, "MultiThread" }, { QUORCF_NoPrintWarn, "NoPrintWarn" },
        { QUORCF_Callbacks, "Callbacks" },   { QUORCF_Executed, "Executed" },
    };
    static const char pad[] = "      ";
    FILE *fp = quors->trace_stream;

    SV *names = sv_2mortal(newSVpvs(""));
    // Bits without a table entry show only in the hex FLAGS value; COMSET and Active together give
    // "COMSET Active ".
    for (const auto &f : flag_names)
        if (com->flags & f.bit)
            sv_catpvf(names, "%s ", f.name);

    const char *imp_class = com->imp_stash ? HvNAME_get(com->imp_stash) : nullptr;
    fprintf(fp, "    %s (h 0x%lx, com 0x%lx):\n", msg ? msg : "quorh_dumpcom",
            (unsigned long)PTR2UV(com->inner_hv), (unsigned long)PTR2UV(com));
    fprintf(fp, "%s FLAGS 0x%lx: %s\n", pad, (unsigned long)com->flags, SvPVX(names));
    fprintf(fp, "%s TYPE %d\n", pad, (int)com->type);
    fprintf(fp, "%s PARENT %s\n", pad, neatsvpv(aTHX_ com->parent_handle, 0));
    fprintf(fp, "%s KIDS %ld (%ld active)\n", pad, (long)com->kids, (long)com->active_kids);
    fprintf(fp, "%s IMP_DATA %s in '%s'\n", pad, neatsvpv(aTHX_ com->imp_data, 0),
            imp_class ? imp_class : "");
    if (com->LongReadLen != QUORH_LONGREADLEN_DEFAULT)     /* a field record reads a reserved zero word here */
        fprintf(fp, "%s LongReadLen %ld\n", pad, (long)com->LongReadLen);
    // The type is tested before the cast, because the block has this field only in the driver and
    // database layout.
    if (com->type == QUORT_DB && QUORH_DRDB(com)->CachedKids)
        fprintf(fp, "%s CachedKids %d\n", pad, (int)HvUSEDKEYS(QUORH_DRDB(com)->CachedKids));
    if (com->type == QUORT_ST) {
        fprintf(fp, "%s NUM_OF_FIELDS %d\n", pad, (int)QUORH_STMT(com)->NUM_OF_FIELDS);
        fprintf(fp, "%s NUM_OF_PARAMS %d\n", pad, (int)QUORH_STMT(com)->NUM_OF_PARAMS);
    }
}

XSPROTO(XS_Quor_dump_handle)
{
    dXSARGS;
    if (items < 1 || items > 2)
        croak("Usage: Quor::dump_handle(sv, msg=\"Quor::dump_handle\")");
    quorh_com_t *com = quorh_getcom(aTHX_ ST(0));
    quorh_dumpcom(aTHX_ com, items > 1 ? SvPV_nolen(ST(1)) : "Quor::dump_handle");
    XSRETURN_EMPTY;
}

XSPROTO(XS_Quor__svdump)
{
    dXSARGS;
    if (items != 1)
        croak("Usage: Quor::_svdump(sv)");
    fprintf(quors->trace_stream, "Quor::_svdump(%s)", SvPV_nolen(ST(0)));
    XSRETURN_EMPTY;
}

/* The copy of the driver's data a handle keeps, under the two names it is
 * called by: Quor::_get_imp_data, and the method private_data. */
static void imp_data_copy(pTHX_ const char *usage)
{
    // This pops the argument mark perl pushed for the XS call, so the two wrappers must not use
    // dXSARGS themselves: a second pop would take an outer call's mark.
    dXSARGS;
    if (items != 1)
        croak("Usage: %s", usage);
    const quorh_com_t *com = quorh_getcom(aTHX_ ST(0));
    // A copy keeps the caller from assigning to the record's own scalar, though a copied reference
    // still leads to the same data.
    ST(0) = com->imp_data ? sv_mortalcopy(com->imp_data) : &PL_sv_undef;
    XSRETURN(1);
}

XSPROTO(XS_Quor__get_imp_data)
{
    PERL_UNUSED_ARG(cv);
    imp_data_copy(aTHX_ "Quor::_get_imp_data(sv)");
}

XSPROTO(XS_Quord__common_private_data)
{
    PERL_UNUSED_ARG(cv);
    imp_data_copy(aTHX_ "Quord::_::common::private_data(h)");
}

XSPROTO(XS_Quor__inner)
{
    dXSARGS;
    if (items != 1)
        croak("Usage: Quor::_inner(sv)");
    // Passing a name makes quorh_inner die instead of returning null. The copy is a new counted
    // reference to the same inner hash.
    ST(0) = sv_mortalcopy(quorh_inner(aTHX_ ST(0), "_inner"));
    XSRETURN(1);
}
