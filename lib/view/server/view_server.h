// The view server's top: start-up and shutdown, the dispatcher and its
// table, build sessions and access info. The state is in core/view_state.h,
// the stubs in stubs/view_stubs.h. Everything runs in the server's one thread.
#pragma once

#include "lib/view/server/core/view_state.h"

// --- Start-up and shutdown (lensd_main.cpp) ---------------------------------------------------

// The server's whole life: start-up, the event loop, shutdown. Returns the
// exit status (0 after an orderly stop, 1 otherwise).
int lensd_main(int argc, char **argv);
// Reads the registry record and .view into the state above: 0 or 1.
int set_globals(void);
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



// The row names; lensd_proc_name(p) is NULL for row 56 and beyond 135.
const char *lensd_proc_name(unsigned proc);
// Fills view_dir_disp_table (statistics start at 0).
void lensd_init_disp_table(void);
