// Container access: the containers of a mounted view's files, named by the
// server and opened beneath their storage as its owner.
#include "lib/view/mount/vm_container.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include "lib/ks/file/fileutl.h"
#include "lib/ks/proc/pfm.h"
#include "lib/view/mount/vm_attr.h"
#include "lib/view/mount/vm_nodes.h"

namespace {

// The calling thread takes the file-system identity of a storage's owner
// for the guard's life: its fsuid and fsgid, and no supplementary groups
// (root's are no business of the owner's). Only this thread changes:
// setfsuid and setfsgid, and setgroups called directly, act on the calling
// thread alone. A process that is not root keeps its own identity, which
// is all it can reach anyway; so does an owner that is root.
class as_owner_t {
public:
    explicit as_owner_t(const vmc_storage_t &s)
    {
        if (geteuid() != 0 || s.uid == 0)
            return;
        const int n = getgroups(0, nullptr);
        if (n > 0) {
            groups_.resize((size_t)n);
            groups_.resize((size_t)std::max(0, getgroups(n, groups_.data())));
        }
        if (!groups_.empty() && syscall(SYS_setgroups, 0, nullptr) != 0)
            return;
        switched_ = true;
        prev_gid_ = (gid_t)setfsgid(s.gid);
        prev_uid_ = (uid_t)setfsuid(s.uid);
        // Each call answers the identity before it: asking again with an
        // invalid id tells whether the change took.
        ok_ = (gid_t)setfsgid((gid_t)-1) == s.gid && (uid_t)setfsuid((uid_t)-1) == s.uid;
    }
    ~as_owner_t()
    {
        if (!switched_) {
            return;
        }
        // Root takes its own identity back: nothing can refuse it, and a
        // thread left as another user would serve the next call as that user.
        setfsuid(prev_uid_);
        setfsgid(prev_gid_);
        PFM_ASSERT((uid_t)setfsuid((uid_t)-1) == prev_uid_ && (gid_t)setfsgid((gid_t)-1) == prev_gid_);
        if (!groups_.empty())
            PFM_ASSERT(syscall(SYS_setgroups, groups_.size(), groups_.data()) == 0);
    }
    as_owner_t(const as_owner_t &) = delete;
    as_owner_t &operator=(const as_owner_t &) = delete;
    // Whether the thread now acts as the owner (or needs not change).
    bool ok() const { return ok_; }

private:
    std::vector<gid_t> groups_;
    bool switched_ = false, ok_ = true;
    uid_t prev_uid_ = 0;
    gid_t prev_gid_ = 0;
};

// The errno a caller of the mount is to see for one of opening a container:
// EIO where the storage holds something else than a container would be
// (a link or a file in the way, a fifo without a reader, a directory, a
// file already there), the open's own errno otherwise.
int open_errno(int err)
{
    switch (err) {
    case ELOOP:
    case ENOTDIR:
    case EPERM:
    case EXDEV:
    case ENXIO:
    case EISDIR:
    case EEXIST:
    case ENODEV:
    case ETXTBSY:
    case EWOULDBLOCK:
        return EIO;
    default:
        return err;
    }
}

} // namespace

int vmc_storage_open(const char *path, const uid_t *owner, vmc_storage_t *s)
{
    const int fd = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    struct stat st {};
    if (fstat(fd, &st) != 0 || (owner != nullptr && st.st_uid != *owner)) {
        const int err = owner != nullptr && st.st_uid != *owner ? EPERM : errno;
        close(fd);
        return err;
    }
    s->fd = fd;
    s->uid = st.st_uid;
    s->gid = st.st_gid;
    return 0;
}

void vmc_storage_close(vmc_storage_t *s)
{
    if (s->fd >= 0)
        close(s->fd);
    s->fd = -1;
}

bool vmc_path_ok(const char *rel)
{
    if (rel == nullptr || rel[0] == '\0' || rel[0] == '/')
        return false;
    std::string_view rest = rel;
    while (!rest.empty()) {
        const size_t slash = rest.find('/');
        if (rest.substr(0, slash) == "..")
            return false;
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    return true;
}

int vmc_open(const vmc_storage_t &s, const char *rel, int flags, mode_t mode, int *fd)
{
    *fd = -1;
    if (s.fd < 0 || !vmc_path_ok(rel))
        return EIO;
    // O_NONBLOCK: a fifo or device put in a container's place answers at once
    // instead of holding the thread in open.
    int how = (flags & O_ACCMODE) | O_NONBLOCK | O_NOCTTY;
    if (flags & O_CREAT)
        how |= O_CREAT | O_EXCL;
    int got = -1, err = 0;
    {
        as_owner_t owner(s);
        if (!owner.ok())
            return EIO;
        got = fileutl_open_beneath(s.fd, rel, how, mode);
        err = errno;
    }
    if (got < 0)
        return err == ENOENT ? ENOENT : open_errno(err);
    // A regular file, read and written as one that blocks (a storage on a
    // file system that takes O_NONBLOCK at its word answers EAGAIN otherwise).
    struct stat st {};
    if (fstat(got, &st) != 0 || !S_ISREG(st.st_mode) || fcntl(got, F_SETFL, how & O_ACCMODE) != 0) {
        close(got);
        return EIO;
    }
    *fd = got;
    return 0;
}

// --- The mount's containers ----------------------------------------------------------------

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
        *view_private = (t.fh.flags & VIEW_FH_VIEW_OBJ) != 0;
        view_readlink_req_t r{};
        r.file = t.fh;
        r.limit = PATH_LIMIT;
        rep.reset();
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
