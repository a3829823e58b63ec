// Records and fields: slots of data files, the current record, whole-record
// and field reads and writes with their key entries and sorted sets kept in
// step, creation, deletion and the record-type scan.
#include <cstring>

#include "runtime/ct/dbxtrn.h"

// dt_crwrite points this at the held slot of the current record before its checks run, so it is
// set even when the new value is then refused.
char *crloc;
// Set by read_live from the record id's lock bit, so it speaks for the last live slot that
// dt_crread or dt_recread looked at. A deleted slot or a failed read leaves the older value
// standing.
int rlb_status = S_UNLOCKED;

// The id in a slot counts record types within its own database, so the offset turns it into an
// index of the task-wide record table. No range or deleted test is made here; slot_type does both.
int r_slot_rt(const char *rec) { return (get16(rec) & ~RLBMASK) + db_global.curr_db_table->rt_offset; }

// Entry step of the calls that need a current record. msg goes straight to dberr_code, so each
// caller reports the missing record under its own message number.
int r_enter_cr(DB_TASK *task, int dbn, int msg)
{
    if (db_enter(dbn, task) != S_OKAY)
        return db_status;
    if (db_global.curr_rec == 0)
        return dberr_code(S_NOCR, msg);
    return S_OKAY;
}

// Reads a slot with dbopen changed from 1 to 2 for the length of the dio_read call; other values
// are left alone. The old value must be back before returning, also after a failed read, because
// r_pfld_x tests dbopen == 1 to decide whether owner files need a lock.
int r_read_nolock(int32_t dba, char **rec)
{
    int32_t saved = db_global.dbopen;
    if (saved == 1)
        db_global.dbopen = 2;
    int st = dio_read(dba, rec, NOPGHOLD);
    db_global.dbopen = saved;
    return st;
}

namespace {

// Entry of the set-key list kept for dt_makenew.
struct SK_ENTRY {
    // Task-wide field index, not the field number the caller passed to dt_setkey. The value beside
    // it is a separate allocation owned by the entry, so it has to be freed before the entry is.
    int16_t field;
    char *value;
};

// Exactly one dimension makes a string. A single character (no dimension) and a two-dimensional
// character array are handled as plain bytes instead.
bool is_string(const FIELD_ENTRY *fp) { return fp->fd_type == CHARACTER && fp->fd_dim[0] != 0 && fp->fd_dim[1] == 0; }

// The high bits of fd_flags carry the optional key's number, counted from 1, so any of them being
// set marks the key as optional. optbit shifts the same bits down to find the key's place in the
// slot.
bool is_optional(const FIELD_ENTRY *fp) { return (fp->fd_flags & 0xFC00) != 0; }

// Reads the slot at dba for a caller's read (r_read_nolock) and takes its
// record id: S_DELETED (6) when the slot is deleted, else rlb_status set from
// the id's lock bit and S_OKAY.
int read_live(int32_t dba, char **rec, int16_t *rid)
{
    if (r_read_nolock(dba, rec) != S_OKAY)
        return db_status;
    *rid = get16(*rec);
    if (*rid < 0)
        return db_status = S_DELETED;
    rlb_status = (*rid & RLBMASK) ? S_LOCKED : S_UNLOCKED;
    return S_OKAY;
}

// The caller's value in stored form: strings with string-copy semantics.
void normalise(const FIELD_ENTRY *fp, const char *in, char *out)
{
    if (is_string(fp)) {
        // Zeroing first gives the bytes behind a short string a fixed content instead of whatever
        // followed it in the caller's buffer. The memcmp in r_pfld_x needs that to recognise an
        // unchanged value.
        std::memset(out, 0, static_cast<size_t>(fp->fd_len));
        key_copy_value(fp, out, in);
    } else {
        std::memcpy(out, in, static_cast<size_t>(fp->fd_len));
    }
}

// Field number (record x 1000 + index) of a task-wide field index.
int field_number(int fld)
{
    // dt_keyfind takes numbers relative to the database, so the task-wide index is converted back.
    // With rt_offset 3, a field at index 42 of record type 5 whose fields start at 40 gives (5 -
    // 3) * 1000 + 2 = 2002.
    const TASK &t = db_global;
    int rt = t.field_table[fld].fd_rec;
    return (rt - t.curr_db_table->rt_offset) * FLDMARK + (fld - t.record_table[rt].rt_fields);
}

// Finds the bit that tells whether an optional key's entry is stored. The bits follow the slot
// header, which is 6 bytes (id and address) or 14 with the two timestamps, and run from the high
// bit down. Key 1 of a type without timestamps is mask 0x80 of byte 6; key 10 is byte 6 + 9 / 8 =
// 7, mask 1 << (7 - 1) = 0x40. Returns -1 for a field that is no optional key.
int optbit(const FIELD_ENTRY *fp, const char *rec, int *byte, int *mask)
{
    int n = fp->fd_flags >> OPTKEYSHIFT;
    if (n == 0 || fp->fd_key == NOKEY)
        return -1;
    int rt = fp->fd_rec;
    int base = (db_global.record_table[rt].rt_flags & TIMESTAMPED) ? 14 : 6;
    *byte = base + (n - 1) / 8;
    *mask = 1 << (7 - ((n - 1) % 8));
    (void)rec;
    return 0;
}

// Value of a field (compound keys built) from a caller's record buffer.
void value_from_buffer(int fld, const char *buf, char *out, int cflag)
{
    // Field offsets count from the start of the slot, while a caller's buffer begins at the
    // record's data, so rt_data is taken off.
    const FIELD_ENTRY &fe = db_global.field_table[fld];
    if (fe.fd_type == COMKEY)
        key_bldcom(fld, buf, out, cflag);
    else
        std::memcpy(out, buf + (fe.fd_ptr - db_global.record_table[fe.fd_rec].rt_data), static_cast<size_t>(fe.fd_len));
}

// Unique-key look-up of a new value with the current record kept: 0 free,
// 3 taken, or an error.
int unique_probe(int fld, const char *value)
{
    TASK &t = db_global;
    // A successful dt_keyfind moves the current record to the record it found. Callers are only
    // asking a question, so the position and its timestamp are put back whatever the outcome.
    int32_t cr = t.curr_rec;
    uint32_t crt = t.cr_time;
    int st = dt_keyfind(field_number(fld), value, nullptr, t.curr_db);
    t.curr_rec = cr;
    t.cr_time = crt;
    if (st == S_OKAY)
        return S_DUPLICATE;
    // Not finding the value is the good answer here, so it becomes S_OKAY; other statuses go back
    // as they are, and the callers store them in db_status.
    if (st == S_NOTFOUND)
        return S_OKAY;
    return st;
}

// Declared ahead because write_members and r_pfld_x call each other: a group's members may be
// groups themselves. from_group tells the inner call that the enclosing group's key is already
// being looked after.
int r_pfld_x(int field, const FIELD_ENTRY *fp, char *rec, const char *data, const int32_t *dba, bool from_group);

// Writes each member of a group (no dimensions) from the group's value.
int write_members(int field, const FIELD_ENTRY *gp, char *rec, const char *gval, const int32_t *dba)
{
    const TASK &t = db_global;
    // Members follow their group in the field table and lie inside its byte range, so the walk
    // stops at the first field that breaks either condition.
    int f = field + 1;
    while (f < t.size_fd) {
        const FIELD_ENTRY *mp = &t.field_table[f];
        if (!(mp->fd_flags & STRUCTFLD) || mp->fd_rec != gp->fd_rec || mp->fd_ptr < gp->fd_ptr ||
            mp->fd_ptr >= gp->fd_ptr + gp->fd_len)
            break;
        int st = r_pfld_x(f, mp, rec, gval + (mp->fd_ptr - gp->fd_ptr), dba, true);
        if (st != S_OKAY)
            return st;
        // The call above has already written everything inside an inner group, so the fields in
        // its byte range are stepped over; otherwise they would each be written a second time.
        if (mp->fd_type == GROUPED) {
            int end = mp->fd_ptr + mp->fd_len;
            ++f;
            while (f < t.size_fd && (t.field_table[f].fd_flags & STRUCTFLD) && t.field_table[f].fd_ptr < end &&
                   t.field_table[f].fd_ptr >= mp->fd_ptr && t.field_table[f].fd_rec == gp->fd_rec)
                ++f;
        } else {
            ++f;
        }
    }
    return S_OKAY;
}

// The group field that holds a member field, or -1.
int enclosing_group(int field)
{
    // Searching backwards from the member returns the nearest preceding group whose bytes cover
    // it, which for nested groups is the inner one. The search ends where the record type's fields
    // end.
    const TASK &t = db_global;
    const FIELD_ENTRY &m = t.field_table[field];
    for (int g = field - 1; g >= 0 && t.field_table[g].fd_rec == m.fd_rec; --g) {
        const FIELD_ENTRY &ge = t.field_table[g];
        if (ge.fd_type == GROUPED && m.fd_ptr >= ge.fd_ptr && m.fd_ptr < ge.fd_ptr + ge.fd_len)
            return g;
    }
    return -1;
}

// Tells whether this record has an entry in the field's key file. A plain key has one for each
// record, an optional key only while its bit is set. Deleting an entry without asking this first
// would turn a legitimately absent one into S_KEYERR.
bool key_stored(const FIELD_ENTRY *fp, const char *rec)
{
    if (fp->fd_key == NOKEY)
        return false;
    return !is_optional(fp) || r_tstopt(fp, rec) == S_DUPLICATE;
}

// Writes one field and keeps what depends on it in step. The order matters: owner locks are
// checked before anything changes, old key entries are removed while the slot still holds the old
// value, then the bytes are written and journaled, and sorted sets and the group's key follow from
// the new bytes. Duplicates are not tested here; r_chkfld has to run first.
int r_pfld_x(int field, const FIELD_ENTRY *fp, char *rec, const char *data, const int32_t *dba, bool from_group)
{
    TASK &t = db_global;
    char nv[FILENMLEN + 8];
    char *newv = nv;
    char *big = nullptr;
    if (fp->fd_len > static_cast<int>(sizeof nv)) {
        big = static_cast<char *>(d_alloc(static_cast<size_t>(fp->fd_len)));
        if (!big)
            return dberr_code(S_NOMEMORY, 394);
        newv = big;
    }
    // There are many early returns below, so a destructor gives back the heap buffer that fields
    // too long for nv use.
    struct Freer {
        char **p;
        ~Freer() { d_free(p); }
    } freer{&big};
    normalise(fp, data, newv);
    char *stored = rec + fp->fd_ptr;
    if (std::memcmp(stored, newv, static_cast<size_t>(fp->fd_len)) == 0)
        return S_OKAY;
    // The bytes differ at this point, but fldcmp may still rank the two values as equal. Then c is
    // 0: the new bytes are written and journaled, while keys and sorted sets stay as they are
    // because the order has not changed.
    int c = fldcmp(fp, stored, newv);

    // Moving a member within a sorted set also alters its owner's side, so with dbopen 1 the file
    // of each connected owner must be locked or be static. An owner address of 0 means the record
    // is not in that set. Testing before the key changes means a missing lock leaves this field
    // and its key untouched.
    if (t.dbopen == 1 && c != 0 && (fp->fd_flags & SORTFLD)) {
        for (int s = 0; s < t.size_srt; ++s) {
            if (t.sort_table[s].se_fld != field)
                continue;
            char mem[12] = {};
            int st = r_gmem(t.sort_table[s].se_set, rec, mem);
            if (st != S_OKAY)
                return st;
            int32_t owner = get32(mem);
            if (owner == 0)
                continue;
            int of = t.curr_db_table->ft_offset + dba_file(owner);
            int32_t lc = t.app_locks ? t.app_locks[of] : 0;
            if (lc == 0 && !(t.file_table[of].ft_flags & STATIC))
                return dberr_code(S_NOTLOCKED, 342);
        }
    }
    // The entry is moved while the slot still has the old value, which is what key_delete searches
    // for. key_stored says the entry should exist, so not finding it means that index and record
    // disagree, and it is reported as S_KEYERR.
    if (c != 0 && key_stored(fp, rec)) {
        int st = key_delete(field, stored, *dba);
        if (st == S_NOTFOUND)
            return dberr_code(S_KEYERR, 343);
        if (st != S_OKAY)
            return st;
        if ((st = key_insert(field, newv, *dba)) != S_OKAY)
            return st;
    }
    int group = -1;
    char gold[MAXKEYSIZE + 4];
    // Writing a single member also changes the value of a keyed group around it. The group's old
    // entry is removed now, while its old bytes are still in the slot, and group remembers that
    // the new one must be inserted at the end. Writes coming from the group itself skip this, as
    // the group has moved its own entry.
    if ((fp->fd_flags & STRUCTFLD) && !from_group && c != 0) {
        int g = enclosing_group(field);
        if (g >= 0 && key_stored(&t.field_table[g], rec) && t.field_table[g].fd_len <= MAXKEYSIZE) {
            std::memcpy(gold, rec + t.field_table[g].fd_ptr, static_cast<size_t>(t.field_table[g].fd_len));
            int st = key_delete(g, gold, *dba);
            if (st == S_NOTFOUND)
                return dberr_code(S_KEYERR, 343);
            if (st != S_OKAY)
                return st;
            group = g;
        }
    }
    int st = S_OKAY;
    if (fp->fd_type == CHARACTER && fp->fd_dim[0] != 0 && fp->fd_dim[1] == 0) {
        std::memcpy(stored, newv, static_cast<size_t>(fp->fd_len));
        st = tjf_journal_rec_ndba(rec, stored, fp->fd_len, 30);
    } else if (fp->fd_type == CHARACTER && fp->fd_dim[0] == 0) {
        *stored = *newv;
        st = tjf_journal_rec_ndba(rec, stored, 1, 31);
    } else if (fp->fd_type == CHARACTER) {
        std::memcpy(stored, newv, static_cast<size_t>(fp->fd_len));
        st = tjf_journal_rec_ndba(rec, stored, fp->fd_len, 38);
    } else if (fp->fd_type == GROUPED && fp->fd_dim[0] == 0) {
        // A group without dimensions is not copied as a block: each member goes through r_pfld_x,
        // so that its own key, sorted sets and journal entry are handled. A group with dimensions
        // is copied whole by the last branch.
        st = write_members(field, fp, rec, newv, dba);
    } else {
        std::memcpy(stored, newv, static_cast<size_t>(fp->fd_len));
        st = tjf_journal_rec_ndba(rec, stored, fp->fd_len, 32);
    }
    if (st != S_OKAY || c == 0)
        return st;

    if (fp->fd_flags & SORTFLD) {
        for (int s = 0; s < t.size_srt; ++s) {
            if (t.sort_table[s].se_fld != field)
                continue;
            int set = t.sort_table[s].se_set;
            char mem[12] = {};
            if ((st = r_gmem(set, rec, mem)) != S_OKAY)
                return st;
            int32_t owner = get32(mem);
            if (owner == 0)
                continue;
            // dt_discon and dt_connect work on the set's current owner and member, so these are
            // pointed at this record for the two calls and restored afterwards, also when one of
            // them fails. The slot already holds the new value, which lets dt_connect find the new
            // place in the order.
            int32_t so = t.curr_own[set], sm = t.curr_mem[set], cr = t.curr_rec;
            int setno = SETMARK + set - t.curr_db_table->st_offset;
            t.curr_own[set] = owner;
            t.curr_mem[set] = *dba;
            st = dt_discon(setno, nullptr, t.curr_db);
            // A positive status from dt_discon does not stop the reconnect; only a negative one
            // does, and it is then returned below.
            if (st >= 0)
                st = dt_connect(setno, nullptr, t.curr_db);
            t.curr_own[set] = so;
            t.curr_mem[set] = sm;
            t.curr_rec = cr;
            if (st != S_OKAY)
                return db_status = st;
        }
    }
    // By now the slot holds the member's new bytes, so the group's new key value can be read
    // straight from it.
    if (group >= 0)
        return key_insert(group, rec + t.field_table[group].fd_ptr, *dba);
    return S_OKAY;
}

// Timestamp of a new update for a timestamped record type's slot.
uint32_t stamp_update(int rt, char *rec, int tag)
{
    // Offset 10 is the update stamp; the creation stamp at offset 6, set by new_slot, is not
    // touched. The stamp is returned so that the caller can set cr_time to it once the page is
    // written.
    uint32_t ts = dio_pzsetts(db_global.record_table[rt].rt_file);
    put32(rec + 10, static_cast<int32_t>(ts));
    tjf_journal_rec_ndba(rec, rec + 10, 4, tag);
    return ts;
}

// The slot's record type as a task-wide index; -3 for a bad id, 6 deleted.
int slot_type(const char *rec, int *rt, int msg)
{
    // Unlike r_slot_rt this tests the id against the database's number of record types, so that a
    // bad id is reported before it is used to index the record table.
    int16_t rid = get16(rec);
    if (rid < 0)
        return db_status = S_DELETED;
    int r = rid & ~RLBMASK;
    if (r >= db_global.curr_db_table->Size_rt)
        return dberr_code(S_INVREC, msg);
    *rt = r + db_global.curr_db_table->rt_offset;
    return S_OKAY;
}

} // namespace

int null_dba(const char *a) { return get32(a) == 0; }

namespace {

// Where dba lies in the selected database: S_OKAY for an existing slot,
// 403 for a file the database lacks, 404 for a slot outside the file's
// used ones, or the (reported) failure reading the file's page zero.
int locate_dba(int32_t dba)
{
    const DB_ENTRY *db = db_global.curr_db_table;
    int f = dba_file(dba);
    if (f >= db->Size_ft)
        return 403;
    // dio_pznext gives the number after the highest slot used so far, and slots count from 1: with
    // 5 the slots 1 to 4 exist. Deleted slots still count as existing.
    int32_t next = dio_pznext(db->ft_offset + f);
    if (next < 0)
        return next;
    int32_t s = dba_slot(dba);
    if (s < 1 || s >= next)
        return 404;
    return S_OKAY;
}

} // namespace

// 0 when dba names an existing slot of the selected database, else -6.
int check_dba(int32_t dba)
{
    // Positive results of locate_dba are message numbers not yet reported, while negative ones are
    // statuses already reported. Only the first kind goes to dberr_code, so that a failure is not
    // reported twice.
    const int where = locate_dba(dba);
    if (where > 0)
        return dberr_code(S_INVADDR, where);
    return db_status = where;
}

// The quiet form of check_dba: an address outside the database is an ordinary answer here, so
// S_INVADDR is returned without going through dberr_code.
int dt_dbacheck(const int32_t *dba, DB_TASK *task, int dbn)
{
    if (db_enter(dbn, task) != S_OKAY)
        return db_status;
    const int where = locate_dba(*dba);
    return db_status = where > 0 ? S_INVADDR : where;
}

// Task-wide record type of the slot at dba (lock bit removed).
int rec_type(int32_t dba, int *rt)
{
    char *rec;
    if (r_read_nolock(dba, &rec) != S_OKAY)
        return db_status;
    int16_t rid = get16(rec);
    if (rid < 0)
        return db_status = S_DELETED;
    *rt = (rid & ~RLBMASK) + db_global.curr_db_table->rt_offset;
    return db_status = S_OKAY;
}

// Size of the set block in an owner's slot. Buffers given to r_gset and r_pset need this many
// bytes, up to 16; a member's block is 12 bytes either way.
int set_size(int set) { return (db_global.set_table[set].st_flags & TIMESTAMPED) ? 16 : 12; }

// Returns S_INVMEM without reporting it, because dt_delete asks this for each set of the database
// and expects most answers to be no. Callers for which it is an error report it themselves.
int set_member_entry(int set, int rt, MEMBER_ENTRY **mp)
{
    const SET_ENTRY &se = db_global.set_table[set];
    for (int m = se.st_members; m < se.st_members + se.st_memtot; ++m)
        if (db_global.member_table[m].mt_record == rt) {
            *mp = &db_global.member_table[m];
            return S_OKAY;
        }
    return S_INVMEM;
}

int r_gset(int set, const char *rec, char *setptr)
{
    int rt = r_slot_rt(rec);
    const SET_ENTRY &se = db_global.set_table[set];
    if (se.st_own_rt != rt)
        return dberr_code(S_INVOWN, 341);
    std::memcpy(setptr, rec + se.st_own_ptr, static_cast<size_t>(set_size(set)));
    return db_status = S_OKAY;
}

// Changes the slot in memory and journals just the set block. Holding the page and writing it back
// remain the caller's part, as with r_pmem.
int r_pset(int set, char *rec, const char *setptr)
{
    int rt = r_slot_rt(rec);
    const SET_ENTRY &se = db_global.set_table[set];
    if (se.st_own_rt != rt)
        return dberr_code(S_INVOWN, 345);
    std::memcpy(rec + se.st_own_ptr, setptr, static_cast<size_t>(set_size(set)));
    return db_status = tjf_journal_rec_ndba(rec, rec + se.st_own_ptr, set_size(set), 34);
}

int r_gmem(int set, const char *rec, char *memptr)
{
    int rt = r_slot_rt(rec);
    MEMBER_ENTRY *mp;
    if (set_member_entry(set, rt, &mp) != S_OKAY)
        return dberr_code(S_INVMEM, 340);
    // The first 4 of these 12 bytes are the owner's address, and 0 there means that the record is
    // not connected to the set; r_pfld_x, r_smem and dt_delete rely on that.
    std::memcpy(memptr, rec + mp->mt_mem_ptr, 12);
    return db_status = S_OKAY;
}

int r_pmem(int set, char *rec, const char *memptr)
{
    int rt = r_slot_rt(rec);
    MEMBER_ENTRY *mp;
    if (set_member_entry(set, rt, &mp) != S_OKAY)
        return dberr_code(S_INVMEM, 344);
    std::memcpy(rec + mp->mt_mem_ptr, memptr, 12);
    return db_status = tjf_journal_rec_ndba(rec, rec + mp->mt_mem_ptr, 12, 33);
}

// Makes the record at dba the set's current member and its owner the current owner.
int r_smem(const int32_t *dba, int set)
{
    TASK &t = db_global;
    char *rec;
    if (dio_read(*dba, &rec, NOPGHOLD) != S_OKAY)
        return db_status;
    char mem[12] = {};
    int rt = r_slot_rt(rec);
    MEMBER_ENTRY *mp;
    if (set_member_entry(set, rt, &mp) != S_OKAY)
        return dberr_code(S_INVMEM, 340);
    std::memcpy(mem, rec + mp->mt_mem_ptr, 12);
    int32_t owner = get32(mem);
    if (owner == 0)
        return dberr_code(S_NOTCON, 346);
    // The currents change only after the record has proved to be a connected member, so the
    // failures above leave the set's position as it was. The timestamps are fetched afterwards
    // because they belong to the new position.
    t.curr_own[set] = owner;
    t.curr_mem[set] = *dba;
    int setno = SETMARK + set - t.curr_db_table->st_offset;
    if (t.db_tsrecs) {
        (void)dt_utsco(setno, &t.co_time[set], nullptr, t.curr_db); // reported if it fails; the move stands
        (void)dt_utscm(setno, &t.cm_time[set], nullptr, t.curr_db); // reported if it fails; the move stands
    }
    if (t.db_tssets)
        (void)dt_utscs(setno, &t.cs_time[set], nullptr, t.curr_db); // reported if it fails; the move stands
    return db_status = S_OKAY;
}

int r_setopt(const FIELD_ENTRY *fp, char *rec)
{
    int byte, mask;
    if (optbit(fp, rec, &byte, &mask) != 0)
        return dberr_code(S_SYSERR, 347);
    rec[byte] = static_cast<char>(rec[byte] | mask);
    // Only the marker bit changes here. The key entry it stands for has to be inserted separately,
    // otherwise a later key_delete for this record finds nothing.
    return db_status = tjf_journal_rec_ndba(rec, rec + byte, 1, 35);
}

int r_clropt(const FIELD_ENTRY *fp, char *rec)
{
    int byte, mask;
    if (optbit(fp, rec, &byte, &mask) != 0)
        return dberr_code(S_SYSERR, 348);
    rec[byte] = static_cast<char>(rec[byte] & ~mask);
    return db_status = tjf_journal_rec_ndba(rec, rec + byte, 1, 36);
}

// 3 when the optional key's entry is stored, else 0.
int r_tstopt(const FIELD_ENTRY *fp, const char *rec)
{
    int byte, mask;
    if (optbit(fp, rec, &byte, &mask) != 0)
        return dberr_code(S_SYSERR, 349);
    // A failed look-up above also returns a non-zero code, which is why callers compare with
    // S_DUPLICATE instead of testing for non-zero.
    return (rec[byte] & mask) ? S_DUPLICATE : S_OKAY;
}

int r_gfld(const FIELD_ENTRY *fp, const char *rec, char *data)
{
    const TASK &t = db_global;
    if (fp->fd_type == COMKEY) {
        std::memset(data, 0, static_cast<size_t>(fp->fd_len));
        int fld = static_cast<int>(fp - t.field_table);
        // For a compound key fd_ptr is the index of its first key_table row, not an offset in the
        // slot. The rows that follow with the same kt_key place each component at its kt_ptr in
        // the value.
        for (int k = fp->fd_ptr; k < t.size_kt && t.key_table[k].kt_key == fld; ++k) {
            const FIELD_ENTRY &cf = t.field_table[t.key_table[k].kt_field];
            std::memcpy(data + t.key_table[k].kt_ptr, rec + cf.fd_ptr, static_cast<size_t>(cf.fd_len));
        }
    } else {
        std::memcpy(data, rec + fp->fd_ptr, static_cast<size_t>(fp->fd_len));
    }
    return db_status = S_OKAY;
}

// Tests a new value before it is written: 3 when it would duplicate a unique key.
int r_chkfld(int field, const FIELD_ENTRY *fp, const char *rec, const char *data)
{
    TASK &t = db_global;
    int rt = r_slot_rt(rec);
    if (get16(rec) < 0 || rt != fp->fd_rec)
        return dberr_code(S_INVFLD, 338);
    char oldv[MAXKEYSIZE + 4];
    if (fp->fd_key != NOKEY) {
        const char *stored = rec + fp->fd_ptr;
        if (fp->fd_type == COMKEY) {
            // A compound key has no bytes of its own in the slot, so its old value is built from
            // the stored components.
            key_bldcom(field, rec + t.record_table[rt].rt_data, oldv, 0);
            stored = oldv;
        }
        char nv[MAXKEYSIZE + 4];
        normalise(fp, data, nv);
        // An unchanged value must not be probed, since the search would find this record's own
        // entry and call it a duplicate. An optional key whose bit is clear has no entry to
        // collide, so it is passed over too.
        if (fldcmp(fp, stored, nv) != 0 && fp->fd_key == UNIQUE &&
            (!is_optional(fp) || r_tstopt(fp, rec) == S_DUPLICATE)) {
            int st = unique_probe(field, nv);
            if (st != S_OKAY)
                return db_status = st;
        }
    }
    if (fp->fd_type == GROUPED) {
        for (int f = field + 1; f < t.size_fd; ++f) {
            const FIELD_ENTRY *mp = &t.field_table[f];
            if (!(mp->fd_flags & STRUCTFLD) || mp->fd_rec != fp->fd_rec || mp->fd_ptr < fp->fd_ptr ||
                mp->fd_ptr >= fp->fd_ptr + fp->fd_len)
                break;
            // Inner groups need no recursion: their members lie in the same byte range and come up
            // in this loop themselves.
            if (mp->fd_type == GROUPED || mp->fd_key == NOKEY)
                continue;
            int st = r_chkfld(f, mp, rec, data + (mp->fd_ptr - fp->fd_ptr));
            if (st != S_OKAY)
                return st;
        }
    }
    return db_status = S_OKAY;
}

// Entry for writing a field in its own right, so a keyed group around it is updated as well. Call
// r_chkfld before it, as dt_crwrite and dt_recwrite do.
int r_pfld(int field, const FIELD_ENTRY *fp, char *rec, const char *data, const int32_t *dba)
{
    return db_status = r_pfld_x(field, fp, rec, data, dba, false);
}

// Removes a record's key entries and puts its slot on the delete chain.
int r_delrec(int rt, int32_t dba)
{
    TASK &t = db_global;
    const RECORD_ENTRY &re = t.record_table[rt];
    char *rec;
    // The page stays held while the key files are worked on, so each error exit below has to
    // release it.
    if (dio_read(dba, &rec, PGHOLD) != S_OKAY)
        return db_status;
    char val[MAXKEYSIZE + 4];
    for (int f = re.rt_fields; f < re.rt_fields + re.rt_fdtot; ++f) {
        const FIELD_ENTRY *fp = &t.field_table[f];
        if (fp->fd_key == NOKEY || (is_optional(fp) && r_tstopt(fp, rec) != S_DUPLICATE))
            continue;
        key_slotval(f, rec, val, 1);
        int st = key_delete(f, val, dba);
        // An entry that is not there (a creation undone half-way) is nothing to remove.
        if (st != S_OKAY && st != S_NOTFOUND) {
            dio_release(dba, PGFREE);
            return db_status = st;
        }
        // key_delete reads pages of its own, so the slot pointer is fetched again before it is
        // used. NOPGHOLD is right here because the hold taken at the top still stands.
        if (dio_read(dba, &rec, NOPGHOLD) != S_OKAY) {
            st = db_status;
            dio_release(dba, PGFREE);
            return db_status = st;
        }
    }
    if (re.rt_flags & TIMESTAMPED) {
        uint32_t ts = dio_pzsetts(re.rt_file);
        put32(rec + 6, static_cast<int32_t>(ts));
        put32(rec + 10, static_cast<int32_t>(ts));
        tjf_journal_rec(dba, rec, rec + 6, 8, 29);
    }
    if (dio_write(dba, nullptr, PGFREE) != S_OKAY)
        return db_status;
    // The slot goes on the delete chain last, once its key entries are gone and its page is
    // written; from then on it can be handed out again.
    return dio_pzdel(re.rt_file, dba_slot(dba));
}

void sk_free()
{
    llist *ll = &db_global.sk_list;
    for (void **d = ll_first(ll); d; d = ll_next(ll)) {
        auto *e = static_cast<SK_ENTRY *>(*d);
        d_free(&e->value);
        d_free(&e);
    }
    ll_free(ll);
}

// ---------------------------------------------------------------- public calls

int dt_crget(int32_t *dba, DB_TASK *task, int dbn)
{
    if (db_enter(dbn, task) != S_OKAY)
        return db_status;
    *dba = db_global.curr_rec;
    // Having no current record is a plain answer here, not a reported error as in r_enter_cr; the
    // caller's address is set to 0 as well.
    return db_status = db_global.curr_rec ? S_OKAY : S_NOCR;
}

int dt_crset(const int32_t *dba, DB_TASK *task, int dbn)
{
    if (db_enter(dbn, task) != S_OKAY)
        return db_status;
    TASK &t = db_global;
    // A null address is a request to have no current record, and it succeeds.
    if (dba == nullptr) {
        t.curr_rec = 0;
        return db_status = S_OKAY;
    }
    if (check_dba(*dba) != S_OKAY)
        return db_status;
    // A slot that cannot be read leaves the current record as it was.
    char *rec;
    if (r_read_nolock(*dba, &rec) != S_OKAY)
        return db_status;
    t.curr_rec = *dba;
    // Unlike a failed read, a deleted slot does lose the old position: the call fails and there is
    // no current record afterwards.
    if (get16(rec) < 0) {
        t.curr_rec = 0;
        return db_status = S_INVADDR;
    }
    if (t.db_tsrecs)
        (void)dt_utscr(&t.cr_time, nullptr, t.curr_db); // reported if it fails; the move stands
    return db_status = S_OKAY;
}

int dt_crtype(int *rectype, DB_TASK *task, int dbn)
{
    if (r_enter_cr(task, dbn, 187) != S_OKAY)
        return db_status;
    char *rec;
    if (r_read_nolock(db_global.curr_rec, &rec) != S_OKAY)
        return db_status;
    if (get16(rec) < 0)
        return db_status = S_DELETED;
    *rectype = RECMARK + (get16(rec) & ~RLBMASK);
    return db_status = S_OKAY;
}

int dt_crread(int field, void *data, DB_TASK *task, int dbn)
{
    if (db_enter(dbn, task) != S_OKAY)
        return db_status;
    TASK &t = db_global;
    int fld;
    FIELD_ENTRY *fp;
    if (nfld_check(field, nullptr, &fld, nullptr, &fp) != S_OKAY)
        return db_status;
    if (t.curr_rec == 0)
        return dberr_code(S_NOCR, 189);
    char *rec;
    int16_t rid = 0;
    if (read_live(t.curr_rec, &rec, &rid) != S_OKAY)
        return db_status;
    // The field offsets are valid only for the type they were declared in, so a field of another
    // record type is refused before any bytes are taken.
    if ((rid & ~RLBMASK) + t.curr_db_table->rt_offset != fp->fd_rec)
        return dberr_code(S_INVFLD, 339);
    return r_gfld(fp, rec, static_cast<char *>(data));
}

int dt_crwrite(int field, const void *data, DB_TASK *task, int dbn)
{
    if (db_enter(dbn, task) != S_OKAY)
        return db_status;
    TASK &t = db_global;
    int fld;
    FIELD_ENTRY *fp;
    if (nfld_check(field, nullptr, &fld, nullptr, &fp) != S_OKAY)
        return db_status;
    if (fp->fd_type == COMKEY)
        return dberr_code(S_ISCOMKEY, 184);
    // A component of a compound key cannot be written alone, because r_pfld_x would leave the
    // compound entry with the old value. dt_recwrite moves such entries and is the way to change
    // these fields.
    if (fp->fd_flags & COMKEYFLD)
        return dberr_code(S_COMKEY, 185);
    if (t.curr_rec == 0)
        return dberr_code(S_NOCR, 186);
    int32_t dba = t.curr_rec;
    char *rec;
    // The page is held from here on: failures release it, and the successful path gives it up
    // through dio_write with PGFREE.
    if (dio_read(dba, &rec, PGHOLD) != S_OKAY)
        return db_status;
    crloc = rec;
    const char *v = static_cast<const char *>(data);
    int st = r_chkfld(fld, fp, rec, v);
    if (st == S_OKAY)
        st = r_pfld(fld, fp, rec, v, &dba);
    if (st != S_OKAY) {
        dio_release(dba, PGFREE);
        return db_status = st;
    }
    int rt = fp->fd_rec;
    uint32_t ts = 0;
    if (t.record_table[rt].rt_flags & TIMESTAMPED)
        ts = stamp_update(rt, rec, 0);
    if (dio_write(dba, nullptr, PGFREE) != S_OKAY)
        return db_status;
    t.curr_rec = dba;
    if (t.record_table[rt].rt_flags & TIMESTAMPED)
        t.cr_time = ts;
    return db_status = S_OKAY;
}

int dt_recread(void *buf, DB_TASK *task, int dbn)
{
    if (r_enter_cr(task, dbn, 324) != S_OKAY)
        return db_status;
    TASK &t = db_global;
    char *rec;
    int16_t rid = 0;
    if (read_live(t.curr_rec, &rec, &rid) != S_OKAY)
        return db_status;
    int r = rid & ~RLBMASK;
    if (r >= t.curr_db_table->Size_rt)
        return dberr_code(S_INVREC, 325);
    // new_slot stores each record's own address at offset 2. A mismatch means that the slot is not
    // the record the current address stands for.
    if (get32(rec + 2) != t.curr_rec)
        return dberr_code(S_INVADDR, 326);
    const RECORD_ENTRY &re = t.record_table[r + t.curr_db_table->rt_offset];
    // The caller gets the record from rt_data on, without the header before it. With rt_data 20
    // and rt_len 60 that is 40 bytes, in the same layout that dt_recwrite and dt_fillnew take.
    copy_short(buf, rec + re.rt_data, static_cast<size_t>(re.rt_len - re.rt_data));
    return db_status = S_OKAY;
}

int dt_recwrite(const void *buf, DB_TASK *task, int dbn)
{
    if (r_enter_cr(task, dbn, 318) != S_OKAY)
        return db_status;
    TASK &t = db_global;
    int32_t dba = t.curr_rec;
    char *rec;
    if (dio_read(dba, &rec, PGHOLD) != S_OKAY)
        return db_status;
    int rt = 0;
    int st = slot_type(rec, &rt, 319);
    if (st != S_OKAY) {
        dio_release(dba, PGFREE);
        return db_status = st;
    }
    const RECORD_ENTRY &re = t.record_table[rt];
    const char *b = static_cast<const char *>(buf);
    char val[MAXKEYSIZE + 4], oldv[MAXKEYSIZE + 4];
    auto fail = [&](int code) {
        dio_release(dba, PGFREE);
        return db_status = code;
    };
    // All values are checked before the first is written, so a duplicate in a late field does not
    // leave the earlier ones changed. Members of groups are skipped because r_chkfld reaches them
    // through their group.
    for (int f = re.rt_fields; f < re.rt_fields + re.rt_fdtot; ++f) {
        const FIELD_ENTRY *fp = &t.field_table[f];
        if (fp->fd_flags & STRUCTFLD)
            continue;
        const char *v;
        if (fp->fd_type == COMKEY) {
            key_bldcom(f, b, val, 0);
            v = val;
        } else {
            v = b + (fp->fd_ptr - re.rt_data);
        }
        if ((st = r_chkfld(f, fp, rec, v)) != S_OKAY)
            return fail(st);
    }
    // Going from the last field back, a compound key listed behind its components is moved while
    // the slot still holds their old values, from which oldv is built. Once the components were
    // overwritten, the old entry could no longer be found.
    for (int f = re.rt_fields + re.rt_fdtot - 1; f >= re.rt_fields; --f) {
        const FIELD_ENTRY *fp = &t.field_table[f];
        if (fp->fd_type == COMKEY) {
            // Compound values meant for key_delete and key_insert are built with flag 1, those for
            // r_chkfld and the unique search with 0. Mixing the two forms would look for the wrong
            // value.
            key_bldcom(f, rec + re.rt_data, oldv, 1);
            key_bldcom(f, b, val, 1);
            if (fldcmp(fp, oldv, val) != 0 && key_stored(fp, rec)) {
                st = key_delete(f, oldv, dba);
                if (st == S_NOTFOUND)
                    return fail(dberr_code(S_KEYERR, 320));
                if (st != S_OKAY || (st = key_insert(f, val, dba)) != S_OKAY)
                    return fail(st);
            }
        } else if (!(fp->fd_flags & STRUCTFLD)) {
            if ((st = r_pfld(f, fp, rec, b + (fp->fd_ptr - re.rt_data), &dba)) != S_OKAY)
                return fail(st);
        }
    }
    uint32_t ts = 0;
    if (re.rt_flags & TIMESTAMPED)
        ts = stamp_update(rt, rec, 37);
    if (dio_write(dba, nullptr, PGFREE) != S_OKAY)
        return db_status;
    t.curr_rec = dba;
    if (re.rt_flags & TIMESTAMPED)
        t.cr_time = ts;
    return db_status = S_OKAY;
}

namespace {

// Allocates and heads a new slot of a record type; on success the slot is held.
int new_slot(int rt, int32_t *dba, char **rec, uint32_t *ts)
{
    TASK &t = db_global;
    const RECORD_ENTRY &re = t.record_table[rt];
    int32_t slot;
    if (dio_pzalloc(re.rt_file, &slot) != S_OKAY)
        return db_status;
    *dba = make_dba(re.rt_file - t.curr_db_table->ft_offset, slot);
    if (dio_read(*dba, rec, PGHOLD) != S_OKAY)
        return db_status;
    // A reused slot may still hold a deleted record. Clearing it also clears the set blocks and
    // the optional key bits, so the new record starts unconnected and without optional key
    // entries.
    std::memset(*rec, 0, static_cast<size_t>(t.file_table[re.rt_file].ft_slsize));
    put16(*rec, static_cast<int16_t>(rt - t.curr_db_table->rt_offset));
    put32(*rec + 2, *dba);
    *ts = 0;
    if (re.rt_flags & TIMESTAMPED) {
        *ts = dio_pzsetts(re.rt_file);
        put32(*rec + 6, static_cast<int32_t>(*ts));
        put32(*rec + 10, static_cast<int32_t>(*ts));
    }
    return db_status = S_OKAY;
}

// Undoes a creation that failed after its slot was taken.
int undo_new(int rt, int32_t dba, int code)
{
    // Gives up the hold that new_slot took, since r_delrec takes its own. r_delrec then removes
    // the key entries made so far and frees the slot. The caller's original code is returned, not
    // the result of the clean-up.
    dio_write(dba, nullptr, PGFREE);
    r_delrec(rt, dba);
    return db_status = code;
}

void made_current(int rt, int32_t dba, uint32_t ts)
{
    db_global.curr_rec = dba;
    // A type without timestamps gets 0, so the stamp of the previous current record does not
    // linger.
    if (db_global.db_tsrecs)
        db_global.cr_time = (db_global.record_table[rt].rt_flags & TIMESTAMPED) ? ts : 0;
}

SK_ENTRY *sk_find(int fld)
{
    llist *ll = &db_global.sk_list;
    for (void **d = ll_first(ll); d; d = ll_next(ll)) {
        auto *e = static_cast<SK_ENTRY *>(*d);
        if (e->field == fld)
            return e;
    }
    return nullptr;
}

} // namespace

int dt_fillnew(int rectype, const void *buf, DB_TASK *task, int dbn)
{
    if (db_enter(dbn, task) != S_OKAY)
        return db_status;
    TASK &t = db_global;
    int rt = 0;
    RECORD_ENTRY *rp;
    if (nrec_check(rectype, &rt, &rp) != S_OKAY)
        return db_status;
    const char *b = static_cast<const char *>(buf);
    char val[MAXKEYSIZE + 4];
    // Unique keys are searched before a slot is taken, so a duplicate is refused with nothing to
    // undo. Optional keys are left out because a new record starts with their bits clear and gets
    // no entry for them.
    for (int f = rp->rt_fields; f < rp->rt_fields + rp->rt_fdtot; ++f) {
        const FIELD_ENTRY *fp = &t.field_table[f];
        if (fp->fd_key != UNIQUE || is_optional(fp))
            continue;
        value_from_buffer(f, b, val, 0);
        int st = unique_probe(f, val);
        if (st != S_OKAY)
            return db_status = st;
    }
    int32_t dba;
    char *rec;
    uint32_t ts;
    if (new_slot(rt, &dba, &rec, &ts) != S_OKAY)
        return db_status;
    std::memcpy(rec + rp->rt_data, b, static_cast<size_t>(rp->rt_len - rp->rt_data));
    // Journals the whole slot, header included, as all of it is new.
    int st = tjf_journal_rec(dba, rec, rec, t.file_table[rp->rt_file].ft_slsize, 5);
    if (st != S_OKAY)
        return undo_new(rt, dba, st);
    for (int f = rp->rt_fields; f < rp->rt_fields + rp->rt_fdtot; ++f) {
        const FIELD_ENTRY *fp = &t.field_table[f];
        if (fp->fd_key == NOKEY || is_optional(fp))
            continue;
        key_slotval(f, rec, val, 1);
        // The unique keys were searched above; the searches' positions still
        // stand where these values go unless an insert has changed their file.
        st = fp->fd_key == UNIQUE ? key_insert_probed(f, val, dba) : key_insert(f, val, dba);
        if (st != S_OKAY)
            return undo_new(rt, dba, st);
        // The insert may have read other pages, so the slot pointer is renewed before the next key
        // value is taken from it; the hold from new_slot is still in force.
        if (dio_read(dba, &rec, NOPGHOLD) != S_OKAY)
            return undo_new(rt, dba, db_status);
    }
    if (dio_write(dba, nullptr, PGFREE) != S_OKAY)
        return db_status;
    made_current(rt, dba, ts);
    return db_status = S_OKAY;
}

int dt_setkey(int field, const void *value, DB_TASK *task, int dbn)
{
    if (db_enter(dbn, task) != S_OKAY)
        return db_status;
    int fld;
    FIELD_ENTRY *fp;
    if (nfld_check(field, nullptr, &fld, nullptr, &fp) != S_OKAY)
        return db_status;
    if (fp->fd_key == NOKEY)
        return dberr_code(S_NOTKEY, 393);
    SK_ENTRY *e = sk_find(fld);
    // A second call for the same field overwrites the value in the existing entry. Entries stay in
    // the list after dt_makenew and serve later calls until sk_free empties it.
    if (e == nullptr) {
        e = static_cast<SK_ENTRY *>(d_calloc(1, sizeof(SK_ENTRY)));
        if (!e)
            return dberr_code(S_NOMEMORY, 394);
        e->field = static_cast<int16_t>(fld);
        e->value = static_cast<char *>(d_calloc(1, static_cast<size_t>(fp->fd_len) + 1));
        if (!e->value) {
            d_free(&e);
            return dberr_code(S_NOMEMORY, 395);
        }
        if (ll_prepend(&db_global.sk_list, e) != S_OKAY) {
            d_free(&e->value);
            d_free(&e);
            return db_status;
        }
    }
    const char *v = static_cast<const char *>(value);
    if (fp->fd_type == CHARACTER && fp->fd_dim[0] == 0)
        e->value[0] = v[0];
    else
        normalise(fp, v, e->value);
    return db_status = S_OKAY;
}

int dt_makenew(int rectype, DB_TASK *task, int dbn)
{
    if (db_enter(dbn, task) != S_OKAY)
        return db_status;
    TASK &t = db_global;
    int rt = 0;
    RECORD_ENTRY *rp;
    if (nrec_check(rectype, &rt, &rp) != S_OKAY)
        return db_status;
    // dt_makenew has nothing but the single values given to dt_setkey, so types with compound keys
    // are refused; dt_fillnew can build those from a whole record.
    if (rp->rt_flags & COMKEYED)
        return dberr_code(S_COMKEY, 396);
    for (int f = rp->rt_fields; f < rp->rt_fields + rp->rt_fdtot; ++f) {
        const FIELD_ENTRY *fp = &t.field_table[f];
        if (fp->fd_key != UNIQUE)
            continue;
        SK_ENTRY *e = sk_find(f);
        // A missing unique key is noticed before a slot is taken. Missing values of other keys
        // come to light in the loop below, where the creation has to be undone.
        if (e == nullptr)
            return dberr_code(S_KEYREQD, 397);
        int st = unique_probe(f, e->value);
        if (st != S_OKAY)
            return db_status = st;
    }
    int32_t dba;
    char *rec;
    uint32_t ts;
    if (new_slot(rt, &dba, &rec, &ts) != S_OKAY)
        return db_status;
    for (int f = rp->rt_fields; f < rp->rt_fields + rp->rt_fdtot; ++f) {
        const FIELD_ENTRY *fp = &t.field_table[f];
        if (fp->fd_key == NOKEY || is_optional(fp))
            continue;
        SK_ENTRY *e = sk_find(f);
        if (e == nullptr)
            return undo_new(rt, dba, dberr_code(S_KEYREQD, 398));
        int st = key_insert(f, e->value, dba);
        if (st != S_OKAY)
            return undo_new(rt, dba, st);
        if (dio_read(dba, &rec, NOPGHOLD) != S_OKAY)
            return undo_new(rt, dba, db_status);
        // Only key fields are filled in; the rest of the record keeps the zeros from new_slot
        // until the caller writes it.
        std::memcpy(rec + fp->fd_ptr, e->value, static_cast<size_t>(fp->fd_len));
    }
    int st = tjf_journal_rec(dba, rec, rec, t.file_table[rp->rt_file].ft_slsize, 28);
    if (st != S_OKAY)
        return undo_new(rt, dba, st);
    if (dio_write(dba, nullptr, PGFREE) != S_OKAY)
        return db_status;
    made_current(rt, dba, ts);
    return db_status = S_OKAY;
}

int dt_delete(DB_TASK *task, int dbn)
{
    if (r_enter_cr(task, dbn, 77) != S_OKAY)
        return db_status;
    TASK &t = db_global;
    int32_t dba = t.curr_rec;
    char *rec;
    if (dio_read(dba, &rec, NOPGHOLD) != S_OKAY)
        return db_status;
    if (get16(rec) < 0)
        return db_status = S_DELETED;
    int rt = 0;
    if (slot_type(rec, &rt, 79) != S_OKAY)
        return db_status;
    // A field count of -1 marks a system record, which may not be deleted.
    if (t.record_table[rt].rt_fdtot == -1)
        return dberr_code(S_DELSYS, 80);
    const DB_ENTRY &db = *t.curr_db_table;
    char buf[16];
    for (int s = db.st_offset; s < db.st_offset + db.Size_st; ++s)
        if (t.set_table[s].st_own_rt == rt) {
            r_gset(s, rec, buf);
            // Bytes 4 to 7 of the owner's set block are the first member's address, so anything
            // but 0 means that the set is not empty. Deleting the owner then would leave members
            // pointing at a freed slot. This and the membership test below come before r_delrec,
            // so a refusal changes nothing.
            if (get32(buf + 4) != 0)
                return dberr_code(S_HASMEM, 81);
        }
    for (int s = db.st_offset; s < db.st_offset + db.Size_st; ++s) {
        MEMBER_ENTRY *mp;
        if (set_member_entry(s, rt, &mp) == S_OKAY && get32(rec + mp->mt_mem_ptr) != 0)
            return dberr_code(S_ISMEM, 82);
    }
    if (r_delrec(rt, dba) != S_OKAY)
        return db_status;
    // The freed slot can be given to another record, so a set position still naming it would
    // silently come to mean that record. The stamp arrays may be absent, hence the null tests.
    for (int s = db.st_offset; s < db.st_offset + db.Size_st; ++s) {
        if (t.curr_own[s] == dba) {
            t.curr_own[s] = 0;
            if (t.co_time)
                t.co_time[s] = 0;
            if (t.cs_time)
                t.cs_time[s] = 0;
        }
        if (t.curr_mem[s] == dba) {
            t.curr_mem[s] = 0;
            if (t.cm_time)
                t.cm_time[s] = 0;
        }
    }
    // The scan position in curr_rn_table is left alone, so dt_recnext goes on with the slots after
    // the deleted one.
    t.curr_rec = 0;
    t.cr_time = 0;
    return db_status = S_OKAY;
}

namespace {

// First slot after `from` in the file of the database's record type rt whose
// type is rt; 2 when there is none.
int scan_from(int rt, int32_t from_slot, int32_t *found)
{
    TASK &t = db_global;
    int file = t.record_table[rt].rt_file;
    int32_t n = dio_pznext(file);
    if (n < 0)
        return db_status = n;
    int rel = file - t.curr_db_table->ft_offset;
    int16_t want = static_cast<int16_t>(rt - t.curr_db_table->rt_offset);
    // Starting one past the given slot lets a scan go on from its last hit, while 0 begins at slot
    // 1. n itself is not yet in use and is left out.
    for (int32_t s = from_slot + 1; s < n; ++s) {
        char *rec;
        int32_t dba = make_dba(rel, s);
        if (r_read_nolock(dba, &rec) != S_OKAY)
            return db_status;
        int16_t rid = get16(rec);
        if (rid < 0)
            continue; // deleted
        const int16_t type = static_cast<int16_t>(rid & ~RLBMASK);
        // A live slot names a record type this file holds; any other id is a
        // damaged page, and passing over it would pass over its records.
        if (type >= t.curr_db_table->Size_rt || t.record_table[type + t.curr_db_table->rt_offset].rt_file != file) {
            const FILE_ENTRY &fe = t.file_table[file];
            // Slots count from 1 and pages of records from 1: with 10 slots to a page, slot 20
            // gives 19 / 10 + 1 = 2 and slot 21 gives 20 / 10 + 1 = 3.
            return dberr_code(S_BADREAD, 690, "%s: page %ld is damaged (slot %ld holds record id %d)", fe.ft_name,
                              static_cast<long>((s - 1) / fe.ft_slots + 1), static_cast<long>(s),
                              static_cast<int>(rid));
        }
        if (type == want) {
            *found = dba;
            return db_status = S_OKAY;
        }
    }
    return db_status = S_NOTFOUND;
}

int scan_found(int rt, int32_t dba)
{
    TASK &t = db_global;
    // The hit becomes both the current record and the scan position. Keeping the two apart lets a
    // caller move the current record between dt_recnext calls without disturbing the scan.
    t.curr_rec = dba;
    t.curr_rn_table->rn_type = static_cast<int16_t>(rt - t.curr_db_table->rt_offset);
    t.curr_rn_table->rn_dba = dba;
    if (t.db_tsrecs)
        (void)dt_utscr(&t.cr_time, nullptr, t.curr_db); // reported if it fails; the move stands
    return db_status = S_OKAY;
}

} // namespace

int dt_recfrst(int rectype, DB_TASK *task, int dbn)
{
    if (db_enter(dbn, task) != S_OKAY)
        return db_status;
    int rt = 0;
    if (nrec_check(rectype, &rt, nullptr) != S_OKAY)
        return db_status;
    int32_t dba;
    if (scan_from(rt, 0, &dba) != S_OKAY)
        return db_status;
    return scan_found(rt, dba);
}

int dt_recnext(DB_TASK *task, int dbn)
{
    if (db_enter(dbn, task) != S_OKAY)
        return db_status;
    TASK &t = db_global;
    RN_ENTRY &rn = *t.curr_rn_table;
    // A negative type means that no scan has been set up; dt_recfrst or dt_recset has to come
    // first, since this call takes no record type.
    if (rn.rn_type < 0)
        return dberr_code(S_NOTYPE, 337);
    int rt = rn.rn_type + t.curr_db_table->rt_offset;
    int32_t dba;
    // A position of 0 (dt_recset without a current record) starts at the file's first slot.
    if (scan_from(rt, dba_slot(rn.rn_dba), &dba) != S_OKAY)
        return db_status;
    return scan_found(rt, dba);
}

int dt_recset(int rectype, DB_TASK *task, int dbn)
{
    if (db_enter(dbn, task) != S_OKAY)
        return db_status;
    TASK &t = db_global;
    int rt = 0;
    if (nrec_check(rectype, &rt, nullptr) != S_OKAY)
        return db_status;
    // Only the file has to match. The current record may be of another type kept in the same file,
    // and the scan then looks for the wanted type in the slots after it.
    if (dba_file(t.curr_rec) != t.record_table[rt].rt_file - t.curr_db_table->ft_offset)
        return dberr_code(S_INVREC, 323);
    t.curr_rn_table->rn_type = static_cast<int16_t>(rt - t.curr_db_table->rt_offset);
    t.curr_rn_table->rn_dba = t.curr_rec;
    return db_status = S_OKAY;
}
