// NULL calls per second over TCP and UDP on loopback, one client and eight
// concurrent clients.
// - BM_NullCalls: servers. This runtime's server (testbin/rpctestd, on the event
//   loop) and, in the same run, a plain libtirpc svc_run server; clients send
//   the same pre-encoded call to both.
// - BM_ClientNullCalls: clients. This runtime's clients and libtirpc's stock
//   clients (clnttcp_create, clntudp_create, clnt_call) against the same
//   rpctestd, taking turns in one run; one handle of each per client thread.
// items_per_second is the call rate. For BM_NullCalls each server runs alone
// on the last CPU, the clients on the others, so the figures of a run are
// comparable; BM_ClientNullCalls needs no pinning, as its two sides take
// turns against one server.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/rpc_load.h"
#include "lib/rpc/ks_clnt.h"
#include "lib/rpc/ks_tirpc.h"

namespace {

constexpr uint32_t PROG = 0x20000101;
constexpr int CALLS_PER_CLIENT = 2000;

rpcload_server_t ours, tirpc, for_clients;

void stop_servers()
{
    rpcload_stop(&ours);
    rpcload_stop(&tirpc);
    rpcload_stop(&for_clients);
}

void tirpc_dispatch(struct svc_req *req, SVCXPRT *xprt)
{
    if (req->rq_proc == 0)
        svc_sendreply(xprt, (xdrproc_t)(void (*)(void))xdr_void, nullptr);
    else
        svcerr_noproc(xprt);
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
    return rpcload_read_ports(p[0], &tirpc);
}

bool ensure_servers()
{
    static const bool ok = [] {
        signal(SIGPIPE, SIG_IGN);
        atexit(stop_servers);
        if (!rpcload_start_rpctestd(&ours) || !start_tirpc()) return false;
        rpcload_pin_server(ours.pid);
        rpcload_pin_server(tirpc.pid);
        return true;
    }();
    return ok;
}

// Runs `body` (CALLS_PER_CLIENT calls, returning how many were answered) on
// `clients` load threads at once; the calls answered.
template <class Body> int load_threads(benchmark::State &state, int clients, Body body)
{
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; c++)
        threads.emplace_back([&] {
            rpcload_pin_client();
            answered += body();
        });
    for (auto &t : threads) t.join();
    if (answered != clients * CALLS_PER_CLIENT) state.SkipWithError("calls went unanswered");
    return answered;
}

// args: server (0 this runtime, 1 libtirpc), transport (0 TCP, 1 UDP), clients.
void BM_NullCalls(benchmark::State &state)
{
    if (!ensure_servers()) {
        state.SkipWithError("servers did not start");
        return;
    }
    const rpcload_server_t &srv = state.range(0) == 0 ? ours : tirpc;
    const bool udp = state.range(1) == 1;
    const int clients = (int)state.range(2);
    const std::vector<uint8_t> body = rpcload_null_call(PROG, 1, 1);
    int64_t total = 0;
    for (auto _ : state)
        total += load_threads(state, clients, [&] {
            return udp ? rpcload_udp_calls(srv.udp, body, CALLS_PER_CLIENT)
                       : rpcload_tcp_calls(srv.tcp, body, CALLS_PER_CLIENT);
        });
    state.SetItemsProcessed(total);
    state.SetLabel(std::string(state.range(0) == 0 ? "ks runtime" : "libtirpc") + (udp ? " udp " : " tcp ") +
                   std::to_string(clients) + (clients == 1 ? " client" : " clients"));
}

xdrproc_t xdr_nothing() { return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void)); }

// One client thread's two handles to rpctestd, this runtime's and libtirpc's.
struct client_pair {
    CLIENT *ours = nullptr;
    __ks_tirpc_CLIENT *theirs = nullptr;

    client_pair(bool udp, int port)
    {
        sockaddr_in sin = rpcload_loopback(port);
        const struct timeval wait = {1, 0};
        int s1 = -1, s2 = -1;
        ours = udp ? ks_clntudp_create_sockaddr(reinterpret_cast<sockaddr *>(&sin), PROG, 1, wait, &s1)
                   : ks_clnttcp_create_sockaddr(reinterpret_cast<sockaddr *>(&sin), PROG, 1, &s1, 0, 0);
        theirs = udp ? clntudp_create(&sin, PROG, 1, wait, &s2) : clnttcp_create(&sin, PROG, 1, &s2, 0, 0);
    }
    ~client_pair()
    {
        if (ours != nullptr) ks_clnt_destroy(ours);
        if (theirs != nullptr) clnt_destroy(theirs);
    }
    // `calls` NULL calls on one side; the count answered.
    int calls(bool on_ours, int n)
    {
        const struct timeval total = {10, 0};
        int ok = 0;
        for (int i = 0; i < n; i++)
            ok += on_ours ? ks_clnt_call(ours, 0, xdr_nothing(), nullptr, xdr_nothing(), nullptr, total) == RPC_SUCCESS
                          : clnt_call(theirs, 0, xdr_nothing(), nullptr, xdr_nothing(), nullptr, total) == RPC_SUCCESS;
        return ok;
    }
};

constexpr int PAIR_ROUNDS = 10;
constexpr int PAIR_BATCH = 200;

// The two sides take turns in short batches (the first side alternating),
// all client threads on one side at a time, so that both see the same
// machine: the load of this shared machine drifts far more than the sides
// differ. args: transport (0 TCP, 1 UDP), client threads. Counters: each
// side's calls per second and their ratio (this runtime / libtirpc).
void BM_ClientNullCalls(benchmark::State &state)
{
    // The server both sides call is not pinned: it serves both alike, and a
    // CPU of its own is no help on a machine whose other users may take it.
    static const bool started = [] {
        signal(SIGPIPE, SIG_IGN);
        atexit(stop_servers);
        return rpcload_start_rpctestd(&for_clients);
    }();
    if (!started) {
        state.SkipWithError("rpctestd did not start");
        return;
    }
    const bool udp = state.range(0) == 1;
    const int clients = (int)state.range(1);
    double secs[2] = {0, 0};
    int64_t answered[2] = {0, 0};
    for (auto _ : state) {
        std::barrier sync(clients + 1);
        std::atomic<int64_t> ok[2] = {0, 0};
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; c++)
            threads.emplace_back([&] {
                client_pair pair(udp, udp ? for_clients.udp : for_clients.tcp);
                const bool made = pair.ours != nullptr && pair.theirs != nullptr;
                for (int r = 0; r < PAIR_ROUNDS; r++)
                    for (int k = 0; k < 2; k++) {
                        const int side = (r + k) % 2;
                        sync.arrive_and_wait();
                        if (made) ok[side] += pair.calls(side == 0, PAIR_BATCH);
                        sync.arrive_and_wait();
                    }
            });
        for (int r = 0; r < PAIR_ROUNDS; r++)
            for (int k = 0; k < 2; k++) {
                sync.arrive_and_wait();
                const auto t0 = std::chrono::steady_clock::now();
                sync.arrive_and_wait();
                secs[(r + k) % 2] += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            }
        for (auto &t : threads) t.join();
        const int64_t want = (int64_t)clients * PAIR_ROUNDS * PAIR_BATCH;
        if (ok[0] != want || ok[1] != want) state.SkipWithError("calls went unanswered");
        answered[0] += ok[0];
        answered[1] += ok[1];
    }
    const double ours_rate = (double)answered[0] / secs[0], theirs_rate = (double)answered[1] / secs[1];
    state.counters["ks_per_s"] = ours_rate;
    state.counters["libtirpc_per_s"] = theirs_rate;
    state.counters["ratio"] = ours_rate / theirs_rate;
    state.SetLabel(std::string(udp ? "udp " : "tcp ") + std::to_string(clients) +
                   (clients == 1 ? " thread" : " threads"));
}

} // namespace

BENCHMARK(BM_ClientNullCalls)
    ->ArgNames({"udp", "threads"})
    ->ArgsProduct({{0, 1}, {1, 8}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

BENCHMARK(BM_NullCalls)
    ->ArgNames({"server", "udp", "clients"})
    ->ArgsProduct({{0, 1}, {0, 1}, {1, 8}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);
