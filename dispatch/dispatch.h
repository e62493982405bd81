/*
 * dispatch.h - what method dispatch offers the rest of the module.
 *
 * Every interface method the Perl-level package installs is a sub bound to
 * XS_Quor_dispatch.  What tells one method from another is the sub's
 * quor_method record: its name and, when it was installed with rules, its
 * method_info.
 */
#ifndef QUOR_DISPATCH_H
#define QUOR_DISPATCH_H

#include "core.h"

#define MI_HAS_USAGE  0x0001    /* check the argument count */
#define MI_REDIRECT   0x0002    /* the last argument names the method to call */
#define MI_KEEP_ERROR 0x0004    /* neither clear nor report the error state */
#define MI_BINDS_ALL  0x0008    /* the arguments are the values bound, from placeholder 1 */
#define MI_BINDS_ONE  0x0010    /* the first argument names a placeholder, the second is its value */
#define MI_STATEMENT  0x0020    /* the first argument is a statement's text (the SQL trace flag) */

/* The rules of an installed method.  Allocated at installation and never
 * freed: the installed sub points at it for the life of the process. */
struct method_info {
    I16   usage_min;    /* arguments, handle included; 0: no count check */
    I16   usage_max;    /* 0 or less: no upper bound */
    char *usage_msg;    /* parameter text of the usage message; own copy */
    U16   flags;        /* MI_* bits; others are kept and traced only */
};

enum quor_method_kind : U8 { QUOR_METH_PLAIN, QUOR_METH_FETCH, QUOR_METH_STORE, QUOR_METH_DESTROY };

/* The implementation the last call of a method found, reused while the
 * call is on the same implementor class and perl has changed nothing that
 * method lookup in that class depends on.  Holds a count on both. */
struct quor_imp_cache {
    HV  *stash;     /* the implementor class looked in; null: empty */
    CV  *cv;        /* what the lookup found there */
    U32  gen;       /* quor_imp_generation(stash) at the time */
};

/* Attached to every installed sub: owned by the sub's magic (freed with
 * the sub), reached through CvXSUBANY.any_ptr.  Each interpreter has its
 * own: the copy of the sub a new thread gets, and its any_ptr, start out
 * as the parent's, so the magic's dup hook makes the new interpreter a
 * record with an empty cache, and quor_method_here points any_ptr at it
 * on the first call there. */
struct quor_method {
    const method_info *info;    /* null for a method installed without rules; shared, never freed */
    const char        *name;    /* the sub's name without its package; own copy */
    quor_method_kind   kind;
    PerlInterpreter   *owner;   /* the interpreter whose sub this is: the only one to use imp */
    U8                 watch;   /* QUOR_WATCH_* bits (profile.h): what timing the call means */
    quor_imp_cache     imp;     /* written by the dispatcher */
};

/* The running interpreter's record for the installed sub cv, once any_ptr
 * is found to be another interpreter's. */
quor_method *quor_method_here(pTHX_ CV *cv);

quor_method_kind quor_method_kind_of(const char *name);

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
