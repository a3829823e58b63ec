// A node's container: which one the server names (once per identity),
// its opens for a node's descriptors, and its cuts once the server took
// the size. The opening itself is vm_container's.
#include "lib/view/mount/vm_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "lib/view/mount/vm_attr.h"
#include "lib/view/mount/vm_nodes.h"
#include "lib/view/mount/vm_send.h"

namespace vm {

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

namespace {

// Asks the server for the container of t's object (cltxt) as `as` (else
// c's caller): 0 or the status, with *view_private.
tbs_status_t ask_container(call_t &c, const target_t &t, bool *view_private, reply_t<view_cltxt_reply_t> *rep,
                           const view_client_cred_t *as)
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
                    bool *view_private, int *err, const view_client_cred_t *as)
{
    vmount_t *m = c.m();
    const char *rel = r.path != nullptr ? r.path : "";
    if (!vmc_path_ok(rel)) {
        *err = EIO;
        return false;
    }
    where->rel = rel;
    if (r.in_vob) {
        // A view-private object's data is in the view's storage alone.
        if (*view_private || repo < 0 || (size_t)repo >= m->repos.size()) {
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
    std::lock_guard<std::mutex> g(m->mu);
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
    std::lock_guard<std::mutex> g(m->mu);
    const auto it = m->held_by_uid.find(uid);
    if (it != m->held_by_uid.end() && it->second >= m->max_held_per_user)
        return EMFILE;
    return m->held_by_users >= m->max_held_by_users ? ENFILE : 0;
}

namespace {

// A descriptor of n's already open for access mode acc to the file mine
// describes (the kept one of a closed file aside), or -1. mu is held.
int shared_fd(const node_t &n, int acc, const struct stat &mine)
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
// serves it instead, and fd is closed: a node holds one a mode.
void keep_open(call_t &c, uint64_t ino, int fd, bool writable, struct fuse_file_info *fi)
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
        std::lock_guard<std::mutex> g(m->mu);
        node_t *n = find_node(m, ino);
        if (n != nullptr) {
            if (const int other = known ? shared_fd(*n, acc, mine) : -1; other >= 0) {
                spare = fd;
                f->fd = other;
            }
            n->fds.push_back(f->fd);
            if (f->writable)
                n->writers++;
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
// (nor kept), to be closed now. mu is held.
bool let_go(vmount_t *m, node_t *n, const open_file_t &f)
{
    if (n == nullptr) {
        note_closed(m, f.fd);
        return true;
    }
    if (auto it = std::find(n->fds.begin(), n->fds.end(), f.fd); it != n->fds.end())
        n->fds.erase(it);
    if (f.writable)
        n->writers--;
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
        std::lock_guard<std::mutex> g(m->mu);
        last = let_go(m, find_node(m, f->ino), *f);
        m->files.erase(f);
    }
    if (last)
        close(fd);
}

// Opens where's container for c's caller (flags as vmc_open's): 0 with
// *fd, or vmc_open's errno.
int open_at(call_t &c, const container_t &where, int flags, int *fd)
{
    const view_client_cred_t &who = c.cred();
    const vmc_caller_t caller{who.uid, who.gid, std::clamp(who.ngroups, 0, 16), who.groups};
    return vmc_open(*where.stg, where.rel.c_str(), flags, 0600, fd, &caller);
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

namespace {

// Whether what n's container holds past the server's size may be this
// mount's, on its way: another writer, a size unsent or kept. mu is held.
bool container_in_use(const node_t &n) { return n.writers > 0 || size_unsent(n) || n.kept_fd >= 0; }

} // namespace

// Cuts ino's container, open for writing as fd, to the server's size of now
// when nothing written through this mount is on its way to the server.
int trim_container(call_t &c, uint64_t ino, int fd)
{
    vmount_t *m = c.m();
    off_t heard = 0;
    {
        std::lock_guard<std::mutex> g(m->mu);
        const node_t *n = find_node(m, ino);
        if (n == nullptr || container_in_use(*n))
            return 0;
        heard = n->attr.st_size;
    }
    struct stat cs {};
    if (fstat(fd, &cs) != 0)
        return errno;
    if (cs.st_size <= heard)
        return 0;
    reply_t<view_getattr_reply_t> rep((xdrproc_t)xdr_view_getattr_reply_t);
    if (const int err = get_attrs(c, ino, &rep); err != 0)
        return err;
    std::lock_guard<std::mutex> g(m->mu);
    node_t *n = find_node(m, ino);
    if (n == nullptr || container_in_use(*n))
        return 0; // a writer came meanwhile: its bytes stay
    n->attr = stat_of(rep.r.vstat, ino);
    const off_t size = (off_t)rep.r.vstat.fstat.size;
    if (cs.st_size > size && ftruncate(fd, size) != 0)
        return errno;
    return 0;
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

} // namespace vm
