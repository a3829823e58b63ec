// Connection server transport: listeners that accept, and connections that
// read record-marked calls and write record-marked replies (streamed or
// whole). Connections block by default; with a maximum record size set
// (ks_rpc_control) new connections are non-blocking and assemble records
// without ever waiting. With the reply queue on, a reply the socket does not
// take at once waits in the connection's queue, and the event loop sends it
// when the socket can take more (ks_svc_sendset), so that the serving thread
// never waits for a peer either.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/ks/cred/sysutl.h"
#include "lib/ks/proc/rt.h"
#include "lib/rpc/credutl_rpc.h"
#include "lib/rpc/ks_rpc_int.h"
#include "lib/rpc/ks_rpc_svc.h"
#include "lib/rpc/ks_xdrrec.h"

namespace {

// How long a blocking connection waits for the rest of a record, how long
// a non-blocking one lets a record take to arrive whole, and how long any
// connection may take to get one reply out, before it is given up. A
// non-blocking connection also gives up when one write stalls for 2 s.
constexpr int KS_VC_READ_WAIT_MS = 35000;
constexpr int KS_VC_RECORD_WAIT_MS = 35000;
constexpr int KS_VC_REPLY_WAIT_MS = 35000;
constexpr int KS_VC_WRITE_STALL_MS_NONBLOCKING = 2000;
constexpr socklen_t KS_ADDR_BUF = 256;
// A call header up to the procedure: transaction id, direction, RPC
// version, program, version, procedure.
constexpr unsigned CALL_HEAD_BYTES = 24;
// Queued reply bytes are kept in blocks of at least this size.
constexpr size_t QUEUE_BLOCK = 16384;

// A block of queued reply bytes: [start, end) of its cap bytes wait.
struct out_block {
    out_block *next;
    size_t cap;
    size_t start;
    size_t end;
    char *data() { return reinterpret_cast<char *>(this + 1); }
};

// Listener private record.
struct cf_rendezvous {
    unsigned sendsize;
    unsigned recvsize;
    int maxrec; // 0: blocking connections
};

struct cf_conn;
struct peer_ent;
struct account_ent;

// A member of a circular list of connections (or the list's head, whose
// owner is null), least recently active first.
struct lru_link {
    lru_link *prev = this;
    lru_link *next = this;
    cf_conn *owner = nullptr;
};

// Connection private record.
struct cf_conn {
    enum ks_xprt_stat_t strm_stat;
    uint32_t x_id;
    XDR xdrs;
    char verf_body[KS_MAX_AUTH_BYTES];
    unsigned sendsize;
    unsigned recvsize;
    int maxrec;
    int nonblock;
    ks_svcxprt_t *xprt;
    int64_t active_ms;          // last byte received or reply byte taken, on the loop's clock
    bool listed;                // on the lists below (the connection rules apply)
    bool trusted;               // root on this host from a reserved port
    int owner_err;              // 0: owner_uid owns the peer's socket (a peer on this host); else why not known
    uid_t owner_uid;
    peer_ent *peer;             // its peer's entry while listed
    account_ent *account;       // its peer address's record account while listed
    lru_link by_all;            // all connections
    lru_link by_peer;           // its peer's connections
    int64_t reply_deadline_ms; // when the reply being written must be out; 0 between replies
    int64_t record_deadline_ms; // non-blocking: when the record begun must be whole; 0 when none is
    size_t queue_max;           // reply bytes this connection may queue; 0: writes wait instead
    out_block *out_head;        // queued reply bytes, oldest first
    out_block *out_tail;
    size_t out_bytes;           // the queue's blocks, counted whole
    int64_t queue_deadline_ms;  // when a queue that does not move is given up; 0 when empty
};

// Non-blocking connections with a record deadline set, and connections with
// a queue deadline set, so that the sweep costs nothing while there are none.
std::atomic<int> records_pending{0};
std::atomic<int> queues_pending{0};

// The program's record sizes by procedure (ks_svc_set_record_limit).
std::atomic<ks_svc_record_limit_t> record_limit_hook{nullptr};

// Queued reply bytes of all connections (their blocks counted whole).
std::atomic<size_t> queued_total{0};

// A run of connections closed for a budget is told once: the first closing
// says it, and the run ends when the budget's use is back below half.
std::atomic<bool> record_budget_said{false};
std::atomic<bool> queue_budget_said{false};

// One descriptor kept in reserve for listeners: when accept fails for want of
// descriptors, it is given up to take the newest connection and close it at
// once, so that the listener does not stay readable and spin the loop.
vlthread_mutex_t spare_lock = VLTHREAD_MUTEX_INITIALIZER_NORAISE;
int spare_fd = -1;
std::atomic<bool> shedding{false}; // out of descriptors since the last accept (said once)

cf_conn *conn_of(ks_svcxprt_t *xprt) { return static_cast<cf_conn *>(xprt->xp_p1); }

// --- the connection rules ------------------------------------------------------------------
//
// Every connection is on two lists ordered by its last activity (a byte
// received, or a byte of a queued reply taken by the peer): all of them, and
// its peer's. A timer on the event loop closes those silent longer
// than the idle time; a connection that makes more than the high-water mark
// (or its peer's bound) open closes the least recently active one (of its
// peer). Times are the loop's clock, which tests drive.

// A peer address: IPv4 (an IPv4-mapped IPv6 address counts as its IPv4
// address) or IPv6; other families are all one peer. For the connection
// limits a loopback connection's peer is the local user owning the client's
// socket, whichever loopback address it sends from (limit_key_of).
struct peer_key {
    uint8_t family;
    uint8_t addr[16];
    bool local_user;    // a loopback peer told apart by uid
    uint32_t uid;       // that user's uid; 0 otherwise
    bool operator==(const peer_key &o) const
    {
        return family == o.family && memcmp(addr, o.addr, 16) == 0 && local_user == o.local_user && uid == o.uid;
    }
};

// Seeded at start, so that peers cannot choose addresses that share a bucket.
const uint64_t peer_hash_seed = (uint64_t)arc4random() << 32 | arc4random();

struct peer_key_hash {
    size_t operator()(const peer_key &k) const
    {
        uint64_t h = (1469598103934665603ull ^ peer_hash_seed) ^ k.family; // FNV-1a
        for (uint8_t b : k.addr) h = (h ^ b) * 1099511628211ull;
        h = (h ^ k.local_user) * 1099511628211ull;
        for (int i = 0; i < 32; i += 8) h = (h ^ (k.uid >> i & 0xff)) * 1099511628211ull;
        return (size_t)(h ^ h >> 29);
    }
};

// The connections of one peer (a local user on loopback), least recently
// active first.
struct peer_ent {
    peer_key key;
    int count = 0;
    lru_link conns;
};

// One peer address's share of the record budget, and its connections.
struct account_ent {
    peer_key key;
    int count = 0;
    ks_xdrrec_account_t account;
};

// Closings of one rule are told at most once every ten minutes of the loop's
// clock: the first at once, the later ones counted into the next line.
constexpr int64_t TELL_EVERY_MS = 600000;
struct told_rate {
    bool ever = false;
    int64_t last_ms = 0;
    long untold = 0;
};

// All of the following is guarded by conn_lock; lock order: ks_svc_fd_lock,
// then conn_lock.
vlthread_mutex_t conn_lock = VLTHREAD_MUTEX_INITIALIZER_NORAISE;
lru_link all_conns;
int conn_count = 0;
// Never destroyed: worker threads may still close connections while the
// process exits.
std::unordered_map<peer_key, peer_ent, peer_key_hash> &peers = *new std::unordered_map<peer_key, peer_ent, peer_key_hash>;
std::unordered_map<peer_key, account_ent, peer_key_hash> &accounts =
    *new std::unordered_map<peer_key, account_ent, peer_key_hash>;
bool keeper_armed = false; // the idle timer is scheduled
void (*closed_hook)(void) = nullptr;
told_rate told_idle, told_high_water, told_peer, told_share;
std::atomic<bool> owner_unknown_said{false}; // a loopback connection's owner could not be learnt

// Now on the event loop's clock, the one the server's timers run on, so
// that the deadlines its sweep (__ks_svc_clean_stalled) enforces, the
// connection rules and the waits inside one call move with them, and with
// a clock a test drives.
int64_t loop_ms() { return rt_mono_ms(); }

// The longest a wait for a peer sleeps before it reads the clock again, so
// that a clock moved by hand ends it soon.
constexpr int KS_VC_WAIT_SLICE_MS = 500;

// Waits until fd is ready for events or the loop's clock reaches
// deadline_ms: 1 ready, 0 the deadline passed, -1 poll failed (errno).
int wait_ready(int fd, short events, int64_t deadline_ms)
{
    for (;;) {
        const int64_t left = deadline_ms - loop_ms();
        if (left <= 0) return 0;
        struct pollfd pfd = {fd, events, 0};
        const int r = poll(&pfd, 1, (int)(left < KS_VC_WAIT_SLICE_MS ? left : KS_VC_WAIT_SLICE_MS));
        if (r > 0) return 1;
        if (r < 0 && errno != EINTR) return -1;
    }
}

void lru_unlink(lru_link *l)
{
    l->prev->next = l->next;
    l->next->prev = l->prev;
    l->prev = l->next = l;
}

void lru_append(lru_link *head, lru_link *l)
{
    l->prev = head->prev;
    l->next = head;
    head->prev->next = l;
    head->prev = l;
}

peer_key peer_key_of(const ks_svcxprt_t *xprt)
{
    peer_key k{};
    const auto *sa = static_cast<const struct sockaddr *>(xprt->xp_rtaddr.buf);
    if (sa == nullptr) return k;
    if (sa->sa_family == AF_INET && xprt->xp_rtaddr.len >= sizeof(struct sockaddr_in)) {
        k.family = 4;
        memcpy(k.addr, &reinterpret_cast<const struct sockaddr_in *>(sa)->sin_addr, 4);
    } else if (sa->sa_family == AF_INET6 && xprt->xp_rtaddr.len >= sizeof(struct sockaddr_in6)) {
        const struct in6_addr &a = reinterpret_cast<const struct sockaddr_in6 *>(sa)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a)) {
            k.family = 4;
            memcpy(k.addr, a.s6_addr + 12, 4);
        } else {
            k.family = 6;
            memcpy(k.addr, a.s6_addr, 16);
        }
    }
    return k;
}

// Learns who owns the peer's socket of a connection from this host
// (loopback or one of its addresses): the kernel tells, once, as the
// connection is entered. A peer on another host has none (ENOENT).
void learn_owner(ks_svcxprt_t *xprt)
{
    cf_conn *cd = conn_of(xprt);
    cd->owner_err = ENOENT;
    const struct sockaddr *peer = ks_svc_caller_addr(xprt);
    if (peer == nullptr || xprt->xp_ltaddr.buf == nullptr || !credutl_addr_is_local(peer)) return;
    cd->owner_err =
        sysutl_tcp_peer_owner(peer, static_cast<const struct sockaddr *>(xprt->xp_ltaddr.buf), &cd->owner_uid);
}

// The peer a connection from k counts under for the connection limits. On
// loopback (127/8, ::1) every address is open to every local user, so the
// peer is the user owning the client's socket, which the kernel tells; when
// it cannot, all of loopback is one peer (said once).
peer_key limit_key_of(const ks_svcxprt_t *xprt, const peer_key &k)
{
    static const uint8_t v6_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (!(k.family == 4 && k.addr[0] == 127) && !(k.family == 6 && memcmp(k.addr, v6_loopback, 16) == 0)) return k;
    peer_key l{};
    l.family = 4;
    l.addr[0] = 127;
    const cf_conn *cd = static_cast<const cf_conn *>(xprt->xp_p1);
    const int err = cd->owner_err;
    if (err == 0) {
        l.local_user = true;
        l.uid = (uint32_t)cd->owner_uid;
    } else if (err != ENOENT && !owner_unknown_said.exchange(true)) { // ENOENT: the client has gone already
        ks_warnx("svc_vc: cannot learn which local user holds a loopback connection (%s); such connections count "
                 "as one peer for the connection limits",
                 strerror(err));
    }
    return l;
}

// Whether the peer is root on this host: a reserved source port (tested
// first, so that others cost no interface look-up) at a local address.
bool peer_trusted(const ks_svcxprt_t *xprt)
{
    const struct sockaddr *sa = ks_svc_caller_addr(xprt);
    if (sa == nullptr) return false;
    unsigned port = 0;
    if (sa->sa_family == AF_INET)
        port = ntohs(reinterpret_cast<const struct sockaddr_in *>(sa)->sin_port);
    else if (sa->sa_family == AF_INET6)
        port = ntohs(reinterpret_cast<const struct sockaddr_in6 *>(sa)->sin6_port);
    return port > 0 && port < 1024 && credutl_caller_may_be_root(sa) != 0;
}

// Notes activity on a connection: it becomes the most recently active. Any
// bytes count, a NULL call's too (clients ping to keep a connection): the
// rules choose among one peer's connections, so a local user's calls can
// only reorder that user's own.
void conn_touch(cf_conn *cd)
{
    const int64_t now = loop_ms();
    vlthread_locked held(&conn_lock);
    cd->active_ms = now;
    if (!cd->listed) return;
    lru_unlink(&cd->by_all);
    lru_append(&all_conns, &cd->by_all);
    lru_unlink(&cd->by_peer);
    lru_append(&cd->peer->conns, &cd->by_peer);
}

// Puts a registered connection on the lists and its stream on its peer's
// account of the record budget.
void conn_enter(ks_svcxprt_t *xprt)
{
    cf_conn *cd = conn_of(xprt);
    cd->xprt = xprt;
    cd->trusted = peer_trusted(xprt);
    learn_owner(xprt);
    const peer_key key = peer_key_of(xprt), limit_key = limit_key_of(xprt, key);
    const int64_t now = loop_ms();
    vlthread_locked held(&conn_lock);
    peer_ent &p = peers.try_emplace(limit_key).first->second;
    p.key = limit_key;
    p.count++;
    account_ent &a = accounts.try_emplace(key).first->second;
    a.key = key;
    a.count++;
    conn_count++;
    cd->peer = &p;
    cd->account = &a;
    cd->active_ms = now;
    cd->by_all.owner = cd->by_peer.owner = cd;
    cd->by_all.prev = cd->by_all.next = &cd->by_all;
    cd->by_peer.prev = cd->by_peer.next = &cd->by_peer;
    lru_append(&all_conns, &cd->by_all);
    lru_append(&p.conns, &cd->by_peer);
    cd->listed = true;
    ks_xdrrec_set_account(&cd->xdrs, &a.account, cd->trusted);
}

// Takes a connection off the lists; its stream must hold no record buffer
// any more (destroyed, or taken off its account).
void conn_leave(cf_conn *cd)
{
    vlthread_locked held(&conn_lock);
    if (!cd->listed) return;
    cd->listed = false;
    lru_unlink(&cd->by_all);
    lru_unlink(&cd->by_peer);
    conn_count--;
    peer_ent *p = cd->peer;
    cd->peer = nullptr;
    if (--p->count == 0) peers.erase(p->key);
    account_ent *a = cd->account;
    cd->account = nullptr;
    if (--a->count == 0) accounts.erase(a->key);
}

// Whether the loop's thread may close a connection now: it is the
// transport registered at its descriptor and waits in the read set (a
// worker does not hold it). Caller holds ks_svc_fd_lock.
bool closable(const cf_conn *cd)
{
    const int fd = cd->xprt->xp_fd;
    return __ks_svc_xports != nullptr && fd >= 0 && fd <= KS_SVC_MAX_FD && __ks_svc_xports[fd] == cd->xprt &&
           ks_fdset_isset(fd, &ks_svc_fdset);
}

// The least recently active connection of a list that the rules may close:
// not except, not trusted, closable, and neither part way through a record
// nor with a reply queued (a call in progress; a record or a queue that
// stalls has deadlines of its own); null when none. Caller holds
// ks_svc_fd_lock and conn_lock.
cf_conn *least_active(lru_link *head, const cf_conn *except)
{
    for (lru_link *l = head->next; l != head; l = l->next) {
        cf_conn *cd = l->owner;
        if (cd != except && !cd->trusted && closable(cd) && cd->out_head == nullptr && !ks_xdrrec_partial(&cd->xdrs))
            return cd;
    }
    return nullptr;
}

// Past the high-water mark: the least recently active connection the rules
// may close of the peer holding the most connections that has one. Caller
// holds ks_svc_fd_lock and conn_lock.
cf_conn *high_water_victim(const cf_conn *except)
{
    cf_conn *victim = nullptr;
    int most = 0;
    for (auto &[key, p] : peers) {
        if (p.count <= most) continue;
        if (cf_conn *cd = least_active(&p.conns, except)) {
            victim = cd;
            most = p.count;
        }
    }
    return victim;
}

// Counts a closing of a rule; the count to tell now (then told), or 0.
// Caller holds conn_lock.
long tell_due(told_rate &r, int64_t now)
{
    r.untold++;
    if (r.ever && now - r.last_ms < TELL_EVERY_MS) return 0;
    r.ever = true;
    r.last_ms = now;
    const long n = r.untold;
    r.untold = 0;
    return n;
}

void tell_closed(long n, const std::string &last, const char *why)
{
    ks_warnx("svc_vc: closed %ld connection%s (the last of %s): %s; such closings are told at most once every %d "
             "s",
             n, n == 1 ? "" : "s", last.c_str(), why, (int)(TELL_EVERY_MS / 1000));
}

}  // namespace

void __ks_svc_conn_limits(int *conn_max, int *peer_conn_max)
{
    int hw = __ks_svc_conn_max;
    if (hw <= 0) {
        long lim = KS_FD_SETSIZE;
        struct rlimit rl;
        if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < (rlim_t)lim)
            lim = (long)rl.rlim_cur;
        // An eighth is kept for the server's own files: at least 64, or half of a smaller limit.
        const long least = lim / 2 < 64 ? lim / 2 : 64;
        const long keep = lim / 8 > least ? lim / 8 : least;
        hw = lim - keep > 1 ? (int)(lim - keep) : 1;
    }
    int pp = __ks_svc_peer_conn_max;
    if (pp <= 0) pp = hw / 4 > 1 ? hw / 4 : 1;
    *conn_max = hw;
    *peer_conn_max = pp;
}

void ks_svc_set_closed_hook(void (*hook)(void))
{
    vlthread_locked held(&conn_lock);
    closed_hook = hook;
}

namespace {

// --- operation tables ------------------------------------------------------------------

bool_t rendezvous_request(ks_svcxprt_t *xprt, struct rpc_msg *msg);
enum ks_xprt_stat_t rendezvous_stat(ks_svcxprt_t *) { return KS_XPRT_IDLE; }
bool_t listener_getargs(ks_svcxprt_t *, xdrproc_t, void *) { abort(); }
bool_t listener_reply(ks_svcxprt_t *, struct rpc_msg *) { abort(); }
XDR *listener_get_xdrs(ks_svcxprt_t *) { abort(); }
bool_t rendezvous_control(ks_svcxprt_t *xprt, unsigned request, void *arg);

bool_t vc_recv(ks_svcxprt_t *xprt, struct rpc_msg *msg);
enum ks_xprt_stat_t vc_stat(ks_svcxprt_t *xprt);
bool_t vc_getargs(ks_svcxprt_t *xprt, xdrproc_t xdr_args, void *args);
bool_t vc_reply(ks_svcxprt_t *xprt, struct rpc_msg *msg);
XDR *vc_reply_get_xdrs(ks_svcxprt_t *xprt);
bool_t vc_reply_finish(ks_svcxprt_t *xprt, struct rpc_msg *msg);
bool_t vc_freeargs(ks_svcxprt_t *xprt, xdrproc_t xdr_args, void *args);
bool_t vc_control(ks_svcxprt_t *xprt, unsigned request, void *arg);
void vc_destroy(ks_svcxprt_t *xprt);

const ks_xp_ops_t listener_ops = {
    rendezvous_request, rendezvous_stat, listener_getargs, listener_reply, listener_get_xdrs, listener_reply,
    listener_getargs,   vc_destroy,
};
const ks_xp_ops2_t listener_ops2 = {rendezvous_control};
const ks_xp_ops_t conn_ops = {
    vc_recv, vc_stat, vc_getargs, vc_reply, vc_reply_get_xdrs, vc_reply_finish, vc_freeargs, vc_destroy,
};
const ks_xp_ops2_t conn_ops2 = {vc_control};

// --- helpers ----------------------------------------------------------------------------

void set_netid_from_socket(ks_svcxprt_t *xprt, int fd)
{
    __ks_rpc_sockinfo si;
    const char *netid;
    if (__ks_rpc_fd2sockinfo(fd, &si) && __ks_rpc_sockinfo2netid(&si, &netid)) xprt->xp_netid = strdup(netid);
}

// Keeps a copy of an IPv4 peer in the classic fields.
void note_ipv4_peer(ks_svcxprt_t *xprt, const struct sockaddr *sa, socklen_t len)
{
    if (sa->sa_family == AF_INET && len >= sizeof(struct sockaddr_in)) {
        memcpy(&xprt->xp_raddr, sa, sizeof(struct sockaddr_in));
        xprt->xp_addrlen = sizeof(struct sockaddr_in);
    }
}

// Sets or clears the record deadline of a connection, keeping the count.
void set_record_deadline(cf_conn *cd, int64_t when)
{
    if ((cd->record_deadline_ms != 0) != (when != 0)) records_pending += when != 0 ? 1 : -1;
    cd->record_deadline_ms = when;
}

// Sets or clears the queue deadline of a connection, keeping the count.
void set_queue_deadline(cf_conn *cd, int64_t when)
{
    if ((cd->queue_deadline_ms != 0) != (when != 0)) queues_pending += when != 0 ? 1 : -1;
    cd->queue_deadline_ms = when;
}

// Frees the connection's queued reply bytes.
void drop_queue(cf_conn *cd)
{
    set_queue_deadline(cd, 0);
    while (out_block *b = cd->out_head) {
        cd->out_head = b->next;
        queued_total -= b->cap;
        free(b);
    }
    cd->out_tail = nullptr;
    cd->out_bytes = 0;
}

// The peer's address as text, for a log line.
std::string peer_text(ks_svcxprt_t *xprt)
{
    char who[256] = "<unknown>";
    if (xprt->xp_rtaddr.buf != nullptr) sysutl_netbuf_to_str(&xprt->xp_rtaddr, sizeof who, who);
    return who;
}

// Frees a transport of this file; unregisters it first unless told not to.
void vc_free(ks_svcxprt_t *xprt, bool unregister)
{
    if (unregister) ks_xprt_unregister(xprt);
    if (xprt->xp_fd != -1) close(xprt->xp_fd);
    if (xprt->xp_ops == &listener_ops) {
        free(xprt->xp_p1);
    } else if (cf_conn *cd = conn_of(xprt); cd != nullptr) {
        set_record_deadline(cd, 0);
        drop_queue(cd);
        if (cd->xdrs.x_ops != nullptr && cd->xdrs.x_ops->x_destroy != nullptr) cd->xdrs.x_ops->x_destroy(&cd->xdrs);
        conn_leave(cd);
        free(cd);
    }
    free(xprt->xp_rtaddr.buf);
    free(xprt->xp_ltaddr.buf);
    free(xprt->xp_tp);
    free(xprt->xp_netid);
    free(xprt->xp_stream_msg);
    free(xprt);
}

// --- reading and writing ------------------------------------------------------------------

int read_vc(void *handle, char *buf, int len)
{
    auto *xprt = static_cast<ks_svcxprt_t *>(handle);
    cf_conn *cd = conn_of(xprt);
    const int fd = xprt->xp_fd;
    if (cd->nonblock) {
        for (;;) {
            const ssize_t n = read(fd, buf, (size_t)len);
            if (n > 0) {
                conn_touch(cd);
                return (int)n;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
            cd->strm_stat = KS_XPRT_DIED; // end of file or a read error
            return -1;
        }
    }
    // Usually the data is there already (the descriptor was ready): take it
    // without a wait; otherwise wait for it at most 35 s.
    ssize_t n;
    do {
        n = recv(fd, buf, (size_t)len, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        conn_touch(cd);
        return (int)n;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        cd->strm_stat = KS_XPRT_DIED;
        return -1;
    }
    if (wait_ready(fd, POLLIN, loop_ms() + KS_VC_READ_WAIT_MS) <= 0) {
        cd->strm_stat = KS_XPRT_DIED; // silent for 35 s, or poll failed
        return -1;
    }
    do {
        n = read(fd, buf, (size_t)len);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        cd->strm_stat = KS_XPRT_DIED;
        return -1;
    }
    conn_touch(cd);
    return (int)n;
}

// What keeps bytes out of a queue.
enum queue_refusal { QUEUED, OWN_BOUND, ALL_BUDGET, NO_MEMORY };

// Appends len bytes to the connection's queue; anything but QUEUED leaves
// the queue as it was.
queue_refusal enqueue(cf_conn *cd, const char *buf, size_t len)
{
    out_block *t = cd->out_tail;
    const size_t room = t != nullptr ? t->cap - t->end : 0;
    const size_t rest = len > room ? len - room : 0;
    const size_t cap = rest == 0 ? 0 : rest > QUEUE_BLOCK ? rest : QUEUE_BLOCK;
    if (cap > 0) {
        size_t budget = (size_t)__ks_svc_reply_budget;
        size_t total = queued_total.load();
        if (cd->out_bytes + cap > cd->queue_max) return OWN_BOUND;
        do {
            if (total + cap > budget) return ALL_BUDGET;
        } while (!queued_total.compare_exchange_weak(total, total + cap));
        auto *b = static_cast<out_block *>(malloc(sizeof(out_block) + cap));
        if (b == nullptr) {
            queued_total -= cap;
            return NO_MEMORY;
        }
        b->next = nullptr;
        b->cap = cap;
        b->start = b->end = 0;
        cd->out_bytes += cap;
        if (t != nullptr && room > 0) {
            memcpy(t->data() + t->end, buf, room);
            t->end += room;
            buf += room;
            len -= room;
        }
        (t != nullptr ? t->next : cd->out_head) = b;
        cd->out_tail = t = b;
    }
    memcpy(t->data() + t->end, buf, len);
    t->end += len;
    return QUEUED;
}

// Says once for a run of closings that a connection was closed for a
// budget (or bound) of held bytes.
void say_closed_once(std::atomic<bool> &said, ks_svcxprt_t *xprt, const char *what, size_t limit)
{
    if (!said.exchange(true))
        ks_warnx("svc_vc: closing the connection of %s: %s would pass %zu bytes (further closings for it are not "
                 "told until its use is back below half)",
                 peer_text(xprt).c_str(), what, limit);
}

// Sends queued bytes as the socket takes them: 1 when the queue is empty,
// 0 when the socket is full, -1 when it failed.
int flush_queue(ks_svcxprt_t *xprt, cf_conn *cd)
{
    while (out_block *b = cd->out_head) {
        const ssize_t n = send(xprt->xp_fd, b->data() + b->start, b->end - b->start, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        if (n <= 0) return -1;
        set_queue_deadline(cd, loop_ms() + KS_VC_REPLY_WAIT_MS); // it moves
        conn_touch(cd);
        b->start += (size_t)n;
        if (b->start < b->end) continue;
        cd->out_head = b->next;
        if (cd->out_head == nullptr) cd->out_tail = nullptr;
        cd->out_bytes -= b->cap;
        queued_total -= b->cap;
        free(b);
    }
    set_queue_deadline(cd, 0);
    if (queue_budget_said.load(std::memory_order_relaxed) && queued_total.load() <= (size_t)__ks_svc_reply_budget / 2)
        queue_budget_said = false;
    return 1;
}

// Sets or clears the connection's bit in ks_svc_wrfdset, while it is the
// transport registered at its descriptor.
void watch_writable(ks_svcxprt_t *xprt, bool on)
{
    vlthread_rwlock_wrlock(&ks_svc_fd_lock);
    const int fd = xprt->xp_fd;
    if (__ks_svc_xports != nullptr && fd >= 0 && fd <= KS_SVC_MAX_FD && __ks_svc_xports[fd] == xprt) {
        if (on)
            ks_fdset_set(fd, &ks_svc_wrfdset);
        else
            ks_fdset_clr(fd, &ks_svc_wrfdset);
    }
    vlthread_rwlock_unlock(&ks_svc_fd_lock);
}

// The queued write: what the socket takes now goes at once, the rest (and
// everything while older bytes wait) is queued, in order. A queue that
// would pass its bounds kills the connection.
int queue_write(ks_svcxprt_t *xprt, cf_conn *cd, const char *buf, int len)
{
    size_t left = (size_t)len;
    if (cd->out_head == nullptr) {
        while (left > 0) {
            const ssize_t n = send(xprt->xp_fd, buf, left, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                buf += n;
                left -= (size_t)n;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            cd->strm_stat = KS_XPRT_DIED;
            return -1;
        }
        if (left == 0) return len;
    }
    const bool was_empty = cd->out_head == nullptr;
    const queue_refusal why = enqueue(cd, buf, left);
    if (why != QUEUED) {
        if (why == OWN_BOUND)
            say_closed_once(queue_budget_said, xprt, "its queued reply bytes", cd->queue_max);
        else if (why == ALL_BUDGET)
            say_closed_once(queue_budget_said, xprt, "the queued reply bytes of all connections",
                            (size_t)__ks_svc_reply_budget);
        cd->strm_stat = KS_XPRT_DIED;
        return -1;
    }
    if (was_empty) {
        set_queue_deadline(cd, loop_ms() + KS_VC_REPLY_WAIT_MS);
        watch_writable(xprt, true);
    }
    return len;
}

// Writes every byte: through the queue when it is on; otherwise waiting for
// the peer to take them for a bounded time: the whole reply within 35 s of
// its first write (and, non-blocking, no single write stalled for 2 s). A
// peer that stops reading, or reads only a trickle, loses its connection
// instead of stalling the serving thread for longer.
int write_vc(void *handle, const char *buf, int len)
{
    auto *xprt = static_cast<ks_svcxprt_t *>(handle);
    cf_conn *cd = conn_of(xprt);
    if (cd->queue_max > 0) return queue_write(xprt, cd, buf, len);
    const int64_t now = loop_ms();
    if (cd->reply_deadline_ms == 0) cd->reply_deadline_ms = now + KS_VC_REPLY_WAIT_MS;
    int64_t deadline = cd->reply_deadline_ms;
    if (cd->nonblock && now + KS_VC_WRITE_STALL_MS_NONBLOCKING < deadline)
        deadline = now + KS_VC_WRITE_STALL_MS_NONBLOCKING;
    int left = len;
    while (left > 0) {
        const ssize_t n = send(xprt->xp_fd, buf, (size_t)left, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            buf += n;
            left -= (int)n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (wait_ready(xprt->xp_fd, POLLOUT, deadline) > 0) continue;
        }
        cd->strm_stat = KS_XPRT_DIED;
        return -1;
    }
    return len;
}

// --- making connections ----------------------------------------------------------------------

// The connection transport for a connected socket; null after a warning.
ks_svcxprt_t *makefd_xprt(int fd, unsigned sendsize, unsigned recvsize)
{
    auto *xprt = static_cast<ks_svcxprt_t *>(calloc(1, sizeof(ks_svcxprt_t)));
    if (xprt == nullptr) {
        ks_warnx("svc_vc: ks_makefd_xprt: out of memory");
        return nullptr;
    }
    auto *cd = static_cast<cf_conn *>(calloc(1, sizeof(cf_conn)));
    if (cd == nullptr || !ks_xdrrec_create(&cd->xdrs, sendsize, recvsize, xprt, read_vc, write_vc)) {
        ks_warnx("svc_tcp: ks_makefd_xprt: out of memory");
        free(cd);
        free(xprt);
        return nullptr;
    }
    cd->strm_stat = KS_XPRT_IDLE;
    cd->owner_err = ENOENT; // learnt as the connection is entered
    // Worker threads may wait for their peer; the loop's own thread may not.
    vlthread_rwlock_rdlock(&ks_svc_fd_lock);
    cd->queue_max = ks_svc_mt_mode ? 0 : (size_t)__ks_svc_reply_queue_max;
    vlthread_rwlock_unlock(&ks_svc_fd_lock);
    xprt->xp_p1 = cd;
    xprt->xp_verf.oa_base = cd->verf_body;
    xprt->xp_ops = &conn_ops;
    xprt->xp_ops2 = &conn_ops2;
    xprt->xp_port = 0;
    xprt->xp_fd = fd;
    xprt->xp_type = KS_NC_TPI_COTS_ORD;
    set_netid_from_socket(xprt, fd);
    return xprt;
}

// Reads the socket's own or peer address into a new 256-byte buffer.
bool take_addr(ks_svcxprt_t *xprt, struct netbuf *nb, bool peer, const char *nomem, const char *noaddr)
{
    alignas(struct sockaddr_storage) char ss[KS_ADDR_BUF];
    socklen_t len = sizeof ss;
    const int r = peer ? getpeername(xprt->xp_fd, reinterpret_cast<struct sockaddr *>(ss), &len)
                       : getsockname(xprt->xp_fd, reinterpret_cast<struct sockaddr *>(ss), &len);
    if (r < 0) {
        ks_warnx("%s", noaddr);
        return false;
    }
    nb->buf = malloc(KS_ADDR_BUF);
    if (nb->buf == nullptr) {
        ks_warnx("%s", nomem);
        return false;
    }
    if (len > KS_ADDR_BUF) len = KS_ADDR_BUF;
    memcpy(nb->buf, ss, len);
    nb->len = len;
    nb->maxlen = KS_ADDR_BUF;
    if (peer) note_ipv4_peer(xprt, reinterpret_cast<struct sockaddr *>(ss), len);
    return true;
}

void keep_spare()
{
    vlthread_locked held(&spare_lock);
    if (spare_fd < 0) spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// accept failed with EMFILE or ENFILE: the newest connection is taken with
// the spare descriptor and closed, and the episode is reported once.
void shed_connection(int listen_fd, int err)
{
    if (!shedding.exchange(true))
        ks_warnx("svc_vc: cannot accept a connection: %s; new connections are closed until descriptors are free",
                 strerror(err));
    vlthread_locked held(&spare_lock);
    if (spare_fd >= 0) {
        close(spare_fd);
        spare_fd = -1;
    }
    const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) close(fd);
    spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// A record's limit from its call header (the stream's limiter).
unsigned record_limit_of(void *, const char *head, unsigned len)
{
    const ks_svc_record_limit_t hook = record_limit_hook.load();
    if (hook == nullptr || len < CALL_HEAD_BYTES) return 0;
    uint32_t w[CALL_HEAD_BYTES / 4];
    memcpy(w, head, sizeof w);
    // Not a call of RPC version 2: nothing more of it is worth keeping.
    if (ntohl(w[1]) != CALL || ntohl(w[2]) != RPC_MSG_VERSION) return CALL_HEAD_BYTES;
    return hook(ntohl(w[3]), ntohl(w[4]), ntohl(w[5]));
}

// Closes connections while the one just made passes its peer's bound or the
// high-water mark: the least recently active of its peer, or of the peer
// holding the most connections (never a trusted one, one a worker holds, or
// one with a call in progress; when its peer has none other to give, the
// new one itself, if may_close_fresh and it is not trusted).
// False when the new one was closed.
bool keep_limits(ks_svcxprt_t *fresh, bool may_close_fresh)
{
    const cf_conn *const fc_of_fresh = conn_of(fresh);
    for (;;) {
        vlthread_rwlock_wrlock(&ks_svc_fd_lock);
        int conn_max = 0, peer_max = 0;
        __ks_svc_conn_limits(&conn_max, &peer_max);
        cf_conn *victim = nullptr;
        std::string who;
        const char *why = nullptr;
        told_rate *rule = nullptr;
        long tell = 0;
        {
            vlthread_locked held(&conn_lock);
            cf_conn *fc = conn_of(fresh);
            if (fc->listed && fc->peer->count > peer_max) {
                victim = least_active(&fc->peer->conns, fc);
                if (victim == nullptr && may_close_fresh && !fc->trusted) victim = fc;
                why = "its peer address had more connections open than its bound";
                rule = &told_peer;
            } else if (fc->listed && conn_count > conn_max) {
                victim = high_water_victim(fc);
                why = "more connections were open than the high-water mark; the least recently active of the peer "
                      "holding the most is closed";
                rule = &told_high_water;
            }
            if (victim != nullptr) tell = tell_due(*rule, loop_ms());
            if (tell > 0) {
                who = peer_text(victim->xprt);
                if (victim->peer->key.local_user) who += ", local uid " + std::to_string(victim->peer->key.uid);
            }
        }
        if (victim != nullptr) {
            ks_svcxprt_t *x = victim->xprt;
            __ks_xprt_unregister_unlocked(x);
            vc_free(x, false);
        }
        vlthread_rwlock_unlock(&ks_svc_fd_lock);
        if (tell > 0) tell_closed(tell, who, why);
        if (victim == nullptr) return true;
        if (victim == fc_of_fresh) return false;
    }
}

void keeper_fire(void *);

// Schedules the idle timer on the event loop, when connections are open and
// none is scheduled: due when the least recently active would pass the idle
// time, at least a second from now.
void arm_keeper()
{
    vlthread_rwlock_rdlock(&ks_svc_fd_lock);
    const int idle = __ks_svc_idle_close;
    vlthread_rwlock_unlock(&ks_svc_fd_lock);
    int64_t due = 0;
    {
        vlthread_locked held(&conn_lock);
        if (keeper_armed || idle <= 0 || all_conns.next == &all_conns) return;
        keeper_armed = true;
        due = all_conns.next->owner->active_ms + (int64_t)idle * 1000;
    }
    const int64_t wait_ms = due - loop_ms();
    const int64_t secs = wait_ms <= 1000 ? 1 : (wait_ms + 999) / 1000;
    (void)rt_sched(keeper_fire, nullptr, (int)(secs > INT32_MAX ? INT32_MAX : secs));
}

// Whether the peer has sent bytes not read yet: the connection is not idle
// but about to be served.
bool input_waiting(int fd)
{
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

// The idle timer: closes the connections silent longer than the idle time.
void keeper_fire(void *)
{
    vlthread_rwlock_rdlock(&ks_svc_fd_lock);
    const int idle = __ks_svc_idle_close;
    vlthread_rwlock_unlock(&ks_svc_fd_lock);
    int closed = 0;
    long tell = 0;
    std::string who;
    void (*hook)(void) = nullptr;
    if (idle > 0) {
        const int64_t now = loop_ms();
        const int64_t cutoff = now - (int64_t)idle * 1000;
        vlthread_rwlock_wrlock(&ks_svc_fd_lock);
        std::vector<cf_conn *> silent;
        {
            vlthread_locked held(&conn_lock);
            for (lru_link *l = all_conns.next; l != &all_conns;) {
                cf_conn *cd = l->owner;
                l = l->next;
                if (cd->active_ms > cutoff) break;
                if (!closable(cd)) continue;
                if (input_waiting(cd->xprt->xp_fd)) { // a call has come: it is active now
                    cd->active_ms = now;
                    lru_unlink(&cd->by_all);
                    lru_append(&all_conns, &cd->by_all);
                    lru_unlink(&cd->by_peer);
                    lru_append(&cd->peer->conns, &cd->by_peer);
                    continue;
                }
                silent.push_back(cd);
            }
            for (size_t i = 0; i < silent.size(); i++) {
                const long n = tell_due(told_idle, now);
                if (n > 0) {
                    tell = n;
                    who = peer_text(silent[i]->xprt);
                }
            }
            hook = closed_hook;
        }
        for (cf_conn *cd : silent) {
            ks_svcxprt_t *x = cd->xprt;
            __ks_xprt_unregister_unlocked(x);
            vc_free(x, false);
            closed++;
        }
        vlthread_rwlock_unlock(&ks_svc_fd_lock);
    }
    {
        vlthread_locked held(&conn_lock);
        keeper_armed = false;
    }
    if (tell > 0) {
        char why[96];
        snprintf(why, sizeof why, "silent for more than %d s", idle);
        tell_closed(tell, who, why);
    }
    arm_keeper();
    if (closed > 0 && hook != nullptr) hook();
}

bool_t rendezvous_request(ks_svcxprt_t *xprt, struct rpc_msg *)
{
    const auto *r = static_cast<cf_rendezvous *>(xprt->xp_p1);
    alignas(struct sockaddr_storage) char addr[KS_ADDR_BUF];
    socklen_t len;
    int fd;
    do {
        len = sizeof addr;
        fd = sysutl_accept(xprt->xp_fd, reinterpret_cast<struct sockaddr *>(addr), &len);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE) shed_connection(xprt->xp_fd, errno);
        return FALSE;
    }
    shedding = false;

    ks_svcxprt_t *nx = makefd_xprt(fd, r->sendsize, r->recvsize);
    if (nx == nullptr) {
        close(fd);
        ks_warnx("new accepted socket out of fd_set range\n");
        return FALSE;
    }
    if (len > sizeof addr) len = sizeof addr;
    nx->xp_rtaddr.buf = malloc(len > 0 ? len : 1);
    if (nx->xp_rtaddr.buf == nullptr) {
        vc_free(nx, false);
        return FALSE;
    }
    memcpy(nx->xp_rtaddr.buf, addr, len);
    nx->xp_rtaddr.len = len;
    nx->xp_rtaddr.maxlen = len;
    note_ipv4_peer(nx, reinterpret_cast<struct sockaddr *>(addr), len);
    // The connection's own address, as the listener's may be a wildcard.
    alignas(struct sockaddr_storage) char local[KS_ADDR_BUF];
    socklen_t llen = sizeof local;
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(local), &llen) == 0 &&
        (nx->xp_ltaddr.buf = malloc(KS_ADDR_BUF)) != nullptr) {
        memcpy(nx->xp_ltaddr.buf, local, llen < KS_ADDR_BUF ? llen : KS_ADDR_BUF);
        nx->xp_ltaddr.len = llen < KS_ADDR_BUF ? llen : KS_ADDR_BUF;
        nx->xp_ltaddr.maxlen = KS_ADDR_BUF;
    }

    const int family = reinterpret_cast<struct sockaddr *>(addr)->sa_family;
    if (family == AF_INET || family == AF_INET6) {
        const int on = 1;
        (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }

    cf_conn *cd = conn_of(nx);
    cd->sendsize = r->sendsize;
    cd->recvsize = r->recvsize;
    cd->maxrec = r->maxrec;
    if (cd->maxrec != 0) {
        if (sysutl_set_socket_nonblocking(fd, 1) != 0) {
            vc_free(nx, false);
            return FALSE;
        }
        if (cd->recvsize > (unsigned)cd->maxrec) cd->recvsize = (unsigned)cd->maxrec;
        cd->nonblock = 1;
        ks_xdrrec_setnonblock(&cd->xdrs, cd->maxrec);
        if (record_limit_hook.load() != nullptr) ks_xdrrec_setlimiter(&cd->xdrs, CALL_HEAD_BYTES, record_limit_of);
    } else {
        cd->nonblock = 0;
    }
    // Listed and within the limits before it is registered: once registered,
    // a worker may serve the connection and free it.
    conn_enter(nx);
    if (keep_limits(nx, true) && !ks_xprt_register(nx))
        vc_free(nx, false); // descriptor beyond the set: closed at once
    arm_keeper();
    return FALSE; // a listener never yields a request
}

bool_t rendezvous_control(ks_svcxprt_t *xprt, unsigned request, void *arg)
{
    auto *r = static_cast<cf_rendezvous *>(xprt->xp_p1);
    switch (request) {
    case KS_SVCGET_CONNMAXREC:
        *static_cast<int *>(arg) = r->maxrec;
        return TRUE;
    case KS_SVCSET_CONNMAXREC:
        r->maxrec = *static_cast<int *>(arg);
        return TRUE;
    default:
        return FALSE;
    }
}

// --- serving a connection ----------------------------------------------------------------------

bool_t vc_recv(ks_svcxprt_t *xprt, struct rpc_msg *msg)
{
    cf_conn *cd = conn_of(xprt);
    XDR *xdrs = &cd->xdrs;
    if (cd->nonblock) {
        int status;
        if (!ks_xdrrec_getrec(xdrs, &status)) {
            if (status == KS_XDRREC_DIED) {
                cd->strm_stat = KS_XPRT_DIED;
                if (ks_xdrrec_over_budget(xdrs)) {
                    say_closed_once(record_budget_said, xprt, "the bytes held in records being received",
                                    ks_xdrrec_budget());
                } else if (ks_xdrrec_over_share(xdrs)) {
                    long tell;
                    {
                        vlthread_locked held(&conn_lock);
                        tell = tell_due(told_share, loop_ms());
                    }
                    if (tell > 0)
                        tell_closed(tell, peer_text(xprt),
                                    "the bytes its peer address held in records being received would have passed "
                                    "its share of the budget");
                }
            } else if (!ks_xdrrec_partial(xdrs)) {
                set_record_deadline(cd, 0);
            } else if (cd->record_deadline_ms == 0) {
                set_record_deadline(cd, loop_ms() + KS_VC_RECORD_WAIT_MS); // its first bytes
            } else if (loop_ms() >= cd->record_deadline_ms) {
                cd->strm_stat = KS_XPRT_DIED; // a trickle that never completes the record
            }
            return FALSE;
        }
        set_record_deadline(cd, 0);
        if (record_budget_said.load(std::memory_order_relaxed) && ks_xdrrec_held() <= ks_xdrrec_budget() / 2)
            record_budget_said = false;
    }
    xdrs->x_op = XDR_DECODE;
    if (ks_xdrrec_skiprecord(xdrs) && xdr_callmsg(xdrs, msg)) {
        cd->x_id = msg->rm_xid;
        return TRUE;
    }
    cd->strm_stat = KS_XPRT_DIED;
    return FALSE;
}

enum ks_xprt_stat_t vc_stat(ks_svcxprt_t *xprt)
{
    cf_conn *cd = conn_of(xprt);
    if (cd->strm_stat == KS_XPRT_DIED || ks_xdrrec_broken(&cd->xdrs)) return KS_XPRT_DIED;
    if (ks_xdrrec_eof(&cd->xdrs)) {
        return cd->strm_stat == KS_XPRT_DIED || ks_xdrrec_broken(&cd->xdrs) ? KS_XPRT_DIED : KS_XPRT_IDLE;
    }
    return KS_XPRT_MOREREQS;
}

bool_t vc_getargs(ks_svcxprt_t *xprt, xdrproc_t xdr_args, void *args)
{
    XDR *xdrs = &conn_of(xprt)->xdrs;
    xdrs->x_op = XDR_DECODE;
    return xdr_args(xdrs, args);
}

bool_t vc_freeargs(ks_svcxprt_t *, xdrproc_t xdr_args, void *args)
{
    xdr_free(xdr_args, args);
    return TRUE;
}

bool_t vc_reply(ks_svcxprt_t *xprt, struct rpc_msg *msg)
{
    cf_conn *cd = conn_of(xprt);
    XDR *xdrs = &cd->xdrs;
    xdrs->x_op = XDR_ENCODE;
    msg->rm_xid = cd->x_id;
    if (!xdr_replymsg(xdrs, msg)) {
        // Part of the record may be out already: the connection cannot go on.
        ks_xdrrec_discard_output(xdrs);
        cd->strm_stat = KS_XPRT_DIED;
        return FALSE;
    }
    if (xprt->xp_streaming) return TRUE;
    const bool_t ok = ks_xdrrec_endofrecord(xdrs, TRUE);
    cd->reply_deadline_ms = 0; // the next reply gets its own time
    return ok;
}

XDR *vc_reply_get_xdrs(ks_svcxprt_t *xprt)
{
    if (!xprt->xp_streaming) return nullptr;
    XDR *xdrs = &conn_of(xprt)->xdrs;
    xdrs->x_op = XDR_ENCODE;
    return xdrs;
}

bool_t vc_reply_finish(ks_svcxprt_t *xprt, struct rpc_msg *)
{
    if (!xprt->xp_streaming) return FALSE;
    xprt->xp_streaming = 0;
    cf_conn *cd = conn_of(xprt);
    const bool_t ok = ks_xdrrec_endofrecord(&cd->xdrs, TRUE);
    cd->reply_deadline_ms = 0;
    return ok;
}

void vc_destroy(ks_svcxprt_t *xprt) { vc_free(xprt, true); }

bool_t vc_control(ks_svcxprt_t *xprt, unsigned request, void *arg)
{
    if (request != KS_SVCGET_CALLER_OWNER) return FALSE;
    const cf_conn *cd = conn_of(xprt);
    *static_cast<ks_svc_owner_t *>(arg) = {cd->owner_err, cd->owner_uid};
    return TRUE;
}

} // namespace

ks_svcxprt_t *ks_svc_vc_create(int fd, unsigned sendsize, unsigned recvsize)
{
    auto *r = static_cast<cf_rendezvous *>(calloc(1, sizeof(cf_rendezvous)));
    if (r == nullptr) {
        ks_warnx("ks_svc_vc_create: out of memory");
        return nullptr;
    }
    __ks_rpc_sockinfo si;
    if (!__ks_rpc_fd2sockinfo(fd, &si)) {
        free(r);
        return nullptr;
    }
    keep_spare();
    r->sendsize = __ks_rpc_get_t_size(si.si_af, si.si_proto, (int)sendsize);
    r->recvsize = __ks_rpc_get_t_size(si.si_af, si.si_proto, (int)recvsize);
    vlthread_rwlock_rdlock(&ks_svc_fd_lock);
    r->maxrec = __ks_svc_maxrec;
    vlthread_rwlock_unlock(&ks_svc_fd_lock);

    auto *xprt = static_cast<ks_svcxprt_t *>(calloc(1, sizeof(ks_svcxprt_t)));
    if (xprt == nullptr) {
        ks_warnx("ks_svc_vc_create: out of memory");
        free(r);
        return nullptr;
    }
    xprt->xp_p1 = r;
    xprt->xp_verf.oa_flavor = AUTH_NONE;
    xprt->xp_ops = &listener_ops;
    xprt->xp_ops2 = &listener_ops2;
    xprt->xp_port = 0xFFFF;
    xprt->xp_fd = fd;
    xprt->xp_type = KS_NC_TPI_COTS_ORD;
    set_netid_from_socket(xprt, fd);
    if (!take_addr(xprt, &xprt->xp_ltaddr, false, "ks_svc_vc_create: no mem for local addr",
                   "ks_svc_vc_create: could not retrieve local addr") ||
        !ks_xprt_register(xprt)) {
        xprt->xp_fd = -1; // the socket stays the caller's
        vc_free(xprt, false);
        return nullptr;
    }
    xprt->xp_rtaddr.maxlen = KS_ADDR_BUF;
    return xprt;
}

ks_svcxprt_t *ks_svc_fd_create(int fd, unsigned sendsize, unsigned recvsize)
{
    ks_svcxprt_t *xprt = makefd_xprt(fd, sendsize, recvsize);
    if (xprt == nullptr) return nullptr;
    bool ok = take_addr(xprt, &xprt->xp_ltaddr, false, "ks_svc_fd_create: no mem for local addr",
                        "ks_svc_fd_create: could not retrieve local addr") &&
              take_addr(xprt, &xprt->xp_rtaddr, true, "ks_svc_fd_create: no mem for local addr",
                        "ks_svc_fd_create: could not retrieve remote addr");
    if (ok && !ks_xprt_register(xprt)) {
        ks_warnx("ks_svc_fd_create: can not register xprt");
        ok = false;
    }
    if (!ok) {
        xprt->xp_fd = -1; // the socket stays the caller's
        vc_free(xprt, false);
        return nullptr;
    }
    conn_enter(xprt);
    (void)keep_limits(xprt, false); // the program's own connection stays
    arm_keeper();
    return xprt;
}

ks_svcxprt_t *ks_svcfd_create(int fd, unsigned sendsize, unsigned recvsize)
{
    return ks_svc_fd_create(fd, sendsize, recvsize);
}

bool_t __ks_svc_clean_idle(ks_fdset_t *fds, int timeout, bool_t clean_blocking)
{
    int cleaned = 0;
    ks_svcxprt_t *least = nullptr;
    int64_t least_ms = 0;
    vlthread_rwlock_wrlock(&ks_svc_fd_lock);
    const int64_t now_s = loop_ms() / 1000;
    for (int fd = 0; fd <= ks_svc_maxfd; fd++) {
        if (!ks_fdset_isset(fd, fds)) continue;
        ks_svcxprt_t *xprt = __ks_svc_xports[fd];
        if (xprt == nullptr || xprt->xp_ops != &conn_ops) continue;
        cf_conn *cd = conn_of(xprt);
        if (!clean_blocking && !cd->nonblock) continue;
        int64_t active;
        {
            vlthread_locked held(&conn_lock);
            active = cd->active_ms;
        }
        if (timeout == 0) {
            if (least == nullptr || active < least_ms) {
                least = xprt;
                least_ms = active;
            }
        } else if (now_s - active / 1000 > timeout) {
            __ks_xprt_unregister_unlocked(xprt);
            vc_free(xprt, false);
            cleaned++;
        }
    }
    if (timeout == 0 && least != nullptr) {
        __ks_xprt_unregister_unlocked(least);
        vc_free(least, false);
        cleaned++;
    }
    vlthread_rwlock_unlock(&ks_svc_fd_lock);
    return cleaned > 0 ? TRUE : FALSE;
}

int __ks_svc_clean_stalled(int *next_ms)
{
    if (next_ms != nullptr) *next_ms = -1;
    if (records_pending.load() == 0 && queues_pending.load() == 0) return 0;
    int cleaned = 0;
    int64_t next = 0;
    vlthread_rwlock_wrlock(&ks_svc_fd_lock);
    const int64_t now = loop_ms();
    for (int fd = 0; fd <= ks_svc_maxfd; fd++) {
        ks_svcxprt_t *xprt = __ks_svc_xports[fd];
        // A connection out of the select set is being served by a worker.
        if (xprt == nullptr || xprt->xp_ops != &conn_ops || !ks_fdset_isset(fd, &ks_svc_fdset)) continue;
        const cf_conn *cd = conn_of(xprt);
        const int64_t due = cd->record_deadline_ms == 0 || (cd->queue_deadline_ms != 0 &&
                                                            cd->queue_deadline_ms < cd->record_deadline_ms)
                                ? cd->queue_deadline_ms
                                : cd->record_deadline_ms;
        if (due == 0) continue;
        if (now >= due) {
            __ks_xprt_unregister_unlocked(xprt);
            vc_free(xprt, false);
            cleaned++;
        } else if (next == 0 || due < next) {
            next = due;
        }
    }
    vlthread_rwlock_unlock(&ks_svc_fd_lock);
    if (next_ms != nullptr && next != 0) *next_ms = (int)(next - now);
    return cleaned;
}

void ks_svc_set_record_limit(ks_svc_record_limit_t limit) { record_limit_hook = limit; }

int ks_svc_sendset(ks_fdset_t *ready)
{
    int closed = 0;
    int last = KS_FD_SET_WORDS - 1;
    for (int w = 0; w <= last; w++) {
        uint32_t bits = ready->bits[w];
        while (bits != 0) {
            const int fd = w * 32 + ks_ffs(bits) - 1;
            bits &= bits - 1;
            vlthread_rwlock_rdlock(&ks_svc_fd_lock);
            ks_svcxprt_t *xprt = __ks_svc_xports != nullptr ? __ks_svc_xports[fd] : nullptr;
            last = ks_svc_maxfd < 0 ? -1 : ks_svc_maxfd / 32;
            vlthread_rwlock_unlock(&ks_svc_fd_lock);
            if (xprt == nullptr || xprt->xp_ops != &conn_ops) continue;
            const int r = flush_queue(xprt, conn_of(xprt));
            if (r < 0) {
                xprt->xp_ops->xp_destroy(xprt);
                closed++;
            } else if (r > 0) {
                watch_writable(xprt, false);
            }
        }
    }
    return closed;
}
