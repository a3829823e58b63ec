// The view server core: process-wide state set at start-up, the call
// context of one request, build sessions, and the entry points of start-up
// and dispatch (the stubs are declared in stubs/view_stubs.h). Everything
// runs in the server's one thread.
#pragma once

#include <stdint.h>
#include <sys/time.h>

#include "lib/ks/credutl.h"
#include "lib/ks/llist.h"
#include "lib/ks/rt.h"
#include "lib/ks/stg.h"
#include "lib/platform/locbroker.h"
#include "lib/platform/svrstats.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"
#include "lib/view/server/db/view_clock.h"
#include "lib/view/server/db/view_kind.h"
#include "lib/view/view_ws_xdr.h"
#include "lib/view/view_xdr.h"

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
    tbs_timeval_t last_used; // the view time of its latest request: idle sessions expire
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

extern char *lensd_name;
extern char *view_host;
extern char *view_home;
extern tbs_uuid_t view_uuid;
extern char *view_host_path;
extern char *orig_view_hostname;
extern int view_mode;
extern unsigned view_cache_size;
extern int view_readonly, view_workspace, view_ws_uses_hardlinks, view_ws_ptime;
extern int view_is_sumview, view_is_webview;
extern int text_mode;
extern unsigned view_ws_hijacked_mode;
extern int view_using_whole_creds;
extern credutl_whole_credentials_t view_whole_creds;
extern credutl_sid_credentials_t view_sid_creds;
extern int lensd_zombie;
extern int view_in_creation;
extern uint32_t view_bld_session_time;
extern int view_idle_threshold;
extern int num_clients, original_clients;
extern int view_max_fds;

// Seconds before a temporary server stops itself (720; tests may shorten it).
extern int lensd_zombie_lifetime;
// The view owner's uid as found at start-up, -1 when unknown: besides root,
// the one caller a temporary server lets stop it.
extern int view_owner_uid;
// Delay in seconds of the access-info store (VIEW_AI_STORE_DELAY may replace it).
extern int view_ai_store_delay;
extern locbroker_handle_t locbroker_handle;
extern int locbroker_told_busy;
extern rt_event *idle_handle;
extern int lock_h;
extern locbroker_sock_rec_t socs_udp[LOCBROKER_MAX_SOCKS], socs_tcp[LOCBROKER_MAX_SOCKS];
extern int nsocs_udp, nsocs_tcp;
extern ks_svcxprt_t *transp_udp[LOCBROKER_MAX_SOCKS], *transp_tcp[LOCBROKER_MAX_SOCKS];
extern int ntransp_udp, ntransp_tcp;

// --- Start-up and shutdown (lensd_main.cpp) ---------------------------------------------------

// The server's whole life: start-up, the event loop, shutdown. Returns the
// exit status (0 after an orderly stop, 1 otherwise).
int lensd_main(int argc, char **argv);
// Reads the registry record and .view into the state above: 0 or 1.
int set_globals(void);
// Rewrites "-cache" in .view (0: the site default, stored back): 0 or 1.
int write_cache_size(unsigned *size);
// Rewrite one flag of .view: 0, or 1 when it cannot be read or written.
int view_set_read_only(int on);
int view_set_ws_ptime(int on);
int view_set_nshareable_dos(int on);
// Takes the .pid lock of the storage directory: 1 held, 0 not (always 0 when temporary).
int server_set_mutex(void);
// Releases the .pid lock (not when temporary; once only).
void server_clear_mutex(void);
// Ends the event loop (the temporary server's timer callback).
void server_shutdown(void *data);
// Takes over the broker's sockets: 0 or 1001.
int lensd_init_fds(int *argc, char **argv);
// Registration, timers and storage: 0 or 1008 (after undoing what it did).
int lensd_init(int debug);
// The storage half of lensd_init for a view started in creation: 0, 1008 or a status.
int lensd_init_storage(void);
// Closes transports and sockets and the database: the database's status.
int lensd_cleanup(void);
// Removes this view's tag from the versioning file system; failures are silent.
void lensd_cleanup_tag(void);
// The idle timer: reports the server idle to the broker.
void view_idle_check(void *data);
// The event loop's handler of the RPC descriptor set.
void client_rpc(ks_fdset_t *ready, void *data);
// Signal handlers (signal thread) and the loop callbacks they schedule.
void sig_hup_catcher(int sig);
void sig_int_catcher(int sig);
void sig_hup_callback(void *data);
void sig_int_callback(void *data);
// The version banner: printed at type 0, or formatted into buf (256 bytes).
void lensd_print_verid(void);
char *lensd_sprintf_verid(char *buf);

// --- Lines clients cause (lensd_disp.cpp) ---------------------------------------------------

// Seconds in which a line of one kind caused by one caller host is written
// once (VLM_VIEW_CLIENT_LOG_WINDOW may replace it; 0 writes every one).
extern int lensd_client_line_window;
// Whether a line of kind caused by caller's request is to be written now:
// the first of its kind from that host in the window is; the others are
// counted, and the count is told with the next one written or at exit.
bool lensd_client_line_ok(const char *kind, const sockaddr *caller);
// The same for the caller of the request being served (always true outside one).
bool lensd_client_line_ok_req(const char *kind);
// Puts every warning and error line written while a request is served
// (the maintenance rows 39-41 aside) through the same limit, by message
// (start-up).
void lensd_client_lines_gate(void);
// Tells the counts not yet told and forgets every window (at exit).
void lensd_client_lines_flush(void);

// --- Build sessions (view_bldr.cpp) ---------------------------------------------------------

extern bldr_rec_t bldr_default_bld_rec;
extern int bldr_session_sleeps;
// Bounds on open sessions, overall and per opener's uid, and the seconds a
// session may go unused before the next opening closes it. Set at start-up
// (VLM_VIEW_BLD_SESSIONS, VLM_VIEW_BLD_SESSIONS_PER_USER,
// VLM_VIEW_BLD_SESSION_IDLE may replace the defaults); tests may change them.
extern unsigned bldr_max_sessions, bldr_max_user_sessions;
extern long bldr_session_idle_limit;

// The open session whose id is the handle's first word (found in constant
// time and marked used at view_time), else the default record; *status is set to 0.
bldr_rec_t *bldr_get_bld_rec(const view_bhandle_t *handle, int *status);
// Opens a session (WRITE access to the view), first closing sessions idle
// longer than the limit: 0 with its id; 1062 past a bound on open sessions;
// 100022 when the next id would be later than the clock (never waited for
// here); or the access status.
tbs_status_t view_bld_session_flags(view_call_ctx *ctx, const tbs_timeval_t *ref_time, uint32_t flags, uint32_t *id);
// Closes every session with the id (WRITE access): 0, 1072 for id 0, or the access status.
tbs_status_t view_bld_session_free(view_call_ctx *ctx, uint32_t id);
// The reference time of the request's session (READ access): 0 or a status.
tbs_status_t view_bld_get_ref_time(view_call_ctx *ctx, tbs_timeval_t *ref_time);
// Closes every session (tests and clean-up).
void bldr_reset(void);
// Reads the environment's bounds and idle limit over the defaults (start-up).
void bldr_init_limits(void);
// Open sessions, overall (the default record aside).
unsigned bldr_session_count(void);

// --- Access info (lensd_ai.cpp) ---------------------------------------------------------------

// Access kinds: the key of a record.
enum {
    AI_VIEW_CREATED = 0,
    AI_READ = 1,
    AI_WRITE = 2,        // view-private data
    AI_PROMOTED = 3,     // derived objects promoted
    AI_SPEC_CHANGED = 4, // config spec
    AI_WINKIN = 5,
    AI_DO_CREATED = 6,   // derived object built
    AI_KIND_COUNT = 7
};

// One access record: flag 0 an event, 1 a placeholder of a new database, 2
// a placeholder of an existing view that had none; host is the caller's
// numeric address text ("<>" when unknown), stg_malloc'd and owned.
struct view_raw_ai_t {
    int mode;
    int key;
    unsigned long flag;
    time_t time;
    credutl_sid_t user;
    credutl_sid_t group;
    char *host;
};

// The records in the order they were first made (a growable stg_malloc array).
struct view_raw_ai_vec_t {
    int count;
    int capacity;
    view_raw_ai_t *recs;
};

extern view_raw_ai_vec_t view_raw_ai_vec;
extern unsigned long ai_last_change_cnt, ai_last_store_cnt;
extern rt_event *ai_upd_pstore_eventh;

// The record of key, or NULL.
view_raw_ai_t *view_lookup_raw_access_info(view_raw_ai_vec_t *vec, int key);
// Finds or appends the record of key and sets every field (a NULL or empty
// host is stored as "<>"): 0, or 1008 when memory runs out.
tbs_status_t view_upd_raw_access_info(view_raw_ai_vec_t *vec, int mode, int key, unsigned long flag,
                                      const credutl_sid_t *user, const credutl_sid_t *group, time_t when,
                                      const char *host);
// Reads storage_dir/.access_info (versions 1 and 2) into an emptied vector;
// *convert = 1 when the file was not of the current version. 0 (also when
// there is no file), 1001 after a message for a malformed file, or the errno
// of a failing read; the vector is empty after a failure.
tbs_status_t view_load_raw_access_info_vec(const char *storage_dir, view_raw_ai_vec_t *vec, int *convert);
// Writes the vector whole as storage_dir/.access_info, read-only: through a
// temporary file, synced and renamed in place, so that a failure (0 or the
// errno, after a message) leaves the old file as it was.
tbs_status_t view_store_raw_access_info_vec(const char *storage_dir, const view_raw_ai_vec_t *vec);
// Frees the host texts and the array; the vector is then empty.
void view_free_raw_access_info_vec(view_raw_ai_vec_t *vec);
// Records one event of a kind (kind 3 also records a read, kind 6 a write)
// and schedules the delayed store; a kind out of range is logged only.
void ai_upd_rec(int kind, const credutl_sid_t *user, const credutl_sid_t *group, time_t when, const char *host);
// Timer callback of the delayed store.
void ai_upd_pstore_cbk(void *data);
// Cancels a pending store and stores now when anything changed since the last store.
void ai_upd_pstore_shutdown(void);
// Loads the view's access info at start-up (counters reset) and schedules a
// rewrite of a file of an older version: 0, or the load's status.
tbs_status_t ai_load_access_info(void);
// Fills in missing records once the database is open (database_created: it
// was made just now) and then stores at once.
void ai_ensure_access_info_created(int database_created);
// Post hooks of the dispatch table: each records its kinds for the caller
// when the reply's status is 0.
void upd_ai_write_pvt_obj(void *req, void *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp, long seconds);
void upd_ai_setattr(void *req, void *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp, long seconds);
void upd_ai_setcs(void *req, void *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp, long seconds);
void upd_ai_create_do(void *req, void *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp, long seconds);
void upd_ai_winkin_do(void *req, void *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp, long seconds);
void upd_ai_promote(void *req, void *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp, long seconds);
void upd_ai_ws_load_one(void *req, void *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp, long seconds);
void upd_ai_ws_load_one_v9plus(void *req, void *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp, long seconds);
void upd_ai_ws_load_one_slink(void *req, void *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp, long seconds);
void upd_ai_ws_load_one_slink_v9plus(void *req, void *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp,
                                     long seconds);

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

// The dispatch routine of program 390513 version 4 on every transport.
void lensd_disp(ks_svc_req_t *rqstp, ks_svcxprt_t *xprt);
// Prints the per-procedure statistics since the last print; the first call
// only records the baseline.
void lensd_print_stats(void);
// Timer callback of debug mode: re-arms itself every 60 s, then prints.
void debug_print_stats(void *data);
// Appends the protocol totals (10 pairs) to a statistics vector: 0 or 1008.
tbs_status_t rpc_statistics(int *index, uint32_t **vector);
// Forgets statistics clients whose descriptor left ks_svc_fdset.
void lensd_drop_closed_clients(void);
// Longest single call since the totals were last taken.
extern struct timeval real_max;
extern int svrstat_client_cnt;
extern const svrstats_callbacks_t view_stats_callbacks;


// Advances view_time for a new request: the clock when it is later, else +1 us.
void lensd_advance_view_time(const struct timeval *now);

// The row names; lensd_proc_name(p) is NULL for row 56 and beyond 135.
const char *lensd_proc_name(unsigned proc);
// Fills view_dir_disp_table (statistics start at 0).
void lensd_init_disp_table(void);
