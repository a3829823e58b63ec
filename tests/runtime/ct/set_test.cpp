// Sets: insertion orders, a random connect/disconnect run checked byte by
// byte against a model, disconnect-and-delete, and saved currency.
#include <algorithm>
#include <list>
#include <map>
#include <random>

#include "tests/runtime/ct/ct_test_util.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// All three sets from dir to ent share one member type, so a single ent can sit in bag, sorted and
// front at once, each with its own insertion rule. ent has no key field, so the tests reach its
// records by address or through a set. One timestamped set is enough to switch set timestamps on
// for the whole database, which the size check in SavedCurrencyComesBackExactly counts on.
const char *kSetDb = R"(database sdb 1024
file s.d data
file s.k key
file s.sys data
record dir s.d
field dname int unique s.k
record ent s.d
field key int
field name char[8]
system sys s.sys
set dirs last sys
member dir
set bag last dir
member ent
set sorted asc dir
member ent sort key
set front first dir timestamped
member ent
)";

// Record types count from 10000 and sets from 20000 in the order kSetDb declares them. A
// declaration put in between shifts the numbers after it, and also the table indexes the tests
// derive from them, such as SORTED - 20000 = 2.
constexpr int DIR = 10000, ENT = 10001;
constexpr int DIRS = 20000, BAG = 20001, SORTED = 20002, FRONT = 20003;

// Handed to dt_fillnew as raw bytes, so members must keep the order and sizes of ent's fields in
// kSetDb.
struct Ent {
    int32_t key;
    char name[8];
};

class CtSets : public testing::Test {
protected:
    void SetUp() override
    {
        cttest::make_dict(dir_.path(), "sdb", kSetDb);
        task_ = cttest::new_task();
        ASSERT_EQ(dt_dbwdir(dir_.path().c_str(), &task_), S_OKAY);
        ASSERT_EQ(dt_open("sdb", "o", &task_), S_OKAY);
        ASSERT_EQ(dt_initialize(&task_, 0), S_OKAY);
    }
    void TearDown() override { cttest::end_task(&task_); }
    // n becomes the unique dname, so each call within a test needs a new number. The helpers that
    // return a value use EXPECT, because ASSERT compiles only in functions returning void; after a
    // failure the test goes on with whatever address cr() gives.
    int32_t add_dir(int n)
    {
        EXPECT_EQ(dt_fillnew(DIR, &n, &task_, 0), S_OKAY);
        return cr();
    }
    int32_t add_ent(int key)
    {
        Ent e{key, {}};
        std::snprintf(e.name, sizeof e.name, "e%d", key);
        EXPECT_EQ(dt_fillnew(ENT, &e, &task_, 0), S_OKAY);
        return cr();
    }
    int32_t cr()
    {
        int32_t d = 0;
        EXPECT_EQ(dt_crget(&d, &task_, 0), S_OKAY);
        return d;
    }
    // dt_connect is given only the set: the owner comes from the set's currency and the member
    // from the current record, so both are put in place first. A failed ASSERT leaves just this
    // helper, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void connect(int set, int32_t owner, int32_t member)
    {
        ASSERT_EQ(dt_csoset(set, &owner, &task_, 0), S_OKAY);
        ASSERT_EQ(dt_crset(&member, &task_, 0), S_OKAY);
        ASSERT_EQ(dt_connect(set, &task_, 0), S_OKAY);
    }
    // Walks the set through the library's own navigation. It moves currency: afterwards owner is
    // the set's current owner and the last member found is the current record, and some tests
    // build on that. Any status but S_OKAY ends the walk, so an error shows up as a list that is
    // too short.
    std::vector<int32_t> members(int set, int32_t owner)
    {
        std::vector<int32_t> out;
        EXPECT_EQ(dt_csoset(set, &owner, &task_, 0), S_OKAY);
        for (int st = dt_findfm(set, &task_, 0); st == S_OKAY; st = dt_findnm(set, &task_, 0))
            out.push_back(cr());
        return out;
    }
    vlmtest::TempDir dir_;
    DB_TASK task_{};
};

// Byte-level view of the data file: slot of a db address (file 0).
struct Slots {
    std::string f;
    // Bytes per page, slots per page and bytes per slot, as the opened file's table entry gives
    // them.
    int page, slots, size;
    // The low 24 bits of an address are a slot number counted from 1; page zero holds no slots and
    // each page starts with 4 bytes before its first slot. With 1024-byte pages of 10 slots of 100
    // bytes, slot 10 is at 1024 + 4 + 900 = 1928 and slot 11 at 2048 + 4 = 2052. Address 0 has no
    // slot and must not be passed.
    const char *at(int32_t dba) const
    {
        int32_t s = dba & 0xFFFFFF;
        size_t pg = static_cast<size_t>((s - 1) / slots + 1);
        return f.data() + pg * static_cast<size_t>(page) + 4 + static_cast<size_t>((s - 1) % slots) * size;
    }
};

// Checks one set instance from the file's bytes: count, first and last, the
// previous links, every member's owner; returns the chain.
std::vector<int32_t> check_chain(const Slots &sl, int32_t owner, int set_off, int mem_off)
{
    std::vector<int32_t> chain;
    const char *o = sl.at(owner);
    // An owner's set field is count, first, last; a member's is owner, previous, next. Each part
    // is 4 bytes, at offsets 0, 4 and 8.
    int32_t count = get32(o + set_off), first = get32(o + set_off + 4), last = get32(o + set_off + 8);
    int32_t prev = 0;
    for (int32_t m = first; m != 0; m = get32(sl.at(m) + mem_off + 8)) {
        const char *mp = sl.at(m) + mem_off;
        EXPECT_EQ(get32(mp), owner) << "owner field of " << m;
        EXPECT_EQ(get32(mp + 4), prev) << "previous link of " << m;
        chain.push_back(m);
        prev = m;
        // Far above the 400 records the random test creates, so only a cycle in the links gets
        // here.
        if (chain.size() > 100000) {
            ADD_FAILURE() << "loop";
            break;
        }
    }
    // After the loop prev is the last member visited, or 0 for an empty chain, where the stored
    // last link must be 0 as well.
    EXPECT_EQ(last, prev);
    EXPECT_EQ(count, static_cast<int32_t>(chain.size()));
    if (count == 0) {
        EXPECT_EQ(first, 0);
    }
    return chain;
}

TEST_F(CtSets, SortedInsertionAfterEquals)
{
    int32_t d = add_dir(1);
    std::map<int32_t, int> key_of;
    std::vector<int32_t> e;
    for (int k : {2, 1, 3, 2}) {
        e.push_back(add_ent(k));
        ASSERT_NO_FATAL_FAILURE(connect(SORTED, d, e.back()));
    }
    int32_t n = add_ent(2);
    ASSERT_NO_FATAL_FAILURE(connect(SORTED, d, n));
    int32_t cm;
    ASSERT_EQ(dt_csoget(SORTED, &cm, &task_, 0), S_OKAY);
    // Order: 1, first 2, second 2, the new 2, 3.
    EXPECT_EQ(members(SORTED, d), (std::vector<int32_t>{e[1], e[0], e[3], n, e[2]}));
    // Changing a sort field moves the record to its sorted place.
    ASSERT_EQ(dt_crset(&e[1], &task_, 0), S_OKAY);
    // The record with key 1 leaves the front and, with 5, goes behind the 3.
    int k = 5;
    // Fields of the second record type start at 1000, so this is ent's key. The write goes to the
    // current record, which members() had left on the last member; hence the dt_crset before it.
    ASSERT_EQ(dt_crwrite(0 + 1000, &k, &task_, 0), S_OKAY);
    EXPECT_EQ(members(SORTED, d), (std::vector<int32_t>{e[0], e[3], n, e[2], e[1]}));
    int32_t cnt = 0;
    // Counts for the owner that members() has just made current.
    ASSERT_EQ(dt_members(SORTED, &cnt, &task_, 0), S_OKAY);
    EXPECT_EQ(cnt, 5);
}

// A sorted set whose member chain is damaged into a cycle: a connect that
// walks it for its place answers with a status instead of walking for ever.
TEST_F(CtSets, ConnectRefusesACyclicChain)
{
    int32_t d = add_dir(1);
    std::vector<int32_t> e;
    for (int k : {1, 2, 3}) {
        e.push_back(add_ent(k));
        ASSERT_NO_FATAL_FAILURE(connect(SORTED, d, e.back()));
    }
    // The last member's next link back to the first, written to the file.
    ASSERT_EQ(db_enter(0, &task_), S_OKAY);
    const int set = SORTED - 20000;
    char *rec;
    // r_gmem takes the 12-byte member field out of the record and r_pmem puts it back. The check
    // for a next link of 0 in between proves that e[2] really is the tail before it is pointed at
    // e[0].
    ASSERT_EQ(dio_read(e[2], &rec, NOPGHOLD), S_OKAY);
    char mem[12];
    ASSERT_EQ(r_gmem(set, rec, mem), S_OKAY);
    ASSERT_EQ(get32(mem + 8), 0);
    put32(mem + 8, e[0]);
    ASSERT_EQ(r_pmem(set, rec, mem), S_OKAY);
    ASSERT_EQ(dio_write(e[2], nullptr, 0), S_OKAY);
    // A new task has to take the chain from the file, damage included.
    cttest::end_task(&task_);
    task_ = cttest::new_task();
    ASSERT_EQ(dt_dbwdir(dir_.path().c_str(), &task_), S_OKAY);
    ASSERT_EQ(dt_open("sdb", "o", &task_), S_OKAY);
    // Key 9 is above 1, 2 and 3, so the search for its place passes every member and enters the
    // cycle; a key of 2 could find its place before that.
    int32_t n = add_ent(9);
    ASSERT_EQ(dt_csoset(SORTED, &d, &task_, 0), S_OKAY);
    ASSERT_EQ(dt_crset(&n, &task_, 0), S_OKAY);
    CaptureStderr();
    EXPECT_EQ(dt_connect(SORTED, &task_, 0), S_SYSERR);
    EXPECT_NE(GetCapturedStderr().find("member chain longer than its count"), std::string::npos);
}

TEST_F(CtSets, OrdersAndNavigationEdges)
{
    int32_t d = add_dir(1);
    int32_t a = add_ent(1), b = add_ent(2), c = add_ent(3);
    // Empty set: first member 1, current record kept; count 0.
    ASSERT_EQ(dt_csoset(BAG, &d, &task_, 0), S_OKAY);
    ASSERT_EQ(dt_crset(&a, &task_, 0), S_OKAY);
    EXPECT_EQ(dt_findfm(BAG, &task_, 0), S_EOS);
    EXPECT_EQ(cr(), a);
    // Starts at -1 so that the 0 expected below must have been written by the call.
    int32_t cnt = -1;
    ASSERT_EQ(dt_members(BAG, &cnt, &task_, 0), S_OKAY);
    EXPECT_EQ(cnt, 0);
    EXPECT_EQ(dt_ismember(BAG, &task_, 0), S_EOS);
    for (int32_t m : {a, b, c})
        ASSERT_NO_FATAL_FAILURE(connect(FRONT, d, m));
    EXPECT_EQ(members(FRONT, d), (std::vector<int32_t>{c, b, a})) << "order 'f' inserts at the front";
    // The walk in members() ended on a, which is already in FRONT.
    CaptureStderr();
    EXPECT_EQ(dt_connect(FRONT, &task_, 0), S_ISOWNED);
    EXPECT_NE(GetCapturedStderr().find("QXDBM0194E"), std::string::npos);
    // Walking past the end returns 1 and then starts over.
    ASSERT_EQ(dt_findlm(FRONT, &task_, 0), S_OKAY);
    EXPECT_EQ(cr(), a);
    EXPECT_EQ(dt_findnm(FRONT, &task_, 0), S_EOS);
    ASSERT_EQ(dt_findnm(FRONT, &task_, 0), S_OKAY);
    EXPECT_EQ(cr(), c);
    // Disconnecting the last member returns 1; another returns 0 with its successor current.
    int32_t m = a;
    // dt_discon removes the set's current member, so that is what is chosen here. The chain is c,
    // b, a: a has no successor, c has b.
    ASSERT_EQ(dt_csmset(FRONT, &m, &task_, 0), S_OKAY);
    EXPECT_EQ(dt_discon(FRONT, &task_, 0), S_EOS);
    EXPECT_EQ(cr(), a);
    m = c;
    ASSERT_EQ(dt_csmset(FRONT, &m, &task_, 0), S_OKAY);
    EXPECT_EQ(dt_discon(FRONT, &task_, 0), S_OKAY);
    int32_t now;
    ASSERT_EQ(dt_csoget(FRONT, &now, &task_, 0), S_OKAY);
    // The timestamped set carries the owner file's counter.
    std::string bytes;
    ASSERT_EQ(dio_flush(), S_OKAY);
    EXPECT_GT(dio_pzgetts(0), 0u);
    uint32_t ts = 0;
    ASSERT_EQ(dt_utscs(FRONT, &ts, &task_, 0), S_OKAY);
    EXPECT_EQ(ts, dio_pzgetts(0));
    // Currency refusals.
    int32_t none = 0;
    // A null owner clears the set's currency.
    ASSERT_EQ(dt_csoset(BAG, nullptr, &task_, 0), S_OKAY);
    CaptureStderr();
    EXPECT_EQ(dt_csoget(BAG, &none, &task_, 0), S_NOCO);
    EXPECT_EQ(none, 0);
    EXPECT_EQ(GetCapturedStderr(), "") << "dt_csoget is silent";
    // BAG has no current owner at this point, yet the answer is S_INVOWN and not S_NOCO: a dir,
    // which owns BAG, can never own DIRS.
    EXPECT_EQ(dt_setoo(DIRS, BAG, &task_, 0), S_INVOWN);
    ASSERT_EQ(dt_crset(&a, &task_, 0), S_OKAY);
    // a was disconnected from FRONT above, and as an ent it cannot own BAG either, which the next
    // call checks.
    EXPECT_EQ(dt_setmr(FRONT, &task_, 0), S_NOTCON);
    EXPECT_EQ(dt_setor(BAG, &task_, 0), S_INVOWN);
    // dt_setmo: the owner of a member set becomes the member of the system's set.
    ASSERT_NO_FATAL_FAILURE(connect(BAG, d, a));
    ASSERT_EQ(dt_setmo(DIRS, BAG, &task_, 0), S_NOTCON) << "the dir is not connected to the system yet";
    int32_t sys = db_global.curr_db_table->sysdba;
    ASSERT_NO_FATAL_FAILURE(connect(DIRS, sys, d));
    ASSERT_EQ(dt_csoset(BAG, &d, &task_, 0), S_OKAY);
    ASSERT_EQ(dt_setmo(DIRS, BAG, &task_, 0), S_OKAY);
    int32_t o, mm;
    ASSERT_EQ(dt_csoget(DIRS, &o, &task_, 0), S_OKAY);
    EXPECT_EQ(o, sys);
    // Index 0 is DIRS, the first set declared.
    EXPECT_EQ(db_global.curr_mem[0], d);
    (void)mm;
}

TEST_F(CtSets, RandomConnectDisconnectMatchesBytes)
{
    // A fixed seed repeats the same run, so a failure can be reproduced.
    std::mt19937 rng(99);
    std::vector<int32_t> dirs, ents;
    std::map<int32_t, int> key;
    for (int i = 0; i < 12; ++i)
        dirs.push_back(add_dir(i));
    for (int i = 0; i < 400; ++i) {
        // 400 records over 50 keys give about eight per key, so the rule for equal keys is
        // exercised often.
        int k = static_cast<int>(rng() % 50);
        ents.push_back(add_ent(k));
        key[ents.back()] = k;
    }
    // Model: per set, per owner, the chain; per member, its owner.
    std::map<int32_t, std::list<int32_t>> bag, sorted;
    std::map<int32_t, int32_t> in_bag, in_sorted;
    for (int op = 0; op < 10000; ++op) {
        bool use_sorted = rng() % 2;
        int set = use_sorted ? SORTED : BAG;
        auto &chains = use_sorted ? sorted : bag;
        auto &owner_of = use_sorted ? in_sorted : in_bag;
        int32_t m = ents[rng() % ents.size()];
        // Membership in the model decides the operation: a member of the set is taken out, a
        // non-member is connected to a random dir. So no connect is ever refused as already owned.
        auto it = owner_of.find(m);
        if (it != owner_of.end()) {
            ASSERT_EQ(dt_csmset(set, &m, &task_, 0), S_OKAY);
            int32_t o;
            ASSERT_EQ(dt_csoget(set, &o, &task_, 0), S_OKAY);
            ASSERT_EQ(o, it->second);
            auto &ch = chains[o];
            auto pos = std::find(ch.begin(), ch.end(), m);
            // Taken before the erase below, which invalidates pos. No successor means m was last,
            // and dt_discon must then answer S_EOS.
            auto nxt = std::next(pos);
            int st = dt_discon(set, &task_, 0);
            ASSERT_EQ(st, nxt == ch.end() ? S_EOS : S_OKAY);
            ASSERT_EQ(cr(), m);
            ch.erase(pos);
            owner_of.erase(it);
        } else {
            int32_t o = dirs[rng() % dirs.size()];
            ASSERT_NO_FATAL_FAILURE(connect(set, o, m));
            auto &ch = chains[o];
            if (use_sorted) {
                // The first strictly greater key puts m after its equals: a 20 added to 10, 20,
                // 20, 30 goes just before the 30.
                auto pos = std::find_if(ch.begin(), ch.end(), [&](int32_t x) { return key[x] > key[m]; });
                ch.insert(pos, m);
            } else {
                ch.push_back(m);
            }
            owner_of[m] = o;
        }
    }
    // Closed so that the bytes read below hold the whole run; the reopen supplies the table
    // entries with the offsets.
    ASSERT_EQ(dt_close(&task_), S_OKAY);
    // Check the file's bytes with the layout the dictionary gives.
    ASSERT_EQ(dt_open("sdb", "o", &task_), S_OKAY);
    const FILE_ENTRY &fe = db_global.file_table[0];
    Slots sl{cttest::bytes_of(dir_ / "s.d"), fe.ft_pgsize, fe.ft_slots, fe.ft_slsize};
    const SET_ENTRY *st = db_global.set_table;
    const MEMBER_ENTRY *mt = db_global.member_table;
    for (int32_t d : dirs) {
        // Index 1 is BAG and 2 is SORTED. The set entry gives the offset of the owner's field and
        // the index of its member entry, which gives the offset in the ent. For a dir never used,
        // bag[d] creates an empty list, to be matched by an empty chain.
        EXPECT_EQ(check_chain(sl, d, st[1].st_own_ptr, mt[st[1].st_members].mt_mem_ptr),
                  std::vector<int32_t>(bag[d].begin(), bag[d].end()));
        EXPECT_EQ(check_chain(sl, d, st[2].st_own_ptr, mt[st[2].st_members].mt_mem_ptr),
                  std::vector<int32_t>(sorted[d].begin(), sorted[d].end()));
    }
    // check_chain sees only records reachable from a dir. This pass covers the others too, whose
    // owner field must be 0 after a disconnect.
    for (int32_t e : ents) {
        EXPECT_EQ(get32(sl.at(e) + mt[st[1].st_members].mt_mem_ptr), in_bag.count(e) ? in_bag[e] : 0);
        EXPECT_EQ(get32(sl.at(e) + mt[st[2].st_members].mt_mem_ptr), in_sorted.count(e) ? in_sorted[e] : 0);
    }
}

TEST_F(CtSets, DisdelEmptiesOwnedSetThenDeletes)
{
    int32_t d = add_dir(1), other = add_dir(2);
    std::vector<int32_t> e;
    for (int i = 0; i < 5; ++i) {
        e.push_back(add_ent(i));
        // Every ent belongs to two sets under different owners, so emptying d's set can be told
        // apart from touching the other one.
        ASSERT_NO_FATAL_FAILURE(connect(BAG, d, e.back()));
        ASSERT_NO_FATAL_FAILURE(connect(SORTED, other, e.back()));
    }
    int32_t sys = db_global.curr_db_table->sysdba;
    // d becomes a member as well as an owner, so dt_disdel has to take it out of DIRS besides
    // emptying BAG.
    ASSERT_NO_FATAL_FAILURE(connect(DIRS, sys, d));
    ASSERT_EQ(dt_crset(&d, &task_, 0), S_OKAY);
    CaptureStderr();
    EXPECT_EQ(dt_delete(&task_, 0), S_HASMEM);
    GetCapturedStderr();
    ASSERT_EQ(dt_crset(&d, &task_, 0), S_OKAY);
    ASSERT_EQ(dt_disdel(&task_, 0), S_OKAY);
    int32_t c;
    EXPECT_EQ(dt_crget(&c, &task_, 0), S_NOCR);
    int dn = 1;
    EXPECT_EQ(dt_keyfind(0, &dn, &task_, 0), S_NOTFOUND) << "the owner is gone";
    for (int32_t m : e) {
        ASSERT_EQ(dt_crset(&m, &task_, 0), S_OKAY) << "members are kept";
        EXPECT_EQ(dt_ismember(BAG, &task_, 0), S_EOS);
        EXPECT_EQ(dt_ismember(SORTED, &task_, 0), S_OKAY) << "other sets keep them";
    }
    EXPECT_TRUE(members(DIRS, sys).empty());
    // A member deleted with dt_disdel leaves its sets first.
    ASSERT_EQ(dt_crset(&e[2], &task_, 0), S_OKAY);
    // BAG went with its owner, so e[2] is now only in SORTED and its neighbours e[1] and e[3] must
    // be linked to each other.
    ASSERT_EQ(dt_disdel(&task_, 0), S_OKAY);
    EXPECT_EQ(members(SORTED, other), (std::vector<int32_t>{e[0], e[1], e[3], e[4]}));
}

TEST_F(CtSets, SavedCurrencyComesBackExactly)
{
    int32_t d = add_dir(1), d2 = add_dir(2);
    int32_t a = add_ent(1), b = add_ent(2);
    ASSERT_NO_FATAL_FAILURE(connect(BAG, d, a));
    ASSERT_NO_FATAL_FAILURE(connect(BAG, d, b));
    ASSERT_NO_FATAL_FAILURE(connect(SORTED, d2, a));
    ASSERT_EQ(dt_findfm(BAG, &task_, 0), S_OKAY);
    int32_t *buf = nullptr, size = 0;
    ASSERT_EQ(dt_rdcurr(&buf, &size, &task_), S_OKAY);
    int N = db_global.size_st;
    // The timestamped set turns set timestamps on; record timestamps are off.
    EXPECT_EQ(size, 4 * (2 * N + 1) + 4 * N);
    // Copies, because the calls below change these arrays in place.
    std::vector<int32_t> own(db_global.curr_own, db_global.curr_own + N), mem(db_global.curr_mem, db_global.curr_mem + N);
    int32_t rec = cr();
    // This and the next three calls move the current record, BAG's member and the owners of two
    // sets, so a restore that skips one of them is noticed.
    ASSERT_EQ(dt_findnm(BAG, &task_, 0), S_OKAY);
    ASSERT_EQ(dt_csoset(SORTED, nullptr, &task_, 0), S_OKAY);
    ASSERT_EQ(dt_csoset(DIRS, nullptr, &task_, 0), S_OKAY);
    ASSERT_EQ(dt_crset(&d2, &task_, 0), S_OKAY);
    ASSERT_EQ(dt_wrcurr(buf, &task_), S_OKAY);
    EXPECT_EQ(cr(), rec);
    EXPECT_EQ(std::vector<int32_t>(db_global.curr_own, db_global.curr_own + N), own);
    EXPECT_EQ(std::vector<int32_t>(db_global.curr_mem, db_global.curr_mem + N), mem);
    EXPECT_EQ(dt_wrcurr(nullptr, &task_), S_OKAY);
}

} // namespace
