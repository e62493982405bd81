/*
 * tracectl.cpp - setting trace levels and the trace file from Perl, and
 * trace_msg, through which Perl code writes into the trace.
 *
 * The module-wide level is quors->debug; each handle's own level is the
 * scalar its record's Debug points at (the inner hash's "Debug" entry).
 * Every trace line of the module and its drivers goes to
 * quors->trace_stream.
 */
#include "handles.h"
#include "trace.h"

#include <errno.h>
#include <string.h>
#include <strings.h>

U32 quor_trace_flags = 0;

/* How many handles were ever given flags of their own: until one is, no
 * call looks for them. */
static UV flagged_handles = 0;

/* Where a handle keeps its own flags: beside Debug, in its hash. */
#define HANDLE_FLAGS_KEY "private_quor_trace_flags"

static const struct {
    const char *name;
    U32 flag;
} trace_flag_names[] = {
    { "SQL", QUOR_TRACE_SQL },
};

void quor_parse_trace(pTHX_ SV *setting, int *level, U32 *flags)
{
    *level = 0;
    *flags = 0;
    if (!SvOK(setting))
        return;
    if (looks_like_number(setting)) {
        *level = (int)SvIV(setting);
        return;
    }
    STRLEN len;
    const char *p = SvPV(setting, len);
    const char *end = p + len;
    while (p < end) {
        while (p < end && (isSPACE(*p) || *p == '|'))
            ++p;
        const char *word = p;
        while (p < end && !isSPACE(*p) && *p != '|')
            ++p;
        const STRLEN wlen = (STRLEN)(p - word);
        if (!wlen)
            break;
        if (isDIGIT(*word) || (*word == '-' && wlen > 1)) {
            SV *number = sv_2mortal(newSVpvn(word, wlen));
            if (!looks_like_number(number))
                quor_croak_caller(aTHX_ "Quor trace: '%" SVf "' is neither a level nor a flag name", SVfARG(number));
            *level = (int)SvIV(number);
            continue;
        }
        bool known = false;
        for (const auto &f : trace_flag_names)
            if (strlen(f.name) == wlen && strncasecmp(word, f.name, wlen) == 0) {
                *flags |= f.flag;
                known = true;
            }
        if (!known)
            quor_croak_caller(aTHX_ "Quor trace: unknown trace flag '%.*s' (known flags: SQL)", (int)wlen, word);
    }
}

U32 quorh_trace_flags(pTHX_ const quorh_com_t *com)
{
    U32 flags = quor_trace_flags;
    if (flagged_handles && com->inner_hv)
        if (SV **own = hv_fetchs(com->inner_hv, HANDLE_FLAGS_KEY, 0); own && SvOK(*own))
            flags |= (U32)SvUV(*own);
    return flags;
}

void quor_trace_statement(pTHX_ const quorh_com_t *com, SV *statement)
{
    if (!(quorh_trace_flags(aTHX_ com) & QUOR_TRACE_SQL) || !statement || SvROK(statement) || !SvOK(statement))
        return;
    STRLEN len;
    const char *text = SvPV(statement, len);
    fputs("    SQL: ", quors->trace_stream);
    fwrite(text, 1, len, quors->trace_stream);
    fputc('\n', quors->trace_stream);
}

/* Every trace line goes to fp from now on; the stream it replaces is let
 * go (closed unless it is standard error). */
static void set_trace_stream(FILE *fp)
{
    FILE *old = quors->trace_stream;
    quors->trace_stream = fp;
    quor_trace_stream_release(old);
}

/* Makes `file` the trace stream; null does nothing, the empty name goes
 * back to standard error.  A file that cannot be opened is reported on the
 * current stream, which stays in use.  Trace files are line-buffered: a
 * process that dies mid-way loses no line. */
static void open_trace_file(pTHX_ const char *file)
{
    if (!file)
        return;
    if (!*file) {
        set_trace_stream(stderr);
        return;
    }
    FILE *fp = fopen(file, "a+");
    if (!fp) {
        fprintf(quors->trace_stream, "Can't open trace file %s: %s", file, Strerror(errno));
        return;
    }
    setvbuf(fp, nullptr, _IOLBF, BUFSIZ);
    set_trace_stream(fp);
}

/* A code reference as the file argument makes a hook the trace stream
 * (hook.cpp): the trace goes to the application's own logging. */
static bool open_trace_hook(pTHX_ SV **args, I32 items)
{
    if (items < 3 || !SvROK(args[2]) || SvTYPE(SvRV(args[2])) != SVt_PVCV)
        return false;
    if (FILE *fp = quor_trace_hook_open(aTHX_ args[2]))
        set_trace_stream(fp);
    else
        fprintf(quors->trace_stream, "Can't open trace hook: %s", Strerror(errno));
    return true;
}

/* The file argument: none when absent, the empty name (standard error)
 * when undefined. */
static const char *file_arg(pTHX_ SV **args, I32 items)
{
    if (items < 3)
        return nullptr;
    return SvOK(args[2]) ? SvPV_nolen(args[2]) : "";
}

static const char *called_as(pTHX_ CV *cv, const char *fallback)
{
    const GV *gv = CvGV(cv);
    return gv ? GvNAME(gv) : fallback;
}

/* Warnings are on for the code that called: perl runs with -w, or the
 * calling scope says `use warnings` (a bitmask, or all of them).  A scope
 * under `no warnings` counts as off: only -w then speaks for it. */
static bool caller_warns(pTHX)
{
    if (PL_dowarn & G_WARN_ON)
        return true;
    const auto bits = PL_curcop->cop_warnings;
    return bits == pWARN_ALL || !specialWARN(bits);
}

/* Only when tracing is switched on: a note on every level change, or under
 * `use warnings`, says nothing the reader can act on. */
static void note_missing_w(pTHX_ int level)
{
    if (level > 0 && !caller_warns(aTHX))
        fputs("    Note: perl is running without the recommended perl -w option\n", quors->trace_stream);
}

int quorh_trace_level(pTHX_ const quorh_com_t *com)
{
    return com->Debug ? (int)SvIV(com->Debug) : 0;
}

/* Quor::trace and Quor::_debug_dispatch */
XSPROTO(XS_Quor_trace)
{
    dXSARGS;
    if (items < 1 || items > 3)
        croak("Usage: %s(sv, level=quors->debug, file=Nullch)", called_as(aTHX_ cv, "trace"));
    if (!quors)
        croak("Quor not initialised");

    const int previous = quors->debug;
    int level = previous;
    U32 flags = quor_trace_flags;
    if (items > 1)
        quor_parse_trace(aTHX_ ST(1), &level, &flags);
    if (!open_trace_hook(aTHX_ &ST(0), items))
        open_trace_file(aTHX_ file_arg(aTHX_ &ST(0), items));

    if (level >= 0 && flags != quor_trace_flags) {
        fprintf(quors->trace_stream, "    Quor %s dispatch trace flags set to %s\n", QUOR_VERSION,
                flags & QUOR_TRACE_SQL ? "SQL" : "none");
        quor_trace_flags = flags;
    }

    if (level != quors->debug && level >= 0) {
        fprintf(quors->trace_stream, "    Quor %s dispatch debug level set to %d\n", QUOR_VERSION, level);
        note_missing_w(aTHX_ level);
        quors->debug = level;
        sv_setiv(get_sv("Quor::quor_debug", GV_ADDMULTI), level);
    }
    ST(0) = sv_2mortal(newSViv(previous));
    XSRETURN(1);
}

/* Quord::_::common::trace and Quord::_::common::debug */
XSPROTO(XS_Quord__common_trace)
{
    dXSARGS;
    if (items < 1 || items > 3)
        croak("Usage: %s(sv, level=0, file=Nullch)", called_as(aTHX_ cv, "trace"));

    SV *h = ST(0);
    int level = 0;
    U32 flags = 0;
    if (items > 1)
        quor_parse_trace(aTHX_ ST(1), &level, &flags);
    const char *file = file_arg(aTHX_ &ST(0), items);
    quorh_com_t *com = quorh_getcom(aTHX_ h);
    const int previous = quorh_trace_level(aTHX_ com);

    if (!open_trace_hook(aTHX_ &ST(0), items))
        open_trace_file(aTHX_ file);
    if (items > 1) {
        SV **own = hv_fetchs(com->inner_hv, HANDLE_FLAGS_KEY, 0);
        if (flags || (own && SvTRUE(*own))) {
            if (!own)
                ++flagged_handles;
            (void)hv_stores(com->inner_hv, HANDLE_FLAGS_KEY, newSVuv(flags));
        }
    }
    if (items > 1 && level != previous && com->Debug) {
        sv_setiv(com->Debug, level);
        fprintf(quors->trace_stream, "    %s debug level set to %d (Quor %s)\n", SvPV_nolen(h), level,
                QUOR_VERSION);
        note_missing_w(aTHX_ level);
    }
    ST(0) = sv_2mortal(newSViv(previous));
    XSRETURN(1);
}

XSPROTO(XS_Quord__common_trace_msg)
{
    dXSARGS;
    if (items != 2)
        croak("Usage: Quord::_::common::trace_msg(sv, msg)");
    STRLEN len;
    const char *msg = SvPV(ST(1), len);
    const int handle_level = SvROK(ST(0)) ? quorh_trace_level(aTHX_ quorh_getcom(aTHX_ ST(0))) : 0;
    if (quor_trace_level(aTHX) > 0 || handle_level > 0)
        fwrite(msg, 1, len, quors->trace_stream);
    ST(0) = &PL_sv_no;
    XSRETURN(1);
}
