// The double's data containers, events in both record forms, per-view work
// and hyperlink marks, version-map information and a skewed clock through
// the repository client; their request-log keys and the reply switches
// reaching them.
#include <sys/time.h>

#include "tests/vob/vob_site.h"

using namespace vobtest;

namespace {

// Label type 5 "REL1" (version-map information 9); branch type 3 without
// one. File element 10 (main branch 11, version 20 with a container;
// version 21 without); derived object 50 with a container. View objects
// 60 (work, no hyperlinks) and 61 (hyperlinks, no work). Events 7 (a
// version of 10) and 8 (a label type made, no element).
std::string identity_fixture(const std::string &replica_extra = "")
{
    // replica_extra becomes part of the replica line itself, which is where the clock settings go.
    // Additional records and faults are appended behind the fixture by open_with.
    std::string f = replica_line("alpha", UUID_A, replica_extra);
    f += "obj 3 mtype=14 oid=" + oid_text(3) + " name=main\n";
    f += "obj 5 mtype=20 oid=" + oid_text(5) + " name=REL1 vermap=9\n";
    f += "elem 10 mtype=5 oid=" + oid_text(10) + " main=11\n";
    f += "branch 11 oid=" + oid_text(11) + " elem=10 type=3\n";
    f += "ver 20 oid=" + oid_text(20) + " branch=11 num=0 mtype=8 data=s/ab/v20\n";
    f += "ver 21 oid=" + oid_text(21) + " branch=11 num=1 mtype=8\n";
    // This container hangs on a plain object with no element, so the path query is tried apart
    // from versions as well.
    f += "obj 50 mtype=9 oid=" + oid_text(50) + " data=d/do50\n";
    // Each view carries just one of the two marks, so an answer taken from the wrong mark shows up
    // in both views.
    f += std::string("view 60 uuid=") + VIEW + " work=1\n";
    f += std::string("view 61 uuid=") + OTHER_VIEW + " hlink=1\n";
    f += "event 7 op=3 oid=" + oid_text(21) + " elem=10 mtype=8 kind=2 obj=21 aux=11 time=1700000000\n";
    // kind, obj, aux and time are left out on purpose, and elem=0 names no element; the test
    // expects zeros for them.
    f += "event 8 op=12 oid=" + oid_text(5) + " elem=0 mtype=20\n";
    return f;
}

class RepoTestdIdentity : public VobSite {
protected:
    void open_with(const std::string &extra = "", const std::string &replica_extra = "")
    {
        start(identity_fixture(replica_extra) + extra);
        if (handle != nullptr) {
            EXPECT_EQ(0, vob_ob_destroy_handle(&handle));
        }
        // The new handle belongs to the fixture just started; earlier cursors and handles are of
        // no use after this call.
        ASSERT_EQ(0, open());
    }
    // The keys of the last logged request of a procedure ("" when none).
    std::string last_keys(int proc) const
    {
        const std::vector<std::string> l = requests(proc);
        if (l.empty())
            return "";
        // Cuts off whatever precedes the result key and keeps its leading space, which is why the
        // expected strings begin with one. A line without that key is returned whole, so a
        // mismatch shows it.
        const size_t at = l.back().find(" result=");
        return at == std::string::npos ? l.back() : l.back().substr(at);
    }
};

} // namespace

TEST_F(RepoTestdIdentity, DataContainersOfVersionsAndObjects)
{
    open_with();
    const tbs_oid_t none{};
    char pname[64];
    ASSERT_EQ(0, vob_obj_get_data_pname(handle, 20, &none, 10, 0, sizeof pname, pname));
    EXPECT_STREQ("s/ab/v20", pname);
    EXPECT_EQ(" result=0 obj=20", last_keys(49));
    ASSERT_EQ(0, vob_obj_get_data_pname(handle, 50, &none, 0, 0, sizeof pname, pname));
    EXPECT_STREQ("d/do50", pname);

    // Without data=, unknown, and a buffer one byte short of the text.
    EXPECT_EQ(TBS_ST_NOT_FOUND, vob_obj_get_data_pname(handle, 21, &none, 10, 0, sizeof pname, pname));
    // Three different reasons share one status: version 21 has no container, 5 is a label type,
    // and 999 does not exist.
    EXPECT_EQ(TBS_ST_NOT_FOUND, vob_obj_get_data_pname(handle, 5, &none, 0, 0, sizeof pname, pname));
    EXPECT_EQ(TBS_ST_NOT_FOUND, vob_obj_get_data_pname(handle, 999, &none, 0, 0, sizeof pname, pname));
    // 1002 is the number the log writes for TBS_ST_NOT_FOUND.
    EXPECT_EQ(" result=1002 obj=999", last_keys(49));
    // The path "s/ab/v20" has 8 characters and needs a ninth byte for its terminator.
    EXPECT_NE(0, vob_obj_get_data_pname(handle, 20, &none, 10, 0, 8, pname));
}

TEST_F(RepoTestdIdentity, EventsInBothFormsCarryEveryField)
{
    open_with();
    vob_event_t ev[4]{};
    vob_event_legacy_t old[4]{};
    int count = 0;
    // Mode 2 returns the events numbered above the given one, oldest first, up to the batch size
    // of 4.
    ASSERT_EQ(0, vob_ob_what_changed(handle, 2, 0, 4, ev, &count));
    ASSERT_EQ(2, count);
    ASSERT_EQ(0, vob_ob_what_changed_legacy(handle, 2, 0, 4, old, &count));
    ASSERT_EQ(2, count);
    EXPECT_EQ(" result=0 mode=2 after=0 count=2", last_keys(56));
    // The two record forms are separate procedures, 83 and 56, but must log the same keys for the
    // same question.
    EXPECT_EQ(last_keys(83), last_keys(56));

    const tbs_oid_t elem_oid = oid_of(10), obj_oid = oid_of(21), none{};
    // The forms are different types, so they are compared field by field and not as blocks of
    // memory.
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ev[i].event_num, old[i].event_num);
        EXPECT_EQ(ev[i].kind, old[i].kind);
        EXPECT_EQ(ev[i].time, old[i].time);
        EXPECT_EQ(ev[i].obj, old[i].obj);
        EXPECT_EQ(0, memcmp(&ev[i].obj_oid, &old[i].obj_oid, sizeof(tbs_oid_t)));
        EXPECT_EQ(ev[i].mtype, old[i].mtype);
        EXPECT_EQ(ev[i].elem, old[i].elem);
        EXPECT_EQ(0, memcmp(&ev[i].elem_oid, &old[i].elem_oid, sizeof(tbs_oid_t)));
        EXPECT_EQ(ev[i].aux, old[i].aux);
        EXPECT_EQ(ev[i].op, old[i].op);
    }
    EXPECT_EQ(7u, old[0].event_num);
    EXPECT_EQ(2, old[0].kind);
    EXPECT_EQ(1700000000, old[0].time);
    EXPECT_EQ(21u, old[0].obj);
    EXPECT_EQ(0, memcmp(&obj_oid, &old[0].obj_oid, sizeof obj_oid));
    EXPECT_EQ(10u, old[0].elem);
    EXPECT_EQ(0, memcmp(&elem_oid, &old[0].elem_oid, sizeof elem_oid)) << "the element oid from its elem line";
    EXPECT_EQ(11u, old[0].aux);
    EXPECT_EQ(3, old[0].op);
    // Fields not given default to 0; no element, no element oid.
    EXPECT_EQ(8u, old[1].event_num);
    EXPECT_EQ(0, old[1].kind);
    EXPECT_EQ(0, old[1].time);
    EXPECT_EQ(0u, old[1].obj);
    EXPECT_EQ(0u, old[1].aux);
    EXPECT_EQ(0, memcmp(&none, &old[1].elem_oid, sizeof none));

    // The newest only, those after one, a batch of one, another mode.
    ASSERT_EQ(0, vob_ob_what_changed_legacy(handle, 1, 0, 4, old, &count));
    ASSERT_EQ(1, count);
    EXPECT_EQ(8u, old[0].event_num);
    // The bound is exclusive: after 7 leaves event 8 alone.
    ASSERT_EQ(0, vob_ob_what_changed_legacy(handle, 2, 7, 4, old, &count));
    ASSERT_EQ(1, count);
    EXPECT_EQ(8u, old[0].event_num);
    // With room for one, mode 2 gives the oldest, event 7, where mode 1 gave event 8.
    ASSERT_EQ(0, vob_ob_what_changed_legacy(handle, 2, 0, 1, old, &count));
    ASSERT_EQ(1, count);
    EXPECT_EQ(7u, old[0].event_num);
    EXPECT_EQ(" result=0 mode=2 after=0 count=1", last_keys(56));
    EXPECT_NE(0, vob_ob_what_changed_legacy(handle, 3, 0, 4, old, &count));
}

TEST_F(RepoTestdIdentity, ViewMarksVersionMapsAndNames)
{
    open_with();
    struct {
        int proc;
        vob_dbid_t view;
        tbs_status_t st;
        int flag;
    } const cases[] = {
        {64, 60, 0, 1}, {64, 61, 0, 0}, {65, 60, 0, 0}, {65, 61, 0, 1}, {64, 62, TBS_ST_NOT_FOUND, 0}, {65, 62, TBS_ST_NOT_FOUND, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.proc) + " view " + std::to_string(c.view));
        // -1 is neither of the two valid answers, so a call that succeeds without setting the flag
        // is caught.
        int flag = -1;
        const tbs_status_t st = c.proc == 64 ? vob_work_view_has_work(handle, c.view, &flag)
                                             : vob_hlink_view_has_hlink(handle, c.view, &flag);
        ASSERT_EQ(c.st, st);
        // A failed call promises nothing about the flag, so it is compared on success alone.
        if (st == 0) {
            EXPECT_EQ(c.flag, flag);
        }
        EXPECT_EQ(" result=" + std::to_string(c.st) + " view=" + std::to_string(c.view), last_keys(c.proc));
    }

    uint32_t info = 0;
    ASSERT_EQ(0, vob_vermap_get_info(handle, 5, &info));
    EXPECT_EQ(9u, info);
    EXPECT_EQ(" result=0 type=5", last_keys(66));
    EXPECT_EQ(TBS_ST_NOT_FOUND, vob_vermap_get_info(handle, 3, &info)) << "a type without vermap=";
    EXPECT_EQ(TBS_ST_NOT_FOUND, vob_vermap_get_info(handle, 999, &info));

    vob_dbid_t dbid = 0;
    ASSERT_EQ(0, vob_obj_resolve(handle, 20, "REL1", &dbid));
    EXPECT_EQ(5u, dbid);
    EXPECT_EQ(" result=0 mtype=20 name=REL1", last_keys(39));
    EXPECT_EQ(TBS_ST_NOT_FOUND, vob_obj_resolve(handle, 14, "REL1", &dbid)) << "a name of another meta type";
    EXPECT_EQ(" result=1002 mtype=14 name=REL1", last_keys(39));
}

TEST_F(RepoTestdIdentity, ClockOffsetFollowsTheRealClock)
{
    // One offset runs ahead and one behind, so a sign error cannot pass.
    for (int offset : {20, -3600}) {
        SCOPED_TRACE(offset);
        open_with("", "clock_offset=" + std::to_string(offset));
        struct timeval before, after;
        tbs_timeval_t t{};
        // Reading the clock on both sides brackets the answer. If both readings fall in second 100
        // and the offset is 20, the answer must be exactly 120; a second passing in between widens
        // the range by one.
        gettimeofday(&before, nullptr);
        ASSERT_EQ(0, vob_ob_get_time(handle, &t));
        gettimeofday(&after, nullptr);
        EXPECT_GE(t.tv_sec, before.tv_sec + offset);
        EXPECT_LE(t.tv_sec, after.tv_sec + offset);
    }
    // clock= keeps its meaning (given with clock_offset= the fixture is refused).
    open_with("", "clock=1000.5");
    tbs_timeval_t t{};
    ASSERT_EQ(0, vob_ob_get_time(handle, &t));
    EXPECT_EQ(1000, t.tv_sec);
    EXPECT_EQ(5, t.tv_usec);
}

TEST_F(RepoTestdIdentity, ReplySwitchesReachTheNewProcedures)
{
    const tbs_oid_t none{};
    char pname[64];
    int flag = 0;
    uint32_t info = 0;
    int count = 0;
    vob_event_legacy_t old[4]{};

    // The switch replaces the path by that many 'x' characters, whatever the fixture says.
    open_with("fault proc=49 textlen=5\n");
    ASSERT_EQ(0, vob_obj_get_data_pname(handle, 20, &none, 10, 0, sizeof pname, pname));
    EXPECT_STREQ("xxxxx", pname);
    open_with("fault proc=49 status=1004 count=1\n");
    EXPECT_EQ(TBS_ST_TIMEOUT, vob_obj_get_data_pname(handle, 20, &none, 10, 0, sizeof pname, pname));
    EXPECT_EQ(0, vob_obj_get_data_pname(handle, 20, &none, 10, 0, sizeof pname, pname));

    open_with("fault proc=56 elem=77\n");
    ASSERT_EQ(0, vob_ob_what_changed_legacy(handle, 2, 0, 4, old, &count));
    ASSERT_EQ(2, count);
    EXPECT_EQ(77u, old[0].elem);
    EXPECT_EQ(77u, old[1].elem);
    open_with("fault proc=56 mtype=66\n");
    ASSERT_EQ(0, vob_ob_what_changed_legacy(handle, 2, 0, 4, old, &count));
    EXPECT_EQ(66, old[1].mtype);
    // Two events are stretched to three by repeating from the first, so the third is event 7
    // again. The same reply is refused when the caller asks for a batch of 2.
    open_with("fault proc=56 entries=3\n");
    ASSERT_EQ(0, vob_ob_what_changed_legacy(handle, 2, 0, 4, old, &count));
    ASSERT_EQ(3, count);
    EXPECT_EQ(7u, old[2].event_num) << "the answer's own events repeated";
    EXPECT_NE(0, vob_ob_what_changed_legacy(handle, 2, 0, 2, old, &count)) << "more than the batch asked for";
    open_with("fault proc=56 unavailable\n");
    EXPECT_EQ(TBS_ST_VERSION_MISMATCH, vob_ob_what_changed_legacy(handle, 2, 0, 4, old, &count));

    // A flag is answered as a plain number, and dbid= overwrites it. The client hands 5 through
    // without reducing it to 1.
    open_with("fault proc=64 dbid=5\n");
    ASSERT_EQ(0, vob_work_view_has_work(handle, 60, &flag));
    EXPECT_EQ(5, flag);
    // As a signed 32-bit value 4000000000 becomes 4000000000 - 4294967296 = -294967296, and the
    // flag must carry those bits unchanged.
    open_with("fault proc=65 dbid=4000000000\n");
    ASSERT_EQ(0, vob_hlink_view_has_hlink(handle, 61, &flag));
    EXPECT_EQ((int)4000000000u, flag);
    // Information 0 with success differs from a type without any, which gives not found.
    open_with("fault proc=66 dbid=0\n");
    ASSERT_EQ(0, vob_vermap_get_info(handle, 5, &info));
    EXPECT_EQ(0u, info);
    open_with("fault proc=66 status=1087\n");
    EXPECT_EQ(TBS_ST_ESTALE, vob_vermap_get_info(handle, 5, &info));

    // The clock setting and the fault act together: the first request times out and the second
    // reads the shifted clock.
    open_with("fault proc=26 status=1004 count=1\n", "clock_offset=20");
    tbs_timeval_t t{};
    EXPECT_EQ(TBS_ST_TIMEOUT, vob_ob_get_time(handle, &t));
    EXPECT_EQ(0, vob_ob_get_time(handle, &t));
}
