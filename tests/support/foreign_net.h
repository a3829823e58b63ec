// Callers from another host on one machine: a documentation address that no
// interface of this host is near, put on the loopback of a private network
// namespace that the calling thread enters (sockets made there afterwards
// stay in that namespace, so nothing sent to or from the address leaves it);
// or two hosts, network namespaces joined by a veth pair.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/testutil.h"

namespace vlmtest {

// A documentation address no interface of this host is near, or "".
inline std::string foreign_address()
{
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return "";
    std::string found;
    for (const char *cand : {"203.0.113.77", "198.51.100.77", "192.0.2.77"}) {
        in_addr c;
        inet_pton(AF_INET, cand, &c);
        bool near = false;
        for (struct ifaddrs *i = list; i != nullptr && !near; i = i->ifa_next) {
            if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
            const uint32_t a = reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr;
            const uint32_t m = reinterpret_cast<sockaddr_in *>(i->ifa_netmask)->sin_addr.s_addr;
            near = (a & m) == (c.s_addr & m);
        }
        if (!near) {
            found = cand;
            break;
        }
    }
    freeifaddrs(list);
    return found;
}

// Moves the calling thread into a new network namespace whose loopback is
// up and also carries `foreign` (a /32): "" when done, else why not.
inline std::string enter_foreign_loopback(const std::string &foreign)
{
    if (unshare(CLONE_NEWNET) != 0) return std::string("unshare: ") + strerror(errno);
    const int ctl = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ctl >= 0 && ioctl(ctl, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ioctl(ctl, SIOCSIFFLAGS, &ifr) == 0;
    memset(&ifr, 0, sizeof ifr);
    strncpy(ifr.ifr_name, "lo:1", IFNAMSIZ - 1);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, foreign.c_str(), &a.sin_addr);
    memcpy(&ifr.ifr_addr, &a, sizeof a);
    ok = ok && ioctl(ctl, SIOCSIFADDR, &ifr) == 0;
    a.sin_addr.s_addr = 0xffffffffu;
    memcpy(&ifr.ifr_netmask, &a, sizeof a);
    ok = ok && ioctl(ctl, SIOCSIFNETMASK, &ifr) == 0;
    const std::string why = ok ? "" : std::string("loopback set-up: ") + strerror(errno);
    if (ctl >= 0) close(ctl);
    return why;
}

// The iproute2 program, or "".
inline std::string ip_program()
{
    for (const char *p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (access(p, X_OK) == 0) return p;
    return "";
}

// Two hosts: network namespaces joined by a veth pair, removed when done.
// Servers run on the first (on_server), callers on the second.
class TwoHosts {
public:
    static constexpr const char *SERVER_ADDR = "198.51.100.1"; // documentation addresses, inside the namespaces only
    static constexpr const char *CLIENT_ADDR = "198.51.100.2";
    static constexpr const char *CLIENT_HOST = "vlm-client-host";

    TwoHosts()
    {
        ip_ = ip_program();
        if (ip_.empty()) {
            why_ = "no ip program (iproute2)";
            return;
        }
        const std::string tag = std::to_string(getpid());
        server_ = "vlm" + tag + "s";
        client_ = "vlm" + tag + "c";
        const std::vector<std::vector<std::string>> steps = {
            {"ip", "netns", "add", server_},
            {"ip", "netns", "add", client_},
            {"ip", "link", "add", "vs" + tag, "netns", server_, "type", "veth", "peer", "name", "vc" + tag, "netns",
             client_},
            {"ip", "-n", server_, "addr", "add", std::string(SERVER_ADDR) + "/24", "dev", "vs" + tag},
            {"ip", "-n", client_, "addr", "add", std::string(CLIENT_ADDR) + "/24", "dev", "vc" + tag},
            {"ip", "-n", server_, "link", "set", "lo", "up"},
            {"ip", "-n", client_, "link", "set", "lo", "up"},
            {"ip", "-n", server_, "link", "set", "vs" + tag, "up"},
            {"ip", "-n", client_, "link", "set", "vc" + tag, "up"},
        };
        for (auto s : steps) {
            s[0] = ip_;
            const vlmtest::RunResult r = run_program(s);
            if (r.status != 0) {
                why_ = s[0] + " " + s[1] + " " + s[2] + " ...: " + (r.err.empty() ? "failed" : r.err);
                return;
            }
        }
    }
    ~TwoHosts()
    {
        if (ip_.empty()) return;
        (void)run_program({ip_, "netns", "del", server_});
        (void)run_program({ip_, "netns", "del", client_});
    }
    // Why the hosts could not be made; "" when they were.
    const std::string &why() const { return why_; }
    // A command run on the view's host, or on the client's (with its own host name).
    std::vector<std::string> on_server(std::vector<std::string> argv) const
    {
        argv.insert(argv.begin(), {ip_, "netns", "exec", server_});
        return argv;
    }
    std::vector<std::string> on_client(std::vector<std::string> argv) const
    {
        argv.insert(argv.begin(), {ip_, "netns", "exec", client_, "unshare", "--uts", "/bin/sh", "-c",
                                   std::string("hostname ") + CLIENT_HOST + " && exec \"$@\"", "sh"});
        return argv;
    }
    // Runs fn in a thread that has entered the client's (or the view
    // host's) network namespace.
    template <class F>
    auto from_client(F fn) const
    {
        return in_namespace(client_, fn);
    }
    template <class F>
    auto from_server(F fn) const
    {
        return in_namespace(server_, fn);
    }

private:
    template <class F>
    static auto in_namespace(const std::string &name, F fn)
    {
        return std::async(std::launch::async, [name, fn] {
                   const int ns = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
                   const bool in = ns >= 0 && setns(ns, CLONE_NEWNET) == 0;
                   if (ns >= 0) close(ns);
                   if (!in) throw std::runtime_error("cannot enter the namespace " + name);
                   return fn();
               })
            .get();
    }

    std::string ip_, server_, client_, why_;
};

} // namespace vlmtest
