// Repository records: names at and over the inline limit, duplicates,
// reads into small buffers, delete and update rules, the two flags, and
// inventory paging.
#include <string>
#include <tuple>
#include <vector>

#include "lib/view/server/db/view_clock.h"
#include "tests/view/server/db/view_db_fixture.h"

using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using viewdbtest::read_rec;
using viewdbtest::records_of;
using viewdbtest::uuid_n;

namespace {

class DbVob : public viewdbtest::ViewDbTest {
protected:
    void SetUp() override
    {
        ViewDbTest::SetUp();
        create_db();
        ASSERT_EQ(db_trans_start(1), 0);
    }

    static std::string name_of(size_t len)
    {
        std::string s = "host:/vobs/";
        while (s.size() < len)
            s.push_back((char)('a' + s.size() % 26));
        return s.substr(0, len);
    }

    int32_t create(uint32_t n, const std::string &name)
    {
        tbs_uuid_t u = uuid_n(n);
        int32_t dbid = 0;
        EXPECT_EQ(db_vob_create(&u, name.c_str(), &dbid), 0) << n;
        return dbid;
    }

    db_vob_t rec_of(int32_t dbid) { return read_rec<db_vob_t>(db_dba_of(dbid)); }
};

} // namespace

TEST_F(DbVob, NamesAtAndOverTheInlineLimit)
{
    view_time = {1700000000, 5};
    // (name length, overflow bytes in the chain)
    const std::tuple<size_t, int> cases[] = {{20, 0}, {212, 0}, {213, 1}, {1023, 811}};
    uint32_t n = 0;
    for (auto [len, overflow] : cases) {
        std::string name = name_of(len);
        int32_t dbid = create(++n, name);
        EXPECT_LT(dbid, 0) << "a view dbid has its top bit set";
        db_vob_t rec = rec_of(dbid);
        EXPECT_EQ(rec.name_len, len);
        EXPECT_EQ(rec.ref_cnt, 0);
        EXPECT_EQ(rec.flags, 0);
        EXPECT_EQ(rec.gen_num, 1700000000);
        EXPECT_EQ(std::string(rec.name, std::min(len, sizeof rec.name)), name.substr(0, 212));
        if (overflow == 0) {
            EXPECT_EQ(rec.bytes_dba, 0) << len;
        } else {
            ASSERT_NE(rec.bytes_dba, 0) << len;
            std::string rest(overflow, '\0');
            ASSERT_EQ(db_bytes_read(db_dba_of(dbid), rec.bytes_dba, rest.data(), overflow), 0);
            EXPECT_EQ(rest, name.substr(212));
        }
        // Read back whole: a buffer of length + 1 fits, one of length does not.
        tbs_uuid_t u = uuid_n(n);
        std::string buf(len + 1, 'x');
        int32_t found = 0;
        ASSERT_EQ(db_vob_read(&u, (int)len + 1, buf.data(), &found), 0);
        EXPECT_EQ(found, dbid);
        EXPECT_EQ(buf, name + '\0');
        CaptureStderr();
        EXPECT_EQ(db_vob_read(&u, (int)len, buf.data(), nullptr), TBS_ST_ENAMETOOLONG);
        EXPECT_THAT(GetCapturedStderr(), HasSubstr("db_vob_read of "));
        ASSERT_EQ(db_vob_lookup(&u, &found), 0);
        EXPECT_EQ(found, dbid);
    }
    EXPECT_EQ(records_of(DB_BYTES).size(), 2u);
}

// A record's generation starts at the view time, or at the floor asked for
// when that is later. At its largest it gives no more inodes: the next would
// wrap round to 0 and -1, which a file handle takes as no generation at all.
TEST_F(DbVob, GenerationStartsAtTheFloorAndStopsAtItsLargest)
{
    view_time = {1700000000, 0};
    const std::pair<int32_t, int32_t> cases[] = {
        {INT32_MIN, 1700000000}, {1600000000, 1700000000}, {1800000000, 1800000000}, {INT32_MAX - 1, INT32_MAX - 1}};
    uint32_t n = 0;
    int32_t last = 0;
    for (auto [floor, start] : cases) {
        tbs_uuid_t u = uuid_n(++n);
        ASSERT_EQ(db_vob_create(&u, "h:/g", &last, floor), 0);
        EXPECT_EQ(rec_of(last).gen_num, start) << floor;
    }
    const tbs_fstat_db_t fs = viewdbtest::fstat_of((tbs_ftype_t)1, 0644);
    const tbs_oid_t a = viewdbtest::oid_n(1), b = viewdbtest::oid_n(2);
    int32_t gen = 0;
    ASSERT_EQ(db_inode_create(last, &a, &fs, 19, nullptr, &gen), 0);
    EXPECT_EQ(rec_of(last).gen_num, INT32_MAX);
    CaptureStderr();
    EXPECT_EQ(db_inode_create(last, &b, &fs, 19, nullptr, &gen), TBS_ST_ENOSPC);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("db_vob_add_ref to vob_dba"));
    EXPECT_EQ(rec_of(last).gen_num, INT32_MAX);
    EXPECT_EQ(rec_of(last).ref_cnt, 1) << "the count as it was";
}

TEST_F(DbVob, ExistsNotFoundAndStillReferenced)
{
    int32_t dbid = create(1, name_of(300));
    tbs_uuid_t u1 = uuid_n(1), u2 = uuid_n(2);
    int32_t other = 0;
    CaptureStderr();
    EXPECT_EQ(db_vob_create(&u1, "h:/again", &other), TBS_ST_EEXIST);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("db_vob_create of 00001001."));

    // Not found is an ordinary answer: nothing printed.
    CaptureStderr();
    EXPECT_EQ(db_vob_lookup(&u2, &other), TBS_ST_NOT_FOUND);
    EXPECT_EQ(db_vob_read(&u2, 0, nullptr, nullptr), TBS_ST_NOT_FOUND);
    EXPECT_EQ(db_vob_delete(&u2), TBS_ST_NOT_FOUND);
    EXPECT_EQ(GetCapturedStderr(), "");

    // Inodes still refer to it.
    int32_t refs = 1, dba = db_dba_of(dbid);
    ASSERT_EQ(dt_crset(&dba, &view_db_task, VDB), S_OKAY);
    ASSERT_EQ(dt_crwrite(VOB_REF_CNT, &refs, &view_db_task, VDB), S_OKAY);
    EXPECT_EQ(db_vob_delete(&u1), TBS_ST_ENOTEMPTY);
    refs = 0;
    ASSERT_EQ(dt_crset(&dba, &view_db_task, VDB), S_OKAY);
    ASSERT_EQ(dt_crwrite(VOB_REF_CNT, &refs, &view_db_task, VDB), S_OKAY);
    ASSERT_EQ(db_vob_delete(&u1), 0);
    EXPECT_TRUE(records_of(DB_VOB).empty());
    EXPECT_TRUE(records_of(DB_BYTES).empty()) << "the name's chain goes with the record";
    EXPECT_TRUE(records_of(DB_BYTES_MED).empty());
    EXPECT_EQ(db_vob_lookup(&u1, &other), TBS_ST_NOT_FOUND);
}

TEST_F(DbVob, UpdateReplacesTheNameAndRefusesStaleIds)
{
    int32_t dbid = create(1, name_of(500));
    int32_t keep = create(2, name_of(400));
    ASSERT_EQ(db_vob_set_hlink_flag(dbid, 1), 0);
    for (size_t len : {size_t(1000), size_t(30), size_t(213)}) {
        std::string name = name_of(len);
        name[5] = 'Z';
        ASSERT_EQ(db_vob_update(dbid, name.c_str()), 0) << len;
        tbs_uuid_t u = uuid_n(1);
        char buf[1100];
        ASSERT_EQ(db_vob_read(&u, sizeof buf, buf, nullptr), 0);
        EXPECT_EQ(std::string(buf), name);
        EXPECT_EQ(rec_of(dbid).flags, DB_VOB_FLAG_HLINK | DB_VOB_FLAGS_APART) << "the rest of the record stays";
    }
    // One chain for each record: the replaced ones are gone.
    EXPECT_EQ(records_of(DB_BYTES).size(), 2u);
    tbs_uuid_t u2 = uuid_n(2);
    char buf[500];
    ASSERT_EQ(db_vob_read(&u2, sizeof buf, buf, nullptr), 0);
    EXPECT_EQ(std::string(buf), name_of(400));

    // A deleted record, another record type, a non-negative id.
    tbs_uuid_t u1 = uuid_n(1);
    ASSERT_EQ(db_vob_delete(&u1), 0);
    CaptureStderr();
    EXPECT_EQ(db_vob_update(dbid, "h:/x"), TBS_ST_ESTALE);
    int32_t load_scope = db_dbid_of(records_of(DB_LOAD_SCOPE)[0]);
    EXPECT_EQ(db_vob_update(load_scope, "h:/x"), TBS_ST_ESTALE);
    EXPECT_EQ(db_vob_update(db_dba_of(keep), "h:/x"), TBS_ST_LENSD_ERROR);
    std::string err = GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("db_vob_update of dbid 0x"));
    EXPECT_EQ(std::string(rec_of(keep).name, 11), "host:/vobs/");
}

TEST_F(DbVob, SetworkAndHyperlinkFlagsAreSeparateBits)
{
    int32_t dbid = create(1, "h:/v");
    // (setwork call?, on, flags after); bit 2 says the marks are kept apart.
    const std::tuple<bool, int, int16_t> steps[] = {
        {true, 1, 5}, {false, 1, 7}, {false, 0, 5}, {false, 1, 7}, {true, 0, 6}, {true, 0, 6}, {false, 0, 4},
    };
    for (auto [setwork, on, after] : steps) {
        ASSERT_EQ(setwork ? db_vob_set_setwork_flag(dbid, on) : db_vob_set_hlink_flag(dbid, on), 0);
        EXPECT_EQ(rec_of(dbid).flags, after);
    }
}

// A record marked by a server that keeps one mark for both lists (bit 0
// alone) holds both marks: the first change here keeps them apart, taking
// the other mark as it read, and leaves bits it does not know alone.
TEST_F(DbVob, ASharedMarkIsBothMarksUntilChanged)
{
    // (stored flags, setwork call?, on, flags after)
    const std::tuple<int16_t, bool, int, int16_t> cases[] = {
        {1, false, 0, 5},      {1, true, 0, 6},       {1, false, 1, 7},     {0, false, 1, 6},
        {2, true, 1, 7},       {2, false, 0, 4},      {0x101, true, 0, 0x106}, {0x100, true, 1, 0x105},
    };
    for (auto [stored, setwork, on, after] : cases) {
        int32_t dbid = create(1, "h:/v");
        int32_t dba = db_dba_of(dbid);
        ASSERT_EQ(dt_crset(&dba, &view_db_task, VDB), S_OKAY);
        ASSERT_EQ(dt_crwrite(VOB_FLAGS, &stored, &view_db_task, VDB), S_OKAY);
        ASSERT_EQ(setwork ? db_vob_set_setwork_flag(dbid, on) : db_vob_set_hlink_flag(dbid, on), 0);
        EXPECT_EQ(rec_of(dbid).flags, after) << stored << (setwork ? " setwork " : " hlink ") << on;
        tbs_uuid_t u = uuid_n(1);
        ASSERT_EQ(db_vob_delete(&u), 0);
    }
}

TEST_F(DbVob, InventoryPagesThroughTheRecords)
{
    int32_t ids[4];
    for (uint32_t i = 0; i < 4; ++i)
        ids[i] = create(i + 1, "h:/v" + std::to_string(i));
    tbs_uuid_t u4 = uuid_n(4);
    ASSERT_EQ(db_vob_delete(&u4), 0);

    tbs_uuid_t out[4];
    int n = -1, end = -1;
    uint32_t next = 0;
    ASSERT_EQ(db_inventory_vobs(0, 0, 2, out, &n, &next, &end), 0);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(end, 0);
    EXPECT_EQ(next, (uint32_t)db_dba_of(ids[1]));
    EXPECT_EQ(out[0].time_low, 0x1001u);
    EXPECT_EQ(out[1].time_low, 0x1002u);
    ASSERT_EQ(db_inventory_vobs(next, 0, 2, out, &n, &next, &end), 0);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(end, 1);
    EXPECT_EQ(out[0].time_low, 0x1003u);
    EXPECT_EQ(next, (uint32_t)db_dba_of(ids[2]));

    // Exactly count left: the call still says there may be more.
    ASSERT_EQ(db_inventory_vobs(0, 0, 3, out, &n, &next, &end), 0);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(end, 0);

    // A deleted resume position scans from the first record again, taking
    // only records after it.
    uint32_t gone = (uint32_t)db_dba_of(ids[1]);
    tbs_uuid_t u2 = uuid_n(2);
    ASSERT_EQ(db_vob_delete(&u2), 0);
    ASSERT_EQ(db_inventory_vobs(gone, 0, 4, out, &n, &next, &end), 0);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(end, 1);
    EXPECT_EQ(out[0].time_low, 0x1003u);

    // No room for any uuid: nothing is stored.
    ASSERT_EQ(db_inventory_vobs(0, 0, 0, out, &n, &next, &end), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(end, 0);
}

TEST_F(DbVob, InventorySelectors)
{
    int32_t plain = create(1, "h:/plain"), work = create(2, "h:/work"), link = create(3, "h:/link"),
            both = create(4, "h:/both"), shared = create(5, "h:/shared"), old_link = create(6, "h:/old-link");
    (void)plain;
    ASSERT_EQ(db_vob_set_setwork_flag(work, 1), 0);
    ASSERT_EQ(db_vob_set_hlink_flag(link, 1), 0);
    ASSERT_EQ(db_vob_set_setwork_flag(both, 1), 0);
    ASSERT_EQ(db_vob_set_hlink_flag(both, 1), 0);
    // As stored by a server keeping one mark for both lists, and one
    // keeping them apart without saying so.
    for (auto [dbid, flags] : {std::pair<int32_t, int16_t>{shared, 1}, {old_link, 2}}) {
        int32_t dba = db_dba_of(dbid);
        ASSERT_EQ(dt_crset(&dba, &view_db_task, VDB), S_OKAY);
        ASSERT_EQ(dt_crwrite(VOB_FLAGS, &flags, &view_db_task, VDB), S_OKAY);
    }
    const std::pair<int, std::vector<uint32_t>> cases[] = {
        {0, {1, 2, 3, 4, 5, 6}}, {1, {2, 4, 5}}, {2, {3, 4, 5, 6}}, {3, {2, 3, 4, 5, 6}}, {4, {}},
    };
    for (auto &[selector, want] : cases) {
        tbs_uuid_t out[8];
        int n = 0, end = 0;
        uint32_t next = 0;
        ASSERT_EQ(db_inventory_vobs(0, selector, 8, out, &n, &next, &end), 0);
        EXPECT_EQ(end, 1);
        std::vector<uint32_t> got;
        for (int i = 0; i < n; ++i)
            got.push_back(out[i].time_low - 0x1000);
        EXPECT_EQ(got, want) << "selector " << selector;
        // The position reaches the last record examined, taken or not.
        EXPECT_EQ(next, (uint32_t)db_dba_of(old_link));
    }
}
