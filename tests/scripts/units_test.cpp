// The systemd units an installation holds, checked by systemd's own
// `systemd-analyze verify` for an instance on a view directory, in the
// build tree and in a tree installed elsewhere (where they name that
// tree's programs); skipped where the tool is missing. And hoistd's
// status on SIGTERM, which its unit counts a success.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/clocks.h"
#include "tests/support/testutil.h"

namespace {

const char *const kAnalyze = "/usr/bin/systemd-analyze";

TEST(ServiceUnits, PassSystemdAnalyzeVerify)
{
    if (access(kAnalyze, X_OK) != 0) GTEST_SKIP() << kAnalyze << " is not installed";
    vlmtest::TempDir prefix;
    const vlmtest::RunResult installed =
        vlmtest::run_program({VLM_CMAKE, "--install", VLM_BIN_DIR "/..", "--prefix", prefix.path()});
    ASSERT_EQ(0, installed.status) << installed.err;
    for (const std::string &tree : {std::string(VLM_BIN_DIR "/.."), prefix.path()}) {
        SCOPED_TRACE(tree);
        const std::string dir = tree + "/lib/systemd/system/";
        // An instance on the view directory /srv/views/my_view, as systemd-escape --path names it.
        const vlmtest::RunResult r = vlmtest::run_program(
            {kAnalyze, "verify", dir + "lensd@srv-views-my_view.service", dir + "hoistd@srv-views-my_view.service",
             dir + "lensmount@my_view.service"},
            {"SYSTEMD_LOG_COLOR=0"});
        EXPECT_EQ(0, r.status) << r.out << r.err;
        EXPECT_EQ("", r.out + r.err); // warnings (an unknown key, a missing program) are faults too
    }
    // What the units promise: hoistd's SIGTERM status 4 is a success; lensd
    // reloads with SIGHUP, which reopens its log.
    const std::string lensd = vlmtest::read_file(prefix / "lib/systemd/system/lensd@.service");
    const std::string hoistd = vlmtest::read_file(prefix / "lib/systemd/system/hoistd@.service");
    EXPECT_NE(std::string::npos, hoistd.find("\nSuccessExitStatus=4\n")) << hoistd;
    EXPECT_NE(std::string::npos, hoistd.find("\nExecStart=" + prefix.path() + "/bin/hoistd %f\n")) << hoistd;
    EXPECT_NE(std::string::npos, lensd.find("\nExecReload=/bin/kill -HUP $MAINPID\n")) << lensd;
    EXPECT_NE(std::string::npos, lensd.find("\nKillMode=mixed\n")) << lensd;

    // lensmount@ with the drop-in docs/operating.md writes: ordered after the
    // view's server, which it wants, and verified so.
    vlmtest::TempDir units;
    const std::string mount = vlmtest::read_file(prefix / "lib/systemd/system/lensmount@.service");
    EXPECT_NE(std::string::npos, mount.find("\nExecStart=" + prefix.path() + "/bin/lensmount %I /view/%I\n")) << mount;
    EXPECT_NE(std::string::npos, mount.find("\nType=forking\n")) << mount;
    for (const char *unit : {"lensmount@.service", "lensd@.service"})
        vlmtest::write_file(units / unit, vlmtest::read_file(prefix / (std::string("lib/systemd/system/") + unit)));
    const std::string doc = vlmtest::read_file(VLM_SOURCE_DIR "/docs/operating.md");
    const size_t at = doc.find("\n    mkdir -p /etc/systemd/system/lensmount@my_view.service.d\n");
    ASSERT_NE(std::string::npos, at) << "no drop-in in docs/operating.md";
    const size_t from = at + 1, end = doc.find("\n", doc.find("\n", from + 1) + 1);
    std::string dropin;
    std::istringstream lines(doc.substr(from, end - from));
    for (std::string line; std::getline(lines, line);)
        dropin += line.substr(4) + "\n";
    const vlmtest::RunResult made =
        vlmtest::run_program({"/bin/sh", "-ec", vlmtest::replace_all(dropin, "/etc/systemd/system", units.path())});
    ASSERT_EQ(0, made.status) << dropin << made.err;
    const std::string conf = vlmtest::read_file(units / "lensmount@my_view.service.d/server.conf");
    EXPECT_EQ("[Unit]\nWants=lensd@srv-views-my_view.service\nAfter=lensd@srv-views-my_view.service\n", conf);
    const vlmtest::RunResult r = vlmtest::run_program({kAnalyze, "verify", "lensmount@my_view.service"},
                                                      {"SYSTEMD_LOG_COLOR=0", "SYSTEMD_UNIT_PATH=" + units.path() + ":"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("", r.out + r.err);
}

using vlmtest::has;

// lensmount@'s mount point is /view/TAG made for a tag that is one path
// component only: its ExecStartPre, run as systemd runs it (the instance
// put in for %I as one argument, "$$" a "$"), makes the directory for a tag
// and refuses a path, "." or "..", an option or nothing, making nothing
// outside (lensmount itself refuses such a tag too).
TEST(ServiceUnits, TheMountUnitTakesATagAsANameOnly)
{
    const std::string unit = vlmtest::read_file(VLM_BIN_DIR "/../lib/systemd/system/lensmount@.service");
    const size_t at = unit.find("\nExecStartPre=/bin/sh -c '");
    ASSERT_NE(std::string::npos, at) << unit;
    const size_t from = unit.find('\'', at) + 1, to = unit.find('\'', from);
    ASSERT_EQ(" lensmount@ %I\n", unit.substr(to + 1, unit.find('\n', to) - to)) << unit;
    vlmtest::TempDir t;
    const std::string root = t / "root";
    ASSERT_EQ(0, mkdir(root.c_str(), 0755));
    // The unit's /view, here a directory beneath the test's; what lies next to it must stay as it is.
    const std::string script =
        vlmtest::replace_all(vlmtest::replace_all(unit.substr(from, to - from), "$$", "$"), "\"/view/", "\"" + root + "/view/");
    for (const char *tag : {"../../escaped", "a/b", "..", ".", "-x", ""}) {
        SCOPED_TRACE(std::string("tag \"") + tag + "\"");
        const vlmtest::RunResult r = vlmtest::run_program({"/bin/sh", "-c", script, "lensmount@", tag});
        EXPECT_NE(0, r.status);
        EXPECT_TRUE(has(r.err, "is not a view tag")) << r.err;
        EXPECT_NE(0, access((root + "/view").c_str(), F_OK)) << "nothing made";
        EXPECT_NE(0, access((t / "escaped").c_str(), F_OK));
    }
    const vlmtest::RunResult made = vlmtest::run_program({"/bin/sh", "-c", script, "lensmount@", "my_view"});
    EXPECT_EQ(0, made.status) << made.err;
    struct stat st;
    EXPECT_EQ(0, stat((root + "/view/my_view").c_str(), &st));
}

// The value of the unit's first "KEY=" line.
std::string unit_value(const std::string &unit, const std::string &key)
{
    const size_t at = unit.find("\n" + key + "=");
    if (at == std::string::npos) return "";
    const size_t from = at + key.size() + 2;
    return unit.substr(from, unit.find('\n', from) - from);
}

// The values of every "KEY=" line of the unit, in order.
std::vector<std::string> unit_values(const std::string &unit, const std::string &key)
{
    std::vector<std::string> out;
    for (size_t at = unit.find("\n" + key + "="); at != std::string::npos; at = unit.find("\n" + key + "=", at + 1)) {
        const size_t from = at + key.size() + 2;
        out.push_back(unit.substr(from, unit.find('\n', from) - from));
    }
    return out;
}

using vlmtest::replace_all;

// The indented block of docs/operating.md that starts with `first`, without
// its indentation; "" when there is none.
std::string operating_block(const std::string &first)
{
    const std::string doc = vlmtest::read_file(VLM_SOURCE_DIR "/docs/operating.md");
    const size_t at = doc.find("\n    " + first);
    if (at == std::string::npos) return "";
    std::string out;
    size_t line = at + 1;
    while (line < doc.size() && doc.compare(line, 4, "    ") == 0) {
        const size_t end = doc.find('\n', line);
        out += doc.substr(line + 4, end - line - 4) + "\n";
        line = end + 1;
    }
    return out;
}

// Processes a test started, each stopped with SIGTERM and waited for at the end.
struct Started {
    std::vector<pid_t> pids;
    ~Started()
    {
        for (const pid_t p : pids) kill(p, SIGTERM);
        for (const pid_t p : pids) waitpid(p, nullptr, 0);
    }
    void stop(pid_t p)
    {
        kill(p, SIGTERM);
        waitpid(p, nullptr, 0);
        std::erase(pids, p);
    }
};

// The lensd@ unit's ExecStart line run as systemd runs it (as root, with the
// unit's environment and the host's settings) for two users' views on a host
// set up for several users, then the documented logrotate, then a restart:
// each server writes its owner's log, every line naming its view and pid;
// after the rotation each reopens a fresh log of its owner's, and after the
// restart each goes on there, with no complaint about a log it cannot
// write. A second start of a view its server holds fails (status 1, no
// temporary server left behind), so that the unit's state says so, with
// the reason in the journal and in the owner's log, where the documented
// grep for trouble finds it.
TEST(ServiceUnits, EachOwnersLogSurvivesRotationAndRestartUnderTheUnit)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the unit's command as systemd does";
    for (const char *tool : {"/usr/bin/setpriv", "/usr/sbin/logrotate"})
        if (access(tool, X_OK) != 0) GTEST_SKIP() << "no " << tool;
    vlmtest::TempDir t;
    ASSERT_EQ(0, chmod(t.path().c_str(), 0755));
    const std::string hd = t / "hd";
    ASSERT_EQ(0, vlmtest::run_program({"/bin/sh", VLM_SOURCE_DIR "/scripts/mkhostdata.sh", hd}).status);
    const std::string unit = vlmtest::read_file(VLM_BIN_DIR "/../lib/systemd/system/lensd@.service");
    const std::string exec = unit_value(unit, "ExecStart"), home = unit_value(unit, "Environment");
    ASSERT_NE("", exec) << unit;
    ASSERT_EQ(0u, home.find("VELLUMHOME=")) << unit;
    std::vector<std::string> env = unit_values(unit, "Environment");
    env.push_back("VLM_HOSTDATA_DIR=" + hd); // from /etc/default/vellum

    struct User {
        uid_t uid;
        std::string tag, view;
        pid_t pid = -1;
        std::string log;
    } users[] = {{5721, "alice_view", t / "alice/alice_view", -1, ""}, {5722, "bob_view", t / "bob/bob_view", -1, ""}};
    for (User &u : users) {
        const std::string dir = u.view.substr(0, u.view.rfind('/'));
        ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
        ASSERT_EQ(0, chown(dir.c_str(), u.uid, u.uid));
        const vlmtest::RunResult made = vlmtest::run_program(
            {"/usr/bin/setpriv", "--reuid=" + std::to_string(u.uid), "--regid=" + std::to_string(u.uid), "--clear-groups",
             "/usr/bin/env", "VLM_HOSTDATA_DIR=" + hd, "/bin/sh", VLM_SOURCE_DIR "/scripts/mkview.sh", u.view, u.tag});
        ASSERT_EQ(0, made.status) << made.err;
        u.log = hd + "/log/view_log." + std::to_string(u.uid);
    }

    Started started;
    int n = 0;
    // The unit's command for the view, %f its path; what it prints is the journal.
    const auto start = [&](User &u) {
        std::vector<std::string> argv;
        std::istringstream words(replace_all(exec, "%f", u.view));
        for (std::string w; words >> w;) argv.push_back(w);
        int out = -1;
        const std::string journal = t / ("journal" + std::to_string(n++));
        const pid_t pid = vlmtest::start_program(argv, env, journal, &out);
        close(out);
        started.pids.push_back(pid);
        return std::make_pair(pid, journal);
    };
    const auto serving = [&](const User &u) {
        vlmtest::RunResult r;
        for (int i = 0; i < 1000 && r.status != 0; i++, usleep(20000))
            r = vlmtest::run_program({vlmtest::program_path("lensview"), u.tag, "check"}, env);
        return r.status == 0;
    };
    const auto owned_by = [](const std::string &path, uid_t uid) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == uid;
    };
    const auto wait_for = [](const std::string &path, const std::string &text) {
        for (int i = 0; i < 1000 && !has(vlmtest::read_file(path), text); i++) usleep(20000);
        return has(vlmtest::read_file(path), text);
    };

    for (User &u : users) {
        u.pid = start(u).first;
        ASSERT_TRUE(serving(u)) << u.tag;
        EXPECT_TRUE(owned_by(u.log, u.uid)) << u.log;
        EXPECT_TRUE(wait_for(u.log, "view " + u.tag + " pid " + std::to_string(u.pid) + " lensd: Ok: Using view " + u.view))
            << vlmtest::read_file(u.log);
    }
    EXPECT_FALSE(has(vlmtest::read_file(hd + "/log/view_log"), "Using view")) << "root's log is root's";

    // The documented rotation: the logs go to log/old, each server is told to reopen.
    const std::string rotate = operating_block("/var/adm/kestrel/vellum/log/view_log ");
    ASSERT_NE("", rotate) << "no logrotate configuration in docs/operating.md";
    vlmtest::write_file(t / "logrotate.conf", replace_all(replace_all(rotate, "/var/adm/kestrel/vellum", hd),
                                                         "/opt/kestrel/vellum/bin/lensview",
                                                         vlmtest::program_path("lensview")));
    const vlmtest::RunResult rotated =
        vlmtest::run_program({"/usr/sbin/logrotate", "-f", "-s", t / "logrotate.state", t / "logrotate.conf"});
    ASSERT_EQ(0, rotated.status) << rotated.out << rotated.err;
    for (const User &u : users) {
        EXPECT_TRUE(has(vlmtest::read_file(hd + "/log/old/view_log." + std::to_string(u.uid) + ".1"), "Using view " + u.view));
        EXPECT_TRUE(wait_for(u.log, "Totals for")) << u.log << ": no fresh log with the statistics";
        EXPECT_TRUE(owned_by(u.log, u.uid)) << u.log;
    }

    // A restart through the unit: each server logs on into its owner's fresh file.
    for (User &u : users) {
        started.stop(u.pid);
        const auto [pid, journal] = start(u);
        u.pid = pid;
        ASSERT_TRUE(serving(u)) << u.tag << vlmtest::read_file(journal);
        EXPECT_FALSE(has(vlmtest::read_file(journal), "Unable to open log file")) << vlmtest::read_file(journal);
        EXPECT_TRUE(wait_for(u.log, "view " + u.tag + " pid " + std::to_string(pid) + " lensd: Ok: Using view " + u.view))
            << vlmtest::read_file(u.log);
    }

    // A second start through the unit finds the view held: it ends with
    // status 1 at once, rather than a temporary server that would keep the
    // unit active (a temporary server of the old kind stops after a second
    // here, with status 0). The journal and the owner's log say why.
    env.push_back("VLM_TEST_LENSD_ZOMBIE_SECONDS=1");
    const auto [second, journal] = start(users[0]);
    int st = 0;
    ASSERT_EQ(second, waitpid(second, &st, 0));
    std::erase(started.pids, second);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st << vlmtest::read_file(journal);
    const std::string why = "The view at '" + users[0].view + "' cannot be served, and no temporary server is started for it";
    const std::string reason = "Reason: another server, pid " + std::to_string(users[0].pid) + ", holds the lock on " +
                               users[0].view + "/.pid\n";
    EXPECT_TRUE(has(vlmtest::read_file(journal), why)) << vlmtest::read_file(journal);
    EXPECT_TRUE(has(vlmtest::read_file(journal), reason)) << vlmtest::read_file(journal);
    // In the log, the reason names its view and pid as every line does.
    const std::string logged = "view alice_view pid " + std::to_string(second) + " " + reason;
    EXPECT_TRUE(wait_for(users[0].log, logged)) << vlmtest::read_file(users[0].log);
    EXPECT_FALSE(has(vlmtest::read_file(users[0].log), "Temporary server starting")) << vlmtest::read_file(users[0].log);
    EXPECT_TRUE(serving(users[0])) << "the server that holds the view goes on";
    std::string grep = operating_block("grep -E ");
    ASSERT_NE("", grep) << "no grep for the lines that mean trouble in docs/operating.md";
    const vlmtest::RunResult found =
        vlmtest::run_program({"/bin/sh", "-c", replace_all(grep, "/var/adm/kestrel/vellum", hd)});
    EXPECT_TRUE(has(found.out, users[0].log + ":")) << found.out << found.err;
    EXPECT_TRUE(has(found.out, "view alice_view pid " + std::to_string(second) + " lensd: Error: " + why)) << found.out;
    EXPECT_TRUE(has(found.out, logged)) << "the grep finds why too: " << found.out;
}

// A view in t (with the host-data directory t/hd) and `hoistd -d` on it,
// serving once this returns (its greeting read): its pid, and the
// environment it runs with (env and VLM_HOSTDATA_DIR).
pid_t start_hoistd(const vlmtest::TempDir &t, std::vector<std::string> *env)
{
    const std::string hostdata = t / "hd", view = t / "view";
    if (access(view.c_str(), F_OK) != 0) {
        EXPECT_EQ(0, mkdir(hostdata.c_str(), 0755));
        env->push_back("VLM_HOSTDATA_DIR=" + hostdata);
        EXPECT_EQ(0, vlmtest::run_program({"/bin/sh", VLM_SOURCE_DIR "/scripts/mkview.sh", view, "v"}, *env).status);
    }
    int out = -1;
    const pid_t pid = vlmtest::start_program({vlmtest::program_path("hoistd"), "-d", view}, *env, t / "err", &out);
    const std::string first = vlmtest::read_lines(out, 1);
    EXPECT_NE("", first) << vlmtest::read_file(t / "err");
    close(out);
    return pid;
}

// hoistd's status on each signal that stops it is the one its page lists
// with that signal, and the one its unit counts a success for the SIGTERM
// a service manager stops it with.
TEST(ServiceUnits, HoistdEndsWithTheStatusItsUnitCountsASuccess)
{
    vlmtest::TempDir t;
    std::vector<std::string> env;
    const std::string unit = vlmtest::read_file(VLM_BIN_DIR "/../lib/systemd/system/hoistd@.service");
    const std::string page = vlmtest::read_file(VLM_SOURCE_DIR "/docs/ref/hoistd.md");
    const std::string statuses = page.substr(page.find("\n## Exit status\n"));
    for (const auto &[sig, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}, std::pair{SIGHUP, "SIGHUP"}}) {
        SCOPED_TRACE(name);
        const pid_t pid = start_hoistd(t, &env);
        kill(pid, sig);
        int st = 0;
        ASSERT_EQ(pid, waitpid(pid, &st, 0));
        ASSERT_TRUE(WIFEXITED(st)) << vlmtest::read_file(t / "err");
        const std::string status = std::to_string(WEXITSTATUS(st));
        const size_t at = statuses.find("\n- `" + status + "`");
        ASSERT_NE(std::string::npos, at) << "status " << status << " is not listed";
        EXPECT_TRUE(has(statuses.substr(at, statuses.find("\n- ", at + 1) - at), name))
            << name << " ends hoistd with " << status << ", which the page lists without it";
        if (sig == SIGTERM) {
            EXPECT_EQ("4", status);
            EXPECT_TRUE(has(unit, "\nSuccessExitStatus=" + status + "\n")) << unit;
        }
    }
}

// hoistd stops by itself after 300 seconds without a request, with status 0
// (its clock driven here); the hoistd@ unit's restart policy starts a
// server that ended so again, as docs/operating.md says it does.
TEST(ServiceUnits, HoistdIsStartedAgainAfterItsIdleExit)
{
    vlmtest::TempDir t;
    ASSERT_EQ(0, chmod(t.path().c_str(), 0755)); // the clock is read as the view's owner
    vlmtest::ClockFile clock(t / "clock");
    std::vector<std::string> env = {"VLM_TEST_HOISTD_CLOCK=" + clock.path()};
    const pid_t pid = start_hoistd(t, &env);
    const std::string hostdata = t / "hd";
    const std::string records = vlmtest::run_program({"/bin/sh", "-c", "cat " + hostdata + "/locbroker/*"}).out;
    const size_t at = records.find("390516 2 tcp ");
    ASSERT_NE(std::string::npos, at) << records;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)atoi(records.c_str() + at + 13));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto connected = [&] {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(0, connect(fd, (sockaddr *)&addr, sizeof addr)) << strerror(errno);
        return fd;
    };
    // A null call answered: the server waits in its loop, its stop timed
    // from the clock as it stands.
    const int first_fd = connected();
    const uint32_t call[] = {htonl(0x80000028u), htonl(7), 0, htonl(2), htonl(390516), htonl(2), 0, 0, 0, 0, 0};
    ASSERT_EQ((ssize_t)sizeof call, write(first_fd, call, sizeof call));
    uint32_t reply[7];
    ASSERT_EQ((ssize_t)sizeof reply, read(first_fd, reply, sizeof reply));
    EXPECT_EQ(htonl(7), reply[1]);
    // The clock moved past the idle time; a connection that sends nothing
    // (no request to put the stop off) wakes the server to see it.
    clock.advance(301);
    const int fd = connected();
    int st = 0;
    ASSERT_EQ(pid, waitpid(pid, &st, 0));
    ASSERT_TRUE(WIFEXITED(st)) << vlmtest::read_file(t / "err");
    close(fd);
    close(first_fd);
    const int status = WEXITSTATUS(st);
    EXPECT_EQ(0, status) << vlmtest::read_file(t / "err");

    // systemd's Restart= settings, and whether each starts again a service
    // whose process exited by itself, cleanly (status 0) or not.
    const std::string unit = vlmtest::read_file(VLM_BIN_DIR "/../lib/systemd/system/hoistd@.service");
    const std::string restart = unit_value(unit, "Restart");
    const bool clean = status == 0;
    const struct {
        const char *setting;
        bool on_clean, on_unclean;
    } policies[] = {{"no", false, false},          {"always", true, true},       {"on-success", true, false},
                    {"on-failure", false, true},   {"on-abnormal", false, false}, {"on-abort", false, false},
                    {"on-watchdog", false, false}};
    bool restarts = false, known = false;
    for (const auto &p : policies)
        if (restart == p.setting) {
            known = true;
            restarts = clean ? p.on_clean : p.on_unclean;
        }
    ASSERT_TRUE(known) << "Restart=" << restart;
    EXPECT_TRUE(restarts) << "Restart=" << restart << " leaves hoistd@ down after its idle exit (status " << status << ")";
    EXPECT_NE(std::string::npos, unit_value(unit, "RestartSec").find_first_of("0123456789")) << unit;
    const std::string doc = vlmtest::read_file(VLM_SOURCE_DIR "/docs/operating.md");
    EXPECT_TRUE(has(doc, "without a request (status 0), and the unit starts it again")) << "docs/operating.md and the unit agree";
}

} // namespace
