/*
 * XSTest.cpp - a compiled driver for Quor's own tests.
 *
 * It includes nothing of Quor but quor_driver.h and reaches the module only
 * through the state record, exactly as a driver built elsewhere must.  Each
 * function gives the tests a Perl face for one slot or one record field.
 */
#include "xstest.h"

#include <string.h>

quorstate_t *quors;

/* The record fields a test may read, by name. */
struct field_desc {
    const char *name;
    size_t      offset;
    char        kind;   /* 'u' U32, 'i' I32, 'h' U16, 'p' pointer */
};

static const field_desc com_fields[] = {
    { "flags",          offsetof(quorh_com_t, flags),          'u' },
    { "call_depth",     offsetof(quorh_com_t, call_depth),     'i' },
    { "type",           offsetof(quorh_com_t, type),           'h' },
    { "inner_hv",       offsetof(quorh_com_t, inner_hv),       'p' },
    { "parent_com",     offsetof(quorh_com_t, parent_com),     'p' },
    { "inherited_word", offsetof(quorh_com_t, inherited_word), 'u' },
    { "imp_stash",      offsetof(quorh_com_t, imp_stash),      'p' },
    { "kids",           offsetof(quorh_com_t, kids),           'i' },
    { "active_kids",    offsetof(quorh_com_t, active_kids),    'i' },
};

static const field_desc attr_fields[] = {
    { "LongReadLen",    offsetof(quorh_com_t, LongReadLen),    'u' },
};

static const field_desc stmt_fields[] = {
    { "NUM_OF_PARAMS",  offsetof(quorh_stmt_t, NUM_OF_PARAMS), 'i' },
    { "NUM_OF_FIELDS",  offsetof(quorh_stmt_t, NUM_OF_FIELDS), 'i' },
    { "fbav",           offsetof(quorh_stmt_t, fbav),          'p' },
    { "row_count",      offsetof(quorh_stmt_t, row_count),     'i' },
};

static SV *field_value(pTHX_ const char *base, const field_desc &f)
{
    switch (f.kind) {
    case 'u': { U32 v; memcpy(&v, base + f.offset, sizeof v); return newSVuv(v); }
    case 'i': { I32 v; memcpy(&v, base + f.offset, sizeof v); return newSViv(v); }
    case 'h': { U16 v; memcpy(&v, base + f.offset, sizeof v); return newSVuv(v); }
    default:  { void *v; memcpy(&v, base + f.offset, sizeof v); return newSVuv(PTR2UV(v)); }
    }
}

template <size_t N>
static void store_fields(pTHX_ HV *out, const char *base, const field_desc (&fields)[N])
{
    for (const field_desc &f : fields)
        (void)hv_store(out, f.name, (I32)strlen(f.name), field_value(aTHX_ base, f), 0);
}

static quorh_com_t *record_of(pTHX_ SV *h)
{
    NEED_SLOT(getcom);
    return quors->getcom(aTHX_ h);
}

/* A field record travels as the reference make_fdsv returns; the scalar
 * it refers to is accepted too. */
static quorh_com_t *fd_record_of(pTHX_ SV *fdsv)
{
    if (SvROK(fdsv))
        fdsv = SvRV(fdsv);
    if (!SvPOK(fdsv) || SvLEN(fdsv) < sizeof(quorh_fd_t))
        croak("not a field record");
    return (quorh_com_t *)SvPVX(fdsv);
}

/* A record as a hash of its fields. */
static SV *record_hash(pTHX_ const quorh_com_t *com)
{
    HV *out = newHV();
    const char *base = (const char *)com;
    store_fields(aTHX_ out, base, com_fields);
    (void)hv_stores(out, "address", newSVuv(PTR2UV(com)));
    if (com->type <= QUORT_ST)
        store_fields(aTHX_ out, base, attr_fields);
    if (com->type == QUORT_ST)
        store_fields(aTHX_ out, base, stmt_fields);
    if (com->type == QUORT_FD)
        (void)hv_stores(out, "fd_name", newSVpv(((const quorh_fd_t *)com)->fd_name, 0));
    return newRV_noinc((SV *)out);
}

XS_INTERNAL(XS_XSTest_start)
{
    dXSARGS;
    if (items != 0)
        croak_xs_usage(cv, "");
    quorstate_t *state = quor_driver_start(aTHX_ "Quord::XSTest");
    ST(0) = sv_2mortal(newSVuv(PTR2UV(state)));
    XSRETURN(1);
}

XS_INTERNAL(XS_XSTest_verify)
{
    dXSARGS;
    if (items != 8)
        croak_xs_usage(cv, "name, api_major, state_size, api_minor, dr, db, st, fd");
    /* The numbers first: reading one may run a FETCH that frees the name. */
    int v[7];
    for (int i = 0; i < 7; ++i)
        v[i] = (int)SvIV(ST(i + 1));
    quors->verify_build(aTHX_ SvPV_nolen(ST(0)), v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
    XSRETURN_YES;
}

/* The sizes this driver was compiled with: state, dr, db, st, fd. */
XS_INTERNAL(XS_XSTest_sizes)
{
    dXSARGS;
    if (items != 0)
        croak_xs_usage(cv, "");
    EXTEND(SP, 5);
    mPUSHi((IV)sizeof(quorstate_t));
    mPUSHi(QUOR_DR_SIZE);
    mPUSHi(QUOR_DB_SIZE);
    mPUSHi(QUOR_ST_SIZE);
    mPUSHi(QUOR_FD_SIZE);
    XSRETURN(5);
}

XS_INTERNAL(XS_XSTest_neat)
{
    dXSARGS;
    if (items < 1 || items > 2)
        croak_xs_usage(cv, "sv, maxlen=0");
    NEED_SLOT(neatsvpv);
    STRLEN maxlen = items > 1 ? (STRLEN)SvUV(ST(1)) : 0;
    ST(0) = sv_2mortal(newSVpv(quors->neatsvpv(aTHX_ ST(0), maxlen), 0));
    XSRETURN(1);
}

/* neatsvpv's null-pointer case, which Perl code cannot reach. */
XS_INTERNAL(XS_XSTest_neat_null)
{
    dXSARGS;
    if (items != 0)
        croak_xs_usage(cv, "");
    NEED_SLOT(neatsvpv);
    ST(0) = sv_2mortal(newSVpv(quors->neatsvpv(aTHX_ nullptr, 0), 0));
    XSRETURN(1);
}

XS_INTERNAL(XS_XSTest_hash)
{
    dXSARGS;
    if (items < 1 || items > 2)
        croak_xs_usage(cv, "key, i=0");
    NEED_SLOT(hash);
    long i = items > 1 ? (long)SvIV(ST(1)) : 0;
    ST(0) = sv_2mortal(newSViv(quors->hash(aTHX_ SvPV_nolen(ST(0)), i)));
    XSRETURN(1);
}

XS_INTERNAL(XS_XSTest_sql_type_is_nonnumeric)
{
    dXSARGS;
    if (items != 1)
        croak_xs_usage(cv, "sql_type");
    NEED_SLOT(sql_type_is_nonnumeric);
    ST(0) = sv_2mortal(newSViv(quors->sql_type_is_nonnumeric(aTHX_ (int)SvIV(ST(0)))));
    XSRETURN(1);
}

XS_INTERNAL(XS_XSTest_sql_type_name)
{
    dXSARGS;
    if (items != 1)
        croak_xs_usage(cv, "sql_type");
    NEED_SLOT(sql_type_name);
    const char *name = quors->sql_type_name(aTHX_ (int)SvIV(ST(0)));
    ST(0) = name ? sv_2mortal(newSVpv(name, 0)) : &PL_sv_undef;
    XSRETURN(1);
}

/* record(h) and fd_record(fdsv): a record as a hash of its fields, found
 * by record_of or fd_record_of. */
template <quorh_com_t *(*find)(pTHX_ SV *)>
static void XS_XSTest_record(pTHX_ CV *cv)
{
    dXSARGS;
    if (items != 1)
        croak_xs_usage(cv, find == fd_record_of ? "fdsv" : "h");
    ST(0) = sv_2mortal(record_hash(aTHX_ find(aTHX_ ST(0))));
    XSRETURN(1);
}

/* Sets one integer field of a handle's record, for states that the rest of
 * the interface would reach only through many calls. */
XS_INTERNAL(XS_XSTest_poke)
{
    dXSARGS;
    if (items != 3)
        croak_xs_usage(cv, "h, field, value");
    quorh_com_t *com = record_of(aTHX_ ST(0));
    const char *name = SvPV_nolen(ST(1));
    const IV value = SvIV(ST(2));
    if (strEQ(name, "flags"))
        com->flags = (U32)value;
    else if (strEQ(name, "kids"))
        com->kids = (I32)value;
    else if (strEQ(name, "active_kids"))
        com->active_kids = (I32)value;
    else if (strEQ(name, "LongReadLen") && com->type <= QUORT_ST)
        com->LongReadLen = (U32)value;
    else if (strEQ(name, "NUM_OF_FIELDS") && com->type == QUORT_ST)
        QUORH_STMT(com)->NUM_OF_FIELDS = (I32)value;
    else if (strEQ(name, "NUM_OF_PARAMS") && com->type == QUORT_ST)
        QUORH_STMT(com)->NUM_OF_PARAMS = (I32)value;
    else
        croak("poke: no field '%s' here", name);
    XSRETURN_EMPTY;
}

/* active_on(h) and active_off(h) */
template <bool on>
static void XS_XSTest_active(pTHX_ CV *cv)
{
    dXSARGS;
    if (items != 1)
        croak_xs_usage(cv, "h");
    quorh_com_t *com = record_of(aTHX_ ST(0));
    if (on)
        quorh_active_on(aTHX_ com);
    else
        quorh_active_off(aTHX_ com);
    XSRETURN_EMPTY;
}

XS_INTERNAL(XS_XSTest_make_fdsv)
{
    dXSARGS;
    if (items != 4)
        croak_xs_usage(cv, "sth, imp_class, imp_size, name");
    NEED_SLOT(make_fdsv);
    const IV size = SvIV(ST(2));
    SV *fdsv = quors->make_fdsv(aTHX_ ST(0), SvPV_nolen(ST(1)), size < 0 ? 0 : (STRLEN)size,
                                SvPV_nolen(ST(3)));
    /* Handed out by reference: fd_name points into this very scalar's
     * buffer, and perl copies a plain scalar wherever it pleases (an
     * eval's result, say), leaving the name behind in a freed buffer. */
    ST(0) = sv_2mortal(newRV_noinc(fdsv));
    XSRETURN(1);
}

XS_INTERNAL(XS_XSTest_clear_fd)
{
    dXSARGS;
    if (items != 1)
        croak_xs_usage(cv, "fdsv");
    NEED_SLOT(clearcom);
    quors->clearcom(aTHX_ fd_record_of(aTHX_ ST(0)));
    XSRETURN_EMPTY;
}

/* Quord::XSTest::register_table(driver, version, size, st_size,
 * row_rv_offset): registers a table of operations with no operation in
 * it, as a driver built elsewhere might hand one over; what register_ops
 * refuses, it refuses before publishing anything.  The table must outlive
 * the classes' handles: it is never freed. */
XS_INTERNAL(XS_XSTest_register_table)
{
    dXSARGS;
    if (items != 5)
        croak_xs_usage(cv, "driver, version, size, st_size, row_rv_offset");
    NEED_SLOT(register_ops);
    quor_ops_t *ops;
    Newxz(ops, 1, quor_ops_t);
    ops->driver = savepv(SvPV_nolen(ST(0)));
    ops->version = (U32)SvUV(ST(1));
    ops->size = (U32)SvUV(ST(2));
    ops->st_size = (STRLEN)SvUV(ST(3));
    ops->row_rv_offset = (STRLEN)SvUV(ST(4));
    quors->register_ops(aTHX_ ops);
    XSRETURN_YES;
}

/* is_observed(h) and columns_changed(sth, nfields): the slots' faces. */
XS_INTERNAL(XS_XSTest_is_observed)
{
    dXSARGS;
    if (items != 1)
        croak_xs_usage(cv, "h");
    NEED_SLOT(is_observed);
    ST(0) = boolSV(quors->is_observed(aTHX_ record_of(aTHX_ ST(0))));
    XSRETURN(1);
}

XS_INTERNAL(XS_XSTest_columns_changed)
{
    dXSARGS;
    if (items != 2)
        croak_xs_usage(cv, "sth, nfields");
    NEED_SLOT(columns_changed);
    quorh_com_t *com = record_of(aTHX_ ST(0));
    if (com->type != QUORT_ST)
        croak("columns_changed: not a statement handle");
    quors->columns_changed(aTHX_ QUORH_STMT(com), (I32)SvIV(ST(1)));
    XSRETURN_EMPTY;
}

/* For bench/dispatch.pl only: a tie FETCH that looks the key up in the
 * hash its tie object refers to and copies the value out, the least a
 * compiled tied-hash read can do.  The dispatcher's cached attribute read
 * is measured against it. */
XS_INTERNAL(XS_XSTest_bench_tie_fetch)
{
    dXSARGS;
    if (items != 2)
        croak_xs_usage(cv, "obj, key");
    SV *obj = ST(0);
    if (!SvROK(obj) || SvTYPE(SvRV(obj)) != SVt_PVHV)
        croak("bench tie object is not a hash reference");
    HE *he = hv_fetch_ent((HV *)SvRV(obj), ST(1), 0, 0);
    ST(0) = he ? sv_mortalcopy(HeVAL(he)) : &PL_sv_undef;
    XSRETURN(1);
}

XS_EXTERNAL(boot_Quord__XSTest)
{
    dXSBOOTARGSXSAPIVERCHK;
    PERL_UNUSED_VAR(items);

    static const quor_xsub_t subs[] = {
        { "Quord::XSTest::start",                  XS_XSTest_start },
        { "Quord::XSTest::verify",                 XS_XSTest_verify },
        { "Quord::XSTest::sizes",                  XS_XSTest_sizes },
        { "Quord::XSTest::neat",                   XS_XSTest_neat },
        { "Quord::XSTest::neat_null",              XS_XSTest_neat_null },
        { "Quord::XSTest::hash",                   XS_XSTest_hash },
        { "Quord::XSTest::sql_type_is_nonnumeric", XS_XSTest_sql_type_is_nonnumeric },
        { "Quord::XSTest::sql_type_name",          XS_XSTest_sql_type_name },
        { "Quord::XSTest::record",                 XS_XSTest_record<record_of> },
        { "Quord::XSTest::poke",                   XS_XSTest_poke },
        { "Quord::XSTest::active_on",              XS_XSTest_active<true> },
        { "Quord::XSTest::active_off",             XS_XSTest_active<false> },
        { "Quord::XSTest::make_fdsv",              XS_XSTest_make_fdsv },
        { "Quord::XSTest::fd_record",              XS_XSTest_record<fd_record_of> },
        { "Quord::XSTest::clear_fd",               XS_XSTest_clear_fd },
        { "Quord::XSTest::register_table",         XS_XSTest_register_table },
        { "Quord::XSTest::is_observed",            XS_XSTest_is_observed },
        { "Quord::XSTest::columns_changed",        XS_XSTest_columns_changed },
        { "Quord::XSTest::BenchTie::FETCH",        XS_XSTest_bench_tie_fetch },
    };
    quor_define_xsubs(aTHX_ subs, __FILE__);

    quors = quor_driver_start(aTHX_ "Quord::XSTest");
    xstest_boot_attrs(aTHX);
    xstest_boot_rows(aTHX);

    Perl_xs_boot_epilog(aTHX_ ax);
}
