// Random (version 4) uuids from getrandom, drawn from a pool that one call
// refills with many uuids' worth of bytes: a server that makes an id per
// change then asks the kernel once in POOL_UUIDS changes.
//
// The pool lives in a page of its own that the kernel empties in a forked
// child (MADV_WIPEONFORK), so two processes never hand out the same bytes.
// Where the kernel cannot do that, the pool notes the pid it was filled in
// and a process that finds another pid refills it first.
#include "lib/platform/tbs_uuid_gen.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <mutex>

namespace {

constexpr size_t UUID_BYTES = 16;
constexpr size_t PAGE = 4096;

// Everything a fork must not share sits in the wiped page: a count of 0
// there means empty, in the parent after its last draw as in a fresh child.
struct pool_page_t {
    size_t left;   // unused bytes at the end of bytes[]
    pid_t filler;  // the pid that filled it (checked without MADV_WIPEONFORK)
    uint8_t bytes[PAGE - 64];
};
static_assert(sizeof(pool_page_t) <= PAGE, "the pool is one page");
constexpr size_t POOL_BYTES = sizeof(pool_page_t::bytes) / UUID_BYTES * UUID_BYTES;

std::mutex pool_mutex;
pool_page_t *pool = nullptr;
bool wiped_on_fork = false;
bool pool_tried = false;

// Maps the pool's page on first use: false when no page could be had (the
// callers then ask the kernel for each uuid).
bool pool_ready()
{
    if (pool_tried)
        return pool != nullptr;
    pool_tried = true;
    void *p = mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return false;
#ifdef MADV_WIPEONFORK
    wiped_on_fork = madvise(p, PAGE, MADV_WIPEONFORK) == 0;
#endif
    pool = static_cast<pool_page_t *>(p);
    return true;
}

// Fills buf[0, n) from the kernel's generator: 0 or the errno status.
tbs_status_t kernel_random(uint8_t *buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        const ssize_t r = getrandom(buf + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return tbs_errno2status(errno);
        }
        got += (size_t)r;
    }
    return 0;
}

// n (at most 16) random bytes into b, from the pool (refilled when short or
// inherited through a fork): 0 or the errno status.
tbs_status_t draw(uint8_t *b, size_t n)
{
    std::lock_guard<std::mutex> hold(pool_mutex);
    if (!pool_ready())
        return kernel_random(b, n);
    if (!wiped_on_fork && pool->left != 0 && pool->filler != getpid())
        pool->left = 0;
    if (pool->left < n) {
        const tbs_status_t st = kernel_random(pool->bytes, POOL_BYTES);
        if (st != 0)
            return st;
        pool->left = POOL_BYTES;
        pool->filler = wiped_on_fork ? 0 : getpid();
    }
    uint8_t *from = pool->bytes + POOL_BYTES - pool->left;
    memcpy(b, from, n);
    // Handed out bytes do not stay behind in memory.
    memset(from, 0, n);
    pool->left -= n;
    return 0;
}

} // namespace

tbs_status_t tbs_uuid_gen(tbs_uuid_t *out)
{
    uint8_t b[UUID_BYTES];
    const tbs_status_t st = draw(b, sizeof b);
    if (st != 0)
        return st;
    tbs_uuid_t u;
    u.time_low = (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
    u.time_mid = (uint16_t)(b[4] << 8 | b[5]);
    u.time_hi_and_version = (uint16_t)(((b[6] & 0x0f) | 0x40) << 8 | b[7]);
    u.clock_seq_hi = (uint8_t)((b[8] & 0x3f) | 0x80);
    u.clock_seq_low = b[9];
    memcpy(u.node, b + 10, sizeof u.node);
    *out = u;
    return 0;
}

tbs_status_t tbs_random_u32(uint32_t *out)
{
    uint32_t v = 0;
    const tbs_status_t st = draw(reinterpret_cast<uint8_t *>(&v), sizeof v);
    if (st == 0)
        *out = v;
    return st;
}
