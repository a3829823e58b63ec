// Server statistics service on RPC transports: a stand-in of our own that
// accepts the view server's callbacks and its socket list and answers 0. No
// collector runs on this installation, so the callbacks are kept but never called.
#pragma once

#include "lib/ks/stg.h"
#include "lib/platform/locbroker.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"

struct ks_svcxprt_t;

// A report callback: (area, count out, array out) -> 0 or a status.
typedef tbs_status_t (*svrstats_report_cb_t)(stg_area_t area, int *count, void **array);
// Called for each request on a watched transport.
typedef tbs_status_t (*svrstats_dispatch_cb_t)(stg_area_t area, ks_svcxprt_t *xprt);

struct svrstats_callbacks_t {
    int version;
    svrstats_report_cb_t stats;
    void *reserved1;
    svrstats_report_cb_t connections;
    svrstats_dispatch_cb_t dispatch;
    svrstats_report_cb_t all_clients;
    void *reserved2;
};

// Joins the service to a transport: 0.
tbs_status_t svrstats_init_transp(ks_svcxprt_t *xprt, const svrstats_callbacks_t *callbacks);
// Registers the server's sockets with the service: 0.
tbs_status_t svrstats_register_sockvec(locbroker_handle_t handle, const locbroker_sock_rec_t *socs, int count,
                                       const tbs_uuid_t *view_uuid);
