// Lines clients cause: the gate, its windows and counts, and the log bound.
#include <sys/socket.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <limits.h>
#include <time.h>

#include <list>
#include <string>
#include <unordered_map>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "lib/ks/mem/strutl.h"
#include "lib/ks/msg/imsg_client_lines.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/date.h"
#include "lib/ks/proc/rt.h"

imsg_client_lines_t imsg_client_lines;

namespace {

// The caller of the request being served, and whether the lines its
// request causes go through the limit.
thread_local const sockaddr *current_caller = nullptr;
thread_local bool current_caller_set = false;

// One kind of line from one host: when its window started and how many
// were not written since. Found by kind and host in constant time; the
// windows are kept in the order they started, so the oldest is forgotten
// first when the table is full.
struct client_line_t {
    std::string kind, host;
    time_t window_start;
    unsigned suppressed;
    std::list<std::string>::iterator age; // in client_line_ages
};
std::unordered_map<std::string, client_line_t> client_lines;
std::list<std::string> client_line_ages; // keys, the oldest window first
constexpr size_t CLIENT_LINES_MAX = 4096; // kinds x hosts remembered

// Every host together: lines written in the window that started at
// all_start, and lines not written for that bound (or forgotten with their
// entry) not yet told.
time_t all_start = 0;
unsigned all_written = 0;
unsigned long all_suppressed = 0;

// The log's bound: whether it was passed at the last look, and the lines
// not written since.
bool log_full = false;
unsigned long log_dropped = 0;

bool telling = false; // a line of this file is being written: not gated

void tell(const char *format, ...) __attribute__((format(printf, 1, 2)));
void tell(const char *format, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, format);
    (void)vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    telling = true;
    imsg_print(IMSG_WARNING, "%s", -1, text);
    telling = false;
}

void say_suppressed(const std::string &kind, const std::string &host, unsigned n)
{
    // A kind is a message's text: its first line, cut short, names it.
    std::string name = kind.substr(0, kind.find('\n'));
    if (name.size() > 72)
        name = name.substr(0, 69) + "...";
    tell("(%u more like this (%s) from %s suppressed)\n", n, name.c_str(), host.c_str());
}

// Whether the bound on all hosts' lines in the window leaves room for one
// more (counted); the count of those it held back is told with the first
// one written after them.
bool all_hosts_room(time_t now)
{
    if (now < all_start || now - all_start >= (time_t)imsg_client_lines.window) {
        all_start = now;
        all_written = 0;
    }
    if (all_written >= imsg_client_lines.per_window) {
        all_suppressed++;
        return false;
    }
    all_written++;
    if (all_suppressed != 0) {
        tell("(%lu more lines caused by clients suppressed)\n", all_suppressed);
        all_suppressed = 0;
    }
    return true;
}

// Whether the log is below its bound (always outside daemon mode). Passing
// it is said once; when it is below again (rotated), the count of the lines
// not written meanwhile is told.
bool log_room(void)
{
    const long long size = imsg_daemon_log_size();
    if (size < imsg_client_lines.log_bytes) {
        if (log_full) {
            log_full = false;
            if (log_dropped != 0)
                tell("(%lu lines caused by clients were not written while the log was full)\n", log_dropped);
            log_dropped = 0;
        }
        return true;
    }
    if (!log_full) {
        log_full = true;
        tell("The log holds %lld bytes, its bound for lines caused by clients (%lld): no more are written until it is "
             "rotated.\n",
             size, imsg_client_lines.log_bytes);
    }
    log_dropped++;
    return false;
}

// The gate of every warning and error line: while a request is served, a
// line of its making is written once per kind and caller host in the window.
bool client_line_gate(int, const char *kind)
{
    if (!current_caller_set || telling)
        return true;
    return imsg_client_line_ok(kind, current_caller);
}

} // namespace

std::string imsg_host_text(const sockaddr *caller)
{
    char text[INET6_ADDRSTRLEN] = "unknown";
    if (caller != nullptr && caller->sa_family == AF_INET)
        (void)inet_ntop(AF_INET, &((const sockaddr_in *)caller)->sin_addr, text, sizeof text);
    else if (caller != nullptr && caller->sa_family == AF_INET6)
        (void)inet_ntop(AF_INET6, &((const sockaddr_in6 *)caller)->sin6_addr, text, sizeof text);
    return text;
}

std::string imsg_peer_host(const sockaddr *caller)
{
    if (caller != nullptr && caller->sa_family == AF_INET) {
        const uint32_t a = ntohl(((const sockaddr_in *)caller)->sin_addr.s_addr);
        return (a >> 24) == 127 ? "loopback" : imsg_host_text(caller);
    }
    if (caller != nullptr && caller->sa_family == AF_INET6) {
        const in6_addr &a = ((const sockaddr_in6 *)caller)->sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127))
            return "loopback";
        if (IN6_IS_ADDR_V4MAPPED(&a)) {
            char text[INET_ADDRSTRLEN] = "unknown";
            (void)inet_ntop(AF_INET, &a.s6_addr[12], text, sizeof text);
            return text;
        }
        // A host may use every address of its /64.
        in6_addr prefix = a;
        memset(&prefix.s6_addr[8], 0, 8);
        char text[INET6_ADDRSTRLEN] = "unknown";
        (void)inet_ntop(AF_INET6, &prefix, text, sizeof text);
        return std::string(text) + "/64";
    }
    return "unknown";
}

bool imsg_client_line_ok(const char *kind, const sockaddr *caller)
{
    if (imsg_client_lines.window <= 0)
        return log_room();
    // Windows are ages: whole seconds of the loop's monotonic clock.
    const time_t now = (time_t)(rt_mono_ms() / 1000);
    std::string host = imsg_peer_host(caller);
    std::string key = std::string(kind) + '\0' + host;
    auto it = client_lines.find(key);
    if (it != client_lines.end() && now - it->second.window_start < (time_t)imsg_client_lines.window &&
        now >= it->second.window_start) {
        it->second.suppressed++;
        return false;
    }
    // A line held back here starts no window: the next one of its kind
    // from its host is asked about again.
    if (!all_hosts_room(now) || !log_room())
        return false;
    if (it != client_lines.end()) {
        client_line_t &line = it->second;
        if (line.suppressed != 0)
            say_suppressed(line.kind, line.host, line.suppressed);
        line.window_start = now;
        line.suppressed = 0;
        client_line_ages.splice(client_line_ages.end(), client_line_ages, line.age);
        return true;
    }
    if (client_lines.size() >= CLIENT_LINES_MAX) {
        // The oldest window goes; its count is told with all hosts' count.
        auto oldest = client_lines.find(client_line_ages.front());
        all_suppressed += oldest->second.suppressed;
        client_lines.erase(oldest);
        client_line_ages.pop_front();
    }
    client_line_ages.push_back(key);
    client_lines.emplace(std::move(key),
                         client_line_t{kind, std::move(host), now, 0, std::prev(client_line_ages.end())});
    return true;
}

bool imsg_client_line_ok_req(const char *kind)
{
    return current_caller_set ? imsg_client_line_ok(kind, current_caller) : true;
}

void imsg_client_lines_gate(void)
{
    long n = 0;
    if (const char *w = getenv("VLM_VIEW_CLIENT_LOG_WINDOW"); w != nullptr && *w != '\0') {
        if (strutl_strtol(w, 10, &n) == 0 && n >= 0 && n <= INT_MAX)
            imsg_client_lines.window = (int)n;
    }
    if (const char *b = getenv("VLM_VIEW_CLIENT_LOG_BYTES"); b != nullptr && *b != '\0') {
        if (strutl_strtol(b, 10, &n) == 0 && n > 0)
            imsg_client_lines.log_bytes = n;
    }
    imsg_set_line_gate(client_line_gate);
}

void imsg_client_lines_flush(void)
{
    for (const std::string &key : client_line_ages) {
        const client_line_t &line = client_lines.at(key);
        if (line.suppressed != 0)
            say_suppressed(line.kind, line.host, line.suppressed);
    }
    if (all_suppressed != 0)
        tell("(%lu more lines caused by clients suppressed)\n", all_suppressed);
    if (log_dropped != 0)
        tell("(%lu lines caused by clients were not written while the log was full)\n", log_dropped);
    client_lines.clear();
    client_line_ages.clear();
    all_start = 0;
    all_written = 0;
    all_suppressed = 0;
    log_full = false;
    log_dropped = 0;
}

void imsg_client_lines_serving(bool limited, const sockaddr *caller)
{
    current_caller_set = limited;
    current_caller = caller;
    imsg_set_text_escaping(limited || caller != nullptr);
}

const sockaddr *imsg_serving_caller(void) { return current_caller; }
