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
    std::vector<std::string> argv = {"/usr/bin/apt-cache", "policy"};
    for (std::string p; names >> p;) argv.push_back(p);
    EXPECT_GT(argv.size(), 12u);
    // One run for all of them (each run reads the package lists anew): a
    // package's part starts with its name and a colon at the start of a
    // line; an unknown package has none.
    const std::string policy = "\n" + vlmtest::run_program(argv).out;
    for (size_t i = 2; i < argv.size(); i++) {
        const std::string &p = argv[i];
        const size_t from = policy.find("\n" + p + ":\n");
        if (from == std::string::npos) {
            ADD_FAILURE() << p << " is unknown";
            continue;
        }
        // Up to the next line that is not indented: the next package's.
        size_t to = from + 1;
        do
            to = policy.find('\n', to + 1);
        while (to != std::string::npos && to + 1 < policy.size() && policy[to + 1] == ' ');
        const std::string part = policy.substr(from + 1, to == std::string::npos ? std::string::npos : to - from);
        EXPECT_NE(std::string::npos, part.find("Candidate:")) << p << " is unknown: " << part;
        EXPECT_EQ(std::string::npos, part.find("Candidate: (none)")) << p << " has no candidate";
    }
}

} // namespace
