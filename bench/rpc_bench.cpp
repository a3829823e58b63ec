// NULL calls per second over TCP and UDP on loopback, one client and eight
// concurrent clients, against this runtime's server (bin/rpctestd, on the
// event loop) and, in the same run, a plain libtirpc svc_run server.
// Clients send the same pre-encoded call to both; items_per_second is the
// call rate.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <rpc/rpc.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t PROG = 0x20000101;
constexpr int CALLS_PER_CLIENT = 2000;

struct server_t {
    pid_t pid = -1;
    int tcp = 0;
    int udp = 0;
};

server_t ours, tirpc;

void stop_servers()
{
    for (server_t *s : {&ours, &tirpc})
        if (s->pid > 0) {
            kill(s->pid, SIGKILL);
            waitpid(s->pid, nullptr, 0);
            s->pid = -1;
        }
}

void tirpc_dispatch(struct svc_req *req, SVCXPRT *xprt)
{
    if (req->rq_proc == 0)
        svc_sendreply(xprt, (xdrproc_t)(void (*)(void))xdr_void, nullptr);
    else
        svcerr_noproc(xprt);
}

// Reads "tcp N\nudp M\n" from a starting server.
bool read_ports(int fd, server_t *s)
{
    std::string text;
    char c;
    while (std::count(text.begin(), text.end(), '\n') < 2 && read(fd, &c, 1) == 1) text += c;
    close(fd);
    return sscanf(text.c_str(), "tcp %d\nudp %d", &s->tcp, &s->udp) == 2;
}

bool start_ours()
{
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return false;
    self[n] = '\0';
    std::string dir(self);
    dir = dir.substr(0, dir.rfind('/'));
    const std::string prog = dir + "/../bin/rpctestd";
    int p[2];
    if (pipe(p) != 0) return false;
    ours.pid = fork();
    if (ours.pid == 0) {
        dup2(p[1], 1);
        close(p[0]);
        execl(prog.c_str(), "rpctestd", "-t", "3600", (char *)nullptr);
        _exit(127);
    }
    close(p[1]);
    return read_ports(p[0], &ours);
}

bool start_tirpc()
{
    int p[2];
    if (pipe(p) != 0) return false;
    tirpc.pid = fork();
    if (tirpc.pid == 0) {
        close(p[0]);
        SVCXPRT *t = svctcp_create(RPC_ANYSOCK, 0, 0);
        SVCXPRT *u = svcudp_create(RPC_ANYSOCK);
        if (t == nullptr || u == nullptr || !svc_register(t, PROG, 1, tirpc_dispatch, 0) ||
            !svc_register(u, PROG, 1, tirpc_dispatch, 0))
            _exit(1);
        dprintf(p[1], "tcp %d\nudp %d\n", t->xp_port, u->xp_port);
        close(p[1]);
        svc_run();
        _exit(0);
    }
    close(p[1]);
    return read_ports(p[0], &tirpc);
}

bool ensure_servers()
{
    static const bool ok = [] {
        signal(SIGPIPE, SIG_IGN);
        atexit(stop_servers);
        return start_ours() && start_tirpc();
    }();
    return ok;
}

std::vector<uint8_t> null_call(uint32_t xid)
{
    const uint32_t words[] = {xid, 0, 2, PROG, 1, 0, 0, 0, 0, 0};
    std::vector<uint8_t> b(sizeof words);
    for (size_t i = 0; i < 10; i++) {
        const uint32_t v = htonl(words[i]);
        memcpy(b.data() + 4 * i, &v, 4);
    }
    return b;
}

sockaddr_in loopback(int port)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons((uint16_t)port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sin;
}

// One TCP client: `calls` NULL calls in turn; the count answered.
int tcp_client(int port, int calls)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in sin = loopback(port);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&sin), sizeof sin) != 0) {
        close(fd);
        return 0;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::vector<uint8_t> rec(4);
    const std::vector<uint8_t> body = null_call(1);
    const uint32_t hdr = htonl(0x80000000u | (uint32_t)body.size());
    memcpy(rec.data(), &hdr, 4);
    rec.insert(rec.end(), body.begin(), body.end());
    int ok = 0;
    uint8_t buf[256];
    for (int i = 0; i < calls; i++) {
        if (write(fd, rec.data(), rec.size()) != (ssize_t)rec.size()) break;
        size_t got = 0; // the reply record is 28 bytes
        while (got < 28) {
            const ssize_t n = read(fd, buf + got, sizeof buf - got);
            if (n <= 0) break;
            got += (size_t)n;
        }
        if (got < 28) break;
        ok++;
    }
    close(fd);
    return ok;
}

// One UDP client; a lost reply is retried after 200 ms.
int udp_client(int port, int calls)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in sin = loopback(port);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&sin), sizeof sin) != 0) {
        close(fd);
        return 0;
    }
    const std::vector<uint8_t> body = null_call(1);
    int ok = 0;
    uint8_t buf[256];
    for (int i = 0; i < calls; i++) {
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

// args: server (0 this runtime, 1 libtirpc), transport (0 TCP, 1 UDP), clients.
void BM_NullCalls(benchmark::State &state)
{
    if (!ensure_servers()) {
        state.SkipWithError("servers did not start");
        return;
    }
    const server_t &srv = state.range(0) == 0 ? ours : tirpc;
    const bool udp = state.range(1) == 1;
    const int clients = (int)state.range(2);
    int64_t total = 0;
    for (auto _ : state) {
        std::atomic<int> answered{0};
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; c++)
            threads.emplace_back([&] {
                answered += udp ? udp_client(srv.udp, CALLS_PER_CLIENT) : tcp_client(srv.tcp, CALLS_PER_CLIENT);
            });
        for (auto &t : threads) t.join();
        if (answered != clients * CALLS_PER_CLIENT) state.SkipWithError("calls went unanswered");
        total += answered;
    }
    state.SetItemsProcessed(total);
    state.SetLabel(std::string(state.range(0) == 0 ? "ks runtime" : "libtirpc") + (udp ? " udp " : " tcp ") +
                   std::to_string(clients) + (clients == 1 ? " client" : " clients"));
}

} // namespace

BENCHMARK(BM_NullCalls)
    ->ArgNames({"server", "udp", "clients"})
    ->ArgsProduct({{0, 1}, {0, 1}, {1, 8}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);
