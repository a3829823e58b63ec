// The lookup engine's calls into layers that are not served yet: the
// directory cache holds nothing (every question goes to the view database or
// the repository), and loaded-view matching never answers, so the config
// spec decides every name. Extended names are in lookup_hm.cpp.
#include <string.h>

#include "lib/ks/strutl.h"
#include "lib/view/server/lookup/lookup.h"
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/server/view_server.h"
#include "lib/vob/vob_client.h"

// --- Directory cache ---------------------------------------------------------------------------

view_name_state_t readdir_lookup_name(view_call_ctx *, cache_obj *, const char *, int32_t *vob_dbid, int32_t *view_dbid,
                                      view_name_state_t *state)
{
    readdir_cache_stats.requests++;
    *vob_dbid = 0;
    *view_dbid = 0;
    *state = 0;
    return 0; // neither side known
}

void readdir_invalidate_name(cache_obj *, const char *, int) {}

tbs_status_t readdir_get_parent_name(view_call_ctx *, cache_obj *dir, cache_obj *obj, int size, char *name)
{
    readdir_cache_stats.requests++;
    if (obj_isa_view_obj(dir)) {
        int32_t parent = 0;
        char leaf[LOOKUP_NAME_MAX];
        tbs_status_t st = view_db_find_parent(obj, &parent, leaf);
        if (st != 0)
            return st;
        if (parent != dir->dbid)
            return TBS_ST_NOT_FOUND;
        return strutl_cpy_buf(name, leaf, size) != 0 ? 1084 : 0;
    }
    vob_entry *vob = dir->vob;
    char names[LOOKUP_NAME_MAX];
    vob_nsdir_entry_t entry{};
    int count = 0, end = 0;
    tbs_status_t st = vob_nsdir_obj_next_entries(vob->vobh, dir->dbid, obj->dbid, 0, names, sizeof names, &entry, 1,
                                                 &count, &end);
    if (st != 0)
        return vob_print_error_dbid(vob, "vob_nsdir_obj_next_entries", dir->dbid, st);
    if (count == 0 || entry.name == nullptr)
        return TBS_ST_NOT_FOUND;
    return strutl_cpy_buf(name, entry.name, size) != 0 ? 1084 : 0;
}

tbs_status_t readdir_view_add(view_call_ctx *, cache_obj *, int32_t, const char *, uint32_t, int) { return 0; }

void readdir_view_rm(cache_obj *, const char *, view_name_state_t) {}

void readdir_dispose(void *) {}

// --- Loaded views ------------------------------------------------------------------------------

tbs_status_t frz_config_match(view_call_ctx *, cache_obj *, const char *, cache_obj *, int, frz_match_t *out)
{
    *out = frz_match_t{};
    out->evaluate = 1;
    return 0;
}

tbs_status_t lookup_frz_auto_info(cache_obj *, tbs_oid_t *load_scope_oid, int32_t *last_visited)
{
    if (load_scope_oid != nullptr)
        *load_scope_oid = TBS_OID_NULL;
    if (last_visited != nullptr)
        *last_visited = 0;
    return 0;
}

tbs_status_t lookup_frz_demand_fetch(view_call_ctx *, cache_obj *, lookup_nep *) { return 0; }
