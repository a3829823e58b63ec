// The view server as a real process on a sample view: banners, start-up and
// the daemon log, the view protocol over UDP and TCP, build sessions and the
// duplicate-request cache, the temporary server, statistics, and exit; and
// what it withstands: root claims, slow clients, descriptor exhaustion,
// foreign definition files, and servers of several identities on one view.
#include <grp.h>
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

#include "lib/platform/locbroker.h"
#include "lib/platform/svrstats.h"
#include "lib/view/client/view_client.h"
#include "lib/view/view_procs.h"
#include "tests/cmd/lensd/lensd_client.h"
#include "tests/support/broker_records.h"
#include "tests/support/env_guard.h"
#include "tests/support/fault_inject.h"

using namespace lensdtest;

namespace {

// A normal server in debug mode (messages on its output) with found ports.
struct Running {
    Site site;
    Lensd srv;
    bool found;
    Client cl;
    explicit Running(Lensd::Options o = {{"-d"}, "", {}, {}, false, ""})
        : srv(site, o), found(srv.find_ports()), cl(srv.udp(), srv.tcp())
    {
        if (!found) throw std::runtime_error("lensd did not start: " + srv.output());
    }
};

const tbs_uuid_t self_uuid = uuid_of(VIEW_UUID);
const tbs_uuid_t other_uuid = uuid_of(OTHER_UUID);

bool lock_is_free(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDWR);
    if (fd < 0) return errno == ENOENT;
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    const bool free = fcntl(fd, F_SETLK, &fl) == 0;
    close(fd);
    return free;
}

// Runs fn in a child process that has become uid (its gid the same);
// fn's result as the exit status, or -1.
int as_user(uid_t uid, const std::function<int()> &fn)
{
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(125);
        int rc = 126;
        try {
            rc = fn();
        } catch (...) {
            rc = 127;
        }
        _exit(rc);
    }
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// fn in a child process that has become nobody (uid and gid 65534).
int as_nobody(const std::function<int()> &fn) { return as_user(65534, fn); }

// A TCP connection that sends the start of a contact record (its header
// announces the whole record) and then one more byte at a time: every
// `every_ms` of its own, or (0) at each send_one; the record is never
// completed.
class Trickler {
public:
    Trickler(int port, int every_ms) : fd_(rpcw::tcp_connect(port))
    {
        view_contact_req_t req{};
        req.version = 10;
        rec_ = rpcw::record(rpcw::call_msg(1, VIEW_PROGRAM, VIEW_VERSION, 1, rpcw::FL_NONE, {},
                                           encode(xdr_view_contact_req_t, &req)));
        sent_ = 10;
        (void)send(fd_, rec_.data(), sent_, MSG_NOSIGNAL);
        if (every_ms > 0)
            thread_ = std::thread([this, every_ms] {
                while (!stop_ && sent_ + 1 < rec_.size()) {
                    for (int t = 0; t < every_ms && !stop_; t += 50) usleep(50000);
                    if (stop_ || send(fd_, rec_.data() + sent_, 1, MSG_NOSIGNAL) != 1) break;
                    sent_++;
                }
            });
    }
    ~Trickler()
    {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        close(fd_);
    }
    // Sends the record's next byte (with every_ms 0): false when it could not.
    bool send_one()
    {
        if (sent_ + 1 >= rec_.size() || send(fd_, rec_.data() + sent_, 1, MSG_NOSIGNAL) != 1) return false;
        sent_++;
        return true;
    }
    // Whether the server has left the connection open: no end of file or
    // reset waiting on it.
    bool open() const
    {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, 0) == 0;
    }
    // Whether the server has closed the connection (waits for it at most 10 s).
    bool closed() { return rpcw::peer_closed(fd_, 10000); }

private:
    int fd_;
    bytes rec_;
    std::atomic<size_t> sent_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// CPU seconds (user and system) a process has used so far.
double cpu_seconds(pid_t pid)
{
    const std::string stat = vlmtest::read_file("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; i++) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

// A collector of the statistics service: one TCP connection to the server.
struct Collector {
    int fd;
    uint32_t xid = 1;
    explicit Collector(int port, bool reserved = true)
        : fd(reserved ? rpcw::tcp_connect_reserved(port) : rpcw::tcp_connect(port))
    {
    }
    ~Collector() { close(fd); }
    rpcw::reply_t call(uint32_t proc)
    {
        rpcw::send_all(fd, rpcw::record(rpcw::call_msg(xid++, SVRSTATS_PROGRAM, SVRSTATS_VERSION, proc, rpcw::FL_UNIX,
                                                       rpcw::authunix_body("localhost", 0, 0, {}))));
        bytes rep;
        if (!rpcw::read_record(fd, rep, 10000)) throw std::runtime_error("no collector reply");
        return rpcw::parse_reply(rep);
    }
    struct conn {
        uint32_t kind;
        std::string peer; // "a.b.c.d:port" of an IPv4 peer
    };
    // The records of procedure 2 or 3.
    std::vector<conn> conns(uint32_t proc)
    {
        const rpcw::reply_t r = call(proc);
        if (r.accept_stat != 0) throw std::runtime_error("collector refused");
        std::vector<conn> out;
        const uint32_t n = rpcw::get32(r.results, 0);
        size_t off = 4;
        for (uint32_t i = 0; i < n; i++) {
            off += 16;                                                  // uuid
            off += 4 + ((rpcw::get32(r.results, off) + 3) & ~3u);        // name
            const uint8_t *peer = r.results.data() + off + 32;           // after the local address
            off += 64;
            char text[64];
            snprintf(text, sizeof text, "%u.%u.%u.%u:%u", peer[4], peer[5], peer[6], peer[7],
                     (unsigned)(peer[2] << 8 | peer[3]));
            out.push_back({rpcw::get32(r.results, off), text});
            off += 4;
        }
        return out;
    }
};

} // namespace

TEST(Lensd, VersionBannersExitZero)
{
    Site site;
    for (const char *opt : {"-Ver", "-Version", "-VerAll", "-version"}) {
        SCOPED_TRACE(opt);
        const auto r = vlmtest::run_program({vlmtest::program_path("lensd"), opt}, site.env());
        EXPECT_EQ(0, r.status) << r.err;
        // "%-*s %s (%s)\n" with width 33: the name, padding, the version, the build date.
        ASSERT_GE(r.out.size(), 34u) << r.out;
        EXPECT_EQ(0u, r.out.rfind("lensd                             ", 0)) << r.out;
        EXPECT_NE(std::string::npos, r.out.find(" (")) << r.out;
        EXPECT_EQ('\n', r.out.back());
        // -VerAll adds the banners of the libraries the server is built with.
        const bool all = strcmp(opt, "-VerAll") == 0;
        EXPECT_EQ(all, r.out.find("\nlibnorvikcm                       9.0.0.4 (") != std::string::npos) << r.out;
        EXPECT_EQ(all, r.out.find("\nlibnorvikvobrpc                   ") != std::string::npos) << r.out;
    }
}

TEST(Lensd, UsageErrorsExitOne)
{
    Site site;
    const std::string lensd = vlmtest::program_path("lensd");
    const std::vector<std::vector<std::string>> cases = {
        {lensd, "-d"},                                   // no directory
        {lensd, "-d", "-x", site.view()},                // unknown option
        {lensd, "-d", site.view(), "stray"},             // stray argument
        {lensd, "-d", "-u", "not-a-uuid", site.view()},  // bad uuid
        {lensd, "-d", site.view(), "-u", "bad"},         // bad uuid after the directory
    };
    for (const auto &argv : cases) {
        const auto r = vlmtest::run_program(argv, site.env());
        EXPECT_EQ(1, r.status) << argv.back() << r.out << r.err;
    }
}

TEST(Lensd, AnswersRpcinfoOnBothTransportsAndLogsTheView)
{
    Site site;
    Lensd srv(site, {}); // daemon mode: messages go to view_log
    ASSERT_TRUE(srv.find_ports()) << srv.output();
    ASSERT_TRUE(srv.wait_for("Using view " + site.view() + ", on host: ", 10000, site.view_log()))
        << vlmtest::read_file(site.view_log());
    const std::string log = vlmtest::read_file(site.view_log());
    EXPECT_NE(std::string::npos, log.find("Using 512000 bytes of cache")) << log;
    EXPECT_EQ(std::string::npos, log.find("Not yet served here")) << "every layer is served\n" << log;

    if (access("/usr/sbin/rpcinfo", X_OK) != 0) GTEST_SKIP() << "rpcinfo is not installed";

    rpcw::LocalRpcbind rpcb;
    if (!rpcb.ok()) GTEST_SKIP() << "no rpcbind on 127.0.0.1 and none could be started";
    rpcw::PortMapping map(VIEW_PROGRAM, {VIEW_VERSION}, srv.tcp(), srv.udp());
    ASSERT_TRUE(map.ok());
    for (const char *proto : {"-t", "-u"}) {
        SCOPED_TRACE(proto);
        const int port = proto[1] == 't' ? srv.tcp() : srv.udp();
        const auto r = vlmtest::run_program(
            {"/usr/sbin/rpcinfo", "-n", std::to_string(port), proto, "127.0.0.1", "390513", "4"});
        EXPECT_EQ(0, r.status) << r.out << r.err;
        EXPECT_NE(std::string::npos, r.out.find("program 390513 version 4 ready and waiting")) << r.out << r.err;
    }

    kill(srv.pid(), SIGTERM);
    EXPECT_EQ(0, srv.wait_exit(10000));
    EXPECT_TRUE(srv.wait_for("exiting, status = 0", 2000, site.view_log()));
    EXPECT_TRUE(lock_is_free(site.view() + "/.pid"));
}

TEST(Lensd, ContactAndDispatchErrorsOnBothTransports)
{
    Running r;
    for (Proto p : {UDP, TCP}) {
        SCOPED_TRACE(p == UDP ? "udp" : "tcp");
        for (uint32_t v : {8u, 9u, 10u}) {
            const view_contact_reply_t rep = r.cl.contact(p, v);
            EXPECT_EQ(0, rep.hdr.status);
            EXPECT_EQ(v, rep.version);
            EXPECT_TRUE(tbs_uuid_eq(&rep.view_uuid, &self_uuid));
        }
        const view_contact_reply_t old = r.cl.contact(p, 7);
        EXPECT_EQ(TBS_ST_VERSION_MISMATCH, old.hdr.status);
        EXPECT_EQ(10u, old.version);

        // Contact with another view's uuid is answered; other procedures are refused.
        const view_contact_reply_t foreign = r.cl.contact(p, 10, OTHER_UUID);
        EXPECT_EQ(0, foreign.hdr.status);
        EXPECT_TRUE(tbs_uuid_eq(&foreign.view_uuid, &self_uuid));
        for (uint32_t proc : {38u, 47u, 122u}) {
            view_null_req_t req{};
            req.hdr = r.cl.hdr(OTHER_UUID);
            EXPECT_EQ(1u, r.cl.call_raw(p, proc, encode(xdr_view_null_req_t, &req)).accept_stat) << proc; // PROG_UNAVAIL
        }

        // Empty rows and numbers past the table: PROC_UNAVAIL.
        for (uint32_t proc : {11u, 21u, 24u, 56u, 86u, 87u, 88u, 89u, VIEW_NPROCS, 1000u}) {
            view_null_req_t req{};
            req.hdr = r.cl.hdr();
            EXPECT_EQ(3u, r.cl.call_raw(p, proc, encode(xdr_view_null_req_t, &req)).accept_stat) << proc;
        }

        // A contact request cut short: GARBAGE_ARGS.
        view_contact_req_t req{};
        req.hdr = r.cl.hdr();
        bytes cut = encode(xdr_view_contact_req_t, &req);
        cut.resize(cut.size() - 4);
        EXPECT_EQ(4u, r.cl.call_raw(p, 1, cut).accept_stat);

        // The NULL procedure needs no credentials; the others refuse AUTH_NONE.
        r.cl.auth_none = true;
        EXPECT_EQ(0u, r.cl.call_raw(p, 0, {}).accept_stat);
        const rpcw::reply_t weak = r.cl.call_raw(p, 1, encode(xdr_view_contact_req_t, &req));
        EXPECT_EQ(1u, weak.reply_stat);
        EXPECT_EQ(5u, weak.auth_why); // AUTH_TOOWEAK
        r.cl.auth_none = false;
    }
    // A settings array of 65536 words decodes (and is refused by the stub);
    // one of 65537, all present, is refused by the decoder.
    for (uint32_t n : {65536u, 65537u}) {
        view_null_req_t hreq{};
        hreq.hdr = r.cl.hdr();
        bytes big = encode(xdr_view_null_req_t, &hreq);
        rpcw::put32(big, n);
        for (uint32_t i = 0; i < n; i++)
            rpcw::put32(big, 2); // (2, 2) pairs: a key that sets nothing
        const rpcw::reply_t rep = r.cl.call_raw(TCP, 61, big);
        EXPECT_EQ(n <= VIEW_STATS_MAX_WORDS ? 0u : 4u, rep.accept_stat) << n;
    }
    EXPECT_TRUE(r.srv.alive());
}

TEST(Lensd, EveryServedProcedureRoundTrips)
{
    Running r;
    for (Proto p : {UDP, TCP}) {
        SCOPED_TRACE(p == UDP ? "udp" : "tcp");
        view_null_req_t nreq{};
        nreq.hdr = r.cl.hdr();
        view_get_text_mode_reply_t tm{};
        ASSERT_EQ(0u, r.cl.call(p, 47, xdr_view_null_req_t, &nreq, xdr_view_get_text_mode_reply_t, &tm).accept_stat);
        EXPECT_EQ(0, tm.hdr.status);
        EXPECT_EQ(nreq.hdr.xid, tm.hdr.xid);
        EXPECT_EQ(0u, tm.text_mode);

        for (uint32_t proc : {60u, 122u}) {
            nreq.hdr = r.cl.hdr();
            view_statistics_reply_t st{};
            ASSERT_EQ(0u, r.cl.call(p, proc, xdr_view_null_req_t, &nreq, xdr_view_statistics_reply_t, &st).accept_stat);
            EXPECT_EQ(0, st.hdr.status) << proc;
            EXPECT_EQ(proc == 60u ? 80u : 94u, st.num_entries) << proc;
            xdr_free((xdrproc_t)xdr_view_statistics_reply_t, (char *)&st);
        }

        uint32_t words[3] = {1, 2, 3};
        view_set_values_req_t sv{};
        sv.hdr = r.cl.hdr();
        sv.num_entries = 3;
        sv.entries = words;
        view_statistics_reply_t svr{};
        ASSERT_EQ(0u, r.cl.call(p, 61, xdr_view_set_values_req_t, &sv, xdr_view_statistics_reply_t, &svr).accept_stat);
        EXPECT_EQ(TBS_ST_EINVAL, svr.hdr.status);
        sv.hdr = r.cl.hdr();
        sv.num_entries = 0;
        r.cl.uid = STRANGER;
        ASSERT_EQ(0u, r.cl.call(p, 61, xdr_view_set_values_req_t, &sv, xdr_view_statistics_reply_t, &svr).accept_stat);
        EXPECT_EQ(TBS_ST_EACCES, svr.hdr.status);
        r.cl.uid = 0;
        sv.hdr = r.cl.hdr();
        ASSERT_EQ(0u, r.cl.call(p, 61, xdr_view_set_values_req_t, &sv, xdr_view_statistics_reply_t, &svr).accept_stat);
        EXPECT_EQ(0, svr.hdr.status);
        xdr_free((xdrproc_t)xdr_view_statistics_reply_t, (char *)&svr);
    }
}

TEST(Lensd, BuildSessionsAndDuplicateRequests)
{
    const time_t before = time(nullptr);
    Running r;
    const time_t after = time(nullptr) + 1;
    Client &cl = r.cl;

    // The first session's id is the start time minus 3000000 s; then +1.
    view_bld_session_flags_req_t open{};
    open.hdr = cl.hdr();
    view_bld_session_reply_t first{};
    ASSERT_EQ(0u, cl.call(UDP, 46, xdr_view_bld_session_flags_req_t, &open, xdr_view_bld_session_reply_t, &first)
                      .accept_stat);
    EXPECT_EQ(0, first.hdr.status);
    EXPECT_GE(first.id, (uint32_t)(before - 3000000));
    EXPECT_LE(first.id, (uint32_t)(after - 3000000));

    // The same request again (same time and id) gets the saved reply: the stub does not run.
    view_bld_session_reply_t again{};
    ASSERT_EQ(0u, cl.call(UDP, 46, xdr_view_bld_session_flags_req_t, &open, xdr_view_bld_session_reply_t, &again)
                      .accept_stat);
    EXPECT_EQ(first.id, again.id);

    view_bld_session_flags_req_t open2{};
    open2.hdr = cl.hdr();
    open2.ref_time = tbs_timeval_t{1234, 5};
    open2.flags = 7;
    view_bld_session_reply_t second{};
    ASSERT_EQ(0u, cl.call(TCP, 46, xdr_view_bld_session_flags_req_t, &open2, xdr_view_bld_session_reply_t, &second)
                      .accept_stat);
    EXPECT_EQ(first.id + 1, second.id);

    // The reference time of the session named in the request header.
    view_null_req_t q{};
    q.hdr = cl.hdr(VIEW_UUID, second.id);
    view_bld_get_ref_time_reply_t ref{};
    ASSERT_EQ(0u, cl.call(TCP, 38, xdr_view_null_req_t, &q, xdr_view_bld_get_ref_time_reply_t, &ref).accept_stat);
    EXPECT_EQ(0, ref.hdr.status);
    EXPECT_EQ(1234, ref.ref_time.tv_sec);
    EXPECT_EQ(5, ref.ref_time.tv_usec);
    // A session opened with a zero time takes the request's time stamp.
    q.hdr = cl.hdr(VIEW_UUID, first.id);
    ASSERT_EQ(0u, cl.call(UDP, 38, xdr_view_null_req_t, &q, xdr_view_bld_get_ref_time_reply_t, &ref).accept_stat);
    EXPECT_GE(ref.ref_time.tv_sec, (int32_t)before);
    EXPECT_LE(ref.ref_time.tv_sec, (int32_t)vlmtest::precise_time());

    // Closing session 0 is refused; closing an open one and an unknown one succeed.
    for (const auto &c : std::vector<std::pair<uint32_t, int>>{{0, TBS_ST_EINVAL}, {second.id, 0}, {12345, 0}}) {
        view_bld_session_free_req_t fr{};
        fr.hdr = cl.hdr();
        fr.id = c.first;
        view_null_reply_t fre{};
        ASSERT_EQ(0u, cl.call(UDP, 31, xdr_view_bld_session_free_req_t, &fr, xdr_view_null_reply_t, &fre).accept_stat);
        EXPECT_EQ(c.second, fre.hdr.status) << c.first;
    }
    // The closed session is gone: its handle selects the default session.
    q.hdr = cl.hdr(VIEW_UUID, second.id);
    ASSERT_EQ(0u, cl.call(TCP, 38, xdr_view_null_req_t, &q, xdr_view_bld_get_ref_time_reply_t, &ref).accept_stat);
    EXPECT_EQ(0, ref.ref_time.tv_sec);

    // A request id reused for another procedure runs that procedure: a saved
    // contact reply must never be sent (or encoded) as a statistics reply.
    view_contact_req_t creq{};
    creq.hdr = cl.hdr();
    creq.version = 10;
    view_contact_reply_t crep{};
    ASSERT_EQ(0u, cl.call(UDP, 1, xdr_view_contact_req_t, &creq, xdr_view_contact_reply_t, &crep).accept_stat);
    view_null_req_t sreq{};
    sreq.hdr = creq.hdr;
    view_statistics_reply_t srep{};
    ASSERT_EQ(0u, cl.call(UDP, 122, xdr_view_null_req_t, &sreq, xdr_view_statistics_reply_t, &srep).accept_stat);
    EXPECT_EQ(0, srep.hdr.status);
    EXPECT_EQ(94u, srep.num_entries);
    xdr_free((xdrproc_t)xdr_view_statistics_reply_t, (char *)&srep);

    // A stranger may not open a session on a view whose mode denies others write.
    cl.uid = STRANGER;
    open.hdr = cl.hdr();
    view_bld_session_reply_t denied{};
    ASSERT_EQ(0u, cl.call(UDP, 46, xdr_view_bld_session_flags_req_t, &open, xdr_view_bld_session_reply_t, &denied)
                      .accept_stat);
    EXPECT_EQ(TBS_ST_EACCES, denied.hdr.status);
}

TEST(Lensd, SighupPrintsStatisticsAndOwnerExitFreesTheLock)
{
    Running r;
    EXPECT_EQ(0, r.cl.contact(UDP, 10).hdr.status);
    EXPECT_EQ(0, r.cl.contact(TCP, 10).hdr.status);
    EXPECT_FALSE(lock_is_free(r.site.view() + "/.pid"));

    kill(r.srv.pid(), SIGHUP);
    // The memory line is the statistics' last: all of them are printed once it is.
    ASSERT_TRUE(r.srv.wait_for("since the last statistics")) << r.srv.output();
    const std::string out = r.srv.output();
    EXPECT_NE(std::string::npos, out.find("calls-cpu/call-rt/call--%rt")) << out;
    EXPECT_NE(std::string::npos, out.find("initial contact         2")) << out;
    // Memory in figures an operator reads, not the heap's end address.
    EXPECT_TRUE(std::regex_search(out, std::regex("Memory: [0-9]+ KiB resident, [+-][0-9]+ KiB since the last statistics\n")))
        << out;
    EXPECT_EQ(std::string::npos, out.find("sbrk")) << out;

    // Procedure 2 from a stranger is refused; from the owner (root here) it ends the server.
    r.cl.uid = STRANGER;
    EXPECT_EQ(TBS_ST_EACCES, r.cl.null_call(TCP, 2));
    EXPECT_TRUE(r.srv.alive());
    r.cl.uid = 0;
    EXPECT_EQ(0, r.cl.null_call(TCP, 2));
    EXPECT_EQ(0, r.srv.wait_exit(10000));
    EXPECT_NE(std::string::npos, r.srv.output().find("Exit server request from [127.0.0.1]:")) << r.srv.output();
    EXPECT_NE(std::string::npos, r.srv.output().find("exiting, status = 0")) << r.srv.output();
    EXPECT_TRUE(lock_is_free(r.site.view() + "/.pid"));
}

// An operator's SIGHUP and SIGTERM delivered together (the server was
// busy, here stopped): the stop may be taken first, yet the statistics the
// SIGHUP asked for are printed before the server exits.
TEST(Lensd, AHangupDeliveredWithAStopStillPrintsTheStatistics)
{
    Running r;
    EXPECT_EQ(0, r.cl.contact(TCP, 10).hdr.status);
    ASSERT_EQ(0, kill(r.srv.pid(), SIGSTOP));
    ASSERT_EQ(0, kill(r.srv.pid(), SIGHUP));
    ASSERT_EQ(0, kill(r.srv.pid(), SIGTERM));
    ASSERT_EQ(0, kill(r.srv.pid(), SIGCONT));
    EXPECT_EQ(0, r.srv.wait_exit(10000));
    const std::string out = r.srv.output();
    const size_t stats = out.find("calls-cpu/call-rt/call--%rt"), exiting = out.find("exiting, status = 0");
    EXPECT_NE(std::string::npos, stats) << out;
    EXPECT_NE(std::string::npos, exiting) << out;
    EXPECT_LT(stats, exiting) << out;
}

// In daemon mode a call that writes nothing to standard output or error
// costs the loop thread its wait, the read of its request and the send of
// its reply: the pipes that capture that output are read when the loop sees
// them hold something, not after every call (two reads in vain, each).
TEST(Lensd, ADaemonsCallReadsOnlyItsRequest)
{
    Running r(Lensd::Options{{}, "", {}, {}, false, ""});
    ASSERT_EQ(0, r.cl.contact(TCP, 10).hdr.status); // the connection is made
    const std::string out = r.site.root() + "/strace.out";
    vlmtest::StraceAttached strace(r.srv.pid(), {"-e", "trace=read,recvfrom,sendto,write", "-o", out});
    const bool attached = strace.attached();
    for (int i = 0; attached && i < 20; i++)
        EXPECT_EQ(0, r.cl.contact(TCP, 10).hdr.status);
    strace.stop();
    ASSERT_TRUE(attached) << strace.said();
    const std::string trace = vlmtest::read_file(out);
    std::istringstream lines(trace);
    int reads = 0, sends = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("read(", 0) == 0 || line.rfind("recvfrom(", 0) == 0)
            reads++;
        if (line.rfind("sendto(", 0) == 0 || line.rfind("write(", 0) == 0)
            sends++;
    }
    EXPECT_EQ(20, reads) << trace;
    EXPECT_EQ(20, sends) << trace;
}

TEST(Lensd, SecondServerRunsTemporarilyAndStopsItself)
{
    Running first;
    ASSERT_TRUE(first.srv.wait_for("Using view"));

    Lensd::Options o{{"-d"}, "", {}, {"VLM_TEST_LENSD_ZOMBIE_SECONDS=3"}, true, ""};
    Lensd second(first.site, o);
    Client cl(second.udp(), second.tcp());
    ASSERT_TRUE(second.wait_for("already running as pid " + std::to_string(first.srv.pid())))
        << second.output();
    EXPECT_TRUE(second.wait_for("Temporary server starting for unusable view at '" + first.site.view() + "'\n" +
                                "Reason: another server, pid " + std::to_string(first.srv.pid()) +
                                ", holds the lock on " + first.site.view() + "/.pid\n"))
        << second.output();

    for (Proto p : {UDP, TCP}) {
        const view_contact_reply_t c = cl.contact(p, 10);
        EXPECT_EQ(0, c.hdr.status);
        EXPECT_TRUE(tbs_uuid_eq(&c.view_uuid, &self_uuid));
        view_null_req_t req{};
        req.hdr = cl.hdr();
        view_get_text_mode_reply_t tm{};
        ASSERT_EQ(0u, cl.call(p, 47, xdr_view_null_req_t, &req, xdr_view_get_text_mode_reply_t, &tm).accept_stat);
        EXPECT_EQ(TBS_ST_VIEW_STORAGE_UNAVAILABLE, tm.hdr.status);
    }
    // Exit from anyone but root or the server's own user is refused.
    cl.uid = STRANGER;
    EXPECT_EQ(TBS_ST_EACCES, cl.null_call(UDP, 2));
    EXPECT_EQ(TBS_ST_EACCES, cl.null_call(TCP, 59));

    EXPECT_EQ(0, second.wait_exit(15000)) << second.output();
    EXPECT_NE(std::string::npos, second.output().find("exiting, status = 0")) << second.output();
    // The first server still holds the lock and serves.
    EXPECT_FALSE(lock_is_free(first.site.view() + "/.pid"));
    EXPECT_EQ(0, first.cl.contact(TCP, 10).hdr.status);
}

TEST(Lensd, ForeignUuidRunsTemporaryAndRootStopsIt)
{
    Site site;
    Lensd srv(site, {{"-d", "-u", OTHER_UUID}, "", {}, {}, true, ""});
    Client cl(srv.udp(), srv.tcp());
    ASSERT_TRUE(srv.wait_for("Temporary server starting")) << srv.output();
    const view_contact_reply_t c = cl.contact(TCP, 9, OTHER_UUID);
    EXPECT_EQ(0, c.hdr.status);
    EXPECT_TRUE(tbs_uuid_eq(&c.view_uuid, &other_uuid));
    EXPECT_EQ(-1, cl.null_call(UDP, 59)); // this view's uuid: PROG_UNAVAIL
    EXPECT_EQ(0, cl.null_call(UDP, 59, OTHER_UUID)); // root: accepted
    EXPECT_EQ(0, srv.wait_exit(10000)) << srv.output();
    // The temporary server never took the lock.
    EXPECT_TRUE(lock_is_free(site.view() + "/.pid"));
}

TEST(Lensd, UnenterableDirectoryWithoutUuidExitsOne)
{
    Site site;
    Lensd srv(site, {{"-d"}, site.root() + "/missing", {}, {}, true, ""});
    EXPECT_EQ(1, srv.wait_exit(10000)) << srv.output();
    EXPECT_NE(std::string::npos, srv.output().find("Unable to change directory to")) << srv.output();
    // No null uuid is named after the real error.
    EXPECT_EQ(std::string::npos, srv.output().find("Invalid view uuid: ")) << srv.output();
}

TEST(Lensd, RelativeStoragePathIsServed)
{
    Site site;
    Lensd srv(site, {{"-d"}, "v", {}, {}, false, site.root()});
    ASSERT_TRUE(srv.find_ports()) << srv.output();
    ASSERT_TRUE(srv.wait_for("Using view " + site.view() + ", on host: ")) << srv.output();
    EXPECT_EQ(std::string::npos, srv.output().find("Temporary server")) << srv.output();
    Client cl(srv.udp(), srv.tcp());
    EXPECT_EQ(0, cl.contact(UDP, 10).hdr.status);
    // The broker record names the absolute storage path.
    EXPECT_NE(std::string::npos,
              vlmtest::read_file(srv.record_file()).find(" " + site.view() + "\n"));
    EXPECT_EQ(0, cl.null_call(TCP, 2));
    EXPECT_EQ(0, srv.wait_exit(10000)) << srv.output();
}

TEST(Lensd, StartupSettingsFromOptionsAndEnvironment)
{
    const struct {
        std::vector<std::string> args, env;
        const char *present, *absent;
    } cases[] = {
        {{"-d", "-c", "1000"}, {}, "Using 512000 bytes of cache", nullptr}, // the caches raise it to their floor
        {{"-d"}, {"VLM_VIEW_IDLE_THRESH=0"}, "Disabling idle handling: this server will not exit when idle.", nullptr},
        {{"-d"},
         {"VLM_VIEW_IDLE_THRESH=100"},
         "Ignoring requested view idle timeout (100); minimum timeout is 7800 seconds.",
         nullptr},
        {{"-d"}, {"VLM_VIEW_IDLE_THRESH=abc"}, "Using view", "idle"},
        {{"-d"}, {"VELLUM_VIEW_UDP_BUFFER_SIZE=64"}, "UDP receive buffer set to ", nullptr},
        {{"-d"}, {"VELLUM_VIEW_UDP_BUFFER_SIZE=31"}, "Using view", "UDP receive buffer"},
        {{"-d"}, {"VELLUM_VIEW_UDP_BUFFER_SIZE=1025"}, "Using view", "UDP receive buffer"},
        {{"-d"}, {"VIEW_AI_STORE_DELAY=5"}, "EV overrides ai store delay (now 5 sec).", nullptr},
    };
    Site site;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.present);
        Lensd srv(site, {c.args, "", {}, c.env, true, ""});
        ASSERT_TRUE(srv.wait_for("Using view")) << srv.output();
        EXPECT_TRUE(srv.wait_for(c.present)) << srv.output();
        if (c.absent != nullptr) {
            EXPECT_EQ(std::string::npos, srv.output().find(c.absent)) << srv.output();
        }
        kill(srv.pid(), SIGTERM);
        EXPECT_EQ(0, srv.wait_exit(10000)) << srv.output();
    }
}

TEST(Lensd, ExitRmtagRemovesTheViewTagAndFreesTheLock)
{
    Site site;
    // A stand-in control device of the versioning file system that knows two tags.
    const std::string dev = site.hostdata() + "/cache/vellum_specdev";
    mkdir((site.hostdata() + "/cache").c_str(), 0755);
    vlmtest::write_file(dev, "viewtag=other_view\nviewtag=test_view\n");
    Lensd srv(site, {{"-d"}, "", {}, {}, true, ""});
    Client cl(srv.udp(), srv.tcp());
    ASSERT_TRUE(srv.wait_for("Using view")) << srv.output();
    EXPECT_FALSE(lock_is_free(site.view() + "/.pid"));

    cl.uid = STRANGER;
    EXPECT_EQ(TBS_ST_EACCES, cl.null_call(UDP, 59));
    EXPECT_NE(std::string::npos, vlmtest::read_file(dev).find("viewtag=test_view"));
    cl.uid = 0;
    EXPECT_EQ(0, cl.null_call(UDP, 59));
    EXPECT_EQ(0, srv.wait_exit(10000)) << srv.output();
    EXPECT_EQ("viewtag=other_view\n", vlmtest::read_file(dev));
    EXPECT_NE(std::string::npos, srv.output().find("exiting, status = 0")) << srv.output();
    EXPECT_TRUE(lock_is_free(site.view() + "/.pid"));
}

TEST(Lensd, RootClaimHonouredOnlyFromAReservedPort)
{
    Running r;
    // An unprivileged local process cannot bind a reserved port: its uid 0
    // claim is nobody, refused the exit and the cache settings.
    const int udp = r.srv.udp(), tcp = r.srv.tcp();
    const int child = as_nobody([&] {
        Client cl(udp, tcp);
        cl.reserved = false;
        view_set_values_req_t sv{};
        sv.hdr = cl.hdr();
        view_statistics_reply_t svr{};
        cl.call(UDP, 61, xdr_view_set_values_req_t, &sv, xdr_view_statistics_reply_t, &svr);
        const bool refused = cl.null_call(UDP, 2) == TBS_ST_EACCES && cl.null_call(TCP, 2) == TBS_ST_EACCES &&
                             cl.null_call(TCP, 59) == TBS_ST_EACCES && svr.hdr.status == TBS_ST_EACCES;
        return refused ? 0 : 1;
    });
    EXPECT_EQ(0, child);
    // The port decides, not who sent: root itself from an unreserved port is refused too.
    Client unreserved(udp, tcp);
    unreserved.reserved = false;
    EXPECT_EQ(TBS_ST_EACCES, unreserved.null_call(UDP, 2));
    EXPECT_TRUE(r.srv.alive());

    // Root from a reserved port stops the server.
    EXPECT_EQ(0, r.cl.null_call(UDP, 2));
    EXPECT_EQ(0, r.srv.wait_exit(10000)) << r.srv.output();
}

// Over loopback every local user may send from any address: a claim of the
// view's owner from another user's process (nobody, from unreserved ports as
// such a process has) is nobody, refused the exit over UDP and TCP, and the
// server serves on; the owner's own process stops it.
TEST(Lensd, ALocalUserClaimingTheOwnerIsNobody)
{
    Site site;
    constexpr uid_t OWNER = 5558;
    ASSERT_EQ(0, chmod(site.root().c_str(), 0755));
    ASSERT_EQ(0, vlmtest::run_program({"/bin/chown", "-R", std::to_string(OWNER) + ":" + std::to_string(OWNER),
                                       site.view()})
                     .status);
    Lensd srv(site, {{"-d"}, "", {}, {}, false, ""});
    ASSERT_TRUE(srv.find_ports()) << srv.output();
    const int udp = srv.udp(), tcp = srv.tcp();
    const int other = as_nobody([&] {
        Client cl(udp, tcp);
        cl.reserved = false;
        cl.uid = cl.gid = OWNER;
        return cl.null_call(UDP, 2) == TBS_ST_EACCES && cl.null_call(TCP, 2) == TBS_ST_EACCES &&
                       cl.null_call(TCP, 59) == TBS_ST_EACCES
                   ? 0
                   : 1;
    });
    EXPECT_EQ(0, other) << srv.output();
    EXPECT_TRUE(srv.alive());
    const int owner = as_user(OWNER, [&] {
        Client cl(udp, tcp);
        cl.reserved = false;
        cl.uid = cl.gid = OWNER;
        return cl.null_call(TCP, 2) == 0 ? 0 : 1;
    });
    EXPECT_EQ(0, owner) << srv.output();
    EXPECT_EQ(0, srv.wait_exit(10000)) << srv.output();
}

TEST(Lensd, TemporaryServerStopsOnlyForRootOrTheViewOwner)
{
    // A root-started server that cannot enter the storage runs as nobody; the
    // view (owned by an ordinary user) is known from the registry record.
    Site site;
    constexpr uid_t OWNER = 5556;
    ASSERT_EQ(0, vlmtest::run_program({"/bin/chown", "-R", std::to_string(OWNER) + ":" + std::to_string(OWNER),
                                       site.view()})
                     .status);
    Lensd srv(site, {{"-d", "-u", VIEW_UUID}, site.root() + "/missing", {}, {}, true, ""});
    ASSERT_TRUE(srv.wait_for("Temporary server starting")) << srv.output();
    Client cl(srv.udp(), srv.tcp());
    for (uint32_t uid : {65534u, STRANGER}) {
        cl.uid = uid;
        EXPECT_EQ(TBS_ST_EACCES, cl.null_call(UDP, 2)) << uid;
        EXPECT_EQ(TBS_ST_EACCES, cl.null_call(TCP, 59)) << uid;
    }
    EXPECT_TRUE(srv.alive());
    cl.uid = OWNER;
    EXPECT_EQ(0, cl.null_call(UDP, 2));
    EXPECT_EQ(0, srv.wait_exit(10000)) << srv.output();
}

TEST(Lensd, TricklingClientHoldsUpNobody)
{
    Running r;
    Trickler slow(r.srv.tcp(), 1000);
    usleep(300000);
    for (int i = 0; i < 100; i++) {
        const int64_t t0 = rpcw::now_ms();
        EXPECT_EQ(0, r.cl.contact(UDP, 10).hdr.status) << i;
        const int64_t took = rpcw::now_ms() - t0;
        ASSERT_LT(took, 1000) << "contact " << i << " waited behind the trickling client";
    }
    // A stop is not held up either.
    const int64_t t0 = rpcw::now_ms();
    kill(r.srv.pid(), SIGTERM);
    EXPECT_EQ(0, r.srv.wait_exit(3000)) << r.srv.output();
    EXPECT_LT(rpcw::now_ms() - t0, 3000);
}

TEST(Lensd, RecordNotWholeWithin35sClosesItsConnection)
{
    // On the server's loop clock, moved by the test: a record begun at 0 s,
    // trickling a byte at each step or silent, is open at 34 s and closed by
    // 40 s; another connection is served meanwhile, and stays.
    vlmtest::TempDir clock_dir;
    DrivenClock clock{clock_dir.path()};
    Running r(Lensd::Options{{"-d"}, "", {}, {clock.env()}, false, ""});
    Trickler trickle(r.srv.tcp(), 0), silent(r.srv.tcp(), 0);
    EXPECT_EQ(0, r.cl.contact(TCP, 10).hdr.status); // the first bytes are in
    for (int step : {10, 10, 10, 4}) {
        clock.advance(r.cl, step);
        ASSERT_TRUE(trickle.send_one());
        EXPECT_EQ(0, r.cl.contact(TCP, 10).hdr.status);
    }
    for (Trickler *t : {&trickle, &silent}) EXPECT_TRUE(t->open());
    clock.advance(r.cl, 6);
    (void)trickle.send_one();
    for (Trickler *t : {&trickle, &silent}) EXPECT_TRUE(t->closed());
    EXPECT_EQ(0, r.cl.contact(TCP, 10).hdr.status);
    EXPECT_TRUE(r.srv.alive());
}

TEST(Lensd, OutOfDescriptorsNeitherSpinsNorStopsServing)
{
    Site site;
    Lensd::Options o{{"-d"}, "", {}, {}, true, ""};
    o.nofile = 64;
    Lensd srv(site, o);
    ASSERT_TRUE(srv.wait_for("Using view")) << srv.output();
    Client cl(srv.udp(), srv.tcp());
    EXPECT_EQ(0, cl.contact(UDP, 10).hdr.status);

    // 100 connections: more than the server has descriptors for. The
    // connection rules close them before its descriptors run out (the
    // runtime's own test runs them out: SvcHostile.OutOfDescriptors*).
    std::vector<int> conns;
    for (int i = 0; i < 100; i++) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const sockaddr_in sin = rpcw::loopback(srv.tcp());
        ASSERT_GE(fd, 0);
        (void)connect(fd, reinterpret_cast<const sockaddr *>(&sin), sizeof sin);
        conns.push_back(fd);
    }
    ASSERT_TRUE(srv.wait_for("its peer address had more connections open than its bound")) << srv.output();
    usleep(500000);
    const int64_t t0 = rpcw::now_ms();
    const double cpu0 = cpu_seconds(srv.pid());
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(0, cl.contact(UDP, 10).hdr.status);
        usleep(200000);
    }
    const double cpu = cpu_seconds(srv.pid()) - cpu0;
    const double wall = (double)(rpcw::now_ms() - t0) / 1000.0;
    EXPECT_LT(cpu, 0.1 * wall) << cpu << " s of CPU in " << wall << " s";
    // Said once for the episode.
    const std::string out = srv.output();
    EXPECT_EQ(out.find("more connections open than its bound"), out.rfind("more connections open than its bound"))
        << out;
    EXPECT_EQ(std::string::npos, out.find("cannot accept a connection")) << out;
    for (int fd : conns) close(fd);
    EXPECT_TRUE(srv.alive());
}

TEST(Lensd, BrokerRecordsOfServersOfEveryIdentity)
{
    // Its own host-data directory for the broker's lookups made here: the
    // library finds that directory once a process.
    if (vlmtest::ran_in_own_process())
        return;
    Site site;
    constexpr uid_t OWNER = 5557;
    ASSERT_EQ(0, chmod(site.root().c_str(), 0755));
    ASSERT_EQ(0, vlmtest::run_program({"/bin/chown", "-R", std::to_string(OWNER) + ":" + std::to_string(OWNER),
                                       site.view()})
                     .status);
    const vlmtest::EnvGuard hostdata{{"VLM_HOSTDATA_DIR", site.hostdata().c_str()}};
    const tbs_uuid_t view = uuid_of(VIEW_UUID);
    auto looked_up = [&](const char *proto) {
        unsigned port = 0;
        return locbroker_lookup_port(&view, site.view().c_str(), VIEW_PROGRAM, proto, &port) == 0 ? (int)port : -1;
    };
    auto owner_of = [](const std::string &path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? (long)st.st_uid : -1L;
    };

    // The owner runs the view's server, then a second one, which runs as a
    // temporary server: both are found in records of their own.
    Lensd::Options as_owner{{"-d"}, "", {}, {"VLM_TEST_LENSD_ZOMBIE_SECONDS=4"}, false, ""};
    as_owner.uid = OWNER;
    Lensd live(site, as_owner);
    ASSERT_TRUE(live.find_ports()) << live.output();
    Lensd temp(site, as_owner);
    ASSERT_TRUE(temp.find_ports()) << temp.output();
    ASSERT_TRUE(temp.wait_for("Temporary server starting")) << temp.output();
    EXPECT_EQ(OWNER, owner_of(live.record_file()));
    EXPECT_EQ(OWNER, owner_of(temp.record_file()));
    EXPECT_EQ(live.tcp(), looked_up("tcp")) << "the server registered first is the one found";
    EXPECT_EQ(live.udp(), looked_up("udp"));
    // The temporary server's exit removes its record only.
    const std::string temp_record = temp.record_file();
    EXPECT_EQ(0, temp.wait_exit(15000)) << temp.output();
    EXPECT_NE(0, access(temp_record.c_str(), F_OK));
    EXPECT_EQ(live.tcp(), looked_up("tcp"));
    Client owner(live.udp(), live.tcp());
    owner.uid = OWNER;
    const std::string live_record = live.record_file();
    EXPECT_EQ(0, owner.null_call(TCP, 2));
    EXPECT_EQ(0, live.wait_exit(10000)) << live.output();
    EXPECT_NE(0, access(live_record.c_str(), F_OK));
    EXPECT_EQ(-1, looked_up("tcp"));

    // Started by root on the user's view: it registers as the owner it becomes.
    // A root-started temporary server (it cannot enter its directory) runs as
    // nobody and registers too.
    Lensd rooted(site, {{"-d"}, "", {}, {}, false, ""});
    ASSERT_TRUE(rooted.find_ports()) << rooted.output();
    EXPECT_EQ(OWNER, owner_of(rooted.record_file()));
    Lensd nobody(site, {{"-d", "-u", VIEW_UUID}, site.root() + "/missing", {}, {}, false, ""});
    ASSERT_TRUE(nobody.find_ports()) << nobody.output();
    EXPECT_EQ(65534, owner_of(nobody.record_file()));
    EXPECT_EQ(rooted.tcp(), looked_up("tcp"));
    const std::string rooted_record = rooted.record_file(), nobody_record = nobody.record_file();
    Client cl(rooted.udp(), rooted.tcp());
    EXPECT_EQ(0, cl.null_call(UDP, 2));
    EXPECT_EQ(0, rooted.wait_exit(10000)) << rooted.output();
    EXPECT_NE(0, access(rooted_record.c_str(), F_OK));
    EXPECT_EQ(0, access(nobody_record.c_str(), F_OK));
    // nobody is neither root nor the view's owner: its record is not believed.
    EXPECT_EQ(-1, looked_up("tcp"));
    Client cn(nobody.udp(), nobody.tcp());
    EXPECT_EQ(0, cn.null_call(UDP, 2));
    EXPECT_EQ(0, nobody.wait_exit(10000)) << nobody.output();
    EXPECT_NE(0, access(nobody_record.c_str(), F_OK));
}

// After a server is killed its record stays. A local user who cycles pids
// until a child of theirs has the dead server's pid, runs a set-uid program
// there and listens on the old port must not be taken for the server: the
// record names its writer's start time and boot, and neither is the new
// process's. The same record read after a reboot (another boot id) is as
// stale, whatever the process at its pid. Root's look-up removes it.
TEST(Lensd, DeadServersRecordIsNotBelievedForTheProcessThatTookItsPid)
{
    // Its own host-data directory for the broker's lookups made here: the
    // library finds that directory once a process.
    if (vlmtest::ran_in_own_process())
        return;
    Site site;
    const vlmtest::EnvGuard hostdata{{"VLM_HOSTDATA_DIR", site.hostdata().c_str()}};
    const tbs_uuid_t view = uuid_of(VIEW_UUID);
    for (const bool rebooted : {false, true}) {
        SCOPED_TRACE(rebooted ? "a record from before the boot" : "a pid taken over");
        Lensd srv(site, {{"-d"}, "", {}, {}, false, ""});
        ASSERT_TRUE(srv.find_ports()) << srv.output();
        const pid_t dead = srv.pid();
        const int port = srv.tcp();
        const std::string record = srv.record_file();
        ASSERT_EQ(0, kill(dead, SIGKILL));
        ASSERT_EQ(128 + SIGKILL, srv.wait_exit(10000));
        ASSERT_EQ(0, access(record.c_str(), F_OK)) << "a server killed -9 leaves its record";

        // The impostor: root (as a set-uid program would be) at the dead pid, on the old port.
        int ready[2];
        ASSERT_EQ(0, pipe(ready));
        const pid_t impostor = vlmtest::fork_at_pid(dead);
        if (impostor == 0) {
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            const int one = 1;
            const sockaddr_in sin = rpcw::loopback((uint16_t)port);
            if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
                bind(fd, reinterpret_cast<const sockaddr *>(&sin), sizeof sin) != 0 || listen(fd, 4) != 0)
                _exit(1);
            (void)!write(ready[1], "k", 1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        if (impostor < 0) {
            const int err = errno;
            close(ready[0]);
            GTEST_SKIP() << "cannot start a process at a chosen pid: " << strerror(err);
        }
        char c = 0;
        const bool listening = read(ready[0], &c, 1) == 1;
        close(ready[0]);
        ASSERT_EQ(dead, impostor);
        ASSERT_TRUE(listening) << "the impostor listens on the old port";
        if (rebooted) {
            // As if the machine had restarted and the impostor's start time
            // happened to be the one recorded: only the boot tells.
            std::istringstream in(vlmtest::read_file(record));
            std::string text;
            for (std::string line; std::getline(in, line);) {
                std::istringstream words(line);
                std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
                if (w.size() >= 8 && w[6].size() == 36) {
                    w[5] = std::to_string(vlmtest::process_start_ticks(impostor));
                    w[6][0] = w[6][0] == '0' ? '1' : '0';
                }
                for (size_t i = 0; i < w.size(); i++) text += (i ? " " : "") + w[i];
                text += "\n";
            }
            vlmtest::write_file(record + ".edit", text);
            ASSERT_EQ(0, rename((record + ".edit").c_str(), record.c_str()));
        }

        unsigned found = 0;
        EXPECT_EQ(TBS_ST_NOT_FOUND, locbroker_lookup_port(&view, site.view().c_str(), VIEW_PROGRAM, "tcp", &found))
            << "the impostor's port " << found;
        view_client_h_t h = nullptr;
        EXPECT_EQ(TBS_ST_NOT_FOUND, view_get_handle_by_tag("test_view", 1, &h)) << "root's client by tag";
        view_free_handle(h);
        EXPECT_NE(0, access(record.c_str(), F_OK)) << "the stale record is removed";
        kill(impostor, SIGKILL);
        waitpid(impostor, nullptr, 0);
    }
}

TEST(Lensd, DefinitionFileIsReadWithoutFollowingLinksAndShownEscaped)
{
    Site site;
    const std::string def = site.view() + "/.view";
    char host[256];
    ASSERT_EQ(0, gethostname(host, sizeof host));
    const struct {
        const char *what;
        std::string body; // empty: .view is a link to a root-only file
        bool starts;      // runs as the view's server
        const char *shown; // must be in the log
    } cases[] = {
        {"link to a root-only file", "", false, "/.view\": a symbolic link."},
        {"another host, with control bytes", std::string("x\n") + VIEW_UUID + "\nother\x1b[2Khost\rX\n", false,
         "expected hostname: other\\x1b[2Khost\\x0dX actual"},
        {"a setting with control bytes", std::string("x\n") + VIEW_UUID + "\n" + host + "\n-bogus\x1b[2K\x08\x07x y\n",
         true, "Unexpected option '-bogus\\x1b[2K\\x08\\x07x' in the config file"},
    };
    // The registry names no host, so the definition's line 3 is the expected one.
    vlmtest::write_file(site.hostdata() + "/rgy/view_object/" + VIEW_UUID, site.view() + "\n");
    const std::string secret = site.root() + "/secret";
    vlmtest::write_file(secret, std::string("SECRET-1\n") + VIEW_UUID + "\nSECRET-HOST\n-SECRET-OPTION\n");
    ASSERT_EQ(0, chmod(secret.c_str(), 0600));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(def.c_str());
        if (c.body.empty()) {
            ASSERT_EQ(0, symlink(secret.c_str(), def.c_str()));
        } else {
            vlmtest::write_file(def, c.body);
        }
        vlmtest::write_file(site.view_log(), "");
        Lensd srv(site, {{}, "", {}, {}, true, ""}); // daemon mode: messages go to view_log
        if (c.starts) {
            ASSERT_TRUE(srv.wait_for("Using view", 10000, site.view_log())) << vlmtest::read_file(site.view_log());
            kill(srv.pid(), SIGTERM);
        }
        EXPECT_EQ(c.starts ? 0 : 1, srv.wait_exit(10000));
        const std::string log = vlmtest::read_file(site.view_log()) + srv.output();
        EXPECT_NE(std::string::npos, log.find(c.shown)) << log;
        EXPECT_EQ(std::string::npos, log.find("SECRET")) << log;
        EXPECT_EQ(std::string::npos, log.find_first_of("\r\x1b\x07\x08")) << log;
    }
}

TEST(Lensd, StatisticsServiceSeesConnectionsAndAtMost99UdpHosts)
{
    Running r;
    // Only root may collect.
    {
        Collector stranger(r.srv.tcp(), false);
        EXPECT_EQ(1u, stranger.call(SVRSTATS_PROC_STATS).reply_stat); // AUTH_TOOWEAK
    }
    // UDP hosts are not recorded while no collector watches.
    const auto contact_from = [&](const std::string &addr) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in src{};
        src.sin_family = AF_INET;
        inet_pton(AF_INET, addr.c_str(), &src.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof src) != 0) throw std::runtime_error("bind " + addr);
        view_contact_req_t req{};
        req.hdr = r.cl.hdr();
        req.version = 10;
        rpcw::udp_send(fd, r.srv.udp(),
                       rpcw::call_msg(7, VIEW_PROGRAM, VIEW_VERSION, 1, rpcw::FL_UNIX,
                                      rpcw::authunix_body("h", STRANGER, 1, {}), encode(xdr_view_contact_req_t, &req)));
        bytes rep;
        const bool got = rpcw::udp_recv(fd, rep, 5000) && rpcw::parse_reply(rep).accept_stat == 0;
        close(fd);
        return got;
    };
    ASSERT_TRUE(contact_from("127.0.1.1"));

    Collector col(r.srv.tcp());
    const rpcw::reply_t stats = col.call(SVRSTATS_PROC_STATS);
    ASSERT_EQ(0u, stats.accept_stat);
    // The protocol totals (10 pairs), the repository client's (5 pairs: no
    // calls yet), then the caches' (47 pairs, keys marked with 0x40000000).
    ASSERT_EQ(124u, rpcw::get32(stats.results, 0));
    EXPECT_EQ(0x40000000u | 46u, rpcw::get32(stats.results, 4 + 4 * 122));
    EXPECT_EQ(512000u, rpcw::get32(stats.results, 4 + 4 * 123));
    EXPECT_EQ(0u, rpcw::get32(stats.results, 4));
    EXPECT_EQ(VIEW_PROGRAM, rpcw::get32(stats.results, 8));
    const uint32_t vob_keys[5] = {46, 42, 43, 44, 45};
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(vob_keys[i], rpcw::get32(stats.results, 4 + 4 * (20 + 2 * i))) << i;
        EXPECT_EQ(0u, rpcw::get32(stats.results, 4 + 4 * (21 + 2 * i))) << i;
    }

    // The collector's own connection is listed, with its address.
    sockaddr_in me{};
    socklen_t len = sizeof me;
    getsockname(col.fd, reinterpret_cast<sockaddr *>(&me), &len);
    const std::string mine = "127.0.0.1:" + std::to_string(ntohs(me.sin_port));
    const auto conns = col.conns(SVRSTATS_PROC_CONNECTIONS);
    ASSERT_EQ(1u, conns.size());
    EXPECT_EQ(1u, conns[0].kind);
    EXPECT_EQ(mine, conns[0].peer);

    // 100 distinct hosts: 99 are recorded, then the marker; the 100th never.
    for (int i = 1; i <= 100; i++) ASSERT_TRUE(contact_from("127.0.2." + std::to_string(i))) << i;
    auto all = col.conns(SVRSTATS_PROC_ALL_CLIENTS);
    std::vector<std::string> hosts;
    for (const auto &c : all)
        if (c.kind == 2) hosts.push_back(c.peer.substr(0, c.peer.find(':')));
    ASSERT_EQ(100u, hosts.size()) << r.srv.output();
    EXPECT_EQ("127.0.2.1", hosts.front());
    EXPECT_EQ("127.0.2.99", hosts[98]);
    EXPECT_EQ("255.255.255.255", hosts.back());
    EXPECT_EQ(hosts.end(), std::find(hosts.begin(), hosts.end(), "127.0.2.100"));
    EXPECT_EQ(hosts.end(), std::find(hosts.begin(), hosts.end(), "127.0.1.1")) << "sent before anyone watched";
    // Reading them empties the list.
    all = col.conns(SVRSTATS_PROC_ALL_CLIENTS);
    EXPECT_EQ(0, std::count_if(all.begin(), all.end(), [](const Collector::conn &c) { return c.kind == 2; }));
}
