// Internals shared by the RPC runtime's sources: locks and settings, the
// transport and address helpers, the request record's credential area and
// the authentication checks. Not for use outside lib/rpc.
#pragma once

#include <netconfig.h>
#include <stdint.h>
#include <sys/socket.h>

#include "lib/ks/proc/vlthread.h"
#include "lib/rpc/ks_rpc_svc.h"

#include <rpc/auth_unix.h> // after ks_rpc_svc.h: needs the message types

// --- settings and locks (mt_misc.cpp) ------------------------------------------------

extern int __ks_svc_maxrec;
extern int __ks_svc_reply_queue_max; // KS_RPC_SET_REPLY_QUEUE
extern int __ks_svc_reply_budget;    // KS_RPC_SET_REPLY_BUDGET
extern int __ks_svc_idle_close;      // KS_RPC_SET_IDLE_CLOSE
extern int __ks_svc_conn_max;        // KS_RPC_SET_CONN_MAX; 0: from the descriptor limit
extern int __ks_svc_peer_conn_max;   // KS_RPC_SET_PEER_CONN_MAX; 0: from the high-water mark
extern int ks_svc_mt_mode;
extern int ks_svc_mt_max_threads;
extern int ks_svc_threads_running;

extern vlthread_rwlock_t ks_svc_fd_lock;     // transport table, ks_svc_fdset, maximum record size
extern vlthread_rwlock_t ks_svc_lock;        // program list
extern vlthread_rwlock_t ks_svc_thread_lock; // worker lists
extern vlthread_rwlock_t ks_svc_pipe_lock;   // wake-up pipe, its pending flag, main-thread-in-select
extern vlthread_mutex_t ks_authsvc_lock;     // added credential flavours
extern vlthread_mutex_t ks_ops_lock;         // one-time filling of operation tables

// --- server core (svc.cpp) -----------------------------------------------------------

extern ks_svcxprt_t **__ks_svc_xports;

// Caller holds ks_svc_fd_lock for writing.
void __ks_xprt_unregister_unlocked(ks_svcxprt_t *xprt);
// TRUE when xprt is the transport registered at descriptor fd (takes
// ks_svc_fd_lock for reading). Does not touch *xprt, which may be freed.
bool __ks_xprt_is_registered(int fd, const ks_svcxprt_t *xprt);
// Receives and dispatches until the transport is idle; destroys a dead one.
void ks_svc_process_request(ks_svcxprt_t *xprt);
// Authenticates and dispatches one decoded call. TRUE when a dispatch routine ran.
bool ks_svc_handle_message(ks_svcxprt_t *xprt, struct rpc_msg *msg, ks_svc_req_t *req);
// Wakes the main thread's select through the update-select pipe, when it is waiting there.
void __ks_svc_wake_main(void);

// --- connection rules (svc_vc.cpp) ------------------------------------------------------

// The high-water mark and the bound of one peer in force (ks_svc_fd_lock
// held for reading or writing).
void __ks_svc_conn_limits(int *conn_max, int *peer_conn_max);

// --- worker pool (svc_mt.cpp) ------------------------------------------------------------

// Hands a ready transport to a worker (multithreaded mode).
void __ks_svc_hand_to_worker(ks_svcxprt_t *xprt);
// Detaches xprt from any worker that holds it. Caller holds ks_svc_fd_lock for writing.
void __ks_svc_detach_worker(ks_svcxprt_t *xprt);
extern ks_svcxprt_t *ks_svc_pipe_xprt;
extern int ks_svc_main_thread_in_select;
extern int ks_svc_pipe_write_fd;
extern int ks_svc_pipe_written;

// --- credential area of one request ----------------------------------------------------

#define KS_MAX_AUTH_BYTES 400
#define KS_RQCRED_SIZE 1600

// Each request's own buffers: the credential and verifier bodies as they
// came, and the decoded credentials.
struct ks_svc_cred_area_t {
    char cred_body[KS_MAX_AUTH_BYTES];
    char verf_body[KS_MAX_AUTH_BYTES];
    alignas(8) char decoded[KS_RQCRED_SIZE];
};

// Points the call message's credential and verifier at the area's buffers,
// so that decoding the call header allocates nothing.
void __ks_svc_prepare_msg(struct rpc_msg *msg, ks_svc_cred_area_t *area);

// The AUTH_UNIX check: decodes the credential body into req->rq_clntcred
// (which must point to a KS_RQCRED_SIZE area): machine name up to 255
// bytes, at most 16 groups, fields within the declared length. AUTH_OK or
// AUTH_BADCRED. Checks the form only.
enum auth_stat _ks_svcauth_unix(ks_svc_req_t *req, struct rpc_msg *msg);

// --- transport and address helpers (rpc_generic.cpp) ------------------------------------

// Socket kind.
struct __ks_rpc_sockinfo {
    int si_af;
    int si_proto;
    int si_socktype;
    int si_alen;
};

unsigned __ks_rpc_get_t_size(int family, int protocol, int size);
unsigned __ks_rpc_get_a_size(int family);
bool_t __ks_rpc_fd2sockinfo(int fd, __ks_rpc_sockinfo *sip);
bool_t __ks_rpc_nconf2sockinfo(const struct netconfig *nconf, __ks_rpc_sockinfo *sip);
int __ks_rpc_nconf2fd(const struct netconfig *nconf);
bool_t __ks_rpc_sockinfo2netid(const __ks_rpc_sockinfo *sip, const char **netid);
int __ks_rpc_seman2socktype(int semantics);
int __ks_rpc_socktype2seman(int socktype);
bool_t __ks_rpc_sockisbound(int fd);
struct netconfig *__ks_rpc_getconfip(const char *nettype);
void *__ks_rpc_setconf(const char *nettype);
struct netconfig *__ks_rpc_getconf(void *handle);
void __ks_rpc_endconf(void *handle);
struct netconfig *__ks_rpcgettp(int fd);
int __ks_rpc_fixup_addr(struct netbuf *newaddr, const struct netbuf *known);
char *ks_taddr2uaddr(const struct netconfig *nconf, const struct netbuf *addr);
struct netbuf *ks_uaddr2taddr(const struct netconfig *nconf, const char *uaddr);
int __ks_rpc_dtbsize(void);
int ks_rpc_dtablesize(void);
void ks_warnx(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void ks_warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int ks_ffs(uint32_t word);
int ks_bindresvport(int sd, struct sockaddr_in *sin);
int ks_bindresvport_sa(int sd, struct sockaddr *sa);
