// The RPC runtime's settings, its exported read set and the worker pool start.
#include "lib/rpc/ks_svc.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "lib/ks/pfm.h"
#include "lib/ks/stg.h"
#include "lib/ks/vlthread.h"

ks_fdset_t ks_svc_fdset;

// Settings.
int __ks_svc_maxrec = 0;
int ks_svc_mt_mode = 0;
int ks_svc_mt_max_threads = 16;
int ks_svc_threads_running = 0;

// Guards the read set and the maximum record size.
vlthread_rwlock_t ks_svc_fd_lock = VLTHREAD_RWLOCK_INITIALIZER_NORAISE;
// Guards the worker lists and the pool settings.
vlthread_rwlock_t ks_svc_thread_lock = VLTHREAD_RWLOCK_INITIALIZER_NORAISE;
// Guards the wake-up pipe.
vlthread_rwlock_t ks_svc_pipe_lock = VLTHREAD_RWLOCK_INITIALIZER_NORAISE;

int ks_svc_pipe_write_fd = -1;
static int ks_svc_pipe_read_fd = -1;

namespace {

// A worker of the pool. It waits idle until it is given a transport (state 1)
// or told to end (state 2).
struct ks_svc_worker {
    ks_svc_worker *next;
    vlthread_cond_t cond;
    vlthread_mutex_t mutex; // guards the fields below
    vlthread_t tid;
    int list_flag;          // 0 waiting list, 1 working list
    int state;              // 0 idle, 1 work to do, 2 exit
    void *xprt;
};

ks_svc_worker *ks_svc_waiting_threads = nullptr;

void worker_unlink(ks_svc_worker *w)
{
    for (ks_svc_worker **pp = &ks_svc_waiting_threads; *pp != nullptr; pp = &(*pp)->next)
        if (*pp == w) {
            *pp = w->next;
            return;
        }
}

void *ks_svc_worker_thread_main(void *arg)
{
    auto *w = static_cast<ks_svc_worker *>(arg);
    try {
        vlthread_mutex_lock(&w->mutex);
        while (w->state != 2) {
            // Handing transports to workers comes with the server transports;
            // until then a worker only waits.
            w->state = 0;
            vlthread_cond_wait(&w->cond, &w->mutex);
        }
        vlthread_mutex_unlock(&w->mutex);
    } catch (...) {
        // A raise must not leave a thread's start routine.
    }
    vlthread_rwlock_wrlock(&ks_svc_thread_lock);
    worker_unlink(w);
    vlthread_rwlock_unlock(&ks_svc_thread_lock);
    pthread_cond_destroy(&w->cond);
    vlthread_mutex_destroy(&w->mutex);
    free(w);
    return nullptr;
}

// Stops and joins every waiting worker. Caller holds ks_svc_thread_lock for writing.
void stop_workers()
{
    while (ks_svc_waiting_threads != nullptr) {
        ks_svc_worker *w = ks_svc_waiting_threads;
        vlthread_mutex_lock(&w->mutex);
        w->state = 2;
        const vlthread_t tid = w->tid;
        vlthread_mutex_unlock(&w->mutex);
        pthread_cond_signal(&w->cond);
        vlthread_rwlock_unlock(&ks_svc_thread_lock);
        vlthread_join(tid, nullptr); // the worker takes itself off the list
        vlthread_rwlock_wrlock(&ks_svc_thread_lock);
    }
}

// The wake-up pipe whose read end joins the read set, so that a select
// started before a worker changed the set returns.
void make_update_select_pipe()
{
    vlthread_rwlock_wrlock(&ks_svc_pipe_lock);
    if (ks_svc_pipe_write_fd != -1) {
        vlthread_rwlock_unlock(&ks_svc_pipe_lock);
        return;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0 || fds[0] >= KS_FD_SETSIZE) {
        static const char msg[] = "ks_mk_update_select_pipe: problem creating pipe\n";
        (void)!write(2, msg, sizeof msg - 1);
        abort();
    }
    ks_svc_pipe_read_fd = fds[0];
    ks_svc_pipe_write_fd = fds[1];
    vlthread_rwlock_unlock(&ks_svc_pipe_lock);
    vlthread_rwlock_wrlock(&ks_svc_fd_lock);
    ks_fdset_set(fds[0], &ks_svc_fdset);
    vlthread_rwlock_unlock(&ks_svc_fd_lock);
}

} // namespace

int ks_rpc_control(int op, int *arg)
{
    int done = 0;
    switch (op) {
    case KS_RPC_SET_MAXREC:
        if (*arg > 0) {
            vlthread_rwlock_wrlock(&ks_svc_fd_lock);
            __ks_svc_maxrec = *arg;
            vlthread_rwlock_unlock(&ks_svc_fd_lock);
            done = 1;
        }
        break;
    case KS_RPC_GET_MAXREC:
        vlthread_rwlock_rdlock(&ks_svc_fd_lock);
        *arg = __ks_svc_maxrec;
        vlthread_rwlock_unlock(&ks_svc_fd_lock);
        done = 1;
        break;
    case KS_RPC_SET_MT_MODE:
        vlthread_rwlock_wrlock(&ks_svc_thread_lock);
        if ((*arg == 0 || *arg == 1) && !ks_svc_threads_running) {
            ks_svc_mt_mode = *arg;
            done = 1;
        }
        vlthread_rwlock_unlock(&ks_svc_thread_lock);
        break;
    case KS_RPC_GET_MT_MODE:
        vlthread_rwlock_rdlock(&ks_svc_thread_lock);
        *arg = ks_svc_mt_mode;
        vlthread_rwlock_unlock(&ks_svc_thread_lock);
        done = 1;
        break;
    case KS_RPC_SET_MAX_THREADS:
        vlthread_rwlock_wrlock(&ks_svc_thread_lock);
        if (*arg > 0 && !ks_svc_threads_running) {
            ks_svc_mt_max_threads = *arg;
            done = 1;
        }
        vlthread_rwlock_unlock(&ks_svc_thread_lock);
        break;
    case KS_RPC_GET_MAX_THREADS:
        vlthread_rwlock_rdlock(&ks_svc_thread_lock);
        *arg = ks_svc_mt_max_threads;
        vlthread_rwlock_unlock(&ks_svc_thread_lock);
        done = 1;
        break;
    default:
        break;
    }
    return done;
}

int ks_svc_setup_threads(void)
{
    vlthread_rwlock_wrlock(&ks_svc_thread_lock);
    if (ks_svc_threads_running) {
        vlthread_rwlock_unlock(&ks_svc_thread_lock);
        return 0;
    }
    ks_svc_threads_running = 1;
    if (!ks_svc_mt_mode) {
        vlthread_rwlock_unlock(&ks_svc_thread_lock);
        return 1;
    }
    for (int i = 0; i < ks_svc_mt_max_threads; i++) {
        auto *w = static_cast<ks_svc_worker *>(calloc(1, sizeof(ks_svc_worker)));
        bool ok = w != nullptr && pthread_cond_init(&w->cond, nullptr) == 0;
        if (ok && vlthread_mutex_init_noraise(&w->mutex) != 0) {
            pthread_cond_destroy(&w->cond);
            ok = false;
        }
        if (ok && vlthread_create(&w->tid, nullptr, ks_svc_worker_thread_main, w) != 0) {
            pthread_cond_destroy(&w->cond);
            vlthread_mutex_destroy(&w->mutex);
            ok = false;
        }
        if (!ok) {
            free(w);
            stop_workers();
            vlthread_rwlock_unlock(&ks_svc_thread_lock);
            return 0;
        }
        w->next = ks_svc_waiting_threads;
        ks_svc_waiting_threads = w;
    }
    vlthread_rwlock_unlock(&ks_svc_thread_lock);
    make_update_select_pipe();
    return 1;
}
