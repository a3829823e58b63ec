// The promote server as a real process on a sample view: banners and
// start-up failures, registration beside lensd and rpcinfo, the wire replies,
// dispatch errors and statistics, the copy into repository storage, the
// caller checks, the exit request, the idle stop, a taken port, and peers
// that would hold the one thread up.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

#include "tests/cmd/hoistd/hoistd_client.h"
#include "tests/support/foreign_net.h"
#include "tests/support/xdrtest.h"

using namespace hoistdtest;

namespace {

constexpr const char *R1 = "0b000001.00000000.0000.00:00:00:00:00:01";
constexpr const char *R2 = "0b000002.00000000.0000.00:00:00:00:00:02";
constexpr const char *R3 = "0b000003.00000000.0000.00:00:00:00:00:03";
constexpr const char *R4 = "0b000004.00000000.0000.00:00:00:00:00:04";
constexpr const char *R_OTHER = "0b0000ff.00000000.0000.00:00:00:00:00:ff";

// The site made ready for a server that runs as the view's owner, with the
// log directory as the host set-up makes it: every user adds their own log.
void prepare(const Site &site)
{
    chmod(site.root().c_str(), 0755);
    give(site.view(), OWNER);
    const std::string logs = site.hostdata() + "/log";
    mkdir(logs.c_str(), 0755);
    chmod(logs.c_str(), 01777);
}

// Every port record of the view's servers, whichever process wrote it.
std::string all_records(const Site &site)
{
    std::string all;
    for (const auto &e : std::filesystem::directory_iterator(site.hostdata() + "/locbroker"))
        if (e.path().filename().string().rfind(VIEW_UUID, 0) == 0) all += vlmtest::read_file(e.path());
    return all;
}

// The promote log the server wrote for the view: its owner's
// (promote_log.<uid>) when started as root for another user's view.
std::string owners_promote_log(const Site &site)
{
    std::string all;
    for (const auto &e : std::filesystem::directory_iterator(site.hostdata() + "/log"))
        if (e.path().filename().string().rfind("promote_log", 0) == 0) all += vlmtest::read_file(e.path());
    return all;
}

Daemon::Options hoistd_options(std::vector<std::string> args = {"-d"}, std::vector<std::string> env = {},
                               bool hand_over = false)
{
    Daemon::Options o{std::move(args), "", {}, std::move(env), hand_over, ""};
    o.program = "hoistd";
    o.tcp_only = true;
    return o;
}

// A hoistd in debug mode on a prepared site, with its port found.
struct Served {
    Site site;
    bool ready = (prepare(site), true);
    Daemon srv;
    Promote cl;
    explicit Served(const Daemon::Options &o = hoistd_options()) : srv(site, o), cl(port(srv)) {}

    static int port(Daemon &d)
    {
        if (!d.find_ports()) throw std::runtime_error("hoistd did not start: " + d.output());
        return d.tcp();
    }
};

bool port_answers(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in sin = rpcw::loopback(port);
    const bool ok = connect(fd, reinterpret_cast<const sockaddr *>(&sin), sizeof sin) == 0;
    close(fd);
    return ok;
}

// Calls per row name over every statistics print in the output.
std::map<std::string, int> counted(const std::string &out)
{
    std::map<std::string, int> n;
    static const std::regex row(R"(^(NULL|contact|server exit|V1 copy do|copy do) +(\d+) )");
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_search(line, m, row)) n[m[1]] += std::stoi(m[2]);
    }
    return n;
}

} // namespace

TEST(Hoistd, BannersUsageAndStartupFailures)
{
    Site site;
    prepare(site);
    const std::string hoistd = vlmtest::program_path("hoistd");
    for (const char *opt : {"-Ver", "-Version", "-version", "-VerAll"}) {
        SCOPED_TRACE(opt);
        const auto r = vlmtest::run_program({hoistd, opt}, site.env());
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ(0u, r.out.rfind("hoistd                            ", 0)) << r.out;
        const bool all = strcmp(opt, "-VerAll") == 0;
        EXPECT_EQ(all ? 2 : 1, std::count(r.out.begin(), r.out.end(), '\n')) << r.out;
        EXPECT_EQ(all, r.out.find("\nlibnorvikview                     ") != std::string::npos) << r.out;
    }

    const struct {
        std::vector<std::string> args;
        const char *message;
    } failures[] = {
        // A usage error names what is wrong before the usage.
        {{}, "Error: No view storage directory given\nhoistd: Error: usage:hoistd <view_path>"},
        {{"-d"}, "Error: No view storage directory given\nhoistd: Error: usage:hoistd <view_path>"},
        {{"-d", "-x", site.view()}, "Error: Unknown option -x\nhoistd: Error: usage:hoistd <view_path>"},
        {{"-d", site.view(), "stray"},
         "Error: Unexpected argument after the view storage directory: stray\nhoistd: Error: usage:hoistd <view_path>"},
        {{site.view(), "-q"}, "Error: Unknown option -q\nhoistd: Error: usage:hoistd <view_path>"},
        {{"-d", site.root() + "/missing"}, "Unable to open file \"%R/missing\": No such file or directory."},
        {{"-d", site.hostdata()}, "%H is not a view"},
    };
    for (const auto &f : failures) {
        std::vector<std::string> argv{hoistd};
        argv.insert(argv.end(), f.args.begin(), f.args.end());
        std::string msg = f.message;
        msg = std::regex_replace(msg, std::regex("%R"), site.root());
        msg = std::regex_replace(msg, std::regex("%H"), site.hostdata());
        SCOPED_TRACE(msg);
        const auto r = vlmtest::run_program(argv, site.env());
        EXPECT_EQ(1, r.status);
        EXPECT_NE(std::string::npos, (r.out + r.err).find(msg)) << r.out << r.err;
    }

    // The usage lists every option the program takes.
    const auto u = vlmtest::run_program({hoistd, "-x"}, site.env());
    for (const char *opt : {"-d ", "-lb_tcp FD", "-Ver, -Version, -VerAll"})
        EXPECT_NE(std::string::npos, u.err.find(opt)) << opt << "\n" << u.err;

    // Without -d the messages go to promote_log; a start that fails says so
    // on standard error as well, and names the log.
    const std::string log = site.hostdata() + "/log/promote_log";
    for (const auto &f : {std::pair<std::string, std::string>{site.root() + "/missing",
                                                             "Unable to open file \"" + site.root() + "/missing\""},
                          {site.hostdata(), site.hostdata() + " is not a view"}}) {
        SCOPED_TRACE(f.first);
        const auto r = vlmtest::run_program({hoistd, f.first}, site.env());
        EXPECT_EQ(1, r.status);
        EXPECT_NE(std::string::npos, r.err.find("hoistd: Error: " + f.second)) << r.err;
        EXPECT_NE(std::string::npos, r.err.find("hoistd: see the log " + log + "\n")) << r.err;
        EXPECT_NE(std::string::npos, vlmtest::read_file(log).find(f.second)) << vlmtest::read_file(log);
    }

    // Another user cannot take on the owner's identity.
    const auto r = vlmtest::run_program({"/usr/bin/setpriv", "--reuid=" + std::to_string(NOBODY_ELSE),
                                         "--regid=" + std::to_string(NOBODY_ELSE), "--clear-groups", hoistd, "-d",
                                         site.view()},
                                        site.env());
    EXPECT_EQ(1, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find("Operation \"server_establish_identity_substituted\" failed")) << r.err;
}

// The start-up names the version that serves, as --version gives it; in
// daemon mode in the log. --help gives the usage on standard output.
TEST(Hoistd, TheStartUpLineNamesTheVersion)
{
    const vlmtest::RunResult v = vlmtest::run_program({vlmtest::program_path("hoistd"), "--version"});
    ASSERT_EQ(0, v.status) << v.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(v.out, m, std::regex("^hoistd +([0-9.]+) "))) << v.out;
    const std::string line = "Version: hoistd " + m[1].str() + " (built ";
    Served debug;
    EXPECT_TRUE(debug.srv.wait_for(line)) << debug.srv.output();
    Served daemon(hoistd_options({}));
    const std::string log = daemon.site.hostdata() + "/log/promote_log." + std::to_string(OWNER);
    EXPECT_TRUE(daemon.srv.wait_for("hoistd: Ok: " + line, 10000, log)) << owners_promote_log(daemon.site);
    const vlmtest::RunResult help = vlmtest::run_program({vlmtest::program_path("hoistd"), "--help"});
    EXPECT_EQ(0, help.status) << help.err;
    EXPECT_NE(std::string::npos, help.out.find("usage:hoistd <view_path>")) << help.out;
}

TEST(Hoistd, RegistersBesideLensdAndAnswersRpcinfoOnTcpOnly)
{
    if (access("/usr/sbin/rpcinfo", X_OK) != 0) GTEST_SKIP() << "rpcinfo is not installed";
    Site site;
    prepare(site);
    Daemon lensd(site, {{"-d"}, "", {}, {}, false, ""});
    ASSERT_TRUE(lensd.find_ports()) << lensd.output();

    rpcw::LocalRpcbind rpcb;
    if (!rpcb.ok()) GTEST_SKIP() << "no rpcbind on 127.0.0.1 and none could be started";
    for (bool hand_over : {false, true}) {
        SCOPED_TRACE(hand_over ? "handed-over socket" : "own socket");
        Daemon srv(site, hoistd_options({"-d"}, {}, hand_over));
        ASSERT_TRUE(srv.find_ports()) << srv.output();
        const std::string port = std::to_string(srv.tcp());
        const std::string lines = all_records(site);
        EXPECT_NE(std::string::npos, vlmtest::read_file(srv.record_file()).find("390516 2 tcp " + port + " "))
            << lines;
        EXPECT_NE(std::string::npos, lines.find("390513 4 udp " + std::to_string(lensd.udp()) + " ")) << lines;
        EXPECT_NE(std::string::npos, lines.find("390513 4 tcp " + std::to_string(lensd.tcp()) + " ")) << lines;

        rpcw::PortMapping map(PROMOTE_PROGRAM, {PROMOTE_VERSION}, srv.tcp(), srv.tcp());
        ASSERT_TRUE(map.ok());
        auto r = vlmtest::run_program({"/usr/sbin/rpcinfo", "-n", port, "-t", "127.0.0.1", "390516", "2"});
        EXPECT_EQ(0, r.status) << r.out << r.err;
        EXPECT_NE(std::string::npos, r.out.find("program 390516 version 2 ready and waiting")) << r.out << r.err;
        r = vlmtest::run_program({"/usr/sbin/rpcinfo", "-n", port, "-u", "127.0.0.1", "390516", "2"});
        EXPECT_NE(0, r.status) << r.out << r.err;
        EXPECT_EQ(std::string::npos, r.out.find("ready and waiting")) << r.out;

        // Stopping hoistd takes its line away and leaves lensd's.
        Promote cl(srv.tcp());
        EXPECT_EQ(0, cl.exit());
        EXPECT_EQ(0, srv.wait_exit(10000)) << srv.output();
        const std::string after = all_records(site);
        EXPECT_EQ(std::string::npos, after.find("390516 2 tcp")) << after;
        EXPECT_NE(std::string::npos, after.find("390513 4 tcp " + std::to_string(lensd.tcp()) + " ")) << after;
    }
    EXPECT_TRUE(lensd.alive());
}

TEST(Hoistd, WireRepliesDispatchErrorsAndStatistics)
{
    Served s(hoistd_options({"-d"}, {"VLM_TEST_HOISTD_STATS_SECONDS=1"}));
    Client &raw = s.cl.raw();
    // The first print, before any call: the header and a totals line of zeros.
    ASSERT_TRUE(s.srv.wait_for("----------calls--c/s--rt/call\nTotals        0  0.00         0%\n")) << s.srv.output();
    ASSERT_TRUE(s.srv.wait_for("View " + s.site.view() + ", on host: test_view\n")) << s.srv.output();

    using xdrtest::cat;
    using xdrtest::w;
    const bytes uuid = w({0x0a1b2c3d, 0x4e5f6071, 0x8293a4b5, 0xc6d7e8f9});
    for (uint32_t version : {4u, 3u}) {
        SCOPED_TRACE(version);
        const rpcw::reply_t r = raw.call_raw(TCP, 1, w({77, 0x1234, version}));
        ASSERT_EQ(0u, r.accept_stat);
        EXPECT_EQ(cat({w({0x1234, version == 4 ? 0u : 1007u, 4}), uuid}), r.results);
    }
    EXPECT_EQ(0u, raw.call_raw(TCP, 0, {}).accept_stat);
    EXPECT_TRUE(raw.call_raw(TCP, 0, {}).results.empty());
    for (uint32_t proc : {3u, 7u}) EXPECT_EQ(3u, raw.call_raw(TCP, proc, w({1, 2})).accept_stat) << proc; // PROC_UNAVAIL
    EXPECT_EQ(4u, raw.call_raw(TCP, 1, w({1, 2})).accept_stat); // GARBAGE_ARGS

    // A copy reply is the header alone; an absolute source is refused first.
    const bytes copy = cat({w({5, 0x99, 10}), bytes{'/', 'e', 't', 'c', '/', 'h', 'o', 's', 't', 's', 0, 0},
                            w({0, 0}), uuid, w({1, 0x78000000})});
    const rpcw::reply_t c = raw.call_raw(TCP, 4, copy);
    ASSERT_EQ(0u, c.accept_stat);
    EXPECT_EQ(w({0x99, 1051}), c.results);

    // Contact twice, the garbage request and the copy are counted; NULL, 3 and 7 never.
    std::map<std::string, int> n;
    const int64_t deadline = rpcw::now_ms() + 10000;
    while ((n = counted(s.srv.output()), n["contact"] < 3 || n["copy do"] < 1) && rpcw::now_ms() < deadline)
        usleep(50000);
    EXPECT_EQ(3, n["contact"]) << s.srv.output();
    EXPECT_EQ(1, n["copy do"]) << s.srv.output();
    EXPECT_EQ(0u, n.count("NULL") + n.count("V1 copy do")) << s.srv.output();
    EXPECT_TRUE(s.srv.alive());
}

TEST(Hoistd, CopyIntoRepositoryStorage)
{
    // Every line the refusals cause is written (the gate would keep one of a kind).
    Served s(hoistd_options({"-d"}, {"VLM_VIEW_CLIENT_LOG_WINDOW=0"}));
    const std::string root = s.site.root();
    const std::string view = s.site.view();
    std::string data;
    for (int i = 0; i < 20000; i++) data += std::to_string(i * 7919) + (i % 13 == 0 ? "\n" : " ");
    std::filesystem::create_directories(view + "/do");
    vlmtest::write_file(view + "/do/obj.o", data);
    std::filesystem::create_directories(root + "/outside");
    vlmtest::write_file(root + "/secret", "secret data\n");
    vlmtest::write_file(root + "/outside/target", "");
    vlmtest::write_file(root + "/outside/x", "secret data\n");
    symlink((root + "/secret").c_str(), (view + "/do/link").c_str());
    symlink((root + "/outside").c_str(), (view + "/dlink").c_str());

    make_repo(s.site, root + "/vob", R1, R1);
    for (const char *f : {"/vob/s/d1", "/vob/s/d2"}) {
        std::filesystem::create_directories(std::filesystem::path(root + f).parent_path());
        vlmtest::write_file(root + f, "");
    }
    vlmtest::write_file(root + "/vob/s/full", "data");
    std::filesystem::create_directories(root + "/vob/s/dir");
    symlink((root + "/outside/target").c_str(), (root + "/vob/s/esc").c_str());
    symlink((root + "/outside").c_str(), (root + "/vob/s/escdir").c_str());
    mkfifo((root + "/vob/s/fifo").c_str(), 0644);
    mkfifo((view + "/do/fifo").c_str(), 0644);
    make_repo(s.site, root + "/vob2", R2, R_OTHER);
    vlmtest::write_file(root + "/vob2/s1", "");
    make_repo(s.site, root + "/vob3", R3, R3, "rw,poolmap=cdft:" + root + "/pool");
    std::filesystem::create_directories(root + "/pool/sub");
    vlmtest::write_file(root + "/pool/sub/target", "");
    // Everything belongs to the owner, so only the server's checks keep it in bounds.
    for (const char *d : {"/outside", "/secret", "/vob", "/vob2", "/vob3", "/pool"}) give(root + d, OWNER);
    give(view, OWNER);

    const struct {
        const char *what;
        uint32_t caller;
        std::string src;
        const char *replica;
        std::string dest;
        int status;
        std::string copied;    // must then hold the source's data
        std::string untouched; // must keep what it held
    } cases[] = {
        {"into an empty file", OWNER, "do/obj.o", R1, "s/d1", 0, "/vob/s/d1", ""},
        {"a file with data", OWNER, "do/obj.o", R1, "s/full", TBS_ST_EPERM, "", "/vob/s/full"},
        {"a missing destination", OWNER, "do/obj.o", R1, "s/nope", TBS_ST_NOT_FOUND, "", ""},
        {"another replica's storage", OWNER, "do/obj.o", R2, "s1", TBS_ST_VOB_ERROR, "", "/vob2/s1"},
        {"no tag record", OWNER, "do/obj.o", R4, "s/d2", TBS_ST_ERROR, "", "/vob/s/d2"},
        {"an absolute source, before the registry", OWNER, "/etc/hosts", R4, "s/d2", TBS_ST_EPERM, "", "/vob/s/d2"},
        {"a ../ source", OWNER, "../secret", R1, "s/d2", TBS_ST_EPERM, "", "/vob/s/d2"},
        {"a symbolic-link source", OWNER, "do/link", R1, "s/d2", TBS_ST_EPERM, "", "/vob/s/d2"},
        {"a source under a linked directory", OWNER, "dlink/x", R1, "s/d2", TBS_ST_EPERM, "", "/vob/s/d2"},
        {"a missing source", OWNER, "do/missing", R1, "s/d2", TBS_ST_ENOENT, "", "/vob/s/d2"},
        {"a ../ destination", OWNER, "do/obj.o", R1, "../outside/target", TBS_ST_EPERM, "", "/outside/target"},
        {"a symbolic-link destination", OWNER, "do/obj.o", R1, "s/esc", TBS_ST_EPERM, "", "/outside/target"},
        {"a destination under a linked directory", OWNER, "do/obj.o", R1, "s/escdir/target", TBS_ST_EPERM, "",
         "/outside/target"},
        {"a fifo destination, without waiting for a reader", OWNER, "do/obj.o", R1, "s/fifo", TBS_ST_ERROR, "", ""},
        {"a fifo source, without waiting for a writer", OWNER, "do/fifo", R1, "s/d2", TBS_ST_ERROR, "", "/vob/s/d2"},
        {"a directory destination", OWNER, "do/obj.o", R1, "s/dir", 0, "/vob/s/dir/obj.o", ""},
        {"a pool-mapped destination", OWNER, "do/obj.o", R3, "cdft/sub/target", 0, "/pool/sub/target", ""},
        {"a caller neither owner nor root", NOBODY_ELSE, "do/obj.o", R1, "s/d2", TBS_ST_EACCES, "", "/vob/s/d2"},
        {"root", 0, "do/obj.o", R1, "s/d2", 0, "/vob/s/d2", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string before = c.untouched.empty() ? "" : vlmtest::read_file(root + c.untouched);
        s.cl.raw().uid = c.caller;
        s.cl.raw().reconnect();
        EXPECT_EQ(c.status, s.cl.copy(c.src, c.replica, c.dest)) << s.srv.output();
        if (!c.copied.empty()) {
            const auto r = vlmtest::run_program({"/usr/bin/cmp", view + "/do/obj.o", root + c.copied});
            EXPECT_EQ(0, r.status) << r.out << r.err;
        }
        if (!c.untouched.empty()) {
            EXPECT_EQ(before, vlmtest::read_file(root + c.untouched));
        }
    }
    EXPECT_FALSE(std::filesystem::exists(root + "/vob/s/nope"));
    EXPECT_FALSE(std::filesystem::exists(root + "/vob3/cdft"));
    EXPECT_TRUE(s.srv.alive());
    EXPECT_NE(std::string::npos, s.srv.output().find("Overwrite of destination DO " + root + "/vob/s/full disallowed"));
    EXPECT_NE(std::string::npos, s.srv.output().find("Pathname for DO copy must be view_relative: ../secret"));
    EXPECT_NE(std::string::npos, s.srv.output().find(root + "/vob2 is not a VOB"));
}

// The lines callers cause go through lensd's gate: one of a kind per caller
// host in a window, and none past the log's bound; and a caller's text in a
// line shows its control characters escaped, so it cannot forge a line or
// send the terminal escapes.
TEST(Hoistd, CallersLinesAreBoundedAndEscaped)
{
    const struct {
        const char *what;
        std::vector<std::string> env;
        size_t most; // bytes the log may hold after the flood
    } rows[] = {
        {"one line of a kind in a window", {}, 4096},
        {"every line, up to the log's bound", {"VLM_VIEW_CLIENT_LOG_WINDOW=0", "VLM_VIEW_CLIENT_LOG_BYTES=16384"},
         16384 + 4096},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        Served s(hoistd_options({}, row.env));
        EXPECT_EQ(TBS_ST_EPERM, s.cl.copy("../a\nhoistd: Error: forged\x1b[2J\xff", R1, "s/d1"));
        for (int i = 0; i < 2000; i++)
            ASSERT_EQ(TBS_ST_EPERM, s.cl.copy("../" + std::string(400, 'x') + std::to_string(i), R1, "s/d1"));
        const std::string text = owners_promote_log(s.site);
        EXPECT_LE(text.size(), row.most);
        EXPECT_NE(std::string::npos, text.find("../a\\x0ahoistd: Error: forged\\x1b[2J\\xff")) << text.substr(0, 2000);
        EXPECT_EQ(std::string::npos, text.find("\nhoistd: Error: forged")) << text.substr(0, 2000);
        EXPECT_EQ(std::string::npos, text.find('\x1b'));
        EXPECT_TRUE(s.srv.alive());
    }
}

TEST(Hoistd, OnlyOwnerOrRootStopsIt)
{
    Served s;
    Client &raw = s.cl.raw();
    raw.uid = NOBODY_ELSE;
    EXPECT_EQ(TBS_ST_EACCES, s.cl.exit());
    // uid 0 counts as root only from a reserved port.
    raw.uid = 0;
    raw.reserved = false;
    raw.reconnect();
    EXPECT_EQ(TBS_ST_EACCES, s.cl.exit());
    raw.reserved = true;
    raw.reconnect();
    raw.uid = OWNER;
    raw.auth_none = true;
    EXPECT_EQ(TBS_ST_EACCES, s.cl.exit());
    EXPECT_EQ(0, s.cl.contact(4).hdr.status); // contact stays open to anyone
    EXPECT_TRUE(s.srv.alive());

    // A copy request cut after its paths: refused, and what was decoded is
    // freed (the sanitizer's leak check runs at the exit below).
    bytes cut = xdrtest::cat({xdrtest::w({1, 2}), xdrtest::str("do/x"), xdrtest::str("n"), xdrtest::str("a")});
    raw.auth_none = false;
    EXPECT_EQ(4u, raw.call_raw(TCP, PROMOTE_PROC_COPY_DO, cut).accept_stat);
    EXPECT_EQ(0, s.cl.exit());
    EXPECT_EQ(0, s.srv.wait_exit(10000)) << s.srv.output();
    EXPECT_NE(std::string::npos, s.srv.output().find("Exiting, status = 0\n")) << s.srv.output();
    EXPECT_FALSE(port_answers(s.srv.tcp()));
}

// A caller on another host is believed as the user it claims only when
// VLM_TRUSTED_HOSTS names its address: the view's owner asking for a copy
// or the server's exit from an untrusted host is nobody and refused; from a
// trusted one both are done. Two network namespaces on a veth pair stand in
// for the view's host and the caller's.
TEST(HoistdHosts, RemoteCallersAreBelievedOnlyFromTrustedHosts)
{
    vlmtest::TwoHosts hosts;
    if (!hosts.why().empty()) GTEST_SKIP() << "no network namespaces: " << hosts.why();
    const char *const server = vlmtest::TwoHosts::SERVER_ADDR;
    const struct {
        const char *trusted;
        int status; // of the owner's copy and exit from the caller's host
    } rows[] = {
        {"", TBS_ST_EACCES},
        {"192.0.2.9", TBS_ST_EACCES},
        {vlmtest::TwoHosts::CLIENT_ADDR, 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string("VLM_TRUSTED_HOSTS=") + row.trusted);
        std::vector<std::string> env = {std::string("VLM_LISTEN_ADDRESSES=") + server};
        if (*row.trusted != '\0') env.push_back(std::string("VLM_TRUSTED_HOSTS=") + row.trusted);
        Daemon::Options o = hoistd_options({"-d"}, env);
        o.wrapper = hosts.on_server({});
        Site site;
        prepare(site);
        std::filesystem::create_directories(site.view() + "/do");
        vlmtest::write_file(site.view() + "/do/obj.o", "the object's data\n");
        make_repo(site, site.root() + "/vob", R1, R1);
        std::filesystem::create_directories(site.root() + "/vob/s");
        vlmtest::write_file(site.root() + "/vob/s/d1", "");
        give(site.root() + "/vob", OWNER);
        give(site.view(), OWNER);
        Daemon srv(site, o);
        ASSERT_TRUE(srv.find_ports()) << srv.output();
        const int tcp = ports_on(vlmtest::read_file(srv.record_file()), server).first;
        ASSERT_NE(0, tcp) << vlmtest::read_file(srv.record_file());
        const auto from_afar = [&](const std::function<int(Promote &)> &call) {
            return hosts.from_client([&] {
                Promote cl(tcp);
                cl.raw().host = server;
                return call(cl);
            });
        };
        EXPECT_EQ(row.status, from_afar([](Promote &cl) { return cl.copy("do/obj.o", R1, "s/d1"); })) << srv.output();
        EXPECT_EQ(row.status == 0 ? "the object's data\n" : "", vlmtest::read_file(site.root() + "/vob/s/d1"));
        EXPECT_EQ(row.status, from_afar([](Promote &cl) { return cl.exit(); })) << srv.output();
        if (row.status != 0) {
            EXPECT_TRUE(srv.alive()) << srv.output();
            // The owner on the view's host, from a socket of the owner's, is the owner.
            EXPECT_EQ(0, hosts.from_server([&] {
                (void)setfsuid(OWNER); // this thread's alone, and it ends with the call
                Promote cl(tcp);
                cl.raw().host = server;
                return cl.exit();
            }));
        }
        EXPECT_EQ(0, srv.wait_exit(10000)) << srv.output();
    }
}

TEST(Hoistd, IdleStopIsPushedBackByEachRequest)
{
    // The server's clock: the seconds in a file, which stands still until
    // the test rewrites it (whole, by a rename).
    vlmtest::TempDir dir;
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0755)); // read by the owner, whose identity the server takes
    const std::string clock = dir / "clock";
    const auto set_clock = [&](int seconds) {
        vlmtest::write_file(clock + ".new", std::to_string(seconds) + "\n");
        ASSERT_EQ(0, rename((clock + ".new").c_str(), clock.c_str()));
    };
    set_clock(1000);
    // Without -d: the log gets no exit line at a normal end.
    Served s(hoistd_options({}, {"VLM_TEST_HOISTD_IDLE_SECONDS=2", "VLM_TEST_HOISTD_CLOCK=" + clock}));
    // A request each second: had one not pushed the stop back, the next but
    // one would find the server gone.
    for (int t = 1000; t <= 1003; t++) {
        set_clock(t);
        ASSERT_EQ(0, s.cl.contact(4).hdr.status) << "stopped while requests came, at " << t;
    }
    set_clock(1005); // two seconds after the last request
    EXPECT_EQ(0, s.srv.wait_exit(10000));
    const std::string log = owners_promote_log(s.site);
    EXPECT_EQ(std::string::npos, log.find("Exiting")) << log;
}

TEST(Hoistd, TakenPortEndsTheStartWithStatusOne)
{
    int port = 0;
    const int taken = bound_socket(SOCK_STREAM, &port);
    Site site;
    prepare(site);
    Daemon srv(site, hoistd_options({"-d"}, {"VLM_LOCBROKER_PORT=" + std::to_string(port)}));
    EXPECT_EQ(1, srv.wait_exit(10000)) << srv.output();
    EXPECT_NE(std::string::npos, srv.output().find("Exiting, status = 1\n")) << srv.output();
    EXPECT_EQ(std::string::npos, all_records(site).find("390516"));
    close(taken);
}

// A pool that fills up mid-copy: the reply says so and the destination is
// left as it was, empty or absent. Runs in a private mount namespace, where
// the test may mount a small file system.
TEST(HoistdNs, FullPoolLeavesTheDestinationAsItWas)
{
    bool refused = false;
    const std::string out = vlmtest::run_test_in_mount_namespace("HoistdNs.ChildOnlyFullPool", {"VLM_NS_CHILD=1"},
                                                                 &refused);
    if (refused) GTEST_SKIP() << "private mount namespace refused: " << out;
    EXPECT_EQ("", out);
}

TEST(HoistdNs, ChildOnlyFullPool)
{
    if (getenv("VLM_NS_CHILD") == nullptr) GTEST_SKIP() << "runs inside FullPoolLeavesTheDestinationAsItWas";
    Served s(hoistd_options({"-d"}, {"VLM_VIEW_CLIENT_LOG_WINDOW=0"})); // both failures' lines written
    const std::string root = s.site.root();
    std::filesystem::create_directories(s.site.view() + "/do");
    vlmtest::write_file(s.site.view() + "/do/big.o", std::string(1 << 20, 'x'));
    make_repo(s.site, root + "/vob", R1, R1);
    const std::string pool = root + "/vob/s";
    mkdir(pool.c_str(), 0755);
    const std::string opts = "size=256k,mode=0755,uid=" + std::to_string(OWNER) + ",gid=" + std::to_string(OWNER);
    ASSERT_EQ(0, mount("tmpfs", pool.c_str(), "tmpfs", 0, opts.c_str())) << strerror(errno);
    vlmtest::write_file(pool + "/empty", "");
    mkdir((pool + "/dir").c_str(), 0755);
    give(root + "/vob", OWNER);

    EXPECT_EQ(TBS_ST_ENOSPC, s.cl.copy("do/big.o", R1, "s/empty")); // ENOSPC, passed on
    struct stat st{};
    ASSERT_EQ(0, stat((pool + "/empty").c_str(), &st));
    EXPECT_EQ(0, st.st_size);
    EXPECT_EQ(TBS_ST_ENOSPC, s.cl.copy("do/big.o", R1, "s/dir"));
    EXPECT_FALSE(std::filesystem::exists(pool + "/dir/big.o"));
    EXPECT_NE(std::string::npos, s.srv.output().find("Error copying do/big.o to " + pool + "/dir/big.o"));
    umount(pool.c_str());
}

TEST(Hoistd, RelativeStoragePathIsServed)
{
    Site site;
    prepare(site);
    Daemon::Options o = hoistd_options();
    o.dir = "v";
    o.cwd = site.root();
    Daemon srv(site, o);
    ASSERT_TRUE(srv.find_ports()) << srv.output();
    EXPECT_TRUE(srv.wait_for("View " + site.view() + ", on host: test_view\n")) << srv.output();
    EXPECT_NE(std::string::npos, vlmtest::read_file(srv.record_file()).find(" " + site.view() + "\n"));
    Promote cl(srv.tcp());
    EXPECT_EQ(0, cl.contact(4).hdr.status);
    EXPECT_EQ(0, cl.exit());
    EXPECT_EQ(0, srv.wait_exit(10000)) << srv.output();
}

// --- Hostile peers ------------------------------------------------------------------------

namespace {

// How long another caller's answer may take: a guard against a hang alone.
// What the rows check is the order: the answer comes while the hostile peer
// still holds its connection and the server's clock stands still, so that
// no deadline of the server can have fired; a server that waits for its
// peer answers only once it has given the peer up, 35 s later.
constexpr int GUARD_MS = 60000;

// A hoistd whose timers and connection deadlines run on a clock the test
// drives, its connections' send buffers small (so that a reply the peer
// does not read stays with the server after a few KiB), and the hostile
// peers' connections, held until the row ends.
struct Besieged {
    vlmtest::TempDir dir;
    bool readable = chmod(dir.path().c_str(), 0755) == 0; // by the owner, whose identity the server takes
    DrivenClock clock{dir.path(), "VLM_TEST_HOISTD_CLOCK"};
    Served s{options(clock)};
    std::vector<int> held;

    static Daemon::Options options(const DrivenClock &c)
    {
        Daemon::Options o = hoistd_options({"-d"}, {c.env()}, true);
        o.tcp_sndbuf = 4096;
        return o;
    }
    ~Besieged()
    {
        for (int fd : held) close(fd);
    }
    // A connection held until the row ends; rcvbuf narrows its receive buffer.
    int connect(int rcvbuf = 0)
    {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) throw std::runtime_error("socket failed");
        held.push_back(fd);
        if (rcvbuf > 0) (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        const sockaddr_in sin = rpcw::loopback(s.srv.tcp());
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&sin), sizeof sin) != 0)
            throw std::runtime_error("connect failed");
        return fd;
    }
    // The clock moved on by seconds, and the timers due by then run.
    void advance(int seconds) { clock.advance(s.cl.raw(), seconds); }
};

// Whether the server has closed the connection (its end of file or reset
// has come), waiting at most wait_ms. Reads nothing: replies the peer has
// not read stay where they are, and so does the server's queue.
bool closed_by_server(int fd, int wait_ms = 0)
{
    pollfd p{fd, POLLRDHUP, 0};
    return poll(&p, 1, wait_ms) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Another caller, on a connection of its own, gets its contact answered
// while every hostile connection is still open.
::testing::AssertionResult answered_while_held(Besieged &b)
{
    static uint32_t xid = 500;
    xid++;
    const bytes args = xdrtest::w({(uint32_t)time(nullptr), xid, PROMOTE_PROTOCOL_VERSION});
    const bytes call =
        rpcw::call_msg(xid, PROMOTE_PROGRAM, PROMOTE_VERSION, PROMOTE_PROC_CONTACT, rpcw::FL_NONE, {}, args);
    rpcw::reply_t r;
    try {
        r = rpcw::tcp_call(b.s.srv.tcp(), call, GUARD_MS);
    } catch (const std::exception &e) {
        return ::testing::AssertionFailure() << "another caller got no answer: " << e.what();
    }
    if (r.accept_stat != 0 || r.results.size() != 28 || rpcw::get32(r.results, 0) != xid ||
        rpcw::get32(r.results, 4) != 0)
        return ::testing::AssertionFailure() << "another caller's contact was not answered as it should be";
    for (int fd : b.held)
        if (closed_by_server(fd))
            return ::testing::AssertionFailure() << "answered only after a hostile peer was closed";
    return ::testing::AssertionSuccess();
}

// The connection is closed 35 s after `since` on the server's clock, and
// not before: the clock moves to just short of it, then past it.
void closed_at_the_deadline(Besieged &b, int fd, int since)
{
    b.advance(34 - since);
    EXPECT_FALSE(closed_by_server(fd)) << "closed before its deadline";
    b.advance(3);
    EXPECT_TRUE(closed_by_server(fd, GUARD_MS)) << "still open past its deadline";
}

// A record's fragment header that announces 200 bytes, and a call header.
bytes record_start()
{
    bytes b;
    rpcw::put32(b, 0x80000000u | 200);
    const bytes call = rpcw::call_msg(9, PROMOTE_PROGRAM, PROMOTE_VERSION, PROMOTE_PROC_CONTACT);
    b.insert(b.end(), call.begin(), call.end());
    return b;
}

// Half a record header (two bytes of four), then silence: the record's
// deadline runs from its first byte.
void half_header(Besieged &b)
{
    const int fd = b.connect();
    const uint8_t half[] = {0x80, 0x00};
    ASSERT_EQ(2, send(fd, half, sizeof half, MSG_NOSIGNAL));
    ASSERT_TRUE(answered_while_held(b));
    closed_at_the_deadline(b, fd, 0);
}

// One byte at a time of a record that announces more than is sent, the
// next byte only once another caller has been answered; a byte sent late
// does not put the record's deadline back.
void trickle(Besieged &b)
{
    const int fd = b.connect();
    for (const uint8_t byte : record_start()) {
        ASSERT_EQ(1, send(fd, &byte, 1, MSG_NOSIGNAL));
        ASSERT_TRUE(answered_while_held(b));
    }
    b.advance(30);
    const uint8_t more = 0;
    ASSERT_EQ(1, send(fd, &more, 1, MSG_NOSIGNAL));
    ASSERT_TRUE(answered_while_held(b));
    closed_at_the_deadline(b, fd, 30);
}

// Sends what the peer takes, until all is sent or the connection fails.
void send_while_open(int fd, const bytes &b)
{
    for (size_t off = 0; off < b.size();) {
        const ssize_t n = send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += (size_t)n;
    }
}

// NULL calls, one record each.
bytes null_calls(uint32_t first_xid, int n)
{
    bytes calls;
    for (int i = 0; i < n; i++) {
        const bytes rec = rpcw::record(rpcw::call_msg(first_xid + (uint32_t)i, PROMOTE_PROGRAM, PROMOTE_VERSION, 0));
        calls.insert(calls.end(), rec.begin(), rec.end());
    }
    return calls;
}

// Three callers that each send 1,500 NULL calls and never read a reply:
// 42 KB of replies, several times what the sockets between them take, so
// that the rest waits in the server's queue (within its bound). When they
// go on asking, each is closed as its queue would pass the bound.
void never_read(Besieged &b)
{
    std::vector<int> fds;
    for (int c = 0; c < 3; c++) {
        fds.push_back(b.connect(4096));
        rpcw::send_all(fds.back(), null_calls(1000, 1500));
    }
    ASSERT_TRUE(answered_while_held(b));
    const bytes more = null_calls(3000, 3000);
    for (int fd : fds) {
        send_while_open(fd, more);
        EXPECT_TRUE(closed_by_server(fd, GUARD_MS)) << "still open past its queue's bound";
    }
    EXPECT_NE(std::string::npos, b.s.srv.output().find("its queued reply bytes would pass 65536 bytes"))
        << b.s.srv.output();
}

// A connection that sends nothing: closed once it has been silent for ten
// minutes of the server's clock (the runtime's rule for every server on it),
// not before; another caller is answered meanwhile.
void falls_silent(Besieged &b)
{
    const int fd = b.connect();
    ASSERT_TRUE(answered_while_held(b));
    // In steps shorter than the server's own idle stop, which each step's
    // call on the test's connection puts back.
    b.advance(200);
    b.advance(200);
    b.advance(199);
    EXPECT_FALSE(closed_by_server(fd)) << "closed before it was silent for 600 s";
    ASSERT_TRUE(answered_while_held(b));
    b.advance(2);
    EXPECT_TRUE(closed_by_server(fd, GUARD_MS)) << "still open after 601 s of silence";
}

struct HostileRow {
    const char *name;
    void (*play)(Besieged &);
};

void PrintTo(const HostileRow &r, std::ostream *os) { *os << r.name; }

const HostileRow HOSTILE_ROWS[] = {
    {"half a record header", half_header},
    {"a record trickled a byte at a time", trickle},
    {"callers that never read their replies", never_read},
    {"a connection that falls silent", falls_silent},
};

class HoistdHostile : public ::testing::TestWithParam<HostileRow> {};

} // namespace

TEST_P(HoistdHostile, AnotherCallerIsAnsweredAtOnce)
{
    Besieged b;
    GetParam().play(b);
    ASSERT_TRUE(b.s.srv.alive()) << b.s.srv.output();
    EXPECT_EQ(0, b.s.cl.contact(PROMOTE_PROTOCOL_VERSION).hdr.status);
    EXPECT_EQ(0, b.s.cl.exit());
    EXPECT_EQ(0, b.s.srv.wait_exit(10000)) << b.s.srv.output();
}

INSTANTIATE_TEST_SUITE_P(Rows, HoistdHostile, ::testing::ValuesIn(HOSTILE_ROWS), [](const auto &info) {
    std::string n;
    for (const char *p = info.param.name; *p != '\0'; p++) n += isalnum((unsigned char)*p) ? *p : '_';
    return n;
});
