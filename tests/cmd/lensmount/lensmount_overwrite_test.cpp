// Writing over an existing file, the most common write of all: an open
// with O_TRUNC empties the file (data, size and times, at the server too),
// programs that overwrite in place keep no old tail, one that writes over
// part of a file keeps the rest; and a name holding ".." is a file like any
// other.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/cmd/lensmount/lensmount_fixture.h"

namespace {

using mounttest::MountedView;

TEST(LensMountOverwrite, ProgramsOverwritingAFileLeaveNoOldTail)
{
    SKIP_WITHOUT_FUSE();
    MountedView m;
    const bool python = access("/usr/bin/python3", X_OK) == 0;
    const vlmtest::RunResult r = m.sh(
        "cd src && echo 'hello world' > f && echo ab > f && cat f && "
        "printf 'a much longer text\\n' > long && printf 'short\\n' > small && cp small long && cat long && "
        "printf 'keep the tail\\n' > kept && printf 'KEEP' | dd of=kept conv=notrunc status=none && cat kept && "
        "printf 'twelve bytes' > cut && truncate -s 3 cut && cat cut && echo && "
        "echo hi > 'a..b' && echo there > 'p...q' && echo y > '..y' && cat 'a..b' 'p...q' '..y' && " +
        std::string(python ? "printf 'an old and long text\\n' > py && "
                             "python3 -c \"open('py', 'w').write('new\\n')\" && cat py"
                           : "echo new"));
    EXPECT_EQ(0, r.status) << r.err << m.err();
    EXPECT_EQ("ab\nshort\nKEEP the tail\ntwe\nhi\nthere\ny\nnew\n", r.out) << r.err;

    // As the server keeps them, after a remount.
    EXPECT_EQ(0, m.unmount()) << m.err();
    m.mount();
    EXPECT_EQ("ab\n", vlmtest::read_file(m.a() + "/src/f"));
    EXPECT_EQ("short\n", vlmtest::read_file(m.a() + "/src/long"));
    EXPECT_EQ("hi\n", vlmtest::read_file(m.a() + "/src/a..b"));
    EXPECT_EQ(0, m.unmount()) << m.err();
}

TEST(LensMountOverwrite, AnOpenWithOTruncEmptiesTheFileAndMovesItsTimes)
{
    SKIP_WITHOUT_FUSE();
    MountedView m;
    for (const int mode : {O_WRONLY, O_RDWR, O_RDONLY}) {
        SCOPED_TRACE(mode);
        const std::string path = m.a() + "/src/t" + std::to_string(mode);
        vlmtest::write_file(path, "12345");
        const struct timespec old[2] = {{1600000000, 0}, {1600000000, 0}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), old, 0)) << strerror(errno);
        const int fd = open(path.c_str(), mode | O_TRUNC);
        ASSERT_LE(0, fd) << strerror(errno) << m.err();
        struct stat st {};
        ASSERT_EQ(0, fstat(fd, &st));
        EXPECT_EQ(0, st.st_size);
        EXPECT_EQ(0, close(fd)) << strerror(errno);
        ASSERT_EQ(0, stat(path.c_str(), &st));
        EXPECT_EQ(0, st.st_size);
        EXPECT_GT(st.st_mtim.tv_sec, 1600000000);
        EXPECT_GT(st.st_ctim.tv_sec, 1600000000);
        EXPECT_EQ("", vlmtest::read_file(path));
    }
    // A time set while another descriptor is open for writing is held until
    // that one closes; the truncation after it is the later change.
    {
        const std::string path = m.a() + "/src/held";
        vlmtest::write_file(path, "12345");
        const int writer = open(path.c_str(), O_WRONLY | O_APPEND);
        ASSERT_LE(0, writer) << strerror(errno);
        ASSERT_EQ(3, write(writer, "678", 3));
        const struct timespec old[2] = {{1600000000, 0}, {1600000000, 0}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), old, 0)) << strerror(errno);
        const int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_LE(0, fd) << strerror(errno) << m.err();
        EXPECT_EQ(0, close(fd));
        EXPECT_EQ(0, close(writer));
        struct stat st {};
        ASSERT_EQ(0, stat(path.c_str(), &st));
        EXPECT_EQ(0, st.st_size);
        EXPECT_GT(st.st_mtim.tv_sec, 1600000000);
    }
    // The server has them: a remount asks it.
    EXPECT_EQ(0, m.unmount()) << m.err();
    m.mount();
    struct stat st {};
    ASSERT_EQ(0, stat((m.a() + "/src/t" + std::to_string(O_WRONLY)).c_str(), &st)) << m.err();
    EXPECT_EQ(0, st.st_size);
    EXPECT_GT(st.st_mtim.tv_sec, 1600000000);
    ASSERT_EQ(0, stat((m.a() + "/src/held").c_str(), &st)) << m.err();
    EXPECT_EQ(0, st.st_size);
    EXPECT_GT(st.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(0, m.unmount()) << m.err();
}

} // namespace
