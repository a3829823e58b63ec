// The view as a file system: the node table (inode numbers, handles, lookup
// counts), the connection pool, and one function per libfuse operation.
#include "lib/view/mount/vmount.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lib/ks/cred/credutl.h"
#include "lib/ks/cred/sysutl.h"
#include "lib/ks/file/fileutl.h"
#include "lib/ks/mem/strutl.h"
#include "lib/ks/proc/date.h"
#include "lib/ks/proc/ks_product.h"
#include "lib/ks/proc/rt.h"
#include "lib/ks/proc/vlthread.h"
#include "lib/platform/rgy.h"
#include "lib/tbs/tbs_fstat.h"
#include "lib/tbs/tbs_product.h"
#include "lib/tbs/tbs_uuid.h"
#include "lib/view/client/view_client.h"
#include "lib/view/mount/vm_container.h"
#include "lib/view/view_procs.h"
#include "lib/view/view_xdr.h"

namespace {

// The largest path or link text asked of the server, and the reply buffer
// of one directory read (the largest the protocol allows).
constexpr uint32_t PATH_LIMIT = 1024;
constexpr uint32_t DIR_READ_SIZE = VIEW_REPLY_BUF_MAX;
// Handle flag: the object lives in the view's database (view-private).
constexpr uint32_t FH_VIEW_OBJECT = 0x2;
// Name-state bits of a directory entry that keep it out of a listing: a
// hidden twin, no version selected, a rule in error or no object data, not
// found, access denied.
constexpr uint32_t STATE_NOT_VISIBLE = 0x10010e;
// The one of them that says only that the server could not give the
// entry's object data to this caller (one who may read the directory and
// not search it): the name is listed, without attributes, as a local file
// system lists it.
constexpr uint32_t STATE_NO_OBJECT_DATA = 0x8;

struct repo_t {
    tbs_uuid_t uuid;
    std::string tag, host, storage;
    vmc_storage_t stg; // its storage, opened at the mount (fd -1: it could not be)
};

// One inode. A synthetic directory (the mount's root and the directories of
// the tags' paths) has children; an object node has the server's handle,
// or, when it was met in a directory listing, the directory and name it is
// looked up by when the handle is first needed.
struct node_t {
    uint64_t ino = 0;
    std::string key;      // what its number derives from
    uint64_t nlookup = 0; // the kernel's references
    bool synthetic = false;
    std::map<std::string, uint64_t> children; // of a synthetic directory
    int repo = -1;                            // the repository it belongs to (or whose root it is)
    bool repo_root = false;
    bool have_fh = false;
    view_fhandle_t fh{};
    // Its place, by which it is looked up without a handle, or found again
    // when the server calls its handle stale (a recovery of the view's
    // database gives every view-private object a new one): the directory
    // and name it was last met by, followed through renames made here.
    uint64_t parent = 0;
    std::string name;
    bool placed = false;  // in the mount's index by place
    // Its last name was removed here: a handle the server calls stale
    // means it is gone.
    bool unlinked = false;
    int writers = 0;      // open descriptors that may write
    bool dirty = false;   // written since the server last had its size and time
    // Whose write (or cut) made it dirty: its size goes as them.
    view_client_cred_t dirty_cred{};
    int sending = 0;      // setattrs carrying its size on their way to the server
    // Written or cut by another than root since the server last had it: its
    // set-user and set-group bits show cleared, as the server clears them
    // when the write reaches it.
    bool kill_setid = false;
    // A name was removed or replaced here since its attributes were last
    // asked: its link count is to be asked again, even while it is written.
    bool links_unsure = false;
    std::vector<int> fds; // its open containers
    // One of fds, no longer any file's: the container of a file closed
    // while no server took its changes, kept to send them from.
    int kept_fd = -1;
    struct stat attr {};  // last attributes known
    bool cacheable = false; // what the server said of them when it named the object
    // Until when (monotonic) a directory's attributes, as a change of its
    // names answered them, answer its getattr.
    struct timespec attr_until {};
    // A directory made here: until when (monotonic) a name in it is absent
    // without asking, unless it is one of made_names, the names changed in
    // it here since (asked of the server whatever became of them). Another
    // client's name shows after that lifetime, as after a negative entry
    // the kernel kept from the moment of the mkdir.
    struct timespec made_until {};
    std::unordered_set<std::string> made_names;
    // A directory: until when (rt_mono_ms) the entries its last listing
    // from the start gave the kernel live. Past it the kernel's kept
    // listing would leave every name to a lookup of its own: listed anew,
    // which brings them all in one call.
    int64_t listed_until_ms = 0;
    // Changes of mode, owner and times made while the file is open for
    // writing, held until its size goes to the server (mask 0: none), with
    // whose identity they go and when they were made.
    view_set_attr_t pending{};
    view_client_cred_t pending_cred{};
    struct timespec pending_at {};
    uint64_t pending_gen = 0; // counts the changes held, to tell those sent from later ones
    // A view-private file's container (the server's answer to who asked
    // first); "" until asked.
    std::string container;
    view_client_cred_t container_cred{};
};

// An open file: the container's descriptor and who opened it.
struct open_file_t {
    int fd = -1;
    bool writable = false;
    view_client_cred_t cred{};
    uint64_t ino = 0;
};

// A directory being read: entries fetched from the server, in cookie order.
struct dir_entry_t {
    std::string name;
    uint32_t cookie = 0;
    bool dots = false; // "." or "..": never counted as a lookup
    bool unresolved = false; // no object data for this caller: its type unknown
    bool have_attr = false;
    view_vstat_t vstat{};
};
struct open_dir_t {
    std::mutex mu;
    std::vector<dir_entry_t> entries;
    // The names listed since the listing started, with the cookie of the
    // entry that listed each: a name met again at another cookie is a repeat.
    std::unordered_map<std::string, uint32_t> listed;
    uint32_t from = 0; // the cookie the entries follow
    uint32_t upto = 0; // the cookie a further read goes on from
    bool eof = false;  // nothing follows upto
    bool filled = false;
};

} // namespace

// A caller's groups as read from /proc, and when they were read.
struct groups_entry_t {
    uid_t uid = 0;
    gid_t gid = 0;
    int ngroups = 0;
    gid_t groups[16]{};
    struct timespec read_at {};
};

struct vmount_t {
    vmount_options_t opt{};
    std::string tag;
    vmc_storage_t view_stg; // the view's storage, where its files' containers are
    std::atomic<bool> told_unlistable{false}; // a name from the server left out of a listing was logged
    std::vector<repo_t> repos;
    struct timespec started {};

    std::mutex pool_mu;
    std::condition_variable pool_cv;
    std::vector<view_client_h_t> all, idle;
    uint64_t interrupts = 0; // interrupts of requests waiting for a connection (pool_mu)

    std::mutex mu; // the node table, and the open files and directories
    std::unordered_map<uint64_t, std::unique_ptr<node_t>> nodes;
    std::unordered_map<open_file_t *, std::unique_ptr<open_file_t>> files; // closed with the mount if still open
    std::unordered_map<open_dir_t *, std::unique_ptr<open_dir_t>> dirs;   // likewise: freed with the mount
    std::unordered_map<std::string, uint64_t> by_key;
    // The nodes by the directory and name they were last met by
    // (place_key), for a rename or removal to find those it moves.
    std::unordered_multimap<std::string, uint64_t> by_place;

    // Names the server said are not there, by directory and name, with
    // until when (monotonic) that answer holds; and a count of the changes
    // of names made here, so that a lookup answered while one was made is
    // not kept.
    std::unordered_map<std::string, struct timespec> absent;
    uint64_t name_changes = 0;

    std::mutex groups_mu; // the callers' groups, by process
    std::unordered_map<pid_t, groups_entry_t> groups;

    // Names whose change failed without the server's answer (it may have
    // taken effect), for the kernel to forget with their directory's
    // listing: told by a thread of their own, as the kernel takes the
    // directory's lock, which the failed call's caller may still hold.
    std::mutex forget_mu;
    std::condition_variable forget_cv;
    std::deque<std::pair<uint64_t, std::string>> to_forget;
    struct fuse_session *se = nullptr; // while the teller runs
    bool forget_stop = false;
    vlthread_t teller{};
};

namespace {

// --- Calls ---------------------------------------------------------------------------------

// How long a caller's groups, read from /proc, serve its later calls: the
// read costs two opens of /proc per call, and a process changes its groups
// seldom (a change is seen this long after at most).
constexpr int64_t GROUPS_LIFETIME_NS = 500 * 1000 * 1000;
constexpr size_t GROUPS_KEPT = 1024; // callers remembered before the stale ones go

int64_t ns_between(const struct timespec &a, const struct timespec &b)
{
    return (int64_t)(b.tv_sec - a.tv_sec) * 1000000000 + (b.tv_nsec - a.tv_nsec);
}

// The time from now, plus seconds, on the monotonic clock.
struct timespec mono_after(double seconds)
{
    struct timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    const auto ns = (int64_t)(seconds * 1e9) + t.tv_nsec;
    t.tv_sec += (time_t)(ns / 1000000000);
    t.tv_nsec = (long)(ns % 1000000000);
    return t;
}

// The identity req was made with into *cred: uid and gid from the request;
// the groups as last read for the same process when that read is recent
// and was for the same uid and gid, else read anew. A failed read leaves no
// groups (the server then sees only the uid and gid), and is not kept.
void caller_identity(vmount_t *m, fuse_req_t req, view_client_cred_t *cred)
{
    const fuse_ctx *ctx = fuse_req_ctx(req);
    cred->uid = ctx->uid;
    cred->gid = ctx->gid;
    const struct timespec now = mono_after(0);
    if (ctx->pid > 0) {
        std::lock_guard<std::mutex> g(m->groups_mu);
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
    std::lock_guard<std::mutex> g(m->groups_mu);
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

// The errno a caller is answered for a failed call's status: the errno of
// a status the protocol defines, EIO for any other. A server answers errno
// values as their mirror codes, never below 1000; and the kernel drops an
// answer outside 1..511 unseen, leaving its caller waiting for good.
int errno_of_status(tbs_status_t st)
{
    if (st > 0 && st < 1000)
        return EIO;
    const int e = tbs_status2errno(st);
    return e > 0 && e < 512 ? e : EIO;
}

// One operation's calls: a connection leased from the pool at the first
// call, the requester's identity, and an interrupt of the request ending
// the call in progress, or the wait for a connection.
class call_t {
public:
    call_t(vmount_t *m, fuse_req_t req) : m_(m), req_(req) { caller_identity(m, req, &cred_); }
    // For calls without a requester (a file's close): as cred.
    call_t(vmount_t *m, const view_client_cred_t &cred) : m_(m), cred_(cred) {}
    // The request is answered while its call_t lives, so an interrupt never
    // reaches a connection another request has leased since; once answered
    // the request is gone, and its interrupt with it.
    ~call_t()
    {
        if (h_ == nullptr)
            return;
        std::lock_guard<std::mutex> g(m_->pool_mu);
        m_->idle.push_back(h_);
        m_->pool_cv.notify_one();
    }
    call_t(const call_t &) = delete;
    call_t &operator=(const call_t &) = delete;

    // Calls proc with req (its header filled here) into rep: 0 or the status
    // (the RPC's failure, else the server's). TBS_ST_TIMEOUT, without a
    // call, when no connection came free (lease).
    // as: another identity than the call's own.
    template <class Req, class Rep>
    tbs_status_t rpc(uint32_t proc, const char *name, xdrproc_t xa, Req *req, xdrproc_t xr, Rep *rep,
                     const view_client_cred_t *as = nullptr)
    {
        if (h_ == nullptr && !lease())
            return TBS_ST_TIMEOUT;
        view_client_fill_hdr(h_, &req->hdr);
        const tbs_status_t st = view_client_call_as(h_, as != nullptr ? as : &cred_, proc, name, xa, req, xr, rep);
        answered_ = st == 0;
        return st != 0 ? st : rep->hdr.status;
    }
    // Whether the server answered the last call (a failure it answered is
    // its word; any other may not have reached it).
    bool answered() const { return answered_; }
    // The errno for a failed call's status.
    int err(tbs_status_t st) const
    {
        if (req_ != nullptr && fuse_req_interrupted(req_))
            return EINTR;
        return errno_of_status(st);
    }
    vmount_t *m() const { return m_; }
    const view_client_cred_t &cred() const { return cred_; }

private:
    static void interrupted(fuse_req_t, void *data) { view_client_abort(static_cast<view_client_h_t>(data)); }
    // An interrupt of a request waiting for a connection wakes the waiters.
    // libfuse calls this holding the request's lock: so no one asks about an
    // interrupt (fuse_req_interrupted takes that lock) while holding pool_mu.
    static void wake(fuse_req_t, void *data)
    {
        auto *m = static_cast<vmount_t *>(data);
        std::lock_guard<std::mutex> g(m->pool_mu);
        m->interrupts++;
        m->pool_cv.notify_all();
    }
    // Takes a connection from the pool: true; false when none came free
    // within the call's time-out (on the loop's clock, which tests drive),
    // or when the request was interrupted, before or while it waited (and
    // for good: its later calls fail at once).
    bool lease()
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
                std::lock_guard<std::mutex> g(m_->pool_mu);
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
            std::unique_lock<std::mutex> g(m_->pool_mu);
            if (m_->idle.empty() && m_->interrupts == seen)
                m_->pool_cv.wait_for(g, std::chrono::milliseconds(driven ? std::min<int64_t>(left, 5) : left));
        }
        view_client_reset_abort(h_);
        // An interrupt from here on, even one that came before, ends the
        // request's calls.
        if (req_ != nullptr)
            fuse_req_interrupt_func(req_, interrupted, h_);
        return true;
    }
    vmount_t *m_;
    fuse_req_t req_ = nullptr;
    view_client_cred_t cred_{};
    view_client_h_t h_ = nullptr;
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
};

// --- Attributes ------------------------------------------------------------------------------

vmount_t *mount_of(fuse_req_t req) { return static_cast<vmount_t *>(fuse_req_userdata(req)); }

struct timespec ts_of(const tbs_timeval_t &t) { return {t.tv_sec, (long)t.tv_usec * 1000}; }
tbs_timeval_t tv_of(const struct timespec &t) { return {(int32_t)t.tv_sec, (int32_t)(t.tv_nsec / 1000)}; }

int id_of(int id) { return id < 0 ? 65534 : id; } // nobody for an id no sid carries

// The stat form of a server's attributes for inode ino.
struct stat stat_of(const view_vstat_t &v, uint64_t ino)
{
    const tbs_fstat_db_t &f = v.fstat;
    struct stat st {};
    mode_t type = S_IFREG;
    switch (f.type) {
    case TBS_FTYPE_DIR: type = S_IFDIR; break;
    case TBS_FTYPE_LNK: type = S_IFLNK; break;
    case TBS_FTYPE_FIFO: type = S_IFIFO; break;
    case TBS_FTYPE_CHR: type = S_IFCHR; break;
    case TBS_FTYPE_BLK: type = S_IFBLK; break;
    default: break;
    }
    st.st_ino = ino;
    st.st_mode = type | (f.mode & 07777);
    st.st_nlink = f.nlink > 0 ? f.nlink : 1;
    st.st_uid = (uid_t)id_of(credutl_sid_to_uid(&f.usid));
    st.st_gid = (gid_t)id_of(credutl_sid_to_gid(&f.gsid));
    st.st_size = (off_t)f.size;
    st.st_blksize = 4096;
    st.st_blocks = (blkcnt_t)((f.size + 511) / 512);
    st.st_atim = ts_of(f.atime);
    st.st_mtim = ts_of(f.mtime);
    st.st_ctim = ts_of(f.ctime);
    return st;
}

// A stable number for key, never 0 or 1 and not another key's: the key's
// hash, probed on from there on a collision. mu is held.
uint64_t number_for(vmount_t *m, const std::string &key)
{
    uint64_t h = 14695981039346656037ull; // FNV-1a
    for (unsigned char c : key)
        h = (h ^ c) * 1099511628211ull;
    for (;;) {
        h &= 0x7fffffffffffffffull; // some programs keep inode numbers signed
        if (h > 1 && m->nodes.count(h) == 0)
            return h;
        h = h * 6364136223846793005ull + 1442695040888963407ull;
    }
}

// The node of key, made when new (ino from the key). mu is held.
node_t *node_for_key(vmount_t *m, const std::string &key)
{
    auto it = m->by_key.find(key);
    if (it != m->by_key.end())
        return m->nodes.at(it->second).get();
    auto n = std::make_unique<node_t>();
    n->ino = number_for(m, key);
    n->key = key;
    node_t *p = n.get();
    m->by_key[key] = p->ino;
    m->nodes[p->ino] = std::move(n);
    return p;
}

// The key of name in directory parent, for the tables by place.
std::string place_key(uint64_t parent, const std::string &name) { return std::to_string(parent) + "/" + name; }

// Takes n out of the index by place. mu is held.
void unplace(vmount_t *m, node_t *n)
{
    if (!n->placed)
        return;
    auto range = m->by_place.equal_range(place_key(n->parent, n->name));
    for (auto it = range.first; it != range.second; ++it)
        if (it->second == n->ino) {
            m->by_place.erase(it);
            break;
        }
    n->placed = false;
}

// Puts n into the index by place when it has a place. mu is held.
void place(vmount_t *m, node_t *n)
{
    unplace(m, n);
    if (n->parent != 0) {
        m->by_place.emplace(place_key(n->parent, n->name), n->ino);
        n->placed = true;
    }
}

// Has the kernel forget name in dir and dir's listing and attributes (a
// change of the name whose answer was lost: the server may have made it).
// The listing and attributes at once, before the change's caller has its
// answer (that takes no lock the caller holds); the name from the teller,
// as it takes the directory's lock, which the caller holds until then.
void forget_in_kernel(vmount_t *m, uint64_t dir, const std::string &name)
{
    std::lock_guard<std::mutex> g(m->forget_mu);
    if (m->se == nullptr)
        return;
    (void)fuse_lowlevel_notify_inval_inode(m->se, dir, 0, 0);
    m->to_forget.emplace_back(dir, name);
    m->forget_cv.notify_one();
}

// Has the kernel forget what it holds of ino's attributes and data (a change
// of them whose answer was lost), before the change's caller has its answer.
void forget_attrs_in_kernel(vmount_t *m, uint64_t ino)
{
    std::lock_guard<std::mutex> g(m->forget_mu);
    if (m->se != nullptr)
        (void)fuse_lowlevel_notify_inval_inode(m->se, ino, 0, 0);
}

void *teller_main(void *arg)
{
    vmount_t *m = static_cast<vmount_t *>(arg);
    std::unique_lock<std::mutex> g(m->forget_mu);
    for (;;) {
        m->forget_cv.wait(g, [m] { return m->forget_stop || !m->to_forget.empty(); });
        if (m->forget_stop)
            return nullptr;
        const auto [dir, name] = m->to_forget.front();
        m->to_forget.pop_front();
        g.unlock();
        (void)fuse_lowlevel_notify_inval_entry(m->se, dir, name.c_str(), name.size());
        g.lock();
    }
}

// Frees node n (ino). mu is held.
void drop_node(vmount_t *m, node_t *n)
{
    unplace(m, n);
    m->by_key.erase(n->key);
    m->nodes.erase(n->ino);
}

node_t *find_node(vmount_t *m, uint64_t ino)
{
    auto it = m->nodes.find(ino);
    return it == m->nodes.end() ? nullptr : it->second.get();
}

// The identity an object's number derives from: its oid, else its place in
// its repository's database.
std::string object_key(const view_vstat_t &v, const view_fhandle_t *fh)
{
    static const tbs_oid_t null_oid{};
    if (fh == nullptr || memcmp(&v.obj_oid, &null_oid, sizeof null_oid) != 0)
        return "O" + std::string(reinterpret_cast<const char *>(&v.obj_oid), sizeof v.obj_oid);
    return "D" + std::string(reinterpret_cast<const char *>(&fh->vob_uuid), sizeof fh->vob_uuid) +
           std::to_string((int32_t)fh->obj_dbid);
}

double lifetime(bool cacheable, double t) { return cacheable ? t : 0.0; }

bool same_cred(const view_client_cred_t &a, const view_client_cred_t &b)
{
    return a.uid == b.uid && a.gid == b.gid && a.ngroups == b.ngroups &&
           std::equal(a.groups, a.groups + a.ngroups, b.groups);
}

// The mount's own identity, for the few calls it makes for itself rather
// than for a caller (root on a mount that serves every user).
view_client_cred_t mount_self() { return {geteuid(), getegid(), 0, {}}; }

struct timespec later(const struct timespec &a, const struct timespec &b) { return ns_between(a, b) > 0 ? b : a; }

// mode without what a write by another than root clears: the set-user bit,
// and the set-group bit where group execute is on.
unsigned without_setid(unsigned mode)
{
    return mode & ~(unsigned)(S_ISUID | ((mode & S_IXGRP) != 0 ? S_ISGID : 0));
}

// Marks n written or cut by another than root. mu is held.
void note_setid_killed(node_t *n)
{
    n->kill_setid = true;
    if ((n->pending.mask & VIEW_SATTR_MODE) && without_setid(n->pending.mode) != n->pending.mode) {
        n->pending.mode = without_setid(n->pending.mode); // a mode held before the write loses them too
        n->pending_gen++;
    }
}

// Whether n's size is newer in its container than in the server's
// attributes the mount knows: written since the server had it, or sent and
// not yet answered (meanwhile the server may still answer the older size).
// mu is held.
bool size_unsent(const node_t &n) { return n.dirty || n.sending > 0; }

// Whether a program must be shown more of n than the server has: changes
// held back, or a size the server's answers may not have yet. mu is held.
bool held_back(const node_t &n) { return n.pending.mask != 0 || size_unsent(n); }

// Whether n holds changes that no call on its way carries. mu is held.
bool unsent(const node_t &n) { return n.pending.mask != 0 || n.dirty; }

// The changes of p (mode, owner, group, times) over st.
void apply_changes(const view_set_attr_t &p, struct stat *st)
{
    if (p.mask & VIEW_SATTR_MODE)
        st->st_mode = (st->st_mode & S_IFMT) | (p.mode & 07777);
    if (p.mask & VIEW_SATTR_USID)
        st->st_uid = (uid_t)id_of(credutl_sid_to_uid(&p.usid));
    if (p.mask & VIEW_SATTR_GSID)
        st->st_gid = (gid_t)id_of(credutl_sid_to_gid(&p.gsid));
    if (p.mask & VIEW_SATTR_ATIME)
        st->st_atim = ts_of(p.atime);
    if (p.mask & VIEW_SATTR_MTIME)
        st->st_mtim = ts_of(p.mtime);
}

// What a program is to see of n: the server's attributes with the changes
// held back over them (set-id bits a write cleared among them), and, when
// written since the server had its size, the container's size and time. mu
// is held.
struct stat shown_attr(const node_t &n)
{
    struct stat st = n.attr;
    const view_set_attr_t &p = n.pending;
    if (n.kill_setid)
        st.st_mode = (st.st_mode & S_IFMT) | without_setid(st.st_mode & 07777);
    apply_changes(p, &st);
    if (p.mask != 0)
        st.st_ctim = later(st.st_ctim, n.pending_at);
    struct stat cs {};
    if (size_unsent(n) && !n.fds.empty() && fstat(n.fds.front(), &cs) == 0) {
        st.st_size = cs.st_size;
        st.st_blocks = cs.st_blocks;
        if (!(p.mask & VIEW_SATTR_MTIME))
            st.st_mtim = cs.st_mtim;
        st.st_ctim = later(st.st_ctim, cs.st_ctim);
    }
    return st;
}

// What a program is to see of n, removed while open: what is known here
// (nothing is left to send it to), with its container's size. mu is held.
struct stat removed_while_open(const node_t &n)
{
    struct stat st = shown_attr(n), cs {};
    if (fstat(n.fds.front(), &cs) == 0) {
        st.st_size = cs.st_size;
        st.st_blocks = cs.st_blocks;
    }
    st.st_nlink = 0;
    return st;
}

// A size of a node's on its way to the server, counted in the node's
// sending from construction (with mu held) until end() (with mu held) or
// the guard's own end (mu taken then), so that no failure path leaves it
// counted. A node dropped meanwhile is not touched.
class size_on_way_t {
public:
    size_on_way_t(vmount_t *m, node_t *n) : m_(m), ino_(n != nullptr ? n->ino : 0)
    {
        if (n != nullptr)
            n->sending++;
    }
    ~size_on_way_t()
    {
        if (ino_ == 0)
            return;
        std::lock_guard<std::mutex> g(m_->mu);
        end(find_node(m_, ino_));
    }
    size_on_way_t(const size_on_way_t &) = delete;
    size_on_way_t &operator=(const size_on_way_t &) = delete;
    // The answer is in: n (ino's node, or nullptr) no longer counts it.
    void end(node_t *n)
    {
        if (ino_ != 0 && n != nullptr && n->sending > 0)
            n->sending--;
        ino_ = 0;
    }

private:
    vmount_t *m_;
    uint64_t ino_;
};

// Records a directory's attributes as the answer to a change of its names
// gave them: its getattr is answered from them for as long as the kernel
// keeps cacheable attributes (the kernel forgets a directory's attributes
// at each change of its names, and with permissions checked on each path
// walk would ask at the next one). mu is taken.
void note_dir(vmount_t *m, fuse_ino_t dir, const view_vstat_t &v)
{
    if (v.fstat.type != TBS_FTYPE_DIR)
        return; // not given
    std::lock_guard<std::mutex> g(m->mu);
    node_t *n = find_node(m, dir);
    if (n == nullptr || (n->synthetic && !n->repo_root) || !n->cacheable)
        return;
    n->attr = stat_of(v, dir);
    n->attr_until = mono_after(m->opt.attr_timeout);
}

// Records what a reply says of an object met under parent as name: its node,
// handle (when given) and attributes; one more kernel reference when counted.
// Fills e for the reply. Its inode number (the node itself may go as soon as
// mu is let go). mu is taken.
uint64_t note_object(vmount_t *m, int repo, uint64_t parent, const std::string &name, const view_fhandle_t *fh,
                    const view_vstat_t &v, bool cacheable, bool counted, fuse_entry_param *e)
{
    std::lock_guard<std::mutex> g(m->mu);
    node_t *n = node_for_key(m, object_key(v, fh));
    n->repo = repo;
    unplace(m, n);
    if (fh != nullptr) {
        n->fh = *fh;
        n->have_fh = true;
    }
    if (!n->repo_root) {
        n->parent = parent;
        n->name = name;
        n->unlinked = false;
    }
    place(m, n);
    n->attr = stat_of(v, n->ino);
    n->cacheable = cacheable;
    if (counted)
        n->nlookup++;
    if (e != nullptr) {
        memset(e, 0, sizeof *e);
        e->ino = n->ino;
        e->attr = shown_attr(*n);
        e->attr_timeout = held_back(*n) ? 0 : lifetime(cacheable, m->opt.attr_timeout);
        e->entry_timeout = lifetime(cacheable, m->opt.entry_timeout);
    }
    return n->ino;
}

// The attributes of a synthetic directory: read and search for everyone.
struct stat synthetic_attr(const vmount_t *m, const node_t &n)
{
    struct stat st {};
    st.st_ino = n.ino;
    st.st_mode = S_IFDIR | 0555;
    st.st_nlink = 2;
    st.st_blksize = 4096;
    st.st_atim = st.st_mtim = st.st_ctim = m->started;
    return st;
}

// --- Handles -----------------------------------------------------------------------------

struct target_t {
    view_fhandle_t fh{};
    int repo = -1;
    bool synthetic = false;
    bool fresh = false;     // the handle was just fetched, with the node's attributes
    bool cacheable = false; // ... which the server called cacheable
};

// as: asked with that identity instead of the call's.
tbs_status_t lookup_name(call_t &c, const target_t &dir, const char *name, reply_t<view_lookup_reply_t> *rep,
                         const view_client_cred_t *as = nullptr)
{
    view_lookup_req_t req{};
    req.dir = dir.fh;
    req.name = const_cast<char *>(name);
    req.mode = 0;
    req.residual = const_cast<char *>("");
    return c.rpc(VIEW_PROC_LOOKUP, "lookup", (xdrproc_t)xdr_view_lookup_req_t, &req,
                 (xdrproc_t)xdr_view_lookup_reply_t, &rep->r, as);
}

// The handle of a repository's root, from the server.
tbs_status_t replica_root(call_t &c, int repo, reply_t<view_getattr_reply_t> *rep)
{
    const repo_t &r = c.m()->repos[(size_t)repo];
    view_replica_root_req_t req{};
    req.replica_uuid = r.uuid;
    req.host = const_cast<char *>(r.host.c_str());
    req.host_path = const_cast<char *>(r.storage.c_str());
    req.residual = const_cast<char *>("");
    return c.rpc(VIEW_PROC_REPLICA_ROOT, "replica_root", (xdrproc_t)xdr_view_replica_root_req_t, &req,
                 (xdrproc_t)xdr_view_getattr_reply_t, &rep->r);
}

// Records the handle and attributes just fetched for ino, for t as well:
// 0, or ESTALE when the node went meanwhile.
int took_handle(vmount_t *m, uint64_t ino, const view_fhandle_t &fh, const view_vstat_t &v, bool cacheable,
                target_t *t)
{
    std::lock_guard<std::mutex> g(m->mu);
    node_t *n = find_node(m, ino);
    if (n == nullptr)
        return ESTALE;
    n->fh = fh;
    n->have_fh = true;
    n->attr = stat_of(v, ino);
    n->cacheable = cacheable;
    t->fh = fh;
    t->fresh = true;
    t->cacheable = cacheable;
    return 0;
}

int find_by_place(call_t &c, uint64_t ino, target_t *t, int depth);

// What ino is, with its server handle: fetched (a repository root's from the
// server, a listed name's by looking it up in its directory) when not known
// yet. 0, ESTALE for a forgotten node or one whose name now names another
// object, or the call's errno.
int resolve(call_t &c, uint64_t ino, target_t *t, int depth = 0)
{
    vmount_t *m = c.m();
    {
        std::lock_guard<std::mutex> g(m->mu);
        node_t *n = find_node(m, ino);
        if (n == nullptr)
            return ESTALE;
        t->repo = n->repo;
        t->synthetic = n->synthetic && !n->repo_root;
        if (t->synthetic || n->have_fh) {
            t->fh = n->fh;
            return 0;
        }
    }
    return find_by_place(c, ino, t, depth);
}

// A handle the server called stale, made good again: by the server's
// revalidation (a version whose element now selects another version), else
// by finding the object again by its place, as a recovery of the view's
// database gives every view-private object a new handle. true with t->fh
// replaced.
bool revalidate(call_t &c, uint64_t ino, target_t *t, int depth = 0)
{
    view_getattr_req_t req{};
    req.file = t->fh;
    reply_t<view_root_reply_t> rep((xdrproc_t)xdr_view_root_reply_t);
    if (c.rpc(VIEW_PROC_REVALIDATE, "revalidate", (xdrproc_t)xdr_view_getattr_req_t, &req,
              (xdrproc_t)xdr_view_root_reply_t, &rep.r) == 0) {
        std::lock_guard<std::mutex> g(c.m()->mu);
        node_t *n = find_node(c.m(), ino);
        if (n == nullptr)
            return false;
        // A view-private object never turns into another: a handle of
        // another one is no revalidation of it.
        if ((t->fh.flags & FH_VIEW_OBJECT) == 0 || object_key(rep.r.vstat, &rep.r.file) == n->key) {
            n->fh = rep.r.file;
            n->attr = stat_of(rep.r.vstat, ino);
            t->fh = n->fh;
            return true;
        }
    }
    return find_by_place(c, ino, t, depth) == 0;
}

// ino's object found by its place: a repository's root from the server, any
// other node by looking its name up in its directory (whose own handle is
// made good again when stale), taken only when the name still names the
// same object. 0 with its handle and attributes recorded, for t as well;
// ESTALE for a node forgotten, without a place, or whose name now names
// another object or none; or the call's errno.
int find_by_place(call_t &c, uint64_t ino, target_t *t, int depth)
{
    vmount_t *m = c.m();
    uint64_t parent = 0;
    std::string name, key;
    bool root = false;
    {
        std::lock_guard<std::mutex> g(m->mu);
        node_t *n = find_node(m, ino);
        if (n == nullptr || (n->synthetic && !n->repo_root))
            return ESTALE;
        t->repo = n->repo;
        root = n->repo_root;
        parent = n->parent;
        name = n->name;
        key = n->key;
    }
    if (root) {
        reply_t<view_getattr_reply_t> rep((xdrproc_t)xdr_view_getattr_reply_t);
        const tbs_status_t st = replica_root(c, t->repo, &rep);
        if (st != 0)
            return c.err(st);
        return took_handle(m, ino, rep.r.file, rep.r.vstat, rep.r.cacheable != 0, t);
    }
    if (parent == 0 || depth > 64)
        return ESTALE;
    target_t dir;
    int e = resolve(c, parent, &dir, depth + 1);
    if (e != 0)
        return e;
    reply_t<view_lookup_reply_t> rep((xdrproc_t)xdr_view_lookup_reply_t);
    tbs_status_t st = lookup_name(c, dir, name.c_str(), &rep);
    if (st == TBS_ST_ESTALE && revalidate(c, parent, &dir, depth + 1)) {
        view_client_freeres(rep.x, &rep.r);
        rep.r = {};
        st = lookup_name(c, dir, name.c_str(), &rep);
    }
    if (st != 0)
        return st == TBS_ST_ENOENT ? ESTALE : c.err(st);
    if (object_key(rep.r.vstat, &rep.r.file) != key)
        return ESTALE;
    return took_handle(m, ino, rep.r.file, rep.r.vstat, rep.r.cacheable != 0, t);
}

// Runs fn(t) for ino's handle, once more after a revalidation when the
// server calls the handle stale: 0, or the errno.
template <class F> int with_handle(call_t &c, uint64_t ino, F &&fn)
{
    target_t t;
    int e = resolve(c, ino, &t);
    if (e != 0)
        return e;
    if (t.synthetic)
        return EINVAL; // the mount's own directories have no object behind them
    tbs_status_t st = fn(t);
    if (st == TBS_ST_ESTALE && revalidate(c, ino, &t))
        st = fn(t);
    return st == 0 ? 0 : c.err(st);
}

// --- Synthetic directories -------------------------------------------------------------------

// The node of a synthetic directory for key, made when new. mu is held.
node_t *synthetic_node(vmount_t *m, const std::string &key)
{
    node_t *n = node_for_key(m, key);
    n->synthetic = true;
    n->nlookup = 1; // never forgotten
    return n;
}

// The root and one directory per component of each tag; a tag's last
// component is its repository's root. Tags that are not absolute, or name
// "." or ".." or the root itself, or lie below another tag, are left out.
void build_tree(vmount_t *m)
{
    std::lock_guard<std::mutex> g(m->mu);
    auto root = std::make_unique<node_t>();
    root->ino = FUSE_ROOT_ID;
    root->key = "S/";
    root->synthetic = true;
    root->nlookup = 1;
    m->by_key[root->key] = FUSE_ROOT_ID;
    m->nodes[FUSE_ROOT_ID] = std::move(root);
    for (size_t i = 0; i < m->repos.size(); i++) {
        const std::string &tag = m->repos[i].tag;
        if (tag.size() < 2 || tag[0] != '/')
            continue;
        std::vector<std::string> parts;
        bool ok = true;
        for (size_t at = 1; at <= tag.size();) {
            size_t end = tag.find('/', at);
            if (end == std::string::npos)
                end = tag.size();
            const std::string p = tag.substr(at, end - at);
            if (p == "." || p == ".." || p.size() > VIEW_MAX_NAME)
                ok = false;
            if (!p.empty())
                parts.push_back(p);
            at = end + 1;
        }
        if (!ok || parts.empty())
            continue;
        node_t *dir = m->nodes.at(FUSE_ROOT_ID).get();
        std::string path;
        for (size_t k = 0; k < parts.size() && dir != nullptr; k++) {
            path += "/" + parts[k];
            auto it = dir->children.find(parts[k]);
            node_t *child = it != dir->children.end() ? m->nodes.at(it->second).get() : nullptr;
            if (child != nullptr && child->repo_root)
                dir = nullptr; // below another repository's root: not ours to make
            else if (child == nullptr) {
                child = synthetic_node(m, "S" + path);
                dir->children[parts[k]] = child->ino;
            }
            if (dir != nullptr && k + 1 == parts.size() && child->children.empty() && !child->repo_root) {
                child->repo_root = true;
                child->repo = (int)i;
            }
            if (dir != nullptr)
                dir = child;
        }
    }
}

// --- Operations -----------------------------------------------------------------------------

bool name_too_long(const char *name) { return strlen(name) > VIEW_MAX_NAME; }

void op_init(void *userdata, struct fuse_conn_info *conn)
{
    (void)userdata;
    if (conn->capable & FUSE_CAP_READDIRPLUS)
        conn->want |= FUSE_CAP_READDIRPLUS;
    conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO; // every listing brings its attributes: no lookup per name
    conn->max_background = 64;
}

constexpr size_t ABSENT_KEPT = 4096; // absent names remembered before the stale ones go

// Forgets that name in parent was absent: a change of that name is being
// made here (whatever its outcome, the server is asked next time). mu is
// held.
void forget_absent(vmount_t *m, fuse_ino_t parent, const char *name)
{
    m->name_changes++;
    m->absent.erase(place_key(parent, name));
    node_t *p = find_node(m, parent);
    if (p != nullptr && p->made_until.tv_sec != 0)
        p->made_names.emplace(name);
}

// How long, in ns, a lookup of name in p (a directory made here) is answered
// absent without a call: 0 once its lifetime has passed or for a name
// changed in it since. mu is held.
int64_t absent_in_made(node_t *p, const char *name)
{
    if (p->made_until.tv_sec == 0)
        return 0;
    const int64_t left = ns_between(mono_after(0), p->made_until);
    if (left <= 0) {
        p->made_until = {};
        p->made_names.clear();
        return 0;
    }
    return p->made_names.count(name) != 0 ? 0 : left;
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    vmount_t *m = mount_of(req);
    if (name_too_long(name)) {
        fuse_reply_err(req, ENAMETOOLONG);
        return;
    }
    fuse_entry_param e{};
    {
        std::lock_guard<std::mutex> g(m->mu);
        node_t *p = find_node(m, parent);
        if (p == nullptr) {
            fuse_reply_err(req, ESTALE);
            return;
        }
        // Absent a moment ago, and no change of the name made here since:
        // as the kernel would have kept the answer. It asks again before a
        // create, a link or a rename onto the name, which the server then
        // refuses should another client have made it meanwhile.
        auto gone = m->absent.find(place_key(parent, name));
        if (gone != m->absent.end()) {
            const int64_t left = ns_between(mono_after(0), gone->second);
            if (left > 0) {
                e.entry_timeout = (double)left / 1e9;
                fuse_reply_entry(req, &e);
                return;
            }
            m->absent.erase(gone);
        }
        if (const int64_t left = absent_in_made(p, name); left > 0) {
            e.entry_timeout = (double)left / 1e9;
            fuse_reply_entry(req, &e);
            return;
        }
        if (p->synthetic && !p->repo_root) {
            auto it = p->children.find(name);
            if (it == p->children.end()) {
                e.entry_timeout = m->opt.entry_timeout;
                fuse_reply_entry(req, &e); // a name the mount does not have: cached as absent
                return;
            }
            node_t *child = m->nodes.at(it->second).get();
            e.ino = child->ino;
            e.attr = synthetic_attr(m, *child);
            e.entry_timeout = m->opt.entry_timeout;
            // A repository's root has the server's attributes: asked for at once.
            e.attr_timeout = child->repo_root ? 0 : m->opt.attr_timeout;
            child->nlookup++;
            fuse_reply_entry(req, &e);
            return;
        }
    }
    call_t c(m, req);
    target_t dir;
    int err = resolve(c, parent, &dir);
    if (err != 0) {
        fuse_reply_err(req, err);
        return;
    }
    uint64_t changes = 0;
    {
        std::lock_guard<std::mutex> g(m->mu);
        changes = m->name_changes;
    }
    reply_t<view_lookup_reply_t> rep((xdrproc_t)xdr_view_lookup_reply_t);
    tbs_status_t st = lookup_name(c, dir, name, &rep);
    if (st == TBS_ST_ESTALE && revalidate(c, parent, &dir))
        st = lookup_name(c, dir, name, &rep);
    if (st == TBS_ST_ENOENT && !fuse_req_interrupted(req)) {
        e.entry_timeout = m->opt.entry_timeout; // kept as absent: names made here replace it
        {
            std::lock_guard<std::mutex> g(m->mu);
            if (m->name_changes == changes && m->opt.entry_timeout > 0) {
                const struct timespec now = mono_after(0);
                if (m->absent.size() >= ABSENT_KEPT)
                    std::erase_if(m->absent, [&](const auto &a) { return ns_between(now, a.second) <= 0; });
                if (m->absent.size() >= ABSENT_KEPT)
                    m->absent.clear();
                m->absent[place_key(parent, name)] = mono_after(m->opt.entry_timeout);
            }
        }
        fuse_reply_entry(req, &e);
        return;
    }
    if (st != 0) {
        fuse_reply_err(req, c.err(st));
        return;
    }
    note_object(m, dir.repo, parent, name, &rep.r.file, rep.r.vstat, rep.r.cacheable != 0, true, &e);
    fuse_reply_entry(req, &e);
}

// Drops n kernel references of ino; a node without any goes.
void forget_one(vmount_t *m, fuse_ino_t ino, uint64_t n)
{
    std::lock_guard<std::mutex> g(m->mu);
    node_t *node = find_node(m, ino);
    if (node == nullptr || node->synthetic)
        return;
    node->nlookup = node->nlookup > n ? node->nlookup - n : 0;
    if (node->nlookup == 0 && node->fds.empty() && !unsent(*node)) // else found again by its next lookup
        drop_node(m, node);
}

void op_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup)
{
    forget_one(mount_of(req), ino, nlookup);
    fuse_reply_none(req);
}

void op_forget_multi(fuse_req_t req, size_t count, struct fuse_forget_data *forgets)
{
    for (size_t i = 0; i < count; i++)
        forget_one(mount_of(req), forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(req);
}

// Sends sa as ino's changes (setattr) as `as` (else c's identity), on a
// handle found again when the server calls it stale: 0 with the answer in
// rep, or the errno.
int set_attrs(call_t &c, uint64_t ino, const view_set_attr_t &sa, reply_t<view_dir_reply_t> *rep,
              const view_client_cred_t *as = nullptr)
{
    return with_handle(c, ino, [&](const target_t &t) -> tbs_status_t {
        view_setattr_req_t req{};
        req.file = t.fh;
        req.sattr = sa;
        view_client_freeres(rep->x, &rep->r);
        rep->r = {};
        return c.rpc(VIEW_PROC_SETATTR, "setattr", (xdrproc_t)xdr_view_setattr_req_t, &req,
                     (xdrproc_t)xdr_view_dir_reply_t, &rep->r, as);
    });
}

// Takes n's kept container out of its descriptors once nothing is left to
// send from it: the descriptor to close once mu is let go, else -1. mu is
// held.
int take_kept(node_t *n)
{
    if (n->kept_fd < 0 || unsent(*n) || n->sending > 0)
        return -1;
    const int fd = n->kept_fd;
    n->kept_fd = -1;
    std::erase(n->fds, fd);
    return fd;
}

// Sends in one setattr what the server does not have yet of a file: the
// changes held back while it was open for writing, and, when it was written
// since the server last had them, its size and modification time from its
// container (fd, else one of the node's), each with the identity that made
// it. A handle the server calls stale is found again (with_handle). 0 when
// sent, when nothing was held, or when the object is gone (its last name
// was removed here: nothing is left to record the changes in); else the
// errno, with everything held to be sent again, but where no writer is left
// to send it again (none, or only the one being released) and the server
// refused: then what the refused call carried is dropped, said on standard
// error, and the server's attributes hold (0).
int send_changes(call_t &c, uint64_t ino, int fd, bool releasing = false)
{
    vmount_t *m = c.m();
    view_set_attr_t sa{};
    view_client_cred_t as = c.cred();
    uint64_t gen = 0;
    bool wrote = false, kill_setid = false;
    unsigned mode = 0;
    fileutl_fd_guard copy; // the node's descriptor may be closed by another thread meanwhile
    std::optional<size_on_way_t> on_way;
    {
        std::lock_guard<std::mutex> g(m->mu);
        node_t *n = find_node(m, ino);
        if (n == nullptr || !unsent(*n))
            return 0;
        wrote = n->dirty;
        if (wrote && fd < 0 && !n->fds.empty()) {
            copy.reset(fcntl(n->fds.front(), F_DUPFD_CLOEXEC, 0));
            fd = copy.get();
        }
        n->dirty = false; // a write from here on marks it again
        if (wrote)
            on_way.emplace(m, n); // until answered, the container's size is shown
        sa = n->pending;
        gen = n->pending_gen;
        kill_setid = n->kill_setid;
        mode = n->attr.st_mode & 07777;
        as = sa.mask != 0 ? n->pending_cred : wrote ? n->dirty_cred : c.cred();
    }
    struct stat cs {};
    if (wrote && (fd < 0 || fstat(fd, &cs) != 0)) {
        std::lock_guard<std::mutex> g(m->mu);
        node_t *n = find_node(m, ino);
        if (n != nullptr)
            n->dirty = true;
        on_way->end(n);
        return EIO;
    }
    const bool size_alone = sa.mask == 0;
    if (wrote) {
        sa.mask |= VIEW_SATTR_SIZE;
        sa.size = (uint64_t)cs.st_size;
        if (!(sa.mask & VIEW_SATTR_MTIME)) { // times set after the last write stay
            sa.mask |= VIEW_SATTR_MTIME;
            sa.mtime = tv_of(cs.st_mtim);
        }
    }
    reply_t<view_dir_reply_t> rep((xdrproc_t)xdr_view_dir_reply_t);
    // The server clears the set-id bits of a write sent by another than
    // root; root's are cleared here.
    auto as_sent_by = [&](const view_client_cred_t &who) {
        view_set_attr_t out = sa;
        if (wrote && kill_setid && who.uid == 0 && !(sa.mask & VIEW_SATTR_MODE) && without_setid(mode) != mode) {
            out.mask |= VIEW_SATTR_MODE;
            out.mode = without_setid(mode);
        }
        return out;
    };
    int err = set_attrs(c, ino, as_sent_by(as), &rep, &as);
    // A descriptor open for writing stays so whatever becomes of the file's
    // mode (the kernel checked the right at the open): what its writes left
    // is recorded as the mount's own once the writer may no longer.
    const view_client_cred_t self = mount_self();
    if (err == EACCES && c.answered() && wrote && size_alone && !same_cred(as, self))
        err = set_attrs(c, ino, as_sent_by(self), &rep, &self);
    std::unique_lock<std::mutex> g(m->mu);
    node_t *n = find_node(m, ino);
    if (on_way)
        on_way->end(n);
    if (n == nullptr)
        return err == ESTALE || err == ENOENT ? 0 : err;
    const bool gone = (err == ESTALE || err == ENOENT) && n->unlinked;
    const bool refused = err != 0 && !gone && c.answered() && n->writers <= (releasing ? 1 : 0);
    if (gone) {
        // Removed while open: nothing is left to record the changes in but
        // what the mount knows of the file, for its descriptors.
        apply_changes(sa, &n->attr);
        if (wrote)
            n->attr.st_size = cs.st_size;
    }
    if (err != 0 && !gone && !refused) {
        if (wrote)
            n->dirty = true;
        return err;
    }
    if (refused)
        fprintf(stderr, "lensmount: the changed attributes of %s could not be recorded: %s\n", n->name.c_str(),
                strerror(err));
    if (n->pending_gen == gen)
        n->pending = {}; // else changed meanwhile: sent again with the later change
    if (err == 0) {
        n->attr = stat_of(rep.r.vstat, ino);
        if (!n->dirty)
            n->kill_setid = false; // the server has the write, and cleared the bits
    }
    const int kept = take_kept(n);
    g.unlock();
    if (kept >= 0)
        close(kept);
    return 0;
}

// Asks the server for ino's attributes (getattr, 108) as c's caller, into
// *rep: 0 or the errno.
int get_attrs(call_t &c, uint64_t ino, reply_t<view_getattr_reply_t> *rep)
{
    return with_handle(c, ino, [&](const target_t &t) -> tbs_status_t {
        view_getattr_req_t r{};
        r.file = t.fh;
        view_client_freeres(rep->x, &rep->r);
        rep->r = {};
        return c.rpc(VIEW_PROC_GETATTR, "getattr", (xdrproc_t)xdr_view_getattr_req_t, &r,
                     (xdrproc_t)xdr_view_getattr_reply_t, &rep->r);
    });
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
    vmount_t *m = mount_of(req);
    bool keep_held = false;
    {
        std::lock_guard<std::mutex> g(m->mu);
        node_t *n = find_node(m, ino);
        if (n == nullptr) {
            fuse_reply_err(req, ESTALE);
            return;
        }
        if (n->synthetic && !n->repo_root) {
            const struct stat st = synthetic_attr(m, *n);
            fuse_reply_attr(req, &st, m->opt.attr_timeout);
            return;
        }
        // A file being written here: the server's attributes with what this
        // mount holds back, which is newer than anything the server has.
        if (n->writers > 0 && held_back(*n)) {
            if (!n->links_unsure) {
                const struct stat st = shown_attr(*n);
                fuse_reply_attr(req, &st, 0);
                return;
            }
            keep_held = true; // asked for its links alone: what is held stays so
        }
        // A directory whose names just changed here: as the change left it.
        const int64_t left = ns_between(mono_after(0), n->attr_until);
        if (left > 0) {
            fuse_reply_attr(req, &n->attr, (double)left / 1e9);
            return;
        }
    }
    call_t c(m, req);
    int err = keep_held ? 0 : send_changes(c, ino, fi != nullptr ? reinterpret_cast<open_file_t *>(fi->fh)->fd : -1);
    if (err != 0) {
        fuse_reply_err(req, err);
        return;
    }
    // A name met in a listing is looked up when first needed, which brings
    // its attributes: no second call for them.
    target_t first;
    if (resolve(c, ino, &first) == 0 && first.fresh) {
        std::lock_guard<std::mutex> g(m->mu);
        if (node_t *n = find_node(m, ino)) {
            const struct stat st = shown_attr(*n);
            fuse_reply_attr(req, &st, held_back(*n) ? 0 : lifetime(first.cacheable, m->opt.attr_timeout));
            return;
        }
    }
    reply_t<view_getattr_reply_t> rep((xdrproc_t)xdr_view_getattr_reply_t);
    err = get_attrs(c, ino, &rep);
    std::lock_guard<std::mutex> g(m->mu);
    node_t *n = find_node(m, ino);
    if (err == ESTALE && n != nullptr && !n->fds.empty()) {
        const struct stat st = removed_while_open(*n);
        fuse_reply_attr(req, &st, 0);
        return;
    }
    if (err != 0 || n == nullptr) {
        fuse_reply_err(req, err != 0 ? err : ESTALE);
        return;
    }
    n->attr = stat_of(rep.r.vstat, ino);
    n->links_unsure = false;
    // A getattr reply is never marked cacheable: the lookup that named the
    // object says how long its attributes hold.
    const struct stat st = shown_attr(*n);
    fuse_reply_attr(req, &st, held_back(*n) ? 0 : lifetime(n->cacheable, m->opt.attr_timeout));
}

// Where a file's data is: a container beneath a storage, the view's or a
// repository's.
struct container_t {
    const vmc_storage_t *stg = nullptr;
    std::string rel; // beneath stg, as the server named it
};

// Keeps rel (beneath the view's storage) as the container of view-private
// ino for c's identity.
void keep_container(call_t &c, uint64_t ino, const std::string &rel)
{
    std::lock_guard<std::mutex> g(c.m()->mu);
    if (node_t *n = find_node(c.m(), ino)) {
        n->container = rel;
        n->container_cred = c.cred();
    }
}

// The container of ino's data and whether it is view-private: true with
// *where, else false with *err. A view-private file's container is asked
// for once by each identity (it stays the file's for its life): with
// cached, the answer to an earlier ask by the same one is used, and *cached
// says whether it was. The name is the server's, checked only when opened.
// as: asked with that identity instead of the call's, and the answer kept
// for nobody.
bool container_of(call_t &c, uint64_t ino, container_t *where, bool *view_private, int *err, bool *cached = nullptr,
                  const view_client_cred_t *as = nullptr)
{
    vmount_t *m = c.m();
    if (cached != nullptr) {
        std::lock_guard<std::mutex> g(m->mu);
        node_t *n = find_node(m, ino);
        *cached = n != nullptr && !n->container.empty() && same_cred(n->container_cred, c.cred());
        if (*cached) {
            where->stg = &m->view_stg;
            where->rel = n->container;
            *view_private = true;
            return true;
        }
    }
    reply_t<view_cltxt_reply_t> rep((xdrproc_t)xdr_view_cltxt_reply_t);
    int repo = -1;
    *err = with_handle(c, ino, [&](const target_t &t) -> tbs_status_t {
        repo = t.repo;
        *view_private = (t.fh.flags & FH_VIEW_OBJECT) != 0;
        view_readlink_req_t r{};
        r.file = t.fh;
        r.limit = PATH_LIMIT;
        view_client_freeres(rep.x, &rep.r);
        rep.r = {};
        return c.rpc(VIEW_PROC_CLTXT, "cltxt", (xdrproc_t)xdr_view_readlink_req_t, &r,
                     (xdrproc_t)xdr_view_cltxt_reply_t, &rep.r, as);
    });
    if (*err != 0)
        return false;
    const char *rel = rep.r.path != nullptr ? rep.r.path : "";
    if (!vmc_path_ok(rel)) {
        *err = EIO;
        return false;
    }
    where->rel = rel;
    if (rep.r.in_vob) {
        if (repo < 0 || (size_t)repo >= m->repos.size()) {
            *err = EIO;
            return false;
        }
        where->stg = &m->repos[(size_t)repo].stg;
    } else {
        where->stg = &m->view_stg;
        if (*view_private && as == nullptr)
            keep_container(c, ino, where->rel);
    }
    return true;
}

// The container of ino for a caller who is to write it, and does not read
// it: container_of, and where the server refuses it (it gives a container to
// those who may read it), asked as the mount itself and kept for nobody.
// Writing needs write permission alone, which the kernel checked on the
// mode and may_write asks of the server; what is written reaches the
// server as the caller's, for it to judge.
bool container_to_write(call_t &c, uint64_t ino, container_t *where, bool *view_private, int *err,
                        bool *cached = nullptr)
{
    if (container_of(c, ino, where, view_private, err, cached))
        return true;
    if (*err != EACCES)
        return false;
    const view_client_cred_t self = mount_self();
    return container_of(c, ino, where, view_private, err, nullptr, &self);
}

// Whether ino is a regular file whose size, as the server has it, is 0.
bool never_written(vmount_t *m, uint64_t ino)
{
    std::lock_guard<std::mutex> g(m->mu);
    const node_t *n = find_node(m, ino);
    return n != nullptr && S_ISREG(n->attr.st_mode) && n->attr.st_size == 0 && !size_unsent(*n);
}

// Records fd, ino's container opened by c's caller, as fi's open file.
void keep_open(call_t &c, uint64_t ino, int fd, bool writable, struct fuse_file_info *fi)
{
    auto owned = std::make_unique<open_file_t>();
    open_file_t *f = owned.get();
    f->fd = fd;
    f->writable = writable;
    f->cred = c.cred();
    f->ino = ino;
    {
        std::lock_guard<std::mutex> g(c.m()->mu);
        c.m()->files[f] = std::move(owned);
        node_t *n = find_node(c.m(), ino);
        if (n != nullptr) {
            n->fds.push_back(fd);
            if (f->writable)
                n->writers++;
        }
    }
    fi->fh = reinterpret_cast<uint64_t>(f);
}

// Opens ino's container (flags as vmc_open's) for fi and records it: 0 or
// the errno (EIO for a container that is not there).
int open_container(call_t &c, uint64_t ino, const container_t &where, int flags, struct fuse_file_info *fi)
{
    int fd = -1;
    const int err = vmc_open(*where.stg, where.rel.c_str(), flags, 0644, &fd);
    if (err != 0)
        return err == ENOENT ? EIO : err;
    keep_open(c, ino, fd, (flags & O_ACCMODE) != O_RDONLY, fi);
    return 0;
}

bool in_groups(const view_client_cred_t &c, gid_t gid);

// Whether c's caller may write ino's data, decided as the server decides
// the size a close sends it (root; the owner of a regular file; else the
// write bit of the caller's class), on the attributes the server answers
// now, to the caller: the kernel checked those it keeps, which another
// client may have changed since (a chmod through a second mount). The
// protocol has no question of access that changes nothing. 0, EACCES, or
// the call's errno.
int may_write(call_t &c, uint64_t ino)
{
    const view_client_cred_t &who = c.cred();
    if (who.uid == 0)
        return 0;
    reply_t<view_getattr_reply_t> rep((xdrproc_t)xdr_view_getattr_reply_t);
    const int err = get_attrs(c, ino, &rep);
    if (err != 0)
        return err;
    const struct stat st = stat_of(rep.r.vstat, ino);
    if (S_ISREG(st.st_mode) && st.st_uid == who.uid)
        return 0;
    const mode_t bit = st.st_uid == who.uid ? S_IWUSR : in_groups(who, st.st_gid) ? S_IWGRP : S_IWOTH;
    return (st.st_mode & bit) != 0 ? 0 : EACCES;
}

// Sets ino's container, open for writing as fd, to size once the server
// has taken that size. When it cannot be cut, the server is given back the
// size the container has (as c's caller, who was just let set one), so
// that the two agree again as far as they can. 0, or the cut's errno.
int cut_container(call_t &c, uint64_t ino, int fd, off_t size)
{
    if (ftruncate(fd, size) == 0)
        return 0;
    const int err = errno;
    struct stat cs {};
    if (fstat(fd, &cs) == 0) {
        view_set_attr_t sa{};
        sa.mask = VIEW_SATTR_SIZE;
        sa.size = (uint64_t)cs.st_size;
        reply_t<view_dir_reply_t> rep((xdrproc_t)xdr_view_dir_reply_t);
        (void)set_attrs(c, ino, sa, &rep);
    }
    return err;
}

// Empties ino's data for an open with O_TRUNC, as the kernel's truncation
// at an open does (size 0, a new modification time): what is held of the
// file goes first (a time set before the open is not to come after it, from
// a release the kernel sends late); then the server, as the caller, for it
// decides whether the caller may; then the container, open for writing as
// fd. 0 or the errno.
int truncate_at_open(call_t &c, uint64_t ino, int fd)
{
    if (const int held = send_changes(c, ino, fd); held != 0)
        return held;
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    view_set_attr_t sa{};
    sa.mask = VIEW_SATTR_SIZE | VIEW_SATTR_MTIME;
    sa.size = 0;
    sa.mtime = tv_of(now);
    reply_t<view_dir_reply_t> rep((xdrproc_t)xdr_view_dir_reply_t);
    const int err = set_attrs(c, ino, sa, &rep);
    if (err != 0)
        return err;
    {
        std::lock_guard<std::mutex> g(c.m()->mu);
        if (node_t *n = find_node(c.m(), ino))
            n->attr = stat_of(rep.r.vstat, ino);
    }
    return cut_container(c, ino, fd, 0);
}

// Opens a file: a version for reading, a view-private file's container as
// asked. Before a container is opened for writing the server has its say:
// an O_TRUNC is its truncation first, any other write the check of
// may_write; only then is the container cut or handed out.
void op_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
    vmount_t *m = mount_of(req);
    call_t c(m, req);
    container_t where;
    bool view_private = false, cached = false;
    int err = 0;
    const int acc = fi->flags & O_ACCMODE;
    const bool found = acc == O_WRONLY ? container_to_write(c, ino, &where, &view_private, &err, &cached)
                                       : container_of(c, ino, &where, &view_private, &err, &cached);
    if (!found) {
        fuse_reply_err(req, err);
        return;
    }
    const bool trunc = (fi->flags & O_TRUNC) != 0;
    if (!view_private && (acc != O_RDONLY || trunc)) {
        fuse_reply_err(req, EROFS); // a version is read-only
        return;
    }
    int fd = -1;
    err = vmc_open(*where.stg, where.rel.c_str(), acc, 0, &fd);
    if (err != 0 && cached) { // the container went (the object with it?): the server says
        if (!(acc == O_WRONLY ? container_to_write(c, ino, &where, &view_private, &err)
                              : container_of(c, ino, &where, &view_private, &err))) {
            fuse_reply_err(req, err);
            return;
        }
        err = vmc_open(*where.stg, where.rel.c_str(), acc, 0, &fd);
    }
    if (err == ENOENT && view_private && never_written(m, ino)) {
        // A file the server made and never had data for, without a
        // container: its create's answer was lost, and the container that
        // the creator makes with it was never made. Made now, empty, as the
        // server has the file.
        err = vmc_open(*where.stg, where.rel.c_str(), acc | O_CREAT, 0644, &fd);
    }
    fileutl_fd_guard for_cut; // a read-only open cuts through a descriptor of its own
    if (err == 0 && trunc && acc == O_RDONLY) {
        int wfd = -1;
        err = vmc_open(*where.stg, where.rel.c_str(), O_WRONLY, 0, &wfd);
        for_cut.reset(wfd);
    }
    if (err == 0 && trunc)
        err = truncate_at_open(c, ino, acc != O_RDONLY ? fd : for_cut.get());
    else if (err == 0 && acc != O_RDONLY)
        err = may_write(c, ino);
    if (err != 0) {
        if (fd >= 0)
            close(fd);
        fuse_reply_err(req, err == ENOENT ? EIO : err);
        return;
    }
    keep_open(c, ino, fd, acc != O_RDONLY, fi);
    bool kept = false;
    {
        std::lock_guard<std::mutex> g(m->mu);
        node_t *n = find_node(m, ino);
        kept = n != nullptr && n->kept_fd >= 0;
    }
    if (kept)
        (void)send_changes(c, ino, -1); // what a close could not send, now that the server answers; else kept
    fi->keep_cache = view_private ? 0 : 1; // a version's data never changes
    fuse_reply_open(req, fi);
}

void op_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, struct fuse_file_info *fi)
{
    const open_file_t *f = reinterpret_cast<open_file_t *>(fi->fh);
    struct fuse_bufvec buf = FUSE_BUFVEC_INIT(size);
    buf.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    buf.buf[0].fd = f->fd;
    buf.buf[0].pos = off;
    fuse_reply_data(req, &buf, FUSE_BUF_NO_SPLICE);
}

void op_write(fuse_req_t req, fuse_ino_t ino, const char *data, size_t size, off_t off, struct fuse_file_info *fi)
{
    const open_file_t *f = reinterpret_cast<open_file_t *>(fi->fh);
    vmount_t *m = mount_of(req);
    // A page written back from a mapping carries no caller: as a mapping's
    // writes on a local file system, it leaves the set-id bits.
    const bool kills_setid = fuse_req_ctx(req)->uid != 0 && !fi->writepage;
    {
        std::lock_guard<std::mutex> g(m->mu);
        if (node_t *n = find_node(m, ino)) {
            n->dirty = true;
            n->dirty_cred = f->cred;
            if (kills_setid)
                note_setid_killed(n);
            if (n->pending.mask & VIEW_SATTR_MTIME) { // a write after utimens sets the time anew
                n->pending.mask &= ~VIEW_SATTR_MTIME;
                n->pending_gen++;
            }
        }
    }
    size_t done = 0;
    while (done < size) {
        const ssize_t w = pwrite(f->fd, data + done, size - done, off + (off_t)done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            if (done == 0) {
                fuse_reply_err(req, w < 0 ? errno : EIO);
                return;
            }
            break;
        }
        done += (size_t)w;
    }
    fuse_reply_write(req, done);
}

void op_flush(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
    const open_file_t *f = reinterpret_cast<open_file_t *>(fi->fh);
    if (!f->writable) {
        fuse_reply_err(req, 0);
        return;
    }
    call_t c(mount_of(req), f->cred);
    fuse_reply_err(req, send_changes(c, ino, f->fd));
}

// Rounds of sending a release makes: a change held while one is on its way
// (a chmod, a write through a mapping) goes in the next.
constexpr int RELEASE_ROUNDS = 3;

void op_release(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
    auto *f = reinterpret_cast<open_file_t *>(fi->fh);
    vmount_t *m = mount_of(req);
    int err = 0;
    bool send = f->writable; // a writer, or the last file open, leaves nothing unsent that it could send
    if (!send) {
        std::lock_guard<std::mutex> g(m->mu);
        node_t *n = find_node(m, ino);
        send = n != nullptr && unsent(*n) && n->fds.size() == (n->kept_fd >= 0 ? 2u : 1u);
    }
    if (send) {
        call_t c(m, f->cred);
        for (int round = 0; round < RELEASE_ROUNDS && err == 0; round++) {
            err = send_changes(c, ino, f->fd, f->writable);
            std::lock_guard<std::mutex> g(m->mu);
            node_t *n = find_node(m, ino);
            if (n == nullptr || !unsent(*n) || n->writers > (f->writable ? 1 : 0))
                break;
        }
    }
    int to_close = f->fd;
    {
        std::lock_guard<std::mutex> g(m->mu);
        if (node_t *n = find_node(m, ino)) {
            for (auto it = n->fds.begin(); it != n->fds.end(); ++it)
                if (*it == f->fd) {
                    n->fds.erase(it);
                    break;
                }
            if (f->writable)
                n->writers--;
            // Changes the server could not be reached for: the container is
            // kept to send them from at the next chance (a getattr or an
            // open of the file, once the server is back).
            if ((unsent(*n) || n->sending > 0) && n->fds.empty()) {
                n->kept_fd = f->fd;
                n->fds.push_back(f->fd);
                to_close = -1;
            }
            if (n->nlookup == 0 && n->fds.empty() && !n->synthetic)
                drop_node(m, n);
        }
    }
    if (to_close >= 0)
        close(to_close);
    {
        std::lock_guard<std::mutex> g(m->mu);
        m->files.erase(f);
    }
    fuse_reply_err(req, err);
}

void op_fsync(fuse_req_t req, fuse_ino_t ino, int datasync, struct fuse_file_info *fi)
{
    const open_file_t *f = reinterpret_cast<open_file_t *>(fi->fh);
    if ((datasync ? fdatasync(f->fd) : fsync(f->fd)) != 0) {
        fuse_reply_err(req, errno);
        return;
    }
    call_t c(mount_of(req), req);
    fuse_reply_err(req, send_changes(c, ino, f->fd));
}

// Adds to sa setattr's changes of mode, owner, group and times (to_set, the
// new values in attr; now for a time set to the present).
void add_changes(view_set_attr_t *sa, const struct stat *attr, int to_set, const struct timespec &now)
{
    if (to_set & FUSE_SET_ATTR_MODE) {
        sa->mask |= VIEW_SATTR_MODE;
        sa->mode = attr->st_mode & 07777;
    }
    if (to_set & FUSE_SET_ATTR_UID) {
        sa->mask |= VIEW_SATTR_USID;
        sa->usid = credutl_uid_to_sid((int)attr->st_uid);
    }
    if (to_set & FUSE_SET_ATTR_GID) {
        sa->mask |= VIEW_SATTR_GSID;
        sa->gsid = credutl_gid_to_sid((int)attr->st_gid);
    }
    if (to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_ATIME_NOW)) {
        sa->mask |= VIEW_SATTR_ATIME;
        sa->atime = tv_of((to_set & FUSE_SET_ATTR_ATIME_NOW) ? now : attr->st_atim);
    }
    if (to_set & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW)) {
        sa->mask |= VIEW_SATTR_MTIME;
        sa->mtime = tv_of((to_set & FUSE_SET_ATTR_MTIME_NOW) ? now : attr->st_mtim);
    }
}

// The changes of setattr a file open for writing may hold until its size
// goes to the server.
constexpr int HOLDABLE = FUSE_SET_ATTR_MODE | FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID | FUSE_SET_ATTR_SIZE |
                         FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_ATIME_NOW | FUSE_SET_ATTR_MTIME_NOW;

bool in_groups(const view_client_cred_t &c, gid_t gid)
{
    return c.gid == gid || std::find(c.groups, c.groups + c.ngroups, gid) != c.groups + c.ngroups;
}

// Whether the change to_set (new values in attr) of n, by cred, may be held
// until the file's size goes to the server, so that a file written,
// chmodded, chowned and timed costs one call: n is a file open for writing
// here; a size is cut through a descriptor open for writing; no change by
// another identity is held already; and the server is sure to allow it, as
// only root, or the file's owner setting its times, size, or owner and group
// to its own, are. Anything else goes at once, for the server to answer at
// the call (a non-root owner's mode change too: the view's own permissions
// decide it). mu is held.
bool may_hold(const node_t &n, const view_client_cred_t &cred, const struct stat *attr, int to_set,
              const open_file_t *f)
{
    if (n.writers <= 0 || !n.have_fh || n.synthetic || !S_ISREG(n.attr.st_mode) || (to_set & ~HOLDABLE) != 0)
        return false;
    if ((to_set & FUSE_SET_ATTR_SIZE) && (f == nullptr || !f->writable))
        return false;
    if (n.pending.mask != 0 && !same_cred(n.pending_cred, cred))
        return false;
    if (cred.uid == 0)
        return true;
    return n.attr.st_uid == cred.uid && !(to_set & FUSE_SET_ATTR_MODE) &&
           (!(to_set & FUSE_SET_ATTR_UID) || attr->st_uid == cred.uid) &&
           (!(to_set & FUSE_SET_ATTR_GID) || in_groups(cred, attr->st_gid));
}

// Holds the change to_set of ino when may_hold allows: -1 when it does not,
// else 0 with *shown what the file now shows, or the errno of cutting its
// container.
int hold_change(call_t &c, fuse_ino_t ino, const struct stat *attr, int to_set, const open_file_t *f,
                struct stat *shown)
{
    vmount_t *m = c.m();
    std::lock_guard<std::mutex> g(m->mu);
    node_t *n = find_node(m, ino);
    if (n == nullptr || !may_hold(*n, c.cred(), attr, to_set, f))
        return -1;
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    if (to_set & FUSE_SET_ATTR_SIZE) {
        if (ftruncate(f->fd, attr->st_size) != 0)
            return errno;
        n->dirty = true;
        n->dirty_cred = c.cred();
        n->pending.mask &= ~VIEW_SATTR_MTIME; // the cut's time, unless this call sets one
        if (c.cred().uid != 0)
            note_setid_killed(n);
    }
    if (to_set & FUSE_SET_ATTR_MODE)
        n->kill_setid = false; // a mode set after the write stands
    add_changes(&n->pending, attr, to_set, now);
    if (n->pending.mask != 0) {
        n->pending_cred = c.cred();
        n->pending_at = now;
    }
    n->pending_gen++;
    *shown = shown_attr(*n);
    return 0;
}

// Marks ino written after a cut of its container that the server may not
// have heard of (its call got no answer), so that its size goes from the
// container at the next chance, with cred. Only while a descriptor of the
// container is open to send it from: a cut by path with none open follows
// the server's naming of the container at once, and a server gone between
// the two calls is left to the call's failure. mu is taken.
void keep_cut(vmount_t *m, uint64_t ino, const view_client_cred_t &cred)
{
    std::lock_guard<std::mutex> g(m->mu);
    node_t *n = find_node(m, ino);
    if (n == nullptr || n->fds.empty())
        return;
    n->dirty = true;
    n->dirty_cred = cred;
}

// Whether the mode change to_set (new mode in attr) of n by cred is the
// kernel clearing the set-id bits for a write or cut by another than root:
// it comes as a mode change made by the writer, and only takes those bits
// away (a chmod by another than the owner never comes: the kernel refuses
// it). mu is held.
bool clears_setid_for_write(const node_t &n, const view_client_cred_t &cred, const struct stat *attr, int to_set)
{
    constexpr unsigned SETID = S_ISUID | S_ISGID;
    const unsigned was = shown_attr(n).st_mode & 07777, now = attr->st_mode & 07777;
    return (to_set & FUSE_SET_ATTR_MODE) && cred.uid != 0 && n.attr.st_uid != cred.uid && S_ISREG(n.attr.st_mode) &&
           now != was && (now | SETID) == (was | SETID) && (now & ~was) == 0;
}

void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat *attr, int to_set, struct fuse_file_info *fi)
{
    vmount_t *m = mount_of(req);
    {
        std::lock_guard<std::mutex> g(m->mu);
        node_t *n = find_node(m, ino);
        if (n != nullptr && n->synthetic && !n->repo_root) {
            fuse_reply_err(req, EROFS);
            return;
        }
    }
    call_t c(m, req);
    {
        // The server allows the writer no mode change, and clears the bits
        // itself when the write's (or the cut's) size reaches it: taken here
        // as the write's.
        std::lock_guard<std::mutex> g(m->mu);
        node_t *n = find_node(m, ino);
        if (n != nullptr && clears_setid_for_write(*n, c.cred(), attr, to_set)) {
            note_setid_killed(n);
            if (n->writers > 0)
                n->dirty = true; // the size goes, and the bits with it, even should the write fail
            to_set &= ~FUSE_SET_ATTR_MODE;
            if (to_set == 0) {
                const struct stat st = shown_attr(*n);
                fuse_reply_attr(req, &st, 0);
                return;
            }
        }
    }
    const open_file_t *f = fi != nullptr ? reinterpret_cast<open_file_t *>(fi->fh) : nullptr;
    struct stat shown {};
    int err = hold_change(c, ino, attr, to_set, f, &shown);
    if (err == 0)
        fuse_reply_attr(req, &shown, 0);
    if (err >= 0) {
        if (err != 0)
            fuse_reply_err(req, err);
        return;
    }
    // What was written and held goes to the server first: the times set
    // here are to stay, and no later close is to send older ones.
    err = send_changes(c, ino, f != nullptr ? f->fd : -1);
    if (err != 0) {
        fuse_reply_err(req, err);
        return;
    }
    view_set_attr_t sa{};
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    add_changes(&sa, attr, to_set, now);
    // A size goes to the server first, as the caller: the container is cut
    // (or grown) only once the server has taken it, so that no caller it
    // refuses changes a byte. Without a descriptor open for writing, the
    // container is opened for the cut before the server is asked.
    fileutl_fd_guard by_name;
    if ((to_set & FUSE_SET_ATTR_SIZE) && (f == nullptr || !f->writable)) {
        container_t where;
        bool view_private = false;
        if (!container_to_write(c, ino, &where, &view_private, &err)) {
            fuse_reply_err(req, err);
            return;
        }
        if (!view_private) {
            fuse_reply_err(req, EROFS);
            return;
        }
        int fd = -1;
        err = vmc_open(*where.stg, where.rel.c_str(), O_WRONLY, 0, &fd);
        if (err != 0) {
            fuse_reply_err(req, err == ENOENT ? EIO : err);
            return;
        }
        by_name.reset(fd);
    }
    if (to_set & FUSE_SET_ATTR_SIZE) {
        sa.mask |= VIEW_SATTR_SIZE;
        sa.size = (uint64_t)attr->st_size;
        if (!(sa.mask & VIEW_SATTR_MTIME)) {
            sa.mask |= VIEW_SATTR_MTIME;
            sa.mtime = tv_of(now);
        }
    }
    reply_t<view_dir_reply_t> rep((xdrproc_t)xdr_view_dir_reply_t);
    err = set_attrs(c, ino, sa, &rep);
    // A cut through a descriptor open for writing, as its writes (see
    // send_changes), whatever the file's mode has become since the open.
    const view_client_cred_t self = mount_self();
    if (err == EACCES && c.answered() && f != nullptr && f->writable && to_set == FUSE_SET_ATTR_SIZE &&
        !same_cred(c.cred(), self))
        err = set_attrs(c, ino, sa, &rep, &self);
    if (err == ESTALE) {
        // Removed here while open: what is left of the file is its
        // container and what is known of it here.
        std::lock_guard<std::mutex> g(m->mu);
        node_t *n = find_node(m, ino);
        if (n != nullptr && n->unlinked && !n->fds.empty()) {
            if ((to_set & FUSE_SET_ATTR_SIZE) && f != nullptr && f->writable && ftruncate(f->fd, attr->st_size) != 0) {
                fuse_reply_err(req, errno);
                return;
            }
            apply_changes(sa, &n->attr);
            const struct stat st = removed_while_open(*n);
            fuse_reply_attr(req, &st, 0);
            return;
        }
    }
    if (err == 0 && (to_set & FUSE_SET_ATTR_SIZE))
        err = cut_container(c, ino, by_name.get() >= 0 ? by_name.get() : f->fd, attr->st_size);
    if (err != 0) {
        if ((sa.mask & VIEW_SATTR_SIZE) && !c.answered())
            keep_cut(m, ino, c.cred());
        if (err == EIO || err == EINTR)
            forget_attrs_in_kernel(m, ino); // it may have been made all the same
        fuse_reply_err(req, err);
        return;
    }
    std::lock_guard<std::mutex> g(m->mu);
    node_t *n = find_node(m, ino);
    if (n == nullptr) {
        fuse_reply_err(req, ESTALE);
        return;
    }
    n->attr = stat_of(rep.r.vstat, ino);
    if (sa.mask & VIEW_SATTR_MODE)
        n->kill_setid = false;
    // Writes made while the call was on its way are not in it: they stay
    // to be sent.
    const struct stat st = shown_attr(*n);
    fuse_reply_attr(req, &st, held_back(*n) ? 0 : lifetime(n->cacheable, m->opt.attr_timeout));
}

// The directory handle of parent for a change of its names: 0, EROFS for a
// synthetic directory, or the errno.
int writable_dir(call_t &c, fuse_ino_t parent, target_t *dir)
{
    const int e = resolve(c, parent, dir);
    if (e != 0)
        return e;
    return dir->synthetic ? EROFS : 0;
}

// The errno of a change of name in parent that failed with st. One that got
// no answer (EIO, EINTR) may have been made all the same: the kernel is to
// forget what it holds of the name and the directory's listing.
int change_failed(call_t &c, fuse_ino_t parent, const char *name, tbs_status_t st)
{
    const int e = c.err(st);
    if (e == EIO || e == EINTR)
        forget_in_kernel(c.m(), parent, name);
    return e;
}

// The start of a change of name in parent: true with the directory's
// handle; else the request is answered (a name too long, a directory of the
// mount's own, the call's errno).
bool change_in(fuse_req_t req, call_t &c, fuse_ino_t parent, const char *name, target_t *dir)
{
    {
        std::lock_guard<std::mutex> g(c.m()->mu);
        forget_absent(c.m(), parent, name);
    }
    const int err = name_too_long(name) ? ENAMETOOLONG : writable_dir(c, parent, dir);
    if (err != 0)
        fuse_reply_err(req, err);
    return err == 0;
}

// Sends r, a request that makes an object under parent as name (mkdir,
// symlink), and answers with the new entry or the errno.
template <class Req>
void make_and_reply(fuse_req_t req, call_t &c, uint32_t proc, const char *what, xdrproc_t xa, Req *r,
                    const target_t &dir, fuse_ino_t parent, const char *name)
{
    reply_t<view_symlink_reply_t> rep((xdrproc_t)xdr_view_symlink_reply_t);
    const tbs_status_t st = c.rpc(proc, what, xa, r, (xdrproc_t)xdr_view_symlink_reply_t, &rep.r);
    if (st != 0) {
        fuse_reply_err(req, change_failed(c, parent, name, st));
        return;
    }
    note_dir(c.m(), parent, rep.r.dir_vstat);
    fuse_entry_param e{};
    note_object(c.m(), dir.repo, parent, name, &rep.r.file, rep.r.vstat, true, true, &e);
    if (rep.r.vstat.fstat.type == TBS_FTYPE_DIR && c.m()->opt.entry_timeout > 0) {
        // Empty as made: its names are known absent for as long as the
        // kernel would keep a name found absent now.
        std::lock_guard<std::mutex> g(c.m()->mu);
        if (node_t *n = find_node(c.m(), e.ino)) {
            n->made_until = mono_after(c.m()->opt.entry_timeout);
            n->made_names.clear();
        }
    }
    fuse_reply_entry(req, &e);
}

// Makes a file, device or fifo under parent: create (110). With fi the
// container is opened for it.
void make_node(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, struct fuse_file_info *fi)
{
    vmount_t *m = mount_of(req);
    uint32_t type = 0;
    switch (mode & S_IFMT) {
    case S_IFREG: type = TBS_FTYPE_REG; break;
    case S_IFIFO: type = TBS_FTYPE_FIFO; break;
    default:
        fuse_reply_err(req, EPERM); // devices and sockets: a view holds no device number or socket
        return;
    }
    call_t c(m, req);
    target_t dir;
    if (!change_in(req, c, parent, name, &dir))
        return;
    view_create_req_t r{};
    r.dir = dir.fh;
    r.name = const_cast<char *>(name);
    r.sattr.mask = VIEW_SATTR_TYPE | VIEW_SATTR_MODE;
    r.sattr.type = type;
    r.sattr.mode = mode & 07777;
    r.path_limit = type == TBS_FTYPE_REG ? PATH_LIMIT : 0;
    reply_t<view_create_reply_t> rep((xdrproc_t)xdr_view_create_reply_t);
    const tbs_status_t st = c.rpc(VIEW_PROC_CREATE, "create", (xdrproc_t)xdr_view_create_req_t, &r,
                                  (xdrproc_t)xdr_view_create_reply_t, &rep.r);
    if (st != 0) {
        fuse_reply_err(req, change_failed(c, parent, name, st));
        return;
    }
    note_dir(m, parent, rep.r.dir.vstat);
    fuse_entry_param e{};
    note_object(m, dir.repo, parent, name, &rep.r.file, rep.r.vstat, true, true, &e);
    if (fi == nullptr) {
        fuse_reply_entry(req, &e);
        return;
    }
    int err = 0;
    const char *rel = rep.r.path != nullptr ? rep.r.path : "";
    if (!vmc_path_ok(rel)) {
        err = EIO;
    } else {
        keep_container(c, e.ino, rel);
        err = open_container(c, e.ino, container_t{&m->view_stg, rel}, (fi->flags & O_ACCMODE) | O_CREAT, fi);
    }
    if (err != 0) {
        forget_one(m, e.ino, 1);
        fuse_reply_err(req, err);
        return;
    }
    fuse_reply_create(req, &e, fi);
}

void op_mknod(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, dev_t)
{
    make_node(req, parent, name, mode, nullptr);
}

void op_create(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, struct fuse_file_info *fi)
{
    make_node(req, parent, name, S_IFREG | (mode & 07777), fi);
}

void op_mkdir(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode)
{
    call_t c(mount_of(req), req);
    target_t dir;
    if (!change_in(req, c, parent, name, &dir))
        return;
    view_mkdir_req_t r{};
    r.dir = dir.fh;
    r.name = const_cast<char *>(name);
    r.sattr.mask = VIEW_SATTR_TYPE | VIEW_SATTR_MODE;
    r.sattr.type = TBS_FTYPE_DIR;
    r.sattr.mode = mode & 07777;
    make_and_reply(req, c, VIEW_PROC_MKDIR, "mkdir", (xdrproc_t)xdr_view_mkdir_req_t, &r, dir, parent, name);
}

void op_symlink(fuse_req_t req, const char *link, fuse_ino_t parent, const char *name)
{
    if (strlen(link) > VIEW_MAX_PATH) {
        fuse_reply_err(req, ENAMETOOLONG);
        return;
    }
    call_t c(mount_of(req), req);
    target_t dir;
    if (!change_in(req, c, parent, name, &dir))
        return;
    view_symlink_req_t r{};
    r.dir = dir.fh;
    r.name = const_cast<char *>(name);
    r.text = const_cast<char *>(link);
    r.sattr.mask = VIEW_SATTR_TYPE | VIEW_SATTR_MODE;
    r.sattr.type = TBS_FTYPE_LNK;
    r.sattr.mode = 0777;
    make_and_reply(req, c, VIEW_PROC_SYMLINK, "symlink", (xdrproc_t)xdr_view_symlink_req_t, &r, dir, parent, name);
}

// The nodes at a name of a directory follow a rename or removal of the
// name (to 0: removed, or replaced by a rename onto it). mu is held.
void moved(vmount_t *m, fuse_ino_t from, const char *from_name, fuse_ino_t to, const char *to_name)
{
    std::vector<uint64_t> there;
    auto range = m->by_place.equal_range(place_key(from, from_name));
    for (auto it = range.first; it != range.second; ++it)
        there.push_back(it->second);
    for (uint64_t ino : there) {
        node_t *n = find_node(m, ino);
        if (n == nullptr)
            continue;
        unplace(m, n);
        n->parent = to;
        n->name = to_name != nullptr ? to_name : "";
        if (to == 0 && n->have_fh) {
            n->unlinked = n->attr.st_nlink <= 1; // else its other names are not known here
            if (n->attr.st_nlink > 0)
                n->attr.st_nlink--;
        }
        place(m, n);
    }
}

// Asks for the remove (111) or, dir_too, rmdir (113) of name in dir: 0 or
// the status.
tbs_status_t remove_call(call_t &c, const target_t &dir, const char *name, bool dir_too,
                         reply_t<view_dir_mod_reply_t> *rep)
{
    view_dir_req_t r{};
    r.dir = dir.fh;
    r.name = const_cast<char *>(name);
    return dir_too ? c.rpc(VIEW_PROC_RMDIR, "rmdir", (xdrproc_t)xdr_view_dir_req_t, &r,
                           (xdrproc_t)xdr_view_dir_mod_reply_t, &rep->r)
                   : c.rpc(VIEW_PROC_REMOVE, "remove", (xdrproc_t)xdr_view_dir_req_t, &r,
                           (xdrproc_t)xdr_view_dir_mod_reply_t, &rep->r);
}

// A name removed or replaced here: the files open here may have lost a
// link (the request names no object). mu is held.
void links_changed(vmount_t *m)
{
    for (const auto &f : m->files)
        if (node_t *n = find_node(m, f.first->ino))
            n->links_unsure = true;
}

// Remove (111) or rmdir (113) of name in parent.
void remove_name(fuse_req_t req, fuse_ino_t parent, const char *name, bool dir_too)
{
    vmount_t *m = mount_of(req);
    call_t c(m, req);
    target_t dir;
    if (!change_in(req, c, parent, name, &dir))
        return;
    reply_t<view_dir_mod_reply_t> rep((xdrproc_t)xdr_view_dir_mod_reply_t);
    const tbs_status_t st = remove_call(c, dir, name, dir_too, &rep);
    if (st == 0) {
        note_dir(m, parent, rep.r.dir.vstat);
        std::lock_guard<std::mutex> g(m->mu);
        moved(m, parent, name, 0, nullptr);
        links_changed(m);
    }
    fuse_reply_err(req, st == 0 ? 0 : change_failed(c, parent, name, st));
}

void op_unlink(fuse_req_t req, fuse_ino_t parent, const char *name) { remove_name(req, parent, name, false); }
void op_rmdir(fuse_req_t req, fuse_ino_t parent, const char *name) { remove_name(req, parent, name, true); }

// Whether name in dir names a directory, as the server answers now.
bool is_dir_named(call_t &c, const target_t &dir, const char *name)
{
    reply_t<view_lookup_reply_t> rep((xdrproc_t)xdr_view_lookup_reply_t);
    return lookup_name(c, dir, name, &rep) == 0 && rep.r.vstat.fstat.type == TBS_FTYPE_DIR;
}

void op_rename(fuse_req_t req, fuse_ino_t parent, const char *name, fuse_ino_t newparent, const char *newname,
               unsigned int flags)
{
    vmount_t *m = mount_of(req);
    if (flags != 0) {
        fuse_reply_err(req, EINVAL); // no exchange or no-replace renames
        return;
    }
    if (name_too_long(name) || name_too_long(newname)) {
        fuse_reply_err(req, ENAMETOOLONG);
        return;
    }
    {
        std::lock_guard<std::mutex> g(m->mu);
        forget_absent(m, parent, name);
        forget_absent(m, newparent, newname);
    }
    call_t c(m, req);
    target_t from, to;
    int err = writable_dir(c, parent, &from);
    if (err == 0)
        err = writable_dir(c, newparent, &to);
    if (err == 0 && from.repo != to.repo)
        err = EXDEV;
    if (err != 0) {
        fuse_reply_err(req, err);
        return;
    }
    view_rename_req_t r{};
    r.from_dir = from.fh;
    r.from_name = const_cast<char *>(name);
    r.to_dir = to.fh;
    r.to_name = const_cast<char *>(newname);
    reply_t<view_dir_mod_reply_t> rep((xdrproc_t)xdr_view_dir_mod_reply_t);
    tbs_status_t st = c.rpc(VIEW_PROC_RENAME, "rename", (xdrproc_t)xdr_view_rename_req_t, &r,
                            (xdrproc_t)xdr_view_dir_mod_reply_t, &rep.r);
    // The server renames onto no directory; a directory renamed onto an
    // empty one replaces it, as on local file systems: the empty one is
    // removed (a non-empty one answers ENOTEMPTY), then the rename made
    // again. A failure between the two loses the empty directory only.
    if (st == TBS_ST_EISDIR && is_dir_named(c, from, name)) {
        reply_t<view_dir_mod_reply_t> gone((xdrproc_t)xdr_view_dir_mod_reply_t);
        st = remove_call(c, to, newname, true, &gone);
        if (st == 0) {
            {
                std::lock_guard<std::mutex> g(m->mu);
                moved(m, newparent, newname, 0, nullptr);
                if (node_t *n = find_node(m, newparent))
                    n->attr_until = {}; // changed: the server says how
            }
            view_client_freeres(rep.x, &rep.r);
            rep.r = {};
            st = c.rpc(VIEW_PROC_RENAME, "rename", (xdrproc_t)xdr_view_rename_req_t, &r,
                       (xdrproc_t)xdr_view_dir_mod_reply_t, &rep.r);
        }
    }
    err = st == 0 ? 0 : change_failed(c, parent, name, st);
    if (err == EIO || err == EINTR)
        forget_in_kernel(m, newparent, newname);
    if (st == 0) {
        std::lock_guard<std::mutex> g(m->mu);
        moved(m, newparent, newname, 0, nullptr);
        moved(m, parent, name, newparent, newname);
        links_changed(m);
        for (fuse_ino_t d : {parent, newparent}) // changed: the server says how
            if (node_t *n = find_node(m, d))
                n->attr_until = {};
    }
    fuse_reply_err(req, err);
}

void op_link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char *newname)
{
    vmount_t *m = mount_of(req);
    if (name_too_long(newname)) {
        fuse_reply_err(req, ENAMETOOLONG);
        return;
    }
    {
        std::lock_guard<std::mutex> g(m->mu);
        forget_absent(m, newparent, newname);
    }
    call_t c(m, req);
    target_t target, dir;
    int err = resolve(c, ino, &target);
    if (err == 0)
        err = writable_dir(c, newparent, &dir);
    if (err == 0 && target.synthetic)
        err = EPERM;
    if (err == 0 && target.repo != dir.repo)
        err = EXDEV;
    if (err != 0) {
        fuse_reply_err(req, err);
        return;
    }
    view_link_req_t r{};
    r.target = target.fh;
    r.dir = dir.fh;
    r.name = const_cast<char *>(newname);
    reply_t<view_dir_mod_reply_t> rep((xdrproc_t)xdr_view_dir_mod_reply_t);
    const tbs_status_t st = c.rpc(VIEW_PROC_LINK, "link", (xdrproc_t)xdr_view_link_req_t, &r,
                                  (xdrproc_t)xdr_view_dir_mod_reply_t, &rep.r);
    if (st != 0) {
        fuse_reply_err(req, change_failed(c, newparent, newname, st));
        return;
    }
    note_dir(m, newparent, rep.r.dir.vstat);
    // The reply has the directory's attributes, not the object's: it shows
    // one link more, and its next stat asks the server (a link's time of
    // change is the server's).
    fuse_entry_param e{};
    {
        std::lock_guard<std::mutex> g(m->mu);
        node_t *n = find_node(m, ino);
        if (n == nullptr) {
            fuse_reply_err(req, ESTALE);
            return;
        }
        n->attr.st_nlink++;
        n->nlookup++;
        e.ino = n->ino;
        e.attr = shown_attr(*n);
        e.entry_timeout = lifetime(n->cacheable, m->opt.entry_timeout);
    }
    fuse_reply_entry(req, &e);
}

void op_readlink(fuse_req_t req, fuse_ino_t ino)
{
    vmount_t *m = mount_of(req);
    call_t c(m, req);
    reply_t<view_readlink_reply_t> rep((xdrproc_t)xdr_view_readlink_reply_t);
    const int err = with_handle(c, ino, [&](const target_t &t) -> tbs_status_t {
        view_readlink_req_t r{};
        r.file = t.fh;
        r.limit = PATH_LIMIT;
        view_client_freeres(rep.x, &rep.r);
        rep.r = {};
        return c.rpc(VIEW_PROC_READLINK, "readlink", (xdrproc_t)xdr_view_readlink_req_t, &r,
                     (xdrproc_t)xdr_view_readlink_reply_t, &rep.r);
    });
    if (err != 0)
        fuse_reply_err(req, err);
    else
        fuse_reply_readlink(req, rep.r.text != nullptr ? rep.r.text : "");
}

// --- Directories -----------------------------------------------------------------------------

// A directory still open when the mount ends (its release never came) is
// freed with the mount. The kernel keeps the listing of a directory whose
// attributes the server calls cacheable: it lists again once the
// directory's modification time, checked as its attributes expire, has
// moved, or after a change of its names made through this mount.
void op_opendir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
    vmount_t *m = mount_of(req);
    auto owned = std::make_unique<open_dir_t>();
    open_dir_t *d = owned.get();
    fi->fh = reinterpret_cast<uint64_t>(d);
    {
        std::lock_guard<std::mutex> g(m->mu);
        const node_t *n = find_node(m, ino);
        const bool keep = n != nullptr && (n->synthetic || n->cacheable);
        // Names without a lifetime gain nothing from a listing anew.
        const bool names_live = m->opt.entry_timeout <= 0 || (n != nullptr && n->listed_until_ms > rt_mono_ms());
        fi->cache_readdir = keep ? 1 : 0;
        fi->keep_cache = keep && (names_live || n->synthetic) ? 1 : 0;
        m->dirs[d] = std::move(owned);
    }
    fuse_reply_open(req, fi);
}

void op_releasedir(fuse_req_t req, fuse_ino_t, struct fuse_file_info *fi)
{
    vmount_t *m = mount_of(req);
    {
        std::lock_guard<std::mutex> g(m->mu);
        m->dirs.erase(reinterpret_cast<open_dir_t *>(fi->fh));
    }
    fuse_reply_err(req, 0);
}

// The entries of a synthetic directory after off: ".", "..", its children
// (offsets 1, 2, 3 ...).
void list_synthetic(fuse_req_t req, vmount_t *m, fuse_ino_t ino, size_t size, off_t off, bool plus)
{
    std::vector<char> buf(size);
    size_t used = 0;
    std::lock_guard<std::mutex> g(m->mu);
    node_t *n = find_node(m, ino);
    if (n == nullptr) {
        fuse_reply_err(req, ESTALE);
        return;
    }
    std::vector<std::pair<std::string, node_t *>> all{{".", n}, {"..", n}};
    for (const auto &ch : n->children)
        all.emplace_back(ch.first, m->nodes.at(ch.second).get());
    for (size_t i = (size_t)off; i < all.size(); i++) {
        node_t *child = all[i].second;
        const bool dots = i < 2;
        fuse_entry_param e{};
        e.attr = synthetic_attr(m, *child);
        size_t len;
        if (plus) {
            if (!dots) {
                e.ino = child->ino;
                e.attr_timeout = e.entry_timeout = m->opt.attr_timeout;
            }
            len = fuse_add_direntry_plus(req, buf.data() + used, size - used, all[i].first.c_str(), &e, (off_t)i + 1);
        } else {
            len = fuse_add_direntry(req, buf.data() + used, size - used, all[i].first.c_str(), &e.attr, (off_t)i + 1);
        }
        if (len > size - used)
            break;
        if (plus && !dots)
            child->nlookup++;
        used += len;
    }
    fuse_reply_buf(req, buf.data(), used);
}

// Why a name from the server cannot be listed, or nullptr when it can. The
// kernel refuses a whole listing that holds a name with "/" (and a NUL
// would cut one); programs take "." and ".." only as the first two
// entries, and every name once. first_two: the entry is one of the first
// two of its directory's listing. listed: the names listed so far in this
// listing, with the cookie of the entry that listed each.
const char *unlistable(const std::string &name, uint32_t cookie, bool first_two,
                       const std::unordered_map<std::string, uint32_t> &listed)
{
    if (name.empty())
        return "an empty name";
    if (name.find('/') != std::string::npos)
        return "a name holding \"/\"";
    if (name.find('\0') != std::string::npos)
        return "a name holding a NUL";
    if ((name == "." || name == "..") && !first_two)
        return "\".\" or \"..\" past the first two entries";
    auto it = listed.find(name);
    if (it != listed.end() && it->second != cookie)
        return "a name listed twice";
    return nullptr;
}

// Says once for the mount's life that the server listed a name that cannot
// be listed; the rest are left out without a word.
void tell_unlistable(vmount_t *m, const std::string &name, const char *why)
{
    if (m->told_unlistable.exchange(true))
        return;
    char shown[2 * VIEW_MAX_NAME];
    strutl_escape_ctl(shown, name.c_str(), sizeof shown);
    fprintf(stderr, "lensmount: the server listed %s (\"%s\"): left out of the listing, as are any more such names\n",
            why, shown);
}

// Fetches the entries of dir after cookie into d (readdir-plus, 135): 0 or
// the status. Names that cannot be listed are left out.
tbs_status_t fetch_entries(call_t &c, const target_t &dir, uint32_t cookie, open_dir_t *d)
{
    view_readdir_ext_req_t r{};
    r.dir = dir.fh;
    r.cookie = cookie;
    r.name = const_cast<char *>("");
    r.flags = 7;
    r.size = DIR_READ_SIZE;
    reply_t<view_readdir_plus_reply_t> rep((xdrproc_t)xdr_view_readdir_plus_reply_t);
    rep.r.size = DIR_READ_SIZE;
    rep.r.cursor = cookie;
    const tbs_status_t st = c.rpc(VIEW_PROC_READDIR_PLUS, "readdir_plus", (xdrproc_t)xdr_view_readdir_ext_req_t, &r,
                                  (xdrproc_t)xdr_view_readdir_plus_reply_t, &rep.r);
    if (st != 0)
        return st;
    d->entries.clear();
    d->from = cookie;
    if (cookie == 0)
        d->listed.clear(); // a listing from the start
    size_t index = 0; // of the entry in the reply
    for (size_t off = 0; off < rep.r.used; index++) {
        view_readdir_ext_ent_t ent{};
        const char *name = nullptr;
        size_t name_len = 0;
        const size_t len = view_readdir_ext_unpack(rep.r.buffer + off, rep.r.used - off, &ent, &name, &name_len);
        if (len == 0)
            return TBS_ST_TIMEOUT; // the decoder checked the stream: not ours to read on
        view_plus_attr_t a{};
        const char *text = nullptr;
        size_t text_len = 0;
        const size_t alen = view_plus_attr_unpack(rep.r.buffer + off + len, rep.r.used - off - len, &a, &text, &text_len);
        if (alen == 0)
            return TBS_ST_TIMEOUT;
        off += len + alen;
        const std::string n(name, name_len);
        const bool dots = n == "." || n == "..";
        const bool unresolved = (ent.state & STATE_NOT_VISIBLE) == STATE_NO_OBJECT_DATA;
        if (!dots && (((ent.state & STATE_NOT_VISIBLE) != 0 && !unresolved) || ent.entry == 0))
            continue;
        if (const char *why = unlistable(n, ent.cookie, cookie == 0 && index < 2, d->listed)) {
            tell_unlistable(c.m(), n, why);
            continue;
        }
        d->listed.emplace(n, ent.cookie);
        dir_entry_t e;
        e.name = n;
        e.cookie = ent.cookie;
        e.dots = dots;
        e.unresolved = unresolved;
        e.have_attr = !dots && !unresolved && a.obj.fstat.type != TBS_FTYPE_NULL;
        e.vstat = a.obj;
        if (unresolved)
            e.vstat.obj_oid = ent.elem_oid; // the object's, which its number derives from
        d->entries.push_back(std::move(e));
    }
    d->upto = rep.r.cursor;
    // No progress without the end would read the same entries for ever.
    d->eof = rep.r.eof != 0 || rep.r.cursor == cookie;
    d->filled = true;
    return 0;
}

// A number to show for an entry not (yet) looked up: its node's when it has
// one, else what its node would get. mu is held.
uint64_t ino_hint(vmount_t *m, const view_vstat_t &v)
{
    auto it = m->by_key.find(object_key(v, nullptr));
    return it != m->by_key.end() ? it->second : number_for(m, object_key(v, nullptr));
}

// Fills buf (size bytes) with d's entries after off, fetched from the
// server as needed: 0 with *out the bytes used, or the errno. The request is
// answered by the caller once d is let go: the kernel may release d as soon
// as it has the answer.
int fill_listing(fuse_req_t req, call_t &c, fuse_ino_t ino, size_t size, off_t off, open_dir_t *d, bool plus,
                 char *buf_data, size_t *out)
{
    vmount_t *m = c.m();
    std::lock_guard<std::mutex> dg(d->mu);
    size_t &used = *out;
    used = 0;
    // Offsets are the server's cookies: an entry's is where a listing goes
    // on after it. A listing from the start reads the directory anew.
    uint32_t at = (uint32_t)off;
    if (off == 0) {
        d->filled = false;
        if (plus) {
            std::lock_guard<std::mutex> g(m->mu);
            if (node_t *n = find_node(m, ino))
                n->listed_until_ms = rt_mono_ms() + (int64_t)(m->opt.entry_timeout * 1000);
        }
    }
    target_t dir;
    bool resolved = false;
    for (;;) {
        if (!d->filled || at < d->from || (at >= d->upto && !d->eof)) {
            if (!resolved) {
                const int err = resolve(c, ino, &dir);
                if (err != 0)
                    return err;
                resolved = true;
            }
            tbs_status_t st = fetch_entries(c, dir, at, d);
            if (st == TBS_ST_ESTALE && revalidate(c, ino, &dir))
                st = fetch_entries(c, dir, at, d);
            if (st != 0) {
                if (used > 0)
                    break;
                return c.err(st);
            }
        }
        bool full = false;
        for (const dir_entry_t &de : d->entries) {
            if (de.cookie <= at)
                continue;
            fuse_entry_param e{};
            uint64_t counted = 0;
            bool dirty = false;
            if (de.dots) {
                e.attr.st_mode = S_IFDIR;
                e.attr.st_ino = de.name == "." ? ino : 1;
            } else if (de.have_attr) {
                std::lock_guard<std::mutex> g(m->mu);
                auto it = m->by_key.find(object_key(de.vstat, nullptr));
                dirty = it != m->by_key.end() && m->nodes.at(it->second)->writers > 0;
                e.attr = stat_of(de.vstat, ino_hint(m, de.vstat));
            } else if (de.unresolved) {
                std::lock_guard<std::mutex> g(m->mu);
                e.attr.st_ino = ino_hint(m, de.vstat); // a name numbered 0 is not listed
            } else {
                e.attr.st_mode = S_IFREG;
            }
            // A file being written has newer attributes than the listing's:
            // its entry carries none.
            if (plus && de.have_attr && !dirty)
                counted = note_object(m, dir.repo, ino, de.name, nullptr, de.vstat, true, false, &e);
            const size_t len =
                plus ? fuse_add_direntry_plus(req, buf_data + used, size - used, de.name.c_str(), &e, de.cookie)
                     : fuse_add_direntry(req, buf_data + used, size - used, de.name.c_str(), &e.attr, de.cookie);
            if (len > size - used) {
                if (counted != 0)
                    forget_one(m, counted, 0); // made for the entry, which was not sent
                full = true;
                break;
            }
            if (counted != 0) {
                std::unique_lock<std::mutex> g(m->mu);
                if (node_t *n = find_node(m, counted)) {
                    n->nlookup++;
                } else { // forgotten meanwhile: the kernel has the entry now
                    g.unlock();
                    note_object(m, dir.repo, ino, de.name, nullptr, de.vstat, true, true, nullptr);
                }
            }
            used += len;
            at = de.cookie;
        }
        if (full || d->eof)
            break;
        at = std::max(at, d->upto);
    }
    return 0;
}

void list_directory(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info *fi, bool plus)
{
    vmount_t *m = mount_of(req);
    bool synthetic = false;
    {
        std::lock_guard<std::mutex> g(m->mu);
        node_t *n = find_node(m, ino);
        synthetic = n != nullptr && n->synthetic && !n->repo_root;
    }
    if (synthetic) {
        list_synthetic(req, m, ino, size, off, plus);
        return;
    }
    call_t c(m, req);
    std::vector<char> buf(size);
    size_t used = 0;
    const int err = fill_listing(req, c, ino, size, off, reinterpret_cast<open_dir_t *>(fi->fh), plus, buf.data(), &used);
    if (err != 0)
        fuse_reply_err(req, err);
    else
        fuse_reply_buf(req, buf.data(), used);
}

void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info *fi)
{
    list_directory(req, ino, size, off, fi, false);
}

void op_readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info *fi)
{
    list_directory(req, ino, size, off, fi, true);
}

// --- What a view does not hold ---------------------------------------------------------------

void op_statfs(fuse_req_t req, fuse_ino_t)
{
    struct statvfs sv {};
    if (fstatvfs(mount_of(req)->view_stg.fd, &sv) != 0) { // the storage opened at the mount, not its name now
        fuse_reply_err(req, errno);
        return;
    }
    sv.f_namemax = VIEW_MAX_NAME;
    fuse_reply_statfs(req, &sv);
}

// ENOSYS: the kernel then answers every later call ENOTSUP itself, without
// asking (it forgets an ENOTSUP, and tar asks once per file).
void op_setxattr(fuse_req_t req, fuse_ino_t, const char *, const char *, size_t, int) { fuse_reply_err(req, ENOSYS); }
void op_getxattr(fuse_req_t req, fuse_ino_t, const char *, size_t) { fuse_reply_err(req, ENOSYS); }
void op_listxattr(fuse_req_t req, fuse_ino_t, size_t size)
{
    if (size == 0)
        fuse_reply_xattr(req, 0); // no names
    else
        fuse_reply_buf(req, nullptr, 0);
}
void op_removexattr(fuse_req_t req, fuse_ino_t, const char *) { fuse_reply_err(req, ENOSYS); }
void op_fallocate(fuse_req_t req, fuse_ino_t, int, off_t, off_t, struct fuse_file_info *)
{
    fuse_reply_err(req, ENOTSUP);
}

constexpr fuse_lowlevel_ops make_ops()
{
    fuse_lowlevel_ops o{};
    o.init = op_init;
    o.lookup = op_lookup;
    o.forget = op_forget;
    o.forget_multi = op_forget_multi;
    o.getattr = op_getattr;
    o.setattr = op_setattr;
    o.readlink = op_readlink;
    o.mknod = op_mknod;
    o.mkdir = op_mkdir;
    o.unlink = op_unlink;
    o.rmdir = op_rmdir;
    o.symlink = op_symlink;
    o.rename = op_rename;
    o.link = op_link;
    o.open = op_open;
    o.read = op_read;
    o.write = op_write;
    o.flush = op_flush;
    o.release = op_release;
    o.fsync = op_fsync;
    o.opendir = op_opendir;
    o.readdir = op_readdir;
    o.readdirplus = op_readdirplus;
    o.releasedir = op_releasedir;
    o.statfs = op_statfs;
    o.setxattr = op_setxattr;
    o.getxattr = op_getxattr;
    o.listxattr = op_listxattr;
    o.removexattr = op_removexattr;
    o.create = op_create;
    o.fallocate = op_fallocate;
    return o;
}
constexpr fuse_lowlevel_ops OPS = make_ops();

// The repositories registered on this host's registry: tag, host and storage.
std::vector<repo_t> registered_repositories()
{
    std::vector<repo_t> out;
    char dir[KS_PRODUCT_DIR_SIZE];
    tbs_product_rgy_dir(dir, "vob_tag");
    DIR *d = opendir(dir);
    if (d == nullptr)
        return out;
    while (const dirent *e = readdir(d)) {
        repo_t r;
        if (tbs_str_to_uuid(e->d_name, &r.uuid) != 0)
            continue;
        char tag[VIEW_MAX_PATH + 1] = "", host[256] = "", storage[1024] = "";
        if (rgy_getinfo_by_uuid(RGY_CLASS_VOB_TAG, 1, RGY_KEY_REPLICA_UUID, &r.uuid, sizeof tag, tag, 0, nullptr, 0,
                                nullptr, 0, nullptr) != 0 ||
            rgy_getinfo_by_uuid(RGY_CLASS_VOB_OBJECT, 1, RGY_KEY_REPLICA_UUID, &r.uuid, sizeof host, host,
                                sizeof storage, storage, 0, nullptr, 0, nullptr) != 0)
            continue;
        if (storage[0] != '/')
            continue;
        r.tag = tag;
        r.host = host;
        r.storage = storage;
        out.push_back(r);
    }
    closedir(d);
    return out;
}

} // namespace

vmount_options_t vmount_default_options(void) { return {5.0, 5.0, 5, 8}; }

const struct fuse_lowlevel_ops *vmount_ops(void) { return &OPS; }

tbs_status_t vmount_open(const char *tag, const vmount_options_t *options, vmount_t **out)
{
    *out = nullptr;
    auto m = std::make_unique<vmount_t>();
    m->opt = *options;
    m->tag = tag;
    clock_gettime(CLOCK_REALTIME, &m->started);
    const int conns = options->connections > 0 ? options->connections : 1;
    for (int i = 0; i < conns; i++) {
        view_client_h_t h = nullptr;
        const tbs_status_t st = view_get_handle_by_tag(tag, 1, &h);
        if (st != 0) {
            for (view_client_h_t o : m->all)
                view_free_handle(o);
            fprintf(stderr, "lensmount: the server of view %s: status %d (%s)\n", tag, st, tbs_strerror(st));
            return st;
        }
        h->quiet = true;
        view_client_set_timeout(h, options->rpc_timeout);
        m->all.push_back(h);
    }
    m->idle = m->all;
    char storage[1024] = "";
    const tbs_status_t st = rgy_getinfo_by_uuid(RGY_CLASS_VIEW_OBJECT, 1, RGY_KEY_VIEW_UUID, &m->all[0]->view_uuid,
                                                sizeof storage, storage, 0, nullptr, 0, nullptr, 0, nullptr);
    if (st != 0 || storage[0] != '/') {
        for (view_client_h_t o : m->all)
            view_free_handle(o);
        fprintf(stderr, "lensmount: the storage of view %s is not registered\n", tag);
        return st != 0 ? st : TBS_ST_NOT_FOUND;
    }
    // Every container is opened beneath these descriptors, as their owners.
    // A user's record names a storage of that user's: the path is followed
    // now, after the registry believed it, so the directory reached must
    // still be the writer's (a link swapped in meanwhile leads elsewhere).
    uid_t writer = 0;
    bool keeper = false;
    int err = rgy_record_writer(RGY_CLASS_VIEW_OBJECT, &m->all[0]->view_uuid, &writer, &keeper) != 0 ? ENOENT : 0;
    if (err == 0)
        err = vmc_storage_open(storage, keeper ? nullptr : &writer, &m->view_stg);
    if (err != 0) {
        for (view_client_h_t o : m->all)
            view_free_handle(o);
        vmc_storage_close(&m->view_stg);
        fprintf(stderr, "lensmount: the storage %s of view %s: %s\n", storage, tag,
                err == EPERM ? "not the directory of the user who registered it" : strerror(err));
        return TBS_ST_NOT_FOUND;
    }
    m->repos = registered_repositories();
    for (repo_t &r : m->repos)
        if (const int err = vmc_storage_open(r.storage.c_str(), nullptr, &r.stg); err != 0)
            fprintf(stderr, "lensmount: the storage %s of repository %s: %s (its files cannot be read)\n",
                    r.storage.c_str(), r.tag.c_str(), strerror(err));
    build_tree(m.get());
    *out = m.release();
    return 0;
}

void vmount_set_session(vmount_t *m, struct fuse_session *se)
{
    if (m->se != nullptr) {
        {
            std::lock_guard<std::mutex> g(m->forget_mu);
            m->forget_stop = true;
            m->forget_cv.notify_one();
        }
        vlthread_join(m->teller, nullptr);
        std::lock_guard<std::mutex> g(m->forget_mu);
        m->se = nullptr;
        m->forget_stop = false;
        m->to_forget.clear();
    }
    if (se == nullptr)
        return;
    std::lock_guard<std::mutex> g(m->forget_mu);
    m->se = se;
    if (vlthread_create(&m->teller, nullptr, teller_main, m) != 0)
        m->se = nullptr; // the kernel then keeps names for their lifetimes
}

void vmount_close(vmount_t *m)
{
    if (m == nullptr)
        return;
    vmount_set_session(m, nullptr);
    for (view_client_h_t h : m->all)
        view_free_handle(h);
    for (auto &f : m->files)
        close(f.first->fd);
    for (auto &n : m->nodes)
        if (n.second->kept_fd >= 0)
            close(n.second->kept_fd);
    vmc_storage_close(&m->view_stg);
    for (repo_t &r : m->repos)
        vmc_storage_close(&r.stg);
    delete m;
}
