// The differential checkers' calls as the system makes them: FsCalls
// answered by the real system calls of the calling process (its user,
// groups and umask), so that one side is a mount and the other a plain
// directory.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/cmd/lensmount/lensmount_diff.h"

namespace difftest {

// The system calls, answering -errno for a failure.
class SystemCalls : public FsCalls {
public:
    // The argument is a finished system call by the time the body runs, so errno still belongs to
    // it; no other call may come between the two.
    static long r(long rc) { return rc < 0 ? -errno : rc; }
    long open(const std::string &path, int flags, unsigned mode) override
    {
        return r(::open(path.c_str(), flags | O_CLOEXEC, (mode_t)mode));
    }
    long close(int fd) override { return r(::close(fd)); }
    long write(int fd, const std::string &data, long long off) override
    {
        // A negative off writes at the descriptor's own position and moves it; otherwise pwrite
        // leaves that position alone. A short write comes back as its count and is not continued.
        return r(off < 0 ? ::write(fd, data.data(), data.size()) : ::pwrite(fd, data.data(), data.size(), off));
    }
    long read(int fd, std::string *out, long long len, long long off) override
    {
        // Sized up front because pread fills the string in place; len must not be negative, as it
        // would turn into a huge size.
        out->assign((size_t)len, '\0');
        long long got = 0;
        // A short pread is continued until len bytes are in or the file ends: with len 10 on a
        // file holding 6 bytes past off, the first pass gets 6, the next gets 0 and the result is
        // 6.
        while (got < len) {
            const ssize_t n = ::pread(fd, out->data() + got, (size_t)(len - got), off + got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                // A failure part way drops the bytes already read, so the caller sees either data
                // or an error.
                out->clear();
                return -errno;
            }
            if (n == 0)
                break;
            got += n;
        }
        out->resize((size_t)got);
        return (long)got;
    }
    long truncate(const std::string &path, long long size) override { return r(::truncate(path.c_str(), size)); }
    long ftruncate(int fd, long long size) override { return r(::ftruncate(fd, size)); }
    long fsync(int fd) override { return r(::fsync(fd)); }
    long map_write(int fd, const std::string &data, long long off) override
    {
        // mmap takes only page-aligned offsets, so the mapping starts at the page holding off:
        // with 4096-byte pages and off 5000, base is 4096 and the data goes 904 bytes in. Empty
        // data at an aligned off gives a span of 0, which mmap refuses with EINVAL.
        const long long page = sysconf(_SC_PAGESIZE), base = off - off % page;
        const size_t span = (size_t)(off - base) + data.size();
        // A shared writable mapping needs fd open for reading and writing. It does not lengthen
        // the file, and touching a page wholly past its end raises SIGBUS.
        void *p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_SHARED, fd, base);
        if (p == MAP_FAILED)
            return -errno;
        memcpy(static_cast<char *>(p) + (off - base), data.data(), data.size());
        // Turned into a result before munmap, which could change errno. Success is 0, not a byte
        // count.
        const long rc = r(msync(p, span, MS_SYNC));
        munmap(p, span);
        return rc;
    }
    long fstat(int fd, struct stat *st) override { return r(::fstat(fd, st)); }
    long lstat(const std::string &path, struct stat *st) override { return r(::lstat(path.c_str(), st)); }
    long stat(const std::string &path, struct stat *st) override { return r(::stat(path.c_str(), st)); }
    long unlink(const std::string &path) override { return r(::unlink(path.c_str())); }
    long rename(const std::string &from, const std::string &to) override
    {
        return r(::rename(from.c_str(), to.c_str()));
    }
    long link(const std::string &from, const std::string &to) override { return r(::link(from.c_str(), to.c_str())); }
    long symlink(const std::string &text, const std::string &path) override
    {
        return r(::symlink(text.c_str(), path.c_str()));
    }
    long mkdir(const std::string &path, unsigned mode) override { return r(::mkdir(path.c_str(), (mode_t)mode)); }
    long rmdir(const std::string &path) override { return r(::rmdir(path.c_str())); }
    long chmod(const std::string &path, unsigned mode) override { return r(::chmod(path.c_str(), (mode_t)mode)); }
    long utimens(const std::string &path, long long atime_us, long long mtime_us) override
    {
        auto ts = [](long long us) {
            // A negative time means now; 1500000 becomes 1 s and 500000000 ns.
            return us < 0 ? timespec{0, UTIME_NOW} : timespec{(time_t)(us / 1000000), (long)(us % 1000000) * 1000};
        };
        const struct timespec t[2] = {ts(atime_us), ts(mtime_us)};
        return r(::utimensat(AT_FDCWD, path.c_str(), t, 0));
    }
    long readlink(const std::string &path, std::string *text) override
    {
        char buf[4096];
        const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
        if (n < 0)
            return -errno;
        // readlink adds no terminating NUL, so the length comes from n.
        text->assign(buf, (size_t)n);
        return (long)n;
    }
    long list(const std::string &path, std::vector<DirEnt> *names) override
    {
        names->clear();
        DIR *d = opendir(path.c_str());
        if (d == nullptr)
            return -errno;
        // readdir returns null both at the end and on failure; only errno, cleared before each
        // call, tells them apart.
        errno = 0;
        while (const dirent *e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names->push_back({e->d_name, e->d_type});
            errno = 0;
        }
        // Kept before closedir and the sort can overwrite it.
        const int err = errno;
        closedir(d);
        // Directory order differs between file systems, so sorting by name makes two listings
        // comparable.
        std::sort(names->begin(), names->end(), [](const auto &a, const auto &b) { return a.name < b.name; });
        return err != 0 ? -err : 0;
    }
};

} // namespace difftest
