// What the mount's differential checkers share beyond their plain part:
// the real system calls as FsCalls, and an actor, a child process of the
// test program driven a line at a time through pipes.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/cmd/lensmount/lensmount_diff.h"
#include "tests/support/testutil.h"

namespace difftest {

// The system calls, answering -errno for a failure.
class SystemCalls : public FsCalls {
public:
    static long r(long rc) { return rc < 0 ? -errno : rc; }
    long open(const std::string &path, int flags, unsigned mode) override
    {
        return r(::open(path.c_str(), flags | O_CLOEXEC, (mode_t)mode));
    }
    long close(int fd) override { return r(::close(fd)); }
    long write(int fd, const std::string &data, long long off) override
    {
        return r(off < 0 ? ::write(fd, data.data(), data.size()) : ::pwrite(fd, data.data(), data.size(), off));
    }
    long read(int fd, std::string *out, long long len, long long off) override
    {
        out->assign((size_t)len, '\0');
        long long got = 0;
        while (got < len) {
            const ssize_t n = ::pread(fd, out->data() + got, (size_t)(len - got), off + got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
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
        const long long page = sysconf(_SC_PAGESIZE), base = off - off % page;
        const size_t span = (size_t)(off - base) + data.size();
        void *p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_SHARED, fd, base);
        if (p == MAP_FAILED)
            return -errno;
        memcpy(static_cast<char *>(p) + (off - base), data.data(), data.size());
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
        text->assign(buf, (size_t)n);
        return (long)n;
    }
    long list(const std::string &path, std::vector<DirEnt> *names) override
    {
        names->clear();
        DIR *d = opendir(path.c_str());
        if (d == nullptr)
            return -errno;
        errno = 0;
        while (const dirent *e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names->push_back({e->d_name, e->d_type});
            errno = 0;
        }
        const int err = errno;
        closedir(d);
        std::sort(names->begin(), names->end(), [](const auto &a, const auto &b) { return a.name < b.name; });
        return err != 0 ? -err : 0;
    }
};

inline std::string hex(const std::string &s)
{
    std::string out;
    char b[3];
    for (unsigned char c : s) {
        snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out;
}
inline std::string unhex(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out += (char)strtol(s.substr(i, 2).c_str(), nullptr, 16);
    return out;
}

// The parent's end of an actor: the test program run again in a child
// process in the mode that mode_env (set to index) selects, sent lines on
// its standard input and answering "rc errno hexdata" lines on its output.
class Actor {
public:
    Actor(const char *mode_env, size_t index, const std::vector<std::string> &env)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("no pipe");
        std::vector<std::string> e = env;
        e.push_back(std::string(mode_env) + "=" + std::to_string(index));
        const vlmtest::ExecArgs args({vlmtest::self_exe()}, e);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            args.exec();
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~Actor()
    {
        ::close(to_);
        ::close(from_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Actor(const Actor &) = delete;
    Actor &operator=(const Actor &) = delete;

    pid_t pid() const { return pid_; }
    void send(const std::string &line)
    {
        const std::string l = line + "\n";
        if (::write(to_, l.data(), l.size()) != (ssize_t)l.size())
            throw std::runtime_error("actor gone");
    }
    // Whether an answer is waiting.
    bool ready()
    {
        struct pollfd p = {from_, POLLIN, 0};
        return buf_.find('\n') != std::string::npos || poll(&p, 1, 0) > 0;
    }
    difftest::Answer receive()
    {
        size_t nl;
        while ((nl = buf_.find('\n')) == std::string::npos) {
            char b[4096];
            const ssize_t n = ::read(from_, b, sizeof b);
            if (n <= 0)
                throw std::runtime_error("actor " + std::to_string(pid_) + " ended");
            buf_.append(b, (size_t)n);
        }
        const std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        difftest::Answer a;
        char data[1];
        int used = 0;
        sscanf(line.c_str(), "%ld %d %n%c", &a.rc, &a.err, &used, data);
        a.data = unhex(line.substr((size_t)used));
        return a;
    }
    difftest::Answer run(char side, const difftest::Op &op)
    {
        send(std::string(1, side) + " " + difftest::op_text(op));
        return receive();
    }

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string buf_;
};

// An environment variable as a number, else dflt.
inline long long env_num(const char *name, long long dflt)
{
    const char *v = getenv(name);
    return v != nullptr && *v != '\0' ? atoll(v) : dflt;
}

} // namespace difftest
