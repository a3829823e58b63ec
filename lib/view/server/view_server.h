// The view server core: process-wide state set at start-up, the call
// context of one request, build sessions, and the entry points of start-up,
// dispatch and the stubs. Everything runs in the server's one thread.
#pragma once

#include <stdint.h>
#include <sys/time.h>

#include "lib/ks/credutl.h"
#include "lib/ks/llist.h"
#include "lib/ks/rt.h"
#include "lib/platform/locbroker.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"
#include "lib/view/view_xdr.h"

struct ks_svc_req_t;
struct ks_svcxprt_t;

// --- Build sessions ------------------------------------------------------------------------

struct bldr_rec_t {
    llist_d_t link; // in bldr_session_root; link.data is the record itself
    uint32_t id;
    uint32_t reserved;
    tbs_timeval_t ref_time;
    uint32_t flags;
};

// --- Call context ------------------------------------------------------------------------

#define VIEW_RPC_LEVEL_V8 8
#define VIEW_RPC_LEVEL_CURRENT 10

struct view_call_ctx {
    uint32_t reserved1;
    bldr_rec_t *bld_rec; // the request's build session (the default one when none)
    uint32_t reserved2;
    int rpc_level;       // 10, or 8 through a protocol-8 procedure
    credutl_whole_credentials_t creds;
};

// Access kinds of the view check.
#define VIEW_ACCESS_WRITE 2
#define VIEW_ACCESS_READ 3

// --- Process-wide state (set at start-up) ---------------------------------------------------

extern char *lensd_name;
extern char *view_host;
extern char *view_home;
extern tbs_uuid_t view_uuid;
extern char *view_host_path;
extern char *orig_view_hostname;
extern int view_mode;
extern unsigned view_cache_size;
extern int view_readonly, view_workspace, view_ws_uses_slinks, view_ws_uses_hardlinks, view_ws_ptime;
extern int view_is_sumview, view_is_webview, view_is_automaticview;
extern int text_mode;
extern unsigned view_ws_hijacked_mode;
extern int view_using_whole_creds;
extern credutl_whole_credentials_t view_whole_creds;
extern credutl_sid_credentials_t view_sid_creds;
extern int lensd_zombie;
extern int view_in_creation;
extern uint32_t view_bld_session_time;
extern int view_idle_threshold;
extern tbs_timeval_t view_time;
extern int num_clients, original_clients;
extern int view_max_fds;

// Seconds before a temporary server stops itself (720; tests may shorten it).
extern int lensd_zombie_lifetime;

// --- Build sessions (view_bldr.cpp) ---------------------------------------------------------

extern bldr_rec_t bldr_default_bld_rec;
extern int bldr_session_sleeps;

// The open session whose id is the handle's first word, else the default
// record; *status is set to 0.
bldr_rec_t *bldr_get_bld_rec(const view_bhandle_t *handle, int *status);
// Opens a session (WRITE access to the view): 0 with its id, or a status.
tbs_status_t view_bld_session_flags(view_call_ctx *ctx, const tbs_timeval_t *ref_time, uint32_t flags, uint32_t *id);
// Closes every session with the id (WRITE access): 0, 1072 for id 0, or the access status.
tbs_status_t view_bld_session_free(view_call_ctx *ctx, uint32_t id);
// The reference time of the request's session (READ access): 0 or a status.
tbs_status_t view_bld_get_ref_time(view_call_ctx *ctx, tbs_timeval_t *ref_time);
// Closes every session (tests and clean-up).
void bldr_reset(void);

// The view check of the caller's right to an access kind on the view itself:
// root and the owner pass, the group and others by view_mode's bits; 0 or 1063.
tbs_status_t lensd_check_view_access(const view_call_ctx *ctx, int kind);

// --- Dispatch (lensd_disp.cpp) ----------------------------------------------------------------

typedef int (*view_stub_t)(void *req, void *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
typedef void (*view_des_t)(void *reply, int flag);
typedef void (*view_post_t)(void *req, void *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp, long seconds);

struct view_disp_row_t {
    view_stub_t stub;
    xdrproc_t req_xdr;
    unsigned req_size;
    xdrproc_t reply_xdr;
    unsigned reply_size;
    view_des_t des;
    const char *name;
    view_post_t post;
    unsigned long calls;
    unsigned long udp_calls;
    unsigned long real_sec;
    unsigned long real_usec;
    unsigned long cpu;
};

extern view_disp_row_t view_dir_disp_table[VIEW_NPROCS];

// Advances view_time for a new request: the clock when it is later, else +1 us.
void lensd_advance_view_time(const struct timeval *now);

// The row names; lensd_proc_name(p) is NULL for row 56 and beyond 135.
const char *lensd_proc_name(unsigned proc);
// Fills view_dir_disp_table (statistics start at 0).
void lensd_init_disp_table(void);

// --- Stubs (lensd_stubs.cpp) ------------------------------------------------------------------
// Each returns 1; the outcome is the reply header's status.

int view_contact_disp(view_contact_req_t *req, view_contact_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_bld_session_free_disp(view_bld_session_free_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx,
                               ks_svc_req_t *rqstp);
int view_bld_get_ref_time_disp(view_null_req_t *req, view_bld_get_ref_time_reply_t *reply, view_call_ctx *ctx,
                               ks_svc_req_t *rqstp);
int view_bld_session_flags_disp(view_bld_session_flags_req_t *req, view_bld_session_reply_t *reply,
                                view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_get_text_mode_disp(view_null_req_t *req, view_get_text_mode_reply_t *reply, view_call_ctx *ctx,
                            ks_svc_req_t *rqstp);
int view_statistics_disp(view_null_req_t *req, view_statistics_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_statistics_v8_disp(view_null_req_t *req, view_statistics_reply_t *reply, view_call_ctx *ctx,
                            ks_svc_req_t *rqstp);
int view_set_values_disp(view_set_values_req_t *req, view_statistics_reply_t *reply, view_call_ctx *ctx,
                         ks_svc_req_t *rqstp);
// Frees the statistics vector of a reply (flag non-zero) when it lies on the heap.
void view_statistics_des(view_statistics_reply_t *reply, int flag);

// Words of room in the statistics vectors of procedures 122 and 60.
#define VIEW_STATS_WORDS 94
#define VIEW_STATS_V8_WORDS 82
