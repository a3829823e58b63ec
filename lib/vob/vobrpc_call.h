// The repository call layer: one function per procedure that hands the
// request and reply records to the RPC client with the procedure's number
// and routines, and prints what went wrong when the exchange fails. It never
// retries and never maps statuses (the wrappers' error hook does).
#pragma once

#include "lib/rpc/ks_clnt.h"
#include "lib/vob/vob_proto.h"

// <call-layer base name>_V2(request, client, reply, time-out), for example
// vob_branch_get_ver_V2: the RPC status of the exchange (RPC_SUCCESS, or
// RPC_FAILED after "<base name>:Client Handle=(nil)!" when there is no
// client; another failure is printed with "<procedure name>_V2" unless the
// server lacks the procedure). The reply's bounds are set from the request
// before it is decoded; after a failed exchange this thread's cursor slot is
// empty.
#define VOB_DECLARE_CALL(n, proc, call, over, back)                                                               \
    enum clnt_stat call##_V2(proc##_V2_over_t *request, CLIENT *client, proc##_V2_back_t *reply,                  \
                             const struct timeval *timeout);
VOB_PROC_LIST(VOB_DECLARE_CALL)
#undef VOB_DECLARE_CALL

// The exchange behind every call-layer function, for a request whose
// reply's bounds are already set (the directory entry readers call it
// directly): call names the call-layer function in the nil-client text,
// name the procedure in the failure text.
enum clnt_stat vobrpc_call_proc(uint32_t proc, const char *call, const char *name, xdrproc_t xdr_over, void *request,
                                CLIENT *client, xdrproc_t xdr_back, void *reply, const struct timeval *timeout);

// Prints a failed exchange: with a client its last error through
// ks_clnt_perror, unless the status is RPC_PROCUNAVAIL (the normal answer of
// an older server to a newer procedure); without one through perror. 0.
int vobrpc_clnt_perror(CLIENT *client, const char *text);
