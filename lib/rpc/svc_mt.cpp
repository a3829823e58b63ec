// The worker pool and the update-select pipe. The main thread keeps
// selecting on ks_svc_fdset and hands each ready transport to an idle
// worker; a connection or listener leaves the set while a worker holds it,
// a datagram transport stays and gives the worker a per-request clone.
// Workers put descriptors back and wake the main thread's select through
// the pipe, whose read end is a transport of its own.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "lib/ks/cred/sysutl.h"
#include "lib/rpc/ks_rpc_int.h"

ks_svcxprt_t *ks_svc_pipe_xprt = nullptr;
int ks_svc_main_thread_in_select = 1; // ks_svc_pipe_lock
int ks_svc_pipe_write_fd = -1;        // ks_svc_pipe_lock
int ks_svc_pipe_written = 0;          // ks_svc_pipe_lock

namespace {

// A worker. The record is freed by the worker itself when it ends.
struct ks_svc_worker {
    ks_svc_worker *next;
    vlthread_cond_t cond;
    vlthread_mutex_t mutex; // guards the fields below
    vlthread_t tid;
    int list_flag;          // 0 waiting list, 1 working list
    int state;              // 0 idle, 1 work to do, 2 exit
    ks_svcxprt_t *xprt;     // null once the transport was destroyed meanwhile
};

// Both lists: ks_svc_thread_lock.
ks_svc_worker *ks_svc_waiting_threads = nullptr;
ks_svc_worker *ks_svc_working_threads = nullptr;

vlthread_mutex_t ks_svc_main_thread_wait_lock = VLTHREAD_MUTEX_INITIALIZER_NORAISE;
vlthread_cond_t ks_svc_main_thread_wait_event;
int ks_svc_main_thread_waiting = 0; // ks_svc_main_thread_wait_lock

bool unlink_from(ks_svc_worker **head, ks_svc_worker *w)
{
    for (ks_svc_worker **pp = head; *pp != nullptr; pp = &(*pp)->next)
        if (*pp == w) {
            *pp = w->next;
            w->next = nullptr;
            return true;
        }
    return false;
}

[[noreturn]] void fatal(const char *msg)
{
    (void)!write(2, msg, strlen(msg));
    abort();
}

// --- the pipe transport -------------------------------------------------------------

bool_t update_select_request(ks_svcxprt_t *xprt, struct rpc_msg *)
{
    char byte;
    if (read(xprt->xp_fd, &byte, 1) != 1) {
        static const char msg[] = "update_select_request: bad read count\n";
        (void)!write(2, msg, sizeof msg - 1);
    }
    vlthread_rwlock_wrlock(&ks_svc_pipe_lock);
    ks_svc_pipe_written = 0;
    vlthread_rwlock_unlock(&ks_svc_pipe_lock);
    return FALSE;
}

enum ks_xprt_stat_t pipe_stat(ks_svcxprt_t *) { return KS_XPRT_IDLE; }
bool_t pipe_getargs(ks_svcxprt_t *, xdrproc_t, void *) { abort(); }
bool_t pipe_reply(ks_svcxprt_t *, struct rpc_msg *) { abort(); }
XDR *pipe_get_xdrs(ks_svcxprt_t *) { abort(); }

void update_select_destroy(ks_svcxprt_t *xprt)
{
    ks_xprt_unregister(xprt);
    vlthread_rwlock_wrlock(&ks_svc_pipe_lock);
    if (ks_svc_pipe_write_fd != -1) close(ks_svc_pipe_write_fd);
    ks_svc_pipe_write_fd = -1;
    ks_svc_pipe_written = 0;
    if (ks_svc_pipe_xprt == xprt) ks_svc_pipe_xprt = nullptr;
    vlthread_rwlock_unlock(&ks_svc_pipe_lock);
    close(xprt->xp_fd);
    free(xprt);
}

const ks_xp_ops_t pipe_ops = {
    update_select_request, pipe_stat, pipe_getargs, pipe_reply, pipe_get_xdrs, pipe_reply, pipe_getargs,
    update_select_destroy,
};

// --- workers -------------------------------------------------------------------------

// Serves what the main thread handed over.
void serve(ks_svc_worker *w, ks_svcxprt_t *xprt)
{
    if (xprt->xp_ops2 != nullptr && xprt->xp_ops2->xp_control(xprt, KS_SVCGET_IS_CLONE, nullptr)) {
        struct rpc_msg *msg = nullptr;
        if (xprt->xp_ops2->xp_control(xprt, KS_SVCGET_CLONE_MSG, &msg) && msg != nullptr) {
            ks_svc_cred_area_t area;
            ks_svc_req_t req;
            req.rq_clntcred = area.decoded;
            (void)ks_svc_handle_message(xprt, msg, &req);
        }
        xprt->xp_ops->xp_destroy(xprt); // a clone leaves the shared socket alone
        vlthread_rwlock_wrlock(&ks_svc_fd_lock);
        __ks_svc_wake_main();
        vlthread_rwlock_unlock(&ks_svc_fd_lock);
        return;
    }
    ks_svc_process_request(xprt);
    // Put the descriptor back unless the transport was destroyed meanwhile.
    vlthread_rwlock_wrlock(&ks_svc_fd_lock);
    {
        vlthread_locked held(&w->mutex);
        if (w->xprt != nullptr && __ks_svc_xports != nullptr && __ks_svc_xports[xprt->xp_fd] == xprt) {
            ks_fdset_set(xprt->xp_fd, &ks_svc_fdset);
            __ks_svc_wake_main();
        }
    }
    vlthread_rwlock_unlock(&ks_svc_fd_lock);
}

void worker_loop(ks_svc_worker *w)
{
    for (;;) {
        vlthread_locked held(&w->mutex);
        bool told_main = false;
        while (w->state == 0) {
            w->list_flag = 0;
            if (!told_main) {
                // Idle again: a main thread waiting for a worker may go on.
                held.unlock();
                {
                    vlthread_locked main_wait(&ks_svc_main_thread_wait_lock);
                    if (ks_svc_main_thread_waiting) pthread_cond_signal(&ks_svc_main_thread_wait_event);
                }
                held.lock();
                told_main = true;
                continue;
            }
            vlthread_cond_wait(&w->cond, &w->mutex);
        }
        if (w->state == 2) {
            return;
        }
        w->list_flag = 1;
        ks_svcxprt_t *xprt = w->xprt;
        held.unlock();
        if (xprt != nullptr) serve(w, xprt);

        vlthread_rwlock_wrlock(&ks_svc_thread_lock);
        const bool was_working = unlink_from(&ks_svc_working_threads, w);
        if (was_working) {
            w->next = ks_svc_waiting_threads;
            ks_svc_waiting_threads = w;
        }
        held.lock();
        w->xprt = nullptr;
        w->state = was_working ? 0 : 2;
        held.unlock();
        vlthread_rwlock_unlock(&ks_svc_thread_lock);
    }
}

void *ks_svc_worker_thread_main(void *arg)
{
    auto *w = static_cast<ks_svc_worker *>(arg);
    try {
        worker_loop(w);
    } catch (...) {
        // A raise must not leave a thread's start routine; the worker ends.
    }
    vlthread_rwlock_wrlock(&ks_svc_thread_lock);
    if (!unlink_from(&ks_svc_working_threads, w)) (void)unlink_from(&ks_svc_waiting_threads, w);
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
        vlthread_t tid;
        {
            vlthread_locked held(&w->mutex);
            w->state = 2;
            tid = w->tid;
            pthread_cond_signal(&w->cond);
        }
        vlthread_rwlock_unlock(&ks_svc_thread_lock);
        vlthread_join(tid, nullptr); // the worker takes itself off the list
        vlthread_rwlock_wrlock(&ks_svc_thread_lock);
    }
}

} // namespace

void __ks_svc_wake_main(void)
{
    vlthread_rwlock_wrlock(&ks_svc_pipe_lock);
    if (ks_svc_pipe_write_fd != -1 && ks_svc_main_thread_in_select && !ks_svc_pipe_written) {
        const char zero = 0;
        if (write(ks_svc_pipe_write_fd, &zero, 1) == 1) ks_svc_pipe_written = 1;
    }
    vlthread_rwlock_unlock(&ks_svc_pipe_lock);
}

void __ks_svc_detach_worker(ks_svcxprt_t *xprt)
{
    vlthread_rwlock_rdlock(&ks_svc_thread_lock);
    for (ks_svc_worker *w = ks_svc_working_threads; w != nullptr; w = w->next) {
        vlthread_locked held(&w->mutex);
        if (w->xprt == xprt) w->xprt = nullptr;
    }
    vlthread_rwlock_unlock(&ks_svc_thread_lock);
}

void __ks_svc_hand_to_worker(ks_svcxprt_t *xprt)
{
    // Wait for an idle worker; only this thread takes workers off the waiting list.
    {
        vlthread_locked held(&ks_svc_main_thread_wait_lock);
        for (;;) {
            vlthread_rwlock_rdlock(&ks_svc_thread_lock);
            const bool none = ks_svc_waiting_threads == nullptr;
            vlthread_rwlock_unlock(&ks_svc_thread_lock);
            if (!none) break;
            ks_svc_main_thread_waiting = 1;
            vlthread_cond_wait(&ks_svc_main_thread_wait_event, &ks_svc_main_thread_wait_lock);
            ks_svc_main_thread_waiting = 0;
        }
    }

    ks_svcxprt_t *target = xprt;
    ks_svcxprt_t *clone = nullptr;
    if (xprt->xp_ops2 != nullptr && xprt->xp_ops2->xp_control(xprt, KS_SVCGET_XP_CLONE, &clone) && clone != nullptr) {
        // A datagram: read it into the clone; the socket stays in the set.
        if (!clone->xp_ops->xp_recv(clone, nullptr)) {
            clone->xp_ops->xp_destroy(clone);
            return;
        }
        target = clone;
    } else {
        vlthread_rwlock_wrlock(&ks_svc_fd_lock);
        if (__ks_svc_xports != nullptr && __ks_svc_xports[xprt->xp_fd] == xprt) ks_fdset_clr(xprt->xp_fd, &ks_svc_fdset);
        vlthread_rwlock_unlock(&ks_svc_fd_lock);
    }

    vlthread_rwlock_wrlock(&ks_svc_thread_lock);
    ks_svc_worker *w = ks_svc_waiting_threads;
    ks_svc_waiting_threads = w->next;
    w->next = ks_svc_working_threads;
    ks_svc_working_threads = w;
    {
        vlthread_locked held(&w->mutex);
        w->state = 1;
        w->xprt = target;
    }
    vlthread_rwlock_unlock(&ks_svc_thread_lock);
    vlthread_locked held(&w->mutex);
    pthread_cond_signal(&w->cond);
}

void ks_mk_update_select_pipe(void)
{
    vlthread_rwlock_wrlock(&ks_svc_pipe_lock);
    if (ks_svc_pipe_write_fd != -1) {
        vlthread_rwlock_unlock(&ks_svc_pipe_lock);
        return;
    }
    int fds[2];
    if (pipe(fds) != 0) fatal("ks_mk_update_select_pipe: problem creating pipe\n");
    auto *xprt = static_cast<ks_svcxprt_t *>(calloc(1, sizeof(ks_svcxprt_t)));
    if (xprt == nullptr) fatal("ks_mk_update_select_pipe: out of memory\n");
    xprt->xp_fd = fds[0];
    xprt->xp_ops = &pipe_ops;
    ks_svc_pipe_write_fd = fds[1];
    ks_svc_pipe_xprt = xprt;
    vlthread_rwlock_unlock(&ks_svc_pipe_lock);
    (void)sysutl_set_cloexec_file(fds[1], 1);
    if (!ks_xprt_register(xprt)) fatal("ks_mk_update_select_pipe: problem creating pipe\n");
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
    if (pthread_cond_init(&ks_svc_main_thread_wait_event, nullptr) != 0) {
        ks_svc_threads_running = 0;
        vlthread_rwlock_unlock(&ks_svc_thread_lock);
        return 0;
    }
    for (int i = 0; i < ks_svc_mt_max_threads; i++) {
        auto *w = static_cast<ks_svc_worker *>(calloc(1, sizeof(ks_svc_worker)));
        bool ok = w != nullptr && pthread_cond_init(&w->cond, nullptr) == 0;
        if (ok && vlthread_mutex_init_noraise(&w->mutex) != 0) {
            pthread_cond_destroy(&w->cond);
            ok = false;
        }
        if (ok) {
            // On the list before it runs: its first idle pass may look for itself.
            w->next = ks_svc_waiting_threads;
            ks_svc_waiting_threads = w;
            if (vlthread_create(&w->tid, nullptr, ks_svc_worker_thread_main, w) != 0) {
                ks_svc_waiting_threads = w->next;
                pthread_cond_destroy(&w->cond);
                vlthread_mutex_destroy(&w->mutex);
                ok = false;
            }
        }
        if (!ok) {
            free(w);
            stop_workers();
            vlthread_rwlock_unlock(&ks_svc_thread_lock);
            return 0;
        }
    }
    vlthread_rwlock_unlock(&ks_svc_thread_lock);
    ks_mk_update_select_pipe();
    return 1;
}
