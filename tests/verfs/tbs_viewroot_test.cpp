// View roots and version-extended names, with and without the stand-in
// control devices. The answers are kept per process: CTest runs each test in
// a process of its own, and a second such test in one run is skipped.
#include "lib/verfs/tbs_viewroot.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <string>

#include "lib/ks/file/fileutl.h"
#include "lib/ks/proc/date.h"
#include "lib/ks/proc/ks_product.h"
#include "tests/support/hostdata_fixture.h"
#include "tests/support/testutil.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Fixture for the tests that need control devices; it also clears a switch that the caller's
// environment may have set.
class ViewRoot : public vlmtest::VerfsDeviceTest {
protected:
    void SetUp() override
    {
        vlmtest::VerfsDeviceTest::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so it has to
        // be checked here before going on.
        if (IsSkipped() || HasFatalFailure()) return;
        unsetenv("NORVIK_NO_WS");
    }
};

TEST_F(ViewRoot, WithoutTheFileSystem)
{
    setenv("NORVIK_NO_WS", "TRUE", 1);
    char dst[1024];
    CaptureStderr();
    EXPECT_EQ(tbs_view_root(dst, nullptr), TBS_ST_ERROR);
    EXPECT_EQ(tbs_view_root(dst, "v1"), TBS_ST_ERROR);
    EXPECT_EQ(tbs_view_root_type(AUVWROOT, dst, nullptr), TBS_ST_ERROR);
    EXPECT_STREQ(tbs_get_vxsuffix(1), "@@");
    int idx = -1;
    // The index is that of the suffix's first character: in "a@@/main" the "a" is 0, so the answer
    // is 1.
    EXPECT_EQ(tbs_pname_contains_version_suffix_at_index("a@@/main", &idx), 1);
    EXPECT_EQ(GetCapturedStderr(), "") << "the view-root and suffix questions open quietly";
    EXPECT_EQ(tbs_verfs_ws_flags(), TBS_VERFS_WS_NO_VERFS | TBS_VERFS_WS_NO_WS);
    EXPECT_EQ(tbs_verfs_ws_dyn_flags(), TBS_VERFS_WS_NO_DYN);
    // The device appearing later changes nothing in this process.
    make_dev(0, "viewtag_dir=/view\nvxsuffix=##\n");
    EXPECT_EQ(tbs_view_root(dst, nullptr), TBS_ST_ERROR);
    // The device now offers "##", so "@@" shows that it was not asked again.
    EXPECT_STREQ(tbs_get_vxsuffix(0), "@@");
}

TEST_F(ViewRoot, AnswersFromTheDevice)
{
    // This suffix differs from the default "@@", so a fallback would show in the names built
    // below.
    make_dev(0, "viewtag_dir=/view\nvxsuffix=::\n");
    char dst[1024];
    EXPECT_EQ(tbs_view_root_type(DYVWROOT, dst, "v1"), 0);
    EXPECT_STREQ(dst, "/view/v1");
    EXPECT_EQ(tbs_view_root(dst, ""), 0);
    EXPECT_STREQ(dst, "/view");
    // The bits mark what is missing, hence 0 with the device in place.
    EXPECT_EQ(tbs_verfs_ws_flags(), 0);
    EXPECT_EQ(tbs_verfs_ws_dyn_flags(), 0);
    // The automatic-view device is missing: asked again each time, 1003.
    EXPECT_EQ(tbs_view_root_type(AUVWROOT, dst, nullptr), TBS_ST_NOT_OBJECT);
    make_dev(1, "viewtag_dir=/auto\n");
    // The failed question was not kept, so the same view type now gets its answer, with the tag
    // joined on by a slash.
    EXPECT_EQ(tbs_view_root_type(AUVWROOT, dst, "x"), 0);
    EXPECT_STREQ(dst, "/auto/x");

    EXPECT_STREQ(tbs_get_vxsuffix(0), "::");
    char out[1024];
    tbs_version_ext_pname(out, "foo.c", "/main/3");
    EXPECT_STREQ(out, "foo.c::/main/3");
    // The prefix form gives "^" and the suffix a path component of their own, just before the last
    // one; a null tail adds nothing.
    tbs_version_prefix_pname(out, "/vobs/foo.c", nullptr);
    EXPECT_STREQ(out, "/vobs/^::/foo.c");
    // This is an array because the suffix is cut off in place, and a string literal must not be
    // written to.
    char s[] = "foo.c::";
    tbs_strip_ver_ext_chars(s);
    EXPECT_STREQ(s, "foo.c");
    // The answers were kept: the device going away changes nothing.
    make_dev(0, "viewtag_dir=/elsewhere\n");
    EXPECT_EQ(tbs_view_root(dst, nullptr), 0);
    EXPECT_STREQ(dst, "/view");
}

TEST_F(ViewRoot, RefusalIsAskedAgainAndEmptyAnswerIsKept)
{
    // Command 11 asks for the view-tag directory, so this device opens but refuses the question;
    // the status differs from that of a missing device.
    make_dev(0, "refuse=11\n");
    make_dev(1, "viewtag_dir=\n");
    char dst[1024];
    EXPECT_EQ(tbs_view_root(dst, nullptr), TBS_ST_NOT_FOUND);
    make_dev(0, "viewtag_dir=/view\n");
    EXPECT_EQ(tbs_view_root(dst, "t"), 0);
    EXPECT_STREQ(dst, "/view/t");
    // An empty answer is kept as empty.
    EXPECT_EQ(tbs_view_root_type(AUVWROOT, dst, nullptr), TBS_ST_ERROR);
    make_dev(1, "viewtag_dir=/auto\n");
    // Unlike the refusal above, the empty reply counted as an answer, so the new "/auto" goes
    // unnoticed.
    EXPECT_EQ(tbs_view_root_type(AUVWROOT, dst, nullptr), TBS_ST_ERROR);
    // No suffix answer from either device: the default.
    EXPECT_STREQ(tbs_get_vxsuffix(1), "@@");
}

TEST(ViewRootNames, ExampleTable)
{
    // This has to come before the first name is built, because the suffix is settled once for the
    // process.
    setenv("NORVIK_NO_VERFS", "TRUE", 1); // the default suffix, no device needed
    char out[1024];
    tbs_version_ext_pname(out, "foo.c", "/main/3");
    EXPECT_STREQ(out, "foo.c@@/main/3");
    tbs_version_ext_pname(out, nullptr, nullptr);
    EXPECT_STREQ(out, "@@");

    // "^@@" goes between the directory and the last component, and any tail follows the name
    // unchanged. A name directly under the root comes out with two leading slashes.
    struct {
        const char *path, *tail, *want;
    } const prefixes[] = {
        {"/vobs/src/foo.c", nullptr, "/vobs/src/^@@/foo.c"},
        {"foo.c", nullptr, "^@@/foo.c"},
        {"/foo.c", nullptr, "//^@@/foo.c"},
        {"/vobs/src/foo.c", "/main/2", "/vobs/src/^@@/foo.c/main/2"},
        {nullptr, nullptr, "^@@"},
    };
    for (const auto &c : prefixes) {
        // The rows share one buffer, so after a failed call the comparison would read the text of
        // the row before.
        ASSERT_EQ(tbs_version_prefix_pname(out, c.path, c.tail), 0);
        EXPECT_STREQ(out, c.want) << (c.path ? c.path : "(null)");
    }

    // The last suffix counts: in "a@@/b@@/c" they start at 1 and 5, and 5 is expected. A single
    // "@" is no suffix.
    struct {
        const char *path;
        int found, index;
    } const contains[] = {
        {"/vobs/src/foo.c@@/main/3", 1, 15}, {"/vobs/src/foo.c", 0, -1}, {"@", 0, -1},
        {"x@@", 1, 1},                       {"a@@/b@@/c", 1, 5},
    };
    for (const auto &c : contains) {
        int idx = -1;
        EXPECT_EQ(tbs_pname_contains_version_suffix_at_index(c.path, &idx), c.found) << c.path;
        // The -1 in the rows without a suffix is never compared; there only the return value
        // matters.
        if (c.found) {
            EXPECT_EQ(idx, c.index) << c.path;
        }
        EXPECT_EQ(tbs_pname_contains_version_suffix(c.path), c.found) << c.path;
    }

    // Only a suffix at the very end is cut, so "foo.c@@/main" stays whole. The empty string and
    // null just have to be survived.
    char s1[] = "foo.c@@", s2[] = "foo.c@@/main", s3[] = "";
    tbs_strip_ver_ext_chars(s1);
    tbs_strip_ver_ext_chars(s2);
    tbs_strip_ver_ext_chars(s3);
    tbs_strip_ver_ext_chars(nullptr);
    EXPECT_STREQ(s1, "foo.c");
    EXPECT_STREQ(s2, "foo.c@@/main");

    // The number is what follows the last dot after the last suffix, in C notation: 0x10 gives 16
    // and 017 gives 15. It must be all digits of its base, so "10:15" and "-7" fail. In
    // "a@@b/x.o@@12-Mar.7" the index is 8, the second suffix.
    struct {
        const char *path;
        tbs_status_t st;
        int index;
        unsigned long number;
    } const decodes[] = {
        {"x.o@@12-Mar.10:15.4711", 0, 3, 4711},
        {"x.o@@12-Mar.10:15.0x10", 0, 3, 16},
        {"x.o@@12-Mar.10:15.017", 0, 3, 15},
        {"x.o@@/main/3", TBS_ST_ERROR, 0, 0},
        {"x.o@@12-Mar.10:15", TBS_ST_ERROR, 0, 0},
        {"x.o", TBS_ST_ERROR, 0, 0},
        {"a@@b/x.o@@12-Mar.7", 0, 8, 7},
        {"x.o@@12-Mar.-7", TBS_ST_ERROR, 0, 0},
    };
    for (const auto &c : decodes) {
        int idx = -1;
        unsigned long n = 0;
        EXPECT_EQ(tbs_decode_do_pname(c.path, &idx, &n), c.st) << c.path;
        if (c.st == 0) {
            EXPECT_EQ(idx, c.index) << c.path;
            EXPECT_EQ(n, c.number) << c.path;
        }
    }
    // Either result may be declined by passing null.
    EXPECT_EQ(tbs_decode_do_pname("x.o@@d.5", nullptr, nullptr), 0);

    time_t now = time(nullptr);
    char buf[1024];
    ASSERT_EQ(tbs_format_do_idstr(buf, now, 4711), 0);
    // The expected text is built from the same time value, so a clock tick between the calls
    // cannot make them differ. The token is the caller's to free.
    char *token = date_fmt_token_general(now, DATE_TOKEN_SHORT, DATE_STYLE_DEFAULT, 0, 0);
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(std::string(buf), std::string(token) + ".4711");
    free(token);
    // (time_t)-1 is what time() returns on failure, and it is refused as a date.
    EXPECT_EQ(tbs_format_do_idstr(buf, (time_t)-1, 1), TBS_ST_ERROR);
}

TEST(ViewRootDeathTest, TypeIsAnInvariant)
{
    // The threadsafe style runs the test program afresh for the dying child instead of continuing
    // from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char dst[1024];
    // The type 2 is neither constant. The expected message is a regular expression, hence the
    // escaped parentheses and bars.
    EXPECT_DEATH(tbs_view_root_type(2, dst, nullptr), "\\(vrtype == DYVWROOT\\) \\|\\| \\(vrtype == AUVWROOT\\)");
}

} // namespace
