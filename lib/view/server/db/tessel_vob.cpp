// Repository records: one DB_VOB per repository replica the view has objects
// of, found by its replica uuid, with its "host:pathname" text (212 bytes
// inline, the rest in a byte-string chain), its inode count and the setwork
// (bit 0) and hyperlink (bit 1) flags, kept apart (bit 2) once written here.
#include <string.h>

#include <algorithm>

#include "lib/view/server/db/tessel_int.h"
#include "lib/view/server/db/view_clock.h"

namespace {

void report(int index, const char *id, tbs_status_t st)
{
    imsg_print(IMSG_ERROR, &_tessel_db_view_msg_table, index, id, tbs_strerror(st));
}

// Makes the replica's record current; TBS_ST_NOT_FOUND (silent) when it has
// none, else failures are reported as the find message.
tbs_status_t vob_find(const tbs_uuid_t *replica_uuid, int32_t *dba)
{
    // The keyed find also makes the record the current one, so callers can read or delete it
    // without setting it again.
    int found = dt_keyfind(REPLICA_UUID, replica_uuid, &view_db_task, VDB);
    // Tested before db_chk so that a missing record remains an ordinary answer: create-or-look-up
    // callers get the status with no message logged.
    if (found == S_NOTFOUND)
        return TBS_ST_NOT_FOUND;
    tbs_status_t st = db_chk(found, "D_KEYFIND", "REPLICA_UUID");
    if (st == 0)
        st = db_cur_dba(dba);
    if (st != 0)
        report(TESSEL_MSG_VOB_FIND, db_uuid_text(replica_uuid).s, st);
    return st;
}

// Reads the replica's record (current afterwards); TBS_ST_NOT_FOUND (silent)
// when none.
tbs_status_t vob_find_read(const tbs_uuid_t *replica_uuid, int32_t *dba, db_vob_t *rec)
{
    tbs_status_t st = vob_find(replica_uuid, dba);
    return st == 0 ? db_chk(dt_recread(rec, &view_db_task, VDB), "D_RECREAD", "DB_VOB") : st;
}

// Puts a name's length and inline part into a record (no chain yet);
// returns the length.
size_t vob_put_inline(db_vob_t *rec, const char *name)
{
    // The length must fit the record's 16-bit field, so a name may have at most 65535 bytes.
    size_t len = strlen(name);
    rec->name_len = (uint16_t)len;
    // db_vob_update passes a record that still holds the former name; clearing the field keeps the
    // tail of a longer old name from staying behind a shorter new one.
    memset(rec->name, 0, sizeof rec->name);
    db_text_put_inline(rec->name, name, len);
    // Only forgets the chain's address. A caller with an existing record must delete the chain
    // first, as db_vob_update does, and then store the new address after writing the overflow.
    rec->bytes_dba = 0;
    return len;
}

// Sets or clears one flag bit of the repository record of dbid.
tbs_status_t vob_set_flag(int32_t dbid, int on, int16_t bit, int message)
{
    // Works by reading the flags word, rebuilding it and writing that one field back, so the name,
    // counts and generation are not touched. Both public setters come here and differ only in the
    // bit and the message.
    DB_ASSERT_WRITE();
    int32_t dba = db_dba_of(dbid);
    int16_t flags = 0;
    tbs_status_t st = db_chk(dt_crset(&dba, &view_db_task, VDB), "D_CRSET", "DB_VOB");
    if (st == 0)
        st = db_chk(dt_crread(VOB_FLAGS, &flags, &view_db_task, VDB), "D_CRREAD", "VOB_FLAGS");
    if (st == 0) {
        // The marks as read, kept apart from here on.
        const int16_t other = (int16_t)(flags & ~(DB_VOB_FLAG_SETWORK | DB_VOB_FLAG_HLINK));
        // The two marks are taken through db_vob_marks instead of from the raw bits, while
        // unrelated bits pass through in other. Setting the apart bit records that from now on
        // each mark stands for itself.
        flags = (int16_t)(db_vob_marks(flags) | other | DB_VOB_FLAGS_APART);
        // With bits 0, 1 and 2 worth 1, 2 and 4, a word of 5 becomes 7 when the hyperlink mark is
        // switched on, and 7 becomes 6 when the setwork mark is switched off.
        flags = (int16_t)(on ? flags | bit : flags & ~bit);
        st = db_chk(dt_crwrite(VOB_FLAGS, &flags, &view_db_task, VDB), "D_CRWRITE", "VOB_FLAGS");
    }
    if (st != 0)
        imsg_print(IMSG_ERROR, &_tessel_db_view_msg_table, message, tbs_strerror(st));
    return st;
}

bool selected(int selector, int16_t flags)
{
    // Selector 0 takes records whatever their marks. Otherwise bit 0 asks for setwork and bit 1
    // for hyperlink, and 3 accepts a record that has either one, not just those with both.
    if (selector == 0)
        return true;
    const int16_t marks = db_vob_marks(flags);
    return ((selector & 1) && (marks & DB_VOB_FLAG_SETWORK)) || ((selector & 2) && (marks & DB_VOB_FLAG_HLINK));
}

} // namespace

// Turns a replica uuid into the database id other records use. On failure *dbid is left as the
// caller had it.
tbs_status_t db_vob_lookup(const tbs_uuid_t *replica_uuid, int32_t *dbid)
{
    DB_ASSERT_TRANS();
    int32_t dba = 0;
    tbs_status_t st = vob_find(replica_uuid, &dba);
    if (st == 0)
        *dbid = db_dbid_of(dba);
    return st;
}

// Stores the record first, because the overflow chain needs the record's address, and then writes
// the chain's address back into it. *dbid is set only when all steps have succeeded.
tbs_status_t db_vob_create(const tbs_uuid_t *replica_uuid, const char *name, int32_t *dbid, int32_t gen_floor)
{
    DB_ASSERT_WRITE();
    db_vob_t rec{};
    rec.replica_uuid = *replica_uuid;
    // The generation starts at the later of the view's clock and the caller's floor: a clock of
    // 500 and a floor of 700 give 700, and the first db_vob_add_ref then hands out 701.
    rec.gen_num = std::max(view_time.tv_sec, gen_floor);
    size_t len = vob_put_inline(&rec, name);
    int32_t dba = 0;
    int made = dt_fillnew(DB_VOB, &rec, &view_db_task, VDB);
    // No look-up is made beforehand; the store itself detects a second record for the same
    // replica, which is given back as TBS_ST_EEXIST and reported like other failures.
    tbs_status_t st = made == S_DUPLICATE ? TBS_ST_EEXIST : db_chk(made, "D_FILLNEW", "DB_VOB");
    if (st == 0)
        st = db_cur_dba(&dba);
    // A name of exactly the inline size needs no chain: 212 bytes stay in the record, 213 bytes
    // bring the chain into use.
    if (st == 0 && len > DB_VOB_NAME_INLINE) {
        st = db_text_put_overflow(dba, rec.name, name, len, &rec.bytes_dba);
        if (st == 0)
            st = db_chk(dt_crwrite(VOB_BYTES_DBA, &rec.bytes_dba, &view_db_task, VDB), "D_CRWRITE", "VOB_BYTES_DBA");
    }
    if (st != 0) {
        imsg_print(IMSG_ERROR, &_tessel_db_view_msg_table, TESSEL_MSG_VOB_CREATE, db_uuid_text(replica_uuid).s, name,
                   tbs_strerror(st));
        return st;
    }
    *dbid = db_dbid_of(dba);
    return 0;
}

// Deletes the name's byte-string chain and then the record. A missing record and one still in use
// are returned silently; other failures are reported.
tbs_status_t db_vob_delete(const tbs_uuid_t *replica_uuid)
{
    DB_ASSERT_WRITE();
    int32_t dba = 0;
    db_vob_t rec;
    tbs_status_t st = vob_find_read(replica_uuid, &dba, &rec);
    if (st == TBS_ST_NOT_FOUND)
        return st;
    // Objects still count on this record, so it must outlive them. The count has to be brought
    // down through db_vob_rm_ref before deletion can succeed.
    if (st == 0 && rec.ref_cnt != 0)
        return TBS_ST_ENOTEMPTY;
    if (st == 0)
        st = db_bytes_delete(rec.bytes_dba);
    if (st == 0)
        st = db_chk(dt_delete(&view_db_task, VDB), "D_DELETE", "DB_VOB");
    if (st != 0)
        report(TESSEL_MSG_VOB_DELETE, db_uuid_text(replica_uuid).s, st);
    return st;
}

// Replaces the name by reading the whole record, changing its name fields and writing it back,
// which preserves the uuid, reference count, generation and flags.
tbs_status_t db_vob_update(int32_t dbid, const char *name)
{
    // Repository ids are negative. For zero or a positive id the block below is skipped, and this
    // initial value becomes the reported error.
    tbs_status_t st = TBS_ST_LENSD_ERROR;
    if (dbid < 0) {
        DB_ASSERT_WRITE();
        int32_t dba = db_dba_of(dbid);
        st = db_make_current(dba, DB_VOB);
        db_vob_t rec;
        if (st == 0)
            st = db_chk(dt_recread(&rec, &view_db_task, VDB), "D_RECREAD", "DB_VOB");
        if (st == 0)
            st = db_bytes_delete(rec.bytes_dba);
        // The old chain's address is overwritten here, so the chain must have been deleted by now
        // or nothing would refer to it any longer.
        if (st == 0) {
            size_t len = vob_put_inline(&rec, name);
            st = db_text_put_overflow(dba, rec.name, name, len, &rec.bytes_dba);
        }
        if (st == 0)
            st = db_chk(dt_recwrite(&rec, &view_db_task, VDB), "D_RECWRITE", "DB_VOB");
    }
    if (st != 0)
        imsg_print(IMSG_ERROR, &_tessel_db_view_msg_table, TESSEL_MSG_VOB_UPDATE, (long)(uint32_t)dbid, name,
                   tbs_strerror(st));
    return st;
}

// Either output may be null, so a call can ask for the name, the id or just whether the record
// exists. size is the full capacity of buf, terminator included.
tbs_status_t db_vob_read(const tbs_uuid_t *replica_uuid, int size, char *buf, int32_t *dbid)
{
    DB_ASSERT_TRANS();
    int32_t dba = 0;
    db_vob_t rec;
    tbs_status_t st = vob_find_read(replica_uuid, &dba, &rec);
    if (st == TBS_ST_NOT_FOUND)
        return st;
    if (st == 0 && dbid != nullptr)
        *dbid = db_dbid_of(dba);
    // A name of 10 bytes needs a size of at least 11. When the buffer is too small, *dbid has
    // already been set.
    if (st == 0 && buf != nullptr)
        st = size < rec.name_len + 1 ? TBS_ST_ENAMETOOLONG : db_text_read(dba, rec.name, rec.name_len, rec.bytes_dba, buf);
    if (st != 0)
        report(TESSEL_MSG_VOB_READ, db_uuid_text(replica_uuid).s, st);
    return st;
}

// Counts one more object and gives the caller a new generation number for it. With a count of 2
// and a generation of 41, the record ends with 3 and 42, and *gen is 42.
tbs_status_t db_vob_add_ref(int32_t vob_dba, int32_t *gen)
{
    int32_t refs = 0;
    tbs_status_t st = db_chk(dt_crset(&vob_dba, &view_db_task, VDB), "D_CRSET", "DB_VOB");
    if (st == 0)
        st = db_chk(dt_crread(VOB_GEN_NUM, gen, &view_db_task, VDB), "D_CRREAD", "VOB_GEN_NUM");
    // Past the largest it would wrap round to values handles take as none.
    if (st == 0 && *gen == INT32_MAX)
        st = TBS_ST_ENOSPC;
    // Read only after the generation check, so running out of generations is refused before either
    // field has been written.
    if (st == 0)
        st = db_chk(dt_crread(VOB_REF_CNT, &refs, &view_db_task, VDB), "D_CRREAD", "VOB_REF_CNT");
    if (st == 0) {
        ++refs;
        st = db_chk(dt_crwrite(VOB_REF_CNT, &refs, &view_db_task, VDB), "D_CRWRITE", "VOB_REF_CNT");
    }
    if (st == 0) {
        ++*gen;
        st = db_chk(dt_crwrite(VOB_GEN_NUM, gen, &view_db_task, VDB), "D_CRWRITE", "VOB_GEN_NUM");
    }
    if (st != 0)
        db_msg(TESSEL_MSG_VOB_ADD_REF, (long)(uint32_t)vob_dba, tbs_strerror(st));
    return st;
}

// Takes back one reference but leaves the generation alone, so a number handed out earlier is not
// given out again. The record stays even at a count of zero, until db_vob_delete removes it.
tbs_status_t db_vob_rm_ref(int32_t vob_dba)
{
    int32_t refs = 0;
    tbs_status_t st = db_chk(dt_crset(&vob_dba, &view_db_task, VDB), "D_CRSET", "DB_VOB");
    if (st == 0)
        st = db_chk(dt_crread(VOB_REF_CNT, &refs, &view_db_task, VDB), "D_CRREAD", "VOB_REF_CNT");
    if (st == 0) {
        --refs;
        st = db_chk(dt_crwrite(VOB_REF_CNT, &refs, &view_db_task, VDB), "D_CRWRITE", "VOB_REF_CNT");
    }
    if (st != 0)
        db_msg(TESSEL_MSG_VOB_RM_REF, (long)(uint32_t)vob_dba, tbs_strerror(st));
    return st;
}

tbs_status_t db_vob_set_setwork_flag(int32_t dbid, int on)
{
    return vob_set_flag(dbid, on, DB_VOB_FLAG_SETWORK, TESSEL_MSG_VOB_SETWORK);
}

tbs_status_t db_vob_set_hlink_flag(int32_t dbid, int on)
{
    return vob_set_flag(dbid, on, DB_VOB_FLAG_HLINK, TESSEL_MSG_VOB_HLINK);
}

// Lists replica uuids in batches. The caller passes *next back as resume until *end is 1. On an
// error *next is still resume, though *n may count uuids already stored.
tbs_status_t db_inventory_vobs(uint32_t resume, int selector, int count, tbs_uuid_t *uuids, int *n, uint32_t *next,
                               int *end)
{
    *end = 0;
    DB_ASSERT_TRANS();
    *n = 0;
    *next = resume;
    // No room: nothing may be stored.
    if (count <= 0)
        return 0;
    uint32_t pos = resume;
    int found = db_scan_from(DB_VOB, resume);
    tbs_status_t st = 0;
    while (found == S_OKAY) {
        int32_t dba = 0;
        db_vob_t rec;
        st = db_cur_dba(&dba);
        if (st == 0)
            st = db_chk(dt_recread(&rec, &view_db_task, VDB), "D_RECREAD", "DB_VOB");
        if (st != 0)
            break;
        pos = (uint32_t)dba;
        // The record at resume was handled by the previous call and must not be listed twice.
        // Addresses are compared unsigned, so those with the top bit set still sort after the
        // others.
        if (pos > resume && selected(selector, rec.flags)) {
            uuids[(*n)++] = rec.replica_uuid;
            // A full batch stops here with *end still 0, even if this was the last record; the
            // following call then finds nothing more and sets *end.
            if (*n == count) {
                *next = pos;
                return 0;
            }
        }
        found = dt_recnext(&view_db_task, VDB);
    }
    // Running off the last record is the normal end of the scan; other codes that stop the loop
    // become errors.
    if (st == 0 && found != S_NOTFOUND)
        st = tessel_err("D_RECNEXT", "DB_VOB", found);
    if (st != 0) {
        imsg_print(IMSG_ERROR, &_tessel_db_view_msg_table, TESSEL_MSG_INVENTORY, (long)pos, tbs_strerror(st));
        return st;
    }
    *next = pos;
    *end = 1;
    return 0;
}
