// The helpers declared in lensd_client.h, compiled once for the test programs that
// share them (vlm_lensd_testsupport).
#include "tests/cmd/lensd/lensd_client.h"

namespace lensdtest {

// A dangling link counts as present. Every lstat failure reads as absent, so a path below a
// directory that may not be searched gives false too.
bool exists(const std::string &path)
{
    struct stat sb {};
    return lstat(path.c_str(), &sb) == 0;
}

tbs_uuid_t uuid_of(const char *text)
{
    tbs_uuid_t u{};
    if (tbs_str_to_uuid(text, &u) != 0) throw std::runtime_error("bad uuid");
    return u;
}

int bound_socket(int type, int *port, int sndbuf)
{
    const int fd = socket(AF_INET, type, 0); // inherited by the server
    // Port 0 lets the kernel pick a free port; getsockname below overwrites sin with the one
    // chosen.
    sockaddr_in sin = rpcw::loopback(0);
    socklen_t len = sizeof sin;
    // The steps run in this order and stop at the first failure. The send buffer is set before
    // listen so that accepted connections take it over. A stream socket listens from here on, so
    // clients can already queue (up to the backlog of 16) before the server is running.
    if (fd < 0 || (sndbuf > 0 && setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf) != 0) ||
        bind(fd, (sockaddr *)&sin, sizeof sin) != 0 || (type == SOCK_STREAM && listen(fd, 16) != 0) ||
        getsockname(fd, (sockaddr *)&sin, &len) != 0)
        throw std::runtime_error("socket failed");
    *port = ntohs(sin.sin_port);
    return fd;
}

sockaddr_in address(const char *text, int port)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, text, &sin.sin_addr);
    return sin;
}

int tcp_connect_at(const char *text, int port)
{
    const sockaddr_in to = address(text, port);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
        if (fd >= 0) close(fd);
        throw std::runtime_error(std::string("cannot connect to ") + text);
    }
    return fd;
}

bool tcp_call_at(const char *text, int port, const bytes &msg, bytes &rep)
{
    const int fd = tcp_connect_at(text, port);
    rpcw::send_all(fd, rpcw::record(msg));
    const bool got = rpcw::read_record(fd, rep, 10000);
    close(fd);
    return got;
}

std::pair<int, int> ports_on(const std::string &record, const char *text)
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

} // namespace lensdtest

namespace lensdtest {

Site::Site()
{
    hostdata_ = dir_ / "hd";
    view_ = dir_ / "v";
    mkdir(hostdata_.c_str(), 0755);
    // env() passes hostdata_ to the script, so both paths must be set, and the directory made,
    // before this runs.
    const auto r = vlmtest::run_program({"/bin/sh", std::string(VLM_SOURCE_DIR) + "/scripts/mkview.sh", view_,
                                         "test_view", VIEW_UUID},
                                        env());
    if (r.status != 0) throw std::runtime_error("mkview.sh failed: " + r.err);
}

std::vector<std::string> Site::env() const
{
    return {"VLM_HOSTDATA_DIR=" + hostdata_, std::string("VELLUMHOME=") + VLM_BIN_DIR + "/.."};
}

Daemon::Daemon(const Site &site, const Options &o)
    : site_(site), tcp_only_(o.tcp_only)
{
    // The counter gives each server its own output file, even when several run on one site.
    out_ = site.root() + "/" + o.program + "_out." + std::to_string(counter()++);
    int ufd = -1, tfd = -1;
    std::vector<std::string> argv = o.wrapper;
    argv.push_back(vlmtest::program_path(o.program));
    // With handed-over sockets the ports are known as soon as the constructor returns. Otherwise
    // udp_ and tcp_ stay 0 until find_ports succeeds.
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
    // Built before the fork because it allocates: in the child of a threaded program, another
    // thread may have held the heap lock at the fork, and an allocation there could hang.
    const vlmtest::ExecArgs exec_args(argv, env);
    const char *out = out_.c_str();
    const char *cwd = o.cwd.empty() ? nullptr : o.cwd.c_str();
    // Taken before the fork, so it is not later than the server's own start.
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
        // The user id goes last, since giving up root first would make setgroups and setgid fail.
        // The group gets the same number as the user. A failed set-up step exits with 126, which
        // wait_exit reports.
        if (o.uid != 0 && (setgroups(0, nullptr) != 0 || setgid(o.uid) != 0 || setuid(o.uid) != 0)) _exit(126);
        exec_args.exec();
    }
    // The server now holds the only descriptors the test made for it. If the parent kept the
    // listener open, connections to a dead server would still be queued instead of refused.
    if (ufd >= 0) close(ufd);
    if (tfd >= 0) close(tfd);
}

Daemon::~Daemon()
{
    // wait_exit sets pid_ to -1 once it has reaped the process, so a number the system may have
    // reused is not signalled. The waitpid leaves no zombie and lets the server be gone before the
    // caller goes on.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

std::string Daemon::record_file() const
{
    return site_.hostdata() + "/locbroker/" + VIEW_UUID + "." + std::to_string(pid_);
}

bool Daemon::find_ports(int timeout_ms)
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
            // Lines with fewer than five fields, or with another process's pid, are passed over.
            if (sscanf(line.c_str(), "%u %u %7s %u %ld", &prog, &vers, proto, &port, &pid) == 5 && pid == pid_)
                (strcmp(proto, "tcp") == 0 ? t : u) = (int)port;
        }
        // The members are set only when the record is complete; a record holding just the TCP port
        // is read again 20 ms later, unless the server has no UDP transport.
        if (t != 0 && (u != 0 || tcp_only_)) {
            tcp_ = t;
            udp_ = u;
            return true;
        }
        // A server that has ended will record nothing more, so the wait stops before the deadline.
        if (!alive()) return false;
        usleep(20000);
    }
    return false;
}

bool Daemon::wait_for(const std::string &text, int timeout_ms, const std::string &file) const
{
    const int64_t deadline = rpcw::now_ms() + timeout_ms;
    // The text is looked for at least once, even with a time-out of 0. The whole file is searched
    // each time, so text written before the call matches at once.
    do {
        if (vlmtest::read_file(file.empty() ? out_ : file).find(text) != std::string::npos) return true;
        usleep(20000);
    } while (rpcw::now_ms() < deadline);
    return false;
}

int Daemon::wait_exit(int timeout_ms)
{
    const int64_t deadline = rpcw::now_ms() + timeout_ms;
    while (pid_ > 0) {
        int st = 0;
        const pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            // Death by a signal is reported as a shell does: SIGKILL (9) gives 137.
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        if (rpcw::now_ms() > deadline) return -1;
        usleep(20000);
    }
    return -1;
}

std::atomic<int> &Daemon::counter()
{
    static std::atomic<int> n{0};
    return n;
}

Client::~Client()
{
    if (ufd_ >= 0) close(ufd_);
    if (tfd_ >= 0) close(tfd_);
}

void Client::reconnect()
{
    if (tfd_ >= 0) close(tfd_);
    tfd_ = -1;
}

// Sockets are opened on first use and then kept, while the credentials are built anew, so a
// changed uid or gid applies from the next call.
rpcw::reply_t Client::call_raw(Proto p, uint32_t proc, const bytes &args)
{
    const uint32_t xid = next_xid_++;
    const bytes cred = rpcw::authunix_body("localhost", uid, gid, {});
    const bytes msg = auth_none ? rpcw::call_msg(xid, prog, vers, proc, rpcw::FL_NONE, {}, args)
                                : rpcw::call_msg(xid, prog, vers, proc, rpcw::FL_UNIX, cred, args);
    bytes rep;
    if (p == TCP) {
        if (tfd_ < 0) {
            // The guard lasts only while the socket is made; the thread's file-system uid is back
            // to 0 before anything is sent.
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
        // The same message, with the same xid, is sent up to five times, so an answer to any try
        // will do; a silent server costs about 10 s. The server may receive the request more than
        // once.
        for (int tries = 0; tries < 5 && !got; tries++) {
            rpcw::udp_send(ufd_, udp_port_, msg);
            while (rpcw::udp_recv(ufd_, rep, 2000)) {
                // Drops late replies to earlier calls, which carry another xid; the size check
                // keeps get32 inside the datagram.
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

view_hdr_req_t Client::hdr(const char *uuid, uint32_t session)
{
    view_hdr_req_t h{};
    h.time = (uint32_t)time(nullptr);
    // This id is counted apart from the RPC xid, and a UDP resend repeats it because the message
    // is built once.
    h.xid = next_req_++;
    h.view_uuid = uuid_of(uuid);
    h.bhandle.build_session = session;
    return h;
}

view_contact_reply_t Client::contact(Proto p, uint32_t version, const char *uuid)
{
    view_contact_req_t req{};
    req.hdr = hdr(uuid);
    req.version = version;
    view_contact_reply_t rep{};
    const rpcw::reply_t r = call(p, 1, xdr_view_contact_req_t, &req, xdr_view_contact_reply_t, &rep);
    // Only a call refused at the RPC level throws; the status inside the reply is left for the
    // caller to check.
    if (r.reply_stat != 0 || r.accept_stat != 0)
        throw std::runtime_error("contact not accepted: " + std::to_string(r.reply_stat) + "/" +
                                 std::to_string(r.accept_stat) + "/" + std::to_string(r.auth_why));
    return rep;
}

int Client::null_call(Proto p, uint32_t proc, const char *uuid)
{
    view_null_req_t req{};
    req.hdr = hdr(uuid);
    view_null_reply_t rep{};
    const rpcw::reply_t r = call(p, proc, xdr_view_null_req_t, &req, xdr_view_null_reply_t, &rep);
    return r.accept_stat == 0 ? rep.hdr.status : -1;
}

// False means the server answered but did not accept the call; no answer at all throws from
// call_raw.
bool Client::ping(Proto p)
{
    const rpcw::reply_t r = call_raw(p, 0, {});
    return r.reply_stat == 0 && r.accept_stat == 0;
}

DrivenClock::DrivenClock(const std::string &dir, std::string var)
    : var_(std::move(var)), file_(dir + "/lensd_clock")
{
}

void DrivenClock::advance(Client &cl, int seconds)
{
    // The file must move before the calls, so that the server they wake reads the new time.
    file_.advance(seconds);
    if (!cl.ping() || !cl.ping())
        throw std::runtime_error("the server did not answer after the clock moved");
}

} // namespace lensdtest
