/*
 * flags.cpp - the boolean attributes that live as bits of the record,
 * shared by the store and the fetch.
 */
#include "attrs.h"

// The name must be a string literal: sizeof then counts its bytes plus the closing NUL, so "Warn"
// gives 4. A pointer would give the wrong length.
#define FLAG_ATTR(name, bit, plain) { name, sizeof(name) - 1, bit, plain, false }

static const quor_flag_attr flag_attrs[] = {
    FLAG_ATTR("Active", QUORCF_Active, false),
    FLAG_ATTR("Warn", QUORCF_Warn, true),
    FLAG_ATTR("CompatMode", QUORCF_CompatMode, true),
    FLAG_ATTR("InactiveDestroy", QUORCF_InactiveDestroy, true),
    FLAG_ATTR("ChopBlanks", QUORCF_ChopBlanks, true),
    FLAG_ATTR("LongTruncOk", QUORCF_LongTruncOk, true),
    FLAG_ATTR("RaiseError", QUORCF_RaiseError, true),
    FLAG_ATTR("PrintError", QUORCF_PrintError, true),
    { "PrintWarn", sizeof("PrintWarn") - 1, QUORCF_NoPrintWarn, true, true },
    FLAG_ATTR("MultiThread", QUORCF_MultiThread, false),
};

const quor_flag_attr *quor_flag_attr_of(const char *key, STRLEN len)
{
    // Lengths are compared first, so memEQ never reads beyond either name.
    for (const quor_flag_attr &f : flag_attrs)
        if (len == f.len && memEQ(key, f.name, len))
            return &f;
    // Null is an ordinary answer: the fetch then goes on to its remaining tests.
    return nullptr;
}
