// Thread library: the base library's layer over POSIX threads. Recursive
// mutexes tied to the process framework's raise deferral, read-write locks,
// the library critical section that binds the library to its main thread,
// threads with a guaranteed stack, keys, per-thread blocks, condition waits,
// the thread state list that carries posted raises, and fork handlers.
//
// Unless said otherwise every operation returns 0 or a POSIX error number.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>

#include "lib/ks/mem/llist.h"

typedef pthread_t vlthread_t;
typedef pthread_key_t vlthread_key_t;
typedef pthread_once_t vlthread_once_t;
typedef pthread_cond_t vlthread_cond_t;

#define VLTHREAD_ONCE_INIT PTHREAD_ONCE_INIT
#define VLTHREAD_INVALID_TID ((vlthread_t)0)

// Raise modes of mutexes and read-write locks.
#define VLTHREAD_RAISE 1   // held lock counts as one inhibit level of its holder
#define VLTHREAD_NORAISE 2 // inhibit count untouched

// Mutex flag bit: keep timing statistics.
#define VLTHREAD_MUTEX_TIMED 0x1

struct vlthread_mutex_t;

// Lock-order class: its first member is called with (mutex being locked,
// a held mutex of the same class with a greater rank).
struct vlthread_order_class_t {
    void (*violation)(vlthread_mutex_t *locking, vlthread_mutex_t *held);
};

struct vlthread_mutex_t {
    pthread_mutex_t lock;
    vlthread_t owner;                    // holder, VLTHREAD_INVALID_TID when free
    llist_d_t held_link;                 // on the holder's held-lock list (order class only)
    vlthread_order_class_t *order_class; // NULL: no order check
    int16_t rank;
    int16_t flags;
    int recursion_count;
    int raise_mode;
    unsigned long lock_count;            // outermost acquisitions
    struct timeval wait_time;
    struct timeval hold_time;
    struct timeval cond_wait_time;
    struct timeval lock_stamp;
};

struct vlthread_rwlock_t {
    pthread_rwlock_t lock;
    int raise_mode;
    vlthread_t owner; // writer, VLTHREAD_INVALID_TID otherwise
};

// Static initialisers: module locks (raise) and the locks of the deferral
// machinery itself and of the RPC runtime (noraise).
#define VLTHREAD_MUTEX_INITIALIZER_MODE(mode)                                   \
    {PTHREAD_MUTEX_INITIALIZER, VLTHREAD_INVALID_TID, {nullptr, nullptr, nullptr}, \
     nullptr, 0, 0, 0, (mode), 0, {0, 0}, {0, 0}, {0, 0}, {0, 0}}
#define VLTHREAD_MUTEX_INITIALIZER VLTHREAD_MUTEX_INITIALIZER_MODE(VLTHREAD_RAISE)
#define VLTHREAD_MUTEX_INITIALIZER_NORAISE VLTHREAD_MUTEX_INITIALIZER_MODE(VLTHREAD_NORAISE)
#define VLTHREAD_RWLOCK_INITIALIZER {PTHREAD_RWLOCK_INITIALIZER, VLTHREAD_RAISE, VLTHREAD_INVALID_TID}
#define VLTHREAD_RWLOCK_INITIALIZER_NORAISE {PTHREAD_RWLOCK_INITIALIZER, VLTHREAD_NORAISE, VLTHREAD_INVALID_TID}

// One known thread: its id and the raise posted to it (0 = none).
struct vlthread_state_t {
    vlthread_t tid;
    int raise_status;
    llist_d_t link;
};

// A registered fork handler.
struct vlthread_fork_handler_t {
    void (*handler)(void);
    llist_d_t link;
};

struct pfm_thread_data_t;

// Library-wide state.
extern vlthread_mutex_t vlthread_lock;                    // state list; noraise
extern vlthread_mutex_t vlthread_critical_section_mutex;  // library critical section; noraise
extern vlthread_t vlthread_lib_bound_tid;
extern int vlthread_trace_enabled;
extern int vlthread_inited;
extern int vlthread_mutex_update;
extern vlthread_t vlthread_fork_thread_id;
extern vlthread_t vlthread_post_fork_thread_id;
extern llist_d_t vlthread_state_list;
extern const vlthread_t null_thread;

inline vlthread_t vlthread_self(void) { return pthread_self(); }
inline int vlthread_equal(vlthread_t a, vlthread_t b) { return a == b; }

// --- Mutexes ---------------------------------------------------------------

// Normal POSIX mutex, free, raise mode, no order class, times zero.
int vlthread_mutex_init(vlthread_mutex_t *mutex);
// As vlthread_mutex_init, then noraise mode.
int vlthread_mutex_init_noraise(vlthread_mutex_t *mutex);
// Raise mode with the given POSIX type, rank, flags and order class.
int vlthread_mutex_init_full(vlthread_mutex_t *mutex, int type, int rank, int flags,
                             vlthread_order_class_t *order_class);
// Switches to noraise mode; EINVAL for NULL.
int vlthread_mutex_set_noraise(vlthread_mutex_t *mutex);
int vlthread_mutex_destroy(vlthread_mutex_t *mutex);
// Blocking lock; a nested lock by the owner only counts recursion. In raise
// mode the outermost hold adds one to the holder's inhibit count.
int vlthread_mutex_lock(vlthread_mutex_t *mutex);
// Non-blocking lock: EBUSY when another thread holds it (inhibit count unchanged).
int vlthread_mutex_trylock(vlthread_mutex_t *mutex);
// 0; 1 (not an errno) when the caller is not the owner; or the POSIX error.
// The last unlock lowers the inhibit count without running a delivery point.
int vlthread_mutex_unlock(vlthread_mutex_t *mutex);
// 1 when the calling thread holds the mutex.
inline int vlthread_mutex_held(const vlthread_mutex_t *mutex)
{
    return mutex->recursion_count > 0 && vlthread_equal(mutex->owner, vlthread_self());
}

// Lock primitives of the scope guard below.
inline int vlthread_guard_lock(vlthread_mutex_t *m) { return vlthread_mutex_lock(m); }
inline int vlthread_guard_unlock(vlthread_mutex_t *m) { return vlthread_mutex_unlock(m); }
inline int vlthread_guard_lock(pthread_mutex_t *m) { return pthread_mutex_lock(m); }
inline int vlthread_guard_unlock(pthread_mutex_t *m) { return pthread_mutex_unlock(m); }

// A mutex (vlthread or plain POSIX) held for a scope: locked by the
// constructor, unlocked by the destructor on every way out, a raise included.
// Unlocking never raises (the last unlock of a raise-mode mutex lowers the
// inhibit count without a delivery point), so the destructor does not throw.
// unlock() and lock() let a scope drop the mutex around a call that must run
// without it; the destructor unlocks only what is held then.
template <class M>
class vlthread_locked {
public:
    explicit vlthread_locked(M *m) : m_(m) { (void)vlthread_guard_lock(m_); }
    ~vlthread_locked()
    {
        if (held_)
            (void)vlthread_guard_unlock(m_);
    }
    vlthread_locked(const vlthread_locked &) = delete;
    vlthread_locked &operator=(const vlthread_locked &) = delete;
    // Drops the mutex before the scope ends; the caller holds it.
    void unlock()
    {
        held_ = false;
        (void)vlthread_guard_unlock(m_);
    }
    // Takes the mutex again after unlock().
    void lock()
    {
        (void)vlthread_guard_lock(m_);
        held_ = true;
    }

private:
    M *m_;
    bool held_ = true;
};

// --- Read-write locks -------------------------------------------------------

int vlthread_rwlock_init(vlthread_rwlock_t *lock, int raise_mode);
int vlthread_rwlock_destroy(vlthread_rwlock_t *lock);
// Blocking read/write lock; the write holder only try-locks (error, no deadlock).
int vlthread_rwlock_rdlock(vlthread_rwlock_t *lock);
int vlthread_rwlock_wrlock(vlthread_rwlock_t *lock);
int vlthread_rwlock_rdlock_trylock(vlthread_rwlock_t *lock);
int vlthread_rwlock_wrlock_trylock(vlthread_rwlock_t *lock);
int vlthread_rwlock_unlock(vlthread_rwlock_t *lock);

// --- Library critical section ------------------------------------------------

// Blocks until the caller holds it (recursive) and binds the library to the caller.
void vlthread_enter_critical_section(void);
// 1 when entered, 0 when another thread holds it.
int vlthread_try_enter_critical_section(void);
// Leaves one level; aborts when the caller is not the bound thread or holds none.
void vlthread_leave_critical_section(void);
// Leaves every level the caller holds.
void vlthread_release_critical_section(void);
// The bound thread, or the null thread.
vlthread_t vlthread_bound_tid(void);
// Binds the caller when no thread is bound: 0 when the caller is bound afterwards, else 1.
int vlthread_try_attach_lib(void);
// Binds the caller unconditionally; 0.
int vlthread_force_attach_lib(void);

#define VLTHREAD_IS_MAIN_THREAD() vlthread_equal(vlthread_self(), vlthread_bound_tid())

// --- Threads -----------------------------------------------------------------

// Starts the library once (trace switch, framework key, caller in the state list).
void vlthread_init(void);
int vlthread_once(vlthread_once_t *once, void (*init)(void));
// Creates a thread with at least 1 MiB of stack and enters it in the state
// list. The thread's entry leaves the list when it ends, by vlthread_exit or
// by returning. A raise must not leave the start routine; one that does ends
// the thread.
int vlthread_create(vlthread_t *tid, pthread_attr_t *attr, void *(*start)(void *), void *arg);
// Ends the calling thread; a bound thread first releases the critical section.
[[noreturn]] void vlthread_exit(void *result);
// Threads vlthread_create started that have not ended (the process's other
// threads, where all are started here).
int vlthread_started_running(void);
int vlthread_join(vlthread_t tid, void **result);
int vlthread_kill(vlthread_t tid, int sig);
int vlthread_is_null(vlthread_t tid);
void vlthread_set_null(vlthread_t *tid);

// --- Keys and per-thread blocks ----------------------------------------------

// Starts the library if needed, sets *key to 0, then pthread_key_create.
int vlthread_key_create(vlthread_key_t *key, void (*destructor)(void *));
int vlthread_key_delete(vlthread_key_t key);
int vlthread_set_tls(vlthread_key_t key, const void *value);
void *vlthread_get_tls(vlthread_key_t key);
// A zero-filled block of size bytes in a storage area of its own whose handle
// is stored in the block's first word. Never NULL (aborts).
void *vlthread_alloc_tls(unsigned size);
// Deletes the block's storage area (and with it the block).
void vlthread_free_tls(void *block);

// --- Conditions and sleeping ---------------------------------------------------

// Waits on cond; the caller holds mutex exactly once (else abort). While it
// waits the mutex is free and, in raise mode, its inhibit level is dropped.
void vlthread_cond_wait(vlthread_cond_t *cond, vlthread_mutex_t *mutex);
// As vlthread_cond_wait until the absolute time; 0 or ETIMEDOUT.
int vlthread_cond_timedwait(vlthread_cond_t *cond, vlthread_mutex_t *mutex,
                            const struct timespec *abstime);
// Sleeps ms milliseconds, resuming after interruptions; 0, or negative when
// the time ran out during an interruption.
int vlthread_sleep(unsigned ms);

// --- Posted raises -------------------------------------------------------------

// Sets every known thread's pending raise to status.
void vlthread_notify_raise(int status);
// The calling thread's pending raise (0 none); enters the thread when unknown.
int vlthread_pending_raise(pfm_thread_data_t *record);
// Clears the calling thread's pending raise.
void vlthread_reset_raise(pfm_thread_data_t *record);
// Traces the state list.
void vlthread_dump_thread(void);

// --- Fork ----------------------------------------------------------------------

// Registers handlers (each may be NULL); 0, or ENOMEM registering none.
int vlthread_atfork(void (*prepare)(void), void (*parent)(void), void (*child)(void));
// Forks. Mode 1: handlers and the framework's locks held across the fork;
// modes 2 and 3: handlers only (2 runs no parent handler); other modes: plain
// fork. Returns fork's result.
pid_t vlthread_fork(int mode);
void vlthread_dump_fork_handlers(void);

// Trace line ">>> HH:MM:SS.mmm (vlthread): [P..][T..]" + message, when
// TRACE_VLTHREAD was "TRUE" at start.
void vlthread_trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Abort line "vlthread assertion fail: [%lu] %s at 'vlthread':%d\n", then abort.
[[noreturn]] void vlthread_assert_fail(const char *expr, int line);
#define VLTHREAD_ASSERT(expr) ((expr) ? (void)0 : vlthread_assert_fail(#expr, __LINE__))
