/*
 * ops.cpp - drivers' tables of operations (include/quor_ops.h): their
 * registration, the dispatcher's way from a method to an operation, and
 * what the core does around each operation so that a driver writes only
 * its database's part.
 *
 * A table is found from a handle's record once: the address is published
 * in each of the driver's classes (the read-only $_quor_ops of
 * Quord::Mine::st, say) and, at a handle's first dispatched call, kept in
 * the mg_ptr of its record's magic (mg_len 0: perl neither frees nor
 * copies what it points at, and a thread's copy of the magic points at
 * the same static table).  A handle of a class without a table gets
 * `no_ops`, whose size 0 holds no operation.
 */
#include "dispatch.h"
#include "attrs.h"
#include "handles.h"
#include "trace.h"

#include <initializer_list>

namespace {

/* What the core does around an operation of each shape. */
enum op_shape : U8 {
    OP_CALL,        /* quor_op_call_t: the operation is the whole method */
    OP_PREPARE,     /* the core makes the statement handle, the driver prepares it */
    OP_EXECUTE,     /* the answer: "0E0", the rows changed, or undef */
    OP_ROW_REF,     /* next_row + fill_row: fetch, fetchrow_arrayref */
    OP_ROW_LIST,    /* next_row + fill_row: fetchrow_array, fetchrow */
    OP_ROWS,
    OP_FINISH,
    OP_END_TXN,     /* commit, rollback */
    OP_DISCONNECT,
    OP_FETCH_ATTR,  /* the driver's own attributes, then the core's */
    OP_STORE_ATTR,
    OP_RELEASE,     /* DESTROY */
};

} // namespace

/* The methods a table can serve (the table's first member is never an
 * operation, so 0 means none). */
#define AT(member) ((U16)offsetof(quor_ops_t, member))
const quor_op_entry quor_op_entries[] = {
    { nullptr, OP_CALL, { 0, 0, 0 } },     /* index 0: no operation */
    { "connect", OP_CALL, { AT(connect), 0, 0 } },
    { "prepare", OP_PREPARE, { 0, AT(prepare), 0 } },
    { "commit", OP_END_TXN, { 0, AT(commit), 0 } },
    { "rollback", OP_END_TXN, { 0, AT(rollback), 0 } },
    { "disconnect", OP_DISCONNECT, { 0, AT(disconnect), 0 } },
    { "FETCH", OP_FETCH_ATTR, { 0, AT(db_fetch), AT(st_fetch) } },
    { "STORE", OP_STORE_ATTR, { 0, AT(db_store), AT(st_store) } },
    { "DESTROY", OP_RELEASE, { 0, AT(db_release), AT(st_release) } },
    { "do", OP_CALL, { 0, AT(do_), 0 } },
    { "selectrow_array", OP_CALL, { 0, AT(selectrow_array), 0 } },
    { "selectrow_arrayref", OP_CALL, { 0, AT(selectrow_arrayref), 0 } },
    { "selectall_arrayref", OP_CALL, { 0, AT(selectall_arrayref), 0 } },
    { "selectcol_arrayref", OP_CALL, { 0, AT(selectcol_arrayref), 0 } },
    { "execute", OP_EXECUTE, { 0, 0, AT(execute) } },
    { "fetch", OP_ROW_REF, { 0, 0, AT(next_row) } },
    { "fetchrow_arrayref", OP_ROW_REF, { 0, 0, AT(next_row) } },
    { "fetchrow_array", OP_ROW_LIST, { 0, 0, AT(next_row) } },
    { "fetchrow", OP_ROW_LIST, { 0, 0, AT(next_row) } },
    { "rows", OP_ROWS, { 0, 0, AT(rows) } },
    { "finish", OP_FINISH, { 0, 0, AT(finish) } },
    { "bind_param", OP_CALL, { 0, 0, AT(bind_param) } },
    { "execute_array", OP_CALL, { 0, 0, AT(execute_array) } },
    { "fetchall_arrayref", OP_CALL, { 0, 0, AT(fetchall_arrayref) } },
};
#undef AT
static const size_t quor_op_count = sizeof quor_op_entries / sizeof quor_op_entries[0];

namespace {

const quor_ops_t no_ops = {};

/* The name of the package variable that carries a class's table. */
#define OPS_VAR "_quor_ops"

/* The table of a record's class, found once per handle (see above). */
const quor_ops_t *ops_of(pTHX_ const quorh_com_t *com)
{
    HV *hv = com->inner_hv;
    MAGIC *mg = hv && SvRMAGICAL(hv) ? SvMAGIC(hv) : nullptr;
    if (mg && mg->mg_virtual != &quorh_magic_vtbl)
        mg = mg_findext((SV *)hv, PERL_MAGIC_ext, &quorh_magic_vtbl);
    if (!mg)
        return &no_ops;
    if (mg->mg_ptr) [[likely]]
        return (const quor_ops_t *)mg->mg_ptr;
    const quor_ops_t *ops = &no_ops;
    if (HV *stash = com->imp_stash)
        if (SV **gvp = hv_fetchs(stash, OPS_VAR, 0); gvp && isGV_with_GP(*gvp) && GvSV((GV *)*gvp))
            if (const UV addr = SvUV(GvSV((GV *)*gvp)))
                ops = INT2PTR(const quor_ops_t *, addr);
    /* The operations read and write the driver's struct: only a block
     * made to its size may reach them.  imp_data_size is read-only, but
     * a glob assignment can put another variable in its place. */
    if (ops != &no_ops && com->type >= QUORT_DR && com->type <= QUORT_ST) {
        const STRLEN sizes[] = { ops->dr_size, ops->db_size, ops->st_size };
        const STRLEN need = sizes[com->type - 1];
        if (SV *block = mg->mg_obj; !block || SvCUR(block) < need)
            croak("%s: a handle's block has %lu bytes where this build needs %lu (was imp_data_size replaced?)",
                  ops->driver, block ? (unsigned long)SvCUR(block) : 0UL, (unsigned long)need);
    }
    mg->mg_ptr = (char *)ops;
    return ops;
}

/* A statement's field buffer array filled with its next row, or null at
 * the end or on an error (recorded). */
AV *next_filled(pTHX_ const quor_op_ref &op, quorh_stmt_t *st)
{
    if (((quor_op_next_row_t)op.fn)(aTHX_ st) <= 0)
        return nullptr;
    return op.ops->fill_row(aTHX_ st);
}

/* A row needs both halves: a table with next_row alone serves none. */
inline bool rows_served(const quor_ops_t *ops)
{
    return offsetof(quor_ops_t, fill_row) + sizeof(void *) <= ops->size && ops->fill_row;
}

/* What a method that answers a count or a state returns: the pad's
 * target when the call has one (no new scalar per call), as an XSUB's
 * dXSTARG does. */
inline SV *target(pTHX)
{
    return PL_op && (PL_op->op_private & OPpENTERSUB_HASTARG) ? PAD_SV(PL_op->op_targ) : sv_newmortal();
}

/* prepare: the statement handle made as Quor::_new_sth makes it, then
 * given to the driver.  The handle is a mortal until returned: when the
 * driver refuses the text, dropping it tears it down (its IMPSET clear,
 * so the driver's release is not called). */
I32 run_prepare(pTHX_ const quor_ops_t *ops, SSize_t base, I32 items)
{
    const quor_op_prepare_t prepare = ops->prepare;
    SV *dbh = PL_stack_base[base + 1];
    SV *statement = items > 1 ? PL_stack_base[base + 2] : &PL_sv_undef;
    SV *attr = items > 2 && SvOK(PL_stack_base[base + 3]) ? PL_stack_base[base + 3] : nullptr;
    HV *attrs = newHV();
    (void)hv_stores(attrs, "Statement", newSVsv_nomg(statement));
    dSP;
    PUSHMARK(SP);
    EXTEND(SP, 2);
    PUSHs(dbh);
    mPUSHs(newRV_noinc((SV *)attrs));
    PUTBACK;
    const I32 n = call_pv("Quor::_new_sth", G_LIST);
    SPAGAIN;
    SV *outer = n == 2 ? SP[-1] : nullptr;
    SV *inner = n == 2 ? SP[0] : nullptr;
    SP -= n;
    PUTBACK;
    if (!inner)
        croak("panic: Quor::_new_sth returned %d values", (int)n);
    quorh_stmt_t *st = (quorh_stmt_t *)quorh_getcom(aTHX_ inner);
    /* The driver's own statement class, made to its block size. */
    if (st->com.type != QUORT_ST || ops_of(aTHX_ &st->com) != ops)
        croak("%s prepare: %s is not one of its statement handles", ops->driver, SvPV_nolen(inner));
    PL_stack_base[base + 1] = prepare(aTHX_ st, statement, attr) ? outer : &PL_sv_undef;
    return 1;
}

} // namespace

U8 quor_op_index_of(const char *meth)
{
    for (size_t i = 1; i < quor_op_count; ++i)
        if (strEQ(meth, quor_op_entries[i].method))
            return (U8)i;
    return 0;
}

const quor_ops_t *quor_ops_resolve(pTHX_ const quorh_com_t *com)
{
    return ops_of(aTHX_ com);
}

I32 quor_op_run(pTHX_ const quor_op_ref &op, quorh_com_t *com, SSize_t base, I32 items, U8 gimme)
{
    SV **args = PL_stack_base + base + 1;     /* read afresh after anything that may run Perl code */
    PL_stack_sp = PL_stack_base + base + items;
    switch ((op_shape)op.shape) {
    case OP_CALL:
        return ((quor_op_call_t)op.fn)(aTHX_ com, base + 1, items, gimme);
    case OP_PREPARE:
        return run_prepare(aTHX_ op.ops, base, items);
    case OP_EXECUTE: {
        IV rows = 0;
        const int ran = ((quor_op_execute_t)op.fn)(aTHX_ QUORH_STMT(com), base + 2, items - 1, &rows);
        if (ran == QUOR_OP_SKIP)
            return QUOR_OP_SKIP;
        PL_stack_base[base + 1] = ran == QUOR_EXEC_FAILED ? &PL_sv_undef
                                                          : quor_rows_answer(aTHX_ target(aTHX), ran == QUOR_EXEC_RESULT, rows);
        return 1;
    }
    case OP_ROW_REF: {
        if (!rows_served(op.ops))
            return QUOR_OP_SKIP;
        AV *av = next_filled(aTHX_ op, QUORH_STMT(com));
        SV *ref = &PL_sv_undef;
        if (av && op.ops->row_rv_offset)
            ref = quorh_row_ref(aTHX_ (SV **)((char *)com + op.ops->row_rv_offset), av);
        else if (av)
            ref = sv_2mortal(newRV_inc((SV *)av));
        PL_stack_base[base + 1] = ref;
        return 1;
    }
    case OP_ROW_LIST: {
        /* Copies: the array's scalars are the statement's, and the
         * application's bound variables. */
        if (!rows_served(op.ops))
            return QUOR_OP_SKIP;
        AV *av = next_filled(aTHX_ op, QUORH_STMT(com));
        if (!av)
            return 0;
        const SSize_t n = AvFILLp(av) + 1;
        SV **sp = PL_stack_base + base;
        EXTEND(sp, n);
        SV **ary = AvARRAY(av);
        for (SSize_t i = 0; i < n; ++i)
            sp[1 + i] = sv_mortalcopy_flags(ary[i], SV_DO_COW_SVSETSV);
        return (I32)n;
    }
    case OP_ROWS: {
        SV *targ = target(aTHX);
        sv_setiv(targ, ((quor_op_rows_t)op.fn)(aTHX_ QUORH_STMT(com)));
        PL_stack_base[base + 1] = targ;
        return 1;
    }
    case OP_FINISH:
        PL_stack_base[base + 1] = ((quor_op_finish_t)op.fn)(aTHX_ QUORH_STMT(com)) ? &PL_sv_yes : &PL_sv_no;
        return 1;
    case OP_END_TXN:
    case OP_DISCONNECT: {
        const bool ok = ((quor_op_db_t)op.fn)(aTHX_ QUORH_DRDB(com));
        if (ok && op.shape == OP_DISCONNECT)
            quorh_active_off(aTHX_ com);
        PL_stack_base[base + 1] = ok ? &PL_sv_yes : &PL_sv_no;
        return 1;
    }
    case OP_FETCH_ATTR: {
        SV *h = args[0], *keysv = args[1];
        STRLEN len;
        const char *key = SvPV(keysv, len);
        SV *value = ((quor_op_fetch_t)op.fn)(aTHX_ com, h, key, len);
        PL_stack_base[base + 1] = value ? value : quor_fetch_attr(aTHX_ h, keysv, 0);
        return 1;
    }
    case OP_STORE_ATTR: {
        SV *h = args[0], *keysv = args[1], *value = args[2];
        STRLEN len;
        const char *key = SvPV(keysv, len);
        bool stored = ((quor_op_store_t)op.fn)(aTHX_ com, h, key, len, value);
        const char *prefix = op.ops->prefix;
        if (!stored && prefix && *prefix && strncmp(key, prefix, strlen(prefix)) == 0)
            croak("Can't set %s->{%s}: unrecognised or read-only attribute", SvPV_nolen(h), key);
        if (!stored)
            stored = quor_store_attr(aTHX_ h, keysv, 0, value);
        PL_stack_base[base + 1] = stored ? &PL_sv_yes : &PL_sv_no;
        return 1;
    }
    case OP_RELEASE:
        if (com->flags & QUORCF_IMPSET) {
            com->flags &= ~(U32)QUORCF_IMPSET;
            ((quor_op_release_t)op.fn)(aTHX_ com);
        }
        quorh_active_off(aTHX_ com);
        return 0;
    }
    return QUOR_OP_SKIP;
}

bool quor_op_rows(pTHX_ quorh_com_t *com, IV *rows)
{
    const quor_op_ref op = quor_op_find(aTHX_ com, quor_op_index_of("rows"));
    if (!op.fn)
        return false;
    *rows = ((quor_op_rows_t)op.fn)(aTHX_ QUORH_STMT(com));
    return true;
}

/* register_ops: every check before anything is published, so that a
 * refused table leaves the classes as they were. */
void quor_register_ops(pTHX_ const quor_ops_t *ops)
{
    if (!ops || !ops->driver || !*ops->driver)
        croak("Quor register_ops: a table of operations names its driver");
    const char *driver = ops->driver;
    if (ops->version > QUOR_OPS_VERSION || ops->size > sizeof(quor_ops_t))
        croak("Quor register_ops: %s was built for a newer Quor (operations table version %u, %u bytes; "
              "this Quor has version %u, %u bytes); rebuild %s against this Quor",
              driver, (unsigned)ops->version, (unsigned)ops->size, (unsigned)QUOR_OPS_VERSION,
              (unsigned)sizeof(quor_ops_t), driver);
    if (ops->size < offsetof(quor_ops_t, connect))
        croak("Quor register_ops: %s's table of operations has %u bytes, too few for its sizes",
              driver, (unsigned)ops->size);
    const struct { const char *kind; STRLEN size, least; } classes[] = {
        { "dr", ops->dr_size, sizeof(quorh_drdb_t) },
        { "db", ops->db_size, sizeof(quorh_drdb_t) },
        { "st", ops->st_size, sizeof(quorh_stmt_t) },
    };
    for (const auto &c : classes)
        if (c.size && c.size < c.least)
            croak("Quor register_ops: %s::%s's block of %lu bytes is smaller than its record (%lu bytes)", driver,
                  c.kind, (unsigned long)c.size, (unsigned long)c.least);
    if (ops->row_rv_offset && (ops->row_rv_offset < sizeof(quorh_stmt_t)
                               || ops->row_rv_offset + sizeof(SV *) > (ops->st_size ? ops->st_size : 0)))
        croak("Quor register_ops: %s's row_rv_offset %lu is not inside its statement block", driver,
              (unsigned long)ops->row_rv_offset);

    for (const auto &c : classes) {
        const char *cls = SvPVX(sv_2mortal(newSVpvf("%s::%s", driver, c.kind)));
        /* The block size, read-only: a block made to any other size would
         * have the driver write past its end. */
        SV *size = get_sv(SvPVX(sv_2mortal(newSVpvf("%s::imp_data_size", cls))), GV_ADD | GV_ADDMULTI);
        SvREADONLY_off(size);
        sv_setiv(size, (IV)c.size);
        SvREADONLY_on(size);
        SV *table = get_sv(SvPVX(sv_2mortal(newSVpvf("%s::" OPS_VAR, cls))), GV_ADD | GV_ADDMULTI);
        SvREADONLY_off(table);
        sv_setuv(table, PTR2UV(ops));
        SvREADONLY_on(table);
        /* The companion data class the block's scalar is blessed into. */
        AV *isa = get_av(SvPVX(sv_2mortal(newSVpvf("%s_mem::ISA", cls))), GV_ADD | GV_ADDMULTI);
        if (av_count(isa) == 0)
            av_push(isa, newSVpvs("Quord::_mem::common"));
    }
    if (quors->debug >= 2)
        fprintf(quors->trace_stream, "    register_ops %s (version %u, %u bytes)\n", driver,
                (unsigned)ops->version, (unsigned)ops->size);
}

int quor_is_observed(pTHX_ const quorh_com_t *com)
{
    /* ParamValues' bound values and the watch are extension magic the
     * core keeps behind the record's. */
    if (HV *hv = com->inner_hv)
        for (const MAGIC *mg = SvRMAGICAL(hv) ? SvMAGIC(hv) : nullptr; mg; mg = mg->mg_moremagic)
            if (mg->mg_type == PERL_MAGIC_ext && mg->mg_virtual != &quorh_magic_vtbl)
                return 1;
    return (quorh_trace_flags(aTHX_ com) & QUOR_TRACE_SQL) != 0;
}

void quor_columns_changed(pTHX_ quorh_stmt_t *st, I32 nfields)
{
    if (st->com.type != QUORT_ST)
        croak("panic: Quor columns_changed on a record that is not a statement's");
    if (nfields < 0)
        nfields = 0;
    st->NUM_OF_FIELDS = nfields;
    if (HV *hv = st->com.inner_hv)
        for (const char *derived : { "NUM_OF_FIELDS", "NAME_lc", "NAME_uc", "NAME_hash", "NAME_lc_hash",
                                     "NAME_uc_hash", "PRECISION", "SCALE" })
            (void)hv_delete(hv, derived, (I32)strlen(derived), G_DISCARD);
    /* In place: columns bound by position stay bound. */
    if (AV *fbav = st->fbav; fbav && AvFILLp(fbav) + 1 != nfields) {
        SvREADONLY_off(fbav);
        av_fill(fbav, nfields - 1);
        for (SSize_t i = 0; i < nfields; ++i)
            if (!AvARRAY(fbav)[i])
                AvARRAY(fbav)[i] = newSV(0);
        SvREADONLY_on(fbav);
    }
}
