/*
 * Quor.cpp - the module's bootstrap and its registration table.
 *
 * boot_Quor is the only exported symbol.  It checks the compiled version
 * against the Perl package that loads it, registers every Perl-callable
 * function (the constants first, each with its value as alias index), then
 * builds the state record and installs the interface methods of the one
 * list (methods.h).  No registered function runs during bootstrap.
 */
#include "boot.h"
#include "format.h"
#include "handles.h"
#include "trace.h"
#include "dispatch.h"
#include "method.h"
#include "methods.h"
#include "attrs.h"
#include "rows.h"
#include "profile.h"

namespace {

/* Dies with a Quor::_exit object holding an exit status, which the kit's
 * quor_guard_throw turns back into the exit. */
[[noreturn]] void quor_throw_held_exit(pTHX_ U32 status)
{
    SV *held = newRV_noinc(newSVuv(status));
    sv_bless(held, gv_stashpvs("Quor::_exit", GV_ADD));
    croak_sv(sv_2mortal(held));
}

/* Quor::_despatch_signals(): runs perl's pending signal handlers.  The
 * busy guard of the driver kit (quor_guard_signals in quor_driver.h)
 * calls it with G_EVAL from inside a driver's library call, so that a
 * handler's die is caught there and thrown again once the library has
 * returned, rather than unwind through the library's C frames.
 *
 * exit is not a die: G_EVAL does not stop it, and it unwinds every Perl
 * frame before it longjmps through the library.  perl offers one look at
 * an exit before it unwinds anything: with PERL_EXIT_WARN set, my_exit
 * first warns.  So for the length of the handlers that flag is on and the
 * warning hook is Quor::_hold_exit, which turns the exit into a die of a
 * Quor::_exit object (its status inside); the kit throws that once the
 * library has returned by exiting with the status (quor_guard_throw). */
XSPROTO(XS_Quor__despatch_signals)
{
    dXSARGS;
    PERL_UNUSED_VAR(items);
    if (CV *hold = get_cv("Quor::_hold_exit", 0)) {
        ENTER;
        quor_cxt_t *const cxt = quor_cxt(aTHX);
        SAVEVPTR(cxt->outer_warnhook);
        cxt->outer_warnhook = PL_warnhook;      /* kept alive by the save below */
        SAVEGENERICSV(PL_warnhook);
        PL_warnhook = SvREFCNT_inc_simple_NN((SV *)hold);
        SAVEI8(*(I8 *)&PL_exit_flags);
        PL_exit_flags |= PERL_EXIT_WARN;
        SAVEI32(cxt->held_exit);
        cxt->held_exit = -1;
        PERL_ASYNC_CHECK();
        /* Here only when no handler died, or an eval in a handler caught
         * the held exit: it is thrown again, so that it is not lost. */
        const I32 held = cxt->held_exit;
        LEAVE;
        if (held >= 0)
            quor_throw_held_exit(aTHX_ (U32)held);
    } else
        PERL_ASYNC_CHECK();
    XSRETURN_EMPTY;
}

/* Quor::_hold_exit(message): the warning hook while signal handlers run
 * inside a library call.  A warning of my_exit (it marks itself with
 * PERL_EXIT_ABORT, its guard against a second exit) becomes a die of a
 * Quor::_exit object holding the status; any other warning goes on to
 * the hook the handlers would have had. */
XSPROTO(XS_Quor__hold_exit)
{
    dXSARGS;
    if (items != 1)
        croak_xs_usage(cv, "message");
    SV *const message = ST(0);
    if (!(PL_exit_flags & PERL_EXIT_ABORT)) {
        ENTER;
        SAVESPTR(PL_warnhook);
        PL_warnhook = quor_cxt(aTHX)->outer_warnhook;
        warn_sv(message);
        LEAVE;
        XSRETURN_EMPTY;
    }
    /* my_exit clears its guard only when the warning returns; this one
     * does not, and a second exit while the die unwinds must be held too,
     * not abort the process. */
    PL_exit_flags &= ~PERL_EXIT_ABORT;
    const char *text = SvPV_nolen(message);
    static const char prefix[] = "Unexpected exit ";
    const U32 status = strncmp(text, prefix, sizeof prefix - 1) == 0 && isDIGIT(text[sizeof prefix - 1])
        ? (U32)strtoul(text + sizeof prefix - 1, nullptr, 10)
        : (U32)STATUS_EXIT;     /* "Unexpected exit failure": my_failure_exit set it */
    quor_cxt(aTHX)->held_exit = (I32)(status & 0xFFFF);
    quor_throw_held_exit(aTHX_ status);
}

constexpr bool has_base(XSUBADDR_t base)
{
    return base != nullptr;
}

/* Quor::_methods(): the list of interface methods, as
 * [class, name, min, max, params, flags, base], base true when the method
 * has a compiled base method; for tests and tools.  Made on request, so
 * that loading the module builds no Perl data for it. */
XSPROTO(XS_Quor__methods)
{
    dXSARGS;
    PERL_UNUSED_VAR(items);
    struct row { const char *cls, *name; int min, max; const char *params; unsigned flags; bool base; };
    static const row rows[] = {
#define QUOR_METHOD_ROW_(cls, name, min, max, params, flags, watch, base) \
        { #cls, #name, min, max, params, (unsigned)(flags), has_base(base) },
        QUOR_METHODS(QUOR_METHOD_ROW_)
#undef QUOR_METHOD_ROW_
    };
    SP -= items;
    EXTEND(SP, (SSize_t)(sizeof rows / sizeof rows[0]));
    for (const row &r : rows) {
        AV *av = newAV();
        av_push(av, newSVpv(r.cls, 0));
        av_push(av, newSVpv(r.name, 0));
        av_push(av, newSViv(r.min));
        av_push(av, newSViv(r.max));
        av_push(av, newSVpv(r.params, 0));
        av_push(av, r.flags & QUOR_NO_RULES ? newSV(0) : newSVuv(r.flags));
        av_push(av, newSViv(r.base));
        mPUSHs(newRV_noinc((SV *)av));
    }
    PUTBACK;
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
    { "Quor::_new_sth",                 XS_Quor__new_sth,               -1 },
    { "Quor::_handle_tables",           XS_Quor__handle_tables,         -1 },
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
    { "Quor::_hold_exit",               XS_Quor__hold_exit,             -1 },
    { "Quor::_methods",                 XS_Quor__methods,               -1 },
    /* The compiled base methods of the interface methods. */
#define QUOR_BASE_XSUB_(cls, name, min, max, params, flags, watch, base) \
    { "Quord::_::" #cls "::" #name, base, -1 },
    QUOR_METHODS(QUOR_BASE_XSUB_)
#undef QUOR_BASE_XSUB_
    /* What the base classes have beyond the interface. */
    { "Quord::_::st::_get_fbav",          XS_Quord__st__get_fbav,         -1 },
    { "Quord::_::st::_set_fbav",          XS_Quord__st__set_fbav,         -1 },
    { "Quord::_::st::bind_columns",       XS_Quord__st_bind_columns,      -1 },
    { "Quord::_::common::debug",        XS_Quord__common_trace,         -1 },
    { "Quord::_mem::common::DESTROY",   XS_Quord__mem__common_DESTROY,  -1 },
};

/* The interface methods' rules, made by the compiler from the list. */
constexpr method_info method_rules[] = {
#define QUOR_METHOD_RULES_(cls, name, min, max, params, flags, watch, base) \
    quor_method_rules(min, max, params, (U16)((flags) & ~QUOR_NO_RULES) | ((min) ? MI_HAS_USAGE : 0)),
    QUOR_METHODS(QUOR_METHOD_RULES_)
#undef QUOR_METHOD_RULES_
};

/* Each method's installed name, and whether it has rules at all. */
const struct {
    const char *name;
    bool        has_rules;
} method_names[] = {
#define QUOR_METHOD_NAME_(cls, name, min, max, params, flags, watch, base) \
    { "Quor::" #cls "::" #name, !((flags) & QUOR_NO_RULES) },
    QUOR_METHODS(QUOR_METHOD_NAME_)
#undef QUOR_METHOD_NAME_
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
        if (!x.impl)
            continue;           /* an interface method whose base is not compiled */
        CV *xcv = newXS(x.name, x.impl, QUOR_SOURCE);
        if (x.impl == XS_Quor_constant || x.alias >= 0)
            CvXSUBANY(xcv).any_i32 = x.alias;
    }

    /* The layers below the watch reach it only through what is wired here. */
    quorh_inherit_watch = quor_watch_inherit;
    quor_table_rows = quor_op_rows;

    quor_state_init(aTHX);

    /* The interface methods, from the one list: installed here rather than
     * by lib/Quor.pm, so that loading the module builds no table in Perl
     * and makes no call per method, and the rules are read-only data. */
    static_assert(sizeof method_rules / sizeof method_rules[0] == sizeof method_names / sizeof method_names[0]);
    for (size_t i = 0; i < sizeof method_names / sizeof method_names[0]; ++i)
        quor_install_method(aTHX_ method_names[i].name, QUOR_SOURCE, false,
                            method_names[i].has_rules ? &method_rules[i] : nullptr);
    Perl_xs_boot_epilog(aTHX_ ax);
}
