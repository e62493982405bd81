/*
 * setup.cpp - bringing handles and field records into being.
 *
 * The Perl-level package makes a handle's inner hash, blesses the inner
 * handle, ties the outer hash to it and calls Quor::_setup_handle; from
 * there this file makes the block imp_xxh with the record at its head,
 * links it to the parent, fills the attribute block and hangs the block on
 * the inner hash by "~" magic.
 */
#include "handles.h"

std::atomic<int> quor_watched_handles{0};

/* Null until the bootstrap wires the watch in; only called once some
 * handle carries a watch, which needs the module booted. */
void (*quorh_inherit_watch)(pTHX_ HV *child_hv, HV *parent_hv) = nullptr;

/* Marks an imp_xxh_sv made here, so that teardown never takes some other
 * scalar's buffer for a record. */
static const MGVTBL quorh_record_vtbl = {};

quorh_com_t *quorh_record_of_sv(pTHX_ SV *sv)
{
    if (SvTYPE(sv) < SVt_PVMG || !SvPOK(sv) || !mg_findext(sv, PERL_MAGIC_ext, &quorh_record_vtbl))
        return nullptr;
    return (quorh_com_t *)SvPVX(sv);
}

const char *package_var_name(pTHX_ HV *stash, const char *name)
{
    const char *pkg = HvNAME_get(stash);
    return SvPVX(sv_2mortal(newSVpvf("%s::%s", pkg ? pkg : "__ANON__", name)));
}

/* The smallest block that holds the record of a handle of this kind. */
static STRLEN record_size(int type)
{
    switch (type) {
    case QUORT_DR:
    case QUORT_DB: return sizeof(quorh_drdb_t);
    case QUORT_ST: return sizeof(quorh_stmt_t);
    default:       return sizeof(quorh_fd_t);
    }
}

SV *quorh_make_com(pTHX_ SV *p_h, const char *imp_class, STRLEN imp_size, STRLEN extra)
{
    HV *stash = gv_stashpv(imp_class, 0);
    if (!stash)
        croak("Can't make Quor com handle for %s: %s", imp_class, "unknown package");
    return quorh_make_com_in(aTHX_ p_h, stash, imp_size, extra);
}

SV *quorh_make_com_in(pTHX_ SV *p_h, HV *stash, STRLEN imp_size, STRLEN extra)
{
    const char *imp_class = HvNAME_get(stash);
    quorh_com_t *parent = p_h ? quorh_getcom(aTHX_ p_h) : nullptr;
    if (parent && !parent->inner_hv)
        croak("Can't make Quor com handle for %s: %s", imp_class, "parent is not a handle");
    const int type = parent ? parent->type + 1 : QUORT_DR;

    if (!imp_size) {
        /* From the class's own symbol table: building the variable's full
         * name and looking it up from main:: was a good part of the cost
         * of every new statement handle.  A class without one goes the
         * long way, which warns. */
        SV **gvp = hv_fetchs(stash, "imp_data_size", 0);
        SV *declared = gvp && isGV_with_GP(*gvp) && GvSV((GV *)*gvp)
                           ? GvSV((GV *)*gvp)
                           : get_sv(package_var_name(aTHX_ stash, "imp_data_size"), GV_ADDWARN);
        const IV size = SvOK(declared) ? SvIV(declared) : 0;
        if (size < 0)
            croak("Can't make Quor com handle for %s: imp_data_size %" IVdf " is negative",
                  imp_class, size);
        imp_size = size ? (STRLEN)size : largest_com_size + 64;
    }
    /* A block too small for its record would have the record written past
     * its end: refuse it before anything is made. */
    if (imp_size < record_size(type))
        croak("Can't make Quor com handle for %s: imp_data_size %lu is smaller than its record (%lu bytes)",
              imp_class, (unsigned long)imp_size, (unsigned long)record_size(type));

    if (quor_trace_level(aTHX) >= 3)
        fprintf(quors->trace_stream, "    quorh_make_com(%s, %s, %d)\n",
                neatsvpv(aTHX_ p_h, 0), imp_class, (int)imp_size);

    SV *imp_xxh_sv = newSV(imp_size + extra);
    Zero(SvPVX(imp_xxh_sv), imp_size + extra, char);
    SvCUR_set(imp_xxh_sv, imp_size + extra);
    SvPOK_only(imp_xxh_sv);
    sv_magicext(imp_xxh_sv, nullptr, PERL_MAGIC_ext, &quorh_record_vtbl, nullptr, 0);

    quorh_com_t *com = (quorh_com_t *)SvPVX(imp_xxh_sv);
    com->imp_stash = stash;
    com->type = (U16)type;
    com->birth_pid = quor_pid;
    com->birth_gen = quor_fork_generation;
    if (!parent) {
        com->parent_handle = &PL_sv_undef;
        com->flags = QUORCF_NEW_DRIVER & ~(U32)QUORCF_COMSET;
    } else {
        /* A reference of our own to the parent's inner hash: the caller's
         * scalar may be undefined or reassigned while this child lives. */
        com->parent_handle = newRV_inc((SV *)parent->inner_hv);
        com->parent_com = parent;
        com->flags = parent->flags & ~(U32)QUORCF_NOT_INHERITED;
        com->inherited_word = parent->inherited_word;
        ++parent->kids;
    }
    if (type == QUORT_ST) {
        quorh_stmt_t *stmt = QUORH_STMT(com);
        stmt->NUM_OF_FIELDS = 0;
        stmt->fbav = nullptr;
        stmt->row_count = -1;
    }
    com->flags |= QUORCF_COMSET;
    return imp_xxh_sv;
}

SV *quorh_setup_attrib(pTHX_ SV *h, const char *attrib, SV *parent, bool read_only)
{
    const I32 len = (I32)strlen(attrib);
    SV *entry = *hv_fetch((HV *)SvRV(h), attrib, len, 1);
    const bool was_defined = SvOK(entry);

    if (!was_defined) {
        if (!parent || !SvROK(parent))
            croak("quorh_setup_attrib(%s): '%s' not set and no parent supplied",
                  SvPV_nolen(h), attrib);
        SV **from = hv_fetch((HV *)SvRV(parent), attrib, len, 0);
        if (!from)
            croak("quorh_setup_attrib(%s): '%s' not set and not in parent", SvPV_nolen(h), attrib);
        sv_setsv(entry, *from);     /* Err, State, Errstr are refs: now shared */
    }
    if (quor_trace_level(aTHX) >= 4) {
        fprintf(quors->trace_stream, "    quorh_setup_attrib(%s, %s, %s)",
                neatsvpv(aTHX_ h, 0), attrib, neatsvpv(aTHX_ parent, 0));
        fprintf(quors->trace_stream, was_defined ? " %s (already defined)\n" : " %s (copied from parent)\n",
                neatsvpv(aTHX_ entry, 0));
    }
    if (read_only)
        SvREADONLY_on(entry);
    return entry;
}

namespace {

/* In the order of quorh_attach_record's attribs. */
const char *const handle_attribs[QUORH_ATTRIBS] = { "Err", "State", "Errstr", "Handlers", "Debug" };

/* Every attribute must be set or inherited; find out before anything is
 * made, with the messages setting up would give, in the same order. */
void check_attribs(pTHX_ SV *h, SV *parent)
{
    HV *hv = (HV *)SvRV(h);
    HV *phv = parent ? (HV *)SvRV(parent) : nullptr;
    for (const char *attrib : handle_attribs) {
        const I32 len = (I32)strlen(attrib);
        SV **svp = hv_fetch(hv, attrib, len, 0);
        if (svp && SvOK(*svp))
            continue;
        if (!phv)
            croak("quorh_setup_attrib(%s): '%s' not set and no parent supplied", SvPV_nolen(h), attrib);
        if (!hv_exists(phv, attrib, len))
            croak("quorh_setup_attrib(%s): '%s' not set and not in parent", SvPV_nolen(h), attrib);
    }
}

/* Runs when set-up's scope is left.  On success the magic holds its own
 * count and this only gives up the count the block was made with.  If
 * set-up died before attaching the block, the record is cleared (its
 * parent no longer counts it, its references are released) and freed. */
void release_new_block(pTHX_ void *p)
{
    SV *imp_xxh_sv = (SV *)p;
    quorh_com_t *com = (quorh_com_t *)SvPVX(imp_xxh_sv);
    HV *hv = com->inner_hv;
    MAGIC *mg = hv && SvRMAGICAL(hv) ? mg_findext((SV *)hv, PERL_MAGIC_ext, &quorh_magic_vtbl) : nullptr;
    if (!mg || mg->mg_obj != imp_xxh_sv) {
        com->flags &= ~(U32)QUORCF_Active;  /* never counted as an active kid */
        quorh_clearcom(aTHX_ com);
    }
    SvREFCNT_dec(imp_xxh_sv);
}

/* The kind a handle of one of the public classes (or a class derived
 * from one) must have; 0 for any other class. */
int public_kind(pTHX_ SV *inner)
{
    static const struct { const char *cls; int kind; } kinds[] = {
        { "Quor::dr", QUORT_DR }, { "Quor::db", QUORT_DB }, { "Quor::st", QUORT_ST },
    };
    /* Handles are blessed into the public classes themselves unless an
     * application subclasses one: the class's name first, and a walk of
     * @ISA (three, for a statement handle, on every prepare) only for a
     * subclass. */
    if (SvROK(inner) && SvOBJECT(SvRV(inner)))
        if (const char *name = HvNAME_get(SvSTASH(SvRV(inner))))
            for (const auto &k : kinds)
                if (strEQ(name, k.cls))
                    return k.kind;
    for (const auto &k : kinds)
        if (sv_derived_from(inner, k.cls))
            return k.kind;
    return 0;
}

} // namespace

void quorh_setup_handle(pTHX_ SV *orv, const char *imp_class, SV *parent, SV *imp_datasv)
{
    SV *h = quorh_inner(aTHX_ orv, "quorh_setup_handle");
    HV *hv = (HV *)SvRV(h);
    SV *parent_inner = parent ? quorh_inner(aTHX_ parent, nullptr) : nullptr;

    if (quor_trace_level(aTHX) >= 3)
        fprintf(quors->trace_stream, "    quorh_setup_handle(%s=>%s, %s, %lx, %s)\n",
                SvPV_nolen(orv), SvPV_nolen(h), imp_class, (unsigned long)PTR2UV(parent_inner),
                neatsvpv(aTHX_ imp_datasv, 0));

    if (mg_find((SV *)hv, PERL_MAGIC_ext))
        croak("Can't setup Quor handle of %s to %s: %s", SvPV_nolen(orv), imp_class,
              "already a Quor (or ~magic) handle");

    SV *mem_class = sv_2mortal(newSVpvf("%s_mem", imp_class));
    HV *mem_stash = gv_stashsv(mem_class, 0);
    if (!mem_stash)
        croak("Can't setup Quor handle of %s to %s: %s", SvPV_nolen(orv), SvPVX(mem_class),
              "unknown _mem package");

    /* Everything that can die runs before the block exists or while the
     * save stack still owns it (release_new_block). */
    const int parent_type = parent_inner ? quorh_getcom(aTHX_ parent_inner)->type : 0;
    if (parent_type >= QUORT_ST)
        croak("Can't setup Quor handle of %s to %s: %s", SvPV_nolen(orv), imp_class,
              "a statement handle can't be a parent");
    /* The kind of a record follows from its parent, while the driver reads
     * the block by the public class it built the handle for: a statement
     * made under a driver handle would get a database record, and the
     * driver would read its parent as a database block.  The public
     * classes say which parent each kind must have. */
    if (const int kind = public_kind(aTHX_ h); kind && kind != parent_type + 1)
        croak("Can't setup Quor handle of %s to %s: %s", SvPV_nolen(orv), imp_class,
              kind == QUORT_DR ? "a driver handle has no parent"
              : kind == QUORT_DB ? "a database handle's parent must be a driver handle"
                                 : "a statement handle's parent must be a database handle");
    check_attribs(aTHX_ h, parent_inner);
    HV *stash = gv_stashpv(imp_class, 0);
    if (!stash)
        croak("Can't make Quor com handle for %s: %s", imp_class, "unknown package");
    quorh_attach_record(aTHX_ h, stash, mem_stash, true, parent_inner, imp_datasv, nullptr);
}

void quorh_attach_record(pTHX_ SV *h, HV *stash, HV *mem_stash, bool bless, SV *parent_inner, SV *imp_datasv,
                         SV *const given[QUORH_ATTRIBS])
{
    HV *hv = (HV *)SvRV(h);
    SV *data = imp_datasv ? sv_mortalcopy(imp_datasv) : nullptr;

    ENTER;
    SV *imp_xxh_sv = quorh_make_com_in(aTHX_ parent_inner, stash, 0, 0);
    SAVEDESTRUCTOR_X(release_new_block, imp_xxh_sv);
    quorh_com_t *com = (quorh_com_t *)SvPVX(imp_xxh_sv);

    /* After the record is made, as the trace shows them. */
    SV *attribs[QUORH_ATTRIBS];
    for (int i = 0; i < QUORH_ATTRIBS; ++i)
        attribs[i] = given ? given[i]
                           : quorh_setup_attrib(aTHX_ h, handle_attribs[i], parent_inner, strNE(handle_attribs[i], "Debug"));

    com->inner_hv = hv;
    com->imp_data = data ? SvREFCNT_inc_simple_NN(data) : &PL_sv_undef;
    com->Err      = SvREFCNT_inc(attribs[0]);
    com->State    = SvREFCNT_inc(attribs[1]);
    com->Errstr   = SvREFCNT_inc(attribs[2]);
    com->Handlers = SvREFCNT_inc(attribs[3]);
    com->Debug    = SvREFCNT_inc(attribs[4]);
    com->LongReadLen = com->parent_com ? com->parent_com->LongReadLen : QUORH_LONGREADLEN_DEFAULT;

    /* Blessed only now, so that a set-up that died above never reaches the
     * companion class's DESTROY; read-only so that Perl code handed a
     * reference to it there cannot move the record's buffer. */
    if (bless)
        sv_bless(sv_2mortal(newRV_inc(imp_xxh_sv)), mem_stash);
    SvREADONLY_on(imp_xxh_sv);
    MAGIC *mg = sv_magicext((SV *)hv, imp_xxh_sv, PERL_MAGIC_ext, &quorh_magic_vtbl, nullptr, 0);
    mg->mg_flags |= MGf_DUP;    /* a thread's copy is made inert (quorh_dup_record) */
    SvRMAGICAL_on(hv);
    LEAVE;

    /* After the record is attached: the watch goes behind its magic. */
    if (parent_inner && quor_watched_handles.load(std::memory_order_relaxed))
        quorh_inherit_watch(aTHX_ hv, (HV *)SvRV(parent_inner));

    SvRV_set(last_handle, (SV *)hv);
}

XSPROTO(XS_Quor__setup_handle)
{
    dXSARGS;
    if (items != 4)
        croak("Usage: Quor::_setup_handle(sv, imp_class, parent, imp_datasv)");
    SV *imp_datasv = SvOK(ST(3)) ? ST(3) : nullptr;
    quorh_setup_handle(aTHX_ ST(0), SvPV_nolen(ST(1)), ST(2), imp_datasv);
    ST(0) = &PL_sv_undef;
    XSRETURN(1);
}

SV *quorh_make_fdsv(pTHX_ SV *sth, const char *imp_class, STRLEN imp_size, const char *fd_name)
{
    /* A field record's class is named as drivers were told to name it: a
     * class name of six characters or more, then "::fd". */
    static constexpr char fd_suffix[] = "::fd";
    static constexpr STRLEN fd_name_min = 6 + sizeof fd_suffix - 1;
    const STRLEN len = strlen(fd_name);
    if (imp_size < sizeof(quorh_fd_t) || len < fd_name_min || strNE(fd_name + len - (sizeof fd_suffix - 1), fd_suffix))
        croak("panic: quorh_makefdsv %s '%s' imp_size %d invalid", imp_class, fd_name, (int)imp_size);
    /* Under any other handle the record would be of the child's kind, not
     * a field record, and fd_name would land on its attribute block,
     * which clearing then releases as if it held counted scalars. */
    if (quorh_getcom(aTHX_ sth)->type != QUORT_ST)
        croak("Can't make Quor com handle for %s: %s", imp_class,
              "a field record's parent must be a statement handle");

    if (quor_trace_level(aTHX) >= 3)
        fprintf(quors->trace_stream, "    quorh_make_fdsv(%s, %s, %d, '%s')\n",
                neatsvpv(aTHX_ sth, 0), imp_class, (int)imp_size, fd_name);

    SV *fdsv = quorh_make_com(aTHX_ sth, imp_class, imp_size, len + 2);
    quorh_fd_t *fd = (quorh_fd_t *)SvPVX(fdsv);
    fd->fd_name = SvPVX(fdsv) + imp_size;
    Copy(fd_name, fd->fd_name, len + 1, char);
    SvREADONLY_on(fdsv);
    return fdsv;
}
