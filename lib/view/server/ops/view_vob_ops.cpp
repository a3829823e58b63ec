// The repository-record procedures: a repository's entry and record made,
// read and forgotten (33, 45, 50, 51), a name taken out of a repository
// directory's cover (52), the event log (32), the inventories of names (57)
// and of repositories (62), and the switch to another replica (90). Each
// checks the caller's access to the view first, then works through the
// repository table and the store.
#include <string.h>

#include "lib/view/server/lookup/lookup.h"
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/server/store/view_store.h"

namespace {

// text (NULL: empty) into buf of size bytes: 0, or TBS_ST_ENAMETOOLONG when it
// does not fit.
tbs_status_t copy_out(const char *text, int size, char *buf)
{
    if (text == nullptr)
        text = "";
    if (size <= 0 || strlen(text) + 1 > (size_t)size)
        return TBS_ST_ENAMETOOLONG;
    memcpy(buf, text, strlen(text) + 1);
    return 0;
}

} // namespace

tbs_status_t view_ops_vob_create(view_call_ctx *ctx, const tbs_uuid_t *replica_uuid, const char *host, const char *path)
{
    tbs_status_t st = acl_check_view_mod(ctx, ACL_CHECK_WRITE);
    if (st != 0)
        return st;
    (void)vob_create(replica_uuid, host, path, &st);
    return st;
}

tbs_status_t view_ops_vob_save_path(view_call_ctx *ctx, view_fhandle_t *fh)
{
    tbs_status_t st = acl_check_view_mod(ctx, ACL_CHECK_WRITE);
    if (st != 0)
        return st;
    int elem_side = 0;
    obj_held obj(locate_validate_fhandle(ctx, fh, &elem_side, &st));
    if (!obj)
        return st;
    return view_db_vob_create(obj_2vob(obj.get()));
}

tbs_status_t view_ops_vob_get_path(view_call_ctx *ctx, const tbs_uuid_t *replica_uuid, int host_size, char *host,
                                   int path_size, char *path)
{
    tbs_status_t st = acl_check_view_mod(ctx, ACL_CHECK_READ);
    if (st != 0)
        return st;
    if (const vob_entry *e = vob_find_cached(replica_uuid)) {
        st = copy_out(e->host, host_size, host);
        return st != 0 ? st : copy_out(e->path, path_size, path);
    }
    int32_t dbid = 0;
    return view_db_vob_read(replica_uuid, host, host_size, path, path_size, &dbid);
}

tbs_status_t view_ops_vob_rm_path(view_call_ctx *ctx, const tbs_uuid_t *replica_uuid)
{
    const tbs_status_t st = acl_check_view_mod(ctx, ACL_CHECK_WRITE);
    if (st != 0)
        return st;
    if (vob_entry *e = vob_find_cached(replica_uuid))
        vob_dispose(e);
    return view_db_vob_delete(replica_uuid);
}

tbs_status_t view_ops_vob_recover_object(view_call_ctx *ctx, const tbs_uuid_t *replica_uuid, const tbs_oid_t *dir_oid,
                                         const char *name, int path_size, char *path)
{
    if (path != nullptr && path_size > 0)
        path[0] = '\0';
    const tbs_status_t st = acl_check_view_mod(ctx, ACL_CHECK_WRITE);
    if (st != 0)
        return st;
    // Nothing cached of the replica may outlive the name taken out below.
    vob_flush_vob_uuid(replica_uuid);
    return view_db_recover_object(replica_uuid, dir_oid, name, path_size, path);
}

tbs_status_t view_ops_events_get_vob(view_call_ctx *ctx, const tbs_uuid_t *replica_uuid, uint32_t bound, u_int max,
                                     u_int *kind, u_int *count, view_event_t *records)
{
    *kind = 2;
    *count = 0;
    tbs_status_t st = 0;
    vob_entry *e = vob_find(replica_uuid, &st);
    if (e == nullptr)
        return st;
    // Validation logs the repository's new events before they are read here.
    if ((st = vob_validate(e)) != 0)
        return st;
    view_events_read(e, bound, max, count, records);
    return 0;
}

tbs_status_t view_ops_inventory(view_call_ctx *ctx, uint32_t cursor, const tbs_uuid_t *replica_uuid,
                                const tbs_oid_t *dir_oid, uint32_t flags, uint32_t size, char *buf,
                                uint32_t *next_cursor, uint32_t *bytes, int *end)
{
    *next_cursor = cursor;
    *bytes = 0;
    *end = 0;
    const tbs_status_t st = acl_check_view_mod(ctx, ACL_CHECK_READ);
    if (st != 0)
        return st;
    return view_inventory(cursor, replica_uuid, dir_oid, flags, size, buf, next_cursor, bytes, end);
}

tbs_status_t view_ops_inventory_vobs(view_call_ctx *ctx, uint32_t cursor, uint32_t flags, int count, tbs_uuid_t *uuids,
                                     int *returned, uint32_t *next_cursor, int *end)
{
    *returned = 0;
    *next_cursor = cursor;
    *end = 0;
    if (count <= 0)
        return TBS_ST_EINVAL;
    const tbs_status_t st = acl_check_view_mod(ctx, ACL_CHECK_READ);
    if (st != 0)
        return st;
    return view_inventory_vobs(cursor, flags, count, uuids, returned, next_cursor, end);
}

tbs_status_t view_ops_reparent_vob(view_call_ctx *ctx, const tbs_uuid_t *old_uuid, const tbs_uuid_t *new_uuid)
{
    const tbs_status_t st = acl_check_view_mod(ctx, ACL_CHECK_WRITE);
    if (st != 0)
        return st;
    return view_reparent_vob(old_uuid, new_uuid);
}
