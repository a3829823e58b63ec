// Calls per second against the view server on loopback, beside the RPC
// runtime's bare test server in the same run: the NULL procedure and
// contact (procedure 1, AUTH_UNIX, decoded, dispatched, cached and
// answered) against bin/lensd on a sample view, and the NULL procedure
// against bin/rpctestd, each over UDP and TCP with one client calling in
// turn. items_per_second is the call rate; the ratio of lensd's contact
// rate to rpctestd's NULL rate is the dispatcher's cost.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/platform/rgy.h"
#include "lib/view/view_xdr.h"

namespace {

constexpr const char *BENCH_UUID = "5e6f7a8b.9cadbecf.d0e1.f2:03:14:25:36:47";
constexpr uint32_t TESTD_PROG = 0x20000101;
constexpr int CALLS = 2000;

struct server_t {
    pid_t pid = -1;
    int tcp = 0;
    int udp = 0;
};

server_t lensd, testd;
std::string workdir;

void stop_servers()
{
    for (server_t *s : {&lensd, &testd})
        if (s->pid > 0) {
            kill(s->pid, SIGKILL);
            waitpid(s->pid, nullptr, 0);
            s->pid = -1;
        }
    if (!workdir.empty()) {
        const std::string cmd = "rm -rf '" + workdir + "'";
        if (system(cmd.c_str()) != 0) {
            // left behind in the temporary directory
        }
    }
}

std::string bin_dir()
{
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    self[n] = '\0';
    std::string dir(self);
    return dir.substr(0, dir.rfind('/')) + "/../bin";
}

sockaddr_in loopback(int port)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons((uint16_t)port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sin;
}

int bound(int type, int *port)
{
    const int fd = socket(AF_INET, type, 0);
    sockaddr_in sin = loopback(0);
    socklen_t len = sizeof sin;
    if (fd < 0 || bind(fd, (sockaddr *)&sin, sizeof sin) != 0 || (type == SOCK_STREAM && listen(fd, 16) != 0) ||
        getsockname(fd, (sockaddr *)&sin, &len) != 0)
        return -1;
    *port = ntohs(sin.sin_port);
    return fd;
}

// A sample view in a temporary directory, its registry record, and lensd on
// it with handed-over sockets.
bool start_lensd()
{
    char tmpl[] = "/tmp/lensd_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    workdir = tmpl;
    const std::string hd = workdir + "/hd", view = workdir + "/v";
    mkdir(hd.c_str(), 0755);
    mkdir((workdir + "/home").c_str(), 0755);
    mkdir(view.c_str(), 0755);
    mkdir((view + "/.s").c_str(), 0755);
    setenv("VLM_HOSTDATA_DIR", hd.c_str(), 1);
    setenv("VELLUMHOME", (workdir + "/home").c_str(), 1);
    char host[256] = "localhost";
    gethostname(host, sizeof host);
    FILE *f = fopen((view + "/.view").c_str(), "w");
    if (f == nullptr) return false;
    fprintf(f, "sample view\n%s\n%s\n", BENCH_UUID, host);
    fclose(f);
    tbs_uuid_t u{};
    if (tbs_str_to_uuid(BENCH_UUID, &u) != 0) return false;
    const char *lines[] = {view.c_str(), host, nullptr};
    if (rgy_put_record(RGY_CLASS_VIEW_OBJECT, &u, lines) != 0) return false;

    const int ufd = bound(SOCK_DGRAM, &lensd.udp), tfd = bound(SOCK_STREAM, &lensd.tcp);
    if (ufd < 0 || tfd < 0) return false;
    const std::string prog = bin_dir() + "/lensd";
    lensd.pid = fork();
    if (lensd.pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        const std::string u_s = std::to_string(ufd), t_s = std::to_string(tfd);
        execl(prog.c_str(), "lensd", "-lb_udp", u_s.c_str(), "-lb_tcp", t_s.c_str(), "-d", view.c_str(),
              (char *)nullptr);
        _exit(127);
    }
    close(ufd);
    close(tfd);
    return lensd.pid > 0;
}

bool start_testd()
{
    int p[2];
    if (pipe(p) != 0) return false;
    const std::string prog = bin_dir() + "/rpctestd";
    testd.pid = fork();
    if (testd.pid == 0) {
        dup2(p[1], 1);
        close(p[0]);
        execl(prog.c_str(), "rpctestd", "-t", "3600", (char *)nullptr);
        _exit(127);
    }
    close(p[1]);
    std::string text;
    char c;
    while (std::count(text.begin(), text.end(), '\n') < 2 && read(p[0], &c, 1) == 1) text += c;
    close(p[0]);
    return sscanf(text.c_str(), "tcp %d\nudp %d", &testd.tcp, &testd.udp) == 2;
}

void put32(std::vector<uint8_t> &b, uint32_t v)
{
    b.push_back((uint8_t)(v >> 24));
    b.push_back((uint8_t)(v >> 16));
    b.push_back((uint8_t)(v >> 8));
    b.push_back((uint8_t)v);
}

// A call message; for contact, the offset of the view header's request id.
std::vector<uint8_t> call_msg(uint32_t prog, uint32_t vers, uint32_t proc, size_t *hdr_xid_at)
{
    std::vector<uint8_t> b;
    for (uint32_t w : {1u, 0u, 2u, prog, vers, proc}) put32(b, w);
    if (proc == 0) {
        for (int i = 0; i < 4; i++) put32(b, 0); // AUTH_NONE credentials and verifier
        return b;
    }
    // AUTH_UNIX as root from "localhost", no groups.
    std::vector<uint8_t> cred;
    put32(cred, 1);
    put32(cred, 9);
    for (char ch : std::string("localhost\0\0\0", 12)) cred.push_back((uint8_t)ch);
    for (uint32_t w : {0u, 0u, 0u}) put32(cred, w);
    put32(b, 1);
    put32(b, (uint32_t)cred.size());
    b.insert(b.end(), cred.begin(), cred.end());
    put32(b, 0);
    put32(b, 0);
    view_contact_req_t req{};
    req.hdr.time = (uint32_t)time(nullptr);
    tbs_str_to_uuid(BENCH_UUID, &req.hdr.view_uuid);
    req.version = 10;
    std::vector<uint8_t> args(256);
    XDR x;
    xdrmem_create(&x, (char *)args.data(), (u_int)args.size(), XDR_ENCODE);
    xdr_view_contact_req_t(&x, &req);
    args.resize(xdr_getpos(&x));
    xdr_destroy(&x);
    *hdr_xid_at = b.size() + 4;
    b.insert(b.end(), args.begin(), args.end());
    return b;
}

// Gives every call a fresh RPC id and, for contact, a fresh view request
// id, so that the duplicate-request cache never answers in the stub's place.
void stamp(std::vector<uint8_t> &b, size_t at, uint32_t n)
{
    const uint32_t v = htonl(n);
    memcpy(b.data(), &v, 4);
    if (at != 0) memcpy(b.data() + at, &v, 4);
}

// `calls` calls in turn over one connection; the count answered.
int tcp_calls(int port, std::vector<uint8_t> body, size_t at, int calls, uint32_t *seq)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in sin = loopback(port);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&sin), sizeof sin) != 0) {
        close(fd);
        return 0;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    int ok = 0;
    uint8_t buf[512];
    std::vector<uint8_t> rec(4 + body.size());
    for (int i = 0; i < calls; i++) {
        stamp(body, at, ++*seq);
        const uint32_t hdr = htonl(0x80000000u | (uint32_t)body.size());
        memcpy(rec.data(), &hdr, 4);
        memcpy(rec.data() + 4, body.data(), body.size());
        if (write(fd, rec.data(), rec.size()) != (ssize_t)rec.size()) break;
        // One record: its marker gives the length.
        size_t got = 0, want = 4;
        while (got < want) {
            const ssize_t n = read(fd, buf + got, sizeof buf - got);
            if (n <= 0) break;
            got += (size_t)n;
            if (want == 4 && got >= 4) {
                uint32_t m;
                memcpy(&m, buf, 4);
                want = 4 + (ntohl(m) & 0x7fffffffu);
            }
        }
        if (got < want || want <= 4) break;
        ok++;
    }
    close(fd);
    return ok;
}

int udp_calls(int port, std::vector<uint8_t> body, size_t at, int calls, uint32_t *seq)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in sin = loopback(port);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&sin), sizeof sin) != 0) {
        close(fd);
        return 0;
    }
    int ok = 0;
    uint8_t buf[512];
    for (int i = 0; i < calls; i++) {
        stamp(body, at, ++*seq);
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

bool ensure_servers()
{
    static const bool ok = [] {
        signal(SIGPIPE, SIG_IGN);
        atexit(stop_servers);
        if (!start_lensd() || !start_testd()) return false;
        // Wait for lensd to answer.
        uint32_t seq = 0;
        for (int i = 0; i < 100; i++) {
            if (udp_calls(lensd.udp, call_msg(VIEW_PROGRAM, VIEW_VERSION, 0, nullptr), 0, 1, &seq) == 1) return true;
            usleep(50000);
        }
        return false;
    }();
    return ok;
}

// args: server (0 lensd, 1 rpctestd), procedure (0 NULL, 1 contact), transport (0 TCP, 1 UDP).
void BM_Calls(benchmark::State &state)
{
    if (!ensure_servers()) {
        state.SkipWithError("servers did not start");
        return;
    }
    const bool is_lensd = state.range(0) == 0;
    const uint32_t proc = (uint32_t)state.range(1);
    const bool udp = state.range(2) == 1;
    if (!is_lensd && proc != 0) {
        state.SkipWithError("rpctestd serves no contact");
        return;
    }
    const server_t &srv = is_lensd ? lensd : testd;
    size_t at = 0;
    const std::vector<uint8_t> body =
        is_lensd ? call_msg(VIEW_PROGRAM, VIEW_VERSION, proc, &at) : call_msg(TESTD_PROG, 1, 0, &at);
    static uint32_t seq = 1;
    int64_t total = 0;
    for (auto _ : state) {
        const int n = udp ? udp_calls(srv.udp, body, at, CALLS, &seq) : tcp_calls(srv.tcp, body, at, CALLS, &seq);
        if (n != CALLS) state.SkipWithError("calls went unanswered");
        total += n;
    }
    state.SetItemsProcessed(total);
    state.SetLabel(std::string(is_lensd ? "lensd " : "rpctestd ") + (proc == 0 ? "NULL" : "contact") +
                   (udp ? " udp" : " tcp"));
}

} // namespace

BENCHMARK(BM_Calls)
    ->ArgNames({"lensd0_testd1", "proc", "udp"})
    ->Args({0, 0, 0})
    ->Args({0, 0, 1})
    ->Args({0, 1, 0})
    ->Args({0, 1, 1})
    ->Args({1, 0, 0})
    ->Args({1, 0, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);
