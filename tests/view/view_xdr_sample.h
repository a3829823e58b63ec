// The sample request header of the view protocol's golden-byte tests and
// its bytes on the wire.
#pragma once

#include "lib/view/view_xdr.h"
#include "tests/support/xdrtest.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace viewxdrtest {

inline tbs_uuid_t sample_uuid()
{
    tbs_uuid_t u;
    EXPECT_EQ(0, tbs_str_to_uuid("01234567.89abcdef.0123.45:67:89:ab:cd:ef", &u));
    return u;
}

// The uuid's 16 bytes on the wire.
inline const xdrtest::bytes UUID_BYTES = xdrtest::w({0x01234567, 0x89abcdef, 0x01234567, 0x89abcdef});

inline view_hdr_req_t sample_hdr()
{
    view_hdr_req_t h{};
    h.time = 0x11223344;
    h.xid = 0x55667788;
    h.view_uuid = sample_uuid();
    h.bhandle.build_session = 7;
    h.bhandle.reserved = 9;
    return h;
}

inline const xdrtest::bytes HDR_BYTES = xdrtest::cat({xdrtest::w({0x11223344, 0x55667788}), UUID_BYTES, xdrtest::w({7, 9})});

// The oid a uuid names.
inline tbs_oid_t oid_of(const tbs_uuid_t &u)
{
    tbs_oid_t o;
    tbs_uuid_to_oid(&u, &o);
    return o;
}

// Security ids on the wire: nobody, and user 5.
inline const xdrtest::bytes SID_NOBODY = xdrtest::cat({xdrtest::w({2}), xdrtest::bytes{2, 0, 0, 0}});
inline const xdrtest::bytes SID_UID5 = xdrtest::cat({xdrtest::w({7}), xdrtest::bytes{7, 2, 0, 0, 0, 5, 1, 0}});

// Decodes b with fn into a fresh record and frees it: whether decoding held.
template <class T>
std::function<bool(const xdrtest::bytes &)> decoder(bool_t (*fn)(XDR *, T *))
{
    return [fn](const xdrtest::bytes &b) {
        auto rec = std::make_unique<T>();
        const bool ok = xdrtest::decode(fn, b, rec.get());
        xdrtest::xfree(fn, rec.get());
        return ok;
    };
}

} // namespace viewxdrtest
