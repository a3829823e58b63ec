// The view server core: process-wide state set at start-up, the call
// context of one request, build sessions, and the entry points of start-up,
// dispatch and the stubs. Everything runs in the server's one thread.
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

// Appends one (key, value) pair at *index of a statistics vector
// (svrstats_vector_alloc), growing it: 0 or 1008.
tbs_status_t view_stats_vector_append(uint32_t **vector, int *index, uint32_t key, uint32_t value);

// Reply buffer of count entries of size bytes plus extra, sized from a
// request: refused with 1072 when the size overflows or passes cap bytes;
// 1008 (after an internal-error entry) when it cannot be allocated; else 0
// with *out a zeroed heap block (stg_free).
tbs_status_t view_reply_buf_alloc(uint64_t count, size_t size, size_t extra, size_t cap, void **out);
// A reply text buffer from a request's limit, lowered to 1024 (and written
// back), with room for the NUL: 0, or 1008 after an internal error.
tbs_status_t view_reply_text_buf(uint32_t *limit, char **out);
// The packed entry buffer of a streamed reply: the request's size (lowered
// to what the reply cap allows, and copied into the reply) plus one byte;
// used 0 and eof false. 0 or view_reply_buf_alloc's status.
tbs_status_t view_reply_packed_buf(uint32_t size, view_packed_reply_t *reply);
// After the operation filled it: the packed buffer cut down to the bytes
// used, so that a reply the duplicate-request cache keeps holds no more than
// it sends (unchanged when little would be saved or the copy cannot be made).
void view_reply_packed_fit(view_packed_reply_t *reply);
// A destructor's release of a reply's entry array (from the reply buffers
// above): freed, the pointer nulled and the count emptied.
template <class T, class N> void view_reply_drop_array(T *&entries, N &count)
{
    stg_free(entries);
    entries = nullptr;
    count = 0;
}
// The cap of any reply buffer sized from a request is VIEW_REPLY_BUF_MAX.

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
int lensd_exit_disp(view_null_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int lensd_exit_rmtag_disp(view_null_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_vob_create_disp(view_vob_create_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx,
                         ks_svc_req_t *rqstp);
int view_vob_get_path_disp(view_vob_get_path_req_t *req, view_vob_get_path_reply_t *reply, view_call_ctx *ctx,
                           ks_svc_req_t *rqstp);
// Procedure 32: at most VIEW_EVENTS_MAX records (a larger count is lowered).
int view_events_get_vob_disp(view_events_get_vob_req_t *req, view_events_get_vob_reply_t *reply,
                             view_call_ctx *ctx, ks_svc_req_t *rqstp);
// Recover (39), dump (40) and load (41) of the view database, with the request's force flag.
int view_recover_disp(view_recover_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_dump_disp(view_recover_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_load_disp(view_recover_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
// Frees both path texts of a reply (flag non-zero).
void view_vob_get_path_des(view_vob_get_path_reply_t *reply, int flag);
// Frees the event records of a reply (flag non-zero).
void view_events_get_vob_des(view_events_get_vob_reply_t *reply, int flag);
// Frees the statistics vector of a reply (flag non-zero) when it lies on the heap.
void view_statistics_des(view_statistics_reply_t *reply, int flag);

// Lookup, getattr, revalidate, find by oid, global path, replica root and
// saving a repository's path; the protocol-8 forms set the context's level
// to 8 and answer in the older layout.
int view_gpath_disp(view_gpath_req_t *req, view_gpath_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_readdir_disp(view_readdir_req_t *req, view_readdir_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_readdir_ext_disp(view_readdir_ext_req_t *req, view_readdir_ext_reply_t *reply, view_call_ctx *ctx,
                          ks_svc_req_t *rqstp);
// Over UDP the buffer is lowered until the largest reply it can hold fits one datagram.
int view_readdir_plus_disp(view_readdir_ext_req_t *req, view_readdir_plus_reply_t *reply, view_call_ctx *ctx,
                           ks_svc_req_t *rqstp);
int view_revalidate_disp(view_getattr_req_t *req, view_root_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_revalidate_v8_disp(view_getattr_req_t *req, view_root_v8_reply_t *reply, view_call_ctx *ctx,
                            ks_svc_req_t *rqstp);
int view_getattr_disp(view_getattr_req_t *req, view_getattr_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_getattr_v8_disp(view_getattr_req_t *req, view_getattr_v8_reply_t *reply, view_call_ctx *ctx,
                         ks_svc_req_t *rqstp);
int view_getattr_v9plus_disp(view_getattr_req_t *req, view_getattr_v9plus_reply_t *reply, view_call_ctx *ctx,
                             ks_svc_req_t *rqstp);
int view_replica_root_disp(view_replica_root_req_t *req, view_getattr_reply_t *reply, view_call_ctx *ctx,
                           ks_svc_req_t *rqstp);
int view_replica_root_v8_disp(view_replica_root_req_t *req, view_getattr_v8_reply_t *reply, view_call_ctx *ctx,
                              ks_svc_req_t *rqstp);
int view_replica_root_v9plus_disp(view_replica_root_v9plus_req_t *req, view_getattr_reply_t *reply,
                                  view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_find_oid_disp(view_find_oid_req_t *req, view_find_oid_reply_t *reply, view_call_ctx *ctx,
                       ks_svc_req_t *rqstp);
int view_find_oid_v8_disp(view_find_oid_req_t *req, view_find_oid_v8_reply_t *reply, view_call_ctx *ctx,
                          ks_svc_req_t *rqstp);
int view_lookup_disp(view_lookup_req_t *req, view_lookup_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_lookup_v8_disp(view_lookup_req_t *req, view_lookup_v8_reply_t *reply, view_call_ctx *ctx,
                        ks_svc_req_t *rqstp);
int view_lookup_ext_disp(view_lookup_ext_req_t *req, view_lookup_ext_reply_t *reply, view_call_ctx *ctx,
                         ks_svc_req_t *rqstp);
int view_lookup_ext_v8_disp(view_lookup_ext_req_t *req, view_lookup_ext_v8_reply_t *reply, view_call_ctx *ctx,
                            ks_svc_req_t *rqstp);
int view_lookup_ext_v9plus_disp(view_lookup_ext_req_t *req, view_lookup_ext_v9plus_reply_t *reply,
                                view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_vob_save_path_disp(view_getattr_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx,
                            ks_svc_req_t *rqstp);
// Free the reply's path texts (both) and mkbranch text (flag non-zero).
void view_gpath_des(view_gpath_reply_t *reply, int flag);
void view_readdir_des(view_readdir_reply_t *reply, int flag);
void view_readdir_ext_des(view_readdir_ext_reply_t *reply, int flag);
void view_readdir_plus_des(view_readdir_plus_reply_t *reply, int flag);
void view_lookup_ext_des(view_lookup_ext_reply_t *reply, int flag);
void view_lookup_ext_v8_des(view_lookup_ext_v8_reply_t *reply, int flag);
void view_lookup_ext_v9plus_des(view_lookup_ext_v9plus_reply_t *reply, int flag);

// Container procedures 25, 26, 27, 96, 97 and 98 (lensd_stubs_storage.cpp).
int view_create_container_disp(view_create_container_req_t *req, view_create_container_reply_t *reply,
                               view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_remove_container_disp(view_remove_container_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx,
                               ks_svc_req_t *rqstp);
int view_rename_container_disp(view_rename_container_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx,
                               ks_svc_req_t *rqstp);
int view_replace_container_disp(view_replace_container_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx,
                                ks_svc_req_t *rqstp);
int view_protect_container_disp(view_protect_container_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx,
                                ks_svc_req_t *rqstp);
int view_fstat_container_disp(view_remove_container_req_t *req, view_fstat_container_reply_t *reply,
                              view_call_ctx *ctx, ks_svc_req_t *rqstp);
// Frees the created path (flag non-zero).
void view_create_container_des(view_create_container_reply_t *reply, int flag);

// Setwork and hyperlink list procedures 58, 63, 64, 65, 66 and 67 (lensd_stubs_setwork.cpp).
int view_setwork_get_vobs_disp(view_null_req_t *req, view_setwork_get_vobs_reply_t *reply, view_call_ctx *ctx,
                               ks_svc_req_t *rqstp);
int view_hlink_get_vobs_disp(view_null_req_t *req, view_setwork_get_vobs_reply_t *reply, view_call_ctx *ctx,
                             ks_svc_req_t *rqstp);
// Frees the reply's copy of the list (flag non-zero).
void view_setwork_get_vobs_des(view_setwork_get_vobs_reply_t *reply, int flag);
int view_setwork_set_vobs_disp(view_setwork_set_vobs_req_t *req, view_setwork_set_vobs_reply_t *reply,
                               view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_hlink_set_vobs_disp(view_setwork_set_vobs_req_t *req, view_setwork_set_vobs_reply_t *reply,
                             view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_setwork_cleanup_disp(view_setwork_cleanup_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx,
                              ks_svc_req_t *rqstp);
int view_hlink_cleanup_disp(view_setwork_cleanup_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx,
                            ks_svc_req_t *rqstp);

// Config specs: 30 and 84 install the files as they are, 95 stores and
// installs both texts, 94 reads them back, 35 formats one rule.
int view_reload_spec_disp(view_null_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_reload_spec_ext_disp(view_reload_spec_ext_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx,
                              ks_svc_req_t *rqstp);
int view_set_config_spec_disp(view_set_config_spec_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx,
                              ks_svc_req_t *rqstp);
int view_get_config_spec_disp(view_get_config_spec_req_t *req, view_get_config_spec_reply_t *reply,
                              view_call_ctx *ctx, ks_svc_req_t *rqstp);
// Frees both texts (flag non-zero).
void view_get_config_spec_des(view_get_config_spec_reply_t *reply, int flag);
int view_spec_rule_format_disp(view_spec_rule_format_req_t *req, view_readlink_reply_t *reply, view_call_ctx *ctx,
                               ks_svc_req_t *rqstp);
// Frees the rule text (flag non-zero).
void view_spec_rule_format_des(view_readlink_reply_t *reply, int flag);
// The protocol-8 attribute record: the first five fields of the current one.
void view_vstat_to_v8(const view_vstat_t &vs, view_vstat_v8_t *v8);

// Freeze state and update sessions of snapshot and automatic views: 68-74,
// 127 and 134 (lensd_stubs_frz.cpp).
int view_ws_create_db_disp(view_ws_create_db_req_t *req, view_ws_create_db_reply_t *reply, view_call_ctx *ctx,
                           ks_svc_req_t *rqstp);
int view_frz_get_scopes_disp(view_null_req_t *req, view_frz_get_scopes_reply_t *reply, view_call_ctx *ctx,
                             ks_svc_req_t *rqstp);
// Frees the pathnames (flag non-zero).
void view_frz_get_scopes_des(view_frz_get_scopes_reply_t *reply, int flag);
int view_frz_get_freeze_state_disp(view_null_req_t *req, view_frz_get_freeze_state_reply_t *reply,
                                   view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_frz_get_reload_info_disp(view_null_req_t *req, view_frz_get_reload_info_reply_t *reply, view_call_ctx *ctx,
                                  ks_svc_req_t *rqstp);
// Frees the user and process texts (flag non-zero).
void view_frz_get_reload_info_des(view_frz_get_reload_info_reply_t *reply, int flag);
int view_ws_begin_load_session_disp(view_ws_begin_load_session_req_t *req, view_ws_begin_load_session_reply_t *reply,
                                    view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_ws_begin_load_session_v9plus_disp(view_ws_begin_load_session_v9plus_req_t *req,
                                           view_ws_begin_load_session_v9plus_reply_t *reply, view_call_ctx *ctx,
                                           ks_svc_req_t *rqstp);
int view_ws_end_load_session_disp(view_ws_end_load_session_req_t *req, view_ws_end_load_session_reply_t *reply,
                                  view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_frz_ok_to_set_spec_disp(view_null_req_t *req, view_frz_ok_to_set_spec_reply_t *reply, view_call_ctx *ctx,
                                 ks_svc_req_t *rqstp);
int view_frz_get_gen_disp(view_frz_get_gen_req_t *req, view_frz_get_gen_reply_t *reply, view_call_ctx *ctx,
                          ks_svc_req_t *rqstp);

// Attribute, property and owner procedures 3, 54, 55, 91, 109 and 119 (lensd_stubs_attr.cpp).
int view_setattr_disp(view_setattr_req_t *req, view_dir_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_setattr_v8_disp(view_setattr_req_t *req, view_dir_v8_reply_t *reply, view_call_ctx *ctx,
                         ks_svc_req_t *rqstp);
int view_getprop_disp(view_getprop_req_t *req, view_getprop_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_setprop_disp(view_setprop_req_t *req, view_setprop_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_getown_sid_disp(view_null_req_t *req, view_getown_sid_reply_t *reply, view_call_ctx *ctx,
                         ks_svc_req_t *rqstp);
int view_eacl_rolemap_disp(view_eacl_rolemap_req_t *req, view_eacl_rolemap_reply_t *reply, view_call_ctx *ctx,
                           ks_svc_req_t *rqstp);
// Frees the ACL of the reply (flag non-zero).
void view_eacl_rolemap_des(view_eacl_rolemap_reply_t *reply, int flag);

// Identity, cleartext, link-text and invalidation procedures 12, 13, 17,
// 18, 19, 29, 117 and 118 (lensd_stubs_ident.cpp): 12 builds the cleartext,
// 17 only names it, both in the server's text mode; 13 and 18 are the
// protocol-8 forms of 118 and 117.
int view_cltxt_disp(view_readlink_req_t *req, view_cltxt_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_cltxt_pname_disp(view_readlink_req_t *req, view_cltxt_reply_t *reply, view_call_ctx *ctx,
                          ks_svc_req_t *rqstp);
int view_readlink_disp(view_readlink_req_t *req, view_readlink_reply_t *reply, view_call_ctx *ctx,
                       ks_svc_req_t *rqstp);
int view_invalidate_disp(view_invalidate_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx,
                         ks_svc_req_t *rqstp);
int view_change_mtype_disp(view_change_mtype_req_t *req, view_dir_reply_t *reply, view_call_ctx *ctx,
                           ks_svc_req_t *rqstp);
int view_change_mtype_v8_disp(view_change_mtype_req_t *req, view_dir_v8_reply_t *reply, view_call_ctx *ctx,
                              ks_svc_req_t *rqstp);
int view_change_oid_disp(view_change_oid_req_t *req, view_dir_reply_t *reply, view_call_ctx *ctx,
                         ks_svc_req_t *rqstp);
int view_change_oid_v8_disp(view_change_oid_req_t *req, view_dir_v8_reply_t *reply, view_call_ctx *ctx,
                            ks_svc_req_t *rqstp);
// Free the path or link text of the reply (flag non-zero).
void view_cltxt_des(view_cltxt_reply_t *reply, int flag);
void view_readlink_des(view_readlink_reply_t *reply, int flag);

// Namespace-changing procedures 4-9, 20, 28, 36, 37, 110-116 and 123 (lensd_stubs_ns.cpp).
int view_create_disp(view_create_req_t *req, view_create_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_create_v8_disp(view_create_req_t *req, view_create_v8_reply_t *reply, view_call_ctx *ctx,
                        ks_svc_req_t *rqstp);
int view_mkdir_disp(view_mkdir_req_t *req, view_symlink_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_mkdir_v8_disp(view_mkdir_req_t *req, view_symlink_v8_reply_t *reply, view_call_ctx *ctx,
                       ks_svc_req_t *rqstp);
int view_symlink_disp(view_symlink_req_t *req, view_symlink_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_symlink_v8_disp(view_symlink_req_t *req, view_symlink_v8_reply_t *reply, view_call_ctx *ctx,
                         ks_svc_req_t *rqstp);
int view_link_disp(view_link_req_t *req, view_dir_mod_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_link_v8_disp(view_link_req_t *req, view_dir_mod_v8_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_wink_disp(view_link_req_t *req, view_dir_mod_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_wink_v8_disp(view_link_req_t *req, view_dir_mod_v8_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_remove_disp(view_dir_req_t *req, view_dir_mod_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_remove_v8_disp(view_dir_req_t *req, view_dir_mod_v8_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_rmdir_disp(view_dir_req_t *req, view_dir_mod_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_rmdir_v8_disp(view_dir_req_t *req, view_dir_mod_v8_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_rename_disp(view_rename_req_t *req, view_dir_mod_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_rename_v8_disp(view_rename_req_t *req, view_dir_mod_v8_reply_t *reply, view_call_ctx *ctx,
                        ks_svc_req_t *rqstp);
int view_white_out_disp(view_white_out_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_unwhite_out_disp(view_valid_time_get_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx,
                          ks_svc_req_t *rqstp);
// Free the container path of a create reply (flag non-zero).
void view_create_des(view_create_reply_t *reply, int flag);
void view_create_v8_des(view_create_v8_reply_t *reply, int flag);

// Loaded-object and load-scope procedures 76, 77, 80, 81, 83, 128, 129, 130
// and 133 (lensd_stubs_scope.cpp); 129 needs WRITE access to the view.
int view_ws_get_scope_aliases_disp(view_ws_get_scope_aliases_req_t *req, view_ws_get_scope_aliases_reply_t *reply,
                                   view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_ws_get_unvisited_wsos_disp(view_ws_get_unvisited_wsos_req_t *req, view_ws_get_unvisited_wsos_reply_t *reply,
                                    view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_ws_get_unvisited_wsos_v9plus_disp(view_ws_get_unvisited_wsos_req_t *req,
                                           view_ws_get_unvisited_wsos_v9plus_reply_t *reply, view_call_ctx *ctx,
                                           ks_svc_req_t *rqstp);
int view_frz_get_num_frozen_disp(view_null_req_t *req, view_frz_get_num_frozen_reply_t *reply, view_call_ctx *ctx,
                                 ks_svc_req_t *rqstp);
int view_ws_get_obj_scopes_disp(view_ws_get_obj_scopes_req_t *req, view_ws_get_obj_scopes_reply_t *reply,
                                view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_ws_is_frozen_object_disp(view_ws_is_frozen_object_req_t *req, view_ws_is_frozen_object_reply_t *reply,
                                  view_call_ctx *ctx, ks_svc_req_t *rqstp);
// The entry buffer holds the request's count of 268-byte entries.
int view_frz_readdir_disp(view_frz_readdir_req_t *req, view_frz_readdir_reply_t *reply, view_call_ctx *ctx,
                          ks_svc_req_t *rqstp);
int view_frz_set_load_scope_disp(view_frz_set_load_scope_req_t *req, view_frz_set_load_scope_reply_t *reply,
                                 view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_frz_get_load_scopes_disp(view_frz_get_load_scopes_req_t *req, view_frz_get_load_scopes_reply_t *reply,
                                  view_call_ctx *ctx, ks_svc_req_t *rqstp);
// The modified check of a loaded copy, 85 (lensd_stubs_wsmod.cpp).
int view_ws_is_modified_wso_ext_disp(view_ws_is_modified_wso_ext_req_t *req,
                                     view_ws_is_modified_wso_ext_reply_t *reply, view_call_ctx *ctx,
                                     ks_svc_req_t *rqstp);
// Free the lists of the replies (flag non-zero).
void view_ws_get_scope_aliases_des(view_ws_get_scope_aliases_reply_t *reply, int flag);
void view_ws_get_unvisited_wsos_des(view_ws_get_unvisited_wsos_reply_t *reply, int flag);
void view_ws_get_unvisited_wsos_v9plus_des(view_ws_get_unvisited_wsos_v9plus_reply_t *reply, int flag);
void view_ws_get_obj_scopes_des(view_ws_get_obj_scopes_reply_t *reply, int flag);
void view_frz_readdir_des(view_frz_readdir_reply_t *reply, int flag);
void view_frz_get_load_scopes_des(view_frz_get_load_scopes_reply_t *reply, int flag);

// Config records and derived objects 42, 43, 44, 48, 49, 53, 102, 103 and
// 104 (lensd_stubs_cr.cpp): 43 and 44 answer 1008; 103 lowers the count to
// VIEW_GET_DOS_MAX before sizing its arrays; 104 echoes the count.
int view_cr_get_disp(view_cr_get_req_t *req, view_cr_get_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_do_promoted_disp(view_getattr_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_do_purge_cltxt_disp(view_getattr_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx,
                             ks_svc_req_t *rqstp);
int view_cr_add_vob_ref_disp(view_cr_rm_vob_ref_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx,
                             ks_svc_req_t *rqstp);
int view_cr_rm_vob_ref_disp(view_cr_rm_vob_ref_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx,
                            ks_svc_req_t *rqstp);
int view_cr_save_disp(view_cr_save_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_dos_to_unshareable_disp(view_dos_to_unshareable_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx,
                                 ks_svc_req_t *rqstp);
int view_get_dos_disp(view_get_dos_req_t *req, view_get_dos_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_dos_found_disp(view_dos_found_req_t *req, view_dos_found_reply_t *reply, view_call_ctx *ctx,
                        ks_svc_req_t *rqstp);
// Free the config record, the three arrays, the flags (flag non-zero).
void view_cr_get_des(view_cr_get_reply_t *reply, int flag);
void view_get_dos_des(view_get_dos_reply_t *reply, int flag);
void view_dos_found_des(view_dos_found_reply_t *reply, int flag);

// Loader procedures 92, 93, 125 and 126 (lensd_stubs_wsload.cpp); 92 and 93
// answer the update record's older form.
int view_ws_load_one_object_disp(view_ws_load_one_object_req_t *req, view_ws_load_one_object_reply_t *reply,
                                 view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_ws_load_one_slink_disp(view_ws_load_one_slink_req_t *req, view_ws_load_one_object_reply_t *reply,
                                view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_ws_load_one_object_v9plus_disp(view_ws_load_one_object_v9plus_req_t *req,
                                        view_ws_load_one_object_v9plus_reply_t *reply, view_call_ctx *ctx,
                                        ks_svc_req_t *rqstp);
int view_ws_load_one_slink_v9plus_disp(view_ws_load_one_slink_v9plus_req_t *req,
                                       view_ws_load_one_object_v9plus_reply_t *reply, view_call_ctx *ctx,
                                       ks_svc_req_t *rqstp);
// Workspace operations 75, 78, 79, 82 and 99 (lensd_stubs_wsops.cpp).
int view_ws_upd_wso_attrs_disp(view_ws_upd_wso_attrs_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx,
                               ks_svc_req_t *rqstp);
int view_ws_invalidate_object_disp(view_ws_invalidate_object_req_t *req, view_null_reply_t *reply,
                                   view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_ws_unload_one_object_disp(view_ws_unload_one_object_req_t *req, view_null_reply_t *reply,
                                   view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_ws_unload_one_object_ext_disp(view_ws_unload_one_object_ext_req_t *req, view_null_reply_t *reply,
                                       view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_ws_rename_object_disp(view_ws_rename_object_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx,
                               ks_svc_req_t *rqstp);

// Repository records, inventory and replica switch: procedures 51, 52, 57,
// 62 and 90 (lensd_stubs_vob.cpp). 52 answers the recovered container's new
// path (length 0 on failure), capped at 1024 bytes; 57 a packed buffer of the
// request's size; 62 at most VIEW_INVENTORY_VOBS_MAX uuids (a larger count
// is lowered).
int view_vob_rm_path_disp(view_vob_rm_path_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx,
                          ks_svc_req_t *rqstp);
int view_vob_recover_object_disp(view_vob_recover_object_req_t *req, view_readlink_reply_t *reply,
                                 view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_inventory_disp(view_inventory_req_t *req, view_inventory_reply_t *reply, view_call_ctx *ctx,
                        ks_svc_req_t *rqstp);
int view_inventory_vobs_disp(view_inventory_vobs_req_t *req, view_inventory_vobs_reply_t *reply,
                             view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_reparent_vob_disp(view_reparent_vob_req_t *req, view_reparent_vob_reply_t *reply, view_call_ctx *ctx,
                           ks_svc_req_t *rqstp);
// Free the reply's text (52: view_readlink_des), entry buffer and uuid array (flag non-zero).
void view_inventory_des(view_inventory_reply_t *reply, int flag);
void view_inventory_vobs_des(view_inventory_vobs_reply_t *reply, int flag);

// Words of room in the statistics vectors of procedures 122 and 60.
#define VIEW_STATS_WORDS 94
#define VIEW_STATS_V8_WORDS 82
