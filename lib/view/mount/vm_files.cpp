// A node's container: which one the server names (once per identity),
// its opens for a node's descriptors, a file's close, and the container as
// last seen. The opening itself is vm_container's.
#include "lib/view/mount/vm_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>

#include "lib/view/mount/vm_attr.h"
#include "lib/view/mount/vm_nodes.h"

namespace vm {

// Keeps rel (beneath the view's storage) as the container of view-private
// ino for c's identity.
void keep_container(call_t &c, uint64_t ino, const std::string &rel)
{
    mount_lock_t g(c.m()->mu);
    if (node_files_t *own = part_of<node_files_t>(find_node(c.m(), ino))) {
        own->container = rel;
        own->container_cred = c.cred();
    }
}

bool container_path_ok(vmount_t *m, const char *rel)
{
    if (vmc_path_ok(rel))
        return true;
    say(m, "container", "the server of view %s named a container that is no path beneath a storage: "
        "refused, the call answers EIO", m->tag.c_str());
    return false;
}

namespace {

// Asks the server for the container of t's object (cltxt) as `as` (else
// c's caller): 0 or the status, with *view_private.
tbs_status_t ask_container(call_t &c, const target_t &t, bool *view_private, reply_t<view_cltxt_reply_t> *rep,
                           const view_client_cred_t *as) VLM_EXCLUDES(mount_mu)
{
    *view_private = (t.fh.flags & VIEW_FH_VIEW_OBJ) != 0;
    view_readlink_req_t r{};
    r.file = t.fh;
    r.limit = PATH_LIMIT;
    rep->reset();
    return c.rpc(VIEW_PROC_CLTXT, "cltxt", (xdrproc_t)xdr_view_readlink_req_t, &r, (xdrproc_t)xdr_view_cltxt_reply_t,
                 &rep->r, as);
}

// Where the server's answer r puts the container of an object of
// repository repo: true with *where (kept as ino's, when not 0, for c's
// identity), else false with *err.
bool take_container(call_t &c, uint64_t ino, int repo, const view_cltxt_reply_t &r, container_t *where,
                    bool *view_private, int *err, const view_client_cred_t *as) VLM_EXCLUDES(mount_mu)
{
    vmount_t *m = c.m();
    const char *rel = r.path != nullptr ? r.path : "";
    if (!container_path_ok(m, rel)) {
        *err = EIO;
        return false;
    }
    where->rel = rel;
    if (r.in_vob) {
        // A view-private object's data is in the view's storage alone.
        if (*view_private || repo < 0 || (size_t)repo >= m->repos.size()) {
            say(m, "container", "the server of view %s put a container in a repository's storage that is not "
                "there (a view-private file's, or one of no repository): refused, the call answers EIO",
                m->tag.c_str());
            *err = EIO;
            return false;
        }
        where->stg = &m->repos[(size_t)repo].stg;
    } else {
        where->stg = &m->view_stg;
        if (*view_private && as == nullptr && ino != 0)
            keep_container(c, ino, where->rel);
    }
    return true;
}

} // namespace

// The container of ino's data and whether it is view-private: true with
// *where, else false with *err. A view-private file's container is asked
// for once by each identity (it stays the file's for its life): with
// cached, the answer to an earlier ask by the same one is used, and *cached
// says whether it was. The name is the server's, checked only when opened.
// as: asked with that identity instead of the call's, and the answer kept
// for nobody.
bool container_of(call_t &c, uint64_t ino, container_t *where, bool *view_private, int *err, bool *cached,
                  const view_client_cred_t *as)
{
    vmount_t *m = c.m();
    if (cached != nullptr) {
        mount_lock_t g(m->mu);
        const node_t *n = find_node(m, ino);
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
        return ask_container(c, t, view_private, &rep, as);
    });
    if (*err != 0)
        return false;
    return take_container(c, ino, repo, rep.r, where, view_private, err, as);
}

// The container of t's object, whatever node it is (kept for nobody).
bool container_at(call_t &c, const target_t &t, container_t *where, bool *view_private, int *err)
{
    reply_t<view_cltxt_reply_t> rep((xdrproc_t)xdr_view_cltxt_reply_t);
    const tbs_status_t st = ask_container(c, t, view_private, &rep, nullptr);
    if (st != 0) {
        *err = c.err(st);
        return false;
    }
    return take_container(c, 0, t.repo, rep.r, where, view_private, err, nullptr);
}

// The container of ino for a caller who is to write it, and does not read
// it: container_of, and where the server refuses it (it gives a container to
// those who may read it), asked as the mount itself and kept for nobody.
// Writing needs write permission alone, which the kernel checked on the
// mode and may_write asks of the server; what is written reaches the
// server as the caller's, for it to judge.
bool container_to_write(call_t &c, uint64_t ino, container_t *where, bool *view_private, int *err,
                        bool *cached)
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
    mount_lock_t g(m->mu);
    const node_t *n = find_node(m, ino);
    return n != nullptr && S_ISREG(n->attr.st_mode) && n->attr.st_size == 0 && !size_unsent(*n);
}

// Whether c's caller may have one more container held open: 0, EMFILE
// when its uid holds its bound, ENFILE when the users together hold
// theirs. Root is bounded by the process alone.
int may_hold(call_t &c)
{
    const uid_t uid = c.cred().uid;
    if (uid == 0)
        return 0;
    vmount_t *m = c.m();
    mount_lock_t g(m->mu);
    const auto it = m->held_by_uid.find(uid);
    if (it != m->held_by_uid.end() && it->second >= m->max_held_per_user)
        return EMFILE;
    return m->held_by_users >= m->max_held_by_users ? ENFILE : 0;
}

namespace {

// A descriptor of n's already open for access mode acc to the file mine
// describes (the kept one of a closed file aside), or -1.
int shared_fd(const node_t &n, int acc, const struct stat &mine) VLM_REQUIRES(mount_mu)
{
    for (int other : n.fds) {
        struct stat st {};
        if (other != n.kept_fd && (fcntl(other, F_GETFL) & O_ACCMODE) == acc && fstat(other, &st) == 0 &&
            st.st_dev == mine.st_dev && st.st_ino == mine.st_ino)
            return other;
    }
    return -1;
}

} // namespace

// Records fd, ino's container opened by c's caller, as fi's open file. A
// descriptor of the node's open for the same access to the same file
// serves it instead, and fd is closed: a node holds one a mode. Not own:
// another object's container, none of the node's (its sizes are not the
// node's, nor is it to be shared).
void keep_open(call_t &c, uint64_t ino, int fd, bool writable, struct fuse_file_info *fi, bool own)
{
    auto owned = std::make_unique<open_file_t>();
    open_file_t *f = owned.get();
    f->fd = fd;
    f->writable = writable;
    f->cred = c.cred();
    f->ino = ino;
    // What fd is, learnt before the mount's lock is taken.
    struct stat mine {};
    const bool known = fstat(fd, &mine) == 0;
    const int acc = fcntl(fd, F_GETFL) & O_ACCMODE;
    int spare = -1;
    {
        vmount_t *m = c.m();
        mount_lock_t g(m->mu);
        const node_t *n = own ? find_node(m, ino) : nullptr;
        if (n != nullptr) {
            if (const int other = known ? shared_fd(*n, acc, mine) : -1; other >= 0) {
                spare = fd;
                f->fd = other;
            }
            note_fd_open(n, f->fd);
            if (f->writable)
                part_of<node_files_t>(n)->writers++;
        }
        if (spare < 0)
            note_held(m, fd, f->cred.uid);
        m->files[f] = std::move(owned);
    }
    if (spare >= 0)
        close(spare);
    fi->fh = reinterpret_cast<uint64_t>(f);
}

// Lets go of f's place among ino's descriptors (a release, or an open the
// kernel never took): whether its descriptor is no longer any open file's
// (nor kept), to be closed now.
bool let_go(vmount_t *m, const node_t *n, const open_file_t &f)
{
    if (n == nullptr) {
        note_closed(m, f.fd);
        return true;
    }
    note_fd_closed(n, f.fd);
    if (f.writable)
        part_of<node_files_t>(n)->writers--;
    if (std::find(n->fds.begin(), n->fds.end(), f.fd) != n->fds.end())
        return false; // shared with another open file, or kept
    note_closed(m, f.fd);
    return true;
}

// Undoes keep_open for fi, an open the kernel never took (no release
// comes for it): its descriptor closed.
void drop_open(vmount_t *m, struct fuse_file_info *fi)
{
    auto *f = reinterpret_cast<open_file_t *>(fi->fh);
    const int fd = f->fd;
    bool last = false;
    {
        mount_lock_t g(m->mu);
        last = let_go(m, find_node(m, f->ino), *f);
        m->files.erase(f);
    }
    if (last)
        close(fd);
}

namespace {

// At most this many directories followed at one registered name for the
// mount's life: each stays open, as containers opened beneath it may.
constexpr size_t FOLLOWED_MAX = 16;

// Whether a and b are one directory.
bool same_dir(const vmc_storage_t &a, const vmc_storage_t &b)
{
    struct stat sa {}, sb {};
    return a.fd >= 0 && b.fd >= 0 && fstat(a.fd, &sa) == 0 && fstat(b.fd, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// What stands at f's name now, opened as at the mount into *s: "" when it
// is to be followed, else why not.
std::string open_anew(vmount_t *m, const followed_t &f, vmc_storage_t *s) VLM_REQUIRES(*f.mu)
{
    const int err = vmc_storage_open(f.path.c_str(), f.owner_known ? &f.owner : nullptr, s);
    if (err != 0)
        return err == EPERM ? "it is not the directory of the user who registered it" : strerror(err);
    if (!f.view)
        return "";
    tbs_uuid_t uuid{};
    if (const int e = vmc_storage_view_uuid(*s, &uuid); e != 0)
        return std::string("its view definition .view cannot be read: ") + strerror(e);
    if (!tbs_uuid_eq(&uuid, &m->view_uuid)) {
        char text[TBS_UUID_STR_LEN];
        return std::string("it holds another view (uuid ") + tbs_uuid_to_str(&uuid, text) + ")";
    }
    return "";
}

} // namespace

// The storage containers of given are opened beneath now: the one opened
// at the mount, or the directory that took its place at its registered
// name since (a view restored from its back-up: removed, and unpacked
// anew), opened as at the mount and, for the view's, holding the view
// mounted. What cannot be followed is said once, and the storage used
// before stays.
const vmc_storage_t &storage_now(vmount_t *m, const vmc_storage_t &given)
{
    followed_t *f = nullptr;
    for (followed_t &each : m->followed)
        if (each.first == &given)
            f = &each;
    if (f == nullptr)
        return given;
    const vmc_storage_t *now = nullptr;
    {
        ks_lock_t g(*f->mu);
        now = f->now;
    }
    if (vmc_storage_current(*now, f->path.c_str()))
        return *now;
    ks_lock_t g(*f->mu);
    if (f->now != now)
        return *f->now; // followed meanwhile
    auto s = std::make_unique<vmc_storage_t>();
    std::string why = open_anew(m, *f, s.get());
    if (why.empty() && f->since.size() >= FOLLOWED_MAX)
        why = "it was replaced too often for one mount (unmount and mount again)";
    const char *whose = f->view ? "view" : "repository";
    if (!why.empty()) {
        vmc_storage_close(s.get());
        if (why != f->refused)
            say(m, ("storage " + f->path).c_str(),
                "the storage %s of the %s of mount %s was removed or replaced, and what stands at its name now is "
                "not followed: %s; its files answer as before (EIO once they are gone)", f->path.c_str(), whose, m->tag.c_str(),
                why.c_str());
        f->refused = why;
        return *now;
    }
    f->refused.clear();
    s->repository = f->first->repository;
    // A directory met before (renamed away and back) is the one opened then.
    const vmc_storage_t *again = same_dir(*s, *f->first) ? f->first : nullptr;
    for (const auto &held : f->since)
        if (again == nullptr && same_dir(*s, *held))
            again = held.get();
    if (again != nullptr) {
        vmc_storage_close(s.get());
        f->now = again;
    } else {
        f->since.push_back(std::move(s));
        f->now = f->since.back().get();
    }
    say(m, ("followed " + f->path).c_str(),
        "the storage %s of the %s of mount %s was replaced (a restore from a back-up): its files are opened in "
        "the directory there now", f->path.c_str(), whose, m->tag.c_str());
    return *f->now;
}

// Opens where's container for c's caller (flags as vmc_open's) beneath
// its storage as it stands now: 0 with *fd, or vmc_open's errno.
int open_at(call_t &c, const container_t &where, int flags, int *fd)
{
    const view_client_cred_t &who = c.cred();
    const vmc_caller_t caller{who.uid, who.gid, std::clamp(who.ngroups, 0, 16), who.groups};
    return vmc_open(storage_now(c.m(), *where.stg), where.rel.c_str(), flags, 0600, fd, &caller);
}

// Opens ino's container (flags as vmc_open's) for fi and records it: 0 or
// the errno (EIO for a container that is not there).
int open_container(call_t &c, uint64_t ino, const container_t &where, int flags, struct fuse_file_info *fi)
{
    int fd = -1;
    const int err = open_at(c, where, flags, &fd);
    if (err != 0)
        return err == ENOENT ? EIO : err;
    keep_open(c, ino, fd, (flags & O_ACCMODE) != O_RDONLY, fi);
    return 0;
}

bool data_as_seen(const data_seen_t &s, const struct stat &st)
{
    return s.known && s.dev == st.st_dev && s.ino == st.st_ino && s.size == st.st_size &&
           ns_between(s.mtime, st.st_mtim) == 0 && ns_between(s.ctime, st.st_ctim) == 0;
}

void note_seen(const node_t *n, const struct stat &st)
{
    part_of<node_files_t>(n)->seen = {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

void note_own_change(const node_t *n, const struct stat *before, const struct stat *after)
{
    data_seen_t &s = part_of<node_files_t>(n)->seen;
    if (before == nullptr || after == nullptr || !data_as_seen(s, *before)) {
        s.known = false; // another's change may be in it too
        return;
    }
    s.size = after->st_size;
    s.mtime = after->st_mtim;
    s.ctime = after->st_ctim;
}

void note_changed(vmount_t *m, uint64_t ino, const struct stat *before, int fd)
{
    struct stat after {};
    const bool known = fstat(fd, &after) == 0;
    mount_lock_t g(m->mu);
    if (const node_t *n = find_node(m, ino))
        note_own_change(n, before, known ? &after : nullptr);
}

// Tries of an open by name: each looks the name up anew when the object
// it found went before its container was opened.
constexpr int BY_NAME_TRIES = 4;

// Opens ino for fi when its object is gone (the open's ESTALE), as a
// local file system opens a file removed after its name was looked up
// (open's path walk and the open are two steps, and another process may
// remove or replace the name between them). A read opens what the name
// names now (the name replaced by a rename: its new object; a name removed
// answers ENOENT). A write or truncation of a file removed through the
// mount takes a descriptor of the node's still open for the access (the
// removed file's data), else a new container without a name, whose data
// goes with its last descriptor as a removed file's does; one removed by
// another client alone answers ESTALE, and the kernel looks the name up
// again (its cache of names may be older than the removal). 0 with fi's
// open file recorded and *view_private, or the errno.
int open_gone(call_t &c, uint64_t ino, struct fuse_file_info *fi, bool *view_private)
{
    vmount_t *m = c.m();
    const int acc = fi->flags & O_ACCMODE;
    const bool trunc = (fi->flags & O_TRUNC) != 0, writes = acc != O_RDONLY || trunc;
    place_t at;
    int fd = -1;
    {
        mount_lock_t g(m->mu);
        const node_t *n = find_node(m, ino);
        if (n == nullptr || (writes && !n->unlinked && !removal_on_way(m, *n)))
            return ESTALE;
        note_gone(m, n);
        at = n->gone_from;
        *view_private = (n->fh.flags & VIEW_FH_VIEW_OBJ) != 0;
        for (const int other : n->fds) {
            const int has = fcntl(other, F_GETFL) & O_ACCMODE;
            if (writes && (has == acc || has == O_RDWR) && (fd = fcntl(other, F_DUPFD_CLOEXEC, 0)) >= 0)
                break;
        }
    }
    if (fd >= 0) {
        if (trunc && ftruncate(fd, 0) != 0) {
            const int err = errno;
            close(fd);
            return err;
        }
        if (trunc)
            note_changed(m, ino, nullptr, fd);
        keep_open(c, ino, fd, acc != O_RDONLY, fi); // shares the node's descriptor
        return 0;
    }
    if (writes) {
        *view_private = true;
        if (const int err = vmc_open_unnamed(m->view_stg, acc == O_RDONLY ? O_RDWR : acc, &fd); err != 0)
            return err;
        keep_open(c, ino, fd, acc != O_RDONLY, fi);
        return 0;
    }
    if (at.first == 0)
        return ESTALE;
    for (int i = 0; i < BY_NAME_TRIES; i++) {
        target_t dir;
        if (const int err = resolve(c, at.first, &dir); err != 0)
            return err;
        reply_t<view_lookup_reply_t> rep((xdrproc_t)xdr_view_lookup_reply_t);
        const tbs_status_t st = lookup_name(c, dir, at.second.c_str(), &rep);
        if (st != 0)
            return c.err(st);
        target_t now;
        now.fh = rep.r.file;
        now.repo = dir.repo;
        container_t where;
        int err = 0;
        if (!container_at(c, now, &where, view_private, &err)) {
            if (err == ESTALE)
                continue; // replaced again meanwhile
            return err;
        }
        err = open_at(c, where, O_RDONLY, &fd);
        if (err == ENOENT)
            continue; // its container went with it
        if (err != 0)
            return err;
        // The object read is not ino's: its size is not the one the kernel
        // holds of ino (which bounds reads through its cache), nor are its
        // descriptor and size the node's.
        keep_open(c, ino, fd, false, fi, false);
        fi->direct_io = 1;
        return 0;
    }
    return ESTALE;
}

bool written_here(vmount_t *m, uint64_t ino)
{
    mount_lock_t g(m->mu);
    const node_t *n = find_node(m, ino);
    return n != nullptr && n->writers > 0;
}

bool keeps_cache(vmount_t *m, uint64_t ino, const open_file_t &f, bool view_private, bool direct_io, bool before,
                 bool *kept)
{
    // Else the cache is dropped only when the container changed since the
    // kernel last dropped it, but for the changes made here (which went
    // through the cache): by another client. A drop the kernel makes as it
    // takes the answer may come after a writer that opened since has
    // filled a cached page, and be read again without the write's bytes.
    struct stat now {};
    const bool own = view_private && !direct_io && fstat(f.fd, &now) == 0; // direct_io: not the node's
    bool written = before, as_seen = false;
    {
        mount_lock_t g(m->mu);
        const node_t *n = find_node(m, ino);
        *kept = n != nullptr && n->kept_fd >= 0;
        written = written || (n != nullptr && n->writers > (f.writable ? 1 : 0));
        as_seen = own && n != nullptr && data_as_seen(n->seen, now);
        if (own && n != nullptr && !as_seen && !written)
            note_seen(n, now); // dropped by the kernel
    }
    return !view_private || written || as_seen; // a version's data never changes
}

int create_file(call_t &c, uint64_t parent, const char *name, mode_t mode, struct fuse_file_info *fi,
                fuse_entry_param *e)
{
    vmount_t *m = c.m();
    if (const int full = may_hold(c); full != 0)
        return full; // before the file is made, as the kernel's own EMFILE
    target_t dir;
    std::string rel;
    int err = make_file(c, parent, name, mode, true, (fi->flags & O_EXCL) != 0, &dir, e, &rel);
    if (err != 0)
        return err;
    if (!container_path_ok(m, rel.c_str())) {
        err = EIO;
    } else {
        keep_container(c, e->ino, rel);
        err = open_container(c, e->ino, container_t{&m->view_stg, rel}, (fi->flags & O_ACCMODE) | O_CREAT, fi);
    }
    if (err != 0) {
        unmake(c, dir, parent, name);
        forget_one(m, e->ino, 1);
    }
    return err;
}

int storage_stats(vmount_t *m, struct statvfs *sv)
{
    if (fstatvfs(m->view_stg.fd, sv) != 0)
        return errno;
    sv->f_namemax = VIEW_MAX_NAME;
    return 0;
}

void close_file(vmount_t *m, uint64_t ino, open_file_t *f)
{
    int to_close = f->fd;
    {
        mount_lock_t g(m->mu);
        const node_t *n = find_node(m, ino);
        if (!let_go(m, n, *f))
            to_close = -1; // another open file's too
        if (n != nullptr) {
            // Changes the server could not be reached for: the container is
            // kept to send them from at the next chance (the next operation
            // the server answers, send_kept).
            if ((unsent(*n) || n->size_on_way()) && n->fds.empty()) {
                keep_to_send(n, f->fd);
                note_held(m, f->fd, f->cred.uid); // still held, as the writer's
                to_close = -1;
                m->kept_files.fetch_add(1);
            }
            if (n->nlookup == 0 && n->fds.empty() && !n->synthetic)
                drop_node(m, n);
        }
    }
    if (to_close >= 0)
        close(to_close);
    mount_lock_t g(m->mu);
    m->files.erase(f);
}

} // namespace vm
