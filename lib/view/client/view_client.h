// The client side of the view protocol used by the tools and the mount: a
// handle on a view's server found by the view's tag, and the calls made
// through it.
//
// Every call returns 0, the server's status, TBS_ST_TIMEOUT for an RPC failure
// or TBS_ST_VERSION_MISMATCH when the server does not offer the procedure; an
// RPC failure is printed (ks_clnt_perror) with the procedure's name unless the
// handle is quiet.
//
// A handle serves one call at a time: calls through it from several threads
// are taken in turn (a lock). A call goes out with the caller's identity
// given (view_client_call_as) or the process's own. A connection the server
// closed, or one that failed a call, is dropped; the next call finds the
// server again by the view's tag (a server that was restarted) and makes a
// new connection, so a handle outlives its server. Every wait is bounded by
// the handle's time-out: a connection not made within it fails as a reply
// that does not come does (RPC_TIMEDOUT), and both are measured on the event
// loop's clock (rt_get_clock), which tests may drive.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <sys/types.h>

#include "lib/rpc/ks_clnt.h"
#include "lib/ks/proc/ks_product.h"
#include "lib/platform/locbroker.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"
#include "lib/view/view_xdr.h"

struct view_client_t {
    CLIENT *clnt; // NULL between a dropped connection and the next call
    int sock;     // clnt's socket, -1 without one
    tbs_uuid_t view_uuid;
    uint32_t xid; // the last request's transaction id (taken atomically)
    char tag[VIEW_MAX_PATH + 1]; // the view's tag, to find the server again
    char machname[256];          // AUTH_UNIX's machine name, made once
    struct timeval timeout;      // reply time-out of each call, and the bound on making a connection
    enum clnt_stat last_rpc;     // the RPC outcome of the last call (RPC_TIMEDOUT: no answer in time)
    bool quiet;                  // RPC failures are not printed
    pthread_mutex_t lock;        // held across a call and a reconnection
    pthread_mutex_t sock_lock;   // guards sock and aborted against view_client_abort
    bool aborted;                // view_client_abort was called since view_client_reset_abort
    uint32_t connections;        // connections made so far, the first included (under lock)
};

// The identity a call is made as: AUTH_UNIX's uid, gid and up to 16
// supplementary groups.
struct view_client_cred_t {
    uid_t uid;
    gid_t gid;
    int ngroups;
    gid_t groups[16];
};
typedef view_client_t *view_client_h_t;

// Where a view's registry records say it is, and whose word counts for it.
struct view_where_t {
    tbs_uuid_t uuid;
    char storage[1024]; // its storage directory; "" when its object record is not believed
    char host[256];     // the storage's host; "" likewise
    // What stands for its owner when its servers' port records are judged:
    // on its host its storage directory, from another host its object
    // record; "" when neither is known (root's records alone then count).
    char owner_path[KS_PRODUCT_DIR_SIZE];
};
// The view of a uuid: 0 with *where (storage and host "" when its object
// record cannot be read), or the registry's status.
tbs_status_t view_where_by_uuid(const tbs_uuid_t *uuid, view_where_t *where);
// The view registered under tag (registry class 1): 0 with *where, or
// TBS_ST_NOT_FOUND when no believed record holds the tag.
tbs_status_t view_where_by_tag(const char *tag, view_where_t *where);
// The live servers of the view at w (at most LOCBROKER_MAX_SOCKS, in out):
// those whose records may speak for it first, then those another user runs
// for it (a temporary server, running as nobody or as whoever started it,
// is no more than that); their count (0 when none runs or none can be read).
int view_live_servers(const view_where_t *w, locbroker_server_info_t *out);

// What stands between a tool and the server of a view, as tools tell it
// (each kind its own exit status and message).
enum view_unreached_t {
    VIEW_UNREACHED_NO_SUCH_TAG,   // no view is registered under the tag on this host
    VIEW_UNREACHED_NOT_RUNNING,   // registered, but no server of it runs
    VIEW_UNREACHED_TEMPORARY,     // only a temporary server runs for it (another user's record)
    VIEW_UNREACHED_NOT_ANSWERING, // a server runs but took no connection, or gave no answer, in time
    VIEW_UNREACHED_NO_CONNECTION, // a server of this host runs but refuses connections
    VIEW_UNREACHED_OTHER_HOST,    // a server of another host runs, not reachable from here
    VIEW_UNREACHED_REGISTRY,      // the registry could not be read
};
struct view_unreached_info_t {
    view_unreached_t kind;
    tbs_status_t status;            // VIEW_UNREACHED_REGISTRY: the registry's status
    view_where_t where;             // the view's records (all but NO_SUCH_TAG, REGISTRY)
    int servers;                    // the live servers found for it
    locbroker_server_info_t server; // the first of them, when there is one
    const char *why;                // VIEW_UNREACHED_NO_CONNECTION: the connection's failure
};
// Why the server of the view tagged tag cannot be had: after
// view_get_handle_by_tag failed (failed_connect: ks_rpc_get_createerr()
// when it gave TBS_ST_TIMEOUT, else NULL), or with timed_out after a call
// that got no answer in time. Fills *out; reads the registry and the
// servers' records again, so a server that went meanwhile is told as such.
void view_why_unreached(const char *tag, const ks_rpc_createerr_t *failed_connect, bool timed_out,
                        view_unreached_info_t *out);

// The view registered under tag (registry class 1), its server's TCP addresses
// from the location broker (whose records root or the view's owner wrote: on
// the view's host the owner of its storage, from another host the user who
// registered it), and a TCP client on the first address that takes the
// connection within the default time-out (view_client_set_default_timeout),
// carrying the caller's AUTH_UNIX identity; nothing is sent. flags is not read
// (1). 0 with *handle set, its calls' time-out the default; otherwise *handle
// is NULL and the status is the registry's or broker's (TBS_ST_NOT_FOUND for
// an unknown tag or a view whose server is not running), or TBS_ST_TIMEOUT
// when no client can be made (printed; ks_rpc_get_createerr() says why, its
// status RPC_TIMEDOUT when no address took the connection in time).
tbs_status_t view_get_handle_by_tag(const char *tag, int flags, view_client_h_t *handle);

// Procedure 62: up to max_count replica uuids the view uses, from cursor, into
// uuids (which holds max_count); *count, the cursor to go on from and whether
// the list ended. A reply with more uuids than asked fails (TBS_ST_TIMEOUT).
tbs_status_t view_inventory_vobs(view_client_h_t handle, uint32_t cursor, uint32_t flags, uint32_t max_count,
                                 tbs_uuid_t *uuids, uint32_t *count, uint32_t *next_cursor, int *end);

// Procedure 90: the view's relationship with replica from moves to replica to.
tbs_status_t view_reparent_vob(view_client_h_t handle, tbs_uuid_t from, tbs_uuid_t to);

// Sets the reply time-out of each later call through handle, and the bound
// on each connection it makes (the default time-out at first).
void view_client_set_timeout(view_client_h_t handle, int seconds);
// Sets the time-out of the handles made after this in the process, and the
// bound on making their first connection (300 s until set; at least 1).
void view_client_set_default_timeout(int seconds);

// Fills a request header for the next call through handle: the time, a new
// request id and the view's uuid; build session 0.
void view_client_fill_hdr(view_client_h_t handle, view_hdr_req_t *hdr);

// One call of procedure proc (name for the printed failure) with its request
// and reply records: 0 when the server answered (its status is in the reply's
// header; free the reply with ks_clnt_freeres), else TBS_ST_TIMEOUT or
// TBS_ST_VERSION_MISMATCH as above.
tbs_status_t view_client_call(view_client_h_t handle, uint32_t proc, const char *name, xdrproc_t xargs, void *args,
                              xdrproc_t xres, void *res);

// As view_client_call, made as cred (the process's own identity when NULL). A
// connection the server has closed is replaced before the request is sent
// (finding the server again by the view's tag: TBS_ST_NOT_FOUND when none runs,
// and a server of another view's uuid is refused with TBS_ST_VIEW_RECREATED); a
// call that fails (time-out included) drops its connection and answers
// TBS_ST_TIMEOUT. handle->last_rpc tells the RPC outcome: RPC_SUCCESS when the
// server answered, RPC_TIMEDOUT when no answer (or no new connection) came
// within the time-out, another failure otherwise.
tbs_status_t view_client_call_as(view_client_h_t handle, const view_client_cred_t *cred, uint32_t proc,
                                 const char *name, xdrproc_t xargs, void *args, xdrproc_t xres, void *res);

// Ends the call in progress through handle, if any, from another thread: its
// connection is shut down, so the call fails at once (TBS_ST_TIMEOUT); so do
// the calls made through it after this until view_client_reset_abort.
void view_client_abort(view_client_h_t handle);
void view_client_reset_abort(view_client_h_t handle);

// Frees what a call decoded into res.
void view_client_freeres(xdrproc_t xres, void *res);

// Closes the connection and frees the handle; NULL is allowed.
void view_free_handle(view_client_h_t handle);
