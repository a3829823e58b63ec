// Process framework: per-thread state, deferred signals, the signal-handler
// thread, clean-up scopes, raises, exit handlers and assertions.
#include "lib/ks/proc/pfm.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>

#include "lib/ks/msg/imsg.h"
#include "lib/ks/msg/imsg_int.h"

void vlthread_thread_ending(void);

// --- Catalogue -----------------------------------------------------------------------

static const char *const pfm_texts[] = {
    "***ABORT***  '%s':%d\n",
    "PFM_ASSERT:(%s) failed: '%s':%d\n",
};
// Runs parallel to pfm_texts: entry 0 is the abort text and entry 1 the assertion text. pfm_panic
// and pfm_assert_fail pass these positions to the print call, so a new text needs its number at
// the same place.
static const uint16_t pfm_numbers[] = {1, 2};
const imsg_msg_table_t _pfm_ks_msg_table = imsg_catalogue("ks_lib", "pfm", 19, pfm_texts, pfm_numbers);

// The text is passed apart from the condition and is what gets reported, so the two can differ in
// wording. The check does not depend on NDEBUG.
#define PFM_CHECK(cond, text) ((cond) ? (void)0 : pfm_assert_fail(text, __FILE__, __LINE__))

// --- Process-wide state -------------------------------------------------------------

vlthread_mutex_t pfm_crit = VLTHREAD_MUTEX_INITIALIZER_NORAISE;
vlthread_mutex_t pfm_exit_crit = VLTHREAD_MUTEX_INITIALIZER_NORAISE;
vlthread_mutex_t pfm_inh_susp_crit = VLTHREAD_MUTEX_INITIALIZER_NORAISE;
// Guards libc_deferred_signals and libc_deferred_sigtype, which the signal-handler thread fills
// and the exiting thread may empty.
vlthread_mutex_t pfm_libc_handler_crit = VLTHREAD_MUTEX_INITIALIZER_NORAISE;

static std::atomic<int> pfm_inited{0};
static int pfm_proc_type = PFM_PROCESS_INVALID;
static int pfm_call_libc = 0;
static std::atomic<vlthread_t> pfm_signal_handler_tid{VLTHREAD_INVALID_TID};
// -1 means that no exit is posted; another value is the posted status, which threads pick up at
// their next delivery point.
static std::atomic<int> pfm_exiting{-1};
static pthread_cond_t pfm_exiting_cond = PTHREAD_COND_INITIALIZER;
// Inhibit and suspend-inhibit levels of all threads. Kept atomic so the
// common inhibit/enable pair takes no lock; pfm_inh_susp_crit orders the
// held-back stop against it.
static std::atomic<int> pfm_global_inh_susp{0};
// Holds SIGTSTP while a stop waits for the inhibit levels to drain, otherwise 0. The inhibited
// waits also read it, to return early instead of sleeping on a held-back stop.
static std::atomic<int> last_inh_signal{0};
static pthread_cond_t pfm_susp_cond = PTHREAD_COND_INITIALIZER;
static pfm_signal_t handler_sigvec[PFM_MAX_SIGNAL];
// Dispositions found at initialisation, indexed by signal number minus one like handler_sigvec.
// They are kept apart so that they can still be run, or put back at exit, after pfm_signal has
// replaced them.
static pfm_signal_t pre_handler_sigvec[PFM_MAX_SIGNAL];
static sigset_t libc_deferred_signals;
// 0 means nothing is held back, 1 that the held-back pre-handlers run once the current handler
// returns, and 2 that SIGINT, SIGQUIT or SIGTERM is among them, so all wait for the exit.
static int libc_deferred_sigtype = 0;
static sigset_t all_async_signals;
static int pfm_notify_pipe[2] = {PFM_INVALID_CHANNEL, PFM_INVALID_CHANNEL};
// Carries one fact across a fork: whether the forking thread had clean-up scopes of its own, whose
// thread ids the child must rewrite.
static int pfm_cleanup_thread = 0;
// Not reset by pfm_exit, because atexit and fork registrations outlast a shutdown and would
// otherwise be made twice on the next initialisation.
static bool pfm_hooks_registered = false;

struct on_exit_entry {
    pfm_exit_handler_t handler;
    void *data;
    on_exit_entry *next;
};
static on_exit_entry *on_exit_list = nullptr;
static pfm_exit_routine_t saved_exit_routine = exit;

static vlthread_key_t pfm_tls_key;
// Shortcut past pthread_getspecific. The key's value owns the record and frees it, so the cache
// must be cleared whenever the record goes.
static thread_local pfm_thread_data_t *pfm_tls_cache = nullptr;

static void pfm_signal_handler(int sig);
static void pfm_delivery_point(pfm_thread_data_t *td);

// --- Per-thread record ---------------------------------------------------------------

static void pfm_tls_free(void *p)
{
    // Runs while the cache still points at the record, so a pfm_tls_get made from inside it finds
    // this record instead of allocating another.
    vlthread_thread_ending();
    pfm_tls_cache = nullptr;
    // A value left in the key would make the thread library run this destructor again on freed
    // memory.
    pthread_setspecific(pfm_tls_key, nullptr);
    free(p);
}

void pfm_tls_init(void)
{
    (void)vlthread_key_create(&pfm_tls_key, pfm_tls_free);
}

pfm_thread_data_t *pfm_tls_get(void)
{
    pfm_thread_data_t *td = pfm_tls_cache;
    if (__builtin_expect(td != nullptr, 1)) return td;
    vlthread_init();
    td = static_cast<pfm_thread_data_t *>(pthread_getspecific(pfm_tls_key));
    if (td == nullptr) {
        // Zeroed memory is the valid starting state: no inhibit levels and an empty clean-up
        // chain.
        td = static_cast<pfm_thread_data_t *>(calloc(1, sizeof(pfm_thread_data_t)));
        if (td == nullptr || pthread_setspecific(pfm_tls_key, td) != 0) {
            char buf[2048];
            // The last value printed is 0 when calloc failed and the low bits of the record's
            // address when the key refused it.
            snprintf(buf, sizeof buf, " (pfm): [P%u][T%lu]Unable to set PFM TLS %x\n", (unsigned)getpid(),
                     (unsigned long)pthread_self(), (unsigned)(uintptr_t)td);
            ssize_t w = write(2, buf, strlen(buf));
            (void)w;
            abort();
        }
    }
    pfm_tls_cache = td;
    return td;
}

static inline bool pfm_is_bound(void)
{
    return vlthread_equal(vlthread_bound_tid(), vlthread_self());
}

// The signal-handler thread, and in type 4 every thread but the bound one,
// neither inhibits nor takes raises: it posts them.
static inline bool pfm_exempt(void)
{
    if (vlthread_equal(pfm_signal_handler_tid.load(std::memory_order_relaxed), vlthread_self())) return true;
    return pfm_proc_type == PFM_PROCESS_THREAD_PER_SIGNAL && !pfm_is_bound();
}

static inline void pfm_lazy_init(void)
{
    if (__builtin_expect(!pfm_inited.load(std::memory_order_acquire), 0)) pfm_init();
}

// --- Notify pipe --------------------------------------------------------------------------

static void pfm_write_notify(int value)
{
    // Read without pfm_crit, so a thread can post at any time; the acquire load pairs with the
    // release stores that publish and withdraw the write end. The write does not block: when the
    // pipe is full the value is dropped, but the unread data already there still wakes the reader.
    int fd = __atomic_load_n(&pfm_notify_pipe[1], __ATOMIC_ACQUIRE);
    if (fd != PFM_INVALID_CHANNEL) {
        ssize_t w = write(fd, &value, sizeof value);
        (void)w;
    }
}

// Bumped whenever the notify pipe is made anew, so that a wait on an epoll
// instance (pfm_epoll_wait_inhibited) knows to watch the new one: the old
// pipe's watch went with its close, even when the new pipe has its number.
static std::atomic<unsigned> pfm_notify_gen{0};

static int pfm_setup_pipe(int fds[2])
{
    // Non-blocking mode lets pfm_drain_pipe read until the pipe is empty without hanging, and
    // keeps writers from stalling on a full pipe.
    const int r = pipe2(fds, O_CLOEXEC | O_NONBLOCK);
    if (r == 0) pfm_notify_gen.fetch_add(1);
    return r;
}

// Returns the read end, making a new pipe if the old one was closed. Both ends must be open or
// both absent; a half-open pair fails the check.
int pfm_get_notify_channel(void)
{
    pfm_lazy_init();
    vlthread_locked held(&pfm_crit);
    if (pfm_notify_pipe[0] != PFM_INVALID_CHANNEL && pfm_notify_pipe[1] != PFM_INVALID_CHANNEL)
        return pfm_notify_pipe[0];
    PFM_CHECK(pfm_notify_pipe[0] == PFM_INVALID_CHANNEL && pfm_notify_pipe[1] == PFM_INVALID_CHANNEL,
              "fds[0] == PFM_INVALID_CHANNEL && fds[1] == PFM_INVALID_CHANNEL");
    int fds[2];
    PFM_CHECK(pfm_setup_pipe(fds) == 0, "pfm_setup_pipe(pfm_notify_pipe, FALSE, FALSE) == 0");
    pfm_notify_pipe[0] = fds[0];
    __atomic_store_n(&pfm_notify_pipe[1], fds[1], __ATOMIC_RELEASE);
    return fds[0];
}

// Empties the pipe and returns the last positive value, or -1 if there was none. With 3 and then 5
// queued it returns 5. A value of zero or less ends the loop early and leaves what follows it
// unread.
static int pfm_drain_pipe(void)
{
    if (pfm_notify_pipe[0] == PFM_INVALID_CHANNEL) return -1;
    int last = -1, v;
    while (read(pfm_notify_pipe[0], &v, sizeof v) == (ssize_t)sizeof v) {
        if (v <= 0) break;
        last = v;
    }
    return last;
}

int pfm_flush_notify_channel(void)
{
    if (!pfm_is_bound()) return 0;
    return pfm_drain_pipe();
}

int pfm_close_notify_channel(void)
{
    if (pfm_is_bound()) (void)pfm_drain_pipe();
    if (pfm_notify_pipe[0] == PFM_INVALID_CHANNEL && pfm_notify_pipe[1] == PFM_INVALID_CHANNEL) return -1;
    PFM_CHECK(pfm_notify_pipe[0] != PFM_INVALID_CHANNEL && pfm_notify_pipe[1] != PFM_INVALID_CHANNEL,
              "fds[0] != PFM_INVALID_CHANNEL && fds[1] != PFM_INVALID_CHANNEL");
    int w = pfm_notify_pipe[1];
    // The write end is withdrawn before it is closed, so a later pfm_write_notify sees no channel
    // and skips its write.
    __atomic_store_n(&pfm_notify_pipe[1], PFM_INVALID_CHANNEL, __ATOMIC_RELEASE);
    close(w);
    close(pfm_notify_pipe[0]);
    pfm_notify_pipe[0] = PFM_INVALID_CHANNEL;
    return -1;
}

// --- Inhibit counts and the delivery point ----------------------------------------------------

static void pfm_delivery_point(pfm_thread_data_t *td)
{
    // A posted exit goes ahead of a pending raise. Either can leave by ending the thread or by
    // throwing, so callers must have their counts consistent before they come here.
    int ex = pfm_exiting.load(std::memory_order_acquire);
    if (ex != -1) pfm_exit(ex);
    int r = vlthread_pending_raise(td);
    if (r != 0) {
        (void)pfm_flush_notify_channel();
        pfm_raise(r);
    }
}

void pfm_inhibit(void)
{
    if (pfm_exempt()) return;
    pfm_lazy_init();
    pfm_thread_data_t *td = pfm_tls_get();
    // Delivery happens before the count goes up. A raise thrown here therefore leaves no level
    // behind, and one that arrives later waits until the level is left.
    if (td->inh_count == 0) pfm_delivery_point(td);
    td->inh_count++;
    pfm_global_inh_susp.fetch_add(1);
}

// A stop held back while some thread was inhibited goes through when the last
// level is left; fully enabled threads wait once for it.
static void pfm_held_stop(pfm_thread_data_t *td)
{
    // Unlocked test for the usual case of no held-back stop; the condition is tested again under
    // the lock below.
    if (last_inh_signal.load() == 0) return;
    vlthread_locked held(&pfm_inh_susp_crit);
    if (last_inh_signal.load() == SIGTSTP && pfm_global_inh_susp.load() == 0) {
        // Cleared before the lock is dropped, so that only one thread runs the handler for this
        // stop.
        last_inh_signal.store(0);
        pfm_signal_t h = handler_sigvec[SIGTSTP - 1];
        held.unlock();
        if (h != SIG_DFL && h != SIG_IGN) h(SIGTSTP);
        held.lock();
        pthread_cond_broadcast(&pfm_susp_cond);
    }
    // Only a thread with no levels of its own may wait, since one that slept while holding a level
    // would keep the total from reaching zero. Example: A and B each hold one level when a stop
    // arrives. A leaves, the total is 1 and A waits; B leaves, the total is 0, and B runs the
    // handler and wakes A.
    if (last_inh_signal.load() != 0 && td->inh_count == 0 && td->inh_susp == 0)
        vlthread_cond_wait(&pfm_susp_cond, &pfm_inh_susp_crit);
}

// Leaves one inhibit level of td, letting a held-back stop through; no
// delivery point. Fails "inh_count >=0" when unbalanced.
static void pfm_leave_level(pfm_thread_data_t *td)
{
    td->inh_count--;
    if (td->inh_count < 0) {
        td->inh_count = 0;
        pfm_assert_fail("inh_count >=0", __FILE__, __LINE__);
    }
    pfm_global_inh_susp.fetch_sub(1);
    pfm_held_stop(td);
}

// The delivery point comes after the level is given back, so a raise that arrived while inhibited
// is thrown from this call when the outermost level is left.
void pfm_enable(void)
{
    if (pfm_exempt()) return;
    pfm_thread_data_t *td = pfm_tls_get();
    pfm_leave_level(td);
    if (td->inh_count == 0) pfm_delivery_point(td);
}

// Leaves out the delivery point because that may throw pfm_raised_t, and a second exception
// escaping a destructor during unwinding ends the program through std::terminate.
void pfm_enable_unwinding(void)
{
    if (pfm_exempt()) return;
    pfm_leave_level(pfm_tls_get());
}

// Holds back stops but not raises: delivery points look at inh_count alone, while
// pfm_global_inh_susp counts both kinds of level.
void pfm_inhibit_suspend(void)
{
    if (pfm_exempt()) return;
    pfm_lazy_init();
    pfm_thread_data_t *td = pfm_tls_get();
    if (td->inh_count == 0) pfm_delivery_point(td);
    td->inh_susp++;
    pfm_global_inh_susp.fetch_add(1);
}

void pfm_enable_suspend(void)
{
    if (pfm_exempt()) return;
    pfm_thread_data_t *td = pfm_tls_get();
    td->inh_susp--;
    pfm_global_inh_susp.fetch_sub(1);
    pfm_held_stop(td);
    if (td->inh_count == 0) pfm_delivery_point(td);
}

// Gives a thread that only asks for its count a chance to take a pending raise. An exempt thread
// cannot take one itself, so its raise is passed on through pfm_notify_vl_thread.
static void pfm_count_delivery(pfm_thread_data_t *td)
{
    if (td->inh_count != 0) return;
    if (pfm_exempt()) {
        int r = vlthread_pending_raise(td);
        if (r != 0) pfm_notify_vl_thread(r);
        return;
    }
    pfm_delivery_point(td);
}

int pfm_inhibit_count(void)
{
    pfm_thread_data_t *td = pfm_tls_get();
    // Read before the delivery, which may run code or throw; the caller gets the count as it was
    // on entry.
    int n = td->inh_count;
    pfm_count_delivery(td);
    return n;
}

int pfm_inhibit_suspend_count(void)
{
    pfm_thread_data_t *td = pfm_tls_get();
    int n = td->inh_susp;
    pfm_count_delivery(td);
    return n;
}

// A caller that already holds its record can pass it to save the lookup; null means look it up. It
// must be the calling thread's own record, since the raise is delivered on this thread.
void pfm_test_raise(pfm_thread_data_t *record)
{
    if (pfm_exempt()) return;
    pfm_thread_data_t *td = record != nullptr ? record : pfm_tls_get();
    pfm_lazy_init();
    if (td->inh_count == 0) pfm_delivery_point(td);
}

// --- Signals ------------------------------------------------------------------------------------

static bool pfm_is_safemode_signal(int sig)
{
    return sig == SIGPIPE || sig == SIGALRM || sig == SIGUSR1 || sig == SIGUSR2 || sig == SIGTTOU;
}

static bool pfm_in_safe_mode(void) { return pfm_proc_type == PFM_PROCESS_SAFE; }

// Gives the system the disposition for handler, as pfm_signal does.
static void pfm_install(int sig, pfm_signal_t handler)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    // Default, ignore and the handler found at start-up go to the system as they are. Any other
    // handler is represented by pfm_signal_handler, which passes the signal to the signal-handler
    // thread, where the real handler is looked up in handler_sigvec.
    if (handler == SIG_DFL || handler == SIG_IGN || handler == pre_handler_sigvec[sig - 1])
        sa.sa_handler = handler;
    else
        sa.sa_handler = pfm_signal_handler;
    sa.sa_mask = all_async_signals;
    sa.sa_flags = 0;
    (void)sigaction(sig, &sa, nullptr);
}

// Returns the handler recorded before, which may differ from what the system has installed. A
// signal number outside 1 to PFM_MAX_SIGNAL gives SIG_ERR, though in safe mode the check before it
// already fails for such a number.
pfm_signal_t pfm_signal(int sig, pfm_signal_t handler)
{
    PFM_CHECK(!pfm_in_safe_mode() || pfm_is_safemode_signal(sig), "!pfm_in_safe_mode() || pfm_is_safemode_signal(sig)");
    pfm_lazy_init();
    if (sig < 1 || sig > PFM_MAX_SIGNAL) return SIG_ERR;
    pfm_signal_t prev;
    {
        // Table and system disposition change under one lock, so two callers cannot leave them
        // disagreeing.
        vlthread_locked held(&pfm_crit);
        prev = handler_sigvec[sig - 1];
        pfm_install(sig, handler);
        handler_sigvec[sig - 1] = handler;
    }
    // Signals stay blocked in the program's threads: the signal-handler thread
    // takes them with sigwait.
    return prev;
}

// Runs disposition disp of sig in the calling thread: installs it, lets the
// signal through, raises it, blocks it again and puts the recorded handler back.
static void pfm_run_disposition(int sig, pfm_signal_t disp)
{
    struct sigaction sa, old;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = disp;
    sa.sa_mask = all_async_signals;
    (void)sigaction(sig, &sa, &old);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    // The signal is unblocked in this thread, so it is delivered before raise returns. With a
    // default action that terminates, the process ends here; with one that stops, execution
    // resumes here after SIGCONT.
    raise(sig);
    pthread_sigmask(SIG_BLOCK, &one, nullptr);
    vlthread_locked held(&pfm_crit);
    // Takes the handler from the table rather than a saved copy, so a pfm_signal call made while
    // the disposition ran is not undone.
    pfm_install(sig, handler_sigvec[sig - 1]);
}

static void pfm_call_pre_sighandler(int sig)
{
    pfm_run_disposition(sig, pre_handler_sigvec[sig - 1]);
}

void pfm_suspend_signal_catcher(int sig)
{
    pfm_call_pre_sighandler(sig);
}

void pfm_quit_signal_catcher(int sig)
{
    if (pfm_inited.load()) pfm_notify_vl_thread(PFM_RAISE_QUIT);
}

void pfm_notify_vl_thread(int value)
{
    // The raise is posted before the pipe is written, so a thread woken by the pipe finds the
    // raise already pending.
    vlthread_notify_raise(value);
    pfm_write_notify(value);
}

// The system-level catcher: only reached by a thread that does not block the
// signal; it hands the signal on to the signal-handler thread.
static void pfm_signal_handler(int sig)
{
    // A handler can interrupt code between a failed call and its look at errno, and pthread_kill
    // must not disturb that value.
    int saved = errno;
    vlthread_t t = pfm_signal_handler_tid.load();
    if (t != VLTHREAD_INVALID_TID && !pthread_equal(t, pthread_self())) pthread_kill(t, sig);
    errno = saved;
}

static bool pfm_default_ignores(int sig)
{
    return sig == SIGCHLD || sig == SIGCONT || sig == SIGURG || sig == SIGWINCH;
}

// Runs the pre-handlers held back (type 2).
static void pfm_run_deferred_pre_handlers(void)
{
    vlthread_locked held(&pfm_libc_handler_crit);
    // Type 1 signals run now; type 2 signals wait until an exit has been posted, which is when
    // pfm_exit calls this again.
    if (pfm_exiting.load() != -1 || libc_deferred_sigtype == 1) {
        libc_deferred_sigtype = 0;
        for (int s = 1; s <= PFM_MAX_SIGNAL; s++) {
            if (sigismember(&libc_deferred_signals, s) == 1) {
                // The signal is taken out of the set before the lock is dropped, so it runs once,
                // and one arriving meanwhile can be recorded anew.
                sigdelset(&libc_deferred_signals, s);
                held.unlock();
                pfm_call_pre_sighandler(s);
                held.lock();
            }
        }
    }
}

// Handles one signal in the signal-handler thread.
static void pfm_signal_handler_int(int sig)
{
    if (sig < 1 || sig > PFM_MAX_SIGNAL) return;
    // With no bound thread there is nobody to post a raise to, so the disposition found at
    // start-up is run instead.
    if (vlthread_bound_tid() == VLTHREAD_INVALID_TID) {
        pfm_call_pre_sighandler(sig);
        return;
    }
    pfm_signal_t h = handler_sigvec[sig - 1];
    if (h == SIG_IGN) return;
    if (h == SIG_DFL) {
        if (!pfm_default_ignores(sig)) pfm_run_disposition(sig, SIG_DFL);
        return;
    }
    if (pfm_call_libc && !pfm_in_safe_mode()) {
        vlthread_locked held(&pfm_libc_handler_crit);
        if (sigismember(&libc_deferred_signals, sig) != 1) {
            if (sig == SIGINT || sig == SIGQUIT || sig == SIGTERM) {
                // Type 2 wins over type 1. If a signal with its own pre-handler is already held
                // and SIGINT follows, both wait for the exit; once type 2 is set, further ordinary
                // signals are not added.
                libc_deferred_sigtype = 2;
                sigaddset(&libc_deferred_signals, sig);
            } else if (pre_handler_sigvec[sig - 1] != SIG_DFL && pre_handler_sigvec[sig - 1] != SIG_IGN &&
                       libc_deferred_sigtype != 2) {
                libc_deferred_sigtype = 1;
                sigaddset(&libc_deferred_signals, sig);
            }
        }
    }
    if (sig == SIGTSTP) {
        vlthread_locked held(&pfm_inh_susp_crit);
        if (last_inh_signal.load() == sig) {
            char buf[128];
            snprintf(buf, sizeof buf, "pfm_signal_handler: got signal %d, inhibited\n", sig);
            ssize_t w = write(2, buf, strlen(buf));
            (void)w;
        }
        // The stop is recorded before the total is read, while a thread leaving a level lowers the
        // total before it reads this value. Whichever comes second sees the other's change, so the
        // stop cannot be missed by both.
        last_inh_signal.store(sig);
        if (pfm_global_inh_susp.load() == 0) {
            last_inh_signal.store(0);
            held.unlock();
            h(sig);
            held.lock();
            pthread_cond_broadcast(&pfm_susp_cond);
            return;
        }
    } else {
        try {
            h(sig);
        } catch (const pfm_raised_t &) {
            // Handlers post; a raise never leaves this thread.
        }
        if (pfm_call_libc && !pfm_in_safe_mode()) pfm_run_deferred_pre_handlers();
    }
    // This writes only to the pipe and posts no raise. It breaks the bound thread out of an
    // inhibited wait, so that it can leave its level and let a held stop or pending raise through.
    pfm_write_notify(PFM_RAISE_QUIT);
}

static void *pfm_signal_handler_thread(void *)
{
    sigset_t set = all_async_signals;
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        // Tested after each signal, so an exit that has been posted still needs one signal to wake
        // the thread; pfm_exit sends SIGCONT for this.
        if (pfm_exiting.load() != -1) break;
        pfm_signal_handler_int(sig);
    }
    return reinterpret_cast<void *>((intptr_t)pfm_exiting.load());
}

// The caller must already have the asynchronous signals blocked: the new thread inherits the mask,
// and sigwait needs its signals blocked to collect them.
static void pfm_start_signal_thread(void)
{
    vlthread_t t;
    if (vlthread_create(&t, nullptr, pfm_signal_handler_thread, nullptr) != 0) abort();
    pfm_signal_handler_tid.store(t);
}

int pfm_proc_asignals(int how)
{
    PFM_CHECK((how == SIG_BLOCK) || (how == SIG_UNBLOCK), "(how == SIG_BLOCK) || (how == SIG_UNBLOCK)");
    return pthread_sigmask(how, &all_async_signals, nullptr);
}

int pfm_select_inhibited(int n, ks_fdset_t *readfds, ks_fdset_t *writefds, ks_fdset_t *exceptfds,
                         struct timeval *timeout)
{
    // Exactly one level is required, so that when the wait ends with EINTR a single pfm_enable
    // reaches the delivery point.
    PFM_CHECK(pfm_tls_get()->inh_count == 1, "pfm_inh_count == 1");
    if (!pfm_is_bound())
        return select(n, readfds ? ks_fdset_sel(readfds) : nullptr, writefds ? ks_fdset_sel(writefds) : nullptr,
                      exceptfds ? ks_fdset_sel(exceptfds) : nullptr, timeout);
    // The bound thread's own level may be what holds the stop back, so the wait is refused at once
    // and the caller can leave it.
    if (last_inh_signal.load() != 0) {
        (void)pfm_drain_pipe();
        errno = EINTR;
        return -1;
    }
    int nfd = pfm_get_notify_channel();
    ks_fdset_t local;
    ks_fdset_t *rd = readfds;
    if (rd == nullptr) {
        ks_fdset_zero(&local);
        rd = &local;
    }
    ks_fdset_set(nfd, rd);
    // select needs the highest descriptor plus one. With n 4 and the notify descriptor 7, n
    // becomes 8.
    if (n < nfd + 1) n = nfd + 1;
    errno = 0;
    int r = select(n, ks_fdset_sel(rd), writefds ? ks_fdset_sel(writefds) : nullptr,
                   exceptfds ? ks_fdset_sel(exceptfds) : nullptr, timeout);
    // A wake on the notify pipe counts as an interruption even when other descriptors are ready;
    // the caller must not use the sets after EINTR.
    if (r > 0 && ks_fdset_isset(nfd, rd)) {
        (void)pfm_drain_pipe();
        ks_fdset_clr(nfd, rd);
        errno = EINTR;
        return -1;
    }
    if (r >= 0) ks_fdset_clr(nfd, rd);
    return r;
}

// epoll_pwait2 with a timespec, falling back to epoll_wait (whole
// milliseconds, rounded up so that a wait never ends before its time) where
// the kernel lacks it.
static int pfm_epoll_wait(int epfd, struct epoll_event *events, int max, const struct timespec *timeout)
{
    static std::atomic<bool> no_pwait2{false};
    if (!no_pwait2.load(std::memory_order_relaxed)) {
        const int r = epoll_pwait2(epfd, events, max, timeout, nullptr);
        if (r >= 0 || errno != ENOSYS) return r;
        no_pwait2.store(true, std::memory_order_relaxed);
    }
    int ms = -1;
    if (timeout != nullptr) {
        // Rounds the nanoseconds up: 1 s and 1 ns gives 1000 + 1 = 1001 ms. Large waits are capped
        // at INT32_MAX, and a null timeout stays -1, which waits without limit.
        const long long total = (long long)timeout->tv_sec * 1000 + (timeout->tv_nsec + 999999) / 1000000;
        ms = total > INT32_MAX ? INT32_MAX : (int)total;
    }
    return epoll_wait(epfd, events, max, ms);
}

int pfm_epoll_wait_inhibited(int epfd, unsigned *mark, struct epoll_event *events, int max,
                             const struct timespec *timeout)
{
    PFM_CHECK(pfm_tls_get()->inh_count == 1, "pfm_inh_count == 1");
    if (!pfm_is_bound()) return pfm_epoll_wait(epfd, events, max, timeout);
    if (last_inh_signal.load() != 0) {
        (void)pfm_drain_pipe();
        errno = EINTR;
        return -1;
    }
    const int nfd = pfm_get_notify_channel();
    // Read after pfm_get_notify_channel, since that call may make a new pipe and raise the
    // generation.
    const unsigned gen = pfm_notify_gen.load();
    // The caller keeps one mark for each epoll instance. Generations start at 1 with the first
    // pipe, so a mark of 0 makes the first wait add the watch.
    if (*mark != gen) {
        struct epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.u64 = PFM_NOTIFY_EVENT;
        if (epoll_ctl(epfd, EPOLL_CTL_ADD, nfd, &ev) != 0) {
            PFM_CHECK(errno == EEXIST, "epoll_ctl(EPOLL_CTL_ADD, notify) == 0");
            PFM_CHECK(epoll_ctl(epfd, EPOLL_CTL_MOD, nfd, &ev) == 0, "epoll_ctl(EPOLL_CTL_MOD, notify) == 0");
        }
        *mark = gen;
    }
    errno = 0;
    int r = pfm_epoll_wait(epfd, events, max, timeout);
    if (r <= 0) return r;
    // The notify pipe's event is taken out; when it was there, the wait ends
    // as an interruption (the other events come again at the next wait).
    int kept = 0;
    bool woken = false;
    for (int i = 0; i < r; i++) {
        // The watch is recognised by its data value alone, so callers must not use
        // PFM_NOTIFY_EVENT for their own descriptors.
        if (events[i].data.u64 == PFM_NOTIFY_EVENT)
            woken = true;
        else
            events[kept++] = events[i];
    }
    if (woken) {
        (void)pfm_drain_pipe();
        errno = EINTR;
        return -1;
    }
    return kept;
}

// --- Fork hooks and locks ----------------------------------------------------------------------------

static void pfm_thread_fork_prepare(void)
{
    pfm_thread_data_t *td = pfm_tls_get();
    pfm_cleanup_thread = (td->cl_rec_root != nullptr && vlthread_equal(td->cl_rec_root->thr_id, vlthread_self())) ? 1 : 0;
}

static void pfm_thread_fork_child(void)
{
    if (pfm_proc_type == PFM_PROCESS_NORMAL) pfm_proc_asignals(SIG_BLOCK);
    if (pfm_notify_pipe[0] != PFM_INVALID_CHANNEL) {
        (void)pfm_drain_pipe();
        close(pfm_notify_pipe[0]);
        close(pfm_notify_pipe[1]);
    }
    int fds[2];
    // The child needs its own pipe; on a shared one, parent and child would take each other's
    // wake-ups.
    PFM_CHECK(pfm_setup_pipe(fds) == 0, "pfm_setup_pipe(pfm_notify_pipe, FALSE, FALSE) == 0");
    pfm_notify_pipe[0] = fds[0];
    pfm_notify_pipe[1] = fds[1];
    // Threads that were waiting on these conditions do not exist in the child, so their waiter
    // state is discarded.
    pthread_cond_init(&pfm_exiting_cond, nullptr);
    pthread_cond_init(&pfm_susp_cond, nullptr);
    pfm_signal_handler_tid.store(VLTHREAD_INVALID_TID);
    // Only the forking thread survives a fork, so the signal-handler thread has to be started
    // again.
    pfm_start_signal_thread();
    if (pfm_cleanup_thread) {
        pfm_cleanup_thread = 0;
        pfm_thread_data_t *td = pfm_tls_get();
        PFM_CHECK(td->cl_rec_root != nullptr, "cl_rec_root != NULL");
        // The checks in pfm_cleanup_start and pfm_raise compare these ids with the running thread,
        // so the whole chain is given the child's id.
        for (pfm_cleanup_rec_t *r = td->cl_rec_root; r != nullptr; r = r->next) r->thr_id = vlthread_self();
    }
}

void pfm_collect_all_locks(void)
{
    // Code that nests these locks must take them in this same order, or it could deadlock against
    // this function. pfm_release_all_locks undoes them in reverse.
    vlthread_mutex_lock(&pfm_crit);
    vlthread_mutex_lock(&pfm_exit_crit);
    vlthread_mutex_lock(&pfm_inh_susp_crit);
    vlthread_mutex_lock(&pfm_libc_handler_crit);
}

void pfm_release_all_locks(void)
{
    vlthread_mutex_unlock(&pfm_libc_handler_crit);
    vlthread_mutex_unlock(&pfm_inh_susp_crit);
    vlthread_mutex_unlock(&pfm_exit_crit);
    vlthread_mutex_unlock(&pfm_crit);
}

// --- Initialisation ---------------------------------------------------------------------------------

void pfm_proc_init(int type)
{
    PFM_CHECK(type != PFM_PROCESS_INVALID, "proc_type != PFM_PROCESS_INVALID");
    // The first type chosen stays: later calls with another type change nothing until pfm_exit
    // resets it. Safe mode must come before any initialisation, which would already have installed
    // handlers.
    if (pfm_proc_type == PFM_PROCESS_INVALID) {
        if (type == PFM_PROCESS_SAFE) PFM_CHECK(pfm_inited.load() == 0, "pfm_inited == 0");
        pfm_proc_type = type;
        if (type == PFM_PROCESS_CALL_LIBC) pfm_call_libc = 1;
    }
    pfm_init();
}

void pfm_init(void)
{
    if (pfm_inited.load(std::memory_order_acquire)) return;
    vlthread_init();
    vlthread_locked held(&pfm_crit);
    // Another thread may have finished the work between the unlocked test and getting the lock.
    if (pfm_inited.load()) return;
    pfm_exiting.store(-1);
    sigfillset(&all_async_signals);
    // Fault signals must reach the thread that caused them, and SIGKILL and SIGSTOP cannot be
    // blocked.
    for (int s : {SIGFPE, SIGILL, SIGSEGV, SIGBUS, SIGTRAP, SIGKILL, SIGSTOP}) sigdelset(&all_async_signals, s);
    // Every thread of the program keeps the asynchronous signals blocked; the
    // signal-handler thread receives them with sigwait. Threads made from here
    // on inherit the mask.
    pfm_proc_asignals(SIG_BLOCK);
    pfm_notify_pipe[0] = pfm_notify_pipe[1] = PFM_INVALID_CHANNEL;
    {
        int fds[2];
        PFM_CHECK(pfm_setup_pipe(fds) == 0, "pfm_setup_pipe(pfm_notify_pipe, FALSE, FALSE) == 0");
        pfm_notify_pipe[0] = fds[0];
        __atomic_store_n(&pfm_notify_pipe[1], fds[1], __ATOMIC_RELEASE);
    }
    for (int s = 1; s <= PFM_MAX_SIGNAL; s++) {
        struct sigaction old;
        pfm_signal_t h = SIG_DFL;
        // An SA_SIGINFO handler takes different arguments and cannot be kept as a pfm_signal_t, so
        // it is recorded as SIG_DFL. The framework's own catcher is left out as well, or it would
        // become its own pre-handler.
        if (sigaction(s, nullptr, &old) == 0 && (old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler != pfm_signal_handler)
            h = old.sa_handler;
        pre_handler_sigvec[s - 1] = h;
        handler_sigvec[s - 1] = h;
    }
    sigemptyset(&libc_deferred_signals);
    libc_deferred_sigtype = 0;
    // Each initialisation puts exit back, so pfm_set_exit takes lasting effect only when called
    // after it.
    saved_exit_routine = exit;
    // Set before the calls below, because pfm_signal and pfm_proc_init come back to pfm_init and
    // must find it done. pfm_crit is still held while pfm_signal locks it, so it has to let its
    // owner in again.
    pfm_inited.store(1, std::memory_order_release);
    pfm_start_signal_thread();
    if (pfm_proc_type != PFM_PROCESS_SAFE) {
        for (int s : {SIGINT, SIGHUP, SIGTERM}) {
            struct sigaction old;
            // A signal the program was started with as ignored stays ignored, as under nohup.
            if (sigaction(s, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) pfm_signal(s, pfm_quit_signal_catcher);
        }
        struct sigaction chld;
        if (sigaction(SIGCHLD, nullptr, &chld) == 0) {
            // An inherited SIG_IGN would make the system discard child statuses, so that waiting
            // for a child fails.
            chld.sa_handler = SIG_DFL;
            chld.sa_flags = 0;
            sigaction(SIGCHLD, &chld, nullptr);
            handler_sigvec[SIGCHLD - 1] = SIG_DFL;
        }
        pfm_signal(SIGTSTP, pfm_suspend_signal_catcher);
        if (!pfm_hooks_registered) {
            pfm_hooks_registered = true;
            atexit(pfm_atexit_handler);
            vlthread_atfork(pfm_thread_fork_prepare, nullptr, pfm_thread_fork_child);
        }
        if (pfm_proc_type == PFM_PROCESS_INVALID) pfm_proc_init(PFM_PROCESS_NORMAL);
        PFM_CHECK(vlthread_try_attach_lib() == 0, "vlthread_try_attach_lib() == 0");
    }
}

// --- Clean-up scopes and raises ---------------------------------------------------------------------

void pfm_raise(int value)
{
    // Zero means "no raise" elsewhere, both as a pending value and as rec->result, so it is turned
    // into 1.
    if (value == 0) value = 1;
    pfm_thread_data_t *td = pfm_tls_get();
    // Here the function returns to its caller: an exempt thread posts the value and carries on.
    if (pfm_exempt()) {
        if (pfm_inited.load()) pfm_notify_vl_thread(value);
        return;
    }
    pfm_cleanup_rec_t *root = td->cl_rec_root;
    // With no scope to catch the value, the raise becomes an exit with the value as status.
    if (root == nullptr) {
        vlthread_reset_raise(td);
        pfm_exit(value);
        return;
    }
    PFM_CHECK(vlthread_equal(vlthread_self(), root->thr_id), "vlthread_equal(vlthread_self(), cl_rec_root->thr_id)");
    // Cleared before the throw, so the same raise is not delivered again at the next delivery
    // point.
    vlthread_reset_raise(td);
    throw pfm_raised_t{value};
}

// Works in two steps on rec->result. Zero enters the scope and returns 0; a positive result, set
// once a raise was caught, trips the scope and returns the value. A negative result is handed back
// unchanged.
int pfm_cleanup_start(pfm_cleanup_rec_t *rec, int inhibit)
{
    pfm_thread_data_t *td = pfm_tls_get();
    const int inh = td->inh_count;
    const int inh_susp = td->inh_susp;
    pfm_cleanup_rec_t *root = td->cl_rec_root;
    if (rec->result == 0) {
        // A raise already pending is delivered before the record is linked, so it goes to the
        // enclosing scope.
        if (inh == 0 && !pfm_exempt()) pfm_delivery_point(td);
        pfm_lazy_init();
        if (root != nullptr)
            PFM_CHECK(vlthread_equal(root->thr_id, vlthread_self()), "vlthread_equal(cl_rec_root->thr_id, vlthread_self())");
        rec->thr_id = vlthread_self();
        rec->inh = inh;
        rec->inh_susp = inh_susp;
        rec->inhibited = 0;
        if (inhibit) {
            pfm_inhibit();
            rec->inhibited = 1;
        }
        // A new record may hold MAGIC_SET by chance or from earlier use, so the value alone proves
        // nothing; the chain is searched to make sure the record is not linked twice.
        if (rec->magic == MAGIC_SET) {
            for (pfm_cleanup_rec_t *cl_tmp = root; cl_tmp != nullptr; cl_tmp = cl_tmp->next)
                PFM_CHECK(cl_tmp != rec, "cl_tmp != cl_rec");
        }
        rec->magic = MAGIC_SET;
        rec->next = root;
        td->cl_rec_root = rec;
        return 0;
    }
    if (rec->result < 0) return rec->result;
    PFM_CHECK(rec == root && rec->magic == MAGIC_SET, "cl_rec == cl_rec_root && cl_rec->magic == MAGIC_SET");
    PFM_CHECK(vlthread_equal(vlthread_self(), rec->thr_id), "vlthread_equal(vlthread_self(), cl_rec->thr_id)");
    PFM_CHECK(inh >= rec->inh, "pfm_inh_count >= cl_rec->inh");
    PFM_CHECK(inh_susp >= rec->inh_susp, "pfm_inh_susp >= cl_rec->inh_susp");
    {
        vlthread_locked held(&pfm_inh_susp_crit);
        // Keeps the total in step with the counts set below. With rec->inh 0, a present count of 3
        // and equal suspend counts, this adds 0 - 3 + 1 = -2, as the thread's count goes from 3 to
        // 1.
        pfm_global_inh_susp.fetch_add((rec->inh - inh) + (rec->inh_susp - inh_susp) + 1);
    }
    rec->magic = MAGIC_TRIPPED;
    // The extra level keeps raises out of the clean-up code; pfm_cleanup_reset gives it back. The
    // scope is unlinked as well, so a later raise goes to the enclosing one.
    td->inh_count = rec->inh + 1;
    td->inh_susp = rec->inh_susp;
    td->cl_rec_root = rec->next;
    return rec->result;
}

int pfm_cleanup_rls(pfm_cleanup_rec_t *rec)
{
    pfm_thread_data_t *td = pfm_tls_get();
    // Scopes must be released innermost first, and a tripped one must be reset before it can be
    // released.
    PFM_CHECK(rec == td->cl_rec_root && rec->magic == MAGIC_SET, "cl_rec == cl_rec_root && cl_rec->magic == MAGIC_SET");
    if ((pfm_proc_type == PFM_PROCESS_CALL_LIBC || pfm_proc_type == PFM_PROCESS_SAFE) && td->inh_count == 0)
        pfm_delivery_point(td);
    rec->magic = MAGIC_TRIPPED;
    td->cl_rec_root = rec->next;
    // Give back the level the scope entered, so the count is the one saved
    // in the record; a raise delivered here goes to the enclosing scope.
    if (rec->inhibited && td->inh_count > rec->inh) pfm_enable();
    return 0;
}

int pfm_cleanup_reset(pfm_cleanup_rec_t *rec)
{
    pfm_thread_data_t *td = pfm_tls_get();
    PFM_CHECK(rec->magic == MAGIC_TRIPPED, "cl_rec->magic == MAGIC_TRIPPED");
    if ((pfm_proc_type == PFM_PROCESS_CALL_LIBC || pfm_proc_type == PFM_PROCESS_SAFE) && td->inh_count == 0)
        pfm_delivery_point(td);
    rec->magic = MAGIC_SET;
    rec->next = td->cl_rec_root;
    rec->result = 0;
    // Linked again before pfm_enable gives back the extra level, so a raise delivered by that call
    // is caught by this same scope.
    td->cl_rec_root = rec;
    pfm_enable();
    return 0;
}

// --- Exit ------------------------------------------------------------------------------------------------

void pfm_on_exit(pfm_exit_handler_t handler, void *data)
{
    pfm_lazy_init();
    on_exit_entry *e = static_cast<on_exit_entry *>(malloc(sizeof(on_exit_entry)));
    PFM_CHECK(e != nullptr, "(new = (struct on_exit_entry *)malloc(sizeof(struct on_exit_entry))) != NULL");
    e->handler = handler;
    e->data = data;
    vlthread_locked held(&pfm_crit);
    // New entries go to the front, so handlers run in the reverse of their registration order.
    e->next = on_exit_list;
    on_exit_list = e;
}

pfm_exit_routine_t pfm_set_exit(pfm_exit_routine_t routine)
{
    vlthread_locked held(&pfm_crit);
    pfm_exit_routine_t old = saved_exit_routine;
    saved_exit_routine = routine;
    return old;
}

// Takes each handler off the list before it runs, so each runs once even
// when a handler calls pfm_exit again.
static void pfm_run_exit_handlers(int status)
{
    vlthread_locked held(&pfm_crit);
    while (on_exit_list != nullptr) {
        on_exit_entry *e = on_exit_list;
        on_exit_list = e->next;
        try {
            e->handler(status, e->data);
        } catch (const pfm_raised_t &) {
            // A raise does not leave an exit handler.
        }
        free(e);
    }
}

static void pfm_post_exit(int status)
{
    vlthread_locked held(&pfm_exit_crit);
    pfm_exiting.store(status);
    pthread_cond_broadcast(&pfm_exiting_cond);
}

// What happens depends on the thread. The signal-handler thread, and in type 4 every unbound
// thread, only posts the status and returns. Other unbound threads end themselves through
// vlthread_exit. The bound thread runs the exit handlers and shuts the framework down.
void pfm_exit(int status)
{
    pfm_lazy_init();
    if (vlthread_equal(pfm_signal_handler_tid.load(), vlthread_self()) ||
        (pfm_proc_type == PFM_PROCESS_THREAD_PER_SIGNAL && !pfm_is_bound())) {
        pfm_post_exit(status);
        pfm_write_notify(PFM_RAISE_QUIT);
        return;
    }
    if (!pfm_is_bound()) vlthread_exit(reinterpret_cast<void *>((intptr_t)status));

    pfm_run_exit_handlers(status);
    pfm_post_exit(status);
    if (pfm_proc_type == PFM_PROCESS_CALL_LIBC) {
        vlthread_locked held(&pfm_crit);
        for (int s = 1; s <= PFM_MAX_SIGNAL; s++) {
            handler_sigvec[s - 1] = pre_handler_sigvec[s - 1];
            pfm_install(s, pre_handler_sigvec[s - 1]);
        }
    }
    // The exit is posted by now, so signals of type 2 are run too, with the start-up dispositions
    // already back in place for a type 2 process.
    if (pfm_call_libc) pfm_run_deferred_pre_handlers();
    // For these two process types with the standard exit routine, the function returns without
    // ending the process, and leaves the framework initialised with the exit still posted.
    if ((pfm_proc_type == PFM_PROCESS_CALL_LIBC || pfm_proc_type == PFM_PROCESS_SAFE) && saved_exit_routine == exit)
        return;
    vlthread_release_critical_section();
    (void)pfm_close_notify_channel();
    vlthread_t sig_tid = pfm_signal_handler_tid.load();
    if (sig_tid != VLTHREAD_INVALID_TID) {
        // SIGCONT wakes the sigwait harmlessly; the thread sees the posted exit and ends.
        pthread_kill(sig_tid, SIGCONT);
        vlthread_join(sig_tid, nullptr);
    }
    pfm_signal_handler_tid.store(VLTHREAD_INVALID_TID);
    // State is reset before the routine is called, since that normally does not return; when it
    // does, the next use finds pfm_inited at 0 and initialises again.
    pfm_proc_type = PFM_PROCESS_INVALID;
    pfm_call_libc = 0;
    pfm_exit_routine_t routine = saved_exit_routine;
    pfm_inited.store(0);
    routine(status);
    // The routine returned (a test's, or a program's own): the framework is
    // uninitialised and starts afresh at its next use.
    pfm_exiting.store(-1);
}

void pfm_atexit_handler(void)
{
    // Covers programs that end through exit directly. After pfm_exit the list is already empty, so
    // no handler runs twice. Handlers are given 0 here whatever status exit received.
    pfm_run_exit_handlers(0);
}

// --- Assertions -------------------------------------------------------------------------------------

void pfm_assert_fail(const char *expr, const char *file, int line)
{
    imsg_print_nodeliver(IMSG_ERROR, &_pfm_ks_msg_table, 1, expr, file, line);
    abort();
}

void pfm_panic(const char *file, int line)
{
    imsg_print_nodeliver(IMSG_ERROR, &_pfm_ks_msg_table, 0, file, line);
    abort();
}
