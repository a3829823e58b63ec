// Loopback call load for the RPC benchmarks: server processes started
// through a ports pipe, and TCP and UDP clients that send one pre-encoded
// call in turn and count the replies.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <rpc/types.h>
#include <rpc/xdr.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

// A started server: its process and the ports it listens on.
struct rpcload_server_t {
    pid_t pid = -1;
    int tcp = 0;
    int udp = 0;
};

// The server gets the last CPU to itself and load threads the others, so
// neither server's figure depends on where the scheduler puts it among its
// clients. Does nothing on a one-CPU machine.
inline bool rpcload_cpu_split(cpu_set_t *server, cpu_set_t *clients)
{
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n < 2) return false;
    CPU_ZERO(server);
    CPU_ZERO(clients);
    CPU_SET((int)n - 1, server);
    for (int c = 0; c < (int)n - 1; c++) CPU_SET(c, clients);
    return true;
}

// Pins a started server process to its CPU.
inline void rpcload_pin_server(pid_t pid)
{
    cpu_set_t server, clients;
    if (rpcload_cpu_split(&server, &clients)) (void)sched_setaffinity(pid, sizeof server, &server);
}

// Keeps the calling load thread off the server's CPU.
inline void rpcload_pin_client()
{
    cpu_set_t server, clients;
    if (rpcload_cpu_split(&server, &clients)) (void)pthread_setaffinity_np(pthread_self(), sizeof clients, &clients);
}

// Kills and reaps the server if it was started; safe to call twice.
inline void rpcload_stop(rpcload_server_t *s)
{
    if (s->pid > 0) {
        kill(s->pid, SIGKILL);
        waitpid(s->pid, nullptr, 0);
        s->pid = -1;
    }
}

// The build tree's bin directory, beside this benchmark's; "" if unknown.
inline std::string rpcload_bin_dir()
{
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    self[n] = '\0';
    std::string dir(self);
    return dir.substr(0, dir.rfind('/')) + "/../bin";
}

// The build tree's directory of test servers and tools (not installed).
inline std::string rpcload_testbin_dir()
{
    const std::string bin = rpcload_bin_dir();
    return bin.empty() ? "" : bin.substr(0, bin.size() - 3) + "testbin";
}

// A program of the build tree: bin/<name> when there is one, else testbin/<name>.
inline std::string rpcload_program(const std::string &name)
{
    const std::string prog = rpcload_bin_dir() + "/" + name;
    return access(prog.c_str(), X_OK) == 0 ? prog : rpcload_testbin_dir() + "/" + name;
}

inline sockaddr_in rpcload_loopback(int port)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons((uint16_t)port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sin;
}

// One call over UDP to the loopback port, sent again up to 20 times a
// second apart: its results (after the accepted-reply header), or an empty
// vector when no successful reply came.
inline std::vector<uint8_t> rpcload_udp_call(int port, const std::vector<uint8_t> &msg)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in sin = rpcload_loopback(port);
    std::vector<uint8_t> out;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&sin), sizeof sin) == 0) {
        uint8_t buf[8192];
        for (int tries = 0; tries < 20 && out.empty(); tries++) {
            if (send(fd, msg.data(), msg.size(), 0) != (ssize_t)msg.size()) break;
            pollfd pfd{fd, POLLIN, 0};
            if (poll(&pfd, 1, 1000) != 1) continue;
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            // xid, REPLY, MSG_ACCEPTED, verifier (flavor, length 0), SUCCESS
            if (n >= 24 && buf[11] == 0 && buf[23] == 0) out.assign(buf + 24, buf + n);
        }
    }
    close(fd);
    return out;
}

// The status word of a view reply's results (after its request id); -1
// when there were none.
inline int rpcload_reply_status(const std::vector<uint8_t> &res)
{
    if (res.size() < 8) return -1;
    uint32_t st;
    memcpy(&st, res.data() + 4, 4);
    return (int)ntohl(st);
}

// Reads "tcp N\nudp M\n" from a starting server and closes `fd`; false if
// the server ended before saying both.
inline bool rpcload_read_ports(int fd, rpcload_server_t *s)
{
    std::string text;
    char c;
    while (std::count(text.begin(), text.end(), '\n') < 2 && read(fd, &c, 1) == 1) text += c;
    close(fd);
    return sscanf(text.c_str(), "tcp %d\nudp %d", &s->tcp, &s->udp) == 2;
}

// Starts testbin/rpctestd with no lifetime timer (as the libtirpc server runs
// none), ended with this process at the latest; false if it did not report
// its ports.
inline bool rpcload_start_rpctestd(rpcload_server_t *s)
{
    int p[2];
    if (pipe(p) != 0) return false;
    const std::string prog = rpcload_testbin_dir() + "/rpctestd";
    s->pid = fork();
    if (s->pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(p[1], 1);
        close(p[0]);
        execl(prog.c_str(), "rpctestd", "-t", "0", (char *)nullptr);
        _exit(127);
    }
    close(p[1]);
    return rpcload_read_ports(p[0], s);
}

// Starts testbin/repotestd on the fixture file, its requests logged to log
// unless that is "", ended with this process at the latest: false if it did
// not report its TCP port (s->tcp).
inline bool rpcload_start_repotestd(const std::string &fixture, const std::string &log, rpcload_server_t *s)
{
    int p[2];
    if (pipe(p) != 0) return false;
    const std::string prog = rpcload_testbin_dir() + "/repotestd";
    s->pid = fork();
    if (s->pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(p[1], 1);
        close(p[0]);
        if (log.empty())
            execl(prog.c_str(), "repotestd", "-f", fixture.c_str(), (char *)nullptr);
        else
            execl(prog.c_str(), "repotestd", "-f", fixture.c_str(), "-l", log.c_str(), (char *)nullptr);
        _exit(127);
    }
    close(p[1]);
    char line[64] = "";
    FILE *in = fdopen(p[0], "r");
    if (in == nullptr) {
        close(p[0]);
        return false;
    }
    const bool ok = fgets(line, sizeof line, in) != nullptr && sscanf(line, "tcp %d", &s->tcp) == 1;
    fclose(in);
    return ok;
}

// A call message as one record-marked TCP record (a single last fragment).
inline std::vector<uint8_t> rpcload_record(const std::vector<uint8_t> &call)
{
    // Sized once and copied into: growing a 4-byte vector by insert draws
    // a false array-bounds warning from g++ 12 where this is inlined.
    std::vector<uint8_t> rec(4 + call.size());
    const uint32_t mark = htonl(0x80000000u | (uint32_t)call.size());
    memcpy(rec.data(), &mark, 4);
    std::copy(call.begin(), call.end(), rec.begin() + 4);
    return rec;
}

// The NULL procedure with AUTH_NONE credentials and verifier.
inline std::vector<uint8_t> rpcload_null_call(uint32_t prog, uint32_t vers, uint32_t xid)
{
    const uint32_t words[] = {xid, 0, 2, prog, vers, 0, 0, 0, 0, 0};
    std::vector<uint8_t> b(sizeof words);
    for (size_t i = 0; i < 10; i++) {
        const uint32_t v = htonl(words[i]);
        memcpy(b.data() + 4 * i, &v, 4);
    }
    return b;
}

// A record encoded with its XDR routine (at most 4096 bytes).
template <class T>
std::vector<uint8_t> rpcload_encode(bool_t (*fn)(XDR *, T *), T *rec)
{
    std::vector<uint8_t> out(4096);
    XDR x;
    xdrmem_create(&x, (char *)out.data(), (u_int)out.size(), XDR_ENCODE);
    const bool ok = fn(&x, rec);
    out.resize(ok ? xdr_getpos(&x) : 0);
    xdr_destroy(&x);
    return out;
}

// A call message with AUTH_UNIX credentials of uid (group 0, no other
// groups) from "localhost", an AUTH_NONE verifier, then the arguments.
inline std::vector<uint8_t> rpcload_unix_call(uint32_t xid, uint32_t prog, uint32_t vers, uint32_t proc, uint32_t uid,
                                              const std::vector<uint8_t> &args)
{
    std::vector<uint8_t> b;
    auto put = [&b](uint32_t v) {
        const uint32_t n = htonl(v);
        b.insert(b.end(), reinterpret_cast<const uint8_t *>(&n), reinterpret_cast<const uint8_t *>(&n) + 4);
    };
    for (uint32_t w : {xid, 0u, 2u, prog, vers, proc, 1u, 32u, 1u, 9u}) put(w);
    b.insert(b.end(), {'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 0, 0, 0});
    for (uint32_t w : {uid, 0u, 0u, 0u, 0u}) put(w);
    b.insert(b.end(), args.begin(), args.end());
    return b;
}

// A loopback socket of the type bound to an ephemeral port (listening when
// a stream), to hand over to a server: the descriptor and *port, or -1.
inline int rpcload_bound(int type, int *port)
{
    const int fd = socket(AF_INET, type, 0);
    sockaddr_in sin = rpcload_loopback(0);
    socklen_t len = sizeof sin;
    if (fd < 0 || bind(fd, (sockaddr *)&sin, sizeof sin) != 0 || (type == SOCK_STREAM && listen(fd, 16) != 0) ||
        getsockname(fd, (sockaddr *)&sin, &len) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    *port = ntohs(sin.sin_port);
    return fd;
}

// Starts the program at path prog (named name in its argv[0]) with the
// arguments, its output appended to the file out ("": thrown away), ended
// with this process at the latest; the descriptors in handed (sockets given
// to the server) are closed here afterwards. The process id, or -1.
inline pid_t rpcload_spawn_program(const std::string &prog, const std::string &name,
                                   const std::vector<std::string> &args, std::initializer_list<int> handed,
                                   const std::string &out = "")
{
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int to = out.empty() ? open("/dev/null", O_WRONLY) : open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(to, 1);
        dup2(to, 2);
        std::vector<char *> argv{const_cast<char *>(name.c_str())};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(prog.c_str(), argv.data());
        _exit(127);
    }
    for (int fd : handed) close(fd);
    return pid;
}

// Starts bin/<name> (or testbin/<name>) as rpcload_spawn_program does.
inline pid_t rpcload_spawn(const std::string &name, const std::vector<std::string> &args,
                           std::initializer_list<int> handed)
{
    return rpcload_spawn_program(rpcload_program(name), name, args, handed);
}

// The default per-call hook: every call goes out unchanged.
struct rpcload_no_stamp_t {
    void operator()(uint8_t *) const {}
};

// Gives every call a fresh RPC id and, when `at` is not 0, the same fresh
// id at offset `at` (a request id of the procedure's own header), so that
// no duplicate-request cache answers in the procedure's place.
struct rpcload_stamp_t {
    size_t at;
    uint32_t *seq;
    void operator()(uint8_t *call) const
    {
        const uint32_t v = htonl(++*seq);
        memcpy(call, &v, 4);
        if (at != 0) memcpy(call + at, &v, 4);
    }
};

// One reply record read from a TCP connection, its fragments joined, into
// *reply (without markers): false at end of stream or a read error.
inline bool rpcload_tcp_reply(int fd, std::vector<uint8_t> *reply)
{
    reply->clear();
    const auto read_all = [fd](uint8_t *at, size_t want) {
        for (size_t got = 0; got < want;) {
            const ssize_t n = read(fd, at + got, want - got);
            if (n <= 0) return false;
            got += (size_t)n;
        }
        return true;
    };
    for (bool last = false; !last;) {
        uint32_t m;
        if (!read_all(reinterpret_cast<uint8_t *>(&m), 4)) return false;
        m = ntohl(m);
        last = (m & 0x80000000u) != 0;
        const size_t len = m & 0x7fffffffu, at = reply->size();
        reply->resize(at + len);
        if (!read_all(reply->data() + at, len)) return false;
    }
    return true;
}

// `calls` calls in turn over one TCP connection: next(i) gives the i-th
// call as a record-marked TCP record (rpcload_record), take(i, reply) sees
// its whole reply (the call message's answer, without markers) and says
// whether it is good. Returns the count answered and taken; stops at the
// first failed write, short or empty reply, or reply not taken.
template <class Next, class Take>
int rpcload_tcp_exchange(int port, int calls, Next next, Take take)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in sin = rpcload_loopback(port);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&sin), sizeof sin) != 0) {
        close(fd);
        return 0;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    int ok = 0;
    std::vector<uint8_t> reply;
    reply.reserve(4096);
    for (int i = 0; i < calls; i++) {
        const std::vector<uint8_t> &rec = next(i);
        if (write(fd, rec.data(), rec.size()) != (ssize_t)rec.size()) break;
        if (!rpcload_tcp_reply(fd, &reply) || reply.empty() || !take(i, reply)) break;
        ok++;
    }
    close(fd);
    return ok;
}

// `calls` calls of `body` in turn over one TCP connection; `stamp(call)`
// may rewrite the call's bytes before each send. Returns the count answered;
// stops at the first failed write or short reply.
template <class Stamp = rpcload_no_stamp_t>
int rpcload_tcp_calls(int port, const std::vector<uint8_t> &body, int calls, Stamp stamp = {})
{
    std::vector<uint8_t> rec = rpcload_record(body);
    return rpcload_tcp_exchange(
        port, calls,
        [&](int) -> const std::vector<uint8_t> & {
            stamp(rec.data() + 4);
            return rec;
        },
        [](int, const std::vector<uint8_t> &) { return true; });
}

// As rpcload_tcp_calls over UDP; a lost reply is retried after 200 ms, five
// sends at most, and a call counts as answered on any reply of 24 bytes or more.
template <class Stamp = rpcload_no_stamp_t>
int rpcload_udp_calls(int port, std::vector<uint8_t> body, int calls, Stamp stamp = {})
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in sin = rpcload_loopback(port);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&sin), sizeof sin) != 0) {
        close(fd);
        return 0;
    }
    int ok = 0;
    uint8_t buf[512];
    for (int i = 0; i < calls; i++) {
        stamp(body.data());
        for (int tries = 0; tries < 5; tries++) {
            if (send(fd, body.data(), body.size(), 0) != (ssize_t)body.size()) break;
            pollfd pfd{fd, POLLIN, 0};
            if (poll(&pfd, 1, 200) == 1 && recv(fd, buf, sizeof buf, 0) >= 24) {
                ok++;
                break;
            }
        }
    }
    close(fd);
    return ok;
}
