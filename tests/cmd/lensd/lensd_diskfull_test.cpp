// A view whose storage fills up, through a real lensd: the view storage
// directory is a small tmpfs (mounted in a private mount namespace, so the
// test runs again under `unshare -m`; it is skipped where no namespace or
// mount is permitted). With the file system full, the start-up recovery of a
// crashed server cannot write its dump: the server says so and what it
// means, serves every name read-only, refuses creates with "view database
// needs recovery", loses nothing across kill -9 and restart, and once space
// is freed its retry recovers the database without a restart, after which
// creates work again.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "tests/cmd/lensd/lensd_lookup_fixture.h"

namespace fs = std::filesystem;
using namespace lensdtest;

namespace {

constexpr int kFiles = 40;
const std::string kData = "the bytes of a private file\n";

bool in_child() { return getenv("VLM_NS_CHILD") != nullptr; }

std::string file_name(int i) { return "file" + std::to_string(i); }

// Fills the file system holding dir: the filler's path.
std::string fill(const std::string &dir)
{
    const std::string filler = dir + "/filler";
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) throw std::runtime_error("cannot make the filler");
    std::vector<char> block(64 * 1024, 'x');
    for (;;) {
        const ssize_t w = write(fd, block.data(), block.size());
        if (w < 0 && errno == ENOSPC) break;
        if (w < 0) throw std::runtime_error("filler write failed");
        if (w == 0) break;
    }
    // What is left over from the last block goes too.
    while (write(fd, block.data(), 1) == 1) {
    }
    close(fd);
    return filler;
}

// The names the server lists in the root directory, without "." and "..".
std::vector<std::string> diskfull_listed(LookupView &v, const view_fhandle_t &root)
{
    std::vector<std::string> out;
    for (const std::string &n : list_dir(v.cl(), TCP, READDIR, root).names())
        if (n != "." && n != "..") out.push_back(n);
    std::sort(out.begin(), out.end());
    return out;
}

// Every name made before the disk filled is listed, looked up and its data
// read from its container.
void expect_every_name(LookupView &v, const view_fhandle_t &root, const std::vector<std::string> &want)
{
    EXPECT_EQ(want, diskfull_listed(v, root));
    for (int i = 0; i < kFiles; i++) {
        const Answer a = lookup(v.cl(), TCP, root, file_name(i));
        EXPECT_EQ(0, a.status) << file_name(i);
    }
}

} // namespace

// Runs in the private mount namespace (see the test below).
TEST(LensdDiskFullChild, Run)
{
    if (!in_child()) GTEST_SKIP() << "run by LensdDiskFull";
    LookupView v("", spec::standard());
    const std::string view = v.site().view();
    // The view's files move onto a small file system mounted over its directory.
    const std::string keep = v.site().root() + "/keep";
    fs::copy(view, keep, fs::copy_options::recursive);
    if (mount("tmpfs", view.c_str(), "tmpfs", 0, "size=8m,mode=0755") != 0)
        GTEST_SKIP() << "tmpfs cannot be mounted here: " << strerror(errno);
    fs::copy(keep, view, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    const std::vector<std::string> env{"VLM_VIEW_RECOVERY_RETRY=1"};

    // The names, acknowledged; then a crash leaves the database modified.
    v.start(env);
    Answer root = v.root();
    ASSERT_EQ(0, root.status) << v.srv().output();
    std::vector<std::string> want;
    for (int i = 0; i < kFiles; i++) {
        const Answer c = ns_create(v.cl(), TCP, root.file, file_name(i), set_attr(TBS_FTYPE_REG, 0644));
        ASSERT_EQ(0, c.status) << v.srv().output();
        vlmtest::write_file(view + "/" + c.path, kData);
        want.push_back(file_name(i));
    }
    std::sort(want.begin(), want.end());
    kill(v.srv().pid(), SIGKILL);
    ASSERT_NE(-1, v.srv().wait_exit(10000));
    v.stop();
    const std::string filler = fill(view);

    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round == 0 ? "the first start on a full disk" : "after kill -9 and another start");
        v.start(env);
        const std::string out = v.srv().output();
        EXPECT_NE(std::string::npos, out.find("Recovery failed for DB " + view)) << out;
        EXPECT_NE(std::string::npos, out.find("served read-only until a recovery succeeds")) << out;
        EXPECT_NE(std::string::npos, out.find("No space left on device")) << out;
        EXPECT_EQ(std::string::npos, out.find("unknown error")) << out;
        root = v.root();
        ASSERT_EQ(0, root.status) << out;
        expect_every_name(v, root.file, want);
        EXPECT_EQ(TBS_ST_VIEWDB_NEEDS_RECOVERY, ns_create(v.cl(), TCP, root.file, "refused", set_attr(TBS_FTYPE_REG, 0644)).status);
        EXPECT_EQ(TBS_ST_VIEWDB_NEEDS_RECOVERY, ns_mkdir(v.cl(), TCP, root.file, "refused_dir", set_attr(TBS_FTYPE_DIR, 0755)).status);
        EXPECT_EQ(want, diskfull_listed(v, root.file)) << "a refused create leaves nothing";
        kill(v.srv().pid(), SIGKILL);
        ASSERT_NE(-1, v.srv().wait_exit(10000));
        v.stop();
    }

    // Space freed while the server runs: its retry recovers the database.
    v.start(env);
    ASSERT_NE(std::string::npos, v.srv().output().find("Recovery failed")) << v.srv().output();
    ASSERT_EQ(0, unlink(filler.c_str()));
    EXPECT_TRUE(v.srv().wait_for("Recovery succeeded", 60000)) << v.srv().output();
    root = v.root();
    ASSERT_EQ(0, root.status);
    expect_every_name(v, root.file, want);
    const Answer made = ns_create(v.cl(), TCP, root.file, "after", set_attr(TBS_FTYPE_REG, 0644));
    EXPECT_EQ(0, made.status) << v.srv().output();
    v.stop();
    EXPECT_EQ(0, v.last_exit()) << v.last_output();

    want.push_back("after");
    std::sort(want.begin(), want.end());
    v.start();
    EXPECT_EQ(std::string::npos, v.srv().output().find("Recovery")) << v.srv().output();
    root = v.root();
    expect_every_name(v, root.file, want);
    for (int i = 0; i < kFiles; i++) {
        const Answer a = lookup(v.cl(), TCP, root.file, file_name(i));
        ASSERT_EQ(0, a.status);
    }
    v.stop();
    EXPECT_EQ(0, v.last_exit()) << v.last_output();
    // Every container still holds its file's bytes, none went to lost+found.
    int whole = 0;
    for (const auto &e : fs::recursive_directory_iterator(view + "/.s")) {
        EXPECT_EQ(std::string::npos, e.path().string().find("lost+found")) << e.path();
        if (e.is_regular_file() && vlmtest::read_file(e.path()) == kData) whole++;
    }
    EXPECT_EQ(kFiles, whole);
    umount2(view.c_str(), MNT_DETACH);
}

TEST(LensdDiskFull, FullDiskServesReadOnlyAndRecoversOnceSpaceIsFreed)
{
    bool refused = false;
    const std::string out = vlmtest::run_test_in_mount_namespace("LensdDiskFullChild.Run", {"VLM_NS_CHILD=1"}, &refused);
    if (refused) GTEST_SKIP() << "no private mount namespace here: " << out;
    if (out.find("tmpfs cannot be mounted here") != std::string::npos) GTEST_SKIP() << out;
    EXPECT_EQ("", out);
}
