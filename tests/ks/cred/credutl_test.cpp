// Security ids, credential records and their forms, domain-qualified
// look-ups and name-based credentials.
//
// Tests named ChildOnly* run only inside a child process that a parent test
// starts with a changed identity or private namespaces (they need root).
#include <errno.h>
#include <grp.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/ks/cred/credutl.h"
#include "lib/ks/cred/sysutl.h"
#include "lib/ks/mem/stg.h"
#include "tests/ks/cred/cred_child.h"
#include "tests/support/testutil.h"

namespace {

// Gives the whole record as bytes, including those past the length, so comparing two results is
// stricter than credutl_sid_eq, which looks only at the used bytes.
std::string bytes_of(const credutl_sid_t &s) { return std::string(reinterpret_cast<const char *>(&s), sizeof s); }

// Lays the given bytes over a zeroed record in memory order: length, type, then data. The length
// counts itself and the type, so {7, 2, 0, 0, 0, 5, 1} has five data bytes. The list must not be
// longer than the record, because the copy loop has no bound of its own.
credutl_sid_t sid_of(std::initializer_list<int> bytes)
{
    credutl_sid_t s;
    memset(&s, 0, sizeof s);
    auto *p = reinterpret_cast<uint8_t *>(&s);
    int i = 0;
    for (int b : bytes) p[i++] = (uint8_t)b;
    return s;
}

// Returns a std::string so that the text outlives the stack buffer it was written into.
std::string str(const credutl_sid_t &s)
{
    char buf[CREDUTL_SID_STR_LEN];
    return credutl_sid_to_str(&s, buf);
}

// Unlike str, this shows the type number and data even for SIDs that have a name, such as "SID:0."
// for NOBODY, which makes it the better text for failure messages.
std::string raw(const credutl_sid_t &s)
{
    char buf[CREDUTL_SID_STR_LEN];
    return credutl_sid_to_str_raw(&s, buf);
}

// Uses the unix conversion, in which -2 and -1 are ordinary ids. The record is not cleared first,
// so a byte comparison with a sid_of record also checks that the conversion sets the bytes past
// the length.
credutl_sid_t uid_sid(int uid)
{
    credutl_sid_t s;
    credutl_unix_uid_to_sid(uid, &s);
    return s;
}

credutl_sid_t gid_sid(int gid)
{
    credutl_sid_t s;
    credutl_unix_gid_to_sid(gid, &s);
    return s;
}

using credtest::is_child;

} // namespace

// --- Security ids ----------------------------------------------------------------

TEST(CredutlSid, IdsToSidsAndBack)
{
    // credutl_uid_to_sid and credutl_gid_to_sid turn -2 into NOBODY and -1 into DONTCARE. Other
    // ids become length 7, type 2, the id with its high byte first, and a last byte of 1 for a uid
    // or 2 for a gid; 0x01020304 has four different bytes so that a wrong byte order would show.
    EXPECT_EQ(bytes_of(credutl_uid_to_sid(-2)), bytes_of(CREDUTL_SID_NOBODY));
    EXPECT_EQ(bytes_of(credutl_gid_to_sid(-1)), bytes_of(CREDUTL_SID_DONTCARE));
    EXPECT_EQ(bytes_of(credutl_uid_to_sid(0)), bytes_of(sid_of({7, 2, 0, 0, 0, 0, 1})));
    EXPECT_EQ(bytes_of(credutl_gid_to_sid(0x01020304)), bytes_of(sid_of({7, 2, 1, 2, 3, 4, 2})));
    EXPECT_EQ(bytes_of(CREDUTL_SID_NOBODY), bytes_of(sid_of({2, 0})));
    EXPECT_EQ(bytes_of(CREDUTL_SID_DONTCARE), bytes_of(sid_of({2, 1})));
    // The unix forms have no special values.
    EXPECT_EQ(bytes_of(uid_sid(-2)), bytes_of(sid_of({7, 2, 0xff, 0xff, 0xff, 0xfe, 1})));

    const credutl_sid_t type3 = sid_of({4, 3, 0xab, 0xcd});
    // This has the unix type and would read as uid 5 but for its length of 8. The conversions want
    // exactly 7, so it counts as neither a uid nor a gid.
    const credutl_sid_t len8 = sid_of({8, 2, 0, 0, 0, 5, 1, 0});
    // The answer for a SID of the wrong kind, type or length is -2, the same as for NOBODY, so a
    // caller cannot tell these apart by the number. Only DONTCARE gives -1 here, and it does so
    // for both uid and gid.
    struct {
        credutl_sid_t sid;
        int uid, gid;
    } cases[] = {
        {uid_sid(1234), 1234, -2},  {gid_sid(77), -2, 77},       {CREDUTL_SID_NOBODY, -2, -2},
        {CREDUTL_SID_DONTCARE, -1, -1}, {type3, -2, -2},         {len8, -2, -2},
        {sid_of({7, 2, 0, 0, 0, 5, 3}), -2, -2}, {sid_of({2, 9}), -2, -2}, {uid_sid(-2), -2, -2},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(credutl_sid_to_uid(&c.sid), c.uid) << raw(c.sid);
        EXPECT_EQ(credutl_sid_to_gid(&c.sid), c.gid) << raw(c.sid);
    }
    // The type is unix, so the assertion tested in the next test holds, and the wrong length shows
    // up as -2 instead. A gid SID asked for as a uid, or the reverse, is answered in the same way.
    EXPECT_EQ(credutl_sid_to_unix_uid(&len8), -2);
    const credutl_sid_t u5 = uid_sid(5), g5 = gid_sid(5);
    EXPECT_EQ(credutl_sid_to_unix_uid(&u5), 5);
    EXPECT_EQ(credutl_sid_to_unix_gid(&u5), -2);
    EXPECT_EQ(credutl_sid_to_unix_gid(&g5), 5);
}

TEST(CredutlSidDeathTest, UnixIdOfNonUnixSidAsserts)
{
    // The threadsafe style runs the test binary again for the dying statement instead of only
    // forking, so the check does not depend on what other threads were doing at the fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(credutl_sid_to_unix_uid(&CREDUTL_SID_NOBODY), "sid_p->type == CREDUTL_SID_TYPE_UNIX");
}

TEST(CredutlSid, TextForms)
{
    // In the raw text the type is a signed decimal number and the data is hex: 1234 is 0x4d2, so
    // its uid SID reads 2.000004d201, where the final 01 marks a uid. Type 200 prints as -56. A
    // unix SID with an odd length or an unknown last byte has only the raw form.
    struct {
        credutl_sid_t sid;
        const char *text;
        const char *raw;
    } cases[] = {
        {CREDUTL_SID_NOBODY, "NOBODY", "SID:0."},
        {CREDUTL_SID_DONTCARE, "DONTCARE", "SID:1."},
        {uid_sid(1234), "UNIX:UID-1234", "SID:2.000004d201"},
        {gid_sid(5), "UNIX:GID-5", "SID:2.0000000502"},
        {uid_sid(-2), "UNIX:UID--2", "SID:2.fffffffe01"},
        {sid_of({8, 2, 0, 0, 0, 5, 1, 0}), "SID:2.000000050100", "SID:2.000000050100"},
        {sid_of({7, 2, 0x12, 0x34, 0x56, 0x78, 3}), "SID:2.1234567803", "SID:2.1234567803"},
        {sid_of({4, 3, 0xab, 0x01}), "SID:3.ab01", "SID:3.ab01"},
        {sid_of({3, 200, 0xab}), "SID:-56.ab", "SID:-56.ab"},
        {sid_of({2, 255}), "SID:-1.", "SID:-1."},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(str(c.sid), c.text);
        EXPECT_EQ(raw(c.sid), c.raw);
        // Both texts read back to the same used bytes.
        for (const char *t : {c.text, c.raw}) {
            // The record starts zeroed because the raw parser writes only the bytes it reads;
            // credutl_sid_eq then compares just the used part.
            credutl_sid_t back = sid_of({});
            ASSERT_EQ(credutl_str_to_sid(t, &back), 0) << t;
            EXPECT_TRUE(credutl_sid_eq(&back, &c.sid)) << t;
        }
    }

    // The longest text: a four-character type and 32 data bytes.
    credutl_sid_t longest = sid_of({34, 128});
    // The data bytes are 0xf0 to 0xff, twice over. The size of 73 is 4 for "SID:", 4 for "-128", 1
    // for the point and 64 hex digits.
    for (int i = 0; i < 32; i++) longest.data[i] = (uint8_t)(0xf0 + (i & 0xf));
    EXPECT_EQ(raw(longest).size(), 73u);
    // A malformed length byte never makes the writer read past the record.
    credutl_sid_t bad = longest;
    // A length of 200 claims 198 data bytes, while the record has room for 32. The writer stops at
    // 32, so the text is as long as before and still fits the buffer.
    bad.length = 200;
    EXPECT_EQ(raw(bad).size(), 73u);
}

TEST(CredutlSid, Parser)
{
    credutl_sid_t s = sid_of({});
    ASSERT_EQ(credutl_str_to_sid("SID:2.000004d201", &s), 0);
    credutl_sid_t t = sid_of({});
    // Both records start zeroed and the named and raw spellings fill the same seven bytes, so even
    // the full byte comparison holds.
    ASSERT_EQ(credutl_str_to_sid("UNIX:UID-1234", &t), 0);
    EXPECT_EQ(bytes_of(s), bytes_of(t));
    EXPECT_EQ(str(s), "UNIX:UID-1234");

    s = sid_of({});
    // Empty data is valid and leaves a length of 2, for the length and type bytes alone. The point
    // itself is required, and a type must fit in one byte, so "SID:3" and "SID:256.00" are refused
    // with 1.
    EXPECT_EQ(credutl_str_to_sid("SID:3.", &s), 0);
    EXPECT_EQ(s.length, 2);
    EXPECT_EQ(s.type, 3);
    EXPECT_EQ(credutl_str_to_sid("SID:3", &s), 1);
    EXPECT_EQ(credutl_str_to_sid("SID:256.00", &s), 1);
    // Negative types are accepted because the writer prints them: -56 is stored as the byte 200
    // and prints as -56 again.
    ASSERT_EQ(credutl_str_to_sid("SID:-56.ab", &s), 0);
    EXPECT_EQ(s.type, 200);
    EXPECT_EQ(raw(s), "SID:-56.ab");

    // The special names are matched by case: "NOBODY" parses in the test above, while "nobody" is
    // refused.
    for (const char *bad : {"nobody", "UNIX:XID-5", "", "UNIX:", "X"}) EXPECT_EQ(credutl_str_to_sid(bad, &s), 1) << bad;
    // The number after the prefix is read up to the first character that does not belong to it,
    // and the rest is ignored without an error. So "12abc" gives 12, and no digits at all give 0,
    // which is root's group in the gid case.
    ASSERT_EQ(credutl_str_to_sid("UNIX:UID-12abc", &s), 0);
    EXPECT_EQ(credutl_sid_to_uid(&s), 12);
    ASSERT_EQ(credutl_str_to_sid("UNIX:GID-", &s), 0);
    EXPECT_EQ(credutl_sid_to_gid(&s), 0);
    // The first hyphen ends the prefix and the second is the sign, which lets the text written for
    // uid -2 be read back.
    ASSERT_EQ(credutl_str_to_sid("UNIX:UID--2", &s), 0);
    EXPECT_EQ(bytes_of(s), bytes_of(uid_sid(-2)));

    // 40 pairs store 32 bytes.
    std::string many = "SID:3.";
    for (int i = 0; i < 40; i++) many += "a5";
    ASSERT_EQ(credutl_str_to_sid(many.c_str(), &s), 0);
    // The length stops at 34, which is 2 plus the 32 data bytes. The eight pairs left over are
    // dropped, and the call still returns 0.
    EXPECT_EQ(s.length, 34);
    // Pairs starting beyond offset 100 of the text are not read: the type's
    // leading zeros put the point at offset 95, so pairs at 96, 98 and 100 are read.
    std::string far = "SID:" + std::string(90, '0') + "3.aabbccddee";
    s = sid_of({});
    ASSERT_EQ(credutl_str_to_sid(far.c_str(), &s), 0);
    EXPECT_EQ(s.type, 3);
    // Three pairs were stored, aa, bb and cc, giving 2 + 3 = 5; dd would start at offset 102.
    EXPECT_EQ(s.length, 5);
    EXPECT_EQ(s.data[2], 0xcc);
    // An odd trailing digit is read once and reading stops at the end of the text.
    s = sid_of({});
    ASSERT_EQ(credutl_str_to_sid("SID:3.abc", &s), 0);
    EXPECT_EQ(s.length, 4);
    EXPECT_EQ(s.data[0], 0xab);
    EXPECT_EQ(s.data[1], 0x0c);
    // The raw parser leaves bytes after the ones it read as they were.
    s = sid_of({34, 3});
    memset(s.data, 0x77, sizeof s.data);
    // A caller that compares whole records byte by byte has to clear the record before parsing, or
    // old data such as the 0x77 here stays behind the new length.
    ASSERT_EQ(credutl_str_to_sid("SID:3.01", &s), 0);
    EXPECT_EQ(s.length, 3);
    EXPECT_EQ(s.data[1], 0x77);
}

TEST(CredutlSid, EqualityHashAndKeys)
{
    // Both have type 1 but differ in length. The key comparison treats such SIDs as equal whatever
    // their data, while credutl_sid_eq also compares the length. Note that credutl_sid_keycmp_fn
    // returns 1 for equal keys, not 0 as strcmp does.
    const credutl_sid_t dc2 = sid_of({2, 1}), dc3 = sid_of({3, 1, 9});
    EXPECT_EQ(credutl_sid_keycmp_fn(&dc2, &dc3), 1);
    EXPECT_EQ(credutl_sid_eq(&dc2, &dc3), 0);
    // The key comparison answers 0 for type 7 even when both sides are the same record, so a key
    // of this type would not match itself. credutl_sid_eq has no such limit by type.
    const credutl_sid_t t7 = sid_of({4, 7, 1, 2});
    EXPECT_EQ(credutl_sid_keycmp_fn(&t7, &t7), 0);
    EXPECT_EQ(credutl_sid_eq(&t7, &t7), 1);

    // Bytes past the length play no part in equality.
    credutl_sid_t a = uid_sid(9), b = uid_sid(9);
    // A uid SID uses data[0] to data[4], so index 20 lies past its length. Equal keys must also
    // hash alike, which is why the hash has to skip this byte too.
    b.data[20] = 0x55;
    EXPECT_EQ(credutl_sid_eq(&a, &b), 1);
    EXPECT_EQ(credutl_sid_keycmp_fn(&a, &b), 1);
    EXPECT_EQ(credutl_sid_hash_fn(&a), credutl_sid_hash_fn(&b));

    // The two special SIDs hash to 0 and 1, and type 5 to 0 whatever its data, so only the unix
    // SID below exercises the mixing of data bytes.
    EXPECT_EQ(credutl_sid_hash_fn(&CREDUTL_SID_NOBODY), 0);
    EXPECT_EQ(credutl_sid_hash_fn(&CREDUTL_SID_DONTCARE), 1);
    const credutl_sid_t t5 = sid_of({5, 5, 1, 2, 3});
    EXPECT_EQ(credutl_sid_hash_fn(&t5), 0);
    // h = 2, then h += (h << 7) ^ b for 0, 0, 0x04, 0xd2 (sign-extended), 0x01.
    uint32_t h = 2;
    for (int bb : {0, 0, 4, (int)(int8_t)0xd2, 1}) h = h + ((h << 7) ^ (uint32_t)bb);
    const credutl_sid_t u1234 = uid_sid(1234);
    EXPECT_EQ((uint32_t)credutl_sid_hash_fn(&u1234), h);
}

TEST(CredutlSid, OrderSortsGroupsAscendingUnsigned)
{
    // Gid 0x80000000 is negative as an int but must sort last. The id is stored with its high byte
    // first, so comparing the data as unsigned bytes gives the unsigned order of the ids.
    std::vector<credutl_sid_t> v = {gid_sid((int)0x80000000u), gid_sid(100), gid_sid(5)};
    std::sort(v.begin(), v.end(), [](const credutl_sid_t &x, const credutl_sid_t &y) { return sid_compare(&x, &y) < 0; });
    EXPECT_EQ(credutl_sid_to_gid(&v[0]), 5);
    EXPECT_EQ(credutl_sid_to_gid(&v[1]), 100);
    EXPECT_EQ(credutl_sid_to_gid(&v[2]), (int)0x80000000u);

    const credutl_sid_t neg = sid_of({2, 200}), other = sid_of({3, 3, 1});
    EXPECT_LT(sid_compare(&neg, &CREDUTL_SID_NOBODY), 0) << "types compare as signed bytes";
    EXPECT_GT(sid_compare(&other, &CREDUTL_SID_DONTCARE), 0);
    // The first has the larger data byte, 9 against 0, yet sorts first, because length is compared
    // before data.
    const credutl_sid_t shortp = sid_of({3, 3, 9}), longp = sid_of({4, 3, 0, 0});
    EXPECT_LT(sid_compare(&shortp, &longp), 0) << "a shorter SID goes first";
    EXPECT_EQ(sid_compare(&shortp, &shortp), 0);
}

// --- Credential records -------------------------------------------------------------------

TEST(CredutlCreds, InitBuildsSortedUniqueGroupLists)
{
    // The primary gid 7 is left out and the repeated 30 and 10 collapse, so seven inputs leave
    // four. The list is sorted as unsigned, which puts 0x80000001 last although it is negative as
    // an int.
    const int gids[] = {30, 10, 7, 30, (int)0x80000001u, 10, 20};
    credutl_credentials_t c;
    // Filling the record with a non-zero pattern makes any slot that the call fails to clear
    // visible in the check of groups[4].
    memset(&c, 0x5a, sizeof c);
    ASSERT_EQ(credutl_init_credentials(1, 7, 7, gids, &c), 0);
    EXPECT_EQ(c.uid, 1);
    EXPECT_EQ(c.gid, 7);
    ASSERT_EQ(c.count, 4);
    EXPECT_EQ(std::vector<int>(c.groups, c.groups + 4), (std::vector<int>{10, 20, 30, (int)0x80000001u}));
    EXPECT_EQ(c.groups[4], 0) << "slots are zeroed first";

    std::vector<int> big(50);
    // The ids run down from 1000 to 951. Taking out the primary 999 leaves 49, and sorting puts
    // 951 first and 1000 at index 48.
    for (int i = 0; i < 50; i++) big[(size_t)i] = 1000 - i;
    credutl_full_credentials_t f;
    // The thin-client form keeps its groups in an array of its own and so is not held to 32. The
    // array has to be released with credutl_free_credentials_thinclient, which resets the pointer
    // and the count but leaves the ids in place.
    ASSERT_EQ(credutl_init_credentials_thinclient(2, 999, 50, big.data(), &f), 0);
    EXPECT_EQ(f.count, 49);
    EXPECT_EQ(f.groups[0], 951);
    EXPECT_EQ(f.groups[48], 1000);
    credutl_free_credentials_thinclient(&f);
    EXPECT_EQ(f.groups, nullptr);
    EXPECT_EQ(f.count, 0);
    EXPECT_EQ(f.uid, 2);
}

TEST(CredutlCredsDeathTest, MoreThan32GroupsAsserts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // All 33 entries are the same and would collapse to one, but the limit applies to the number
    // passed in, before duplicates are removed.
    std::vector<int> g(33, 5);
    credutl_credentials_t c;
    EXPECT_DEATH(credutl_init_credentials(0, 0, 33, g.data(), &c), "ngroup <= maxgroups");
}

TEST(CredutlCreds, InitSidCredentials)
{
    const credutl_sid_t user = uid_sid(1), group = gid_sid(50);
    // Of these eight, NOBODY and DONTCARE are dropped, gid 50 goes as the primary group and the
    // second gid 9 as a duplicate, which leaves the four checked below.
    std::vector<credutl_sid_t> in = {gid_sid(9), CREDUTL_SID_NOBODY, gid_sid(50), sid_of({4, 3, 1, 2}),
                                     CREDUTL_SID_DONTCARE, gid_sid(9), gid_sid(3), sid_of({2, 200})};
    credutl_sid_credentials_t out;
    memset(&out, 0x33, sizeof out);
    credutl_init_sid_credentials(&user, &group, (int)in.size(), in.data(), &out);
    ASSERT_EQ(out.count, 4);
    // Types order as signed bytes: type 200 (-56) goes first.
    EXPECT_EQ(str(out.groups[0]), "SID:-56.");
    EXPECT_EQ(str(out.groups[1]), "UNIX:GID-3");
    EXPECT_EQ(str(out.groups[2]), "UNIX:GID-9");
    EXPECT_EQ(str(out.groups[3]), "SID:3.0102");
    EXPECT_EQ(bytes_of(out.groups[4]), bytes_of(sid_of({}))) << "slots past the count are zero";
    EXPECT_EQ(bytes_of(out.user), bytes_of(user));

    // Input beyond the first 32 taken is ignored.
    std::vector<credutl_sid_t> many;
    // The ids go in as 40 down to 1, so the first 32 are 40 to 9, and sorting comes after the cut:
    // 9 ends up first and 1 to 8 are lost. Unlike credutl_init_credentials, this call cuts a long
    // list rather than asserting.
    for (int i = 40; i > 0; i--) many.push_back(gid_sid(i));
    credutl_init_sid_credentials(&user, &group, (int)many.size(), many.data(), &out);
    ASSERT_EQ(out.count, 32);
    EXPECT_EQ(credutl_sid_to_gid(&out.groups[0]), 9);
    EXPECT_EQ(credutl_sid_to_gid(&out.groups[31]), 40);
}

TEST(CredutlCreds, Conversions)
{
    credutl_sid_credentials_t s;
    memset(&s, 0, sizeof s);
    s.user = uid_sid(10);
    s.group = gid_sid(20);
    s.count = 4;
    s.groups[0] = gid_sid(10);
    s.groups[1] = CREDUTL_SID_NOBODY;
    s.groups[2] = sid_of({4, 3, 1, 2});
    s.groups[3] = CREDUTL_SID_DONTCARE;
    credutl_credentials_t p;
    // By default, groups that convert to -2 are left out, which here means both NOBODY and the
    // type-3 SID. DONTCARE becomes -1 and stays.
    credutl_sid_credentials_to_credentials(&s, &p);
    EXPECT_EQ(p.uid, 10);
    EXPECT_EQ(p.gid, 20);
    ASSERT_EQ(p.count, 2);
    EXPECT_EQ(p.groups[0], 10);
    EXPECT_EQ(p.groups[1], -1);
    // This switch is a global shared by the whole process, so it is put back to 0 right after the
    // one call that needs it; otherwise later conversions would keep their -2 groups.
    keep_nobody_groups = 1;
    credutl_sid_credentials_to_credentials(&s, &p);
    keep_nobody_groups = 0;
    ASSERT_EQ(p.count, 4);
    EXPECT_EQ(std::vector<int>(p.groups, p.groups + 4), (std::vector<int>{10, -2, -2, -1}));

    // Plain to SID: -2 and -1 become the special SIDs, order kept.
    credutl_credentials_t q = {-2, -1, 3, {5, -2, 5}};
    credutl_sid_credentials_t qs;
    credutl_credentials_to_sid_credentials(&q, &qs);
    EXPECT_EQ(str(qs.user), "NOBODY");
    EXPECT_EQ(str(qs.group), "DONTCARE");
    ASSERT_EQ(qs.count, 3);
    EXPECT_EQ(str(qs.groups[1]), "NOBODY");
    EXPECT_EQ(str(qs.groups[2]), "UNIX:GID-5");

    // Whole credentials: 33 groups refuse to fit the SID form unless cut.
    credutl_whole_credentials_t w;
    w.user = uid_sid(1);
    w.group = gid_sid(2);
    w.count = 33;
    // The array is allocated with stg_malloc because w owns it and hands it to
    // credutl_free_whole_credentials at the end of its use.
    w.groups = static_cast<credutl_sid_t *>(stg_malloc(33 * (int)sizeof(credutl_sid_t)));
    for (int i = 0; i < 33; i++) w.groups[i] = gid_sid(100 + i);
    credutl_sid_credentials_t ws;
    memset(&ws, 0, sizeof ws);
    // The second argument decides what happens when the groups do not fit. With 0 the call returns
    // 1 and leaves the target alone; with 1 it keeps the first 32 in order, gids 100 to 131, and
    // returns 0.
    EXPECT_EQ(credutl_whole_credentials_to_sid(&w, 0, &ws), 1);
    EXPECT_EQ(ws.count, 0) << "nothing written";
    EXPECT_EQ(credutl_whole_credentials_to_sid(&w, 1, &ws), 0);
    EXPECT_EQ(ws.count, 32);
    EXPECT_EQ(credutl_sid_to_gid(&ws.groups[31]), 131);

    credutl_whole_credentials_t copy;
    // The copy gets a group array of its own, so the two records are changed and freed
    // independently below.
    credutl_copy_whole_credentials(&w, &copy);
    EXPECT_NE(copy.groups, w.groups);
    EXPECT_EQ(credutl_compare_whole_credentials(&w, &copy), 1);
    std::swap(copy.groups[0], copy.groups[1]);
    EXPECT_EQ(credutl_compare_whole_credentials(&w, &copy), 0) << "order matters";
    std::swap(copy.groups[0], copy.groups[1]);
    // Two users of type 1 count as equal although one has a data byte and the other has none, the
    // same rule that credutl_sid_keycmp_fn follows.
    copy.user = sid_of({3, 1, 7});
    w.user = CREDUTL_SID_DONTCARE;
    EXPECT_EQ(credutl_compare_whole_credentials(&w, &copy), 1) << "type-1 users of different lengths";

    credutl_full_credentials_t f;
    credutl_whole_credentials_to_thinclient(&w, &f);
    EXPECT_EQ(f.uid, -1);
    EXPECT_EQ(f.count, 33);
    credutl_free_credentials_thinclient(&f);

    credutl_free_whole_credentials(&copy);
    EXPECT_EQ(copy.groups, nullptr);
    EXPECT_EQ(copy.count, 0);
    credutl_free_whole_credentials(&w);

    // No groups: SID credentials give a null array, full credentials still allocate.
    credutl_sid_credentials_t none;
    memset(&none, 0, sizeof none);
    none.user = uid_sid(1);
    credutl_whole_credentials_t wn;
    credutl_sid_credentials_to_whole(&none, &wn);
    EXPECT_EQ(wn.count, 0);
    EXPECT_EQ(wn.groups, nullptr);
    credutl_full_credentials_t fn = {1, 2, 0, nullptr};
    // Even with a count of 0 the group array is allocated here, so the record must still be freed,
    // whereas the one made from SID credentials above has a null array.
    credutl_full_credentials_to_whole_credentials(&fn, &wn);
    EXPECT_EQ(wn.count, 0);
    EXPECT_NE(wn.groups, nullptr);
    credutl_free_whole_credentials(&wn);
}

TEST(CredutlCreds, Membership)
{
    credutl_whole_credentials_t w;
    // The groups are on the stack, so this record must not go to credutl_free_whole_credentials.
    credutl_sid_t groups[2] = {gid_sid(5), sid_of({4, 3, 9, 9})};
    w.user = CREDUTL_SID_NOBODY;
    w.group = gid_sid(4);
    w.count = 2;
    w.groups = groups;
    EXPECT_EQ(credutl_has_user(&CREDUTL_SID_NOBODY, &w), 0) << "nobody never matches";
    // credutl_has_user looks beyond the user field: a SID of type 3 is also searched for in the
    // group list. Unix SIDs are matched against the user only, so gid 5 in the list does not make
    // a user.
    EXPECT_EQ(credutl_has_user(&groups[1], &w), 1) << "a type-3 SID equal to a group matches";
    const credutl_sid_t u5 = uid_sid(5), g4 = gid_sid(4), g6 = gid_sid(6);
    EXPECT_EQ(credutl_has_user(&groups[0], &w), 0) << "a unix SID equal to a group does not";
    w.user = u5;
    EXPECT_EQ(credutl_has_user(&u5, &w), 1);
    EXPECT_EQ(credutl_has_group_whole(&g4, &w), 1);
    EXPECT_EQ(credutl_has_group_whole(&groups[0], &w), 1);
    EXPECT_EQ(credutl_has_group_whole(&g6, &w), 0);

    credutl_credentials_t p = {1, 2, 2, {3, 4}};
    EXPECT_EQ(credutl_has_group(2, &p), 1);
    EXPECT_EQ(credutl_has_group(4, &p), 1);
    EXPECT_EQ(credutl_has_group(5, &p), 0);

    credutl_sid_credentials_t s;
    memset(&s, 0, sizeof s);
    s.user = u5;
    s.group = g4;
    const credutl_sid_t a = gid_sid(10), b = gid_sid(11), c = gid_sid(12);
    // Each SID is appended at the end, giving 10, 11, 12. There is no check for duplicates, which
    // the loop that fills the list with the same SID relies on further down.
    for (const credutl_sid_t *x : {&a, &b, &c}) EXPECT_EQ(credutl_add_group_sid_to_group_list(&s, x), 0);
    EXPECT_EQ(credutl_has_group_sid(&b, &s), 1);
    EXPECT_EQ(credutl_has_user_sid(&u5, &s), 1);
    // The last entry moves into the freed slot, so 10, 11, 12 becomes 12, 11. Removal therefore
    // does not keep a sorted list sorted. Removing a SID that is absent changes nothing.
    EXPECT_EQ(credutl_remove_group_sid_from_group_list(&s, &a), 0);
    ASSERT_EQ(s.count, 2);
    EXPECT_EQ(str(s.groups[0]), "UNIX:GID-12");
    EXPECT_EQ(str(s.groups[1]), "UNIX:GID-11");
    credutl_remove_group_sid_from_group_list(&s, &a);
    EXPECT_EQ(s.count, 2);
    while (s.count < 32) credutl_add_group_sid_to_group_list(&s, &a);
    // With all 32 slots taken, adding returns 1 instead of writing past the array.
    EXPECT_EQ(credutl_add_group_sid_to_group_list(&s, &a), 1);
}

TEST(CredutlCreds, Texts)
{
    credutl_credentials_t p = {5, 6, 2, {7, 8}};
    char buf[1024];
    // Every group is followed by a space, so the text ends in one. Without groups the "Groups:"
    // label is left out as well.
    EXPECT_STREQ(credutl_credentials_to_str(&p, buf), "UID: 5 GID: 6 Groups: 7 8 ");
    p.count = 0;
    EXPECT_STREQ(credutl_credentials_to_str(&p, buf), "UID: 5 GID: 6 ");

    credutl_sid_t groups[3] = {gid_sid(100), gid_sid(200), gid_sid(300)};
    credutl_whole_credentials_t w = {uid_sid(1), gid_sid(2), 3, groups};
    const std::string full = "UID: UNIX:UID-1 GID: UNIX:GID-2 Groups: UNIX:GID-100 UNIX:GID-200 UNIX:GID-300 ";
    EXPECT_EQ(credutl_whole_credentials_to_str(&w, 4096, buf), full);
    // Every size: never longer than size - 1, and a cut text ends in "+" or "+ ".
    for (int size = 2; size <= (int)full.size() + 2; size++) {
        std::string got = credutl_whole_credentials_to_str(&w, size, buf);
        ASSERT_LE((int)got.size(), size - 1) << size;
        if (got != full) {
            // A one-character text has to pass on its last character, which is tested first, so
            // the subtraction of 2 is not reached with a size of 1.
            ASSERT_TRUE(got.back() == '+' || got.substr(got.size() - 2) == "+ ") << size << ": " << got;
        }
    }
    // Too small for the header: "+" at size - 2.
    std::string tiny = credutl_whole_credentials_to_str(&w, 10, buf);
    EXPECT_EQ(tiny, "UID: UNI+");
    // Room for two groups but not the third.
    std::string two = credutl_whole_credentials_to_str(&w, (int)full.size() - 5, buf);
    EXPECT_EQ(two, "UID: UNIX:UID-1 GID: UNIX:GID-2 Groups: UNIX:GID-100 UNIX:GID-200 + ");

    credutl_sid_credentials_t s;
    memset(&s, 0, sizeof s);
    s.user = CREDUTL_SID_NOBODY;
    s.group = CREDUTL_SID_DONTCARE;
    EXPECT_STREQ(credutl_sid_credentials_to_str(&s, buf), "UID: NOBODY GID: DONTCARE ");
}

TEST(CredutlCreds, ProcessReaders)
{
    // The per-thread SIDs follow the effective ids.
    const credutl_sid_t *u = credutl_getusid();
    EXPECT_EQ(credutl_sid_to_unix_uid(u), (int)geteuid());
    EXPECT_EQ(credutl_sid_to_unix_gid(credutl_getgsid()), (int)getegid());
    EXPECT_EQ(credutl_is_root(), geteuid() == 0 ? 1 : 0);

    int n = credutl_getgroups(0, nullptr);
    EXPECT_EQ(n, getgroups(0, nullptr));
    credutl_whole_credentials_t w;
    ASSERT_EQ(credutl_get_complete_whole_credentials(&w), 0);
    EXPECT_EQ(credutl_sid_to_uid(&w.user), (int)geteuid());
    // The list may be shorter than the system's because the primary group is taken out of it when
    // it also appears among the supplementary ones.
    EXPECT_LE(w.count, n);
    if (w.count == 0) {
        EXPECT_EQ(w.groups, nullptr);
    }
    credutl_free_whole_credentials(&w);
}

// --- A process with 40 supplementary groups -------------------------------------------------
// The parent runs this binary as root under setpriv with primary gid 1005
// and the groups 1000..1039 plus a second 1010: the kernel keeps the list
// sorted, so the system order is 1000..1009, 1010, 1010, 1011..1039.

TEST(ChildOnlyCredutl, FortyGroups)
{
    // In a normal run this test is selected along with all the others, without the group setup it
    // needs, so it skips itself unless the parent has set the marker.
    if (!is_child()) GTEST_SKIP() << "runs inside CredutlProcess.FortyGroupsUnderSetpriv";
    ASSERT_EQ(getegid(), 1005u);
    ASSERT_EQ(credutl_getgroups(0, nullptr), 41);
    std::vector<credutl_sid_t> sids(64);
    // A positive maximum cuts the list and returns the number stored, while -1 asks for the whole
    // list. The array must then be large enough, and 64 slots hold the 41 entries.
    EXPECT_EQ(credutl_getgroups(32, sids.data()), 32);
    EXPECT_EQ(credutl_getgroups(-1, sids.data()), 41);
    EXPECT_EQ(credutl_sid_to_gid(&sids[40]), 1039);

    // Plain and SID forms: the first 32 (1000..1030 with 1010 twice), less
    // the primary group and the duplicate: 30 groups.
    std::vector<int> expect30;
    for (int g = 1000; g <= 1030; g++)
        if (g != 1005) expect30.push_back(g);
    credutl_credentials_t p;
    ASSERT_EQ(credutl_get_credentials(&p), 0);
    // setpriv was told to change only the group ids, so the child is still root.
    EXPECT_EQ(p.uid, 0);
    EXPECT_EQ(p.gid, 1005);
    EXPECT_EQ(std::vector<int>(p.groups, p.groups + p.count), expect30);

    credutl_sid_credentials_t s;
    ASSERT_EQ(credutl_get_sid_credentials(&s), 0);
    EXPECT_EQ(str(s.user), "UNIX:UID-0");
    EXPECT_EQ(str(s.group), "UNIX:GID-1005");
    ASSERT_EQ(s.count, 30);
    for (int i = 0; i < 30; i++) EXPECT_EQ(credutl_sid_to_gid(&s.groups[i]), expect30[(size_t)i]);

    // Thin-client form: all groups, primary and duplicate removed.
    credutl_full_credentials_t f;
    ASSERT_EQ(credutl_get_credentials_thinclient(&f), 0);
    // The 41 system entries lose 1005 and the second 1010.
    EXPECT_EQ(f.count, 39);
    credutl_free_credentials_thinclient(&f);

    // Whole forms: system order, only the first copy of the primary group removed.
    credutl_whole_credentials_t w;
    ASSERT_EQ(credutl_get_whole_credentials(&w), 0);
    // The first 32 system entries less 1005 make 31, and both copies of 1010 stay. With 1005 gone,
    // 1006 moves up to index 5 and the two 1010 entries sit at 9 and 10.
    ASSERT_EQ(w.count, 31);
    EXPECT_EQ(credutl_sid_to_gid(&w.groups[5]), 1006);
    EXPECT_EQ(credutl_sid_to_gid(&w.groups[9]), 1010);
    EXPECT_EQ(credutl_sid_to_gid(&w.groups[10]), 1010);
    EXPECT_EQ(credutl_sid_to_gid(&w.groups[30]), 1030);
    credutl_free_whole_credentials(&w);
    // This variant takes all 41 entries rather than the first 32, so 40 are left once the primary
    // group is removed.
    ASSERT_EQ(credutl_get_complete_whole_credentials(&w), 0);
    ASSERT_EQ(w.count, 40);
    EXPECT_EQ(credutl_sid_to_gid(&w.groups[39]), 1039);
    char text[4096];
    std::string t = credutl_whole_credentials_to_str(&w, sizeof text, text);
    // A reverse search limited to position 0 finds only a match at the very start, so this tests
    // the beginning of the text.
    EXPECT_EQ(t.rfind("UID: UNIX:UID-0 GID: UNIX:GID-1005 Groups: UNIX:GID-1000 UNIX:GID-1001 ", 0), 0u) << t;
    credutl_whole_credentials_t cut;
    ASSERT_EQ(credutl_whole_credentials_to_sid(&w, 0, &s), 1);
    ASSERT_EQ(credutl_whole_credentials_to_sid(&w, 1, &s), 0);
    EXPECT_EQ(s.count, 32);
    credutl_sid_credentials_to_whole(&s, &cut);
    EXPECT_EQ(cut.count, 32);
    credutl_free_whole_credentials(&cut);
    credutl_free_whole_credentials(&w);

    // sysutl_getgroups caps at 32 and counts with max 0.
    gid_t g[64];
    int count = 0;
    // With a maximum of 0 the return value is 1 and only the count is set. In the next call a
    // count of 32 may mean that the list was cut, since it had 41 entries.
    EXPECT_EQ(sysutl_getgroups(0, &count, g), 1);
    EXPECT_EQ(count, 41);
    EXPECT_EQ(sysutl_getgroups(100, &count, g), 0);
    EXPECT_EQ(count, 32);
    // The thin-client variant allocates the array itself, and the caller releases it with
    // stg_free.
    gid_t *all = nullptr;
    EXPECT_EQ(sysutl_getgroups_thinclient(&count, &all), 0);
    EXPECT_EQ(count, 41);
    stg_free(all);

    // Setting effective credentials caps the caller's record at 32 groups.
    credutl_credentials_t e;
    e.uid = 0;
    e.gid = 1005;
    // The count claims 40 while only 32 entries are filled in, and the call lowers it in the
    // caller's own record. It also replaces the groups of this process, so it has to come after
    // all the checks that need the 41-entry list.
    e.count = 40;
    for (int i = 0; i < 32; i++) e.groups[i] = 2000 + i;
    ASSERT_EQ(credutl_set_effective_credentials(&e), 0);
    EXPECT_EQ(e.count, 32);
    EXPECT_EQ(credutl_getgroups(0, nullptr), 32);
}

TEST(CredutlProcess, FortyGroupsUnderSetpriv)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child with 40 supplementary groups (setpriv)";
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    std::string groups;
    for (int g = 1000; g < 1040; g++) groups += std::to_string(g) + ",";
    groups += "1010";
    // The "--" ends setpriv's own options, so the filter reaches the test binary. The variable
    // marks the process as a child, without which the selected test would skip itself.
    auto r = vlmtest::run_program({"/usr/bin/setpriv", "--regid", "1005", "--groups", groups, "--", vlmtest::self_exe(),
                                   "--gtest_filter=ChildOnlyCredutl.FortyGroups"},
                                  {"VLM_I5_CHILD=1"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The exit status is not enough, because a run whose test was skipped also ends with 0; this
    // line appears only if one test really ran and passed.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

// --- Users and groups in private namespaces ----------------------------------------------------
// The child makes its own UTS and mount namespaces, sets the domain name
// from VLM_I5_DOMAIN and mounts the test's passwd and group files over the
// system's.

namespace {

// Each account serves a case: ann has an "&" in the full name, orphan has a gid without a group
// entry, 123 is a name made of digits, and many and five are listed in 70 and 4 groups. There is a
// user called nobody, but the group with id 65534 is called nogroup.
const char *const TEST_PASSWD =
    "root:x:0:0:root:/root:/bin/sh\n"
    "joe:x:5001:5001:Joe Smith,Room 1:/home/joe:/bin/sh\n"
    "ann:x:5002:5001:Ann Lee & Co,Room 5:/home/ann:/bin/sh\n"
    "orphan:x:5003:7777::/home/orphan:/bin/sh\n"
    "many:x:5004:5001:Many:/home/many:/bin/sh\n"
    "123:x:5005:5001::/:/bin/sh\n"
    "five:x:5006:5001::/:/bin/sh\n"
    "nobody:x:65534:65534:nobody:/nonexistent:/bin/false\n";

std::string test_group()
{
    std::string g = "root:x:0:\nstaff:x:5001:\nnogroup:x:65534:\n";
    char line[64];
    // Gids 6000 to 6069 list "many" as a member and 7000 to 7003 list "five". The primary group,
    // staff, names no members, so it can reach a user's list only through the passwd entry.
    for (int i = 0; i < 70; i++) {
        snprintf(line, sizeof line, "g%d:x:%d:many\n", 6000 + i, 6000 + i);
        g += line;
    }
    for (int i = 0; i < 4; i++) {
        snprintf(line, sizeof line, "f%d:x:%d:five\n", i, 7000 + i);
        g += line;
    }
    return g;
}

// Enters the private namespaces; false (with a failure) when that is refused.
bool enter_test_world()
{
    const char *dir = getenv("VLM_I5_DIR");
    const char *domain = getenv("VLM_I5_DOMAIN");
    if (dir == nullptr || domain == nullptr) return false;
    // This must come first: without namespaces of its own, the child would change the domain name
    // and the account files of the running system.
    if (unshare(CLONE_NEWUTS | CLONE_NEWNS) != 0) return false;
    // A new mount namespace can still share mount events with the one it was copied from. Making
    // every mount private before the bind mounts keeps them from spreading back to the system.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    if (setdomainname(domain, strlen(domain)) != 0) return false;
    std::string pw = std::string(dir) + "/passwd", gr = std::string(dir) + "/group";
    // The bind mounts hide the system's files only inside this namespace and go away with it when
    // the child ends, so nothing needs to be unmounted.
    return mount(pw.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) == 0 &&
           mount(gr.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) == 0;
}

// Runs the filtered test in a child and returns two strings: the exit status as text, then the
// output followed by the error output. The directory object lives until the child has finished,
// since the child mounts the files from there.
std::vector<std::string> run_world(const std::string &domain, const std::string &filter)
{
    vlmtest::TempDir dir;
    vlmtest::write_file(dir / "passwd", TEST_PASSWD);
    vlmtest::write_file(dir / "group", test_group());
    auto r = vlmtest::run_program({vlmtest::self_exe(), "--gtest_filter=" + filter},
                                  {"VLM_I5_CHILD=1", "VLM_I5_DIR=" + dir.path(), "VLM_I5_DOMAIN=" + domain});
    return {std::to_string(r.status), r.out + r.err};
}

} // namespace

TEST(ChildOnlyCredutl, QualifiedLookups)
{
    if (!is_child()) GTEST_SKIP() << "runs inside CredutlWorld.*";
    // This has to succeed before the first look-up, since the expectations below hold only for the
    // test's own account files.
    ASSERT_TRUE(enter_test_world());
    const std::string d = getenv("VLM_I5_DOMAIN");
    // An empty domain and "(none)" both count as no domain. The prefix q is then empty, so the
    // same expectations serve the runs with and without a domain.
    const bool has_domain = !d.empty() && d != "(none)";
    const std::string q = has_domain ? d + "/" : "";

    credutl_fq_passwd_t *pw = credutl_getpwnam("joe");
    ASSERT_NE(pw, nullptr);
    EXPECT_STREQ(pw->pw_name, (q + "joe").c_str());
    EXPECT_EQ(pw->pw_uid, 5001);
    EXPECT_EQ(str(pw->pw_usid), "UNIX:UID-5001");
    EXPECT_STREQ(pw->pw_gname, (q + "staff").c_str());
    EXPECT_EQ(str(pw->pw_gsid), "UNIX:GID-5001");
    EXPECT_STREQ(pw->pw_passwd, "<credutl_fq_passwd unknown>");
    EXPECT_STREQ(pw->pw_dir, "/home/joe");

    if (has_domain) {
        EXPECT_STREQ(credutl_get_domain(), d.c_str());
        // Both separators are accepted and the domain is compared without regard to case, but the
        // result always has the system's own spelling and a slash. The third name is fixed, so it
        // works only because the parent sets the domain to d.example.
        for (const std::string &name : std::vector<std::string>{d + "/joe", d + "\\joe", "D.EXAMPLE\\joe"}) {
            pw = credutl_getpwnam(name.c_str());
            ASSERT_NE(pw, nullptr) << name;
            EXPECT_STREQ(pw->pw_name, (d + "/joe").c_str());
        }
        // A foreign domain, a domain with no user name after it, and a domain that is only the
        // beginning of the real one are all refused, so the domain part must match in full.
        EXPECT_EQ(credutl_getpwnam("e/joe"), nullptr);
        EXPECT_EQ(credutl_getpwnam((d + "/").c_str()), nullptr);
        EXPECT_EQ(credutl_getpwnam("d.exampl/joe"), nullptr);
    } else {
        EXPECT_STREQ(credutl_get_domain(), "<unknown>");
        // Without a domain, a qualified name cannot match, even though the user joe exists.
        EXPECT_EQ(credutl_getpwnam("d/joe"), nullptr);
        char machname[300];
        EXPECT_EQ(std::string(credutl_mk_authunix_machname(machname, sizeof machname)),
                  std::string("<unknown>/") + sysutl_myhostname());
    }

    // The gid 7777 has no group entry. The user is still found: the group name is an empty string
    // rather than null, and the numeric gid and its SID are filled in.
    pw = credutl_getpwnam("orphan");
    ASSERT_NE(pw, nullptr);
    EXPECT_STREQ(pw->pw_gname, "");
    EXPECT_EQ(pw->pw_gid, 7777);
    EXPECT_EQ(str(pw->pw_gsid), "UNIX:GID-7777");

    const credutl_sid_t s5002 = uid_sid(5002);
    pw = credutl_getpwsid(&s5002);
    ASSERT_NE(pw, nullptr);
    EXPECT_STREQ(pw->pw_name, (q + "ann").c_str());
    const credutl_sid_t g5001 = gid_sid(5001);
    // Only a uid SID can name a user. NOBODY is refused although the passwd file has a user called
    // nobody, and a gid SID is refused as well.
    EXPECT_EQ(credutl_getpwsid(&CREDUTL_SID_DONTCARE), nullptr);
    EXPECT_EQ(credutl_getpwsid(&CREDUTL_SID_NOBODY), nullptr);
    EXPECT_EQ(credutl_getpwsid(&g5001), nullptr);

    credutl_fq_group_t *gr = credutl_getgrnam("staff");
    ASSERT_NE(gr, nullptr);
    EXPECT_STREQ(gr->gr_name, (q + "staff").c_str());
    EXPECT_EQ(gr->gr_gid, 5001);
    gr = credutl_getgrsid(&g5001);
    ASSERT_NE(gr, nullptr);
    EXPECT_EQ(gr->gr_gid, 5001);
    EXPECT_EQ(credutl_getgrsid(&s5002), nullptr);
    EXPECT_EQ(credutl_getgrgid(4242), nullptr);

    EXPECT_EQ(credutl_string_eq(nullptr, nullptr), 1);
    // The domain parts are ignored altogether and the names are compared without regard to case,
    // so users of different domains can be equal here.
    EXPECT_EQ(credutl_string_eq("d1/joe", "d2/JOE"), 1);
    EXPECT_EQ(credutl_string_eq("joe", "jim"), 0);
    EXPECT_EQ(credutl_string_eq("ROOT", nullptr), 1) << "NULL stands for the login name (root)";

    // Users and groups by name, id and SID.
    credutl_sid_t sid;
    EXPECT_EQ(sysutl_user_to_usid("joe", 1, &sid), 0);
    EXPECT_EQ(str(sid), "UNIX:UID-5001");
    EXPECT_EQ(sysutl_user_to_usid("joe", 1, &sid), 0) << "answered from the cache";
    // For a user SID the name is tried before the number, so "123" gives that user's uid 5005. For
    // a group SID the number wins and gives gid 123. A number that is no user's name is used as
    // the id, and no account needs to exist for it, as 4321 shows.
    EXPECT_EQ(sysutl_user_to_usid("123", 1, &sid), 0);
    EXPECT_EQ(str(sid), "UNIX:UID-5005") << "a decimal text is a user name first";
    EXPECT_EQ(sysutl_user_to_gsid("123", 1, &sid), 0);
    EXPECT_EQ(str(sid), "UNIX:GID-123") << "but a gid first for group SIDs";
    EXPECT_EQ(sysutl_user_to_usid("4321", 1, &sid), 0);
    EXPECT_EQ(str(sid), "UNIX:UID-4321");
    EXPECT_EQ(sysutl_user_to_usid("UNIX:UID-5", 1, &sid), 0);
    EXPECT_EQ(str(sid), "UNIX:UID-5");
    EXPECT_EQ(sysutl_user_to_usid("nosuchuser", 1, &sid), 2);
    EXPECT_EQ(sysutl_user_to_usid(nullptr, 1, &sid), 2);
    // A user name that is not a number gives the primary group from the passwd entry.
    EXPECT_EQ(sysutl_user_to_gsid("ann", 1, &sid), 0);
    EXPECT_EQ(str(sid), "UNIX:GID-5001");
    EXPECT_EQ(sysutl_group_to_gsid("staff", 1, &sid), 0);
    EXPECT_EQ(str(sid), "UNIX:GID-5001");
    EXPECT_EQ(sysutl_group_to_gsid("nosuchgroup", 1, &sid), 2);

    int found = -1;
    // The second argument picks the form: 0 gives the SID text, 1 the plain name, 2 the qualified
    // name and 4 the full name. When no name is produced, the SID text is returned and found is 0,
    // so the text alone does not tell whether the look-up worked.
    EXPECT_STREQ(sysutl_usid_to_user(&s5002, 0, &found), "UNIX:UID-5002");
    EXPECT_EQ(found, 0);
    EXPECT_STREQ(sysutl_usid_to_user(&s5002, 1, &found), "ann");
    EXPECT_EQ(found, 1);
    EXPECT_STREQ(sysutl_usid_to_user(&s5002, 2, &found), (q + "ann").c_str());
    // The full name ends at the first comma, and "&" is replaced by the login name as it is
    // written, so "Ann Lee & Co,Room 5" becomes "Ann Lee ann Co".
    EXPECT_STREQ(sysutl_usid_to_user(&s5002, 4, &found), "Ann Lee ann Co");
    EXPECT_EQ(found, 1);
    EXPECT_STREQ(sysutl_usid_to_user(&s5002, 8, &found), "UNIX:UID-5002");
    EXPECT_EQ(found, 0);
    EXPECT_STREQ(sysutl_usid_to_user(&CREDUTL_SID_NOBODY, 1, &found), "NOBODY");
    EXPECT_EQ(found, 1);
    const credutl_sid_t u4242 = uid_sid(4242);
    EXPECT_STREQ(sysutl_usid_to_user(&u4242, 1, &found), "UNIX:UID-4242");
    EXPECT_EQ(found, 0);
    EXPECT_STREQ(sysutl_gsid_to_group(&g5001, 1, &found), "staff");
    // Groups have no full name, so 4 alone finds nothing, while 6, which is 2 and 4 together,
    // falls back on the qualified name.
    EXPECT_STREQ(sysutl_gsid_to_group(&g5001, 6, &found), (q + "staff").c_str());
    EXPECT_STREQ(sysutl_gsid_to_group(&g5001, 4, &found), "UNIX:GID-5001");
    EXPECT_EQ(found, 0);

    int gid = -1;
    EXPECT_STREQ(sysutl_uid_to_user_flag(5003, &gid, &found), "orphan");
    EXPECT_EQ(gid, 7777);
    // An unknown uid is returned as decimal text with the gid set to 0. Since 0 is also root's
    // gid, a caller has to look at found before using it.
    EXPECT_STREQ(sysutl_uid_to_user_flag(4242, &gid, &found), "4242");
    EXPECT_EQ(gid, 0);
    EXPECT_EQ(found, 0);

    EXPECT_STREQ(sysutl_user_to_fullname("ann"), "Ann Lee ann Co");
    EXPECT_STREQ(sysutl_user_to_fullname("joe"), "Joe Smith");
    // A user without a full name gives an empty string, while an unknown user gives null.
    EXPECT_STREQ(sysutl_user_to_fullname("orphan"), "");
    EXPECT_EQ(sysutl_user_to_fullname("nosuchuser"), nullptr);
    char home[8];
    // Eight bytes hold seven characters and the null, so "/home/joe" is cut to "/home/j". The
    // result is still 1, which means the cut is not reported.
    EXPECT_EQ(sysutl_get_homedir("joe", sizeof home, home), 1);
    EXPECT_STREQ(home, "/home/j");
    EXPECT_EQ(sysutl_get_homedir("nosuchuser", sizeof home, home), 0);
    EXPECT_STREQ(sysutl_myloginname(), "root");
    EXPECT_STREQ(sysutl_myfullname(), "root");
    EXPECT_STREQ(sysutl_mygroupname(), "root");

    // Group lists: 70 groups plus the primary one; one group takes one call.
    gid_t primary = 0, *groups = nullptr;
    int count = 0;
    ASSERT_EQ(sysutl_getgrouplist_byuid(STG_AREA_HEAP, 5004, &primary, &count, &groups), 0);
    EXPECT_EQ(primary, 5001u);
    // The primary group is part of the list, so the 70 memberships make 71 entries. The copy is
    // sorted before it is checked because the order of the list is not relied on.
    ASSERT_EQ(count, 71);
    std::vector<gid_t> got(groups, groups + count);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got.front(), 5001u);
    EXPECT_EQ(got[1], 6000u);
    EXPECT_EQ(got.back(), 6069u);
    stg_free(groups);
    ASSERT_EQ(sysutl_getgrouplist_byname(STG_AREA_HEAP, "ann", &primary, &count, &groups), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(groups[0], 5001u);
    stg_free(groups);
    ASSERT_EQ(sysutl_getgrouplist_byname(STG_AREA_HEAP, "five", &primary, &count, &groups), 0);
    EXPECT_EQ(count, 5);
    stg_free(groups);
    // The two calls report an unknown user differently, with 2 by name and 1 by uid, and the
    // look-up by uid also sets the primary gid to 0.
    EXPECT_EQ(sysutl_getgrouplist_byname(STG_AREA_HEAP, "nosuchuser", &primary, &count, &groups), 2);
    EXPECT_EQ(sysutl_getgrouplist_byuid(STG_AREA_HEAP, 4242, &primary, &count, &groups), 1);
    EXPECT_EQ(primary, 0u);

    // Name-based credentials.
    credutl_credentials_t p = {-2, 5001, 2, {-2, 5001}};
    credutl_string_credentials_t sc;
    // The id -2 becomes plain "nobody", without a domain prefix even when there is a domain. Other
    // ids are looked up and written as qualified names.
    credutl_credentials_to_string_credentials(&p, &sc);
    EXPECT_STREQ(sc.user, "nobody");
    EXPECT_STREQ(sc.group, (q + "staff").c_str());
    ASSERT_EQ(sc.count, 2);
    EXPECT_STREQ(sc.groups[0], "nobody");
    EXPECT_STREQ(sc.groups[1], (q + "staff").c_str());

    credutl_string_credentials_t copy;
    EXPECT_EQ(credutl_copy_string_credentials(&sc, &copy), 2);
    EXPECT_NE(copy.group, sc.group);
    EXPECT_STREQ(copy.group, sc.group);
    // Freeing clears the pointers and the count, which is what allows the second call below on the
    // same record.
    credutl_free_string_credentials(&copy);
    EXPECT_EQ(copy.user, nullptr);
    EXPECT_EQ(copy.count, 0);
    credutl_free_string_credentials(&copy); // frees nothing

    // "nobody" resolves to the system's user of that name; "" and another
    // domain resolve to nothing and stay in the list.
    free(sc.groups[1]);
    sc.groups[1] = strdup("e/staff");
    credutl_credentials_t back;
    credutl_string_credentials_to_credentials(&sc, &back);
    // The way back does not restore the -2 it started from: "nobody" is looked up like any other
    // name and gives 65534.
    EXPECT_EQ(back.uid, 65534);
    EXPECT_EQ(back.gid, 5001);
    ASSERT_EQ(back.count, 2);
    EXPECT_EQ(back.groups[0], -2) << "the group name nobody has no group entry here";
    EXPECT_EQ(back.groups[1], -2);
    credutl_sid_credentials_t sback;
    credutl_string_credentials_to_sid_credentials(&sc, &sback);
    EXPECT_EQ(str(sback.groups[1]), "NOBODY");
    free(sc.user);
    sc.user = strdup("");
    credutl_string_credentials_to_credentials(&sc, &back);
    EXPECT_EQ(back.uid, -2);
    credutl_free_string_credentials(&sc);

    credutl_sid_credentials_t sidc;
    memset(&sidc, 0, sizeof sidc);
    sidc.user = CREDUTL_SID_DONTCARE;
    sidc.group = g5001;
    sidc.count = 1;
    sidc.groups[0] = CREDUTL_SID_NOBODY;
    credutl_sid_credentials_to_string_credentials(&sidc, &sc);
    // DONTCARE is written as "nobody" too, so the name form no longer shows which of the two
    // special SIDs it was.
    EXPECT_STREQ(sc.user, "nobody");
    EXPECT_STREQ(sc.groups[0], "nobody");
    credutl_free_string_credentials(&sc);

    credutl_whole_string_credentials_t ws;
    credutl_sid_t wg[2] = {g5001, gid_sid(6003)};
    credutl_whole_credentials_t w = {s5002, g5001, 2, wg};
    credutl_whole_credentials_to_whole_string_credentials(&w, &ws);
    EXPECT_STREQ(ws.user, (q + "ann").c_str());
    ASSERT_EQ(ws.count, 2);
    EXPECT_STREQ(ws.groups[1], (q + "g6003").c_str());
    free(ws.groups[0]);
    ws.groups[0] = strdup("e/staff");
    credutl_whole_credentials_t wback;
    // The foreign name becomes NOBODY in its own position, so the count and order match the input.
    // The source keeps its strings, and both records are freed separately.
    credutl_whole_string_credentials_to_whole_credentials(&ws, &wback);
    EXPECT_EQ(str(wback.user), "UNIX:UID-5002");
    ASSERT_EQ(wback.count, 2);
    EXPECT_EQ(str(wback.groups[0]), "NOBODY");
    EXPECT_EQ(str(wback.groups[1]), "UNIX:GID-6003");
    credutl_free_whole_credentials(&wback);
    credutl_free_whole_string_credentials(&ws);
    EXPECT_EQ(ws.groups, nullptr);
}

TEST(CredutlWorld, QualifiedNamesWithDomain)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root for private UTS and mount namespaces";
    // The domain must be this one, because the child compares it with a fixed "D.EXAMPLE" in one
    // of its look-ups.
    auto r = run_world("d.example", "ChildOnlyCredutl.QualifiedLookups");
    EXPECT_EQ(r[0], "0") << r[1];
    EXPECT_NE(r[1].find("[  PASSED  ] 1 test"), std::string::npos) << r[1];
}

TEST(CredutlWorld, PlainNamesWithoutDomain)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root for private UTS and mount namespaces";
    // Linux reports "(none)" as the domain name when none has been set, so it has to behave just
    // like an empty one.
    for (const char *none : {"", "(none)"}) {
        auto r = run_world(none, "ChildOnlyCredutl.QualifiedLookups");
        EXPECT_EQ(r[0], "0") << "domain '" << none << "': " << r[1];
        EXPECT_NE(r[1].find("[  PASSED  ] 1 test"), std::string::npos) << r[1];
    }
}
