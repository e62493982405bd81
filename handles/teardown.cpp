/*
 * teardown.cpp - clearing records when their handles go away.
 *
 * Freeing an inner hash frees its "~" magic, which releases imp_xxh_sv;
 * that scalar is an object of the companion class, whose DESTROY clears the
 * record here.  A child holds a count on its parent's inner hash, so a
 * parent's record is always cleared after its children's.
 */
#include "handles.h"

/* Gives up one counted pointer and forgets it, so that a dump of the
 * cleared record shows it as missing instead of reading a freed value. */
template <typename T>
static void release(pTHX_ T *&field)
{
    SV *sv = (SV *)field;
    field = nullptr;
    SvREFCNT_dec(sv);
}

void quorh_clearcom(pTHX_ quorh_com_t *com)
{
    const bool destructing = PL_phase == PERL_PHASE_DESTRUCT;
    bool dump = false;

    if (!(com->flags & QUORCF_COMSET)) {
        quorh_dumpcom(aTHX_ com, "quorh_clearcom: Quor handle already cleared");
        return;
    }
    if (quor_trace_level(aTHX) >= 3)
        quorh_dumpcom(aTHX_ com, "quorh_clearcom");

    /* A copy in a forked child or a new thread is released without a word:
     * it is still active, set up and counting children because the handle
     * it copies is, in the process or thread that made it. */
    if (!destructing && quorh_is_home(com)) {
        if (com->type == QUORT_DB && QUORH_DRDB(com)->CachedKids) {
            HV *cached = QUORH_DRDB(com)->CachedKids;
            warn("Quor Handle cleared whilst still holding %d cached kids!", (int)HvUSEDKEYS(cached));
            release(aTHX_ QUORH_DRDB(com)->CachedKids);
        }
        if (com->flags & QUORCF_Active) {
            warn("Quor Handle cleared whilst still active!");
            quorh_active_off(aTHX_ com);    /* may panic; the record then stays set up */
            dump = true;
        }
        if (com->flags & QUORCF_IMPSET) {
            warn("Quor Handle has uncleared implementors data");
            dump = true;
        }
        if (com->kids) {
            warn("Quor Handle has %d uncleared child handles", (int)com->kids);
            dump = true;
        }
    }
    if (dump && quor_trace_level(aTHX) < 3)
        quorh_dumpcom(aTHX_ com, "quorh_clearcom");

    /* last_handle holds no count.  A handle that goes without a dispatched
     * DESTROY (an inner handle blessed into a class whose DESTROY is not
     * the dispatcher's, or a record a driver clears) must not leave it on a
     * freed hash: it moves to the parent, as the dispatcher moves it. */
    quorh_leave_last_handle(aTHX_ com);

    /* The parent stops counting this child before the last reference to
     * it goes: releasing parent_handle may clear the parent right away. */
    if (com->parent_com && !destructing)
        --com->parent_com->kids;
    if (com->type == QUORT_ST)
        release(aTHX_ QUORH_STMT(com)->fbav);
    /* The attribute store counts a driver's CachedKids as it does a
     * database's, which global destruction also leaves here unreported. */
    if (com->type <= QUORT_DB)
        release(aTHX_ QUORH_DRDB(com)->CachedKids);
    release(aTHX_ com->imp_data);
    if (com->type <= QUORT_ST) {
        release(aTHX_ com->Handlers);
        release(aTHX_ com->Debug);
        release(aTHX_ com->State);
        release(aTHX_ com->Err);
        release(aTHX_ com->Errstr);
    }
    com->parent_com = nullptr;
    release(aTHX_ com->parent_handle);
    com->flags &= ~(U32)QUORCF_COMSET;

    if (quor_trace_level(aTHX) >= 3)
        fprintf(quors->trace_stream, "    quorh_clearcom 0x%lx (com 0x%lx, type %d) done.\n\n",
                (unsigned long)PTR2UV(com->inner_hv), (unsigned long)PTR2UV(com), (int)com->type);
}

int quorh_free_record(pTHX_ SV *inner_hv, MAGIC *mg)
{
    PERL_UNUSED_ARG(inner_hv);
    SV *imp_xxh_sv = mg->mg_obj;
    if (!imp_xxh_sv || SvOBJECT(imp_xxh_sv))
        return 0;   /* its class's DESTROY clears it when the magic lets it go */
    quorh_com_t *com = quorh_record_of_sv(aTHX_ imp_xxh_sv);
    if (!com || !(com->flags & QUORCF_COMSET))
        return 0;
    /* Perl is freeing the hash: a die must not unwind through that. */
    int ret;
    dJMPENV;
    JMPENV_PUSH(ret);
    if (ret == 0)
        quors->clearcom(aTHX_ com);
    JMPENV_POP;
    if (ret == 3)
        Perl_ck_warner(aTHX_ packWARN(WARN_MISC), "\t(in cleanup) %" SVf, SVfARG(ERRSV));
    else if (ret)
        JMPENV_JUMP(ret);   /* exit and the like go on */
    return 0;
}

XSPROTO(XS_Quord__mem__common_DESTROY)
{
    dXSARGS;
    if (items != 1)
        croak("Usage: Quord::_mem::common::DESTROY(imp_xxh_rv)");
    SV *rv = ST(0);
    quorh_com_t *com = SvROK(rv) ? quorh_record_of_sv(aTHX_ SvRV(rv)) : nullptr;
    if (!com)
        croak("Quord::_mem::common::DESTROY: %s is not a Quor handle's data", SvPV_nolen(rv));
    quors->clearcom(aTHX_ com);
    XSRETURN_EMPTY;
}

/* Implementor classes inherit this do-nothing destructor, so a dispatched
 * DESTROY always finds a method. */
XSPROTO(XS_Quord__common_DESTROY)
{
    dXSARGS;
    PERL_UNUSED_VAR(items);
    ST(0) = &PL_sv_undef;
    XSRETURN(1);
}
