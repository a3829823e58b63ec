// SID access-control lists: making, copying, release, wire form and the check.
#include "lib/platform/tbs_sid_acl.h"

#include <string.h>

#include "lib/ks/mem/stg.h"
#include "lib/tbs/tbs_xdr.h"

// Builds, copies, checks, frees and serialises access lists, each a heap header with a separate
// array of entries. Creation and decoding both cap the entry count before computing the array
// size, and publish the handle only when the list is complete. A null handle is a valid list that
// grants nothing, and freeing sets the handle back to null, so a second free through the same
// handle does nothing.
tbs_status_t tbs_sid_acl_create(const tbs_sid_ace_t *entries, uint32_t count, tbs_sid_acl_h *acl)
{
    *acl = TBS_SID_ACL_H_NULL;
    if (count > TBS_SID_ACL_MAX_ENTRIES)
        return TBS_ST_EINVAL;
    auto *made = static_cast<tbs_sid_acl_s *>(stg_malloc(sizeof(tbs_sid_acl_s)));
    if (made == nullptr)
        return TBS_ST_SYNCMGR_NOMEM;
    made->count = count;
    made->entries = nullptr;
    if (count > 0) {
        made->entries = static_cast<tbs_sid_ace_t *>(stg_malloc((int)(count * sizeof(tbs_sid_ace_t))));
        if (made->entries == nullptr) {
            stg_free(made);
            return TBS_ST_SYNCMGR_NOMEM;
        }
        memcpy(made->entries, entries, count * sizeof(tbs_sid_ace_t));
    }
    *acl = made;
    return 0;
}

tbs_status_t tbs_sid_acl_copy(tbs_sid_acl_h src, tbs_sid_acl_h *dst)
{
    if (src == TBS_SID_ACL_H_NULL) {
        *dst = TBS_SID_ACL_H_NULL;
        return 0;
    }
    // The copy gets its own header and entry array, so either list can be freed without touching
    // the other.
    return tbs_sid_acl_create(src->entries, src->count, dst);
}

tbs_status_t tbs_sid_acl_check_permission_creds(tbs_sid_acl_h acl, uint32_t perms,
                                                const credutl_sid_credentials_t *creds, const credutl_sid_t *owner,
                                                const credutl_sid_t *group, int *granted)
{
    *granted = 0;
    if (acl == TBS_SID_ACL_H_NULL)
        return 0;
    for (uint32_t i = 0; i < acl->count && *granted == 0; i++) {
        const tbs_sid_ace_t &e = acl->entries[i];
        // One entry must carry all the requested bits, as entries are not added together. For
        // perms 6, an entry with 4 gives 4 & 6 = 4 and is skipped, even if another entry holds 2.
        if ((e.perms & perms) != perms)
            continue;
        if (credutl_sid_eq(&e.sid, &creds->user) || credutl_has_group_sid(&e.sid, creds))
            *granted = 1;
    }
    return 0;
}

void tbs_sid_acl_free(tbs_sid_acl_h *acl)
{
    if (*acl == TBS_SID_ACL_H_NULL)
        return;
    stg_free((*acl)->entries);
    stg_free(*acl);
    *acl = TBS_SID_ACL_H_NULL;
}

bool_t xdr_tbs_sid_acl_h(XDR *xdrs, tbs_sid_acl_h *acl)
{
    switch (xdrs->x_op) {
    case XDR_FREE:
        tbs_sid_acl_free(acl);
        return TRUE;
    case XDR_ENCODE: {
        // A null handle is sent as count 0, which decodes to an allocated list without entries
        // rather than to a null handle.
        uint32_t count = *acl != TBS_SID_ACL_H_NULL ? (*acl)->count : 0;
        if (!xdr_u_int32_t(xdrs, &count))
            return FALSE;
        for (uint32_t i = 0; i < count; i++) {
            tbs_sid_ace_t *e = &(*acl)->entries[i];
            if (!xdr_credutl_sid_t(xdrs, &e->sid) || !xdr_u_int32_t(xdrs, &e->perms))
                return FALSE;
        }
        return TRUE;
    }
    case XDR_DECODE:
        break;
    }
    uint32_t count = 0;
    if (!xdr_u_int32_t(xdrs, &count) || count > TBS_SID_ACL_MAX_ENTRIES)
        return FALSE;
    auto *made = static_cast<tbs_sid_acl_s *>(stg_malloc(sizeof(tbs_sid_acl_s)));
    if (made == nullptr)
        return FALSE;
    made->count = 0;
    made->entries = nullptr;
    if (count > 0) {
        made->entries = static_cast<tbs_sid_ace_t *>(stg_malloc((int)(count * sizeof(tbs_sid_ace_t))));
        if (made->entries == nullptr) {
            tbs_sid_acl_free(&made);
            return FALSE;
        }
    }
    for (uint32_t i = 0; i < count; i++) {
        tbs_sid_ace_t *e = &made->entries[i];
        if (!xdr_credutl_sid_t(xdrs, &e->sid) || !xdr_u_int32_t(xdrs, &e->perms)) {
            tbs_sid_acl_free(&made);
            return FALSE;
        }
        // The count grows only after an entry is fully decoded, so it never covers entries that
        // are still unset.
        made->count = i + 1;
    }
    *acl = made;
    return TRUE;
}

// Size in memory of header and entries together, not the length of the wire form; a null handle
// takes 0.
uint32_t tbs_sid_acl_size(tbs_sid_acl_h acl)
{
    if (acl == TBS_SID_ACL_H_NULL)
        return 0;
    return (uint32_t)(sizeof(tbs_sid_acl_s) + acl->count * sizeof(tbs_sid_ace_t));
}
