// Runs the runtime's instrumented builds: the libFuzzer target over record
// reassembly and call headers for a fixed number of inputs from a fixed
// seed (the same inputs on a fast machine and a slow one), and the
// worker-pool test under ThreadSanitizer. Each is skipped when its compiler
// support is absent.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/rpc/rpcwire.h"

using namespace rpcw;

namespace {

bool built(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

} // namespace

TEST(RpcInstrumented, RecordFuzzRunsWithoutACrash)
{
    const std::string fuzz = vlmtest::tool_path("rpc_record_fuzz");
    if (!built(fuzz)) GTEST_SKIP() << "no clang with libFuzzer: rpc_record_fuzz was not built";
    vlmtest::TempDir dir;
    // Seeds: a call with AUTH_UNIX credentials and arguments, blocking and
    // non-blocking, whole and in small fragments.
    bytes args;
    put_opaque(args, bytes(20, 'a'));
    const bytes call = call_msg(7, PROG, 1, 1, FL_UNIX, authunix_body("seed", 1, 2, {3, 4}), args);
    int n = 0;
    for (uint8_t mode : {0x00, 0x01, 0x0e, 0x0f}) {
        for (size_t frag : {(size_t)0, (size_t)12}) {
            bytes seed = {mode, 8};
            const bytes rec = record(call, frag);
            seed.insert(seed.end(), rec.begin(), rec.end());
            seed.insert(seed.end(), rec.begin(), rec.end());
            vlmtest::write_file(dir / ("seed" + std::to_string(n++)), std::string(seed.begin(), seed.end()));
        }
    }
    const vlmtest::RunResult r =
        vlmtest::run_program({fuzz, "-runs=300000", "-seed=1", "-rss_limit_mb=2048",
                              "-artifact_prefix=" + dir.path() + "/", dir.path()});
    EXPECT_EQ(r.status, 0) << r.err.substr(r.err.size() > 4000 ? r.err.size() - 4000 : 0);
}

TEST(RpcInstrumented, WorkerPoolIsCleanUnderThreadSanitizer)
{
    const std::string tsan = vlmtest::tool_path("rpc_mt_tsan");
    if (!built(tsan)) GTEST_SKIP() << "no ThreadSanitizer: rpc_mt_tsan was not built";
    const vlmtest::RunResult r = vlmtest::run_program({tsan}, {"TSAN_OPTIONS=halt_on_error=1 exitcode=66"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err.find("ThreadSanitizer"), std::string::npos) << r.err;
}
