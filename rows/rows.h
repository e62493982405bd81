/*
 * rows.h - what statement rows offer the rest of the module: the field
 * buffer array every statement reuses for its rows, column binding, and
 * the base fetch methods that let a driver implement only one of fetch
 * and fetchrow.
 */
#ifndef QUOR_ROWS_H
#define QUOR_ROWS_H

#include "base.h"

/* The statement's field buffer array, made on first use with one undefined
 * scalar per column (NUM_OF_FIELDS must then be 1..32000); read-only in
 * structure, writable in its elements.  Counts no row. */
AV *quorh_setup_fbav(pTHX_ quorh_stmt_t *stmt);

/* The array for the row being fetched; counts one row.  Dies unless the
 * record is a statement's.  Slot `get_fbav`. */
AV *quorh_get_fbav(pTHX_ quorh_stmt_t *stmt);

/* Binds column `col` (1-based) to the scalar `ref` refers to: that scalar
 * becomes the array's element, so every row written lands in it. */
int quorh_sth_bind_col(pTHX_ SV *sth, SV *col, SV *ref, SV *attribs);

XSPROTO(XS_Quord__st__get_fbav);
XSPROTO(XS_Quord__st__set_fbav);
XSPROTO(XS_Quord__st_rows);
XSPROTO(XS_Quord__st_bind_col);
XSPROTO(XS_Quord__st_bind_columns);
XSPROTO(XS_Quord__st_fetchrow_array);
XSPROTO(XS_Quord__st_fetch);

#endif /* QUOR_ROWS_H */
