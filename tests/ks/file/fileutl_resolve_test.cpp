// Search paths and pattern resolution over real directories, files and
// links in a temporary tree.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/ks/file/fileutl.h"
#include "lib/ks/mem/stg.h"
#include "tests/support/testutil.h"

namespace {

// a/prog (executable), a/data, b/prog.pl, b/tool (executable), c/ empty,
// file "single.txt", and links.
class FileutlResolve : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *d : {"a", "b", "c"}) ASSERT_EQ(mkdir((t / d).c_str(), 0755), 0);
        make(t / "a/prog", 0755);
        make(t / "a/data", 0644);
        make(t / "b/prog.pl", 0755);
        make(t / "b/tool", 0755);
        make(t / "b/data", 0644);
        make(t / "single.txt", 0644);
    }
    void make(const std::string &path, mode_t mode)
    {
        vlmtest::write_file(path, "x");
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    }
    std::string path(std::initializer_list<const char *> elements)
    {
        std::string p;
        for (const char *e : elements) {
            if (!p.empty()) p += ":";
            p += e[0] == '\0' ? "" : t / e;
        }
        return p;
    }
    vlmtest::TempDir t;
};

struct Found {
    int rc;
    std::string out;
    int element;
    int err;
};

Found index_with_ext(const std::string &path, const char *name, int first, int mode, const char *exts,
                     size_t size = 1024)
{
    std::vector<char> out(size + 1, '#');
    int element = -1;
    errno = 0;
    const int rc = fileutl_resolve_pathname_index_with_ext(path.c_str(), name, first, mode, exts, size, out.data(),
                                                           &element);
    return {rc, rc == 0 ? std::string(out.data()) : "", element, errno};
}

TEST_F(FileutlResolve, SearchPathWalk)
{
    const std::string ab = path({"a", "b"});
    struct {
        std::string path;
        const char *name;
        int first, mode;
        const char *exts;
        int rc, element;
        std::string out;
    } cases[] = {
        {ab, "tool", 0, X_OK, nullptr, 0, 1, t / "b/tool"},
        {ab, "tool", 1, X_OK, nullptr, 0, 1, t / "b/tool"},
        {ab, "tool", 2, X_OK, nullptr, 2, -1, ""}, // past the end at once
        {ab, "prog", 0, X_OK, nullptr, 0, 0, t / "a/prog"},
        {ab, "prog", 1, X_OK, nullptr, 2, -1, ""},
        {ab, "prog", 1, X_OK, ".sh:.pl", 0, 1, t / "b/prog.pl"},
        {ab, "data", 0, R_OK, nullptr, 0, 0, t / "a/data"},
        {ab, "missing", 0, F_OK, ".x", 2, -1, ""},
        {ab + ":", "tool", 2, F_OK, nullptr, 2, -1, ""}, // a trailing ":" adds no element
        {t / "a/", "prog", 0, F_OK, nullptr, 0, 0, t / "a/prog"}, // one "/" between
        {"", "prog", 0, F_OK, nullptr, 2, -1, ""},
        {ab, nullptr, 0, F_OK, nullptr, 2, -1, ""},
        {std::string(1100, 'x') + ":" + t / "b", "tool", 0, F_OK, nullptr, 0, 1, t / "b/tool"}, // too long: a miss
    };
    for (const auto &c : cases) {
        const Found f = index_with_ext(c.path, c.name, c.first, c.mode, c.exts);
        const std::string what = std::string(c.name != nullptr ? c.name : "NULL") + " from " + std::to_string(c.first);
        EXPECT_EQ(f.rc, c.rc) << what;
        EXPECT_EQ(f.element, c.element) << what;
        EXPECT_EQ(f.out, c.out) << what;
    }
    // The plain forms.
    char out[1024];
    int element = -1;
    EXPECT_EQ(fileutl_resolve_pathname(ab.c_str(), "tool", X_OK, sizeof out, out), 0);
    EXPECT_EQ(std::string(out), t / "b/tool");
    EXPECT_EQ(fileutl_resolve_pathname_index(ab.c_str(), "data", 1, R_OK, sizeof out, out, &element), 0);
    EXPECT_EQ(element, 1);
    EXPECT_EQ(fileutl_resolve_pathname_index(ab.c_str(), "data", 0, X_OK, sizeof out, out, nullptr), 2);

    // A result too long for the caller's buffer is a miss in that element.
    const Found small = index_with_ext(t / "a", "prog", 0, F_OK, nullptr, 8);
    EXPECT_EQ(small.rc, 2);
    EXPECT_EQ(small.err, ENAMETOOLONG);
}

TEST_F(FileutlResolve, EmptyElementIsTheCurrentDirectory)
{
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir((t / "b").c_str()), 0);
    const Found f = index_with_ext(":" + (t / "a"), "tool", 0, X_OK, nullptr);
    const Found g = index_with_ext((t / "a") + "::" + (t / "c"), "data", 1, R_OK, nullptr);
    ASSERT_EQ(chdir(saved), 0);
    EXPECT_EQ(f.rc, 0);
    EXPECT_EQ(f.out, "./tool");
    EXPECT_EQ(f.element, 0);
    EXPECT_EQ(g.rc, 0);
    EXPECT_EQ(g.out, "./data");
    EXPECT_EQ(g.element, 1);
}

TEST_F(FileutlResolve, ByExtension)
{
    char out[1024];
    const std::string prog = t / "b/prog";
    EXPECT_EQ(fileutl_resolve_pathname_by_ext(prog.c_str(), F_OK, ".sh:.pl", sizeof out, out), 0);
    EXPECT_EQ(std::string(out), prog + ".pl");
    const std::string tool = t / "b/tool";
    EXPECT_EQ(fileutl_resolve_pathname_by_ext(tool.c_str(), X_OK, ".sh", sizeof out, out), 0);
    EXPECT_EQ(std::string(out), tool); // the plain name first
    EXPECT_EQ(fileutl_resolve_pathname_by_ext(prog.c_str(), F_OK, nullptr, sizeof out, out), 2);
    EXPECT_EQ(fileutl_resolve_pathname_by_ext(nullptr, F_OK, ".pl", sizeof out, out), 2);
    errno = 0;
    EXPECT_EQ(fileutl_resolve_pathname_by_ext(prog.c_str(), F_OK, ".pl", 4, out), 1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    const std::string long_name(1100, 'n');
    errno = 0;
    EXPECT_EQ(fileutl_resolve_pathname_by_ext(long_name.c_str(), F_OK, nullptr, sizeof out, out), 1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST_F(FileutlResolve, Symlinks)
{
    ASSERT_EQ(mkdir((t / "a/b").c_str(), 0755), 0);
    ASSERT_EQ(symlink("../x", (t / "a/b/rel").c_str()), 0);
    ASSERT_EQ(symlink("/abs/target", (t / "a/b/abs").c_str()), 0);
    struct {
        std::string path;
        size_t size;
        int rc;
        std::string out;
    } cases[] = {
        {t / "a/b/rel", 1024, 0, t / "a/b/../x"}, // no folding of dots
        {t / "a/b/abs", 1024, 0, "/abs/target"},
        {t / "a/data", 1024, 0, ""},             // no link
        {t / "a/b/rel", 8, 1, "#"},              // does not fit
        {t / "nothing", 1024, 1, "#"},
    };
    for (const auto &c : cases) {
        std::vector<char> out(c.size + 1, '#');
        out[c.size] = '\0';
        EXPECT_EQ(fileutl_resolve_symlink(c.path.c_str(), c.size, out.data()), c.rc) << c.path;
        if (c.rc == 0) {
            EXPECT_EQ(std::string(out.data()), c.out) << c.path;
        }
    }
    // A link without a directory part: the target alone.
    char saved[4096], out[1024];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir((t / "a/b").c_str()), 0);
    const int rc = fileutl_resolve_symlink("rel", sizeof out, out);
    ASSERT_EQ(chdir(saved), 0);
    EXPECT_EQ(rc, 0);
    EXPECT_STREQ(out, "../x");
    // A link text of 1024 bytes or more is refused.
    const std::string long_target(1500, 'q');
    ASSERT_EQ(symlink(long_target.c_str(), (t / "long").c_str()), 0);
    errno = 0;
    EXPECT_EQ(fileutl_resolve_symlink((t / "long").c_str(), sizeof out, out), 1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

std::vector<std::string> strings(char **array)
{
    std::vector<std::string> v;
    for (char **p = array; p != nullptr && *p != nullptr; p++) v.push_back(*p);
    return v;
}

struct Matched {
    int rc;
    int element;
    std::vector<std::string> paths;
    bool array_null; // the array out was left NULL
};

// The pattern form in the heap area (sorted), its array freed.
Matched match(const std::string &path, const char *pattern, int first, int mode)
{
    char **array = nullptr;
    int element = -1;
    const int rc = fileutl_resolve_pattern_index(path.c_str(), pattern, first, mode, STG_AREA_HEAP, 1, &array,
                                                 &element);
    Matched m{rc, element, strings(array), array == nullptr};
    fileutl_resolve_pattern_free(array);
    return m;
}

TEST_F(FileutlResolve, PatternsFindAllMatchesOfTheFirstElementThatHasAny)
{
    const std::string cab = path({"c", "a", "b"}), file_first = path({"c", "single.txt", "a"});
    using V = std::vector<std::string>;
    struct {
        std::string path;
        const char *pattern;
        int first, mode, rc, element;
        V paths;
    } cases[] = {
        // "." and ".." are entries like the others: even the empty c has two.
        {cab, "*", 0, F_OK, 0, 0, V{t / "c/.", t / "c/.."}},
        {cab, "*", 1, F_OK, 0, 1, V{t / "a/.", t / "a/..", t / "a/data", t / "a/prog"}},
        {cab, "[dt]*", 0, X_OK, 0, 2, V{t / "b/tool"}}, // a/data fails the access test
        {cab, "d?t?", 2, -8, 0, 2, V{t / "b/data"}},    // mode -8: no access test
        {cab, "prog.pl", 0, F_OK, 0, 2, V{t / "b/prog.pl"}}, // no wildcard: an exact name
        {cab, "none*", 0, F_OK, 2, -1, V{}},
        {cab, "*", 3, F_OK, 2, -1, V{}},
        // A regular-file element is matched by its leaf and is the whole result.
        {file_first, "*.txt", 0, R_OK, 0, 1, V{t / "single.txt"}},
        {file_first, "data", 0, R_OK, 0, 2, V{t / "a/data"}}, // the leaf does not match: on
    };
    for (const auto &c : cases) {
        const Matched m = match(c.path, c.pattern, c.first, c.mode);
        const std::string what = std::string(c.pattern) + " from " + std::to_string(c.first);
        EXPECT_EQ(m.rc, c.rc) << what;
        EXPECT_EQ(m.element, c.element) << what;
        EXPECT_EQ(m.paths, c.paths) << what;
        EXPECT_EQ(m.array_null, c.rc != 0) << what;
    }
    errno = 0;
    const Matched bad = match(cab, "[a", 0, F_OK);
    EXPECT_EQ(bad.rc, 1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(bad.array_null);
}

TEST_F(FileutlResolve, PatternMatchesInTheCallersArea)
{
    char **array = nullptr;
    int element = -1;
    // Many matches (the vector grows past its first 8) in an area of the caller's, freed with it.
    for (int i = 0; i < 40; i++) make(t / ("c/f" + std::to_string(100 + i)), 0644);
    stg_area_t area = stg_create_area(4096);
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(fileutl_resolve_pattern_index(path({"c"}).c_str(), "f*", 0, F_OK, area, 1, &array, &element), 0);
    const std::vector<std::string> got = strings(array);
    ASSERT_EQ(got.size(), 40u);
    for (int i = 0; i < 40; i++) EXPECT_EQ(got[(size_t)i], t / ("c/f" + std::to_string(100 + i)));
    stg_delete_area(&area);
    // The same from the heap, where the vector's earlier blocks are freed as it grows.
    EXPECT_EQ(match(path({"c"}), "f*", 0, F_OK).paths, got);
}

} // namespace
