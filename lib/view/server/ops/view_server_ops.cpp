// The procedures of the server as a whole: the view database's recover,
// dump and load (39, 40, 41), the cache statistics and settings, and
// whether a caller may stop the server.
#include "lib/ks/cred/credutl.h"
#include "lib/ks/proc/pfm.h"
#include "lib/platform/svrstats.h"
#include "lib/tbs/tbs_product.h"
#include "lib/view/server/core/view_state.h"
#include "lib/view/server/db/view_privileged.h"
#include "lib/view/server/lookup/lookup.h"
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/server/store/view_store.h"
#include "lib/view/view_msg.h"

tbs_status_t view_ops_recover(view_call_ctx *ctx, int force)
{
    const tbs_status_t st = acl_check_view_mod(ctx, ACL_CHECK_WRITE);
    return st != 0 ? st : view_recover(force);
}

tbs_status_t view_ops_dump(view_call_ctx *ctx, int force)
{
    const tbs_status_t st = acl_check_view_mod(ctx, ACL_CHECK_WRITE);
    return st != 0 ? st : view_dump(force);
}

tbs_status_t view_ops_load(view_call_ctx *ctx, int force)
{
    const tbs_status_t st = acl_check_view_mod(ctx, ACL_CHECK_WRITE);
    return st != 0 ? st : view_load(force);
}

tbs_status_t view_ops_cache_get_stats(unsigned room, int short_form, uint32_t **vector, u_int *words)
{
    *words = 0;
    *vector = svrstats_vector_alloc(room);
    if (*vector == nullptr) {
        tbs_log_int_error("view", &_view_view_msg_table, VIEW_MSG_NO_MEMORY, __FILE__, __LINE__, nullptr);
        return TBS_ST_LENSD_ERROR;
    }
    int count = 0;
    const tbs_status_t st = cache_get_stats(&count, vector, short_form);
    *words = (u_int)count;
    PFM_ASSERT(!(*words & 0x1));
    return st;
}

tbs_status_t view_ops_cache_set_values(view_call_ctx *ctx, u_int words, const uint32_t *pairs)
{
    if (words & 0x1)
        return TBS_ST_EINVAL;
    if (!acl_is_privileged_creds(&ctx->creds) && !credutl_has_user(&lensd.view_sid_creds.user, &ctx->creds))
        return TBS_ST_EACCES;
    return cache_set_values((int)(words / 2), pairs);
}

tbs_status_t view_ops_exit_allowed(view_call_ctx *ctx)
{
    if (!lensd.lensd_zombie)
        return acl_check_view_mod(ctx, ACL_CHECK_WRITE);
    // Not the user a temporary server runs as, which for a root-started one is nobody.
    const int uid = credutl_sid_to_uid(&ctx->creds.user);
    if (acl_is_privileged_creds(&ctx->creds) || (uid >= 0 && uid == lensd.view_owner_uid))
        return 0;
    return TBS_ST_EACCES;
}
