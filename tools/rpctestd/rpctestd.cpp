// rpctestd: a small ONC RPC server on the runtime and the event loop, for
// the runtime's tests and benchmark. It serves one program (versions 1 and 3)
// over a new TCP listener and a new UDP socket, prints "tcp <port>" and
// "udp <port>" on standard output and runs until killed or its lifetime (0:
// none) ends.
//
// Usage: rpctestd [-p program] [-m maxrec] [-w workers] [-t lifetime-seconds]
//                 [-b record-budget] [-l small-record] [-q reply-queue] [-Q reply-budget]
//                 [-i idle-seconds] [-c conn-max] [-P peer-conn-max] [-k clock-file]
//
// -b sets the bytes all connections may hold in records not yet whole; -l
// holds every call but procedure 1 (echo) to records of that many bytes; -q
// turns the reply queue on with that bound per connection, -Q sets the
// bound of all queues together. -i, -c and -P set the connection rules
// (silence before a connection is closed, the high-water mark, the bound of
// one peer address); -k gives the loop a clock driven from a file (the
// seconds written in it: see rt_set_clock_file).
//
// Procedures (both versions):
//   0 null; 1 echo an opaque<>; 2 reply n zero bytes as an opaque<> (arg: u_int n);
//   3 sleep 1 s then reply void; 4 streamed reply of count opaque<size> items
//   (args: u_int count, u_int size); 5 the caller's credentials (flavour, uid,
//   gid, group count, machine name); 6 reply with the serving thread's id.
#include <pthread.h>
#include <rpc/xdr.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/ks/proc/pfm.h"
#include "lib/ks/proc/rt.h"
#include "lib/rpc/rt_workers.h"
#include "lib/rpc/ks_rpc_svc.h"

namespace {

constexpr u_int MAX_ECHO = 1u << 20;

struct echo_arg {
    char *data;
    u_int len;
};

bool_t xdr_echo(XDR *xdrs, echo_arg *a) { return xdr_bytes(xdrs, &a->data, &a->len, MAX_ECHO); }

struct stream_arg {
    u_int count;
    u_int size;
};

bool_t xdr_stream_arg(XDR *xdrs, stream_arg *a) { return xdr_u_int(xdrs, &a->count) && xdr_u_int(xdrs, &a->size); }

struct cred_res {
    int flavor;
    u_int uid;
    u_int gid;
    u_int ngids;
    char *machname;
};

bool_t xdr_cred_res(XDR *xdrs, cred_res *r)
{
    return xdr_int(xdrs, &r->flavor) && xdr_u_int(xdrs, &r->uid) && xdr_u_int(xdrs, &r->gid) &&
           xdr_u_int(xdrs, &r->ngids) && xdr_string(xdrs, &r->machname, 256);
}

void dispatch(ks_svc_req_t *req, ks_svcxprt_t *xprt)
{
    switch (req->rq_proc) {
    case 0:
        (void)ks_svc_sendreply(xprt, (xdrproc_t)(void (*)(void))xdr_void, nullptr);
        return;
    case 1: {
        echo_arg a{nullptr, 0};
        if (!ks_svc_getargs(xprt, (xdrproc_t)xdr_echo, &a)) {
            (void)ks_svcerr_decode(xprt);
        } else {
            (void)ks_svc_sendreply(xprt, (xdrproc_t)xdr_echo, &a);
        }
        (void)ks_svc_freeargs(xprt, (xdrproc_t)xdr_echo, &a);
        return;
    }
    case 2: {
        u_int n = 0;
        if (!ks_svc_getargs(xprt, (xdrproc_t)xdr_u_int, &n) || n > MAX_ECHO) {
            (void)ks_svcerr_decode(xprt);
            return;
        }
        std::vector<char> buf(n);
        echo_arg a{buf.data(), n};
        (void)ks_svc_sendreply(xprt, (xdrproc_t)xdr_echo, &a);
        return;
    }
    case 3:
        sleep(1);
        (void)ks_svc_sendreply(xprt, (xdrproc_t)(void (*)(void))xdr_void, nullptr);
        return;
    case 4: {
        stream_arg s{0, 0};
        if (!ks_svc_getargs(xprt, (xdrproc_t)xdr_stream_arg, &s) || s.size > MAX_ECHO) {
            (void)ks_svcerr_decode(xprt);
            return;
        }
        std::vector<char> buf(s.size, 'x');
        echo_arg item{buf.data(), s.size};
        bool ok = ks_svc_sendreply_start(xprt, (xdrproc_t)xdr_u_int, &s.count) != 0;
        for (u_int i = 0; ok && i < s.count; i++) {
            XDR *xdrs = ks_svc_sendreply_get_xdrs(xprt);
            ok = xdrs != nullptr && xdr_echo(xdrs, &item);
        }
        (void)ks_svc_sendreply_finish(xprt, nullptr, nullptr);
        return;
    }
    case 5: {
        cred_res r{req->rq_cred.oa_flavor, 0, 0, 0, const_cast<char *>("")};
        if (req->rq_cred.oa_flavor == KS_AUTH_UNIX) {
            const auto *p = static_cast<const ks_authunix_parms_t *>(req->rq_clntcred);
            r.uid = p->aup_uid;
            r.gid = p->aup_gid;
            r.ngids = p->aup_len;
            r.machname = p->aup_machname;
        }
        (void)ks_svc_sendreply(xprt, (xdrproc_t)xdr_cred_res, &r);
        return;
    }
    case 6: {
        unsigned long long tid = (unsigned long long)pthread_self();
        (void)ks_svc_sendreply(xprt, (xdrproc_t)xdr_u_longlong_t, &tid);
        return;
    }
    default:
        (void)ks_svcerr_noproc(xprt);
        return;
    }
}

void on_ready(ks_fdset_t *ready, void *) { ks_svc_getreqset(ready); }

void on_writable(ks_fdset_t *ready, void *) { (void)ks_svc_sendset(ready); }

unsigned small_record = 0;

unsigned record_limit(uint32_t, uint32_t, uint32_t proc) { return proc == 1 ? 0 : small_record; }

void on_lifetime(void *) { rt_shutdown(); }

int usage()
{
    fprintf(stderr, "usage: rpctestd [-p program] [-m maxrec] [-w workers] [-t lifetime-seconds] [-b record-budget]\n"
                    "                [-l small-record] [-q reply-queue] [-Q reply-budget]\n"
                    "                [-i idle-seconds] [-c conn-max] [-P peer-conn-max] [-k clock-file]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    pfm_init();
    unsigned long prog = 0x20000101;
    int maxrec = 0, workers = 0, lifetime = 300, budget = 0, queue = 0, queue_budget = 0;
    int idle = -1, conn_max = 0, peer_max = 0;
    const char *clock_file = nullptr;
    int c;
    while ((c = getopt(argc, argv, "p:m:w:t:b:l:q:Q:i:c:P:k:")) != -1) {
        switch (c) {
        case 'p':
            prog = strtoul(optarg, nullptr, 0);
            break;
        case 'm':
            maxrec = atoi(optarg);
            break;
        case 'w':
            workers = atoi(optarg);
            break;
        case 't':
            lifetime = atoi(optarg);
            break;
        case 'b':
            budget = atoi(optarg);
            break;
        case 'l':
            small_record = (unsigned)atoi(optarg);
            break;
        case 'q':
            queue = atoi(optarg);
            break;
        case 'Q':
            queue_budget = atoi(optarg);
            break;
        case 'i':
            idle = atoi(optarg);
            break;
        case 'c':
            conn_max = atoi(optarg);
            break;
        case 'P':
            peer_max = atoi(optarg);
            break;
        case 'k':
            clock_file = optarg;
            break;
        default:
            return usage();
        }
    }
    if (maxrec > 0 && !ks_rpc_control(KS_RPC_SET_MAXREC, &maxrec)) return usage();
    if (workers > 0 && rt_set_worker_threads(workers) != 0) return usage();
    if (budget > 0 && !ks_rpc_control(KS_RPC_SET_RECORD_BUDGET, &budget)) return usage();
    if (queue > 0 && !ks_rpc_control(KS_RPC_SET_REPLY_QUEUE, &queue)) return usage();
    if (queue_budget > 0 && !ks_rpc_control(KS_RPC_SET_REPLY_BUDGET, &queue_budget)) return usage();
    if (small_record > 0) ks_svc_set_record_limit(record_limit);
    if (idle >= 0 && !ks_rpc_control(KS_RPC_SET_IDLE_CLOSE, &idle)) return usage();
    if (conn_max > 0 && !ks_rpc_control(KS_RPC_SET_CONN_MAX, &conn_max)) return usage();
    if (peer_max > 0 && !ks_rpc_control(KS_RPC_SET_PEER_CONN_MAX, &peer_max)) return usage();
    if (clock_file != nullptr && rt_set_clock_file(clock_file) != 0) return usage();

    ks_svcxprt_t *tcp = ks_svctcp_create(-1, 0, 0);
    ks_svcxprt_t *udp = ks_svcudp_create(-1);
    if (tcp == nullptr || udp == nullptr) {
        fprintf(stderr, "rpctestd: cannot create transports\n");
        return 1;
    }
    for (uint32_t vers : {1u, 3u}) {
        if (!ks_svc_register(tcp, (uint32_t)prog, vers, dispatch, 0)) {
            fprintf(stderr, "rpctestd: cannot register\n");
            return 1;
        }
    }
    printf("tcp %u\nudp %u\n", (unsigned)tcp->xp_port, (unsigned)udp->xp_port);
    fflush(stdout);

    rt_handle_fd_set(RT_READ, on_ready, &ks_svc_fdset, nullptr);
    if (queue > 0) rt_handle_fd_set(RT_WRITE, on_writable, &ks_svc_wrfdset, nullptr);
    // A lifetime of 0 means none: the caller ends the server (a benchmark
    // compares it with a plain svc_run server, which runs no timer either).
    if (lifetime > 0) rt_sched(on_lifetime, nullptr, lifetime);
    rt_run();
    ks_svc_unregister((uint32_t)prog, 1);
    ks_svc_unregister((uint32_t)prog, 3);
    return 0;
}
