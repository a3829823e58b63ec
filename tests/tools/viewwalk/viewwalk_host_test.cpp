// The view client on a host where something is wrong: a server that drops
// its connections, one that never answers and one whose kernel no longer
// takes connections (a stand-in in this process, named by a port record of
// root's), real servers stopped by SIGSTOP among running ones, a temporary
// server of a root's view, and another user's record naming a view's tag.
// Every wait is on the tool's clock, which the test moves.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/broker_records.h"
#include "tests/support/clocks.h"
#include "tests/support/testutil.h"
#include "tests/tools/viewwalk/viewwalk_fixture.h"

namespace {

using vlmtest::has;

// How a stand-in server treats what comes to it.
enum class StandInMode {
    RESET,   // takes each connection and resets it once a request came
    SILENT,  // takes each connection and its requests, and never answers
    FULL,    // its kernel takes no more connections (a full accept queue)
    REFUSED, // its port is closed: its kernel refuses every connection
};

// A stand-in for a view's server on a loopback port of this process, named
// by a port record of the view that this process (root) writes, so that the
// view's tag finds it. Its record goes with it.
class StandIn {
public:
    StandIn(const std::string &hostdata, const std::string &uuid, const std::string &storage, StandInMode mode)
        : mode_(mode), record_(hostdata + "/locbroker/" + uuid + "." + std::to_string(getpid()))
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listener_ < 0 || bind(listener_, (sockaddr *)&a, sizeof a) != 0 ||
            listen(listener_, mode == StandInMode::FULL ? 0 : 16) != 0 ||
            getsockname(listener_, (sockaddr *)&a, &len) != 0)
            throw std::runtime_error("no stand-in listener");
        port_ = ntohs(a.sin_port);
        if (mode == StandInMode::REFUSED) {
            close(listener_);
            listener_ = -1;
        } else if (mode == StandInMode::FULL) {
            // One connection fills a queue of backlog 0; the kernel drops
            // the next one's handshake, and its connect waits.
            filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (filler_ < 0 || connect(filler_, (sockaddr *)&a, sizeof a) != 0)
                throw std::runtime_error("cannot fill the stand-in's queue");
        } else {
            thread_ = std::thread([this] { serve(); });
        }
        vlmtest::write_file(record_, "390513 4 tcp " + std::to_string(port_) + " " + vlmtest::record_writer(getpid()) +
                                         " " + storage + "\n");
    }
    ~StandIn()
    {
        unlink(record_.c_str());
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        for (const int fd : conns_)
            close(fd);
        if (filler_ >= 0)
            close(filler_);
        if (listener_ >= 0)
            close(listener_);
    }
    StandIn(const StandIn &) = delete;
    StandIn &operator=(const StandIn &) = delete;

    // Bytes of requests received so far.
    size_t received() const { return received_; }
    unsigned port() const { return port_; }

private:
    void serve()
    {
        while (!stop_) {
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            for (const int fd : conns_)
                fds.push_back({fd, POLLIN, 0});
            if (poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0)
                    conns_.push_back(fd);
            }
            for (size_t i = 1; i < fds.size(); i++) {
                if (!(fds[i].revents & POLLIN))
                    continue;
                char buf[4096];
                const ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n > 0)
                    received_ += (size_t)n;
                if (mode_ == StandInMode::RESET) {
                    const linger reset{1, 0};
                    setsockopt(fds[i].fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                    close(fds[i].fd);
                    std::erase(conns_, fds[i].fd);
                }
            }
        }
    }

    StandInMode mode_;
    std::string record_;
    int listener_ = -1, filler_ = -1;
    unsigned port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> received_{0};
    std::vector<int> conns_;
};

// A host-data directory and root's views in t, made by mkview.
struct Host {
    vlmtest::TempDir t;
    std::string hostdata = t / "hd";
    vlmtest::ClockFile clock{t / "clock"};
    std::vector<std::string> env = {"VLM_HOSTDATA_DIR=" + hostdata, std::string("VELLUMHOME=") + VLM_BIN_DIR "/..",
                                    "VLM_TEST_LENSVIEW_CLOCK=" + clock.path()};
    Host()
    {
        if (chmod(t.path().c_str(), 0755) != 0 || mkdir(hostdata.c_str(), 0755) != 0)
            throw std::runtime_error("no host-data directory");
    }
    // A new view of root's tagged tag: its uuid.
    std::string mkview(const std::string &tag) const
    {
        const vlmtest::RunResult r =
            vlmtest::run_program({"/bin/sh", VLM_SOURCE_DIR "/scripts/mkview.sh", t / tag, tag}, env);
        if (r.status != 0)
            throw std::runtime_error("mkview: " + r.err);
        return r.out.substr(0, r.out.find('\n'));
    }
    vlmtest::RunResult lensview(const std::vector<std::string> &args) const
    {
        std::vector<std::string> argv{vlmtest::tool_path("viewwalk")};
        argv.insert(argv.end(), args.begin(), args.end());
        return vlmtest::run_program(argv, env);
    }
    // lensview run while the test moves its clock, once ready() holds.
    template <class Ready>
    walktest::ClockedRun lensview_on_clock(const std::vector<std::string> &args, Ready ready)
    {
        std::vector<std::string> argv{vlmtest::tool_path("viewwalk")};
        argv.insert(argv.end(), args.begin(), args.end());
        return walktest::run_with_clock(argv, env, clock, t / "lensview.err", ready);
    }
};

// Whether the process ended by a signal its sanitizers or the kernel sent
// (a crash), said with what it printed.
std::string crash_of(const vlmtest::RunResult &r)
{
    return r.signaled || has(r.err, "Sanitizer") || has(r.err, "runtime error") ? "crashed: " + r.err : "";
}

// A failed call never touches the connection the client library dropped:
// a server that resets each connection fails every command with status 1
// and the failure said. One whose port is closed runs but cannot be
// reached (6), said as a local server's; one that takes the request and
// never answers, or whose kernel takes no connection, is told apart, within
// the time-out, as a server that runs and does not answer (7).
TEST(ViewwalkHung, ADroppedOrSilentServerEndsTheCallWithItsOwnStatus)
{
    if (geteuid() != 0) GTEST_SKIP() << "the stand-in's port record is believed as root's";
    Host host;
    const std::string uuid = host.mkview("v");
    const std::string replica = "d0d0d0d0.11112222.3333.44:44:44:44:44:01";
    {
        StandIn reset(host.hostdata, uuid, host.t / "v", StandInMode::RESET);
        const std::vector<std::vector<std::string>> commands = {
            {"v", "check"}, {"v", "exit"}, {"v", "dump"}, {"v", replica, "/stg", "ls", "."}, {"v", replica, "/stg", "cat", "a"}};
        for (const auto &args : commands) {
            SCOPED_TRACE(args[args.size() - (args.size() > 2 ? 2 : 1)]);
            const vlmtest::RunResult r = host.lensview(args);
            EXPECT_EQ("", crash_of(r));
            EXPECT_EQ(1, r.status) << r.err;
            EXPECT_TRUE(has(r.err, "viewwalk: ")) << r.err;
        }
    }
    const std::string pid = "(pid " + std::to_string(getpid()) + ")";
    {
        // A local server that takes no connection is not another host's.
        StandIn refused(host.hostdata, uuid, host.t / "v", StandInMode::REFUSED);
        const vlmtest::RunResult r = host.lensview({"v", "check"});
        EXPECT_EQ(6, r.status) << r.err;
        EXPECT_TRUE(has(r.err, "viewwalk: the server of view v runs " + pid + " but does not take connections: "
                               "Connection refused\n"))
            << r.err;
    }
    {
        StandIn silent(host.hostdata, uuid, host.t / "v", StandInMode::SILENT);
        const walktest::ClockedRun run =
            host.lensview_on_clock({"--timeout", "5", "v", "check"}, [&] { return silent.received() > 0; });
        EXPECT_EQ("", crash_of(run.result));
        EXPECT_EQ("", run.stuck);
        EXPECT_EQ(7, run.result.status) << run.result.err;
        EXPECT_TRUE(has(run.result.err, "viewwalk: the server of view v " + pid + " runs but does not answer within 5 "
                                        "seconds: it is stopped, hung or busy"))
            << run.result.err;
        EXPECT_LE(run.moved, 7) << "one time-out, not the library's 300 s";
    }
    {
        StandIn full(host.hostdata, uuid, host.t / "v", StandInMode::FULL);
        const walktest::ClockedRun run =
            host.lensview_on_clock({"--timeout=5", "v", "check"}, [&] { return walktest::connecting_to(full.port()) > 0; });
        EXPECT_EQ("", run.stuck);
        EXPECT_EQ(7, run.result.status) << run.result.err;
        EXPECT_TRUE(has(run.result.err, "viewwalk: the server of view v " + pid + " runs but does not answer within 5 "
                                        "seconds"))
            << run.result.err;
        EXPECT_LE(run.moved, 7) << "the connection's wait is bounded too";
    }
}

// The host's list asks every view's server at once, each within the
// time-out: with two of three servers stopped (SIGSTOP) it is whole once
// the clock has moved one time-out (the default, 10 s), not one per stopped
// server; they are hung, the third running (status 8: not every view is
// served); --json says the same. A
// check of a stopped server says it does not answer (7) within the time-out.
TEST(ViewwalkHung, ListAsksEveryViewAtOnce)
{
    Host host;
    const std::vector<std::string> tags = {"up", "stopped1", "stopped2"};
    std::vector<std::string> uuids;
    for (const std::string &tag : tags)
        uuids.push_back(host.mkview(tag));
    std::vector<std::unique_ptr<walktest::Server>> servers;
    for (const std::string &tag : tags)
        servers.push_back(std::make_unique<walktest::Server>(host.t / (tag + ".out"), std::vector<std::string>{"-d", host.t / tag},
                                                             host.env));
    for (const std::string &tag : tags) {
        vlmtest::RunResult r;
        for (int i = 0; i < 1000 && r.status != 0; i++, usleep(20000))
            r = host.lensview({tag, "check"});
        ASSERT_EQ(0, r.status) << tag << ": " << r.err;
    }
    const unsigned ports[] = {walktest::view_tcp_port(host.hostdata, uuids[1]),
                              walktest::view_tcp_port(host.hostdata, uuids[2])};
    ASSERT_NE(0u, ports[0]);
    ASSERT_NE(0u, ports[1]);
    kill(servers[1]->pid, SIGSTOP);
    kill(servers[2]->pid, SIGSTOP);

    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "text");
        std::vector<std::string> args{"list"};
        if (json)
            args.push_back("--json");
        // Requests left waiting by the run before are not this run's.
        const int before[] = {walktest::unread_requests_at(ports[0]), walktest::unread_requests_at(ports[1])};
        const walktest::ClockedRun run = host.lensview_on_clock(args, [&] {
            return walktest::unread_requests_at(ports[0]) > before[0] && walktest::unread_requests_at(ports[1]) > before[1];
        });
        EXPECT_EQ("", run.stuck);
        ASSERT_EQ(8, run.result.status) << run.result.err;
        EXPECT_LE(run.moved, 10 + 2) << "the stopped servers were asked one after the other";
        const std::string &out = run.result.out;
        if (!json) {
            EXPECT_TRUE(has(out, "up root " + host.t / "up" + " running pid " + std::to_string(servers[0]->pid))) << out;
            for (int i : {1, 2})
                EXPECT_TRUE(has(out, tags[(size_t)i] + " root " + host.t / tags[(size_t)i] + " hung pid " +
                                         std::to_string(servers[(size_t)i]->pid) + " ")) << out;
        } else {
            vlmtest::write_file(host.t / "list.json", out);
            const vlmtest::RunResult parsed = vlmtest::run_program(
                {"/usr/bin/python3", "-c",
                 "import json,sys\nfor v in sorted(json.load(open(sys.argv[1])), key=lambda v: v['tag']):\n"
                 "  print(v['tag'], v['state'], v['pid'])",
                 host.t / "list.json"});
            EXPECT_EQ("stopped1 hung " + std::to_string(servers[1]->pid) + "\nstopped2 hung " +
                          std::to_string(servers[2]->pid) + "\nup running " + std::to_string(servers[0]->pid) + "\n",
                      parsed.out)
                << out << parsed.err;
        }
    }

    const int before = walktest::unread_requests_at(ports[0]);
    const walktest::ClockedRun check =
        host.lensview_on_clock({"stopped1", "check"}, [&] { return walktest::unread_requests_at(ports[0]) > before; });
    EXPECT_EQ("", crash_of(check.result));
    EXPECT_EQ("", check.stuck);
    EXPECT_EQ(7, check.result.status) << check.result.err;
    EXPECT_TRUE(has(check.result.err, "viewwalk: the server of view stopped1 (pid " + std::to_string(servers[1]->pid) +
                                          ") runs but does not answer within 10 seconds"))
        << check.result.err;
    EXPECT_LE(check.moved, 10 + 2);
}

// A temporary server of a view of root's runs as nobody, whose port record
// does not speak for the view: the list shows it as temporary, with its
// pid, never as the view's server, and a check says the view is not served
// (1), not that nothing runs, naming the log that says why (root's, who
// started it). exit sends it nothing and names the kill that stops it.
// check --wait ends at once on it and on a tag no view has (waiting changes
// neither), and waits its bound, on its clock, for a server not running.
TEST(ViewwalkHost, ATemporaryServerOfARootsViewIsListedAsSuch)
{
    if (geteuid() != 0) GTEST_SKIP() << "a temporary server of a root's view runs as nobody";
    Host host;
    host.mkview("roots_view");
    // Another view's records name the same directory, whose .view holds another uuid.
    const std::string other = "11111111.22223333.4444.55:66:77:88:99:02", view = host.t / "roots_view";
    vlmtest::write_file(host.hostdata + "/rgy/view_tag/" + other, "other_view\n");
    vlmtest::write_file(host.hostdata + "/rgy/view_object/" + other, view + "\n" + vlmtest::host_name() + "\n");
    walktest::Server temporary(host.t / "temporary.out", {"-u", other, view}, host.env); // not -d: it logs
    ASSERT_NE(0u, [&] {
        for (int i = 0; i < 1000 && walktest::view_tcp_port(host.hostdata, other) == 0; i++) usleep(20000);
        return walktest::view_tcp_port(host.hostdata, other);
    }()) << vlmtest::read_file(host.t / "temporary.out");

    const vlmtest::RunResult list = host.lensview({"list"});
    ASSERT_EQ(8, list.status) << list.err;
    EXPECT_TRUE(has(list.out, "other_view root " + view + " temporary pid " + std::to_string(temporary.pid) + " ")) << list.out;
    EXPECT_TRUE(has(list.out, "roots_view root " + view + " stopped\n")) << list.out;
    const vlmtest::RunResult check = host.lensview({"other_view", "check"});
    EXPECT_EQ(1, check.status) << check.err;
    const std::string pid = std::to_string(temporary.pid), log = host.hostdata + "/log/view_log";
    EXPECT_TRUE(has(check.err, "viewwalk: view other_view is not served: a temporary server runs for it (pid " + pid +
                                   ", as uid 65534), and its log " + log + " says why\n"))
        << check.err;
    EXPECT_TRUE(has(vlmtest::read_file(log), "pid " + pid + " Reason: the uuid asked for, " + other)) << vlmtest::read_file(log);
    const vlmtest::RunResult exit = host.lensview({"other_view", "exit"});
    EXPECT_EQ(1, exit.status) << exit.err;
    EXPECT_TRUE(has(exit.err, "says why; stop it with kill -TERM " + pid + " (as root or its user)")) << exit.err;
    EXPECT_EQ(0, kill(temporary.pid, 0)) << "nothing was sent to it";

    const struct {
        const char *tag;
        int status;
        long least, most; // the seconds the wait took on its clock, of the 5 it may take
        const char *err;
    } waits[] = {
        {"other_view", 1, 0, 4, "viewwalk: view other_view is not served: a temporary server runs for it"},
        {"no_view", 3, 0, 4, "viewwalk: no view is registered under the tag no_view"},
        {"roots_view", 5, 5, 7, "viewwalk: view roots_view is registered (storage "},
    };
    for (const auto &w : waits) {
        SCOPED_TRACE(w.tag);
        const walktest::ClockedRun run = host.lensview_on_clock({w.tag, "check", "--wait", "5"}, [] { return true; });
        EXPECT_EQ("", crash_of(run.result));
        EXPECT_EQ("", run.stuck);
        EXPECT_EQ(w.status, run.result.status) << run.result.err;
        EXPECT_TRUE(has(run.result.err, w.err)) << run.result.err;
        EXPECT_GE(run.moved, w.least);
        EXPECT_LE(run.moved, w.most);
    }
}

// A user's view keeps its tag when another local user plants records
// naming it later: the look-ups take the record made first, the planted
// one is not believed and said to be so, the owner's server is checked and
// listed as before, and the planted view is not listed under the tag.
TEST(ViewwalkHost, AnotherUsersLaterRecordDoesNotTakeATag)
{
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv to act as two users";
    constexpr uid_t ALICE = 5633, MALLORY = 5634;
    Host host;
    ASSERT_EQ(0, vlmtest::run_program({"/bin/sh", VLM_SOURCE_DIR "/scripts/mkhostdata.sh", host.hostdata}).status);
    const auto as = [&](uid_t uid, const std::string &script) {
        const std::string id = std::to_string(uid);
        std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "/usr/bin/env"};
        argv.insert(argv.end(), host.env.begin(), host.env.end());
        argv.insert(argv.end(), {"/bin/sh", "-c", script});
        return vlmtest::run_program(argv);
    };
    for (const uid_t u : {ALICE, MALLORY}) {
        const std::string home = host.t / ("home" + std::to_string(u));
        ASSERT_EQ(0, mkdir(home.c_str(), 0755));
        ASSERT_EQ(0, chown(home.c_str(), u, u));
    }
    const std::string alices_view = host.t / ("home" + std::to_string(ALICE)) + "/proj";
    const vlmtest::RunResult made = as(ALICE, "sh " VLM_SOURCE_DIR "/scripts/mkview.sh " + alices_view + " proj");
    ASSERT_EQ(0, made.status) << made.err;
    walktest::Server server(host.t / "alice.out", {"-d", alices_view}, host.env);
    vlmtest::RunResult r;
    for (int i = 0; i < 1000 && r.status != 0; i++, usleep(20000))
        r = host.lensview({"proj", "check"});
    ASSERT_EQ(0, r.status) << r.err;

    // Mallory's own storage directory and records, naming Alice's tag.
    const std::string planted = "0badc0de.00000000.0000.00:00:00:00:00:01";
    const std::string mallorys = host.t / ("home" + std::to_string(MALLORY)) + "/fake";
    const vlmtest::RunResult plant = as(MALLORY, "mkdir " + mallorys + " && printf '%s\\n%s\\n' " + mallorys + " " +
                                                     vlmtest::host_name() + " > " + host.hostdata + "/rgy/view_object/" +
                                                     planted + " && echo proj > " + host.hostdata + "/rgy/view_tag/" + planted);
    ASSERT_EQ(0, plant.status) << plant.err;

    r = host.lensview({"proj", "check"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(has(r.out, "\nit serves the view\n")) << r.out;
    EXPECT_TRUE(has(r.err, "viewwalk: Warning: The registry record view_tag/" + planted + " (uid " + std::to_string(MALLORY) +
                               ") names the tag \"proj\", which view_tag/"))
        << r.err;
    EXPECT_EQ(1u, vlmtest::count_of(r.err, planted)) << "said once: " << r.err;
    const vlmtest::RunResult list = host.lensview({"list"});
    EXPECT_EQ(0, list.status) << list.err;
    EXPECT_TRUE(has(list.out, "proj 5633 " + alices_view + " running pid " + std::to_string(server.pid))) << list.out;
    EXPECT_EQ(1u, vlmtest::count_of(list.out, "\n")) << list.out;

    // Mallory cannot make a view under the tag either.
    const vlmtest::RunResult refused = as(MALLORY, "sh " VLM_SOURCE_DIR "/scripts/mkview.sh " + mallorys + "2 proj");
    EXPECT_EQ(2, refused.status);
    EXPECT_TRUE(has(refused.err, "the tag proj is taken by view ")) << refused.err;
}

} // namespace
