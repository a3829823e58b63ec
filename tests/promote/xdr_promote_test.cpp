// Golden bytes of every promote protocol record, both ways, and the limits
// and freeing of the copy request's strings.
#include "lib/promote/xdr_promote.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/xdrtest.h"

using namespace xdrtest;

namespace {

tbs_uuid_t sample_uuid()
{
    tbs_uuid_t u{};
    EXPECT_EQ(0, tbs_str_to_uuid("01234567.89abcdef.0123.45:67:89:ab:cd:ef", &u));
    return u;
}

const bytes UUID_BYTES = w({0x01234567, 0x89abcdef, 0x01234567, 0x89abcdef});

// Encodes rec to golden on both stream paths and decodes golden back to the same bytes.
template <class T>
void golden(bool_t (*fn)(XDR *, T *), T *rec, const bytes &expected)
{
    EXPECT_EQ(expected, encode(fn, rec));
    EXPECT_EQ(expected, encode(fn, rec, false));
    T back;
    ASSERT_TRUE(decode(fn, expected, &back));
    EXPECT_EQ(expected, encode(fn, &back));
    xfree(fn, &back);
}

} // namespace

TEST(XdrPromote, FixedRecordsGoldenBytes)
{
    promote_hdr_req_t hreq{0x11223344, 0x55667788};
    golden(xdr_promote_hdr_req_t, &hreq, w({0x11223344, 0x55667788}));
    promote_hdr_reply_t hrep{0x55667788, -5};
    golden(xdr_promote_hdr_reply_t, &hrep, w({0x55667788, 0xfffffffb}));
    promote_null_req_t nreq{{1, 2}};
    golden(xdr_promote_null_req_t, &nreq, w({1, 2}));
    promote_null_reply_t nrep{{2, 1063}};
    golden(xdr_promote_null_reply_t, &nrep, w({2, 1063}));
    promote_contact_req_t creq{{0x10, 0x20}, 4};
    golden(xdr_promote_contact_req_t, &creq, w({0x10, 0x20, 4}));

    // The contact reply is sent whole, even with a failure status.
    promote_contact_reply_t crep{{0x20, 1007}, 4, sample_uuid()};
    golden(xdr_promote_contact_reply_t, &crep, cat({w({0x20, 1007, 4}), UUID_BYTES}));
    promote_contact_reply_t back;
    ASSERT_TRUE(decode(xdr_promote_contact_reply_t, cat({w({0x20, 1007, 4}), UUID_BYTES}), &back));
    EXPECT_EQ(TBS_ST_VERSION_MISMATCH, back.hdr.status);
    EXPECT_TRUE(tbs_uuid_eq(&back.view_uuid, &crep.view_uuid));
}

TEST(XdrPromote, CopyRequestGoldenBytesLimitsAndFree)
{
    char src[] = "do/obj.o", name[] = "obj", aux[] = "", dest[] = "s/2a/obj.o";
    promote_copy_do_req_t req{{0x0a0b0c0d, 7}, src, name, aux, sample_uuid(), dest};
    const bytes expected =
        cat({w({0x0a0b0c0d, 7}), str("do/obj.o"), str("obj"), str(""), UUID_BYTES, str("s/2a/obj.o")});
    golden(xdr_promote_copy_do_req_t, &req, expected);

    // NULL strings go out as empty ones.
    promote_copy_do_req_t nulls{{1, 2}, nullptr, nullptr, nullptr, sample_uuid(), nullptr};
    EXPECT_EQ(cat({w({1, 2}), str(""), str(""), str(""), UUID_BYTES, str("")}),
              encode(xdr_promote_copy_do_req_t, &nulls));

    // Decoded strings are owned by the record until freed; a cut record fails.
    promote_copy_do_req_t back;
    ASSERT_TRUE(decode(xdr_promote_copy_do_req_t, expected, &back));
    EXPECT_STREQ("do/obj.o", back.src);
    EXPECT_STREQ("obj", back.name);
    EXPECT_STREQ("s/2a/obj.o", back.dest);
    xfree(xdr_promote_copy_do_req_t, &back);
    EXPECT_EQ(nullptr, back.src);
    EXPECT_EQ(nullptr, back.dest);
    const bytes cut(expected.begin(), expected.end() - 4);
    EXPECT_FALSE(decode(xdr_promote_copy_do_req_t, cut, &back));
    xfree(xdr_promote_copy_do_req_t, &back);

    // The name is at most 255 bytes and a path at most 1024.
    const struct {
        size_t name_len, path_len;
        bool ok;
    } limits[] = {{255, 1024, true}, {256, 10, false}, {10, 1025, false}};
    for (const auto &l : limits) {
        SCOPED_TRACE(std::to_string(l.name_len) + "/" + std::to_string(l.path_len));
        const bytes b = cat({w({1, 2}), str(std::string(l.path_len, 'p')), str(std::string(l.name_len, 'n')),
                             str(""), UUID_BYTES, str("d")});
        EXPECT_EQ(l.ok, decode(xdr_promote_copy_do_req_t, b, &back));
        xfree(xdr_promote_copy_do_req_t, &back);
    }
}
