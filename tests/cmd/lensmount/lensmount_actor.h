// What the mount's differential checkers share beyond their plain part
// and the real system calls (lensmount_syscalls.h): an actor, a child
// process of the test program driven a line at a time through pipes.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/cmd/lensmount/lensmount_diff.h"
#include "tests/cmd/lensmount/lensmount_syscalls.h"
#include "tests/support/testutil.h"

namespace difftest {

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
