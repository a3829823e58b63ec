// Lines clients cause: a client's bad requests write one line per kind and
// caller host in a window; the rest are counted and told with the next one
// written (or at exit).
#include <sys/socket.h>
#include <time.h>

#include <map>
#include <string>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "lib/ks/msg/imsg.h"
#include "lib/view/server/core/view_state.h"

namespace {

// The caller of the request being served (for lines its request causes).
thread_local const sockaddr *current_caller = nullptr;
thread_local bool current_caller_set = false;

// Lines a client's bad requests cause: one per kind and caller host in a
// window, the rest counted and told with the next one written (or at exit).
struct client_line_t {
    time_t window_start;
    unsigned suppressed;
};
std::map<std::pair<std::string, std::string>, client_line_t> client_lines;
constexpr size_t CLIENT_LINES_MAX = 4096; // kinds x hosts remembered; past it the oldest windows go


bool telling = false; // a count of suppressed lines is being written

void say_suppressed(const std::string &kind, const std::string &host, unsigned n)
{
    // A kind is a message's text: its first line, cut short, names it.
    std::string name = kind.substr(0, kind.find('\n'));
    if (name.size() > 72)
        name = name.substr(0, 69) + "...";
    telling = true;
    imsg_print(IMSG_WARNING, "(%u more like this (%s) from %s suppressed)\n", -1, n, name.c_str(), host.c_str());
    telling = false;
}

// The gate of every warning and error line: while a request is served, a
// line of its making is written once per kind and caller host in the window.
bool client_line_gate(int, const char *kind)
{
    if (!current_caller_set || telling)
        return true;
    return lensd_client_line_ok(kind, current_caller);
}

} // namespace

std::string lensd_host_text(const sockaddr *caller)
{
    char text[INET6_ADDRSTRLEN] = "unknown";
    if (caller != nullptr && caller->sa_family == AF_INET)
        (void)inet_ntop(AF_INET, &((const sockaddr_in *)caller)->sin_addr, text, sizeof text);
    else if (caller != nullptr && caller->sa_family == AF_INET6)
        (void)inet_ntop(AF_INET6, &((const sockaddr_in6 *)caller)->sin6_addr, text, sizeof text);
    return text;
}

bool lensd_client_line_ok(const char *kind, const sockaddr *caller)
{
    const time_t now = (time_t)view_time.tv_sec != 0 ? (time_t)view_time.tv_sec : time(nullptr);
    const std::pair<std::string, std::string> key{kind, lensd_host_text(caller)};
    auto it = client_lines.find(key);
    if (it != client_lines.end() && now - it->second.window_start < (time_t)lensd.lensd_client_line_window &&
        now >= it->second.window_start) {
        it->second.suppressed++;
        return false;
    }
    if (it != client_lines.end()) {
        if (it->second.suppressed != 0)
            say_suppressed(key.first, key.second, it->second.suppressed);
        it->second = client_line_t{now, 0};
        return true;
    }
    if (client_lines.size() >= CLIENT_LINES_MAX) {
        // Forget the windows that have ended; when none has, the oldest.
        auto oldest = client_lines.begin();
        for (auto e = client_lines.begin(); e != client_lines.end();) {
            if (now - e->second.window_start >= (time_t)lensd.lensd_client_line_window && e->second.suppressed == 0) {
                e = client_lines.erase(e);
                continue;
            }
            if (e->second.window_start < oldest->second.window_start)
                oldest = e;
            ++e;
        }
        if (client_lines.size() >= CLIENT_LINES_MAX) {
            if (oldest->second.suppressed != 0)
                say_suppressed(oldest->first.first, oldest->first.second, oldest->second.suppressed);
            client_lines.erase(oldest);
        }
    }
    client_lines.emplace(key, client_line_t{now, 0});
    return true;
}

bool lensd_client_line_ok_req(const char *kind)
{
    return current_caller_set ? lensd_client_line_ok(kind, current_caller) : true;
}

void lensd_client_lines_gate(void) { imsg_set_line_gate(client_line_gate); }

void lensd_client_lines_flush(void)
{
    for (auto &[key, line] : client_lines)
        if (line.suppressed != 0)
            say_suppressed(key.first, key.second, line.suppressed);
    client_lines.clear();
}

void lensd_client_lines_serving(bool limited, const sockaddr *caller)
{
    current_caller_set = limited;
    current_caller = limited ? caller : nullptr;
}
