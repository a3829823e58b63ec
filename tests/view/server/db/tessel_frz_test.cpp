// Freeze state, generation and load sessions: the records of a new
// database, beginning sessions in snapshot and automatic views, visited
// marking, and the unvisited listing (batches, stale cursors, hidden
// objects, path filters and the listing by named paths).
#include <string.h>

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "lib/view/server/db/view_kind.h"
#include "tests/view/server/db/view_db_fixture.h"

using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using viewdbtest::oid_n;
using viewdbtest::records_of;
using viewdbtest::wso_info;

namespace {

// Drives load sessions over a view database. Tests load objects with load(), open a session with
// begin(), then list with batch() what the session has not visited, or read a record directly with
// rec(). The session number links these: an object whose last visit equals the current session is
// not listed as unvisited.
class DbFrz : public viewdbtest::LoadedViewDbTest {
protected:
    // Loads an object at dir and item and returns its record's address. The number n selects the
    // element: equal numbers at different paths are one element loaded several times. By default
    // the last visit is 0, so the object is unvisited in any session begun here.
    int32_t load(const std::string &dir, const std::string &item, uint32_t n, uint32_t visited = 0,
                 int32_t ftype = 1)
    {
        db_frz_wso_info_t info = wso_info(n);
        info.last_visited = visited;
        info.ftype = ftype;
        EXPECT_EQ(db_frz_ws_set_info(dir.c_str(), item.c_str(), &info), 0);
        int32_t dba = 0;
        EXPECT_EQ(db_frz_ws_lookup(dir.c_str(), item.c_str(), &dba), 0);
        return dba;
    }

    // Reads the stored record itself, so the tests can see fields and flag bits without relying on
    // the functions being tested.
    db_wso_t rec(int32_t dba) { return viewdbtest::read_rec<db_wso_t>(dba); }

    // Begins a session and returns its number. With the defaults the counter goes up by one and
    // that is the session; keep and skip_gen change this as
    // AutomaticViewSessionsFollowTheGeneration shows.
    uint32_t begin(int keep = 0, int skip_gen = 0, const tbs_timeval_t *time = nullptr)
    {
        uint32_t s = 0;
        EXPECT_EQ(db_frz_ws_begin_load_session(keep, skip_gen, time, &s), 0);
        return s;
    }

    // One batch: names "dir:item" and the new cursor.
    std::vector<std::string> batch(uint32_t *cursor, int max, const std::vector<const char *> &paths = {},
                                   tbs_status_t want = 0)
    {
        // Starting at -1 makes the copy loop below run zero times should a failing call leave the
        // count untouched.
        view_ws_unvisited_wso_t **list = nullptr;
        int count = -1;
        EXPECT_EQ(db_frz_ws_get_unvisited_wsos(cursor, paths.empty() ? nullptr : paths.data(), (int)paths.size(),
                                               max, &list, &count),
                  want);
        std::vector<std::string> out;
        for (int i = 0; i < count; ++i)
            out.push_back(std::string(list[i]->dir_pname) + ":" + list[i]->item_name);
        // The caller owns the list and gives it back through the matching function. The names were
        // copied into strings first, so the result outlives it.
        db_frz_ws_free_unvisited_wsos(list, count);
        return out;
    }
};

TEST_F(DbFrz, NewDatabaseAndTheFirstSession)
{
    // Starts at a value that no expected state has, so a call that succeeds without writing its
    // result is noticed.
    int32_t state = -1;
    uint32_t counter = 0;
    ASSERT_EQ(db_frz_ws_get_state(&state, &counter), 0);
    EXPECT_EQ(state, 0);
    // The counter of a new database is 1 and beginning a session raises it first, which is why the
    // first session is 2.
    EXPECT_EQ(counter, 1u);
    uint32_t gen = 0;
    tbs_timeval_t made{};
    int32_t kind = -1;
    ASSERT_EQ(db_frz_ws_get_gen(&gen, &made, &kind), 0);
    EXPECT_EQ(gen, 1u);
    EXPECT_GT(made.tv_sec, 1600000000);
    EXPECT_EQ(kind, 0);

    EXPECT_EQ(begin(), 2u) << "a view's first session is session 2";
    ASSERT_EQ(db_frz_ws_get_state(&state, &counter), 0);
    EXPECT_EQ(counter, 2u);
    ASSERT_EQ(db_frz_ws_get_gen(&gen, nullptr, nullptr), 0);
    EXPECT_EQ(gen, 1u) << "a snapshot view leaves the generation alone";

    int32_t old = -1;
    // DB_FRZ_KEEP_COUNTER changes the state alone, so the counter stays at 2; an ordinary number,
    // as in the next call, replaces it.
    ASSERT_EQ(db_frz_ws_set_state(3, DB_FRZ_KEEP_COUNTER, &old), 0);
    EXPECT_EQ(old, 0);
    ASSERT_EQ(db_frz_ws_get_state(&state, &counter), 0);
    EXPECT_EQ(state, 3);
    EXPECT_EQ(counter, 2u);
    ASSERT_EQ(db_frz_ws_set_state(1, 10, &old), 0);
    EXPECT_EQ(old, 3);
    ASSERT_EQ(db_frz_ws_get_state(&state, &counter), 0);
    EXPECT_EQ(counter, 10u);

    tbs_timeval_t zero{0, 0}, later{1800000000, 9};
    // Generation and kind are replaced although the time is kept: {0, 0} holds back only the time.
    ASSERT_EQ(db_frz_ws_set_gen(7, &zero, 2), 0);
    tbs_timeval_t got{};
    ASSERT_EQ(db_frz_ws_get_gen(&gen, &got, &kind), 0);
    EXPECT_EQ(gen, 7u);
    EXPECT_EQ(got.tv_sec, made.tv_sec) << "a time of {0, 0} keeps the stored one";
    EXPECT_EQ(got.tv_usec, made.tv_usec);
    EXPECT_EQ(kind, 2);
    ASSERT_EQ(db_frz_ws_set_gen(8, &later, 0), 0);
    ASSERT_EQ(db_frz_ws_get_gen(&gen, &got, &kind), 0);
    EXPECT_EQ(got.tv_sec, later.tv_sec);
    EXPECT_EQ(db_frz_ws_end_load_session(), 0);
}

TEST_F(DbFrz, AutomaticViewSessionsFollowTheGeneration)
{
    view_is_automaticview = 1;
    tbs_timeval_t t{1700000000, 5};
    EXPECT_EQ(begin(0, 0, &t), 2u);
    uint32_t gen = 0;
    tbs_timeval_t got{};
    int32_t kind = 0;
    // Puts the generation back to 1 with kind 2, so the next session has to move it to 3 and any
    // loss of the kind would show.
    ASSERT_EQ(db_frz_ws_set_gen(1, nullptr, 2), 0);
    EXPECT_EQ(begin(0, 0, &t), 3u);
    ASSERT_EQ(db_frz_ws_get_gen(&gen, &got, &kind), 0);
    EXPECT_EQ(gen, 3u);
    EXPECT_EQ(got.tv_usec, 5);
    EXPECT_EQ(kind, 2) << "the stored kind stays";
    // keep: the counter stays and the session is the stored generation's.
    ASSERT_EQ(db_frz_ws_set_gen(9, nullptr, 2), 0);
    // The counter stands at 3 and the stored generation at 9, so the answer 9 can only come from
    // the generation.
    EXPECT_EQ(begin(1, 0, nullptr), 9u);
    int32_t state = 0;
    uint32_t counter = 0;
    ASSERT_EQ(db_frz_ws_get_state(&state, &counter), 0);
    EXPECT_EQ(counter, 3u);
    // skip_gen: the generation record is not touched.
    EXPECT_EQ(begin(0, 1, &t), 4u);
    // The session was 4, from the counter, while the generation still reads 9: with skip_gen the
    // two may differ.
    ASSERT_EQ(db_frz_ws_get_gen(&gen, nullptr, nullptr), 0);
    EXPECT_EQ(gen, 9u);
}

TEST_F(DbFrz, VisitedMarking)
{
    // (automatic, last visit before, changed, mark, last visit after,
    //  last change after, flag bit 8)
    const std::tuple<int, uint32_t, int, int, uint32_t, uint32_t, bool> rows[] = {
        {0, 2, 0, 1, 2, 4, false}, {0, 2, 1, 1, 2, 4, false}, {0, 1, 0, 1, 2, 4, false}, {0, 5, 1, 0, 2, 4, false},
        {1, 2, 0, 1, 2, 4, false}, {1, 2, 1, 1, 2, 4, true},  {1, 1, 0, 1, 2, 4, true},  {1, 1, 1, 0, 2, 4, false},
        {1, 7, 0, 1, 7, 4, true},  {1, 7, 1, 0, 7, 4, false},
    };
    // The rows are judged against session 2. In a snapshot view the last visit becomes 2 even from
    // 5, and bit 8 stays clear. In an automatic view it is only raised: 1 becomes 2, 7 stays.
    // There bit 8 needs the mark argument and is still left out for an unchanged object already
    // visited in session 2.
    EXPECT_EQ(begin(), 2u);
    uint32_t n = 0;
    for (auto [automatic, before, changed, mark, after, gn_after, marked] : rows) {
        view_is_automaticview = automatic;
        // A new object for each row, so no row sees a visit or a flag left by the one before.
        std::string item = "f" + std::to_string(++n);
        int32_t dba = load("d", item, n, before);
        ASSERT_EQ(db_frz_ws_visited_wso("d", item.c_str(), changed, mark), 0) << n;
        db_wso_t w = rec(dba);
        EXPECT_EQ(w.last_visited, after) << n;
        EXPECT_EQ(w.last_modified_gn, gn_after) << n;
        // The field also holds the high part of the size, so only the one bit is tested.
        EXPECT_EQ((w.size_high_and_flags & 8) != 0, marked) << n;
    }
    // A change in an automatic view records the session as its generation.
    view_is_automaticview = 1;
    int32_t dba = load("d", "changed", 40, 2);
    db_frz_wso_info_t info = wso_info(40);
    info.last_modified_gn = 1;
    // Writes the same object again with a last change of 1, below the session. In the table the
    // value read 4 and session 2 did not lower it; here 1 must rise to 2.
    ASSERT_EQ(db_frz_ws_set_info("d", "changed", &info), 0);
    ASSERT_EQ(db_frz_ws_visited_wso("d", "changed", 1, 0), 0);
    EXPECT_EQ(rec(dba).last_modified_gn, 2u);
    CaptureStderr();
    EXPECT_EQ(db_frz_ws_visited_wso("d", "missing", 0, 0), TBS_ST_NOT_FOUND);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("db_frz_ws_visited_wso of \"d:missing\""));
}

TEST_F(DbFrz, UnvisitedInBatches)
{
    EXPECT_EQ(begin(), 2u);
    for (uint32_t i = 1; i <= 5; ++i)
        load("d", "u" + std::to_string(i), i);
    // Last visited in session 2, the current one, so it must not be listed.
    load("d", "seen", 6, 2);
    db_frz_wso_info_t hidden = wso_info(7);
    // An object with this load scope is passed over although it was never visited. Neither it nor
    // "seen" takes up room in a batch.
    hidden.load_scope_oid = OVERRIDE_HIDDEN_LOAD_SCOPE_OID;
    ASSERT_EQ(db_frz_ws_set_info("d", "hidden", &hidden), 0);
    ASSERT_EQ(db_trans_end(1), 0);

    // Each batch in a read transaction of its own.
    ASSERT_EQ(db_trans_start(0), 0);
    uint32_t cursor = 0, last = 0;
    std::vector<size_t> sizes;
    std::set<std::string> seen;
    for (;;) {
        auto b = batch(&cursor, 2);
        // A cursor of 0 after a call means the walk is over, and that batch is empty. A short last
        // batch still returns a cursor, so the end takes one more call.
        if (cursor == 0) {
            EXPECT_TRUE(b.empty());
            break;
        }
        EXPECT_GT(cursor, last);
        last = cursor;
        sizes.push_back(b.size());
        seen.insert(b.begin(), b.end());
        // The walk's position must outlast the transaction, as the caller ends it between two
        // batches.
        ASSERT_EQ(db_trans_end(0), 0);
        ASSERT_EQ(db_trans_start(0), 0);
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{2, 2, 1}));
    EXPECT_EQ(seen, (std::set<std::string>{"d:u1", "d:u2", "d:u3", "d:u4", "d:u5"}));

    // A stale cursor: after a restart of the walk.
    cursor = 0;
    // Leaves a cursor from one walk, then starts another from 0. The older cursor no longer
    // matches the walk in progress and is refused instead of listing from a wrong place.
    batch(&cursor, 2);
    uint32_t stale = cursor;
    cursor = 0;
    batch(&cursor, 1);
    CaptureStderr();
    batch(&stale, 2, {}, TBS_ST_ERROR);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("Cursor mismatch: was 0x"));
    CaptureStderr();
    uint32_t fresh = 0;
    // A batch size of 0 is an error even with a new cursor, as such a walk could make no progress.
    batch(&fresh, 0, {}, TBS_ST_ERROR);
    GetCapturedStderr();
    EXPECT_EQ(db_trans_end(0), 0);
}

TEST_F(DbFrz, UnvisitedWalkSurvivesUnloadingEachBatch)
{
    // As an update unloads them: each batch listed is deleted before the next
    // one. One element is loaded at three paths (three objects under one key
    // value); the others once each.
    EXPECT_EQ(begin(), 2u);
    // "p1" to "p3" share the number 1 and so one key value. A walk that remembered only the key
    // would, after a deletion, skip or repeat some of them.
    const std::tuple<const char *, uint32_t> objs[] = {{"p1", 1}, {"p2", 1}, {"p3", 1}, {"q", 2}, {"r", 3}};
    for (auto [item, n] : objs) {
        db_frz_wso_info_t info = wso_info(n);
        info.last_visited = 0;
        ASSERT_EQ(db_frz_ws_set_info("d", item, &info), 0);
    }
    std::vector<std::string> listed;
    uint32_t cursor = 0;
    for (;;) {
        // One object at a time, so a deletion falls between any two neighbours, including those
        // under the same key.
        auto b = batch(&cursor, 1);
        if (cursor == 0)
            break;
        // A null info unloads the object. The substr drops the leading "d:" that batch() puts
        // before the item.
        for (const std::string &name : b)
            ASSERT_EQ(db_frz_ws_set_info("d", name.substr(2).c_str(), nullptr), 0) << name;
        listed.insert(listed.end(), b.begin(), b.end());
    }
    // Sorted because the test promises only that each object comes once, not the order of the
    // walk.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"d:p1", "d:p2", "d:p3", "d:q", "d:r"}));
    EXPECT_TRUE(records_of(DB_WSO).empty());
}

TEST_F(DbFrz, UnvisitedUnderNamedPaths)
{
    EXPECT_EQ(begin(), 2u);
    // An empty item is the directory "top" itself, listed as "top:". The 2 is its file type,
    // against 1 for the files.
    load("top", "", 1, 0, 2);
    load("top", "a", 2);
    load("top/sub", "b", 3);
    load("other", "c", 4);
    load("other", "seen", 5, 2);
    load(".", "rootfile", 6);
    uint32_t cursor = 0;
    // A loaded directory among the paths: the whole walk, filtered.
    auto all = batch(&cursor, 10, {"/top"});
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()), (std::set<std::string>{"top:", "top:a", "top/sub:b"}));
    EXPECT_EQ(cursor, 6u) << "every loaded object was examined";
    // The first call stopped for lack of objects, not because the batch was full, yet its cursor
    // was 6. Only this second, empty call reports the end with 0.
    EXPECT_TRUE(batch(&cursor, 10, {"/top"}).empty());
    EXPECT_EQ(cursor, 0u);
    // Filters with or without their leading "/", the view root, and paths
    // with nothing loaded at them but objects below: walked and filtered by
    // whole components.
    const std::pair<std::vector<const char *>, std::set<std::string>> walks[] = {
        {{"top", "./rootfile"}, {"top:", "top:a", "top/sub:b", ".:rootfile"}},
        {{"/"}, {"top:", "top:a", "top/sub:b", "other:c", ".:rootfile"}},
        {{"."}, {"top:", "top:a", "top/sub:b", "other:c", ".:rootfile"}},
        {{"/other"}, {"other:c"}},
        {{"top/sub/"}, {"top/sub:b"}},
        {{"/nothing", "/to"}, {}},
    };
    for (const auto &[paths, want] : walks) {
        cursor = 0;
        std::set<std::string> got;
        // Two rounds are enough, as all six objects fit into one batch of 10. The bound keeps a
        // cursor that fails to return to 0 from hanging the test.
        for (int i = 0; i < 4; ++i) {
            auto b = batch(&cursor, 10, paths);
            got.insert(b.begin(), b.end());
            if (cursor == 0)
                break;
        }
        EXPECT_EQ(got, want) << paths[0];
    }

    // Only files named: they are looked up one by one, not walked.
    cursor = 0;
    auto named = batch(&cursor, 10, {"/other/c", "/other/seen", "/nothing/here", "/rootfile"});
    // Results come in the order of the paths given. "/other/seen" was visited in this session and
    // nothing is loaded at "/nothing/here"; both are left out without an error.
    EXPECT_EQ(named, (std::vector<std::string>{"other:c", ".:rootfile"}));
    EXPECT_EQ(cursor, 4u) << "the cursor counts the paths";
    // The cursor stands at 4, beyond the single path now given, so no path is left and the listing
    // ends.
    EXPECT_TRUE(batch(&cursor, 10, {"/other/c"}).empty());
    EXPECT_EQ(cursor, 0u);
    // More paths than a batch holds: the walk.
    cursor = 0;
    auto walked = batch(&cursor, 1, {"/other/c", "/top/a"});
    // The batch is full after one match, so the walk stops at the second object and "/other/c"
    // would come in a later batch.
    EXPECT_EQ(walked, (std::vector<std::string>{"top:a"}));
    EXPECT_EQ(cursor, 2u) << "\"top\" was examined and passed over";
}

TEST_F(DbFrz, CountOfLoadedObjects)
{
    // Starts at 9 so that the 0 for a view with nothing loaded must really have been written.
    uint32_t count = 9;
    ASSERT_EQ(db_frz_ws_get_num_frozen(&count), 0);
    EXPECT_EQ(count, 0u);
    for (uint32_t i = 1; i <= 4; ++i)
        load("d", "f" + std::to_string(i), i);
    ASSERT_EQ(db_frz_ws_get_num_frozen(&count), 0);
    EXPECT_EQ(count, 4u);
}

} // namespace
