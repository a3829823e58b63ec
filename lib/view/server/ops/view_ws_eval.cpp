// The snapshot loader's classification of one object: what the client does
// with its copy (the update answer), how the new loaded-object record is
// adjusted, and which text the client fetches; and the check whether a
// client's copy differs from what was loaded (also procedure 85).
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/pfm.h"
#include "lib/platform/rgy.h"
#include "lib/tbs/tbs_product.h"
#include "lib/view/server/db/tessel_db.h"
#include "lib/view/server/db/view_kind.h"
#include "lib/view/server/lookup/lookup.h"
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/server/store/view_store.h"
#include "lib/view/server/core/view_state.h"
#include "lib/view/view_msg.h"
#include "lib/vob/vob_client.h"

namespace {

// Record file types (db_frz_wso_info_t::ftype): the client-copy types they
// stand for.
constexpr int32_t FTYPE_FILE = TBS_FTYPE_REG;
constexpr int32_t FTYPE_DIR = TBS_FTYPE_DIR;
constexpr int32_t FTYPE_SLINK = TBS_FTYPE_LNK;
static_assert(FTYPE_FILE == 1 && FTYPE_DIR == 2 && FTYPE_SLINK == 5, "record file types are the copy's types");

// Record flags.
constexpr uint32_t REC_LINK_COPY = 0x1;    // a link loaded as a copy of its target
constexpr uint32_t REC_NOCHECKOUT_MOD = 0x2; // the copy was modified without a checkout

// Load flags.
constexpr view_ws_load_flags_t LOAD_VERSIONS = 0x2;
constexpr view_ws_load_flags_t LOAD_KEEP_MODIFIED = 0x40 | 0x80 | 0x100;
constexpr view_ws_load_flags_t LOAD_BVZ_NAME_ONLY_OFF = 0x200;
constexpr view_ws_load_flags_t LOAD_NAME_ONLY = 0x800;
constexpr view_ws_load_flags_t LOAD_SAME_NAME_ONLY = 0x1000;
constexpr view_ws_load_flags_t LOAD_SLINK_RESOLVED = 0x4000;

// Lookup flags.
constexpr uint32_t LK_CHECKEDOUT = 0x20;
constexpr uint32_t LK_CHECKOUT_IGNORED = 0x10000;

// Modified-check flags.
constexpr view_ws_is_mod_wso_flags_t MOD_CHECKEDOUT = 0x1;
constexpr view_ws_is_mod_wso_flags_t MOD_SIZE = 0x2;
constexpr view_ws_is_mod_wso_flags_t MOD_TIME = 0x4;
constexpr view_ws_is_mod_wso_flags_t MOD_TYPE = 0x8;
constexpr view_ws_is_mod_wso_flags_t MOD_CKSUM = 0x10;
constexpr view_ws_is_mod_wso_flags_t MOD_ANSWERED = 0x20;
constexpr view_ws_is_mod_wso_flags_t MOD_NO_RECORD = 0x40;

// Room for a container path or a link text, with its NUL.
constexpr int TEXT_SIZE = (int)VIEW_WS_UPD_TEXT_SIZE;

bool is_version_mtype(uint32_t mtype) { return mtype == VOB_MTYPE_DIR_VERSION || mtype == VOB_MTYPE_DO_VERSION || mtype == VOB_MTYPE_VERSION; }
bool is_file_mtype(uint32_t mtype) { return mtype == VOB_MTYPE_DO_VERSION || mtype == VOB_MTYPE_VERSION; }

// The identity a record names the client's copy by: a link loaded as a
// copy by its target.
void record_identity(const db_frz_wso_info_t *rec, tbs_uuid_t *replica, tbs_oid_t *ver)
{
    if ((rec->flags & REC_LINK_COPY) != 0) {
        *replica = rec->slink_replica_uuid;
        *ver = rec->slink_ver_oid;
    } else {
        *replica = rec->replica_uuid;
        *ver = rec->ver_oid;
    }
}

// The checksum test: R without checksum or equal checksums: not modified;
// F without checksum: checksum needed; else modified with MOD_CKSUM.
void cksum_test(const db_frz_wso_info_t *rec, const view_ws_wso_info_t *wso, int *modified, int *cksum_needed,
                view_ws_is_mod_wso_flags_t *flags)
{
    if (rec->attr == 0 || rec->attr == wso->cksum)
        return;
    if (wso->cksum == 0) {
        *cksum_needed = 1;
        return;
    }
    *flags |= MOD_CKSUM;
    *modified = 1;
}

// Whether the record's element is checked out, repository and element
// located as the lookup engine does: *checked_out, or *unknown_vob 1 when
// the view does not know the repository (TBS_ST_VOB_UNKNOWN).
// TBS_ST_NOT_FOUND of the object leaves both 0; other failures are reported
// and returned.
tbs_status_t element_checked_out(const db_frz_wso_info_t *rec, int *checked_out, int *unknown_vob)
{
    *checked_out = 0;
    *unknown_vob = 0;
    const bool link_copy = (rec->flags & REC_LINK_COPY) != 0;
    const tbs_uuid_t *replica = link_copy ? &rec->slink_replica_uuid : &rec->replica_uuid;
    const tbs_oid_t *elem = link_copy ? &rec->slink_elem_oid : &rec->elem_oid;
    if (tbs_oid_eq(elem, &TBS_OID_NULL))
        elem = link_copy ? &rec->slink_ver_oid : &rec->ver_oid;
    tbs_status_t st = 0;
    vob_entry *vob = view_ws_vob_find(replica, &st);
    if (vob == nullptr) {
        if (st == TBS_ST_VOB_UNKNOWN) {
            *unknown_vob = 1;
            return 0;
        }
        view_op_failed("vob_find", st);
        return st;
    }
    obj_held obj(locate_oid(vob, elem, 1, &st));
    if (!obj) {
        if (st == TBS_ST_NOT_FOUND)
            return 0;
        view_op_failed("locate_oid", st);
        return st;
    }
    // The checkout mark lives on elements; a version names its element.
    cache_obj *e = obj->otype == CACHE_ELEM_OBJ || obj->elem == nullptr ? obj.get() : obj->elem;
    *checked_out = obj_is_checkedout(e);
    return 0;
}

} // namespace

// How the modified check finds a repository entry: vob_find (tests replace it).
vob_entry *(*view_ws_vob_find)(const tbs_uuid_t *replica_uuid, tbs_status_t *status) = vob_find;

tbs_status_t view_ws_is_modified_wso(view_call_ctx *, const db_frz_wso_info_t *rec, const view_ws_wso_info_t *wso,
                                     int *modified, int *cksum_needed, view_ws_is_mod_wso_flags_t *flags)
{
    *modified = 0;
    *cksum_needed = 0;
    if (wso == nullptr)
        return 0;
    const tbs_ftype_t copy_type = wso->fstat.type;
    switch (rec->ftype) {
    case FTYPE_DIR:
        if (copy_type != TBS_FTYPE_DIR) {
            *flags |= MOD_TYPE;
            *modified = 1;
        }
        break;
    case FTYPE_FILE:
    case FTYPE_SLINK: {
        bool other = false;
        if (copy_type != (tbs_ftype_t)rec->ftype) {
            *flags |= MOD_TYPE;
            *modified = 1;
            other = true;
        }
        if (wso->fstat.size != rec->size) {
            *flags |= MOD_SIZE;
            *modified = 1;
            other = true;
        }
        const unsigned mode = lensd.view_ws_hijacked_mode;
        bool time_differs = false;
        if ((mode == 0 || mode == 1) && rec->ftype == FTYPE_FILE &&
            llabs((long long)wso->fstat.mtime.tv_sec - (long long)rec->mtime) > 1) {
            *flags |= MOD_TIME;
            time_differs = true;
        }
        if (time_differs && mode == 0) {
            *modified = 1;
        } else if (time_differs && mode == 1) {
            if (rec->attr == 0)
                *modified = 1;
            else
                cksum_test(rec, wso, modified, cksum_needed, flags);
        } else if (mode == 2 && !other) {
            cksum_test(rec, wso, modified, cksum_needed, flags);
        }
        break;
    }
    default:
        tbs_log_int_error("view", &_view_view_msg_table, VIEW_MSG_WS_UNHANDLED_FTYPE, __FILE__, __LINE__, nullptr,
                          (int)rec->ftype);
        return TBS_ST_ERROR;
    }
    int checked_out = 0, unknown_vob = 0;
    tbs_status_t st = element_checked_out(rec, &checked_out, &unknown_vob);
    if (st != 0)
        return st;
    if (unknown_vob) {
        // The view does not know the repository; when the registry does, the
        // element may be checked out there: the copy counts as modified as a
        // checkout's would, so that no load overwrites a changed copy.
        const tbs_uuid_t *replica = (rec->flags & REC_LINK_COPY) != 0 ? &rec->slink_replica_uuid : &rec->replica_uuid;
        // Only whether the record exists counts: no text is asked for.
        st = rgy_getinfo_by_uuid(RGY_CLASS_VOB_OBJECT, 0, RGY_KEY_REPLICA_UUID, replica, 0, nullptr, 0, nullptr, 0,
                                 nullptr, 0, nullptr);
        if (st == TBS_ST_NOT_FOUND)
            return 0;
        if (st != 0) {
            view_op_failed("rgy_getinfo_by_uuid", st);
            return st;
        }
        if (copy_type != TBS_FTYPE_DIR)
            *modified = 1;
        return 0;
    }
    if (checked_out) {
        *flags |= MOD_CHECKEDOUT;
        if (copy_type != TBS_FTYPE_DIR)
            *modified = 1;
    }
    return 0;
}

tbs_status_t view_ws_is_modified_wso_ext(view_call_ctx *ctx, const char *pname, const view_ws_wso_info_t *wso,
                                         int *cksum_needed, int *modified, view_ws_cksum_t *cksum,
                                         view_ws_is_mod_wso_flags_t *flags)
{
    *cksum_needed = 0;
    *modified = 0;
    *cksum = 0;
    *flags = 0;
    view_frz_ws_key_t key;
    tbs_status_t st = view_frz_ws_mk_key_pname(ctx, pname, &key);
    if (st != 0)
        return st;
    db_frz_wso_info_t rec;
    st = view_frz_ws_get_info(ctx, &key, &rec);
    if (st == TBS_ST_NOT_FOUND) {
        *flags = MOD_NO_RECORD | MOD_ANSWERED;
        return 0;
    }
    if (st != 0)
        return st;
    view_ws_is_mod_wso_flags_t found = 0;
    st = view_ws_is_modified_wso(ctx, &rec, wso, modified, cksum_needed, &found);
    if (st != 0) {
        *modified = 0;
        *cksum_needed = 0;
        return st;
    }
    *cksum = rec.attr;
    *flags = found | MOD_ANSWERED;
    return 0;
}

namespace {

// One classification: its inputs and the answer being built.
struct eval_t {
    view_call_ctx *ctx;
    const view_ws_eval_args_t *args;
    const db_frz_wso_info_t *old_info; // NULL: nothing loaded before
    db_frz_wso_info_t *new_info;
    const view_ws_wso_info_t *wso;     // NULL: no client copy information
    view_ws_wso_upd_info_t *upd;
    int ptime;                         // the view preserves file times
    bool same_version_path;
};

// A modified copy kept by the load flags is to be invalidated if the client
// keeps it; any other is marked in the record as modified without checkout.
void mark_nocheckout(eval_t &e)
{
    if ((e.args->load_flags & LOAD_KEEP_MODIFIED) == 0) {
        e.new_info->flags |= REC_NOCHECKOUT_MOD;
        e.upd->flags |= VIEW_WS_WSO_UPD_NOCHECKOUT_MOD_WSO;
    } else {
        e.upd->flags |= VIEW_WS_WSO_UPD_INVAL_IF_KEEP_MOD_WSO;
        e.new_info->flags &= ~REC_NOCHECKOUT_MOD;
    }
}

void mark_modified_copy(eval_t &e)
{
    e.upd->flags |= VIEW_WS_WSO_UPD_MODIFIED_WSO;
    mark_nocheckout(e);
}

void answer(eval_t &e, view_ws_wso_upd_action_t action, view_ws_name_state_t state)
{
    e.upd->action = action;
    e.upd->name_state = state;
}

bool copy_is_dir(const view_ws_wso_info_t *wso) { return wso->fstat.type == TBS_FTYPE_DIR; }

tbs_status_t checked_out_rules(eval_t &e)
{
    const uint32_t mtype = e.args->attrs->mtype;
    const bool ignored = (e.args->lookup_flags & LK_CHECKOUT_IGNORED) != 0;
    e.upd->flags |= VIEW_WS_WSO_UPD_CHECKEDOUT;
    answer(e, VIEW_WS_WSO_UPD_ACTION_NONE, VIEW_WS_NAME_STATE_CHECKEDOUT);
    if (mtype == VOB_MTYPE_DIR_VERSION) {
        if (ignored) {
            tbs_log_int_error("view", &_view_view_msg_table, VIEW_MSG_WS_CO_NOT_IGNORED, __FILE__, __LINE__,
                              nullptr);
            return TBS_ST_ERROR;
        }
        return 0;
    }
    if (!ignored) {
        tbs_log_int_error("view", &_view_view_msg_table, VIEW_MSG_WS_CO_IGNORED, __FILE__, __LINE__, nullptr,
                          (int)mtype);
        return TBS_ST_ERROR;
    }
    e.upd->flags |= VIEW_WS_WSO_UPD_CHECKOUT_IGNORED;
    if (e.old_info == nullptr) {
        if (e.wso == nullptr) {
            e.upd->name_state = VIEW_WS_NAME_STATE_EMPTY;
        } else {
            e.upd->name_state = VIEW_WS_NAME_STATE_PRIVATE;
            if (!copy_is_dir(e.wso))
                mark_modified_copy(e);
        }
    } else if (tbs_oid_eq(&e.old_info->ver_oid, &e.new_info->ver_oid) &&
               tbs_oid_eq(&e.old_info->slink_ver_oid, &e.new_info->slink_ver_oid)) {
        e.new_info->mtime = e.old_info->mtime;
        e.new_info->attr = e.old_info->attr;
    }
    return 0;
}

// The copy's time when nothing else changes: without preserved file times
// the record keeps the old time; with them the copy takes the object's.
void time_rule(eval_t &e, bool cksum_needed)
{
    if (!e.ptime) {
        e.upd->action = VIEW_WS_WSO_UPD_ACTION_NONE;
        e.new_info->mtime = e.old_info->mtime;
        if (cksum_needed)
            e.upd->flags |= VIEW_WS_WSO_UPD_NEED_MTIME_ATTR_UPD;
        return;
    }
    e.upd->action = e.wso->fstat.mtime.tv_sec == e.new_info->mtime ? VIEW_WS_WSO_UPD_ACTION_NONE
                                                                              : VIEW_WS_WSO_UPD_ACTION_SET_MTIME;
}

tbs_status_t same_version_rules(eval_t &e)
{
    e.same_version_path = true;
    e.new_info->attr = e.old_info->attr;
    if (e.wso == nullptr) {
        answer(e, VIEW_WS_WSO_UPD_ACTION_OVERWRITE, VIEW_WS_NAME_STATE_SAME_VERSION);
        return 0;
    }
    int modified = 0, cksum_needed = 0;
    view_ws_is_mod_wso_flags_t flags = 0;
    const tbs_status_t st =
        view_ws_is_modified_wso(e.ctx, e.old_info, e.wso, &modified, &cksum_needed, &flags);
    if (st != 0)
        return st;
    if (cksum_needed) {
        e.upd->flags |= VIEW_WS_WSO_UPD_NEED_CKSUM_CHK;
        e.upd->name_state = VIEW_WS_NAME_STATE_SAME_VERSION;
        time_rule(e, true);
    } else if (!modified) {
        e.upd->name_state = VIEW_WS_NAME_STATE_SAME_VERSION;
        if (e.new_info->size == e.old_info->size)
            time_rule(e, false);
        else
            e.upd->action = VIEW_WS_WSO_UPD_ACTION_OVERWRITE;
    } else {
        e.upd->flags |= VIEW_WS_WSO_UPD_MODIFIED_WSO;
        answer(e, VIEW_WS_WSO_UPD_ACTION_NONE, VIEW_WS_NAME_STATE_VER_MODIFIED);
        if (!e.ptime) {
            e.new_info->mtime = e.old_info->mtime;
            e.upd->flags |= VIEW_WS_WSO_UPD_NEED_MTIME_ATTR_UPD;
        }
    }
    if ((cksum_needed || modified) && (e.old_info->flags & REC_NOCHECKOUT_MOD) != 0)
        mark_nocheckout(e);
    return 0;
}

// Whether the object is version 0 of its branch: located in its repository
// and its number asked.
tbs_status_t is_branch_version_zero(const eval_t &e, bool *zero)
{
    *zero = false;
    tbs_status_t st = 0;
    vob_entry *vob = vob_find(&e.args->fh->vob_uuid, &st);
    if (vob == nullptr) {
        view_op_failed("vob_find", st);
        return st;
    }
    obj_held ver(locate_oid(vob, &e.args->attrs->obj_oid, 1, &st));
    if (!ver) {
        view_op_failed("locate_oid", st);
        return st;
    }
    int num = -1;
    st = vob->vobh == nullptr ? TBS_ST_VOB_ERROR : vob_ver_get_ver_num(vob->vobh, (vob_dbid_t)obj_2dbid(ver.get()), &num);
    if (st != 0) {
        view_op_failed("vob_ver_get_num", st);
        return st;
    }
    *zero = num == 0;
    return 0;
}

// The element a record names the client's copy by.
const tbs_oid_t *record_elem(const db_frz_wso_info_t *rec)
{
    return (rec->flags & REC_LINK_COPY) != 0 ? &rec->slink_elem_oid : &rec->elem_oid;
}

tbs_status_t other_version_rules(eval_t &e)
{
    int modified = 0, cksum_needed = 0;
    view_ws_is_mod_wso_flags_t flags = 0;
    tbs_status_t st = view_ws_is_modified_wso(e.ctx, e.old_info, e.wso, &modified, &cksum_needed, &flags);
    if (st != 0)
        return st;
    bool bvz = false;
    if (is_file_mtype(e.args->attrs->mtype) && tbs_oid_eq(record_elem(e.old_info), record_elem(e.new_info)) &&
        (st = is_branch_version_zero(e, &bvz)) != 0)
        return st;
    if (bvz) {
        // A new branch whose version 0 is the old version's content: the
        // copy need not change, so it keeps its time and checksum.
        e.upd->flags |= VIEW_WS_WSO_UPD_BVZ_SELECTED;
        if (e.old_info->attr != 0) {
            e.new_info->attr = e.old_info->attr;
            e.upd->flags |= VIEW_WS_WSO_UPD_NEED_CKSUM_ATTR_UPD;
        }
        if (!e.ptime && e.wso != nullptr) {
            if (cksum_needed || !modified) {
                e.new_info->mtime = e.old_info->mtime;
                e.upd->flags |= VIEW_WS_WSO_UPD_BVZ_KEEP_MTIME | VIEW_WS_WSO_UPD_NEED_MTIME_ATTR_UPD;
                answer(e, VIEW_WS_WSO_UPD_ACTION_OVERWRITE, VIEW_WS_NAME_STATE_OLD_VERSION);
                if (cksum_needed)
                    e.upd->flags |= VIEW_WS_WSO_UPD_NEED_CKSUM_CHK | VIEW_WS_WSO_UPD_INVAL_IF_KEEP_MOD_WSO;
            } else {
                answer(e, VIEW_WS_WSO_UPD_ACTION_NONE, VIEW_WS_NAME_STATE_MODIFIED);
                mark_modified_copy(e);
            }
            return 0;
        }
    }
    if (cksum_needed) {
        answer(e, VIEW_WS_WSO_UPD_ACTION_OVERWRITE, VIEW_WS_NAME_STATE_OLD_VERSION);
        e.upd->flags |= VIEW_WS_WSO_UPD_NEED_CKSUM_CHK | VIEW_WS_WSO_UPD_INVAL_IF_KEEP_MOD_WSO;
    } else if (!modified) {
        answer(e, VIEW_WS_WSO_UPD_ACTION_OVERWRITE, VIEW_WS_NAME_STATE_OLD_VERSION);
    } else {
        answer(e, VIEW_WS_WSO_UPD_ACTION_NONE, VIEW_WS_NAME_STATE_MODIFIED);
        mark_modified_copy(e);
    }
    return 0;
}

const char *replica_text(const tbs_uuid_t *replica, char *buf)
{
    vob_entry *vob = vob_find_cached(replica);
    if (vob != nullptr && vob->name != nullptr)
        return vob->name;
    return tbs_uuid_to_str(replica, buf);
}

// The text the client fetches for a file version: its readable text built
// or only named; TBS_ST_NOT_FOUND (also of an empty file's raw container) is
// no text.
tbs_status_t file_text(eval_t &e, bool name_only)
{
    view_ws_wso_upd_info_t *upd = e.upd;
    view_fhandle_t *fh = e.args->fh;
    uint32_t length = 0;
    int in_repository = 0, constructed = 0;
    tbs_status_t st = view_get_cltxt(e.ctx, fh, TEXT_SIZE - 1, name_only ? 0 : 1, lensd.text_mode, &length, upd->text,
                                     &in_repository, &constructed);
    if (st == 0 && e.args->attrs->fstat.size == 0 && lensd.text_mode != 0 && length > 0) {
        char raw[TEXT_SIZE];
        uint32_t raw_length = 0;
        int raw_in_repository = 0, raw_constructed = 0;
        st = view_get_cltxt(e.ctx, fh, TEXT_SIZE - 1, 0, 0, &raw_length, raw, &raw_in_repository, &raw_constructed);
    }
    if (st == 0) {
        if (!constructed)
            upd->flags |= VIEW_WS_WSO_UPD_CLTXT_NOT_FETCHED;
        upd->text_loc = in_repository ? fh->vob_uuid : lensd.view_uuid;
        return 0;
    }
    if (st == TBS_ST_NOT_FOUND) {
        upd->text[0] = '\0';
        upd->text_loc = fh->vob_uuid;
        if (upd->action == VIEW_WS_WSO_UPD_ACTION_OVERWRITE && e.wso == nullptr)
            upd->action = VIEW_WS_WSO_UPD_ACTION_NONE;
        return 0;
    }
    upd->text[0] = '\0';
    char buf[TBS_UUID_STR_LEN];
    imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_CLTXT, replica_text(&fh->vob_uuid, buf),
               (unsigned)fh->obj_dbid);
    return st;
}

// Names or fetches what the client copies when it is to write its copy or
// check it.
tbs_status_t transfer(eval_t &e)
{
    view_ws_wso_upd_info_t *upd = e.upd;
    const view_ws_load_flags_t load = e.args->load_flags;
    const bool needed = upd->action == VIEW_WS_WSO_UPD_ACTION_OVERWRITE ||
                        upd->action == VIEW_WS_WSO_UPD_ACTION_RENAME ||
                        (upd->flags & (VIEW_WS_WSO_UPD_MODIFIED_WSO | VIEW_WS_WSO_UPD_NEED_CKSUM_CHK)) != 0;
    if (!needed)
        return 0;
    const uint32_t mtype = e.args->attrs->mtype;
    if (mtype == VOB_MTYPE_DIR_VERSION) {
        upd->text_loc = e.args->fh->vob_uuid;
        return 0;
    }
    if (is_file_mtype(mtype)) {
        const bool name_only = (load & LOAD_NAME_ONLY) != 0 ||
                               (e.same_version_path && (load & LOAD_SAME_NAME_ONLY) != 0) ||
                               ((upd->flags & VIEW_WS_WSO_UPD_BVZ_SELECTED) != 0 && e.args->want_fh &&
                                (load & LOAD_BVZ_NAME_ONLY_OFF) == 0);
        return file_text(e, name_only);
    }
    uint32_t length = 0;
    const tbs_status_t st = view_readlink(e.ctx, e.args->fh, TEXT_SIZE - 1, &length, upd->text);
    if (st != 0) {
        upd->text[0] = '\0';
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_SLINK_TEXT, tbs_strerror(st));
        return st;
    }
    upd->text_loc = e.args->fh->vob_uuid;
    return 0;
}

// Automatic views answer the object's and its element's attributes.
tbs_status_t automatic_attrs(eval_t &e)
{
    view_ws_wso_upd_info_t *upd = e.upd;
    upd->obj_vstat = *e.args->attrs;
    tbs_status_t st = 0;
    obj_held elem(locate_fhandle_elem(e.ctx, e.args->fh, &st));
    if (!elem)
        return st;
    st = fstat_vstat(elem.get(), 1, &upd->elem_vstat);
    if (st == TBS_ST_NOT_FOUND) {
        // The repository lost the element: so does the cache.
        obj_flush(elem.release());
        return st;
    }
    if (st != 0)
        return st;
    upd->dir_elem_oid = e.new_info->dir_elem_oid;
    if (e.old_info != nullptr && !tbs_oid_eq(&e.old_info->load_scope_oid, &e.new_info->load_scope_oid))
        upd->flags |= VIEW_WS_WSO_UPD_LOAD_SCOPE_CHANGED;
    return 0;
}

} // namespace

tbs_status_t view_ws_eval_wso(view_call_ctx *ctx, const view_ws_eval_args_t *args, view_ws_wso_upd_info_t *upd)
{
    view_ws_trace_called("view_frz_eval_wso");
    PFM_ASSERT(args != nullptr && args->new_info != nullptr && args->attrs != nullptr && args->fh != nullptr &&
               upd != nullptr);
    eval_t e{ctx, args, args->old_info, args->new_info, args->wso, upd, 0, false};
    *upd = view_ws_wso_upd_info_t{};
    upd->fstat = args->attrs->fstat;
    if (e.old_info != nullptr) {
        upd->prev_cksum = e.old_info->attr;
        record_identity(e.old_info, &upd->prev_replica_uuid, &upd->prev_ver_oid);
    }
    record_identity(e.new_info, &upd->new_replica_uuid, &upd->new_ver_oid);
    tbs_status_t st = view_getprop(ctx, PROP_WS_PTIME, &e.ptime);
    if (st != 0)
        return st;
    if (!e.ptime) {
        upd->fstat.mtime.tv_sec = (int32_t)args->load_time;
        upd->fstat.mtime.tv_usec = 0;
        e.new_info->mtime = (int32_t)args->load_time;
    }

    const uint32_t mtype = args->attrs->mtype;
    const bool loadable_kind = mtype == VOB_MTYPE_DIR_VERSION || mtype == VOB_MTYPE_DO_VERSION || mtype == VOB_MTYPE_SLINK || mtype == VOB_MTYPE_VERSION;
    if (!loadable_kind || (is_version_mtype(mtype) && (args->load_flags & LOAD_VERSIONS) == 0)) {
        answer(e, VIEW_WS_WSO_UPD_ACTION_NONE, VIEW_WS_NAME_STATE_DISALLOWED_OBJ);
        return 0;
    }
    if (mtype == VOB_MTYPE_SLINK && (args->load_flags & LOAD_SLINK_RESOLVED) == 0 &&
        !(view_ws_uses_slinks && args->link_target_given)) {
        upd->flags |= VIEW_WS_WSO_UPD_NEED_SLINK_RESOLVE;
        answer(e, VIEW_WS_WSO_UPD_ACTION_NONE, VIEW_WS_NAME_STATE_DISALLOWED_OBJ);
        return 0;
    }

    if (e.old_info != nullptr && (e.old_info->flags & REC_NOCHECKOUT_MOD) != 0)
        upd->flags |= VIEW_WS_WSO_UPD_PREV_NOCHECKOUT_MOD_WSO;
    if ((args->lookup_flags & LK_CHECKEDOUT) != 0) {
        st = checked_out_rules(e);
    } else if (e.old_info == nullptr) {
        if (e.wso == nullptr) {
            answer(e, VIEW_WS_WSO_UPD_ACTION_OVERWRITE, VIEW_WS_NAME_STATE_EMPTY);
        } else {
            answer(e, VIEW_WS_WSO_UPD_ACTION_NONE, VIEW_WS_NAME_STATE_PRIVATE);
            if (!copy_is_dir(e.wso))
                mark_modified_copy(e);
        }
    } else if (tbs_oid_eq(&e.old_info->ver_oid, &e.new_info->ver_oid) &&
               tbs_oid_eq(&e.old_info->slink_ver_oid, &e.new_info->slink_ver_oid)) {
        st = same_version_rules(e);
    } else {
        st = other_version_rules(e);
    }
    if (st != 0)
        return st;

    if ((st = transfer(e)) != 0)
        return st;
    if ((lensd.view_ws_hijacked_mode == 1 || lensd.view_ws_hijacked_mode == 2) && mtype != VOB_MTYPE_DIR_VERSION)
        upd->flags |= VIEW_WS_WSO_UPD_NEED_CKSUM_ATTR_UPD;
    if (view_is_automaticview)
        return automatic_attrs(e);
    return 0;
}
