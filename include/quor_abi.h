/*
 * quor_abi.h - the binary interface between Quor and a compiled driver:
 * the records (quorh_com.h), the state record with its slots and the
 * interface version (quorstate.h), the SQL type codes (quor_sqltypes.h),
 * and the version and record sizes a driver declares it was built with.
 * Declarations and constants only, no code: what is here is fixed by the
 * interface version, and a change to it is a new version.
 *
 * Safe to include inside extern "C" { }.  Drivers include quor_driver.h,
 * which brings this, the kit (quor_kit.h) and the XS templates (quor_xs.h).
 */
#ifndef QUOR_ABI_H
#define QUOR_ABI_H

#ifndef PERL_REVISION
#  ifndef PERL_NO_GET_CONTEXT
#    define PERL_NO_GET_CONTEXT
#  endif
#  include "EXTERN.h"
#  include "perl.h"
#  include "XSUB.h"
#endif

#include "quorh_com.h"
#include "quorstate.h"
#include "quor_ops.h"
#include "quor_sqltypes.h"

/*
 * QUOR_DRIVER_MINOR: the minor version of the interface this driver needs,
 * these headers' own unless defined before this file is included.  A
 * driver that should also run on older Quors of the same major version
 * defines it to the oldest minor version it supports, and asks
 * QUOR_HAS_SLOT(quors, slot) before calling any slot newer than that.
 */
#ifndef QUOR_DRIVER_MINOR
#  define QUOR_DRIVER_MINOR QUOR_API_MINOR
#endif
#if QUOR_DRIVER_MINOR < 0 || QUOR_DRIVER_MINOR > QUOR_API_MINOR
#  error "QUOR_DRIVER_MINOR must be a minor version these headers know"
#endif

/* The sizes this driver was compiled with, in verify_build's order. */
#define QUOR_DR_SIZE ((int)sizeof(quorh_drdb_t))
#define QUOR_DB_SIZE ((int)sizeof(quorh_drdb_t))
#define QUOR_ST_SIZE ((int)sizeof(quorh_stmt_t))
#define QUOR_FD_SIZE ((int)sizeof(quorh_fd_t))

#endif /* QUOR_ABI_H */
