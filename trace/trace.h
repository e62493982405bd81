/*
 * trace.h - what tracing and the utilities offer the rest of the module:
 * the value formatter used by every trace line and message, the string
 * hash, and their Perl-callable faces.
 */
#ifndef QUOR_TRACE_H
#define QUOR_TRACE_H

#include "core.h"

/* Renders any scalar (or a null pointer) as a short printable text.
 * maxlen 0 means $Quor::neat_maxlen.  The text belongs to the interpreter:
 * a constant, the scalar's own buffer, or a mortal's buffer that lives until
 * the current statement's temporaries are freed.  Slot `neatsvpv`. */
char *neatsvpv(pTHX_ SV *sv, STRLEN maxlen);

/* "Class=HASH(0x...)" or "HASH(0x...)" for a referent, as perl shows a
 * reference when no overloading is involved; a mortal. */
SV *quor_plain_ref(pTHX_ SV *referent);

/* h = h*33 + (signed) byte over the key up to its first NUL, folded to a
 * negative 32-bit value; `i` is accepted and ignored.  Slot `hash`. */
I32 quor_hash(pTHX_ const char *key, long i);

/* A new trace stream whose lines go to `code` (a code reference), one call
 * per line with the line (without its newline) and the trace level; null
 * when no stream can be made.  (hook.cpp) */
FILE *quor_trace_hook_open(pTHX_ SV *code);

/* Lets go of a trace stream that was replaced: closes it unless it is
 * standard error, or a hook stream whose line is being delivered (closed
 * later). */
void quor_trace_stream_release(FILE *fp);

/* A handle's own trace level: its Debug attribute as an integer. */
int quorh_trace_level(pTHX_ const quorh_com_t *com);

/* Named trace flags, beside the numeric levels.  A trace setting is a
 * number (the level, no flags) or names and numbers joined by '|', such as
 * 'SQL' or 'SQL|2'; names are matched without regard to case. */
#define QUOR_TRACE_SQL  0x0001      /* statement texts, at the outermost call that takes one */

/* The module-wide flags, set by Quor->trace beside quors->debug. */
extern U32 quor_trace_flags;

/* Reads a setting into *level and *flags; dies (naming the application's
 * line) on a name it does not know.  Never warns about a non-number. */
void quor_parse_trace(pTHX_ SV *setting, int *level, U32 *flags);

/* The flags in force for calls on a handle: the module-wide ones and the
 * handle's own. */
U32 quorh_trace_flags(pTHX_ const quorh_com_t *com);

/* Writes "    SQL: TEXT\n" for a statement text, when the SQL flag is in
 * force for the handle; anything that is not a plain text is not shown. */
void quor_trace_statement(pTHX_ const quorh_com_t *com, SV *statement);

XSPROTO(XS_Quor_neat);
XSPROTO(XS_Quor_hash);
XSPROTO(XS_Quor_looks_like_number);
XSPROTO(XS_Quor_trace);
XSPROTO(XS_Quord__common_trace);
XSPROTO(XS_Quord__common_trace_msg);

#endif /* QUOR_TRACE_H */
