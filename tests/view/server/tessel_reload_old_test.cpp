// Views of schemas 11 and 10 written by testbin/viewdbfix: their older records
// sit where the schema headers say, and a dump by lensexport_11 or
// lensexport_10 reloads into a new schema-12 database whose lensexport_12
// dump carries the same lines, the fields the older form lacks at the values
// the loader gives them.
#include <algorithm>
#include <sstream>

#include "lib/view/server/db/tessel_schema_10.h"
#include "lib/view/server/db/tessel_schema_11.h"
#include "lib/view/server/db/view_clock.h"
#include "tests/view/server/dump_fixture.h"

using namespace dumptest;

namespace {

const std::string NULL_ID = "00000000.00000000.0000.00:00:00:00:00:00";

// Writes the fixture of a schema into the view; "" or the writer's complaint.
std::string write_fixture(const std::string &view, int schema)
{
    vlmtest::RunResult r = vlmtest::run_program({vlmtest::tool_path("viewdbfix"), "-s", std::to_string(schema), view});
    return r.status == 0 ? "" : "viewdbfix: " + std::to_string(r.status) + " " + r.err;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Walks the records of one type of the engine database open in task.
template <typename Rec, typename Fn> void each_record(DB_TASK &task, int rectype, Fn fn)
{
    for (int st = dt_recfrst(rectype, &task, 0); st == S_OKAY; st = dt_recnext(&task, 0)) {
        Rec rec{};
        ASSERT_EQ(dt_recread(&rec, &task, 0), S_OKAY);
        fn(rec);
    }
}

class OldViewDb : public DumpTest {
protected:
    // Opens the fixture's database with its own dictionary, outside the view
    // database layer.
    void open_raw(DB_TASK &task)
    {
        ASSERT_EQ(dt_opentask(&task), S_OKAY);
        ASSERT_EQ(dt_dbwdir(path("db").c_str(), &task), S_OKAY);
        ASSERT_EQ(dt_open("view_db", "o", &task), S_OKAY);
    }
    static void close_raw(DB_TASK &task)
    {
        EXPECT_EQ(dt_close(&task), S_OKAY);
        EXPECT_EQ(dt_closetask(&task), S_OKAY);
    }
};

// The writer's byte offsets against the schema headers' layouts: the
// load scopes and loaded objects of schema 11 and the loaded objects of
// schema 10 read back field by field.
TEST_F(OldViewDb, FixtureRecordsSitAtTheHeadersOffsets)
{
    ASSERT_EQ(write_fixture(view_.path(), 11), "");
    DB_TASK task{};
    open_raw(task);
    std::vector<db11::db_load_scope_t> scopes;
    each_record<db11::db_load_scope_t>(task, db11::DB_LOAD_SCOPE, [&](const auto &s) { scopes.push_back(s); });
    ASSERT_EQ(scopes.size(), 4u) << "the two built-in scopes and two more";
    const db11::db_load_scope_t &mine = scopes[2];
    const std::string mine_name = "my scope: a" + std::string(1012, 'm');
    EXPECT_TRUE(viewdbtest::same_id(mine.oid, oid_n(40)));
    EXPECT_EQ(mine.name_len, 1023u);
    EXPECT_NE(mine.name_ovfl, 0) << "past the inline area";
    EXPECT_EQ(std::string(mine.name, sizeof mine.name), mine_name.substr(0, 192));
    EXPECT_EQ(mine.name_hash, (int32_t)db_hash_name(mine_name.c_str()));
    EXPECT_EQ(mine.ulong_word, 7u);
    EXPECT_EQ(id_text(mine.uuid), id_text(uuid_n(41)));
    EXPECT_EQ(mine.uint_word, 3u);
    EXPECT_EQ(scopes[3].name_len, 300u);
    EXPECT_NE(scopes[3].name_ovfl, 0) << "past the inline area";
    EXPECT_EQ(std::string(scopes[3].name, sizeof scopes[3].name), std::string(192, 's'));

    std::vector<db11::db_wso_ext_t> wsos;
    each_record<db11::db_wso_ext_t>(task, db11::DB_WSO_EXT, [&](const auto &w) { wsos.push_back(w); });
    ASSERT_EQ(wsos.size(), 2u);
    EXPECT_EQ(wsos[0].size, 0x23456789u);
    EXPECT_EQ(wsos[0].flags_word, 9u);
    EXPECT_EQ(wsos[0].rule, -7);
    EXPECT_EQ(wsos[0].last_visited, 3u);
    EXPECT_NE(wsos[0].slink_dba, 0);
    EXPECT_NE(wsos[0].dir_dba, 0);
    EXPECT_EQ(std::string(wsos[0].item_name, wsos[0].item_name_len), "item one");
    EXPECT_EQ(wsos[0].last_modified_gn, 4u);
    EXPECT_TRUE(viewdbtest::same_id(wsos[0].load_scope_oid, oid_n(40)));
    EXPECT_EQ(wsos[1].item_name_len, 200u);
    EXPECT_NE(wsos[1].item_name_ovfl, 0);
    EXPECT_TRUE(viewdbtest::same_id(wsos[1].load_scope_oid, AUTOMATIC_LOAD_SCOPE_OID));
    int gens = 0;
    each_record<db_ws_frz_gn_t>(task, db11::DB_WS_FRZ_GN, [&](const db_ws_frz_gn_t &g) {
        ++gens;
        EXPECT_EQ(g.number, 3u);
        EXPECT_EQ(g.kind, 1);
    });
    EXPECT_EQ(gens, 1);
    close_raw(task);

    vlmtest::TempDir v10;
    ASSERT_EQ(write_fixture(v10.path(), 10), "");
    ASSERT_EQ(dt_opentask(&task), S_OKAY);
    ASSERT_EQ(dt_dbwdir((v10.path() + "/db").c_str(), &task), S_OKAY);
    ASSERT_EQ(dt_open("view_db", "o", &task), S_OKAY);
    std::vector<db10::db_wso_t> old;
    each_record<db10::db_wso_t>(task, db10::DB_WSO, [&](const auto &w) { old.push_back(w); });
    ASSERT_EQ(old.size(), 2u);
    EXPECT_EQ(db10::db_wso_size(old[0].size_low, old[0].size_high_and_flags), 0x123456789ull) << "over 4 GiB";
    EXPECT_EQ(old[0].size_high_and_flags & db10::DB_WSO_FLAGS_MASK, 9u);
    EXPECT_NE(old[0].slink_dba, 0);
    EXPECT_EQ(std::string(old[0].item_name, old[0].item_name_len), "item one");
    EXPECT_EQ(old[1].item_name_len, 200u);
    EXPECT_EQ(std::string(old[1].item_name, sizeof old[1].item_name), std::string(134, 'i'));
    EXPECT_NE(old[1].item_name_ovfl, 0);
    close_raw(task);
}

struct Reload {
    const char *dumper;
    int schema;
};
void PrintTo(const Reload &r, std::ostream *os) { *os << r.dumper << " on schema " << r.schema; }

class OldDumpReload : public OldViewDb, public testing::WithParamInterface<Reload> {};

// The older dump loads into a new schema-12 database; lensexport_12 of it
// has every line of the older dump: Vob, Inode, Name, Cr and FreezeState as
// they were, the loaded objects as ExtWso lines. A schema-11 dump reloads
// whole (its FreezeGN, LoadScope and ExtWso lines too); a schema-10 one
// leaves the generation and the scopes at the new database's (generation 1,
// the two built-in scopes), and its loaded objects get the null scope and
// last-changed generation 0.
TEST_P(OldDumpReload, LensexportTwelveCarriesTheOlderLines)
{
    const Reload &p = GetParam();
    ASSERT_EQ(write_fixture(view_.path(), p.schema), "");
    vlmtest::RunResult r = vlmtest::run_program({vlmtest::program_path(p.dumper), view_.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string old_dump = vlmtest::read_file(path(DB_DUMP_FILE));
    ASSERT_EQ(old_dump.rfind(p.schema == 11 ? "Ver 6 0 " : "Ver 5 0 ", 0), 0u) << old_dump.substr(0, 20);
    // The highest generation counter of the older database's repository
    // records, and the lowest of the new one's: the reload reads the older
    // schema's records for theirs, the clock being behind them (the
    // inodes' own generations are drawn).
    DB_TASK task{};
    int32_t old_high = INT32_MIN, new_low = INT32_MAX;
    open_raw(task);
    each_record<db_vob_t>(task, DB_VOB, [&](const db_vob_t &v) { old_high = std::max(old_high, v.gen_num); });
    close_raw(task);
    ASSERT_GT(old_high, 0);
    view_time = {};

    reload();
    EXPECT_EQ(vlmtest::read_file(path("db/view_db_schema_version")), "12");
    open_raw(task);
    each_record<db_vob_t>(task, DB_VOB, [&](const db_vob_t &v) { new_low = std::min(new_low, v.gen_num); });
    close_raw(task);
    EXPECT_GE(new_low, old_high) << "each counter starts at the highest given out";
    r = run_dumper();
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string new_dump = vlmtest::read_file(path(DB_DUMP_FILE));

    if (p.schema == 11) {
        EXPECT_EQ(new_dump.substr(new_dump.find('\n')), old_dump.substr(old_dump.find('\n')))
            << "the same lines but the version";
        return;
    }
    // Schema 10: the expected schema-12 lines, built from the older dump's.
    std::vector<std::string> expected;
    size_t wsos = 0;
    for (const std::string &line : lines_of(old_dump.substr(old_dump.find('\n') + 1))) {
        if (line.rfind("Wso ", 0) == 0) {
            // "Wso" ids, counted dir_pname, ids, counted item_name, then the
            // link ids: the scope goes between item name and link ids.
            std::istringstream in(line.substr(4));
            std::string a, b;
            in >> a >> b;
            std::string rest = line.substr(4 + a.size() + 1 + b.size() + 1);
            auto skip_counted = [&](size_t at) {
                size_t colon = rest.find(':', at);
                return colon + 1 + std::stoul(rest.substr(at, colon - at));
            };
            size_t at = skip_counted(0);                    // dir_pname
            at = rest.find(' ', rest.find(' ', at + 1) + 1); // elem, ver
            at = skip_counted(at + 1);                      // item_name
            expected.push_back("ExtWso " + a + " " + b + " " + rest.substr(0, at) + " " + NULL_ID + rest.substr(at) +
                               " 0");
            ++wsos;
            continue;
        }
        expected.push_back(line);
        if (line.rfind("FreezeState ", 0) == 0) {
            expected.push_back("FreezeGN 1 *");
            expected.push_back("LoadScope 7435cff0.95a811e3.0000.00:00:00:00:00:00 9:Automatic " + NULL_ID + " 0 1");
            expected.push_back("LoadScope 84e1d1c9.e42111e4.0000.00:00:00:00:00:00 15:Override-Hidden " + NULL_ID +
                               " 0 1");
        }
    }
    EXPECT_EQ(wsos, 2u);
    std::vector<std::string> got = lines_of(new_dump.substr(new_dump.find('\n') + 1));
    for (std::string &line : got)
        if (line.rfind("FreezeGN 1 ", 0) == 0 && line.size() > 11 && line.substr(line.size() - 2) == " 0")
            line = "FreezeGN 1 *";
    EXPECT_EQ(got, expected);
    EXPECT_THAT(new_dump, testing::HasSubstr(" 123456789 1 3e8 7 9 fffffff9 3 0\n")) << "size bits 32 to 55 kept";
}

INSTANTIATE_TEST_SUITE_P(Dumpers, OldDumpReload,
                         testing::Values(Reload{"lensexport_11", 11}, Reload{"lensexport_11", 10},
                                         Reload{"lensexport_10", 10}),
                         [](const testing::TestParamInfo<Reload> &i) {
                             return std::string(i.param.dumper).substr(11) + "_on_" + std::to_string(i.param.schema);
                         });

} // namespace
