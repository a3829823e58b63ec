// Operations on one object's identity and data outside the namespace
// family: a view-private object's new oid or meta type, the container a
// client reads an object's data from (a version's cleartext built on
// demand), a symbolic link's text, and a client's word that something the
// view caches changed behind its back.
#include <stdarg.h>
#include <string.h>

#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/pfm.h"
#include "lib/tbs/tbs_product.h"
#include "lib/view/server/lookup/lookup.h"
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/server/store/view_store.h"
#include "lib/view/server/core/view_state.h"
#include "lib/view/view_msg.h"
#include "lib/vob/vob_client.h"
#include "lib/vob/vob_cltxt.h"

namespace {

constexpr const char *SRC = "lib/view/server/view_ident";

using held = obj_held;

bool tracing(int level) { return IMSG_TRACING("view", level); }

void trace(const char *format, ...) __attribute__((format(printf, 1, 2)));
void trace(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    imsg_print_rawv(IMSG_TRACE, "view", format, -1, args);
    va_end(args);
}

// Meta types of the view's own objects.
bool view_private_mtype(uint32_t m) { return m == VOB_MTYPE_VIEW_PRIVATE || m == VOB_MTYPE_VIEW_DO || m == VOB_MTYPE_VIEW_SHARED_DO || m == VOB_MTYPE_VIEW_BUILT || m == VOB_MTYPE_VIEW_UNSHAREABLE_DO; }
// Meta types a view-private object may be changed to.
bool settable_mtype(uint32_t m) { return m == VOB_MTYPE_VIEW_PRIVATE || m == VOB_MTYPE_VIEW_DO || m == VOB_MTYPE_VIEW_BUILT || m == VOB_MTYPE_VIEW_UNSHAREABLE_DO; }
// Meta types no object of the view or a repository has.
bool impossible_mtype(uint32_t m) { return m == VOB_MTYPE_NONE || m == VOB_MTYPE_TREE_ELEM || m >= 45; }
// Versions whose data is read through a cleartext.
bool cltxt_mtype(int m) { return m == VOB_MTYPE_DIR_VERSION || m == VOB_MTYPE_DO_VERSION || m == VOB_MTYPE_VERSION; }

constexpr uint32_t MODE_FLAG = VIEW_SATTR_MODE_TOP;

// The object of a handle for a change of identity or kind: 0 with *obj and
// its attributes in *attrs, or the refusal.
tbs_status_t locate_for_change(view_call_ctx *ctx, view_fhandle_t *fh, held *obj, view_vstat_t *attrs)
{
    int elem_side = 0;
    tbs_status_t st = 0;
    obj->reset(locate_validate_fhandle(ctx, fh, &elem_side, &st));
    if (!*obj)
        return st;
    if ((st = acl_rpc_level_allowed(ctx, obj_2vob(obj->get()))) != 0)
        return st;
    if (elem_side)
        return TBS_ST_EROFS;
    return acl_check(ctx, obj->get(), 0, attrs, ACL_CHECK_WRITE, 0);
}

// The object of a handle whose data or text a caller reads: 0 with *obj,
// or the refusal (READ on the object or its element side).
tbs_status_t locate_for_read(view_call_ctx *ctx, view_fhandle_t *fh, held *obj)
{
    int elem_side = 0;
    tbs_status_t st = 0;
    obj->reset(locate_validate_fhandle(ctx, fh, &elem_side, &st));
    if (!*obj)
        return st;
    view_vstat_t attrs{};
    return acl_check(ctx, obj->get(), elem_side, &attrs, ACL_CHECK_READ, 0);
}

// The repository identity cltxt answers for.
struct repo_obj_t {
    int32_t dbid = 0;
    int mtype = 0;
    vob_dbid_t elem = 0;
};

// The element dbid a repository call names with an object: 0 for an
// element itself (and anything that has none).
vob_dbid_t elem_dbid_of(const cache_obj *obj)
{
    if ((obj->otype == CACHE_VER_OBJ || obj->otype == CACHE_BRAN_OBJ) && obj->elem != nullptr && obj->elem != obj)
        return (vob_dbid_t)obj->elem->dbid;
    return 0;
}

// Asks the repository for a winked-in derived object by its oid: 0,
// TBS_ST_NOT_FOUND unreported, or the reported failure.
tbs_status_t ask_do_by_oid(vob_entry *vob, const tbs_oid_t *oid, repo_obj_t *out)
{
    if (vob->vobh == nullptr)
        return TBS_ST_VOB_ERROR;
    vob_dbid_t dbid = 0;
    tbs_fstat_db_t fs{};
    int checked_out = 0;
    const tbs_status_t st = vob_obj_get_view_info_by_oid(vob->vobh, oid, 0, vob->view_dbid, lensd.text_mode, &dbid,
                                                         &out->mtype, &out->elem, &fs, &checked_out);
    if (st == 0)
        return vob_reply_dbid(vob, 72, "dbid", dbid, &out->dbid);
    return st == TBS_ST_NOT_FOUND ? st : vob_print_error_oid(vob, "vob_obj_get_view_info_by_oid", oid, st);
}

// The longest container pathname a reply carries (the stubs' limit).
constexpr int CLTXT_PATH_MAX = 1024;

// The repository's container path of an object into path (size bytes).
tbs_status_t repo_data_path(vob_entry *vob, const repo_obj_t &r, const tbs_oid_t *oid, int construct, int tmode,
                            int size, char *path, int *constructed)
{
    if (vob->vobh == nullptr)
        return TBS_ST_VOB_ERROR;
    const char *op = nullptr;
    tbs_status_t st = 0;
    *constructed = 0;
    if (cltxt_mtype(r.mtype) && construct) {
        op = "vob_ver_construct_cltxt";
        st = vob_ver_construct_cltxt(vob->vobh, (vob_dbid_t)r.dbid, oid, r.elem, &lensd.view_whole_creds, tmode, size,
                                     path);
        if (st == 0)
            *constructed = 1;
    } else if (cltxt_mtype(r.mtype)) {
        op = "vob_ver_construct_cltxt_pname";
        st = vob_ver_construct_cltxt_pname(vob->vobh, (vob_dbid_t)r.dbid, oid, r.elem, tmode, size, path,
                                           constructed);
    } else {
        op = "vob_obj_get_data_pname";
        st = vob_obj_get_data_pname(vob->vobh, (vob_dbid_t)r.dbid, oid, r.elem, 1, size, path);
    }
    if (st == 0) {
        // The reply's text is outside data: it must fit what the caller gave.
        if (memchr(path, '\0', (size_t)size) == nullptr) {
            path[0] = '\0';
            return TBS_ST_ENAMETOOLONG;
        }
        return 0;
    }
    path[0] = '\0';
    return st == TBS_ST_NOT_FOUND ? st : vob_print_error_dbid(vob, op, r.dbid, st);
}

// Display name of a replica for the invalidation traces.
const char *replica_text(vob_entry *vob, const tbs_uuid_t *replica_uuid, char *buf)
{
    if (vob != nullptr && vob->name != nullptr)
        return vob->name;
    return tbs_uuid_to_str(replica_uuid, buf);
}

} // namespace

tbs_status_t view_change_oid(view_call_ctx *ctx, view_fhandle_t *fh, int mode, view_vstat_t *vstat)
{
    if (lensd.view_readonly)
        return TBS_ST_EROFS;
    held obj;
    view_vstat_t old{};
    tbs_status_t st = locate_for_change(ctx, fh, &obj, &old);
    if (st != 0)
        return st;
    if (!obj_isa_view_obj(obj.get()) || !view_private_mtype(obj_2mtype(obj.get())))
        return TBS_ST_EROFS;
    const bool flag_set = (old.fstat.mode & MODE_FLAG) != 0;
    view_set_attr_t change{};
    switch (mode) {
    case 0:
        break;
    case 1:
        if (!flag_set)
            change.mask = MODE_FLAG, change.mode = MODE_FLAG;
        break;
    case 2:
        if (flag_set)
            change.mask = MODE_FLAG, change.mode = 0;
        break;
    default:
        return TBS_ST_EINVAL;
    }
    vob_entry *vob = obj_2vob(obj.get());
    tbs_oid_t new_oid{};
    if ((st = view_gen_oid(vob, &new_oid)) != 0)
        return st;
    {
        pfm_inhibited hold;
        if (change.mask != 0)
            st = view_db_setattr(obj.get(), &change);
        if (st == 0) {
            st = view_db_choid(ctx, obj.release(), &new_oid);
            // The two steps are two transactions: a refused oid takes the flag
            // back, so that a failure leaves the object as it was.
            if (st != 0 && change.mask != 0) {
                tbs_status_t ust = 0;
                held back(locate_fhandle(vob, fh, &ust));
                view_set_attr_t undo{};
                undo.mask = MODE_FLAG;
                undo.mode = old.fstat.mode & MODE_FLAG;
                if (back)
                    (void)view_db_setattr(back.get(), &undo); // best effort: the first failure is the answer
            }
        }
    }
    if (st != 0)
        return st;
    view_events_log(vob, &old.obj_oid, &old.elem_oid, old.mtype, VIEW_EVENT_OID_CHANGED);
    obj.reset(locate_fhandle(vob, fh, &st));
    if (!obj)
        return st;
    return fstat_vstat(obj.get(), 0, vstat);
}

tbs_status_t view_change_mtype(view_call_ctx *ctx, view_fhandle_t *fh, int mtype, view_vstat_t *vstat)
{
    if (mtype < 0 || !settable_mtype((uint32_t)mtype))
        return TBS_ST_EINVAL;
    if (lensd.view_readonly)
        return TBS_ST_EROFS;
    held obj;
    view_vstat_t old{};
    tbs_status_t st = locate_for_change(ctx, fh, &obj, &old);
    if (st != 0)
        return st;
    const uint32_t cur = obj_2mtype(obj.get());
    if (cur == 22)
        return TBS_ST_EINVAL;
    if (impossible_mtype(cur)) {
        tbs_log_int_error("view", &_view_view_msg_table, VIEW_MSG_UNEXPECTED_MTYPE, SRC, __LINE__, nullptr,
                          (long)cur, obj_2str(obj.get()));
        return TBS_ST_LENSD_ERROR;
    }
    if (!settable_mtype(cur) || !obj_isa_view_obj(obj.get()))
        return TBS_ST_EROFS;
    {
        pfm_inhibited hold;
        st = view_db_set_mtype(obj.get(), mtype);
    }
    if (st != 0 || vstat == nullptr)
        return st;
    view_events_log(obj_2vob(obj.get()), &old.obj_oid, &old.elem_oid, old.mtype, VIEW_EVENT_CHANGED);
    return fstat_vstat(obj.get(), 0, vstat);
}

tbs_status_t view_get_cltxt(view_call_ctx *ctx, view_fhandle_t *fh, int size, int construct, int tmode,
                            uint32_t *length, char *path, int *in_repository, int *constructed)
{
    *length = 0;
    *in_repository = 0;
    *constructed = 0;
    if (size < 0)
        return TBS_ST_EINVAL;
    path[0] = '\0';
    held obj;
    tbs_status_t st = locate_for_read(ctx, fh, &obj);
    if (st != 0)
        return st;
    vob_entry *vob = obj_2vob(obj.get());
    const bool winked_do = obj_isa_view_obj(obj.get()) && obj_2mtype(obj.get()) == VOB_MTYPE_VIEW_SHARED_DO;
    repo_obj_t r;
    // The pathname is made in a buffer of the longest a reply carries, then
    // held against the caller's limit: a limit too small for it is the
    // caller's (TBS_ST_ENAMETOOLONG), no buffer of ours too small.
    char whole[CLTXT_PATH_MAX + 1];
    whole[0] = '\0';
    st = [&]() -> tbs_status_t {
        if (obj_isa_view_obj(obj.get())) {
            const tbs_status_t vst = view_db_cltxt_name(obj.get(), (int)sizeof whole, whole);
            if (vst != 0 || whole[0] != '\0')
                return vst;
            if (!winked_do)
                return TBS_ST_CLEARTEXT_FAILED;
            const tbs_status_t ast = ask_do_by_oid(vob, obj_2oid(obj.get()), &r);
            if (ast != 0)
                return ast;
        } else {
            r.dbid = obj_2dbid(obj.get());
            r.mtype = (int)obj_2mtype(obj.get());
            r.elem = elem_dbid_of(obj.get());
        }
        const tbs_status_t rst =
            repo_data_path(vob, r, obj_2oid(obj.get()), construct, tmode, (int)sizeof whole, whole, constructed);
        if (rst == 0)
            *in_repository = 1;
        return rst;
    }();
    if (st == 0 && strlen(whole) > (size_t)size)
        st = TBS_ST_ENAMETOOLONG;
    if (st == 0) {
        memcpy(path, whole, strlen(whole) + 1);
        *length = (uint32_t)strlen(path);
    } else if (st == TBS_ST_NOT_FOUND && winked_do) {
        // The repository forgot the derived object: so does the view.
        imsg_print(IMSG_WARNING, &_view_view_msg_table, VIEW_MSG_VOB_STALE_FLUSHING, obj_2str(obj.get()));
        (void)view_db_delete(obj.release()); // the answer is ESTALE either way
        st = TBS_ST_ESTALE;
    }
    if (tracing(5))
        trace("view_cltxt on ver_dbid %d elem_dbid %d rtn_text %s returning %d\n", (int)r.dbid, (int)r.elem, whole,
              (int)st);
    return st;
}

tbs_status_t view_readlink(view_call_ctx *ctx, view_fhandle_t *fh, int size, uint32_t *length, char *text)
{
    *length = 0;
    if (size < 0)
        return TBS_ST_EINVAL;
    text[0] = '\0';
    held obj;
    tbs_status_t st = locate_for_read(ctx, fh, &obj);
    if (st != 0)
        return st;
    if (obj_isa_view_obj(obj.get())) {
        st = view_db_readlink(obj.get(), size + 1, text);
    } else {
        vob_entry *vob = obj_2vob(obj.get());
        const int32_t dbid = obj_2dbid(obj.get());
        st = vob->vobh == nullptr ? TBS_ST_VOB_ERROR : vob_slink_get_text(vob->vobh, (vob_dbid_t)dbid, size + 1, text);
        if (st == 0 && memchr(text, '\0', (size_t)size + 1) == nullptr)
            st = TBS_ST_ENAMETOOLONG;
        if (st != 0)
            st = vob_print_error_dbid(vob, "vob_slink_get_text", dbid, st);
    }
    if (st != 0) {
        text[0] = '\0';
        return st;
    }
    *length = (uint32_t)strlen(text);
    return 0;
}

tbs_status_t view_invalidate(view_call_ctx *ctx, int kind, const tbs_uuid_t *replica_uuid, const tbs_oid_t *oid,
                             const char *name)
{
    if (kind < 1 || kind > 6)
        return TBS_ST_EINVAL;
    if (name == nullptr)
        name = "";
    vob_entry *vob = kind >= 2 ? vob_find_cached(replica_uuid) : nullptr;
    if (tracing(1)) {
        char ubuf[TBS_UUID_STR_LEN], obuf[TBS_UUID_STR_LEN];
        const char *vname = kind >= 2 ? replica_text(vob, replica_uuid, ubuf) : "";
        const char *otext = kind >= 3 ? tbs_oid_to_str(oid, obuf) : "";
        switch (kind) {
        case 1: trace("view_invalidate view\n"); break;
        case 2: trace("view_invalidate vob '%s'\n", vname); break;
        case 3: trace("view_invalidate vob '%s' object '%s'\n", vname, otext); break;
        case 4: trace("view_invalidate vob '%s' dir '%s' leaf '%s'\n", vname, otext, name); break;
        case 5: trace("view_invalidate vob '%s' rolemap '%s'\n", vname, otext); break;
        case 6: trace("view_invalidate vob '%s' policy '%s'\n", vname, otext); break;
        }
    }
    switch (kind) {
    case 1:
        cache_flush();
        break;
    case 2:
        vob_flush_vob_uuid(replica_uuid);
        break;
    case 3:
        if (vob != nullptr) {
            vob_revalidate(vob);
            locate_invalidate_oid(vob, oid);
            lookup_invalidate_not_found(vob);
            view_events_log(vob, oid, nullptr, 0, VIEW_EVENT_INVALIDATED);
        }
        break;
    case 4:
        if (vob != nullptr) {
            vob_revalidate(vob);
            lookup_invalidate_oid(ctx, vob, oid, name);
        }
        break;
    case 5:
        if (vob != nullptr) {
            acl_cache_invalidate_entry(vob, oid);
            acl_cache_vob_access_invalidate_entry(vob);
        }
        break;
    case 6:
        if (vob != nullptr) {
            acl_cache_flush_policy(vob, oid);
            acl_cache_vob_access_invalidate_entry(vob);
        }
        break;
    }
    return 0;
}
