// `make demo` builds what scripts/demo.sh runs and nothing else, in one call
// of the build tool: the build command `make -n demo` shows names one
// target, whose dependencies (CMakeLists.txt) are each a program, file or
// dictionary the demonstration uses, and among them every one it uses (no
// benchmark, no test: a first demo on a busy machine otherwise builds the
// whole tree). A target per program walked the dependencies the programs
// share once a program: half a minute of a demo that had nothing to build.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "tests/support/testutil.h"

namespace {

using vlmtest::has;

TEST(MakeDemo, BuildsOnlyWhatTheDemoRuns)
{
    vlmtest::TempDir t;
    const vlmtest::RunResult dry = vlmtest::run_program(
        {"/usr/bin/make", "-n", "-C", VLM_SOURCE_DIR, "demo", "REL_DIR=" + t.path() + "/rel", "JOBS=3"});
    ASSERT_EQ(0, dry.status) << dry.out << dry.err;
    std::string build;
    std::istringstream lines(dry.out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("cmake --build " + t.path() + "/rel", 0) == 0) build = line;
    ASSERT_NE("", build) << "no build of the Release tree in:\n" << dry.out;
    const size_t at = build.find(" --target ");
    ASSERT_NE(std::string::npos, at) << "the whole tree is built: " << build;
    EXPECT_EQ(" --target demo_programs", build.substr(at)) << "one target, built in one call: " << build;
    const std::string lists = vlmtest::read_file(VLM_SOURCE_DIR "/CMakeLists.txt");
    const size_t deps = lists.find("\nadd_dependencies(demo_programs ${VLM_DEMO_TARGETS})\n");
    const size_t set = lists.find("\nset(VLM_DEMO_TARGETS ");
    ASSERT_TRUE(deps != std::string::npos && set != std::string::npos) << "no demo_programs in CMakeLists.txt";
    std::set<std::string> targets;
    std::istringstream names(lists.substr(set + 22, lists.find(')', set) - set - 22));
    for (std::string n; names >> n;) targets.insert(n);

    // What the demonstration runs or reads, by the target that makes it.
    const std::string demo = vlmtest::read_file(VLM_SOURCE_DIR "/scripts/demo.sh");
    const struct {
        const char *target, *used_as;
    } needs[] = {
        {"lensd", "\"$bin/lensd\""},               // the view server
        {"viewwalk", "\"$tools/viewwalk\""},       // the client that walks the view
        {"repotestd", "\"$tools/repotestd\""},     // the sample repository's server
        {"lensexport_12", "dump"},                 // the dump step runs etc/lensexport_12
        {"view_db_dict", "\"$tree/etc\""},         // the new view's database is made from etc/'s dictionary
        {"lensmount", "\"$bin/lensmount\""},       // the view mounted as a directory
    };
    for (const auto &n : needs) {
        EXPECT_TRUE(has(demo, n.used_as)) << "scripts/demo.sh no longer uses " << n.used_as;
        EXPECT_EQ(1u, targets.count(n.target)) << n.target << " is not built: " << build;
        targets.erase(n.target);
    }
    EXPECT_EQ(std::set<std::string>{}, targets) << "built for the demo, which does not use them";
}

} // namespace
