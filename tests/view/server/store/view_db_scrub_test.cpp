// The stranded-container scrubber on a real view database in a temporary
// view storage directory: a container the server may not remove strands
// its inode, the scrubber's timer retries it until the mode allows the
// removal or the deadline passes, and large backlogs go 1000 a run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/ks/proc/rt.h"
#include "lib/view/server/db/tessel_int.h"
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/server/store/view_store.h"
#include "tests/view/server/view_ops_fixture.h"

namespace {

using viewdbtest::oid_n;

void stop_loop(void *) { rt_shutdown(); }

// Runs the event loop for ms milliseconds.
void run_loop_ms(int ms)
{
    struct timeval d = {ms / 1000, (ms % 1000) * 1000};
    ASSERT_NE(nullptr, rt_sched_rel(stop_loop, nullptr, &d));
    rt_run();
}

class Scrubber : public viewdbtest::ViewOpsDbTest {
protected:
    void SetUp() override
    {
        ViewOpsDbTest::SetUp();
        setenv("VLM_TEST_LENSD_SCRUB_SECONDS", "1", 1);
        // A run over nothing leaves no resume point from another test.
        view_db_remove_stranded_containers_callback(nullptr);
        (void)view_db_unsched_scrubber();
    }
    void TearDown() override
    {
        (void)view_db_unsched_scrubber();
        unsetenv("VLM_TEST_LENSD_SCRUB_SECONDS");
        ViewOpsDbTest::TearDown();
    }

    // The stranded inodes in key order.
    std::vector<int32_t> stranded()
    {
        std::vector<int32_t> dbids(5000);
        int n = 0;
        EXPECT_EQ(0, in_trans(0, [&] {
                      return db_inode_inventory(0, &TBS_OID_NULL, dbids.data(), (int)dbids.size(), &n, 1);
                  }));
        dbids.resize((size_t)n);
        return dbids;
    }

    // A stranded file inode of oid with a container text, in the open write
    // transaction: its dbid.
    int32_t strand(const tbs_oid_t &oid, const std::string &text, int32_t deadline)
    {
        tbs_fstat_db_t fs{};
        fs.type = TBS_FTYPE_REG;
        fs.mode = 0644;
        int32_t dbid = 0;
        EXPECT_EQ(0, view_db_vob_ensure(&vob));
        EXPECT_EQ(0, db_inode_create(vob.db_dbid, &oid, &fs, 19, &dbid, nullptr));
        EXPECT_EQ(0, db_inode_write_text(dbid, text.c_str()));
        EXPECT_EQ(0, db_mark_inode_stranded(dbid, deadline, 0));
        return dbid;
    }

    static int32_t now_s()
    {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        return (int32_t)tv.tv_sec;
    }

    // Runs fn in a child process without the right to override permission
    // bits (root becomes nobody, owning the view's files) on the database
    // reopened there; the child's exit code, fn's result.
    int in_child_without_privilege(const std::function<int()> &fn)
    {
        EXPECT_EQ(0, db_close_db());
        EXPECT_EQ(0, db_state_file_close());
        const bool root = geteuid() == 0;
        if (root) {
            EXPECT_EQ(0, system(("chown -R 65534:65534 " + view_.path() + " " + host_.path()).c_str()));
        }
        const pid_t pid = fork();
        if (pid == 0) {
            if (root && (setgid(65534) != 0 || setuid(65534) != 0))
                _exit(100);
            if (db_state_file_open() != 0 || db_open_db(1, 512) != 0)
                _exit(101);
            const int r = fn();
            (void)view_db_unsched_scrubber();
            (void)db_close_db(); // teardown
            _exit(r);
        }
        int status = 0;
        EXPECT_EQ(pid, waitpid(pid, &status, 0));
        EXPECT_EQ(0, db_state_file_open());
        EXPECT_EQ(0, db_open_db(1, 512));
        return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
    }
};

// A remove refused by the container's directory strands the inode and
// schedules the scrubber; its timer keeps the inode while the deadline lies
// ahead, drops one whose deadline passed with a warning, and deletes the
// kept one once the directory's mode is restored.
TEST_F(Scrubber, StrandedInodesAreRetriedUntilRemovedOrPastTheirDeadline)
{
    ASSERT_EQ(0, mkdir(".s/00001", 0777));
    for (const char *leaf : {"locked", "late"}) {
        const int fd = open((std::string(".s/00001/") + leaf).c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    cache_obj *f = make({.type = TBS_FTYPE_REG, .n = 1, .text = "00001/locked", .nlink = 1});
    const int32_t dbid = f->dbid;
    const tbs_oid_t oid = f->oid;
    int32_t late = 0;
    ASSERT_EQ(0, in_trans(1, [&] {
                  late = strand(oid_n(2), "00001/late", now_s() - 10);
                  return 0;
              }));

    const int r = in_child_without_privilege([&] {
        if (chmod(".s/00001", 0) != 0)
            return 1;
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        view_time = {(int32_t)tv.tv_sec, (int32_t)tv.tv_usec};
        cache_obj *own = obj_alloc(&vob, dbid, &oid, 19, 1);
        if (view_db_delete(own) != 0)
            return 2;
        int32_t vob_dbid = 0;
        if (in_trans(0, [&] { return db_inode_read(dbid, nullptr, nullptr, nullptr, nullptr, &vob_dbid); }) != 0 ||
            vob_dbid != (int32_t)0x80000000)
            return 3; // kept, stranded
        testing::internal::CaptureStderr();
        run_loop_ms(1600);
        const std::string err = testing::internal::GetCapturedStderr();
        if (err.find("Unable to unlink file \".s/00001/late\": Permission denied.") == std::string::npos)
            return 4;
        if (err.find("locked") != std::string::npos)
            return 5; // quiet while its deadline lies ahead
        if (in_trans(0, [&] { return db_inode_read(late, nullptr, nullptr, nullptr, nullptr, nullptr); }) != TBS_ST_ESTALE)
            return 6; // past its deadline: dropped
        if (in_trans(0, [&] { return db_inode_read(dbid, nullptr, nullptr, nullptr, nullptr, nullptr); }) != 0)
            return 7; // still kept
        if (chmod(".s/00001", 0777) != 0)
            return 8;
        run_loop_ms(1600);
        if (in_trans(0, [&] { return db_inode_read(dbid, nullptr, nullptr, nullptr, nullptr, nullptr); }) != TBS_ST_ESTALE)
            return 9; // the rescheduled run deleted it
        if (access(".s/00001/locked", F_OK) == 0)
            return 10;
        if (view_db_unsched_scrubber() != 0)
            return 11; // nothing left to do: no run pending
        return 0;
    });
    EXPECT_EQ(0, r);
    EXPECT_EQ(0, access(".s/00001/late", F_OK)) << "a dropped inode leaves its container";
}

// 2500 stranded inodes go 1000 a run in key order, each run resuming after
// the last oid of the one before; after the partial last batch a final run
// starts from the beginning again.
TEST_F(Scrubber, LargeBacklogsGoAThousandARun)
{
    const int32_t deadline = now_s() + 86400;
    ASSERT_EQ(0, in_trans(1, [&] {
                  for (uint32_t n = 1000; n < 3500; ++n)
                      (void)strand(oid_n(n), "00002/gone" + std::to_string(n), deadline);
                  return 0;
              }));
    const std::vector<int32_t> all = stranded();
    ASSERT_EQ(2500u, all.size());
    auto remaining_from = [&](size_t first) { return std::vector<int32_t>(all.begin() + (long)first, all.end()); };

    tbs_oid_t first{};
    ASSERT_EQ(0, in_trans(0, [&] { return db_inode_read(all[0], nullptr, &first, nullptr, nullptr, nullptr); }));

    view_db_remove_stranded_containers_callback(nullptr);
    EXPECT_EQ(remaining_from(1000), stranded());
    EXPECT_EQ(1, view_db_unsched_scrubber()) << "another run is due";

    // An inode stranded now under the first oid, before the resume point,
    // waits for the scrubber's next pass from the beginning.
    int32_t early = 0;
    ASSERT_EQ(0, in_trans(1, [&] {
                  early = strand(first, "00002/early", deadline);
                  return 0;
              }));

    view_db_remove_stranded_containers_callback(nullptr);
    std::vector<int32_t> want = {early};
    std::vector<int32_t> left = stranded();
    EXPECT_EQ(501u, left.size());
    EXPECT_EQ(early, left.front()) << "passed over: it lies before the resume point";
    EXPECT_EQ(std::vector<int32_t>(all.begin() + 2000, all.end()), std::vector<int32_t>(left.begin() + 1, left.end()));
    EXPECT_EQ(1, view_db_unsched_scrubber());

    view_db_remove_stranded_containers_callback(nullptr);
    EXPECT_EQ(want, stranded());
    EXPECT_EQ(1, view_db_unsched_scrubber()) << "a resumed pass ends with one from the start";

    view_db_remove_stranded_containers_callback(nullptr);
    EXPECT_TRUE(stranded().empty());
    EXPECT_EQ(0, view_db_unsched_scrubber()) << "nothing left";
}

// A run whose transaction had a failed engine call commits nothing, though
// the run ends its transaction as a commit whatever an inode's step
// answered: here the last inode's group-id text names a damaged address
// (outside the database), so its delete fails after its record went and
// before its long text's byte strings did, which committed would leave
// them owned by nothing. Every inode stays stranded for the next run, and
// the failure is said.
TEST_F(Scrubber, ARunWithAFailedEngineCallCommitsNothing)
{
    const int32_t deadline = now_s() + 86400;
    int32_t damaged = 0;
    ASSERT_EQ(0, in_trans(1, [&] {
                  for (uint32_t n = 4001; n <= 4003; ++n)
                      damaged = strand(oid_n(n), "00003/gone" + std::to_string(n) + std::string(120, 'x'), deadline);
                  db_inode_t rec = viewdbtest::read_rec<db_inode_t>(db_dba_of(damaged));
                  EXPECT_NE(0, rec.text_bytes_dba) << "the text goes on in byte strings";
                  rec.fstat.gsid_bytes_dba = make_dba(0, 0x00fffff0);
                  return dt_recwrite(&rec, &view_db_task, VDB) == S_OKAY ? 0 : TBS_ST_ERROR;
              }));
    const std::vector<int32_t> before = stranded();
    ASSERT_EQ(3u, before.size());
    const auto byte_strings = [&] {
        size_t n = 0;
        EXPECT_EQ(0, in_trans(0, [&] {
                      n = viewdbtest::records_of(DB_BYTES).size();
                      return 0;
                  }));
        return n;
    };
    const size_t strings = byte_strings();

    testing::internal::CaptureStderr();
    view_db_remove_stranded_containers_callback(nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("QXDBM0679E")) << err;
    EXPECT_NE(std::string::npos, err.find("Stranded container lookup failed.")) << err;
    EXPECT_EQ(before, stranded());
    EXPECT_EQ(strings, byte_strings());
}

// A run that cannot open its transaction says so and schedules nothing.
TEST_F(Scrubber, ARunWithoutTheDatabaseSaysSo)
{
    ASSERT_EQ(0, db_close_db());
    testing::internal::CaptureStderr();
    view_db_remove_stranded_containers_callback(nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("Stranded container lookup failed.")) << err;
    EXPECT_EQ(0, view_db_unsched_scrubber());
}

} // namespace
