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

/* Every trace line goes to fp from now on; the stream it replaces is let
 * go (closed unless it is standard error). */
static void set_trace_stream(FILE *fp)
{
    FILE *old = quors->trace_stream;
    quors->trace_stream = fp;
    quor_trace_stream_release(old);
}

/* Makes `file` the trace stream; null does nothing.  A file that cannot be
 * opened is reported on the current stream, which stays in use.  Trace
 * files are line-buffered: a process that dies mid-way loses no line. */
static void open_trace_file(pTHX_ const char *file)
{
    if (!file)
        return;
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

/* The file argument: none when absent, the empty name when undefined. */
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

static bool running_with_w(pTHX)
{
    return PL_dowarn & G_WARN_ON;
}

static void note_missing_w(pTHX)
{
    if (!running_with_w(aTHX))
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
    const int level = items > 1 ? (int)SvIV(ST(1)) : previous;
    if (!open_trace_hook(aTHX_ &ST(0), items))
        open_trace_file(aTHX_ file_arg(aTHX_ &ST(0), items));

    if (level != quors->debug && level >= 0) {
        fprintf(quors->trace_stream, "    Quor %s dispatch debug level set to %d\n", QUOR_VERSION, level);
        note_missing_w(aTHX);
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
    const int level = items > 1 ? (int)SvIV(ST(1)) : 0;
    const char *file = file_arg(aTHX_ &ST(0), items);
    quorh_com_t *com = quorh_getcom(aTHX_ h);
    const int previous = quorh_trace_level(aTHX_ com);

    if (!open_trace_hook(aTHX_ &ST(0), items))
        open_trace_file(aTHX_ file);
    if (items > 1 && level != previous && com->Debug) {
        sv_setiv(com->Debug, level);
        fprintf(quors->trace_stream, "    %s debug level set to %d (Quor %s)\n", SvPV_nolen(h), level,
                QUOR_VERSION);
        if (level > 0)
            note_missing_w(aTHX);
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
    if (quors->debug > 0 || handle_level > 0)
        fwrite(msg, 1, len, quors->trace_stream);
    ST(0) = &PL_sv_no;
    XSRETURN(1);
}
