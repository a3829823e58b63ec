// bin/viewwalk and scripts/demo.sh as real processes: the demonstration runs
// every step against a real lensd and repotestd, and the tool's failures
// come back as exit statuses with the status printed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/testutil.h"

namespace {

// The part of text from the line starting with the heading up to the next
// heading ("\n== "); "" when the heading is missing.
std::string section(const std::string &text, const std::string &heading)
{
    const size_t at = text.find("\n== " + heading);
    if (at == std::string::npos) return "";
    const size_t end = text.find("\n== ", at + 1);
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

TEST(Demo, WalksListsCreatesRemovesAndStopsTheServer)
{
    const vlmtest::RunResult r =
        vlmtest::run_program({"/bin/bash", VLM_SOURCE_DIR "/scripts/demo.sh", VLM_BIN_DIR "/.."});
    const std::string all = r.out + "\n--- stderr\n" + r.err;
    ASSERT_EQ(r.status, 0) << all;

    const std::string walk = section(r.out, "walk to /vobs/demo/src/hello.c");
    EXPECT_TRUE(has(walk, "lookup /src/hello.c")) << all;
    EXPECT_TRUE(has(walk, "type        regular file")) << all;
    EXPECT_TRUE(has(walk, "mode        0444")) << all;
    EXPECT_TRUE(has(walk, "size        512 bytes")) << all;
    EXPECT_TRUE(has(walk, "modified    2025-12-09 17:06:40 UTC")) << all; // the fixture's mtime=1765300000
    EXPECT_TRUE(has(walk, "object      00000000.00000000.0000.00:00:00:00:00:84")) << all; // version 132

    // The listings before the create, with the private file, after its removal.
    struct {
        const char *heading;
        bool notes;
    } listings[] = {{"listing of /vobs/demo/src\n", false},
                    {"listing of /vobs/demo/src with it", true},
                    {"listing of /vobs/demo/src after the removal", false}};
    for (const auto &l : listings) {
        const std::string s = section(r.out, l.heading);
        EXPECT_TRUE(has(s, "  hello.c\n") && has(s, "  util.c\n")) << l.heading << "\n" << all;
        EXPECT_EQ(has(s, "  notes.txt\n"), l.notes) << l.heading << "\n" << all;
    }
    EXPECT_TRUE(has(section(r.out, "view-private file /vobs/demo/src/notes.txt created"),
                    "created src/notes.txt, its data in .s/")) << all;
    EXPECT_TRUE(has(section(r.out, "view-private file removed"), "removed src/notes.txt")) << all;
    EXPECT_TRUE(has(section(r.out, "server exit"), "the server is exiting")) << all;
    EXPECT_TRUE(has(r.out, "\n== lensd exited with status 0")) << all;
    EXPECT_FALSE(has(r.err, "Sanitizer") || has(r.err, "runtime error")) << all;
}

TEST(Viewwalk, FailuresAreExitStatuses)
{
    vlmtest::TempDir hostdata;
    const std::string tool = vlmtest::program_path("viewwalk");
    const std::string replica = "d0d0d0d0.11112222.3333.44:44:44:44:44:01";
    const std::vector<std::string> env = {"VLM_HOSTDATA_DIR=" + hostdata.path()};
    struct {
        std::vector<std::string> args;
        int status;
        const char *err;
    } cases[] = {
        {{"no_such_view", replica, "/stg", "stat", "a"}, 1, "viewwalk: the server of view no_such_view: status "},
        {{"v", "not-a-uuid", "/stg", "stat", "a"}, 2, "is no replica uuid"},
        {{"v", replica, "/stg", "stat"}, 2, "usage:"},
        {{"v", replica, "/stg", "exit", "extra"}, 2, "usage:"},
        {{"v", replica, "/stg", "chmod", "a"}, 2, "usage:"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv{tool};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const vlmtest::RunResult r = vlmtest::run_program(argv, env);
        EXPECT_EQ(r.status, c.status) << c.args[3] << ": " << r.err;
        EXPECT_TRUE(has(r.err, c.err)) << c.args[3] << ": " << r.err;
    }
}

} // namespace
