// Data written through the mount against a model held in memory: several
// thousand random writes, reads, truncations, closes and reopens, mapped
// I/O among them, over a few view-private files. Any difference is lost or
// corrupted data.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include "tests/cmd/lensmount/lensmount_fixture.h"

namespace {

using mounttest::MountedView;

struct file_model_t {
    std::string path;
    std::string data; // what the file must hold
    int fd = -1;
};

// The whole file as read through a fresh descriptor.
std::string contents(const std::string &path)
{
    return vlmtest::read_file(path);
}

TEST(LensMountIo, RandomOperationsMatchAModel)
{
    SKIP_WITHOUT_FUSE();
    MountedView m;
    std::mt19937 rng(20261216);
    auto pick = [&](size_t n) { return (size_t)(rng() % n); };
    std::vector<file_model_t> files(4);
    for (size_t i = 0; i < files.size(); i++) {
        files[i].path = m.a() + "/src/f" + std::to_string(i);
        files[i].fd = open(files[i].path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
        ASSERT_LE(0, files[i].fd) << files[i].path << ": " << strerror(errno) << m.err();
    }
    const int ops = 4000;
    for (int op = 0; op < ops; op++) {
        file_model_t &f = files[pick(files.size())];
        const std::string where = "op " + std::to_string(op) + " on " + f.path;
        if (f.fd < 0) {
            f.fd = open(f.path.c_str(), O_RDWR);
            ASSERT_LE(0, f.fd) << where << ": " << strerror(errno);
        }
        switch (pick(8)) {
        case 0:
        case 1: { // write at a random place, sometimes past the end
            const size_t off = pick(f.data.size() + 3000), len = 1 + pick(5000);
            std::string buf(len, '\0');
            for (char &c : buf)
                c = (char)('a' + pick(26));
            ASSERT_EQ((ssize_t)len, pwrite(f.fd, buf.data(), len, (off_t)off)) << where;
            if (f.data.size() < off + len)
                f.data.resize(off + len, '\0');
            f.data.replace(off, len, buf);
            break;
        }
        case 2: { // read a random range
            const size_t off = pick(f.data.size() + 100), len = 1 + pick(6000);
            std::string buf(len, '\0');
            const ssize_t n = pread(f.fd, buf.data(), len, (off_t)off);
            const std::string want = off < f.data.size() ? f.data.substr(off, len) : "";
            ASSERT_EQ((ssize_t)want.size(), n) << where;
            ASSERT_EQ(want, buf.substr(0, want.size())) << where;
            break;
        }
        case 3: { // truncate shorter or longer
            const size_t len = pick(f.data.size() + 2000);
            ASSERT_EQ(0, ftruncate(f.fd, (off_t)len)) << where;
            f.data.resize(len, '\0');
            break;
        }
        case 4: { // close: the size the server keeps is the file's
            ASSERT_EQ(0, close(f.fd)) << where;
            f.fd = -1;
            struct stat st {};
            ASSERT_EQ(0, stat(f.path.c_str(), &st)) << where;
            ASSERT_EQ((off_t)f.data.size(), st.st_size) << where;
            break;
        }
        case 5: { // the size while open, then the contents through another descriptor
            struct stat st {};
            ASSERT_EQ(0, fstat(f.fd, &st)) << where;
            ASSERT_EQ((off_t)f.data.size(), st.st_size) << where;
            ASSERT_EQ(f.data, contents(f.path)) << where;
            break;
        }
        case 6: { // a change through a shared mapping, synced
            if (f.data.empty())
                break;
            const size_t off = pick(f.data.size()), len = 1 + pick(std::min<size_t>(f.data.size() - off, 3000));
            void *p = mmap(nullptr, f.data.size(), PROT_READ | PROT_WRITE, MAP_SHARED, f.fd, 0);
            ASSERT_NE(MAP_FAILED, p) << where << ": " << strerror(errno);
            char *c = static_cast<char *>(p);
            ASSERT_EQ(0, memcmp(c, f.data.data(), f.data.size())) << where << ": mapped contents";
            for (size_t i = 0; i < len; i++)
                c[off + i] = f.data[off + i] = (char)('A' + pick(26));
            ASSERT_EQ(0, msync(p, f.data.size(), MS_SYNC)) << where;
            ASSERT_EQ(0, munmap(p, f.data.size())) << where;
            break;
        }
        default: { // fsync, then reopen
            ASSERT_EQ(0, fsync(f.fd)) << where;
            ASSERT_EQ(0, close(f.fd)) << where;
            f.fd = -1;
            break;
        }
        }
    }
    for (file_model_t &f : files) {
        if (f.fd >= 0) {
            EXPECT_EQ(0, close(f.fd));
        }
        EXPECT_EQ(f.data, contents(f.path)) << f.path;
    }
    // After a remount, from the server's records and the containers alone.
    EXPECT_EQ(0, m.unmount()) << m.err();
    m.mount();
    for (const file_model_t &f : files) {
        struct stat st {};
        ASSERT_EQ(0, stat(f.path.c_str(), &st)) << f.path;
        EXPECT_EQ((off_t)f.data.size(), st.st_size) << f.path;
        EXPECT_EQ(f.data, contents(f.path)) << f.path;
    }
}

// A close sends the file's size to the server, and for a while the server
// still has the older one: what another look at the file shows meanwhile
// (its attributes, and a read through a descriptor of its own, which ends
// where the kernel believes the file ends) must be the size written.
TEST(LensMountIo, ASizeOnItsWayToTheServerIsShownMeanwhile)
{
    SKIP_WITHOUT_FUSE();
    MountedView m;
    const std::string path = m.a() + "/src/grows";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    ASSERT_LE(0, fd) << strerror(errno) << m.err();
    ASSERT_EQ(0, close(fd));
    for (off_t size = 100; size <= 30000; size += 100) {
        fd = open(path.c_str(), O_RDWR);
        ASSERT_LE(0, fd) << size << ": " << strerror(errno);
        ASSERT_EQ(1, pwrite(fd, "x", 1, size - 1)) << size;
        std::atomic<bool> closed{false};
        int closed_rc = -1;
        std::thread closer([&] {
            closed_rc = close(fd);
            closed = true;
        });
        do {
            struct stat st {};
            ASSERT_EQ(0, stat(path.c_str(), &st)) << size;
            EXPECT_EQ(size, st.st_size) << "the attributes while the size was sent";
            EXPECT_EQ((size_t)size, contents(path).size()) << "a read while the size was sent";
        } while (!closed && !HasFailure());
        closer.join();
        ASSERT_EQ(0, closed_rc) << size;
        if (HasFailure())
            break;
    }
}

} // namespace
