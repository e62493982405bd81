/*
 * hook.cpp - a trace stream whose lines go to a Perl code reference, one
 * call per line with the trace level, so that an application's logging
 * receives the trace.
 *
 * Everything in the module and in drivers writes the trace with stdio on
 * quors->trace_stream, so the hook is a stdio stream of its own
 * (fopencookie): unbuffered, so that stdio never holds a line of it (and
 * never flushes one at process exit, after perl is gone); this file keeps
 * the part of a line written so far and calls the code when the line ends.
 *
 * The code runs inside stdio's write on the hook's stream.  While it runs
 * the trace goes nowhere: a hook that itself uses a handle must not
 * recurse, nor write on the stream being written.  It runs inside an eval
 * with $@ kept, so a hook that dies neither unwinds through stdio nor
 * changes the application's $@; its error is reported on standard error.
 */
#include "trace.h"

#include <stdio.h>
#include <string.h>

namespace {

struct trace_hook {
    PerlInterpreter *owner;     /* the interpreter the code belongs to: the only one that calls it */
    SV              *code;      /* counted */
    FILE            *fp;        /* the stream this is the cookie of */
    char            *line;      /* the line written so far; own buffer */
    size_t           len;
    size_t           cap;
    bool             calling;   /* the code is running */
};

/* Where the trace goes while a hook runs.  Never closed. */
FILE *nowhere;

/* A hook stream replaced by its own code cannot be closed from inside its
 * own write: it is closed at the next change of stream. */
FILE *retired;

ssize_t discard(void *, const char *, size_t size)
{
    return (ssize_t)size;
}

void call_hook(trace_hook *hook, const char *text, size_t len)
{
    dTHXa(hook->owner);
    FILE *stream = hook->fp;
    const IV level = quor_trace_level(aTHX);
    hook->calling = true;
    quors->trace_stream = nowhere;
    {
        dSP;
        ENTER;
        SAVETMPS;
        save_scalar(PL_errgv);
        PUSHMARK(SP);
        EXTEND(SP, 2);
        PUSHs(sv_2mortal(newSVpvn(text, len)));
        PUSHs(sv_2mortal(newSViv(level)));
        PUTBACK;
        call_sv(hook->code, G_VOID | G_DISCARD | G_EVAL);
        if (SvTRUE(ERRSV))
            fprintf(stderr, "Quor trace hook failed: %s", SvPV_nolen(ERRSV));
        FREETMPS;
        LEAVE;
    }
    hook->calling = false;
    if (quors->trace_stream == nowhere)
        quors->trace_stream = stream;
    else
        retired = stream;       /* the code chose another destination */
}

ssize_t hook_write(void *cookie, const char *buf, size_t size)
{
    trace_hook *hook = (trace_hook *)cookie;
    /* Another interpreter's lines cannot go to this one's code. */
    if (PERL_GET_THX != hook->owner) {
        fwrite(buf, 1, size, stderr);
        return (ssize_t)size;
    }
    if (hook->calling)
        return (ssize_t)size;
    for (const char *p = buf, *end = buf + size; p < end;) {
        const char *nl = (const char *)memchr(p, '\n', end - p);
        const size_t n = (nl ? nl : end) - p;
        if (hook->len + n > hook->cap) {
            hook->cap = (hook->len + n) * 2 + 64;
            hook->line = (char *)realloc(hook->line, hook->cap);
            if (!hook->line) {
                hook->len = hook->cap = 0;
                return -1;
            }
        }
        memcpy(hook->line + hook->len, p, n);
        hook->len += n;
        p += n;
        if (!nl)
            break;
        ++p;
        const size_t len = hook->len;
        hook->len = 0;      /* before the call: a line the code writes starts afresh */
        call_hook(hook, hook->line, len);
    }
    return (ssize_t)size;
}

int hook_close(void *cookie)
{
    trace_hook *hook = (trace_hook *)cookie;
    if (PERL_GET_THX == hook->owner) {
        dTHXa(hook->owner);
        SvREFCNT_dec(hook->code);
    }
    free(hook->line);
    free(hook);
    return 0;
}

} // namespace

FILE *quor_trace_hook_open(pTHX_ SV *code)
{
    if (!nowhere) {
        cookie_io_functions_t io = { nullptr, discard, nullptr, nullptr };
        nowhere = fopencookie(nullptr, "w", io);
        if (!nowhere)
            return nullptr;
        setvbuf(nowhere, nullptr, _IONBF, 0);
    }
    trace_hook *hook = (trace_hook *)calloc(1, sizeof(trace_hook));
    if (!hook)
        return nullptr;
    cookie_io_functions_t io = { nullptr, hook_write, nullptr, hook_close };
    FILE *fp = fopencookie(hook, "w", io);
    if (!fp) {
        free(hook);
        return nullptr;
    }
    setvbuf(fp, nullptr, _IONBF, 0);
    hook->owner = aTHX;
    hook->code = newSVsv(code);
    hook->fp = fp;
    return fp;
}

void quor_trace_stream_release(FILE *fp)
{
    if (retired && retired != fp && !(nowhere && quors->trace_stream == nowhere)) {
        FILE *old = retired;
        retired = nullptr;
        fclose(old);
    }
    if (fp && fp != stderr && fp != nowhere && fp != retired)
        fclose(fp);
}
