// Repository events in-process, against the repository double's replica
// under a real view and config spec: what the handler's table does with an
// operation, meta type and kind, the counters it keeps and their printing,
// and the validation loop's batches, reloads and name-table rebuilds.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "tests/view/server/lookup/lookup_site.h"

using namespace lookuptest;

namespace {

// The replica's first event (a new element type): validations read after it.
const std::string FIRST_EVENT = "event 1 op=5 oid=" + oid_text(900) + " elem=0 mtype=13\n";

// An event line of the double's fixture.
std::string event_line(int serial, int op, int mtype, int obj, int kind = 1, int aux = 0)
{
    return "event " + std::to_string(serial) + " op=" + std::to_string(op) + " oid=" + oid_text(obj) +
           " obj=" + std::to_string(obj) + " elem=0 mtype=" + std::to_string(mtype) + " kind=" + std::to_string(kind) +
           " aux=" + std::to_string(aux) + "\n";
}

// `count` events from serial `first` on, each of its own object so that
// the view's ring keeps them apart; op 1 changes nothing cached.
std::string quiet_events(int first, int count)
{
    std::string s;
    for (int i = 0; i < count; i++)
        s += event_line(first + i, 1, 13, 1000 + i);
    return s;
}

class VobEvent : public LookupSite {
protected:
    // The default rules and, never reached after them, one naming branch
    // type "main" (3) and label type "REL" (88) by the path form the name
    // table reads.
    void start_events(const std::string &events = FIRST_EVENT)
    {
        const std::string named = "1 9:/main/REL";
        start(default_rules() + cmtest::elem(4, "*", NUL_OID, 0, PLAIN, NO_TEXTS, named), 4,
              "obj 88 mtype=20 oid=" + oid_text(88) + " name=REL\n" + events);
        ASSERT_EQ(1u, vob->last_event);
    }

    // The double reads its fixture again with these events (after replica a's records).
    void set_events(const std::string &events)
    {
        vlmtest::write_file(repo->fixture_path(),
                            replica_fixture() + "obj 88 mtype=20 oid=" + oid_text(88) + " name=REL\n" + events);
        repo->signal(SIGHUP);
        ASSERT_TRUE(repo->wait_log("reload gen=" + std::to_string(++reloads)));
    }

    // Validates again past the validity window; the double's request log
    // grows by what it asked.
    void revalidate()
    {
        vob_revalidate(vob);
        ASSERT_EQ(0, vob_validate(vob));
    }

    // The mode, after and count keys of the double's events requests (83) from line `from` on.
    std::vector<std::string> event_requests(size_t from) const
    {
        std::vector<std::string> out;
        const std::vector<std::string> lines = repo->log_lines();
        for (size_t i = from; i < lines.size(); i++) {
            const std::string &l = lines[i];
            const size_t p = l.find(" proc=83 ");
            if (p == std::string::npos)
                continue;
            const size_t k = l.find("mode=");
            out.push_back(k == std::string::npos ? l : l.substr(k));
        }
        return out;
    }

    size_t calls_since(int proc, size_t from) const
    {
        size_t n = 0;
        const std::vector<std::string> lines = repo->log_lines();
        for (size_t i = from; i < lines.size(); i++)
            n += lines[i].find(" proc=" + std::to_string(proc) + " ") != std::string::npos;
        return n;
    }

    // The view's ring, oldest record first.
    std::vector<view_event_t> ring() const
    {
        std::vector<view_event_t> out;
        for (uint32_t i = vob->event_oldest; i != vob->event_next; i = (i + 1) % VIEW_EVENT_RING)
            out.push_back(vob->events[i]);
        return out;
    }

    bool cached(int32_t dbid) const
    {
        cache_obj *o = obj_get(vob, dbid);
        obj_free(o);
        return o != nullptr;
    }

    // Whether the name "f" of directory d is still cached.
    bool f_named()
    {
        held d(obj_get(vob, 112));
        if (!d)
            return false;
        lookup_nep *nep = lookup_cached_nep(&ctx, d.get(), "f", 0);
        if (nep == nullptr)
            return false;
        lookup_nep_free(nep);
        return true;
    }

    int reloads = 0;
};

// What the handler did with one event, as the test sees it.
enum Want {
    IGN,   // nothing: not counted, nothing dropped
    UNX,   // reported, nothing counted or dropped
    CNT,   // counted, nothing dropped
    RLD,   // counted, reload asked
    NAMES, // counted, f's name dropped, its objects kept
    KEEP,  // counted, f's name kept (only names that depend on no rule go)
    OBJ,   // counted, object `gone` dropped
};

TEST_F(VobEvent, TheTableMapsOperationMetaTypeAndKindToItsAction)
{
    start_events();
    ASSERT_EQ(7, vob->relevance);
    const int32_t view_obj = vob->view_dbid;
    ASSERT_EQ(60, view_obj);
    constexpr int V = 123, E = 120, D = 112; // f's version and element, d's version
    const struct Case {
        int op, mtype, kind;
        vob_dbid_t obj, elem, aux;
        Want want;
        int gone;
    } cases[] = {
        {0, 3, 9, V, E, 0, IGN, 0},
        {0, 3, 1, V, E, 0, UNX, 0},
        {1, 3, 1, V, E, 0, IGN, 0},
        {133, 3, 1, V, E, 0, IGN, 0},
        {3, 1, 6, 1, 0, 0, IGN, 0},
        {3, 1, 5, 1, 0, 0, UNX, 0},
        {3, 3, 6, V, E, 0, UNX, 0},
        {5, 20, 1, 77, 0, 0, IGN, 0},
        {6, 13, 2, 77, 0, 0, RLD, 0},
        {42, 1, 6, 1, 0, 0, RLD, 0},
        {120, 1, 6, 1, 0, 0, RLD, 0},
        {27, 3, 1, V, E, 0, UNX, 0},
        {121, 3, 1, V, E, 0, UNX, 0},
        {134, 3, 1, V, E, 0, UNX, 0},
        {135, 3, 1, V, E, 0, UNX, 0},
        {-1, 3, 1, V, E, 0, UNX, 0},
        // Checkouts: by this view or of no view drop the names; by another, only the rule-free ones.
        {10, 8, 3, V, E, 0, NAMES, 0},
        {10, 8, 3, V, E, (vob_dbid_t)view_obj, NAMES, 0},
        {10, 8, 3, V, E, 61, KEEP, 0},
        {10, 5, 3, E, E, 0, UNX, 0},
        // A branch of a type the spec names (or of none) matters; of another type it does not.
        {12, 11, 1, 500, E, 3, NAMES, 0},
        {12, 11, 1, 500, E, 0, NAMES, 0},
        {12, 8, 1, V, E, 77, KEEP, 0},
        {12, 5, 1, E, E, 3, UNX, 0},
        {13, 8, 5, V, E, 0, OBJ, V},
        {13, 6, 5, V, E, 0, OBJ, V},
        {13, 5, 5, E, E, 0, UNX, 0},
        {14, 1, 2, 1, 0, 0, RLD, 0},
        {14, 5, 2, E, E, 0, UNX, 0},
        {15, 5, 2, E, E, 0, OBJ, E},
        {15, 11, 2, 500, E, 0, OBJ, E},
        {15, 3, 2, V, E, 0, UNX, 0},
        {16, 11, 2, 500, E, 0, OBJ, E},
        {16, 8, 6, V, E, 0, OBJ, V},
        {16, 8, 2, V, E, 0, UNX, 0},
        {17, 3, 5, D, 110, 0, NAMES, 0},
        {32, 5, 5, E, E, 0, UNX, 0},
        {18, 5, 6, E, E, 0, OBJ, E},
        {18, 11, 6, 500, E, 0, OBJ, E},
        {18, 28, 6, 500, 0, 0, IGN, 0},
        {18, 3, 6, V, E, 0, UNX, 0},
        // A label type the spec does not name keeps the names.
        {19, 8, 1, V, E, 89, KEEP, 0},
        {23, 8, 2, V, E, 89, KEEP, 0},
        {19, 8, 1, V, E, 88, NAMES, 0},
        {23, 3, 2, V, E, 88, NAMES, 0},
        {19, 5, 1, E, E, 88, UNX, 0},
        {20, 8, 6, V, E, 0, NAMES, 0},
        {24, 5, 6, E, E, 0, NAMES, 0},
        {20, 10, 6, 500, 0, 0, IGN, 0},
        {24, 20, 7, 500, 0, 0, IGN, 0},
        {24, 20, 5, 500, 0, 0, UNX, 0},
        {20, 4, 6, 500, 0, 0, UNX, 0},
        {21, 5, 1, E, E, 0, NAMES, 0},
        {25, 9, 1, 500, 0, 0, IGN, 0},
        {29, 8, 6, V, E, 0, NAMES, 0},
        {49, 13, 6, 500, 0, 0, RLD, 0},
        {49, 10, 6, 500, 0, 0, CNT, 0},
        {49, 4, 6, 500, 0, 0, UNX, 0},
        {30, 5, 6, E, E, 0, OBJ, E},
        {30, 20, 7, 500, 0, 0, IGN, 0},
        {30, 20, 1, 500, 0, 0, UNX, 0},
        {30, 3, 6, V, E, 0, UNX, 0},
        {34, 9, 1, V, E, 0, OBJ, V},
        {35, 20, 6, 500, 0, 0, IGN, 0},
        {35, 3, 6, V, E, 0, UNX, 0},
        // Renaming a named type reloads; an unnamed one of either kind does not.
        {66, 14, 6, 3, 0, 3, RLD, 0},
        {66, 20, 6, 88, 0, 88, RLD, 0},
        {66, 14, 6, 77, 0, 77, IGN, 0},
        {66, 20, 6, 89, 0, 89, IGN, 0},
        {66, 24, 6, 500, 0, 0, IGN, 0},
        {66, 3, 6, V, E, 0, UNX, 0},
        {70, 5, 6, E, E, 0, IGN, 0},
        {70, 3, 6, V, E, 0, UNX, 0},
        {127, 1, 6, 1, 0, 0, CNT, 0},
        {127, 5, 6, E, E, 0, OBJ, E},
        {127, 3, 6, V, E, 0, UNX, 0},
        {130, 24, 6, 500, 0, 0, CNT, 0},
        {131, 24, 6, 500, 0, 0, CNT, 0},
        // A dbid in the view database's half names no cached repository object.
        {34, 9, 1, 0x80000000u + V, E, 0, CNT, 0},
    };
    auto check = [&](const Case &c) {
        SCOPED_TRACE("op " + std::to_string(c.op) + " mtype " + std::to_string(c.mtype) + " kind " +
                     std::to_string(c.kind) + " aux " + std::to_string(c.aux));
        { // f cached: its element and version, and its name in d
            held f(walk({"d", "f"}));
            ASSERT_NE(nullptr, f.get());
            EXPECT_EQ(V, f->dbid);
        }
        ASSERT_TRUE(f_named());
        vob_event_t ev{};
        ev.op = c.op;
        ev.mtype = c.mtype;
        ev.kind = c.kind;
        ev.obj = c.obj;
        ev.obj_oid = oid_of((int)(c.obj & 0xffff));
        ev.elem = c.elem;
        ev.elem_oid = oid_of((int)c.elem);
        ev.aux = c.aux;
        const bool in_table = c.op >= 0 && c.op < VOB_EV_OPS;
        const vob_evcount_t before = in_table ? vob_state.vob_evcounts[c.op][c.kind] : vob_evcount_t{};
        cap.out.clear();
        cap.err.clear();

        const int ret = vob_event_handler(vob, &ev);

        const vob_evcount_t after = in_table ? vob_state.vob_evcounts[c.op][c.kind] : vob_evcount_t{};
        const bool counted = after.events == before.events + 1;
        const bool reported = (cap.out + cap.err).find("Unexpected vob event on") != std::string::npos;
        EXPECT_EQ(c.want == RLD ? 1 : 0, ret);
        EXPECT_EQ(c.want != IGN && c.want != UNX, counted);
        EXPECT_EQ(c.want == UNX, reported) << cap.out << cap.err;
        if (c.want == IGN || c.want == UNX || c.want == CNT || c.want == KEEP || c.want == RLD) {
            EXPECT_TRUE(f_named());
            EXPECT_TRUE(cached(V) && cached(E));
        }
        if (c.want == NAMES) {
            EXPECT_FALSE(f_named());
            EXPECT_TRUE(cached(V) && cached(E));
            EXPECT_GT(after.lookup, before.lookup);
        }
        if (c.want == OBJ) {
            EXPECT_FALSE(cached(c.gone));
            EXPECT_GT(after.obj, before.obj);
        }
        if (c.want == UNX && in_table) {
            EXPECT_NE(std::string::npos, (cap.out + cap.err).find(view_dbid2str(vob, (long)c.obj)));
        }
    };
    for (const Case &c : cases)
        check(c);

    // Without a complete table (a rule selecting by "-config" leaves none),
    // every label and branch event is taken as the spec's concern.
    vob->relevance = 0;
    for (const Case &c : {Case{19, 8, 1, V, E, 89, NAMES, 0}, Case{12, 8, 1, V, E, 77, NAMES, 0},
                          Case{66, 20, 6, 89, 0, 89, RLD, 0}, Case{66, 14, 6, 77, 0, 77, RLD, 0}})
        check(c);
}

TEST_F(VobEvent, ANewLabelOrBranchTypeAsksForTheNameTableAgain)
{
    start_events();
    for (int mtype : {20, 14, 13}) {
        vob->rescan = 0;
        vob_event_t ev{};
        ev.op = 5;
        ev.mtype = mtype;
        EXPECT_EQ(0, vob_event_handler(vob, &ev));
        EXPECT_EQ(mtype != 13 ? 1 : 0, vob->rescan) << mtype;
    }
}

TEST_F(VobEvent, TheCountersArePrintedWithTheCacheStatisticsWhenTracingAndThenReset)
{
    start_events();
    {
        held f(walk({"d", "f"}));
    }
    vob_event_t checkin{};
    checkin.op = 13;
    checkin.mtype = 8;
    checkin.kind = 5;
    checkin.obj = 123;
    checkin.elem = 120;
    ASSERT_EQ(0, vob_event_handler(vob, &checkin));
    vob_event_t unnamed{};
    unnamed.op = 130;
    unnamed.mtype = 24;
    unnamed.kind = 9;
    ASSERT_EQ(0, vob_event_handler(vob, &unnamed));
    ASSERT_EQ(0, vob_event_handler(vob, &unnamed));

    // Not tracing: nothing printed, the counts kept.
    testing::internal::CaptureStdout();
    cache_print_stats();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::string::npos, out.find("VOB event flushes")) << out;

    imsg_set_trace_subsys("view");
    imsg_set_trace_verbosity(1);
    testing::internal::CaptureStdout();
    cache_print_stats();
    out = testing::internal::GetCapturedStdout();
    const size_t head = out.find("    VOB event flushes:\n");
    ASSERT_NE(std::string::npos, head) << out;
    const size_t ci = out.find("      CHECKIN:MODIFY:\t1: obj: ", head);
    ASSERT_NE(std::string::npos, ci) << out;
    const std::string ci_line = out.substr(ci, out.find('\n', ci) - ci);
    EXPECT_NE(std::string::npos, ci_line.find(" lookup: ")) << ci_line;
    EXPECT_NE(std::string::npos, out.find("      unknown op:unknown evtype:\t2:\n", head)) << out;
    EXPECT_LT(head, out.find("LVUT statistics:")) << out;
    EXPECT_STREQ("RECONSTRUCT", vob_opnames[70]);
    EXPECT_EQ(nullptr, vob_opnames[71]);

    // Printed cells start again from zero.
    testing::internal::CaptureStdout();
    cache_print_stats();
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::string::npos, out.find("VOB event flushes")) << out;
}

TEST_F(VobEvent, BatchesOf50UntilAnEmptyOneEachEventLogged)
{
    start_events();
    size_t from = log_size();
    // No event since: one empty batch, and the repository is asked nothing else.
    revalidate();
    EXPECT_EQ(std::vector<std::string>{"mode=2 after=1 count=0"}, event_requests(from));
    EXPECT_EQ(0u, calls_since(19, from));
    EXPECT_EQ(0u, calls_since(28, from));

    set_events(FIRST_EVENT + quiet_events(2, 120));
    from = log_size();
    const uint32_t serial = vob->event_serial;
    revalidate();
    EXPECT_EQ((std::vector<std::string>{"mode=2 after=1 count=50", "mode=2 after=51 count=50",
                                        "mode=2 after=101 count=20", "mode=2 after=121 count=0"}),
              event_requests(from));
    EXPECT_EQ(121u, vob->last_event);
    EXPECT_EQ(1u, calls_since(19, from));
    EXPECT_EQ(1u, calls_since(28, from));
    // Each event in the ring under its own serial, in order, with its operation and meta type.
    const std::vector<view_event_t> r = ring();
    ASSERT_EQ(121u, r.size());
    for (int i = 0; i < 120; i++) {
        const view_event_t &e = r[(size_t)i + 1];
        EXPECT_EQ(serial + 1 + (uint32_t)i, e.serial) << i;
        EXPECT_EQ(1u, e.code) << i;
        EXPECT_EQ(13u, e.mtype) << i;
        const tbs_oid_t want = oid_of(1000 + i);
        EXPECT_TRUE(tbs_oid_eq(&want, &e.obj_oid)) << i;
    }

    // Exactly 50: the next batch is asked for and comes back empty.
    set_events(FIRST_EVENT + quiet_events(2, 120) + quiet_events(122, 50));
    from = log_size();
    revalidate();
    EXPECT_EQ((std::vector<std::string>{"mode=2 after=121 count=50", "mode=2 after=171 count=0"}),
              event_requests(from));
    EXPECT_EQ(171u, vob->last_event);
}

TEST_F(VobEvent, AThousandEventsReloadTheCacheOnce)
{
    start_events();
    {
        held f(walk({"d", "f"}));
        ASSERT_NE(nullptr, f.get());
    }
    ASSERT_TRUE(cached(123));
    set_events(FIRST_EVENT + quiet_events(2, 1000));
    const size_t from = log_size();
    testing::internal::CaptureStdout();
    revalidate();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string msg = std::string("Reloading view cache; expect temporary delays accessing objects in VOB \"") +
                            vob->name + "\".\n";
    const size_t at = out.find(msg);
    ASSERT_NE(std::string::npos, at) << out;
    EXPECT_EQ(std::string::npos, out.find(msg, at + 1)) << out;

    // Twenty full batches, then the newest event as the new start.
    const std::vector<std::string> req = event_requests(from);
    ASSERT_EQ(21u, req.size());
    for (int i = 0; i < 20; i++)
        EXPECT_EQ("mode=2 after=" + std::to_string(1 + 50 * i) + " count=50", req[(size_t)i]);
    EXPECT_EQ(0u, req[20].find("mode=1 ")) << req[20];
    EXPECT_EQ(1001u, vob->last_event);
    EXPECT_FALSE(cached(123));
    EXPECT_FALSE(cached(120));
    const std::vector<view_event_t> r = ring();
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ(VIEW_EVENT_RESET, r[0].code);

    // 999 are taken one by one.
    set_events(FIRST_EVENT + quiet_events(2, 1000) + quiet_events(1002, 999));
    testing::internal::CaptureStdout();
    revalidate();
    EXPECT_EQ(std::string::npos, testing::internal::GetCapturedStdout().find("Reloading view cache"));
    EXPECT_EQ(2000u, vob->last_event);
    EXPECT_EQ(VIEW_EVENT_RING - 1u, ring().size());
}

TEST_F(VobEvent, AHandlersReloadStopsTheBatchAndStartsFromTheNewest)
{
    start_events();
    {
        held f(walk({"d", "f"}));
    }
    // A check-in, a type removal, and a check-in after it that is never handled.
    set_events(FIRST_EVENT + event_line(2, 13, 8, 123, 5) + event_line(3, 6, 13, 77, 2) +
               event_line(4, 13, 8, 122, 5));
    const size_t from = log_size();
    const uint32_t checkins = vob_state.vob_evcounts[13][5].events;
    testing::internal::CaptureStdout();
    revalidate();
    EXPECT_EQ(std::string::npos, testing::internal::GetCapturedStdout().find("Reloading view cache"));
    const std::vector<std::string> req = event_requests(from);
    ASSERT_EQ(2u, req.size());
    EXPECT_EQ("mode=2 after=1 count=3", req[0]);
    EXPECT_EQ(0u, req[1].find("mode=1 ")) << req[1];
    EXPECT_EQ(checkins + 1, vob_state.vob_evcounts[13][5].events);
    EXPECT_EQ(4u, vob->last_event);
    EXPECT_FALSE(cached(120));
    const std::vector<view_event_t> r = ring();
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ(VIEW_EVENT_RESET, r[0].code);
}

TEST_F(VobEvent, TheNameTableIsRebuiltAtMostOncePerValidation)
{
    start_events();
    // One rebuild's cost in type look-ups (39), from one new label type.
    set_events(FIRST_EVENT + event_line(2, 5, 20, 300));
    size_t from = log_size();
    revalidate();
    const size_t one = calls_since(39, from);
    ASSERT_GT(one, 0u);
    EXPECT_EQ(0, vob->rescan);

    // Three more across two batches: the same cost.
    std::string events = FIRST_EVENT + event_line(2, 5, 20, 300) + event_line(3, 5, 20, 301);
    events += quiet_events(4, 55) + event_line(59, 5, 14, 302) + event_line(60, 5, 20, 303);
    set_events(events);
    from = log_size();
    revalidate();
    EXPECT_EQ(60u, vob->last_event);
    EXPECT_EQ(one, calls_since(39, from));

    // Other events rebuild nothing.
    set_events(events + quiet_events(61, 3));
    from = log_size();
    revalidate();
    EXPECT_EQ(0u, calls_since(39, from));

    // A reload rebuilds it once more, with the newest event as the start.
    set_events(events + quiet_events(61, 3) + event_line(64, 6, 13, 77, 2));
    from = log_size();
    revalidate();
    EXPECT_EQ(one, calls_since(39, from));
    EXPECT_EQ(0, vob->rescan);
}

} // namespace
