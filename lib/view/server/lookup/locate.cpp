// Locating objects: a file handle, a dbid within a repository entry or an
// oid becomes a referenced cached object, fetched from the view database or
// the repository when the object cache lacks it. A view-database cover
// yields the repository object it covers; a derived object both sides know
// yields the view's own record; a view-private derived object the
// repository now shares is re-typed. Stale records found on the way are
// deleted and answer TBS_ST_ESTALE. Also file handles and the event flushes of
// objects.
#include <string.h>

#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/pfm.h"
#include "lib/tbs/tbs_product.h"
#include "lib/view/server/lookup/lookup.h"
#include "lib/view/server/store/view_store.h"
#include "lib/view/server/core/view_state.h"
#include "lib/view/view_msg.h"
#include "lib/vob/vob_client.h"

namespace {

constexpr uint16_t CACHE_OBJ_FROM_VOB = 0x8;
// The highest meta type a repository has.
constexpr uint32_t REPO_MTYPE_MAX = VOB_MTYPE_ROLEMAP;

bool is_view_derived(uint32_t mtype) { return mtype == VOB_MTYPE_VIEW_DO || mtype == VOB_MTYPE_VIEW_SHARED_DO || mtype == VOB_MTYPE_VIEW_BUILT || mtype == VOB_MTYPE_VIEW_UNSHAREABLE_DO; }

bool is_derived(uint32_t mtype) { return mtype == VOB_MTYPE_DO_VERSION || mtype == VOB_MTYPE_DO; }

// Set while a version's or branch's element is located: what the
// repository then describes must be an element, so that replies naming each
// other as elements cannot make the search go round.
bool locating_element = false;
struct element_search {
    const bool outer = locating_element;
    element_search() { locating_element = true; }
    ~element_search() { locating_element = outer; }
    element_search(const element_search &) = delete;
    element_search &operator=(const element_search &) = delete;
};

// "Returning ESTALE" and TBS_ST_ESTALE.
tbs_status_t stale(const char *what)
{
    if (IMSG_TRACING("view", 1))
        imsg_print(IMSG_WARNING, &_view_view_msg_table, VIEW_MSG_RETURNING_ESTALE, what);
    return TBS_ST_ESTALE;
}

tbs_status_t stale_dbid(vob_entry *vob, int32_t dbid)
{
    return IMSG_TRACING("view", 1) ? stale(view_dbid2str(vob, dbid)) : TBS_ST_ESTALE;
}

tbs_status_t stale_obj(cache_obj *obj) { return IMSG_TRACING("view", 1) ? stale(obj_2str(obj)) : TBS_ST_ESTALE; }

void cover_not_in_vob(const tbs_oid_t *oid, int32_t dbid)
{
    char text[TBS_UUID_STR_LEN];
    imsg_print(IMSG_WARNING, &_view_view_msg_table, VIEW_MSG_COVER_NOT_IN_VOB, tbs_oid_to_str(oid, text),
               (unsigned long)(uint32_t)dbid, tbs_strerror(TBS_ST_NOT_FOUND));
}

// The view database's record of an oid within the entry's repository:
// TBS_ST_NOT_FOUND when the view keeps no database or no such record.
tbs_status_t view_db_find_oid(vob_entry *vob, const tbs_oid_t *oid, int32_t *dbid, int32_t *gen, tbs_fstat_db_t *fstat,
                              int32_t *mtype)
{
    if (!view_db_is_open())
        return TBS_ST_NOT_FOUND;
    return view_db_oid2dbid(vob->db_dbid, oid, dbid, gen, fstat, mtype);
}

// The repository's answer for an object, with its attribute record when one came.
struct vob_answer {
    int32_t dbid = 0;
    tbs_oid_t oid{};
    int mtype = 0;
    vob_dbid_t elem = 0;
    tbs_fstat_db_t fstat{};
    int checked_out = 0;
    const tbs_fstat_db_t *attrs() const { return fstat.type != 0 ? &fstat : nullptr; }
};

// Procedure 72: the repository's answer for an oid. 0, TBS_ST_NOT_FOUND (not
// reported), or a reported failure (a broken reply's dbid among them).
tbs_status_t ask_by_oid(vob_entry *vob, const tbs_oid_t *oid, int flag, vob_dbid_t view_dbid, int tmode, vob_answer *a)
{
    a->oid = *oid;
    vob_dbid_t dbid = 0;
    tbs_status_t st = vob->vobh == nullptr ? TBS_ST_VOB_ERROR
                                            : vob_obj_get_view_info_by_oid(vob->vobh, oid, flag, view_dbid, tmode,
                                                                           &dbid, &a->mtype, &a->elem, &a->fstat,
                                                                           &a->checked_out);
    if (st == 0)
        return vob_reply_dbid(vob, 72, "dbid", dbid, &a->dbid);
    return st == TBS_ST_NOT_FOUND ? st : vob_print_error_oid(vob, "vob_obj_get_view_info_by_oid", oid, st);
}

// Whether the repository enforces ACLs for a meta type, and then the rolemap
// oid of the object that governs them: 0 or TBS_ST_LENSD_ERROR.
tbs_status_t rolemap_of(vob_entry *vob, uint32_t mtype, int32_t dbid, tbs_oid_t *rmap)
{
    *rmap = TBS_OID_NULL;
    int enforced = 0;
    tbs_status_t st = acl_cache_get_acl_enforcement(vob, (int)mtype, &enforced);
    if (st != 0 && vob_print_error(vob, "acl_cache_get_acl_enforcement", nullptr, st) != 0)
        return TBS_ST_LENSD_ERROR;
    if (!enforced)
        return 0;
    if (vob->vobh == nullptr || vob_obj_get_rolemap_oid(vob->vobh, (vob_dbid_t)dbid, 0, rmap) != 0)
        return TBS_ST_LENSD_ERROR;
    return 0;
}

// A view-private derived object checked against the repository: returned
// as it is, re-typed when the repository now shares it, or deleted as
// stale. The object's reference passes to the result.
cache_obj *check_view_derived(vob_entry *vob, cache_obj *obj, tbs_status_t *status)
{
    vob_answer a;
    tbs_status_t st = ask_by_oid(vob, &obj->oid, 0, 0, 0, &a);
    if (st == TBS_ST_NOT_FOUND) {
        if (obj->mtype != VOB_MTYPE_VIEW_SHARED_DO)
            return obj;
        cover_not_in_vob(&obj->oid, obj->dbid);
        const tbs_status_t stale_st = stale_obj(obj);
        (void)view_db_delete(obj); // the answer is the stale status
        *status = stale_st;
        return nullptr;
    }
    if (st != 0) {
        *status = st;
        obj_flush(obj);
        return nullptr;
    }
    if (is_derived((uint32_t)a.mtype)) {
        if (obj->mtype != VOB_MTYPE_VIEW_SHARED_DO) {
            st = view_db_set_mtype(obj, VOB_MTYPE_VIEW_SHARED_DO);
            if (st != 0) {
                obj_flush(obj);
                *status = st;
                return nullptr;
            }
            obj->mtype = VOB_MTYPE_VIEW_SHARED_DO;
            if (IMSG_TRACING("view", 1)) {
                char text[TBS_UUID_STR_LEN];
                imsg_print(IMSG_WARNING, &_view_view_msg_table, VIEW_MSG_ABO_BECAME_DO,
                           tbs_oid_to_str(&obj->oid, text));
            }
        }
        return obj;
    }
    if (a.mtype == VOB_MTYPE_VERSION) {
        const tbs_status_t stale_st = stale_obj(obj);
        (void)view_db_delete(obj); // the answer is the stale status
        *status = stale_st;
        return nullptr;
    }
    *status = vob_bad_reply(vob, 72, "meta type", (unsigned long)(uint32_t)a.mtype);
    obj_flush(obj);
    return nullptr;
}

// The repository object of a cover whose dbid is cover_dbid, by its oid.
cache_obj *locate_covered(vob_entry *vob, const tbs_oid_t *oid, int32_t cover_dbid, int flag, tbs_status_t *status)
{
    // Known already when the repository and the view database disagree on
    // its meta type (it was then not joined to the cover): that object.
    if (cache_obj *cached = obj_get_by_oid(vob, oid, 0))
        return cached;
    vob_answer a;
    const tbs_status_t st = ask_by_oid(vob, oid, flag, vob->view_dbid, lensd.text_mode, &a);
    if (st == 0)
        return activate_vob_obj(vob, 72, a.dbid, oid, (uint32_t)a.mtype, a.elem, a.attrs(), a.checked_out, status);
    if (st != TBS_ST_NOT_FOUND) {
        *status = st;
        return nullptr;
    }
    cover_not_in_vob(oid, cover_dbid);
    if (cache_obj *cover = obj_get(vob, cover_dbid)) {
        if (cover->otype != CACHE_COVER_OBJ)
            pfm_assert_fail("obj->otype == CACHE_COVER_OBJ", __FILE__, __LINE__);
        imsg_print(IMSG_WARNING, &_view_view_msg_table, VIEW_MSG_VOB_STALE_FLUSHING, obj_2str(cover));
        (void)view_db_delete(cover); // flushed from the cache either way
    }
    char text[TBS_UUID_STR_LEN];
    *status = IMSG_TRACING("view", 1) ? stale(tbs_oid_to_str(oid, text)) : TBS_ST_ESTALE;
    return nullptr;
}

// The handle's generation against the object's: a missing one (0 or all
// ones) is filled in for root and the view's owner, who may reach anything
// in the view; any other caller must name the object's own, so that no one
// reaches an object by counting handles. A wrong one makes the object stale
// (released, TBS_ST_ESTALE).
bool generation_ok(const view_call_ctx *ctx, view_fhandle_t *fh, cache_obj *obj, tbs_status_t *status)
{
    if (fh->gen == (uint32_t)obj->gen)
        return true;
    if ((fh->gen == 0 || fh->gen == UINT32_MAX) && acl_is_root_or_owner(ctx)) {
        fh->gen = (uint32_t)obj->gen;
        return true;
    }
    *status = stale_obj(obj);
    obj_free(obj);
    return false;
}

// The entry of the handle's replica, brought up to date.
vob_entry *handle_vob(const view_fhandle_t *fh, tbs_status_t *status)
{
    vob_entry *vob = vob_find(&fh->vob_uuid, status);
    if (vob == nullptr)
        return nullptr;
    if ((*status = vob_validate(vob)) != 0)
        return nullptr;
    return vob;
}

// Whether obj is the repository's own object (the directory of its root's
// name, cached under the replica uuid as its oid): no file object, so
// nothing a client names reaches it.
bool is_repository_obj(const cache_obj *obj) { return obj->dbid == 1 && obj->mtype == VOB_MTYPE_VOB; }

// A dbid taken from a client's handle: 0 names nothing, and the
// repository's own object is no object a handle names (both stale).
cache_obj *locate_handle_dbid(vob_entry *vob, uint32_t dbid, tbs_status_t *status)
{
    if (dbid == 0) {
        *status = stale("0x0");
        return nullptr;
    }
    cache_obj *obj = locate_dbid(vob, (int32_t)dbid, 1, status);
    if (obj != nullptr && is_repository_obj(obj)) {
        obj_free(obj);
        *status = stale_dbid(vob, (int32_t)dbid);
        return nullptr;
    }
    return obj;
}

// One half of a handle (its object or its element dbid) in the handle's
// replica, brought up to date, generation checked.
cache_obj *locate_handle_half(const view_call_ctx *ctx, view_fhandle_t *fh, uint32_t dbid, tbs_status_t *status)
{
    vob_entry *vob = handle_vob(fh, status);
    if (vob == nullptr)
        return nullptr;
    cache_obj *obj = locate_handle_dbid(vob, dbid, status);
    if (obj == nullptr || !generation_ok(ctx, fh, obj, status))
        return nullptr;
    return obj;
}

} // namespace

// --- Objects -----------------------------------------------------------------------------------

cache_obj *locate_dbid(vob_entry *vob, int32_t dbid, int vob_flag, tbs_status_t *status)
{
    *status = 0;
    // A dbid of 0 names nothing, wherever it was read.
    if (dbid == 0) {
        *status = stale("0x0");
        return nullptr;
    }
    tbs_oid_t oid;
    if (cache_obj *obj = obj_get(vob, dbid)) {
        if (obj->otype != CACHE_COVER_OBJ)
            return obj;
        if (obj->cover_obj != nullptr) {
            cache_obj *covered = obj_inc_ref(obj->cover_obj);
            obj_free(obj);
            return covered;
        }
        oid = obj->oid;
        obj_free(obj);
        return locate_covered(vob, &oid, dbid, vob_flag, status);
    }
    if (dbid < 0) {
        int32_t gen = 0, mtype = 0, vob_dbid = 0;
        tbs_fstat_db_t fstat{};
        tbs_status_t st = view_db_dbid2oid(dbid, &gen, &oid, &fstat, &mtype, &vob_dbid);
        if (st != 0) {
            *status = st;
            return nullptr;
        }
        if (vob_dbid != vob->db_dbid) {
            *status = stale_dbid(vob, dbid);
            return nullptr;
        }
        cache_obj *obj = locate_activate_view_obj(vob, dbid, &oid, (uint32_t)mtype, gen, &fstat, status);
        if (obj != nullptr || *status != 0)
            return obj;
        return locate_covered(vob, &oid, dbid, vob_flag, status);
    }
    vob_answer a;
    tbs_status_t st = vob->vobh == nullptr ? TBS_ST_VOB_ERROR
                                            : vob_obj_get_view_info(vob->vobh, (vob_dbid_t)dbid, vob_flag,
                                                                    vob->view_dbid, lensd.text_mode, &a.oid, &a.mtype,
                                                                    &a.elem, &a.fstat, &a.checked_out);
    if (st == TBS_ST_NOT_FOUND) {
        *status = stale_dbid(vob, dbid);
        return nullptr;
    }
    if (st != 0) {
        *status = vob_print_error_dbid(vob, "vob_obj_get_view_info", dbid, st);
        return nullptr;
    }
    (void)group_trans_piggy_back_sent();
    if (is_derived((uint32_t)a.mtype)) {
        // The view's own record of a derived object it also holds.
        if (cache_obj *obj = obj_get_by_oid(vob, &a.oid, 0))
            return obj;
        int32_t vdbid = 0, vgen = 0, vmtype = 0;
        tbs_fstat_db_t vfstat{};
        st = view_db_find_oid(vob, &a.oid, &vdbid, &vgen, &vfstat, &vmtype);
        if (st == 0) {
            cache_obj *obj = locate_activate_view_obj(vob, vdbid, &a.oid, (uint32_t)vmtype, vgen, &vfstat, status);
            if (obj == nullptr && *status == 0) {
                obj_unexpected_mtype(__LINE__, (uint32_t)vmtype, &a.oid);
                *status = TBS_ST_LENSD_ERROR;
            }
            return obj;
        }
        if (st != TBS_ST_NOT_FOUND) {
            *status = st;
            return nullptr;
        }
    }
    return activate_vob_obj(vob, 71, dbid, &a.oid, (uint32_t)a.mtype, a.elem, a.attrs(), a.checked_out, status);
}

cache_obj *locate_oid(vob_entry *vob, const tbs_oid_t *oid, int vob_flag, tbs_status_t *status)
{
    *status = 0;
    if (cache_obj *obj = obj_get_by_oid(vob, oid, 0)) {
        // The oids come from requests and loaded records: the replica's
        // uuid taken as an oid names no file object.
        if (!is_repository_obj(obj))
            return obj;
        *status = stale_obj(obj);
        obj_free(obj);
        return nullptr;
    }
    int32_t vdbid = 0, vgen = 0, vmtype = 0;
    tbs_fstat_db_t vfstat{};
    tbs_status_t st = view_db_find_oid(vob, oid, &vdbid, &vgen, &vfstat, &vmtype);
    if (st == 0) {
        cache_obj *obj = locate_activate_view_obj(vob, vdbid, oid, (uint32_t)vmtype, vgen, &vfstat, status);
        if (obj != nullptr || *status != 0)
            return obj;
    } else if (st != TBS_ST_NOT_FOUND) {
        *status = st;
        return nullptr;
    }
    vob_answer a;
    st = ask_by_oid(vob, oid, vob_flag, vob->view_dbid, lensd.text_mode, &a);
    if (st == 0)
        return activate_vob_obj(vob, 72, a.dbid, oid, (uint32_t)a.mtype, a.elem, a.attrs(), a.checked_out, status);
    *status = st;
    return nullptr;
}

cache_obj *activate_vob_obj(vob_entry *vob, int proc, int32_t dbid, const tbs_oid_t *oid, uint32_t mtype,
                            vob_dbid_t elem, const tbs_fstat_db_t *fstat, int checkedout, tbs_status_t *status)
{
    *status = 0;
    // Callers pass dbids taken through vob_reply_dbid or their own request's.
    if (dbid <= 0)
        pfm_assert_fail("dbid != TBS_DBID_NULL && dbid < VIEW_DB_INODE_OFFSET", __FILE__, __LINE__);
    // The rest of the reply is checked before anything is cached.
    int32_t elem_dbid = 0;
    switch (mtype) {
    case VOB_MTYPE_DIR_ELEM: case VOB_MTYPE_FILE_ELEM:
        break;
    case VOB_MTYPE_SLINK: case VOB_MTYPE_DO:
        if (locating_element) {
            *status = vob_bad_reply(vob, proc, "element's meta type", (unsigned long)mtype);
            return nullptr;
        }
        break;
    case VOB_MTYPE_DIR_VERSION: case VOB_MTYPE_DO_VERSION: case VOB_MTYPE_VERSION: case VOB_MTYPE_BRANCH:
        if (locating_element) {
            *status = vob_bad_reply(vob, proc, "element's meta type", (unsigned long)mtype);
            return nullptr;
        }
        if ((*status = vob_reply_dbid(vob, proc, "element", elem, &elem_dbid)) != 0)
            return nullptr;
        break;
    default:
        // The repository's other objects (types, replicas, ...) are no file
        // objects: a handle or name of one is stale. A meta type past
        // those, or one of the view's own, is no answer of a repository.
        if (mtype >= 1 && mtype <= REPO_MTYPE_MAX && mtype != VOB_MTYPE_VIEW_PRIVATE && !is_view_derived(mtype)) {
            *status = stale_dbid(vob, dbid);
            return nullptr;
        }
        *status = vob_bad_reply(vob, proc, "meta type", (unsigned long)mtype);
        return nullptr;
    }
    if (obj_is_cover_mtype(mtype)) {
        // A view record covers one repository object: another dbid cached
        // under this oid means the repository gave the oid twice.
        cache_obj *cover = obj_get_by_oid(vob, oid, 1);
        const bool taken = cover != nullptr && cover->cover_obj != nullptr;
        obj_free(cover);
        if (taken) {
            *status = vob_bad_reply(vob, proc, "dbid of a known oid", (unsigned long)(uint32_t)dbid);
            return nullptr;
        }
    }
    tbs_oid_t rmap;
    cache_obj *obj = nullptr;
    switch (mtype) {
    case VOB_MTYPE_DIR_ELEM:
    case VOB_MTYPE_FILE_ELEM:
        if ((*status = rolemap_of(vob, mtype, dbid, &rmap)) != 0)
            return nullptr;
        obj = obj_alloc_rmap(vob, dbid, oid, mtype, &rmap, vob->gen);
        if (obj != nullptr && checkedout)
            obj->flags |= CACHE_OBJ_CHECKEDOUT;
        break;
    case VOB_MTYPE_DIR_VERSION:
    case VOB_MTYPE_DO_VERSION:
    case VOB_MTYPE_VERSION:
    case VOB_MTYPE_BRANCH: {
        cache_obj *elem = nullptr;
        {
            const element_search search;
            elem = locate_dbid(vob, elem_dbid, 0, status);
        }
        if (elem == nullptr)
            return nullptr;
        if (elem->otype != CACHE_ELEM_OBJ) {
            // Known to the cache as another kind of object.
            obj_free(elem);
            *status = vob_bad_reply(vob, proc, "element", (unsigned long)(uint32_t)elem_dbid);
            return nullptr;
        }
        if (rolemap_of(vob, mtype == VOB_MTYPE_BRANCH ? (uint32_t)VOB_MTYPE_FILE_ELEM : mtype, elem_dbid, &rmap) == 0)
            obj = obj_alloc_rmap(vob, dbid, oid, mtype, &rmap, vob->gen);
        if (obj == nullptr) {
            obj_free(elem);
            *status = TBS_ST_LENSD_ERROR;
            return nullptr;
        }
        obj_set_elem(obj, elem);
        if (mtype != VOB_MTYPE_BRANCH) {
            obj->load_scope_oid = elem->load_scope_oid;
            obj->last_visited = elem->last_visited;
        }
        obj_free(elem); // obj keeps its own reference
        break;
    }
    case VOB_MTYPE_SLINK:
    case VOB_MTYPE_DO:
        obj = obj_alloc(vob, dbid, oid, mtype, vob->gen);
        break;
    default: // refused above
        *status = TBS_ST_LENSD_ERROR;
        return nullptr;
    }
    if (obj == nullptr) {
        *status = TBS_ST_LENSD_ERROR;
        return nullptr;
    }
    vob_good_reply(vob, proc);
    obj->flags |= CACHE_OBJ_FROM_VOB;
    if (obj_is_cover_mtype(mtype)) {
        const tbs_status_t st = locate_cover_get(obj);
        if (st != 0) {
            obj_flush(obj);
            *status = st;
            return nullptr;
        }
    }
    if (fstat != nullptr)
        fstat_cache_update_obj(obj, fstat);
    return obj;
}

cache_obj *locate_activate_view_obj(vob_entry *vob, int32_t dbid, const tbs_oid_t *oid, uint32_t mtype, int32_t gen,
                                    const tbs_fstat_db_t *fstat, tbs_status_t *status)
{
    *status = 0;
    if (!obj_is_cover_mtype(mtype) && mtype != VOB_MTYPE_VIEW_PRIVATE && !is_view_derived(mtype)) {
        obj_unexpected_mtype(__LINE__, mtype, oid);
        *status = TBS_ST_LENSD_ERROR;
        return nullptr;
    }
    cache_obj *obj = obj_alloc(vob, dbid, oid, mtype, gen);
    if (obj == nullptr) {
        *status = TBS_ST_LENSD_ERROR;
        return nullptr;
    }
    if (fstat != nullptr)
        fstat_cache_update_obj(obj, fstat);
    if (obj_is_cover_mtype(mtype)) {
        // The cover stays cached; the caller goes on to what it covers.
        obj_free(obj);
        return nullptr;
    }
    if (mtype == VOB_MTYPE_VIEW_PRIVATE)
        return obj;
    return check_view_derived(vob, obj, status);
}

cache_obj *view_db_create(view_call_ctx *ctx, cache_obj *dir, const char *name, const tbs_oid_t *oid,
                          const view_set_attr_t *attrs, view_name_state_t state, int derived, const char *text,
                          tbs_status_t *status)
{
    view_db_made_t made{};
    *status = view_db_create_inode(ctx, dir, name, oid, attrs, state, derived, text, &made);
    if (*status != 0)
        return nullptr;
    cache_obj *obj = locate_activate_view_obj(made.vob, made.dbid, oid, made.mtype, made.gen, &made.fstat, status);
    if (obj == nullptr) {
        PFM_ASSERT(*status != 0);
        return nullptr;
    }
    // The listing's entry carries the name's stored state as a listing read
    // gives it: a lookup answered from the record alone finds the name there.
    lookup_view_add(ctx, dir, name, obj, made.stored, made.cookie, (int)made.stored);
    return obj;
}

tbs_status_t locate_cover_get(cache_obj *obj)
{
    vob_entry *vob = obj->vob;
    if (cache_obj *cover = obj_get_by_oid(vob, &obj->oid, 1)) {
        if (cover->cover_obj != nullptr)
            pfm_assert_fail("cover_obj->cover_obj == NULL", __FILE__, __LINE__);
        obj_set_cover(obj, cover);
        obj_free(cover);
        return 0;
    }
    int32_t vdbid = 0, vgen = 0, vmtype = 0;
    tbs_fstat_db_t vfstat{};
    const tbs_status_t st = view_db_find_oid(vob, &obj->oid, &vdbid, &vgen, &vfstat, &vmtype);
    if (st == TBS_ST_NOT_FOUND)
        return 0;
    if (st != 0)
        return st;
    if ((uint32_t)vmtype != obj->mtype) {
        if (vmtype != VOB_MTYPE_VIEW_PRIVATE && !is_view_derived((uint32_t)vmtype))
            obj_unexpected_mtype(__LINE__, (uint32_t)vmtype, &obj->oid);
        return 0;
    }
    if (!obj_is_cover_mtype(obj->mtype)) {
        obj_unexpected_mtype(__LINE__, obj->mtype, &obj->oid);
        return TBS_ST_LENSD_ERROR;
    }
    cache_obj *cover = obj_alloc(vob, vdbid, &obj->oid, obj->mtype, vgen);
    if (cover == nullptr)
        return TBS_ST_LENSD_ERROR;
    obj_set_cover(obj, cover);
    obj_free(cover);
    fstat_cache_update_obj(cover, &vfstat);
    return 0;
}

// --- File handles ------------------------------------------------------------------------------

cache_obj *locate_fhandle(vob_entry *vob, const view_fhandle_t *fh, tbs_status_t *status)
{
    return locate_handle_dbid(vob, fh->obj_dbid, status);
}

cache_obj *locate_validate_fhandle(view_call_ctx *ctx, view_fhandle_t *fh, int *elem_side, tbs_status_t *status)
{
    cache_obj *obj = locate_handle_half(ctx, fh, fh->obj_dbid, status);
    if (obj != nullptr && elem_side != nullptr)
        *elem_side = (fh->flags & VIEW_FH_ELEM_SIDE) != 0 ? 1 : 0;
    return obj;
}

cache_obj *locate_fhandle_elem(view_call_ctx *ctx, view_fhandle_t *fh, tbs_status_t *status)
{
    return locate_handle_half(ctx, fh, fh->elem_dbid, status);
}

cache_obj *locate_revalidate_fhandle(view_call_ctx *ctx, view_fhandle_t *fh, tbs_status_t *status)
{
    vob_entry *vob = handle_vob(fh, status);
    if (vob == nullptr)
        return nullptr;
    cache_obj *obj = locate_handle_dbid(vob, fh->obj_dbid, status);
    // A version gone from the repository: its element selects anew.
    if (obj == nullptr && *status == TBS_ST_ESTALE && (fh->flags & VIEW_FH_ELEM_SIDE) == 0 && fh->elem_dbid != 0 &&
        fh->elem_dbid != fh->obj_dbid)
        obj = locate_handle_dbid(vob, fh->elem_dbid, status);
    if (obj == nullptr || !generation_ok(ctx, fh, obj, status))
        return nullptr;
    if ((fh->flags & VIEW_FH_ELEM_SIDE) != 0)
        return obj;
    cache_obj *selected = lookup_revalidate(ctx, obj, status);
    obj_free(obj);
    return selected;
}

uint32_t makehandle(cache_obj *obj, int elem_side, view_fhandle_t *fh)
{
    memset(fh, 0, sizeof *fh);
    if (obj->vob != nullptr)
        fh->vob_uuid = obj->vob->replica_uuid;
    fh->obj_dbid = (uint32_t)obj->dbid;
    fh->gen = (uint32_t)obj->gen;
    uint32_t flags = elem_side ? VIEW_FH_ELEM_SIDE : 0;
    switch (obj->mtype) {
    case VOB_MTYPE_DIR_VERSION: case VOB_MTYPE_DO_VERSION: case VOB_MTYPE_VERSION:
        fh->elem_dbid = (uint32_t)(obj->elem != nullptr ? obj->elem->dbid : obj->dbid);
        break;
    case VOB_MTYPE_VOB: case VOB_MTYPE_SLINK: case VOB_MTYPE_DO: case VOB_MTYPE_VIEW_PRIVATE: case VOB_MTYPE_VIEW_DO: case VOB_MTYPE_VIEW_SHARED_DO: case VOB_MTYPE_VIEW_BUILT: case VOB_MTYPE_VIEW_UNSHAREABLE_DO:
        fh->elem_dbid = (uint32_t)obj->dbid;
        break;
    case VOB_MTYPE_BRANCH:
        fh->elem_dbid = (uint32_t)(obj->elem != nullptr ? obj->elem->dbid : obj->dbid);
        flags = VIEW_FH_ELEM_SIDE;
        break;
    case VOB_MTYPE_DIR_ELEM: case VOB_MTYPE_FILE_ELEM:
        fh->elem_dbid = (uint32_t)obj->dbid;
        flags = VIEW_FH_ELEM_SIDE;
        break;
    default:
        obj_unexpected_mtype(__LINE__, obj->mtype, &obj->oid);
        fh->elem_dbid = UINT32_MAX;
        fh->gen = ~fh->gen;
        break;
    }
    if (obj->dbid < 0)
        flags |= VIEW_FH_VIEW_OBJ;
    fh->flags = flags;
    return flags;
}

// --- Attribute updates and event flushes ---------------------------------------------------------

void locate_cache_update(vob_entry *vob, int32_t dbid, const tbs_fstat_db_t *fstat)
{
    cache_obj *obj = obj_get_or_stamp(vob, dbid);
    if (obj == nullptr)
        return;
    if (fstat != nullptr) {
        fstat_cache_update_obj(obj, fstat);
        obj_free(obj);
    } else {
        obj_flush(obj);
    }
}

void locate_invalidate_oid(vob_entry *vob, const tbs_oid_t *oid)
{
    while (cache_obj *obj = obj_get_by_oid(vob, oid, 0))
        obj_flush(obj);
}

void locate_event_flush(vob_entry *vob, int32_t dbid)
{
    cache_obj *obj = obj_get_or_stamp(vob, dbid);
    if (obj == nullptr)
        return;
    if (IMSG_TRACING("view", 2))
        imsg_print(IMSG_WARNING, &_view_view_msg_table, VIEW_MSG_FLUSHING_OBJ, obj_2str(obj));
    obj_flush(obj);
}

void locate_event_flush_oid(vob_entry *vob, const tbs_oid_t *oid)
{
    while (cache_obj *obj = obj_get_by_oid(vob, oid, 0)) {
        if (IMSG_TRACING("view", 2)) {
            char text[TBS_UUID_STR_LEN];
            imsg_print(IMSG_WARNING, &_view_view_msg_table, VIEW_MSG_FLUSHING_OBJ_OID, tbs_oid_to_str(oid, text));
        }
        obj_flush(obj);
    }
}
