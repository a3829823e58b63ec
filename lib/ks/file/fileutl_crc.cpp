// The config-record checksum over buffers, descriptors and files. Values are
// stored with config records and compared across program versions, so the
// arithmetic below must not change.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>

#include "lib/ks/file/fileutl.h"

namespace {

// The reflected CRC-32 table (polynomial 0xEDB88320) with entry 0 set to 0x7FFFFFFF.
constexpr std::array<uint32_t, 256> make_crctab()
{
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    // With a zero here, a first byte of 0 would leave a checksum of 0 unchanged; with this value
    // it becomes 0x7FFFFFFF.
    t[0] = 0x7FFFFFFFu;
    return t;
}

constexpr std::array<uint32_t, 256> crctab = make_crctab();
static_assert(crctab[0] == 0x7FFFFFFFu && crctab[1] == 0x77073096u && crctab[2] == 0xEE0E612Cu &&
                  crctab[3] == 0x990951BAu && crctab[255] == 0x2D02EF8Du,
              "checksum table");

constexpr int MAX_EINTR_TRIES = 5;
constexpr size_t BLOCK = 8192;

// Table index 0 is replaced by a rolling count from 0 to 255, so a run of such indexes does not
// reuse one entry. Both the count and the checksum are state: a caller that feeds data in pieces
// must start both at 0 and carry both along to get the result of one call over the whole.
inline void crc_step(const unsigned char *p, size_t len, int *counter, uint32_t *crc)
{
    uint32_t c = *crc;
    int k = *counter;
    for (size_t n = 0; n < len; n++) {
        unsigned i = ((c >> 24) ^ p[n]) & 0xffu;
        if (i == 0) {
            i = (unsigned)k;
            k = (k + 1) & 0xff;
        }
        // The left shift is used with a table built by right shifts, and there is no final
        // inversion, so a library CRC-32 cannot stand in for this.
        c = (c << 8) ^ crctab[i];
    }
    *crc = c;
    *counter = k;
}

} // namespace

uint32_t *fileutl_crc_buffer(const void *bytes, unsigned len, uint32_t *result)
{
    uint32_t crc = 0;
    int counter = 0;
    crc_step(static_cast<const unsigned char *>(bytes), len, &counter, &crc);
    *result = crc;
    return result;
}

uint32_t *fileutl_crc_buffer_step(const void *bytes, unsigned len, int *counter, uint32_t *crc)
{
    crc_step(static_cast<const unsigned char *>(bytes), len, counter, crc);
    return crc;
}

// Sums from the descriptor's current offset to the end and leaves it open. The checksum and count
// are set only on success.
int fileutl_crc_fd(int fd, uint32_t *crc_out, uint64_t *count_out, int *err)
{
    unsigned char buf[BLOCK];
    uint32_t crc = 0;
    int counter = 0;
    uint64_t total = 0;
    int interrupted = 0;
    errno = 0;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            // The fifth interruption in a row is reported as EINTR; a read that delivers data
            // resets the count.
            if (errno == EINTR && ++interrupted < MAX_EINTR_TRIES) continue;
            *err = errno;
            return -4;
        }
        if (n == 0) break;
        interrupted = 0;
        crc_step(buf, (size_t)n, &counter, &crc);
        total += (uint64_t)n;
    }
    *crc_out = crc;
    *count_out = total;
    return 0;
}

int fileutl_crc(const char *path, uint32_t *crc, int *err)
{
    errno = 0;
    int fd = -1;
    for (int attempt = 1;; attempt++) {
        fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) break;
        if (errno != EINTR || attempt >= MAX_EINTR_TRIES) {
            *err = errno;
            return -4;
        }
    }
    uint64_t count = 0;
    int rc = fileutl_crc_fd(fd, crc, &count, err);
    close(fd);
    return rc;
}
