// File copy stand-in: descriptor to descriptor, in the kernel when possible.
#include "lib/platform/fileutl_cp.h"

#include <errno.h>
#include <sys/types.h>
#include <unistd.h>

#include <vector>

namespace {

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

} // namespace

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
