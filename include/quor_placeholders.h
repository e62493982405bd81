/*
 * quor_placeholders.h - what drivers that rewrite placeholders share.
 *
 * A driver whose engine numbers its parameters (or takes only `?`) turns
 * the `:name` marks of a statement's text into its own marks at prepare;
 * every mark of one name is one parameter, numbered in the order the
 * names first appear.  The names, in that order, are what bind_param
 * looks a name up in and what an unbound parameter's error names.
 */
#ifndef QUOR_PLACEHOLDERS_H
#define QUOR_PLACEHOLDERS_H

#ifndef PERL_REVISION
#  ifndef PERL_NO_GET_CONTEXT
#    define PERL_NO_GET_CONTEXT
#  endif
#  include "EXTERN.h"
#  include "perl.h"
#endif

/*
 * quor_named_param: the number (from 1) of the placeholder `name` (len
 * bytes, the colon included) among the names the text has shown so far,
 * kept in *names: a mortal array made on the first name.  A name not seen
 * before is appended and gets the next number.
 */
static inline int quor_named_param(pTHX_ AV **names, const char *name, STRLEN len)
{
    if (!*names)
        *names = (AV *)sv_2mortal((SV *)newAV());
    AV *av = *names;
    for (SSize_t i = 0; i <= AvFILLp(av); ++i) {
        STRLEN l;
        const char *s = SvPV(AvARRAY(av)[i], l);
        if (l == len && memEQ(s, name, len))
            return (int)i + 1;
    }
    av_push(av, newSVpvn(name, len));
    return (int)AvFILLp(av) + 1;
}

#endif /* QUOR_PLACEHOLDERS_H */
