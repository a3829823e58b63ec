// viewscriptd: a scripted view server for the tools' tests. It serves the
// view protocol's procedures 0, 1, 62 and 90 over TCP on loopback from a
// script, registered in the location broker under the view uuid as lensd
// registers, prints "tcp PORT" and runs until killed.
//
// Usage: viewscriptd -u VIEW-UUID [-i INVENTORY] [-s PROC=STATUS]... [-l LOG] [-n]
//
// INVENTORY holds the replica uuids the view uses, one per line; 62 hands
// them out from the cursor (a position), as many as asked, the next
// position and the end flag. -s answers a procedure with that status. LOG
// gets "inventory cursor=C max=M count=N" and "reparent OLD NEW status=S"
// lines, written before the reply is sent. -n makes 62 a server that never
// ends the list: every answer empty, the cursor unmoved, no end flag.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "lib/ks/pfm.h"
#include "lib/ks/rt.h"
#include "lib/platform/locbroker.h"
#include "lib/rpc/ks_rpc_svc.h"
#include "lib/view/view_xdr.h"

namespace {

// Plays a view server whose answers are fixed on the command line. The globals below hold the
// script: main fills them from the options before the event loop starts, and the request handlers
// only read them. From then on rt_run waits on the RPC descriptors, on_ready passes the ready ones
// to the RPC library, and that calls dispatch for a request. No request changes the script, so the
// same request gets the same answer however often it is sent.
tbs_uuid_t view_uuid;
std::vector<tbs_uuid_t> inventory;
std::map<uint32_t, int32_t> statuses;
int log_fd = -1;
bool never_ends = false;

void log_line(const std::string &text)
{
    // Without -l the descriptor stays at -1 and logging does nothing.
    if (log_fd < 0)
        return;
    // The newline is joined on first so that the whole line goes out in one write to a file opened
    // for appending.
    const std::string line = text + "\n";
    if (write(log_fd, line.data(), line.size()) != (ssize_t)line.size())
        perror("viewscriptd: log");
}

std::string uuid_text(const tbs_uuid_t &u)
{
    char buf[TBS_UUID_STR_LEN];
    return tbs_uuid_to_str(&u, buf);
}

// A procedure with no -s entry gets 0, which the code below treats as success.
int32_t status_of(uint32_t proc)
{
    auto it = statuses.find(proc);
    return it != statuses.end() ? it->second : 0;
}

// Decodes the arguments or finishes the request: on failure the error reply is sent and whatever
// was partly decoded is released, so the caller just returns. On true the caller must reply and
// then free the arguments itself.
template <class Req>
bool get_args(ks_svcxprt_t *xprt, bool_t (*fn)(XDR *, Req *), Req *req)
{
    if (ks_svc_getargs(xprt, (xdrproc_t)fn, req))
        return true;
    (void)ks_svcerr_decode(xprt);
    (void)ks_svc_freeargs(xprt, (xdrproc_t)fn, req);
    return false;
}

void dispatch(ks_svc_req_t *rq, ks_svcxprt_t *xprt)
{
    switch (rq->rq_proc) {
    case 0:
        (void)ks_svc_sendreply(xprt, (xdrproc_t)(void (*)(void))xdr_void, nullptr);
        return;
    case 1: {
        view_contact_req_t req{};
        if (!get_args(xprt, xdr_view_contact_req_t, &req))
            return;
        view_contact_reply_t rep{};
        // The xid is copied from the request into the reply, as in each of the replies below.
        rep.hdr.xid = req.hdr.xid;
        rep.hdr.status = status_of(1);
        rep.version = req.version;
        rep.view_uuid = view_uuid;
        (void)ks_svc_sendreply(xprt, (xdrproc_t)xdr_view_contact_reply_t, &rep);
        (void)ks_svc_freeargs(xprt, (xdrproc_t)xdr_view_contact_req_t, &req);
        return;
    }
    case 62: {
        view_inventory_vobs_req_t req{};
        if (!get_args(xprt, xdr_view_inventory_vobs_req_t, &req))
            return;
        view_inventory_vobs_reply_t rep{};
        rep.hdr.xid = req.hdr.xid;
        rep.hdr.status = status_of(62);
        // Declared outside the branches because the reply only points into it, so it must live
        // until the reply has been sent.
        std::vector<tbs_uuid_t> batch;
        // A request for zero entries is refused with 1072, under -n too. A status scripted with -s
        // comes first and is left as it is.
        if (rep.hdr.status == 0 && req.max_count == 0)
            rep.hdr.status = 1072;
        if (rep.hdr.status == 0 && never_ends) {
            rep.next_cursor = req.cursor;
        } else if (rep.hdr.status == 0) {
            // Clamping both ends keeps the range inside the list. With 5 uuids, cursor 3 and max
            // 10 give from 3 and to 5: two uuids, next cursor 5, end set. Cursor 9 gives from 5
            // and to 5: nothing, with end set.
            const size_t from = std::min((size_t)req.cursor, inventory.size());
            const size_t to = std::min(inventory.size(), from + req.max_count);
            batch.assign(inventory.begin() + (long)from, inventory.begin() + (long)to);
            rep.num_uuids = (u_int)batch.size();
            rep.uuids = batch.data();
            rep.next_cursor = (uint32_t)to;
            rep.end = to >= inventory.size();
        }
        // The count is 0 for a refused request as well, and the status is not part of this line.
        log_line("inventory cursor=" + std::to_string(req.cursor) + " max=" + std::to_string(req.max_count) +
                 " count=" + std::to_string(batch.size()));
        (void)ks_svc_sendreply(xprt, (xdrproc_t)xdr_view_inventory_vobs_reply_t, &rep);
        (void)ks_svc_freeargs(xprt, (xdrproc_t)xdr_view_inventory_vobs_req_t, &req);
        return;
    }
    case 90: {
        view_reparent_vob_req_t req{};
        if (!get_args(xprt, xdr_view_reparent_vob_req_t, &req))
            return;
        view_reparent_vob_reply_t rep{};
        rep.hdr.xid = req.hdr.xid;
        rep.hdr.status = status_of(90);
        // The reparent is only recorded: the inventory keeps the old uuid, and later calls of 62
        // still hand it out.
        log_line("reparent " + uuid_text(req.old_uuid) + " " + uuid_text(req.new_uuid) +
                 " status=" + std::to_string(rep.hdr.status));
        (void)ks_svc_sendreply(xprt, (xdrproc_t)xdr_view_reparent_vob_reply_t, &rep);
        (void)ks_svc_freeargs(xprt, (xdrproc_t)xdr_view_reparent_vob_req_t, &req);
        return;
    }
    default:
        (void)ks_svcerr_noproc(xprt);
        return;
    }
}

void on_ready(ks_fdset_t *ready, void *) { ks_svc_getreqset(ready); }

int usage()
{
    // Exit status 2 means a bad option or input file; failing to set up the service gives 1.
    fprintf(stderr, "usage: viewscriptd -u VIEW-UUID [-i INVENTORY] [-s PROC=STATUS]... [-l LOG] [-n]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    pfm_init();
    const char *uuid = nullptr, *inv = nullptr, *log = nullptr;
    int c;
    while ((c = getopt(argc, argv, "u:i:s:l:n")) != -1) {
        switch (c) {
        case 'n':
            never_ends = true;
            break;
        case 'u':
            uuid = optarg;
            break;
        case 'i':
            inv = optarg;
            break;
        case 'l':
            log = optarg;
            break;
        case 's': {
            unsigned proc = 0;
            int status = 0;
            if (sscanf(optarg, "%u=%d", &proc, &status) != 2)
                return usage();
            // A later -s for the same procedure replaces the earlier one.
            statuses[proc] = status;
            break;
        }
        default:
            return usage();
        }
    }
    if (uuid == nullptr || tbs_str_to_uuid(uuid, &view_uuid) != 0)
        return usage();
    if (inv != nullptr) {
        std::ifstream in(inv);
        if (!in)
            return usage();
        // File order is cursor order, and duplicates are kept as separate positions. Blank lines
        // are skipped and take up no position.
        for (std::string line; std::getline(in, line);) {
            tbs_uuid_t u{};
            if (line.empty())
                continue;
            if (tbs_str_to_uuid(line.c_str(), &u) != 0) {
                fprintf(stderr, "viewscriptd: %s: bad uuid \"%s\"\n", inv, line.c_str());
                return 2;
            }
            inventory.push_back(u);
        }
    }
    if (log != nullptr && (log_fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) < 0) {
        perror(log);
        return 2;
    }
    locbroker_sock_rec_t socs[LOCBROKER_MAX_SOCKS];
    int nsocs = 0;
    if (locbroker_alloc_sockets(LOCBROKER_SOCK_TCP, 0, VIEW_PROGRAM, socs, &nsocs) != 0 || nsocs < 1) {
        fprintf(stderr, "viewscriptd: no socket\n");
        return 1;
    }
    const locbroker_server_key_t key{VIEW_PROGRAM, VIEW_VERSION, LOCBROKER_SOCK_TCP};
    ks_svcxprt_t *tcp = ks_svctcp_create(socs[0].fd, 0, 0);
    // The checks run left to right, so dispatch is in place before the broker is told of the
    // server and a client can find it there.
    if (tcp == nullptr || !ks_svc_register(tcp, VIEW_PROGRAM, VIEW_VERSION, dispatch, 0) ||
        locbroker_register_server(nullptr, &key, &view_uuid, "/", socs, 1) != 0) {
        fprintf(stderr, "viewscriptd: cannot serve\n");
        return 1;
    }
    printf("tcp %u\n", (unsigned)socs[0].port);
    // Stdout is usually fully buffered when it is a pipe, and the process now stays in its loop,
    // so without the flush a waiting test might not see the port.
    fflush(stdout);
    rt_handle_fd_set(RT_READ, on_ready, &ks_svc_fdset, nullptr);
    rt_run();
    locbroker_unregister_server(&view_uuid);
    return 0;
}
