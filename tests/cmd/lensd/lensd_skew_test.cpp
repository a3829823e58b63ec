// The clock skew to a repository over loopback: lensd on a view whose
// config spec selects the latest version on main, with the repository test
// double's clock set ahead of this host's. A build session's reference time
// reaches the repository's version-at-time question (procedure 47) in the
// server's clock; slow time probes are dropped; a time of 0 (the default
// session's) needs no skew at all.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/cmd/lensd/lensd_lookup_fixture.h"

using namespace lensdtest;

namespace {

// Root (100, version 102) holds files f0 to f3.
std::string skew_records(const std::string &global = "")
{
    Repo r;
    r.line(global);
    for (int i = 0; i < 4; i++) r.file(120 + 10 * i).entry(102, "f" + std::to_string(i), 120 + 10 * i);
    return r.text;
}

uint32_t skew_open_session(Client &cl, tbs_timeval_t ref_time)
{
    view_bld_session_flags_req_t req{};
    req.hdr = cl.hdr();
    req.ref_time = ref_time;
    view_bld_session_reply_t rep{};
    const rpcw::reply_t r = cl.call(TCP, 46, xdr_view_bld_session_flags_req_t, &req, xdr_view_bld_session_reply_t, &rep);
    EXPECT_EQ(0u, r.accept_stat);
    EXPECT_EQ(0, rep.hdr.status);
    return rep.id;
}

// The times (the time= key) that requests of 47 asked at, in the double's
// log from line `from` on (the root directory's and the files' alike).
std::set<long long> times_of_47(LookupView &v, size_t from)
{
    std::set<long long> out;
    const std::vector<std::string> lines = v.repo().log_lines();
    for (size_t i = from; i < lines.size(); i++) {
        const size_t t = lines[i].find(" time=");
        if (lines[i].find(" proc=47 ") != std::string::npos && t != std::string::npos) {
            out.insert(atoll(lines[i].c_str() + t + 6));
        }
    }
    return out;
}

const std::string SKEWED = " time is skewed by 20 seconds";

// A build session's time of half a second past T: with the server 20 s
// ahead, whatever the probe's round trip, 47 asks at T + 20.
constexpr int32_t T = 1700000000;

TEST(LensdSkew, AServerAheadIsMeasuredOnceAndMovesTheReferenceTime)
{
    LookupView v(skew_records(), spec::standard(), "clock_offset=20");
    v.start();
    const Answer root = v.root();
    ASSERT_EQ(0, root.status);

    const uint32_t s = skew_open_session(v.cl(), tbs_timeval_t{T, 500000});
    size_t from = v.log_size();
    ASSERT_EQ(0, lookup(v.cl(), TCP, root.file, "f0", 0, "", CURRENT, s).status);
    ASSERT_EQ(0, lookup(v.cl(), TCP, root.file, "f1", 0, "", CURRENT, s).status);
    const std::vector<int> procs = v.procs_since(from);
    EXPECT_EQ(1, count_of(procs, 26)) << "the skew is trusted for a minute";
    EXPECT_EQ((std::set<long long>{T + 20}), times_of_47(v, from));

    // Another session within the minute: the same skew, no new probe, no new message.
    const uint32_t s2 = skew_open_session(v.cl(), tbs_timeval_t{T + 100, 500000});
    from = v.log_size();
    ASSERT_EQ(0, lookup(v.cl(), TCP, root.file, "f2", 0, "", CURRENT, s2).status);
    EXPECT_EQ(0, count_of(v.procs_since(from), 26));
    EXPECT_EQ((std::set<long long>{T + 120}), times_of_47(v, from));

    const std::string out = v.srv().output();
    EXPECT_EQ(1u, count_of(out, SKEWED)) << out;
    EXPECT_NE(std::string::npos, out.find("vob " + std::string(sysutl_myhostname()) + ":" + v.stg() + SKEWED)) << out;
}

TEST(LensdSkew, ThreeSlowProbesKeepTheSkewSilently)
{
    LookupView v(skew_records("fault proc=26 delay=2100 count=3"), spec::standard(), "clock_offset=20");
    v.start();
    const Answer root = v.root();
    ASSERT_EQ(0, root.status);

    const uint32_t s = skew_open_session(v.cl(), tbs_timeval_t{T, 500000});
    const size_t from = v.log_size();
    ASSERT_EQ(0, lookup(v.cl(), TCP, root.file, "f0", 0, "", CURRENT, s).status);
    EXPECT_EQ(3, count_of(v.procs_since(from), 26));
    // The skew stays at none: the time reaches the repository as it was.
    EXPECT_EQ((std::set<long long>{T}), times_of_47(v, from));
    EXPECT_EQ(0u, count_of(v.srv().output(), "time is skewed")) << v.srv().output();
}

TEST(LensdSkew, ATimeOfZeroNeverProbes)
{
    LookupView v(skew_records(), spec::standard(), "clock_offset=20");
    v.start();
    const Answer root = v.root();
    ASSERT_EQ(0, root.status);

    // The default session has no reference time: the latest versions, no skew.
    const size_t from = v.log_size();
    for (const char *name : {"f0", "f1", "f3"}) ASSERT_EQ(0, lookup(v.cl(), TCP, root.file, name).status);
    EXPECT_EQ(0, count_of(v.procs_since(from), 26));
    EXPECT_EQ((std::set<long long>{0}), times_of_47(v, from));
    EXPECT_EQ(0u, count_of(v.srv().output(), "time is skewed"));
}

} // namespace
