// Loaded-object records through a dump by lensexport_12 and a reload by
// db_load_db: every record comes back whole and in its place, so the
// listings built on them (unvisited objects, the pathnames of an element,
// the count, and which record a workspace pathname finds) answer as before.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/ks/mem/garray.h"
#include "lib/ks/mem/stg.h"
#include "lib/view/server/db/view_kind.h"
#include "tests/view/server/dump_fixture.h"

using namespace dumptest;
using viewdbtest::oid_n;
using viewdbtest::records_of;
using viewdbtest::uuid_n;
using viewdbtest::wso_info;

namespace {

// Checks that loaded-object records survive a dump and reload by asking the database the same
// questions on both sides. Each row's build function writes its records in a write transaction
// after load session 2 was begun, and read_answers turns what the database says about them into
// text. The dumper then runs on the closed database, the loaded copy takes its place, and the
// answers are read again and compared. A second suite feeds hand-written version 5 and 6 dumps to
// the same loader.
constexpr uint32_t DIR_ELEM = 100;

// One row: how the view keeps its loaded objects, and how they are made
// (in a write transaction, after a load session was begun).
struct WsoRow {
    const char *name;
    int automatic;
    int uses_slinks;
    tbs_status_t (*build)();
};

// Puts the objects built here under one directory element, whatever wso_info chose, and sets the
// session that last visited them. With session 2 running, a stamp of 1 makes an object unvisited,
// while 2 or 3 counts as visited.
db_frz_wso_info_t obj(uint32_t n, uint32_t visited)
{
    db_frz_wso_info_t w = wso_info(n);
    w.dir_elem_oid = oid_n(DIR_ELEM);
    w.last_visited = visited;
    return w;
}

tbs_status_t put(const char *dir, const char *item, const db_frz_wso_info_t &w)
{
    return db_frz_ws_set_info(dir, item, &w);
}

// ldobj0 moved onto the loaded ldobj1 as the view operations move it: the
// destination, visited after the generation, is kept hidden under its name.
tbs_status_t moved_over_a_loaded_name()
{
    tbs_status_t st = put("vobs/a", "ldobj0", obj(0, 2));
    if (st == 0)
        st = put("vobs/a", "ldobj1", obj(1, 2));
    // ldobj2, stamped 1, is the unvisited object that keeps this row's listing from being empty.
    if (st == 0)
        st = put("vobs/a", "ldobj2", obj(2, 1));
    if (st == 0)
        st = db_frz_ws_set_info("vobs/a", "ldobj1", nullptr);
    // Removing the visited ldobj1 has to answer TBS_ST_OK_WITH_EXCEPTION, which goes with a record
    // kept hidden. A plain 0 would mean the row's situation never arose, so it becomes
    // TBS_ST_ERROR and the test stops at its build assertion.
    if (st != TBS_ST_OK_WITH_EXCEPTION)
        return st == 0 ? TBS_ST_ERROR : st;
    tbs_oid_t *oids = nullptr;
    int count = 0;
    const tbs_oid_t dir = oid_n(DIR_ELEM);
    st = db_frz_ws_rename("vobs/a", "ldobj0", "vobs/a", "ldobj1", &dir, &oids, &count);
    db_frz_free_wsos_obj_oid(oids);
    return st;
}

// A symbolic link loaded as a copy of its target, beside the target.
tbs_status_t link_loaded_as_a_copy()
{
    // Stamp 1 leaves the link unvisited, while the target below has stamp 2 and counts as visited.
    db_frz_wso_info_t link = obj(5, 1);
    link.slink_replica_uuid = uuid_n(1);
    link.slink_elem_oid = oid_n(206);
    link.slink_ver_oid = oid_n(306);
    link.flags = 0x1;
    tbs_status_t st = put("d", "target", obj(6, 2));
    if (st == 0)
        st = put("d", "link", link);
    return st;
}

// One element loaded visible and in "Override-Hidden", both unvisited, and
// a visited one hidden by a scope's removal.
tbs_status_t hidden_and_visible()
{
    // Uses the same object number as "seen", so one element has records under two pathnames, and
    // the load scope set next marks this one as hidden.
    db_frz_wso_info_t hidden = obj(7, 1);
    hidden.load_scope_oid = OVERRIDE_HIDDEN_LOAD_SCOPE_OID;
    tbs_status_t st = put("d", "seen", obj(7, 1));
    if (st == 0)
        st = put("e", "unseen", hidden);
    if (st == 0)
        st = put("e", "kept", obj(8, 3));
    if (st == 0)
        st = db_frz_ws_set_info("e", "kept", nullptr);
    // The test accepts only 0 from a build function, so the expected TBS_ST_OK_WITH_EXCEPTION
    // becomes 0, a plain 0 becomes TBS_ST_ERROR, and other statuses pass through.
    return st == TBS_ST_OK_WITH_EXCEPTION ? 0 : st == 0 ? TBS_ST_ERROR : st;
}

void PrintTo(const WsoRow &row, std::ostream *os) { *os << row.name; }

const WsoRow ROWS[] = {
    {"MovedOverALoadedName", 1, 0, moved_over_a_loaded_name},
    {"LinkLoadedAsACopy", 0, 0, link_loaded_as_a_copy},
    {"HiddenAndVisible", 1, 0, hidden_and_visible},
};

std::string id(const tbs_oid_t &o) { return id_text(o); }

// Every field of a record.
std::string describe(const db_frz_wso_info_t &w)
{
    // One line of text per record lets EXPECT_EQ compare whole vectors and show which field
    // changed. A field left out here would drop out of that comparison.
    return std::string(w.dir_pname) + ":" + w.item_name + " rep " + id_text(w.replica_uuid) + " dir " +
           id(w.dir_elem_oid) + " elem " + id(w.elem_oid) + " ver " + id(w.ver_oid) + " scope " +
           id(w.load_scope_oid) + " link " + id_text(w.slink_replica_uuid) + " " + id(w.slink_elem_oid) + " " +
           id(w.slink_ver_oid) + " size " + std::to_string(w.size) + " ftype " + std::to_string(w.ftype) +
           " mtime " + std::to_string(w.mtime) + " attr " + std::to_string(w.attr) + " flags " +
           std::to_string(w.flags) + " rule " + std::to_string(w.rule) + " visited " +
           std::to_string(w.last_visited) + " gen " + std::to_string(w.last_modified_gn);
}

// What the database answers about its loaded objects.
struct Answers {
    std::vector<std::string> records;   // every record, in record order
    std::vector<std::string> by_name;   // the record each pathname finds
    std::vector<std::string> unvisited; // 77/133
    std::vector<std::string> scopes;    // 81, for every element
    uint32_t count = 0;                 // 80
};

tbs_status_t read_answers(Answers *a)
{
    std::vector<db_frz_wso_info_t> all;
    // Record order is kept, so the same records coming back in another order would fail the test.
    for (int32_t dba : records_of(DB_WSO)) {
        db_frz_wso_info_t w{};
        if (tbs_status_t st = db_frz_ws_get_info(dba, &w); st != 0)
            return st;
        a->records.push_back(describe(w));
        all.push_back(w);
    }
    for (const db_frz_wso_info_t &w : all) {
        int32_t dba = 0;
        db_frz_wso_info_t found{};
        // Where two records share a pathname, as with ldobj1 after the move, both lookups give the
        // one record the name finds, so by_name shows which of them wins.
        tbs_status_t st = db_frz_ws_lookup(w.dir_pname, w.item_name, &dba);
        if (st == 0)
            st = db_frz_ws_get_info(dba, &found);
        if (st != 0)
            return st;
        a->by_name.push_back(describe(found));
        char **paths = nullptr;
        uint32_t n = 0;
        st = db_frz_ws_get_obj_scopes(&w.replica_uuid, &w.elem_oid, 0, UINT32_MAX, &paths, &n);
        std::string line = id(w.elem_oid) + ":";
        // The caller owns both the strings and the array. They are released before the status
        // check, so that an early return does not skip them.
        for (uint32_t i = 0; i < n; ++i) {
            line += std::string(" ") + paths[i];
            stg_free(paths[i]);
        }
        if (paths != nullptr)
            garray_free(paths);
        if (st != 0)
            return st;
        a->scopes.push_back(line);
    }
    // The listing comes in batches: cursor starts at 0, is passed back to each call, and is 0
    // again after the last batch. Batches are joined into one list, so where one ends does not
    // affect the comparison.
    uint32_t cursor = 0;
    do {
        view_ws_unvisited_wso_t **list = nullptr;
        int n = 0;
        if (tbs_status_t st = db_frz_ws_get_unvisited_wsos(&cursor, nullptr, 0, 2, &list, &n); st != 0)
            return st;
        for (int i = 0; i < n; ++i)
            a->unvisited.push_back(std::string(list[i]->dir_pname) + ":" + list[i]->item_name + " " +
                                   id(list[i]->ver_oid));
        db_frz_ws_free_unvisited_wsos(list, n);
    } while (cursor != 0);
    return db_frz_ws_get_num_frozen(&a->count);
}

class WsoReload : public DumpTest, public testing::WithParamInterface<WsoRow> {
protected:
    void TearDown() override
    {
        // These globals outlive the test, so without the reset one row's view settings would carry
        // over into the next test in the process.
        view_is_automaticview = 0;
        view_ws_uses_slinks = 0;
        DumpTest::TearDown();
    }
    Answers answers()
    {
        Answers a;
        EXPECT_EQ(in_trans(0, [&] { return read_answers(&a); }), 0);
        return a;
    }
};

TEST_P(WsoReload, EveryRecordComesBackAndTheListsAgree)
{
    const WsoRow &row = GetParam();
    view_is_automaticview = row.automatic;
    view_ws_uses_slinks = row.uses_slinks;
    create_db();
    // Session 2 runs: objects last visited by 1 are unvisited.
    uint32_t session = 0;
    ASSERT_EQ(in_trans(1, [&] { return db_frz_ws_begin_load_session(0, 1, nullptr, &session); }), 0);
    ASSERT_EQ(session, 2u);
    ASSERT_EQ(in_trans(1, row.build), 0);
    const Answers before = answers();
    // Two empty listings would compare equal and show nothing, so each row must produce at least
    // one unvisited object.
    ASSERT_FALSE(before.unvisited.empty()) << "the row shows nothing";
    ASSERT_EQ(db_close_db(), 0);

    vlmtest::RunResult r = run_dumper();
    ASSERT_EQ(r.status, 0) << r.err;
    // Kept in memory because the second dumper run is read back from the same path.
    const std::string first = vlmtest::read_file(path("view_db.dump_file"));
    reload();
    ASSERT_EQ(db_open_db(0, 512), 0);
    const Answers after = answers();
    EXPECT_EQ(after.records, before.records);
    EXPECT_EQ(after.by_name, before.by_name);
    EXPECT_EQ(after.unvisited, before.unvisited);
    EXPECT_EQ(after.scopes, before.scopes);
    EXPECT_EQ(after.count, before.count);
    ASSERT_EQ(db_close_db(), 0);
    r = run_dumper();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(without_start_time(vlmtest::read_file(path("view_db.dump_file"))), without_start_time(first));
}

// Row names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, WsoReload, testing::ValuesIn(ROWS),
                         [](const testing::TestParamInfo<WsoRow> &p) { return std::string(p.param.name); });

// The dumps of schemas 10 (version 5, Wso lines) and 11 (version 6, ExtWso
// lines) go through the same loader: two lines of one pathname stay two
// records, each with its own fields.
class OlderWsoDump : public DumpTest, public testing::WithParamInterface<int> {};

TEST_P(OlderWsoDump, KeepsEveryRecordOfAPathname)
{
    const int version = GetParam();
    const std::string null_ids = " " + id_text(TBS_UUID_NULL) + " " + id(TBS_OID_NULL) + " " + id(TBS_OID_NULL);
    std::string d = "Ver " + std::to_string(version) + " 0 1\nFreezeState 1 3\n";
    // Both lines carry vobs/a and ldobj1 but differ in element, version, size and visit stamp.
    // Numbers go out in hex: for n = 2 the size 20 is written as 14 and the stamp as 3, and want
    // below lists them in decimal.
    for (uint32_t n : {1u, 2u}) {
        d += std::string(version == 5 ? "Wso " : "ExtWso ") + id_text(uuid_n(1)) + " " + id(oid_n(100)) +
             " 6:vobs/a " + id(oid_n(200 + n)) + " " + id(oid_n(300 + n)) + " 6:ldobj1";
        // Version 6 lines carry the load scope between the item name and the link ids, and the
        // generation number at the end; version 5 lines have neither.
        if (version == 6)
            d += " " + id(n == 1 ? AUTOMATIC_LOAD_SCOPE_OID : OVERRIDE_HIDDEN_LOAD_SCOPE_OID);
        d += null_ids + " " + hex(10 * n) + " 1 3e8 7 0 fffffff9 " + hex(n + 1);
        if (version == 6)
            d += " " + hex(n);
        d += "\n";
    }
    d += "Eof\n";
    create_db();
    ASSERT_EQ(db_close_db(), 0);
    vlmtest::write_file(path("view_db.dump_file"), d);
    // The database just created is moved aside, so the records read back can only come from the
    // hand-written dump.
    reload();
    ASSERT_EQ(db_open_db(0, 512), 0);
    std::vector<std::string> got;
    ASSERT_EQ(in_trans(0,
                       [&] {
                           for (int32_t dba : records_of(DB_WSO)) {
                               db_frz_wso_info_t w{};
                               if (tbs_status_t st = db_frz_ws_get_info(dba, &w); st != 0)
                                   return st;
                               got.push_back(std::string(w.dir_pname) + ":" + w.item_name + " " + id(w.elem_oid) +
                                             " scope " + id(w.load_scope_oid) + " size " + std::to_string(w.size) +
                                             " visited " + std::to_string(w.last_visited) + " gen " +
                                             std::to_string(w.last_modified_gn));
                           }
                           return tbs_status_t{0};
                       }),
              0);
    // Fields that version 5 lacks must read back as the null OID and, for the generation, as 0.
    const std::string scope1 = version == 6 ? id(AUTOMATIC_LOAD_SCOPE_OID) : id(TBS_OID_NULL);
    const std::string scope2 = version == 6 ? id(OVERRIDE_HIDDEN_LOAD_SCOPE_OID) : id(TBS_OID_NULL);
    const std::vector<std::string> want{
        "vobs/a:ldobj1 " + id(oid_n(201)) + " scope " + scope1 + " size 10 visited 2 gen " + (version == 6 ? "1" : "0"),
        "vobs/a:ldobj1 " + id(oid_n(202)) + " scope " + scope2 + " size 20 visited 3 gen " + (version == 6 ? "2" : "0"),
    };
    EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(Versions, OlderWsoDump, testing::Values(5, 6),
                         [](const testing::TestParamInfo<int> &p) { return "Version" + std::to_string(p.param); });

} // namespace
