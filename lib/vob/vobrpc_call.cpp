// The repository call layer.
#include "lib/vob/vobrpc_call.h"

#include <stdio.h>

#include <string>

#include "lib/vob/vobrpc_clntxdr.h"

// Sends typed repository requests over an RPC client handle and reports failures as text. The
// functions generated at the end pass through a typed template into one untyped call routine,
// which returns the RPC status to the caller. Failures are printed by the function below, which
// falls back to perror without a client and stays silent for RPC_PROCUNAVAIL, so a caller learns
// of a missing procedure only from the status.
int vobrpc_clnt_perror(CLIENT *client, const char *text)
{
    if (client == nullptr) {
        perror(text);
        return 0;
    }
    ks_rpc_err_t err{};
    ks_clnt_geterr(client, &err);
    if (err.re_status != RPC_PROCUNAVAIL)
        ks_clnt_perror(client, text);
    return 0;
}

enum clnt_stat vobrpc_call_proc(uint32_t proc, const char *call, const char *name, xdrproc_t xdr_over, void *request,
                                CLIENT *client, xdrproc_t xdr_back, void *reply, const struct timeval *timeout)
{
    if (client == nullptr) {
        // The joined string is a temporary that lives until this statement ends, long enough for
        // the print.
        vobrpc_clnt_perror(nullptr, (std::string(call) + ":Client Handle=(nil)!").c_str());
        return RPC_FAILED;
    }
    const enum clnt_stat st = ks_clnt_call(client, proc, xdr_over, request, xdr_back, reply, *timeout);
    if (st != RPC_SUCCESS) {
        // The reply's cursor was never decoded: the cell the request sent must not be written later.
        vobrpc_clntxdr_clear_slot();
        vobrpc_clnt_perror(client, (std::string(name) + "_V2").c_str());
    }
    return st;
}

namespace {

template <class Over, class Back>
enum clnt_stat vobrpc_call(uint32_t proc, const char *call, const char *name, bool_t (*xdr_over)(XDR *, Over *),
                           bool_t (*xdr_back)(XDR *, Back *), Over *request, CLIENT *client, Back *reply,
                           const struct timeval *timeout)
{
    // Runs while both types are still known, since the next call takes them as void pointers.
    // Request and reply must be non-null even when client is null.
    vob_limit(*request, *reply);
    return vobrpc_call_proc(proc, call, name, reinterpret_cast<xdrproc_t>(xdr_over), request, client,
                            reinterpret_cast<xdrproc_t>(xdr_back), reply, timeout);
}

} // namespace

// Stringizing keeps the two names apart: call labels the null-client message, proc plus "_V2" the
// failed-call one.
#define VOB_DEFINE_CALL(n, proc, call, over, back)                                                                \
    enum clnt_stat call##_V2(proc##_V2_over_t *request, CLIENT *client, proc##_V2_back_t *reply,                  \
                             const struct timeval *timeout)                                                       \
    {                                                                                                             \
        return vobrpc_call(n, #call, #proc, xdr_##proc##_V2_over, xdr_##proc##_V2_back, request, client, reply,   \
                           timeout);                                                                              \
    }
VOB_PROC_LIST(VOB_DEFINE_CALL)
#undef VOB_DEFINE_CALL
