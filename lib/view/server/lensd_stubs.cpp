// Stubs of the view protocol procedures served by the core: contact, build
// sessions, text mode, statistics and cache settings. Each unpacks the
// request, calls one operation with the call context and fills the reply;
// every outcome travels in the reply header's status.
#include <string.h>

#include "lib/ks/pfm.h"
#include "lib/ks/stg.h"
#include "lib/tbs/tbs_product.h"
#include "lib/view/server/view_server.h"
#include "lib/view/view_msg.h"

namespace {

// A statistics vector on the heap: three header words (capacity, element
// size 4, area 1 = heap) before the elements; NULL when out of memory.
uint32_t *stats_vector_alloc(unsigned words)
{
    auto *block = static_cast<uint32_t *>(stg_malloc((3 + (size_t)words) * sizeof(uint32_t)));
    if (block == nullptr)
        return nullptr;
    block[0] = words;
    block[1] = sizeof(uint32_t);
    block[2] = 1;
    return block + 3;
}

// The cache statistics into a fresh vector of room words. The lookup caches
// are not part of this server yet, so the vector holds no pairs.
tbs_status_t fill_cache_stats(view_statistics_reply_t *reply, unsigned room)
{
    reply->entries = stats_vector_alloc(room);
    if (reply->entries == nullptr) {
        tbs_log_int_error("view", &_view_view_msg_table, VIEW_MSG_NO_MEMORY, __FILE__, __LINE__, nullptr);
        return 1008;
    }
    reply->num_entries = 0;
    PFM_ASSERT(!(reply->num_entries & 0x1));
    return 0;
}

} // namespace

int view_contact_disp(view_contact_req_t *req, view_contact_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp)
{
    reply->view_uuid = view_uuid;
    if (req->version == VIEW_PROTOCOL_V8 || req->version == VIEW_PROTOCOL_V9 ||
        req->version == VIEW_PROTOCOL_CURRENT) {
        reply->version = req->version;
        reply->hdr.status = 0;
    } else {
        reply->version = VIEW_PROTOCOL_CURRENT;
        reply->hdr.status = 1007;
    }
    return 1;
}

int view_bld_session_free_disp(view_bld_session_free_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx,
                               ks_svc_req_t *rqstp)
{
    reply->hdr.status = view_bld_session_free(ctx, req->id);
    return 1;
}

int view_bld_get_ref_time_disp(view_null_req_t *req, view_bld_get_ref_time_reply_t *reply, view_call_ctx *ctx,
                               ks_svc_req_t *rqstp)
{
    reply->hdr.status = view_bld_get_ref_time(ctx, &reply->ref_time);
    return 1;
}

int view_bld_session_flags_disp(view_bld_session_flags_req_t *req, view_bld_session_reply_t *reply,
                                view_call_ctx *ctx, ks_svc_req_t *rqstp)
{
    reply->hdr.status = view_bld_session_flags(ctx, &req->ref_time, req->flags, &reply->id);
    return 1;
}

int view_get_text_mode_disp(view_null_req_t *req, view_get_text_mode_reply_t *reply, view_call_ctx *ctx,
                            ks_svc_req_t *rqstp)
{
    reply->hdr.status = 0;
    reply->text_mode = (uint32_t)text_mode;
    return 1;
}

int view_statistics_disp(view_null_req_t *req, view_statistics_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp)
{
    reply->hdr.status = fill_cache_stats(reply, VIEW_STATS_WORDS);
    return 1;
}

int view_statistics_v8_disp(view_null_req_t *req, view_statistics_reply_t *reply, view_call_ctx *ctx,
                            ks_svc_req_t *rqstp)
{
    reply->hdr.status = fill_cache_stats(reply, VIEW_STATS_V8_WORDS);
    return 1;
}

int view_set_values_disp(view_set_values_req_t *req, view_statistics_reply_t *reply, view_call_ctx *ctx,
                         ks_svc_req_t *rqstp)
{
    reply->num_entries = 0;
    reply->entries = nullptr;
    if (req->num_entries & 0x1) {
        reply->hdr.status = 1072;
        return 1;
    }
    if (credutl_sid_to_uid(&ctx->creds.user) != 0 && !credutl_has_user(&view_sid_creds.user, &ctx->creds)) {
        reply->hdr.status = 1063;
        return 1;
    }
    // No cache setting is known while the lookup caches are not part of
    // this server: any (key, value) pair is refused rather than ignored.
    if (req->num_entries != 0) {
        reply->hdr.status = 1072;
        return 1;
    }
    reply->hdr.status = fill_cache_stats(reply, VIEW_STATS_WORDS);
    return 1;
}

void view_statistics_des(view_statistics_reply_t *reply, int flag)
{
    if (flag == 0 || reply->entries == nullptr)
        return;
    uint32_t *block = reply->entries - 3;
    if (block[2] == 1)
        stg_free(block);
    reply->entries = nullptr;
    reply->num_entries = 0;
}
