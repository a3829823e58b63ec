// The snapshot loader's classification of one object: what the client does
// with its copy (the update answer), how the new loaded-object record is
// adjusted, and which text the client fetches; and the check whether a
// client's copy differs from what was loaded (procedure 85).
#include <string.h>

#include "lib/ks/imsg.h"
#include "lib/tbs/tbs_product.h"
#include "lib/view/server/db/tessel_db.h"
#include "lib/view/server/db/view_kind.h"
#include "lib/view/server/lookup/lookup.h"
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/server/view_server.h"
#include "lib/view/view_msg.h"

tbs_status_t view_ws_is_modified_wso(view_call_ctx *ctx, const db_frz_wso_info_t *rec, const view_ws_wso_info_t *wso,
                                     int *modified, int *cksum_needed, view_ws_is_mod_wso_flags_t *flags)
{
    (void)ctx;
    (void)rec;
    (void)wso;
    (void)modified;
    (void)cksum_needed;
    (void)flags;
    return 1001;
}

tbs_status_t view_ws_is_modified_wso_ext(view_call_ctx *ctx, const char *pname, const view_ws_wso_info_t *wso,
                                         int *cksum_needed, int *modified, view_ws_cksum_t *cksum,
                                         view_ws_is_mod_wso_flags_t *flags)
{
    (void)ctx;
    (void)pname;
    (void)wso;
    (void)cksum_needed;
    (void)modified;
    (void)cksum;
    (void)flags;
    return 1001;
}

tbs_status_t view_ws_eval_wso(view_call_ctx *ctx, const view_ws_eval_args_t *args, view_ws_wso_upd_info_t *upd)
{
    (void)ctx;
    (void)args;
    (void)upd;
    return 1001;
}
