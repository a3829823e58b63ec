// Statistics service stand-in: the collector's program on the joined
// transports, answered from the server's callbacks.
#include "lib/platform/svrstats.h"

#include <rpc/rpc.h>
#include <string.h>

#include "lib/ks/cred/credutl.h"
#include "lib/rpc/credutl_rpc.h"
#include "lib/ks/mem/stg.h"
#include "lib/rpc/ks_rpc_svc.h"

namespace {

// Answers a collector's requests for server statistics over RPC and manages growable word vectors.
// svrstats_init_transp stores one callback table for the whole process and registers svrstats_disp
// on the transport; the dispatcher then checks the caller, runs the matching callback and encodes
// its array through xdr_report. The table is kept by pointer, so it must stay valid for as long as
// requests may arrive. The vector calls hand out a pointer just past a three-word header, which
// they reach again by stepping back from it.
const svrstats_callbacks_t *svrstats_cbs = nullptr;

// A report on its way out: what a callback returned.
struct report_t {
    bool words; // u_int words, else connection records
    int count;
    void *array;
};

bool_t xdr_conn(XDR *xdrs, svrstats_conn_t *c)
{
    // xdr_string cannot encode a null pointer, so a missing name goes out as an empty string. A
    // name longer than 1024 bytes fails the whole report.
    char *name = const_cast<char *>(c->name != nullptr ? c->name : "");
    return xdr_opaque(xdrs, reinterpret_cast<char *>(&c->uuid), sizeof c->uuid) && xdr_string(xdrs, &name, 1024) &&
           xdr_opaque(xdrs, reinterpret_cast<char *>(c->local), sizeof c->local) &&
           xdr_opaque(xdrs, reinterpret_cast<char *>(c->peer), sizeof c->peer) && xdr_u_int32_t(xdrs, &c->kind);
}

bool_t xdr_report(XDR *xdrs, report_t *r)
{
    // The count goes out first and the elements follow, which is the XDR layout of a
    // variable-length array.
    u_int n = (u_int)r->count;
    if (!xdr_u_int(xdrs, &n))
        return FALSE;
    for (u_int i = 0; i < n; i++) {
        const bool_t ok = r->words ? xdr_u_int32_t(xdrs, static_cast<uint32_t *>(r->array) + i)
                                   : xdr_conn(xdrs, static_cast<svrstats_conn_t *>(r->array) + i);
        if (!ok)
            return FALSE;
    }
    return TRUE;
}

// The collector's requests: root only, on connection transports only.
void svrstats_disp(ks_svc_req_t *req, ks_svcxprt_t *xprt)
{
    if (xprt->xp_type == KS_NC_TPI_CLTS || svrstats_cbs == nullptr) {
        (void)ks_svcerr_noproc(xprt);
        return;
    }
    credutl_whole_credentials_t creds;
    const int rc = credutl_crack_whole_rpc_auth(req, &creds, 0, nullptr, 0, nullptr);
    const bool root = rc == 0 && credutl_sid_to_uid(&creds.user) == 0;
    credutl_free_whole_credentials(&creds);
    if (!root) {
        (void)ks_svcerr_weakauth(xprt);
        return;
    }
    // Holds what the callbacks allocate for the reply. It is deleted only after the reply is sent,
    // because r.array points into it.
    stg_area_t area = stg_create_area(4096);
    if (svrstats_cbs->dispatch != nullptr)
        (void)svrstats_cbs->dispatch(area, xprt);
    svrstats_report_cb_t cb = nullptr;
    report_t r{req->rq_proc == SVRSTATS_PROC_STATS, 0, nullptr};
    switch (req->rq_proc) {
    case 0:
        (void)ks_svc_sendreply(xprt, (xdrproc_t)(void (*)(void))xdr_void, nullptr);
        stg_delete_area(&area);
        return;
    case SVRSTATS_PROC_STATS: cb = svrstats_cbs->stats; break;
    case SVRSTATS_PROC_CONNECTIONS: cb = svrstats_cbs->connections; break;
    case SVRSTATS_PROC_ALL_CLIENTS: cb = svrstats_cbs->all_clients; break;
    // An unknown procedure leaves cb null, as does a callback the server did not supply; both get
    // the no-procedure error.
    default: break;
    }
    if (cb == nullptr) {
        (void)ks_svcerr_noproc(xprt);
    } else if (cb(area, &r.count, &r.array) != 0) {
        (void)ks_svcerr_systemerr(xprt);
    } else {
        (void)ks_svc_sendreply(xprt, (xdrproc_t)xdr_report, &r);
    }
    stg_delete_area(&area);
}

} // namespace

tbs_status_t svrstats_init_transp(ks_svcxprt_t *xprt, const svrstats_callbacks_t *callbacks)
{
    svrstats_cbs = callbacks;
    return ks_svc_register(xprt, SVRSTATS_PROGRAM, SVRSTATS_VERSION, svrstats_disp, 0) ? 0 : TBS_ST_ERROR;
}

tbs_status_t svrstats_register_sockvec(locbroker_handle_t handle, const locbroker_sock_rec_t *socs, int count,
                                       const tbs_uuid_t *view_uuid)
{
    return 0;
}

uint32_t *svrstats_vector_alloc(unsigned words)
{
    auto *block = static_cast<uint32_t *>(stg_malloc((int)((3 + (size_t)words) * sizeof(uint32_t))));
    if (block == nullptr)
        return nullptr;
    block[0] = words;
    block[1] = sizeof(uint32_t);
    block[2] = 1;
    return block + 3;
}

void svrstats_vector_free(uint32_t *vector)
{
    if (vector == nullptr)
        return;
    uint32_t *block = vector - 3;
    if (block[2] == 1)
        stg_free(block);
}

tbs_status_t svrstats_vector_reserve(uint32_t **vector, int index, unsigned words)
{
    uint32_t *v = *vector;
    const unsigned cap = v != nullptr ? v[-3] : 0;
    const unsigned used = v != nullptr && index > 0 ? (unsigned)index : 0;
    // The capacity must exceed the need, not just equal it. With capacity 4, index 2 and words 2,
    // 4 > 4 fails, so room becomes the larger of 5 and 8 and the vector moves to 8 words.
    if (v != nullptr && cap > used + words)
        return 0;
    const unsigned room = used + words + 1 > 2 * cap ? used + words + 1 : 2 * cap;
    uint32_t *grown = svrstats_vector_alloc(room);
    if (grown == nullptr)
        return TBS_ST_SYNCMGR_NOMEM;
    if (v != nullptr) {
        memcpy(grown, v, (size_t)used * sizeof(uint32_t));
        svrstats_vector_free(v);
    }
    *vector = grown;
    return 0;
}
