// Golden bytes and round trips of the view protocol's records.
#include "lib/view/view_xdr.h"

#include "tests/support/xdr_bytes.h"

#include <gtest/gtest.h>
#include <string.h>

#include <type_traits>

#include <string>
#include <vector>

namespace {

using vlmtest::bytes;
using vlmtest::cat;
using vlmtest::decode;
using vlmtest::encode;
using vlmtest::w;
using vlmtest::xfree;

tbs_uuid_t sample_uuid()
{
    tbs_uuid_t u;
    EXPECT_EQ(0, tbs_str_to_uuid("01234567.89abcdef.0123.45:67:89:ab:cd:ef", &u));
    return u;
}

// The uuid's 16 bytes on the wire.
const bytes UUID_BYTES = w({0x01234567, 0x89abcdef, 0x01234567, 0x89abcdef});

view_hdr_req_t sample_hdr()
{
    view_hdr_req_t h{};
    h.time = 0x11223344;
    h.xid = 0x55667788;
    h.view_uuid = sample_uuid();
    h.bhandle.build_session = 7;
    h.bhandle.reserved = 9;
    return h;
}

const bytes HDR_BYTES = cat({w({0x11223344, 0x55667788}), UUID_BYTES, w({7, 9})});

} // namespace

TEST(ViewXdr, RequestHeaderGoldenBytesOnBothPaths)
{
    view_hdr_req_t h = sample_hdr();
    EXPECT_EQ(HDR_BYTES, encode(xdr_view_hdr_req_t, &h));
    EXPECT_EQ(HDR_BYTES, encode(xdr_view_hdr_req_t, &h, false));
    view_hdr_req_t back;
    ASSERT_TRUE(decode(xdr_view_hdr_req_t, HDR_BYTES, &back, false));
    EXPECT_EQ(0, memcmp(&h, &back, sizeof h));
    ASSERT_TRUE(decode(xdr_view_hdr_req_t, HDR_BYTES, &back));
    EXPECT_EQ(0, memcmp(&h, &back, sizeof h));
}

TEST(ViewXdr, ReplyHeaderAndNegativeStatus)
{
    view_hdr_reply_t h{0xdeadbeef, -5};
    bytes golden = w({0xdeadbeef, 0xfffffffb});
    EXPECT_EQ(golden, encode(xdr_view_hdr_reply_t, &h));
    EXPECT_EQ(golden, encode(xdr_view_hdr_reply_t, &h, false));
    view_hdr_reply_t back;
    ASSERT_TRUE(decode(xdr_view_hdr_reply_t, golden, &back));
    EXPECT_EQ(-5, back.status);
}

TEST(ViewXdr, FileHandleAndTruncatedInput)
{
    view_fhandle_t fh{};
    fh.vob_uuid = sample_uuid();
    fh.obj_dbid = 0x80000001;
    fh.elem_dbid = 2;
    fh.gen = 0xffffffff;
    fh.flags = 3;
    bytes golden = cat({UUID_BYTES, w({0x80000001, 2, 0xffffffff, 3, 0})});
    EXPECT_EQ(golden, encode(xdr_view_fhandle_t, &fh));
    EXPECT_EQ(golden, encode(xdr_view_fhandle_t, &fh, false));
    view_fhandle_t back;
    bytes cut(golden.begin(), golden.end() - 4);
    EXPECT_FALSE(decode(xdr_view_fhandle_t, cut, &back));
}

TEST(ViewXdr, SetAttrSendsDontCareUnlessMaskedAndSplitsSize)
{
    view_set_attr_t sa{};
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
    bytes golden = cat({w({0x82, 1, 0644}), dontcare, dontcare, w({2, 1, 10, 20, 30, 40})});
    EXPECT_EQ(golden, encode(xdr_view_set_attr_t, &sa));

    sa.mask |= VIEW_SATTR_USID;
    bytes with_owner = encode(xdr_view_set_attr_t, &sa);
    view_set_attr_t back;
    ASSERT_TRUE(decode(xdr_view_set_attr_t, with_owner, &back));
    EXPECT_TRUE(credutl_sid_eq(&back.usid, &sa.usid));
    EXPECT_TRUE(credutl_sid_eq(&back.gsid, &CREDUTL_SID_DONTCARE));
    EXPECT_EQ(sa.size, back.size);
}

TEST(ViewXdr, SecurityIdLengthMustAgree)
{
    // A counted opaque whose first byte disagrees with the count is refused.
    bytes bad = cat({w({3}), bytes{7, 2, 0, 0}});
    credutl_sid_t sid;
    EXPECT_FALSE(decode(xdr_credutl_sid_t, bad, &sid));
    bytes too_long = cat({w({35}), bytes(36, 0)});
    EXPECT_FALSE(decode(xdr_credutl_sid_t, too_long, &sid));
}

TEST(ViewXdr, GetattrReplyCarriesDenialAloneOn1063AndNothingOn1087)
{
    view_getattr_reply_t r{};
    r.hdr = {1, 1063};
    r.denial = 0xffffffff;
    EXPECT_EQ(w({1, 1063, 0x1f03ff}), encode(xdr_view_getattr_reply_t, &r));
    r.hdr.status = 1087;
    EXPECT_EQ(w({1, 1087}), encode(xdr_view_getattr_reply_t, &r));
    view_getattr_reply_t back;
    ASSERT_TRUE(decode(xdr_view_getattr_reply_t, w({1, 1063, 0x100000}), &back));
    EXPECT_EQ(0x100000u, back.denial);
}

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

TEST(ViewXdr, FullGetattrReplyRoundTrip)
{
    view_getattr_reply_t r{};
    r.hdr = {9, 0};
    r.vstat.fstat.type = 2;
    r.vstat.fstat.mode = 0755;
    r.vstat.fstat.nlink = 3;
    r.vstat.fstat.usid = credutl_uid_to_sid(5);
    r.vstat.fstat.gsid = credutl_gid_to_sid(6);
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
    EXPECT_EQ(0, memcmp(&r, &back, sizeof r));
    // The v8 form is the same minus the rolemap oid, ACL time and denial word.
    view_getattr_v8_reply_t r8{};
    r8.hdr = r.hdr;
    memcpy(&r8.vstat, &r.vstat, sizeof r8.vstat);
    r8.file = r.file;
    r8.lvut = r.lvut;
    r8.cacheable = 1;
    EXPECT_EQ(b.size() - 16 - 8 - 4, encode(xdr_view_getattr_v8_reply_t, &r8).size());
}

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
    b[b.size() - 5] = 0x77; // a client may send anything there
    view_readdir_req_t back;
    ASSERT_TRUE(decode(xdr_view_readdir_req_t, b, &back));
    EXPECT_EQ(4096u, back.size);
}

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
    bool enc_ok = true;
    encode(xdr_view_dir_req_t, &r, true, &enc_ok);
    EXPECT_FALSE(enc_ok);
}

TEST(ViewXdr, ReadlinkReplyFreeReleasesTextOnlyOnSuccess)
{
    view_readlink_reply_t r{};
    r.hdr = {2, 0};
    char text[] = "/a/b";
    r.text = text;
    r.length = 4;
    bytes b = encode(xdr_view_readlink_reply_t, &r);
    EXPECT_EQ(cat({w({2, 0, 4, 4}), bytes{'/', 'a', '/', 'b'}}), b);
    view_readlink_reply_t back;
    ASSERT_TRUE(decode(xdr_view_readlink_reply_t, b, &back));
    EXPECT_STREQ("/a/b", back.text);
    xfree(xdr_view_readlink_reply_t, &back); // ASan reports a leak otherwise
    EXPECT_EQ(nullptr, back.text);

    view_readlink_reply_t failed{};
    failed.hdr = {2, 1052};
    failed.text = text; // not sent, so not freed
    EXPECT_EQ(w({2, 1052}), encode(xdr_view_readlink_reply_t, &failed));
    xfree(xdr_view_readlink_reply_t, &failed);
    EXPECT_EQ(text, failed.text);
}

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
    ASSERT_TRUE(decode(xdr_view_bld_session_free_req_t, HDR_BYTES, &f));
    EXPECT_EQ(7u, f.id);
    ASSERT_TRUE(decode(xdr_view_bld_session_free_req_t, cat({HDR_BYTES, w({42})}), &f));
    EXPECT_EQ(42u, f.id);

    view_get_text_mode_reply_t tm{{5, 0}, 2};
    EXPECT_EQ(w({5, 0, 2}), encode(xdr_view_get_text_mode_reply_t, &tm));
    view_bld_get_ref_time_reply_t rt{{6, 0}, {1000, 5}};
    EXPECT_EQ(w({6, 0, 1000, 5}), encode(xdr_view_bld_get_ref_time_reply_t, &rt));
    view_bld_session_reply_t bs{{6, 1063}, 99};
    EXPECT_EQ(w({6, 1063}), encode(xdr_view_bld_session_reply_t, &bs));
}

TEST(ViewXdr, StatisticsArrayBoundedOnDecode)
{
    uint32_t words[] = {1, 2, 3, 4};
    view_statistics_reply_t s{{8, 0}, 4, words};
    EXPECT_EQ(w({8, 0, 4, 1, 2, 3, 4}), encode(xdr_view_statistics_reply_t, &s));
    // A request claiming 0xFFFFFFFF words is refused before any allocation.
    view_set_values_req_t v;
    EXPECT_FALSE(decode(xdr_view_set_values_req_t, cat({HDR_BYTES, w({0xffffffff})}), &v));
    xfree(xdr_view_set_values_req_t, &v);
    ASSERT_TRUE(decode(xdr_view_set_values_req_t, cat({HDR_BYTES, w({2, 5, 6})}), &v));
    EXPECT_EQ(2u, v.num_entries);
    EXPECT_EQ(6u, v.entries[1]);
    xfree(xdr_view_set_values_req_t, &v);
}

TEST(ViewXdr, EveryNamespaceRequestRoundTrips)
{
    // Encode, decode and encode again: the same bytes, on both paths.
    auto check = [](auto fn, auto *rec) {
        bytes a = encode(fn, rec);
        EXPECT_EQ(a, encode(fn, rec, false));
        std::remove_pointer_t<decltype(rec)> back;
        ASSERT_TRUE(decode(fn, a, &back, false));
        EXPECT_EQ(a, encode(fn, &back));
        xfree(fn, &back);
    };
    char name[] = "file.c", path[] = "/vobs/x", host[] = "hostA";
    view_hdr_req_t h = sample_hdr();
    view_getattr_req_t ga{h, {}};
    check(xdr_view_getattr_req_t, &ga);
    view_lookup_req_t lu{h, {}, name, 2, path};
    check(xdr_view_lookup_req_t, &lu);
    view_replica_root_req_t rr{h, sample_uuid(), sample_uuid(), host, path, 1, path};
    check(xdr_view_replica_root_req_t, &rr);
    view_setattr_req_t sa{h, {}, {}};
    sa.sattr.usid = CREDUTL_SID_NOBODY;
    sa.sattr.gsid = CREDUTL_SID_NOBODY;
    check(xdr_view_setattr_req_t, &sa);
    view_readlink_req_t rl{h, {}, 5000};
    check(xdr_view_readlink_req_t, &rl);
    view_create_req_t cr{h, {}, name, {}, 1024, {1, 2}};
    check(xdr_view_create_req_t, &cr);
    view_mkdir_req_t mk{h, {}, name, {}, {1, 2}};
    check(xdr_view_mkdir_req_t, &mk);
    view_symlink_req_t sl{h, {}, name, path, {}, {1, 2}};
    check(xdr_view_symlink_req_t, &sl);
    view_link_req_t ln{h, {}, {}, name, {3, 4}};
    check(xdr_view_link_req_t, &ln);
    view_rename_req_t rn{h, {}, name, {}, name, {5, 6}};
    check(xdr_view_rename_req_t, &rn);
    view_readdir_ext_req_t rx{h, {}, 1, name, 2, 3};
    check(xdr_view_readdir_ext_req_t, &rx);
    view_invalidate_req_t iv{h, 4, sample_uuid(), {}, name};
    check(xdr_view_invalidate_req_t, &iv);
    view_change_mtype_req_t cm{h, {}, 3};
    check(xdr_view_change_mtype_req_t, &cm);
    view_change_oid_req_t co{h, {}, 1};
    check(xdr_view_change_oid_req_t, &co);
    view_gpath_req_t gp{h, {}, 1, 100, 200};
    check(xdr_view_gpath_req_t, &gp);
    view_getprop_req_t pr{h, 6};
    check(xdr_view_getprop_req_t, &pr);
    view_eacl_rolemap_req_t ea{h, sample_uuid(), {}, {{1, 2}, 3}};
    check(xdr_view_eacl_rolemap_req_t, &ea);
}

TEST(ViewXdr, EveryNamespaceReplyRoundTrips)
{
    auto check = [](auto fn, auto *rec) {
        bytes a = encode(fn, rec);
        EXPECT_EQ(a, encode(fn, rec, false));
        std::remove_pointer_t<decltype(rec)> back;
        ASSERT_TRUE(decode(fn, a, &back));
        EXPECT_EQ(a, encode(fn, &back));
        xfree(fn, &back);
    };
    char p1[] = "/p/one", p2[] = "/p/two@@/main/1";
    view_hdr_reply_t ok{11, 0};
    view_vstat_t vs{};
    vs.fstat.usid = CREDUTL_SID_NOBODY;
    vs.fstat.gsid = CREDUTL_SID_NOBODY;
    vs.mtype = 3;
    view_vstat_v8_t v8{};
    memcpy(&v8, &vs, sizeof v8);
    view_dir_reply_t d{ok, vs};
    check(xdr_view_dir_reply_t, &d);
    view_dir_v8_reply_t d8{ok, v8};
    check(xdr_view_dir_v8_reply_t, &d8);
    view_dir_mod_reply_t dm{ok, {vs, 1}};
    check(xdr_view_dir_mod_reply_t, &dm);
    view_dir_mod_v8_reply_t dm8{ok, {v8, 0}};
    check(xdr_view_dir_mod_v8_reply_t, &dm8);
    view_root_reply_t ro{ok, vs, {}, 0};
    check(xdr_view_root_reply_t, &ro);
    view_root_v8_reply_t ro8{ok, v8, {}, 0};
    check(xdr_view_root_v8_reply_t, &ro8);
    view_lookup_reply_t lu{ok, 0x100000, {}, vs, 3, 1, {1, 1}};
    check(xdr_view_lookup_reply_t, &lu);
    view_lookup_v8_reply_t lu8{ok, 0, {}, v8, 3, 1, {1, 1}};
    check(xdr_view_lookup_v8_reply_t, &lu8);
    view_cltxt_reply_t ct{ok, 6, p1, 1};
    check(xdr_view_cltxt_reply_t, &ct);
    view_create_reply_t cr{ok, {}, vs, {vs, 1}, 6, p1};
    check(xdr_view_create_reply_t, &cr);
    view_create_v8_reply_t cr8{ok, {}, v8, v8, 1, 6, p1};
    check(xdr_view_create_v8_reply_t, &cr8);
    view_symlink_reply_t sy{ok, {}, vs, vs, 0};
    check(xdr_view_symlink_reply_t, &sy);
    view_symlink_v8_reply_t sy8{ok, {}, v8, v8, 0};
    check(xdr_view_symlink_v8_reply_t, &sy8);
    view_gpath_reply_t gp{ok, 6, p1, 15, p2};
    check(xdr_view_gpath_reply_t, &gp);
    view_getprop_reply_t pr{{11, 1063}, 5}; // value sent whatever the status
    EXPECT_EQ(w({11, 1063, 5}), encode(xdr_view_getprop_reply_t, &pr));
    view_null_reply_t nr{ok};
    EXPECT_EQ(w({11, 0}), encode(xdr_view_null_reply_t, &nr));
}
