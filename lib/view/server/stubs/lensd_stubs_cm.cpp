// Stubs of the config-spec procedures: reload (30, 84), store (95), read
// (94) and rule text (35).
#include <string.h>

#include "lib/ks/mem/stg.h"
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/server/stubs/view_stubs.h"

// These stubs reload, store and read a view's config spec and format the text of one of its rules.
// Reading hands heap texts to the reply, which its destructor later releases; rule text is instead
// written into a buffer that must be obtained before the operation is called. Both destructors do
// nothing when the flag is 0.
int view_reload_spec_disp(view_null_req_t *, view_null_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *)
{
    // The same operation as the extended reload, with its flags fixed at 0.
    reply->hdr.status = view_cm_set_spec(ctx, 0);
    return 1;
}

int view_reload_spec_ext_disp(view_reload_spec_ext_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx,
                              ks_svc_req_t *)
{
    reply->hdr.status = view_cm_set_spec(ctx, req->flags);
    return 1;
}

int view_set_config_spec_disp(view_set_config_spec_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx,
                              ks_svc_req_t *)
{
    reply->hdr.status = view_cm_set_config_spec(ctx, req->spec, req->compiled, req->flags);
    return 1;
}

int view_get_config_spec_disp(view_get_config_spec_req_t *req, view_get_config_spec_reply_t *reply,
                              view_call_ctx *ctx, ks_svc_req_t *)
{
    reply->hdr.status = view_cm_get_config_spec(ctx, &reply->spec, req->compiled, &reply->compiled);
    // Texts the reply cannot carry are refused here rather than failing to
    // encode after the answer was decided.
    if (reply->hdr.status == 0 &&
        (strlen(reply->spec) > VIEW_CONFIG_TEXT_MAX ||
         (reply->compiled != nullptr && strlen(reply->compiled) > VIEW_CONFIG_TEXT_MAX))) {
        // The destructor also clears both pointers, so the refused reply carries no text and a
        // later destructor run cannot free the same memory twice. A text of exactly
        // VIEW_CONFIG_TEXT_MAX characters is still accepted.
        view_get_config_spec_des(reply, 1);
        reply->hdr.status = TBS_ST_ENAMETOOLONG;
    }
    return 1;
}

void view_get_config_spec_des(view_get_config_spec_reply_t *reply, int flag)
{
    if (flag == 0)
        return;
    stg_free(reply->spec);
    stg_free(reply->compiled);
    reply->spec = reply->compiled = nullptr;
}

int view_spec_rule_format_disp(view_spec_rule_format_req_t *req, view_readlink_reply_t *reply, view_call_ctx *ctx,
                               ks_svc_req_t *)
{
    // Must come first: the size goes in by address and is read again below, so the operation gets
    // the value as this call leaves it. On failure its status is the answer and no rule is
    // formatted.
    if ((reply->hdr.status = view_reply_text_buf(&req->size, &reply->text)) != 0)
        return 1;
    reply->hdr.status = view_spec_rule_format(ctx, (int)req->rule, req->follow, req->selector_only, (int)req->size,
                                              &reply->length, reply->text);
    return 1;
}

void view_spec_rule_format_des(view_readlink_reply_t *reply, int flag)
{
    if (flag == 0)
        return;
    stg_free(reply->text);
    reply->text = nullptr;
}
