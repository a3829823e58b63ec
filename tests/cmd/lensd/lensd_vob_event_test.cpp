// Repository events taken one by one through a real lensd against the
// repository double: what a validation reads (83, or 56 from an older
// server), what each event drops, the reload after 1000 events, the name
// table rebuilt once a validation, the view's event ring (32) and the
// statistics SIGHUP prints.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/cmd/lensd/lensd_lookup_fixture.h"

using namespace lensdtest;

namespace {

// Validity windows of 2 s and 1 s (close and broken timers as usual), on
// the clock the test drives.
const std::string WINDOW_2 = "VLM_TEST_LENSD_VOB_SECONDS=150,60,2";
const std::string WINDOW_1 = "VLM_TEST_LENSD_VOB_SECONDS=150,60,1";

// Moves the server's clock to the end of a validity window of the given
// seconds, which has then passed.
void past_window(LookupView &v, DrivenClock &clock, int seconds) { clock.advance(v.cl(), seconds); }

using vlmtest::has;

// One repository event line of the double.
std::string event(int serial, int op, int mtype, int obj, int elem, int aux = 0, int kind = 0)
{
    return "event " + std::to_string(serial) + " op=" + std::to_string(op) + " oid=" + oid_text(obj) +
           " elem=" + std::to_string(elem) + " mtype=" + std::to_string(mtype) + " obj=" + std::to_string(obj) +
           " aux=" + std::to_string(aux) + " kind=" + std::to_string(kind) + "\n";
}

constexpr int CHECKIN = 13, MKTYPE = 5, MKLABEL = 19, NOOP = 1; // operations
constexpr int MODIFY = 5;                                          // an event kind

// File f (element 200, version 202) in the root, and the repository's first
// event (one the view ignores), so that the view's position is not 0.
std::string with_f(const std::string &more = "")
{
    return Repo().file(200).entry(102, "f", 200).text + event(1, NOOP, 8, 202, 200) + more;
}

// A second version of f checked in (203, with its CHECKIN event as serial 2).
std::string f_checked_in()
{
    return with_f("ver 203 oid=" + oid_text(203) + " branch=201 num=1 mtype=8 mtime=2000 mode=644\n" +
                  event(2, CHECKIN, 8, 203, 200, 0, MODIFY));
}

Answer look(LookupView &v, const view_fhandle_t &dir, const std::string &name)
{
    return lookup(v.cl(), TCP, dir, name);
}

// The request log's lines of one procedure from line `from` on.
std::vector<std::string> lines_of(LookupView &v, int proc, size_t from)
{
    std::vector<std::string> out;
    const std::vector<std::string> lines = v.repo().log_lines();
    for (size_t i = from; i < lines.size(); i++)
        if (has(lines[i], " proc=" + std::to_string(proc) + " "))
            out.push_back(lines[i]);
    return out;
}

// The procedures sent from line `from` on that are not a validation's own
// (the events, the cache action, the view's object).
std::vector<int> lookups_since(LookupView &v, size_t from)
{
    std::vector<int> out;
    for (int p : v.procs_since(from))
        if (p != 83 && p != 56 && p != 19 && p != 28)
            out.push_back(p);
    return out;
}

} // namespace

// A CHECKIN the double logs is not seen within the validity window; after
// it one validation reads it, drops f's names and cached version, and the
// lookup selects the new version. The same through an older server's 56.
// The event goes into the view's ring under its operation, and SIGHUP
// prints its flushes when tracing "view".
TEST(LensdVobEvent, CheckinIsSeenAfterTheWindowThroughEitherEventForm)
{
    const struct {
        const char *what;
        const char *revision; // the double's revision line
        int proc;             // the events procedure asked
        int other;            // the one never asked
    } cases[] = {
        {"revision 7", "", 83, 56},
        {"revision 4", "revision accept=4 offer=4\n", 56, 83},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        LookupView v(with_f(c.revision), spec::standard());
        DrivenClock clock{v.site().root()};
        v.start({WINDOW_2, "TRACE_VERBOSITY=1", "TRACE_SUBSYS=view", clock.env()});
        const Answer root = v.root();
        ASSERT_EQ(0, root.status) << v.srv().output();
        const Answer first = look(v, root.file, "f");
        ASSERT_EQ(0, first.status) << v.srv().output();
        EXPECT_EQ(202u, first.file.obj_dbid);

        v.reload(f_checked_in() + c.revision);
        size_t mark = v.log_size();
        const Answer within = look(v, root.file, "f");
        ASSERT_EQ(0, within.status);
        EXPECT_EQ(202u, within.file.obj_dbid) << "within the window nothing is read";
        EXPECT_TRUE(v.procs_since(mark).empty()) << v.repo().log();

        past_window(v, clock, 2);
        mark = v.log_size();
        const Answer after = look(v, root.file, "f");
        ASSERT_EQ(0, after.status) << v.srv().output();
        EXPECT_EQ(203u, after.file.obj_dbid);
        // The events after serial 1 bring the CHECKIN; the next ask finds none.
        const std::vector<std::string> asked = lines_of(v, c.proc, mark);
        ASSERT_EQ(2u, asked.size()) << v.repo().log();
        EXPECT_TRUE(has(asked[0], " after=1")) << asked[0];
        EXPECT_TRUE(has(asked[1], " after=2")) << asked[1];
        EXPECT_TRUE(lines_of(v, c.other, 0).empty());
        EXPECT_FALSE(has(v.srv().output(), "Reloading view cache"));

        // The view's ring: the CHECKIN under its operation, above the reset marker.
        const Answer ring = events_get_vob(v.cl(), TCP, uuid_of(LOOKUP_REPLICA));
        ASSERT_EQ(0, ring.status);
        ASSERT_EQ(2u, ring.events.size());
        EXPECT_EQ((uint32_t)CHECKIN, ring.events[0].code);
        EXPECT_EQ(8u, ring.events[0].mtype);
        EXPECT_TRUE(tbs_oid_eq(&ring.events[0].obj_oid, &after.vstat.obj_oid));
        EXPECT_TRUE(tbs_oid_eq(&ring.events[0].elem_oid, &after.vstat.elem_oid));
        EXPECT_EQ(0x4000u, ring.events[1].code);

        kill(v.srv().pid(), SIGHUP);
        ASSERT_TRUE(v.srv().wait_for("VOB event flushes:")) << v.srv().output();
        ASSERT_TRUE(v.srv().wait_for("LVUT statistics:")) << v.srv().output();
        const std::string out = v.srv().output();
        const size_t at = out.find("VOB event flushes:");
        EXPECT_TRUE(has(out.substr(at), "      CHECKIN:MODIFY:\t1:")) << out.substr(at);
        EXPECT_FALSE(has(out.substr(at), "MODIFY_TYPE:")) << "an ignored event is not counted";
        v.stop();
        EXPECT_EQ(0, v.last_exit()) << v.last_output();
    }
}

// 1000 events in one validation: the reload message once, the repository's
// cache dropped (the next lookup asks the repository again, the ring starts
// over) and the newest event taken as the position.
TEST(LensdVobEvent, AThousandEventsReloadTheCacheOnce)
{
    LookupView v(with_f(), spec::standard());
    DrivenClock clock{v.site().root()};
    v.start({WINDOW_1, clock.env()});
    const Answer root = v.root();
    ASSERT_EQ(0, root.status) << v.srv().output();
    ASSERT_EQ(202u, look(v, root.file, "f").file.obj_dbid);
    const uint32_t marker = events_get_vob(v.cl(), TCP, uuid_of(LOOKUP_REPLICA)).events.at(0).serial;

    std::string many;
    for (int s = 2; s <= 1001; s++)
        many += event(s, NOOP, 8, 202, 200);
    v.reload(with_f(many));
    past_window(v, clock, 1);
    size_t mark = v.log_size();
    const Answer again = look(v, root.file, "f");
    ASSERT_EQ(0, again.status) << v.srv().output();
    EXPECT_EQ(202u, again.file.obj_dbid);
    EXPECT_EQ(1u, count_of(v.srv().output(), "Reloading view cache; expect temporary delays accessing objects in "
                                                 "VOB \"")) << v.srv().output();
    const std::vector<std::string> asked = lines_of(v, 83, mark);
    ASSERT_EQ(21u, asked.size()) << "20 batches of 50, then the newest";
    EXPECT_TRUE(has(asked[19], " after=951")) << asked[19];
    EXPECT_TRUE(has(asked[20], " mode=1")) << asked[20];
    EXPECT_FALSE(lookups_since(v, mark).empty()) << "f is resolved again";

    const Answer ring = events_get_vob(v.cl(), TCP, uuid_of(LOOKUP_REPLICA));
    ASSERT_EQ(0, ring.status);
    ASSERT_EQ(1u, ring.events.size()) << "the ring starts over";
    EXPECT_EQ(0x4000u, ring.events[0].code);
    EXPECT_GT(ring.events[0].serial, marker);

    // The position is the newest event: nothing more is read.
    past_window(v, clock, 1);
    mark = v.log_size();
    ASSERT_EQ(0, look(v, root.file, "f").status);
    const std::vector<std::string> next = lines_of(v, 83, mark);
    ASSERT_EQ(1u, next.size());
    EXPECT_TRUE(has(next[0], " after=1001")) << next[0];
    EXPECT_TRUE(lookups_since(v, mark).empty());
    v.stop();
    EXPECT_EQ(1u, count_of(v.last_output(), "Reloading view cache"));
}

// New label types in one batch: the name table is rebuilt once, with the
// same round of 39 as the entry's first build; an unexpected operation is
// reported and changes nothing.
TEST(LensdVobEvent, NewLabelTypesCostOneRoundAndUnexpectedEventsAreReported)
{
    LookupView v(with_f(), spec::standard());
    DrivenClock clock{v.site().root()};
    v.start({WINDOW_1, clock.env()});
    const Answer root = v.root();
    ASSERT_EQ(0, root.status) << v.srv().output();
    ASSERT_EQ(0, look(v, root.file, "f").status);
    std::vector<std::string> round;
    for (const std::string &l : lines_of(v, 39, 0))
        round.push_back(l.substr(l.find(" mtype=")));
    ASSERT_FALSE(round.empty()) << "the entry's first build asks the spec's names";

    std::string types, events;
    for (int t = 40; t < 43; t++) {
        types += "obj " + std::to_string(t) + " mtype=20 oid=" + oid_text(t) + " name=L" + std::to_string(t) + "\n";
        events += event(t - 38, MKTYPE, 20, t, 0);
    }
    events += event(5, 121, 8, 202, 200);
    v.reload(with_f(types + events));
    past_window(v, clock, 1);
    size_t mark = v.log_size();
    ASSERT_EQ(0, look(v, root.file, "f").status) << v.srv().output();
    std::vector<std::string> again;
    for (const std::string &l : lines_of(v, 39, mark))
        again.push_back(l.substr(l.find(" mtype=")));
    EXPECT_EQ(round, again);
    const std::vector<int> sent = lookups_since(v, mark);
    EXPECT_EQ(0, std::count_if(sent.begin(), sent.end(), [](int p) { return p != 39; })) << "f keeps its names";

    ASSERT_TRUE(v.srv().wait_for("Unexpected vob event on ")) << v.srv().output();
    EXPECT_TRUE(has(v.srv().output(), ":0xCA, vob op 121, mtype 8, evkind 0")) << v.srv().output();
    v.stop();
    EXPECT_EQ(0, v.last_exit()) << v.last_output();
}

// A MKLABEL of a label type the spec does not name leaves the element's
// names (the next lookup sends nothing); under a spec that selects through
// a configuration record the same event drops them.
TEST(LensdVobEvent, MklabelOfAnUnnamedTypeKeepsNamesUnlessTheSpecUsesConfigRecords)
{
    const struct {
        const char *what;
        std::string spec;
        bool resolved_again;
    } cases[] = {
        {"plain spec", spec::standard(), false},
        {"-config",
         spec::compiled({spec::elem(1, "*", "7 1:c\n1 0 0"), spec::elem(2, "*", spec::CHECKEDOUT),
                         spec::elem(3, "*.none", spec::NONE), spec::elem(4, "*", spec::version("branch:main:last"))}),
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string label = "obj 40 mtype=20 oid=" + oid_text(40) + " name=REL9\n";
        LookupView v(with_f(label), c.spec);
        DrivenClock clock{v.site().root()};
        v.start({WINDOW_1, clock.env()});
        const Answer root = v.root();
        ASSERT_EQ(0, root.status) << v.srv().output();
        ASSERT_EQ(202u, look(v, root.file, "f").file.obj_dbid) << v.srv().output();

        v.reload(with_f(label + event(2, MKLABEL, 8, 202, 200, 40)));
        past_window(v, clock, 1);
        const size_t mark = v.log_size();
        const Answer again = look(v, root.file, "f");
        ASSERT_EQ(0, again.status) << v.srv().output();
        EXPECT_EQ(202u, again.file.obj_dbid);
        EXPECT_EQ(2u, lines_of(v, 83, mark).size()) << "the event, then none";
        EXPECT_EQ(c.resolved_again, !lookups_since(v, mark).empty()) << v.repo().log();
        v.stop();
        EXPECT_EQ(0, v.last_exit()) << v.last_output();
    }
}
