// Path names as text, unique names, temporary files and directories.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "lib/ks/file/fileutl.h"
#include "tests/support/testutil.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// One table row: an input name and the two parts expected from it. FoldDots has a single result
// and leaves second null.
struct split_case {
    const char *name, *first, *second;
};

// Splits a name into directory and leaf, then checks which buffer is written when one of them is
// too small.
TEST(FileutlName, StripLeafTable)
{
    // Separators around the split and at the end are dropped, so "a//b" and "a/b//" both give "a"
    // and "b". The root survives as a directory: "/b" gives "/" and "b", while a bare "b" gives an
    // empty directory.
    const split_case cases[] = {
        {"a/b", "a", "b"},  {"a//b", "a", "b"}, {"a/b/", "a", "b"}, {"a/b//", "a", "b"},
        {"/b", "/", "b"},   {"//b", "/", "b"},  {"/a/", "/", "a"},  {"b", "", "b"},
        {"a/", "", "a"},    {"/", "/", ""},     {"", "", ""},       {"/x/y/z.c", "/x/y", "z.c"},
    };
    for (const auto &c : cases) {
        char dir[64] = "?", leaf[64] = "?";
        ASSERT_EQ(fileutl_strip_leaf(c.name, sizeof dir, dir, sizeof leaf, leaf), 0) << c.name;
        EXPECT_STREQ(dir, c.first) << c.name;
        EXPECT_STREQ(leaf, c.second) << c.name;
    }
    // The directory is written first; a leaf that does not fit fails the call.
    char dir[8], leaf[2] = "?";
    // The leaf "cd" needs 3 bytes with its terminator and the buffer has 2, while "ab" fits in the
    // directory buffer.
    errno = 0;
    EXPECT_EQ(fileutl_strip_leaf("ab/cd", sizeof dir, dir, sizeof leaf, leaf), 1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_STREQ(dir, "ab");
    // Here "abc" does not fit but the leaf "d" would, so an untouched leaf shows that the
    // directory is checked first.
    char small[2] = "?";
    leaf[0] = '?';
    EXPECT_EQ(fileutl_strip_leaf("abc/d", sizeof small, small, sizeof leaf, leaf), 1);
    EXPECT_EQ(leaf[0], '?') << "the leaf is not written when the directory does not fit";
}

TEST(FileutlName, StripSuffixAndHostTables)
{
    // The suffix starts at the last dot of the last component: "x.tar.gz" loses only ".gz", and
    // the dot in "a.b/c" does not count. A leading dot does count, so ".profile" is all suffix
    // with an empty base.
    const split_case suffixes[] = {
        {"a/b.c", "a/b", ".c"}, {"a/b.c/", "a/b", ".c"}, {"a.b/c", "a.b/c", ""},
        {".profile", "", ".profile"}, {"x.tar.gz", "x.tar", ".gz"}, {"/", "/", ""},
    };
    for (const auto &c : suffixes) {
        char base[64], suffix[64];
        ASSERT_EQ(fileutl_strip_suffix(c.name, sizeof base, base, sizeof suffix, suffix), 0) << c.name;
        EXPECT_STREQ(base, c.first) << c.name;
        EXPECT_STREQ(suffix, c.second) << c.name;
    }
    // A colon ends a host only when text without a slash stands before it; "/x:y" and ":p" are
    // therefore paths as a whole.
    const split_case hosts[] = {
        {"h:/p", "h", "/p"}, {"/x:y", "", "/x:y"}, {":p", "", ":p"}, {"host:rel/p", "host", "rel/p"}, {"p", "", "p"},
    };
    for (const auto &c : hosts) {
        char host[64], path[64];
        ASSERT_EQ(fileutl_strip_hostname(c.name, sizeof host, host, sizeof path, path), 0) << c.name;
        EXPECT_STREQ(host, c.first) << c.name;
        EXPECT_STREQ(path, c.second) << c.name;
    }
    char host[2], path[64];
    errno = 0;
    EXPECT_EQ(fileutl_strip_hostname("longhost:/p", sizeof host, host, sizeof path, path), 1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST(FileutlName, SeparatorsAndComparisons)
{
    EXPECT_STREQ(fileutl_find_pname_sep_left("ab/c/d"), "/c/d");
    EXPECT_EQ(fileutl_find_pname_sep_left("abc"), nullptr);
    EXPECT_STREQ(fileutl_match_trailing_sep("a/b/"), "/");
    EXPECT_EQ(fileutl_match_trailing_sep("a/b"), nullptr);
    // "/." alone is the root with a dot and does not count, unlike "a/.". A length of -1 takes the
    // whole string, while 3 looks only at the "a/." of "a/.x".
    EXPECT_EQ(fileutl_ends_with_slash_dot("/.", -1), 0);
    EXPECT_EQ(fileutl_ends_with_slash_dot("a/.", -1), 1);
    EXPECT_EQ(fileutl_ends_with_slash_dot("a/.x", 3), 1);

    // The names are edited in place, so they are arrays and not literals. A name of slashes only
    // is left as it is, since stripping it would lose the root.
    char s1[] = "a/b///", s2[] = "///", s3[] = "";
    fileutl_strip_pname_sep(s1);
    fileutl_strip_pname_sep(s2);
    fileutl_strip_pname_sep(s3);
    EXPECT_STREQ(s1, "a/b");
    EXPECT_STREQ(s2, "///");
    EXPECT_STREQ(s3, "");

    EXPECT_EQ(fileutl_pname_equal_or_parent("/a", "/a"), 1);
    EXPECT_EQ(fileutl_pname_equal_or_parent("/a", "/a/b"), 1);
    // The match must end at a component boundary, so sharing the leading characters "/a" is not
    // enough.
    EXPECT_EQ(fileutl_pname_equal_or_parent("/a", "/ab"), 0);
    EXPECT_EQ(fileutl_pname_equal_or_parent("/", "/"), 1);
    // The root equals itself but does not count as the parent of "/a", so "/" in a scope list does
    // not cover the whole tree.
    EXPECT_EQ(fileutl_pname_equal_or_parent("/", "/a"), 0);
    // The result is the index of the first entry that matches, not of the closest: "/a/b/c" lies
    // under both "/a/b" and "/a" and gives 1 because "/a/b" is listed earlier.
    const char *dirs[] = {"/x", "/a/b", "/a"};
    EXPECT_EQ(fileutl_pname_scoped_by_list(dirs, 3, "/a/b/c"), 1);
    EXPECT_EQ(fileutl_pname_scoped_by_list(dirs, 3, "/a/c"), 2);
    EXPECT_EQ(fileutl_pname_scoped_by_list(dirs, 3, "/y"), -1);
    EXPECT_EQ(fileutl_pname_equal("a/b", "a/b"), 1);
    // Names are compared as text, so a doubled separator makes them differ.
    EXPECT_EQ(fileutl_pname_equal("a/b", "a//b"), 0);

    char root[2], rest[16];
    fileutl_root_split("/usr/lib", root, sizeof root, rest, sizeof rest);
    EXPECT_STREQ(root, "/");
    EXPECT_STREQ(rest, "usr/lib");
}

TEST(FileutlNameDeathTest, RootSplitSizesAreInvariants)
{
    // This style runs the test program afresh for the dying statement instead of only forking,
    // which matters if other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char root[1], rest[16];
    EXPECT_DEATH(fileutl_root_split("/usr", root, sizeof root, rest, sizeof rest),
                 "PFM_ASSERT:\\(root_path_size >= 1 \\+ 1\\) failed: 'lib/ks/file/fileutl_name\\.cpp':[0-9]+");
    // The root buffer is now large enough, so the second check is the one that fires: "/usr" has
    // length 4 and needs (4 - 1) + 1 = 4 bytes for "usr", one more than rest2 has.
    char root2[2], rest2[3];
    EXPECT_DEATH(fileutl_root_split("/usr", root2, sizeof root2, rest2, sizeof rest2),
                 "rel_path_size >= \\(path_len - 1\\) \\+ 1");
}

TEST(FileutlName, ComponentPrefix)
{
    // A match returns the part of name after the prefix and its separators, "" when nothing is
    // left. Runs of slashes count as one, so "/a//b" is a prefix of "/a/b/c". The empty prefix
    // matches an absolute name but not "x".
    struct {
        const char *prefix, *name, *rest; // rest NULL: no match
    } const cases[] = {
        {"/a", "/a/b", "b"},   {"/a", "/a//b", "b"}, {"/a", "/a", ""},      {"/a", "/ab", nullptr},
        {"/a//b", "/a/b/c", "c"}, {"/a/", "/a", ""},  {"", "/x/y", "x/y"},   {"", "x", nullptr},
        {"/a/b", "/a", nullptr}, {"/", "/a", "a"},   {"a", "a/b", "b"},     {"/a/", "/a/b", "b"},
    };
    for (const auto &c : cases) {
        const char *r = is_pn_prefix(c.prefix, c.name);
        if (c.rest == nullptr) {
            EXPECT_EQ(r, nullptr) << c.prefix << " | " << c.name;
        } else {
            ASSERT_NE(r, nullptr) << c.prefix << " | " << c.name;
            EXPECT_STREQ(r, c.rest) << c.prefix << " | " << c.name;
        }
    }
}

TEST(FileutlName, FoldDots)
{
    // A ".." removes the component before it in an absolute name, but is kept where none is left:
    // "/a/../../x" becomes "/../x". The relative "a/../b" stays whole, doubled and trailing
    // slashes are not touched, and names that merely begin with dots are ordinary components.
    const split_case cases[] = {
        {"/a/./b", "/a/b", nullptr}, {"/a/b/../c", "/a/c", nullptr}, {"/a/..", "/", nullptr},
        {"a/../b", "a/../b", nullptr}, {"/../x", "/../x", nullptr}, {"./a/.", "./a", nullptr},
        {"/a/b/../../c", "/c", nullptr}, {"/a/../../x", "/../x", nullptr}, {"/a//b/", "/a//b/", nullptr},
        {"/.", "/", nullptr}, {"/a/.hidden/..x", "/a/.hidden/..x", nullptr},
    };
    for (const auto &c : cases) {
        char out[64];
        ASSERT_NE(fileutl_remove_embedded_dots(c.name, out, sizeof out), nullptr) << c.name;
        EXPECT_STREQ(out, c.first) << c.name;
    }
    char tiny[4];
    EXPECT_EQ(fileutl_remove_embedded_dots("/abc/d", tiny, sizeof tiny), nullptr);
}

TEST(FileutlName, RelativeNames)
{
    // steps is the largest number of ".." the result may use. From "/a/b", "/p/q" needs two, so a
    // limit of 1 gives back the absolute name and a limit of 2 gives "../../p/q". dot asks for "."
    // when both names are equal, and strip drops a trailing slash.
    struct {
        const char *name, *dir;
        int dot, strip, steps;
        const char *want;
    } const cases[] = {
        {"/a/b/c", "/a", 0, 0, 0, "b/c"},
        {"/a/x", "/a/b", 0, 0, 1, "../x"},
        {"/a/b", "/a/b", 1, 0, 0, "."},
        {"/a/b/", "/a/b", 0, 0, 0, "/a/b/"},
        {"/a/b/", "/a/b", 0, 1, 0, "/a/b"},
        {"/x/y", "/", 0, 0, 0, "x/y"},
        {"/p/q/", "/a/b", 0, 0, 0, "/p/q/"},
        {"/p/q/", "/a/b", 0, 1, 0, "/p/q"},
        {"/p/q", "/a/b", 0, 0, 1, "/p/q"},
        {"/p/q", "/a/b", 0, 0, 2, "../../p/q"},
        {"/a", "/a/b/c", 0, 0, 2, "../.."},
        {"/a/x", "/a/./b/", 0, 0, 1, "../x"},
    };
    for (const auto &c : cases) {
        char out[64];
        EXPECT_STREQ(fileutl_make_rel_pn(out, sizeof out, c.name, c.dir, c.dot, c.strip, c.steps), c.want)
            << c.name << " from " << c.dir;
    }
}

TEST(FileutlName, AbsoluteNames)
{
    // Dots and doubled slashes are folded while joining, and ".." at the root stays at the root:
    // "../../x" against "/a" is "/x". A relative base gives a relative result, but ".." against
    // "a" would leave nothing and fails, as does a null base.
    struct {
        const char *name, *base, *want; // want NULL: no result
    } const cases[] = {
        {"b/../c", "/a", "/a/c"}, {"../../x", "/a", "/x"},   {"..", "a", nullptr},  {"../..", "/", "/"},
        {"/abs", "/a", "/abs"},   {"./b//c/", "/a", "/a/b/c"}, {"x", "", "/x"},      {"b", "rel", "rel/b"},
        {"c", "/a/", "/a/c"},     {"..", "/a/", "/"},         {"x", nullptr, nullptr},
    };
    for (const auto &c : cases) {
        char out[64];
        char *r = fileutl_make_abs_pn(out, sizeof out, c.name, c.base);
        if (c.want == nullptr) {
            EXPECT_EQ(r, nullptr) << c.name;
        } else {
            ASSERT_NE(r, nullptr) << c.name << " against " << (c.base ? c.base : "(null)");
            EXPECT_STREQ(r, c.want) << c.name;
        }
    }
    // "/a/bcd" needs 7 bytes with its terminator.
    char tiny[5];
    EXPECT_EQ(fileutl_make_abs_pn(tiny, sizeof tiny, "bcd", "/a"), nullptr);
}

TEST(FileutlName, UniqueNames)
{
    vlmtest::TempDir d;
    std::string base = d / "f";
    char out[1024];
    ASSERT_EQ(fileutl_make_unique_pn(base.c_str(), ".bak", 1, sizeof out, out), 0);
    EXPECT_EQ(std::string(out), base + ".bak");
    vlmtest::write_file(base + ".bak", "");
    // With control value 1 the plain name is tried first and then numbers from 1; with ".bak" and
    // ".bak.1" both taken, ".bak.2" is the next free one.
    vlmtest::write_file(base + ".bak.1", "");
    ASSERT_EQ(fileutl_make_unique_pn(base.c_str(), ".bak", 1, sizeof out, out), 0);
    EXPECT_EQ(std::string(out), base + ".bak.2");

    ASSERT_EQ(fileutl_make_unique_pn(base.c_str(), nullptr, 0, sizeof out, out), 0);
    EXPECT_EQ(std::string(out).rfind(base + ".", 0), 0u);
    EXPECT_GT(strlen(out), base.size() + 8) << "a date token follows";

    char small[4];
    EXPECT_EQ(fileutl_make_unique_pn(base.c_str(), ".x", 1, sizeof small, small), 1);
    // An unknown control value is reported on stderr as well as by the return value, so the output
    // is captured around the call.
    CaptureStderr();
    EXPECT_EQ(fileutl_make_unique_pn(base.c_str(), ".x", 7, sizeof out, out), 1);
    EXPECT_NE(GetCapturedStderr().find("Internal error: fileutl_make_unique_pn: bad suffix control value '7'"),
              std::string::npos);
}

TEST(FileutlName, TemporaryFilesAndDirectories)
{
    vlmtest::TempDir d;
    char name[1024];
    FILE *f = fileutl_tmpfile_ext(d.path().c_str(), "pre", "txt", name, sizeof name);
    ASSERT_NE(f, nullptr);
    std::string n = name;
    EXPECT_EQ(n.rfind(d.path() + "/pre", 0), 0u) << n;
    // Directory, slash, the 3 letters of the prefix, 5 generated characters and the 4 of ".txt".
    EXPECT_EQ(n.size(), d.path().size() + 1 + 3 + 5 + 4) << n;
    EXPECT_EQ(n.substr(n.size() - 4), ".txt");
    fputs("data", f);
    fclose(f);
    EXPECT_EQ(vlmtest::read_file(n), "data");

    // Without a name out the entry is gone at once.
    FILE *anon = fileutl_tmpfile_ext(d.path().c_str(), nullptr, nullptr, nullptr, 0);
    ASSERT_NE(anon, nullptr);
    fclose(anon);
    int entries = 0;
    for (auto &e : std::filesystem::directory_iterator(d.path())) {
        (void)e;
        entries++;
    }
    // The one entry left is the named file from above; the anonymous one has no name any more.
    EXPECT_EQ(entries, 1);

    // The prefix is shortened to fit the caller's buffer.
    char shortname[64];
    std::string dir = d.path();
    // Room for the directory, a slash, 2 prefix letters, the 5 generated characters and the
    // terminator, so "abcdef" has to shrink to "ab" and the buffer is filled exactly.
    size_t limit = dir.size() + 1 + 2 + 5 + 1;
    ASSERT_LE(limit, sizeof shortname);
    f = fileutl_tmpfile_ext_opt(dir.c_str(), "abcdef", nullptr, shortname, limit, 0, 0600);
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(std::string(shortname).rfind(dir + "/ab", 0), 0u) << shortname;
    EXPECT_EQ(strlen(shortname), limit - 1);
    struct stat st;
    ASSERT_EQ(stat(shortname, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Even without any prefix, the slash, the 5 generated characters and the terminator take 7 of
    // these 8 bytes, so shortening cannot help.
    char none[8];
    errno = 0;
    EXPECT_EQ(fileutl_tmpfile_ext(dir.c_str(), "p", nullptr, none, sizeof none), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);

    char dname[1024];
    ASSERT_EQ(fileutl_tmpdir(dir.c_str(), "dd", dname, sizeof dname, -1), 0);
    ASSERT_EQ(stat(dname, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(std::string(dname).rfind(dir + "/dd", 0), 0u);
}

// The process chooses its temporary directory at first use.
void unusable_tmpdir_falls_back()
{
    vlmtest::TempDir d;
    // An unusable TMPDIR (missing here; root may write anywhere) gives /var/tmp.
    setenv("TMPDIR", "/nonexistent/tmp/dir", 1);
    char out[1024];
    size_t len = 0;
    ASSERT_EQ(fileutl_get_tmpdir(nullptr, out, sizeof out, &len), 0);
    // The fallback is checked only where /var/tmp is writable, because it has to be usable itself
    // to be chosen.
    if (access("/var/tmp", W_OK) == 0) {
        EXPECT_STREQ(out, "/var/tmp");
        EXPECT_EQ(len, 8u);
    }
    // A usable directory passed by the caller goes ahead of the process's own, and its trailing
    // slashes are dropped.
    std::string pref = d.path() + "///";
    ASSERT_EQ(fileutl_get_tmpdir(pref.c_str(), out, sizeof out, &len), 0);
    EXPECT_EQ(std::string(out), d.path());
    // Too small for the process directory with the room the makers need.
    errno = 0;
    // "/var/tmp" and its terminator are only 9 bytes, so with that fallback a size of 20 fails
    // because of the reserved room and not the directory itself.
    EXPECT_EQ(fileutl_get_tmpdir(nullptr, out, 20, &len), 2);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST(FileutlName, UnusableTmpdirFallsBack)
{
    // The directory is chosen once per process, so an earlier test could already have fixed it;
    // the body has to run in a process where nothing has asked for it yet.
    if (!vlmtest::ran_in_own_process())
        unusable_tmpdir_falls_back();
}

// The name counters start at a process's first name.
void eight_processes_get_distinct_names()
{
    vlmtest::TempDir d;
    constexpr int kProcs = 8, kFiles = 500;
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcs; p++) {
        // No name is made in this function before the fork, so the children start alike and must
        // still not collide in the shared directory.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::string list = d.path() + "/list." + std::to_string(p);
            FILE *out = fopen(list.c_str(), "w");
            // The exit code tells the parent what failed: 3 for the list file, 4 for a temporary
            // file.
            int rc = out == nullptr ? 3 : 0;
            for (int i = 0; i < kFiles && rc == 0; i++) {
                char name[1024];
                FILE *f = fileutl_tmpfile_ext(d.path().c_str(), "t", nullptr, name, sizeof name);
                if (f == nullptr) {
                    rc = 4;
                    break;
                }
                // The child's number is the file's content, so a file that another child reused
                // shows up as the wrong number.
                fprintf(f, "%d", p);
                fclose(f);
                fprintf(out, "%s\n", name);
            }
            if (out != nullptr) fclose(out);
            // _exit keeps the child from running the test program's exit handlers. It does not
            // flush stdio either, so the list has to be closed before it.
            _exit(rc);
        }
        kids.push_back(pid);
    }
    // The lists are complete only once every child has ended, so all are waited for before any is
    // read.
    for (pid_t k : kids) {
        int status = 0;
        ASSERT_EQ(waitpid(k, &status, 0), k);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    std::set<std::string> names;
    for (int p = 0; p < kProcs; p++) {
        std::string text = vlmtest::read_file(d.path() + "/list." + std::to_string(p));
        size_t pos = 0, count = 0;
        while (pos < text.size()) {
            // The loop relies on each name ending in a newline, as the child writes it; without
            // one, npos + 1 would wrap to 0 and start the text over.
            size_t nl = text.find('\n', pos);
            std::string name = text.substr(pos, nl - pos);
            pos = nl + 1;
            count++;
            // One set serves all the lists, so a name repeated within a child or between two
            // children fails to insert.
            EXPECT_TRUE(names.insert(name).second) << "duplicate " << name;
            EXPECT_EQ(vlmtest::read_file(name), std::to_string(p)) << "file overwritten: " << name;
        }
        EXPECT_EQ(count, (size_t)kFiles);
    }
    EXPECT_EQ(names.size(), (size_t)(kProcs * kFiles));
}

TEST(FileutlName, EightProcessesGetDistinctNames)
{
    // Names made by earlier tests would have moved the counters on already, and the children would
    // inherit them through fork.
    if (!vlmtest::ran_in_own_process())
        eight_processes_get_distinct_names();
}

} // namespace
