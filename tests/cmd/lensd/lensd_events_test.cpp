// The view event log through a real lensd (procedure 32) against the
// repository test double: the reset marker of a new repository entry, serial
// bounds, an unknown replica, a repository event that reloads the cache, and
// the records the namespace operations leave, newest first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cmd/lensd/lensd_lookup_fixture.h"

using namespace lensdtest;

namespace {

constexpr uint32_t RESET = 0x4000, NAME_REMOVED = 0x4001, CHANGED = 0x4003;
constexpr const char *UNKNOWN_REPLICA = "11111111.22223333.4444.77:77:77:77:77:77";

// The repository's one event before the view starts, and a later one.
std::string event_line(int serial, int dbid)
{
    return "event " + std::to_string(serial) + " op=5 oid=" + oid_text(dbid) + " elem=" + std::to_string(dbid) +
           " mtype=5\n";
}

// A validity window of 1 s, so that a test sees the repository's events soon.
const std::vector<std::string> SHORT_VALIDITY = {"VLM_TEST_LENSD_VOB_SECONDS=150,60,1"};

Answer events(LookupView &v, uint32_t bound = 0, uint32_t max = VIEW_EVENTS_MAX, Proto p = TCP)
{
    return events_get_vob(v.cl(), p, uuid_of(LOOKUP_REPLICA), bound, max);
}

bool is_marker(const view_event_t &e)
{
    return e.code == RESET && e.mtype == 0 && tbs_oid_eq(&e.obj_oid, &TBS_OID_NULL) &&
           tbs_oid_eq(&e.elem_oid, &TBS_OID_NULL);
}

} // namespace

TEST(LensdEvents, ResetMarkerBoundsAndUnknownReplica)
{
    LookupView v(Repo().file(200).entry(102, "f", 200).text + event_line(1, 200), spec::standard());
    v.start(SHORT_VALIDITY);
    ASSERT_EQ(0, v.root().status) << v.srv().output();

    for (Proto p : {TCP, UDP}) {
        const Answer a = events(v, 0, VIEW_EVENTS_MAX, p);
        ASSERT_EQ(0, a.status) << v.srv().output();
        EXPECT_EQ(2u, a.kind);
        ASSERT_EQ(1u, a.events.size());
        EXPECT_TRUE(is_marker(a.events[0]));
    }
    const uint32_t first = events(v).events.at(0).serial;
    // A bound at the oldest serial gives none; 500 asked is served.
    const Answer none = events(v, first);
    EXPECT_EQ(0, none.status);
    EXPECT_TRUE(none.events.empty());
    EXPECT_EQ(1u, events(v, first + 1).events.size());
    EXPECT_EQ(1u, events(v, 0, 500).events.size());
    EXPECT_EQ(0u, events(v, 0, 0).events.size());

    EXPECT_EQ(1016, events_get_vob(v.cl(), TCP, uuid_of(UNKNOWN_REPLICA)).status);
    EXPECT_EQ(1016, events_get_vob(v.cl(), UDP, uuid_of(UNKNOWN_REPLICA)).status);

    // The repository logs an event: the next validation reloads the
    // repository's cache, and the ring holds a new marker alone.
    v.reload(Repo().file(200).entry(102, "f", 200).text + event_line(1, 200) + event_line(2, 200));
    usleep(1300000);
    const Answer after = events(v);
    ASSERT_EQ(0, after.status);
    ASSERT_EQ(1u, after.events.size());
    EXPECT_TRUE(is_marker(after.events[0]));
    EXPECT_GT(after.events[0].serial, first);

    v.stop();
    EXPECT_EQ(0, v.last_exit()) << v.last_output();
}
