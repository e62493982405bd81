/*
 * Pg_errpos.cpp - where in the statement an error is: the "LINE n:" line
 * and the marker under the position, as psql shows them.
 *
 * libpq keeps the text of each statement it sent with that statement's
 * results, and lays the position out itself (multibyte characters, tabs,
 * long lines cut around the position) in its verbose message; the lines
 * are taken from there.  An error from inside a function carries the
 * internal query and its position instead: its LINE lines come with the
 * "QUERY:" line that names it.  A statement executed by name after its
 * prepare has no text kept by libpq, so its errors carry no LINE lines.
 *
 * The same place names the cause of a named statement gone from the
 * server: a pooler that hands the connection's transactions to different
 * server sessions.
 */
#include "quord_pg.h"

#include <string.h>

namespace qpg {

void append_position(pTHX_ SV *msg, const PGresult *res)
{
    const char *state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
    const char *primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    if (state && strEQ(state, "26000") && primary && strstr(primary, "qpg_")) {
        /* One of ours, prepared on this connection and never deallocated:
         * gone from the server behind the driver's back. */
        sv_catpvs(msg, " (the server no longer has this connection's prepared statement: a pooler in "
                       "transaction mode, such as PgBouncer, drops them between transactions; "
                       "set pg_unnamed_statements)");
        return;
    }
    if (!res || (!PQresultErrorField(res, PG_DIAG_STATEMENT_POSITION)
                 && !PQresultErrorField(res, PG_DIAG_INTERNAL_POSITION)))
        return;
    char *verbose = PQresultVerboseErrorMessage(res, PQERRORS_DEFAULT, PQSHOW_CONTEXT_NEVER);
    if (!verbose)
        return;
    /* Copied out before anything that could die. */
    SV *copy = sv_2mortal(newSVpv(verbose, 0));
    PQfreemem(verbose);
    const char *text = SvPVX(copy);
    const char *line = strstr(text, "\nLINE ");
    if (!line)
        return;
    const char *marker = strchr(line + 1, '\n');
    const char *end = marker ? strchr(marker + 1, '\n') : nullptr;
    if (!end)
        return;
    sv_catpvn(msg, line, end - line);
    if (const char *query = strstr(end, "\nQUERY:  ")) {
        const char *qend = strchr(query + 1, '\n');
        sv_catpvn(msg, query, qend ? qend - query : (STRLEN)strlen(query));
    }
}

} // namespace qpg
