// Golden bytes and round trips of the view protocol's records.
#include "lib/view/view_xdr.h"

#include "tests/support/xdrtest.h"
#include "tests/view/view_xdr_sample.h"

#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <memory>
#include <type_traits>

#include <string>
#include <vector>

using namespace xdrtest;

namespace {

using viewxdrtest::HDR_BYTES;
using viewxdrtest::decoder;
using viewxdrtest::oid_of;
using viewxdrtest::sample_hdr;
using viewxdrtest::SID_NOBODY;
using viewxdrtest::SID_UID5;
using viewxdrtest::sample_uuid;
using viewxdrtest::UUID_BYTES;

// The protocol's named bits keep their wire values, and each mask is the
// bits its comment names.
static_assert(VIEW_FH_ELEM_SIDE == 0x1 && VIEW_FH_VIEW_OBJ == 0x2);
// The mask is held to its parts by value: 0x1 | 0x2 | 0x4 = 0x7. A fourth flag that is meant to
// belong to it has to change the 0x7 here as well.
static_assert(VIEW_READDIR_OBJ_DATA == 0x1 && VIEW_READDIR_DOT_STATE == 0x2 && VIEW_READDIR_PLUS == 0x4 &&
              VIEW_READDIR_PLUS_FLAGS == 0x7);
// Checked twice, by number and by names. 0x10010e has five bits set (0x100000, 0x100, 0x8, 0x4 and
// 0x2), matching the five states or-ed together, so neither a renumbered state nor a changed mask
// passes unnoticed.
static_assert(VIEW_NAME_STATE_NOT_VISIBLE == 0x10010e &&
              VIEW_NAME_STATE_NOT_VISIBLE == (VIEW_NAME_STATE_ERROR | VIEW_NAME_STATE_NONE | VIEW_NAME_STATE_RULE_ERROR |
                                              VIEW_NAME_STATE_NOT_FOUND | VIEW_NAME_STATE_DENIED));
// Only the composition is held here, not a number: the mask has to stay exactly these four states,
// whatever their values.
static_assert(VIEW_NAME_STATE_DB_BITS == (VIEW_NAME_STATE_CHECKEDOUT | VIEW_NAME_STATE_NO_OBJ |
                                          VIEW_NAME_STATE_WHITEOUT | VIEW_NAME_STATE_IN_VIEW_DB));
// Keeps bits 0 to 9 (0x3ff) and 16 to 20 (0x1f0000) and drops 10 to 15. The tests below see it at
// work when a word of 0xffffffff goes out as 0x1f03ff.
static_assert(VIEW_NAME_STATE_REPLY_MASK == 0x1f03ff);

} // namespace

// Encodes and decodes the one header that opens the request records below, once with the default
// path and once with the path chosen by passing false. The two paths have to agree byte for byte,
// since a peer cannot tell which one wrote the message.
TEST(ViewXdr, RequestHeaderGoldenBytesOnBothPaths)
{
    // The header is eight words, 32 bytes: time and xid, four words of uuid, then the two words of
    // the build handle. The handle's reserved word is 9 rather than 0, so a codec that dropped it
    // would show.
    view_hdr_req_t h = sample_hdr();
    EXPECT_EQ(HDR_BYTES, encode(xdr_view_hdr_req_t, &h));
    EXPECT_EQ(HDR_BYTES, encode(xdr_view_hdr_req_t, &h, false));
    view_hdr_req_t back;
    ASSERT_TRUE(decode(xdr_view_hdr_req_t, HDR_BYTES, &back, false));
    // Compares the whole record, so a field the decoder left unset would show up as well as one it
    // read wrongly.
    EXPECT_EQ(0, memcmp(&h, &back, sizeof h));
    ASSERT_TRUE(decode(xdr_view_hdr_req_t, HDR_BYTES, &back));
    EXPECT_EQ(0, memcmp(&h, &back, sizeof h));
}

// A status is signed in the record but travels as a plain 32-bit word, so a negative one has to
// survive both directions.
TEST(ViewXdr, ReplyHeaderAndNegativeStatus)
{
    view_hdr_reply_t h{0xdeadbeef, -5};
    // -5 in two's complement is 0xfffffffb, and decoding that word has to give -5 again, not
    // 4294967291.
    bytes golden = w({0xdeadbeef, 0xfffffffb});
    EXPECT_EQ(golden, encode(xdr_view_hdr_reply_t, &h));
    EXPECT_EQ(golden, encode(xdr_view_hdr_reply_t, &h, false));
    view_hdr_reply_t back;
    ASSERT_TRUE(decode(xdr_view_hdr_reply_t, golden, &back));
    EXPECT_EQ(-5, back.status);
}

// Pins the order of a file handle's words and shows that a handle missing its tail is refused
// rather than filled in.
TEST(ViewXdr, FileHandleAndTruncatedInput)
{
    view_fhandle_t fh{};
    fh.vob_uuid = sample_uuid();
    fh.obj_dbid = 0x80000001;
    fh.elem_dbid = 2;
    fh.gen = 0xffffffff;
    fh.flags = 3;
    // 16 bytes of uuid and five words make 36 bytes. The last word is a reserved 0 that no
    // assignment above supplies; dbids and generation use the top bit to show they go out unsigned
    // and unchanged.
    bytes golden = cat({UUID_BYTES, w({0x80000001, 2, 0xffffffff, 3, 0})});
    EXPECT_EQ(golden, encode(xdr_view_fhandle_t, &fh));
    EXPECT_EQ(golden, encode(xdr_view_fhandle_t, &fh, false));
    view_fhandle_t back;
    // Dropping four bytes leaves 32, so just the reserved word is missing. Decoding still has to
    // fail: the word carries nothing, yet it is part of the record's length, and what follows a
    // handle would otherwise be read four bytes early.
    bytes cut(golden.begin(), golden.end() - 4);
    EXPECT_FALSE(decode(xdr_view_fhandle_t, cut, &back));
}

// The owner and group in the record count only if their mask bits are set; otherwise the encoder
// puts the don't-care id in their place. The other fields go out whatever the mask says, as the
// times here do.
TEST(ViewXdr, SetAttrSendsDontCareUnlessMaskedAndSplitsSize)
{
    view_set_attr_t sa{};
    // MODE and SIZE together make 0x82. Both ids are filled in below without their bits, so the
    // bytes must show two don't-care ids and neither 100 nor 200.
    sa.mask = VIEW_SATTR_MODE | VIEW_SATTR_SIZE;
    sa.type = 1;
    sa.mode = 0644;
    sa.usid = credutl_uid_to_sid(100);
    sa.gsid = credutl_gid_to_sid(200);
    sa.size = (1ull << 32) | 2; // high word 1, low word 2
    sa.atime = {10, 20};
    sa.mtime = {30, 40};
    // DONTCARE: length 2, type 1 -> counted opaque of 2 bytes.
    bytes dontcare = cat({w({2}), bytes{2, 1, 0, 0}});
    // The size goes low word first, 2 then 1, for (1 << 32) | 2. That is the opposite of the file
    // status record, whose size is a hyper with the high word first, so the two must not share a
    // helper blindly.
    bytes golden = cat({w({0x82, 1, 0644}), dontcare, dontcare, w({2, 1, 10, 20, 30, 40})});
    EXPECT_EQ(golden, encode(xdr_view_set_attr_t, &sa));

    // With just the owner's bit added, the owner has to arrive as set and the group still as
    // don't-care, which shows that the two bits are tested separately.
    sa.mask |= VIEW_SATTR_USID;
    bytes with_owner = encode(xdr_view_set_attr_t, &sa);
    view_set_attr_t back;
    ASSERT_TRUE(decode(xdr_view_set_attr_t, with_owner, &back));
    EXPECT_TRUE(credutl_sid_eq(&back.usid, &sa.usid));
    EXPECT_TRUE(credutl_sid_eq(&back.gsid, &CREDUTL_SID_DONTCARE));
    EXPECT_EQ(sa.size, back.size);
}

// An id's length is on the wire twice, as the count of the opaque and as the first of its bytes.
// The decoder must not accept one without the other, since code that uses the id goes by the
// length byte inside it.
TEST(ViewXdr, SecurityIdLengthMustAgree)
{
    // A counted opaque whose first byte disagrees with the count is refused.
    bytes bad = cat({w({3}), bytes{7, 2, 0, 0}});
    credutl_sid_t sid;
    EXPECT_FALSE(decode(xdr_credutl_sid_t, bad, &sid));
    // The 35 bytes are followed by their one byte of padding, 36 in all, so the refusal cannot
    // come from input that ran out.
    bytes too_long = cat({w({35}), bytes(36, 0)});
    EXPECT_FALSE(decode(xdr_credutl_sid_t, too_long, &sid));
}

// What follows a getattr header depends on the status: on 1063 the denial word alone, on 1087
// nothing, and on 0 the full body. A decoder that chose differently from the encoder would lose
// its place in the stream.
TEST(ViewXdr, GetattrReplyCarriesDenialAloneOn1063AndNothingOn1087)
{
    view_getattr_reply_t r{};
    r.hdr = {1, 1063};
    // All bits are set on purpose: the encoder masks the word, so 0x1f03ff is what reaches the
    // wire.
    r.denial = 0xffffffff;
    EXPECT_EQ(w({1, 1063, 0x1f03ff}), encode(xdr_view_getattr_reply_t, &r));
    r.hdr.status = TBS_ST_ESTALE;
    EXPECT_EQ(w({1, 1087}), encode(xdr_view_getattr_reply_t, &r));
    view_getattr_reply_t back;
    // Three words are the entire message here. Decoding must stop after the denial word and not
    // look for a body.
    ASSERT_TRUE(decode(xdr_view_getattr_reply_t, w({1, 1063, 0x100000}), &back));
    EXPECT_EQ(0x100000u, back.denial);
}

// Unlike getattr, a lookup reply carries its denial word on any status: 1052 still has one after
// the header, and a denial of 0 is sent as a word too. A reader may therefore take three words
// before it looks at the status.
TEST(ViewXdr, LookupReplyDenialPrecedesStatusTest)
{
    view_lookup_reply_t r{};
    r.hdr = {4, 1052};
    r.denial = 0x100000;
    EXPECT_EQ(w({4, 1052, 0x100000}), encode(xdr_view_lookup_reply_t, &r));
    view_lookup_v8_reply_t r8{};
    r8.hdr = {4, 1052};
    EXPECT_EQ(w({4, 1052, 0}), encode(xdr_view_lookup_v8_reply_t, &r8));
}

// Fills a reply with a body and follows it through both forms. The bytes are not spelled out here;
// the paths are compared with each other, and the older form is checked by its length.
TEST(ViewXdr, FullGetattrReplyRoundTrip)
{
    view_getattr_reply_t r{};
    r.hdr = {9, 0};
    r.vstat.fstat.type = 2;
    r.vstat.fstat.mode = 0755;
    r.vstat.fstat.nlink = 3;
    r.vstat.fstat.usid = credutl_uid_to_sid(5);
    r.vstat.fstat.gsid = credutl_gid_to_sid(6);
    // Needs more than 32 bits, so a codec that kept just the low word would bring back 0x23456789.
    r.vstat.fstat.size = 0x123456789ull;
    r.vstat.fstat.ino = 77;
    r.vstat.fstat.mtime = {100, 200};
    r.vstat.mtype = 8;
    tbs_uuid_t u = sample_uuid();
    tbs_uuid_to_oid(&u, &r.vstat.obj_oid);
    r.vstat.acl_time = {1, 2};
    r.file.gen = 5;
    r.lvut = {3, 4};
    r.cacheable = 1;
    bytes b = encode(xdr_view_getattr_reply_t, &r);
    EXPECT_EQ(b, encode(xdr_view_getattr_reply_t, &r, false));
    view_getattr_reply_t back;
    ASSERT_TRUE(decode(xdr_view_getattr_reply_t, b, &back));
    // A comparison of whole records covers the unused tail of each security id too, so the decoder
    // has to leave those bytes zero, as they are in the record that was sent.
    EXPECT_EQ(0, memcmp(&r, &back, sizeof r));
    // The v8 form is the same minus the rolemap oid, ACL time and denial word.
    view_getattr_v8_reply_t r8{};
    r8.hdr = r.hdr;
    // Copies the front of the full status into the v8 one. This holds only while the v8 struct is
    // laid out as a leading part of the full struct, with the rolemap oid and the ACL time behind
    // everything they share.
    memcpy(&r8.vstat, &r.vstat, sizeof r8.vstat);
    r8.file = r.file;
    r8.lvut = r.lvut;
    r8.cacheable = 1;
    // 16 bytes of oid, 8 of ACL time and 4 of denial word: the v8 form is 28 bytes shorter.
    EXPECT_EQ(b.size() - 16 - 8 - 4, encode(xdr_view_getattr_v8_reply_t, &r8).size());
}

// A readdir request has a word between the cookie and the size that no field of the record holds.
// It is written as 0 and its value is skipped when read.
TEST(ViewXdr, ReaddirRequestThirdItemIsZeroAndIgnored)
{
    view_readdir_req_t r{};
    r.hdr = sample_hdr();
    r.cookie = 0x40000001;
    r.size = 4096;
    bytes b = encode(xdr_view_readdir_req_t, &r);
    bytes tail = w({0x40000001, 0, 4096});
    ASSERT_GE(b.size(), tail.size());
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), b.end() - (long)tail.size()));
    // The last four bytes are the size, so the byte at size - 5 is the low byte of the word before
    // it. The word becomes 0x77, and the size must still decode as 4096.
    b[b.size() - 5] = 0x77; // a client may send anything there
    view_readdir_req_t back;
    ASSERT_TRUE(decode(xdr_view_readdir_req_t, b, &back));
    EXPECT_EQ(4096u, back.size);
}

// Holds the name limit from both sides, 255 bytes accepted and 256 refused, and shows who owns a
// decoded string: the decoder allocates it, and the record's free releases it and sets the pointer
// to null.
TEST(ViewXdr, StringLimitsAndFreeOfDecodedStrings)
{
    view_dir_req_t r{};
    r.hdr = sample_hdr();
    std::string name(255, 'n');
    r.name = name.data();
    r.dir_mtime = {1, 2};
    bytes ok = encode(xdr_view_dir_req_t, &r);
    view_dir_req_t back;
    ASSERT_TRUE(decode(xdr_view_dir_req_t, ok, &back));
    EXPECT_EQ(name, back.name);
    xfree(xdr_view_dir_req_t, &back);
    EXPECT_EQ(nullptr, back.name);

    std::string too_long(256, 'n');
    r.name = too_long.data();
    // Starts as true so that the false tested below can only have been stored by encode.
    bool enc_ok = true;
    encode(xdr_view_dir_req_t, &r, true, &enc_ok);
    EXPECT_FALSE(enc_ok);
}

// The record's free follows the same status test as its encoder. It releases the text only where a
// decoder would have allocated one, that is, when the status is 0.
TEST(ViewXdr, ReadlinkReplyFreeReleasesTextOnlyOnSuccess)
{
    view_readlink_reply_t r{};
    r.hdr = {2, 0};
    char text[] = "/a/b";
    r.text = text;
    r.length = 4;
    bytes b = encode(xdr_view_readlink_reply_t, &r);
    // The two 4s are different things: the reply's own length field, then the count of the text's
    // opaque bytes. Four bytes need no padding.
    EXPECT_EQ(cat({w({2, 0, 4, 4}), bytes{'/', 'a', '/', 'b'}}), b);
    view_readlink_reply_t back;
    ASSERT_TRUE(decode(xdr_view_readlink_reply_t, b, &back));
    EXPECT_STREQ("/a/b", back.text);
    xfree(xdr_view_readlink_reply_t, &back); // ASan reports a leak otherwise
    EXPECT_EQ(nullptr, back.text);

    view_readlink_reply_t failed{};
    failed.hdr = {2, 1052};
    failed.text = text; // not sent, so not freed
    // Two words, although text is set: with status 1052 the body is not sent. The free that
    // follows must leave the pointer alone, because it refers to an array on the stack and
    // releasing that would corrupt the heap.
    EXPECT_EQ(w({2, 1052}), encode(xdr_view_readlink_reply_t, &failed));
    xfree(xdr_view_readlink_reply_t, &failed);
    EXPECT_EQ(text, failed.text);
}

// Collects small records whose bodies treat the status differently: a contact reply sends version
// and uuid even with 1007, while a build session reply with 1063 sends its header and no id.
TEST(ViewXdr, ContactRecordsAndBuildSessionFreeFallback)
{
    view_contact_req_t c{};
    c.hdr = sample_hdr();
    c.version = 10;
    EXPECT_EQ(cat({HDR_BYTES, w({10})}), encode(xdr_view_contact_req_t, &c));
    view_contact_reply_t cr{};
    cr.hdr = {3, 1007};
    cr.version = 10;
    cr.view_uuid = sample_uuid();
    EXPECT_EQ(cat({w({3, 1007, 10}), UUID_BYTES}), encode(xdr_view_contact_reply_t, &cr));

    // A free request with only the header names the build handle's session.
    view_bld_session_free_req_t f;
    // The input ends right after the 32 header bytes, so the id is taken from the header's build
    // session, which is 7. In the next case a word follows the header and wins: 42.
    ASSERT_TRUE(decode(xdr_view_bld_session_free_req_t, HDR_BYTES, &f));
    EXPECT_EQ(7u, f.id);
    ASSERT_TRUE(decode(xdr_view_bld_session_free_req_t, cat({HDR_BYTES, w({42})}), &f));
    EXPECT_EQ(42u, f.id);

    view_get_text_mode_reply_t tm{{5, 0}, 2};
    EXPECT_EQ(w({5, 0, 2}), encode(xdr_view_get_text_mode_reply_t, &tm));
    view_bld_get_ref_time_reply_t rt{{6, 0}, {1000, 5}};
    EXPECT_EQ(w({6, 0, 1000, 5}), encode(xdr_view_bld_get_ref_time_reply_t, &rt));
    // The 99 must not appear in the bytes, as the status is not 0.
    view_bld_session_reply_t bs{{6, 1063}, 99};
    EXPECT_EQ(w({6, 1063}), encode(xdr_view_bld_session_reply_t, &bs));
}

// An array length read from the wire decides how much memory the decoder asks for, so it is
// checked against VIEW_STATS_MAX_WORDS, in the request and in the reply alike.
TEST(ViewXdr, StatisticsArrayBoundedOnDecode)
{
    uint32_t words[] = {1, 2, 3, 4};
    view_statistics_reply_t s{{8, 0}, 4, words};
    EXPECT_EQ(w({8, 0, 4, 1, 2, 3, 4}), encode(xdr_view_statistics_reply_t, &s));
    // 65536 words decode; 65537, all present on the wire and well within
    // what the XDR library itself accepts, are refused.
    for (uint32_t n : {65536u, 65537u}) {
        // The count is followed by 4 * n zero bytes, 262144 for the largest accepted n. Because
        // the elements are really present, a refusal at 65537 comes from the limit and not from
        // missing input.
        bytes req = cat({HDR_BYTES, w({n})});
        req.resize(req.size() + 4u * n, 0);
        view_set_values_req_t v;
        EXPECT_EQ(n <= VIEW_STATS_MAX_WORDS, decode(xdr_view_set_values_req_t, req, &v)) << n;
        // Runs after the refused decode too, so a failed decoder has to leave a record that can
        // still be freed.
        xfree(xdr_view_set_values_req_t, &v);
        bytes rep = cat({w({8, 0, n})});
        rep.resize(rep.size() + 4u * n, 0);
        view_statistics_reply_t r;
        EXPECT_EQ(n <= VIEW_STATS_MAX_WORDS, decode(xdr_view_statistics_reply_t, rep, &r)) << n;
        xfree(xdr_view_statistics_reply_t, &r);
    }
    // The loop above compares against the constant itself and would agree with a larger one; this
    // line ties it to 65536.
    EXPECT_EQ(65536u, VIEW_STATS_MAX_WORDS);
    view_set_values_req_t v;
    ASSERT_TRUE(decode(xdr_view_set_values_req_t, cat({HDR_BYTES, w({2, 5, 6})}), &v));
    EXPECT_EQ(2u, v.num_entries);
    // Index 1 is the last of the two words, so count and order are both covered.
    EXPECT_EQ(6u, v.entries[1]);
    xfree(xdr_view_set_values_req_t, &v);
}

namespace {

// Items laid out by hand, in the order the records list them.
// Security ids: a counted opaque of the used bytes (length byte first).
const bytes SID_DONTCARE = cat({w({2}), bytes{2, 1, 0, 0}});
// Count 7, then seven bytes and one of padding, 12 bytes in all. It differs from the id of user 5
// in the number and in the byte after it, 2 here and 1 there, so an owner and a group in each
// other's place are noticed.
const bytes SID_GID6 = cat({w({7}), bytes{7, 2, 0, 0, 0, 6, 2, 0}});

// A second uuid, for the places where the sample uuid would hide a swap.
tbs_uuid_t other_uuid()
{
    // Runs its digits downwards where the sample uuid runs upwards. Records with two uuids or oids
    // side by side take one of each, since equal values would encode the same in either order.
    tbs_uuid_t u;
    EXPECT_EQ(0, tbs_str_to_uuid("fedcba98.76543210.fedc.ba:98:76:54:32:10", &u));
    return u;
}
// Kept by hand next to other_uuid(): if the text there changes, these words have to change with
// it.
const bytes OTHER_BYTES = w({0xfedcba98, 0x76543210, 0xfedcba98, 0x76543210});

// Builds the record that fh_bytes() describes for the same dbid. The element dbid is one higher,
// 43 for 42, so the two ids cannot trade places unseen; generation and flags are written out again
// in fh_bytes() and must be kept equal.
view_fhandle_t sample_fh(uint32_t dbid)
{
    view_fhandle_t fh{};
    fh.vob_uuid = sample_uuid();
    fh.obj_dbid = dbid;
    fh.elem_dbid = dbid + 1;
    fh.gen = 3;
    fh.flags = 1;
    return fh;
}
// repository uuid; object dbid; element dbid; generation; flags; reserved
bytes fh_bytes(uint32_t dbid) { return cat({UUID_BYTES, w({dbid, dbid + 1, 3, 1, 0})}); }

// Gives the time words different values from 1 to 12, so a pair sent in the wrong order changes
// the bytes. The constants FSTAT, VSTAT_V8 and VSTAT spell out this same record and have to be
// changed together with it.
view_vstat_t sample_vstat()
{
    view_vstat_t vs{};
    vs.fstat.type = 1;
    vs.fstat.mode = 0644;
    vs.fstat.nlink = 2;
    vs.fstat.usid = credutl_uid_to_sid(5);
    // Nobody's id takes 8 bytes on the wire where user 5 takes 12. Owner and group thus differ in
    // length too, and a codec that assumed one size for both would shift all that follows.
    vs.fstat.gsid = CREDUTL_SID_NOBODY;
    vs.fstat.size = 0x123456789ull;
    vs.fstat.ino = 77;
    vs.fstat.xtime = {1, 2};
    vs.fstat.atime = {3, 4};
    vs.fstat.mtime = {5, 6};
    vs.fstat.ctime = {7, 8};
    vs.mtype = 8;
    vs.elem_oid = oid_of(sample_uuid());
    vs.obj_oid = oid_of(other_uuid());
    vs.event_time = {9, 10};
    vs.rolemap_oid = oid_of(other_uuid());
    vs.acl_time = {11, 12};
    return vs;
}
// Takes its values from sample_vstat(), leaving out the rolemap oid and the ACL time, so that the
// two forms of a reply differ by those 24 bytes and nothing else.
view_vstat_v8_t sample_vstat_v8()
{
    const view_vstat_t vs = sample_vstat();
    view_vstat_v8_t v8{};
    v8.fstat = vs.fstat;
    v8.mtype = vs.mtype;
    v8.elem_oid = vs.elem_oid;
    v8.obj_oid = vs.obj_oid;
    v8.event_time = vs.event_time;
    return v8;
}
// type, mode, nlink, owner, group, size (hyper), inode, xtime, atime, mtime, ctime
const bytes FSTAT = cat({w({1, 0644, 2}), SID_UID5, SID_NOBODY, w({0x1, 0x23456789, 77, 1, 2, 3, 4, 5, 6, 7, 8})});
// file status; meta-type; element oid; object oid; change time
const bytes VSTAT_V8 = cat({FSTAT, w({8}), UUID_BYTES, OTHER_BYTES, w({9, 10})});
// ... then the rolemap oid and the ACL time
const bytes VSTAT = cat({VSTAT_V8, OTHER_BYTES, w({11, 12})});

// Owner and group are both set in the mask; size low word first.
view_set_attr_t sample_sattr()
{
    view_set_attr_t sa{};
    // These four bits make 0x8e, the first word of SATTR. With owner and group both masked in,
    // real ids go out; the don't-care replacement has its own test above.
    sa.mask = VIEW_SATTR_MODE | VIEW_SATTR_USID | VIEW_SATTR_GSID | VIEW_SATTR_SIZE;
    sa.type = 2;
    sa.mode = 0755;
    sa.usid = credutl_uid_to_sid(5);
    sa.gsid = credutl_gid_to_sid(6);
    // High word 3, low word 4, sent as 4 then 3. Different halves are what make the order visible.
    sa.size = (3ull << 32) | 4;
    sa.atime = {13, 14};
    sa.mtime = {15, 16};
    return sa;
}
// mask; object type; mode; owner; group; size low; size high; atime; mtime
const bytes SATTR = cat({w({0x8e, 2, 0755}), SID_UID5, SID_GID6, w({4, 3, 13, 14, 15, 16})});

// The record encodes to the golden bytes on both paths, and decoding them
// gives a record that encodes to the same bytes.
template <class T>
void expect_golden(const char *what, bool_t (*fn)(XDR *, T *), T *rec, const bytes &golden)
{
    // Names the record in failure messages, since many calls share the lines below. An ASSERT that
    // fails in this helper returns from the helper only, and the calling test goes on with its
    // next record.
    SCOPED_TRACE(what);
    EXPECT_EQ(golden, encode(fn, rec));
    EXPECT_EQ(golden, encode(fn, rec, false));
    T back;
    // Decodes by the path selected with false, while the next line encodes by the default one, so
    // bytes read on one path are written again on the other.
    ASSERT_TRUE(decode(fn, golden, &back, false));
    // The second encoding is compared instead of the records, because decoded strings and arrays
    // live at other addresses and a byte comparison of the structs would fail on their pointers.
    EXPECT_EQ(golden, encode(fn, &back));
    xfree(fn, &back);
}

} // namespace

// One call for each request that works on names, handles or attributes. The records are filled in
// field order and the golden bytes are put together from the shared pieces, so a case reads as the
// layout of its message after the common 32-byte header.
TEST(ViewXdr, NamespaceRequestsGoldenBytes)
{
    char name[] = "file.c", other[] = "b", path[] = "/vobs/x", host[] = "hostA", text[] = "../t";
    const view_hdr_req_t h = sample_hdr();
    // Directory and object handles have different dbids, which shows a mix-up in records that
    // carry both, such as link (object first) and rename (old directory first). The second one
    // also has its top bit set.
    const view_fhandle_t dir = sample_fh(42), obj = sample_fh(0x80000010);
    const bytes DIR = fh_bytes(42), OBJ = fh_bytes(0x80000010);

    view_getattr_req_t ga{h, obj};
    expect_golden("getattr", xdr_view_getattr_req_t, &ga, cat({HDR_BYTES, OBJ}));
    view_dir_req_t dr{h, dir, name, {21, 22}};
    expect_golden("dir", xdr_view_dir_req_t, &dr, cat({HDR_BYTES, DIR, str(name), w({21, 22})}));
    view_lookup_req_t lu{h, dir, name, 2, path};
    expect_golden("lookup", xdr_view_lookup_req_t, &lu, cat({HDR_BYTES, DIR, str(name), w({2}), str(path)}));
    view_replica_root_req_t rr{h, other_uuid(), sample_uuid(), host, path, 1, text};
    expect_golden("replica root", xdr_view_replica_root_req_t, &rr,
                  cat({HDR_BYTES, OTHER_BYTES, UUID_BYTES, str(host), str(path), w({1}), str(text)}));
    view_setattr_req_t sa{h, obj, sample_sattr()};
    expect_golden("setattr", xdr_view_setattr_req_t, &sa, cat({HDR_BYTES, OBJ, SATTR}));
    view_readlink_req_t rl{h, obj, 5000};
    expect_golden("readlink", xdr_view_readlink_req_t, &rl, cat({HDR_BYTES, OBJ, w({5000})}));
    view_create_req_t cr{h, dir, name, sample_sattr(), 1024, {23, 24}};
    expect_golden("create", xdr_view_create_req_t, &cr,
                  cat({HDR_BYTES, DIR, str(name), SATTR, w({1024, 23, 24})}));
    view_mkdir_req_t mk{h, dir, name, sample_sattr(), {23, 24}};
    expect_golden("mkdir", xdr_view_mkdir_req_t, &mk, cat({HDR_BYTES, DIR, str(name), SATTR, w({23, 24})}));
    view_symlink_req_t sl{h, dir, name, text, sample_sattr(), {23, 24}};
    expect_golden("symlink", xdr_view_symlink_req_t, &sl,
                  cat({HDR_BYTES, DIR, str(name), str(text), SATTR, w({23, 24})}));
    view_link_req_t ln{h, obj, dir, name, {25, 26}};
    expect_golden("link", xdr_view_link_req_t, &ln, cat({HDR_BYTES, OBJ, DIR, str(name), w({25, 26})}));
    view_rename_req_t rn{h, dir, name, obj, other, {27, 28}};
    expect_golden("rename", xdr_view_rename_req_t, &rn,
                  cat({HDR_BYTES, DIR, str(name), OBJ, str(other), w({27, 28})}));
    // The 0 between cookie and size stands for no field of the record; the encoder puts it there.
    // The readdir_ext request has the same word after its cookie, ahead of the name.
    view_readdir_req_t rd{h, dir, 0x40000001, 8192};
    expect_golden("readdir", xdr_view_readdir_req_t, &rd, cat({HDR_BYTES, DIR, w({0x40000001, 0, 8192})}));
    view_readdir_ext_req_t rx{h, dir, 17, name, 0x10, 4096};
    expect_golden("readdir_ext", xdr_view_readdir_ext_req_t, &rx,
                  cat({HDR_BYTES, DIR, w({17, 0}), str(name), w({0x10, 4096})}));
    view_invalidate_req_t iv{h, 4, sample_uuid(), oid_of(other_uuid()), name};
    expect_golden("invalidate", xdr_view_invalidate_req_t, &iv,
                  cat({HDR_BYTES, w({4}), UUID_BYTES, OTHER_BYTES, str(name)}));
    view_change_mtype_req_t cm{h, obj, 6};
    expect_golden("change mtype", xdr_view_change_mtype_req_t, &cm, cat({HDR_BYTES, OBJ, w({6})}));
    view_change_oid_req_t co{h, obj, 2};
    expect_golden("change oid", xdr_view_change_oid_req_t, &co, cat({HDR_BYTES, OBJ, w({2})}));
    view_gpath_req_t gp{h, obj, 1, 100, 200};
    expect_golden("gpath", xdr_view_gpath_req_t, &gp, cat({HDR_BYTES, OBJ, w({1, 100, 200})}));
    view_getprop_req_t pr{h, 6};
    expect_golden("getprop", xdr_view_getprop_req_t, &pr, cat({HDR_BYTES, w({6})}));
    view_eacl_rolemap_req_t ea{h, sample_uuid(), oid_of(other_uuid()), {{29, 30}, 31}};
    expect_golden("eacl rolemap", xdr_view_eacl_rolemap_req_t, &ea,
                  cat({HDR_BYTES, UUID_BYTES, OTHER_BYTES, w({29, 30, 31})}));
}

// Covers the replies to those requests, mostly as pairs of a current and a v8 form. Within a pair
// the items and their order are the same and VSTAT gives way to VSTAT_V8, so a change to one form
// normally needs its twin changed too.
TEST(ViewXdr, NamespaceRepliesGoldenBytes)
{
    char p1[] = "/p/one", p2[] = "/p/two@@/main/1";
    const view_hdr_reply_t ok{11, 0};
    const bytes OK = w({11, 0});
    const view_vstat_t vs = sample_vstat();
    const view_vstat_v8_t v8 = sample_vstat_v8();
    const view_fhandle_t fh = sample_fh(0x80000010);
    const bytes FH = fh_bytes(0x80000010);

    view_dir_reply_t d{ok, vs};
    expect_golden("dir", xdr_view_dir_reply_t, &d, cat({OK, VSTAT}));
    view_dir_v8_reply_t d8{ok, v8};
    expect_golden("dir v8", xdr_view_dir_v8_reply_t, &d8, cat({OK, VSTAT_V8}));
    view_dir_mod_reply_t dm{ok, {vs, 1}};
    expect_golden("dir mod", xdr_view_dir_mod_reply_t, &dm, cat({OK, VSTAT, w({1})}));
    view_dir_mod_v8_reply_t dm8{ok, {v8, 1}};
    expect_golden("dir mod v8", xdr_view_dir_mod_v8_reply_t, &dm8, cat({OK, VSTAT_V8, w({1})}));
    view_root_reply_t ro{ok, vs, fh, 0};
    expect_golden("root", xdr_view_root_reply_t, &ro, cat({OK, VSTAT, FH, w({0})}));
    view_root_v8_reply_t ro8{ok, v8, fh, 0};
    expect_golden("root v8", xdr_view_root_v8_reply_t, &ro8, cat({OK, VSTAT_V8, FH, w({0})}));
    // The denial word stands before the status test.
    view_lookup_reply_t lu{ok, 0x100000, fh, vs, 3, 1, {32, 33}};
    expect_golden("lookup", xdr_view_lookup_reply_t, &lu, cat({OK, w({0x100000}), FH, VSTAT, w({3, 1, 32, 33})}));
    view_lookup_v8_reply_t lu8{ok, 0x2, fh, v8, 3, 1, {32, 33}};
    expect_golden("lookup v8", xdr_view_lookup_v8_reply_t, &lu8,
                  cat({OK, w({0x2}), FH, VSTAT_V8, w({3, 1, 32, 33})}));
    // On status 0 the denial word stands behind the file status, whereas on 1063 it follows the
    // header directly. 0x3ff lies inside the reply mask and so goes out unchanged.
    view_getattr_reply_t ga{ok, vs, 0x3ff, fh, {34, 35}, 1};
    expect_golden("getattr", xdr_view_getattr_reply_t, &ga, cat({OK, VSTAT, w({0x3ff}), FH, w({34, 35, 1})}));
    view_getattr_v8_reply_t ga8{ok, v8, fh, {34, 35}, 1};
    expect_golden("getattr v8", xdr_view_getattr_v8_reply_t, &ga8, cat({OK, VSTAT_V8, FH, w({34, 35, 1})}));
    view_cltxt_reply_t ct{ok, 6, p1, 1};
    expect_golden("cltxt", xdr_view_cltxt_reply_t, &ct, cat({OK, w({6}), str(p1), w({1})}));
    // The directory's status and its flag are a nested struct here and two separate fields in the
    // v8 record. XDR puts no mark around a struct, so the layout is the same: status, then the
    // word 1.
    view_create_reply_t cr{ok, fh, vs, {vs, 1}, 6, p1};
    expect_golden("create", xdr_view_create_reply_t, &cr, cat({OK, FH, VSTAT, VSTAT, w({1, 6}), str(p1)}));
    view_create_v8_reply_t cr8{ok, fh, v8, v8, 1, 6, p1};
    expect_golden("create v8", xdr_view_create_v8_reply_t, &cr8,
                  cat({OK, FH, VSTAT_V8, VSTAT_V8, w({1, 6}), str(p1)}));
    view_symlink_reply_t sy{ok, fh, vs, vs, 1};
    expect_golden("symlink", xdr_view_symlink_reply_t, &sy, cat({OK, FH, VSTAT, VSTAT, w({1})}));
    view_symlink_v8_reply_t sy8{ok, fh, v8, v8, 1};
    expect_golden("symlink v8", xdr_view_symlink_v8_reply_t, &sy8, cat({OK, FH, VSTAT_V8, VSTAT_V8, w({1})}));
    view_gpath_reply_t gp{ok, 6, p1, 15, p2};
    expect_golden("gpath", xdr_view_gpath_reply_t, &gp, cat({OK, w({6}), str(p1), w({15}), str(p2)}));
    view_getprop_reply_t pr{{11, 1063}, 5}; // value sent whatever the status
    expect_golden("getprop", xdr_view_getprop_reply_t, &pr, w({11, 1063, 5}));
    view_null_reply_t nr{ok};
    expect_golden("null", xdr_view_null_reply_t, &nr, OK);
}

namespace {

// user uid 5, group gid 6, one supplementary group (nobody)
credutl_sid_credentials_t sample_creds()
{
    // Zeroed first, since the record holds an array of groups of which just one is used. Only
    // count elements are sent, as CREDS shows with a count of 1 and a single id after it.
    credutl_sid_credentials_t c{};
    c.user = credutl_uid_to_sid(5);
    c.group = credutl_gid_to_sid(6);
    c.count = 1;
    c.groups[0] = CREDUTL_SID_NOBODY;
    return c;
}
const bytes CREDS = cat({SID_UID5, SID_GID6, w({1}), SID_NOBODY});

// n elements of the given byte size, each filled with its own index byte.
bytes elems(uint32_t n, size_t size)
{
    // The index is cut to a byte, so element 256 is filled with 0 again. That does no harm: the
    // callers need the right number of bytes and not distinct elements.
    bytes b(n * size);
    for (size_t i = 0; i < b.size(); i++)
        b[i] = (uint8_t)(i / size);
    return b;
}

} // namespace

// The remaining requests: sessions, storage paths, config specs, containers, derived objects and
// config records. Most cases are a header and a few words; the ones that need care are the arrays,
// where some records send a count once and others twice.
TEST(ViewXdr, ProcedureRequestsGoldenBytes)
{
    char name[] = "gone.o", path[] = "ab/cd/x", path2[] = "ab/cd/y", spec[] = "element * /main/LATEST\n",
         compiled[] = "c1";
    const view_hdr_req_t h = sample_hdr();
    const view_fhandle_t dir = sample_fh(42);
    const bytes DIR = fh_bytes(42);
    tbs_oid_t oids[] = {oid_of(sample_uuid()), oid_of(other_uuid())};
    // Holds the two uuids in the opposite order to oids above. In a cr save, which sends both
    // arrays, swapping them would therefore change the bytes.
    tbs_uuid_t vobs[] = {other_uuid(), sample_uuid()};
    uint32_t dbids[] = {0x80000005, 0x80000009};
    char cr_bytes[] = {'c', 'r', '#'};
    // Three bytes, not a multiple of four, so that the padding after the record's data is
    // exercised: count 3, then c, r, # and one zero byte.
    tbs_cr_compressed_t cr{7, 3, cr_bytes};
    // type word; the bytes as a counted opaque, padded
    const bytes CR = cat({w({7, 3}), bytes{'c', 'r', '#', 0}});

    view_recover_req_t rc{h, 1};
    expect_golden("recover", xdr_view_recover_req_t, &rc, cat({HDR_BYTES, w({1})}));
    view_reload_spec_ext_req_t rl{h, 0x12};
    expect_golden("reload spec ext", xdr_view_reload_spec_ext_req_t, &rl, cat({HDR_BYTES, w({0x12})}));
    view_setprop_req_t sp{h, 6, 0xfffffffe};
    expect_golden("setprop", xdr_view_setprop_req_t, &sp, cat({HDR_BYTES, w({6, 0xfffffffe})}));
    view_bld_session_req_t bs{h, {100, 200}};
    expect_golden("bld session", xdr_view_bld_session_req_t, &bs, cat({HDR_BYTES, w({100, 200})}));
    view_vob_rm_path_req_t rp{h, other_uuid()};
    expect_golden("vob rm path", xdr_view_vob_rm_path_req_t, &rp, cat({HDR_BYTES, OTHER_BYTES}));
    // replica uuid, the sizes of the client's host and path buffers
    view_vob_get_path_req_t gp{h, other_uuid(), 64, 1024};
    expect_golden("vob get path", xdr_view_vob_get_path_req_t, &gp, cat({HDR_BYTES, OTHER_BYTES, w({64, 1024})}));
    view_vob_recover_object_req_t ro{h, sample_uuid(), oid_of(other_uuid()), name, 1024};
    expect_golden("vob recover object", xdr_view_vob_recover_object_req_t, &ro,
                  cat({HDR_BYTES, UUID_BYTES, OTHER_BYTES, str(name), w({1024})}));
    view_events_get_vob_req_t ev{h, other_uuid(), 500, 100};
    expect_golden("events get vob", xdr_view_events_get_vob_req_t, &ev, cat({HDR_BYTES, OTHER_BYTES, w({500, 100})}));
    view_inventory_req_t iv{h, 3, sample_uuid(), oid_of(other_uuid()), 0x5, 8192};
    expect_golden("inventory", xdr_view_inventory_req_t, &iv,
                  cat({HDR_BYTES, w({3}), UUID_BYTES, OTHER_BYTES, w({0x5, 8192})}));
    view_setwork_set_vobs_req_t ss{h, 2, vobs};
    expect_golden("setwork set", xdr_view_setwork_set_vobs_req_t, &ss,
                  cat({HDR_BYTES, w({2}), OTHER_BYTES, UUID_BYTES}));
    // An empty array is a null pointer with count 0 and takes one word. The encoder must not touch
    // the pointer in that case.
    view_setwork_set_vobs_req_t ss0{h, 0, nullptr};
    expect_golden("setwork set, empty", xdr_view_setwork_set_vobs_req_t, &ss0, cat({HDR_BYTES, w({0})}));
    view_setwork_cleanup_req_t sc{h, -4};
    // The cookie is signed: -4 goes out as 0xfffffffc.
    expect_golden("setwork cleanup", xdr_view_setwork_cleanup_req_t, &sc, cat({HDR_BYTES, w({0xfffffffc})}));
    view_spec_rule_format_req_t sr{h, 12, 1, 0, 1024};
    expect_golden("spec rule format", xdr_view_spec_rule_format_req_t, &sr, cat({HDR_BYTES, w({12, 1, 0, 1024})}));
    view_white_out_req_t wo{h, {dir, name}, 1};
    expect_golden("white out", xdr_view_white_out_req_t, &wo, cat({HDR_BYTES, DIR, str(name), w({1})}));
    view_valid_time_get_req_t vt{h, {dir, name}};
    expect_golden("valid time get", xdr_view_valid_time_get_req_t, &vt, cat({HDR_BYTES, DIR, str(name)}));
    view_get_config_spec_req_t gc{h, 0};
    expect_golden("get config spec", xdr_view_get_config_spec_req_t, &gc, cat({HDR_BYTES, w({0})}));
    view_set_config_spec_req_t sc2{h, spec, compiled, 0x3};
    expect_golden("set config spec", xdr_view_set_config_spec_req_t, &sc2,
                  cat({HDR_BYTES, str(spec), str(compiled), w({0x3})}));
    view_create_container_req_t cc{h, path, 1, sample_creds(), 2, 0755};
    expect_golden("create container", xdr_view_create_container_req_t, &cc,
                  cat({HDR_BYTES, str(path), w({1}), CREDS, w({2, 0755})}));
    view_remove_container_req_t rm{h, path};
    expect_golden("remove container", xdr_view_remove_container_req_t, &rm, cat({HDR_BYTES, str(path)}));
    view_rename_container_req_t rn{h, path, path2};
    expect_golden("rename container", xdr_view_rename_container_req_t, &rn,
                  cat({HDR_BYTES, str(path), str(path2)}));
    // The longer-lived rule is the order and not the meaning: the record's first path goes out
    // first. It is given path2 here, the reverse of the rename case, so the two calls cannot pass
    // with the same bytes.
    view_replace_container_req_t rpl{h, path2, path};
    expect_golden("replace container", xdr_view_replace_container_req_t, &rpl,
                  cat({HDR_BYTES, str(path2), str(path)}));
    view_protect_container_req_t pc{h, path, sample_creds(), 0444};
    expect_golden("protect container", xdr_view_protect_container_req_t, &pc,
                  cat({HDR_BYTES, str(path), CREDS, w({0444})}));
    view_protect_stg_as_client_req_t ps{h, 77};
    expect_golden("protect stg as client", xdr_view_protect_stg_as_client_req_t, &ps, cat({HDR_BYTES, w({77})}));
    view_unprotect_stg_as_client_req_t us{h, 78};
    expect_golden("unprotect stg as client", xdr_view_unprotect_stg_as_client_req_t, &us,
                  cat({HDR_BYTES, w({78})}));

    // Derived objects and config records: every lr array carries its count.
    view_cr_save_req_t cs{h, 2, oids, vobs, 1, vobs + 1, &cr};
    // The record has one count for oids and repositories, but the wire repeats it before each of
    // the two arrays: 2, two oids, 2, two uuids. Then comes the further array with its own count
    // 1, and a presence word 1 ahead of the config record.
    expect_golden("cr save", xdr_view_cr_save_req_t, &cs,
                  cat({HDR_BYTES, w({2}), UUID_BYTES, OTHER_BYTES, w({2}), OTHER_BYTES, UUID_BYTES, w({1}), UUID_BYTES,
                       w({1}), CR}));
    view_cr_save_req_t cs0{h, 0, nullptr, nullptr, 0, nullptr, nullptr};
    // Four zeros: the counts of the three arrays and the presence word that says no config record
    // follows.
    expect_golden("cr save, nothing", xdr_view_cr_save_req_t, &cs0, cat({HDR_BYTES, w({0, 0, 0, 0})}));
    view_cr_get_req_t cg{h, 2, oids};
    expect_golden("cr get", xdr_view_cr_get_req_t, &cg, cat({HDR_BYTES, w({2}), UUID_BYTES, OTHER_BYTES}));
    view_cr_rm_vob_ref_req_t cv{h, 1, oids + 1, sample_uuid()};
    expect_golden("cr rm vob ref", xdr_view_cr_rm_vob_ref_req_t, &cv,
                  cat({HDR_BYTES, w({1}), OTHER_BYTES, UUID_BYTES}));
    view_dos_to_unshareable_req_t du{h, 2, dbids};
    // The first 2 is a field of the record and the second is the array's own count. They always
    // have to agree, and a separate test below sends pairs that do not.
    expect_golden("dos to unshareable", xdr_view_dos_to_unshareable_req_t, &du,
                  cat({HDR_BYTES, w({2, 2, 0x80000005, 0x80000009})}));
    view_get_dos_req_t gd{h, 40, 1, other_uuid(), 32};
    expect_golden("get dos", xdr_view_get_dos_req_t, &gd, cat({HDR_BYTES, w({40, 1}), OTHER_BYTES, w({32})}));
    view_dos_found_req_t df{h, 2, oids};
    expect_golden("dos found", xdr_view_dos_found_req_t, &df, cat({HDR_BYTES, w({2, 2}), UUID_BYTES, OTHER_BYTES}));
    expect_golden("cr compressed", xdr_tbs_cr_compressed_t, &cr, CR);
    // A record without data still has its type and a length of 0; -1 shows that the type word is
    // signed.
    tbs_cr_compressed_t empty_cr{-1, 0, nullptr};
    expect_golden("cr compressed, no bytes", xdr_tbs_cr_compressed_t, &empty_cr, w({0xffffffff, 0}));
}

// Replies to the procedure requests. Besides the layouts it pins what a failed status leaves out,
// by filling in bodies that must not be sent; the setwork set reply is the exception and keeps its
// cookie.
TEST(ViewXdr, ProcedureRepliesGoldenBytes)
{
    char path[] = "ab/cd/x", spec[] = "element * /main/LATEST\n", compiled[] = "c1", text[] = "done";
    const view_hdr_reply_t ok{11, 0};
    const bytes OK = w({11, 0});
    tbs_oid_t oids[] = {oid_of(sample_uuid()), oid_of(other_uuid())};
    tbs_uuid_t vobs[] = {other_uuid(), sample_uuid()};
    uint32_t dbids[] = {0x80000005, 0x80000009}, links[] = {1, 3};
    int32_t held[] = {1, 0};
    char cr_bytes[] = {'c', 'r', '#', '!', '?'};
    // Five bytes of data take eight on the wire, three of them padding, and the type -2 goes out
    // as 0xfffffffe.
    tbs_cr_compressed_t cr{-2, 5, cr_bytes};

    // A failed setwork set still carries its cookie; setprop has no body.
    view_setwork_set_vobs_reply_t ss{{11, 1052}, 7};
    expect_golden("setwork set, failed", xdr_view_setwork_set_vobs_reply_t, &ss, w({11, 1052, 7}));
    view_setwork_set_vobs_reply_t ss0{ok, -1};
    expect_golden("setwork set", xdr_view_setwork_set_vobs_reply_t, &ss0, w({11, 0, 0xffffffff}));
    view_setprop_reply_t sp{ok};
    expect_golden("setprop", xdr_view_setprop_reply_t, &sp, OK);
    view_setprop_reply_t spf{{11, 1072}};
    expect_golden("setprop, failed", xdr_view_setprop_reply_t, &spf, w({11, 1072}));

    // Host and storage path; nothing after a failed header.
    char host[] = "builder", stg[] = "/vobs_stg/src.vbs";
    view_vob_get_path_reply_t gp{ok, host, stg};
    expect_golden("vob get path", xdr_view_vob_get_path_reply_t, &gp, cat({OK, str(host), str(stg)}));
    view_vob_get_path_reply_t gpf{{11, 1002}, host, stg};
    // Both strings are set in the record, yet only the header is expected. Decoding these two
    // words must also succeed without looking for strings.
    expect_golden("vob get path, failed", xdr_view_vob_get_path_reply_t, &gpf, w({11, 1002}));

    // Kind 2; the events newest first, as the server orders them.
    view_event_t ev[] = {{9, oids[0], oids[1], 3, 16386}, {8, oids[1], oids[0], 2, 16385}};
    view_events_get_vob_reply_t er{ok, 2, 2, ev};
    // After the kind 2 and the count 2 the events follow one another without marks, 44 bytes each:
    // serial, two oids, meta-type and code. That is why the 9 and the 8 stand at the ends of the
    // word lists before the oids.
    expect_golden("events", xdr_view_events_get_vob_reply_t, &er,
                  cat({OK, w({2, 2, 9}), UUID_BYTES, OTHER_BYTES, w({3, 16386, 8}), OTHER_BYTES, UUID_BYTES,
                       w({2, 16385})}));
    expect_golden("event", xdr_view_event_t, &ev[1], cat({w({8}), OTHER_BYTES, UUID_BYTES, w({2, 16385})}));
    view_events_get_vob_reply_t er0{ok, 2, 0, nullptr};
    expect_golden("events, none", xdr_view_events_get_vob_reply_t, &er0, cat({OK, w({2, 0})}));
    view_events_get_vob_reply_t erf{{11, 1002}, 2, 2, ev};
    expect_golden("events, failed", xdr_view_events_get_vob_reply_t, &erf, w({11, 1002}));

    view_setwork_get_vobs_reply_t sg{ok, 2, vobs};
    expect_golden("setwork get", xdr_view_setwork_get_vobs_reply_t, &sg, cat({OK, w({2}), OTHER_BYTES, UUID_BYTES}));
    view_getown_sid_reply_t gs{ok, sample_creds()};
    expect_golden("getown sid", xdr_view_getown_sid_reply_t, &gs, cat({OK, CREDS}));

    // Flag 0 asked for no compiled text: the second string is there, empty.
    view_get_config_spec_reply_t gc{ok, spec, nullptr};
    // A null string is encoded as length 0. The reader thus finds two strings either way and need
    // not remember which flag was asked for.
    expect_golden("get config spec, flag 0", xdr_view_get_config_spec_reply_t, &gc, cat({OK, str(spec), w({0})}));
    view_get_config_spec_reply_t gc1{ok, spec, compiled};
    expect_golden("get config spec, flag 1", xdr_view_get_config_spec_reply_t, &gc1,
                  cat({OK, str(spec), str(compiled)}));

    view_create_container_reply_t cc{ok, path};
    expect_golden("create container", xdr_view_create_container_reply_t, &cc, cat({OK, str(path)}));
    view_fstat_container_reply_t fs{ok, sample_vstat().fstat};
    expect_golden("fstat container", xdr_view_fstat_container_reply_t, &fs, cat({OK, FSTAT}));
    view_protect_stg_as_client_reply_t ps{ok, text};
    expect_golden("protect stg as client", xdr_view_protect_stg_as_client_reply_t, &ps, cat({OK, str(text)}));
    view_unprotect_stg_as_client_reply_t us{ok, text};
    expect_golden("unprotect stg as client", xdr_view_unprotect_stg_as_client_reply_t, &us, cat({OK, str(text)}));

    // presence word, type, length, bytes padded
    view_cr_get_reply_t cg{ok, &cr};
    expect_golden("cr get", xdr_view_cr_get_reply_t, &cg,
                  cat({OK, w({1, 0xfffffffe, 5}), bytes{'c', 'r', '#', '!', '?', 0, 0, 0}}));
    view_cr_get_reply_t cg0{ok, nullptr};
    // An absent record is a presence word of 0 on a status of 0, which differs from a failure:
    // there even the presence word is missing.
    expect_golden("cr get, absent", xdr_view_cr_get_reply_t, &cg0, cat({OK, w({0})}));
    view_cr_get_reply_t cgf{{11, 1002}, &cr};
    expect_golden("cr get, failed", xdr_view_cr_get_reply_t, &cgf, w({11, 1002}));

    // count; oids, dbids, link counts each with their own count; cursor; end
    view_get_dos_reply_t gd{ok, 2, oids, dbids, links, 64, 1};
    // The leading count comes first and each of the three arrays repeats it: 2, then 2 and the
    // oids, 2 and the dbids, 2 and the link counts 1 and 3. The closing words 64 and 1 are the
    // cursor and the end flag.
    expect_golden("get dos", xdr_view_get_dos_reply_t, &gd,
                  cat({OK, w({2, 2}), UUID_BYTES, OTHER_BYTES, w({2, 0x80000005, 0x80000009, 2, 1, 3, 64, 1})}));
    view_dos_found_reply_t df{ok, 2, held};
    expect_golden("dos found", xdr_view_dos_found_reply_t, &df, cat({OK, w({2, 2, 1, 0})}));
    view_dos_found_reply_t dff{{11, 1072}, 2, held};
    expect_golden("dos found, failed", xdr_view_dos_found_reply_t, &dff, w({11, 1072}));
}

// Where a record has a single count field for its arrays, a wire count that differs from it must
// be refused. If it were accepted, a user of the record would walk an array by a count that is not
// its length.
TEST(ViewXdr, ProcedureRecordsLrCountMustMatchLeadingCount)
{
    const bytes OK = w({11, 0});
    const bytes U = UUID_BYTES, O = OTHER_BYTES;
    struct Case {
        const char *what;
        bytes wire;
        std::function<bool(const bytes &)> dec;
    };
    // Each array here has as many elements as its own count says, and the rest of the message
    // follows in full. Just the disagreement is left as a reason to refuse: in the first case the
    // record claims 3 while the array brings 2.
    const Case cases[] = {
        {"dos to unshareable, fewer", cat({HDR_BYTES, w({3, 2, 1, 2})}), decoder(xdr_view_dos_to_unshareable_req_t)},
        {"dos to unshareable, more", cat({HDR_BYTES, w({1, 2, 1, 2})}), decoder(xdr_view_dos_to_unshareable_req_t)},
        {"dos found request", cat({HDR_BYTES, w({1, 2}), U, O}), decoder(xdr_view_dos_found_req_t)},
        {"dos found reply", cat({OK, w({2, 1, 1})}), decoder(xdr_view_dos_found_reply_t)},
        {"cr save, second array", cat({HDR_BYTES, w({2}), U, O, w({1}), U, w({0, 0})}),
         decoder(xdr_view_cr_save_req_t)},
        {"get dos, first array", cat({OK, w({2, 1}), U, w({1, 5, 1, 1, 0, 1})}), decoder(xdr_view_get_dos_reply_t)},
        {"get dos, second array", cat({OK, w({2, 2}), U, O, w({1, 5, 2, 1, 1, 0, 1})}),
         decoder(xdr_view_get_dos_reply_t)},
        {"get dos, third array", cat({OK, w({2, 2}), U, O, w({2, 5, 6, 3, 1, 1, 1, 0, 1})}),
         decoder(xdr_view_get_dos_reply_t)},
    };
    for (const Case &c : cases)
        EXPECT_FALSE(c.dec(c.wire)) << c.what;
    // The same shapes with agreeing counts decode.
    EXPECT_TRUE(decoder(xdr_view_dos_to_unshareable_req_t)(cat({HDR_BYTES, w({2, 2, 1, 2})})));
    // Same layout as the refused cases with 2 in all four places, which shows that those fail over
    // their counts and not over a mistake in the hand-made bytes.
    EXPECT_TRUE(decoder(xdr_view_get_dos_reply_t)(cat({OK, w({2, 2}), U, O, w({2, 5, 6, 2, 1, 1, 0, 1})})));
    // The third array of a cr save has a count of its own.
    EXPECT_TRUE(decoder(xdr_view_cr_save_req_t)(cat({HDR_BYTES, w({1}), U, w({1}), O, w({2}), U, O, w({0})})));
}

// Tries each string of the procedure records at its limit and one byte above. The limits differ
// from field to field: 63 for a host, 1023 or 1024 for paths, 255 for names and short texts, 16
// MiB for config spec text.
TEST(ViewXdr, ProcedureRecordStringsDecodeAtTheirLimitAndFailOneByteOver)
{
    const bytes OK = w({11, 0});
    struct Case {
        const char *what;
        // Longest accepted length in bytes, without a NUL. For vob get path the limits of 63 and
        // 1023 leave one byte for the NUL in buffers of 64 and 1024.
        size_t limit;
        // Puts the string into an otherwise complete message, so that its length is the only thing
        // that changes between the two runs. Lambdas with [&] use the local OK and are called
        // while it is in scope.
        std::function<bytes(const std::string &)> wire;
        std::function<bool(const bytes &)> dec;
    };
    const Case cases[] = {
        {"vob get path host", 63, [&](const std::string &s) { return cat({OK, str(s), str("/p")}); },
         decoder(xdr_view_vob_get_path_reply_t)},
        {"vob get path path", 1023, [&](const std::string &s) { return cat({OK, str("h"), str(s)}); },
         decoder(xdr_view_vob_get_path_reply_t)},
        {"vob recover object name", 255,
         [](const std::string &s) { return cat({HDR_BYTES, UUID_BYTES, OTHER_BYTES, str(s), w({1024})}); },
         decoder(xdr_view_vob_recover_object_req_t)},
        {"create container path", 1024,
         [](const std::string &s) { return cat({HDR_BYTES, str(s), w({0}), CREDS, w({1, 0644})}); },
         decoder(xdr_view_create_container_req_t)},
        {"create container reply path", 1024, [&](const std::string &s) { return cat({OK, str(s)}); },
         decoder(xdr_view_create_container_reply_t)},
        {"remove container path", 1024, [](const std::string &s) { return cat({HDR_BYTES, str(s)}); },
         decoder(xdr_view_remove_container_req_t)},
        {"rename container old path", 1024, [](const std::string &s) { return cat({HDR_BYTES, str(s), str("n")}); },
         decoder(xdr_view_rename_container_req_t)},
        {"rename container new path", 1024, [](const std::string &s) { return cat({HDR_BYTES, str("o"), str(s)}); },
         decoder(xdr_view_rename_container_req_t)},
        {"replace container old path", 1024, [](const std::string &s) { return cat({HDR_BYTES, str(s), str("n")}); },
         decoder(xdr_view_replace_container_req_t)},
        {"replace container new path", 1024, [](const std::string &s) { return cat({HDR_BYTES, str("o"), str(s)}); },
         decoder(xdr_view_replace_container_req_t)},
        {"protect container path", 1024,
         [](const std::string &s) { return cat({HDR_BYTES, str(s), CREDS, w({0444})}); },
         decoder(xdr_view_protect_container_req_t)},
        {"protect stg as client text", 255, [&](const std::string &s) { return cat({OK, str(s)}); },
         decoder(xdr_view_protect_stg_as_client_reply_t)},
        {"unprotect stg as client text", 255, [&](const std::string &s) { return cat({OK, str(s)}); },
         decoder(xdr_view_unprotect_stg_as_client_reply_t)},
        {"set config spec text", 16u << 20,
         [](const std::string &s) { return cat({HDR_BYTES, str(s), str("c"), w({0})}); },
         decoder(xdr_view_set_config_spec_req_t)},
        {"set config spec compiled", 16u << 20,
         [](const std::string &s) { return cat({HDR_BYTES, str("s"), str(s), w({0})}); },
         decoder(xdr_view_set_config_spec_req_t)},
        {"get config spec text", 16u << 20, [&](const std::string &s) { return cat({OK, str(s), str("")}); },
         decoder(xdr_view_get_config_spec_reply_t)},
        {"get config spec compiled", 16u << 20, [&](const std::string &s) { return cat({OK, str("s"), str(s)}); },
         decoder(xdr_view_get_config_spec_reply_t)},
    };
    for (const Case &c : cases) {
        // The accepted length is tried first. It shows that the message around the string is
        // sound, without which the refusal in the next line would prove nothing.
        EXPECT_TRUE(c.dec(c.wire(std::string(c.limit, 'x')))) << c.what;
        EXPECT_FALSE(c.dec(c.wire(std::string(c.limit + 1, 'x')))) << c.what;
    }
}

// Does for arrays what the previous test does for strings. The elements are all present on the
// wire, so the entry above the cap is refused for its number and not because data is missing.
TEST(ViewXdr, ProcedureRecordArraysDecodeAtTheirCapAndFailOneOver)
{
    const bytes OK = w({11, 0});
    struct Case {
        const char *what;
        // Written as literal numbers and not as the protocol's constants, so that a changed
        // constant makes a case fail. The constants themselves are compared after the loop.
        uint32_t cap;
        std::function<bytes(uint32_t)> wire; // n elements, all of them on the wire
        std::function<bool(const bytes &)> dec;
    };
    // An event: serial, object oid, element oid, meta-type, code.
    const Case cases[] = {
        {"events", 100, [&](uint32_t n) { return cat({OK, w({2, n}), elems(n, 44)}); },
         decoder(xdr_view_events_get_vob_reply_t)},
        {"setwork set", 65536, [](uint32_t n) { return cat({HDR_BYTES, w({n}), elems(n, 16)}); },
         decoder(xdr_view_setwork_set_vobs_req_t)},
        {"setwork get", 65536, [&](uint32_t n) { return cat({OK, w({n}), elems(n, 16)}); },
         decoder(xdr_view_setwork_get_vobs_reply_t)},
        {"cr get oids", 65536, [](uint32_t n) { return cat({HDR_BYTES, w({n}), elems(n, 16)}); },
         decoder(xdr_view_cr_get_req_t)},
        {"cr rm vob ref oids", 65536,
         [](uint32_t n) { return cat({HDR_BYTES, w({n}), elems(n, 16), UUID_BYTES}); },
         decoder(xdr_view_cr_rm_vob_ref_req_t)},
        {"cr save oids and their repositories", 65536,
         [](uint32_t n) { return cat({HDR_BYTES, w({n}), elems(n, 16), w({n}), elems(n, 16), w({0, 0})}); },
         decoder(xdr_view_cr_save_req_t)},
        {"cr save further repositories", 65536,
         [](uint32_t n) { return cat({HDR_BYTES, w({0, 0, n}), elems(n, 16), w({0})}); },
         decoder(xdr_view_cr_save_req_t)},
        {"cr save record bytes", 16u << 20,
         [](uint32_t n) { return cat({HDR_BYTES, w({0, 0, 0, 1, 1, n}), bytes((n + 3) & ~3u, 'b')}); },
         decoder(xdr_view_cr_save_req_t)},
        {"cr get record bytes", 16u << 20,
         [&](uint32_t n) { return cat({OK, w({1, 1, n}), bytes((n + 3) & ~3u, 'b')}); },
         decoder(xdr_view_cr_get_reply_t)},
        {"dos to unshareable", 65536, [](uint32_t n) { return cat({HDR_BYTES, w({n, n}), elems(n, 4)}); },
         decoder(xdr_view_dos_to_unshareable_req_t)},
        {"get dos", 32,
         [&](uint32_t n) {
             // The count is needed four times, the leading one and one per array, and all of them
             // grow together. At 33 they still agree, which leaves the cap of 32 as the reason for
             // refusing.
             return cat({OK, w({n, n}), elems(n, 16), w({n}), elems(n, 4), w({n}), elems(n, 4), w({0, 1})});
         },
         decoder(xdr_view_get_dos_reply_t)},
        {"dos found request", 65536, [](uint32_t n) { return cat({HDR_BYTES, w({n, n}), elems(n, 16)}); },
         decoder(xdr_view_dos_found_req_t)},
        {"dos found reply", 65536, [&](uint32_t n) { return cat({OK, w({n, n}), elems(n, 4)}); },
         decoder(xdr_view_dos_found_reply_t)},
    };
    // For the record bytes n + 1 is 16777217, which is padded to 16777220 by (n + 3) & ~3, so that
    // the opaque stays complete as XDR requires.
    for (const Case &c : cases) {
        EXPECT_TRUE(c.dec(c.wire(c.cap))) << c.what;
        EXPECT_FALSE(c.dec(c.wire(c.cap + 1))) << c.what;
    }
    EXPECT_EQ(100u, VIEW_EVENTS_MAX);
    EXPECT_EQ(65536u, VIEW_SETWORK_MAX_VOBS);
    EXPECT_EQ(65536u, VIEW_DO_MAX_ENTRIES);
    EXPECT_EQ(32u, VIEW_GET_DOS_MAX);
    EXPECT_EQ(16u << 20, VIEW_CONFIG_TEXT_MAX);
    EXPECT_EQ(16u << 20, TBS_XDR_MAX_CR_BYTES);

    // A huge count with nothing behind it fails at once, allocating nothing.
    EXPECT_FALSE(decoder(xdr_view_cr_get_req_t)(cat({HDR_BYTES, w({0xffffffff})})));
    // The words are presence 1, type 1 and a length of 0xffffffff. Adding padding to such a length
    // would wrap around in 32 bits, so it has to be compared with the limit before any arithmetic.
    EXPECT_FALSE(decoder(xdr_view_cr_get_reply_t)(cat({OK, w({1, 1, 0xffffffff})})));
    // Encoding past a cap fails too.
    view_get_dos_reply_t big{{11, 0}, 33, nullptr, nullptr, nullptr, 0, 0};
    bool enc_ok = true;
    // The count of 33 is one above the limit, and the three arrays are null. The encoder has to
    // refuse the count before it reads an element, or this call would follow a null pointer.
    encode(xdr_view_get_dos_reply_t, &big, true, &enc_ok);
    EXPECT_FALSE(enc_ok);
}

// Covers the longer forms of lookup, getattr, find oid and replica root. The v9plus replies are
// the plain ones with an oid and a word added at the end, so whatever comes before that has to
// stay in step.
TEST(ViewXdr, ExtendedLookupAttributeAndRootFormsGoldenBytes)
{
    char name[] = "file.c", host[] = "hostA", path[] = "/stg/x", tag[] = "/vobs/x", text[] = "a/b", mk[] = "dev";
    const view_hdr_req_t h = sample_hdr();
    const view_fhandle_t dir = sample_fh(42), fh = sample_fh(0x80000010);
    const bytes DIR = fh_bytes(42), FH = fh_bytes(0x80000010);

    view_lookup_ext_req_t lx{h, dir, name, 256, 1};
    expect_golden("lookup_ext", xdr_view_lookup_ext_req_t, &lx, cat({HDR_BYTES, DIR, str(name), w({256, 1})}));
    // Has one string more than the plain replica root request, the tag, placed between the path
    // and the flags word.
    view_replica_root_v9plus_req_t rr{h, other_uuid(), sample_uuid(), host, path, tag, 2, text};
    expect_golden("replica root v9plus", xdr_view_replica_root_v9plus_req_t, &rr,
                  cat({HDR_BYTES, OTHER_BYTES, UUID_BYTES, str(host), str(path), str(tag), w({2}), str(text)}));
    view_find_oid_req_t fo{h, dir, oid_of(other_uuid())};
    expect_golden("find oid", xdr_view_find_oid_req_t, &fo, cat({HDR_BYTES, DIR, OTHER_BYTES}));

    const view_hdr_reply_t ok{11, 0};
    const bytes OK = w({11, 0});
    const view_vstat_t vs = sample_vstat();
    const view_vstat_v8_t v8 = sample_vstat_v8();
    // state (masked), rule, branch oid, mkbranch text
    const bytes TAIL = cat({w({0x3ff, 0xfffffffd}), OTHER_BYTES, str(mk)});
    // The rule is held unsigned but may stand for a negative number: (uint32_t)-3 is sent as
    // 0xfffffffd. The state 0x3ff is already inside the mask, so masking is not visible until the
    // case with 0xffffffff.
    view_lookup_ext_v8_reply_t l8{ok, fh, v8, 0x3ff, (uint32_t)-3, oid_of(other_uuid()), mk};
    expect_golden("lookup_ext v8", xdr_view_lookup_ext_v8_reply_t, &l8, cat({OK, FH, VSTAT_V8, TAIL}));
    view_lookup_ext_reply_t l10{ok, fh, vs, 0x3ff, (uint32_t)-3, oid_of(other_uuid()), mk};
    expect_golden("lookup_ext", xdr_view_lookup_ext_reply_t, &l10, cat({OK, FH, VSTAT, TAIL}));
    // Shares TAIL with the two forms before it; the oid and the 7 follow the text.
    view_lookup_ext_v9plus_reply_t l9{ok, fh, vs, 0x3ff, (uint32_t)-3, oid_of(other_uuid()), mk,
                                      oid_of(sample_uuid()), 7};
    expect_golden("lookup_ext v9plus", xdr_view_lookup_ext_v9plus_reply_t, &l9,
                  cat({OK, FH, VSTAT, TAIL, UUID_BYTES, w({7})}));
    view_getattr_v9plus_reply_t g9{ok, vs, 0, fh, {34, 35}, 0, oid_of(sample_uuid()), 8};
    expect_golden("getattr v9plus", xdr_view_getattr_v9plus_reply_t, &g9,
                  cat({OK, VSTAT, w({0}), FH, w({34, 35, 0}), UUID_BYTES, w({8})}));
    view_find_oid_v8_reply_t f8{ok, fh, v8, 0, 0};
    expect_golden("find oid v8", xdr_view_find_oid_v8_reply_t, &f8, cat({OK, FH, VSTAT_V8, w({0, 0})}));
    view_find_oid_reply_t f10{ok, fh, vs, 0, 0};
    expect_golden("find oid", xdr_view_find_oid_reply_t, &f10, cat({OK, FH, VSTAT, w({0, 0})}));

    // The state word goes out masked; a failed status ends each reply after
    // its header, except the getattr form's denial word on 1063.
    l10.state = 0xffffffff;
    EXPECT_EQ(cat({OK, FH, VSTAT, w({0x1f03ff, 0xfffffffd}), OTHER_BYTES, str(mk)}),
              encode(xdr_view_lookup_ext_reply_t, &l10));
    // The same record as before with just its status changed, so the full body is still there to
    // be sent by mistake.
    l9.hdr.status = TBS_ST_ENOENT;
    EXPECT_EQ(w({11, 1052}), encode(xdr_view_lookup_ext_v9plus_reply_t, &l9));
    g9.hdr.status = TBS_ST_EACCES;
    g9.denial = 0x100000;
    // Follows the rule of the plain getattr form: the denial word on 1063 only. The added oid and
    // word are part of the body and stay out as well.
    EXPECT_EQ(w({11, 1063, 0x100000}), encode(xdr_view_getattr_v9plus_reply_t, &g9));
    g9.hdr.status = TBS_ST_ESTALE;
    EXPECT_EQ(w({11, 1087}), encode(xdr_view_getattr_v9plus_reply_t, &g9));
    f10.hdr.status = TBS_ST_NOT_FOUND;
    EXPECT_EQ(w({11, 1002}), encode(xdr_view_find_oid_reply_t, &f10));
}

// Layouts of the requests that list repositories by uuid and move one repository to another uuid,
// and of their replies.
TEST(ViewXdr, InventoryVobsAndReparentGoldenBytes)
{
    const view_hdr_req_t h = sample_hdr();
    view_inventory_vobs_req_t iq{h, 300, 2, 100};
    expect_golden("inventory vobs", xdr_view_inventory_vobs_req_t, &iq, cat({HDR_BYTES, w({300, 2, 100})}));
    view_reparent_vob_req_t rq{h, sample_uuid(), other_uuid()};
    expect_golden("reparent vob", xdr_view_reparent_vob_req_t, &rq, cat({HDR_BYTES, UUID_BYTES, OTHER_BYTES}));

    tbs_uuid_t two[2] = {sample_uuid(), other_uuid()};
    // The closing 0 in the record has no word on the wire: the golden bytes end with 400 and 1. It
    // is for the decoding side alone, where the next test uses it.
    view_inventory_vobs_reply_t ir{{11, 0}, 2, two, 400, 1, 0};
    expect_golden("inventory vobs reply", xdr_view_inventory_vobs_reply_t, &ir,
                  cat({w({11, 0, 2}), UUID_BYTES, OTHER_BYTES, w({400, 1})}));
    view_reparent_vob_reply_t pr{{11, 1035}};
    expect_golden("reparent vob reply", xdr_view_reparent_vob_reply_t, &pr, w({11, 1035}));
    ir.hdr.status = TBS_ST_EINVAL; // a failed inventory is the header alone
    EXPECT_EQ(w({11, 1072}), encode(xdr_view_inventory_vobs_reply_t, &ir));
}

// A client states in the record how many uuids it asked for, and the decoder refuses a reply with
// more. A bound of 0 leaves VIEW_INVENTORY_VOBS_MAX as the limit, and a bound of 5000 does not get
// MAX + 1 accepted.
TEST(ViewXdr, InventoryVobsReplyBoundedByTheCountAsked)
{
    // n uuids present on the wire after a count of n.
    auto reply = [](u_int n) {
        bytes b = w({11, 0, n});
        for (u_int i = 0; i < n; i++)
            b = cat({b, UUID_BYTES});
        return cat({b, w({0, 1})});
    };
    struct {
        // The bound is set in the record before decoding and sent is the count on the wire. The
        // pairs lie at a limit or one above it.
        u_int bound, sent;
        bool ok;
    } cases[] = {{100, 100, true}, {100, 101, false}, {0, VIEW_INVENTORY_VOBS_MAX, true},
                 {0, VIEW_INVENTORY_VOBS_MAX + 1, false}, {5000, VIEW_INVENTORY_VOBS_MAX + 1, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "bound " << c.bound << " sent " << c.sent);
        // Cleared and then given its bound, because the decoder reads that field. The last
        // argument of decode is true wherever a record brings in values of its own like this.
        view_inventory_vobs_reply_t back{};
        back.bound = c.bound;
        EXPECT_EQ(c.ok, decode(xdr_view_inventory_vobs_reply_t, reply(c.sent), &back, true, true));
        if (c.ok)
            EXPECT_EQ(c.sent, back.num_uuids);
        else
            EXPECT_EQ(nullptr, back.uuids); // failed before allocating
        xfree(xdr_view_inventory_vobs_reply_t, &back);
    }
}

namespace {

// Packed entries built with the packers, in a buffer of a given capacity.
struct Packed {
    // Sized once by the constructor, which leaves the bytes zero, and never grown, so pointers
    // from at() and from reply() stay valid as long as this object does. A copy has a buffer of
    // its own.
    std::vector<char> buf;
    size_t used = 0;
    std::vector<size_t> ends; // used after each entry
    explicit Packed(size_t cap) : buf(cap) {}
    char *at() { return buf.data() + used; }
    // What is left behind the last entry. The packers take it as their limit and return 0 when an
    // entry would not fit.
    size_t room() const { return buf.size() - used; }
    // Packs at the end of what is there and moves used forward by the length the packer returns.
    // On a return of 0 the ASSERT leaves the method before used or ends change, so the stream
    // keeps its last good state.
    void readdir(uint32_t entry, uint32_t cookie, const std::string &name)
    {
        const view_readdir_ent_t e{entry, cookie};
        const size_t n = view_readdir_pack(at(), room(), &e, name.data(), name.size());
        ASSERT_NE(0u, n);
        used += n;
        ends.push_back(used);
    }
    void ext(const view_readdir_ext_ent_t &e, const std::string &name)
    {
        const size_t n = view_readdir_ext_pack(at(), room(), &e, name.data(), name.size());
        ASSERT_NE(0u, n);
        used += n;
        ends.push_back(used);
    }
    // An entry of the plus form is packed in two steps, the readdir_ext entry and the attribute
    // part right behind it. ext() has already recorded an end, so that one is moved instead of a
    // second being added: ends keeps one element per entry.
    void plus(const view_readdir_ext_ent_t &e, const std::string &name, const view_plus_attr_t &a,
              const std::string &text)
    {
        ext(e, name);
        const size_t n = view_plus_attr_pack(at(), room(), &a, text.data(), text.size());
        ASSERT_NE(0u, n);
        used += n;
        ends.back() = used;
    }
    void inventory(const view_inventory_ent_t &e, const std::string &name)
    {
        const size_t n = view_inventory_pack(at(), room(), &e, name.data(), name.size());
        ASSERT_NE(0u, n);
        used += n;
        ends.push_back(used);
    }
    // Makes a successful reply of type R over the packed bytes. The record borrows the buffer and
    // must neither outlive this object nor be given to xfree. Its size is the full capacity, which
    // the tests also use as the client's buffer size, and the cursor stays 0.
    template <class R>
    R reply(bool_t eof)
    {
        R r{};
        r.hdr = {11, 0};
        r.used = (uint32_t)used;
        r.eof = eof;
        r.size = (uint32_t)buf.size();
        r.buffer = buf.data();
        return r;
    }
};

// Decodes a packed stream into a fresh record whose buffer the decoder
// allocates at size bytes.
template <class R>
bool decode_stream(bool_t (*fn)(XDR *, R *), const bytes &wire, R *back, uint32_t size, bool inline_ok = true)
{
    // Clearing makes the buffer pointer null, which tells the decoder to allocate, and size then
    // says how much it may use. The order matters, as the memset would wipe a size set before it.
    // The caller frees the record, also after a failed decode.
    memset(static_cast<void *>(back), 0, sizeof *back);
    back->size = size;
    return decode(fn, wire, back, inline_ok, true);
}

// The packed reply encodes to the golden bytes on both paths; decoding them
// at the same size rebuilds the same packed bytes, cursor and eof.
template <class R>
void expect_stream_golden(const char *what, bool_t (*fn)(XDR *, R *), R *rec, const bytes &golden,
                          uint32_t last_cursor, bool same_buffer = true)
{
    // last_cursor is the cookie or cursor word of the final entry, from which a client goes on
    // with its next request. same_buffer is false for streams whose packed bytes change on the
    // way, as with a cleared plus attribute part.
    SCOPED_TRACE(what);
    EXPECT_EQ(golden, encode(fn, rec));
    EXPECT_EQ(golden, encode(fn, rec, false));
    // Both decoding paths are run on the same bytes, each into a fresh record that is freed at the
    // end of its turn.
    for (bool inline_ok : {true, false}) {
        R back;
        ASSERT_TRUE(decode_stream(fn, golden, &back, rec->size, inline_ok));
        EXPECT_EQ(rec->used, back.used);
        EXPECT_EQ(rec->eof, back.eof);
        EXPECT_EQ(last_cursor, back.cursor);
        ASSERT_NE(nullptr, back.buffer);
        if (same_buffer) {
            EXPECT_EQ(0, memcmp(rec->buffer, back.buffer, rec->used));
        }
        // Encoding the decoded record once more catches damage to the buffer even where
        // same_buffer is false and the direct comparison is skipped.
        EXPECT_EQ(golden, encode(fn, &back));
        xfree(fn, &back);
        EXPECT_EQ(nullptr, back.buffer);
    }
}

} // namespace

TEST(ViewXdr, PackedEntryLengthsAndLayout)
{
    // A 5-byte name takes 20 bytes in the plain form, 64 in the extended
    // one and 68 in the inventory; a plus attribute part without text 416.
    const view_plus_attr_t no_attr{};
    // Entries of three kinds go into one buffer merely to add up their lengths: 20, then 20 + 64 =
    // 84, then 84 + 68 = 152. No reply would mix them like this.
    Packed p(4096);
    p.readdir(1, 2, "abcde");
    EXPECT_EQ(20u, p.used);
    p.ext(view_readdir_ext_ent_t{}, "abcde");
    EXPECT_EQ(84u, p.used);
    p.inventory(view_inventory_ent_t{}, "abcde");
    EXPECT_EQ(152u, p.used);
    // Calls the packer directly, so used stays at 152 and the later calls write over the same
    // place. Only the returned lengths matter there.
    EXPECT_EQ(416u, view_plus_attr_pack(p.at(), p.room(), &no_attr, "", 0));
    // Host-order words at their offsets, then the name and its NUL.
    uint32_t cookie;
    uint16_t reclen, namelen;
    // Offsets of the plain form: cookie at 4, record length at 8 and name length at 10, the last
    // two being half-words, then the name at 12. With its NUL the name ends at 12 + 5 + 1 = 18,
    // rounded up to 20.
    memcpy(&cookie, p.buf.data() + 4, 4);
    memcpy(&reclen, p.buf.data() + 8, 2);
    memcpy(&namelen, p.buf.data() + 10, 2);
    EXPECT_EQ(2u, cookie);
    EXPECT_EQ(20u, reclen);
    EXPECT_EQ(5u, namelen);
    // Six bytes are compared for a five-letter name, which includes the NUL.
    EXPECT_EQ(0, memcmp(p.buf.data() + 12, "abcde", 6));

    // An entry that does not fit, an empty name or one over 255 bytes is not
    // packed, and nothing is written.
    const view_readdir_ent_t e{1, 2};
    // One byte less than the 20 needed. The fill of x shows afterwards that a refused entry has
    // left nothing behind, not even its first words.
    std::vector<char> small(19, 'x');
    EXPECT_EQ(0u, view_readdir_pack(small.data(), small.size(), &e, "abcde", 5));
    EXPECT_EQ(std::vector<char>(19, 'x'), small);
    const std::string long_name(256, 'n');
    // An empty name could not be sent: a name length of 0 is what ends the list on the wire.
    EXPECT_EQ(0u, view_readdir_pack(p.at(), p.room(), &e, "", 0));
    EXPECT_EQ(0u, view_readdir_pack(p.at(), p.room(), &e, long_name.data(), 256));
    // The longest name takes 12 + 255 + 1 = 268 bytes, already a multiple of four, so there is no
    // rounding.
    EXPECT_EQ(268u, view_readdir_pack(p.at(), p.room(), &e, long_name.data(), 255));
    const std::string long_text(1025, 't');
    EXPECT_EQ(0u, view_plus_attr_pack(p.at(), p.room(), &no_attr, long_text.data(), 1025));
    // A text of 1024 bytes adds exactly 1024 to the 416 of an empty one; 1025 is refused in the
    // line before.
    EXPECT_EQ(1440u, view_plus_attr_pack(p.at(), p.room(), &no_attr, long_text.data(), 1024));
}

// A streamed reply keeps its entries packed in a buffer and sends them one by one as XDR items,
// without a count in front. The end is marked by a 0 where the next name length would be, followed
// by the eof flag.
TEST(ViewXdr, StreamedRepliesGoldenBytes)
{
    const bytes OK = w({11, 0});
    const tbs_oid_t A = oid_of(sample_uuid()), B = oid_of(other_uuid());
    const bytes NUL_OID = w({0, 0, 0, 0});

    // readdir: name length, name, entry number, cookie, 0; then 0 and eof.
    Packed rd(64);
    rd.readdir(77, 1, ".");
    rd.readdir(0x80000005, 0x40000003, "file.c");
    auto r = rd.reply<view_readdir_reply_t>(TRUE);
    // The last five words are entry number, cookie and the constant 0 of the second entry, then
    // the end mark 0 and eof 1. The cursor after decoding is that entry's cookie.
    expect_stream_golden("readdir", xdr_view_readdir_reply_t, &r,
                         cat({OK, str("."), w({77, 1, 0}), str("file.c"), w({0x80000005, 0x40000003, 0, 0, 1})}),
                         0x40000003);

    // readdir_ext: those, then name state, rule, element oid and meta-type,
    // object oid and meta-type.
    Packed ex(256);
    ex.ext({12, 3, 0x2, (uint32_t)-3, A, 4, B, 8}, "x.c");
    // Oids and meta-types are left zero, as for a name without an object; they are sent as zeros
    // and not left out, so the entries keep one layout.
    ex.ext({13, 4, 0x8, 0, {}, 0, {}, 0}, "whited");
    // With eof FALSE the stream ends in three zeros: the second entry's object meta-type, the end
    // mark and the flag.
    auto x = ex.reply<view_readdir_ext_reply_t>(FALSE);
    expect_stream_golden("readdir_ext", xdr_view_readdir_ext_reply_t, &x,
                         cat({OK, str("x.c"), w({12, 3, 0, 0x2, 0xfffffffd}), UUID_BYTES, w({4}), OTHER_BYTES,
                              w({8}), str("whited"), w({13, 4, 0, 0x8, 0}), NUL_OID, w({0}), NUL_OID, w({0, 0, 0})}),
                         4);

    // readdir_plus: the readdir_ext items, text length, object and element
    // attributes, load-scope oid, last-visited session, the text; an entry
    // without object data carries a zero attribute part.
    view_plus_attr_t pa{};
    pa.obj = sample_vstat();
    pa.elem = sample_vstat();
    pa.load_scope_oid = A;
    pa.last_visited = 6;
    Packed pl(2048);
    pl.plus({20, 5, 0, 2, A, 6, B, 7}, "ln", pa, "../t");
    pl.plus({21, 6, 0x8, 0, {}, 0, {}, 0}, "gone", view_plus_attr_t{}, "");
    // The first entry has a two-letter name and a text of 4 bytes, the second a four-letter name
    // and no text, which is the 416-byte minimum. The length helpers must add up to what the
    // packers really wrote.
    EXPECT_EQ(view_readdir_ext_entry_len(2) + view_plus_attr_len(4) + view_readdir_ext_entry_len(4) + 416, pl.used);
    // The cleared part's security ids go as nobody's.
    const bytes ZERO_VSTAT = cat({w({0, 0, 0}), SID_NOBODY, SID_NOBODY, bytes(44 + 4 + 16 + 16 + 8 + 16 + 8, 0)});
    auto pr = pl.reply<view_readdir_plus_reply_t>(TRUE);
    // Passes false for same_buffer: the second entry's cleared ids go out as nobody's and are
    // stored as such by the decoder, so the buffers differ there while the encoded bytes are the
    // same.
    expect_stream_golden("readdir_plus", xdr_view_readdir_plus_reply_t, &pr,
                         cat({OK, str("ln"), w({20, 5, 0, 0, 2}), UUID_BYTES, w({6}), OTHER_BYTES, w({7}), w({4}),
                              VSTAT, VSTAT, UUID_BYTES, w({6}), bytes{'.', '.', '/', 't'}, str("gone"),
                              w({21, 6, 0, 0x8, 0}), NUL_OID, w({0}), NUL_OID, w({0}), w({0}), ZERO_VSTAT,
                              ZERO_VSTAT, NUL_OID, w({0}), w({0, 1})}),
                         6, false);
    {
        // Decoded, that part is zero but for nobody's ids.
        view_readdir_plus_reply_t back;
        ASSERT_TRUE(decode_stream(xdr_view_readdir_plus_reply_t, encode(xdr_view_readdir_plus_reply_t, &pr), &back,
                                  pr.size));
        // Offset of the second entry's attribute part: past the whole first entry, then past the
        // readdir_ext entry for the four letters of its name.
        const size_t at = pl.ends[0] + view_readdir_ext_entry_len(4);
        view_plus_attr_t a;
        const char *text = nullptr;
        // Set to 1 so that the 0 tested below must have been stored by the unpacker.
        size_t tlen = 1;
        ASSERT_EQ(416u, view_plus_attr_unpack(back.buffer + at, back.used - at, &a, &text, &tlen));
        EXPECT_EQ(0u, tlen);
        view_plus_attr_t expect{};
        // Four ids change in all, owner and group of the object and of the element. Everything
        // else in the part has to be zero, which the memcmp checks over the full struct.
        expect.obj.fstat.usid = expect.obj.fstat.gsid = CREDUTL_SID_NOBODY;
        expect.elem.fstat.usid = expect.elem.fstat.gsid = CREDUTL_SID_NOBODY;
        EXPECT_EQ(0, memcmp(&expect, &a, sizeof a));
        xfree(xdr_view_readdir_plus_reply_t, &back);
    }

    // inventory: name, cursor word, replica uuid, directory oid, name state,
    // target oid.
    Packed iv(256);
    iv.inventory({300, sample_uuid(), B, 0x800, A}, "obj.o");
    auto ir = iv.reply<view_inventory_reply_t>(TRUE);
    // The state 0x800 lies outside 0x1f03ff and still arrives, so inventory entries are sent
    // without the mask that the lookup replies apply. The cursor after decoding is the entry's own
    // cursor word, 300.
    expect_stream_golden("inventory", xdr_view_inventory_reply_t, &ir,
                         cat({OK, str("obj.o"), w({300}), UUID_BYTES, OTHER_BYTES, w({0x800}), UUID_BYTES, w({0, 1})}),
                         300);

    // No buffer: the end mark and eof alone; a failed status: the header.
    view_readdir_reply_t none{};
    none.hdr = {11, 0};
    none.eof = TRUE;
    // A used count without a buffer must be ignored; if the encoder followed it, it would read
    // from a null pointer.
    none.used = 40;
    EXPECT_EQ(cat({OK, w({0, 1})}), encode(xdr_view_readdir_reply_t, &none));
    r.hdr.status = TBS_ST_EINVAL;
    EXPECT_EQ(w({11, 1072}), encode(xdr_view_readdir_reply_t, &r));
    view_readdir_reply_t failed;
    // A size of 100 is offered, but a failed status has no list after it, so nothing is allocated
    // and there is nothing to free.
    ASSERT_TRUE(decode_stream(xdr_view_readdir_reply_t, w({11, 1070}), &failed, 100));
    EXPECT_EQ(TBS_ST_ENOTDIR, failed.hdr.status);
    EXPECT_EQ(nullptr, failed.buffer);
}

// This listing differs from the streamed ones: the entries are an array of records with names
// stored inside them, and the wire has a count in front. It therefore needs a capacity check
// instead of a byte budget.
TEST(ViewXdr, FrozenReaddirGoldenBytes)
{
    const view_hdr_req_t h = sample_hdr();
    view_frz_readdir_req_t rq{h, sample_fh(42), 9, 50};
    expect_golden("frz readdir req", xdr_view_frz_readdir_req_t, &rq, cat({HDR_BYTES, fh_bytes(42), w({9, 50})}));

    view_dirent_t ents[2]{};
    // The name length is a field of its own and is sent in addition to the count of the name's
    // string, so the 3 appears twice on the wire. The second entry has a cookie of -1, sent as
    // 0xffffffff.
    ents[0] = {0, 0, 0, 3, "abc"};
    ents[1] = {7, -1, 2, 5, "sub.d"};
    // entry number, cookie, the reserved half-word, name length, name
    const bytes E0 = cat({w({0, 0, 0, 3}), str("abc")});
    const bytes E1 = cat({w({7, 0xffffffff, 2, 5}), str("sub.d")});
    expect_golden("dirent", xdr_view_dirent_t, &ents[1], E1);

    // next cursor, count, end flag, then the entries inline.
    view_frz_readdir_reply_t rp{{11, 0}, 12, 2, 1, ents, 0};
    const bytes golden = cat({w({11, 0, 12, 2, 1}), E0, E1});
    expect_golden("frz readdir", xdr_view_frz_readdir_reply_t, &rp, golden);
    // The final 0, the capacity, is not sent; it only matters to a decoder that is given an array.
    view_frz_readdir_reply_t empty{{11, 0}, 12, 0, 1, nullptr, 0};
    expect_golden("frz readdir, none", xdr_view_frz_readdir_reply_t, &empty, w({11, 0, 12, 0, 1}));
    view_frz_readdir_reply_t failed{{11, 1070}, 12, 2, 1, ents, 0};
    EXPECT_EQ(w({11, 1070}), encode(xdr_view_frz_readdir_reply_t, &failed));

    // A caller's array bounds the count; without one the count is capped
    // before anything is allocated.
    view_dirent_t mine[2];
    view_frz_readdir_reply_t back{};
    back.entries = mine;
    // Two entries are on the wire and the caller's array is said to hold one, so the decoder must
    // refuse instead of writing past it. With a capacity of 2 the same bytes decode into mine,
    // which stays the caller's and is not freed here.
    back.capacity = 1;
    EXPECT_FALSE(decode(xdr_view_frz_readdir_reply_t, golden, &back, true, true));
    back.capacity = 2;
    ASSERT_TRUE(decode(xdr_view_frz_readdir_reply_t, golden, &back, true, true));
    EXPECT_STREQ("sub.d", mine[1].name);
    EXPECT_EQ(-1, mine[1].cookie);
    EXPECT_EQ(2, mine[1].reserved);
    view_frz_readdir_reply_t capped;
    // The message stops after the three words, without entries, so the refusal and the null
    // pointer show that the count is judged before memory is requested for it.
    EXPECT_FALSE(decode(xdr_view_frz_readdir_reply_t, w({11, 0, 12, VIEW_FRZ_READDIR_MAX + 1, 1}), &capped));
    EXPECT_EQ(nullptr, capped.entries);
    // A name longer than 255 bytes is refused, so is one without its NUL.
    view_dirent_t d;
    EXPECT_FALSE(decode(xdr_view_dirent_t, cat({w({0, 0, 0, 0, 256}), bytes(256, 'a')}), &d));
    // Fills the array to its last byte and leaves no room for a NUL. The encoder has to look for
    // the end of the name within the array and fail, not run on into whatever lies behind it.
    memset(d.name, 'a', sizeof d.name);
    bool ok = true;
    encode(xdr_view_dirent_t, &d, true, &ok);
    EXPECT_FALSE(ok);
}

namespace {

// Entries whose names have the given lengths, with cookies (and inventory
// cursor words) 1, 2, ...
std::string nth_name(uint32_t i, size_t len)
{
    // The number is padded with n or cut to the length asked for: 1 at length 5 gives 1nnnn, and
    // 437 at length 1 gives just 4. Names may thus repeat; entries are told apart by their
    // cookies.
    std::string name = std::to_string(i);
    name.resize(len, 'n');
    return name;
}

Packed readdir_of(const std::vector<size_t> &lens)
{
    // 64 KiB is far more than the few hundred short entries need, so the cut under test comes from
    // the byte limit and not from a full buffer.
    Packed p(64 * 1024);
    for (size_t i = 0; i < lens.size(); i++)
        p.readdir(100 + (uint32_t)i, (uint32_t)i + 1, nth_name((uint32_t)i + 1, lens[i]));
    return p;
}
// Like readdir_of() for the extended form. Cookies again count from 1, so the cursor after
// decoding equals the number of entries that arrived.
Packed ext_of(const std::vector<size_t> &lens)
{
    Packed p(64 * 1024);
    for (size_t i = 0; i < lens.size(); i++)
        p.ext({100 + (uint32_t)i, (uint32_t)i + 1, 0, 1, {}, 2, {}, 8}, nth_name((uint32_t)i + 1, lens[i]));
    return p;
}
// The inventory form has no cookie; its cursor word takes that part and counts from 1 in the same
// way.
Packed inventory_of(const std::vector<size_t> &lens)
{
    Packed p(64 * 1024);
    for (size_t i = 0; i < lens.size(); i++)
        p.inventory({(uint32_t)i + 1, {}, {}, 0x800, {}}, nth_name((uint32_t)i + 1, lens[i]));
    return p;
}
Packed plus_of(size_t n, const std::string &text)
{
    // 2048 bytes per entry leave ample room for a name of 8, the attributes and a text of the
    // sizes used here. The total also becomes the size of the client's buffer in expect_sent().
    Packed p(n * 2048);
    view_plus_attr_t a{};
    a.obj = a.elem = sample_vstat();
    for (size_t i = 0; i < n; i++)
        p.plus({100 + (uint32_t)i, (uint32_t)i + 1, 0, 1, {}, 2, {}, 7}, nth_name((uint32_t)i + 1, 8), a, text);
    return p;
}

std::vector<size_t> lengths(size_t ones, size_t fives, size_t extra_ones = 0)
{
    // The order is part of the arithmetic: the estimate of the last entry decides the cut, so the
    // five-letter names come after the one-letter ones, and the extra entry comes last.
    std::vector<size_t> v(ones, 1);
    v.insert(v.end(), fives, 5);
    v.insert(v.end(), extra_ones, 1);
    return v;
}

// Encodes p with the server's eof true and decodes it into a buffer as
// large as the server's: the client sees the first `sent` entries, with eof
// as given, and goes on from the last cookie.
template <class R>
void expect_sent(const char *what, bool_t (*fn)(XDR *, R *), Packed p, size_t sent, bool eof)
{
    SCOPED_TRACE(what);
    // p was passed by value, so r points into this function's own copy, which lives until the end
    // of it.
    R r = p.template reply<R>(TRUE);
    const bytes wire = encode(fn, &r);
    R back;
    ASSERT_TRUE(decode_stream(fn, wire, &back, r.size));
    // Guards the index sent - 1 in the line below.
    ASSERT_GT(sent, 0u);
    EXPECT_EQ(p.ends[sent - 1], back.used);
    EXPECT_EQ(0, memcmp(p.buf.data(), back.buffer, back.used));
    EXPECT_EQ(eof, back.eof == TRUE);
    EXPECT_EQ(eof, r.eof == TRUE); // the encoder leaves its record as it sent it
    EXPECT_EQ(sent, back.cursor);
    xfree(fn, &back);
}

} // namespace

// The server may have packed more than one reply should carry. The encoder then stops early and
// sends eof as false although the server's record said true, and the client asks again from the
// last cookie it received.
TEST(ViewXdr, StreamedRepliesCutAt8744BytesExceptPlus)
{
    // An entry goes while the bytes already sent plus its estimate stay
    // within 8744. Estimates against wire sizes: readdir (n + 15) & ~3, 4
    // below its wire size (20 for a 1-byte name, 24 for 5); readdir_ext
    // (n + 63) & ~3, 4 below (68, 72); inventory (n + 67) & ~3, 4 above (64,
    // 68). Each first set meets the limit exactly and goes whole; an entry
    // more is left for the next request, and so is the last of a set 4 bytes
    // longer.
    expect_sent("readdir, exact", xdr_view_readdir_reply_t, readdir_of(lengths(435, 2)), 437, true);
    // 435 * 20 + 24 = 8724 bytes are sent before the 437th entry, whose estimate of 20 brings it
    // to exactly 8744. After it 8748 bytes are out, so no further entry can go. The 8 header bytes
    // do not count.
    expect_sent("readdir, one more", xdr_view_readdir_reply_t, readdir_of(lengths(435, 2, 1)), 437, false);
    // 434 * 20 + 2 * 24 = 8728, and the last estimate of 20 gives 8748, 4 above the limit. That
    // entry stays behind and 436 are sent.
    expect_sent("readdir, 4 over", xdr_view_readdir_reply_t, readdir_of(lengths(434, 3)), 436, false);
    // 117 * 68 + 10 * 72 = 8676, plus the last estimate of 68, is 8744. With one short name
    // swapped for a longer one, as two lines below, it is 8748 and the last entry waits.
    expect_sent("readdir_ext, exact", xdr_view_readdir_ext_reply_t, ext_of(lengths(117, 11)), 128, true);
    expect_sent("readdir_ext, one more", xdr_view_readdir_ext_reply_t, ext_of(lengths(117, 11, 1)), 128, false);
    expect_sent("readdir_ext, 4 over", xdr_view_readdir_ext_reply_t, ext_of(lengths(116, 12)), 127, false);
    // 127 * 64 + 8 * 68 = 8672, plus an estimate of 72, is 8744. The estimate is above the wire
    // size here, so counting real bytes instead would let another entry through and change where
    // replies end.
    expect_sent("inventory, exact", xdr_view_inventory_reply_t, inventory_of(lengths(127, 9)), 136, true);
    expect_sent("inventory, one more", xdr_view_inventory_reply_t, inventory_of(lengths(127, 9, 1)), 136, false);
    expect_sent("inventory, 4 over", xdr_view_inventory_reply_t, inventory_of(lengths(126, 10)), 135, false);

    // Plus replies go whole, however long.
    Packed pl = plus_of(60, "some/link/text");
    view_readdir_plus_reply_t pr = pl.reply<view_readdir_plus_reply_t>(TRUE);
    // An entry takes 400 bytes on the wire, so 60 of them with header and end make 24016, well
    // beyond twice 8744. Without this check the next line could pass on a stream too short to be
    // cut.
    EXPECT_GT(encode(xdr_view_readdir_plus_reply_t, &pr).size(), 2u * VIEW_STREAM_CUT_BYTES);
    expect_sent("readdir_plus", xdr_view_readdir_plus_reply_t, pl, 60, true);
}

// The size a client asks for is an upper limit and not what is allocated at once. The buffer grows
// while entries arrive, and the entries already unpacked have to survive each move to a larger
// one.
TEST(ViewXdr, ADecoderMadeBufferGrowsWithTheEntriesUpToTheSizeAsked)
{
    // The decoder's buffer starts at 32 KiB: 110 plus entries (some 54 KiB)
    // go whole into a mebibyte asked for, and as far as they fit into a size
    // that ends inside the one after the 100th.
    Packed pl = plus_of(110, "some/link/text");
    // If the packed entries fitted into the first 32 KiB, the buffer would never grow and the test
    // would show nothing.
    ASSERT_GT(pl.used, 32u * 1024);
    view_readdir_plus_reply_t pr = pl.reply<view_readdir_plus_reply_t>(TRUE);
    const bytes wire = encode(xdr_view_readdir_plus_reply_t, &pr);
    struct Case {
        uint32_t size;
        size_t sent;
        bool eof;
    } cases[] = {{VIEW_REPLY_BUF_MAX, 110, true}, {(uint32_t)pl.ends[100] - 1, 100, false}};
    // In the second case the size is one byte short of the end of the 101st entry. The decoder
    // keeps the 100 before it, reports eof as false and leaves the cursor at 100.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        view_readdir_plus_reply_t back;
        ASSERT_TRUE(decode_stream(xdr_view_readdir_plus_reply_t, wire, &back, c.size));
        EXPECT_EQ(pl.ends[c.sent - 1], back.used);
        // Compares from the first byte, so entries written before the buffer grew are checked
        // along with those after.
        EXPECT_EQ(0, memcmp(pl.buf.data(), back.buffer, back.used));
        EXPECT_EQ(c.eof, back.eof == TRUE);
        EXPECT_EQ(c.sent, back.cursor);
        xfree(xdr_view_readdir_plus_reply_t, &back);
    }
}

// A buffer too small for the stream is not an error: the decode succeeds with the entries that
// fit, and eof is false even though the wire says true, since the client has not seen the rest.
TEST(ViewXdr, SmallClientBufferStopsAtTheLastEntryThatFits)
{
    // Caller-supplied buffers of exact sizes, so the sanitizers see any
    // write past them.
    struct Case {
        const char *what;
        size_t entries; // that fit
        size_t extra;   // bytes beyond them, short of the next entry
    } cases[] = {{"none fits", 0, 19}, {"one fits", 1, 0}, {"two fit", 2, 19}};
    Packed p = readdir_of({5, 5, 5}); // 20 bytes each
    view_readdir_reply_t r = p.reply<view_readdir_reply_t>(TRUE);
    const bytes wire = encode(xdr_view_readdir_reply_t, &r);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Gives 0 + 19 = 19, 20 + 0 = 20 and 40 + 19 = 59 bytes. The 19 are one short of another
        // entry, and the exact 20 shows that an entry may fill the buffer to its end.
        const size_t size = (c.entries == 0 ? 0 : p.ends[c.entries - 1]) + c.extra;
        std::vector<char> mine(size);
        view_readdir_reply_t back{};
        back.size = (uint32_t)size;
        // With the buffer set, the decoder writes into the caller's memory and allocates none, so
        // there is no xfree in this test.
        back.buffer = mine.data();
        back.cursor = 0x1234; // the request's cookie, kept when nothing fits
        ASSERT_TRUE(decode(xdr_view_readdir_reply_t, wire, &back, true, true));
        EXPECT_FALSE(back.eof);
        EXPECT_EQ(c.entries == 0 ? 0 : p.ends[c.entries - 1], back.used);
        // When nothing fits, the request's cookie has to stay: a cursor of 0 would send the client
        // back to the start of the directory.
        EXPECT_EQ(c.entries == 0 ? 0x1234u : c.entries, back.cursor);
    }

    // A plus entry whose attribute minimum fits but whose text does not: the
    // decode stops inside it, after the entries before.
    Packed pl = plus_of(2, std::string(100, 't'));
    view_readdir_plus_reply_t pr = pl.reply<view_readdir_plus_reply_t>(TRUE);
    const bytes pwire = encode(xdr_view_readdir_plus_reply_t, &pr);
    // Room for the first entry, the second one's readdir_ext part and an attribute part without
    // text. The 100 bytes of text are what no longer fits, and they come last on the wire.
    const size_t size = pl.ends[0] + view_readdir_ext_entry_len(8) + VIEW_PLUS_ATTR_MIN;
    std::vector<char> mine(size);
    view_readdir_plus_reply_t back{};
    back.size = (uint32_t)size;
    back.buffer = mine.data();
    ASSERT_TRUE(decode(xdr_view_readdir_plus_reply_t, pwire, &back, false, true));
    EXPECT_FALSE(back.eof);
    // used falls back to the end of the first entry although part of the second was already
    // unpacked. An entry counts only once its text is in place.
    EXPECT_EQ(pl.ends[0], back.used);
    EXPECT_EQ(1u, back.cursor);
}

// Malformed input has to fail in either direction: wire bytes from a peer when decoding, and
// packed bytes with wrong lengths when encoding. The latter matters because the encoder finds each
// next entry by the record length stored in the one before.
TEST(ViewXdr, StreamedRepliesRefuseMalformedEntries)
{
    // Decoding: names over 255 bytes, texts over 1024, a stream cut short,
    // a buffer to allocate above the cap.
    const bytes OK = w({11, 0});
    struct Dec {
        const char *what;
        bytes wire;
        // Size of the buffer the decoder may allocate. Just the last case is wrong in this
        // respect: its wire is a valid empty list, and one byte above VIEW_REPLY_BUF_MAX is the
        // reason to refuse.
        uint32_t size;
    } decs[] = {
        {"long name", cat({OK, w({256}), bytes(256, 'a'), w({1, 1, 0, 0, 1})}), 4096},
        {"no eof", cat({OK, str("a"), w({1, 1, 0, 0})}), 4096},
        {"cut in an entry", cat({OK, str("a"), w({1})}), 4096},
        {"buffer over the cap", cat({OK, w({0, 1})}), VIEW_REPLY_BUF_MAX + 1},
    };
    for (const Dec &d : decs) {
        SCOPED_TRACE(d.what);
        view_readdir_reply_t back;
        EXPECT_FALSE(decode_stream(xdr_view_readdir_reply_t, d.wire, &back, d.size));
        // The failed decoder may have allocated its buffer before it met the bad item, so the
        // record is freed in each case.
        xfree(xdr_view_readdir_reply_t, &back);
    }
    {
        // A plus text of 1025 bytes.
        Packed pl = plus_of(1, "x");
        view_readdir_plus_reply_t pr = pl.reply<view_readdir_plus_reply_t>(TRUE);
        bytes wire = encode(xdr_view_readdir_plus_reply_t, &pr);
        // the text length word follows header, name (8 bytes), 7 words and two oids
        const size_t at = 8 + 4 + 8 + 7 * 4 + 2 * 16;
        // The offset comes to 8 + 4 + 8 + 28 + 32 = 80. Checking that the word there is 1, the
        // length of the text x, keeps the patch below from landing on another field after a change
        // of layout.
        ASSERT_EQ(w({1}), bytes(wire.begin() + (ptrdiff_t)at, wire.begin() + (ptrdiff_t)at + 4));
        const bytes big = w({1025});
        std::copy(big.begin(), big.end(), wire.begin() + (ptrdiff_t)at);
        view_readdir_plus_reply_t back;
        EXPECT_FALSE(decode_stream(xdr_view_readdir_plus_reply_t, wire, &back, 8192));
        xfree(xdr_view_readdir_plus_reply_t, &back);
    }

    // Encoding: a readdir record length of 0 or too short for its name, a
    // name without its NUL, a used count past the last entry.
    struct Enc {
        const char *what;
        // Damages a freshly packed stream with one entry named by six letters. Its record is 20
        // bytes: 12 before the name, six letters, the NUL and one byte of rounding.
        std::function<void(Packed &)> spoil;
    } encs[] = {
        {"record length 0", [](Packed &p) { memset(p.buf.data() + 8, 0, 2); }},
        {"record length short",
         [](Packed &p) {
             const uint16_t sixteen = 16; // "abcdef" needs 20
             memcpy(p.buf.data() + 8, &sixteen, 2);
         }},
        {"no NUL", [](Packed &p) { p.buf[12 + 6] = 'x'; }},
        {"used past the entries", [](Packed &p) { p.used += 4; }},
    };
    for (const Enc &e : encs) {
        SCOPED_TRACE(e.what);
        Packed p = readdir_of({6});
        // Has to come before reply(), which copies used into the record; a later change to p.used
        // would not reach the encoder.
        e.spoil(p);
        view_readdir_reply_t r = p.reply<view_readdir_reply_t>(TRUE);
        bool ok = true;
        encode(xdr_view_readdir_reply_t, &r, true, &ok);
        EXPECT_FALSE(ok);
    }
}

// The reply holds its ACL as one piece of a possibly longer list: a position word and an entry
// count stand before the entries, and a cursor follows them.
TEST(ViewXdr, EaclRolemapReplyCarriesTheAclAsAFragment)
{
    tbs_sid_ace_t aces[] = {{credutl_uid_to_sid(5), 6}, {credutl_gid_to_sid(6), 1}};
    view_eacl_rolemap_reply_t r{};
    r.hdr = {11, 0};
    // Allocates the ACL, which this test owns and releases itself below. The copies made by the
    // decoder inside expect_golden() are separate and go with the record's free.
    ASSERT_EQ(0, tbs_sid_acl_create(aces, 2, &r.acl.acl));
    r.cursor = {{13, 14}, 1};
    r.acl_time = {15, 16};
    r.policy_oid = oid_of(sample_uuid());
    // position word; entry count; each entry's SID and permission bits;
    // then cursor stamp and position, the cache's stamp and the policy oid
    const bytes golden = cat({w({11, 0, 0, 2}), SID_UID5, w({6}), SID_GID6, w({1}), w({13, 14, 1, 15, 16}), UUID_BYTES});
    expect_golden("eacl rolemap", xdr_view_eacl_rolemap_reply_t, &r, golden);
    tbs_sid_acl_free(&r.acl.acl);

    // A reply without an ACL sends an empty one; a failure only its header.
    view_eacl_rolemap_reply_t empty{};
    empty.hdr = {11, 0};
    // Status 0 with no ACL still has the full shape: position 0 and count 0, five zero words for
    // the cursor and the cache's stamp, and 16 zero bytes of oid. A reader needs no special case
    // for it.
    expect_golden("eacl rolemap, no ACL", xdr_view_eacl_rolemap_reply_t, &empty,
                  cat({w({11, 0, 0, 0}), w({0, 0, 0, 0, 0}), bytes(16, 0)}));
    view_eacl_rolemap_reply_t failed{};
    failed.hdr = {11, 1087};
    expect_golden("eacl rolemap, out of date", xdr_view_eacl_rolemap_reply_t, &failed, w({11, 1087}));

    // Cut anywhere inside the ACL or after it: refused, and what was
    // decoded is released by the record's free.
    for (size_t cut = 12; cut < golden.size(); cut += 4) {
        // The full reply is 84 bytes and the cuts run from 12 to 80 in steps of a word. Early ones
        // end before or inside the entries, later ones after the ACL is already allocated, so the
        // free below has something to release in some rounds and nothing in others.
        view_eacl_rolemap_reply_t back{};
        EXPECT_FALSE(decode(xdr_view_eacl_rolemap_reply_t, bytes(golden.begin(), golden.begin() + cut), &back))
            << cut;
        xfree(xdr_view_eacl_rolemap_reply_t, &back);
    }
}
