// Loaded objects: the stored record byte for byte, a whole round trip,
// shared directory records and their counts, names across the inline
// limits and names sharing a hash, rewrites with and without link records,
// refused values, freeze-key look-ups, and removal in an automatic view.
#include <string.h>

#include <string>
#include <tuple>
#include <vector>

#include "lib/view/server/db/view_kind.h"
#include "tests/view/server/db/view_db_fixture.h"

using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using viewdbtest::hex_of;
using viewdbtest::oid_n;
using viewdbtest::read_rec;
using viewdbtest::records_of;
using viewdbtest::same_hash_as;
using viewdbtest::same_id;
using viewdbtest::uuid_n;
using viewdbtest::wso_info;

namespace {

// Stores, rewrites and removes loaded objects and checks them at two levels: through the library's
// readers and in the raw records. A test usually goes through set, which writes and then looks the
// name up again, and uses the returned dba with get or read_rec. Storing an object may touch four
// kinds of record: the object, its shared directory record, a link record and overflow chains for
// long names. Counting the records of a kind therefore shows whether a step left one behind or
// made one too many.
class DbWso : public viewdbtest::LoadedViewDbTest {
protected:
    int32_t set(const std::string &dir, const std::string &item, const db_frz_wso_info_t &info)
    {
        EXPECT_EQ(db_frz_ws_set_info(dir.c_str(), item.c_str(), &info), 0) << dir << ":" << item;
        int32_t dba = 0;
        EXPECT_EQ(db_frz_ws_lookup(dir.c_str(), item.c_str(), &dba), 0);
        return dba;
    }

    db_frz_wso_info_t get(int32_t dba)
    {
        // Left uninitialised on purpose of the comparisons: whatever the reader does not write
        // shows up as a difference when a test compares the whole struct.
        db_frz_wso_info_t info;
        EXPECT_EQ(db_frz_ws_get_info(dba, &info), 0);
        return info;
    }

    db_wso_dir_t dir_rec(const std::string &pname)
    {
        int32_t dba = 0;
        EXPECT_EQ(db_frz_ws_dir_lookup(pname.c_str(), &dba), 0) << pname;
        return read_rec<db_wso_dir_t>(dba);
    }
};

TEST_F(DbWso, StoredRecordByteForByte)
{
    db_frz_wso_info_t info = wso_info(1);
    info.flags = 0x85;
    info.size = 0x123456789ABull;
    info.slink_elem_oid = oid_n(70);
    int32_t dba = set("src/lib", "main.c", info);
    db_wso_t w = read_rec<db_wso_t>(dba);
    int32_t dir_dba = 0, slink = records_of(DB_WSO_SLINK)[0];
    ASSERT_EQ(db_frz_ws_dir_lookup("src/lib", &dir_dba), 0);
    uint32_t hash = db_hash_name("main.c");
    // Integers are stored low byte first. The size 0x123456789AB is split: its low 32 bits,
    // 456789AB, give "ab896745", and its upper part, 0x123, shares a word with the flags as 0x123
    // << 8 | 0x85 = 0x00012385, giving "85230100". That leaves 8 bits for flags and 24 + 32 = 56
    // for the size, the limits tested below. The name field is 114 bytes: 6 used and 108 zero.
    std::string want = hex_of(&info.replica_uuid, 16) + hex_of(&info.dir_elem_oid, 16) +
                       hex_of(&info.elem_oid, 16) + hex_of(&info.ver_oid, 16) + hex_of(&info.load_scope_oid, 16) +
                       "ab896745" + "01000000" + "e8030000" + "07000000" + "85230100" + "f9ffffff" +
                       hex_of(&hash, 4) + "03000000" + "04000000" + hex_of(&slink, 4) + hex_of(&dir_dba, 4) +
                       "00000000" + "0600" + hex_of("main.c", 6) + std::string(108 * 2, '0');
    EXPECT_EQ(hex_of(&w, sizeof w), want);
    db_wso_dir_t d = read_rec<db_wso_dir_t>(dir_dba);
    uint32_t dhash = db_hash_name("src/lib");
    // The first 16 bytes end two bytes into the pathname, so only "sr" is compared: four hex
    // digits after the length 7.
    EXPECT_EQ(hex_of(&d, 16), hex_of(&dhash, 4) + "01000000" + "00000000" + "0700" + hex_of("src/l", 5).substr(0, 4));
    db_wso_slink_t l = read_rec<db_wso_slink_t>(slink);
    EXPECT_EQ(l.wso_dba, dba) << "the link record names its object";
}

TEST_F(DbWso, WholeRoundTrip)
{
    db_frz_wso_info_t info = wso_info(1);
    // Flags and size take the largest values that fit, so a bit lost in packing them into their
    // shared word would show.
    info.flags = 255;
    info.size = (uint64_t{1} << 56) - 1;
    info.last_visited = 0xFFFFFFFF;
    info.slink_replica_uuid = uuid_n(9);
    info.slink_elem_oid = oid_n(90);
    info.slink_ver_oid = oid_n(91);
    strcpy(info.dir_pname, "ignored"); // the arguments name the object
    int32_t dba = set("d", "leaf", info);
    db_frz_wso_info_t got = get(dba);
    EXPECT_STREQ(got.dir_pname, "d");
    EXPECT_STREQ(got.item_name, "leaf");
    EXPECT_EQ(got.size, info.size);
    EXPECT_EQ(got.flags, 255u);
    EXPECT_EQ(got.last_visited, 0u) << "-1 is stored as 0";
    // The last visit is the one value that does not come back as given, so it is patched before
    // the whole structs are compared. memcmp also covers the bytes behind each string's end, which
    // the reader must have cleared.
    got.last_visited = info.last_visited;
    memset(info.dir_pname, 0, sizeof info.dir_pname);
    strcpy(info.dir_pname, "d");
    strcpy(info.item_name, "leaf");
    EXPECT_EQ(memcmp(&got, &info, sizeof info), 0);

    db_frz_wso_info_t part;
    // A non-zero fill makes sure that the cleared fields were really written, not zero by chance.
    memset(&part, 0x5A, sizeof part);
    ASSERT_EQ(db_frz_get_info(dba, &part), 0);
    db_frz_wso_info_t want{};
    want.flags = info.flags;
    want.dir_elem_oid = info.dir_elem_oid;
    strcpy(want.item_name, "leaf");
    want.elem_oid = info.elem_oid;
    want.ver_oid = info.ver_oid;
    want.rule = info.rule;
    EXPECT_EQ(memcmp(&part, &want, sizeof want), 0) << "only the freeze fields, the rest cleared";
}

TEST_F(DbWso, DirectoryRecordsAreSharedAndCounted)
{
    // Two objects under the 230-byte pathname share a record, so three objects make two directory
    // records. One byte more forces an overflow chain.
    std::string at230(230, 'p'), at231(231, 'q');
    int32_t a = set(at230, "one", wso_info(1));
    set(at230, "two", wso_info(2));
    int32_t c = set(at231, "three", wso_info(3));
    EXPECT_EQ(records_of(DB_WSO_DIR).size(), 2u);
    EXPECT_EQ(dir_rec(at230).ref_cnt, 2);
    EXPECT_EQ(dir_rec(at230).pname_ovfl, 0) << "230 bytes fit inline";
    ASSERT_NE(dir_rec(at231).pname_ovfl, 0);
    EXPECT_STREQ(get(c).dir_pname, at231.c_str());
    int32_t none = 0;
    // Same length and same first 230 bytes as the stored pathname; only the last byte, held in the
    // overflow, differs.
    EXPECT_EQ(db_frz_ws_dir_lookup((at231.substr(0, 230) + "x").c_str(), &none), TBS_ST_NOT_FOUND) << "the overflow is compared";

    // A null info removes the object. Each removal takes one from the directory's count, here 2 to
    // 1, and the last one deletes the record together with its chain.
    ASSERT_EQ(db_frz_ws_set_info(at230.c_str(), "one", nullptr), 0);
    EXPECT_EQ(dir_rec(at230).ref_cnt, 1);
    EXPECT_EQ(db_frz_ws_lookup(at230.c_str(), "one", &none), TBS_ST_NOT_FOUND);
    ASSERT_EQ(db_frz_ws_set_info(at230.c_str(), "two", nullptr), 0);
    ASSERT_EQ(db_frz_ws_set_info(at231.c_str(), "three", nullptr), 0);
    EXPECT_TRUE(records_of(DB_WSO_DIR).empty());
    EXPECT_TRUE(records_of(DB_BYTES).empty()) << "the pathname's overflow went with its record";
    EXPECT_TRUE(records_of(DB_WSO).empty());
    // Removing an object that is not there is an ordinary answer: a status and no message.
    CaptureStderr();
    EXPECT_EQ(db_frz_ws_set_info(at230.c_str(), "one", nullptr), TBS_ST_NOT_FOUND);
    EXPECT_EQ(GetCapturedStderr(), "");
    (void)a;
}

TEST_F(DbWso, NamesAcrossTheInlineLimitsAndSharingAHash)
{
    // (directory pathname, item name, overflow chains)
    const std::tuple<std::string, std::string, size_t> cases[] = {
        {"x", std::string(114, 'i'), 0},
        {"x", std::string(115, 'j'), 1},
        {"ab", "", 0},
        {same_hash_as("ab"), "", 0},
        {"y", "ab", 0},
        {"y", same_hash_as("ab"), 0},
        {std::string(300, 'z') + "ab", std::string(120, 'k') + "ab", 2},
        {same_hash_as(std::string(300, 'z') + "ab"), same_hash_as(std::string(120, 'k') + "ab"), 2},
    };
    // All cases are stored before any is looked up, so both names of a hash-sharing pair are
    // present and a look-up that compared only hashes could return the wrong dba.
    std::vector<int32_t> dbas;
    for (auto &[dir, item, chains] : cases) {
        size_t before = records_of(DB_BYTES).size();
        // The size is read before the push, so the objects are numbered 1 to 8.
        dbas.push_back(set(dir, item, wso_info((uint32_t)dbas.size() + 1)));
        EXPECT_EQ(records_of(DB_BYTES).size() - before, chains) << dir.size() << ":" << item;
    }
    for (size_t i = 0; i < dbas.size(); ++i) {
        auto &[dir, item, chains] = cases[i];
        int32_t dba = 0;
        ASSERT_EQ(db_frz_ws_lookup(dir.c_str(), item.c_str(), &dba), 0);
        EXPECT_EQ(dba, dbas[i]) << i;
        db_frz_wso_info_t got = get(dba);
        EXPECT_EQ(std::string(got.dir_pname), dir);
        EXPECT_EQ(std::string(got.item_name), item);
    }
    // Eight objects but six directories: "x" and "y" hold two each, and the other four hold one.
    EXPECT_EQ(records_of(DB_WSO_DIR).size(), 6u);

    // Stored names that do not fit the record read back as 1084.
    int32_t long_item = set("y", std::string(255, 'l'), wso_info(20));
    int32_t long_dir = set(std::string(1023, 'm'), "i", wso_info(21));
    db_frz_wso_info_t got;
    CaptureStderr();
    EXPECT_EQ(db_frz_ws_get_info(long_item, &got), TBS_ST_ENAMETOOLONG);
    EXPECT_EQ(db_frz_ws_get_info(long_dir, &got), TBS_ST_ENAMETOOLONG);
    EXPECT_EQ(db_frz_get_info(long_item, &got), TBS_ST_ENAMETOOLONG);
    std::string err = GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("db_frz_ws_get_info of dba: 0x"));
    // The test never calls this function itself, so the message shows that a reader above fetches
    // the pathname through it.
    EXPECT_THAT(err, HasSubstr("db_frz_ws_dir_get_info of dba: 0x"));
    // A name one byte shorter is stored twice; the second write must find the first record and
    // rewrite it.
    ASSERT_EQ(set("y", std::string(254, 'l'), wso_info(22)), set("y", std::string(254, 'l'), wso_info(22)));
}

TEST_F(DbWso, RewritesKeepTheNameAndMoveTheLink)
{
    db_frz_wso_info_t info = wso_info(1);
    info.last_visited = 5;
    int32_t dba = set("d", "f", info);
    EXPECT_TRUE(records_of(DB_WSO_SLINK).empty());

    // A link target added: one link record, both pointing at each other.
    db_frz_wso_info_t again = wso_info(2);
    again.last_visited = 99;
    again.slink_ver_oid = oid_n(77);
    // The name inside the struct is ignored in a rewrite too: the object stays "f", in the same
    // record.
    strcpy(again.item_name, "other");
    ASSERT_EQ(set("d", "f", again), dba);
    auto links = records_of(DB_WSO_SLINK);
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(read_rec<db_wso_t>(dba).slink_dba, links[0]);
    EXPECT_EQ(read_rec<db_wso_slink_t>(links[0]).wso_dba, dba);
    db_frz_wso_info_t got = get(dba);
    EXPECT_EQ(got.last_visited, 5u) << "a rewrite keeps the last visit";
    EXPECT_STREQ(got.item_name, "f");
    EXPECT_TRUE(tbs_oid_eq(&got.elem_oid, &again.elem_oid));
    EXPECT_TRUE(tbs_oid_eq(&got.slink_ver_oid, &again.slink_ver_oid));

    // Another link target: the same record rewritten.
    again.slink_ver_oid = oid_n(78);
    set("d", "f", again);
    // Equal lists of dbas mean that the link record was rewritten in place, with none freed or
    // added.
    ASSERT_EQ(records_of(DB_WSO_SLINK), links);
    EXPECT_TRUE(same_id(get(dba).slink_ver_oid, again.slink_ver_oid));
    // No link target any more: the record goes.
    set("d", "f", wso_info(3));
    // Link record and slink_dba must go together, or the object would point at a freed record.
    EXPECT_TRUE(records_of(DB_WSO_SLINK).empty());
    EXPECT_EQ(read_rec<db_wso_t>(dba).slink_dba, 0);
    EXPECT_EQ(dir_rec("d").ref_cnt, 1) << "rewrites count no new directory reference";

    // Removing an object with a link removes its link record.
    set("d", "f", again);
    ASSERT_EQ(db_frz_ws_set_info("d", "f", nullptr), 0);
    EXPECT_TRUE(records_of(DB_WSO_SLINK).empty());
}

TEST_F(DbWso, RefusedValuesWriteNothing)
{
    db_frz_wso_info_t info = wso_info(1);
    // One past the largest value that fits in 8 bits. The flags are put back to 0 before the size
    // is tried, so each refusal has a single cause.
    info.flags = 256;
    CaptureStderr();
    EXPECT_EQ(db_frz_ws_set_info("d", "f", &info), TBS_ST_ERROR);
    info.flags = 0;
    info.size = uint64_t{1} << 56;
    EXPECT_EQ(db_frz_ws_set_info("d", "f", &info), TBS_ST_EFBIG);
    std::string err = GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("db_frz_ws_set_info of \"d:f\""));
    EXPECT_TRUE(records_of(DB_WSO).empty());
    // The directory record counts too: a refusal after creating it would leave a record that no
    // object refers to.
    EXPECT_TRUE(records_of(DB_WSO_DIR).empty());
    int32_t dba = set("d", "f", wso_info(1));
    info = wso_info(2);
    info.flags = 300;
    CaptureStderr();
    EXPECT_EQ(db_frz_ws_set_info("d", "f", &info), TBS_ST_ERROR);
    // Ends the capture and drops the text; gtest allows only one stderr capture at a time.
    GetCapturedStderr();
    EXPECT_TRUE(same_id(get(dba).elem_oid, wso_info(1).elem_oid));
}

TEST_F(DbWso, FreezeKeyLookups)
{
    // The freeze key is replica, directory element and name. These two objects differ only in the
    // replica, so a look-up that ignored it could return the wrong one.
    db_frz_wso_info_t a = wso_info(1), b = wso_info(2);
    b.dir_elem_oid = a.dir_elem_oid; // another replica's object of the same directory element
    b.replica_uuid = uuid_n(8);
    int32_t da = set("r1/d", "same", a), db = set("r2/d", "same", b);
    int32_t found = 0;
    ASSERT_EQ(db_frz_lookup(&a.replica_uuid, &a.dir_elem_oid, "same", &found), 0);
    EXPECT_EQ(found, da);
    ASSERT_EQ(db_frz_lookup(&b.replica_uuid, &a.dir_elem_oid, "same", &found), 0);
    EXPECT_EQ(found, db);
    tbs_uuid_t other = uuid_n(9);
    CaptureStderr();
    EXPECT_EQ(db_frz_lookup(&other, &a.dir_elem_oid, "same", &found), TBS_ST_NOT_FOUND);
    EXPECT_EQ(db_frz_lookup(&a.replica_uuid, &a.dir_elem_oid, "samf", &found), TBS_ST_NOT_FOUND);
    EXPECT_EQ(GetCapturedStderr(), "");
}

TEST_F(DbWso, AutomaticViewsHideWhatALaterSessionVisited)
{
    view_is_automaticview = 1;
    tbs_timeval_t t{1700000000, 0};
    // Sets the number that last visits are compared with to 4. Visit 5 is later, so removing
    // "late" only hides it and says so in the status; visit 4 is not later, so "early" is really
    // deleted.
    ASSERT_EQ(db_frz_ws_set_gen(4, &t, 0), 0);
    db_frz_wso_info_t late = wso_info(1), early = wso_info(2);
    late.last_visited = 5;
    early.last_visited = 4;
    int32_t dl = set("d", "late", late);
    set("d", "early", early);
    EXPECT_EQ(db_frz_ws_set_info("d", "late", nullptr), TBS_ST_OK_WITH_EXCEPTION);
    db_frz_wso_info_t got = get(dl);
    EXPECT_TRUE(tbs_oid_eq(&got.load_scope_oid, &OVERRIDE_HIDDEN_LOAD_SCOPE_OID));
    ASSERT_EQ(db_frz_ws_set_info("d", "early", nullptr), 0);
    int32_t none = 0;
    EXPECT_EQ(db_frz_ws_lookup("d", "early", &none), TBS_ST_NOT_FOUND);
    // Session 0 deletes whatever the last visit.
    ASSERT_EQ(db_frz_wso_delete(dl, 0), 0);
    EXPECT_TRUE(records_of(DB_WSO).empty());
    // Not an automatic view: deleted.
    view_is_automaticview = 0;
    set("d", "late", late);
    ASSERT_EQ(db_frz_ws_set_info("d", "late", nullptr), 0);
}

} // namespace
