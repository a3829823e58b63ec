// A fixture for tests of modules that find the host-data directory once per
// process and keep what they found (product directories, verfs devices, logs).
#pragma once

#include <cstdlib>
#include <gtest/gtest.h>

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

} // namespace vlmtest
