// Extended (history-mode) names: inside an element its branches (by branch
// type name) and versions (by version identifier), inside a branch its
// versions (by number or label), sub-branches and checked-out versions,
// inside a directory version its entries as they were. Names resolve
// downwards (lookup_hm_name) and objects are named within their extended
// parent (lookup_hm_parent_nep); both answers are cached in the name cache
// as extended entries, so the repository is asked once.
//
// Everything the repository answers is checked before it is cached: a dbid
// must be one the object cache can hold and the object must be of the kind
// the procedure promises (vob_bad_reply otherwise). Objects of a kind an
// operation does not take are the client's choice of handle: TBS_ST_ENOTDIR or
// TBS_ST_EINVAL.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lib/ks/msg/imsg.h"
#include "lib/ks/mem/stg.h"
#include "lib/ks/mem/strutl.h"
#include "lib/view/server/lookup/lookup.h"
#include "lib/view/server/lookup/lookup_resolve.h"
#include "lib/view/server/store/view_store.h"
#include "lib/view/server/core/view_state.h"
#include "lib/vob/vob_client.h"

using namespace lookup_resolve;

namespace {

// Extended entry states.
constexpr view_name_state_t HM_FOUND = VIEW_NAME_STATE_EXTENDED | VIEW_NAME_STATE_IN_VOB;  // 0x6000
constexpr view_name_state_t HM_VER_SELECT = HM_FOUND | VIEW_NAME_STATE_VER_SELECT;         // 0xe000
constexpr view_name_state_t HM_IN_VIEW_DB =
    VIEW_NAME_STATE_VER_SELECT | VIEW_NAME_STATE_EXTENDED | VIEW_NAME_STATE_IN_VIEW_DB;    // 0xd000
constexpr view_name_state_t HM_NOTHING = VIEW_NAME_STATE_EXTENDED | VIEW_NAME_STATE_NOT_FOUND; // 0x4100

// Object-resolution kinds, and the well-known object whose name is the checked-out name.
constexpr int KIND_BRANCH_TYPE = 14;
constexpr int KIND_LABEL_TYPE = 20;
constexpr int WK_CHECKEDOUT = 10;

// Extended entries carry no rule, are time-valid and have no time.
constexpr int32_t HM_RULE = 0;
constexpr tbs_timeval_t HM_TIME{0, 0};

bool is_branch(const cache_obj *obj) { return obj->mtype == VOB_MTYPE_BRANCH; }

// A repository's reply dbid of procedure proc located (flag 1) and checked
// to be of the kind good() accepts: the object referenced, or NULL with
// *status (vob_bad_reply's TBS_ST_VOB_ERROR for a dbid or kind that does not
// hold together).
template <class Good>
cache_obj *locate_reply(vob_entry *vob, int proc, const char *what, vob_dbid_t wire, Good good, tbs_status_t *status)
{
    int32_t dbid = 0;
    if ((*status = vob_reply_dbid(vob, proc, what, wire, &dbid)) != 0)
        return nullptr;
    cache_obj *obj = locate_dbid(vob, dbid, 1, status);
    if (obj == nullptr)
        return nullptr;
    if (obj_isa_view_obj(obj) || !good(obj)) {
        *status = vob_bad_reply(vob, proc, what, obj->mtype);
        obj_free(obj);
        return nullptr;
    }
    vob_good_reply(vob, proc);
    return obj;
}

const auto any_version = [](const cache_obj *o) { return is_version(o->mtype); };
const auto any_branch = [](const cache_obj *o) { return is_branch(o); };

// A decimal number written by a client: all digits, at most max.
bool client_number(const char *text, uint64_t max, int32_t *out)
{
    const size_t len = strlen(text);
    if (len == 0 || len > 10 || strspn(text, "0123456789") != len)
        return false;
    const unsigned long long v = strtoull(text, nullptr, 10);
    if (v > max)
        return false;
    *out = (int32_t)v;
    return true;
}

// A repository dbid written by a client: 1 to 2^31-1 (the view database's are negative).
bool client_dbid(const char *text, int32_t *dbid) { return client_number(text, INT32_MAX, dbid) && *dbid != 0; }

// What a name selects: the target (referenced) and its state; no target
// means nothing is selected.
struct hm_answer {
    obj_held target;
    view_name_state_t state = HM_NOTHING;
};

// The repository handle of an entry, or TBS_ST_VOB_ERROR while it is closed.
tbs_status_t open_handle(vob_entry *vob)
{
    return vob != nullptr && vob->vobh != nullptr ? 0 : TBS_ST_VOB_ERROR;
}

// 2, 5: the element's branch of that branch type name, else the version of
// that identifier.
tbs_status_t in_element(cache_obj *elem, const char *name, hm_answer *out)
{
    vob_entry *vob = elem->vob;
    vob_dbid_t brtype = 0;
    tbs_status_t st = vob_obj_resolve(vob->vobh, KIND_BRANCH_TYPE, name, &brtype);
    if (st == 0) {
        vob_dbid_t branch = 0;
        st = vob_elem_get_branch(vob->vobh, (vob_dbid_t)elem->dbid, brtype, &branch);
        if (st == 0) {
            out->target.reset(locate_reply(vob, 10, "branch", branch, any_branch, &st));
            out->state = HM_FOUND;
            return st;
        }
        if (st != TBS_ST_NOT_FOUND)
            return vob_print_error_dbid(vob, "vob_elem_get_branch", elem->dbid, st);
    } else if (st != TBS_ST_NOT_FOUND) {
        return vob_print_error_dirname(vob, "vob_obj_resolve", elem->dbid, name, st);
    }
    vob_dbid_t ver = 0;
    st = vob_elem_idstr_to_version(vob->vobh, (vob_dbid_t)elem->dbid, name, &ver);
    if (st == TBS_ST_ERROR || st == TBS_ST_NOT_FOUND)
        return 0;
    if (st != 0)
        return vob_print_error_dirname(vob, "vob_elem_idstr_to_version", elem->dbid, name, st);
    out->target.reset(locate_reply(vob, 13, "version", ver, any_version, &st));
    out->state = HM_VER_SELECT;
    return st;
}

// 3: the entry of that name in that directory version.
tbs_status_t in_dir_version(cache_obj *dir, const char *name, hm_answer *out)
{
    vob_entry *vob = dir->vob;
    vob_dbid_t found = 0;
    tbs_status_t st = vob_nsdir_lookup_obj(vob->vobh, (vob_dbid_t)dir->dbid, name, &found);
    if (st == TBS_ST_NOT_FOUND)
        return 0;
    if (st != 0)
        return vob_print_error_dirname(vob, "vob_nsdir_lookup_obj", dir->dbid, name, st);
    // An entry names an element, a link or a derived object.
    out->target.reset(locate_reply(
        vob, 16, "entry", found,
        [](const cache_obj *o) { return o->otype == CACHE_ELEM_OBJ || o->mtype == VOB_MTYPE_SLINK || o->mtype == VOB_MTYPE_DO; }, &st));
    out->state = HM_FOUND;
    return st;
}

// The checked-out name and what follows it in a branch: the version of the
// branch checked out to this view, or (name "." dbid) that version when it
// is checked out on this branch.
tbs_status_t checked_out_in_branch(cache_obj *branch, const char *name, hm_answer *out)
{
    vob_entry *vob = branch->vob;
    char coname[LOOKUP_NAME_MAX];
    tbs_status_t st = lookup_vob_wk2name(vob, WK_CHECKEDOUT, coname, sizeof coname);
    if (st == TBS_ST_NOT_FOUND)
        return 0; // a repository without the name: nothing is checked out by it
    if (st != 0)
        return st;
    const size_t len = strlen(coname);
    if (strncmp(name, coname, len) != 0)
        return 0;
    if (name[len] == '\0') {
        vob_dbid_t ver = 0;
        st = vob_branch_get_ckout_ver(vob->vobh, (vob_dbid_t)branch->dbid, &lensd.view_uuid, &ver);
        if (st == TBS_ST_NOT_FOUND)
            return 0;
        if (st != 0)
            return vob_print_error_dbid(vob, "vob_branch_get_ckout_ver", branch->dbid, st);
        out->target.reset(locate_reply(vob, 45, "checked-out version", ver, any_version, &st));
        out->state = HM_VER_SELECT;
        return st;
    }
    int32_t dbid = 0;
    if (name[len] != '.' || !client_dbid(name + len + 1, &dbid))
        return 0;
    // A dbid the client wrote: whatever it names, only a version checked out here is an answer.
    obj_held ver(locate_dbid(vob, dbid, 1, &st));
    if (!ver)
        return st == TBS_ST_ESTALE || st == TBS_ST_NOT_FOUND ? 0 : st;
    if (obj_isa_view_obj(ver.get()) || !is_version(ver->mtype))
        return 0;
    vob_ckout_t ck{};
    st = vob_ver_get_ckout_info(vob->vobh, (vob_dbid_t)dbid, &ck);
    if (st == TBS_ST_NOT_FOUND)
        return 0;
    if (st != 0)
        return vob_print_error_dbid(vob, "vob_ver_get_ckout_info", dbid, st);
    if (ck.branch != (vob_dbid_t)branch->dbid)
        return 0;
    out->target.reset(ver.release());
    out->state = HM_FOUND;
    return 0;
}

// 11: a version number, a label, a sub-branch's type, the checked-out name.
tbs_status_t in_branch(cache_obj *branch, const char *name, hm_answer *out)
{
    vob_entry *vob = branch->vob;
    const vob_dbid_t b = (vob_dbid_t)branch->dbid;
    tbs_status_t st = 0;
    if (strspn(name, "0123456789") == strlen(name)) {
        int32_t num = 0;
        // A number no version can carry selects nothing.
        if (!client_number(name, INT32_MAX, &num))
            return 0;
        vob_dbid_t ver = 0;
        st = vob_branch_get_ver(vob->vobh, b, num, &ver);
        if (st == TBS_ST_NOT_FOUND)
            return 0;
        if (st != 0) {
            const char *text = obj_2str(branch);
            imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OP_FAILED_ARG, "vob_branch_get_ver", text,
                       tbs_strerror(st));
            return st;
        }
        out->target.reset(locate_reply(vob, 6, "version", ver, any_version, &st));
        out->state = HM_FOUND;
        return st;
    }
    vob_dbid_t lbtype = 0;
    st = vob_obj_resolve(vob->vobh, KIND_LABEL_TYPE, name, &lbtype);
    if (st == 0) {
        vob_dbid_t ver = 0;
        st = vob_branch_get_label_ver(vob->vobh, b, lbtype, &ver);
        if (st == 0) {
            out->target.reset(locate_reply(vob, 3, "labelled version", ver, any_version, &st));
            out->state = HM_VER_SELECT;
            return st;
        }
        if (st != TBS_ST_NOT_FOUND)
            return vob_print_error_dbid(vob, "vob_branch_get_label_ver", branch->dbid, st);
        // A label no version of this branch bears: only the checked-out name is left.
    } else if (st == TBS_ST_NOT_FOUND) {
        vob_dbid_t brtype = 0;
        st = vob_obj_resolve(vob->vobh, KIND_BRANCH_TYPE, name, &brtype);
        if (st == 0) {
            vob_dbid_t sub = 0;
            st = vob_branch_get_sub_branch(vob->vobh, b, brtype, &sub);
            if (st == TBS_ST_NOT_FOUND)
                return 0;
            if (st != 0)
                return vob_print_error_dbid(vob, "vob_branch_get_sub_branch", branch->dbid, st);
            out->target.reset(locate_reply(vob, 5, "sub-branch", sub, any_branch, &st));
            out->state = HM_FOUND;
            return st;
        }
        if (st != TBS_ST_NOT_FOUND)
            return vob_print_error_dirname(vob, "vob_obj_resolve", branch->dbid, name, st);
    } else {
        return vob_print_error_dirname(vob, "vob_obj_resolve", branch->dbid, name, st);
    }
    return checked_out_in_branch(branch, name, out);
}

// 19, 21, 22, 23, 26: a repository object the view database names here.
tbs_status_t in_view_dir(cache_obj *dir, const char *name, hm_answer *out)
{
    int32_t dbid = 0;
    view_name_state_t db_state = 0;
    tbs_status_t st = view_db_lookup(dir, name, &dbid, &db_state);
    if (st == TBS_ST_NOT_FOUND || (st == 0 && dbid == 0))
        return 0;
    if (st != 0)
        return st;
    obj_held obj(locate_dbid(dir->vob, dbid, 1, &st));
    if (!obj)
        return st;
    if (obj_isa_view_obj(obj.get()))
        return 0;
    out->target.reset(obj.release());
    out->state = HM_IN_VIEW_DB;
    return 0;
}

// Gives fail for an object no directory catalogs, noted when tracing. The
// repository says so (the root element, an element entered nowhere, a
// version without number or checkout, its directories unreadable to the
// caller), and a request can reach any of them: never an internal error.
tbs_status_t no_parents(cache_obj *obj, tbs_status_t fail)
{
    if (IMSG_TRACING("view", 1))
        imsg_print(IMSG_WARNING, &_view_view_msg_table, VIEW_MSG_NO_PARENTS, obj_2str(obj));
    return fail;
}

// Closes a cursor left open by a batch reader; a failure is reported.
void close_cursor(vob_entry *vob, vob_cursor_h_t *cursor)
{
    if (*cursor == nullptr)
        return;
    const tbs_status_t st = vob_ob_cursor_close(vob->vobh, cursor);
    if (st != 0)
        (void)vob_print_error(vob, "vob_ob_cursor_close", nullptr, st);
    if (*cursor != nullptr) {
        stg_free(*cursor);
        *cursor = nullptr;
    }
}

bool excluded_dbid(int32_t dbid, const int32_t *excluded, int n)
{
    for (int i = 0; i < n; i++)
        if (excluded[i] == dbid)
            return true;
    return false;
}

// The element a cached parent entry's directory stands for, for the exclusion list.
int32_t dir_element_dbid(const cache_obj *dir)
{
    if (is_element(dir->mtype))
        return dir->dbid;
    if (is_version(dir->mtype) && dir->elem != nullptr)
        return dir->elem->dbid;
    return 0;
}

// An element or link's parent outside the plain namespace: a directory
// version cataloguing it and its name there.
cache_obj *cataloging_parent(view_call_ctx *ctx, cache_obj *obj, const int32_t *excluded, int n, char *name,
                             tbs_status_t *status)
{
    vob_entry *vob = obj->vob;
    int32_t dir_dbid = 0;
    tbs_status_t st = find_cataloging_nsdir_version(ctx, obj, excluded, n, &dir_dbid);
    if (st != 0) {
        *status = st;
        return nullptr;
    }
    // Found and checked to be a directory version already: in the object cache.
    obj_held dir(locate_dbid(vob, dir_dbid, 1, status));
    if (!dir)
        return nullptr;
    char names[LOOKUP_NAME_MAX];
    vob_nsdir_entry_t entry{};
    int count = 0, end = 0;
    st = vob_nsdir_obj_next_entries(vob->vobh, (vob_dbid_t)dir_dbid, (vob_dbid_t)obj->dbid, 0, names, sizeof names,
                                    &entry, 1, &count, &end);
    if (st != 0) {
        *status = st == TBS_ST_ENAMETOOLONG ? TBS_ST_ENAMETOOLONG : vob_print_error_dbid(vob, "vob_nsdir_obj_next_entries", dir_dbid, st);
        return nullptr;
    }
    if (count == 0 || entry.name == nullptr) {
        *status = no_parents(obj, TBS_ST_DIR_NOT_SELECTED);
        return nullptr;
    }
    if (entry.name[0] == '\0' || strchr(entry.name, '/') != nullptr) {
        *status = vob_bad_reply(vob, 18, "entry name", 0);
        return nullptr;
    }
    if (strutl_cpy_buf(name, entry.name, LOOKUP_NAME_MAX) != 0) {
        *status = TBS_ST_ENAMETOOLONG;
        return nullptr;
    }
    *status = 0;
    return dir.release();
}

// A version's extended parent: its branch, under its number or, checked
// out, under the checked-out name and its dbid.
cache_obj *version_parent(cache_obj *ver, char *name, tbs_status_t *status)
{
    vob_entry *vob = ver->vob;
    vob_dbid_t branch = 0;
    tbs_status_t st = vob_ver_get_branch(vob->vobh, (vob_dbid_t)ver->dbid, &branch);
    if (st != 0) {
        *status = vob_print_error_dbid(vob, "vob_ver_get_branch", ver->dbid, st);
        return nullptr;
    }
    st = lookup_vob_ver2name(vob, (vob_dbid_t)ver->dbid, name, LOOKUP_NAME_MAX);
    if (st == TBS_ST_NOT_FOUND) {
        vob_ckout_t ck{};
        st = vob_ver_get_ckout_info(vob->vobh, (vob_dbid_t)ver->dbid, &ck);
        if (st == TBS_ST_NOT_FOUND)
            st = no_parents(ver, TBS_ST_NOT_FOUND);
        else if (st != 0)
            st = vob_print_error_dbid(vob, "vob_ver_get_ckout_info", ver->dbid, st);
        else
            st = lookup_vob_checkout2name(vob, (vob_dbid_t)ver->dbid, name, LOOKUP_NAME_MAX);
    }
    if (st != 0) {
        *status = st;
        return nullptr;
    }
    return locate_reply(vob, 42, "branch", branch, any_branch, status);
}

// A branch's extended parent: its parent branch, or the element of a main
// branch, under the name of its branch type.
cache_obj *branch_parent(cache_obj *branch, char *name, tbs_status_t *status)
{
    vob_entry *vob = branch->vob;
    const vob_dbid_t b = (vob_dbid_t)branch->dbid;
    vob_dbid_t up = 0;
    int proc = 4;
    tbs_status_t st = vob_branch_get_parent_branch(vob->vobh, b, &up);
    if (st == TBS_ST_NOT_FOUND) {
        proc = 2;
        st = vob_branch_get_elem(vob->vobh, b, &up);
        if (st == TBS_ST_NOT_FOUND) {
            *status = TBS_ST_ENOENT;
            return nullptr;
        }
        if (st != 0) {
            *status = vob_print_error_dbid(vob, "vob_branch_get_elem", branch->dbid, st);
            return nullptr;
        }
    } else if (st != 0) {
        *status = vob_print_error_dbid(vob, "vob_branch_get_parent_branch", branch->dbid, st);
        return nullptr;
    }
    vob_dbid_t brtype = 0;
    if ((st = vob_obj_get_type(vob->vobh, b, &brtype)) != 0) {
        *status = vob_print_error_dbid(vob, "vob_obj_get_type", branch->dbid, st);
        return nullptr;
    }
    if ((st = vob_obj_get_name(vob->vobh, brtype, LOOKUP_NAME_MAX, name)) != 0) {
        *status = vob_print_error_dbid(vob, "vob_obj_get_name", (long)brtype, st);
        return nullptr;
    }
    // A type's name is one component.
    if (name[0] == '\0' || strchr(name, '/') != nullptr || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
        *status = vob_bad_reply(vob, 32, "branch type name", brtype);
        return nullptr;
    }
    if (proc == 4)
        return locate_reply(vob, 4, "parent branch", up, any_branch, status);
    return locate_reply(vob, 2, "element", up, [](const cache_obj *o) { return o->otype == CACHE_ELEM_OBJ; },
                        status);
}

} // namespace

tbs_status_t lookup_vob_wk2name(vob_entry *vob, int wk, char *buf, int size)
{
    if (size <= 0)
        return TBS_ST_ENAMETOOLONG;
    if (tbs_status_t st = open_handle(vob); st != 0)
        return st;
    vob_dbid_t obj = 0;
    tbs_status_t st = vob_ob_get_wk_obj(vob->vobh, wk, &obj);
    if (st != 0)
        return vob_print_error(vob, "vob_ob_get_wk_obj", nullptr, st);
    if ((st = vob_obj_get_name(vob->vobh, obj, size, buf)) != 0)
        return vob_print_error_dbid(vob, "vob_obj_get_name", (long)obj, st);
    return 0;
}

tbs_status_t lookup_vob_ver2name(vob_entry *vob, vob_dbid_t ver, char *buf, int size)
{
    if (size <= 10)
        return TBS_ST_ENAMETOOLONG;
    if (tbs_status_t st = open_handle(vob); st != 0)
        return st;
    int num = 0;
    const tbs_status_t st = vob_ver_get_ver_num(vob->vobh, ver, &num);
    if (st == TBS_ST_NOT_FOUND)
        return st;
    if (st != 0)
        return vob_print_error_dbid(vob, "vob_ver_get_ver_num", (long)ver, st);
    snprintf(buf, (size_t)size, "%lu", (unsigned long)(uint32_t)num);
    return 0;
}

tbs_status_t lookup_vob_checkout2name(vob_entry *vob, vob_dbid_t ver, char *buf, int size)
{
    tbs_status_t st = lookup_vob_wk2name(vob, WK_CHECKEDOUT, buf, size);
    if (st != 0 || ver == 0)
        return st;
    const size_t have = strlen(buf);
    const int n = snprintf(buf + have, (size_t)size - have, ".%lu", (unsigned long)ver);
    if (n < 0 || have + (size_t)n >= (size_t)size) {
        buf[have] = '\0';
        return TBS_ST_ENAMETOOLONG;
    }
    return 0;
}

tbs_status_t find_cataloging_nsdir_version(view_call_ctx *ctx, cache_obj *elem, const int32_t *excluded, int n,
                                           int32_t *dir_ver)
{
    *dir_ver = 0;
    vob_entry *vob = elem->vob;
    tbs_status_t st = open_handle(vob);
    if (st != 0)
        return st;
    int acl_era = 0;
    if ((st = vobrpc_supports_acl_rpcs(vob->vobh, &acl_era)) != 0)
        return vob_print_error(vob, "vobrpc_supports_acl_rpcs", nullptr, st);
    vob_cursor_h_t cursor = nullptr;
    vob_dbid_t found = 0;
    int proc = 37;
    st = TBS_ST_NOT_FOUND;
    if (acl_era) {
        // The first parent directory the caller may read, and its version cataloguing the element.
        for (;;) {
            vob_dbid_t d = 0;
            int count = 0;
            tbs_status_t qst = vob_obj_next_parent_nsdirs(vob->vobh, (vob_dbid_t)elem->dbid, 0, &cursor, 1, &d, &count);
            if (qst != 0) {
                st = vob_print_error_dbid(vob, "vob_obj_next_parent_nsdirs", elem->dbid, qst);
                break;
            }
            if (count == 0)
                break;
            int32_t dir_elem_dbid = 0;
            if ((st = vob_reply_dbid(vob, 37, "directory", d, &dir_elem_dbid)) != 0)
                break;
            st = TBS_ST_NOT_FOUND;
            if (!excluded_dbid(dir_elem_dbid, excluded, n)) {
                tbs_status_t lst = 0;
                obj_held dir_elem(locate_dbid(vob, dir_elem_dbid, 1, &lst));
                if (!dir_elem) {
                    st = lst;
                    break;
                }
                view_vstat_t attrs{};
                if (acl_check(ctx, dir_elem.get(), 0, &attrs, ACL_CHECK_READ, 1) == 0) {
                    vob_cursor_h_t vers = nullptr;
                    int vcount = 0;
                    qst = vob_obj_next_parent_nsdir_vers_byelem(vob->vobh, (vob_dbid_t)elem->dbid, d, &vers, 1, &found,
                                                                &vcount);
                    close_cursor(vob, &vers);
                    if (qst != 0)
                        st = vob_print_error_dbid(vob, "vob_obj_next_parent_nsdir_vers_byelem", elem->dbid, qst);
                    else if (vcount > 0) {
                        st = 0;
                        proc = 85;
                    }
                    break;
                }
            }
            if (cursor == nullptr)
                break;
        }
    } else {
        vob_dbid_t d = 0;
        int count = 0;
        st = vob_obj_next_parent_nsdirs(vob->vobh, (vob_dbid_t)elem->dbid, 1, &cursor, 1, &d, &count);
        if (st != 0)
            st = vob_print_error_dbid(vob, "vob_obj_next_parent_nsdirs", elem->dbid, st);
        else if (count == 0)
            st = TBS_ST_NOT_FOUND;
        else
            found = d;
    }
    close_cursor(vob, &cursor);
    if (st == TBS_ST_NOT_FOUND)
        return no_parents(elem, TBS_ST_NOT_FOUND);
    if (st != 0)
        return st;
    // A directory version, checked before anything is asked of it.
    obj_held dir(locate_reply(vob, proc, "directory version", found, [](const cache_obj *o) { return o->mtype == VOB_MTYPE_DIR_VERSION; },
                              &st));
    if (!dir)
        return st;
    *dir_ver = dir->dbid;
    return 0;
}

cache_obj *lookup_hm_name(view_call_ctx *ctx, cache_obj *obj, const char *name, tbs_status_t *status)
{
    // "." and ".." are the callers'; a component is never empty nor holds a separator.
    if (name == nullptr || name[0] == '\0' || strchr(name, '/') != nullptr || strlen(name) >= LOOKUP_NAME_MAX) {
        *status = name != nullptr && strlen(name) >= LOOKUP_NAME_MAX ? TBS_ST_ENAMETOOLONG : TBS_ST_EINVAL;
        return nullptr;
    }
    lookup_nep *nep = lookup_cached_nep(ctx, obj, name, 1);
    if (nep == nullptr) {
        const uint32_t mt = obj->mtype;
        tbs_status_t st = open_handle(obj->vob);
        hm_answer found;
        if (st != 0) {
        } else if (is_element(mt) && obj->otype == CACHE_ELEM_OBJ) {
            st = in_element(obj, name, &found);
        } else if (mt == VOB_MTYPE_DIR_VERSION && obj->otype == CACHE_VER_OBJ && !obj_isa_view_obj(obj)) {
            st = in_dir_version(obj, name, &found);
        } else if (is_branch(obj) && obj->otype == CACHE_BRAN_OBJ) {
            st = in_branch(obj, name, &found);
        } else if (is_view_private(mt) && obj_isa_view_obj(obj)) {
            st = in_view_dir(obj, name, &found);
        } else {
            // Not a directory of the extended namespace: the client's handle.
            st = is_version(mt) || mt == VOB_MTYPE_SLINK || mt == VOB_MTYPE_DO ? TBS_ST_ENOTDIR : TBS_ST_EINVAL;
        }
        if (st != 0) {
            *status = st;
            return nullptr;
        }
        nep = lookup_add_nep(ctx, obj, name, found.target.get(), found.target ? found.state : HM_NOTHING, HM_RULE, 1,
                             &HM_TIME);
        if (nep == nullptr) {
            *status = TBS_ST_LENSD_ERROR;
            return nullptr;
        }
    }
    cache_obj *target = nullptr;
    if (!visible(nep->state)) {
        *status = not_visible_status(nep->state);
    } else {
        target = obj_inc_ref(nep->ver);
        *status = 0;
    }
    lookup_nep_free(nep);
    return target;
}

lookup_nep *lookup_hm_parent_nep(view_call_ctx *ctx, cache_obj *obj, char *path, int path_size,
                                 const int32_t *excluded, int n_excluded, tbs_status_t *status)
{
    if (lookup_nep *nep = lookup_cached_parent_nep(ctx, obj, 1, 0); nep != nullptr) {
        if (!excluded_dbid(dir_element_dbid(nep->dir), excluded, n_excluded)) {
            *status = 0;
            return nep;
        }
        lookup_nep_free(nep);
    }
    const uint32_t mt = obj->mtype;
    tbs_status_t st = open_handle(obj->vob);
    char name[LOOKUP_NAME_MAX];
    name[0] = '\0';
    obj_held parent;
    if (st != 0) {
    } else if (obj_isa_view_obj(obj)) {
        if (IMSG_TRACING("view", 2))
            imsg_print(IMSG_WARNING, "Lookup parent of %s not found\n", -1, obj_2str(obj));
        st = TBS_ST_ENOENT;
    } else if ((is_element(mt) && obj->otype == CACHE_ELEM_OBJ) || mt == VOB_MTYPE_SLINK) {
        if (path != nullptr && path_size > 0)
            path[0] = '\0';
        char scratch[LOOKUP_PATH_MAX];
        char *p = path != nullptr && path_size > 0 ? path : scratch;
        const int p_size = path != nullptr && path_size > 0 ? path_size : (int)sizeof scratch;
        parent.reset(lookup_parent_name(ctx, obj, p, p_size, name, sizeof name, 0, &st));
        if (!parent && (st == TBS_ST_NOT_FOUND || st == TBS_ST_DIR_NOT_SELECTED))
            parent.reset(cataloging_parent(ctx, obj, excluded, n_excluded, name, &st));
    } else if (is_version(mt) && obj->otype == CACHE_VER_OBJ) {
        parent.reset(version_parent(obj, name, &st));
    } else if (is_branch(obj) && obj->otype == CACHE_BRAN_OBJ) {
        parent.reset(branch_parent(obj, name, &st));
    } else {
        st = TBS_ST_EINVAL; // no object of the extended namespace
    }
    if (!parent) {
        *status = st != 0 ? st : TBS_ST_DIR_NOT_SELECTED;
        return nullptr;
    }
    lookup_nep *nep = lookup_add_nep(ctx, parent.get(), name, obj, HM_FOUND, HM_RULE, 1, &HM_TIME);
    *status = nep != nullptr ? 0 : TBS_ST_LENSD_ERROR;
    return nep;
}
