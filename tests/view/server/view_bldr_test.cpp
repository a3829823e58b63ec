// Build sessions: ids, reference times, look-up by build handle, closing.
#include <gtest/gtest.h>
#include <time.h>

#include "lib/view/server/ops/view_ops.h"
#include "lib/view/server/view_server.h"

namespace {

// The build record pointer is left null here, so a test that needs a session in the context sets
// bld_rec itself.
view_call_ctx root_ctx()
{
    view_call_ctx ctx{};
    ctx.creds.user = credutl_uid_to_sid(0);
    ctx.creds.group = credutl_gid_to_sid(0);
    return ctx;
}

} // namespace

TEST(ViewBldr, IdsStartAtSeedAndGrow)
{
    uint32_t now = (uint32_t)time(nullptr);
    // Starting 3000000 seconds (about 34 days) behind the clock leaves room for consecutive ids
    // without any having to wait for the clock to catch up.
    view_bld_session_time = now - 3000000;
    view_time = {(int32_t)now, 5};
    view_call_ctx ctx = root_ctx();
    tbs_timeval_t zero{0, 0}, given{1234, 5};
    uint32_t id1 = 0, id2 = 0;
    ASSERT_EQ(0, view_bld_session_flags(&ctx, &zero, 7, &id1));
    ASSERT_EQ(0, view_bld_session_flags(&ctx, &given, 0, &id2));
    EXPECT_EQ(now - 3000000, id1);
    EXPECT_EQ(id1 + 1, id2);

    int st = -1;
    view_bhandle_t h{id1, 0};
    bldr_rec_t *rec = bldr_get_bld_rec(&h, &st);
    EXPECT_EQ(0, st);
    EXPECT_EQ(id1, rec->id);
    EXPECT_EQ(7u, rec->flags);
    EXPECT_EQ(view_time.tv_sec, rec->ref_time.tv_sec); // zero reference time: the request's stamp
    h.build_session = id2;
    EXPECT_EQ(1234, bldr_get_bld_rec(&h, &st)->ref_time.tv_sec);

    // The reference time query takes no session id. It works from the record in the context, so
    // bld_rec has to be set first.
    ctx.bld_rec = bldr_get_bld_rec(&h, &st);
    tbs_timeval_t rt{};
    ASSERT_EQ(0, view_bld_get_ref_time(&ctx, &rt));
    EXPECT_EQ(1234, rt.tv_sec);
    bldr_reset();
}

TEST(ViewBldr, UnknownHandleGivesDefaultAndFreeRules)
{
    view_call_ctx ctx = root_ctx();
    int st = -1;
    view_bhandle_t h{12345, 0};
    bldr_rec_t *rec = bldr_get_bld_rec(&h, &st);
    // Comparing addresses shows that a failed look-up hands back the one shared default record,
    // not null or a fresh copy.
    EXPECT_EQ(&bldr_default_bld_rec, rec);
    EXPECT_EQ(0u, rec->ref_time.tv_sec + rec->flags);

    // Id 0 is refused with 1072, unlike a non-zero id that matches no session.
    EXPECT_EQ(1072, view_bld_session_free(&ctx, 0));
    EXPECT_EQ(0, view_bld_session_free(&ctx, 999)); // unknown id: not an error

    view_bld_session_time = (uint32_t)time(nullptr) - 10;
    tbs_timeval_t zero{0, 0};
    uint32_t id = 0;
    ASSERT_EQ(0, view_bld_session_flags(&ctx, &zero, 0, &id));
    h.build_session = id;
    // The context points at the very session about to be closed, so the close has to clear that
    // pointer as well as drop the record. The handle keeps the old id for the last look-up.
    ctx.bld_rec = bldr_get_bld_rec(&h, &st);
    ASSERT_EQ(id, ctx.bld_rec->id);
    ASSERT_EQ(0, view_bld_session_free(&ctx, id));
    EXPECT_EQ(nullptr, ctx.bld_rec);
    EXPECT_EQ(&bldr_default_bld_rec, bldr_get_bld_rec(&h, &st));
}

TEST(ViewBldr, IdAheadOfClockWaits)
{
    view_call_ctx ctx = root_ctx();
    // With the clock at T the next id would be T + 1, so the call must sleep until the clock
    // reaches it. The sleep counter is compared with its earlier value because it may not start at
    // zero.
    view_bld_session_time = (uint32_t)time(nullptr) + 1;
    int sleeps = bldr_session_sleeps;
    tbs_timeval_t zero{0, 0};
    uint32_t id = 0;
    ASSERT_EQ(0, view_bld_session_flags(&ctx, &zero, 0, &id));
    EXPECT_GT(bldr_session_sleeps, sleeps);
    EXPECT_LE(id, (uint32_t)time(nullptr));
    bldr_reset();
}

TEST(ViewBldr, ViewAccessCheck)
{
    // The owner matches the view by user only (100, group 1), the member by group only (200), and
    // the third caller by neither, so each falls under a different digit of the mode.
    view_sid_creds.user = credutl_uid_to_sid(100);
    view_sid_creds.group = credutl_gid_to_sid(200);
    view_call_ctx owner{};
    owner.creds.user = credutl_uid_to_sid(100);
    owner.creds.group = credutl_gid_to_sid(1);
    view_call_ctx member{};
    member.creds.user = credutl_uid_to_sid(101);
    member.creds.group = credutl_gid_to_sid(200);
    view_call_ctx other{};
    other.creds.user = credutl_uid_to_sid(102);
    other.creds.group = credutl_gid_to_sid(3);
    view_mode = 0755;
    EXPECT_EQ(0, acl_check_view_mod(&owner, ACL_CHECK_WRITE));
    EXPECT_EQ(1063, acl_check_view_mod(&member, ACL_CHECK_WRITE));
    EXPECT_EQ(0, acl_check_view_mod(&member, ACL_CHECK_READ));
    EXPECT_EQ(1063, acl_check_view_mod(&other, ACL_CHECK_WRITE));
    view_mode = 0770;
    EXPECT_EQ(0, acl_check_view_mod(&member, ACL_CHECK_WRITE));
    EXPECT_EQ(1063, acl_check_view_mod(&other, ACL_CHECK_READ));
    tbs_timeval_t zero{0, 0};
    uint32_t id;
    // Opening a session goes through the view's access check too: mode 0770 gives others nothing.
    // The id is never read, so it can stay unset.
    EXPECT_EQ(1063, view_bld_session_flags(&other, &zero, 0, &id));
}
