// Attributes and view-wide settings: changing the attributes of a
// view-private object, the numbered view properties, the view owner's
// identity, and the effective ACL a rolemap gives as the view's ACL cache
// holds it. Only setattr and setprop change anything; the getters check no
// access.
#include <sys/stat.h>

#include "lib/ks/cred/credutl.h"
#include "lib/ks/proc/pfm.h"
#include "lib/platform/tbs_sid_acl.h"
#include "lib/view/server/db/view_kind.h"
#include "lib/view/server/lookup/lookup.h"
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/server/store/view_store.h"
#include "lib/view/server/core/view_state.h"
#include "lib/view/view_def.h"

namespace {

// Property 4 lives only in .view: read it at each call.
tbs_status_t read_nshareable_dos(int *value)
{
    if (lensd.view_host_path == nullptr)
        return TBS_ST_ERROR;
    view_definition_info_t info{};
    const tbs_status_t st = view_get_definition_info(lensd.view_host_path, &info);
    if (st == 0)
        *value = info.nshareable_dos != 0 ? 1 : 0;
    (void)view_free_definition_info(&info);
    return st;
}

} // namespace

tbs_status_t view_getprop(view_call_ctx *ctx, int code, int *value)
{
    int v = 0;
    switch (code) {
    case PROP_READ_ONLY:
        v = lensd.view_readonly;
        break;
    case PROP_SNAPSHOT:
        v = lensd.view_workspace;
        break;
    case PROP_WS_PTIME:
        v = lensd.view_ws_ptime;
        break;
    case PROP_NSHAREABLE_DOS: {
        const tbs_status_t st = read_nshareable_dos(&v);
        if (st != 0)
            return st;
        break;
    }
    case PROP_WS_SLINKS:
        v = view_ws_uses_slinks;
        break;
    case PROP_WS_HARDLINKS:
        v = lensd.view_ws_uses_hardlinks;
        break;
    case PROP_HIJACKED_MODE:
        v = (int)lensd.view_ws_hijacked_mode;
        break;
    case PROP_SUMVIEW:
        v = lensd.view_is_sumview;
        break;
    case PROP_WEBVIEW:
        v = lensd.view_is_webview;
        break;
    case PROP_CFS_VERSION: {
        const tbs_status_t st = view_cm_get_cfs_version(ctx, &v);
        if (st != 0)
            return st;
        break;
    }
    case PROP_CONSTANT:
        v = 1;
        break;
    case PROP_AUTOMATIC:
        v = view_is_automaticview;
        break;
    default:
        return TBS_ST_EINVAL;
    }
    *value = v;
    return 0;
}

tbs_status_t view_setprop(view_call_ctx *ctx, int code, int value)
{
    const tbs_status_t st = acl_check_view_mod(ctx, ACL_CHECK_WRITE);
    if (st != 0)
        return st;
    switch (code) {
    case PROP_READ_ONLY: {
        const int on = value != 0 ? 1 : 0;
        if (on == (lensd.view_readonly != 0 ? 1 : 0))
            return 0;
        // The running flag follows .view only once the rewrite has landed,
        // either way: a failed rewrite leaves server and disk as they were.
        if (view_set_read_only(on) != 0)
            return TBS_ST_ERROR;
        lensd.view_readonly = on;
        return 0;
    }
    case PROP_WS_PTIME:
        return view_set_ws_ptime(value) != 0 ? TBS_ST_ERROR : 0;
    case PROP_NSHAREABLE_DOS:
        return view_set_nshareable_dos(value) != 0 ? TBS_ST_ERROR : 0;
    default:
        return TBS_ST_EINVAL;
    }
}

tbs_status_t view_getown(view_call_ctx *ctx, credutl_credentials_t *creds)
{
    (void)ctx;
    *creds = credutl_credentials_t{};
    (void)credutl_sid_credentials_to_credentials(&lensd.view_sid_creds, creds);
    return 0;
}

tbs_status_t view_getown_sid(view_call_ctx *ctx, credutl_sid_credentials_t *creds)
{
    (void)ctx;
    *creds = lensd.view_sid_creds;
    return 0;
}

namespace {

// A file's data changed by anybody but root loses its set-user bit, and
// its set-group bit where group execute is on or the writer is not of the
// file's group, as on every local file system: a client sends the size a
// write or a cut left, so a size without a mode of its own clears them.
void clear_setid_on_write(view_call_ctx *ctx, const view_vstat_t &cur, view_set_attr_t *attrs)
{
    if ((attrs->mask & (VIEW_SATTR_SIZE | VIEW_SATTR_MODE)) != VIEW_SATTR_SIZE || cur.fstat.type != TBS_FTYPE_REG ||
        acl_is_privileged_creds(&ctx->creds))
        return;
    const uint32_t mode = cur.fstat.mode & 07777;
    const bool of_group = credutl_has_group_whole(&cur.fstat.gsid, &ctx->creds) != 0;
    const uint32_t kill = S_ISUID | ((mode & S_IXGRP) != 0 || !of_group ? S_ISGID : 0);
    if ((mode & kill) == 0)
        return;
    attrs->mask |= VIEW_SATTR_MODE;
    attrs->mode = mode & ~kill;
}

} // namespace

tbs_status_t view_setattr(view_call_ctx *ctx, view_fhandle_t *fh, view_set_attr_t *attrs, view_vstat_t *vstat)
{
    if (lensd.view_readonly)
        return TBS_ST_EROFS;
    int elem_side = 0;
    tbs_status_t st = 0;
    obj_held obj(locate_validate_fhandle(ctx, fh, &elem_side, &st));
    if (!obj)
        return st;
    if ((st = acl_rpc_level_allowed(ctx, obj_2vob(obj.get()))) != 0)
        return st;
    // Repository objects cannot be changed through the view.
    if (elem_side || !obj_isa_view_obj(obj.get()))
        return TBS_ST_EROFS;
    view_vstat_t cur{};
    if ((st = fstat_vstat(obj.get(), 0, &cur)) != 0)
        return st;
    if ((st = acl_check_attr(ctx, &cur, attrs)) != 0)
        return st;
    clear_setid_on_write(ctx, cur, attrs);
    {
        pfm_inhibited hold;
        st = view_db_setattr(obj.get(), attrs);
    }
    if (st != 0)
        return st;
    // Logged as soon as the change has landed, whatever reading it back gives.
    view_events_log(obj_2vob(obj.get()), &cur.obj_oid, &cur.elem_oid, cur.mtype, VIEW_EVENT_CHANGED);
    return fstat_vstat(obj.get(), 0, vstat);
}

tbs_status_t view_eacl_rolemap(view_call_ctx *ctx, const tbs_uuid_t *replica_uuid, const tbs_oid_t *rolemap_oid,
                               view_eacl_cursor_t *cursor, tbs_sid_acl_h *acl, tbs_timeval_t *acl_time,
                               tbs_oid_t *policy_oid)
{
    (void)ctx;
    *acl = TBS_SID_ACL_H_NULL;
    tbs_status_t st = 0;
    vob_entry *vob = vob_find(replica_uuid, &st);
    if (vob == nullptr)
        return st;
    (void)vob_validate(vob); // a stale entry still answers from what it has
    acl_cache_data_t data{};
    if ((st = acl_cache_get_effective_acl(vob, rolemap_oid, 0, &data)) != 0)
        return st;
    if (cursor->pos != 0 &&
        (cursor->acl_time.tv_sec != data.acl_time.tv_sec || cursor->acl_time.tv_usec != data.acl_time.tv_usec))
        return TBS_ST_ESTALE;
    cursor->acl_time = data.acl_time;
    *acl_time = data.acl_time;
    *policy_oid = data.policy_oid;
    return tbs_sid_acl_copy(data.elem_aclh, acl);
}
