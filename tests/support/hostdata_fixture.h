// A fixture for tests of modules that find the host-data directory once per
// process and keep what they found (product directories, verfs devices, logs).
#pragma once

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "lib/ks/file/fileutl.h"
#include "lib/ks/proc/ks_product.h"
#include "tests/support/env_guard.h"
#include "tests/support/testutil.h"

namespace vlmtest {

// The test process's host-data directory for a scope. The product finds
// its host-data directory once per process and keeps it, so the tests of a
// program that run in one process share this one: VLM_HOSTDATA_DIR names it
// for the scope (put back at its end), and what a test left in it is
// removed at the scope's end, so that the next finds it empty.
class HostDataScope {
public:
    HostDataScope() : env_({{"VLM_HOSTDATA_DIR", dir().path().c_str()}}) {}
    ~HostDataScope()
    {
        std::error_code ec;
        for (const auto &entry : std::filesystem::directory_iterator(dir().path(), ec))
            std::filesystem::remove_all(entry.path(), ec);
    }
    HostDataScope(const HostDataScope &) = delete;
    HostDataScope &operator=(const HostDataScope &) = delete;

    const std::string &path() const { return dir().path(); }
    std::string operator/(const std::string &name) const { return dir() / name; }

private:
    // Made on first use, removed at the process's exit (not a forked
    // child's).
    static const TempDir &dir()
    {
        struct owned_t {
            pid_t owner = getpid();
            TempDir *dir = new TempDir;
            ~owned_t()
            {
                if (getpid() == owner)
                    delete dir;
            }
        };
        static owned_t owned;
        return *owned.dir;
    }
    EnvGuard env_;
};

class FreshHostDataTest : public ::testing::Test {
protected:
    // Runs the test alone in a child process where the program runs more
    // than one (the state is once per process: ran_in_own_process), its
    // outcome the test's here; skips a machine whose fixed host-data
    // directory would win over VLM_HOSTDATA_DIR; otherwise points
    // VLM_HOSTDATA_DIR at a fresh temporary directory. A derived SetUp goes
    // on only when !IsSkipped() and !HasFatalFailure() (a test that ran in
    // the child counts as skipped here until it ends).
    void SetUp() override
    {
        if (ran_in_own_process()) return;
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
        if (IsSkipped() || HasFatalFailure()) return;
        unsetenv("NORVIK_NO_VERFS");
        mkdir((host / "cache").c_str(), 0755);
    }
    // The control device of a view-root type (0 dynamic, 1 automatic).
    std::string dev(int type) const { return host / (type == 0 ? "cache/vellum_specdev" : "cache/vellum_rspecdev"); }
    void make_dev(int type, const std::string &text) const { write_file(dev(type), text); }
};

} // namespace vlmtest
