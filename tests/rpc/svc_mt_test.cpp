// The worker pool: requests served on worker threads while the main thread
// keeps selecting. Built into the normal suite and, as its own target, under
// ThreadSanitizer.
#include <gtest/gtest.h>
#include <sys/select.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "lib/rpc/ks_rpc_int.h"
#include "tests/rpc/rpcwire.h"
#include "tests/support/testutil.h"

using namespace rpcw;

// The base library's recursive mutexes and read-write locks read their
// owner fields outside the lock (races ThreadSanitizer reports in every
// multithreaded program that uses them); they belong to the thread library,
// not to the runtime under test.
extern "C" const char *__tsan_default_suppressions()
{
    return "race:vlthread_mutex_lock_common\nrace:vlthread_mutex_unlock\nrace:vlthread_owner_repair\nrace:vlthread_rwlock_take\nrace:vlthread_rwlock_unlock\n";
}

namespace {

// Procedure 3 holds its worker until the test opens the gate; concurrent
// counts the calls inside it, peak the most at once.
std::mutex gate_mutex;
std::condition_variable gate_changed;
bool gate_open = false;
int concurrent = 0, peak = 0;

void dispatch(ks_svc_req_t *req, ks_svcxprt_t *xprt)
{
    if (req->rq_proc == 3) {
        std::unique_lock<std::mutex> lock(gate_mutex);
        if (++concurrent > peak) peak = concurrent;
        gate_changed.notify_all();
        gate_changed.wait(lock, [] { return gate_open; });
        --concurrent;
    }
    (void)ks_svc_sendreply(xprt, (xdrproc_t)(void (*)(void))xdr_void, nullptr);
}

// The main thread's loop: select on a copy of ks_svc_fdset taken under its
// lock, then serve the ready part, until stop is set.
void serve_until(const std::atomic<bool> &stop)
{
    while (!stop) {
        ks_fdset_t set;
        vlthread_rwlock_rdlock(&ks_svc_fd_lock);
        set = ks_svc_fdset;
        const int maxfd = ks_svc_maxfd;
        vlthread_rwlock_unlock(&ks_svc_fd_lock);
        struct timeval tv = {0, 50000};
        const int n = select(maxfd + 1, ks_fdset_sel(&set), nullptr, nullptr, &tv);
        if (n > 0) ks_svc_getreqset(&set);
    }
}

// Runs `clients` concurrent calls of the holding procedure: once `width`
// calls are inside it at once (or after a generous cap), the gate opens
// and every call is to be answered. The most calls inside at once.
int concurrent_calls(int clients, int width, bool udp, int tcp_port, int udp_port)
{
    {
        std::lock_guard<std::mutex> lock(gate_mutex);
        gate_open = false;
        peak = 0;
    }
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; i++) {
        threads.emplace_back([&, i] {
            const bytes msg = call_msg(100 + (uint32_t)i, PROG, 1, 3);
            if (udp) {
                const int fd = udp_socket();
                udp_send(fd, udp_port, msg);
                bytes rep;
                if (udp_recv(fd, rep, 30000) && parse_reply(rep).xid == 100u + (uint32_t)i) ++answered;
                close(fd);
            } else if (tcp_call(tcp_port, msg).xid == 100u + (uint32_t)i) {
                ++answered;
            }
        });
    }
    {
        std::unique_lock<std::mutex> lock(gate_mutex);
        EXPECT_TRUE(gate_changed.wait_for(lock, std::chrono::seconds(30), [&] { return concurrent >= width; }))
            << concurrent << " calls inside at once, not " << width;
        gate_open = true;
        gate_changed.notify_all();
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(answered.load(), clients);
    std::lock_guard<std::mutex> lock(gate_mutex);
    return peak;
}

} // namespace

// The pool starts once a process: this runs in a process of its own.
void four_workers_serve_four_clients()
{
    int on = 1, four = 4;
    ASSERT_TRUE(ks_rpc_control(KS_RPC_SET_MT_MODE, &on));
    ASSERT_TRUE(ks_rpc_control(KS_RPC_SET_MAX_THREADS, &four));
    ASSERT_EQ(ks_svc_setup_threads(), 1);
    EXPECT_EQ(ks_svc_setup_threads(), 0);
    int zero = 0;
    EXPECT_FALSE(ks_rpc_control(KS_RPC_SET_MT_MODE, &zero)); // fixed once the pool runs
    EXPECT_FALSE(ks_rpc_control(KS_RPC_SET_MAX_THREADS, &four));
    int v = 0;
    EXPECT_TRUE(ks_rpc_control(KS_RPC_GET_MAX_THREADS, &v));
    EXPECT_EQ(v, 4);

    ks_svcxprt_t *tcp = ks_svctcp_create(-1, 0, 0);
    ks_svcxprt_t *udp = ks_svcudp_create(-1);
    ASSERT_NE(tcp, nullptr);
    ASSERT_NE(udp, nullptr);
    ASSERT_TRUE(ks_svc_register(tcp, PROG, 1, dispatch, 0));
    const int tcp_port = tcp->xp_port, udp_port = udp->xp_port;

    std::atomic<bool> stop{false};
    std::thread client([&] {
        // TCP: each connection is handed to a worker, all four at once.
        EXPECT_EQ(concurrent_calls(4, 4, false, tcp_port, udp_port), 4);
        // UDP: each datagram is read into a clone and served by its own worker.
        EXPECT_EQ(concurrent_calls(4, 4, true, tcp_port, udp_port), 4);
        // Eight clients on four workers: the main thread waits for idle
        // workers, and never more than four calls run at once.
        EXPECT_EQ(concurrent_calls(8, 4, false, tcp_port, udp_port), 4);
        stop = true;
    });
    serve_until(stop);
    client.join();
    ks_svc_unregister(PROG, 1);
}

TEST(SvcWorkers, FourWorkersServeFourClientsAtOnce)
{
    if (!vlmtest::ran_in_own_process())
        four_workers_serve_four_clients();
}
