// Config records and derived objects of builds run in the view: saving and
// reading a record, the references repository replicas hold on it, the holds
// of build sessions, derived objects made unshareable, and the listing and
// testing of the derived objects the view database holds. Each operation is
// one transaction of the view database.
#include <string.h>

#include <vector>

#include "lib/ks/msg/imsg.h"
#include "lib/view/server/db/tessel_db.h"
#include "lib/view/server/lookup/lookup.h"
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/server/store/view_store.h"
#include "lib/view/server/core/view_state.h"
#include "lib/view/view_msg.h"

namespace {

static_assert(sizeof(tbs_oid_t) == sizeof(tbs_uuid_t), "the further ids of a record travel as uuids");

bool one_of(tbs_status_t st, std::initializer_list<tbs_status_t> quiet)
{
    for (tbs_status_t q : quiet)
        if (st == q)
            return true;
    return false;
}

// "<op> of <first oid> failed: <status>" unless the status is quiet.
void report_cr(const char *op, const tbs_oid_t *first, tbs_status_t st, std::initializer_list<tbs_status_t> quiet)
{
    if (st == 0 || one_of(st, quiet))
        return;
    char text[TBS_UUID_STR_LEN] = "";
    if (first != nullptr)
        tbs_oid_to_str(first, text);
    imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_CR_OP_FAILED, op, text, tbs_strerror(st));
}

// One write transaction around a reference change of the derived objects.
tbs_status_t vob_ref_change(view_call_ctx *ctx, const tbs_oid_t *do_oids, int count, const tbs_uuid_t *replica_uuid,
                            tbs_status_t (*change)(const tbs_oid_t *, int, const tbs_uuid_t *))
{
    view_db_trans trans;
    tbs_status_t st = acl_check_view_mod(ctx, ACL_CHECK_WRITE);
    if (st != 0)
        return st;
    if ((st = trans.start(1)) == 0)
        st = trans.end(change(do_oids, count, replica_uuid));
    return st;
}

// The replica uuid of the repository record vob_dbid, inside a transaction:
// 0, or TBS_ST_NOT_FOUND when no record has that dbid.
tbs_status_t replica_of(int32_t vob_dbid, tbs_uuid_t *replica_uuid)
{
    uint32_t cursor = 0;
    for (;;) {
        tbs_uuid_t uuids[16];
        int n = 0, end = 0;
        tbs_status_t st = db_inventory_vobs(cursor, 0, 16, uuids, &n, &cursor, &end);
        for (int i = 0; st == 0 && i < n; i++) {
            int32_t dbid = 0;
            if ((st = db_vob_lookup(&uuids[i], &dbid)) == 0 && dbid == vob_dbid) {
                *replica_uuid = uuids[i];
                return 0;
            }
        }
        if (st != 0)
            return st;
        if (end != 0 || n == 0)
            return TBS_ST_NOT_FOUND;
    }
}

// A derived object of the unshareable list as read before the change.
struct unshare_t {
    int32_t dbid;
    tbs_oid_t oid;
    int32_t mtype;
    int links;
    tbs_uuid_t replica;
};

} // namespace

tbs_status_t view_cr_save(view_call_ctx *ctx, const tbs_oid_t *do_oids, const tbs_uuid_t *do_vobs, int count,
                          int count2, const tbs_uuid_t *vobs, const tbs_cr_compressed_t *cr)
{
    view_db_trans trans;
    tbs_status_t st = acl_check_view_mod(ctx, ACL_CHECK_WRITE);
    if (st != 0)
        return st;
    if (cr == nullptr || count < 1 || count2 < 0)
        st = TBS_ST_EINVAL;
    std::vector<tbs_oid_t> further;
    if (st == 0) {
        further.resize((size_t)count2);
        if (count2 > 0)
            memcpy(further.data(), vobs, (size_t)count2 * sizeof(tbs_oid_t));
        st = trans.start(1);
    }
    if (st == 0) {
        st = db_cr_create(do_oids, do_vobs, count, further.data(), count2, cr, 1, 0);
        // One reference per distinct replica of the derived objects.
        for (int i = 0; st == 0 && i < count; i++) {
            bool seen = false;
            for (int j = 0; j < i && !seen; j++)
                seen = tbs_uuid_eq(&do_vobs[j], &do_vobs[i]) != 0;
            if (!seen)
                st = db_cr_add_vob_ref(do_oids, count, &do_vobs[i]);
        }
        st = trans.end(st);
    }
    report_cr("view_cr_save", count > 0 ? &do_oids[0] : nullptr, st, {TBS_ST_EROFS, TBS_ST_VIEWDB_NEEDS_RECOVERY, TBS_ST_EEXIST, TBS_ST_EINVAL});
    return st;
}

tbs_status_t view_cr_get(view_call_ctx *ctx, const tbs_oid_t *do_oids, int count, tbs_cr_compressed_t **cr)
{
    view_db_trans trans;
    *cr = nullptr;
    tbs_status_t st = acl_check_view_mod(ctx, ACL_CHECK_READ);
    if (st != 0)
        return st;
    if (count < 1)
        return TBS_ST_EINVAL;
    if ((st = trans.start(0)) == 0)
        st = trans.end(db_cr_get(do_oids, count, cr));
    if (st != 0 && *cr != nullptr) {
        db_cr_free(*cr); // read, but the transaction did not end well
        *cr = nullptr;
    }
    report_cr("view_cr_get", &do_oids[0], st, {TBS_ST_VIEWDB_NEEDS_RECOVERY, TBS_ST_NOT_FOUND});
    return st;
}

void view_cr_free(tbs_cr_compressed_t *cr) { db_cr_free(cr); }

tbs_status_t view_cr_add_vob_ref(view_call_ctx *ctx, const tbs_oid_t *do_oids, int count,
                                 const tbs_uuid_t *replica_uuid)
{
    const tbs_status_t st = vob_ref_change(ctx, do_oids, count, replica_uuid, db_cr_add_vob_ref);
    report_cr("view_cr_add_vob_ref", count > 0 ? &do_oids[0] : nullptr, st, {TBS_ST_NOT_FOUND, TBS_ST_VIEWDB_NEEDS_RECOVERY, TBS_ST_EACCES, TBS_ST_EEXIST, TBS_ST_EINVAL, TBS_ST_EROFS});
    return st;
}

tbs_status_t view_cr_rm_vob_ref(view_call_ctx *ctx, const tbs_oid_t *do_oids, int count,
                                const tbs_uuid_t *replica_uuid)
{
    const tbs_status_t st = vob_ref_change(ctx, do_oids, count, replica_uuid, db_cr_rm_vob_ref);
    report_cr("view_cr_rm_vob_ref", count > 0 ? &do_oids[0] : nullptr, st, {TBS_ST_NOT_FOUND, TBS_ST_VIEWDB_NEEDS_RECOVERY, TBS_ST_EACCES, TBS_ST_EINVAL, TBS_ST_EROFS});
    return st;
}

tbs_status_t view_db_dos_to_unshareable(view_call_ctx *ctx, const uint32_t *dbids, int count)
{
    view_db_trans trans;
    tbs_status_t st = acl_check_view_mod(ctx, ACL_CHECK_WRITE);
    if (st != 0)
        return st;
    std::vector<unshare_t> list((size_t)(count > 0 ? count : 0));
    // The dbid a failure names; one of the transaction itself names the
    // first of the list (0 for an empty one).
    uint32_t failed = count > 0 ? dbids[0] : 0;
    if ((st = trans.start(1)) == 0) {
        // Every entry is checked before any changes.
        for (int i = 0; st == 0 && i < count; i++) {
            unshare_t &u = list[(size_t)i];
            u.dbid = (int32_t)dbids[i];
            tbs_fstat_db_t fs{};
            int32_t vob_dbid = 0;
            // A view dbid has its top bit set; anything else names no inode.
            st = u.dbid < 0 ? db_inode_read(u.dbid, nullptr, &u.oid, &fs, &u.mtype, &vob_dbid) : TBS_ST_ESTALE;
            if (st == 0 && u.mtype != VOB_MTYPE_VIEW_DO && u.mtype != VOB_MTYPE_VIEW_SHARED_DO && u.mtype != VOB_MTYPE_VIEW_BUILT && u.mtype != VOB_MTYPE_VIEW_UNSHAREABLE_DO)
                st = TBS_ST_EINVAL;
            u.links = (int)fs.nlink;
            if (st == 0)
                st = replica_of(vob_dbid, &u.replica);
            // A dbid listed again is changed, and its reference dropped, once.
            for (int j = 0; st == 0 && j < i; j++)
                if (list[(size_t)j].dbid == u.dbid)
                    u.mtype = VOB_MTYPE_VIEW_UNSHAREABLE_DO;
            if (st != 0)
                failed = dbids[i];
        }
        for (int i = 0; st == 0 && i < count; i++) {
            if (list[(size_t)i].mtype != VOB_MTYPE_VIEW_UNSHAREABLE_DO && (st = db_inode_set_oid(list[(size_t)i].dbid, nullptr, VOB_MTYPE_VIEW_UNSHAREABLE_DO, 0)) != 0)
                failed = dbids[i];
        }
        st = trans.end(st);
    }
    if (st != 0) {
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_DOS_TO_UNSHAREABLE, (unsigned long)failed,
                   tbs_strerror(st));
        return st;
    }
    for (const unshare_t &u : list) {
        // The object is cached under its old meta type.
        vob_entry *vob = vob_find_cached(&u.replica);
        if (vob != nullptr)
            locate_cache_update(vob, u.dbid, nullptr);
        if ((u.mtype != VOB_MTYPE_VIEW_DO && u.mtype != VOB_MTYPE_VIEW_SHARED_DO) || u.links <= 0)
            continue;
        // The repository's count is advisory: a failure is only reported.
        tbs_status_t found = 0;
        vob = vob_find(&u.replica, &found);
        if (vob == nullptr)
            imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_DOS_TO_UNSHAREABLE, (unsigned long)(uint32_t)u.dbid,
                       tbs_strerror(found));
        else
            (void)view_db_update_do_ref(vob, &u.oid, -u.links); // advisory, as above
    }
    return 0;
}

tbs_status_t view_db_get_dos(uint32_t cursor, int kind, const tbs_uuid_t *replica_uuid, int count, tbs_oid_t *oids,
                             uint32_t *dbids, uint32_t *link_counts, int *returned, uint32_t *next, int *end)
{
    view_db_trans trans;
    *returned = 0;
    *next = cursor;
    *end = 0;
    if (count > (int)VIEW_GET_DOS_MAX)
        count = (int)VIEW_GET_DOS_MAX;
    tbs_status_t st = trans.start(0);
    if (st == 0)
        st = trans.end(db_get_dos(cursor, kind, replica_uuid, count, oids, reinterpret_cast<int32_t *>(dbids),
                              link_counts, returned, next, end));
    if (st != 0) {
        *returned = 0;
        char text[TBS_UUID_STR_LEN];
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_GET_DOS, tbs_uuid_to_str(replica_uuid, text),
                   (unsigned long)cursor);
    }
    return st;
}

tbs_status_t view_db_dos_found(const tbs_oid_t *oids, int count, int32_t *found)
{
    view_db_trans trans;
    tbs_status_t st = trans.start(0);
    if (st == 0)
        st = trans.end(db_dos_found(oids, count, found));
    return st;
}
