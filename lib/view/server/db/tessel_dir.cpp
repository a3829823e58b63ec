// Directories: a directory inode owns one DB_DIR (a member of the inode's
// INODE_OID_SET), which owns the directory's names (DIR_ENT_SET, in position
// order). A name is found by (directory inode, name hash) through the
// non-unique DIR_ENT_KEY and then compared whole (26 bytes inline, the rest in
// a chain). A name that refers to an inode is a member of that inode's
// INODE_OID_SET; one that refers to nothing is a white-out.
#include <string.h>

#include <iterator>

#include "lib/tbs/tbs_product.h"
#include "lib/view/server/db/tessel_int.h"
#include "lib/view/server/db/view_clock.h"

namespace {

// Position of the first entry in an empty directory; later entries get the last position plus one.
// A start below it therefore means "from the beginning" and can never match a listing mark.
constexpr int FIRST_POSITION = 2;

// TBS_ST_EROFS goes back to the caller without a message. The cast through uint32_t prints a
// negative dbid as its unsigned 32-bit value where long is wider: -5 appears as 4294967291.
void report_name(int index, const char *name, int32_t dir, tbs_status_t st)
{
    if (st != TBS_ST_EROFS)
        db_msg(index, name, (long)(uint32_t)dir, tbs_strerror(st));
}

void report_dbid(int index, int32_t dbid, tbs_status_t st)
{
    if (st != TBS_ST_EROFS)
        db_msg(index, (long)(uint32_t)dbid, tbs_strerror(st));
}

// Unpacks the two state bits kept in the record: state 3 yields both white-out flags, state 0 only
// DB_NAME_IN_VIEW_DB. DB_NAME_NO_OBJECT is not stored; callers add it when the entry has no
// target.
uint32_t stored_flags(int16_t state)
{
    return DB_NAME_IN_VIEW_DB | ((state & 1) ? DB_NAME_WHITEOUT : 0) | ((state & 2) ? DB_NAME_WHITEOUT2 : 0);
}

// Inverse of stored_flags for the two white-out bits. Other flags are dropped, so a caller's extra
// bits never reach the record.
int16_t state_of(uint32_t flags)
{
    return (int16_t)(((flags & DB_NAME_WHITEOUT) ? 1 : 0) | ((flags & DB_NAME_WHITEOUT2) ? 2 : 0));
}

// Makes the DB_DIR of the directory inode at dir_dba the owner of
// DIR_ENT_SET; *dir_rec its address when asked. TBS_ST_NOT_FOUND (silent) when
// the inode has none.
tbs_status_t dir_find(int32_t dir_dba, int32_t *dir_rec = nullptr)
{
    tbs_status_t st = db_chk(dt_csoset(INODE_OID_SET, &dir_dba, &view_db_task, VDB), "D_CSOSET", "INODE_OID_SET");
    // S_EOS is tested before db_chk because running out of members is a normal answer here, not an
    // engine error. When the owner could not be set, the body does not run and the result of this
    // first find is ignored.
    for (int found = dt_findfm(INODE_OID_SET, &view_db_task, VDB); st == 0;
         found = dt_findnm(INODE_OID_SET, &view_db_task, VDB)) {
        if (found == S_EOS)
            return TBS_ST_NOT_FOUND;
        int type = 0;
        st = db_chk(found, "D_FINDNM", "INODE_OID_SET");
        if (st == 0)
            st = db_chk(dt_crtype(&type, &view_db_task, VDB), "D_CRTYPE", "INODE_OID_SET");
        if (st == 0 && type == DB_DIR) {
            // The DB_DIR just found is the current record, which is what D_SETOR makes the owner.
            // Callers rely on this ownership for their next find, count or connect in DIR_ENT_SET.
            st = db_chk(dt_setor(DIR_ENT_SET, &view_db_task, VDB), "D_SETOR", "DIR_ENT_SET");
            if (st == 0 && dir_rec != nullptr)
                st = db_cur_dba(dir_rec);
            break;
        }
        // Entries naming this directory sit in the same set as its DB_DIR and are stepped over. A
        // record of another type means the set is not what this code expects, so the search ends
        // with an error.
        if (st == 0 && type != DB_DIR_ENT)
            st = db_unexpected_type(type, db_dbid_of(dir_dba), TBS_ST_LENSD_ERROR);
    }
    if (st != 0)
        report_dbid(TESSEL_MSG_DIR_LOOKUP, db_dbid_of(dir_dba), st);
    return st;
}

// The inode (view dbid) that the current entry refers to, 0 for none; the
// entry becomes the current member of INODE_OID_SET when it has one.
tbs_status_t entry_target(int32_t *dbid)
{
    *dbid = 0;
    // Not being a member is how a white-out is recognised: the result is success with *dbid 0.
    int member = dt_ismember(INODE_OID_SET, &view_db_task, VDB);
    if (member == S_EOS)
        return 0;
    int32_t dba = 0;
    tbs_status_t st = db_chk(member, "D_ISMEMBER", "INODE_OID_SET");
    // Making the entry the current member also makes its inode the set's current owner, whose
    // address D_CSOGET then returns. Whatever owner INODE_OID_SET had before is lost, so a caller
    // that needs another one must set it afterwards.
    if (st == 0)
        st = db_chk(dt_setmr(INODE_OID_SET, &view_db_task, VDB), "D_SETMR", "INODE_OID_SET");
    if (st == 0)
        st = db_chk(dt_csoget(INODE_OID_SET, &dba, &view_db_task, VDB), "D_CSOGET", "INODE_OID_SET");
    if (st == 0)
        *dbid = db_dbid_of(dba);
    return st;
}

// Makes the entry of name in the directory inode at dir_dba current, and the
// current member of DIR_ENT_SET; its record into *ent and its target into
// *dbid. TBS_ST_NOT_FOUND (silent) when absent; failures are reported.
tbs_status_t name_find(int32_t dir_dba, const char *name, db_dir_ent_t *ent, int32_t *dbid)
{
    size_t len = strlen(name);
    // Search key in the order of DIR_ENT_KEY, directory first and hash second. The engine gets it
    // as raw bytes, so the assertion below guards against padding.
    struct {
        int32_t dir_dba;
        int32_t hash;
    } key{dir_dba, (int32_t)db_hash_name(name)};
    static_assert(sizeof key == 8);
    tbs_status_t st = 0;
    bool equal = false;
    int found = dt_keyfind(DIR_ENT_KEY, &key, &view_db_task, VDB);
    // Walks the run of entries sharing directory and hash. If two names collide, the first fails
    // the whole-name comparison and D_KEYNEXT brings the second. The S_NOTFOUND test serves both
    // the initial search and running off the end of the key.
    while (st == 0) {
        if (found == S_NOTFOUND)
            return TBS_ST_NOT_FOUND;
        st = db_chk(found, "D_KEYFIND", "DIR_ENT_KEY");
        if (st == 0)
            st = db_chk(dt_recread(ent, &view_db_task, VDB), "D_RECREAD", "DB_DIR_ENT");
        if (st != 0)
            break;
        // The key is ordered, so the first entry with another directory or hash ends the run; no
        // later one can match.
        if (ent->dir_dba != key.dir_dba || ent->name_hash != key.hash)
            return TBS_ST_NOT_FOUND;
        st = db_text_equal(ent->name, ent->name_len, ent->bytes_dba, name, len, &equal);
        if (st != 0 || equal)
            break;
        found = dt_keynext(DIR_ENT_KEY, &view_db_task, VDB);
    }
    // Also makes the entry's DB_DIR the owner of DIR_ENT_SET. On a miss this step is not reached,
    // which is why db_dir_entry_create calls dir_find itself before connecting a new entry.
    if (st == 0)
        st = db_chk(dt_setmr(DIR_ENT_SET, &view_db_task, VDB), "D_SETMR", "DIR_ENT_SET");
    if (st == 0)
        st = entry_target(dbid);
    if (st != 0)
        report_name(TESSEL_MSG_DIR_ENTRY_LOOKUP, name, db_dbid_of(dir_dba), st);
    return st;
}

// Copies the current entry's name (len bytes) into buf and its NUL; the
// entry is current again afterwards.
tbs_status_t entry_name(int32_t ent_dba, const db_dir_ent_t &ent, char *buf)
{
    tbs_status_t st = db_text_read(ent_dba, ent.name, ent.name_len, ent.bytes_dba, buf);
    // Only a name longer than the inline part needs its chain read, which moves the current record
    // off the entry. Without this reset, callers that go on to use the current entry would act on
    // a chain record.
    if (st == 0 && ent.name_len > DB_DIR_ENT_NAME_INLINE)
        st = db_chk(dt_crset(&ent_dba, &view_db_task, VDB), "D_CRSET", "DB_DIR_ENT");
    if (st != 0)
        db_msg(TESSEL_MSG_DIR_STRING_READ, tbs_strerror(st));
    return st;
}

// Where the last listing of a directory stopped: lets the next batch start
// at the entry after it instead of walking the directory from its first
// entry. Only a hint: it is used when its entry still is that directory's
// entry at that position.
struct readdir_mark_t {
    int32_t dir_rec;  // the DB_DIR
    int32_t position; // of the last entry listed
    int32_t ent_dba;
};
// Kept for the whole process, at most one per directory record. A zeroed slot is unused: its
// position 0 is below FIRST_POSITION, so readdir_resume passes over it.
readdir_mark_t readdir_marks[8];
unsigned readdir_next_mark = 0;

} // namespace

// Drops every mark. Listings stay correct without them; the next batch merely walks from the
// directory's first entry again.
void db_readdir_forget(void)
{
    for (auto &m : readdir_marks)
        m = readdir_mark_t{};
}

namespace {

void readdir_mark(int32_t dir_rec, int32_t position, int32_t ent_dba)
{
    // A directory's existing mark is overwritten, so two listings of one directory share a slot.
    // The one whose position no longer matches falls back to the full walk.
    for (auto &m : readdir_marks)
        if (m.dir_rec == dir_rec) {
            m = {dir_rec, position, ent_dba};
            return;
        }
    // Slots are reused in turn: with all eight taken, a ninth directory replaces the oldest slot
    // filled.
    readdir_marks[readdir_next_mark++ % std::size(readdir_marks)] = {dir_rec, position, ent_dba};
}

// Makes the entry after position `start` of the directory record dir_rec
// current in DIR_ENT_SET when a mark names the entry at that position;
// false when none does.
bool readdir_resume(int32_t dir_rec, int32_t start, int *found)
{
    for (auto &m : readdir_marks) {
        if (m.dir_rec != dir_rec || m.position != start || start < FIRST_POSITION)
            continue;
        int32_t owner = 0;
        db_dir_ent_t ent;
        // The remembered address may since have been deleted, reused or moved to another
        // directory, so type, position, membership and owner are all checked again. On failure the
        // currency may be half changed; db_readdir then sets the owner afresh and starts from the
        // first entry.
        if (db_make_current(m.ent_dba, DB_DIR_ENT) != 0 || dt_recread(&ent, &view_db_task, VDB) != S_OKAY ||
            ent.offset != start || dt_ismember(DIR_ENT_SET, &view_db_task, VDB) != S_OKAY ||
            dt_setmr(DIR_ENT_SET, &view_db_task, VDB) != S_OKAY ||
            dt_csoget(DIR_ENT_SET, &owner, &view_db_task, VDB) != S_OKAY || owner != dir_rec)
            return false;
        *found = dt_findnm(DIR_ENT_SET, &view_db_task, VDB);
        // True means only that the mark was used. *found may still be S_EOS or an engine error,
        // which the loop in db_readdir examines.
        return true;
    }
    return false;
}

} // namespace

// Gives the directory inode dbid its DB_DIR, without which dir_find answers TBS_ST_NOT_FOUND. The
// inode must already exist, and its dbid must be negative, as for every inode handled here.
tbs_status_t db_dir_create(int32_t dbid)
{
    if (dbid >= 0)
        return TBS_ST_LENSD_ERROR;
    DB_ASSERT_WRITE();
    int32_t dba = db_dba_of(dbid);
    db_dir_t rec{0};
    tbs_status_t st = db_chk(dt_fillnew(DB_DIR, &rec, &view_db_task, VDB), "D_FILLNEW", "DB_DIR");
    // The order matters: D_FILLNEW leaves the new record current, D_SETOR uses it as owner of
    // DIR_ENT_SET, and D_CONNECT finally attaches that same record to the inode chosen by
    // D_CSOSET.
    if (st == 0)
        st = db_chk(dt_setor(DIR_ENT_SET, &view_db_task, VDB), "D_SETOR", "DIR_ENT_SET");
    if (st == 0)
        st = db_chk(dt_csoset(INODE_OID_SET, &dba, &view_db_task, VDB), "D_CSOSET", "INODE_OID_SET");
    if (st == 0)
        st = db_chk(dt_connect(INODE_OID_SET, &view_db_task, VDB), "D_CONNECT", "INODE_OID_SET");
    if (st != 0)
        report_dbid(TESSEL_MSG_DIR_CREATE, dbid, st);
    return st;
}

// A white-out counts as found: status 0, *dbid 0 and DB_NAME_NO_OBJECT in the flags. On
// TBS_ST_NOT_FOUND neither output is written.
tbs_status_t db_dir_entry_lookup(int32_t dir, const char *name, int32_t *dbid, uint32_t *flags)
{
    if (dir >= 0)
        return TBS_ST_LENSD_ERROR;
    DB_ASSERT_TRANS();
    db_dir_ent_t ent;
    tbs_status_t st = name_find(db_dba_of(dir), name, &ent, dbid);
    if (st == 0 && flags != nullptr)
        *flags = stored_flags(ent.name_state) | (*dbid == 0 ? DB_NAME_NO_OBJECT : 0);
    return st;
}

// Three cases follow from name_find: a name with a target is refused with TBS_ST_EEXIST, a
// white-out is reused in place with flags ignored, and an absent name gets a new record. With dbid
// 0 the entry is left without a target, that is, as a white-out.
tbs_status_t db_dir_entry_create(int32_t dir, const char *name, int32_t dbid, uint32_t flags, uint32_t *cookie)
{
    if (dir >= 0)
        return TBS_ST_LENSD_ERROR;
    DB_ASSERT_WRITE();
    int32_t dir_dba = db_dba_of(dir);
    db_dir_ent_t ent{};
    int32_t target = 0, ent_dba = 0;
    tbs_status_t st = name_find(dir_dba, name, &ent, &target);
    if (st == 0 && target != 0) {
        st = TBS_ST_EEXIST;
    } else if (st == 0) {
        // A white-out of that name: it keeps its place and bits.
        st = db_cur_dba(&ent_dba);
    } else if (st == TBS_ST_NOT_FOUND) {
        size_t len = strlen(name);
        // Cleared again because name_find may have read a different entry with the same hash into
        // it.
        ent = db_dir_ent_t{};
        ent.dir_dba = dir_dba;
        ent.name_hash = (int32_t)db_hash_name(name);
        ent.name_state = state_of(flags);
        ent.name_len = (uint16_t)len;
        db_text_put_inline(ent.name, name, len);
        ent.offset = FIRST_POSITION;
        st = dir_find(dir_dba);
        // The new position is one past the last member's: positions 2, 3, 7 give 8, and an empty
        // directory keeps FIRST_POSITION. Gaps are not filled, but a deleted last entry's position
        // is handed out again.
        int last = st == 0 ? dt_findlm(DIR_ENT_SET, &view_db_task, VDB) : S_OKAY;
        if (st == 0 && last != S_EOS) {
            int32_t pos = 0;
            st = db_chk(last, "D_FINDLM", "DIR_ENT_SET");
            if (st == 0)
                st = db_chk(dt_crread(DIR_ENT_OFFSET, &pos, &view_db_task, VDB), "D_CRREAD", "DIR_ENT_OFFSET");
            ent.offset = pos + 1;
        }
        if (st == 0)
            st = db_chk(dt_fillnew(DB_DIR_ENT, &ent, &view_db_task, VDB), "D_FILLNEW", "DB_DIR_ENT");
        if (st == 0)
            st = db_cur_dba(&ent_dba);
        // Connects to the owner that dir_find set above.
        if (st == 0)
            st = db_chk(dt_connect(DIR_ENT_SET, &view_db_task, VDB), "D_CONNECT", "DIR_ENT_SET");
        // The overflow store takes the entry's address, so the record must exist first. The
        // chain's address is known only afterwards and is written into the field separately.
        if (st == 0 && len > DB_DIR_ENT_NAME_INLINE) {
            st = db_text_put_overflow(ent_dba, ent.name, name, len, &ent.bytes_dba);
            if (st == 0)
                st = db_chk(dt_crwrite(DIR_ENT_BYTES_DBA, &ent.bytes_dba, &view_db_task, VDB), "D_CRWRITE",
                            "DIR_ENT_BYTES_DBA");
        }
    }
    // Only negative dbids name inodes in this database; 0 means no target.
    if (st == 0 && dbid > 0)
        st = TBS_ST_LENSD_ERROR;
    if (st == 0 && dbid != 0) {
        int32_t target_dba = db_dba_of(dbid);
        st = db_chk(dt_csoset(INODE_OID_SET, &target_dba, &view_db_task, VDB), "D_CSOSET", "INODE_OID_SET");
        // D_CONNECT attaches the current record, and the name search or overflow store may have
        // moved it, so the entry is selected again.
        if (st == 0)
            st = db_chk(dt_crset(&ent_dba, &view_db_task, VDB), "D_CRSET", "DB_DIR_ENT");
        if (st == 0)
            st = db_chk(dt_connect(INODE_OID_SET, &view_db_task, VDB), "D_CONNECT", "INODE_OID_SET");
    }
    // The same value db_readdir reports for this entry; passing it back there continues with the
    // entry after it.
    if (st == 0 && cookie != nullptr)
        *cookie = (uint32_t)ent.offset + DB_DIR_COOKIE_BASE;
    if (st != 0)
        report_name(TESSEL_MSG_DIR_ENTRY_CREATE, name, dir, st);
    return st;
}

// Creates the name and then updates both inodes. dir_fstat returns the directory's new attributes;
// fstat is read and written only when dbid is not 0. Names of 1 to 255 bytes are accepted, and
// length is checked before anything is written.
tbs_status_t db_link(int32_t dir, const char *name, int32_t dbid, uint32_t flags, tbs_fstat_db_t *dir_fstat,
                     tbs_fstat_db_t *fstat, int keep_times, const tbs_timeval_t *vob_time, uint32_t *cookie)
{
    size_t len = strlen(name);
    if (dir >= 0)
        return TBS_ST_LENSD_ERROR;
    if (len >= 256)
        return TBS_ST_ENAMETOOLONG;
    if (len == 0)
        return TBS_ST_EINVAL;
    DB_ASSERT_WRITE();
    tbs_status_t st = db_dir_entry_create(dir, name, dbid, flags, cookie);
    if (st == 0)
        st = db_inode_read(dir, nullptr, nullptr, dir_fstat, nullptr, nullptr);
    if (st == 0) {
        // A directory's size is a running sum over its names: linking "abc" adds 3 plus
        // DB_DIR_ENTRY_SIZE_EXTRA. It also grows when a white-out is reused.
        dir_fstat->size = dir_fstat->size + len + DB_DIR_ENTRY_SIZE_EXTRA;
        if (dbid != 0)
            st = db_inode_read(dbid, nullptr, nullptr, fstat, nullptr, nullptr);
    }
    if (st == 0 && dbid != 0) {
        // A subdirectory refers back to its parent through "..", so the parent gains a link as
        // well.
        if (fstat->type == TBS_FTYPE_DIR)
            ++dir_fstat->nlink;
        ++fstat->nlink;
        if (!keep_times)
            fstat->ctime = view_time;
        st = db_inode_rewrite(dbid, fstat);
    }
    if (st == 0 && !keep_times) {
        // The directory's ctime is copied from the adjusted mtime rather than from view_time, so
        // the two agree even when the mtime was pushed ahead.
        db_fix_dir_modtime(vob_time, &dir_fstat->mtime);
        dir_fstat->ctime = dir_fstat->mtime;
    }
    if (st == 0)
        st = db_inode_rewrite(dir, dir_fstat);
    if (st != 0)
        report_name(TESSEL_MSG_LINK, name, dir, st);
    return st;
}

// Replaces both white-out bits at once: flags containing neither clear the state. The entry's
// target is not touched. Unlike the lookup, a missing name is reported here.
tbs_status_t db_dir_entry_state_set(int32_t dir, const char *name, uint32_t flags)
{
    DB_ASSERT_WRITE();
    tbs_status_t st = TBS_ST_LENSD_ERROR;
    if (dir < 0) {
        db_dir_ent_t ent;
        int32_t target = 0;
        st = name_find(db_dba_of(dir), name, &ent, &target);
        int16_t state = state_of(flags);
        // Writes to the current record, which name_find left on the entry; nothing that moves it
        // may be put in between.
        if (st == 0)
            st = db_chk(dt_crwrite(DIR_ENT_NAME_STATE, &state, &view_db_task, VDB), "D_CRWRITE",
                        "DIR_ENT_NAME_STATE");
    }
    if (st != 0)
        report_name(TESSEL_MSG_DIR_ENTRY_STATE_SET, name, dir, st);
    return st;
}

// With keep_name the entry is only cut from its inode's set and stays in the directory as a
// white-out with its position and state. Otherwise the record and its name chain are deleted.
// *dbid receives the target it had before.
tbs_status_t db_dir_entry_delete(int32_t dir, const char *name, int keep_name, int32_t *dbid)
{
    if (dir >= 0)
        return TBS_ST_LENSD_ERROR;
    DB_ASSERT_TRANS();
    db_dir_ent_t ent;
    tbs_status_t st = name_find(db_dba_of(dir), name, &ent, dbid);
    // Returned before the write assertion, so a miss demands no more than a transaction.
    if (st == TBS_ST_NOT_FOUND)
        return st;
    DB_ASSERT_WRITE();
    if (st == 0 && keep_name) {
        // A white-out is in no inode's set: the engine refuses to cut it.
        st = db_chk(dt_setmr(INODE_OID_SET, &view_db_task, VDB), "D_SETMR", "INODE_OID_SET");
        int cut = st == 0 ? dt_discon(INODE_OID_SET, &view_db_task, VDB) : S_OKAY;
        if (st == 0 && cut != S_EOS)
            st = db_chk(cut, "D_DISCON", "INODE_OID_SET");
    } else if (st == 0) {
        // The chain goes first, while the entry still refers to it. D_DISDEL then takes the record
        // out of its sets and deletes it.
        st = db_bytes_delete(ent.bytes_dba);
        if (st == 0)
            st = db_chk(dt_disdel(&view_db_task, VDB), "D_DISDEL", "DB_DIR_ENT");
    }
    if (st != 0 && st != TBS_ST_EROFS)
        db_msg(TESSEL_MSG_DIR_ENTRY_DELETE, tbs_strerror(st));
    return st;
}

// Fills buf with consecutive records, each a header and a name padded with zeros. A caller repeats
// the call with the last record's cookie until *eof is set; a full buffer ends a batch with *eof
// still 0. On failure *bytes is 0, whatever buf holds.
tbs_status_t db_readdir(int32_t dir, uint32_t cookie, char *buf, uint32_t size, uint32_t *bytes, int *eof)
{
    *eof = 0;
    *bytes = 0;
    DB_ASSERT_TRANS();
    // A cookie below the base starts at the beginning. DB_DIR_COOKIE_BASE + 4 gives start 4, so
    // the first entry listed has position 5 or more, even if entry 4 has been deleted.
    int32_t start = (int32_t)cookie < (int32_t)DB_DIR_COOKIE_BASE ? 0 : (int32_t)(cookie - DB_DIR_COOKIE_BASE);
    tbs_status_t st = TBS_ST_LENSD_ERROR;
    int32_t dir_rec = 0;
    if (dir < 0)
        st = dir_find(db_dba_of(dir), &dir_rec);
    int found = S_OKAY;
    if (st == 0 && !readdir_resume(dir_rec, start, &found)) {
        st = db_chk(dt_csoset(DIR_ENT_SET, &dir_rec, &view_db_task, VDB), "D_CSOSET", "DIR_ENT_SET");
        found = dt_findfm(DIR_ENT_SET, &view_db_task, VDB);
    }
    uint32_t used = 0;
    int32_t last_pos = 0, last_dba = 0;
    for (; st == 0; found = dt_findnm(DIR_ENT_SET, &view_db_task, VDB)) {
        if (found == S_EOS) {
            *eof = 1;
            break;
        }
        db_dir_ent_t ent;
        int32_t ent_dba = 0;
        st = db_chk(found, "D_FINDNM", "DIR_ENT_SET");
        if (st == 0)
            st = db_chk(dt_recread(&ent, &view_db_task, VDB), "D_RECREAD", "DB_DIR_ENT");
        if (st != 0 || ent.offset <= start)
            continue;
        uint32_t rec_size = db_readdir_rec_size(ent.name_len);
        // A record must leave at least one byte free: with size 100 and used 60, one of 39 fits
        // and one of 40 does not. This keeps used below size, so the subtraction cannot wrap.
        if (rec_size >= size - used) {
            // If not even the first record fits, an error is returned; an empty batch without *eof
            // would leave the caller with no cookie to advance by.
            st = used > 0 ? 0 : TBS_ST_ENAMETOOLONG;
            break;
        }
        st = db_cur_dba(&ent_dba);
        char *out = buf + used;
        memset(out, 0, rec_size);
        db_readdir_rec_t hdr{};
        hdr.cookie = (uint32_t)ent.offset + DB_DIR_COOKIE_BASE;
        hdr.flags = stored_flags(ent.name_state);
        hdr.name_len = ent.name_len;
        if (st == 0)
            st = entry_name(ent_dba, ent, out + DB_READDIR_HEADER);
        if (st == 0)
            st = entry_target(&hdr.dbid);
        // Reads from the current owner of INODE_OID_SET, which is the target only because
        // entry_target has just run. The header is copied out last since dbid, mtype and flags are
        // complete only here.
        if (st == 0 && hdr.dbid != 0)
            st = db_chk(dt_csoread(INODE_OID_SET, INODE_MTYPE, &hdr.mtype, &view_db_task, VDB), "D_CSOREAD",
                        "INODE_MTYPE");
        if (hdr.dbid == 0)
            hdr.flags |= DB_NAME_NO_OBJECT;
        memcpy(out, &hdr, DB_READDIR_HEADER);
        used += rec_size;
        last_pos = ent.offset;
        last_dba = ent_dba;
    }
    // Remembers the last entry written, not the one that did not fit. After listing positions 2
    // and 3 the mark holds 3, and a call with that cookie resumes directly at the next member.
    if (st == 0 && last_dba != 0)
        readdir_mark(dir_rec, last_pos, last_dba);
    *bytes = st == 0 ? used : 0;
    if (st != 0)
        report_dbid(TESSEL_MSG_READDIR, dir, st);
    return st;
}

// Counts members of DIR_ENT_SET, so a directory holding only white-outs is not empty.
// TBS_ST_ENOTEMPTY is an ordinary answer and is not reported.
tbs_status_t db_dir_empty(int32_t dir)
{
    DB_ASSERT_TRANS();
    if (dir >= 0)
        return TBS_ST_LENSD_ERROR;
    int32_t count = 0;
    tbs_status_t st = dir_find(db_dba_of(dir));
    if (st == 0)
        st = db_chk(dt_members(DIR_ENT_SET, &count, &view_db_task, VDB), "D_MEMBERS", "DIR_ENT_SET");
    if (st == 0 && count != 0)
        return TBS_ST_ENOTEMPTY;
    if (st != 0)
        report_dbid(TESSEL_MSG_DIR_EMPTY, dir, st);
    return st;
}

// Climbs from the inode to an entry naming it, to that entry's DB_DIR and on to the parent inode.
// With several names, the first in set order decides. An inode without one gives TBS_ST_NOT_FOUND.
tbs_status_t db_find_parent(int32_t dbid, int32_t *parent, char *name)
{
    tbs_status_t st = TBS_ST_LENSD_ERROR;
    if (dbid < 0) {
        DB_ASSERT_TRANS();
        int32_t dba = db_dba_of(dbid);
        st = db_chk(dt_csoset(INODE_OID_SET, &dba, &view_db_task, VDB), "D_CSOSET", "INODE_OID_SET");
        int type = 0;
        for (int found = dt_findfm(INODE_OID_SET, &view_db_task, VDB); st == 0;
             found = dt_findnm(INODE_OID_SET, &view_db_task, VDB)) {
            if (found == S_EOS) {
                st = TBS_ST_NOT_FOUND;
                break;
            }
            st = db_chk(found, "D_FINDNM", "INODE_OID_SET");
            if (st == 0)
                st = db_chk(dt_crtype(&type, &view_db_task, VDB), "D_CRTYPE", "INODE_OID_SET");
            if (st == 0 && type == DB_DIR_ENT)
                break;
            // A directory inode's own DB_DIR is in the set too and is passed over.
            if (st == 0 && type != DB_DIR)
                st = db_unexpected_type(type, dbid, TBS_ST_LENSD_ERROR);
            if (st != 0 && st != TBS_ST_NOT_FOUND)
                report_dbid(TESSEL_MSG_INODE_FIND_PARENT, dbid, st);
        }
        db_dir_ent_t ent;
        int32_t ent_dba = 0, parent_dba = 0;
        if (st == 0)
            st = db_chk(dt_recread(&ent, &view_db_task, VDB), "D_RECREAD", "DB_DIR_ENT");
        if (st == 0)
            st = db_cur_dba(&ent_dba);
        // Selects the parent's DB_DIR as owner of DIR_ENT_SET, the starting point for D_SETMO
        // below.
        if (st == 0)
            st = db_chk(dt_setmr(DIR_ENT_SET, &view_db_task, VDB), "D_SETMR", "DIR_ENT_SET");
        // The longest name returned is 253 bytes, so name needs room for 254 with the NUL.
        if (st == 0 && ent.name_len >= 254)
            st = TBS_ST_ENAMETOOLONG;
        if (st == 0)
            st = entry_name(ent_dba, ent, name);
        // The parent's DB_DIR is a member of its inode's INODE_OID_SET.
        if (st == 0)
            st = db_chk(dt_setmo(INODE_OID_SET, DIR_ENT_SET, &view_db_task, VDB), "D_SETMO", "INODE_OID_SET");
        // D_SETMO has switched the set from the child inode to the parent, so the owner read here
        // is the parent.
        if (st == 0)
            st = db_chk(dt_csoget(INODE_OID_SET, &parent_dba, &view_db_task, VDB), "D_CSOGET", "INODE_OID_SET");
        if (st == 0)
            *parent = db_dbid_of(parent_dba);
    }
    if (st != 0)
        report_dbid(TESSEL_MSG_FIND_PARENT, dbid, st);
    return st;
}

// Normally sets *mtime to view_time. If vob_time is ahead, the result is the later of vob_time and
// the old *mtime plus one microsecond, so successive changes still get increasing times.
void db_fix_dir_modtime(const tbs_timeval_t *vob_time, tbs_timeval_t *mtime)
{
    tbs_timeval_t now = view_time;
    bool behind = vob_time != nullptr && ((uint32_t)now.tv_sec < (uint32_t)vob_time->tv_sec ||
                                          (now.tv_sec == vob_time->tv_sec && now.tv_usec < vob_time->tv_usec));
    if (!behind) {
        *mtime = now;
        return;
    }
    // The repository's clock is ahead: never let the directory look older.
    if (IMSG_TRACING("view", 1))
        imsg_print(IMSG_TRACE, &_tessel_db_view_msg_table, TESSEL_MSG_FUTURISTIC_VOB);
    // With view_time 100 s, vob_time 105 s and mtime 103 s, the result is 105.000001. On the next
    // change mtime is already the later one and becomes 105.000002.
    bool later = (uint32_t)vob_time->tv_sec > (uint32_t)mtime->tv_sec ||
                 (vob_time->tv_sec == mtime->tv_sec && vob_time->tv_usec > mtime->tv_usec);
    if (later)
        *mtime = *vob_time;
    // Carries into the seconds: 105.999999 becomes 106.000000, keeping tv_usec below 1000000.
    if (++mtime->tv_usec >= 1000000) {
        mtime->tv_usec = 0;
        ++mtime->tv_sec;
    }
}
