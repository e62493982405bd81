/*
 * build.cpp - statement handles made in one call.
 *
 * A driver makes a statement handle on every prepare: the inner hash with
 * its first attributes, the inner handle blessed into Quor::st, the outer
 * hash tied to it, the record, the weak Database entry and the handle's
 * place in its database handle's ChildHandles.  Quor::_new_sth makes all of
 * it here in one call; what it needs of a driver's classes is worked out
 * once per database class, not per handle.  Database and driver handles,
 * made once per connection, keep the Perl-level builder in Quor.pm.
 */
#include "handles.h"

namespace {

/* A key the builder uses on every statement, with its hash worked out on
 * first use: perl's hash seed is the process's, so one value serves every
 * interpreter and thread. */
struct known_key {
    const char *name;
    I32 len;
    std::atomic<U32> hash;
};

#define KNOWN_KEY(text) known_key{ text, sizeof text - 1, 0 }

known_key k_token = KNOWN_KEY("private_quor_token"), k_statement = KNOWN_KEY("Statement"),
          k_database = KNOWN_KEY("Database"), k_class = KNOWN_KEY("ImplementorClass"),
          k_child_callbacks = KNOWN_KEY("ChildCallbacks"), k_callbacks = KNOWN_KEY("Callbacks");
known_key k_passed[] = { KNOWN_KEY("HandleError"), KNOWN_KEY("ShowErrorStatement") };
/* The record's five, in QUORH_ATTRIBS order. */
known_key k_attribs[QUORH_ATTRIBS] = { KNOWN_KEY("Err"), KNOWN_KEY("State"), KNOWN_KEY("Errstr"),
                                       KNOWN_KEY("Handlers"), KNOWN_KEY("Debug") };

U32 hash_of(known_key &k)
{
    U32 hash = k.hash.load(std::memory_order_relaxed);
    if (!hash) {
        PERL_HASH(hash, k.name, k.len);
        k.hash.store(hash, std::memory_order_relaxed);
    }
    return hash;
}

SV **fetch(pTHX_ HV *hv, known_key &k, bool lval = false)
{
    return (SV **)hv_common_key_len(hv, k.name, k.len, lval ? HV_FETCH_JUST_SV | HV_FETCH_LVALUE : HV_FETCH_JUST_SV,
                                    nullptr, hash_of(k));
}

SV **store(pTHX_ HV *hv, known_key &k, SV *value)
{
    return (SV **)hv_common_key_len(hv, k.name, k.len, HV_FETCH_ISSTORE | HV_FETCH_JUST_SV, value, hash_of(k));
}

/* The key of a handle in Quor.pm's tables: a reference to a scalar of its
 * own that its inner hash holds (Quor::_token does the same). */
SV *handle_token(pTHX_ HV *inner_hv)
{
    SV *token = *fetch(aTHX_ inner_hv, k_token, true);
    if (!SvOK(token))
        sv_setsv(token, sv_2mortal(newRV_noinc(newSV(0))));
    return token;
}

/* Puts `name` in %Carp::Internal, so that messages name the application's
 * line rather than the driver's. */
void speak_for_application(pTHX_ HV *internal, const char *name, STRLEN len)
{
    SV **known = hv_fetch(internal, name, (I32)len, 0);
    if (!known || !SvTRUE(*known))
        (void)hv_store(internal, name, (I32)len, newSViv(1), 0);
}

/* The classes of a statement of class `name`: its stash (which must exist)
 * and its companion class, which gets the base companion class as its
 * parent unless it has one; the class, and the driver's main package when
 * it is a Quord:: one, speak for the application.  As Quor.pm's builder
 * does for the other handles. */
void statement_classes(pTHX_ const char *name, STRLEN len, HV **st_stash, HV **mem_stash)
{
    SV *mem = sv_2mortal(newSVpvf("%s_mem", name));
    AV *isa = get_av(SvPVX(sv_2mortal(newSVpvf("%s::ISA", SvPVX(mem)))), GV_ADD);
    if (AvFILL(isa) < 0)
        av_push(isa, newSVpvs("Quord::_mem::common"));
    *mem_stash = gv_stashsv(mem, GV_ADD);

    HV *internal = get_hv("Carp::Internal", GV_ADD);
    speak_for_application(aTHX_ internal, name, len);
    /* Quord::Name::st: Quord::Name too (two words after Quord::). */
    static constexpr char prefix[] = "Quord::";
    const STRLEN plen = sizeof prefix - 1;
    const char *end = name + len;
    const char *sep = len > plen && memEQ(name, prefix, plen) ? strstr(name + plen, "::") : nullptr;
    if (sep && sep > name + plen && sep + 2 < end) {
        bool words = true;
        for (const char *p = name + plen; p < end && words; ++p)
            words = (p >= sep && p < sep + 2) || isWORDCHAR_A(*p);
        if (words)
            speak_for_application(aTHX_ internal, name, (STRLEN)(sep - name));
    }

    *st_stash = gv_stashpvn(name, (U32)len, 0);
    if (!*st_stash)
        croak("Can't make Quor com handle for %s: %s", name, "unknown package");
}

/* The statement class named after a database class: X::db gives X::st;
 * a name that does not end in ::db is taken as it is. */
SV *statement_class_name(pTHX_ const char *db_class, STRLEN len)
{
    SV *name = sv_2mortal(newSVpvn(db_class, len));
    if (len >= 4 && memEQ(db_class + len - 4, "::db", 4))
        SvPVX(name)[len - 1] = 't', SvPVX(name)[len - 2] = 's';
    return name;
}

/* True when the companion class has a DESTROY of its own: its block is
 * then blessed into it, and that DESTROY clears the record.  Otherwise the
 * block stays a plain scalar and the record's magic clears it as the
 * inner hash goes (quorh_free_record), which spares a method call per
 * handle. */
bool companion_destroys(pTHX_ HV *mem_stash)
{
    GV *gv = gv_fetchmeth_pvn(mem_stash, "DESTROY", 7, -1, 0);
    CV *destroy = gv ? GvCV(gv) : nullptr;
    return destroy && !(CvISXSUB(destroy) && CvXSUB(destroy) == XS_Quord__mem__common_DESTROY);
}

/* Changes whenever the methods a class resolves may have changed: its
 * own (pkg_gen), its parents' (cache_gen), anyone's through UNIVERSAL. */
U32 method_generation(pTHX_ HV *stash)
{
    const struct mro_meta *meta = HvMROMETA(stash);
    return (U32)(PL_sub_generation + meta->pkg_gen + meta->cache_gen);
}

void hold(pTHX_ HV *&slot, HV *stash)
{
    HV *old = slot;
    slot = (HV *)SvREFCNT_inc_simple_NN((SV *)stash);
    SvREFCNT_dec((SV *)old);
}

/* Joins the new handle to its database handle's ChildHandles, weakly, in
 * the slot of a child gone if there is one (the newest such slot first,
 * where a prepare-and-drop loop left it): the list stays as long as the
 * most children alive at once. */
void adopt(pTHX_ AV *kids, HV *outer)
{
    SSize_t slot = AvFILLp(kids);
    while (slot >= 0 && AvARRAY(kids)[slot] && SvOK(AvARRAY(kids)[slot]))
        --slot;
    if (slot < 0)
        slot = AvFILLp(kids) + 1;
    SV *child = newRV_inc((SV *)outer);
    av_store(kids, slot, child);
    sv_rvweaken(child);
}

/* Looks the database handle up in Quor.pm's tables once, then keeps what
 * they hold for it while statements are built under it. */
void database_entries(pTHX_ quor_cxt_t *cxt, SV *token)
{
    SV *referent = SvRV(token);
    if (referent == cxt->built_token)
        return;
    HE *outer = hv_fetch_ent(cxt->outer_of, token, 0, 0);
    HE *kids = hv_fetch_ent(cxt->children_of, token, 1, 0);
    SV *entry = HeVAL(kids);
    if (!SvROK(entry) || SvTYPE(SvRV(entry)) != SVt_PVAV)
        sv_setsv(entry, sv_2mortal(newRV_noinc((SV *)newAV())));
    SV *old[] = { cxt->built_token, cxt->built_outer, (SV *)cxt->built_kids };
    cxt->built_token = SvREFCNT_inc_simple_NN(referent);
    cxt->built_outer = outer ? SvREFCNT_inc_simple_NN(HeVAL(outer)) : nullptr;
    cxt->built_kids = (AV *)SvREFCNT_inc_simple_NN(SvRV(entry));
    for (SV *sv : old)
        SvREFCNT_dec(sv);
}

} // namespace

/* Quor::_new_sth(dbh, attr, imp_data, imp_class): a new statement handle
 * under the database handle dbh (outer or inner), its inner hash holding
 * what the database handle passes on (HandleError, ShowErrorStatement),
 * Database, then the entries of the hash attr; the database handle's
 * Statement becomes attr's.  imp_class, when given, names the driver's
 * database or statement class; by default the statement class of dbh's.
 * Returns the outer handle, and the inner one after it in list context. */
XSPROTO(XS_Quor__new_sth)
{
    dXSARGS;
    if (items < 1 || items > 4)
        croak_xs_usage(cv, "dbh, attr=undef, imp_data=undef, imp_class=undef");
    SV *attr = items > 1 && SvOK(ST(1)) ? ST(1) : nullptr;
    SV *imp_data = items > 2 && SvOK(ST(2)) ? ST(2) : nullptr;
    SV *given_class = items > 3 && SvOK(ST(3)) ? ST(3) : nullptr;
    if (attr && !(SvROK(attr) && SvTYPE(SvRV(attr)) == SVt_PVHV))
        croak("Quor::_new_sth: the attributes must be a hash reference, not %s", SvPV_nolen(attr));
    HV *attr_hv = attr ? (HV *)SvRV(attr) : nullptr;
    quor_cxt_t *cxt = quor_cxt(aTHX);

    SV *db_inner = quorh_inner(aTHX_ ST(0), "_new_sth");
    HV *db_hv = (HV *)SvRV(db_inner);
    const quorh_com_t *db = quorh_getcom(aTHX_ db_inner);
    if (db->type != QUORT_DB)
        croak("Can't make a statement handle under %s: %s", SvPV_nolen(ST(0)),
              db->type == QUORT_ST ? "a statement handle can't be a parent"
                                   : "a statement handle's parent must be a database handle");

    HV *st_stash, *mem_stash;
    bool bless = true;
    /* A method of the companion class or of a class it inherits from
     * changed since: its DESTROY is looked up again. */
    if (cxt->built_db_stash && cxt->built_generation != method_generation(aTHX_ cxt->built_mem_stash)) {
        SvREFCNT_dec((SV *)cxt->built_db_stash);
        cxt->built_db_stash = nullptr;
    }
    if (given_class) {
        STRLEN len;
        const char *name = SvPV(given_class, len);
        SV *st_name = statement_class_name(aTHX_ name, len);
        statement_classes(aTHX_ SvPVX(st_name), SvCUR(st_name), &st_stash, &mem_stash);
        bless = companion_destroys(aTHX_ mem_stash);
    } else if (db->imp_stash && db->imp_stash == cxt->built_db_stash) {
        st_stash = cxt->built_st_stash;
        mem_stash = cxt->built_mem_stash;
        bless = cxt->built_bless;
    } else {
        const char *name = HvNAME_get(db->imp_stash);
        if (!name)
            croak("Can't make a statement handle under %s: %s", SvPV_nolen(ST(0)), "its class has no name");
        SV *st_name = statement_class_name(aTHX_ name, HvNAMELEN_get(db->imp_stash));
        statement_classes(aTHX_ SvPVX(st_name), SvCUR(st_name), &st_stash, &mem_stash);
        hold(aTHX_ cxt->built_db_stash, db->imp_stash);
        hold(aTHX_ cxt->built_st_stash, st_stash);
        hold(aTHX_ cxt->built_mem_stash, mem_stash);
        cxt->built_bless = bless = companion_destroys(aTHX_ mem_stash);
        cxt->built_generation = method_generation(aTHX_ mem_stash);
    }
    if (!cxt->st_stash)
        hold(aTHX_ cxt->st_stash, gv_stashpvs("Quor::st", GV_ADD));

    /* The database handle's own record of the last statement prepared. */
    if (attr_hv)
        if (SV **text = fetch(aTHX_ attr_hv, k_statement)) {
            SvGETMAGIC(*text);
            if (SvOK(*text))
                sv_setsv_nomg(*fetch(aTHX_ db_hv, k_statement, true), *text);
        }

    /* The inner hash, sized for what a statement handle ends up holding:
     * these entries, the record's five and a driver's column lists. */
    HV *hv = newHV();
    SV *inner = sv_2mortal(newRV_noinc((SV *)hv));
    hv_ksplit(hv, 32);
    for (known_key &passed : k_passed)
        if (SV **value = fetch(aTHX_ db_hv, passed))
            (void)store(aTHX_ hv, passed, newSVsv(*value));
    SV *token = handle_token(aTHX_ db_hv);
    SV *db_outer = nullptr;
    const bool tables = cxt->outer_of && cxt->children_of;
    if (tables) {
        database_entries(aTHX_ cxt, token);
        db_outer = cxt->built_outer;
    }
    SV *database = *store(aTHX_ hv, k_database, db_outer ? newSVsv(db_outer) : newSV(0));
    /* The record's five entries, where attr gives them. */
    static const char *const attribs[QUORH_ATTRIBS] = { "Err", "State", "Errstr", "Handlers", "Debug" };
    SV *given[QUORH_ATTRIBS] = {};
    if (attr_hv) {
        hv_iterinit(attr_hv);
        while (HE *he = hv_iternext(attr_hv)) {
            SV *value = newSVsv(hv_iterval(attr_hv, he));
            if (SvMAGICAL(attr_hv) || HeKLEN(he) == HEf_SVKEY) {
                (void)hv_store_ent(hv, hv_iterkeysv(he), value, 0);
                continue;
            }
            (void)hv_common_key_len(hv, HeKEY(he), HeKUTF8(he) ? -HeKLEN(he) : HeKLEN(he),
                                    HV_FETCH_ISSTORE | HV_FETCH_JUST_SV, value, HeHASH(he));
            if (isUPPER_A(*HeKEY(he))) {
                for (int i = 0; i < QUORH_ATTRIBS; ++i)
                    if (strEQ(HeKEY(he), attribs[i]))
                        given[i] = value;
                if (strEQ(HeKEY(he), "Database"))
                    database = value;
            }
        }
        /* A tied hash's keys were not looked at: find them the long way. */
        if (SvMAGICAL(attr_hv)) {
            for (int i = 0; i < QUORH_ATTRIBS; ++i)
                if (SV **entry = fetch(aTHX_ hv, k_attribs[i]))
                    given[i] = *entry;
            database = *fetch(aTHX_ hv, k_database);
        }
    }
    (void)store(aTHX_ hv, k_class, newSVhek(HvNAME_HEK(st_stash)));
    sv_bless(inner, cxt->st_stash);

    /* The outer handle: a hash tied to the inner handle, blessed alike. */
    HV *outer = newHV();
    SV *outer_rv = sv_2mortal(newRV_noinc((SV *)outer));
    SV *tie = newRV_inc((SV *)hv);
    sv_magic((SV *)outer, tie, PERL_MAGIC_tied, nullptr, 0);
    SvREFCNT_dec(tie);      /* the magic holds it */
    sv_bless(outer_rv, cxt->st_stash);

    if (quors->debug >= 3) {
        /* The long way, which traces each step. */
        fprintf(quors->trace_stream, "    quorh_setup_handle(%s=>%s, %s, %lx, %s)\n", SvPV_nolen(outer_rv),
                SvPV_nolen(inner), HvNAME_get(st_stash), (unsigned long)PTR2UV(db_inner),
                neatsvpv(aTHX_ imp_data, 0));
        quorh_attach_record(aTHX_ inner, st_stash, mem_stash, bless, db_inner, imp_data, nullptr);
    } else {
        /* What quorh_setup_attrib does, on a hash known to be new: an
         * entry attr did not define takes the parent's value, read through
         * the parent's record, which points at its entries. */
        SV *const inherited[QUORH_ATTRIBS] = { db->Err, db->State, db->Errstr, db->Handlers, db->Debug };
        for (int i = 0; i < QUORH_ATTRIBS; ++i) {
            SV *entry = given[i];
            if (!entry || !SvOK(entry)) {
                SV *from = inherited[i];
                if (!from || !(db->flags & QUORCF_COMSET)) {
                    SV **in_hash = fetch(aTHX_ db_hv, k_attribs[i]);
                    if (!in_hash)
                        croak("quorh_setup_attrib(%s): '%s' not set and not in parent", SvPV_nolen(inner),
                              attribs[i]);
                    from = *in_hash;
                }
                if (!entry) {
                    entry = newSVsv(from);      /* Err, State, Errstr are references: now shared */
                    (void)store(aTHX_ hv, k_attribs[i], entry);
                } else
                    sv_setsv(entry, from);
            }
            if (i < QUORH_ATTRIBS - 1)      /* Debug stays writable */
                SvREADONLY_on(entry);
            given[i] = entry;
        }
        quorh_attach_record(aTHX_ inner, st_stash, mem_stash, bless, db_inner, imp_data, given);
    }

    /* A statement must not keep its connection from going. */
    if (SvROK(database))
        sv_rvweaken(database);
    if (tables)
        adopt(aTHX_ cxt->built_kids, outer);

    /* A database handle's ChildCallbacks are its statements' Callbacks;
     * without them its own Callbacks are inherited. */
    SV **callbacks = fetch(aTHX_ db_hv, k_child_callbacks);
    if (!callbacks || !SvOK(*callbacks))
        callbacks = fetch(aTHX_ db_hv, k_callbacks);
    if (callbacks && SvTRUE(*callbacks)) {
        SV *value = sv_2mortal(newSVsv(*callbacks));
        dSP;
        ENTER;
        SAVETMPS;
        PUSHMARK(SP);
        EXTEND(SP, 3);
        PUSHs(outer_rv);
        mPUSHs(newSVpvs("Callbacks"));
        PUSHs(value);
        PUTBACK;
        call_method("STORE", G_DISCARD);
        FREETMPS;
        LEAVE;
    }

    SP = PL_stack_base + ax - 1;
    EXTEND(SP, 2);
    ST(0) = outer_rv;
    if (GIMME_V != G_LIST)
        XSRETURN(1);
    ST(1) = inner;
    XSRETURN(2);
}

/* Quor::_handle_tables(\%outer_of, \%children_of): Quor.pm hands over its
 * tables, in each interpreter (again by CLONE in a new thread). */
XSPROTO(XS_Quor__handle_tables)
{
    dXSARGS;
    if (items != 2)
        croak_xs_usage(cv, "outer_of, children_of");
    /* Plain hashes only: the builder reads them in the middle of making a
     * handle, where a tied FETCH or an object's magic would run Perl code
     * against a half-made one. */
    for (int i = 0; i < 2; ++i)
        if (!SvROK(ST(i)) || SvTYPE(SvRV(ST(i))) != SVt_PVHV || SvOBJECT(SvRV(ST(i))) || SvRMAGICAL(SvRV(ST(i))))
            croak("Quor::_handle_tables: %s is not a plain hash reference", SvPV_nolen(ST(i)));
    quor_cxt_t *cxt = quor_cxt(aTHX);
    hold(aTHX_ cxt->outer_of, (HV *)SvRV(ST(0)));
    hold(aTHX_ cxt->children_of, (HV *)SvRV(ST(1)));
    XSRETURN_EMPTY;
}
