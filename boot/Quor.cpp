/*
 * Quor.cpp - the module's bootstrap and its registration table.
 *
 * boot_Quor is the only exported symbol.  It checks the compiled version
 * against the Perl package that loads it, registers every Perl-callable
 * function (the constants first, each with its value as alias index), then
 * builds the state record.  No registered function runs during bootstrap.
 */
#include "boot.h"
#include "format.h"
#include "handles.h"
#include "trace.h"
#include "dispatch.h"
#include "method.h"
#include "attrs.h"
#include "rows.h"
#include "profile.h"

namespace {

/* Quor::_despatch_signals(): runs perl's pending signal handlers.  The
 * busy guard of the driver kit (quor_guard_signals in quor_driver.h)
 * calls it with G_EVAL from inside a driver's library call, so that a
 * handler's die is caught there and thrown again once the library has
 * returned, rather than unwind through the library's C frames. */
XSPROTO(XS_Quor__despatch_signals)
{
    dXSARGS;
    PERL_UNUSED_VAR(items);
    PERL_ASYNC_CHECK();
    XSRETURN_EMPTY;
}

struct quor_xsub {
    const char *name;
    XSUBADDR_t  impl;
    I32         alias;  /* value of a constant, or which of its names a function registered
                           under several was called by (ix) beyond the first; -1 for the
                           rest, whose any_i32 is left alone (some keep counts there) */
};

/* In registration order.  The SQL type constants come from the one list in
 * quor_sqltypes.h, each with its code as alias index. */
const quor_xsub quor_xsubs[] = {
#define QUOR_SQL_TYPE_XSUB_(name, code, numeric) { "Quor::SQL_" #name, XS_Quor_constant, code },
    QUOR_SQL_TYPES(QUOR_SQL_TYPE_XSUB_)
#undef QUOR_SQL_TYPE_XSUB_
    { "Quor::constant",          XS_Quor_constant,  0 },
#define QUOR_MI_XSUB_(name, bit) { "Quor::MI_" #name, XS_Quor_constant, bit },
    QUOR_MI_FLAGS(QUOR_MI_XSUB_)
#undef QUOR_MI_XSUB_

    { "Quor::_setup_handle",            XS_Quor__setup_handle,          -1 },
    { "Quor::_get_imp_data",            XS_Quor__get_imp_data,          -1 },
    { "Quor::_inner",                   XS_Quor__inner,                 -1 },
    { "Quor::_clone_context",           XS_Quor__clone_context,         -1 },
    { "Quor::set_err",                  XS_Quor_set_err,                -1 },
    { "Quor::neat",                     XS_Quor_neat,                   -1 },
    { "Quor::hash",                     XS_Quor_hash,                   -1 },
    { "Quor::looks_like_number",        XS_Quor_looks_like_number,      -1 },
    { "Quor::_install_method",          XS_Quor__install_method,        -1 },
    { "Quor::_debug_dispatch",          XS_Quor_trace,                  -1 },
    { "Quor::trace",                    XS_Quor_trace,                  -1 },
    { "Quor::dump_handle",              XS_Quor_dump_handle,            -1 },
    { "Quor::_svdump",                  XS_Quor__svdump,                -1 },
    { "Quor::var::FETCH",               XS_Quor_var_FETCH,              -1 },
    { "Quor::_profile_data",            XS_Quor__profile_data,          -1 },
    { "Quor::_profile_reset",           XS_Quor__profile_reset,         -1 },
    { "Quor::_profile_program",         XS_Quor__profile_program,       -1 },
    { "Quor::group_literals",           XS_Quor_group_literals,         -1 },
    { "Quor::_despatch_signals",        XS_Quor__despatch_signals,      -1 },
    { "Quord::_::st::_get_fbav",          XS_Quord__st__get_fbav,         -1 },
    { "Quord::_::st::_set_fbav",          XS_Quord__st__set_fbav,         -1 },
    { "Quord::_::st::bind_col",           XS_Quord__st_bind_col,          -1 },
    { "Quord::_::st::bind_columns",       XS_Quord__st_bind_columns,      -1 },
    { "Quord::_::st::fetchrow_array",     XS_Quord__st_fetchrow_array,    -1 },
    { "Quord::_::st::fetchrow",           XS_Quord__st_fetchrow_array,    -1 },
    { "Quord::_::st::fetchrow_arrayref",  XS_Quord__st_fetch,             -1 },
    { "Quord::_::st::fetch",              XS_Quord__st_fetch,             -1 },
    { "Quord::_::st::rows",               XS_Quord__st_rows,              -1 },
    { "Quord::_::common::DESTROY",      XS_Quord__common_DESTROY,       -1 },
    { "Quord::_::common::STORE",        XS_Quord__common_STORE,         -1 },
    { "Quord::_::common::FETCH",        XS_Quord__common_FETCH,         -1 },
    { "Quord::_::common::event",        XS_Quord__common_event,         -1 },
    { "Quord::_::common::private_data", XS_Quor__get_imp_data,          1 },
    { "Quord::_::common::err",          XS_Quord__common_err,           -1 },
    { "Quord::_::common::state",        XS_Quord__common_state,         -1 },
    { "Quord::_::common::errstr",       XS_Quord__common_errstr,        -1 },
    { "Quord::_::common::trace",        XS_Quord__common_trace,         -1 },
    { "Quord::_::common::debug",        XS_Quord__common_trace,         -1 },
    { "Quord::_::common::trace_msg",    XS_Quord__common_trace_msg,     -1 },
    { "Quord::_mem::common::DESTROY",   XS_Quord__mem__common_DESTROY,  -1 },
};

/* Dies unless the version the loader asks for is ours, byte for byte.
 * With a version argument the message names no variable ("$Quor:: 9.9"). */
void quor_check_version(pTHX_ SV **args, I32 items)
{
    const char *module = SvPV_nolen(args[0]);
    const char *var = "";
    SV *want;

    if (items >= 2)
        want = args[1];
    else {
        var = "XS_VERSION";
        want = get_sv(form("%s::%s", module, var), 0);
        if (!want || !SvOK(want)) {
            var = "VERSION";
            want = get_sv(form("%s::%s", module, var), 0);
        }
        if (!want)
            return;     /* neither variable exists: nothing to compare */
    }

    STRLEN len;
    const char *got = SvOK(want) ? SvPV(want, len) : nullptr;
    if (!got || len != sizeof(QUOR_VERSION) - 1 || memNE(got, QUOR_VERSION, len))
        croak("%s object version %s does not match $%s::%s %" SVf,
              module, QUOR_VERSION, module, var, SVfARG(want));
}

} // namespace

XS_EXTERNAL(boot_Quor)
{
    dXSBOOTARGSAPIVERCHK;
    PERL_UNUSED_VAR(mark);
    PERL_UNUSED_VAR(sp);

    if (items < 1)
        croak("Usage: Quor::bootstrap(module, version=$VERSION)");
    quor_check_version(aTHX_ &ST(0), items);

    for (const quor_xsub &x : quor_xsubs) {
        CV *xcv = newXS(x.name, x.impl, QUOR_SOURCE);
        if (x.impl == XS_Quor_constant || x.alias >= 0)
            CvXSUBANY(xcv).any_i32 = x.alias;
    }

    /* The layers below the watch reach it only through what is wired here. */
    quorh_inherit_watch = quor_watch_inherit;

    quor_state_init(aTHX);
    Perl_xs_boot_epilog(aTHX_ ax);
}
