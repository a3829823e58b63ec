// The local rpcbind for tests that run the system's rpcinfo or the runtime's
// rpcbind client: rpcinfo looks a program up at rpcbind even when given the
// port, while our servers never register there. A test starts a private
// rpcbind (in the foreground, insecure and warm-start mode) when none runs,
// enters its server's ports for its own duration and stops it at the end.
// Test processes that use rpcbind take turns through a lock file, so one
// test's rpcbind never goes away under another.
#pragma once

#include <fcntl.h>
#include <sys/file.h>

#include "lib/rpc/ks_tirpc.h"
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <initializer_list>
#include <vector>

#include "tests/rpc/rpcwire.h"

namespace rpcw {

// The local rpcbind, started here when none answers; stopped again at the end.
class LocalRpcbind {
public:
    LocalRpcbind()
    {
        lock_ = open("/tmp/vellum-test-rpcbind.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (lock_ >= 0) (void)flock(lock_, LOCK_EX);
        if (answers()) return;
        for (const char *path : {"/usr/sbin/rpcbind", "/sbin/rpcbind"}) {
            if (access(path, X_OK) != 0) continue;
            pid_ = fork();
            if (pid_ == 0) {
                // The test process may block signals for its own handler thread:
                // rpcbind must still stop on SIGTERM.
                sigset_t none;
                sigemptyset(&none);
                sigprocmask(SIG_SETMASK, &none, nullptr);
                signal(SIGPIPE, SIG_DFL);
                execl(path, "rpcbind", "-i", "-w", "-f", (char *)nullptr);
                _exit(127);
            }
            for (int i = 0; i < 100 && !answers(); i++) usleep(50000);
            return;
        }
    }
    ~LocalRpcbind()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (lock_ >= 0) close(lock_);
    }
    LocalRpcbind(const LocalRpcbind &) = delete;
    LocalRpcbind &operator=(const LocalRpcbind &) = delete;
    bool ok() const { return answers(); }
    // True when something listens on the portmapper's TCP port of loopback.
    static bool answers()
    {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in sin = loopback(111);
        const bool ok = connect(fd, reinterpret_cast<const sockaddr *>(&sin), sizeof sin) == 0;
        close(fd);
        return ok;
    }

private:
    pid_t pid_ = -1;
    int lock_ = -1;
};

// Enters the versions of prog at the given TCP and UDP ports (a UDP port of
// 0: TCP only); removed again at the end.
class PortMapping {
public:
    PortMapping(unsigned long prog, std::initializer_list<unsigned long> versions, int tcp, int udp)
        : prog_(prog), versions_(versions)
    {
        for (unsigned long v : versions_) {
            pmap_unset(prog_, v);
            ok_ = ok_ && pmap_set(prog_, v, IPPROTO_TCP, (u_short)tcp) &&
                  (udp == 0 || pmap_set(prog_, v, IPPROTO_UDP, (u_short)udp));
        }
    }
    ~PortMapping()
    {
        for (unsigned long v : versions_) pmap_unset(prog_, v);
    }
    PortMapping(const PortMapping &) = delete;
    PortMapping &operator=(const PortMapping &) = delete;
    bool ok() const { return ok_; }

private:
    unsigned long prog_;
    std::vector<unsigned long> versions_;
    bool ok_ = true;
};

} // namespace rpcw
