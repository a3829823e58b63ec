// Stubs of the loaded-object and load-scope procedures of snapshot and
// automatic views: scope aliases (76), unvisited objects (77, 133), the
// number of loaded objects (80), an element's pathnames (81), whether a
// pathname is loaded (83), the loaded directory read (128) and the load
// scopes (129, 130). The reply destructors free what the operations handed
// out.
#include <stdlib.h>

#include "lib/ks/mem/stg.h"
#include "lib/view/server/db/tessel_db.h"
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/server/stubs/view_stubs.h"
#include "lib/view/view_ws_xdr.h"

namespace {

// Runs the loaded-object and load-scope operations and moves their results into the replies. Lists
// are not copied: the pointer an operation hands out is stored in the reply, and the matching _des
// function releases it when its flag is non-zero. A list and its count therefore have to be set
// and cleared together. A list refused for its length never reaches the reply, so the stub frees
// it at once. Each dispatch function returns 1, and failure travels in hdr.status.
const char *const *pnames_of(ks_canon_pname_p_t *p) { return const_cast<const char *const *>(p); }

// A pathname list handed out by an operation as the reply's array; a list
// longer than the reply may carry is refused rather than cut.
template <class Reply> tbs_status_t take_pnames(Reply *reply, char **list, uint32_t count)
{
    if (count > VIEW_WS_PNAMES_MAX) {
        // The reply's destructor will never see this list, so it has to be released here or it
        // would leak.
        view_ops_frz_ws_free_scopes(list, count);
        return TBS_ST_ENAMETOOLONG;
    }
    // From here the reply owns the list, and the caller must not free it.
    reply->pnames = list;
    reply->num_pnames = count;
    return 0;
}

// The release routine needs the count as well as the list, so both are cleared only after the
// call.
template <class Reply> void free_pnames(Reply *reply, int flag)
{
    if (flag == 0)
        return;
    view_ops_frz_ws_free_scopes(reply->pnames, reply->num_pnames);
    reply->pnames = nullptr;
    reply->num_pnames = 0;
}

// Shared by the old and the v9plus reply, which is why it takes pointers to the single fields
// instead of a reply. next is both input and output: it starts at the request's cursor and the
// operation may update it.
template <class Entry> tbs_status_t unvisited_into(view_ws_get_unvisited_wsos_req_t *req, uint32_t *next, u_int *n,
                                                   Entry ***wsos, view_call_ctx *ctx)
{
    *next = req->cursor;
    view_ws_unvisited_wso_t **list = nullptr;
    int count = 0;
    const tbs_status_t st = view_ops_frz_ws_get_unvisited_wsos(ctx, next, pnames_of(req->pnames), req->num_pnames,
                                                               req->max_entries, &list, &count);
    // On failure the list and count already in the reply stay as they were; only the cursor may
    // have been written.
    if (st == 0) {
        *wsos = list;
        *n = (u_int)count;
    }
    return st;
}

// The counterpart of unvisited_into for both reply types; the count is cast back to the int the
// operation works with.
template <class Reply> void free_unvisited(Reply *reply, int flag)
{
    if (flag == 0)
        return;
    view_ops_frz_ws_free_unvisited_wsos(reply->wsos, (int)reply->num_wsos);
    reply->wsos = nullptr;
    reply->num_wsos = 0;
}

} // namespace

int view_ws_get_scope_aliases_disp(view_ws_get_scope_aliases_req_t *req, view_ws_get_scope_aliases_reply_t *reply,
                                   view_call_ctx *ctx, ks_svc_req_t *)
{
    char **list = nullptr;
    uint32_t count = 0;
    reply->hdr.status = view_ops_frz_ws_get_scope_aliases(ctx, pnames_of(req->pnames), req->num_pnames, &list, &count);
    // take_pnames may still turn a success into TBS_ST_ENAMETOOLONG, so its result replaces the
    // operation's status.
    if (reply->hdr.status == 0)
        reply->hdr.status = take_pnames(reply, list, count);
    return 1;
}

void view_ws_get_scope_aliases_des(view_ws_get_scope_aliases_reply_t *reply, int flag) { free_pnames(reply, flag); }

int view_ws_get_unvisited_wsos_disp(view_ws_get_unvisited_wsos_req_t *req, view_ws_get_unvisited_wsos_reply_t *reply,
                                    view_call_ctx *ctx, ks_svc_req_t *)
{
    reply->hdr.status = unvisited_into(req, &reply->next_cursor, &reply->num_wsos, &reply->wsos, ctx);
    return 1;
}

void view_ws_get_unvisited_wsos_des(view_ws_get_unvisited_wsos_reply_t *reply, int flag)
{
    free_unvisited(reply, flag);
}

// Does the same work as the older form; only the reply type differs.
int view_ws_get_unvisited_wsos_v9plus_disp(view_ws_get_unvisited_wsos_req_t *req,
                                           view_ws_get_unvisited_wsos_v9plus_reply_t *reply, view_call_ctx *ctx,
                                           ks_svc_req_t *)
{
    reply->hdr.status = unvisited_into(req, &reply->next_cursor, &reply->num_wsos, &reply->wsos, ctx);
    return 1;
}

void view_ws_get_unvisited_wsos_v9plus_des(view_ws_get_unvisited_wsos_v9plus_reply_t *reply, int flag)
{
    free_unvisited(reply, flag);
}

int view_frz_get_num_frozen_disp(view_null_req_t *, view_frz_get_num_frozen_reply_t *reply, view_call_ctx *ctx,
                                 ks_svc_req_t *)
{
    reply->hdr.status = view_ops_frz_get_num_frozen(ctx, &reply->count);
    return 1;
}

int view_ws_get_obj_scopes_disp(view_ws_get_obj_scopes_req_t *req, view_ws_get_obj_scopes_reply_t *reply,
                                view_call_ctx *ctx, ks_svc_req_t *)
{
    char **list = nullptr;
    uint32_t count = 0;
    reply->hdr.status =
        view_ops_frz_ws_get_obj_scopes(ctx, &req->replica_uuid, &req->elem_oid, req->limit, &list, &count);
    // As with the scope aliases, the list is taken over only after a success; a failing
    // operation's list and count are ignored.
    if (reply->hdr.status == 0)
        reply->hdr.status = take_pnames(reply, list, count);
    return 1;
}

void view_ws_get_obj_scopes_des(view_ws_get_obj_scopes_reply_t *reply, int flag) { free_pnames(reply, flag); }

int view_ws_is_frozen_object_disp(view_ws_is_frozen_object_req_t *req, view_ws_is_frozen_object_reply_t *reply,
                                  view_call_ctx *ctx, ks_svc_req_t *)
{
    int frozen = 0;
    reply->hdr.status = view_ops_frz_ws_is_frozen_object(ctx, req->dir_pname, req->leaf, &frozen);
    // Copied regardless of the status, and 0 if the operation failed before setting it.
    reply->frozen = frozen;
    return 1;
}

int view_frz_readdir_disp(view_frz_readdir_req_t *req, view_frz_readdir_reply_t *reply, view_call_ctx *ctx,
                          ks_svc_req_t *)
{
    // More entries than one reply carries are refused; the operation sizes
    // the array by what it finds, once the handle is known good.
    if (req->max_entries > VIEW_FRZ_READDIR_MAX) {
        // Returns before the operation is called, so entries and count are not written here.
        reply->hdr.status = TBS_ST_EINVAL;
        return 1;
    }
    int end = 0;
    // The operation stores the array and its count straight into the reply; only the end mark
    // passes through a local.
    reply->hdr.status = view_ops_frz_readdir(ctx, &req->dir, req->cursor, req->max_entries, &reply->next_cursor,
                                             &reply->count, &end, &reply->entries);
    reply->end = end;
    return 1;
}

void view_frz_readdir_des(view_frz_readdir_reply_t *reply, int flag)
{
    if (flag != 0)
        view_reply_drop_array(reply->entries, reply->count);
}

int view_frz_set_load_scope_disp(view_frz_set_load_scope_req_t *req, view_frz_set_load_scope_reply_t *reply,
                                 view_call_ctx *ctx, ks_svc_req_t *)
{
    // The request carries these records by value and so cannot leave them out. A null uuid means
    // not given and becomes a null pointer for the operation.
    const bool uuid_given = !tbs_uuid_eq(&req->uuid, &TBS_UUID_NULL);
    // Judged by load_scope_oid alone: a record with a null oid counts as absent even if its other
    // fields are filled.
    const bool info_given = !tbs_oid_eq(&req->info.load_scope_oid, &TBS_OID_NULL);
    reply->hdr.status =
        view_ops_frz_set_load_scope(ctx, &req->scope_oid, req->name != nullptr ? req->name : "",
                                    uuid_given ? &req->uuid : nullptr, info_given ? &req->info : nullptr);
    return 1;
}

int view_frz_get_load_scopes_disp(view_frz_get_load_scopes_req_t *, view_frz_get_load_scopes_reply_t *reply,
                                  view_call_ctx *ctx, ks_svc_req_t *)
{
    view_frz_load_scope_info_t *list = nullptr;
    int count = 0;
    reply->hdr.status = view_ops_frz_get_load_scopes(ctx, &list, &count);
    if (reply->hdr.status != 0)
        return 1;
    // More than the reply may carry is refused rather than cut.
    if ((u_int)count > VIEW_FRZ_LOAD_SCOPES_MAX) {
        // The list is not yet attached to the reply, so it must be released before the refusal. A
        // negative count ends here too, since the cast turns -1 into 4294967295.
        view_ops_frz_free_load_scopes(list);
        reply->hdr.status = TBS_ST_ENAMETOOLONG;
        return 1;
    }
    reply->scopes = list;
    reply->num_scopes = (u_int)count;
    return 1;
}

void view_frz_get_load_scopes_des(view_frz_get_load_scopes_reply_t *reply, int flag)
{
    if (flag == 0)
        return;
    // This release routine takes the list alone, unlike the ones for pathnames and unvisited
    // objects.
    view_ops_frz_free_load_scopes(reply->scopes);
    reply->scopes = nullptr;
    reply->num_scopes = 0;
}
