// The private storage pool in-process: its preparation, the container
// names it hands out and the removals it makes after a commit.
#include <errno.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/tbs/tbs_uuid.h"
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/server/store/view_store.h"
#include "tests/support/testutil.h"

namespace {

// A view storage directory with an empty pool, as the current directory.
// Alone in its process: a start-up keeps the pool's descriptors, its name
// limit and its remover for the process's life, as a server's (the other
// tests of the program use the pool before any start-up).
class ViewStorage : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (vlmtest::ran_in_own_process())
            return;
        ASSERT_NE(nullptr, getcwd(old_, sizeof old_));
        ASSERT_EQ(0, chdir(dir_.path().c_str()));
        ASSERT_EQ(0, mkdir(".s", 0755));
    }
    void TearDown() override
    {
        if (old_[0] != '\0') {
            EXPECT_EQ(0, chdir(old_));
        }
    }

    vlmtest::TempDir dir_;
    char old_[PATH_MAX] = {};
};

tbs_oid_t oid_of(uint32_t n)
{
    tbs_oid_t o{};
    o.time_low = n;
    return o;
}

} // namespace

TEST_F(ViewStorage, StartUpMakesTheHashDirectoriesAgainAndAgain)
{
    ASSERT_EQ(0, view_storage_init());
    for (int n = 0; n <= 56; n++) {
        char d[16];
        snprintf(d, sizeof d, ".s/%05d", n);
        struct stat st {};
        EXPECT_EQ(0, lstat(d, &st)) << d;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
    }
    struct stat st {};
    EXPECT_NE(0, lstat(".s/00057", &st));
    EXPECT_EQ(262u, view_storage_max_leaf_len()) << "a 255-byte name limit";
    EXPECT_EQ(0, view_storage_init()) << "existing directories are accepted";

    ASSERT_EQ(0, rename(".s", "pool"));
    EXPECT_EQ(-1, view_storage_init()) << "no pool";
    vlmtest::write_file(".s", "a file where the pool belongs");
    EXPECT_EQ(-1, view_storage_init());
}

// Only the view's owner reads or lists the pool: the start-up makes its
// directories 0700 and takes the group's and others' bits from those an
// earlier version made (lost+found too), never through a link in their
// place; a container a client makes or protects keeps its owner's bits alone.
TEST_F(ViewStorage, ThePoolIsTheOwnersAloneFromTheStartUpOn)
{
    const std::string outside = dir_ / "outside";
    ASSERT_EQ(0, mkdir(outside.c_str(), 0755));
    ASSERT_EQ(0, chmod(".s", 0755));
    for (const char *d : {".s/00003", ".s/00010", ".s/lost+found"}) {
        ASSERT_EQ(0, mkdir(d, 0777));
        ASSERT_EQ(0, chmod(d, std::string(d) == ".s/00010" ? 02775 : 0777));
    }
    ASSERT_EQ(0, symlink(outside.c_str(), ".s/00020"));
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(0, view_storage_init());
    (void)::testing::internal::GetCapturedStderr();
    const auto mode_of = [](const std::string &p) {
        struct stat st {};
        return lstat(p.c_str(), &st) == 0 ? (unsigned)(st.st_mode & 07777) : 0u;
    };
    EXPECT_EQ(0700u, mode_of(".s"));
    for (int n = 0; n <= 56; n++) {
        char d[16];
        snprintf(d, sizeof d, ".s/%05d", n);
        if (n != 20) {
            EXPECT_EQ(n == 10 ? 02700u : 0700u, mode_of(d)) << d;
        }
    }
    EXPECT_EQ(0700u, mode_of(".s/lost+found"));
    EXPECT_EQ(0755u, mode_of(outside)) << "changed through a link";

    view_call_ctx ctx{};
    char *made = nullptr;
    ASSERT_EQ(0, view_storage_create_container(&ctx, ".s/00003/c", 0, 1, 0644, &made));
    stg_free(made);
    EXPECT_EQ(0600u, mode_of(".s/00003/c"));
    ASSERT_EQ(0, view_storage_create_container(&ctx, ".s/00003/d", 0, 2, 02775, &made));
    stg_free(made);
    EXPECT_EQ(0700u, mode_of(".s/00003/d"));
    ASSERT_EQ(0, view_storage_protect_container(&ctx, ".s/00003/c", 04755));
    EXPECT_EQ(0700u, mode_of(".s/00003/c"));
    // Made again by a recovery's move, lost+found is private too.
    ASSERT_EQ(0, rmdir(".s/lost+found"));
    char moved[1024];
    ASSERT_EQ(0, view_storage_move_to_lost_found(".s/00003/c", moved, sizeof moved));
    EXPECT_EQ(0700u, mode_of(".s/lost+found"));
}

TEST_F(ViewStorage, ContainerNamesAreFreshAndCutToTheLimit)
{
    ASSERT_EQ(0, view_storage_init());
    const tbs_oid_t parent = oid_of(77);
    char a[1024], b[1024];
    ASSERT_EQ(0, view_storage_create(&parent, "leaf.c", 0x8000001f, a, sizeof a));
    ASSERT_EQ(0, view_storage_create(&parent, "leaf.c", 0x8000001f, b, sizeof b));
    char dir[8];
    snprintf(dir, sizeof dir, "%05u/", tbs_oid_to_hash32(&parent) % 57);
    const std::string sa = a, sb = b;
    EXPECT_EQ(dir, sa.substr(0, 6));
    EXPECT_EQ("8000001f", sa.substr(6, 8));
    EXPECT_EQ("leaf.c", sa.substr(sa.size() - 6));
    EXPECT_NE(sa, sb) << "the counter tells them apart";
    EXPECT_EQ(sa.size(), sb.size());

    // Cut at max_leaf_len - 1 characters; a final '.' becomes '!', cut or not.
    const unsigned limit = view_storage_max_leaf_len();
    ASSERT_EQ(0, view_storage_create(&parent, std::string(400, 'n').c_str(), 5, a, sizeof a));
    EXPECT_EQ(limit - 1, strlen(a));
    const size_t head = strlen(b) - 6; // digits, '/', dbid and counter
    std::string dotted(limit - 2 - head, 'n');
    dotted += ".more";
    ASSERT_EQ(0, view_storage_create(&parent, dotted.c_str(), 5, a, sizeof a));
    EXPECT_EQ(limit - 1, strlen(a));
    EXPECT_EQ('!', a[strlen(a) - 1]);
    ASSERT_EQ(0, view_storage_create(&parent, "ends.", 5, a, sizeof a));
    EXPECT_EQ("ends!", std::string(a).substr(strlen(a) - 5));
    // A smaller buffer cuts there.
    ASSERT_EQ(0, view_storage_create(&parent, "abcdefghijklmnop", 5, a, 30));
    EXPECT_EQ(29u, strlen(a));

    errno = 0;
    EXPECT_EQ(-1, view_storage_create(&parent, "x", 5, a, 20));
    EXPECT_EQ(ENAMETOOLONG, errno);
}

// Removals after a commit are queued to the pool's remover and waited for:
// more than may wait at once all go, in order; an absent container is no
// failure; a name out of the pool is refused at once; one the remover
// cannot make (a directory where a container should be) stays and is
// reported when the removals are next waited for.
TEST_F(ViewStorage, RemovalsLaterAreMadeByTheRemoverAndWaitedFor)
{
    ASSERT_EQ(0, view_storage_init());
    std::vector<std::string> names;
    for (int i = 0; i < 600; i++) {
        names.push_back("000" + std::to_string(10 + i % 40) + "/c" + std::to_string(i));
        vlmtest::write_file(".s/" + names.back(), "data");
    }
    for (const std::string &n : names)
        EXPECT_EQ(0, view_storage_remove_later(n.c_str())) << n;
    view_storage_removals_wait();
    EXPECT_FALSE(view_storage_removals_pending());
    for (const std::string &n : names)
        EXPECT_NE(0, access((".s/" + n).c_str(), F_OK)) << n;

    EXPECT_EQ(0, view_storage_remove_later("00003/absent"));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(TBS_ST_EACCES, view_storage_remove_later("../view_db.state"));
    ASSERT_EQ(0, mkdir(".s/00005/dir", 0755));
    EXPECT_EQ(0, view_storage_remove_later("00005/dir"));
    view_storage_removals_wait();
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(0, access(".s/00005/dir", F_OK)) << "it stays";
    EXPECT_NE(std::string::npos, said.find(".s/00005/dir")) << said;
    EXPECT_FALSE(view_storage_removals_pending());
}
