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
bool exists(const std::string &path);

tbs_uuid_t uuid_of(const char *text);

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
    Site();
    // The build tree is the installation: a new view's first start makes its
    // database from the dictionary in its etc directory.
    std::vector<std::string> env() const;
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
int bound_socket(int type, int *port, int sndbuf = 0);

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

    Daemon(const Site &site, const Options &o);
    ~Daemon();
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    pid_t pid() const { return pid_; }
    time_t started() const { return started_; }
    int udp() const { return udp_; }
    int tcp() const { return tcp_; }
    std::string output() const { return vlmtest::read_file(out_); }

    // The location broker's record of this server for the view's uuid.
    std::string record_file() const;

    // Waits for the ports the server recorded under the view's uuid.
    bool find_ports(int timeout_ms = 120000);

    // Waits for the text in the output (or in the file given).
    bool wait_for(const std::string &text, int timeout_ms = 10000, const std::string &file = "") const;

    bool alive() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

    // Waits for the process to end: its exit status, or -1 on time-out.
    int wait_exit(int timeout_ms);

private:
    static std::atomic<int> &counter();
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
sockaddr_in address(const char *text, int port);

// A TCP connection to text:port from an unreserved port (throws when it
// cannot be made).
int tcp_connect_at(const char *text, int port);

// One call (a whole message) over a new TCP connection to text:port from
// an unreserved port; false when no reply record came (throws when the
// connection cannot be made).
bool tcp_call_at(const char *text, int port, const bytes &msg, bytes &rep);

// The ports a server recorded on text (a TCP and a UDP one), or 0.
std::pair<int, int> ports_on(const std::string &record, const char *text);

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
    ~Client();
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
    void reconnect();

    // A raw call with the given argument bytes; the parsed reply.
    rpcw::reply_t call_raw(Proto p, uint32_t proc, const bytes &args);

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
    view_hdr_req_t hdr(const char *uuid = VIEW_UUID, uint32_t session = 0);

    // Procedure 1: the reply's status, version and uuid.
    view_contact_reply_t contact(Proto p, uint32_t version, const char *uuid = VIEW_UUID);

    // A null-request procedure answered with a null reply: the status, or -1
    // when the call was not accepted with SUCCESS.
    int null_call(Proto p, uint32_t proc, const char *uuid = VIEW_UUID);

    // The NULL procedure: true when answered.
    bool ping(Proto p = TCP);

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
    explicit DrivenClock(const std::string &dir, std::string var = "VLM_TEST_LENSD_CLOCK");
    std::string env() const { return var_ + "=" + file_.path(); }
    // Moves the clock on and lets the server's due timers fire.
    void advance(Client &cl, int seconds);

private:
    std::string var_;
    vlmtest::ClockFile file_;
};

} // namespace lensdtest
