// Inventory and repair: name inventories in scan and directory mode (one
// record at a time, byte for byte, selections, hashes on both sides of 0),
// the inode inventory, stranded inodes, the config-record check, re-pointing
// a repository, and the derived-object lists.
#include <string.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "lib/view/server/db/view_clock.h"
#include "tests/view/server/db/view_db_fixture.h"

using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using viewdbtest::fstat_of;
using viewdbtest::hex_of;
using viewdbtest::oid_n;
using viewdbtest::read_rec;
using viewdbtest::records_of;
using viewdbtest::uuid_n;

namespace {

// Checks the calls that list and repair the view database: pages of names, inodes and derived
// objects are walked with small buffers and compared with what was put in, and repairs are judged
// by the records left afterwards. The name tests create inodes, link names to them, call
// db_inventory until it reports the end, and unpack its packed buffer into this struct, one per
// name. The cursor that a call returns is handed to the next one unchanged; its meaning depends on
// the mode, an entry's address when scanning and a name's hash within one directory.
struct inv_t {
    uint32_t cursor;
    tbs_uuid_t replica;
    tbs_oid_t dir_oid;
    uint32_t flags;
    tbs_oid_t obj_oid;
    std::string name;
};

// Unpacks one returned page. Records have a 60-byte header, the name, and padding up to the next
// record, so the step comes from db_inventory_rec_size and not from the name's length: names of 1
// and 2 bytes both take 64 bytes.
std::vector<inv_t> parse_inventory(const char *buf, uint32_t bytes)
{
    std::vector<inv_t> out;
    for (uint32_t at = 0; at < bytes;) {
        db_inventory_rec_t r;
        // Copies the header alone into a local, since a record need not have the full size of the
        // struct behind it. The name is then taken by its stored length, without relying on a
        // terminator.
        memcpy(&r, buf + at, DB_INVENTORY_HEADER);
        out.push_back({r.cursor, r.replica_uuid, r.dir_oid, r.flags, r.obj_oid,
                       std::string(buf + at + DB_INVENTORY_HEADER, r.name_len)});
        at += db_inventory_rec_size(r.name_len);
    }
    return out;
}

// Like the inode fixture, but without a repository: these tests differ in how many they need and
// make their own. The transaction opened here stays open unless a test ends it.
class DbInventory : public viewdbtest::ViewDbTest {
protected:
    void SetUp() override
    {
        ViewDbTest::SetUp();
        create_db();
        ASSERT_EQ(db_trans_start(1), 0);
        view_time = {1700000000, 0};
    }

    // Makes an inode whose oid is oid_n(n), so n has to be unique within its repository. A
    // directory also gets its directory record, without which it would be an inode that holds no
    // names. EXPECT is used because the function returns a value.
    int32_t inode(int32_t vob, uint32_t n, tbs_ftype_t type = TBS_FTYPE_REG, int32_t mtype = 5)
    {
        tbs_fstat_db_t fs = fstat_of(type, type == TBS_FTYPE_DIR ? 040755 : 0100644);
        tbs_oid_t oid = oid_n(n);
        int32_t dbid = 0;
        EXPECT_EQ(db_inode_create(vob, &oid, &fs, mtype, &dbid, nullptr), 0);
        if (type == TBS_FTYPE_DIR) {
            EXPECT_EQ(db_dir_create(dbid), 0);
        }
        return dbid;
    }

    // A dbid of 0 makes a name that refers to no inode, as whiteouts do here. The two attribute
    // results are not looked at.
    void link(int32_t dir, const std::string &name, int32_t dbid, uint32_t flags = 0)
    {
        tbs_fstat_db_t a{}, b{};
        EXPECT_EQ(db_link(dir, name.c_str(), dbid, flags, &a, &b, 1, nullptr, nullptr), 0) << name;
    }

    // Every record of an inventory, page by page with a buffer of `size`.
    std::vector<inv_t> walk(const tbs_uuid_t *rep, const tbs_oid_t *oid, int flags, uint32_t size,
                            int *calls = nullptr)
    {
        std::vector<inv_t> all;
        std::vector<char> buf(size);
        uint32_t cursor = 0;
        // The first call passes cursor 0, and later ones pass back what the call before returned.
        // The end flag may come with the last records, so a page is added before the loop tests
        // it.
        for (int end = 0, n = 0; !end; ++n) {
            uint32_t next = 0, bytes = 0;
            EXPECT_EQ(db_inventory(cursor, rep, oid, flags, size, buf.data(), &next, &bytes, &end), 0);
            auto part = parse_inventory(buf.data(), bytes);
            // An empty page without the end flag would hand back nothing to go on with and could
            // loop for ever, so the walk fails the test and stops.
            if (!end && part.empty()) {
                ADD_FAILURE() << "no progress";
                break;
            }
            all.insert(all.end(), part.begin(), part.end());
            cursor = next;
            if (calls != nullptr)
                *calls = n + 1;
        }
        return all;
    }

    // A multiset ignores the order but keeps repeats, so a name returned twice by neighbouring
    // pages makes the comparison fail.
    static std::multiset<std::string> names(const std::vector<inv_t> &v)
    {
        std::multiset<std::string> out;
        for (auto &e : v)
            out.insert(e.name);
        return out;
    }
};

TEST_F(DbInventory, ScanModeOneRecordPerCall)
{
    int32_t vob1 = make_vob(1), vob2 = make_vob(2);
    int32_t d1 = inode(vob1, 1, TBS_FTYPE_DIR, 2), d2 = inode(vob2, 2, TBS_FTYPE_DIR, 2);
    int32_t f1 = inode(vob1, 3), f2 = inode(vob2, 4);
    // Names go in alternately to the two directories, which are in different repositories, so the
    // filters below have to pick matching entries from between others.
    link(d1, "alpha", f1);
    link(d2, "beta", f2);
    link(d1, std::string(40, 'g'), f1);
    link(d2, "whiteout", 0, DB_NAME_WHITEOUT);
    link(d1, "omega", f1);
    char buf[128];
    uint32_t cursor = 0, last = 0;
    std::multiset<std::string> seen;
    int end = 0, calls = 0;
    while (!end) {
        uint32_t next = 0, bytes = 0;
        // Room for one record of up to 40 name bytes: the next always needs more.
        ASSERT_EQ(db_inventory(cursor, nullptr, nullptr, 0, 105, buf, &next, &bytes, &end), 0);
        auto part = parse_inventory(buf, bytes);
        ASSERT_EQ(part.size(), 1u) << "call " << calls;
        EXPECT_GT(next, last) << "cursors increase";
        EXPECT_EQ(part[0].cursor, next);
        seen.insert(part[0].name);
        last = cursor = next;
        ++calls;
    }
    // Five names take five calls and not six: the end is reported together with the last record,
    // and an extra empty page would have failed the size check in the loop.
    EXPECT_EQ(calls, 5);
    EXPECT_EQ(seen, (std::multiset<std::string>{"alpha", "beta", std::string(40, 'g'), "whiteout", "omega"}));

    // Per repository; per directory oid without a repository.
    tbs_uuid_t u1 = uuid_n(1);
    EXPECT_EQ(names(walk(&u1, nullptr, 0, 4096)),
              (std::multiset<std::string>{"alpha", std::string(40, 'g'), "omega"}));
    tbs_oid_t o2 = oid_n(2);
    // An oid without a replica still scans the entries. Directory mode needs both, as the next
    // tests pass them.
    auto in_d2 = walk(nullptr, &o2, 0, 4096);
    EXPECT_EQ(names(in_d2), (std::multiset<std::string>{"beta", "whiteout"}));
    for (auto &e : in_d2) {
        tbs_uuid_t u2 = uuid_n(2);
        EXPECT_TRUE(tbs_uuid_eq(&e.replica, &u2)) << "scan mode names the directory's repository";
        EXPECT_TRUE(tbs_oid_eq(&e.dir_oid, &o2));
    }
    (void)d1;
}

TEST_F(DbInventory, RecordByteForByte)
{
    int32_t vob = make_vob(1);
    int32_t dir = inode(vob, 1, TBS_FTYPE_DIR, 2), file = inode(vob, 2);
    link(dir, "ab", file, DB_NAME_WHITEOUT | DB_NAME_WHITEOUT2);
    link(dir, "w", 0);
    char buf[256];
    // The filling byte shows padding that was never written: the expected bytes after "ab" and "w"
    // are zeros, not 0xEE.
    memset(buf, 0xEE, sizeof buf);
    uint32_t next = 0, bytes = 0;
    int end = 0;
    ASSERT_EQ(db_inventory(0, nullptr, nullptr, 0, sizeof buf, buf, &next, &bytes, &end), 0);
    EXPECT_EQ(end, 1);
    ASSERT_EQ(bytes, 64u + 64);
    // The addresses of the entries in the order they were linked. In scan mode they serve as
    // cursors, so each record begins with its own entry's address.
    auto recs = records_of(DB_DIR_ENT);
    tbs_uuid_t u = uuid_n(1);
    tbs_oid_t d = oid_n(1), f = oid_n(2);
    // Flags are little-endian, 20180000 for 0x1820 and 00140000 for 0x1400. The second name has no
    // inode, so its object oid is 16 zero bytes. Each record is 60 bytes of header plus a name
    // padded to 4, which gives 64 and the total of 128.
    std::string want = hex_of(&recs[0], 4) + hex_of(&u, 16) + hex_of(&d, 16) + "20180000" + hex_of(&f, 16) +
                       "02000000" + "61620000" + hex_of(&recs[1], 4) + hex_of(&u, 16) + hex_of(&d, 16) + "00140000" +
                       std::string(32, '0') + "01000000" + "77000000";
    EXPECT_EQ(hex_of(buf, bytes), want);
    // The cursor to go on from is the last record returned, and the next call starts behind it.
    EXPECT_EQ(next, (uint32_t)recs[1]);
}

TEST_F(DbInventory, DirectoryModeInHashOrder)
{
    int32_t vob = make_vob(1);
    int32_t dir = inode(vob, 1, TBS_FTYPE_DIR, 2), file = inode(vob, 2), other = inode(vob, 3, TBS_FTYPE_DIR, 2);
    std::vector<std::string> all;
    bool negative = false, positive = false;
    for (int i = 0; i < 60; ++i) {
        // Makes names of varied length and hash: i = 3 gives 3 * 7919 = 23757 and three x's, so
        // "file23757xxx".
        std::string n = "file" + std::to_string(i * 7919) + std::string(i % 5, 'x');
        (int32_t)db_hash_name(n.c_str()) < 0 ? negative = true : positive = true;
        all.push_back(n);
        link(dir, n, file);
    }
    ASSERT_TRUE(negative && positive) << "hashes on both sides of 0";
    // Two names of one hash, and a name in another directory.
    all.push_back("ab");
    all.push_back("bB");
    link(dir, "ab", file);
    link(dir, "bB", file);
    link(other, "elsewhere", file);
    tbs_uuid_t u = uuid_n(1);
    tbs_oid_t d = oid_n(1);
    std::multiset<std::string> want(all.begin(), all.end());
    // Any batch size that holds the two names of one hash gives every name
    // once, in hash order.
    for (uint32_t size : {4096u, 200u, 140u}) {
        int calls = 0;
        // At 140 bytes the two names of one hash still fit, at 2 * 64 = 128. The longest names,
        // such as "file467221xxxx", take 76 bytes each, so two of those do not, and the 62 names
        // need many calls.
        auto got = walk(&u, &d, 0, size, &calls);
        EXPECT_EQ(names(got), want) << size;
        // The order is that of the signed hash, so negative hashes come first although the first
        // cursor is 0. A cursor of 0 thus stands for the start of the directory, not for hash 0.
        for (size_t i = 1; i < got.size(); ++i)
            EXPECT_LE((int32_t)got[i - 1].cursor, (int32_t)got[i].cursor) << size;
        for (auto &e : got) {
            EXPECT_EQ(e.cursor, db_hash_name(e.name.c_str()));
            EXPECT_TRUE(tbs_uuid_eq(&e.replica, &u));
            EXPECT_TRUE(tbs_oid_eq(&e.dir_oid, &d));
        }
        if (size == 140u) {
            EXPECT_GT(calls, 20) << "about one record per call";
        }
    }
    // Names of one hash travel in one batch: room for one of them alone fails.
    uint32_t next = 0, bytes = 0;
    int end = 0;
    char buf[160];
    CaptureStderr();
    EXPECT_EQ(db_inventory(0, &u, &d, 0, 60, buf, &next, &bytes, &end), TBS_ST_ENAMETOOLONG) << "not even one record fits";
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("db_inventory at offset 0x"));
    int32_t pair_dir = inode(vob, 4, TBS_FTYPE_DIR, 2);
    link(pair_dir, "ab", file);
    link(pair_dir, "bB", file);
    tbs_oid_t pd = oid_n(4);
    CaptureStderr();
    // 65 bytes hold one of the two 64-byte records but not both. Returning just one would lose the
    // other, because the cursor is the hash and the next call goes on behind it. So the call fails
    // until the whole group fits, as it does with 129 bytes.
    EXPECT_EQ(db_inventory(0, &u, &pd, 0, 65, buf, &next, &bytes, &end), TBS_ST_ENAMETOOLONG);
    GetCapturedStderr();
    ASSERT_EQ(db_inventory(0, &u, &pd, 0, 129, buf, &next, &bytes, &end), 0);
    EXPECT_EQ(names(parse_inventory(buf, bytes)), (std::multiset<std::string>{"ab", "bB"}));
    EXPECT_EQ(end, 1);
    // No inode of that oid, no record of that replica: nothing, and the end.
    tbs_oid_t none = oid_n(99);
    tbs_uuid_t nobody = uuid_n(99);
    for (auto [rep, oid] : {std::pair{&u, &none}, std::pair{&nobody, &d}}) {
        end = 0;
        // The preset 7 proves that the call writes the cursor: with nothing to list it hands back
        // the 5 it was given.
        next = 7;
        ASSERT_EQ(db_inventory(5, rep, oid, 0, sizeof buf, buf, &next, &bytes, &end), 0);
        EXPECT_EQ(end, 1);
        EXPECT_EQ(bytes, 0u);
        EXPECT_EQ(next, 5u);
    }
}

TEST_F(DbInventory, SelectionBits)
{
    int32_t vob = make_vob(1);
    // Meta types 9 and 26 both count as derived, while the default 5 does not.
    int32_t dir = inode(vob, 1, TBS_FTYPE_DIR, 2), plain = inode(vob, 2), derived = inode(vob, 3, TBS_FTYPE_REG, 9),
            winked = inode(vob, 4, TBS_FTYPE_REG, 26);
    link(dir, "plain", plain);
    link(dir, "derived", derived);
    link(dir, "winked", winked);
    link(dir, "hidden", 0, DB_NAME_WHITEOUT | DB_NAME_WHITEOUT2);
    link(dir, "gone", 0, DB_NAME_WHITEOUT);
    // With 0 nothing is filtered out. The three bits split the names into separate groups, and
    // bits given together select the union: hidden has the second whiteout flag, derived and
    // winked go by their inode's meta type, and plain and gone are the rest.
    const std::pair<int, std::multiset<std::string>> cases[] = {
        {0, {"plain", "derived", "winked", "hidden", "gone"}},
        {DB_INV_WHITEOUT2, {"hidden"}},
        {DB_INV_DERIVED, {"derived", "winked"}},
        {DB_INV_OTHERS, {"plain", "gone"}},
        {DB_INV_WHITEOUT2 | DB_INV_DERIVED, {"hidden", "derived", "winked"}},
    };
    tbs_uuid_t u = uuid_n(1);
    tbs_oid_t d = oid_n(1);
    for (auto &[flags, want] : cases) {
        // The database holds one directory, so the scan of everything and the listing of that
        // directory must agree for the same bits.
        EXPECT_EQ(names(walk(nullptr, nullptr, flags, 4096)), want) << flags;
        EXPECT_EQ(names(walk(&u, &d, flags, 4096)), want) << flags;
    }
}

TEST_F(DbInventory, InodeInventoryPagesByRepository)
{
    int32_t a = make_vob(1), b = make_vob(2);
    std::vector<int32_t> in_a, in_b;
    for (uint32_t i = 1; i <= 3; ++i)
        in_a.push_back(inode(a, i));
    for (uint32_t i = 4; i <= 5; ++i)
        in_b.push_back(inode(b, i));
    // Repository a from its start, two at a time; the walk stops at b.
    std::vector<int32_t> got;
    tbs_oid_t resume = TBS_OID_NULL;
    // The first call returns inodes 1 and 2, and the oid of 2 becomes the place to resume. The
    // second returns inode 3 alone, and fewer than two means the end. Leaving the loop there also
    // keeps dbids[n - 1] from being read when n is 0.
    for (;;) {
        int32_t dbids[2];
        int n = -1;
        ASSERT_EQ(db_inode_inventory(a, &resume, dbids, 2, &n, 1), 0);
        got.insert(got.end(), dbids, dbids + n);
        if (n < 2)
            break;
        ASSERT_EQ(db_inode_read(dbids[n - 1], nullptr, &resume, nullptr, nullptr, nullptr), 0);
    }
    EXPECT_EQ(got, in_a);
    // Without the same-repository flag the walk runs into the next repository.
    int32_t dbids[8];
    int n = 0;
    tbs_oid_t last_of_a = oid_n(3);
    // Starting behind the last oid of a leaves nothing in a, so what comes back belongs to b.
    ASSERT_EQ(db_inode_inventory(a, &last_of_a, dbids, 8, &n, 0), 0);
    EXPECT_EQ(std::vector<int32_t>(dbids, dbids + n), in_b);
    // Inode 3 still lies behind this oid, but an array of size 0 takes nothing: the call succeeds
    // and sets n, which held 2, to 0.
    ASSERT_EQ(db_inode_inventory(a, &resume, dbids, 0, &n, 1), 0);
    EXPECT_EQ(n, 0);
}

TEST_F(DbInventory, StrandedInodes)
{
    int32_t vob = make_vob(1);
    int32_t i1 = inode(vob, 1), i2 = inode(vob, 2), i3 = inode(vob, 3);
    ASSERT_EQ(read_rec<db_vob_t>(db_dba_of(vob)).ref_cnt, 3);
    // The time is a day later than view_time, so the checks below prove that the event time comes
    // from the arguments and not from the clock.
    ASSERT_EQ(db_mark_inode_stranded(i2, 1700086400, 77), 0);
    EXPECT_EQ(read_rec<db_vob_t>(db_dba_of(vob)).ref_cnt, 2);
    db_inode_t rec = read_rec<db_inode_t>(db_dba_of(i2));
    EXPECT_EQ(rec.vob_dba, 0);
    EXPECT_EQ(rec.fstat.evtime_sec, 1700086400);
    EXPECT_EQ(rec.fstat.evtime_usec, 77);
    int32_t vob_dbid = 0;
    ASSERT_EQ(db_inode_read(i2, nullptr, nullptr, nullptr, nullptr, &vob_dbid), 0);
    // A stranded inode has repository address 0. As a dbid that is the top bit alone, so the
    // caller sees a negative number and not 0.
    EXPECT_EQ((uint32_t)vob_dbid, 0x80000000u);
    // The scrubber's list: repository 0, same repository.
    int32_t dbids[4];
    int n = 0;
    // The list takes repository 0 as it is, while db_inode_lookup cannot find such an inode; this
    // is the way to get at stranded ones.
    ASSERT_EQ(db_inode_inventory(0, &TBS_OID_NULL, dbids, 4, &n, 1), 0);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(dbids[0], i2);
    int32_t found = 0;
    tbs_oid_t o2 = oid_n(2);
    EXPECT_EQ(db_inode_lookup(vob, &o2, &found), TBS_ST_NOT_FOUND);
    // Deleting a stranded inode leaves the repository's count alone.
    ASSERT_EQ(db_inode_delete(i2, 0), 0);
    EXPECT_EQ(read_rec<db_vob_t>(db_dba_of(vob)).ref_cnt, 2);
    CaptureStderr();
    EXPECT_EQ(db_mark_inode_stranded(i2, 1, 1), TBS_ST_ESTALE);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("db_mark_inode_stranded marking failed."));
    (void)i1;
    (void)i3;
}

TEST_F(DbInventory, ConfigRecordCheckKeepsRecordsInUse)
{
    int32_t vob = make_vob(1);
    tbs_uuid_t rep = uuid_n(1);
    // (view references, repository reference) of each record.
    const std::tuple<tbs_oid_t, int, bool, bool> cases[] = {
        {oid_n(1), 0, true, true},   // only a repository refers to it: kept
        {oid_n(2), 1, false, true},  // only the view refers to it: kept
        {oid_n(3), 0, false, false}, // nothing refers to it: freed
        {oid_n(4), 2, true, true},
    };
    for (auto &[oid, view_refs, vob_ref, kept] : cases) {
        char byte = 'c';
        tbs_cr_compressed_t cr{1, 1, &byte};
        ASSERT_EQ(db_cr_create(&oid, &rep, 1, nullptr, 0, &cr, 0, 1), 0);
        for (int i = 0; i < view_refs; ++i) {
            bool known = false;
            // Raises the count without any inode behind it. Record 2 survives the check on this
            // count alone, so the check goes by the stored number and does not look for an inode.
            ASSERT_EQ(db_cr_add_ref(&oid, &known), 0);
        }
        if (vob_ref) {
            ASSERT_EQ(db_cr_add_vob_ref(&oid, 1, &rep), 0);
        }
    }
    ASSERT_EQ(db_fsck_crs(), 0);
    for (auto &[oid, view_refs, vob_ref, kept] : cases)
        EXPECT_EQ(dt_keyfind(DO_OID, &oid, &view_db_task, VDB) == S_OKAY, kept) << view_refs << vob_ref;
    // The config record is freed together with its derived object: each object had one of its own,
    // and one of the four went.
    EXPECT_EQ(records_of(DB_CR).size(), 3u);
    (void)vob;
}

TEST_F(DbInventory, RepointingARepository)
{
    int32_t vob = make_vob(1);
    make_vob(2);
    tbs_uuid_t old_u = uuid_n(1), new_u = uuid_n(7), other = uuid_n(2), missing = uuid_n(9);
    tbs_oid_t o1 = oid_n(1), o2 = oid_n(2);
    char byte = 'c';
    tbs_cr_compressed_t cr{1, 1, &byte};
    ASSERT_EQ(db_cr_create(&o1, &old_u, 1, nullptr, 0, &cr, 0, 1), 0);
    ASSERT_EQ(db_cr_create(&o2, &other, 1, nullptr, 0, &cr, 0, 1), 0);
    // Object 1 gets a reference from both repositories, so the change below has to alter one of
    // them and leave the other as it is.
    ASSERT_EQ(db_cr_add_vob_ref(&o1, 1, &old_u), 0);
    ASSERT_EQ(db_cr_add_vob_ref(&o1, 1, &other), 0);
    // The calls under test are made with no transaction open, and the check of
    // tessel_db_trans_state below shows that they leave none open when they fail.
    ASSERT_EQ(db_trans_end(1), 0);

    // An unknown replica: 1002, nothing printed, nothing changed.
    auto snapshot = [] {
        std::string all;
        for (int type : {DB_VOB, DB_DO, DB_UNELEVATED_REF})
            for (int32_t dba : records_of(type)) {
                // The buffer is zeroed for each record and compared in full, so bytes behind a
                // shorter record are the same in both snapshots. Records of the three types have
                // to fit in 256 bytes.
                char rec[256] = {};
                EXPECT_EQ(dt_crset(&dba, &view_db_task, VDB), S_OKAY);
                EXPECT_EQ(dt_recread(rec, &view_db_task, VDB), S_OKAY);
                all += hex_of(rec, sizeof rec);
            }
        return all;
    };
    std::string before = snapshot();
    CaptureStderr();
    EXPECT_EQ(db_change_vob_oid(&missing, &new_u), TBS_ST_NOT_FOUND);
    EXPECT_EQ(db_reparent_replica_uuid(&missing, &new_u), TBS_ST_NOT_FOUND);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(tessel_db_trans_state, DB_TRANS_NULL);

    // This call changes the uuid in three places: the repository record, its derived objects and
    // the references from repositories. The transaction opened next is for reading the result and
    // must be ended before the next change.
    ASSERT_EQ(db_change_vob_oid(&old_u, &new_u), 0);
    ASSERT_EQ(db_trans_start(0), 0);
    int32_t dbid = 0;
    EXPECT_EQ(db_vob_lookup(&old_u, &dbid), TBS_ST_NOT_FOUND);
    ASSERT_EQ(db_vob_lookup(&new_u, &dbid), 0);
    EXPECT_EQ(dbid, vob);
    for (int32_t dba : records_of(DB_DO)) {
        auto d = read_rec<db_do_t>(dba);
        EXPECT_FALSE(tbs_uuid_eq(&d.replica_uuid, &old_u));
    }
    std::set<uint32_t> refs;
    for (int32_t dba : records_of(DB_UNELEVATED_REF))
        refs.insert(read_rec<db_unelevated_ref_t>(dba).replica_uuid.time_low);
    EXPECT_EQ(refs, (std::set<uint32_t>{new_u.time_low, other.time_low}));
    ASSERT_EQ(db_trans_end(0), 0);

    // The repository record alone.
    ASSERT_EQ(db_reparent_replica_uuid(&new_u, &old_u), 0);
    ASSERT_EQ(db_trans_start(0), 0);
    ASSERT_EQ(db_vob_lookup(&old_u, &dbid), 0);
    // Object 1 still carries new_u from the change before, although its repository is back at
    // old_u; object 2 never had it. That makes one.
    int with_new = 0;
    for (int32_t dba : records_of(DB_DO)) {
        db_do_t rec = read_rec<db_do_t>(dba);
        with_new += tbs_uuid_eq(&rec.replica_uuid, &new_u);
    }
    EXPECT_EQ(with_new, 1) << "derived objects keep the uuid they had";
    ASSERT_EQ(db_trans_end(0), 0);
    // A uuid that another repository has already: refused, nothing changed.
    before = snapshot();
    CaptureStderr();
    EXPECT_EQ(db_reparent_replica_uuid(&old_u, &other), TBS_ST_LENSD_ERROR);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("db_change_vob_oid failed: "));
    EXPECT_EQ(snapshot(), before);
}

TEST_F(DbInventory, DerivedObjectLists)
{
    int32_t vob = make_vob(1);
    make_vob(2);
    tbs_uuid_t rep = uuid_n(1), other = uuid_n(2);
    std::vector<tbs_oid_t> dos;
    for (uint32_t i = 1; i <= 5; ++i) {
        tbs_oid_t oid = oid_n(i);
        // Inode 3 gets another meta type but becomes a derived object like the others, so the
        // listing has to leave it out by type and not by absence.
        inode(vob, i, TBS_FTYPE_REG, i == 3 ? 6 : 9);
        dos.push_back(oid);
    }
    char byte = 'c';
    tbs_cr_compressed_t cr{1, 1, &byte};
    std::vector<tbs_uuid_t> reps(dos.size(), rep);
    // One call makes five derived objects that share a config record. The oids and replica uuids
    // are parallel arrays, so reps needs as many entries as dos.
    ASSERT_EQ(db_cr_create(dos.data(), reps.data(), (int)dos.size(), nullptr, 0, &cr, 0, 0), 0);
    tbs_oid_t foreign = oid_n(40);
    ASSERT_EQ(db_cr_create(&foreign, &other, 1, nullptr, 0, &cr, 0, 1), 0);

    // Meta type 9, two at a time: 1, 2 / 4, 5 / end.
    std::vector<uint32_t> got;
    uint32_t cursor = 0;
    for (int end = 0; !end;) {
        tbs_oid_t oids[2];
        int32_t dbids[2];
        uint32_t links[2];
        int n = 0;
        // The cursor goes in by value and comes back through the pointer, so one variable serves
        // for both.
        ASSERT_EQ(db_get_dos(cursor, 9, &rep, 2, oids, dbids, links, &n, &cursor, &end), 0);
        for (int i = 0; i < n; ++i) {
            // oid_n(n) has 0x2000 + n in time_low, so the subtraction gives n back.
            got.push_back(oids[i].time_low - 0x2000);
            EXPECT_EQ(links[i], 1u);
            int32_t dbid = 0;
            ASSERT_EQ(db_inode_lookup(vob, &oids[i], &dbid), 0);
            EXPECT_EQ(dbids[i], dbid);
        }
    }
    EXPECT_EQ(got, (std::vector<uint32_t>{1, 2, 4, 5}));

    // Preset to -1, so a slot the call did not write would show. The question is not tied to a
    // repository: the foreign object counts as found, and oid 30, which was never made, gives 0.
    int found[3] = {-1, -1, -1};
    tbs_oid_t ask[3] = {oid_n(2), oid_n(30), foreign};
    ASSERT_EQ(db_dos_found(ask, 3, found), 0);
    EXPECT_EQ(std::vector<int>(found, found + 3), (std::vector<int>{1, 0, 1}));

    // A derived object of the replica without an inode ends the walk.
    tbs_oid_t orphan = oid_n(50);
    ASSERT_EQ(db_cr_create(&orphan, &rep, 1, nullptr, 0, &cr, 0, 1), 0);
    tbs_oid_t oids[8];
    int32_t dbids[8];
    uint32_t links[8];
    int n = -1, end = 0;
    CaptureStderr();
    EXPECT_EQ(db_get_dos(0, 9, &rep, 8, oids, dbids, links, &n, &cursor, &end), TBS_ST_NOT_FOUND);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("db_get_dos at offset 0x"));
    // Nothing is handed out on failure, although four objects still match the type. The end flag
    // is set as well, so a loop that tests just that flag stops.
    EXPECT_EQ(n, 0);
    EXPECT_EQ(end, 1);
}

} // namespace
