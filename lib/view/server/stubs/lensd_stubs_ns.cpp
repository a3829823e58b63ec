// Stubs of the namespace-changing procedures: create, mkdir, symlink, link,
// wink-in, remove, rmdir, rename (current and protocol-8 forms), white-out
// and its undoing. The protocol-8 forms run the same operation at level 8
// and answer with the older attribute records.
#include "lib/ks/mem/stg.h"
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/server/stubs/view_stubs.h"

namespace {

// Each dispatch function turns one decoded request into a call of a view operation, stores the
// status in the reply header and returns 1 even when the operation failed. Apart from the
// white-out pair, the call sits in an _into helper shared by both forms of a procedure. The
// current form lets the helper write straight into the reply. The protocol-8 form sets
// ctx->rpc_level first, runs the helper on a zeroed local record and then copies that into the
// older layout. The create replies also carry a path buffer, which their _des functions free.
const char *text(const char *s) { return s != nullptr ? s : ""; }

// The current create into cur; the container path buffer (the request's
// limit lowered to 1024, plus 1) goes into *path, owned by the reply.
tbs_status_t create_into(view_create_req_t *req, view_create_reply_t *cur, char **path, view_call_ctx *ctx)
{
    // Must come before view_create, because it lowers req->path_limit in place. A request for 4000
    // becomes 1024 with a buffer of 1025 bytes, and the operation is then told the limit that fits
    // the buffer. If this fails the operation is not run and the rest of cur stays as the caller
    // prepared it.
    tbs_status_t st = view_reply_text_buf(&req->path_limit, path);
    if (st != 0)
        return st;
    int unchanged = 0;
    // The operation fills the buffer already held in *path. When it fails the buffer is not freed
    // here; it stays with the reply for the destructor.
    st = view_create(ctx, &req->dir, text(req->name), &req->sattr, req->path_limit, &cur->file, &cur->vstat, *path,
                     &cur->path_length, &cur->dir.vstat, &req->dir_mtime, &unchanged);
    // Stored whatever the status is; since the local starts at 0, an operation that fails without
    // setting it answers false.
    cur->dir.unchanged = unchanged != 0;
    return st;
}

// A template because the current and protocol-8 create replies are separate types that share the
// path field. A zero flag leaves the reply untouched.
template <class Reply> void free_path(Reply *reply, int flag)
{
    if (flag == 0)
        return;
    stg_free(reply->path);
    // Cleared so that the record, if it is looked at again, does not hold a freed address.
    reply->path = nullptr;
}

// Operations that answer the directory's attributes and the unchanged flag.
using dir_mod_op_t = tbs_status_t (*)(view_call_ctx *, view_fhandle_t *, const char *, view_vstat_t *,
                                      const tbs_timeval_t *, int *);
using link_op_t = tbs_status_t (*)(view_call_ctx *, view_fhandle_t *, view_fhandle_t *, const char *, view_vstat_t *,
                                   const tbs_timeval_t *, int *);

// Shared by remove and rmdir, which differ only in the op passed in. The attributes go directly
// into cur, while the flag passes through a local because the operation writes an int.
tbs_status_t dir_req_into(dir_mod_op_t op, view_dir_req_t *req, view_dir_mod_t *cur, view_call_ctx *ctx)
{
    int unchanged = 0;
    const tbs_status_t st = op(ctx, &req->dir, text(req->name), &cur->vstat, &req->dir_mtime, &unchanged);
    cur->unchanged = unchanged != 0;
    return st;
}

// Shared by link and wink-in. The target handle goes ahead of the directory handle; both have the
// same type, so swapping them would still compile.
tbs_status_t link_req_into(link_op_t op, view_link_req_t *req, view_dir_mod_t *cur, view_call_ctx *ctx)
{
    int unchanged = 0;
    const tbs_status_t st =
        op(ctx, &req->target, &req->dir, text(req->name), &cur->vstat, &req->dir_mtime, &unchanged);
    cur->unchanged = unchanged != 0;
    return st;
}

tbs_status_t rename_into(view_rename_req_t *req, view_dir_mod_t *cur, view_call_ctx *ctx)
{
    int unchanged = 0;
    // Only the destination directory's time is passed on, and a single set of attributes comes
    // back, although two directories take part.
    const tbs_status_t st = view_rename(ctx, &req->from_dir, text(req->from_name), &req->to_dir, text(req->to_name),
                                        &cur->vstat, &req->to_dir_mtime, &unchanged);
    cur->unchanged = unchanged != 0;
    return st;
}

// Fills the symlink reply record, since both operations answer the new object's handle and
// attributes together with those of the directory.
tbs_status_t mkdir_into(view_mkdir_req_t *req, view_symlink_reply_t *cur, view_call_ctx *ctx)
{
    int unchanged = 0;
    const tbs_status_t st = view_mkdir(ctx, &req->dir, text(req->name), &req->sattr, &cur->file, &cur->vstat,
                                       &cur->dir_vstat, &req->dir_mtime, &unchanged);
    cur->unchanged = unchanged != 0;
    return st;
}

tbs_status_t symlink_into(view_symlink_req_t *req, view_symlink_reply_t *cur, view_call_ctx *ctx)
{
    int unchanged = 0;
    // The link's text gets the same null handling as the name, so a request without one reaches
    // the operation as an empty string.
    const tbs_status_t st = view_symlink(ctx, &req->dir, text(req->name), &req->sattr, text(req->text), &cur->file,
                                         &cur->vstat, &cur->dir_vstat, &req->dir_mtime, &unchanged);
    cur->unchanged = unchanged != 0;
    return st;
}

// Copies no status: the protocol-8 caller has already put it into its own reply header. It runs
// after a failure too, and then converts whatever the operation left in the zeroed record.
void dir_mod_to_v8(const view_dir_mod_t &cur, view_dir_mod_v8_t *v8)
{
    view_vstat_to_v8(cur.vstat, &v8->vstat);
    v8->unchanged = cur.unchanged;
}

// Serves both mkdir and symlink. The handle has the same form at both levels and is assigned as it
// is; the two attribute records need converting.
void symlink_to_v8(const view_symlink_reply_t &cur, view_symlink_v8_reply_t *v8)
{
    v8->file = cur.file;
    view_vstat_to_v8(cur.vstat, &v8->vstat);
    view_vstat_to_v8(cur.dir_vstat, &v8->dir_vstat);
    v8->unchanged = cur.unchanged;
}

} // namespace

// --- Create -----------------------------------------------------------------------------------

int view_create_disp(view_create_req_t *req, view_create_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp)
{
    reply->hdr.status = create_into(req, reply, &reply->path, ctx);
    return 1;
}

int view_create_v8_disp(view_create_req_t *req, view_create_v8_reply_t *reply, view_call_ctx *ctx,
                        ks_svc_req_t *rqstp)
{
    // Set before the operation runs, because the operation receives this ctx and the level has to
    // be in place by then.
    ctx->rpc_level = VIEW_RPC_LEVEL_V8;
    // Zeroed because create_into may return before view_create has run; the copies below then send
    // zeros instead of stack contents.
    view_create_reply_t cur{};
    // The path buffer goes directly into the real reply, not into cur.path, so no ownership has to
    // be moved afterwards and view_create_v8_des finds it.
    reply->hdr.status = create_into(req, &cur, &reply->path, ctx);
    reply->file = cur.file;
    view_vstat_to_v8(cur.vstat, &reply->vstat);
    view_vstat_to_v8(cur.dir.vstat, &reply->dir_vstat);
    reply->unchanged = cur.dir.unchanged;
    reply->path_length = cur.path_length;
    return 1;
}

void view_create_des(view_create_reply_t *reply, int flag) { free_path(reply, flag); }
void view_create_v8_des(view_create_v8_reply_t *reply, int flag) { free_path(reply, flag); }

// --- Mkdir, symlink -----------------------------------------------------------------------------

int view_mkdir_disp(view_mkdir_req_t *req, view_symlink_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp)
{
    reply->hdr.status = mkdir_into(req, reply, ctx);
    return 1;
}

int view_mkdir_v8_disp(view_mkdir_req_t *req, view_symlink_v8_reply_t *reply, view_call_ctx *ctx,
                       ks_svc_req_t *rqstp)
{
    ctx->rpc_level = VIEW_RPC_LEVEL_V8;
    // The helper fills the current record, which cannot be the reply itself because the protocol-8
    // attributes have another type.
    view_symlink_reply_t cur{};
    reply->hdr.status = mkdir_into(req, &cur, ctx);
    symlink_to_v8(cur, reply);
    return 1;
}

int view_symlink_disp(view_symlink_req_t *req, view_symlink_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp)
{
    reply->hdr.status = symlink_into(req, reply, ctx);
    return 1;
}

int view_symlink_v8_disp(view_symlink_req_t *req, view_symlink_v8_reply_t *reply, view_call_ctx *ctx,
                         ks_svc_req_t *rqstp)
{
    ctx->rpc_level = VIEW_RPC_LEVEL_V8;
    view_symlink_reply_t cur{};
    reply->hdr.status = symlink_into(req, &cur, ctx);
    symlink_to_v8(cur, reply);
    return 1;
}

// --- Link, wink-in --------------------------------------------------------------------------------

int view_link_disp(view_link_req_t *req, view_dir_mod_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp)
{
    reply->hdr.status = link_req_into(view_link, req, &reply->dir, ctx);
    return 1;
}

int view_link_v8_disp(view_link_req_t *req, view_dir_mod_v8_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp)
{
    ctx->rpc_level = VIEW_RPC_LEVEL_V8;
    view_dir_mod_t cur{};
    reply->hdr.status = link_req_into(view_link, req, &cur, ctx);
    dir_mod_to_v8(cur, &reply->dir);
    return 1;
}

int view_wink_disp(view_link_req_t *req, view_dir_mod_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp)
{
    reply->hdr.status = link_req_into(view_wink, req, &reply->dir, ctx);
    return 1;
}

int view_wink_v8_disp(view_link_req_t *req, view_dir_mod_v8_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp)
{
    ctx->rpc_level = VIEW_RPC_LEVEL_V8;
    view_dir_mod_t cur{};
    reply->hdr.status = link_req_into(view_wink, req, &cur, ctx);
    dir_mod_to_v8(cur, &reply->dir);
    return 1;
}

// --- Remove, rmdir, rename ----------------------------------------------------------------------

int view_remove_disp(view_dir_req_t *req, view_dir_mod_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp)
{
    reply->hdr.status = dir_req_into(view_remove, req, &reply->dir, ctx);
    return 1;
}

int view_remove_v8_disp(view_dir_req_t *req, view_dir_mod_v8_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp)
{
    ctx->rpc_level = VIEW_RPC_LEVEL_V8;
    view_dir_mod_t cur{};
    reply->hdr.status = dir_req_into(view_remove, req, &cur, ctx);
    dir_mod_to_v8(cur, &reply->dir);
    return 1;
}

int view_rmdir_disp(view_dir_req_t *req, view_dir_mod_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp)
{
    reply->hdr.status = dir_req_into(view_rmdir, req, &reply->dir, ctx);
    return 1;
}

int view_rmdir_v8_disp(view_dir_req_t *req, view_dir_mod_v8_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp)
{
    ctx->rpc_level = VIEW_RPC_LEVEL_V8;
    view_dir_mod_t cur{};
    reply->hdr.status = dir_req_into(view_rmdir, req, &cur, ctx);
    dir_mod_to_v8(cur, &reply->dir);
    return 1;
}

int view_rename_disp(view_rename_req_t *req, view_dir_mod_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp)
{
    reply->hdr.status = rename_into(req, &reply->dir, ctx);
    return 1;
}

int view_rename_v8_disp(view_rename_req_t *req, view_dir_mod_v8_reply_t *reply, view_call_ctx *ctx,
                        ks_svc_req_t *rqstp)
{
    ctx->rpc_level = VIEW_RPC_LEVEL_V8;
    view_dir_mod_t cur{};
    reply->hdr.status = rename_into(req, &cur, ctx);
    dir_mod_to_v8(cur, &reply->dir);
    return 1;
}

// --- White-out ----------------------------------------------------------------------------------

int view_white_out_disp(view_white_out_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp)
{
    // The reply has no attributes and no unchanged flag, so no helper or protocol-8 twin is needed
    // here.
    reply->hdr.status = view_white_out(ctx, &req->arg.dir, text(req->arg.name), req->flag);
    return 1;
}

// Borrows the valid-time request type and reads only the directory handle and name from its arg.
int view_unwhite_out_disp(view_valid_time_get_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx,
                          ks_svc_req_t *rqstp)
{
    reply->hdr.status = view_unwhite_out(ctx, &req->arg.dir, text(req->arg.name));
    return 1;
}
