// SID access-control lists (making, copying, the permission check), the
// credential mapping between hosts, and unique id generation.
#include "lib/platform/tbs_sid_acl.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "lib/ks/mem/stg.h"
#include "lib/platform/credmap.h"
#include "lib/platform/tbs_uuid_gen.h"

namespace {

// The initial zeros matter twice: count starts the group index at 0, and unused group slots
// compare equal later. The caller must pass no more groups than the fixed array holds.
credutl_sid_credentials_t creds(int uid, int gid, std::initializer_list<int> groups)
{
    credutl_sid_credentials_t c{};
    c.user = credutl_uid_to_sid(uid);
    c.group = credutl_gid_to_sid(gid);
    for (int g : groups)
        c.groups[c.count++] = credutl_gid_to_sid(g);
    return c;
}

} // namespace

TEST(SidAcl, CheckGrantsWhenOneOfTheCallersSidsHoldsEveryBit)
{
    // The order of entries is not what decides: a request passes if a single entry for one of the
    // caller's SIDs covers all requested bits.
    const tbs_sid_ace_t entries[] = {
        {credutl_uid_to_sid(100), 0x80 | 0x4000},
        {credutl_gid_to_sid(20), 0x40},
        {credutl_gid_to_sid(30), 0x4000},
        {credutl_uid_to_sid(100), 0x40}, // bits are per entry, not added up
    };
    tbs_sid_acl_h acl = TBS_SID_ACL_H_NULL;
    ASSERT_EQ(0, tbs_sid_acl_create(entries, 4, &acl));
    tbs_sid_acl_h copy = TBS_SID_ACL_H_NULL;
    ASSERT_EQ(0, tbs_sid_acl_copy(acl, &copy));
    // The original goes before the copy is used, so the checks below hold only if the copy has its
    // own entries. Freeing also resets the handle to null.
    tbs_sid_acl_free(&acl);
    EXPECT_EQ(TBS_SID_ACL_H_NULL, acl);
    ASSERT_NE(TBS_SID_ACL_H_NULL, copy);
    ASSERT_EQ(4u, copy->count);

    // Several callers below have primary group 1, the same as the object's group, and gain nothing
    // by it.
    const credutl_sid_t owner = credutl_uid_to_sid(1), group = credutl_gid_to_sid(1);
    const struct {
        credutl_sid_credentials_t who;
        uint32_t perms;
        int granted;
    } cases[] = {
        {creds(100, 1, {}), 0x80 | 0x4000, 1}, // the user's entry
        {creds(100, 1, {}), 0x40 | 0x4000, 0}, // two entries, neither with both bits
        {creds(7, 20, {}), 0x40, 1},           // primary group
        {creds(7, 1, {5, 30}), 0x4000, 1},     // supplementary group
        {creds(7, 1, {5, 30}), 0x40, 0},
        {creds(7, 1, {}), 0x80, 0},            // the owner's SID plays no part
    };
    for (const auto &c : cases) {
        // -1 is neither answer, so the check must store a result even when it refuses.
        int granted = -1;
        EXPECT_EQ(0, tbs_sid_acl_check_permission_creds(copy, c.perms, &c.who, &owner, &group, &granted));
        EXPECT_EQ(c.granted, granted) << credutl_sid_to_uid(&c.who.user) << " " << c.perms;
    }
    int granted = -1;
    // A null list grants nothing, even to the caller and permission the real list accepts, and the
    // call itself succeeds.
    EXPECT_EQ(0, tbs_sid_acl_check_permission_creds(TBS_SID_ACL_H_NULL, 0x80, &cases[0].who, &owner, &group, &granted));
    EXPECT_EQ(0, granted);
    tbs_sid_acl_free(&copy);

    tbs_sid_acl_h none = acl;
    EXPECT_EQ(0, tbs_sid_acl_copy(TBS_SID_ACL_H_NULL, &none));
    EXPECT_EQ(TBS_SID_ACL_H_NULL, none);
    // The array has just four elements, so the count has to be refused before the entries are
    // read.
    EXPECT_EQ(TBS_ST_EINVAL, tbs_sid_acl_create(entries, TBS_SID_ACL_MAX_ENTRIES + 1, &none));
}

TEST(CredMap, IdentitiesAreCopiedAndMalformedOnesRefused)
{
    const credutl_sid_credentials_t local = creds(100, 20, {30, 40});
    credutl_sid_credentials_t remote{}, back{};
    ASSERT_EQ(0, credmap_local_to_remote_sid(&local, "elsewhere", &remote));
    ASSERT_EQ(0, credmap_remote_to_local_sid(&remote, "elsewhere", &back));
    // Comparing whole structures also covers the unused group slots, not just the first two.
    EXPECT_EQ(0, memcmp(&local, &back, sizeof local));

    credutl_sid_t groups[2] = {credutl_gid_to_sid(30), credutl_gid_to_sid(40)};
    // This form points to its groups instead of containing them, so mapping must allocate an
    // array, which the caller then frees.
    credutl_whole_credentials_t whole{credutl_uid_to_sid(100), credutl_gid_to_sid(20), 2, groups};
    credutl_whole_credentials_t mapped{};
    ASSERT_EQ(0, credmap_local_to_remote_whole(&whole, "elsewhere", &mapped));
    ASSERT_NE(groups, mapped.groups); // a copy of its own
    EXPECT_EQ(2, mapped.count);
    EXPECT_TRUE(credutl_sid_eq(&groups[1], &mapped.groups[1]));
    credutl_free_whole_credentials(&mapped);

    credutl_sid_credentials_t bad = local;
    // Only the last group is spoiled, so validation that stopped at the user and primary group
    // would miss it.
    bad.groups[1].type = 9;
    EXPECT_EQ(TBS_ST_EINVAL, credmap_local_to_remote_sid(&bad, "elsewhere", &remote));
    // whole points at this array, so the change makes it malformed without touching whole itself.
    groups[0].length = 40;
    EXPECT_EQ(TBS_ST_EINVAL, credmap_local_to_remote_whole(&whole, "elsewhere", &mapped));

    tbs_sid_ace_t entries[] = {{credutl_uid_to_sid(100), 0x80}, {credutl_gid_to_sid(20), 0x40}};
    tbs_sid_acl_h acl = TBS_SID_ACL_H_NULL, local_acl = TBS_SID_ACL_H_NULL;
    ASSERT_EQ(0, tbs_sid_acl_create(entries, 2, &acl));
    ASSERT_EQ(0, credmap_sid_acl_remote_to_local("elsewhere", 1, acl, &local_acl));
    ASSERT_NE(acl, local_acl);
    EXPECT_EQ(2u, local_acl->count);
    tbs_sid_acl_free(&local_acl);
    // The fault is in the second entry, so each entry has to be validated, not just the first.
    acl->entries[1].sid.type = 7;
    EXPECT_EQ(TBS_ST_EINVAL, credmap_sid_acl_remote_to_local("elsewhere", 1, acl, &local_acl));
    // The earlier free set this handle to null, and the refused conversion leaves it so: there is
    // nothing to release.
    EXPECT_EQ(TBS_SID_ACL_H_NULL, local_acl);
    tbs_sid_acl_free(&acl);
}

TEST(UuidGen, RandomVersionFourIds)
{
    // Equal ids collapse into one element, so the final size is 1000 only if no two matched.
    std::set<std::string> seen;
    for (int i = 0; i < 1000; i++) {
        tbs_uuid_t u{};
        ASSERT_EQ(0, tbs_uuid_gen(&u));
        // The top four bits hold the version, 4 for random ids, and the top two bits of
        // clock_seq_hi hold the variant, binary 10.
        EXPECT_EQ(0x4000, u.time_hi_and_version & 0xf000);
        EXPECT_EQ(0x80, u.clock_seq_hi & 0xc0);
        char text[TBS_UUID_STR_LEN];
        seen.insert(tbs_uuid_to_str(&u, text));
    }
    EXPECT_EQ(1000u, seen.size());
}
