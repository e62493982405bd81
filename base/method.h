/*
 * method.h - the record of an installed interface method: the rules it was
 * installed with and what the dispatcher caches per sub.  The dispatcher
 * (dispatch/) writes and reads it; the watch (profile/), which sits below
 * the dispatcher, reads what a method means to it from the same record.
 */
#ifndef QUOR_METHOD_H
#define QUOR_METHOD_H

#include "base.h"

/* The flags of a method's rules, the one list: the bits below, which the
 * list of interface methods (methods.h) names, and the Perl constants
 * Quor::MI_* the bootstrap registers from it, with which a method
 * installed from Perl (_install_method) gives its flags (the "O" entry). */
#define QUOR_MI_FLAGS(X) \
    X(HAS_USAGE,  0x0001)   /* check the argument count */ \
    X(REDIRECT,   0x0002)   /* the last argument names the method to call */ \
    X(KEEP_ERROR, 0x0004)   /* neither clear nor report the error state */ \
    X(BINDS_ALL,  0x0008)   /* the arguments are the values bound, from placeholder 1 */ \
    X(BINDS_ONE,  0x0010)   /* the first argument names a placeholder, the second is its value */ \
    X(STATEMENT,  0x0020)   /* the first argument is a statement's text (the SQL trace flag) */ \
    X(ATTR_2,     0x0040)   /* the second argument, when given, is undef or a hash of attributes */ \
    X(ATTR_3,     0x0080)   /* the same for the third argument */

enum : U16 {
#define QUOR_MI_ENUM_(name, bit) MI_##name = bit,
    QUOR_MI_FLAGS(QUOR_MI_ENUM_)
#undef QUOR_MI_ENUM_
};

/* The keys of a rules hash as _install_method takes them; one letter each
 * because that is the form drivers already write. */
#define QUOR_RULE_USAGE "U"     /* [min args, max args (0: no limit), parameter text], the handle counted */
#define QUOR_RULE_FLAGS "O"     /* MI_* bits */

/* The rules of an installed method.  Those of the methods of methods.h
 * are made at compile time and live in the module's read-only data; those
 * installed through _install_method are allocated then and never freed:
 * the installed sub points at them for the life of the process. */
struct method_info {
    I16         usage_min;  /* arguments, handle included; 0: no count check */
    I16         usage_max;  /* 0 or less: no upper bound */
    const char *usage_msg;  /* parameter text of the usage message; static, or an own copy */
    U16         flags;      /* MI_* bits; others are kept and traced only */
    U8          values;     /* QUOR_VALUES_*: which arguments are values to bind */
    U8          values_from;/* the first of them, counted from 0 after the handle */
};

/* Which arguments of a call are values the driver binds, for the core to
 * settle before the driver runs (dispatch/settle.cpp).  Found at
 * installation: BINDS_ALL and BINDS_ONE say it, and so does a usage text
 * that names @bind_values (the rest of the arguments, from there on) or
 * @bind_arrays (execute_array's columns, from there on). */
enum : U8 {
    QUOR_VALUES_NONE,
    QUOR_VALUES_ONE,        /* one value, at values_from (bind_param's second argument) */
    QUOR_VALUES_REST,       /* every argument from values_from on */
    QUOR_VALUES_COLUMNS,    /* from values_from on, each an array of values or one value */
};

/* The rules of a method: `flags` as given, `usage` its parameter text.
 * The values to settle come from the flags or else from the usage text:
 * the arguments from the one it calls @bind_values (or @bind_arrays) on,
 * counted by the commas before it.  constexpr: the bootstrap's table is
 * made by the compiler, _install_method calls it at run time. */
constexpr method_info quor_method_rules(I16 min, I16 max, const char *usage, U16 flags)
{
    method_info mi { min, max, usage, flags, QUOR_VALUES_NONE, 0 };
    if (flags & MI_BINDS_ALL) {
        mi.values = QUOR_VALUES_REST;
        return mi;
    }
    if (flags & MI_BINDS_ONE) {
        mi.values = QUOR_VALUES_ONE;
        mi.values_from = 1;
        return mi;
    }
    constexpr auto names = [](const char *p, const char *word) {
        for (; *word; ++p, ++word)
            if (*p != *word)
                return false;
        return true;
    };
    U8 commas = 0;
    for (const char *p = usage; p && *p; ++p) {
        if (names(p, "@bind_values") || names(p, "@bind_arrays")) {
            mi.values = p[6] == 'v' ? QUOR_VALUES_REST : QUOR_VALUES_COLUMNS;
            mi.values_from = commas;
            return mi;
        }
        commas += *p == ',';
    }
    return mi;
}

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
 * record with an empty cache and points the new sub's any_ptr at it while
 * the interpreter is being made (the parent may free its own record at
 * any time after); quor_method_here remains for a sub whose magic did
 * not name it. */
struct quor_method {
    const method_info *info;    /* null for a method installed without rules; shared, never freed */
    const char        *name;    /* the sub's name without its package; own copy */
    quor_method_kind   kind;
    PerlInterpreter   *owner;   /* the interpreter whose sub this is: the only one to use imp */
    U8                 watch;   /* QUOR_WATCH_* bits (profile.h): what timing the call means */
    U8                 op;      /* which operation of a driver's table serves it (dispatch/ops.cpp); 0: none */
    quor_imp_cache     imp;     /* written by the dispatcher */
};

/* What a method name means to the dispatcher. */
static inline quor_method_kind quor_method_kind_of(const char *name)
{
    if (strEQ(name, "FETCH"))
        return QUOR_METH_FETCH;
    if (strEQ(name, "STORE"))
        return QUOR_METH_STORE;
    if (strEQ(name, "DESTROY"))
        return QUOR_METH_DESTROY;
    return QUOR_METH_PLAIN;
}

#endif /* QUOR_METHOD_H */
