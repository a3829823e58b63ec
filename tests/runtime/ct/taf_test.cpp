// The transaction activity file and automatic recovery: the file's bytes,
// its older layout and damaged forms, and the replay of a committed overflow
// log at open.
#include <csignal>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <thread>

#include "tests/runtime/ct/ct_share_util.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace fs = std::filesystem;

namespace {

using Item = cttest::TxItem;
using Note = cttest::TxNote;
using cttest::TX_ITEM; using cttest::TX_NOTE; using cttest::TX_F_ID;

// An activity file: version, stamp, and five entries {checksum, name, pad};
// the older layout has no stamp.
std::string taf_bytes(int16_t version, const std::vector<std::string> &names, bool good_sums = true,
                      int32_t stamp = 12345)
{
    std::string b(2, '\0');
    std::memcpy(b.data(), &version, 2);
    if (version != 0x1EAF)
        b += std::string(reinterpret_cast<const char *>(&stamp), 4);
    for (int i = 0; i < 5; ++i) {
        std::string name = i < static_cast<int>(names.size()) ? names[static_cast<size_t>(i)] : "";
        uint32_t sum = 0xBEEF;
        for (unsigned char c : name)
            sum += c;
        if (!good_sums)
            ++sum;
        std::string e(1028, '\0');
        e[0] = static_cast<char>(sum & 0xFF);
        e[1] = static_cast<char>((sum >> 8) & 0xFF);
        std::memcpy(e.data() + 2, name.data(), name.size());
        b += e;
    }
    return b;
}

std::string entry_name(const std::string &taf, int i) { return std::string(taf.c_str() + 6 + 1028 * i + 2); }

class CtTaf : public testing::Test {
protected:
    void SetUp() override { cttest::make_dict(dir_.path(), "rc", cttest::tx_schema("rc", "r")); }
    void TearDown() override { cttest::end_task(&task_); }
    int open(int pages = 16)
    {
        EXPECT_EQ(sizes_.set(pages, 2), S_OKAY);
        task_ = cttest::new_task();
        EXPECT_EQ(dt_dbwdir(dir_.path().c_str(), &task_), S_OKAY);
        return dt_open("rc", "o", &task_);
    }
    void close() { cttest::end_task(&task_); }
    // A fresh database holding items 1..n with value c.
    void create(int n, char c)
    {
        ASSERT_EQ(open(), S_OKAY);
        ASSERT_EQ(dt_initialize(&task_, 0), S_OKAY);
        ASSERT_EQ(dt_trbegin("fill", &task_), S_OKAY);
        for (int i = 1; i <= n; ++i) {
            Item it{i, {}};
            std::memset(it.v, c, sizeof it.v - 1);
            ASSERT_EQ(dt_fillnew(TX_ITEM, &it, &task_, 0), S_OKAY);
        }
        ASSERT_EQ(dt_trend(&task_), S_OKAY);
        close();
    }
    std::string value_letters(int n)
    {
        std::string s;
        for (int i = 1; i <= n; ++i) {
            Item it{};
            s += dt_keyfind(TX_F_ID, &i, &task_, 0) == S_OKAY && dt_recread(&it, &task_, 0) == S_OKAY ? it.v[0] : '?';
        }
        return s;
    }
    std::string taf() const { return cttest::bytes_of(dir_ / "quarry.taf"); }
    void put_taf(const std::string &b) const { vlmtest::write_file(dir_ / "quarry.taf", b); }
    std::string db_file(const char *name) const { return cttest::bytes_of(dir_ / name); }

    vlmtest::TempDir dir_;
    cttest::CacheSizes sizes_;
    DB_TASK task_{};
};

// A new activity file: 0x3EAF, the creation time, five free entries; an
// entry carries 0xBEEF plus its name's bytes; names keep 1024 characters;
// deleting a name that is not there rewrites the file unchanged.
TEST_F(CtTaf, FileBytes)
{
    int32_t t0 = static_cast<int32_t>(std::time(nullptr));
    ASSERT_EQ(open(), S_OKAY);
    int32_t t1 = static_cast<int32_t>(std::time(nullptr));
    std::string b = taf();
    ASSERT_EQ(b.size(), 5146u);
    EXPECT_EQ(cttest::le16(b, 0), 0x3EAF);
    EXPECT_GE(cttest::le32(b, 2), t0);
    EXPECT_LE(cttest::le32(b, 2), t1);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(static_cast<uint16_t>(cttest::le16(b, 6 + 1028 * i)), 0xBEEF) << i;
        EXPECT_EQ(b.substr(6 + 1028 * i + 2, 1026), std::string(1026, '\0')) << i;
    }

    ASSERT_EQ(taf_add("quarry.log"), S_OKAY);
    std::string long_name(1030, 'x');
    ASSERT_EQ(taf_add(long_name.c_str()), S_OKAY);
    b = taf();
    EXPECT_EQ(b.substr(6, 2), "\x03\xC3") << "0xBEEF + 1044";
    EXPECT_EQ(entry_name(b, 0), "quarry.log");
    EXPECT_EQ(entry_name(b, 1), std::string(1024, 'x'));
    EXPECT_EQ(static_cast<uint16_t>(cttest::le16(b, 6 + 1028)), static_cast<uint16_t>(0xBEEF + 1024 * 'x'));
    EXPECT_EQ(b.substr(6 + 1028 + 2 + 1024, 2), std::string(2, '\0')) << "NUL and pad";

    ASSERT_EQ(taf_del("absent.log"), S_OKAY);
    EXPECT_EQ(taf(), b);
    ASSERT_EQ(taf_del("quarry.log"), S_OKAY);
    b = taf();
    EXPECT_EQ(static_cast<uint16_t>(cttest::le16(b, 6)), 0xBEEF);
    EXPECT_EQ(entry_name(b, 0), "");
    EXPECT_EQ(entry_name(b, 1), std::string(1024, 'x'));
}

// A commit's own entry is emptied alone: an entry another process made in the
// meantime, and the header as it stands, are left as they are.
TEST_F(CtTaf, OwnEntryIsEmptiedAlone)
{
    ASSERT_EQ(open(), S_OKAY);
    ASSERT_EQ(taf_add("quarry.log"), S_OKAY);
    EXPECT_EQ(entry_name(taf(), 0), "quarry.log");
    put_taf(taf_bytes(0x3EAF, {"quarry.log", "other.log"}));
    ASSERT_EQ(taf_del("quarry.log"), S_OKAY);
    EXPECT_EQ(taf(), taf_bytes(0x3EAF, {"", "other.log"}));
    // Without an entry of its own the task reads the file and empties the first match.
    ASSERT_EQ(taf_del("other.log"), S_OKAY);
    EXPECT_EQ(taf(), taf_bytes(0x3EAF, {}));
}

// The older layout (no stamp, entries from byte 2) is read and written back
// in the current one with stamp 1.
TEST_F(CtTaf, OlderLayoutIsConverted)
{
    ASSERT_NO_FATAL_FAILURE(create(2, 'a'));
    put_taf(taf_bytes(0x1EAF, {}));
    ASSERT_EQ(taf().size(), 5142u);
    ASSERT_EQ(open(), S_OKAY);
    std::string b = taf();
    ASSERT_EQ(b.size(), 5146u) << "the open's release writes the file back";
    EXPECT_EQ(cttest::le16(b, 0), 0x3EAF);
    EXPECT_EQ(cttest::le32(b, 2), 1);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(static_cast<uint16_t>(cttest::le16(b, 6 + 1028 * i)), 0xBEEF);
    EXPECT_EQ(value_letters(2), "aa");
}

// Damaged activity files: what the open makes of them.
TEST_F(CtTaf, DamagedFiles)
{
    ASSERT_NO_FATAL_FAILURE(create(2, 'a'));
    struct Case {
        const char *what;
        std::string bytes;
        int status;
        const char *note;
    } cases[] = {
        {"unknown version", taf_bytes(0x1234, {}), S_TAFSYNC, "QXDBM0286E"},
        {"short file", taf_bytes(0x3EAF, {}).substr(0, 100), S_TAFSYNC, "QXDBM0287E"},
        {"journal entries without the lock manager", taf_bytes(0x2EAF, {"quarry.log"}), S_NOLOCKMGR,
         "QXDBM0098E *** db_QUARRY database error -920 - no lock manager is installed: Roll forward recovery needed may be needed"},
        // A process killed between creating the file and writing it.
        {"empty file", "", S_OKAY, ""},
        {"journal version without entries", taf_bytes(0x2EAF, {}), S_OKAY, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        put_taf(c.bytes);
        CaptureStderr();
        EXPECT_EQ(open(), c.status);
        std::string err = GetCapturedStderr();
        EXPECT_NE(err.find(c.note), std::string::npos) << err;
        if (c.status == S_OKAY) {
            EXPECT_EQ(value_letters(2), "aa");
            EXPECT_EQ(taf().size(), 5146u);
        }
        close();
    }
}

// An entry whose checksum does not match is free: noted, never replayed.
TEST_F(CtTaf, CorruptEntryIsSkipped)
{
    ASSERT_NO_FATAL_FAILURE(create(2, 'a'));
    std::string b = taf_bytes(0x3EAF, {"", "nosuch.log"}, false);
    put_taf(b);
    CaptureStdout();
    CaptureStderr();
    ASSERT_EQ(open(), S_OKAY);
    std::string out = GetCapturedStdout(), err = GetCapturedStderr();
    EXPECT_NE(out.find("QXDBM0534W Note:  TAF entry #0 is corrupt, skipping"), std::string::npos) << out;
    EXPECT_NE(out.find("QXDBM0534W Note:  TAF entry #1 is corrupt, skipping"), std::string::npos) << out;
    EXPECT_EQ(err.find("Auto-recovery"), std::string::npos) << err;
    EXPECT_EQ(value_letters(2), "aa");
}

// With all five entries taken, an addition waits until one is free, reading
// the file again at each check. In shared mode another process may change
// the file at any time; in one-user mode only the task itself writes it, so
// the five entries are ones it has read (here through a deletion of a name
// that is not there).
TEST_F(CtTaf, FullFileWaitsForAnEntry)
{
    cttest::EnvGuard env{{"DBUSERID", nullptr}, {"LATCHD", nullptr}};
    ASSERT_NO_FATAL_FAILURE(create(1, 'a'));
    for (bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "shared" : "one-user");
        if (shared) {
            ASSERT_EQ(sizes_.set(16, 2), S_OKAY);
            ASSERT_EQ(cttest::open_shared(&task_, dir_.path(), "rc", "waiter"), S_OKAY);
        } else {
            ASSERT_EQ(open(), S_OKAY);
        }
        std::vector<std::string> five = {"a.log", "b.log", "c.log", "d.log", "e.log"};
        put_taf(taf_bytes(0x3EAF, five));
        if (!shared) {
            ASSERT_EQ(taf_del("absent.log"), S_OKAY);
        }
        int saved = taf_delay;
        taf_delay = 1;
        std::thread freer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            five[2] = "";
            put_taf(taf_bytes(0x3EAF, five));
        });
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(taf_add("new.log"), S_OKAY);
        auto waited = std::chrono::steady_clock::now() - start;
        freer.join();
        taf_delay = saved;
        EXPECT_GE(waited, std::chrono::milliseconds(300));
        EXPECT_EQ(entry_name(taf(), 2), "new.log");
        EXPECT_EQ(entry_name(taf(), 4), "e.log");
        close();
        put_taf(taf_bytes(0x3EAF, {}));
    }
}

// In one-user mode a commit writes its own entry alone, at its offset, and
// the file reads as a whole rewrite would have left it: from a fresh file,
// from one whose free entry carried bytes after its name, and from the older
// layout (converted by the open).
TEST_F(CtTaf, EntryWritesLeaveTheWholeFileForm)
{
    ASSERT_NO_FATAL_FAILURE(create(2, 'a'));
    std::string stray = taf_bytes(0x3EAF, {});
    stray[6 + 1028 * 3 + 2 + 7] = 'x'; // after the empty name's NUL: the checksum still holds
    struct Case {
        const char *what;
        std::string before;
        int32_t stamp;
    } cases[] = {
        {"fresh", taf_bytes(0x3EAF, {}), 12345},
        {"stray bytes", stray, 12345},
        {"older layout", taf_bytes(0x1EAF, {}), 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        put_taf(c.before);
        CaptureStdout();
        ASSERT_EQ(open(), S_OKAY);
        GetCapturedStdout();
        ASSERT_EQ(dt_trbegin("one", &task_), S_OKAY);
        Item it{1, {}};
        ASSERT_EQ(dt_keyfind(TX_F_ID, &it.id, &task_, 0), S_OKAY);
        std::memset(it.v, 'c', sizeof it.v - 1);
        ASSERT_EQ(dt_recwrite(&it, &task_, 0), S_OKAY);
        ASSERT_EQ(dt_trend(&task_), S_OKAY);
        EXPECT_EQ(taf(), taf_bytes(0x3EAF, {}, true, c.stamp));
        ASSERT_EQ(taf_add("quarry.log"), S_OKAY);
        ASSERT_EQ(taf_add("second.log"), S_OKAY);
        EXPECT_EQ(taf(), taf_bytes(0x3EAF, {"quarry.log", "second.log"}, true, c.stamp));
        ASSERT_EQ(taf_del("second.log"), S_OKAY);
        EXPECT_EQ(taf(), taf_bytes(0x3EAF, {"quarry.log"}, true, c.stamp));
        close();
        ASSERT_EQ(open(), S_OKAY);
        EXPECT_EQ(value_letters(2), "ca");
        close();
    }
}

// In shared mode the file is read again before an entry is added: an entry
// that another process made since this task last read it is kept.
TEST_F(CtTaf, SharedAddKeepsOthersEntries)
{
    cttest::EnvGuard env{{"DBUSERID", nullptr}, {"LATCHD", nullptr}};
    ASSERT_NO_FATAL_FAILURE(create(1, 'a'));
    ASSERT_EQ(sizes_.set(16, 2), S_OKAY);
    ASSERT_EQ(cttest::open_shared(&task_, dir_.path(), "rc", "adder"), S_OKAY);
    put_taf(taf_bytes(0x3EAF, {"other.log"}));
    ASSERT_EQ(taf_add("adder.log"), S_OKAY);
    EXPECT_EQ(entry_name(taf(), 0), "other.log");
    EXPECT_EQ(entry_name(taf(), 1), "adder.log");
    put_taf(taf_bytes(0x3EAF, {"other.log", "adder.log", "third.log"}));
    ASSERT_EQ(taf_del("adder.log"), S_OKAY);
    EXPECT_EQ(taf(), taf_bytes(0x3EAF, {"other.log", "", "third.log"}));
}

// Commits in one-user mode, traced: the overflow log takes one gathered
// write (its runs lie apart only by page-zero copies that no replay reads),
// and the activity file is not read; its entry is written alone, 1,028
// bytes, once when the commit enters it and once when it empties it. The
// first commit changes page zero and page 1 of the empty note file: both go
// in one write from offset 0; later notes land on new pages, and their page
// zero keeps a write of its own.
TEST_F(CtTaf, CommitWritesTheLogOnceAndItsEntryAlone)
{
    if (!cttest::have_strace())
        GTEST_SKIP() << "strace cannot run here";
    ASSERT_NO_FATAL_FAILURE(create(40, 'a'));
    std::string trace = dir_ / "commit.trace";
    vlmtest::RunResult r =
        cttest::run_traced("read,pread64,write,pwrite64,pwritev", 0,
                           {vlmtest::self_exe(), "--gtest_filter=CtTaf.ChildCommits"}, trace, cttest::kKill, {"-y"},
                           {"CT_TAF_COMMITS=" + dir_.path()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    std::istringstream lines(cttest::bytes_of(trace));
    int commits = 0, taf_reads = 0, taf_writes = 0, log_writes = 0;
    // The note file's writes in a commit: "<offset>:<bytes>" each.
    std::vector<std::string> note_writes;
    bool inside = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("\"commit begins\\n\"") != std::string::npos) {
            ASSERT_FALSE(inside);
            inside = true;
            taf_reads = taf_writes = log_writes = 0;
            note_writes.clear();
            continue;
        }
        if (line.find("\"commit ends\\n\"") != std::string::npos) {
            ASSERT_TRUE(inside);
            inside = false;
            ++commits;
            EXPECT_EQ(taf_reads, 0) << "commit " << commits;
            EXPECT_EQ(taf_writes, 2) << "commit " << commits;
            EXPECT_EQ(log_writes, 1) << "commit " << commits;
            const std::string page_n = std::to_string(512 * commits) + ":512";
            if (commits == 1)
                EXPECT_EQ(note_writes, std::vector<std::string>{"0:1024"});
            else
                EXPECT_EQ(note_writes, (std::vector<std::string>{page_n, "0:12"})) << "commit " << commits;
            continue;
        }
        if (!inside)
            continue;
        bool read = line.rfind("read(", 0) == 0 || line.rfind("pread64(", 0) == 0;
        bool write = line.rfind("pwrite64(", 0) == 0 || line.rfind("pwritev(", 0) == 0 || line.rfind("write(", 0) == 0;
        if (line.find("/quarry.taf>") != std::string::npos) {
            taf_reads += read;
            if (write) {
                ++taf_writes;
                // Entry 0's checksum and name ("quarry.log", or zeros over
                // it): the rest of the entry is zeros in the file already.
                EXPECT_NE(line.find(", 12, 6) = 12"), std::string::npos) << line;
            }
        }
        if (line.find("/quarry.log>") != std::string::npos)
            log_writes += write;
        if (write && line.find("/r.n>") != std::string::npos) {
            // ..., <offset>) = <bytes>
            size_t close = line.rfind(") = "), comma = line.rfind(", ", close);
            ASSERT_NE(comma, std::string::npos) << line;
            note_writes.push_back(line.substr(comma + 2, close - comma - 2) + ":" + line.substr(close + 4));
        }
    }
    EXPECT_EQ(commits, 3);
}

// The child half: three transactions, each changing an item and adding a
// note, their commits between notes on standard error that the trace shows
// (the first transaction's begin writes the log's header, once per open).
TEST_F(CtTaf, ChildCommits)
{
    const char *dir = std::getenv("CT_TAF_COMMITS");
    if (!dir)
        GTEST_SKIP() << "run by CtTaf.CommitWritesTheLogOnceAndItsEntryAlone";
    ASSERT_EQ(sizes_.set(64, 8), S_OKAY);
    task_ = cttest::new_task();
    ASSERT_EQ(dt_dbwdir(dir, &task_), S_OKAY);
    ASSERT_EQ(dt_open("rc", "o", &task_), S_OKAY);
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(dt_trbegin("traced", &task_), S_OKAY);
        Item it{i, {}};
        std::memset(it.v, 'd', sizeof it.v - 1);
        ASSERT_EQ(dt_keyfind(TX_F_ID, &i, &task_, 0), S_OKAY);
        ASSERT_EQ(dt_recwrite(&it, &task_, 0), S_OKAY);
        Note nt{i, {}};
        ASSERT_EQ(dt_fillnew(TX_NOTE, &nt, &task_, 0), S_OKAY);
        ASSERT_EQ(::write(2, "commit begins\n", 14), 14);
        ASSERT_EQ(dt_trend(&task_), S_OKAY);
        ASSERT_EQ(::write(2, "commit ends\n", 12), 12);
    }
}

// Commits that change page zero and page 1 of a file (a deletion, a slot
// reused, the first note) leave the files as separate writes do, byte for
// byte but for the pages' write stamps, whatever the rest of page zero held:
// the engine's own header, a few foreign bytes it remembers, or foreign bytes
// past what it remembers (page zero then keeps a write of its own).
TEST_F(CtTaf, JoinedPageZeroLeavesTheSameBytes)
{
    ASSERT_NO_FATAL_FAILURE(create(40, 'a'));
    struct JoinOn {
        ~JoinOn() { dio_pzjoin = 1; }
    } join_on;
    struct Case {
        const char *what;
        std::vector<size_t> foreign; // offsets in page zero of r.d and r.n
    };
    const Case cases[] = {
        {"the engine's own page zero", {}},
        {"foreign bytes it remembers", {48, 55}},
        {"foreign bytes past what it remembers", {56, 511}},
    };
    const char *files[] = {"r.d", "r.k", "r.n"};
    auto without_stamps = [](std::string b) {
        for (size_t at = 512; at < b.size(); at += 512)
            b.replace(at, 4, 4, '\0');
        return b;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string got[2][3];
        for (int join = 0; join < 2; ++join) {
            vlmtest::TempDir d;
            fs::copy(dir_.path(), d.path(), fs::copy_options::recursive);
            for (const char *f : {"r.d", "r.n"}) {
                std::string b = cttest::bytes_of(d / f);
                for (size_t at : c.foreign)
                    b[at] = static_cast<char>(0xA5);
                vlmtest::write_file(d / f, b);
            }
            dio_pzjoin = join;
            ASSERT_EQ(sizes_.set(16, 2), S_OKAY);
            task_ = cttest::new_task();
            ASSERT_EQ(dt_dbwdir(d.path().c_str(), &task_), S_OKAY);
            ASSERT_EQ(dt_open("rc", "o", &task_), S_OKAY);
            ASSERT_EQ(dt_trbegin("delete", &task_), S_OKAY);
            int id = 2;
            ASSERT_EQ(dt_keyfind(TX_F_ID, &id, &task_, 0), S_OKAY);
            ASSERT_EQ(dt_delete(&task_, 0), S_OKAY);
            Note nt{1, {}};
            ASSERT_EQ(dt_fillnew(TX_NOTE, &nt, &task_, 0), S_OKAY);
            ASSERT_EQ(dt_trend(&task_), S_OKAY);
            ASSERT_EQ(dt_trbegin("reuse", &task_), S_OKAY);
            for (int32_t i : {41, 42}) {
                Item it{i, {}};
                std::memset(it.v, 'n', sizeof it.v - 1);
                ASSERT_EQ(dt_fillnew(TX_ITEM, &it, &task_, 0), S_OKAY);
            }
            ASSERT_EQ(dt_trend(&task_), S_OKAY);
            close();
            for (int f = 0; f < 3; ++f)
                got[join][f] = cttest::bytes_of(d / files[f]);
        }
        for (int f = 0; f < 3; ++f) {
            ASSERT_GE(got[1][f].size(), 1024U) << files[f];
            EXPECT_EQ(without_stamps(got[1][f]), without_stamps(got[0][f])) << files[f];
        }
        for (size_t at : c.foreign) {
            EXPECT_EQ(got[1][0][at], static_cast<char>(0xA5)) << at;
            EXPECT_EQ(got[1][2][at], static_cast<char>(0xA5)) << at;
        }
        // The commits did reach page zero.
        EXPECT_NE(got[1][0].substr(0, 12), cttest::bytes_of(dir_ / "r.d").substr(0, 12));
        EXPECT_NE(got[1][2].substr(0, 12), cttest::bytes_of(dir_ / "r.n").substr(0, 12));
    }
}

// A committed log whose copy into the files never happened: the next open
// replays it, notes it, and removes its entry.
TEST_F(CtTaf, OpenReplaysACommittedLog)
{
    ASSERT_NO_FATAL_FAILURE(create(40, 'a'));
    std::string d0 = db_file("r.d"), k0 = db_file("r.k");
    ASSERT_EQ(open(8), S_OKAY);
    ASSERT_EQ(dt_trbegin("lost", &task_), S_OKAY);
    for (int i = 1; i <= 50; ++i) {
        Item it{i, {}};
        std::memset(it.v, 'b', sizeof it.v - 1);
        if (i <= 40) {
            ASSERT_EQ(dt_keyfind(TX_F_ID, &i, &task_, 0), S_OKAY);
            ASSERT_EQ(dt_recwrite(&it, &task_, 0), S_OKAY);
        } else {
            ASSERT_EQ(dt_fillnew(TX_ITEM, &it, &task_, 0), S_OKAY);
        }
    }
    ASSERT_EQ(dt_trend(&task_), S_OKAY);
    close();
    std::string d1 = db_file("r.d"), k1 = db_file("r.k");
    // The files as they were before the copy: the pages that existed before
    // the transaction as they were, the pages it created (written before its
    // entry) as they are.
    auto before_copy = [](const std::string &old, const std::string &now, int32_t pages) {
        size_t keep = static_cast<size_t>(pages + 1) * 512;
        return old.substr(0, keep) + now.substr(keep);
    };
    vlmtest::write_file(dir_ / "r.d", before_copy(d0, d1, (cttest::le32(d0, 4) - 2) / 2 + 1));
    vlmtest::write_file(dir_ / "r.k", before_copy(k0, k1, cttest::le32(k0, 4) - 1));
    put_taf(taf_bytes(0x3EAF, {"quarry.log"}));

    CaptureStderr();
    ASSERT_EQ(open(), S_OKAY);
    EXPECT_EQ(GetCapturedStderr(), "QXDBM0498I *** db_QUARRY database error -918 - auto-recovery in process\n"
                                   "Auto-recovery of " + dir_.path() + "/quarry.log\n");
    EXPECT_EQ(value_letters(50), std::string(50, 'b'));
    EXPECT_EQ(entry_name(taf(), 0), "");
    // Byte for byte as the commit left them, but for the pages' write times.
    std::string d2 = db_file("r.d");
    ASSERT_EQ(d2.size(), d1.size());
    for (size_t p = 0; p < d1.size(); p += 512)
        EXPECT_EQ(d2.substr(p + (p ? 4 : 0), 512 - (p ? 4 : 0)), d1.substr(p + (p ? 4 : 0), 512 - (p ? 4 : 0))) << p / 512;
}

// A transaction that only filled pages it created logs only page zero; a
// replay of its log writes those 12 bytes and nothing else.
TEST_F(CtTaf, ReplayOfNewPagesOnlyWritesPageZero)
{
    ASSERT_NO_FATAL_FAILURE(create(2, 'a'));
    ASSERT_EQ(open(), S_OKAY);
    ASSERT_EQ(dt_trbegin("notes", &task_), S_OKAY);
    Note nt{1, {}};
    ASSERT_EQ(dt_fillnew(TX_NOTE, &nt, &task_, 0), S_OKAY);
    ASSERT_EQ(dt_trend(&task_), S_OKAY);
    std::string before = db_file("r.n");
    ASSERT_EQ(dt_trbegin("more", &task_), S_OKAY);
    for (int i = 2; i <= 4; ++i) {
        nt.seq = i;
        ASSERT_EQ(dt_fillnew(TX_NOTE, &nt, &task_, 0), S_OKAY);
    }
    ASSERT_EQ(dt_trend(&task_), S_OKAY);
    close();
    std::string log = cttest::bytes_of(dir_ / "quarry.log"), after = db_file("r.n");
    const size_t hdr = 6 + 1027 * 3, desc = hdr + 2 * 16;
    ASSERT_EQ(cttest::le32(log, desc), 1) << "the note file had one page";
    size_t region = static_cast<size_t>(cttest::le32(log, desc + 4));
    ASSERT_GT(region, 0u);
    EXPECT_EQ(cttest::le32(log, desc + 8), 1) << "page zero saved";
    EXPECT_EQ(cttest::le32(log, region), 0) << "no page in the log";
    EXPECT_EQ(log.substr(region + 4 + 1024, 12), after.substr(0, 12));
    EXPECT_EQ(cttest::le32(after, 4), 5) << "next free slot";

    // Page zero as before the commit, the pages as after it: only page zero changes.
    vlmtest::write_file(dir_ / "r.n", before.substr(0, 12) + after.substr(12));
    put_taf(taf_bytes(0x3EAF, {"quarry.log"}));
    CaptureStderr();
    ASSERT_EQ(open(), S_OKAY);
    GetCapturedStderr();
    EXPECT_EQ(db_file("r.n"), after);
}

// A log whose files have no region leads only to the removal of its entry.
TEST_F(CtTaf, EmptyLogOnlyLosesItsEntry)
{
    ASSERT_NO_FATAL_FAILURE(create(2, 'a'));
    ASSERT_EQ(open(), S_OKAY);
    ASSERT_EQ(dt_trbegin("empty", &task_), S_OKAY);
    ASSERT_EQ(dt_trend(&task_), S_OKAY);
    close();
    std::string d = db_file("r.d"), k = db_file("r.k");
    put_taf(taf_bytes(0x3EAF, {"quarry.log"}));
    CaptureStderr();
    ASSERT_EQ(open(), S_OKAY);
    EXPECT_NE(GetCapturedStderr().find("Auto-recovery of "), std::string::npos);
    EXPECT_EQ(db_file("r.d"), d);
    EXPECT_EQ(db_file("r.k"), k);
    EXPECT_EQ(entry_name(taf(), 0), "");
}

// A log that cannot be replayed stops the process; its entry stays for the
// next open.
TEST_F(CtTaf, FailedRecoveryStops)
{
    ASSERT_NO_FATAL_FAILURE(create(2, 'a'));
    put_taf(taf_bytes(0x3EAF, {"missing.log"}));
    vlmtest::RunResult r = cttest::run_child("CtTaf.ChildOpens", {"CT_TAF_DIR=" + dir_.path()});
    EXPECT_EQ(r.status, 128 + SIGABRT);
    EXPECT_NE(r.out.find("QXDBM0535E *** db_QUARRY auto-recovery of 'missing.log' failed, exiting"), std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("QXDBM0328E *** db_QUARRY database error -905 - error opening file"), std::string::npos) << r.err;
    EXPECT_EQ(entry_name(taf(), 0), "missing.log");
}

TEST_F(CtTaf, ChildOpens)
{
    const char *dir = std::getenv("CT_TAF_DIR");
    if (!dir)
        GTEST_SKIP() << "run by CtTaf.FailedRecoveryStops";
    task_ = cttest::new_task();
    ASSERT_EQ(dt_dbwdir(dir, &task_), S_OKAY);
    (void)dt_open("rc", "o", &task_); // meant to end the process
    ADD_FAILURE() << "the open returned";
}

} // namespace
