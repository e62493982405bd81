/*
 * XSTest_rows.cpp - rows written the way a compiled driver writes them:
 * straight into the array the get_fbav slot returns.
 */
#include "xstest.h"

void xstest_boot_rows(pTHX)
{
}
