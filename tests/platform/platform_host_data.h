// The host-data directory of the platform tests. The library finds it once
// per process and keeps it, so the program names one for all its tests in
// the environment before main, before anything can read it, and each test
// that needs it takes it emptied: a test run whole meets the directory a
// test run alone does.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "tests/support/testutil.h"

namespace platformtest {

struct ProgramHostData {
    vlmtest::TempDir dir;
    ProgramHostData() { setenv("VLM_HOSTDATA_DIR", dir.path().c_str(), 1); }
};
inline ProgramHostData program_host_data;

// The program's host-data directory, emptied (mode 0700) when made.
class SharedHostData {
public:
    SharedHostData() : path_(program_host_data.dir.path())
    {
        for (const auto &e : std::filesystem::directory_iterator(path_))
            std::filesystem::remove_all(e.path());
        EXPECT_EQ(0, chmod(path_.c_str(), 0700));
    }
    const std::string &path() const { return path_; }
    // Path of a name inside the directory.
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

} // namespace platformtest
