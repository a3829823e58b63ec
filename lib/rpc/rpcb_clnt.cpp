// The rpcbind client (program 100000, versions 4 and 3, and the portmapper's
// version 2): finding a program's address on a host, registering with the
// local rpcbind, listings, indirect calls, the host's time and address
// conversions.
#include <errno.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "lib/ks/cred/sysutl.h"
#include "lib/rpc/ks_clnt_int.h"

// Finds where a program listens by asking the rpcbind of its host, and uses the same kind of
// client for registration, listings, forwarded calls, the time and address conversions.
// getclnthandle is the common path: it takes the host's rpcbind address from a small cache or
// resolves the name, and returns a version 4 client which the function that asked for it must
// destroy. Look-ups for IPv4 try the portmapper's version first and go on to rpcbind's own
// versions if the server lacks it. The cache and the local rpcbind's entry are shared by all
// threads, each under its own lock.
vlthread_rwlock_t ks_rpcbaddr_cache_lock = VLTHREAD_RWLOCK_INITIALIZER_NORAISE;
// Guards loopnconf and loophost, which are filled in together on first use.
vlthread_mutex_t ks_loopnconf_lock = VLTHREAD_MUTEX_INITIALIZER_NORAISE;

namespace {

// The cache is a linked list searched from the front, which stays cheap at this length.
constexpr int CACHE_SIZE = 6;
// The limit for a whole call to rpcbind, 60 seconds. ks_rpcb_rmtcall takes its caller's limit
// instead.
constexpr struct timeval RPCB_TOTAL = {60, 0};

// A host's rpcbind address, per host and network id.
struct address_cache {
    // The host is compared as text, so two names of one machine get separate entries.
    std::string host;
    std::string netid;
    // Holds a raw socket address, zero bytes included, which is why it is filled with an explicit
    // length and compared as a std::string rather than as a C string.
    std::string addr; // the address's bytes
    std::string uaddr;
    address_cache *next;
};

// Newest entry first; front and cache_count change together under the write lock.
address_cache *front = nullptr;
int cache_count = 0;

// The netconfig entry of the local rpcbind, made once.
struct netconfig *loopnconf = nullptr;
// Points to a string literal, so it is not to be freed.
const char *loophost = nullptr;

// The detour by void (*)(void) is the usual way to cast between unlike function types without a
// compiler warning.
xdrproc_t void_proc() { return (xdrproc_t)(void (*)(void))xdr_void; }

// The cached rpcbind address of host over netid into *addr; false when none.
bool cache_get(const char *host, const char *netid, std::string *addr)
{
    // The address is copied out while the read lock is held, because another thread may delete the
    // entry as soon as the lock is released.
    vlthread_rwlock_rdlock(&ks_rpcbaddr_cache_lock);
    bool hit = false;
    for (address_cache *c = front; c != nullptr; c = c->next)
        if (c->host == host && c->netid == netid) {
            *addr = c->addr;
            hit = true;
            break;
        }
    vlthread_rwlock_unlock(&ks_rpcbaddr_cache_lock);
    return hit;
}

// Enters host's rpcbind address, newest first; the oldest of a full cache goes.
void cache_set(const char *host, const char *netid, const std::string &addr, const char *uaddr)
{
    // Built before the lock is taken, to keep the allocation out of the locked part. Without
    // memory the address simply goes uncached, and the next call resolves the host again.
    auto *e = new (std::nothrow) address_cache{host, netid, addr, uaddr != nullptr ? uaddr : "", nullptr};
    if (e == nullptr) return;
    vlthread_rwlock_wrlock(&ks_rpcbaddr_cache_lock);
    // With six entries held, a seventh first removes the tail, leaving five, and then brings the
    // count back to six. The count also guarantees that front is not null when the walk to the
    // tail starts.
    if (cache_count >= CACHE_SIZE) { // the oldest goes
        address_cache **pp = &front;
        while ((*pp)->next != nullptr) pp = &(*pp)->next;
        delete *pp;
        *pp = nullptr;
        cache_count--;
    }
    e->next = front;
    front = e;
    cache_count++;
    vlthread_rwlock_unlock(&ks_rpcbaddr_cache_lock);
}

// Drops every entry with that rpcbind address.
void cache_drop(const std::string &addr)
{
    vlthread_rwlock_wrlock(&ks_rpcbaddr_cache_lock);
    // pp points at the link that leads to the current entry, so the first entry is removed in the
    // same way as a later one. After a removal pp stays put, because the link already leads to the
    // next entry. Entries of other hosts or network ids with the same address go too.
    for (address_cache **pp = &front; *pp != nullptr;) {
        if ((*pp)->addr == addr) {
            address_cache *dead = *pp;
            *pp = dead->next;
            delete dead;
            cache_count--;
        } else {
            pp = &(*pp)->next;
        }
    }
    vlthread_rwlock_unlock(&ks_rpcbaddr_cache_lock);
}

// A version 4 rpcbind client over the entry to the address's bytes.
CLIENT *client_at(const struct netconfig *nconf, const std::string &addr)
{
    // nb borrows the string's bytes, so addr must outlive the creation call. The -1 leaves the
    // opening of a socket to ks_clnt_tli_create.
    struct netbuf nb;
    nb.buf = const_cast<char *>(addr.data());
    nb.len = nb.maxlen = (unsigned)addr.size();
    return ks_clnt_tli_create(-1, nconf, &nb, RPCBPROG, RPCBVERS4, 0, 0);
}

// A client to host's rpcbind over the entry (version 4).
CLIENT *getclnthandle(const char *host, const struct netconfig *nconf)
{
    std::string addr;
    // A cached address spares the name look-up. If no client can be made for it, every entry with
    // that address is dropped and the code goes on as if nothing had been cached.
    if (cache_get(host, nconf->nc_netid, &addr)) {
        CLIENT *cl = client_at(nconf, addr);
        if (cl != nullptr) return cl;
        cache_drop(addr); // that rpcbind is gone: resolve the host again
    }
    __ks_rpc_sockinfo si;
    // The entry's family, socket type and protocol become the hints, so the resolver returns only
    // addresses that this transport can use.
    if (!__ks_rpc_nconf2sockinfo(nconf, &si)) {
        __ks_createerr_set(RPC_UNKNOWNPROTO, 0);
        return nullptr;
    }
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = si.si_af;
    hints.ai_socktype = si.si_socktype;
    hints.ai_protocol = si.si_proto;
    struct addrinfo *res = nullptr;
    // The service name sunrpc supplies rpcbind's port, so the addresses come back ready for
    // connecting.
    if (getaddrinfo(host, "sunrpc", &hints, &res) != 0 || res == nullptr) {
        __ks_createerr_set(RPC_UNKNOWNHOST, 0);
        return nullptr;
    }
    CLIENT *cl = nullptr;
    // Tries the host's addresses in the resolver's order and stops at the first that yields a
    // client; only that one enters the cache. If none does, cl is still null at the end.
    for (struct addrinfo *ai = res; ai != nullptr && cl == nullptr; ai = ai->ai_next) {
        addr.assign(reinterpret_cast<const char *>(ai->ai_addr), ai->ai_addrlen);
        cl = client_at(nconf, addr);
        if (cl != nullptr) {
            struct netbuf nb;
            nb.buf = ai->ai_addr;
            nb.len = nb.maxlen = ai->ai_addrlen;
            char *uaddr = ks_taddr2uaddr(nconf, &nb);
            // cache_set makes its own copies and accepts a null uaddr, so the converted text can
            // be freed straight away.
            cache_set(host, nconf->nc_netid, addr, uaddr);
            free(uaddr);
        }
    }
    freeaddrinfo(res);
    return cl;
}

// The entry and host through which the local rpcbind is reached: the last
// IPv4 or IPv6 connection entry that can open a socket.
bool local_entry(const struct netconfig **nconf, const char **host)
{
    // The lock is held through the whole scan, so threads arriving together wait for one result
    // instead of each making an entry. A scan that finds nothing leaves loopnconf null, and the
    // next call scans again.
    vlthread_locked held(&ks_loopnconf_lock);
    if (loopnconf == nullptr) {
        void *h = setnetconfig();
        if (h == nullptr) {
            ks_warnx("rpc: failed to open " NETCONFIG);
        } else {
            struct netconfig *found = nullptr;
            struct netconfig *nc;
            while ((nc = getnetconfig(h)) != nullptr) {
                if ((strcmp(nc->nc_protofmly, NC_INET) != 0 && strcmp(nc->nc_protofmly, NC_INET6) != 0) ||
                    (nc->nc_semantics != NC_TPI_COTS && nc->nc_semantics != NC_TPI_COTS_ORD))
                    continue;
                // Opening and closing a socket is the test for whether this system supports the
                // entry's family.
                const int fd = __ks_rpc_nconf2fd(nc);
                if (fd < 0) continue;
                close(fd);
                found = nc;
            }
            if (found != nullptr) {
                // found belongs to the open handle and goes with endnetconfig, so a separate copy
                // is fetched by network id before that. The copy is kept for the life of the
                // process, which lets callers use it after the lock is released.
                loopnconf = getnetconfigent(found->nc_netid);
                loophost = strcmp(found->nc_protofmly, NC_INET) == 0 ? "127.0.0.1" : "::1";
            }
            endnetconfig(h);
        }
    }
    *nconf = loopnconf;
    *host = loophost;
    held.unlock();
    if (*nconf == nullptr) {
        __ks_createerr_set(RPC_UNKNOWNPROTO, 0);
        return false;
    }
    return true;
}

// Returns a client that the caller destroys, or null with the create error set by the step that
// failed.
CLIENT *local_rpcb()
{
    const struct netconfig *nconf;
    const char *host;
    if (!local_entry(&nconf, &host)) return nullptr;
    return getclnthandle(host, nconf);
}

// The loopback host of an entry's family, "" for other families.
const char *loopback_of(const struct netconfig *nconf)
{
    if (strcmp(nconf->nc_protofmly, NC_INET) == 0) return "127.0.0.1";
    if (strcmp(nconf->nc_protofmly, NC_INET6) == 0) return "::1";
    return "";
}

// A call to rpcbind at version 4, then 3 when the server has no version 4.
enum clnt_stat call_v4_v3(CLIENT *cl, uint32_t proc, xdrproc_t xargs, void *args, xdrproc_t xres, void *res,
                          struct timeval total)
{
    // The version is set explicitly even for a new client. After a fallback the client stays at
    // version 3, which matters if it is used for another call.
    uint32_t vers = RPCBVERS4;
    ks_clnt_control(cl, KS_CLSET_VERS, &vers);
    enum clnt_stat st = ks_clnt_call(cl, proc, xargs, args, xres, res, total);
    // These three answers mean that the server lacks the version or procedure, so asking again at
    // version 3 can help. Other failures, a timeout for instance, are returned at once rather than
    // waiting a second time.
    if (st == RPC_PROGVERSMISMATCH || st == RPC_PROGUNAVAIL || st == RPC_PROCUNAVAIL) {
        vers = RPCBVERS;
        ks_clnt_control(cl, KS_CLSET_VERS, &vers);
        st = ks_clnt_call(cl, proc, xargs, args, xres, res, total);
    }
    return st;
}

// Records RPC_RPCBFAILURE with the failed call's error.
void set_rpcbfailure(CLIENT *cl)
{
    // Must run before the client is destroyed, since the error is read from it.
    ks_rpc_err_t err;
    ks_clnt_geterr(cl, &err);
    __ks_createerr_set_call(RPC_RPCBFAILURE, &err);
}

// SET or UNSET at the local rpcbind.
bool_t set_or_unset(uint32_t proc, uint32_t prog, uint32_t vers, const char *netid, const char *uaddr)
{
    // The client is used at version 4 only, with no fallback to version 3.
    CLIENT *cl = local_rpcb();
    if (cl == nullptr) return FALSE;
    const char *login = sysutl_myloginname();
    struct rpcb parms;
    parms.r_prog = prog;
    parms.r_vers = vers;
    parms.r_netid = const_cast<char *>(netid);
    parms.r_addr = const_cast<char *>(uaddr);
    // The login name goes along as the owner of the registration, with an empty string when it is
    // unknown, because the field is encoded as a string.
    parms.r_owner = const_cast<char *>(login != nullptr ? login : "");
    // FALSE can mean two things: the call failed, which records a create error, or rpcbind
    // answered that it refused, which records none here.
    bool_t answer = FALSE;
    if (ks_clnt_call(cl, proc, (xdrproc_t)xdr_rpcb, &parms, (xdrproc_t)xdr_bool, &answer, RPCB_TOTAL) !=
        RPC_SUCCESS) {
        set_rpcbfailure(cl);
        answer = FALSE;
    }
    ks_clnt_destroy(cl);
    return answer;
}

// The server address of a portmapper client with the port replaced.
struct netbuf *address_with_port(CLIENT *cl, unsigned short port)
{
    // svc is filled from the client, and the caller destroys that client next, so the result gets
    // a buffer of its own. Both allocations are released with ks_netbuf_free or handed on by the
    // caller.
    struct netbuf svc;
    if (!ks_clnt_control(cl, KS_CLGET_SVC_ADDR, &svc)) return nullptr;
    auto *nb = static_cast<struct netbuf *>(calloc(1, sizeof(struct netbuf)));
    void *buf = malloc(svc.len);
    if (nb == nullptr || buf == nullptr) {
        free(nb);
        free(buf);
        __ks_createerr_set(RPC_SYSTEMERROR, ENOMEM);
        return nullptr;
    }
    memcpy(buf, svc.buf, svc.len);
    // The cast holds because only findaddr_pmap calls this, and it runs for IPv4 entries. Port
    // 2049 (0x0801) is stored as the bytes 08 01.
    static_cast<struct sockaddr_in *>(buf)->sin_port = htons(port);
    nb->buf = buf;
    nb->len = nb->maxlen = svc.len;
    return nb;
}

// Step 1 for IPv4 entries: the portmapper. Sets *done when it decided.
struct netbuf *findaddr_pmap(uint32_t prog, uint32_t vers, const struct netconfig *nconf, const char *host,
                             bool *done)
{
    *done = false;
    struct netconfig *udp = nullptr;
    const struct netconfig *via = nconf;
    // A question about a TCP service is still sent over UDP, which needs no connection; pm_prot
    // further down carries the protocol actually asked about.
    if (strcmp(nconf->nc_proto, NC_TCP) == 0) {
        udp = __ks_rpc_getconfip("udp");
        if (udp == nullptr) return nullptr; // no UDP: try rpcbind's own versions
        via = udp;
    }
    CLIENT *cl = getclnthandle(host, via);
    // The entry is needed only for making the client, so it can go before the call.
    if (udp != nullptr) freenetconfigent(udp);
    // Without a client there is nothing for the second step to gain from the same host, so the
    // search ends with the error already recorded.
    if (cl == nullptr) {
        *done = true;
        return nullptr;
    }
    // The client comes at version 4 and is switched to the portmapper's version 2 before the call.
    uint32_t v = PMAPVERS;
    ks_clnt_control(cl, KS_CLSET_VERS, &v);
    struct pmap parms;
    parms.pm_prog = prog;
    parms.pm_vers = vers;
    parms.pm_prot = strcmp(nconf->nc_proto, NC_TCP) == 0 ? IPPROTO_TCP : IPPROTO_UDP;
    parms.pm_port = 0;
    unsigned short port = 0;
    const enum clnt_stat st =
        ks_clnt_call(cl, PMAPPROC_GETPORT, (xdrproc_t)xdr_pmap, &parms, (xdrproc_t)xdr_u_short, &port, RPCB_TOTAL);
    struct netbuf *found = nullptr;
    // done stays false here, which sends __ks_rpcb_findaddr on to findaddr_rpcb.
    if (st == RPC_PROGVERSMISMATCH || st == RPC_PROGUNAVAIL) {
        // an rpcbind without the portmapper's version: step 2
    } else if (st != RPC_SUCCESS) {
        set_rpcbfailure(cl);
        *done = true;
    } else if (port == 0) {
        __ks_createerr_set(RPC_PROGNOTREGISTERED, 0);
        *done = true;
    } else {
        found = address_with_port(cl, port);
        *done = true;
    }
    ks_clnt_destroy(cl);
    return found;
}

// The first address of the list that fits the entry.
struct netbuf *pick_entry(const struct netconfig *nconf, rpcb_entry_list_ptr list)
{
    // Semantics, family and protocol must agree, and an entry with a missing field or an empty
    // address is passed over. Null means that nothing fitted or that the chosen address did not
    // convert.
    for (rpcb_entry_list_ptr e = list; e != nullptr; e = e->rpcb_entry_next) {
        const rpcb_entry &m = e->rpcb_entry_map;
        if (m.r_nc_semantics == nconf->nc_semantics && m.r_nc_protofmly != nullptr && m.r_nc_proto != nullptr &&
            strcmp(m.r_nc_protofmly, nconf->nc_protofmly) == 0 && strcmp(m.r_nc_proto, nconf->nc_proto) == 0 &&
            m.r_maddr != nullptr && m.r_maddr[0] != '\0')
            return ks_uaddr2taddr(nconf, m.r_maddr);
    }
    return nullptr;
}

// Step 2: rpcbind versions 4 and 3 over a datagram transport of the family.
struct netbuf *findaddr_rpcb(uint32_t prog, uint32_t vers, const struct netconfig *nconf, const char *host)
{
    void *h = __ks_rpc_setconf("datagram_v");
    if (h == nullptr) {
        __ks_createerr_set(RPC_UNKNOWNPROTO, 0);
        return nullptr;
    }
    CLIENT *cl = nullptr;
    struct netconfig *nc;
    // Goes through the datagram transports until one of the entry's family yields a client. The
    // family has to match, since addresses are read in the family of the transport.
    while (cl == nullptr && (nc = __ks_rpc_getconf(h)) != nullptr)
        if (strcmp(nc->nc_protofmly, nconf->nc_protofmly) == 0) cl = getclnthandle(host, nc);
    __ks_rpc_endconf(h);
    if (cl == nullptr) return nullptr;

    struct rpcb parms;
    parms.r_prog = prog;
    parms.r_vers = vers;
    // Names the transport wanted for the service, not the datagram transport that carries the
    // question.
    parms.r_netid = nconf->nc_netid;
    parms.r_addr = const_cast<char *>("");
    parms.r_owner = const_cast<char *>("");
    struct netbuf *found = nullptr;
    rpcb_entry_list_ptr list = nullptr;
    // The address list exists from version 4 on and gives one answer per transport, from which
    // pick_entry selects.
    enum clnt_stat st = ks_clnt_call(cl, RPCBPROC_GETADDRLIST, (xdrproc_t)xdr_rpcb, &parms,
                                     (xdrproc_t)xdr_rpcb_entry_list_ptr, &list, RPCB_TOTAL);
    if (st == RPC_SUCCESS) {
        found = pick_entry(nconf, list);
        // Freed after pick_entry, whose result is a converted address and does not point into the
        // list.
        xdr_free((xdrproc_t)xdr_rpcb_entry_list_ptr, &list);
        if (found == nullptr) __ks_createerr_set(RPC_PROGNOTREGISTERED, 0);
    } else if (st == RPC_PROGVERSMISMATCH || st == RPC_PROGUNAVAIL || st == RPC_PROCUNAVAIL) {
        // Version 3 has no address list, so the same client asks for the single address of r_netid
        // instead.
        uint32_t v = RPCBVERS;
        ks_clnt_control(cl, KS_CLSET_VERS, &v);
        char *uaddr = nullptr;
        st = ks_clnt_call(cl, RPCBPROC_GETADDR, (xdrproc_t)xdr_rpcb, &parms, (xdrproc_t)xdr_wrapstring, &uaddr,
                          RPCB_TOTAL);
        if (st != RPC_SUCCESS) {
            set_rpcbfailure(cl);
        } else if (uaddr == nullptr || uaddr[0] == '\0') {
            __ks_createerr_set(RPC_PROGNOTREGISTERED, 0);
        } else if ((found = ks_uaddr2taddr(nconf, uaddr)) == nullptr) {
            __ks_createerr_set(RPC_N2AXLATEFAILURE, 0);
        }
        xdr_free((xdrproc_t)xdr_wrapstring, &uaddr);
    } else {
        set_rpcbfailure(cl);
    }
    if (found != nullptr) {
        // Has to happen while the client exists, because known is filled from it. The address
        // rpcbind was reached at serves to adjust the one it reported.
        struct netbuf known;
        if (ks_clnt_control(cl, KS_CLGET_SVC_ADDR, &known)) (void)__ks_rpc_fixup_addr(found, &known);
    }
    ks_clnt_destroy(cl);
    return found;
}

} // namespace

// Returns an address that the caller releases with ks_netbuf_free, or null. For IPv4 the
// portmapper's verdict is final once done is set, including a null result; any other case goes on
// to rpcbind's versions, except loopback entries, which are refused.
struct netbuf *__ks_rpcb_findaddr(uint32_t prog, uint32_t vers, const struct netconfig *nconf, const char *host)
{
    if (nconf == nullptr) {
        __ks_createerr_set(RPC_UNKNOWNPROTO, 0);
        return nullptr;
    }
    if (host == nullptr) {
        __ks_createerr_set(RPC_UNKNOWNHOST, 0);
        return nullptr;
    }
    if (strcmp(nconf->nc_protofmly, NC_INET) == 0) {
        bool done;
        struct netbuf *nb = findaddr_pmap(prog, vers, nconf, host, &done);
        if (done) return nb;
    }
    if (strcmp(nconf->nc_protofmly, NC_LOOPBACK) == 0) {
        __ks_createerr_set(RPC_UNKNOWNPROTO, 0);
        return nullptr;
    }
    return findaddr_rpcb(prog, vers, nconf, host);
}

// Converts the address to its text form first, because that is what a registration carries. The
// text is freed after the call, whatever its outcome.
bool_t ks_rpcb_set(uint32_t prog, uint32_t vers, const struct netconfig *nconf, const struct netbuf *address)
{
    if (nconf == nullptr) {
        __ks_createerr_set(RPC_UNKNOWNPROTO, 0);
        return FALSE;
    }
    if (address == nullptr) {
        __ks_createerr_set(RPC_UNKNOWNADDR, 0);
        return FALSE;
    }
    char *uaddr = ks_taddr2uaddr(nconf, address);
    if (uaddr == nullptr) {
        __ks_createerr_set(RPC_N2AXLATEFAILURE, 0);
        return FALSE;
    }
    const bool_t ok = set_or_unset(RPCBPROC_SET, prog, vers, nconf->nc_netid, uaddr);
    free(uaddr);
    return ok;
}

// A null nconf sends an empty network id, which rpcbind takes as every transport of that program
// and version.
bool_t ks_rpcb_unset(uint32_t prog, uint32_t vers, const struct netconfig *nconf)
{
    return set_or_unset(RPCBPROC_UNSET, prog, vers, nconf != nullptr ? nconf->nc_netid : "", "");
}

bool_t ks_rpcb_getaddr(uint32_t prog, uint32_t vers, const struct netconfig *nconf, struct netbuf *address,
                       const char *host)
{
    struct netbuf *na = __ks_rpcb_findaddr(prog, vers, nconf, host);
    if (na == nullptr) return FALSE;
    bool_t ok = FALSE;
    // maxlen is the room in the caller's buffer. A 28-byte IPv6 address for a buffer of 16 gives
    // RPC_FAILED and leaves the buffer untouched, rather than a cut address.
    if (na->len > address->maxlen) {
        __ks_createerr_set(RPC_FAILED, 0);
    } else {
        memcpy(address->buf, na->buf, na->len);
        address->len = na->len;
        ok = TRUE;
    }
    ks_netbuf_free(na);
    return ok;
}

// The caller releases the list with ks_rpcb_freemaps. Null stands both for a failure and for a
// host with no registrations; only the former records an error.
struct rp__list *ks_rpcb_getmaps(const struct netconfig *nconf, const char *host)
{
    if (nconf == nullptr) {
        __ks_createerr_set(RPC_UNKNOWNPROTO, 0);
        return nullptr;
    }
    CLIENT *cl = getclnthandle(host, nconf);
    if (cl == nullptr) return nullptr;
    rpcblist_ptr list = nullptr;
    if (call_v4_v3(cl, RPCBPROC_DUMP, void_proc(), nullptr, (xdrproc_t)xdr_rpcblist_ptr, &list, RPCB_TOTAL) !=
        RPC_SUCCESS) {
        set_rpcbfailure(cl);
        list = nullptr;
    }
    ks_clnt_destroy(cl);
    return list;
}

void ks_rpcb_freemaps(struct rp__list *list)
{
    // xdr_free wants the address of the list pointer, so a local copy is handed over and the
    // caller's own pointer keeps its old value.
    rpcblist_ptr l = list;
    xdr_free((xdrproc_t)xdr_rpcblist_ptr, &l);
}

enum clnt_stat ks_rpcb_rmtcall(const struct netconfig *nconf, const char *host, uint32_t prog, uint32_t vers,
                               uint32_t proc, xdrproc_t xargs, void *args, xdrproc_t xres, void *res,
                               struct timeval tout, struct netbuf **addr_out)
{
    // Cleared first, so that the early returns also leave a defined value behind.
    if (addr_out != nullptr) *addr_out = nullptr;
    if (nconf == nullptr) return RPC_UNKNOWNPROTO;
    CLIENT *cl = getclnthandle(host, nconf);
    if (cl == nullptr) return (enum clnt_stat)ks_rpc_get_createerr()->cf_stat;
    struct r_rpcb_rmtcallargs a;
    a.prog = prog;
    a.vers = vers;
    a.proc = proc;
    // The arguments travel as a pointer with the procedure that encodes them, so there is no
    // encoded length to give yet.
    a.args.args_len = 0;
    a.args.args_val = static_cast<char *>(args);
    a.xdr_args = xargs;
    struct r_rpcb_rmtcallres r;
    // Starts as null so that the free below is valid even when no answer was decoded.
    r.addr = nullptr;
    r.results.results_len = 0;
    r.results.results_val = static_cast<char *>(res);
    r.xdr_res = xres;
    const enum clnt_stat st = call_v4_v3(cl, RPCBPROC_CALLIT, (xdrproc_t)xdr_rpcb_rmtcallargs, &a,
                                         (xdrproc_t)xdr_rpcb_rmtcallres, &r, tout);
    if (st == RPC_SUCCESS && addr_out != nullptr && r.addr != nullptr && r.addr[0] != '\0')
        *addr_out = ks_uaddr2taddr(nconf, r.addr);
    free(r.addr);
    ks_clnt_destroy(cl);
    return st;
}

bool_t ks_rpcb_gettime(const char *host, time_t *timep)
{
    // No host means this machine, whose clock is read directly without any RPC.
    if (host == nullptr || host[0] == '\0') {
        time(timep);
        return TRUE;
    }
    void *h = __ks_rpc_setconf("netpath");
    if (h == nullptr) {
        __ks_createerr_set(RPC_UNKNOWNPROTO, 0);
        return FALSE;
    }
    CLIENT *cl = nullptr;
    struct netconfig *nc;
    while (cl == nullptr && (nc = __ks_rpc_getconf(h)) != nullptr) cl = getclnthandle(host, nc);
    __ks_rpc_endconf(h);
    if (cl == nullptr) return FALSE;
    // The answer is an unsigned 32-bit count of seconds, widened to time_t. On a failure *timep is
    // left as it was.
    uint32_t t = 0;
    const enum clnt_stat st =
        call_v4_v3(cl, RPCBPROC_GETTIME, void_proc(), nullptr, (xdrproc_t)xdr_u_int32_t, &t, RPCB_TOTAL);
    if (st == RPC_SUCCESS)
        *timep = (time_t)t;
    else
        set_rpcbfailure(cl);
    ks_clnt_destroy(cl);
    return st == RPC_SUCCESS ? TRUE : FALSE;
}

// Both conversions ask the local rpcbind over the entry's own transport,
// since rpcbind reads the address in the family of the transport it came by.
char *ks_rpcb_taddr2uaddr(const struct netconfig *nconf, const struct netbuf *address)
{
    if (nconf == nullptr) {
        __ks_createerr_set(RPC_UNKNOWNPROTO, 0);
        return nullptr;
    }
    if (address == nullptr) {
        __ks_createerr_set(RPC_UNKNOWNADDR, 0);
        return nullptr;
    }
    CLIENT *cl = getclnthandle(loopback_of(nconf), nconf);
    if (cl == nullptr) return nullptr;
    // Starts as null so that decoding allocates the string; the caller receives it and frees it.
    char *uaddr = nullptr;
    if (ks_clnt_call(cl, RPCBPROC_TADDR2UADDR, (xdrproc_t)xdr_netbuf, const_cast<struct netbuf *>(address),
                     (xdrproc_t)xdr_wrapstring, &uaddr, RPCB_TOTAL) != RPC_SUCCESS) {
        set_rpcbfailure(cl);
        uaddr = nullptr;
    }
    ks_clnt_destroy(cl);
    return uaddr;
}

struct netbuf *ks_rpcb_uaddr2taddr(const struct netconfig *nconf, const char *uaddr)
{
    if (nconf == nullptr) {
        __ks_createerr_set(RPC_UNKNOWNPROTO, 0);
        return nullptr;
    }
    if (uaddr == nullptr) {
        __ks_createerr_set(RPC_UNKNOWNADDR, 0);
        return nullptr;
    }
    CLIENT *cl = getclnthandle(loopback_of(nconf), nconf);
    if (cl == nullptr) return nullptr;
    // Zeroed so that decoding allocates the address buffer itself; on success the whole netbuf
    // passes to the caller.
    auto *nb = static_cast<struct netbuf *>(calloc(1, sizeof(struct netbuf)));
    char *text = const_cast<char *>(uaddr);
    if (nb == nullptr || ks_clnt_call(cl, RPCBPROC_UADDR2TADDR, (xdrproc_t)xdr_wrapstring, &text,
                                      (xdrproc_t)xdr_netbuf, nb, RPCB_TOTAL) != RPC_SUCCESS) {
        // The client has an error to report only if the call was made, and it was not when nb is
        // null. xdr_free releases a buffer that was partly decoded, and free the netbuf around it.
        if (nb != nullptr) set_rpcbfailure(cl);
        if (nb != nullptr) xdr_free((xdrproc_t)xdr_netbuf, nb);
        free(nb);
        nb = nullptr;
    }
    ks_clnt_destroy(cl);
    return nb;
}
