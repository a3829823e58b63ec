// The lookup engine's calls into layers that are not served yet:
// loaded-view matching is in lookup_frz.cpp, extended names in
// lookup_hm.cpp.
#include <string.h>

#include "lib/ks/strutl.h"
#include "lib/view/server/lookup/lookup.h"
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/server/view_server.h"
#include "lib/vob/vob_client.h"

// --- Loaded views ------------------------------------------------------------------------------

tbs_status_t view_ws_remember_readdired(view_call_ctx *, cache_obj *) { return 0; }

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
