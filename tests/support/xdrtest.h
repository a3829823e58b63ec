// Golden-byte helpers for XDR routines: encode a record into bytes, decode
// bytes into a record (optionally with the stream's inline buffer refused, so
// the word-by-word path runs), free it, and spell expected bytes as words.
#pragma once

#include <gtest/gtest.h>
#include <rpc/types.h>
#include <rpc/xdr.h>
#include <string.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <vector>

namespace xdrtest {

using bytes = std::vector<uint8_t>;

// A memory stream operation that never gives its inline buffer.
inline int32_t *no_inline(XDR *, u_int) { return nullptr; }

template <class T>
bytes encode(bool_t (*fn)(XDR *, T *), T *rec, bool inline_ok = true, bool *ok = nullptr)
{
    std::vector<char> buf(1 << 16);
    XDR x;
    xdrmem_create(&x, buf.data(), (u_int)buf.size(), XDR_ENCODE);
    std::remove_const_t<std::remove_pointer_t<decltype(x.x_ops)>> ops = *x.x_ops;
    if (!inline_ok) {
        ops.x_inline = no_inline;
        x.x_ops = &ops;
    }
    bool_t r = fn(&x, rec);
    if (ok != nullptr)
        *ok = r;
    else
        EXPECT_TRUE(r);
    bytes out(buf.begin(), buf.begin() + xdr_getpos(&x));
    xdr_destroy(&x);
    return out;
}

// Decodes in with fn into rec, which is cleared first unless keep is set
// (a reply whose bounds the caller set beforehand): whether fn succeeded.
template <class T>
bool decode(bool_t (*fn)(XDR *, T *), const bytes &in, T *rec, bool inline_ok = true, bool keep = false)
{
    std::vector<char> buf(in.begin(), in.end());
    buf.resize(buf.size() + 1);
    XDR x;
    xdrmem_create(&x, buf.data(), (u_int)in.size(), XDR_DECODE);
    std::remove_const_t<std::remove_pointer_t<decltype(x.x_ops)>> ops = *x.x_ops;
    if (!inline_ok) {
        ops.x_inline = no_inline;
        x.x_ops = &ops;
    }
    if (!keep)
        memset(static_cast<void *>(rec), 0, sizeof *rec);
    bool r = fn(&x, rec);
    xdr_destroy(&x);
    return r;
}

template <class T>
void xfree(bool_t (*fn)(XDR *, T *), T *rec)
{
    xdr_free((xdrproc_t)fn, (char *)rec);
}

// Big-endian words.
inline bytes w(std::initializer_list<uint32_t> words)
{
    bytes b;
    for (uint32_t v : words)
        for (int s = 24; s >= 0; s -= 8)
            b.push_back((uint8_t)(v >> s));
    return b;
}

// A counted string with its padding.
inline bytes str(const std::string &t)
{
    bytes b = w({(uint32_t)t.size()});
    b.insert(b.end(), t.begin(), t.end());
    while (b.size() % 4 != 0)
        b.push_back(0);
    return b;
}

inline bytes cat(std::initializer_list<bytes> parts)
{
    bytes b;
    for (const bytes &p : parts)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}

} // namespace xdrtest
