/*
 * XSTest_attrs.cpp - the attribute and event slots, seen from a driver.
 */
#include "xstest.h"

void xstest_boot_attrs(pTHX)
{
}
