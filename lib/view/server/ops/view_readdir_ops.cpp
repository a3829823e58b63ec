// The directory reads: plain names (procedure 10), names with their states
// and objects (14) and with full attributes (135). Each locates the
// directory's handle and checks the caller's READ access to it before the
// lookup engine packs the entries.
#include "lib/ks/msg/imsg.h"
#include "lib/view/server/lookup/lookup.h"
#include "lib/view/server/lookup/readdir_cache.h"
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/server/store/view_store.h"
#include "lib/view/view_msg.h"

namespace {

// The directory of fh, located and held in *dir with its side, when the
// caller may read it (its attributes into *attrs; a refusal traced with
// acl_msg). Outputs of the read reset first. 0, or the handle's or the
// access check's status.
tbs_status_t readable_dir(view_call_ctx *ctx, view_fhandle_t *fh, int acl_msg, bool plus, obj_held *dir,
                          int *elem_side, view_vstat_t *attrs)
{
    tbs_status_t st = 0;
    dir->reset(locate_validate_fhandle(ctx, fh, elem_side, &st));
    if (!*dir)
        return st;
    // Attributes are never listed on the element side, whoever asks.
    if (plus && *elem_side)
        return TBS_ST_EINVAL;
    st = acl_check(ctx, dir->get(), *elem_side, attrs, ACL_CHECK_READ, 1);
    if (st != 0 && IMSG_TRACING("view", 1))
        imsg_print(IMSG_TRACE, &_view_view_msg_table, acl_msg, (int)st);
    return st;
}

} // namespace

tbs_status_t view_ops_readdir(view_call_ctx *ctx, view_fhandle_t *fh, uint32_t cookie, uint32_t size,
                              uint32_t *next_cookie, uint32_t *bytes, int *eof, char *buffer)
{
    *next_cookie = cookie;
    *bytes = 0;
    *eof = 0;
    obj_held dir;
    int elem_side = 0;
    view_vstat_t attrs{};
    const tbs_status_t st = readable_dir(ctx, fh, VIEW_MSG_TR_READDIR_ACL, false, &dir, &elem_side, &attrs);
    if (st != 0)
        return st;
    return view_readdir(ctx, dir.get(), elem_side, &attrs, cookie, size, next_cookie, bytes, eof, buffer);
}

tbs_status_t view_ops_readdir_ext(view_call_ctx *ctx, view_fhandle_t *fh, uint32_t cookie, const char *name,
                                  uint32_t flags, uint32_t size, uint32_t *next_cookie, uint32_t *bytes, int *eof,
                                  char *buffer)
{
    *next_cookie = cookie;
    *bytes = 0;
    *eof = 0;
    obj_held dir;
    int elem_side = 0;
    view_vstat_t attrs{};
    const tbs_status_t st = readable_dir(ctx, fh, VIEW_MSG_TR_READDIR_EXT_ACL, false, &dir, &elem_side, &attrs);
    if (st != 0)
        return st;
    return view_readdir_ext(ctx, dir.get(), elem_side, &attrs, cookie, name, flags, size, next_cookie, bytes, eof,
                            buffer);
}

tbs_status_t view_ops_readdir_plus(view_call_ctx *ctx, view_fhandle_t *fh, uint32_t cookie, const char *name,
                                   uint32_t, uint32_t size, uint32_t *next_cookie, uint32_t *bytes, int *eof,
                                   char *buffer)
{
    *next_cookie = cookie;
    *bytes = 0;
    *eof = 0;
    obj_held dir;
    int elem_side = 0;
    view_vstat_t attrs{};
    const tbs_status_t st = readable_dir(ctx, fh, VIEW_MSG_TR_READDIR_EXT_ACL, true, &dir, &elem_side, &attrs);
    if (st != 0)
        return st;
    return view_readdir_plus(ctx, dir.get(), elem_side, &attrs, cookie, name, size, next_cookie, bytes, eof, buffer);
}
