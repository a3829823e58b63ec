// The transaction journal and its roll-forward: the journal's and the
// control file's bytes, transaction ids, checkpoints and truncation, the
// roll-forward of crafted journals, and a driver killed before its fourth
// commit whose three committed transactions a shared-mode first opener
// rolls forward onto database files that lost them.
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "tests/runtime/ct/ct_share_util.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace fs = std::filesystem;

namespace {

using cttest::Child;
using Item = cttest::TxItem;
using Note = cttest::TxNote;
using cttest::TX_ITEM; using cttest::TX_NOTE; using cttest::TX_F_ID;

// This number opens the journal header and is also added into the head sum of each entry. That sum
// is kept to 16 bits, so only the low half, 0x1EAF, has an effect there. The control file opens
// with a different number, 0xC0C01EAC.
constexpr uint32_t MAGIC = 0xC0C01EAF;

// The casts make the results unsigned, so an id such as 0xFFFFFFFF or a 16-bit sum with its top
// bit set compares by its bits and not as a negative number.
uint32_t u32(const std::string &s, size_t off) { return static_cast<uint32_t>(cttest::le32(s, off)); }
uint16_t u16(const std::string &s, size_t off) { return static_cast<uint16_t>(cttest::le16(s, off)); }

// The bytes are copied in the host's order, and the string must already reach past the field:
// nothing here grows it.
void put_u32(std::string &s, size_t off, uint32_t v) { std::memcpy(&s[off], &v, 4); }
void put_u16(std::string &s, size_t off, uint16_t v) { std::memcpy(&s[off], &v, 2); }

// One journal entry as the test reads it.
struct JournalEntry {
    uint32_t tid;
    int type;
    size_t at;
    // The pad byte that follows data of odd length is not part of this.
    std::string data; // bytes 12 .. length - 1
};

// The entries of a journal from 28 to end, every checksum and length checked.
std::vector<JournalEntry> parse(const std::string &j, size_t end, std::string *err)
{
    // Parsing stops at the first entry that fails a check. The entries before it are still
    // returned and err tells where it stopped; on success err is left untouched, so callers pass
    // in an empty string and compare it with "" afterwards.
    std::vector<JournalEntry> out;
    for (size_t at = 28; at < end;) {
        // A head takes 12 bytes, so with fewer left the fields below could not be read.
        if (end - at < 12) {
            *err = "short head at " + std::to_string(at);
            break;
        }
        uint32_t tid = u32(j, at);
        uint16_t len = u16(j, at + 4), type = u16(j, at + 6), dsum = u16(j, at + 8), hsum = u16(j, at + 10);
        // The data sum starts from 0x1EAF, not from zero, so an entry without data carries 0x1EAF.
        // The two bytes "ok" add 0x6F and 0x6B, which gives 0x1F89.
        uint32_t sum = 0x1EAF;
        for (size_t i = 12; i < len; ++i)
            sum += static_cast<unsigned char>(j[at + i]);
        if (static_cast<uint16_t>(sum) != dsum) {
            *err = "data sum at " + std::to_string(at);
            break;
        }
        // The head sum covers the other four head fields and, through dsum, the data as well. A
        // COMMIT of id 3 has length 12, type 4 and data sum 0x1EAF, so its head sum is 12 + 4 +
        // 0x1EAF + 3 + 0x1EAF = 0x3D71.
        if (static_cast<uint16_t>(len + type + dsum + tid + MAGIC) != hsum) {
            *err = "head sum at " + std::to_string(at);
            break;
        }
        // Id 0 belongs to no transaction, a length below 12 could not even hold the head, and the
        // types run from 1 to 5: START, CHANGE, FILES, COMMIT, ABORT.
        if (tid == 0 || len < 12 || type < 1 || type > 5) {
            *err = "bad entry at " + std::to_string(at);
            break;
        }
        out.push_back(JournalEntry{tid, type, at, j.substr(at + 12, len - 12u)});
        // Entries begin at even distances from each other, so an odd length is rounded up: 41
        // moves on by 42, while 12 moves on by 12.
        at += (len + 1u) & ~1u;
    }
    return out;
}

// An entry as the engine must write it: the head, the data, a pad byte.
std::string entry(uint32_t tid, int type, const std::string &data)
{
    std::string e(12, '\0');
    e += data;
    // The length is taken before the pad byte is added, so neither the length nor the sums count
    // it. Padding first would turn a length of 41 into 42 and no longer match what the engine
    // writes.
    auto len = static_cast<uint16_t>(e.size());
    uint32_t sum = 0x1EAF;
    for (unsigned char c : data)
        sum += c;
    put_u32(e, 0, tid);
    put_u16(e, 4, len);
    put_u16(e, 6, static_cast<uint16_t>(type));
    put_u16(e, 8, static_cast<uint16_t>(sum));
    put_u16(e, 10, static_cast<uint16_t>(len + type + static_cast<uint16_t>(sum) + tid + MAGIC));
    if (e.size() & 1)
        e += '\0';
    return e;
}

// Builds a CHANGE entry: the offset in the file, the number of the file, a 16-bit field fixed at
// 7, then the new bytes. The 7 has to agree with the last argument that the odd-length test hands
// to tjf_journal, since that test compares the two entries byte for byte.
std::string change(uint32_t tid, int32_t offset, int16_t file, const std::string &bytes)
{
    std::string d(8, '\0');
    put_u32(d, 0, static_cast<uint32_t>(offset));
    put_u16(d, 4, static_cast<uint16_t>(file));
    put_u16(d, 6, 7);
    return entry(tid, 2, d + bytes);
}

// Builds a FILES entry, which ties the file numbers used in CHANGE entries to slots in the control
// file. The data is a count and then one pair of file number and slot for each file, so a single
// pair makes 6 data bytes and an entry of 18.
std::string files(uint32_t tid, std::vector<std::pair<int16_t, int16_t>> pairs)
{
    std::string d(2 + 4 * pairs.size(), '\0');
    put_u16(d, 0, static_cast<uint16_t>(pairs.size()));
    for (size_t i = 0; i < pairs.size(); ++i) {
        put_u16(d, 2 + 4 * i, static_cast<uint16_t>(pairs[i].first));
        put_u16(d, 4 + 4 * i, static_cast<uint16_t>(pairs[i].second));
    }
    return entry(tid, 3, d);
}

// Builds a whole journal: the 28-byte header and the entries behind it. The length at 8 counts the
// header too, so a journal without entries says 28. The end and the id of the last commit, at 12
// and 24, stay zero, as does the base id at 20.
std::string journal(const std::string &entries, uint32_t last_tid)
{
    std::string h(28, '\0');
    put_u32(h, 0, MAGIC);
    put_u32(h, 4, 2);
    put_u32(h, 8, static_cast<uint32_t>(28 + entries.size()));
    put_u32(h, 16, last_tid);
    return h + entries;
}

// Builds a control file: a 12-byte header, then for each name its length with the terminating
// zero, a sum that starts from 0xBEEF, the name and its zero, padded to an even size. For "tx.d"
// the length is 5 and the entry takes 4 + 5 = 9 bytes, padded to 10. The position of a name in the
// list is its slot.
std::string control(const std::vector<std::string> &names)
{
    std::string c(12, '\0');
    for (const std::string &n : names) {
        std::string e(4, '\0');
        put_u16(e, 0, static_cast<uint16_t>(n.size() + 1));
        uint32_t sum = 0xBEEF;
        for (unsigned char ch : n)
            sum += ch;
        put_u16(e, 2, static_cast<uint16_t>(sum));
        e += n;
        e += '\0';
        if (e.size() & 1)
            e += '\0';
        c += e;
    }
    // The header is filled in last because the total size is known only once all names have been
    // appended.
    put_u32(c, 0, 0xC0C01EAC);
    put_u32(c, 4, 2);
    put_u32(c, 8, static_cast<uint32_t>(c.size()));
    return c;
}

// Reads the names back in slot order, up to the length in the header and not to the end of the
// file. The step repeats the padding of control(): a length of 5 moves on by (5 + 5) & ~1 = 10.
// The sums of the names are not checked here.
std::vector<std::string> control_names(const std::string &c)
{
    std::vector<std::string> names;
    for (size_t at = 12; at + 4 <= u32(c, 8);) {
        uint16_t len = u16(c, at);
        names.emplace_back(c.c_str() + at + 4);
        at += (len + 5u) & ~1u;
    }
    return names;
}

// The item starts out zeroed, so the bytes behind a short text are the same on each run, and a
// text too long for the field is cut to fit with its terminating zero.
Item item(int id, const std::string &v)
{
    Item it{};
    it.id = id;
    std::snprintf(it.v, sizeof it.v, "%s", v.c_str());
    return it;
}

// Fills all of the text but its last byte, which stays zero and ends the string.
Note note(int seq, char fill)
{
    Note n{};
    n.seq = seq;
    std::memset(n.text, fill, sizeof n.text - 1);
    return n;
}

// Gives each test a fresh directory with the "tx" database made, opened in mode "o" and
// initialized. Journaling is not turned on here: a test that wants it sets TRJOURNAL itself. The
// tests that need another database or another open mode end this task first.
class CtJournal : public testing::Test {
protected:
    void SetUp() override
    {
        cttest::make_dict(dir_.path(), "tx", cttest::tx_schema("tx", "tx"));
        task_ = cttest::new_task();
        ASSERT_EQ(dt_dbwdir(dir_.path().c_str(), &task_), S_OKAY);
        ASSERT_EQ(dt_open("tx", "o", &task_), S_OKAY);
        ASSERT_EQ(dt_initialize(&task_, 0), S_OKAY);
    }
    void TearDown() override { cttest::end_task(&task_); }

    std::string jpath() const { return dir_ / "quarry.tjf"; }
    std::string cpath() const { return dir_ / "quarry.tcf"; }
    std::string tjf() const { return cttest::bytes_of(jpath()); }
    std::string tcf() const { return cttest::bytes_of(cpath()); }
    // The size an emptied journal is expected to have, and the unit in which it grows: the block
    // size of the file system that holds the directory, but at least 512.
    size_t block() const
    {
        struct statvfs sv;
        EXPECT_EQ(::statvfs(dir_.path().c_str(), &sv), 0);
        return sv.f_bsize > 512 ? sv.f_bsize : 512;
    }

    // One journaled transaction that adds item id.
    void add(int id, const std::string &v)
    {
        ASSERT_EQ(dt_trbegin("add", &task_), S_OKAY);
        Item it = item(id, v);
        ASSERT_EQ(dt_fillnew(TX_ITEM, &it, &task_, 0), S_OKAY);
        ASSERT_EQ(dt_trend(&task_), S_OKAY);
    }

    // The key search makes the record current and the read then fetches it, so the order matters.
    // A failure of either one comes back as "?", a text that no test stores.
    std::string value(int id)
    {
        Item it{};
        if (dt_keyfind(TX_F_ID, &id, &task_, 0) != S_OKAY || dt_recread(&it, &task_, 0) != S_OKAY)
            return "?";
        return it.v;
    }

    vlmtest::TempDir dir_;
    DB_TASK task_{};
    // As a member it is set up before SetUp and torn down after TearDown, so it covers the opening
    // and the ending of the task too.
    cttest::EnvGuard env_{{"DBUSERID", nullptr}, {"LATCHD", nullptr}, {"DBTAF", nullptr}};
};

// A journaled commit: header, START / CHANGE / FILES / COMMIT entries with
// their sums, the control file naming each changed file once; ids go on
// from one transaction to the next.
TEST_F(CtJournal, CommitWritesEntriesAndControlFile)
{
    ASSERT_EQ(dt_on_opt(TRJOURNAL, &task_), S_OKAY);
    ASSERT_NO_FATAL_FAILURE(add(1, "one"));
    ASSERT_NO_FATAL_FAILURE(add(2, "two"));
    std::string j = tjf();
    ASSERT_GE(j.size(), 28u);
    EXPECT_EQ(u32(j, 0), MAGIC);
    EXPECT_EQ(u32(j, 4), 2u);
    uint32_t length = u32(j, 8);
    EXPECT_EQ(u32(j, 12), length) << "commit_end";
    EXPECT_EQ(u32(j, 16), 2u) << "last_tid";
    EXPECT_EQ(u32(j, 20), 0u) << "base_tid";
    EXPECT_EQ(u32(j, 24), 2u) << "commit_tid";
    EXPECT_EQ(j.size() % block(), 0u) << "pre-extended a block at a time";
    std::string err;
    // The entries end at the length in the header. The file itself is longer, since it grows by
    // whole blocks, and what lies behind that length must not be parsed.
    std::vector<JournalEntry> es = parse(j, length, &err);
    ASSERT_EQ(err, "");
    std::vector<std::string> names = control_names(tcf());
    EXPECT_EQ(names, (std::vector<std::string>{"tx.d", "tx.k"})) << "each file named once";
    for (uint32_t tid : {1u, 2u}) {
        std::vector<int> types;
        std::set<int16_t> changed;
        std::map<int16_t, int16_t> slots;
        for (const JournalEntry &e : es) {
            if (e.tid != tid)
                continue;
            types.push_back(e.type);
            if (e.type == 1) {
                EXPECT_EQ(e.data.size(), 4u);
            }
            // The file number sits behind the 4-byte offset in the data of a CHANGE.
            if (e.type == 2)
                changed.insert(cttest::le16(e.data, 4));
            if (e.type == 3) {
                for (int i = 0; i < cttest::le16(e.data, 0); ++i)
                    slots[cttest::le16(e.data, 2 + 4 * i)] = cttest::le16(e.data, 4 + 4 * i);
            }
        }
        // At least one each of START, CHANGE, FILES and COMMIT. The check has to stop the test
        // here, because the line that looks at the last type but one needs that many elements.
        ASSERT_GE(types.size(), 4u);
        EXPECT_EQ(types.front(), 1);
        EXPECT_EQ(types[types.size() - 2], 3);
        EXPECT_EQ(types.back(), 4);
        // Adding an item changes the data file, number 0, and the key file, number 1. Nothing
        // touches the third file of the database, which is why the control file does not name it.
        EXPECT_EQ(changed, (std::set<int16_t>{0, 1}));
        EXPECT_EQ(slots, (std::map<int16_t, int16_t>{{0, 0}, {1, 1}})) << "the second commit reuses the slots";
    }
}

// A change of 21 bytes: length 41, taking 42 bytes; its data sum covers 29
// bytes, not the pad byte.
TEST_F(CtJournal, OddChangeIsPaddedOutsideItsSum)
{
    ASSERT_EQ(dt_on_opt(TRJOURNAL, &task_), S_OKAY);
    ASSERT_EQ(dt_trbegin("odd", &task_), S_OKAY);
    std::string bytes = "twenty-one bytes here";
    ASSERT_EQ(bytes.size(), 21u);
    // The first change of the transaction starts it: START, then the change.
    ASSERT_EQ(tjf_journal(0, 1000, bytes.data(), 21, 7), S_OKAY);
    ASSERT_EQ(get16(db_global.tjf_buf + 6), TJF_START);
    // The START before it takes 12 + 4 = 16 bytes, so the change begins at 16 and ends where the
    // buffer is filled to. Its length is 12 for the head, 8 for offset, file and flag field, and
    // 21 data bytes: 41, plus one pad byte.
    std::string e(db_global.tjf_buf + 16, db_global.tjf_bufp);
    ASSERT_EQ(e.size(), 42u);
    EXPECT_EQ(e.substr(0, 41), change(static_cast<uint32_t>(db_global.tjf_tid), 1000, 0, bytes).substr(0, 41));
    EXPECT_EQ(u16(e, 4), 41u);
    ASSERT_EQ(dt_trabort(&task_), S_OKAY);
}

// An abort whose ABORT entry cannot reach the journal says so; the
// transaction ends all the same.
TEST_F(CtJournal, AbortThatCannotMarkTheJournalFails)
{
    ASSERT_EQ(dt_on_opt(TRJOURNAL, &task_), S_OKAY);
    ASSERT_NO_FATAL_FAILURE(add(1, "one"));
    ASSERT_EQ(dt_trbegin("undone", &task_), S_OKAY);
    Item it = item(2, "two");
    ASSERT_EQ(dt_fillnew(TX_ITEM, &it, &task_, 0), S_OKAY);
    // Without an id there would be no entries to mark as aborted, and the failure below would not
    // be put to the test.
    ASSERT_NE(db_global.tjf_tid, 0) << "the transaction has journal entries";
    // The journal can no longer be locked or written.
    int ro = ::open(jpath().c_str(), O_RDONLY);
    ASSERT_GE(ro, 0);
    ASSERT_GE(db_global.tjf_fd, 0);
    // Puts a read-only descriptor under the number the library already holds, so the library goes
    // on using it and its next write to the journal fails.
    ASSERT_EQ(::dup2(ro, db_global.tjf_fd), db_global.tjf_fd);
    ::close(ro);
    CaptureStderr();
    CaptureStdout();
    EXPECT_NE(dt_trabort(&task_), S_OKAY);
    GetCapturedStdout();
    EXPECT_NE(GetCapturedStderr(), "");
    // An empty transaction name means that none is active: the failed abort has still ended it and
    // undone its item.
    EXPECT_EQ(db_global.db_txid[0], '\0');
    EXPECT_EQ(value(1), "one");
    EXPECT_EQ(value(2), "?");
}

// The first id after a fresh journal is 1, the id after 0xFFFFFFFF is 1;
// the checkpoint limit keeps to 1 MiB .. 1 GiB.
TEST_F(CtJournal, IdsAndCheckpointLimit)
{
    ASSERT_EQ(dt_on_opt(TRJOURNAL, &task_), S_OKAY);
    ASSERT_NO_FATAL_FAILURE(add(1, "one"));
    EXPECT_EQ(u32(tjf(), 16), 1u);
    std::string j = tjf();
    // The last id is changed in the file between two transactions. The next one has to take it
    // from there and go on from it, and since 0 is no valid id the count wraps from 0xFFFFFFFF to
    // 1.
    put_u32(j, 16, 0xFFFFFFFFu);
    vlmtest::write_file(jpath(), j);
    ASSERT_NO_FATAL_FAILURE(add(2, "two"));
    EXPECT_EQ(u32(tjf(), 16), 1u);
    EXPECT_EQ(u32(tjf(), 24), 1u);
    // Zero selects 0x10000000, which is 256 MiB. Five is raised to the lower bound of 1 MiB, 2 MiB
    // is kept as given, and 0x7FFFFFFF is lowered to 1 GiB. A negative size is refused further
    // down and not clamped.
    struct Limit {
        int32_t given, kept;
    } limits[] = {{0, 0x10000000}, {5, 0x100000}, {0x200000, 0x200000}, {0x7FFFFFFF, 0x40000000}};
    for (const Limit &l : limits) {
        EXPECT_EQ(dt_settjfsize(l.given, &task_), S_OKAY);
        EXPECT_EQ(db_global.tjf_limit, l.kept) << l.given;
    }
    CaptureStderr();
    EXPECT_EQ(dt_settjfsize(-1, &task_), S_TJFERR);
    EXPECT_NE(GetCapturedStderr().find("QXDBM0206E"), std::string::npos);
}

// A checkpoint syncs the named files and empties both files, keeping the
// ids; with nothing journaled it changes nothing. Truncation with keep
// when all eleven aside names exist starts afresh without keeping.
TEST_F(CtJournal, CheckpointAndTruncation)
{
    ASSERT_EQ(dt_on_opt(TRJOURNAL, &task_), S_OKAY);
    ASSERT_EQ(tjf_open(), S_OKAY);
    std::string empty = tjf();
    ASSERT_EQ(tjf_chkpoint(), S_OKAY);
    EXPECT_EQ(tjf(), empty) << "an empty journal is left alone";
    ASSERT_NO_FATAL_FAILURE(add(1, "one"));
    ASSERT_NO_FATAL_FAILURE(add(2, "two"));
    ASSERT_EQ(tjf_chkpoint(), S_OKAY);
    std::string j = tjf();
    // After the checkpoint the journal is one block with nothing but its header in use. The end
    // and the id of the last commit are back to zero, while the last id stays at 2 and becomes the
    // base id as well.
    EXPECT_EQ(j.size(), block());
    EXPECT_EQ(u32(j, 8), 28u);
    EXPECT_EQ(u32(j, 12), 0u);
    EXPECT_EQ(u32(j, 16), 2u);
    EXPECT_EQ(u32(j, 20), 2u);
    EXPECT_EQ(u32(j, 24), 0u);
    // Only the 12-byte header is left, so no file is named any more.
    EXPECT_EQ(u32(tcf(), 8), 12u);
    EXPECT_EQ(value(2), "two");
    ASSERT_NO_FATAL_FAILURE(add(3, "three"));
    EXPECT_EQ(u32(tjf(), 16), 3u) << "ids go on after a checkpoint";

    std::string before = tjf();
    // The names for a journal set aside end in the time in hexadecimal, alone or followed by a dot
    // and a digit from 0 to 9, which makes eleven names for each second.
    auto hex = [](long t) {
        char b[32];
        std::snprintf(b, sizeof b, "%lx", t);
        return std::string(b);
    };
    // Cover the names for this second and the next, whichever the call sees.
    for (long t = std::time(nullptr); t <= std::time(nullptr) + 1; ++t) {
        vlmtest::write_file(jpath() + "." + hex(t), "taken");
        for (int d = 0; d < 10; ++d)
            vlmtest::write_file(jpath() + "." + hex(t) + "." + std::to_string(d), "taken");
    }
    ASSERT_EQ(tjf_access(nullptr), S_OKAY);
    // The first argument is the id the fresh header has to carry, so that ids go on from 3; the
    // second asks for the old journal to be kept. The call is made between tjf_access and
    // tjf_release.
    ASSERT_EQ(tjf_truncate(3, 1), S_OKAY);
    tjf_release(nullptr);
    std::string after = tjf();
    EXPECT_EQ(u32(after, 8), 28u);
    EXPECT_EQ(u32(after, 16), 3u);
    // Looks at each file in the directory, whatever its name, so a copy kept under an unexpected
    // name would be noticed too.
    for (const auto &e : fs::directory_iterator(dir_.path()))
        EXPECT_NE(cttest::bytes_of(e.path()), before) << e.path() << " kept the old journal";
}

// tjf_recover_commit of id 0 says committed without opening the journal.
TEST_F(CtJournal, RecoverCommitOfIdZero)
{
    // Nothing has opened the journal so far. Only from this state can the later check show that
    // the call itself left it closed.
    ASSERT_EQ(db_global.tjf_fd, -1);
    EXPECT_EQ(tjf_recover_commit(0), S_OKAY);
    EXPECT_EQ(db_global.tjf_fd, -1);
    EXPECT_FALSE(fs::exists(jpath()));
}

// A journaled transaction that changed more files than a FILES entry names
// is refused before its point of no return; it stays active and aborts.
TEST_F(CtJournal, TooManyFilesForOneCommitAreRefused)
{
    cttest::end_task(&task_);
    std::string text = "database wide 512\n";
    // With one record type for each file, adding one record of each type makes a single
    // transaction change 21 files.
    for (int i = 0; i < 21; ++i)
        text += "file w" + std::to_string(i) + ".d data\n";
    for (int i = 0; i < 21; ++i)
        text += "record r" + std::to_string(i) + " w" + std::to_string(i) + ".d\nfield v int\n";
    cttest::make_dict(dir_.path(), "wide", text);
    task_ = cttest::new_task();
    ASSERT_EQ(dt_dbwdir(dir_.path().c_str(), &task_), S_OKAY);
    ASSERT_EQ(dt_open("wide", "o", &task_), S_OKAY);
    ASSERT_EQ(dt_initialize(&task_, 0), S_OKAY);
    ASSERT_EQ(dt_on_opt(TRJOURNAL, &task_), S_OKAY);
    ASSERT_EQ(dt_trbegin("wide", &task_), S_OKAY);
    for (int i = 0; i < 21; ++i) {
        int32_t v = i;
        // Record types are numbered from 10000 in the order of the schema, so this adds a record
        // to file i.
        ASSERT_EQ(dt_fillnew(10000 + i, &v, &task_, 0), S_OKAY);
    }
    CaptureStderr();
    EXPECT_EQ(dt_trend(&task_), S_TJFERR);
    EXPECT_NE(GetCapturedStderr().find("21 files changed in one journaled transaction"), std::string::npos);
    EXPECT_NE(db_global.db_txid[0], '\0') << "still active";
    ASSERT_EQ(dt_trabort(&task_), S_OKAY);
    int count = 0;
    for (int st = dt_recfrst(10000, &task_, 0); st == S_OKAY; st = dt_recnext(&task_, 0))
        ++count;
    EXPECT_EQ(count, 0);
}

// Roll-forward of crafted journals onto a scratch file of 16 dots.
TEST_F(CtJournal, RollForwardOfCraftedJournals)
{
    // Shorthands for the entries below. A START carries four data bytes, COMMIT and ABORT carry
    // none, and each change goes to file number 0, which the FILES entries map to a slot.
    auto S = [](uint32_t tid) { return entry(tid, 1, std::string(4, '\0')); };
    auto C = [](uint32_t tid, int32_t off, const std::string &b) { return change(tid, off, 0, b); };
    auto commit = [](uint32_t tid) { return entry(tid, 4, ""); };
    auto abort_ = [](uint32_t tid) { return entry(tid, 5, ""); };
    struct Case {
        const char *what;
        std::string entries;
        std::vector<std::string> names;
        int status;
        // In the second case id 1 never ends and id 2 is aborted after its FILES entry, so only
        // "3333" of id 3 is written, at offset 8. In the failing cases the file keeps all its
        // dots, even where changes stand before the bad entry.
        const char *scratch;
        // The junk of the third case is ten bytes, shorter than an entry head, and the message
        // gives that count as 0x0000000A. The transaction committed before it is still applied.
        const char *err; // on standard error, or ""
        bool moved;      // journal moved aside instead of emptied
    } cases[] = {
        {"header only", "", {}, S_OKAY, "................", "", false},
        {"only the committed one, written between others",
         S(1) + C(1, 0, "1111") + S(2) + C(2, 4, "2222") + files(2, {{0, 0}}) + abort_(2) + S(3) + C(3, 8, "3333") +
             C(1, 12, "1x1x") + files(3, {{0, 0}}) + commit(3),
         {"scratch"}, S_OKAY, "........3333....", "", false},
        {"junk after the last good entry", S(1) + C(1, 2, "ok") + files(1, {{0, 0}}) + commit(1) + "0123456789",
         {"scratch"}, S_OKAY, "..ok............", "Ignoring remaining bytes (0x0000000A) of TJF\n", true},
        {"two STARTs of one id", S(1) + C(1, 0, "no") + S(1), {"scratch"}, S_TJFERR, "................",
         "QXDBM0261E", false},
        {"change without START", C(4, 0, "no"), {"scratch"}, S_TJFERR, "................", "QXDBM0262E", false},
        {"FILES slot beyond the names",
         S(1) + C(1, 0, "no") + files(1, {{0, 3}}) + commit(1), {"scratch", "b", "c"}, S_TJFERR, "................",
         "QXDBM0266E", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts without the journal, the control file and any journal an earlier case
        // set aside; otherwise the count of such journals at the end would be wrong. Only the .taf
        // file is left in place.
        for (const auto &e : fs::directory_iterator(dir_.path()))
            if (e.path().filename().string().rfind("quarry.t", 0) == 0 && e.path().extension() != ".taf")
                fs::remove(e.path());
        // An open descriptor would still refer to the journal just removed, so it is closed before
        // the new one is written under the same name.
        ASSERT_EQ(tjf_close(), S_OKAY);
        // The last id in the header is 9, higher than any id among the entries. Finding 9 again
        // afterwards shows that it was carried over from the header and not worked out from the
        // entries.
        std::string j = journal(c.entries, 9);
        vlmtest::write_file(jpath(), j);
        vlmtest::write_file(cpath(), control(c.names));
        vlmtest::write_file(dir_ / "scratch", "................");
        for (const std::string &n : c.names)
            if (n != "scratch")
                vlmtest::write_file(dir_ / n, "");
        CaptureStdout();
        CaptureStderr();
        int st = tjf_roll_forward(1);
        std::string err = GetCapturedStderr();
        std::string out = GetCapturedStdout();
        EXPECT_EQ(st, c.status) << err;
        EXPECT_EQ(cttest::bytes_of(dir_ / "scratch"), c.scratch);
        // An empty text is found at position 0, so the cases without an expected message pass here
        // whatever was printed.
        EXPECT_NE(err.find(c.err), std::string::npos) << err;
        std::string path = "\"" + jpath() + "\"";
        EXPECT_NE(out.find("QXDBM0532I Rollforward recovery using " + path + " started "), std::string::npos) << out;
        if (c.status == S_OKAY) {
            EXPECT_NE(out.find("QXDBM0605I Rollforward recovery using " + path + " finished "), std::string::npos);
            std::string after = tjf();
            EXPECT_EQ(after.size(), block()) << "cut to one block";
            EXPECT_EQ(u32(after, 8), 28u);
            EXPECT_EQ(u32(after, 16), 9u) << "ids go on";
            EXPECT_EQ(u32(tcf(), 8), 12u);
        } else {
            EXPECT_NE(out.find("QXDBM0533E Rollforward recovery using " + path + " failed "), std::string::npos);
            EXPECT_NE(out.find(": status -925"), std::string::npos) << out;
            // Only the first j.size() bytes are compared, so the check holds even if the file has
            // grown behind them.
            EXPECT_EQ(tjf().substr(0, j.size()), j) << "a failed roll-forward empties nothing";
        }
        int aside = 0;
        for (const auto &e : fs::directory_iterator(dir_.path())) {
            std::string n = e.path().filename();
            if (n.rfind("quarry.tjf.", 0) == 0) {
                ++aside;
                EXPECT_EQ(cttest::bytes_of(e.path()).substr(0, j.size()), j);
            }
        }
        EXPECT_EQ(aside, c.moved ? 1 : 0);
    }
}

// Fills the holes among the open descriptors and lowers the limit so that
// exactly room more can be opened.
bool leave_descriptors(int room)
{
    // The directory iterator has a descriptor of its own, which may be the highest one counted. It
    // is closed once the loop is over, and the filling loop then takes its place.
    int high = 0;
    for (const auto &e : fs::directory_iterator("/proc/self/fd"))
        high = std::max(high, std::atoi(e.path().filename().c_str()));
    // Opening takes the lowest free number each time. With 0, 1, 2 and 5 in use it fills 3 and 4
    // and then gets 6, which is above the highest and is closed again. The others stay open on
    // purpose, so call this only in a process that is about to end.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;)
        if (fd > high) {
            ::close(fd);
            break;
        }
    struct rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    // The limit is one more than the highest number allowed. With 5 as the highest in use and room
    // for 4 it becomes 10, which leaves 6 to 9.
    rl.rlim_cur = static_cast<rlim_t>(high + 1 + room);
    return setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

// Out of descriptors with many files named: the roll-forward closes them
// round-robin and writes every file.
TEST_F(CtJournal, RollForwardRunsOutOfDescriptors)
{
    constexpr int N = 12;
    std::string entries = entry(1, 1, std::string(4, '\0'));
    std::vector<std::string> names;
    std::vector<std::pair<int16_t, int16_t>> pairs;
    for (int i = 0; i < N; ++i) {
        names.push_back("f" + std::to_string(i));
        vlmtest::write_file(dir_ / names.back(), "....");
        pairs.emplace_back(static_cast<int16_t>(i), static_cast<int16_t>(i));
    }
    // The rounds form the outer loop, so neighbouring changes go to different files and each file
    // is needed again after the eleven others. File 0 gets "a" at offset 0 in the first round and
    // at offset 1 in the second, ending as "aa..".
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < N; ++i)
            entries += change(1, round, static_cast<int16_t>(i), std::string(1, static_cast<char>('a' + i)));
    entries += files(1, pairs) + entry(1, 4, "");
    // Rolls the journal forward in a child left with four free descriptors.
    auto roll = [&](int apply) {
        // Both files are written anew for each roll, because even the roll that only verifies
        // empties them.
        vlmtest::write_file(jpath(), journal(entries, 1));
        vlmtest::write_file(cpath(), control(names));
        Child c([apply](Child &) {
            // The lowered limit cannot disturb the test itself, since it applies to the child
            // alone. Exit code 20 tells a failed setup from a failed roll-forward, which gives 1.
            if (!leave_descriptors(4))
                return 20;
            tjf_close();
            return tjf_roll_forward(apply) == S_OKAY ? 0 : 1;
        });
        return c.wait();
    };
    EXPECT_EQ(roll(0), 0);
    for (int i = 0; i < N; ++i)
        EXPECT_EQ(cttest::bytes_of(dir_ / names[i]), "....") << "verified only, nothing written";
    EXPECT_EQ(u32(tjf(), 8), 28u) << "emptied all the same";
    EXPECT_EQ(roll(1), 0);
    for (int i = 0; i < N; ++i)
        EXPECT_EQ(cttest::bytes_of(dir_ / names[i]), std::string(2, static_cast<char>('a' + i)) + "..") << i;
}

// A driver journaling in shared mode commits three transactions and is
// killed in its fourth, whose changes have reached the journal. Its entries
// verify. Then the database files lose everything since they were made and
// the machine "reboots": the next opener rolls the three committed
// transactions forward, byte for byte but for the pages' write times, and
// leaves the fourth out. Junk appended to the journal is reported, the
// journal kept aside, and the roll-forward goes through all the same.
TEST_F(CtJournal, FirstOpenerRollsForwardWhatAKilledDriverCommitted)
{
    cttest::end_task(&task_);
    const std::vector<std::string> dbfiles = {"tx.d", "tx.k", "tx.n"};
    for (bool junk : {false, true}) {
        SCOPED_TRACE(junk ? "junk appended" : "clean journal");
        std::string d = dir_ / (junk ? "junk" : "clean");
        fs::create_directory(d);
        cttest::init_tx(d);
        // The first map holds the files as they were created, to put them back later; the second
        // holds them after the third commit, as the state that recovery has to reach.
        std::map<std::string, std::string> made, committed;
        for (const std::string &f : dbfiles)
            made[f] = cttest::bytes_of(d + "/" + f);

        Child drv([&](Child &c) {
            DB_TASK dt{};
            if (cttest::open_shared(&dt, d, "tx", "jon") != S_OKAY || dt_on_opt(TRJOURNAL, &dt) != S_OKAY)
                return 10;
            for (int i = 1; i <= 3; ++i) {
                // In shared mode the driver takes write locks on both record types inside each
                // transaction before it adds to them.
                if (dt_trbegin("j", &dt) != S_OKAY || dt_reclock(TX_ITEM, 'w', &dt, 0) != S_OKAY ||
                    dt_reclock(TX_NOTE, 'w', &dt, 0) != S_OKAY)
                    return 11;
                Item it = item(i, "item " + std::to_string(i));
                Note n = note(i, static_cast<char>('a' + i));
                if (dt_fillnew(TX_ITEM, &it, &dt, 0) != S_OKAY || dt_fillnew(TX_NOTE, &n, &dt, 0) != S_OKAY)
                    return 12;
                // Later transactions overwrite what earlier ones wrote to item 1. Applying them in
                // the wrong order, or leaving one out, would therefore show in its text, which
                // must end as "first, rewritten by 3".
                if (i > 1) {
                    int one = 1;
                    Item first = item(1, "first, rewritten by " + std::to_string(i));
                    if (dt_keyfind(TX_F_ID, &one, &dt, 0) != S_OKAY || dt_recwrite(&first, &dt, 0) != S_OKAY)
                        return 13;
                }
                if (dt_trend(&dt) != S_OKAY)
                    return 14;
            }
            c.say("committed");
            // The driver waits here while the test copies the database files, so the copy holds
            // exactly the three commits and nothing of the fourth transaction.
            c.next(60000);
            if (dt_trbegin("j", &dt) != S_OKAY || dt_reclock(TX_ITEM, 'w', &dt, 0) != S_OKAY ||
                dt_reclock(TX_NOTE, 'w', &dt, 0) != S_OKAY)
                return 15;
            Item lost = item(99, "lost");
            if (dt_fillnew(TX_ITEM, &lost, &dt, 0) != S_OKAY)
                return 16;
            // The ten notes give the transaction more changes, so that some stand in the journal
            // file before any commit. The test confirms this by finding the end of the last commit
            // below the journal's length.
            for (int k = 0; k < 10; ++k) {
                Note n = note(100 + k, 'z');
                if (dt_fillnew(TX_NOTE, &n, &dt, 0) != S_OKAY)
                    return 17;
            }
            c.say("ready");
            // The driver is killed while it waits here, with its transaction open and its task
            // never ended.
            c.next(600000);
            return 0;
        });
        ASSERT_EQ(drv.next(), "committed");
        for (const std::string &f : dbfiles)
            committed[f] = cttest::bytes_of(d + "/" + f);
        drv.tell("go");
        ASSERT_EQ(drv.next(), "ready");
        drv.kill9();

        std::string j = cttest::bytes_of(d + "/quarry.tjf");
        ASSERT_GE(j.size(), 28u);
        EXPECT_EQ(u32(j, 0), MAGIC);
        uint32_t length = u32(j, 8);
        EXPECT_EQ(u32(j, 16), 4u) << "last_tid";
        EXPECT_EQ(u32(j, 24), 3u) << "commit_tid";
        EXPECT_LT(u32(j, 12), length) << "the fourth's changes lie past the last commit";
        std::string err;
        std::vector<JournalEntry> es = parse(j, length, &err);
        EXPECT_EQ(err, "");
        std::map<uint32_t, std::vector<int>> types;
        for (const JournalEntry &e : es)
            types[e.tid].push_back(e.type);
        ASSERT_EQ(types.size(), 4u);
        // The three committed ids have one FILES and one COMMIT entry each. The fourth has its
        // START and its changes but neither of those two, and that is how it is known to be
        // unfinished.
        for (uint32_t tid = 1; tid <= 4; ++tid) {
            const std::vector<int> &ty = types[tid];
            ASSERT_FALSE(ty.empty());
            EXPECT_EQ(ty.front(), 1) << tid;
            EXPECT_EQ(std::count(ty.begin(), ty.end(), 4), tid < 4 ? 1 : 0) << tid;
            EXPECT_EQ(std::count(ty.begin(), ty.end(), 3), tid < 4 ? 1 : 0) << tid;
            EXPECT_GT(std::count(ty.begin(), ty.end(), 2), 0) << tid;
        }
        EXPECT_EQ(control_names(cttest::bytes_of(d + "/quarry.tcf")), dbfiles);

        if (junk) {
            // The junk goes right behind the last entry, and the length in the header is raised to
            // take it in; behind the old length it would not count as part of the journal. Its 30
            // bytes are the 0x0000001E of the message expected later.
            j.resize(std::max<size_t>(j.size(), length + 30));
            std::memset(&j[length], 0x5A, 30);
            put_u32(j, 8, length + 30);
            vlmtest::write_file(d + "/quarry.tjf", j);
        }
        for (const std::string &f : dbfiles)
            vlmtest::write_file(d + "/" + f, made[f]);
        // This plays the reboot, so that the next task to open the database is the first one and
        // has to recover it.
        fs::remove(d + "/latchd");

        CaptureStdout();
        CaptureStderr();
        DB_TASK p{};
        int st = cttest::open_shared(&p, d, "tx", "pat");
        std::string out = GetCapturedStdout();
        std::string perr = GetCapturedStderr();
        ASSERT_EQ(st, S_OKAY) << perr;
        EXPECT_NE(out.find("Rollforward recovery using \"" + d + "/quarry.tjf\" finished"), std::string::npos) << out;
        // The comparison with junk works both ways: the message must appear when junk was appended
        // and must be absent when it was not.
        EXPECT_EQ(perr.find("Ignoring remaining bytes (0x0000001E) of TJF") != std::string::npos, junk) << perr;
        ASSERT_EQ(dt_reclock(TX_ITEM, 'r', &p, 0), S_OKAY);
        ASSERT_EQ(dt_reclock(TX_NOTE, 'r', &p, 0), S_OKAY);
        for (int i = 1; i <= 3; ++i) {
            Item it{};
            ASSERT_EQ(dt_keyfind(TX_F_ID, &i, &p, 0), S_OKAY) << i;
            ASSERT_EQ(dt_recread(&it, &p, 0), S_OKAY);
            EXPECT_EQ(std::string(it.v), i == 1 ? "first, rewritten by 3" : "item " + std::to_string(i));
        }
        int lost = 99;
        EXPECT_EQ(dt_keyfind(TX_F_ID, &lost, &p, 0), S_NOTFOUND);
        int notes = 0;
        for (int s = dt_recfrst(TX_NOTE, &p, 0); s == S_OKAY; s = dt_recnext(&p, 0))
            ++notes;
        // One note from each committed transaction, and none of the ten from the killed one.
        EXPECT_EQ(notes, 3);
        cttest::end_task(&p);
        // The files as the third commit left them, the pages' write times aside.
        for (const std::string &f : dbfiles) {
            std::string got = cttest::bytes_of(d + "/" + f), want = committed[f];
            // Both copies are brought to the longer size with zero bytes, so a difference in size
            // passes only where the extra bytes are zero.
            got.resize(std::max(got.size(), want.size()));
            want.resize(got.size());
            // Each page of 512 bytes after the first begins with its write time in four bytes,
            // which cannot be the same after a roll-forward. They are cleared in both copies; the
            // first page is compared in full.
            for (size_t pg = 512; pg < got.size(); pg += 512)
                for (size_t b = 0; b < 4; ++b)
                    got[pg + b] = want[pg + b] = 0;
            EXPECT_TRUE(got == want) << f << " differs from its committed state";
        }
        std::string after = cttest::bytes_of(d + "/quarry.tjf");
        EXPECT_EQ(u32(after, 8), 28u);
        EXPECT_EQ(u32(after, 16), 4u);
        bool aside = false;
        for (const auto &e : fs::directory_iterator(d))
            if (e.path().filename().string().rfind("quarry.tjf.", 0) == 0)
                aside = cttest::bytes_of(e.path()) == j;
        // A journal set aside counts only if it equals, byte for byte, the one the opener found,
        // junk and raised length included. Without junk none may be left.
        EXPECT_EQ(aside, junk);
    }
}

} // namespace
