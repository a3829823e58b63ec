// The RPC runtime's worker threads: the mode and pool size, with the event
// loop's messages (its catalogue's texts 9 to 12).
#include "lib/rpc/rt_workers.h"

#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/pfm.h"
#include "lib/ks/proc/rt.h"
#include "lib/rpc/ks_svc.h"

namespace {

// Switches the RPC runtime between single-threaded and pooled operation and reads that setting
// back, printing one of these messages when the runtime refuses.
constexpr int RT_MSG_SET_MT_MODE = 9;
constexpr int RT_MSG_SET_THREADS = 10;
constexpr int RT_MSG_GET_MT_MODE = 11;
constexpr int RT_MSG_GET_THREADS = 12;

} // namespace

int rt_set_worker_threads(int n)
{
    if (n < 0) return 1;
    // For n = 4 the mode becomes 1 and the limit 4; for n = 0 the mode becomes 0 and no limit is
    // sent.
    int mode = n > 0 ? 1 : 0;
    if (!ks_rpc_control(KS_RPC_SET_MT_MODE, &mode)) {
        imsg_print(IMSG_ERROR, &_rt_ks_msg_table, RT_MSG_SET_MT_MODE);
        return 1;
    }
    if (mode == 1) {
        int threads = n;
        // The mode is already switched when this fails, so a return of 1 can leave it on.
        if (!ks_rpc_control(KS_RPC_SET_MAX_THREADS, &threads)) {
            imsg_print(IMSG_ERROR, &_rt_ks_msg_table, RT_MSG_SET_THREADS);
            return 1;
        }
    }
    PFM_ASSERT(ks_svc_setup_threads());
    return 0;
}

int rt_get_worker_threads(int *out)
{
    int mode = 0;
    if (!ks_rpc_control(KS_RPC_GET_MT_MODE, &mode)) {
        imsg_print(IMSG_ERROR, &_rt_ks_msg_table, RT_MSG_GET_MT_MODE);
        return 1;
    }
    // Single-threaded mode counts as 0 workers, whatever limit is stored.
    if (mode == 0) {
        *out = 0;
        return 0;
    }
    if (!ks_rpc_control(KS_RPC_GET_MAX_THREADS, out)) {
        imsg_print(IMSG_ERROR, &_rt_ks_msg_table, RT_MSG_GET_THREADS);
        return 1;
    }
    return 0;
}
