// The caller identity of an RPC request as whole credentials, and the
// client identity handle over requests and the product's own records.
//
// AUTH_UNIX credentials are written by the client and prove nothing by
// themselves. A caller claiming uid 0 is root only when the request came from
// an address of this host (loopback or one of its interface addresses) and
// from a reserved source port, which only root can bind there: the rule NFS
// servers use. Any other uid 0 claim is nobody. On this host every user may
// send from any address, so a claim of another uid is believed only when it
// names the user owning the caller's socket, as the kernel tells the
// runtime, or comes from root's socket on a reserved port (the root mount
// and root's tools, which speak for their users); when the kernel cannot
// tell, only root's reserved ports are believed. A caller at any other
// host's address is believed (as any user but root) only when that address
// is one VLM_TRUSTED_HOSTS names, as an NFS export names its clients; from
// anywhere else it is nobody, whatever it claims. The machine name plays no
// part in these decisions.
#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <vector>

#include "lib/ks/cred/credutl.h"
#include "lib/ks/cred/sysutl.h"
#include "lib/ks/msg/imsg.h"
#include "lib/rpc/credutl_rpc.h"
#include "lib/rpc/ks_rpc_svc.h"
#include "lib/ks/file/fileutl.h"
#include "lib/ks/mem/stg.h"
#include "lib/ks/mem/strutl.h"

namespace {

const char *const UNKNOWN = "<unknown>";
constexpr size_t PART_SIZE = 256; // 255 characters of domain or host and the terminator

void set_nobody(credutl_whole_credentials_t *out)
{
    out->user = CREDUTL_SID_NOBODY;
    out->group = CREDUTL_SID_NOBODY;
    out->count = 0;
    out->groups = nullptr;
}

void empty(int size, char *buf)
{
    if (size > 0 && buf != nullptr) buf[0] = '\0';
}

void copy_out(const char *text, int size, char *buf)
{
    if (size > 0 && buf != nullptr) strutl_cpy_buf(buf, text, (size_t)size);
}

void unknown_if_empty(int size, char *buf)
{
    if (size > 0 && buf != nullptr && buf[0] == '\0') strutl_cpy_buf(buf, UNKNOWN, (size_t)size);
}

bool is_loopback_v4(const uint8_t *a) { return a[0] == 127; }

// Said once: the kernel could not tell who holds a local caller's socket.
std::atomic<bool> owner_unknown_said{false};

// VLM_TRUSTED_HOSTS as read once: its addresses, or why it was refused
// (then no other host is trusted).
struct trusted_hosts_t {
    std::vector<struct in_addr> addrs;
    const char *why = nullptr;
};

const trusted_hosts_t &trusted_hosts()
{
    static const trusted_hosts_t hosts = [] {
        trusted_hosts_t t;
        const char *text = getenv(CREDUTL_TRUSTED_HOSTS_EV);
        if (text != nullptr && *text != '\0' && sysutl_parse_ipv4_list(text, 0, SIZE_MAX, &t.addrs, &t.why) != 0)
            t.addrs.clear();
        return t;
    }();
    return hosts;
}

// The IPv4 address of a caller (an IPv4-mapped IPv6 one too), or null.
const uint8_t *ipv4_of(const struct sockaddr *addr)
{
    if (addr == nullptr) return nullptr;
    if (addr->sa_family == AF_INET)
        return reinterpret_cast<const uint8_t *>(&reinterpret_cast<const struct sockaddr_in *>(addr)->sin_addr);
    if (addr->sa_family == AF_INET6) {
        const auto *s6 = reinterpret_cast<const struct sockaddr_in6 *>(addr);
        if (IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr)) return s6->sin6_addr.s6_addr + 12;
    }
    return nullptr;
}

} // namespace

int credutl_addr_is_local(const struct sockaddr *addr)
{
    if (addr == nullptr) return 0;
    const uint8_t *v4 = nullptr, *v6 = nullptr;
    if (addr->sa_family == AF_INET) {
        v4 = reinterpret_cast<const uint8_t *>(&reinterpret_cast<const struct sockaddr_in *>(addr)->sin_addr);
    } else if (addr->sa_family == AF_INET6) {
        const auto *s6 = reinterpret_cast<const struct sockaddr_in6 *>(addr);
        if (IN6_IS_ADDR_LOOPBACK(&s6->sin6_addr)) return 1;
        if (IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr))
            v4 = s6->sin6_addr.s6_addr + 12;
        else
            v6 = s6->sin6_addr.s6_addr;
    } else {
        return 0;
    }
    if (v4 != nullptr && is_loopback_v4(v4)) return 1;
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return 0;
    int local = 0;
    for (struct ifaddrs *i = list; i != nullptr && !local; i = i->ifa_next) {
        if (i->ifa_addr == nullptr) continue;
        if (v4 != nullptr && i->ifa_addr->sa_family == AF_INET)
            local = memcmp(&reinterpret_cast<struct sockaddr_in *>(i->ifa_addr)->sin_addr, v4, 4) == 0;
        else if (v6 != nullptr && i->ifa_addr->sa_family == AF_INET6)
            local = memcmp(reinterpret_cast<struct sockaddr_in6 *>(i->ifa_addr)->sin6_addr.s6_addr, v6, 16) == 0;
    }
    freeifaddrs(list);
    return local;
}

int credutl_trusted_hosts_check(void)
{
    const trusted_hosts_t &t = trusted_hosts();
    if (t.why == nullptr) return 0;
    imsg_print(IMSG_ERROR, "%s=\"%s\": %s (a comma-separated list of IPv4 addresses)\n", -1, CREDUTL_TRUSTED_HOSTS_EV,
               getenv(CREDUTL_TRUSTED_HOSTS_EV), t.why);
    return 1;
}

namespace {

// Whether VLM_TRUSTED_HOSTS names addr.
bool trusted_host(const struct sockaddr *addr)
{
    const uint8_t *v4 = ipv4_of(addr);
    if (v4 == nullptr) return false;
    for (const struct in_addr &a : trusted_hosts().addrs)
        if (memcmp(&a, v4, 4) == 0) return true;
    return false;
}

} // namespace

int credutl_caller_is_believed(const struct sockaddr *addr)
{
    return credutl_addr_is_local(addr) || trusted_host(addr) ? 1 : 0;
}

int credutl_caller_may_be_root(const struct sockaddr *addr)
{
    if (!credutl_addr_is_local(addr)) return 0;
    unsigned port = 0;
    if (addr->sa_family == AF_INET)
        port = ntohs(reinterpret_cast<const struct sockaddr_in *>(addr)->sin_port);
    else if (addr->sa_family == AF_INET6)
        port = ntohs(reinterpret_cast<const struct sockaddr_in6 *>(addr)->sin6_port);
    return port > 0 && port < 1024 ? 1 : 0;
}

namespace {

// Whether a claim of uid from caller is believed. On this host: root's
// socket on a reserved port speaks for anyone, any other socket only for
// its owner (and uid 0 needs a reserved port besides), the owner asked of
// req's transport; where it is not known, root's reserved ports alone.
bool claim_believed(const ks_svc_req_t *req, const struct sockaddr *caller, uid_t uid)
{
    if (!credutl_addr_is_local(caller)) return uid != 0 && trusted_host(caller);
    const bool reserved = credutl_caller_may_be_root(caller) != 0;
    uid_t owner = 0;
    const int err = req->rq_xprt != nullptr ? ks_svc_caller_owner(req->rq_xprt, &owner) : ENOENT;
    if (err == 0) return (reserved && owner == 0) || (uid != 0 && uid == owner);
    if (err != ENOENT && !owner_unknown_said.exchange(true))
        imsg_print(IMSG_WARNING,
                   "cannot learn which local user holds a caller's socket (%s): claims from this host are "
                   "believed only from root's reserved ports\n",
                   -1, strerror(err));
    return reserved;
}

} // namespace

int credutl_unix_interpret_ids(const ks_authunix_parms_t *aup, credutl_whole_credentials_t *out)
{
    const int uid = (int)aup->aup_uid;
    if (uid != -2) {
        int done = 0;
        if (credutl_interpret_client_uid(uid, out, &done) != 0) return 1;
        if (done) return 0;
    }
    const int n = aup->aup_gids != nullptr ? (int)aup->aup_len : 0;
    out->user = credutl_uid_to_sid(uid);
    out->group = credutl_gid_to_sid((int)aup->aup_gid);
    out->groups = static_cast<credutl_sid_t *>(stg_malloc((int)((n > 0 ? n : 1) * sizeof(credutl_sid_t))));
    out->count = out->groups != nullptr ? n : 0;
    for (int i = 0; i < out->count; i++) out->groups[i] = credutl_gid_to_sid((int)aup->aup_gids[i]);
    return 0;
}

int credutl_crack_whole_rpc_auth_from(const ks_svc_req_t *req, const struct sockaddr *caller,
                                      credutl_whole_credentials_t *out, int domain_size, char *domain,
                                      int host_size, char *host)
{
    empty(domain_size, domain);
    empty(host_size, host);
    int result = 1;
    if (req->rq_cred.oa_flavor == KS_AUTH_NONE) {
        result = 2;
    } else if (req->rq_cred.oa_flavor == KS_AUTH_UNIX && req->rq_clntcred != nullptr) {
        const auto *aup = static_cast<const ks_authunix_parms_t *>(req->rq_clntcred);
        char d[PART_SIZE], h[PART_SIZE];
        credutl_crack_authunix_machname(aup->aup_machname, d, sizeof d, h, sizeof h);
        if (claim_believed(req, caller, aup->aup_uid)) {
            result = credutl_unix_interpret_ids(aup, out);
            if (result == 0) {
                copy_out(d, domain_size, domain);
                copy_out(h, host_size, host);
                return 0;
            }
        } else {
            // Root from another host or an unreserved port, a local user
            // claiming another, anyone from a host not trusted: nobody, but
            // the names it gave are kept.
            copy_out(d, domain_size, domain);
            copy_out(h, host_size, host);
            result = 0;
        }
    }
    set_nobody(out);
    return result;
}

int credutl_crack_whole_rpc_auth(const ks_svc_req_t *req, credutl_whole_credentials_t *out, int domain_size,
                                 char *domain, int host_size, char *host)
{
    // Without a transport a caller is taken as remote.
    const struct sockaddr *caller = req->rq_xprt != nullptr ? ks_svc_caller_addr(req->rq_xprt) : nullptr;
    return credutl_crack_whole_rpc_auth_from(req, caller, out, domain_size, domain, host_size, host);
}

int credutl_crack_rpc_auth(const ks_svc_req_t *req, credutl_sid_credentials_t *out, int domain_size, char *domain,
                           int host_size, char *host)
{
    credutl_whole_credentials_t w;
    int rc = credutl_crack_whole_rpc_auth(req, &w, domain_size, domain, host_size, host);
    if (rc == 0) credutl_init_sid_credentials(&w.user, &w.group, w.count, w.groups, out);
    credutl_free_whole_credentials(&w);
    return rc;
}

namespace {

void nobody_sid_credentials(credutl_sid_credentials_t *out)
{
    credutl_init_sid_credentials(&CREDUTL_SID_NOBODY, &CREDUTL_SID_NOBODY, 0, nullptr, out);
}

int family_of(const credutl_client_t *client)
{
    if (client == nullptr) return CREDUTL_AUTH_FAMILY_NONE;
    if (client->auth_family == CREDUTL_AUTH_FAMILY_VELLUM || client->auth_family == CREDUTL_AUTH_FAMILY_ONC)
        return client->data != nullptr ? client->auth_family : CREDUTL_AUTH_FAMILY_NONE;
    return CREDUTL_AUTH_FAMILY_NONE;
}

} // namespace

int credutl_crack_client(const credutl_client_t *client, int *sid_form, int *name_form,
                         credutl_sid_credentials_t *sid_creds, credutl_string_credentials_t *string_creds,
                         int domain_size, char *domain, int host_size, char *host)
{
    *sid_form = 0;
    *name_form = 0;
    switch (family_of(client)) {
    case CREDUTL_AUTH_FAMILY_ONC: {
        credutl_whole_credentials_t w;
        const auto *req = static_cast<const ks_svc_req_t *>(client->data);
        if (credutl_crack_whole_rpc_auth(req, &w, domain_size, domain, host_size, host) == 0) {
            credutl_init_sid_credentials(&w.user, &w.group, w.count, w.groups, sid_creds);
            credutl_free_whole_credentials(&w);
            unknown_if_empty(domain_size, domain);
            unknown_if_empty(host_size, host);
        } else {
            nobody_sid_credentials(sid_creds);
            copy_out(UNKNOWN, domain_size, domain);
            copy_out(UNKNOWN, host_size, host);
        }
        *sid_form = 1;
        return 0;
    }
    case CREDUTL_AUTH_FAMILY_VELLUM: {
        const auto *rec = static_cast<const credutl_vellum_auth_t *>(client->data);
        copy_out(rec->domain, domain_size, domain);
        copy_out(rec->host, host_size, host);
        if (rec->kind == 1) {
            credutl_copy_string_credentials(&rec->creds, string_creds);
        } else {
            credutl_sid_credentials_t nobody;
            nobody_sid_credentials(&nobody);
            int rc = credutl_sid_credentials_to_string_credentials(&nobody, string_creds);
            if (rc != 0) return rc;
        }
        *name_form = 1;
        return 0;
    }
    default:
        nobody_sid_credentials(sid_creds);
        copy_out(UNKNOWN, domain_size, domain);
        copy_out(UNKNOWN, host_size, host);
        *sid_form = 1;
        return 0;
    }
}

int credutl_client_is_privileged(const credutl_client_t *client, int *privileged)
{
    *privileged = 0;
    switch (family_of(client)) {
    case CREDUTL_AUTH_FAMILY_VELLUM: {
        const auto *rec = static_cast<const credutl_vellum_auth_t *>(client->data);
        const char *user = (rec->kind == 1 && rec->creds.user != nullptr) ? rec->creds.user : "nobody";
        char d[PART_SIZE], n[PART_SIZE];
        credutl_crack_fq_name(user, d, sizeof d, n, sizeof n);
        *privileged = fileutl_is_localhost(rec->host) && strutl_stricoll(d, credutl_get_domain()) == 0 &&
                      strcmp(n, "root") == 0;
        return 0;
    }
    case CREDUTL_AUTH_FAMILY_ONC: {
        // uid 0 survives the crack only for a local caller on a reserved port.
        const auto *req = static_cast<const ks_svc_req_t *>(client->data);
        const struct sockaddr *caller = req->rq_xprt != nullptr ? ks_svc_caller_addr(req->rq_xprt) : nullptr;
        credutl_whole_credentials_t w;
        if (credutl_crack_whole_rpc_auth_from(req, caller, &w, 0, nullptr, 0, nullptr) != 0) set_nobody(&w);
        *privileged = credutl_caller_may_be_root(caller) && credutl_sid_to_uid(&w.user) == 0;
        credutl_free_whole_credentials(&w);
        return 0;
    }
    default:
        return 0;
    }
}
