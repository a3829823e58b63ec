// The alternative login by record: a process names itself, its user name
// and the identity of its activity file, and may take over the entry its
// predecessor under the same name left behind (a dead committer's log then
// falls to it to replay first).
#include <cstring>

#include "runtime/ct/guards.h"
#include "runtime/ct/lmtab.h"

namespace {

int next_reuse; // round-robin position for reusing activity-file entries

bool same_taf(const LM_TAF &e, const LM_LOGIN &r)
{
    return e.file_ino[0] == static_cast<uint32_t>(r.ino_lo) && e.file_ino[1] == static_cast<uint32_t>(r.ino_hi) &&
           e.file_dev == r.dev && e.taf_stamp == r.stamp;
}

void answer(char *rep, int16_t status, int16_t user)
{
    put16(rep, status);
    put16(rep + 2, user);
}

// Takes over a dead predecessor's entry for the process of the record.
void adopt(int user, const LM_LOGIN &r)
{
    LM_USER &u = usertab[user];
    u.pid = r.pid;
    if (u.status == LM_DEAD_LOG && u.log_name[0]) {
        u.status = LM_OWN_LOG;
        taftab[u.taf_slot].rec_state = 3;
    } else {
        u.status = LM_ACTIVE;
    }
    // A waiter that died here would stall the new owner's waits.
    lm_init_cond(&u.cond);
}

} // namespace

int l_login(const LM_LOGIN *rec, char *reply) { return lis(rec, -1, reply); }

int lis(const LM_LOGIN *rec, int, char *rep)
{
    ShmHold hold;
    if (int st = hold.lock(0); st != S_OKAY)
        return st;
    // A name that does not fit the entry could take over another user's.
    if (strnlen(rec->name, sizeof rec->name) >= LM_NAMELEN || rec->name[0] == '\0') {
        answer(rep, -2, -1);
        return hold.unlock();
    }
    for (int user = 0; user < lm_hdr->users_used; ++user) {
        LM_USER &u = usertab[user];
        if (!streq(u.name, rec->name) || u.taf_slot < 0 || !same_taf(taftab[u.taf_slot], *rec))
            continue;
        int32_t s = u.status;
        if (s == LM_FREE || s == LM_LOG_TAKEN || s > LM_HELD) {
            answer(rep, -2, -1);
            return hold.unlock();
        }
        if (s != LM_DEAD_X && s != LM_DEAD_LOG) {
            logout_user(user);
            s = u.status;
        }
        if (s == LM_DEAD_X || s == LM_DEAD_LOG) {
            adopt(user, *rec);
            answer(rep, 0, static_cast<int16_t>(user));
            return hold.unlock();
        }
        break;
    }
    int user = free_user_entry();
    if (user < 0) {
        answer(rep, -2, -1);
        return hold.unlock();
    }
    int taf = -1;
    for (int i = 0; i < lm_hdr->taf_used && taf < 0; ++i)
        if (same_taf(taftab[i], *rec))
            taf = i;
    if (taf < 0) {
        if (lm_hdr->taf_used < lm_hdr->maxusers) {
            taf = lm_hdr->taf_used++;
        } else {
            for (int i = 0; i < lm_hdr->taf_used && taf < 0; ++i) {
                int j = (next_reuse + i) % lm_hdr->taf_used;
                if (taftab[j].users < 0)
                    taf = j;
            }
            if (taf < 0) {
                if (user == lm_hdr->users_used - 1 && usertab[user].name[0] == '\0')
                    --lm_hdr->users_used;
                answer(rep, -2, -1);
                return hold.unlock();
            }
            next_reuse = (taf + 1) % lm_hdr->taf_used;
        }
        LM_TAF &e = taftab[taf];
        e.file_ino[0] = static_cast<uint32_t>(rec->ino_lo);
        e.file_ino[1] = static_cast<uint32_t>(rec->ino_hi);
        e.file_dev = rec->dev;
        e.taf_stamp = rec->stamp;
        e.chkpt_due = 0;
        e.users = -1;
        e.lock_count = 0;
        e.rec_state = 1;
        e.chkpt_state = rec->ino_lo == -1 && rec->ino_hi == -1 && rec->dev == -1 ? 4 : 0;
    }
    init_user(user, rec->name, rec->pid, 0, taf);
    answer(rep, 0, static_cast<int16_t>(user));
    return hold.unlock();
}
