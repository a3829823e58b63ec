// Walks over the database as a whole or per repository: the inventory of
// names, the inode inventory, stranded inodes, the config-record check,
// re-pointing a repository to another replica, and the lists of derived
// objects. Every batch keeps its position in the caller's cursor alone, so
// other calls may run between the batches of one walk.
#include <string.h>

#include <algorithm>

#include "lib/tbs/tbs_product.h"
#include "lib/view/server/db/tessel_int.h"
#include "lib/vob/vob_types.h"

namespace {

// A null pointer counts as the null uuid, so a caller may pass either one to leave the repository
// open. The pointer test has to come first, as the comparison reads through it.
bool is_null_uuid(const tbs_uuid_t *u) { return u == nullptr || tbs_uuid_eq(u, &TBS_UUID_NULL); }

bool derived_mtype(int32_t mtype)
{
    return mtype == VOB_MTYPE_DO_VERSION || mtype == VOB_MTYPE_DO || mtype == VOB_MTYPE_VIEW_DO || mtype == VOB_MTYPE_VIEW_SHARED_DO || mtype == VOB_MTYPE_VIEW_UNSHAREABLE_DO;
}

// Whether an entry passes the inventory's selection bits.
bool inventory_selected(int flags, uint32_t name_flags, int32_t mtype)
{
    // No bits set means no filter at all, not an empty selection.
    if (flags == 0)
        return true;
    bool whiteout2 = (name_flags & DB_NAME_WHITEOUT2) != 0;
    bool derived = derived_mtype(mtype);
    // The first two classes can overlap, while the third is what neither of them covers. A name
    // with DB_NAME_WHITEOUT2 on a derived object therefore passes with DB_INV_WHITEOUT2 or with
    // DB_INV_DERIVED, but not with DB_INV_OTHERS alone.
    return ((flags & DB_INV_WHITEOUT2) && whiteout2) || ((flags & DB_INV_DERIVED) && derived) ||
           ((flags & DB_INV_OTHERS) && !whiteout2 && !derived);
}

// One inventory batch being written.
struct inventory_t {
    char *buf;
    uint32_t size;
    // Bytes of whole, kept records. Anything written past this point belongs to a dropped or
    // unfinished record and is overwritten by the next one.
    uint32_t used = 0;
    int flags;
    // Read only in directory mode, which is entered only after a lookup of this uuid succeeded, so
    // it is not null there.
    const tbs_uuid_t *replica_uuid; // directory mode: the given ones
    const tbs_oid_t *dir_oid;
};

// Fills the record of the current entry `ent` (at ent_dba) at the batch's
// end; the caller made room for it. *kept false when the selection bits
// drop it (it takes no space then).
tbs_status_t inventory_put(inventory_t &inv, int32_t ent_dba, const db_dir_ent_t &ent, uint32_t cursor,
                           bool scan_mode, int32_t dir_vob_dba, const tbs_oid_t &dir_oid, bool *kept)
{
    uint32_t rec_size = db_inventory_rec_size(ent.name_len);
    char *out = inv.buf + inv.used;
    // Clears the whole record, so that no old buffer contents stay in bytes that neither the
    // header nor the name fills.
    memset(out, 0, rec_size);
    // The header is built apart and copied in only once the entry is known to be kept; the name
    // goes straight to its place behind it.
    db_inventory_rec_t hdr{};
    hdr.cursor = cursor;
    hdr.dir_oid = dir_oid;
    hdr.name_len = ent.name_len;
    // The two low state bits map to separate flags: a name_state of 2 gives DB_NAME_WHITEOUT2
    // alone, 3 gives both.
    hdr.flags = DB_NAME_IN_VIEW_DB | ((ent.name_state & 1) ? DB_NAME_WHITEOUT : 0) |
                ((ent.name_state & 2) ? DB_NAME_WHITEOUT2 : 0);
    tbs_status_t st = db_text_read(ent_dba, ent.name, ent.name_len, ent.bytes_dba, out + DB_INVENTORY_HEADER);
    if (st != 0)
        db_msg(TESSEL_MSG_DIR_STRING_READ, tbs_strerror(st));
    // The membership test below works on the current record, and the reads done since the entry
    // was fetched may have left another one current.
    if (st == 0)
        st = db_chk(dt_crset(&ent_dba, &view_db_task, VDB), "D_CRSET", "DB_DIR_ENT");
    // S_EOS means that the entry is linked to no inode. It also stands in after a failure, so that
    // the inode reads are skipped.
    int member = st == 0 ? dt_ismember(INODE_OID_SET, &view_db_task, VDB) : S_EOS;
    int32_t mtype = 0;
    if (st == 0 && member != S_EOS) {
        st = db_chk(member, "D_ISMEMBER", "INODE_OID_SET");
        // Selecting the set through its member also selects its owner, the inode, whose fields
        // D_CSOREAD then reads.
        if (st == 0)
            st = db_chk(dt_setmr(INODE_OID_SET, &view_db_task, VDB), "D_SETMR", "INODE_OID_SET");
        if (st == 0)
            st = db_chk(dt_csoread(INODE_OID_SET, INODE_OID, &hdr.obj_oid, &view_db_task, VDB), "D_CSOREAD",
                        "INODE_OID");
        if (st == 0)
            st = db_chk(dt_csoread(INODE_OID_SET, INODE_MTYPE, &mtype, &view_db_task, VDB), "D_CSOREAD",
                        "INODE_MTYPE");
    } else {
        // The object's oid stays zero and mtype stays 0 for such a name.
        hdr.flags |= DB_NAME_NO_OBJECT;
    }
    // A scan crosses repositories, so the uuid has to come from the directory's own repository
    // record. An address of 0, which db_mark_inode_stranded leaves in an inode, has no such
    // record, and the uuid stays zero.
    if (st == 0 && scan_mode && dir_vob_dba != 0) {
        st = db_chk(dt_crset(&dir_vob_dba, &view_db_task, VDB), "D_CRSET", "DB_VOB");
        if (st == 0)
            st = db_chk(dt_crread(REPLICA_UUID, &hdr.replica_uuid, &view_db_task, VDB), "D_CRREAD", "REPLICA_UUID");
        if (st != 0)
            db_msg(TESSEL_MSG_VOB_GET_UUID, (long)(uint32_t)dir_vob_dba, tbs_strerror(st));
    } else if (!scan_mode) {
        hdr.replica_uuid = *inv.replica_uuid;
    }
    *kept = st == 0 && inventory_selected(inv.flags, hdr.flags, mtype);
    if (*kept) {
        memcpy(out, &hdr, DB_INVENTORY_HEADER);
        inv.used += rec_size;
    }
    return st;
}

// The current directory entry and its address.
tbs_status_t current_entry(int32_t *dba, db_dir_ent_t *ent)
{
    tbs_status_t st = db_cur_dba(dba);
    if (st == 0)
        st = db_chk(dt_recread(ent, &view_db_task, VDB), "D_RECREAD", "DB_DIR_ENT");
    return st;
}

// Scan mode: every name in record order, of the repository vob_dba (0: all)
// and of directories with oid (null: all).
tbs_status_t inventory_scan(inventory_t &inv, uint32_t offset, int32_t vob_dba, const tbs_oid_t *oid,
                            uint32_t *next, int *end)
{
    // The status of the entry being handled; engine codes from the walk itself are kept apart in
    // `found`.
    tbs_status_t st = 0;
    int found = db_scan_from(DB_DIR_ENT, offset);
    for (; found == S_OKAY; found = dt_recnext(&view_db_task, VDB)) {
        int32_t dba = 0;
        db_dir_ent_t ent;
        st = current_entry(&dba, &ent);
        if (st != 0)
            return st;
        // The cursor is the address of the last record handled, so the walk goes on strictly above
        // it. Addresses are compared unsigned, as the cursor is.
        if ((uint32_t)dba <= offset)
            continue;
        // A record must leave at least one byte over: with 64 bytes free, one of 64 waits for the
        // next batch. A return of 0 here leaves *end at 0, so the caller comes back with *next.
        // With nothing written yet, the same buffer would fail again, hence the error.
        if (db_inventory_rec_size(ent.name_len) >= inv.size - inv.used)
            return inv.used > 0 ? 0 : TBS_ST_ENAMETOOLONG;
        tbs_oid_t dir_oid;
        int32_t dir_vob_dba = 0;
        st = db_chk(dt_setmr(DIR_ENT_SET, &view_db_task, VDB), "D_SETMR", "DIR_ENT_SET");
        // Climbs two sets: from the entry to the directory record that owns it, then from that
        // record, as a member of INODE_OID_SET, to the directory's inode.
        if (st == 0)
            st = db_chk(dt_setmo(INODE_OID_SET, DIR_ENT_SET, &view_db_task, VDB), "D_SETMO", "INODE_OID_SET");
        if (st == 0)
            st = db_chk(dt_csoread(INODE_OID_SET, INODE_OID, &dir_oid, &view_db_task, VDB), "D_CSOREAD", "INODE_OID");
        if (st == 0)
            st = db_chk(dt_csoread(INODE_OID_SET, INODE_VOB_DBA, &dir_vob_dba, &view_db_task, VDB), "D_CSOREAD",
                        "INODE_VOB_DBA");
        if (st != 0)
            return st;
        // Entries passed over here do not move *next, unlike those that the selection bits drop in
        // inventory_put.
        if ((oid != nullptr && !tbs_oid_eq(oid, &dir_oid)) || (vob_dba != 0 && dir_vob_dba != vob_dba))
            continue;
        bool kept = false;
        st = inventory_put(inv, dba, ent, (uint32_t)dba, true, dir_vob_dba, dir_oid, &kept);
        if (st != 0)
            return st;
        *next = (uint32_t)dba;
    }
    // S_NOTFOUND is the normal end of the records; any other code is an engine failure and must
    // not be taken for the end.
    if (found != S_NOTFOUND)
        return tessel_err("D_RECNEXT", "DB_DIR_ENT", found);
    *end = 1;
    return 0;
}

// Directory mode: the names of one directory inode in name-hash order after
// the hash `offset` (0: from the first). The cursor is a hash, so names that
// share one are handed out in the same batch or not at all.
tbs_status_t inventory_dir(inventory_t &inv, uint32_t offset, int32_t dir_dba, uint32_t *next, int *end)
{
    struct {
        int32_t dir_dba;
        // The smallest signed value sorts before the directory's other hashes, so a start from 0
        // lands at its first name.
        int32_t hash;
    } key{dir_dba, offset == 0 ? INT32_MIN : (int32_t)offset};
    int found = dt_keyfind(DIR_ENT_KEY, &key, &view_db_task, VDB);
    // An exact hit counts only at the start, where it is a name whose hash is INT32_MIN. When
    // resuming, the hit is a name of the hash already handed out, so the walk steps past it.
    bool take_found = found == S_OKAY && offset == 0;
    // Any other code is left in `found`: the loop is then not entered and the check after it
    // reports the failure.
    if (found == S_OKAY || found == S_NOTFOUND)
        found = take_found ? S_OKAY : dt_keynext(DIR_ENT_KEY, &view_db_task, VDB);
    // The fill level and cursor as they were before the current hash's first name, which is where
    // the batch is cut back to.
    uint32_t group_used = 0, group_next = *next;
    bool group_open = false;
    for (; found == S_OKAY; found = dt_keynext(DIR_ENT_KEY, &view_db_task, VDB)) {
        decltype(key) at;
        tbs_status_t st = db_chk(dt_keyread(&at, &view_db_task), "D_KEYREAD", "DIR_ENT_KEY");
        if (st != 0)
            return st;
        // The key sorts by directory first, so another directory's address means that this one's
        // names are done. `found` is still S_OKAY then, which the check after the loop allows for.
        if (at.dir_dba != dir_dba)
            break;
        // Names of the hash the caller has seen were handed out whole.
        if (offset != 0 && at.hash == (int32_t)offset)
            continue;
        // *next holds the hash of the last name handled. Take hashes 5, 9, 9 where the second 9
        // does not fit: the mark was set at the first 9, so the batch shrinks to the name with 5,
        // *next returns to 5, and the next batch begins with both 9s.
        if (!group_open || (uint32_t)at.hash != *next) {
            group_used = inv.used;
            group_next = *next;
        }
        group_open = true;
        int32_t dba = 0;
        db_dir_ent_t ent;
        st = current_entry(&dba, &ent);
        if (st != 0)
            return st;
        if (db_inventory_rec_size(ent.name_len) >= inv.size - inv.used) {
            // The batch ends before this hash's first name.
            inv.used = group_used;
            *next = group_next;
            // Nothing is left when the names of one hash alone overflow the buffer; returning 0
            // would make the caller repeat the same call forever.
            return inv.used > 0 ? 0 : TBS_ST_ENAMETOOLONG;
        }
        bool kept = false;
        st = inventory_put(inv, dba, ent, (uint32_t)at.hash, false, 0, *inv.dir_oid, &kept);
        if (st != 0)
            return st;
        *next = (uint32_t)at.hash;
    }
    if (found != S_OKAY && found != S_NOTFOUND)
        return tessel_err("D_KEYNEXT", "DIR_ENT_KEY", found);
    *end = 1;
    return 0;
}

void report_oid(int index, const tbs_oid_t *oid, tbs_status_t st) { db_msg(index, db_oid_text(oid).s, tbs_strerror(st)); }

// Replaces the replica uuid at the start of every record of rectype that
// holds old_uuid there.
tbs_status_t uuid_replace(int rectype, const char *name, const tbs_uuid_t *old_uuid, const tbs_uuid_t *new_uuid)
{
    int found = dt_recfrst(rectype, &view_db_task, VDB);
    for (; found == S_OKAY; found = dt_recnext(&view_db_task, VDB)) {
        // Room for either record type; the whole record is read and written back, so its other
        // fields stay as they were.
        union {
            db_do_t d;
            db_unelevated_ref_t u;
        } rec;
        tbs_status_t st = db_chk(dt_recread(&rec, &view_db_task, VDB), "D_RECREAD", name);
        tbs_uuid_t *first = rectype == DB_DO ? &rec.d.replica_uuid : &rec.u.replica_uuid;
        if (st == 0 && tbs_uuid_eq(first, old_uuid)) {
            *first = *new_uuid;
            st = db_chk(dt_recwrite(&rec, &view_db_task, VDB), "D_RECWRITE", name);
        }
        if (st != 0)
            return st;
    }
    return found == S_NOTFOUND ? 0 : tessel_err("D_RECNEXT", name, found);
}

// In a write transaction of its own: points the repository record of
// old_uuid (and, with all, its derived objects and references) to new_uuid.
tbs_status_t vob_repoint(const tbs_uuid_t *old_uuid, const tbs_uuid_t *new_uuid, bool all)
{
    // The walks, the repository record and the commit share this transaction, so a failure part
    // way does not leave some records under the new uuid and others under the old.
    tbs_status_t st = db_trans_start(1);
    int32_t dbid = 0;
    // The repository must be found under its old uuid before anything is changed.
    if (st == 0)
        st = db_vob_lookup(old_uuid, &dbid);
    if (st == 0 && all)
        st = uuid_replace(DB_DO, "DB_DO", old_uuid, new_uuid);
    if (st == 0 && all)
        st = uuid_replace(DB_UNELEVATED_REF, "DB_UNELEVATED_REF", old_uuid, new_uuid);
    int32_t dba = db_dba_of(dbid);
    db_vob_t rec;
    // The walks above leave other records current, so the repository's is selected again before it
    // is read and rewritten.
    if (st == 0)
        st = db_chk(dt_crset(&dba, &view_db_task, VDB), "D_CRSET", "DB_VOB");
    if (st == 0)
        st = db_chk(dt_recread(&rec, &view_db_task, VDB), "D_RECREAD", "DB_VOB");
    if (st == 0) {
        rec.replica_uuid = *new_uuid;
        st = db_chk(dt_recwrite(&rec, &view_db_task, VDB), "D_RECWRITE", "DB_VOB");
    }
    // The abort depends on the global state because the start itself may have failed, with no
    // write transaction open.
    if (st == 0)
        st = db_trans_end(1);
    else if (tessel_db_trans_state == DB_TRANS_WRITE)
        db_trans_abort(1);
    // These three statuses go back to the caller without this message.
    if (st != 0 && st != TBS_ST_NOT_FOUND && st != TBS_ST_VIEWDB_NEEDS_RECOVERY && st != TBS_ST_EROFS)
        db_msg(TESSEL_MSG_CHANGE_VOB_OID, tbs_strerror(st));
    return st;
}

} // namespace

// Hands out one batch of names. With both a repository and a directory oid given, the cursor is a
// name hash; otherwise it is a record address. The ids must therefore stay the same through all
// batches of a walk. Batches are repeated with offset set to *next until *end is 1.
tbs_status_t db_inventory(uint32_t offset, const tbs_uuid_t *replica_uuid, const tbs_oid_t *oid, int flags,
                          uint32_t size, char *buf, uint32_t *next, uint32_t *bytes, int *end)
{
    *end = 0;
    DB_ASSERT_TRANS();
    *bytes = 0;
    *next = offset;
    int32_t vob_dbid = 0;
    if (!is_null_uuid(replica_uuid)) {
        tbs_status_t st = db_vob_lookup(replica_uuid, &vob_dbid);
        // An unknown repository has no names: the walk ends empty and without an error.
        if (st == TBS_ST_NOT_FOUND) {
            *end = 1;
            return 0;
        }
        if (st != 0)
            return st;
    }
    bool null_oid = oid == nullptr || tbs_oid_eq(oid, &TBS_OID_NULL);
    inventory_t inv{buf, size, 0, flags, replica_uuid, oid};
    tbs_status_t st;
    if (vob_dbid != 0 && !null_oid) {
        int32_t dir = 0;
        st = db_inode_lookup(vob_dbid, oid, &dir);
        if (st == TBS_ST_NOT_FOUND) {
            *end = 1;
            return 0;
        }
        if (st == 0)
            st = inventory_dir(inv, offset, db_dba_of(dir), next, end);
    } else {
        st = inventory_scan(inv, offset, vob_dbid == 0 ? 0 : db_dba_of(vob_dbid), null_oid ? nullptr : oid, next, end);
    }
    // On failure *bytes is still 0, so whatever was already put into the buffer does not count.
    if (st != 0) {
        *end = 0;
        db_msg(TESSEL_MSG_INVENTORY, (long)*next, tbs_strerror(st));
        return st;
    }
    *bytes = inv.used;
    return 0;
}

// Lists inodes in key order, by repository and then oid, starting strictly after resume_oid,
// whether or not that oid exists. There is no end flag: a return of 0 with *n below count means
// that the walk is over. Without same_repository it runs on into the repositories that sort later.
tbs_status_t db_inode_inventory(int32_t vob_dbid, const tbs_oid_t *resume_oid, int32_t *dbids, int count, int *n,
                                int same_repository)
{
    DB_ASSERT_TRANS();
    *n = 0;
    int32_t vob_dba = db_dba_of(vob_dbid);
    db_inode_key_t key{vob_dba, *resume_oid};
    // Only sets the position in the index. A miss is as good as a hit, since the loop begins with
    // the next key either way.
    int found = dt_keyfind(INODE_KEY, &key, &view_db_task, VDB);
    if (found != S_OKAY && found != S_NOTFOUND)
        return tessel_err("D_KEYFIND", "INODE_KEY", found);
    if (count < 1)
        return 0;
    for (found = dt_keynext(INODE_KEY, &view_db_task, VDB); found == S_OKAY;
         found = dt_keynext(INODE_KEY, &view_db_task, VDB)) {
        int32_t dba = 0, at_vob = 0;
        tbs_status_t st = db_cur_dba(&dba);
        if (st == 0)
            st = db_chk(dt_crread(INODE_VOB_DBA, &at_vob, &view_db_task, VDB), "D_CRREAD", "INODE_VOB_DBA");
        if (st != 0)
            return st;
        // Repositories are contiguous in the key, so the first inode of another one ends the list.
        if (same_repository && at_vob != vob_dba)
            return 0;
        dbids[(*n)++] = db_dbid_of(dba);
        if (*n == count)
            return 0;
    }
    return found == S_OKAY || found == S_NOTFOUND ? 0 : tessel_err("D_KEYNEXT", "INODE_KEY", found);
}

// Detaches an inode from its repository and stamps the event time given by the caller.
tbs_status_t db_mark_inode_stranded(int32_t dbid, int32_t seconds, int32_t microseconds)
{
    if (dbid >= 0)
        return TBS_ST_LENSD_ERROR;
    DB_ASSERT_WRITE();
    int32_t dba = db_dba_of(dbid);
    db_inode_t rec;
    tbs_status_t st = db_make_current(dba, DB_INODE);
    if (st == 0)
        st = db_chk(dt_recread(&rec, &view_db_task, VDB), "D_RECREAD", "DB_INODE");
    // An inode already detached has no repository, so marking it again drops no second reference
    // and only renews the time.
    if (st == 0 && rec.vob_dba != 0)
        st = db_vob_rm_ref(rec.vob_dba);
    // Dropping the reference may leave another record current, and D_RECWRITE writes to the
    // current one.
    if (st == 0)
        st = db_chk(dt_crset(&dba, &view_db_task, VDB), "D_CRSET", "DB_INODE");
    if (st == 0) {
        rec.vob_dba = 0;
        rec.fstat.evtime_sec = seconds;
        rec.fstat.evtime_usec = microseconds;
        st = db_chk(dt_recwrite(&rec, &view_db_task, VDB), "D_RECWRITE", "DB_INODE");
    }
    if (st != 0)
        db_msg(TESSEL_MSG_MARK_STRANDED);
    return st;
}

tbs_status_t db_fsck_crs(void)
{
    DB_ASSERT_WRITE();
    tbs_status_t st = 0;
    int found = dt_recfrst(DB_CR, &view_db_task, VDB);
    for (; st == 0 && found == S_OKAY; found = dt_recnext(&view_db_task, VDB)) {
        int32_t parents = 0, vob_refs = 0;
        st = db_chk(dt_crread(CR_PARENT_REF_CNT, &parents, &view_db_task, VDB), "D_CRREAD", "CR_PARENT_REF_CNT");
        // Makes the config record the owner of its set, so that D_MEMBERS counts the references
        // that hang on this record.
        if (st == 0)
            st = db_chk(dt_setor(UNELEVATED_CR_SET, &view_db_task, VDB), "D_SETOR", "UNELEVATED_CR_SET");
        if (st == 0)
            st = db_chk(dt_members(UNELEVATED_CR_SET, &vob_refs, &view_db_task, VDB), "D_MEMBERS",
                        "UNELEVATED_CR_SET");
        // Only a record nothing refers to goes: a repository's reference
        // keeps it as much as the view's own.
        if (st == 0 && parents == 0 && vob_refs == 0)
            st = db_cr_discon();
    }
    // Looks at the walk's code only when no step failed, so the first error is the one returned.
    if (st == 0 && found != S_NOTFOUND)
        st = tessel_err("D_RECNEXT", "DB_CR", found);
    if (st != 0)
        db_msg(TESSEL_MSG_FSCK_CRS, tbs_strerror(st));
    return st;
}

// Moves the repository record together with the derived objects and unelevated references that
// carry the old uuid.
tbs_status_t db_change_vob_oid(const tbs_uuid_t *old_uuid, const tbs_uuid_t *new_uuid)
{
    return vob_repoint(old_uuid, new_uuid, true);
}

// Changes the repository record alone; derived objects and references keep the old uuid.
tbs_status_t db_reparent_replica_uuid(const tbs_uuid_t *old_uuid, const tbs_uuid_t *new_uuid)
{
    return vob_repoint(old_uuid, new_uuid, false);
}

// Lists one repository's derived objects of one meta type, filling three parallel arrays of at
// least max items. An unknown repository is an error here, unlike in db_inventory, and on failure
// *end is 1 and *n is 0, so a caller looping on *end stops.
tbs_status_t db_get_dos(uint32_t offset, int32_t mtype, const tbs_uuid_t *replica_uuid, int max, tbs_oid_t *oids,
                        int32_t *dbids, uint32_t *link_counts, int *n, uint32_t *next, int *end)
{
    *end = 0;
    DB_ASSERT_TRANS();
    *n = 0;
    *next = offset;
    if (max < 1)
        return 0;
    int32_t vob_dbid = 0;
    tbs_status_t st = db_vob_lookup(replica_uuid, &vob_dbid);
    int found = st == 0 ? db_scan_from(DB_DO, offset) : S_NOTFOUND;
    for (; st == 0 && found == S_OKAY; found = dt_recnext(&view_db_task, VDB)) {
        int32_t dba = 0;
        db_do_t rec;
        st = db_cur_dba(&dba);
        if (st == 0)
            st = db_chk(dt_recread(&rec, &view_db_task, VDB), "D_RECREAD", "DB_DO");
        if (st != 0 || (uint32_t)dba <= offset)
            continue;
        *next = (uint32_t)dba;
        // The cursor has already moved, so records of other repositories are not visited again by
        // the next batch.
        if (!tbs_uuid_eq(&rec.replica_uuid, replica_uuid))
            continue;
        int32_t dbid = 0, at_mtype = 0;
        tbs_fstat_db_t fstat;
        // A derived object whose inode is not found ends the walk with that status; it is not
        // passed over.
        st = db_inode_lookup(vob_dbid, &rec.oid, &dbid);
        if (st == 0)
            st = db_inode_read(dbid, nullptr, nullptr, &fstat, &at_mtype, nullptr);
        if (st != 0 || at_mtype != mtype)
            continue;
        oids[*n] = rec.oid;
        dbids[*n] = dbid;
        link_counts[*n] = fstat.nlink;
        // A full batch returns with *end at 0 even if this was the last match; the next call then
        // finds nothing and sets it.
        if (++*n == max)
            return 0;
    }
    if (st == 0 && found != S_NOTFOUND)
        st = tessel_err("D_RECNEXT", "DB_DO", found);
    if (st != 0) {
        *end = 1;
        *n = 0;
        db_msg(TESSEL_MSG_GET_DOS, (long)*next, tbs_strerror(st));
        return st;
    }
    *end = 1;
    return 0;
}

// Sets found[i] to 1 or 0 for each oid, looking only at the oid and not at the repository. After
// an engine failure, the items from the failing one on are left unset.
tbs_status_t db_dos_found(const tbs_oid_t *oids, int count, int *found)
{
    DB_ASSERT_TRANS();
    for (int i = 0; i < count; ++i) {
        int st = dt_keyfind(DO_OID, &oids[i], &view_db_task, VDB);
        if (st != S_OKAY && st != S_NOTFOUND) {
            tessel_err("D_KEYFIND", "DO_OID", st);
            report_oid(TESSEL_MSG_DOS_FOUND, &oids[i], TBS_ST_LENSD_ERROR);
            return TBS_ST_LENSD_ERROR;
        }
        found[i] = st == S_OKAY;
    }
    return 0;
}
