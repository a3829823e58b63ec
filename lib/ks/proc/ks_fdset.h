// Descriptor sets of 16384 bits: the library's own bit arrays, handed to
// select in place of fd_set (which holds 1024 descriptors, and whose macros
// abort above 1023 in fortified builds). 512 32-bit words, 2048 bytes;
// descriptor d is bit d % 32 of word d / 32.
#pragma once

#include <stdint.h>
#include <sys/select.h>

#define KS_FD_SETSIZE 16384
#define KS_FD_SET_WORDS (KS_FD_SETSIZE / 32)

struct ks_fdset_t {
    uint32_t bits[KS_FD_SET_WORDS];
};
static_assert(sizeof(ks_fdset_t) == 2048, "descriptor set is 2048 bytes");
// select reads the set as an array of longs; 32-bit words match it only here.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "32-bit words must lay out as select's longs");

inline void ks_fdset_zero(ks_fdset_t *s)
{
    for (auto &w : s->bits) w = 0;
}
inline void ks_fdset_set(int fd, ks_fdset_t *s)
{
    s->bits[(unsigned)fd / 32] |= UINT32_C(1) << ((unsigned)fd % 32);
}
inline void ks_fdset_clr(int fd, ks_fdset_t *s)
{
    s->bits[(unsigned)fd / 32] &= ~(UINT32_C(1) << ((unsigned)fd % 32));
}
inline int ks_fdset_isset(int fd, const ks_fdset_t *s)
{
    return (int)((s->bits[(unsigned)fd / 32] >> ((unsigned)fd % 32)) & 1u);
}
// The set as the argument select expects. The kernel reads the set as an
// array of bits of the length given by select's first argument, so a set
// larger than fd_set is passed through this cast.
inline fd_set *ks_fdset_sel(ks_fdset_t *s)
{
    return reinterpret_cast<fd_set *>(s);
}
