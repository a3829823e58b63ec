// libFuzzer target (clang -fsanitize=fuzzer): record reassembly of the
// record-marking stream in both input modes, the call header and the
// AUTH_UNIX check, as a server connection meets them.
//
// Input: byte 0 picks the mode (bit 0: non-blocking) and the read chunk
// size (bits 1-7); byte 1 scales the maximum record size; the rest is what
// the peer sends.
#include <rpc/rpc_msg.h>
#include <stdint.h>
#include <string.h>

#include "lib/rpc/ks_rpc_int.h"
#include "lib/rpc/ks_xdrrec.h"

namespace {

struct source {
    const uint8_t *p;
    size_t n;
    size_t chunk;
};

int read_src(void *handle, char *buf, int len)
{
    auto *s = static_cast<source *>(handle);
    if (s->n == 0) return -1; // end of file
    size_t k = s->chunk < (size_t)len ? s->chunk : (size_t)len;
    if (k > s->n) k = s->n;
    memcpy(buf, s->p, k);
    s->p += k;
    s->n -= k;
    return (int)k;
}

int write_sink(void *, const char *, int len) { return len; }

bool_t xdr_echo(XDR *xdrs, char **data, u_int *len) { return xdr_bytes(xdrs, data, len, 4096); }

bool_t no_results(XDR *, ...) { return TRUE; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) return 0;
    const bool nonblock = data[0] & 1;
    source src{data + 2, size - 2, (size_t)(data[0] >> 1) + 1};
    const int maxrec = 64 + data[1] * 64;
    XDR xdrs;
    if (!ks_xdrrec_create(&xdrs, 0, 0, &src, read_src, write_sink)) return 0;
    if (nonblock)
        ks_xdrrec_setnonblock(&xdrs, maxrec);
    else
        ks_xdrrec_setmaxrec(&xdrs, maxrec);

    for (int rec = 0; rec < 64 && !ks_xdrrec_broken(&xdrs); rec++) {
        if (nonblock) {
            int status;
            if (!ks_xdrrec_getrec(&xdrs, &status)) {
                if (status == KS_XDRREC_DIED || src.n == 0) break;
                continue;
            }
        }
        xdrs.x_op = XDR_DECODE;
        ks_svc_cred_area_t area;
        struct rpc_msg msg;
        memset(&msg, 0, sizeof msg);
        __ks_svc_prepare_msg(&msg, &area);
        if (!ks_xdrrec_skiprecord(&xdrs) || !xdr_callmsg(&xdrs, &msg)) break;
        ks_svc_req_t req;
        memset(&req, 0, sizeof req);
        req.rq_clntcred = area.decoded;
        if (msg.rm_call.cb_cred.oa_flavor == AUTH_UNIX) (void)_ks_svcauth_unix(&req, &msg);
        // Arguments, then a reply into the output side.
        char *echo = nullptr;
        u_int len = 0;
        const bool got = xdr_echo(&xdrs, &echo, &len);
        struct rpc_msg rply;
        memset(&rply, 0, sizeof rply);
        rply.rm_xid = msg.rm_xid;
        rply.rm_direction = REPLY;
        rply.rm_reply.rp_stat = MSG_ACCEPTED;
        rply.acpted_rply.ar_stat = got ? SUCCESS : GARBAGE_ARGS;
        rply.acpted_rply.ar_results.proc = no_results;
        xdrs.x_op = XDR_ENCODE;
        if (xdr_replymsg(&xdrs, &rply)) (void)ks_xdrrec_endofrecord(&xdrs, TRUE);
        if (echo != nullptr) {
            XDR fr;
            fr.x_op = XDR_FREE;
            (void)xdr_echo(&fr, &echo, &len);
        }
        xdrs.x_op = XDR_DECODE;
        if (ks_xdrrec_eof(&xdrs) && src.n == 0) break;
    }
    xdrs.x_ops->x_destroy(&xdrs);
    return 0;
}
