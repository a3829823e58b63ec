// The lookup engine's side of the store's hooks: the caches' upkeep the
// store raises after its commits, and the repository table and caches it
// reads through.
#include "lib/view/server/core/store_hooks.h"
#include "lib/view/server/lookup/lookup.h"

void lookup_register_store_hooks(void)
{
    store_upkeep = store_upkeep_t{
        .name_added = lookup_view_add,
        .name_removed = lookup_view_rm,
        .name_stale = lookup_invalidate,
        .stat_changed = fstat_cache_update_obj,
        .object_changed = locate_cache_update,
        .oid_stale = locate_invalidate_oid,
        .obj_dropped = obj_flush,
        .all_stale = cache_flush,
        .load_ended = lookup_frz_invalidate_post_reload,
    };
    store_lookup_table = store_lookup_t{
        .vob_find = vob_find,
        .vob_find_cached = vob_find_cached,
        .vob_validate = vob_validate,
        .group_trans_cond_abort = group_trans_cond_abort,
        .vob_print_error = vob_print_error,
        .vob_print_error_oid = vob_print_error_oid,
        .vob_reply_dbid = vob_reply_dbid,
        .obj_2str = obj_2str,
        .obj_2elem = obj_2elem,
        .obj_2view_obj = obj_2view_obj,
        .obj_free = obj_free,
        .obj_get_by_oid = obj_get_by_oid,
        .fstat_get = fstat_get,
        .fstat_vstat = fstat_vstat,
        .acl_cache_get_effective_acl = acl_cache_get_effective_acl,
        .acl_cache_get_acl_enforcement = acl_cache_get_acl_enforcement,
        .acl_cache_vob_access = acl_cache_vob_access,
        .locate_cover_set = locate_cover_set,
        .locate_activate_view_obj = locate_activate_view_obj,
        .locate_fhandle_elem = locate_fhandle_elem,
        .lookup_frz_get_dfh_elem_oid = lookup_frz_get_dfh_elem_oid,
    };
}
