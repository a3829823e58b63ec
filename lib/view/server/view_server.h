// The view server's top: start-up and shutdown, the dispatcher and its
// table. The state is in core/view_state.h, the stubs in stubs/view_stubs.h,
// build sessions and access info with the operations in ops/view_ops.h.
// Everything runs in the server's one thread.
#pragma once

#include "lib/view/server/core/view_state.h"
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/view_procs.h"

// --- Start-up and shutdown (lensd_main.cpp) ---------------------------------------------------

// The server's whole life: start-up, the event loop, shutdown. Returns the
// exit status (0 after an orderly stop, 1 otherwise).
int lensd_main(int argc, char **argv);
// Reads the registry record and .view into the state above: 0 or 1.
int set_globals(void);
// Ends the event loop (the temporary server's timer callback).
void server_shutdown(void *data);
// Takes over the broker's sockets: 0 or TBS_ST_ERROR.
int lensd_init_fds(int *argc, char **argv);
// Registration, timers and storage: 0 or TBS_ST_LENSD_ERROR (after undoing what
// it did).
int lensd_init(int debug);
// The storage half of lensd_init for a view started in creation: 0,
// TBS_ST_LENSD_ERROR or a status.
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
// Appends the protocol totals (10 pairs) to a statistics vector: 0 or
// TBS_ST_LENSD_ERROR.
tbs_status_t rpc_statistics(int *index, uint32_t **vector);
// Forgets statistics clients whose descriptor left ks_svc_fdset.
void lensd_drop_closed_clients(void);
// Longest single call since the totals were last taken.
extern struct timeval real_max;
extern const svrstats_callbacks_t view_stats_callbacks;



// The row names; lensd_proc_name(p) is NULL for a row without a name (56)
// and past the procedure list.
const char *lensd_proc_name(unsigned proc);
// Fills view_dir_disp_table (statistics start at 0).
void lensd_init_disp_table(void);
