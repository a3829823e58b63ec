// Stand-in for the product line's file copy routine.
#include "lib/platform/fileutl_cp.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "lib/ks/fileutl.h"

namespace {

constexpr size_t PATH_SIZE = 1024;

// Copies everything readable from in to out; 0, or errno.
int copy_fd(int in, int out)
{
    char buf[65536];
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buf + done, (size_t)(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return errno;
            done += w;
        }
    }
}

// Copies into a new file opened on out_fd, then finishes it: mode, sync, close.
int fill(int in, int out_fd, int flags, mode_t mode)
{
    int err = copy_fd(in, out_fd);
    if (err == 0 && (flags & FILEUTL_CP_KEEP_MODE) && fchmod(out_fd, mode) != 0) err = errno;
    if (err == 0 && (flags & FILEUTL_CP_SYNC) && fsync(out_fd) != 0) err = errno;
    if (close(out_fd) != 0 && err == 0) err = errno;
    return err;
}

int copy_direct(int in, const char *to, int flags, mode_t mode)
{
    int oflags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW;
    if (!(flags & FILEUTL_CP_REPLACE)) oflags |= O_EXCL;
    int out = open(to, oflags, (flags & FILEUTL_CP_KEEP_MODE) ? mode : 0666);
    if (out < 0) return errno;
    return fill(in, out, flags, mode);
}

int copy_atomic(int in, const char *to, int flags, mode_t mode)
{
    char dir[PATH_SIZE], leaf[PATH_SIZE], tmp[PATH_SIZE];
    if (fileutl_strip_leaf(to, sizeof dir, dir, sizeof leaf, leaf) != 0) return errno;
    std::string prefix = std::string(".") + leaf + ".";
    FILE *f = fileutl_tmpfile_ext_opt(dir[0] != '\0' ? dir : ".", prefix.c_str(), nullptr, tmp, sizeof tmp, 1,
                                      (flags & FILEUTL_CP_KEEP_MODE) ? mode : 0666);
    if (f == nullptr) return errno;
    int out = dup(fileno(f));
    int err = out < 0 ? errno : 0;
    fclose(f);
    if (err == 0) err = fill(in, out, flags, mode);
    if (err == 0) {
        // Without REPLACE a hard link takes the name only when it is free.
        if ((flags & FILEUTL_CP_REPLACE) ? rename(tmp, to) != 0 : link(tmp, to) != 0) err = errno;
    }
    if (err != 0 || !(flags & FILEUTL_CP_REPLACE)) unlink(tmp);
    return err;
}

} // namespace

int fileutl_cp(const char *from, const char *to, int flags)
{
    int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) return 1;
    struct stat st;
    int err = fstat(in, &st) != 0 ? errno : !S_ISREG(st.st_mode) ? EINVAL : 0;
    mode_t mode = st.st_mode & 0777;
    if (err == 0)
        err = (flags & FILEUTL_CP_ATOMIC) ? copy_atomic(in, to, flags, mode) : copy_direct(in, to, flags, mode);
    close(in);
    if (err == 0) return 0;
    errno = err;
    return 1;
}
