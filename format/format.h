/*
 * format.h - value formatting, at the bottom of the module: the formatter
 * used by every trace line, dump and message, the string hash and the
 * number test shared with drivers, and their Perl-callable faces.  Nothing
 * here knows handles or trace levels.
 */
#ifndef QUOR_FORMAT_H
#define QUOR_FORMAT_H

#include "base.h"

/* Renders any scalar (or a null pointer) as a short printable text.
 * maxlen 0 means $Quor::neat_maxlen.  The text belongs to the interpreter:
 * a constant, the scalar's own buffer, or a mortal's buffer that lives until
 * the current statement's temporaries are freed.  Slot `neatsvpv`. */
char *neatsvpv(pTHX_ SV *sv, STRLEN maxlen);

/* "Class=HASH(0x...)" or "HASH(0x...)" for a referent, as perl shows a
 * reference when no overloading is involved; a mortal. */
SV *quor_plain_ref(pTHX_ SV *referent);

/* h = h*33 + (signed) byte over the key up to its first NUL, folded to a
 * negative 32-bit value; `i` is accepted and ignored.  Slot `hash`. */
I32 quor_hash(pTHX_ const char *key, long i);

XSPROTO(XS_Quor_neat);
XSPROTO(XS_Quor_hash);
XSPROTO(XS_Quor_looks_like_number);

#endif /* QUOR_FORMAT_H */
