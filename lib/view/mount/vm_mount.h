// The mount's shared records: the mount itself, its nodes, open files and
// directories, and the connection to the server that the operations call
// through. Internal to lib/view/mount; each room declares its functions in
// its own header (vm_call.h, vm_attr.h, vm_nodes.h, vm_send.h, vm_files.h,
// vm_list.h); the operations are vmount.h's vmount_ops().
//
// Lock order (written here alone, and annotated for clang's thread-safety
// analysis, which a test runs: lib/ks/proc/thread_safety.h): an open
// directory's mu (open_dir_t::mu) before the mount's mu. pool_mu,
// groups_mu, forget_mu, stg_mu and log_mu (stg_mu before log_mu) are
// leaves: no other lock of the mount is taken while one of them is held,
// and none of them is taken with mu held (a call leases its connection
// holding no lock of ours but an open directory's; the functions that take
// them exclude mu). libfuse calls an interrupt's
// callback holding the request's lock, and the callback takes pool_mu: so
// nothing asks whether a request was interrupted while holding pool_mu.
//
// The mount's mu guards fields of records it is no member of (the nodes,
// kept in the mount's table and pointed at while mu is held): the analysis
// knows it by its role, mount_mu, which every lock of a mount's mu
// acquires. So holding one mount's mu lets the analysis accept fields of
// another mount's nodes; a process serves one mount, and a test's mounts
// share no node.
#pragma once

#include <time.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lib/ks/proc/thread_safety.h"
#include "lib/ks/proc/vlthread.h"
#include "lib/view/client/view_client.h"
#include "lib/view/mount/vm_container.h"
#include "lib/view/mount/vmount.h"
#include "lib/view/view_procs.h"
#include "lib/view/view_xdr.h"

namespace vm {

// The mount's mu (vmount_t::mu) as the analysis names it: see above.
inline ks_lock_role_t mount_mu;
struct mount_mu_role {
    static ks_lock_role_t &cap() VLM_RETURN_CAPABILITY(mount_mu) { return mount_mu; }
};
using mount_mutex_t = ks_role_mutex_t<mount_mu_role>;
// Holds a mount's mu for a scope: mount_lock_t g(m->mu).
using mount_lock_t = ks_role_lock_t<mount_mu_role>;

// The largest path or link text asked of the server, and the reply buffer
// of one directory read (the largest the protocol allows).
constexpr uint32_t PATH_LIMIT = 1024;
constexpr uint32_t DIR_READ_SIZE = VIEW_REPLY_BUF_MAX;
// The longest symbolic link text kept: the server takes 1,023 bytes but
// gives back no more than 1,022 (its text with the end in 1,024 bytes).
constexpr size_t LINK_TEXT_MAX = 1022;

// One connection to the view's server as the operations call it: the view
// protocol's client (vm_call.cpp), or a test's stand-in that plays the
// server. The pool hands it to one request at a time.
class vm_conn_t {
public:
    virtual ~vm_conn_t() = default;
    // Fills a request's header for this connection.
    virtual void fill_hdr(view_hdr_req_t *hdr) = 0;
    // Calls proc (name for messages) with req (encoded by xa) as cred: 0
    // with *rep decoded by xr (to be freed with view_client_freeres), else
    // the failure's status (TBS_ST_TIMEOUT: no answer in time, or
    // aborted). The server's own status is in the reply's header.
    virtual tbs_status_t call(const view_client_cred_t *cred, uint32_t proc, const char *name, xdrproc_t xa, void *req,
                              xdrproc_t xr, void *rep) = 0;
    // Ends the call in progress, and every later one until reset_abort (an
    // interrupt of the request it serves). From any thread.
    virtual void abort() = 0;
    virtual void reset_abort() = 0;
    // The connections made to a server so far, the first included: one
    // more after a call means the call made it anew.
    virtual uint32_t connections() const { return 1; }
};

// A repository registered on this host. Set at the mount, read-only then.
struct repo_t {
    tbs_uuid_t uuid;
    std::string tag, host, storage;
    vmc_storage_t stg; // its storage, opened at the mount (fd -1: it could not be)
};

// A storage followed by the name it is registered under, so that a
// directory put in its place (a view restored from its back-up) is opened
// anew: the one opened at the mount, and those opened since. Set at the
// mount; the fields guarded by mu are the mount's stg_mu's.
struct followed_t {
    const vmc_storage_t *first = nullptr; // vmount_t::view_stg, or a repo_t's stg
    std::string path;                     // the registered name
    bool owner_known = false;             // the directory reached must be owner's
    uid_t owner = 0;
    bool view = false;                    // its .view must name the mount's view
    ks_mutex_t *mu = nullptr;             // &vmount_t::stg_mu, named here for the analysis
    const vmc_storage_t *now VLM_GUARDED_BY(mu) = nullptr; // the one containers are opened beneath
    std::vector<std::unique_ptr<vmc_storage_t>> since VLM_GUARDED_BY(mu); // opened since, closed with the mount
    std::string refused VLM_GUARDED_BY(mu); // why what stands there now is not followed (said once)
};

// A name in a directory: the directory's inode number and the name.
using place_t = std::pair<uint64_t, std::string>;

// An entry of a directory's listing from the server.
struct dir_entry_t {
    std::string name;
    uint32_t cookie = 0;
    bool dots = false; // "." or "..": never counted as a lookup
    bool unresolved = false; // no object data for this caller: its type unknown
    bool have_attr = false;
    uint32_t state = 0; // the server's VIEW_NAME_STATE_* of the name
    view_vstat_t vstat{};
};
// A listing's entries, in cookie order: never changed once made, so an
// open directory and a kept listing share them.
using dir_entries_t = std::shared_ptr<const std::vector<dir_entry_t>>;

// A directory's listing with attributes, from its start, as one caller
// asked it: kept to answer that caller's lookups and listings of the
// directory while it lives and no change was made through the mount since
// (what the server lists depends on who asks). Never changed once made.
struct kept_listing_t {
    dir_entries_t entries;
    uint32_t upto = 0;                // the cookie a further read would go on from
    bool eof = false;                 // entries is the whole directory
    view_client_cred_t cred{};        // who asked
    uint64_t changes = 0;             // the mount's changes when it was asked
    uint64_t listing_gen = 0;         // and the directory's (node_t::listing_gen)
    struct timespec until {};         // the mount's clock: the names' lifetime from the asking
    // The directory's modification time as the mount knew it then: another
    // client's change of its names moves it, and the kernel, seeing it
    // move, lists the directory anew, which is then to ask the server.
    struct timespec dir_mtime {};
    uint64_t asked = 0; // the mount's attr_clock when it was asked (take_attrs)
    std::unordered_map<std::string_view, size_t> by_name; // index into entries, keyed by their names
};

// A container as this mount last knew the kernel's cache of its data to
// miss nothing: its file, size and times then. Another client's write
// moves them.
struct data_seen_t {
    bool known = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime {}, ctime {};
};

// A node's parts, one a room: each is written only by the functions of the
// room it names (room), and read by any (the node table hands nodes out as
// const; a room takes its own part to write with part_of, and the test
// view_mount_parts fails on a room naming another's). Every field is
// guarded by the mount's mu: a node is read and changed only with mu held,
// and may go as soon as mu is let go (keep its number, not the pointer).

// The table's (vm_nodes): the node's number and identity, the kernel's
// references, the handle, and the places it is known by. A synthetic
// directory (the mount's root and the directories of the tags' paths) has
// children; an object node has the server's handle, or, when it was met in
// a directory listing, the directory and name it is looked up by when the
// handle is first needed.
struct node_place_t {
    static constexpr std::string_view room = "vm_nodes";
    uint64_t ino VLM_GUARDED_BY(mount_mu) = 0;
    std::string key VLM_GUARDED_BY(mount_mu);      // what its number derives from
    uint64_t nlookup VLM_GUARDED_BY(mount_mu) = 0; // the kernel's references
    bool synthetic VLM_GUARDED_BY(mount_mu) = false;
    std::map<std::string, uint64_t> children VLM_GUARDED_BY(mount_mu); // of a synthetic directory
    int repo VLM_GUARDED_BY(mount_mu) = -1; // the repository it belongs to (or whose root it is)
    bool repo_root VLM_GUARDED_BY(mount_mu) = false;
    bool have_fh VLM_GUARDED_BY(mount_mu) = false;
    view_fhandle_t fh VLM_GUARDED_BY(mount_mu){};
    // Its place, by which it is looked up without a handle, or found again
    // when the server calls its handle stale (a recovery of the view's
    // database gives every view-private object a new one): the directory
    // and name it was last met by, followed through renames made here.
    uint64_t parent VLM_GUARDED_BY(mount_mu) = 0;
    std::string name VLM_GUARDED_BY(mount_mu);
    // A file's other names met here while it had several links, to be its
    // place when the one above goes.
    std::vector<place_t> other_places VLM_GUARDED_BY(mount_mu);
    bool placed VLM_GUARDED_BY(mount_mu) = false; // in the mount's index by place
    // Its last name was removed here, or it was found gone (its handle
    // stale and its place naming another object or none): a handle the
    // server calls stale means it is gone.
    bool unlinked VLM_GUARDED_BY(mount_mu) = false;
    // A removal of one of its names here got no answer (the server went
    // away under it): it may have been made, and its answer never comes.
    bool removal_unanswered VLM_GUARDED_BY(mount_mu) = false;
    // The place it had when its last name here went, by which an open of it
    // reads what the name names now.
    place_t gone_from VLM_GUARDED_BY(mount_mu);
    // A directory made here: until when (the mount's clock) a name in it is
    // absent without asking, but for made_names, the names changed in it
    // here since (asked of the server whatever became of them). Another
    // client's name shows after that, as after an absent name the kernel
    // kept from the mkdir on.
    struct timespec made_until VLM_GUARDED_BY(mount_mu) {};
    std::unordered_set<std::string> made_names VLM_GUARDED_BY(mount_mu);
};

// The attributes' (vm_attr): what the server last said, what this mount
// holds back over it while a file is written, and the descriptors of its
// containers (whose size is shown while it is unsent).
struct node_attrs_t {
    static constexpr std::string_view room = "vm_attr";
    struct stat attr VLM_GUARDED_BY(mount_mu) {}; // last attributes known
    // The mount's attr_clock at the last answer to a change of its
    // attributes made here: an answer to a question asked before then may
    // be older than that change, and is not taken (take_attrs).
    uint64_t changed_at VLM_GUARDED_BY(mount_mu) = 0;
    bool cacheable VLM_GUARDED_BY(mount_mu) = false; // what the server said of them when it named the object
    // Until when (monotonic) a directory's attributes, as a change of its
    // names answered them, answer its getattr.
    struct timespec attr_until VLM_GUARDED_BY(mount_mu) {};
    // A name was removed or replaced here since its attributes were last
    // asked: its link count is to be asked again, even while it is written.
    bool links_unsure VLM_GUARDED_BY(mount_mu) = false;
    bool dirty VLM_GUARDED_BY(mount_mu) = false; // written since the server last had its size and time
    // Whose write (or cut) made it dirty: its size goes as them.
    view_client_cred_t dirty_cred VLM_GUARDED_BY(mount_mu){};
    // Written or cut by another than root since the server last had it: its
    // set-user and set-group bits show cleared, as the server clears them
    // when the write reaches it.
    bool kill_setid VLM_GUARDED_BY(mount_mu) = false;
    // Changes of mode, owner and times made while the file is open for
    // writing, held until its size goes to the server (mask 0: none), with
    // whose identity they go and when they were made.
    view_set_attr_t pending VLM_GUARDED_BY(mount_mu){};
    view_client_cred_t pending_cred VLM_GUARDED_BY(mount_mu){};
    struct timespec pending_at VLM_GUARDED_BY(mount_mu) {};
    uint64_t pending_gen VLM_GUARDED_BY(mount_mu) = 0; // counts the changes held, to tell those sent from later ones
    std::vector<int> fds VLM_GUARDED_BY(mount_mu); // its open containers
    // One of fds, no longer any file's: the container of a file closed
    // while no server took its changes, kept to send them from.
    int kept_fd VLM_GUARDED_BY(mount_mu) = -1;
};

// The sends' (vm_send): its changes on their way to the server.
struct node_sends_t {
    static constexpr std::string_view room = "vm_send";
    // The fields (VIEW_SATTR_*) each send of its changes on its way to the
    // server sets, sizes among them: a later send of one of them waits.
    std::vector<uint32_t> on_way VLM_GUARDED_BY(mount_mu);
    // Whether a setattr carrying its size is on its way to the server.
    bool size_on_way() const VLM_REQUIRES(mount_mu)
    {
        for (const uint32_t f : on_way)
            if (f & VIEW_SATTR_SIZE)
                return true;
        return false;
    }
    int queued VLM_GUARDED_BY(mount_mu) = 0; // sends waiting for one on its way
};

// The containers' (vm_files): which one holds a file's data, its opens
// for writing, and what the kernel's cache of it was last known to hold.
struct node_files_t {
    static constexpr std::string_view room = "vm_files";
    int writers VLM_GUARDED_BY(mount_mu) = 0; // open descriptors that may write
    // Its container when the kernel last dropped its cache of the data,
    // followed through the changes made here since: an open that finds
    // the container so keeps the kernel's cache (a drop racing a write
    // here would have a page read again without the write's bytes).
    data_seen_t seen VLM_GUARDED_BY(mount_mu);
    // A view-private file's container (the server's answer to who asked
    // first); "" until asked.
    std::string container VLM_GUARDED_BY(mount_mu);
    view_client_cred_t container_cred VLM_GUARDED_BY(mount_mu){};
};

// The listings' (vm_list): a directory's opens, and the listing kept of it.
struct node_list_t {
    static constexpr std::string_view room = "vm_list";
    int dirs_open VLM_GUARDED_BY(mount_mu) = 0; // a directory's opens not yet released
    // A directory: until when (the mount's clock) the names its last
    // listing from the start gave the kernel live.
    struct timespec listed_until VLM_GUARDED_BY(mount_mu) {};
    // A directory: its listing kept (or null); until when a name in it
    // looked up here was last asked of the server, and the mount's changes
    // and its own then, summed (a second lookup before then with no change
    // made since asks for the listing instead).
    std::shared_ptr<const kept_listing_t> listing VLM_GUARDED_BY(mount_mu);
    struct timespec asked_until VLM_GUARDED_BY(mount_mu) {};
    uint64_t asked_changes VLM_GUARDED_BY(mount_mu) = 0;
};

// The call layer's (vm_call): a directory's changes made here of what its
// listing shows (its names, their attributes), counted as each call
// starts and ends.
struct node_changes_t {
    static constexpr std::string_view room = "vm_call";
    uint64_t listing_gen VLM_GUARDED_BY(mount_mu) = 0;
};

// One inode: its parts (each names its room, and none is named by the node).
struct node_t : node_place_t, node_attrs_t, node_sends_t, node_files_t, node_list_t, node_changes_t {};

// Part P of n, to write: for P's room alone (see above).
template <class P> P *part_of(const node_t *n) { return const_cast<node_t *>(n); }

// An open file: the container's descriptor and who opened it. Set before
// the kernel has its handle and never changed: read without a lock.
struct open_file_t {
    int fd = -1;
    bool writable = false;
    view_client_cred_t cred{};
    uint64_t ino = 0;
};

// A directory being read: entries fetched from the server, in cookie order.
// Every field but mu is guarded by mu, which one listing request holds
// while it reads the server (before the mount's mu: see the lock order).
struct open_dir_t {
    ks_mutex_t mu VLM_ACQUIRED_BEFORE(mount_mu);
    dir_entries_t entries VLM_GUARDED_BY(mu); // set whenever filled
    // The names listed since the listing started, with the cookie of the
    // entry that listed each: a name met again at another cookie is a repeat.
    std::unordered_map<std::string, uint32_t> listed VLM_GUARDED_BY(mu);
    uint64_t asked VLM_GUARDED_BY(mu) = 0; // the mount's attr_clock when they were asked
    uint32_t from VLM_GUARDED_BY(mu) = 0;  // the cookie the entries follow
    uint32_t upto VLM_GUARDED_BY(mu) = 0;  // the cookie a further read goes on from
    bool eof VLM_GUARDED_BY(mu) = false;   // nothing follows upto
    bool filled VLM_GUARDED_BY(mu) = false;
};

// A caller's groups as read from /proc, and when they were read.
// Guarded by the mount's groups_mu.
struct groups_entry_t {
    uid_t uid = 0;
    gid_t gid = 0;
    int ngroups = 0;
    gid_t groups[16]{};
    struct timespec read_at {};
};

} // namespace vm

struct vmount_t {
    // Set at the mount and read-only then: read without a lock.
    vmount_options_t opt{};
    std::string tag;
    vmc_storage_t view_stg; // the view's storage, where its files' containers are
    std::vector<vm::repo_t> repos;
    struct timespec started {}; // wall time, shown as the synthetic directories' times
    std::vector<std::unique_ptr<vm::vm_conn_t>> all; // the connections, freed with the mount

    std::atomic<bool> told_unlistable{false}; // a name from the server left out of a listing was logged

    // The view's uuid, as its server answered at the mount.
    tbs_uuid_t view_uuid{};
    // The view's storage and the repositories', followed by their names
    // (none in a mount made without them: a test's).
    ks_mutex_t stg_mu VLM_ACQUIRED_AFTER(vm::mount_mu);
    std::vector<vm::followed_t> followed; // set at the mount; see followed_t
    // The log's lines by kind: when the last was written, and those passed
    // over since (said with the next).
    ks_mutex_t log_mu VLM_ACQUIRED_AFTER(stg_mu);
    std::map<std::string, std::pair<struct timespec, uint64_t>> said VLM_GUARDED_BY(log_mu);

    ks_mutex_t pool_mu VLM_ACQUIRED_AFTER(vm::mount_mu);
    ks_cond_t pool_cv; // pool_mu: a connection came free, or an interrupt
    std::vector<vm::vm_conn_t *> idle VLM_GUARDED_BY(pool_mu);
    uint64_t interrupts VLM_GUARDED_BY(pool_mu) = 0; // interrupts of requests waiting for a connection

    // mu: the node table (every node's fields too), the open files and
    // directories, and the absent names. The analysis knows it as
    // vm::mount_mu (vm_mount.h).
    vm::mount_mutex_t mu;
    ks_cond_t sent_cv; // mu: a send of a node's changes was answered (node_t::on_way)
    std::unordered_map<uint64_t, std::unique_ptr<const vm::node_t>> nodes VLM_GUARDED_BY(vm::mount_mu);
    // Closed with the mount if still open.
    std::unordered_map<vm::open_file_t *, std::unique_ptr<vm::open_file_t>> files VLM_GUARDED_BY(vm::mount_mu);
    // Likewise freed with the mount.
    std::unordered_map<vm::open_dir_t *, std::unique_ptr<vm::open_dir_t>> dirs VLM_GUARDED_BY(vm::mount_mu);
    std::unordered_map<std::string, uint64_t> by_key VLM_GUARDED_BY(vm::mount_mu);
    // The nodes by the directory and name they were last met by
    // (place_key), for a rename or removal to find those it moves.
    std::unordered_multimap<std::string, uint64_t> by_place VLM_GUARDED_BY(vm::mount_mu);

    // Names the server said are not there, by directory and name, with
    // until when (monotonic) that answer holds; and a count of the changes
    // of names made here, so that a lookup answered while one was made is
    // not kept.
    std::unordered_map<std::string, struct timespec> absent VLM_GUARDED_BY(vm::mount_mu);
    uint64_t name_changes VLM_GUARDED_BY(vm::mount_mu) = 0;
    // Removals of names (and renames onto them) on their way to the server,
    // by place_key: a file named there whose handle goes stale meanwhile
    // was removed.
    std::unordered_map<std::string, int> removing VLM_GUARDED_BY(vm::mount_mu);
    // Calls that may change what the server answers, counted as each starts
    // and as it ends: a listing kept from a count still current has seen
    // every change made through the mount.
    std::atomic<uint64_t> changes{0};
    // Calls the server answered, and files whose changes wait in a kept
    // container (their last release got no answer): sent once an operation
    // has had an answer since.
    std::atomic<uint64_t> answers{0};
    // Answers to the mount's own changes of attributes, counted (mu when
    // moved): a question asked at a count the object's changed_at has
    // passed may have been answered before the change.
    std::atomic<uint64_t> attr_clock{0};
    std::atomic<int> kept_files{0};
    // The listings kept (node_t::listing), oldest first, with their
    // directories and sizes; kept_entries sums the sizes.
    std::deque<std::tuple<uint64_t, std::weak_ptr<const vm::kept_listing_t>, size_t>> kept
        VLM_GUARDED_BY(vm::mount_mu);
    size_t kept_entries VLM_GUARDED_BY(vm::mount_mu) = 0;

    // The containers open files hold, each descriptor counted once for the
    // uid it was opened for; and the bounds set at the mount: what one
    // uid other than root may hold, and all of them together (the rest of
    // the process's descriptors are root's and the mount's own).
    std::unordered_map<int, uid_t> held_for VLM_GUARDED_BY(vm::mount_mu);
    std::unordered_map<uid_t, size_t> held_by_uid VLM_GUARDED_BY(vm::mount_mu);
    size_t held_by_users VLM_GUARDED_BY(vm::mount_mu) = 0;
    size_t max_held_per_user = 0, max_held_by_users = 0; // set at the mount

    ks_mutex_t groups_mu VLM_ACQUIRED_AFTER(vm::mount_mu);
    std::unordered_map<pid_t, vm::groups_entry_t> groups VLM_GUARDED_BY(groups_mu); // the callers' groups, by process

    // Names whose change failed without the server's answer (it may have
    // taken effect), for the kernel to forget with their directory's
    // listing: told by a thread of their own, as the kernel takes the
    // directory's lock, which the failed call's caller may still hold.
    ks_mutex_t forget_mu VLM_ACQUIRED_AFTER(vm::mount_mu);
    ks_cond_t forget_cv; // forget_mu
    std::deque<vm::place_t> to_forget VLM_GUARDED_BY(forget_mu);
    struct fuse_session *se VLM_GUARDED_BY(forget_mu) = nullptr; // while the teller runs
    bool forget_stop VLM_GUARDED_BY(forget_mu) = false;
    vlthread_t teller{}; // set and joined by vmount_set_session
};

namespace vm {

// Counts fd, a container now held open, as uid's.
inline void note_held(vmount_t *m, int fd, uid_t uid) VLM_REQUIRES(mount_mu)
{
    m->held_for[fd] = uid;
    m->held_by_uid[uid]++;
    if (uid != 0)
        m->held_by_users++;
}
// Forgets fd, about to be closed, among the held containers.
inline void note_closed(vmount_t *m, int fd) VLM_REQUIRES(mount_mu)
{
    const auto it = m->held_for.find(fd);
    if (it == m->held_for.end())
        return;
    if (auto u = m->held_by_uid.find(it->second); u != m->held_by_uid.end() && --u->second == 0)
        m->held_by_uid.erase(u);
    if (it->second != 0)
        m->held_by_users--;
    m->held_for.erase(it);
}

// The mount of a request (its session's userdata).
inline vmount_t *mount_of(fuse_req_t req) { return static_cast<vmount_t *>(fuse_req_userdata(req)); }

// A mount of view tag served through conns (at least one), with the view's
// storage view_stg and the repositories repos (their storages opened, or
// fd -1), as options say: the tree of the repositories' tags built. It owns
// all of these from here on; vmount_close frees them.
vmount_t *vm_mount_make(const vmount_options_t &options, const std::string &tag,
                        std::vector<std::unique_ptr<vm_conn_t>> conns, const vmc_storage_t &view_stg,
                        std::vector<repo_t> repos);

// Has the kernel forget name in dir and dir's listing and attributes (a
// change of the name whose answer was lost: the server may have made it).
// No lock of the mount's is held.
void forget_in_kernel(vmount_t *m, uint64_t dir, const std::string &name) VLM_EXCLUDES(mount_mu, m->forget_mu);
// Has the kernel forget what it holds of ino's attributes and data (a
// change of them whose answer was lost). No lock of the mount's is held.
void forget_attrs_in_kernel(vmount_t *m, uint64_t ino) VLM_EXCLUDES(mount_mu, m->forget_mu);

} // namespace vm
