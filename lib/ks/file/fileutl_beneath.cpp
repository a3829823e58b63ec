// Opening a relative name beneath a directory without leaving it.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
