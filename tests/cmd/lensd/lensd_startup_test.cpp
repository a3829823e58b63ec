// What lensd tells the person who starts it: a start-up that fails says why
// on the terminal even in daemon mode (the log alone has it otherwise) and
// names the log; the usage lists every option; a temporary server says why
// the view is unusable on the line after its warning.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "lib/platform/locbroker.h"
#include "tests/cmd/lensd/lensd_client.h"

using namespace lensdtest;

// libtirpc's portmapper client keeps address buffers it never frees.
extern "C" const char *__lsan_default_suppressions() { return "leak:__rpc_uaddr2taddr_af\n"; }

namespace {

constexpr const char *OPTIONS[] = {"-c cachesize", "-d ", "-r ", "-u viewuuid", "-lb_udp FD, -lb_tcp FD",
                                   "-Ver, -Version, -VerAll"};

TEST(LensdStartup, FailedStartIsToldOnTheTerminalWithTheLogsName)
{
    Site site;
    const std::string lensd = vlmtest::program_path("lensd");
    const std::string log = site.view_log();
    const struct {
        std::vector<std::string> args;
        const char *message; // on standard error, as in the log
    } cases[] = {
        {{site.root() + "/missing"}, "Error: Unable to change directory to \"%R/missing\": No such file or directory"},
        {{}, "Error: usage:lensd [-c cachesize] <view directory> [-u viewuuid]"},
        {{"-x", site.view()}, "Error: usage:lensd [-c cachesize] <view directory> [-u viewuuid]"},
        {{site.view(), "-u", "bad"}, "Error: Invalid view uuid: bad"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv{lensd};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const std::string msg = std::regex_replace(std::string(c.message), std::regex("%R"), site.root());
        SCOPED_TRACE(msg);
        const auto r = vlmtest::run_program(argv, site.env());
        EXPECT_EQ(1, r.status) << r.out << r.err;
        EXPECT_NE(std::string::npos, r.err.find(msg)) << r.err;
        EXPECT_NE(std::string::npos, r.err.find("lensd: see the log " + log + "\n")) << r.err;
        EXPECT_NE(std::string::npos, vlmtest::read_file(log).find(msg)) << vlmtest::read_file(log);
        // No uuid follows a directory that cannot be entered: there is none to name.
        EXPECT_EQ(std::string::npos, r.err.find("Invalid view uuid: 00000000")) << r.err;
    }
    // The usage lists every option the program takes, on the terminal and in the log.
    const auto r = vlmtest::run_program({lensd, "-x"}, site.env());
    for (const char *opt : OPTIONS) {
        EXPECT_NE(std::string::npos, r.err.find(opt)) << opt << "\n" << r.err;
        EXPECT_NE(std::string::npos, vlmtest::read_file(log).find(opt)) << opt;
    }
}

TEST(LensdStartup, DebugModeUsageAndMissingDirectoryPrintOnlyTheirOwnErrors)
{
    Site site;
    const std::string lensd = vlmtest::program_path("lensd");
    auto r = vlmtest::run_program({lensd, "-d", "-x"}, site.env());
    EXPECT_EQ(1, r.status);
    for (const char *opt : OPTIONS) EXPECT_NE(std::string::npos, (r.out + r.err).find(opt)) << opt << r.out << r.err;

    r = vlmtest::run_program({lensd, "-d", "/nonexistent"}, site.env());
    EXPECT_EQ(1, r.status);
    const std::string all = r.out + r.err;
    EXPECT_NE(std::string::npos, all.find("Unable to change directory to \"/nonexistent\"")) << all;
    EXPECT_EQ(std::string::npos, all.find("Invalid view uuid")) << all;
    // In debug mode nothing points at a log the messages never went to.
    EXPECT_EQ(std::string::npos, all.find("see the log")) << all;
    EXPECT_FALSE(vlmtest::read_file(site.view_log()).size() > 0);
}

// A server that starts and serves says nothing on the terminal in daemon mode.
TEST(LensdStartup, ServingServerInDaemonModeLeavesTheTerminalAlone)
{
    Site site;
    Lensd srv(site, {{}, "", {}, {}, true, ""});
    ASSERT_TRUE(srv.wait_for("Using view", 10000, site.view_log())) << vlmtest::read_file(site.view_log());
    Client cl(srv.udp(), srv.tcp());
    EXPECT_EQ(0, cl.null_call(TCP, 2));
    EXPECT_EQ(0, srv.wait_exit(10000));
    EXPECT_EQ("", srv.output());
}

// Each unusable view gets its temporary server and the reason on the line
// after the warning.
TEST(LensdStartup, TemporaryServerSaysWhyTheViewIsUnusable)
{
    const struct {
        const char *name;
        std::function<void(const Site &)> spoil;
        std::vector<std::string> args;
        uid_t uid;
        const char *reason;
    } cases[] = {
        {"another view's uuid", [](const Site &) {}, {"-u", OTHER_UUID}, 0,
         "Reason: the uuid asked for, %O, is not the uuid in the view's .view file, %U"},
        {"lock file unusable",
         [](const Site &s) {
             unlink((s.view() + "/.pid").c_str());
             mkdir((s.view() + "/.pid").c_str(), 0755);
         },
         {}, 0, "Reason: the lock file %V/.pid cannot be opened or written: Is a directory"},
        {"owner", [](const Site &s) { chmod(s.root().c_str(), 0755); }, {}, STRANGER,
         "Reason: lensd cannot take on the identity of the storage directory's owner: "},
        {"registry record missing",
         [](const Site &s) { unlink((s.hostdata() + "/rgy/view_object/" + VIEW_UUID).c_str()); }, {}, 0,
         "Reason: the view's registry record, .view file or .access_info file cannot be used"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Site site;
        c.spoil(site);
        Lensd::Options o{{"-d"}, "", {}, {"VLM_TEST_LENSD_ZOMBIE_SECONDS=1"}, true, ""};
        o.args.insert(o.args.end(), c.args.begin(), c.args.end());
        o.uid = c.uid;
        Lensd srv(site, o);
        std::string want = c.reason;
        want = std::regex_replace(want, std::regex("%O"), OTHER_UUID);
        want = std::regex_replace(want, std::regex("%U"), VIEW_UUID);
        want = std::regex_replace(want, std::regex("%V"), site.view());
        const std::string warning = "Warning: Temporary server starting for unusable view at '" + site.view() + "'\n";
        ASSERT_TRUE(srv.wait_for(warning)) << srv.output();
        EXPECT_TRUE(srv.wait_for(warning + want)) << srv.output();
        EXPECT_EQ(0, srv.wait_exit(15000)) << srv.output();
    }
}

} // namespace

// A copy of a view's directory carries the view's uuid but is not the view:
// started beside the original, or alone, it is a temporary server that says
// so, and the original keeps the view's clients. A link to the registered
// directory is the view; registered anew, the copy is the view.
TEST(LensdStartup, ACopyOfTheViewsDirectoryIsNotServedAsTheView)
{
    Site site;
    setenv("VLM_HOSTDATA_DIR", site.hostdata().c_str(), 1);
    const tbs_uuid_t view = uuid_of(VIEW_UUID);
    auto looked_up = [&] {
        unsigned port = 0;
        return locbroker_lookup_port(&view, site.view().c_str(), VIEW_PROGRAM, "tcp", &port) == 0 ? (int)port : -1;
    };
    const std::string copy = site.root() + "/copy";
    const std::vector<std::string> env = {"VLM_TEST_LENSD_ZOMBIE_SECONDS=2"};
    const std::string refused = "Reason: the view is registered at " + site.view() +
                                ", and this directory is not that one (a copy of the view?)";
    {
        Lensd original(site, {{"-d"}, "", {}, {}, false, ""});
        ASSERT_TRUE(original.find_ports()) << original.output();
        ASSERT_TRUE(original.wait_for("Using view " + site.view())) << original.output();
        ASSERT_EQ(0, vlmtest::run_program({"/bin/cp", "-a", site.view(), copy}).status);
        Lensd beside(site, {{"-d"}, copy, {}, env, false, ""});
        ASSERT_TRUE(beside.wait_for("Temporary server starting for unusable view at '" + copy + "'\n" + refused))
            << beside.output();
        EXPECT_TRUE(beside.wait_for("view " + std::string(VIEW_UUID) + " is registered at " + site.view() +
                                    ", not at " + copy))
            << beside.output();
        EXPECT_EQ(original.tcp(), looked_up()) << "the original keeps the view's clients";
        EXPECT_EQ(0, beside.wait_exit(15000)) << beside.output();
        ASSERT_EQ(0, kill(original.pid(), SIGTERM));
        EXPECT_EQ(0, original.wait_exit(15000)) << original.output();
    }
    {
        Lensd alone(site, {{"-d"}, copy, {}, env, false, ""});
        EXPECT_TRUE(alone.wait_for("Temporary server starting for unusable view at '" + copy + "'\n" + refused))
            << alone.output();
        EXPECT_FALSE(alone.wait_for("Using view", 500)) << alone.output();
        EXPECT_EQ(0, alone.wait_exit(15000)) << alone.output();
    }
    {
        const std::string link = site.root() + "/link";
        ASSERT_EQ(0, symlink(site.view().c_str(), link.c_str()));
        Lensd linked(site, {{"-d"}, link, {}, {}, false, ""});
        EXPECT_TRUE(linked.wait_for("Using view " + site.view())) << linked.output();
        ASSERT_EQ(0, kill(linked.pid(), SIGTERM));
        EXPECT_EQ(0, linked.wait_exit(15000)) << linked.output();
    }
    // The copy registered in the original's place (a view moved): it is the view now.
    const vlmtest::RunResult moved = vlmtest::run_program(
        {"/bin/sh", std::string(VLM_SOURCE_DIR) + "/scripts/mkview.sh", copy, "test_view", VIEW_UUID}, site.env());
    ASSERT_EQ(0, moved.status) << moved.err;
    Lensd served(site, {{"-d"}, copy, {}, {}, false, ""});
    EXPECT_TRUE(served.wait_for("Using view " + copy)) << served.output();
}
