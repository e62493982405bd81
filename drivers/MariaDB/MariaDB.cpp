/*
 * MariaDB.cpp - boot and start-up of Quord::MariaDB.
 *
 * Finds the core's state record and has it check this build's record
 * layouts (quor_driver_start), declares each implementor class's block
 * size from the structs in quord_mariadb.h, and registers the functions of
 * every other file.
 */
#include "quord_mariadb.h"

namespace qmdb {

quorstate_t *quors;

} // namespace qmdb

XS_EXTERNAL(boot_Quord__MariaDB)
{
    dXSBOOTARGSXSAPIVERCHK;
    PERL_UNUSED_VAR(items);

    /* First, so that a mismatched build registers nothing. */
    qmdb::quors = quor_driver_start(aTHX_ "Quord::MariaDB");

    quor_declare_sizes(aTHX_ "Quord::MariaDB", sizeof(qmdb::imp_drh_t), sizeof(qmdb::imp_dbh_t),
                       sizeof(qmdb::imp_sth_t));

    /* Before any thread could connect: libmariadb sets itself up once. */
    mysql_library_init(0, nullptr, nullptr);

    qmdb::boot_dr(aTHX);
    qmdb::boot_db(aTHX);
    qmdb::boot_st(aTHX);
    qmdb::boot_types(aTHX);

    Perl_xs_boot_epilog(aTHX_ ax);
}
