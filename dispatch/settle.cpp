/*
 * settle.cpp - what the dispatcher does to a call's values and statement
 * text before any driver code runs, the same for every driver.
 *
 * Values: every value a call binds (execute, bind_param, do, the select
 * methods, execute_array's columns: method_info's `values`) is read once,
 * here.  A plain scalar (no get-magic, no reference) is left where it is,
 * at no cost; any other is read once (its get-magic, its overloading)
 * into a plain mortal copy that takes its place in the call's arguments,
 * so that ParamValues, the slow-statement watch, the trace and the driver
 * all see that one copy and no Perl code runs when a driver reads a value.
 * A reference that does not stringify through overloading is refused
 * (22023), naming the placeholder: its address is no value to store.
 *
 * Statement text: a text that goes on after a NUL byte is refused, as
 * every engine reads a statement as a C string and would stop there (a
 * WHERE clause cut off); NULs and white space only may follow.
 */
#include "dispatch.h"
#include "attrs.h"
#include "handles.h"
#include "format.h"

namespace {

/* The one way these errors are recorded: Err 1, the message, the state. */
void refuse(pTHX_ quorh_com_t *com, const char *state, SV *msg)
{
    SV *err = quorh_error_sv(com->Err);
    SV *errstr = quorh_error_sv(com->Errstr);
    SV *statesv = quorh_error_sv(com->State);
    if (!err || !errstr || !statesv)
        croak_sv(msg);
    sv_setiv(err, 1);
    sv_setsv(errstr, msg);
    sv_setpv(statesv, state);
}

void refuse_reference(pTHX_ quorh_com_t *com, SV *value, SV *where)
{
    SV *msg = sv_2mortal(newSVpvf("the value for %" SVf " is a reference (%s), not a value to bind: "
                                  "give its contents, or an object that stringifies",
                                  SVfARG(where), neatsvpv(aTHX_ value, 0)));
    refuse(aTHX_ com, "22023", msg);
}

/* One value read once: the scalar itself when plain, else a plain mortal
 * copy.  Null for a reference without string or number overloading. */
SV *settle_value(pTHX_ SV *value)
{
    SvGETMAGIC(value);
    SV *copy = sv_newmortal();
    if (SvROK(value)) {
        SV *as = SvAMAGIC(value) ? AMG_CALLunary(value, string_amg) : nullptr;
        if (!as || SvROK(as))
            return nullptr;
        sv_setsv_flags(copy, as, SV_GMAGIC | SV_NOSTEAL | SV_DO_COW_SVSETSV);
        return copy;
    }
    sv_setsv_flags(copy, value, SV_NOSTEAL | SV_DO_COW_SVSETSV);
    return copy;
}

inline bool plain(const SV *value)
{
    return !(SvFLAGS(value) & (SVs_GMG | SVf_ROK));
}

/* The name of placeholder n (1-based) of a call, for an error. */
SV *placeholder(pTHX_ IV n)
{
    return sv_2mortal(newSVpvf("placeholder %" IVdf, n));
}

/* An execute_array column: an array of values (settled into a new array
 * when any element needs it, or when the array is tied), or one value for
 * every tuple. */
bool settle_column(pTHX_ quorh_com_t *com, SV **slot, int c)
{
    SV *col = *slot;
    if (SvGMAGICAL(col))
        *slot = col = sv_mortalcopy(col);
    if (!SvROK(col) || SvTYPE(SvRV(col)) != SVt_PVAV || SvOBJECT(SvRV(col))) {
        if (plain(col))
            return true;
        SV *v = settle_value(aTHX_ col);
        if (!v) {
            refuse_reference(aTHX_ com, col, placeholder(aTHX_ c + 1));
            return false;
        }
        *slot = v;
        return true;
    }
    AV *av = (AV *)SvRV(col);
    bool all_plain = !SvRMAGICAL(av);
    for (SSize_t i = 0, n = all_plain ? AvFILLp(av) + 1 : 0; i < n && all_plain; ++i)
        all_plain = !AvARRAY(av)[i] || plain(AvARRAY(av)[i]);
    if (all_plain)
        return true;
    AV *copy = (AV *)sv_2mortal((SV *)newAV());
    const SSize_t n = av_top_index(av) + 1;
    av_extend(copy, n);
    for (SSize_t i = 0; i < n; ++i) {
        SV **e = av_fetch(av, i, 0);
        SV *v = e ? *e : &PL_sv_undef;
        SV *s = plain(v) ? v : settle_value(aTHX_ v);
        if (!s) {
            refuse_reference(aTHX_ com, v, sv_2mortal(newSVpvf("tuple %ld, placeholder %d", (long)i + 1, c + 1)));
            return false;
        }
        av_store(copy, i, newSVsv_nomg(s));
    }
    *slot = sv_2mortal(newRV_inc((SV *)copy));
    return true;
}

} // namespace

/* The arguments are read through PL_stack_base afresh after each value:
 * the Perl code a value runs (FETCH, overloading) may move the stack. */
#define ARG(i) PL_stack_base[first + (i)]

bool quor_settle_values(pTHX_ quorh_com_t *com, const method_info *mi, SSize_t first, I32 nargs)
{
    const I32 from = mi->values_from;
    if (mi->values == QUOR_VALUES_ONE) {
        if (nargs <= from || plain(ARG(from)))
            return true;
        SV *v = settle_value(aTHX_ ARG(from));
        if (!v) {
            SV *which = ARG(0);
            SV *where = looks_like_number(which) ? placeholder(aTHX_ SvIV(which))
                                                 : sv_2mortal(newSVpvf("placeholder %s", neatsvpv(aTHX_ which, 0)));
            refuse_reference(aTHX_ com, ARG(from), where);
            return false;
        }
        ARG(from) = v;
        return true;
    }
    for (I32 i = from; i < nargs; ++i) {
        if (mi->values == QUOR_VALUES_COLUMNS) {
            SV *col = ARG(i);
            const bool ok = settle_column(aTHX_ com, &col, (int)(i - from));
            ARG(i) = col;
            if (!ok)
                return false;
            continue;
        }
        if (plain(ARG(i)))
            continue;
        SV *v = settle_value(aTHX_ ARG(i));
        if (!v) {
            refuse_reference(aTHX_ com, ARG(i), placeholder(aTHX_ i - from + 1));
            return false;
        }
        ARG(i) = v;
    }
    return true;
}

bool quor_settle_statement(pTHX_ quorh_com_t *com, SSize_t first)
{
    SV *sv = ARG(0);
    if (SvGMAGICAL(sv))
        ARG(0) = sv = sv_mortalcopy(sv);
    if (SvROK(sv)) {
        /* A prepared statement handle (the select methods take one) is
         * left to the method; an object that stringifies is its text. */
        SV *as = SvAMAGIC(sv) ? AMG_CALLunary(sv, string_amg) : nullptr;
        if (!as || SvROK(as))
            return true;
        ARG(0) = sv = sv_mortalcopy(as);
    }
    if (!SvPOK(sv))
        return true;
    const char *p = SvPVX(sv);
    const STRLEN len = SvCUR(sv);
    const char *nul = (const char *)memchr(p, 0, len);
    if (!nul)
        return true;
    for (const char *q = nul; q < p + len; ++q)
        if (*q && !isSPACE(*q)) {
            refuse(aTHX_ com, "42000",
                   sv_2mortal(newSVpvf("statement text goes on after a NUL byte, where the engine would "
                                       "stop reading (byte %ld)", (long)(q - p))));
            return false;
        }
    return true;
}
