/*
 * dispatch.h - what method dispatch offers the rest of the module.
 *
 * Every interface method the Perl-level package installs is a sub bound to
 * XS_Quor_dispatch.  What tells one method from another is the sub's
 * quor_method record (method.h, in base/: the watch reads it too): its
 * name and, when it was installed with rules, its method_info.
 */
#ifndef QUOR_DISPATCH_H
#define QUOR_DISPATCH_H

#include "method.h"

/* The running interpreter's record for the installed sub cv, once any_ptr
 * is found to be another interpreter's. */
quor_method *quor_method_here(pTHX_ CV *cv);

XSPROTO(XS_Quor_dispatch);
XSPROTO(XS_Quor__install_method);

/* The dispatcher's trace lines (dtrace.cpp).  `depth` is the call depth;
 * the level tests are the caller's. */
void dtrace_entry(pTHX_ const char *meth, SV *h, I32 items, U8 gimme, const method_info *mi);
void dtrace_note(pTHX_ const char *note);
void dtrace_call(pTHX_ int depth, CV *imp_cv, const char *meth, HV *imp_stash, SV *orig_h,
                 HV *inner_hv, bool via_outer, SV **args, I32 nargs);
void dtrace_return(pTHX_ int depth, const char *meth, const char *store_key, const char *store_value,
                   U8 gimme, SV **results, I32 count, SV *cached_key);
void dtrace_error(pTHX_ SV *err, SV *errstr);

#endif /* QUOR_DISPATCH_H */
