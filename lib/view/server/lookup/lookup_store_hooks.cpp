// The lookup engine's side of the store's hooks: the caches' upkeep the
// store and the tables below it raise.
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
}
