// Config records: bytes and checksums in the config-record file, best-fit
// allocation and merging of free extents, derived objects and their inodes,
// sub-object references, repository references, build-session holds, and a
// corrupted byte.
#include <fcntl.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "lib/ks/file/fileutl.h"
#include "tests/view/server/db/view_db_fixture.h"

using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using viewdbtest::oid_n;
using viewdbtest::read_rec;
using viewdbtest::records_of;
using viewdbtest::uuid_n;

namespace {

constexpr uint64_t WHOLE_FILE = 0x7FFFFFFFFFFFFFFFull;

class DbCr : public viewdbtest::ViewDbTest {
protected:
    void SetUp() override
    {
        ViewDbTest::SetUp();
        create_db();
        ASSERT_EQ(db_trans_start(1), 0);
        int32_t dbid = 0;
        ASSERT_EQ(db_vob_create(&replica_, "host:/vobs/r", &dbid), 0);
        vob_dba_ = db_dba_of(dbid);
    }

    // An inode of the repository for a derived object.
    void add_inode(const tbs_oid_t &oid)
    {
        db_inode_t ino{};
        ino.vob_dba = vob_dba_;
        ino.oid = oid;
        ASSERT_EQ(dt_fillnew(DB_INODE, &ino, &view_db_task, VDB), S_OKAY);
    }

    static std::string bytes_of(int n, int seed)
    {
        std::string s;
        for (int i = 0; i < n; ++i)
            s.push_back((char)(seed + i * 13));
        return s;
    }

    // Stores a config record of `len` bytes for the derived objects given.
    tbs_status_t store(std::vector<tbs_oid_t> dos, int len, int seed, std::vector<tbs_oid_t> subs = {},
                       int allow_missing = 1)
    {
        std::string b = bytes_of(len, seed);
        tbs_cr_compressed_t cr{0x77, (uint32_t)len, b.data()};
        std::vector<tbs_uuid_t> reps(dos.size(), replica_);
        return db_cr_create(dos.data(), reps.data(), (int)dos.size(), subs.data(), (int)subs.size(), &cr, 1,
                            allow_missing);
    }

    db_cr_t cr_of(const tbs_oid_t &oid)
    {
        EXPECT_EQ(dt_keyfind(DO_OID, &oid, &view_db_task, VDB), S_OKAY);
        EXPECT_EQ(dt_setmr(DO_OID_SET, &view_db_task, VDB), S_OKAY);
        EXPECT_EQ(dt_setro(DO_OID_SET, &view_db_task, VDB), S_OKAY);
        db_cr_t rec{};
        EXPECT_EQ(dt_recread(&rec, &view_db_task, VDB), S_OKAY);
        return rec;
    }

    // Free extents as (offset, length), by offset.
    std::vector<std::pair<uint64_t, uint64_t>> free_extents()
    {
        std::vector<std::pair<uint64_t, uint64_t>> out;
        for (int32_t dba : records_of(DB_CR_FREE)) {
            auto e = read_rec<db_cr_free_t>(dba);
            out.emplace_back(db_u64_get(e.offset), db_u64_get(e.len));
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // Frees the config record of a derived object through its last reference.
    void free_cr(const tbs_oid_t &oid)
    {
        cr_of(oid);
        ASSERT_EQ(db_cr_discon(), 0);
    }

    std::string cr_file() { return vlmtest::read_file(path(".s/view_db.crs_file")); }

    tbs_uuid_t replica_ = uuid_n(7);
    int32_t vob_dba_ = 0;
};

} // namespace

TEST_F(DbCr, StoredWithItsChecksumAndFreedBack)
{
    tbs_oid_t o = oid_n(1);
    ASSERT_EQ(store({o}, 100, 3), 0);
    std::string b = bytes_of(100, 3);
    EXPECT_EQ(cr_file(), b);
    db_cr_t rec = cr_of(o);
    uint32_t crc = 0;
    fileutl_crc_buffer(b.data(), 100, &crc);
    EXPECT_EQ(rec.crc, crc);
    EXPECT_EQ(db_u64_get(rec.offset), 0u);
    EXPECT_EQ(rec.len, 100);
    EXPECT_EQ(rec.type, 0x77);
    EXPECT_EQ(rec.parent_ref_cnt, 0) << "no inode yet";
    EXPECT_EQ(free_extents(), (std::vector<std::pair<uint64_t, uint64_t>>{{100, WHOLE_FILE - 100}}));

    tbs_cr_compressed_t *got = nullptr;
    tbs_oid_t unknown = oid_n(99);
    tbs_oid_t both[] = {unknown, o};
    ASSERT_EQ(db_cr_get(both, 2, &got), 0);
    EXPECT_EQ(got->cr_type, 0x77);
    ASSERT_EQ(got->cr_len, 100u);
    EXPECT_EQ(std::string(got->cr_bytes, 100), b);
    db_cr_free(got);
    EXPECT_EQ(db_cr_get(&unknown, 1, &got), TBS_ST_NOT_FOUND);
    EXPECT_EQ(db_cr_get(&unknown, 0, &got), TBS_ST_EINVAL);

    free_cr(o);
    EXPECT_EQ(free_extents(), (std::vector<std::pair<uint64_t, uint64_t>>{{0, WHOLE_FILE}}));
    EXPECT_TRUE(records_of(DB_CR).empty());
    EXPECT_TRUE(records_of(DB_DO).empty());
    EXPECT_EQ(db_cr_get(&o, 1, &got), TBS_ST_NOT_FOUND);
}

TEST_F(DbCr, FreedNeighboursMerge)
{
    tbs_oid_t a = oid_n(1), b = oid_n(2), c = oid_n(3);
    ASSERT_EQ(store({a}, 100, 1), 0);
    ASSERT_EQ(store({b}, 50, 2), 0);
    ASSERT_EQ(store({c}, 70, 3), 0);
    EXPECT_EQ(cr_file(), bytes_of(100, 1) + bytes_of(50, 2) + bytes_of(70, 3));
    using Ext = std::vector<std::pair<uint64_t, uint64_t>>;
    free_cr(b);
    EXPECT_EQ(free_extents(), (Ext{{100, 50}, {220, WHOLE_FILE - 220}}));
    free_cr(a);
    EXPECT_EQ(free_extents(), (Ext{{0, 150}, {220, WHOLE_FILE - 220}}));

    // Best fit: 150 bytes exactly fill the first extent, which goes.
    tbs_oid_t d = oid_n(4), e = oid_n(5);
    ASSERT_EQ(store({d}, 150, 4), 0);
    EXPECT_EQ(db_u64_get(cr_of(d).offset), 0u);
    EXPECT_EQ(free_extents(), (Ext{{220, WHOLE_FILE - 220}}));
    // A record of no bytes takes no space.
    ASSERT_EQ(store({e}, 0, 5), 0);
    EXPECT_EQ(cr_of(e).len, 0);
    EXPECT_EQ(free_extents(), (Ext{{220, WHOLE_FILE - 220}}));
    tbs_cr_compressed_t *got = nullptr;
    ASSERT_EQ(db_cr_get(&e, 1, &got), 0);
    EXPECT_EQ(got->cr_len, 0u);
    db_cr_free(got);

    // Freeing the middle one between two free extents joins all three.
    free_cr(e);
    free_cr(c);
    EXPECT_EQ(free_extents(), (Ext{{150, WHOLE_FILE - 150}}));
    free_cr(d);
    EXPECT_EQ(free_extents(), (Ext{{0, WHOLE_FILE}}));
}

TEST_F(DbCr, CorruptedByteIsACrcError)
{
    tbs_oid_t o = oid_n(1);
    ASSERT_EQ(store({o}, 64, 9), 0);
    int fd = open(path(".s/view_db.crs_file").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    char x = 0;
    ASSERT_EQ(pread(fd, &x, 1, 17), 1);
    x ^= 0x20;
    ASSERT_EQ(pwrite(fd, &x, 1, 17), 1);
    close(fd);
    tbs_cr_compressed_t *got = nullptr;
    CaptureStderr();
    EXPECT_EQ(db_cr_get(&o, 1, &got), TBS_ST_LENSD_ERROR);
    std::string err = GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("failed: CRC error 0x"));
    EXPECT_THAT(err, HasSubstr("db_cr_read of dba 0x"));

    // A file cut short cannot be read either.
    ASSERT_EQ(truncate(path(".s/view_db.crs_file").c_str(), 30), 0);
    CaptureStderr();
    EXPECT_EQ(db_cr_get(&o, 1, &got), TBS_ST_LENSD_ERROR);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("db_cr_get read from view_db.crs_file at 0x00000000:0x00000000 for 64"));
}

TEST_F(DbCr, DerivedObjectsCountTheirInodes)
{
    tbs_oid_t with = oid_n(1), without = oid_n(2), again = oid_n(3);
    add_inode(with);
    std::string b = bytes_of(10, 0);
    tbs_cr_compressed_t cr{1, 10, b.data()};
    tbs_oid_t dos[] = {with, without};
    tbs_uuid_t reps[] = {replica_, replica_};
    ASSERT_EQ(db_cr_create(dos, reps, 2, nullptr, 0, &cr, 1, 1), 0);
    EXPECT_EQ(cr_of(without).parent_ref_cnt, 1);
    EXPECT_EQ(records_of(DB_DO).size(), 2u);

    // A derived object that has a record already; a replica the view lacks.
    tbs_oid_t dup[] = {again, with};
    CaptureStderr();
    EXPECT_EQ(db_cr_create(dup, reps, 2, nullptr, 0, &cr, 1, 1), TBS_ST_EEXIST);
    tbs_uuid_t stranger = uuid_n(99);
    tbs_oid_t fresh = oid_n(4);
    EXPECT_EQ(db_cr_create(&fresh, &stranger, 1, nullptr, 0, &cr, 1, 1), TBS_ST_NOT_FOUND);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(db_cr_create(dos, reps, 0, nullptr, 0, &cr, 1, 1), TBS_ST_EINVAL);
    EXPECT_EQ(db_cr_create(dos, reps, 1, nullptr, -1, &cr, 1, 1), TBS_ST_EINVAL);
}

// Without an inode the record is refused unless missing ones are allowed;
// the caller abandons the transaction, which takes back the records and the
// space: the bytes written stay in the file, in free space again.
TEST_F(DbCr, RefusedCreateIsAbandonedWhole)
{
    tbs_oid_t with = oid_n(1), without = oid_n(2);
    add_inode(with);
    ASSERT_EQ(db_trans_end(1), 0);
    ASSERT_EQ(db_trans_start(1), 0);
    std::string b = bytes_of(10, 0);
    tbs_cr_compressed_t cr{1, 10, b.data()};
    tbs_oid_t dos[] = {with, without};
    tbs_uuid_t reps[] = {replica_, replica_};
    EXPECT_EQ(db_cr_create(dos, reps, 2, nullptr, 0, &cr, 1, 0), TBS_ST_NOT_FOUND);
    EXPECT_EQ(db_trans_abort(1), 0);
    ASSERT_EQ(db_trans_start(1), 0);
    EXPECT_TRUE(records_of(DB_CR).empty());
    EXPECT_TRUE(records_of(DB_DO).empty());
    EXPECT_EQ(free_extents(), (std::vector<std::pair<uint64_t, uint64_t>>{{0, WHOLE_FILE}}));
    EXPECT_EQ(cr_file(), b);
}

TEST_F(DbCr, SubObjectReferences)
{
    // 16 sub-object records of which 15 are known.
    std::vector<tbs_oid_t> subs;
    for (uint32_t i = 0; i < 15; ++i) {
        tbs_oid_t o = oid_n(100 + i), o2 = oid_n(200 + i);
        ASSERT_EQ(store({o, o2}, 8, (int)i), 0);
        subs.push_back(o2); // names the record through its second derived object
        if (i == 7)
            subs.push_back(oid_n(999));
    }
    tbs_oid_t top = oid_n(1);
    ASSERT_EQ(store({top}, 20, 1, subs), 0);
    auto batches = records_of(DB_SUB_DO);
    ASSERT_EQ(batches.size(), 2u);
    std::vector<tbs_oid_t> slots;
    for (int32_t dba : batches)
        for (const tbs_oid_t &o : read_rec<db_sub_do_t>(dba).oids)
            if (!tbs_oid_eq(&o, &TBS_OID_NULL))
                slots.push_back(o);
    ASSERT_EQ(slots.size(), 15u);
    for (uint32_t i = 0; i < 15; ++i) {
        tbs_oid_t first = oid_n(100 + i);
        EXPECT_TRUE(tbs_oid_eq(&slots[i], &first)) << "the first derived object names the record";
        EXPECT_EQ(cr_of(first).parent_ref_cnt, 1);
    }
    auto second = read_rec<db_sub_do_t>(batches[1]);
    EXPECT_TRUE(tbs_oid_eq(&second.oids[1], &TBS_OID_NULL));

    // Freeing the top record drops those references: records held only by
    // it go too, recursively.
    tbs_oid_t held = oid_n(100);
    add_inode(held);
    cr_of(held);
    int32_t two = 2;
    ASSERT_EQ(dt_crwrite(CR_PARENT_REF_CNT, &two, &view_db_task, VDB), S_OKAY);
    free_cr(top);
    EXPECT_TRUE(records_of(DB_SUB_DO).empty());
    EXPECT_EQ(records_of(DB_CR).size(), 1u);
    EXPECT_EQ(cr_of(held).parent_ref_cnt, 1);
}

TEST_F(DbCr, RepositoryReferences)
{
    tbs_oid_t o = oid_n(1);
    add_inode(o);
    ASSERT_EQ(store({o}, 30, 1), 0);
    tbs_uuid_t r1 = uuid_n(21), r2 = uuid_n(22);
    ASSERT_EQ(db_cr_add_vob_ref(&o, 1, &r1), 0);
    ASSERT_EQ(db_cr_add_vob_ref(&o, 1, &r2), 0);
    CaptureStderr();
    EXPECT_EQ(db_cr_add_vob_ref(&o, 1, &r1), TBS_ST_EEXIST);
    tbs_oid_t unknown = oid_n(50);
    EXPECT_EQ(db_cr_add_vob_ref(&unknown, 1, &r1), TBS_ST_NOT_FOUND);
    EXPECT_EQ(db_cr_rm_vob_ref(&unknown, 1, &r1), TBS_ST_NOT_FOUND);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(db_cr_add_vob_ref(&o, 0, &r1), TBS_ST_EINVAL);
    EXPECT_EQ(records_of(DB_UNELEVATED_REF).size(), 2u);

    ASSERT_EQ(db_cr_rm_vob_ref(&o, 1, &r1), 0);
    EXPECT_EQ(db_cr_rm_vob_ref(&o, 1, &r1), TBS_ST_NOT_FOUND);
    EXPECT_EQ(records_of(DB_CR).size(), 1u);
    // The last repository going frees the record, the view's count aside.
    EXPECT_EQ(cr_of(o).parent_ref_cnt, 1);
    ASSERT_EQ(db_cr_rm_vob_ref(&o, 1, &r2), 0);
    EXPECT_TRUE(records_of(DB_CR).empty());
    EXPECT_TRUE(records_of(DB_UNELEVATED_REF).empty());
    EXPECT_EQ(free_extents().size(), 1u);
}

TEST_F(DbCr, ViewReferencesAndBuildSessionHolds)
{
    tbs_oid_t a = oid_n(1), b = oid_n(2), c = oid_n(3), d = oid_n(4);
    add_inode(a);
    add_inode(b);
    add_inode(c);
    add_inode(d);
    ASSERT_EQ(store({a, b}, 10, 1), 0);
    ASSERT_EQ(store({c}, 10, 2), 0);
    ASSERT_EQ(store({d}, 10, 3), 0);
    EXPECT_EQ(cr_of(a).parent_ref_cnt, 2);
    tbs_oid_t none = oid_n(77);
    EXPECT_EQ(db_cr_rm_ref(&none, 0), 0) << "no record: nothing to drop";

    // Parked on session 5: the reference stays; a second park changes nothing.
    ASSERT_EQ(db_cr_rm_ref(&a, 5), 0);
    ASSERT_EQ(db_cr_rm_ref(&a, 6), 0);
    ASSERT_EQ(db_cr_rm_ref(&c, 6), 0);
    ASSERT_EQ(db_cr_rm_ref(&d, -7), 0);
    EXPECT_EQ(cr_of(a).parent_ref_cnt, 2);
    ASSERT_EQ(dt_keyfind(DO_OID, &a, &view_db_task, VDB), S_OKAY);
    db_do_t held{};
    ASSERT_EQ(dt_recread(&held, &view_db_task, VDB), S_OKAY);
    EXPECT_EQ(held.session_hold, 5);

    // Dropped directly: one lower.
    ASSERT_EQ(db_cr_rm_ref(&b, 0), 0);
    EXPECT_EQ(cr_of(a).parent_ref_cnt, 1);

    // Session 5 ends: a's reference goes, and with it the record.
    ASSERT_EQ(db_cr_rm_build_session(5), 0);
    EXPECT_EQ(records_of(DB_CR).size(), 2u);
    EXPECT_EQ(db_cr_rm_build_session(5), 0) << "nothing held any more";
    EXPECT_EQ(db_cr_rm_build_session(42), 0);

    // Every session at once, also one whose handle reads as negative.
    ASSERT_EQ(db_cr_rm_build_session(0), 0);
    EXPECT_TRUE(records_of(DB_CR).empty());
    EXPECT_EQ(dt_keyfrst(DO_SESSION_HOLD, &view_db_task, VDB), S_NOTFOUND);
    EXPECT_EQ(free_extents(), (std::vector<std::pair<uint64_t, uint64_t>>{{0, WHOLE_FILE}}));
}
