// Transactions and the overflow log, on real files in a temporary directory:
// the log's bytes, spilling a small cache into it, commit and abort (abort
// leaves the database files byte for byte as they were), the refused commit
// of a transaction in which a call failed, the unlogged commit and the stop
// after the point of no return.
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sys/stat.h>

#include "tests/runtime/ct/ct_test_util.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace fs = std::filesystem;

namespace {

using Item = cttest::TxItem;
using Note = cttest::TxNote;
using cttest::TX_ITEM; using cttest::TX_NOTE; using cttest::TX_F_ID;

Item item(int id, char c)
{
    Item it{};
    it.id = id;
    std::memset(it.v, c, sizeof it.v - 1);
    return it;
}

class CtTrans : public testing::Test {
protected:
    void SetUp() override { cttest::make_dict(dir_.path(), "tx", cttest::tx_schema("tx", "t")); }
    void TearDown() override { cttest::end_task(&task_); }

    // Opens with a data cache of pages pages; creates the files when asked.
    void open(int pages, bool create)
    {
        ASSERT_EQ(sizes_.set(pages, 2), S_OKAY);
        task_ = cttest::new_task();
        ASSERT_EQ(dt_dbwdir(dir_.path().c_str(), &task_), S_OKAY);
        ASSERT_EQ(dt_open("tx", "o", &task_), S_OKAY);
        if (create) {
            ASSERT_EQ(dt_initialize(&task_, 0), S_OKAY);
        }
    }
    void reopen(int pages = 16)
    {
        cttest::end_task(&task_);
        ASSERT_NO_FATAL_FAILURE(open(pages, false));
    }
    // Items 1..n with value c, committed in one transaction.
    void fill(int n, char c)
    {
        ASSERT_EQ(dt_trbegin("fill", &task_), S_OKAY);
        for (int i = 1; i <= n; ++i) {
            Item it = item(i, c);
            ASSERT_EQ(dt_fillnew(TX_ITEM, &it, &task_, 0), S_OKAY) << i;
        }
        ASSERT_EQ(dt_trend(&task_), S_OKAY);
    }
    void rewrite(int first, int last, char c)
    {
        for (int i = first; i <= last; ++i) {
            Item it = item(i, c);
            ASSERT_EQ(dt_keyfind(TX_F_ID, &i, &task_, 0), S_OKAY) << i;
            ASSERT_EQ(dt_recwrite(&it, &task_, 0), S_OKAY) << i;
        }
    }
    // Value letter of every item 1..n, as one string.
    std::string values(int n)
    {
        std::string s;
        for (int i = 1; i <= n; ++i) {
            Item it{};
            if (dt_keyfind(TX_F_ID, &i, &task_, 0) != S_OKAY || dt_recread(&it, &task_, 0) != S_OKAY)
                s += '?';
            else
                s += it.v[0];
        }
        return s;
    }
    // Every file of the directory with its bytes.
    std::map<std::string, std::string> files() const
    {
        std::map<std::string, std::string> m;
        for (const auto &e : fs::directory_iterator(dir_.path()))
            m[e.path().filename()] = cttest::bytes_of(e.path());
        return m;
    }
    std::string db_files() const { return cttest::bytes_of(dir_ / "t.d") + "|" + cttest::bytes_of(dir_ / "t.k") + "|" + cttest::bytes_of(dir_ / "t.n"); }
    std::string log() const { return cttest::bytes_of(dir_ / "quarry.log"); }

    vlmtest::TempDir dir_;
    cttest::CacheSizes sizes_;
    DB_TASK task_{};
};

// One changed page of the data file: the log's header, descriptors, region
// and page image, byte for byte.
TEST_F(CtTrans, LogHoldsOneChangedPage)
{
    ASSERT_NO_FATAL_FAILURE(open(16, true));
    ASSERT_NO_FATAL_FAILURE(fill(6, 'a'));
    reopen();
    dio_setdef(0);
    char *pg;
    ASSERT_EQ(dio_get(2, &pg, NOPGHOLD), S_OKAY);
    std::string before(pg, 512);

    ASSERT_EQ(dt_trbegin("golden", &task_), S_OKAY);
    ASSERT_NO_FATAL_FAILURE(rewrite(3, 3, 'b'));
    ASSERT_EQ(dt_trend(&task_), S_OKAY);

    std::string b = log(), page2 = cttest::bytes_of(dir_ / "t.d").substr(2 * 512, 512);
    const size_t n = 3, hdr = 6 + 1027 * n, start = 6 + 1043 * n;
    EXPECT_EQ(cttest::le16(b, 0), 3);
    EXPECT_EQ(cttest::le32(b, 2), 0) << "no journal transaction";
    const char *names[] = {"t.d", "t.k", "t.n"};
    for (size_t f = 0; f < n; ++f) {
        EXPECT_EQ(cttest::le16(b, 6 + 1027 * f), 512);
        EXPECT_EQ(b.substr(8 + 1027 * f, 1025), std::string(names[f]) + std::string(1025 - 3, '\0'));
    }
    // Only the data file was touched: its region comes first; P = 1, B = 4.
    const size_t region = start, image = region + 4 + 1024 + 12;
    EXPECT_EQ(cttest::le32(b, hdr), 3) << "pages: (next slot 7 - 2) / 2 + 1";
    EXPECT_EQ(cttest::le32(b, hdr + 4), static_cast<int32_t>(region));
    EXPECT_EQ(cttest::le32(b, hdr + 8), 0) << "page zero unchanged";
    for (size_t off = hdr + 16; off < hdr + 48; off += 4)
        EXPECT_EQ(cttest::le32(b, off), 0) << "other files have no region";
    EXPECT_EQ(static_cast<uint32_t>(cttest::le32(b, region)), 0x80000000u) << "index page 0 is bit 31";
    for (int k = 0; k < 256; ++k)
        EXPECT_EQ(cttest::le32(b, region + 4 + 4 * k), k == 1 ? static_cast<int32_t>(image) : 0) << k;
    ASSERT_EQ(b.size(), image + 512);
    // The image is the committed page with the time stamp it had before.
    EXPECT_EQ(b.substr(image, 4), before.substr(0, 4));
    EXPECT_EQ(b.substr(image + 4), page2.substr(4));
    EXPECT_NE(before.substr(4), page2.substr(4));
}

// Page 257 of a file belongs to index page 1, whose presence is bit 30 of
// the first bitmap word; a page changed, spilled, read back and changed
// again keeps its one image in the log.
TEST_F(CtTrans, SpilledPagesKeepOneImage)
{
    ASSERT_NO_FATAL_FAILURE(open(8, true));
    ASSERT_EQ(dt_trbegin("notes", &task_), S_OKAY);
    for (int i = 1; i <= 300; ++i) {
        Note nt{i, {}};
        ASSERT_EQ(dt_fillnew(TX_NOTE, &nt, &task_, 0), S_OKAY);
    }
    ASSERT_EQ(dt_trend(&task_), S_OKAY);

    ASSERT_EQ(dt_trbegin("spill", &task_), S_OKAY);
    auto touch = [&](int32_t page) {
        int32_t dba = make_dba(2, page);
        char *slot;
        ASSERT_EQ(dio_read(dba, &slot, PGHOLD), S_OKAY);
        slot[10]++;
        ASSERT_EQ(dio_write(dba, nullptr, 1), S_OKAY);
    };
    touch(257);
    for (int32_t p = 1; p <= 20; ++p)
        touch(p);
    EXPECT_EQ(db_global.cache_ovfl, 1) << "21 changed pages do not fit 8";
    int32_t at = 0;
    ASSERT_EQ(o_search(2, 257, &at), S_OKAY);
    ASSERT_GT(at, 0) << "page 257 went to the log";
    const FILE_NO_INFO &fi = db_global.ov_file_info[2];
    EXPECT_EQ(fi.pages, 300);
    EXPECT_EQ(fi.bitmap[0], 0xC0000000u) << "index pages 0 and 1";
    // Read back from the log, changed again and spilled again: same place.
    touch(257);
    for (int32_t p = 21; p <= 40; ++p)
        touch(p);
    int32_t again = 0;
    ASSERT_EQ(o_search(2, 257, &again), S_OKAY);
    EXPECT_EQ(again, at);
    EXPECT_EQ(log()[static_cast<size_t>(at) + 4 + 10], 2) << "the image at its place is the second change";
    ASSERT_EQ(dt_trend(&task_), S_OKAY);

    std::string b = log();
    const size_t hdr = 6 + 1027 * 3, region = static_cast<size_t>(cttest::le32(b, hdr + 32 + 4));
    EXPECT_EQ(static_cast<uint32_t>(cttest::le32(b, region)), 0xC0000000u);
    EXPECT_EQ(cttest::le32(b, region + 4 + 1024), at) << "entry 0 of index page 1";
    reopen();
    for (int32_t p : {1, 20, 21, 40, 41, 257, 258}) {
        char *slot;
        ASSERT_EQ(dio_read(make_dba(2, p), &slot, NOPGHOLD), S_OKAY);
        EXPECT_EQ(slot[10], p == 257 ? 2 : p <= 40 ? 1 : 0) << p;
    }
}

// After an abort the database files are byte for byte as before, whether the
// transaction changed pages that existed, spilled them into the log, or grew
// the files with records and keys of its own.
TEST_F(CtTrans, AbortLeavesTheFilesAsTheyWere)
{
    struct Case {
        const char *what;
        int cache;
        bool grow;
    } cases[] = {
        {"rewrite in the cache", 64, false},
        {"rewrite spilling into the log", 8, false},
        {"rewrite and new records, spilling", 8, true},
    };
    ASSERT_NO_FATAL_FAILURE(open(64, true));
    ASSERT_NO_FATAL_FAILURE(fill(40, 'a'));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        reopen(c.cache);
        std::string before = db_files();
        ASSERT_EQ(dt_trbegin("undone", &task_), S_OKAY);
        ASSERT_NO_FATAL_FAILURE(rewrite(1, 40, 'z'));
        if (c.grow) {
            for (int i = 41; i <= 80; ++i) {
                Item it = item(i, 'n');
                ASSERT_EQ(dt_fillnew(TX_ITEM, &it, &task_, 0), S_OKAY);
            }
            Note nt{1, {}};
            ASSERT_EQ(dt_fillnew(TX_NOTE, &nt, &task_, 0), S_OKAY);
        }
        EXPECT_EQ(db_global.cache_ovfl, c.cache == 8 ? 1 : 0);
        ASSERT_EQ(dt_trabort(&task_), S_OKAY);
        EXPECT_EQ(db_files(), before);
        EXPECT_EQ(values(41), std::string(40, 'a') + "?");
    }
    // The database goes on normally afterwards.
    ASSERT_EQ(dt_trbegin("after", &task_), S_OKAY);
    ASSERT_NO_FATAL_FAILURE(rewrite(1, 40, 'c'));
    ASSERT_EQ(dt_trend(&task_), S_OKAY);
    reopen();
    EXPECT_EQ(values(40), std::string(40, 'c'));
}

// An abort that cannot put a grown file back says so: the transaction ends,
// but the caller must not take the files for the ones it began with.
TEST_F(CtTrans, AbortThatCannotPutAFileBackFails)
{
    ASSERT_NO_FATAL_FAILURE(open(64, true));
    ASSERT_NO_FATAL_FAILURE(fill(40, 'a'));
    reopen(8);
    ASSERT_EQ(dt_trbegin("undone", &task_), S_OKAY);
    ASSERT_NO_FATAL_FAILURE(rewrite(1, 40, 'z'));
    for (int i = 41; i <= 80; ++i) {
        Item it = item(i, 'n');
        ASSERT_EQ(dt_fillnew(TX_ITEM, &it, &task_, 0), S_OKAY);
    }
    ASSERT_EQ(db_global.cache_ovfl, 1);
    // Every open database file refuses writes from here on.
    int refused = 0;
    for (int f = 0; f < db_global.size_ft; ++f) {
        FILE_ENTRY &fe = db_global.file_table[f];
        if (fe.ft_status != OPEN)
            continue;
        int ro = ::open(fe.ft_name, O_RDONLY);
        ASSERT_GE(ro, 0);
        ASSERT_EQ(::dup2(ro, fe.ft_desc), fe.ft_desc);
        ::close(ro);
        ++refused;
    }
    ASSERT_GT(refused, 0);
    CaptureStderr();
    EXPECT_EQ(dt_trabort(&task_), S_BADWRITE);
    EXPECT_NE(GetCapturedStderr().find("QXDBM0367E"), std::string::npos);
    EXPECT_EQ(db_global.db_txid[0], '\0') << "the transaction ends all the same";
    CaptureStderr();
    EXPECT_EQ(dt_trabort(&task_), S_TRNOTACT);
    GetCapturedStderr();
}

// A call that fails inside a transaction marks it, whoever the caller: here
// the overflow log cannot be opened when the cache first spills into it, so
// a rewrite fails part way. The caller goes on as if nothing had happened;
// the commit is refused with that failure's status, reported again, and the
// transaction is left for dt_trabort, which leaves the files as they were.
// The next transaction starts unmarked.
TEST_F(CtTrans, ACommitOfATransactionWithAFailedCallIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(open(64, true));
    ASSERT_NO_FATAL_FAILURE(fill(40, 'a'));
    reopen(8);
    const std::string before = db_files();
    ASSERT_EQ(dt_trbegin("broken", &task_), S_OKAY);
    const fs::path log = dir_ / "quarry.log", aside = dir_ / "quarry.log.aside";
    fs::rename(log, aside);
    fs::create_directory(log);
    int failed = S_OKAY;
    CaptureStderr();
    for (int i = 1; i <= 40 && failed == S_OKAY; ++i) {
        Item it = item(i, 'z');
        failed = dt_keyfind(TX_F_ID, &i, &task_, 0);
        if (failed == S_OKAY)
            failed = dt_recwrite(&it, &task_, 0);
    }
    std::string err = GetCapturedStderr();
    ASSERT_LT(failed, 0) << "a spill into the log failed: " << err;
    fs::remove(log);
    fs::rename(aside, log);
    ASSERT_NO_FATAL_FAILURE(rewrite(1, 40, 'y'));
    CaptureStderr();
    EXPECT_EQ(dt_trend(&task_), failed);
    err = GetCapturedStderr();
    EXPECT_NE(err.find("QXDBM0679E"), std::string::npos) << err;
    EXPECT_NE(err.find("commit of transaction broken refused: a call in it failed"), std::string::npos) << err;
    EXPECT_NE(db_global.db_txid[0], '\0') << "left for the caller to abandon";
    ASSERT_EQ(dt_trabort(&task_), S_OKAY);
    EXPECT_EQ(db_files(), before);

    ASSERT_EQ(dt_trbegin("after", &task_), S_OKAY);
    ASSERT_NO_FATAL_FAILURE(rewrite(1, 40, 'c'));
    ASSERT_EQ(dt_trend(&task_), S_OKAY);
    reopen();
    EXPECT_EQ(values(40), std::string(40, 'c'));
}

// A commit that spills: every change is in the files after a reopen, and the
// activity file has no entry left.
TEST_F(CtTrans, SpilledCommitReachesTheFiles)
{
    ASSERT_NO_FATAL_FAILURE(open(8, true));
    ASSERT_NO_FATAL_FAILURE(fill(40, 'a'));
    ASSERT_EQ(dt_trbegin("spill", &task_), S_OKAY);
    ASSERT_NO_FATAL_FAILURE(rewrite(1, 40, 'b'));
    for (int i = 41; i <= 60; ++i) {
        Item it = item(i, 'b');
        ASSERT_EQ(dt_fillnew(TX_ITEM, &it, &task_, 0), S_OKAY);
    }
    EXPECT_EQ(db_global.cache_ovfl, 1);
    ASSERT_EQ(dt_trend(&task_), S_OKAY);
    EXPECT_EQ(db_global.cache_ovfl, 0);
    EXPECT_EQ(db_global.db_txid[0], '\0');
    reopen();
    EXPECT_EQ(values(60), std::string(60, 'b'));
    std::string taf = cttest::bytes_of(dir_ / "quarry.taf");
    ASSERT_EQ(taf.size(), 5146u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(taf[6 + 1028 * i + 2], '\0') << i;
}

// Ending or abandoning with no transaction: -27, and no file changes.
TEST_F(CtTrans, NoTransactionToEnd)
{
    ASSERT_NO_FATAL_FAILURE(open(16, true));
    ASSERT_NO_FATAL_FAILURE(fill(4, 'a'));
    auto before = files();
    CaptureStderr();
    EXPECT_EQ(dt_trend(&task_), S_TRNOTACT);
    EXPECT_EQ(dt_trabort(&task_), S_TRNOTACT);
    std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("QXDBM0148E *** db_QUARRY database error -27 - transaction not active"), std::string::npos) << err;
    EXPECT_NE(err.find("QXDBM0151E"), std::string::npos) << err;
    EXPECT_EQ(files(), before);
}

// The checks of dt_trbegin, and the id kept to 20 characters.
TEST_F(CtTrans, BeginChecks)
{
    cttest::OwnTask closed;
    CaptureStderr();
    EXPECT_EQ(dt_trbegin("t", closed), S_DBOPEN);
    EXPECT_NE(GetCapturedStderr().find("QXDBM0145E"), std::string::npos);
    cttest::end_task(closed);

    ASSERT_NO_FATAL_FAILURE(open(16, true));
    struct {
        const char *tid;
        int status;
        const char *msg;
    } refused[] = {{nullptr, S_TRANSID, "QXDBM0146E"}, {"", S_TRANSID, "QXDBM0146E"}};
    for (auto &r : refused) {
        CaptureStderr();
        EXPECT_EQ(dt_trbegin(r.tid, &task_), r.status);
        EXPECT_NE(GetCapturedStderr().find(r.msg), std::string::npos);
    }
    ASSERT_EQ(dt_trbegin("abcdefghijklmnopqrstuvwxyz", &task_), S_OKAY);
    EXPECT_STREQ(db_global.db_txid, "abcdefghijklmnopqrst");
    CaptureStderr();
    EXPECT_EQ(dt_trbegin("second", &task_), S_TRACTIVE);
    EXPECT_NE(GetCapturedStderr().find("QXDBM0147E"), std::string::npos);
    ASSERT_EQ(dt_trabort(&task_), S_OKAY);
    EXPECT_EQ(db_global.db_txid[0], '\0');

    // A read-only task never begins a transaction nor makes the log.
    cttest::end_task(&task_);
    fs::remove(dir_ / "quarry.log");
    task_ = cttest::new_task();
    ASSERT_EQ(dt_dbwdir(dir_.path().c_str(), &task_), S_OKAY);
    ASSERT_EQ(dt_on_opt(READONLY, &task_), S_OKAY);
    ASSERT_EQ(dt_open("tx", "o", &task_), S_OKAY);
    CaptureStderr();
    EXPECT_EQ(dt_trbegin("ro", &task_), S_READONLY);
    EXPECT_NE(GetCapturedStderr().find("QXDBM0144E"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir_ / "quarry.log"));
}

// The test switch interrupts a commit after its activity-file entry (and,
// at 2, after each page copied from the log); the commit completes.
TEST_F(CtTrans, TestSwitchInterruptsButCommits)
{
    ASSERT_NO_FATAL_FAILURE(open(8, true));
    ASSERT_NO_FATAL_FAILURE(fill(30, 'a'));
    for (int sw : {1, 2}) {
        db_txtest = sw;
        ASSERT_EQ(dt_trbegin("probe", &task_), S_OKAY);
        ASSERT_NO_FATAL_FAILURE(rewrite(1, 30, static_cast<char>('a' + sw)));
        CaptureStderr();
        EXPECT_EQ(dt_trend(&task_), S_OKAY);
        std::string err = GetCapturedStderr();
        db_txtest = 0;
        EXPECT_NE(err.find("QXDBM0149E *** db_QUARRY database error -916 - debug check interrupt"), std::string::npos)
            << err;
        EXPECT_EQ(err.find("QXDBM0380E") != std::string::npos, sw == 2) << err;
        EXPECT_EQ(db_status, S_OKAY);
    }
    reopen();
    EXPECT_EQ(values(30), std::string(30, 'c'));
}

// Without transaction logging (the file-system optimisation of the view
// database) a spilled commit copies the log straight into the files and
// syncs them; the activity file is never written.
TEST_F(CtTrans, UnloggedCommit)
{
    ASSERT_NO_FATAL_FAILURE(open(8, true));
    ASSERT_NO_FATAL_FAILURE(fill(40, 'a'));
    ASSERT_EQ(dt_off_opt(TRLOGGING, &task_), S_OKAY);
    ASSERT_EQ(dt_on_opt(SYNCFILES, &task_), S_OKAY);
    std::string taf = cttest::bytes_of(dir_ / "quarry.taf");
    struct stat before;
    ASSERT_EQ(::stat((dir_ / "quarry.taf").c_str(), &before), 0);
    ASSERT_EQ(dt_trbegin("plain", &task_), S_OKAY);
    ASSERT_NO_FATAL_FAILURE(rewrite(1, 40, 'p'));
    EXPECT_EQ(db_global.cache_ovfl, 1);
    ASSERT_EQ(dt_trend(&task_), S_OKAY);
    ASSERT_EQ(dt_trbegin("undone", &task_), S_OKAY);
    ASSERT_NO_FATAL_FAILURE(rewrite(1, 40, 'q'));
    ASSERT_EQ(dt_trabort(&task_), S_OKAY);
    EXPECT_EQ(cttest::bytes_of(dir_ / "quarry.taf"), taf);
    struct stat after;
    ASSERT_EQ(::stat((dir_ / "quarry.taf").c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    reopen();
    EXPECT_EQ(values(40), std::string(40, 'p'));
}

// A failure past the activity-file entry stops the process at once; the
// next open finds the database as the last commit left it.
TEST_F(CtTrans, FailureAfterThePointOfNoReturnStops)
{
    ASSERT_NO_FATAL_FAILURE(open(16, true));
    ASSERT_NO_FATAL_FAILURE(fill(10, 'a'));
    cttest::end_task(&task_);
    vlmtest::RunResult r = cttest::run_child("CtTrans.ChildFailsItsCommit", {"CT_TX_DIR=" + dir_.path()});
    EXPECT_TRUE(r.signaled);
    EXPECT_EQ(r.status, 128 + SIGABRT);
    EXPECT_NE(r.err.find("QXDBM0549E *** db_QUARRY database error -907 - database taf/log file error: "
                         "*** db_QUARRY error during commit, exiting"),
              std::string::npos)
        << r.err;
    ASSERT_NO_FATAL_FAILURE(open(16, false));
    EXPECT_EQ(values(10), std::string(10, 'a'));
}

TEST_F(CtTrans, ChildFailsItsCommit)
{
    const char *dir = std::getenv("CT_TX_DIR");
    if (!dir)
        GTEST_SKIP() << "run by CtTrans.FailureAfterThePointOfNoReturnStops";
    task_ = cttest::new_task();
    ASSERT_EQ(dt_dbwdir(dir, &task_), S_OKAY);
    ASSERT_EQ(dt_open("tx", "o", &task_), S_OKAY);
    ASSERT_EQ(dt_trbegin("doomed", &task_), S_OKAY);
    ASSERT_NO_FATAL_FAILURE(rewrite(1, 10, 'x'));
    // The activity file can no longer be written when the commit enters its
    // log (a one-user commit writes its entry without reading the file).
    int ro = ::open((std::string(dir) + "/quarry.taf").c_str(), O_RDONLY);
    ASSERT_GE(ro, 0);
    ASSERT_GE(db_global.taf_fd, 0);
    ASSERT_EQ(::dup2(ro, db_global.taf_fd), db_global.taf_fd);
    ::close(ro);
    (void)dt_trend(&task_); // meant to end the process
    ADD_FAILURE() << "the commit returned";
}

} // namespace
