/*
 * xstest.h - shared by the files of the compiled test driver.  Each file
 * gives the tests a Perl face for one group of the state record's slots
 * and registers its functions from the driver's boot.
 */
#ifndef XSTEST_H
#define XSTEST_H

#define PERL_NO_GET_CONTEXT
#include "quor_driver.h"

/* The state record, found at boot. */
extern quorstate_t *quors;

/* A slot that this build of the module does not fill must fail as a Perl
 * error, not as a jump through a null pointer. */
#define NEED_SLOT(slot) \
    STMT_START { if (!quors->slot) croak("Quor state has no " #slot " service"); } STMT_END

void xstest_boot_attrs(pTHX);   /* XSTest_attrs.cpp: store_attr, fetch_attr, event */
void xstest_boot_rows(pTHX);    /* XSTest_rows.cpp: a statement whose fetch fills get_fbav */

#endif /* XSTEST_H */
