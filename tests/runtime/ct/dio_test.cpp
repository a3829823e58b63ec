// Page cache and the open-file table, on real files in a temporary directory.
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/ct/guards.h"
#include "tests/runtime/ct/ct_test_util.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

const char *kCacheDb = R"(database cache 512
file c.d0 data
file c.d1 data
file c.d2 data
file c.d3 data
file c.k key
record r0 c.d0
field v int
field name char[40] unique c.k
record r1 c.d1
field v int
record r2 c.d2
field v int
record r3 c.d3
field v int
)";

class CtCache : public testing::Test {
protected:
    void SetUp() override
    {
        cttest::make_dict(dir_.path(), "cache", kCacheDb);
        task_ = cttest::new_task();
        ASSERT_EQ(dt_dbwdir(dir_.path().c_str(), &task_), S_OKAY);
    }
    void TearDown() override
    {
        cttest::close_dbs(&task_);
        cttest::end_task(&task_);
    }
    void open(int pages = 16, int index_pages = 2)
    {
        ASSERT_EQ(sizes_.set(pages, index_pages), S_OKAY);
        ASSERT_EQ(cttest::open_dbs("cache", &task_), S_OKAY);
        ASSERT_EQ(dt_initialize(&task_, 0), S_OKAY);
    }
    std::string file(int n) const { return db_global.file_table[n].ft_name; }
    off_t size_of(int n) const
    {
        struct stat sb;
        return ::stat(file(n).c_str(), &sb) == 0 ? sb.st_size : -1;
    }
    // Descriptors of this process open on files of the test directory.
    int open_db_files() const
    {
        int n = 0;
        DIR *d = ::opendir("/proc/self/fd");
        while (dirent *e = ::readdir(d)) {
            char target[4096];
            std::string link = std::string("/proc/self/fd/") + e->d_name;
            ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
            if (len > 0) {
                target[len] = '\0';
                if (std::string(target).rfind(dir_.path() + "/c.", 0) == 0)
                    ++n;
            }
        }
        ::closedir(d);
        return n;
    }
    vlmtest::TempDir dir_;
    cttest::CacheSizes sizes_;
    DB_TASK task_{};
};

TEST_F(CtCache, NinthHeldPageIsAPageFault)
{
    ASSERT_NO_FATAL_FAILURE(open(3)); // raised to the minimum of 8
    EXPECT_EQ(db_pgtab_sz, 8);
    EXPECT_EQ(ix_pgtab_sz, 2);
    dio_setdef(0);
    char *buf;
    for (int p = 1; p <= 8; ++p)
        ASSERT_EQ(dio_get(p, &buf, PGHOLD), S_OKAY) << p;
    EXPECT_EQ(no_modheld, 8);
    CaptureStderr();
    EXPECT_EQ(dio_get(9, &buf, PGHOLD), S_FAULT);
    EXPECT_EQ(GetCapturedStderr(), "QXDBM0043E *** db_QUARRY database error -902 - page fault\n");
    CaptureStderr();
    EXPECT_EQ(dio_get(3, &buf, PGHOLD), S_SYSERR);
    EXPECT_NE(GetCapturedStderr().find("QXDBM0018E"), std::string::npos);
    ASSERT_EQ(dio_unget(3), S_OKAY);
    EXPECT_EQ(no_modheld, 7);
    ASSERT_EQ(dio_get(9, &buf, PGHOLD), S_OKAY) << "a released page can be taken";
    CaptureStderr();
    EXPECT_EQ(d_setpages(64, 4), S_SETPAGES);
    EXPECT_NE(GetCapturedStderr().find("QXDBM0006E"), std::string::npos);
    for (int p = 1; p <= 9; ++p)
        if (p != 3)
            dio_unget(p);
    EXPECT_EQ(no_modheld, 0);
}

TEST_F(CtCache, CacheAboveTheSlotNumbersIsHeldAtTheirLimit)
{
    // Cache slots are numbered in 16 bits: 40000 pages asked for get 32767,
    // and more distinct pages than that pass through it without a slot number
    // wrapping (each page keeps what was written into it).
    ASSERT_NO_FATAL_FAILURE(open(40000, 40000));
    EXPECT_EQ(db_pgtab_sz, 32767);
    EXPECT_EQ(ix_pgtab_sz, 32767);
    dio_setdef(1);
    constexpr int kPages = 32800;
    for (int p = 1; p <= kPages; ++p) {
        char *buf;
        ASSERT_EQ(dio_get(p, &buf, PGHOLD), S_OKAY) << p;
        put32(buf + 100, p);
        ASSERT_EQ(dio_touch(p), S_OKAY) << p;
    }
    for (int p = 1; p <= kPages; p += 97) {
        char *buf;
        ASSERT_EQ(dio_get(p, &buf, NOPGHOLD), S_OKAY) << p;
        ASSERT_EQ(cttest::le32(std::string(buf + 100, 4), 0), p) << p;
    }
    ASSERT_EQ(dio_flush(), S_OKAY);
    EXPECT_EQ(no_modheld, 0);
}

// A page past the end of its file reads as zeros without a write; the file
// grows by the page's own write, once, with its content.
TEST_F(CtCache, ReadPastEndWritesNothingUntilThePageIs)
{
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_EQ(size_of(1), 512);
    dio_setdef(1);
    char *buf;
    ASSERT_EQ(dio_get(5, &buf, PGHOLD), S_OKAY);
    for (int i = 0; i < 512; ++i)
        ASSERT_EQ(buf[i], 0);
    EXPECT_EQ(size_of(1), 512) << "the read wrote nothing";
    put32(buf + 100, 0x5151);
    ASSERT_EQ(dio_touch(5), S_OKAY);
    ASSERT_EQ(dio_flush(), S_OKAY);
    EXPECT_EQ(size_of(1), 6 * 512);
    std::string f = cttest::bytes_of(db_global.file_table[1].ft_name);
    EXPECT_EQ(cttest::le32(f, 5 * 512 + 100), 0x5151);
    EXPECT_EQ(f.substr(512, 4 * 512), std::string(4 * 512, '\0')) << "the pages between read as zeros";
}

TEST_F(CtCache, WrittenPagesCarryTheirWriteTime)
{
    cttest::HandDbClock clock(1700000000);
    ASSERT_NO_FATAL_FAILURE(open(8));
    dio_setdef(2);
    // Nine changed pages through an eight-page cache: the oldest is evicted to its file.
    for (int p = 1; p <= 9; ++p) {
        char *buf;
        ASSERT_EQ(dio_get(p, &buf, PGHOLD), S_OKAY);
        put32(buf, 0x7777);
        buf[100] = static_cast<char>(p);
        ASSERT_EQ(dio_touch(p), S_OKAY);
    }
    std::string mid = cttest::bytes_of(file(2));
    ASSERT_GE(mid.size(), 2u * 512);
    EXPECT_EQ(mid[512 + 100], 1) << "evicted before the flush";
    ASSERT_EQ(dio_flush(), S_OKAY);
    std::string all = cttest::bytes_of(file(2));
    ASSERT_GE(all.size(), 10u * 512);
    for (int p = 1; p <= 9; ++p) {
        EXPECT_EQ(cttest::le32(all, static_cast<size_t>(p) * 512), clock.now()) << p;
        EXPECT_EQ(all[static_cast<size_t>(p) * 512 + 100], p);
    }
    EXPECT_EQ(no_modheld, 0);
}

TEST_F(CtCache, SlotOutsideTheFileIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(open());
    // r1's file holds no record yet: slot 1 lies beyond the file's next free slot.
    ASSERT_EQ(db_enter(-1, &task_), S_OKAY);
    char *slot = nullptr;
    CaptureStderr();
    EXPECT_EQ(dio_read(make_dba(1, 1), &slot, NOPGHOLD), S_INVADDR);
    EXPECT_EQ(dio_write(make_dba(1, 1), "x", NOPGFREE), S_INVADDR);
    EXPECT_EQ(dio_read(make_dba(1, 0), &slot, NOPGHOLD), S_INVADDR);
    std::string err = GetCapturedStderr();
    // A refused read names the file and the slot.
    const std::string d1 = dir_.path() + "/c.d1";
    EXPECT_EQ(err, "QXDBM0023E *** db_QUARRY database error -6 - invalid db_address: " + d1 +
                       ": slot 1 is not among its 0\n"
                       "QXDBM0028E *** db_QUARRY database error -6 - invalid db_address\n"
                       "QXDBM0023E *** db_QUARRY database error -6 - invalid db_address: " +
                       d1 + ": slot 0 is not among its 0\n");
    EXPECT_EQ(slot, nullptr);
    ASSERT_EQ(dio_flush(), S_OKAY);
    EXPECT_EQ(size_of(1), 512) << "nothing was written";

    int32_t s;
    ASSERT_EQ(dio_pzalloc(1, &s), S_OKAY);
    ASSERT_EQ(s, 1);
    ASSERT_EQ(dio_read(make_dba(1, 1), &slot, PGHOLD), S_OKAY);
    std::string image(static_cast<size_t>(db_global.file_table[1].ft_slsize), '\0');
    put16(image.data(), 0);
    put32(image.data() + 2, make_dba(1, 1));
    put32(image.data() + 6, 4242);
    ASSERT_EQ(dio_write(make_dba(1, 1), image.data(), PGFREE), S_OKAY);
    CaptureStderr();
    EXPECT_EQ(dio_write(make_dba(1, 1), nullptr, PGFREE), S_SYSERR) << "release without a hold";
    EXPECT_NE(GetCapturedStderr().find("QXDBM0030E"), std::string::npos);
    ASSERT_EQ(dio_flush(), S_OKAY);
    std::string bytes = cttest::bytes_of(file(1));
    EXPECT_EQ(cttest::le32(bytes, 512 + 4 + 6), 4242);
    EXPECT_EQ(cttest::le32(bytes, 4), 2) << "page zero's next free slot";
    CaptureStderr();
    EXPECT_EQ(dio_read(make_dba(9, 1), &slot, NOPGHOLD), S_SYSERR);
    EXPECT_NE(GetCapturedStderr().find("QXDBM0021E"), std::string::npos);
}

TEST_F(CtCache, OpenFileLimitIsNeverExceeded)
{
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_EQ(dt_setfiles(2, &task_), S_OKAY);
    EXPECT_EQ(open_db_files(), 0) << "setfiles closes the open files";
    EXPECT_EQ(dt_setfiles(0, &task_), S_OKAY);
    EXPECT_EQ(dt_setfiles(256, &task_), S_OKAY);
    EXPECT_EQ(db_global.max_open_files, 2);
    char *buf;
    for (int round = 0; round < 3; ++round)
        for (int f = 0; f < 4; ++f) {
            dio_setdef(f);
            ASSERT_EQ(dio_get(1 + round, &buf, NOPGHOLD), S_OKAY);
            ASSERT_LE(db_global.cnt_open_files, 2);
            ASSERT_LE(open_db_files(), 2);
        }
    // The clock closes the file whose used mark it cleared first.
    cttest::close_dbs(&task_);
    ASSERT_EQ(cttest::open_dbs("cache", &task_), S_OKAY);
    ASSERT_EQ(dt_setfiles(2, &task_), S_OKAY);
    db_global.last_file = 0;
    ASSERT_EQ(dio_open(0), S_OKAY);
    ASSERT_EQ(dio_open(1), S_OKAY);
    ASSERT_EQ(dio_open(2), S_OKAY);
    EXPECT_EQ(db_global.file_table[0].ft_status, CLOSED);
    EXPECT_EQ(db_global.file_table[1].ft_status, OPEN);
    EXPECT_EQ(db_global.file_table[2].ft_status, OPEN);
    EXPECT_EQ(open_db_files(), 2);
}

TEST_F(CtCache, MissingFileClosesOthersThenFails)
{
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_EQ(dt_closeall(&task_), S_OKAY);
    ASSERT_EQ(dio_open(0), S_OKAY);
    ASSERT_EQ(dio_open(1), S_OKAY);
    ASSERT_EQ(::unlink(file(3).c_str()), 0);
    CaptureStderr();
    EXPECT_EQ(dio_open(3), S_NOFILE);
    EXPECT_NE(GetCapturedStderr().find("QXDBM0008E *** db_QUARRY database error -905 - error opening file"),
              std::string::npos);
    EXPECT_EQ(db_global.cnt_open_files, 0);
    EXPECT_EQ(open_db_files(), 0);
}

int events[2];
void count_event(void *h, int event, int, int32_t) { ++static_cast<int *>(h)[event]; }

TEST_F(CtCache, StatisticsAndCallback)
{
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_EQ(d_zerocachestats(), S_OKAY);
    ASSERT_EQ(d_cachecallback(count_event, events), S_OKAY);
    dio_setdef(0);
    char *buf;
    ASSERT_EQ(dio_get(1, &buf, NOPGHOLD), S_OKAY); // miss
    ASSERT_EQ(dio_get(1, &buf, NOPGHOLD), S_OKAY); // memo
    ASSERT_EQ(dio_get(2, &buf, NOPGHOLD), S_OKAY); // miss
    ASSERT_EQ(dio_get(1, &buf, NOPGHOLD), S_OKAY); // bucket hit
    ASSERT_EQ(dio_touch(1), S_OKAY);
    ASSERT_EQ(dio_flush(), S_OKAY);
    uint32_t acc, red, miss;
    ASSERT_EQ(d_getcachestats(&acc, &red, &miss), S_OKAY);
    EXPECT_EQ(miss, 2u);
    EXPECT_EQ(red, 2u); // the second get and the touch
    EXPECT_EQ(acc, 5u);
    EXPECT_EQ(events[0], 2);
    EXPECT_EQ(events[1], 1);
    EXPECT_EQ(d_cachecallback(nullptr, nullptr), S_OKAY);
}

TEST_F(CtCache, RecordLockBitAndSync)
{
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_EQ(db_enter(-1, &task_), S_OKAY);
    int32_t s;
    ASSERT_EQ(dio_pzalloc(1, &s), S_OKAY);
    ASSERT_EQ(dio_flush(), S_OKAY);
    int16_t id;
    ASSERT_EQ(dio_wrlb(make_dba(1, s), 0x4000), S_OKAY);
    ASSERT_EQ(dio_rrlb(make_dba(1, s), &id), S_OKAY);
    EXPECT_EQ(id & 0x4000, 0x4000) << "written through to the file";
    char *slot;
    ASSERT_EQ(dio_read(make_dba(1, s), &slot, NOPGHOLD), S_OKAY);
    EXPECT_EQ(get16(slot) & 0x4000, 0x4000) << "and kept in the cache";
    ASSERT_EQ(dio_wrlb(make_dba(1, s), 0), S_OKAY);
    ASSERT_EQ(dio_rrlb(make_dba(1, s), &id), S_OKAY);
    EXPECT_EQ(id, 0);
    ASSERT_EQ(dt_syncfiles(&task_), S_OKAY);
    for (int f = 0; f < db_global.size_ft; ++f)
        EXPECT_EQ(db_global.file_table[f].ft_flags & NEEDS_COMMIT, 0);
}

TEST_F(CtCache, FileStatistics)
{
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_EQ(db_enter(-1, &task_), S_OKAY);
    int32_t s;
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(dio_pzalloc(0, &s), S_OKAY);
    ASSERT_EQ(dio_pzdel(0, 2), S_OKAY);
    ASSERT_EQ(dio_flush(), S_OKAY);
    DB_FILESTATS st;
    ASSERT_EQ(dt_getdbfilestats("/anywhere/c.d0", &st, &task_, 0), S_OKAY);
    EXPECT_STREQ(st.name, "c.d0");
    EXPECT_EQ(st.kind, 1);
    int slots = db_global.file_table[0].ft_slots;
    EXPECT_EQ(st.used, 5 - 1);
    EXPECT_EQ(st.capacity, slots * static_cast<int32_t>(size_of(0) / 512 - 1));
    EXPECT_EQ(st.limit, std::min<int64_t>((2147483647 / 512 - 1) * static_cast<int64_t>(slots), 16777215));
    ASSERT_EQ(dt_getdbfilestats("c.k", &st, &task_, 0), S_OKAY);
    EXPECT_EQ(st.kind, 2);
    EXPECT_EQ(st.used, 0);
    EXPECT_EQ(st.capacity, 1);
    EXPECT_EQ(st.limit, 2147483647 / 512 - 1);
    EXPECT_EQ(dt_getdbfilestats("nope", &st, &task_, 0), S_INVDB);
    EXPECT_STREQ(st.name, "");
}

// A delete chain damaged on disk (a slot in use on it, or a cycle) gives no
// statistics: counting on past the damage would give a wrong "used".
TEST_F(CtCache, FileStatisticsRefuseADamagedDeleteChain)
{
    struct Case {
        const char *what;
        int16_t id2;  // record id put into slot 2 (deleted: negative)
        int32_t next; // chain link of slot 2
    } cases[] = {
        {"a slot in use on the chain", 0, 0},
        {"a cycle", -1, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(cttest::open_dbs("cache", &task_), S_OKAY);
        ASSERT_EQ(dt_initialize(&task_, 0), S_OKAY);
        ASSERT_EQ(db_enter(-1, &task_), S_OKAY);
        int32_t s;
        for (int i = 0; i < 5; ++i)
            ASSERT_EQ(dio_pzalloc(0, &s), S_OKAY);
        ASSERT_EQ(dio_pzdel(0, 2), S_OKAY);
        ASSERT_EQ(dio_pzdel(0, 4), S_OKAY); // the chain: 2, then 4
        ASSERT_EQ(dio_flush(), S_OKAY);
        const int slots = db_global.file_table[0].ft_slots, slsize = db_global.file_table[0].ft_slsize;
        const std::string path = file(0);
        cttest::close_dbs(&task_);
        // Slot 2 on disk: its record id, then the next slot of the chain.
        const off_t at = static_cast<off_t>((2 - 1) / slots + 1) * 512 + 4 + ((2 - 1) % slots) * slsize;
        char head[6];
        put16(head, c.id2);
        put32(head + 2, c.next);
        int fd = ::open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, head, sizeof head, at), 6);
        ::close(fd);
        ASSERT_EQ(cttest::open_dbs("cache", &task_), S_OKAY);
        DB_FILESTATS st;
        CaptureStderr();
        EXPECT_EQ(dt_getdbfilestats("c.d0", &st, &task_, 0), S_INVADDR);
        EXPECT_NE(GetCapturedStderr().find("QXDBM0550E"), std::string::npos);
        EXPECT_STREQ(st.name, "");
        cttest::close_dbs(&task_);
    }
}

// The statistics are those of the task named, not of the task active.
TEST_F(CtCache, FileStatisticsOfTheTaskNamed)
{
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_EQ(db_enter(-1, &task_), S_OKAY);
    int32_t s;
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(dio_pzalloc(0, &s), S_OKAY);
    ASSERT_EQ(dio_flush(), S_OKAY);
    vlmtest::TempDir other;
    cttest::make_dict(other.path(), "cache", kCacheDb);
    cttest::EnvGuard env({{"DBUSERID", "second"}});
    cttest::OwnTask t2;
    ASSERT_EQ(dt_dbwdir(other.path().c_str(), t2), S_OKAY);
    ASSERT_EQ(cttest::open_dbs("cache", t2), S_OKAY);
    ASSERT_EQ(dt_initialize(t2, 0), S_OKAY);
    DB_FILESTATS st;
    ASSERT_EQ(dt_getdbfilestats("c.d0", &st, &task_, 0), S_OKAY);
    EXPECT_EQ(st.used, 5);
    ASSERT_EQ(dt_getdbfilestats("c.d0", &st, t2, 0), S_OKAY);
    EXPECT_EQ(st.used, 0);
    cttest::end_task(t2);
}

// dt_setfiles closes the task's files: a failed close is its result, and the
// new limit holds all the same.
TEST_F(CtCache, SetFilesReportsAFailedClose)
{
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_EQ(db_enter(-1, &task_), S_OKAY);
    int32_t s;
    ASSERT_EQ(dio_pzalloc(0, &s), S_OKAY);
    ASSERT_EQ(dio_flush(), S_OKAY);
    FILE_ENTRY &fe = db_global.file_table[0];
    ASSERT_EQ(fe.ft_status, OPEN);
    // The descriptor goes behind the engine's back: its close fails (EBADF).
    // (The capture's file is opened first, so that it does not take the number.)
    CaptureStderr();
    ASSERT_EQ(::close(fe.ft_desc), 0);
    EXPECT_NE(dt_setfiles(7, &task_), S_OKAY);
    EXPECT_NE(GetCapturedStderr().find("QXDBM0009E"), std::string::npos);
    EXPECT_EQ(db_global.max_open_files, 7);
    EXPECT_EQ(dt_setfiles(9, &task_), S_OKAY);
    EXPECT_EQ(db_global.max_open_files, 9);
}

// Two tasks whose databases have the same file numbers share the cache, which
// is too small for both: every page a task reads is its own, however the
// pages found before were evicted and their entries taken by the other task.
TEST(CtCacheTasks, EachTaskFindsOnlyItsOwnPages)
{
    vlmtest::TempDir da, db;
    const char *dict = "database two 512\nfile t.d data\nfile t.k key\nrecord r t.d\n"
                       "field id int unique t.k\nfield v char[120]\n";
    cttest::make_dict(da.path(), "two", dict);
    cttest::make_dict(db.path(), "two", dict);
    cttest::CacheSizes sizes;
    ASSERT_EQ(sizes.set(8, 2), S_OKAY);
    struct R {
        int32_t id;
        char v[120];
    };
    cttest::OwnTask t[2];
    const char *users[2] = {"ta", "tb"};
    for (int k = 0; k < 2; ++k) {
        cttest::EnvGuard env({{"DBUSERID", users[k]}});
        ASSERT_EQ(dt_dbwdir((k ? db : da).path().c_str(), t[k]), S_OKAY);
        ASSERT_EQ(dt_open("two", "o", t[k]), S_OKAY);
        ASSERT_EQ(dt_initialize(t[k], 0), S_OKAY);
        ASSERT_EQ(dt_trbegin("fill", t[k]), S_OKAY);
        for (int32_t i = 0; i < 60; ++i) {
            R r{i, {}};
            std::snprintf(r.v, sizeof r.v, "task %d record %d", k, i);
            ASSERT_EQ(dt_fillnew(10000, &r, t[k], 0), S_OKAY);
        }
        ASSERT_EQ(dt_trend(t[k]), S_OKAY);
    }
    std::mt19937 rng(9);
    for (int n = 0; n < 2000; ++n) {
        int k = static_cast<int>(rng() % 2);
        int32_t id = static_cast<int32_t>(rng() % 60);
        R r{};
        ASSERT_EQ(dt_keyfind(0, &id, t[k], 0), S_OKAY);
        ASSERT_EQ(dt_recread(&r, t[k], 0), S_OKAY);
        char want[120];
        std::snprintf(want, sizeof want, "task %d record %d", k, id);
        ASSERT_STREQ(r.v, want) << "read " << n;
        if (n % 3 == 0) {
            // Scans step through leaves and data pages of both tasks in turn.
            ASSERT_EQ(dt_keynext(0, t[k], 0), id == 59 ? S_NOTFOUND : S_OKAY);
        }
    }
    uint32_t acc, red, miss;
    ASSERT_EQ(d_getcachestats(&acc, &red, &miss), S_OKAY);
    EXPECT_GT(miss, 100u) << "the cache must have been too small for both tasks";
    cttest::end_task(t[1]);
    cttest::end_task(t[0]);
}

// The caches live while a database of the process is open, whatever order
// the tasks close in: once the last database closes they go, though the
// tasks remain, and d_setpages sizes them again.
TEST(CtCacheTasks, CachesGoWithTheLastDatabaseClosed)
{
    vlmtest::TempDir da, db;
    const char *dict = "database two 512\nfile t.d data\nrecord r t.d\nfield v int\n";
    cttest::make_dict(da.path(), "two", dict);
    cttest::make_dict(db.path(), "two", dict);
    cttest::CacheSizes sizes;
    cttest::OwnTask t[2];
    const char *users[2] = {"ca", "cb"};
    for (int k = 0; k < 2; ++k) {
        cttest::EnvGuard env({{"DBUSERID", users[k]}});
        ASSERT_EQ(dt_dbwdir((k ? db : da).path().c_str(), t[k]), S_OKAY);
        ASSERT_EQ(dt_open("two", "o", t[k]), S_OKAY);
    }
    ASSERT_EQ(dt_close(t[0]), S_OKAY);
    CaptureStderr();
    EXPECT_EQ(sizes.set(32, 4), S_SETPAGES) << "the other task's database is open";
    GetCapturedStderr();
    ASSERT_EQ(dt_close(t[1]), S_OKAY);
    EXPECT_EQ(Dbpg_table, nullptr);
    EXPECT_EQ(sizes.set(32, 4), S_OKAY);
    EXPECT_EQ(db_pgtab_sz, 32);
}

// The inline short copy and slot division against memcpy and the operators.
TEST(CtCacheHelpers, ShortCopiesAndSlotDivision)
{
    std::mt19937 rng(4);
    char src[400], dst[400], want[400];
    for (char &c : src)
        c = static_cast<char>(rng());
    for (size_t n = 0; n <= 300; ++n) {
        std::memset(dst, 0x5A, sizeof dst);
        std::memset(want, 0x5A, sizeof want);
        copy_short(dst + 3, src + 7, n);
        std::memcpy(want + 3, src + 7, n);
        ASSERT_EQ(std::memcmp(dst, want, sizeof dst), 0) << n;
    }
    for (int32_t d : {1, 2, 3, 7, 70, 127, 314, 1000, 4093, 32767}) {
        for (int32_t n : {0, 1, d - 1, d, d + 1, 2 * d - 1, (1 << 24) - 1, (1 << 24) - d}) {
            if (n < 0)
                continue;
            int32_t r = -1;
            ASSERT_EQ(div_slots(n, d, &r), n / d) << n << " / " << d;
            ASSERT_EQ(r, n % d) << n << " % " << d;
        }
        for (int i = 0; i < 2000; ++i) {
            auto n = static_cast<int32_t>(rng() % (1u << 24));
            int32_t r = -1;
            ASSERT_EQ(div_slots(n, d, &r), n / d) << n << " / " << d;
            ASSERT_EQ(r, n % d);
        }
    }
}

// Pages of 16 KiB whose changes lie past their first blocks: records 7 and
// 27 lie past the first two 4 KiB blocks of pages 1 and 3 of the data file,
// each page a run of its own when both are written. A byte changed behind
// the engine's back in each page's first block (in no record's bytes) shows
// whether a later write of the page wrote that block again; the page's
// write stamp lies in that block. The engine runs on a hand clock.
class CtBigPages : public testing::Test {
protected:
    struct Rec {
        int32_t v;
        char fill[1500];
    };
    static constexpr int WHICH[2] = {7, 27};
    static constexpr off_t PAGE = 16384;
    static constexpr off_t MARKED[2] = {PAGE + 100, 3 * PAGE + 100};

    void SetUp() override
    {
        cttest::make_dict(dir_.path(), "big", R"(database big 16384
file b.d data
record r b.d
field v int
field fill char[1500]
)");
        task_ = cttest::new_task();
        ASSERT_EQ(dt_dbwdir(dir_.path().c_str(), &task_), S_OKAY);
        ASSERT_EQ(cttest::open_dbs("big", &task_), S_OKAY);
        ASSERT_EQ(dt_initialize(&task_, 0), S_OKAY);
        Rec r{};
        for (int i = 1; i <= 28; ++i) {
            r.v = i;
            std::snprintf(r.fill, sizeof r.fill, "record %d", i);
            ASSERT_EQ(dt_fillnew(10000, &r, &task_, 0), S_OKAY);
            for (int k = 0; k < 2; ++k)
                if (i == WHICH[k]) {
                    ASSERT_EQ(dt_crget(&dbas_[k], &task_, 0), S_OKAY);
                }
        }
        ASSERT_NO_FATAL_FAILURE(commit(70));
        const std::string f = bytes();
        for (int k = 0; k < 2; ++k) {
            at_[k] = f.find(text(k, 70));
            ASSERT_NE(at_[k], std::string::npos);
            ASSERT_GE(at_[k] % PAGE, 2u * 4096) << "the record lies past its page's first two blocks";
            ASSERT_EQ(at_[k] / PAGE, k == 0 ? 1u : 3u);
        }
    }
    void TearDown() override { cttest::end_task(&task_); }

    static std::string text(int k, int32_t v) { return "record " + std::to_string(WHICH[k]) + " as " + std::to_string(v); }
    std::string path() const { return dir_.path() + "/b.d"; }
    std::string bytes() const { return cttest::bytes_of(path()); }
    // Rewrites both records with v, in the cache.
    void change(int32_t v)
    {
        for (int k = 0; k < 2; ++k) {
            ASSERT_EQ(dt_crset(&dbas_[k], &task_, 0), S_OKAY);
            Rec r{};
            r.v = v;
            std::snprintf(r.fill, sizeof r.fill, "%s", text(k, v).c_str());
            ASSERT_EQ(dt_recwrite(&r, &task_, 0), S_OKAY);
        }
    }
    void commit(int32_t v)
    {
        ASSERT_EQ(dt_trbegin("rewrite", &task_), S_OKAY);
        ASSERT_NO_FATAL_FAILURE(change(v));
        ASSERT_EQ(dt_trend(&task_), S_OKAY);
    }
    // Changes the marked byte of each page's first block in the file.
    void mark()
    {
        FdGuard fd(::open(path().c_str(), O_WRONLY));
        for (off_t m : MARKED)
            ASSERT_EQ(::pwrite(fd.get(), "M", 1, m), 1);
    }
    // Checks that the file holds both records as v, that each page's first
    // block was written again (its mark gone) or not, and each page's stamp.
    void expect_pages(int32_t v, bool first_block_written, int32_t stamp)
    {
        const std::string f = bytes();
        for (int k = 0; k < 2; ++k) {
            SCOPED_TRACE("page " + std::to_string(MARKED[k] / PAGE));
            EXPECT_EQ(f.find(text(k, v)), at_[k]) << "the change reached the file";
            EXPECT_EQ(f[static_cast<size_t>(MARKED[k])] != 'M', first_block_written);
            EXPECT_EQ(cttest::le32(f, static_cast<size_t>(MARKED[k] / PAGE * PAGE)), stamp) << "its write stamp";
        }
    }

    cttest::HandDbClock clock_{1700000000};
    vlmtest::TempDir dir_;
    DB_TASK task_{};
    int32_t dbas_[2] = {};
    size_t at_[2] = {};
};

// A page committed again within the same second goes to its file from the
// first 4 KiB block it changed, when it starts a run of neighbouring pages:
// the blocks before, its write stamp among them, hold those bytes already.
TEST_F(CtBigPages, RewriteWithinTheSecondStartsAtTheFirstChangedBlock)
{
    ASSERT_NO_FATAL_FAILURE(expect_pages(70, true, clock_.now()));
    ASSERT_NO_FATAL_FAILURE(mark());
    ASSERT_NO_FATAL_FAILURE(commit(71));
    expect_pages(71, false, clock_.now());
}

// In a later second the stamp changes: the page goes to its file whole.
TEST_F(CtBigPages, RewriteInALaterSecondWritesTheNewStamp)
{
    ASSERT_NO_FATAL_FAILURE(mark());
    clock_.advance(1);
    ASSERT_NO_FATAL_FAILURE(commit(71));
    expect_pages(71, true, clock_.now());
}

// A gathered write that failed leaves the file's blocks unknown (here it
// wrote nothing): the same second's next write of the pages goes whole, so
// the file does not keep their old stamps.
TEST_F(CtBigPages, WriteAfterAFailedOneGoesWhole)
{
    ASSERT_NO_FATAL_FAILURE(mark());
    clock_.advance(1);
    ASSERT_NO_FATAL_FAILURE(change(72)); // outside a transaction: the pages go to the file at a sync
    const int fd = db_global.file_table[0].ft_desc;
    ASSERT_GE(fd, 0);
    FdGuard saved(::dup(fd));
    FdGuard ro(::open(path().c_str(), O_RDONLY));
    ASSERT_EQ(::dup2(ro.get(), fd), fd);
    CaptureStderr();
    EXPECT_EQ(dt_syncfiles(&task_), S_BADWRITE);
    EXPECT_NE(GetCapturedStderr().find("QXDBM0050E"), std::string::npos);
    ASSERT_EQ(::dup2(saved.get(), fd), fd);
    expect_pages(70, false, clock_.now() - 1);
    ASSERT_EQ(dt_syncfiles(&task_), S_OKAY);
    expect_pages(72, true, clock_.now());
}

TEST(CtFiles, GatheredWritesLandInPlace)
{
    vlmtest::TempDir dir;
    std::string path = dir.path() + "/g";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    std::string model(40000, 'o');
    ASSERT_EQ(::pwrite(fd, model.data(), model.size(), 0), static_cast<ssize_t>(model.size()));
    std::vector<std::string> bytes;
    std::vector<WPIECE> pieces;
    off_t at = 10;
    std::mt19937 rng(6);
    for (int i = 0; i < 200; ++i) {
        bytes.push_back(std::string(1 + rng() % 90, static_cast<char>('a' + i % 26)));
        if (rng() % 5 == 0)
            at += 1 + static_cast<off_t>(rng() % 50); // a gap
        pieces.push_back(WPIECE{at, nullptr, bytes.back().size()});
        model.replace(static_cast<size_t>(at), bytes.back().size(), bytes.back());
        at += static_cast<off_t>(bytes.back().size());
    }
    for (size_t i = 0; i < pieces.size(); ++i)
        pieces[i].bytes = bytes[i].data();
    ASSERT_EQ(pwrite_pieces(fd, pieces.data(), pieces.size()), 0);
    ::close(fd);
    EXPECT_EQ(cttest::bytes_of(path), model);
    EXPECT_EQ(pwrite_pieces(-1, pieces.data(), 1), -1);
}

TEST(CtFiles, BlockSizesAndSleep)
{
    struct Case {
        long reported;
        int status;
        int32_t size;
    } cases[] = {{100, S_OKAY, 512}, {512, S_OKAY, 512}, {4096, S_OKAY, 4096}, {131072, S_OKAY, 131072},
                 {3000, S_TAFSYNC, 0}};
    db_enter(-2, nullptr);
    for (const Case &c : cases) {
        int32_t size = 0;
        CaptureStderr();
        EXPECT_EQ(fsblock_norm(c.reported, &size), c.status);
        std::string err = GetCapturedStderr();
        if (c.status == S_OKAY) {
            EXPECT_EQ(size, c.size);
        } else {
            EXPECT_EQ(err, "QXDBM0387E *** db_QUARRY database error -907 - database taf/log file error: "
                           "filesystem blocksize (3000) not supported\n\n");
        }
    }
    auto t0 = std::chrono::steady_clock::now();
    quarry_sleep(0, 1200000);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(secs, 1.15);
    EXPECT_LT(secs, 3.0);
}

} // namespace
