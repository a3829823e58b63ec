// Stand-in for the product line's file removal routine.
#include "lib/platform/fileutl_rm.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Empties the directory open on fd (which this takes over and closes): 0, or
// the first errno met while the rest is still removed.
int empty_dir(int fd)
{
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        const int err = errno;
        close(fd);
        return err;
    }
    int first = 0;
    for (;;) {
        errno = 0;
        const struct dirent *e = readdir(d);
        if (e == nullptr) {
            if (errno != 0 && first == 0)
                first = errno;
            break;
        }
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        if (fileutl_rm_at(dirfd(d), e->d_name, FILEUTL_RM_TREE) != 0 && first == 0)
            first = errno;
    }
    closedir(d);
    return first;
}

} // namespace

int fileutl_rm_at(int dirfd, const char *name, int flags)
{
    // Anything but a directory (a link to one included) is unlinked itself.
    if (unlinkat(dirfd, name, 0) == 0)
        return 0;
    if (errno != EISDIR && errno != EPERM)
        return 1;
    struct stat st;
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return 1;
    if (!S_ISDIR(st.st_mode)) {
        errno = EPERM;
        return 1;
    }
    if (unlinkat(dirfd, name, AT_REMOVEDIR) == 0)
        return 0;
    if (!(flags & FILEUTL_RM_TREE) || (errno != ENOTEMPTY && errno != EEXIST))
        return 1;
    // O_NOFOLLOW: a directory swapped for a link since the stat is refused,
    // not walked into.
    const int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return 1;
    const int err = empty_dir(fd);
    if (unlinkat(dirfd, name, AT_REMOVEDIR) == 0)
        return 0;
    if (err != 0)
        errno = err;
    return 1;
}

int fileutl_rm(const char *path, int flags) { return fileutl_rm_at(AT_FDCWD, path, flags); }
