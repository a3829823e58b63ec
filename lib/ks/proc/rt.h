// The event loop: the single-threaded scheduler the servers run on. rt_run,
// in the bound (main) thread, fires due timers one per turn, earliest first
// (equal due times in scheduling order), and otherwise waits on the
// registered descriptors and descriptor sets until rt_shutdown. The wait is
// epoll over the descriptors registered (it costs by those ready, not by the
// highest one), and reports each kind as select would. It goes through the
// process framework, so a handled signal or a posted raise wakes it and is
// delivered between two dispatches, never inside one.
//
// Scheduling, cancelling, registration and rt_shutdown may be called from any
// thread and from signal-thread handlers; all loop state is guarded by
// rt_crit, which is released around every callback, so callbacks may
// schedule, cancel, register and remove freely. A schedule from another
// thread does not wake a blocked wait by itself (a signal handler's does,
// through the framework's notify pipe).
//
// Due times are on the loop's clock (rt_set_clock), monotonic time: a step of
// the wall clock moves no timer. rt_sched_abs alone takes a wall time, which
// it turns into a distance from now when it is called.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#include "lib/ks/proc/date.h"
#include "lib/ks/proc/ks_fdset.h"
#include "lib/ks/proc/vlthread.h"

typedef void (*rt_callback_t)(void *data);
typedef void (*rt_fd_callback_t)(int fd, void *data);
typedef void (*rt_fd_set_callback_t)(ks_fdset_t *ready, void *data);

#define RT_EVENT_MAGIC_SCHEDULED 0x7ACE
#define RT_EVENT_MAGIC_DONE 0x8531

// One scheduled timer. A pool record is recycled through the free list once it
// fired or was cancelled; a handle must then only be given to rt_unsched or
// rt_resched, which test its magic.
struct rt_event {
    rt_event *next; // rt_event_list, or rt_free_list for a recycled record
    rt_event *prev;
    struct timeval due; // on the loop's monotonic clock
    rt_callback_t callback;
    void *data;
    uint16_t magic; // RT_EVENT_MAGIC_SCHEDULED while scheduled, else RT_EVENT_MAGIC_DONE
    uint16_t flag;  // 1: the caller's record (rt_sched_int), never pooled
};

// Descriptor kinds. rt_handle_fd and rt_unhandle_fd also take 3 (read),
// 4 (write) and 5 (accepted and ignored).
#define RT_READ 0
#define RT_WRITE 1
#define RT_EXCEPT 2

// Limits: descriptors 0 to 16383, sets of 512 32-bit words.
#define RT_NUM_FDS KS_FD_SETSIZE
#define RT_FD_SET_NUM KS_FD_SET_WORDS
#define RT_FD_SET_SIZE ((int)sizeof(ks_fdset_t))

extern vlthread_mutex_t rt_crit;
extern int rt_num_fds;
extern int rt_fd_set_num;
extern int rt_fd_set_size;

// Applies the limits (done lazily by the operations that need them).
void rt_init(void);

// Gives the loop its clock (NULL: the process clock, date_system_clock); the
// record must outlive its use. Due times already scheduled are readings of
// the clock they were scheduled on: change clocks with no event pending.
void rt_set_clock(const date_clock_t *clock);
// The loop's clock.
const date_clock_t *rt_get_clock(void);
// The loop's clock's monotonic time, which due times, ages and deadlines are
// read on; in milliseconds.
struct timeval rt_mono_now(void);
int64_t rt_mono_ms(void);
// Test hook: makes the loop's clock one driven from a file. Its monotonic
// time is the whole seconds written in the file (the last good reading while
// the file cannot be read) plus one microsecond for each reading, so an event
// due now still comes due at the next turn; its wall time is the system's.
// A test moves the time by rewriting the file and then wakes the loop (any
// request does). NULL or "" changes nothing: 0. 1 when path names no
// regular file (the clock is left as it was).
int rt_set_clock_file(const char *path);

// Schedules callback(data) `seconds` from now (microseconds as now). Returns
// the event handle, or NULL after "Malloc failed" when no record can be had.
rt_event *rt_sched(rt_callback_t callback, void *data, int seconds);
// As rt_sched, with the caller's record when event is not NULL (nothing is
// allocated: fit for signal handlers). max_event_size must be at least
// sizeof(struct rt_event), even without a record.
rt_event *rt_sched_int(rt_callback_t callback, void *data, int seconds, rt_event *event, size_t max_event_size);
// Schedules at an absolute wall time (gettimeofday's), taken as the distance
// from now: a wall clock stepped afterwards does not move it.
rt_event *rt_sched_abs(rt_callback_t callback, void *data, const struct timeval *abs);
// Schedules after a relative time (seconds >= 0 and below now's seconds:
// an absolute time given in its place fails an assertion).
rt_event *rt_sched_rel(rt_callback_t callback, void *data, const struct timeval *timeout);
// Cancels: 1 when the event was scheduled, 0 when it had fired or was cancelled.
int rt_unsched(rt_event *event);
// Cancels and schedules the same callback and data `seconds` from now with a
// pool record; the new handle (possibly the same record), or NULL when the
// event was not scheduled.
rt_event *rt_resched(rt_event *event, int seconds);

// Registers callback(fd, data) for a kind of readiness of fd: 1, or 0 (fd
// outside 0..16383 — "File descriptor (%d) too large for rt" above — too
// many handlers, or no memory). A descriptor twice for one kind fails an
// assertion; the same descriptor for read and write is allowed.
int rt_handle_fd(int kind, rt_fd_callback_t callback, int fd, void *data);
// 1 removed, 0 not registered.
int rt_unhandle_fd(int kind, int fd);
// Registers a 16384-bit set (kinds 0-2) owned by the caller, read at every
// wait; callback gets the ready part. A descriptor of the set closed and its
// number reused for another file before the next wait is reported with
// rt_fd_renew. 1 registered.
int rt_handle_fd_set(int kind, rt_fd_set_callback_t callback, ks_fdset_t *set, void *data);
// 1 removed, 0 not registered.
int rt_unhandle_fd_set(int kind, ks_fdset_t *set);
// 1 when fd fits the sets; else the "too large" message and 0.
int rt_fd_validate_max_fd(int fd);
// Watches fd anew from the next wait. The owner of a registered set calls it
// when a descriptor of its set was closed and its number taken by another
// file between two waits (the set looks the same, and the watch of the
// closed file went with it); rt_handle_fd calls it itself. Any thread, no
// lock: fit for signal handlers. Descriptors outside 0..16383 are ignored.
void rt_fd_renew(int fd);

// Runs the loop in the bound thread until rt_shutdown (clears the request on return).
void rt_run(void);
// One non-blocking pass over the descriptors (no timers), bound thread only.
void rt_poll(void);
// Asks rt_run to return at its next check.
void rt_shutdown(void);

struct imsg_msg_table_t;
extern const imsg_msg_table_t _rt_ks_msg_table;
