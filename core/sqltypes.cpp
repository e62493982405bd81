/*
 * sqltypes.cpp - the SQL type codes of quor_sqltypes.h: the constant
 * functions offered to Perl, and the classifier and names offered to
 * drivers.
 */
#include "core.h"

/* One implementation behind every SQL_* name: the alias index set at
 * registration is the value. */
XSPROTO(XS_Quor_constant)
{
    dXSARGS;
    dXSI32;
    if (items != 0) {
        const GV *gv = CvGV(cv);
        croak("Usage: %s()", gv ? GvNAME(gv) : "constant");
    }
    ST(0) = sv_2mortal(newSViv(ix));
    XSRETURN(1);
}

int quor_sql_type_is_nonnumeric(pTHX_ int sql_type)
{
    PERL_UNUSED_CONTEXT;
    switch (sql_type) {
#define QUOR_SQL_TYPE_CASE_(name, code, numeric) case code: return !(numeric);
    QUOR_SQL_TYPES(QUOR_SQL_TYPE_CASE_)
#undef QUOR_SQL_TYPE_CASE_
    }
    return 1;
}

const char *quor_sql_type_name(pTHX_ int sql_type)
{
    PERL_UNUSED_CONTEXT;
    switch (sql_type) {
#define QUOR_SQL_TYPE_CASE_(name, code, numeric) case code: return #name;
    QUOR_SQL_TYPES(QUOR_SQL_TYPE_CASE_)
#undef QUOR_SQL_TYPE_CASE_
    }
    return nullptr;
}
