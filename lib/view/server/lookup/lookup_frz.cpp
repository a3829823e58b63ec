// Loaded views in the lookup engine. While a snapshot or automatic view has
// load rules, the version a name selects is the one its loaded-object record
// names; the config spec only rebuilds the rule's result around it. An
// automatic view also records, on the spot, every object its lookups reach
// without a record (the demand fetch). A directory handle's element (or
// repository) oid keys the loaded-object records the operations read.
#include <string.h>
#include <sys/time.h>

#include "lib/ks/proc/date.h"
#include "lib/ks/proc/rt.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/pfm.h"
#include "lib/ks/mem/strutl.h"
#include "lib/platform/tbs_uuid_gen.h"
#include "lib/view/server/db/tessel_db.h"
#include "lib/view/server/db/view_kind.h"
#include "lib/view/server/lookup/lookup.h"
#include "lib/view/server/lookup/lookup_resolve.h"
#include "lib/view/server/store/view_store.h"
#include "lib/view/server/core/view_state.h"
#include "lib/vob/vob_client.h"

using namespace lookup_resolve;

namespace {

constexpr const char *SRC = "lib/view/server/lookup/lookup_frz";

bool tracing(int level) { return IMSG_TRACING("view", level) != 0; }

// The parent oid of a freeze key: the repository's own id for a name at a
// repository root (the empty name), else the element of the directory.
tbs_oid_t parent_oid(const cache_obj *dir, const char *name)
{
    if (name[0] == '\0' || dir->mtype == VOB_MTYPE_VOB)
        return dir->vob->vob_oid;
    const cache_obj *elem = dir->otype == CACHE_VER_OBJ && dir->elem != nullptr ? dir->elem : dir;
    return elem->oid;
}

// The view-relative path of dir into path (LOOKUP_PATH_MAX bytes): for a
// repository's own object (the directory a root is entered in) the tag the
// root request named, else lookup_view_rel_pname's answer. 0 or its status.
tbs_status_t dir_rel_pname(view_call_ctx *ctx, cache_obj *dir, char *path)
{
    if (dir->mtype == VOB_MTYPE_VOB)
        return strutl_cpy_buf(path, dir->vob->tag, LOOKUP_PATH_MAX) != 0 ? TBS_ST_ERROR : 0;
    tbs_status_t st = 0;
    int at_root = 0;
    lookup_nep *nep = lookup_view_rel_pname(ctx, dir, path, LOOKUP_PATH_MAX, &at_root, &st);
    if (nep == nullptr)
        return st;
    lookup_nep_free(nep);
    return 0;
}

// The repository dbid of a loaded record's element or version oid in vob,
// for matching a loaded name: a non-zero *dbid is kept as it is; else the
// cached object's, else the repository's answer. 0; TBS_ST_NOT_FOUND,
// silently, when the repository has no such object; else its failure,
// reported.
tbs_status_t obj_dbid(vob_entry *vob, const tbs_oid_t *oid, int32_t *dbid)
{
    if (*dbid != 0)
        return 0;
    if (cache_obj *obj = obj_get_by_oid(vob, oid, 0); obj != nullptr) {
        const bool in_vob = !obj_isa_view_obj(obj);
        const int32_t cached = obj->dbid;
        obj_free(obj);
        if (in_vob) {
            *dbid = cached;
            return 0;
        }
    }
    if (vob->vobh == nullptr)
        return TBS_ST_VOB_ERROR;
    vob_dbid_t found = 0;
    const tbs_status_t st = vob_obj_oid_to_dbid(vob->vobh, oid, &found);
    if (st == TBS_ST_NOT_FOUND)
        return st;
    if (st != 0)
        return vob_print_error_oid(vob, "vob_obj_oid_to_dbid", oid, st);
    return vob_reply_dbid(vob, 38, "object", found, dbid);
}

} // namespace

tbs_status_t frz_config_match(view_call_ctx *ctx, cache_obj *dir, const char *name, cache_obj *elem, int checkedout,
                              frz_match_t *out)
{
    *out = frz_match_t{};
    out->evaluate = 1;
    view_frz_state_t state = VIEW_FRZ_STATE_NO_LOAD_RULES;
    tbs_status_t st = view_frz_get_freeze_state(ctx, &state);
    if (st != 0 || state == VIEW_FRZ_STATE_NO_LOAD_RULES)
        return st;
    const bool automatic = view_is_automaticview != 0;
    const uint32_t bld_flags = ctx->bld_rec->flags;
    int resume = 0;
    uint32_t session = 0;
    if (automatic) {
        if (state == VIEW_FRZ_STATE_UPDATING && (st = view_frz_get_reload_state(ctx, nullptr, &resume, nullptr)) != 0)
            return st;
        if ((st = view_frz_get_gen(ctx, &session, nullptr, nullptr, nullptr)) != 0)
            return st;
    }
    if ((bld_flags & BLD_NO_FREEZE) != 0 && resume == 0)
        return 0;
    struct timeval start{};
    if (tracing(3))
        start = rt_mono_now();

    vob_entry *vob = elem->vob;
    const tbs_oid_t parent = parent_oid(dir, name);
    view_frz_key_t key;
    if ((st = view_frz_mk_key(ctx, &vob->replica_uuid, &parent, name, &key)) != 0)
        return st;
    db_frz_wso_info_t rec{};
    bool move_to_automatic = false;
    st = view_frz_ws_get_info_by_frz_key(ctx, &key, &rec);
    if (st == 0) {
        move_to_automatic = automatic && tbs_oid_eq(&rec.load_scope_oid, &OVERRIDE_HIDDEN_LOAD_SCOPE_OID);
    } else if (st == TBS_ST_NOT_FOUND) {
        if (!automatic || (state == VIEW_FRZ_STATE_UPDATING && resume == 0))
            return 0;
        // An element hidden when its scope went may come back here, once
        // the root request has named the path it comes back under.
        if (vob->tag[0] == '\0')
            return 0;
        st = view_frz_ws_get_override_info(ctx, &vob->replica_uuid, &elem->oid, &rec);
        if (st == TBS_ST_NOT_FOUND)
            return 0;
        if (st != 0)
            return st;
        char path[LOOKUP_PATH_MAX];
        if ((st = dir_rel_pname(ctx, dir, path)) != 0)
            return st;
        if (strutl_cpy_buf(rec.dir_pname, path, sizeof rec.dir_pname) != 0 ||
            strutl_cpy_buf(rec.item_name, name, sizeof rec.item_name) != 0)
            return TBS_ST_ENAMETOOLONG;
        // Found by this key from now on.
        rec.dir_elem_oid = parent;
        move_to_automatic = true;
    } else {
        return st;
    }
    if (move_to_automatic) {
        rec.load_scope_oid = AUTOMATIC_LOAD_SCOPE_OID;
        view_frz_ws_key_t ws_key;
        if ((st = view_frz_ws_mk_key(ctx, rec.dir_pname, rec.item_name, &ws_key)) != 0 ||
            (st = view_frz_ws_set_info(ctx, &ws_key, &rec)) != 0)
            return st;
    }

    int32_t rule = rec.rule;
    if (automatic) {
        if (state == VIEW_FRZ_STATE_UPDATING) {
            // Not visited by this update yet: the spec decides afresh.
            if (rec.last_visited < session)
                return 0;
            if ((bld_flags & BLD_FROZEN) == 0)
                rule = -2;
        } else if (state == VIEW_FRZ_STATE_NEEDS_FULL_UPDATE) {
            rule = -2;
        }
    } else if (state != VIEW_FRZ_STATE_LOADED && (bld_flags & BLD_FROZEN) == 0) {
        rule = -2;
    }

    out->evaluate = 0;
    out->has_result = 1;
    out->rule = rule;
    // The name's element when the record names it (or, a link, no element).
    int32_t elem_dbid = tbs_oid_eq(&rec.elem_oid, &elem->oid) || tbs_oid_eq(&rec.elem_oid, &TBS_OID_NULL)
                            ? elem->dbid : 0,
            ver_dbid = 0;
    st = obj_dbid(vob, &rec.elem_oid, &elem_dbid);
    if (st == 0)
        st = obj_dbid(vob, &rec.ver_oid, &ver_dbid);
    if (st == TBS_ST_NOT_FOUND) {
        // The loaded object is gone from its repository.
        out->info.kind = CFS_RESULT_NOT_FOUND;
        out->missing = 1;
        return 0;
    }
    if (st != 0)
        return st;
    int rule_out = rule;
    st = cfs_frz_matched_rule_ref_info(lensd.cfs_handle, rule, vob->vobh, elem_dbid, (int)elem->mtype, ver_dbid, 0,
                                       checkedout, &rule_out, &out->info);
    if (st != 0) {
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OP_FAILED, "cfs_frz_matched_rule_ref_info",
                   tbs_strerror(st));
        return st;
    }
    out->rule = rule_out;
    if ((rec.flags & 0x2u) != 0) {
        out->info.nocheckout = 1;
        out->nocheckout = 1;
    }
    if (tracing(3))
        imsg_print(IMSG_TRACE, "frz_config_match lookup time: %10d us\n", -1, (int)lookup_usec_since(start));
    // The loaded version stands for a checkout where checkouts are frozen.
    if ((automatic || (bld_flags & BLD_FROZEN) != 0) && out->info.checked_out != 0 && elem->mtype != VOB_MTYPE_DIR_ELEM) {
        out->info.kind = CFS_RESULT_VERSION;
        out->info.ver_dbid = (uint32_t)ver_dbid;
        out->info.checked_out = 0;
        out->rule = rule;
        out->ckout_conv = 1;
    }
    if (automatic) {
        elem->load_scope_oid = rec.load_scope_oid;
        elem->last_visited = (int32_t)rec.last_visited;
    }
    return 0;
}

tbs_status_t lookup_frz_demand_fetch(view_call_ctx *ctx, cache_obj *dir, lookup_nep *nep)
{
    LOOKUP_ASSERT(view_is_automaticview);
    cache_obj *target = nep->ver;
    vob_entry *vob = target->vob;
    // Until a root request names the repository's tag (after a restart a
    // client may go on with its handles) no view-relative path is known:
    // nothing is recorded rather than a record under a wrong path.
    if (vob->tag[0] == '\0')
        return 0;
    const int as_dir = target->mtype == VOB_MTYPE_DIR_VERSION ? 1 : 0;
    view_vstat_t attrs{};
    view_name_state_t denial = 0;
    tbs_status_t st = acl_check_ext(ctx, target, 0, &attrs, &denial, ACL_CHECK_READ_ACLS, as_dir);
    if (st != 0) {
        // A denial stays with the cached name; another failure leaves it as resolved.
        if ((denial & VIEW_NAME_STATE_DENIED) != 0)
            nep->state = denial;
        if (tracing(5))
            imsg_print(IMSG_TRACE, "lookup_frz_demand_fetch0 acl_check returned st=%d\n", -1, (int)st);
        return st;
    }
    view_fhandle_t obj_fh{}, dir_fh{};
    (void)makehandle(target, 0, &obj_fh);
    // A root's record names its repository, which the root's own handle gives.
    (void)makehandle(dir->mtype == VOB_MTYPE_VOB ? target : dir, 0, &dir_fh);
    char path[LOOKUP_PATH_MAX];
    if ((st = dir_rel_pname(ctx, dir, path)) != 0)
        return st;

    const char *name = nep->name;
    const tbs_oid_t parent = parent_oid(dir, name);
    view_frz_key_t key;
    db_frz_wso_info_t info{};
    tbs_oid_t scope = AUTOMATIC_LOAD_SCOPE_OID;
    st = view_frz_mk_key(ctx, &vob->replica_uuid, &parent, name, &key);
    if (st == 0) {
        st = view_frz_ws_get_info_by_frz_key(ctx, &key, &info);
        // A record hidden with its scope comes back into "Automatic".
        if (st == 0 && !tbs_oid_eq(&info.load_scope_oid, &OVERRIDE_HIDDEN_LOAD_SCOPE_OID))
            scope = info.load_scope_oid;
        if (st == TBS_ST_NOT_FOUND)
            st = 0;
    }
    if (st != 0)
        return st;
    int loadable = 0;
    st = view_frz_ws_mk_info(ctx, view_ws_uses_slinks, &obj_fh, name, &attrs, nep->rule, &scope, nullptr, nullptr,
                             nullptr, path, 0, &loadable, &info);
    if (st == 0 && loadable != 0)
        st = lookup_frz_get_dfh_elem_oid(ctx, &dir_fh, name[0] == '\0', &info.dir_elem_oid);
    if (st != 0) {
        if (tracing(5))
            imsg_print(IMSG_TRACE, "lookup_frz_demand_fetch2 view_frz_ws_mk_info st = %d\n", -1, (int)st);
        return st;
    }
    if (loadable == 0)
        return 0;

    view_frz_state_t state = VIEW_FRZ_STATE_NO_LOAD_RULES;
    if ((st = view_frz_get_freeze_state(ctx, &state)) != 0) {
        if (tracing(5))
            imsg_print(IMSG_TRACE, "lookup_frz_demand_fetch3 view_frz_get_freeze_state st = %d\n", -1, (int)st);
        return st;
    }
    uint32_t session = 0, generation = 0;
    if ((st = view_frz_get_gen(ctx, &session, &generation, nullptr, nullptr)) != 0) {
        if (tracing(5))
            imsg_print(IMSG_TRACE, "lookup_frz_demand_fetch4 view_frz_get_gen st = %d\n", -1, (int)st);
        return st;
    }
    if (state == VIEW_FRZ_STATE_NO_LOAD_RULES &&
        (st = view_frz_set_freeze_state(ctx, VIEW_FRZ_STATE_LOADED, nullptr)) != 0)
        return st;
    const uint32_t stamp = state == VIEW_FRZ_STATE_UPDATING ? session : generation;
    info.last_visited = stamp;

    view_frz_ws_key_t ws_key;
    if ((st = view_frz_ws_mk_key(ctx, path, name, &ws_key)) != 0) {
        if (tracing(5))
            imsg_print(IMSG_TRACE, "lookup_frz_demand_fetch7 view_frz_ws_mk_key st = %d\n", -1, (int)st);
        return st;
    }
    if ((st = view_frz_ws_set_info(ctx, &ws_key, &info)) != 0) {
        if (tracing(5))
            imsg_print(IMSG_TRACE, "lookup_frz_demand_fetch8 view_frz_ws_mk_info st = %d\n", -1, (int)st);
        return st;
    }

    // A repository root brings the scope named after the repository's tag.
    if (name[0] == '\0') {
        view_frz_load_scope_info_t si;
        st = view_frz_get_load_scope(ctx, nullptr, vob->tag, nullptr, &si);
        if (st == TBS_ST_NOT_FOUND) {
            tbs_uuid_t fresh{};
            tbs_oid_t oid{};
            st = tbs_uuid_gen(&fresh);
            if (st == 0) {
                tbs_uuid_to_oid(&fresh, &oid);
                st = view_frz_mk_load_scope_info(ctx, &oid, vob->tag, stamp, 0, nullptr, &si);
                if (st != 0 && tracing(5))
                    imsg_print(IMSG_TRACE, "lookup_frz_demand_fetch10 view_frz_mk_load_scope_info st = %d\n", -1,
                               (int)st);
            }
            if (st == 0 && (st = view_frz_set_load_scope(ctx, &oid, vob->tag, nullptr, &si)) != 0 && tracing(5))
                imsg_print(IMSG_TRACE, "lookup_frz_demand_fetch11 view_frz_ws_set_load_scope_info st = %d\n", -1,
                           (int)st);
        } else if (st != 0 && tracing(5)) {
            imsg_print(IMSG_TRACE, "lookup_frz_demand_fetch9 view_frz_ws_get_load_scope_info st = %d\n", -1,
                       (int)st);
        }
        if (st != 0)
            return st;
    }
    nep->state |= VIEW_NAME_STATE_LOADED;
    target->load_scope_oid = scope;
    target->last_visited = (int32_t)generation;
    return 0;
}

tbs_status_t lookup_frz_auto_info(cache_obj *obj, tbs_oid_t *load_scope_oid, int32_t *last_visited)
{
    const bool automatic = view_is_automaticview != 0;
    if (load_scope_oid != nullptr)
        *load_scope_oid = automatic ? obj->load_scope_oid : TBS_OID_NULL;
    if (last_visited != nullptr)
        *last_visited = automatic ? obj->last_visited : 0;
    return 0;
}

tbs_status_t lookup_frz_get_dfh_elem_oid(view_call_ctx *ctx, view_fhandle_t *fh, int vob_flag, tbs_oid_t *oid)
{
    tbs_status_t st = 0;
    cache_obj *obj = locate_revalidate_fhandle(ctx, fh, &st);
    if (obj == nullptr)
        return st;
    if (vob_flag) {
        *oid = obj->vob != nullptr ? obj->vob->vob_oid : TBS_OID_NULL;
    } else {
        // Versions and branches name their element; anything else is its own.
        const cache_obj *elem = obj->otype == CACHE_VER_OBJ || obj->otype == CACHE_BRAN_OBJ ? obj->elem : obj;
        *oid = elem != nullptr ? elem->oid : obj->oid;
    }
    obj_free(obj);
    return 0;
}
