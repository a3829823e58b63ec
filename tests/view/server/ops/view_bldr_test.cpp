// Build sessions: ids, reference times, look-up by build handle, closing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <time.h>

#include <map>
#include <set>
#include <vector>

#include "lib/ks/proc/rt.h"
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/server/store/view_store.h"
#include "lib/view/server/view_server.h"
#include "tests/support/clocks.h"

namespace {

using vlmtest::HandClock;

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

// An id later than the clock is not handed out, nor waited for in the
// server's one thread: the ids start again from a span below the clock.
TEST(ViewBldr, IdAheadOfClockStartsAgainBelowIt)
{
    view_call_ctx ctx = root_ctx();
    const uint32_t ahead = (uint32_t)time(nullptr) + 3600;
    lensd.view_bld_session_time = ahead;
    const int sleeps = bldr_state.bldr_session_sleeps;
    tbs_timeval_t zero{0, 0};
    uint32_t id = 0;
    const uint32_t before = (uint32_t)time(nullptr);
    ASSERT_EQ(0, view_bld_session_flags(&ctx, &zero, 0, &id));
    EXPECT_LE(id, (uint32_t)time(nullptr));
    EXPECT_GE(id, before - 3000000);
    EXPECT_EQ(sleeps, bldr_state.bldr_session_sleeps);
    EXPECT_EQ(id + 1, lensd.view_bld_session_time);
    EXPECT_EQ(1u, bldr_session_count());
    bldr_reset();
}

// A caller that opens and closes sessions without end never uses the ids
// up: with the next id ten seconds behind the clock, 20,000 pairs are each
// answered with an id no later than the clock, and an id still open (kept
// across the wrap) is never handed out again.
TEST(ViewBldr, OpeningAndClosingNeverUsesTheIdsUp)
{
    view_call_ctx ctx = root_ctx();
    lensd.view_bld_session_time = (uint32_t)time(nullptr) - 10;
    tbs_timeval_t zero{0, 0};
    std::set<uint32_t> kept;
    for (int i = 0; i < 5; i++) {
        uint32_t id = 0;
        ASSERT_EQ(0, view_bld_session_flags(&ctx, &zero, 0, &id));
        kept.insert(id);
    }
    std::map<int, int> statuses;
    for (int i = 0; i < 20000; i++) {
        uint32_t id = 0;
        const tbs_status_t st = view_bld_session_flags(&ctx, &zero, 0, &id);
        statuses[st]++;
        if (st != 0)
            continue;
        ASSERT_LE(id, (uint32_t)time(nullptr)) << "pair " << i;
        ASSERT_EQ(0u, kept.count(id)) << "pair " << i << ": an open session's id again";
        ASSERT_EQ(0, view_bld_session_free(&ctx, id));
    }
    EXPECT_EQ((std::map<int, int>{{0, 20000}}), statuses);
    EXPECT_EQ(5u, bldr_session_count());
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
// does the one the opening request itself names. Driven by the loop's clock.
TEST(ViewBldr, IdleSessionsExpireOnTheLoopClock)
{
    const long idle = bldr_state.bldr_session_idle_limit;
    bldr_state.bldr_session_idle_limit = 100;
    HandClock clock(10000 - 500);
    lensd.view_bld_session_time = (uint32_t)time(nullptr) - 1000;
    view_call_ctx ctx = root_ctx();
    tbs_timeval_t zero{0, 0};
    uint32_t stale = 0, used = 0, named = 0, id = 0;
    ASSERT_EQ(0, view_bld_session_flags(&ctx, &zero, 0, &stale));
    ASSERT_EQ(0, view_bld_session_flags(&ctx, &zero, 0, &used));
    ASSERT_EQ(0, view_bld_session_flags(&ctx, &zero, 0, &named));
    int st = -1;
    view_bhandle_t h{used, 0};
    clock.set(10000 - 50);
    ASSERT_EQ(used, bldr_get_bld_rec(&h, &st)->id); // used 450 s later
    clock.set(10000);
    h.build_session = named;
    ctx.bld_rec = bldr_get_bld_rec(&h, &st); // the opening request names this one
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
    clock.set(10001);
    ASSERT_EQ(0, view_bld_session_flags(&ctx, &zero, 0, &id));
    EXPECT_EQ(1u, bldr_session_count());
    bldr_reset();
    bldr_state.bldr_session_idle_limit = idle;
}

// Many open sessions: each is found by its id, the newest and the oldest
// alike, and unknown ids give the default record.
TEST(ViewBldr, ManySessionsAreEachFound)
{
    const unsigned max_all = bldr_state.bldr_max_sessions, max_user = bldr_state.bldr_max_user_sessions;
    constexpr unsigned N = 20000;
    bldr_state.bldr_max_sessions = 2 * N; // a tenth is kept for root and the owner from a reserved port
    bldr_state.bldr_max_user_sessions = N;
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

namespace {

// Serves the next openings as a request from addr:port.
sockaddr_in caller_at(const char *addr, uint16_t port)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    inet_pton(AF_INET, addr, &sin.sin_addr);
    return sin;
}

view_call_ctx user_ctx(int uid)
{
    view_call_ctx ctx{};
    ctx.creds.user = credutl_uid_to_sid(uid);
    ctx.creds.group = credutl_gid_to_sid(uid);
    return ctx;
}

// Opens a session as uid from addr:port: the status.
int open_as(int uid, const char *addr, uint16_t port, uint32_t *id = nullptr)
{
    const sockaddr_in sin = caller_at(addr, port);
    imsg_client_lines_serving(true, reinterpret_cast<const sockaddr *>(&sin));
    view_call_ctx ctx = user_ctx(uid);
    tbs_timeval_t zero{0, 0};
    uint32_t got = 0;
    const int st = view_bld_session_flags(&ctx, &zero, 0, &got);
    imsg_client_lines_serving(false, nullptr);
    if (id != nullptr)
        *id = got;
    return st;
}

// The bounds the tests of callers' shares run under (a table of 100, 10 kept
// for root and the owner, uid 77; 30 a host, 20 a connection), the view
// open to all; everything as it was, and no session open, afterwards.
struct SharedLimits {
    const bldr_state_t saved = bldr_state;
    SharedLimits()
    {
        bldr_state.bldr_max_sessions = 100;
        bldr_state.bldr_max_user_sessions = 1000;
        bldr_state.bldr_max_host_sessions = 30;
        bldr_state.bldr_max_conn_sessions = 20;
        bldr_state.bldr_session_pressure_idle = 300;
        lensd.view_sid_creds.user = credutl_uid_to_sid(77);
        lensd.view_mode = 0777;
        lensd.view_bld_session_time = (uint32_t)time(nullptr) - 100000;
    }
    ~SharedLimits()
    {
        bldr_reset();
        bldr_state.bldr_max_sessions = saved.bldr_max_sessions;
        bldr_state.bldr_max_user_sessions = saved.bldr_max_user_sessions;
        bldr_state.bldr_max_host_sessions = saved.bldr_max_host_sessions;
        bldr_state.bldr_max_conn_sessions = saved.bldr_max_conn_sessions;
        bldr_state.bldr_session_pressure_idle = saved.bldr_session_pressure_idle;
        lensd.view_sid_creds = {};
        lensd.view_mode = 0;
    }
};

} // namespace

// A claimed uid proves nothing: the sessions of callers who are not root or
// the view's owner from a reserved port are bounded per connection and per
// host as well (every loopback address one host), whatever uids they claim,
// and a tenth of the table stays for root and the owner from a reserved
// port. Under a bound's pressure the sessions idle past the pressure limit
// (on the loop's clock) are closed; those in use, and those of root and
// the owner, stay.
TEST(ViewBldr, ClaimedUidsShareTheirHostsBoundsAndRoomIsKeptForTheOwner)
{
    const SharedLimits limits;
    HandClock clock(5000);

    std::map<int, int> st;
    for (int uid = 1000; uid < 1010; uid++) // ten claimed uids on one connection
        for (int i = 0; i < 5; i++)
            st[open_as(uid, "127.0.0.2", 40000)]++;
    EXPECT_EQ((std::map<int, int>{{0, 20}, {TBS_ST_ENOMEM, 30}}), st) << "the connection's bound";
    st.clear();
    for (int i = 0; i < 20; i++)
        st[open_as(2000 + i, "127.0.0.2", 40001)]++;
    EXPECT_EQ((std::map<int, int>{{0, 10}, {TBS_ST_ENOMEM, 10}}), st) << "the host's bound";
    EXPECT_EQ(TBS_ST_ENOMEM, open_as(3000, "127.9.8.7", 40002)) << "another loopback address is the same host";

    // Three other hosts hold half of the table but the tenth kept, together.
    uint32_t in_use = 0;
    st.clear();
    for (const char *host : {"203.0.113.1", "203.0.113.2", "203.0.113.3"}) {
        for (int i = 0; i < 20; i++) {
            uint32_t id = 0;
            const int got = open_as(4000 + i, host, (uint16_t)(41000 + i / 10), &id);
            st[got]++;
            if (got == 0)
                in_use = id;
        }
    }
    EXPECT_EQ((std::map<int, int>{{0, 45}, {TBS_ST_ENOMEM, 15}}), st) << "the other hosts' bound";
    EXPECT_EQ(75u, bldr_session_count());
    bldr_state.bldr_max_sessions = 83; // 8 kept: the table is full but for them
    EXPECT_EQ(TBS_ST_ENOMEM, open_as(5000, "203.0.113.4", 42000)) << "the rest is kept";
    EXPECT_EQ(TBS_ST_ENOMEM, open_as(77, "127.0.0.1", 42001)) << "the owner's uid from an unreserved port";
    uint32_t owners = 0;
    EXPECT_EQ(0, open_as(77, "127.0.0.1", 700, &owners)) << "the owner from a reserved port";
    EXPECT_EQ(0, open_as(0, "127.0.0.1", 701)) << "root from a reserved port";
    EXPECT_EQ(77u, bldr_session_count());

    // Five minutes on, one session used meanwhile: the next opening closes
    // the idle sessions of callers not trusted, and no more.
    clock.set(5000 + 200);
    int status = -1;
    view_bhandle_t h{in_use, 0};
    ASSERT_EQ(in_use, bldr_get_bld_rec(&h, &status)->id);
    clock.set(5000 + 301);
    EXPECT_EQ(0, open_as(6000, "127.0.0.5", 43000)) << "a member, once the idle sessions are closed";
    EXPECT_EQ(4u, bldr_session_count());
    EXPECT_EQ(in_use, bldr_get_bld_rec(&h, &status)->id);
    h.build_session = owners;
    EXPECT_EQ(owners, bldr_get_bld_rec(&h, &status)->id);

    // Claims to the owner's uid from unreserved ports use up their own
    // share of its bound, not the owner's.
    bldr_reset();
    bldr_state.bldr_max_user_sessions = 3;
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(0, open_as(77, "127.0.0.9", (uint16_t)(44000 + i)));
    EXPECT_EQ(TBS_ST_ENOMEM, open_as(77, "127.0.0.9", 44003));
    EXPECT_EQ(0, open_as(77, "127.0.0.1", 702)) << "the owner from a reserved port";
}

// Sessions from other hosts count against one bound together, half of the
// table but the tenth kept, whatever addresses and uids they come from:
// six addresses of one host, each within its own bound, cannot fill the
// table, and a member and the owner calling from this host from
// unreserved ports find room. Closing a remote session frees its share.
TEST(ViewBldr, OtherHostsAddressesCannotFillTheTable)
{
    const SharedLimits limits; // 45 for other hosts
    HandClock clock(9000);

    std::map<int, int> st;
    uint32_t last = 0;
    for (int a = 1; a <= 6; a++) {
        const std::string addr = "198.51.100." + std::to_string(a);
        for (int i = 0; i < 30; i++) {
            uint32_t id = 0;
            const int got = open_as(5000 + a, addr.c_str(), (uint16_t)(40000 + i / 15), &id);
            st[got]++;
            if (got == 0)
                last = id;
        }
    }
    EXPECT_EQ((std::map<int, int>{{0, 45}, {TBS_ST_ENOMEM, 135}}), st);
    EXPECT_EQ(0, open_as(6000, "127.0.0.1", 45000)) << "a member on this host";
    EXPECT_EQ(0, open_as(77, "127.0.0.1", 45001)) << "the owner from an unreserved port";

    view_call_ctx owner = user_ctx(77);
    ASSERT_EQ(0, view_bld_session_free(&owner, last));
    EXPECT_EQ(0, open_as(5002, "198.51.100.2", 45002)) << "a remote session closed frees its share";
    EXPECT_EQ(TBS_ST_ENOMEM, open_as(5002, "198.51.100.2", 45003));
}
