// Stubs of the config-record and derived-object procedures: 42 (read a
// record), 48 and 49 (a replica's reference), 53 (save), 102 (make
// unshareable), 103 (list a replica's derived objects), 104 (which the view
// holds); 43 and 44 have no operation.
#include "lib/ks/mem/stg.h"
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/server/stubs/view_stubs.h"

// These stubs read and save config records, add or drop a replica's references to derived objects,
// and list or look up derived objects. Most pass the request straight to one operation. The two
// that answer with arrays allocate them first, let the operation fill them in place, and rely on
// their destructors to release them afterwards. Two procedures have no operation and answer with a
// fixed error status.
int view_cr_get_disp(view_cr_get_req_t *req, view_cr_get_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *)
{
    reply->hdr.status = view_cr_get(ctx, req->do_oids, (int)req->num_dos, &reply->cr);
    return 1;
}

void view_cr_get_des(view_cr_get_reply_t *reply, int flag)
{
    if (flag == 0)
        return;
    // A record is released through its own free function, not by a plain stg_free.
    view_cr_free(reply->cr);
    reply->cr = nullptr;
}

int view_do_promoted_disp(view_getattr_req_t *, view_null_reply_t *reply, view_call_ctx *, ks_svc_req_t *)
{
    reply->hdr.status = TBS_ST_LENSD_ERROR;
    return 1;
}

int view_do_purge_cltxt_disp(view_getattr_req_t *, view_null_reply_t *reply, view_call_ctx *, ks_svc_req_t *)
{
    reply->hdr.status = TBS_ST_LENSD_ERROR;
    return 1;
}

int view_cr_add_vob_ref_disp(view_cr_rm_vob_ref_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx,
                             ks_svc_req_t *)
{
    reply->hdr.status = view_cr_add_vob_ref(ctx, req->do_oids, (int)req->num_dos, &req->replica_uuid);
    return 1;
}

int view_cr_rm_vob_ref_disp(view_cr_rm_vob_ref_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx,
                            ks_svc_req_t *)
{
    reply->hdr.status = view_cr_rm_vob_ref(ctx, req->do_oids, (int)req->num_dos, &req->replica_uuid);
    return 1;
}

int view_cr_save_disp(view_cr_save_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *)
{
    // Both counts are plain ints, objects before vobs, so swapping them would still compile.
    reply->hdr.status = view_cr_save(ctx, req->do_oids, req->do_vobs, (int)req->num_dos, (int)req->num_vobs,
                                     req->vobs, req->cr);
    return 1;
}

int view_dos_to_unshareable_disp(view_dos_to_unshareable_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx,
                                 ks_svc_req_t *)
{
    reply->hdr.status = view_db_dos_to_unshareable(ctx, req->dbids, (int)req->count);
    return 1;
}

int view_get_dos_disp(view_get_dos_req_t *req, view_get_dos_reply_t *reply, view_call_ctx *, ks_svc_req_t *)
{
    // The server sends at most VIEW_GET_DOS_MAX per reply: a larger count is
    // lowered before anything is sized from it.
    const uint32_t count = req->count < VIEW_GET_DOS_MAX ? req->count : VIEW_GET_DOS_MAX;
    // Null from the start, so that a buffer whose allocation was never tried is null, not
    // indeterminate, when the failure path below frees them.
    void *oids = nullptr, *dbids = nullptr, *links = nullptr;
    // With a count of 0 nothing is allocated, and the operation is called with null arrays and a
    // count of 0.
    if (count > 0) {
        // One byte cap serves the three arrays. It is the size of a full oid array, which the
        // lowered count cannot exceed.
        const size_t cap = VIEW_GET_DOS_MAX * sizeof(tbs_oid_t);
        tbs_status_t st = view_reply_buf_alloc(count, sizeof(tbs_oid_t), 0, cap, &oids);
        // Tried only if the previous allocation succeeded, so st keeps the first failure.
        if (st == 0)
            st = view_reply_buf_alloc(count, sizeof(uint32_t), 0, cap, &dbids);
        if (st == 0)
            st = view_reply_buf_alloc(count, sizeof(uint32_t), 0, cap, &links);
        // The links buffer is the last one tried, so a failure leaves only the two earlier ones to
        // release. The reply has not been given any of these pointers yet, so it cannot be left
        // pointing at freed memory.
        if (st != 0) {
            stg_free(oids);
            stg_free(dbids);
            reply->hdr.status = st;
            return 1;
        }
    }
    // Stored before the call because the operation writes its results directly into the reply's
    // arrays.
    reply->do_oids = static_cast<tbs_oid_t *>(oids);
    reply->dbids = static_cast<uint32_t *>(dbids);
    reply->link_counts = static_cast<uint32_t *>(links);
    int returned = 0, end = 0;
    reply->hdr.status = view_db_get_dos(req->cursor, (int)req->kind, &req->replica_uuid, (int)count, reply->do_oids,
                                        reply->dbids, reply->link_counts, &returned, &reply->cursor, &end);
    // The number of entries returned, not the number of slots allocated: with room for 10 and 3
    // found, the count is 3.
    reply->count = (u_int)returned;
    reply->eof = end;
    return 1;
}

void view_get_dos_des(view_get_dos_reply_t *reply, int flag)
{
    // The stub assigns the three arrays together, so a null oid array stands for all of them.
    if (flag == 0 || reply->do_oids == nullptr)
        return;
    stg_free(reply->do_oids);
    stg_free(reply->dbids);
    stg_free(reply->link_counts);
    reply->do_oids = nullptr;
    reply->dbids = reply->link_counts = nullptr;
    reply->count = 0;
}

int view_dos_found_disp(view_dos_found_req_t *req, view_dos_found_reply_t *reply, view_call_ctx *, ks_svc_req_t *)
{
    reply->count = req->count;
    void *p = nullptr;
    // A request for 3 objects asks for 3 elements of 4 bytes, one result for each. An empty
    // request skips the allocation and goes to the operation with a null array.
    if (req->count > 0 && (reply->hdr.status = view_reply_buf_alloc(req->count, sizeof(int32_t), 0,
                                                                    VIEW_REPLY_BUF_MAX, &p)) != 0) {
        reply->count = 0;
        return 1;
    }
    reply->held = static_cast<int32_t *>(p);
    reply->hdr.status = view_db_dos_found(req->do_oids, (int)req->count, reply->held);
    // The count was set from the request, so it is taken back to 0 on failure and no results are
    // announced.
    if (reply->hdr.status != 0)
        reply->count = 0;
    return 1;
}

void view_dos_found_des(view_dos_found_reply_t *reply, int flag)
{
    if (flag != 0)
        view_reply_drop_array(reply->held, reply->count);
}
