// The double's procedures of the extended namespace through the repository
// client: branches and sub-branches, versions by number, label and
// identifier, type names, checkouts and the directory versions cataloguing
// an element; checked-out versions without a number; the reply switches
// reaching them.
#include <functional>

#include "tests/vob/vob_site.h"

using namespace vobtest;

namespace {

// Branch types 3 "main" and 4 "dev"; label types 5 "REL1" (occurrence
// kind 1) and 6 "dev" (named like the branch type). File element 10: main
// branch 11 with versions 20 (0), 21 (1, labels 5 and 6) and 22 (checked
// out to VIEW, no number); sub-branch 12 of type dev with 23 (0) and 24
// (checked out to OTHER_VIEW). Directory element 30 (versions 32, 33) enters
// 10 as "f" in both and as "g" in 33; directory element 40 (version 42) as "h".
std::string history_fixture()
{
    // Records refer to one another by number: elem= and type= on a branch, branch= on a version,
    // and labels= to the label types.
    std::string f = replica_line("alpha", UUID_A);
    f += "obj 3 mtype=14 oid=" + oid_text(3) + " name=main\n";
    f += "obj 4 mtype=14 oid=" + oid_text(4) + " name=dev\n";
    // occurs=1 is the value the occurrence query must return for type 5; type 3 has no such key
    // and must answer 0.
    f += "obj 5 mtype=20 oid=" + oid_text(5) + " name=REL1 occurs=1\n";
    // This name is shared with branch type 4, which stands earlier in the fixture. A look-up by
    // name that ignored the meta type would stop at 4 instead of 6.
    f += "obj 6 mtype=20 oid=" + oid_text(6) + " name=dev\n";
    f += "elem 10 mtype=5 oid=" + oid_text(10) + " main=11\n";
    f += "branch 11 oid=" + oid_text(11) + " elem=10 type=3\n";
    f += "branch 12 oid=" + oid_text(12) + " elem=10 type=4 parent=11\n";
    f += "ver 20 oid=" + oid_text(20) + " branch=11 num=0 mtype=8\n";
    f += "ver 21 oid=" + oid_text(21) + " branch=11 num=1 mtype=8 labels=5,6\n";
    // Leaving out num= is what gives a version no number. Version 22 therefore has to be missing
    // from the numbered list and must not count as the last version of main.
    f += "ver 22 oid=" + oid_text(22) + " branch=11 mtype=8\n";
    f += "ver 23 oid=" + oid_text(23) + " branch=12 num=0 mtype=8\n";
    f += "ver 24 oid=" + oid_text(24) + " branch=12 mtype=8\n";
    // The two checkouts belong to different views, so a query for one view finds its version on
    // one branch and nothing on the other.
    f += std::string("ckout 10 branch=11 ver=22 view=") + VIEW + "\n";
    f += std::string("ckout 10 branch=12 ver=24 view=") + OTHER_VIEW + "\n";
    f += "elem 30 mtype=2 oid=" + oid_text(30) + " main=31\n";
    f += "branch 31 oid=" + oid_text(31) + " elem=30 type=3\n";
    f += "ver 32 oid=" + oid_text(32) + " branch=31 num=0\n";
    f += "ver 33 oid=" + oid_text(33) + " branch=31 num=1\n";
    // This second directory element also holds element 10. A parent query limited to directory 30
    // must leave out version 42, and one limited to 40 must return nothing else.
    f += "elem 40 mtype=2 oid=" + oid_text(40) + " main=41\n";
    f += "branch 41 oid=" + oid_text(41) + " elem=40 type=3\n";
    f += "ver 42 oid=" + oid_text(42) + " branch=41 num=0\n";
    // An entry line gives the directory version, the name and the object. Version 33 lists element
    // 10 twice, as "f" and "g", yet must appear once among its parents.
    f += "entry 32 f 10\nentry 33 f 10\nentry 33 g 10\nentry 42 h 10\n";
    return f;
}

// A whole batch iteration one entry at a time, through read(cursor, out, count).
template <class T, class Read>
std::vector<T> all_of(Read read)
{
    std::vector<T> out;
    // A null cursor asks for the first batch. The call moves it on, and a null cursor after a
    // reply means that nothing is left.
    vob_cursor_h_t cursor = nullptr;
    // The cap of 20 rounds keeps a cursor that does not end from hanging the test; such a run then
    // fails the check after the loop.
    for (int guard = 0; guard < 20; guard++) {
        T one{};
        int count = 0;
        const tbs_status_t st = read(&cursor, &one, &count);
        EXPECT_EQ(0, st);
        // An empty batch is a valid answer, as for a branch without sub-branches, and ends the
        // loop without adding an element.
        if (st != 0 || count == 0)
            break;
        out.push_back(one);
        if (cursor == nullptr)
            break;
    }
    EXPECT_EQ(nullptr, cursor) << "the last batch ends the iteration";
    return out;
}

class RepoTestdHistory : public VobSite {
protected:
    void open_with(const std::string &extra = "")
    {
        // May be called several times in one test. The handle from an earlier call is destroyed
        // after the new fixture is handed over, so that open() gives a fresh one.
        start(history_fixture() + extra);
        if (handle != nullptr) {
            EXPECT_EQ(0, vob_ob_destroy_handle(&handle));
        }
        ASSERT_EQ(0, open());
    }
    std::vector<vob_dbid_t> dbids(auto call)
    {
        // Fixes the element type to dbids, which all_of cannot deduce from the callable. The
        // callers pass a batch size of 1, matching the single element all_of provides.
        return all_of<vob_dbid_t>([&](vob_cursor_h_t *c, vob_dbid_t *d, int *n) { return call(c, d, n); });
    }
};

} // namespace

TEST_F(RepoTestdHistory, WordAnswersOfBranchesVersionsTypesAndCheckouts)
{
    open_with();
    const tbs_uuid_t view = uuid_of(VIEW), other = uuid_of(OTHER_VIEW);
    vob_vob_h_t *h = handle;
    // The number at the start of each description is the procedure number, the same one that
    // requests() takes. A case gives the expected status and the value expected in the output
    // afterwards.
    struct {
        const char *what;
        std::function<tbs_status_t(vob_dbid_t *)> call;
        tbs_status_t st;
        vob_dbid_t want;
    } const cases[] = {
        {"3 labelled version", [&](vob_dbid_t *o) { return vob_branch_get_label_ver(h, 11, 5, o); }, 0, 21},
        {"3 label named like a branch type", [&](vob_dbid_t *o) { return vob_branch_get_label_ver(h, 11, 6, o); }, 0,
         21},
        {"3 label not on the branch", [&](vob_dbid_t *o) { return vob_branch_get_label_ver(h, 12, 5, o); }, TBS_ST_NOT_FOUND, 0},
        {"4 parent", [&](vob_dbid_t *o) { return vob_branch_get_parent_branch(h, 12, o); }, 0, 11},
        {"4 main branch", [&](vob_dbid_t *o) { return vob_branch_get_parent_branch(h, 11, o); }, TBS_ST_NOT_FOUND, 0},
        {"5 sub-branch", [&](vob_dbid_t *o) { return vob_branch_get_sub_branch(h, 11, 4, o); }, 0, 12},
        {"5 none of the type", [&](vob_dbid_t *o) { return vob_branch_get_sub_branch(h, 11, 3, o); }, TBS_ST_NOT_FOUND, 0},
        {"6 by number", [&](vob_dbid_t *o) { return vob_branch_get_ver(h, 11, 1, o); }, 0, 21},
        {"6 no version 2", [&](vob_dbid_t *o) { return vob_branch_get_ver(h, 11, 2, o); }, TBS_ST_NOT_FOUND, 0},
        {"10 main", [&](vob_dbid_t *o) { return vob_elem_get_branch(h, 10, 3, o); }, 0, 11},
        {"10 dev", [&](vob_dbid_t *o) { return vob_elem_get_branch(h, 10, 4, o); }, 0, 12},
        {"10 none", [&](vob_dbid_t *o) { return vob_elem_get_branch(h, 30, 4, o); }, TBS_ST_NOT_FOUND, 0},
        {"12 main", [&](vob_dbid_t *o) { return vob_elem_get_main_branch(h, 30, o); }, 0, 31},
        {"12 not an element", [&](vob_dbid_t *o) { return vob_elem_get_main_branch(h, 99, o); }, TBS_ST_NOT_FOUND, 0},
        {"13 label", [&](vob_dbid_t *o) { return vob_elem_idstr_to_version(h, 10, "REL1", o); }, 0, 21},
        {"13 branch and number", [&](vob_dbid_t *o) { return vob_elem_idstr_to_version(h, 10, "branch:dev:0", o); },
         0, 23},
        {"13 last passes the checkout over",
         [&](vob_dbid_t *o) { return vob_elem_idstr_to_version(h, 10, "branch:main:last", o); }, 0, 21},
        {"13 a branch type is no identifier",
         [&](vob_dbid_t *o) { return vob_elem_idstr_to_version(h, 10, "main", o); }, TBS_ST_NOT_FOUND, 0},
        {"13 unknown", [&](vob_dbid_t *o) { return vob_elem_idstr_to_version(h, 10, "nothing", o); }, TBS_ST_NOT_FOUND, 0},
        // The label type "dev", not the branch type of that name listed first.
        {"13 label text of a name a branch type shares",
         [&](vob_dbid_t *o) { return vob_elem_idstr_to_version(h, 10, "label:dev", o); }, 0, 21},
        {"47 label text of a name a branch type shares", [&](vob_dbid_t *o) {
             // The call needs somewhere to put this second result, but the case compares the
             // version alone.
             uint32_t later = 0;
             return vob_elem_idstr_time_to_version(h, 10, "label:dev", 0, o, &later);
         }, 0, 21},
        {"39 branch type", [&](vob_dbid_t *o) { return vob_obj_resolve(h, 14, "dev", o); }, 0, 4},
        {"39 label type of that name", [&](vob_dbid_t *o) { return vob_obj_resolve(h, 20, "dev", o); }, 0, 6},
        {"39 unknown", [&](vob_dbid_t *o) { return vob_obj_resolve(h, 20, "main", o); }, TBS_ST_NOT_FOUND, 0},
        {"41 occurs", [&](vob_dbid_t *o) { return vob_type_get_occurs(h, 5, o); }, 0, 1},
        {"41 default", [&](vob_dbid_t *o) { return vob_type_get_occurs(h, 3, o); }, 0, 0},
        {"41 unknown", [&](vob_dbid_t *o) { return vob_type_get_occurs(h, 99, o); }, TBS_ST_NOT_FOUND, 0},
        {"44 number", [&](vob_dbid_t *o) {
             // Starting at -1 makes an output the call left untouched differ from the expected 1.
             int n = -1;
             tbs_status_t st = vob_ver_get_ver_num(h, 21, &n);
             *o = (vob_dbid_t)n;
             return st;
         }, 0, 1},
        {"44 checked out", [&](vob_dbid_t *o) {
             // Starts at 0 because the failing call is expected to end with 0 in the output.
             int n = 0;
             tbs_status_t st = vob_ver_get_ver_num(h, 22, &n);
             *o = (vob_dbid_t)n;
             return st;
         }, TBS_ST_NOT_FOUND, 0},
        {"45 this view", [&](vob_dbid_t *o) { return vob_branch_get_ckout_ver(h, 11, &view, o); }, 0, 22},
        {"45 other view's branch", [&](vob_dbid_t *o) { return vob_branch_get_ckout_ver(h, 12, &view, o); }, TBS_ST_NOT_FOUND, 0},
        {"45 other view", [&](vob_dbid_t *o) { return vob_branch_get_ckout_ver(h, 12, &other, o); }, 0, 24},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared for each case, so a value left by the case before cannot pass, and a failed call
        // must end with 0 here.
        vob_dbid_t out = 0;
        EXPECT_EQ(c.st, c.call(&out));
        EXPECT_EQ(c.want, out);
    }

    vob_ckout_t ck{};
    // The checkout is found from the version alone, and the answer supplies the element, branch
    // and view given on its ckout line.
    ASSERT_EQ(0, vob_ver_get_ckout_info(h, 22, &ck));
    EXPECT_EQ(10u, ck.elem);
    EXPECT_EQ(11u, ck.branch);
    EXPECT_TRUE(tbs_uuid_eq(&view, &ck.view_uuid));
    // Version 21 exists but has a number and no checkout, which gives the same status as an
    // unknown object.
    EXPECT_EQ(TBS_ST_NOT_FOUND, vob_ver_get_ckout_info(h, 21, &ck));

    // Dbid arguments are logged as keys.
    ASSERT_FALSE(requests(10).empty());
    // Index 0 is the first request of a procedure, here the "10 main" case. Putting another case
    // of the same procedure ahead of it in the table changes what these checks must expect.
    EXPECT_NE(std::string::npos, requests(10)[0].find(" elem=10 type=3")) << requests(10)[0];
    EXPECT_NE(std::string::npos, requests(3)[0].find(" branch=11 label=5")) << requests(3)[0];
    EXPECT_NE(std::string::npos, requests(39)[0].find(" mtype=14")) << requests(39)[0];
    EXPECT_NE(std::string::npos, requests(69)[0].find(" ver=22")) << requests(69)[0];
}

TEST_F(RepoTestdHistory, BatchReaders)
{
    open_with();
    vob_vob_h_t *h = handle;
    // The 1 after the cursor is the batch size. The two versions therefore take two requests,
    // which also exercises the cursor between them.
    EXPECT_EQ((std::vector<vob_dbid_t>{20, 21}),
              dbids([&](auto c, auto d, auto n) { return vob_branch_next_vers(h, 11, c, 1, d, n); }))
        << "a checked-out version has no place among the numbered ones";
    EXPECT_EQ((std::vector<vob_dbid_t>{12}),
              dbids([&](auto c, auto d, auto n) { return vob_branch_next_sub_branches(h, 11, c, 1, d, n); }));
    // Branch 12 exists but has no sub-branches, so the answer is success with an empty list. The
    // unknown branch 99 further down gives not found instead.
    EXPECT_EQ((std::vector<vob_dbid_t>{}),
              dbids([&](auto c, auto d, auto n) { return vob_branch_next_sub_branches(h, 12, c, 1, d, n); }));
    // The labels come back in the order of the labels=5,6 key on the version's line.
    EXPECT_EQ((std::vector<vob_dbid_t>{5, 6}),
              dbids([&](auto c, auto d, auto n) { return vob_ver_next_labels(h, 21, c, 1, d, n); }));
    // Asks for the versions of directory 30 that hold element 10. Version 33 holds it under two
    // names and still counts once.
    EXPECT_EQ((std::vector<vob_dbid_t>{32, 33}), dbids([&](auto c, auto d, auto n) {
                  return vob_obj_next_parent_nsdir_vers_byelem(h, 10, 30, c, 1, d, n);
              }));
    EXPECT_EQ((std::vector<vob_dbid_t>{42}), dbids([&](auto c, auto d, auto n) {
                  return vob_obj_next_parent_nsdir_vers_byelem(h, 10, 40, c, 1, d, n);
              }));
    // The query names no view, so the checkouts of both views are returned, in fixture order.
    const std::vector<vob_ckout_t> cks = all_of<vob_ckout_t>(
        [&](vob_cursor_h_t *c, vob_ckout_t *out, int *n) { return vob_elem_next_ckouts(h, 10, c, 1, out, n); });
    ASSERT_EQ(2u, cks.size());
    EXPECT_EQ(22u, cks[0].ver);
    EXPECT_EQ(12u, cks[1].branch);
    EXPECT_EQ(24u, cks[1].ver);

    // Unknown objects.
    vob_cursor_h_t cursor = nullptr;
    vob_dbid_t d[4];
    vob_ckout_t ck[4];
    int count = 0;
    EXPECT_EQ(TBS_ST_NOT_FOUND, vob_branch_next_sub_branches(h, 99, &cursor, 4, d, &count));
    EXPECT_EQ(TBS_ST_NOT_FOUND, vob_ver_next_labels(h, 99, &cursor, 4, d, &count));
    EXPECT_EQ(TBS_ST_NOT_FOUND, vob_elem_next_ckouts(h, 99, &cursor, 4, ck, &count));
    // Element 10 exists here; the unknown directory element alone is enough for not found.
    EXPECT_EQ(TBS_ST_NOT_FOUND, vob_obj_next_parent_nsdir_vers_byelem(h, 10, 99, &cursor, 4, d, &count));

    const std::vector<std::string> log85 = requests(85);
    // The first two requests come from the query on directory 30 above. A null cursor is logged as
    // 0, and after a batch of one entry the next request carries cursor=1.
    ASSERT_GE(log85.size(), 2u);
    EXPECT_NE(std::string::npos, log85[0].find(" elem=10 dir=30 cursor=0 batch=1")) << log85[0];
    EXPECT_NE(std::string::npos, log85[1].find(" elem=10 dir=30 cursor=1 batch=1")) << log85[1];
    EXPECT_NE(std::string::npos, requests(68)[0].find(" elem=10 cursor=0 batch=1")) << requests(68)[0];
}

TEST_F(RepoTestdHistory, ReplySwitchesReachTheNewProcedures)
{
    vob_dbid_t out = 0;
    // 4000000000 is above 2147483647, the largest signed 32-bit value, so the dbid must travel as
    // unsigned from the reply to the caller.
    open_with("fault proc=10 dbid=4000000000\n");
    ASSERT_EQ(0, vob_elem_get_branch(handle, 10, 3, &out));
    EXPECT_EQ(4000000000u, out);

    // count=1 limits the fault to one request: the first resolve times out and the second gets the
    // normal answer.
    open_with("fault proc=39 status=1004 count=1\n");
    EXPECT_EQ(TBS_ST_TIMEOUT, vob_obj_resolve(handle, 14, "dev", &out));
    EXPECT_EQ(0, vob_obj_resolve(handle, 14, "dev", &out));

    // A procedure the double declares unavailable reaches the caller as a version mismatch, not as
    // not found.
    open_with("fault proc=45 unavailable\n");
    const tbs_uuid_t view = uuid_of(VIEW);
    EXPECT_EQ(TBS_ST_VERSION_MISMATCH, vob_branch_get_ckout_ver(handle, 11, &view, &out));

    vob_ckout_t ck[4]{};
    vob_cursor_h_t cursor = nullptr;
    int count = 0;
    // The switch overwrites the element in both entries of the batch, while their number stays 2.
    open_with("fault proc=68 elem=7\n");
    ASSERT_EQ(0, vob_elem_next_ckouts(handle, 10, &cursor, 4, ck, &count));
    ASSERT_EQ(2, count);
    EXPECT_EQ(7u, ck[0].elem);
    EXPECT_EQ(7u, ck[1].elem);
    // In a checkout entry dbid= replaces the version as well as the branch.
    open_with("fault proc=68 dbid=8\n");
    // The handle has been replaced, so the iteration starts again from a null cursor.
    cursor = nullptr;
    ASSERT_EQ(0, vob_elem_next_ckouts(handle, 10, &cursor, 4, ck, &count));
    EXPECT_EQ(8u, ck[1].ver);
    EXPECT_EQ(8u, ck[1].branch);
    // Five entries exceed the batch of 4 the caller has room for, so the client must refuse the
    // reply instead of filling ck past its end.
    open_with("fault proc=68 entries=5\n");
    cursor = nullptr;
    EXPECT_NE(0, vob_elem_next_ckouts(handle, 10, &cursor, 4, ck, &count)) << "more than the batch asked for";

    vob_dbid_t d[4]{};
    // The true answer has two entries; the third is made by starting again at the first, giving
    // 32, 33, 32. That still fits the batch of 4.
    open_with("fault proc=85 entries=3\n");
    cursor = nullptr;
    ASSERT_EQ(0, vob_obj_next_parent_nsdir_vers_byelem(handle, 10, 30, &cursor, 4, d, &count));
    EXPECT_EQ((std::vector<vob_dbid_t>{32, 33, 32}), std::vector<vob_dbid_t>(d, d + count));

    vob_ckout_t one{};
    // A dbid of 0 arrives with status 0 and the true element, so a caller cannot take success as
    // proof of a usable version.
    open_with("fault proc=69 dbid=0\n");
    ASSERT_EQ(0, vob_ver_get_ckout_info(handle, 22, &one));
    EXPECT_EQ(0u, one.ver);
    EXPECT_EQ(10u, one.elem);
}
