// The workspace operations of snapshot and automatic views beside loading:
// a loaded record's checksum and time (75), marking it for reload or as
// modified (78), unloading it (79, 99), moving it with its subtree (82),
// and an automatic view's note that a loaded directory was read.
#include <string.h>

#include "lib/ks/msg/imsg.h"
#include "lib/tbs/tbs_product.h"
#include "lib/view/server/db/tessel_db.h"
#include "lib/view/server/db/view_kind.h"
#include "lib/view/server/lookup/lookup.h"
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/server/store/view_store.h"
#include "lib/view/server/core/view_state.h"
#include "lib/view/view_msg.h"

namespace {

constexpr int32_t RULE_RELOAD = -2;         // the next update loads the name again

// The element a record names for its children's records: a link copy's
// target, else its own; the version when the element oid is null.
tbs_oid_t dir_elem_of(const db_frz_wso_info_t &rec)
{
    const bool link_copy = (rec.flags & WSO_FLAG_LINK_COPY) != 0;
    const tbs_oid_t &elem = link_copy ? rec.slink_elem_oid : rec.elem_oid;
    const tbs_oid_t &ver = link_copy ? rec.slink_ver_oid : rec.ver_oid;
    return tbs_oid_eq(&elem, &TBS_OID_NULL) ? ver : elem;
}

// Removes the record of pname; refused callers get `refusal`.
tbs_status_t unload(view_call_ctx *ctx, const char *pname, tbs_status_t refusal)
{
    view_ws_trace_called("view_ws_unload_one_object_ext");
    if (view_frz_ok_to_reload(ctx) != 0)
        return refusal;
    view_frz_ws_key_t key;
    tbs_status_t st = view_frz_ws_mk_key_pname(ctx, pname, &key);
    if (st != 0)
        return st;
    // A webview's copy is served from the object cache: it goes with the record.
    db_frz_wso_info_t info{};
    if (lensd.view_is_webview) {
        st = view_frz_ws_get_info(ctx, &key, &info);
        if (st != 0)
            return st == TBS_ST_NOT_FOUND ? 0 : st;
    }
    st = view_frz_ws_set_info(ctx, &key, nullptr);
    if (st == TBS_ST_NOT_FOUND)
        return 0;
    // A repository without an entry has nothing cached (as after a restart).
    if (st == 0 && lensd.view_is_webview && vob_find_cached(&info.replica_uuid) != nullptr)
        st = view_frz_ws_invalidate(ctx, &info);
    return st;
}

} // namespace

tbs_status_t view_ws_upd_wso_attrs(view_call_ctx *ctx, const char *dir_pname, const char *leaf,
                                   view_ws_wso_attr_mask_t mask, view_ws_cksum_t cksum, uint32_t time)
{
    view_ws_trace_called("view_ws_upd_wso_attrs");
    // The records decide what later updates overwrite: the view's writers only.
    tbs_status_t st = acl_check_view_mod(ctx, ACL_CHECK_WRITE);
    if (st != 0 || (mask & 0x3) == 0)
        return st;
    view_frz_ws_key_t key;
    db_frz_wso_info_t info{};
    if ((st = view_frz_ws_mk_key(ctx, dir_pname, leaf, &key)) != 0)
        return st;
    if ((st = view_frz_ws_get_info(ctx, &key, &info)) != 0)
        return st == TBS_ST_NOT_FOUND ? 0 : st;
    bool changed = false;
    if ((mask & 0x1) != 0 && info.attr != cksum) {
        info.attr = cksum;
        changed = true;
    }
    if ((mask & 0x2) != 0 && info.mtime != (int32_t)time) {
        info.mtime = (int32_t)time;
        changed = true;
    }
    return changed ? view_frz_ws_set_info(ctx, &key, &info) : 0;
}

tbs_status_t view_ws_invalidate_object(view_call_ctx *ctx, const char *pname, view_ws_invalidate_events_t mask)
{
    view_ws_trace_called("view_ws_invalidate_object");
    if (mask == 0)
        return 0;
    tbs_status_t st = view_frz_ok_to_reload(ctx);
    if (st != 0)
        return st;
    view_frz_ws_key_t key;
    db_frz_wso_info_t info{};
    if ((st = view_frz_ws_mk_key_pname(ctx, pname, &key)) != 0)
        return st;
    if ((st = view_frz_ws_get_info(ctx, &key, &info)) != 0)
        return st == TBS_ST_NOT_FOUND ? 0 : st;
    bool changed = false;
    if ((mask & 0x1) != 0 && info.rule != RULE_RELOAD) {
        info.rule = RULE_RELOAD;
        changed = true;
    }
    if ((mask & 0x2) != 0 && (info.flags & WSO_FLAG_MODIFIED) == 0) {
        info.flags |= WSO_FLAG_MODIFIED;
        changed = true;
    }
    return changed ? view_frz_ws_set_info(ctx, &key, &info) : 0;
}

tbs_status_t view_ws_unload_one_object(view_call_ctx *ctx, const char *pname)
{
    const tbs_status_t st = unload(ctx, pname, TBS_ST_ERROR);
    return st == TBS_ST_NOT_FOUND ? TBS_ST_ERROR : st;
}

tbs_status_t view_ws_unload_one_object_ext(view_call_ctx *ctx, const char *pname) { return unload(ctx, pname, TBS_ST_NOT_FOUND); }

tbs_status_t view_ws_rename_object(view_call_ctx *ctx, const char *from_dir, const char *from_leaf,
                                   const char *to_dir, const char *to_leaf)
{
    tbs_status_t st = view_frz_ok_to_reload(ctx);
    if (st != 0)
        return st;
    view_frz_ws_key_t from, to, dst_dir;
    if ((st = view_frz_ws_mk_key(ctx, from_dir, from_leaf, &from)) != 0 ||
        (st = view_frz_ws_mk_key(ctx, to_dir, to_leaf, &to)) != 0)
        return st;
    // An automatic view compares the record's scope with its new directory's.
    db_frz_wso_info_t old_info{}, dir_info{};
    if (view_is_automaticview && (st = view_frz_ws_get_info(ctx, &from, &old_info)) != 0)
        return st;
    if ((st = view_frz_ws_mk_key_pname(ctx, to_dir, &dst_dir)) != 0)
        return st;
    st = view_frz_ws_get_info(ctx, &dst_dir, &dir_info);
    // The request names the destination: one not loaded is the caller's
    // mistake, refused with the status callers know, not an internal error.
    if (st == TBS_ST_NOT_FOUND)
        return TBS_ST_ERROR;
    if (st != 0)
        return st;
    // A move over another loaded name replaces it, as the client's rename
    // replaced its copy; the database would otherwise keep two records
    // under one name. It goes with the move, in one transaction; one with
    // names loaded below it refuses the move (TBS_ST_ENOTEMPTY).
    const bool replace = strcmp(from.dir_pname, to.dir_pname) != 0 || strcmp(from.item_name, to.item_name) != 0;
    const tbs_oid_t dir_elem = dir_elem_of(dir_info);
    tbs_oid_t *moved = nullptr;
    int count = 0;
    if ((st = view_frz_ws_rename(ctx, &from, &to, &dir_elem, replace, &moved, &count)) != 0)
        return st;
    // Objects that changed scope are looked up afresh: the renamed one and
    // everything moved with it.
    if (view_is_automaticview && !tbs_oid_eq(&old_info.load_scope_oid, &dir_info.load_scope_oid)) {
        st = view_invalidate(ctx, 3, &old_info.replica_uuid, &old_info.ver_oid, nullptr);
        for (int i = 0; st == 0 && i < count; ++i)
            st = view_invalidate(ctx, 3, &old_info.replica_uuid, &moved[i], nullptr);
    }
    view_frz_free_wsos_obj_oid(moved);
    return st;
}

