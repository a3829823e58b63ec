// XDR routines of the shared types that more than one protocol carries
// (the view protocol, the repository protocol). Each encodes, decodes or
// frees (the stream's operation decides) and returns TRUE, or FALSE at the
// first item that fails. Only the whole-credentials and config records own
// memory; XDR_FREE does nothing for the others.
//
// Encodings (one place, fixed):
//   tbs_uuid_t / tbs_oid_t  16 bytes: time_low, time_mid, time_hi_and_version
//                           big-endian, then clock_seq_hi, clock_seq_low, node
//   credutl_sid_t           counted opaque of its used bytes (2 to 34)
//   tbs_fstat_db_t          type, mode, nlink, owner, group, size (hyper),
//                           inode, then xtime, atime, mtime, ctime as timevals
//   tbs_timeval_t           seconds and microseconds, one word each
//   credutl_sid_credentials_t  user, group, count (at most 32), the groups
//   credutl_whole_credentials_t user, group, count (at most
//                           TBS_XDR_MAX_GROUPS), the groups; the decoded
//                           group array is the record's (stg_malloc)
//   tbs_cr_compressed_t     type word, then the bytes as a counted opaque
//                           (at most TBS_XDR_MAX_CR_BYTES); the decoded
//                           bytes are the record's (stg_malloc)
#pragma once

#include <rpc/types.h>
#include <rpc/xdr.h>
#include <stdint.h>

#include "lib/ks/cred/credutl.h"
#include "lib/rpc/ks_xdrrec.h"
#include "lib/tbs/tbs_fstat.h"
#include "lib/tbs/tbs_uuid.h"

bool_t xdr_tbs_uuid_t(XDR *xdrs, tbs_uuid_t *uuid);
bool_t xdr_tbs_oid_t(XDR *xdrs, tbs_oid_t *oid);
bool_t xdr_credutl_sid_t(XDR *xdrs, credutl_sid_t *sid);
bool_t xdr_timeval(XDR *xdrs, tbs_timeval_t *tv);
bool_t xdr_tbs_fstat_db_t(XDR *xdrs, tbs_fstat_db_t *st);

#define TBS_XDR_MAX_GROUPS 65536u
bool_t xdr_credutl_sid_credentials_t(XDR *xdrs, credutl_sid_credentials_t *cr);
// Under XDR_FREE releases the group array and clears it.
bool_t xdr_credutl_whole_credentials_t(XDR *xdrs, credutl_whole_credentials_t *cr);

// A compressed config record: the form in which a config record reaches the
// view server and is stored by it. Records and their bytes come from
// stg_malloc.
struct tbs_cr_compressed_t {
    int32_t cr_type;  // type word
    uint32_t cr_len;  // number of bytes
    char *cr_bytes;   // the bytes (NULL when cr_len is 0)
};

// A config record is no larger than the largest RPC record that carries it.
#define TBS_XDR_MAX_CR_BYTES ((u_int)KS_XDRREC_DEFAULT_MAXREC)
// Decoding allocates the bytes (none for a length of 0) and fails on a length
// above TBS_XDR_MAX_CR_BYTES before allocating; encoding fails on such a
// length or on missing bytes. Under XDR_FREE releases the bytes and clears
// them; the record itself is the caller's.
bool_t xdr_tbs_cr_compressed_t(XDR *xdrs, tbs_cr_compressed_t *cr);

// A string of at most max bytes; a NULL pointer is encoded as "". Decoding
// into a NULL pointer allocates (released by XDR_FREE); a NULL pointer is
// nothing to free.
bool_t tbs_xdr_string(XDR *xdrs, char **s, u_int max);
