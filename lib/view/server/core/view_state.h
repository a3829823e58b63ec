// The view server's core: the process-wide state set at start-up, the call
// context of one request, the view's own files that keep state (.view, the
// .pid lock, the view tag) and the limit on lines clients cause. Read by
// every folder of the server; calls nothing above it. Everything runs in
// the server's one thread.
#pragma once

#include <stdint.h>
#include <sys/time.h>

#include <string>

#include "lib/ks/cred/credutl.h"
#include "lib/ks/mem/llist.h"
#include "lib/ks/mem/stg.h"
#include "lib/ks/msg/imsg_client_lines.h"
#include "lib/ks/proc/rt.h"
#include "lib/platform/locbroker.h"
#include "lib/platform/svrstats.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"
#include "lib/view/server/db/view_clock.h"
#include "lib/view/server/db/view_kind.h"
#include "lib/view/view_ws_xdr.h"
#include "lib/view/view_xdr.h"

struct cfs_t;
struct ks_svc_req_t;
struct sockaddr;
struct ks_svcxprt_t;

// --- Build sessions ------------------------------------------------------------------------

struct bldr_rec_t {
    llist_d_t link; // in bldr_session_root; link.data is the record itself
    uint32_t id;
    uint32_t reserved;
    tbs_timeval_t ref_time;
    uint32_t flags;
    int owner_uid;           // the opener's uid (-1 for an identity that is not a uid): its share of the bound
    tbs_timeval_t last_used; // the loop's clock at its latest request: idle sessions expire
    // Opened by root or the view's owner from a reserved port: room is kept
    // for them, and they take no share of their host's or connection's bound.
    int trusted;
    // Otherwise the opener's host (imsg_peer_host) and connection (its
    // address and port): their shares of the bounds ("" for none).
    char peer_host[64];
    char peer_conn[64];
    // Opened from another host's address: a share of the remote hosts' bound.
    int remote;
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

// --- Process-wide state (set at start-up) ---------------------------------------------------

// The server's one state record: its identity and the settings it started
// with, set by lensd_main.cpp (and by the procedures that change a setting),
// read by every folder of the server. Constant-initialized, so it holds its
// defaults before any constructor runs.
struct lensd_server {
    // Identity
    char *view_host = nullptr;
    char *view_home = nullptr;
    tbs_uuid_t view_uuid{};
    char *view_host_path = nullptr;
    char *orig_view_hostname = nullptr;

    // Settings of .view
    int view_mode = 0;
    // Set once the server serves its view: view_mode follows .view and the
    // storage directory as they change (lensd_refresh_view_mode).
    int view_mode_live = 0;
    unsigned view_cache_size = 0;
    int view_readonly = 0, view_workspace = 0, view_ws_uses_hardlinks = 0, view_ws_ptime = 0;
    int view_is_sumview = 0, view_is_webview = 0;
    int text_mode = 0;
    unsigned view_ws_hijacked_mode = 0;

    // Credentials of the view's owner
    int view_using_whole_creds = 0;
    credutl_whole_credentials_t view_whole_creds{};
    credutl_sid_credentials_t view_sid_creds{};
    // The view owner's uid as found at start-up, -1 when unknown: besides
    // root, the one caller a temporary server lets stop it.
    int view_owner_uid = -1;

    // Run state
    int lensd_zombie = 0;
    int view_in_creation = 0;
    int num_clients = 0;
    int view_max_fds = 0;

    // Tunables
    uint32_t view_bld_session_time = 0;
    // Delay in seconds of the access-info store (VIEW_AI_STORE_DELAY may replace it).
    int view_ai_store_delay = 60;
    // The installed config spec (set by view_cm_init and view_cm_set_spec),
    // its identity version and when it was installed; read by name evaluation.
    cfs_t *cfs_handle = nullptr;
    int view_cm_cfs_version = 0;
    tbs_timeval_t cfs_set_time{};
};

extern lensd_server lensd;

// Advances view_time for a new request: the clock when it is later, else +1 us.
void lensd_advance_view_time(const struct timeval *now);

// --- The view's files (lensd_state.cpp) --------------------------------------------------------

// The cache size from the site knob, else the current one, at least 512000.
unsigned view_default_cache_size(void);
// Rewrites "-cache" in .view (0: the site default, stored back): 0 or 1.
int write_cache_size(unsigned *size);
// Rewrite one flag of .view: 0, or 1 when it cannot be read or written.
int view_set_read_only(int on);
int view_set_ws_ptime(int on);
int view_set_nshareable_dos(int on);
// Takes the .pid lock of the storage directory: 1 held, 0 not (always 0
// when temporary). When not, *holder is the holding process (0 when
// unknown) and *err the errno of the failure (0 when another holds it).
int server_set_mutex(long *holder, int *err);
// Releases the .pid lock (not when temporary; once only).
void server_clear_mutex(void);
// Removes this view's tag from the versioning file system; failures are silent.
void lensd_cleanup_tag(void);
// With view_mode_live, reads view_mode again when .view or the storage
// directory changed since it was last read (a stat of each): .view's
// "-vmode" when it has one, else the directory's permission bits, as at
// start-up. So a view shared with other users, or no longer, is so at their
// next call without a restart. A file that cannot be read keeps the mode.
void lensd_refresh_view_mode(void);

