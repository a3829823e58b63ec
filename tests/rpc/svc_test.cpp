// The RPC runtime's settings and worker pool start. The pool starts once per
// process, so each case runs in a child process of its own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "lib/rpc/ks_svc.h"

namespace {

// Runs body in a child; its exit status (0 when every check held).
int in_child(const std::function<int()> &body)
{
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

int count_bits(const ks_fdset_t *s)
{
    int n = 0;
    for (int i = 0; i < KS_FD_SETSIZE; i++) n += ks_fdset_isset(i, s);
    return n;
}

#define CHECK(c) \
    do {         \
        if (!(c)) return __LINE__; \
    } while (0)

} // namespace

TEST(RpcSvc, ControlBeforeAndAfterPoolStart)
{
    EXPECT_EQ(in_child([] {
        int v = 0;
        // Refused values.
        v = 2;
        CHECK(ks_rpc_control(KS_RPC_SET_MT_MODE, &v) == 0);
        v = 0;
        CHECK(ks_rpc_control(KS_RPC_SET_MAX_THREADS, &v) == 0);
        v = 0;
        CHECK(ks_rpc_control(KS_RPC_SET_MAXREC, &v) == 0);
        v = -5;
        CHECK(ks_rpc_control(KS_RPC_SET_MAXREC, &v) == 0);
        CHECK(ks_rpc_control(6, &v) == 0);
        CHECK(ks_rpc_control(-1, &v) == 0);
        // Defaults.
        CHECK(ks_rpc_control(KS_RPC_GET_MT_MODE, &v) == 1 && v == 0);
        CHECK(ks_rpc_control(KS_RPC_GET_MAX_THREADS, &v) == 1 && v == 16);
        CHECK(ks_rpc_control(KS_RPC_GET_MAXREC, &v) == 1 && v == 0);
        // Accepted values.
        v = 9000;
        CHECK(ks_rpc_control(KS_RPC_SET_MAXREC, &v) == 1);
        v = 3;
        CHECK(ks_rpc_control(KS_RPC_SET_MAX_THREADS, &v) == 1);
        v = 0;
        CHECK(ks_rpc_control(KS_RPC_SET_MT_MODE, &v) == 1);

        // Single-threaded: the start only marks the pool started.
        CHECK(ks_svc_setup_threads() == 1);
        CHECK(count_bits(&ks_svc_fdset) == 0);
        CHECK(ks_svc_setup_threads() == 0);

        // Mode and thread count are fixed now; the other settings still work.
        v = 1;
        CHECK(ks_rpc_control(KS_RPC_SET_MT_MODE, &v) == 0);
        v = 4;
        CHECK(ks_rpc_control(KS_RPC_SET_MAX_THREADS, &v) == 0);
        v = 100;
        CHECK(ks_rpc_control(KS_RPC_SET_MAXREC, &v) == 1);
        CHECK(ks_rpc_control(KS_RPC_GET_MAXREC, &v) == 1 && v == 100);
        CHECK(ks_rpc_control(KS_RPC_GET_MT_MODE, &v) == 1 && v == 0);
        CHECK(ks_rpc_control(KS_RPC_GET_MAX_THREADS, &v) == 1 && v == 3);
        return 0;
    }),
              0);
}

TEST(RpcSvc, MultithreadedPoolStart)
{
    EXPECT_EQ(in_child([] {
        int v = 1;
        CHECK(ks_rpc_control(KS_RPC_SET_MT_MODE, &v) == 1);
        v = 4;
        CHECK(ks_rpc_control(KS_RPC_SET_MAX_THREADS, &v) == 1);
        CHECK(count_bits(&ks_svc_fdset) == 0);
        CHECK(ks_svc_setup_threads() == 1);
        // The wake-up pipe's read end joins the read set.
        CHECK(count_bits(&ks_svc_fdset) == 1);
        CHECK(ks_svc_setup_threads() == 0);
        CHECK(count_bits(&ks_svc_fdset) == 1);
        return 0;
    }),
              0);
}

#undef CHECK
