// The call layer: connections and their pool, deadlines, identities,
// interrupts, and the errno a failed call answers.
#include "lib/view/mount/vm_call.h"

#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/date.h"
#include "lib/ks/proc/rt.h"
#include "lib/tbs/tbs_status.h"

namespace vm {

namespace {

// How long a caller's groups, read from /proc, serve its later calls: the
// read costs two opens of /proc per call, and a process changes its groups
// seldom (a change is seen this long after at most).
constexpr int64_t GROUPS_LIFETIME_NS = 500 * 1000 * 1000;
constexpr size_t GROUPS_KEPT = 1024; // callers remembered before the stale ones go

} // namespace

struct timespec mono_now()
{
    const struct timeval tv = date_clock_mono(rt_get_clock());
    return {tv.tv_sec, (long)tv.tv_usec * 1000};
}

int64_t ns_between(const struct timespec &a, const struct timespec &b)
{
    return (int64_t)(b.tv_sec - a.tv_sec) * 1000000000 + (b.tv_nsec - a.tv_nsec);
}

struct timespec mono_after(double seconds)
{
    struct timespec t = mono_now();
    const auto ns = (int64_t)(seconds * 1e9) + t.tv_nsec;
    t.tv_sec += (time_t)(ns / 1000000000);
    t.tv_nsec = (long)(ns % 1000000000);
    return t;
}

namespace {

// The identity req was made with into *cred: uid and gid from the request;
// the groups as last read for the same process when that read is recent
// and was for the same uid and gid, else read anew. A failed read leaves no
// groups (the server then sees only the uid and gid), and is not kept.
void caller_identity(vmount_t *m, fuse_req_t req, view_client_cred_t *cred) VLM_EXCLUDES(mount_mu, m->groups_mu)
{
    const fuse_ctx *ctx = fuse_req_ctx(req);
    cred->uid = ctx->uid;
    cred->gid = ctx->gid;
    // The system's clock, not the mount's: this bounds a cost and decides
    // nothing a program sees, and a reading of a driven clock at every
    // request would be taken, by the tests that drive it, for a call
    // waiting on it.
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (ctx->pid > 0) {
        ks_lock_t g(m->groups_mu);
        auto it = m->groups.find(ctx->pid);
        if (it != m->groups.end() && it->second.uid == ctx->uid && it->second.gid == ctx->gid &&
            ns_between(it->second.read_at, now) < GROUPS_LIFETIME_NS) {
            cred->ngroups = it->second.ngroups;
            std::copy(it->second.groups, it->second.groups + it->second.ngroups, cred->groups);
            return;
        }
    }
    const int n = fuse_req_getgroups(req, 16, cred->groups);
    cred->ngroups = n < 0 ? 0 : n > 16 ? 16 : n;
    if (n < 0 || ctx->pid <= 0)
        return;
    ks_lock_t g(m->groups_mu);
    if (m->groups.size() >= GROUPS_KEPT)
        std::erase_if(m->groups, [&](const auto &e) { return ns_between(e.second.read_at, now) >= GROUPS_LIFETIME_NS; });
    if (m->groups.size() >= GROUPS_KEPT)
        m->groups.clear();
    groups_entry_t &e = m->groups[ctx->pid];
    e.uid = ctx->uid;
    e.gid = ctx->gid;
    e.ngroups = cred->ngroups;
    std::copy(cred->groups, cred->groups + cred->ngroups, e.groups);
    e.read_at = now;
}

} // namespace

namespace {

// Whether st is no status of the protocol's: a server answers errno values
// as their mirror codes, never below 1000; and the kernel drops an answer
// outside 1..511 unseen, leaving its caller waiting for good.
bool status_outside(tbs_status_t st)
{
    if (st == 0)
        return false;
    if (st < 1000)
        return true;
    const int e = tbs_status2errno(st);
    return e <= 0 || e >= 512;
}

} // namespace

// The view's tag naming a view made anew (its uuid not the one mounted)
// leaves every object of the mount's gone: ESTALE, as for any object gone.
int errno_of_status(tbs_status_t st)
{
    if (status_outside(st))
        return EIO;
    return st == TBS_ST_VIEW_RECREATED ? ESTALE : tbs_status2errno(st);
}

void say(vmount_t *m, const char *kind, const char *format, ...)
{
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t passed = 0;
    {
        ks_lock_t g(m->log_mu);
        auto it = m->said.find(kind);
        if (it != m->said.end() && ns_between(it->second.first, now) < 60 * 1000000000LL) {
            it->second.second++;
            return;
        }
        if (it != m->said.end())
            passed = it->second.second;
        m->said[kind] = {now, 0};
    }
    char text[2048];
    va_list args;
    va_start(args, format);
    (void)vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (passed > 0)
        imsg_print(IMSG_WARNING, "%s (and %llu more such since the last)\n", -1, text, (unsigned long long)passed);
    else
        imsg_print(IMSG_WARNING, "%s\n", -1, text);
}

bool same_cred(const view_client_cred_t &a, const view_client_cred_t &b)
{
    return a.uid == b.uid && a.gid == b.gid && a.ngroups == b.ngroups &&
           std::equal(a.groups, a.groups + a.ngroups, b.groups);
}

bool in_groups(const view_client_cred_t &c, gid_t gid)
{
    return c.gid == gid || std::find(c.groups, c.groups + c.ngroups, gid) != c.groups + c.ngroups;
}

view_client_cred_t mount_self() { return {geteuid(), getegid(), 0, {}}; }

namespace {

// A connection of the view protocol's client.
class client_conn_t final : public vm_conn_t {
public:
    explicit client_conn_t(view_client_h_t h) : h_(h) {}
    ~client_conn_t() override { view_free_handle(h_); }
    client_conn_t(const client_conn_t &) = delete;
    client_conn_t &operator=(const client_conn_t &) = delete;
    void fill_hdr(view_hdr_req_t *hdr) override { view_client_fill_hdr(h_, hdr); }
    tbs_status_t call(const view_client_cred_t *cred, uint32_t proc, const char *name, xdrproc_t xa, void *req,
                      xdrproc_t xr, void *rep) override
    {
        return view_client_call_as(h_, cred, proc, name, xa, req, xr, rep);
    }
    void abort() override { view_client_abort(h_); }
    void reset_abort() override { view_client_reset_abort(h_); }
    // Read by the thread that leased it, which alone makes its calls.
    uint32_t connections() const override { return h_->connections; }

private:
    view_client_h_t h_;
};

} // namespace

tbs_status_t vm_conn_open(const char *tag, int timeout, std::unique_ptr<vm_conn_t> *out, tbs_uuid_t *view_uuid)
{
    view_client_h_t h = nullptr;
    const tbs_status_t st = view_get_handle_by_tag(tag, 1, &h);
    if (st != 0)
        return st;
    h->quiet = true;
    view_client_set_timeout(h, timeout);
    *view_uuid = h->view_uuid;
    *out = std::make_unique<client_conn_t>(h);
    return 0;
}

call_t::call_t(vmount_t *m, fuse_req_t req) : m_(m), req_(req) { caller_identity(m, req, &cred_); }

void call_t::heard() { m_->answers.fetch_add(1, std::memory_order_relaxed); }

void call_t::told(const char *name, tbs_status_t failed, tbs_status_t status, bool remade)
{
    const char *tag = m_->tag.c_str();
    if (failed == TBS_ST_VIEW_RECREATED) {
        char uuid[TBS_UUID_STR_LEN];
        say(m_, "remade",
            "the tag %s names another view now (one retired and made again): the view mounted, uuid %s, is gone, "
            "and every call answers ESTALE; unmount it and mount the tag again",
            tag, tbs_uuid_to_str(&m_->view_uuid, uuid));
        return;
    }
    if (failed == TBS_ST_NOT_FOUND) {
        say(m_, "unanswered", "no server of view %s runs (no port record of one): calls answer EIO until one does",
            tag);
        return;
    }
    if (failed != 0) {
        if (req_ == nullptr || !fuse_req_interrupted(req_)) // not the caller's own giving up
            say(m_, "unanswered", "the server of view %s gave no answer to %s (%s): calls answer EIO until it does",
                tag, name, tbs_strerror(failed));
        return;
    }
    if (remade)
        say(m_, "reconnected",
            "a connection to the server of view %s was made anew (its server was restarted, or the connection lost)",
            tag);
    if (status_outside(status))
        say(m_, "status", "the server of view %s answered %s with status %d, which the view protocol does not define: "
            "the call answers EIO", tag, name, (int)status);
}

call_t::~call_t()
{
    if (h_ == nullptr)
        return;
    ks_lock_t g(m_->pool_mu);
    m_->idle.push_back(h_);
    m_->pool_cv.notify_one();
}

void call_t::attrs_of(uint64_t ino)
{
    mount_lock_t g(m_->mu);
    auto it = m_->nodes.find(ino);
    const node_t *n = it != m_->nodes.end() ? it->second.get() : nullptr;
    const bool one_name = n != nullptr && n->parent != 0 && n->other_places.empty() &&
                          (S_ISDIR(n->attr.st_mode) || n->attr.st_nlink <= 1);
    attrs_in_ = one_name ? n->parent : 0;
    attrs_dir_ = one_name && S_ISDIR(n->attr.st_mode) ? ino : 0;
}

void call_t::note_change(uint32_t proc)
{
    const bool names = changes_names_only(proc) || changes_names_and_links(proc);
    const bool attrs = proc == VIEW_PROC_SETATTR || changes_names_and_links(proc);
    if ((names && dirs_.empty()) || (attrs && attrs_in_ == 0) || (!names && !attrs)) {
        m_->changes++;
        return;
    }
    mount_lock_t g(m_->mu);
    if (attrs)
        for (const uint64_t dir : {attrs_in_, attrs_dir_})
            if (auto it = m_->nodes.find(dir); it != m_->nodes.end())
                part_of<node_changes_t>(it->second.get())->listing_gen++;
    if (!names)
        return;
    for (const uint64_t dir : dirs_) {
        auto it = m_->nodes.find(dir);
        if (it == m_->nodes.end())
            continue; // forgotten: no listing of its own, and none names it without a lookup
        const node_t &n = *it->second;
        part_of<node_changes_t>(&n)->listing_gen++;
        auto up = m_->nodes.find(n.parent);
        if (up != m_->nodes.end())
            part_of<node_changes_t>(up->second.get())->listing_gen++;
        else if (!n.repo_root)
            m_->changes++; // its directory not known here: every listing
    }
}

int call_t::err(tbs_status_t st) const
{
    if (req_ != nullptr && fuse_req_interrupted(req_))
        return EINTR;
    return errno_of_status(st);
}

void call_t::interrupted(fuse_req_t, void *data) { static_cast<vm_conn_t *>(data)->abort(); }

// An interrupt of a request waiting for a connection wakes the waiters.
// libfuse calls this holding the request's lock: so no one asks about an
// interrupt (fuse_req_interrupted takes that lock) while holding pool_mu.
void call_t::wake(fuse_req_t, void *data)
{
    auto *m = static_cast<vmount_t *>(data);
    ks_lock_t g(m->pool_mu);
    m->interrupts++;
    m->pool_cv.notify_all();
}

// Takes a connection from the pool: true; false when none came free
// within the call's time-out (on the loop's clock, which tests drive),
// or when the request was interrupted, before or while it waited (and
// for good: its later calls fail at once).
bool call_t::lease()
{
    if (failed_)
        return false;
    if (req_ != nullptr)
        fuse_req_interrupt_func(req_, wake, m_);
    const int64_t deadline = rt_mono_ms() + (int64_t)m_->opt.rpc_timeout * 1000;
    // A driven clock moves without waking anyone: looked at every few ms.
    const bool driven = rt_get_clock() != &date_system_clock;
    for (;;) {
        // The time-out first: a connection that comes free as it passes
        // is too late.
        const int64_t left = deadline - rt_mono_ms();
        uint64_t seen = 0;
        {
            ks_lock_t g(m_->pool_mu);
            if (left > 0 && !m_->idle.empty()) {
                h_ = m_->idle.back();
                m_->idle.pop_back();
                break;
            }
            seen = m_->interrupts;
        }
        if (left <= 0 || (req_ != nullptr && fuse_req_interrupted(req_))) {
            failed_ = true;
            return false;
        }
        ks_lock_t g(m_->pool_mu);
        if (m_->idle.empty() && m_->interrupts == seen)
            (void)m_->pool_cv.wait_for(m_->pool_mu,
                                       std::chrono::milliseconds(driven ? std::min<int64_t>(left, 5) : left));
    }
    h_->reset_abort();
    // An interrupt from here on, even one that came before, ends the
    // request's calls.
    if (req_ != nullptr)
        fuse_req_interrupt_func(req_, interrupted, h_);
    return true;
}

} // namespace vm
