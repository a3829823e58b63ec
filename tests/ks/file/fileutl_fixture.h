// Host data in a temporary directory for the whole test program of this
// directory, named in the environment before main, so before anything
// reads it. One object for all the program's files: the directory a test
// writes is the one the code reads.
#pragma once

#include <sys/stat.h>

#include <cstdlib>

#include "tests/support/testutil.h"

namespace vlmtest {

struct ProgramHostData {
    TempDir dir;
    ProgramHostData()
    {
        mkdir((dir / "config").c_str(), 0755);
        setenv("VLM_HOSTDATA_DIR", dir.path().c_str(), 1);
        setenv("VELLUMHOME", dir.path().c_str(), 1);
        unsetenv("VLM_GPATH_HINTS");
    }
};
inline ProgramHostData program_host_data;

} // namespace vlmtest
