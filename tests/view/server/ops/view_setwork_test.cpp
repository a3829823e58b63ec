// The repository records' setwork and hyperlink marks, the inventory of the
// records, and what the setwork and hyperlink lists do without asking a
// repository, in-process against a real view database: each list sets and
// lists its own mark, a list read always reads the database, a repository
// already listed gives a cookie without a database change, a clean-up with
// other work outstanding changes nothing, and the changing calls need WRITE
// on the view.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/clocks.h"
#include "tests/view/server/view_ops_fixture.h"

namespace viewdbtest {
namespace {

constexpr int OWNER = 1, STRANGER = 4321;

class ViewSetwork : public ViewOpsDbTest {
protected:
    void SetUp() override
    {
        ViewOpsDbTest::SetUp();
        lensd.view_sid_creds = credutl_sid_credentials_t{};
        lensd.view_sid_creds.user = credutl_uid_to_sid(OWNER);
        lensd.view_sid_creds.group = credutl_gid_to_sid(OWNER);
        lensd.view_mode = 0755;
    }

    // A repository entry of replica uuid_n(n), "h:/vobs/<n>", without a record.
    vob_entry &entry(uint32_t n)
    {
        names.push_back(std::make_unique<std::string>("/vobs/" + std::to_string(n)));
        auto e = std::make_unique<vob_entry>();
        e->host = host;
        e->path = names.back()->data();
        e->replica_uuid = uuid_n(n);
        entries.push_back(std::move(e));
        return *entries.back();
    }

    // The replica numbers an inventory selection lists, batch by batch.
    std::vector<uint32_t> inventory(uint32_t flags, int batch = 2)
    {
        std::vector<uint32_t> out;
        uint32_t cursor = 0;
        for (int end = 0, calls = 0; end == 0 && calls < 100; calls++) {
            tbs_uuid_t got[8];
            int n = -1;
            uint32_t next = 0;
            EXPECT_EQ(0, view_ops_inventory_vobs(&ctx, cursor, flags, batch, got, &n, &next, &end));
            EXPECT_LE(n, batch);
            for (int i = 0; i < n; i++)
                out.push_back(got[i].node[5]);
            if (end == 0) {
                EXPECT_GT(next, cursor) << "a batch short of the end moves the cursor on";
            }
            cursor = next;
        }
        return out;
    }

    std::vector<uint32_t> listed(bool hlink)
    {
        const tbs_uuid_t *vobs = nullptr;
        u_int count = 99;
        EXPECT_EQ(0, (hlink ? view_hlink_get_vobs : view_setwork_get_vobs)(&ctx, &vobs, &count));
        std::vector<uint32_t> out;
        for (u_int i = 0; i < count; i++)
            out.push_back(vobs[i].node[5]);
        return out;
    }

    std::vector<std::unique_ptr<std::string>> names;
    std::vector<std::unique_ptr<vob_entry>> entries;
};

TEST_F(ViewSetwork, EachListSetsAndListsItsOwnMark)
{
    vob_entry &e1 = entry(1), &e2 = entry(2), &e3 = entry(3);
    ASSERT_EQ(0, view_db_vob_create(&e3));
    ASSERT_EQ(0, view_db_vob_set_setwork(&e1, 1));
    EXPECT_NE(0, e1.db_dbid) << "the mark made the record";
    ASSERT_EQ(0, view_db_vob_set_hlink(&e2, 1));
    ASSERT_EQ(0, view_db_vob_set_hlink(&e1, 1));

    struct {
        uint32_t flags;
        std::vector<uint32_t> want;
    } const before[] = {{0, {3, 1, 2}}, {1, {1}}, {2, {1, 2}}};
    for (const auto &c : before)
        EXPECT_EQ(c.want, inventory(c.flags)) << "selection " << c.flags;

    ASSERT_EQ(0, view_db_vob_set_setwork(&e1, 0));
    ASSERT_EQ(0, view_db_vob_set_hlink(&e2, 0));
    EXPECT_EQ(std::vector<uint32_t>{}, inventory(1)) << "clearing the setwork mark";
    EXPECT_EQ(std::vector<uint32_t>{1}, inventory(2)) << "left the hyperlink mark of the same record";
    EXPECT_EQ((std::vector<uint32_t>{3, 1, 2}), inventory(0, 1)) << "one a call";
}

TEST_F(ViewSetwork, AMarkThatCannotBeSetLeavesNoRecordBehind)
{
    vob_entry &e = entry(4);
    std::string long_path(1030, 'p');
    e.path = long_path.data();
    EXPECT_EQ(TBS_ST_ENAMETOOLONG, view_db_vob_set_setwork(&e, 1));
    EXPECT_EQ(0, e.db_dbid);
    EXPECT_EQ(std::vector<uint32_t>{}, inventory(0));
}

TEST_F(ViewSetwork, TheInventoryRefusesAnEmptyBatchAndACallerWithoutRead)
{
    ASSERT_EQ(0, view_db_vob_set_setwork(&entry(1), 1));
    tbs_uuid_t got[2];
    int n = 5, end = 5;
    uint32_t next = 9;
    EXPECT_EQ(TBS_ST_EINVAL, view_ops_inventory_vobs(&ctx, 0, 0, 0, got, &n, &next, &end));
    EXPECT_EQ(0, n);

    lensd.view_mode = 0700;
    ctx.creds.user = credutl_uid_to_sid(STRANGER);
    ctx.creds.group = credutl_gid_to_sid(STRANGER);
    EXPECT_EQ(TBS_ST_EACCES, view_ops_inventory_vobs(&ctx, 0, 0, 2, got, &n, &next, &end));
    EXPECT_EQ(0, n);
    const tbs_uuid_t *vobs = got;
    u_int count = 7;
    EXPECT_EQ(TBS_ST_EACCES, view_setwork_get_vobs(&ctx, &vobs, &count)) << "a list read is an inventory read";
    EXPECT_EQ(nullptr, vobs);
    EXPECT_EQ(0u, count);
}

TEST_F(ViewSetwork, EachRecordProcedureAsksForItsOwnAccess)
{
    ASSERT_EQ(0, view_db_vob_set_setwork(&entry(1), 1));
    const tbs_uuid_t u1 = uuid_n(1), u2 = uuid_n(2);
    view_fhandle_t fh{};
    char host_buf[64], path_buf[64], inv[512];
    tbs_uuid_t uuids[2];
    uint32_t next = 0, bytes = 0;
    int n = 0, end = 0;
    struct Row {
        const char *proc;
        bool writes;
        std::function<tbs_status_t()> call;
    } const rows[] = {
        {"33 vob_create", true, [&] { return view_ops_vob_create(&ctx, &u2, "h", "/vobs/2"); }},
        {"45 vob_save_path", true, [&] { return view_ops_vob_save_path(&ctx, &fh); }},
        {"50 vob_get_path", false,
         [&] { return view_ops_vob_get_path(&ctx, &u1, sizeof host_buf, host_buf, sizeof path_buf, path_buf); }},
        {"51 vob_rm_path", true, [&] { return view_ops_vob_rm_path(&ctx, &u1); }},
        {"52 vob_recover_object", true,
         [&] { return view_ops_vob_recover_object(&ctx, &u1, &TBS_OID_NULL, "x", sizeof path_buf, path_buf); }},
        {"57 inventory", false,
         [&] { return view_ops_inventory(&ctx, 0, &u1, &TBS_OID_NULL, 0, sizeof inv, inv, &next, &bytes, &end); }},
        {"62 inventory_vobs", false,
         [&] { return view_ops_inventory_vobs(&ctx, 0, 0, 2, uuids, &n, &next, &end); }},
        {"90 reparent_vob", true, [&] { return view_ops_reparent_vob(&ctx, &u1, &u2); }},
    };
    ctx.creds.user = credutl_uid_to_sid(STRANGER);
    ctx.creds.group = credutl_gid_to_sid(STRANGER);
    // Others may read the view but not write it; then neither.
    for (const unsigned mode : {0744u, 0700u}) {
        lensd.view_mode = mode;
        for (const Row &r : rows) {
            const tbs_status_t st = r.call();
            if (r.writes || mode == 0700u)
                EXPECT_EQ(TBS_ST_EACCES, st) << r.proc << " mode " << std::oct << mode;
            else
                EXPECT_NE(TBS_ST_EACCES, st) << r.proc << " mode " << std::oct << mode;
        }
    }
    lensd.view_mode = 0755;
    EXPECT_EQ(std::vector<uint32_t>{1}, inventory(0)) << "no refused call changed the records";
}

// The lists keep state for the life of the process, so their cases run as
// one story that leaves no work outstanding.
TEST_F(ViewSetwork, ListsWithoutAskingARepository)
{
    vlmtest::HandClock clock(1000); // work lapses by the loop's clock
    vob_entry &e1 = entry(1);
    EXPECT_EQ(std::vector<uint32_t>{}, listed(false));

    // A mark set behind the list's back shows at the next read.
    ASSERT_EQ(0, view_db_vob_set_setwork(&e1, 1));
    EXPECT_EQ(std::vector<uint32_t>{1}, listed(false));
    EXPECT_EQ(std::vector<uint32_t>{}, listed(true));

    // Setting what is listed touches no record, needs no repository and
    // still gives a fresh cookie.
    const tbs_uuid_t u1 = uuid_n(1);
    int32_t first = 0, second = 0, refused = 77;
    ASSERT_EQ(0, view_setwork_set_vobs(&ctx, &u1, 1, &first));
    ASSERT_EQ(0, view_setwork_set_vobs(&ctx, &u1, 1, &second));
    EXPECT_NE(0, first);
    EXPECT_NE(first, second);
    EXPECT_EQ(std::vector<uint32_t>{1}, listed(false));

    // Without WRITE: refused before anything else, cookie 0.
    view_call_ctx stranger = ctx;
    stranger.creds.user = credutl_uid_to_sid(STRANGER);
    stranger.creds.group = credutl_gid_to_sid(STRANGER);
    const tbs_uuid_t u2 = uuid_n(2);
    EXPECT_EQ(TBS_ST_EACCES, view_setwork_set_vobs(&stranger, &u2, 1, &refused));
    EXPECT_EQ(0, refused);
    EXPECT_EQ(TBS_ST_EACCES, view_hlink_set_vobs(&stranger, &u2, 1, &refused));
    EXPECT_EQ(TBS_ST_EACCES, view_setwork_cleanup(&stranger, first));
    EXPECT_EQ(TBS_ST_EACCES, view_hlink_cleanup(&stranger, 1));

    // With the second client's work outstanding the first clean-up changes
    // nothing: the repository is neither found nor asked, its mark stays.
    EXPECT_EQ(0, view_setwork_cleanup(&ctx, first));
    EXPECT_EQ(std::vector<uint32_t>{1}, listed(false));

    // The second client's work lapses: the next clean-up prunes, and
    // needs the repository, which this process cannot reach; the failure
    // leaves the mark.
    clock.advance(306);
    EXPECT_NE(0, view_setwork_cleanup(&ctx, 0));
    EXPECT_EQ(std::vector<uint32_t>{1}, listed(false));
}

} // namespace
} // namespace viewdbtest
