// The lock-manager file: tables that every process sharing a database maps
// with shared write access and works on under one process-shared mutex that
// lives in the file. There is no lock daemon; each process runs the lock
// manager's code itself.
//
// Regions, in this order: the header, the user table, the activity-file
// table, the file table, the request queue and the bitmap area; each table
// region is rounded up to 8 bytes. Integers are 32-bit in the machine's
// order (the file never leaves the host). The pthread objects take the
// platform's own size at their own alignment, so the records below shift
// with them; lm_layout states the rule and the asserts pin it.
#pragma once

#include <cstddef>
#include <pthread.h>

#include "runtime/ct/dbxtrn.h"

constexpr int32_t LM_VERSION = 2;
constexpr int LM_NAMELEN = 16;
constexpr int LM_LOGLEN = 1028;
constexpr int LM_DEFAULT_SIZE = 128; // users, files and queue entries when the task says 0

struct LM_HEADER {
    int32_t version;      // layout version, 2
    int32_t boot_time;    // the machine's boot time when the file was initialised
    int32_t shm_version;  // login time of the initialising process; -1 invalid
    pthread_mutex_t mutex; // guards everything below the header
    pthread_mutex_t reserved;
    pthread_mutex_t wait_mutex; // with wait_cond, a timed wait where no timed lock exists
    pthread_cond_t wait_cond;
    int32_t holder_pid;   // holder of mutex; minus it after release; 0 fresh
    int32_t update_count; // advanced by every write or exclusive grant
    int32_t chkpoint_inv; // checkpoint interval, seconds
    int32_t maxusers;
    int32_t users_used;   // one past the highest user entry in use
    int32_t maxusers_copy;
    int32_t taf_used;
    int32_t queue_len;
    int32_t free_head;    // free list of the request queue, -1 empty
    int32_t userbytes;
    int32_t filebytes;
    int32_t bitmaplen;
    int32_t maxfiles;
    int32_t files_used;
};

// User status values.
enum : int32_t {
    LM_FREE = 0,
    LM_ACTIVE = 1,
    LM_DEAD_LOG = 2,   // dead, its overflow log awaits replay
    LM_LOG_TAKEN = 3,  // its log is being replayed by another user
    LM_RECOVERING = 4, // replaying another user's log (peer)
    LM_OWN_LOG = 5,    // must replay its own log
    LM_DEAD_X = 6,     // dead, still holding exclusive locks
    LM_FIRST = 7,      // first opener checking the activity file
    LM_CHKPT = 8,      // running a checkpoint
    LM_HELD = 9,       // held back until a checkpoint ends
};

struct LM_USER {
    char name[LM_NAMELEN]; // the task's user id; empty marks a free entry
    int32_t pid;           // -1 when no process owns the entry
    int32_t open_map;      // bitmap offsets: files open, held, requested
    int32_t held_map;
    int32_t req_map;
    int32_t pending;       // files of the current request not yet granted
    int32_t waiting;       // 1 while sleeping on cond
    int32_t timeout;       // lock-wait time-out, seconds
    int32_t deadline;      // end of the current lock wait, 0 none
    int32_t taf_slot;      // its activity-file entry
    int32_t taf_next;      // next user of the same activity-file entry
    int32_t status;
    int32_t peer;          // user whose log it recovers (or itself), -1 none
    pthread_cond_t cond;   // it sleeps here while waiting for locks
    char log_name[LM_LOGLEN]; // overflow log of a commit in progress
};

// One activity file in use.
struct LM_TAF {
    uint32_t file_ino[2]; // inode low, high
    int32_t file_dev;
    int32_t taf_stamp;    // the activity file's creation stamp
    int32_t chkpt_due;    // when a checkpoint falls due, 0 none
    int32_t users;        // first user of the chain through taf_next
    int32_t lock_count;   // (user, file) holdings of its users
    int32_t rec_state;    // 0 clean, 1 unchecked, 2 being checked, 3 a dead user's log waits
    int32_t chkpt_state;  // 0 freshly initialised, 1 idle, 2 due, 3 running, 4 no activity file
};

// One database file open by any user.
struct LM_FILE {
    uint32_t file_ino[2]; // both zero: a free entry
    int32_t file_dev;
    int32_t state;        // 'f' 'r' 'w' 'x' 'i' 'R' or 'X' (opened exclusively)
    int32_t open_map;     // bitmaps over users: open, holding
    int32_t holders_map;
    int32_t queue;        // first request, -1 none
    int32_t held_queue;   // requests held back while a checkpoint runs
    int32_t write_stamp;  // update_count at its latest write or exclusive grant
    int32_t prev_stamp;   // write_stamp before the latest grant
    int32_t special_holder; // holder of its 'i' or 'R' lock, -1 none
};

struct LM_QUEUE {
    char type; // requested lock; 'W' 'X' 'I' an upgrade; 'f' free
    char pad[3];
    int32_t user;
    int32_t next;
};

static_assert(sizeof(LM_TAF) == 36 && sizeof(LM_FILE) == 44 && sizeof(LM_QUEUE) == 12);

// Offsets of the header and user records for pthread objects of the given
// sizes and alignment: every field in order, each pthread object at its own
// alignment, the record padded to its largest alignment.
struct LmLayout {
    size_t mutex, reserved, wait_mutex, wait_cond, holder_pid, header;
    size_t user_cond, user_log, user;
};
constexpr size_t lm_up(size_t n, size_t a) { return (n + a - 1) / a * a; }
constexpr LmLayout lm_layout(size_t msize, size_t malign, size_t csize, size_t calign)
{
    LmLayout l{};
    size_t a = malign > calign ? malign : calign;
    a = a > 4 ? a : 4;
    l.mutex = lm_up(12, malign);
    l.reserved = lm_up(l.mutex + msize, malign);
    l.wait_mutex = lm_up(l.reserved + msize, malign);
    l.wait_cond = lm_up(l.wait_mutex + msize, calign);
    l.holder_pid = lm_up(l.wait_cond + csize, 4);
    l.header = lm_up(l.holder_pid + 14 * 4, a);
    l.user_cond = lm_up(64, calign);
    l.user_log = l.user_cond + csize;
    l.user = lm_up(l.user_log + LM_LOGLEN, a);
    return l;
}
// The classic 32-bit sizes give the classic file.
static_assert(lm_layout(24, 4, 16, 4).header == 156 && lm_layout(24, 4, 16, 4).user == 1108 &&
              lm_layout(24, 4, 16, 4).holder_pid == 100 && lm_layout(24, 4, 16, 4).user_cond == 64);
constexpr LmLayout LM_LAYOUT =
    lm_layout(sizeof(pthread_mutex_t), alignof(pthread_mutex_t), sizeof(pthread_cond_t), alignof(pthread_cond_t));
static_assert(offsetof(LM_HEADER, mutex) == LM_LAYOUT.mutex && offsetof(LM_HEADER, reserved) == LM_LAYOUT.reserved &&
              offsetof(LM_HEADER, wait_mutex) == LM_LAYOUT.wait_mutex &&
              offsetof(LM_HEADER, wait_cond) == LM_LAYOUT.wait_cond &&
              offsetof(LM_HEADER, holder_pid) == LM_LAYOUT.holder_pid &&
              offsetof(LM_HEADER, files_used) == LM_LAYOUT.holder_pid + 13 * 4 && sizeof(LM_HEADER) == LM_LAYOUT.header);
static_assert(offsetof(LM_USER, peer) == 60 && offsetof(LM_USER, cond) == LM_LAYOUT.user_cond &&
              offsetof(LM_USER, log_name) == LM_LAYOUT.user_log && sizeof(LM_USER) == LM_LAYOUT.user);

// Table sizes of a file and where its regions lie.
struct LM_SIZES {
    int32_t maxusers, maxfiles, queue_len;
    int32_t userbytes, filebytes, bitmaplen;
    int64_t usertab, taftab, filetab, req_queue, btmap, length;
};
LM_SIZES lm_sizes(int32_t maxusers, int32_t maxfiles, int32_t queue_len);

// ---------------------------------------------------------------- process-wide state (shm_login.cpp)

extern int32_t lmc_pid;
extern char lmc_userid[256];
extern int32_t lmc_boot_time;
extern LM_HEADER *lm_hdr;
extern LM_USER *usertab;
extern LM_TAF *taftab;
extern LM_FILE *filetab;
extern LM_QUEUE *req_queue;
extern unsigned char *btmap;
extern int32_t lm_userbytes, lm_filebytes, lm_bitmaplen;
extern int32_t chkpoint_inv;
extern int DEADUSER_FACTOR; // SMLM_DEADUSER_FACTOR: lock-wait slices per time-out
extern int INIT_TIME;       // SMLM_LOCKKEEP_INIT_TIME: seconds to wait for the .lck lock
using TIMEDLOCK_FUNC = int (*)(pthread_mutex_t *, const struct timespec *);
extern TIMEDLOCK_FUNC timedlock_func; // pthread_mutex_timedlock, or null
extern int ntries;


// Prints lock-manager message msg (as S_LMERR) and gives S_SYSERR.
int lm_err(int msg, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

int boot_time_read(int32_t *boot); // boot.cpp: the machine's boot time in seconds

int shm_login(const char *userid);
int shm_close_latchd();
int shm_lock(int login);
int shm_unlock();
int shm_mutex_unlock();
int shm_sleep(pthread_cond_t *cond, int seconds);
int shm_wakeup(int user);
int shm_is_live_process(int32_t pid);
int shm_check_for_live_users();
void set_shm_globals(char *base);
void shm_setup_lockfunc();
int lock_lockkeep_file(int *fd, int tries);
int unlock_lockkeep_file(int fd);
int initialize_memory(int full);
// A process-shared condition, made afresh; 0 or S_SYSERR after message 566/567.
int lm_init_cond(pthread_cond_t *c);
int initialize_taftab();
// The first free user entry below users_used, else the next one (raising
// users_used); -1 when the table is full.
int free_user_entry();
int really_login(int clean);
void init_user(int user, const char *name, int32_t pid, int32_t deadline, int taf);
void zeromem(void *buf, size_t len);
int streq(const char *a, const char *b);

// Alternative login by record (lis.cpp): {int32 pid, char[80] name, int32
// inode low, inode high, device, creation stamp}; the reply is {int16
// status, int16 user}.
struct LM_LOGIN {
    int32_t pid;
    char name[80];
    int32_t ino_lo, ino_hi, dev, stamp;
};
static_assert(sizeof(LM_LOGIN) == 100);
int l_login(const LM_LOGIN *rec, char *reply);
int lis(const LM_LOGIN *rec, int ignored, char *reply);

// ---------------------------------------------------------------- granting (shm_lock.cpp)

int l_dbopen(int user, const char *req, char *reply);
int l_lock(int user, const char *req, char *reply);
int l_freelock(int user, const char *req);
int l_dbclose(int user, const char *req);
void lock_all();
void grant_lock(int user, int file, int type);
void grant_readers(int entry, int file, int user);
void grant_riw(int entry, int file, int user);
int reply();
void fill_lock_reply(int user, char *rep);
int send_recover(int cmd, int user, const char *log, char *rep);
int chk_recover(int cmd, int user, char *rep);
void freelock(int user, int file);
void free_partial(int user);
void free_pending(int user);
void close_file(int user, int file);
void adj_files();
int get_q();
void free_q(int entry);
int room_q(int n);
void ins_head(int32_t *queue, int entry);
void ins_tail(int32_t *queue, int entry);
void ins_Record(int32_t *queue, int entry);
void remove_q(int32_t *queue, int user);
void bit_set(int32_t map, int n);
void bit_clr(int32_t map, int n);
int is_bit_set(int32_t map, int n);
void map_zero(int32_t map, int bytes);
int is_map_zero(int32_t map, int bytes);
void bit_or(unsigned char *dst, const unsigned char *src, int bytes);
int cvt_int(const char *text);
void cvt_bin(char *buf, int value);
bool holds(int user, int file);

// ---------------------------------------------------------------- dead users and recovery (rec.cpp)

int l_trcommit(int user, const char *log);
int l_trend(int user);
int l_settime(int user, int seconds);
int l_force_chkpoint(int user);
int l_recovered(int user);
int l_recfail(int user);
void recfail(int user);
int l_closeuser(int user);
void logout_user(int user);
void close_user(int user);
bool clear_locks_cond(int user, int all);
int usercount(int taf);
void dead_user(int32_t pid);
int find_dead_users();
void clean_dead_users();
void poke_eye();
int tim();
