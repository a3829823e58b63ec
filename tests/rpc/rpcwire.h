// Test helpers for the RPC runtime: a real rpctestd process, and ONC RPC
// messages built and parsed byte by byte (RFC 5531), independent of the
// runtime's own codecs.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <rpc/xdr.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/testutil.h"

namespace rpcw {

using bytes = std::vector<uint8_t>;

constexpr uint32_t PROG = 0x20000101;
constexpr uint32_t FL_NONE = 0, FL_UNIX = 1, FL_SHORT = 2;

inline void put32(bytes &b, uint32_t v)
{
    b.push_back((uint8_t)(v >> 24));
    b.push_back((uint8_t)(v >> 16));
    b.push_back((uint8_t)(v >> 8));
    b.push_back((uint8_t)v);
}

inline void put_opaque(bytes &b, const bytes &data)
{
    put32(b, (uint32_t)data.size());
    b.insert(b.end(), data.begin(), data.end());
    while (b.size() % 4 != 0) b.push_back(0);
}

// Call arguments of 32-bit words.
inline bytes u32_args(std::initializer_list<uint32_t> vals)
{
    bytes b;
    for (uint32_t v : vals) put32(b, v);
    return b;
}

// The XDR routine of no arguments or results, as the type the clients take.
inline xdrproc_t xdr_nothing() { return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void)); }

inline uint32_t get32(const bytes &b, size_t off)
{
    if (off + 4 > b.size()) throw std::runtime_error("short reply");
    return (uint32_t)b[off] << 24 | (uint32_t)b[off + 1] << 16 | (uint32_t)b[off + 2] << 8 | b[off + 3];
}

// The body of FL_UNIX credentials.
inline bytes authunix_body(const std::string &machname, uint32_t uid, uint32_t gid, const std::vector<uint32_t> &gids)
{
    bytes b;
    put32(b, 12345); // stamp
    put_opaque(b, bytes(machname.begin(), machname.end()));
    put32(b, uid);
    put32(b, gid);
    put32(b, (uint32_t)gids.size());
    for (uint32_t g : gids) put32(b, g);
    return b;
}

// A call message: header, credentials, FL_NONE verifier, then the arguments.
inline bytes call_msg(uint32_t xid, uint32_t prog, uint32_t vers, uint32_t proc, uint32_t flavor = FL_NONE,
                      const bytes &cred = {}, const bytes &args = {})
{
    bytes b;
    put32(b, xid);
    put32(b, 0); // CALL
    put32(b, 2); // RPC version
    put32(b, prog);
    put32(b, vers);
    put32(b, proc);
    put32(b, flavor);
    put_opaque(b, cred);
    put32(b, 0); // verifier FL_NONE
    put32(b, 0);
    b.insert(b.end(), args.begin(), args.end());
    return b;
}

// One record of a single fragment (or split into fragments of at most frag bytes).
inline bytes record(const bytes &body, size_t frag = 0)
{
    bytes out;
    if (frag == 0) frag = body.size();
    size_t off = 0;
    do {
        const size_t n = std::min(frag, body.size() - off);
        const bool last = off + n == body.size();
        put32(out, (uint32_t)n | (last ? 0x80000000u : 0));
        out.insert(out.end(), body.begin() + (long)off, body.begin() + (long)(off + n));
        off += n;
    } while (off < body.size());
    return out;
}

struct reply_t {
    uint32_t xid = 0;
    uint32_t reply_stat = 99;  // 0 accepted, 1 denied
    uint32_t accept_stat = 99; // accepted: SUCCESS 0 .. SYSTEM_ERR 5
    uint32_t reject_stat = 99; // denied: RPC_MISMATCH 0, AUTH_ERROR 1
    uint32_t auth_why = 99;
    uint32_t low = 0, high = 0;
    bytes results;
};

inline reply_t parse_reply(const bytes &b)
{
    reply_t r;
    r.xid = get32(b, 0);
    if (get32(b, 4) != 1) throw std::runtime_error("not a reply");
    r.reply_stat = get32(b, 8);
    if (r.reply_stat == 1) {
        r.reject_stat = get32(b, 12);
        if (r.reject_stat == 1) r.auth_why = get32(b, 16);
        return r;
    }
    const uint32_t verf_len = get32(b, 16);
    size_t off = 20 + ((verf_len + 3) & ~3u);
    r.accept_stat = get32(b, off);
    off += 4;
    if (r.accept_stat == 2) {
        r.low = get32(b, off);
        r.high = get32(b, off + 4);
    } else if (r.accept_stat == 0) {
        r.results.assign(b.begin() + (long)off, b.end());
    }
    return r;
}

// Descriptors open in this process.
inline int open_fds()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (readdir(d) != nullptr) n++;
    closedir(d);
    return n;
}

inline int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// --- sockets ---------------------------------------------------------------------

inline sockaddr_in loopback(int port)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons((uint16_t)port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sin;
}

inline int tcp_connect(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in sin = loopback(port);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr *>(&sin), sizeof sin) != 0)
        throw std::runtime_error("connect failed");
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// A TCP connection to a loopback port from another loopback address (as
// another peer), e.g. "127.0.0.2"; -1 when it cannot be made (the caller
// may be out of descriptors).
inline int tcp_connect_from(int port, const char *source)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, source, &src.sin_addr);
    const sockaddr_in sin = loopback(port);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&src), sizeof src) != 0 ||
        connect(fd, reinterpret_cast<const sockaddr *>(&sin), sizeof sin) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The first non-loopback address of this host's interfaces, "" when none.
inline std::string own_address()
{
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return "";
    std::string found;
    for (struct ifaddrs *i = list; i != nullptr && found.empty(); i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        char buf[64];
        inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in *>(i->ifa_addr)->sin_addr, buf, sizeof buf);
        if (strncmp(buf, "127.", 4) != 0) found = buf;
    }
    freeifaddrs(list);
    return found;
}

// The CPU time a process's main thread has run, in nanoseconds (its
// schedstat); -1 when it cannot be read. The work a server does for calls,
// measured this way, does not depend on how busy the machine is.
inline long long main_thread_cpu_ns(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task/%d/schedstat", (int)pid, (int)pid);
    FILE *f = fopen(path, "r");
    if (f == nullptr) return -1;
    long long ns = -1;
    if (fscanf(f, "%lld", &ns) != 1) ns = -1;
    fclose(f);
    return ns;
}

// Descriptors a process has open; -1 when they cannot be listed.
inline int fds_of(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(path.c_str());
    if (d == nullptr) return -1;
    int n = 0;
    while (const dirent *e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
}

// Raises this process's soft descriptor limit to at least want (up to the
// hard limit); true when it is that high.
inline bool raise_fd_limit(rlim_t want)
{
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
    if (rl.rlim_cur >= want) return true;
    if (rl.rlim_max < want) return false;
    rl.rlim_cur = want;
    return setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

inline void send_all(int fd, const bytes &b)
{
    size_t off = 0;
    while (off < b.size()) {
        const ssize_t n = send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send failed");
        off += (size_t)n;
    }
}

// Reads exactly n bytes: false at end of file, error or time-out.
inline bool read_exact(int fd, uint8_t *p, size_t n, int timeout_ms)
{
    const int64_t deadline = now_ms() + timeout_ms;
    while (n > 0) {
        pollfd pfd{fd, POLLIN, 0};
        const int64_t left = deadline - now_ms();
        if (left <= 0 || poll(&pfd, 1, (int)left) <= 0) return false;
        const ssize_t r = read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

// Reads one record (all fragments); false at end of file, error or time-out.
inline bool read_record(int fd, bytes &out, int timeout_ms = 10000, int *fragments = nullptr)
{
    out.clear();
    int frags = 0;
    for (;;) {
        uint8_t h[4];
        if (!read_exact(fd, h, 4, timeout_ms)) return false;
        const uint32_t hdr = (uint32_t)h[0] << 24 | (uint32_t)h[1] << 16 | (uint32_t)h[2] << 8 | h[3];
        const size_t len = hdr & 0x7fffffffu;
        const size_t at = out.size();
        out.resize(at + len);
        if (len > 0 && !read_exact(fd, out.data() + at, len, timeout_ms)) return false;
        frags++;
        if (hdr & 0x80000000u) break;
    }
    if (fragments != nullptr) *fragments = frags;
    return true;
}

// True when the peer has closed the connection (end of file or reset) within the time.
inline bool peer_closed(int fd, int timeout_ms)
{
    const int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        const int64_t left = deadline - now_ms();
        if (left <= 0 || poll(&pfd, 1, (int)left) <= 0) return false;
        uint8_t buf[65536];
        const ssize_t r = read(fd, buf, sizeof buf);
        if (r <= 0) return true;
    }
}

inline reply_t tcp_call(int port, const bytes &msg, int timeout_ms = 120000)
{
    const int fd = tcp_connect(port);
    send_all(fd, record(msg));
    bytes rep;
    const bool ok = read_record(fd, rep, timeout_ms);
    close(fd);
    if (!ok) throw std::runtime_error("no reply");
    return parse_reply(rep);
}

inline int udp_socket()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    return fd;
}

inline void udp_send(int fd, int port, const bytes &b)
{
    const sockaddr_in sin = loopback(port);
    if (sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr *>(&sin), sizeof sin) != (ssize_t)b.size())
        throw std::runtime_error("sendto failed");
}

// Whether some reserved port (600-1023) could be bound now by a socket of
// this type; tests running beside this one may hold them all, and then the
// client's anonymous fallback is right.
inline bool reserved_port_free(int type)
{
    for (int port = 600; port < 1024; port++) {
        const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        const sockaddr_in sin = loopback(port);
        const bool bound = fd >= 0 && bind(fd, reinterpret_cast<const sockaddr *>(&sin), sizeof sin) == 0;
        if (fd >= 0)
            close(fd);
        if (bound)
            return true;
    }
    return false;
}

// Waits until some reserved port could be bound by a socket of this type,
// for code under test that takes a datagram one itself: the tests beside
// this one may hold them all for a while. True when one is free; false after
// `tries` looks 50 ms apart, a generous bound by count.
inline bool wait_reserved_port_free(int type, int tries = 1800)
{
    for (int i = 0; i < tries; i++) {
        if (reserved_port_free(type))
            return true;
        usleep(50000);
    }
    return false;
}

// Binds fd to a free reserved port (600 to 1023) of the loopback address of
// its family, trying ports from a start that differs per process: true when
// bound. Only root can; callers claiming uid 0 need it.
inline bool bind_reserved(int fd, int family = AF_INET)
{
    // A stream socket may take a port whose earlier connections linger in
    // TIME_WAIT (the connect retries the rare same-peer clash); without this
    // a parallel test run uses up the 424 ports within a minute. Datagram
    // sockets must not share a port, so they keep the plain bind.
    int type = 0;
    socklen_t type_len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) == 0 && type == SOCK_STREAM) {
        const int on = 1;
        (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    static unsigned next = (unsigned)getpid() * 7u;
    for (int tries = 0; tries < 424; tries++) {
        const uint16_t port = (uint16_t)(600 + next++ % 424);
        sockaddr_storage ss{};
        socklen_t len;
        if (family == AF_INET6) {
            auto *s6 = reinterpret_cast<sockaddr_in6 *>(&ss);
            s6->sin6_family = AF_INET6;
            s6->sin6_port = htons(port);
            s6->sin6_addr = in6addr_loopback;
            len = sizeof *s6;
        } else {
            auto *s4 = reinterpret_cast<sockaddr_in *>(&ss);
            *s4 = loopback(port);
            len = sizeof *s4;
        }
        if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) == 0) return true;
        if (errno != EADDRINUSE) return false;
    }
    return false;
}

// Closes a connection without leaving it in TIME_WAIT (a reset): a test that
// connects from reserved ports again and again would otherwise hold all 424
// of them for a minute, and every later connection from one would fail.
inline void close_reset(int fd)
{
    const linger l{1, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
}

// A TCP connection to a loopback port from a reserved port (root only).
inline int tcp_connect_reserved(int port)
{
    for (int tries = 0; tries < 50; tries++) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || !bind_reserved(fd)) throw std::runtime_error("no reserved port (needs root)");
        const sockaddr_in sin = loopback(port);
        if (connect(fd, reinterpret_cast<const sockaddr *>(&sin), sizeof sin) == 0) {
            const int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            return fd;
        }
        const int err = errno;
        close(fd);
        if (err != EADDRNOTAVAIL && err != EADDRINUSE) break; // else that port's last connection lingers
    }
    throw std::runtime_error("connect from a reserved port failed");
}

// One datagram within the time; false when none came.
inline bool udp_recv(int fd, bytes &out, int timeout_ms)
{
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, timeout_ms) <= 0) return false;
    out.resize(65536);
    const ssize_t n = recv(fd, out.data(), out.size(), 0);
    if (n < 0) return false;
    out.resize((size_t)n);
    return true;
}

// --- the server process --------------------------------------------------------------

// Runs testbin/rpctestd with the given options; killed when destroyed.
class Server {
public:
    // err_path: where its standard error goes (inherited when empty).
    explicit Server(const std::vector<std::string> &opts = {}, const std::string &err_path = "")
    {
        std::vector<std::string> argv{vlmtest::tool_path("rpctestd")};
        argv.insert(argv.end(), opts.begin(), opts.end());
        int out = -1;
        pid_ = vlmtest::start_program(argv, {}, err_path, &out);
        const std::string text = vlmtest::read_lines(out, 2);
        close(out);
        if (sscanf(text.c_str(), "tcp %d\nudp %d", &tcp_, &udp_) != 2) {
            stop();
            throw std::runtime_error("rpctestd did not start: " + text);
        }
    }
    ~Server() { stop(); }
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    int tcp() const { return tcp_; }
    int udp() const { return udp_; }
    pid_t pid() const { return pid_; }
    // True while the process runs.
    bool alive() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    void stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    pid_t pid_ = -1;
    int tcp_ = 0;
    int udp_ = 0;
};

} // namespace rpcw
