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
#include "handles.h"

/* The running interpreter's record for the installed sub cv, once any_ptr
 * is found to be another interpreter's. */
quor_method *quor_method_here(pTHX_ CV *cv);

/* The values a call binds (mi->values), settled in place in its arguments
 * (PL_stack_base[first] on, after the handle): each read once into a plain scalar.  False
 * with the error recorded on `com` when one is a reference that is no
 * value (settle.cpp). */
bool quor_settle_values(pTHX_ quorh_com_t *com, const method_info *mi, SSize_t first, I32 nargs);

/* A statement text argument (PL_stack_base[first]), settled in place (read
 * once); false with the error recorded when it goes on after a NUL byte. */
bool quor_settle_statement(pTHX_ quorh_com_t *com, SSize_t first);

/* Binds `full_name` ("Quor::db::prepare") to the dispatcher with the rules
 * `mi` (null: none), which must outlive the sub.  `file` names the sub's
 * source; copy_file when it is not a static string. */
void quor_install_method(pTHX_ const char *full_name, const char *file, bool copy_file, const method_info *mi);

/* Drivers' tables of operations (ops.cpp, include/quor_ops.h). */
struct quor_op_ref {
    const void       *fn;       /* the operation; null: none for this method and handle */
    const quor_ops_t *ops;      /* the table it is in */
    U8                shape;    /* what the core does around it (ops.cpp) */
};
/* A method the table can serve: the offset in quor_ops_t of the member
 * that serves it for a dr, db and st handle (0: none), and its shape. */
struct quor_op_entry {
    const char *method;
    U8          shape;
    U16         at[3];
};
extern const quor_op_entry quor_op_entries[];
/* The index of a method the table can serve (quor_method.op), 0 for any
 * other name. */
U8 quor_op_index_of(const char *meth);
/* The table of a handle's class, found at its first call (ops.cpp). */
const quor_ops_t *quor_ops_resolve(pTHX_ const quorh_com_t *com);

/* The operation the handle's driver registered for method `index`.  Its
 * table is kept in the mg_ptr of the record's magic, at the head of the
 * inner hash's chain on every handle a call reaches at one look. */
static inline quor_op_ref quor_op_find(pTHX_ const quorh_com_t *com, U8 index)
{
    const MAGIC *mg = SvMAGIC(com->inner_hv);
    const quor_ops_t *ops = mg && mg->mg_virtual == &quorh_magic_vtbl && mg->mg_ptr
                                ? (const quor_ops_t *)mg->mg_ptr
                                : quor_ops_resolve(aTHX_ com);
    /* A driver without a table (size 0) leaves at the first test. */
    const unsigned kind = com->type - QUORT_DR;
    if (!ops->size || !index || kind > QUORT_ST - QUORT_DR) [[likely]]
        return {};
    const quor_op_entry &e = quor_op_entries[index];
    const size_t at = e.at[kind];
    if (!at || at + sizeof(void *) > ops->size)
        return {};
    const void *fn;
    memcpy(&fn, (const char *)ops + at, sizeof fn);
    return { fn, ops, e.shape };
}

/* Calls it with the call's `items` arguments from PL_stack_base[base + 1]
 * on, the results replacing them; their number, or QUOR_OP_SKIP with
 * nothing changed. */
I32 quor_op_run(pTHX_ const quor_op_ref &op, quorh_com_t *com, SSize_t base, I32 items, U8 gimme);
/* $Quor::rows through the table (attrs.h, quor_table_rows). */
bool quor_op_rows(pTHX_ quorh_com_t *com, IV *rows);
/* State record slots register_ops, is_observed and columns_changed. */
void quor_register_ops(pTHX_ const quor_ops_t *ops);
int quor_is_observed(pTHX_ const quorh_com_t *com);
void quor_columns_changed(pTHX_ quorh_stmt_t *st, I32 nfields);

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
