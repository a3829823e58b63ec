// The RPC runtime's server side as the base library sees it: the exported
// read set that the event loop watches, the runtime's settings, the worker
// pool start, and the request and AUTH_UNIX records handed to dispatchers.
// No libtirpc header is needed to use it.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include "lib/ks/proc/ks_fdset.h"

// One bit per registered transport the main thread should wait on (a
// descriptor is out of the set while a worker owns it). Servers hand it to
// rt_handle_fd_set(RT_READ, ...) and pass the ready part to the runtime.
extern ks_fdset_t ks_svc_fdset;
// The highest descriptor with a registered transport, -1 when none; no bit
// above it is set in ks_svc_fdset.
extern int ks_svc_maxfd;
// One bit per connection with reply bytes its socket has not taken yet
// (KS_RPC_SET_REPLY_QUEUE). Servers that turn the queue on hand it to
// rt_handle_fd_set(RT_WRITE, ...) and pass the ready part to ks_svc_sendset.
extern ks_fdset_t ks_svc_wrfdset;

// ks_rpc_control operations.
#define KS_RPC_SET_MAXREC 0      // maximum record size of non-blocking connections (> 0)
#define KS_RPC_GET_MAXREC 1
#define KS_RPC_SET_MT_MODE 2     // 0 requests served in the main thread, 1 worker threads
#define KS_RPC_GET_MT_MODE 3
#define KS_RPC_SET_MAX_THREADS 4 // number of worker threads (> 0)
#define KS_RPC_GET_MAX_THREADS 5
// Bytes that all non-blocking connections together may hold in records not
// yet whole (> 0; 64 MiB by default). A connection whose record would pass
// it is closed, and the first of a run of such closings is logged. The
// connections of one peer address hold at most a quarter of it (or one
// record of the maximum size, when that is more); those of a caller the
// server trusts (root on this host, from a reserved port) are never closed
// for it.
#define KS_RPC_SET_RECORD_BUDGET 10
#define KS_RPC_GET_RECORD_BUDGET 11
// Reply bytes one connection may have waiting for its peer (>= 0; taken by
// connections made afterwards). 0, the default: a reply write waits for the
// peer for a bounded time. Otherwise what the socket does not take at once
// is queued and sent from the event loop (ks_svc_wrfdset), and a connection
// whose queue would pass this many bytes is closed. Worker threads (which
// may wait) always write the first way.
#define KS_RPC_SET_REPLY_QUEUE 12
#define KS_RPC_GET_REPLY_QUEUE 13
// Reply bytes all connections together may have queued (> 0; 64 MiB by
// default); past it the connection whose reply would pass it is closed.
#define KS_RPC_SET_REPLY_BUDGET 14
#define KS_RPC_GET_REPLY_BUDGET 15

// The rules every connection is kept to (any server on the runtime): a
// connection silent this many seconds (no byte received, no reply byte
// taken by its peer) is closed, by a timer on the event loop and on the
// loop's clock (>= 0; 0: never; 600 by default).
#define KS_RPC_SET_IDLE_CLOSE 16
#define KS_RPC_GET_IDLE_CLOSE 17
// The high-water mark: a connection that makes more than this many open
// closes the least recently active one (> 0; by default the descriptor
// limit, at most 16384, less an eighth of it, and at least 64 or half a
// smaller limit, kept for the server's own files).
#define KS_RPC_SET_CONN_MAX 18
#define KS_RPC_GET_CONN_MAX 19
// Connections of one peer address: one more closes that peer's least
// recently active one (> 0; a quarter of the high-water mark by default).
// Connections of a caller the server trusts (root on this host, from a
// reserved port) count, but are never the ones closed for these two.
#define KS_RPC_SET_PEER_CONN_MAX 20
#define KS_RPC_GET_PEER_CONN_MAX 21

// Reads or changes a setting: 1 done, 0 refused (a value out of range, a
// mode or thread count once the pool has been started, an unknown operation).
int ks_rpc_control(int op, int *arg);

// Starts the worker pool once: 1 started (in single-threaded mode only marked
// started); 0 when called again or when the workers could not be made (those
// made are stopped and joined first).
int ks_svc_setup_threads(void);

// Credential flavours (ONC RPC numbers).
#define KS_AUTH_NONE 0
#define KS_AUTH_UNIX 1
#define KS_AUTH_SHORT 2

// Opaque authentication as it came on the wire.
struct ks_opaque_auth_t {
    int32_t oa_flavor;
    char *oa_base;
    unsigned oa_length;
};

struct ks_svcxprt_t; // a server transport, owned by the runtime

// The request handed to a service's dispatcher for one call; it and what it
// points to stay valid until the call's reply has been sent.
struct ks_svc_req_t {
    uint32_t rq_prog;
    uint32_t rq_vers;
    uint32_t rq_proc;
    ks_opaque_auth_t rq_cred;   // flavour and raw body of the caller's credentials
    void *rq_clntcred;          // decoded credentials: ks_authunix_parms_t for KS_AUTH_UNIX
    ks_svcxprt_t *rq_xprt;
};

// Limits of the AUTH_UNIX check: longer names and gid lists are refused.
#define KS_AUTHUNIX_MAX_MACHNAME 255
#define KS_AUTHUNIX_MAX_GIDS 16

// The decoded AUTH_UNIX (AUTH_SYS) credentials of a call; the runtime checks
// their form only, never the identity.
struct ks_authunix_parms_t {
    unsigned long aup_time; // the client's stamp
    char *aup_machname;
    uid_t aup_uid;
    gid_t aup_gid;
    unsigned aup_len;       // number of gids
    gid_t *aup_gids;
};
