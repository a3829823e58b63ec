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
#include "lib/view/view_def.h"

namespace {

// The calling thread takes a file-system identity for the guard's life:
// its fsuid and fsgid, and the groups given (none for a storage's owner:
// root's are no business of the owner's). Only this thread changes:
// setfsuid and setfsgid, and setgroups called directly, act on the calling
// thread alone. A process that is not root keeps its own identity, which
// is all it can reach anyway; so does an identity of root's.
class as_ident_t {
public:
    as_ident_t(uid_t uid, gid_t gid, int ngroups, const gid_t *groups)
    {
        if (geteuid() != 0 || uid == 0)
            return;
        const int n = getgroups(0, nullptr);
        if (n > 0) {
            groups_.resize((size_t)n);
            groups_.resize((size_t)std::max(0, getgroups(n, groups_.data())));
        }
        regroup_ = !groups_.empty() || ngroups > 0;
        // A thread whose groups cannot be set acts as nobody at all.
        if (regroup_ && syscall(SYS_setgroups, (size_t)std::max(0, ngroups), groups) != 0) {
            regroup_ = false;
            ok_ = false;
            return;
        }
        switched_ = true;
        prev_gid_ = (gid_t)setfsgid(gid);
        prev_uid_ = (uid_t)setfsuid(uid);
        // Each call answers the identity before it: asking again with an
        // invalid id tells whether the change took.
        ok_ = (gid_t)setfsgid((gid_t)-1) == gid && (uid_t)setfsuid((uid_t)-1) == uid;
    }
    ~as_ident_t()
    {
        if (switched_) {
            // Root takes its own identity back: nothing can refuse it, and a
            // thread left as another user would serve the next call as that user.
            setfsuid(prev_uid_);
            setfsgid(prev_gid_);
            PFM_ASSERT((uid_t)setfsuid((uid_t)-1) == prev_uid_ && (gid_t)setfsgid((gid_t)-1) == prev_gid_);
        }
        if (regroup_)
            PFM_ASSERT(syscall(SYS_setgroups, groups_.size(), groups_.data()) == 0);
    }
    as_ident_t(const as_ident_t &) = delete;
    as_ident_t &operator=(const as_ident_t &) = delete;
    // Whether the thread now acts as the identity (or needs not change).
    bool ok() const { return ok_; }

private:
    std::vector<gid_t> groups_;
    bool switched_ = false, regroup_ = false, ok_ = true;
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

bool vmc_storage_current(const vmc_storage_t &s, const char *path)
{
    struct stat held {}, there {};
    if (s.fd < 0 || fstat(s.fd, &held) != 0 || held.st_nlink == 0)
        return false;
    if (stat(path, &there) != 0)
        return errno == ENOENT || errno == ENOTDIR;
    return there.st_dev == held.st_dev && there.st_ino == held.st_ino;
}

int vmc_storage_view_uuid(const vmc_storage_t &s, tbs_uuid_t *uuid)
{
    int fd = -1;
    if (const int err = vmc_open(s, VIEW_DEF_FILE, O_RDONLY, 0, &fd); err != 0)
        return err;
    view_definition_info_t info;
    if (view_read_definition_info_fd(fd, VIEW_DEF_FILE, &info) != 0)
        return EIO;
    *uuid = info.uuid;
    view_free_definition_info(&info);
    return 0;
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

int vmc_open(const vmc_storage_t &s, const char *rel, int flags, mode_t mode, int *fd, const vmc_caller_t *caller)
{
    *fd = -1;
    if (s.fd < 0 || !vmc_path_ok(rel))
        return EIO;
    // A repository's data is the repository's: no answer makes the mount
    // write, cut or make a file there.
    if (s.repository && ((flags & O_ACCMODE) != O_RDONLY || (flags & O_CREAT)))
        return EIO;
    // O_NONBLOCK: a fifo or device put in a container's place answers at once
    // instead of holding the thread in open.
    int how = (flags & O_ACCMODE) | O_NONBLOCK | O_NOCTTY;
    if (flags & O_CREAT)
        how |= O_CREAT | O_EXCL;
    int got = -1, err = 0;
    {
        const bool for_caller = s.repository && caller != nullptr && caller->uid != 0;
        as_ident_t who(for_caller ? caller->uid : s.uid, for_caller ? caller->gid : s.gid,
                       for_caller ? caller->ngroups : 0, for_caller ? caller->groups : nullptr);
        if (!who.ok())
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

int vmc_open_unnamed(const vmc_storage_t &s, int flags, int *fd)
{
    *fd = -1;
    if (s.fd < 0 || s.repository || (flags & O_ACCMODE) == O_RDONLY)
        return EIO;
    int got = -1, err = 0;
    {
        as_ident_t who(s.uid, s.gid, 0, nullptr);
        if (!who.ok())
            return EIO;
        got = openat(s.fd, ".", O_TMPFILE | (flags & O_ACCMODE) | O_CLOEXEC, 0600);
        err = errno;
    }
    if (got < 0)
        return err == EISDIR || err == EOPNOTSUPP ? EIO : err; // a file system without unnamed files
    *fd = got;
    return 0;
}
