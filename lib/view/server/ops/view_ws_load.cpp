// The loader of snapshot and automatic views: one name of the workspace at
// a time, resolved through the config spec, classified against the record
// of what was loaded before and the client's copy, and its loaded-object
// record written, stamped and (in automatic views) tied to its load scope.
// Runs on the server's single request thread inside an update session.
#include <string.h>

#include "lib/ks/msg/imsg.h"
#include "lib/view/server/db/tessel_db.h"
#include "lib/view/server/db/view_kind.h"
#include "lib/view/server/lookup/lookup.h"
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/server/store/view_store.h"
#include "lib/view/server/core/view_state.h"
#include "lib/view/view_msg.h"
#include "lib/view/view_ws_xdr.h"

namespace {

// Load flags the loader itself tests.
constexpr view_ws_load_flags_t LOAD_NO_REWRITE = 0x10;     // keep a changed record
constexpr view_ws_load_flags_t LOAD_SAME_VERSION = 0x20;   // the version must not change
constexpr view_ws_load_flags_t LOAD_RULE_ONLY_OK = 0x400;  // ... except a rule-only change
// Lookup flags the loader adds.
constexpr uint32_t LOOKUP_ASKED_VERSION = 0x2000;
// Loaded-object record flags.
constexpr uint32_t WSO_DIR_READ = 0x4;
constexpr uint32_t WSO_KEPT_GEN = 0x8;
// Records listed by the checked-out directory repair at most.
constexpr uint32_t DIR_HACK_LIMIT = 128;

const char *text(const char *s) { return s != nullptr ? s : ""; }

bool is_null(const tbs_oid_t *oid) { return oid == nullptr || tbs_oid_eq(oid, &TBS_OID_NULL); }

bool is_version(uint32_t mtype) { return mtype == VOB_MTYPE_DIR_VERSION || mtype == VOB_MTYPE_DO_VERSION || mtype == VOB_MTYPE_VERSION; }

// Same loaded version: version oid and link-target version oid equal.
bool same_version(const db_frz_wso_info_t &a, const db_frz_wso_info_t &b)
{
    return tbs_oid_eq(&a.ver_oid, &b.ver_oid) && tbs_oid_eq(&a.slink_ver_oid, &b.slink_ver_oid);
}

// The element a record names: a link copy's target, else its element (its
// version when the element oid is null).
void record_element(const db_frz_wso_info_t &r, tbs_uuid_t *replica, tbs_oid_t *elem)
{
    if ((r.flags & 0x1) != 0) {
        *replica = r.slink_replica_uuid;
        *elem = tbs_oid_eq(&r.slink_elem_oid, &TBS_OID_NULL) ? r.slink_ver_oid : r.slink_elem_oid;
        return;
    }
    *replica = r.replica_uuid;
    *elem = tbs_oid_eq(&r.elem_oid, &TBS_OID_NULL) ? r.ver_oid : r.elem_oid;
}

// Whether the running update session began from "needs full update".
tbs_status_t began_from_full_update(view_call_ctx *ctx, bool *yes)
{
    *yes = false;
    if (!view_is_automaticview) {
        *yes = view_frz_get_state_before(ctx) == VIEW_FRZ_STATE_NEEDS_FULL_UPDATE;
        return 0;
    }
    // An automatic view keeps it in its generation record.
    int32_t previous = 0;
    view_db_trans trans(view_db_trans::PLAIN);
    tbs_status_t st = trans.start(0);
    if (st != 0)
        return st;
    st = trans.end(db_frz_ws_get_gen(nullptr, nullptr, &previous));
    *yes = st == 0 && previous == (int32_t)VIEW_FRZ_STATE_NEEDS_FULL_UPDATE;
    return st;
}

// One name's load, from the request to the answer.
struct load_t {
    view_call_ctx *ctx;
    const tbs_oid_t *scope_oid; // procedures 125 and 126; NULL or null: none
    view_fhandle_t *dir_fh;
    const char *dir_pname;
    const char *leaf;
    view_fhandle_t *target_dir_fh; // NULL: the object form
    const char *target_name;
    view_ws_load_flags_t load_flags;
    uint32_t load_time;
    const view_ws_wso_info_t *wso;
    const tbs_oid_t *ver_oid;
};

tbs_status_t load_one(const load_t &rq, view_ws_wso_upd_info_t *upd, view_fhandle_t *fh_out)
{
    view_call_ctx *ctx = rq.ctx;
    view_ws_trace_called("view_ws_load_one_obj_int");
    *upd = view_ws_wso_upd_info_t{};
    *fh_out = view_fhandle_t{};
    const bool automatic = view_is_automaticview != 0;
    tbs_status_t st = 0;

    // 1. An automatic view's session number and the running session's way.
    uint32_t session = 0, nesting = 0;
    int keep_gen = 0;
    if (automatic) {
        if ((st = view_frz_get_gen(ctx, &session, nullptr, nullptr, nullptr)) != 0)
            return st;
        st = view_frz_get_reload_state(ctx, &keep_gen, nullptr, &nesting);
        // Outside an update session the view loads on demand: a full load.
        if (st == TBS_ST_EINVAL)
            keep_gen = 0, nesting = 0, st = 0;
        if (st != 0)
            return st;
    }

    // 2. A version that must not change needs lookups that see changes.
    // This and the refusals below follow from what the client asked, so
    // they are errors for it, not internal errors.
    if ((rq.load_flags & LOAD_SAME_VERSION) != 0 && ctx->bld_rec != nullptr &&
        (ctx->bld_rec->flags & BLD_NO_FREEZE) != 0) {
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WSO_FROZEN_LOOKUPS);
        return TBS_ST_ERROR;
    }
    // 3.
    if ((st = view_frz_ok_to_reload(ctx)) != 0)
        return st;

    // 4. The record loaded before, if any.
    view_frz_ws_key_t key;
    if ((st = view_frz_ws_mk_key(ctx, rq.dir_pname, rq.leaf, &key)) != 0)
        return st;
    db_frz_wso_info_t old_rec{};
    st = view_frz_ws_get_info(ctx, &key, &old_rec);
    if (st != 0 && st != TBS_ST_NOT_FOUND)
        return st;
    const bool had_old = st == 0;
    const db_frz_wso_info_t *old_info = had_old ? &old_rec : nullptr;

    // 5. The name, and a link's target.
    view_fhandle_t fh{}, target_fh{};
    view_vstat_t attrs{}, target_attrs{};
    uint32_t lookup_flags = 0, target_flags = 0;
    int32_t rule = 0, target_rule = 0;
    if ((st = view_frz_load_lookup(ctx, rq.dir_fh, rq.leaf, rq.ver_oid, &fh, &attrs, &lookup_flags, &rule)) != 0)
        return st;
    const bool target = rq.target_dir_fh != nullptr;
    if (target) {
        if ((st = view_frz_load_lookup(ctx, rq.target_dir_fh, rq.target_name, nullptr, &target_fh, &target_attrs,
                                       &target_flags, &target_rule)) != 0)
            return st;
        if (attrs.mtype != VOB_MTYPE_SLINK) {
            imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WSO_SLINK_DISAGREE, text(rq.dir_pname),
                       text(rq.leaf));
            return TBS_ST_ERROR;
        }
    }

    // 6. The load scope and the new record.
    db_frz_wso_info_t new_rec{};
    int loadable = 1;
    bool eclipsed = false;
    tbs_oid_t scope = TBS_OID_NULL;
    bool build = true;
    if (automatic) {
        if (!is_null(rq.scope_oid) && !keep_gen) {
            scope = *rq.scope_oid;
        } else {
            // The directory's scope; one that cannot be revalidated has none.
            tbs_status_t ignored = 0;
            obj_held dir(locate_revalidate_fhandle(ctx, rq.dir_fh, &ignored));
            if (dir)
                scope = dir->load_scope_oid;
            if (is_null(&scope))
                scope = AUTOMATIC_LOAD_SCOPE_OID;
            if (had_old && tbs_oid_eq(&scope, &AUTOMATIC_LOAD_SCOPE_OID))
                scope = old_rec.load_scope_oid;
        }
        const bool automatic_scope = tbs_oid_eq(&scope, &AUTOMATIC_LOAD_SCOPE_OID);
        if (!keep_gen && automatic_scope && had_old && !tbs_oid_eq(&old_rec.load_scope_oid, &scope)) {
            // Loaded under another scope: the automatic scope does not take it.
            new_rec = old_rec;
            eclipsed = true;
            build = false;
        } else if (had_old && old_rec.last_visited >= session && nesting <= 1) {
            new_rec = old_rec;
            new_rec.load_scope_oid = scope;
            build = false;
        }
    }
    if (build) {
        const bool t = target;
        st = view_frz_ws_mk_info(ctx, view_ws_uses_slinks, &fh, rq.leaf, &attrs, rule, automatic ? &scope : nullptr,
                                 t ? rq.target_dir_fh : nullptr, t ? &target_fh : nullptr,
                                 t ? &target_attrs : nullptr, rq.dir_pname, 0, &loadable, &new_rec);
        // The record names its directory by element, a root by its repository.
        if (st == 0 && loadable)
            st = lookup_frz_get_dfh_elem_oid(ctx, rq.dir_fh, *text(rq.leaf) == '\0', &new_rec.dir_elem_oid);
        if (st != 0)
            return st;
    }

    // 7. Classify the object, or a link loaded as a copy by its target.
    const bool as_copy = target && !view_ws_uses_slinks;
    view_fhandle_t classified_fh = as_copy ? target_fh : fh;
    view_ws_eval_args_t args{};
    args.old_info = old_info;
    args.new_info = &new_rec;
    args.wso = rq.wso;
    args.load_flags = rq.load_flags;
    args.lookup_flags = lookup_flags;
    args.load_time = rq.load_time;
    args.fh = &classified_fh;
    args.attrs = as_copy ? &target_attrs : &attrs;
    args.link_target_given = target ? 1 : 0;
    args.want_fh = 1;
    if ((st = view_ws_eval_wso(ctx, &args, upd)) != 0)
        return st;
    if (eclipsed) {
        upd->flags |= VIEW_WS_WSO_UPD_AUTOMATIC_ECLIPSED;
        return 0;
    }

    // 8. The answer's handle; what may not be loaded is not recorded.
    *fh_out = classified_fh;
    if (attrs.mtype == VOB_MTYPE_SLINK)
        upd->flags |= VIEW_WS_WSO_UPD_ISA_VOB_SLINK;
    if (upd->name_state == VIEW_WS_NAME_STATE_DISALLOWED_OBJ ||
        (upd->flags & VIEW_WS_WSO_UPD_NEED_SLINK_RESOLVE) != 0)
        return 0;
    obj_held obj;
    if (automatic) {
        obj.reset(locate_revalidate_fhandle(ctx, fh_out, &st));
        if (!obj)
            return st;
    }

    // 9. What the new record carries over from the old one.
    if (loadable) {
        if (!had_old) {
            new_rec.last_modified_gn = 0;
            if (automatic && keep_gen)
                new_rec.flags |= WSO_KEPT_GEN;
        } else {
            new_rec.last_modified_gn = old_rec.last_modified_gn;
            if (automatic && !keep_gen) {
                if ((old_rec.flags & WSO_KEPT_GEN) != 0 && same_version(old_rec, new_rec))
                    upd->flags |= VIEW_WS_WSO_UPD_SURGICAL_UPDATED;
                new_rec.flags &= ~WSO_KEPT_GEN;
            } else if (automatic) {
                new_rec.flags |= WSO_KEPT_GEN;
            }
            if ((old_rec.flags & WSO_DIR_READ) != 0 &&
                tbs_oid_eq(&new_rec.load_scope_oid, &AUTOMATIC_LOAD_SCOPE_OID)) {
                new_rec.flags |= WSO_DIR_READ;
                upd->flags |= VIEW_WS_WSO_UPD_DIRECTORY_READDIRED;
            }
        }
    }

    // 10. Store a changed record.
    const db_frz_wso_info_t *new_info = loadable ? &new_rec : nullptr;
    const bool checked_out = (upd->flags & VIEW_WS_WSO_UPD_CHECKEDOUT) != 0 &&
                             (upd->flags & VIEW_WS_WSO_UPD_CHECKOUT_IGNORED) == 0;
    bool may_store = (rq.load_flags & LOAD_NO_REWRITE) == 0;
    if (!may_store && (rq.load_flags & LOAD_RULE_ONLY_OK) != 0 && loadable)
        may_store = view_frz_ws_is_rule_only_change(ctx, old_info, &new_rec) != 0;
    bool stored = false;
    if (may_store && !view_frz_ws_is_eq_info(ctx, old_info, new_info) && !checked_out) {
        if ((rq.load_flags & LOAD_SAME_VERSION) != 0 && had_old &&
            (!loadable || !same_version(old_rec, new_rec))) {
            imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WSO_NVER_CHANGED);
            return TBS_ST_ERROR;
        }
        view_frz_invalidate_name(ctx, rq.dir_fh, rq.leaf);
        if (target)
            view_frz_invalidate_name(ctx, rq.target_dir_fh, rq.target_name);
        if ((st = view_frz_ws_set_info(ctx, &key, new_info)) != 0)
            return st;
        stored = true;
        if (automatic) {
            if (loadable)
                obj->load_scope_oid = new_rec.load_scope_oid;
            const bool kept = upd->name_state == VIEW_WS_NAME_STATE_SAME_VERSION ||
                              upd->name_state == VIEW_WS_NAME_STATE_VER_MODIFIED;
            upd->generation = !loadable || kept ? old_rec.last_modified_gn : session;
        }
    }

    // 11. Nothing stored: the old record answers for the generation.
    if (!stored && automatic) {
        if (!had_old)
            return TBS_ST_LENSD_ERROR;
        upd->generation = old_rec.last_modified_gn;
    }

    // 12. A checked-out directory's other records are reloaded by rule.
    if (checked_out && (rq.load_flags & LOAD_NO_REWRITE) == 0 && had_old && old_rec.rule != -2 &&
        old_rec.rule != 0 && (st = view_frz_checkedout_dir_hack(ctx, &old_rec)) != 0)
        return st;

    // 13. Stamp the record visited by this session.
    const bool exists = stored ? loadable != 0 : had_old;
    if (!exists)
        return 0;
    if ((st = view_frz_ws_visited_wso(ctx, &key, &new_rec, automatic && stored, keep_gen)) != 0)
        return st;
    if (automatic) {
        obj->last_visited = (int32_t)session;
        if (is_null(&obj->load_scope_oid)) {
            obj.reset();
            const db_frz_wso_info_t &by = had_old ? old_rec : new_rec;
            if ((st = view_invalidate(ctx, 3, &by.replica_uuid, &by.ver_oid, nullptr)) != 0)
                return st;
        }
    }
    return 0;
}

// A load in a build session that evaluates the spec afresh (flag 0x2
// without 0x4) would otherwise take a loaded-view answer that a lookup
// outside the session cached as valid for every session, and so never see
// a version the spec newly selects: such an entry is dropped first.
void drop_loaded_answer(view_call_ctx *ctx, cache_obj *dir, const char *name)
{
    const uint32_t flags = ctx->bld_rec != nullptr ? ctx->bld_rec->flags : 0;
    if ((flags & BLD_NO_FREEZE) == 0 || (flags & BLD_FROZEN) != 0)
        return;
    lookup_nep *nep = lookup_cached_nep(ctx, dir, name, 0);
    if (nep == nullptr)
        return;
    const bool loaded = (nep->state & VIEW_NAME_STATE_LOADED) != 0;
    lookup_nep_free(nep);
    if (loaded)
        lookup_nep_flush_name(ctx, dir, name);
}

// The failure of resolving a name for loading, told unless it is one a
// load meets in the ordinary course.
tbs_status_t lookup_failed(const char *op, view_fhandle_t *dir_fh, const char *leaf, const tbs_oid_t *ver_oid,
                           tbs_status_t st)
{
    if (st == TBS_ST_NO_VERSION_SELECTED || st == TBS_ST_ENOENT || st == TBS_ST_EACCES)
        return st;
    view_op_failed(op, st);
    char oid_text[TBS_UUID_STR_LEN] = "";
    if (!is_null(ver_oid))
        (void)tbs_oid_to_str(ver_oid, oid_text);
    imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WSO_LOOKUP_FOR_UPDATE, view_fh2str(dir_fh), text(leaf),
               oid_text, tbs_strerror(st));
    return st;
}

} // namespace

tbs_status_t view_frz_load_lookup(view_call_ctx *ctx, view_fhandle_t *dir_fh, const char *leaf,
                                  const tbs_oid_t *ver_oid, view_fhandle_t *fh, view_vstat_t *attrs,
                                  uint32_t *lookup_flags, int32_t *rule)
{
    *lookup_flags = 0;
    *rule = 0;
    tbs_status_t st = 0;
    int elem_side = 0;
    obj_held dir(locate_validate_fhandle(ctx, dir_fh, &elem_side, &st));
    if (!dir)
        return lookup_failed("lookup_validate_fhandle", dir_fh, leaf, ver_oid, st);
    const char *name = *text(leaf) != '\0' ? leaf : ".";
    if ((dir_fh->flags & VIEW_FH_ELEM_SIDE) != 0) {
        // Inside an element: by the plain lookup, no rule.
        uint32_t consumed = 0;
        int cacheable = 0;
        view_name_state_t denial = 0;
        tbs_timeval_t lvut{};
        dir.reset();
        st = view_lookup(ctx, dir_fh, name, VIEW_LOOKUP_MODE_CM, nullptr, fh, attrs, &consumed, &cacheable, &denial,
                         &lvut);
        if (st != 0)
            return lookup_failed("view_lookup", dir_fh, leaf, ver_oid, st);
    } else {
        drop_loaded_answer(ctx, dir.get(), name);
        view_name_state_t state = 0;
        st = lookup_ext(ctx, dir.get(), name, fh, attrs, &state, rule, nullptr, nullptr, 0, nullptr, nullptr);
        dir.reset();
        if (st != 0)
            return lookup_failed("lookup_ext", dir_fh, leaf, ver_oid, st);
        *lookup_flags = state;
    }
    int obj_side = 0;
    obj_held obj(locate_validate_fhandle(ctx, fh, &obj_side, &st));
    if (!obj)
        return lookup_failed("lookup_validate_fhandle", dir_fh, leaf, ver_oid, st);
    view_vstat_t checked{};
    if ((st = acl_check(ctx, obj.get(), obj_side, &checked, ACL_CHECK_READ_ACLS, 0)) != 0)
        return lookup_failed("acl_check", dir_fh, leaf, ver_oid, st);

    // The client asked for another version of this one's element.
    if (!is_version(attrs->mtype) || is_null(ver_oid) || tbs_oid_eq(ver_oid, &attrs->obj_oid))
        return 0;
    vob_entry *vob = vob_find(&fh->vob_uuid, &st);
    if (vob == nullptr)
        return lookup_failed("vob_find", dir_fh, leaf, ver_oid, st);
    obj.reset(locate_oid(vob, ver_oid, 1, &st));
    if (!obj)
        return lookup_failed("locate_oid", dir_fh, leaf, ver_oid, st);
    view_vstat_t asked{};
    if ((st = fstat_vstat(obj.get(), 0, &asked)) != 0)
        return lookup_failed("fstat_vstat", dir_fh, leaf, ver_oid, st);
    (void)makehandle(obj.get(), 0, fh);
    *attrs = asked;
    *rule = 0;
    *lookup_flags = LOOKUP_ASKED_VERSION;
    return 0;
}

void view_frz_invalidate_name(view_call_ctx *ctx, view_fhandle_t *dir_fh, const char *leaf)
{
    tbs_status_t st = 0;
    int elem_side = 0;
    obj_held dir(locate_validate_fhandle(ctx, dir_fh, &elem_side, &st));
    // A directory that no longer resolves has nothing cached under it.
    if (!dir)
        return;
    if (*text(leaf) == '\0') {
        // A load root: the repository's root entry.
        lookup_invalidate_root_nsdir(dir.get());
        return;
    }
    // Every version of the directory's element may have the name cached.
    cache_obj *elem = dir->otype == CACHE_VER_OBJ ? dir->elem : nullptr;
    if (elem != nullptr && dir->vob != nullptr)
        lookup_invalidate_oid(ctx, dir->vob, &elem->oid, leaf);
    else
        lookup_invalidate(ctx, dir.get(), leaf);
}

tbs_status_t view_frz_checkedout_dir_hack(view_call_ctx *ctx, const db_frz_wso_info_t *old_info)
{
    bool full = false;
    tbs_status_t st = began_from_full_update(ctx, &full);
    if (st == 0 && full) {
        tbs_uuid_t replica{};
        tbs_oid_t elem{};
        record_element(*old_info, &replica, &elem);
        char **paths = nullptr;
        uint32_t count = 0;
        st = view_frz_ws_get_obj_scopes(ctx, &replica, &elem, DIR_HACK_LIMIT, &paths, &count);
        for (uint32_t i = 0; st == 0 && i < count; ++i) {
            // Listed as "/" + view-relative pathname.
            const char *p = paths[i][0] == '/' ? paths[i] + 1 : paths[i];
            view_frz_ws_key_t key;
            db_frz_wso_info_t rec{};
            st = view_frz_ws_mk_key_pname(ctx, p, &key);
            if (st == 0)
                st = view_frz_ws_get_info(ctx, &key, &rec);
            if (st == 0 && rec.rule != -2 && rec.rule != 0) {
                rec.rule = 0;
                st = view_frz_ws_set_info(ctx, &key, &rec);
            }
        }
        view_frz_ws_free_scopes(paths, count);
    }
    if (st != 0) {
        view_op_failed("view_frz_checkedout_dir_hack", st);
        view_op_failed("view_ws_checkedout_dir_hack", st);
    }
    return st;
}

tbs_status_t view_ws_load_one_object(view_call_ctx *ctx, const tbs_oid_t *scope_oid, view_fhandle_t *dir_fh,
                                     const char *dir_pname, const char *leaf, view_ws_load_flags_t load_flags,
                                     uint32_t load_time, const view_ws_wso_info_t *wso, const tbs_oid_t *ver_oid,
                                     view_ws_wso_upd_info_t *upd, view_fhandle_t *fh)
{
    const load_t rq{ctx, scope_oid, dir_fh, dir_pname, leaf, nullptr, nullptr, load_flags, load_time, wso, ver_oid};
    return load_one(rq, upd, fh);
}

tbs_status_t view_ws_load_one_slink(view_call_ctx *ctx, const tbs_oid_t *scope_oid, view_fhandle_t *dir_fh,
                                    const char *dir_pname, const char *leaf, view_fhandle_t *target_dir_fh,
                                    const char *target_name, view_ws_load_flags_t load_flags, uint32_t load_time,
                                    const view_ws_wso_info_t *wso, const tbs_oid_t *ver_oid,
                                    view_ws_wso_upd_info_t *upd, view_fhandle_t *fh)
{
    const load_t rq{ctx,           scope_oid,   dir_fh,     dir_pname, leaf, target_dir_fh,
                    target_name,   load_flags,  load_time,  wso,       ver_oid};
    return load_one(rq, upd, fh);
}
