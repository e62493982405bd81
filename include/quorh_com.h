/*
 * quorh_com.h - the common handle record, shared with drivers.
 *
 * Every handle's block imp_xxh (the string buffer of its imp_xxh_sv) starts
 * with one of the records below; the driver's own fields follow it.  The
 * module and separately compiled drivers both read and write these records
 * in place, so their layout is a binary interface: add nothing, reorder
 * nothing.  verify_build() compares the four record sizes a driver was built
 * with against the module's, and the static_asserts at the end pin every
 * offset of this (64-bit, natural alignment) build.
 *
 * Ownership and lifetime: the module makes a record when the handle is
 * set up and clears it (clearcom) when the handle goes; the record lives in
 * the handle's block, which the module frees after the driver's DESTROY
 * has run.  Every pointer in the record is the module's: "counted" means
 * the record holds a reference count that clearing releases, "no count"
 * that something else keeps the referent alive for as long as the record.
 * A driver reads the fields; it writes only QUORCF_IMPSET (its own part of
 * the block is set up), Active through quorh_active_on/off, and a
 * statement's NUM_OF_PARAMS and NUM_OF_FIELDS when it prepares it, before
 * the field buffer array exists (or through those attributes); everything
 * after the record in the block is the driver's alone.  A change to these records is a change of the driver
 * interface's major version (quorstate.h).
 *
 * Include perl's headers (EXTERN.h, perl.h, XSUB.h) before this file; drivers
 * normally get it through quor_driver.h (by way of quor_abi.h), which does
 * that for them.  Declarations only: the one way Active changes,
 * quorh_active_on/off, is code, and lives in the kit (quor_kit.h).
 */
#ifndef QUORH_COM_H
#define QUORH_COM_H

#include <stddef.h>

/* Handle kinds, the record's `type`: a record with no parent is a driver
 * record, every other record's type is its parent's plus one. */
#define QUORT_DR 1
#define QUORT_DB 2
#define QUORT_ST 3
#define QUORT_FD 4

/* Bits of `flags`.  "Inherited" bits are copied from the parent when a child
 * record is made; QUORCF_NOT_INHERITED are the ones that are not. */
#define QUORCF_COMSET           0x0001  /* record made and not yet cleared */
#define QUORCF_IMPSET           0x0002  /* driver's part of imp_xxh is set up; driver sets and clears it */
#define QUORCF_Active           0x0004  /* change only through quorh_active_on/off */
#define QUORCF_InactiveDestroy  0x0008  /* Active is switched off before a dispatched DESTROY */
#define QUORCF_Warn             0x0010  /* inherited */
#define QUORCF_CompatMode       0x0020  /* inherited */
#define QUORCF_ChopBlanks       0x0040  /* inherited */
#define QUORCF_RaiseError       0x0080  /* inherited: a recorded error dies */
#define QUORCF_PrintError       0x0100  /* inherited: a recorded error warns */
#define QUORCF_AutoCommit       0x0200  /* set in a new driver record; answered by drivers */
#define QUORCF_LongTruncOk      0x0400  /* inherited */
#define QUORCF_MultiThread      0x0800  /* inherited */
#define QUORCF_NoPrintWarn      0x1000  /* inherited: PrintWarn off, the engine's warnings stay quiet; drivers read it */
#define QUORCF_Callbacks        0x2000  /* the core's: the handle has Callbacks to look at */
#define QUORCF_Executed         0x4000  /* the core's: executed since prepared (statement), since the last commit or rollback (database) */
/* bits from 0x8000 up mean nothing to the module and are inherited too */

/* birth_gen: the core's fork generation when the record was made, which
 * the dispatcher compares with the current one on every call.  A record
 * copied into another interpreter (a new thread) is QUORH_GEN_CLONED, which
 * no generation equals.  Set by the core only. */
#define QUORH_GEN_MASK          0x7FFFFFFFu  /* the generation; never 0 in a record made here */
#define QUORH_GEN_CLONED        0u           /* a copy made for another interpreter */
#define QUORH_GEN_UseAfterFork  0x80000000u  /* the UseAfterFork attribute */

#define QUORCF_NOT_INHERITED \
    (QUORCF_COMSET | QUORCF_IMPSET | QUORCF_Active | QUORCF_InactiveDestroy | QUORCF_AutoCommit \
     | QUORCF_Callbacks | QUORCF_Executed)
#define QUORCF_NEW_DRIVER \
    (QUORCF_COMSET | QUORCF_Active | QUORCF_Warn | QUORCF_AutoCommit)

typedef struct quorh_com_st quorh_com_t;

/* The header that all four kinds share.  A macro rather than a nested struct
 * so that every record reads com->flags, not com->hdr.flags. */
#define QUORH_COM_HEADER                                                                     \
    U32          flags;          /* QUORCF_* bits */                                        \
    I32          call_depth;     /* dispatched calls running on this handle, nested */      \
    U16          type;           /* QUORT_*; never chosen by the caller */                  \
    U16          pad0;           /* zero */                                                 \
    U32          pad1;           /* zero; aligns inner_hv */                                \
    HV          *inner_hv;       /* the handle's own inner hash; no count; null in fd */    \
    SV          *parent_handle;  /* parent's inner handle; counted; &PL_sv_undef if none */ \
    quorh_com_t *parent_com;     /* parent's record; no count (parent_handle keeps it) */   \
    U32          inherited_word; /* copied from the parent; the module gives it no use */   \
    U32          pad2;           /* zero */                                                 \
    HV          *imp_stash;      /* stash of the implementor class; no count */             \
    SV          *imp_data;       /* owned copy of the driver's data scalar; null in fd */   \
    I32          kids;           /* records made under this one and not yet cleared */      \
    I32          active_kids;    /* how many of those have Active set; 0 <= n <= kids */    \
    U32          birth_pid;      /* process that made the record; named in refusals only */ \
    U32          birth_gen       /* QUORH_GEN_* bits: where the record may reach its driver */

/* quorh_com_t: the header and the attribute block of dr, db and st records.
 * The five SV pointers are the inner hash's entries themselves, each counted;
 * all but Debug are read-only entries whose referents stay writable, and a
 * child that has none of its own shares its parent's. */
struct quorh_com_st {
    QUORH_COM_HEADER;
    SV  *Debug;         /* "Debug" entry: the handle's own trace level; writable */
    SV  *State;         /* "State" entry: ref to the SQLSTATE scalar */
    SV  *Err;           /* "Err" entry: ref to the error-code scalar */
    SV  *Errstr;        /* "Errstr" entry: ref to the error-message scalar */
    SV  *Handlers;      /* "Handlers" entry: array ref of event handlers, or undef */
    U32  LongReadLen;   /* 80, or the parent's value when made */
    U32  attr_reserved; /* zero */
};

/* Driver and database records. */
typedef struct {
    quorh_com_t com;
    HV  *CachedKids;    /* counted, or null; released when the record is cleared */
} quorh_drdb_t;

/* Statement record. */
typedef struct {
    quorh_com_t com;
    I32  NUM_OF_PARAMS; /* placeholders */
    I32  NUM_OF_FIELDS; /* result columns; set before the first row */
    AV  *fbav;          /* field buffer array, one reused scalar per column; owned */
    I32  row_count;     /* -1 until fbav is made, then rows handed out */
    I32  st_reserved[3];/* zero */
} quorh_stmt_t;

/* Field record: the header, then the name the driver gave make_fdsv.
 * The reserved words are machine words so that the record spans the offset
 * of LongReadLen: a dump reads that word (always zero here) without leaving
 * the record. */
typedef struct {
    QUORH_COM_HEADER;
    char *fd_name;      /* points into the same buffer, behind the driver's imp_size bytes */
    UV    fd_reserved[7];
} quorh_fd_t;

#define QUORH_STMT(com) ((quorh_stmt_t *)(com))
#define QUORH_DRDB(com) ((quorh_drdb_t *)(com))

#ifdef __cplusplus
/* The layout of this build.  A change here is a change of the driver
 * interface's major version: drivers must be rebuilt, and verify_build
 * will say so. */
static_assert(sizeof(void *) == 8, "the offsets below are those of a 64-bit build");
static_assert(offsetof(quorh_com_t, flags) == 0);
static_assert(offsetof(quorh_com_t, call_depth) == 4);
static_assert(offsetof(quorh_com_t, type) == 8);
static_assert(offsetof(quorh_com_t, inner_hv) == 16);
static_assert(offsetof(quorh_com_t, parent_handle) == 24);
static_assert(offsetof(quorh_com_t, parent_com) == 32);
static_assert(offsetof(quorh_com_t, inherited_word) == 40);
static_assert(offsetof(quorh_com_t, imp_stash) == 48);
static_assert(offsetof(quorh_com_t, imp_data) == 56);
static_assert(offsetof(quorh_com_t, kids) == 64);
static_assert(offsetof(quorh_com_t, active_kids) == 68);
static_assert(offsetof(quorh_com_t, birth_pid) == 72);
static_assert(offsetof(quorh_com_t, birth_gen) == 76);
static_assert(offsetof(quorh_com_t, Debug) == 80);
static_assert(offsetof(quorh_com_t, State) == 88);
static_assert(offsetof(quorh_com_t, Err) == 96);
static_assert(offsetof(quorh_com_t, Errstr) == 104);
static_assert(offsetof(quorh_com_t, Handlers) == 112);
static_assert(offsetof(quorh_com_t, LongReadLen) == 120);
static_assert(sizeof(quorh_com_t) == 128);
static_assert(offsetof(quorh_drdb_t, CachedKids) == 128);
static_assert(sizeof(quorh_drdb_t) == 136);
static_assert(offsetof(quorh_stmt_t, NUM_OF_PARAMS) == 128);
static_assert(offsetof(quorh_stmt_t, NUM_OF_FIELDS) == 132);
static_assert(offsetof(quorh_stmt_t, fbav) == 136);
static_assert(offsetof(quorh_stmt_t, row_count) == 144);
static_assert(sizeof(quorh_stmt_t) == 160);
static_assert(offsetof(quorh_fd_t, kids) == offsetof(quorh_com_t, kids));
static_assert(offsetof(quorh_fd_t, fd_name) == 80);
static_assert(sizeof(quorh_fd_t) == 144);
static_assert(offsetof(quorh_com_t, LongReadLen) + sizeof(U32) <= sizeof(quorh_fd_t),
              "a field record must span the LongReadLen word that dumps read");
#endif

#endif /* QUORH_COM_H */
