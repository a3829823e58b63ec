// Dead users and the recovery hand-off. Processes sharing a database can die
// holding locks, waiting for locks, or in the middle of a commit whose pages
// are only in its overflow log. Survivors notice them (at login, when a lock
// wait's slice times out, and in tim), take their locks away and hand a dead
// committer's log to the next live process that asks the lock manager for
// anything; that process replays it before anyone touches the files again.
// Also the first-opener check after the file was initialised or emptied,
// the scheduling of journal checkpoints, and logout.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <vector>

#include "runtime/ct/guards.h"
#include "runtime/ct/lmtab.h"

namespace {

LM_TAF &taf_of(int user) { return taftab[usertab[user].taf_slot]; }

int32_t now() { return db_clock->now(); }

bool live_status(int32_t s)
{
    return s == LM_ACTIVE || s == LM_RECOVERING || s == LM_OWN_LOG || s == LM_FIRST || s == LM_CHKPT || s == LM_HELD;
}

bool dead_entry(const LM_USER &u) { return u.pid != -1 && (u.pid < 1 || !shm_is_live_process(u.pid)); }

// Runs an operation on a user's entry under the mutex.
template <typename F> int under_mutex(F body)
{
    ShmHold hold;
    if (int st = hold.lock(0); st != S_OKAY)
        return st;
    body();
    return hold.unlock();
}

// Users of an activity-file entry's chain, in chain order.
std::vector<int> chain_of(int taf)
{
    std::vector<int> users;
    for (int u = taftab[taf].users; u >= 0 && static_cast<int>(users.size()) <= lm_hdr->maxusers;
         u = usertab[u].taf_next)
        users.push_back(u);
    return users;
}

// Empties an entry that holds nothing any more and takes it off its chain.
void remove_user(int user)
{
    LM_USER &u = usertab[user];
    if (u.taf_slot >= 0) {
        int32_t *link = &taftab[u.taf_slot].users;
        for (int steps = 0; *link >= 0 && steps <= lm_hdr->maxusers; ++steps) {
            if (*link == user) {
                *link = u.taf_next;
                break;
            }
            link = &usertab[*link].taf_next;
        }
    }
    zeromem(u.name, sizeof u.name);
    u.status = LM_FREE;
    u.taf_slot = u.taf_next = -1;
    u.pid = -1;
    u.pending = u.waiting = u.deadline = 0;
    u.timeout = 10;
    u.peer = -1;
    u.log_name[0] = '\0';
    while (lm_hdr->users_used > 0 && usertab[lm_hdr->users_used - 1].name[0] == '\0')
        --lm_hdr->users_used;
}

// What remains of a user that left holding exclusive locks.
void keep_exclusive(LM_USER &u)
{
    u.status = LM_DEAD_X;
    u.pid = -1;
    u.pending = u.waiting = u.deadline = 0;
    u.timeout = 10;
    u.peer = -1;
    u.log_name[0] = '\0';
}

bool owns_nothing(const LM_USER &u)
{
    return is_map_zero(u.open_map, lm_filebytes) && is_map_zero(u.held_map, lm_filebytes);
}

} // namespace

int l_trcommit(int user, const char *log)
{
    return under_mutex([&] {
        std::strncpy(usertab[user].log_name, log, LM_LOGLEN - 1);
        usertab[user].log_name[LM_LOGLEN - 1] = '\0';
    });
}

int l_trend(int user)
{
    return under_mutex([&] { usertab[user].log_name[0] = '\0'; });
}

int l_settime(int user, int seconds)
{
    return under_mutex([&] { usertab[user].timeout = seconds; });
}

int l_force_chkpoint(int user)
{
    return under_mutex([&] {
        LM_TAF &taf = taf_of(user);
        if (taf.chkpt_state == 1)
            taf.chkpt_state = 2;
    });
}

int l_recovered(int user)
{
    return under_mutex([&] {
        LM_USER &u = usertab[user];
        LM_TAF &taf = taf_of(user);
        switch (u.status) {
        case LM_RECOVERING:
        case LM_OWN_LOG:
            if (u.peer == user) {
                clear_locks_cond(user, 1);
                u.log_name[0] = '\0';
            } else if (u.peer >= 0) {
                close_user(u.peer);
            }
            u.peer = -1;
            u.status = LM_ACTIVE;
            // The dead user's write locks are free now.
            lock_all();
            while (reply()) {
            }
            break;
        case LM_FIRST:
            taf.rec_state = 0;
            if (taf.chkpt_state == 0)
                taf.chkpt_state = 1;
            u.status = LM_ACTIVE;
            break;
        case LM_CHKPT:
            u.status = LM_ACTIVE;
            taf.chkpt_state = 1;
            taf.chkpt_due = 0;
            for (int v = 0; v < lm_hdr->users_used; ++v) {
                LM_USER &h = usertab[v];
                if (h.status != LM_HELD || h.taf_slot != u.taf_slot)
                    continue;
                for (int f = 0; f < lm_hdr->files_used; ++f) {
                    if (!is_bit_set(h.req_map, f) || filetab[f].held_queue < 0)
                        continue;
                    if (filetab[f].queue >= 0)
                        std::abort();
                    filetab[f].queue = filetab[f].held_queue;
                    filetab[f].held_queue = -1;
                }
                h.status = LM_ACTIVE;
            }
            lock_all();
            while (reply()) {
            }
            break;
        default:
            lm_err(661, "Unexpected status (%d) from entry %d in \"%s\" line %d", u.status, user, __FILE__, __LINE__);
            break;
        }
    });
}

void recfail(int user)
{
    LM_USER &u = usertab[user];
    LM_TAF &taf = taf_of(user);
    switch (u.status) {
    case LM_RECOVERING:
        if (u.peer >= 0)
            usertab[u.peer].status = LM_DEAD_LOG;
        u.peer = -1;
        u.status = LM_ACTIVE;
        taf.rec_state = 3;
        break;
    case LM_OWN_LOG:
        taf.rec_state = 3;
        u.peer = -1;
        break;
    case LM_FIRST:
        taf.rec_state = 1;
        u.status = LM_ACTIVE;
        break;
    case LM_CHKPT:
        u.status = LM_ACTIVE;
        taf.chkpt_state = 2;
        break;
    default:
        lm_err(662, "Unexpected status (%d) from entry %d in \"%s\" line %d", u.status, user, __FILE__, __LINE__);
        break;
    }
}

int l_recfail(int user)
{
    return under_mutex([&] { recfail(user); });
}

int chk_recover(int cmd, int user, char *rep)
{
    LM_USER &u = usertab[user];
    LM_TAF &taf = taf_of(user);
    if (taf.rec_state == 0)
        return 0;
    if (taf.rec_state != 3) {
        lm_err(657, "Unexpected taf status (%d) from entry %d in \"%s\" line %d", taf.rec_state, u.taf_slot, __FILE__,
               __LINE__);
        return 0;
    }
    if (u.status == LM_OWN_LOG) {
        u.peer = user;
        return send_recover(cmd, user, u.log_name, rep);
    }
    for (int v : chain_of(u.taf_slot))
        if (usertab[v].status == LM_DEAD_LOG) {
            u.status = LM_RECOVERING;
            u.peer = v;
            usertab[v].status = LM_LOG_TAKEN;
            return send_recover(cmd, user, usertab[v].log_name, rep);
        }
    taf.rec_state = 0;
    return 0;
}

int usercount(int taf)
{
    int count = 0, steps = 0;
    for (int u = taftab[taf].users; u >= 0; u = usertab[u].taf_next) {
        if (++steps > lm_hdr->maxusers) {
            // A corrupt chain: the next login lays the file out afresh.
            lm_hdr->shm_version = -1;
            break;
        }
        if (live_status(usertab[u].status))
            ++count;
    }
    return count;
}

bool clear_locks_cond(int user, int all)
{
    LM_USER &u = usertab[user];
    bool kept_x = false;
    for (int f = 0; f < lm_hdr->files_used; ++f) {
        if (!is_bit_set(u.open_map, f))
            continue;
        if (holds(user, f)) {
            int32_t s = filetab[f].state;
            if (s == 'x') {
                kept_x = true;
                continue;
            }
            if (!all && s != 'R' && s != 'i' && s != 'r')
                continue; // a write lock of a dead committer guards its log's pages
            freelock(user, f);
        }
        close_file(user, f);
    }
    return kept_x;
}

namespace {

// Gives back every lock of user but 'x' and closes its files; an entry left
// holding 'x' stays as a dead holder, any other is removed.
void drop_user(int user)
{
    if (clear_locks_cond(user, 1)) {
        keep_exclusive(usertab[user]);
        return;
    }
    if (!owns_nothing(usertab[user])) {
        lm_err(655, "Closing user with open files or locks: \"%s\" line %d", __FILE__, __LINE__);
        std::abort();
    }
    remove_user(user);
}

} // namespace

void close_user(int user)
{
    if (usertab[user].status == LM_FREE)
        std::abort();
    drop_user(user);
}

void logout_user(int user)
{
    LM_USER &u = usertab[user];
    if (u.name[0] == '\0' || u.status == LM_FREE)
        return;
    free_pending(user);
    map_zero(u.req_map, lm_filebytes);
    if (u.status == LM_RECOVERING || u.status == LM_OWN_LOG || u.status == LM_FIRST || u.status == LM_CHKPT)
        recfail(user);
    int taf = u.taf_slot;
    int others = usercount(taf) - (live_status(u.status) ? 1 : 0);
    if (u.log_name[0] && others > 0) {
        clear_locks_cond(user, 0);
        u.status = LM_DEAD_LOG;
        u.pid = -1;
        taftab[taf].rec_state = 3;
    } else if (others > 0) {
        close_user(user);
    } else {
        // The last live user: everyone of the entry goes, and the next
        // opener checks the activity file for logs the dead left there.
        for (int v : chain_of(taf))
            drop_user(v);
        taftab[taf].rec_state = 1;
    }
    lock_all();
}

int l_closeuser(int user)
{
    return under_mutex([&] { logout_user(user); });
}

void dead_user(int32_t pid)
{
    for (int u = 0; u < lm_hdr->users_used; ++u)
        if (usertab[u].pid == pid)
            logout_user(u);
}

int find_dead_users()
{
    for (int u = 0; u < lm_hdr->users_used; ++u)
        if (dead_entry(usertab[u]))
            return 1;
    return 0;
}

void clean_dead_users()
{
    for (int u = 0; u < lm_hdr->users_used; ++u)
        if (dead_entry(usertab[u]))
            logout_user(u);
}

void poke_eye()
{
    for (int u = 0; u < lm_hdr->users_used; ++u) {
        int32_t pid = usertab[u].pid;
        if (pid >= 1 && ::kill(pid, 0) != 0 && errno == ESRCH)
            dead_user(pid);
    }
}

// The periodic pass for a caller that runs one: due checkpoints, expired
// lock waits and vanished processes.
int tim()
{
    return under_mutex([&] {
        int32_t t = now();
        for (int i = 0; i < lm_hdr->taf_used; ++i) {
            LM_TAF &e = taftab[i];
            bool names_file = e.chkpt_state != 4 && (e.file_ino[0] || e.file_ino[1] || e.file_dev);
            if (names_file && e.chkpt_state == 1 && e.chkpt_due && e.chkpt_due < t)
                e.chkpt_state = 2;
        }
        for (int u = 0; u < lm_hdr->users_used; ++u) {
            LM_USER &e = usertab[u];
            if (e.pending && e.deadline && e.deadline < t)
                e.deadline = 0;
        }
        poke_eye();
        while (reply()) {
        }
    });
}
