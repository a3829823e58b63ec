// The mount's call layer: the connections to the view's server and their
// pool, each call's deadline, the caller's identity (and the cache of
// callers' groups), interrupts, and the errno a failed call answers.
#pragma once

#include <time.h>

#include "lib/view/mount/vm_mount.h"

namespace vm {

// The mount's monotonic time: the loop's clock (rt_get_clock), which the
// tests drive (VLM_TEST_LENSMOUNT_CLOCK in lensmount). Every lifetime and
// deadline the mount decides with is measured on it.
struct timespec mono_now();
// The time seconds after now on that clock.
struct timespec mono_after(double seconds);
// Nanoseconds from a to b.
int64_t ns_between(const struct timespec &a, const struct timespec &b);

// The errno a caller is answered for a failed call's status: the errno of
// a status the protocol defines, EIO for any other.
int errno_of_status(tbs_status_t st);

// Writes a warning into the mount's log (its standard error: the
// daemon's log file, or where lensmount -f writes), the text in printf
// form. The lines of one kind are written at most once a minute (of the
// system's clock, whoever drives the mount's); those passed over meanwhile
// are counted in the next, so that no server's answers flood the log.
void say(vmount_t *m, const char *kind, const char *format, ...) __attribute__((format(printf, 3, 4)))
VLM_EXCLUDES(mount_mu, m->log_mu);

bool same_cred(const view_client_cred_t &a, const view_client_cred_t &b);
// Whether gid is c's group or one of its groups.
bool in_groups(const view_client_cred_t &c, gid_t gid);
// The mount's own identity, for the few calls it makes for itself rather
// than for a caller (root on a mount that serves every user).
view_client_cred_t mount_self();

// A connection to the server of view tag, through the view protocol's
// client, whose calls wait timeout seconds for their replies: 0 with *out
// and the view's uuid, or the status.
tbs_status_t vm_conn_open(const char *tag, int timeout, std::unique_ptr<vm_conn_t> *out, tbs_uuid_t *view_uuid);

// Whether a call of proc leaves all the server answers as it was: the
// questions the mount asks. Any other may change names or attributes.
constexpr bool changes_nothing(uint32_t proc)
{
    return proc == VIEW_PROC_LOOKUP || proc == VIEW_PROC_GETATTR || proc == VIEW_PROC_READDIR_PLUS ||
           proc == VIEW_PROC_READLINK || proc == VIEW_PROC_CLTXT || proc == VIEW_PROC_REPLICA_ROOT;
}

// Whether a call of proc changes names of the directory it names and
// nothing else: its attributes and its names.
constexpr bool changes_names_only(uint32_t proc)
{
    return proc == VIEW_PROC_CREATE || proc == VIEW_PROC_MKDIR || proc == VIEW_PROC_SYMLINK ||
           proc == VIEW_PROC_RMDIR;
}
// Whether a call of proc changes names of the directory it names and the
// attributes (links) of one object besides.
constexpr bool changes_names_and_links(uint32_t proc) { return proc == VIEW_PROC_LINK || proc == VIEW_PROC_REMOVE; }

// One operation's calls: a connection leased from the pool at the first
// call, the requester's identity, and an interrupt of the request ending
// the call in progress, or the wait for a connection.
class call_t {
public:
    call_t(vmount_t *m, fuse_req_t req);
    // For calls without a requester (a file's close): as cred.
    call_t(vmount_t *m, const view_client_cred_t &cred) : m_(m), cred_(cred) {}
    // The request is answered while its call_t lives, so an interrupt never
    // reaches a connection another request has leased since; once answered
    // the request is gone, and its interrupt with it.
    ~call_t();
    call_t(const call_t &) = delete;
    call_t &operator=(const call_t &) = delete;

    // Calls proc with req (its header filled here) into rep: 0 or the status
    // (the RPC's failure, else the server's). TBS_ST_TIMEOUT, without a
    // call, when no connection came free (lease).
    // as: another identity than the call's own.
    template <class Req, class Rep>
    tbs_status_t rpc(uint32_t proc, const char *name, xdrproc_t xa, Req *req, xdrproc_t xr, Rep *rep,
                     const view_client_cred_t *as = nullptr) VLM_EXCLUDES(mount_mu)
    {
        if (h_ == nullptr && !lease())
            return TBS_ST_TIMEOUT;
        h_->fill_hdr(&req->hdr);
        const bool changing = !changes_nothing(proc);
        if (changing)
            note_change(proc);
        const uint32_t made = h_->connections();
        const tbs_status_t st = h_->call(as != nullptr ? as : &cred_, proc, name, xa, req, xr, rep);
        if (changing)
            note_change(proc);
        answered_ = st == 0;
        if (answered_)
            heard();
        told(name, st, st != 0 ? 0 : rep->hdr.status, h_->connections() != made);
        return st != 0 ? st : rep->hdr.status;
    }
    // Whether the server answered the last call (a failure it answered is
    // its word; any other may not have reached it).
    bool answered() const { return answered_; }
    // The errno for a failed call's status: EINTR for an interrupted
    // request, else errno_of_status.
    int err(tbs_status_t st) const;
    vmount_t *m() const { return m_; }
    const view_client_cred_t &cred() const { return cred_; }
    // Says that this operation's calls make or remove names in directory
    // dir alone, so that a change of names counts against dir's listing
    // and against the listing of dir's own directory (which shows dir's
    // attributes) rather than against every listing kept.
    void names_in(uint64_t dir) { dirs_.push_back(dir); }
    // Says that this operation's setattrs, links and removals change the
    // attributes of ino alone, which the listing of the directory it is
    // named in shows (and, for a directory, who may see what its own
    // listing shows); a file with several names may be named where the
    // mount never met it, so its changes count against every listing.
    void attrs_of(uint64_t ino) VLM_EXCLUDES(mount_mu);

private:
    // Counts a change as its call starts and as it ends: against the
    // directories names_in and attrs_of gave, for the calls that change
    // only what those show, else against every listing kept.
    void note_change(uint32_t proc) VLM_EXCLUDES(mount_mu);
    // Counts an answer of the server's (vmount_t::answers).
    void heard();
    // Logs what a call of name met: no answer (failed, the client's
    // status), a status outside the protocol (status, the server's), a
    // connection made anew (remade), the view's tag naming another view.
    void told(const char *name, tbs_status_t failed, tbs_status_t status, bool remade);
    std::vector<uint64_t> dirs_;
    uint64_t attrs_in_ = 0;  // attrs_of's directory; 0: none known, or not said
    uint64_t attrs_dir_ = 0; // attrs_of's ino when a directory
    static void interrupted(fuse_req_t, void *data);
    static void wake(fuse_req_t, void *data);
    bool lease() VLM_EXCLUDES(mount_mu, m_->pool_mu);
    vmount_t *m_;
    fuse_req_t req_ = nullptr;
    view_client_cred_t cred_{};
    vm_conn_t *h_ = nullptr;
    bool answered_ = false;
    bool failed_ = false;
};

// Frees a reply's decoded parts when it leaves scope.
template <class Rep> struct reply_t {
    Rep r{};
    xdrproc_t x;
    explicit reply_t(xdrproc_t xr) : x(xr) {}
    ~reply_t() { view_client_freeres(x, &r); }
    reply_t(const reply_t &) = delete;
    reply_t &operator=(const reply_t &) = delete;
    // Frees what r holds, for another call into it.
    void reset()
    {
        view_client_freeres(x, &r);
        r = {};
    }
};

} // namespace vm
