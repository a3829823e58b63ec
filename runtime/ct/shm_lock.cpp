// Lock granting on the tables of the lock-manager file: database files are
// registered per user, lock requests are queued per file and granted by
// type in one pass over the users, waiters sleep until their requests are
// granted or their time-out passes, and locks are released and files closed.
// Every operation runs under the file's mutex; its outcome travels in the
// reply record, and its own status is 0 or the mutex's failure.
//
// Records exchanged with the engine (16- and 32-bit integers in the
// machine's order): open request {-, int16 n at 4, int16 open type at 6,
// from 8 n x {int32 inode low, inode high, device}}; open reply {int16
// status at 0, log name from 2 when -5, int16 instruction at 1028, int16 n
// at 1030, from 1032 one int16 file number per file}; lock request {-, int16
// n at 4, from 6 n x {int16 file, int16 type}}; lock reply {int16 status at
// 0, int32 update_count at 4, int16 n at 8, from 12 n x {int16 file, -,
// int32 stamp}, or the log name from 12 when -5}; free and close requests
// {-, int16 n at 4, from 6 n x int16 file}.
#include <cctype>
#include <initializer_list>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "runtime/ct/guards.h"
#include "runtime/ct/lmtab.h"

namespace {

// Finds the activity-file entry a user is chained to. The user must be logged in: a fresh table
// has taf_slot at -1, which would index before taftab.
LM_TAF &taf_of(int user) { return taftab[usertab[user].taf_slot]; }

int32_t now() { return db_clock->now(); }

bool no_holders(int file) { return is_map_zero(filetab[file].holders_map, lm_userbytes); }

// True when user holds the file and no other entry below users_used does. A user without a lock
// gets false even if nobody holds the file, so callers that accept an unheld file test no_holders
// as well.
bool only_holder(int user, int file)
{
    const LM_FILE &f = filetab[file];
    if (!is_bit_set(f.holders_map, user))
        return false;
    for (int u = 0; u < lm_hdr->users_used; ++u)
        if (u != user && is_bit_set(f.holders_map, u))
            return false;
    return true;
}

// Capital letters mark requests by a user that already holds a weaker lock on the file; l_lock
// writes them with toupper. 'R' is left out because it is a request type of its own.
bool is_upgrade(char c) { return c == 'W' || c == 'X' || c == 'I'; }

bool same_file(const LM_FILE &f, uint32_t lo, uint32_t hi, int32_t dev)
{
    return f.file_ino[0] == lo && f.file_ino[1] == hi && f.file_dev == dev;
}

// An inode of zero in both halves marks an unused entry; the device is not looked at. close_file
// frees an entry by zeroing these fields.
bool free_entry(const LM_FILE &f) { return f.file_ino[0] == 0 && f.file_ino[1] == 0; }

// A dead committer's log waits for a user to replay it.
bool log_waits(const LM_TAF &taf)
{
    if (taf.rec_state != 3)
        return false;
    // The step count bounds the walk by maxusers, so a user chain that loops back on itself cannot
    // keep the mutex held for ever.
    int steps = 0;
    for (int u = taf.users; u >= 0 && steps++ <= lm_hdr->maxusers; u = usertab[u].taf_next)
        if (usertab[u].status == LM_DEAD_LOG)
            return true;
    return false;
}

// Whether a request of type c may be granted to user on a file in state e.
bool grantable(int user, int file, char c, int e)
{
    // The state stands for the strongest lock on the file. Under 'w' or 'x' the one holder may ask
    // again; under 'r' a writer gets in if it is the only reader or nobody holds the file; under
    // 'i' readers may still join, but a write needs the intent holder to be alone. States not
    // listed, such as the 'X' of an exclusive open, refuse the request.
    switch (e) {
    case 'w':
    case 'x':
        return holds(user, file);
    case 'f':
        return c == 'r' || c == 'w' || c == 'x' || c == 'i' || c == 'R';
    case 'r':
        return c == 'r' || c == 'R' || c == 'i' ||
               ((c == 'w' || c == 'x') && (only_holder(user, file) || no_holders(file)));
    case 'i':
        return c == 'r' || ((c == 'w' || c == 'x') && only_holder(user, file));
    case 'R':
        return c == 'r';
    default:
        return false;
    }
}

// Unlinks the entry after prev (or the head when prev is -1) and frees it.
void unlink_after(int32_t *queue, int prev, int entry)
{
    if (prev < 0)
        *queue = req_queue[entry].next;
    else
        req_queue[prev].next = req_queue[entry].next;
    // Must come after the relinking above, since free_q overwrites the entry's next with the free
    // list.
    free_q(entry);
}

} // namespace

// ---------------------------------------------------------------- bitmaps

void bit_set(int32_t map, int n) { btmap[map + n / 8] |= static_cast<unsigned char>(0x80 >> (n % 8)); }
// Maps are byte offsets into btmap, with bits counted from the most significant end: bit 10 is
// byte 1, mask 0x80 >> 2 = 0x20. Setting, clearing and testing must keep to the same order.
void bit_clr(int32_t map, int n) { btmap[map + n / 8] &= static_cast<unsigned char>(~(0x80 >> (n % 8))); }
int is_bit_set(int32_t map, int n) { return (btmap[map + n / 8] >> (7 - n % 8)) & 1; }
void map_zero(int32_t map, int bytes) { std::memset(btmap + map, 0, static_cast<size_t>(bytes)); }

int is_map_zero(int32_t map, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        if (btmap[map + i])
            return 0;
    return 1;
}

void bit_or(unsigned char *dst, const unsigned char *src, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        dst[i] |= src[i];
}

// Reads leading digits only and stops at the first other character: "12a" gives 12, while "-3" and
// an empty text give 0.
int cvt_int(const char *text)
{
    int v = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
        v = v * 10 + (*text - '0');
    return v;
}

// Writes the low eight bits as text, highest first, so 5 becomes "00000101". buf needs nine bytes
// for the terminator.
void cvt_bin(char *buf, int value)
{
    for (int i = 0; i < 8; ++i)
        buf[i] = (value >> (7 - i)) & 1 ? '1' : '0';
    buf[8] = '\0';
}

bool holds(int user, int file) { return is_bit_set(filetab[file].holders_map, user) != 0; }

// ---------------------------------------------------------------- the request queue

int get_q()
{
    // Takes the head of the free list, or returns -1 when it is empty. l_lock makes sure of enough
    // entries with room_q beforehand and therefore uses the result unchecked.
    int e = lm_hdr->free_head;
    if (e < 0)
        return -1;
    lm_hdr->free_head = req_queue[e].next;
    req_queue[e].next = -1;
    return e;
}

void free_q(int entry)
{
    LM_QUEUE &q = req_queue[entry];
    q.type = 'f';
    q.user = -1;
    q.next = lm_hdr->free_head;
    lm_hdr->free_head = entry;
}

int room_q(int n)
{
    // Stops counting as soon as n entries are found, so the cost depends on the request and not on
    // the queue length. A request for no entries has room even on an empty list.
    int free = 0;
    for (int e = lm_hdr->free_head; e >= 0 && free < n; e = req_queue[e].next)
        ++free;
    return free >= n;
}

void ins_head(int32_t *queue, int entry)
{
    req_queue[entry].next = *queue;
    *queue = entry;
}

// A record-lock-bit request goes behind the leading run of such requests.
void ins_Record(int32_t *queue, int entry)
{
    // With R R w queued, a new R lands third, before the w: such requests keep their arrival order
    // among themselves but pass the others. If the head is not an R, the new entry becomes the
    // head.
    if (*queue < 0 || req_queue[*queue].type != 'R') {
        ins_head(queue, entry);
        return;
    }
    int p = *queue;
    while (req_queue[p].next >= 0 && req_queue[req_queue[p].next].type == 'R')
        p = req_queue[p].next;
    req_queue[entry].next = req_queue[p].next;
    req_queue[p].next = entry;
}

// Appends; a read request goes in front of a trailing run of intent requests.
void ins_tail(int32_t *queue, int entry)
{
    // With w i i queued, a new r goes in after the w, giving w r i i, while any other type goes
    // after the last i. If the queue is empty, or holds just i entries and the new one is r,
    // nothing precedes it and it becomes the head.
    int last = -1, last_not_i = -1;
    for (int p = *queue; p >= 0; p = req_queue[p].next) {
        last = p;
        if (req_queue[p].type != 'i')
            last_not_i = p;
    }
    int after = req_queue[entry].type == 'r' ? last_not_i : last;
    if (after < 0) {
        ins_head(queue, entry);
        return;
    }
    req_queue[entry].next = req_queue[after].next;
    req_queue[after].next = entry;
}

// Removes the first request of the user on this queue and lowers its pending count to match. One
// call removes at most one entry, which is why free_pending repeats it.
void remove_q(int32_t *queue, int user)
{
    for (int prev = -1, p = *queue; p >= 0; prev = p, p = req_queue[p].next)
        if (req_queue[p].user == user) {
            unlink_after(queue, prev, p);
            --usertab[user].pending;
            return;
        }
}

// ---------------------------------------------------------------- granting

void grant_lock(int user, int file, int type)
{
    LM_FILE &f = filetab[file];
    LM_USER &u = usertab[user];
    LM_TAF &taf = taf_of(user);
    // The stamp from before this grant is what fill_lock_reply sends. With write_stamp 5 and
    // update_count 7, a write grant reports 5 and leaves both at 8; the next grant on the file
    // then reports 8.
    f.prev_stamp = f.write_stamp;
    if (type == 'w' || type == 'x') {
        f.write_stamp = ++lm_hdr->update_count;
        // The first write grant sets the checkpoint time; later ones leave it alone while it is
        // nonzero, so steady writing does not keep pushing it back.
        if (taf.chkpt_due == 0 && taf.chkpt_state == 1)
            taf.chkpt_due = now() + lm_hdr->chkpoint_inv;
    }
    // Counts holders, not grants: an upgrade or downgrade finds the bit already set. freelock
    // lowers the count once per bit, so this test has to come before bit_set.
    if (!holds(user, file))
        ++taf.lock_count;
    bit_set(f.holders_map, user);
    bit_set(u.held_map, file);
    // An R or i grant records its user as special_holder. State 'R' outlasts later grants, and 'i'
    // outlasts another user's read; in the remaining cases the state becomes the type granted.
    if (type == 'R' || type == 'i') {
        f.special_holder = user;
        if (f.state != 'R')
            f.state = type;
    } else if (f.state != 'R' && !(f.state == 'i' && type == 'r' && user != f.special_holder)) {
        f.state = type;
    }
    // Each grant uses up one pending request, so pending must already include it when this is
    // called.
    if (--u.pending == 0 && u.waiting)
        u.deadline = 0;
}

void grant_readers(int entry, int file, int user)
{
    // Grants the unbroken run of reads behind entry. Users with a higher index are passed over,
    // since lock_all reaches them later in the same pass. entry must still be linked, because it
    // is the predecessor used for unlinking.
    int prev = entry;
    for (int p = req_queue[entry].next; p >= 0 && req_queue[p].type == 'r';) {
        // Saved before the grant, as unlinking puts the entry on the free list and changes its
        // next.
        int next = req_queue[p].next;
        if (req_queue[p].user <= user) {
            grant_lock(req_queue[p].user, file, 'r');
            unlink_after(&filetab[file].queue, prev, p);
        } else {
            prev = p;
        }
        p = next;
    }
}

void grant_riw(int entry, int file, int user)
{
    // Looks at just the one request directly behind entry, so at most one intent lock is granted.
    // The reads in between must have been taken out by grant_readers first.
    int p = req_queue[entry].next;
    if (p >= 0 && req_queue[p].type == 'i' && req_queue[p].user <= user) {
        grant_lock(req_queue[p].user, file, 'i');
        unlink_after(&filetab[file].queue, entry, p);
    }
}

// One pass over the users in index order: each active user with requests
// is granted, file by file in ascending order, what heads its files' queues,
// until a request of it cannot be granted.
void lock_all()
{
    for (int user = 0; user < lm_hdr->users_used; ++user) {
        LM_USER &u = usertab[user];
        // Users whose status is not LM_ACTIVE, such as those held back for a checkpoint, are given
        // nothing in this pass.
        if (u.status != LM_ACTIVE || u.pending == 0)
            continue;
        for (int file = 0; file < lm_hdr->files_used; ++file) {
            if (!is_bit_set(u.req_map, file))
                continue;
            LM_FILE &f = filetab[file];
            if (f.queue < 0)
                continue;
            int head = f.queue;
            // Another user is first in line. A file this user already holds, perhaps from an
            // earlier pass of the same request, does not stop it; a file it still lacks ends its
            // turn, so it takes no later file out of order.
            if (req_queue[head].user != user) {
                if (holds(user, file))
                    continue;
                break;
            }
            // An upgrade is judged and granted as its plain type: W counts as w.
            char c = static_cast<char>(std::tolower(static_cast<unsigned char>(req_queue[head].type)));
            // Kept from before the grant, because grant_lock changes f.state and the choice of
            // followers below depends on the old state.
            int e = f.state;
            if (!grantable(user, file, c, e))
                break;
            grant_lock(user, file, c);
            if (c == 'r') {
                grant_readers(head, file, user);
                if (e == 'f' || e == 'r')
                    grant_riw(head, file, user);
            } else if (c == 'i' && (e == 'r' || e == 'f')) {
                grant_readers(head, file, user);
            }
            // The head goes last, since grant_readers and grant_riw unlink relative to it.
            unlink_after(&f.queue, -1, head);
        }
    }
}

// Wakes the waiters whose wait is over; the number woken that still had
// requests (after which a grant pass has run).
int reply()
{
    // Callers repeat this until it returns 0. That ends because each waiter counted has its
    // waiting flag cleared and is skipped the next time.
    int count = 0;
    for (int user = 0; user < lm_hdr->users_used; ++user) {
        LM_USER &u = usertab[user];
        if (u.name[0] == '\0' || !u.waiting)
            continue;
        if (u.pending == 0) {
            u.waiting = 0;
            shm_wakeup(user);
        } else if (u.deadline == 0) {
            // A zero deadline with requests left ends the wait without a grant; the sleeper in
            // l_lock finds it and answers -3.
            u.waiting = 0;
            shm_wakeup(user);
            ++count;
        } else if (u.status == LM_HELD) {
            LM_TAF &taf = taf_of(user);
            // Once the last lock is gone, one held waiter is chosen for the checkpoint. Moving to
            // state 3 here keeps the other held waiters from being chosen too, and the LM_CHKPT
            // status makes l_lock answer -7.
            if (taf.chkpt_state == 2 && taf.lock_count == 0) {
                taf.chkpt_state = 3;
                u.status = LM_CHKPT;
                u.waiting = 0;
                shm_wakeup(user);
                ++count;
            }
        }
    }
    if (count)
        lock_all();
    return count;
}

void fill_lock_reply(int user, char *rep)
{
    put32(rep + 4, lm_hdr->update_count);
    // Entries follow ascending file numbers, not the order of the request, and a file named twice
    // appears once. The third entry starts at 12 + 8 * 2 = 28. It reads req_map, so l_lock must
    // clear that map afterwards.
    int n = 0;
    for (int file = 0; file < lm_hdr->files_used; ++file) {
        if (!is_bit_set(usertab[user].req_map, file))
            continue;
        char *e = rep + 12 + 8 * n;
        put16(e, static_cast<int16_t>(file));
        put16(e + 2, 0);
        put32(e + 4, filetab[file].prev_stamp);
        ++n;
    }
    put16(rep + 8, static_cast<int16_t>(n));
}

int send_recover(int cmd, int user, const char *log, char *rep)
{
    if (cmd != 1 && cmd != 3) {
        lm_err(659, "Unknown cmd (%d) in send_recover()", cmd);
        std::abort();
    }
    put16(rep, -5);
    char *name = rep + (cmd == 1 ? 2 : 12);
    // In an open reply the name has bytes 2 to 1027, ending just before the instruction at 1028. A
    // longer name is cut so that its terminator fits.
    size_t room = cmd == 1 ? 1026 : LM_LOGLEN;
    std::strncpy(name, log, room - 1);
    name[room - 1] = '\0';
    (void)user;
    return 1;
}

// ---------------------------------------------------------------- releasing

void freelock(int user, int file)
{
    if (!holds(user, file))
        return;
    LM_FILE &f = filetab[file];
    LM_TAF &taf = taf_of(user);
    // The holder bit was set, so a count of zero means the tables disagree, and carrying on would
    // drive the count negative.
    if (taf.lock_count == 0)
        std::abort();
    --taf.lock_count;
    bit_clr(f.holders_map, user);
    bit_clr(usertab[user].held_map, file);
    bool none = no_holders(file);
    // When the special holder leaves while others still hold the file, the state drops to 'r';
    // when one of the others leaves, it stays. With three holders and the intent holder releasing,
    // two readers remain under 'r'. Write states fall straight to 'f', as they have a single
    // holder.
    if (f.state == 'R' || f.state == 'i') {
        if (none) {
            f.state = 'f';
            f.special_holder = -1;
        } else if (f.special_holder == user) {
            f.state = 'r';
            f.special_holder = -1;
        }
    } else if (f.state == 'r') {
        if (none)
            f.state = 'f';
    } else {
        f.state = 'f';
    }
}

void free_partial(int user)
{
    LM_USER &u = usertab[user];
    // Gives back what a failed request was granted so far. A file on which the user still has an
    // upgrade queued is kept, because that lock dates from before the request. The queued entries
    // are the evidence, so this must run before free_pending.
    for (int file = 0; file < lm_hdr->files_used; ++file) {
        if (!is_bit_set(u.req_map, file) || !holds(user, file))
            continue;
        bool upgrading = false;
        for (int p = filetab[file].queue; p >= 0; p = req_queue[p].next)
            if (req_queue[p].user == user) {
                upgrading = is_upgrade(req_queue[p].type);
                break;
            }
        if (!upgrading)
            freelock(user, file);
    }
}

void free_pending(int user)
{
    LM_USER &u = usertab[user];
    for (int file = 0; file < lm_hdr->files_used && u.pending > 0; ++file) {
        if (!is_bit_set(u.req_map, file))
            continue;
        // A request may sit on either queue, and a file named twice leaves two entries. remove_q
        // is repeated until pending stops falling, which shows that the queue has no more of this
        // user's.
        for (int32_t *q : {&filetab[file].queue, &filetab[file].held_queue})
            for (int before = -1; u.pending > 0 && before != u.pending;) {
                before = u.pending;
                remove_q(q, user);
            }
    }
}

void adj_files()
{
    // Trims free entries off the end only: used, free, used, free, free shrinks to 3. The hole in
    // the middle stays, because file numbers are table indexes that other users still hold.
    while (lm_hdr->files_used > 0 && free_entry(filetab[lm_hdr->files_used - 1]))
        --lm_hdr->files_used;
}

void close_file(int user, int file)
{
    LM_FILE &f = filetab[file];
    bit_clr(f.open_map, user);
    bit_clr(usertab[user].open_map, file);
    // The entry lives on while another user has the file open. Only the last close frees it, and
    // adj_files has to follow the zeroing to notice.
    if (!is_map_zero(f.open_map, lm_userbytes))
        return;
    f.file_ino[0] = f.file_ino[1] = 0;
    f.file_dev = 0;
    map_zero(f.open_map, lm_userbytes);
    map_zero(f.holders_map, lm_userbytes);
    adj_files();
}

// ---------------------------------------------------------------- operations

int l_dbopen(int user, const char *req, char *rep)
{
    ShmHold hold;
    int st = hold.lock(0);
    if (st != S_OKAY)
        return st;
    LM_USER &u = usertab[user];
    for (;;) {
        // Read anew on each round, since other processes change it while the mutex is given up.
        // States 0 and 1 let the open go on.
        int32_t rs = taf_of(user).rec_state;
        if (rs == 0 || rs == 1)
            break;
        if (rs == 2) {
            // A first opener is checking. Should it have died, logging it out
            // hands the check on, so the wait ends.
            hold.unlock();
            ::sleep(1);
            if ((st = hold.lock(0)) != S_OKAY)
                return st;
            if (find_dead_users())
                clean_dead_users();
            continue;
        }
        if (rs == 3) {
            if (chk_recover(1, user, rep)) {
                hold.unlock();
                return S_OKAY;
            }
            continue;
        }
        lm_err(652, "Unexpected TAF state (%d) in \"%s\" line %d", rs, __FILE__, __LINE__);
        put16(rep, -1);
        return hold.unlock();
    }
    int n = get16(req + 4);
    char type = static_cast<char>(get16(req + 6));
    // This pass only checks and counts, so a refusal leaves no file half registered.
    int fresh = 0;
    for (int i = 0; i < n; ++i) {
        const char *id = req + 8 + 12 * i;
        auto lo = static_cast<uint32_t>(get32(id)), hi = static_cast<uint32_t>(get32(id + 4));
        int32_t dev = get32(id + 8);
        bool known = false;
        for (int f = 0; f < lm_hdr->files_used && !known; ++f)
            if (!free_entry(filetab[f]) && same_file(filetab[f], lo, hi, dev)) {
                known = true;
                // An exclusive open fails if the file is registered at all, even by the same user,
                // and any open fails on a file that is held exclusively.
                if (type == 'x' || filetab[f].state == 'X') {
                    put16(rep, -2);
                    return hold.unlock();
                }
            }
        if (!known)
            ++fresh;
    }
    // Room is the unused tail plus the holes: with maxfiles 10, files_used 7 and two free entries
    // it is 5, and six new files are refused.
    int room = lm_hdr->maxfiles - lm_hdr->files_used;
    for (int f = 0; f < lm_hdr->files_used; ++f)
        room += free_entry(filetab[f]);
    if (fresh > room) {
        put16(rep, -2);
        return hold.unlock();
    }
    for (int i = 0; i < n; ++i) {
        const char *id = req + 8 + 12 * i;
        auto lo = static_cast<uint32_t>(get32(id)), hi = static_cast<uint32_t>(get32(id + 4));
        int32_t dev = get32(id + 8);
        int file = -1;
        // Searched again rather than remembered, so that a file named twice in one request finds
        // the entry made for its first mention and gets the same number.
        for (int f = 0; f < lm_hdr->files_used && file < 0; ++f)
            if (!free_entry(filetab[f]) && same_file(filetab[f], lo, hi, dev))
                file = f;
        if (file < 0) {
            // Holes are filled before the table grows. The state and queue heads are set again
            // here because closing a file does not reset them.
            for (int f = 0; f < lm_hdr->files_used && file < 0; ++f)
                if (free_entry(filetab[f]))
                    file = f;
            if (file < 0)
                file = lm_hdr->files_used++;
            LM_FILE &e = filetab[file];
            e.state = type == 'x' ? 'X' : 'f';
            e.file_ino[0] = lo;
            e.file_ino[1] = hi;
            e.file_dev = dev;
            map_zero(e.open_map, lm_userbytes);
            map_zero(e.holders_map, lm_userbytes);
            e.queue = e.held_queue = e.special_holder = -1;
            e.write_stamp = e.prev_stamp = lm_hdr->update_count;
        }
        bit_set(filetab[file].open_map, user);
        bit_set(u.open_map, file);
        put16(rep + 1032 + 2 * i, static_cast<int16_t>(file));
    }
    LM_TAF &taf = taf_of(user);
    int16_t instruction = 2;
    if (taf.rec_state == 1) {
        // The user that finds state 1 becomes the first opener. State 2 makes later openers wait
        // in the loop above, and instruction 0 or 1 in place of 2 tells this one of its role.
        taf.rec_state = 2;
        u.status = LM_FIRST;
        instruction = taf.chkpt_state != 0 ? 1 : 0;
    }
    put16(rep, 0);
    put16(rep + 1028, instruction);
    put16(rep + 1030, static_cast<int16_t>(n));
    return hold.unlock();
}

int l_lock(int user, const char *req, char *rep)
{
    ShmHold hold;
    int st = hold.lock(0);
    if (st != S_OKAY)
        return st;
    LM_USER &u = usertab[user];
    LM_TAF &taf = taf_of(user);
    if (taf.rec_state == 3 && chk_recover(3, user, rep))
        return hold.unlock();
    if (taf.rec_state != 0 && taf.rec_state != 3) {
        lm_err(657, "Unexpected taf status (%d) from entry %d in \"%s\" line %d", taf.rec_state, u.taf_slot, __FILE__,
               __LINE__);
        // Not a grant: the caller must not take it as one.
        put16(rep, -1);
        return hold.unlock();
    }
    int n = get16(req + 4);
    // Checked before anything is queued, so a full queue is answered with -4 and needs no undoing.
    if (!room_q(n)) {
        // Entries of waiters that died would keep the queue full for ever.
        if (find_dead_users())
            clean_dead_users();
        if (!room_q(n)) {
            put16(rep, -4);
            return hold.unlock();
        }
    }
    auto entry = [&](int i, int *file, char *type) {
        *file = get16(req + 6 + 4 * i);
        *type = static_cast<char>(get16(req + 8 + 4 * i));
    };
    // Only a user without locks is held back for a checkpoint. One that has locks must be let on,
    // since the checkpoint waits for lock_count to reach zero and that user may need this request
    // to finish.
    if (is_map_zero(u.held_map, lm_filebytes)) {
        bool names_file = taf.chkpt_state != 4 && (taf.file_ino[0] || taf.file_ino[1] || taf.file_dev);
        if (names_file && taf.chkpt_state == 1 && taf.chkpt_due && taf.chkpt_due < now())
            taf.chkpt_state = 2;
        if (taf.chkpt_state == 2) {
            // No lock is left, so the caller itself is told to do the checkpoint. Nothing has been
            // queued yet, so returning at once leaves nothing behind.
            if (taf.lock_count == 0) {
                taf.chkpt_state = 3;
                u.status = LM_CHKPT;
                put16(rep, -7);
                return hold.unlock();
            }
            u.status = LM_HELD;
        } else if (taf.chkpt_state == 3) {
            u.status = LM_HELD;
        }
    } else {
        for (int i = 0; i < n; ++i) {
            int file;
            char t;
            entry(i, &file, &t);
            if (!holds(user, file))
                continue;
            const LM_FILE &f = filetab[file];
            bool upgrade_ahead = f.queue >= 0 && is_upgrade(req_queue[f.queue].type);
            // Refuses waits that would deadlock. If A and B both read a file and A's W heads the
            // queue, a w from B would wait for A's read lock while A waits for B's. An intent lock
            // of another user on a file this one holds is refused likewise.
            if ((f.state == 'i' && f.special_holder != user) || (f.state == 'r' && t != 'r' && t != 'R' && upgrade_ahead)) {
                put16(rep, -2);
                return hold.unlock();
            }
        }
    }
    // Set to the full number before the loop, because a downgrade granted inside it already counts
    // down.
    u.pending = n;
    for (int i = 0; i < n; ++i) {
        int file;
        char t;
        entry(i, &file, &t);
        LM_FILE &f = filetab[file];
        // Requests of a held user go on a separate queue that lock_all does not read, so they stay
        // out of the grant passes.
        int32_t *queue = u.status == LM_HELD ? &f.held_queue : &f.queue;
        bit_set(u.req_map, file);
        bool h = holds(user, file);
        // An upgrade goes to the head: behind another user's w it would wait for a request that is
        // itself waiting for this user's lock.
        if (h && ((f.state == 'r' && t != 'r' && t != 'R') || (f.state == 'i' && (t == 'w' || t == 'x')))) {
            int e = get_q();
            req_queue[e].type = static_cast<char>(std::toupper(static_cast<unsigned char>(t)));
            req_queue[e].user = user;
            ins_head(queue, e);
        } else if (h && (f.state == 'w' || f.state == 'R') && t == 'r') {
            // A downgrade needs no waiting. The state is set first because grant_lock would leave
            // an 'R' as it is.
            f.state = 'r';
            grant_lock(user, file, 'r');
        } else {
            int e = get_q();
            req_queue[e].type = t;
            req_queue[e].user = user;
            if (t == 'R')
                ins_Record(queue, e);
            else
                ins_tail(queue, e);
        }
    }
    lock_all();
    if (u.pending)
        u.deadline = now() + u.timeout;
    while (reply()) {
    }
    int result = 0;
    // The wait is cut into slices because shm_sleep looks for dead users each time a slice runs
    // out. A time-out of 10 with factor 4 gives 2 seconds; a time-out of 3 gives 0, which is
    // raised to 1.
    int slice = u.timeout / DEADUSER_FACTOR;
    if (slice < 1)
        slice = 1;
    while (u.pending != 0) {
        if (u.status == LM_CHKPT) {
            result = -7;
            break;
        }
        if (u.deadline == 0 || now() > u.deadline) {
            lm_err(656, "Process %d timed out waiting for lock.", u.pid);
            u.deadline = 0;
            u.waiting = 0;
            result = -3;
            break;
        }
        // Set before the mutex is given up, since reply passes over users that are not marked as
        // waiting.
        u.waiting = 1;
        if ((st = shm_sleep(&u.cond, slice)) != S_OKAY) {
            hold.lost(); // a failed wait gave the mutex up
            return st;
        }
        u.waiting = 0;
        // A dead committer was logged out meanwhile and its write locks stay
        // until its log is replayed: this user replays it now instead of
        // waiting out its time-out, and then asks again.
        if (log_waits(taf)) {
            result = -5;
            break;
        }
    }
    if (result == 0) {
        fill_lock_reply(user, rep);
    } else {
        // In this order, as free_partial reads the queued requests that free_pending removes.
        free_partial(user);
        free_pending(user);
        while (reply()) {
        }
    }
    // A -5 stands only if chk_recover reports a recovery; otherwise the caller is told of a
    // time-out with -3. Other results are stored as they are.
    if (result != -5 || !chk_recover(3, user, rep))
        put16(rep, static_cast<int16_t>(result == -5 ? -3 : result));
    // Cleared last, because the reply and both clean-up steps find the request's files through
    // this map.
    map_zero(u.req_map, lm_filebytes);
    u.deadline = 0;
    if (u.status == LM_HELD)
        u.status = LM_ACTIVE;
    return hold.unlock();
}

int l_freelock(int user, const char *req)
{
    ShmHold hold;
    int st = hold.lock(0);
    if (st != S_OKAY)
        return st;
    int n = get16(req + 4);
    for (int i = 0; i < n; ++i)
        freelock(user, get16(req + 6 + 2 * i));
    // Needed on its own: reply runs a grant pass only after waking a waiter that still has
    // requests. One pass after all the releases lets a waiter on several files gain them together.
    lock_all();
    while (reply()) {
    }
    return hold.unlock();
}

int l_dbclose(int user, const char *req)
{
    ShmHold hold;
    int st = hold.lock(0);
    if (st != S_OKAY)
        return st;
    int n = get16(req + 4);
    for (int i = 0; i < n; ++i) {
        int file = get16(req + 6 + 2 * i);
        // files_used is read again for each file, since close_file may have shortened the table.
        if (file < 0 || file >= lm_hdr->files_used)
            continue;
        if (holds(user, file)) {
            // A file held with an 'x' lock is skipped and stays both locked and open.
            if (filetab[file].state == 'x')
                continue;
            // Must precede close_file, which wipes the holders' map without lowering lock_count.
            freelock(user, file);
        }
        close_file(user, file);
    }
    return hold.unlock();
}
