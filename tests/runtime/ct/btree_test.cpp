// B-tree key files: a differential test against an ordered model with an
// independent byte-level checker of the key file, and the tree's edge cases.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <tuple>

#include "tests/runtime/ct/ct_test_util.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Field a (int, duplicates) and field s (char[8], unique) share key file bt.k;
// its page size sets the node capacity S = (page - 10) / 18.
std::string dict_text(int capacity)
{
    // A page holds a 6-byte head (the used count is at offset 4), S slots of 18 bytes and one more
    // child word: 6 + 18 * S + 4. A slot is a child word, a 2-byte prefix, up to 8 bytes of value
    // and a 4-byte address. Capacity 4 gives pages of 82 bytes, small enough that a few inserts
    // split a node.
    return "database bt 512\n"
           "file bt.d data\n"
           "file bt.k key page " +
           std::to_string(10 + 18 * capacity) +
           "\n"
           "record item bt.d\n"
           "field a int dup bt.k\n"
           "field s char[8] unique bt.k\n";
}

// One entry: prefix 0 carries an int, prefix 1 a string.
struct Entry {
    // Only the value that matches the prefix counts: ival for prefix 0, sval for prefix 1. The
    // other keeps its default.
    int prefix = 0;
    int ival = 0;
    std::string sval;
    uint32_t addr = 0;
    bool operator<(const Entry &o) const
    {
        // This order must match the order of the key file, since the model's set, the checker and
        // the scans are all compared through it. The prefix comes first, so all of field a sorts
        // before all of field s.
        if (prefix != o.prefix)
            return prefix < o.prefix;
        if (prefix == 0 ? ival != o.ival : sval != o.sval)
            return prefix == 0 ? ival < o.ival : sval < o.sval;
        // The address breaks ties between equal values: 77@5 comes before 77@9, and both before
        // 78@1.
        return addr < o.addr;
    }
    // Equality follows from the order, so the value that the prefix does not use is ignored here
    // too.
    bool operator==(const Entry &o) const { return !(*this < o) && !(o < *this); }
};

std::string show(const Entry &e)
{
    return std::to_string(e.prefix) + ":" + (e.prefix == 0 ? std::to_string(e.ival) : e.sval) + "@" +
           std::to_string(e.addr);
}

// gtest calls this to print an Entry, so a failed comparison of two vectors shows items such as
// 0:77@9 and not raw bytes.
void PrintTo(const Entry &e, std::ostream *os) { *os << show(e); }

// Independent checker of a key file's bytes: node fill, key order, equal leaf
// depth, and every page either reachable from the root or on the free chain.
// Returns the entries in order; failures are reported through gtest.
std::vector<Entry> check_key_file(const std::string &path, int page, int capacity)
{
    // The entries gathered so far are returned even after a failure; the caller's comparison with
    // the model then fails as well. Once ok is false the walk stops, so one broken page does not
    // set off a string of follow-up failures.
    std::vector<Entry> out;
    std::string f = cttest::bytes_of(path);
    const int Z = 18;
    EXPECT_GE(f.size(), 2u * page);
    // Page 0 is the file's head and page 1 the root, so a sound file has at least two pages. With
    // fewer, the reads below would leave the buffer.
    if (f.size() < 2u * static_cast<size_t>(page))
        return out;
    // The first word heads the chain of free pages, -1 when there are none. The second is the next
    // page number not yet handed out, so the pages in use or freed are 1 to next - 1.
    int32_t dchain = cttest::le32(f, 0), next = cttest::le32(f, 4);
    EXPECT_GE(f.size(), static_cast<size_t>(next) * page) << "pages handed out lie in the file";
    // Marks per page: 0 not met, 1 reached from the root, 2 on the free chain. A page still at 0
    // at the end has been lost.
    std::vector<int> seen(static_cast<size_t>(next), 0);
    int leaf_depth = -1;
    bool ok = true;
    // Walk the tree, with bounds given by the separators above.
    std::function<void(int32_t, int, const Entry *, const Entry *)> walk = [&](int32_t pg, int depth, const Entry *lo,
                                                                              const Entry *hi) {
        if (!ok)
            return;
        // This check comes before any read of the page, so a bad child word can neither lead
        // outside the file nor send the walk round a loop.
        if (pg < 1 || pg >= next || seen[static_cast<size_t>(pg)]) {
            ADD_FAILURE() << "page " << pg << " out of range or reached twice";
            ok = false;
            return;
        }
        seen[static_cast<size_t>(pg)] = 1;
        size_t base = static_cast<size_t>(pg) * page;
        int u = cttest::le16(f, base + 4);
        // Only the root may be empty. The upper limit is S - 1, so with capacity 4 a node other
        // than the root holds 1 to 3 entries.
        if (u < (pg == 1 ? 0 : 1) || u > capacity - 1) {
            ADD_FAILURE() << "page " << pg << " holds " << u << " slots";
            ok = false;
            return;
        }
        // A node with u entries has u + 1 children; the last child word stands where slot u would
        // begin.
        std::vector<int32_t> child(static_cast<size_t>(u) + 1);
        std::vector<Entry> ent(static_cast<size_t>(u));
        for (int i = 0; i <= u; ++i)
            child[static_cast<size_t>(i)] = cttest::le32(f, base + 6 + static_cast<size_t>(i) * Z);
        for (int i = 0; i < u; ++i) {
            size_t s = base + 6 + static_cast<size_t>(i) * Z;
            Entry e;
            e.prefix = cttest::le16(f, s + 4);
            if (e.prefix == 0) {
                e.ival = cttest::le32(f, s + 6);
                e.addr = static_cast<uint32_t>(cttest::le32(f, s + 10));
            } else if (e.prefix == 1) {
                e.ival = 0;
                // A string that fills all 8 bytes has no terminator, so the length is bounded by
                // the field.
                e.sval = std::string(f.data() + s + 6, strnlen(f.data() + s + 6, 8));
                e.addr = static_cast<uint32_t>(cttest::le32(f, s + 14));
            } else {
                ADD_FAILURE() << "bad prefix " << e.prefix << " on page " << pg;
                ok = false;
                return;
            }
            ent[static_cast<size_t>(i)] = e;
        }
        // Leaves have -1 in every child word. An empty root counts as a leaf, and the loop below
        // still requires its single child word to be -1.
        bool leaf = u == 0 || child[0] == -1;
        for (int i = 0; i <= u; ++i)
            if ((child[static_cast<size_t>(i)] == -1) != leaf) {
                ADD_FAILURE() << "page " << pg << " mixes leaf and inner children";
                ok = false;
                return;
            }
        for (int i = 0; i < u; ++i) {
            const Entry &e = ent[static_cast<size_t>(i)];
            // The first slot is compared with the separator to the left of this subtree, the later
            // ones with their neighbour. A null bound means the subtree lies at that edge of the
            // tree. Both comparisons are strict, so an entry stored twice is caught too.
            const Entry *l = i == 0 ? lo : &ent[static_cast<size_t>(i) - 1];
            if ((l && !(*l < e)) || (hi && !(e < *hi))) {
                ADD_FAILURE() << "order broken at page " << pg << " slot " << i << ": " << show(e);
                ok = false;
                return;
            }
        }
        if (leaf) {
            // The first leaf reached sets the depth that the others must share.
            if (leaf_depth < 0)
                leaf_depth = depth;
            if (leaf_depth != depth) {
                ADD_FAILURE() << "leaves at depths " << leaf_depth << " and " << depth;
                ok = false;
            }
            out.insert(out.end(), ent.begin(), ent.end());
            return;
        }
        // Inner nodes hold entries of their own, not copies of leaf entries, so each separator is
        // added between its two subtrees. Child i lies between separators i - 1 and i; the
        // outermost children take over the bounds passed down.
        for (int i = 0; i <= u; ++i) {
            walk(child[static_cast<size_t>(i)], depth + 1, i == 0 ? lo : &ent[static_cast<size_t>(i) - 1],
                 i == u ? hi : &ent[static_cast<size_t>(i)]);
            if (i < u)
                out.push_back(ent[static_cast<size_t>(i)]);
        }
    };
    walk(1, 0, nullptr, nullptr);
    // Free chain: empty nodes linked through their first child word.
    int guard = 0;
    for (int32_t p = dchain; p != -1 && ok; p = cttest::le32(f, static_cast<size_t>(p) * page + 6)) {
        // The head and the root are never free, so the chain starts at page 2 or above. A page
        // already marked is either part of the tree or met for the second time on the chain.
        if (p < 2 || p >= next || seen[static_cast<size_t>(p)] || ++guard > next) {
            ADD_FAILURE() << "free chain page " << p << " out of range, reachable or looping";
            ok = false;
            break;
        }
        seen[static_cast<size_t>(p)] = 2;
        EXPECT_EQ(cttest::le16(f, static_cast<size_t>(p) * page + 4), 0) << "free page " << p;
    }
    for (int p = 1; p < next && ok; ++p)
        EXPECT_NE(seen[static_cast<size_t>(p)], 0) << "page " << p << " neither reachable nor free";
    return out;
}

// The used counts of a key file's nodes, level by level from the root, each
// level left to right (the file is assumed sound: check_key_file first).
std::vector<std::vector<int>> level_counts(const std::string &path, int page)
{
    // Goes through the tree breadth first: the children of one level, collected left to right,
    // form the next. Leaves add no children, which ends the loop. Four entries in a tree of
    // capacity 4 give {{1}, {2, 1}}: one in the root, two and one in the leaves.
    std::string f = cttest::bytes_of(path);
    std::vector<std::vector<int>> levels;
    std::vector<int32_t> here = {1};
    // The limit of 16 levels keeps the loop finite even if child words form a cycle.
    while (!here.empty() && levels.size() < 16) {
        std::vector<int> counts;
        std::vector<int32_t> below;
        for (int32_t pg : here) {
            size_t base = static_cast<size_t>(pg) * static_cast<size_t>(page);
            int u = cttest::le16(f, base + 4);
            counts.push_back(u);
            for (int i = 0; i <= u; ++i) {
                int32_t c = cttest::le32(f, base + 6 + static_cast<size_t>(i) * 18);
                if (c != -1)
                    below.push_back(c);
            }
        }
        levels.push_back(counts);
        here = below;
    }
    return levels;
}

// Opens a small database in a temporary directory and drives the key functions directly, without
// records. create() makes a fresh one for a test; tests that use several capacities call open()
// and initialise it themselves. insert(), remove() and scan() work on the current task, so
// db_enter has to come first.
class CtBtree : public testing::Test {
protected:
    // Leaves initialising to the caller, because the child process opens files that already hold
    // entries. capacity_ and where_ must be set here, since page() and key_path() are computed
    // from them.
    void open(int capacity, const std::string &dir)
    {
        capacity_ = capacity;
        where_ = dir;
        cttest::make_dict(dir, "bt", dict_text(capacity));
        ASSERT_EQ(sizes_.set(8192, 4), S_OKAY);
        task_ = cttest::new_task();
        ASSERT_EQ(dt_dbwdir(dir.c_str(), &task_), S_OKAY);
        ASSERT_EQ(dt_open("bt", "o", &task_), S_OKAY);
    }
    void create(int capacity)
    {
        // A failed ASSERT returns only from open(), so the caller has to check for it or it would
        // go on with a database that never opened.
        ASSERT_NO_FATAL_FAILURE(open(capacity, dir_.path()));
        ASSERT_EQ(dt_initialize(&task_, 0), S_OKAY);
        ASSERT_EQ(db_enter(0, &task_), S_OKAY);
    }
    void TearDown() override { cttest::end_task(&task_); }
    std::string key_path() const { return where_ + "/bt.k"; }
    int page() const { return 10 + 18 * capacity_; }

    // key_insert and key_delete get a bare pointer without a length, so the value must fill the
    // field's 8 bytes: "k100" becomes four letters and four zero bytes.
    static std::string sval(const std::string &s)
    {
        std::string v = s;
        v.resize(8, '\0');
        return v;
    }
    int insert(const Entry &e)
    {
        // An int goes in as its four bytes in machine order, which the checker reads back as
        // little-endian.
        std::string v = e.prefix == 0 ? std::string(reinterpret_cast<const char *>(&e.ival), 4) : sval(e.sval);
        return key_insert(e.prefix, v.data(), static_cast<int32_t>(e.addr));
    }
    int remove(const Entry &e)
    {
        std::string v = e.prefix == 0 ? std::string(reinterpret_cast<const char *>(&e.ival), 4) : sval(e.sval);
        return key_delete(e.prefix, v.data(), static_cast<int32_t>(e.addr));
    }
    // All entries of one field through the scans, forward or backward.
    std::vector<Entry> scan(int prefix, bool forward)
    {
        std::vector<Entry> out;
        EXPECT_EQ(key_init(prefix), S_OKAY);
        // Clears the position, so that KEYNEXT begins at the field's first entry and KEYPREV at
        // its last.
        key_boundary(KEYCLEAR, nullptr);
        int32_t dba;
        while (key_scan(forward ? KEYNEXT : KEYPREV, &dba) == S_OKAY) {
            Entry e{prefix, 0, "", static_cast<uint32_t>(dba)};
            // The scan returns only the address; the value is taken from the slot that the call
            // left in db_global, so it has to be copied before the next call.
            const char *v = db_global.keyl_slot + KEY_DATA;
            if (prefix == 0)
                std::memcpy(&e.ival, v, 4);
            else
                e.sval = std::string(v, strnlen(v, 8));
            out.push_back(e);
        }
        // The loop ends on any status other than S_OKAY, so this tells a proper end from an error
        // halfway.
        EXPECT_EQ(db_status, S_NOTFOUND);
        // A backward scan is turned round, so both directions are compared with the same ascending
        // list.
        if (!forward)
            std::reverse(out.begin(), out.end());
        return out;
    }
    // Compares the tree with the model in two ways: through the scans, each field in both
    // directions, and through the bytes of the file.
    void verify(const std::set<Entry> &model)
    {
        std::vector<Entry> want(model.begin(), model.end());
        std::vector<Entry> a0, a1;
        for (const Entry &e : want)
            (e.prefix == 0 ? a0 : a1).push_back(e);
        ASSERT_EQ(scan(0, true), a0);
        ASSERT_EQ(scan(1, true), a1);
        ASSERT_EQ(scan(0, false), a0);
        ASSERT_EQ(scan(1, false), a1);
        // Changes may still sit in the page cache, and the checker reads the file itself, so they
        // must be written out first.
        ASSERT_EQ(dio_flush(), S_OKAY);
        ASSERT_EQ(check_key_file(key_path(), page(), capacity_), want);
    }

    vlmtest::TempDir dir_;
    cttest::CacheSizes sizes_;
    DB_TASK task_{};
    int capacity_ = 4;
    // The directory of the database now open: dir_ itself, a subdirectory of it, or in the child
    // process the directory named by the parent.
    std::string where_;
};

void write_model(const std::string &path, const std::set<Entry> &model)
{
    // One entry per line, such as "0 -12 - 7". An empty string is written as "-", because reading
    // with >> skips blanks and would otherwise take the address for the string.
    std::ofstream o(path);
    for (const Entry &e : model)
        o << e.prefix << ' ' << e.ival << ' ' << (e.sval.empty() ? "-" : e.sval) << ' ' << e.addr << '\n';
}

std::set<Entry> read_model(const std::string &path)
{
    std::set<Entry> m;
    std::ifstream in(path);
    Entry e;
    while (in >> e.prefix >> e.ival >> e.sval >> e.addr) {
        if (e.sval == "-")
            e.sval.clear();
        m.insert(e);
    }
    return m;
}

// 100k random inserts and deletes per node capacity, duplicates on field a,
// both fields in one file; then the same checks in a new process.
TEST_F(CtBtree, DifferentialAgainstModel)
{
    // Small capacities, both even and odd, make splits and merges frequent and give the split
    // point different roundings.
    for (int capacity = 4; capacity <= 7; ++capacity) {
        SCOPED_TRACE("capacity " + std::to_string(capacity));
        // In the first round task_ is still all zero and there is nothing to close.
        if (task_.v) {
            ASSERT_EQ(dt_close(&task_), S_OKAY);
            ASSERT_EQ(dt_closetask(&task_), S_OKAY);
        }
        std::string sub = dir_ / ("c" + std::to_string(capacity));
        ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
        ASSERT_NO_FATAL_FAILURE(open(capacity, sub));
        ASSERT_EQ(dt_initialize(&task_, 0), S_OKAY);
        ASSERT_EQ(db_enter(0, &task_), S_OKAY);
        // The seed depends only on the capacity, so a failing run can be repeated with the same
        // operations.
        std::mt19937 rng(1234 + static_cast<unsigned>(capacity));
        std::set<Entry> model;
        // Holds the same entries as model, but in a vector, where a random one can be picked by
        // index. strings holds the values of field s now stored.
        std::vector<Entry> items;
        std::set<std::string> strings;
        for (int op = 0; op < 100000; ++op) {
            // 55 inserts against 45 deletes in a hundred leave about 10 more entries, so 100000
            // operations end near 10000, less the skipped inserts. The check for more than 5000
            // below rests on this.
            bool ins = items.empty() || rng() % 100 < 55;
            if (ins) {
                Entry e;
                e.prefix = static_cast<int>(rng() % 3 == 0);
                // Only 400 values, -200 to 199, for thousands of entries, so long runs of
                // duplicates form and spread over several nodes.
                e.ival = e.prefix == 0 ? static_cast<int>(rng() % 400) - 200 : 0;
                if (e.prefix == 1) {
                    char b[16];
                    std::snprintf(b, sizeof b, "s%05u", static_cast<unsigned>(rng() % 100000));
                    e.sval = b;
                    // Field s is declared unique, so a string already stored is skipped, not
                    // inserted with another address.
                    if (strings.count(e.sval))
                        continue;
                }
                e.addr = 1 + rng() % 60000;
                // An entry with the same value and the same address must be refused with an error.
                // The model stays as it is, so a later verify() would notice if the tree had
                // changed.
                if (model.count(e)) {
                    CaptureStderr();
                    ASSERT_EQ(insert(e), S_SYSERR);
                    ASSERT_NE(GetCapturedStderr().find("QXDBM0426E"), std::string::npos);
                    continue;
                }
                ASSERT_EQ(insert(e), S_OKAY) << show(e) << " op " << op;
                model.insert(e);
                items.push_back(e);
                if (e.prefix == 1)
                    strings.insert(e.sval);
            } else {
                size_t i = rng() % items.size();
                Entry e = items[i];
                ASSERT_EQ(remove(e), S_OKAY) << show(e) << " op " << op;
                model.erase(e);
                // The last item fills the gap, which avoids shifting the vector; the order of
                // items does not matter.
                items[i] = items.back();
                items.pop_back();
                if (e.prefix == 1)
                    strings.erase(e.sval);
                // On every seventh operation that deletes, the same entry is removed again; this
                // must report not found and change nothing.
                if (op % 7 == 0) {
                    ASSERT_EQ(remove(e), S_NOTFOUND);
                }
            }
            if (op % 97 == 0) {
                // A search by value alone finds the lowest address of the value.
                int v = static_cast<int>(rng() % 400) - 200;
                // Stored addresses start at 1, so an entry with address 0 sorts just before the
                // value's first real one. If the value is missing, lower_bound lands on a larger
                // value, on field s or at the end, and there becomes false.
                auto it = model.lower_bound(Entry{0, v, "", 0});
                bool there = it != model.end() && it->prefix == 0 && it->ival == v;
                ASSERT_EQ(key_init(0), S_OKAY);
                int32_t dba = 0;
                ASSERT_EQ(key_locpos(reinterpret_cast<const char *>(&v), &dba), there ? S_OKAY : S_NOTFOUND);
                if (there) {
                    ASSERT_EQ(static_cast<uint32_t>(dba), it->addr);
                }
            }
            // verify() reads the whole tree several times, so it runs at most five times per
            // capacity, at operations 19999, 39999 and so on up to 99999.
            if (op % 20000 == 19999) {
                ASSERT_NO_FATAL_FAILURE(verify(model));
            }
        }
        ASSERT_GT(model.size(), 5000u);
        // The database is closed before the child process opens the same files.
        ASSERT_EQ(dt_close(&task_), S_OKAY);
        write_model(sub + "/model.txt", model);
        vlmtest::RunResult r = cttest::run_child("CtBtreeChild.Verify",
                                                 {"CT_BTREE_DIR=" + sub, "CT_BTREE_CAP=" + std::to_string(capacity)});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // The exit status alone is not enough: a test that was skipped or not found by the filter
        // also ends with 0, but then the summary does not count one passed test.
        ASSERT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    }
}

// The child half of the differential test: the files reopened in a new process.
class CtBtreeChild : public CtBtree {};

TEST_F(CtBtreeChild, Verify)
{
    const char *dir = std::getenv("CT_BTREE_DIR");
    const char *cap = std::getenv("CT_BTREE_CAP");
    // In an ordinary run of the suite the variables are not set and the test skips itself.
    if (!dir || !cap)
        GTEST_SKIP() << "run by CtBtree.DifferentialAgainstModel";
    // No dt_initialize here: the child has to find the entries that its parent stored.
    ASSERT_NO_FATAL_FAILURE(open(std::atoi(cap), dir));
    ASSERT_EQ(db_enter(0, &task_), S_OKAY);
    std::set<Entry> model = read_model(std::string(dir) + "/model.txt");
    // read_model gives an empty set when the file cannot be opened, so this separates a lost model
    // from a wrong tree.
    ASSERT_FALSE(model.empty());
    std::vector<Entry> want(model.begin(), model.end());
    ASSERT_EQ(check_key_file(std::string(dir) + "/bt.k", page(), capacity_), want);
    std::vector<Entry> a0, a1;
    for (const Entry &e : want)
        (e.prefix == 0 ? a0 : a1).push_back(e);
    ASSERT_EQ(scan(0, true), a0);
    ASSERT_EQ(scan(1, false), a1);
}

// Entries appended at the right edge of the tree (each above every entry
// there is) split their nodes so that the left one stays full: every node but
// the rightmost of its level keeps S - 2 entries, at every level. Elsewhere a
// node still splits at its middle. The tree then takes random changes and
// reads back in a new process like any other.
TEST_F(CtBtree, RightEdgeAppendsLeaveFullNodes)
{
    // A node splits when it would hold S entries. At the right edge the left node keeps S - 2, one
    // goes up and one starts the new node: 33 + 1 + 1 for capacity 35. For capacity 4 that is 2 +
    // 1 + 1, the same as a split at the middle, so the larger capacities are needed to tell the
    // two apart.
    struct Case {
        int capacity;
        int appends;
    } cases[] = {{4, 200}, {5, 300}, {7, 400}, {35, 2000}};
    for (const Case &c : cases) {
        SCOPED_TRACE("capacity " + std::to_string(c.capacity));
        if (task_.v) {
            ASSERT_EQ(dt_close(&task_), S_OKAY);
            ASSERT_EQ(dt_closetask(&task_), S_OKAY);
        }
        std::string sub = dir_ / ("r" + std::to_string(c.capacity));
        ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
        ASSERT_NO_FATAL_FAILURE(open(c.capacity, sub));
        ASSERT_EQ(dt_initialize(&task_, 0), S_OKAY);
        ASSERT_EQ(db_enter(0, &task_), S_OKAY);
        std::set<Entry> model;
        // Field s (prefix 1) ends the file: its ascending strings are appends.
        // Field a's ascending values land before them, inside the tree.
        for (int i = 0; i < c.appends; ++i) {
            char b[16];
            // Five digits with leading zeros make the order of the strings that of the numbers, so
            // each entry sorts above all those before it.
            std::snprintf(b, sizeof b, "s%05d", i);
            Entry e{1, 0, b, static_cast<uint32_t>(1 + i)};
            ASSERT_EQ(insert(e), S_OKAY) << show(e);
            model.insert(e);
        }
        ASSERT_NO_FATAL_FAILURE(verify(model));
        std::vector<std::vector<int>> levels = level_counts(key_path(), page());
        // verify() has just flushed the file that level_counts reads. With a single level the loop
        // below would check nothing.
        ASSERT_GE(levels.size(), 2u);
        // Level 0 is the root, which has no left neighbours. The condition n + 1 leaves out the
        // rightmost node of each level, which is still filling.
        for (size_t l = 1; l < levels.size(); ++l)
            for (size_t n = 0; n + 1 < levels[l].size(); ++n)
                EXPECT_EQ(levels[l][n], c.capacity - 2) << "level " << l << " node " << n;

        // Ascending values of field a go in before field s's entries: inside
        // the tree, not at its edge.
        for (int i = 0; i < c.appends; ++i) {
            Entry e{0, i, "", 1};
            ASSERT_EQ(insert(e), S_OKAY) << show(e);
            model.insert(e);
        }
        ASSERT_NO_FATAL_FAILURE(verify(model));

        // Random changes on the appended tree: deletions merge and rotate its
        // nodes, inserts between its entries split them at the middle.
        std::mt19937 rng(77 + static_cast<unsigned>(c.capacity));
        std::vector<Entry> items(model.begin(), model.end());
        for (int op = 0; op < 2 * c.appends; ++op) {
            if (rng() % 2 == 0 && !items.empty()) {
                size_t i = rng() % items.size();
                ASSERT_EQ(remove(items[i]), S_OKAY) << show(items[i]);
                model.erase(items[i]);
                items[i] = items.back();
                items.pop_back();
            } else {
                // Addresses start at 2, so these entries never meet the ascending ones of field a,
                // which all have address 1. Only an earlier random entry can be the same, and that
                // case is skipped.
                Entry e{0, static_cast<int>(rng() % static_cast<unsigned>(c.appends)), "",
                        2 + static_cast<uint32_t>(rng() % 50000)};
                if (model.count(e))
                    continue;
                ASSERT_EQ(insert(e), S_OKAY) << show(e);
                model.insert(e);
                items.push_back(e);
            }
        }
        // And appends again, onto whatever the changes left at the edge.
        for (int i = 0; i < c.appends; ++i) {
            char b[16];
            // The letter t sorts after s, so these entries go above whatever is left of the first
            // strings and land at the right edge again.
            std::snprintf(b, sizeof b, "t%05d", i);
            Entry e{1, 0, b, 1};
            ASSERT_EQ(insert(e), S_OKAY) << show(e);
            model.insert(e);
        }
        ASSERT_NO_FATAL_FAILURE(verify(model));
        ASSERT_EQ(dt_close(&task_), S_OKAY);
        write_model(sub + "/model.txt", model);
        vlmtest::RunResult r = cttest::run_child("CtBtreeChild.Verify",
                                                 {"CT_BTREE_DIR=" + sub, "CT_BTREE_CAP=" + std::to_string(c.capacity)});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        ASSERT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    }
}

// Follows one split and one merge of the root byte by byte. In the file, page p starts at p times
// the page size, its used count is at offset 4 and its first slot at offset 6.
TEST_F(CtBtree, RootSplitAndCollapse)
{
    ASSERT_NO_FATAL_FAILURE(create(4)); // S = 4, mid_slot = 2
    for (int v : {10, 20, 30})
        ASSERT_EQ(insert(Entry{0, v, "", 1}), S_OKAY);
    ASSERT_EQ(dio_flush(), S_OKAY);
    std::string f = cttest::bytes_of(key_path());
    EXPECT_EQ(cttest::le16(f, static_cast<size_t>(page()) + 4), 3) << "root holds S - 1 entries";
    // The fourth entry does not fit beside 10, 20 and 30: 30 goes up, 10 and 20 go left, 40 goes
    // right.
    ASSERT_EQ(insert(Entry{0, 40, "", 1}), S_OKAY);
    ASSERT_EQ(dio_flush(), S_OKAY);
    f = cttest::bytes_of(key_path());
    size_t P = static_cast<size_t>(page());
    EXPECT_EQ(cttest::le16(f, P + 4), 1) << "root keeps the middle entry";
    // Slot 0 starts at offset 6 with the child word and the prefix, so its value is 6 bytes
    // further on. The next child word is one slot of 18 bytes after the first.
    EXPECT_EQ(cttest::le32(f, P + 6 + 6), 30);
    int32_t l = cttest::le32(f, P + 6), r = cttest::le32(f, P + 6 + 18);
    // The root stays page 1, so both halves move to newly handed out pages.
    EXPECT_EQ(l, 2);
    EXPECT_EQ(r, 3);
    EXPECT_EQ(cttest::le16(f, 2 * P + 4), 2) << "left holds mid_slot entries";
    EXPECT_EQ(cttest::le16(f, 3 * P + 4), 1) << "right holds S - mid_slot - 1 entries";
    EXPECT_EQ(cttest::le32(f, 4), 4) << "next free page";

    // Removing from the fullest-possible-to-merge pair collapses the root.
    ASSERT_EQ(remove(Entry{0, 40, "", 1}), S_OKAY);
    ASSERT_EQ(dio_flush(), S_OKAY);
    f = cttest::bytes_of(key_path());
    EXPECT_EQ(cttest::le16(f, P + 4), 3) << "the root took both children back";
    EXPECT_EQ(cttest::le32(f, P + 6), -1) << "the root is a leaf again";
    std::vector<Entry> all = check_key_file(key_path(), page(), 4);
    EXPECT_EQ(all.size(), 3u);
    int32_t head = cttest::le32(f, 0);
    // The test does not fix which page is freed first, but the one at the head must link to the
    // other.
    EXPECT_TRUE(head == 2 || head == 3);
    EXPECT_EQ(cttest::le32(f, static_cast<size_t>(head) * P + 6), head == 2 ? 3 : 2) << "both pages freed";
}

TEST_F(CtBtree, DuplicatesFollowAddressOrder)
{
    ASSERT_NO_FATAL_FAILURE(create(5));
    // Inserted out of order, so the 5, 7, 9 found below comes from the tree and not from the order
    // of the calls.
    for (uint32_t a : {5u, 9u, 7u})
        ASSERT_EQ(insert(Entry{0, 77, "", a}), S_OKAY);
    CaptureStderr();
    EXPECT_EQ(insert(Entry{0, 77, "", 9}), S_SYSERR);
    EXPECT_NE(GetCapturedStderr().find("QXDBM0426E *** db_QUARRY database error -901 - system error"),
              std::string::npos);
    ASSERT_EQ(key_init(0), S_OKAY);
    int v = 77;
    int32_t dba = 0;
    // The search by value stops at the lowest address and also sets the position from which the
    // KEYNEXT calls go on.
    ASSERT_EQ(key_locpos(reinterpret_cast<const char *>(&v), &dba), S_OKAY);
    EXPECT_EQ(dba, 5);
    ASSERT_EQ(key_scan(KEYNEXT, &dba), S_OKAY);
    EXPECT_EQ(dba, 7);
    ASSERT_EQ(key_scan(KEYNEXT, &dba), S_OKAY);
    EXPECT_EQ(dba, 9);
    // Off the end: 2, then the scan starts again from the first entry.
    EXPECT_EQ(key_scan(KEYNEXT, &dba), S_NOTFOUND);
    EXPECT_EQ(key_scan(KEYNEXT, &dba), S_OKAY);
    EXPECT_EQ(dba, 5);
    CaptureStderr();
    // Address 6 falls between the stored 5 and 7: a delete must match the address as well as the
    // value. Not finding it is an ordinary result, so unlike the repeated insert it prints
    // nothing.
    EXPECT_EQ(remove(Entry{0, 77, "", 6}), S_NOTFOUND);
    EXPECT_EQ(GetCapturedStderr(), "");
}

TEST_F(CtBtree, FieldsSharingAFileStayApart)
{
    ASSERT_NO_FATAL_FAILURE(create(4));
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(insert(Entry{0, i, "", 1}), S_OKAY);
        char name[16];
        // The numbers run from 100 to 129, all with three digits, so the strings sort in the order
        // of their numbers.
        std::snprintf(name, sizeof name, "k%d", 100 + i);
        ASSERT_EQ(insert(Entry{1, 0, name, 1}), S_OKAY);
    }
    std::vector<Entry> a = scan(0, true), s = scan(1, false);
    EXPECT_EQ(a.size(), 30u);
    EXPECT_EQ(s.size(), 30u);
    // A scan of a from its last entry runs into s's prefix and ends with 2.
    ASSERT_EQ(key_init(0), S_OKAY);
    int32_t dba;
    ASSERT_EQ(key_boundary(KEYLAST, &dba), S_OKAY);
    EXPECT_EQ(key_scan(KEYNEXT, &dba), S_NOTFOUND);
    EXPECT_EQ(key_scan(KEYPREV, &dba), S_OKAY) << "previous from the end gives a's last entry";
    // Bytes 4 and 5 of the slot are the prefix; zero shows that the scan came back to field a and
    // did not stop on an entry of field s.
    EXPECT_EQ(std::memcmp(db_global.keyl_slot + 4, "\0\0", 2), 0);
    // Deleting everything leaves an empty root and every other page free.
    for (const Entry &e : a)
        ASSERT_EQ(remove(e), S_OKAY);
    for (const Entry &e : s)
        ASSERT_EQ(remove(e), S_OKAY);
    ASSERT_EQ(dio_flush(), S_OKAY);
    // The checker accepts an empty root and reports any other page that is not on the free chain,
    // so an empty result without failures means that the merges gave back all the pages.
    EXPECT_TRUE(check_key_file(key_path(), page(), 4).empty());
    ASSERT_EQ(key_init(1), S_OKAY);
    EXPECT_EQ(key_boundary(KEYFRST, &dba), S_NOTFOUND);
}

} // namespace
