/*
 * handles.h - what the handle model offers the rest of the module.
 *
 * A dr, db or st handle is an outer hash tied ("P" magic) to the inner
 * handle, a blessed reference to the inner hash; the inner hash carries "~"
 * magic, with quorh_magic_vtbl, whose object is imp_xxh_sv, the scalar whose
 * buffer holds the handle's record.  The records are in include/quorh_com.h.
 */
#ifndef QUOR_HANDLES_H
#define QUOR_HANDLES_H

#include "format.h"

#include <atomic>

/* Marks the "~" magic that Quor attached, so that extension magic put on a
 * hash by some other module is never taken for a handle's record. */
extern const MGVTBL quorh_magic_vtbl;

/* The dup hook of that magic (clone.cpp): turns the copy a new thread's
 * interpreter gets of a record into an inert one of its own. */
int quorh_dup_record(pTHX_ MAGIC *mg, CLONE_PARAMS *param);

/* What that hook leaves on an inner hash whose record perl did not copy:
 * such a hash is a handle of another thread with nothing behind it. */
extern const MGVTBL quorh_orphan_vtbl;

/* Attaches extension magic of the module's own (the bound values, the
 * watch) to a handle's inner hash, linked in right behind the record's
 * magic: the dispatcher looks for the record at the head of the chain. */
MAGIC *quorh_magic_behind_record(pTHX_ HV *inner_hv, SV *obj, const MGVTBL *vtbl, const char *ptr);

/* The inner handle of an outer or inner handle.  `what` names the caller in
 * the messages; with what == nullptr (quiet mode) every failure returns
 * nullptr instead of dying.  Never returns anything but a hash reference. */
SV *quorh_inner(pTHX_ SV *h, const char *what);

/* The record of an outer handle, an inner handle or last_handle: the buffer
 * of its imp_xxh_sv.  Never null; dies on anything that is not a handle.
 * Slot `getcom`. */
quorh_com_t *quorh_getcom(pTHX_ SV *h);

/* The record of a handle's imp_xxh_sv, which carries a marker magic from
 * the moment quorh_make_com makes it; null for any other value, so that
 * code handed a scalar from Perl reads no record through a stranger. */
quorh_com_t *quorh_record_of_sv(pTHX_ SV *imp_xxh_sv);

/* "Package::name" for a stash, in a mortal's buffer. */
const char *package_var_name(pTHX_ HV *stash, const char *name);

/* Makes a new imp_xxh_sv (one count, the caller's) whose first imp_size
 * bytes are zero with the record made at their head; `extra` bytes follow
 * for the caller to fill.  imp_size 0: the class's $imp_data_size, or the
 * largest record plus 64.  p_h is the parent handle or null.  Dies before
 * making anything when the class does not exist or the size cannot hold
 * the record of the new handle's kind. */
SV *quorh_make_com(pTHX_ SV *p_h, const char *imp_class, STRLEN imp_size, STRLEN extra);

/* quorh_make_com for a class whose stash the caller already holds. */
SV *quorh_make_com_in(pTHX_ SV *p_h, HV *stash, STRLEN imp_size, STRLEN extra);

/* The entries of an inner hash that a record holds counts on: Err, State,
 * Errstr, Handlers, Debug, in that order. */
#define QUORH_ATTRIBS 5

/* The second half of setting a handle up, after every check: makes the
 * record under `stash` (the parent's inner handle, or null, as its parent),
 * fills it from `given` (the inner hash's entries, in QUORH_ATTRIBS order,
 * each already defined and marked as set-up marks them) or, with given
 * null, from quorh_setup_attrib on h, blesses the block into mem_stash when
 * `bless` is set, attaches it to h's hash and makes h the last handle. */
void quorh_attach_record(pTHX_ SV *h, HV *stash, HV *mem_stash, bool bless, SV *parent_inner, SV *imp_datasv,
                         SV *const given[QUORH_ATTRIBS]);

/* The inner hash's entry for attrib, defined from the parent's inner hash
 * when it is not; marked read-only on request.  Dies when it is neither
 * set nor inherited. */
SV *quorh_setup_attrib(pTHX_ SV *h, const char *attrib, SV *parent, bool read_only);

/* Gives the outer handle `orv` its record under imp_class and attaches it
 * to the inner hash.  Nothing is left behind when it dies. */
void quorh_setup_handle(pTHX_ SV *orv, const char *imp_class, SV *parent, SV *imp_datasv);

/* A field record under a statement handle, owned by the calling driver,
 * which clears it with quorh_clearcom before freeing it.  Dies before
 * making anything when sth is not a statement handle.  Slot `make_fdsv`. */
SV *quorh_make_fdsv(pTHX_ SV *sth, const char *imp_class, STRLEN imp_size, const char *fd_name);

/* Clears a record: reports a handle torn down in use, lowers the parent's
 * counts, releases every count the record holds.  A second call only dumps.
 * Slot `clearcom`. */
void quorh_clearcom(pTHX_ quorh_com_t *com);

/* The free hook of the record's magic: clears the record of a block that
 * no companion class's DESTROY will clear (one left unblessed by
 * Quor::_new_sth), as the inner hash goes.  A die while clearing becomes a
 * warning, as it would in a DESTROY. */
int quorh_free_record(pTHX_ SV *inner_hv, MAGIC *mg);

/* Writes the record to the trace stream under `msg` (null: "quorh_dumpcom"),
 * whatever the trace level. */
void quorh_dumpcom(pTHX_ quorh_com_t *com, const char *msg);

/* The scalar an error entry (the record's Err, Errstr or State: a
 * reference) refers to; null if the entry is missing or not a reference. */
static inline SV *quorh_error_sv(SV *entry)
{
    return entry && SvROK(entry) ? SvRV(entry) : nullptr;
}

/* If last_handle refers to this record's inner hash, moves it to the
 * parent's inner hash, or to nothing when there is no parent: it holds no
 * count and must never be left on a hash that is going away. */
static inline void quorh_leave_last_handle(pTHX_ const quorh_com_t *com)
{
    if (!com->inner_hv || SvRV(last_handle) != (SV *)com->inner_hv)
        return;
    SV *parent = com->parent_handle;
    SvRV_set(last_handle, parent && SvROK(parent) ? SvRV(parent) : &PL_sv_undef);
}

/* A call on a handle that is not this process's and interpreter's own
 * (!quorh_is_home).  True when it may still reach the driver: a driver
 * handle, which holds no connection, becomes a forked child's at its first
 * use there; a handle under UseAfterFork (its own or an ancestor's) may be
 * used by the child.  A copy in another thread never may.  (owner.cpp) */
bool quorh_claim_foreign(quorh_com_t *com);

/* Dies for a call `meth` on such a handle that may not reach its driver,
 * naming where the handle was made. */
[[noreturn]] void quorh_refuse_foreign(pTHX_ const quorh_com_t *com, SV *h, const char *meth);

XSPROTO(XS_Quor__setup_handle);
XSPROTO(XS_Quor__new_sth);
XSPROTO(XS_Quor__handle_tables);
XSPROTO(XS_Quor__get_imp_data);
XSPROTO(XS_Quord__common_private_data);
XSPROTO(XS_Quor__inner);
XSPROTO(XS_Quor_dump_handle);
XSPROTO(XS_Quor__svdump);
XSPROTO(XS_Quord__common_DESTROY);
XSPROTO(XS_Quord__mem__common_DESTROY);

/* LongReadLen of a handle with no parent to take it from; a dump shows
 * LongReadLen only when it differs. */
#define QUORH_LONGREADLEN_DEFAULT 80

/* Handles that carry a watch (profile/), in every interpreter of the
 * process.  Only ever a count (never a perl value): threads may change it
 * concurrently.  The watch keeps it; set-up reads it to know whether a new
 * handle may have a watch to inherit. */
extern std::atomic<int> quor_watched_handles;

/* Called when a handle is set up under a parent while some handle carries
 * a watch: the new handle inherits the parent's.  The watch sits above
 * handles/, so the bootstrap points this at it (quor_watch_inherit). */
extern void (*quorh_inherit_watch)(pTHX_ HV *child_hv, HV *parent_hv);

#endif /* QUOR_HANDLES_H */
