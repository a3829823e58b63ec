// Opening a relative name beneath a directory without leaving it.
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "lib/ks/file/fileutl.h"

namespace {

// A symbolic link opened as a directory without following says ENOTDIR.
bool is_symlink(int at, const std::string &name)
{
    struct stat st;
    return fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Set once the kernel has said it has no openat2 (ENOSYS): the walk alone
// from then on.
std::atomic<bool> no_openat2{false};

// One openat2 of rel beneath dirfd, the kernel refusing every link and any
// way out: the descriptor, or -1 with errno. -1 with ENOSYS, ENOTDIR or
// EAGAIN asks for the walk (no such call; the walk tells a link from a
// file where a directory was wanted; a rename raced the resolution).
int open_resolved(int dirfd, const std::string &rel, int flags, unsigned mode)
{
    if (no_openat2.load(std::memory_order_relaxed)) {
        errno = ENOSYS;
        return -1;
    }
    struct open_how how {};
    how.flags = (uint64_t)(unsigned)(flags | O_NOFOLLOW | O_CLOEXEC);
    // openat2 refuses a mode that nothing is created with.
    how.mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
    if (fd < 0 && errno == ENOSYS)
        no_openat2.store(true, std::memory_order_relaxed);
    return (int)fd;
}

// The same open one component at a time, each with O_NOFOLLOW.
int open_walked(int dirfd, const std::vector<std::string> &parts, int flags, unsigned mode)
{
    int at = dirfd;
    for (size_t i = 0; i + 1 < parts.size(); i++) {
        const int next = openat(at, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int err = errno;
        if (next < 0 && err == ENOTDIR && is_symlink(at, parts[i]))
            err = ELOOP;
        if (at != dirfd)
            close(at);
        if (next < 0) {
            errno = err;
            return -1;
        }
        at = next;
    }
    const int fd = openat(at, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, (mode_t)mode);
    int err = errno;
    if (fd < 0 && err == ENOTDIR && is_symlink(at, parts.back()))
        err = ELOOP;
    if (at != dirfd)
        close(at);
    errno = err;
    return fd;
}

} // namespace

int fileutl_open_beneath(int dirfd, const char *path, int flags, unsigned mode)
{
    std::vector<std::string> parts;
    std::string_view rest = path != nullptr ? path : "";
    while (!rest.empty()) {
        const size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            errno = EPERM;
            return -1;
        }
        parts.emplace_back(part);
    }
    if (parts.empty())
        parts.emplace_back(".");

    // The kernel resolves the whole name in one call where it can; the walk
    // gives the same answers where it cannot.
    std::string rel;
    for (const std::string &p : parts) {
        if (!rel.empty())
            rel.push_back('/');
        rel.append(p);
    }
    const int fd = open_resolved(dirfd, rel, flags, mode);
    if (fd >= 0 || (errno != ENOSYS && errno != ENOTDIR && errno != EAGAIN))
        return fd;
    return open_walked(dirfd, parts, flags, mode);
}
