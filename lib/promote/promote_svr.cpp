// The promote server: start-up, the RPC service and its dispatcher, the
// handlers, the copy into repository storage, statistics and the exit path.
#include "lib/rpc/credutl_rpc.h"
#include "lib/promote/promote_svr.h"

#include <errno.h>
#include <stddef.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/ks/cred/sysutl.h"
#include "lib/ks/file/fileutl.h"
#include "lib/ks/mem/stg.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/msg/imsg_client_lines.h"
#include "lib/ks/proc/date.h"
#include "lib/ks/proc/pfm.h"
#include "lib/ks/proc/rt.h"
#include "lib/platform/fileutl_cp.h"
#include "lib/platform/locbroker.h"
#include "lib/platform/poolmap.h"
#include "lib/platform/rgy.h"
#include "lib/platform/server_ident.h"
#include "lib/promote/map_m.h"
#include "lib/rpc/ks_rpc_svc.h"
#include "lib/tbs/tbs_product.h"
#include "lib/view/view_def.h"
#include "lib/view/view_msg.h"
#include "lib/view/view_verid.h"
#include "lib/vob/vob_msg.h"

promote_disp_row_t promote_dir_disp_table[PROMOTE_NPROCS];

namespace {

constexpr const char *HOISTD_PROG = "hoistd";
constexpr const char *RPC_SUBSYS = "promote/rpc";
constexpr size_t PATH_SIZE = 1024;
constexpr size_t TAG_SIZE = 256;
// Requests and replies live on the dispatcher's stack in buffers of this size.
constexpr size_t REC_MAX = 128;
// Test hooks: seconds in place of the idle stop and the statistics interval,
// and a file that drives the clock of the loop's timers and deadlines.
constexpr const char *IDLE_HOOK_EV = "VLM_TEST_HOISTD_IDLE_SECONDS";
constexpr const char *STATS_HOOK_EV = "VLM_TEST_HOISTD_STATS_SECONDS";
constexpr const char *CLOCK_HOOK_EV = "VLM_TEST_HOISTD_CLOCK";
// Largest request record. Setting it makes connections non-blocking: a
// record is assembled as its bytes come, so a caller that sends part of one
// and falls silent, or trickles, holds up no other caller. A copy request
// (three paths, a name, the call header and credentials) takes under 5 KiB.
constexpr int PROMOTE_MAX_RECORD = 16 * 1024;
// Reply bytes a connection may have waiting for a peer that does not read:
// hundreds of replies; past it the connection is closed. The one thread
// never waits to write.
constexpr int PROMOTE_REPLY_QUEUE = 64 * 1024;

// --- Process-wide state ---------------------------------------------------------------------

char *view_path = nullptr; // absolute; also the working directory
tbs_uuid_t view_uuid = {};
char view_host[TAG_SIZE] = "";
int debug = 0;
credutl_sid_credentials_t owner_creds{}; // the view's owner, whose identity the server took
locbroker_sock_rec_t sockets[LOCBROKER_MAX_SOCKS];
int sockcnt = 0;
ks_svcxprt_t *transp[LOCBROKER_MAX_SOCKS];
bool broker_registered = false;
bool fd_set_handled = false;
bool wr_set_handled = false;
rt_event *suicide_handle = nullptr;
rt_event *stall_handle = nullptr; // the check for records and replies past their deadline
int idle_seconds = PROMOTE_IDLE_SECONDS;
int stats_seconds = PROMOTE_STATS_SECONDS;

struct row_snap_t {
    unsigned long calls, seconds, useconds;
};
row_snap_t snaps[PROMOTE_NPROCS];
struct timeval last_print = {0, 0}; // on the loop's monotonic clock

// The seconds of a test hook when it is set to a positive number, else dflt.
int hook_seconds(const char *ev, int dflt)
{
    const char *v = getenv(ev);
    const int n = v != nullptr ? atoi(v) : 0;
    return n > 0 ? n : dflt;
}

// --- Dispatch table -------------------------------------------------------------------------

template <class Req, class Reply, int (*H)(Req *, Reply *)>
int thunk(void *req, void *reply)
{
    return H(static_cast<Req *>(req), static_cast<Reply *>(reply));
}

template <class Req, class Reply, int (*H)(Req *, Reply *)>
promote_disp_row_t row(const char *name, bool_t (*req_xdr)(XDR *, Req *), bool_t (*reply_xdr)(XDR *, Reply *),
                       promote_callers_t callers)
{
    static_assert(sizeof(Req) <= REC_MAX && sizeof(Reply) <= REC_MAX, "records fit the dispatcher's buffers");
    promote_disp_row_t r{};
    if constexpr (H != nullptr)
        r.handler = thunk<Req, Reply, H>;
    r.req_xdr = reinterpret_cast<xdrproc_t>(req_xdr);
    r.req_size = sizeof(Req);
    r.reply_xdr = reinterpret_cast<xdrproc_t>(reply_xdr);
    r.reply_size = sizeof(Reply);
    r.name = name;
    r.callers = callers;
    return r;
}

void init_disp_table()
{
    promote_dir_disp_table[PROMOTE_PROC_NULL] = promote_disp_row_t{};
    promote_dir_disp_table[PROMOTE_PROC_NULL].name = "NULL";
    promote_dir_disp_table[PROMOTE_PROC_CONTACT] =
        row<promote_contact_req_t, promote_contact_reply_t, promote_contact_disp>(
            "contact", xdr_promote_contact_req_t, xdr_promote_contact_reply_t, PROMOTE_ANYONE);
    promote_dir_disp_table[PROMOTE_PROC_SERVER_EXIT] = row<promote_null_req_t, promote_null_reply_t, promote_exit_disp>(
        "server exit", xdr_promote_null_req_t, xdr_promote_null_reply_t, PROMOTE_OWNER_OR_ROOT);
    promote_dir_disp_table[PROMOTE_PROC_V1_COPY_DO] = row<promote_copy_do_req_t, promote_null_reply_t, nullptr>(
        "V1 copy do", xdr_promote_copy_do_req_t, xdr_promote_null_reply_t, PROMOTE_OWNER_OR_ROOT);
    promote_dir_disp_table[PROMOTE_PROC_COPY_DO] =
        row<promote_copy_do_req_t, promote_null_reply_t, promote_copy_do_disp>(
            "copy do", xdr_promote_copy_do_req_t, xdr_promote_null_reply_t, PROMOTE_OWNER_OR_ROOT);
}

// --- Exit path ----------------------------------------------------------------------------

// Undoes the service: transports, the descriptor sets and the deadline
// check in the loop, the broker record.
void close_service()
{
    if (stall_handle != nullptr) {
        (void)rt_unsched(stall_handle);
        stall_handle = nullptr;
    }
    if (fd_set_handled) {
        (void)rt_unhandle_fd_set(RT_READ, &ks_svc_fdset);
        fd_set_handled = false;
    }
    if (wr_set_handled) {
        (void)rt_unhandle_fd_set(RT_WRITE, &ks_svc_wrfdset);
        wr_set_handled = false;
    }
    for (int i = 0; i < sockcnt; i++) {
        if (transp[i] != nullptr) {
            ks_svc_unregister(PROMOTE_PROGRAM, PROMOTE_VERSION);
            transp[i]->xp_ops->xp_destroy(transp[i]);
            transp[i] = nullptr;
        } else if (sockets[i].fd >= 0) {
            close(sockets[i].fd);
        }
        sockets[i].fd = -1;
    }
    if (broker_registered) {
        locbroker_unregister_server(&view_uuid);
        broker_registered = false;
    }
}

[[noreturn]] void promote_exit(int status)
{
    if (debug || status != 0)
        imsg_print(IMSG_OUT, &_promote_vob_msg_table, PROMOTE_MSG_EXITING, status);
    close_service();
    imsg_client_lines_flush();
    imsg_drain_pipes();
    fflush(stdout);
    pfm_exit(status);
    // pfm_exit ends the bound thread's process; this is never reached.
    exit(status);
}

// A usage error: what is wrong (a message of the promote table and its
// arguments), then the usage and the options, on the terminal (the command
// line is read before the log is taken); exits 1.
template <class... A>
[[noreturn]] void usage(const char *prog, int index, A... args)
{
    imsg_print(IMSG_ERROR, &_promote_vob_msg_table, index, args...);
    imsg_print(IMSG_ERROR, &_promote_vob_msg_table, PROMOTE_MSG_USAGE, prog);
    imsg_print(IMSG_ERROR_CONT, &_promote_vob_msg_table, PROMOTE_MSG_OPTIONS);
    pfm_exit(1);
    exit(1); // pfm_exit ends the process; never reached
}

// Ends a start-up that failed with status 1. In daemon mode the messages
// are in the log alone, so they are told on the standard error hoistd was
// started with as well, with the log's name.
[[noreturn]] void start_failed()
{
    imsg_daemon_tell_terminal();
    imsg_drain_pipes();
    pfm_exit(1);
    // pfm_exit ends the bound thread's process; this is never reached.
    exit(1);
}

// --- Serving from the loop --------------------------------------------------------------------

void check_stalled(void *data);

// Closes the connections whose record did not arrive whole, or whose queued
// reply did not move, within the runtime's deadline, and schedules the next
// check when a deadline is pending and no check is scheduled.
void arm_stall_check()
{
    if (stall_handle != nullptr)
        return;
    int next_ms = -1;
    (void)__ks_svc_clean_stalled(&next_ms);
    if (next_ms >= 0)
        stall_handle = rt_sched(check_stalled, nullptr, next_ms / 1000 + 1);
}

// Timer of arm_stall_check.
void check_stalled(void *data)
{
    stall_handle = nullptr;
    arm_stall_check();
}

// Read-set handler: serves the whole records that came; a record begun or
// a reply queued starts a deadline.
void serve_ready(ks_fdset_t *ready, void *)
{
    ks_svc_getreqset(ready);
    arm_stall_check();
}

// Write-set handler: sends the queued replies the sockets now take.
void send_ready(ks_fdset_t *ready, void *)
{
    (void)ks_svc_sendset(ready);
    arm_stall_check();
}

// --- Copy ---------------------------------------------------------------------------------

// The statuses a copy reply carries as they are; any other failure is
// TBS_ST_ERROR (1001).
// 1086 has no name: no errno is mirrored to it, but the protocol lists it.
constexpr tbs_status_t PASSED[] = {TBS_ST_ENOSPC,  TBS_ST_EIO,     1086,          TBS_ST_NOT_FOUND,
                                   TBS_ST_VOB_ERROR, TBS_ST_EACCES, TBS_ST_EPERM,  TBS_ST_ENOENT,
                                   TBS_ST_ENOTDIR, TBS_ST_ENAMETOOLONG, TBS_ST_EMLINK};

bool passed(tbs_status_t st)
{
    for (tbs_status_t p : PASSED)
        if (p == st)
            return true;
    return false;
}

bool has_dotdot(std::string_view path)
{
    while (!path.empty()) {
        const size_t slash = path.find('/');
        if (path.substr(0, slash) == "..")
            return true;
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
    return false;
}

// The last component of a path ("" when it has none).
std::string leaf_of(std::string_view path)
{
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    const size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

tbs_status_t copy_failed(const char *src, const std::string &dest, int err)
{
    imsg_print(IMSG_ERROR, &_promote_vob_msg_table, PROMOTE_MSG_COPY_FAILED, src, dest.c_str());
    return tbs_errno2status(err);
}

tbs_status_t dest_escapes(const std::string &dest)
{
    imsg_print(IMSG_ERROR, &_promote_vob_msg_table, PROMOTE_MSG_DEST_ESCAPES, dest.c_str());
    return TBS_ST_EPERM;
}

tbs_status_t dest_missing(const std::string &dest)
{
    imsg_print(IMSG_ERROR, &_promote_vob_msg_table, PROMOTE_MSG_DEST_MISSING, dest.c_str());
    return TBS_ST_NOT_FOUND;
}

// The directory the destination is taken in (the storage, or the directory
// of the pool its first component names) and the part of it walked from there.
tbs_status_t dest_base(const char *storage, const char *mntopts, const char *dest, std::string *base,
                       std::string *rest)
{
    *base = storage;
    *rest = dest;
    if (mntopts[0] == '\0')
        return 0;
    stg_area_t area = stg_create_area((int)PATH_SIZE);
    poolmap_t *map = nullptr;
    tbs_status_t st = poolmap_crack_mntopts(area, mntopts, &map);
    std::string_view d = dest;
    while (!d.empty() && d[0] == '/')
        d.remove_prefix(1);
    const size_t slash = d.find('/');
    const std::string pool(d.substr(0, slash));
    char dir[PATH_SIZE];
    if (st == 0)
        st = poolmap_translate_pathname(map, pool.c_str(), sizeof dir, dir);
    stg_delete_area(&area);
    if (st != 0)
        return st;
    if (dir[0] != '\0') {
        *base = dir;
        *rest = slash == std::string_view::npos ? std::string() : std::string(d.substr(slash + 1));
    }
    return 0;
}

// The copy after the registry and identity checks: base and rest name the
// destination, shown as dest.
tbs_status_t copy_into(const char *src, const std::string &base, const std::string &rest, std::string dest)
{
    if (has_dotdot(rest))
        return dest_escapes(dest);
    const fileutl_fd_guard basefd(open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (basefd.get() < 0)
        return dest_missing(dest);

    // The destination as it stands: a file opened for writing, or a directory.
    fileutl_fd_guard out(fileutl_open_beneath(basefd.get(), rest.c_str(), O_WRONLY | O_NONBLOCK, 0));
    fileutl_fd_guard dir;
    int err = errno;
    if (out.get() < 0) {
        if (err == ELOOP)
            return dest_escapes(dest);
        if (err == EISDIR) {
            dir.reset(fileutl_open_beneath(basefd.get(), rest.c_str(), O_PATH | O_DIRECTORY, 0));
            if (dir.get() < 0)
                return dest_missing(dest);
        } else {
            const fileutl_fd_guard there(fileutl_open_beneath(basefd.get(), rest.c_str(), O_PATH, 0));
            if (there.get() < 0)
                return dest_missing(dest);
            return copy_failed(src, dest, err);
        }
    }

    const fileutl_fd_guard in(fileutl_open_beneath(AT_FDCWD, src, O_RDONLY | O_NONBLOCK, 0));
    if (in.get() < 0) {
        err = errno;
        if (err == ELOOP) {
            imsg_print(IMSG_ERROR, &_promote_vob_msg_table, PROMOTE_MSG_NOT_RELATIVE, src);
            return TBS_ST_EPERM;
        }
        return copy_failed(src, dest, err);
    }
    struct stat sst;
    if (fstat(in.get(), &sst) != 0)
        return copy_failed(src, dest, errno);
    if (!S_ISREG(sst.st_mode))
        return copy_failed(src, dest, S_ISDIR(sst.st_mode) ? EISDIR : EINVAL);

    // A directory receives the source's leaf name.
    const std::string leaf = leaf_of(src);
    bool created = false;
    if (dir.get() >= 0) {
        dest += "/" + leaf;
        const int flags = O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
        out.reset(openat(dir.get(), leaf.c_str(), flags | O_CREAT | O_EXCL, sst.st_mode & 0777));
        created = out.get() >= 0;
        if (out.get() < 0 && errno == EEXIST)
            out.reset(openat(dir.get(), leaf.c_str(), flags));
        if (out.get() < 0)
            return errno == ELOOP ? dest_escapes(dest) : copy_failed(src, dest, errno);
    }

    // The checks are made on the descriptor that is written.
    struct stat dst;
    if (fstat(out.get(), &dst) != 0)
        return copy_failed(src, dest, errno);
    if (!S_ISREG(dst.st_mode))
        return copy_failed(src, dest, EPERM);
    if (dst.st_nlink != 0 && dst.st_size != 0) {
        imsg_print(IMSG_ERROR, &_promote_vob_msg_table, PROMOTE_MSG_NO_OVERWRITE, dest.c_str());
        return TBS_ST_EPERM;
    }
    if (fileutl_cp_fd(in.get(), out.get()) != 0) {
        err = errno;
        // Leave the destination as it was found.
        if (created)
            (void)unlinkat(dir.get(), leaf.c_str(), 0);
        else if (ftruncate(out.get(), 0) != 0) {
            // the failure is reported below; the file keeps what was written
        }
        return copy_failed(src, dest, err);
    }
    return 0;
}

tbs_status_t copy_do(const char *src, const tbs_uuid_t *replica, const char *dest)
{
    if (src[0] == '/' || has_dotdot(src)) {
        imsg_print(IMSG_ERROR, &_promote_vob_msg_table, PROMOTE_MSG_NOT_RELATIVE, src);
        return TBS_ST_EPERM;
    }
    int region = 0;
    tbs_status_t st = rgy_get_default_region(&region);
    if (st != 0)
        return st;
    char storage[PATH_SIZE], mntopts[PATH_SIZE];
    st = rgy_getinfo_by_uuid(RGY_CLASS_VOB_TAG, region, RGY_KEY_REPLICA_UUID, replica, sizeof storage, storage,
                             sizeof mntopts, mntopts, 0, nullptr, 0, nullptr);
    if (st != 0) {
        char text[TBS_UUID_STR_LEN];
        imsg_print(IMSG_ERROR, &_promote_vob_msg_table, PROMOTE_MSG_RGY_TAG, tbs_uuid_to_str(replica, text),
                   tbs_strerror(st));
        return TBS_ST_ERROR;
    }
    tbs_uuid_t found = TBS_UUID_NULL;
    st = map_stg_pname_to_replica_uuid(storage, &found);
    if (st != 0)
        return st;
    if (!tbs_uuid_eq(&found, replica)) {
        imsg_print(IMSG_ERROR, &_promote_vob_msg_table, PROMOTE_MSG_NOT_A_VOB, storage);
        return TBS_ST_VOB_ERROR;
    }
    std::string base, rest;
    st = dest_base(storage, mntopts, dest, &base, &rest);
    if (st != 0)
        return st;
    const std::string shown = base + "/" + rest;
    if (shown.size() >= PATH_SIZE)
        return TBS_ST_ENAMETOOLONG;
    return copy_into(src, base, rest, shown);
}

} // namespace

// --- Version banner -------------------------------------------------------------------------

void hoistd_print_verid(void) { tbs_print_verid(HOISTD_PROG, TBS_BUILD_STAMP); }

char *hoistd_sprintf_verid(char *buf) { return tbs_sprintf_verid(buf, HOISTD_PROG, TBS_BUILD_STAMP); }

// --- Service set-up -------------------------------------------------------------------------

tbs_status_t promote_init_fds(int *argc, char **argv)
{
    locbroker_sock_rec_t recs[LOCBROKER_MAX_SOCKS];
    int count = 0;
    const tbs_status_t st = locbroker_server_get_sockets(argc, argv, recs, &count);
    if (st == TBS_ST_ERROR)
        return TBS_ST_ERROR;
    if (st == TBS_ST_NOT_FOUND)
        return 0;
    PFM_ASSERT(st == 0);
    for (int i = 0; i < count; i++) {
        // The command line is the operator's: a UDP socket is refused, not asserted away.
        if (recs[i].kind != LOCBROKER_SOCK_TCP) {
            imsg_print(IMSG_ERROR, "-lb_udp %d: the promote server serves TCP only (-lb_tcp)\n", -1, recs[i].fd);
            return TBS_ST_ERROR;
        }
        sockets[sockcnt++] = recs[i];
    }
    return 0;
}

int promote_init(void)
{
    if (sockcnt == 0) {
        const tbs_status_t st = locbroker_alloc_sockets(LOCBROKER_SOCK_TCP, 0, PROMOTE_PROGRAM, sockets, &sockcnt);
        if (st != 0) {
            imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OP_FAILED, "locbroker_alloc_sockets",
                       tbs_strerror(st));
            sockcnt = 0;
            return -1;
        }
    }
    int maxrec = PROMOTE_MAX_RECORD, queue = PROMOTE_REPLY_QUEUE;
    (void)ks_rpc_control(KS_RPC_SET_MAXREC, &maxrec);
    (void)ks_rpc_control(KS_RPC_SET_REPLY_QUEUE, &queue);
    for (int i = 0; i < sockcnt; i++) {
        transp[i] = ks_svctcp_create(sockets[i].fd, 0, 0);
        if (transp[i] == nullptr) {
            imsg_print_shared(IMSG_ERROR, RPC_SUBSYS, &_promote_vob_msg_table, PROMOTE_MSG_CANT_CREATE);
            locbroker_print_socket_info(&sockets[i]);
            close_service();
            return -1;
        }
        if (!ks_svc_register(transp[i], PROMOTE_PROGRAM, PROMOTE_VERSION, promote_disp, 0)) {
            imsg_print_shared(IMSG_ERROR, RPC_SUBSYS, &_promote_vob_msg_table, PROMOTE_MSG_CANT_REGISTER);
            locbroker_print_socket_info(&sockets[i]);
            close_service();
            return -1;
        }
    }
    if (rt_handle_fd_set(RT_READ, serve_ready, &ks_svc_fdset, nullptr) != 1) {
        close_service();
        return -1;
    }
    fd_set_handled = true;
    if (rt_handle_fd_set(RT_WRITE, send_ready, &ks_svc_wrfdset, nullptr) != 1) {
        close_service();
        return -1;
    }
    wr_set_handled = true;
    const locbroker_server_key_t key{PROMOTE_PROGRAM, PROMOTE_VERSION, LOCBROKER_SOCK_TCP};
    if (locbroker_register_server(nullptr, &key, &view_uuid, view_path, sockets, sockcnt) != 0) {
        imsg_print_shared(IMSG_ERROR, RPC_SUBSYS, &_promote_vob_msg_table, PROMOTE_MSG_CANT_REGISTER);
        close_service();
        return -1;
    }
    broker_registered = true;
    return 0;
}

// --- Dispatch -------------------------------------------------------------------------------

bool promote_caller_is_owner(const credutl_whole_credentials_t *caller)
{
    return credutl_sid_to_uid(&caller->user) == 0 || credutl_has_user(&owner_creds.user, caller);
}

void promote_disp(ks_svc_req_t *rqstp, ks_svcxprt_t *xprt)
{
    const uint32_t proc = rqstp->rq_proc;
    if (suicide_handle != nullptr)
        suicide_handle = rt_resched(suicide_handle, idle_seconds);

    if (proc == PROMOTE_PROC_NULL) {
        (void)ks_svc_sendreply(xprt, (xdrproc_t)(void (*)(void))xdr_void, nullptr);
        return;
    }
    if (proc >= PROMOTE_NPROCS || promote_dir_disp_table[proc].handler == nullptr) {
        (void)ks_svcerr_noproc(xprt);
        return;
    }
    promote_disp_row_t *row = &promote_dir_disp_table[proc];

    const struct timeval t0 = rt_mono_now();
    // The lines this request causes are the caller's: bounded and escaped.
    imsg_client_lines_serving(true, ks_svc_caller_addr(xprt));
    alignas(std::max_align_t) unsigned char req[REC_MAX];
    alignas(std::max_align_t) unsigned char reply[REC_MAX];
    memset(req, 0, row->req_size);
    if (!ks_svc_getargs(xprt, row->req_xdr, req)) {
        (void)ks_svcerr_decode(xprt);
        // What was decoded before the failure is released too.
        (void)ks_svc_freeargs(xprt, row->req_xdr, req);
    } else {
        memset(reply, 0, row->reply_size);
        auto *rhdr = reinterpret_cast<promote_hdr_reply_t *>(reply);
        rhdr->xid = reinterpret_cast<const promote_hdr_req_t *>(req)->xid;
        rhdr->status = TBS_ST_ERROR;

        int send = 1;
        if (row->callers == PROMOTE_OWNER_OR_ROOT) {
            // AUTH_NONE, other flavours and remote root come back as nobody.
            credutl_whole_credentials_t caller{};
            (void)credutl_crack_whole_rpc_auth(rqstp, &caller, 0, nullptr, 0, nullptr);
            const bool allowed = promote_caller_is_owner(&caller);
            credutl_free_whole_credentials(&caller);
            if (allowed)
                send = row->handler(req, reply);
            else
                rhdr->status = TBS_ST_EACCES;
        } else {
            send = row->handler(req, reply);
        }
        if (send != 0) {
            if (!ks_svc_sendreply(xprt, row->reply_xdr, reply))
                (void)ks_svcerr_systemerr(xprt);
            if (row->reply_free != nullptr)
                row->reply_free(reply);
        }
        imsg_drain_pipes();
        if (!ks_svc_freeargs(xprt, row->req_xdr, req))
            imsg_print_shared(IMSG_ERROR, RPC_SUBSYS, &_promote_vob_msg_table, PROMOTE_MSG_FREE_FAILED);
    }
    imsg_client_lines_serving(false, nullptr);

    const struct timeval spent = date_tv_sub(rt_mono_now(), t0);
    if (spent.tv_sec >= 0) {
        const struct timeval sum =
            date_tv_add({(time_t)row->seconds, (suseconds_t)row->useconds}, spent);
        row->seconds = (unsigned long)sum.tv_sec;
        row->useconds = (unsigned long)sum.tv_usec;
    }
    row->calls++;
}

// --- Handlers -----------------------------------------------------------------------------

int promote_contact_disp(promote_contact_req_t *req, promote_contact_reply_t *reply)
{
    reply->version = PROMOTE_PROTOCOL_VERSION;
    reply->view_uuid = view_uuid;
    reply->hdr.status = req->version == PROMOTE_PROTOCOL_VERSION ? 0 : TBS_ST_VERSION_MISMATCH;
    return 1;
}

int promote_exit_disp(promote_null_req_t *req, promote_null_reply_t *reply)
{
    rt_shutdown();
    reply->hdr.status = 0;
    return 1;
}

int promote_copy_do_disp(promote_copy_do_req_t *req, promote_null_reply_t *reply)
{
    reply->hdr.status = promote_copy_do(req->src, &req->replica_uuid, req->dest);
    return 1;
}

tbs_status_t promote_copy_do(const char *src, const tbs_uuid_t *replica, const char *dest)
{
    const tbs_status_t st = copy_do(src != nullptr ? src : "", replica, dest != nullptr ? dest : "");
    return st == 0 || passed(st) ? st : TBS_ST_ERROR;
}

// --- Timers ---------------------------------------------------------------------------------

void promote_print_stats(void *data)
{
    (void)rt_sched(promote_print_stats, nullptr, stats_seconds);
    const struct timeval now = rt_mono_now();
    const struct timeval span = date_tv_sub(now, last_print);
    const float elapsed = (float)span.tv_sec + (float)span.tv_usec * 1e-6f;
    if (elapsed == 0.0f)
        return;
    imsg_print(IMSG_OUT, &_promote_vob_msg_table, PROMOTE_MSG_STATS_HEADER);
    int total_calls = 0;
    double total_rt = 0;
    for (int p = 0; p < PROMOTE_NPROCS; p++) {
        promote_disp_row_t &r = promote_dir_disp_table[p];
        row_snap_t &s = snaps[p];
        if (r.calls == s.calls)
            continue;
        const int n = (int)(r.calls - s.calls);
        const double rt = (double)(r.seconds - s.seconds) + ((double)r.useconds - (double)s.useconds) * 1e-6;
        imsg_print(IMSG_OUT, &_promote_vob_msg_table, PROMOTE_MSG_STATS_ROW, r.name, n, n / elapsed, rt / n,
                   rt / elapsed * 100);
        s = row_snap_t{r.calls, r.seconds, r.useconds};
        total_calls += n;
        total_rt += rt;
    }
    imsg_print(IMSG_OUT, &_promote_vob_msg_table, PROMOTE_MSG_STATS_TOTALS, total_calls, total_calls / elapsed,
               total_rt / elapsed * 100);
    fflush(stdout);
    last_print = now;
}

void suicide_callback(void *data)
{
    suicide_handle = nullptr;
    rt_shutdown();
}

// --- main -----------------------------------------------------------------------------------

void hoistd_main(int argc, char **argv)
{
    pfm_init();
    // What the program is and how it is used are told without the host-data
    // directory, which a host may not have yet.
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        const char *slash = strrchr(argv[0], '/');
        imsg_print(IMSG_OUT, &_promote_vob_msg_table, PROMOTE_MSG_USAGE, slash != nullptr ? slash + 1 : argv[0]);
        imsg_print(IMSG_OUT, &_promote_vob_msg_table, PROMOTE_MSG_OPTIONS);
        pfm_exit(0);
    }
    if (argc > 1 && (strcasecmp(argv[1], "-Ver") == 0 || strcasecmp(argv[1], "-Version") == 0 ||
                     strcmp(argv[1], "--version") == 0)) {
        hoistd_print_verid();
        pfm_exit(0);
    }
    if (argc > 1 && strcasecmp(argv[1], "-VerAll") == 0) {
        hoistd_print_verid();
        libnorvikview_print_verid();
        pfm_exit(0);
    }
    if (rt_set_clock_file(getenv(CLOCK_HOOK_EV)) != 0) // before any timer
        imsg_print(IMSG_ERROR, "VLM_TEST_HOISTD_CLOCK names no readable clock file\n", -1);
    char name[256];
    locbroker_common_server_init(argc, argv, name);
    if (credutl_trusted_hosts_check() != 0)
        pfm_exit(1);

    if (promote_init_fds(&argc, argv) != 0)
        pfm_exit(1);

    opterr = 0;
    optind = 1;
    int c;
    while ((c = getopt(argc, argv, "d")) != -1) {
        if (c != 'd')
            usage(name, PROMOTE_MSG_BAD_OPTION, optopt);
        debug = 1;
    }
    if (optind >= argc)
        usage(name, PROMOTE_MSG_NO_DIR);
    if (optind + 1 != argc)
        usage(name, PROMOTE_MSG_STRAY_ARG, argv[optind + 1]);

    if (!debug)
        (void)locbroker_setup_server_log_file("promote_log", argv[optind]);

    // Made absolute before the change of directory, so that every later
    // use names the same directory.
    view_path = view_abs_storage_path(argv[optind]);
    if (view_path == nullptr)
        start_failed();
    if (chdir(view_path) != 0) {
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPEN_FILE, view_path, imsg_strerror(errno));
        start_failed();
    }

    int whole = 0;
    (void)locbroker_enable_server_group_substitution(0, &whole);
    tbs_status_t st = server_establish_identity_substituted(view_path, whole);
    if (st == 0)
        st = server_get_ids(".", &owner_creds);
    if (st != 0) {
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OP_FAILED, "server_establish_identity_substituted",
                   tbs_strerror(st));
        start_failed();
    }

    char storage[PATH_SIZE];
    if (view_read_config(view_path, &view_uuid, view_host, sizeof view_host, storage, sizeof storage) != 0) {
        imsg_print(IMSG_ERROR, &_promote_vob_msg_table, PROMOTE_MSG_NOT_A_VIEW, view_path);
        start_failed();
    }
    locbroker_name_log_lines(&view_uuid);
    if (sysutl_initialize_umask(0, 0) != 0) {
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OP_FAILED, "sysutl_initialize_umask",
                   "the umask was set before");
        start_failed();
    }

    idle_seconds = hook_seconds(IDLE_HOOK_EV, PROMOTE_IDLE_SECONDS);
    stats_seconds = hook_seconds(STATS_HOOK_EV, PROMOTE_STATS_SECONDS);
    init_disp_table();
    imsg_client_lines_gate();

    int status = 0;
    pfm_cleanup_rec_t rec;
    const int raised = pfm_cleanup_scope(&rec, 0, [&] {
        if (promote_init() != 0) {
            imsg_daemon_tell_terminal();
            status = 1;
            return;
        }
        imsg_daemon_release_terminal();
        if (debug) {
            imsg_print(IMSG_OUT, &_promote_vob_msg_table, PROMOTE_MSG_GREETING, view_path, view_host);
            promote_print_stats(nullptr);
        }
        // The start-up line names the version that serves.
        char version[TBS_VERID_SIZE];
        imsg_print(IMSG_OUT, "Version: %s\n", -1, tbs_sprintf_version(version, HOISTD_PROG, TBS_BUILD_STAMP));
        suicide_handle = rt_sched(suicide_callback, nullptr, idle_seconds);
        rt_run();
        status = 0;
    });
    if (raised != 0) {
        pfm_enable();
        status = raised;
    }
    promote_exit(status);
}
