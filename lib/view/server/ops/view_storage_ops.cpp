// The container procedures of the view-private storage pool: each needs
// WRITE access to the view (fstat READ), then the store walks the path
// beneath the pool and does the work.
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/server/store/view_store.h"

// Puts an access check in front of each container operation and keeps no state between calls. A
// nonzero status from the check goes back unchanged before the store is called; otherwise the
// store's own status is the result. Creation clears its output pointer before the check, so a
// refused caller finds null there and not a stale value.
tbs_status_t view_ops_storage_create_container(view_call_ctx *ctx, const char *path, int unique, uint32_t type,
                                               uint32_t mode, char **created)
{
    *created = nullptr;
    const tbs_status_t st = acl_check_view_mod(ctx, ACL_CHECK_WRITE);
    if (st != 0)
        return st;
    return view_storage_create_container(ctx, path, unique, type, mode, created);
}

tbs_status_t view_ops_storage_remove_container(view_call_ctx *ctx, const char *path)
{
    // The check is given no path, so it cannot tell one container from another.
    const tbs_status_t st = acl_check_view_mod(ctx, ACL_CHECK_WRITE);
    if (st != 0)
        return st;
    return view_storage_remove_container(path);
}

tbs_status_t view_ops_storage_rename_container(view_call_ctx *ctx, const char *from, const char *to)
{
    const tbs_status_t st = acl_check_view_mod(ctx, ACL_CHECK_WRITE);
    if (st != 0)
        return st;
    // The store receives no ctx here, so the check has to come first.
    return view_storage_rename_container(from, to);
}

tbs_status_t view_ops_storage_replace_container(view_call_ctx *ctx, const char *from, const char *to)
{
    const tbs_status_t st = acl_check_view_mod(ctx, ACL_CHECK_WRITE);
    if (st != 0)
        return st;
    return view_storage_replace_container(from, to);
}

tbs_status_t view_ops_storage_protect_container(view_call_ctx *ctx, const char *path, uint32_t mode)
{
    const tbs_status_t st = acl_check_view_mod(ctx, ACL_CHECK_WRITE);
    if (st != 0)
        return st;
    return view_storage_protect_container(ctx, path, mode);
}

tbs_status_t view_ops_storage_fstat_container(view_call_ctx *ctx, const char *path, tbs_fstat_db_t *fstat)
{
    // On refusal *fstat is left as the caller passed it, so it may be read only after a zero
    // status.
    const tbs_status_t st = acl_check_view_mod(ctx, ACL_CHECK_READ);
    if (st != 0)
        return st;
    return view_storage_fstat_container(path, fstat);
}
