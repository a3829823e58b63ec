// Server core: the transport table and the exported read set, registered
// programs, authentication, dispatch and replies.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "lib/ks/cred/sysutl.h"
#include "lib/ks/proc/rt.h"
#include "lib/rpc/ks_rpc_int.h"

// Serves incoming RPC calls from a table of transports indexed by descriptor, a list of programs
// and a list of added credential flavours. A ready descriptor goes through the table to
// ks_svc_getreq_common, which processes it on this thread or hands it to a worker. Processing
// receives a message, authenticates it, finds the program and calls its dispatch routine, which
// answers through the reply functions. ks_svc_fd_lock guards the table and the descriptor sets,
// ks_svc_lock the programs and ks_authsvc_lock the flavours; this code releases them before it
// calls a handler or dispatch routine.
ks_fdset_t ks_svc_fdset;
ks_fdset_t ks_svc_wrfdset;
// Indexed by descriptor and allocated by the first registration. It is null until then, so readers
// test it first.
ks_svcxprt_t **__ks_svc_xports = nullptr;
// The highest descriptor with a transport, or -1 when there is none; ks_svc_getreqset uses it to
// end its walk early.
int ks_svc_maxfd = -1;

namespace {

// Credentials are copied between the two types byte by byte in ks_svc_handle_message, so a
// difference in layout has to stop the build.
static_assert(sizeof(ks_opaque_auth_t) == sizeof(struct opaque_auth) &&
                  offsetof(ks_opaque_auth_t, oa_base) == offsetof(struct opaque_auth, oa_base) &&
                  offsetof(ks_opaque_auth_t, oa_length) == offsetof(struct opaque_auth, oa_length),
              "the runtime's opaque authentication is libtirpc's");

// A registered program and version.
struct ks_svc_callout {
    ks_svc_callout *sc_next;
    uint32_t sc_prog;
    uint32_t sc_vers;
    // Also serves as the identity check when the same program and version are registered again.
    ks_svc_dispatch_t sc_dispatch;
};
ks_svc_callout *ks_svc_head = nullptr; // newest first; ks_svc_lock

// An added credential flavour.
struct ks_authsvc {
    int flavor;
    ks_svc_auth_t handler;
    ks_authsvc *next;
};
// Entries are added at the front and not removed again.
ks_authsvc *ks_Auths = nullptr; // ks_authsvc_lock

// The entry of prog/vers and the one before it (null when first); null when absent.
ks_svc_callout *svc_find(uint32_t prog, uint32_t vers, ks_svc_callout **prev)
{
    // The caller must hold ks_svc_lock, for writing if it means to change the list. prev lets
    // ks_svc_unregister unlink the entry without a second walk.
    ks_svc_callout *p = nullptr;
    for (ks_svc_callout *s = ks_svc_head; s != nullptr; p = s, s = s->sc_next)
        if (s->sc_prog == prog && s->sc_vers == vers) {
            *prev = p;
            return s;
        }
    *prev = nullptr;
    return nullptr;
}

// AUTH_OK lets the call go on; any other value becomes the reason in the denial. The built-in
// flavours are settled before the list is searched, so an added handler cannot replace them.
enum auth_stat authenticate(ks_svc_req_t *req, struct rpc_msg *msg)
{
    switch (msg->rm_call.cb_cred.oa_flavor) {
    case AUTH_NONE:
        return AUTH_OK;
    case AUTH_UNIX:
        return _ks_svcauth_unix(req, msg);
    case AUTH_SHORT:
        return AUTH_REJECTEDCRED; // no short-hand verifiers are ever handed out
    default:
        break;
    }
    ks_svc_auth_t handler = nullptr;
    {
        // The handler is copied out and called after the lock is released, so a slow handler does
        // not hold up other threads and may register a flavour itself.
        vlthread_locked held(&ks_authsvc_lock);
        for (ks_authsvc *a = ks_Auths; a != nullptr; a = a->next)
            if (a->flavor == msg->rm_call.cb_cred.oa_flavor) {
                handler = a->handler;
                break;
            }
    }
    return handler != nullptr ? handler(req, msg) : AUTH_REJECTEDCRED;
}

// Encodes nothing: the results of a streamed reply started without any.
bool_t void_results(XDR *, ...) { return TRUE; }

void accepted(struct rpc_msg *rply, ks_svcxprt_t *xprt, enum accept_stat stat)
{
    // Zeroing leaves the result fields null, which is all that replies without results need. The
    // verifier comes from the transport, where authentication left it.
    memset(rply, 0, sizeof *rply);
    rply->rm_direction = REPLY;
    rply->rm_reply.rp_stat = MSG_ACCEPTED;
    rply->acpted_rply.ar_verf = xprt->xp_verf;
    rply->acpted_rply.ar_stat = stat;
}

// For errors that carry nothing beyond the status. The message can live on the stack because it is
// needed only during xp_reply.
bool_t accepted_error(ks_svcxprt_t *xprt, enum accept_stat stat)
{
    struct rpc_msg rply;
    accepted(&rply, xprt, stat);
    return xprt->xp_ops->xp_reply(xprt, &rply);
}

} // namespace

// --- transports -------------------------------------------------------------------

int ks_xprt_register(ks_svcxprt_t *xprt)
{
    const int fd = xprt->xp_fd;
    vlthread_rwlock_wrlock(&ks_svc_fd_lock);
    // Checked under the write lock, so two first registrations cannot both allocate the table.
    if (__ks_svc_xports == nullptr) {
        __ks_svc_xports = static_cast<ks_svcxprt_t **>(calloc(KS_FD_SETSIZE, sizeof(ks_svcxprt_t *)));
        if (__ks_svc_xports == nullptr) {
            vlthread_rwlock_unlock(&ks_svc_fd_lock);
            return FALSE;
        }
    }
    // A descriptor outside the table is refused, as it would index beyond the slots.
    if (fd < 0 || fd > KS_SVC_MAX_FD) {
        vlthread_rwlock_unlock(&ks_svc_fd_lock);
        return FALSE;
    }
    // The slot and the bit in the read set change under one hold of the lock, so a reader holding
    // it finds them in step.
    __ks_svc_xports[fd] = xprt;
    if (fd > ks_svc_maxfd) ks_svc_maxfd = fd;
    ks_fdset_set(fd, &ks_svc_fdset);
    rt_fd_renew(fd); // the number may have been another transport's since the loop's last wait
    __ks_svc_wake_main();
    vlthread_rwlock_unlock(&ks_svc_fd_lock);
    (void)sysutl_set_cloexec_file(fd, 1);
    return TRUE;
}

// The caller must hold ks_svc_fd_lock for writing. ks_xprt_unregister is the form that takes the
// lock itself.
void __ks_xprt_unregister_unlocked(ks_svcxprt_t *xprt)
{
    const int fd = xprt->xp_fd;
    // The slot is cleared only if it still holds this transport, because the descriptor number may
    // have passed to another one.
    if (__ks_svc_xports != nullptr && fd >= 0 && fd <= KS_SVC_MAX_FD && __ks_svc_xports[fd] == xprt) {
        __ks_svc_xports[fd] = nullptr;
        ks_fdset_clr(fd, &ks_svc_fdset);
        ks_fdset_clr(fd, &ks_svc_wrfdset);
        // Moves the maximum down to the next occupied slot. With transports at 3, 5 and 9,
        // removing 9 leaves 5; removing the last one leaves -1.
        if (fd == ks_svc_maxfd) {
            while (ks_svc_maxfd >= 0 && __ks_svc_xports[ks_svc_maxfd] == nullptr) ks_svc_maxfd--;
        }
    }
    // Runs even when the table did not hold this transport.
    __ks_svc_detach_worker(xprt);
}

void ks_xprt_unregister(ks_svcxprt_t *xprt)
{
    vlthread_rwlock_wrlock(&ks_svc_fd_lock);
    __ks_xprt_unregister_unlocked(xprt);
    vlthread_rwlock_unlock(&ks_svc_fd_lock);
}

// Compares the pointer without following it, so it may be asked about a transport that has already
// been destroyed.
bool __ks_xprt_is_registered(int fd, const ks_svcxprt_t *xprt)
{
    vlthread_rwlock_rdlock(&ks_svc_fd_lock);
    const bool yes = __ks_svc_xports != nullptr && fd >= 0 && fd <= KS_SVC_MAX_FD && __ks_svc_xports[fd] == xprt;
    vlthread_rwlock_unlock(&ks_svc_fd_lock);
    return yes;
}

// --- programs and flavours ----------------------------------------------------------

bool_t ks_svc_register(ks_svcxprt_t *, uint32_t prog, uint32_t vers, ks_svc_dispatch_t dispatch, int protocol)
{
    if (protocol != 0) return FALSE; // the servers never register with rpcbind
    bool_t ok = TRUE;
    vlthread_rwlock_wrlock(&ks_svc_lock);
    ks_svc_callout *prev;
    ks_svc_callout *s = svc_find(prog, vers, &prev);
    if (s != nullptr) {
        // Registering the same routine again succeeds without a second entry, while a different
        // routine for the same program and version is refused and the first stays.
        ok = s->sc_dispatch == dispatch ? TRUE : FALSE;
    } else {
        s = static_cast<ks_svc_callout *>(malloc(sizeof(ks_svc_callout)));
        if (s == nullptr) {
            ok = FALSE;
        } else {
            s->sc_prog = prog;
            s->sc_vers = vers;
            s->sc_dispatch = dispatch;
            s->sc_next = ks_svc_head;
            ks_svc_head = s;
        }
    }
    vlthread_rwlock_unlock(&ks_svc_lock);
    return ok;
}

// Does nothing when the pair is not registered. A call that has already picked up the dispatch
// routine still runs it, since the lock is not held during dispatch.
void ks_svc_unregister(uint32_t prog, uint32_t vers)
{
    vlthread_rwlock_wrlock(&ks_svc_lock);
    ks_svc_callout *prev;
    ks_svc_callout *s = svc_find(prog, vers, &prev);
    if (s != nullptr) {
        if (prev == nullptr)
            ks_svc_head = s->sc_next;
        else
            prev->sc_next = s->sc_next;
        free(s);
    }
    vlthread_rwlock_unlock(&ks_svc_lock);
}

// Returns 0 when the flavour was added, 1 when it is built in or already present, and -1 when
// memory ran out. An existing handler is kept.
int ks_svc_auth_reg(int flavour, ks_svc_auth_t handler)
{
    if (flavour == AUTH_NONE || flavour == AUTH_UNIX || flavour == AUTH_SHORT) return 1;
    int r = 0;
    // One hold spans the search and the insertion, so two threads cannot both add the same
    // flavour.
    vlthread_locked held(&ks_authsvc_lock);
    for (ks_authsvc *a = ks_Auths; a != nullptr; a = a->next)
        if (a->flavor == flavour) r = 1;
    if (r == 0) {
        auto *a = static_cast<ks_authsvc *>(malloc(sizeof(ks_authsvc)));
        if (a == nullptr) {
            r = -1;
        } else {
            a->flavor = flavour;
            a->handler = handler;
            a->next = ks_Auths;
            ks_Auths = a;
        }
    }
    return r;
}

// --- replies -------------------------------------------------------------------------

bool_t ks_svc_sendreply(ks_svcxprt_t *xprt, xdrproc_t xdr_results, void *results)
{
    struct rpc_msg rply;
    accepted(&rply, xprt, SUCCESS);
    rply.acpted_rply.ar_results.where = static_cast<caddr_t>(results);
    rply.acpted_rply.ar_results.proc = xdr_results;
    return xprt->xp_ops->xp_reply(xprt, &rply);
}

bool_t ks_svc_getargs(ks_svcxprt_t *xprt, xdrproc_t xdr_args, void *args)
{
    return xprt->xp_ops->xp_getargs(xprt, xdr_args, args);
}

bool_t ks_svc_freeargs(ks_svcxprt_t *xprt, xdrproc_t xdr_args, void *args)
{
    return xprt->xp_ops->xp_freeargs(xprt, xdr_args, args);
}

// Begins a reply whose results follow in pieces. The order is this function, then writes through
// ks_svc_sendreply_get_xdrs, then ks_svc_sendreply_finish.
bool_t ks_svc_sendreply_start(ks_svcxprt_t *xprt, xdrproc_t xdr_results, void *results)
{
    // On the heap because the message has to last until ks_svc_sendreply_finish, after this
    // function has returned.
    auto *rply = static_cast<struct rpc_msg *>(malloc(sizeof(struct rpc_msg)));
    if (rply == nullptr) return FALSE;
    accepted(rply, xprt, SUCCESS);
    rply->acpted_rply.ar_results.where = static_cast<caddr_t>(results);
    // A reply may start before there are any results, but the encoder is still called, so it gets
    // one that writes nothing.
    rply->acpted_rply.ar_results.proc = xdr_results != nullptr ? xdr_results : void_results;
    // Releases the message of an earlier start that was not finished.
    free(xprt->xp_stream_msg);
    xprt->xp_stream_msg = rply;
    // Set before xp_reply, so that the transport can tell a streamed reply from a complete one.
    xprt->xp_streaming = 1;
    const bool_t ok = xprt->xp_ops->xp_reply(xprt, rply);
    // The message stays in xp_stream_msg after a failure; the next start or finish frees it.
    if (!ok) xprt->xp_streaming = 0;
    return ok;
}

XDR *ks_svc_sendreply_get_xdrs(ks_svcxprt_t *xprt)
{
    // Null outside a streamed reply, so nothing can be written where no record is open.
    if (!xprt->xp_streaming) return nullptr;
    return xprt->xp_ops->xp_reply_get_xdrs(xprt);
}

bool_t ks_svc_sendreply_finish(ks_svcxprt_t *xprt, xdrproc_t xdr_results, void *results)
{
    struct rpc_msg *rply = xprt->xp_stream_msg;
    // Taken off the transport first, so the message is freed once on either path below and a
    // second finish finds nothing.
    xprt->xp_stream_msg = nullptr;
    if (!xprt->xp_streaming || rply == nullptr) {
        free(rply);
        xprt->xp_streaming = 0;
        return FALSE;
    }
    bool_t ok = TRUE;
    // Optional last results, written into the open record. Null results skip the encoding, and
    // that counts as success.
    if (results != nullptr) {
        XDR *xdrs = xprt->xp_ops->xp_reply_get_xdrs(xprt);
        ok = xdrs != nullptr && xdr_results != nullptr && xdr_results(xdrs, results) ? TRUE : FALSE;
    }
    rply->acpted_rply.ar_results.where = static_cast<caddr_t>(results);
    rply->acpted_rply.ar_results.proc = xdr_results;
    // The record is ended even after a failed encoding, so that the
    // connection does not keep an open reply that swallows later ones.
    const bool_t finished = xprt->xp_ops->xp_reply_finish(xprt, rply);
    free(rply);
    return ok && finished ? TRUE : FALSE;
}

bool_t ks_svcerr_noprog(ks_svcxprt_t *xprt) { return accepted_error(xprt, PROG_UNAVAIL); }
bool_t ks_svcerr_noproc(ks_svcxprt_t *xprt) { return accepted_error(xprt, PROC_UNAVAIL); }
bool_t ks_svcerr_decode(ks_svcxprt_t *xprt) { return accepted_error(xprt, GARBAGE_ARGS); }
bool_t ks_svcerr_systemerr(ks_svcxprt_t *xprt) { return accepted_error(xprt, SYSTEM_ERR); }

// low and high tell the client which versions it could use instead.
bool_t ks_svcerr_progvers(ks_svcxprt_t *xprt, uint32_t low, uint32_t high)
{
    struct rpc_msg rply;
    accepted(&rply, xprt, PROG_MISMATCH);
    rply.acpted_rply.ar_vers.low = low;
    rply.acpted_rply.ar_vers.high = high;
    return xprt->xp_ops->xp_reply(xprt, &rply);
}

// Built by hand because accepted() fills in an accepted reply, whereas an authentication failure
// is a denied one with other fields.
bool_t ks_svcerr_auth(ks_svcxprt_t *xprt, enum auth_stat why)
{
    struct rpc_msg rply;
    memset(&rply, 0, sizeof rply);
    rply.rm_direction = REPLY;
    rply.rm_reply.rp_stat = MSG_DENIED;
    rply.rjcted_rply.rj_stat = AUTH_ERROR;
    rply.rjcted_rply.rj_why = why;
    return xprt->xp_ops->xp_reply(xprt, &rply);
}

bool_t ks_svcerr_weakauth(ks_svcxprt_t *xprt) { return ks_svcerr_auth(xprt, AUTH_TOOWEAK); }

// --- dispatch ----------------------------------------------------------------------------

bool ks_svc_handle_message(ks_svcxprt_t *xprt, struct rpc_msg *msg, ks_svc_req_t *req)
{
    // Filled in before authentication, so that a handler already sees which program, version and
    // procedure are wanted.
    req->rq_prog = (uint32_t)msg->rm_call.cb_prog;
    req->rq_vers = (uint32_t)msg->rm_call.cb_vers;
    req->rq_proc = (uint32_t)msg->rm_call.cb_proc;
    memcpy(&req->rq_cred, &msg->rm_call.cb_cred, sizeof req->rq_cred);
    req->rq_xprt = xprt;

    // Resets what the previous request left on the transport. It comes before authenticate, so a
    // handler can put its own verifier in place for the reply.
    xprt->xp_verf.oa_flavor = AUTH_NONE;
    xprt->xp_verf.oa_length = 0;
    const enum auth_stat why = authenticate(req, msg);
    if (why != AUTH_OK) {
        (void)ks_svcerr_auth(xprt, why);
        return true;
    }

    // Start values that the first version found replaces. With versions 2 and 4 registered and 3
    // asked for, the answer is a mismatch with low 2 and high 4.
    uint32_t low = UINT32_MAX, high = 0;
    bool prog_found = false;
    ks_svc_dispatch_t dispatch = nullptr;
    vlthread_rwlock_rdlock(&ks_svc_lock);
    for (ks_svc_callout *s = ks_svc_head; s != nullptr; s = s->sc_next) {
        if (s->sc_prog != req->rq_prog) continue;
        if (s->sc_vers == req->rq_vers) {
            dispatch = s->sc_dispatch;
            break;
        }
        prog_found = true;
        if (s->sc_vers < low) low = s->sc_vers;
        if (s->sc_vers > high) high = s->sc_vers;
    }
    vlthread_rwlock_unlock(&ks_svc_lock);
    if (dispatch != nullptr) {
        // Called without the lock, so the routine may register or unregister programs. req is
        // valid only until it returns.
        dispatch(req, xprt);
        return true;
    }
    // A known program with the wrong version gets the range, an unknown program gets PROG_UNAVAIL.
    // The false returned in both cases says that nothing was dispatched, while a denied call
    // returns true.
    if (prog_found)
        (void)ks_svcerr_progvers(xprt, low, high);
    else
        (void)ks_svcerr_noprog(xprt);
    return false;
}

void ks_svc_process_request(ks_svcxprt_t *xprt)
{
    // The descriptor is kept aside: the transport may be gone after a dispatch.
    const int fd = xprt->xp_fd;
    enum ks_xprt_stat_t stat;
    // One wake-up may bring several requests that the transport has already read. They are handled
    // here, since the descriptor need not become readable again for them.
    do {
        ks_svc_cred_area_t area;
        struct rpc_msg msg;
        ks_svc_req_t req;
        // Prepares msg to use area for its credentials, so area must live as long as msg; both are
        // new for each request.
        __ks_svc_prepare_msg(&msg, &area);
        req.rq_clntcred = area.decoded;
        if (xprt->xp_ops->xp_recv(xprt, &msg)) (void)ks_svc_handle_message(xprt, &msg, &req);
        // A dispatch routine may have destroyed the transport.
        if (!__ks_xprt_is_registered(fd, xprt)) return;
        // Asked only after the registration check, because the call goes through xprt. A dead
        // transport is destroyed here and not touched afterwards.
        stat = xprt->xp_ops->xp_stat(xprt);
        if (stat == KS_XPRT_DIED) {
            xprt->xp_ops->xp_destroy(xprt);
            return;
        }
    } while (stat == KS_XPRT_MOREREQS);
}

const struct sockaddr *ks_svc_caller_addr(const ks_svcxprt_t *xprt)
{
    // xp_rtaddr is the connection's peer, or the sender of the datagram last
    // read into this transport (a worker's clone reads its own).
    if (xprt == nullptr || xprt->xp_rtaddr.buf == nullptr || xprt->xp_rtaddr.len < sizeof(sa_family_t))
        return nullptr;
    // The family can be read now that its bytes are known to be present. IPv4 and IPv6 addresses
    // must also have their full length, so callers can cast the result. It points into the
    // transport and changes with the next datagram.
    const auto *sa = static_cast<const struct sockaddr *>(xprt->xp_rtaddr.buf);
    if ((sa->sa_family == AF_INET && xprt->xp_rtaddr.len < sizeof(struct sockaddr_in)) ||
        (sa->sa_family == AF_INET6 && xprt->xp_rtaddr.len < sizeof(struct sockaddr_in6)))
        return nullptr;
    return sa;
}

int ks_svc_caller_owner(ks_svcxprt_t *xprt, uid_t *uid)
{
    // Preset to ENOENT, so a transport that cannot tell gives an error and not user id 0.
    ks_svc_owner_t answer = {ENOENT, 0};
    if (xprt == nullptr || xprt->xp_ops2 == nullptr || xprt->xp_ops2->xp_control == nullptr ||
        !xprt->xp_ops2->xp_control(xprt, KS_SVCGET_CALLER_OWNER, &answer))
        return ENOENT;
    // *uid is written only on success; otherwise the caller's value stays and the return value is
    // the errno code.
    if (answer.err == 0) *uid = answer.uid;
    return answer.err;
}

void ks_svc_getreq_common(ks_svcxprt_t *xprt)
{
    // The pipe's transport is processed on the calling thread even in multi-threaded mode; other
    // transports go to a worker.
    if (ks_svc_mt_mode && xprt != ks_svc_pipe_xprt)
        __ks_svc_hand_to_worker(xprt);
    else
        ks_svc_process_request(xprt);
}

void ks_svc_getreqset(ks_fdset_t *readfds)
{
    // The flag is 0 while the descriptors are served and returns to 1 at the end, so other threads
    // can tell whether the main thread is waiting.
    vlthread_rwlock_wrlock(&ks_svc_pipe_lock);
    ks_svc_main_thread_in_select = 0;
    vlthread_rwlock_unlock(&ks_svc_pipe_lock);
    // Only descriptors up to ks_svc_maxfd have a transport, so the walk ends
    // at its word (read with each look-up) instead of the set's 512th. A
    // transport registered during the walk was not part of the wait that
    // made the set.
    int last = KS_FD_SET_WORDS - 1;
    for (int w = 0; w <= last; w++) {
        uint32_t bits = readfds->bits[w];
        while (bits != 0) {
            // ks_ffs counts from 1, hence the subtraction, and bits &= bits - 1 then clears that
            // lowest bit. Bits 10100 give bit 2 and leave 10000; bit 5 of word 2 is descriptor 69.
            const int bit = ks_ffs(bits) - 1;
            bits &= bits - 1;
            const int fd = w * 32 + bit;
            vlthread_rwlock_rdlock(&ks_svc_fd_lock);
            ks_svcxprt_t *xprt = __ks_svc_xports != nullptr ? __ks_svc_xports[fd] : nullptr;
            // Read under the same lock as the slot. A maximum of 69 gives word 2, and no
            // transports at all give -1, which ends the walk after the current word.
            last = ks_svc_maxfd < 0 ? -1 : ks_svc_maxfd / 32;
            vlthread_rwlock_unlock(&ks_svc_fd_lock);
            if (xprt != nullptr) ks_svc_getreq_common(xprt);
        }
    }
    vlthread_rwlock_wrlock(&ks_svc_pipe_lock);
    ks_svc_main_thread_in_select = 1;
    vlthread_rwlock_unlock(&ks_svc_pipe_lock);
}

// A mask of 32 bits reaches descriptors 0 to 31 only; bit 0 is descriptor 0.
void ks_svc_getreq(int mask)
{
    ks_fdset_t set;
    ks_fdset_zero(&set);
    set.bits[0] = (uint32_t)mask;
    ks_svc_getreqset(&set);
}

// count is the number of ready entries, as poll returns it, not the length of the array. It must
// not exceed the entries with revents set, since reaching it is what ends the loop.
void ks_svc_getreq_poll(struct pollfd *pfds, int count)
{
    int seen = 0;
    for (int i = 0; seen < count; i++) {
        const struct pollfd &p = pfds[i];
        if (p.revents == 0) continue;
        // Counted before the checks below, so an entry that is skipped still uses up its share of
        // count.
        seen++;
        if (p.fd < 0 || p.fd > KS_SVC_MAX_FD) continue;
        // The descriptor is not open, so it leaves the read set and later waits do not report it
        // again. Its slot in the table is left alone.
        if (p.revents & POLLNVAL) {
            vlthread_rwlock_wrlock(&ks_svc_fd_lock);
            ks_fdset_clr(p.fd, &ks_svc_fdset);
            vlthread_rwlock_unlock(&ks_svc_fd_lock);
            continue;
        }
        vlthread_rwlock_rdlock(&ks_svc_fd_lock);
        ks_svcxprt_t *xprt = __ks_svc_xports != nullptr ? __ks_svc_xports[p.fd] : nullptr;
        vlthread_rwlock_unlock(&ks_svc_fd_lock);
        if (xprt != nullptr) ks_svc_getreq_common(xprt);
    }
}
