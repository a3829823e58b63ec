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

// A type removal in the repository (one before the view starts, a later
// one): an event that reloads the repository's cache.
std::string event_line(int serial, int dbid)
{
    return "event " + std::to_string(serial) + " op=6 oid=" + oid_text(dbid) + " elem=" + std::to_string(dbid) +
           " mtype=13\n";
}

// A validity window of 1 s on the clock the test drives, so that a test sees
// the repository's events soon.
const std::string SHORT_VALIDITY = "VLM_TEST_LENSD_VOB_SECONDS=150,60,1";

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
    DrivenClock clock{v.site().root()};
    v.start({SHORT_VALIDITY, clock.env()});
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

    EXPECT_EQ(TBS_ST_VOB_UNKNOWN, events_get_vob(v.cl(), TCP, uuid_of(UNKNOWN_REPLICA)).status);
    EXPECT_EQ(TBS_ST_VOB_UNKNOWN, events_get_vob(v.cl(), UDP, uuid_of(UNKNOWN_REPLICA)).status);

    // The repository logs an event: the next validation reloads the
    // repository's cache, and the ring holds a new marker alone.
    v.reload(Repo().file(200).entry(102, "f", 200).text + event_line(1, 200) + event_line(2, 200));
    clock.advance(v.cl(), 1);
    const Answer after = events(v);
    ASSERT_EQ(0, after.status);
    ASSERT_EQ(1u, after.events.size());
    EXPECT_TRUE(is_marker(after.events[0]));
    EXPECT_GT(after.events[0].serial, first);

    v.stop();
    EXPECT_EQ(0, v.last_exit()) << v.last_output();
}

namespace {

view_set_attr_t events_plain_file()
{
    view_set_attr_t sa{};
    sa.type = TBS_FTYPE_REG;
    sa.mask = VIEW_SATTR_MODE;
    sa.mode = 0644;
    return sa;
}

bool same_object(const view_event_t &e, const view_vstat_t &vs, uint32_t code)
{
    return e.code == code && e.mtype == vs.mtype && tbs_oid_eq(&e.obj_oid, &vs.obj_oid) &&
           tbs_oid_eq(&e.elem_oid, &vs.elem_oid);
}

} // namespace

// Create, rename and remove in the root: the directory's change (create and
// rename, one record as the same change twice), the removed file's name,
// the directory's change again, newest first, then the reset marker.
TEST(LensdEvents, NamespaceChangesNewestFirstThenTheMarker)
{
    LookupView v("", spec::standard());
    v.start();
    const Answer root = v.root();
    ASSERT_EQ(0, root.status) << v.srv().output();
    const uint32_t marker = events(v).events.at(0).serial;

    const Answer made = ns_create(v.cl(), TCP, root.file, "f", events_plain_file());
    ASSERT_EQ(0, made.status) << v.srv().output();
    ASSERT_EQ(0, ns_rename(v.cl(), TCP, root.file, "f", root.file, "g").status);
    const Answer gone = ns_remove(v.cl(), TCP, root.file, "g");
    ASSERT_EQ(0, gone.status);

    const Answer a = events(v);
    ASSERT_EQ(0, a.status);
    ASSERT_EQ(4u, a.events.size());
    EXPECT_TRUE(same_object(a.events[0], gone.dir_vstat, CHANGED));
    EXPECT_TRUE(same_object(a.events[1], made.vstat, NAME_REMOVED));
    EXPECT_TRUE(same_object(a.events[2], made.dir_vstat, CHANGED));
    EXPECT_TRUE(is_marker(a.events[3]));
    EXPECT_EQ(marker, a.events[3].serial);
    // Create and rename made one record, under the rename's serial.
    EXPECT_EQ(marker + 2, a.events[2].serial);
    EXPECT_EQ(marker + 3, a.events[1].serial);
    EXPECT_EQ(marker + 4, a.events[0].serial);
    EXPECT_TRUE(events(v, marker).events.empty());
    EXPECT_EQ(2u, events(v, marker + 3).events.size());

    // 60 more creates and removes add two records each: 500 asked, 100 answered.
    for (int i = 0; i < 60; i++) {
        const std::string name = "n" + std::to_string(i);
        ASSERT_EQ(0, ns_create(v.cl(), TCP, root.file, name, events_plain_file()).status) << name;
        ASSERT_EQ(0, ns_remove(v.cl(), TCP, root.file, name).status) << name;
    }
    for (Proto p : {TCP, UDP}) {
        const Answer many = events(v, 0, 500, p);
        ASSERT_EQ(0, many.status);
        ASSERT_EQ(100u, many.events.size());
        for (size_t k = 0; k + 1 < many.events.size(); k++)
            EXPECT_GT(many.events[k].serial, many.events[k + 1].serial) << k;
    }
    v.stop();
    EXPECT_EQ(0, v.last_exit()) << v.last_output();
}
