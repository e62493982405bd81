/*
 * SQLite.cpp - boot and start-up of Quord::SQLite.
 *
 * Finds the core's state record and has it check this build's record
 * layouts (quor_driver_start), registers the driver's table of operations
 * (its block sizes from the structs in quord_sqlite.h, and the functions
 * the dispatcher calls directly), and the XSUBs of every other file.
 */
#include "quord_sqlite.h"

namespace qsl {

quorstate_t *quors;

/* What the dispatcher calls directly, with the record it resolved; the
 * rest (ping, last_insert_id, the sqlite_ methods) are XSUBs by name. */
static const quor_ops_t ops = {
    .size = sizeof(quor_ops_t),
    .version = QUOR_OPS_VERSION,
    .driver = "Quord::SQLite",
    .prefix = "sqlite_",
    .dr_size = sizeof(imp_drh_t),
    .db_size = sizeof(imp_dbh_t),
    .st_size = sizeof(imp_sth_t),
    .row_rv_offset = offsetof(imp_sth_t, row_rv),
    .connect = nullptr,     /* Quord::SQLite::dr::connect parses the data source in Perl */
    .prepare = st_prepare,
    .commit = db_end_txn<true>,
    .rollback = db_end_txn<false>,
    .disconnect = db_disconnect,
    .db_fetch = db_fetch,
    .db_store = db_store,
    .db_release = db_release,
    .do_ = db_do,
    .selectrow_array = db_selectrow_array,
    .selectrow_arrayref = db_selectrow_arrayref,
    .selectall_arrayref = db_selectall_arrayref,
    .selectcol_arrayref = db_selectcol_arrayref,
    .execute = st_execute_op,
    .next_row = st_next_row,
    .fill_row = st_fill_row,
    .rows = st_rows,
    .finish = st_finish,
    .st_fetch = nullptr,
    .st_store = nullptr,
    .st_release = st_release,
    .bind_param = st_bind_param,
    .execute_array = quor_op_execute_array<imp_sth_t, run_tuples>,
    .fetchall_arrayref = st_fetchall_arrayref,
};

} // namespace qsl

XS_EXTERNAL(boot_Quord__SQLite)
{
    dXSBOOTARGSXSAPIVERCHK;
    PERL_UNUSED_VAR(items);

    /* First, so that a mismatched build registers nothing. */
    qsl::quors = quor_driver_start(aTHX_ "Quord::SQLite");

    qsl::quors->register_ops(aTHX_ &qsl::ops);

    /* First of all: the library's tuning must precede any use of it. */
    qsl::boot_fast(aTHX);
    qsl::boot_dr(aTHX);
    qsl::boot_db(aTHX);
    qsl::boot_types(aTHX);
    qsl::boot_func(aTHX);
    qsl::boot_io(aTHX);

    Perl_xs_boot_epilog(aTHX_ ax);
}
