// The lock-manager file: its creation, sizing and (re)initialisation, the
// login that gives a task a user entry, the mutex every lock-manager
// operation runs under, the sleep and wake-up of lock waits, and the test
// whether a process still lives.
//
// A file is valid for this boot when its header carries version 2, this
// machine's boot time and a version stamp other than -1; anything else is
// initialised afresh under a whole-file record lock on "<name>.lck", so two
// processes never initialise it at once.
//
// The mutexes are robust: a process that dies holding one hands it to the
// next taker (EOWNERDEAD), who makes it consistent, logs the dead holder's
// users out and goes on. A file laid out by an older build keeps its
// non-robust mutex until it is laid out again; for it a dead holder is still
// found when a wait for the mutex times out.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "runtime/ct/lmtab.h"

int32_t lmc_pid = -1;
char lmc_userid[256];
int32_t lmc_boot_time = -1;
LM_HEADER *lm_hdr;
LM_USER *usertab;
LM_TAF *taftab;
LM_FILE *filetab;
LM_QUEUE *req_queue;
unsigned char *btmap;
int32_t lm_userbytes, lm_filebytes, lm_bitmaplen;
int32_t chkpoint_inv = 300;
int DEADUSER_FACTOR = 4;
int INIT_TIME = 2;
TIMEDLOCK_FUNC timedlock_func;
int ntries = 1;

namespace {

bool first_login_done;
int writelock = -1; // the .lck file while this process initialises

constexpr int MUTEX_SLICE = 2;  // seconds per wait for the mutex
constexpr int MUTEX_WAITS = 60; // timed-out waits before giving up

// Set once an unlock finds a mutex of the file no longer this process's:
// the file was laid out afresh while the process held it, and the list of
// held robust mutexes that the C library keeps for the kernel may still name
// that mutex at its address in a mapping of the file. From then on no
// mapping of the file is unmapped, so the next robust lock, which writes
// through that entry, finds memory there.
bool keep_mappings;

// A login that took the mutex from a holder that died in it: that holder's
// pid, whose users go once the login knows the file's table sizes.
std::optional<int32_t> login_dead_holder;

int64_t up8(int64_t n) { return (n + 7) / 8 * 8; }

int32_t task_size(int32_t n) { return n > 0 ? n : LM_DEFAULT_SIZE; }

std::string lck_name() { return std::string(db_global.dblmfile) + ".lck"; }

// Deadline now + seconds on the clock the pthread waits use.
timespec deadline_in(int seconds)
{
    struct timeval tv;
    ::gettimeofday(&tv, nullptr);
    return timespec{tv.tv_sec + seconds, static_cast<long>(tv.tv_usec) * 1000};
}

// Unlocks a mutex of the file that this process holds; the pthread error.
int unlock_held(pthread_mutex_t *m)
{
    int rc = pthread_mutex_unlock(m);
    if (rc == EPERM)
        keep_mappings = true;
    return rc;
}

// Unmaps a mapping of the file unless keep_mappings holds; 0 or -1.
int unmap_file(void *base, size_t len) { return keep_mappings ? 0 : ::munmap(base, len); }

// Locks wait_mutex; 0 or the pthread error. It guards no data, so a holder
// that died in it leaves nothing to repair.
int lock_wait_mutex()
{
    int rc = pthread_mutex_lock(&lm_hdr->wait_mutex);
    return rc == EOWNERDEAD ? pthread_mutex_consistent(&lm_hdr->wait_mutex) : rc;
}

// Locks mutex until the deadline: the timed lock, or wait_mutex and
// wait_cond standing in for it. 0, EOWNERDEAD (held, its holder died in it)
// or the pthread error (ETIMEDOUT at the deadline).
int lock_until(const timespec &dl)
{
    if (timedlock_func)
        return timedlock_func(&lm_hdr->mutex, &dl);
    int rc = lock_wait_mutex();
    if (rc != 0)
        return rc;
    bool waiting = true; // wait_mutex held
    while ((rc = pthread_mutex_trylock(&lm_hdr->mutex)) == EBUSY) {
        int w = pthread_cond_timedwait(&lm_hdr->wait_cond, &lm_hdr->wait_mutex, &dl);
        if (w == EOWNERDEAD)
            w = pthread_mutex_consistent(&lm_hdr->wait_mutex);
        if (w == ETIMEDOUT) {
            rc = pthread_mutex_trylock(&lm_hdr->mutex);
            if (rc == EBUSY)
                rc = ETIMEDOUT;
            break;
        }
        if (w != 0) {
            rc = w;
            waiting = w != ENOTRECOVERABLE;
            break;
        }
    }
    if (waiting)
        unlock_held(&lm_hdr->wait_mutex);
    return rc;
}

bool header_valid(int64_t size)
{
    return size >= static_cast<int64_t>(sizeof(LM_HEADER)) && lm_hdr->version == LM_VERSION &&
           lm_hdr->boot_time == lmc_boot_time && lm_hdr->shm_version != -1;
}

// Makes the file exactly len bytes long.
int resize_file(int fd, int64_t size, int64_t len)
{
    if (size < len) {
        char zero = 0;
        if (::lseek(fd, len - 1, SEEK_SET) < 0 || ::write(fd, &zero, 1) != 1)
            return lm_err(size == 0 ? 635 : 636, "Unable to extend lockkeep file: %s", std::strerror(errno));
        ::lseek(fd, 0, SEEK_SET);
    } else if (size > len && ::ftruncate(fd, len) != 0) {
        return lm_err(637, "Unable to truncate lockkeep file: %s", std::strerror(errno));
    }
    return S_OKAY;
}

// A process-shared, robust mutex, made afresh; 0 or -901 after message 564
// or 565.
int init_mutex(pthread_mutex_t *m)
{
    pthread_mutexattr_t a;
    int rc = pthread_mutexattr_init(&a);
    if (rc != 0)
        return lm_err(564, "pthread_mutexattr_init: %s", std::strerror(rc));
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    rc = pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    if (rc != 0) {
        pthread_mutexattr_destroy(&a);
        return lm_err(564, "pthread_mutexattr_setrobust: %s", std::strerror(rc));
    }
    rc = pthread_mutex_init(m, &a);
    pthread_mutexattr_destroy(&a);
    if (rc != 0)
        return lm_err(565, "pthread_mutex_init: %s", std::strerror(rc));
    return S_OKAY;
}


// Destroys a pthread object a dead holder left, a second time after a pause.
template <typename T, typename F> void destroy_twice(T *obj, F destroy, const char *what)
{
    int rc = destroy(obj);
    if (rc != 0) {
        ::sleep(1);
        rc = destroy(obj);
    }
    if (rc != 0)
        lm_err(615, "Can't destroy %s from pid %d: %s", what, lmc_pid, std::strerror(rc));
}

// The login's wait for the mutex timed out: a holder that died takes the
// file with it (5: initialise it again); otherwise wait on, up to a limit.
int login_timedout()
{
    int32_t holder = lm_hdr->holder_pid;
    if (holder >= 1 && !shm_is_live_process(holder)) {
        int fd = -1;
        if (!lock_lockkeep_file(&fd, 3))
            return S_SYSERR;
        holder = lm_hdr->holder_pid;
        if (holder >= 1 && !shm_is_live_process(holder)) {
            lm_hdr->shm_version = -1;
            lm_hdr->holder_pid = -lmc_pid;
            if (!shm_check_for_live_users()) {
                int rc = pthread_mutex_unlock(&lm_hdr->mutex);
                if (rc != 0)
                    lm_err(614, "Can't unlock mutex from pid %d: %s", lmc_pid, std::strerror(rc));
                destroy_twice(&lm_hdr->mutex, pthread_mutex_destroy, "mutex");
                if (!timedlock_func) {
                    destroy_twice(&lm_hdr->wait_mutex, pthread_mutex_destroy, "mutex");
                    destroy_twice(&lm_hdr->wait_cond, pthread_cond_destroy, "condvar");
                }
            }
            unlock_lockkeep_file(fd);
            return S_UNAVAIL;
        }
        unlock_lockkeep_file(fd);
    }
    if (++ntries > MUTEX_WAITS) {
        lm_err(616, "Process %d timed out (%d tries) waiting for shared-memory lock on login.", lmc_pid, ntries - 1);
        ntries = 1;
        return S_SYSERR;
    }
    return S_OKAY;
}

// The login met a mutex left unrecoverable (taken from a dead holder and
// given up unrepaired): under the .lck lock, unless another login laid the
// file out since version stamp seen was read, marks it for a fresh layout.
// 5 (start the login over), or -901 when the .lck lock cannot be had.
int login_unrecoverable(int32_t seen)
{
    int fd = -1;
    if (!lock_lockkeep_file(&fd, 3))
        return S_SYSERR;
    if (lm_hdr->shm_version == seen)
        lm_hdr->shm_version = -1;
    unlock_lockkeep_file(fd);
    return S_UNAVAIL;
}

// Called holding the mutex, taken from a holder that died in it: logs out
// the users of that process (pid dead; it may still show in /proc while the
// kernel ends it, so the liveness test would pass it over) and of every
// other dead one, and wakes the waiters that its locks served.
void take_over_from(int32_t dead)
{
    if (dead >= 1 && dead != lmc_pid) {
        dbout_code(619, 1, "Process %d died holding the shared-memory lock; its users are logged out.", dead);
        dead_user(dead);
    } else {
        dbout_code(619, 1, "A process died holding the shared-memory lock; dead users are logged out.");
    }
    clean_dead_users();
    while (reply()) {
    }
}

// The mutex came to this process from a holder that died in it (already
// made consistent): records the release the holder never made. Returns its
// pid (below 1 when it died before it wrote it).
int32_t release_for_dead_holder()
{
    int32_t dead = lm_hdr->holder_pid;
    if (dead >= 1)
        lm_hdr->holder_pid = -dead;
    return dead;
}

// Holding the mutex taken from a holder that died in it: whether the file
// is whole. A holder that died laying it out leaves it marked for a fresh
// layout and the mutex released (false).
bool file_survived_holder()
{
    if (lm_hdr->version == LM_VERSION)
        return true;
    lm_hdr->shm_version = -1;
    shm_unlock();
    return false;
}

} // namespace

int lm_err(int msg, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    dberr_vcode(S_LMERR, msg, fmt, ap);
    va_end(ap);
    return S_SYSERR;
}

void zeromem(void *buf, size_t len) { std::memset(buf, 0, len); }

int streq(const char *a, const char *b) { return std::strcmp(a, b) == 0; }

int lm_init_cond(pthread_cond_t *c)
{
    pthread_condattr_t a;
    int rc = pthread_condattr_init(&a);
    if (rc != 0)
        return lm_err(566, "pthread_condattr_init: %s", std::strerror(rc));
    pthread_condattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    rc = pthread_cond_init(c, &a);
    pthread_condattr_destroy(&a);
    if (rc != 0)
        return lm_err(567, "pthread_cond_init: %s", std::strerror(rc));
    return S_OKAY;
}

LM_SIZES lm_sizes(int32_t maxusers, int32_t maxfiles, int32_t queue_len)
{
    LM_SIZES s{};
    s.maxusers = maxusers;
    s.maxfiles = maxfiles;
    s.queue_len = queue_len;
    s.filebytes = (maxfiles - 1) / 8 + 1;
    s.userbytes = (maxusers - 1) / 8 + 1;
    s.bitmaplen = maxusers * s.filebytes * 3 + maxfiles * s.userbytes * 2;
    s.usertab = sizeof(LM_HEADER);
    s.taftab = s.usertab + up8(static_cast<int64_t>(maxusers) * sizeof(LM_USER));
    s.filetab = s.taftab + up8(static_cast<int64_t>(maxusers) * sizeof(LM_TAF));
    s.req_queue = s.filetab + up8(static_cast<int64_t>(maxfiles) * sizeof(LM_FILE));
    s.btmap = s.req_queue + up8(static_cast<int64_t>(queue_len) * sizeof(LM_QUEUE));
    s.length = s.btmap + s.bitmaplen;
    return s;
}

void set_shm_globals(char *base)
{
    TASK &t = db_global;
    LM_SIZES s = lm_sizes(task_size(t.lm_maxusers), task_size(t.lm_maxfiles), task_size(t.lm_queue_len));
    lm_hdr = reinterpret_cast<LM_HEADER *>(base);
    usertab = reinterpret_cast<LM_USER *>(base + s.usertab);
    taftab = reinterpret_cast<LM_TAF *>(base + s.taftab);
    filetab = reinterpret_cast<LM_FILE *>(base + s.filetab);
    req_queue = reinterpret_cast<LM_QUEUE *>(base + s.req_queue);
    btmap = reinterpret_cast<unsigned char *>(base + s.btmap);
    lm_userbytes = s.userbytes;
    lm_filebytes = s.filebytes;
    lm_bitmaplen = s.bitmaplen;
}

void shm_setup_lockfunc()
{
    timedlock_func = reinterpret_cast<TIMEDLOCK_FUNC>(::dlsym(RTLD_DEFAULT, "pthread_mutex_timedlock"));
}

int shm_is_live_process(int32_t pid)
{
    if (pid < 1)
        return 0;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d", pid);
    struct stat sb;
    if (::stat(path, &sb) == 0)
        return 1;
    if (errno == ENOENT)
        return 0;
    lm_err(640, "System error checking for DB clients: %s", std::strerror(errno));
    return 1;
}

int shm_check_for_live_users()
{
    for (int u = 0; u < lm_hdr->users_used; ++u)
        if (usertab[u].pid != lmc_pid && shm_is_live_process(usertab[u].pid))
            return 1;
    return 0;
}

int lock_lockkeep_file(int *fd, int tries)
{
    std::string name = lck_name();
    *fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (*fd < 0) {
        lm_err(558, "Error opening locking file %s: %s", name.c_str(), std::strerror(errno));
        return 0;
    }
    int32_t seen = -1;
    for (int tried = 0;;) {
        struct flock fl{};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_pid = lmc_pid;
        if (::fcntl(*fd, F_SETLK, &fl) == 0)
            return 1;
        int err = errno;
        if (err != EACCES && err != EAGAIN) {
            lm_err(559, "Error: Unable to acquire lock on %s: %s", name.c_str(), std::strerror(err));
            break;
        }
        struct flock q{};
        q.l_type = F_WRLCK;
        q.l_whence = SEEK_SET;
        if (::fcntl(*fd, F_GETLK, &q) == 0 && q.l_type == F_UNLCK)
            continue;
        if (q.l_pid == seen || ++tried > tries) {
            lm_err(559, "Error: Unable to acquire lock on %s: %s", name.c_str(), std::strerror(err));
            break;
        }
        seen = q.l_pid;
        ::sleep(static_cast<unsigned>(INIT_TIME > 0 ? INIT_TIME : 0));
    }
    ::close(*fd);
    *fd = -1;
    return 0;
}

int unlock_lockkeep_file(int fd)
{
    std::string name = db_global.dblmfile;
    struct flock fl{};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    int st = S_OKAY;
    if (::fcntl(fd, F_SETLK, &fl) != 0)
        st = lm_err(560, "Error: Unable to unlock %s%s: %s", name.c_str(), ".lck", std::strerror(errno));
    if (::close(fd) != 0)
        st = lm_err(561, "Error: Unable to close %s%s: ", name.c_str(), ".lck");
    return st;
}

int initialize_taftab()
{
    TASK &t = db_global;
    struct stat sb;
    if (t.taf_fd < 0 || ::fstat(t.taf_fd, &sb) != 0) {
        dberr_code(S_LMERR, 552);
        return S_SYSERR;
    }
    auto ino = static_cast<uint64_t>(sb.st_ino);
    for (int i = 0; i < lm_hdr->maxusers; ++i) {
        LM_TAF &e = taftab[i];
        e.file_ino[0] = static_cast<uint32_t>(ino);
        e.file_ino[1] = static_cast<uint32_t>(ino >> 32);
        e.file_dev = static_cast<int32_t>(sb.st_dev);
        e.taf_stamp = t.taf_stamp;
        e.chkpt_due = 0;
        e.users = -1;
        e.lock_count = 0;
        e.rec_state = 1;
        e.chkpt_state = 0;
    }
    return S_OKAY;
}

// Lays the tables out afresh for the task's sizes; with full also the
// mutexes (without it the caller holds mutex). Version fields come last, so
// a half-initialised file never reads as valid.
int initialize_memory(int full)
{
    TASK &t = db_global;
    set_shm_globals(static_cast<char *>(t.lm_base));
    LM_SIZES s = lm_sizes(task_size(t.lm_maxusers), task_size(t.lm_maxfiles), task_size(t.lm_queue_len));
    LM_HEADER &h = *lm_hdr;
    h.version = 0;
    h.chkpoint_inv = chkpoint_inv;
    h.maxusers = h.maxusers_copy = s.maxusers;
    h.queue_len = s.queue_len;
    h.userbytes = s.userbytes;
    h.filebytes = s.filebytes;
    h.bitmaplen = s.bitmaplen;
    h.maxfiles = s.maxfiles;
    h.files_used = 0;
    h.update_count = 1;
    h.users_used = 0;
    h.taf_used = 1;
    if (full) {
        h.holder_pid = 0;
        if (init_mutex(&h.mutex) != S_OKAY || init_mutex(&h.wait_mutex) != S_OKAY || lm_init_cond(&h.wait_cond) != S_OKAY)
            return S_SYSERR;
    }
    zeromem(btmap, static_cast<size_t>(s.bitmaplen));
    for (int u = 0; u < s.maxusers; ++u) {
        LM_USER &e = usertab[u];
        zeromem(e.name, sizeof e.name);
        e.pid = -1;
        e.open_map = u * 3 * s.filebytes;
        e.held_map = e.open_map + s.filebytes;
        e.req_map = e.held_map + s.filebytes;
        e.pending = e.waiting = e.deadline = e.status = 0;
        e.timeout = 10;
        e.taf_slot = e.taf_next = -1;
        e.peer = -1;
        e.log_name[0] = '\0';
        if (lm_init_cond(&e.cond) != S_OKAY)
            return S_SYSERR;
    }
    for (int i = 0; i < s.maxusers; ++i)
        taftab[i].file_ino[0] = taftab[i].file_ino[1] = 0;
    int32_t users_maps = s.maxusers * 3 * s.filebytes;
    for (int f = 0; f < s.maxfiles; ++f) {
        LM_FILE &e = filetab[f];
        zeromem(&e, sizeof e);
        e.state = 'f';
        e.open_map = users_maps + f * 2 * s.userbytes;
        e.holders_map = e.open_map + s.userbytes;
        e.queue = e.held_queue = e.special_holder = -1;
    }
    for (int k = 0; k < s.queue_len; ++k) {
        LM_QUEUE &q = req_queue[k];
        zeromem(&q, sizeof q);
        q.type = 'f';
        q.user = -1;
        q.next = k + 1 < s.queue_len ? k + 1 : -1;
    }
    h.free_head = s.queue_len > 0 ? 0 : -1;
    if (initialize_taftab() != S_OKAY)
        return S_SYSERR;
    h.shm_version = t.lm_version;
    h.boot_time = lmc_boot_time;
    h.version = LM_VERSION;
    return S_OKAY;
}

// Fills a user entry for a process and chains it to activity-file entry taf.
void init_user(int user, const char *name, int32_t pid, int32_t deadline, int taf)
{
    LM_USER &e = usertab[user];
    zeromem(e.name, sizeof e.name);
    std::strncpy(e.name, name, sizeof e.name - 1);
    e.pid = pid;
    map_zero(e.open_map, lm_filebytes);
    map_zero(e.held_map, lm_filebytes);
    map_zero(e.req_map, lm_filebytes);
    e.pending = 0;
    e.waiting = 0;
    e.timeout = 10;
    e.deadline = deadline;
    e.status = LM_ACTIVE;
    e.peer = -1;
    e.log_name[0] = '\0';
    e.taf_slot = taf;
    e.taf_next = taftab[taf].users;
    taftab[taf].users = user;
    // A waiter that died here would stall the next owner's waits.
    lm_init_cond(&e.cond);
}

int free_user_entry()
{
    for (int u = 0; u < lm_hdr->users_used; ++u)
        if (usertab[u].name[0] == '\0')
            return u;
    return lm_hdr->users_used < lm_hdr->maxusers ? lm_hdr->users_used++ : -1;
}

int really_login(int clean)
{
    if (clean)
        clean_dead_users();
    for (int pass = 0;; ++pass) {
        int user = free_user_entry();
        if (user >= 0) {
            init_user(user, lmc_userid, lmc_pid, db_clock->now() + 20, 0);
            return user;
        }
        if (pass > 0) {
            lm_err(568, "User table full (maxusers = %d)", lm_hdr->maxusers);
            return -1;
        }
        lm_err(569, "User table full - looking for dead users");
        clean_dead_users();
    }
}

int shm_login(const char *userid)
{
    TASK &t = db_global;
    if (!first_login_done) {
        const char *f = std::getenv("SMLM_DEADUSER_FACTOR");
        DEADUSER_FACTOR = f ? std::atoi(f) : 4;
        // A factor below 1 would divide the lock wait by zero.
        if (DEADUSER_FACTOR < 1)
            DEADUSER_FACTOR = 1;
        const char *i = std::getenv("SMLM_LOCKKEEP_INIT_TIME");
        INIT_TIME = i ? std::atoi(i) : 2;
        shm_setup_lockfunc();
        first_login_done = true;
    }
    lmc_pid = static_cast<int32_t>(::getpid());
    vpathcpy(lmc_userid, userid, sizeof lmc_userid);
    int fd = -1;
    char *base = nullptr;
    size_t mapped = 0;
    // A mapping replaced while the mutex is held stays until the mutex is
    // released: the robust mutex is listed for the kernel at its address
    // there, to be handed on should this process die holding it.
    void *retired = nullptr;
    size_t retired_len = 0;
    auto fail = [&] {
        if (retired)
            unmap_file(retired, retired_len);
        if (base)
            unmap_file(base, mapped);
        if (fd >= 0 && ::close(fd) != 0)
            lm_err(554, "Unable to close %s: %s", t.dblmfile, std::strerror(errno));
        t.lm_base = nullptr;
        t.lm_fd = -1;
        t.lm_len = 0;
        lm_err(555, "Login failed for process %d, lockkeep file %s", lmc_pid, t.dblmfile);
        return -1;
    };
    if (!boot_time_read(&lmc_boot_time)) {
        lm_err(631, "Failed to get boot time");
        return fail();
    }
    t.lm_version = static_cast<int32_t>(std::time(nullptr));
    t.lm_maxusers = task_size(t.lm_maxusers);
    t.lm_maxfiles = task_size(t.lm_maxfiles);
    t.lm_queue_len = task_size(t.lm_queue_len);
    chkpoint_inv = 300;
    LM_SIZES s = lm_sizes(t.lm_maxusers, t.lm_maxfiles, t.lm_queue_len);
    fd = ::open(t.dblmfile, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        lm_err(556, "Error opening latchd file %s: %s", t.dblmfile, std::strerror(errno));
        return fail();
    }
    struct stat sb;
    if (::fstat(fd, &sb) != 0) {
        lm_err(630, "Login: mmap file: %s", std::strerror(errno));
        return fail();
    }
    mapped = static_cast<size_t>(s.length > sb.st_size ? s.length : sb.st_size);
    void *m = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED && (errno == EACCES || errno == EAGAIN)) {
        ::sleep(static_cast<unsigned>(INIT_TIME > 0 ? INIT_TIME : 0));
        m = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (m == MAP_FAILED) {
            lm_err(562, "Unable to mmap lockkeep file %s: %s", t.dblmfile, std::strerror(errno));
            return fail();
        }
    } else if (m == MAP_FAILED) {
        lm_err(563, "Unable to mmap lockkeep file %s: %s", t.dblmfile, std::strerror(errno));
        return fail();
    }
    base = static_cast<char *>(m);
    t.lm_base = base;
    t.lm_fd = fd;
    t.lm_len = static_cast<int64_t>(mapped);
    lm_hdr = reinterpret_cast<LM_HEADER *>(base);
    for (int resets = 0;; ++resets) {
        if (!header_valid(sb.st_size)) {
            if (!lock_lockkeep_file(&writelock, 3))
                return fail();
            if (::fstat(fd, &sb) != 0)
                std::perror("shm_login: MMAP file");
            if (!header_valid(sb.st_size)) {
                if (resize_file(fd, sb.st_size, s.length) != S_OKAY || initialize_memory(1) != S_OKAY) {
                    unlock_lockkeep_file(writelock);
                    writelock = -1;
                    return fail();
                }
                sb.st_size = s.length;
            }
            unlock_lockkeep_file(writelock);
            writelock = -1;
        }
        set_shm_globals(base);
        int clean = find_dead_users();
        int st = shm_lock(1);
        if (st == S_UNAVAIL && resets == 0) {
            ::fstat(fd, &sb);
            continue;
        }
        if (st != S_OKAY)
            return fail();
        if (lm_hdr->shm_version == -1) {
            lm_err(553, "shared-memory version not set, but there are live logged in users.");
            shm_unlock();
            return fail();
        }
        if (lm_hdr->maxusers != t.lm_maxusers || lm_hdr->queue_len != t.lm_queue_len ||
            lm_hdr->maxfiles != t.lm_maxfiles) {
            if (shm_check_for_live_users()) {
                t.lm_maxusers = lm_hdr->maxusers;
                t.lm_queue_len = lm_hdr->queue_len;
                t.lm_maxfiles = lm_hdr->maxfiles;
                // The mapping must cover the file's tables; the mutex stays
                // held through the move, being the same shared bytes.
                int64_t need = lm_sizes(t.lm_maxusers, t.lm_maxfiles, t.lm_queue_len).length;
                if (need > static_cast<int64_t>(mapped)) {
                    void *bigger = ::mmap(nullptr, static_cast<size_t>(need), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                    if (bigger == MAP_FAILED) {
                        lm_err(563, "Unable to mmap lockkeep file %s: %s", t.dblmfile, std::strerror(errno));
                        shm_unlock();
                        return fail();
                    }
                    retired = base;
                    retired_len = mapped;
                    base = static_cast<char *>(bigger);
                    mapped = static_cast<size_t>(need);
                    t.lm_base = base;
                    t.lm_len = need;
                }
                set_shm_globals(base);
            } else {
                ::fstat(fd, &sb);
                if (resize_file(fd, sb.st_size, s.length) != S_OKAY || initialize_memory(0) != S_OKAY) {
                    shm_unlock();
                    return fail();
                }
                login_dead_holder.reset(); // its users went with the old tables
            }
        }
        if (login_dead_holder) {
            take_over_from(*login_dead_holder);
            login_dead_holder.reset();
        }
        t.lm_version = lm_hdr->shm_version;
        int user = really_login(clean);
        if (user < 0) {
            shm_unlock();
            return fail();
        }
        shm_unlock();
        if (retired)
            unmap_file(retired, retired_len);
        return user;
    }
}

int shm_close_latchd()
{
    TASK &t = db_global;
    int st = S_OKAY;
    if (t.lm_base && unmap_file(t.lm_base, static_cast<size_t>(t.lm_len)) != 0)
        st = -1;
    if (t.lm_fd >= 0 && ::close(t.lm_fd) != 0)
        st = -1;
    if (st != S_OKAY)
        lm_err(639, "Unable to remove shared memory segment: %s", std::strerror(errno));
    t.lm_base = nullptr;
    t.lm_fd = -1;
    t.lm_len = 0;
    return st;
}

int shm_lock(int login)
{
    TASK &t = db_global;
    if (t.lm_base == nullptr)
        return lm_err(606, "Shared memory not mapped");
    set_shm_globals(static_cast<char *>(t.lm_base));
    if (!login) {
        if (lm_hdr->shm_version == -1)
            return lm_err(607, "Shared memory version invalid.");
        if (lm_hdr->shm_version != t.lm_version)
            return lm_err(608, "Shared memory version changed on lock from %x to %x.", t.lm_version,
                          lm_hdr->shm_version);
    }
    int32_t seen = lm_hdr->shm_version;
    bool owner_died = false;
    if (login)
        login_dead_holder.reset();
    for (;;) {
        int rc = lock_until(deadline_in(MUTEX_SLICE));
        if (rc == EOWNERDEAD) {
            owner_died = true;
            rc = pthread_mutex_consistent(&lm_hdr->mutex);
            if (rc != 0)
                unlock_held(&lm_hdr->mutex);
        }
        if (rc == 0)
            break;
        if (rc == ENOTRECOVERABLE && login) {
            ntries = 1;
            return login_unrecoverable(seen);
        }
        if (rc != ETIMEDOUT) {
            ntries = 1;
            return lm_err(643, "Problem acquiring shared-memory mutex: %s", std::strerror(rc));
        }
        if (login) {
            int st = login_timedout();
            if (st != S_OKAY)
                return st;
            continue;
        }
        int32_t holder = lm_hdr->holder_pid;
        if (holder >= 1 && !shm_is_live_process(holder))
            return lm_err(611, "Shared memory corrupted, pid %d stranded lock", holder);
        if (++ntries > MUTEX_WAITS) {
            lm_err(613, "Process %d timed out (%d tries) waiting for shared-memory lock.", lmc_pid, ntries - 1);
            ntries = 1;
            return S_SYSERR;
        }
    }
    ntries = 1;
    int32_t dead = owner_died ? release_for_dead_holder() : 0;
    if (!login && (lm_hdr->shm_version == -1 || lm_hdr->shm_version != t.lm_version)) {
        if (lm_hdr->shm_version == -1)
            lm_err(609, "Shared memory version invalid.");
        else
            lm_err(610, "Shared memory version changed: %x found, %x expected.", lm_hdr->shm_version, t.lm_version);
        int rc = shm_mutex_unlock();
        if (rc != 0)
            lm_err(612, "Can't unlock mutex from pid %d: %s", lmc_pid, std::strerror(rc));
        return S_SYSERR;
    }
    if (lm_hdr->holder_pid < 1) {
        lm_hdr->holder_pid = lmc_pid;
        if (!owner_died)
            return S_OKAY;
        if (!file_survived_holder())
            return login ? S_UNAVAIL : lm_err(609, "Shared memory version invalid.");
        // A login looks at the users once it knows the file's table sizes.
        if (login)
            login_dead_holder = dead;
        else
            take_over_from(dead);
        return S_OKAY;
    }
    lm_err(611, "Shared memory corrupted, pid %d stranded lock", lm_hdr->holder_pid);
    shm_mutex_unlock();
    return S_SYSERR;
}

int shm_mutex_unlock()
{
    int rc = unlock_held(&lm_hdr->mutex);
    if (timedlock_func)
        return rc;
    bool held = lock_wait_mutex() == 0;
    rc = pthread_cond_signal(&lm_hdr->wait_cond);
    if (held)
        unlock_held(&lm_hdr->wait_mutex);
    return rc;
}

int shm_unlock()
{
    if (lm_hdr->holder_pid != lmc_pid)
        return lm_err(617, "Shared memory corrupted, pid %d smashed lock", lm_hdr->holder_pid);
    lm_hdr->holder_pid = -lmc_pid;
    int rc = shm_mutex_unlock();
    if (rc != 0)
        return lm_err(618, "Can't unlock mutex from pid %d: %s", lmc_pid, std::strerror(rc));
    return S_OKAY;
}

// Sleeps on cond, giving up the mutex, for at most seconds; a time-out also
// logs out dead users. Returns with the mutex held, or after a failure with
// it released.
int shm_sleep(pthread_cond_t *cond, int seconds)
{
    TASK &t = db_global;
    if (lm_hdr->holder_pid != lmc_pid) {
        lm_err(624, "Shared memory corrupted, pid %d smashed lock", lm_hdr->holder_pid);
        shm_mutex_unlock();
        return S_SYSERR;
    }
    lm_hdr->holder_pid = -lmc_pid;
    const timespec dl = db_clock->sleep_until(seconds);
    int rc = pthread_cond_timedwait(cond, &lm_hdr->mutex, &dl);
    // The wait holds the mutex again on every return but a lost one; a
    // failure gives it up.
    auto fail = [](int st) {
        shm_mutex_unlock();
        return st;
    };
    bool owner_died = rc == EOWNERDEAD;
    int32_t dead = 0;
    if (owner_died) {
        rc = pthread_mutex_consistent(&lm_hdr->mutex);
        if (rc != 0)
            return fail(lm_err(645, "Problem acquiring conditional mutex: %s", std::strerror(rc)));
        dead = release_for_dead_holder();
    }
    if (rc == ETIMEDOUT)
        clean_dead_users();
    else if (rc == ENOTRECOVERABLE)
        return lm_err(645, "Problem acquiring conditional mutex: %s", std::strerror(rc));
    else if (rc != 0)
        return fail(lm_err(645, "Problem acquiring conditional mutex: %s", std::strerror(rc)));
    if (lm_hdr->shm_version == -1)
        return fail(lm_err(625, "Shared memory version invalid"));
    if (lm_hdr->shm_version != t.lm_version)
        return fail(lm_err(626, "Shared memory version changed on wakeup from %x to %x.", t.lm_version,
                           lm_hdr->shm_version));
    if (lm_hdr->holder_pid >= 1)
        return fail(lm_err(627, "Shared memory corrupted, pid %d stranded lock", lm_hdr->holder_pid));
    lm_hdr->holder_pid = lmc_pid;
    if (owner_died) {
        if (!file_survived_holder())
            return lm_err(625, "Shared memory version invalid");
        take_over_from(dead);
    }
    return S_OKAY;
}

int shm_wakeup(int user)
{
    int rc = pthread_cond_signal(&usertab[user].cond);
    if (rc != 0)
        return lm_err(623, "pthread_cond_signal: %s", std::strerror(rc));
    return S_OKAY;
}
