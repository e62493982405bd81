/*
 * report.cpp - the report of an error a dispatched call recorded: the
 * message "CLASS METHOD failed: ...", with the statement and its values
 * when the handle asks for them, handed to the handle's HandleError
 * first, then warned and/or died with as PrintError and RaiseError say.
 */
#include "attrs.h"
#include "handles.h"

namespace {

/* The order ParamValues are listed in: numbers by value, names after
 * them as text. */
static I32 param_key_cmp(pTHX_ SV *const a, SV *const b)
{
    const bool num_a = looks_like_number(a), num_b = looks_like_number(b);
    if (num_a != num_b)
        return num_a ? -1 : 1;
    if (!num_a)
        return sv_cmp(a, b);
    const NV x = SvNV(a), y = SvNV(b);
    return x < y ? -1 : x > y;
}

/* The bind values of the application's last do or select call on a
 * database handle, for the report of its error: borrowed from the call's
 * settled arguments, which outlive the report (the caller's own scalars,
 * or mortal copies freed only after the call returns), and never
 * hung on the handle, whose magic drivers read as "watched".  Only the
 * first CALL_VALUES are shown. */
constexpr I32 CALL_VALUES = 32;
struct call_values_t {
    const quorh_com_t *com;     /* whose call; null: none */
    I32 n;
    SV *values[CALL_VALUES];
};
thread_local call_values_t call_values;


/* The values of that call as ParamValues shows them, or null when the
 * last call recorded was another handle's. */
static HV *call_param_values(pTHX_ const quorh_com_t *com)
{
    if (call_values.com != com)
        return nullptr;
    HV *values = (HV *)sv_2mortal((SV *)newHV());
    for (I32 i = 0; i < call_values.n; ++i) {
        char key[16];
        const int len = snprintf(key, sizeof key, "%d", (int)i + 1);
        (void)hv_store(values, key, len, newSVsv_nomg(call_values.values[i]), 0);
    }
    return values;
}

/* " [for Statement "..." with ParamValues: 1='a', 2=undef]", for the
 * handles that ask for it: a statement's values, or those of the failed
 * do or select call on a database handle. */
static void append_statement(pTHX_ SV *msg, const quorh_com_t *com, bool call_values_shown)
{
    HV *hv = com->inner_hv;
    SV **statement = hv_fetchs(hv, "Statement", 0);
    if (!statement || !SvOK(*statement))
        return;
    sv_catpvf(msg, " [for Statement \"%" SVf "\"", SVfARG(*statement));
    HV *values = com->type == QUORT_ST ? quor_param_values(aTHX_ hv)
                 : call_values_shown   ? call_param_values(aTHX_ com)
                                       : nullptr;
    if (values && HvUSEDKEYS(values)) {
        AV *keys = (AV *)sv_2mortal((SV *)newAV());
        hv_iterinit(values);
        while (HE *he = hv_iternext(values))
            av_push(keys, newSVsv(hv_iterkeysv(he)));
        const SSize_t n = av_count(keys);
        SV **k = AvARRAY(keys);
        sortsv(k, (size_t)n, param_key_cmp);
        sv_catpvs(msg, " with ParamValues: ");
        for (SSize_t i = 0; i < n; ++i) {
            HE *he = hv_fetch_ent(values, k[i], 0, 0);
            sv_catpvf(msg, "%s%" SVf "=%s", i ? ", " : "", SVfARG(k[i]), neatsvpv(aTHX_ HeVAL(he), 0));
        }
    }
    sv_catpvs(msg, "]");
}

} // namespace

void quor_keep_call_values(const quorh_com_t *com, SV **values, I32 n)
{
    call_values.com = com;
    call_values.n = n < CALL_VALUES ? n : CALL_VALUES;
    for (I32 i = 0; i < call_values.n; ++i)
        call_values.values[i] = values[i];
}

/* Warns and/or dies with "CLASS METHOD failed: MESSAGE".  The message goes
 * out as finished text: a '%' in the driver's message is not a format.
 *
 * A HandleError callback sees the message first, with the handle the
 * application called and the call's first result.  A true return ends the
 * report; the result is then whatever the callback left in its third
 * argument.  The results are reached by their offset `ax`.  A false return lets the report go on with the message as the
 * callback left it. */
void quor_report_error(pTHX_ const quorh_com_t *com, bool call_values_shown, const char *meth, SV *orig_h, I32 ax,
                       I32 count)
{
    const char *imp_class = HvNAME_get(com->imp_stash);
    SV *msg = sv_2mortal(newSVpvf("%s %s failed: ", imp_class ? imp_class : "", meth));
    if (SV *errstr = quorh_error_sv(com->Errstr); errstr && SvOK(errstr))
        sv_catsv(msg, errstr);
    HV *hv = com->inner_hv;
    if (SV **show = hv_fetchs(hv, "ShowErrorStatement", 0); show && SvTRUE(*show))
        append_statement(aTHX_ msg, com, call_values_shown);

    SV **slot = hv_fetchs(hv, "HandleError", 0);      /* \\&code, as the store keeps it */
    SV *handler = slot && SvROK(*slot) && SvROK(SvRV(*slot)) ? SvRV(*slot) : nullptr;
    quor_cxt_t *const cxt = quor_cxt(aTHX);
    if (handler && SvTYPE(SvRV(handler)) == SVt_PVCV && !cxt->in_handle_error) {
        ENTER;
        SAVEBOOL(cxt->in_handle_error);
        cxt->in_handle_error = true;
        SV *first = sv_mortalcopy(count > 0 ? PL_stack_base[ax] : &PL_sv_undef);
        dSP;
        PUSHMARK(SP);
        XPUSHs(msg);
        XPUSHs(orig_h);
        XPUSHs(first);
        PUTBACK;
        const I32 n = call_sv(handler, G_SCALAR);
        SPAGAIN;
        const bool handled = n > 0 && SvTRUE(TOPs);
        SP -= n;
        PUTBACK;
        LEAVE;
        if (handled) {
            /* By offset: the callback may have moved the stack. */
            if (count > 0)
                PL_stack_base[ax] = first;
            return;
        }
    }

    const bool raise = com->flags & QUORCF_RaiseError;
    const bool die_handler = PL_diehook && SvOK(PL_diehook);
    quor_at_caller(aTHX_ msg);
    if ((com->flags & QUORCF_PrintError) && (!raise || die_handler))
        warn_sv(msg);
    if (raise)
        croak_sv(msg);
}

