// Callers from another host on one machine: a documentation address that no
// interface of this host is near, put on the loopback of a private network
// namespace that the calling thread enters. Sockets made there afterwards
// stay in that namespace, so nothing sent to or from the address leaves it.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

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

} // namespace vlmtest
