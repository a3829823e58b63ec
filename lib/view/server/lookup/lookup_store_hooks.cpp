// The lookup engine's side of the store's hooks: the caches' upkeep the
// store and the tables below it raise, and the services the freeze scopes
// read through.
#include "lib/view/server/core/store_hooks.h"
#include "lib/view/server/lookup/lookup.h"

void lookup_register_store_hooks(void)
{
    store_register_upkeep(store_upkeep_t{
        .name_added = lookup_view_add,
        .name_removed = lookup_view_rm,
        .name_stale = lookup_invalidate,
        .stat_changed = fstat_cache_update_obj,
        .object_changed = locate_cache_update,
        .oid_stale = locate_invalidate_oid,
        .obj_dropped = obj_flush,
        .obj_leaving = [](cache_obj *obj) { lookup_flush_names2obj(obj, 0); },
        .all_stale = cache_flush,
        .load_ended = lookup_frz_invalidate_post_reload,
    });
    store_register_lookup(store_lookup_t{
        .vob_find_cached = vob_find_cached,
        .vob_print_error_oid = vob_print_error_oid,
        .vob_reply_dbid = vob_reply_dbid,
        .obj_free = obj_free,
        .obj_get_by_oid = obj_get_by_oid,
        .locate_fhandle_elem = locate_fhandle_elem,
        .lookup_frz_get_dfh_elem_oid = lookup_frz_get_dfh_elem_oid,
    });
}
