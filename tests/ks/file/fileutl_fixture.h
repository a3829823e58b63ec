// What the path tests of this directory share: host data of their own, and
// runs of a test again in a private mount namespace.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/testutil.h"

namespace filetest {

// Host data in a temporary directory for the whole test program, named in
// the environment before main, so before anything reads it. One object for
// all the program's files: the directory a test writes is the one the code
// reads.
struct ProgramHostData {
    vlmtest::TempDir dir;
    ProgramHostData()
    {
        mkdir((dir / "config").c_str(), 0755);
        setenv("VLM_HOSTDATA_DIR", dir.path().c_str(), 1);
        setenv("VELLUMHOME", dir.path().c_str(), 1);
        unsetenv("VLM_GPATH_HINTS");
    }
};
inline ProgramHostData program_host_data;

// The path with every link resolved; "" when it cannot be.
inline std::string real(const std::string &p)
{
    char buf[4096];
    return realpath(p.c_str(), buf) != nullptr ? buf : "";
}

// Runs the test `test` again in a private mount namespace, with dir as its
// VLM_NS_DIR (vlmtest::run_test_in_mount_namespace).
inline std::string run_in_namespace(const std::string &test, const std::string &dir, bool *refused)
{
    return vlmtest::run_test_in_mount_namespace(test, {"VLM_NS_CHILD=1", "VLM_NS_DIR=" + dir}, refused);
}

// Whether this process is such a run.
inline bool in_child() { return getenv("VLM_NS_CHILD") != nullptr; }

} // namespace filetest
