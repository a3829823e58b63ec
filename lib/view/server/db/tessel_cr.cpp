// Config records: their bytes lie in the config-record file ".s/view_db.crs_file"
// at the offset their DB_CR keeps, with a checksum; free space of the file is
// kept as DB_CR_FREE extents (best fit, merged with their neighbours when
// freed). A DB_CR owns a DB_DO per derived object (keyed by oid), DB_SUB_DO
// batches of references to the config records of its sub-objects, and a
// DB_UNELEVATED_REF per repository that refers to it. The record lives while
// the view or a repository refers to it.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <initializer_list>

#include "lib/ks/file/fileutl.h"
#include "lib/ks/mem/stg.h"
#include "lib/tbs/tbs_product.h"
#include "lib/view/server/db/tessel_int.h"

namespace {

void report(int index, const char *id, tbs_status_t st)
{
    imsg_print(IMSG_ERROR, &_tessel_db_view_msg_table, index, id, tbs_strerror(st));
}

void report_dba(int index, int32_t dba, tbs_status_t st)
{
    imsg_print(IMSG_ERROR, &_tessel_db_view_msg_table, index, (long)(uint32_t)dba, tbs_strerror(st));
}

bool is_null_oid(const tbs_oid_t *oid) { return tbs_oid_eq(oid, &TBS_OID_NULL); }

// Whole transfers at a 64-bit offset; false with errno (EIO for a file that
// ends early).
bool write_all(int fd, const char *p, size_t n, uint64_t off)
{
    while (n > 0) {
        ssize_t w = pwrite(fd, p, n, (off_t)off);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= (size_t)w;
        off += (uint64_t)w;
    }
    return true;
}

bool read_all(int fd, char *p, size_t n, uint64_t off)
{
    while (n > 0) {
        ssize_t r = pread(fd, p, n, (off_t)off);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return false;
        if (r == 0) {
            errno = EIO;
            return false;
        }
        p += r;
        n -= (size_t)r;
        off += (uint64_t)r;
    }
    return true;
}

uint32_t checksum(const char *bytes, uint32_t len)
{
    uint32_t crc = 0;
    fileutl_crc_buffer(bytes, len, &crc);
    return crc;
}

// Makes the config record (the owner in DO_OID_SET) of the current DB_DO
// the set's current owner; its address in *cr_dba when asked.
tbs_status_t owner_of_current_do(int32_t *cr_dba)
{
    tbs_status_t st = db_chk(dt_setmr(DO_OID_SET, &view_db_task, VDB), "D_SETMR", "DO_OID_SET");
    if (st == 0 && cr_dba != nullptr)
        st = db_chk(dt_csoget(DO_OID_SET, cr_dba, &view_db_task, VDB), "D_CSOGET", "DO_OID_SET");
    return st;
}

// The config record of the first of the oids that has a DB_DO;
// TBS_ST_NOT_FOUND when none has.
tbs_status_t cr_find(const tbs_oid_t *oids, int n, int32_t *cr_dba)
{
    for (int i = 0; i < n; ++i) {
        int found = dt_keyfind(DO_OID, &oids[i], &view_db_task, VDB);
        if (found == S_NOTFOUND)
            continue;
        tbs_status_t st = db_chk(found, "D_KEYFIND", "DO_OID");
        return st == 0 ? owner_of_current_do(cr_dba) : st;
    }
    return TBS_ST_NOT_FOUND;
}

// Takes len bytes of the config-record file from the smallest free extent
// that holds them; its start goes to *offset.
tbs_status_t space_take(uint32_t len, uint64_t *offset)
{
    db_u64_t key = db_u64_make(len);
    int found = dt_keyfind(CR_FREE_LEN, &key, &view_db_task, VDB);
    if (found == S_NOTFOUND)
        found = dt_keynext(CR_FREE_LEN, &view_db_task, VDB);
    db_cr_free_t ext{};
    if (found == S_OKAY) {
        if (tbs_status_t st = db_chk(dt_recread(&ext, &view_db_task, VDB), "D_RECREAD", "DB_CR_FREE"); st != 0)
            return st;
    } else if (found != S_NOTFOUND) {
        return tessel_err("D_KEYNEXT", "CR_FREE_LEN", found);
    }
    uint64_t have = db_u64_get(ext.len);
    if (have < len) {
        imsg_print(IMSG_ERROR, &_tessel_db_view_msg_table, TESSEL_MSG_CR_NO_SPACE, (long)have, (long)len);
        return TBS_ST_LENSD_ERROR;
    }
    *offset = db_u64_get(ext.offset);
    if (have == len)
        return db_chk(dt_delete(&view_db_task, VDB), "D_DELETE", "DB_CR_FREE");
    ext.offset = db_u64_make(*offset + len);
    ext.len = db_u64_make(have - len);
    return db_chk(dt_recwrite(&ext, &view_db_task, VDB), "D_RECWRITE", "DB_CR_FREE");
}

// Gives [offset, offset + len) back to the free space, merged with the free
// extents that end where it starts and start where it ends.
tbs_status_t space_give(uint64_t offset, uint64_t len)
{
    db_cr_free_t ext{};
    db_u64_t key = db_u64_make(offset + len);
    int found = dt_keyfind(CR_FREE_OFFSET, &key, &view_db_task, VDB);
    tbs_status_t st = 0;
    if (found == S_OKAY) {
        st = db_chk(dt_recread(&ext, &view_db_task, VDB), "D_RECREAD", "DB_CR_FREE");
        if (st == 0)
            st = db_chk(dt_delete(&view_db_task, VDB), "D_DELETE", "DB_CR_FREE");
        len += db_u64_get(ext.len);
    } else if (found != S_NOTFOUND) {
        st = tessel_err("D_KEYFIND", "CR_FREE_OFFSET", found);
    }
    if (st == 0) {
        key = db_u64_make(offset);
        found = dt_keyfind(CR_FREE_OFFSET, &key, &view_db_task, VDB);
        if (found == S_OKAY || found == S_NOTFOUND)
            found = dt_keyprev(CR_FREE_OFFSET, &view_db_task, VDB);
        if (found == S_OKAY) {
            st = db_chk(dt_recread(&ext, &view_db_task, VDB), "D_RECREAD", "DB_CR_FREE");
            if (st == 0 && db_u64_get(ext.offset) + db_u64_get(ext.len) == offset) {
                offset = db_u64_get(ext.offset);
                len += db_u64_get(ext.len);
                st = db_chk(dt_delete(&view_db_task, VDB), "D_DELETE", "DB_CR_FREE");
            }
        } else if (found != S_NOTFOUND) {
            st = tessel_err("D_KEYPREV", "CR_FREE_OFFSET", found);
        }
    }
    if (st != 0)
        return st;
    // A second extent at the same offset (space freed twice) is refused here.
    ext = db_cr_free_t{db_u64_make(len), db_u64_make(offset)};
    return db_chk(dt_fillnew(DB_CR_FREE, &ext, &view_db_task, VDB), "D_FILLNEW", "DB_CR_FREE");
}

// Places a config record's bytes in the file; 0 or TBS_ST_LENSD_ERROR after the
// message.
tbs_status_t bytes_store(const tbs_cr_compressed_t *cr, uint64_t *offset, int sync)
{
    tbs_status_t st = space_take(cr->cr_len, offset);
    if (st != 0)
        return st;
    if (!write_all(db_cr_file_fd, cr->cr_bytes, cr->cr_len, *offset) || (sync && fsync(db_cr_file_fd) != 0)) {
        imsg_print(IMSG_ERROR, &_tessel_db_view_msg_table, TESSEL_MSG_CR_WRITE, DB_CR_FILE,
                   (unsigned long)(*offset >> 32), (unsigned long)(uint32_t)*offset, (long)cr->cr_len,
                   imsg_strerror(errno));
        return TBS_ST_LENSD_ERROR;
    }
    return 0;
}

// Makes the DB_DO of one derived object under the current config record;
// adds 1 to *refs when the derived object has an inode.
tbs_status_t do_create(const tbs_oid_t *oid, const tbs_uuid_t *replica_uuid, int allow_missing, int32_t *refs)
{
    db_do_t rec{*replica_uuid, *oid, 0};
    int made = dt_fillnew(DB_DO, &rec, &view_db_task, VDB);
    if (made == S_DUPLICATE)
        return TBS_ST_EEXIST;
    tbs_status_t st = db_chk(made, "D_FILLNEW", "DB_DO");
    if (st == 0)
        st = db_chk(dt_connect(DO_OID_SET, &view_db_task, VDB), "D_CONNECT", "DO_OID_SET");
    if (st != 0)
        return st;
    int found = dt_keyfind(REPLICA_UUID, replica_uuid, &view_db_task, VDB);
    if (found == S_NOTFOUND)
        return TBS_ST_NOT_FOUND;
    db_inode_key_t key{0, *oid};
    st = db_chk(found, "D_KEYFIND", "REPLICA_UUID");
    if (st == 0)
        st = db_cur_dba(&key.vob_dba);
    if (st != 0)
        return st;
    found = dt_keyfind(INODE_KEY, &key, &view_db_task, VDB);
    if (found == S_OKAY)
        ++*refs;
    else if (found != S_NOTFOUND)
        return tessel_err("D_KEYFIND", "INODE_KEY", found);
    else if (!allow_missing)
        return TBS_ST_NOT_FOUND;
    return 0;
}

// Counts one more reference to the config record of a sub-object and puts
// the oid that names that record into *slot; *known false (nothing done)
// when the oid has no DB_DO.
tbs_status_t sub_ref_add(const tbs_oid_t *oid, tbs_oid_t *slot, bool *known)
{
    tbs_status_t st = db_cr_add_ref(oid, known);
    if (st == 0 && *known) {
        st = db_chk(dt_findfm(DO_OID_SET, &view_db_task, VDB), "D_FINDFM", "DO_OID_SET");
        if (st == 0)
            st = db_chk(dt_crread(DO_OID, slot, &view_db_task, VDB), "D_CRREAD", "DO_OID");
        if (st != 0)
            report(TESSEL_MSG_CR_ADD_REF, db_oid_text(oid).s, st);
    }
    *known = *known && st == 0;
    return st;
}

// Stores a batch of sub-object references under the current config record.
tbs_status_t sub_batch_store(const db_sub_do_t *batch)
{
    tbs_status_t st = db_chk(dt_fillnew(DB_SUB_DO, batch, &view_db_task, VDB), "D_FILLNEW", "DB_SUB_DO");
    if (st == 0)
        st = db_chk(dt_connect(SUB_DO_SET, &view_db_task, VDB), "D_CONNECT", "SUB_DO_SET");
    return st;
}

tbs_status_t sub_refs_add(const tbs_oid_t *oids, int m)
{
    db_sub_do_t batch{};
    int used = 0;
    for (int i = 0; i < m; ++i) {
        bool known = false;
        tbs_status_t st = sub_ref_add(&oids[i], &batch.oids[used], &known);
        if (st != 0)
            return st;
        if (known && ++used == DB_SUB_DO_SLOTS) {
            if ((st = sub_batch_store(&batch)) != 0)
                return st;
            batch = db_sub_do_t{};
            used = 0;
        }
    }
    return used > 0 ? sub_batch_store(&batch) : 0;
}

// Makes the config record current owner of the sets it owns.
tbs_status_t cr_own_sets()
{
    for (int set : {DO_OID_SET, SUB_DO_SET, UNELEVATED_CR_SET})
        if (int st = dt_setor(set, &view_db_task, VDB); st != S_OKAY)
            return tessel_err("D_SETOR", "DB_CR", st);
    return 0;
}

// Among the repository references of the config record at cr_dba, makes the
// one of replica_uuid current; *found false when there is none.
tbs_status_t vob_ref_find(int32_t cr_dba, const tbs_uuid_t *replica_uuid, bool *found)
{
    *found = false;
    tbs_status_t st = db_chk(dt_csoset(UNELEVATED_CR_SET, &cr_dba, &view_db_task, VDB), "D_CSOSET",
                             "UNELEVATED_CR_SET");
    for (int next = dt_findfm(UNELEVATED_CR_SET, &view_db_task, VDB); st == 0;
         next = dt_findnm(UNELEVATED_CR_SET, &view_db_task, VDB)) {
        if (next == S_EOS)
            break;
        tbs_uuid_t uuid;
        st = db_chk(next, "D_FINDNM", "UNELEVATED_CR_SET");
        if (st == 0)
            st = db_chk(dt_crread(UNELEVATED_REPLICA_UUID, &uuid, &view_db_task, VDB), "D_CRREAD",
                        "UNELEVATED_REPLICA_UUID");
        if (st == 0 && tbs_uuid_eq(&uuid, replica_uuid)) {
            *found = true;
            break;
        }
    }
    return st;
}

// The config record of the oids (TBS_ST_NOT_FOUND when none) and whether a
// repository reference of replica_uuid is among its own (then current).
tbs_status_t vob_ref_locate(const tbs_oid_t *do_oids, int n, const tbs_uuid_t *replica_uuid, int32_t *cr_dba,
                            bool *found)
{
    tbs_status_t st = cr_find(do_oids, n, cr_dba);
    return st == 0 ? vob_ref_find(*cr_dba, replica_uuid, found) : st;
}

// Deletes every member of one of the current config record's sets.
tbs_status_t members_delete(int set, const char *set_name)
{
    for (;;) {
        int found = dt_findfm(set, &view_db_task, VDB);
        if (found == S_EOS)
            return 0;
        tbs_status_t st = db_chk(found, "D_FINDFM", set_name);
        if (st == 0)
            st = db_chk(dt_disdel(&view_db_task, VDB), "D_DISDEL", set_name);
        if (st != 0)
            return st;
    }
}

// Drops the references that the current config record's DB_SUB_DO batches
// hold, deleting the batches.
tbs_status_t sub_refs_drop()
{
    for (;;) {
        int found = dt_findfm(SUB_DO_SET, &view_db_task, VDB);
        if (found == S_EOS)
            return 0;
        db_sub_do_t batch;
        tbs_status_t st = db_chk(found, "D_FINDFM", "SUB_DO_SET");
        if (st == 0)
            st = db_chk(dt_recread(&batch, &view_db_task, VDB), "D_RECREAD", "DB_SUB_DO");
        for (int i = 0; st == 0 && i < DB_SUB_DO_SLOTS; ++i)
            if (!is_null_oid(&batch.oids[i]))
                st = db_cr_rm_ref(&batch.oids[i], 0); // keeps the currency
        if (st == 0)
            st = db_chk(dt_disdel(&view_db_task, VDB), "D_DISDEL", "DB_SUB_DO");
        if (st != 0)
            return st;
    }
}

// Drops one reference to the config record of the current DB_DO, freeing
// the record with its last one.
tbs_status_t cr_unref_current_do()
{
    int32_t refs = 0;
    tbs_status_t st = owner_of_current_do(nullptr);
    if (st == 0)
        st = db_chk(dt_setro(DO_OID_SET, &view_db_task, VDB), "D_SETRO", "DO_OID_SET");
    if (st == 0)
        st = db_chk(dt_crread(CR_PARENT_REF_CNT, &refs, &view_db_task, VDB), "D_CRREAD", "CR_PARENT_REF_CNT");
    if (st != 0)
        return st;
    if (refs <= 1)
        return db_cr_discon();
    --refs;
    return db_chk(dt_crwrite(CR_PARENT_REF_CNT, &refs, &view_db_task, VDB), "D_CRWRITE", "CR_PARENT_REF_CNT");
}

} // namespace

tbs_status_t db_cr_add_ref(const tbs_oid_t *oid, bool *known)
{
    *known = false;
    int found = dt_keyfind(DO_OID, oid, &view_db_task, VDB);
    if (found == S_NOTFOUND)
        return 0;
    tbs_status_t st = db_chk(found, "D_KEYFIND", "DO_OID");
    int32_t refs = 0;
    if (st == 0)
        st = owner_of_current_do(nullptr);
    if (st == 0)
        st = db_chk(dt_csoread(DO_OID_SET, CR_PARENT_REF_CNT, &refs, &view_db_task, VDB), "D_CSOREAD",
                    "CR_PARENT_REF_CNT");
    if (st == 0) {
        ++refs;
        st = db_chk(dt_csowrite(DO_OID_SET, CR_PARENT_REF_CNT, &refs, &view_db_task, VDB), "D_CSOWRITE",
                    "CR_PARENT_REF_CNT");
    }
    *known = st == 0;
    if (st != 0)
        report(TESSEL_MSG_CR_ADD_REF, db_oid_text(oid).s, st);
    return st;
}

tbs_status_t db_cr_create(const tbs_oid_t *do_oids, const tbs_uuid_t *replica_uuids, int n,
                          const tbs_oid_t *subobject_oids, int m, const tbs_cr_compressed_t *cr, int sync,
                          int allow_missing)
{
    if (n < 1 || m < 0)
        return TBS_ST_EINVAL;
    DB_ASSERT_WRITE();
    uint32_t crc = checksum(cr->cr_bytes, cr->cr_len);
    uint64_t offset = 0;
    tbs_status_t st = cr->cr_len != 0 ? bytes_store(cr, &offset, sync) : 0;
    int32_t cr_dba = 0;
    if (st == 0) {
        db_cr_t rec{0, crc, db_u64_make(offset), cr->cr_type, (int32_t)cr->cr_len};
        st = db_chk(dt_fillnew(DB_CR, &rec, &view_db_task, VDB), "D_FILLNEW", "DB_CR");
    }
    if (st == 0)
        st = db_cur_dba(&cr_dba);
    if (st == 0)
        st = cr_own_sets();
    int32_t refs = 0;
    for (int i = 0; st == 0 && i < n; ++i)
        st = do_create(&do_oids[i], &replica_uuids[i], allow_missing, &refs);
    if (st == 0)
        st = db_chk(dt_crset(&cr_dba, &view_db_task, VDB), "D_CRSET", "DB_CR");
    if (st == 0)
        st = db_chk(dt_crwrite(CR_PARENT_REF_CNT, &refs, &view_db_task, VDB), "D_CRWRITE", "CR_PARENT_REF_CNT");
    if (st == 0)
        st = sub_refs_add(subobject_oids, m);
    if (st != 0 && st != TBS_ST_NOT_FOUND && st != TBS_ST_EEXIST)
        report(TESSEL_MSG_CR_CREATE, db_oid_text(&do_oids[0]).s, st);
    return st;
}

tbs_status_t db_cr_read(tbs_cr_compressed_t **out)
{
    DB_ASSERT_TRANS();
    int32_t dba = 0;
    db_cr_t rec{};
    tbs_status_t st = db_cur_dba(&dba);
    if (st == 0)
        st = db_chk(dt_recread(&rec, &view_db_task, VDB), "D_RECREAD", "DB_CR");
    tbs_cr_compressed_t *cr = nullptr;
    if (st == 0) {
        cr = static_cast<tbs_cr_compressed_t *>(stg_malloc(sizeof *cr));
        if (cr != nullptr) {
            *cr = tbs_cr_compressed_t{rec.type, (uint32_t)rec.len, nullptr};
            if (rec.len != 0)
                cr->cr_bytes = static_cast<char *>(stg_malloc(rec.len));
        }
        if (cr == nullptr || (rec.len != 0 && cr->cr_bytes == nullptr)) {
            tbs_log_int_error(TESSEL_SUBSYS, &_tessel_db_view_msg_table, TESSEL_MSG_NO_MEMORY, __FILE__, __LINE__,
                              nullptr);
            st = TBS_ST_LENSD_ERROR;
        }
    }
    // Schemas before 12 kept 32-bit offsets: the high word is not theirs.
    uint64_t offset = cur_db_schema_version >= DB_SCHEMA_VERSION ? db_u64_get(rec.offset) : rec.offset.low;
    if (st == 0 && !read_all(db_cr_file_fd, cr->cr_bytes, cr->cr_len, offset)) {
        imsg_print(IMSG_ERROR, &_tessel_db_view_msg_table, TESSEL_MSG_CR_READ_FILE, DB_CR_FILE,
                   (unsigned long)rec.offset.high, (unsigned long)rec.offset.low, (long)rec.len, imsg_strerror(errno));
        st = TBS_ST_LENSD_ERROR;
    }
    if (st == 0) {
        uint32_t crc = checksum(cr->cr_bytes, cr->cr_len);
        if (crc != rec.crc) {
            imsg_print(IMSG_ERROR, &_tessel_db_view_msg_table, TESSEL_MSG_CR_CRC, (long)(uint32_t)dba,
                       (long)rec.crc, (long)crc);
            st = TBS_ST_LENSD_ERROR;
        }
    }
    if (st != 0) {
        report_dba(TESSEL_MSG_CR_READ, dba, TBS_ST_LENSD_ERROR);
        db_cr_free(cr);
        return TBS_ST_LENSD_ERROR;
    }
    *out = cr;
    return 0;
}

tbs_status_t db_cr_get(const tbs_oid_t *do_oids, int n, tbs_cr_compressed_t **cr)
{
    if (n < 1)
        return TBS_ST_EINVAL;
    DB_ASSERT_TRANS();
    int32_t cr_dba = 0;
    tbs_status_t st = cr_find(do_oids, n, &cr_dba);
    if (st == 0)
        st = db_chk(dt_crset(&cr_dba, &view_db_task, VDB), "D_CRSET", "DB_CR");
    if (st == 0)
        st = db_cr_read(cr);
    if (st != 0 && st != TBS_ST_NOT_FOUND)
        report(TESSEL_MSG_CR_GET, db_oid_text(&do_oids[0]).s, st);
    return st;
}

void db_cr_free(tbs_cr_compressed_t *cr)
{
    if (cr == nullptr)
        return;
    stg_free(cr->cr_bytes);
    stg_free(cr);
}

tbs_status_t db_cr_add_vob_ref(const tbs_oid_t *do_oids, int n, const tbs_uuid_t *replica_uuid)
{
    if (n < 1)
        return TBS_ST_EINVAL;
    DB_ASSERT_WRITE();
    int32_t cr_dba = 0;
    bool found = false;
    tbs_status_t st = vob_ref_locate(do_oids, n, replica_uuid, &cr_dba, &found);
    if (st == 0 && found)
        st = TBS_ST_EEXIST;
    if (st == 0) {
        db_unelevated_ref_t ref{*replica_uuid};
        st = db_chk(dt_fillnew(DB_UNELEVATED_REF, &ref, &view_db_task, VDB), "D_FILLNEW", "DB_UNELEVATED_REF");
    }
    if (st == 0)
        st = db_chk(dt_connect(UNELEVATED_CR_SET, &view_db_task, VDB), "D_CONNECT", "UNELEVATED_CR_SET");
    if (st != 0 && st != TBS_ST_NOT_FOUND && st != TBS_ST_EEXIST)
        report(TESSEL_MSG_CR_ADD_VOB_REF, db_oid_text(&do_oids[0]).s, st);
    return st;
}

tbs_status_t db_cr_rm_vob_ref(const tbs_oid_t *do_oids, int n, const tbs_uuid_t *replica_uuid)
{
    if (n < 1)
        return TBS_ST_EINVAL;
    DB_ASSERT_WRITE();
    int32_t cr_dba = 0;
    bool found = false;
    tbs_status_t st = vob_ref_locate(do_oids, n, replica_uuid, &cr_dba, &found);
    if (st == 0 && !found)
        st = TBS_ST_NOT_FOUND;
    if (st == 0)
        st = db_chk(dt_disdel(&view_db_task, VDB), "D_DISDEL", "DB_UNELEVATED_REF");
    int32_t left = 0;
    if (st == 0)
        st = db_chk(dt_csoset(UNELEVATED_CR_SET, &cr_dba, &view_db_task, VDB), "D_CSOSET", "UNELEVATED_CR_SET");
    if (st == 0)
        st = db_chk(dt_members(UNELEVATED_CR_SET, &left, &view_db_task, VDB), "D_MEMBERS", "UNELEVATED_CR_SET");
    // With no repository left the record goes, whatever the view's count.
    if (st == 0 && left == 0) {
        st = db_chk(dt_crset(&cr_dba, &view_db_task, VDB), "D_CRSET", "DB_CR");
        if (st == 0)
            st = db_cr_discon();
    }
    if (st != 0 && st != TBS_ST_NOT_FOUND)
        report(TESSEL_MSG_CR_RM_VOB_REF, db_oid_text(&do_oids[0]).s, st);
    return st;
}

tbs_status_t db_cr_rm_ref(const tbs_oid_t *do_oid, int32_t session)
{
    DB_ASSERT_WRITE();
    db_currency_guard saved;
    tbs_status_t st = saved.status();
    int found = st == 0 ? dt_keyfind(DO_OID, do_oid, &view_db_task, VDB) : S_OKAY;
    if (found == S_NOTFOUND)
        return 0;
    if (st == 0)
        st = db_chk(found, "D_KEYFIND", "DO_OID");
    if (st == 0 && session != 0) {
        int32_t hold = 0;
        st = db_chk(dt_crread(DO_SESSION_HOLD, &hold, &view_db_task, VDB), "D_CRREAD", "DO_SESSION_HOLD");
        if (st == 0 && hold == 0) {
            st = db_chk(dt_crwrite(DO_SESSION_HOLD, &session, &view_db_task, VDB), "D_CRWRITE", "DO_SESSION_HOLD");
            if (st == 0)
                st = db_chk(dt_keystore(DO_SESSION_HOLD, &view_db_task, VDB), "D_KEYSTORE", "DO_SESSION_HOLD");
        }
    } else if (st == 0) {
        st = cr_unref_current_do();
    }
    if (st != 0 && st != TBS_ST_NOT_FOUND)
        report(TESSEL_MSG_CR_RM_REF, db_oid_text(do_oid).s, st);
    return st;
}

tbs_status_t db_cr_rm_build_session(int32_t session)
{
    DB_ASSERT_WRITE();
    // Each released hold leaves the key, so the first one left is always next.
    for (;;) {
        int found = session != 0 ? dt_keyfind(DO_SESSION_HOLD, &session, &view_db_task, VDB)
                                 : dt_keyfrst(DO_SESSION_HOLD, &view_db_task, VDB);
        if (found == S_NOTFOUND)
            return 0;
        tbs_oid_t oid;
        tbs_status_t st = db_chk(found, "D_KEYFIND", "DO_SESSION_HOLD");
        if (st == 0)
            st = db_chk(dt_crread(DO_OID, &oid, &view_db_task, VDB), "D_CRREAD", "DO_OID");
        if (st == 0)
            st = db_chk(dt_keydel(DO_SESSION_HOLD, &view_db_task, VDB), "D_KEYDEL", "DO_SESSION_HOLD");
        if (st == 0)
            st = db_cr_rm_ref(&oid, 0);
        if (st != 0) {
            imsg_print(IMSG_ERROR, &_tessel_db_view_msg_table, TESSEL_MSG_CR_RM_SESSION, (unsigned)session,
                       tbs_strerror(st));
            return st;
        }
    }
}

tbs_status_t db_cr_discon(void)
{
    DB_ASSERT_WRITE();
    int32_t dba = 0;
    db_cr_t rec{};
    tbs_status_t st = db_cur_dba(&dba);
    if (st == 0)
        st = db_chk(dt_recread(&rec, &view_db_task, VDB), "D_RECREAD", "DB_CR");
    if (st == 0)
        st = cr_own_sets();
    if (st == 0)
        st = members_delete(DO_OID_SET, "DO_OID_SET");
    if (st == 0)
        st = members_delete(UNELEVATED_CR_SET, "UNELEVATED_CR_SET");
    if (st == 0)
        st = sub_refs_drop();
    if (st == 0)
        st = db_chk(dt_crset(&dba, &view_db_task, VDB), "D_CRSET", "DB_CR");
    if (st == 0)
        st = db_chk(dt_delete(&view_db_task, VDB), "D_DELETE", "DB_CR");
    if (st == 0 && rec.len != 0)
        st = space_give(db_u64_get(rec.offset), (uint32_t)rec.len);
    if (st != 0)
        report_dba(TESSEL_MSG_CR_DISCON, dba, st);
    return st;
}
