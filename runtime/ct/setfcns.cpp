// Sets: one owner record and a chain of members, kept entirely in the slots
// (a set pointer {count, first, last[, timestamp]} in the owner and a member
// pointer {owner, previous, next} in each member). Connect, disconnect,
// disconnect-and-delete, navigation, membership and counting.
#include <cstring>

#include "runtime/ct/dbxtrn.h"

namespace {

// Slots fetched with a hold for one operation; whatever is still held when
// the operation ends is released.
class Holds {
public:
    // Runs on every exit path, so an early error return in the middle of a connect or disconnect
    // still drops the holds. Entries that write() has zeroed are skipped.
    ~Holds()
    {
        for (int i = 0; i < n_; ++i)
            if (dba_[i])
                dio_release(dba_[i], PGFREE);
    }
    int read(int32_t dba, char **rec)
    {
        if (dio_read(dba, rec, PGHOLD) != S_OKAY)
            return db_status;
        // Recorded only after a successful read, so the destructor never releases a slot that was
        // not obtained. n_ does not shrink on write, so one Holds serves at most eight reads;
        // connect and disconnect make at most four (member, owner, two neighbours).
        dba_[n_++] = dba;
        return S_OKAY;
    }
    // Hands the slot's page back as changed (its hold dropped).
    int write(int32_t dba)
    {
        for (int i = n_ - 1; i >= 0; --i)
            if (dba_[i] == dba) {
                // Cleared before the write, because the write itself drops the hold and the
                // destructor must not release it a second time.
                dba_[i] = 0;
                return dio_write(dba, nullptr, PGFREE);
            }
        return dberr_code(S_SYSERR, 0, "slot not held");
    }

private:
    int32_t dba_[8] = {};
    int n_ = 0;
};

// Current timestamp of the data file holding dba; -901 (msg) beyond the database's files.
int owner_file_ts(int32_t owner, int msg, uint32_t *ts)
{
    const DB_ENTRY &db = *db_global.curr_db_table;
    // The file number is relative to the database, so it is range-checked against Size_ft before
    // ft_offset turns it into an index over the files of all open databases.
    int f = dba_file(owner);
    if (f >= db.Size_ft)
        return dberr_code(S_SYSERR, msg);
    *ts = dio_pzgetts(db.ft_offset + f);
    return S_OKAY;
}

// For a timestamped set, the owner's file timestamp (owner_file_ts, place msg)
// into *ts and into the set pointer setp; otherwise *ts is 0 and setp untouched.
int stamp_set(const SET_ENTRY *sp, int32_t own, int msg, char *setp, uint32_t *ts)
{
    *ts = 0;
    if (sp->st_flags & TIMESTAMPED) {
        if (owner_file_ts(own, msg, ts) != S_OKAY)
            return db_status;
        // The timestamp is the fourth 4-byte word, after count, first and last. It only reaches
        // the owner's slot when the caller then stores setp with r_pset.
        put32(setp + 12, static_cast<int32_t>(*ts));
    }
    return S_OKAY;
}

// Turns an index into the shared set table back into the set number callers use: with st_offset 5,
// index 7 becomes SETMARK + 2.
int set_no(int set) { return SETMARK + set - db_global.curr_db_table->st_offset; }

// Member pointer {owner, previous, next} of the slot at dba into mem[12] (zeroed
// first), the slot read without hold into *rec; the first failure's status.
int read_mem(int set, int32_t dba, char **rec, char *mem)
{
    if (dio_read(dba, rec, NOPGHOLD) != S_OKAY)
        return db_status;
    std::memset(mem, 0, 12);
    return r_gmem(set, *rec, mem);
}

// Sets the neighbour's previous (which 1) or next (which 2) member to value.
int link_neighbour(Holds &h, int set, int32_t nb, int which, int32_t value)
{
    char *rec;
    if (h.read(nb, &rec) != S_OKAY)
        return db_status;
    char mem[12] = {};
    if (r_gmem(set, rec, mem) != S_OKAY)
        return db_status;
    // The words are 4 bytes wide, so which 1 lands at offset 4 (previous) and which 2 at offset 8
    // (next). A 0 here would overwrite the owner.
    put32(mem + 4 * which, value);
    if (r_pmem(set, rec, mem) != S_OKAY)
        return db_status;
    return h.write(nb);
}

// Compares the sort fields of a new record with a candidate member: <0, 0, >0.
int sort_cmp(int set, const char *newrec, const char *cand)
{
    const TASK &t = db_global;
    MEMBER_ENTRY *mn, *mc;
    // The two records may be of different member types, so each gets its own member entry and its
    // own field offsets. A failed lookup counts as equal.
    if (set_member_entry(set, r_slot_rt(newrec), &mn) != S_OKAY || set_member_entry(set, r_slot_rt(cand), &mc) != S_OKAY)
        return 0;
    // Only the sort fields both types have are compared: with 3 and 2 fields, the first two
    // decide, and a tie on those returns 0.
    int n = mn->mt_totsf < mc->mt_totsf ? mn->mt_totsf : mc->mt_totsf;
    for (int i = 0; i < n; ++i) {
        const FIELD_ENTRY &fn = t.field_table[t.sort_table[mn->mt_sort_fld + i].se_fld];
        const FIELD_ENTRY &fc = t.field_table[t.sort_table[mc->mt_sort_fld + i].se_fld];
        if (int c = fldcmp(&fn, newrec + fn.fd_ptr, cand + fc.fd_ptr))
            return c;
    }
    return 0;
}

// Neither call is given a record address, so callers set curr_rec and curr_mem before coming here.
void member_timestamps(int set, int32_t member)
{
    TASK &t = db_global;
    if (t.db_tsrecs && member) {
        (void)dt_utscr(&t.cr_time, nullptr, t.curr_db); // reported if it fails; the move stands
        (void)dt_utscm(set_no(set), &t.cm_time[set], nullptr, t.curr_db); // reported if it fails; the move stands
    }
}

} // namespace

int dt_connect(int nset, DB_TASK *task, int dbn)
{
    int set;
    SET_ENTRY *sp;
    if (set_enter(nset, &set, &sp, task, dbn) != S_OKAY)
        return db_status;
    TASK &t = db_global;
    if (t.curr_rec == 0)
        return dberr_code(S_NOCR, 192);
    int32_t own = t.curr_own[set];
    if (own == 0)
        return dberr_code(S_NOCO, 193);
    int32_t crec = t.curr_rec;
    Holds h;
    char *rec, *orec;
    // Both slots stay held to the end, because rec and orec are still used after the chain walk
    // and the neighbour updates have read other slots.
    if (h.read(crec, &rec) != S_OKAY || h.read(own, &orec) != S_OKAY)
        return db_status;
    char mem[12] = {};
    if (r_gmem(set, rec, mem) != S_OKAY)
        return db_status;
    // A nonzero owner word is what marks a member as connected. A record can be in a given set
    // only once, so it must be disconnected before it can move to another owner.
    if (get32(mem) != 0)
        return dberr_code(S_ISOWNED, 194);
    if (r_slot_rt(orec) != sp->st_own_rt)
        return dberr_code(S_SYSERR, 195);
    char setp[16];
    r_gset(set, orec, setp);
    int32_t count = get32(setp), first = get32(setp + 4), last = get32(setp + 8);
    int32_t prev = 0, next = 0;
    // Neighbour updates: (member, which word, value), stored in this order.
    int32_t nb1 = 0, nb2 = 0;
    int w1 = 0, w2 = 0;
    // In an empty set the new member is both first and last, prev and next stay 0, and no
    // neighbour needs changing.
    if (count == 0 || first == 0) {
        first = last = crec;
    } else {
        // Every order comes down to one question: after which member cm does the new one go? 'l'
        // takes the last, 'n' the current member, 'a' and 'd' search for it; 'f', or a cm of 0,
        // means the front.
        char order = sp->st_order;
        int32_t cm = t.curr_mem[set];
        bool at_front = false;
        if (order == 'l') {
            cm = last;
        } else if (order == 'a' || order == 'd') {
            int32_t cand = first;
            // A damaged chain that runs on past the set's count (a cycle) is
            // refused instead of walked for ever.
            for (int32_t steps = 0;; ++steps) {
                // In a sound chain of 3 the last member ends the walk at steps 2, so reaching
                // steps 3 proves the chain and the count disagree.
                if (steps >= count)
                    return dberr_code(S_SYSERR, 190, "set %d: member chain longer than its count %ld", set_no(set),
                                      static_cast<long>(count));
                char *cr;
                char cmem[12];
                if (read_mem(set, cand, &cr, cmem) != S_OKAY)
                    return db_status;
                int c = sort_cmp(set, rec, cr);
                // The comparison is strict, so a record goes behind those with an equal key.
                // Inserting 20 into 10, 20, 20, 30 ascending passes both 20s, stops at 30 and
                // takes 30's previous, the second 20. Stopping at the very first member gives cm
                // 0, hence the front.
                if ((order == 'a' && c < 0) || (order == 'd' && c > 0)) {
                    cm = get32(cmem + 4);
                    break;
                }
                if (get32(cmem + 8) == 0) {
                    cm = cand;
                    break;
                }
                cand = get32(cmem + 8);
            }
            t.curr_mem[set] = cm;
        } else if (order != 'f' && order != 'n') {
            return dberr_code(S_SYSERR, 196);
        }
        if (order == 'f' || cm == 0)
            at_front = true;
        if (at_front) {
            next = first;
            nb1 = first;
            w1 = 1;
            first = crec;
        } else {
            char *cr;
            char cmem[12];
            // Putting X after A in A, B gives prev A and next B; then A's next and B's previous
            // are set to X. If A was the last member there is no second neighbour, and the owner's
            // last becomes X instead.
            if (read_mem(set, cm, &cr, cmem) != S_OKAY)
                return db_status;
            prev = cm;
            next = get32(cmem + 8);
            nb1 = cm;
            w1 = 2;
            if (next != 0) {
                nb2 = next;
                w2 = 1;
            } else {
                last = crec;
            }
        }
    }
    ++count;
    uint32_t ts = 0;
    // Must come before r_pset below, since it places the timestamp in the same setp buffer.
    if (stamp_set(sp, own, 197, setp, &ts) != S_OKAY)
        return db_status;
    if (nb1 && link_neighbour(h, set, nb1, w1, crec) != S_OKAY)
        return db_status;
    if (nb2 && link_neighbour(h, set, nb2, w2, crec) != S_OKAY)
        return db_status;
    put32(setp, count);
    put32(setp + 4, first);
    put32(setp + 8, last);
    if (r_pset(set, orec, setp) != S_OKAY || h.write(own) != S_OKAY)
        return db_status;
    put32(mem, own);
    put32(mem + 4, prev);
    put32(mem + 8, next);
    if (r_pmem(set, rec, mem) != S_OKAY || h.write(crec) != S_OKAY)
        return db_status;
    // The new member becomes current, so repeated connects in 'n' order line up one behind the
    // other.
    t.curr_mem[set] = crec;
    if (t.db_tsrecs)
        (void)dt_utscr(&t.cm_time[set], nullptr, t.curr_db); // reported if it fails; the move stands
    if (t.db_tssets)
        t.cs_time[set] = ts;
    return db_status = S_OKAY;
}

int dt_discon(int nset, DB_TASK *task, int dbn)
{
    int set;
    SET_ENTRY *sp;
    if (set_enter_owner(nset, &set, &sp, 3, task, dbn) != S_OKAY)
        return db_status;
    TASK &t = db_global;
    int32_t mdba = t.curr_mem[set];
    if (mdba == 0)
        return dberr_code(S_NOCM, 4);
    Holds h;
    char *rec;
    if (h.read(mdba, &rec) != S_OKAY)
        return db_status;
    char mem[12] = {};
    if (r_gmem(set, rec, mem) != S_OKAY)
        return db_status;
    // The owner is taken from the member's own pointer, not from curr_own, so the count and ends
    // that change belong to the set the member is really in.
    int32_t own = get32(mem), prev = get32(mem + 4), next = get32(mem + 8);
    if (own == 0)
        return db_status = S_NOTCON;
    char *orec;
    if (h.read(own, &orec) != S_OKAY)
        return db_status;
    char setp[16];
    if (r_gset(set, orec, setp) != S_OKAY)
        return db_status;
    // Removing B from A, B, C sets C's previous to A and A's next to C. At either end the owner's
    // last or first is changed instead; for a sole member both become 0.
    if (next != 0) {
        if (link_neighbour(h, set, next, 1, prev) != S_OKAY)
            return db_status;
    } else {
        put32(setp + 8, prev);
    }
    if (prev != 0) {
        if (link_neighbour(h, set, prev, 2, next) != S_OKAY)
            return db_status;
    } else {
        put32(setp + 4, next);
    }
    uint32_t ts = 0;
    if (stamp_set(sp, own, 5, setp, &ts) != S_OKAY)
        return db_status;
    put32(setp, get32(setp) - 1);
    if (r_pset(set, orec, setp) != S_OKAY || h.write(own) != S_OKAY)
        return db_status;
    t.curr_rec = mdba;
    // Moving on to the next member lets a caller empty the rest of the set by repeating the call,
    // while curr_rec stays on the record just removed.
    t.curr_mem[set] = next;
    // A zero owner word is what dt_connect and dt_ismember read as not connected.
    std::memset(mem, 0, sizeof mem);
    if (r_pmem(set, rec, mem) != S_OKAY || h.write(mdba) != S_OKAY)
        return db_status;
    if (t.db_tsrecs) {
        (void)dt_utscr(&t.cr_time, nullptr, t.curr_db); // reported if it fails; the move stands
        if (next)
            (void)dt_utscm(nset, &t.cm_time[set], nullptr, t.curr_db); // reported if it fails; the move stands
    }
    if (t.db_tssets)
        t.cs_time[set] = ts;
    // S_EOS here still means the member was removed; it only says that no member follows it.
    return db_status = next == 0 ? S_EOS : S_OKAY;
}

int dt_disdel(DB_TASK *task, int dbn)
{
    if (db_enter(dbn, task) != S_OKAY)
        return db_status;
    TASK &t = db_global;
    int type;
    if (dt_crtype(&type, nullptr, t.curr_db) != S_OKAY)
        return db_status;
    int rt = type - RECMARK + t.curr_db_table->rt_offset;
    int32_t dba = t.curr_rec;
    const DB_ENTRY &db = *t.curr_db_table;
    for (int s = db.st_offset; s < db.st_offset + db.Size_st; ++s) {
        int nset = SETMARK + s - db.st_offset;
        // The find and disconnect calls below move the set's currency, so the old owner and member
        // are kept to be put back afterwards.
        int32_t so = t.curr_own[s], sm = t.curr_mem[s];
        int st = S_OKAY;
        if (t.set_table[s].st_own_rt == rt) {
            t.curr_own[s] = dba;
            t.curr_mem[s] = 0;
            // Each pass makes the first member current and unlinks it. With 3 members there are
            // three passes, then dt_findfm returns S_EOS. Only a negative status from dt_discon
            // stops the loop early, as S_EOS is its normal answer for the last member.
            while (st >= 0 && dt_findfm(nset, nullptr, t.curr_db) == S_OKAY)
                st = dt_discon(nset, nullptr, t.curr_db);
            t.curr_rec = dba;
        }
        // Checked separately from ownership, because one record type can be both owner and member
        // of the same set. dt_discon works on the set's current member, so the record is passed to
        // dt_csmset first.
        MEMBER_ENTRY *mp;
        if (st >= 0 && set_member_entry(s, rt, &mp) == S_OKAY) {
            t.curr_rec = dba;
            if (dt_ismember(nset, nullptr, t.curr_db) == S_OKAY) {
                int32_t m = dba;
                st = dt_csmset(nset, &m, nullptr, t.curr_db);
                if (st >= 0)
                    st = dt_discon(nset, nullptr, t.curr_db);
            }
        }
        // Currency must not keep pointing at the record about to be deleted: if it was the owner,
        // both entries are cleared; if it was only the current member, just that one is.
        if (so == dba) {
            t.curr_own[s] = 0;
            t.curr_mem[s] = 0;
        } else {
            t.curr_own[s] = so;
            t.curr_mem[s] = sm == dba ? 0 : sm;
        }
        t.curr_rec = dba;
        // Tested after currency is restored, and before the delete, so a record that could not be
        // unlinked is not removed.
        if (st < 0)
            return db_status = st;
    }
    return dt_delete(nullptr, t.curr_db);
}

namespace {

int find_end(int nset, bool first, int msg_own, int msg_type, DB_TASK *task, int dbn)
{
    int set;
    SET_ENTRY *sp;
    if (set_enter_owner(nset, &set, &sp, msg_own, task, dbn) != S_OKAY)
        return db_status;
    TASK &t = db_global;
    int32_t own = t.curr_own[set];
    char *orec;
    if (dio_read(own, &orec, NOPGHOLD) != S_OKAY)
        return db_status;
    if (r_slot_rt(orec) != sp->st_own_rt)
        return dberr_code(S_SYSERR, msg_type);
    // Reads one word straight from the set pointer in the owner's slot: first at offset 4, last at
    // offset 8.
    int32_t m = get32(orec + sp->st_own_ptr + (first ? 4 : 8));
    // Stored even when 0, so an empty set ends with no current member, while curr_rec is left as
    // it was.
    t.curr_mem[set] = m;
    if (m == 0)
        return db_status = S_EOS;
    t.curr_rec = m;
    member_timestamps(set, m);
    if (t.db_tssets)
        (void)dt_utscs(nset, &t.cs_time[set], nullptr, t.curr_db); // reported if it fails; the move stands
    return db_status = S_OKAY;
}

} // namespace

int dt_findfm(int nset, DB_TASK *task, int dbn) { return find_end(nset, true, 492, 493, task, dbn); }

int dt_findlm(int nset, DB_TASK *task, int dbn) { return find_end(nset, false, 490, 491, task, dbn); }

int dt_findnm(int nset, DB_TASK *task, int dbn)
{
    int set;
    if (set_enter_owner(nset, &set, nullptr, 489, task, dbn) != S_OKAY)
        return db_status;
    TASK &t = db_global;
    int32_t cm = t.curr_mem[set];
    // With no current member the walk starts at the first. Since running off the end sets curr_mem
    // to 0, a further call after S_EOS begins the set again.
    if (cm == 0)
        return dt_findfm(nset, nullptr, t.curr_db);
    char *rec;
    char mem[12];
    if (read_mem(set, cm, &rec, mem) != S_OKAY)
        return db_status;
    int32_t next = get32(mem + 8);
    t.curr_mem[set] = next;
    if (next == 0)
        return db_status = S_EOS;
    t.curr_rec = next;
    member_timestamps(set, next);
    return db_status = S_OKAY;
}

int dt_ismember(int nset, DB_TASK *task, int dbn)
{
    int set;
    if (set_enter(nset, &set, nullptr, task, dbn) != S_OKAY)
        return db_status;
    TASK &t = db_global;
    // The question is about the current record, not the set's current member; no currency is
    // changed.
    if (t.curr_rec == 0)
        return dberr_code(S_NOCR, 452);
    char *rec;
    if (r_read_nolock(t.curr_rec, &rec) != S_OKAY)
        return db_status;
    char mem[12] = {};
    if (r_gmem(set, rec, mem) != S_OKAY)
        return db_status;
    return db_status = get32(mem) != 0 ? S_OKAY : S_EOS;
}

int dt_members(int nset, int32_t *count, DB_TASK *task, int dbn)
{
    int set;
    SET_ENTRY *sp;
    if (set_enter_owner(nset, &set, &sp, 389, task, dbn) != S_OKAY)
        return db_status;
    TASK &t = db_global;
    int32_t own = t.curr_own[set];
    char *orec;
    if (r_read_nolock(own, &orec) != S_OKAY)
        return db_status;
    // The count is read from the owner's set pointer, which connect and disconnect keep up to
    // date, so the chain is not walked.
    if (r_slot_rt(orec) != sp->st_own_rt)
        return dberr_code(S_SYSERR, 390);
    *count = get32(orec + sp->st_own_ptr);
    return db_status = S_OKAY;
}
