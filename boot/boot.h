/*
 * boot.h - the bootstrap: what boot_Quor (Quor.cpp) uses of state.cpp.
 *
 * The bootstrap is the top of the module: it registers every layer's
 * Perl-callable functions, wires the layers that a lower one calls back
 * into, and builds the state record from every layer's services.  No other
 * folder includes this header.
 */
#ifndef QUOR_BOOT_H
#define QUOR_BOOT_H

#include "base.h"

/* Gives a new thread's interpreter a context of its own; does nothing in
 * an interpreter that has one.  Called by Quor::CLONE. */
void quor_cxt_clone(pTHX);

/* Build and publish the state record; called once by boot_Quor after every
 * function is registered.  Dies as a driver's start-up would. */
void quor_state_init(pTHX);

/* Slot `verify_build`: dies with the interface or structure message. */
void quor_verify_build(pTHX_ const char *name, int api_major, int state_size, int api_minor,
                       int dr_size, int db_size, int st_size, int fd_size);

/* Quor::_clone_context, run by Quor::CLONE in a new thread. */
XSPROTO(XS_Quor__clone_context);

#endif /* QUOR_BOOT_H */
