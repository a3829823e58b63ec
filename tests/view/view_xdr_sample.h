// The sample request header of the view protocol's golden-byte tests and
// its bytes on the wire.
#pragma once

#include "lib/view/view_xdr.h"
#include "tests/support/xdrtest.h"

#include <gtest/gtest.h>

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

} // namespace viewxdrtest
