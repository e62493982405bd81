/*
 * sqltypes.cpp - the SQL type codes of the X/Open SQL CLI: the constant
 * functions offered to Perl and the numeric classifier offered to drivers.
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
    /* Indexed by code + 6 over -6 .. 8: tinyint, bigint, longvarbinary,
     * varbinary, binary, longvarchar, all-types, char, numeric, decimal,
     * integer, smallint, float, real, double. */
    static const unsigned char nonnumeric[15] = { 0, 0, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0 };
    PERL_UNUSED_CONTEXT;
    if (sql_type < -6 || sql_type > 8)
        return 1;
    return nonnumeric[sql_type + 6];
}
