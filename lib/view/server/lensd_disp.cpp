// The view protocol's dispatcher: every request of program 390513 version 4
// is checked, looked up in the duplicate-request cache, handed to its row's
// stub, answered, freed and accounted here. Also the per-procedure
// statistics, their printed and remote forms, and the statistics service's
// client list. Everything runs in the server's one thread.
#include <errno.h>
#include <stddef.h>
#include <cstddef>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "lib/rpc/credutl_rpc.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/date.h"
#include "lib/ks/proc/pfm.h"
#include "lib/ks/proc/rt.h"
#include "lib/ks/mem/stg.h"
#include "lib/ks/cred/sysutl.h"
#include "lib/platform/nirpc.h"
#include "lib/rpc/ks_rpc_svc.h"
#include "lib/tbs/tbs_product.h"
#include "lib/view/server/lookup/lookup.h"
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/server/store/view_store.h"
#include "lib/view/server/stubs/view_stubs.h"
#include "lib/view/server/view_server.h"
#include "lib/view/view_msg.h"
#include "lib/vob/vob_client.h"

struct timeval real_max = {0, 0};
// Statistics clients registered.
static int svrstat_client_cnt = 0;

namespace {

// Requests and replies live on the dispatcher's stack in buffers of this
// size; every row's records must fit (checked per request).
constexpr size_t LENSD_REC_MAX = 2048;

struct client_ent_t {
    ks_svcxprt_t *xprt;
    int fd;
    int kind;
};
std::vector<client_ent_t> clients; // entries with xprt NULL are free
constexpr int UDP_CLIENTS_MAX = 100;
sockaddr_storage udp_clients[UDP_CLIENTS_MAX];
int udp_client_cnt = 0;

bool trace_view(int level) { return IMSG_TRACING("view", level); }

long ticks_per_second()
{
    static long hz = sysconf(_SC_CLK_TCK);
    return hz > 0 ? hz : 100;
}

// Records the caller's host of a UDP request while the statistics service
// watches: each host once, at most 99 hosts and then the marker
// 255.255.255.255 in the last place.
void record_udp_host(const sockaddr *caller)
{
    if (svrstat_client_cnt == 0 || udp_client_cnt >= UDP_CLIENTS_MAX || caller == nullptr)
        return;
    for (int i = 0; i < udp_client_cnt; i++)
        if (sysutl_sockaddr_host_equal((const sockaddr *)&udp_clients[i], caller))
            return;
    if (udp_client_cnt == UDP_CLIENTS_MAX - 1) {
        sockaddr_in marker{};
        marker.sin_family = AF_INET;
        marker.sin_addr.s_addr = 0xffffffffu;
        memset(&udp_clients[udp_client_cnt], 0, sizeof udp_clients[0]);
        memcpy(&udp_clients[udp_client_cnt], &marker, sizeof marker);
        udp_client_cnt++;
        return;
    }
    memset(&udp_clients[udp_client_cnt], 0, sizeof udp_clients[0]);
    if (sysutl_copy_sockaddr((sockaddr *)&udp_clients[udp_client_cnt], caller) == 0)
        udp_client_cnt++;
}

// Adds the time d (not negative) to a sum of seconds and microseconds.
void add_timeval(unsigned long *sec, unsigned long *usec, struct timeval d)
{
    const struct timeval sum = date_tv_add({(time_t)*sec, (suseconds_t)*usec}, d);
    *sec = (unsigned long)sum.tv_sec;
    *usec = (unsigned long)sum.tv_usec;
}


// The caller's address as the duplicate-request cache keys it.
const sockaddr *caller_of(ks_svcxprt_t *xprt, socklen_t *len)
{
    const sockaddr *sa = ks_svc_caller_addr(xprt);
    *len = 0;
    if (sa != nullptr)
        *len = sa->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    return sa;
}


// Procedures answered without the view database (VIEW_PF_NO_DB in the
// procedure list): contact, the two exits, the text mode, statistics, the
// config-spec text, and recover, dump and load, which are how a database
// comes back.
constexpr bool served_without_db(uint32_t proc) { return (view_proc_flags(proc) & VIEW_PF_NO_DB) != 0; }

// The database-maintenance rows (VIEW_PF_DB_MAINT): recover, dump and load.
constexpr bool db_maintenance(uint32_t proc) { return (view_proc_flags(proc) & VIEW_PF_DB_MAINT) != 0; }

} // namespace


void lensd_disp(ks_svc_req_t *rqstp, ks_svcxprt_t *xprt)
{
    const uint32_t proc = rqstp->rq_proc;

    // 1-2: the NULL procedure, and rows without a stub.
    if (proc == 0) {
        (void)ks_svc_sendreply(xprt, (xdrproc_t)(void (*)(void))xdr_void, nullptr);
        return;
    }
    if (proc >= VIEW_NPROCS || view_dir_disp_table[proc].stub == nullptr) {
        (void)ks_svcerr_noproc(xprt);
        return;
    }
    view_disp_row_t *row = &view_dir_disp_table[proc];
    if (row->req_size > LENSD_REC_MAX || row->reply_size > LENSD_REC_MAX || row->req_size < sizeof(view_hdr_req_t) ||
        row->reply_size < sizeof(view_hdr_reply_t)) {
        (void)ks_svcerr_systemerr(xprt);
        return;
    }

    // 3: the caller's credentials.
    view_call_ctx ctx{};
    if (credutl_crack_whole_rpc_auth(rqstp, &ctx.creds, 0, nullptr, 0, nullptr) != 0) {
        credutl_free_whole_credentials(&ctx.creds);
        const sockaddr *who = ks_svc_caller_addr(xprt);
        if (trace_view(1) && imsg_client_line_ok("credentials", who))
            imsg_print(IMSG_WARNING, "Request %u refused for its credentials (flavour %d) from %s.\n", -1, proc,
                       (int)rqstp->rq_cred.oa_flavor, imsg_host_text(who).c_str());
        (void)ks_svcerr_weakauth(xprt);
        return;
    }

    // 4: decode the request into a cleared record.
    alignas(std::max_align_t) unsigned char req_buf[LENSD_REC_MAX];
    alignas(std::max_align_t) unsigned char reply_buf[LENSD_REC_MAX];
    memset(req_buf, 0, row->req_size);
    if (!ks_svc_getargs(xprt, row->req_xdr, req_buf)) {
        if (imsg_client_line_ok("undecodable request", ks_svc_caller_addr(xprt)))
            imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_DECODE_FAILED, row->name);
        (void)ks_svcerr_decode(xprt);
        // What was decoded before the failure is released too.
        (void)ks_svc_freeargs(xprt, row->req_xdr, req_buf);
        credutl_free_whole_credentials(&ctx.creds);
        return;
    }
    auto *hdr = reinterpret_cast<view_hdr_req_t *>(req_buf);
    auto *rhdr = reinterpret_cast<view_hdr_reply_t *>(reply_buf);
    socklen_t caller_len = 0;
    const sockaddr *caller = caller_of(xprt, &caller_len);

    bool account = false;
    struct timeval t0{}, mono0{};
    clock_t cpu0 = 0;

    // 5: a request for another view is refused, contact excepted.
    if (!tbs_uuid_eq(&hdr->view_uuid, &lensd.view_uuid) && !tbs_uuid_eq(&lensd.view_uuid, &TBS_UUID_NULL) &&
        proc != VIEW_PROC_CONTACT) {
        if (trace_view(1) && imsg_client_line_ok("another view", caller)) {
            char text[TBS_UUID_STR_LEN];
            imsg_print(IMSG_WARNING, "Request %u for another view (%s) refused from %s.\n", -1, proc,
                       tbs_uuid_to_str(&hdr->view_uuid, text), imsg_host_text(caller).c_str());
        }
        (void)ks_svcerr_noprog(xprt);
    } else {
        // 6: the request's time stamp and process times.
        date_get_timeval(&t0);
        mono0 = rt_mono_now();
        cpu0 = sysutl_process_cpu_ticks();
        lensd_advance_view_time(&t0);
        account = true;

        // 7: the duplicate-request cache.
        memset(reply_buf, 0, row->reply_size);
        bool send = true;
        const int dup = nirpc_fetch(caller, caller_len, proc, hdr->time, hdr->xid, reply_buf, row->reply_size, 0);
        if (dup == NIRPC_IN_PROGRESS) {
            rhdr->xid = hdr->xid;
            rhdr->status = TBS_ST_XID_STALE;
        } else if (dup == NIRPC_ANSWERED) {
            // the saved reply is already in reply_buf
        } else if (dup == NIRPC_DROP) {
            send = false;
        } else {
            rhdr->xid = hdr->xid;
            rhdr->status = TBS_ST_LENSD_ERROR;

            // 8: call context.
            ctx.rpc_level = VIEW_RPC_LEVEL_CURRENT;
            ctx.bld_rec = bldr_get_bld_rec(&hdr->bhandle, &rhdr->status);

            // 9: admission.
            const bool always = proc == VIEW_PROC_CONTACT || proc == VIEW_PROC_EXIT || proc == VIEW_PROC_EXIT_RMTAG;
            if (lensd.lensd_zombie && !always) {
                rhdr->status = TBS_ST_VIEW_STORAGE_UNAVAILABLE;
            } else if (lensd.view_in_creation && !always) {
                rhdr->status = TBS_ST_LENSD_ERROR;
            } else if (!served_without_db(proc) && view_db_unavailable()) {
                // Never an empty view for one whose database is closed.
                rhdr->status = TBS_ST_VIEWDB_NEEDS_RECOVERY;
            } else {
                // 10-11: the stub, then the cache and the post hook.
                if (trace_view(5))
                    imsg_print(IMSG_TRACE, &_view_view_msg_table, VIEW_MSG_DISPATCHING, (int)proc, row->name);
                // The caller's identity goes with the repository calls the stub makes.
                vobrpc_set_pref_credentials(&ctx.creds);
                // The maintenance rows (dump, load, consistency passes) need
                // WRITE on the view: what they write is the report asked for.
                imsg_client_lines_serving(!db_maintenance(proc), caller);
                const int keep = row->stub(req_buf, reply_buf, &ctx, rqstp);
                imsg_client_lines_serving(false, nullptr);
                vobrpc_set_pref_credentials(nullptr);
                if (keep != 0) {
                    // What the reply points to is as large as its encoding; a
                    // row without a free routine points to nothing.
                    const size_t held = row->des != nullptr ? (size_t)xdr_sizeof(row->reply_xdr, reply_buf) : 0;
                    nirpc_save(caller, caller_len, proc, hdr->time, hdr->xid, reply_buf, row->reply_size, held,
                               row->des);
                    if (row->post != nullptr)
                        row->post(req_buf, reply_buf, &ctx, rqstp, (long)view_time.tv_sec);
                } else {
                    send = false;
                }
            }
        }

        // 12-13: send; the cache owns what the reply points to.
        if (send) {
            if (!ks_svc_sendreply(xprt, row->reply_xdr, reply_buf)) {
                imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_SEND_FAILED, row->name);
                if (xprt->xp_type == KS_NC_TPI_CLTS) {
                    rhdr->status = TBS_ST_REPLY_TOO_BIG;
                    (void)ks_svc_sendreply(xprt, (xdrproc_t)xdr_view_hdr_reply_t, rhdr);
                } else {
                    (void)ks_svcerr_systemerr(xprt);
                }
            }
            if (dup != NIRPC_DROP)
                nirpc_set_finish(caller, caller_len, proc, hdr->time, hdr->xid);
            if (row->des != nullptr)
                row->des(reply_buf, 0);
        }
    }

    // 14-15: account the call. What it wrote to standard output or error
    // is drained by the loop, which watches the capture pipes, before the
    // next call is served.
    if (account) {
        const clock_t cpu1 = sysutl_process_cpu_ticks();
        // The view's clock never runs ahead of the wall clock; the call's
        // length is on the loop's monotonic clock, which no step of the wall
        // clock stretches or makes negative.
        struct timeval t1{};
        date_get_timeval(&t1);
        const struct timeval mono1 = rt_mono_now();
        if (date_tv_cmp({view_time.tv_sec, view_time.tv_usec}, t1) > 0) {
            view_time.tv_sec = (int32_t)t1.tv_sec;
            view_time.tv_usec = (int32_t)t1.tv_usec;
        }
        struct timeval elapsed = date_tv_sub(mono1, mono0);
        if (elapsed.tv_sec < 0)
            elapsed = {0, 0};
        if (date_tv_cmp(elapsed, real_max) > 0)
            real_max = elapsed;
        add_timeval(&row->real_sec, &row->real_usec, elapsed);
        row->cpu += (unsigned long)(cpu1 >= cpu0 ? cpu1 - cpu0 : 0);
        row->calls++;
        if (xprt->xp_type == KS_NC_TPI_CLTS) {
            row->udp_calls++;
            record_udp_host(caller);
        }
    }

    // 16: free the request and the credentials.
    if (!ks_svc_freeargs(xprt, row->req_xdr, req_buf))
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_FREE_FAILED, row->name);
    credutl_free_whole_credentials(&ctx.creds);
}

// --- Statistics print -----------------------------------------------------------------------

namespace {

struct row_snap_t {
    unsigned long calls, udp_calls, real_sec, real_usec, cpu;
};
row_snap_t snaps[VIEW_NPROCS];
bool have_baseline = false;
struct timeval last_print{};
clock_t last_cpu = 0;
long last_resident = -1;
int last_sleeps = 0;

// The process's resident memory in KiB, from /proc/self/statm; -1 when it
// cannot be read.
long resident_kib()
{
    FILE *f = fopen("/proc/self/statm", "re");
    if (f == nullptr)
        return -1;
    long size = 0, resident = -1;
    if (fscanf(f, "%ld %ld", &size, &resident) != 2)
        resident = -1;
    fclose(f);
    const long page = sysconf(_SC_PAGESIZE);
    return resident < 0 || page <= 0 ? -1 : resident * (page / 1024);
}

} // namespace

void lensd_print_stats(void)
{
    // The table is printed whole: a stop asked for meanwhile (an operator's
    // SIGHUP, then SIGTERM) is taken once it is out, not at the next line's
    // print.
    pfm_inhibited whole;
    // The interval between prints is on the loop's monotonic clock.
    const struct timeval now = rt_mono_now();
    const clock_t cpu = sysutl_process_cpu_ticks();
    const double hz = (double)ticks_per_second();

    if (have_baseline) {
        const struct timeval since = date_tv_sub(now, last_print);
        const double interval = (double)since.tv_sec + (double)since.tv_usec * 1e-6;
        if (interval <= 0.0)
            return;
        imsg_print(IMSG_OUT, &_view_view_msg_table, VIEW_MSG_STATS_HEADER);
        unsigned long total_calls = 0;
        double total_cpu = 0, total_real = 0;
        for (unsigned p = 0; p < VIEW_NPROCS; p++) {
            view_disp_row_t &r = view_dir_disp_table[p];
            row_snap_t &s = snaps[p];
            if (r.calls == s.calls)
                continue;
            const unsigned long n = r.calls - s.calls;
            const double real = (double)(r.real_sec - s.real_sec) + ((double)r.real_usec - (double)s.real_usec) * 1e-6;
            const double cpus = (double)(r.cpu - s.cpu) / hz;
            imsg_print(IMSG_OUT, &_view_view_msg_table, VIEW_MSG_STATS_ROW, r.name != nullptr ? r.name : "", (int)n,
                       cpus / (double)n, real / (double)n, 100.0 * real / interval);
            total_calls += n;
            total_cpu += cpus;
            total_real += real;
            s = row_snap_t{r.calls, r.udp_calls, r.real_sec, r.real_usec, r.cpu};
        }
        const double proc_cpu = (double)(cpu - last_cpu) / hz;
        imsg_print(IMSG_OUT, &_view_view_msg_table, VIEW_MSG_STATS_TOTALS, interval, (int)total_calls, total_cpu,
                   total_real, 100.0 * total_real / interval, 100.0 * proc_cpu / interval, proc_cpu - total_cpu);
        fflush(stdout);
    } else {
        for (unsigned p = 0; p < VIEW_NPROCS; p++) {
            view_disp_row_t &r = view_dir_disp_table[p];
            snaps[p] = row_snap_t{r.calls, r.udp_calls, r.real_sec, r.real_usec, r.cpu};
        }
    }

    // 5: the baseline for the next print.
    const bool first = !have_baseline;
    have_baseline = true;
    last_print = now;
    last_cpu = cpu;
    if (first) {
        last_resident = resident_kib();
        last_sleeps = bldr_state.bldr_session_sleeps;
        return;
    }
    cache_print_stats();
    // The memory the server holds, in figures an operator reads (where the
    // heap's end lies says nothing to one).
    const long resident = resident_kib();
    if (resident >= 0) {
        imsg_print(IMSG_OUT, &_view_view_msg_table, VIEW_MSG_MEMORY, resident,
                   last_resident >= 0 ? resident - last_resident : 0L);
        fflush(stdout);
        last_resident = resident;
    }
    if (bldr_state.bldr_session_sleeps != 0) {
        imsg_print(IMSG_OUT, &_view_view_msg_table, VIEW_MSG_BLD_SLEEP_STATS, bldr_state.bldr_session_sleeps,
                   bldr_state.bldr_session_sleeps - last_sleeps, (int)(date_wall_seconds() - (time_t)lensd.view_bld_session_time));
        last_sleeps = bldr_state.bldr_session_sleeps;
    }
}

void debug_print_stats(void *data)
{
    (void)rt_sched(debug_print_stats, nullptr, 60);
    lensd_print_stats();
}

tbs_status_t rpc_statistics(int *index, uint32_t **vector)
{
    unsigned long calls = 0, udp = 0, cpu = 0, sec = 0, usec = 0;
    for (const view_disp_row_t &r : view_dir_disp_table) {
        calls += r.calls;
        udp += r.udp_calls;
        cpu += r.cpu;
        add_timeval(&sec, &usec, {(time_t)r.real_sec, (suseconds_t)r.real_usec});
    }
    const uint32_t pairs[10][2] = {
        {0, VIEW_PROGRAM},
        {2, (uint32_t)calls},
        {41, (uint32_t)lensd.num_clients},
        {5, (uint32_t)cpu},
        {6, (uint32_t)ticks_per_second()},
        {3, (uint32_t)usec},
        {4, (uint32_t)sec},
        {39, (uint32_t)real_max.tv_usec},
        {40, (uint32_t)real_max.tv_sec},
        {0x80000004u, (uint32_t)udp},
    };
    for (const auto &p : pairs) {
        tbs_status_t st = view_stats_vector_append(vector, index, p[0], p[1]);
        if (st != 0)
            return st;
    }
    real_max = timeval{0, 0};
    return 0;
}

// --- Statistics-service callbacks -------------------------------------------------------------

namespace {

tbs_status_t view_svrstats_cb(stg_area_t area, int *count, void **array)
{
    uint32_t *v = svrstats_vector_alloc(4u * (unsigned)(lensd.num_clients > 0 ? lensd.num_clients : 0) + 122u);
    if (v == nullptr)
        return TBS_ST_LENSD_ERROR;
    int index = 0;
    tbs_status_t st = rpc_statistics(&index, &v);
    if (st == 0)
        st = vobrpc_clnt_statistics(&index, &v);
    if (st == 0) {
        // The cache keys are marked so that they do not clash with the others.
        const int first = index;
        st = cache_get_stats(&index, &v, 0);
        for (int i = first; st == 0 && i < index; i += 2)
            v[i] |= 0x40000000u;
    }
    if (st != 0) {
        svrstats_vector_free(v);
        return st;
    }
    auto *out = static_cast<uint32_t *>(stg_alloc(area, (int)((size_t)index * sizeof(uint32_t))));
    if (out == nullptr) {
        svrstats_vector_free(v);
        return TBS_ST_LENSD_ERROR;
    }
    memcpy(out, v, (size_t)index * sizeof(uint32_t));
    svrstats_vector_free(v);
    *count = index;
    *array = out;
    return 0;
}

// Connection records of the open connections, then (with udp) of the recorded UDP hosts.
tbs_status_t connections(stg_area_t area, int *count, void **array, bool udp)
{
    std::vector<svrstats_conn_t> recs;
    const int max_fd = lensd.view_max_fds > 0 && lensd.view_max_fds < KS_FD_SETSIZE ? lensd.view_max_fds : KS_FD_SETSIZE;
    for (int fd = 0; fd < max_fd; fd++) {
        if (!ks_fdset_isset(fd, &ks_svc_fdset))
            continue;
        sockaddr_storage l{}, p{};
        socklen_t ll = sizeof l, pl = sizeof p;
        if (getsockname(fd, (sockaddr *)&l, &ll) != 0 || getpeername(fd, (sockaddr *)&p, &pl) != 0)
            continue;
        svrstats_conn_t r{};
        r.name = "";
        memcpy(r.local, &l, ll < sizeof r.local ? ll : sizeof r.local);
        memcpy(r.peer, &p, pl < sizeof r.peer ? pl : sizeof r.peer);
        r.kind = 1;
        recs.push_back(r);
    }
    if (udp) {
        for (int i = 0; i < udp_client_cnt; i++) {
            svrstats_conn_t r{};
            r.name = "";
            memcpy(r.peer, &udp_clients[i], sizeof r.peer);
            r.kind = 2;
            recs.push_back(r);
        }
        udp_client_cnt = 0;
    }
    if (!udp) {
        int vob_count = 0, cap = 0;
        svrstats_conn_t *vobs = nullptr;
        if (vob_svrstats_statistics(&vob_count, &cap, &vobs) == 0 && vob_count > 0)
            recs.insert(recs.end(), vobs, vobs + vob_count);
        stg_free(vobs);
    }
    void *out = nullptr;
    if (!recs.empty()) {
        out = stg_alloc(area, (int)(recs.size() * sizeof(svrstats_conn_t)));
        if (out == nullptr)
            return TBS_ST_LENSD_ERROR;
        memcpy(out, recs.data(), recs.size() * sizeof(svrstats_conn_t));
    }
    *count = (int)recs.size();
    *array = out;
    return 0;
}

tbs_status_t view_connections_cb(stg_area_t area, int *count, void **array)
{
    return connections(area, count, array, false);
}

tbs_status_t view_all_clients_cb(stg_area_t area, int *count, void **array)
{
    return connections(area, count, array, true);
}

tbs_status_t view_dispatch_cb(stg_area_t area, ks_svcxprt_t *xprt)
{
    for (const client_ent_t &c : clients)
        if (c.xprt == xprt)
            return 0;
    for (client_ent_t &c : clients)
        if (c.xprt == nullptr) {
            c = client_ent_t{xprt, xprt->xp_fd, 2};
            svrstat_client_cnt++;
            return 0;
        }
    if (clients.capacity() < 16)
        clients.reserve(16);
    clients.push_back(client_ent_t{xprt, xprt->xp_fd, 2});
    svrstat_client_cnt++;
    return 0;
}

} // namespace

const svrstats_callbacks_t view_stats_callbacks = {
    3, view_svrstats_cb, nullptr, view_connections_cb, view_dispatch_cb, view_all_clients_cb, nullptr,
};

void lensd_drop_closed_clients(void)
{
    for (client_ent_t &c : clients) {
        if (c.xprt != nullptr && (c.fd < 0 || !ks_fdset_isset(c.fd, &ks_svc_fdset))) {
            c = client_ent_t{nullptr, -1, 0};
            svrstat_client_cnt--;
        }
    }
}
