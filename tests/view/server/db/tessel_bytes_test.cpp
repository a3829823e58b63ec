// Byte strings: chain layouts by length, exact-length reads, comparisons,
// deletion, owner checks; the name hash.
#include <string>
#include <tuple>
#include <vector>

#include "tests/view/server/db/view_db_fixture.h"

using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using viewdbtest::read_rec;
using viewdbtest::records_of;

namespace {

class DbBytes : public viewdbtest::ViewDbTest {
protected:
    void SetUp() override
    {
        ViewDbTest::SetUp();
        create_db();
        ASSERT_EQ(db_trans_start(1), 0);
        owner_ = new_owner();
    }

    // A record to own chains: an empty directory record.
    int32_t new_owner()
    {
        db_dir_t dir{0};
        EXPECT_EQ(dt_fillnew(DB_DIR, &dir, &view_db_task, VDB), S_OKAY);
        int32_t dba = 0;
        EXPECT_EQ(dt_crget(&dba, &view_db_task, VDB), S_OKAY);
        return dba;
    }

    static std::string text(int n)
    {
        std::string s;
        for (int i = 0; i < n; ++i)
            s.push_back((char)(i * 7 + 1)); // binary, NULs included
        return s;
    }

    // (record type, bytes it holds for the chain) of the pieces after the head.
    std::vector<int> pieces(int32_t head)
    {
        std::vector<int> out;
        EXPECT_EQ(dt_crset(&head, &view_db_task, VDB), S_OKAY);
        EXPECT_EQ(dt_setor(DB_BYTES_SET, &view_db_task, VDB), S_OKAY);
        for (int st = dt_findfm(DB_BYTES_SET, &view_db_task, VDB); st == S_OKAY;
             st = dt_findnm(DB_BYTES_SET, &view_db_task, VDB)) {
            int type = 0;
            EXPECT_EQ(dt_crtype(&type, &view_db_task, VDB), S_OKAY);
            out.push_back(type);
        }
        return out;
    }

    int32_t cur()
    {
        int32_t dba = 0;
        EXPECT_EQ(dt_crget(&dba, &view_db_task, VDB), S_OKAY);
        return dba;
    }

    int32_t owner_ = 0;
};

} // namespace

TEST_F(DbBytes, ChainLayoutByLength)
{
    struct Case {
        int n;
        std::vector<int> types;
        int last_piece_bytes;
    };
    const Case cases[] = {
        {1, {}, 0},
        {56, {}, 0},
        {57, {DB_BYTES_SMALL}, 1},
        {112, {DB_BYTES_SMALL}, 56},
        {113, {DB_BYTES_MED}, 57},
        {284, {DB_BYTES_MED}, 228},
        {300, {DB_BYTES_MED, DB_BYTES_SMALL}, 16},
        {1000, {DB_BYTES_MED, DB_BYTES_MED, DB_BYTES_MED, DB_BYTES_MED, DB_BYTES_SMALL}, 32},
    };
    for (const Case &c : cases) {
        std::string t = text(c.n);
        int32_t head = 0;
        ASSERT_EQ(db_bytes_create(owner_, t.data(), c.n, &head), 0) << c.n;
        EXPECT_EQ(cur(), owner_) << "the owner is current again";
        auto h = read_rec<db_bytes_t>(head);
        EXPECT_EQ(h.owner, owner_);
        EXPECT_EQ(std::string(h.bytes, std::min(c.n, 56)), t.substr(0, 56));
        EXPECT_EQ(pieces(head), c.types) << c.n;
        if (!c.types.empty()) {
            // The last piece holds the rest from its front.
            auto last = read_rec<db_bytes_med_t>(cur());
            EXPECT_EQ(last.owner, owner_);
            EXPECT_EQ(std::string(last.bytes, c.last_piece_bytes), t.substr(t.size() - c.last_piece_bytes)) << c.n;
        }
        std::string back(c.n, '\0');
        ASSERT_EQ(db_bytes_read(owner_, head, back.data(), c.n), 0) << c.n;
        EXPECT_EQ(back, t);
    }
}

// A chain stores no length of its own: a read that ends early in the chain
// finds a piece left over, one that runs past the last piece finds none.
// (A read ending inside the unused tail of a partly filled last piece cannot
// be told from one that ends at the text's end.)
TEST_F(DbBytes, ReadsMustTakeTheWholeChain)
{
    std::string t = text(300);
    int32_t head = 0, full = 0;
    ASSERT_EQ(db_bytes_create(owner_, t.data(), 300, &head), 0);
    ASSERT_EQ(db_bytes_create(owner_, t.data(), 284, &full), 0);
    std::string buf(400, '\0');
    // 299: the last piece is read in part.
    ASSERT_EQ(db_bytes_read(owner_, head, buf.data(), 299), 0);
    EXPECT_EQ(buf.substr(0, 299), t.substr(0, 299));
    const std::tuple<int32_t, int, const char *> bad[] = {{head, 284, "db_bytes came up with extra for dba"},
                                                         {head, 57, "db_bytes came up with extra for dba"},
                                                         {full, 285, "db_bytes came up short for dba"},
                                                         {head, 357, "db_bytes came up short for dba"}};
    for (auto [chain, n, msg] : bad) {
        CaptureStderr();
        EXPECT_EQ(db_bytes_read(owner_, chain, buf.data(), n), TBS_ST_LENSD_ERROR) << n;
        std::string err = GetCapturedStderr();
        EXPECT_THAT(err, HasSubstr(msg)) << n;
        EXPECT_THAT(err, HasSubstr("db_bytes_read failed: "));
    }
    EXPECT_EQ(db_bytes_read(owner_, head, nullptr, 0), 0);

    // Another owner's chain, and a head that is no chain.
    CaptureStderr();
    EXPECT_EQ(db_bytes_read(owner_ + 1, head, buf.data(), 300), TBS_ST_LENSD_ERROR);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("db_bytes_inconsistent_owner"));
    CaptureStderr();
    EXPECT_EQ(db_bytes_read(owner_, owner_, buf.data(), 300), TBS_ST_LENSD_ERROR);
    GetCapturedStderr();
    EXPECT_THAT(vlmtest::read_file(host_.path() + "/log/error_log"),
                HasSubstr("Unexpected record type(10001) for view dbid"));
}

TEST_F(DbBytes, CompareStopsAtTheFirstDifference)
{
    std::string t = text(300);
    int32_t head = 0;
    ASSERT_EQ(db_bytes_create(owner_, t.data(), 300, &head), 0);
    int result = 99;
    ASSERT_EQ(db_bytes_cmp(head, t.data(), 300, &result), 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(cur(), owner_);

    // A difference in the head: the head stays current.
    std::string d = t;
    d[10] = (char)(d[10] - 1);
    ASSERT_EQ(db_bytes_cmp(head, d.data(), 300, &result), 0);
    EXPECT_LT(result, 0);
    EXPECT_EQ(cur(), head);
    // In the medium piece: that piece is current.
    ASSERT_EQ(dt_crset(&owner_, &view_db_task, VDB), S_OKAY);
    d = t;
    d[100] = (char)(d[100] + 1);
    ASSERT_EQ(db_bytes_cmp(head, d.data(), 300, &result), 0);
    EXPECT_GT(result, 0);
    int type = 0;
    ASSERT_EQ(dt_crtype(&type, &view_db_task, VDB), S_OKAY);
    EXPECT_EQ(type, DB_BYTES_MED);

    ASSERT_EQ(db_bytes_cmp(head, nullptr, 0, &result), 0);
    EXPECT_EQ(result, 0);
    ASSERT_EQ(dt_crset(&owner_, &view_db_task, VDB), S_OKAY);
    CaptureStderr();
    EXPECT_EQ(db_bytes_cmp(head, t.data(), 284, &result), TBS_ST_LENSD_ERROR);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("db_bytes_cmp failed: "));
}

TEST_F(DbBytes, DeleteRemovesEveryPieceAndKeepsCurrency)
{
    std::string t = text(1000);
    int32_t keep = 0, head = 0;
    ASSERT_EQ(db_bytes_create(owner_, t.data(), 100, &keep), 0);
    ASSERT_EQ(db_bytes_create(owner_, t.data(), 1000, &head), 0);
    int32_t other = new_owner();
    ASSERT_EQ(db_bytes_delete(head), 0);
    EXPECT_EQ(cur(), other);
    EXPECT_EQ(records_of(DB_BYTES), std::vector<int32_t>{keep});
    EXPECT_EQ(records_of(DB_BYTES_SMALL).size(), 1u);
    EXPECT_TRUE(records_of(DB_BYTES_MED).empty());
    EXPECT_EQ(db_bytes_delete(0), 0);
    CaptureStderr();
    EXPECT_EQ(db_bytes_delete(other), TBS_ST_LENSD_ERROR);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("db_bytes_delete failed: "));
}

TEST(DbHash, WorkedValues)
{
    EXPECT_EQ(db_hash_name(""), 0u);
    EXPECT_EQ(db_hash_name("a"), 97u);
    EXPECT_EQ(db_hash_name("abc"), 102563u);
    EXPECT_EQ(db_hash_name("abc"), 0x190A3u);
    // Bytes count as signed: 0xE9 is -23.
    EXPECT_EQ(db_hash_name("\xE9"), (uint32_t)-23);
    EXPECT_EQ(db_hash_name("a\xE9"), 97u * 32 - 23);
    // The rotation carries the top bits round.
    EXPECT_EQ(db_hash_name("abcdefgh"), 0x4c742869u);
}
