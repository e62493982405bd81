/*
 * owner.cpp - which process and interpreter a handle belongs to, and what
 * a call made anywhere else may do.
 *
 * A record made before the last fork, or copied into another thread's
 * interpreter, holds a connection that is not this process's or this
 * interpreter's to use (quorh_is_home says which, without a system call).
 * The dispatcher asks here before it lets such a call reach the driver.
 */
#include "handles.h"

/* The UseAfterFork attribute of the handle or of one of its ancestors.
 * In a forked child the parent_com chain is the child's copy, whole. */
static bool use_after_fork(const quorh_com_t *com)
{
    for (; com; com = com->parent_com)
        if (com->birth_gen & QUORH_GEN_UseAfterFork)
            return true;
    return false;
}

bool quorh_claim_foreign(quorh_com_t *com)
{
    const bool cloned = (com->birth_gen & QUORH_GEN_MASK) == QUORH_GEN_CLONED;
    if (cloned)
        return false;
    if (com->type == QUORT_DR) {
        /* A driver handle holds no connection, and a child connects
         * through it: it becomes the child's at its first use there. */
        com->birth_gen = (com->birth_gen & ~QUORH_GEN_MASK) | quor_fork_generation;
        com->birth_pid = quor_pid;
        return true;
    }
    return use_after_fork(com);
}

void quorh_refuse_foreign(pTHX_ const quorh_com_t *com, SV *h, const char *meth)
{
    const char *imp_class = HvNAME_get(com->imp_stash);
    if ((com->birth_gen & QUORH_GEN_MASK) == QUORH_GEN_CLONED)
        croak("%s %s failed: handle %s was made in another thread; connect again in this one",
              imp_class ? imp_class : "", meth, SvPV_nolen(h));
    croak("%s %s failed: handle %s was made in process %lu, not in this one (%lu); "
          "connect again in the child (or see UseAfterFork)",
          imp_class ? imp_class : "", meth, SvPV_nolen(h), (unsigned long)com->birth_pid,
          (unsigned long)quor_pid);
}
