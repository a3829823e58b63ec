// Transport-independent client creation, and what every client shares: the
// handle's common part, the creation-error record, the call header.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "lib/ks/proc/date.h"
#include "lib/ks/proc/rt.h"
#include "lib/rpc/ks_clnt_int.h"

namespace {

// Builds RPC client handles and holds the state behind them. Creation runs downward:
// ks_clnt_create walks the transports of a nettype, ks_clnt_tp_create looks up the server's
// address on one of them, and ks_clnt_tli_create opens or inspects the socket and hands it to the
// stream or datagram transport. Failures come back as null with the reason in this per-thread
// record, so a caller must read it on the same thread before another creation overwrites it. The
// transports use the shared helpers for deadlines, the pre-encoded call header, common control
// requests and the handle's setup and release.
thread_local ks_rpc_createerr_t createerr;

// Stands for an absent netid or device name. It is recognised by its address, not its contents,
// and must never reach free, hence the pointer comparisons before each release.
char empty_text[] = "";

} // namespace

// --- shared pieces ----------------------------------------------------------------------

ks_rpc_createerr_t *ks_rpc_get_createerr(void) { return &createerr; }

void __ks_createerr_set(int stat, int err)
{
    createerr.cf_stat = stat;
    createerr.cf_errno = err;
    // Clears the details of an earlier failure first; the status and errno stored below would be
    // lost if this came after them.
    memset(&createerr.cf_error, 0, sizeof createerr.cf_error);
    createerr.cf_error.re_status = (enum clnt_stat)stat;
    createerr.cf_error.re_errno = err;
}

// Turns the failure of a call made during creation into a creation error, keeping the call's whole
// error record.
void __ks_createerr_set_call(int stat, const ks_rpc_err_t *call_err)
{
    createerr.cf_stat = stat;
    createerr.cf_error = *call_err;
    // Only these three statuses carry an errno. A version mismatch, for example, carries version
    // numbers instead, so cf_errno becomes 0.
    const bool has_errno = call_err->re_status == RPC_CANTSEND || call_err->re_status == RPC_CANTRECV ||
                           call_err->re_status == RPC_SYSTEMERROR;
    createerr.cf_errno = has_errno ? call_err->re_errno : 0;
}

struct __auth *__ks_clnt_authnone(void)
{
    // Created once, on first use, and shared by every handle set up here, which is why
    // __ks_clnt_free leaves cl_auth alone.
    static AUTH *const none = authnone_create(); // libtirpc shares one handle as well
    return none;
}

// Both fields may be -1, which __ks_timeval_ms turns into "no limit", and tv_usec may be exactly
// 1000000.
bool __ks_time_not_ok(const struct timeval *t)
{
    return t->tv_sec < -1 || t->tv_sec > 100000000 || t->tv_usec < -1 || t->tv_usec > 1000000;
}

// Milliseconds of a time-out, or -1 when either field is negative. Fractions are cut off, so {1,
// 500999} gives 1500, and results too large for an int are capped at its maximum.
int __ks_timeval_ms(const struct timeval *t)
{
    if (t->tv_sec < 0 || t->tv_usec < 0) return -1;
    const int64_t ms = (int64_t)t->tv_sec * 1000 + t->tv_usec / 1000;
    return ms > 0x7fffffff ? 0x7fffffff : (int)ms;
}

// The clock that deadlines for __ks_clnt_poll_until must be computed from; a deadline taken from
// the time of day would not compare with it.
int64_t __ks_clnt_now_us(void) { return date_tv_to_us(rt_mono_now()); }

// Waits on one descriptor until it is ready or deadline_us passes; a negative deadline waits for
// ever. Returns what poll returns: 0 at the deadline, and -1 with errno set on failure, EINTR
// included, which callers must handle themselves.
int __ks_clnt_poll_until(struct pollfd *pfd, int64_t deadline_us)
{
    // How often a wait on a driven clock looks at it again.
    constexpr int DRIVEN_SLICE_MS = 5;
    const bool driven = rt_get_clock() != &date_system_clock;
    for (;;) {
        int ms = -1;
        if (deadline_us >= 0) {
            const int64_t left = deadline_us - __ks_clnt_now_us();
            // Rounds up so that the wait cannot end before the deadline: 1500 us left gives 2 ms.
            // A deadline already past gives 0, which still checks the descriptor once.
            ms = left <= 0 ? 0 : left >= 0x7fffffffLL * 1000 ? 0x7fffffff : (int)((left + 999) / 1000);
        }
        // On the system clock one poll covers the whole wait. A driven clock need not advance with
        // poll's real time, so that case goes on in short slices and recomputes what is left after
        // each.
        if (!driven || ms == 0) return poll(pfd, 1, ms);
        const int n = poll(pfd, 1, DRIVEN_SLICE_MS);
        if (n != 0) return n;
    }
}

void __ks_set_cloexec(int fd)
{
    // Reads the flags first so that the others are kept. Failure is ignored: the descriptor still
    // works, it just stays open across exec.
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) (void)fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Fills the common part of a handle. The names start as the shared empty text, so the handle can
// be freed even if no netid is ever set.
void __ks_clnt_init(CLIENT *cl, const ks_clnt_ops_t *ops, void *priv)
{
    cl->cl_auth = __ks_clnt_authnone();
    cl->cl_ops = ops;
    cl->cl_private = priv;
    cl->cl_netid = empty_text;
    cl->cl_tp = empty_text;
    vlthread_mutex_init_noraise(&cl->cl_lock);
}

// Copies the netid and device name into the handle. Both copies are made before the handle is
// touched, so on false it still has its old names. A null nconf succeeds and changes nothing.
bool __ks_clnt_set_netid(CLIENT *cl, const struct netconfig *nconf)
{
    if (nconf == nullptr) return true;
    char *netid = nconf->nc_netid != nullptr && nconf->nc_netid[0] != '\0' ? strdup(nconf->nc_netid) : empty_text;
    char *tp = nconf->nc_device != nullptr && nconf->nc_device[0] != '\0' ? strdup(nconf->nc_device) : empty_text;
    if (netid == nullptr || tp == nullptr) {
        if (netid != empty_text) free(netid);
        if (tp != empty_text) free(tp);
        return false;
    }
    if (cl->cl_netid != empty_text) free(cl->cl_netid);
    if (cl->cl_tp != empty_text) free(cl->cl_tp);
    cl->cl_netid = netid;
    cl->cl_tp = tp;
    return true;
}

// Releases the common part only. The transport must have freed cl_private already, and the lock
// must not be held, since it is destroyed here.
void __ks_clnt_free(CLIENT *cl)
{
    if (cl->cl_netid != empty_text) free(cl->cl_netid);
    if (cl->cl_tp != empty_text) free(cl->cl_tp);
    vlthread_mutex_destroy(&cl->cl_lock);
    free(cl);
}

// Writes the part of a call message that stays the same between calls, apart from the xid, and
// returns its length. That is five words of 4 bytes, so buf needs room for 20.
unsigned __ks_clnt_encode_callhdr(char *buf, uint32_t xid, uint32_t prog, uint32_t vers)
{
    // The positions matter elsewhere: the control requests address prog as word 3 and vers as word
    // 4, and the stream client steps the xid in word 0.
    const uint32_t words[5] = {htonl(xid), htonl(CALL), htonl(RPC_MSG_VERSION), htonl(prog), htonl(vers)};
    memcpy(buf, words, sizeof words);
    return sizeof words;
}

// Handles the requests common to the transports. When handled comes back false, the transport
// tries its own requests; a missing argument counts as handled and fails.
bool_t __ks_clnt_control_common(unsigned request, void *info, int fd, bool *closeit, char *callhdr, bool *handled)
{
    *handled = true;
    // These two take no argument and so must be dealt with before the null check.
    switch (request) {
    case KS_CLSET_FD_CLOSE:
        *closeit = true;
        return TRUE;
    case KS_CLSET_FD_NCLOSE:
        *closeit = false;
        return TRUE;
    default:
        break;
    }
    if (info == nullptr) return FALSE; // every other request needs its argument
    auto *word = static_cast<uint32_t *>(info);
    switch (request) {
    case KS_CLGET_FD:
        *static_cast<int *>(info) = fd;
        return TRUE;
    case KS_CLGET_VERS:
        *word = __ks_callhdr_word(callhdr, 4);
        return TRUE;
    case KS_CLSET_VERS:
        // Changes the stored header, so later calls on the handle use the new version;
        // ks_clnt_create_vers relies on this.
        __ks_callhdr_set_word(callhdr, 4, *word);
        return TRUE;
    case KS_CLGET_PROG:
        *word = __ks_callhdr_word(callhdr, 3);
        return TRUE;
    case KS_CLSET_PROG:
        __ks_callhdr_set_word(callhdr, 3, *word);
        return TRUE;
    default:
        *handled = false;
        return FALSE;
    }
}

// Runs the result's own XDR routine in free mode, under the handle's lock. No stream is attached,
// as freeing moves no data.
bool_t __ks_clnt_freeres(CLIENT *cl, xdrproc_t xres, void *res)
{
    return __ks_clnt_locked(cl, [&] {
        XDR x;
        x.x_op = XDR_FREE;
        return xres(&x, res);
    });
}

void ks_netbuf_free(struct netbuf *nb)
{
    if (nb == nullptr) return;
    free(nb->buf);
    free(nb);
}

// --- creators ------------------------------------------------------------------------

CLIENT *ks_clnt_tli_create(int fd, const struct netconfig *nconf, const struct netbuf *svcaddr, uint32_t prog,
                           uint32_t vers, unsigned sendsz, unsigned recvsz)
{
    // Records whether the socket was opened here. Only then may it be closed on failure or given
    // to the handle; a caller's descriptor stays the caller's.
    bool madefd = false;
    __ks_rpc_sockinfo si;
    unsigned long servtype;
    if (fd == -1) {
        if (nconf == nullptr) {
            __ks_createerr_set(RPC_UNKNOWNPROTO, 0);
            return nullptr;
        }
        if (!__ks_rpc_nconf2sockinfo(nconf, &si) || (fd = __ks_rpc_nconf2fd(nconf)) < 0) {
            __ks_createerr_set(RPC_SYSTEMERROR, errno);
            return nullptr;
        }
        madefd = true;
        __ks_set_cloexec(fd);
        servtype = nconf->nc_semantics;
        (void)ks_clnt_bind_socket(fd);
    } else {
        if (!__ks_rpc_fd2sockinfo(fd, &si)) {
            __ks_createerr_set(RPC_SYSTEMERROR, errno);
            return nullptr;
        }
        // For a caller's socket the kind of service comes from the socket itself, not from nconf,
        // which may be null here.
        const int seman = __ks_rpc_socktype2seman(si.si_socktype);
        if (seman == -1) {
            __ks_createerr_set(RPC_UNKNOWNPROTO, 0);
            return nullptr;
        }
        servtype = (unsigned long)seman;
    }
    // Common failure exit. A negative stat leaves the error record as the transport wrote it.
    auto fail = [&](int stat, int err) -> CLIENT * {
        if (stat >= 0) __ks_createerr_set(stat, err);
        if (madefd) close(fd);
        return nullptr;
    };
    if (svcaddr == nullptr || svcaddr->buf == nullptr) return fail(RPC_UNKNOWNADDR, 0);
    if (static_cast<const struct sockaddr *>(svcaddr->buf)->sa_family != si.si_af) return fail(RPC_UNKNOWNHOST, 0);

    CLIENT *cl;
    switch (servtype) {
    case NC_TPI_COTS:
    case NC_TPI_COTS_ORD:
        cl = ks_clnt_vc_create(fd, svcaddr, prog, vers, sendsz, recvsz);
        // Four characters are compared, so "inet6" matches too. The result of setting the option
        // is ignored because the client works without it.
        if (cl != nullptr && (nconf == nullptr || strncmp(nconf->nc_protofmly, "inet", 4) == 0)) {
            const int on = 1;
            (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        }
        break;
    case NC_TPI_CLTS:
        cl = ks_clnt_dg_create(fd, svcaddr, prog, vers, sendsz, recvsz);
        break;
    default:
        return fail(RPC_SYSTEMERROR, 0);
    }
    if (cl == nullptr) return fail(-1, 0); // the transport left its reason
    if (!__ks_clnt_set_netid(cl, nconf)) {
        ks_clnt_destroy(cl);
        return fail(RPC_SYSTEMERROR, ENOMEM);
    }
    // Ownership passes to the handle only after everything has succeeded. Until then fail closes
    // the socket, and doing this earlier could close it twice.
    if (madefd) ks_clnt_control(cl, KS_CLSET_FD_CLOSE, nullptr);
    return cl;
}

CLIENT *ks_clnt_tp_create(const char *host, uint32_t prog, uint32_t vers, const struct netconfig *nconf)
{
    if (nconf == nullptr) {
        __ks_createerr_set(RPC_UNKNOWNPROTO, 0);
        return nullptr;
    }
    struct netbuf *svcaddr = __ks_rpcb_findaddr(prog, vers, nconf, host);
    if (svcaddr == nullptr) return nullptr;
    // Sizes of 0 leave the choice to the transport; the stream client then takes its default
    // receive size.
    CLIENT *cl = ks_clnt_tli_create(-1, nconf, svcaddr, prog, vers, 0, 0);
    ks_netbuf_free(svcaddr);
    return cl;
}

// Tries each transport of nettype in turn and returns the first client that can be created.
CLIENT *ks_clnt_create(const char *host, uint32_t prog, uint32_t vers, const char *nettype)
{
    void *handle = __ks_rpc_setconf(nettype);
    if (handle == nullptr) {
        __ks_createerr_set(RPC_UNKNOWNPROTO, 0);
        return nullptr;
    }
    CLIENT *cl = nullptr;
    ks_rpc_createerr_t saved{}, saved_name{};
    bool have_saved = false;
    struct netconfig *nconf;
    while (cl == nullptr && (nconf = __ks_rpc_getconf(handle)) != nullptr) {
        cl = ks_clnt_tp_create(host, prog, vers, nconf);
        if (cl != nullptr) break;
        // An entry that cannot name the host (another address family, a
        // loopback transport) must not hide what another entry found out.
        const bool name_failure = createerr.cf_stat == RPC_N2AXLATEFAILURE || createerr.cf_stat == RPC_UNKNOWNHOST;
        if (!name_failure) {
            // A later failure of this kind replaces an earlier one. If one entry times out and the
            // next cannot translate the name, the time-out is reported.
            saved = createerr;
            have_saved = true;
        } else {
            saved_name = createerr;
        }
    }
    __ks_rpc_endconf(handle);
    // Name failures are reported only when nothing better was seen. A saved_name still at
    // RPC_SUCCESS means no entry was tried at all.
    if (cl == nullptr) {
        if (have_saved)
            createerr = saved;
        else if (saved_name.cf_stat != RPC_SUCCESS)
            createerr = saved_name;
        else
            __ks_createerr_set(RPC_UNKNOWNPROTO, 0);
    }
    return cl;
}

// Creates a client and proves its version with a call of procedure 0, trying vers_high first and
// at most one other version. vers_out is written only on success.
CLIENT *ks_clnt_create_vers(const char *host, uint32_t prog, uint32_t *vers_out, uint32_t vers_low,
                            uint32_t vers_high, const char *nettype)
{
    CLIENT *cl = ks_clnt_create(host, prog, vers_high, nettype);
    if (cl == nullptr) return nullptr;
    const struct timeval to = {10, 0};
    enum clnt_stat st = ks_clnt_call(cl, 0, (xdrproc_t)(void (*)(void))xdr_void, nullptr,
                                     (xdrproc_t)(void (*)(void))xdr_void, nullptr, to);
    if (st == RPC_SUCCESS) {
        *vers_out = vers_high;
        return cl;
    }
    ks_rpc_err_t err;
    ks_clnt_geterr(cl, &err);
    if (st == RPC_PROGVERSMISMATCH) {
        // The highest version the server offers, when it lies in our range.
        const uint32_t v = err.re_vers.high;
        // With our range 2 to 4 and a server offering 1 to 3, v is 3 and is tried next. A server
        // offering only 1 is below the range, so the mismatch stands.
        if (v >= vers_low && v <= vers_high && v >= err.re_vers.low) {
            uint32_t vv = v;
            ks_clnt_control(cl, KS_CLSET_VERS, &vv);
            st = ks_clnt_call(cl, 0, (xdrproc_t)(void (*)(void))xdr_void, nullptr,
                              (xdrproc_t)(void (*)(void))xdr_void, nullptr, to);
            if (st == RPC_SUCCESS) {
                *vers_out = v;
                return cl;
            }
            ks_clnt_geterr(cl, &err);
        }
    }
    // The error was copied out of the handle, so it outlives the destroy below.
    __ks_createerr_set_call(st, &err);
    ks_clnt_destroy(cl);
    return nullptr;
}

// Calls procedure 0 with a 25-second limit. Null means the call failed; the client is not
// destroyed and still belongs to the caller.
CLIENT *ks_rpc_nullproc(CLIENT *client)
{
    const struct timeval to = {25, 0};
    if (ks_clnt_call(client, 0, (xdrproc_t)(void (*)(void))xdr_void, nullptr, (xdrproc_t)(void (*)(void))xdr_void,
                     nullptr, to) != RPC_SUCCESS)
        return nullptr;
    return client;
}
