// Loaded objects of snapshot and automatic views: one DB_WSO per object,
// named by a workspace pathname (a shared, counted DB_WSO_DIR record for the
// directory pathname, plus the item name) and by a freeze key (replica,
// repository directory element, item name); a loaded symbolic link has a
// DB_WSO_SLINK naming its target. Every look-up goes through a 32-bit hash
// key and compares the names whole only where the hashes match.
#include <string.h>

#include "lib/ks/mem/garray.h"
#include "lib/ks/mem/strutl.h"
#include "lib/tbs/tbs_product.h"
#include "lib/view/server/db/tessel_int.h"
#include "lib/view/server/db/view_kind.h"

namespace {

// A size is split into 32 low bits and 24 high bits, the latter sharing a 32-bit word with 8 flag
// bits. Sizes must therefore stay below 2 to the power 56.
constexpr uint64_t WSO_SIZE_LIMIT = uint64_t{1} << 56;

void report_path(const char *op, const char *dir_pname, const char *item_name, tbs_status_t st)
{
    db_msg(TESSEL_MSG_OP_OF_PATH, op, dir_pname, item_name, tbs_strerror(st));
}

void report_dba(const char *op, int32_t dba, tbs_status_t st)
{
    db_msg(TESSEL_MSG_OP_OF_DBA, op, (long)(uint32_t)dba, tbs_strerror(st));
}

// Reads the record at dba (made current).
template <typename Rec> tbs_status_t rec_get(int32_t dba, Rec *rec, const char *name)
{
    // The record remains current after the read. wso_rewrite and db_frz_wso_delete depend on this
    // when they write or delete it without setting it again.
    tbs_status_t st = db_chk(dt_crset(&dba, &view_db_task, VDB), "D_CRSET", name);
    return st == 0 ? db_chk(dt_recread(rec, &view_db_task, VDB), "D_RECREAD", name) : st;
}

// Walks the entries of a duplicate key from value on: for each record,
// match(rec) says 1 found, 0 go on, -1 no later record can match. The found
// record is current and its address in *dba; TBS_ST_NOT_FOUND when none.
template <typename Rec, typename Match>
tbs_status_t key_walk(int field, const char *field_name, const void *value, const char *rec_name, Rec *rec,
                      int32_t *dba, Match match)
{
    // The first step finds the key value and later ones move along the index. Stepping does not
    // stop by itself where the value changes, so match must compare the key fields and answer -1
    // there.
    for (int found = dt_keyfind(field, value, &view_db_task, VDB);; found = dt_keynext(field, &view_db_task, VDB)) {
        if (found == S_NOTFOUND)
            return TBS_ST_NOT_FOUND;
        tbs_status_t st = db_chk(found, "D_KEYFIND", field_name);
        if (st == 0)
            st = db_chk(dt_recread(rec, &view_db_task, VDB), "D_RECREAD", rec_name);
        int verdict = 0;
        if (st == 0)
            st = match(*rec, &verdict);
        // A failure in match, for example while reading an overflow chain, ends the walk at once
        // instead of passing for a name that differs.
        if (st != 0)
            return st;
        if (verdict < 0)
            return TBS_ST_NOT_FOUND;
        if (verdict > 0)
            return db_cur_dba(dba);
    }
}

// Compares an item name with the current DB_WSO's.
tbs_status_t item_equal(const db_wso_t &w, const char *item_name, bool *equal)
{
    return db_text_equal(w.item_name, w.item_name_len, w.item_name_ovfl, item_name, strlen(item_name), equal);
}

// Fills the stored fields of a DB_WSO from info (not its directory, name,
// name hash or last visit); TBS_ST_ERROR for flags above 255, TBS_ST_EFBIG for
// a size too large. The link record stays as it is.
tbs_status_t fill_from(db_wso_t *w, const db_frz_wso_info_t *info)
{
    // Both limits are tested before the first assignment, so a refused info leaves the record in
    // memory unchanged.
    if (info->flags > 255) {
        tbs_log_int_error(TESSEL_SUBSYS, &_tessel_db_view_msg_table, TESSEL_MSG_ILLEGAL_VALUE, __FILE__, __LINE__,
                          nullptr);
        return TBS_ST_ERROR;
    }
    if (info->size >= WSO_SIZE_LIMIT)
        return TBS_ST_EFBIG;
    w->replica_uuid = info->replica_uuid;
    w->dir_elem_oid = info->dir_elem_oid;
    w->elem_oid = info->elem_oid;
    w->ver_oid = info->ver_oid;
    w->load_scope_oid = info->load_scope_oid;
    w->rule_word = info->rule;
    w->mtime = info->mtime;
    w->attr_word = info->attr;
    w->ftype = info->ftype;
    w->last_modified_gn = info->last_modified_gn;
    w->size_low = (uint32_t)info->size;
    // For size 0x123456789A and flags 5, size_low gets 0x3456789A and this word gets 0x12 shifted
    // up by 8 plus 5, which is 0x1205. info_read undoes the same split.
    w->size_high_and_flags = (uint32_t)(info->size >> 32) << 8 | info->flags;
    return 0;
}

// One identifier that is not null is enough to count as a link; an object without a link must have
// all three null.
bool has_slink(const db_frz_wso_info_t *info)
{
    return !tbs_uuid_eq(&info->slink_replica_uuid, &TBS_UUID_NULL) ||
           !tbs_oid_eq(&info->slink_elem_oid, &TBS_OID_NULL) || !tbs_oid_eq(&info->slink_ver_oid, &TBS_OID_NULL);
}

// Brings the link record of the DB_WSO at dba in line with info: rewritten,
// deleted or made (then WSO_SLINK_DBA is written). old_slink is the link
// record the object had.
tbs_status_t slink_update(int32_t dba, int32_t old_slink, const db_frz_wso_info_t *info)
{
    // The last member points back to the owning DB_WSO, so a rewritten link record keeps its owner
    // as well as getting the new target.
    db_wso_slink_t link{info->slink_replica_uuid, info->slink_elem_oid, info->slink_ver_oid, dba};
    bool wanted = has_slink(info);
    if (old_slink != 0) {
        tbs_status_t st = db_chk(dt_crset(&old_slink, &view_db_task, VDB), "D_CRSET", "DB_WSO_SLINK");
        if (st != 0)
            return st;
        // The address in the DB_WSO is not touched here. A rewritten link keeps its address, and
        // for a deleted one wso_rewrite has already stored zero in the object.
        return wanted ? db_chk(dt_recwrite(&link, &view_db_task, VDB), "D_RECWRITE", "DB_WSO_SLINK")
                      : db_chk(dt_delete(&view_db_task, VDB), "D_DELETE", "DB_WSO_SLINK");
    }
    if (!wanted)
        return 0;
    int32_t slink = 0;
    tbs_status_t st = db_chk(dt_fillnew(DB_WSO_SLINK, &link, &view_db_task, VDB), "D_FILLNEW", "DB_WSO_SLINK");
    if (st == 0)
        st = db_cur_dba(&slink);
    // Storing the link made it the current record, so the object must be made current again before
    // its link address is written.
    if (st == 0)
        st = db_chk(dt_crset(&dba, &view_db_task, VDB), "D_CRSET", "DB_WSO");
    if (st == 0)
        st = db_chk(dt_crwrite(WSO_SLINK_DBA, &slink, &view_db_task, VDB), "D_CRWRITE", "WSO_SLINK_DBA");
    return st;
}

// Rewrites the existing loaded object at dba from info.
tbs_status_t wso_rewrite(int32_t dba, const db_frz_wso_info_t *info)
{
    db_wso_t w;
    // Reading the record first preserves what fill_from leaves out: directory, item name, name
    // hash and last visit. The last visit in info is thus ignored when an object is rewritten.
    tbs_status_t st = rec_get(dba, &w, "DB_WSO");
    int32_t old_slink = w.slink_dba;
    if (st == 0)
        st = fill_from(&w, info);
    if (st == 0) {
        // Cleared in the same write as the other fields, so the object no longer names the link
        // record that slink_update is about to delete.
        if (!has_slink(info))
            w.slink_dba = 0;
        st = db_chk(dt_recwrite(&w, &view_db_task, VDB), "D_RECWRITE", "DB_WSO");
    }
    return st == 0 ? slink_update(dba, old_slink, info) : st;
}

// Makes the loaded object of a new workspace pathname.
tbs_status_t wso_create(const char *dir_pname, const char *item_name, const db_frz_wso_info_t *info)
{
    db_wso_t w{};
    // Done before anything is stored, so illegal flags or an oversized file are refused without
    // adding a directory record or raising its count.
    tbs_status_t st = fill_from(&w, info);
    if (st != 0)
        return st;
    size_t len = strlen(item_name);
    w.slink_dba = 0;
    // This hash is part of both look-up keys, so it must come from the same function that
    // db_frz_ws_lookup and db_frz_lookup use.
    w.item_name_hash = (int32_t)db_hash_name(item_name);
    w.item_name_len = (uint16_t)len;
    db_text_put_inline(w.item_name, item_name, len);
    // The largest value is stored as 0. Left as it is, it would compare as later than any session
    // in db_frz_wso_delete, and the object would be hidden there instead of deleted.
    w.last_visited = info->last_visited == UINT32_MAX ? 0 : info->last_visited;
    int32_t dba = 0;
    // Finds or makes the directory record and takes one reference on it for this object;
    // db_frz_wso_delete gives that reference back.
    st = db_frz_ws_dir_create(dir_pname, &w.dir_dba);
    if (st == 0)
        st = db_chk(dt_fillnew(DB_WSO, &w, &view_db_task, VDB), "D_FILLNEW", "DB_WSO");
    if (st == 0)
        st = db_cur_dba(&dba);
    // The chain is written after the object exists because it is given the object's address. Its
    // own address is then stored in the object by a separate field write.
    if (st == 0 && len > DB_WSO_ITEM_NAME_INLINE) {
        st = db_text_put_overflow(dba, w.item_name, item_name, len, &w.item_name_ovfl);
        if (st == 0)
            st = db_chk(dt_crwrite(WSO_ITEM_NAME_OVFL, &w.item_name_ovfl, &view_db_task, VDB), "D_CRWRITE",
                        "WSO_ITEM_NAME_OVFL");
    }
    return st == 0 ? slink_update(dba, 0, info) : st;
}

// Reads the DB_WSO at dba into info: the fields db_frz_get_info gives, and
// with whole the rest.
tbs_status_t info_read(int32_t dba, db_frz_wso_info_t *info, bool whole)
{
    db_wso_t w;
    *info = db_frz_wso_info_t{};
    tbs_status_t st = rec_get(dba, &w, "DB_WSO");
    // No size is passed to db_text_read, so the length has to be checked against the caller's
    // array before the name is copied.
    if (st == 0 && w.item_name_len >= sizeof info->item_name - 1)
        st = TBS_ST_ENAMETOOLONG;
    if (st == 0)
        st = db_text_read(dba, w.item_name, w.item_name_len, w.item_name_ovfl, info->item_name);
    if (st != 0)
        return st;
    info->flags = w.size_high_and_flags & 0xFF;
    info->dir_elem_oid = w.dir_elem_oid;
    info->elem_oid = w.elem_oid;
    info->ver_oid = w.ver_oid;
    info->rule = w.rule_word;
    // The short form ends here: directory pathname, replica, size, times, attributes, load scope
    // and link target keep the zero values set on entry.
    if (!whole)
        return 0;
    st = db_frz_ws_dir_get_info(w.dir_dba, info->dir_pname);
    if (st != 0)
        return st;
    info->replica_uuid = w.replica_uuid;
    // The shift by 8 drops the flags, so 0x1205 gives 0x12 as the high part, and with 0x3456789A
    // as the low part the size is 0x123456789A again. Widening before the shift by 32 keeps the
    // high bits.
    info->size = (uint64_t)(w.size_high_and_flags >> 8) << 32 | w.size_low;
    info->mtime = w.mtime;
    info->attr = w.attr_word;
    info->ftype = w.ftype;
    info->last_visited = w.last_visited;
    info->last_modified_gn = w.last_modified_gn;
    info->load_scope_oid = w.load_scope_oid;
    // Zero means the object has no link record, and the three link fields then stay null, which
    // has_slink reads as no link.
    if (w.slink_dba != 0) {
        db_wso_slink_t link;
        st = rec_get(w.slink_dba, &link, "DB_WSO_SLINK");
        if (st == 0) {
            info->slink_replica_uuid = link.replica_uuid;
            info->slink_elem_oid = link.elem_oid;
            info->slink_ver_oid = link.ver_oid;
        }
    }
    return st;
}

} // namespace

// Finds the directory record by the hash of its pathname and leaves it current, which
// db_frz_ws_dir_create uses to raise the count directly.
tbs_status_t db_frz_ws_dir_lookup(const char *pname, int32_t *dir_dba)
{
    DB_ASSERT_TRANS();
    int32_t hash = (int32_t)db_hash_name(pname);
    size_t len = strlen(pname);
    db_wso_dir_t d;
    tbs_status_t st = key_walk(WSO_DIR_PNAME_HASH, "WSO_DIR_PNAME_HASH", &hash, "DB_WSO_DIR", &d, dir_dba,
                               [&](const db_wso_dir_t &rec, int *verdict) {
                                   // Records with equal hashes lie together in the index, so the
                                   // first different hash proves that no further candidate
                                   // follows.
                                   if (rec.pname_hash != hash) {
                                       *verdict = -1;
                                       return tbs_status_t{0};
                                   }
                                   bool equal = false;
                                   tbs_status_t cmp = db_text_equal(rec.pname, rec.pname_len, rec.pname_ovfl,
                                                                    pname, len, &equal);
                                   *verdict = equal;
                                   return cmp;
                               });
    if (st != 0 && st != TBS_ST_NOT_FOUND)
        db_op_failed_arg("db_frz_ws_dir_lookup", pname, st);
    return st;
}

// Gives a shared directory record and adds one reference. The first object in a directory makes
// the record with a count of 1, the second raises it to 2, and each must be matched by one
// db_frz_ws_dir_delete.
tbs_status_t db_frz_ws_dir_create(const char *pname, int32_t *dir_dba)
{
    DB_ASSERT_WRITE();
    tbs_status_t st = db_frz_ws_dir_lookup(pname, dir_dba);
    if (st == 0) {
        int32_t refs = 0;
        // The look-up left the found record current, so its count can be read and written without
        // setting the record again.
        st = db_chk(dt_crread(WSO_DIR_REF_CNT, &refs, &view_db_task, VDB), "D_CRREAD", "WSO_DIR_REF_CNT");
        ++refs;
        if (st == 0)
            st = db_chk(dt_crwrite(WSO_DIR_REF_CNT, &refs, &view_db_task, VDB), "D_CRWRITE", "WSO_DIR_REF_CNT");
    } else if (st == TBS_ST_NOT_FOUND) {
        size_t len = strlen(pname);
        db_wso_dir_t d{};
        d.pname_hash = (int32_t)db_hash_name(pname);
        d.ref_cnt = 1;
        d.pname_len = (uint16_t)len;
        db_text_put_inline(d.pname, pname, len);
        st = db_chk(dt_fillnew(DB_WSO_DIR, &d, &view_db_task, VDB), "D_FILLNEW", "DB_WSO_DIR");
        if (st == 0)
            st = db_cur_dba(dir_dba);
        if (st == 0 && len > DB_WSO_DIR_PNAME_INLINE) {
            st = db_text_put_overflow(*dir_dba, d.pname, pname, len, &d.pname_ovfl);
            if (st == 0)
                st = db_chk(dt_crwrite(WSO_DIR_PNAME_OVFL, &d.pname_ovfl, &view_db_task, VDB), "D_CRWRITE",
                            "WSO_DIR_PNAME_OVFL");
        }
    }
    // A read-only database is passed back without a message here; the caller decides what to say
    // about it.
    if (st != 0 && st != TBS_ST_EROFS)
        db_op_failed_arg("db_frz_ws_dir_create", pname, st);
    return st;
}

// pname comes without a size, so the caller must provide room for the longest accepted name, 1022
// bytes, and its terminator.
tbs_status_t db_frz_ws_dir_get_info(int32_t dir_dba, char *pname)
{
    DB_ASSERT_TRANS();
    db_wso_dir_t d;
    tbs_status_t st = rec_get(dir_dba, &d, "DB_WSO_DIR");
    if (st == 0 && d.pname_len >= 1023)
        st = TBS_ST_ENAMETOOLONG;
    if (st == 0)
        st = db_text_read(dir_dba, d.pname, d.pname_len, d.pname_ovfl, pname);
    if (st != 0 && st != TBS_ST_NOT_FOUND)
        report_dba("db_frz_ws_dir_get_info", dir_dba, st);
    return st;
}

// Gives back one reference. A count of 3 is written back as 2, while a count of 1 falls to 0 and
// the record is deleted with its name chain.
tbs_status_t db_frz_ws_dir_delete(int32_t dir_dba)
{
    DB_ASSERT_WRITE();
    db_wso_dir_t d;
    tbs_status_t st = rec_get(dir_dba, &d, "DB_WSO_DIR");
    if (st == 0 && --d.ref_cnt > 0) {
        st = db_chk(dt_crwrite(WSO_DIR_REF_CNT, &d.ref_cnt, &view_db_task, VDB), "D_CRWRITE", "WSO_DIR_REF_CNT");
    } else if (st == 0) {
        st = db_chk(dt_disdel(&view_db_task, VDB), "D_DISDEL", "DB_WSO_DIR");
        // The record is gone by now, but its copy in d still has the chain's address.
        if (st == 0)
            st = db_bytes_delete(d.pname_ovfl);
    }
    if (st != 0 && st != TBS_ST_EROFS)
        report_dba("db_frz_ws_dir_delete", dir_dba, st);
    return st;
}

tbs_status_t db_frz_ws_lookup(const char *dir_pname, const char *item_name, int32_t *dba)
{
    DB_ASSERT_TRANS();
    // The directory address is not known yet; the look-up below fills it in. If the directory has
    // no record, the object cannot exist and the walk is skipped.
    db_wso_ws_key_t key{0, (int32_t)db_hash_name(item_name)};
    tbs_status_t st = db_frz_ws_dir_lookup(dir_pname, &key.dir_dba);
    db_wso_t w;
    if (st == 0)
        st = key_walk(WSO_WS_KEY, "WSO_WS_KEY", &key, "DB_WSO", &w, dba, [&](const db_wso_t &rec, int *verdict) {
            if (rec.dir_dba != key.dir_dba || rec.item_name_hash != key.name_hash) {
                *verdict = -1;
                return tbs_status_t{0};
            }
            bool equal = false;
            tbs_status_t cmp = item_equal(rec, item_name, &equal);
            *verdict = equal;
            return cmp;
        });
    if (st != 0 && st != TBS_ST_NOT_FOUND)
        report_path("db_frz_ws_lookup", dir_pname, item_name, st);
    return st;
}

tbs_status_t db_frz_lookup(const tbs_uuid_t *replica_uuid, const tbs_oid_t *dir_elem_oid, const char *item_name,
                           int32_t *dba)
{
    DB_ASSERT_TRANS();
    db_wso_frz_key_t key{*dir_elem_oid, (int32_t)db_hash_name(item_name)};
    db_wso_t w;
    tbs_status_t st =
        key_walk(WSO_FRZ_KEY, "WSO_FRZ_KEY", &key, "DB_WSO", &w, dba, [&](const db_wso_t &rec, int *verdict) {
            // The key holds only the directory element and the name hash. Passing either one ends
            // the walk, whereas a different replica under the same key just moves it on.
            if (!tbs_oid_eq(&rec.dir_elem_oid, dir_elem_oid) || rec.item_name_hash != key.name_hash) {
                *verdict = -1;
                return tbs_status_t{0};
            }
            bool equal = false;
            // The cheap uuid test comes first, so names, which may need their overflow chain read,
            // are compared only for the right replica.
            tbs_status_t cmp = tbs_uuid_eq(&rec.replica_uuid, replica_uuid) ? item_equal(rec, item_name, &equal) : 0;
            *verdict = equal;
            return cmp;
        });
    if (st != 0 && st != TBS_ST_NOT_FOUND)
        db_msg(TESSEL_MSG_OP_OF_FRZ_KEY, "db_frz_lookup", db_uuid_text(replica_uuid).s, db_oid_text(dir_elem_oid).s,
               item_name, tbs_strerror(st));
    return st;
}

tbs_status_t db_frz_ws_get_info(int32_t dba, db_frz_wso_info_t *info)
{
    DB_ASSERT_TRANS();
    tbs_status_t st = info_read(dba, info, true);
    if (st != 0)
        report_dba("db_frz_ws_get_info", dba, st);
    return st;
}

tbs_status_t db_frz_get_info(int32_t dba, db_frz_wso_info_t *info)
{
    DB_ASSERT_TRANS();
    tbs_status_t st = info_read(dba, info, false);
    if (st != 0 && st != TBS_ST_NOT_FOUND)
        report_dba("db_frz_get_info", dba, st);
    return st;
}

// Sets, replaces or removes the object of a pathname. A null info deletes it, an existing object
// is rewritten and a missing one is made. A null info for a missing object returns
// TBS_ST_NOT_FOUND silently.
tbs_status_t db_frz_ws_set_info(const char *dir_pname, const char *item_name, const db_frz_wso_info_t *info)
{
    DB_ASSERT_WRITE();
    int32_t dba = 0;
    tbs_status_t st = db_frz_ws_lookup(dir_pname, item_name, &dba);
    if (st == 0 && info == nullptr) {
        uint32_t session = 0;
        // Only automatic views hide objects visited later, so other views pass session 0, which
        // means delete without condition.
        if (view_is_automaticview)
            st = db_frz_ws_get_gen(&session, nullptr, nullptr);
        if (st == 0)
            st = db_frz_wso_delete(dba, session);
    } else if (st == 0) {
        st = wso_rewrite(dba, info);
    } else if (st == TBS_ST_NOT_FOUND && info != nullptr) {
        st = wso_create(dir_pname, item_name, info);
    }
    // TBS_ST_OK_WITH_EXCEPTION means that the object was hidden instead of deleted, so it is
    // returned to the caller but not reported as a failure.
    if (st != 0 && st != TBS_ST_NOT_FOUND && st != TBS_ST_OK_WITH_EXCEPTION)
        report_path("db_frz_ws_set_info", dir_pname, item_name, st);
    return st;
}

// Stores without looking for an existing object, which saves the walk of the index. The caller
// must know that the pathname has none yet.
tbs_status_t db_frz_ws_add_info(const char *dir_pname, const char *item_name, const db_frz_wso_info_t *info)
{
    DB_ASSERT_WRITE();
    tbs_status_t st = wso_create(dir_pname, item_name, info);
    if (st != 0)
        report_path("db_frz_ws_add_info", dir_pname, item_name, st);
    return st;
}

// Removes the object and what belongs to it: name chain, directory reference and link record. The
// copy in w supplies their addresses once the object itself is deleted.
tbs_status_t db_frz_wso_delete(int32_t dba, uint32_t session)
{
    DB_ASSERT_WRITE();
    db_wso_t w;
    tbs_status_t st = rec_get(dba, &w, "DB_WSO");
    if (st != 0)
        return st;
    // Visited after the generation being cleaned up: kept, but hidden.
    if (view_is_automaticview && session != 0 && w.last_visited > session) {
        // With session 10, an object last visited at 12 gets this load scope and is kept, while
        // one visited at 10 or earlier is deleted. A hidden object keeps its names, its link and
        // its directory reference.
        w.load_scope_oid = OVERRIDE_HIDDEN_LOAD_SCOPE_OID;
        st = db_chk(dt_recwrite(&w, &view_db_task, VDB), "D_RECWRITE", "DB_WSO");
        return st == 0 ? TBS_ST_OK_WITH_EXCEPTION : st;
    }
    st = db_chk(dt_disdel(&view_db_task, VDB), "D_DISDEL", "DB_WSO");
    if (st == 0)
        st = db_bytes_delete(w.item_name_ovfl);
    if (st == 0)
        st = db_frz_ws_dir_delete(w.dir_dba);
    if (st == 0 && w.slink_dba != 0) {
        // The preceding deletions have moved the current record, so the link record has to be set
        // explicitly before it is deleted.
        st = db_chk(dt_crset(&w.slink_dba, &view_db_task, VDB), "D_CRSET", "DB_WSO_SLINK");
        if (st == 0)
            st = db_chk(dt_disdel(&view_db_task, VDB), "D_DISDEL", "DB_WSO_SLINK");
    }
    return st;
}

// Logs the caller's file and line, not its own, and returns the status so that callers can pass it
// straight on.
tbs_status_t db_buffer_small(const char *file, int line)
{
    tbs_log_int_error(TESSEL_SUBSYS, &_tbs_cmsg_tbs_msg_table, TBS_MSG_BUFFER_SMALL, file, line, nullptr);
    return TBS_ST_ENAMETOOLONG;
}

// Puts a slash before the directory, so "a/b" with item "c" gives "/a/b/c". An empty item name
// stands for the directory itself and gives "/a/b" without a trailing slash. buf must have 1024
// bytes.
tbs_status_t db_frz_view_pname(const char *dir_pname, const char *item_name, char *buf)
{
    int cut = *item_name != '\0' ? strutl_concat(buf, 1024, 4, "/", dir_pname, "/", item_name)
                                 : strutl_concat(buf, 1024, 2, "/", dir_pname);
    return cut ? db_buffer_small(__FILE__, __LINE__) : 0;
}

// Makes the array on first use, when *array is null, and stores a heap copy of text at index. A
// pointer already in that place is overwritten without being freed, so index should be a new one.
tbs_status_t db_frz_append_path(char ***array, uint32_t index, const char *text)
{
    if (*array == nullptr && (*array = garray_create<char *>(STG_AREA_HEAP, 16)) == nullptr)
        return TBS_ST_ENOMEM;
    char *copy = stg_strdup(text);
    // If the array cannot grow, the copy is released here, since no one else has its address. The
    // array itself is left for the caller to free.
    if (copy == nullptr || garray_reserve(array, index) != 0) {
        stg_free(copy);
        return TBS_ST_ENOMEM;
    }
    (*array)[index] = copy;
    return 0;
}
