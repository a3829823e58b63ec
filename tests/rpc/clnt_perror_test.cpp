// The error texts against libtirpc's own printers, byte for byte, for every
// status and detail: callers print them where they printed libtirpc's.
#include <errno.h>
#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "lib/rpc/ks_clnt_int.h"

namespace {

// Checks that the runtime's RPC error printers give the same text as libtirpc's when both are fed
// the same error. For call errors, two stub clients whose only operation is a geterr hook copy out
// this shared record, so a test must fill it before calling either printer. Creation errors bypass
// it: they are set in the runtime's own record and copied from there into libtirpc's
// rpc_createerr.
ks_rpc_err_t the_error;

void our_geterr(CLIENT *, ks_rpc_err_t *e) { *e = the_error; }
// Copies raw bytes, so ks_rpc_err_t must keep the layout of libtirpc's rpc_err and be no smaller.
void their_geterr(__ks_tirpc_CLIENT *, struct rpc_err *e) { memcpy(e, &the_error, sizeof *e); }

// Statuses whose texts libtirpc has; the others get the runtime's own.
constexpr int LAST_SHARED = RPC_UNKNOWNPROTO;

} // namespace

TEST(RpcClntPerror, StatusTextsAsLibtirpc)
{
    for (int s = 0; s <= LAST_SHARED; s++)
        EXPECT_STREQ(ks_clnt_sperrno((enum clnt_stat)s), clnt_sperrno((enum clnt_stat)s)) << s;
    EXPECT_STREQ(ks_clnt_sperrno(RPC_UNKNOWNADDR), "RPC: Remote address unknown");
    EXPECT_STREQ(ks_clnt_sperrno(RPC_N2AXLATEFAILURE), "RPC: Name to address translation failed");
    // 18 is one past RPC_UNKNOWNPROTO (17), where the loop above stops.
    EXPECT_STREQ(ks_clnt_sperrno((enum clnt_stat)18), "RPC: (unknown error code)");
}

TEST(RpcClntPerror, ClientErrorsAsLibtirpc)
{
    ks_clnt_ops_t ops{};
    ops.cl_geterr = our_geterr;
    CLIENT ours{};
    ours.cl_ops = &ops;
    __ks_tirpc_CLIENT theirs{};
    // cl_ops points to a const table, so const is stripped to get one whose hook can be assigned.
    std::remove_const_t<std::remove_pointer_t<decltype(theirs.cl_ops)>> their_ops{};
    their_ops.cl_geterr = their_geterr;
    theirs.cl_ops = &their_ops;

    struct Case {
        int stat;
        int detail; // errno, authentication reason or low version
    };
    std::vector<Case> cases;
    // RPC_AUTHERROR gets ECONNRESET here as its reason, which also tests a reason outside the 0 to
    // 9 below.
    for (int s = 0; s <= LAST_SHARED; s++) cases.push_back({s, ECONNRESET});
    for (int why = 0; why <= 9; why++) cases.push_back({RPC_AUTHERROR, why});
    cases.push_back({RPC_CANTSEND, EPIPE});
    for (const Case &c : cases) {
        // The details share a union, so clearing it keeps the previous case's bytes out of this
        // one.
        memset(&the_error, 0, sizeof the_error);
        the_error.re_status = (enum clnt_stat)c.stat;
        if (c.stat == RPC_AUTHERROR) {
            the_error.re_why = c.detail;
        } else if (c.stat == RPC_VERSMISMATCH || c.stat == RPC_PROGVERSMISMATCH) {
            the_error.re_vers.low = 2;
            the_error.re_vers.high = 4;
        } else {
            the_error.re_errno = c.detail;
        }
        EXPECT_STREQ(ks_clnt_sperror(&ours, "text"), clnt_sperror(&theirs, "text")) << c.stat << "/" << c.detail;
    }
}

TEST(RpcClntPerror, CreationErrorsAsLibtirpc)
{
    for (int s = 0; s <= LAST_SHARED; s++) {
        for (int detail : {RPC_TIMEDOUT, RPC_CANTRECV}) {
            ks_rpc_err_t call{};
            call.re_status = (enum clnt_stat)detail;
            call.re_errno = ECONNREFUSED;
            __ks_createerr_set_call(s, &call);
            if (s == RPC_SYSTEMERROR) __ks_createerr_set(s, EINVAL);
            memset(&rpc_createerr, 0, sizeof rpc_createerr);
            rpc_createerr.cf_stat = (enum clnt_stat)s;
            // Must follow the setters above: both printers then start from identical details, and
            // only their wording can differ.
            memcpy(&rpc_createerr.cf_error, &ks_rpc_get_createerr()->cf_error, sizeof rpc_createerr.cf_error);
            EXPECT_STREQ(ks_clnt_spcreateerror("create"), clnt_spcreateerror("create")) << s << "/" << detail;
        }
    }
    EXPECT_EQ(ks_clnt_spcreateerror(nullptr), nullptr);

    // The printers write the same line to standard error.
    __ks_createerr_set(RPC_PROGNOTREGISTERED, 0);
    testing::internal::CaptureStderr();
    ks_clnt_pcreateerror("cellard");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "cellard: RPC: Program not registered\n");
}
