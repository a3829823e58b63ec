// A fixture for tests of modules that find the host-data directory once per
// process and keep what they found (product directories, verfs devices, logs).
#pragma once

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "lib/ks/file/fileutl.h"
#include "lib/ks/proc/ks_product.h"
#include "tests/support/testutil.h"

namespace vlmtest {

class FreshHostDataTest : public ::testing::Test {
protected:
    // Skips a second test in the same process (the state is once per process;
    // CTest runs each test alone) and a machine whose fixed host-data
    // directory would win over VLM_HOSTDATA_DIR; otherwise points
    // VLM_HOSTDATA_DIR at a fresh temporary directory.
    void SetUp() override
    {
        static bool used = false;
        if (used) GTEST_SKIP() << "needs a fresh process";
        used = true;
        for (const char *d : hostdata_dirs)
            if (fileutl_exists(d, 0)) GTEST_SKIP() << d << " exists and would be the host-data directory";
        setenv("VLM_HOSTDATA_DIR", host.path().c_str(), 1);
    }
    TempDir host;
};

// A fresh host-data directory whose cache may hold stand-ins for the verfs
// control devices, with NORVIK_NO_VERFS unset.
class VerfsDeviceTest : public FreshHostDataTest {
protected:
    void SetUp() override
    {
        FreshHostDataTest::SetUp();
        if (IsSkipped()) return;
        unsetenv("NORVIK_NO_VERFS");
        mkdir((host / "cache").c_str(), 0755);
    }
    // The control device of a view-root type (0 dynamic, 1 automatic).
    std::string dev(int type) const { return host / (type == 0 ? "cache/vellum_specdev" : "cache/vellum_rspecdev"); }
    void make_dev(int type, const std::string &text) const { write_file(dev(type), text); }
};

} // namespace vlmtest
