// A view served to other hosts. Two network namespaces on a veth pair stand
// in for the view's host and a client's host (the client's with a host name
// of its own); the host-data directory both read stands for one the view's
// host shares. The test skips, saying why, where it cannot make them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/cmd/lensd/lensd_client.h"
#include "tests/support/foreign_net.h"

using namespace lensdtest;

namespace {

using vlmtest::TwoHosts;
constexpr const char *SERVER_ADDR = TwoHosts::SERVER_ADDR;
constexpr const char *CLIENT_ADDR = TwoHosts::CLIENT_ADDR;
constexpr const char *CLIENT_HOST = TwoHosts::CLIENT_HOST;

// A NULL call to the view program at text:port, claiming uid 0, from a
// reserved port where one is free (tests beside this one may hold them all
// in this host's namespace; the NULL procedure asks for no identity), over
// TCP or UDP: the reply's accept status, or -1 when none came.
int null_call(const char *text, int port, bool tcp)
{
    const int fd = socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    bool bound = false;
    for (int p = 600; fd >= 0 && p < 1024 && !bound; p++) {
        const sockaddr_in from = address("0.0.0.0", p);
        bound = bind(fd, reinterpret_cast<const sockaddr *>(&from), sizeof from) == 0;
    }
    if (fd < 0) return -1;
    const sockaddr_in to = address(text, port);
    const rpcw::bytes msg = rpcw::call_msg(0x4e554c4c, VIEW_PROGRAM, VIEW_VERSION, 0, rpcw::FL_UNIX,
                                           rpcw::authunix_body(CLIENT_HOST, 0, 0, {}), {});
    rpcw::bytes rep;
    bool got = false;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0) {
        if (tcp) {
            rpcw::send_all(fd, rpcw::record(msg));
            got = rpcw::read_record(fd, rep, 10000);
        } else {
            for (int i = 0; i < 5 && !got; i++) {
                (void)!send(fd, msg.data(), msg.size(), 0);
                got = rpcw::udp_recv(fd, rep, 2000);
            }
        }
    }
    close(fd);
    return got ? (int)rpcw::parse_reply(rep).accept_stat : -1;
}

// A call of a null-request procedure of the view program over TCP from an
// unreserved port, claiming uid (and gid uid): the reply's status, or -1
// when none came or it was not accepted.
int view_null_call(const char *text, int port, uint32_t proc, uint32_t uid)
{
    Client headers(0, 0);
    view_null_req_t req{};
    req.hdr = headers.hdr();
    const rpcw::bytes msg = rpcw::call_msg(0x56494557, VIEW_PROGRAM, VIEW_VERSION, proc, rpcw::FL_UNIX,
                                           rpcw::authunix_body(CLIENT_HOST, uid, uid, {}),
                                           encode(xdr_view_null_req_t, &req));
    rpcw::bytes rep;
    if (!tcp_call_at(text, port, msg, rep)) return -1;
    const rpcw::reply_t r = rpcw::parse_reply(rep);
    view_null_reply_t out{};
    return r.reply_stat == 0 && r.accept_stat == 0 && decode(xdr_view_null_reply_t, r.results, &out)
               ? (int)out.hdr.status
               : -1;
}

} // namespace

// The server listens on the view host's address (VLM_LISTEN_ADDRESSES) and
// records it; from the other host it answers NULL calls, the client library
// finds it by tag through the shared records, and a root claim from there
// is nobody's (a request that needs write access to the view is refused),
// while root on the view's host is root.
TEST(LensdHosts, ServerOnAHostAddressIsFoundAndCalledFromAnotherHost)
{
    TwoHosts hosts;
    if (!hosts.why().empty()) GTEST_SKIP() << "no network namespaces: " << hosts.why();
    Site site;
    Lensd::Options o{{"-d"}, "", {}, {std::string("VLM_LISTEN_ADDRESSES=127.0.0.1, ") + SERVER_ADDR}, false, ""};
    o.wrapper = hosts.on_server({});
    Lensd srv(site, o);
    ASSERT_TRUE(srv.find_ports()) << srv.output();
    const std::string record = vlmtest::read_file(srv.record_file());
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    // A line per transport and address, each socket on a port of its own.
    std::istringstream lines(record);
    std::vector<std::string> where;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string prog, vers, proto, port, pid, start, boot, at, addr, path;
        words >> prog >> vers >> proto >> port >> pid >> start >> boot >> at >> addr >> path;
        EXPECT_EQ(std::to_string(srv.pid()), pid) << line;
        EXPECT_EQ(host, at) << line;
        EXPECT_EQ(site.view(), path) << line;
        where.push_back(proto + " " + addr);
    }
    EXPECT_EQ((std::vector<std::string>{"udp 127.0.0.1", std::string("udp ") + SERVER_ADDR, "tcp 127.0.0.1",
                                        std::string("tcp ") + SERVER_ADDR}),
              where)
        << record;
    int udp = 0, tcp = 0; // the ports on the host's address
    for (std::istringstream again(record); !again.eof();) {
        std::string line;
        std::getline(again, line);
        unsigned port = 0;
        char proto[8] = "";
        if (line.find(std::string(" ") + SERVER_ADDR + " ") != std::string::npos &&
            sscanf(line.c_str(), "%*u %*u %7s %u", proto, &port) == 2)
            (strcmp(proto, "udp") == 0 ? udp : tcp) = (int)port;
    }

    // NULL calls from the other host, over both transports.
    EXPECT_EQ(0, hosts.from_client([&] { return null_call(SERVER_ADDR, tcp, true); })) << srv.output();
    EXPECT_EQ(0, hosts.from_client([&] { return null_call(SERVER_ADDR, udp, false); })) << srv.output();

    // The client library on the other host: it finds the server by tag and
    // reaches it, and its caller, root there, is nobody here: no WRITE on the view.
    std::vector<std::string> walk = {vlmtest::tool_path("viewwalk"), "test_view", "exit"};
    const vlmtest::RunResult remote = vlmtest::run_program(hosts.on_client(walk), site.env());
    EXPECT_NE(0, remote.status) << remote.out << remote.err;
    EXPECT_NE(std::string::npos, remote.err.find("status 1063")) << remote.out << remote.err;
    EXPECT_TRUE(srv.alive()) << srv.output();

    // Root on the view's own host, from a reserved port of its own address, is root.
    const vlmtest::RunResult local = vlmtest::run_program(hosts.on_server(walk), site.env());
    EXPECT_EQ(0, local.status) << local.out << local.err;
    EXPECT_EQ(0, srv.wait_exit(10000)) << srv.output();
}

// A caller on another host is believed as the user it claims only when
// VLM_TRUSTED_HOSTS names its address: the view's owner asking the server
// to stop (procedure 2) from an untrusted host is nobody and refused; from
// a trusted one it stops the server. A bad list stops the server at start.
TEST(LensdHosts, RemoteCallersAreBelievedOnlyFromTrustedHosts)
{
    TwoHosts hosts;
    if (!hosts.why().empty()) GTEST_SKIP() << "no network namespaces: " << hosts.why();
    constexpr uid_t OWNER = 5571;
    const struct {
        const char *trusted;
        int status; // of the owner's stop from the client's host
        bool stops;
    } rows[] = {
        {"", TBS_ST_EACCES, false},
        {"192.0.2.9", TBS_ST_EACCES, false},
        {CLIENT_ADDR, 0, true},
        {"192.0.2.9, 198.51.100.2", 0, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string("VLM_TRUSTED_HOSTS=") + row.trusted);
        Site site;
        ASSERT_EQ(0, chmod(site.root().c_str(), 0755));
        ASSERT_EQ(0, vlmtest::run_program({"/bin/chown", "-R", std::to_string(OWNER) + ":" + std::to_string(OWNER),
                                           site.view()})
                         .status);
        Lensd::Options o{{"-d"}, "", {}, {std::string("VLM_LISTEN_ADDRESSES=") + SERVER_ADDR}, false, ""};
        if (*row.trusted != '\0') o.env.push_back(std::string("VLM_TRUSTED_HOSTS=") + row.trusted);
        o.wrapper = hosts.on_server({});
        Lensd srv(site, o);
        ASSERT_TRUE(srv.find_ports()) << srv.output();
        const int tcp = ports_on(vlmtest::read_file(srv.record_file()), SERVER_ADDR).first;
        ASSERT_NE(0, tcp);
        EXPECT_EQ(row.status, hosts.from_client([&] { return view_null_call(SERVER_ADDR, tcp, 2, OWNER); }))
            << srv.output();
        if (row.stops) {
            EXPECT_EQ(0, srv.wait_exit(10000)) << srv.output();
        } else {
            EXPECT_TRUE(srv.alive()) << srv.output();
            // The owner on the view's host, from a socket of the owner's, is the owner.
            EXPECT_EQ(0, hosts.from_server([&] {
                (void)setfsuid(OWNER); // this thread's alone, and it ends with the call
                return view_null_call(SERVER_ADDR, tcp, 2, OWNER);
            }));
            EXPECT_EQ(0, srv.wait_exit(10000)) << srv.output();
        }
    }

    Site site;
    Lensd::Options bad{{"-d"}, "", {}, {"VLM_TRUSTED_HOSTS=198.51.100.2,client.example"}, false, ""};
    Lensd srv(site, bad);
    EXPECT_EQ(1, srv.wait_exit(10000)) << srv.output();
    EXPECT_NE(std::string::npos, srv.output().find("VLM_TRUSTED_HOSTS=\"198.51.100.2,client.example\"")) << srv.output();
}

// The hand-over recipe of docs/view_client.md, run as written (loopback and
// ephemeral ports in place of its address and port): the server serves the
// sockets it was given and records them, and a descriptor that is not a
// socket of the kind named is refused at start-up, naming the option.
TEST(LensdHosts, SocketsHandedOverAsTheClientGuideShows)
{
    const std::string doc = vlmtest::read_file(VLM_SOURCE_DIR "/docs/view_client.md");
    const size_t from = doc.find("python3 -c '");
    ASSERT_NE(std::string::npos, from) << "the guide has no hand-over recipe";
    const size_t code_at = from + strlen("python3 -c '");
    const size_t code_end = doc.find('\'', code_at);
    ASSERT_NE(std::string::npos, code_end);
    std::string code;
    std::istringstream lines(doc.substr(code_at, code_end - code_at));
    for (std::string line; std::getline(lines, line);)
        code += (line.rfind("    ", 0) == 0 ? line.substr(4) : line) + "\n";
    for (const auto &[from_text, to_text] : {std::pair{"192.0.2.10", "127.0.0.1"}, std::pair{"7390", "0"}})
        for (size_t at = code.find(from_text); at != std::string::npos; at = code.find(from_text))
            code.replace(at, strlen(from_text), to_text);
    std::string python;
    for (const char *dir : {"/usr/bin", "/usr/local/bin", "/bin"})
        if (access((std::string(dir) + "/python3").c_str(), X_OK) == 0) python = std::string(dir) + "/python3";
    if (python.empty()) GTEST_SKIP() << "no python3 to run the recipe with";

    Site site;
    Lensd::Options o{{"-d"}, "", {}, {}, false, ""};
    o.wrapper = {python, "-c", code};
    Lensd srv(site, o);
    ASSERT_TRUE(srv.find_ports()) << srv.output();
    const std::string record = vlmtest::read_file(srv.record_file());
    EXPECT_NE(std::string::npos, record.find(" 127.0.0.1 " + site.view() + "\n")) << record;
    EXPECT_EQ(0, null_call("127.0.0.1", srv.tcp(), true));
    EXPECT_EQ(0, null_call("127.0.0.1", srv.udp(), false));

    // A descriptor that is not a socket of the kind named.
    const vlmtest::RunResult bad =
        vlmtest::run_program({vlmtest::program_path("lensd"), "-d", "-lb_udp", "0", site.view()}, site.env());
    EXPECT_EQ(1, bad.status) << bad.out << bad.err;
    EXPECT_NE(std::string::npos, (bad.out + bad.err).find("-lb_udp 0: not a UDP socket")) << bad.out << bad.err;
}
