// Thread library: locks, the library critical section, threads, keys,
// condition waits, the thread state list and fork handlers.
#include "lib/ks/proc/vlthread.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/select.h>
#include <unistd.h>

#include <atomic>

#include "lib/ks/mem/stg.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/date.h"
#include "lib/ks/proc/pfm.h"

// Wraps pthread primitives with an owner, a nesting count and, in raise mode, an adjustment of the
// thread record's inh_count while a lock is held. Threads begun here run through one trampoline
// that enters and leaves the shared state list, where a posted raise status waits until its thread
// looks. One recursive mutex, paired with the bound thread id, forms the library critical section.
// A managed fork runs the registered handlers around the fork, and mode 1 also holds the locks
// across it, so the child can go on using them.
vlthread_mutex_t vlthread_lock = VLTHREAD_MUTEX_INITIALIZER_NORAISE;
// Its recursion_count is the nesting depth of the critical section;
// vlthread_leave_critical_section and vlthread_release_critical_section read it directly.
vlthread_mutex_t vlthread_critical_section_mutex = VLTHREAD_MUTEX_INITIALIZER_NORAISE;
// Set on entry to the critical section and cleared on the outermost leave, but the attach
// functions also set it without taking the mutex, so a bound thread does not necessarily hold the
// section.
vlthread_t vlthread_lib_bound_tid = VLTHREAD_INVALID_TID;
int vlthread_trace_enabled = 0;
int vlthread_inited = 0;
// Becomes 1 only in a forked child whose thread id differs from the forking thread's; from then on
// the mutex operations translate the old owner id to the new one.
int vlthread_mutex_update = 0;
vlthread_t vlthread_fork_thread_id = VLTHREAD_INVALID_TID;
vlthread_t vlthread_post_fork_thread_id = VLTHREAD_INVALID_TID;
// Holds one vlthread_state_t for each known thread id, guarded by vlthread_lock. Entries are heap
// blocks freed when their thread ends.
llist_d_t vlthread_state_list = LLIST_D_HEAD_INITIALIZER;
const vlthread_t null_thread = VLTHREAD_INVALID_TID;

// Guards the three handler lists and stays held for the whole of vlthread_fork, handlers included.
// A fork handler must therefore not call vlthread_atfork or vlthread_fork, as its own thread
// already has this mutex.
static pthread_mutex_t vlthread_fork_mutex = PTHREAD_MUTEX_INITIALIZER;
static llist_d_t vlthread_fork_prepare_list = LLIST_D_HEAD_INITIALIZER;
static llist_d_t vlthread_fork_parent_list = LLIST_D_HEAD_INITIALIZER;
static llist_d_t vlthread_fork_child_list = LLIST_D_HEAD_INITIALIZER;

#define VLTHREAD_STACK_MIN 0x100000

// --- Trace and abort lines ----------------------------------------------------------

void vlthread_trace(const char *fmt, ...)
{
    // The line is built on the stack and leaves in a single write, so it is not sent in pieces;
    // text beyond 4095 bytes is cut off.
    char buf[4096];
    struct timeval tv;
    date_get_timeval(&tv);
    struct tm tm;
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &tm);
    char hms[16];
    strftime(hms, sizeof hms, "%H:%M:%S", &tm);
    // Microseconds are cut to milliseconds and padded to three digits: tv_usec 45678 gives 45 and
    // prints as ".045".
    int n = snprintf(buf, sizeof buf, ">>> %s.%.3ld (vlthread): [P%u][T%lu]", hms, (long)(tv.tv_usec / 1000),
                     (unsigned)getpid(), (unsigned long)pthread_self());
    if (n < 0) return;
    if ((size_t)n < sizeof buf) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(buf + n, sizeof buf - n, fmt, ap);
        va_end(ap);
    }
    ssize_t w = write(2, buf, strnlen(buf, sizeof buf - 1));
    (void)w;
}

// The arguments are evaluated only while tracing is on, so they must have no side effects that the
// code relies on.
#define VLTRACE(...)                                      \
    do {                                                  \
        if (vlthread_trace_enabled) vlthread_trace(__VA_ARGS__); \
    } while (0)

void vlthread_assert_fail(const char *expr, int line)
{
    // Written to descriptor 2 whether or not tracing is on, since the process ends right after;
    // callers rely on this function not returning.
    char buf[4096];
    memset(buf, 0, sizeof buf);
    snprintf(buf, sizeof buf, "vlthread assertion fail: [%lu] %s at 'vlthread':%d\n",
             (unsigned long)pthread_self(), expr, line);
    ssize_t w = write(2, buf, strnlen(buf, sizeof buf - 1));
    (void)w;
    abort();
}

// --- Mutexes ----------------------------------------------------------------------------

// Adds now - from (nothing when negative) to acc.
static inline void tv_add_diff(struct timeval *acc, const struct timeval &now, const struct timeval &from)
{
    // A clock difference below zero shows as a negative tv_sec and is dropped, so the accumulated
    // totals do not shrink.
    const struct timeval spent = date_tv_sub(now, from);
    if (spent.tv_sec >= 0) *acc = date_tv_add(*acc, spent);
}

// The process's monotonic time, which lock and wait times are measured on
// (the loop's clock sits above these mutexes).
static inline struct timeval vlthread_mono_now(void) { return date_clock_mono(&date_system_clock); }

// After a fork in which the child's thread has another id, locks held by the
// forking thread belong to the child's thread.
static inline void vlthread_owner_repair(vlthread_mutex_t *m)
{
    // Owners are repaired one mutex at a time, when each is next used, because no list of all
    // mutexes exists. Without this, the child's thread would not be recognised as owner of a lock
    // it took before the fork, and its unlock would be refused.
    if (__builtin_expect(vlthread_mutex_update == 1, 0) && m->owner == vlthread_fork_thread_id)
        m->owner = vlthread_post_fork_thread_id;
}

// Shared by the init functions. The record's own fields are written only once the pthread mutex
// exists, so a failure returns the pthread error and leaves them as they were; the attribute
// object is destroyed on each path that initialised it.
static int vlthread_mutex_init_type(vlthread_mutex_t *m, int type)
{
    pthread_mutexattr_t attr;
    int err = pthread_mutexattr_init(&attr);
    if (err != 0) {
        VLTRACE("Unable to initialize mutex attribute ('%s' failed): %s\n", "pthread_mutexattr_init", strerror(err));
        return err;
    }
    err = pthread_mutexattr_settype(&attr, type);
    if (err != 0) {
        VLTRACE("Unable to set type for mutex ('%s' failed): %s\n", "pthread_mutexattr_settype", strerror(err));
        pthread_mutexattr_destroy(&attr);
        return err;
    }
    err = pthread_mutex_init(&m->lock, &attr);
    pthread_mutexattr_destroy(&attr);
    if (err != 0) {
        VLTRACE("Unable to initialize mutex ('%s' failed): %s\n", "pthread_mutex_init", strerror(err));
        return err;
    }
    m->owner = VLTHREAD_INVALID_TID;
    // Null links mean that the mutex is on no held_locks list, which the unlock tests before
    // removing it.
    m->held_link = llist_d_t{nullptr, nullptr, nullptr};
    m->order_class = nullptr;
    m->rank = 0;
    m->flags = 0;
    m->recursion_count = 0;
    m->raise_mode = VLTHREAD_RAISE;
    m->lock_count = 0;
    m->wait_time = m->hold_time = m->cond_wait_time = m->lock_stamp = timeval{0, 0};
    return 0;
}

int vlthread_mutex_init(vlthread_mutex_t *mutex)
{
    return vlthread_mutex_init_type(mutex, PTHREAD_MUTEX_DEFAULT);
}

int vlthread_mutex_init_noraise(vlthread_mutex_t *mutex)
{
    int err = vlthread_mutex_init(mutex);
    if (err == 0) mutex->raise_mode = VLTHREAD_NORAISE;
    return err;
}

// Starts in raise mode, like vlthread_mutex_init. Rank and flags are narrowed to 16 bits, so they
// must fit: a rank of 70000 would be stored as 4464 and break the order comparison.
int vlthread_mutex_init_full(vlthread_mutex_t *mutex, int type, int rank, int flags,
                             vlthread_order_class_t *order_class)
{
    int err = vlthread_mutex_init_type(mutex, type);
    if (err != 0) return err;
    mutex->rank = (int16_t)rank;
    mutex->flags = (int16_t)flags;
    mutex->order_class = order_class;
    return 0;
}

// Change the mode only while the mutex is free. The lock raises inh_count and the unlock lowers it
// according to the mode at that moment, so a switch in between would leave the count one too high.
int vlthread_mutex_set_noraise(vlthread_mutex_t *mutex)
{
    if (mutex == nullptr) return EINVAL;
    mutex->raise_mode = VLTHREAD_NORAISE;
    return 0;
}

int vlthread_mutex_destroy(vlthread_mutex_t *mutex)
{
    int err = pthread_mutex_destroy(&mutex->lock);
    if (err != 0) VLTRACE("Unable to destroy mutex %u\n", (unsigned)(uintptr_t)mutex);
    return err;
}

// Takes the mutex for both lock and trylock: nested locking is settled first by the owner, then
// comes the order check, then the real pthread call, and the bookkeeping is written only once the
// mutex is held. Returns 0 or the pthread error, such as EBUSY from a trylock.
static inline int vlthread_mutex_lock_common(vlthread_mutex_t *m, bool try_only)
{
    if (try_only) VLTRACE("pthread_mutex_trylock mutex %p\n", (void *)m);
    vlthread_owner_repair(m);
    const vlthread_t self = pthread_self();
    // A thread's own id is stored here only by that thread, so a match means it already holds the
    // mutex. The pthread mutex is then not touched, which gives recursion over a non-recursive
    // type and lets a trylock by the owner succeed.
    if (m->owner == self) {
        m->recursion_count++;
        VLTRACE("Mutex %p is locked for %d times\n", (void *)m, m->recursion_count);
        return 0;
    }
    // Fetched only when needed: a no-raise mutex without an order class is locked without touching
    // the thread record.
    pfm_thread_data_t *td = nullptr;
    // Locks of one class must be taken in non-descending rank: holding rank 5 and asking for rank
    // 3 calls violation, while another rank 5 or a rank 7 passes. A trylock is exempt because it
    // cannot block and so cannot complete a deadlock. The check comes before the blocking call,
    // since afterwards the thread might already be stuck.
    if (m->order_class != nullptr && !try_only) {
        td = pfm_tls_get();
        for (llist_d_t *e = llist_d_first(&td->held_locks); e != nullptr; e = llist_d_next(&td->held_locks, e)) {
            auto *held = static_cast<vlthread_mutex_t *>(e->data);
            if (held->order_class == m->order_class && held->rank > m->rank)
                m->order_class->violation(m, held);
        }
    }
    const bool raise = m->raise_mode == VLTHREAD_RAISE;
    if (raise) {
        if (td == nullptr) td = pfm_tls_get();
        // Counted before the lock is attempted, so there is no moment at which the mutex is held
        // but not counted; a failed attempt takes the count back.
        td->inh_count++;
    }
    struct timeval start;
    const bool timed = (m->flags & VLTHREAD_MUTEX_TIMED) != 0;
    if (timed) start = vlthread_mono_now();
    int err = try_only ? pthread_mutex_trylock(&m->lock) : pthread_mutex_lock(&m->lock);
    if (err != 0) {
        VLTRACE("Unable to lock mutex ('%s' failed): %s\n", try_only ? "pthread_mutex_trylock" : "pthread_mutex_lock",
                imsg_strerror(err));
        if (raise) td->inh_count--;
        return err;
    }
    if (timed) {
        const struct timeval now = vlthread_mono_now();
        // Stamped after the lock is obtained, so waiting and holding are measured apart. A request
        // at 10.0 s granted at 10.2 s adds 0.2 s to wait_time, and hold_time starts from 10.2 s.
        // The totals are changed only while the mutex is held, which protects them.
        m->lock_stamp = now;
        tv_add_diff(&m->wait_time, now, start);
    }
    m->lock_count++;
    m->owner = self;
    m->recursion_count = 1;
    if (m->order_class != nullptr) {
        if (td == nullptr) td = pfm_tls_get();
        llist_d_insert(&td->held_locks, m, &m->held_link, nullptr);
    }
    VLTRACE("Mutex %p is locked\n", (void *)m);
    return 0;
}

int vlthread_mutex_lock(vlthread_mutex_t *mutex)
{
    return vlthread_mutex_lock_common(mutex, false);
}

int vlthread_mutex_trylock(vlthread_mutex_t *mutex)
{
    return vlthread_mutex_lock_common(mutex, true);
}

// Only the outermost unlock by the owner frees the pthread mutex; inner ones just lower the count.
// A thread that is not the owner gets 1 and the mutex is left alone.
int vlthread_mutex_unlock(vlthread_mutex_t *m)
{
    vlthread_owner_repair(m);
    if (m->owner != pthread_self()) {
        VLTRACE("Fail to unlock mutex %u, for it's not the owner\n", (unsigned)(uintptr_t)m);
        return 1;
    }
    if (m->recursion_count > 1) {
        m->recursion_count--;
        VLTRACE("Mutex %p recursion count decrease to %d\n", (void *)m, m->recursion_count);
        return 0;
    }
    // Owner, count, list link and times are settled while the mutex is still held. Once
    // pthread_mutex_unlock returns, another thread may have stored its own values, and clearing
    // them then would wipe out that thread's ownership.
    m->recursion_count = 0;
    m->owner = VLTHREAD_INVALID_TID;
    if (m->order_class != nullptr && m->held_link.next != nullptr) (void)llist_d_remove(&m->held_link);
    if ((m->flags & VLTHREAD_MUTEX_TIMED) != 0) {
        tv_add_diff(&m->hold_time, vlthread_mono_now(), m->lock_stamp);
        m->lock_stamp = timeval{0, 0};
    }
    int err = pthread_mutex_unlock(&m->lock);
    if (err != 0) {
        VLTRACE("Unable to unlock mutex ('%s' failed): %s\n", "pthread_mutex_unlock", imsg_strerror(err));
        return err;
    }
    // Lowered last, so that the count covers the whole time the mutex was held.
    if (m->raise_mode == VLTHREAD_RAISE) pfm_tls_get()->inh_count--;
    VLTRACE("Mutex %p is unlocked\n", (void *)m);
    return 0;
}

// --- Read-write locks --------------------------------------------------------------------

int vlthread_rwlock_init(vlthread_rwlock_t *lock, int raise_mode)
{
    int err = pthread_rwlock_init(&lock->lock, nullptr);
    if (err != 0) {
        VLTRACE("Unable to initialize rwlock ('%s' failed): %s\n", "pthread_rwlock_init", imsg_strerror(err));
        return err;
    }
    lock->raise_mode = raise_mode;
    lock->owner = VLTHREAD_INVALID_TID;
    return 0;
}

int vlthread_rwlock_destroy(vlthread_rwlock_t *lock)
{
    int err = pthread_rwlock_destroy(&lock->lock);
    if (err != 0) VLTRACE("Unable to destroy rwlock %u\n", (unsigned)(uintptr_t)lock);
    return err;
}

// Common path of the four lock calls. Unlike the mutexes these locks do not nest: each successful
// take needs its own unlock. Returns 0 or the pthread error.
static int vlthread_rwlock_take(vlthread_rwlock_t *lock, bool write, bool try_only)
{
    if (try_only)
        VLTRACE(write ? "pthread_rwlock_trywrlock rwlock %p\n" : "pthread_rwlock_tryrdlock rwlock %p\n", (void *)lock);
    else
        VLTRACE(write ? "pthread_rwlock_wrlock rwlock %p\n" : "pthread_rwlock_rdlock rwlock %p\n", (void *)lock);
    const bool raise = lock->raise_mode == VLTHREAD_RAISE;
    pfm_thread_data_t *td = raise ? pfm_tls_get() : nullptr;
    if (raise) td->inh_count++;
    // A thread that already holds the write lock would wait for itself, so its request is turned
    // into a try and comes back with an error instead of hanging.
    const bool use_try = try_only || lock->owner == pthread_self();
    int err;
    if (write)
        err = use_try ? pthread_rwlock_trywrlock(&lock->lock) : pthread_rwlock_wrlock(&lock->lock);
    else
        err = use_try ? pthread_rwlock_tryrdlock(&lock->lock) : pthread_rwlock_rdlock(&lock->lock);
    if (err != 0) {
        if (raise) td->inh_count--;
        if (write)
            VLTRACE("Unable to wrlock rwlock ('%s' failed): %s\n", "pthread_rwlock_wrlock", imsg_strerror(err));
        else
            VLTRACE("Unable to rdlock rwlock ('%s' failed): %s\n", "pthread_rwlock_rdlock", imsg_strerror(err));
        return err;
    }
    // Only a writer is recorded as owner, because several readers can hold the lock at once and
    // one field could not name them.
    if (write) {
        lock->owner = pthread_self();
        VLTRACE("Got WRITE rwlock: rwlock: %p, type %d, owner %lu\n", (void *)lock, lock->raise_mode,
                (unsigned long)lock->owner);
    } else {
        VLTRACE("Got READ rwlock: rwlock: %p, type %d, owner %lu\n", (void *)lock, lock->raise_mode,
                (unsigned long)lock->owner);
    }
    return 0;
}

int vlthread_rwlock_rdlock(vlthread_rwlock_t *lock) { return vlthread_rwlock_take(lock, false, false); }
int vlthread_rwlock_wrlock(vlthread_rwlock_t *lock) { return vlthread_rwlock_take(lock, true, false); }
int vlthread_rwlock_rdlock_trylock(vlthread_rwlock_t *lock) { return vlthread_rwlock_take(lock, false, true); }
int vlthread_rwlock_wrlock_trylock(vlthread_rwlock_t *lock) { return vlthread_rwlock_take(lock, true, true); }

int vlthread_rwlock_unlock(vlthread_rwlock_t *lock)
{
    int err = pthread_rwlock_unlock(&lock->lock);
    if (err != 0) {
        VLTRACE("Unable to unlock rwlock ('%s' failed): %s\n", "pthread_rwlock_unlock", imsg_strerror(err));
        return err;
    }
    if (lock->raise_mode == VLTHREAD_RAISE) pfm_tls_get()->inh_count--;
    lock->owner = VLTHREAD_INVALID_TID;
    VLTRACE("Unlocked rwlock: %p\n", (void *)lock);
    return 0;
}

// --- Thread state list --------------------------------------------------------------------

static vlthread_state_t *vlthread_find_state(vlthread_t tid)
{
    for (llist_d_t *e = llist_d_last(&vlthread_state_list); e != nullptr; e = llist_d_prev(&vlthread_state_list, e)) {
        auto *s = static_cast<vlthread_state_t *>(e->data);
        if (s->tid == tid) return s;
    }
    return nullptr;
}

// Enters tid in the state list unless it is there; returns its entry.
static vlthread_state_t *vlthread_add_thread(vlthread_t tid)
{
    VLTRACE("Adding thread %lu to process\n", (unsigned long)tid);
    // Allocated before the lock is taken, to keep the allocation out of the locked stretch; when
    // the thread turns out to be listed already, the spare block is freed and the existing entry
    // is returned. Running out of memory aborts, so callers need no NULL check.
    auto *fresh = static_cast<vlthread_state_t *>(malloc(sizeof(vlthread_state_t)));
    if (fresh == nullptr) {
        VLTRACE("Fail to add thread %lu to process", (unsigned long)tid);
        abort();
    }
    fresh->tid = tid;
    fresh->raise_status = 0;
    fresh->link = llist_d_t{nullptr, nullptr, nullptr};
    vlthread_locked held(&vlthread_lock);
    vlthread_state_t *s = vlthread_find_state(tid);
    if (s != nullptr) {
        VLTRACE("thread %lu has already been in state list.\n", (unsigned long)tid);
        free(fresh);
        return s;
    }
    llist_d_insert(&vlthread_state_list, fresh, &fresh->link, nullptr);
    return fresh;
}

// Takes the calling thread out of the state list (it is ending), so that a
// later thread with the same id starts with no pending raise.
static void vlthread_remove_self(void)
{
    const vlthread_t self = pthread_self();
    {
        vlthread_locked held(&vlthread_lock);
        vlthread_state_t *s = vlthread_find_state(self);
        if (s != nullptr) {
            (void)llist_d_remove(&s->link);
            free(s);
        } else {
            VLTRACE("thread %lu does not exist in state list.\n", (unsigned long)self);
        }
    }
    pfm_thread_data_t *td = pfm_tls_get();
    // The record caches a pointer to the entry just freed. Clearing it makes a later
    // vlthread_pending_raise look the thread up again rather than read freed memory.
    td->state_entry = nullptr;
}

void vlthread_thread_ending(void);
// Run when a thread's framework record goes (also for threads the library did not create).
void vlthread_thread_ending(void)
{
    // For threads that went through vlthread_remove_self the entry is already gone and this finds
    // nothing. The cached state_entry is not cleared here, as the record that holds it is itself
    // going.
    const vlthread_t self = pthread_self();
    vlthread_locked held(&vlthread_lock);
    vlthread_state_t *s = vlthread_find_state(self);
    if (s != nullptr) {
        (void)llist_d_remove(&s->link);
        free(s);
    }
}

void vlthread_init(void)
{
    if (vlthread_inited) return;
    // Only the word TRUE, in any letter case, turns tracing on: "true" does, "1" does not.
    const char *t = getenv("TRACE_VLTHREAD");
    if (t != nullptr && *t != '\0' && strcasecmp(t, "TRUE") == 0) vlthread_trace_enabled = 1;
    // Set before the steps below, because a call that comes back through vlthread_key_create or
    // vlthread_create would otherwise start the initialisation again.
    vlthread_inited = 1;
    pfm_tls_init();
    if (!(llist_d_first(&vlthread_state_list) == nullptr && llist_d_last(&vlthread_state_list) == nullptr))
        vlthread_assert_fail("VLTHREAD_LIST_FIRST(&vlthread_state_list) == NULL && "
                             "VLTHREAD_LIST_LAST(&vlthread_state_list) == NULL",
                             __LINE__);
    (void)vlthread_add_thread(pthread_self());
}

int vlthread_once(vlthread_once_t *once, void (*init)(void))
{
    return pthread_once(once, init);
}

namespace {
// Carries the routine and its argument to the new thread on the heap. The trampoline frees it, or
// vlthread_create does when no thread was started.
struct vlthread_start_t {
    void *(*start)(void *);
    void *arg;
};

// Threads started here that have not ended yet.
std::atomic<int> vlthread_running{0};

// Counts a started thread as running until its start routine is left, by a
// return, vlthread_exit or pthread_exit (which unwinds the stack).
struct vlthread_running_guard_t {
    ~vlthread_running_guard_t() { vlthread_running.fetch_sub(1, std::memory_order_relaxed); }
};
} // namespace

// Counts only threads made by vlthread_create, so not the main thread. It is a snapshot that may
// be outdated by the time the caller uses it.
int vlthread_started_running(void) { return vlthread_running.load(std::memory_order_relaxed); }

// Start routine of every library thread: a raise never leaves it, and the
// thread's state entry goes when the routine returns.
static void *vlthread_trampoline(void *p)
{
    // Declared first so that it is destroyed last, after the state entry has been removed.
    const vlthread_running_guard_t counted;
    // Copied and freed before the routine runs, because a routine that ends in vlthread_exit does
    // not return here to free it.
    vlthread_start_t st = *static_cast<vlthread_start_t *>(p);
    free(p);
    void *result = nullptr;
    try {
        result = st.start(st.arg);
    } catch (const pfm_raised_t &r) {
        // The raise value becomes the thread's result, so a joiner receives it as if the routine
        // had returned it. Only pfm_raised_t is caught; the unwinding of pthread_exit passes
        // through.
        result = reinterpret_cast<void *>((intptr_t)r.value);
    }
    vlthread_remove_self();
    return result;
}

// Starts a thread and lists it as one step under vlthread_lock. Returns 0 or an error number, and
// on failure *tid is not written. The new thread may already be running its routine before *tid is
// stored, so the routine should find its id with pthread_self.
int vlthread_create(vlthread_t *tid, pthread_attr_t *attr, void *(*start)(void *), void *arg)
{
    pthread_attr_t own;
    pthread_attr_t *a = attr;
    int err;
    if (a == nullptr) {
        err = pthread_attr_init(&own);
        if (err != 0) {
            VLTRACE("Unable to create thread ('%s' failed): %s\n", "pthread_attr_init", imsg_strerror(err));
            return err;
        }
        a = &own;
    }
    size_t stack = 0;
    if (pthread_attr_getstacksize(a, &stack) != 0 || stack < VLTHREAD_STACK_MIN) {
        // Stacks below 1 MiB (0x100000 bytes) are raised to that size; for example 64 KiB becomes
        // 1 MiB. When the caller passed attributes, its own object is changed.
        err = pthread_attr_setstacksize(a, VLTHREAD_STACK_MIN);
        if (err != 0) {
            VLTRACE("Unable to create thread ('%s' failed): %s\n", "pthread_attr_setstacksize", imsg_strerror(err));
            if (a == &own) pthread_attr_destroy(&own);
            return err;
        }
    }
    auto *st = static_cast<vlthread_start_t *>(malloc(sizeof(vlthread_start_t)));
    if (st == nullptr) {
        if (a == &own) pthread_attr_destroy(&own);
        return ENOMEM;
    }
    st->start = start;
    st->arg = arg;
    if (!vlthread_inited) vlthread_init();
    {
        // Held over both the creation and the listing. A very short thread has to wait for this
        // lock in vlthread_remove_self, so it cannot try to remove its entry before the entry
        // exists and leave a stale one behind. The nested lock in vlthread_add_thread is fine
        // because the mutex recurses.
        vlthread_locked held(&vlthread_lock);
        vlthread_t t;
        // Counted before the thread exists, since its guard may count down at once; adding
        // afterwards could let the counter drop below zero for a moment.
        vlthread_running.fetch_add(1, std::memory_order_relaxed);
        err = pthread_create(&t, a, vlthread_trampoline, st);
        if (err == 0) {
            (void)vlthread_add_thread(t);
            if (tid != nullptr) *tid = t;
        } else {
            vlthread_running.fetch_sub(1, std::memory_order_relaxed);
            free(st);
            VLTRACE("Unable to create thread ('%s' failed): %s\n", "pthread_create", imsg_strerror(err));
        }
    }
    if (a == &own) pthread_attr_destroy(&own);
    return err;
}

void vlthread_exit(void *result)
{
    vlthread_remove_self();
    // A thread that ended inside the critical section would leave it locked for good, so all its
    // levels are given up first.
    if (vlthread_lib_bound_tid == pthread_self()) vlthread_release_critical_section();
    pthread_exit(result);
}

int vlthread_join(vlthread_t tid, void **result)
{
    int err = pthread_join(tid, result);
    if (err != 0)
        VLTRACE("Unable to wait for thread termination ('%s' failed): %s\n", "pthread_join", imsg_strerror(err));
    return err;
}

int vlthread_kill(vlthread_t tid, int sig) { return pthread_kill(tid, sig); }
int vlthread_is_null(vlthread_t tid) { return tid == null_thread; }
void vlthread_set_null(vlthread_t *tid) { *tid = null_thread; }

// --- Library critical section ------------------------------------------------------------------

static void vlthread_entered_critical_section(void)
{
    // Runs with the critical section mutex held, on nested entries as well; vlthread_add_thread
    // then just finds the existing entry.
    pfm_flush_notify_channel();
    vlthread_lib_bound_tid = pthread_self();
    (void)vlthread_add_thread(pthread_self());
    VLTRACE("Has entered Vellum critical section\n");
}

void vlthread_enter_critical_section(void)
{
    if (!vlthread_inited) vlthread_init();
    VLTRACE("Will enter Vellum critical section\n");
    vlthread_mutex_lock(&vlthread_critical_section_mutex);
    vlthread_entered_critical_section();
}

// Returns 1 when entered and 0 when another thread is inside, the reverse of the 0-for-success
// mutex calls. A thread already inside succeeds and goes one level deeper.
int vlthread_try_enter_critical_section(void)
{
    if (vlthread_mutex_trylock(&vlthread_critical_section_mutex) != 0) return 0;
    vlthread_entered_critical_section();
    return 1;
}

void vlthread_leave_critical_section(void)
{
    // Leaving without having entered is a programming error and aborts. This includes a thread
    // bound only by an attach function, since attaching does not raise the recursion count.
    if (!vlthread_equal(vlthread_lib_bound_tid, vlthread_self()))
        vlthread_assert_fail("vlthread_equal(vlthread_lib_bound_tid, vlthread_self())", __LINE__);
    if (!(vlthread_critical_section_mutex.recursion_count > 0))
        vlthread_assert_fail("CRITICAL_SECTION_RECUR_COUNT > 0", __LINE__);
    // Cleared only on the last level, and before the unlock: afterwards the next thread may
    // already have stored its id. With a count of 3, the first two leaves keep the binding and the
    // third clears it.
    if (vlthread_critical_section_mutex.recursion_count == 1) vlthread_lib_bound_tid = VLTHREAD_INVALID_TID;
    vlthread_mutex_unlock(&vlthread_critical_section_mutex);
    VLTRACE("Has left Vellum critical section\n");
}

void vlthread_release_critical_section(void)
{
    // Leaves once for each level held, so a count of 3 takes three rounds. The owner test makes
    // the call do nothing in a thread that is not inside.
    while (vlthread_critical_section_mutex.recursion_count > 0 &&
           vlthread_critical_section_mutex.owner == pthread_self())
        vlthread_leave_critical_section();
}

vlthread_t vlthread_bound_tid(void) { return vlthread_lib_bound_tid; }

// Binds the caller only when no thread is bound; 0 when the caller is bound afterwards, 1 when
// another thread is.
int vlthread_try_attach_lib(void)
{
    if (vlthread_lib_bound_tid == VLTHREAD_INVALID_TID) vlthread_lib_bound_tid = pthread_self();
    return vlthread_lib_bound_tid == pthread_self() ? 0 : 1;
}

int vlthread_force_attach_lib(void)
{
    // Takes the binding over even when another thread has it, without waiting for the critical
    // section.
    vlthread_lib_bound_tid = pthread_self();
    return 0;
}

// --- Keys and per-thread blocks ------------------------------------------------------------

int vlthread_key_create(vlthread_key_t *key, void (*destructor)(void *))
{
    if (!vlthread_inited) vlthread_init();
    *key = 0;
    return pthread_key_create(key, destructor);
}

int vlthread_key_delete(vlthread_key_t key) { return pthread_key_delete(key); }
int vlthread_set_tls(vlthread_key_t key, const void *value) { return pthread_setspecific(key, value); }

void *vlthread_get_tls(vlthread_key_t key)
{
    VLTRACE("vlthread_get_tls(key=%u)\n", (unsigned)key);
    return pthread_getspecific(key);
}

// Each block lives in an area of its own, whose handle is stored at the start of the block so that
// vlthread_free_tls needs nothing else. The size must leave room for that handle, and users of the
// block must not overwrite it.
void *vlthread_alloc_tls(unsigned size)
{
    VLTRACE("vlthread_alloc_tls(size=%u)\n", size);
    stg_area_t area = stg_create_area_nr(1024);
    if (area == STG_AREA_NULL) vlthread_assert_fail("area != STG_AREA_NULL", __LINE__);
    stg_set_zero(area);
    void *block = stg_alloc_nr(area, (int)size);
    if (block == nullptr) vlthread_assert_fail("area != STG_AREA_NULL", __LINE__);
    *static_cast<stg_area_t *>(block) = area;
    return block;
}

void vlthread_free_tls(void *block)
{
    VLTRACE("vlthread_free_tls(tls=%u)\n", (unsigned)(uintptr_t)block);
    if (block == nullptr) return;
    stg_area_t area = *static_cast<stg_area_t *>(block);
    // Deleting the area releases the block with it, so the block must not be used after this.
    if (area != STG_AREA_NULL) stg_delete_area_nr(&area);
}

// --- Conditions and sleeping ----------------------------------------------------------------

static struct timeval vlthread_cond_prepare(vlthread_cond_t *cond, vlthread_mutex_t *m)
{
    vlthread_owner_repair(m);
    if (!(m->owner == pthread_self())) vlthread_assert_fail("mutex->owner == self", __LINE__);
    // A nested holder is refused: the wait releases the mutex completely, so an outer level would
    // lose its protection unnoticed, and resetting the count to 0 would lose the depth.
    if (!(m->recursion_count == 1)) vlthread_assert_fail("mutex->recursion_count == 1", __LINE__);
    VLTRACE("Waiting for condition %u\n", (unsigned)(uintptr_t)cond);
    m->recursion_count = 0;
    m->owner = VLTHREAD_INVALID_TID;
    if (m->raise_mode == VLTHREAD_RAISE) pfm_tls_get()->inh_count--;
    struct timeval now = {0, 0};
    if ((m->flags & VLTHREAD_MUTEX_TIMED) != 0) {
        now = vlthread_mono_now();
        tv_add_diff(&m->hold_time, now, m->lock_stamp);
        m->lock_stamp = timeval{0, 0};
    }
    return now;
}

// Runs with the mutex held again. It restarts the hold time at now and books the interval since
// began as condition wait, so time spent waiting does not count as holding.
static void vlthread_cond_resume(vlthread_cond_t *cond, vlthread_mutex_t *m, const struct timeval &began)
{
    if ((m->flags & VLTHREAD_MUTEX_TIMED) != 0) {
        const struct timeval now = vlthread_mono_now();
        m->lock_stamp = now;
        tv_add_diff(&m->cond_wait_time, now, began);
    }
    if (m->raise_mode == VLTHREAD_RAISE) pfm_tls_get()->inh_count++;
    m->owner = pthread_self();
    m->recursion_count++;
    m->lock_count++;
    VLTRACE("Got condition %u\n", (unsigned)(uintptr_t)cond);
}

// Returns with the mutex held and the count back at 1. As with any pthread condition, a wake-up
// can be spurious, so callers must test their condition in a loop.
void vlthread_cond_wait(vlthread_cond_t *cond, vlthread_mutex_t *mutex)
{
    struct timeval began = vlthread_cond_prepare(cond, mutex);
    if (!(pthread_cond_wait(cond, &mutex->lock) == 0))
        vlthread_assert_fail("pthread_cond_wait(cond, &(mutex->lock)) == 0", __LINE__);
    vlthread_cond_resume(cond, mutex, began);
}

// Returns 0 or ETIMEDOUT, with the mutex held again in both cases; any other error aborts. abstime
// is a point in time, not a duration.
int vlthread_cond_timedwait(vlthread_cond_t *cond, vlthread_mutex_t *mutex, const struct timespec *abstime)
{
    struct timeval began = vlthread_cond_prepare(cond, mutex);
    int err = pthread_cond_timedwait(cond, &mutex->lock, abstime);
    if (!(err == 0 || err == ETIMEDOUT)) vlthread_assert_fail("err == 0 || err == ETIMEDOUT", __LINE__);
    vlthread_cond_resume(cond, mutex, began);
    return err;
}

int vlthread_sleep(unsigned ms)
{
    struct timeval rem = date_tv_add_ms({0, 0}, ms);
    // select may overwrite its time-out, so each round gets a copy of rem. When it fails,
    // typically because of a signal, the elapsed time is taken off and the wait goes on: 500 ms
    // interrupted after 200 ms continues with 300 ms. Returns 0 after the full time, or -1 when an
    // interruption came with the time already used up.
    for (;;) {
        const struct timeval before = vlthread_mono_now();
        struct timeval tmo = rem;
        int r = select(0, nullptr, nullptr, nullptr, &tmo);
        if (r != -1) return r;
        rem = date_tv_sub(rem, date_tv_sub(vlthread_mono_now(), before));
        if (rem.tv_sec < 0) return -1;
    }
}

// --- Posted raises ---------------------------------------------------------------------------

void vlthread_notify_raise(int status)
{
    vlthread_locked held(&vlthread_lock);
    // Posts to all listed threads, the caller included. Nothing is interrupted: each thread learns
    // of it when it next calls vlthread_pending_raise.
    for (llist_d_t *e = llist_d_first(&vlthread_state_list); e != nullptr; e = llist_d_next(&vlthread_state_list, e))
        static_cast<vlthread_state_t *>(e->data)->raise_status = status;
}

// A given record must be the calling thread's own, because a missing entry is looked up by
// pthread_self and then cached in that record.
int vlthread_pending_raise(pfm_thread_data_t *record)
{
    pfm_thread_data_t *td = record != nullptr ? record : pfm_tls_get();
    // The usual path takes no lock. The cached pointer stays valid because the entry is freed only
    // by its own thread, in vlthread_remove_self or vlthread_thread_ending.
    if (td->state_entry != nullptr) return __atomic_load_n(&td->state_entry->raise_status, __ATOMIC_RELAXED);
    vlthread_state_t *s;
    {
        vlthread_locked held(&vlthread_lock);
        s = vlthread_find_state(pthread_self());
    }
    if (s == nullptr) s = vlthread_add_thread(pthread_self());
    td->state_entry = s;
    return __atomic_load_n(&s->raise_status, __ATOMIC_RELAXED);
}

void vlthread_reset_raise(pfm_thread_data_t *record)
{
    pfm_thread_data_t *td = record != nullptr ? record : pfm_tls_get();
    // Without a cached entry nothing is cleared: the thread has not looked for a raise yet, so a
    // posted status stays pending.
    if (td->state_entry != nullptr) __atomic_store_n(&td->state_entry->raise_status, 0, __ATOMIC_RELAXED);
}

void vlthread_dump_thread(void)
{
    VLTRACE(">>>>Start to dump thread<<<<\n");
    {
        vlthread_locked held(&vlthread_lock);
        for (llist_d_t *e = llist_d_first(&vlthread_state_list); e != nullptr; e = llist_d_next(&vlthread_state_list, e)) {
            auto *s = static_cast<vlthread_state_t *>(e->data);
            VLTRACE("thread %u, raise status %d\n", (unsigned)s->tid, s->raise_status);
        }
    }
    VLTRACE("<<<<End to dump thread>>>>\n");
}

// --- Fork ------------------------------------------------------------------------------------------

int vlthread_atfork(void (*prepare)(void), void (*parent)(void), void (*child)(void))
{
    void (*fns[3])(void) = {prepare, parent, child};
    llist_d_t *lists[3] = {&vlthread_fork_prepare_list, &vlthread_fork_parent_list, &vlthread_fork_child_list};
    vlthread_fork_handler_t *made[3] = {nullptr, nullptr, nullptr};
    // All the blocks are allocated before any is listed, so a failure returns ENOMEM with nothing
    // registered. A NULL handler is skipped and its slot stays null, which free accepts.
    for (int i = 0; i < 3; i++) {
        if (fns[i] == nullptr) continue;
        made[i] = static_cast<vlthread_fork_handler_t *>(malloc(sizeof(vlthread_fork_handler_t)));
        if (made[i] == nullptr) {
            for (int j = 0; j < i; j++) free(made[j]);
            return ENOMEM;
        }
        made[i]->handler = fns[i];
        made[i]->link = llist_d_t{nullptr, nullptr, nullptr};
    }
    vlthread_locked held(&vlthread_fork_mutex);
    for (int i = 0; i < 3; i++)
        if (made[i] != nullptr) llist_d_insert(lists[i], made[i], &made[i]->link, nullptr);
    return 0;
}

// Prepare handlers run in the opposite direction to the parent and child ones. For handlers
// registered as sets, what was prepared last is thus undone first, as nested locks require.
static void vlthread_run_handlers(llist_d_t *list, bool reverse)
{
    if (reverse) {
        for (llist_d_t *e = llist_d_last(list); e != nullptr; e = llist_d_prev(list, e))
            static_cast<vlthread_fork_handler_t *>(e->data)->handler();
    } else {
        for (llist_d_t *e = llist_d_first(list); e != nullptr; e = llist_d_next(list, e))
            static_cast<vlthread_fork_handler_t *>(e->data)->handler();
    }
}

// Modes 1, 2 and 3 run the prepare and child handlers; the parent handlers run in modes 1 and 3
// only. Mode 1 also holds the locks over the fork. With any other mode this is a plain fork.
// Returns what fork returned.
pid_t vlthread_fork(int mode)
{
    pfm_init();
    // Held across fork: the child's only thread unlocks its copy.
    vlthread_locked held(&vlthread_fork_mutex);
    const bool managed = mode == 1 || mode == 2 || mode == 3;
    if (!managed) return fork();
    vlthread_run_handlers(&vlthread_fork_prepare_list, true);
    // Once owners are being translated, the recorded id is kept, because mutexes not used since
    // the first fork still carry it and would no longer match.
    if (vlthread_mutex_update != 1) vlthread_fork_thread_id = pthread_self();
    if (mode == 1) {
        // A lock held by another thread at the fork would stay locked in the child, where that
        // thread does not exist. Holding the locks here makes the forking thread their owner, so
        // both processes can release them below.
        pfm_collect_all_locks();
        vlthread_mutex_lock(&vlthread_lock);
    }
    pid_t pid = fork();
    if (pid < 0) {
        VLTRACE("vlthread_fork() fails to create child process\n");
    } else if (pid > 0) {
        if (mode == 1 || mode == 3) vlthread_run_handlers(&vlthread_fork_parent_list, false);
    } else {
        // Needed only where the child's thread gets a new id. The new id is recorded before the
        // child handlers run, since those may unlock mutexes taken by the prepare handlers.
        if (vlthread_mutex_update == 0 && pthread_self() != vlthread_fork_thread_id) vlthread_mutex_update = 1;
        vlthread_post_fork_thread_id = pthread_self();
        // Passes the binding to the child's thread; under a changed id, leaving the critical
        // section would otherwise fail its assertion.
        if (vlthread_lib_bound_tid == vlthread_fork_thread_id) vlthread_lib_bound_tid = pthread_self();
        vlthread_run_handlers(&vlthread_fork_child_list, false);
        if (mode == 1) pfm_proc_asignals(SIG_UNBLOCK);
    }
    // Reached by the parent, by the child and after a failed fork alike. The locks go in the
    // reverse of the order they were taken.
    if (mode == 1) {
        vlthread_mutex_unlock(&vlthread_lock);
        pfm_release_all_locks();
    }
    return pid;
}

void vlthread_dump_fork_handlers(void)
{
    const char *titles[3] = {"Prepare handler:\n", "Parent handler:\n", "Child handler:\n"};
    llist_d_t *lists[3] = {&vlthread_fork_prepare_list, &vlthread_fork_parent_list, &vlthread_fork_child_list};
    // Keeps the lists from changing while they are printed; it also means that a fork handler must
    // not call this function.
    vlthread_locked held(&vlthread_fork_mutex);
    for (int i = 0; i < 3; i++) {
        VLTRACE("%s", titles[i]);
        for (llist_d_t *e = llist_d_first(lists[i]); e != nullptr; e = llist_d_next(lists[i], e))
            VLTRACE("  ->{handler: 0x%x}\n",
                    (unsigned)(uintptr_t)(void *)static_cast<vlthread_fork_handler_t *>(e->data)->handler);
    }
}
