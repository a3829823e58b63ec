// Lines clients cause, for a server's log: a client's bad requests write
// one line per kind and caller host in a window, and all hosts together a
// bounded number in a window; the rest are counted and told with the next
// one written (or at exit). Past a bound on the log's size no such line is
// written until the log is rotated. While a request is served, the texts of
// every line written have their control characters and invalid bytes
// shown escaped, never raw, so that no caller's text can forge or garble a
// line. Served in the server's one thread (the loop's).
#pragma once

#include <string>

struct sockaddr;

// The gate's bounds; servers may set them before the first request.
struct imsg_client_lines_t {
    // Seconds in which a line of one kind caused by one caller host is
    // written once (VLM_VIEW_CLIENT_LOG_WINDOW may replace it; 0
    // writes every one while the log is within its bound).
    int window = 60;
    // Such lines from every host together in one window; past it they are
    // counted, not written.
    unsigned per_window = 100;
    // The log's size past which such lines are no longer written, until it
    // is rotated (VLM_VIEW_CLIENT_LOG_BYTES may replace it).
    long long log_bytes = 64LL << 20;
};
extern imsg_client_lines_t imsg_client_lines;

// Whether a line of kind caused by caller's request is to be written now:
// the first of its kind from that host in the window is, while the lines of
// every host in the window stay within their bound and the log within its
// size; the others are counted, and the count is told with the next one
// written or at exit. Constant time.
bool imsg_client_line_ok(const char *kind, const sockaddr *caller);
// The same for the caller of the request being served (always true outside one).
bool imsg_client_line_ok_req(const char *kind);
// Puts every warning and error line written while a request is served
// (lensd's maintenance rows 39-41 aside) through the same limit, by
// message, with the window and log bound VLM_VIEW_CLIENT_LOG_WINDOW and
// VLM_VIEW_CLIENT_LOG_BYTES set (start-up).
void imsg_client_lines_gate(void);
// Tells the counts not yet told and forgets every window (at exit).
void imsg_client_lines_flush(void);
// Marks the request being served and its caller: while limited, the lines
// it causes go through the limit under caller's host; while limited or a
// caller is given, the lines' texts are escaped; (false, NULL) when it is
// answered.
void imsg_client_lines_serving(bool limited, const sockaddr *caller);
// The caller of the request being served (NULL outside one).
const sockaddr *imsg_serving_caller(void);
// A caller's address as text ("unknown" when there is none).
std::string imsg_host_text(const sockaddr *caller);
// The host a caller's address stands for, as text: every loopback address
// is "loopback" (a local user may send from any of them), an IPv6 address
// its /64 prefix, an IPv4 address itself; "unknown" when there is none.
std::string imsg_peer_host(const sockaddr *caller);
