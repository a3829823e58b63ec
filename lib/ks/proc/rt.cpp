// The event loop: timers, descriptor handlers and the epoll wait.
#include "lib/ks/proc/rt.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/ks/mem/stg.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/date.h"
#include "lib/ks/proc/pfm.h"

static const char *const rt_texts[] = {
    "", "", "Malloc failed at \"%s\":%d\n", "Unable to watch descriptor %d: %s\n", "", "", "", "File descriptor (%d) too large for rt\n", "",
    "Unable to set multithread mode\n", "Unable to set worker threads number\n",
    "Unable to get current multithread mode\n", "Unable to get current worker threads number\n",
};
static const uint16_t rt_numbers[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
const imsg_msg_table_t _rt_ks_msg_table = imsg_catalogue("ks_lib", "rt", 15, rt_texts, rt_numbers);

#define RT_MSG_MALLOC_FAILED 2
#define RT_MSG_CANNOT_WATCH 3
#define RT_MSG_FD_TOO_LARGE 7

// The furthest a single wait looks ahead.
#define RT_MAX_WAIT_SECONDS 100000000
// Single-descriptor handlers one list may hold.
#define RT_MAX_FD_HANDLERS 16382

vlthread_mutex_t rt_crit = VLTHREAD_MUTEX_INITIALIZER;
int rt_num_fds = 0;
int rt_fd_set_num = 0;
int rt_fd_set_size = 0;

namespace {

struct rt_fd_handler {
    rt_fd_handler *next;
    rt_fd_callback_t callback;
    int fd;
    void *data;
};

struct rt_fd_set_handler {
    rt_fd_set_handler *next;
    rt_fd_set_callback_t callback;
    ks_fdset_t *fd_set_fds; // the registrant's set
    void *data;
};

} // namespace

// All of the following is guarded by rt_crit.
static rt_event *rt_event_list = nullptr; // sorted by due time
static rt_event *rt_event_tail = nullptr; // its last event
static rt_event *rt_free_list = nullptr;
static rt_fd_handler *rt_fd_lists[3] = {nullptr, nullptr, nullptr};         // read, write, except
static rt_fd_set_handler *rt_fd_set_lists[3] = {nullptr, nullptr, nullptr}; // read, write, except
static int rt_shutdown_flag = 0;
static int rt_fd_removed = 0;
static int rt_inited = 0;

// The clock of the due times; read and swapped atomically, never NULL.
static const date_clock_t *rt_clock = &date_system_clock;

static const date_clock_t *rt_clock_now(void) { return __atomic_load_n(&rt_clock, __ATOMIC_ACQUIRE); }

void rt_set_clock(const date_clock_t *clock)
{
    __atomic_store_n(&rt_clock, clock != nullptr ? clock : &date_system_clock, __ATOMIC_RELEASE);
}

const date_clock_t *rt_get_clock(void) { return rt_clock_now(); }

// The file of the test clock, and its readings so far.
static char rt_clock_path[4096];
static unsigned long long rt_clock_ticks = 0;
static long long rt_clock_seconds = 0;

// Whole seconds written in the file (the last good reading when it cannot
// be read, so a test's rewrite caught half done moves nothing) plus one
// microsecond a reading.
static void rt_file_mono(const date_clock_t *, struct timeval *out)
{
    long long seconds = __atomic_load_n(&rt_clock_seconds, __ATOMIC_RELAXED);
    const int fd = open(rt_clock_path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buf[32];
        const ssize_t n = read(fd, buf, sizeof buf - 1);
        close(fd);
        if (n > 0) {
            buf[n] = '\0';
            char *end = nullptr;
            errno = 0;
            const long long v = strtoll(buf, &end, 10);
            if (errno == 0 && end != buf && (*end == '\0' || *end == '\n') && v >= 0 && v < RT_MAX_WAIT_SECONDS) {
                seconds = v;
                __atomic_store_n(&rt_clock_seconds, v, __ATOMIC_RELAXED);
            }
        }
    }
    const unsigned long long tick = __atomic_add_fetch(&rt_clock_ticks, 1, __ATOMIC_RELAXED);
    out->tv_sec = (time_t)(seconds + (long long)(tick / 1000000));
    out->tv_usec = (suseconds_t)(tick % 1000000);
}

static void rt_file_wall(const date_clock_t *, struct timeval *out) { date_get_timeval(out); }

static void rt_file_sleep(const date_clock_t *, long ms) { date_system_clock.sleep_ms(&date_system_clock, ms); }

static const date_clock_t rt_file_clock = {rt_file_mono, rt_file_wall, rt_file_sleep, nullptr};

int rt_set_clock_file(const char *path)
{
    if (path == nullptr || path[0] == '\0') return 0;
    const size_t len = strlen(path);
    if (len >= sizeof rt_clock_path) return 1;
    struct stat sb;
    if (stat(path, &sb) != 0 || !S_ISREG(sb.st_mode)) return 1;
    memcpy(rt_clock_path, path, len + 1);
    rt_set_clock(&rt_file_clock);
    return 0;
}

struct timeval rt_mono_now(void) { return date_clock_mono(rt_clock_now()); }

int64_t rt_mono_ms(void) { return date_clock_mono_ms(rt_clock_now()); }

// The wait's sets, made at the first wait and kept for the life of the
// process; used by the bound thread only (see "The wait" below).
static ks_fdset_t *rt_want[3] = {nullptr, nullptr, nullptr}; // built from the handlers at each wait
static int rt_want_words[3] = {0, 0, 0}; // leading words that may hold bits; the rest is zero
static ks_fdset_t *rt_have[3] = {nullptr, nullptr, nullptr}; // what the epoll instance was given
static int rt_have_words = 0;
static ks_fdset_t *rt_ready[3] = {nullptr, nullptr, nullptr}; // the ready part of a wait
static bool rt_ready_dirty = false; // rt_ready may hold bits of a dispatch cut short by a raise
static ks_fdset_t *rt_scratch = nullptr; // what a set handler is handed
static int rt_scratch_words = 0;
// Descriptors of rt_have the instance does not watch: muted ones were
// reported with nothing to dispatch (a hang-up of a descriptor watched only
// for writing) and wait for their kinds to change; plain ones (regular
// files) cannot be watched and are ready at every wait, as select has them.
static ks_fdset_t *rt_muted = nullptr;
static ks_fdset_t *rt_plain = nullptr;
static int rt_plain_count = 0;

void rt_init(void)
{
    vlthread_mutex_lock(&rt_crit);
    if (!rt_inited) {
        rt_num_fds = RT_NUM_FDS;
        rt_fd_set_num = RT_FD_SET_NUM;
        rt_fd_set_size = RT_FD_SET_SIZE;
        rt_inited = 1;
    }
    vlthread_mutex_unlock(&rt_crit);
}

static void rt_init_if_needed(void)
{
    if (!__atomic_load_n(&rt_inited, __ATOMIC_ACQUIRE)) rt_init();
}

// --- Timers ------------------------------------------------------------------------------

// Unlinks a scheduled event from rt_event_list and recycles a pool record.
// Caller holds rt_crit.
static void rt_event_release(rt_event *ev)
{
    if (ev->prev != nullptr)
        ev->prev->next = ev->next;
    else
        rt_event_list = ev->next;
    if (ev->next != nullptr)
        ev->next->prev = ev->prev;
    else
        rt_event_tail = ev->prev;
    ev->prev = nullptr;
    ev->next = nullptr;
    if (ev->flag == 0) {
        ev->next = rt_free_list;
        rt_free_list = ev;
    }
}

// Takes a record (the caller's, the pool's or a new one), fills it and
// inserts it after every event due no later. NULL when the heap is exhausted.
static rt_event *rt_event_insert(rt_callback_t callback, void *data, const struct timeval &due, rt_event *own,
                                 int line)
{
    vlthread_mutex_lock(&rt_crit);
    rt_event *ev = own;
    if (ev != nullptr) {
        ev->flag = 1;
    } else if (rt_free_list != nullptr) {
        ev = rt_free_list;
        rt_free_list = ev->next;
        ev->flag = 0;
    } else {
        ev = static_cast<rt_event *>(stg_malloc((int)sizeof(rt_event)));
        if (ev == nullptr) {
            vlthread_mutex_unlock(&rt_crit);
            imsg_print(IMSG_ERROR, &_rt_ks_msg_table, RT_MSG_MALLOC_FAILED, __FILE__, line);
            return nullptr;
        }
        ev->flag = 0;
    }
    ev->callback = callback;
    ev->data = data;
    ev->due = due;
    ev->magic = RT_EVENT_MAGIC_SCHEDULED;

    // The place is after the last event due no later than this one (so equal
    // due times keep their scheduling order). The walk starts at the tail:
    // new events are mostly the latest, which makes scheduling O(1).
    rt_event *prev = rt_event_tail;
    while (prev != nullptr && (prev->due.tv_sec > due.tv_sec ||
                               (prev->due.tv_sec == due.tv_sec && prev->due.tv_usec > due.tv_usec)))
        prev = prev->prev;
    rt_event *at = prev != nullptr ? prev->next : rt_event_list;
    ev->prev = prev;
    ev->next = at;
    if (prev != nullptr)
        prev->next = ev;
    else
        rt_event_list = ev;
    if (at != nullptr)
        at->prev = ev;
    else
        rt_event_tail = ev;
    vlthread_mutex_unlock(&rt_crit);
    return ev;
}

static struct timeval rt_now_plus(int seconds) { return date_tv_add(rt_mono_now(), {(time_t)seconds, 0}); }

rt_event *rt_sched(rt_callback_t callback, void *data, int seconds)
{
    return rt_event_insert(callback, data, rt_now_plus(seconds), nullptr, __LINE__);
}

rt_event *rt_sched_int(rt_callback_t callback, void *data, int seconds, rt_event *event, size_t max_event_size)
{
    PFM_ASSERT(max_event_size >= sizeof(struct rt_event));
    return rt_event_insert(callback, data, rt_now_plus(seconds), event, __LINE__);
}

// Wall minus monotonic time in microseconds, as rt_sched_abs last used it;
// RT_OFFSET_UNKNOWN before its first use.
constexpr long long RT_OFFSET_UNKNOWN = LLONG_MIN;
static long long rt_wall_offset_us = RT_OFFSET_UNKNOWN;
// A wall reading between two monotonic ones this close places the offset to
// within half of it; a wider pair (the thread was preempted between the
// readings) is read again, and when still wide does not retake a known offset.
#define RT_OFFSET_SPAN_US 200

static long long rt_us(const struct timeval &t) { return (long long)t.tv_sec * 1000000 + t.tv_usec; }

// The wall time asked for becomes a distance from now on the monotonic clock,
// so a later step of the wall clock moves it no more than any other timer.
// The offset of the two clocks is taken anew only when it moved by more than
// a millisecond (a step or a long slew), so equal wall times asked for get
// equal due times and keep their order.
rt_event *rt_sched_abs(rt_callback_t callback, void *data, const struct timeval *abs)
{
    const date_clock_t *c = rt_clock_now();
    struct timeval wall, m1, m2;
    long long span = 0, measured = 0;
    for (int i = 0; i < 3; i++) {
        c->mono(c, &m1);
        c->wall(c, &wall);
        c->mono(c, &m2);
        span = rt_us(m2) - rt_us(m1);
        measured = rt_us(wall) - (rt_us(m1) + span / 2);
        if (span <= RT_OFFSET_SPAN_US) break;
    }
    long long offset = __atomic_load_n(&rt_wall_offset_us, __ATOMIC_RELAXED);
    if (offset == RT_OFFSET_UNKNOWN ||
        ((measured - offset > 1000 || offset - measured > 1000) && span <= RT_OFFSET_SPAN_US)) {
        offset = measured;
        __atomic_store_n(&rt_wall_offset_us, offset, __ATOMIC_RELAXED);
    }
    // due = abs - offset, on the monotonic clock
    // Kept within about 30 years of now, where the product cannot overflow;
    // the wait is capped far below that anyway.
    constexpr long long SPAN = 1000000000;
    long long abs_sec = (long long)abs->tv_sec;
    if (abs_sec > (long long)wall.tv_sec + SPAN) abs_sec = (long long)wall.tv_sec + SPAN;
    if (abs_sec < (long long)wall.tv_sec - SPAN) abs_sec = (long long)wall.tv_sec - SPAN;
    const long long abs_us = abs_sec * 1000000 + abs->tv_usec;
    const long long due_us = abs_us - offset;
    const struct timeval due = date_tv_norm({(time_t)(due_us / 1000000), (suseconds_t)(due_us % 1000000)});
    return rt_event_insert(callback, data, due, nullptr, __LINE__);
}

rt_event *rt_sched_rel(rt_callback_t callback, void *data, const struct timeval *timeout)
{
    // The guard against an absolute time passed here compares with the wall
    // clock, where such a time lives; the due time is on the monotonic one.
    const date_clock_t *c = rt_clock_now();
    struct timeval wall, mono;
    c->wall(c, &wall);
    PFM_ASSERT(timeout->tv_sec >= 0 && timeout->tv_sec < wall.tv_sec);
    c->mono(c, &mono);
    return rt_event_insert(callback, data, date_tv_add(mono, *timeout), nullptr, __LINE__);
}

// The magic is tested and changed under rt_crit, so a cancel from another
// thread cannot race the loop firing the same event (a record freed twice
// would corrupt the free list).
int rt_unsched(rt_event *event)
{
    vlthread_mutex_lock(&rt_crit);
    if (event->magic != RT_EVENT_MAGIC_SCHEDULED) {
        vlthread_mutex_unlock(&rt_crit);
        return 0;
    }
    event->magic = RT_EVENT_MAGIC_DONE;
    rt_event_release(event);
    vlthread_mutex_unlock(&rt_crit);
    return 1;
}

rt_event *rt_resched(rt_event *event, int seconds)
{
    vlthread_mutex_lock(&rt_crit); // held across both halves: recursive
    if (event->magic != RT_EVENT_MAGIC_SCHEDULED) {
        vlthread_mutex_unlock(&rt_crit);
        return nullptr;
    }
    const rt_callback_t callback = event->callback;
    void *const data = event->data;
    event->magic = RT_EVENT_MAGIC_DONE;
    rt_event_release(event);
    rt_event *ev = rt_event_insert(callback, data, rt_now_plus(seconds), nullptr, __LINE__);
    vlthread_mutex_unlock(&rt_crit);
    return ev;
}

// --- Descriptor handlers -------------------------------------------------------------------

int rt_fd_validate_max_fd(int fd)
{
    if (fd < RT_NUM_FDS) return 1;
    imsg_print(IMSG_ERROR, &_rt_ks_msg_table, RT_MSG_FD_TOO_LARGE, fd);
    return 0;
}

// List index of a single-descriptor kind: 0-2, -1 for the ignored kind 5.
static int rt_fd_kind_index(int kind)
{
    switch (kind) {
    case RT_READ:
    case 3:
        return 0;
    case RT_WRITE:
    case 4:
        return 1;
    case RT_EXCEPT:
        return 2;
    case 5:
        return -1;
    default:
        PFM_PANIC();
    }
}

int rt_handle_fd(int kind, rt_fd_callback_t callback, int fd, void *data)
{
    rt_init_if_needed();
    if (!rt_fd_validate_max_fd(fd)) return 0;
    if (fd < 0) return 0; // no bit to watch; would index outside the sets
    vlthread_mutex_lock(&rt_crit);
    const int k = rt_fd_kind_index(kind);
    if (k < 0) {
        vlthread_mutex_unlock(&rt_crit);
        return 1;
    }
    int count = 0;
    for (rt_fd_handler *elem = rt_fd_lists[k]; elem != nullptr; elem = elem->next) {
        PFM_ASSERT(elem->fd != fd);
        count++;
    }
    if (count > RT_MAX_FD_HANDLERS) {
        vlthread_mutex_unlock(&rt_crit);
        return 0;
    }
    auto *h = static_cast<rt_fd_handler *>(stg_malloc((int)sizeof(rt_fd_handler)));
    if (h == nullptr) {
        vlthread_mutex_unlock(&rt_crit);
        imsg_print(IMSG_ERROR, &_rt_ks_msg_table, RT_MSG_MALLOC_FAILED, __FILE__, __LINE__);
        return 0;
    }
    h->callback = callback;
    h->fd = fd;
    h->data = data;
    h->next = rt_fd_lists[k];
    rt_fd_lists[k] = h;
    vlthread_mutex_unlock(&rt_crit);
    rt_fd_renew(fd); // the descriptor may be a new file under an old number
    return 1;
}

int rt_unhandle_fd(int kind, int fd)
{
    vlthread_mutex_lock(&rt_crit);
    const int k = rt_fd_kind_index(kind);
    if (k < 0) {
        vlthread_mutex_unlock(&rt_crit);
        return 1;
    }
    for (rt_fd_handler **pp = &rt_fd_lists[k]; *pp != nullptr; pp = &(*pp)->next) {
        rt_fd_handler *h = *pp;
        if (h->fd != fd) continue;
        *pp = h->next;
        stg_free(h);
        rt_fd_removed = 1;
        vlthread_mutex_unlock(&rt_crit);
        return 1;
    }
    vlthread_mutex_unlock(&rt_crit);
    return 0;
}

static int rt_set_kind_index(int kind)
{
    if (kind < RT_READ || kind > RT_EXCEPT) PFM_PANIC();
    return kind;
}

int rt_handle_fd_set(int kind, rt_fd_set_callback_t callback, ks_fdset_t *set, void *data)
{
    rt_init_if_needed();
    vlthread_mutex_lock(&rt_crit);
    const int k = rt_set_kind_index(kind);
    ks_fdset_t *const fd_set_fds = set;
    for (rt_fd_set_handler *elem = rt_fd_set_lists[k]; elem != nullptr; elem = elem->next)
        PFM_ASSERT(elem->fd_set_fds != fd_set_fds);
    auto *h = static_cast<rt_fd_set_handler *>(stg_malloc((int)sizeof(rt_fd_set_handler)));
    if (h == nullptr) {
        vlthread_mutex_unlock(&rt_crit);
        imsg_print(IMSG_ERROR, &_rt_ks_msg_table, RT_MSG_MALLOC_FAILED, __FILE__, __LINE__);
        return 0;
    }
    h->callback = callback;
    h->fd_set_fds = fd_set_fds;
    h->data = data;
    h->next = rt_fd_set_lists[k];
    rt_fd_set_lists[k] = h;
    vlthread_mutex_unlock(&rt_crit);
    return 1;
}

int rt_unhandle_fd_set(int kind, ks_fdset_t *set)
{
    vlthread_mutex_lock(&rt_crit);
    const int k = rt_set_kind_index(kind);
    for (rt_fd_set_handler **pp = &rt_fd_set_lists[k]; *pp != nullptr; pp = &(*pp)->next) {
        rt_fd_set_handler *h = *pp;
        if (h->fd_set_fds != set) continue;
        *pp = h->next;
        stg_free(h);
        rt_fd_removed = 1;
        vlthread_mutex_unlock(&rt_crit);
        return 1;
    }
    vlthread_mutex_unlock(&rt_crit);
    return 0;
}

// --- The wait ------------------------------------------------------------------------------
//
// The loop waits in epoll over the registered descriptors, so that a wait
// costs by the descriptors that are ready, not by the highest one watched.
// The interface is still the sets': at each wait the sets are built from the
// handlers (a registrant's set is read whole, as it may change at any time)
// and compared with what the instance was given at the last one; only the
// descriptors whose kinds changed are entered, changed or taken out. What
// the comparison cannot see, a descriptor closed and its number taken by
// another file between two waits, its owner reports with rt_fd_renew.

// The instance, and whether it was inherited through fork (it is then the
// parent's too, and is made anew before the child's first wait).
static int rt_epfd = -1;
static volatile sig_atomic_t rt_ep_forked = 0;
static unsigned rt_notify_mark = 0; // pfm_epoll_wait_inhibited's note of the notify pipe
// Descriptors to watch anew (rt_fd_renew): bits, and whether any is set.
static uint32_t rt_renew_bits[RT_FD_SET_NUM];
static int rt_renew_pending = 0;
// Events taken by one wait; more ready descriptors come at the next.
#define RT_MAX_EVENTS 256
static struct epoll_event rt_events[RT_MAX_EVENTS];
// A descriptor the instance could not take (no memory) is told once a run.
static bool rt_watch_said = false;

void rt_fd_renew(int fd)
{
    if (fd < 0 || fd >= RT_NUM_FDS) return;
    __atomic_fetch_or(&rt_renew_bits[fd / 32], UINT32_C(1) << (fd % 32), __ATOMIC_RELAXED);
    __atomic_store_n(&rt_renew_pending, 1, __ATOMIC_RELEASE);
}

// Index of the highest non-zero word of a registrant's set, -1 when empty.
// The set may change at any time, so it is read whole at every wait; it is
// tested 128 bytes at a time (16-byte vectors), which keeps the usually empty
// top of the set cheap.
static int rt_set_top_word(const ks_fdset_t *set)
{
    typedef uint64_t rt_vec __attribute__((vector_size(16), aligned(4), may_alias));
    constexpr int BLOCK = 32; // words per test
    static_assert(RT_FD_SET_NUM % BLOCK == 0, "whole blocks");
    for (int b = RT_FD_SET_NUM - BLOCK; b >= 0; b -= BLOCK) {
        const rt_vec *v = reinterpret_cast<const rt_vec *>(&set->bits[b]);
        const rt_vec any = (v[0] | v[1]) | (v[2] | v[3]) | (v[4] | v[5]) | (v[6] | v[7]);
        if ((any[0] | any[1]) == 0) continue;
        for (int w = b + BLOCK - 1;; w--)
            if (set->bits[w] != 0) return w;
    }
    return -1;
}

// Clears words [from, to) of a set.
static void rt_clear_words(ks_fdset_t *set, int from, int to)
{
    if (to > from) memset(&set->bits[from], 0, (size_t)(to - from) * sizeof set->bits[0]);
}

// Builds set k from its handlers into rt_want[k]. Only the words up to the
// highest descriptor are written; the rest is left (or made) zero. Caller
// holds rt_crit.
static void rt_build_set(int k)
{
    ks_fdset_t *const set = rt_want[k];
    int maxfd = -1;
    for (rt_fd_handler *h = rt_fd_lists[k]; h != nullptr; h = h->next)
        if (h->fd > maxfd) maxfd = h->fd;
    for (rt_fd_set_handler *h = rt_fd_set_lists[k]; h != nullptr; h = h->next) {
        const int top = rt_set_top_word(h->fd_set_fds);
        if (top >= 0 && top * 32 + 31 > maxfd) maxfd = top * 32 + 31;
    }
    const int words = maxfd / 32 + 1; // 0 when maxfd is -1
    rt_clear_words(set, 0, words > rt_want_words[k] ? words : rt_want_words[k]);
    rt_want_words[k] = words;
    for (rt_fd_handler *h = rt_fd_lists[k]; h != nullptr; h = h->next) ks_fdset_set(h->fd, set);
    for (rt_fd_set_handler *h = rt_fd_set_lists[k]; h != nullptr; h = h->next)
        for (int w = 0; w < words; w++) set->bits[w] |= h->fd_set_fds->bits[w];
}

// The events a descriptor is watched for in three sets (read, write, except).
static uint32_t rt_mask_of(ks_fdset_t *const sets[3], int fd)
{
    return (ks_fdset_isset(fd, sets[0]) ? (uint32_t)EPOLLIN : 0u) |
           (ks_fdset_isset(fd, sets[1]) ? (uint32_t)EPOLLOUT : 0u) |
           (ks_fdset_isset(fd, sets[2]) ? (uint32_t)EPOLLPRI : 0u);
}

static void rt_ep_forked_child(void) { rt_ep_forked = 1; }

// Makes the instance at the first wait, and anew in a child process: the
// inherited one is the parent's, so the child gives its copy up and enters
// its descriptors into its own. No instance ends the process.
static void rt_ep_open(void)
{
    if (rt_epfd >= 0 && !rt_ep_forked) return;
    if (rt_epfd < 0) {
        static bool hooked = false;
        if (!hooked) {
            hooked = true;
            (void)pthread_atfork(nullptr, nullptr, rt_ep_forked_child);
        }
    } else {
        close(rt_epfd);
        for (int k = 0; k < 3; k++) rt_clear_words(rt_have[k], 0, rt_have_words);
        rt_clear_words(rt_muted, 0, RT_FD_SET_NUM);
        rt_clear_words(rt_plain, 0, RT_FD_SET_NUM);
        rt_have_words = 0;
        rt_plain_count = 0;
        rt_notify_mark = 0;
    }
    rt_ep_forked = 0;
    rt_epfd = epoll_create1(EPOLL_CLOEXEC);
    if (rt_epfd < 0) {
        imsg_print(IMSG_ERROR, &_rt_ks_msg_table, RT_MSG_CANNOT_WATCH, -1, strerror(errno));
        PFM_PANIC();
    }
}

// Gives a descriptor's watch up, so that the comparison enters it afresh.
static void rt_forget(int fd)
{
    if (ks_fdset_isset(fd, rt_plain)) {
        ks_fdset_clr(fd, rt_plain);
        rt_plain_count--;
    } else if (ks_fdset_isset(fd, rt_muted)) {
        ks_fdset_clr(fd, rt_muted);
    } else if (rt_mask_of(rt_have, fd) != 0) {
        (void)epoll_ctl(rt_epfd, EPOLL_CTL_DEL, fd, nullptr); // gone already when it was closed
    }
    for (int k = 0; k < 3; k++) ks_fdset_clr(fd, rt_have[k]);
}

// Takes the descriptors rt_fd_renew named.
static void rt_take_renewals(void)
{
    if (!__atomic_exchange_n(&rt_renew_pending, 0, __ATOMIC_ACQUIRE)) return;
    for (int w = 0; w < RT_FD_SET_NUM; w++) {
        if (__atomic_load_n(&rt_renew_bits[w], __ATOMIC_RELAXED) == 0) continue;
        uint32_t bits = __atomic_exchange_n(&rt_renew_bits[w], 0, __ATOMIC_RELAXED);
        while (bits != 0) {
            const int fd = w * 32 + __builtin_ctz(bits);
            bits &= bits - 1;
            rt_forget(fd);
        }
    }
}

// Changes the watch of fd from the events old to neu. False when the
// instance could not take it (no memory): it is tried again at the next wait.
static bool rt_ep_change(int fd, uint32_t old, uint32_t neu)
{
    if (ks_fdset_isset(fd, rt_plain)) {
        if (neu == 0) {
            ks_fdset_clr(fd, rt_plain);
            rt_plain_count--;
        }
        return true;
    }
    if (ks_fdset_isset(fd, rt_muted)) {
        ks_fdset_clr(fd, rt_muted);
        old = 0; // out of the instance already
    }
    if (neu == 0) {
        if (old != 0) (void)epoll_ctl(rt_epfd, EPOLL_CTL_DEL, fd, nullptr);
        return true;
    }
    struct epoll_event ev = {};
    ev.events = neu;
    ev.data.u64 = (uint64_t)fd;
    int r;
    if (old == 0) {
        r = epoll_ctl(rt_epfd, EPOLL_CTL_ADD, fd, &ev);
        if (r != 0 && errno == EEXIST) r = epoll_ctl(rt_epfd, EPOLL_CTL_MOD, fd, &ev);
    } else {
        r = epoll_ctl(rt_epfd, EPOLL_CTL_MOD, fd, &ev);
        if (r != 0 && errno == ENOENT) r = epoll_ctl(rt_epfd, EPOLL_CTL_ADD, fd, &ev); // a new file at fd
    }
    if (r == 0) {
        rt_watch_said = false;
        return true;
    }
    if (errno == EPERM) { // a regular file: select had it always ready
        ks_fdset_set(fd, rt_plain);
        rt_plain_count++;
        return true;
    }
    // A registered descriptor that was closed without being unregistered.
    PFM_ASSERT(errno != EBADF);
    if (!rt_watch_said) {
        rt_watch_said = true;
        imsg_print(IMSG_ERROR, &_rt_ks_msg_table, RT_MSG_CANNOT_WATCH, fd, strerror(errno));
    }
    return false;
}

// Brings the instance in line with the sets just built: each descriptor
// whose kinds changed since the last wait is entered, changed or taken out.
static void rt_sync(void)
{
    int words = rt_have_words;
    for (int k = 0; k < 3; k++)
        if (rt_want_words[k] > words) words = rt_want_words[k];
    constexpr int BLOCK = 32; // words compared at once: the sets mostly did not change
    for (int w = 0; w < words; w++) {
        if (w % BLOCK == 0 && w + BLOCK <= RT_FD_SET_NUM) {
            constexpr size_t bytes = BLOCK * sizeof(uint32_t);
            if (memcmp(&rt_want[0]->bits[w], &rt_have[0]->bits[w], bytes) == 0 &&
                memcmp(&rt_want[1]->bits[w], &rt_have[1]->bits[w], bytes) == 0 &&
                memcmp(&rt_want[2]->bits[w], &rt_have[2]->bits[w], bytes) == 0) {
                w += BLOCK - 1;
                continue;
            }
        }
        const uint32_t changed = (rt_want[0]->bits[w] ^ rt_have[0]->bits[w]) |
                                 (rt_want[1]->bits[w] ^ rt_have[1]->bits[w]) |
                                 (rt_want[2]->bits[w] ^ rt_have[2]->bits[w]);
        if (changed == 0) continue;
        uint32_t failed = 0;
        for (uint32_t bits = changed; bits != 0; bits &= bits - 1) {
            const int bit = __builtin_ctz(bits);
            const int fd = w * 32 + bit;
            if (!rt_ep_change(fd, rt_mask_of(rt_have, fd), rt_mask_of(rt_want, fd))) failed |= UINT32_C(1) << bit;
        }
        for (int k = 0; k < 3; k++) rt_have[k]->bits[w] = rt_want[k]->bits[w] & ~failed;
    }
    rt_have_words = 0;
    for (int k = 0; k < 3; k++)
        if (rt_want_words[k] > rt_have_words) rt_have_words = rt_want_words[k];
}

// Marks the ready part of n events (and of the plain descriptors) in
// rt_ready, by the readiness select would have reported for each kind. A
// descriptor reported with nothing to dispatch is muted, so that a
// lasting hang-up does not end every wait.
static void rt_mark_ready(int n)
{
    if (rt_ready_dirty)
        for (int k = 0; k < 3; k++) rt_clear_words(rt_ready[k], 0, RT_FD_SET_NUM);
    rt_ready_dirty = true;
    constexpr uint32_t IN_SET = EPOLLIN | EPOLLRDNORM | EPOLLRDBAND | EPOLLHUP | EPOLLERR;
    constexpr uint32_t OUT_SET = EPOLLOUT | EPOLLWRNORM | EPOLLWRBAND | EPOLLERR;
    for (int i = 0; i < n; i++) {
        const uint64_t d = rt_events[i].data.u64;
        if (d >= (uint64_t)RT_NUM_FDS) continue;
        const int fd = (int)d;
        const uint32_t e = rt_events[i].events;
        bool any = false;
        if ((e & IN_SET) != 0 && ks_fdset_isset(fd, rt_have[0])) {
            ks_fdset_set(fd, rt_ready[0]);
            any = true;
        }
        if ((e & OUT_SET) != 0 && ks_fdset_isset(fd, rt_have[1])) {
            ks_fdset_set(fd, rt_ready[1]);
            any = true;
        }
        if ((e & EPOLLPRI) != 0 && ks_fdset_isset(fd, rt_have[2])) {
            ks_fdset_set(fd, rt_ready[2]);
            any = true;
        }
        if (!any && !ks_fdset_isset(fd, rt_muted)) {
            (void)epoll_ctl(rt_epfd, EPOLL_CTL_DEL, fd, nullptr);
            if (rt_mask_of(rt_have, fd) != 0) ks_fdset_set(fd, rt_muted); // else a watch left from a closed file
        }
    }
    if (rt_plain_count > 0)
        for (int w = 0; w < rt_have_words; w++) {
            rt_ready[0]->bits[w] |= rt_plain->bits[w] & rt_have[0]->bits[w];
            rt_ready[1]->bits[w] |= rt_plain->bits[w] & rt_have[1]->bits[w];
        }
}

// Clears what the dispatch left of the ready part of n events.
static void rt_clear_ready(int n)
{
    for (int i = 0; i < n; i++) {
        const uint64_t d = rt_events[i].data.u64;
        if (d >= (uint64_t)RT_NUM_FDS) continue;
        for (int k = 0; k < 3; k++) ks_fdset_clr((int)d, rt_ready[k]);
    }
    if (rt_plain_count > 0)
        for (int k = 0; k < 2; k++) rt_clear_words(rt_ready[k], 0, rt_have_words);
    rt_ready_dirty = false;
}

// Calls the handlers of kind k for the ready descriptors of rt_ready[k],
// each descriptor at most once. Caller holds rt_crit; it is released around each call.
static void rt_dispatch(int k)
{
    ks_fdset_t *const ready = rt_ready[k];
    ks_fdset_t *const scratch = rt_scratch;
    const int words = rt_have_words; // no ready bit lies above
    rt_fd_handler *h = rt_fd_lists[k];
    while (h != nullptr) {
        if (!ks_fdset_isset(h->fd, ready)) {
            h = h->next;
            continue;
        }
        ks_fdset_clr(h->fd, ready);
        const rt_fd_callback_t cb = h->callback;
        const int fd = h->fd;
        void *const data = h->data;
        vlthread_mutex_unlock(&rt_crit);
        cb(fd, data);
        vlthread_mutex_lock(&rt_crit);
        if (rt_fd_removed) {
            rt_fd_removed = 0;
            h = rt_fd_lists[k];
        } else {
            h = h->next;
        }
    }
    rt_fd_set_handler *s = rt_fd_set_lists[k];
    while (s != nullptr) {
        uint32_t any = 0;
        for (int w = 0; w < words; w++) {
            const uint32_t mine = ready->bits[w] & s->fd_set_fds->bits[w];
            scratch->bits[w] = mine;
            ready->bits[w] &= ~mine;
            any |= mine;
        }
        if (any == 0) {
            s = s->next;
            continue;
        }
        // The callback gets a whole set: the words above are cleared of what
        // an earlier callback may have written into its copy.
        rt_clear_words(scratch, words, rt_scratch_words);
        rt_scratch_words = words;
        const rt_fd_set_callback_t cb = s->callback;
        void *const data = s->data;
        vlthread_mutex_unlock(&rt_crit);
        cb(scratch, data);
        vlthread_mutex_lock(&rt_crit);
        rt_scratch_words = RT_FD_SET_NUM; // the callback may have written anywhere
        if (rt_fd_removed) {
            rt_fd_removed = 0;
            s = rt_fd_set_lists[k];
        } else {
            s = s->next;
        }
    }
}

// Makes the wait's sets at the first wait, zero-filled; no memory ends the process.
static void rt_alloc_wait_sets(void)
{
    if (rt_scratch != nullptr) return;
    ks_fdset_t **const all[] = {&rt_want[0], &rt_want[1],  &rt_want[2],  &rt_have[0], &rt_have[1], &rt_have[2],
                                &rt_ready[0], &rt_ready[1], &rt_ready[2], &rt_muted,   &rt_plain,   &rt_scratch};
    for (ks_fdset_t **slot : all) {
        ks_fdset_t *set = static_cast<ks_fdset_t *>(stg_malloc(RT_FD_SET_SIZE));
        if (set == nullptr) {
            imsg_print(IMSG_ERROR, &_rt_ks_msg_table, RT_MSG_MALLOC_FAILED, __FILE__, __LINE__);
            PFM_PANIC();
        }
        ks_fdset_zero(set);
        *slot = set;
    }
}

// One wait, called with exactly one inhibit level, which it leaves, and with
// rt_crit held (the caller's turn goes on into the build without a gap),
// which it releases. The sets must exist (rt_alloc_wait_sets).
static void rt_wait(const struct timeval *timeout)
{
    for (int k = 0; k < 3; k++) rt_build_set(k);
    vlthread_mutex_unlock(&rt_crit);
    rt_ep_open();
    rt_take_renewals();
    rt_sync();

    struct timespec ts = {0, 0};
    const struct timespec *tsp = &ts; // plain descriptors are always ready: no wait
    if (rt_plain_count == 0) {
        if (timeout != nullptr)
            ts = {timeout->tv_sec, (long)timeout->tv_usec * 1000};
        else
            tsp = nullptr;
    }
    const int n = pfm_epoll_wait_inhibited(rt_epfd, &rt_notify_mark, rt_events, RT_MAX_EVENTS, tsp);
    if (n < 0) {
        // A failure must be an interruption (a signal or the framework's
        // wake-up); anything else is a broken instance.
        PFM_ASSERT(errno == EINTR);
        pfm_enable();
        return;
    }
    pfm_enable();
    if (n == 0 && rt_plain_count == 0) return; // a time-out is no error
    rt_mark_ready(n);
    vlthread_mutex_lock(&rt_crit);
    rt_fd_removed = 0;
    for (int k = 0; k < 3; k++) rt_dispatch(k);
    vlthread_mutex_unlock(&rt_crit);
    rt_clear_ready(n);
}

void rt_run(void)
{
    pfm_init(); // the framework starts on first use and binds its caller
    PFM_ASSERT(VLTHREAD_IS_MAIN_THREAD());
    rt_init_if_needed();
    rt_alloc_wait_sets();
    for (;;) {
        pfm_inhibit();
        vlthread_mutex_lock(&rt_crit);
        if (rt_shutdown_flag) {
            rt_shutdown_flag = 0;
            vlthread_mutex_unlock(&rt_crit);
            pfm_enable();
            return;
        }
        rt_event *ev = rt_event_list;
        if (ev == nullptr) {
            rt_wait(nullptr);
            continue;
        }
        const struct timeval now = rt_mono_now();
        struct timeval delta = date_tv_sub(ev->due, now);
        if (delta.tv_sec > RT_MAX_WAIT_SECONDS) delta.tv_sec = RT_MAX_WAIT_SECONDS;
        if (delta.tv_sec < 0) {
            // Overdue: fire it. The record goes back to the pool first, so the
            // callback may be handed the same record by rt_sched.
            ev->magic = RT_EVENT_MAGIC_DONE;
            const rt_callback_t cb = ev->callback;
            void *const data = ev->data;
            rt_event_release(ev);
            vlthread_mutex_unlock(&rt_crit);
            pfm_enable();
            cb(data);
            continue;
        }
        rt_wait(&delta);
    }
}

void rt_poll(void)
{
    pfm_init();
    PFM_ASSERT(VLTHREAD_IS_MAIN_THREAD());
    rt_init_if_needed();
    rt_alloc_wait_sets();
    pfm_inhibit();
    struct timeval zero = {0, 0};
    vlthread_mutex_lock(&rt_crit);
    rt_wait(&zero);
}

void rt_shutdown(void)
{
    vlthread_mutex_lock(&rt_crit);
    rt_shutdown_flag = 1;
    vlthread_mutex_unlock(&rt_crit);
}
