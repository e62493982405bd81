/*
 * Pg_notify.cpp - notifications (LISTEN/NOTIFY) and what the server tells
 * about itself: the socket, parameter status.
 *
 * libpq queues every notification it reads, whichever call read it (a
 * query, a fetch of streamed rows, COPY), until PQnotifies takes it, so
 * none is lost while other statements run.  pg_notifies takes the next
 * one, reading what already arrived on the socket without sending
 * anything: a program waits on the socket (select, poll, an event loop)
 * and then calls it until it returns nothing.
 */
#include "quord_pg.h"

#include <string.h>

namespace qpg {

/* Quord::Pg::db::_notifies(dbh): [channel, pid, payload] of the next
 * pending notification, or undef; undef with the error recorded when the
 * connection is gone or busy inside another call. */
XS_INTERNAL(XS_db__notifies)
{
    dXSARGS;
    if (items != 1)
        croak_xs_usage(cv, "dbh");
    imp_dbh_t *dbh = dbh_of(aTHX_ ST(0));
    quorh_com_t *com = &dbh->rec.com;
    conn_t *conn = dbh->conn;
    /* From a handler run inside a call on this connection, reading the
     * socket would take that call's replies out from under it. */
    if (!conn_callable(aTHX_ conn, com))
        XSRETURN_UNDEF;
    if (!conn || !conn->pg || conn->lost) {
        record_driver_error(aTHX_ com, conn && conn->lost ? ERR_LOST : ERR_DISCONNECTED, nullptr);
        XSRETURN_UNDEF;
    }
    PGnotify *n = PQnotifies(conn->pg);
    if (!n) {
        /* Reads only what the socket holds, never waits; libpq keeps any
         * rows it reads for the statement that will ask for them. */
        if (!PQconsumeInput(conn->pg)) {
            record_result_error(aTHX_ com, conn, nullptr);
            XSRETURN_UNDEF;
        }
        n = PQnotifies(conn->pg);
    }
    if (!n)
        XSRETURN_UNDEF;
    /* Copied out and freed before anything that could die. */
    AV *av = newAV();
    av_push(av, quor_utf8_sv(aTHX_ n->relname, strlen(n->relname)));
    av_push(av, newSViv(n->be_pid));
    av_push(av, quor_utf8_sv(aTHX_ n->extra, strlen(n->extra)));
    PQfreemem(n);
    ST(0) = sv_2mortal(newRV_noinc((SV *)av));
    XSRETURN(1);
}

/* Quord::Pg::db::_parameter_status(dbh, name): the server's last report
 * of a run-time parameter (server_encoding, TimeZone, ...), or undef. */
XS_INTERNAL(XS_db__parameter_status)
{
    dXSARGS;
    if (items != 2)
        croak_xs_usage(cv, "dbh, name");
    imp_dbh_t *dbh = dbh_of(aTHX_ ST(0));
    const conn_t *conn = dbh->conn;
    const char *value = conn && conn->pg && !conn->lost ? PQparameterStatus(conn->pg, SvPV_nolen(ST(1))) : nullptr;
    ST(0) = value ? sv_2mortal(quor_utf8_sv(aTHX_ value, strlen(value))) : &PL_sv_undef;
    XSRETURN(1);
}

SV *server_fact(pTHX_ const imp_dbh_t *dbh, const char *key)
{
    if (strEQ(key, "pg_socket")) {
        const conn_t *conn = dbh->conn;
        const int fd = conn && conn->pg && !conn->lost ? PQsocket(conn->pg) : -1;
        return fd >= 0 ? sv_2mortal(newSViv(fd)) : &PL_sv_undef;
    }
    return nullptr;
}

void boot_notify(pTHX)
{
    newXS("Quord::Pg::db::_notifies", XS_db__notifies, __FILE__);
    newXS("Quord::Pg::db::_parameter_status", XS_db__parameter_status, __FILE__);
}

} // namespace qpg
