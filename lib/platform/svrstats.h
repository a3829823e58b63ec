// Server statistics service on RPC transports: a stand-in of our own. A
// server joins its connection transports to it with the callbacks that
// report its statistics, connections and clients; the service lets a
// collector read them.
//
// The collector is served as RPC program SVRSTATS_PROGRAM, version 1, on the
// joined (connection) transports, and only to root (AUTH_UNIX uid 0 from a
// local reserved port; others get AUTH_TOOWEAK, datagram callers
// PROC_UNAVAIL). Each of its requests first goes to the server's dispatch
// callback with the collector's transport, so that the server knows it is
// watched; then:
//   0 null;
//   1 statistics: XDR array of u_int, the (key, value) words of the stats callback;
//   2 connections, 3 all clients: XDR array of connection records, each a
//     16-byte uuid, a string name, 32 bytes of local and 32 of peer socket
//     address, and a u_int kind (1 connection, 2 UDP client host).
#pragma once

#include <stdint.h>

#include "lib/ks/mem/stg.h"
#include "lib/platform/locbroker.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"

struct ks_svcxprt_t;

#define SVRSTATS_PROGRAM 0x20039050u
#define SVRSTATS_VERSION 1u
#define SVRSTATS_PROC_STATS 1u
#define SVRSTATS_PROC_CONNECTIONS 2u
#define SVRSTATS_PROC_ALL_CLIENTS 3u

// A report callback: (area, count out, array out) -> 0 or a status; the
// array lies in the area.
typedef tbs_status_t (*svrstats_report_cb_t)(stg_area_t area, int *count, void **array);
// Called with the transport of each request the service serves.
typedef tbs_status_t (*svrstats_dispatch_cb_t)(stg_area_t area, ks_svcxprt_t *xprt);

struct svrstats_callbacks_t {
    int version;
    svrstats_report_cb_t stats;       // words
    void *reserved1;
    svrstats_report_cb_t connections; // svrstats_conn_t records
    svrstats_dispatch_cb_t dispatch;
    svrstats_report_cb_t all_clients; // svrstats_conn_t records
    void *reserved2;
};

// What the service receives per connection or client host.
struct svrstats_conn_t {
    tbs_uuid_t uuid;
    const char *name;
    uint8_t local[32]; // socket addresses, zero-padded
    uint8_t peer[32];
    uint32_t kind;     // 1 connection, 2 UDP client host
};

// Joins the service to a transport with the server's callbacks (the last
// given are used): 0, or TBS_ST_ERROR when the collector cannot be registered.
tbs_status_t svrstats_init_transp(ks_svcxprt_t *xprt, const svrstats_callbacks_t *callbacks);
// Registers the server's sockets with the service: 0.
tbs_status_t svrstats_register_sockvec(locbroker_handle_t handle, const locbroker_sock_rec_t *socs, int count,
                                       const tbs_uuid_t *view_uuid);

// A statistics vector: a growable array of (key, value) words that the
// stats callbacks fill, with three header words before its first element:
// capacity (in words), element size (4) and storage area (1, the heap).
// A new vector on the heap with room for words; NULL without memory.
uint32_t *svrstats_vector_alloc(unsigned words);
// Room for words more at index: when the capacity is not above index + words,
// the vector moves to one of the larger of index + words + 1 and twice the
// capacity, keeping its first index words. 0, or TBS_ST_SYNCMGR_NOMEM (the
// vector unchanged) without memory.
tbs_status_t svrstats_vector_reserve(uint32_t **vector, int index, unsigned words);
// Frees a vector made by svrstats_vector_alloc when it lies on the heap.
void svrstats_vector_free(uint32_t *vector);
