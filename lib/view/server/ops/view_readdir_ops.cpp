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

// One read of fh's directory: the outputs reset, the handle located, an
// element-side one refused for attributes (plus) whoever asks, READ access
// to the directory (a refusal traced with acl_msg), then pack(dir, its
// side, its attributes). The handle's, the access check's or pack's status.
template <typename Pack>
tbs_status_t read_dir(view_call_ctx *ctx, view_fhandle_t *fh, uint32_t cookie, int acl_msg, bool plus,
                      uint32_t *next_cookie, uint32_t *bytes, int *eof, Pack pack)
{
    *next_cookie = cookie;
    *bytes = 0;
    *eof = 0;
    int elem_side = 0;
    tbs_status_t st = 0;
    obj_held dir(locate_validate_fhandle(ctx, fh, &elem_side, &st));
    if (!dir)
        return st;
    if (plus && elem_side)
        return TBS_ST_EINVAL;
    view_vstat_t attrs{};
    if ((st = acl_check(ctx, dir.get(), elem_side, &attrs, ACL_CHECK_READ, 1)) != 0) {
        if (IMSG_TRACING("view", 1))
            imsg_print(IMSG_TRACE, &_view_view_msg_table, acl_msg, (int)st);
        return st;
    }
    return pack(dir.get(), elem_side, &attrs);
}

} // namespace

tbs_status_t view_ops_readdir(view_call_ctx *ctx, view_fhandle_t *fh, uint32_t cookie, uint32_t size,
                              uint32_t *next_cookie, uint32_t *bytes, int *eof, char *buffer)
{
    return read_dir(ctx, fh, cookie, VIEW_MSG_TR_READDIR_ACL, false, next_cookie, bytes, eof,
                    [&](cache_obj *dir, int elem_side, const view_vstat_t *attrs) {
                        return view_readdir(ctx, dir, elem_side, attrs, cookie, size, next_cookie, bytes, eof, buffer);
                    });
}

tbs_status_t view_ops_readdir_ext(view_call_ctx *ctx, view_fhandle_t *fh, uint32_t cookie, const char *name,
                                  uint32_t flags, uint32_t size, uint32_t *next_cookie, uint32_t *bytes, int *eof,
                                  char *buffer)
{
    return read_dir(ctx, fh, cookie, VIEW_MSG_TR_READDIR_EXT_ACL, false, next_cookie, bytes, eof,
                    [&](cache_obj *dir, int elem_side, const view_vstat_t *attrs) {
                        return view_readdir_ext(ctx, dir, elem_side, attrs, cookie, name, flags, size, next_cookie,
                                                bytes, eof, buffer);
                    });
}

tbs_status_t view_ops_readdir_plus(view_call_ctx *ctx, view_fhandle_t *fh, uint32_t cookie, const char *name,
                                   uint32_t, uint32_t size, uint32_t *next_cookie, uint32_t *bytes, int *eof,
                                   char *buffer)
{
    return read_dir(ctx, fh, cookie, VIEW_MSG_TR_READDIR_EXT_ACL, true, next_cookie, bytes, eof,
                    [&](cache_obj *dir, int elem_side, const view_vstat_t *attrs) {
                        return view_readdir_plus(ctx, dir, elem_side, attrs, cookie, name, size, next_cookie, bytes,
                                                 eof, buffer);
                    });
}
