// A test client of the view servers: a sample view made by scripts/mkview.sh
// in a temporary directory, a real server process on it (lensd, or hoistd),
// and RPC calls over UDP and TCP on loopback whose arguments and results go
// through the protocols' own XDR routines.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include "lib/rpc/ks_tirpc.h"
#include <stdlib.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/view/view_xdr.h"
#include "tests/rpc/rpcbind_local.h"
#include "tests/rpc/rpcwire.h"
#include "tests/support/clocks.h"
#include "tests/support/testutil.h"

namespace lensdtest {

using rpcw::bytes;

constexpr const char *VIEW_UUID = "0a1b2c3d.4e5f6071.8293.a4:b5:c6:d7:e8:f9";
constexpr const char *OTHER_UUID = "11111111.22223333.4444.55:66:77:88:99:00";
constexpr uint32_t STRANGER = 5555;

// A reply's accept status as the wire carries it.
constexpr uint32_t ACCEPT_SUCCESS = SUCCESS;

using vlmtest::count_of;

// Whether path names anything, a symbolic link not followed.
inline bool exists(const std::string &path)
{
    struct stat sb {};
    return lstat(path.c_str(), &sb) == 0;
}

inline tbs_uuid_t uuid_of(const char *text)
{
    tbs_uuid_t u{};
    if (tbs_str_to_uuid(text, &u) != 0) throw std::runtime_error("bad uuid");
    return u;
}

// Encodes a record with its XDR routine, in a buffer grown (up to 64 MiB)
// until the record fits.
template <class T>
bytes encode(bool_t (*fn)(XDR *, T *), T *rec)
{
    for (size_t size = 65536; size <= ((size_t)64 << 20); size *= 4) {
        std::vector<uint8_t> buf(size);
        XDR x;
        xdrmem_create(&x, (char *)buf.data(), (u_int)buf.size(), XDR_ENCODE);
        const bool ok = fn(&x, rec);
        const u_int used = xdr_getpos(&x);
        xdr_destroy(&x);
        if (ok) {
            buf.resize(used);
            return buf;
        }
    }
    throw std::runtime_error("encode failed");
}

// Decodes a record with its XDR routine; false when it does not decode.
template <class T>
bool decode(bool_t (*fn)(XDR *, T *), const bytes &b, T *rec)
{
    XDR x;
    xdrmem_create(&x, (char *)b.data(), (u_int)b.size(), XDR_DECODE);
    const bool ok = fn(&x, rec) != 0;
    xdr_destroy(&x);
    return ok;
}

// The temporary host-data and home directories and a sample view in them.
class Site {
public:
    Site()
    {
        hostdata_ = dir_ / "hd";
        view_ = dir_ / "v";
        mkdir(hostdata_.c_str(), 0755);
        const auto r = vlmtest::run_program({"/bin/sh", std::string(VLM_SOURCE_DIR) + "/scripts/mkview.sh", view_,
                                             "test_view", VIEW_UUID},
                                            env());
        if (r.status != 0) throw std::runtime_error("mkview.sh failed: " + r.err);
    }
    // The build tree is the installation: a new view's first start makes its
    // database from the dictionary in its etc directory.
    std::vector<std::string> env() const
    {
        return {"VLM_HOSTDATA_DIR=" + hostdata_, std::string("VELLUMHOME=") + VLM_BIN_DIR + "/.."};
    }
    const std::string &root() const { return dir_.path(); }
    const std::string &view() const { return view_; }
    const std::string &hostdata() const { return hostdata_; }
    std::string view_log() const { return hostdata_ + "/log/view_log"; }

private:
    vlmtest::TempDir dir_;
    std::string hostdata_, view_;
};

// A bound loopback socket to hand over (-lb_udp / -lb_tcp), and its port;
// with sndbuf, its send buffer size, which a listener's connections inherit.
inline int bound_socket(int type, int *port, int sndbuf = 0)
{
    const int fd = socket(AF_INET, type, 0); // inherited by the server
    sockaddr_in sin = rpcw::loopback(0);
    socklen_t len = sizeof sin;
    if (fd < 0 || (sndbuf > 0 && setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf) != 0) ||
        bind(fd, (sockaddr *)&sin, sizeof sin) != 0 || (type == SOCK_STREAM && listen(fd, 16) != 0) ||
        getsockname(fd, (sockaddr *)&sin, &len) != 0)
        throw std::runtime_error("socket failed");
    *port = ntohs(sin.sin_port);
    return fd;
}

// A server process (lensd unless the options name another program); its
// standard output and error go to a file. Killed when destroyed unless it
// ended.
class Daemon {
public:
    struct Options {
        std::vector<std::string> args;   // after the program name, before the directory
        std::string dir;                 // storage directory argument (default: the site's view)
        std::vector<std::string> after;  // after the directory
        std::vector<std::string> env;    // extra environment
        bool hand_over = false;          // hand over new sockets (UDP unless tcp_only, and TCP)
        std::string cwd;                 // working directory of the server
        int nofile = 0;                  // descriptor limit (soft and hard) when not 0
        uid_t uid = 0;                   // run as this user when not 0
        std::string program = "lensd";
        bool tcp_only = false;           // the server has no UDP transport
        std::vector<std::string> wrapper = {}; // a command the program runs under (strace and its arguments)
        int tcp_sndbuf = 0; // with hand_over: the send buffer of the TCP socket's connections, when not 0
    };

    Daemon(const Site &site, const Options &o) : site_(site), tcp_only_(o.tcp_only)
    {
        out_ = site.root() + "/" + o.program + "_out." + std::to_string(counter()++);
        int ufd = -1, tfd = -1;
        std::vector<std::string> argv = o.wrapper;
        argv.push_back(vlmtest::program_path(o.program));
        if (o.hand_over) {
            if (!o.tcp_only) {
                ufd = bound_socket(SOCK_DGRAM, &udp_);
                argv.insert(argv.end(), {"-lb_udp", std::to_string(ufd)});
            }
            tfd = bound_socket(SOCK_STREAM, &tcp_, o.tcp_sndbuf);
            argv.insert(argv.end(), {"-lb_tcp", std::to_string(tfd)});
        }
        argv.insert(argv.end(), o.args.begin(), o.args.end());
        argv.push_back(o.dir.empty() ? site.view() : o.dir);
        argv.insert(argv.end(), o.after.begin(), o.after.end());
        std::vector<std::string> env = site.env();
        env.insert(env.end(), o.env.begin(), o.env.end());
        const vlmtest::ExecArgs exec_args(argv, env);
        const char *out = out_.c_str();
        const char *cwd = o.cwd.empty() ? nullptr : o.cwd.c_str();
        started_ = time(nullptr);
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            // System calls only until the exec (see ExecArgs).
            const int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            if (cwd != nullptr && chdir(cwd) != 0) _exit(126);
            if (o.nofile > 0) {
                const rlimit rl{(rlim_t)o.nofile, (rlim_t)o.nofile};
                if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(126);
            }
            if (o.uid != 0 && (setgroups(0, nullptr) != 0 || setgid(o.uid) != 0 || setuid(o.uid) != 0)) _exit(126);
            exec_args.exec();
        }
        if (ufd >= 0) close(ufd);
        if (tfd >= 0) close(tfd);
    }
    ~Daemon()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    pid_t pid() const { return pid_; }
    time_t started() const { return started_; }
    int udp() const { return udp_; }
    int tcp() const { return tcp_; }
    std::string output() const { return vlmtest::read_file(out_); }

    // The location broker's record of this server for the view's uuid.
    std::string record_file() const
    {
        return site_.hostdata() + "/locbroker/" + VIEW_UUID + "." + std::to_string(pid_);
    }

    // Waits for the ports the server recorded under the view's uuid.
    bool find_ports(int timeout_ms = 120000)
    {
        const std::string rec = record_file();
        const int64_t deadline = rpcw::now_ms() + timeout_ms;
        while (rpcw::now_ms() < deadline) {
            std::istringstream in(vlmtest::read_file(rec));
            std::string line;
            int t = 0, u = 0;
            while (std::getline(in, line)) {
                unsigned prog, vers, port;
                long pid;
                char proto[8];
                if (sscanf(line.c_str(), "%u %u %7s %u %ld", &prog, &vers, proto, &port, &pid) == 5 && pid == pid_)
                    (strcmp(proto, "tcp") == 0 ? t : u) = (int)port;
            }
            if (t != 0 && (u != 0 || tcp_only_)) {
                tcp_ = t;
                udp_ = u;
                return true;
            }
            if (!alive()) return false;
            usleep(20000);
        }
        return false;
    }

    // Waits for the text in the output (or in the file given).
    bool wait_for(const std::string &text, int timeout_ms = 10000, const std::string &file = "") const
    {
        const int64_t deadline = rpcw::now_ms() + timeout_ms;
        do {
            if (vlmtest::read_file(file.empty() ? out_ : file).find(text) != std::string::npos) return true;
            usleep(20000);
        } while (rpcw::now_ms() < deadline);
        return false;
    }

    bool alive() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

    // Waits for the process to end: its exit status, or -1 on time-out.
    int wait_exit(int timeout_ms)
    {
        const int64_t deadline = rpcw::now_ms() + timeout_ms;
        while (pid_ > 0) {
            int st = 0;
            const pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            if (rpcw::now_ms() > deadline) return -1;
            usleep(20000);
        }
        return -1;
    }

private:
    static std::atomic<int> &counter()
    {
        static std::atomic<int> n{0};
        return n;
    }
    const Site &site_;
    bool tcp_only_;
    std::string out_;
    pid_t pid_ = -1;
    time_t started_ = 0;
    int udp_ = 0, tcp_ = 0;
};

using Lensd = Daemon;

enum Proto { UDP, TCP };

// An IPv4 socket address from its text and a port.
inline sockaddr_in address(const char *text, int port)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, text, &sin.sin_addr);
    return sin;
}

// A TCP connection to text:port from an unreserved port (throws when it
// cannot be made).
inline int tcp_connect_at(const char *text, int port)
{
    const sockaddr_in to = address(text, port);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
        if (fd >= 0) close(fd);
        throw std::runtime_error(std::string("cannot connect to ") + text);
    }
    return fd;
}

// One call (a whole message) over a new TCP connection to text:port from
// an unreserved port; false when no reply record came (throws when the
// connection cannot be made).
inline bool tcp_call_at(const char *text, int port, const bytes &msg, bytes &rep)
{
    const int fd = tcp_connect_at(text, port);
    rpcw::send_all(fd, rpcw::record(msg));
    const bool got = rpcw::read_record(fd, rep, 10000);
    close(fd);
    return got;
}

// The ports a server recorded on text (a TCP and a UDP one), or 0.
inline std::pair<int, int> ports_on(const std::string &record, const char *text)
{
    int udp = 0, tcp = 0;
    std::istringstream lines(record);
    for (std::string line; std::getline(lines, line);) {
        unsigned port = 0;
        char proto[8] = "";
        if (line.find(std::string(" ") + text + " ") != std::string::npos &&
            sscanf(line.c_str(), "%*u %*u %7s %u", proto, &port) == 2)
            (strcmp(proto, "udp") == 0 ? udp : tcp) = (int)port;
    }
    return {tcp, udp};
}

// A caller of the view protocol: one UDP socket and one TCP connection kept
// open, AUTH_UNIX credentials of a chosen uid (or none).
class Client {
    // The calling thread's file-system uid for the guard's life (none for 0).
    struct owned_by {
        uid_t uid;
        explicit owned_by(uid_t u) : uid(u)
        {
            if (uid != 0) (void)setfsuid(uid);
        }
        ~owned_by()
        {
            if (uid != 0) (void)setfsuid(0);
        }
        owned_by(const owned_by &) = delete;
        owned_by &operator=(const owned_by &) = delete;
    };

public:
    static constexpr int TCP_REPLY_MS = 60000;

    Client(int udp_port, int tcp_port) : udp_port_(udp_port), tcp_port_(tcp_port) {}
    ~Client()
    {
        if (ufd_ >= 0) close(ufd_);
        if (tfd_ >= 0) close(tfd_);
    }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    uint32_t uid = 0;       // AUTH_UNIX caller
    uint32_t gid = 0;       // and its primary group
    bool auth_none = false; // send AUTH_NONE instead
    // Send from reserved ports (as root may), so that a uid 0 claim is
    // honoured; takes effect for sockets not yet open.
    bool reserved = true;
    uint32_t prog = VIEW_PROGRAM, vers = VIEW_VERSION;
    // TCP calls go to this IPv4 address (from an unreserved port) when set,
    // else to loopback.
    std::string host;
    // The user owning the sockets not yet open (a socket takes the creating
    // thread's file-system uid, which root may set), so that a claim of that
    // user holds from this host; 0: the process's own.
    uid_t socket_owner = 0;

    // Drops the TCP connection; the next call connects again.
    void reconnect()
    {
        if (tfd_ >= 0) close(tfd_);
        tfd_ = -1;
    }

    // A raw call with the given argument bytes; the parsed reply.
    rpcw::reply_t call_raw(Proto p, uint32_t proc, const bytes &args)
    {
        const uint32_t xid = next_xid_++;
        const bytes cred = rpcw::authunix_body("localhost", uid, gid, {});
        const bytes msg = auth_none ? rpcw::call_msg(xid, prog, vers, proc, rpcw::FL_NONE, {}, args)
                                    : rpcw::call_msg(xid, prog, vers, proc, rpcw::FL_UNIX, cred, args);
        bytes rep;
        if (p == TCP) {
            if (tfd_ < 0) {
                const owned_by as(socket_owner);
                tfd_ = !host.empty() ? tcp_connect_at(host.c_str(), tcp_port_)
                       : reserved    ? rpcw::tcp_connect_reserved(tcp_port_)
                                     : rpcw::tcp_connect(tcp_port_);
            }
            rpcw::send_all(tfd_, rpcw::record(msg));
            // A bound for a reply that never comes, not a check of speed: a
            // call may carry a whole recovery of the view's database, which a
            // sanitized server on a loaded host can take well over 10 s for
            // (a server that dies closes the connection, which ends the wait).
            if (!rpcw::read_record(tfd_, rep, TCP_REPLY_MS)) throw std::runtime_error("no TCP reply");
        } else {
            if (ufd_ < 0) {
                const owned_by as(socket_owner);
                ufd_ = rpcw::udp_socket();
                if (reserved && !rpcw::bind_reserved(ufd_)) throw std::runtime_error("no reserved port (needs root)");
            }
            bool got = false;
            for (int tries = 0; tries < 5 && !got; tries++) {
                rpcw::udp_send(ufd_, udp_port_, msg);
                while (rpcw::udp_recv(ufd_, rep, 2000)) {
                    if (rep.size() >= 4 && rpcw::get32(rep, 0) == xid) {
                        got = true;
                        break;
                    }
                }
            }
            if (!got) throw std::runtime_error("no UDP reply");
        }
        return rpcw::parse_reply(rep);
    }

    // A call whose request and reply go through their XDR routines. The
    // reply is decoded only when the call was accepted with SUCCESS.
    template <class Req, class Rep>
    rpcw::reply_t call(Proto p, uint32_t proc, bool_t (*xreq)(XDR *, Req *), Req *req, bool_t (*xrep)(XDR *, Rep *),
                       Rep *rep)
    {
        const rpcw::reply_t r = call_raw(p, proc, encode(xreq, req));
        if (r.reply_stat == 0 && r.accept_stat == 0 && !decode(xrep, r.results, rep))
            throw std::runtime_error("reply did not decode");
        return r;
    }

    // A request header for this view (or another uuid), with a fresh id.
    view_hdr_req_t hdr(const char *uuid = VIEW_UUID, uint32_t session = 0)
    {
        view_hdr_req_t h{};
        h.time = (uint32_t)time(nullptr);
        h.xid = next_req_++;
        h.view_uuid = uuid_of(uuid);
        h.bhandle.build_session = session;
        return h;
    }

    // Procedure 1: the reply's status, version and uuid.
    view_contact_reply_t contact(Proto p, uint32_t version, const char *uuid = VIEW_UUID)
    {
        view_contact_req_t req{};
        req.hdr = hdr(uuid);
        req.version = version;
        view_contact_reply_t rep{};
        const rpcw::reply_t r = call(p, 1, xdr_view_contact_req_t, &req, xdr_view_contact_reply_t, &rep);
        if (r.reply_stat != 0 || r.accept_stat != 0)
            throw std::runtime_error("contact not accepted: " + std::to_string(r.reply_stat) + "/" +
                                     std::to_string(r.accept_stat) + "/" + std::to_string(r.auth_why));
        return rep;
    }

    // A null-request procedure answered with a null reply: the status, or -1
    // when the call was not accepted with SUCCESS.
    int null_call(Proto p, uint32_t proc, const char *uuid = VIEW_UUID)
    {
        view_null_req_t req{};
        req.hdr = hdr(uuid);
        view_null_reply_t rep{};
        const rpcw::reply_t r = call(p, proc, xdr_view_null_req_t, &req, xdr_view_null_reply_t, &rep);
        return r.accept_stat == 0 ? rep.hdr.status : -1;
    }

    // The NULL procedure: true when answered.
    bool ping(Proto p = TCP)
    {
        const rpcw::reply_t r = call_raw(p, 0, {});
        return r.reply_stat == 0 && r.accept_stat == 0;
    }

private:
    int udp_port_, tcp_port_;
    int ufd_ = -1, tfd_ = -1;
    uint32_t next_xid_ = 0x1000;
    uint32_t next_req_ = 1;
};

// The clock of a server's timers, driven by the test (lensd's through
// VLM_TEST_LENSD_CLOCK, another server's through the variable named): a
// file holding the seconds of its monotonic time, which stands still until
// advance moves it. advance then wakes the server with two NULL calls: the
// loop fires every timer due by then before it reads the next request, so
// when the second call is answered each of them has run. Dates the server
// shows or stores stay on the wall clock.
class DrivenClock {
public:
    explicit DrivenClock(const std::string &dir, std::string var = "VLM_TEST_LENSD_CLOCK")
        : var_(std::move(var)), file_(dir + "/lensd_clock")
    {
    }
    std::string env() const { return var_ + "=" + file_.path(); }
    // Moves the clock on and lets the server's due timers fire.
    void advance(Client &cl, int seconds)
    {
        file_.advance(seconds);
        if (!cl.ping() || !cl.ping())
            throw std::runtime_error("the server did not answer after the clock moved");
    }

private:
    std::string var_;
    vlmtest::ClockFile file_;
};

} // namespace lensdtest
