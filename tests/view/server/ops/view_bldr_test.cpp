// Build sessions: ids, reference times, look-up by build handle, closing.
#include <gtest/gtest.h>
#include <time.h>

#include <vector>

#include "lib/view/server/ops/view_ops.h"
#include "lib/view/server/view_server.h"

namespace {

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
    lensd.view_bld_session_time = now - 3000000;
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
    EXPECT_EQ(&bldr_state.bldr_default_bld_rec, rec);
    EXPECT_EQ(0u, rec->ref_time.tv_sec + rec->flags);

    EXPECT_EQ(1072, view_bld_session_free(&ctx, 0));
    EXPECT_EQ(0, view_bld_session_free(&ctx, 999)); // unknown id: not an error

    lensd.view_bld_session_time = (uint32_t)time(nullptr) - 10;
    tbs_timeval_t zero{0, 0};
    uint32_t id = 0;
    ASSERT_EQ(0, view_bld_session_flags(&ctx, &zero, 0, &id));
    h.build_session = id;
    ctx.bld_rec = bldr_get_bld_rec(&h, &st);
    ASSERT_EQ(id, ctx.bld_rec->id);
    ASSERT_EQ(0, view_bld_session_free(&ctx, id));
    EXPECT_EQ(nullptr, ctx.bld_rec);
    EXPECT_EQ(&bldr_state.bldr_default_bld_rec, bldr_get_bld_rec(&h, &st));
}

// An id later than the clock is refused at once (the caller tries again),
// not waited for in the server's one thread; the counter is left as it was.
TEST(ViewBldr, IdAheadOfClockIsRefusedWithoutWaiting)
{
    view_call_ctx ctx = root_ctx();
    const uint32_t ahead = (uint32_t)time(nullptr) + 3600;
    lensd.view_bld_session_time = ahead;
    const int sleeps = bldr_state.bldr_session_sleeps;
    tbs_timeval_t zero{0, 0};
    uint32_t id = 0;
    EXPECT_EQ(100022, view_bld_session_flags(&ctx, &zero, 0, &id));
    EXPECT_EQ(sleeps, bldr_state.bldr_session_sleeps);
    EXPECT_EQ(ahead, lensd.view_bld_session_time);
    EXPECT_EQ(0u, bldr_session_count());
    bldr_reset();
}

// Open sessions are bounded per opener's uid and overall: past a bound the
// opening answers 1062 and nothing is kept; a closed session makes room.
TEST(ViewBldr, OpenSessionsAreBoundedPerUserAndOverall)
{
    const unsigned max_all = bldr_state.bldr_max_sessions, max_user = bldr_state.bldr_max_user_sessions;
    bldr_state.bldr_max_sessions = 5;
    bldr_state.bldr_max_user_sessions = 3;
    lensd.view_bld_session_time = (uint32_t)time(nullptr) - 1000;
    view_call_ctx a = root_ctx(), b = root_ctx();
    b.creds.user = credutl_uid_to_sid(77);
    lensd.view_sid_creds.user = credutl_uid_to_sid(77); // b owns the view
    tbs_timeval_t zero{0, 0};
    uint32_t id = 0, first_a = 0;
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(0, view_bld_session_flags(&a, &zero, 0, i == 0 ? &first_a : &id));
    EXPECT_EQ(1062, view_bld_session_flags(&a, &zero, 0, &id)) << "a's own bound";
    ASSERT_EQ(0, view_bld_session_flags(&b, &zero, 0, &id)) << "another caller is not held back by a";
    ASSERT_EQ(0, view_bld_session_flags(&b, &zero, 0, &id));
    EXPECT_EQ(5u, bldr_session_count());
    EXPECT_EQ(1062, view_bld_session_flags(&b, &zero, 0, &id)) << "the overall bound";
    EXPECT_EQ(5u, bldr_session_count());

    ASSERT_EQ(0, view_bld_session_free(&a, first_a));
    EXPECT_EQ(4u, bldr_session_count());
    ASSERT_EQ(0, view_bld_session_flags(&a, &zero, 0, &id)) << "a closed one makes room for its opener";
    int st = -1;
    view_bhandle_t h{first_a, 0};
    EXPECT_EQ(&bldr_state.bldr_default_bld_rec, bldr_get_bld_rec(&h, &st)) << "a closed session is not found";
    bldr_reset();
    EXPECT_EQ(0u, bldr_session_count());
    ASSERT_EQ(0, view_bld_session_flags(&a, &zero, 0, &id)) << "reset empties the per-user counts too";
    bldr_reset();
    bldr_state.bldr_max_sessions = max_all;
    bldr_state.bldr_max_user_sessions = max_user;
    lensd.view_sid_creds = {};
}

// A session unused for longer than the idle limit is closed when the next
// one is opened; one used since (through its build handle) stays, and so
// does the one the opening request itself names. Driven by the view's clock.
TEST(ViewBldr, IdleSessionsExpireOnTheViewClock)
{
    const long idle = bldr_state.bldr_session_idle_limit;
    bldr_state.bldr_session_idle_limit = 100;
    const uint32_t now = (uint32_t)time(nullptr);
    lensd.view_bld_session_time = now - 1000;
    view_call_ctx ctx = root_ctx();
    tbs_timeval_t zero{0, 0};
    uint32_t stale = 0, used = 0, named = 0, id = 0;
    view_time = {(int32_t)now - 500, 0};
    ASSERT_EQ(0, view_bld_session_flags(&ctx, &zero, 0, &stale));
    ASSERT_EQ(0, view_bld_session_flags(&ctx, &zero, 0, &used));
    ASSERT_EQ(0, view_bld_session_flags(&ctx, &zero, 0, &named));
    int st = -1;
    view_bhandle_t h{used, 0};
    view_time = {(int32_t)now - 50, 0};
    ASSERT_EQ(used, bldr_get_bld_rec(&h, &st)->id); // used 450 s later
    view_time = {(int32_t)now, 0};
    h.build_session = named;
    ctx.bld_rec = bldr_get_bld_rec(&h, &st); // the opening request names this one
    view_time = {(int32_t)now, 1};
    ASSERT_EQ(0, view_bld_session_flags(&ctx, &zero, 0, &id));
    EXPECT_EQ(3u, bldr_session_count());
    h.build_session = stale;
    EXPECT_EQ(&bldr_state.bldr_default_bld_rec, bldr_get_bld_rec(&h, &st)) << "idle 500 s: closed";
    h.build_session = used;
    EXPECT_EQ(used, bldr_get_bld_rec(&h, &st)->id);
    h.build_session = named;
    EXPECT_EQ(named, bldr_get_bld_rec(&h, &st)->id);

    // Limit 0: every session not used by the opening request goes.
    bldr_state.bldr_session_idle_limit = 0;
    ctx.bld_rec = &bldr_state.bldr_default_bld_rec;
    view_time = {(int32_t)now, 2};
    ASSERT_EQ(0, view_bld_session_flags(&ctx, &zero, 0, &id));
    EXPECT_EQ(1u, bldr_session_count());
    bldr_reset();
    bldr_state.bldr_session_idle_limit = idle;
    view_time = {0, 0};
}

// Many open sessions: each is found by its id, the newest and the oldest
// alike, and unknown ids give the default record.
TEST(ViewBldr, ManySessionsAreEachFound)
{
    const unsigned max_all = bldr_state.bldr_max_sessions, max_user = bldr_state.bldr_max_user_sessions;
    constexpr unsigned N = 20000;
    bldr_state.bldr_max_sessions = bldr_state.bldr_max_user_sessions = N;
    lensd.view_bld_session_time = (uint32_t)time(nullptr) - 2 * N;
    view_call_ctx ctx = root_ctx();
    tbs_timeval_t zero{0, 0};
    std::vector<uint32_t> ids(N);
    for (unsigned i = 0; i < N; i++)
        ASSERT_EQ(0, view_bld_session_flags(&ctx, &zero, i, &ids[i]));
    int st = -1;
    for (unsigned i = 0; i < N; i++) {
        view_bhandle_t h{ids[i], 0};
        const bldr_rec_t *rec = bldr_get_bld_rec(&h, &st);
        ASSERT_EQ(ids[i], rec->id);
        ASSERT_EQ(i, rec->flags);
    }
    view_bhandle_t unknown{ids.back() + 1, 0};
    EXPECT_EQ(&bldr_state.bldr_default_bld_rec, bldr_get_bld_rec(&unknown, &st));
    bldr_reset();
    bldr_state.bldr_max_sessions = max_all;
    bldr_state.bldr_max_user_sessions = max_user;
}

TEST(ViewBldr, ViewAccessCheck)
{
    lensd.view_sid_creds.user = credutl_uid_to_sid(100);
    lensd.view_sid_creds.group = credutl_gid_to_sid(200);
    view_call_ctx owner{};
    owner.creds.user = credutl_uid_to_sid(100);
    owner.creds.group = credutl_gid_to_sid(1);
    view_call_ctx member{};
    member.creds.user = credutl_uid_to_sid(101);
    member.creds.group = credutl_gid_to_sid(200);
    view_call_ctx other{};
    other.creds.user = credutl_uid_to_sid(102);
    other.creds.group = credutl_gid_to_sid(3);
    lensd.view_mode = 0755;
    EXPECT_EQ(0, acl_check_view_mod(&owner, ACL_CHECK_WRITE));
    EXPECT_EQ(1063, acl_check_view_mod(&member, ACL_CHECK_WRITE));
    EXPECT_EQ(0, acl_check_view_mod(&member, ACL_CHECK_READ));
    EXPECT_EQ(1063, acl_check_view_mod(&other, ACL_CHECK_WRITE));
    lensd.view_mode = 0770;
    EXPECT_EQ(0, acl_check_view_mod(&member, ACL_CHECK_WRITE));
    EXPECT_EQ(1063, acl_check_view_mod(&other, ACL_CHECK_READ));
    tbs_timeval_t zero{0, 0};
    uint32_t id;
    EXPECT_EQ(1063, view_bld_session_flags(&other, &zero, 0, &id));
}
