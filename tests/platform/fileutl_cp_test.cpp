// The file copy stand-in and the config-record conversion stand-in.
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <tuple>
#include <vector>

#include "lib/platform/fileutl_cp.h"
#include "lib/platform/tbs_cr.h"
#include "tests/support/testutil.h"

namespace {

// A dotted name such as .tmp is listed, so a hidden temporary file is noticed; names beginning
// with two dots are skipped. The order is that of readdir, so callers compare a single name or
// just the size.
std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.' || (e->d_name[1] != '\0' && e->d_name[1] != '.'))
            out.push_back(e->d_name);
    closedir(d);
    return out;
}

// The mask drops the file type and keeps the permission, set-id and sticky bits.
mode_t mode_of(const std::string &p)
{
    struct stat st {};
    stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

const int ALL = FILEUTL_CP_REPLACE | FILEUTL_CP_SYNC | FILEUTL_CP_KEEP_MODE | FILEUTL_CP_ATOMIC;

} // namespace

TEST(FileutlCp, CopiesBytesAndModeReplacingAtomically)
{
    vlmtest::TempDir src, dst;
    std::string data(200000, '\0');
    // 31 is odd, so the low byte runs through all 256 values before repeating, zero included. A
    // copy that treated the data as text would stop short.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = (char)(i * 31);
    vlmtest::write_file(src / "f", data);
    ASSERT_EQ(chmod((src / "f").c_str(), 0751), 0);
    vlmtest::write_file(dst / "f", "old");
    // Pins the numeric value of the flags, not just their combined effect.
    ASSERT_EQ(ALL, 0x2205);
    ASSERT_EQ(fileutl_cp((src / "f").c_str(), (dst / "f").c_str(), ALL), 0);
    EXPECT_EQ(vlmtest::read_file(dst / "f"), data);
    EXPECT_EQ(mode_of(dst / "f"), 0751u);
    EXPECT_EQ(entries(dst.path()), std::vector<std::string>{"f"}) << "no temporary left";

    // Plain copies: into a new name, and one that may not replace.
    ASSERT_EQ(fileutl_cp((src / "f").c_str(), (dst / "g").c_str(), 0), 0);
    EXPECT_EQ(vlmtest::read_file(dst / "g"), data);
    vlmtest::write_file(dst / "h", "keep");
    // The atomic flag alone gives no leave to replace: both calls fail with EEXIST and the old
    // content stays.
    for (int flags : {0, FILEUTL_CP_ATOMIC}) {
        errno = 0;
        EXPECT_EQ(fileutl_cp((src / "f").c_str(), (dst / "h").c_str(), flags), 1);
        EXPECT_EQ(errno, EEXIST);
        EXPECT_EQ(vlmtest::read_file(dst / "h"), "keep");
    }
    // Only f, g and h remain, so the refused atomic copy left no temporary file either.
    EXPECT_EQ(entries(dst.path()).size(), 3u);
}

TEST(FileutlCp, FailuresLeaveNothingBehind)
{
    vlmtest::TempDir src, dst;
    vlmtest::write_file(src / "f", "x");
    const std::tuple<std::string, std::string, int> cases[] = {
        {src / "missing", dst / "f", ENOENT},
        {src / "f", dst / "no/such/dir", ENOENT},
        {src.path(), dst / "d", EINVAL},
    };
    for (auto &[from, to, err] : cases) {
        // Cleared so that the value left by the previous case cannot pass for this one's.
        errno = 0;
        EXPECT_EQ(fileutl_cp(from.c_str(), to.c_str(), ALL), 1) << from << " " << to;
        EXPECT_EQ(errno, err) << from << " " << to;
    }
    EXPECT_TRUE(entries(dst.path()).empty());
}

TEST(TbsCr, ConversionKeepsTheBytes)
{
    tbs_cr_compressed_t *cr = nullptr;
    // The length is passed separately, so the zero byte after the first letter does not end the
    // record.
    ASSERT_EQ(tbs_cr_vx_to_cr_compressed(0x1234, 5, "a\0bcd", &cr), 0);
    EXPECT_EQ(cr->cr_type, 0x1234);
    ASSERT_EQ(cr->cr_len, 5u);
    EXPECT_EQ(std::string(cr->cr_bytes, 5), std::string("a\0bcd", 5));
    tbs_cr_free_compressed_stg(cr);
    // An empty record has null bytes but is still an object to be freed.
    ASSERT_EQ(tbs_cr_vx_to_cr_compressed(1, 0, nullptr, &cr), 0);
    EXPECT_EQ(cr->cr_bytes, nullptr);
    tbs_cr_free_compressed_stg(cr);
    tbs_cr_free_compressed_stg(nullptr);
}
