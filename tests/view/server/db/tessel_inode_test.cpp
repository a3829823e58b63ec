// Inodes: the stored record byte for byte, security ids across the inline
// limit, stale and non-negative dbids, duplicates and look-ups, texts at the
// buffer's limit, new oids with their config-record references, and deletion
// of a directory inode.
#include <string.h>

#include <algorithm>
#include <cstdlib>

#include <string>
#include <tuple>
#include <vector>

#include "lib/view/server/db/view_clock.h"
#include "tests/view/server/db/view_db_fixture.h"

using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using viewdbtest::hex_of;
using viewdbtest::oid_n;
using viewdbtest::read_rec;
using viewdbtest::records_of;
using viewdbtest::sid_of;
using viewdbtest::uuid_n;

namespace {

// Runs the inode calls of the view database and checks their effect from two sides: through the
// read and look-up calls, and in the raw records fetched by address. The fixture builds a
// database, opens a transaction that stays open for the whole test, fixes the clock and makes one
// repository for the tests to use. Calls take dbids, which are negative, and db_dba_of turns a
// dbid into the address that read_rec needs. Counts of stored records then show whether chains,
// directory entries and derived objects were freed.
class DbInode : public viewdbtest::ViewDbTest {
protected:
    // The steps build on each other: the transaction needs the database, and make_vob writes
    // inside that transaction. The clock is set by hand so that stored times can be compared with
    // known numbers. A failed ASSERT here makes gtest skip the test body.
    void SetUp() override
    {
        ViewDbTest::SetUp();
        create_db();
        ASSERT_EQ(db_trans_start(1), 0);
        view_time = {1700000000, 0};
        vob_ = make_vob(1);
    }

    // Returns a copy of the stored record, so a value taken before an operation can be compared
    // with one taken after it.
    db_vob_t vob_rec(int32_t vob) { return read_rec<db_vob_t>(db_dba_of(vob)); }

    // A derived object of oid with its own config record (no inode needed).
    void make_do(const tbs_oid_t &oid)
    {
        tbs_uuid_t rep = uuid_n(1);
        char byte = 'x';
        // The compressed record is one byte long and points at the local above, which has to live
        // until db_cr_create returns. The new object starts with a reference count of 0, as
        // cr_refs(b) shows before an inode takes that oid.
        tbs_cr_compressed_t cr{1, 1, &byte};
        ASSERT_EQ(db_cr_create(&oid, &rep, 1, nullptr, 0, &cr, 0, 1), 0);
    }

    // Goes from the oid to the count through the database's current record: the key search makes
    // the derived object current, dt_setmr makes it the current member of its set, and dt_csoread
    // reads the field from that set's owner, the config record. The order is therefore fixed. It
    // uses EXPECT because gtest's ASSERT cannot be used in a function that returns a value; a
    // failed read leaves -1, which no real count equals.
    int32_t cr_refs(const tbs_oid_t &oid)
    {
        EXPECT_EQ(dt_keyfind(DO_OID, &oid, &view_db_task, VDB), S_OKAY);
        EXPECT_EQ(dt_setmr(DO_OID_SET, &view_db_task, VDB), S_OKAY);
        int32_t refs = -1;
        EXPECT_EQ(dt_csoread(DO_OID_SET, CR_PARENT_REF_CNT, &refs, &view_db_task, VDB), S_OKAY);
        return refs;
    }

    int32_t vob_ = 0;
};

TEST_F(DbInode, StoredRecordByteForByte)
{
    tbs_fstat_db_t fs = viewdbtest::fstat_of(TBS_FTYPE_REG, 0100644);
    // The size is wider than 32 bits, and the times, SIDs and spare word all differ, so two
    // swapped fields would show in the bytes.
    fs.size = 0x123456789ull;
    fs.spare = 7;
    fs.xtime = {0x11, 0x12};
    fs.atime = {0x21, 0x22};
    fs.mtime = {0x31, 0x32};
    fs.ctime = {0x41, 0x42};
    fs.usid = sid_of(3, 0xA0);
    fs.gsid = sid_of(2, 0xB0);
    tbs_oid_t oid = oid_n(5);
    int32_t dbid = 0, gen = 0;
    ASSERT_EQ(db_inode_create(vob_, &oid, &fs, 5, &dbid, &gen), 0);
    ASSERT_EQ(db_inode_write_text(dbid, "/s/ab"), 0);
    db_inode_t rec = read_rec<db_inode_t>(db_dba_of(dbid));
    int32_t vob_dba = db_dba_of(vob_);
    // Numbers are little-endian: mode 0100644 is 0x81a4, stored as a4810000, and the size
    // 0x123456789 as 89674523 01000000. The event time 0x11, 0x12 comes after the other three
    // times. Then follow two chain addresses, 0 as both SIDs fit inline, the lengths 3 and 2, and
    // two SID fields of 30 bytes. After the meta type and generation come the text's chain
    // address, its length 5 and 70 inline bytes, of which "/s/ab" fills 5 and the other 65 are
    // zero.
    std::string want = hex_of(&vob_dba, 4) + hex_of(&oid, 16) +
                       "01000000a4810000010000000700000089674523010000002100000022000000"
                       "310000003200000041000000420000001100000012000000000000000000000003000200"
                       "03a0a1" + std::string(27 * 2, '0') + "02b0" + std::string(28 * 2, '0') +
                       "05000000" + hex_of(&gen, 4) + "000000000500" + "2f732f6162" + std::string(65 * 2, '0');
    EXPECT_EQ(hex_of(&rec, sizeof rec), want);
}

// An inode's generation is drawn at random, not the repository's counter:
// the handles of one's own objects tell nothing of another's. None is 0 or
// all ones, which a handle takes as any generation.
TEST_F(DbInode, GenerationsAreDrawnNotCounted)
{
    const db_vob_t before = vob_rec(vob_);
    const tbs_fstat_db_t fs = viewdbtest::fstat_of(TBS_FTYPE_REG, 0100644);
    std::vector<int32_t> gens;
    // Each round needs an oid of its own, since a second inode with the same oid in one repository
    // is refused.
    for (uint32_t i = 0; i < 64; i++) {
        const tbs_oid_t oid = oid_n(100 + i);
        int32_t dbid = 0, gen = 0;
        ASSERT_EQ(db_inode_create(vob_, &oid, &fs, 19, &dbid, &gen), 0);
        gens.push_back(gen);
    }
    EXPECT_EQ(vob_rec(vob_).gen_num, before.gen_num + 64) << "the counter rises as before";
    int near_counter = 0, next_to_last = 0;
    for (size_t i = 0; i < gens.size(); i++) {
        EXPECT_NE(gens[i], 0);
        EXPECT_NE(gens[i], -1);
        // The cast to 64 bits comes before the subtraction because two 32-bit generations of
        // opposite sign can differ by more than an int32_t holds. If generations came from the
        // counter, all 64 would lie within 64 of the old value and this sum would reach 64.
        near_counter += std::abs((int64_t)gens[i] - before.gen_num) < 1000000;
        next_to_last += i > 0 && std::abs((int64_t)gens[i] - gens[i - 1]) < 1000000;
    }
    // Drawn words land within a million of a given one about once in 2,000.
    EXPECT_LE(near_counter, 2);
    EXPECT_LE(next_to_last, 2);
    std::sort(gens.begin(), gens.end());
    // Sorting puts equal values side by side, so adjacent_find catches any pair. With 64 draws
    // there are 2,016 pairs against about 4 billion values, so a chance match is roughly one run
    // in two million.
    EXPECT_EQ(std::adjacent_find(gens.begin(), gens.end()), gens.end()) << "no two alike";
}

TEST_F(DbInode, CreateReadAndRewrite)
{
    db_vob_t before = vob_rec(vob_);
    tbs_fstat_db_t fs = viewdbtest::fstat_of(TBS_FTYPE_REG, 0100600);
    // 5 GiB does not fit in 32 bits; a size cut to its low half would come back as 1 GiB.
    fs.size = 5ull << 30;
    fs.nlink = 1;
    fs.mtime = {1600000000, 123456};
    fs.xtime = fs.mtime;
    tbs_oid_t oid = oid_n(1);
    int32_t dbid = 0, gen = 0;
    ASSERT_EQ(db_inode_create(vob_, &oid, &fs, 5, &dbid, &gen), 0);
    EXPECT_LT(dbid, 0);
    db_vob_t after = vob_rec(vob_);
    EXPECT_EQ(after.ref_cnt, before.ref_cnt + 1);
    EXPECT_EQ(after.gen_num, before.gen_num + 1) << "the counter rises";

    tbs_fstat_db_t got{};
    tbs_oid_t got_oid{};
    int32_t got_gen = 0, mtype = 0, got_vob = 0;
    ASSERT_EQ(db_inode_read(dbid, &got_gen, &got_oid, &got, &mtype, &got_vob), 0);
    // The inode number is filled in by the read, not by the caller, so the expected record gets it
    // before the bytes are compared. It stays in fs, which is why the comparison after the rewrite
    // holds as well.
    fs.ino = (uint32_t)dbid;
    EXPECT_EQ(memcmp(&got, &fs, sizeof fs), 0) << "the inode number is the dbid";
    EXPECT_EQ(got.size, 5ull << 30);
    EXPECT_TRUE(tbs_oid_eq(&got_oid, &oid));
    EXPECT_EQ(got_gen, gen);
    EXPECT_EQ(mtype, 5);
    EXPECT_EQ(got_vob, vob_);
    ASSERT_EQ(db_inode_read(dbid, nullptr, nullptr, nullptr, nullptr, nullptr), 0) << "every output is optional";

    int32_t found = 0;
    ASSERT_EQ(db_inode_lookup(vob_, &oid, &found), 0);
    EXPECT_EQ(found, dbid);

    fs.nlink = 3;
    fs.mode = 0100444;
    fs.ctime = {1700000001, 5};
    ASSERT_EQ(db_inode_rewrite(dbid, &fs), 0);
    ASSERT_EQ(db_inode_read(dbid, nullptr, nullptr, &got, nullptr, nullptr), 0);
    EXPECT_EQ(memcmp(&got, &fs, sizeof fs), 0);
}

TEST_F(DbInode, SecurityIdsAcrossTheInlineLimit)
{
    // (owner SID length, group SID length, chains stored)
    const std::tuple<int, int, size_t> cases[] = {{34, 2, 1}, {30, 30, 0}, {31, 34, 2}, {2, 2, 0}};
    // All cases rewrite the same inode, so each starts with the chains the one before it left. The
    // inline part is 30 bytes: 34/2 needs one chain, 30/30 sits exactly on the limit and needs
    // none, 31/34 needs two, and 2/2 must free both again.
    tbs_oid_t oid = oid_n(1);
    int32_t dbid = 0;
    tbs_fstat_db_t fs = viewdbtest::fstat_of(TBS_FTYPE_REG, 0100644);
    ASSERT_EQ(db_inode_create(vob_, &oid, &fs, 5, &dbid, nullptr), 0);
    for (auto [ulen, glen, chains] : cases) {
        fs.usid = sid_of(ulen, 0x10);
        fs.gsid = sid_of(glen, 0x80);
        ASSERT_EQ(db_inode_rewrite(dbid, &fs), 0);
        EXPECT_EQ(records_of(DB_BYTES).size(), chains) << ulen << "/" << glen << ": the old chains go";
        // A fresh zeroed result per case, so bytes from an earlier, longer SID cannot make the
        // whole-field comparisons pass or fail.
        tbs_fstat_db_t got{};
        ASSERT_EQ(db_inode_read(dbid, nullptr, nullptr, &got, nullptr, nullptr), 0);
        EXPECT_EQ(memcmp(&got.usid, &fs.usid, sizeof fs.usid), 0) << ulen;
        EXPECT_EQ(memcmp(&got.gsid, &fs.gsid, sizeof fs.gsid), 0) << glen;
    }
    // A new inode with a 34-byte owner SID stores 30 bytes inline and 4 in a chain.
    fs.usid = sid_of(34, 0x40);
    tbs_oid_t oid2 = oid_n(2);
    int32_t dbid2 = 0;
    ASSERT_EQ(db_inode_create(vob_, &oid2, &fs, 5, &dbid2, nullptr), 0);
    db_inode_t rec = read_rec<db_inode_t>(db_dba_of(dbid2));
    // The stored length is that of the whole SID, not of its inline part; a reader takes 30 bytes
    // from the record and 34 - 30 = 4 from the chain.
    EXPECT_EQ(rec.fstat.usid_len, 34);
    ASSERT_NE(rec.fstat.usid_bytes_dba, 0);
    char rest[4];
    ASSERT_EQ(db_bytes_read(db_dba_of(dbid2), rec.fstat.usid_bytes_dba, rest, 4), 0);
    EXPECT_EQ(memcmp(rest, reinterpret_cast<const char *>(&fs.usid) + 30, 4), 0);
    tbs_fstat_db_t got{};
    ASSERT_EQ(db_inode_read(dbid2, nullptr, nullptr, &got, nullptr, nullptr), 0);
    EXPECT_EQ(memcmp(&got.usid, &fs.usid, 34), 0);
}

TEST_F(DbInode, StaleAndNonNegativeDbids)
{
    tbs_fstat_db_t fs = viewdbtest::fstat_of(TBS_FTYPE_REG, 0100644);
    tbs_oid_t oid = oid_n(1);
    int32_t gone = 0;
    ASSERT_EQ(db_inode_create(vob_, &oid, &fs, 5, &gone, nullptr), 0);
    ASSERT_EQ(db_inode_delete(gone, 0), 0);
    // The second stale case is a live record of another type, taken from the load scope that a new
    // database already holds. Its dbid is well formed, so it is the record's type that must turn
    // it down.
    int32_t other_type = db_dbid_of(records_of(DB_LOAD_SCOPE)[0]);
    char buf[64];
    for (int32_t dbid : {gone, other_type}) {
        // Stderr is captured in two halves because the calls differ: reading, and reading or
        // writing the text, give ESTALE silently, while rewrite, set_oid and delete give the same
        // status and also print a line.
        CaptureStderr();
        EXPECT_EQ(db_inode_read(dbid, nullptr, nullptr, &fs, nullptr, nullptr), TBS_ST_ESTALE);
        EXPECT_EQ(db_inode_read_text(dbid, buf, sizeof buf), TBS_ST_ESTALE);
        EXPECT_EQ(db_inode_write_text(dbid, "x"), TBS_ST_ESTALE);
        EXPECT_EQ(GetCapturedStderr(), "") << "a stale dbid is an ordinary answer";
        CaptureStderr();
        EXPECT_EQ(db_inode_rewrite(dbid, &fs), TBS_ST_ESTALE);
        EXPECT_EQ(db_inode_set_oid(dbid, nullptr, 6, 0), TBS_ST_ESTALE);
        EXPECT_EQ(db_inode_delete(dbid, 0), TBS_ST_ESTALE);
        std::string err = GetCapturedStderr();
        EXPECT_THAT(err, HasSubstr("Inode_rewrite of dbid 0x"));
        EXPECT_THAT(err, HasSubstr("Inode_set_oid of dbid 0x"));
        EXPECT_THAT(err, HasSubstr("Inode_delete of dbid 0x"));
    }
    // A slot reused by another kind of record is stale too.
    int32_t vob2 = make_vob(2);
    ASSERT_EQ(db_dba_of(vob2), db_dba_of(gone)) << "the freed slot is taken first";
    EXPECT_EQ(db_inode_read(gone, nullptr, nullptr, &fs, nullptr, nullptr), TBS_ST_ESTALE);
    // This is the address of a live record, passed without the conversion to a dbid. The answer is
    // an error of its own kind, not ESTALE, so a caller that mixes up addresses and dbids is told
    // apart from one holding an old dbid.
    int32_t positive = db_dba_of(vob2);
    EXPECT_EQ(db_inode_read(positive, nullptr, nullptr, &fs, nullptr, nullptr), TBS_ST_LENSD_ERROR);
    EXPECT_EQ(db_inode_read_text(positive, buf, sizeof buf), TBS_ST_LENSD_ERROR);
    EXPECT_EQ(db_inode_write_text(positive, "x"), TBS_ST_LENSD_ERROR);
    EXPECT_EQ(db_inode_set_oid(positive, nullptr, 6, 0), TBS_ST_LENSD_ERROR);
    EXPECT_EQ(db_inode_delete(positive, 0), TBS_ST_LENSD_ERROR);
    CaptureStderr();
    // Here the repository argument is the bad one. The oid is free again after the deletion above,
    // so a duplicate cannot be the cause. The message shows oid_n(1) as 00002001.
    EXPECT_EQ(db_inode_create(positive, &oid, &fs, 5, nullptr, nullptr), TBS_ST_LENSD_ERROR);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("Inode_create of 00002001."));
    EXPECT_EQ(db_inode_lookup(positive, &oid, &positive), TBS_ST_LENSD_ERROR);
}

TEST_F(DbInode, DuplicatesAndLookups)
{
    tbs_fstat_db_t fs = viewdbtest::fstat_of(TBS_FTYPE_REG, 0100644);
    tbs_oid_t oid = oid_n(1);
    int32_t dbid = 0, other = 0;
    ASSERT_EQ(db_inode_create(vob_, &oid, &fs, 5, &dbid, nullptr), 0);
    CaptureStderr();
    // Uniqueness is per pair of repository and oid. The refusal prints two lines, one about the
    // duplicate and one from the create call itself.
    EXPECT_EQ(db_inode_create(vob_, &oid, &fs, 5, &other, nullptr), TBS_ST_EEXIST);
    std::string err = GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("Duplicate DB_INODE for 00002001."));
    EXPECT_THAT(err, HasSubstr("Inode_create of 00002001."));
    // The same oid in another repository is another inode.
    int32_t vob2 = make_vob(2);
    ASSERT_EQ(db_inode_create(vob2, &oid, &fs, 5, &other, nullptr), 0);
    EXPECT_NE(other, dbid);

    tbs_oid_t missing = oid_n(9);
    int32_t found = 0;
    CaptureStderr();
    EXPECT_EQ(db_inode_lookup(vob_, &missing, &found), TBS_ST_NOT_FOUND);
    // Repository 0 is not negative either, yet it gets NOT_FOUND without a message, unlike a
    // positive value, which is an error.
    EXPECT_EQ(db_inode_lookup(0, &oid, &found), TBS_ST_NOT_FOUND) << "repository 0: the stranded have no look-up";
    EXPECT_EQ(GetCapturedStderr(), "");
    ASSERT_EQ(db_inode_lookup(vob2, &oid, &found), 0);
    EXPECT_EQ(found, other);
}

TEST_F(DbInode, TextsUpToTheBufferLimit)
{
    tbs_fstat_db_t fs = viewdbtest::fstat_of(TBS_FTYPE_LNK, 0120777);
    tbs_oid_t oid = oid_n(1);
    int32_t dbid = 0;
    ASSERT_EQ(db_inode_create(vob_, &oid, &fs, 7, &dbid, nullptr), 0);
    char buf[DB_INODE_TEXT_BUF];
    ASSERT_EQ(db_inode_read_text(dbid, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "") << "a new inode has no text";
    // (text length, chains stored)
    const std::tuple<size_t, size_t> cases[] = {{70, 0}, {71, 1}, {1022, 1}, {12, 0}};
    // The same inode is rewritten each time. 70 bytes still fit inline and 71 need a chain; 1022
    // again leaves one chain, so the old one was replaced, and 12 frees it.
    for (auto [len, chains] : cases) {
        std::string text;
        for (size_t i = 0; i < len; ++i)
            text.push_back((char)('a' + (i * 7) % 26));
        ASSERT_EQ(db_inode_write_text(dbid, text.c_str()), 0) << len;
        EXPECT_EQ(records_of(DB_BYTES).size(), chains) << len;
        // The fill makes a missing terminator visible: the string would run on into the z's and
        // differ from the text.
        memset(buf, 'z', sizeof buf);
        ASSERT_EQ(db_inode_read_text(dbid, buf, sizeof buf), 0) << len;
        EXPECT_EQ(std::string(buf), text);
    }
    // Writing accepts a text that the standard buffer cannot take back. A read wants two bytes
    // more than the length: 1022 fits in 1024, 1023 does not, and the 1025-byte buffer below is
    // the smallest that takes it.
    std::string longest(1023, 'q');
    ASSERT_EQ(db_inode_write_text(dbid, longest.c_str()), 0);
    CaptureStderr();
    EXPECT_EQ(db_inode_read_text(dbid, buf, sizeof buf), TBS_ST_ENAMETOOLONG) << "a text of size - 1 bytes does not fit";
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("Inode_read_text of 0x"));
    char bigger[1025];
    ASSERT_EQ(db_inode_read_text(dbid, bigger, sizeof bigger), 0);
    EXPECT_EQ(std::string(bigger), longest);
}

TEST_F(DbInode, NewOidsMoveTheConfigRecordReference)
{
    tbs_oid_t a = oid_n(1), b = oid_n(2), plain = oid_n(3);
    make_do(a);
    make_do(b);
    tbs_fstat_db_t fs = viewdbtest::fstat_of(TBS_FTYPE_REG, 0100644);
    int32_t dbid = 0;
    ASSERT_EQ(db_inode_create(vob_, &a, &fs, 9, &dbid, nullptr), 0);
    EXPECT_EQ(cr_refs(a), 1) << "the inode of a derived object holds its config record";
    EXPECT_EQ(cr_refs(b), 0);

    // No oid: only the meta type and the event time change.
    view_time = {1700000100, 42};
    // The last argument is a build session, with 0 for none. The event time comes from view_time,
    // which is why the clock was moved first.
    ASSERT_EQ(db_inode_set_oid(dbid, nullptr, 21, 0), 0);
    tbs_oid_t got{};
    int32_t mtype = 0;
    tbs_fstat_db_t st{};
    ASSERT_EQ(db_inode_read(dbid, nullptr, &got, &st, &mtype, nullptr), 0);
    EXPECT_TRUE(tbs_oid_eq(&got, &a));
    EXPECT_EQ(mtype, 21);
    EXPECT_EQ(st.xtime.tv_sec, 1700000100);
    EXPECT_EQ(st.xtime.tv_usec, 42);
    ASSERT_EQ(db_inode_set_oid(dbid, &a, 22, 0), 0);
    EXPECT_EQ(cr_refs(a), 1) << "the same oid neither drops nor adds";

    // To b: a's record loses its only reference and goes; b's gains one.
    ASSERT_EQ(db_inode_set_oid(dbid, &b, 9, 0), 0);
    EXPECT_EQ(dt_keyfind(DO_OID, &a, &view_db_task, VDB), S_NOTFOUND);
    EXPECT_EQ(cr_refs(b), 1);
    int32_t found = 0;
    ASSERT_EQ(db_inode_lookup(vob_, &b, &found), 0) << "the key follows the new oid";
    EXPECT_EQ(db_inode_lookup(vob_, &a, &found), TBS_ST_NOT_FOUND);
    // To an oid without a derived object, parking b's reference on session 7.
    ASSERT_EQ(db_inode_set_oid(dbid, &plain, 5, 7), 0);
    EXPECT_EQ(cr_refs(b), 1) << "held until session 7 ends";
    ASSERT_EQ(db_cr_rm_build_session(7), 0);
    EXPECT_EQ(dt_keyfind(DO_OID, &b, &view_db_task, VDB), S_NOTFOUND);

    // Another inode with that oid already: refused.
    int32_t other = 0;
    // The oid a is free since dbid moved to b, so this second inode may take it; moving dbid back
    // then collides with it.
    ASSERT_EQ(db_inode_create(vob_, &a, &fs, 5, &other, nullptr), 0);
    CaptureStderr();
    EXPECT_EQ(db_inode_set_oid(dbid, &a, 5, 0), TBS_ST_EEXIST);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("Inode_set_oid of dbid 0x"));
}

TEST_F(DbInode, DeletingADirectoryKeepsTheInodesItNamed)
{
    make_do(oid_n(50));
    tbs_fstat_db_t dfs = viewdbtest::fstat_of(TBS_FTYPE_DIR, 040755);
    tbs_fstat_db_t ffs = viewdbtest::fstat_of(TBS_FTYPE_REG, 0100644);
    ffs.usid = sid_of(34, 1);
    tbs_oid_t doid = oid_n(50);
    int32_t dir = 0, parent = 0, file = 0;
    ASSERT_EQ(db_inode_create(vob_, &doid, &dfs, 2, &dir, nullptr), 0);
    ASSERT_EQ(db_dir_create(dir), 0);
    // A text of 100 bytes is past the 70 inline ones and so makes a chain. With the 60-byte name
    // and the file's 34-byte SID below, three chains exist before the deletion, and just the
    // file's may remain.
    ASSERT_EQ(db_inode_write_text(dir, std::string(100, 't').c_str()), 0);
    tbs_oid_t poid = oid_n(51), foid = oid_n(52);
    ASSERT_EQ(db_inode_create(vob_, &poid, &dfs, 2, &parent, nullptr), 0);
    ASSERT_EQ(db_dir_create(parent), 0);
    ASSERT_EQ(db_inode_create(vob_, &foid, &ffs, 5, &file, nullptr), 0);
    tbs_fstat_db_t a{}, b{};
    ASSERT_EQ(db_link(parent, "sub", dir, 0, &a, &b, 0, nullptr, nullptr), 0);
    ASSERT_EQ(db_link(dir, "f", file, 0, &a, &b, 0, nullptr, nullptr), 0);
    ASSERT_EQ(db_link(dir, std::string(60, 'n').c_str(), file, 0, &a, &b, 0, nullptr, nullptr), 0);
    ASSERT_EQ(db_link(dir, "gone", 0, DB_NAME_WHITEOUT, &a, &b, 0, nullptr, nullptr), 0);
    // Taken after all inodes and names are made, since creating an inode raises both numbers.
    db_vob_t before = vob_rec(vob_);
    EXPECT_EQ(cr_refs(doid), 1);

    ASSERT_EQ(db_inode_delete(dir, 0), 0);
    EXPECT_EQ(records_of(DB_DIR).size(), 1u) << "only the parent's";
    EXPECT_EQ(records_of(DB_DIR_ENT).size(), 1u) << "only the name in the parent";
    // The file's SID chain stays; the name chain and the text chain went.
    EXPECT_EQ(records_of(DB_BYTES).size(), 1u);
    EXPECT_EQ(db_inode_read(file, nullptr, nullptr, &b, nullptr, nullptr), 0) << "the named inode stays";
    EXPECT_EQ(vob_rec(vob_).ref_cnt, before.ref_cnt - 1);
    EXPECT_EQ(vob_rec(vob_).gen_num, before.gen_num) << "deleting lowers only the count";
    EXPECT_EQ(dt_keyfind(DO_OID, &doid, &view_db_task, VDB), S_NOTFOUND) << "its config record lost its reference";
    // Its name stays in the parent, referring to nothing.
    int32_t target = -1;
    uint32_t flags = 0;
    ASSERT_EQ(db_dir_entry_lookup(parent, "sub", &target, &flags), 0);
    EXPECT_EQ(target, 0);
    // The entry outlives the inode it named: the look-up succeeds, with target 0 and the no-object
    // flag set.
    EXPECT_EQ(flags, DB_NAME_IN_VIEW_DB | DB_NAME_NO_OBJECT);
}

} // namespace
