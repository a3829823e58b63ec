// The RPC runtime's process-wide settings, its locks, and ks_rpc_control.
#include <limits.h>

#include "lib/rpc/ks_rpc_int.h"
#include "lib/rpc/ks_xdrrec.h"

// Holds the runtime's process-wide settings and the locks around them, and gives programs one
// switch to read or change them. A set operation checks the value behind the pointer and stores it
// under a write lock; a get operation copies the setting out under a read lock. Record-size, reply
// and connection settings go with ks_svc_fd_lock, and the thread settings with ks_svc_thread_lock.
// The record budget is not kept here: it is passed on to the record stream module. The result is 1
// when the request was carried out and 0 when it was refused or unknown.
int __ks_svc_maxrec = 0;
int __ks_svc_reply_queue_max = 0;
int __ks_svc_reply_budget = 64 * 1024 * 1024;
int __ks_svc_idle_close = 600;
int __ks_svc_conn_max = 0;
int __ks_svc_peer_conn_max = 0;
int ks_svc_mt_mode = 0;
int ks_svc_mt_max_threads = 16;
// While this is nonzero, ks_rpc_control refuses to change the thread mode and the thread maximum.
int ks_svc_threads_running = 0;

// None of these defers signals: they are taken around socket work and by
// worker threads, and never held while a dispatch routine runs.
vlthread_rwlock_t ks_svc_fd_lock = VLTHREAD_RWLOCK_INITIALIZER_NORAISE;
vlthread_rwlock_t ks_svc_lock = VLTHREAD_RWLOCK_INITIALIZER_NORAISE;
vlthread_rwlock_t ks_svc_thread_lock = VLTHREAD_RWLOCK_INITIALIZER_NORAISE;
vlthread_rwlock_t ks_svc_pipe_lock = VLTHREAD_RWLOCK_INITIALIZER_NORAISE;
vlthread_mutex_t ks_authsvc_lock = VLTHREAD_MUTEX_INITIALIZER_NORAISE;
vlthread_mutex_t ks_ops_lock = VLTHREAD_MUTEX_INITIALIZER_NORAISE;

// For every known operation arg must point to an int: setters read it, getters write it. A refused
// set leaves the setting as it was.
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
        // The test and the store share one write lock, so no other holder of the lock can run
        // between them. With threads running, even setting the present mode again returns 0.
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
    case KS_RPC_SET_RECORD_BUDGET:
        if (*arg > 0) {
            // The value is positive here, so the cast cannot wrap, and the stream module's 0 (no
            // budget) cannot be set this way.
            ks_xdrrec_set_budget((size_t)*arg);
            done = 1;
        }
        break;
    case KS_RPC_GET_RECORD_BUDGET: {
        // The budget is a size_t and may not fit the caller's int, so it is capped: 4 GiB reads as
        // 2147483647, while 64 MiB reads as itself.
        const size_t b = ks_xdrrec_budget();
        *arg = b > (size_t)INT_MAX ? INT_MAX : (int)b;
        done = 1;
        break;
    }
    case KS_RPC_SET_REPLY_QUEUE:
    case KS_RPC_SET_REPLY_BUDGET:
        // Zero is accepted for the reply queue only; the reply budget must be positive.
        if (*arg > 0 || (op == KS_RPC_SET_REPLY_QUEUE && *arg == 0)) {
            vlthread_rwlock_wrlock(&ks_svc_fd_lock);
            (op == KS_RPC_SET_REPLY_QUEUE ? __ks_svc_reply_queue_max : __ks_svc_reply_budget) = *arg;
            vlthread_rwlock_unlock(&ks_svc_fd_lock);
            done = 1;
        }
        break;
    case KS_RPC_GET_REPLY_QUEUE:
    case KS_RPC_GET_REPLY_BUDGET:
        vlthread_rwlock_rdlock(&ks_svc_fd_lock);
        *arg = op == KS_RPC_GET_REPLY_QUEUE ? __ks_svc_reply_queue_max : __ks_svc_reply_budget;
        vlthread_rwlock_unlock(&ks_svc_fd_lock);
        done = 1;
        break;
    case KS_RPC_SET_IDLE_CLOSE:
    case KS_RPC_SET_CONN_MAX:
    case KS_RPC_SET_PEER_CONN_MAX:
        // Zero is accepted for the idle time only. Both connection maximums start at 0, but once
        // set they cannot go back to it through this call.
        if (*arg > 0 || (op == KS_RPC_SET_IDLE_CLOSE && *arg == 0)) {
            vlthread_rwlock_wrlock(&ks_svc_fd_lock);
            (op == KS_RPC_SET_IDLE_CLOSE ? __ks_svc_idle_close
             : op == KS_RPC_SET_CONN_MAX ? __ks_svc_conn_max
                                         : __ks_svc_peer_conn_max) = *arg;
            vlthread_rwlock_unlock(&ks_svc_fd_lock);
            done = 1;
        }
        break;
    case KS_RPC_GET_IDLE_CLOSE:
    case KS_RPC_GET_CONN_MAX:
    case KS_RPC_GET_PEER_CONN_MAX: {
        vlthread_rwlock_rdlock(&ks_svc_fd_lock);
        int conn_max = 0, peer_max = 0;
        // The connection maximums are taken from this helper and not straight from the variables;
        // it runs with ks_svc_fd_lock held for reading.
        __ks_svc_conn_limits(&conn_max, &peer_max);
        *arg = op == KS_RPC_GET_IDLE_CLOSE ? __ks_svc_idle_close : op == KS_RPC_GET_CONN_MAX ? conn_max : peer_max;
        vlthread_rwlock_unlock(&ks_svc_fd_lock);
        done = 1;
        break;
    }
    default:
        break;
    }
    return done;
}
