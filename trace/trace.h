/*
 * trace.h - what trace control offers the rest of the module: the
 * module-wide and per-handle trace levels and flags, trace files and
 * hooks, and the statement lines of the SQL flag.  It sits above handles/
 * (a handle's own level is its Debug attribute); the value formatter every
 * trace line uses is below, in format/.
 */
#ifndef QUOR_TRACE_H
#define QUOR_TRACE_H

#include "handles.h"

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

XSPROTO(XS_Quor_trace);
XSPROTO(XS_Quord__common_trace);
XSPROTO(XS_Quord__common_trace_msg);

#endif /* QUOR_TRACE_H */
