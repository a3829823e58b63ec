// What lensd tells the person who starts it: a start-up that fails says why
// on the terminal even in daemon mode (the log alone has it otherwise) and
// names the log, and a missing installation names VELLUMHOME; a usage error
// names what is wrong, on the terminal, and the usage lists every option; a
// temporary server says why the view is unusable on the line after its
// warning, on the terminal too. And its log: SIGHUP reopens it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "lib/platform/locbroker.h"
#include "lib/view/view_procs.h"
#include "tests/cmd/lensd/lensd_client.h"
#include "tests/support/env_guard.h"
#include "tests/support/testutil.h"

using namespace lensdtest;

namespace {

constexpr const char *OPTIONS[] = {"-c cachesize", "-d ", "-r ", "-u viewuuid", "-lb_udp FD, -lb_tcp FD",
                                   "-Ver, -Version, -VerAll"};

TEST(LensdStartup, FailedStartIsToldOnTheTerminalWithTheLogsName)
{
    Site site;
    const std::string lensd = vlmtest::program_path("lensd");
    const std::string log = site.view_log();
    const std::string msg = "Error: Unable to change directory to \"" + site.root() +
                            "/missing\": No such file or directory";
    const auto r = vlmtest::run_program({lensd, site.root() + "/missing"}, site.env());
    EXPECT_EQ(1, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find(msg)) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("lensd: see the log " + log + "\n")) << r.err;
    EXPECT_NE(std::string::npos, vlmtest::read_file(log).find(msg)) << vlmtest::read_file(log);
    // No uuid follows a directory that cannot be entered: there is none to name.
    EXPECT_EQ(std::string::npos, r.err.find("Invalid view uuid: 00000000")) << r.err;
}

// The command line is read before the log is taken: a usage error is told
// on the terminal alone, names the option or value that is wrong, and is
// followed by the usage and every option. Before, it went into the log (the
// terminal got it only with the log's name) and did not say what was wrong.
TEST(LensdStartup, UsageErrorsNameTheBadOptionOnTheTerminal)
{
    Site site;
    const std::string lensd = vlmtest::program_path("lensd");
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{}, "lensd: Error: No view storage directory given\n"},
        {{"-x", site.view()}, "lensd: Error: Unknown option -x\n"},
        {{"-Verbose", site.view()}, "lensd: Error: Unknown option -V in -Verbose\n"},
        {{"-dq", site.view()}, "lensd: Error: Unknown option -q in -dq\n"},
        {{"-c"}, "lensd: Error: Option -c needs a value\n"},
        {{"-c", "12k", site.view()}, "lensd: Error: Invalid cache size for -c: 12k (a whole number of bytes is expected)\n"},
        {{site.view(), "extra"}, "lensd: Error: Unexpected argument after the view storage directory: extra\n"},
        {{site.view(), "-u"}, "lensd: Error: Option -u needs a value\n"},
        {{site.view(), "-u", VIEW_UUID, "more"}, "lensd: Error: Unexpected argument after the view storage directory: more\n"},
        {{"-u", "bad", site.view()}, "lensd: Error: Invalid view uuid: bad\n"},
        {{site.view(), "-u", "bad"}, "lensd: Error: Invalid view uuid: bad\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv{lensd};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.message);
        const auto r = vlmtest::run_program(argv, site.env());
        EXPECT_EQ(1, r.status) << r.out << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
        if (c.message.find("uuid") == std::string::npos) {
            EXPECT_NE(std::string::npos, r.err.find("Error: usage:lensd [-c cachesize] <view directory> [-u viewuuid]"))
                << r.err;
            for (const char *opt : OPTIONS) EXPECT_NE(std::string::npos, r.err.find(opt)) << opt << "\n" << r.err;
        }
        EXPECT_EQ(std::string::npos, r.err.find("see the log")) << r.err;
        EXPECT_EQ("", vlmtest::read_file(site.view_log()));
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

// The start-up lines name the version that serves, as lensd --version
// gives it: in the log of a server that serves and of a temporary one.
TEST(LensdStartup, TheStartUpLinesNameTheVersion)
{
    Site site;
    const vlmtest::RunResult v = vlmtest::run_program({vlmtest::program_path("lensd"), "--version"});
    ASSERT_EQ(0, v.status) << v.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(v.out, m, std::regex("^lensd +([0-9.]+) "))) << v.out;
    const std::string line = "lensd: Ok: Version: lensd " + m[1].str() + " (built ";
    Lensd srv(site, {{}, "", {}, {}, true, ""});
    ASSERT_TRUE(srv.wait_for(line, 10000, site.view_log())) << vlmtest::read_file(site.view_log());
    Lensd::Options o{{}, "", {}, {"VLM_TEST_LENSD_ZOMBIE_SECONDS=1"}, true, ""};
    Lensd temporary(site, o);
    EXPECT_EQ(0, temporary.wait_exit(15000)) << temporary.output();
    const std::string log = vlmtest::read_file(site.view_log());
    const size_t warned = log.find("Temporary server starting");
    ASSERT_NE(std::string::npos, warned) << log;
    EXPECT_NE(std::string::npos, log.find(line, warned)) << log;
    Client cl(srv.udp(), srv.tcp());
    EXPECT_EQ(0, cl.null_call(TCP, 2));
    EXPECT_EQ(0, srv.wait_exit(10000));
}

// Who stopped, dumped or reloaded the view, or was refused, is in its log:
// each request's line names the caller's address and uid, and a refused
// one why. Before, an accepted stop named an address alone, and dumps,
// loads and refusals nothing.
TEST(LensdStartup, AdministrativeRequestsNameTheirCallerInTheLog)
{
    Site site;
    Lensd srv(site, {{}, "", {}, {}, true, ""});
    const std::string log = site.view_log();
    ASSERT_TRUE(srv.wait_for("Using view", 10000, log)) << vlmtest::read_file(log);
    Client cl(srv.udp(), srv.tcp());
    const auto maintenance = [&](uint32_t proc, int force) {
        view_recover_req_t req{};
        req.hdr = cl.hdr();
        req.force = force;
        view_null_reply_t rep{};
        cl.call(TCP, proc, xdr_view_recover_req_t, &req, xdr_view_null_reply_t, &rep);
        return (int)rep.hdr.status;
    };
    // Another user may change nothing in root's view: each refusal is logged.
    cl.uid = 4321;
    EXPECT_NE(0, cl.null_call(TCP, VIEW_PROC_EXIT));
    EXPECT_NE(0, maintenance(VIEW_PROC_DUMP, 1));
    // Root dumps, loads and stops it.
    cl.uid = 0;
    EXPECT_EQ(0, maintenance(VIEW_PROC_DUMP, 1));
    EXPECT_EQ(0, maintenance(VIEW_PROC_LOAD, 0));
    EXPECT_EQ(0, cl.null_call(TCP, VIEW_PROC_EXIT));
    EXPECT_EQ(0, srv.wait_exit(10000));
    const std::string logged = vlmtest::read_file(log);
    const std::string from = "request from \\[127\\.0\\.0\\.1\\]:";
    for (const std::string &line :
         {"Exit server " + from + "[0-9]+, uid 4321\\.\n[^\n]* Refused: status [0-9]+ \\(",
          "Dump " + from + "[0-9]+, uid 4321: not done, status [0-9]+ \\(", "Dump " + from + "[0-9]+, uid 0: done\\.\n",
          "Load " + from + "[0-9]+, uid 0: done\\.\n", "Exit server " + from + "[0-9]+, uid 0\\.\n"})
        EXPECT_TRUE(std::regex_search(logged, std::regex(line))) << line << "\n" << logged;
}

// In daemon mode a temporary server says why on the terminal it was started
// from as well, with the log's name: a second server on a running view, and
// a user who is not the view's owner. Before, the reason was in the log alone.
TEST(LensdStartup, TemporaryServerInDaemonModeSaysWhyOnTheTerminal)
{
    Site site;
    chmod(site.root().c_str(), 0755);
    Lensd first(site, {{}, "", {}, {}, true, ""});
    ASSERT_TRUE(first.wait_for("Using view", 10000, site.view_log())) << vlmtest::read_file(site.view_log());
    const struct {
        const char *name;
        uid_t uid;
        std::string reason;
    } cases[] = {
        {"second server", 0,
         "Reason: another server, pid " + std::to_string(first.pid()) + ", holds the lock on " + site.view() + "/.pid\n"},
        {"not the owner", STRANGER, "Reason: lensd cannot take on the identity of the storage directory's owner: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A user who does not own the log directory writes a log of its own
        // there, as on a host set up for several users.
        const std::string log_dir = site.view_log().substr(0, site.view_log().rfind('/'));
        chmod(log_dir.c_str(), 01777);
        const std::string log = c.uid == 0 ? site.view_log() : site.view_log() + "." + std::to_string(c.uid);
        Lensd::Options o{{}, "", {}, {"VLM_TEST_LENSD_ZOMBIE_SECONDS=1"}, true, ""};
        o.uid = c.uid;
        Lensd srv(site, o);
        const std::string warning = "Warning: Temporary server starting for unusable view at '" + site.view() + "'\n";
        ASSERT_TRUE(srv.wait_for("lensd: see the log " + log + "\n")) << srv.output();
        const std::string out = srv.output();
        EXPECT_NE(std::string::npos, out.find(warning + c.reason)) << out;
        EXPECT_EQ(0, srv.wait_exit(15000)) << srv.output();
        // In the log the reason's line names its time and server as every line does.
        const std::string logged = vlmtest::read_file(log);
        const size_t at = logged.find(warning);
        ASSERT_NE(std::string::npos, at) << logged;
        const size_t from = at + warning.size();
        const std::string next = logged.substr(from, logged.find('\n', from) + 1 - from);
        EXPECT_NE(std::string::npos, next.find("Z view test_view pid ")) << logged;
        EXPECT_NE(std::string::npos, next.find(" " + c.reason)) << logged;
    }
    Client cl(first.udp(), first.tcp());
    EXPECT_EQ(0, cl.null_call(TCP, 2));
    EXPECT_EQ(0, first.wait_exit(10000));
}

// A first start makes the view's database from the installation's etc/: one
// that does not find it names VELLUMHOME, whether it was unset (the default
// directory was tried) or names the wrong directory. Before, the error named
// the missing file alone. The next start with VELLUMHOME set makes it.
TEST(LensdStartup, FirstStartWithoutTheInstallationNamesVellumhome)
{
    if (access("/opt/kestrel/vellum/etc/view_db.dbd", F_OK) == 0) GTEST_SKIP() << "an installation is in the default place";
    Site site;
    const std::string lensd = vlmtest::program_path("lensd");
    const std::string hostdata = "VLM_HOSTDATA_DIR=" + site.hostdata();
    auto r = vlmtest::run_program({"/usr/bin/env", "-u", "VELLUMHOME", "-u", "NORVIKHOME", hostdata, lensd, "-d", site.view()});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, (r.out + r.err).find("Unable to copy \"/opt/kestrel/vellum/etc/view_db_schema_version\""))
        << r.out << r.err;
    EXPECT_NE(std::string::npos,
              (r.out + r.err).find("VELLUMHOME is not set, so the installation was looked for in \"/opt/kestrel/vellum\": "
                                   "set VELLUMHOME to the installation directory, the one that holds bin/ and etc/.\n"))
        << r.out << r.err;

    const std::string wrong = site.root() + "/not-installed";
    r = vlmtest::run_program({"/usr/bin/env", "-u", "NORVIKHOME", hostdata, "VELLUMHOME=" + wrong, lensd, "-d", site.view()});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, (r.out + r.err).find("The installation directory \"" + wrong + "\" comes from VELLUMHOME"))
        << r.out << r.err;

    Lensd srv(site, {{"-d"}, "", {}, {}, true, ""});
    ASSERT_TRUE(srv.wait_for("Using view")) << srv.output();
    Client cl(srv.udp(), srv.tcp());
    EXPECT_EQ(0, cl.null_call(TCP, 2));
    EXPECT_EQ(0, srv.wait_exit(10000));
}

// SIGHUP reopens the log: after the log is renamed aside (as logrotate does),
// the statistics SIGHUP prints and every later line go to a fresh file under
// the log's name, and the renamed file gets nothing more.
TEST(LensdStartup, SighupReopensARotatedLogAndPrintsTheStatisticsThere)
{
    Site site;
    Lensd srv(site, {{}, "", {}, {}, true, ""});
    const std::string log = site.view_log(), rotated = log + ".1";
    ASSERT_TRUE(srv.wait_for("Using view", 10000, log)) << vlmtest::read_file(log);
    Client cl(srv.udp(), srv.tcp());
    EXPECT_EQ(0, cl.contact(TCP, 10).hdr.status);
    ASSERT_EQ(0, rename(log.c_str(), rotated.c_str()));

    kill(srv.pid(), SIGHUP);
    ASSERT_TRUE(srv.wait_for("Totals for", 10000, log)) << vlmtest::read_file(log) << vlmtest::read_file(rotated);
    EXPECT_NE(std::string::npos, vlmtest::read_file(log).find("initial contact         1")) << vlmtest::read_file(log);
    EXPECT_EQ(0, cl.null_call(TCP, 2));
    EXPECT_EQ(0, srv.wait_exit(10000));
    EXPECT_NE(std::string::npos, vlmtest::read_file(log).find("exiting, status = 0")) << vlmtest::read_file(log);
    const std::string old = vlmtest::read_file(rotated);
    EXPECT_NE(std::string::npos, old.find("Using view")) << old;
    EXPECT_EQ(std::string::npos, old.find("Totals for")) << old;
    EXPECT_EQ(std::string::npos, old.find("exiting")) << old;
    struct stat st {};
    ASSERT_EQ(0, stat(log.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777u);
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
    // Its own host-data directory for the broker's lookups made here: the
    // library finds that directory once a process.
    if (vlmtest::ran_in_own_process())
        return;
    Site site;
    const vlmtest::EnvGuard hostdata{{"VLM_HOSTDATA_DIR", site.hostdata().c_str()}};
    const tbs_uuid_t view = uuid_of(VIEW_UUID);
    auto looked_up = [&] {
        unsigned port = 0;
        return locbroker_lookup_port(&view, site.view().c_str(), VIEW_PROGRAM, "tcp", &port) == 0 ? (int)port : -1;
    };
    const std::string copy = site.root() + "/copy";
    const std::vector<std::string> env = {"VLM_TEST_LENSD_ZOMBIE_SECONDS=2"};
    const std::string refused = "Reason: the view is registered at " + site.view() +
                                ", and this directory is not that one (a copy of the view?): start the server there, "
                                "or register this directory with lensmkview\n";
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
