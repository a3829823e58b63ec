// Inodes: one DB_INODE per object the view keeps in its database, found by
// (repository, oid) through INODE_KEY, with the object's file status (owner
// and group SIDs 30 bytes inline, the rest in a chain) and one text (70 bytes
// inline): its container pathname or a symbolic link's target. An inode owns
// INODE_OID_SET, whose members are its DB_DIR when it is a directory and the
// directory entries that name it.
#include <string.h>

#include <utility>

#include "lib/platform/tbs_uuid_gen.h"
#include "lib/tbs/tbs_product.h"
#include "lib/view/server/db/tessel_int.h"
#include "lib/view/server/db/view_clock.h"

namespace {

// The database form of a file status, chains not yet stored.
db_inode_fstat_t fstat_to_db(const tbs_fstat_db_t *fstat)
{
    PFM_ASSERT((size_t)fstat->usid.length <= sizeof(fstat->usid));
    PFM_ASSERT((size_t)fstat->gsid.length <= sizeof(fstat->gsid));
    db_inode_fstat_t f{};
    f.type = (int32_t)fstat->type;
    f.mode = (int32_t)fstat->mode;
    f.nlink = (int32_t)fstat->nlink;
    f.spare = (int32_t)fstat->spare;
    uint64_t size = fstat->size;
    f.size_low = (uint32_t)size;
    f.size_high = (uint32_t)(size >> 32);
    f.atime_sec = fstat->atime.tv_sec;
    f.atime_usec = fstat->atime.tv_usec;
    f.mtime_sec = fstat->mtime.tv_sec;
    f.mtime_usec = fstat->mtime.tv_usec;
    f.ctime_sec = fstat->ctime.tv_sec;
    f.ctime_usec = fstat->ctime.tv_usec;
    f.evtime_sec = fstat->xtime.tv_sec;
    f.evtime_usec = fstat->xtime.tv_usec;
    f.usid_len = fstat->usid.length;
    f.gsid_len = fstat->gsid.length;
    db_text_put_inline(f.usid, reinterpret_cast<const char *>(&fstat->usid), f.usid_len);
    db_text_put_inline(f.gsid, reinterpret_cast<const char *>(&fstat->gsid), f.gsid_len);
    return f;
}

// Stores the SIDs' bytes beyond their inline parts as chains of the inode at
// dba (current afterwards) and writes their heads into its record.
tbs_status_t sids_store(int32_t dba, const tbs_fstat_db_t *fstat, db_inode_fstat_t *f)
{
    struct {
        const credutl_sid_t *sid;
        int32_t *head;
        int field;
    } sids[] = {{&fstat->usid, &f->usid_bytes_dba, INODE_FSTAT_USID_BYTES_DBA},
                {&fstat->gsid, &f->gsid_bytes_dba, INODE_FSTAT_GSID_BYTES_DBA}};
    for (auto &s : sids) {
        tbs_status_t st = db_text_put_overflow(dba, DB_INODE_SID_INLINE, reinterpret_cast<const char *>(s.sid),
                                               s.sid->length, s.head);
        if (st == 0 && *s.head != 0)
            st = db_chk(dt_crwrite(s.field, s.head, &view_db_task, VDB), "D_CRWRITE", "INODE_FSTAT");
        if (st != 0)
            return st;
    }
    return 0;
}

// Reads one SID back: its stored length, inline bytes and chain. A length
// no SID has is a damaged record: reported, TBS_ST_LENSD_ERROR.
tbs_status_t sid_read(int32_t dba, uint16_t len, const char (&area)[DB_INODE_SID_INLINE], int32_t head,
                      credutl_sid_t *sid)
{
    if (len > sizeof *sid) {
        imsg_print(IMSG_ERROR, &_tessel_db_view_msg_table, TESSEL_MSG_DAMAGED_LENGTH, "DB_INODE",
                   (unsigned long)(uint32_t)dba, "SID", (unsigned)len, (unsigned)sizeof *sid);
        return TBS_ST_LENSD_ERROR;
    }
    char buf[sizeof *sid + 1];
    tbs_status_t st = db_text_read(dba, area, len, head, buf);
    memset(sid, 0, sizeof *sid);
    memcpy(sid, buf, len);
    return st;
}

// The file status of a stored record; the inode number is its view dbid.
tbs_status_t fstat_from_db(int32_t dba, const db_inode_fstat_t &f, tbs_fstat_db_t *fstat)
{
    *fstat = tbs_fstat_db_t{};
    fstat->type = (tbs_ftype_t)f.type;
    fstat->mode = (tbs_fmode_t)f.mode;
    fstat->nlink = (uint32_t)f.nlink;
    fstat->spare = (uint32_t)f.spare;
    fstat->size = (uint64_t)f.size_high << 32 | f.size_low;
    fstat->ino = (uint32_t)db_dbid_of(dba);
    fstat->xtime = {f.evtime_sec, f.evtime_usec};
    fstat->atime = {f.atime_sec, f.atime_usec};
    fstat->mtime = {f.mtime_sec, f.mtime_usec};
    fstat->ctime = {f.ctime_sec, f.ctime_usec};
    tbs_status_t st = sid_read(dba, f.usid_len, f.usid, f.usid_bytes_dba, &fstat->usid);
    if (st == 0)
        st = sid_read(dba, f.gsid_len, f.gsid, f.gsid_bytes_dba, &fstat->gsid);
    return st;
}

// Makes a live inode current and reads it; TBS_ST_ESTALE (silent) when dbid
// names none.
tbs_status_t inode_get(int32_t dbid, db_inode_t *rec)
{
    tbs_status_t st = db_make_current(db_dba_of(dbid), DB_INODE);
    return st == 0 ? db_chk(dt_recread(rec, &view_db_task, VDB), "D_RECREAD", "DB_INODE") : st;
}

void report_dbid(int index, int32_t dbid, tbs_status_t st)
{
    if (st != TBS_ST_EROFS)
        db_msg(index, (long)(uint32_t)dbid, tbs_strerror(st));
}

// Deletes the directory record of the inode that owns INODE_OID_SET (the
// current member there) with all its entries and their name chains.
tbs_status_t dir_delete_current()
{
    int32_t dir_dba = 0;
    tbs_status_t st = db_cur_dba(&dir_dba);
    if (st == 0)
        st = db_chk(dt_setor(DIR_ENT_SET, &view_db_task, VDB), "D_SETOR", "DIR_ENT_SET");
    while (st == 0) {
        int found = dt_findfm(DIR_ENT_SET, &view_db_task, VDB);
        if (found == S_EOS)
            break;
        int32_t head = 0;
        st = db_chk(found, "D_FINDFM", "DIR_ENT_SET");
        if (st == 0)
            st = db_chk(dt_crread(DIR_ENT_BYTES_DBA, &head, &view_db_task, VDB), "D_CRREAD", "DIR_ENT_BYTES_DBA");
        if (st == 0)
            st = db_bytes_delete(head); // keeps the entry current
        if (st == 0)
            st = db_chk(dt_disdel(&view_db_task, VDB), "D_DISDEL", "DB_DIR_ENT");
    }
    if (st == 0)
        st = db_chk(dt_crset(&dir_dba, &view_db_task, VDB), "D_CRSET", "DB_DIR");
    if (st == 0)
        st = db_chk(dt_disdel(&view_db_task, VDB), "D_DISDEL", "DB_DIR");
    return st;
}

// Deletes the directory record of the inode at dba (owner of INODE_OID_SET)
// if it has one; its own names are passed over.
tbs_status_t dirs_delete(int32_t dba, int32_t dbid)
{
    tbs_status_t st = db_chk(dt_setor(INODE_OID_SET, &view_db_task, VDB), "D_SETOR", "INODE_OID_SET");
    for (int found = dt_findfm(INODE_OID_SET, &view_db_task, VDB); st == 0;) {
        if (found == S_EOS)
            break;
        int type = 0;
        st = db_chk(found, "D_FINDNM", "INODE_OID_SET");
        if (st == 0)
            st = db_chk(dt_crtype(&type, &view_db_task, VDB), "D_CRTYPE", "INODE_OID_SET");
        if (st != 0)
            break;
        if (type == DB_DIR_ENT) {
            found = dt_findnm(INODE_OID_SET, &view_db_task, VDB);
        } else if (type == DB_DIR) {
            st = dir_delete_current();
            if (st != 0) {
                report_dbid(TESSEL_MSG_DIR_DELETE, dbid, st);
                break;
            }
            // The set lost its current member: start over, passing the names again.
            st = db_chk(dt_csoset(INODE_OID_SET, &dba, &view_db_task, VDB), "D_CSOSET", "INODE_OID_SET");
            found = dt_findfm(INODE_OID_SET, &view_db_task, VDB);
        } else {
            st = db_unexpected_type(type, dbid, TBS_ST_LENSD_ERROR);
        }
    }
    return st;
}

// A new inode's generation: random, never 0 or all ones (which a handle
// takes as any generation), so that a handle of an object can only be had
// from a call that reaches it, never counted from the handles of others.
// The repository's counter still rises (its floor and bound as before).
// 0, or the status of a kernel that gives no random bytes.
tbs_status_t unguessable_generation(int32_t *gen)
{
    uint32_t word = 0;
    do {
        const tbs_status_t st = tbs_random_u32(&word);
        if (st != 0)
            return st;
    } while (word == 0 || word == UINT32_MAX);
    *gen = (int32_t)word;
    return 0;
}

} // namespace

tbs_status_t db_inode_create(int32_t vob_dbid, const tbs_oid_t *oid, const tbs_fstat_db_t *fstat, int32_t mtype,
                             int32_t *dbid, int32_t *gen)
{
    DB_ASSERT_WRITE();
    tbs_status_t st = TBS_ST_LENSD_ERROR;
    if (vob_dbid < 0) {
        db_inode_t rec{};
        rec.vob_dba = db_dba_of(vob_dbid);
        rec.oid = *oid;
        rec.fstat = fstat_to_db(fstat);
        rec.mtype = mtype;
        st = db_vob_add_ref(rec.vob_dba, &rec.gen_num);
        if (st == 0)
            st = unguessable_generation(&rec.gen_num);
        int32_t dba = 0;
        if (st == 0) {
            int made = dt_fillnew(DB_INODE, &rec, &view_db_task, VDB);
            if (made == S_DUPLICATE) {
                db_msg(TESSEL_MSG_INODE_DUPLICATE, db_oid_text(oid).s);
                st = TBS_ST_EEXIST;
            } else {
                st = db_chk(made, "D_FILLNEW", "DB_INODE");
            }
        }
        if (st == 0)
            st = db_cur_dba(&dba);
        if (st == 0)
            st = sids_store(dba, fstat, &rec.fstat);
        if (st == 0) {
            if (dbid != nullptr)
                *dbid = db_dbid_of(dba);
            if (gen != nullptr)
                *gen = rec.gen_num;
            bool known = false;
            st = db_cr_add_ref(oid, &known);
        }
    }
    if (st != 0 && st != TBS_ST_EROFS)
        db_msg(TESSEL_MSG_INODE_CREATE, db_oid_text(oid).s, tbs_strerror(st));
    return st;
}

tbs_status_t db_inode_read(int32_t dbid, int32_t *gen, tbs_oid_t *oid, tbs_fstat_db_t *fstat, int32_t *mtype,
                           int32_t *vob_dbid)
{
    if (dbid >= 0)
        return TBS_ST_LENSD_ERROR;
    DB_ASSERT_TRANS();
    db_inode_t rec;
    tbs_status_t st = inode_get(dbid, &rec);
    if (st == 0 && fstat != nullptr)
        st = fstat_from_db(db_dba_of(dbid), rec.fstat, fstat);
    if (st == 0) {
        if (oid != nullptr)
            *oid = rec.oid;
        if (gen != nullptr)
            *gen = rec.gen_num;
        if (mtype != nullptr)
            *mtype = rec.mtype;
        if (vob_dbid != nullptr)
            *vob_dbid = db_dbid_of(rec.vob_dba);
    }
    if (st != 0 && st != TBS_ST_ESTALE)
        report_dbid(TESSEL_MSG_INODE_READ, dbid, st);
    return st;
}

tbs_status_t db_inode_lookup(int32_t vob_dbid, const tbs_oid_t *oid, int32_t *dbid)
{
    if (vob_dbid == 0)
        return TBS_ST_NOT_FOUND;
    if (vob_dbid > 0)
        return TBS_ST_LENSD_ERROR;
    DB_ASSERT_TRANS();
    db_inode_key_t key{db_dba_of(vob_dbid), *oid};
    int found = dt_keyfind(INODE_KEY, &key, &view_db_task, VDB);
    if (found == S_NOTFOUND)
        return TBS_ST_NOT_FOUND;
    int32_t dba = 0;
    tbs_status_t st = db_chk(found, "D_KEYFIND", "INODE_KEY");
    if (st == 0)
        st = db_cur_dba(&dba);
    if (st != 0) {
        db_msg(TESSEL_MSG_INODE_LOOKUP, db_oid_text(oid).s, tbs_strerror(st));
        return st;
    }
    *dbid = db_dbid_of(dba);
    return 0;
}

tbs_status_t db_inode_rewrite(int32_t dbid, const tbs_fstat_db_t *fstat)
{
    db_inode_fstat_t f = fstat_to_db(fstat);
    DB_ASSERT_WRITE();
    tbs_status_t st = TBS_ST_LENSD_ERROR;
    if (dbid < 0) {
        int32_t dba = db_dba_of(dbid);
        db_inode_fstat_t old;
        st = db_make_current(dba, DB_INODE);
        if (st == 0)
            st = db_chk(dt_crread(INODE_FSTAT, &old, &view_db_task, VDB), "D_CRREAD", "INODE_FSTAT");
        if (st == 0)
            st = db_bytes_delete(old.usid_bytes_dba);
        if (st == 0)
            st = db_bytes_delete(old.gsid_bytes_dba);
        for (auto [sid, head] : {std::pair{&fstat->usid, &f.usid_bytes_dba}, std::pair{&fstat->gsid, &f.gsid_bytes_dba}})
            if (st == 0)
                st = db_text_put_overflow(dba, DB_INODE_SID_INLINE, reinterpret_cast<const char *>(sid), sid->length,
                                          head);
        if (st == 0)
            st = db_chk(dt_crwrite(INODE_FSTAT, &f, &view_db_task, VDB), "D_CRWRITE", "INODE_FSTAT");
    }
    if (st != 0)
        report_dbid(TESSEL_MSG_INODE_REWRITE, dbid, st);
    return st;
}

tbs_status_t db_inode_set_oid(int32_t dbid, const tbs_oid_t *oid, int32_t mtype, int32_t session)
{
    if (dbid >= 0)
        return TBS_ST_LENSD_ERROR;
    DB_ASSERT_WRITE();
    db_inode_t rec{};
    tbs_status_t st = inode_get(dbid, &rec);
    tbs_oid_t old = rec.oid;
    if (st == 0) {
        rec.mtype = mtype;
        rec.fstat.evtime_sec = view_time.tv_sec;
        rec.fstat.evtime_usec = view_time.tv_usec;
        if (oid != nullptr)
            rec.oid = *oid;
        int written = dt_recwrite(&rec, &view_db_task, VDB);
        // The repository has an inode of the new oid already.
        st = written == S_DUPLICATE ? TBS_ST_EEXIST : db_chk(written, "D_RECWRITE", "DB_INODE");
    }
    if (st == 0 && oid != nullptr && !tbs_oid_eq(oid, &old)) {
        st = db_cr_rm_ref(&old, session);
        if (st == TBS_ST_NOT_FOUND)
            st = 0;
        bool known = false;
        if (st == 0)
            st = db_cr_add_ref(oid, &known);
    }
    if (st != 0)
        report_dbid(TESSEL_MSG_INODE_SET_OID, dbid, st);
    return st;
}

tbs_status_t db_inode_read_text(int32_t dbid, char *buf, int size)
{
    if (dbid >= 0)
        return TBS_ST_LENSD_ERROR;
    DB_ASSERT_TRANS();
    db_inode_t rec;
    tbs_status_t st = inode_get(dbid, &rec);
    if (st == 0 && rec.text_len + 1 >= size)
        st = TBS_ST_ENAMETOOLONG;
    if (st == 0)
        st = db_text_read(db_dba_of(dbid), rec.text, rec.text_len, rec.text_bytes_dba, buf);
    if (st != 0 && st != TBS_ST_ESTALE)
        report_dbid(TESSEL_MSG_INODE_READ, dbid, st);
    return st;
}

tbs_status_t db_inode_write_text(int32_t dbid, const char *text)
{
    if (dbid >= 0)
        return TBS_ST_LENSD_ERROR;
    DB_ASSERT_WRITE();
    int32_t dba = db_dba_of(dbid);
    db_inode_t rec;
    tbs_status_t st = inode_get(dbid, &rec);
    if (st == 0)
        st = db_bytes_delete(rec.text_bytes_dba);
    if (st == 0) {
        rec.text_len = (uint16_t)strlen(text);
        db_text_put_inline(rec.text, text, rec.text_len);
        st = db_text_put_overflow(dba, rec.text, text, rec.text_len, &rec.text_bytes_dba);
    }
    if (st == 0)
        st = db_chk(dt_recwrite(&rec, &view_db_task, VDB), "D_RECWRITE", "DB_INODE");
    if (st != 0 && st != TBS_ST_ESTALE)
        report_dbid(TESSEL_MSG_INODE_WRITE_TEXT, dbid, st);
    return st;
}

tbs_status_t db_inode_delete(int32_t dbid, int32_t session)
{
    if (dbid >= 0)
        return TBS_ST_LENSD_ERROR;
    DB_ASSERT_WRITE();
    int32_t dba = db_dba_of(dbid);
    db_inode_t rec;
    tbs_status_t st = inode_get(dbid, &rec);
    if (st == 0)
        st = dirs_delete(dba, dbid);
    if (st == 0)
        st = db_chk(dt_crset(&dba, &view_db_task, VDB), "D_CRSET", "DB_INODE");
    // Names still connected to it stay in their directories without a target.
    if (st == 0)
        st = db_chk(dt_disdel(&view_db_task, VDB), "D_DISDEL", "DB_INODE");
    if (st == 0)
        st = db_cr_rm_ref(&rec.oid, session);
    for (int32_t head : {rec.fstat.usid_bytes_dba, rec.fstat.gsid_bytes_dba, rec.text_bytes_dba})
        if (st == 0)
            st = db_bytes_delete(head);
    if (st == 0 && rec.vob_dba != 0)
        st = db_vob_rm_ref(rec.vob_dba);
    if (st != 0)
        report_dbid(TESSEL_MSG_INODE_DELETE, dbid, st);
    return st;
}
