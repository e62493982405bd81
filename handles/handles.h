/*
 * handles.h - what the handle model offers the rest of the module.
 *
 * A dr, db or st handle is an outer hash tied ("P" magic) to the inner
 * handle, a blessed reference to the inner hash; the inner hash carries "~"
 * magic, with quorh_magic_vtbl, whose object is imp_xxh_sv, the scalar whose
 * buffer holds the handle's record.  The records are in quorh_com.h.
 */
#ifndef QUOR_HANDLES_H
#define QUOR_HANDLES_H

#include "core.h"

/* Marks the "~" magic that Quor attached, so that extension magic put on a
 * hash by some other module is never taken for a handle's record. */
extern const MGVTBL quorh_magic_vtbl;

/* The inner handle of an outer or inner handle.  `what` names the caller in
 * the messages; with what == nullptr (quiet mode) every failure returns
 * nullptr instead of dying.  Never returns anything but a hash reference. */
SV *quorh_inner(pTHX_ SV *h, const char *what);

/* The record of an outer handle, an inner handle or last_handle: the buffer
 * of its imp_xxh_sv.  Never null; dies on anything that is not a handle.
 * Slot `getcom`. */
quorh_com_t *quorh_getcom(pTHX_ SV *h);

#endif /* QUOR_HANDLES_H */
