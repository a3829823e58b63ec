// NULL calls per second over TCP and UDP on loopback, one client and eight
// concurrent clients.
// - BM_NullCalls: servers. This runtime's server (bin/rpctestd, on the event
//   loop) and, in the same run, a plain libtirpc svc_run server; clients send
//   the same pre-encoded call to both.
// - BM_ClientNullCalls: clients. This runtime's clients and libtirpc's stock
//   clients (clnttcp_create, clntudp_create, clnt_call) against the same
//   rpctestd in the same run; one handle per client thread.
// items_per_second is the call rate. Each server runs alone on the last CPU,
// the clients on the others, so the figures of a run are comparable.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bench/rpc_load.h"
#include "lib/rpc/ks_clnt.h"
#include "lib/rpc/ks_tirpc.h"

namespace {

constexpr uint32_t PROG = 0x20000101;
constexpr int CALLS_PER_CLIENT = 2000;

rpcload_server_t ours, tirpc;

void stop_servers()
{
    rpcload_stop(&ours);
    rpcload_stop(&tirpc);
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
    for (auto _ : state) {
        std::atomic<int> answered{0};
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; c++)
            threads.emplace_back([&] {
                rpcload_pin_client();
                answered += udp ? rpcload_udp_calls(srv.udp, body, CALLS_PER_CLIENT)
                                : rpcload_tcp_calls(srv.tcp, body, CALLS_PER_CLIENT);
            });
        for (auto &t : threads) t.join();
        if (answered != clients * CALLS_PER_CLIENT) state.SkipWithError("calls went unanswered");
        total += answered;
    }
    state.SetItemsProcessed(total);
    state.SetLabel(std::string(state.range(0) == 0 ? "ks runtime" : "libtirpc") + (udp ? " udp " : " tcp ") +
                   std::to_string(clients) + (clients == 1 ? " client" : " clients"));
}

xdrproc_t xdr_nothing() { return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void)); }

// `calls` NULL calls through one new client handle; the count answered.
int client_calls(bool ours_side, bool udp, int port, int calls)
{
    sockaddr_in sin = rpcload_loopback(port);
    int sock = -1;
    const struct timeval wait = {1, 0}, total = {10, 0};
    int ok = 0;
    if (ours_side) {
        CLIENT *cl = udp ? ks_clntudp_create_sockaddr(reinterpret_cast<sockaddr *>(&sin), PROG, 1, wait, &sock)
                         : ks_clnttcp_create_sockaddr(reinterpret_cast<sockaddr *>(&sin), PROG, 1, &sock, 0, 0);
        if (cl == nullptr) return 0;
        for (int i = 0; i < calls; i++)
            ok += ks_clnt_call(cl, 0, xdr_nothing(), nullptr, xdr_nothing(), nullptr, total) == RPC_SUCCESS;
        ks_clnt_destroy(cl);
    } else {
        __ks_tirpc_CLIENT *cl = udp ? clntudp_create(&sin, PROG, 1, wait, &sock)
                                    : clnttcp_create(&sin, PROG, 1, &sock, 0, 0);
        if (cl == nullptr) return 0;
        for (int i = 0; i < calls; i++)
            ok += clnt_call(cl, 0, xdr_nothing(), nullptr, xdr_nothing(), nullptr, total) == RPC_SUCCESS;
        clnt_destroy(cl);
    }
    return ok;
}

// args: client (0 this runtime, 1 libtirpc), transport (0 TCP, 1 UDP), client threads.
void BM_ClientNullCalls(benchmark::State &state)
{
    if (!ensure_servers()) {
        state.SkipWithError("servers did not start");
        return;
    }
    const bool ours_side = state.range(0) == 0;
    const bool udp = state.range(1) == 1;
    const int clients = (int)state.range(2);
    int64_t total = 0;
    for (auto _ : state) {
        std::atomic<int> answered{0};
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; c++)
            threads.emplace_back([&] {
                rpcload_pin_client();
                answered += client_calls(ours_side, udp, udp ? ours.udp : ours.tcp, CALLS_PER_CLIENT);
            });
        for (auto &t : threads) t.join();
        if (answered != clients * CALLS_PER_CLIENT) state.SkipWithError("calls went unanswered");
        total += answered;
    }
    state.SetItemsProcessed(total);
    state.SetLabel(std::string(ours_side ? "ks clients" : "libtirpc clients") + (udp ? " udp " : " tcp ") +
                   std::to_string(clients) + (clients == 1 ? " thread" : " threads"));
}

} // namespace

BENCHMARK(BM_ClientNullCalls)
    ->ArgNames({"client", "udp", "threads"})
    ->ArgsProduct({{0, 1}, {0, 1}, {1, 8}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

BENCHMARK(BM_NullCalls)
    ->ArgNames({"server", "udp", "clients"})
    ->ArgsProduct({{0, 1}, {0, 1}, {1, 8}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);
