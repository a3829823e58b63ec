// Attributes and view-wide settings: changing the attributes of a
// view-private object, the numbered view properties, the view owner's
// identity, and the effective ACL a rolemap gives as the view's ACL cache
// holds it. Only setattr and setprop change anything; the getters check no
// access.
#include <string.h>

#include "lib/ks/pfm.h"
#include "lib/platform/tbs_sid_acl.h"
#include "lib/view/server/db/view_kind.h"
#include "lib/view/server/lookup/lookup.h"
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/server/view_server.h"
#include "lib/view/view_def.h"

namespace {

// Property codes.
enum : int {
    PROP_READ_ONLY = 1,
    PROP_SNAPSHOT = 2,
    PROP_WS_PTIME = 3,
    PROP_NSHAREABLE_DOS = 4,
    PROP_WS_SLINKS = 5,
    PROP_WS_HARDLINKS = 6,
    PROP_HIJACKED_MODE = 9,
    PROP_SUMVIEW = 10,
    PROP_WEBVIEW = 11,
    PROP_CFS_VERSION = 12,
    PROP_CONSTANT = 13,
    PROP_AUTOMATIC = 14,
};

// Property 4 lives only in .view: read it at each call.
tbs_status_t read_nshareable_dos(int *value)
{
    if (view_host_path == nullptr)
        return TBS_ST_ERROR;
    view_definition_info_t info{};
    const tbs_status_t st = view_get_definition_info(view_host_path, &info);
    if (st == 0)
        *value = info.nshareable_dos != 0 ? 1 : 0;
    (void)view_free_definition_info(&info);
    return st;
}

} // namespace

tbs_status_t view_getprop(view_call_ctx *ctx, int code, int *value)
{
    (void)ctx;
    int v = 0;
    switch (code) {
    case PROP_READ_ONLY:
        v = view_readonly;
        break;
    case PROP_SNAPSHOT:
        v = view_workspace;
        break;
    case PROP_WS_PTIME:
        v = view_ws_ptime;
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
        v = view_ws_uses_hardlinks;
        break;
    case PROP_HIJACKED_MODE:
        v = (int)view_ws_hijacked_mode;
        break;
    case PROP_SUMVIEW:
        v = view_is_sumview;
        break;
    case PROP_WEBVIEW:
        v = view_is_webview;
        break;
    case PROP_CFS_VERSION: {
        // MERGE(i40d): view_cm_get_cfs_version replaces these lines.
        if (cfs_handle == nullptr)
            return 1012;
        v = view_cm_cfs_version;
        break;
    }
    case PROP_CONSTANT:
        v = 1;
        break;
    case PROP_AUTOMATIC:
        v = view_is_automaticview;
        break;
    default:
        return 1072;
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
        if (on == (view_readonly != 0 ? 1 : 0))
            return 0;
        // The running flag follows .view only once the rewrite has landed,
        // either way: a failed rewrite leaves server and disk as they were.
        if (view_set_read_only(on) != 0)
            return TBS_ST_ERROR;
        view_readonly = on;
        return 0;
    }
    case PROP_WS_PTIME:
        return view_set_ws_ptime(value) != 0 ? TBS_ST_ERROR : 0;
    case PROP_NSHAREABLE_DOS:
        return view_set_nshareable_dos(value) != 0 ? TBS_ST_ERROR : 0;
    default:
        return 1072;
    }
}

tbs_status_t view_getown(view_call_ctx *ctx, credutl_credentials_t *creds)
{
    (void)ctx;
    *creds = credutl_credentials_t{};
    (void)credutl_sid_credentials_to_credentials(&view_sid_creds, creds);
    return 0;
}

tbs_status_t view_getown_sid(view_call_ctx *ctx, credutl_sid_credentials_t *creds)
{
    (void)ctx;
    *creds = view_sid_creds;
    return 0;
}
