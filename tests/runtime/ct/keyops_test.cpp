// Key operations: compound keys with descending components, searches that
// miss, optional keys, and the current record as key position.
#include <algorithm>

#include "tests/runtime/ct/ct_test_util.h"

namespace {

const char *kDb = R"(database kdb 512
file k.d data
file k.k key
record ev k.d
field day int
field seq int
field who char[8]
field opt int dup k.k optional
field uopt int unique k.k optional
field n int unique k.k
compound when dup k.k day seq:desc
compound whoday dup k.k who:desc day
)";

constexpr int EV = 10000;
constexpr int F_DAY = 0, F_SEQ = 1, F_OPT = 3, F_UOPT = 4, F_N = 5, F_WHEN = 6, F_WHODAY = 7;

struct Ev {
    int32_t day, seq;
    char who[8];
    int32_t opt, uopt, n;
};

struct When {
    int32_t day, seq;
};
struct WhoDay {
    char who[8];
    int32_t day;
};

class CtKeys : public testing::Test {
protected:
    void SetUp() override
    {
        cttest::make_dict(dir_.path(), "kdb", kDb);
        task_ = cttest::new_task();
        ASSERT_EQ(dt_dbwdir(dir_.path().c_str(), &task_), S_OKAY);
        ASSERT_EQ(dt_open("kdb", "o", &task_), S_OKAY);
        ASSERT_EQ(dt_initialize(&task_, 0), S_OKAY);
    }
    void TearDown() override { cttest::end_task(&task_); }
    int32_t add(int day, int seq, const char *who, int n)
    {
        Ev e{day, seq, {}, 0, 0, n};
        std::strncpy(e.who, who, sizeof e.who);
        EXPECT_EQ(dt_fillnew(EV, &e, &task_, 0), S_OKAY);
        int32_t dba = 0;
        dt_crget(&dba, &task_, 0);
        return dba;
    }
    Ev current()
    {
        Ev e{};
        EXPECT_EQ(dt_recread(&e, &task_, 0), S_OKAY);
        return e;
    }
    vlmtest::TempDir dir_;
    DB_TASK task_{};
};

TEST_F(CtKeys, CompoundDescendingComponentOrder)
{
    int n = 0;
    for (int day : {3, 1, 2})
        for (int seq : {5, -4, 9, 0})
            add(day, seq, day == 2 ? "bob" : "al", n++);
    std::vector<std::pair<int, int>> got;
    for (int st = dt_keyfrst(F_WHEN, &task_, 0); st == S_OKAY; st = dt_keynext(F_WHEN, &task_, 0)) {
        Ev e = current();
        When w{};
        ASSERT_EQ(dt_keyread(&w, &task_), S_OKAY);
        EXPECT_EQ(w.day, e.day);
        EXPECT_EQ(w.seq, e.seq) << "dt_keyread gives the component back untransformed";
        got.emplace_back(e.day, e.seq);
    }
    std::vector<std::pair<int, int>> want;
    for (int day : {1, 2, 3})
        for (int seq : {9, 5, 0, -4})
            want.emplace_back(day, seq);
    EXPECT_EQ(got, want);

    // Backwards, from the last entry.
    got.clear();
    for (int st = dt_keyprev(F_WHEN, &task_, 0); st == S_OKAY; st = dt_keyprev(F_WHEN, &task_, 0))
        got.emplace_back(current().day, current().seq);
    std::reverse(want.begin(), want.end());
    EXPECT_EQ(got, want);

    // A miss, then dt_keynext gives the next greater entry.
    When probe{2, 7};
    ASSERT_EQ(dt_keyfind(F_WHEN, &probe, &task_, 0), S_NOTFOUND);
    ASSERT_EQ(dt_keynext(F_WHEN, &task_, 0), S_OKAY);
    EXPECT_EQ(current().day, 2);
    EXPECT_EQ(current().seq, 5);
    probe = {0, 0};
    ASSERT_EQ(dt_keyfind(F_WHEN, &probe, &task_, 0), S_NOTFOUND);
    ASSERT_EQ(dt_keynext(F_WHEN, &task_, 0), S_OKAY);
    EXPECT_EQ(current().day, 1);
    EXPECT_EQ(current().seq, 9);
    probe = {2, 0};
    ASSERT_EQ(dt_keyfind(F_WHEN, &probe, &task_, 0), S_OKAY);
    EXPECT_EQ(current().seq, 0);

    // A descending string component: names fall, days rise within a name.
    std::vector<std::string> who;
    for (int st = dt_keyfrst(F_WHODAY, &task_, 0); st == S_OKAY; st = dt_keynext(F_WHODAY, &task_, 0)) {
        WhoDay wd{};
        ASSERT_EQ(dt_keyread(&wd, &task_), S_OKAY);
        who.push_back(std::string(wd.who) + std::to_string(wd.day));
    }
    std::vector<std::string> want_who;
    for (const char *w : {"bob2", "al1", "al3"})
        want_who.insert(want_who.end(), 4, w);
    EXPECT_EQ(who, want_who);
}

TEST_F(CtKeys, FindMissKeepsCurrentRecordAndNullClears)
{
    int32_t a = add(1, 1, "a", 10);
    add(1, 2, "b", 20);
    add(1, 3, "c", 30);
    ASSERT_EQ(dt_crset(&a, &task_, 0), S_OKAY);
    int v = 25;
    EXPECT_EQ(dt_keyfind(F_N, &v, &task_, 0), S_NOTFOUND);
    int32_t cr;
    dt_crget(&cr, &task_, 0);
    EXPECT_EQ(cr, a) << "a miss leaves the current record";
    int got = 0;
    ASSERT_EQ(dt_keyread(&got, &task_), S_OKAY);
    EXPECT_EQ(got, 20) << "the entry just below the searched value";
    ASSERT_EQ(dt_keyprev(F_N, &task_, 0), S_OKAY);
    EXPECT_EQ(current().n, 20);
    // A null value clears the position: the next step starts at the first entry.
    EXPECT_EQ(dt_keyfind(F_N, nullptr, &task_, 0), S_OKAY);
    ASSERT_EQ(dt_keynext(F_N, &task_, 0), S_OKAY);
    EXPECT_EQ(current().n, 10);
    EXPECT_EQ(dt_keyfind(F_DAY, &v, &task_, 0), S_NOTKEY);
}

TEST_F(CtKeys, OptionalKeysStoreAndDelete)
{
    int32_t a = add(1, 1, "a", 1), b = add(1, 2, "b", 2);
    int v = 0;
    EXPECT_EQ(dt_keyfind(F_OPT, &v, &task_, 0), S_NOTFOUND) << "optional keys are not stored at creation";
    ASSERT_EQ(dt_crset(&a, &task_, 0), S_OKAY);
    EXPECT_EQ(dt_keydel(F_OPT, &task_, 0), S_NOTFOUND);
    ASSERT_EQ(dt_keystore(F_OPT, &task_, 0), S_OKAY);
    EXPECT_EQ(dt_keystore(F_OPT, &task_, 0), S_OKAY) << "already stored: nothing changes";
    ASSERT_EQ(dt_keyfind(F_OPT, &v, &task_, 0), S_OKAY);
    ASSERT_EQ(dt_keynext(F_OPT, &task_, 0), S_NOTFOUND) << "one entry only";
    // A unique optional key whose value another record holds: 3.
    ASSERT_EQ(dt_crset(&a, &task_, 0), S_OKAY);
    ASSERT_EQ(dt_keystore(F_UOPT, &task_, 0), S_OKAY);
    ASSERT_EQ(dt_crset(&b, &task_, 0), S_OKAY);
    EXPECT_EQ(dt_keystore(F_UOPT, &task_, 0), S_DUPLICATE);
    // A stored optional key follows value changes; deleting the record removes it.
    ASSERT_EQ(dt_crset(&a, &task_, 0), S_OKAY);
    int nv = 42;
    ASSERT_EQ(dt_crwrite(F_OPT, &nv, &task_, 0), S_OKAY);
    EXPECT_EQ(dt_keyfind(F_OPT, &v, &task_, 0), S_NOTFOUND);
    ASSERT_EQ(dt_keyfind(F_OPT, &nv, &task_, 0), S_OKAY);
    ASSERT_EQ(dt_keydel(F_OPT, &task_, 0), S_OKAY);
    EXPECT_EQ(dt_keyfind(F_OPT, &nv, &task_, 0), S_NOTFOUND);
    EXPECT_EQ(dt_keystore(F_N, &task_, 0), S_NOTOPTKEY);
    EXPECT_EQ(dt_keystore(F_WHEN, &task_, 0), S_NOTOPTKEY);
    EXPECT_EQ(dt_crwrite(F_DAY, &nv, &task_, 0), S_COMKEY);
    EXPECT_EQ(dt_crwrite(F_WHEN, &nv, &task_, 0), S_ISCOMKEY);
    ASSERT_EQ(dt_crset(&a, &task_, 0), S_OKAY);
    ASSERT_EQ(dt_keystore(F_OPT, &task_, 0), S_OKAY);
    ASSERT_EQ(dt_delete(&task_, 0), S_OKAY);
    EXPECT_EQ(dt_keyfind(F_OPT, &nv, &task_, 0), S_NOTFOUND);
    EXPECT_EQ(dt_keyfind(F_UOPT, &v, &task_, 0), S_NOTFOUND);
}

TEST_F(CtKeys, CurrentRecordBecomesKeyPosition)
{
    std::vector<int32_t> d;
    for (int i = 0; i < 40; ++i)
        d.push_back(add(i % 5, 40 - i, i % 2 ? "odd" : "even", i * 3));
    ASSERT_EQ(dt_crset(&d[17], &task_, 0), S_OKAY);
    ASSERT_EQ(dt_curkey(&task_, 0), S_OKAY);
    ASSERT_EQ(dt_keynext(F_N, &task_, 0), S_OKAY);
    EXPECT_EQ(current().n, 18 * 3);
    ASSERT_EQ(dt_crset(&d[17], &task_, 0), S_OKAY);
    ASSERT_EQ(dt_curkey(&task_, 0), S_OKAY);
    ASSERT_EQ(dt_keyprev(F_WHEN, &task_, 0), S_OKAY);
    // d[17] is day 2, seq 23; the entry before it in (day, seq desc) order is day 2, seq 28.
    EXPECT_EQ(current().day, 2);
    EXPECT_EQ(current().seq, 28);
    db_global.curr_rec = 0;
    EXPECT_EQ(dt_curkey(&task_, 0), S_NOCR);
}

} // namespace
