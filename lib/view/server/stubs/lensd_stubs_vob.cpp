// Stubs of the repository-record procedures: forgetting a repository (51),
// taking a name out of a repository directory's cover (52), the inventory
// of names (57) and of repositories (62), and the switch to another replica
// (90). Every buffer sized from a request goes through view_reply_buf_alloc.
#include <string.h>

#include "lib/ks/mem/stg.h"
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/server/stubs/view_stubs.h"

// Serves the repository-record procedures, each returning 1 with its status in the reply. Those
// that answer data follow one order: set the plain reply fields, allocate the buffer, run the
// operation into it, then trim or empty the buffer to match the result.
int view_vob_rm_path_disp(view_vob_rm_path_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *)
{
    reply->hdr.status = view_ops_vob_rm_path(ctx, &req->replica_uuid);
    return 1;
}

int view_vob_recover_object_disp(view_vob_recover_object_req_t *req, view_readlink_reply_t *reply,
                                 view_call_ctx *ctx, ks_svc_req_t *)
{
    // Set before the allocation, so that a reply refused for lack of a buffer still has a defined
    // length.
    reply->length = 0;
    if ((reply->hdr.status = view_reply_text_buf(&req->path_limit, &reply->text)) != 0)
        return 1;
    reply->hdr.status =
        view_ops_vob_recover_object(ctx, &req->replica_uuid, &req->dir_oid, req->name != nullptr ? req->name : "",
                                    (int)req->path_limit, reply->text);
    // The length is measured from the text, so it excludes the terminating null. After a failure
    // the text is emptied, so nothing half written goes out, and the buffer stays with the reply.
    if (reply->hdr.status == 0)
        reply->length = (uint32_t)strlen(reply->text);
    else
        reply->text[0] = '\0';
    return 1;
}

int view_inventory_disp(view_inventory_req_t *req, view_inventory_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *)
{
    // The request's cursor is put back first, so an early return answers the position the client
    // already had.
    reply->cursor = req->cursor;
    if ((reply->hdr.status = view_reply_packed_buf(req->size, reply)) != 0)
        return 1;
    int end = 0;
    reply->hdr.status = view_ops_inventory(ctx, req->cursor, &req->replica_uuid, &req->dir_oid, req->flags, reply->size,
                                           reply->buffer, &reply->cursor, &reply->used, &end);
    reply->eof = end != 0;
    // Runs after a failed operation as well, once used has had its chance to be set.
    view_reply_packed_fit(reply);
    return 1;
}

int view_inventory_vobs_disp(view_inventory_vobs_req_t *req, view_inventory_vobs_reply_t *reply,
                             view_call_ctx *ctx, ks_svc_req_t *)
{
    reply->num_uuids = 0;
    reply->uuids = nullptr;
    reply->next_cursor = req->cursor;
    reply->end = 0;
    // Too large a count is lowered, not refused. The request itself is changed because the
    // allocation, the operation and the trimming below must all use the same number.
    if (req->max_count > VIEW_INVENTORY_VOBS_MAX)
        req->max_count = VIEW_INVENTORY_VOBS_MAX;
    // Stays null for a count of 0; the operation is then called with a null array and room for
    // none.
    void *p = nullptr;
    if (req->max_count > 0 &&
        (reply->hdr.status = view_reply_buf_alloc(req->max_count, sizeof(tbs_uuid_t), 0, VIEW_REPLY_BUF_MAX, &p)) != 0)
        return 1;
    reply->uuids = static_cast<tbs_uuid_t *>(p);
    int returned = 0, end = 0;
    reply->hdr.status = view_ops_inventory_vobs(ctx, req->cursor, req->flags, (int)req->max_count, reply->uuids,
                                                &returned, &reply->next_cursor, &end);
    // A failure counts as no uuids, which makes the branch below free the array.
    reply->num_uuids = reply->hdr.status == 0 ? (u_int)returned : 0;
    reply->end = end;
    // The duplicate-request cache keeps the reply: the array is cut to the
    // uuids it carries rather than the count asked for.
    if (reply->num_uuids == 0) {
        stg_free(reply->uuids);
        reply->uuids = nullptr;
    } else if (reply->num_uuids < req->max_count) {
        // With 100 asked for and 3 returned, the array shrinks from 100 uuids to 3. If the call
        // gives null, the reply keeps the larger array.
        if (void *q = stg_realloc(reply->uuids, (int)(reply->num_uuids * sizeof(tbs_uuid_t))); q != nullptr)
            reply->uuids = static_cast<tbs_uuid_t *>(q);
    }
    return 1;
}

int view_reparent_vob_disp(view_reparent_vob_req_t *req, view_reparent_vob_reply_t *reply, view_call_ctx *ctx,
                           ks_svc_req_t *)
{
    reply->hdr.status = view_ops_reparent_vob(ctx, &req->old_uuid, &req->new_uuid);
    return 1;
}

void view_inventory_vobs_des(view_inventory_vobs_reply_t *reply, int flag)
{
    if (flag != 0)
        view_reply_drop_array(reply->uuids, reply->num_uuids);
}
