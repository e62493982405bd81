/*
 * clone.cpp - what a new thread's interpreter gets of its parent's handles.
 *
 * perl_clone copies every scalar the new interpreter can reach, the inner
 * hashes and their record scalars included, but a record's bytes are
 * copied as they are: its pointers still lead to the parent's scalars, and
 * the driver's fields behind it to the parent's connection.  The record
 * magic's dup hook (MGf_DUP) runs in the new interpreter once the record
 * scalar is copied, and makes the copy consistent and inert:
 *   - every perl value it points at becomes the new interpreter's copy,
 *     with the counts the record holds, so that reading attributes works
 *     and destroying the copy releases only the new interpreter's scalars;
 *   - it forgets its parent's record (which lives in the other
 *     interpreter) and no longer counts in it;
 *   - birth_gen becomes QUORH_GEN_CLONED, so the dispatcher refuses every
 *     method, DESTROY never reaches the driver, and the driver's fields
 *     (raw copies of the parent's) are never read.
 */
#include "handles.h"

const MGVTBL quorh_orphan_vtbl = {};

int quorh_dup_record(pTHX_ MAGIC *mg, CLONE_PARAMS *param)
{
    /* mg_obj is counted (MGf_REFCOUNTED), so perl has already copied the
     * record scalar for this interpreter, its buffer included; but perl
     * copies an object whose class it did not mark cloneable as an empty
     * scalar (a handle a joined thread returns, when the thread made its
     * class).  With no record behind it the magic must not pass for a
     * handle's: it is marked an orphan, which resolution refuses. */
    SV *imp_xxh_sv = mg->mg_obj;
    if (!imp_xxh_sv || !quorh_record_of_sv(aTHX_ imp_xxh_sv)
        || SvCUR(imp_xxh_sv) < sizeof(quorh_com_t)) {
        mg->mg_virtual = const_cast<MGVTBL *>(&quorh_orphan_vtbl);
        return 0;
    }
    quorh_com_t *com = (quorh_com_t *)SvPVX(imp_xxh_sv);
    if (!(com->flags & QUORCF_COMSET) || com->type > QUORT_ST)
        return 0;   /* a cleared record holds nothing; field records are never on a hash */

    com->birth_gen = QUORH_GEN_CLONED;
    com->parent_com = nullptr;
    com->inner_hv = MUTABLE_HV(sv_dup((SV *)com->inner_hv, param));
    com->imp_stash = MUTABLE_HV(sv_dup((SV *)com->imp_stash, param));
    com->parent_handle = sv_dup_inc(com->parent_handle, param);
    com->imp_data = sv_dup_inc(com->imp_data, param);
    com->Debug = sv_dup_inc(com->Debug, param);
    com->State = sv_dup_inc(com->State, param);
    com->Err = sv_dup_inc(com->Err, param);
    com->Errstr = sv_dup_inc(com->Errstr, param);
    com->Handlers = sv_dup_inc(com->Handlers, param);
    if (com->type <= QUORT_DB)
        QUORH_DRDB(com)->CachedKids = MUTABLE_HV(sv_dup_inc((SV *)QUORH_DRDB(com)->CachedKids, param));
    else
        QUORH_STMT(com)->fbav = MUTABLE_AV(sv_dup_inc((SV *)QUORH_STMT(com)->fbav, param));
    /* Calls running on the parent's handle are not running here. */
    com->call_depth = 0;
    return 0;
}
