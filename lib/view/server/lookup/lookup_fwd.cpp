// The lookup engine's calls into layers that are not served yet:
// loaded-view matching never answers, so the config spec decides every
// name. Extended names are in lookup_hm.cpp.
#include <string.h>

#include "lib/ks/strutl.h"
#include "lib/view/server/lookup/lookup.h"
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/server/view_server.h"
#include "lib/vob/vob_client.h"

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

tbs_status_t lookup_frz_get_dfh_elem_oid(view_call_ctx *ctx, view_fhandle_t *fh, int vob_flag, tbs_oid_t *oid)
{
    tbs_status_t st = 0;
    cache_obj *obj = locate_revalidate_fhandle(ctx, fh, &st);
    if (obj == nullptr)
        return st;
    if (vob_flag) {
        *oid = obj->vob != nullptr ? obj->vob->vob_oid : TBS_OID_NULL;
    } else {
        // Versions and branches name their element; anything else is its own.
        const cache_obj *elem = obj->otype == CACHE_VER_OBJ || obj->otype == CACHE_BRAN_OBJ ? obj->elem : obj;
        *oid = elem != nullptr ? elem->oid : obj->oid;
    }
    obj_free(obj);
    return 0;
}
