// The procedure wrappers against the repository test double, one table over
// their shapes (values, records, texts, batch readers, the directory entry
// reader, the transactional call, the pointer result, credentials in the
// request): results equal the fixture's, every result pointer may be null,
// cursors end null, server statuses pass through, and a reply that breaks
// the size it was sent writes nothing past the caller's buffer.
#include <string.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>

#include "lib/ks/mem/stg.h"
#include "lib/ks/proc/pfm.h"
#include "tests/vob/vob_site.h"

using namespace vobtest;

namespace {

// More than twice the 100 entries a reader here accepts per call, so a full listing takes at least
// three calls and the resume cookie has to work more than once.
constexpr int DIR_ENTRIES = 250;

// Entry i of directory version 50: names of 3 to 84 bytes, so that some
// batches end for want of name room and others for want of entries.
std::string entry_name(int i)
{
    // 37 and 80 share no factor, so 80 neighbouring entries use each filler length from 0 to 79
    // once. Entry 0 is "e0-", 3 bytes, and entry 1 adds 37 fillers for 40 bytes. The first 100
    // names take 4340 bytes even without terminators (3950 of filler, 390 of prefix), so they
    // cannot share one 4096-byte name buffer. The index keeps the names distinct.
    return "e" + std::to_string(i) + "-" + std::string((size_t)(i * 37 % 80), 'x');
}

// Element 10 on branch 11 (type 3, "main") with versions 0 to 4 (dbids 20 to
// 24), labels 30 and 31 on version 21 and 30 on version 23, a symbolic link,
// a checkout of version 24 in VIEW, a derived object, and a directory
// version 50 of 250 entries.
std::string fixture(const std::string &extra = "")
{
    // The server time case reads this clock back as 1700000000 seconds and 250000 microseconds.
    std::string f = replica_line("alpha", UUID_A, "clock=1700000000.250000");
    f += "obj 3 mtype=14 oid=" + oid_text(3) + " name=main\n";
    f += "obj 30 mtype=20 oid=" + oid_text(30) + " name=REL1\n";
    f += "obj 31 mtype=20 oid=" + oid_text(31) + " name=REL2\n";
    f += "elem 10 mtype=2 oid=" + oid_text(10) + " main=11\n";
    f += "branch 11 oid=" + oid_text(11) + " elem=10 type=3\n";
    // Version number n gets dbid 20 + n, so asking branch 11 for number 3 must give 23, while
    // number 9 does not exist.
    for (int num = 0; num < 5; num++) {
        const int dbid = 20 + num;
        f += "ver " + std::to_string(dbid) + " oid=" + oid_text(dbid) + " branch=11 num=" + std::to_string(num);
        // The label reader is expected to follow this order: version 21 gives labels 30 and 31,
        // then version 23 gives 30 again, three pairs in total.
        f += num == 1 ? " labels=30,31\n" : num == 3 ? " labels=30\n" : "\n";
    }
    f += "slink 40 oid=" + oid_text(40) + " text=../some/target\n";
    f += std::string("ckout 10 branch=11 ver=24 view=") + VIEW + "\n";
    // Starts at one reference. The wrapper table adds one in each of its two passes, so its last
    // logged change must show refs=3.
    f += "do oid=" + oid_text(90) + " refs=1\n";
    // Entry i gets dbid 1000 + i, which lets a test find the expected name from the dbid alone.
    for (int i = 0; i < DIR_ENTRIES; i++)
        f += "entry 50 " + entry_name(i) + " " + std::to_string(1000 + i) + "\n";
    return f + extra;
}

// Tests call open_alpha() before using the handle; the replica test instead starts the double
// itself and fills the handle through vob_resolve_vob().
class VobWrappers : public VobSite {
protected:
    void open_alpha(const std::string &extra = "")
    {
        // The double has to be running before open() can reach it. ASSERT_EQ needs a void
        // function, and a failure returns from this helper, not from the test that called it.
        start(fixture(extra));
        ASSERT_EQ(0, open());
    }
};

// One wrapper call: with real result pointers it checks the results and
// returns the status; with `nulls` every result pointer is NULL.
struct wrapper_case {
    const char *name;
    // The number under which the double logs the request, used to count requests before and after
    // the call.
    int proc;
    // Some of these lambdas capture locals of the test by reference, so a case must not outlive
    // the test body that built it.
    std::function<tbs_status_t(vob_vob_h_t *, bool nulls)> call;
};

} // namespace

// Runs the table twice, first with real result pointers and then with null ones. In both passes a
// call must return 0 and add exactly one request of its procedure to the double's log, so leaving
// out the results does not suppress the call itself.
TEST_F(VobWrappers, ResultsEqualTheFixtureAndNullPointersAreSkipped)
{
    open_alpha();
    const tbs_uuid_t view = uuid_of(VIEW);
    const tbs_oid_t do_oid = oid_of(90);
    credutl_sid_credentials_t mine{}, stranger{};
    // Pairs this process's user with an unrelated group, so the access granted to it must come
    // from the user. The stranger below shares neither.
    mine.user = credutl_uid_to_sid((int)getuid());
    mine.group = credutl_gid_to_sid(65000);
    stranger.user = credutl_uid_to_sid(65001);
    stranger.group = credutl_gid_to_sid(65002);
    // The process's group is also the owner's group, as the owner's credentials case checks. The
    // member record points at this array, so the array has to stay alive while the cases run.
    credutl_sid_t groups[1] = {credutl_gid_to_sid((int)getgid())};
    // Member and outsider have the same unrelated user and primary group and differ in the group
    // list alone, so the different answers, 1 and 0, show that the list was sent and consulted.
    const credutl_whole_credentials_t member{credutl_uid_to_sid(65001), credutl_gid_to_sid(65002), 1, groups};
    const credutl_whole_credentials_t outsider{credutl_uid_to_sid(65001), credutl_gid_to_sid(65002), 0, nullptr};

    // Output variables start with values the checks reject, such as 0 for a dbid or -1 for a flag
    // or count, so a wrapper that returns 0 without writing its result still fails.
    const std::vector<wrapper_case> cases = {
        {"branch's element", 2, [](vob_vob_h_t *h, bool nulls) {
             vob_dbid_t elem = 0;
             const tbs_status_t st = vob_branch_get_elem(h, 11, nulls ? nullptr : &elem);
             if (!nulls) {
                 EXPECT_EQ(10u, elem);
             }
             return st;
         }},
        {"version by number", 6, [](vob_vob_h_t *h, bool nulls) {
             vob_dbid_t ver = 0;
             const tbs_status_t st = vob_branch_get_ver(h, 11, 3, nulls ? nullptr : &ver);
             if (!nulls) {
                 EXPECT_EQ(23u, ver);
             }
             return st;
         }},
        {"server time", 26, [](vob_vob_h_t *h, bool nulls) {
             tbs_timeval_t t{};
             const tbs_status_t st = vob_ob_get_time(h, nulls ? nullptr : &t);
             if (!nulls) {
                 EXPECT_EQ(1700000000, t.tv_sec);
                 EXPECT_EQ(250000, t.tv_usec);
             }
             return st;
         }},
        {"object's oid", 33, [](vob_vob_h_t *h, bool nulls) {
             tbs_oid_t oid{};
             const tbs_status_t st = vob_obj_get_oid(h, 21, nulls ? nullptr : &oid);
             const tbs_oid_t want = oid_of(21);
             if (!nulls) {
                 EXPECT_TRUE(tbs_oid_eq(&want, &oid));
             }
             return st;
         }},
        {"checkout record", 67, [&](vob_vob_h_t *h, bool nulls) {
             vob_ckout_t ck{};
             const tbs_status_t st = vob_elem_get_ckout(h, 10, &view, nulls ? nullptr : &ck);
             if (!nulls) {
                 EXPECT_EQ(10u, ck.elem);
                 EXPECT_EQ(11u, ck.branch);
                 EXPECT_EQ(24u, ck.ver);
                 EXPECT_TRUE(tbs_uuid_eq(&view, &ck.view_uuid));
             }
             return st;
         }},
        {"object's name", 32, [](vob_vob_h_t *h, bool nulls) {
             char name[64] = "junk";
             const tbs_status_t st = vob_obj_get_name(h, 30, sizeof name, nulls ? nullptr : name);
             if (!nulls) {
                 EXPECT_STREQ("REL1", name);
             }
             return st;
         }},
        {"link text", 40, [](vob_vob_h_t *h, bool nulls) {
             char text[15] = "junk"; // the text and its terminator exactly
             const tbs_status_t st = vob_slink_get_text(h, 40, sizeof text, nulls ? nullptr : text);
             if (!nulls) {
                 EXPECT_STREQ("../some/target", text);
             }
             return st;
         }},
        {"reference count change", 9, [&](vob_vob_h_t *h, bool) { return vob_do_oid_update_ref(h, &do_oid, &view, 1); }},
        {"owner's credentials", 74, [](vob_vob_h_t *h, bool nulls) {
             // This result is a record handed back by pointer rather than filled in place; the
             // caller owns it and releases it with stg_free().
             credutl_sid_credentials_t *owner = nullptr;
             const tbs_status_t st = vob_ob_get_vob_owner_sid_rpc(h, nulls ? nullptr : &owner);
             if (!nulls) {
                 EXPECT_NE(nullptr, owner);
                 // EXPECT_NE records a failure but carries on, so the pointer needs its own test
                 // before it is dereferenced.
                 if (owner != nullptr) {
                     EXPECT_EQ((int)getuid(), credutl_sid_to_uid(&owner->user));
                     EXPECT_EQ((int)getgid(), credutl_sid_to_gid(&owner->group));
                 }
                 stg_free(owner);
             }
             return st;
         }},
        {"access as the owner", 84, [&](vob_vob_h_t *h, bool nulls) {
             int flag = -1;
             const tbs_status_t st = vob_ob_check_vob_access(h, &mine, nulls ? nullptr : &flag);
             if (!nulls) {
                 EXPECT_EQ(1, flag);
             }
             return st;
         }},
        {"access as a stranger", 84, [&](vob_vob_h_t *h, bool nulls) {
             int flag = -1;
             const tbs_status_t st = vob_ob_check_vob_access(h, &stranger, nulls ? nullptr : &flag);
             if (!nulls) {
                 EXPECT_EQ(0, flag);
             }
             return st;
         }},
        {"access as a group member", 86, [&](vob_vob_h_t *h, bool nulls) {
             int flag = -1;
             const tbs_status_t st = vob_ob_check_vob_access_whole(h, &member, nulls ? nullptr : &flag);
             if (!nulls) {
                 EXPECT_EQ(1, flag);
             }
             return st;
         }},
        {"access as an outsider", 86, [&](vob_vob_h_t *h, bool nulls) {
             int flag = -1;
             const tbs_status_t st = vob_ob_check_vob_access_whole(h, &outsider, nulls ? nullptr : &flag);
             if (!nulls) {
                 EXPECT_EQ(0, flag);
             }
             return st;
         }},
        {"versions, one batch", 8, [](vob_vob_h_t *h, bool nulls) {
             // Room for 100 versions against the five on the branch: one reply holds them all and
             // the cursor must come back null, leaving nothing to free.
             vob_cursor_h_t cursor = nullptr;
             vob_dbid_t vers[100];
             int count = -1;
             const tbs_status_t st =
                 vob_branch_next_vers(h, 11, nulls ? nullptr : &cursor, 100, nulls ? nullptr : vers, nulls ? nullptr : &count);
             if (!nulls) {
                 EXPECT_EQ(5, count);
                 EXPECT_EQ(20u, vers[0]);
                 EXPECT_EQ(24u, vers[4]);
                 EXPECT_EQ(nullptr, cursor);
             }
             return st;
         }},
        {"labelled versions, first of two", 15, [](vob_vob_h_t *h, bool nulls) {
             // Three label pairs exist and two are asked for, so the reply fills the arrays and
             // leaves a live cursor. Both pairs belong to version 21, which carries two labels.
             vob_cursor_h_t cursor = nullptr;
             vob_dbid_t labels[2], vers[2];
             int count = -1;
             const tbs_status_t st = vob_elem_next_label_vers(h, 10, nulls ? nullptr : &cursor, 2, nulls ? nullptr : labels,
                                                              nulls ? nullptr : vers, nulls ? nullptr : &count);
             if (!nulls) {
                 EXPECT_EQ(2, count);
                 EXPECT_EQ(30u, labels[0]);
                 EXPECT_EQ(21u, vers[0]);
                 EXPECT_EQ(31u, labels[1]);
                 EXPECT_EQ(21u, vers[1]);
                 EXPECT_NE(nullptr, cursor);
                 // The caller gives the iteration up: the cursor is the caller's to free.
                 stg_free(cursor);
             }
             return st;
         }},
        {"directory entries, first batch", 17, [](vob_vob_h_t *h, bool nulls) {
             // Reading starts at cookie 2 and the first entry carries cookie 3. An entry's cookie
             // is the value to pass to continue after it. With 250 entries and room for 100, end
             // must still be 0.
             char names[4096];
             vob_nsdir_entry_t entries[100];
             int count = -1, end = -1;
             const tbs_status_t st = vob_nsdir_next_entries(h, 50, 2, nulls ? nullptr : names, sizeof names,
                                                            nulls ? nullptr : entries, 100, nulls ? nullptr : &count,
                                                            nulls ? nullptr : &end);
             if (!nulls) {
                 EXPECT_GT(count, 0);
                 EXPECT_EQ(0, end);
                 EXPECT_STREQ(entry_name(0).c_str(), entries[0].name);
                 EXPECT_EQ(1000u, entries[0].dbid);
                 EXPECT_EQ(3u, entries[0].cookie);
             }
             return st;
         }},
    };
    // The order of the passes does not matter to the lookups, but the reference count change is
    // repeated by the second pass and its effect adds up.
    for (const bool nulls : {false, true}) {
        for (const wrapper_case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (nulls ? " (no result pointers)" : ""));
            // Counted afresh for each case because procedures 84 and 86 serve two cases each and
            // the log keeps growing through both passes.
            const size_t before = requests(c.proc).size();
            EXPECT_EQ(0, c.call(handle, nulls));
            EXPECT_EQ(before + 1, requests(c.proc).size()) << repo->log();
        }
    }
    // Both reference count changes reached the server.
    EXPECT_NE(std::string::npos, requests(9).back().find("result=0 change=1 refs=3")) << requests(9).back();
    // No wrapper may return with an inhibit still counted, with or without result pointers.
    EXPECT_EQ(0, pfm_inhibit_count());
}

// Reads the same lists in batches of one and of 100. The results must be equal whatever the batch
// size, and a null cursor is the signal to stop, not an empty batch.
TEST_F(VobWrappers, BatchReadersEndWithTheCursorNull)
{
    open_alpha();
    for (const int batch : {1, 100}) {
        SCOPED_TRACE(batch);
        std::vector<vob_dbid_t> got;
        // One cursor serves both readers below. It must be null to start an iteration, so the
        // label reader depends on the version reader having ended with it null.
        vob_cursor_h_t cursor = nullptr;
        // The limit turns a cursor that fails to end into a test failure instead of an endless
        // loop; batches of one need five calls here.
        for (int calls = 0; calls < 10; calls++) {
            vob_dbid_t vers[100];
            int count = -1;
            ASSERT_EQ(0, vob_branch_next_vers(handle, 11, &cursor, batch, vers, &count));
            // The elements past count are not set by the reply, so just the first count are taken.
            got.insert(got.end(), vers, vers + count);
            if (cursor == nullptr)
                break;
        }
        EXPECT_EQ(nullptr, cursor);
        EXPECT_EQ((std::vector<vob_dbid_t>{20, 21, 22, 23, 24}), got);

        std::vector<std::pair<vob_dbid_t, vob_dbid_t>> pairs;
        for (int calls = 0; calls < 10; calls++) {
            vob_dbid_t labels[100], vers[100];
            int count = -1;
            ASSERT_EQ(0, vob_elem_next_label_vers(handle, 10, &cursor, batch, labels, vers, &count));
            for (int i = 0; i < count; i++)
                pairs.emplace_back(labels[i], vers[i]);
            if (cursor == nullptr)
                break;
        }
        EXPECT_EQ(nullptr, cursor);
        // Pairs come version by version and, within one version, in the fixture's label order.
        EXPECT_EQ((std::vector<std::pair<vob_dbid_t, vob_dbid_t>>{{30, 21}, {31, 21}, {30, 23}}), pairs);
    }
    // Batches of one send the cursor each reply left in the same cell.
    const std::vector<std::string> sent = requests(8);
    // Batches of one take five requests and the batch of 100 takes one. A sixth request in the
    // first round would mean that the last version came back with its cursor still open.
    ASSERT_EQ(6u, sent.size()) << repo->log();
    for (int i = 0; i < 5; i++)
        EXPECT_NE(std::string::npos, sent[(size_t)i].find(" cursor=" + std::to_string(i) + " batch=1")) << sent[(size_t)i];
}

// Follows the cookies through the whole directory and checks that the batches join without a gap
// or a repeat, whichever limit ended a batch.
TEST_F(VobWrappers, DirectoryReadInBatchesGivesEachEntryOnce)
{
    open_alpha();
    std::map<uint32_t, std::string> seen; // dbid -> name
    int cookie = 2, end = 0, calls = 0;
    bool name_limited = false;
    // Twenty calls are ample for 250 entries; the limit stops a reader whose end flag does not get
    // set.
    while (end == 0 && calls++ < 20) {
        char names[4096];
        vob_nsdir_entry_t entries[100];
        int count = -1;
        ASSERT_EQ(0, vob_nsdir_next_entries(handle, 50, cookie, names, sizeof names, entries, 100, &count, &end));
        // Both bounds are asserted before the arrays are indexed: a count of 0 would make
        // entries[count - 1] reach before the array, and one above 100 would run past it.
        ASSERT_GT(count, 0);
        ASSERT_LE(count, 100);
        // A short batch that is not the last one can't have run out of entries or entry slots, so
        // it ended for want of name room.
        name_limited |= count < 100 && end == 0;
        for (int i = 0; i < count; i++) {
            // Names lie in the caller's buffer.
            EXPECT_GE(entries[i].name, names);
            EXPECT_LT(entries[i].name, names + sizeof names);
            // emplace() reports false for a dbid already seen, which catches repeats. The name is
            // copied into a string because the buffer it points into lasts for one round of the
            // loop.
            EXPECT_TRUE(seen.emplace(entries[i].dbid, entries[i].name).second) << entries[i].name;
        }
        // The last entry's cookie resumes the reading just after that entry.
        cookie = (int)entries[count - 1].cookie;
    }
    EXPECT_EQ(1, end);
    EXPECT_TRUE(name_limited) << "some batch ended for want of name room";
    // Asserted before the names are compared, because seen[] would quietly add an empty name for a
    // missing dbid.
    ASSERT_EQ((size_t)DIR_ENTRIES, seen.size());
    for (int i = 0; i < DIR_ENTRIES; i++)
        EXPECT_EQ(entry_name(i), seen[1000u + (uint32_t)i]);
}

// Sends requests the fixture can't satisfy and expects the server's own status back from wrappers
// of several shapes, not a general failure code.
TEST_F(VobWrappers, ServerStatusesPassThrough)
{
    open_alpha();
    vob_dbid_t dbid = 0;
    EXPECT_EQ(TBS_ST_NOT_FOUND, vob_branch_get_ver(handle, 11, 9, &dbid));
    EXPECT_EQ(TBS_ST_NOT_FOUND, vob_branch_get_elem(handle, 99, &dbid));
    char name[8];
    EXPECT_EQ(TBS_ST_NOT_FOUND, vob_obj_get_name(handle, 99, sizeof name, name));
    // The text needs 15 bytes with its terminator and the buffer has 8.
    EXPECT_EQ(TBS_ST_ENAMETOOLONG, vob_slink_get_text(handle, 40, sizeof name, name)) << "a text that does not fit is the server's 1084";
    vob_ckout_t ck{};
    const tbs_uuid_t other = uuid_of(UUID_B);
    // Element 10 is checked out, but in VIEW; asking for another view must not find that record.
    EXPECT_EQ(TBS_ST_NOT_FOUND, vob_elem_get_ckout(handle, 10, &other, &ck));
    const tbs_oid_t unknown = oid_of(91);
    EXPECT_EQ(TBS_ST_NOT_FOUND, vob_do_oid_update_ref(handle, &unknown, &other, 1));
    // A failed batch leaves no cursor behind.
    vob_cursor_h_t cursor = nullptr;
    // Starts at -1 so that the 0 expected below proves the wrapper wrote the count although the
    // call failed.
    int count = -1;
    vob_dbid_t vers[4];
    EXPECT_EQ(TBS_ST_NOT_FOUND, vob_branch_next_vers(handle, 99, &cursor, 4, vers, &count));
    EXPECT_EQ(nullptr, cursor);
    EXPECT_EQ(0, count);
}

// Makes the double answer with more than the caller has room for. The wrapper must fail in
// decoding, report a timeout status with a message naming the procedure, and leave the guard bytes
// behind the buffer as they were.
TEST_F(VobWrappers, OverlongTextIsRefusedWithoutWritingPastTheBuffer)
{
    // The count of 1 limits each fault to one reply, so the later call to procedure 40 gets a
    // proper answer.
    open_alpha("fault proc=40 unbounded count=1\nfault proc=17 unbounded count=1\n");
    struct frame_t {
        char before[16];
        char buf[8];
        char after[16];
    } frame;
    // The members are char arrays and lie next to each other without padding, so the first byte
    // written past buf changes after[0] from 0x5a.
    memset(&frame, 0x5a, sizeof frame);
    tbs_status_t st = 0;
    std::string err = vlmtest::stderr_of([&] { st = vob_slink_get_text(handle, 40, sizeof frame.buf, frame.buf); });
    EXPECT_EQ(TBS_ST_TIMEOUT, st);
    EXPECT_NE(std::string::npos, err.find("vob_slink_get_text_V2: RPC: Can't decode result")) << err;
    for (size_t i = 0; i < sizeof frame.after; i++)
        ASSERT_EQ(0x5a, frame.after[i]) << i;

    // The directory reader's names are decoded straight into the caller's buffer.
    struct {
        // Room for the first two names, 3 and 40 bytes; the third, "e2-" with 74 fillers, does not
        // fit, so an unlimited reply must exceed the buffer.
        char names[64];
        char after[64];
    } names;
    memset(&names, 0x5a, sizeof names);
    vob_nsdir_entry_t entries[100];
    int count = -1, end = -1;
    err = vlmtest::stderr_of(
        [&] { st = vob_nsdir_next_entries(handle, 50, 2, names.names, sizeof names.names, entries, 100, &count, &end); });
    EXPECT_EQ(TBS_ST_TIMEOUT, st);
    EXPECT_NE(std::string::npos, err.find("vob_nsdir_next_entries_V2: RPC: Can't decode result")) << err;
    for (size_t i = 0; i < sizeof names.after; i++)
        ASSERT_EQ(0x5a, names.after[i]) << i;

    // The connection carries on.
    char text[64];
    // The same procedure that just failed to decode now succeeds on the same handle.
    EXPECT_EQ(0, vob_slink_get_text(handle, 40, sizeof text, text));
    EXPECT_STREQ("../some/target", text);
    EXPECT_EQ(0, pfm_inhibit_count());
}

// Reaches the replica by its tag instead of through open(), then looks up and lists the objects
// added here.
TEST_F(VobWrappers, ReplicaResolvedByTagListsItsReplicaObjects)
{
    std::string extra = "wk 21 61\n";
    // Added out of order on purpose of the listing check: it expects 60, 61, 62, not the order of
    // these lines.
    for (int dbid : {62, 60, 61})
        extra += "obj " + std::to_string(dbid) + " mtype=24 oid=" + oid_text(dbid) + " name=r" + std::to_string(dbid) +
                 "\n";
    // A second replica makes the UUID check below meaningful, since the tag has to select alpha
    // and not beta.
    start(fixture(extra) + replica_line("beta", UUID_B));

    vob_vob_h_t *other = reinterpret_cast<vob_vob_h_t *>(&extra); // overwritten on failure
    EXPECT_EQ(TBS_ST_NOT_FOUND, vob_resolve_vob("/vobs/nosuch", 0, &other));
    EXPECT_EQ(nullptr, other);
    ASSERT_EQ(0, vob_resolve_vob("/vobs/alpha", 0, &handle));
    tbs_uuid_t got{};
    ASSERT_EQ(0, vob_ob_get_replica_uuid(handle, &got));
    const tbs_uuid_t want = uuid_of(UUID_A);
    EXPECT_TRUE(tbs_uuid_eq(&got, &want));

    vob_dbid_t wk = 0;
    EXPECT_EQ(0, vob_ob_get_wk_obj(handle, 21, &wk));
    EXPECT_EQ(61u, wk);
    EXPECT_EQ(TBS_ST_NOT_FOUND, vob_ob_get_wk_obj(handle, 22, &wk)) << "no such well-known object";
    char name[16];
    EXPECT_EQ(0, vob_obj_get_any_name(handle, 61, 0, 0, sizeof name, name));
    EXPECT_STREQ("r61", name);

    // Batches of two: the last batch comes with the cursor ended, and is whole.
    std::vector<vob_dbid_t> objs;
    vob_cursor_h_t cursor = nullptr;
    // Three objects in batches of two take two calls, the second returning one object. Five calls
    // bound the loop if the cursor fails to end.
    for (int calls = 0; calls < 5; calls++) {
        vob_dbid_t batch[2];
        int count = -1;
        ASSERT_EQ(0, vob_ob_next_objs(handle, 24, &cursor, 2, batch, &count));
        objs.insert(objs.end(), batch, batch + count);
        if (cursor == nullptr)
            break;
    }
    EXPECT_EQ(nullptr, cursor);
    EXPECT_EQ((std::vector<vob_dbid_t>{60, 61, 62}), objs);
    const std::vector<std::string> sent = requests(87);
    ASSERT_EQ(2u, sent.size()) << repo->log();
    EXPECT_NE(std::string::npos, sent[0].find("result=0 kind=24 cursor=0 batch=2")) << sent[0];
    // The second request carries the cursor that the first reply left, here 2.
    EXPECT_NE(std::string::npos, sent[1].find("result=0 kind=24 cursor=2 batch=2")) << sent[1];
    EXPECT_GE(rpc_stats[87].calls, 2) << "87 has its own statistics row";

    // Closing sends nothing and clears the caller's pointer.
    EXPECT_EQ(0, vob_ob_close_resources(&handle));
    EXPECT_EQ(nullptr, handle);
    EXPECT_TRUE(requests(75).empty());
    EXPECT_TRUE(requests(20).empty());
}
