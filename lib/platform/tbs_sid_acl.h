// SID access-control lists: a stand-in of our own for the product line's
// SID-ACL service: the list of entries, its making, copying and release, its
// wire form, and the permission check. An ACL is a heap block owned through
// its handle.
//
// Wire form: entry count (at most TBS_SID_ACL_MAX_ENTRIES), then per entry
// the security id (counted opaque) and its permission bits.
#pragma once

#include <rpc/types.h>
#include <rpc/xdr.h>
#include <stdint.h>

#include "lib/ks/cred/credutl.h"
#include "lib/tbs/tbs_status.h"

#define TBS_SID_ACL_MAX_ENTRIES 1024u

struct tbs_sid_ace_t {
    credutl_sid_t sid;
    uint32_t perms; // permission bits granted to sid
};

struct tbs_sid_acl_s {
    uint32_t count;
    tbs_sid_ace_t *entries; // stg_malloc, count entries (NULL when 0)
};
typedef tbs_sid_acl_s *tbs_sid_acl_h;
#define TBS_SID_ACL_H_NULL ((tbs_sid_acl_h) nullptr)

// A new ACL of count entries (copied): 0, or TBS_ST_EINVAL for more than
// TBS_SID_ACL_MAX_ENTRIES, TBS_ST_SYNCMGR_NOMEM without memory (*acl then
// null).
tbs_status_t tbs_sid_acl_create(const tbs_sid_ace_t *entries, uint32_t count, tbs_sid_acl_h *acl);
// A copy of src (a null handle copies as a null handle): 0, or
// TBS_ST_SYNCMGR_NOMEM.
tbs_status_t tbs_sid_acl_copy(tbs_sid_acl_h src, tbs_sid_acl_h *dst);
// Bytes the ACL takes (its record and entries); 0 for a null handle.
uint32_t tbs_sid_acl_size(tbs_sid_acl_h acl);
// Frees the ACL and sets *acl to TBS_SID_ACL_H_NULL; nothing for a null handle.
void tbs_sid_acl_free(tbs_sid_acl_h *acl);
// Grants (*granted 1) when an entry names the credentials' user SID or one
// of their group SIDs (primary or supplementary) and holds every bit of
// perms; else *granted 0. The owner and group SIDs of the object play no
// part here. 0.
tbs_status_t tbs_sid_acl_check_permission_creds(tbs_sid_acl_h acl, uint32_t perms,
                                                const credutl_sid_credentials_t *creds, const credutl_sid_t *owner,
                                                const credutl_sid_t *group, int *granted);

// Encodes an ACL (a null handle as an empty one), decodes into a new ACL,
// or frees it (XDR_FREE). FALSE on a short stream, too many entries, a bad
// security id or no memory; a half-decoded ACL is freed.
bool_t xdr_tbs_sid_acl_h(XDR *xdrs, tbs_sid_acl_h *acl);
