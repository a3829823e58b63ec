// A hostile view server for the mount's tests: a TCP relay put between
// lensmount and lensd (lensd's port record rewritten to name the relay),
// which passes every call on and hands every reply to the test's rewrite
// before it goes back (statuses, container paths, names in listings); a
// reply can also be held back whole until the test releases it, or
// trickled a byte at a time as the test lets it, or sent in a framing of
// the test's own.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/view/view_xdr.h"
#include "tests/cmd/lensmount/lensmount_fixture.h"
#include "tests/rpc/rpcwire.h"

namespace mounttest {

using rpcw::bytes;

// What the relay does with one reply.
struct RelayReply {
    enum Pace { WHOLE, HOLD, DRIP };
    Pace pace = WHOLE;
    bytes body;          // the reply message, without its record mark
    bool framed = false; // body holds its record marks (as the test framed it) and goes as it is
};

// The relay. Its threads end, and its connections close, with it.
class Relay {
public:
    // What to send back for lensd's reply to a call of procedure proc (call:
    // the call's message).
    using Rewrite = std::function<RelayReply(uint32_t proc, const bytes &call, const bytes &reply)>;

    // Relays to lensd's TCP port upstream, from reserved ports, so that a
    // root caller stays root.
    explicit Relay(int upstream) : upstream_(upstream)
    {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in sin = rpcw::loopback(0);
        socklen_t len = sizeof sin;
        sockaddr_in bound{};
        if (listen_ < 0 || bind(listen_, reinterpret_cast<const sockaddr *>(&sin), sizeof sin) != 0 ||
            listen(listen_, 64) != 0 || getsockname(listen_, reinterpret_cast<sockaddr *>(&bound), &len) != 0)
            throw std::runtime_error("the relay cannot listen");
        port_ = ntohs(bound.sin_port);
        stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~Relay()
    {
        stopping_ = true;
        const uint64_t one = 1;
        (void)!write(stop_fd_, &one, sizeof one);
        acceptor_.join();
        wake();
        std::list<std::unique_ptr<Conn>> conns;
        {
            std::lock_guard<std::mutex> g(mu_);
            conns.swap(conns_);
        }
        for (auto &c : conns) {
            c->thread.join();
            close(c->wake);
        }
        close(listen_);
        close(stop_fd_);
    }
    Relay(const Relay &) = delete;
    Relay &operator=(const Relay &) = delete;

    int port() const { return port_; }

    // Replaces the rewrite; an empty one passes every reply as it came.
    void set(Rewrite fn)
    {
        std::lock_guard<std::mutex> g(mu_);
        rewrite_ = std::move(fn);
    }
    // Sends every reply held back so far.
    void release()
    {
        released_++;
        wake();
    }
    // Lets n more bytes of each trickled reply go.
    void drip(unsigned n = 1)
    {
        drips_ += n;
        wake();
    }
    // Replies held back or trickling now.
    size_t waiting() const { return waiting_; }
    // Calls passed on to lensd so far.
    uint64_t calls() const { return calls_; }

private:
    struct Out {
        RelayReply::Pace pace;
        bytes data;       // with its record mark
        size_t sent = 0;
        uint64_t gen = 0; // release() count (HOLD) or drip count (DRIP) when queued
    };
    struct Conn {
        int client = -1, server = -1, wake = -1;
        std::thread thread;
    };

    void wake()
    {
        std::lock_guard<std::mutex> g(mu_);
        const uint64_t one = 1;
        for (auto &c : conns_)
            (void)!write(c->wake, &one, sizeof one);
    }

    void accept_loop()
    {
        for (;;) {
            pollfd p[2] = {{listen_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
            if (poll(p, 2, -1) < 0 && errno != EINTR)
                return;
            if (stopping_ || (p[1].revents & POLLIN))
                return;
            if (!(p[0].revents & POLLIN))
                continue;
            const int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            int server = -1;
            try {
                server = rpcw::tcp_connect_reserved(upstream_);
            } catch (const std::exception &) {
                close(client);
                continue;
            }
            auto c = std::make_unique<Conn>();
            c->client = client;
            c->server = server;
            c->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            Conn *raw = c.get();
            std::lock_guard<std::mutex> g(mu_);
            conns_.push_back(std::move(c));
            raw->thread = std::thread([this, raw] { serve(raw); });
        }
    }

    // One whole record from the front of buf into body (fragments joined):
    // true, with the record's bytes taken from buf.
    static bool take_record(bytes &buf, bytes &body)
    {
        body.clear();
        size_t off = 0;
        for (;;) {
            if (buf.size() < off + 4)
                return false;
            const uint32_t mark = rpcw::get32(buf, off);
            const size_t len = mark & 0x7fffffffu;
            if (buf.size() < off + 4 + len)
                return false;
            body.insert(body.end(), buf.begin() + (long)(off + 4), buf.begin() + (long)(off + 4 + len));
            off += 4 + len;
            if (mark & 0x80000000u) {
                buf.erase(buf.begin(), buf.begin() + (long)off);
                return true;
            }
        }
    }

    // Reads what fd has into buf: false at its end.
    static bool fill(int fd, bytes &buf)
    {
        uint8_t chunk[65536];
        const ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return false;
        if (n > 0)
            buf.insert(buf.end(), chunk, chunk + n);
        return true;
    }

    // Sends what the front of the queue may send now: false when the
    // client is gone.
    bool flush(int client, std::deque<Out> &out)
    {
        while (!out.empty()) {
            Out &o = out.front();
            size_t may = o.data.size() - o.sent;
            if (o.pace == RelayReply::HOLD && released_ <= o.gen)
                return true;
            if (o.pace == RelayReply::DRIP) {
                const uint64_t allowed = drips_ - o.gen;
                may = std::min<size_t>(may, allowed > o.sent ? (size_t)(allowed - o.sent) : 0);
                if (may == 0)
                    return true;
            }
            const ssize_t n = send(client, o.data.data() + o.sent, may, MSG_NOSIGNAL);
            if (n < 0)
                return errno == EAGAIN || errno == EINTR;
            o.sent += (size_t)n;
            if (o.sent < o.data.size())
                continue;
            if (o.pace != RelayReply::WHOLE)
                waiting_--;
            out.pop_front();
        }
        return true;
    }

    void serve(Conn *c)
    {
        bytes from_client, from_server, body;
        std::map<uint32_t, std::pair<uint32_t, bytes>> calls; // by xid: procedure and call message
        std::deque<Out> out;
        for (bool open = true; open && !stopping_;) {
            pollfd p[3] = {{c->client, POLLIN, 0}, {c->server, POLLIN, 0}, {c->wake, POLLIN, 0}};
            if (poll(p, 3, -1) < 0 && errno != EINTR)
                break;
            if (p[2].revents & POLLIN) {
                uint64_t v;
                (void)!read(c->wake, &v, sizeof v);
            }
            if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                open = fill(c->client, from_client);
                while (open && take_record(from_client, body)) {
                    if (body.size() >= 24 && rpcw::get32(body, 4) == 0)
                        calls[rpcw::get32(body, 0)] = {rpcw::get32(body, 20), body};
                    calls_++;
                    try {
                        rpcw::send_all(c->server, rpcw::record(body));
                    } catch (const std::exception &) {
                        open = false;
                    }
                }
            }
            if (open && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
                open = fill(c->server, from_server);
                while (take_record(from_server, body)) {
                    const uint32_t xid = body.size() >= 4 ? rpcw::get32(body, 0) : 0;
                    auto it = calls.find(xid);
                    RelayReply r{RelayReply::WHOLE, body};
                    Rewrite fn;
                    {
                        std::lock_guard<std::mutex> g(mu_);
                        fn = rewrite_;
                    }
                    if (fn && it != calls.end())
                        r = fn(it->second.first, it->second.second, body);
                    if (it != calls.end())
                        calls.erase(it);
                    Out o{r.pace, r.framed ? r.body : rpcw::record(r.body)};
                    o.gen = r.pace == RelayReply::HOLD ? released_.load() : drips_.load();
                    if (r.pace != RelayReply::WHOLE)
                        waiting_++;
                    out.push_back(std::move(o));
                }
            }
            if (!flush(c->client, out))
                break;
        }
        for (const Out &o : out)
            if (o.pace != RelayReply::WHOLE)
                waiting_--;
        rpcw::close_reset(c->client);
        rpcw::close_reset(c->server);
        // c->wake stays open until the relay goes: wake() writes to it
        // while c is listed, and a number closed here may be another
        // file's by then.
    }

    int upstream_, port_ = 0, listen_ = -1, stop_fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> released_{0}, drips_{0}, calls_{0};
    std::atomic<size_t> waiting_{0};
    std::thread acceptor_;
    std::mutex mu_;
    Rewrite rewrite_;
    std::list<std::unique_ptr<Conn>> conns_;
};

// Makes the port record of a server name port for TCP instead of the
// server's own, so that clients finding it (lensmount) reach the relay.
// The file is rewritten in place: its owner stays the server's.
inline void record_tcp_port(const std::string &record, int port)
{
    std::istringstream in(vlmtest::read_file(record));
    std::string text;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string x; words >> x;)
            w.push_back(x);
        if (w.size() > 3 && w[2] == "tcp")
            w[3] = std::to_string(port);
        for (size_t i = 0; i < w.size(); i++)
            text += (i > 0 ? " " : "") + w[i];
        text += "\n";
    }
    std::ofstream out(record, std::ios::trunc);
    out << text;
    if (!out.flush())
        throw std::runtime_error("cannot rewrite " + record);
}

// --- Replies taken apart and put together again ---------------------------------------

// Where the results of an accepted, successful reply start; 0 for any other.
inline size_t results_at(const bytes &reply)
{
    if (reply.size() < 24 || rpcw::get32(reply, 4) != 1 || rpcw::get32(reply, 8) != 0)
        return 0;
    const size_t off = 20 + ((rpcw::get32(reply, 16) + 3) & ~3u);
    return reply.size() >= off + 4 && rpcw::get32(reply, off) == 0 ? off + 4 : 0;
}

// The reply with its view status set to st, the rest as it was (a
// failure's reply may carry words after the header: a lookup's denial).
inline bytes with_status(const bytes &reply, int32_t st)
{
    const size_t at = results_at(reply);
    if (at == 0 || reply.size() < at + 8)
        return reply;
    bytes out = reply;
    for (int i = 0; i < 4; i++)
        out[at + 4 + (size_t)i] = (uint8_t)((uint32_t)st >> (24 - 8 * i));
    return out;
}

// The status a view reply carries (0 when it has none).
inline int32_t status_of(const bytes &reply)
{
    const size_t at = results_at(reply);
    return at != 0 && reply.size() >= at + 8 ? (int32_t)rpcw::get32(reply, at + 4) : 0;
}

// The results decoded into *r (freed by the caller with xdr_free): true
// when they decode.
template <class Rep> bool decode_results(const bytes &reply, xdrproc_t x, Rep *r)
{
    const size_t at = results_at(reply);
    if (at == 0)
        return false;
    XDR xdrs;
    xdrmem_create(&xdrs, (char *)reply.data() + at, (u_int)(reply.size() - at), XDR_DECODE);
    const bool ok = x(&xdrs, r) != 0;
    xdr_destroy(&xdrs);
    return ok;
}

// The reply with its results replaced by *r, encoded.
template <class Rep> bytes encode_results(const bytes &reply, xdrproc_t x, Rep *r)
{
    const size_t at = results_at(reply);
    std::vector<char> buf(256 * 1024);
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), (u_int)buf.size(), XDR_ENCODE);
    if (at == 0 || !x(&xdrs, r))
        throw std::runtime_error("cannot encode the rewritten results");
    const size_t n = xdr_getpos(&xdrs);
    xdr_destroy(&xdrs);
    bytes out(reply.begin(), reply.begin() + (long)at);
    out.insert(out.end(), buf.begin(), buf.begin() + (long)n);
    return out;
}

// The reply (of type Rep, with its path and the path's length in member
// length) whose container path is path; the reply as it was when it is a
// failure's.
template <class Rep>
bytes with_path_of(const bytes &reply, xdrproc_t x, uint32_t Rep::*length, const std::string &path)
{
    std::vector<char> text(path.begin(), path.end());
    text.push_back('\0');
    Rep r{};
    if (!decode_results(reply, x, &r) || r.hdr.status != 0)
        return reply;
    char *kept = r.path;
    r.path = text.data();
    r.*length = (uint32_t)path.size();
    const bytes out = encode_results(reply, x, &r);
    r.path = kept;
    xdr_free(x, (char *)&r);
    return out;
}

// A cleartext (12) or create (110) reply whose container path is path.
inline bytes with_container_path(uint32_t proc, const bytes &reply, const std::string &path)
{
    if (proc == 12)
        return with_path_of(reply, (xdrproc_t)xdr_view_cltxt_reply_t, &view_cltxt_reply_t::length, path);
    return with_path_of(reply, (xdrproc_t)xdr_view_create_reply_t, &view_create_reply_t::path_length, path);
}

// One entry of a listing (135) as the relay sees it.
struct ListedEntry {
    view_readdir_ext_ent_t ent{};
    std::string name;
    view_plus_attr_t attr{};
};

// The entries of a listing reply; none when it does not decode.
inline std::vector<ListedEntry> listed_entries(const bytes &reply, bool *eof = nullptr)
{
    std::vector<ListedEntry> out;
    view_readdir_plus_reply_t r{};
    r.size = VIEW_REPLY_BUF_MAX; // what the decoder allocates for the entries
    if (!decode_results(reply, (xdrproc_t)xdr_view_readdir_plus_reply_t, &r))
        return out;
    for (size_t off = 0; r.buffer != nullptr && off < r.used;) {
        ListedEntry e;
        const char *name = nullptr, *text = nullptr;
        size_t name_len = 0, text_len = 0;
        const size_t len = view_readdir_ext_unpack(r.buffer + off, r.used - off, &e.ent, &name, &name_len);
        const size_t alen =
            len == 0 ? 0 : view_plus_attr_unpack(r.buffer + off + len, r.used - off - len, &e.attr, &text, &text_len);
        if (alen == 0)
            break;
        e.name.assign(name, name_len);
        out.push_back(e);
        off += len + alen;
    }
    if (eof != nullptr)
        *eof = r.eof != 0;
    xdr_free((xdrproc_t)xdr_view_readdir_plus_reply_t, (char *)&r);
    return out;
}

// The listing reply with entries in place of its own (eof as given).
inline bytes with_entries(const bytes &reply, const std::vector<ListedEntry> &entries, bool eof)
{
    view_readdir_plus_reply_t r{};
    r.hdr.status = status_of(reply);
    if (results_at(reply) != 0 && reply.size() >= results_at(reply) + 4)
        r.hdr.xid = rpcw::get32(reply, results_at(reply));
    std::vector<char> buf(VIEW_REPLY_BUF_MAX);
    size_t used = 0;
    for (const ListedEntry &e : entries) {
        const size_t len = view_readdir_ext_pack(buf.data() + used, buf.size() - used, &e.ent, e.name.data(),
                                                 e.name.size());
        const size_t alen = len == 0 ? 0 : view_plus_attr_pack(buf.data() + used + len, buf.size() - used - len, &e.attr, "", 0);
        if (alen == 0)
            throw std::runtime_error("cannot pack the entry " + e.name);
        used += len + alen;
    }
    r.used = (uint32_t)used;
    r.size = (uint32_t)buf.size();
    r.eof = eof ? 1 : 0;
    r.buffer = buf.data();
    return encode_results(reply, (xdrproc_t)xdr_view_readdir_plus_reply_t, &r);
}

// The listing reply with one more entry named name (the object and
// attributes of its last entry): after "." and ".." when front, else at
// the end, the cookies kept in order. The reply as it was when it holds
// fewer than three entries.
inline bytes with_entry_added(const bytes &reply, const std::string &name, bool front)
{
    bool eof = false;
    std::vector<ListedEntry> e = listed_entries(reply, &eof);
    if (e.size() < 3)
        return reply;
    ListedEntry extra = e.back();
    extra.name = name;
    if (front) {
        extra.ent.cookie = e[1].ent.cookie + 1;
        for (size_t i = 2; i < e.size(); i++)
            e[i].ent.cookie += 1;
        e.insert(e.begin() + 2, extra);
    } else {
        extra.ent.cookie = e.back().ent.cookie + 1;
        e.push_back(extra);
    }
    return with_entries(reply, e, eof);
}

// Root's files beside a view (stand-ins for system files): a directory of
// root's holding a file only root may read, which no answer of a server,
// nor anything the storage's owner plants, may reach.
struct RootsFiles {
    std::string dir;
    explicit RootsFiles(const std::string &site) : dir(site + "/roots")
    {
        mkdir(dir.c_str(), 0755);
        vlmtest::write_file(dir + "/secret", "root's secret\n");
        chmod((dir + "/secret").c_str(), 0600);
    }
    // Every name in the directory with its contents.
    std::string listing() const
    {
        std::string out;
        for (const std::string &n : lensdtest::names_in(dir))
            out += n + ": " + vlmtest::read_file(dir + "/" + n) + "\n";
        return out;
    }
};

// --- Callers ---------------------------------------------------------------------------

// Writers held open on fifos once let go, so that a mount waiting to open
// one for reading goes on, and no later open of them waits either; closed
// with the object.
class FifoWriters {
public:
    explicit FifoWriters(std::vector<std::string> fifos) : fifos_(std::move(fifos)) {}
    ~FifoWriters()
    {
        for (int fd : fds_)
            close(fd);
    }
    FifoWriters(const FifoWriters &) = delete;
    FifoWriters &operator=(const FifoWriters &) = delete;
    // Opens a writer on each fifo (once).
    void let_go()
    {
        if (!fds_.empty())
            return;
        for (const std::string &f : fifos_)
            if (const int fd = open(f.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC); fd >= 0)
                fds_.push_back(fd);
    }

private:
    std::vector<std::string> fifos_;
    std::vector<int> fds_;
};


// A call through the mount made in a child process, as uid (root when 0,
// else with no other groups and umask 027), fn's value (an errno) its exit
// status. The test waits for its end by state, not by time.
class Probe {
public:
    Probe(MountedView &m, uid_t uid, const std::function<int()> &fn)
        : m_(m), refused_before_(vlmtest::count_of(m.err(), "writing device"))
    {
        pid_ = fork();
        if (pid_ == 0) {
            if (uid != 0 && (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
                             setresuid(uid, uid, uid) != 0))
                _exit(200);
            if (uid != 0)
                umask(027);
            _exit(fn());
        }
    }
    ~Probe()
    {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            (void)result();
        }
    }
    Probe(const Probe &) = delete;
    Probe &operator=(const Probe &) = delete;

    // What lets the mount's own waits end (a fifo opened, replies released)
    // should the call be stuck, so that the mount can be ended.
    std::function<void()> unstick;

    pid_t pid() const { return pid_; }
    // Whether the call waits in the kernel for the mount.
    bool waiting() const { return !reaped_ && waits_on_fuse(pid_); }
    // Whether it has ended (reaped here then).
    bool ended()
    {
        if (!reaped_ && waitpid(pid_, &status_, WNOHANG) == pid_)
            reaped_ = true;
        return reaped_;
    }
    // The errno the call ended with (300 for a signal); -1 when it is stuck:
    // the kernel refused the mount's answer to it (libfuse says "writing
    // device"), which leaves it waiting for good, or it has not ended after
    // `polls` looks a millisecond apart (a bound by count, far past any
    // answer). A stuck caller is let go by ending the mount, which fails
    // its call, once unstick (when set) has let the mount's own waits end.
    int result(int polls = 120000)
    {
        for (int i = 0; i < polls && !ended(); i++) {
            if (vlmtest::count_of(m_.err(), "writing device") > refused_before_)
                break;
            usleep(1000);
        }
        if (!ended()) {
            if (unstick)
                unstick();
            m_.unmount();
            if (waitpid(pid_, &status_, 0) == pid_)
                reaped_ = true;
            return -1;
        }
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 300;
    }

private:
    MountedView &m_;
    size_t refused_before_;
    pid_t pid_ = -1;
    int status_ = 0;
    bool reaped_ = false;
};

} // namespace mounttest
