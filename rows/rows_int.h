/*
 * rows_int.h - what the files of rows/ share among themselves.
 */
#ifndef QUOR_ROWS_INT_H
#define QUOR_ROWS_INT_H

#include "base.h"

/* Copies `value` into element i of the field buffer array `av`, by value
 * and without set-magic, so a bound variable takes it as it is.  Perl code
 * can change the array's length after all ($#{$row} = 0 is not stopped by
 * the read-only mark), and the value's get-magic may run such code: so the
 * magic runs first, the element is looked up after it, and a value whose
 * element has gone is dropped rather than written through a stale or null
 * pointer. */
static inline void fbav_set(pTHX_ AV *av, SSize_t i, SV *value)
{
    SvGETMAGIC(value);
    if (SV **slot = av_fetch(av, i, 0))
        sv_setsv_flags(*slot, value, SV_DO_COW_SVSETSV);
}

#endif /* QUOR_ROWS_INT_H */
