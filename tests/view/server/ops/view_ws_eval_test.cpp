// The snapshot loader's classification of one object and the modified
// check of a client's copy, in-process against the repository test double
// over loopback: files with several versions, version 0 of a branch, an
// element checked out to the view, a directory and a symbolic link, whose
// cleartexts lie in the double's cleartext pool.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/view/server/db/tessel_db.h"
#include "lib/view/server/db/view_kind.h"
#include "lib/view/server/lookup/lookup.h"
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/server/view_server.h"
#include "lib/view/view_ws_xdr.h"
#include "tests/support/testutil.h"
#include "tests/view/server/lookup/vob_entry_site.h"

namespace {

using vobtest::oid_of;
using vobtest::oid_text;
using vobtest::UUID_A;
using vobtest::UUID_B;
using vobtest::uuid_of;

// The same text stands in three places: SetUp puts it into lensd.view_uuid, and records() writes
// it into the ckout line of element 210 and the view 90 line. They have to agree, because that
// match is what makes the checkout the tested view's own.
constexpr const char *VIEW = "99999999.88887777.6666.55:44:33:22:11:00";
// File element 200: versions 202 (main 1, 5 bytes at 1000), 203 (main 2, 7
// bytes at 2000), 205 (version 0 of branch dev, as 202), 206 (main 3, no
// data), 207 (main 4, empty); element 210 checked out to the view (version 212, checkout 213);
// directory element 220 (version 222); link 300.
constexpr int V1 = 202, V2 = 203, BVZ = 205, NODATA_VER = 206, EMPTY_VER = 207, CO_MAIN = 212, CO_VER = 213, DIR_VER = 222, LINK_OBJ = 300;
// Lies apart from the times of the versions and client copies here (none above 4000), so an
// expected 9000 can only mean that the load time was used, not a file's own time.
constexpr uint32_t LOAD_TIME = 9000;

// Builds the double's repository as text, one newline-ended record per line, with fields separated
// by spaces. The ids in it must stay in step with the constants above, and the sizes with the
// files that SetUp writes.
std::string records()
{
    const std::string o = " oid=";
    std::string r = "pool src kind=source\npool ct kind=cleartext\n";
    r += "obj 50 mtype=13" + o + oid_text(50) + " mgr=cp_mgr text=1\n";
    r += "obj 60 mtype=14" + o + oid_text(60) + " name=main\n";
    r += "obj 61 mtype=14" + o + oid_text(61) + " name=dev\n";
    r += "elem 200 mtype=5" + o + oid_text(200) + " main=201 eltype=50 mode=644\n";
    r += "branch 201" + o + oid_text(201) + " elem=200 type=60\n";
    r += "ver 202" + o + oid_text(202) + " branch=201 num=1 mtype=8 data=src/c202 size=5 mtime=1000\n";
    r += "ver 203" + o + oid_text(203) + " branch=201 num=2 mtype=8 data=src/c203 size=7 mtime=2000\n";
    r += "branch 204" + o + oid_text(204) + " elem=200 type=61 parent=201\n";
    // Shares container, size and time with version 202, so a test that moves from 202 to 205 sees
    // a different version id with identical contents.
    r += "ver 205" + o + oid_text(205) + " branch=204 num=0 mtype=8 data=src/c202 size=5 mtime=1000\n";
    // Has a size of 9 but no data field: the tests use it for a version that has no text to
    // transfer, which is a different case from the empty version 207.
    r += "ver 206" + o + oid_text(206) + " branch=201 num=3 mtype=8 size=9 mtime=3000\n";
    r += "ver 207" + o + oid_text(207) + " branch=201 num=4 mtype=8 size=0 mtime=4000\n";
    r += "elem 210 mtype=5" + o + oid_text(210) + " main=211 eltype=50\n";
    r += "branch 211" + o + oid_text(211) + " elem=210 type=60\n";
    r += "ver 212" + o + oid_text(212) + " branch=211 num=1 mtype=8 data=src/c202 size=5 mtime=1000\n";
    // Carries no num, unlike the other versions. Its time of 1500 is chosen to differ from the
    // 1000 of version 212, so a result shows which of the two a record was made from.
    r += "ver 213" + o + oid_text(213) + " branch=211 mtype=8 size=5 mtime=1500\n";
    r += std::string("ckout 210 branch=211 ver=213 view=") + VIEW + "\n";
    r += std::string("view 90 uuid=") + VIEW + "\n";
    r += "elem 220 mtype=2" + o + oid_text(220) + " main=221\n";
    r += "branch 221" + o + oid_text(221) + " elem=220 type=60\n";
    r += "ver 222" + o + oid_text(222) + " branch=221 num=1 mtype=3\n";
    r += "slink 300" + o + oid_text(300) + " text=../target\n";
    return r;
}

// An object of replica "a": its handle and attributes.
struct Obj {
    // Both members start zeroed and stay so when object() fails to find the version, so a caller
    // then works on zeros and not on stale data.
    view_fhandle_t fh{};
    view_vstat_t attrs{};
};

// Builds what the client reports about its file. A cksum of 0 means that the client sent none:
// against a record with checksum 7 the check then asks for one (cksum_needed 1) instead of
// reporting a difference.
view_ws_wso_info_t copy(tbs_ftype_t type, uint64_t size, int32_t mtime, view_ws_cksum_t cksum = 0)
{
    view_ws_wso_info_t c{};
    c.fstat.type = type;
    c.fstat.size = size;
    c.fstat.mtime = {mtime, 0};
    c.cksum = cksum;
    return c;
}

// Stands in for the function behind the view_ws_vob_find hook. It fails for whatever uuid it is
// given, which forces the path where the view itself does not know the repository. TearDown puts
// vob_find back.
vob_entry *unknown_to_the_view(const tbs_uuid_t *, tbs_status_t *status)
{
    *status = TBS_ST_VOB_UNKNOWN;
    return nullptr;
}

// Fixture for the two functions under test. A test fetches an object with object(), turns it into
// a record of an earlier load with record(), and passes that with a client copy to
// modified_check() or eval(). Settings such as the hijacked mode are process globals, which tests
// set directly and TearDown resets.
class WsEval : public vobtest::LookupSite {
protected:
    void SetUp() override
    {
        // The base comes first because the steps below use its dir. A fatal assertion inside a
        // called function returns from that function alone, so the state is tested here and again
        // after start().
        LookupSite::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        lensd.view_uuid = uuid_of(VIEW);
        for (const char *d : {"stg/src", "stg/ct"})
            ASSERT_EQ(0, mkdir((dir / d).c_str(), 0755));
        // The byte counts must match the records: 5 for src/c202 and 7 for src/c203. Version 206
        // names no container, so no file is made for it.
        vlmtest::write_file(dir / "stg/src/c202", "12345");
        vlmtest::write_file(dir / "stg/src/c203", "1234567");
        // Cleartexts that exist already: building one only names it.
        for (int v : {V1, V2, BVZ})
            vlmtest::write_file(dir / ("stg/ct/V" + std::to_string(v)), "text");
        // The containers and cleartexts are in place before the double is started on its records.
        start(records());
        if (HasFatalFailure())
            return;
        // Set after start() because it needs the vob; 90 is the id of the view line in records().
        vob->view_dbid = 90;
        ctx.rpc_level = VIEW_RPC_LEVEL_CURRENT;
        ctx.creds.user = credutl_uid_to_sid(0);
        ctx.creds.group = credutl_gid_to_sid(0);
        ctx.bld_rec = &bldr_state.bldr_default_bld_rec;
    }
    void TearDown() override
    {
        // These are globals that outlive the fixture, and gtest also runs TearDown after a fatal
        // failure in the test body. Without the resets a mode, a text mode or the replaced hook
        // would leak into the next test of the process. A new global changed by a test belongs in
        // this list.
        view_ws_vob_find = vob_find;
        lensd.view_ws_hijacked_mode = 0;
        lensd.view_ws_ptime = 0;
        view_is_automaticview = 0;
        view_ws_uses_slinks = 0;
        lensd.text_mode = 0;
        LookupSite::TearDown();
    }

    // Finds version, directory or link n by its oid and copies out handle and attributes. Since it
    // returns a value it cannot use the ASSERT macros; a failed lookup is recorded with EXPECT,
    // with the double's error text, and yields a zeroed Obj.
    Obj object(int n)
    {
        Obj o;
        tbs_status_t st = 0;
        const tbs_oid_t oid = oid_of(n);
        obj_held obj(locate_oid(vob, &oid, 1, &st));
        EXPECT_EQ(0, st) << n << " " << repo->err();
        if (!obj)
            return o;
        (void)makehandle(obj.get(), 0, &o.fh);
        EXPECT_EQ(0, fstat_vstat(obj.get(), 0, &o.attrs));
        return o;
    }

    // The record a load of o makes (as view_frz_ws_mk_info builds it).
    static db_frz_wso_info_t record(const Obj &o, view_ws_cksum_t cksum = 0)
    {
        // Fields not assigned below stay zero, notably flags and load_scope_oid. Tests that need
        // an earlier flag or scope set it on the returned record.
        db_frz_wso_info_t r{};
        r.replica_uuid = o.fh.vob_uuid;
        r.dir_elem_oid = oid_of(220);
        r.elem_oid = o.attrs.elem_oid;
        r.ver_oid = o.attrs.obj_oid;
        r.rule = 3;
        // Maps the object's mtype to the record's own type numbers: 3, a directory version, gives
        // 2; 7 gives 5, the type tested against a link copy; anything else gives 1. Version 202
        // with mtype 8 therefore becomes type 1, version 222 with mtype 3 type 2.
        r.ftype = o.attrs.mtype == 3 ? 2 : o.attrs.mtype == 7 ? 5 : 1;
        r.size = o.attrs.fstat.size;
        r.mtime = o.attrs.fstat.mtime.tv_sec;
        r.attr = cksum;
        return r;
    }

    struct Result {
        // Starts at a value that is not success, so a Result that no call has filled cannot pass a
        // check for 0.
        tbs_status_t status = -1;
        view_ws_wso_upd_info_t upd{};
        db_frz_wso_info_t new_info{};
    };
    // Runs one classification and returns the status, the answer and the new record as the call
    // left it. The new record is made with checksum 0, so a 7 found in it afterwards was carried
    // over from the old record. A null old means nothing was loaded before; a null wso means the
    // client has no copy.
    Result eval(const db_frz_wso_info_t *old, Obj o, const view_ws_wso_info_t *wso, uint32_t load,
                uint32_t lookup = 0, int target_given = 0)
    {
        Result r;
        r.new_info = record(o);
        // Filled by position, so the order must follow the fields of view_ws_eval_args_t. load,
        // lookup and LOAD_TIME are neighbours of one type, and swapping them would compile
        // silently. The pointers refer to o and r, which live until the call is over.
        view_ws_eval_args_t args{old, &r.new_info, wso, load, lookup, LOAD_TIME, &o.fh, &o.attrs, target_given, 1};
        r.status = view_ws_eval_wso(&ctx, &args, &r.upd);
        return r;
    }

    int modified_check(const db_frz_wso_info_t &rec, const view_ws_wso_info_t *wso, int *modified, int *cksum_needed,
                       uint32_t *flags)
    {
        *flags = 0;
        // Clears just the flags beforehand; modified and cksum_needed keep the caller's values, so
        // a test can preset them to see whether the check writes them.
        return view_ws_is_modified_wso(&ctx, &rec, wso, modified, cksum_needed, flags);
    }

    // The cleartext procedures the double was asked since from: 55 built, 73 named.
    std::vector<int> cltxt_calls(size_t from) const
    {
        // Returns the procedure numbers in log order. The caller takes the log's length before the
        // call it watches and passes it as from. The blanks around the number in the search text
        // keep 55 from matching inside a longer number such as 155.
        std::vector<int> out;
        const std::vector<std::string> lines = repo->log_lines();
        for (size_t i = from; i < lines.size(); ++i)
            for (int p : {55, 73})
                if (lines[i].find(" proc=" + std::to_string(p) + " ") != std::string::npos)
                    out.push_back(p);
        return out;
    }

    // Shared by the helpers: object() looks up beside it, while eval() and modified_check() hand
    // it to the code under test with the credentials and build record from SetUp.
    view_call_ctx ctx{};
};

// The modified check's rules by hijacked-file mode: type and size always;
// modes 0 and 1 compare a file's time (beyond 1 s), mode 1 then and mode 2
// always use the checksums; mode 3 neither.
TEST_F(WsEval, ModifiedCheckByHijackedMode)
{
    const Obj v1 = object(V1);
    // Both describe version 202, with size 5 and time 1000. They differ only in the checksum, 0
    // against 7, which decides whether modes 1 and 2 have anything to compare.
    const db_frz_wso_info_t file = record(v1), summed = record(v1, 7);
    db_frz_wso_info_t dir_rec = record(object(DIR_VER)), link_rec = record(v1);
    // Keeps size 5 and time 1000 of the file and changes just the type, so the link row shows that
    // a time 500 s off is ignored because of the type alone.
    link_rec.ftype = 5;
    const view_ws_wso_info_t same = copy(TBS_FTYPE_REG, 5, 1000);
    // The flags tell what differed: 8 the type, 2 the size, 4 the time, 0x10 the checksum. In the
    // row "mode 1: newer, other sum" the copy is 500 s newer, which sets 4 and leads to the
    // checksums; 8 is not 7, which adds 0x10, giving 0x14. With equal sums the same row keeps 4
    // but is not modified.
    struct {
        const char *what;
        unsigned mode;
        const db_frz_wso_info_t &rec;
        // The member has the name of the helper copy(). The rows are initialised outside the
        // struct's scope, so the calls there still reach the function.
        view_ws_wso_info_t copy;
        // False passes a null pointer for the copy; the copy written in such a row is ignored.
        bool given;
        int modified, cksum_needed;
        uint32_t flags;
    } const cases[] = {
        {"no copy", 0, file, same, false, 0, 0, 0},
        {"unchanged", 0, file, same, true, 0, 0, 0},
        {"a directory for a file", 3, file, copy(TBS_FTYPE_DIR, 5, 1000), true, 1, 0, 8},
        {"a link for a file", 3, file, copy(TBS_FTYPE_LNK, 5, 1000), true, 1, 0, 8},
        {"a directory", 0, dir_rec, copy(TBS_FTYPE_DIR, 99, 1), true, 0, 0, 0},
        {"a file for a directory", 0, dir_rec, same, true, 1, 0, 8},
        {"new size", 3, file, copy(TBS_FTYPE_REG, 6, 1000), true, 1, 0, 2},
        {"mode 0: 1 s newer", 0, file, copy(TBS_FTYPE_REG, 5, 1001), true, 0, 0, 0},
        {"mode 0: 1 s older", 0, file, copy(TBS_FTYPE_REG, 5, 999), true, 0, 0, 0},
        {"mode 0: 2 s newer", 0, file, copy(TBS_FTYPE_REG, 5, 1002), true, 1, 0, 4},
        {"mode 0: 2 s older", 0, file, copy(TBS_FTYPE_REG, 5, 998), true, 1, 0, 4},
        {"mode 0: a link's time", 0, link_rec, copy(TBS_FTYPE_LNK, 5, 1500), true, 0, 0, 0},
        {"mode 1: same time", 1, summed, copy(TBS_FTYPE_REG, 5, 1000, 8), true, 0, 0, 0},
        {"mode 1: newer, no record sum", 1, file, copy(TBS_FTYPE_REG, 5, 1500, 8), true, 1, 0, 4},
        {"mode 1: newer, same sum", 1, summed, copy(TBS_FTYPE_REG, 5, 1500, 7), true, 0, 0, 4},
        {"mode 1: newer, no copy sum", 1, summed, copy(TBS_FTYPE_REG, 5, 1500), true, 0, 1, 4},
        {"mode 1: newer, other sum", 1, summed, copy(TBS_FTYPE_REG, 5, 1500, 8), true, 1, 0, 0x14},
        {"mode 2: same sum", 2, summed, copy(TBS_FTYPE_REG, 5, 1500, 7), true, 0, 0, 0},
        {"mode 2: no record sum", 2, file, copy(TBS_FTYPE_REG, 5, 1500, 8), true, 0, 0, 0},
        {"mode 2: no copy sum", 2, summed, copy(TBS_FTYPE_REG, 5, 1500), true, 0, 1, 0},
        {"mode 2: other sum", 2, summed, copy(TBS_FTYPE_REG, 5, 1000, 8), true, 1, 0, 0x10},
        {"mode 2: new size, no sum test", 2, summed, copy(TBS_FTYPE_REG, 6, 1000, 8), true, 1, 0, 2},
        {"mode 3: newer", 3, file, copy(TBS_FTYPE_REG, 5, 1500), true, 0, 0, 0},
    };
    for (const auto &c : cases) {
        lensd.view_ws_hijacked_mode = c.mode;
        // -1 is neither of the expected values, so an output that the check forgets to write fails
        // the row.
        int modified = -1, cksum_needed = -1;
        uint32_t flags = 0;
        ASSERT_EQ(0, modified_check(c.rec, c.given ? &c.copy : nullptr, &modified, &cksum_needed, &flags))
            << c.what;
        EXPECT_EQ(c.modified, modified) << c.what;
        EXPECT_EQ(c.cksum_needed, cksum_needed) << c.what;
        EXPECT_EQ(c.flags, flags) << c.what;
    }

    // A record of a type no load makes is an internal error.
    db_frz_wso_info_t odd = file;
    // record() produces types 1, 2 and 5. The copy is the unchanged one, so the error comes from
    // the record's type and not from a difference. The mode is still 3 from the last row.
    odd.ftype = 3;
    int modified = 0, cksum_needed = 0;
    uint32_t flags = 0;
    EXPECT_EQ(TBS_ST_ERROR, modified_check(odd, &same, &modified, &cksum_needed, &flags));
}

// A copy of an element checked out to the view counts as modified (flag 1),
// unless it is a directory.
TEST_F(WsEval, ModifiedCheckOfACheckedOutElement)
{
    // Made from version 212, the one loaded before the checkout, not from 213. The copy matches it
    // in size and time, so the checkout alone can make it count as modified.
    const db_frz_wso_info_t rec = record(object(CO_MAIN));
    const view_ws_wso_info_t same = copy(TBS_FTYPE_REG, 5, 1000);
    int modified = 0, cksum_needed = 0;
    uint32_t flags = 0;
    ASSERT_EQ(0, modified_check(rec, &same, &modified, &cksum_needed, &flags)) << repo->err();
    EXPECT_EQ(1, modified);
    EXPECT_EQ(1u, flags);
    // The element stays 210, so the checkout is still found and flag 1 is still set; only the
    // verdict changes with the type. The copy's size 0 against the record's 5 does not count for a
    // directory.
    db_frz_wso_info_t dir_rec = rec;
    dir_rec.ftype = 2;
    const view_ws_wso_info_t d = copy(TBS_FTYPE_DIR, 0, 1000);
    ASSERT_EQ(0, modified_check(dir_rec, &d, &modified, &cksum_needed, &flags));
    EXPECT_EQ(0, modified);
    EXPECT_EQ(1u, flags);
}

// A repository the view does not know (1016) but the registry does may hold
// a checkout of the element: the copy counts as modified (a directory copy
// not, as under a checkout), with the flags found kept. One the registry
// does not know either leaves the result.
TEST_F(WsEval, ModifiedCheckOfARepositoryOnlyTheRegistryKnows)
{
    // From here the view's own search for a repository fails. object() is not affected, as it goes
    // through the fixture's vob directly.
    view_ws_vob_find = unknown_to_the_view;
    const db_frz_wso_info_t rec = record(object(V1));
    const view_ws_wso_info_t same = copy(TBS_FTYPE_REG, 5, 1000), longer = copy(TBS_FTYPE_REG, 6, 1000);
    int modified = 0, cksum_needed = 0;
    uint32_t flags = 0;
    ASSERT_EQ(0, modified_check(rec, &same, &modified, &cksum_needed, &flags));
    EXPECT_EQ(1, modified);
    // No flag accompanies the verdict: the copy equals the record, and modified comes just from
    // the possible checkout. The longer copy below, 6 bytes against 5, adds flag 2 to the same
    // verdict.
    EXPECT_EQ(0u, flags);
    ASSERT_EQ(0, modified_check(rec, &longer, &modified, &cksum_needed, &flags));
    EXPECT_EQ(1, modified);
    EXPECT_EQ(2u, flags);

    const view_ws_wso_info_t dir_copy = copy(TBS_FTYPE_DIR, 5, 1000);
    db_frz_wso_info_t dir_rec = rec;
    dir_rec.ftype = 2;
    ASSERT_EQ(0, modified_check(dir_rec, &dir_copy, &modified, &cksum_needed, &flags));
    EXPECT_EQ(0, modified) << "a directory copy is not modified, as under a checkout";

    db_frz_wso_info_t elsewhere = rec;
    // With a replica the registry does not know either, there is no ground to suspect a checkout,
    // and the plain comparison of equal size and time stands.
    elsewhere.replica_uuid = uuid_of(UUID_B);
    ASSERT_EQ(0, modified_check(elsewhere, &same, &modified, &cksum_needed, &flags));
    EXPECT_EQ(0, modified);
    EXPECT_EQ(0u, flags);
}

// Short names for the tables below. These are bits that rows combine with |, and the tests compare
// the whole flag word, so an extra bit fails a row too. Actions and name states are compared as
// single values.
constexpr uint32_t MODIFIED_WSO = VIEW_WS_WSO_UPD_MODIFIED_WSO, NOCO_MOD = VIEW_WS_WSO_UPD_NOCHECKOUT_MOD_WSO,
                   INVAL = VIEW_WS_WSO_UPD_INVAL_IF_KEEP_MOD_WSO, MTIME_UPD = VIEW_WS_WSO_UPD_NEED_MTIME_ATTR_UPD,
                   CKSUM_CHK = VIEW_WS_WSO_UPD_NEED_CKSUM_CHK, CKSUM_UPD = VIEW_WS_WSO_UPD_NEED_CKSUM_ATTR_UPD;
constexpr uint32_t NONE = VIEW_WS_WSO_UPD_ACTION_NONE, OVERWRITE = VIEW_WS_WSO_UPD_ACTION_OVERWRITE,
                   SET_MTIME = VIEW_WS_WSO_UPD_ACTION_SET_MTIME;
constexpr uint32_t EMPTY = VIEW_WS_NAME_STATE_EMPTY, PRIVATE = VIEW_WS_NAME_STATE_PRIVATE,
                   SAME = VIEW_WS_NAME_STATE_SAME_VERSION, VER_MOD = VIEW_WS_NAME_STATE_VER_MODIFIED,
                   OLD = VIEW_WS_NAME_STATE_OLD_VERSION, MODIFIED = VIEW_WS_NAME_STATE_MODIFIED,
                   CHECKEDOUT = VIEW_WS_NAME_STATE_CHECKEDOUT, DISALLOWED = VIEW_WS_NAME_STATE_DISALLOWED_OBJ;

// The classification's main rows: no record loaded before, the same
// version, another version, version 0 of a branch; what the answer says,
// what the new record keeps (flag 0x2, time, checksum), and the text the
// client gets.
TEST_F(WsEval, ClassificationRows)
{
    const Obj v1 = object(V1), v2 = object(V2), bvz = object(BVZ);
    const db_frz_wso_info_t old1 = record(v1), old1_summed = record(v1, 7);
    db_frz_wso_info_t old1_flagged = record(v1), old1_smaller = record(v1);
    old1_flagged.flags = 0x2;
    // Paired with the copy named smaller: record and copy agree on 4 bytes, so the copy is not
    // modified, but the version has 5. The row expects an overwrite although the version is the
    // same.
    old1_smaller.size = 4;
    // newer is 5 s past the record's 1000, beyond the 1 s tolerance, so it is modified in mode 0
    // but not in mode 3.
    const view_ws_wso_info_t same = copy(TBS_FTYPE_REG, 5, 1000), newer = copy(TBS_FTYPE_REG, 5, 1005),
                             smaller = copy(TBS_FTYPE_REG, 4, 1000), unsummed = copy(TBS_FTYPE_REG, 5, 1000),
                             dir_copy = copy(TBS_FTYPE_DIR, 0, 1000);
    struct {
        const char *what;
        unsigned mode;
        int ptime;
        const db_frz_wso_info_t *old;
        const Obj &obj;
        const view_ws_wso_info_t *copy;
        // The rows contain 0x2 throughout. Adding 0x40, 0x80 or 0x100 changes the result for a
        // modified copy: INVAL replaces NOCO_MOD, and the new record does not get flag 0x2.
        uint32_t load;
        uint32_t flags, action, state;
        // Goes together with the answer: 0x2 is expected exactly in the rows whose flags contain
        // NOCO_MOD. A modified copy of the same version gets it only if the old record had it.
        uint32_t new_flags;
        // For a modified copy of the same version this is 1000, the version's time, not the copy's
        // 1005. The 5 s difference therefore remains, and a later check in mode 0 still finds the
        // copy modified.
        int32_t new_mtime; // 0: the load time
        // 7 is expected where the old checksum still describes the contents: for the same version,
        // and for branch version 0 when the copy is not found modified. Another version starts
        // again from 0.
        uint32_t new_cksum;
        // Independent of the action: a modified copy is left alone (NONE) and still gets a path,
        // while an unchanged copy of the same version gets none.
        bool text; // a container path answered
    } const cases[] = {
        {"nothing before, no copy", 0, 0, nullptr, v1, nullptr, 0x2, 0, OVERWRITE, EMPTY, 0, 0, 0, true},
        {"a private copy", 0, 0, nullptr, v1, &same, 0x2, MODIFIED_WSO | NOCO_MOD, NONE, PRIVATE, 0x2, 0, 0, true},
        {"a private copy kept (0x40)", 0, 0, nullptr, v1, &same, 0x42, MODIFIED_WSO | INVAL, NONE, PRIVATE, 0, 0, 0,
         true},
        {"a private copy kept (0x80)", 0, 0, nullptr, v1, &same, 0x82, MODIFIED_WSO | INVAL, NONE, PRIVATE, 0, 0, 0,
         true},
        {"a private copy kept (0x100)", 0, 0, nullptr, v1, &same, 0x102, MODIFIED_WSO | INVAL, NONE, PRIVATE, 0, 0,
         0, true},
        {"a private directory", 0, 0, nullptr, v1, &dir_copy, 0x2, 0, NONE, PRIVATE, 0, 0, 0, false},
        {"same version, no copy", 0, 0, &old1_summed, v1, nullptr, 0x2, 0, OVERWRITE, SAME, 0, 0, 7, true},
        {"same version, unchanged", 0, 0, &old1_summed, v1, &same, 0x2, 0, NONE, SAME, 0, 1000, 7, false},
        {"same version, unchanged, file times", 0, 1, &old1, v1, &same, 0x2, 0, NONE, SAME, 0, 1000, 0, false},
        {"same version, time differs, file times", 3, 1, &old1, v1, &newer, 0x2, 0, SET_MTIME, SAME, 0, 1000, 0,
         false},
        {"same version, modified", 0, 0, &old1, v1, &newer, 0x2, MODIFIED_WSO | MTIME_UPD, NONE, VER_MOD, 0, 1000, 0,
         true},
        {"same version, modified before", 0, 0, &old1_flagged, v1, &newer, 0x2,
         VIEW_WS_WSO_UPD_PREV_NOCHECKOUT_MOD_WSO | MODIFIED_WSO | MTIME_UPD | NOCO_MOD, NONE, VER_MOD, 0x2, 1000, 0,
         true},
        {"same version, checksum needed", 2, 0, &old1_summed, v1, &unsummed, 0x2,
         CKSUM_CHK | MTIME_UPD | CKSUM_UPD, NONE, SAME, 0, 1000, 7, true},
        {"same version, size differs", 3, 0, &old1_smaller, v1, &smaller, 0x2, 0, OVERWRITE, SAME, 0, 0, 0, true},
        {"other version, not modified", 0, 0, &old1, v2, &same, 0x2, 0, OVERWRITE, OLD, 0, 0, 0, true},
        {"other version, no copy", 0, 0, &old1, v2, nullptr, 0x2, 0, OVERWRITE, OLD, 0, 0, 0, true},
        {"other version, modified", 0, 0, &old1, v2, &newer, 0x2, MODIFIED_WSO | NOCO_MOD, NONE, MODIFIED, 0x2, 0, 0,
         true},
        {"other version, modified, kept", 0, 0, &old1, v2, &newer, 0x102, MODIFIED_WSO | INVAL, NONE, MODIFIED, 0, 0,
         0, true},
        {"other version, checksum needed", 2, 0, &old1_summed, v2, &unsummed, 0x2, CKSUM_CHK | INVAL | CKSUM_UPD,
         OVERWRITE, OLD, 0, 0, 0, true},
        {"branch version 0, unchanged", 0, 0, &old1_summed, bvz, &same, 0x2,
         VIEW_WS_WSO_UPD_BVZ_SELECTED | CKSUM_UPD | VIEW_WS_WSO_UPD_BVZ_KEEP_MTIME | MTIME_UPD, OVERWRITE, OLD, 0, 1000,
         7, true},
        {"branch version 0, checksum needed", 2, 0, &old1_summed, bvz, &unsummed, 0x2,
         VIEW_WS_WSO_UPD_BVZ_SELECTED | CKSUM_UPD | VIEW_WS_WSO_UPD_BVZ_KEEP_MTIME | MTIME_UPD | CKSUM_CHK | INVAL,
         OVERWRITE, OLD, 0, 1000, 7, true},
        {"branch version 0, modified", 0, 0, &old1, bvz, &newer, 0x2,
         VIEW_WS_WSO_UPD_BVZ_SELECTED | MODIFIED_WSO | NOCO_MOD, NONE, MODIFIED, 0x2, 0, 0, true},
        {"branch version 0, no copy", 0, 0, &old1, bvz, nullptr, 0x2, VIEW_WS_WSO_UPD_BVZ_SELECTED, OVERWRITE, OLD, 0,
         0, 0, true},
    };
    for (const auto &c : cases) {
        // Both settings are process globals, so a row must set them even when it wants 0;
        // otherwise it would run with the previous row's.
        lensd.view_ws_hijacked_mode = c.mode;
        lensd.view_ws_ptime = c.ptime;
        const Result r = eval(c.old, c.obj, c.copy, c.load);
        ASSERT_EQ(0, r.status) << c.what << "\n" << repo->err();
        EXPECT_EQ(c.flags, r.upd.flags) << c.what;
        EXPECT_EQ(c.action, r.upd.action) << c.what;
        EXPECT_EQ(c.state, r.upd.name_state) << c.what;
        EXPECT_EQ(c.new_flags, r.new_info.flags) << c.what;
        const int32_t mtime = c.new_mtime != 0 ? c.new_mtime : c.ptime ? c.obj.attrs.fstat.mtime.tv_sec
                                                                       : (int32_t)LOAD_TIME;
        EXPECT_EQ(mtime, r.new_info.mtime) << c.what;
        EXPECT_EQ(c.new_cksum, r.new_info.attr) << c.what;
        EXPECT_EQ(c.text, r.upd.text[0] != '\0') << c.what << ": " << r.upd.text;
        // In these rows the location is filled exactly when a text is. That is no general rule: a
        // directory or a version without data names its replica with an empty text.
        EXPECT_EQ(c.text, tbs_uuid_eq(&r.upd.text_loc, &vob->replica_uuid) != 0) << c.what;
        // The answer's time: the load time unless file times are kept.
        EXPECT_EQ(c.ptime ? c.obj.attrs.fstat.mtime.tv_sec : (int32_t)LOAD_TIME, r.upd.fstat.mtime.tv_sec) << c.what;
        EXPECT_EQ(c.old != nullptr ? c.old->attr : 0u, r.upd.prev_cksum) << c.what;
        EXPECT_TRUE(tbs_oid_eq(&r.upd.new_ver_oid, &c.obj.attrs.obj_oid)) << c.what;
        EXPECT_TRUE(tbs_oid_eq(&r.upd.prev_ver_oid, c.old != nullptr ? &c.old->ver_oid : &TBS_OID_NULL)) << c.what;
    }
}

// Kinds a load refuses, checked-out objects, a directory and a link.
TEST_F(WsEval, RefusedCheckedOutDirectoryAndLinkRows)
{
    const Obj v1 = object(V1), co = object(CO_VER), dvr = object(DIR_VER), lnk = object(LINK_OBJ);
    const view_ws_wso_info_t same = copy(TBS_FTYPE_REG, 5, 1000);
    // Made from the checked-out version itself, with time 1500 and checksum 7. The copy given with
    // it has time 1000, yet the row expects no MODIFIED flag and the old time and checksum kept.
    const db_frz_wso_info_t co_old = record(co, 7);
    struct {
        const char *what;
        const db_frz_wso_info_t *old;
        const Obj &obj;
        const view_ws_wso_info_t *copy;
        // A file checked out to the view comes with lookup flags 0x10020, a directory with 0x20
        // alone. The two calls at the end of the test swap these and expect an error.
        uint32_t load, lookup;
        // A link is transferred as a link when its target is given and links are in use, even with
        // load 0. A target without links in use still asks for the link to be resolved, and load
        // flag 0x4000 does without both.
        int target_given, uses_links;
        uint32_t flags, action, state;
        uint32_t new_flags;
        int32_t new_mtime; // 0: the load time
        uint32_t new_cksum;
    } const cases[] = {
        {"a file without 0x2", nullptr, v1, nullptr, 0, 0, 0, 0, 0, NONE, DISALLOWED, 0, 0, 0},
        {"a link to resolve", nullptr, lnk, nullptr, 0x2, 0, 0, 0, VIEW_WS_WSO_UPD_NEED_SLINK_RESOLVE, NONE,
         DISALLOWED, 0, 0, 0},
        {"a link with a target, links not kept", nullptr, lnk, nullptr, 0x2, 0, 1, 0,
         VIEW_WS_WSO_UPD_NEED_SLINK_RESOLVE, NONE, DISALLOWED, 0, 0, 0},
        {"a link resolved by the client", nullptr, lnk, nullptr, 0x4000, 0, 0, 0, 0, OVERWRITE, EMPTY, 0, 0, 0},
        {"a link kept as a link", nullptr, lnk, nullptr, 0, 0, 1, 1, 0, OVERWRITE, EMPTY, 0, 0, 0},
        {"a directory", nullptr, dvr, nullptr, 0x2, 0, 0, 0, 0, OVERWRITE, EMPTY, 0, 0, 0},
        {"a checked-out directory", nullptr, dvr, nullptr, 0x2, 0x20, 0, 0, VIEW_WS_WSO_UPD_CHECKEDOUT, NONE,
         CHECKEDOUT, 0, 0, 0},
        {"a checkout, nothing before", nullptr, co, nullptr, 0x2, 0x10020, 0, 0,
         VIEW_WS_WSO_UPD_CHECKEDOUT | VIEW_WS_WSO_UPD_CHECKOUT_IGNORED, NONE, EMPTY, 0, 0, 0},
        {"a checkout, a private copy", nullptr, co, &same, 0x2, 0x10020, 0, 0,
         VIEW_WS_WSO_UPD_CHECKEDOUT | VIEW_WS_WSO_UPD_CHECKOUT_IGNORED | MODIFIED_WSO | NOCO_MOD, NONE, PRIVATE, 0x2,
         0, 0},
        {"a checkout, loaded before", &co_old, co, &same, 0x2, 0x10020, 0, 0,
         VIEW_WS_WSO_UPD_CHECKEDOUT | VIEW_WS_WSO_UPD_CHECKOUT_IGNORED, NONE, CHECKEDOUT, 0, 1500, 7},
    };
    for (const auto &c : cases) {
        view_ws_uses_slinks = c.uses_links;
        const Result r = eval(c.old, c.obj, c.copy, c.load, c.lookup, c.target_given);
        ASSERT_EQ(0, r.status) << c.what << "\n" << repo->err();
        EXPECT_EQ(c.flags, r.upd.flags) << c.what;
        EXPECT_EQ(c.action, r.upd.action) << c.what;
        EXPECT_EQ(c.state, r.upd.name_state) << c.what;
        EXPECT_EQ(c.new_flags, r.new_info.flags) << c.what;
        EXPECT_EQ(c.new_mtime != 0 ? c.new_mtime : (int32_t)LOAD_TIME, r.new_info.mtime) << c.what;
        EXPECT_EQ(c.new_cksum, r.new_info.attr) << c.what;
    }

    // What each transfer names: a directory its replica and no text; a link its text.
    Result r = eval(nullptr, dvr, nullptr, 0x2);
    // A directory is overwritten without a container path, but the replica must be named all the
    // same.
    EXPECT_STREQ("", r.upd.text);
    EXPECT_TRUE(tbs_uuid_eq(&r.upd.text_loc, &vob->replica_uuid));
    r = eval(nullptr, lnk, nullptr, 0x4000);
    EXPECT_STREQ("../target", r.upd.text);
    EXPECT_TRUE(tbs_uuid_eq(&r.upd.text_loc, &vob->replica_uuid));

    // Checkouts the lookup should have marked otherwise are internal errors.
    EXPECT_EQ(TBS_ST_ERROR, eval(nullptr, dvr, nullptr, 0x2, 0x10020).status);
    EXPECT_EQ(TBS_ST_ERROR, eval(nullptr, co, nullptr, 0x2, 0x20).status);
}

// The cleartext decision: only named with 0x800; on the same-version path
// with 0x1000; for version 0 of a branch unless 0x200; built otherwise. A
// named text that does not exist yet answers CLTXT_NOT_FETCHED; a version
// without data has no text, and with nothing to overwrite nothing is done.
TEST_F(WsEval, CleartextBuiltOrOnlyNamed)
{
    const Obj v1 = object(V1), v2 = object(V2), bvz = object(BVZ);
    const db_frz_wso_info_t old1 = record(v1);
    const view_ws_wso_info_t same = copy(TBS_FTYPE_REG, 5, 1000);
    struct {
        const char *what;
        const Obj &obj;
        // Combines 0x2 with the flags under test: 0x1002 is 0x1000 and 0x2, 0xa02 is 0x800, 0x200
        // and 0x2. The last row shows that 0x800 wins over 0x200.
        uint32_t load;
        int proc; // 55 built, 73 named
    } const cases[] = {
        {"same version", v1, 0x2, 55},
        {"same version, 0x1000", v1, 0x1002, 73},
        {"same version, 0x800", v1, 0x802, 73},
        {"same version, 0x200", v1, 0x202, 55},
        {"other version", v2, 0x2, 55},
        {"other version, 0x1000", v2, 0x1002, 55},
        {"other version, 0x800", v2, 0x802, 73},
        {"other version, 0x200", v2, 0x202, 55},
        {"branch version 0", bvz, 0x2, 73},
        {"branch version 0, 0x200", bvz, 0x202, 55},
        {"branch version 0, 0x1000", bvz, 0x1002, 73},
        {"branch version 0, 0x800 and 0x200", bvz, 0xa02, 73},
    };
    for (const auto &c : cases) {
        // Marks the end of the log before the call, so that cltxt_calls() sees this row's requests
        // and not those of earlier rows.
        const size_t from = repo->log_lines().size();
        // No copy: the same version is overwritten, so its text goes too.
        const Result r = eval(&old1, c.obj, c.obj.fh.obj_dbid == v1.fh.obj_dbid ? nullptr : &same, c.load);
        ASSERT_EQ(0, r.status) << c.what << "\n" << repo->err();
        // Compares the whole list: a second request fails the row just as the wrong procedure
        // does.
        EXPECT_EQ(std::vector<int>{c.proc}, cltxt_calls(from)) << c.what;
        EXPECT_EQ(0u, r.upd.flags & VIEW_WS_WSO_UPD_CLTXT_NOT_FETCHED) << c.what;
        EXPECT_EQ("ct/V" + std::to_string(c.obj.fh.obj_dbid), std::string(r.upd.text)) << c.what;
    }

    // Only named and not there yet.
    ASSERT_EQ(0, unlink((dir / "stg/ct/V203").c_str()));
    Result r = eval(&old1, v2, nullptr, 0x802);
    ASSERT_EQ(0, r.status);
    EXPECT_EQ(VIEW_WS_WSO_UPD_CLTXT_NOT_FETCHED, r.upd.flags);
    EXPECT_EQ(OVERWRITE, r.upd.action);

    // A version without data: no text; nothing to overwrite without a copy.
    const Obj none = object(NODATA_VER);
    r = eval(nullptr, none, nullptr, 0x2);
    ASSERT_EQ(0, r.status) << repo->err();
    EXPECT_EQ(NONE, r.upd.action);
    EXPECT_EQ(EMPTY, r.upd.name_state);
    EXPECT_STREQ("", r.upd.text);
    EXPECT_TRUE(tbs_uuid_eq(&r.upd.text_loc, &vob->replica_uuid));
    // The copy belongs to version 202, so another version replaces it: there is something to
    // overwrite now, even though the answer has no text to offer.
    r = eval(&old1, none, &same, 0x2);
    ASSERT_EQ(0, r.status);
    EXPECT_EQ(OVERWRITE, r.upd.action);
    EXPECT_STREQ("", r.upd.text);

    // An empty file in a view with a text mode: its raw container is also
    // named (without the mode); the answer keeps the text-mode pathname.
    lensd.text_mode = 1;
    const Obj empty = object(EMPTY_VER);
    // Taken after object(), so the two requests counted below come from the evaluation.
    const size_t from = repo->log_lines().size();
    r = eval(nullptr, empty, nullptr, 0x802);
    ASSERT_EQ(0, r.status) << repo->err();
    EXPECT_EQ((std::vector<int>{73, 73}), cltxt_calls(from)) << repo->log();
    const std::vector<std::string> lines = repo->log_lines();
    // Guards the index size() - 2 below: without two new lines the test stops here instead of
    // reading before the start of the vector.
    ASSERT_LE(from + 2, lines.size());
    // The order matters: the text-mode name is requested first and the raw one, with mode=0, last.
    // The answer must still hold the first.
    EXPECT_NE(std::string::npos, lines.back().find(" mode=0")) << lines.back();
    EXPECT_EQ(std::string::npos, lines[lines.size() - 2].find(" mode=0")) << lines[lines.size() - 2];
    // Compares the 8 characters up to and including the dot, which shows that a suffix follows the
    // plain name ct/V207 without fixing what it is.
    EXPECT_EQ(0, strncmp(r.upd.text, "ct/V207.", 8)) << r.upd.text;
    EXPECT_EQ(VIEW_WS_WSO_UPD_CLTXT_NOT_FETCHED, r.upd.flags);
}

// An automatic view answers the object's and its element's attributes, the
// record's directory element, and whether the load scope changed.
TEST_F(WsEval, AutomaticViewsAnswerAttributesAndScopeChanges)
{
    view_is_automaticview = 1;
    const Obj v1 = object(V1), v2 = object(V2);
    db_frz_wso_info_t old1 = record(v1);
    // eval() makes the new record with a zeroed scope, so an old record in the automatic scope
    // differs from it and the flag is set. With the null scope further down the two agree and the
    // flag stays away.
    old1.load_scope_oid = AUTOMATIC_LOAD_SCOPE_OID;
    Result r = eval(&old1, v2, nullptr, 0x2);
    ASSERT_EQ(0, r.status) << repo->err();
    EXPECT_EQ(VIEW_WS_WSO_UPD_LOAD_SCOPE_CHANGED, r.upd.flags & VIEW_WS_WSO_UPD_LOAD_SCOPE_CHANGED);
    // The expected numbers are the mtype fields in records(): 8 on version 203 and 5 on its
    // element 200.
    EXPECT_EQ(8u, r.upd.obj_vstat.mtype);
    EXPECT_TRUE(tbs_oid_eq(&r.upd.obj_vstat.obj_oid, &v2.attrs.obj_oid));
    EXPECT_EQ(5u, r.upd.elem_vstat.mtype);
    EXPECT_TRUE(tbs_oid_eq(&r.upd.elem_vstat.obj_oid, &v2.attrs.elem_oid));
    EXPECT_TRUE(tbs_oid_eq(&r.upd.dir_elem_oid, &r.new_info.dir_elem_oid));

    old1.load_scope_oid = TBS_OID_NULL;
    r = eval(&old1, v2, nullptr, 0x2);
    ASSERT_EQ(0, r.status);
    EXPECT_EQ(0u, r.upd.flags & VIEW_WS_WSO_UPD_LOAD_SCOPE_CHANGED);
}

} // namespace
