// File utilities: status, directories, tree walks, unique renames, locks,
// parent directories, tail patterns and line reads with a time-out.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lib/ks/file/fileutl.h"
#include "lib/ks/mem/list.h"
#include "lib/ks/mem/stg.h"
#include "tests/support/testutil.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Exercises the file utilities against real temporary directories. In the walk tests the fixture
// builds one small tree and hands the walk a recording visitor; the visitor appends a record per
// call, and the checks read those records once the walk has returned. The order in which a
// directory lists its entries is not fixed, so the checks sort the records or compare only
// positions that hold for any order. The remaining tests call one utility at a time and check the
// return value, errno, output buffers and what is left on disk.
void mkdir_p(const std::string &p) { std::filesystem::create_directories(p); }

// One visitor call as recorded by the tests.
struct call_t {
    std::string rel; // path below the root ("" for the root)
    // 1 is the pre-visit of a directory and also the single visit of a file or link; 2 is a
    // directory's post-visit.
    int phase;
    // 0 for the root, then one more per path component, so "a/sub/deep/deeper/f" has depth 5.
    int depth;
    // Lets std::count, std::find and whole-vector comparisons match a call on path, phase and
    // depth together.
    bool operator==(const call_t &o) const { return rel == o.rel && phase == o.phase && depth == o.depth; }
};

// State behind the visitor's data pointer. An empty skip or remove_on switches that behaviour off,
// which also means the root, whose relative path is "", cannot be chosen by either.
struct recorder_t {
    // Must be the very string given to the walk, because relative paths are cut out by its length.
    std::string root;
    std::vector<call_t> calls;
    // Optional behaviour.
    std::string skip;      // return the skip bit for this entry
    // -1 equals no real depth, so by default no stop is requested.
    int stop_depth = -1;   // return the stop bit at this depth
    std::string remove_on; // when this entry is visited, remove remove_what
    std::string remove_what;
};

// Drops the root and the slash after it: with root "/t", "/t/a/a1" becomes "a/a1". The root is
// handled first because substr would throw when asked to start one past its end.
std::string rel_of(const recorder_t *r, const char *path)
{
    std::string p = path;
    if (p == r->root) return "";
    return p.substr(r->root.size() + 1);
}

// Records the call before deciding what to return, so an entry that is skipped or that stops the
// walk is still on record. Skip is tested before stop; if both applied, only the skip bit would be
// returned.
int record(void *data, const char *path, const char *root, const char *rel, const char *leaf,
           const struct stat64 *st, int phase, int depth)
{
    auto *r = static_cast<recorder_t *>(data);
    std::string me = rel_of(r, path);
    r->calls.push_back({me, phase, depth});
    // The relative directory and leaf agree with the full path.
    std::string joined = rel == nullptr ? (leaf ? leaf : "") : std::string(rel) + "/" + leaf;
    // For "a/a1" the walk passes rel "a" and leaf "a1". Directly below the root rel is null and
    // leaf alone is the path; for the root itself both are null.
    EXPECT_EQ(joined, me);
    EXPECT_STREQ(root, r->root.c_str());
    if (!r->remove_on.empty() && me == r->remove_on && phase == 1) unlink((r->root + "/" + r->remove_what).c_str());
    if (!r->skip.empty() && me == r->skip) return FILEUTL_VISIT_SKIP;
    if (depth == r->stop_depth) return FILEUTL_VISIT_STOP;
    return 0;
}

// A tree with files, directories four levels deep and links.
class FileutlWalk : public ::testing::Test {
protected:
    // Builds the tree the expected lists are written against; adding an entry here changes those
    // lists and the depths used by the stop test. "c" is a link to directory "a" and "d" a link
    // whose target does not exist, which separates following links from not following them.
    void SetUp() override
    {
        root = dir.path() + "/t";
        mkdir_p(root + "/a/sub/deep/deeper");
        mkdir_p(root + "/e");
        vlmtest::write_file(root + "/a/a1", "1");
        vlmtest::write_file(root + "/a/a2", "2");
        vlmtest::write_file(root + "/a/sub/deep/deeper/f", "f");
        vlmtest::write_file(root + "/b", "b");
        ASSERT_EQ(symlink("a", (root + "/c").c_str()), 0);
        ASSERT_EQ(symlink("missing", (root + "/d").c_str()), 0);
        rec.root = root;
        // The fields are, in order, the next visitor in the chain, the flags, the callback and its
        // data. The data pointer refers to the fixture's own rec, so a test may assign a new value
        // to rec without setting up the visitor again.
        visitor = {nullptr, FILEUTL_VISIT_PRE | FILEUTL_VISIT_POST, record, &rec};
    }
    vlmtest::TempDir dir;
    std::string root;
    recorder_t rec;
    fileutl_walk_visitor_t visitor;

    // Sorted, so that a comparison does not depend on the order in which the directories were
    // read.
    std::vector<std::string> visited(int phase) const
    {
        std::vector<std::string> v;
        for (const auto &c : rec.calls)
            if (c.phase == phase) v.push_back(c.rel);
        std::sort(v.begin(), v.end());
        return v;
    }
    // Takes the first record for the path; pre-visit and post-visit carry the same depth. Gives -1
    // if the path was not visited.
    int depth_of(const std::string &rel) const
    {
        for (const auto &c : rec.calls)
            if (c.rel == rel) return c.depth;
        return -1;
    }
};

TEST_F(FileutlWalk, WholeTreeWithLinksNotFollowed)
{
    EXPECT_EQ(fileutl_walk_tree(root.c_str(), &visitor, FILEUTL_WALK_DESCEND), 0);
    // The links "c" and "d" appear as plain entries with nothing below "c", and the dangling one
    // is no failure, since neither is followed.
    std::vector<std::string> pre = {"",  "a",       "a/a1",      "a/a2",           "a/sub", "a/sub/deep",
                                    "a/sub/deep/deeper", "a/sub/deep/deeper/f", "b", "c", "d", "e"};
    std::sort(pre.begin(), pre.end());
    EXPECT_EQ(visited(1), pre);
    // Only directories get a second visit; files and unfollowed links are missing here.
    std::vector<std::string> post = {"", "a", "a/sub", "a/sub/deep", "a/sub/deep/deeper", "e"};
    std::sort(post.begin(), post.end());
    EXPECT_EQ(visited(2), post);
    EXPECT_EQ(depth_of(""), 0);
    EXPECT_EQ(depth_of("b"), 1);
    EXPECT_EQ(depth_of("a/sub/deep/deeper/f"), 5);
    // A directory's post-visit follows everything below it.
    auto pos = [&](const std::string &rel, int phase) {
        // A call that is absent yields calls.size(), which could satisfy a less-than check on the
        // right-hand side. The list comparisons above have already shown that the calls used below
        // exist.
        return std::find(rec.calls.begin(), rec.calls.end(), call_t{rel, phase, depth_of(rel)}) - rec.calls.begin();
    };
    EXPECT_LT(pos("a/sub/deep/deeper/f", 1), pos("a/sub", 2));
    EXPECT_LT(pos("a", 1), pos("a/a1", 1));
    EXPECT_EQ(rec.calls.back(), (call_t{"", 2, 0}));
}

TEST_F(FileutlWalk, FollowingLinksEverywhere)
{
    CaptureStderr();
    int r = fileutl_walk_tree(root.c_str(), &visitor, FILEUTL_WALK_DESCEND | FILEUTL_WALK_FOLLOW_ALL);
    std::string err = GetCapturedStderr();
    // The dangling link cannot be examined: reported, -4, and the walk goes on.
    EXPECT_EQ(r, FILEUTL_WALK_FAILED);
    EXPECT_NE(err.find(root + "/d: No such file or directory"), std::string::npos) << err;
    auto pre = visited(1);
    // Entries reached through the link keep the link's name in their path, so "a/a1" and "c/a1"
    // are separate visits to one file.
    EXPECT_TRUE(std::count(pre.begin(), pre.end(), "c/a1") == 1) << "the link to a directory is walked";
    EXPECT_TRUE(std::count(pre.begin(), pre.end(), "e") == 1);
    EXPECT_EQ(std::count(pre.begin(), pre.end(), "d"), 0);
}

TEST_F(FileutlWalk, SkipAndStop)
{
    rec.skip = "a";
    EXPECT_EQ(fileutl_walk_tree(root.c_str(), &visitor, FILEUTL_WALK_DESCEND), 0);
    // rfind with position 0 tests only the start of the string, so this rejects paths beginning
    // with "a/" but allows "a" itself, which is visited once before its contents are skipped.
    for (const auto &c : rec.calls) EXPECT_NE(c.rel.rfind("a/", 0), 0u) << "walked into skipped " << c.rel;
    EXPECT_EQ(std::count(rec.calls.begin(), rec.calls.end(), call_t{"a", 2, 1}), 0) << "no post-visit after skip";

    // A stop at depth 3 ends the whole walk: nothing runs after it.
    rec = recorder_t{};
    // The fresh recorder has no root, and the path cutting in the callback depends on it.
    rec.root = root;
    rec.stop_depth = 3;
    // A requested stop is not a failure, so the result stays 0.
    EXPECT_EQ(fileutl_walk_tree(root.c_str(), &visitor, FILEUTL_WALK_DESCEND), 0);
    ASSERT_FALSE(rec.calls.empty());
    EXPECT_EQ(rec.calls.back().depth, 3);
    // With links not followed this is the only entry at depth 3, so it is the stopping point
    // whatever order the directories are read in.
    EXPECT_EQ(rec.calls.back().rel, "a/sub/deep");
    for (const auto &c : rec.calls) {
        EXPECT_LE(c.depth, 3);
        // The stop came from inside these, so none of them is post-visited.
        for (const char *open : {"", "a", "a/sub"})
            EXPECT_FALSE(c.phase == 2 && c.rel == open) << "post-visit after the stop: " << c.rel;
    }
}

TEST_F(FileutlWalk, VisitorRemovingASibling)
{
    // Whichever of the two files comes first removes the other.
    vlmtest::write_file(root + "/e/x", "x");
    vlmtest::write_file(root + "/e/y", "y");
    struct both_t {
        recorder_t *rec;
        std::string first;
    } both{&rec, ""};
    // Chained behind the recorder. With flags 0 it is not called for directories, and it acts just
    // once, on the first file seen directly in "e".
    fileutl_walk_visitor_t remover = {
        nullptr, 0,
        [](void *data, const char *path, const char *, const char *rel, const char *leaf, const struct stat64 *, int,
           int) -> int {
            auto *b = static_cast<both_t *>(data);
            if (rel != nullptr && strcmp(rel, "e") == 0 && b->first.empty()) {
                b->first = leaf;
                // Both leaves are one character long, so cutting the last character of the path
                // and adding the other letter gives the sibling: ".../e/x" becomes ".../e/y".
                std::string other = std::string(path).substr(0, strlen(path) - 1) + (leaf[0] == 'x' ? "y" : "x");
                unlink(other.c_str());
            }
            return 0;
        },
        &both};
    visitor.next = &remover;
    CaptureStderr();
    int r = fileutl_walk_tree(root.c_str(), &visitor, FILEUTL_WALK_DESCEND);
    std::string err = GetCapturedStderr();
    ASSERT_FALSE(both.first.empty());
    std::string removed = both.first == "x" ? "e/y" : "e/x";
    auto pre = visited(1);
    EXPECT_EQ(std::count(pre.begin(), pre.end(), removed), 0) << "a removed sibling is never visited";
    EXPECT_EQ(std::count(pre.begin(), pre.end(), "e/" + both.first), 1);
    EXPECT_EQ(std::count(pre.begin(), pre.end(), "b"), 1) << "the walk went on";
    // Either result is accepted, because it depends on whether the removed name had already been
    // read from the directory. The visits checked above must be the same in both cases.
    if (r != 0) {
        // The directory listing still held it: one report, -4.
        EXPECT_EQ(r, FILEUTL_WALK_FAILED);
        EXPECT_NE(err.find(root + "/" + removed + ": No such file or directory"), std::string::npos) << err;
    }

    // Quiet: the same failure prints nothing.
    rec.calls.clear();
    // An empty first arms the remover again, and both files are written anew because one of them
    // is gone.
    both.first.clear();
    vlmtest::write_file(root + "/e/x", "x");
    vlmtest::write_file(root + "/e/y", "y");
    CaptureStderr();
    fileutl_walk_tree(root.c_str(), &visitor, FILEUTL_WALK_DESCEND | FILEUTL_WALK_QUIET);
    EXPECT_EQ(GetCapturedStderr(), "");
}

TEST_F(FileutlWalk, RootOnlyAndPlainFile)
{
    EXPECT_EQ(fileutl_walk_tree(root.c_str(), &visitor, 0), 0);
    // Without the descend flag the root still gets both its visits, but nothing below it is looked
    // at.
    EXPECT_EQ(rec.calls, (std::vector<call_t>{{"", 1, 0}, {"", 2, 0}}));

    rec.calls.clear();
    // The callback compares the root it is passed with this field, so it has to follow the new
    // starting point.
    rec.root = root + "/b";
    EXPECT_EQ(fileutl_walk_tree((root + "/b").c_str(), &visitor, FILEUTL_WALK_DESCEND), 0);
    // A plain file as root gets one visit and no post-visit, even though the visitor asks for
    // post-visits.
    EXPECT_EQ(rec.calls, (std::vector<call_t>{{"", 1, 0}}));

    // A directory root is pre-visited only by visitors that ask for it.
    rec.calls.clear();
    rec.root = root;
    visitor.flags = 0;
    EXPECT_EQ(fileutl_walk_tree(root.c_str(), &visitor, FILEUTL_WALK_DESCEND), 0);
    for (const auto &c : rec.calls) EXPECT_NE(c.rel, "a") << "directories are not visited without flags";
    EXPECT_EQ(std::count(rec.calls.begin(), rec.calls.end(), call_t{"b", 1, 1}), 1);

    CaptureStderr();
    EXPECT_EQ(fileutl_walk_tree((root + "/nothing").c_str(), &visitor, FILEUTL_WALK_DESCEND), FILEUTL_WALK_FAILED);
    EXPECT_NE(GetCapturedStderr().find("/nothing: No such file or directory"), std::string::npos);
}

TEST_F(FileutlWalk, FailureValuesAndStopOnError)
{
    fileutl_walk_visitor_t failing = {
        nullptr, FILEUTL_VISIT_PRE,
        [](void *, const char *, const char *, const char *, const char *leaf, const struct stat64 *, int,
           int) -> int { return leaf != nullptr && strcmp(leaf, "a1") == 0 ? FILEUTL_WALK_FAILED : 0; },
        nullptr};
    // The recorder stays at the head of the chain, so its records show how far the walk got with
    // and without the stop-on-error flag.
    visitor.next = &failing;
    // A failure returned by a visitor becomes the walk's result, while the walk itself carries on.
    EXPECT_EQ(fileutl_walk_tree(root.c_str(), &visitor, FILEUTL_WALK_DESCEND), FILEUTL_WALK_FAILED);
    size_t all = rec.calls.size();
    rec.calls.clear();
    EXPECT_EQ(fileutl_walk_tree(root.c_str(), &visitor, FILEUTL_WALK_DESCEND | FILEUTL_WALK_STOP_ON_ERROR),
              FILEUTL_WALK_FAILED);
    // Holds for any reading order: the full walk still makes the post-visits of "a" and the root
    // after "a/a1", and the stopped walk makes neither.
    EXPECT_LT(rec.calls.size(), all);
    EXPECT_EQ(rec.calls.back().rel, "a/a1");
}

// A path that does not fit the walk's buffers is skipped and reported whole, never cut.
TEST(FileutlWalkLong, TooLongPathIsSkippedWithFailure)
{
    vlmtest::TempDir d;
    std::string p = d.path();
    std::string seg(200, 'n');
    // Each level is created relative to its parent's descriptor, so no call here has to take the
    // long path that the walk is meant to reject.
    int dfd = open(p.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dfd, 0);
    size_t len = p.size();
    int levels = 0;
    // Each level adds 201 characters. A starting path of 20 gives 221, 422, 623, 824, 1025 and
    // 1226, so six levels are made and the fifth is already beyond the 1023 characters allowed
    // below.
    while (len <= 1100) {
        ASSERT_EQ(mkdirat(dfd, seg.c_str(), 0755), 0);
        int next = openat(dfd, seg.c_str(), O_RDONLY | O_DIRECTORY);
        close(dfd);
        ASSERT_GE(next, 0);
        dfd = next;
        len += 1 + seg.size();
        levels++;
    }
    int f = openat(dfd, "leaf", O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(f, 0);
    close(f);
    close(dfd);

    std::vector<std::string> seen;
    fileutl_walk_visitor_t v = {
        nullptr, FILEUTL_VISIT_PRE,
        [](void *data, const char *path, const char *, const char *, const char *, const struct stat64 *, int,
           int) -> int {
            static_cast<std::vector<std::string> *>(data)->push_back(path);
            return 0;
        },
        &seen};
    CaptureStderr();
    int r = fileutl_walk_tree(p.c_str(), &v, FILEUTL_WALK_DESCEND);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(r, FILEUTL_WALK_FAILED);
    EXPECT_NE(err.find(": File name too long"), std::string::npos) << err;
    for (const auto &s : seen) {
        EXPECT_LE(s.size(), 1023u);
        struct stat st;
        // A shortened path would end in a partial name that does not exist, so a successful lstat
        // shows the path was passed whole.
        EXPECT_EQ(lstat(s.c_str(), &st), 0) << "visited a cut path";
    }
    // A complete walk would see the starting directory, every level and the leaf, which is levels
    // + 2 entries; fewer proves that something was left out.
    EXPECT_LT(seen.size(), (size_t)levels + 2);
}

TEST(FileutlFiles, StatLinksSizesAndFigures)
{
    vlmtest::TempDir d;
    struct stat64 st;
    memset(&st, 0, sizeof st);
    // Marker values, to show which fields a failed call touches: the link count is cleared and the
    // mode is kept.
    st.st_mode = 0123;
    st.st_nlink = 9;
    EXPECT_EQ(fileutl_stat((d / "missing").c_str(), 1, &st), -1);
    EXPECT_EQ(st.st_nlink, 0u);
    EXPECT_EQ(st.st_mode, 0123u) << "the mode is left as it was";
    EXPECT_EQ(fileutl_exists(d.path().c_str(), 1), 1);
    EXPECT_EQ(fileutl_exists((d / "missing").c_str(), 0), 0);
    ASSERT_EQ(symlink("missing", (d / "dangling").c_str()), 0);
    // The last argument chooses whether links are followed: with 0 the dangling link itself counts
    // as existing, with 1 its missing target decides.
    EXPECT_EQ(fileutl_exists((d / "dangling").c_str(), 0), 1);
    EXPECT_EQ(fileutl_exists((d / "dangling").c_str(), 1), 0);

    ASSERT_EQ(symlink("abcdef", (d / "l").c_str()), 0);
    char buf[7];
    errno = 0;
    // Six bytes would hold the text but not its terminator, so the call fails instead of cutting.
    // With seven it succeeds, and the returned length counts the terminator.
    EXPECT_EQ(fileutl_readlink((d / "l").c_str(), buf, 6), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(fileutl_readlink((d / "l").c_str(), buf, 7), 7);
    EXPECT_STREQ(buf, "abcdef");

    // 2147483647 is 2^31 - 1, the largest size accepted; one more is an overflow, and so is a
    // negative size.
    EXPECT_EQ(fileutl_chk_large_file_overflow(2147483647, "x"), 0);
    CaptureStderr();
    // An empty or null name suppresses the message only; the return value still reports the
    // overflow.
    EXPECT_EQ(fileutl_chk_large_file_overflow(2147483648LL, ""), 1);
    EXPECT_EQ(fileutl_chk_large_file_overflow(-1, nullptr), 1);
    EXPECT_EQ(GetCapturedStderr(), "");
    CaptureStderr();
    EXPECT_EQ(fileutl_chk_large_file_overflow(2147483648LL, "big.dat"), 1);
    EXPECT_NE(GetCapturedStderr().find("File \"big.dat\" is larger than 2GB and cannot be handled by Vellum."),
              std::string::npos);

    unsigned char rec[64];
    memset(rec, 0xAB, sizeof rec);
    // Asks for the first 8 bytes only; byte 8 must keep its 0xAB fill.
    ASSERT_EQ(fileutl_statfs(d.path().c_str(), rec, 8), 0);
    EXPECT_EQ(rec[8], 0xAB) << "no more than the caller's size is written";
    fileutl_statfs_t fs;
    ASSERT_EQ(fileutl_statfs(d.path().c_str(), &fs, sizeof fs), 0);
    EXPECT_GT(fs.bsize, 0u);
    EXPECT_GT(fs.blocks, 0u);
    EXPECT_EQ(fileutl_statfs((d / "missing").c_str(), &fs, sizeof fs), -1);
}

TEST(FileutlFiles, DirectoriesAndWholeReads)
{
    vlmtest::TempDir d;
    stg_area_t area = stg_create_area(4096);
    char **names = nullptr;
    // The entries "." and ".." are part of the result, so an empty directory gives 2 and the 600
    // files below give 602.
    EXPECT_EQ(fileutl_read_whole_dir(d.path().c_str(), area, &names), 2);
    std::vector<std::string> got(names, names + 2);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{".", ".."}));

    for (int i = 0; i < 600; i++) {
        char leaf[16];
        snprintf(leaf, sizeof leaf, "f%d", i);
        vlmtest::write_file(d / leaf, "");
    }
    EXPECT_EQ(fileutl_read_whole_dir(d.path().c_str(), area, &names), 602) << "grows past the first 512";
    std::vector<std::string> all(names, names + 602);
    EXPECT_EQ(std::count(all.begin(), all.end(), "f599"), 1);
    stg_delete_area(&area);

    errno = 0;
    EXPECT_EQ(fileutl_read_whole_dir((d / "missing").c_str(), STG_AREA_HEAP, &names), -1);
    EXPECT_EQ(errno, ENOENT);
    // Also on failure the output is set: the pointer from the previous call, whose area has been
    // deleted, does not linger.
    EXPECT_EQ(names, nullptr);

    fileutl_dir_t *h = fileutl_opendir(d.path().c_str());
    ASSERT_NE(h, nullptr);
    int count = 0;
    fileutl_dirent_t e;
    fileutl_dirent_t *res = nullptr;
    // The end of the directory is a return of 0 with a null result, so both conditions are needed
    // to tell it from an error.
    while (fileutl_readdir_r(h, 1, &e, &res) == 0 && res != nullptr) {
        // The record length follows the name: "f599" has 4 characters and gives 18.
        EXPECT_EQ(e.d_reclen, e.d_namlen + 14);
        EXPECT_EQ(strlen(e.d_name), e.d_namlen);
        count++;
    }
    EXPECT_EQ(count, 602);
    EXPECT_EQ(fileutl_closedir(h), 0);
    EXPECT_EQ(fileutl_opendir((d / "missing").c_str()), nullptr);
}

TEST(FileutlFiles, RenameUnique)
{
    vlmtest::TempDir d;
    std::string a = d / "a";
    vlmtest::write_file(a, "A");
    vlmtest::write_file(a + ".bak", "old");
    vlmtest::write_file(a + ".bak.1", "older");
    char out[1024];
    ASSERT_EQ(fileutl_rename_unique(a.c_str(), ".bak", sizeof out, out), 0);
    // The names found taken on the way to ".bak.2" leave no error behind in errno after success.
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(std::string(out), a + ".bak.2");
    EXPECT_EQ(vlmtest::read_file(a + ".bak.2"), "A");
    EXPECT_EQ(vlmtest::read_file(a + ".bak"), "old");

    vlmtest::write_file(a, "B");
    // Without a suffix the first candidate is the source's own name, which exists.
    ASSERT_EQ(fileutl_rename_unique_ext(a.c_str(), nullptr, '_', sizeof out, out), 0);
    EXPECT_EQ(std::string(out), a + "_1");

    char tiny[4];
    vlmtest::write_file(d / "c", "C");
    errno = 0;
    // A result of 1 does not mean that the file stayed where it was: here the rename has been done
    // and only reporting the new name failed. A caller has to look at errno for ENAMETOOLONG.
    EXPECT_EQ(fileutl_rename_unique((d / "c").c_str(), "-x", sizeof tiny, tiny), 1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(vlmtest::read_file(d / "c-x"), "C") << "renamed although the name does not fit";
    EXPECT_EQ(fileutl_rename_unique((d / "none").c_str(), ".bak", sizeof out, out), 1);
}

// Names that appear between the test for a free name and the rename are never replaced.
TEST(FileutlFiles, RenameUniqueNeverOverwritesAConcurrentName)
{
    vlmtest::TempDir d;
    std::string stem = d / "t.bak";
    std::atomic<bool> done{false};
    std::atomic<int> created{0};
    std::thread rival([&] {
        for (int n = 0; !done.load() && n < 400; n++) {
            std::string name = n == 0 ? stem : stem + "." + std::to_string(n);
            // O_EXCL makes the rival create only names that are free, so created counts exactly
            // the files it owns and it cannot itself replace a moved file.
            int fd = open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
            if (fd >= 0) {
                (void)!write(fd, "keeper", 6);
                close(fd);
                created++;
            }
        }
    });
    for (int i = 0; i < 150; i++) {
        std::string tmp = d / "t";
        vlmtest::write_file(tmp, "moved");
        char out[1024];
        ASSERT_EQ(fileutl_rename_unique(tmp.c_str(), ".bak", sizeof out, out), 0);
        ASSERT_EQ(vlmtest::read_file(out), "moved");
    }
    // The rival must have finished before the directory is counted, or created and the files on
    // disk could still change.
    done = true;
    rival.join();
    int keepers = 0, movers = 0;
    for (auto &e : std::filesystem::directory_iterator(d.path())) {
        std::string name = e.path().filename();
        if (name.rfind("t.bak", 0) != 0) continue;
        std::string text = vlmtest::read_file(e.path());
        if (text == "keeper") keepers++;
        if (text == "moved") movers++;
    }
    // Replacing a rival's file would turn a "keeper" into a "moved" and leave this count short.
    // The count of movers shows in turn that none of the 150 renamed files was lost.
    EXPECT_EQ(keepers, created.load()) << "a rival's file was replaced";
    EXPECT_EQ(movers, 150);
}

TEST(FileutlFiles, LocksBetweenProcesses)
{
    vlmtest::TempDir d;
    int fd = open((d / "lock").c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(fd, 0);
    // Start 0 and length 10 cover bytes 0 to 9. In the child a lock at byte 5 must therefore be
    // refused, while one starting at byte 10 does not touch the range.
    ASSERT_EQ(fileutl_lockfd(fd, 0, 10), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int c = open((d / "lock").c_str(), O_RDWR);
        int busy = fileutl_lockfd(c, 5, 1);
        int free_range = fileutl_lockfd(c, 10, 0);
        // The child reports through its exit status, as a failed expectation in its copy of the
        // test would not reach the parent. _exit leaves without running the parent's inherited
        // exit handlers.
        _exit((busy == EAGAIN || busy == EACCES) && free_range == 0 ? 0 : 1);
    }
    int status = 0;
    // Waiting comes before the unlock, because the child's check needs the parent's lock to be
    // still in place.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(fileutl_unlockfd(fd, 0, 10), 0);
    // Errors are returned as the error number itself, not as -1 with errno.
    EXPECT_EQ(fileutl_lockfd(-1, 0, 0), EBADF);
    close(fd);
}

TEST(FileutlFiles, MakePath)
{
    vlmtest::TempDir d;
    std::string xyz = d / "x/y/z";
    // With 0 as the last argument only the parents are made, here "x" and "x/y"; with 1 the final
    // component is created as well.
    ASSERT_EQ(fileutl_mkpath(xyz.c_str(), 0755, 0), 0);
    EXPECT_TRUE(std::filesystem::is_directory(d / "x/y"));
    EXPECT_FALSE(std::filesystem::exists(xyz));
    ASSERT_EQ(fileutl_mkpath((d / "p/q/r/s").c_str(), 0755, 1), 0);
    EXPECT_TRUE(std::filesystem::is_directory(d / "p/q/r/s"));
    errno = 0;
    // A directory that is already there is reported as 1 with EEXIST, so callers that only want it
    // to exist must check for that value.
    EXPECT_EQ(fileutl_mkpath((d / "p/q/r/s").c_str(), 0755, 1), 1);
    EXPECT_EQ(errno, EEXIST);
}

TEST(FileutlFiles, TailPatterns)
{
    list_t *l = list_create(STG_AREA_HEAP, 0);
    const char *pats[] = {"x/%.o", "lib%.a", "b/c"};
    for (const char *p : pats) list_append(l, const_cast<char *>(p));
    int exact = -1;
    list_elem_t *cell = nullptr;
    // Patterns are compared with the end of the path, component by component: "b/c" fits the last
    // two of "/a/b/c". exact is 1 because this pattern has no "%".
    EXPECT_EQ(fileutl_patt_list_matched_cell(l, "/a/b/c", &cell, &exact), 1);
    EXPECT_EQ(exact, 1);
    ASSERT_NE(cell, nullptr);
    EXPECT_STREQ(static_cast<const char *>(list_get_data(l, cell)), "b/c");
    EXPECT_EQ(fileutl_patt_list_match(l, "/usr/lib/libm.a", &exact), 1);
    EXPECT_EQ(exact, 0);
    EXPECT_EQ(fileutl_patt_list_match(l, "x.o", &exact), 0) << "more separators in the pattern";
    EXPECT_EQ(fileutl_patt_list_match(l, "/src/x/main.o", &exact), 1);
    EXPECT_EQ(fileutl_patt_list_match(l, "/src/y/main.o", &exact), 0);
    // A component has to match as a whole; "bb" ending in "b" is not enough.
    EXPECT_EQ(fileutl_patt_list_match(l, "/a/bb/c", &exact), 0);
    EXPECT_EQ(fileutl_patt_list_match(nullptr, "/a", &exact), 0);
    list_destroy(l);
}

TEST(FileutlFiles, LineWithTimeout)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    FILE *in = fdopen(p[0], "r");
    ASSERT_NE(in, nullptr);
    char buf[64];
    int eof = -1, timed_out = -1;
    struct timeval tv = {0, 50000};
    // A time-out also returns 0, so only timed_out tells it from a line that was read; the buffer
    // is left as an empty string.
    EXPECT_EQ(fileutl_fgets_or_timeout(in, &tv, sizeof buf, buf, &eof, &timed_out), 0);
    EXPECT_EQ(timed_out, 1);
    EXPECT_EQ(eof, 0);
    EXPECT_STREQ(buf, "");
    ASSERT_EQ(write(p[1], "line one\n", 9), 9);
    EXPECT_EQ(fileutl_fgets_or_timeout(in, &tv, sizeof buf, buf, &eof, &timed_out), 0);
    EXPECT_STREQ(buf, "line one\n");
    EXPECT_EQ(timed_out, 0);
    // End of file is seen only when the last write end is closed; with it open the next read would
    // wait until the time-out.
    close(p[1]);
    EXPECT_EQ(fileutl_fgets_or_timeout(in, &tv, sizeof buf, buf, &eof, &timed_out), 0);
    EXPECT_EQ(eof, 1);
    // Also closes p[0], which the stream took over from fdopen.
    fclose(in);
}

} // namespace
