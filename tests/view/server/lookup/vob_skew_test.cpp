// The clock skew to a repository server: the probes' round trips read from
// a fake local clock, the server's time a fixed clock of the repository
// double, so that every skew is known to the microsecond.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/view/server/db/view_clock.h"
#include "tests/view/server/lookup/vob_entry_site.h"

namespace vobtest {
namespace {

// The local times the probes read, in order; a read past the end fails the test.
std::vector<timeval> clock_reads;
size_t clock_next = 0;

void fake_clock(struct timeval *tv)
{
    if (clock_next >= clock_reads.size()) {
        ADD_FAILURE() << "the local clock was read more often than expected";
        *tv = timeval{0, 0};
        return;
    }
    *tv = clock_reads[clock_next++];
}

class SkewTest : public LookupSite {
protected:
    void SetUp() override
    {
        LookupSite::SetUp();
        real_clock = vob_state.vob_skew_clock;
        vob_state.vob_skew_clock = fake_clock;
        clock_reads.clear();
        clock_next = 0;
    }
    void TearDown() override
    {
        vob_state.vob_skew_clock = real_clock;
        LookupSite::TearDown();
    }

    void (*real_clock)(struct timeval *) = nullptr;

    // The server's time is 1000 s; `global` lines go before the replica.
    void start_clock(const std::string &global = "") { start("", "clock=1000", global); }

    // get_skew with the given local reads; its status, and what it printed in *printed.
    tbs_status_t measure(std::vector<timeval> reads, std::string *printed)
    {
        clock_reads = std::move(reads);
        clock_next = 0;
        testing::internal::CaptureStdout();
        const tbs_status_t st = get_skew(vob);
        *printed = testing::internal::GetCapturedStdout();
        return st;
    }
};

TEST_F(SkewTest, OneProbeSetsTheSkewAndPrintsOnlyAMoveOfMoreThanTenSeconds)
{
    start_clock();
    if (IsSkipped() || HasFatalFailure())
        return;
    struct row_t {
        const char *what;
        tbs_timeval_t before;
        timeval t0, t1;
        tbs_timeval_t after;
        bool prints;
    };
    // skew = server - t1 + rtt / 2 (the server answers 1000.000000).
    const row_t rows[] = {
        {"3 to 14 s", {3, 0}, {985, 800000}, {986, 0}, {14, 100000}, true},
        {"3 to 13 s", {3, 0}, {986, 800000}, {987, 0}, {13, 100000}, false},
        {"14 to 3 s", {14, 0}, {996, 800000}, {997, 0}, {3, 100000}, true},
        {"negative: 0 to -2.5 s", {0, 0}, {1002, 500000}, {1002, 500000}, {-3, 500000}, false},
        {"negative: 0 to -20.75 s", {0, 0}, {1020, 500000}, {1021, 0}, {-21, 250000}, true},
        {"shown rounded: 0 to 19.6 s", {0, 0}, {980, 400000}, {980, 400000}, {19, 600000}, true},
        {"a round trip across a second", {0, 0}, {999, 900000}, {1000, 300000}, {-1, 900000}, false},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        vob->skew = r.before;
        const size_t asked = calls(26);
        std::string printed;
        ASSERT_EQ(0, measure({r.t0, r.t1}, &printed));
        EXPECT_EQ(2u, clock_next);
        EXPECT_EQ(asked + 1, calls(26));
        EXPECT_EQ(r.after.tv_sec, vob->skew.tv_sec);
        // The round trip is single precision: a microsecond either way.
        EXPECT_NEAR(r.after.tv_usec, vob->skew.tv_usec, 1);
        EXPECT_GE(vob->skew.tv_usec, 0);
        EXPECT_LT(vob->skew.tv_usec, 1000000);
        const std::string line =
            std::string("vob ") + vob->name + " time is skewed by " + std::to_string(r.after.tv_sec + (r.after.tv_usec >= 500000 ? 1 : 0)) + " seconds\n";
        EXPECT_EQ(r.prints ? line : "", printed);
    }
}

TEST_F(SkewTest, SlowProbesAreDroppedAndThreeKeepTheSkew)
{
    start_clock();
    if (IsSkipped() || HasFatalFailure())
        return;
    // A round trip of exactly 2.0 s is dropped; the next probe counts.
    vob->skew = {3, 7};
    std::string printed;
    ASSERT_EQ(0, measure({{100, 250000}, {102, 250000}, {985, 800000}, {986, 0}}, &printed));
    EXPECT_EQ(4u, clock_next);
    EXPECT_EQ(2u, calls(26));
    EXPECT_EQ(14, vob->skew.tv_sec);
    EXPECT_NE("", printed);

    // Three slow probes (2.0 s, 5 s, and 2 s made of a second and a million
    // microseconds): the skew stays, silently, and all is well.
    vob->skew = {3, 7};
    ASSERT_EQ(0, measure({{10, 0}, {12, 0}, {10, 0}, {15, 0}, {10, 0}, {11, 1000000}}, &printed));
    EXPECT_EQ(6u, clock_next);
    EXPECT_EQ(5u, calls(26));
    EXPECT_EQ(3, vob->skew.tv_sec);
    EXPECT_EQ(7, vob->skew.tv_usec);
    EXPECT_EQ("", printed);
}

TEST_F(SkewTest, AFailedTimeQueryIsReturnedAndTheSkewKept)
{
    start_clock("fault proc=26 status=1004 count=2\n");
    if (IsSkipped() || HasFatalFailure())
        return;
    vob->skew = {3, 7};
    std::string printed;
    EXPECT_NE(0, measure({{10, 0}}, &printed));
    EXPECT_EQ(3, vob->skew.tv_sec);
    EXPECT_EQ(7, vob->skew.tv_usec);

    // Through vob_adjust_time: the failure is returned, the time not
    // converted, and the next conversion measures again.
    view_time = {5000, 0};
    clock_reads = {{10, 0}, {986, 0}, {986, 0}};
    clock_next = 0;
    const tbs_timeval_t t{2000, 0};
    tbs_timeval_t out{1, 1};
    EXPECT_NE(0, vob_adjust_time(vob, &t, &out));
    EXPECT_EQ(1, out.tv_sec);
    EXPECT_EQ(0, vob->skew_until.tv_sec);
    ASSERT_EQ(0, vob_adjust_time(vob, &t, &out));
    EXPECT_EQ(2014, out.tv_sec);
    EXPECT_EQ(5060, vob->skew_until.tv_sec);
}

TEST_F(SkewTest, AdjustTimeMeasuresOncePerMinuteAndCarriesMicroseconds)
{
    start_clock();
    if (IsSkipped() || HasFatalFailure())
        return;
    // A time of {0, 0} never measures.
    view_time = {5000, 0};
    const tbs_timeval_t zero{0, 0};
    tbs_timeval_t out{1, 1};
    ASSERT_EQ(0, vob_adjust_time(vob, &zero, &out));
    EXPECT_EQ(0, out.tv_sec);
    EXPECT_EQ(0, out.tv_usec);
    EXPECT_EQ(0u, calls(26));
    EXPECT_EQ(0u, clock_next);

    // The first conversion measures (skew 20.6 s) and trusts it for 60 s of view time.
    clock_reads = {{979, 400000}, {979, 400000}};
    const tbs_timeval_t t{1000, 500000};
    testing::internal::CaptureStdout();
    ASSERT_EQ(0, vob_adjust_time(vob, &t, &out));
    EXPECT_NE("", testing::internal::GetCapturedStdout());
    EXPECT_EQ(1u, calls(26));
    EXPECT_EQ(20, vob->skew.tv_sec);
    EXPECT_EQ(600000, vob->skew.tv_usec);
    EXPECT_EQ(1021, out.tv_sec); // 500000 + 600000 microseconds carry a second
    EXPECT_EQ(100000, out.tv_usec);

    struct row_t {
        tbs_timeval_t t, out;
    };
    const row_t rows[] = {
        {{1000, 400000}, {1021, 0}}, // exactly a million microseconds
        {{1000, 399999}, {1020, 999999}},
        {{-1, 0}, {19, 600000}},
        // A client's time far off: no overflow, the range's end.
        {{INT32_MAX - 5, 999999}, {INT32_MAX, 599999}},
        {{INT32_MIN, 0}, {INT32_MIN + 20, 600000}},
        {{5, -700000}, {24, 900000}},
        {{5, INT32_MAX}, {2173, 83647}},
    };
    view_time = {5060, 0}; // not later than the trusted time: no probe
    for (const row_t &r : rows) {
        ASSERT_EQ(0, vob_adjust_time(vob, &r.t, &out));
        EXPECT_EQ(r.out.tv_sec, out.tv_sec) << r.t.tv_sec << "." << r.t.tv_usec;
        EXPECT_EQ(r.out.tv_usec, out.tv_usec) << r.t.tv_sec << "." << r.t.tv_usec;
    }
    EXPECT_EQ(1u, calls(26));

    // A microsecond past it measures again.
    view_time = {5060, 1};
    clock_reads = {{980, 0}, {980, 0}};
    clock_next = 0;
    ASSERT_EQ(0, vob_adjust_time(vob, &t, &out));
    EXPECT_EQ(2u, calls(26));
    EXPECT_EQ(5120, vob->skew_until.tv_sec);
    EXPECT_EQ(1, vob->skew_until.tv_usec);
    EXPECT_EQ(1020, out.tv_sec);
    EXPECT_EQ(500000, out.tv_usec);
}

} // namespace
} // namespace vobtest
