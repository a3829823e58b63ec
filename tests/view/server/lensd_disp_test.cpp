// The dispatcher's helpers: reply buffers sized from requests, statistics
// vectors and the protocol totals, the request time stamp, and the
// dispatcher's answers when a reply cannot be sent.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include "lib/rpc/ks_tirpc.h"
#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include <vector>

#include "lib/ks/mem/stg.h"
#include "lib/rpc/ks_rpc_svc.h"
#include "lib/view/server/stubs/view_stubs.h"
#include "lib/view/server/view_server.h"

TEST(LensdReplyBuf, SizesFromRequestsAreCappedAndChecked)
{
    const struct {
        uint64_t count;
        size_t size, extra, cap;
        tbs_status_t status;
    } cases[] = {
        {0xFFFFFFFFull, 1, 1, VIEW_REPLY_BUF_MAX, TBS_ST_EINVAL},    // 4 GiB of bytes asked for
        {0xFFFFFFFFull, 268, 0, VIEW_REPLY_BUF_MAX, TBS_ST_EINVAL},  // per-entry product past the cap
        {1ull << 62, 16, 0, SIZE_MAX, TBS_ST_EINVAL},                // product that would wrap
        {0, 16, SIZE_MAX, VIEW_REPLY_BUF_MAX, TBS_ST_EINVAL},        // extra alone past the cap
        {10, 16, 0, VIEW_REPLY_BUF_MAX, 0},
        {0, 16, 0, VIEW_REPLY_BUF_MAX, 0},                  // no entries: a 1-byte block
        {1024, 1, 1, 1025, 0},                              // exactly the cap
        {1025, 1, 1, 1025, TBS_ST_EINVAL},
    };
    for (const auto &c : cases) {
        void *p = reinterpret_cast<void *>(1);
        EXPECT_EQ(c.status, view_reply_buf_alloc(c.count, c.size, c.extra, c.cap, &p)) << c.count << "x" << c.size;
        if (c.status == 0) {
            ASSERT_NE(nullptr, p);
            stg_free(p);
        } else {
            EXPECT_EQ(nullptr, p);
        }
    }
}

TEST(LensdStats, VectorGrowsAndProtocolTotalsAppendTenPairs)
{
    uint32_t *v = svrstats_vector_alloc(2);
    ASSERT_NE(nullptr, v);
    int index = 0;
    for (uint32_t k = 0; k < 5; k++) ASSERT_EQ(0, view_stats_vector_append(&v, &index, k, k * 10));
    EXPECT_EQ(10, index);
    EXPECT_GE(v[-3], 10u);
    for (uint32_t k = 0; k < 5; k++) {
        EXPECT_EQ(k, v[2 * k]);
        EXPECT_EQ(k * 10, v[2 * k + 1]);
    }

    lensd_init_disp_table();
    view_dir_disp_table[1].calls = 3;
    view_dir_disp_table[1].udp_calls = 2;
    view_dir_disp_table[46].calls = 4;
    view_dir_disp_table[1].real_usec = 900000;
    view_dir_disp_table[46].real_usec = 200000;
    real_max = {0, 5};
    index = 0;
    ASSERT_EQ(0, rpc_statistics(&index, &v));
    ASSERT_EQ(20, index);
    const uint32_t keys[10] = {0, 2, 41, 5, 6, 3, 4, 39, 40, 0x80000004u};
    for (int i = 0; i < 10; i++) EXPECT_EQ(keys[i], v[2 * i]) << i;
    EXPECT_EQ(390513u, v[1]);
    EXPECT_EQ(7u, v[3]);        // calls
    EXPECT_EQ(100000u, v[11]);  // microseconds part, carried
    EXPECT_EQ(1u, v[13]);       // seconds
    EXPECT_EQ(5u, v[15]);       // real_max microseconds
    EXPECT_EQ(2u, v[19]);       // UDP calls
    EXPECT_EQ(0, real_max.tv_usec); // taken: reset
    svrstats_vector_free(v);
}

TEST(LensdStats, RequestTimeStampAdvances)
{
    view_time = {100, 999999};
    struct timeval same{100, 999999};
    lensd_advance_view_time(&same);
    EXPECT_EQ(101, view_time.tv_sec); // +1 us carried into the seconds
    EXPECT_EQ(0, view_time.tv_usec);
    struct timeval later{200, 5};
    lensd_advance_view_time(&later);
    EXPECT_EQ(200, view_time.tv_sec);
    EXPECT_EQ(5, view_time.tv_usec);
}

// --- The dispatcher on a transport of the test's own -------------------------------------------

namespace {

// A transport whose arguments come from a buffer and whose replies are
// recorded (accept status and encoded results); the first `fail` replies
// are reported as not sent.
struct fake_xprt_t {
    std::vector<char> args;
    int fail = 0;
    std::vector<std::pair<int, std::vector<char>>> replies;
};
fake_xprt_t *fake;

bool_t fk_getargs(ks_svcxprt_t *, xdrproc_t fn, void *out)
{
    XDR x;
    xdrmem_create(&x, fake->args.data(), (u_int)fake->args.size(), XDR_DECODE);
    const bool_t r = fn(&x, out);
    xdr_destroy(&x);
    return r;
}

bool_t fk_freeargs(ks_svcxprt_t *, xdrproc_t fn, void *args)
{
    xdr_free(fn, (char *)args);
    return TRUE;
}

bool_t fk_reply(ks_svcxprt_t *, struct rpc_msg *m)
{
    std::vector<char> body(4096);
    int stat = m->acpted_rply.ar_stat;
    if (stat == SUCCESS) {
        XDR x;
        xdrmem_create(&x, body.data(), (u_int)body.size(), XDR_ENCODE);
        if (!m->acpted_rply.ar_results.proc(&x, m->acpted_rply.ar_results.where)) stat = -1;
        body.resize(xdr_getpos(&x));
        xdr_destroy(&x);
    } else {
        body.clear();
    }
    fake->replies.push_back({stat, body});
    if (fake->fail > 0) {
        fake->fail--;
        return FALSE;
    }
    return TRUE;
}

const ks_xp_ops_t fake_ops = {nullptr, nullptr, fk_getargs, fk_reply, nullptr, nullptr, fk_freeargs, nullptr};

struct Dispatch {
    fake_xprt_t f;
    ks_svcxprt_t xprt{};
    sockaddr_in peer{};
    ks_authunix_parms_t aup{};
    char machname[10] = "localhost";
    ks_svc_req_t req{};

    explicit Dispatch(int type)
    {
        fake = &f;
        lensd_init_disp_table();
        tbs_str_to_uuid("01234567.89abcdef.0123.45:67:89:ab:cd:ef", &lensd.view_uuid);
        lensd.lensd_zombie = 0;
        xprt.xp_fd = -1;
        xprt.xp_ops = &fake_ops;
        xprt.xp_type = type;
        peer.sin_family = AF_INET;
        peer.sin_port = htons(999);
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        xprt.xp_rtaddr.buf = &peer;
        xprt.xp_rtaddr.len = xprt.xp_rtaddr.maxlen = sizeof peer;
        aup.aup_machname = machname;
        req.rq_prog = VIEW_PROGRAM;
        req.rq_vers = VIEW_VERSION;
        req.rq_cred.oa_flavor = KS_AUTH_UNIX;
        req.rq_clntcred = &aup;
        req.rq_xprt = &xprt;
    }
    // A contact request with a fresh request id.
    void contact(uint32_t xid)
    {
        view_contact_req_t c{};
        c.hdr.time = 77;
        c.hdr.xid = xid;
        c.hdr.view_uuid = lensd.view_uuid;
        c.version = 10;
        f.args.assign(256, 0);
        XDR x;
        xdrmem_create(&x, f.args.data(), (u_int)f.args.size(), XDR_ENCODE);
        ASSERT_TRUE(xdr_view_contact_req_t(&x, &c));
        f.args.resize(xdr_getpos(&x));
        xdr_destroy(&x);
        req.rq_proc = 1;
        lensd_disp(&req, &xprt);
    }
};

} // namespace

TEST(LensdDisp, UnsentUdpReplyFallsBackToHeaderWith1111)
{
    Dispatch d(KS_NC_TPI_CLTS);
    const unsigned long calls = view_dir_disp_table[1].calls, udp = view_dir_disp_table[1].udp_calls;
    d.f.fail = 1;
    d.contact(501);
    ASSERT_EQ(2u, d.f.replies.size());
    EXPECT_EQ(SUCCESS, d.f.replies[1].first);
    view_hdr_reply_t h{};
    XDR x;
    xdrmem_create(&x, d.f.replies[1].second.data(), (u_int)d.f.replies[1].second.size(), XDR_DECODE);
    ASSERT_TRUE(xdr_view_hdr_reply_t(&x, &h));
    xdr_destroy(&x);
    EXPECT_EQ(501u, h.xid);
    EXPECT_EQ(TBS_ST_REPLY_TOO_BIG, h.status);
    EXPECT_EQ(8u, d.f.replies[1].second.size()); // the header alone
    EXPECT_EQ(calls + 1, view_dir_disp_table[1].calls);
    EXPECT_EQ(udp + 1, view_dir_disp_table[1].udp_calls);
}

TEST(LensdDisp, UnsentConnectionReplyGivesSystemErrAndStampIsSetBack)
{
    Dispatch d(KS_NC_TPI_COTS_ORD);
    const unsigned long udp = view_dir_disp_table[1].udp_calls;
    d.f.fail = 1;
    struct timeval now{};
    gettimeofday(&now, nullptr);
    view_time = {(int32_t)now.tv_sec + 1000, 0}; // ahead of the clock
    d.contact(502);
    ASSERT_EQ(2u, d.f.replies.size());
    EXPECT_EQ(SYSTEM_ERR, d.f.replies[1].first);
    gettimeofday(&now, nullptr); // time() reads a coarser clock that can lag a second boundary
    EXPECT_LE(view_time.tv_sec, (int32_t)now.tv_sec); // set back to the clock
    EXPECT_EQ(udp, view_dir_disp_table[1].udp_calls);
}
