// Credential mapping stand-in: identities are the same on every host.
#include "lib/platform/credmap.h"

namespace {

bool sid_ok(const credutl_sid_t &sid)
{
    return sid.length >= 2 && sid.length <= CREDUTL_SID_LEN && sid.type <= CREDUTL_SID_TYPE_OTHER;
}

bool sid_creds_ok(const credutl_sid_credentials_t &c)
{
    // The range of count is checked before the loop, since it bounds the index into groups.
    if (!sid_ok(c.user) || !sid_ok(c.group) || c.count < 0 || c.count > CREDUTL_MAX_GROUPS)
        return false;
    for (int i = 0; i < c.count; i++)
        if (!sid_ok(c.groups[i]))
            return false;
    return true;
}

} // namespace

tbs_status_t credmap_local_to_remote_sid(const credutl_sid_credentials_t *local, const char *host,
                                         credutl_sid_credentials_t *remote)
{
    // Checked before the assignment, so a refused mapping leaves *remote as it was.
    if (!sid_creds_ok(*local))
        return TBS_ST_EINVAL;
    *remote = *local;
    return 0;
}

tbs_status_t credmap_local_to_remote_whole(const credutl_whole_credentials_t *local, const char *host,
                                           credutl_whole_credentials_t *remote)
{
    // A null groups passes only with count 0. Unlike the SID form, count has no upper limit here.
    if (!sid_ok(local->user) || !sid_ok(local->group) || local->count < 0 ||
        (local->count > 0 && local->groups == nullptr))
        return TBS_ST_EINVAL;
    // Every group is checked before the copy, so the error returns have nothing to free.
    for (int i = 0; i < local->count; i++)
        if (!sid_ok(local->groups[i]))
            return TBS_ST_EINVAL;
    credutl_copy_whole_credentials(local, remote);
    return 0;
}

tbs_status_t credmap_remote_to_local_sid(const credutl_sid_credentials_t *remote, const char *host,
                                         credutl_sid_credentials_t *local)
{
    // With identities the same on both sides, the mapping is its own reverse, and the same checks
    // apply.
    return credmap_local_to_remote_sid(remote, host, local);
}

// Shared identities leave nothing to translate, so the record is not touched.
tbs_status_t credmap_fstat_db_remote_to_local(const char *host, tbs_fstat_db_t *fstat) { return 0; }

tbs_status_t credmap_sid_acl_remote_to_local(const char *host, int flag, tbs_sid_acl_h remote, tbs_sid_acl_h *local)
{
    *local = TBS_SID_ACL_H_NULL;
    // *local is already null here, so a bad entry returns with no ACL handed out. A null remote
    // skips the checks and goes straight to the copy, whose status becomes the result.
    if (remote != TBS_SID_ACL_H_NULL)
        for (uint32_t i = 0; i < remote->count; i++)
            if (!sid_ok(remote->entries[i].sid))
                return TBS_ST_EINVAL;
    return tbs_sid_acl_copy(remote, local);
}
