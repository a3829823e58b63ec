// Process framework: deferred asynchronous signals, clean-up scopes, raises,
// exit handlers and assertions.
//
// Asynchronous signals are received by one signal-handler thread (sigwait);
// handlers installed with pfm_signal run there and only post: a raise to every
// thread, or an event of the loop. A thread acts on a posted raise or exit
// only at a delivery point: pfm_enable bringing its inhibit count to 0,
// pfm_test_raise, pfm_inhibit from level 0, or the wake-up of
// pfm_select_inhibited followed by pfm_enable.
//
// A raise is a C++ exception of the one type pfm_raised_t. pfm_raise throws it
// to the thread's innermost clean-up scope; with no scope it ends the process
// through pfm_exit(value). A raise must never cross C code (libtirpc
// callbacks, thread start routines, signal handlers): catch it there.
//
// A clean-up scope is written:
//
//     pfm_cleanup_rec_t rec;
//     int st = pfm_cleanup_scope(&rec, 0, [&] {
//         ... guarded work ...
//     });
//     if (st != 0) {            // a raise came back here; one extra inhibit level
//         ... release what the work held ...
//         pfm_raise(st);        // pass it on (usual), or pfm_enable() and go on
//     }
//
// pfm_cleanup_start, pfm_cleanup_rls and pfm_cleanup_reset are the building
// blocks of pfm_cleanup_scope; pfm_cleanup_guard runs more work in a scope
// that pfm_cleanup_reset opened again.
#pragma once

#include <signal.h>
#include <stdint.h>
#include <sys/select.h>
#include <sys/time.h>

#include <exception>

#include "lib/ks/mem/llist.h"
#include "lib/ks/proc/ks_fdset.h"
#include "lib/ks/proc/vlthread.h"

struct imsg_msg_table_t;
struct vlthread_state_t;

// --- Process types -------------------------------------------------------------

#define PFM_PROCESS_INVALID 0
#define PFM_PROCESS_NORMAL 1
#define PFM_PROCESS_CALL_LIBC 2
#define PFM_PROCESS_SAFE 3
#define PFM_PROCESS_THREAD_PER_SIGNAL 4

#define PFM_INVALID_CHANNEL (-1)
#define PFM_MAX_SIGNAL 48

// Raise value of the framework's quit request (SIGINT, SIGHUP, SIGTERM).
#define PFM_RAISE_QUIT 4

// --- Per-thread record -------------------------------------------------------------

struct pfm_cleanup_rec_t;

struct pfm_thread_data_t {
    vlthread_state_t *state_entry;  // cached state-list entry (pending raise)
    llist_d_t held_locks;           // ordered vlthread mutexes held
    pfm_cleanup_rec_t *cl_rec_root; // innermost clean-up record
    int inh_count;                  // inhibit count
    int inh_susp;                   // suspend-inhibit count
};

// --- Handlers ----------------------------------------------------------------------

typedef void (*pfm_signal_t)(int);

// --- Initialisation and inhibit counts -------------------------------------------

// Initialises the framework once (also done lazily by most operations): the
// thread library, the notify pipe, the signal-handler thread, the quit
// catchers for SIGINT/SIGHUP/SIGTERM (unless ignored), SIGCHLD back to
// default, the SIGTSTP catcher; binds the library to the caller.
void pfm_init(void);
// Chooses the process type (1-4) once, then pfm_init.
void pfm_proc_init(int type);
// Enters one inhibit level (a delivery point first when at level 0).
void pfm_inhibit(void);
// Leaves one level; at 0 it is a delivery point (may raise or exit).
// Fails "inh_count >=0" when unbalanced.
void pfm_enable(void);
// Leaves one level with no delivery point: for a scope left by an exception,
// where a raise thrown would end the process. What is pending is delivered
// at the thread's next delivery point. Fails "inh_count >=0" when unbalanced.
void pfm_enable_unwinding(void);
// One inhibit level held for a scope: entered by the constructor, left by
// the destructor. Leaving is a delivery point: a signal that came meanwhile
// (a SIGTERM during a store) raises there, so the destructor may throw; a
// noexcept one would end the process in terminate. Left by an exception (a
// raise passing through), the level goes with no delivery point, since a
// second exception during unwinding would end the process too. keep() hands
// the level on to code that leaves it later with pfm_enable.
class pfm_inhibited {
public:
    pfm_inhibited() : exceptions_(std::uncaught_exceptions()) { pfm_inhibit(); }
    ~pfm_inhibited() noexcept(false)
    {
        if (!held_)
            return;
        if (std::uncaught_exceptions() > exceptions_)
            pfm_enable_unwinding();
        else
            pfm_enable();
    }
    pfm_inhibited(const pfm_inhibited &) = delete;
    pfm_inhibited &operator=(const pfm_inhibited &) = delete;
    void keep() { held_ = false; }

private:
    int exceptions_;
    bool held_ = true;
};
// Runs end, the closing call of a scope guard made while `exceptions`
// exceptions were uncaught, from the guard's destructor. On a normal exit it
// runs as is; while an exception passes, with raises held and released
// without a delivery point, since a raise thrown there would end the process.
template <class F>
void pfm_end_in_destructor(int exceptions, F &&end)
{
    if (std::uncaught_exceptions() <= exceptions) {
        end();
        return;
    }
    pfm_inhibit();
    end();
    pfm_enable_unwinding();
}
void pfm_inhibit_suspend(void);
void pfm_enable_suspend(void);
int pfm_inhibit_count(void);
int pfm_inhibit_suspend_count(void);
// Delivery point when the record's (NULL: the caller's) inhibit count is 0.
void pfm_test_raise(pfm_thread_data_t *record);
// The caller's per-thread record, made zero-filled on first use.
pfm_thread_data_t *pfm_tls_get(void);
// Makes the per-thread key (run by vlthread_init).
void pfm_tls_init(void);

// --- Signals -----------------------------------------------------------------------

// Installs handler for sig (run in the signal-handler thread); returns the
// handler recorded before (at first the pre-existing disposition).
pfm_signal_t pfm_signal(int sig, pfm_signal_t handler);
// The default handler of SIGINT, SIGHUP and SIGTERM: posts raise 4.
void pfm_quit_signal_catcher(int sig);
// The default handler of SIGTSTP: stops the process unless inhibited.
void pfm_suspend_signal_catcher(int sig);
// Posts a raise value to every thread and wakes the main thread's wait.
void pfm_notify_vl_thread(int value);
// Applies SIG_BLOCK or SIG_UNBLOCK to all asynchronous signals in the caller.
int pfm_proc_asignals(int how);

// select on 16384-bit sets for a caller holding exactly one inhibit level
// ("pfm_inh_count == 1"). In the bound thread the notify pipe is watched too:
// a wake-up through it gives -1 with EINTR; the caller's pfm_enable then
// delivers what woke it.
int pfm_select_inhibited(int n, ks_fdset_t *readfds, ks_fdset_t *writefds, ks_fdset_t *exceptfds,
                         struct timeval *timeout);

struct epoll_event;
struct timespec;
// The data word under which pfm_epoll_wait_inhibited watches the notify pipe;
// never a caller's.
#define PFM_NOTIFY_EVENT UINT64_MAX
// epoll_pwait2 (timeout NULL: none) for a caller holding exactly one inhibit
// level, as pfm_select_inhibited: in the bound thread the notify pipe is
// watched too, entered in epfd by this function under PFM_NOTIFY_EVENT
// whenever *mark (0 for an instance new to it) shows that the pipe or the
// instance is new; a wake-up through it gives -1 with EINTR and the caller's
// pfm_enable delivers what woke it. The events returned never include the
// pipe's. A failure of epoll_ctl on the pipe fails an assertion.
int pfm_epoll_wait_inhibited(int epfd, unsigned *mark, struct epoll_event *events, int max,
                             const struct timespec *timeout);

// Read end of the notify pipe (made when needed).
int pfm_get_notify_channel(void);
// Drains the pipe: the last value read, -1 when empty or closed, 0 outside the bound thread.
int pfm_flush_notify_channel(void);
// Drains and closes the pipe; -1.
int pfm_close_notify_channel(void);

// The framework's four locks, in order, for vlthread_fork mode 1.
void pfm_collect_all_locks(void);
void pfm_release_all_locks(void);

extern vlthread_mutex_t pfm_crit;
extern vlthread_mutex_t pfm_exit_crit;
extern vlthread_mutex_t pfm_inh_susp_crit;
extern vlthread_mutex_t pfm_libc_handler_crit;

// --- Clean-up scopes and raises --------------------------------------------------------

#define MAGIC_SET 0xfa01beefu
#define MAGIC_TRIPPED 0x05fe4110u

// A clean-up record, owned by the code that opens the scope (a local).
// A fresh record is zero-filled, so its first start is the opening pass.
struct pfm_cleanup_rec_t {
    uint32_t magic = 0;
    pfm_cleanup_rec_t *next = nullptr; // enclosing record
    int inh = 0;                       // inhibit count outside the scope
    int inh_susp = 0;                  // suspend-inhibit count outside the scope
    vlthread_t thr_id{};               // thread that opened it
    int result = 0;                    // 0 on the opening pass, the raised value after a raise
    int inhibited = 0;                 // the scope entered an inhibit level of its own
};

// The exception that carries a raise to the innermost clean-up scope.
struct pfm_raised_t {
    int value;
};

// Opening pass (rec->result 0): opens the scope (with one inhibit level of its
// own when inhibit is non-zero) and returns 0; a raise pending at level 0 is
// raised first, to the enclosing scope. Second pass (rec->result > 0, after a
// raise came back): trips the record, leaves the thread with the scope's saved
// inhibit count plus one, and returns the value. A negative result is
// returned unchanged with nothing else done.
int pfm_cleanup_start(pfm_cleanup_rec_t *rec, int inhibit);
// Releases the innermost record on a normal way out of the scope and gives
// back the inhibit level the scope entered; 0.
int pfm_cleanup_rls(pfm_cleanup_rec_t *rec);
// Opens a tripped record again as the innermost one and takes back the extra
// inhibit level the raise gave; 0.
int pfm_cleanup_reset(pfm_cleanup_rec_t *rec);
// Raises value (0 counts as 1) to the innermost clean-up scope; with none,
// pfm_exit(value). In the signal-handler thread it posts the value to every
// thread and returns.
void pfm_raise(int value);

// Runs work in the scope rec, already opened (pfm_cleanup_start or
// pfm_cleanup_reset): 0 when work finished and rec was released, else the
// value of the raise that came back (rec tripped).
template <class F>
int pfm_cleanup_guard(pfm_cleanup_rec_t *rec, F &&work)
{
    try {
        work();
        pfm_cleanup_rls(rec);
    } catch (const pfm_raised_t &r) {
        // A raise aimed past this scope (it was released already) goes on.
        if (rec->magic != MAGIC_SET || pfm_tls_get()->cl_rec_root != rec)
            throw;
        rec->result = r.value;
        return pfm_cleanup_start(rec, 0);
    }
    return 0;
}

// Opens the scope rec (see pfm_cleanup_start) and runs work in it.
template <class F>
int pfm_cleanup_scope(pfm_cleanup_rec_t *rec, int inhibit, F &&work)
{
    rec->result = 0;
    pfm_cleanup_start(rec, inhibit);
    return pfm_cleanup_guard(rec, static_cast<F &&>(work));
}

// --- Exit --------------------------------------------------------------------------

typedef void (*pfm_exit_handler_t)(int status, void *data);
typedef void (*pfm_exit_routine_t)(int status);

// Registers an exit handler; handlers run newest first, each once.
void pfm_on_exit(pfm_exit_handler_t handler, void *data);
// Replaces the routine pfm_exit ends with (initially exit); returns the old one.
pfm_exit_routine_t pfm_set_exit(pfm_exit_routine_t routine);
// In the bound thread: runs the exit handlers newest first, tears the
// framework down and calls the exit routine. In the signal-handler thread:
// posts the status for the bound thread. In another thread: ends that thread.
void pfm_exit(int status);
// The process's atexit hook: runs the remaining exit handlers with status 0.
void pfm_atexit_handler(void);

// --- Assertions ----------------------------------------------------------------------

// Prints "PFM_ASSERT:(%s) failed: '%s':%d" as an error message and aborts;
// file and line are the caller's __FILE__ and __LINE__, as PFM_ASSERT gives them.
[[noreturn]] void pfm_assert_fail(const char *expr, const char *file, int line);
// Prints "***ABORT***  '%s':%d" as an error message and aborts.
[[noreturn]] void pfm_panic(const char *file, int line);

#define PFM_ASSERT(expr) ((expr) ? (void)0 : pfm_assert_fail(#expr, __FILE__, __LINE__))
#define PFM_PANIC() pfm_panic(__FILE__, __LINE__)

extern const imsg_msg_table_t _pfm_ks_msg_table;
