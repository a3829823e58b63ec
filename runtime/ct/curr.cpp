// Currency: the current record, the current owner and member of every set,
// their timestamps, owner-record access, and the saving and restoring of the
// whole currency.
#include <cstring>

#include "runtime/ct/dbxtrn.h"

// Reads and moves the currency held in db_global: the current record plus, for a set, its current
// owner, current member and their timestamps. A call first goes through db_enter, which settles
// the task and database, then turns the user's set number into an index into the task-wide arrays.
// Setters check record types against the set table before they store anything, and those that
// install a member finish in curr_shared_step, which sets the owner along with it. The save and
// restore calls copy the arrays to and from one flat buffer whose layout curr_words, fill_curr and
// dt_wrcurr must agree on.
int set_enter(int nset, int *set, SET_ENTRY **sp, DB_TASK *task, int dbn)
{
    if (db_enter(dbn, task) != S_OKAY)
        return db_status;
    return nset_check(nset, set, sp);
}

// As set_enter, but also demands a current owner; msg is the message number reported when there is
// none, so each caller keeps its own.
int set_enter_owner(int nset, int *set, SET_ENTRY **sp, int msg, DB_TASK *task, int dbn)
{
    if (set_enter(nset, set, sp, task, dbn) != S_OKAY)
        return db_status;
    if (db_global.curr_own[*set] == 0)
        return dberr_code(S_NOCO, msg);
    return S_OKAY;
}

namespace {

// Update timestamp of the record at dba: 0 for a type without timestamps,
// 6 deleted, -3 (msg) for a bad type.
int update_ts(int32_t dba, uint32_t *ts, int msg)
{
    char *rec;
    if (r_read_nolock(dba, &rec) != S_OKAY)
        return db_status;
    // The record starts with its 16-bit type slot; a negative value marks a deleted record and is
    // returned as a status without a report.
    int16_t rid = get16(rec);
    if (rid < 0)
        return db_status = S_DELETED;
    // The RLBMASK bits share the slot with the type, so they are masked off before the type is
    // used as an index.
    int r = rid & ~RLBMASK;
    // The type is relative to the current database, so it is checked against that database's
    // Size_rt before rt_offset turns it into a task-wide index.
    if (r >= db_global.curr_db_table->Size_rt)
        return dberr_code(S_INVREC, msg);
    const RECORD_ENTRY &re = db_global.record_table[r + db_global.curr_db_table->rt_offset];
    *ts = (re.rt_flags & TIMESTAMPED) ? static_cast<uint32_t>(get32(rec + 10)) : 0;
    return db_status = S_OKAY;
}

// Counts the sets of every open database, so a saved currency covers the whole task and not just
// the current database.
int sets_total() { return db_global.size_st; }

} // namespace

// Shared step: makes the record at dba the set's current member and its owner
// the set's current owner.
int curr_shared_step(int32_t dba, int set) { return r_smem(&dba, set); }

// Writes *dba even when there is no owner: the caller then gets 0 together with S_NOCO, and
// nothing is reported.
int dt_csoget(int nset, int32_t *dba, DB_TASK *task, int dbn)
{
    int set;
    if (set_enter(nset, &set, nullptr, task, dbn) != S_OKAY)
        return db_status;
    *dba = db_global.curr_own[set];
    return db_status = *dba ? S_OKAY : S_NOCO;
}

int dt_csoset(int nset, const int32_t *dba, DB_TASK *task, int dbn)
{
    int set;
    SET_ENTRY *sp;
    if (set_enter(nset, &set, &sp, task, dbn) != S_OKAY)
        return db_status;
    TASK &t = db_global;
    // A null dba clears the set's currency; the member goes too, since it has no meaning without
    // an owner.
    if (dba == nullptr) {
        t.curr_own[set] = 0;
        t.curr_mem[set] = 0;
        return db_status = S_OKAY;
    }
    if (check_dba(*dba) != S_OKAY)
        return db_status;
    char *rec;
    if (r_read_nolock(*dba, &rec) != S_OKAY)
        return db_status;
    // The record must be of the set's owner type; the check comes before the store, so a refused
    // call leaves the currency as it was.
    if (r_slot_rt(rec) != sp->st_own_rt)
        return dberr_code(S_INVOWN, 177);
    t.curr_own[set] = *dba;
    // The old member belonged to the previous owner's occurrence, so the set is left positioned on
    // the new owner with no member.
    t.curr_mem[set] = 0;
    return db_status = S_OKAY;
}

int dt_csmset(int nset, const int32_t *dba, DB_TASK *task, int dbn)
{
    int set;
    if (set_enter(nset, &set, nullptr, task, dbn) != S_OKAY)
        return db_status;
    TASK &t = db_global;
    // Unlike dt_csoset, a null dba clears just the member and keeps the current owner.
    if (dba == nullptr) {
        t.curr_mem[set] = 0;
        return db_status = S_OKAY;
    }
    if (check_dba(*dba) != S_OKAY)
        return db_status;
    char *rec;
    if (r_read_nolock(*dba, &rec) != S_OKAY)
        return db_status;
    MEMBER_ENTRY *mp;
    // Looked up for its status alone: success shows that the record's type is a member type of
    // this set, and mp is not used.
    if (set_member_entry(set, r_slot_rt(rec), &mp) != S_OKAY)
        return dberr_code(S_INVMEM, 182);
    return curr_shared_step(*dba, set);
}

// Makes the current record the set's member; curr_shared_step then also moves the set's owner to
// the record's owner.
int dt_setmr(int nset, DB_TASK *task, int dbn)
{
    int set;
    if (set_enter(nset, &set, nullptr, task, dbn) != S_OKAY)
        return db_status;
    TASK &t = db_global;
    if (t.curr_rec == 0)
        return dberr_code(S_NOCR, 307);
    int type;
    if (dt_crtype(&type, nullptr, t.curr_db) != S_OKAY)
        return db_status;
    MEMBER_ENTRY *mp;
    // dt_crtype gives the type as RECMARK plus an index within the database. With a type of
    // RECMARK + 3 and an rt_offset of 10, the task-wide record index is 13.
    if (set_member_entry(set, type - RECMARK + t.curr_db_table->rt_offset, &mp) != S_OKAY)
        return dberr_code(S_INVMEM, 308);
    return curr_shared_step(t.curr_rec, set);
}

// Makes the owner of set_from the current member of set_to, which is how a caller steps up or down
// between linked sets.
int dt_setmo(int set_to, int set_from, DB_TASK *task, int dbn)
{
    int to, from;
    SET_ENTRY *fp;
    // set_from is checked with nset_check alone, so it is looked up in the task and database that
    // set_enter settled for set_to.
    if (set_enter(set_to, &to, nullptr, task, dbn) != S_OKAY || nset_check(set_from, &from, &fp) != S_OKAY)
        return db_status;
    TASK &t = db_global;
    int32_t own = t.curr_own[from];
    if (own == 0)
        return dberr_code(S_NOCO, 309);
    MEMBER_ENTRY *mp;
    if (set_member_entry(to, fp->st_own_rt, &mp) != S_OKAY)
        return dberr_code(S_INVMEM, 310);
    return curr_shared_step(own, to);
}

// Makes the current record the set's owner, provided its type is the set's owner type, and leaves
// the set without a member.
int dt_setor(int nset, DB_TASK *task, int dbn)
{
    int set;
    SET_ENTRY *sp;
    if (set_enter(nset, &set, &sp, task, dbn) != S_OKAY)
        return db_status;
    TASK &t = db_global;
    int type;
    if (dt_crtype(&type, nullptr, t.curr_db) != S_OKAY)
        return db_status;
    if (type - RECMARK + t.curr_db_table->rt_offset != sp->st_own_rt)
        return dberr_code(S_INVOWN, 303);
    t.curr_own[set] = t.curr_rec;
    t.curr_mem[set] = 0;
    // The record timestamps move with the addresses: the owner takes the current record's time,
    // and the cleared member gets 0.
    if (t.db_tsrecs) {
        t.co_time[set] = t.cr_time;
        t.cm_time[set] = 0;
    }
    // dt_utscs reads through curr_own, so this must follow the assignment above. It takes the
    // user's set number nset, not the index.
    if (t.db_tssets)
        (void)dt_utscs(nset, &t.cs_time[set], nullptr, t.curr_db); // reported if it fails; the move stands
    return db_status = S_OKAY;
}

int dt_setoo(int set_to, int set_from, DB_TASK *task, int dbn)
{
    int to, from;
    SET_ENTRY *tp, *fp;
    if (set_enter(set_to, &to, &tp, task, dbn) != S_OKAY || nset_check(set_from, &from, &fp) != S_OKAY)
        return db_status;
    TASK &t = db_global;
    // Both sets must have the same owner record type, or the copied address would name a record
    // that cannot own set_to.
    if (tp->st_own_rt != fp->st_own_rt)
        return dberr_code(S_INVOWN, 304);
    if (t.curr_own[from] == 0)
        return dberr_code(S_NOCO, 305);
    t.curr_own[to] = t.curr_own[from];
    t.curr_mem[to] = 0;
    if (t.db_tsrecs) {
        t.co_time[to] = t.co_time[from];
        t.cm_time[to] = 0;
    }
    if (t.db_tssets)
        (void)dt_utscs(set_to, &t.cs_time[to], nullptr, t.curr_db); // reported if it fails; the move stands
    return db_status = S_OKAY;
}

// The reverse of dt_setor: the set's owner becomes the current record, with its saved timestamp,
// and the set's own currency stays unchanged.
int dt_setro(int nset, DB_TASK *task, int dbn)
{
    int set;
    if (set_enter_owner(nset, &set, nullptr, 301, task, dbn) != S_OKAY)
        return db_status;
    TASK &t = db_global;
    t.curr_rec = t.curr_own[set];
    if (t.db_tsrecs)
        t.cr_time = t.co_time[set];
    return db_status = S_OKAY;
}

int dt_csoread(int nset, int field, void *data, DB_TASK *task, int dbn)
{
    int set;
    if (set_enter(nset, &set, nullptr, task, dbn) != S_OKAY)
        return db_status;
    TASK &t = db_global;
    int fld;
    FIELD_ENTRY *fp;
    if (nfld_check(field, nullptr, &fld, nullptr, &fp) != S_OKAY)
        return db_status;
    int32_t own = t.curr_own[set];
    if (own == 0)
        return dberr_code(S_NOCO, 178);
    char *rec;
    if (r_read_nolock(own, &rec) != S_OKAY)
        return db_status;
    // Tested before the type comparison, so a deleted owner gives S_DELETED and not S_INVFLD.
    if (get16(rec) < 0)
        return db_status = S_DELETED;
    if (r_slot_rt(rec) != fp->fd_rec)
        return dberr_code(S_INVFLD, 339);
    return r_gfld(fp, rec, static_cast<char *>(data));
}

// Writes one field of the set's owner without making that record current. Compound keys and the
// fields they are built from are refused, since changing a part would also change the key.
int dt_csowrite(int nset, int field, const void *data, DB_TASK *task, int dbn)
{
    int set;
    if (set_enter(nset, &set, nullptr, task, dbn) != S_OKAY)
        return db_status;
    TASK &t = db_global;
    int fld;
    FIELD_ENTRY *fp;
    if (nfld_check(field, nullptr, &fld, nullptr, &fp) != S_OKAY)
        return db_status;
    if (fp->fd_type == COMKEY)
        return dberr_code(S_ISCOMKEY, 174);
    if (fp->fd_flags & COMKEYFLD)
        return dberr_code(S_COMKEY, 175);
    int32_t own = t.curr_own[set];
    if (own == 0)
        return dberr_code(S_NOCO, 176);
    char *rec;
    // PGHOLD keeps the page held while it is changed; from here on, each way out must give it back
    // with PGFREE.
    if (dio_read(own, &rec, PGHOLD) != S_OKAY)
        return db_status;
    const char *v = static_cast<const char *>(data);
    int st = r_chkfld(fld, fp, rec, v);
    if (st == S_OKAY)
        st = r_pfld(fld, fp, rec, v, &own);
    const RECORD_ENTRY &re = t.record_table[fp->fd_rec];
    uint32_t ts = 0;
    if (st == S_OKAY && (re.rt_flags & TIMESTAMPED)) {
        // A changed record gets a new update timestamp at offset 10, the place update_ts reads,
        // and those 4 bytes are journaled as a change of their own.
        ts = dio_pzsetts(re.rt_file);
        put32(rec + 10, static_cast<int32_t>(ts));
        st = tjf_journal_rec(own, rec, rec + 10, 4, 2);
    }
    if (st != S_OKAY) {
        // The page is released before returning, and st is stored afterwards so that the first
        // failure is what the caller sees.
        dio_release(own, PGFREE);
        return db_status = st;
    }
    if (dio_write(own, nullptr, PGFREE) != S_OKAY)
        return db_status;
    // The set's saved owner time follows the write, so this task's own change does not look like
    // one made by somebody else.
    if ((re.rt_flags & TIMESTAMPED) && t.co_time)
        t.co_time[set] = ts;
    return db_status = S_OKAY;
}

namespace {

int32_t curr_words()
{
    const TASK &t = db_global;
    int32_t n = sets_total();
    // One current record plus an owner and a member per set. With 3 sets that is 7 words, 14 with
    // record timestamps and 17 with set timestamps as well, or 68 bytes.
    int32_t w = 2 * n + 1;
    if (t.db_tsrecs)
        w *= 2;
    if (t.db_tssets)
        w += n;
    return w;
}

// Writes the record, the owners, the members, then the record times in the same order, then the
// set times. The buffer must have room for curr_words() words.
void fill_curr(int32_t *b)
{
    const TASK &t = db_global;
    int n = sets_total();
    *b++ = t.curr_rec;
    for (int i = 0; i < n; ++i)
        *b++ = t.curr_own[i];
    for (int i = 0; i < n; ++i)
        *b++ = t.curr_mem[i];
    if (t.db_tsrecs) {
        *b++ = static_cast<int32_t>(t.cr_time);
        for (int i = 0; i < n; ++i)
            *b++ = static_cast<int32_t>(t.co_time[i]);
        for (int i = 0; i < n; ++i)
            *b++ = static_cast<int32_t>(t.cm_time[i]);
    }
    if (t.db_tssets)
        for (int i = 0; i < n; ++i)
            *b++ = static_cast<int32_t>(t.cs_time[i]);
}

} // namespace

// Gives the caller a newly allocated snapshot, its size in bytes; dt_rerdcurr can refill it and
// dt_wrcurr frees it.
int dt_rdcurr(int32_t **currbuff, int32_t *currsize, DB_TASK *task)
{
    if (db_enter(-2, task) != S_OKAY)
        return db_status;
    int32_t words = curr_words();
    *currbuff = static_cast<int32_t *>(d_alloc(sizeof(int32_t) * static_cast<size_t>(words)));
    if (*currbuff == nullptr)
        return dberr_code(S_NOMEMORY, 313);
    *currsize = words * 4;
    fill_curr(*currbuff);
    return db_status = S_OKAY;
}

// Refills a buffer from dt_rdcurr without allocating. The same number of sets and the same
// timestamp settings must still apply, since the layout depends on them.
int dt_rerdcurr(int32_t *currbuff, DB_TASK *task)
{
    if (db_enter(-2, task) != S_OKAY)
        return db_status;
    fill_curr(currbuff);
    return db_status = S_OKAY;
}

int dt_wrcurr(int32_t *currbuff, DB_TASK *task)
{
    if (db_enter(-2, task) != S_OKAY)
        return db_status;
    // A null buffer restores nothing and counts as success.
    if (currbuff == nullptr)
        return db_status = S_OKAY;
    TASK &t = db_global;
    int n = sets_total();
    // A separate pointer walks the buffer, so currbuff still holds the start of the block for
    // d_free.
    const int32_t *b = currbuff;
    t.curr_rec = *b++;
    for (int i = 0; i < n; ++i)
        t.curr_own[i] = *b++;
    for (int i = 0; i < n; ++i)
        t.curr_mem[i] = *b++;
    if (t.db_tsrecs) {
        t.cr_time = static_cast<uint32_t>(*b++);
        for (int i = 0; i < n; ++i)
            t.co_time[i] = static_cast<uint32_t>(*b++);
        for (int i = 0; i < n; ++i)
            t.cm_time[i] = static_cast<uint32_t>(*b++);
    }
    if (t.db_tssets)
        for (int i = 0; i < n; ++i)
            t.cs_time[i] = static_cast<uint32_t>(*b++);
    // The restore uses up the snapshot. Just the local pointer is passed on here, so the caller
    // must not use its own copy again.
    d_free(&currbuff);
    return db_status = S_OKAY;
}

int dt_utscr(uint32_t *ts, DB_TASK *task, int dbn)
{
    if (r_enter_cr(task, dbn, 200) != S_OKAY)
        return db_status;
    return update_ts(db_global.curr_rec, ts, 201);
}

// Reads the timestamp from the owner record itself, not the co_time copy, so comparing the two
// shows whether the owner changed since it became current.
int dt_utsco(int nset, uint32_t *ts, DB_TASK *task, int dbn)
{
    int set;
    if (set_enter_owner(nset, &set, nullptr, 202, task, dbn) != S_OKAY)
        return db_status;
    return update_ts(db_global.curr_own[set], ts, 203);
}

int dt_utscm(int nset, uint32_t *ts, DB_TASK *task, int dbn)
{
    int set;
    if (set_enter(nset, &set, nullptr, task, dbn) != S_OKAY)
        return db_status;
    if (db_global.curr_mem[set] == 0)
        return dberr_code(S_NOCM, 204);
    return update_ts(db_global.curr_mem[set], ts, 205);
}

int dt_utscs(int nset, uint32_t *ts, DB_TASK *task, int dbn)
{
    int set;
    SET_ENTRY *sp;
    if (set_enter_owner(nset, &set, &sp, 199, task, dbn) != S_OKAY)
        return db_status;
    int32_t own = db_global.curr_own[set];
    char *rec;
    if (r_read_nolock(own, &rec) != S_OKAY)
        return db_status;
    if (get16(rec) < 0)
        return db_status = S_DELETED;
    *ts = (sp->st_flags & TIMESTAMPED) ? static_cast<uint32_t>(get32(rec + sp->st_own_ptr + 12)) : 0;
    return db_status = S_OKAY;
}
