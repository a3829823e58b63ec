// The promote server hoistd: serves the promote protocol for one view over
// TCP and copies a derived object's data file from the view's storage into
// a repository replica's storage pool. One thread: requests and timers run
// from the event loop, and it never waits for a peer (connections are
// non-blocking, replies a peer does not take wait in a bounded queue, and a
// record or queued reply that does not get through within the runtime's
// deadline loses its connection).
#pragma once

#include <rpc/types.h>
#include <rpc/xdr.h>

#include "lib/ks/cred/credutl.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"
#include "lib/promote/xdr_promote.h"

struct ks_svc_req_t;
struct ks_svcxprt_t;

// Idle seconds before the server stops itself, and the statistics interval
// of debug mode.
#define PROMOTE_IDLE_SECONDS 300
#define PROMOTE_STATS_SECONDS 60

// A handler: fills the reply from the request; non-zero sends the reply.
typedef int (*promote_handler_t)(void *req, void *reply);

// Who may call a row's procedure.
enum promote_callers_t {
    PROMOTE_ANYONE = 0,
    PROMOTE_OWNER_OR_ROOT = 1,
};

struct promote_disp_row_t {
    promote_handler_t handler; // NULL: answered as no such procedure
    xdrproc_t req_xdr;
    unsigned req_size;
    xdrproc_t reply_xdr;
    unsigned reply_size;
    void (*reply_free)(void *reply); // NULL in every row
    const char *name;
    unsigned long calls;
    unsigned long seconds;
    unsigned long useconds;
    promote_callers_t callers;
};

extern promote_disp_row_t promote_dir_disp_table[PROMOTE_NPROCS];

// The server's whole life: start-up, the event loop and the exit path; never
// returns (the process ends with pfm_exit).
[[noreturn]] void hoistd_main(int argc, char **argv);

// Version banners (message type 0), and the same line into buf (256 bytes).
void hoistd_print_verid(void);
char *hoistd_sprintf_verid(char *buf);

// Takes the broker's sockets off the command line: 0, or TBS_ST_ERROR.
tbs_status_t promote_init_fds(int *argc, char **argv);
// Sets up the RPC service and registers it with the broker: 0, or -1 after
// undoing what was done.
int promote_init(void);
// The dispatcher of program 390516 version 2.
void promote_disp(ks_svc_req_t *rqstp, ks_svcxprt_t *xprt);

// Handlers; each returns 1 (send the reply).
int promote_contact_disp(promote_contact_req_t *req, promote_contact_reply_t *reply);
int promote_exit_disp(promote_null_req_t *req, promote_null_reply_t *reply);
int promote_copy_do_disp(promote_copy_do_req_t *req, promote_null_reply_t *reply);

// Copies the view-relative file src into the storage of the replica at dest:
// 0 or a status, TBS_ST_ERROR (1001) for any failure outside the statuses the
// protocol passes on. src must stay under the working directory and dest
// under its storage pool: no "..", no symbolic link (TBS_ST_EPERM, 1051).
// Nothing is written unless the checks pass; a failed copy leaves the
// destination as it was (an empty file, or no file when it was made here).
tbs_status_t promote_copy_do(const char *src, const tbs_uuid_t *replica, const char *dest);

// Statistics timer of debug mode: re-arms itself, then prints what changed.
void promote_print_stats(void *data);
// Idle timer: ends the event loop.
void suicide_callback(void *data);

// Whether the caller may stop the server or copy: root, or the view's owner.
bool promote_caller_is_owner(const credutl_whole_credentials_t *caller);
