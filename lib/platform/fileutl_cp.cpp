// Stand-in for the product line's file copy routines.
#include "lib/platform/fileutl_cp.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/ks/file/fileutl.h"

namespace {

constexpr size_t PATH_SIZE = 1024;

// Kernel copies of at most this many bytes a call, so a huge file still
// makes steady progress and a signal is seen between calls.
constexpr size_t CHUNK = 64u << 20;
constexpr size_t BUF = 1u << 20;

// Copies through a buffer from *in_off / *out_off onwards: 0 or -1 with errno.
int copy_buffered(int from, int to, off_t *in_off, off_t *out_off)
{
    std::vector<char> buf(BUF);
    for (;;) {
        const ssize_t n = pread(from, buf.data(), buf.size(), *in_off);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            return 0;
        *in_off += n;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = pwrite(to, buf.data() + done, (size_t)(n - done), *out_off);
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                return -1;
            }
            done += w;
            *out_off += w;
        }
    }
}

// Copies into a new file opened on out_fd, then finishes it: mode, sync, close.
int fill(int in, int out_fd, int flags, mode_t mode)
{
    int err = fileutl_cp_fd(in, out_fd) != 0 ? errno : 0;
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

int fileutl_cp_fd(int from, int to)
{
    off_t in_off = 0, out_off = 0;
    for (;;) {
        const ssize_t n = copy_file_range(from, &in_off, to, &out_off, CHUNK, 0);
        if (n > 0)
            continue;
        if (n == 0)
            return 0;
        if (errno == EINTR)
            continue;
        // Kernels and file systems without an in-kernel copy between these two.
        if (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOTSUP)
            return copy_buffered(from, to, &in_off, &out_off);
        return -1;
    }
}
