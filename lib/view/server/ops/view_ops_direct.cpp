// The operations the store or the lookup engine answers as they stand: each
// forwards to its one call, so that the stubs reach nothing under ops/.
#include "lib/view/server/ops/view_ops_direct.h"

#include "lib/ks/cred/credutl.h"
#include "lib/view/server/core/view_state.h"
#include "lib/view/server/lookup/lookup.h"
#include "lib/view/server/lookup/readdir_cache.h"
#include "lib/view/server/store/view_store.h"

// The vector comes in by address because the callee may move it when it grows. After the call, use
// *vector again rather than an older copy of the pointer, and take *index as the new fill
// position.
tbs_status_t view_ops_cache_get_stats(int *index, uint32_t **vector, int short_form)
{
    return cache_get_stats(index, vector, short_form);
}

// The count is in pairs, not words, so pairs must hold 2 * count values: six words are a count of
// 3. No call context comes in, so who may change the sizes has to be settled before this call.
tbs_status_t view_ops_cache_set_values(int count, const uint32_t *pairs) { return cache_set_values(count, pairs); }

// The one operation here that decides something itself; lensd_zombie picks which of two rules
// applies.
tbs_status_t view_ops_exit_allowed(view_call_ctx *ctx)
{
    if (!lensd.lensd_zombie)
        return acl_check_view_mod(ctx, ACL_CHECK_WRITE);
    // Not the user a temporary server runs as, which for a root-started one is nobody.
    const int uid = credutl_sid_to_uid(&ctx->creds.user);
    // The uid >= 0 test keeps a user without a valid uid from passing as the owner: with uid and
    // view_owner_uid both -1, the equality alone would hold.
    if (acl_is_privileged_creds(&ctx->creds) || (uid >= 0 && uid == lensd.view_owner_uid))
        return 0;
    return TBS_ST_EACCES;
}

tbs_status_t view_ops_vob_create(view_call_ctx *ctx, const tbs_uuid_t *replica_uuid, const char *host, const char *path)
{
    return view_vob_create(ctx, replica_uuid, host, path);
}

// Each size bounds the buffer that follows it. Both are plain ints, so the compiler does not
// notice if they are exchanged.
tbs_status_t view_ops_vob_get_path(view_call_ctx *ctx, const tbs_uuid_t *replica_uuid, int host_size, char *host,
                                   int path_size, char *path)
{
    return view_vob_get_path(ctx, replica_uuid, host_size, host, path_size, path);
}

tbs_status_t view_ops_vob_save_path(view_call_ctx *ctx, view_fhandle_t *fh) { return view_vob_save_path(ctx, fh); }

tbs_status_t view_ops_vob_rm_path(view_call_ctx *ctx, const tbs_uuid_t *replica_uuid)
{
    return view_vob_rm_path(ctx, replica_uuid);
}

tbs_status_t view_ops_vob_recover_object(view_call_ctx *ctx, const tbs_uuid_t *replica_uuid, const tbs_oid_t *dir_oid,
                                         const char *name, int path_size, char *path)
{
    return view_vob_recover_object(ctx, replica_uuid, dir_oid, name, path_size, path);
}

// The records array needs room for max entries. With bound 100 and max 10, at most ten records
// come back, all numbered below 100.
tbs_status_t view_ops_events_get_vob(view_call_ctx *ctx, const tbs_uuid_t *replica_uuid, uint32_t bound, u_int max,
                                     u_int *kind, u_int *count, view_event_t *records)
{
    return view_events_get_vob(ctx, replica_uuid, bound, max, kind, count, records);
}

tbs_status_t view_ops_inventory(view_call_ctx *ctx, uint32_t cursor, const tbs_uuid_t *replica_uuid,
                                const tbs_oid_t *dir_oid, uint32_t flags, uint32_t size, char *buf,
                                uint32_t *next_cursor, uint32_t *bytes, int *end)
{
    return view_inventory(ctx, cursor, replica_uuid, dir_oid, flags, size, buf, next_cursor, bytes, end);
}

// The count is the room in uuids, not bytes. A full listing takes repeated calls, each passing the
// last *next_cursor as cursor, until *end is nonzero; with count 3, seven uuids need at least
// three calls.
tbs_status_t view_ops_inventory_vobs(view_call_ctx *ctx, uint32_t cursor, uint32_t flags, int count, tbs_uuid_t *uuids,
                                     int *returned, uint32_t *next_cursor, int *end)
{
    return view_inventory_vobs(ctx, cursor, flags, count, uuids, returned, next_cursor, end);
}

// Both uuids have the same type, so only their order, old before new, gives the direction of the
// move.
tbs_status_t view_ops_reparent_vob(view_call_ctx *ctx, const tbs_uuid_t *old_uuid, const tbs_uuid_t *new_uuid)
{
    return view_reparent_vob(ctx, old_uuid, new_uuid);
}

tbs_status_t view_ops_readdir(view_call_ctx *ctx, view_fhandle_t *dir, uint32_t cookie, uint32_t size,
                              uint32_t *next_cookie, uint32_t *bytes, int *eof, char *buffer)
{
    return view_readdir(ctx, dir, cookie, size, next_cookie, bytes, eof, buffer);
}

// The neighbouring flags and size share a type; keep their order when changing the call.
tbs_status_t view_ops_readdir_ext(view_call_ctx *ctx, view_fhandle_t *dir, uint32_t cookie, const char *name,
                                  uint32_t flags, uint32_t size, uint32_t *next_cookie, uint32_t *bytes, int *eof,
                                  char *buffer)
{
    return view_readdir_ext(ctx, dir, cookie, name, flags, size, next_cookie, bytes, eof, buffer);
}

// The parameter types match those of view_ops_readdir_ext, so a call to the wrong one of the two
// still compiles.
tbs_status_t view_ops_readdir_plus(view_call_ctx *ctx, view_fhandle_t *dir, uint32_t cookie, const char *name,
                                   uint32_t flags, uint32_t size, uint32_t *next_cookie, uint32_t *bytes, int *eof,
                                   char *buffer)
{
    return view_readdir_plus(ctx, dir, cookie, name, flags, size, next_cookie, bytes, eof, buffer);
}

// These three test neither access nor force themselves; ctx and force go down unchanged and the
// callee's status comes back as it is.
tbs_status_t view_ops_recover(view_call_ctx *ctx, int force) { return view_recover(ctx, force); }
tbs_status_t view_ops_dump(view_call_ctx *ctx, int force) { return view_dump(ctx, force); }
tbs_status_t view_ops_load(view_call_ctx *ctx, int force) { return view_load(ctx, force); }

// Here type comes before mode and both are uint32_t: exchanged, a mode of 0644 would arrive as
// type 420.
tbs_status_t view_ops_storage_create_container(view_call_ctx *ctx, const char *path, int unique, uint32_t type,
                                               uint32_t mode, char **created)
{
    return view_storage_create_container(ctx, path, unique, type, mode, created);
}

tbs_status_t view_ops_storage_remove_container(view_call_ctx *ctx, const char *path)
{
    return view_storage_remove_container(ctx, path);
}

tbs_status_t view_ops_storage_rename_container(view_call_ctx *ctx, const char *from, const char *to)
{
    return view_storage_rename_container(ctx, from, to);
}

// Takes the same arguments as the rename above, and neither falls back to the other: the caller
// chooses by whether the target already exists.
tbs_status_t view_ops_storage_replace_container(view_call_ctx *ctx, const char *from, const char *to)
{
    return view_storage_replace_container(ctx, from, to);
}

tbs_status_t view_ops_storage_protect_container(view_call_ctx *ctx, const char *path, uint32_t mode)
{
    return view_storage_protect_container(ctx, path, mode);
}

// Despite the fstat in its name, it takes a path and not an open descriptor.
tbs_status_t view_ops_storage_fstat_container(view_call_ctx *ctx, const char *path, tbs_fstat_db_t *fstat)
{
    return view_storage_fstat_container(ctx, path, fstat);
}
