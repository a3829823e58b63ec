// The view protocol's client side for the tools.
#include "lib/view/client/view_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <rpc/auth.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "lib/ks/cred/credutl.h"
#include "lib/ks/cred/sysutl.h"
#include "lib/ks/file/fileutl.h"
#include "lib/ks/mem/stg.h"
#include "lib/ks/proc/date.h"
#include "lib/ks/proc/ks_product.h"
#include "lib/ks/proc/rt.h"
#include "lib/ks/mem/strutl.h"
#include "lib/platform/locbroker.h"
#include "lib/platform/rgy.h"
#include "lib/tbs/tbs_product.h"
#include "lib/view/view_procs.h"
#include "lib/view/view_xdr.h"

namespace {

// Reply time-out of the handles made (and the bound on making their first
// connection) until the process sets another.
std::atomic<int> default_timeout{300};

void fill_hdr(view_client_h_t h, view_hdr_req_t *hdr)
{
    memset(hdr, 0, sizeof *hdr);
    hdr->time = (uint32_t)date_wall_seconds();
    hdr->xid = __atomic_add_fetch(&h->xid, 1, __ATOMIC_RELAXED);
    hdr->view_uuid = h->view_uuid;
}

// An AUTH_UNIX identity from machname: cred's, or the process's own when
// NULL; NULL when it cannot be made.
AUTH *unix_auth(char *machname, const view_client_cred_t *cred)
{
    if (cred != nullptr) {
        gid_t groups[16];
        const int n = cred->ngroups < 0 ? 0 : cred->ngroups > 16 ? 16 : cred->ngroups;
        memcpy(groups, cred->groups, (size_t)n * sizeof(gid_t));
        return authunix_create(machname, cred->uid, cred->gid, n, groups);
    }
    int n = getgroups(0, nullptr);
    std::vector<gid_t> groups(n > 0 ? (size_t)n : 1);
    n = getgroups((int)groups.size(), groups.data());
    if (n < 0)
        n = 0;
    if (n > 16) // AUTH_UNIX carries at most 16
        n = 16;
    return authunix_create(machname, geteuid(), getegid(), n, groups.data());
}

} // namespace

tbs_status_t view_where_by_uuid(const tbs_uuid_t *uuid, view_where_t *where)
{
    *where = view_where_t{};
    where->uuid = *uuid;
    int region = 0;
    tbs_status_t st = rgy_get_default_region(&region);
    if (st != 0)
        return st;
    if (rgy_getinfo_by_uuid(RGY_CLASS_VIEW_OBJECT, region, RGY_KEY_VIEW_UUID, uuid, sizeof where->storage,
                            where->storage, sizeof where->host, where->host, 0, nullptr, 0, nullptr) != 0)
        where->storage[0] = where->host[0] = '\0';
    // Only root or the view's owner may answer for the view: on its own host
    // the owner of its storage; seen from another host (whose registry is
    // read through a shared host-data directory, the storage not being
    // there to look at) the user who registered it.
    if (where->host[0] != '\0' && !fileutl_hostnames_equal(where->host, sysutl_myhostname())) {
        char text[TBS_UUID_STR_LEN];
        char dir[KS_PRODUCT_DIR_SIZE];
        tbs_product_rgy_dir(dir, "view_object");
        (void)strutl_concat(where->owner_path, sizeof where->owner_path, 3, dir, "/", tbs_uuid_to_str(uuid, text));
    } else if (where->storage[0] == '/') {
        strutl_cpy_buf(where->owner_path, where->storage, sizeof where->owner_path);
    }
    return 0;
}

tbs_status_t view_where_by_tag(const char *tag, view_where_t *where)
{
    *where = view_where_t{};
    int region = 0;
    tbs_status_t st = rgy_get_default_region(&region);
    if (st != 0)
        return st;
    tbs_uuid_t uuid{};
    st = rgy_getuuid_by_string(RGY_CLASS_VIEW_TAG, region, RGY_KEY_TAG, tag, RGY_KEY_VIEW_UUID, &uuid);
    return st != 0 ? st : view_where_by_uuid(&uuid, where);
}

int view_live_servers(const view_where_t *w, locbroker_server_info_t *out)
{
    int count = 0;
    (void)locbroker_list_servers(&w->uuid, w->owner_path[0] != '\0' ? w->owner_path : nullptr, VIEW_PROGRAM, 1, out,
                                 LOCBROKER_MAX_SOCKS, &count);
    return count;
}

void view_why_unreached(const char *tag, const ks_rpc_createerr_t *failed_connect, bool timed_out,
                        view_unreached_info_t *out)
{
    *out = view_unreached_info_t{};
    const tbs_status_t found = view_where_by_tag(tag, &out->where);
    if (found != 0) {
        out->kind = found == TBS_ST_NOT_FOUND ? VIEW_UNREACHED_NO_SUCH_TAG : VIEW_UNREACHED_REGISTRY;
        out->status = found;
        return;
    }
    locbroker_server_info_t servers[LOCBROKER_MAX_SOCKS];
    out->servers = view_live_servers(&out->where, servers);
    if (out->servers > 0)
        out->server = servers[0];
    if (timed_out || (failed_connect != nullptr && failed_connect->cf_stat == RPC_TIMEDOUT && out->servers > 0 &&
                      out->server.believed)) {
        out->kind = VIEW_UNREACHED_NOT_ANSWERING;
    } else if (out->servers == 0) {
        out->kind = VIEW_UNREACHED_NOT_RUNNING;
    } else if (!out->server.believed) {
        out->kind = VIEW_UNREACHED_TEMPORARY;
    } else if (failed_connect != nullptr && fileutl_hostnames_equal(out->server.host, sysutl_myhostname())) {
        out->kind = VIEW_UNREACHED_NO_CONNECTION;
        out->why = failed_connect->cf_errno != 0 ? strerror(failed_connect->cf_errno)
                                                 : ks_clnt_sperrno((enum clnt_stat)failed_connect->cf_stat);
    } else {
        out->kind = VIEW_UNREACHED_OTHER_HOST;
    }
}

namespace {

// How long a wait for a connection sleeps at most before it reads the loop's
// clock again (a clock a test drives moves while poll sleeps).
constexpr int CONNECT_SLICE_MS = 20;

// A TCP client on addr, its socket bound as the runtime binds a client's (a
// reserved port for root), whose connection is made before the loop's clock
// reads deadline_ms: the client (owning its socket, in *sock), or NULL with
// the reason in ks_rpc_get_createerr() (RPC_TIMEDOUT when the connection was
// not made in time).
CLIENT *connect_within(const locbroker_addr_t &addr, int64_t deadline_ms, int *sock)
{
    *sock = -1;
    const sa_family_t family = addr.sa.sa_family;
    const socklen_t len = family == AF_INET6 ? sizeof addr.sin6 : sizeof addr.sin;
    ks_rpc_createerr_t *err = ks_rpc_get_createerr();
    const auto fail = [&](int stat, int errnum, int fd) -> CLIENT * {
        if (fd >= 0)
            close(fd);
        *err = ks_rpc_createerr_t{};
        err->cf_stat = stat;
        err->cf_errno = errnum;
        err->cf_error.re_status = (enum clnt_stat)stat;
        err->cf_error.ru.RE_errno = errnum;
        return nullptr;
    };
    if (family != AF_INET && family != AF_INET6)
        return fail(RPC_UNKNOWNADDR, 0, -1);
    const int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0)
        return fail(RPC_SYSTEMERROR, errno, -1);
    if (ks_clnt_bind_socket(fd) != 0)
        return fail(RPC_SYSTEMERROR, errno, fd);
    if (ks_clnt_connect(fd, &addr.sa, len) != 0) {
        if (errno != EINPROGRESS)
            return fail(RPC_SYSTEMERROR, errno, fd);
        for (;;) {
            const int64_t left = deadline_ms - rt_mono_ms();
            if (left <= 0)
                return fail(RPC_TIMEDOUT, ETIMEDOUT, fd);
            struct pollfd p = {fd, POLLOUT, 0};
            const int n = poll(&p, 1, left < CONNECT_SLICE_MS ? (int)left : CONNECT_SLICE_MS);
            if (n < 0 && errno != EINTR)
                return fail(RPC_SYSTEMERROR, errno, fd);
            if (n > 0)
                break;
        }
        int so_error = 0;
        socklen_t so_len = sizeof so_error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0)
            so_error = errno;
        if (so_error != 0)
            return fail(RPC_SYSTEMERROR, so_error, fd);
    }
    // The client's own waits are its calls' time-outs: a blocking socket.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return fail(RPC_SYSTEMERROR, errno, fd);
    int given = fd;
    CLIENT *clnt = ks_clnttcp_create_sockaddr(&addr.sa, VIEW_PROGRAM, VIEW_VERSION, &given, 0, 0);
    if (clnt == nullptr) {
        close(fd);
        return nullptr;
    }
    (void)ks_clnt_control(clnt, KS_CLSET_FD_CLOSE, nullptr);
    *sock = fd;
    return clnt;
}

// The server of the view tagged tag: its uuid in *uuid and a TCP client on
// the first of its addresses that takes the connection within seconds (one
// deadline for all), in *clnt with its socket in *sock. 0, the registry's or
// broker's status (TBS_ST_NOT_FOUND for an unknown tag or a view whose
// server is not running), or TBS_ST_TIMEOUT when no client can be made
// (printed unless quiet; ks_rpc_get_createerr() says why).
tbs_status_t locate(const char *tag, bool quiet, int seconds, tbs_uuid_t *uuid, CLIENT **clnt, int *sock)
{
    *clnt = nullptr;
    *sock = -1;
    locbroker_find_result_t found{};
    {
        // The registry's and broker's readers are not made for threads: one
        // look-up at a time (the connections below go on side by side).
        static std::mutex one_at_a_time;
        std::lock_guard<std::mutex> g(one_at_a_time);
        view_where_t where;
        tbs_status_t st = view_where_by_tag(tag, &where);
        if (st != 0)
            return st;
        *uuid = where.uuid;
        locbroker_handle_t broker = nullptr;
        st = locbroker_get_handle(where.host[0] != '\0' ? where.host : nullptr, &broker);
        if (st != 0)
            return st;
        const locbroker_server_key_t key{VIEW_PROGRAM, VIEW_VERSION, LOCBROKER_SOCK_TCP};
        st = locbroker_find_server(broker, &key, uuid, where.owner_path[0] != '\0' ? where.owner_path : nullptr, &found);
        locbroker_free_handle(broker);
        if (st != 0)
            return st;
    }
    // The addresses in the record's order: the first that takes the connection.
    const int64_t deadline_ms = rt_mono_ms() + (int64_t)seconds * 1000;
    for (int i = 0; i < found.count && *clnt == nullptr; i++)
        *clnt = connect_within(found.addrs[i], deadline_ms, sock);
    if (*clnt == nullptr) {
        if (!quiet)
            ks_clnt_pcreateerror("view_get_handle_by_tag");
        return TBS_ST_TIMEOUT;
    }
    return 0;
}

// Drops h's connection; h->lock is held.
void drop(view_client_h_t h)
{
    if (h->clnt == nullptr)
        return;
    pthread_mutex_lock(&h->sock_lock);
    h->sock = -1;
    pthread_mutex_unlock(&h->sock_lock);
    ks_clnt_destroy(h->clnt);
    h->clnt = nullptr;
}

// True when the server has closed h's connection (end of stream, or an
// error waiting on the socket), seen without waiting.
bool closed_by_peer(view_client_h_t h)
{
    struct pollfd p = {h->sock, POLLIN | POLLRDHUP, 0};
    if (poll(&p, 1, 0) <= 0)
        return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0 || (p.revents & POLLIN) != 0;
}

// A connection for h's next call: the one it has unless the server closed
// it, else a new one to the server found again by the tag, made within the
// handle's time-out (h->last_rpc says how one that was not made failed);
// h->lock is held.
tbs_status_t connect(view_client_h_t h)
{
    if (h->clnt != nullptr && !closed_by_peer(h))
        return 0;
    drop(h);
    tbs_uuid_t uuid{};
    CLIENT *clnt = nullptr;
    int sock = -1;
    const tbs_status_t st = locate(h->tag, h->quiet, (int)h->timeout.tv_sec, &uuid, &clnt, &sock);
    if (st == TBS_ST_TIMEOUT)
        h->last_rpc = (enum clnt_stat)ks_rpc_get_createerr()->cf_stat;
    else if (st != 0)
        h->last_rpc = RPC_PROGNOTREGISTERED; // no server of the view runs
    if (st != 0)
        return st;
    if (!tbs_uuid_eq(&uuid, &h->view_uuid)) {
        // The tag now names another view: this handle's objects are not its.
        ks_clnt_destroy(clnt);
        h->last_rpc = RPC_PROGNOTREGISTERED;
        return TBS_ST_VIEW_RECREATED;
    }
    h->clnt = clnt;
    h->connections++;
    pthread_mutex_lock(&h->sock_lock);
    h->sock = sock;
    pthread_mutex_unlock(&h->sock_lock);
    return 0;
}

// One exchange as cred: the RPC status mapped, the failure printed unless
// quiet; a failed exchange drops the connection.
tbs_status_t call(view_client_h_t h, const view_client_cred_t *cred, uint32_t proc, const char *name, xdrproc_t xargs,
                  void *args, xdrproc_t xres, void *res)
{
    pthread_mutex_lock(&h->lock);
    tbs_status_t st = connect(h);
    if (st == 0) {
        pthread_mutex_lock(&h->sock_lock);
        if (h->aborted) {
            st = TBS_ST_TIMEOUT; // given up before the request went out
            h->last_rpc = RPC_INTR;
        }
        pthread_mutex_unlock(&h->sock_lock);
    }
    AUTH *auth = st == 0 ? unix_auth(h->machname, cred) : nullptr;
    if (st == 0 && auth == nullptr) {
        st = TBS_ST_TIMEOUT;
        h->last_rpc = RPC_AUTHERROR;
    }
    if (st == 0) {
        AUTH *before = h->clnt->cl_auth;
        h->clnt->cl_auth = auth;
        const enum clnt_stat rpc = ks_clnt_call(h->clnt, proc, xargs, args, xres, res, h->timeout);
        h->clnt->cl_auth = before;
        h->last_rpc = rpc;
        if (rpc != RPC_SUCCESS) {
            if (!h->quiet)
                ks_clnt_perror(h->clnt, name);
            st = rpc == RPC_PROCUNAVAIL ? TBS_ST_VERSION_MISMATCH : TBS_ST_TIMEOUT;
            if (rpc != RPC_PROCUNAVAIL)
                drop(h);
        }
    }
    if (auth != nullptr)
        auth_destroy(auth);
    pthread_mutex_unlock(&h->lock);
    return st;
}

} // namespace

tbs_status_t view_get_handle_by_tag(const char *tag, int flags, view_client_h_t *handle)
{
    (void)flags;
    *handle = nullptr;
    if (strlen(tag) > VIEW_MAX_PATH)
        return TBS_ST_NOT_FOUND;
    tbs_uuid_t uuid{};
    CLIENT *clnt = nullptr;
    int sock = -1;
    const int seconds = default_timeout.load(std::memory_order_relaxed);
    const tbs_status_t st = locate(tag, false, seconds, &uuid, &clnt, &sock);
    if (st != 0)
        return st;
    auto *h = new view_client_t{};
    h->clnt = clnt;
    h->sock = sock;
    h->view_uuid = uuid;
    h->xid = 0;
    strutl_cpy_buf(h->tag, tag, sizeof h->tag);
    (void)credutl_mk_authunix_machname(h->machname, sizeof h->machname);
    h->timeout = {seconds, 0};
    h->last_rpc = RPC_SUCCESS;
    h->quiet = false;
    h->aborted = false;
    h->connections = 1;
    pthread_mutex_init(&h->lock, nullptr);
    pthread_mutex_init(&h->sock_lock, nullptr);
    *handle = h;
    return 0;
}

tbs_status_t view_inventory_vobs(view_client_h_t handle, uint32_t cursor, uint32_t flags, uint32_t max_count,
                                 tbs_uuid_t *uuids, uint32_t *count, uint32_t *next_cursor, int *end)
{
    *count = 0;
    view_inventory_vobs_req_t req{};
    fill_hdr(handle, &req.hdr);
    req.cursor = cursor;
    req.flags = flags;
    req.max_count = max_count;
    view_inventory_vobs_reply_t rep{};
    // A server sending more than asked fails the decode, before anything is allocated.
    rep.bound = max_count;
    if (max_count == 0)
        rep.bound = 1; // nothing may come back; 1 keeps the decoder from taking its default cap
    tbs_status_t st = call(handle, nullptr, VIEW_PROC_INVENTORY_VOBS, "view_inventory_vobs",
                           (xdrproc_t)xdr_view_inventory_vobs_req_t, &req,
                           (xdrproc_t)xdr_view_inventory_vobs_reply_t, &rep);
    if (st != 0)
        return st;
    st = rep.hdr.status;
    if (st == 0 && rep.num_uuids > max_count)
        st = TBS_ST_TIMEOUT;
    if (st == 0) {
        if (rep.num_uuids > 0)
            memcpy(uuids, rep.uuids, rep.num_uuids * sizeof(tbs_uuid_t));
        *count = rep.num_uuids;
        *next_cursor = rep.next_cursor;
        *end = rep.end;
    }
    view_client_freeres((xdrproc_t)xdr_view_inventory_vobs_reply_t, &rep);
    return st;
}

tbs_status_t view_reparent_vob(view_client_h_t handle, tbs_uuid_t from, tbs_uuid_t to)
{
    view_reparent_vob_req_t req{};
    fill_hdr(handle, &req.hdr);
    req.old_uuid = from;
    req.new_uuid = to;
    view_reparent_vob_reply_t rep{};
    const tbs_status_t st = call(handle, nullptr, VIEW_PROC_REPARENT_VOB, "view_reparent_vob",
                                 (xdrproc_t)xdr_view_reparent_vob_req_t, &req,
                                 (xdrproc_t)xdr_view_reparent_vob_reply_t, &rep);
    return st != 0 ? st : rep.hdr.status;
}

void view_client_fill_hdr(view_client_h_t handle, view_hdr_req_t *hdr) { fill_hdr(handle, hdr); }

void view_client_set_timeout(view_client_h_t handle, int seconds)
{
    pthread_mutex_lock(&handle->lock);
    handle->timeout = {seconds > 0 ? seconds : 1, 0};
    pthread_mutex_unlock(&handle->lock);
}

void view_client_set_default_timeout(int seconds) { default_timeout.store(seconds > 0 ? seconds : 1); }

tbs_status_t view_client_call(view_client_h_t handle, uint32_t proc, const char *name, xdrproc_t xargs, void *args,
                              xdrproc_t xres, void *res)
{
    return call(handle, nullptr, proc, name, xargs, args, xres, res);
}

tbs_status_t view_client_call_as(view_client_h_t handle, const view_client_cred_t *cred, uint32_t proc,
                                 const char *name, xdrproc_t xargs, void *args, xdrproc_t xres, void *res)
{
    return call(handle, cred, proc, name, xargs, args, xres, res);
}

void view_client_abort(view_client_h_t handle)
{
    pthread_mutex_lock(&handle->sock_lock);
    handle->aborted = true;
    if (handle->sock >= 0)
        (void)shutdown(handle->sock, SHUT_RDWR);
    pthread_mutex_unlock(&handle->sock_lock);
}

void view_client_reset_abort(view_client_h_t handle)
{
    pthread_mutex_lock(&handle->sock_lock);
    handle->aborted = false;
    pthread_mutex_unlock(&handle->sock_lock);
}

void view_client_freeres(xdrproc_t xres, void *res)
{
    XDR x{};
    x.x_op = XDR_FREE;
    (void)xres(&x, res);
}

void view_free_handle(view_client_h_t handle)
{
    if (handle == nullptr)
        return;
    drop(handle);
    pthread_mutex_destroy(&handle->lock);
    pthread_mutex_destroy(&handle->sock_lock);
    delete handle;
}
