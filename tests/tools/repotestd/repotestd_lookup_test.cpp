// The double's name look-up procedures through the repository client:
// directory entries, parents, the root, view information and rolemaps, as
// the fixture gives them, and objects that leave with an edited fixture.
#include <signal.h>
#include <unistd.h>

#include "tests/vob/vob_site.h"

using namespace vobtest;

namespace {

// Root directory element 100 (branch 101, versions 102 and 103); directory
// element 110 (branch 111, version 112) entered as "d" in both root
// versions; file element 120 (branch 121, versions 122 and 123) entered as
// "f" and "alias" in 112 and as "g" in 103; checkout of 120 by VIEW
// (view object 60); element 120 has a rolemap. Without 123 the fixture
// also lacks the entry "alias".
std::string lookup_fixture(bool with_123 = true)
{
    // root=100 on the replica line is what the root query answers.
    std::string f = replica_line("alpha", UUID_A, "root=100");
    f += "obj 3 mtype=14 oid=" + oid_text(3) + " name=main\n";
    f += "elem 100 mtype=2 oid=" + oid_text(100) + " main=101 mode=755\n";
    f += "branch 101 oid=" + oid_text(101) + " elem=100 type=3\n";
    f += "ver 102 oid=" + oid_text(102) + " branch=101 num=0 mode=755\n";
    f += "ver 103 oid=" + oid_text(103) + " branch=101 num=1 mode=755\n";
    f += "elem 110 mtype=2 oid=" + oid_text(110) + " main=111\n";
    f += "branch 111 oid=" + oid_text(111) + " elem=110 type=3\n";
    f += "ver 112 oid=" + oid_text(112) + " branch=111 num=0\n";
    // 0x300 is 768, the number of no object here, so the rolemap's identifier cannot be mistaken
    // for another object's.
    f += "elem 120 mtype=5 oid=" + oid_text(120) + " main=121 rolemap=" + oid_text(0x300) + "\n";
    f += "branch 121 oid=" + oid_text(121) + " elem=120 type=3\n";
    // Size, time and mode are given so the attribute checks have known values. The mode digits are
    // octal: 644 is compared with 0644.
    f += "ver 122 oid=" + oid_text(122) + " branch=121 num=0 mtype=8 size=9 mtime=500 mode=644\n";
    if (with_123)
        f += "ver 123 oid=" + oid_text(123) + " branch=121 num=1 mtype=8\n";
    f += "slink 130 oid=" + oid_text(130) + " text=f\n";
    f += "entry 102 d 110\n";
    f += "entry 103 d 110\n";
    // "g" exists in the later root version alone, so looking it up in version 102 must fail.
    f += "entry 103 g 120\n";
    f += "entry 112 f 120\n";
    // A neighbour of "f" that leads to another object, so listing the names of 120 has to pass it
    // over.
    f += "entry 112 l 130\n";
    if (with_123)
        f += "entry 112 alias 120\n";
    f += std::string("view 60 uuid=") + VIEW + "\n";
    f += std::string("view 61 uuid=") + OTHER_VIEW + "\n";
    f += std::string("ckout 120 branch=121 ver=123 view=") + VIEW + "\n";
    return f;
}

class RepoTestdLookup : public VobSite {
protected:
    // All of an object's parent directories in batches of one.
    std::vector<vob_dbid_t> parents(vob_dbid_t obj, int flag)
    {
        std::vector<vob_dbid_t> out;
        vob_cursor_h_t cursor = nullptr;
        do {
            vob_dbid_t d = 0;
            int count = 0;
            // With flag 0 the answer holds directory elements, with flag 1 directory versions. The
            // batch size of 1 forces one request for each parent.
            EXPECT_EQ(0, vob_obj_next_parent_nsdirs(handle, obj, flag, &cursor, 1, &d, &count));
            if (count == 1)
                out.push_back(d);
            if (count == 0)
                break;
        } while (cursor != nullptr);
        // After a complete iteration the cursor is already null, and closing it must still succeed
        // and leave it null.
        EXPECT_EQ(0, vob_ob_cursor_close(handle, &cursor));
        EXPECT_EQ(nullptr, cursor);
        return out;
    }
};

} // namespace

TEST_F(RepoTestdLookup, EntriesParentsRootAndBranches)
{
    start(lookup_fixture());
    ASSERT_EQ(0, open());

    vob_dbid_t dbid = 0;
    EXPECT_EQ(0, vob_ob_get_root_nsdir_elem(handle, &dbid));
    EXPECT_EQ(100u, dbid);

    // Names are matched with their case, so "F" does not find "f". A missing directory gives the
    // same status as a missing name.
    struct {
        vob_dbid_t dir;
        const char *name;
        tbs_status_t st;
        vob_dbid_t want;
    } const names[] = {
        {112, "f", 0, 120}, {112, "alias", 0, 120}, {103, "g", 0, 120}, {102, "g", TBS_ST_NOT_FOUND, 0},
        {112, "F", TBS_ST_NOT_FOUND, 0}, {999, "f", TBS_ST_NOT_FOUND, 0},
    };
    for (const auto &c : names) {
        SCOPED_TRACE(c.name);
        // Cleared so that a failed look-up is seen to leave 0 and not the result of the case
        // before.
        dbid = 0;
        EXPECT_EQ(c.st, vob_nsdir_lookup_obj(handle, c.dir, c.name, &dbid));
        EXPECT_EQ(c.want, dbid);
    }

    // The names of one object in one directory version, in directory order.
    char names_buf[256];
    vob_nsdir_entry_t results[4];
    int count = 0, end = 0;
    ASSERT_EQ(0, vob_nsdir_obj_next_entries(handle, 112, 120, 0, names_buf, sizeof names_buf, results, 4, &count,
                                            &end));
    ASSERT_EQ(2, count);
    EXPECT_STREQ("f", results[0].name);
    EXPECT_STREQ("alias", results[1].name);
    EXPECT_EQ(120u, results[1].dbid);
    // The end flag is set because both names fitted. With room for one result below, it stays 0
    // although the call succeeds.
    EXPECT_EQ(1, end);
    // One result at a time: the first, and more to come.
    ASSERT_EQ(0, vob_nsdir_obj_next_entries(handle, 112, 120, 0, names_buf, sizeof names_buf, results, 1, &count,
                                            &end));
    EXPECT_EQ(1, count);
    EXPECT_EQ(0, end);
    // Even the shortest name, "f", needs two bytes with its terminator, so a one-byte buffer
    // cannot hold a result.
    EXPECT_EQ(TBS_ST_ENAMETOOLONG, vob_nsdir_obj_next_entries(handle, 112, 120, 0, names_buf, 1, results, 1, &count, &end));

    // Parents by element and by version; a cursor carried over batches.
    EXPECT_EQ((std::vector<vob_dbid_t>{100, 110}), parents(120, 0));
    EXPECT_EQ((std::vector<vob_dbid_t>{103, 112}), parents(120, 1));
    EXPECT_EQ((std::vector<vob_dbid_t>{100}), parents(110, 0));
    EXPECT_EQ((std::vector<vob_dbid_t>{102, 103}), parents(110, 1));
    // The root has no parent, which is success with an empty list; the unknown object 999 below is
    // not found.
    EXPECT_EQ((std::vector<vob_dbid_t>{}), parents(100, 0));
    vob_cursor_h_t cursor = nullptr;
    vob_dbid_t dirs[4];
    EXPECT_EQ(TBS_ST_NOT_FOUND, vob_obj_next_parent_nsdirs(handle, 999, 0, &cursor, 4, dirs, &count));

    EXPECT_EQ(0, vob_ver_get_branch(handle, 123, &dbid));
    EXPECT_EQ(121u, dbid);
    // 120 is an element, not a version, and is refused although the number exists.
    EXPECT_EQ(TBS_ST_NOT_FOUND, vob_ver_get_branch(handle, 120, &dbid));

    const std::vector<std::string> log37 = requests(37);
    ASSERT_FALSE(log37.empty());
    // These are the two requests of the first parents(120, 0) call: cursor 0 starts the iteration,
    // and cursor 1 follows after one entry.
    EXPECT_NE(std::string::npos, log37[0].find(" obj=120 flag=0 cursor=0 batch=1")) << log37[0];
    EXPECT_NE(std::string::npos, log37[1].find(" obj=120 flag=0 cursor=1 batch=1")) << log37[1];
}

TEST_F(RepoTestdLookup, ViewInfoByDbidAndOidAndRolemaps)
{
    start(lookup_fixture());
    ASSERT_EQ(0, open());

    // The ckout line names version 123, yet version 122, the element and the branch all report a
    // checkout in view 60. The answer follows the element and the view, not the version asked
    // about. View object 77 does not exist, which is no error but simply no checkout.
    struct {
        const char *what;
        vob_dbid_t obj;
        vob_dbid_t view_obj;
        int mtype;
        vob_dbid_t elem;
        int ftype;
        int checked_out;
    } const cases[] = {
        {"file version, checked out here", 122, 60, 8, 120, 1, 1},
        {"file version, another view", 122, 61, 8, 120, 1, 0},
        {"file element", 120, 60, 5, 120, 1, 1},
        {"branch", 121, 60, 11, 120, 1, 1},
        {"directory element", 110, 60, 2, 110, 2, 0},
        {"directory version", 112, 60, 3, 110, 2, 0},
        {"link", 130, 60, 7, 130, 5, 0},
        {"no such view object", 122, 77, 8, 120, 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // -1 stands for "not set", since both 0 and 1 are valid answers.
        tbs_oid_t oid{};
        int mtype = 0, checked_out = -1;
        vob_dbid_t elem = 0;
        tbs_fstat_db_t fs{};
        // The 1 after the object asks for the attributes; it appears in the log as want=1.
        ASSERT_EQ(0, vob_obj_get_view_info(handle, c.obj, 1, c.view_obj, 0, &oid, &mtype, &elem, &fs, &checked_out));
        const tbs_oid_t want = oid_of((int)c.obj);
        EXPECT_TRUE(tbs_oid_eq(&want, &oid));
        EXPECT_EQ(c.mtype, mtype);
        EXPECT_EQ(c.elem, elem);
        EXPECT_EQ(c.ftype, (int)fs.type);
        // The inode number in the attributes is the dbid of the object asked about, not that of
        // its element.
        EXPECT_EQ(c.obj, (vob_dbid_t)fs.ino);
        EXPECT_EQ(c.checked_out, checked_out);

        vob_dbid_t dbid = 0;
        // Reset because the same variables were just filled by the look-up by dbid; without this
        // the second call could pass on old values.
        mtype = 0;
        checked_out = -1;
        tbs_fstat_db_t none{};
        ASSERT_EQ(0, vob_obj_get_view_info_by_oid(handle, &want, 0, c.view_obj, 0, &dbid, &mtype, &elem, &none,
                                                  &checked_out));
        EXPECT_EQ(c.obj, dbid);
        EXPECT_EQ(c.mtype, mtype);
        EXPECT_EQ(c.checked_out, checked_out);
        EXPECT_EQ(0u, (unsigned)none.type) << "no attributes unless asked";
    }
    tbs_fstat_db_t fs{};
    int mtype = 0, co = 0;
    vob_dbid_t elem = 0;
    tbs_oid_t oid{};
    ASSERT_EQ(0, vob_obj_get_view_info(handle, 122, 1, 60, 0, &oid, &mtype, &elem, &fs, &co));
    EXPECT_EQ(9u, (uint64_t)fs.size);
    EXPECT_EQ(0644u, (unsigned)fs.mode);
    EXPECT_EQ(500, fs.mtime.tv_sec);
    EXPECT_EQ(TBS_ST_NOT_FOUND, vob_obj_get_view_info(handle, 999, 1, 60, 0, &oid, &mtype, &elem, &fs, &co));
    const tbs_oid_t missing = oid_of(999);
    vob_dbid_t dbid = 0;
    EXPECT_EQ(TBS_ST_NOT_FOUND, vob_obj_get_view_info_by_oid(handle, &missing, 1, 60, 0, &dbid, &mtype, &elem, &fs, &co));

    tbs_oid_t rolemap{};
    ASSERT_EQ(0, vob_obj_get_rolemap_oid(handle, 120, 0, &rolemap));
    const tbs_oid_t want_rolemap = oid_of(0x300);
    EXPECT_TRUE(tbs_oid_eq(&want_rolemap, &rolemap));
    // An element without a rolemap is answered with success and the null identifier, so the caller
    // has to test the value and not the status alone.
    ASSERT_EQ(0, vob_obj_get_rolemap_oid(handle, 110, 0, &rolemap));
    EXPECT_TRUE(tbs_oid_eq(&TBS_OID_NULL, &rolemap));
    // Version 122 is not found here, although its element 120 has a rolemap: the query does not
    // climb from a version to its element.
    EXPECT_EQ(TBS_ST_NOT_FOUND, vob_obj_get_rolemap_oid(handle, 122, 0, &rolemap));

    EXPECT_NE(std::string::npos, requests(71)[0].find(" obj=122 want=1 view=60")) << requests(71)[0];
    // Procedure 72 logs its object last. The caller sent an identifier, so obj=122 shows the dbid
    // the double found for it.
    EXPECT_NE(std::string::npos, requests(72)[0].find(" want=0 view=60 obj=122")) << requests(72)[0];
}

TEST_F(RepoTestdLookup, ObjectsLeaveWithAnEditedFixture)
{
    start(lookup_fixture());
    ASSERT_EQ(0, open());
    const tbs_oid_t o123 = oid_of(123);
    vob_dbid_t dbid = 0;
    int mtype = 0, co = 0;
    vob_dbid_t elem = 0;
    // No attributes are requested, so a null pointer may be passed for them.
    ASSERT_EQ(0, vob_obj_get_view_info_by_oid(handle, &o123, 0, 60, 0, &dbid, &mtype, &elem, nullptr, &co));
    uint32_t later = 0;
    ASSERT_EQ(0, vob_elem_idstr_time_to_version(handle, 120, "branch:main:1", 0, &dbid, &later));
    EXPECT_EQ(123u, dbid);
    ASSERT_EQ(0, vob_nsdir_lookup_obj(handle, 112, "alias", &dbid));

    // The file has to be replaced before the signal, since the signal makes the double read it
    // again.
    vlmtest::write_file(repo->fixture_path(), lookup_fixture(false));
    repo->signal(SIGHUP);
    // Waits until the new records are in force; a request sent earlier could still be answered
    // from the old ones.
    ASSERT_TRUE(repo->wait_log("reload gen=1"));
    // The handle stays; the version is gone.
    EXPECT_EQ(TBS_ST_NOT_FOUND, vob_obj_get_view_info_by_oid(handle, &o123, 0, 60, 0, &dbid, &mtype, &elem, nullptr, &co));
    EXPECT_EQ(TBS_ST_NOT_FOUND, vob_ver_get_branch(handle, 123, &dbid));
    // Version 122 must survive, which tells a reload that dropped one version from one that lost
    // everything.
    EXPECT_EQ(0, vob_ver_get_branch(handle, 122, &dbid));
    // The look-ups answer from the reloaded records, not the first ones.
    EXPECT_EQ(TBS_ST_NOT_FOUND, vob_elem_idstr_time_to_version(handle, 120, "branch:main:1", 0, &dbid, &later));
    ASSERT_EQ(0, vob_elem_idstr_time_to_version(handle, 120, "branch:main:0", 0, &dbid, &later));
    EXPECT_EQ(122u, dbid);
    EXPECT_EQ(TBS_ST_NOT_FOUND, vob_nsdir_lookup_obj(handle, 112, "alias", &dbid));
    EXPECT_EQ(0, vob_nsdir_lookup_obj(handle, 112, "f", &dbid));
}

TEST_F(RepoTestdLookup, FaultsAnswerBrokenValuesByReplyShape)
{
    // One switch at a time, on the requests of one procedure.
    auto with = [&](const std::string &fault) {
        SCOPED_TRACE(fault);
        start(lookup_fixture() + "fault " + fault + "\n");
        if (handle != nullptr) {
            EXPECT_EQ(0, vob_ob_destroy_handle(&handle));
        }
        ASSERT_EQ(0, open());
    };
    vob_dbid_t dbid = 0, elem = 0;
    int mtype = 0, co = 0;
    const tbs_oid_t o122 = oid_of(122);

    // A word reply's dbid, 72's dbid, and a request the switch does not match.
    with("proc=16 dbid=3000000000");
    EXPECT_EQ(0, vob_nsdir_lookup_obj(handle, 112, "f", &dbid));
    EXPECT_EQ(3000000000u, dbid);
    EXPECT_EQ(TBS_ST_NOT_FOUND, vob_nsdir_lookup_obj(handle, 112, "none", &dbid)) << "a failing answer stays as it is";
    EXPECT_EQ(0, vob_ver_get_branch(handle, 123, &dbid));
    EXPECT_EQ(121u, dbid);
    // Only the dbid is broken; the meta type and the element must still be the true ones, which
    // shows that one field is changed at a time.
    with("proc=72 dbid=0");
    ASSERT_EQ(0, vob_obj_get_view_info_by_oid(handle, &o122, 0, 60, 0, &dbid, &mtype, &elem, nullptr, &co));
    EXPECT_EQ(0u, dbid);
    EXPECT_EQ(8, mtype);
    EXPECT_EQ(120u, elem);

    // Elements and meta types of 71 and 72.
    tbs_oid_t oid{};
    // An element of 0 comes with success and a true meta type, a combination the normal fixture
    // does not give for this version.
    with("proc=71 elem=0");
    ASSERT_EQ(0, vob_obj_get_view_info(handle, 122, 0, 60, 0, &oid, &mtype, &elem, nullptr, &co));
    EXPECT_EQ(0u, elem);
    EXPECT_EQ(8, mtype);
    with("proc=72 mtype=99");
    ASSERT_EQ(0, vob_obj_get_view_info_by_oid(handle, &o122, 0, 60, 0, &dbid, &mtype, &elem, nullptr, &co));
    EXPECT_EQ(99, mtype);
    EXPECT_EQ(122u, dbid);

    // Batches: each dbid, and as many entries as the switch says, past the
    // batch the request allowed (which the client refuses).
    vob_cursor_h_t cursor = nullptr;
    vob_dbid_t dirs[4] = {};
    int count = 0;
    // 2147483648 is 2 to the power 31, the first value that turns negative in a signed 32-bit
    // number.
    with("proc=37 dbid=2147483648");
    ASSERT_EQ(0, vob_obj_next_parent_nsdirs(handle, 120, 0, &cursor, 4, dirs, &count));
    ASSERT_EQ(2, count);
    EXPECT_EQ(2147483648u, dirs[0]);
    EXPECT_EQ(2147483648u, dirs[1]);
    cursor = nullptr;
    // The two real parents are repeated to 4 entries, exactly the batch size, so the client
    // accepts them. One more, below, exceeds the room in dirs and has to be refused.
    with("proc=37 entries=4");
    ASSERT_EQ(0, vob_obj_next_parent_nsdirs(handle, 120, 0, &cursor, 4, dirs, &count));
    EXPECT_EQ((std::vector<vob_dbid_t>{100, 110, 100, 110}), std::vector<vob_dbid_t>(dirs, dirs + count));
    cursor = nullptr;
    with("proc=37 entries=5");
    EXPECT_NE(0, vob_obj_next_parent_nsdirs(handle, 120, 0, &cursor, 4, dirs, &count));

    // Directory entries' names at and past the name buffer.
    char names[16];
    vob_nsdir_entry_t entries[4];
    int end = 0;
    // 15 characters and the terminator fill the 16-byte buffer exactly; a name of 16 would need 17
    // bytes and must fail.
    with("proc=18 textlen=15");
    ASSERT_EQ(0, vob_nsdir_obj_next_entries(handle, 112, 120, 0, names, sizeof names, entries, 1, &count, &end));
    ASSERT_EQ(1, count);
    EXPECT_EQ(std::string(15, 'x'), entries[0].name);
    with("proc=18 textlen=16");
    EXPECT_NE(0, vob_nsdir_obj_next_entries(handle, 112, 120, 0, names, sizeof names, entries, 1, &count, &end));

    // Texts, and a shape without the broken value goes unchanged.
    char text[8];
    // The same boundary for link text: 7 characters and the terminator fit in 8 bytes, and 8
    // characters do not.
    with("proc=40 textlen=7");
    ASSERT_EQ(0, vob_slink_get_text(handle, 130, sizeof text, text));
    EXPECT_STREQ("xxxxxxx", text);
    with("proc=40 textlen=8");
    EXPECT_NE(0, vob_slink_get_text(handle, 130, sizeof text, text));
    // A text reply has no meta type to break, so the link's real text "f" comes through.
    with("proc=40 mtype=3");
    ASSERT_EQ(0, vob_slink_get_text(handle, 130, sizeof text, text));
    EXPECT_STREQ("f", text);

    // Events: elements, meta types and counts.
    vob_event_t events[2];
    // Built by hand because the fixture needs an event line as well as the fault, and the helper
    // adds a fault alone.
    start(lookup_fixture() + "event 7 op=3 oid=" + oid_text(122) + " elem=120 mtype=8\nfault proc=83 mtype=77\n");
    EXPECT_EQ(0, vob_ob_destroy_handle(&handle));
    ASSERT_EQ(0, open());
    // Mode 1 asks for the newest event, here the single one just added, whose real meta type is 8.
    ASSERT_EQ(0, vob_ob_what_changed(handle, 1, 0, 2, events, &count));
    ASSERT_EQ(1, count);
    EXPECT_EQ(77, events[0].mtype);
}
