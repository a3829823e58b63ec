// SID access-control lists: a stand-in of our own for the product line's
// SID-ACL service. This much carries an ACL through the repository protocol:
// the list of entries, its wire form and its release. An ACL is a heap block
// owned through its handle.
//
// Wire form: entry count (at most TBS_SID_ACL_MAX_ENTRIES), then per entry
// the security id (counted opaque) and its permission bits.
#pragma once

#include <rpc/types.h>
#include <rpc/xdr.h>
#include <stdint.h>

#include "lib/ks/credutl.h"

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

// Frees the ACL and sets *acl to TBS_SID_ACL_H_NULL; nothing for a null handle.
void tbs_sid_acl_free(tbs_sid_acl_h *acl);

// Encodes an ACL (a null handle as an empty one), decodes into a new ACL,
// or frees it (XDR_FREE). FALSE on a short stream, too many entries, a bad
// security id or no memory; a half-decoded ACL is freed.
bool_t xdr_tbs_sid_acl_h(XDR *xdrs, tbs_sid_acl_h *acl);
