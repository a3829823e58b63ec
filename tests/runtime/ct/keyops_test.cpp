// Key operations: compound keys with descending components, searches that
// miss, optional keys, and the current record as key position.
#include <algorithm>
#include <map>
#include <random>

#include "tests/runtime/ct/ct_test_util.h"

namespace {

const char *kKeyOpsDb = R"(database kdb 512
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
        cttest::make_dict(dir_.path(), "kdb", kKeyOpsDb);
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
        EXPECT_EQ(dt_crget(&dba, &task_, 0), S_OKAY);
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
    ASSERT_EQ(dt_crget(&cr, &task_, 0), S_OKAY);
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

namespace {

// String keys of lengths on and off the eight-byte steps of the key search,
// with bytes above 0x7F and values that end before the field does: every
// search and scan must order them as strncmp over the field length does. Two
// unique keys share the key file, so a record's first insert moves the file
// under the second key's uniqueness search.
TEST(CtKeyStrings, SearchAndScanFollowTheFieldComparison)
{
    vlmtest::TempDir dir;
    cttest::make_dict(dir.path(), "ks", R"(database ks 512
file ks.d data
file ks.k key
record r ks.d
field s13 char[13] unique ks.k
field s16 char[16] dup ks.k
field n int unique ks.k
)");
    cttest::OwnTask task;
    ASSERT_EQ(dt_dbwdir(dir.path().c_str(), task), S_OKAY);
    ASSERT_EQ(dt_open("ks", "o", task), S_OKAY);
    ASSERT_EQ(dt_initialize(task, 0), S_OKAY);
    struct R {
        char s13[13];
        char s16[16];
        int32_t n;
    };
    std::mt19937 rng(3);
    const char alphabet[] = {'a', 'b', static_cast<char>(0x80), static_cast<char>(0xFF), '0'};
    auto word = [&](int max) {
        std::string w;
        int len = static_cast<int>(rng() % static_cast<unsigned>(max + 1));
        for (int i = 0; i < len; ++i)
            w += alphabet[rng() % sizeof alphabet];
        return w;
    };
    std::map<std::string, int> by13; // strncmp order of std::string over unsigned bytes
    std::vector<std::pair<std::string, int>> by16;
    ASSERT_EQ(dt_trbegin("t", task), S_OKAY);
    for (int n = 0; n < 600; ++n) {
        std::string a = word(13), b = word(16);
        if (by13.count(a))
            continue;
        R r{};
        std::memcpy(r.s13, a.data(), a.size());
        std::memcpy(r.s16, b.data(), b.size());
        r.n = n;
        ASSERT_EQ(dt_fillnew(10000, &r, task, 0), S_OKAY);
        by13[a] = n;
        by16.emplace_back(b, n);
    }
    ASSERT_EQ(dt_trend(task), S_OKAY);
    // Ties of the duplicate key come in record order, which is n's order here.
    std::stable_sort(by16.begin(), by16.end(), [](const auto &x, const auto &y) { return x.first < y.first; });
    auto scan = [&](int field) {
        std::vector<int> got;
        for (int st = dt_keyfrst(field, task, 0); st == S_OKAY; st = dt_keynext(field, task, 0)) {
            R r{};
            EXPECT_EQ(dt_recread(&r, task, 0), S_OKAY);
            got.push_back(r.n);
        }
        return got;
    };
    std::vector<int> want13, want16;
    for (auto &[k, n] : by13)
        want13.push_back(n);
    for (auto &[k, n] : by16)
        want16.push_back(n);
    EXPECT_EQ(scan(0), want13);
    EXPECT_EQ(scan(1), want16);
    std::vector<int> want_n;
    for (auto &[k, n] : by13)
        want_n.push_back(n);
    std::sort(want_n.begin(), want_n.end());
    EXPECT_EQ(scan(2), want_n);
    // Every value is found from a caller's buffer that holds just the string.
    for (auto &[k, n] : by13) {
        std::vector<char> exact(k.begin(), k.end());
        exact.push_back('\0');
        ASSERT_EQ(dt_keyfind(0, exact.data(), task, 0), S_OKAY) << n;
        R r{};
        ASSERT_EQ(dt_recread(&r, task, 0), S_OKAY);
        EXPECT_EQ(r.n, n);
    }
    // Bytes after a NUL never count.
    char tail[13] = {'a', '\0', 'z', 'z', 'z'};
    EXPECT_EQ(dt_keyfind(0, tail, task, 0), by13.count("a") ? S_OKAY : S_NOTFOUND);
    cttest::end_task(task);
}

// A scan resumes on its own task's key after another task, with another
// dictionary under the same field numbers, has scanned in between, and after
// the database was closed and opened again under the same field number.
TEST(CtKeyStrings, ScansKeepTheirKeyAcrossTasksAndReopens)
{
    vlmtest::TempDir dir;
    cttest::make_dict(dir.path(), "ia", "database ia 512\nfile ia.d data\nfile ia.k key\nrecord r ia.d\n"
                                        "field k int unique ia.k\n");
    cttest::make_dict(dir.path(), "sb", "database sb 512\nfile sb.d data\nfile sb.k key\nrecord r sb.d\n"
                                        "field k char[6] unique sb.k\n");
    cttest::OwnTask a, b;
    setenv("DBUSERID", "ua", 1);
    ASSERT_EQ(dt_dbwdir(dir.path().c_str(), a), S_OKAY);
    ASSERT_EQ(dt_open("ia", "o", a), S_OKAY);
    setenv("DBUSERID", "ub", 1);
    ASSERT_EQ(dt_dbwdir(dir.path().c_str(), b), S_OKAY);
    ASSERT_EQ(dt_open("sb", "o", b), S_OKAY);
    unsetenv("DBUSERID");
    ASSERT_EQ(dt_initialize(a, 0), S_OKAY);
    ASSERT_EQ(dt_initialize(b, 0), S_OKAY);
    ASSERT_EQ(dt_trbegin("a", a), S_OKAY);
    for (int32_t i = 0; i < 40; ++i)
        ASSERT_EQ(dt_fillnew(10000, &i, a, 0), S_OKAY);
    ASSERT_EQ(dt_trend(a), S_OKAY);
    ASSERT_EQ(dt_trbegin("b", b), S_OKAY);
    for (int i = 0; i < 40; ++i) {
        char k[6];
        std::snprintf(k, sizeof k, "s%03d", 39 - i);
        ASSERT_EQ(dt_fillnew(10000, k, b, 0), S_OKAY);
    }
    ASSERT_EQ(dt_trend(b), S_OKAY);
    ASSERT_EQ(dt_keyfrst(0, a, 0), S_OKAY);
    ASSERT_EQ(dt_keyfrst(0, b, 0), S_OKAY);
    for (int i = 1; i < 40; ++i) {
        int32_t v = -1;
        ASSERT_EQ(dt_keynext(0, a, 0), S_OKAY);
        ASSERT_EQ(dt_recread(&v, a, 0), S_OKAY);
        EXPECT_EQ(v, i);
        char k[6] = {}, want[6];
        std::snprintf(want, sizeof want, "s%03d", i);
        ASSERT_EQ(dt_keynext(0, b, 0), S_OKAY);
        ASSERT_EQ(dt_recread(k, b, 0), S_OKAY);
        EXPECT_STREQ(k, want);
    }
    // Task b's database reopened as the int database: field 0 is an int key now.
    ASSERT_EQ(dt_close(b), S_OKAY);
    setenv("DBUSERID", "ub", 1);
    ASSERT_EQ(dt_open("ia", "o", b), S_OKAY);
    unsetenv("DBUSERID");
    int32_t seven = 7, v = -1;
    ASSERT_EQ(dt_keyfind(0, &seven, b, 0), S_OKAY);
    ASSERT_EQ(dt_keynext(0, b, 0), S_OKAY);
    ASSERT_EQ(dt_recread(&v, b, 0), S_OKAY);
    EXPECT_EQ(v, 8);
    cttest::end_task(b);
    cttest::end_task(a);
}

} // namespace
