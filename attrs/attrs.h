/*
 * attrs.h - what attributes and errors offer the rest of the module: the
 * attribute store and fetch behind every handle's STORE and FETCH, the
 * error state, the last-handle package variables and events.
 */
#ifndef QUOR_ATTRS_H
#define QUOR_ATTRS_H

#include "base.h"
#include "method.h"

/* Slot `store_attr`: 1 when the key was handled, 0 when it is left to the
 * caller; dies on a value or key the handle cannot take.  The inner hash
 * (the record's, whichever handle h is) keeps a copy of the value, never
 * the caller's scalar.  Keys are compared whole, NULs included; a magical
 * key or value is read once. */
int quor_store_attr(pTHX_ SV *h, SV *keysv, int quorkey, SV *valuesv);

/* Slot `fetch_attr`: the value, one of the shared immortals or a mortal.
 * Keys are compared whole; a magical key is read once. */
SV *quor_fetch_attr(pTHX_ SV *h, SV *keysv, int quorkey);

/* Slot `event`: runs the handle's handlers from last to first until one
 * returns true; that value, or undef.  The result is the interpreter's,
 * valid until the caller frees its temporaries. */
SV *quor_event(pTHX_ SV *h, const char *type, SV *a1, SV *a2);

/* $Quor::rows of a statement whose driver's table of operations answers
 * rows (dispatch/ops.cpp; the bootstrap points this at it): true with the
 * count in *rows, false when the table has no rows for the record. */
extern bool (*quor_table_rows)(pTHX_ quorh_com_t *com, IV *rows);

/* The state rule shared by Quord::_::common::state and $Quor::state:
 * "00000" and no error read as false, an error without a state as
 * "S1000". */
SV *quor_state_value(pTHX_ const quorh_com_t *com);

/* ParamValues (params.cpp).  The dispatcher records the values each
 * execute(@values) or bind_param($p, $value) on a statement is about to
 * bind, before the driver sees them; `one` is true for bind_param. */
void quor_record_params(pTHX_ quorh_com_t *com, bool one, SV **args, I32 nargs);

/* The values last recorded for the statement whose inner hash is `hv`, as
 * a new mortal hash keyed by placeholder (1, 2, ... or the name given). */
HV *quor_param_values(pTHX_ HV *hv);

/* The boolean attributes kept as bits of the record.  `plain`: storing it
 * sets or clears the bit and nothing more (Active and MultiThread have
 * rules of their own). */
struct quor_flag_attr {
    const char *name;
    STRLEN      len;
    U32         bit;
    bool        plain;
    bool        inverted;   /* the bit is set while the attribute is off (PrintWarn: on by default) */
};

/* The flag attribute named by the whole key (not its C string: "Warn\0x"
 * is not Warn), or null. */
const quor_flag_attr *quor_flag_attr_of(const char *key, STRLEN len);

/* The key of a store or fetch, read through its magic once: a tied or
 * magical key is replaced by a mortal copy, which the hash and the trace
 * then read. */
static inline const char *quor_attr_key(pTHX_ SV **keysv, STRLEN *klen)
{
    if (SvGMAGICAL(*keysv))
        *keysv = sv_mortalcopy(*keysv);
    return SvPV_nomg(*keysv, *klen);
}

/* Comparisons of the whole key with a literal, for the store and fetch. */
#define QUOR_KEY_IS(lit) (klen == sizeof(lit) - 1 && memEQ(key, lit, sizeof(lit) - 1))
#define QUOR_KEY_STARTS(lit) (klen >= sizeof(lit) - 1 && memEQ(key, lit, sizeof(lit) - 1))

/* The answer to FETCH, or to a STORE of UseAfterFork or InactiveDestroy,
 * on a handle whose driver may not be called here (made in another
 * process or thread): `args` are the key and value.  Null for every other
 * call, which the caller refuses.  (foreign.cpp) */
SV *quor_foreign_attr(pTHX_ quorh_com_t *com, SV *h, quor_method_kind kind, SV **args);

/* The report of an error a dispatched call recorded on `com` (report.cpp).
 * Warns and/or dies with "CLASS METHOD failed: MESSAGE" as the handle's
 * PrintError and RaiseError say; a HandleError callback sees it first,
 * with the handle the application called (orig_h) and the call's first
 * result, PL_stack_base[ax] when count > 0, which a callback that handles
 * the error may replace.  call_values_shown: the method takes bind values
 * after its attributes (do, the select methods), so ShowErrorStatement
 * shows those kept by quor_keep_call_values. */
void quor_report_error(pTHX_ const quorh_com_t *com, bool call_values_shown, const char *meth, SV *orig_h,
                       I32 ax, I32 count);

/* Keeps the bind values of the application's do or select call on the
 * database handle `com` (the first 32; borrowed: the caller's settled
 * arguments, which outlive the report) for the report of its error; a
 * null `com` forgets them. */
void quor_keep_call_values(const quorh_com_t *com, SV **values, I32 n);

XSPROTO(XS_Quor_set_err);
XSPROTO(XS_Quor_var_FETCH);
XSPROTO(XS_Quord__common_STORE);
XSPROTO(XS_Quord__common_FETCH);
XSPROTO(XS_Quord__common_event);
XSPROTO(XS_Quord__common_err);
XSPROTO(XS_Quord__common_state);
XSPROTO(XS_Quord__common_errstr);

#endif /* QUOR_ATTRS_H */
