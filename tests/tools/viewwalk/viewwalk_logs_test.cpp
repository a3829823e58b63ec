// The log rotation's signal: lensview reopen-logs sends SIGHUP to the view
// servers the tools believe and to nothing else a port record names.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/broker_records.h"
#include "tests/support/testutil.h"
#include "tests/tools/viewwalk/viewwalk_fixture.h"

namespace {

using vlmtest::has;

// A process that a SIGHUP ends (sleep), killed and reaped when destroyed.
struct Sleeper {
    pid_t pid = -1;
    int out = -1;
    Sleeper() { pid = vlmtest::start_program({"/bin/sleep", "100000"}, {}, "", &out); }
    ~Sleeper()
    {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        close(out);
    }
    Sleeper(const Sleeper &) = delete;
    Sleeper &operator=(const Sleeper &) = delete;
    bool alive() const { return waitpid(pid, nullptr, WNOHANG) == 0; }
};

} // namespace

// A running lensd of a registered view is signalled: it reopens its log (a
// new file at the log's name, after the old one was moved aside as the
// rotation does) and writes its statistics there. A live process that
// root's record names for a view but that is no lensd, and one another
// user's record names for the running view, are not signalled (a sleep
// that a SIGHUP would end lives on); the first is said. Run by another
// user, who cannot tell what root's processes run, it signals none of them.
TEST(ViewwalkLogs, ReopenLogsSignalsOnlyTheServersTheToolsBelieve)
{
    vlmtest::TempDir t;
    const std::string hostdata = t / "hd", view = t / "view", idle = t / "idle";
    ASSERT_EQ(0, chmod(t.path().c_str(), 0755));
    ASSERT_EQ(0, mkdir(hostdata.c_str(), 0755));
    const std::vector<std::string> env = {"VLM_HOSTDATA_DIR=" + hostdata, std::string("VELLUMHOME=") + VLM_BIN_DIR "/.."};
    const auto mkview = [&](const std::string &dir, const std::string &tag) { return walktest::mkview(env, dir, tag); };
    const std::string view_uuid = mkview(view, "served_view");
    const std::string idle_uuid = mkview(idle, "idle_view");
    const std::string tool = vlmtest::tool_path("viewwalk");
    walktest::Server server(t / "server.out", {view}, env);
    vlmtest::RunResult r;
    for (int i = 0; i < 500 && r.status != 0; i++, usleep(20000)) r = vlmtest::run_program({tool, "served_view", "check"}, env);
    ASSERT_EQ(0, r.status) << r.out << r.err;

    // root's record for the idle view naming a live process that is no
    // lensd, and a user's record for the served view naming another.
    Sleeper named_by_root, named_by_user;
    const std::string root_record = hostdata + "/locbroker/" + idle_uuid + "." + std::to_string(named_by_root.pid);
    vlmtest::write_file(root_record, "390513 4 tcp 40999 " + vlmtest::record_writer(named_by_root.pid) + " " + idle + "\n");
    const std::string user_record = hostdata + "/locbroker/" + view_uuid + "." + std::to_string(named_by_user.pid);
    vlmtest::write_file(user_record, "390513 4 tcp 40998 " + vlmtest::record_writer(named_by_user.pid) + " " + view + "\n");
    ASSERT_EQ(0, chown(user_record.c_str(), 5631, 5631));

    // The rotation moves the log aside first.
    const std::string log = hostdata + "/log/view_log";
    ASSERT_EQ(0, rename(log.c_str(), (log + ".1").c_str()));
    const vlmtest::RunResult h = vlmtest::run_program({tool, "reopen-logs"}, env);
    EXPECT_EQ(0, h.status) << h.out << h.err;
    EXPECT_EQ("the server of view served_view (pid " + std::to_string(server.pid) + ") reopens its log\n", h.out);
    EXPECT_TRUE(has(h.err, "the port record of view idle_view names pid " + std::to_string(named_by_root.pid) +
                               ", which does not run lensd: not signalled"))
        << h.err;
    EXPECT_FALSE(has(h.err, std::to_string(named_by_user.pid))) << h.err;
    std::string fresh;
    for (int i = 0; i < 2000 && !has(fresh, "Totals for"); i++, usleep(5000))
        fresh = access(log.c_str(), F_OK) == 0 ? vlmtest::read_file(log) : "";
    EXPECT_TRUE(has(fresh, "Totals for")) << "the statistics in a new log:\n" << fresh;
    EXPECT_TRUE(named_by_root.alive());
    EXPECT_TRUE(named_by_user.alive());

    // Another user cannot look at root's server: said, nothing signalled, 1.
    if (access("/usr/bin/setpriv", X_OK) != 0) return;
    const vlmtest::RunResult u = vlmtest::run_program(
        {"/usr/bin/setpriv", "--reuid=5631", "--regid=5631", "--clear-groups", tool, "reopen-logs"}, env);
    EXPECT_EQ(1, u.status) << u.out << u.err;
    EXPECT_EQ("", u.out);
    EXPECT_TRUE(has(u.err, "cannot tell whether pid " + std::to_string(server.pid) +
                               " of view served_view runs lensd (Permission denied): not signalled"))
        << u.err;
    EXPECT_TRUE(named_by_root.alive());
}
