/*
 * install.cpp - Quor::_install_method: binds an interface method's name to
 * the dispatcher, with the method's rules attached.
 */
#include "dispatch.h"
#include "profile.h"

namespace {

int free_method(pTHX_ SV *, MAGIC *mg)
{
    quor_method *method = (quor_method *)mg->mg_ptr;
    mg->mg_ptr = nullptr;
    if (!method)
        return 0;
    /* During global destruction the cached class and sub may be gone
     * already; the interpreter frees them itself. */
    if (PL_phase != PERL_PHASE_DESTRUCT) {
        SvREFCNT_dec(method->imp.cv);
        SvREFCNT_dec(method->imp.stash);
    }
    Safefree(method->name);
    Safefree(method);
    return 0;
}

/* Runs in the new interpreter while it is being made: the parent's record
 * is read (its immutable part only) and never written. */
int dup_method(pTHX_ MAGIC *mg, CLONE_PARAMS *param)
{
    const quor_method *parent = (const quor_method *)mg->mg_ptr;
    quor_method *method;
    Newxz(method, 1, quor_method);
    method->info = parent->info;
    method->name = savepv(parent->name);
    method->kind = parent->kind;
    method->watch = parent->watch;
    method->op = parent->op;
    method->owner = param->new_perl;
    mg->mg_ptr = (char *)method;
    /* The new sub's any_ptr is a copy of the parent's: pointed at this
     * record now, before the new interpreter runs, since the parent may
     * re-install the method (freeing its record) before the first call
     * here.  mg_obj is the sub itself (uncounted), already duplicated. */
    if (CV *cv = (CV *)mg->mg_obj; cv && SvTYPE((SV *)cv) == SVt_PVCV)
        CvXSUBANY(cv).any_ptr = method;
    return 0;
}

const MGVTBL method_vtbl = {
    .svt_get = nullptr, .svt_set = nullptr, .svt_len = nullptr, .svt_clear = nullptr,
    .svt_free = free_method, .svt_copy = nullptr, .svt_dup = dup_method, .svt_local = nullptr,
};

} // namespace

quor_method *quor_method_here(pTHX_ CV *cv)
{
    MAGIC *mg = mg_findext((SV *)cv, PERL_MAGIC_ext, &method_vtbl);
    if (!mg || !mg->mg_ptr)
        croak("panic: Quor method sub without its record");
    CvXSUBANY(cv).any_ptr = mg->mg_ptr;
    return (quor_method *)mg->mg_ptr;
}

void quor_install_method(pTHX_ const char *full_name, const char *file, bool copy_file, const method_info *mi)
{
    quor_method *method;
    Newxz(method, 1, quor_method);
    const char *last = strrchr(full_name, ':');
    method->name = savepv(last ? last + 1 : full_name);
    method->kind = quor_method_kind_of(method->name);
    method->info = mi;
    method->owner = aTHX;
    method->watch = quor_watch_kind_of(method->name, mi ? mi->flags : 0);
    method->op = quor_op_index_of(method->name);
    CV *mcv = newXS_flags(full_name, XS_Quor_dispatch, file, nullptr, copy_file ? XS_DYNAMIC_FILENAME : 0);
    CvXSUBANY(mcv).any_ptr = method;
    /* The sub as its own magic's object: not counted, and a thread's copy
     * of the magic then names the thread's copy of the sub. */
    MAGIC *mg = sv_magicext((SV *)mcv, (SV *)mcv, PERL_MAGIC_ext, &method_vtbl, (const char *)method, 0);
    mg->mg_flags |= MGf_DUP;
}

/* Low 16 bits of an integer, as the rules store them.  A missing array
 * element is created undefined and counts as 0, without the warning perl
 * would give for an element the caller never passed. */
static U16 low16(pTHX_ SV *sv)
{
    SvGETMAGIC(sv);
    return SvOK(sv) ? (U16)((UV)SvIV_nomg(sv) & 0xFFFF) : 0;
}

XSPROTO(XS_Quor__install_method)
{
    dXSARGS;
    if (items < 3 || items > 4)
        croak("Usage: Quor::_install_method(class, meth_name, file, attribs=Nullsv)");
    (void)SvPV_nolen(ST(0));
    const char *meth_name = SvPV_nolen(ST(1));
    const char *file = SvPV_nolen(ST(2));
    SV *attribs = items > 3 ? ST(3) : nullptr;
    FILE *fp = quors->trace_stream;
    const bool tracing = quor_trace_level(aTHX) >= 4;

    if (tracing)
        fprintf(fp, "install_method %s\t", meth_name);
    if (strnNE(meth_name, "Quor::", 6))
        croak("install_method: invalid name '%s'", meth_name);

    method_info *mi = nullptr;
    if (attribs && SvROK(attribs)) {
        if (SvTYPE(SvRV(attribs)) != SVt_PVHV)
            croak("install_method %s: bad attribs", meth_name);
        HV *rules = (HV *)SvRV(attribs);
        SV **usage = hv_fetchs(rules, QUOR_RULE_USAGE, 0);
        if (usage && (!SvROK(*usage) || SvTYPE(SvRV(*usage)) != SVt_PVAV))
            croak("install_method %s: usage rule 'U' is not a reference to an array", meth_name);
        SV **flags = hv_fetchs(rules, QUOR_RULE_FLAGS, 0);

        /* Read everything before allocating: nothing leaks if a value dies. */
        U16 mflags = flags ? low16(aTHX_ *flags) : 0;
        I16 min = 0, max = 0;
        const char *msg = "";
        if (usage) {
            AV *av = (AV *)SvRV(*usage);
            min = (I16)low16(aTHX_ *av_fetch(av, 0, 1));
            max = (I16)low16(aTHX_ *av_fetch(av, 1, 1));
            SV **text = av_fetch(av, 2, 0);
            msg = text ? SvPV_nolen(*text) : "";
            mflags |= MI_HAS_USAGE;
            if (tracing)
                fprintf(fp, "    usage: min %d, max %d, '%s'\n", (int)min, (int)max, msg);
        }
        if (tracing)
            fprintf(fp, ", flags 0x%x", (unsigned)mflags);
        Newx(mi, 1, method_info);
        *mi = quor_method_rules(min, max, savepv(msg), mflags);
    } else if (attribs && SvOK(attribs))
        croak("install_method %s: attributes not a ref", meth_name);

    quor_install_method(aTHX_ meth_name, file, true, mi);
    if (tracing)
        fputc('\n', fp);
    XSRETURN_YES;
}
