// scripts/setup-deps.sh as a user who is not root runs it: with packages
// missing it prints the package-list update first, then the install line
// (a fresh machine's lists are empty, and the install alone fails there);
// and on the Debian release the README names, every package it names is
// one the release has.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/testutil.h"

namespace {

// Runs the script with `id` answering an ordinary user's uid and
// `dpkg-query` finding nothing installed.
vlmtest::RunResult run_as_user_on_a_bare_machine(const vlmtest::TempDir &t)
{
    vlmtest::write_file(t / "id", "#!/bin/sh\necho 1000\n");
    vlmtest::write_file(t / "dpkg-query", "#!/bin/sh\nexit 1\n");
    chmod((t / "id").c_str(), 0755);
    chmod((t / "dpkg-query").c_str(), 0755);
    return vlmtest::run_program({"/bin/bash", VLM_SOURCE_DIR "/scripts/setup-deps.sh"},
                                {"PATH=" + t.path() + ":/usr/bin:/bin"});
}

TEST(SetupDeps, PrintsTheListUpdateBeforeTheInstallLine)
{
    vlmtest::TempDir t;
    const vlmtest::RunResult r = run_as_user_on_a_bare_machine(t);
    EXPECT_EQ(1, r.status) << r.out << r.err;
    EXPECT_EQ(0u, r.out.find("Missing packages. Run:\n  sudo apt-get update\n  sudo apt-get install -y build-essential "))
        << r.out;
}

TEST(SetupDeps, EveryPackageIsOneOfTheNamedRelease)
{
    const std::string release = vlmtest::read_file("/etc/os-release");
    if (release.find("\nVERSION_CODENAME=bookworm\n") == std::string::npos)
        GTEST_SKIP() << "not Debian 12 (bookworm), the release the README names";
    if (vlmtest::run_program({"/usr/bin/apt-cache", "policy", "dpkg"}).out.find("Candidate:") == std::string::npos)
        GTEST_SKIP() << "no package lists here";
    EXPECT_NE(std::string::npos, vlmtest::read_file(VLM_SOURCE_DIR "/README.md").find("Debian 12 (bookworm)"));
    vlmtest::TempDir t;
    const vlmtest::RunResult r = run_as_user_on_a_bare_machine(t);
    const size_t at = r.out.find("apt-get install -y ");
    ASSERT_NE(std::string::npos, at) << r.out;
    std::istringstream names(r.out.substr(at + 19));
    int count = 0;
    for (std::string p; names >> p; count++) {
        const vlmtest::RunResult policy = vlmtest::run_program({"/usr/bin/apt-cache", "policy", p});
        EXPECT_NE(std::string::npos, policy.out.find("Candidate:")) << p << " is unknown";
        EXPECT_EQ(std::string::npos, policy.out.find("Candidate: (none)")) << p << " has no candidate";
    }
    EXPECT_GT(count, 10);
}

} // namespace
